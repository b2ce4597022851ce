// Member names and permission bits: the rules create and extract apply.
#include <gtest/gtest.h>

#include "member.h"

namespace {

struct path_case {
    const char *path;
    const char *name;
    bool root;
    bool dotdot;
};

TEST(NameForPath, NormalizesWhatCreateIsGiven) {
    const path_case cases[] = {
        {"dir", "dir", false, false},
        {"dir/", "dir", false, false},
        {"./dir//sub/./", "dir/sub", false, false},
        {"/usr/include", "usr/include", true, false},
        {"//usr", "usr", true, false},
        {".", "", false, false},
        {"/", "", true, false},
        {"../x", "x", false, true},
        {"a/../b/c", "b/c", false, true},
        {"a/..", "", false, true},
        {"/a/../..", "", true, true},
        {"...", "...", false, false},
    };
    for (const path_case &c : cases) {
        const path_name got = name_for_path(c.path);
        EXPECT_EQ(got.name, c.name) << c.path;
        EXPECT_EQ(got.had_root, c.root) << c.path;
        EXPECT_EQ(got.had_dotdot, c.dotdot) << c.path;
    }
}

TEST(SafeMemberName, RefusesWhatCouldLeaveTheDirectory) {
    const char *refused[] = {"/etc/passwd", "//x", "..", "../x", "a/../../x", "a/..",
                             "x/../y",      "",    ".",  "./",   "//"};
    for (const char *name : refused) {
        const char *why = nullptr;
        EXPECT_FALSE(safe_member_name(name, &why)) << name;
        EXPECT_NE(why, nullptr) << name;
    }
    const char *why = nullptr;
    EXPECT_FALSE(safe_member_name(std::string_view("a\0/../..", 8), &why));
}

TEST(SafeMemberName, KeepsOrdinaryNamesAndDropsDots) {
    const std::pair<const char *, const char *> cases[] = {
        {"a", "a"},     {"a/b", "a/b"},     {"./a//b/.", "a/b"},
        {"...", "..."}, {"a/..b", "a/..b"}, {"a b/\xc3\xa9", "a b/\xc3\xa9"}};
    for (const auto &[stored, want] : cases) {
        const char *why = nullptr;
        EXPECT_EQ(safe_member_name(stored, &why).value_or("<refused>"), want) << stored;
    }
}

TEST(NameSelected, ExactNameOrEverythingBeneath) {
    EXPECT_TRUE(name_selected("a", "a"));
    EXPECT_TRUE(name_selected("a/b", "a"));
    EXPECT_TRUE(name_selected("a/b/c", "a/b"));
    EXPECT_FALSE(name_selected("ab", "a"));
    EXPECT_FALSE(name_selected("a", "a/b"));
}

struct mode_case {
    uint16_t stored; // as read back: 0040, 0100, 0200 always clear
    skorva_filetype kind;
    bool owned;
    mode_t want;
};

TEST(ExtractedMode, FillsTheBitsTheFormatDoesNotCarry) {
    const mode_case cases[] = {
        {0404, regular, true, 0644},     // rw-r--r--
        {0400, regular, true, 0600},     // rw-------
        {0415, directory, true, 0755},   // rwxr-xr-x
        {0400, directory, true, 0700},   // a private directory can still be entered
        {0415, regular, true, 0755},     // executable for others: for the owner too
        {0410, regular, true, 0710},     // executable for the group
        {0000, regular, true, 0200},     // nothing stored: the owner may still write
        {0006, regular, true, 0246},     // others read and write: group read
        {04415, regular, true, 04755},   // set-user-ID kept with ownership
        {06415, regular, false, 0755},   // and dropped without it
        {01437, directory, true, 01777}, // sticky, group write stored
    };
    for (const mode_case &c : cases)
        EXPECT_EQ(extracted_mode(c.stored, c.kind, c.owned), c.want)
            << std::oct << c.stored << " kind " << c.kind;
}

TEST(ModeString, ShowsTheStoredBits) {
    EXPECT_EQ(mode_string(0404, regular), "-r-----r--");
    EXPECT_EQ(mode_string(0415, directory), "dr----xr-x");
    EXPECT_EQ(mode_string(0437, softlink), "lr---wxrwx");
    EXPECT_EQ(mode_string(04415, regular), "-r-S--xr-x");
    EXPECT_EQ(mode_string(02417, hardlink), "hr----srwx");
    EXPECT_EQ(mode_string(01416, directory), "dr----xrwT");
    EXPECT_EQ(mode_string(0404, fifo), "pr-----r--");
    EXPECT_EQ(mode_string(0404, character), "cr-----r--");
    EXPECT_EQ(mode_string(0404, block), "br-----r--");
}

} // namespace
