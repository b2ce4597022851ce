// Every allocation of an extraction failed in turn: the extractor's own
// memory (malloc) and that of its containers (operator new, which this test
// routes through the failing allocator). Whatever fails, each call answers 0
// or -1 (or 2 for an entry that needed one that failed), nothing leaks, no
// descriptor stays open, no temporary is left, and with all its memory the
// extraction is whole.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <new>
#include <string>
#include <vector>

#include "digest.h"
#include "extract.h"
#include "inject_util.h"

// operator new and delete on malloc and free, which this executable's link
// wraps: the containers of the library count and fail as its mallocs do.
// (The compiler, seeing malloc behind new and free behind delete, would take
// the pairs for mismatched.)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
void *operator new(std::size_t size) {
    if (void *p = std::malloc(size == 0 ? 1 : size))
        return p;
    throw std::bad_alloc();
}
void *operator new[](std::size_t size) {
    return operator new(size);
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

namespace {

using namespace inject;
using skorva_test::alloc_window;
using skorva_test::temp_dir;

node_ptr make(std::string_view name, skorva_filetype kind, uint16_t mode = 0755) {
    node_ptr n = empty_node();
    n->name.name = owned_copy(name);
    n->name.len.val = (uint16_t)name.size();
    n->mtime.val = 1'600'000'000;
    n->mode.val = mode;
    n->filetype.tag = kind;
    n->uid.val = 0xFFFFFFFFu;
    n->gid.val = 0xFFFFFFFFu;
    return n;
}

node_ptr file(std::string_view name, std::string_view data) {
    node_ptr n = make(name, regular, 0644);
    n->filetype.file.len.val = data.size();
    n->filetype.file.data = owned_bytes(data);
    skorva_init_cksum(&n->filetype.file, sha256);
    return n;
}

node_ptr link(std::string_view name, skorva_filetype kind, std::string_view target) {
    node_ptr n = make(name, kind, 0777);
    n->filetype.target.name = owned_copy(target);
    n->filetype.target.len.val = (uint16_t)target.size();
    return n;
}

bool ok_or_memory(int rc) {
    return rc == 0 || rc == -1 || rc == 2;
}

// Entries named like a temporary anywhere beneath `root`.
std::size_t temporaries(const std::string &root) {
    std::size_t n = 0;
    for (const auto &e : std::filesystem::recursive_directory_iterator(root))
        if (e.path().filename().string().starts_with(".skorva-"))
            n++;
    return n;
}

TEST(FailEachAllocation, Extraction) {
    // Made outside any window: the entries and a deep name.
    std::string deep;
    for (int i = 0; i < 40; i++)
        deep += "deep/";
    const node_ptr entries[] = {make("d", directory),
                                file("d/small", "small"),
                                make(deep + "end", directory),
                                file(deep + "end/f", "f"),
                                link("d/s", softlink, "small"),
                                link("d/h", hardlink, "d/small"),
                                make("p", fifo)};
    const std::string big(200'000, 'b');
    const node_ptr big_whole = file("d/big", big);
    node_ptr big_head = make("d/big", regular, 0644);
    big_head->filetype.file.len = big_whole->filetype.file.len;
    big_head->filetype.file.cksum = big_whole->filetype.file.cksum;

    const std::size_t allocations = fail_each_allocation([&](std::size_t k) {
        SCOPED_TRACE("allocation " + std::to_string(k) + " fails");
        const std::size_t fds = skorva_test::open_fd_count();
        temp_dir dir;
        const std::string dest = dir.file("dest");
        EXPECT_EQ(mkdir(dest.c_str(), 0755), 0);
        bool failed;
        {
            alloc_window w(k);
            skorva_extractor *ex = nullptr;
            const int opened = skorva_extractor_open(dest.c_str(), nullptr, &ex);
            EXPECT_TRUE(opened == 0 || opened == -1) << opened;
            if (opened == 0) {
                for (const node_ptr &n : entries)
                    EXPECT_TRUE(ok_or_memory(skorva_extractor_put(ex, n.get())));
                EXPECT_TRUE(ok_or_memory(skorva_extractor_begin(ex, big_head.get())));
                for (std::size_t at = 0; at < big.size(); at += 50'000)
                    EXPECT_TRUE(ok_or_memory(skorva_extractor_write(ex, big.data() + at, 50'000)));
                EXPECT_TRUE(ok_or_memory(skorva_extractor_end(ex)));
                EXPECT_TRUE(ok_or_memory(skorva_extractor_finish(ex)));
                skorva_extractor_close(ex);
            }
            failed = w.stats().failures > 0;
            EXPECT_EQ(w.stats().live_blocks, 0u);
        }
        EXPECT_EQ(skorva_test::open_fd_count(), fds);
        EXPECT_EQ(temporaries(dest), 0u);
        if (!failed) {
            struct stat st;
            EXPECT_EQ(stat((dest + "/d/big").c_str(), &st), 0);
            EXPECT_EQ(st.st_size, 200'000);
            EXPECT_EQ(stat((dest + "/" + deep + "end/f").c_str(), &st), 0);
            EXPECT_EQ(lstat((dest + "/d/h").c_str(), &st), 0);
            EXPECT_EQ(st.st_nlink, 2u);
            EXPECT_EQ(lstat((dest + "/p").c_str(), &st), 0);
        }
        return failed;
    });
    EXPECT_GT(allocations, 10u);
}

// A held extraction ended at any allocation that fails, as the command ends
// then (the private directories removed by the emergency cleanup, or by
// closing): DIR holds what it held before, and nothing of the extraction's.
TEST(FailEachAllocation, HeldExtractionLeavesDirAsItWas) {
    const node_ptr entries[] = {
        file("f", "replaces a file there"), make("d", directory),
        file("d/small", "small"),           file("new/implied/f", "f"),
        link("d/s", softlink, "small"),     link("d/h", hardlink, "d/small"),
        make("was-a-file", directory),      make("p", fifo)};
    const skorva_extract_options hold{skorva_extract_hold, skorva_existing_replace, nullptr,
                                      nullptr};
    fail_each_allocation([&](std::size_t k) {
        SCOPED_TRACE("allocation " + std::to_string(k) + " fails");
        temp_dir dir;
        const std::string dest = dir.file("dest");
        EXPECT_EQ(mkdir(dest.c_str(), 0755), 0);
        for (const char *name : {"f", "was-a-file"})
            skorva_test::write_file(dest + "/" + name, {'o', 'l', 'd'});
        bool failed;
        skorva_extractor *ex = nullptr;
        {
            alloc_window w(k);
            if (skorva_extractor_open(dest.c_str(), &hold, &ex) == 0) {
                for (const node_ptr &n : entries)
                    skorva_extractor_put(ex, n.get());
                skorva_extractor_remove_temporary(ex);
            }
            failed = w.stats().failures > 0;
        }
        EXPECT_EQ(temporaries(dest), 0u);
        skorva_extractor_close(ex);
        std::vector<std::string> names;
        for (const auto &e : std::filesystem::recursive_directory_iterator(dest))
            names.push_back(e.path().filename());
        std::sort(names.begin(), names.end());
        EXPECT_EQ(names, (std::vector<std::string>{"f", "was-a-file"}));
        for (const char *name : {"f", "was-a-file"})
            EXPECT_EQ(skorva_test::read_file(dest + "/" + name),
                      (skorva_test::bytes{'o', 'l', 'd'}));
        return failed;
    });
}

} // namespace
