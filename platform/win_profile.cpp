/*
 * Reads INI-style profile files for GetPrivateProfileStringW and GetPrivateProfileIntW. Every
 * lookup reads the whole file (up to 4 MiB), decodes it as UTF-16LE with a byte-order mark, UTF-8
 * or the ANSI code page, and parses it into sections of key/value entries. Nothing is cached, so
 * each call sees the file as it is at that moment. Section and key names match without regard to
 * case, and the first match wins. A failed lookup sets the last error, and the string function
 * still copies the default.
 */
#include "platform/win_profile.h"

#include <cstring>
#include <cwchar>
#include <optional>
#include <string>
#include <vector>

#include "platform/internal/EntryGuard.h"
#include "platform/win_codepage.h"
#include "platform/win_error.h"
#include "platform/win_file.h"
#include "platform/win_layerlog.h"
#include "platform/win_root.h"
#include "platform/win_string.h"

namespace win {

namespace {

struct Entry {
    std::wstring key;
    std::wstring value;
};
struct Section {
    std::wstring name;
    std::vector<Entry> entries;
};

std::wstring_view Trim(std::wstring_view s)
{
    auto blank = [](wchar_t c) { return c == L' ' || c == L'\t' || c == L'\r' || c == L'\n'; };
    while (!s.empty() && blank(s.front()))
        s.remove_prefix(1);
    while (!s.empty() && blank(s.back()))
        s.remove_suffix(1);
    return s;
}

std::filesystem::path ProfilePath(LPCWSTR fileName)
{
    // A null name means win.ini. A name with no forward slash resolves under the platform root's
    // windows folder, so "app.ini" becomes <root>/windows/app.ini.
    std::wstring name = fileName ? fileName : L"win.ini";
    // A bare name lives in the Windows folder; here that is a folder of the
    // platform root.
    if (name.find(L'/') == std::wstring::npos)
        return PlatformRoot() / "windows" / ToPath(name);
    return ToPath(name);
}

std::wstring DecodeFile(const std::string& bytes)
{
    // UTF-16LE after its byte-order mark: each byte pair is one code unit, and a high surrogate
    // followed by a low one is joined, so D83D DE00 gives 0x1F600. An odd final byte is dropped.
    if (bytes.size() >= 2 && static_cast<unsigned char>(bytes[0]) == 0xFF &&
        static_cast<unsigned char>(bytes[1]) == 0xFE) {
        std::wstring out;
        for (std::size_t i = 2; i + 1 < bytes.size(); i += 2) {
            auto u = static_cast<char32_t>(static_cast<unsigned char>(bytes[i]) |
                                           (static_cast<unsigned char>(bytes[i + 1]) << 8));
            if (u >= 0xD800 && u <= 0xDBFF && i + 3 < bytes.size()) {
                auto lo = static_cast<char32_t>(static_cast<unsigned char>(bytes[i + 2]) |
                                                (static_cast<unsigned char>(bytes[i + 3]) << 8));
                if (lo >= 0xDC00 && lo <= 0xDFFF) {
                    out.push_back(static_cast<wchar_t>(0x10000 + ((u - 0xD800) << 10) + (lo - 0xDC00)));
                    i += 2;
                    continue;
                }
            }
            out.push_back(static_cast<wchar_t>(u));
        }
        return out;
    }
    LastErrorKeeper keep;
    std::string_view body(bytes);
    // A UTF-8 byte-order mark is stripped and the rest decoded as UTF-8.
    if (body.size() >= 3 && body.substr(0, 3) == "\xEF\xBB\xBF")
        return ToWide(body.substr(3), CP_UTF8);
    if (body.empty())
        return {};
    // Valid UTF-8 is read as such; anything else is taken as ANSI.
    if (MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, body.data(), static_cast<int>(body.size()), nullptr, 0) > 0)
        return ToWide(body, CP_UTF8);
    return ToWide(body, CP_ACP);
}

std::vector<Section> Parse(const std::wstring& text)
{
    std::vector<Section> sections;
    std::size_t pos = 0;
    // The <= lets a last line without a newline be parsed; text ending in a newline yields one
    // more empty line, which is skipped.
    while (pos <= text.size()) {
        std::size_t eol = text.find(L'\n', pos);
        if (eol == std::wstring::npos)
            eol = text.size();
        std::wstring_view line = Trim(std::wstring_view(text).substr(pos, eol - pos));
        pos = eol + 1;
        // Blank lines and lines starting with ';' are comments.
        if (line.empty() || line[0] == L';')
            continue;
        if (line[0] == L'[') {
            // A header with no ']' takes the rest of the line as its name. A repeated name adds
            // another section, and FindSection returns the first one.
            auto close = line.find(L']');
            std::wstring_view name =
                line.substr(1, close == std::wstring_view::npos ? std::wstring_view::npos : close - 1);
            sections.push_back(Section{std::wstring(Trim(name)), {}});
            continue;
        }
        // Lines before the first section, and lines without '=', are ignored.
        if (sections.empty())
            continue;
        auto eq = line.find(L'=');
        if (eq == std::wstring_view::npos)
            continue;
        std::wstring_view value = Trim(line.substr(eq + 1));
        // One matching pair of quotes around a value is removed, so "a b" becomes a b; mismatched
        // quotes are kept.
        if (value.size() >= 2 && (value.front() == L'"' || value.front() == L'\'') && value.back() == value.front())
            value = value.substr(1, value.size() - 2);
        sections.back().entries.push_back(Entry{std::wstring(Trim(line.substr(0, eq))), std::wstring(value)});
    }
    return sections;
}

// What a profile file can hold at most (settings of kilobytes); a larger
// one is never read.
constexpr std::size_t kProfileFileLimit = std::size_t{4} << 20;

// Reads the file; false (last error set) when it cannot be read.
bool Load(LPCWSTR fileName, std::vector<Section>& sections)
{
    std::string bytes;
    const std::filesystem::path path = ProfilePath(fileName);
    if (!ReadFileBytes(path, bytes, kProfileFileLimit)) {
        if (GetLastError() == ERROR_FILE_TOO_LARGE)
            LogLayerEventOnce("The profile file '" + path.string() +
                              "' is not read: " + TooLargeReason(kProfileFileLimit));
        return false;
    }
    sections = Parse(DecodeFile(bytes));
    return true;
}

const Section* FindSection(const std::vector<Section>& sections, std::wstring_view name)
{
    for (const auto& s : sections)
        if (EqualsNoCase(s.name, name))
            return &s;
    return nullptr;
}

std::optional<std::wstring> Lookup(LPCWSTR app, LPCWSTR key, LPCWSTR fileName)
{
    std::vector<Section> sections;
    if (!Load(fileName, sections))
        return std::nullopt;
    if (const Section* s = FindSection(sections, app)) {
        for (const auto& e : s->entries)
            if (EqualsNoCase(e.key, key))
                return e.value;
    }
    // A missing section or key reports ERROR_FILE_NOT_FOUND.
    SetLastError(ERROR_FILE_NOT_FOUND);
    return std::nullopt;
}

DWORD CopyValue(const std::wstring& value, LPWSTR buffer, DWORD nSize)
{
    // The caller rejects nSize 0, so nSize - 1 cannot wrap. A long value is cut: nSize 4 and
    // "hello" give "hel", return 3 and set ERROR_MORE_DATA.
    if (value.size() > nSize - 1) {
        std::wmemcpy(buffer, value.data(), nSize - 1);
        buffer[nSize - 1] = L'\0';
        SetLastError(ERROR_MORE_DATA);
        return nSize - 1;
    }
    std::wmemcpy(buffer, value.data(), value.size());
    buffer[value.size()] = L'\0';
    return static_cast<DWORD>(value.size());
}

DWORD CopyList(const std::vector<std::wstring>& names, LPWSTR buffer, DWORD nSize)
{
    std::wstring all;
    for (const auto& n : names) {
        all += n;
        all.push_back(L'\0');
    }
    // Each name is followed by a NUL, and one more ends the list. Names a and bc give a\0bc\0\0
    // and return 5 when nSize is at least 6.
    if (all.size() + 1 <= nSize) {
        std::wmemcpy(buffer, all.data(), all.size());
        buffer[all.size()] = L'\0';
        return static_cast<DWORD>(all.empty() ? 0 : all.size());
    }
    // Cut: the list still ends in two NULs.
    if (nSize < 2) {
        buffer[0] = L'\0';
        return 0;
    }
    // Keeps nSize - 2 characters plus two NULs, even if that cuts a name in the middle.
    std::wmemcpy(buffer, all.data(), nSize - 2);
    buffer[nSize - 2] = L'\0';
    buffer[nSize - 1] = L'\0';
    SetLastError(ERROR_MORE_DATA);
    return nSize - 2;
}

}  // namespace

DWORD GetPrivateProfileStringW(LPCWSTR appName, LPCWSTR keyName, LPCWSTR defaultValue, LPWSTR buffer, DWORD nSize,
                               LPCWSTR fileName)
try {
    const guard::InLayer inLayer;
    if (buffer == nullptr || nSize == 0) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return 0;
    }
    // A null section lists section names, and a null key lists the section's keys. An unreadable
    // file or a missing section gives an empty list.
    if (appName == nullptr || keyName == nullptr) {
        std::vector<Section> sections;
        std::vector<std::wstring> names;
        if (Load(fileName, sections)) {
            if (appName == nullptr) {
                for (const auto& s : sections)
                    names.push_back(s.name);
            } else if (const Section* s = FindSection(sections, appName)) {
                for (const auto& e : s->entries)
                    names.push_back(e.key);
            }
        }
        return CopyList(names, buffer, nSize);
    }
    std::optional<std::wstring> value = Lookup(appName, keyName, fileName);
    if (!value) {
        // The default loses its trailing blanks, as on Windows.
        std::wstring def = defaultValue ? defaultValue : L"";
        // Only trailing spaces are removed; tabs stay.
        while (!def.empty() && def.back() == L' ')
            def.pop_back();
        LastErrorKeeper keep;  // report why the default was taken
        return CopyValue(def, buffer, nSize);
    }
    return CopyValue(*value, buffer, nSize);
} catch (...) {
    if (buffer && nSize)
        buffer[0] = L'\0';
    return guard::Win32Failure<DWORD>("GetPrivateProfileStringW", 0);
}

UINT GetPrivateProfileIntW(LPCWSTR appName, LPCWSTR keyName, INT defaultValue, LPCWSTR fileName)
try {
    const guard::InLayer inLayer;
    if (appName == nullptr || keyName == nullptr) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return static_cast<UINT>(defaultValue);
    }
    std::optional<std::wstring> value = Lookup(appName, keyName, fileName);
    if (!value)
        return static_cast<UINT>(defaultValue);
    // An optional sign, then hex after 0x or decimal digits, stopping at the first other
    // character, so "12abc" gives 12. Overflow wraps modulo 2^32, and a minus negates, so "-1"
    // gives 0xFFFFFFFF.
    const wchar_t* p = value->c_str();
    bool negative = false;
    if (*p == L'-' || *p == L'+')
        negative = *p++ == L'-';
    std::uint32_t v = 0;
    if (p[0] == L'0' && (p[1] == L'x' || p[1] == L'X')) {
        p += 2;
        for (;; ++p) {
            int d;
            if (*p >= L'0' && *p <= L'9')
                d = *p - L'0';
            else if (*p >= L'a' && *p <= L'f')
                d = *p - L'a' + 10;
            else if (*p >= L'A' && *p <= L'F')
                d = *p - L'A' + 10;
            else
                break;
            v = v * 16 + static_cast<std::uint32_t>(d);
        }
    } else {
        for (; *p >= L'0' && *p <= L'9'; ++p)
            v = v * 10 + static_cast<std::uint32_t>(*p - L'0');
    }
    return negative ? static_cast<UINT>(0u - v) : static_cast<UINT>(v);
} catch (...) {
    // On an exception the default comes back, as it does for a missing key.
    return guard::Win32Failure<UINT>("GetPrivateProfileIntW", static_cast<UINT>(defaultValue));
}

}  // namespace win
