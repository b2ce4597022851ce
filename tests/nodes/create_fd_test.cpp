// Node creation through descriptors: from a directory descriptor and a name,
// from a status alone, from an open descriptor checked against a status, and
// hard-link nodes; and the path-based open that never follows a link or
// waits for a pipe.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "create.h"
#include "node_test_util.h"

namespace {

using namespace nodes_test;
using skorva_test::hex;
using skorva_test::to_hex;

const bytes hello{'h', 'e', 'l', 'l', 'o'};
// Digests of "hello", as sha1sum and sha256sum give them.
const char hello_sha1[] = "aaf4c61ddcc5e8a2dabede0f3b482cd9aea9434d";
const char hello_sha256[] = "2cf24dba5fb0a30e26e83b2ac5b9e29e1b161e5c1fa7425e73043362938b9824";

// The first `size` digest bytes of a payload's checksum, in hex.
std::string sum_of(const skorva_file &file, std::size_t size) {
    const uint8_t *sum = file.cksum.sum.sha256;
    return to_hex(bytes(sum, sum + size));
}

struct stat lstat_of(const std::string &path) {
    struct stat st {};
    EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path << ": " << std::strerror(errno);
    return st;
}

class Fd {
  public:
    explicit Fd(int fd) : fd_(fd) {}
    ~Fd() {
        if (fd_ >= 0)
            ::close(fd_);
    }
    Fd(const Fd &) = delete;
    Fd &operator=(const Fd &) = delete;
    int get() const { return fd_; }

  private:
    int fd_;
};

class CreateByDescriptor : public testing::Test {
  protected:
    std::string file(const char *name, const bytes &contents) {
        std::string path = dir.file(name);
        skorva_test::write_file(path, contents);
        return path;
    }
    skorva_test::temp_dir dir;
};

// The path-based open reads only what is a regular file right there.
TEST_F(CreateByDescriptor, FileInitRefusesLinksPipesAndDirectories) {
    const std::string target = file("target", hello);
    const std::string link = dir.file("link");
    ASSERT_EQ(::symlink(target.c_str(), link.c_str()), 0);
    const std::string pipe = dir.file("pipe");
    ASSERT_EQ(::mkfifo(pipe.c_str(), 0600), 0); // no writer: a blocking open would hang
    for (const std::string &path : {link, pipe, dir.path().string()}) {
        skorva_file record{};
        record.len.val = 77;
        EXPECT_EQ(skorva_file_init(path.c_str(), &record, md5), 2) << path;
        EXPECT_EQ(record.len.val, 77u) << "record untouched: " << path;
        EXPECT_EQ(record.data, nullptr);
    }
    skorva_file record{};
    ASSERT_EQ(skorva_file_init(target.c_str(), &record, md5), 0);
    EXPECT_EQ(data_of(record), hello);
    skorva_file_deinit(&record);
}

TEST_F(CreateByDescriptor, NodeAtNameWithAndWithoutRegistry) {
    file("first", hello);
    ASSERT_EQ(::link(dir.file("first").c_str(), dir.file("second").c_str()), 0);
    Fd d(::open(dir.path().c_str(), O_RDONLY | O_DIRECTORY));
    ASSERT_GE(d.get(), 0);

    // Without a registry every name is stored in full.
    for (const char *name : {"first", "second"}) {
        node_ptr node(skorva_create_node_at(d.get(), name, sha1, nullptr));
        ASSERT_NE(node, nullptr) << name;
        EXPECT_EQ(node->filetype.tag, regular);
        EXPECT_EQ(data_of(node->filetype.file), hello);
        EXPECT_EQ(sum_of(node->filetype.file, 20), to_hex(hex(hello_sha1)));
    }
    registry reg;
    node_ptr a(skorva_create_node_at(d.get(), "first", sha1, reg.get()));
    node_ptr b(skorva_create_node_at(d.get(), "second", sha1, reg.get()));
    ASSERT_NE(a, nullptr);
    ASSERT_NE(b, nullptr);
    EXPECT_EQ(a->filetype.tag, regular);
    EXPECT_EQ(b->filetype.tag, hardlink);
    EXPECT_EQ(name_of(b->filetype.target), "first");

    ASSERT_EQ(::symlink("first", dir.file("link").c_str()), 0);
    node_ptr l(skorva_create_node_at(d.get(), "link", sha1, nullptr));
    ASSERT_NE(l, nullptr);
    EXPECT_EQ(l->filetype.tag, softlink);
    EXPECT_EQ(name_of(l->filetype.target), "first");
    EXPECT_EQ(skorva_create_node_at(d.get(), "missing", sha1, nullptr), nullptr);
}

TEST_F(CreateByDescriptor, NodeFromStatusHasNoPayloadToRead) {
    const std::string path = file("f", hello);
    ASSERT_EQ(::chmod(path.c_str(), 04751), 0);
    const struct stat st = lstat_of(path);
    node_ptr node(skorva_create_node_stat(&st));
    ASSERT_NE(node, nullptr);
    EXPECT_EQ(node->filetype.tag, regular);
    EXPECT_EQ(node->filetype.file.len.val, 5u);
    EXPECT_EQ(node->filetype.file.cksum.tag, skip);
    EXPECT_EQ(node->filetype.file.data, nullptr);
    EXPECT_EQ(node->mode.val, 04751);
    EXPECT_EQ(node->uid.val, st.st_uid);
    EXPECT_EQ(node->mtime.val, static_cast<uint64_t>(st.st_mtim.tv_sec));
    EXPECT_EQ(node->name.name, nullptr);

    const struct stat null_st = lstat_of("/dev/null");
    node_ptr dev(skorva_create_node_stat(&null_st));
    ASSERT_NE(dev, nullptr);
    EXPECT_EQ(dev->filetype.tag, character);
    EXPECT_EQ(dev->filetype.dev.major.val, major(null_st.st_rdev));
    EXPECT_EQ(dev->filetype.dev.minor.val, minor(null_st.st_rdev));

    struct stat sock = st;
    sock.st_mode = S_IFSOCK | 0644;
    EXPECT_EQ(skorva_create_node_stat(&sock), nullptr);
}

// The descriptor must show the object whose status the caller took; the
// length read and the status after reading are checked against it.
TEST_F(CreateByDescriptor, NodeFromDescriptorChecksTheObjectAndItsLength) {
    const std::string path = file("f", hello);
    const std::string other = file("other", hello);
    const struct stat st = lstat_of(path);
    struct stat shorter = st, longer = st, written = st, touched = st;
    shorter.st_size = 3;
    longer.st_size = 9;
    // The same length, but modified or changed since measured (to the
    // nanosecond): rewritten in place as it was read.
    written.st_mtim.tv_nsec = (st.st_mtim.tv_nsec + 1) % 1000000000;
    touched.st_ctim.tv_sec -= 1;
    struct {
        const char *what;
        struct stat status;
        int result;
        bytes contents;
        const char *sha256; // of the contents
    } cases[] = {
        {"as measured", st, 0, hello, hello_sha256},
        {"grew since measured",
         shorter,
         1,
         {'h', 'e', 'l'},
         "d6a81f224bbf2f7c22baddbd5d40730eb20cfb0b3d74e10cab61788214caceb1"},
        {"shrank since measured", longer, 1, hello, hello_sha256},
        {"modified since measured", written, 1, hello, hello_sha256},
        {"changed since measured", touched, 1, hello, hello_sha256},
        {"another file's status", lstat_of(other), 2, {}, ""},
        {"a directory's status", lstat_of(dir.path().string()), 2, {}, ""},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        Fd fd(::open(path.c_str(), O_RDONLY));
        skorva_node *raw = reinterpret_cast<skorva_node *>(&fd); // overwritten on every path
        EXPECT_EQ(skorva_create_node_fd(fd.get(), &c.status, sha256, &raw), c.result);
        node_ptr node(raw);
        if (c.result == 2) {
            EXPECT_EQ(node, nullptr);
            continue;
        }
        ASSERT_NE(node, nullptr);
        EXPECT_EQ(data_of(node->filetype.file), c.contents);
        EXPECT_EQ(sum_of(node->filetype.file, 32), to_hex(hex(c.sha256)))
            << "digest of what it holds";
    }
}

// A file opened by a contents plan is read on the plan's word that the
// descriptor is the planned object; what changes while it waits to be read
// is still found.
TEST_F(CreateByDescriptor, PlannedFileIsReadAndItsChangesFound) {
    const struct stat dir_st = lstat_of(dir.path().string());
    for (const bool appended : {false, true}) {
        SCOPED_TRACE(appended ? "appended to after the plan" : "as planned");
        const std::string path = file(appended ? "grown" : "same", hello);
        const struct stat st = lstat_of(path);
        skorva_plan plan;
        ASSERT_EQ(skorva_plan_object(AT_FDCWD, path.c_str(), &st, sha256, nullptr, nullptr, &plan),
                  0);
        ASSERT_EQ(plan.kind, skorva_plan_contents);
        Fd fd(plan.fd);
        if (appended) {
            Fd w(::open(path.c_str(), O_WRONLY | O_APPEND));
            ASSERT_EQ(::write(w.get(), "!", 1), 1);
        }
        skorva_node *raw = nullptr;
        EXPECT_EQ(skorva_read_planned_file(fd.get(), &plan.st, sha256, &raw), appended ? 1 : 0);
        node_ptr node(raw);
        ASSERT_NE(node, nullptr);
        EXPECT_EQ(data_of(node->filetype.file), hello) << "cut at the planned length";
        EXPECT_EQ(sum_of(node->filetype.file, 32), to_hex(hex(hello_sha256)));
        // A status that is no regular file's is refused before anything is read.
        EXPECT_EQ(skorva_read_planned_file(fd.get(), &dir_st, sha256, &raw), 2);
        EXPECT_EQ(raw, nullptr);
    }
}

TEST_F(CreateByDescriptor, NodeFromDescriptorOfALinkOrADirectory) {
    ASSERT_EQ(::symlink("some/target", dir.file("link").c_str()), 0);
    Fd link(::open(dir.file("link").c_str(), O_PATH | O_NOFOLLOW));
    ASSERT_GE(link.get(), 0);
    const struct stat link_st = lstat_of(dir.file("link"));
    skorva_node *raw = nullptr;
    ASSERT_EQ(skorva_create_node_fd(link.get(), &link_st, md5, &raw), 0);
    node_ptr node(raw);
    EXPECT_EQ(node->filetype.tag, softlink);
    EXPECT_EQ(name_of(node->filetype.target), "some/target");

    Fd d(::open(dir.path().c_str(), O_RDONLY | O_DIRECTORY));
    const struct stat dir_st = lstat_of(dir.path().string());
    ASSERT_EQ(skorva_create_node_fd(d.get(), &dir_st, md5, &raw), 0);
    node_ptr dnode(raw);
    EXPECT_EQ(dnode->filetype.tag, directory);
    // The link's status for the directory's descriptor: another object.
    EXPECT_EQ(skorva_create_node_fd(d.get(), &link_st, md5, &raw), 2);
    EXPECT_EQ(raw, nullptr);
}

TEST_F(CreateByDescriptor, HardLinkNodeCopiesNameTargetAndFields) {
    const std::string path = file("f", hello);
    ASSERT_EQ(::chmod(path.c_str(), 0640), 0);
    const struct stat st = lstat_of(path);
    std::string name = "t/second", target = "t/first";
    node_ptr node(skorva_create_hardlink_node(name.c_str(), target.c_str(), &st));
    ASSERT_NE(node, nullptr);
    name.assign(name.size(), 'x');
    target.assign(target.size(), 'x');
    EXPECT_EQ(node->filetype.tag, hardlink);
    EXPECT_EQ(name_of(node->name), "t/second");
    EXPECT_EQ(name_of(node->filetype.target), "t/first");
    EXPECT_EQ(node->mode.val, 0640);
    EXPECT_EQ(node->gid.val, st.st_gid);
    // The bytes are those of a hand-built hard-link node.
    node_ptr expected = make_link(
        {"t/second", st.st_uid, st.st_gid, static_cast<uint64_t>(st.st_mtim.tv_sec), 0640},
        hardlink, "t/first");
    EXPECT_EQ(stored_node(node.get()), stored_node(expected.get()));

    node_ptr unnamed(skorva_create_hardlink_node(nullptr, "t/first", &st));
    ASSERT_NE(unnamed, nullptr);
    EXPECT_EQ(unnamed->name.len.val, 0u);
    const std::string too_long(65536, 'n');
    EXPECT_EQ(skorva_create_hardlink_node(too_long.c_str(), "t", &st), nullptr);
    EXPECT_EQ(skorva_create_hardlink_node("t", too_long.c_str(), &st), nullptr);
}

} // namespace
