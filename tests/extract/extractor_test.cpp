// The library's extractor, driven with nodes built in memory: hostile names
// and links, races that swap a directory for a link, streaming, holes,
// set-ID bits, the options, and skorva_extract_node.
#include <fcntl.h>
#include <grp.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <memory>
#include <random>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "../nodes/node_test_util.h"
#include "digest.h"
#include "extract.h"
#include "extract_impl.h"
#include "extract_private.h"
#include "fault.h"
#include "skorva.h"

namespace {

using skorva_test::bytes;
using skorva_test::temp_dir;

using nodes_test::empty_node;
using nodes_test::node_ptr;
using nodes_test::owned_copy;

node_ptr make_node(std::string_view name, skorva_filetype kind, uint16_t mode = 0644) {
    node_ptr n = empty_node();
    n->name.name = owned_copy(name);
    n->name.len.val = (uint16_t)name.size();
    n->uid.val = geteuid();
    n->gid.val = getegid();
    n->mtime.val = 1'500'000'000;
    n->mode.val = mode;
    n->filetype.tag = kind;
    return n;
}

node_ptr file_node(std::string_view name, std::string_view data, uint16_t mode = 0644) {
    node_ptr n = make_node(name, regular, mode);
    skorva_file &f = n->filetype.file;
    f.len.val = data.size();
    f.data = static_cast<uint8_t *>(malloc(data.size() + 1));
    memcpy(f.data, data.data(), data.size());
    skorva_init_cksum(&f, sha256);
    return n;
}

node_ptr link_node(std::string_view name, skorva_filetype kind, std::string_view target) {
    node_ptr n = make_node(name, kind, 0777);
    n->filetype.target.name = owned_copy(target);
    n->filetype.target.len.val = (uint16_t)target.size();
    return n;
}

struct reported {
    std::string name;
    int result;
    int error;
    std::string why;
};

class Extractor : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_EQ(mkdir(tmp_.file("dest").c_str(), 0755), 0);
        ASSERT_EQ(mkdir(tmp_.file("outside").c_str(), 0755), 0);
        skorva_test::write_file(tmp_.file("outside/file"), {'o', 'k'});
    }
    void TearDown() override { skorva_extractor_close(ex_); }

    void open(uint32_t flags = 0, skorva_extract_existing existing = skorva_existing_replace) {
        skorva_extractor_close(ex_);
        ex_ = nullptr;
        const skorva_extract_options o{flags, existing, sink, &reports_};
        ASSERT_EQ(skorva_extractor_open(tmp_.file("dest").c_str(), &o, &ex_), 0);
    }
    static void sink(const skorva_extract_report *r, void *context) {
        std::string why = r->why;
        if (r->subject != nullptr)
            why.append(r->subject, r->subject_len);
        why += r->why_end;
        static_cast<std::vector<reported> *>(context)->push_back(
            {std::string(r->name, r->name_len), r->result, r->error, why});
    }
    int put(const node_ptr &n) { return skorva_extractor_put(ex_, n.get()); }
    std::string dest(const std::string &name) { return tmp_.file("dest/" + name); }
    std::string contents(const std::string &name) {
        const bytes b = skorva_test::read_file(dest(name));
        return std::string(b.begin(), b.end());
    }
    bool exists(const std::string &name) {
        struct stat st;
        return lstat(dest(name).c_str(), &st) == 0;
    }
    // Nothing outside changed: the one file there, as it was.
    void expect_outside_untouched() {
        std::vector<std::string> names;
        for (const auto &e : std::filesystem::directory_iterator(tmp_.file("outside")))
            names.push_back(e.path().filename());
        EXPECT_EQ(names, std::vector<std::string>{"file"});
        EXPECT_EQ(skorva_test::read_file(tmp_.file("outside/file")), (bytes{'o', 'k'}));
        struct stat st;
        ASSERT_EQ(stat(tmp_.file("outside").c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 07777, 0755u);
    }
    // Entries of `dir` named like a temporary.
    std::vector<std::string> temporaries(const std::string &dir = "") {
        std::vector<std::string> found;
        for (const auto &e : std::filesystem::directory_iterator(dest(dir)))
            if (e.path().filename().string().starts_with(".skorva-"))
                found.push_back(e.path().filename());
        return found;
    }

    temp_dir tmp_;
    skorva_extractor *ex_ = nullptr;
    std::vector<reported> reports_;
};

TEST_F(Extractor, AbsoluteAndDotDotNamesAreRefused) {
    open();
    const std::string outside = tmp_.file("outside");
    const std::string names[] = {outside + "/abs",
                                 "../outside/up",
                                 "a/../../outside/up2",
                                 "a/b/../../../x",
                                 "..",
                                 "",
                                 std::string("ok\0/../x", 8)};
    for (const std::string &name : names) {
        reports_.clear();
        EXPECT_EQ(put(file_node(name, "evil")), 2) << name;
        ASSERT_EQ(reports_.size(), 1u) << name;
        EXPECT_EQ(reports_[0].result, 2);
        EXPECT_TRUE(reports_[0].why.starts_with("refusing")) << reports_[0].why;
        EXPECT_EQ(put(make_node(name, directory)), 2) << name;
        EXPECT_EQ(put(link_node(name, softlink, "x")), 2) << name;
    }
    EXPECT_EQ(put(file_node("./x/./y//z", "normalised")), 0);
    EXPECT_EQ(contents("x/y/z"), "normalised");
    expect_outside_untouched();
}

TEST_F(Extractor, LinksStoredEarlierOrAlreadyPresentAreNotFollowed) {
    ASSERT_EQ(symlink(tmp_.file("outside").c_str(), dest("pre").c_str()), 0);
    open();
    EXPECT_EQ(put(link_node("l", softlink, tmp_.file("outside"))), 0);
    EXPECT_EQ(put(link_node("rel", softlink, "../outside")), 0);
    const struct {
        const char *name;
        const char *why;
    } cases[] = {
        {"l/evil", "refusing to follow the symbolic link 'l'"},
        {"rel/sub/evil", "refusing to follow the symbolic link 'rel'"},
        {"pre/evil", "refusing to follow the symbolic link 'pre'"},
    };
    for (const auto &c : cases) {
        node_ptr kinds[] = {file_node(c.name, "evil"), make_node(c.name, directory),
                            make_node(c.name, fifo), link_node(c.name, softlink, "x")};
        for (const node_ptr &n : kinds) {
            reports_.clear();
            EXPECT_EQ(put(n), 2) << c.name;
            ASSERT_EQ(reports_.size(), 1u);
            EXPECT_EQ(reports_[0].name, c.name);
            EXPECT_EQ(reports_[0].why, c.why);
        }
    }
    // A stored file, directory or pipe in place of a link replaces the link.
    EXPECT_EQ(put(file_node("l", "replaced", 04755)), 0);
    EXPECT_EQ(put(make_node("pre", directory, 0777)), 0);
    EXPECT_EQ(put(make_node("rel", fifo)), 0);
    EXPECT_EQ(skorva_extractor_finish(ex_), 0);
    EXPECT_EQ(contents("l"), "replaced");
    struct stat st;
    ASSERT_EQ(lstat(dest("pre").c_str(), &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    ASSERT_EQ(lstat(dest("rel").c_str(), &st), 0);
    EXPECT_TRUE(S_ISFIFO(st.st_mode));
    expect_outside_untouched();
}

TEST_F(Extractor, HardLinksOnlyToEarlierEntries) {
    skorva_test::write_file(dest("present"), {'p'});
    open();
    EXPECT_EQ(put(file_node("first", "data")), 0);
    skorva_extractor_pass(ex_, file_node("unselected", "u").get());
    const struct {
        const char *target;
        const char *why;
    } refused[] = {
        {"/etc/passwd", "hard link target: refusing an absolute name"},
        {"../outside/file", "hard link target: refusing a name with a '..' component"},
        {"present", "refusing a hard link to 'present', which is no earlier entry"},
        {"later", "refusing a hard link to 'later', which is no earlier entry"},
        {"unselected", "not extracted: its data is in 'unselected', which was not extracted"},
    };
    for (const auto &c : refused) {
        reports_.clear();
        EXPECT_EQ(put(link_node("h", hardlink, c.target)), 2) << c.target;
        ASSERT_EQ(reports_.size(), 1u);
        EXPECT_EQ(reports_[0].why, c.why);
        EXPECT_FALSE(exists("h"));
    }
    // A link to its own name, met first, has nothing to link to; met again,
    // it names the earlier entry, which was not extracted.
    reports_.clear();
    EXPECT_EQ(put(link_node("self", hardlink, "self")), 2);
    EXPECT_EQ(reports_.at(0).why, "refusing a hard link to 'self', which is no earlier entry");
    reports_.clear();
    EXPECT_EQ(put(link_node("self", hardlink, "./self")), 2);
    EXPECT_EQ(reports_.at(0).why, "not extracted: its data is in 'self', which was not extracted");
    EXPECT_EQ(put(file_node("later", "later")), 0);
    EXPECT_EQ(put(link_node("d/h", hardlink, "./first")), 0);
    struct stat a, b;
    ASSERT_EQ(stat(dest("first").c_str(), &a), 0);
    ASSERT_EQ(stat(dest("d/h").c_str(), &b), 0);
    EXPECT_EQ(a.st_ino, b.st_ino);
    // Linking a name to the file it already is changes nothing and leaves no temporary.
    EXPECT_EQ(put(link_node("d/h", hardlink, "first")), 0);
    EXPECT_EQ(temporaries("d"), std::vector<std::string>{});
    EXPECT_EQ(put(link_node("d/h", hardlink, "d/h")), 0);
    expect_outside_untouched();
}

// The directory of a link's target is swapped for a link to outside, where a
// file of the target's name lies: the link is refused, never made to it, and
// not made to the directory moved away either (a descriptor held from the
// earlier link would still lead there). The root is one that others may
// write, as only there can another user move a directory of it away.
TEST_F(Extractor, HardLinkTargetDirectorySwappedForALink) {
    ASSERT_EQ(chmod(dest("").c_str(), 0777), 0);
    open();
    ASSERT_EQ(put(file_node("d/file", "ours")), 0);
    ASSERT_EQ(put(link_node("h1", hardlink, "d/file")), 0);
    ASSERT_EQ(rename(dest("d").c_str(), tmp_.file("moved").c_str()), 0);
    ASSERT_EQ(symlink(tmp_.file("outside").c_str(), dest("d").c_str()), 0);
    reports_.clear();
    EXPECT_EQ(put(link_node("h3", hardlink, "d/file")), 2);
    ASSERT_EQ(reports_.size(), 1u);
    EXPECT_EQ(reports_[0].why, "refusing to follow the symbolic link 'd'");
    EXPECT_FALSE(exists("h3"));
    struct stat st;
    ASSERT_EQ(stat(tmp_.file("outside/file").c_str(), &st), 0);
    EXPECT_EQ(st.st_nlink, 1u);
    expect_outside_untouched();
}

// A directory on the way is swapped for a link to outside after the
// extractor reached it: the file made in the directory it holds (now moved
// away) is removed again and reported, small or big; the next entry finds
// that the directory is no longer there, reaches its parent afresh and meets
// the link.
TEST_F(Extractor, DirectorySwappedForALinkBetweenSteps) {
    ASSERT_EQ(chmod(dest("").c_str(), 0777), 0); // as above
    open();
    for (const size_t size : {size_t{6}, size_t{200'000}}) {
        const std::string dir = "a" + std::to_string(size);
        ASSERT_EQ(put(make_node(dir, directory, 0755)), 0);
        ASSERT_EQ(put(make_node(dir + "/b", directory, 0755)), 0);
        extractor_state *state = state_of(ex_);
        const std::string a = dest(dir), moved = tmp_.file("moved" + dir);
        bool swapped = false;
        state->hook = [&](const char *) {
            if (swapped)
                return;
            swapped = true;
            ASSERT_EQ(rename(a.c_str(), moved.c_str()), 0);
            ASSERT_EQ(symlink(tmp_.file("outside").c_str(), a.c_str()), 0);
        };
        reports_.clear();
        EXPECT_EQ(put(file_node(dir + "/b/f", std::string(size, 'w'))), 2);
        EXPECT_TRUE(swapped);
        ASSERT_EQ(reports_.size(), 1u);
        EXPECT_EQ(reports_[0].why, "not extracted: its directory was moved away while the file "
                                   "was made");
        EXPECT_EQ(std::filesystem::directory_iterator(moved + "/b"),
                  std::filesystem::directory_iterator());
        state->hook = nullptr;
        EXPECT_EQ(put(file_node(dir + "/b/g", "refused")), 2);
        EXPECT_FALSE(std::filesystem::exists(moved + "/b/g"));
        EXPECT_EQ(reports_.back().why, "refusing to follow the symbolic link '" + dir + "'");
    }
    // Directory fix-ups do not go through the link either.
    skorva_extractor_finish(ex_);
    expect_outside_untouched();
}

TEST_F(Extractor, DirectoryFixUpsAfterContentsAndThroughNoLink) {
    open();
    ASSERT_EQ(put(make_node("ro", directory, 0555)), 0);
    ASSERT_EQ(put(file_node("ro/inside", "x")), 0);
    ASSERT_EQ(put(make_node("d", directory, 0700)), 0);
    ASSERT_EQ(put(make_node("d", directory, 0750)), 0); // the last one wins
    ASSERT_EQ(skorva_extractor_finish(ex_), 0);
    struct stat st;
    ASSERT_EQ(stat(dest("ro").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0555u);
    EXPECT_EQ(st.st_mtime, 1'500'000'000);
    ASSERT_EQ(stat(dest("d").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0750u);
    chmod(dest("ro").c_str(), 0755);

    // A directory replaced by a link before finish: the link is refused.
    const std::string kept = tmp_.file("kept-d");
    ASSERT_EQ(rename(dest("d").c_str(), kept.c_str()), 0);
    ASSERT_EQ(symlink(tmp_.file("outside").c_str(), dest("d").c_str()), 0);
    reports_.clear();
    EXPECT_EQ(skorva_extractor_finish(ex_), 2);
    ASSERT_EQ(reports_.size(), 1u);
    EXPECT_EQ(reports_[0].why, "refusing to follow the symbolic link 'd'");
    expect_outside_untouched();
    ASSERT_EQ(unlink(dest("d").c_str()), 0);
    ASSERT_EQ(rename(kept.c_str(), dest("d").c_str()), 0);
    ASSERT_EQ(skorva_extractor_finish(ex_), 0); // the one made, back in its place

    // Replaced by another directory: one made while the first is kept
    // elsewhere (another inode), and, as root, another user's made once the
    // first was removed (its inode number may be the one freed). Neither is
    // given the entry's owner, mode and time.
    for (const bool removed : {false, true}) {
        if (removed && geteuid() != 0)
            continue;
        const std::string d = dest("d");
        ASSERT_EQ(removed ? rmdir(d.c_str()) : rename(d.c_str(), kept.c_str()), 0);
        ASSERT_EQ(mkdir(dest("d").c_str(), 0700), 0);
        ASSERT_EQ(chmod(dest("d").c_str(), 0777), 0);
        if (removed) {
            ASSERT_EQ(chown(dest("d").c_str(), 65534, 65534), 0);
        }
        reports_.clear();
        EXPECT_EQ(skorva_extractor_finish(ex_), 2);
        ASSERT_EQ(reports_.size(), 1u);
        EXPECT_EQ(reports_[0].name, "d");
        EXPECT_EQ(reports_[0].why, "not given its owner, mode and time: it was replaced meanwhile");
        ASSERT_EQ(stat(dest("d").c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 07777, 0777u);
        EXPECT_NE(st.st_mtime, 1'500'000'000);
        if (!removed) {
            ASSERT_EQ(rmdir(dest("d").c_str()), 0);
            ASSERT_EQ(rename(kept.c_str(), dest("d").c_str()), 0);
        }
    }
}

TEST_F(Extractor, ExtractNodeNeedsBothAndPutsTheObjectOnDisk) {
    open();
    node_ptr n = file_node("sub/file", "contents\n", 0640);
    EXPECT_EQ(skorva_extract_node(nullptr, nullptr), 2);
    EXPECT_EQ(skorva_extract_node(n.get(), nullptr), 2);
    EXPECT_EQ(skorva_extract_node(nullptr, ex_), 2);
    EXPECT_FALSE(exists("sub"));
    EXPECT_EQ(skorva_extract_node(n.get(), ex_), 0);
    EXPECT_EQ(contents("sub/file"), "contents\n");
    struct stat st;
    ASSERT_EQ(stat(dest("sub/file").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0640u);
    EXPECT_EQ(st.st_mtime, 1'500'000'000);
    // A head without its contents, handed in whole: refused, nothing made.
    node_ptr head = make_node("head-only", regular);
    head->filetype.file.len.val = 5;
    EXPECT_EQ(skorva_extract_node(head.get(), ex_), 2);
    EXPECT_FALSE(exists("head-only"));
    // A digest that differs: nothing is put in place.
    node_ptr bad = file_node("bad", "contents");
    bad->filetype.file.data[0] ^= 1;
    EXPECT_EQ(skorva_extract_node(bad.get(), ex_), 1);
    EXPECT_FALSE(exists("bad"));
    EXPECT_EQ(temporaries(), std::vector<std::string>{});
}

TEST_F(Extractor, OpenedOnAPathOrADescriptor) {
    skorva_extractor *ex = nullptr;
    EXPECT_EQ(skorva_extractor_open(tmp_.file("missing").c_str(), nullptr, &ex), 2);
    EXPECT_EQ(errno, ENOENT);
    EXPECT_EQ(skorva_extractor_open(tmp_.file("outside/file").c_str(), nullptr, &ex), 2);
    const int file = ::open(tmp_.file("outside/file").c_str(), O_RDONLY);
    EXPECT_EQ(skorva_extractor_open_fd(file, nullptr, &ex), 2);
    EXPECT_EQ(errno, ENOTDIR);
    close(file);
    // The descriptor is duplicated: the caller closes its own at once.
    const int dir = ::open(dest("").c_str(), O_RDONLY | O_DIRECTORY);
    ASSERT_EQ(skorva_extractor_open_fd(dir, nullptr, &ex), 0);
    close(dir);
    EXPECT_EQ(skorva_extractor_put(ex, file_node("via-fd", "x").get()), 0);
    skorva_extractor_close(ex);
    EXPECT_EQ(contents("via-fd"), "x");
    skorva_extractor_close(nullptr);
}

TEST_F(Extractor, StreamedContentsAndTheirFailures) {
    open();
    std::string data(100'000, 'x');
    for (size_t i = 0; i < data.size(); i++)
        data[i] = (char)(i * 7);
    node_ptr whole = file_node("streamed", data);
    node_ptr head = make_node("streamed", regular);
    head->filetype.file.len = whole->filetype.file.len;
    head->filetype.file.cksum = whole->filetype.file.cksum;

    ASSERT_EQ(skorva_extractor_begin(ex_, head.get()), 0);
    for (size_t at = 0; at < data.size(); at += 333)
        ASSERT_EQ(
            skorva_extractor_write(ex_, data.data() + at, std::min<size_t>(333, data.size() - at)),
            0);
    EXPECT_EQ(temporaries().size(), 1u);
    EXPECT_FALSE(exists("streamed"));
    EXPECT_EQ(skorva_extractor_end(ex_), 0);
    EXPECT_EQ(contents("streamed"), data);

    // Cut short, one byte changed, one byte too many, abandoned: no file, no temporary.
    head->name.name[0] = 'S';
    const struct {
        size_t len;
        bool flip;
        int write_result;
        int end_result;
    } cases[] = {
        {data.size() - 1, false, 0, 1}, {data.size(), true, 0, 1}, {data.size() + 1, false, 2, 2}};
    std::string more = data + "!";
    for (const auto &c : cases) {
        ASSERT_EQ(skorva_extractor_begin(ex_, head.get()), 0);
        more[5] ^= c.flip ? 1 : 0;
        EXPECT_EQ(skorva_extractor_write(ex_, more.data(), c.len), c.write_result);
        more[5] ^= c.flip ? 1 : 0;
        EXPECT_EQ(skorva_extractor_end(ex_), c.end_result);
        EXPECT_FALSE(exists("Streamed"));
        EXPECT_EQ(temporaries(), std::vector<std::string>{});
    }
    ASSERT_EQ(skorva_extractor_begin(ex_, head.get()), 0);
    ASSERT_EQ(skorva_extractor_write(ex_, data.data(), 10), 0);
    skorva_extractor_abandon(ex_);
    EXPECT_EQ(temporaries(), std::vector<std::string>{});
    EXPECT_FALSE(exists("Streamed"));
}

// A caller that digests on its own thread gives the verdict; writes are not
// digested, so contents and checksum here need not agree.
TEST_F(Extractor, CallerCheckedContentsEndWithTheirVerdict) {
    open();
    for (const size_t size : {size_t{10}, size_t{200'000}}) {
        const std::string data(size, 'v');
        node_ptr head = make_node("v" + std::to_string(size), regular);
        head->filetype.file.len.val = size;
        head->filetype.file.cksum.tag = sha256; // all zero: no contents have it
        for (const int verdict : {1, 0}) {
            ASSERT_EQ(skorva_extractor_begin_unchecked(ex_, head.get()), 0);
            ASSERT_EQ(skorva_extractor_write(ex_, data.data(), size), 0);
            EXPECT_EQ(skorva_extractor_end_checked(ex_, verdict), verdict);
            EXPECT_EQ(exists("v" + std::to_string(size)), verdict == 0) << size;
            EXPECT_EQ(temporaries(), std::vector<std::string>{});
        }
        EXPECT_EQ(contents("v" + std::to_string(size)), data);
    }
    // An entry begun checked still has its own digest checked.
    node_ptr bad = file_node("own", "data");
    bad->filetype.file.cksum.sum.sha256[0] ^= 1;
    ASSERT_EQ(skorva_extractor_begin(ex_, bad.get()), 0);
    ASSERT_EQ(skorva_extractor_write(ex_, "data", 4), 0);
    EXPECT_EQ(skorva_extractor_end_checked(ex_, 0), 1);
    EXPECT_FALSE(exists("own"));
}

TEST_F(Extractor, TemporaryRemovedForASignalHandler) {
    open();
    node_ptr head = make_node("big", regular);
    head->filetype.file.len.val = 1 << 20;
    head->filetype.file.cksum.tag = skip;
    EXPECT_EQ(skorva_extractor_remove_temporary(ex_), 0); // nothing in progress
    ASSERT_EQ(skorva_extractor_begin(ex_, head.get()), 0);
    ASSERT_EQ(skorva_extractor_write(ex_, "abc", 3), 0);
    ASSERT_EQ(temporaries().size(), 1u);
    EXPECT_EQ(skorva_extractor_remove_temporary(ex_), 0);
    EXPECT_EQ(temporaries(), std::vector<std::string>{});
}

TEST_F(Extractor, ZeroBlocksBecomeHoles) {
    open();
    // 64 MiB: a zero run, a byte of data in the middle, and zeros to the end.
    std::string data(64 << 20, '\0');
    data[32 << 20] = 'x';
    ASSERT_EQ(put(file_node("sparse", data)), 0);
    struct stat st;
    ASSERT_EQ(stat(dest("sparse").c_str(), &st), 0);
    EXPECT_EQ(st.st_size, 64 << 20);
    EXPECT_LT(st.st_blocks * 512, 1 << 20);
    EXPECT_EQ(contents("sparse"), data);
    // Data that is not block-aligned around a hole, fed in odd chunks.
    std::string mixed = std::string(5000, 'a') + std::string(20000, '\0') + "tail";
    node_ptr whole = file_node("mixed", mixed);
    ASSERT_EQ(skorva_extractor_begin(ex_, whole.get()), 0);
    for (size_t at = 0; at < mixed.size(); at += 4097)
        ASSERT_EQ(skorva_extractor_write(ex_, mixed.data() + at,
                                         std::min<size_t>(4097, mixed.size() - at)),
                  0);
    ASSERT_EQ(skorva_extractor_end(ex_), 0);
    EXPECT_EQ(contents("mixed"), mixed);
}

TEST_F(Extractor, SetIdBitsOnlyWithTheStoredOwner) {
    const bool root = geteuid() == 0;
    const uint32_t none = 0xFFFFFFFFu; // restores nothing
    const struct {
        uint32_t flags;
        uint32_t uid;
        uint32_t gid;
        mode_t want;
    } cases[] = {
        {0, geteuid(), getegid(), 0755},
        {skorva_extract_same_owner, none, getegid(), 0755},
        {skorva_extract_same_owner, geteuid(), none, 0755},
        {skorva_extract_same_owner, geteuid(), getegid(), 06755},
    };
    for (const auto &c : cases) {
        if (c.flags != 0 && !root)
            continue;
        open(c.flags);
        // A file, held or streamed, and a directory (given its mode at finish).
        node_ptr nodes[] = {file_node("setid", "#!/bin/sh\n", 06755),
                            file_node("setid-big", std::string(100'000, 'b'), 06755),
                            make_node("setid-dir", directory, 06755)};
        for (const node_ptr &n : nodes) {
            n->uid.val = c.uid;
            n->gid.val = c.gid;
            ASSERT_EQ(put(n), 0);
        }
        ASSERT_EQ(skorva_extractor_finish(ex_), 0);
        for (const char *name : {"setid", "setid-big", "setid-dir"}) {
            struct stat st;
            ASSERT_EQ(stat(dest(name).c_str(), &st), 0);
            EXPECT_EQ(st.st_mode & 07777, c.want) << name << " " << c.uid << ":" << c.gid;
            EXPECT_EQ(st.st_uid, geteuid());
            EXPECT_EQ(st.st_gid, getegid());
        }
    }
}

// What another user can do in a directory it may write, once: hard-link its
// own file `victim` over every non-directory it can reach beneath `dir`, as
// it would over a temporary it saw appear. Run as user and group 65534 in a
// child; the count of objects swapped, or -1.
int neighbour_swaps(const std::string &dir, const std::string &victim) {
    const pid_t pid = fork();
    if (pid == 0) {
        if (setgroups(0, nullptr) != 0 || setgid(65534) != 0 || setuid(65534) != 0)
            _exit(255);
        int swapped = 0;
        std::error_code ec;
        const auto options = std::filesystem::directory_options::skip_permission_denied;
        for (auto it = std::filesystem::recursive_directory_iterator(dir, options, ec);
             !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
            if (it->is_directory(ec) && !it->is_symlink(ec))
                continue;
            const std::string at = it->path().string();
            const std::string mine = it->path().parent_path().string() + "/.mine";
            if (link(victim.c_str(), mine.c_str()) == 0 && rename(mine.c_str(), at.c_str()) == 0)
                swapped++;
        }
        _exit(swapped);
    }
    int status = 0;
    if (pid < 0 || waitpid(pid, &status, 0) != pid || !WIFEXITED(status) ||
        WEXITSTATUS(status) == 255)
        return -1;
    return WEXITSTATUS(status);
}

// Root extracts into a directory that anyone may write, while another user
// swaps a hard link of its own file over whatever it finds there at the
// moment each object has been made and waits for its owner and mode: its
// file never gets them. Before, a FIFO, a device or a link was made under a
// temporary name in the entry's directory and then given its metadata by
// name.
TEST_F(Extractor, NeighbourNeverGetsOwnerOrModeOfAMadeObject) {
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root";
    ASSERT_EQ(chmod(tmp_.path().c_str(), 0755), 0);
    ASSERT_EQ(chmod(dest("").c_str(), 0777), 0);
    const std::string victim = tmp_.file("outside/victim");
    skorva_test::write_file(victim, {'#', '!'});
    ASSERT_EQ(chown(victim.c_str(), 65534, 65534), 0);
    ASSERT_EQ(chmod(victim.c_str(), 0755), 0);

    node_ptr device = make_node("null", character, 06755);
    device->filetype.dev.major.val = 1;
    device->filetype.dev.minor.val = 3;
    node_ptr nodes[] = {make_node("pipe", fifo, 06755), std::move(device),
                        link_node("link", softlink, "target")};
    open(skorva_extract_same_owner);
    ASSERT_EQ(put(file_node("earlier", "a file the neighbour may swap")), 0);
    int swaps = 0;
    state_of(ex_)->hook = [&](const char *step) {
        if (strcmp(step, "made") == 0)
            swaps += neighbour_swaps(dest(""), victim);
    };
    for (const node_ptr &n : nodes) {
        n->uid.val = 0;
        n->gid.val = 0;
        ASSERT_EQ(put(n), 0) << reports_.back().why;
    }
    state_of(ex_)->hook = nullptr;
    EXPECT_GE(swaps, 1); // it did find what it could reach
    struct stat st;
    ASSERT_EQ(stat(victim.c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, 65534u);
    EXPECT_EQ(st.st_gid, 65534u);
    EXPECT_EQ(st.st_mode & 07777, 0755u);
    ASSERT_EQ(lstat(dest("pipe").c_str(), &st), 0);
    EXPECT_TRUE(S_ISFIFO(st.st_mode));
    EXPECT_EQ(st.st_mode & 07777, 06755u);
    ASSERT_EQ(lstat(dest("null").c_str(), &st), 0);
    EXPECT_TRUE(S_ISCHR(st.st_mode));
    ASSERT_EQ(lstat(dest("link").c_str(), &st), 0);
    EXPECT_TRUE(S_ISLNK(st.st_mode));
}

// Objects are made and given their metadata in a private directory beneath
// the root: the caller's, mode 0700, named `.skorva-` and 16 random
// letters, never the same twice; it goes when the extractor is closed, and
// when a signal handler removes the temporaries.
TEST_F(Extractor, PrivateDirectoryOfAnExtraction) {
    std::vector<std::string> seen;
    for (const bool by_handler : {false, true}) {
        open();
        state_of(ex_)->hook = [&](const char *step) {
            if (strcmp(step, "made") != 0)
                return;
            const std::vector<std::string> found = temporaries();
            ASSERT_EQ(found.size(), 1u);
            // Random letters, then the pid, start time, boot and pid
            // namespace of its maker.
            const std::regex name(R"(\.skorva-[a-z2-7]{16}-[0-9]+-[0-9]+-[0-9a-f]{8}-[0-9]+)");
            EXPECT_TRUE(std::regex_match(found[0], name)) << found[0];
            struct stat st;
            ASSERT_EQ(lstat(dest(found[0]).c_str(), &st), 0);
            EXPECT_TRUE(S_ISDIR(st.st_mode));
            EXPECT_EQ(st.st_mode & 07777, 0700u);
            EXPECT_EQ(st.st_uid, geteuid());
            seen.push_back(found[0]);
        };
        ASSERT_EQ(put(make_node("d", directory, 0755)), 0);
        ASSERT_EQ(put(make_node("d/pipe", fifo)), 0);
        ASSERT_EQ(put(link_node("d/link", softlink, "pipe")), 0);
        state_of(ex_)->hook = nullptr;
        EXPECT_EQ(temporaries().size(), 1u);
        if (by_handler) {
            EXPECT_EQ(skorva_extractor_remove_temporary(ex_), 0);
        } else {
            skorva_extractor_close(ex_);
            ex_ = nullptr;
        }
        EXPECT_EQ(temporaries(), std::vector<std::string>{});
        EXPECT_TRUE(std::filesystem::is_fifo(dest("d/pipe")));
    }
    ASSERT_EQ(seen.size(), 4u);
    EXPECT_NE(seen[0], seen[2]);
}

// A user who may not write the root but may write a directory in it (an
// existing tree): the private directory goes beneath that directory.
TEST_F(Extractor, PrivateDirectoryWhereTheRootCannotBeWritten) {
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root, to act as another user";
    ASSERT_EQ(chmod(tmp_.path().c_str(), 0755), 0);
    ASSERT_EQ(mkdir(dest("w").c_str(), 0755), 0);
    ASSERT_EQ(chown(dest("w").c_str(), 65534, 65534), 0);
    node_ptr nodes[] = {link_node("w/link", softlink, "target"), make_node("w/pipe", fifo)};
    const pid_t pid = fork();
    if (pid == 0) {
        if (setgroups(0, nullptr) != 0 || setgid(65534) != 0 || setuid(65534) != 0)
            _exit(100);
        skorva_extractor *ex = nullptr;
        if (skorva_extractor_open(dest("").c_str(), nullptr, &ex) != 0)
            _exit(101);
        int failed = 0;
        for (const node_ptr &n : nodes) {
            n->uid.val = 65534;
            n->gid.val = 65534;
            failed += skorva_extractor_put(ex, n.get()) != 0;
        }
        skorva_extractor_close(ex);
        _exit(failed);
    }
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
    EXPECT_TRUE(std::filesystem::is_symlink(dest("w/link")));
    EXPECT_TRUE(std::filesystem::is_fifo(dest("w/pipe")));
    EXPECT_EQ(temporaries("w"), std::vector<std::string>{});
    EXPECT_EQ(temporaries(), std::vector<std::string>{});
}

TEST_F(Extractor, NoSpecialFilesSkipsWithANote) {
    open(skorva_extract_no_special);
    EXPECT_EQ(put(make_node("pipe", fifo)), 0);
    node_ptr dev = make_node("null", character);
    dev->filetype.dev.major.val = 1;
    dev->filetype.dev.minor.val = 3;
    EXPECT_EQ(put(dev), 0);
    ASSERT_EQ(reports_.size(), 2u);
    EXPECT_EQ(reports_[0].result, 0);
    EXPECT_EQ(reports_[1].name, "null");
    EXPECT_FALSE(exists("pipe"));
    EXPECT_FALSE(exists("null"));
}

TEST_F(Extractor, ExistingFilesReplacedKeptOrSkipped) {
    const struct {
        skorva_extract_existing existing;
        int result;
        size_t reports;
        const char *after;
    } cases[] = {
        {skorva_existing_replace, 0, 0, "new"},
        {skorva_existing_keep, 2, 1, "old"},
        {skorva_existing_skip, 0, 0, "old"},
    };
    for (const auto &c : cases) {
        skorva_test::write_file(dest("f"), {'o', 'l', 'd'});
        ASSERT_EQ(link(dest("f").c_str(), dest("other").c_str()), 0);
        reports_.clear();
        open(0, c.existing);
        EXPECT_EQ(put(file_node("f", "new")), c.result);
        EXPECT_EQ(reports_.size(), c.reports);
        EXPECT_EQ(contents("f"), c.after);
        EXPECT_EQ(contents("other"), "old"); // never written through
        // A directory is kept whatever the choice.
        EXPECT_EQ(put(make_node("d", directory)), 0);
        EXPECT_EQ(put(make_node("d", directory)), 0);
        ASSERT_EQ(unlink(dest("other").c_str()), 0);
    }
}

// A regular file `node` extracted as a caller on other threads does: begun
// detached, written and closed through its handle, ended. The result.
int put_detached(skorva_extractor *ex, const node_ptr &node) {
    skorva_extract_file *file = nullptr;
    if (const int rc = skorva_extractor_begin_file(ex, node.get(), &file); file == nullptr)
        return rc;
    skorva_extract_file_write(file, node->filetype.file.data, node->filetype.file.len.val);
    skorva_extract_file_close(file);
    return skorva_extractor_end_file(ex, file);
}

// Someone takes the entry's name after its object was made, before it is put
// at the name: with keep or skip the name's new holder stays (the file is
// linked or renamed without replacing); with replace the entry wins. Nothing
// of the entry stands at its name before, a file's contents included.
TEST_F(Extractor, NameTakenWhileTheObjectIsMadeFollowsTheExistingRule) {
    enum how : uint8_t { put_whole, detached };
    const struct {
        const char *what;
        size_t size; // a regular file's; else 0 for a named pipe, 1 for a symbolic link
        how way;
    } objects[] = {
        {"small file", 60'000, put_whole},
        {"big file", 200'000, put_whole},
        {"small file, detached", 60'000, detached},
        {"big file, detached", 200'000, detached},
        {"named pipe", 0, put_whole},
        {"symbolic link", 1, put_whole},
    };
    const struct {
        skorva_extract_existing existing;
        int result;
        const char *why; // null: no report
    } rules[] = {
        {skorva_existing_keep, 2, "not extracted: it exists and is kept"},
        {skorva_existing_skip, 0, nullptr},
        {skorva_existing_replace, 0, nullptr},
    };
    for (const auto &rule : rules) {
        for (const auto &o : objects) {
            SCOPED_TRACE(std::string(o.what) + ", existing rule " + std::to_string(rule.existing));
            open(0, rule.existing);
            reports_.clear();
            const std::string name = "n";
            bool taken = false;
            state_of(ex_)->hook = [&](const char *step) {
                if (strcmp(step, "made") != 0 || taken)
                    return;
                taken = true;
                EXPECT_FALSE(exists(name)); // nothing there before it is whole
                skorva_test::write_file(dest(name), {'t', 'h', 'e', 'i', 'r', 's'});
            };
            const std::string data(o.size, 'x');
            node_ptr n = o.size == 0   ? make_node(name, fifo)
                         : o.size == 1 ? link_node(name, softlink, "target")
                                       : file_node(name, data);
            EXPECT_EQ(o.way == detached ? put_detached(ex_, n) : put(n), rule.result);
            state_of(ex_)->hook = nullptr;
            EXPECT_TRUE(taken);
            ASSERT_EQ(reports_.size(), rule.why != nullptr ? 1u : 0u);
            if (rule.why != nullptr) {
                EXPECT_EQ(reports_[0].why, rule.why);
            }
            struct stat st;
            ASSERT_EQ(lstat(dest(name).c_str(), &st), 0);
            if (rule.existing != skorva_existing_replace) {
                EXPECT_EQ(contents(name), "theirs");
            } else if (o.size > 1) {
                EXPECT_EQ(contents(name), data);
            } else {
                EXPECT_TRUE(o.size == 0 ? S_ISFIFO(st.st_mode) : S_ISLNK(st.st_mode));
            }
            skorva_extractor_close(ex_);
            ex_ = nullptr;
            EXPECT_EQ(temporaries(), std::vector<std::string>{});
            ASSERT_EQ(unlink(dest(name).c_str()), 0);
        }
    }
}

// A file size limit met while a file is written (the process ignores
// SIGXFSZ, as the command does) fails that file: nothing at its name, no
// temporary, small or big, put whole or detached; a later file is made.
TEST_F(Extractor, FileSizeLimitFailsTheFileAndLeavesNothing) {
    struct sigaction ignore {
    }, old{};
    ignore.sa_handler = SIG_IGN;
    ASSERT_EQ(sigaction(SIGXFSZ, &ignore, &old), 0);
    rlimit was{};
    ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &was), 0);
    rlimit low = was;
    low.rlim_cur = 16384;
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &low), 0);
    open();
    for (const bool whole : {true, false}) {
        for (const size_t size : {size_t{60'000}, size_t{3'000'000}}) {
            SCOPED_TRACE(std::to_string(size) + (whole ? " put whole" : " detached"));
            reports_.clear();
            node_ptr n = file_node("f", std::string(size, 'y'));
            EXPECT_EQ(whole ? put(n) : put_detached(ex_, n), 2);
            ASSERT_EQ(reports_.size(), 1u);
            EXPECT_EQ(reports_[0].why, "write failed");
            EXPECT_EQ(reports_[0].error, EFBIG);
            EXPECT_FALSE(exists("f"));
            EXPECT_EQ(temporaries(), std::vector<std::string>{});
        }
    }
    EXPECT_EQ(put(file_node("small", "fits")), 0);
    EXPECT_EQ(contents("small"), "fits");
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &was), 0);
    ASSERT_EQ(sigaction(SIGXFSZ, &old, nullptr), 0);
}

// 3000 levels, 6000 bytes of name at the bottom, under a descriptor limit of
// 128, with a file at every level after its subdirectory.
TEST_F(Extractor, DeepTreeWithFewDescriptors) {
    rlimit old;
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &old), 0);
    rlimit low = old;
    low.rlim_cur = 128;
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &low), 0);
    open();
    std::string name;
    std::vector<std::string> dirs;
    for (int i = 0; i < 3000; i++) {
        name += (name.empty() ? "" : "/") + std::string("d");
        dirs.push_back(name);
        ASSERT_EQ(put(make_node(name, directory, 0750)), 0) << i;
    }
    for (auto d = dirs.rbegin(); d != dirs.rend(); ++d)
        ASSERT_EQ(put(file_node(*d + "/f", "leaf")), 0);
    EXPECT_EQ(skorva_extractor_finish(ex_), 0);
    EXPECT_TRUE(reports_.empty());
    EXPECT_LT(skorva_test::open_fd_count(), 128u);
    skorva_extractor_close(ex_);
    ex_ = nullptr;
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &old), 0);
    struct stat st;
    ASSERT_EQ(stat(dest("d").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0750u);
    EXPECT_EQ(system(("rm -rf " + dest("d")).c_str()), 0);
}

// Holding --------------------------------------------------------------------

// Names in `dir` of dest that are not the extractor's own (temporaries and
// private directories).
std::vector<std::string> visible(const std::string &dir) {
    std::vector<std::string> names;
    for (const auto &e : std::filesystem::directory_iterator(dir))
        if (!e.path().filename().string().starts_with(".skorva-"))
            names.push_back(e.path().filename());
    std::sort(names.begin(), names.end());
    return names;
}

class Holding : public Extractor {
  protected:
    // DIR holds a file the archive replaces and a file where it has a
    // directory; the entries cover every kind and both ways of writing files.
    void hold_entries() {
        skorva_test::write_file(dest("f"), {'o', 'l', 'd'});
        skorva_test::write_file(dest("d"), {'w', 'a', 's'});
        open(skorva_extract_hold);
        ASSERT_EQ(put(make_node("d", directory, 0750)), 0);
        ASSERT_EQ(put(file_node("d/a", "small")), 0);
        const std::string big(200'000, 'B');
        node_ptr head = file_node("d/big", big);
        ASSERT_EQ(skorva_extractor_begin(ex_, head.get()), 0);
        ASSERT_EQ(skorva_extractor_write(ex_, big.data(), big.size()), 0);
        ASSERT_EQ(skorva_extractor_end(ex_), 0);
        ASSERT_EQ(put(link_node("s", softlink, "d/a")), 0);
        ASSERT_EQ(put(link_node("h", hardlink, "d/a")), 0);
        ASSERT_EQ(put(make_node("p", fifo)), 0);
        ASSERT_EQ(put(file_node("f", "first")), 0);
        ASSERT_EQ(put(file_node("f", "second, which wins")), 0);
        ASSERT_EQ(put(file_node("x", "then a directory")), 0);
        ASSERT_EQ(put(make_node("x", directory)), 0);
        ASSERT_EQ(put(file_node("s/under", "refused")), 2); // s is a held symbolic link
        ASSERT_EQ(reports_.size(), 1u);
        EXPECT_EQ(reports_[0].why, "refusing to follow the symbolic link 's'");
        reports_.clear();
    }
};

TEST_F(Holding, NothingIsAtAFinalNameUntilCommitThenArchiveOrderHolds) {
    hold_entries();
    // Nothing changed: no directory made, no file moved aside.
    EXPECT_EQ(visible(dest("")), (std::vector<std::string>{"d", "f"}));
    EXPECT_EQ(contents("f"), "old");
    EXPECT_EQ(contents("d"), "was");
    ASSERT_EQ(skorva_extractor_commit(ex_), 0);
    ASSERT_EQ(skorva_extractor_finish(ex_), 0);
    EXPECT_TRUE(reports_.empty());
    EXPECT_EQ(visible(dest("")), (std::vector<std::string>{"d", "f", "h", "p", "s", "x"}));
    EXPECT_EQ(contents("f"), "second, which wins");
    EXPECT_EQ(contents("d/big"), std::string(200'000, 'B'));
    struct stat a, h, st;
    ASSERT_EQ(lstat(dest("d/a").c_str(), &a), 0);
    ASSERT_EQ(lstat(dest("h").c_str(), &h), 0);
    EXPECT_EQ(a.st_ino, h.st_ino);
    EXPECT_EQ(std::filesystem::read_symlink(dest("s")), "d/a");
    ASSERT_EQ(lstat(dest("p").c_str(), &st), 0);
    EXPECT_TRUE(S_ISFIFO(st.st_mode));
    ASSERT_EQ(lstat(dest("d").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0750u);
    skorva_extractor_close(ex_);
    ex_ = nullptr;
    EXPECT_EQ(temporaries(), std::vector<std::string>{});
}

// After a commit, entries are held again: a second commit puts them in
// place, over what the first made.
TEST_F(Holding, EntriesAfterACommitAreHeldAgain) {
    open(skorva_extract_hold);
    ASSERT_EQ(put(file_node("n/a", "first")), 0);
    ASSERT_EQ(skorva_extractor_commit(ex_), 0);
    EXPECT_EQ(contents("n/a"), "first");
    ASSERT_EQ(put(file_node("n/a", "second")), 0);
    ASSERT_EQ(put(file_node("n/m/b", "beneath")), 0);
    ASSERT_EQ(put(make_node("n/d", directory, 0750)), 0);
    EXPECT_EQ(contents("n/a"), "first");
    EXPECT_EQ(visible(dest("n")), std::vector<std::string>{"a"});
    ASSERT_EQ(skorva_extractor_commit(ex_), 0);
    ASSERT_EQ(skorva_extractor_finish(ex_), 0);
    EXPECT_TRUE(reports_.empty());
    EXPECT_EQ(contents("n/a"), "second");
    EXPECT_EQ(contents("n/m/b"), "beneath");
    struct stat st;
    ASSERT_EQ(lstat(dest("n/d").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0750u);
}

TEST_F(Holding, DiscardLeavesDirAsItWas) {
    hold_entries();
    skorva_extractor_discard(ex_);
    skorva_extractor_close(ex_);
    ex_ = nullptr;
    EXPECT_TRUE(reports_.empty());
    EXPECT_EQ(temporaries(), std::vector<std::string>{});
    EXPECT_EQ(visible(dest("")), (std::vector<std::string>{"d", "f"}));
    EXPECT_EQ(contents("f"), "old");
    EXPECT_EQ(contents("d"), "was");
}

TEST_F(Holding, CommitReachesEachParentAfresh) {
    ASSERT_EQ(chmod(dest("").c_str(), 0777), 0); // others may swap names in DIR
    ASSERT_EQ(mkdir(dest("d").c_str(), 0755), 0);
    open(skorva_extract_hold);
    ASSERT_EQ(put(file_node("d/a", "held")), 0);
    ASSERT_EQ(put(link_node("d/s", softlink, "a")), 0);
    // Another user swaps the directory for a link out of DIR meanwhile.
    ASSERT_EQ(rename(dest("d").c_str(), dest("moved").c_str()), 0);
    ASSERT_EQ(symlink(tmp_.file("outside").c_str(), dest("d").c_str()), 0);
    EXPECT_EQ(skorva_extractor_commit(ex_), 2);
    ASSERT_EQ(reports_.size(), 2u);
    for (const reported &r : reports_)
        EXPECT_EQ(r.why, "refusing to follow the symbolic link 'd'") << r.name;
    expect_outside_untouched();
    EXPECT_EQ(visible(dest("moved")), std::vector<std::string>{});
    skorva_extractor_close(ex_);
    ex_ = nullptr;
    EXPECT_EQ(temporaries(), std::vector<std::string>{});
}

// Held and direct extraction follow one rule --------------------------------

// What stands beneath `root` (the extractor's own names left out): each
// name's kind, mode, contents or target and whether it has the stored time,
// then the names that share an inode.
std::string tree_of(const std::string &root) {
    std::map<std::string, std::string> names;
    std::map<ino_t, std::vector<std::string>> inodes;
    for (auto it = std::filesystem::recursive_directory_iterator(root);
         it != std::filesystem::recursive_directory_iterator(); ++it) {
        const std::string name = it->path().string().substr(root.size() + 1);
        if (it->path().filename().string().starts_with(".skorva-")) {
            it.disable_recursion_pending();
            continue;
        }
        struct stat st;
        if (lstat(it->path().c_str(), &st) != 0)
            return "cannot stat " + name;
        std::string &d = names[name];
        d = std::to_string(st.st_mode) + (st.st_mtime == 1'500'000'000 ? " stored" : " now");
        if (S_ISREG(st.st_mode)) {
            const bytes b = skorva_test::read_file(it->path());
            d += " " + std::string(b.begin(), b.end());
            inodes[st.st_ino].push_back(name);
        } else if (S_ISLNK(st.st_mode)) {
            d += " -> " + std::filesystem::read_symlink(it->path()).string();
            inodes[st.st_ino].push_back(name);
        }
    }
    std::string out;
    for (const auto &[name, d] : names)
        out += name + ": " + d + "\n";
    // Inode numbers depend on the file system's allocation, not on the
    // archive: the groups of linked names are listed in the order of their names.
    std::set<std::string> linked;
    for (const auto &[ino, group] : inodes)
        if (group.size() > 1)
            linked.insert("linked: " + ::testing::PrintToString(group) + "\n");
    for (const std::string &line : linked)
        out += line;
    return out;
}

// A random archive of names that conflict: the same names as directories,
// files, symbolic links and hard links, in any order, over a DIR that may
// already hold some of them.
struct conflicting {
    std::vector<node_ptr> entries;
    // Name, then 'f' a file, 'd' a directory or 'l' a symbolic link to "b".
    std::vector<std::pair<std::string, char>> before;
    skorva_extract_existing existing = skorva_existing_replace;
    uint32_t flags = 0;
};

conflicting random_conflicts(std::mt19937 *rng) {
    static const char *const names[] = {"a", "a/x", "a/y", "a/x/z", "b", "b/c", "c", "c/d"};
    auto pick = [&](size_t n) { return (size_t)((*rng)() % n); };
    conflicting c;
    c.existing = pick(4) == 0 ? (pick(2) == 0 ? skorva_existing_keep : skorva_existing_skip)
                              : skorva_existing_replace;
    if (pick(3) == 0)
        c.before.emplace_back("a", pick(2) == 0 ? 'd' : 'f');
    if (pick(3) == 0) {
        c.before.emplace_back("b", 'd');
        if (pick(2) == 0)
            c.before.emplace_back("b/c", 'f');
        if (pick(2) == 0)
            c.before.emplace_back("c", 'l');
    }
    if (pick(3) == 0)
        c.flags = skorva_extract_keep_directory_symlink;
    const size_t count = 2 + pick(6);
    std::vector<std::string> earlier;
    for (size_t i = 0; i < count; i++) {
        const std::string name = names[pick(std::size(names))];
        switch (pick(4)) {
        case 0:
            c.entries.push_back(make_node(name, directory, 0750));
            break;
        case 1:
            c.entries.push_back(file_node(name, "entry " + std::to_string(i), 0640));
            break;
        case 2:
            c.entries.push_back(link_node(name, softlink, "target"));
            break;
        default:
            c.entries.push_back(
                link_node(name, hardlink, earlier.empty() ? name : earlier[pick(earlier.size())]));
        }
        earlier.push_back(name);
    }
    return c;
}

class OneRule : public Extractor {
  protected:
    // The archive extracted into a fresh `dir` of dest, held (then committed)
    // or direct: the tree, then the reports in the order given.
    std::string extract(const conflicting &c, const std::string &dir, bool held) {
        const std::string root = tmp_.file(dir);
        EXPECT_EQ(mkdir(root.c_str(), 0755), 0);
        for (const auto &[name, kind] : c.before) {
            const std::string path = root + "/" + name;
            if (kind == 'd')
                EXPECT_EQ(mkdir(path.c_str(), 0755), 0) << path;
            else if (kind == 'l')
                EXPECT_EQ(symlink("b", path.c_str()), 0) << path;
            else
                skorva_test::write_file(path, {'o', 'l', 'd'});
        }
        reports_.clear();
        const skorva_extract_options o{c.flags | (held ? (uint32_t)skorva_extract_hold : 0u),
                                       c.existing, sink, &reports_};
        skorva_extractor *ex = nullptr;
        EXPECT_EQ(skorva_extractor_open(root.c_str(), &o, &ex), 0);
        for (const node_ptr &n : c.entries)
            skorva_extractor_put(ex, n.get());
        if (held)
            skorva_extractor_commit(ex);
        skorva_extractor_finish(ex);
        skorva_extractor_close(ex);
        std::string out = tree_of(root);
        for (const reported &r : reports_)
            out += "report " + r.name + ": " + std::to_string(r.result) + " " + r.why + "\n";
        return out;
    }
};

TEST_F(OneRule, HeldAndDirectGiveTheSameTreeForConflictingNames) {
    std::mt19937 rng(20270103);
    for (int i = 0; i < 3000; i++) {
        const conflicting c = random_conflicts(&rng);
        std::string entries;
        for (const node_ptr &n : c.entries)
            entries += std::string(n->name.name, n->name.len.val) + ":" +
                       std::to_string(n->filetype.tag) + " ";
        const std::string direct = extract(c, "direct" + std::to_string(i), false);
        const std::string held = extract(c, "held" + std::to_string(i), true);
        ASSERT_EQ(held, direct) << "archive " << i << ": " << entries;
        std::filesystem::remove_all(tmp_.file("direct" + std::to_string(i)));
        std::filesystem::remove_all(tmp_.file("held" + std::to_string(i)));
    }
}

// Private directories left behind -------------------------------------------

// The name of a private directory of the process `pid` (this one's token
// otherwise), with `boot` and `ns` in place of its own when given.
std::string private_dir_name(const char *letters, long pid = 0, const char *boot = nullptr,
                             uint64_t ns = 0) {
    char own[private_name_max];
    private_name((std::string(".skorva-") + letters).c_str(), own);
    private_maker m;
    EXPECT_TRUE(parse_private_name(own, &m)) << own;
    if (pid != 0) {
        char path[64];
        snprintf(path, sizeof path, "/proc/%ld/stat", pid);
        const bytes stat = skorva_test::read_file(path);
        const std::string text(stat.begin(), stat.end());
        std::istringstream fields(text.substr(text.rfind(')') + 2));
        std::string field;
        for (int i = 3; i <= 22; i++)
            fields >> field;
        m.pid = (uint64_t)pid;
        m.start = std::stoull(field);
    }
    return std::string(".skorva-") + letters + "-" + std::to_string(m.pid) + "-" +
           std::to_string(m.start) + "-" + (boot != nullptr ? boot : m.boot) + "-" +
           std::to_string(ns != 0 ? ns : m.ns);
}

TEST(PrivateNames, TellTheirMakerRunningGoneOrUnknown) {
    // A child that has exited and been reaped: its pid names no process, or
    // (reused) one that started later.
    const pid_t child = fork();
    if (child == 0)
        _exit(0);
    private_maker self;
    ASSERT_TRUE(parse_private_name(private_dir_name("aaaaaaaaaaaaaaaa"), &self));
    private_maker dead = self;
    dead.pid = (uint64_t)child;
    ASSERT_EQ(waitpid(child, nullptr, 0), child);
    private_maker reused = self; // this pid, another start
    reused.start++;
    private_maker other_boot = self;
    memcpy(other_boot.boot, self.boot[0] == '0' ? "1" : "0", 1);
    private_maker other_ns = self;
    other_ns.ns++;
    const struct {
        const char *what;
        private_maker maker;
        maker_state state;
    } cases[] = {{"this process", self, maker_state::running},
                 {"an ended child", dead, maker_state::gone},
                 {"a reused pid", reused, maker_state::gone},
                 {"another boot", other_boot, maker_state::gone},
                 {"another pid namespace", other_ns, maker_state::unknown}};
    for (const auto &c : cases)
        EXPECT_EQ(state_of(c.maker), c.state) << c.what;

    private_maker m;
    for (const char *name :
         {".skorva-aaaaaaaaaaaaaaaa", ".skorva-aaaaaaaaaaaaaaaa-1-2-0123abcd",
          ".skorva-aaaaaaaaaaaaaaa1-1-2-0123abcd-3", ".skorva-aaaaaaaaaaaaaaaa-1-2-0123ABCD-3",
          ".skorva-aaaaaaaaaaaaaaaa-1-2-0123abcd-3x", "skorva-aaaaaaaaaaaaaaaa-1-2-0123abcd-3"})
        EXPECT_FALSE(parse_private_name(name, &m)) << name;
    ASSERT_TRUE(parse_private_name(".skorva-aaaaaaaaaaaaaaaa-12-34-0123abcd-56", &m));
    EXPECT_EQ(m.ns, 56u);
    EXPECT_EQ(m.pid, 12u);
    EXPECT_EQ(m.start, 34u);
    EXPECT_STREQ(m.boot, "0123abcd");
}

class LeftBehind : public Extractor {
  protected:
    // A private directory `name` in dest as a killed extraction leaves it: a
    // file, a symbolic link out of DIR, a named pipe and an empty directory.
    void leave(const std::string &name, mode_t mode = 0700) {
        const std::string d = dest(name);
        ASSERT_EQ(mkdir(d.c_str(), 0700), 0);
        skorva_test::write_file(d + "/.skorva-file0000000000", {'x'});
        ASSERT_EQ(symlink(tmp_.file("outside").c_str(), (d + "/.skorva-link0000000000").c_str()),
                  0);
        ASSERT_EQ(mkfifo((d + "/.skorva-pipe0000000000").c_str(), 0600), 0);
        ASSERT_EQ(mkdir((d + "/.skorva-dir00000000000").c_str(), 0700), 0);
        ASSERT_EQ(chmod(d.c_str(), mode), 0);
    }
};

TEST_F(LeftBehind, TheNextExtractionRemovesOnlyThoseOfEndedExtractions) {
    const pid_t child = fork();
    if (child == 0)
        _exit(0);
    ASSERT_EQ(waitpid(child, nullptr, 0), child);
    const std::string ended = private_dir_name("endedendedendeda");
    std::string dead = ended;
    {
        private_maker m;
        ASSERT_TRUE(parse_private_name(ended, &m));
        dead = ".skorva-deaddeaddeaddead-" + std::to_string(child) + "-" + std::to_string(m.start) +
               "-" + m.boot + "-" + std::to_string(m.ns);
    }
    const std::string running = private_dir_name("runningrunningru", getpid());
    const std::string other_boot = private_dir_name("otherboototherbo", 0, "00000000");
    const std::string other_ns = private_dir_name("othernsothernsot", 0, nullptr, 1);
    const std::string loose = private_dir_name("looseloosellooos", 0, "00000000");
    const std::string temporary = ".skorva-aaaaaaaaaaaaaaaa";
    leave(dead);
    leave(running);
    leave(other_boot);
    leave(other_ns);
    leave(loose, 0755); // not as a private directory is made
    leave(temporary);
    ASSERT_EQ(symlink(tmp_.file("outside").c_str(),
                      dest(private_dir_name("linklinklinklink", 0, "00000000")).c_str()),
              0);
    open();
    std::vector<std::string> left = temporaries();
    std::sort(left.begin(), left.end());
    std::vector<std::string> want{running, other_ns, loose, temporary,
                                  private_dir_name("linklinklinklink", 0, "00000000")};
    std::sort(want.begin(), want.end());
    EXPECT_EQ(left, want);
    expect_outside_untouched();
    // Each one of the pattern left is reported where it is, as a note.
    std::map<std::string, std::string> why;
    for (const reported &r : reports_) {
        EXPECT_EQ(r.result, 0) << r.name;
        why[r.name] = r.why;
    }
    EXPECT_EQ(why.size(), 4u);
    EXPECT_EQ(why[running], "the private directory of an extraction still running: left as it is");
    EXPECT_EQ(why[other_ns], "a private directory whose extraction cannot be told to have ended: "
                             "left as it is");
    EXPECT_EQ(
        why[loose],
        "left by an extraction that ended, but not the caller's with mode 0700: left as it is");
    EXPECT_EQ(why[private_dir_name("linklinklinklink", 0, "00000000")],
              "left by an extraction that ended: it cannot be opened");
}

// Where others may rename what DIR holds, one of the caller's directories
// could have been given a private directory's name: only a sticky DIR lets
// the next extraction remove one of an ended extraction.
TEST_F(LeftBehind, OnlyWhereNoOneElseMayRenameItIsRemoved) {
    const std::string name = private_dir_name("otherboototherbo", 0, "00000000");
    for (const mode_t mode : {0755, 0775, 0777, 01777}) {
        SCOPED_TRACE(mode);
        leave(name);
        ASSERT_EQ(chmod(dest("").c_str(), mode), 0);
        reports_.clear();
        open();
        const bool removed = mode == 0755 || mode == 01777;
        EXPECT_EQ(temporaries().size(), removed ? 0u : 1u);
        ASSERT_EQ(reports_.size(), removed ? 0u : 1u);
        if (!removed) {
            EXPECT_EQ(reports_[0].name, name);
            EXPECT_EQ(reports_[0].why, "left by an extraction that ended; others may rename what "
                                       "the directory holds, so it is left as it is");
            EXPECT_EQ(system(("rm -rf " + dest(name)).c_str()), 0);
        }
        expect_outside_untouched();
    }
}

} // namespace
