// Member names and mode strings: the rules create applies and list shows.
#include <gtest/gtest.h>

#include <iterator>

#include "member.h"

namespace {

TEST(NameSelected, ExactNameOrEverythingBeneath) {
    EXPECT_TRUE(name_selected("a", "a"));
    EXPECT_TRUE(name_selected("a/b", "a"));
    EXPECT_TRUE(name_selected("a/b/c", "a/b"));
    // Sharing leading characters is not enough: "ab" starts with "a", but no slash follows the
    // selected name.
    EXPECT_FALSE(name_selected("ab", "a"));
    // Selection runs downward only, so naming a child does not select its parent.
    EXPECT_FALSE(name_selected("a", "a/b"));
}

// A mode from an earlier writer's word: 0040, 0100, 0200 were not stored.
constexpr uint16_t partial = skorva_mode_partial;

TEST(ModeString, ShowsTheStoredBits) {
    EXPECT_EQ(mode_string(0644, regular), "-rw-r--r--");
    EXPECT_EQ(mode_string(0755, directory), "drwxr-xr-x");
    EXPECT_EQ(mode_string(0777, softlink), "lrwxrwxrwx");
    EXPECT_EQ(mode_string(04755, regular), "-rwsr-xr-x");
    // 04644 has setuid without owner execute (0100), so the third place shows a capital S instead
    // of s.
    EXPECT_EQ(mode_string(04644, regular), "-rwSr--r--");
    EXPECT_EQ(mode_string(02750, hardlink), "hrwxr-s---");
    EXPECT_EQ(mode_string(02740, directory), "drwxr-S---");
    EXPECT_EQ(mode_string(01777, directory), "drwxrwxrwt");
    // The last digit 6 lacks execute for others, so the sticky bit shows as T, where 01777 gives
    // t.
    EXPECT_EQ(mode_string(01776, directory), "drwxrwxrwT");
    EXPECT_EQ(mode_string(0000, fifo), "p---------");
    EXPECT_EQ(mode_string(0620, character), "crw--w----");
    EXPECT_EQ(mode_string(0660, block), "brw-rw----");
}

TEST(ModeString, ShowsAnEarlierWordsBitsAsTheyWereRead) {
    EXPECT_EQ(mode_string(partial | 0404, regular), "-r-----r--");
    EXPECT_EQ(mode_string(partial | 0415, directory), "dr----xr-x");
    // The partial flag adds no character of its own; with 0100 absent, setuid shows as S.
    EXPECT_EQ(mode_string(partial | 04415, regular), "-r-S--xr-x");
    EXPECT_EQ(mode_string(partial | 01416, directory), "dr----xrwT");
}

} // namespace
