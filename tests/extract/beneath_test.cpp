// Reaching directories beneath a root: with openat2 and with the component
// walk, each case runs both ways.
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <string>
#include <string_view>
#include <vector>

#include "beneath.h"
#include "extract_beneath.h"
#include "fault.h"

namespace {

using skorva_test::temp_dir;

class Beneath : public ::testing::TestWithParam<bool> {
  protected:
    void SetUp() override {
        root_ = open(tmp_.path().c_str(), O_RDONLY | O_DIRECTORY);
        ASSERT_GE(root_, 0);
        mkdir(tmp_.file("outside").c_str(), 0755);
    }
    void TearDown() override { close(root_); }

    // The node of a '/'-separated name, added to the tree.
    name_tree::id node(const std::string &name) {
        name_tree::id n = name_tree::root;
        size_t start = 0;
        while (start <= name.size()) {
            size_t slash = name.find('/', start);
            if (slash == std::string::npos)
                slash = name.size();
            n = names_.add(n, std::string_view(name).substr(start, slash - start));
            start = slash + 1;
        }
        return n;
    }

    static ino_t inode(int fd) {
        struct stat st;
        EXPECT_EQ(fstat(fd, &st), 0);
        return st.st_ino;
    }
    ino_t inode(const std::string &name) {
        struct stat st;
        EXPECT_EQ(lstat(tmp_.file(name).c_str(), &st), 0) << name;
        return st.st_ino;
    }
    std::string message(const beneath_problem &p) { return p.why + p.subject + p.why_end; }

    temp_dir tmp_;
    int root_ = -1;
    name_tree names_;
};

TEST_P(Beneath, MakesMissingDirectoriesAndReachesThem) {
    beneath b(root_, &names_, GetParam());
    beneath_problem p;
    const int fd = b.reach(node("a/b/c"), true, &p);
    ASSERT_GE(fd, 0) << message(p);
    EXPECT_EQ(inode(fd), inode("a/b/c"));
    // Without create, what is missing is an error; what exists is found.
    EXPECT_EQ(b.reach(node("a/x/y"), false, &p), -1);
    EXPECT_EQ(message(p), "cannot open directory 'a/x'");
    EXPECT_EQ(p.error, ENOENT);
    const int again = b.reach(node("a/b"), false, &p);
    ASSERT_GE(again, 0);
    EXPECT_EQ(inode(again), inode("a/b"));
    EXPECT_EQ(inode(b.reach(name_tree::root, false, &p)), inode(root_));
}

TEST_P(Beneath, RefusesSymbolicLinksAndNonDirectories) {
    ASSERT_EQ(mkdir(tmp_.file("a").c_str(), 0755), 0);
    ASSERT_EQ(symlink(tmp_.file("outside").c_str(), tmp_.file("a/abs").c_str()), 0);
    ASSERT_EQ(symlink("../outside", tmp_.file("a/rel").c_str()), 0);
    ASSERT_EQ(symlink(".", tmp_.file("a/self").c_str()), 0);
    skorva_test::write_file(tmp_.file("a/file"), {1});
    const struct {
        const char *dir;
        const char *message;
    } cases[] = {
        {"a/abs/x", "refusing to follow the symbolic link 'a/abs'"},
        {"a/rel/x/y", "refusing to follow the symbolic link 'a/rel'"},
        {"a/self", "refusing to follow the symbolic link 'a/self'"},
        {"a/file/x", "'a/file' is not a directory"},
    };
    for (const auto &c : cases) {
        for (const bool create : {false, true}) {
            beneath b(root_, &names_, GetParam());
            beneath_problem p;
            EXPECT_EQ(b.reach(node(c.dir), create, &p), -1) << c.dir;
            EXPECT_EQ(message(p), c.message);
        }
    }
    // Nothing was made through the links.
    EXPECT_EQ(rmdir(tmp_.file("outside").c_str()), 0);
}

TEST_P(Beneath, DirectorySwappedForALinkRightAfterItWasMade) {
    beneath b(root_, &names_, GetParam());
    const std::string outside = tmp_.file("outside");
    b.after_mkdir = [&](int parent, const std::string &component) {
        if (component != "b")
            return;
        ASSERT_EQ(unlinkat(parent, "b", AT_REMOVEDIR), 0);
        ASSERT_EQ(symlinkat(outside.c_str(), parent, "b"), 0);
    };
    beneath_problem p;
    EXPECT_EQ(b.reach(node("a/b/c"), true, &p), -1);
    EXPECT_EQ(message(p), "refusing to follow the symbolic link 'a/b'");
    EXPECT_EQ(rmdir(outside.c_str()), 0) << "something was made outside";
}

TEST_P(Beneath, ChainReachedAgainAfterALinkReplacedADirectory) {
    // A fresh walk (nothing held) meets the link and refuses it.
    {
        beneath b(root_, &names_, GetParam());
        beneath_problem p;
        ASSERT_GE(b.reach(node("a/b/c/d"), true, &p), 0);
    }
    ASSERT_EQ(rename(tmp_.file("a/b").c_str(), tmp_.file("moved").c_str()), 0);
    ASSERT_EQ(symlink(tmp_.file("outside").c_str(), tmp_.file("a/b").c_str()), 0);
    beneath b(root_, &names_, GetParam());
    beneath_problem p;
    EXPECT_EQ(b.reach(node("a/b/c/d"), true, &p), -1);
    EXPECT_EQ(message(p), "refusing to follow the symbolic link 'a/b'");
    EXPECT_EQ(rmdir(tmp_.file("outside").c_str()), 0);
}

// A tree 3000 levels deep (6000 bytes of path, beyond PATH_MAX) under a
// descriptor limit of 128: the chain keeps few descriptors, and levels
// reached again, up or down, are the directories first made there.
TEST_P(Beneath, DeepTreeWithFewDescriptors) {
    rlimit old;
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &old), 0);
    rlimit low = old;
    low.rlim_cur = 128;
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &low), 0);

    constexpr int depth = 3000;
    std::vector<name_tree::id> level{name_tree::root};
    for (int i = 1; i <= depth; i++)
        level.push_back(names_.add(level.back(), "d"));
    std::vector<ino_t> inodes(depth + 1);
    {
        beneath b(root_, &names_, GetParam());
        beneath_problem p;
        const int fd = b.reach(level[depth], true, &p);
        ASSERT_GE(fd, 0) << message(p);
        EXPECT_LE(b.open_count(), 65u);
        // Climb one level at a time, as a walk leaving the tree does.
        for (int i = depth; i >= 0; i--) {
            const int at = b.reach(level[i], false, &p);
            ASSERT_GE(at, 0) << i << ": " << message(p);
            inodes[i] = inode(at);
            EXPECT_LE(b.open_count(), 65u);
        }
    }
    beneath b(root_, &names_, GetParam());
    beneath_problem p;
    for (const int i : {depth, 1, 2999, 17, 1500, 4096 % depth, 0, depth}) {
        const int at = b.reach(level[i], false, &p);
        ASSERT_GE(at, 0) << i;
        EXPECT_EQ(inode(at), inodes[i]) << i;
    }
    EXPECT_EQ(inodes[1], inode("d"));
    EXPECT_EQ(b.uses_openat2(), GetParam());
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &old), 0);
    EXPECT_EQ(system(("rm -rf " + tmp_.file("d")).c_str()), 0);
}

INSTANTIATE_TEST_SUITE_P(Ways, Beneath, ::testing::Values(true, false),
                         [](const ::testing::TestParamInfo<bool> &info) {
                             return info.param ? "openat2" : "component_walk";
                         });

TEST(NameSplit, RefusedAndNormalisedNames) {
    const struct {
        std::string_view stored;
        const char *why;
        std::vector<std::string_view> parts;
    } cases[] = {
        {"/etc/passwd", "refusing an absolute name", {}},
        {"a/../../x", "refusing a name with a '..' component", {}},
        {"..", "refusing a name with a '..' component", {}},
        {std::string_view("ok\0/x", 5), "refusing a name that holds a NUL byte", {}},
        {"", "refusing an empty name", {}},
        {"././/", "refusing an empty name", {}},
        {"./x/./y//z/", nullptr, {"x", "y", "z"}},
        {"..a/b..", nullptr, {"..a", "b.."}},
    };
    for (const auto &c : cases) {
        std::vector<std::string_view> parts;
        const char *why = split_member_name(c.stored, &parts);
        EXPECT_STREQ(why, c.why) << c.stored;
        if (c.why == nullptr) {
            EXPECT_EQ(parts, c.parts);
        }
    }
}

// The public entry point: the holding directory of a name, or what stops it,
// as a code and the part of the name concerned.
TEST(OpenParentBeneath, HoldingDirectoryOrTheCauseThatStopsIt) {
    temp_dir tmp;
    ASSERT_EQ(mkdir(tmp.file("outside").c_str(), 0755), 0);
    ASSERT_EQ(mkdir(tmp.file("a").c_str(), 0755), 0);
    ASSERT_EQ(mkdir(tmp.file("a/b").c_str(), 0755), 0);
    ASSERT_EQ(symlink(tmp.file("outside").c_str(), tmp.file("a/abs").c_str()), 0);
    ASSERT_EQ(symlink("b", tmp.file("a/rel").c_str()), 0);
    skorva_test::write_file(tmp.file("a/file"), {1});
    const int root = open(tmp.path().c_str(), O_RDONLY | O_DIRECTORY);
    ASSERT_GE(root, 0);
    const struct {
        std::string_view name;
        int rc;
        const char *dir;     // with 0: the directory that must be opened
        const char *entry;   // with 0: the last component
        int error;           // with 2
        const char *subject; // with 2: the name's part concerned
        const char *reason;  // with 2: the reason as extraction words it
    } cases[] = {
        {"a/b/f", 0, "a/b", "f", 0, "", nullptr},
        {"./a//b/./f/", 0, "a/b", "f", 0, "", nullptr},
        {"f", 0, ".", "f", 0, "", nullptr},
        {"a/abs", 0, "a", "abs", 0, "", nullptr}, // the last component is not looked at
        {"a/x/f", 2, nullptr, nullptr, ENOENT, "a/x",
         "cannot open directory 'a/x': No such file or directory"},
        {"./a//file/f", 2, nullptr, nullptr, ENOTDIR, "./a//file",
         "'./a//file' is not a directory"},
        {"a/abs/f", 2, nullptr, nullptr, ELOOP, "a/abs",
         "refusing to follow the symbolic link 'a/abs'"},
        {"a/rel/f", 2, nullptr, nullptr, ELOOP, "a/rel",
         "refusing to follow the symbolic link 'a/rel'"},
        {"/etc/passwd", 1, nullptr, nullptr, 0, "", nullptr},
        {"a/../a/b", 1, nullptr, nullptr, 0, "", nullptr},
        {std::string_view("a\0b", 3), 1, nullptr, nullptr, 0, "", nullptr},
        {"./", 1, nullptr, nullptr, 0, "", nullptr},
    };
    // Each name on its own, then all of them in turn (and again backwards)
    // through one held chain, which must answer every name alike.
    skorva_beneath *chain = nullptr;
    ASSERT_EQ(skorva_beneath_open(root, &chain), 0);
    for (const int way : {0, 1, 2}) {
        for (size_t i = 0; i < std::size(cases); i++) {
            const auto &c = cases[way == 2 ? std::size(cases) - 1 - i : i];
            skorva_parent p;
            const int rc = way == 0
                               ? skorva_open_parent_beneath(root, c.name.data(), c.name.size(), &p)
                               : skorva_beneath_parent(chain, c.name.data(), c.name.size(), &p);
            ASSERT_EQ(rc, c.rc) << c.name << " way " << way;
            if (rc == 0) {
                struct stat got, want;
                ASSERT_EQ(fstat(p.fd, &got), 0);
                ASSERT_EQ(lstat(tmp.file(c.dir).c_str(), &want), 0);
                EXPECT_EQ(got.st_ino, want.st_ino) << c.name;
                EXPECT_EQ(c.name.substr(p.entry, p.entry_len), c.entry);
                EXPECT_EQ(p.why, nullptr);
                if (way == 0) {
                    EXPECT_EQ(close(p.fd), 0); // the caller's own descriptor
                }
            } else {
                EXPECT_EQ(p.fd, -1) << c.name;
                EXPECT_EQ(p.error, c.error) << c.name;
                EXPECT_EQ(c.name.substr(0, p.subject_len), c.subject) << c.name;
                EXPECT_EQ(p.why != nullptr, rc == 1) << c.name;
                EXPECT_EQ(p.reason != nullptr, rc == 2) << c.name;
                if (rc == 2) {
                    std::string reason =
                        p.reason + std::string(c.name.substr(0, p.subject_len)) + p.reason_end;
                    if (p.reason_error != 0)
                        reason += std::string(": ") + strerror(p.reason_error);
                    EXPECT_EQ(reason, c.reason) << c.name;
                }
            }
        }
    }
    skorva_beneath_close(chain);
    close(root);
}

// A held chain and a neighbour who may write the tree: a directory on the
// chain swapped for a link to an identical copy outside, or for another
// directory, between two names of it. The next name is reached afresh (the
// link refused, the new directory taken), never through the descriptor
// held from before, which now leads outside.
TEST(BeneathChain, DirectorySwappedBetweenTwoNames) {
    temp_dir tmp;
    for (const char *d : {"root", "root/a", "root/a/b", "outside", "outside/b", "other"})
        ASSERT_EQ(mkdir(tmp.file(d).c_str(), 0755), 0);
    ASSERT_EQ(chmod(tmp.file("root/a").c_str(), 0777), 0); // others may write a
    ASSERT_EQ(symlink(tmp.file("outside/b").c_str(), tmp.file("link").c_str()), 0);
    const int root = open(tmp.file("root").c_str(), O_RDONLY | O_DIRECTORY);
    ASSERT_GE(root, 0);
    skorva_beneath *chain = nullptr;
    ASSERT_EQ(skorva_beneath_open(root, &chain), 0);
    const auto ino = [&](const std::string &name) {
        struct stat st;
        EXPECT_EQ(lstat(tmp.file(name).c_str(), &st), 0) << name;
        return st.st_ino;
    };
    const auto reach = [&](const char *name, skorva_parent *p) {
        return skorva_beneath_parent(chain, name, strlen(name), p);
    };
    // The identity the chain holds for the directory it gave last: the one
    // its descriptor is open on.
    const auto held_is = [&](int fd) {
        struct stat st;
        EXPECT_EQ(fstat(fd, &st), 0);
        uint64_t dev = 0, ino = 0;
        skorva_beneath_held(chain, &dev, &ino);
        return dev == (uint64_t)st.st_dev && ino == (uint64_t)st.st_ino;
    };
    skorva_parent p;
    ASSERT_EQ(reach("f", &p), 0);
    EXPECT_TRUE(held_is(root));
    ASSERT_EQ(reach("a/b/f", &p), 0);
    const ino_t b = ino("root/a/b");
    struct stat st;
    ASSERT_EQ(fstat(p.fd, &st), 0);
    EXPECT_EQ(st.st_ino, b);
    EXPECT_TRUE(held_is(p.fd));

    // a/b is now a link to outside/b (and the real b lies at `link`).
    ASSERT_EQ(renameat2(AT_FDCWD, tmp.file("root/a/b").c_str(), AT_FDCWD, tmp.file("link").c_str(),
                        RENAME_EXCHANGE),
              0);
    EXPECT_EQ(reach("a/b/g", &p), 2);
    EXPECT_EQ(p.error, ELOOP);
    EXPECT_EQ(std::string_view("a/b/g").substr(0, p.subject_len), "a/b");

    // a/b is a directory again, another one.
    ASSERT_EQ(unlink(tmp.file("root/a/b").c_str()), 0);
    ASSERT_EQ(rename(tmp.file("other").c_str(), tmp.file("root/a/b").c_str()), 0);
    ASSERT_EQ(reach("a/b/h", &p), 0);
    ASSERT_EQ(fstat(p.fd, &st), 0);
    EXPECT_EQ(st.st_ino, ino("root/a/b"));
    EXPECT_NE(st.st_ino, b);
    EXPECT_TRUE(held_is(p.fd)); // no longer the first b's
    skorva_beneath_close(chain);
    close(root);
}

TEST(NameTree, FindsAddsAndWalksChildrenFirst) {
    name_tree t;
    const name_tree::id a = t.add(name_tree::root, "a");
    const name_tree::id b = t.add(a, "b");
    const name_tree::id c = t.add(name_tree::root, "c");
    EXPECT_EQ(t.add(a, "b"), b);
    EXPECT_EQ(t.find(a, "b"), b);
    EXPECT_EQ(t.find(c, "b"), name_tree::none);
    EXPECT_EQ(t.path(b), "a/b");
    // Many names: the table grows and every name is still found.
    std::vector<name_tree::id> ids;
    for (int i = 0; i < 10000; i++)
        ids.push_back(t.add(b, std::to_string(i)));
    for (int i = 0; i < 10000; i++)
        ASSERT_EQ(t.find(b, std::to_string(i)), ids[i]);
    t.set_meta(a, {1, 2, 3, 0755, {}, 0});
    t.set_meta(b, {4, 5, 6, 0700, {}, 0});
    t.set_meta(c, {7, 8, 9, 0711, {}, 0});
    t.set_meta(a, {10, 11, 12, 0750, {}, 0}); // the last one wins
    const std::vector<name_tree::id> order = t.pending_post_order();
    ASSERT_EQ(order.size(), 3u);
    EXPECT_LT(std::find(order.begin(), order.end(), b), std::find(order.begin(), order.end(), a));
    EXPECT_EQ(t.meta(a).uid, 10u);
}

} // namespace
