// Member names and permission bits: the rules create and extract apply.
#include <gtest/gtest.h>

#include <iterator>

#include "member.h"

namespace {

// One row for name_for_path: the path as given, then the member name expected and the two flags
// that say what had to be taken off. The flags are independent, so a path such as "/a/../.." sets
// both.
struct path_case {
    const char *path;
    const char *name;
    bool root;
    bool dotdot;
};

// Slashes that repeat or trail and "." components vanish without a flag, while a leading slash and
// ".." are reported. The name may come out empty, as for ".", "/" and "a/..", so a caller has to
// be ready for that. "..." is an ordinary name.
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

// Refusal does not depend on where the name would end up: "x/../y" stays inside the directory and
// is refused all the same. Names with nothing left once dots and slashes go, such as "./", are
// refused too.
TEST(SafeMemberName, RefusesWhatCouldLeaveTheDirectory) {
    const char *refused[] = {"/etc/passwd", "//x", "..", "../x", "a/../../x", "a/..",
                             "x/../y",      "",    ".",  "./",   "//"};
    for (const char *name : refused) {
        // Set to null for each name, so that a reason left by an earlier row cannot pass for this
        // one's.
        const char *why = nullptr;
        EXPECT_FALSE(safe_member_name(name, &why)) << name;
        EXPECT_NE(why, nullptr) << name;
    }
    const char *why = nullptr;
    // The length is given because a view made from the bare literal would stop at the NUL and see
    // only "a", which is accepted.
    EXPECT_FALSE(safe_member_name(std::string_view("a\0/../..", 8), &why));
}

// Only a component that is exactly ".." counts as one, so "..." and "a/..b" pass. What comes back
// is the cleaned name, "./a//b/." giving "a/b", and bytes outside ASCII are kept as they are.
TEST(SafeMemberName, KeepsOrdinaryNamesAndDropsDots) {
    const std::pair<const char *, const char *> cases[] = {
        {"a", "a"},     {"a/b", "a/b"},     {"./a//b/.", "a/b"},
        {"...", "..."}, {"a/..b", "a/..b"}, {"a b/\xc3\xa9", "a b/\xc3\xa9"}};
    for (const auto &[stored, want] : cases) {
        const char *why = nullptr;
        EXPECT_EQ(safe_member_name(stored, &why).value_or("<refused>"), want) << stored;
    }
}

// A match has to end at a slash or at the end of the name, which is why "a" does not select "ab".
// Selection goes downwards only: choosing "a/b" does not bring in "a".
TEST(NameSelected, ExactNameOrEverythingBeneath) {
    EXPECT_TRUE(name_selected("a", "a"));
    EXPECT_TRUE(name_selected("a/b", "a"));
    EXPECT_TRUE(name_selected("a/b/c", "a/b"));
    EXPECT_FALSE(name_selected("ab", "a"));
    EXPECT_FALSE(name_selected("a", "a/b"));
}

// One row for extracted_mode. `stored` may carry skorva_mode_partial beside the permission bits,
// and `owned` decides whether the set-ID bits survive.
struct mode_case {
    uint16_t stored; // the mode as loaded
    skorva_filetype kind;
    bool owned;
    mode_t want;
};

// Takes a pair of pointers so that tables of different lengths share one loop. Modes are printed
// in octal to match the way the rows are written.
void expect_modes(const mode_case *begin, const mode_case *end) {
    for (const mode_case *c = begin; c != end; ++c)
        EXPECT_EQ(extracted_mode(c->stored, c->kind, c->owned), c->want)
            << std::oct << c->stored << " kind " << c->kind;
}

// Without the partial flag nothing is filled in, so 0000 stays 0000. Lack of ownership takes off
// 06000 and no more: 06755 becomes 0755, but 01777 is unchanged.
TEST(ExtractedMode, GivesBackTheBitsAsStored) {
    const mode_case cases[] = {
        {0640, regular, true, 0640},     // not widened to what the owner "needs"
        {0700, regular, true, 0700},     //
        {0000, regular, true, 0000},     //
        {0444, regular, true, 0444},     //
        {0750, directory, true, 0750},   //
        {0500, directory, true, 0500},   //
        {04755, regular, true, 04755},   // set-user-ID kept with ownership
        {06755, regular, false, 0755},   // and both set-IDs dropped without it
        {01777, directory, false, 01777} // sticky needs no ownership
    };
    expect_modes(std::begin(cases), std::end(cases));
}

// A mode from an earlier writer's word: 0040, 0100, 0200 were not stored.
constexpr uint16_t partial = skorva_mode_partial;

TEST(ExtractedMode, FillsTheBitsAnEarlierWordDidNotCarry) {
    // Owner write is added in each row, group read follows others' read, and owner execute is
    // added for a directory or when group or others may execute. So 0415 gains 0200, 0040 and 0100
    // and becomes 0755, while 0410 has no read for others and becomes 0710.
    const mode_case cases[] = {
        {partial | 0404, regular, true, 0644},     // rw-r--r--
        {partial | 0400, regular, true, 0600},     // rw-------
        {partial | 0415, directory, true, 0755},   // rwxr-xr-x
        {partial | 0400, directory, true, 0700},   // a private directory can be entered
        {partial | 0415, regular, true, 0755},     // executable for others: for the owner
        {partial | 0410, regular, true, 0710},     // executable for the group
        {partial | 0000, regular, true, 0200},     // nothing stored: the owner may write
        {partial | 0006, regular, true, 0246},     // others read and write: group read
        {partial | 04415, regular, true, 04755},   // set-user-ID kept with ownership
        {partial | 06415, regular, false, 0755},   // and dropped without it
        {partial | 01437, directory, true, 01777}, // sticky, group write stored
    };
    expect_modes(std::begin(cases), std::end(cases));
}

// The special bits share the execute columns: a small s or t means execute is set beneath, a
// capital means it is not. Thus 04755 shows "rws" for the owner and 04644 shows "rwS".
TEST(ModeString, ShowsTheStoredBits) {
    EXPECT_EQ(mode_string(0644, regular), "-rw-r--r--");
    EXPECT_EQ(mode_string(0755, directory), "drwxr-xr-x");
    EXPECT_EQ(mode_string(0777, softlink), "lrwxrwxrwx");
    EXPECT_EQ(mode_string(04755, regular), "-rwsr-xr-x");
    EXPECT_EQ(mode_string(04644, regular), "-rwSr--r--");
    EXPECT_EQ(mode_string(02750, hardlink), "hrwxr-s---");
    EXPECT_EQ(mode_string(02740, directory), "drwxr-S---");
    EXPECT_EQ(mode_string(01777, directory), "drwxrwxrwt");
    EXPECT_EQ(mode_string(01776, directory), "drwxrwxrwT");
    EXPECT_EQ(mode_string(0000, fifo), "p---------");
    EXPECT_EQ(mode_string(0620, character), "crw--w----");
    EXPECT_EQ(mode_string(0660, block), "brw-rw----");
}

// Neither the partial flag nor the filled-in bits appear here: 0404 is listed as "-r-----r--"
// although extraction would give 0644. With 04415 the missing owner execute bit also turns the s
// into a capital.
TEST(ModeString, ShowsAnEarlierWordsBitsAsTheyWereRead) {
    EXPECT_EQ(mode_string(partial | 0404, regular), "-r-----r--");
    EXPECT_EQ(mode_string(partial | 0415, directory), "dr----xr-x");
    EXPECT_EQ(mode_string(partial | 04415, regular), "-r-S--xr-x");
    EXPECT_EQ(mode_string(partial | 01416, directory), "dr----xrwT");
}

} // namespace
