// The walk of create: a directory before its contents, the entries of one
// directory in bytewise order of their names, links visited and never
// followed, excluded names left out with what lies beneath them.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <fcntl.h>

#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "fault.h"
#include "stat_ahead.h"
#include "walk.h"

namespace {

std::vector<std::string> walked(const std::string &path, const std::string &name,
                                const walk_rules &rules) {
    std::vector<std::string> names;
    walk_tree(path, name, rules, [&](const walk_item &item) {
        EXPECT_EQ(item.error, 0) << item.name;
        names.push_back(item.name);
        return true;
    });
    return names;
}

// Threads lent to a walk's statuses, as create's workers are: each helps
// while a run is waiting, and sleeps until the walk posts the next.
class lent_threads {
  public:
    lent_threads(stat_ahead &ahead, unsigned count) : ahead_(ahead) {
        ahead_.lend([this] {
            { std::lock_guard lock(mutex_); }
            cv_.notify_all();
        });
        for (unsigned i = 0; i < count; i++)
            threads_.emplace_back([this] { help(); });
    }
    ~lent_threads() {
        {
            std::lock_guard lock(mutex_);
            stop_ = true;
        }
        cv_.notify_all();
        for (std::thread &t : threads_)
            t.join();
        ahead_.lend(nullptr);
    }

  private:
    void help() {
        std::unique_lock lock(mutex_);
        for (;;) {
            cv_.wait(lock, [&] { return stop_ || ahead_.waiting(); });
            if (stop_)
                return;
            lock.unlock();
            ahead_.help();
            lock.lock();
        }
    }
    stat_ahead &ahead_;
    std::mutex mutex_;
    std::condition_variable cv_;
    bool stop_ = false;
    std::vector<std::thread> threads_;
};

class Walk : public testing::Test {
  protected:
    void SetUp() override {
        for (const char *d : {"t", "t/a", "t/a/deep", "t/skip", "t/b"})
            ASSERT_EQ(::mkdir(dir_.file(d).c_str(), 0755), 0) << d;
        for (const char *f : {"t/B", "t/a-b", "t/a.c", "t/a/x", "t/a/deep/y", "t/skip/z", "t/b/o"})
            skorva_test::write_file(dir_.file(f), {'1'});
        ASSERT_EQ(::symlink("a", dir_.file("t/link").c_str()), 0);
        ASSERT_EQ(::getcwd(cwd_, sizeof cwd_), cwd_);
        ASSERT_EQ(::chdir(dir_.path().c_str()), 0);
    }
    void TearDown() override { ASSERT_EQ(::chdir(cwd_), 0); }

    skorva_test::temp_dir dir_;
    char cwd_[4096];
};

TEST_F(Walk, DirectoriesFirstThenEntriesInBytewiseOrder) {
    const std::vector<std::string> want = {
        "t",     "t/B", "t/a",   "t/a/deep", "t/a/deep/y", "t/a/x",    "t/a-b",
        "t/a.c", "t/b", "t/b/o", "t/link",   "t/skip",     "t/skip/z",
    };
    EXPECT_EQ(walked("t", "t", {}), want);
    // The stored names follow the name given, whatever the path.
    std::vector<std::string> renamed = walked("./t/", "top", {});
    ASSERT_EQ(renamed.size(), want.size());
    for (size_t i = 0; i < want.size(); i++)
        EXPECT_EQ(renamed[i], "top" + want[i].substr(1));
}

// A directory kept from a visit stays the directory that holds the object
// after the walk left it, also one the walk closed to spare descriptors:
// workers open objects through it long after their visit.
TEST_F(Walk, AKeptDirectoryStillHoldsItsObjects) {
    struct kept {
        std::string name, entry;
        shared_dir dir;
        struct stat st;
    };
    for (size_t levels : {size_t{1}, walk_open_levels}) {
        SCOPED_TRACE(levels);
        walk_rules rules;
        rules.open_levels = levels;
        std::vector<kept> objects;
        walk_tree("t", "t", rules, [&](const walk_item &item) {
            EXPECT_EQ(item.error, 0) << item.name;
            if (item.dir == nullptr)
                EXPECT_EQ(item.name, "t") << "only a PATH's own object has no directory to keep";
            else
                objects.push_back({item.name, item.entry, *item.dir, item.st});
            return true;
        });
        ASSERT_EQ(objects.size(), 12u);
        for (const kept &k : objects) {
            struct stat now;
            ASSERT_EQ(::fstatat(k.dir->get(), k.entry.c_str(), &now, AT_SYMLINK_NOFOLLOW), 0)
                << k.name;
            EXPECT_EQ(now.st_ino, k.st.st_ino) << k.name;
        }
    }
}

TEST_F(Walk, ExcludedNamesAreLeftOutWithTheirContents) {
    walk_rules rules;
    rules.excludes = {"t/skip", "deep", "*.c"};
    const std::vector<std::string> want = {"t",     "t/B", "t/a",   "t/a/x",
                                           "t/a-b", "t/b", "t/b/o", "t/link"};
    EXPECT_EQ(walked("t", "t", rules), want);
}

// Statuses taken ahead by helpers give the walk it gives alone: the same
// objects in the same order with the same status, over runs longer than one
// batch, runs cut by directories, and runs too short to be taken ahead.
TEST(WalkAhead, SameWalkAsWithoutHelpers) {
    skorva_test::temp_dir dir;
    const std::string top = dir.file("t");
    ASSERT_EQ(::mkdir(top.c_str(), 0755), 0);
    char name[32];
    for (int i = 0; i < 2600; i++) {
        std::snprintf(name, sizeof name, "/f%04d", i);
        if (i % 700 == 350 || i == 2590) {
            ASSERT_EQ(::mkdir((top + name).c_str(), 0700), 0);
            skorva_test::write_file(top + name + "/inner", {'x'});
        } else if (i % 500 == 7) {
            ASSERT_EQ(::symlink("f0000", (top + name).c_str()), 0);
        } else {
            skorva_test::write_file(top + name, skorva_test::bytes(i % 3, 'a'));
        }
    }
    struct seen {
        std::string name;
        ino_t ino;
        mode_t mode;
        off_t size;
        bool operator==(const seen &) const = default;
    };
    const auto walk = [&](stat_ahead *ahead) {
        walk_rules rules;
        rules.ahead = ahead;
        std::vector<seen> items;
        walk_tree(top, "t", rules, [&](const walk_item &item) {
            EXPECT_EQ(item.error, 0) << item.name;
            items.push_back({item.name, item.st.st_ino, item.st.st_mode, item.st.st_size});
            return true;
        });
        return items;
    };
    const std::vector<seen> alone = walk(nullptr);
    ASSERT_EQ(alone.size(), 2600u + 5u + 1u);
    for (unsigned helpers : {1u, 3u, 16u}) {
        SCOPED_TRACE(helpers);
        stat_ahead ahead;
        lent_threads lent(ahead, helpers);
        EXPECT_TRUE(walk(&ahead) == alone);
        EXPECT_TRUE(walk(&ahead) == alone) << "helpers kept for a second walk";
    }
}

} // namespace
