// The format's facts, each once: the signature, name limits, normal names and
// their components, kind and algorithm names, times as shown, and identity.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "create.h"
#include "fault.h"
#include "format.h"

namespace {

using namespace skorva_test;

TEST(Facts, SignatureIsItsSevenBytes) {
    const bytes image = hex("89 73 6b 6f 72 76 61");
    EXPECT_EQ(to_hex(bytes(std::begin(archive_signature), std::end(archive_signature))),
              to_hex(image));
    // What the header record writes is this fact and nothing else.
    auto s = mem_stream::writer();
    // The writer has no limit here, so no write is refused and the written bytes can be compared
    // whole.
    ASSERT_EQ(skorva_try_put_header(s.get()), 0);
    EXPECT_EQ(to_hex(s.written()), to_hex(image));
}

TEST(Facts, ANameRecordHoldsSixteenBitsOfLength) {
    EXPECT_EQ(name_max, 65535u);
    // A longer name keeps what the record can hold.
    std::string text(name_max + 10, 'n');
    // The test has no free of its own for this copy: releasing it is left to
    // skorva_filename_deinit below.
    char *buffer = strdup(text.c_str());
    skorva_filename record;
    skorva_filename_init(buffer, &record);
    // 65545 characters went in and 65535 must come out. A length merely truncated to 16 bits would
    // read 9 instead.
    EXPECT_EQ(record.len.val, name_max);
    skorva_filename_deinit(&record);
}

// One table for the normal form of a path: what node creation stores for it
// (skorva_normal_name) and what create makes of a PATH, with what was dropped.
struct normal_case {
    const char *path;
    const char *normal;
    // The path began with a slash, which the normal form drops.
    bool root;
    // The path had a component that is exactly "..". The normal form then keeps only what follows
    // the last one, so "a/../b/c" gives "b/c" and "a/.." gives nothing.
    bool dotdot;
};

// Empty and "." components vanish, so "./dir//sub/./" becomes "dir/sub". Dots inside a longer name
// are ordinary characters: "..." and "..a/b.." come out unchanged. A path with nothing left, such
// as "/" or ".", has the empty string as its normal form.
constexpr normal_case normal_cases[] = {
    {"f", "f", false, false},
    {"./f", "f", false, false},
    {"a//b", "a/b", false, false},
    {"a/b/", "a/b", false, false},
    {"dir/", "dir", false, false},
    {"./dir//sub/./", "dir/sub", false, false},
    {"./a/./b/.", "a/b", false, false},
    {"/etc/x", "etc/x", true, false},
    {"/usr/include", "usr/include", true, false},
    {"//usr", "usr", true, false},
    {".", "", false, false},
    {"/", "", true, false},
    {"", "", false, false},
    {"a/../b", "b", false, true},
    {"a/../b/c", "b/c", false, true},
    {"../x", "x", false, true},
    {"../../c/d", "c/d", false, true},
    {"a/..", "", false, true},
    {"/a/../..", "", true, true},
    {"...", "...", false, false},
    {"..a/b..", "..a/b..", false, false},
    {".hidden//", ".hidden", false, false},
};

TEST(Facts, NormalNames) {
    for (const normal_case &c : normal_cases) {
        SCOPED_TRACE(c.path);
        normal_form form;
        EXPECT_EQ(normal_path(c.path, &form), c.normal);
        EXPECT_EQ(form.had_root, c.root);
        EXPECT_EQ(form.had_dotdot, c.dotdot);
        // The same form through the C interface, which reports neither flag. An empty form is
        // still an allocated empty string, not null, and the caller frees it.
        char *got = skorva_normal_name(c.path);
        ASSERT_NE(got, nullptr);
        EXPECT_STREQ(got, c.normal);
        free(got);
    }
}

TEST(Facts, NormalNameIsWrittenWithinThePathsLength) {
    // The output buffer is only as long as the path: no byte beyond it.
    for (const normal_case &c : normal_cases) {
        const size_t len = strlen(c.path);
        // One byte more than the path, as a guard. For "f" the name fills the whole length, so
        // even a terminating NUL would overwrite the '#'; the result is therefore known by the
        // returned count alone.
        std::vector<char> out(len + 1, '#');
        const size_t n = normalise_path(c.path, out.data());
        EXPECT_LE(n, len) << c.path;
        EXPECT_EQ(out[len], '#') << c.path;
    }
}

// Unlike the normal form, the walk hands ".." on as a component: "a/../b" gives three parts where
// its normal name is just "b". Empty and "." parts are skipped here as well.
TEST(Facts, Components) {
    const struct {
        const char *path;
        std::vector<std::string> parts;
    } cases[] = {
        {"", {}},
        {"/", {}},
        {"a", {"a"}},
        {"/a//b/./c/", {"a", "b", "c"}},
        {"a/../b", {"a", "..", "b"}},
        {"./.", {}},
        {"...", {"..."}},
    };
    for (const auto &c : cases) {
        std::vector<std::string> got;
        for_each_component(c.path, [&](std::string_view part) {
            got.emplace_back(part);
            return true;
        });
        EXPECT_EQ(got, c.parts) << c.path;
    }
    // A false from the callee stops the walk.
    size_t seen = 0;
    // The first part makes seen 1 and the walk goes on; the second makes it 2, the callee returns
    // false, and "c" is never visited. The walk passes that false on as its own result.
    EXPECT_FALSE(for_each_component("a/b/c", [&](std::string_view) { return ++seen < 2; }));
    EXPECT_EQ(seen, 2u);
}

TEST(Facts, Kinds) {
    const struct {
        skorva_filetype kind;
        mode_t type; // 0: no file type stores as this kind
        char letter;
        const char *word;
    } cases[] = {
        {regular, S_IFREG, '-', "regular file"},
        {hardlink, 0, 'h', "hard link"},
        {softlink, S_IFLNK, 'l', "symbolic link"},
        {directory, S_IFDIR, 'd', "directory"},
        {character, S_IFCHR, 'c', "character device"},
        {block, S_IFBLK, 'b', "block device"},
        {fifo, S_IFIFO, 'p', "named pipe"},
        {reserved, 0, '?', "unknown"},
        {(skorva_filetype)200, 0, '?', "unknown"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.word);
        EXPECT_EQ(kind_letter(c.kind), c.letter);
        EXPECT_STREQ(kind_word(c.kind), c.word);
        EXPECT_EQ(file_type_of(c.kind), c.type);
        // Rows with type 0 have no way back from a mode, so only the forward lookups apply to
        // them. The added 0755 and 04000 show that permission and set-user-ID bits do not disturb
        // the lookup.
        if (c.type != 0) {
            EXPECT_EQ(kind_of_mode(c.type | 0755), c.kind);
            EXPECT_STREQ(mode_kind_word(c.type | 04000), c.word);
        }
    }
    // A socket is a file type with a word of its own but no kind to store it as. A mode without
    // any type bits has neither.
    EXPECT_EQ(kind_of_mode(S_IFSOCK | 0777), std::nullopt);
    EXPECT_STREQ(mode_kind_word(S_IFSOCK), "socket");
    EXPECT_EQ(kind_of_mode(0644), std::nullopt);
    EXPECT_STREQ(mode_kind_word(0644), "unknown");
}

TEST(Facts, AlgorithmNames) {
    const struct {
        skorva_algorithm algorithm;
        const char *name;
    } cases[] = {{md5, "md5"}, {sha1, "sha1"}, {sha256, "sha256"}, {skip, "none"}};
    for (const auto &c : cases) {
        EXPECT_STREQ(algorithm_name(c.algorithm), c.name);
        EXPECT_EQ(algorithm_named(c.name), c.algorithm);
    }
    // A value outside the enumeration gives null, not a fallback word as kind_word does.
    EXPECT_EQ(algorithm_name((skorva_algorithm)4), nullptr);
    // Only the exact spelling matches: no other case, no dash, no extra character and no mere
    // prefix. "skip" is refused too, because that algorithm goes by "none".
    for (const char *other : {"", "MD5", "sha-256", "skip", "sha2566", "sha"})
        EXPECT_EQ(algorithm_named(other), std::nullopt) << other;
}

TEST(Facts, TimesInUtc) {
    const struct {
        int64_t seconds;
        // Absent and zero differ: without a value no fraction is shown, while 0 shows nine zeros.
        // Smaller values are padded, so 5 ends in .000000005.
        std::optional<uint32_t> nsec;
        const char *text;
    } cases[] = {
        {0, std::nullopt, "1970-01-01T00:00:00Z"},
        {0, 0, "1970-01-01T00:00:00.000000000Z"},
        {1700000000, std::nullopt, "2023-11-14T22:13:20Z"},
        {1700000000, 5, "2023-11-14T22:13:20.000000005Z"},
        {1700000000, 999999999, "2023-11-14T22:13:20.999999999Z"},
        {-1, std::nullopt, "1969-12-31T23:59:59Z"},
        {INT64_MAX, std::nullopt, "9223372036854775807"},
        {INT64_MIN, 7, "-9223372036854775808"},
    };
    // The two extreme rows lie beyond what the calendar can hold, so the plain number of seconds
    // is shown, and the 7 nanoseconds given with INT64_MIN are left out.
    for (const auto &c : cases)
        EXPECT_EQ(utc_time_text(c.seconds, c.nsec), c.text) << c.seconds;
    // A stored time is the system's time of the same bits; one the calendar
    // cannot hold shows its unsigned seconds.
    EXPECT_EQ(stored_time_text(1700000000), "2023-11-14T22:13:20Z");
    // All 64 bits set read as -1 when signed, which is one second before the epoch.
    EXPECT_EQ(stored_time_text(UINT64_MAX), "1969-12-31T23:59:59Z");
    EXPECT_EQ(stored_time_text(uint64_t{1} << 63, 1), "9223372036854775808");
}

TEST(Facts, IdentityIsDeviceInodeAndType) {
    struct stat a {};
    a.st_dev = 1;
    a.st_ino = 2;
    a.st_mode = S_IFREG | 0644;
    struct stat b = a;
    b.st_mode = S_IFREG | 0600; // permission bits are no part of it
    // A file that has grown or shrunk is still the same object.
    b.st_size = 9;
    EXPECT_TRUE(same_object(a, b));
    EXPECT_EQ(skorva_same_object(&a, &b), 1);
    // The unary plus turns each lambda into a plain function pointer; without it the three would
    // have different types and could not share one list.
    for (const auto change :
         {+[](struct stat &s) { s.st_dev = 3; }, +[](struct stat &s) { s.st_ino = 3; },
          +[](struct stat &s) { s.st_mode = S_IFDIR | 0644; }}) {
        // Each round starts from a fresh copy, so exactly one part of the identity differs. The
        // last change keeps the 0644 bits and alters the type alone.
        struct stat c = a;
        change(c);
        EXPECT_FALSE(same_object(a, c));
        EXPECT_EQ(skorva_same_object(&a, &c), 0);
    }
}

} // namespace
