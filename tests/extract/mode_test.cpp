// The permission bits extraction gives an entry: the stored bits, the fill of
// an earlier writer's word, and the set-ID bits only with the stored owner.
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <iterator>

#include "extract_entry.h"

namespace {

struct mode_case {
    uint16_t stored; // the mode as loaded
    skorva_filetype kind;
    bool owned;
    mode_t want;
};

void expect_modes(const mode_case *begin, const mode_case *end) {
    for (const mode_case *c = begin; c != end; ++c)
        EXPECT_EQ(extract_mode(c->stored, c->kind, c->owned), c->want)
            << std::oct << c->stored << " kind " << c->kind;
}

TEST(ExtractMode, GivesBackTheBitsAsStored) {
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

TEST(ExtractMode, FillsTheBitsAnEarlierWordDidNotCarry) {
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

} // namespace
