/*
 * Gathers helpers for the PKI library. They cover Base64 through the JEX functions, raising
 * DuzERA2 exceptions on bad input, and hex formatting and byte helpers. Code-page conversion goes
 * through JexLogText::Convert, using the locale's codeset when no name is given. There is also
 * system-error text, reader-prefixed container names, version and time parsing and formatting, and
 * case-insensitive search.
 */
#include "pki/src/framework/Utils.h"

#include <langinfo.h>

#include <clocale>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <memory>
#include <regex>

#include "common/src/jex_common.h"
#include "crypt/src/CryptHash.h"
#include "log/LogText.h"
#include "pki/src/framework/DuzERA2Exception.h"
#include "pki/src/framework/Logger.h"
#include "pki/src/framework/PkiOwners.h"
#include "platform/win_codepage.h"
#include "platform/win_error.h"
#include "platform/win_string.h"

namespace DuzERA2Lib {

// ---- Base64 and hex ----

int Base64Encode(const unsigned char* data, std::size_t length, std::string& out, int lineMode)
{
    if (!data)
        RaiseDuzERA2Exception(102, L"in = NULL");
    if (length == 0)
        RaiseDuzERA2Exception(102, L"len = 0");
    // The length is cast to int for the encoder, so anything above INT32_MAX/2 is refused with 105
    // before the call.
    if (length > static_cast<std::size_t>(INT32_MAX / 2))
        DuzERA2Exception::ThrowStream(105, 0);
    // lineMode 0 gives one unbroken line. 1 breaks lines with CRLF, and any other value with LF,
    // each line holding 76 characters.
    const char* sep = lineMode == 0 ? nullptr : (lineMode == 1 ? "\r\n" : "\n");
    owners::MallocPtr<char> text(JEX_Base64Encode(data, static_cast<int>(length), sep ? 76 : 0, sep));
    if (!text)
        DuzERA2Exception::ThrowStream(105, 0);
    const std::size_t n = std::strlen(text.get());
    // The text is appended and out is not cleared. The return value is the number of characters
    // appended.
    out.append(text.get(), n);
    return static_cast<int>(n);
}

int Base64Encode(const ByteVector& data, std::string& out, int lineMode)
{
    if (data.empty())
        RaiseDuzERA2Exception(102, L"len = 0");
    return Base64Encode(data.data(), data.size(), out, lineMode);
}

int Base64Decode(const char* text, ByteVector& out)
{
    if (!text)
        RaiseDuzERA2Exception(102, L"in = NULL");
    // Empty text is not an error here, unlike when encoding. It returns 0 and leaves out
    // untouched.
    if (*text == '\0')
        return 0;
    int count = 0;
    owners::MallocPtr<unsigned char> bytes(JEX_Base64Decode(text, &count));
    // A null result or a negative count raises 106. Decoded bytes are appended to whatever out
    // already holds.
    if (!bytes || count < 0)
        DuzERA2Exception::ThrowStream(106, 0);
    out.insert(out.end(), bytes.get(), bytes.get() + count);
    return count;
}

int Base64Decode(const std::string& text, ByteVector& out)
{
    return Base64Decode(text.c_str(), out);
}

// Output is lower-case hex, with the separator placed before every groupSize-th byte. For {0xAB,
// 0x01, 0xFF}, group 2 and ":", the result is "ab01:ff". With a null separator or a groupSize of 0
// or less, no separators are written.
std::string BytesToHex(const unsigned char* data, std::size_t count, int groupSize, const char* separator)
{
    static const char digits[] = "0123456789abcdef";
    std::string out;
    if (!data)
        return out;
    for (std::size_t i = 0; i < count; ++i) {
        if (separator && groupSize > 0 && i > 0 && i % static_cast<std::size_t>(groupSize) == 0)
            out += separator;
        out += digits[data[i] >> 4];
        out += digits[data[i] & 0x0F];
    }
    return out;
}

int FindBytesIndex(const std::vector<ByteVector>& list, const ByteVector& bytes)
{
    for (std::size_t i = 0; i < list.size(); ++i)
        if (list[i] == bytes)
            return static_cast<int>(i);
    return -1;
}

ByteVector StringToBytes(const std::string& text)
{
    // Copying stops at the first NUL: text holding "ab", a NUL, then "c" gives two bytes.
    const char* s = text.c_str();
    return ByteVector(s, s + std::strlen(s));
}

ByteVector HashBytes(const ByteVector& data, int hashAlgorithm)
{
    JexCrypt2Lib::CryptHash hash(hashAlgorithm);
    hash.Update(data);
    ByteVector out;
    hash.Final(out);
    return out;
}

void ReverseBytes(unsigned char* data, std::size_t count)
{
    if (!data)
        return;
    // Swaps from both ends toward the middle, so count 4 swaps (0,3) and (1,2). Testing i + 1 < j
    // rather than i < j - 1 keeps count 0 from wrapping around, and counts 0 and 1 swap nothing.
    for (std::size_t i = 0, j = count; i + 1 < j; ++i, --j)
        std::swap(data[i], data[j - 1]);
}

// ---- code pages ----

namespace {

// The conversion loop is the logging library's; an empty name keeps iconv's
// own meaning here (the locale's codeset), which that library refuses.
const char* IconvName(const char* codePage)
{
    return *codePage ? codePage : nl_langinfo(CODESET);
}

}  // namespace

std::wstring ConvertToWString(const char* buffer, std::size_t length, const char* codePage)
{
    if (!buffer || !codePage)
        return std::wstring();
    // A length of 0 means the buffer is NUL-terminated.
    if (length == 0)
        length = std::strlen(buffer);
    if (length == 0)
        return std::wstring();
    // The text and a NUL after it are converted together.
    std::string input(buffer, length);
    input += '\0';
    std::string out;
    if (!JexLogText::Convert(IconvName(codePage), "wchar_t", input.data(), input.size(), out))
        return std::wstring();
    // A trailing part of a wide character, if any, is dropped by the integer division.
    const std::size_t chars = out.size() / sizeof(wchar_t);
    std::wstring result(chars, L'\0');
    std::memcpy(result.data(), out.data(), chars * sizeof(wchar_t));
    // The result is cut at the first wide NUL. This drops the appended terminator, and it also
    // cuts at any NUL inside the buffer: a buffer of "ab", NUL, "cd" with length 5 gives L"ab". A
    // failed conversion gives an empty string.
    const std::size_t nul = result.find(L'\0');
    if (nul != std::wstring::npos)
        result.resize(nul);
    return result;
}

std::wstring ConvertToWString(const char* text, const char* codePage)
{
    return text ? ConvertToWString(text, 0, codePage) : std::wstring();
}

std::wstring ConvertToWString(const std::string& text, const char* codePage)
{
    return ConvertToWString(text.c_str(), 0, codePage);
}

std::string ConvertFromWString(const wchar_t* text, const char* codePage)
{
    if (!text || !*text || !codePage)
        return std::string();
    // Every byte the converter gives is kept (zero bytes of a UTF-16 or
    // UTF-32 target too).
    std::string out;
    if (!JexLogText::Convert("wchar_t", IconvName(codePage), text, std::wcslen(text) * sizeof(wchar_t), out))
        return std::string();
    return out;
}

std::string ConvertFromWString(const std::wstring& text, const char* codePage)
{
    return ConvertFromWString(text.c_str(), codePage);
}

std::wstring NumberToWString(int value)
{
    return std::to_wstring(value);
}
std::wstring IntToWString(int value)
{
    return std::to_wstring(value);
}

// ---- system errors ----

std::string GetLastErrorAsString(std::uint32_t code)
{
    // Code 0 gives an empty string without a lookup.
    if (code == 0)
        return std::string();
    std::wstring text;
    if (!win::LookupSystemErrorText(code, text)) {
        // On a failed lookup the code is logged in hex without leading zeros, so 5 logs "0x5", and
        // the result is empty.
        char hex[16];
        std::snprintf(hex, sizeof hex, "%x", static_cast<unsigned>(code));
        Log::Warning() << "GetLastErrorAsString(): Can not get system error msg for code: 0x" << hex;
        return std::string();
    }
    // Only the first CRLF is removed.
    const std::size_t crlf = text.find(L"\r\n");
    if (crlf != std::wstring::npos)
        text.erase(crlf, 2);
    return ConvertFromWString(text, "UTF-8");
}

std::wstring GetLastErrorAsWString(std::uint32_t code)
{
    return ConvertToWString(GetLastErrorAsString(code), "UTF-8");
}

// ---- container names ----

namespace {
const std::wstring kReaderPrefix = L"\\\\.\\";
}

// Reader R becomes the prefix, then R, then a backslash. An empty reader, or one already holding
// the prefix anywhere, is returned unchanged.
std::wstring MakeReaderPrefix(const std::wstring& reader)
{
    if (reader.empty() || reader.find(kReaderPrefix) != std::wstring::npos)
        return reader;
    return kReaderPrefix + reader + L"\\";
}

std::wstring MakeFullContainerName(const std::wstring& reader, const std::wstring& container)
{
    // A container that already starts with the prefix is returned as it is, and the reader is
    // ignored.
    if (container.rfind(kReaderPrefix, 0) == 0)
        return container;
    return MakeReaderPrefix(reader) + container;
}

void SplitFullContainerName(const std::wstring& fullName, std::wstring& reader, std::wstring& container)
{
    // Without the leading prefix, the whole name is the container and the reader is cleared. With
    // it, the text up to the next backslash is the reader and the rest, minus trailing
    // backslashes, is the container. With no backslash after the reader, the container is empty.
    if (fullName.rfind(kReaderPrefix, 0) != 0) {
        reader.clear();
        container = fullName;
        return;
    }
    const std::wstring rest = fullName.substr(kReaderPrefix.size());
    const std::size_t sep = rest.find(L'\\');
    if (sep == std::wstring::npos) {
        reader = rest;
        container.clear();
        return;
    }
    reader = rest.substr(0, sep);
    container = rest.substr(sep + 1);
    while (!container.empty() && container.back() == L'\\')
        container.pop_back();
}

// ---- versions and times ----

std::vector<int> ParseVersion(const std::string& text)
{
    // The part count is the number of dots plus one. "1.2.3" gives {1,2,3}, while "1.x.3" gives
    // {1,0,0} because parsing stops at the part that is not a number.
    std::size_t parts = 1;
    for (char c : text)
        if (c == '.')
            ++parts;
    std::vector<int> result(parts, 0);
    const char* p = text.c_str();
    for (std::size_t i = 0; i < parts; ++i) {
        char* end = nullptr;
        errno = 0;
        long value = std::strtol(p, &end, 10);
        if (end == p || errno == ERANGE)
            break;  // this part and all after it stay 0
        result[i] = static_cast<int>(value);
        p = end;
        if (*p == '\0')
            break;
        ++p;  // the separator
    }
    return result;
}

bool IsVersionLower(const std::string& a, const std::string& b)
{
    // The vectors are compared element by element. "1.2" vs "1.10" compares {1,2} with {1,10} and
    // is lower. A shorter vector that is a prefix of the other, such as "1.2" against "1.2.0",
    // also counts as lower.
    return ParseVersion(a) < ParseVersion(b);
}

int DaysBetween(std::int64_t t1, std::int64_t t2)
{
    const std::int64_t diff = t2 - t1;
    std::int64_t days = diff / 86400;
    // Rounds toward negative infinity: a diff of 86399 gives 0, -1 gives -1, and -86400 gives -1.
    if (diff % 86400 != 0 && diff < 0)
        --days;
    return static_cast<int>(days);
}

std::int64_t ParseDateTime(const std::wstring& text)
{
    // Finds dd/mm/yyyy hh:mm:ss anywhere in the text. Only the day, month and year go into tm, so
    // the value is the start of that day in local time.
    static const std::wregex pattern(L".*((\\d{2})/(\\d{2})/(\\d{4}) (\\d{2}):(\\d{2}):(\\d{2})).*");
    std::wsmatch m;
    if (!std::regex_match(text, m, pattern))
        return -1;
    std::tm tm{};
    tm.tm_mday = std::stoi(m[2].str());
    tm.tm_mon = std::stoi(m[3].str()) - 1;
    tm.tm_year = std::stoi(m[4].str()) - 1900;
    tm.tm_isdst = -1;  // daylight saving as the system knows it
    const time_t t = std::mktime(&tm);
    // A date mktime cannot represent gives -1, the same value as no match.
    return t == static_cast<time_t>(-1) ? -1 : static_cast<std::int64_t>(t);
}

std::string FormatTime(std::int64_t time, bool local, const std::string& style, const std::string& localeName)
{
    const time_t t = static_cast<time_t>(time);
    std::tm tm{};
    if (local)
        localtime_r(&t, &tm);
    else
        gmtime_r(&t, &tm);
    // Any style not listed below uses the 14-digit compact form.
    const char* format = "%Y%m%d%H%M%S";
    if (style == "short")
        format = "%d.%m.%Y %H:%M:%S";
    else if (style == "long")
        format = "%A %d. %B %Y %H:%M:%S";
    else if (style == "date")
        format = "%Y-%m-%d";
    else if (style == "date2")
        format = "%d.%m.%Y";
    char buffer[128];
    std::size_t n = 0;
    // For "long", LC_TIME for the whole process is switched to localeName + ".UTF-8" so weekday
    // and month names follow that locale, then restored. The previous name is copied first because
    // a later setlocale call may overwrite the string it returned.
    if (style == "long") {
        const char* previous = std::setlocale(LC_TIME, nullptr);
        const std::string saved = previous ? previous : "C";
        std::setlocale(LC_TIME, (localeName + ".UTF-8").c_str());
        n = std::strftime(buffer, sizeof buffer, format, &tm);
        std::setlocale(LC_TIME, saved.c_str());
    } else {
        n = std::strftime(buffer, sizeof buffer, format, &tm);
    }
    // strftime returns 0 when the text does not fit in 128 bytes, which gives an empty string.
    return std::string(buffer, n);
}

std::string FormatTime(std::int64_t time, const std::string& style, bool local)
{
    return FormatTime(time, local, style, std::string());
}

// ---- search ----

int FindNoCase(const std::wstring& text, const std::wstring& pattern, const std::locale& /*loc*/)
{
    // A pattern longer than the text gives -1, and an empty pattern gives 0. The locale argument
    // is not read.
    if (pattern.size() > text.size())
        return -1;
    if (pattern.empty())
        return 0;
    const std::wstring t = win::ToUpper(text);
    const std::wstring p = win::ToUpper(pattern);
    const std::size_t pos = t.find(p);
    return pos == std::wstring::npos ? -1 : static_cast<int>(pos);
}

namespace {
// Only the bytes a to z change, so UTF-8 multi-byte letters are left as they are.
std::string AsciiUpper(std::string text)
{
    for (char& c : text)
        if (c >= 'a' && c <= 'z')
            c = static_cast<char>(c - 'a' + 'A');
    return text;
}
}  // namespace

// Narrow texts fold ASCII letters only, as the "C" locale does; positions
// stay byte positions.
int FindNoCaseA(const std::string& text, const std::string& pattern)
{
    // An empty pattern is found at 0.
    if (pattern.size() > text.size())
        return -1;
    const std::size_t pos = AsciiUpper(text).find(AsciiUpper(pattern));
    return pos == std::string::npos ? -1 : static_cast<int>(pos);
}

int CompareNoCase(const std::wstring& a, const std::wstring& b)
{
    return win::CompareNoCase(a, b);
}

int CompareNoCaseA(const std::string& a, const std::string& b)
{
    // The compare result is reduced to -1, 0 or 1.
    const int r = AsciiUpper(a).compare(AsciiUpper(b));
    return r < 0 ? -1 : (r > 0 ? 1 : 0);
}

}  // namespace DuzERA2Lib
