// Attributes on disk, read through descriptors and set back, checked against
// what setfattr, setfacl and setcap made (tmpfs under /dev/shm holds every
// namespace as root).
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "owner_names.h"
#include "xattrs.h"

namespace {

// Each test makes a scratch directory in /dev/shm, sets attributes with shell tools or setxattr,
// and opens the entry. skorva_xattrs_load then fills a skorva_ext from the descriptor, or
// skorva_xattrs_store writes one out through it. Results are checked in memory, by the system
// calls or by getcap and getfacl, so load and store are not judged only by each other. The filter
// and the owner and group name lookups are tested without files. The trusted.* and capability
// steps need root.
struct shm_dir {
    std::string path;
    shm_dir() {
        // mkdtemp writes the chosen name over the X's, so this must be a writable array and not a
        // string literal.
        char tmpl[] = "/dev/shm/skorva-xattrs-XXXXXX";
        path = mkdtemp(tmpl);
    }
    ~shm_dir() { run("rm -rf '" + path + "'"); }
    // ASSERT_EQ may only stand in a function returning void, and on failure it leaves just this
    // function: the calling test is marked failed but runs on.
    static void run(const std::string &cmd) { ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd; }
};

// The destructor frees the attributes even when a failed ASSERT leaves the test early.
struct ext_holder {
    skorva_ext ext{};
    ~ext_holder() { skorva_ext_deinit(&ext); }
};

// "(none)" tells a missing attribute from one that is present with an empty value.
std::string value_of(const skorva_ext &ext, const char *name) {
    const skorva_xattr *x = skorva_ext_find(&ext, name);
    return x == nullptr ? "(none)" : std::string((const char *)x->value, x->len);
}

// Names are kept in stored order, unsorted, so that comparing the list also checks the order.
std::vector<std::string> names_of(const skorva_ext &ext) {
    std::vector<std::string> names;
    for (size_t i = 0; i < ext.count; i++)
        names.push_back(ext.attrs[i].name);
    return names;
}

TEST(Xattrs, LoadsEveryNamespaceInNameOrder) {
    shm_dir d;
    const std::string f = d.path + "/f";
    // The attributes are set in another order than the one expected below, with user.z first.
    shm_dir::run("touch " + f + " && setfattr -n user.z -v 0x00ff01 " + f +
                 " && setfattr -n user.empty " + f + " && setfattr -n trusted.t -v tv " + f +
                 " && setfacl -m u:nobody:r-- " + f + " && setcap cap_net_raw+ep " + f);
    const int fd = open(f.c_str(), O_RDONLY);
    ASSERT_GE(fd, 0);
    ext_holder h;
    ASSERT_EQ(skorva_xattrs_load(fd, false, nullptr, &h.ext), 0);
    close(fd);
    EXPECT_EQ(names_of(h.ext),
              (std::vector<std::string>{"security.capability", "system.posix_acl_access",
                                        "trusted.t", "user.empty", "user.z"}));
    // The length 3 is needed because the value starts with a NUL byte, where a plain C string
    // would end.
    EXPECT_EQ(value_of(h.ext, "user.z"), std::string("\x00\xff\x01", 3));
    EXPECT_EQ(value_of(h.ext, "user.empty"), "");
    EXPECT_EQ(value_of(h.ext, "trusted.t"), "tv");
}

// A symbolic link opened without following it gives its own attributes,
// never its target's.
TEST(Xattrs, ALinkThroughAPathDescriptor) {
    shm_dir d;
    // With -h, setfattr marks the link itself. The name is in trusted.* because Linux refuses
    // user.* attributes on symbolic links.
    shm_dir::run("cd " + d.path + " && touch t && ln -s t l && setfattr -n trusted.a -v target t" +
                 " && setfattr -h -n trusted.a -v link l");
    // O_PATH with O_NOFOLLOW gives a descriptor of the link itself. Plain fgetxattr refuses such a
    // descriptor, and the load and store calls here pass true where the tests with ordinary
    // descriptors pass false.
    const int fd = open((d.path + "/l").c_str(), O_PATH | O_NOFOLLOW);
    ASSERT_GE(fd, 0);
    ext_holder h;
    ASSERT_EQ(skorva_xattrs_load(fd, true, nullptr, &h.ext), 0);
    EXPECT_EQ(value_of(h.ext, "trusted.a"), "link");
    ASSERT_EQ(skorva_ext_add_xattr(&h.ext, "trusted.b", "set", 3), 0);
    size_t skipped = 0;
    EXPECT_EQ(skorva_xattrs_store(
                  fd, true, &h.ext, nullptr, skorva_xattr_privileged, &skipped,
                  [](void *, const char *, int) {}, nullptr),
              0u);
    close(fd);
    char buf[16];
    // lgetxattr looks at the link and finds the 3 bytes of "set"; getxattr follows it to t, which
    // must not have gained the attribute.
    EXPECT_EQ(lgetxattr((d.path + "/l").c_str(), "trusted.b", buf, sizeof buf), 3);
    EXPECT_EQ(getxattr((d.path + "/l").c_str(), "trusted.b", buf, sizeof buf), -1);
}

// A value of 65,536 bytes, the most Linux lets one attribute hold, is read
// whole past the first buffer.
TEST(Xattrs, TheLargestValue) {
    shm_dir d;
    const std::string f = d.path + "/f";
    std::string value(65536, 'x');
    // 253 does not divide the usual power-of-two buffer sizes, so a repeated or shifted block
    // shows: the byte at 4096 is 48, not 0.
    for (size_t i = 0; i < value.size(); i++)
        value[i] = (char)(i % 253);
    shm_dir::run("touch " + f);
    ASSERT_EQ(setxattr(f.c_str(), "user.big", value.data(), value.size(), 0), 0);
    const int fd = open(f.c_str(), O_RDONLY);
    ext_holder h;
    ASSERT_EQ(skorva_xattrs_load(fd, false, nullptr, &h.ext), 0);
    close(fd);
    EXPECT_EQ(value_of(h.ext, "user.big"), value);
}

TEST(Xattrs, Filters) {
    const char *inc[] = {"user.*", "security.capability"};
    const char *exc[] = {"user.skip*"};
    const skorva_xattr_filter both{inc, 2, exc, 1};
    const skorva_xattr_filter only_exclude{nullptr, 0, exc, 1};
    // No filter keeps everything, and an empty include list limits nothing. Otherwise a name must
    // match an include, and an exclude wins: user.skipme matches both user.* and user.skip*. The
    // star also matches nothing, as user.skip shows.
    struct row {
        const skorva_xattr_filter *filter;
        const char *name;
        bool kept;
    } rows[] = {
        {nullptr, "trusted.x", true},
        {&both, "user.a", true},
        {&both, "user.skipme", false},
        {&both, "security.capability", true},
        {&both, "system.posix_acl_access", false},
        {&only_exclude, "trusted.x", true},
        {&only_exclude, "user.skip", false},
    };
    for (const row &r : rows)
        EXPECT_EQ(skorva_xattr_wanted(r.filter, r.name), r.kept) << r.name;
}

// Passed as the context of skorva_xattrs_store, whose callback add records each refused name.
struct failures {
    std::vector<std::string> names;
    static void add(void *context, const char *name, int) {
        static_cast<failures *>(context)->names.push_back(name);
    }
};

// Unprivileged: trusted.* and security.* are skipped and counted; without
// the owner the capability is too. A refusal is handed on by name.
TEST(Xattrs, StoreSkipsWhatTheCallerMayNotSet) {
    shm_dir d;
    const std::string f = d.path + "/f";
    shm_dir::run("touch " + f);
    ext_holder h;
    ASSERT_EQ(skorva_ext_add_xattr(&h.ext, "user.a", "1", 1), 0);
    ASSERT_EQ(skorva_ext_add_xattr(&h.ext, "trusted.a", "2", 1), 0);
    ASSERT_EQ(skorva_ext_add_xattr(&h.ext, "security.capability", "3", 1), 0);
    // Linux has no bogus namespace, so this one is refused even to root and reaches the callback
    // under both sets of flags.
    ASSERT_EQ(skorva_ext_add_xattr(&h.ext, "bogus.a", "4", 1), 0);
    const int fd = open(f.c_str(), O_RDONLY);
    struct row {
        uint32_t flags;
        size_t skipped;
    } rows[] = {{0, 2}, {skorva_xattr_privileged, 1}};
    for (const row &r : rows) {
        size_t skipped = 0;
        failures fails;
        // The result counts refusals, here bogus.a alone; attributes passed over by the flags go
        // to skipped instead.
        EXPECT_EQ(skorva_xattrs_store(fd, false, &h.ext, nullptr, r.flags, &skipped, failures::add,
                                      &fails),
                  1u);
        EXPECT_EQ(skipped, r.skipped) << r.flags;
        EXPECT_EQ(fails.names, std::vector<std::string>{"bogus.a"});
    }
    close(fd);
    char buf[8];
    EXPECT_EQ(getxattr(f.c_str(), "user.a", buf, sizeof buf), 1);
    // Only the second row, with skorva_xattr_privileged, can have stored this.
    EXPECT_EQ(getxattr(f.c_str(), "trusted.a", buf, sizeof buf), 1);
}

// The capability comes last: stored after the owner is given, it survives.
TEST(Xattrs, TheCapabilityIsSetLast) {
    shm_dir d;
    const std::string src = d.path + "/src", dst = d.path + "/dst";
    // The mask entry makes this an extended ACL. With the base entries alone it would fit in the
    // mode bits and leave no attribute to copy.
    shm_dir::run("touch " + src + " " + dst + " && setcap cap_net_bind_service,cap_net_admin=ep " +
                 src + " && setfacl -m g::r--,m::rw- " + src);
    ext_holder h;
    int fd = open(src.c_str(), O_RDONLY);
    ASSERT_EQ(skorva_xattrs_load(fd, false, nullptr, &h.ext), 0);
    close(fd);
    fd = open(dst.c_str(), O_RDONLY);
    size_t skipped = 0;
    failures fails;
    // Both flags are needed for skipped to stay 0: with skorva_xattr_privileged alone the
    // capability is passed over, as in the test above.
    EXPECT_EQ(skorva_xattrs_store(fd, false, &h.ext, nullptr,
                                  skorva_xattr_privileged | skorva_xattr_owned, &skipped,
                                  failures::add, &fails),
              0u);
    close(fd);
    EXPECT_EQ(skipped, 0u);
    // The pipeline's status is grep's, so run fails when the text is absent.
    shm_dir::run("getcap " + dst + " | grep -q 'cap_net_bind_service,cap_net_admin=ep'");
    shm_dir::run("getfacl -c " + dst + " | grep -qx 'mask::rw-'");
}

TEST(OwnerNames, RootBothWays) {
    skorva_owner_names *names = skorva_owner_names_new();
    size_t len = 0;
    const char *user = skorva_owner_name(names, 0, &len);
    ASSERT_NE(user, nullptr);
    EXPECT_EQ(std::string(user, len), "root");
    const char *group = skorva_group_name(names, 0, &len);
    ASSERT_NE(group, nullptr);
    EXPECT_EQ(std::string(group, len), "root");
    // A start value other than 65534 shows that the lookup wrote the id.
    uint32_t id = 99;
    EXPECT_TRUE(skorva_owner_id(names, "nobody", 6, &id));
    EXPECT_EQ(id, 65534u);
    EXPECT_FALSE(skorva_owner_id(names, "no-such-user-here", 17, &id));
    // The length 5 takes in the NUL byte; a name cut there would be looked up as "ro".
    EXPECT_FALSE(skorva_group_id(names, "ro\0ot", 5, &id));
    EXPECT_EQ(skorva_owner_name(names, 4000000000u, &len), nullptr);
    skorva_owner_names_free(names);
}

} // namespace
