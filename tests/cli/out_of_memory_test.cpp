// compare and extract with every allocation failed in turn (once, and from
// then on), each run in a child process: whatever fails, the
// command either reports it for its entry and goes on, or ends with the one
// message `skorva: COMMAND: out of memory` and its status after the clean-up.
// Never does it die of a signal (an exception nothing caught ends in abort),
// and an extraction leaves no temporary beside what it made.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <new>
#include <set>
#include <string>

#include "commands.h"
#include "fault.h"
#include "report.h"

// operator new through malloc, so that the failing allocator reaches the
// command's own allocations too; a failure goes to the new-handler first, as
// the standard operator new does. (The compiler, seeing malloc behind new
// and free behind delete, would take the pairs for mismatched.)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
void *operator new(std::size_t size) {
    for (;;) {
        if (void *p = std::malloc(size == 0 ? 1 : size))
            return p;
        const std::new_handler handler = std::get_new_handler();
        if (handler == nullptr)
            throw std::bad_alloc();
        handler();
    }
}
void *operator new[](std::size_t size) {
    return ::operator new(size);
}
void *operator new(std::size_t size, const std::nothrow_t &) noexcept {
    try {
        return ::operator new(size);
    } catch (const std::bad_alloc &) {
        return nullptr;
    }
}
void *operator new[](std::size_t size, const std::nothrow_t &) noexcept {
    return ::operator new(size, std::nothrow);
}
void operator delete(void *p, const std::nothrow_t &) noexcept {
    std::free(p);
}
void operator delete[](void *p, const std::nothrow_t &) noexcept {
    std::free(p);
}
void operator delete(void *p) noexcept {
    std::free(p);
}
void operator delete[](void *p) noexcept {
    std::free(p);
}
void operator delete(void *p, std::size_t) noexcept {
    std::free(p);
}
void operator delete[](void *p, std::size_t) noexcept {
    std::free(p);
}

namespace fs = std::filesystem;
using skorva_test::alloc_arm;
using skorva_test::alloc_current;
using skorva_test::fail_mode;

namespace {

struct ending {
    bool exited = false;  // not ended by a signal
    int status = -1;      // the exit status, when exited
    bool failed = false;  // some allocation was made to fail
    std::string messages; // standard error
};

// Run `body` in a child with the `fail_at`-th allocation of the library
// failing (0: none). The child's stderr goes to `log`.
ending in_child(const std::string &log, size_t fail_at, fail_mode mode,
                const std::function<int()> &body) {
    int report[2];
    EXPECT_EQ(pipe(report), 0);
    const pid_t pid = fork();
    if (pid == 0) {
        close(report[0]);
        if (freopen(log.c_str(), "w", stderr) == nullptr)
            _exit(99);
        alloc_arm(fail_at, mode);
        // As in the command, an exception that escapes the run ends it in abort.
        const int status = [&]() noexcept { return body(); }();
        const char failed = alloc_current().failures != 0 ? 1 : 0;
        skorva_test::alloc_disarm();
        fflush(stderr);
        if (write(report[1], &failed, 1) != 1)
            _exit(99);
        _exit(status);
    }
    close(report[1]);
    ending e;
    int wstatus = 0;
    EXPECT_EQ(waitpid(pid, &wstatus, 0), pid);
    e.exited = WIFEXITED(wstatus);
    e.status = e.exited ? WEXITSTATUS(wstatus) : -WTERMSIG(wstatus);
    char failed = 1; // a child that ended without telling ended inside the run
    if (read(report[0], &failed, 1) != 1)
        failed = 1;
    close(report[0]);
    e.failed = failed != 0;
    const skorva_test::bytes text = skorva_test::read_file(log);
    e.messages.assign(text.begin(), text.end());
    return e;
}

// Every name beneath `dir`, relative to it.
std::set<std::string> names_beneath(const fs::path &dir) {
    std::set<std::string> names;
    for (const auto &e : fs::recursive_directory_iterator(dir))
        names.insert(fs::relative(e.path(), dir).string());
    return names;
}

class OutOfMemory : public ::testing::Test {
  protected:
    void SetUp() override {
        const fs::path src = tmp_.path() / "src";
        fs::create_directories(src / "t" / "sub");
        skorva_test::write_file((src / "t" / "f").string(), skorva_test::bytes(5000, 'f'));
        skorva_test::write_file((src / "t" / "sub" / "g").string(), {'g'});
        fs::create_symlink("f", src / "t" / "link");
        fs::create_hard_link(src / "t" / "f", src / "t" / "hard");
        archive_ = tmp_.file("a.skv");
        create_options options;
        options.directories = {src.string()};
        options.paths = {{"t", 0}};
        options.archive = archive_;
        const ending made = in_child(tmp_.file("create.log"), 0, fail_mode::once,
                                     [&] { return run_create(options); });
        ASSERT_TRUE(made.exited && made.status == 0) << made.messages;
    }

    // Run `body` with each allocation failing in turn until a run meets no
    // failure, checking each ending; `check` looks at what the run left.
    // `some_done`: an ending may say 1, since entries were done for good.
    void each_failure(const char *command, bool some_done, const std::function<int()> &body,
                      const std::function<void(const ending &)> &check) {
        const std::string last = std::string("skorva: ") + command + ": out of memory\n";
        for (const fail_mode mode : {fail_mode::once, fail_mode::from_then}) {
            size_t k = 1;
            for (;; k++) {
                SCOPED_TRACE(testing::Message()
                             << command << ", allocation " << k
                             << (mode == fail_mode::once ? " failed" : " on failed"));
                const ending e = in_child(tmp_.file("run.log"), k, mode, [&] {
                    handle_out_of_memory(command);
                    return body();
                });
                ASSERT_TRUE(e.exited) << "ended by signal " << -e.status << ": " << e.messages;
                if (e.messages.ends_with(last)) {
                    EXPECT_TRUE(e.status == exit_usage || (e.status == exit_data && some_done))
                        << e.status << e.messages;
                    // Said once, at the end.
                    EXPECT_EQ(e.messages.find(last), e.messages.size() - last.size());
                } else {
                    EXPECT_TRUE(e.status == exit_ok || e.status == exit_data)
                        << e.status << e.messages;
                }
                // Memory that could not be had is never told as damage of the archive.
                EXPECT_EQ(e.messages.find("damaged"), std::string::npos) << e.messages;
                check(e);
                if (!e.failed)
                    break;
                ASSERT_LT(k, 20000u) << "the run never ends without a failure";
            }
            EXPECT_GT(k, 1u);
        }
    }

    skorva_test::temp_dir tmp_;
    std::string archive_;
};

TEST_F(OutOfMemory, CompareEndsCleanly) {
    compare_options options;
    options.directory = (tmp_.path() / "src").string();
    options.archive = archive_;
    each_failure(
        "compare", false, [&] { return run_compare(options); }, [](const ending &) {});
}

TEST_F(OutOfMemory, ExtractLeavesNoTemporary) {
    const fs::path out = tmp_.path() / "out";
    const std::set<std::string> whole = {"t", "t/f", "t/sub", "t/sub/g", "t/link", "t/hard"};
    extract_options options;
    options.directory = out.string();
    options.archive = archive_;
    each_failure(
        "extract", true,
        [&] {
            fs::remove_all(out);
            fs::create_directory(out);
            return run_extract(options);
        },
        [&](const ending &e) {
            for (const std::string &name : names_beneath(out))
                EXPECT_TRUE(whole.count(name) == 1) << "left behind: " << name << "\n"
                                                    << e.messages;
        });
}

} // namespace
