// What create plans for each walked object: one table of the objects a walk
// meets, each with what it must become and why, on a small real tree.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "fault.h"
#include "plan.h"

namespace {

using skorva_test::bytes;

std::string hex(const uint8_t *p, size_t n) {
    static const char digits[] = "0123456789abcdef";
    std::string out;
    for (size_t i = 0; i < n; i++) {
        out += digits[p[i] >> 4];
        out += digits[p[i] & 15];
    }
    return out;
}

class Plan : public testing::Test {
  protected:
    void SetUp() override {
        dirfd_ = ::open(dir_.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        ASSERT_GE(dirfd_, 0);
    }
    void TearDown() override { ::close(dirfd_); }

    // The walk's item for `entry` of the tree, named `name` (default: entry).
    walk_item item(const char *entry, std::string name = "") {
        walk_item it;
        it.dirfd = dirfd_;
        it.entry = entry;
        it.name = name.empty() ? entry : name;
        EXPECT_EQ(::fstatat(dirfd_, entry, &it.st, AT_SYMLINK_NOFOLLOW), 0) << entry;
        return it;
    }
    std::string path(const char *entry) const { return dir_.file(entry); }

    skorva_test::temp_dir dir_;
    int dirfd_ = -1;
};

struct expected {
    plan how;
    std::string failure;  // exact text, for failed and note
    skorva_filetype kind; // of the node, for node and link
    std::string target;   // for link and softlink
};

void expect_job(const job &j, const expected &e) {
    EXPECT_EQ(j.how, e.how);
    EXPECT_EQ(j.failure, e.failure);
    // Only what is read holds the open file.
    EXPECT_EQ(j.fd.valid(), e.how == plan::read || e.how == plan::stream);
    if (e.how == plan::node || e.how == plan::link) {
        ASSERT_NE(j.node, nullptr);
        EXPECT_EQ(j.node->filetype.tag, e.kind);
        if (!e.target.empty()) {
            EXPECT_EQ(std::string(j.node->filetype.target.name, j.node->filetype.target.len.val),
                      e.target);
        }
    } else if (e.how != plan::read && e.how != plan::stream) {
        EXPECT_EQ(j.node, nullptr);
    }
}

TEST_F(Plan, EachKindOfObjectBecomesWhatItMust) {
    skorva_test::write_file(path("small"), bytes(1000, 'x'));
    skorva_test::write_file(path("empty"), {});
    skorva_test::write_file(path("first"), bytes(10, 'y'));
    ASSERT_EQ(::link(path("first").c_str(), path("second").c_str()), 0);
    ASSERT_EQ(::symlink("some/target", path("sym").c_str()), 0);
    ASSERT_EQ(::link(path("sym").c_str(), path("sym2").c_str()), 0);
    ASSERT_EQ(::mkdir(path("dir").c_str(), 0755), 0);
    ASSERT_EQ(::mkfifo(path("fifo").c_str(), 0600), 0);
    {
        // Just above the streaming size, without writing it: a hole.
        const int fd = ::open(path("big").c_str(), O_WRONLY | O_CREAT, 0600);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(::ftruncate(fd, (off_t)stream_threshold + 1), 0);
        ::close(fd);
    }
    {
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        const std::string sock = path("sock");
        ASSERT_LT(sock.size(), sizeof address.sun_path);
        std::memcpy(address.sun_path, sock.c_str(), sock.size() + 1);
        const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
        ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr *>(&address), sizeof address), 0);
        ::close(fd);
    }
    skorva_test::write_file(path("archive"), {});
    struct stat archive_st {};
    ASSERT_EQ(::stat(path("archive").c_str(), &archive_st), 0);

    walk_item changed = item("small", "changed");
    changed.changed = true;
    walk_item swapped = item("small", "swapped"); // the status of another file than the name's
    ASSERT_EQ(::fstatat(dirfd_, "first", &swapped.st, AT_SYMLINK_NOFOLLOW), 0);
    swapped.st.st_nlink = 1;
    walk_item too_long = item("small", std::string(65536, 'n'));
    walk_item gone = item("small", "gone");
    gone.entry = "no-such-entry";

    // A regular file: seekable.
    const archive_output output{nullptr, "", identity_of(archive_st), std::nullopt, "", "", true};
    planner p(sha256, output);
    struct row {
        const char *what;
        walk_item it;
        expected want;
    } rows[] = {
        {"a small file is read whole", item("small"), {plan::read, "", reserved, ""}},
        {"a file above the streaming size is streamed",
         item("big"),
         {plan::stream, "", reserved, ""}},
        {"an empty file is a node at once", item("empty"), {plan::node, "", regular, ""}},
        {"a first name is read", item("first", "t/first"), {plan::read, "", reserved, ""}},
        {"a second name links to the first",
         item("second", "t/second"),
         {plan::link, "", hardlink, "t/first"}},
        {"a symbolic link carries its target",
         item("sym", "t/sym"),
         {plan::node, "", softlink, "some/target"}},
        {"a hard link to a symbolic link is a link",
         item("sym2", "t/sym2"),
         {plan::link, "", hardlink, "t/sym"}},
        {"a directory", item("dir"), {plan::node, "", directory, ""}},
        {"a fifo is never opened", item("fifo"), {plan::node, "", fifo, ""}},
        {"a socket is noted", item("sock"), {plan::note, "socket ignored", reserved, ""}},
        {"the archive itself is noted",
         item("archive"),
         {plan::itself, "the archive itself is not stored", reserved, ""}},
        {"an object the walk saw replaced",
         changed,
         {plan::failed, "cannot archive: changed during archiving", reserved, ""}},
        {"a name that now holds another object",
         swapped,
         {plan::failed, "cannot archive: changed during archiving", reserved, ""}},
        {"a name too long for a record",
         too_long,
         {plan::failed, "cannot archive: name longer than 65535 bytes", reserved, ""}},
        {"a file removed before it was opened",
         gone,
         {plan::failed, "cannot archive: removed before it was read", reserved, ""}},
    };
    for (row &r : rows) {
        SCOPED_TRACE(r.what);
        const std::unique_ptr<job> j = p.make_job(r.it);
        ASSERT_NE(j, nullptr);
        EXPECT_EQ(j->name, r.it.name);
        expect_job(*j, r.want);
        if (std::string(r.what) == "a first name is read") {
            EXPECT_TRUE(j->first_name);
        }
        if (std::string(r.what) == "an empty file is a node at once") {
            // The digest of no bytes, as sha256sum gives it for an empty file.
            const skorva_cksum &sum = j->node->filetype.file.cksum;
            EXPECT_EQ(sum.tag, sha256);
            EXPECT_EQ(hex(sum.sum.sha256, 32),
                      "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
        }
    }
}

// Into an archive that cannot be sought back in, where a streamed file is
// read twice, files are held whole up to a larger size.
TEST_F(Plan, APipeHoldsWholeWhatAFileStreams) {
    const auto hole = [&](const char *name, uint64_t size) {
        const int fd = ::open(path(name).c_str(), O_WRONLY | O_CREAT, 0600);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(::ftruncate(fd, (off_t)size), 0);
        ::close(fd);
    };
    hole("mid", stream_threshold + 1);
    hole("edge", stream_threshold_unseekable);
    hole("big", stream_threshold_unseekable + 1);
    const struct {
        const char *entry;
        plan to_file, to_pipe;
    } rows[] = {
        {"mid", plan::stream, plan::read},
        {"edge", plan::stream, plan::read},
        {"big", plan::stream, plan::stream},
    };
    for (const bool seekable : {true, false}) {
        const archive_output output{nullptr, "", std::nullopt, std::nullopt, "", "", seekable};
        planner p(sha256, output);
        for (const auto &r : rows) {
            SCOPED_TRACE(std::string(r.entry) + (seekable ? " to a file" : " to a pipe"));
            const std::unique_ptr<job> j = p.make_job(item(r.entry));
            EXPECT_EQ(j->how, seekable ? r.to_file : r.to_pipe);
            EXPECT_TRUE(j->fd.valid());
        }
    }
}

// A first name that could not be planned is not the first name: the next
// name of the object carries it instead of linking to a missing entry.
TEST_F(Plan, AFirstNameLeftOutLeavesTheObjectToTheNext) {
    skorva_test::write_file(path("a"), bytes(10, 'y'));
    ASSERT_EQ(::link(path("a").c_str(), path("b").c_str()), 0);
    const archive_output output{nullptr, "", std::nullopt, std::nullopt, "", "", false};
    planner p(md5, output);
    walk_item first = item("a");
    first.entry = "missing"; // removed between the walk and the open
    const std::unique_ptr<job> left_out = p.make_job(first);
    EXPECT_EQ(left_out->how, plan::failed);
    EXPECT_FALSE(left_out->first_name);
    const std::unique_ptr<job> next = p.make_job(item("b"));
    EXPECT_EQ(next->how, plan::read);
    EXPECT_TRUE(next->first_name);
    const std::unique_ptr<job> third = p.make_job(item("a", "c"));
    ASSERT_EQ(third->how, plan::link);
    EXPECT_EQ(std::string(third->node->filetype.target.name), "b");
}

// A directory's attributes are read as it is planned, before the walk goes
// into it: one moved away while the walk is inside it keeps them, though
// another object stands at its name by the time a worker would look.
TEST_F(Plan, ADirectoryMovedAwayWhileWalkedKeepsItsAttributes) {
    ASSERT_EQ(::mkdir(path("d").c_str(), 0755), 0);
    ASSERT_EQ(::setxattr(path("d").c_str(), "user.k", "v", 1, 0), 0);
    const archive_output output{nullptr, "", std::nullopt, std::nullopt, "", "", false};
    planner p(md5, output);
    p.read_xattrs(nullptr, false);
    const shared_dir held = std::make_shared<const Fd>(::dup(dirfd_));
    walk_item it = item("d");
    it.dir = &held;
    const std::unique_ptr<job> j = p.make_job(it);
    ASSERT_EQ(j->how, plan::node);
    ASSERT_EQ(::rename(path("d").c_str(), path("gone").c_str()), 0);
    ASSERT_EQ(::mkdir(path("d").c_str(), 0755), 0);
    if (j->needs_work())
        planner::load_object_xattrs(*j);
    EXPECT_EQ(j->xattr_failure, "");
    ASSERT_EQ(j->ext.count, 1u);
    EXPECT_STREQ(j->ext.attrs[0].name, "user.k");
    EXPECT_EQ(
        std::string(reinterpret_cast<const char *>(j->ext.attrs[0].value), j->ext.attrs[0].len),
        "v");
}

} // namespace
