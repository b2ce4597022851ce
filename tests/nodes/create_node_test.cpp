// Node creation on a small tree that each test makes in a temporary directory.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/un.h>
#include <sys/wait.h>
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

// Whole seconds that set_mtime gives an object. Tests compare a node's mtime with exactly this
// value.
constexpr time_t fixed_mtime = 1234567890;

// Uses lstat, so for a symbolic link this is the link's own status. On failure the test is marked
// failed but goes on with a zeroed status, so later comparisons may fail as well.
struct stat lstat_of(const std::string &path) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0)
        ADD_FAILURE() << path << ": " << std::strerror(errno);
    return st;
}

// Give `path` (itself, not what a link names) a fixed modification time with
// a fraction of a second that the node must drop.
void set_mtime(const std::string &path) {
    // The first entry is the access time, the second the modification time. The fraction is the
    // largest there is: a node that rounded instead of cutting would show 1234567891.
    const struct timespec times[2] = {{fixed_mtime, 0}, {fixed_mtime, 999999999}};
    // Without AT_SYMLINK_NOFOLLOW a dangling link would make the call fail, and a link to a file
    // would change the file's time. A failed ASSERT returns from this function only; the calling
    // test carries on.
    ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW), 0) << path;
}

// Each test gets its own fixture object and so its own directory, which is why the tests can reuse
// names such as "first" and "second".
class CreateNode : public testing::Test {
  protected:
    // A file with `contents`, mode `mode` and the fixed time.
    std::string file(const char *name, const bytes &contents, mode_t mode = 0644) {
        std::string path = dir.file(name);
        skorva_test::write_file(path, contents);
        // Set explicitly, since the mode of a newly created file is subject to the umask. It comes
        // after the writing because a mode of 0 would refuse the open, and because a write may
        // clear the set-user-ID bit.
        EXPECT_EQ(::chmod(path.c_str(), mode), 0);
        // Comes last: writing the contents sets the modification time to now.
        set_mtime(path);
        return path;
    }

    // The fields every node copies from the object's status.
    static void expect_status_fields(const skorva_node *node, const std::string &path) {
        struct stat st = lstat_of(path);
        EXPECT_EQ(node->uid.val, st.st_uid);
        EXPECT_EQ(node->gid.val, st.st_gid);
        EXPECT_EQ(node->mtime.val, static_cast<uint64_t>(st.st_mtim.tv_sec));
        // The mask keeps the permission bits with set-user-ID, set-group-ID and sticky, and drops
        // the file type: 0100640 becomes 0640.
        EXPECT_EQ(node->mode.val, st.st_mode & 07777);
    }

    // The name a node stores for `path`, an absolute path without `.`, `..`
    // or doubled '/': the path without its leading '/'.
    static std::string stored(const std::string &path) { return path.substr(1); }

    skorva_test::temp_dir dir;
};

const bytes hello{'h', 'e', 'l', 'l', 'o'};
// The spaces do no harm: tests turn this into bytes with hex() and back with to_hex() before
// comparing.
const char hello_md5[] = "5d 41 40 2a bc 4b 2a 76 b9 71 9d 91 10 17 c5 92";

// Meaningful only for a regular node made with md5; the length of 16 is fixed here and the tag is
// not checked.
bytes md5_of(const skorva_node *node) {
    const uint8_t *sum = node->filetype.file.cksum.sum.md5;
    return bytes(sum, sum + 16);
}

TEST_F(CreateNode, RegularFileWithOneLinkCarriesContentsAndDigest) {
    const std::string path = file("hello", hello, 0640);
    // Declared after the path: a registry may keep a caller's path by reference, so the string has
    // to outlive it.
    registry reg;
    node_ptr node(skorva_create_node(path.c_str(), md5, reg.get()));
    ASSERT_NE(node, nullptr);
    EXPECT_EQ(node->filetype.tag, regular);
    EXPECT_EQ(node->filetype.file.len.val, 5u);
    EXPECT_EQ(data_of(node->filetype.file), hello);
    EXPECT_EQ(node->filetype.file.cksum.tag, md5);
    EXPECT_EQ(to_hex(md5_of(node.get())), to_hex(hex(hello_md5)));
    EXPECT_EQ(node->mtime.val, static_cast<uint64_t>(fixed_mtime));
    EXPECT_EQ(node->mode.val, 0640);
    expect_status_fields(node.get(), path);
    EXPECT_EQ(reg.size(), 0u) << "a single link is never registered";
}

// The digests of no bytes are the published ones.
TEST_F(CreateNode, EmptyFileWithEachAlgorithm) {
    const std::string path = file("empty", {});
    const struct {
        skorva_algorithm algorithm;
        const char *digest;
    } cases[] = {
        {md5, "d41d8cd98f00b204e9800998ecf8427e"},
        {sha1, "da39a3ee5e6b4b0d3255bfef95601890afd80709"},
        {sha256, "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
        {skip, ""},
    };
    // Every row must give the same empty payload, and only the tag and digest differ. For `skip`
    // the expected digest has no bytes, so that row compares two empty strings and checks nothing
    // about the sum.
    for (const auto &c : cases) {
        SCOPED_TRACE(c.algorithm);
        registry reg;
        node_ptr node(skorva_create_node(path.c_str(), c.algorithm, reg.get()));
        ASSERT_NE(node, nullptr);
        EXPECT_EQ(node->filetype.tag, regular);
        EXPECT_EQ(node->filetype.file.len.val, 0u);
        EXPECT_EQ(node->filetype.file.cksum.tag, c.algorithm);
        const bytes want = hex(c.digest);
        // The sha256 member serves for every algorithm: the digests start at the same place in
        // `sum`, and only the first 16, 20 or 32 bytes are read, as the expected digest is long.
        const uint8_t *sum = node->filetype.file.cksum.sum.sha256;
        EXPECT_EQ(to_hex(bytes(sum, sum + want.size())), to_hex(want));
    }
}

TEST_F(CreateNode, SetUserIdFileKeepsItsModeWithoutTheTypeBits) {
    const std::string path = file("suid", hello, 04755);
    registry reg;
    node_ptr node(skorva_create_node(path.c_str(), sha256, reg.get()));
    ASSERT_NE(node, nullptr);
    EXPECT_EQ(node->mode.val, 04755);
    EXPECT_EQ(node->filetype.tag, regular);
}

// A directory's link count is no sign of a second name: the `..` of each subdirectory may count as
// a link to it. A creation that went by the count alone would register the directory on the first
// pass and answer a hard link on the second.
TEST_F(CreateNode, DirectoryIsNeverLookedUpWhateverItsLinkCount) {
    const std::string path = dir.file("d");
    ASSERT_EQ(::mkdir(path.c_str(), 0750), 0);
    ASSERT_EQ(::mkdir((path + "/sub1").c_str(), 0700), 0);
    ASSERT_EQ(::mkdir((path + "/sub2").c_str(), 0700), 0);
    // Follows the making of the subdirectories, since each new entry updates the directory's own
    // modification time.
    set_mtime(path);
    // Checks the premise: with a count of 1 the registry would be left alone anyway and the test
    // would show nothing.
    ASSERT_GT(lstat_of(path).st_nlink, 1u);

    registry reg;
    for (int twice = 0; twice < 2; ++twice) {
        node_ptr node(skorva_create_node(path.c_str(), md5, reg.get()));
        ASSERT_NE(node, nullptr);
        EXPECT_EQ(node->filetype.tag, directory);
        EXPECT_EQ(node->mode.val, 0750);
        expect_status_fields(node.get(), path);
    }
    EXPECT_EQ(reg.size(), 0u);
}

TEST_F(CreateNode, SecondNameOfAFileBecomesAHardLinkToTheFirst) {
    const std::string first = file("first", hello, 0600);
    const std::string second = dir.file("second");
    ASSERT_EQ(::link(first.c_str(), second.c_str()), 0);

    registry reg;
    // The order matters: whichever name is created first is stored in full and becomes the target
    // of the other.
    node_ptr a(skorva_create_node(first.c_str(), md5, reg.get()));
    node_ptr b(skorva_create_node(second.c_str(), md5, reg.get()));
    ASSERT_NE(a, nullptr);
    ASSERT_NE(b, nullptr);
    EXPECT_EQ(a->filetype.tag, regular);
    EXPECT_EQ(data_of(a->filetype.file), hello);
    EXPECT_EQ(b->filetype.tag, hardlink);
    EXPECT_EQ(name_of(b->filetype.target), stored(first));
    // Compares addresses, not text: the target must not point into the caller's string.
    EXPECT_NE(b->filetype.target.name, first.c_str()) << "the node owns a copy";
    // Both names lead to one inode, so the status of `first` holds for the hard-link node too.
    for (const skorva_node *node : {a.get(), b.get()})
        expect_status_fields(node, first);

    ASSERT_EQ(reg.size(), 1u);
    const struct stat st = lstat_of(first);
    // Entries are found by device and inode together, as an inode number is unique only within one
    // file system.
    skorva_link *link = skorva_linklist_get(reg.get(), st.st_dev, st.st_ino);
    ASSERT_NE(link, nullptr);
    // Again a comparison of addresses: the registry holds the caller's own pointer, so a path must
    // stay alive and unchanged for as long as the registry is used.
    EXPECT_EQ(link->path, first.c_str()) << "registered by reference";
}

// Names and hard-link targets are stored in normal form, whatever form of
// the path the caller passes.
TEST_F(CreateNode, NamesAndTargetsAreStoredInNormalForm) {
    ASSERT_EQ(::mkdir(dir.file("d").c_str(), 0755), 0);
    const std::string first = dir.file("d/f");
    skorva_test::write_file(first, hello);
    ASSERT_EQ(::link(first.c_str(), dir.file("d/g").c_str()), 0);
    // The relative paths below are resolved against this descriptor, so the stored names do not
    // contain the temporary directory's path.
    const int d = ::open(dir.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(d, 0);

    // All four fields describe one pair of names: `name` is the stored form of `second`, while
    // `target` is the stored form of `first` and is expected twice, as the first node's name and
    // as the second node's target.
    struct case_ {
        const char *first, *second; // as passed
        const char *name, *target;  // as stored
    };
    for (const case_ c :
         {case_{"d/f", "d/g", "d/g", "d/f"}, case_{"./d/f", "./d/g", "d/g", "d/f"},
          case_{"d//f", "d/./g", "d/g", "d/f"}, case_{"x/../d/f", "d/g/", "d/g", "d/f"}}) {
        SCOPED_TRACE(std::string(c.first) + ", " + c.second);
        // A new registry for each row; otherwise the file would be known from the row before and
        // `a` would come out as a hard link.
        registry reg;
        node_ptr a(skorva_create_node_at(d, c.first, md5, reg.get()));
        node_ptr b(skorva_create_node_at(d, c.second, md5, reg.get()));
        if (std::string(c.second).back() == '/') {
            // A trailing '/' asks for a directory: the system refuses it for a file.
            EXPECT_EQ(b, nullptr);
            continue;
        }
        ASSERT_NE(a, nullptr);
        ASSERT_NE(b, nullptr);
        EXPECT_EQ(name_of(a->name), c.target);
        EXPECT_EQ(name_of(b->name), c.name);
        EXPECT_EQ(b->filetype.tag, hardlink);
        EXPECT_EQ(name_of(b->filetype.target), c.target);
    }
    // By path alone, the node has no name for the caller to lose when it
    // names it, and its target keeps the normal form.
    {
        // Both strings are declared before the registry so that they are destroyed after it.
        const std::string f = dir.file("d/f"), g = (dir.path() / "d/./g").string();
        registry reg; // keeps the paths by reference
        node_ptr a(skorva_create_node(f.c_str(), md5, reg.get()));
        node_ptr b(skorva_create_node(g.c_str(), md5, reg.get()));
        ASSERT_NE(a, nullptr);
        ASSERT_NE(b, nullptr);
        EXPECT_EQ(a->name.name, nullptr);
        EXPECT_EQ(a->name.len.val, 0);
        EXPECT_EQ(b->name.name, nullptr);
        EXPECT_EQ(name_of(b->filetype.target), stored(dir.file("d/f")));
        // The strdup'd buffer is handed over: the test keeps no pointer to free. The name was null
        // until now, so setting it loses nothing.
        skorva_filename_init(strdup("named"), &a->name);
        EXPECT_EQ(name_of(a->name), "named");
    }
    // The same trailing '/' that the system refuses for the file d/g is accepted here, because d
    // is a directory.
    node_ptr top(skorva_create_node_at(d, "d/", md5, nullptr));
    ASSERT_NE(top, nullptr);
    EXPECT_EQ(name_of(top->name), "d") << "a trailing '/' is dropped";
    ::close(d);
    const struct stat st = lstat_of(first);
    // Here the paths are plain text and nothing is resolved through a descriptor. The target
    // "/d//f/" loses its leading, doubled and trailing '/' and becomes "d/f".
    node_ptr link(skorva_create_hardlink_node(".//d/g", "/d//f/", &st));
    ASSERT_NE(link, nullptr);
    EXPECT_EQ(name_of(link->name), "d/g");
    EXPECT_EQ(name_of(link->filetype.target), "d/f");
}

TEST_F(CreateNode, TwoRegistriesMeanTwoArchivesAndBothNamesAreRegular) {
    const std::string first = file("first", hello);
    const std::string second = dir.file("second");
    ASSERT_EQ(::link(first.c_str(), second.c_str()), 0);

    // What has been seen lives in the registry passed in, not in the process: `other` knows
    // nothing of `first`, so the second name is read and digested in full.
    registry one;
    registry other;
    node_ptr a(skorva_create_node(first.c_str(), md5, one.get()));
    node_ptr b(skorva_create_node(second.c_str(), md5, other.get()));
    ASSERT_NE(a, nullptr);
    ASSERT_NE(b, nullptr);
    for (const skorva_node *node : {a.get(), b.get()}) {
        EXPECT_EQ(node->filetype.tag, regular);
        EXPECT_EQ(data_of(node->filetype.file), hello);
        EXPECT_EQ(to_hex(md5_of(node)), to_hex(hex(hello_md5)));
    }
}

TEST_F(CreateNode, DanglingSymbolicLinkStoresItsTargetAsWritten) {
    const std::string path = dir.file("link");
    // The "./" in the middle is there on purpose: a symbolic link's target must come back byte for
    // byte, whereas a hard link's target is normalised.
    const char target[] = "../no/such/./target";
    ASSERT_EQ(::symlink(target, path.c_str()), 0);
    set_mtime(path);

    registry reg;
    node_ptr node(skorva_create_node(path.c_str(), md5, reg.get()));
    ASSERT_NE(node, nullptr);
    EXPECT_EQ(node->filetype.tag, softlink);
    EXPECT_EQ(name_of(node->filetype.target), target);
    EXPECT_EQ(node->mtime.val, static_cast<uint64_t>(fixed_mtime)) << "the link's own time";
    expect_status_fields(node.get(), path);
}

TEST_F(CreateNode, SymbolicLinkToAFileIsNotFollowed) {
    const std::string target = file("target", hello, 0600);
    const std::string path = dir.file("link");
    ASSERT_EQ(::symlink(target.c_str(), path.c_str()), 0);
    registry reg;
    node_ptr node(skorva_create_node(path.c_str(), md5, reg.get()));
    ASSERT_NE(node, nullptr);
    EXPECT_EQ(node->filetype.tag, softlink);
    EXPECT_EQ(name_of(node->filetype.target), target);
    // The target has mode 0600, while a link on Linux reports 0777, so a node that had followed
    // the link would show up here.
    EXPECT_EQ(node->mode.val, lstat_of(path).st_mode & 07777);
}

// A hard link to a symbolic link gives it two links: the second name is a
// hard link to the first, as for any other object of several links.
TEST_F(CreateNode, SymbolicLinkWithTwoNamesBecomesAHardLink) {
    const std::string path = dir.file("link");
    const std::string again = dir.file("link-again");
    ASSERT_EQ(::symlink("target", path.c_str()), 0);
    // With flags of 0, linkat gives the link itself a second name. Following it would fail, as
    // "target" does not exist.
    ASSERT_EQ(::linkat(AT_FDCWD, path.c_str(), AT_FDCWD, again.c_str(), 0), 0);
    ASSERT_EQ(lstat_of(path).st_nlink, 2u);

    registry reg;
    node_ptr a(skorva_create_node(path.c_str(), md5, reg.get()));
    node_ptr b(skorva_create_node(again.c_str(), md5, reg.get()));
    ASSERT_NE(a, nullptr);
    ASSERT_NE(b, nullptr);
    EXPECT_EQ(a->filetype.tag, softlink);
    EXPECT_EQ(name_of(a->filetype.target), "target");
    EXPECT_EQ(b->filetype.tag, hardlink);
    // The target is the first name's path, not the text "target" that the link itself holds.
    EXPECT_EQ(name_of(b->filetype.target), stored(path));
    EXPECT_EQ(reg.size(), 1u);
}

TEST_F(CreateNode, LongestTargetThePlatformAllowsIsStoredWhole) {
    const std::string path = dir.file("long");
    // Linux limits a path to 4096 bytes with its terminator, which leaves 4095 for the text.
    const std::string target(4095, 'x');
    ASSERT_EQ(::symlink(target.c_str(), path.c_str()), 0);
    registry reg;
    node_ptr node(skorva_create_node(path.c_str(), md5, reg.get()));
    ASSERT_NE(node, nullptr);
    EXPECT_EQ(name_of(node->filetype.target), target);
}

TEST_F(CreateNode, TargetReadWholeWhenItsLengthIsUnderstated) {
    // A link's status may understate its target (0 on some file systems, or
    // the link rewritten since): the buffer grows until the target fits,
    // past the first buffer and past several doublings. Each row: the
    // target's length, the length the caller believes.
    const struct {
        // `hint` is the length passed to skorva_read_link and is below the real one in every row.
        // readlink cuts a long target without an error, so a buffer filled to its end cannot be
        // taken as the whole target. The rows with 255, 256 and 257 bytes lie around a power of
        // two, where an error of one would show.
        size_t length, hint;
    } cases[] = {{255, 0}, {256, 0}, {257, 255}, {1000, 10}, {4095, 0}, {4095, 2048}};
    for (const auto &c : cases) {
        SCOPED_TRACE(std::to_string(c.length) + " bytes, hint " + std::to_string(c.hint));
        // The row's index makes each name unique; symlink fails on a name that exists.
        const std::string path = dir.file("long" + std::to_string(&c - cases));
        const std::string target(c.length, 'x');
        ASSERT_EQ(::symlink(target.c_str(), path.c_str()), 0);
        skorva_filename read{};
        ASSERT_EQ(skorva_read_link(AT_FDCWD, path.c_str(), c.hint, &read), 0);
        EXPECT_EQ(name_of(read), target);
        skorva_filename_deinit(&read);
    }
}

TEST_F(CreateNode, NamedPipeHasNoPayload) {
    const std::string path = dir.file("pipe");
    ASSERT_EQ(::mkfifo(path.c_str(), 0620), 0);
    // mkfifo's mode is subject to the umask: with 022, 0620 would become 0600. chmod sets it
    // exactly.
    ASSERT_EQ(::chmod(path.c_str(), 0620), 0);
    set_mtime(path);
    registry reg;
    // The pipe has no writer, so a creation that opened it for reading in blocking mode would hang
    // here.
    node_ptr node(skorva_create_node(path.c_str(), md5, reg.get()));
    ASSERT_NE(node, nullptr);
    EXPECT_EQ(node->filetype.tag, fifo);
    EXPECT_EQ(node->mode.val, 0620);
    expect_status_fields(node.get(), path);
    EXPECT_EQ(reg.size(), 0u);
}

TEST_F(CreateNode, NamedPipeWithTwoNamesBecomesAHardLink) {
    const std::string path = dir.file("pipe");
    const std::string again = dir.file("pipe-again");
    ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0);
    ASSERT_EQ(::link(path.c_str(), again.c_str()), 0);
    registry reg;
    node_ptr a(skorva_create_node(path.c_str(), md5, reg.get()));
    node_ptr b(skorva_create_node(again.c_str(), md5, reg.get()));
    ASSERT_NE(a, nullptr);
    ASSERT_NE(b, nullptr);
    EXPECT_EQ(a->filetype.tag, fifo);
    EXPECT_EQ(b->filetype.tag, hardlink);
    EXPECT_EQ(name_of(b->filetype.target), stored(path));
}

TEST_F(CreateNode, SocketGivesNoNode) {
    const std::string path = dir.file("sock");
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // Strictly less, because the copy below includes the terminating zero. A long temporary
    // directory path stops the test here instead of overrunning sun_path.
    ASSERT_LT(path.size(), sizeof address.sun_path);
    std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
    int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    ASSERT_GE(fd, 0);
    // bind creates the socket's name in the file system, and that name stays after the descriptor
    // is closed.
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr *>(&address), sizeof address), 0);
    ::close(fd);
    ASSERT_TRUE(S_ISSOCK(lstat_of(path).st_mode));

    registry reg;
    EXPECT_EQ(skorva_create_node(path.c_str(), md5, reg.get()), nullptr);
    EXPECT_EQ(reg.size(), 0u);
}

TEST_F(CreateNode, DevNullIsCharacterDeviceOneThree) {
    const struct stat st = lstat_of("/dev/null");
    // These three checks test the machine, not the library: if /dev/null is something else here,
    // the failure shows it before a node is made.
    ASSERT_TRUE(S_ISCHR(st.st_mode));
    ASSERT_EQ(major(st.st_rdev), 1u);
    ASSERT_EQ(minor(st.st_rdev), 3u);
    registry reg;
    node_ptr node(skorva_create_node("/dev/null", md5, reg.get()));
    ASSERT_NE(node, nullptr);
    EXPECT_EQ(node->filetype.tag, character);
    EXPECT_EQ(node->filetype.dev.major.val, 1u);
    EXPECT_EQ(node->filetype.dev.minor.val, 3u);
    expect_status_fields(node.get(), "/dev/null");
}

// Needs the right to make device files, which a container often lacks.
TEST_F(CreateNode, DeviceWithTwoNamesIsAHardLinkTheSecondTime) {
    const std::string path = dir.file("null");
    const std::string again = dir.file("null-again");
    // The device numbers are those of /dev/null, so the node's fields are known in advance: major
    // 1, minor 3.
    if (::mknod(path.c_str(), S_IFCHR | 0600, makedev(1, 3)) != 0)
        GTEST_SKIP() << "mknod: " << std::strerror(errno);
    ASSERT_EQ(::link(path.c_str(), again.c_str()), 0);
    registry reg;
    node_ptr a(skorva_create_node(path.c_str(), md5, reg.get()));
    node_ptr b(skorva_create_node(again.c_str(), md5, reg.get()));
    ASSERT_NE(a, nullptr);
    ASSERT_NE(b, nullptr);
    EXPECT_EQ(a->filetype.tag, character);
    EXPECT_EQ(a->filetype.dev.major.val, 1u);
    EXPECT_EQ(a->filetype.dev.minor.val, 3u);
    EXPECT_EQ(b->filetype.tag, hardlink);
    EXPECT_EQ(name_of(b->filetype.target), stored(path));
}

TEST_F(CreateNode, MissingPathGivesNoNodeAndLeavesTheRegistry) {
    const std::string kept = file("kept", hello);
    const std::string again = dir.file("kept-again");
    ASSERT_EQ(::link(kept.c_str(), again.c_str()), 0);
    registry reg;
    node_ptr a(skorva_create_node(kept.c_str(), md5, reg.get()));
    ASSERT_NE(a, nullptr);
    // An element pointer, compared again at the end: the same head and a size of 1 show that no
    // failed creation added, removed or replaced an element.
    skorva_link *const head = reg.get()->head;

    // Three ways to fail: an absent name, an absent directory on the way, and a regular file used
    // as a directory.
    for (const std::string &missing :
         {dir.file("missing"), dir.file("missing/below"), kept + "/below"}) {
        // Opened after the path string exists and without a number, so it only counts, and the
        // count covers the creation alone.
        skorva_test::alloc_window window;
        EXPECT_EQ(skorva_create_node(missing.c_str(), md5, reg.get()), nullptr) << missing;
        EXPECT_EQ(window.stats().live_blocks, 0u) << missing;
    }
    EXPECT_EQ(reg.get()->head, head);
    EXPECT_EQ(reg.size(), 1u);
}

// A file that cannot be read gives no node, and its first sighting is not
// left registered: a later name of it is tried again in full instead of
// naming an entry that no archive holds. Returns a
// description of the first check that failed, or an empty string.
std::string unreadable_file_checks(const std::string &first, const std::string &second) {
    registry reg;
    skorva_test::alloc_window window;
    skorva_node *node = skorva_create_node(first.c_str(), md5, reg.get());
    if (node != nullptr) {
        skorva_node_deinit(node);
        return "a node for the unreadable file";
    }
    if (window.stats().live_blocks != 0)
        return "live blocks after the failure: " + std::to_string(window.stats().live_blocks);
    if (reg.size() != 0)
        return "the failed sighting stays registered";
    // If the first sighting were still registered, this call could answer a hard link to an entry
    // that was never made, without opening the file.
    node = skorva_create_node(second.c_str(), md5, reg.get());
    if (node != nullptr) {
        skorva_node_deinit(node);
        return "a node for the second name, which is as unreadable";
    }
    return reg.size() == 0 ? "" : "the second failed sighting stays registered";
}

TEST_F(CreateNode, UnreadableFileWithTwoNamesIsNotLeftRegistered) {
    const std::string first = file("secret", hello, 0);
    const std::string second = dir.file("secret-again");
    ASSERT_EQ(::link(first.c_str(), second.c_str()), 0);

    if (::geteuid() != 0) {
        EXPECT_EQ(unreadable_file_checks(first, second), "");
        return;
    }
    // Root reads any file: run the checks in a child that has given up root.
    ASSERT_EQ(::chmod(dir.path().c_str(), 0755), 0);
    // Carries the child's result string to the parent. The directory was opened to other users
    // above so that the child can still reach the file; otherwise the creation would fail on the
    // directory and not on the file's mode.
    int pipe_fds[2];
    ASSERT_EQ(::pipe(pipe_fds), 0);
    pid_t child = ::fork();
    ASSERT_GE(child, 0);
    // The child must not return into the test framework. It leaves through _exit, which runs no
    // destructors, so the temporary directory is not removed while the parent still uses it.
    if (child == 0) {
        ::close(pipe_fds[0]);
        std::string result;
        // The group goes first: once setuid has given up root, setgid would be refused. Called by
        // root, setuid changes the real user as well, which is the one access() goes by.
        if (::setgid(65534) != 0 || ::setuid(65534) != 0)
            result = "skip: cannot give up root";
        else if (::access(first.c_str(), R_OK) == 0)
            result = "skip: the file is readable without root";
        else
            result = unreadable_file_checks(first, second);
        // When all checks pass the result is empty, nothing is written, and the parent sees only
        // the end of the pipe.
        ssize_t ignored = ::write(pipe_fds[1], result.data(), result.size());
        (void)ignored;
        ::_exit(0);
    }
    ::close(pipe_fds[1]);
    std::string result;
    char buffer[256];
    // Ends when no write end is open any more, which is why the parent closed its own copy first.
    // Reading comes before waitpid so that a child with much to say cannot block on a full pipe.
    for (ssize_t n; (n = ::read(pipe_fds[0], buffer, sizeof buffer)) > 0;)
        result.append(buffer, static_cast<std::size_t>(n));
    ::close(pipe_fds[0]);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    // Tells a child that crashed before writing from one that passed, since both leave the result
    // empty.
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "child status " << status;
    // True only when the result starts with "skip: "; a search from position 0 backwards can match
    // nowhere else.
    if (result.rfind("skip: ", 0) == 0)
        GTEST_SKIP() << result;
    EXPECT_EQ(result, "");
}

// Every release path of a failing creation gives back all that it took; a
// node that is made holds exactly its own blocks.
TEST_F(CreateNode, ReleasesEverythingOnEachFailingAllocation) {
    const std::string regular_path = file("regular", hello);
    const std::string link_path = dir.file("link");
    ASSERT_EQ(::symlink("target", link_path.c_str()), 0);
    const std::string first = file("first", hello);
    const std::string second = dir.file("second");
    ASSERT_EQ(::link(first.c_str(), second.c_str()), 0);

    // The three paths lead to three kinds of node: a regular file with a payload, a symbolic link
    // with a target, and a hard link to `first`.
    for (const std::string &path : {regular_path, link_path, second}) {
        // Has no upper bound: it ends with the first round in which no allocation fails. If a
        // creation makes n allocations, rounds 1 to n each fail one and round n + 1 succeeds.
        for (std::size_t fail_at = 1;; ++fail_at) {
            SCOPED_TRACE(path + ", allocation " + std::to_string(fail_at) + " fails");
            registry reg;
            node_ptr seen;
            // Registered before the window opens, so these allocations are neither counted nor
            // failed, and `second` then takes the hard-link route.
            if (path == second)
                seen.reset(skorva_create_node(first.c_str(), md5, reg.get()));
            // 0 for the first two paths and 1 for `second`. The creation must leave it so, whether
            // it fails or succeeds.
            const std::size_t registered = reg.size();
            skorva_node *node;
            std::size_t failures;
            {
                skorva_test::alloc_window window(fail_at);
                node = skorva_create_node(path.c_str(), md5, reg.get());
                failures = window.stats().failures;
                if (node == nullptr) {
                    EXPECT_EQ(window.stats().live_blocks, 0u);
                }
            }
            EXPECT_EQ(reg.size(), registered);
            skorva_node_deinit(node);
            if (failures == 0) {
                EXPECT_NE(node, nullptr);
                break;
            }
            // For these paths any failed allocation must cost the node, unlike a first sighting,
            // where the registry may fail alone.
            EXPECT_EQ(node, nullptr);
        }
    }
}

// A file with two links met first: when the registry cannot have its
// element, the file is stored in full and nothing is registered; when a later
// allocation fails, no node is made and nothing stays registered.
TEST_F(CreateNode, FirstSightingUnderFailingAllocations) {
    const std::string first = file("first", hello);
    const std::string second = dir.file("second");
    ASSERT_EQ(::link(first.c_str(), second.c_str()), 0);

    // Remembers across the rounds whether the case of a full node with nothing registered came up
    // at all.
    bool stored_unregistered = false;
    for (std::size_t fail_at = 1;; ++fail_at) {
        SCOPED_TRACE("allocation " + std::to_string(fail_at) + " fails");
        registry reg;
        skorva_node *node;
        skorva_test::alloc_stats stats;
        {
            skorva_test::alloc_window window(fail_at);
            node = skorva_create_node(first.c_str(), md5, reg.get());
            // Copied while the window is open, because the checks need the numbers after it has
            // closed.
            stats = window.stats();
        }
        node_ptr owned(node);
        if (stats.failures == 0) {
            ASSERT_NE(node, nullptr);
            EXPECT_EQ(node->filetype.tag, regular);
            EXPECT_EQ(reg.size(), 1u);
            break;
        }
        if (node != nullptr) {
            // Only the registry can fail without failing the node: without
            // its element nothing is registered, without its index lookups
            // walk the list.
            EXPECT_EQ(node->filetype.tag, regular);
            EXPECT_EQ(data_of(node->filetype.file), hello);
            ASSERT_LE(reg.size(), 1u);
            const bool registered = reg.size() == 1;
            stored_unregistered = stored_unregistered || !registered;
            // Runs outside the window with memory available again, so a null here is a real error
            // and not the arranged one.
            node_ptr again(skorva_create_node(second.c_str(), md5, reg.get()));
            ASSERT_NE(again, nullptr);
            EXPECT_EQ(again->filetype.tag, registered ? hardlink : regular)
                << "the next sighting is a first one again unless the first was registered";
        } else {
            EXPECT_EQ(stats.live_blocks, 0u);
            EXPECT_EQ(reg.size(), 0u);
        }
    }
    // Without this the test would also pass if no round had ever made the registry's element fail.
    EXPECT_TRUE(stored_unregistered);
}

} // namespace
