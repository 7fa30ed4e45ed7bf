// ASN.1 time texts to time_t and the 64-bit time wrappers.
#include <cerrno>
#include <cstdio>
#include <string>

#include <strings.h>

#include "common/src/jex_common.h"
#include "common/src/internal/jex_alloc.h"

// kMonths: each entry is matched case-insensitively against the three characters read for MMC, and
// its index plus one is the month number.
static_assert(sizeof(time_t) == 8, "time_t must be 64-bit");

namespace {

const char* const kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun", "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

// Returns true only for a nonempty run of ASCII digits, so an empty field never counts as a
// number.
bool allDigits(const std::string& s)
{
    if (s.empty())
        return false;
    for (char c : s)
        if (c < '0' || c > '9')
            return false;
    return true;
}

// The template fields found in a format, as positions into the text.
struct Fields {
    std::string year;  // 4 or 2 characters, empty when absent
    // month is set only when the format has MMC; when the format uses MM it stays 0 and only
    // monthText holds the value.
    int month = 0;     // 1-12 from MMC or MM, 0 when absent, -1 when invalid
    // monthText is always two digits when MMC matched, otherwise the raw MM slice; the other
    // fields are raw slices of the text, empty when their name is absent.
    std::string monthText, day, hour, minute, second;
};

// Finds the first place the name occurs in the format and takes the slice of text at the same
// position and length; callers compare the sizes of text and format first. Example: format
// "DD.MM.YYYY", text "31.01.2024", name "MM" is found at 3, giving "01".
std::string field(const std::string& text, const std::string& format, const char* name)
{
    size_t at = format.find(name);
    if (at == std::string::npos)
        return {};
    return text.substr(at, std::strlen(name));
}

// YYYY is looked up before YY, and MMC before MM, because the shorter name also matches inside the
// longer one. An MMC value that names no month sets month to -1 and leaves monthText empty.
Fields readFields(const std::string& text, const std::string& format)
{
    Fields f;
    f.year = field(text, format, "YYYY");
    if (f.year.empty())
        f.year = field(text, format, "YY");
    std::string mmc = field(text, format, "MMC");
    if (!mmc.empty()) {
        f.month = -1;
        for (int i = 0; i < 12; ++i)
            if (strcasecmp(mmc.c_str(), kMonths[i]) == 0)
                f.month = i + 1;
        if (f.month > 0) {
            // Writes the month as two digits, for example month 9 gives "09" and month 12 gives
            // "12".
            f.monthText = {static_cast<char>('0' + f.month / 10), static_cast<char>('0' + f.month % 10)};
        }
    } else {
        f.monthText = field(text, format, "MM");
    }
    f.day = field(text, format, "DD");
    f.hour = field(text, format, "HH");
    f.minute = field(text, format, "MI");
    f.second = field(text, format, "SS");
    return f;
}

}  // namespace

extern "C" {

time_t JEX_mktime64(struct tm* tm)
{
    // mktime reads the fields as local time and may normalise them in the caller's struct.
    return tm ? mktime(tm) : -1;
}

time_t JEX_time64(time_t* out)
{
    return time(out);
}

int JEX_gmtime64_r(const time_t* t, struct tm* out)
{
    if (!t || !out)
        return EINVAL;
    // Returns 0 on success; on failure it returns errno when that is nonzero, otherwise EOVERFLOW.
    return gmtime_r(t, out) ? 0 : (errno ? errno : EOVERFLOW);
}

int JEX_localtime64_r(const time_t* t, struct tm* out)
{
    if (!t || !out)
        return EINVAL;
    return localtime_r(t, out) ? 0 : (errno ? errno : EOVERFLOW);
}

double JEX_difftime64(time_t later, time_t earlier)
{
    return difftime(later, earlier);
}

// Accepts UTCTime (YYMMDDHHMMSSZ, 13 characters) or GeneralizedTime (YYYYMMDDHHMMSSZ, 15
// characters) as UTC, and returns -1 on any failure. Any fraction is dropped: "20240131120000.5Z"
// becomes "20240131120000Z". Offsets such as "+0100" fail the length or 'Z' check.
time_t JEX_TimeStr2time_t(const char* text)
{
    if (!text)
        return -1;
    size_t len = std::strlen(text);
    if (len > 49)
        return -1;
    std::string s(text, len);
    size_t dot = s.find('.');
    if (dot != std::string::npos)
        s = s.substr(0, dot) + "Z";
    // A 13-character text gets a century: "991231235959Z" becomes "19991231235959Z" and
    // "491231235959Z" becomes "20491231235959Z".
    if (s.size() == 13)
        s = (s[0] >= '5' ? "19" : "20") + s;  // UTCTime: YY >= 50 is 19YY
    else if (s.size() != 15)
        return -1;
    if (s[14] != 'Z' || !allDigits(s.substr(0, 14)))
        return -1;

    // Only exact calendar times count: the text must come back unchanged
    // from the time it gives (no day 31 in a 30-day month, no second 60).
    struct tm tm { };
    // stoi cannot throw here, because the first 14 characters have been checked to be digits.
    tm.tm_year = std::stoi(s.substr(0, 4)) - 1900;
    tm.tm_mon = std::stoi(s.substr(4, 2)) - 1;
    tm.tm_mday = std::stoi(s.substr(6, 2));
    tm.tm_hour = std::stoi(s.substr(8, 2));
    tm.tm_min = std::stoi(s.substr(10, 2));
    tm.tm_sec = std::stoi(s.substr(12, 2));
    // timegm normalises out-of-range fields, so "20230230000000Z" comes back as 2 March; the
    // printed form "20230302000000Z" then differs from the text and the call returns -1.
    time_t t = timegm(&tm);
    // Times before 1970 are refused, which also keeps -1 free to mean failure.
    if (t < 0)
        return -1;
    struct tm back { };
    if (JEX_gmtime64_r(&t, &back) != 0)
        return -1;
    char printed[64];
    std::snprintf(printed, sizeof printed, "%04d%02d%02d%02d%02d%02dZ", back.tm_year + 1900, back.tm_mon + 1,
                  back.tm_mday, back.tm_hour, back.tm_min, back.tm_sec);
    return s == printed ? t : -1;
}

// Builds a GeneralizedTime text from the fields and hands it to JEX_TimeStr2time_t. A missing
// month or day defaults to 01 and a missing time to 00. Example: format "DD.MM.YYYY HH:MI" with
// text "31.01.2024 12:30" gives "20240131123000Z". The fields are not checked for digits here,
// because the digit check in JEX_TimeStr2time_t rejects them. A two-digit year makes a
// 13-character text, so the 50 pivot of UTCTime applies.
time_t JEX_TimeStrFmt2time_t(const char* text, const char* format)
{
    if (!text || !format)
        return -1;
    std::string t(text), fmt(format);
    if (t.size() != fmt.size())
        return -1;
    Fields f = readFields(t, fmt);
    if (f.month < 0)
        return -1;
    std::string rest = (f.monthText.empty() ? "01" : f.monthText) + (f.day.empty() ? "01" : f.day) +
                       (f.hour.empty() ? "00" : f.hour) + (f.minute.empty() ? "00" : f.minute) +
                       (f.second.empty() ? "00" : f.second) + "Z";
    if (!f.year.empty())
        return JEX_TimeStr2time_t((f.year + rest).c_str());

    // No year: this year, or the last one when that lies in the future.
    time_t now = JEX_time64(nullptr);
    struct tm tm { };
    if (JEX_gmtime64_r(&now, &tm) != 0)
        return -1;
    int year = tm.tm_year + 1900;
    time_t r = JEX_TimeStr2time_t((std::to_string(year) + rest).c_str());
    if (r > now)
        r = JEX_TimeStr2time_t((std::to_string(year - 1) + rest).c_str());
    return r;
}

// Reads the text the same way but as local time through mktime, with no round-trip check, so
// out-of-range values are normalised rather than refused. Two-digit years pivot at 70: "69" gives
// 2069 and "70" gives 1970.
time_t JEX_LocalTimeStrFmt2time_t(const char* text, const char* format)
{
    if (!text || !format)
        return -1;
    std::string t(text), fmt(format);
    if (t.size() != fmt.size())
        return -1;
    Fields f = readFields(t, fmt);
    if (f.month < 0)
        return -1;
    // Fields must be digits: a partly read number would give a wrong time.
    for (const std::string* s : {&f.year, &f.monthText, &f.day, &f.hour, &f.minute, &f.second})
        if (!s->empty() && !allDigits(*s))
            return -1;

    struct tm tm { };
    tm.tm_mon = f.monthText.empty() ? 0 : std::stoi(f.monthText) - 1;
    tm.tm_mday = f.day.empty() ? 1 : std::stoi(f.day);
    tm.tm_hour = f.hour.empty() ? 0 : std::stoi(f.hour);
    tm.tm_min = f.minute.empty() ? 0 : std::stoi(f.minute);
    tm.tm_sec = f.second.empty() ? 0 : std::stoi(f.second);
    // A value of -1 lets mktime decide whether daylight saving time applies on that date.
    tm.tm_isdst = -1;
    if (!f.year.empty()) {
        int y = std::stoi(f.year);
        if (f.year.size() == 2)
            y += y < 70 ? 2000 : 1900;
        tm.tm_year = y - 1900;
        return JEX_mktime64(&tm);
    }

    time_t now = JEX_time64(nullptr);
    struct tm local { };
    if (JEX_localtime64_r(&now, &local) != 0)
        return -1;
    struct tm candidate = tm;
    candidate.tm_year = local.tm_year;
    time_t r = JEX_mktime64(&candidate);
    if (r > now) {
        // The candidate is copied again from tm, because mktime normalised the first one in place
        // and its changes must not carry over to the previous year.
        candidate = tm;
        candidate.tm_year = local.tm_year - 1;
        r = JEX_mktime64(&candidate);
    }
    return r;
}

// Works in 64-bit microseconds and, when diff is given, writes the result with tv_usec in [0,
// 999999]. Returns 1 when later is before earlier, otherwise 0. Null inputs return 0 and leave
// diff unchanged.
int JEX_TimevalSubtract(struct timeval* diff, const struct timeval* later, const struct timeval* earlier)
{
    if (!later || !earlier)
        return 0;
    int64_t us = (static_cast<int64_t>(later->tv_sec) - earlier->tv_sec) * 1000000 +
                 (static_cast<int64_t>(later->tv_usec) - earlier->tv_usec);
    if (diff) {
        int64_t sec = us / 1000000, rem = us % 1000000;
        // Division truncates toward zero, so a negative remainder borrows a second. Example: later
        // {5, 100} and earlier {6, 200} give us = -1000100, then sec -1 and rem -100, which become
        // sec -2 and rem 999900; the call returns 1.
        if (rem < 0) {
            rem += 1000000;
            sec -= 1;
        }
        diff->tv_sec = static_cast<time_t>(sec);
        diff->tv_usec = static_cast<suseconds_t>(rem);
    }
    return us < 0 ? 1 : 0;
}

}  // extern "C"
