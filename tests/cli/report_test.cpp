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

// Sizes as `ls -lh` printed them for files of these sizes (GNU coreutils 9).
TEST(HumanSize, AsLsShowsThem) {
    const std::pair<uint64_t, const char *> cases[] = {
        {0, "0"},
        {1, "1"},
        {1023, "1023"},
        {1024, "1.0K"},
        {1025, "1.1K"},
        {1126, "1.1K"},
        {1127, "1.2K"},
        {1536, "1.5K"},
        {10239, "10K"},
        {10240, "10K"},
        {10241, "11K"},
        {1047552, "1023K"},
        {1047553, "1.0M"},
        {1048575, "1.0M"},
        {1048576, "1.0M"},
        {1048577, "1.1M"},
        {9437185, "9.1M"},
        {10485759, "10M"},
        {10485760, "10M"},
        {1047527424, "999M"},
        {1073741823, "1.0G"},
        {5368709123, "5.1G"},
        {10737418239, "10G"},
        {1098437886976, "1.0T"},
        {3298534883329, "3.1T"},
        {16492674416640, "15T"},
        {uint64_t{1} << 60, "1.0E"},
        {UINT64_MAX, "16E"},
    };
    for (const auto &[size, shown] : cases)
        EXPECT_EQ(human_size(size), shown) << size;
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
