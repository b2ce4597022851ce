/*
 * Turns command-line text into the numbers an archive stores: times as seconds since the epoch,
 * owners as 32-bit ids. Each parser tries the plain number first and a date or a system name only
 * when that fails, so text made of digits is read as a number if it fits. The calendar parser
 * walks the text with one shared position that each field advances, and accepts it only when the
 * position ends at the end of the text.
 */
#include "dates.h"

#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string_view>
#include <vector>

namespace {

// Digits only, at most 20 of them, as a number; nullopt otherwise or on
// overflow.
std::optional<uint64_t> decimal(std::string_view s) {
    // 20 digits are enough for the largest 64-bit value, 18446744073709551615.
    if (s.empty() || s.size() > 20)
        return std::nullopt;
    uint64_t n = 0;
    for (const char c : s) {
        if (c < '0' || c > '9')
            return std::nullopt;
        const uint64_t d = (uint64_t)(c - '0');
        // The limit is rearranged so that the test itself cannot overflow: after
        // 1844674407370955161 a digit 5 still fits, but a 6 lowers the bound to
        // 1844674407370955160 and is refused.
        if (n > (UINT64_MAX - d) / 10)
            return std::nullopt;
        n = n * 10 + d;
    }
    return n;
}

// A field of exactly `width` digits at `at`, advancing it.
std::optional<int> field(std::string_view s, size_t &at, size_t width) {
    if (at + width > s.size())
        return std::nullopt;
    const auto n = decimal(s.substr(at, width));
    if (!n)
        return std::nullopt;
    at += width;
    return (int)*n;
}

bool is_leap(int64_t y) {
    return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
}

int days_in_month(int64_t y, int m) {
    static constexpr int days[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    return m == 2 && is_leap(y) ? 29 : days[m - 1];
}

// Days from 1970-01-01 to the civil date y-m-d (proleptic Gregorian).
int64_t days_from_civil(int64_t y, int m, int d) {
    // The year is counted from March, which puts the leap day last; January and February belong to
    // the year before.
    y -= m <= 2;
    // An era is 400 years, or 146097 days. Subtracting 399 makes the division round down for a
    // negative year, which January of year 0 becomes.
    const int64_t era = (y >= 0 ? y : y - 399) / 400;
    const int64_t yoe = y - era * 400;
    const int64_t doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
    const int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    // For 1970-01-01 the year is 1969, so era 4, yoe 369, doy 306 and doe 135080; 584388 + 135080
    // - 719468 gives 0.
    return era * 146097 + doe - 719468;
}

// `YYYY-MM-DD[THH:MM[:SS]][Z|+HH:MM|-HH:MM]` as seconds since the epoch,
// which may be negative.
std::optional<int64_t> calendar_date(std::string_view s) {
    size_t at = 0;
    const auto y = field(s, at, 4);
    if (!y || at >= s.size() || s[at++] != '-')
        return std::nullopt;
    const auto mo = field(s, at, 2);
    if (!mo || at >= s.size() || s[at++] != '-')
        return std::nullopt;
    const auto d = field(s, at, 2);
    // The month is checked before the day, because days_in_month uses it as an array index.
    if (!d || *mo < 1 || *mo > 12 || *d < 1 || *d > days_in_month(*y, *mo))
        return std::nullopt;
    int h = 0, mi = 0, sec = 0;
    if (at < s.size() && (s[at] == 'T' || s[at] == ' ')) {
        at++;
        const auto hh = field(s, at, 2);
        if (!hh || at >= s.size() || s[at++] != ':')
            return std::nullopt;
        const auto mm = field(s, at, 2);
        if (!mm)
            return std::nullopt;
        h = *hh;
        mi = *mm;
        if (at < s.size() && s[at] == ':') {
            at++;
            const auto ss = field(s, at, 2);
            if (!ss)
                return std::nullopt;
            sec = *ss;
        }
        // A leap second written as :60 is refused.
        if (h > 23 || mi > 59 || sec > 59)
            return std::nullopt;
    }
    // The offset may also follow a bare date, which then means midnight in that zone.
    int64_t offset = 0;
    if (at < s.size() && s[at] == 'Z') {
        at++;
    } else if (at < s.size() && (s[at] == '+' || s[at] == '-')) {
        const int sign = s[at++] == '-' ? -1 : 1;
        const auto oh = field(s, at, 2);
        if (!oh || at >= s.size() || s[at++] != ':')
            return std::nullopt;
        const auto om = field(s, at, 2);
        if (!om || *oh > 23 || *om > 59)
            return std::nullopt;
        offset = sign * ((int64_t)*oh * 3600 + (int64_t)*om * 60);
    }
    if (at != s.size())
        return std::nullopt;
    // Local time is ahead of UTC by the offset, so it is subtracted: 02:00+02:00 is 00:00 UTC.
    return days_from_civil(*y, *mo, *d) * 86400 + h * 3600 + mi * 60 + sec - offset;
}

template <typename Entry>
std::optional<uint32_t> id_or_name(const std::string &text, std::string *why, const char *kind,
                                   Entry *(*lookup)(const char *), uint32_t Entry::*id) {
    // A number wins over a name, so a user whose name is all digits is not looked up unless the
    // number overflows 64 bits.
    if (const auto n = decimal(text)) {
        if (*n <= UINT32_MAX)
            return (uint32_t)*n;
        *why = std::string("expected a ") + kind + " name or a number from 0 to 4294967295";
        return std::nullopt;
    }
    errno = 0;
    if (!text.empty()) {
        if (const Entry *e = lookup(text.c_str()))
            return e->*id;
    }
    *why = std::string("no ") + kind + " '" + text + "' on this system";
    return std::nullopt;
}

} // namespace

std::optional<uint64_t> parse_date(const std::string &text, std::string *why) {
    // The first character decides, so a file called 2024 has to be given as ./2024.
    if (!text.empty() && (text[0] == '/' || text[0] == '.')) {
        struct stat st;
        if (stat(text.c_str(), &st) != 0) {
            *why = strerror(errno);
            return std::nullopt;
        }
        if (st.st_mtim.tv_sec < 0) {
            *why = "its time is before 1970";
            return std::nullopt;
        }
        return (uint64_t)st.st_mtim.tv_sec;
    }
    const std::string_view s = text;
    // Digits alone are seconds, not a compact date: 20240101 is a day in August 1970.
    if (const auto n = decimal(s.starts_with('@') ? s.substr(1) : s))
        return *n;
    if (const auto t = calendar_date(s)) {
        if (*t >= 0)
            return (uint64_t)*t;
        *why = "times before 1970 cannot be stored";
        return std::nullopt;
    }
    *why = "expected @SECONDS, YYYY-MM-DD[THH:MM[:SS]][Z|+HH:MM] or a file that starts with "
           "'/' or '.'";
    return std::nullopt;
}

std::optional<uint32_t> parse_owner(const std::string &text, std::string *why) {
    return id_or_name<passwd>(text, why, "user", getpwnam, &passwd::pw_uid);
}

std::optional<uint32_t> parse_group(const std::string &text, std::string *why) {
    return id_or_name<group>(text, why, "group", getgrnam, &group::gr_gid);
}
