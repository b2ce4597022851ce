// How names are shown in listings and messages: one table of bytes and what
// is printed for them.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "report.h"

namespace {

struct shown_case {
    std::string stored;
    std::string shown;
};

TEST(Printable, EscapesControlsAndBytesOfNoCharacter) {
    using namespace std::string_literals;
    const shown_case cases[] = {
        // Plain ASCII and whole UTF-8 characters pass.
        {"plain name.txt", "plain name.txt"},
        {"caf\xc3\xa9/\xe2\x82\xac/\xf0\x9f\x98\x80", "caf\xc3\xa9/\xe2\x82\xac/\xf0\x9f\x98\x80"},
        {"\xc2\xa0nbsp", "\xc2\xa0nbsp"},         // U+00A0, the first after C1
        {"\xef\xbf\xbd", "\xef\xbf\xbd"},         // U+FFFD
        {"\xf4\x8f\xbf\xbf", "\xf4\x8f\xbf\xbf"}, // U+10FFFF, the last
        // C0 controls, DEL and the backslash.
        {"a\nb\tc\\d", "a\\nb\\tc\\\\d"},
        {"\x01\x1b[2J\r\x7f", "\\001\\033[2J\\015\\177"},
        {"nul\0x"s, "nul\\000x"},
        // C1 controls, raw and encoded as characters.
        {"\x80\x9b\x9f", "\\200\\233\\237"},
        {"\xc2\x80\xc2\x9b[31m\xc2\x9f", "\\302\\200\\302\\233[31m\\302\\237"},
        // Bytes of no well-formed sequence, one escape each.
        {"\xff\xfe", "\\377\\376"},
        {"\xc3", "\\303"},                            // cut at the end
        {"\xc3x", "\\303x"},                          // no continuation
        {"\xe2\x82", "\\342\\202"},                   // cut three-byte sequence
        {"\xc0\xaf", "\\300\\257"},                   // overlong '/'
        {"\xe0\x80\xaf", "\\340\\200\\257"},          // overlong, three bytes
        {"\xed\xa0\x80", "\\355\\240\\200"},          // a surrogate
        {"\xf4\x90\x80\x80", "\\364\\220\\200\\200"}, // above U+10FFFF
        {"\xf8\x88\x80\x80\x80", "\\370\\210\\200\\200\\200"},
        {"ok\xe9\xc3\xa9", "ok\\351\xc3\xa9"}, // Latin-1 beside UTF-8
    };
    for (const shown_case &c : cases)
        EXPECT_EQ(printable(c.stored), c.shown) << c.shown;
}

// The library's one diagnostic reaches standard error in the command's form.
TEST(LibraryDiagnostic, HasTheFormOfEveryMessage) {
    unsigned char record[8 + 1 + 3] = {10, 0, 0, 0, 0, 0, 0, 0, skip, 'a', 'b', 'c'};
    FILE *stream = fmemopen(record, sizeof record, "r");
    ASSERT_NE(stream, nullptr);
    skorva_set_diagnostic_sink(report_library_diagnostic, nullptr);
    testing::internal::CaptureStderr();
    skorva_file file{};
    EXPECT_EQ(skorva_load_file(stream, &file), skorva_short);
    const std::string shown = testing::internal::GetCapturedStderr();
    skorva_set_diagnostic_sink(skorva_diagnostic_to_stderr, nullptr);
    fclose(stream);
    EXPECT_EQ(shown, "skorva: contents: read short: 3 of 10 bytes\n");
}

} // namespace
