/*
 * Converts text between wchar_t and the two code pages the layer supports, windows-1250 and UTF-8,
 * with Win32's calling rules, and between named charsets through iconv. Code page 1250 goes
 * through a fixed upper-half table and a reverse map built on first use. UTF-8 goes through a
 * hand-written decoder and encoder that put U+FFFD in place of broken input unless the caller asks
 * for an error. The ANSI code page is resolved once, from JEX_ANSI_CODEPAGE or defaulting to 1250,
 * and is shared through an atomic that SetACP can overwrite. ToWide and ToMultiByte wrap the
 * Win32-style calls in a size pass followed by a fill pass.
 */
#include "platform/win_codepage.h"

#include <iconv.h>
#include <langinfo.h>
#include <strings.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include <unordered_map>
#include <vector>

#include "platform/internal/EntryGuard.h"
#include "platform/win_error.h"

namespace win {

namespace {

// windows-1250, upper half. Bytes Windows leaves undefined (0x81, 0x83, 0x88,
// 0x90, 0x98) map to the same code point, as Windows' own table does, so
// every byte survives a round trip. The lower half is ASCII.
constexpr char16_t kCp1250High[128] = {
    0x20AC, 0x0081, 0x201A, 0x0083, 0x201E, 0x2026, 0x2020, 0x2021,  // 80
    0x0088, 0x2030, 0x0160, 0x2039, 0x015A, 0x0164, 0x017D, 0x0179,  // 88
    0x0090, 0x2018, 0x2019, 0x201C, 0x201D, 0x2022, 0x2013, 0x2014,  // 90
    0x0098, 0x2122, 0x0161, 0x203A, 0x015B, 0x0165, 0x017E, 0x017A,  // 98
    0x00A0, 0x02C7, 0x02D8, 0x0141, 0x00A4, 0x0104, 0x00A6, 0x00A7,  // A0
    0x00A8, 0x00A9, 0x015E, 0x00AB, 0x00AC, 0x00AD, 0x00AE, 0x017B,  // A8
    0x00B0, 0x00B1, 0x02DB, 0x0142, 0x00B4, 0x00B5, 0x00B6, 0x00B7,  // B0
    0x00B8, 0x0105, 0x015F, 0x00BB, 0x013D, 0x02DD, 0x013E, 0x017C,  // B8
    0x0154, 0x00C1, 0x00C2, 0x0102, 0x00C4, 0x0139, 0x0106, 0x00C7,  // C0
    0x010C, 0x00C9, 0x0118, 0x00CB, 0x011A, 0x00CD, 0x00CE, 0x010E,  // C8
    0x0110, 0x0143, 0x0147, 0x00D3, 0x00D4, 0x0150, 0x00D6, 0x00D7,  // D0
    0x0158, 0x016E, 0x00DA, 0x0170, 0x00DC, 0x00DD, 0x0162, 0x00DF,  // D8
    0x0155, 0x00E1, 0x00E2, 0x0103, 0x00E4, 0x013A, 0x0107, 0x00E7,  // E0
    0x010D, 0x00E9, 0x0119, 0x00EB, 0x011B, 0x00ED, 0x00EE, 0x010F,  // E8
    0x0111, 0x0144, 0x0148, 0x00F3, 0x00F4, 0x0151, 0x00F6, 0x00F7,  // F0
    0x0159, 0x016F, 0x00FA, 0x0171, 0x00FC, 0x00FD, 0x0163, 0x02D9,  // F8
};

// Maps each upper-half code point back to its byte; the function-local static is built once, on
// first use.
const std::unordered_map<wchar_t, unsigned char>& ReverseTable()
{
    static const std::unordered_map<wchar_t, unsigned char> table = [] {
        std::unordered_map<wchar_t, unsigned char> t;
        for (int i = 0; i < 128; ++i)
            t.emplace(static_cast<wchar_t>(kCp1250High[i]), static_cast<unsigned char>(0x80 + i));
        return t;
    }();
    return table;
}

// 0 means not yet resolved; any other value is the ANSI code page every later call returns.
std::atomic<UINT> g_acp{0};

// The environment variable can only switch to UTF-8: it must parse in decimal to exactly CP_UTF8,
// and any other text or number leaves 1250.
UINT ResolveAcp()
{
    UINT cp = g_acp.load();
    if (cp != 0)
        return cp;
    cp = CP_1250;
    if (const char* env = std::getenv("JEX_ANSI_CODEPAGE")) {
        unsigned long v = std::strtoul(env, nullptr, 10);
        if (v == CP_UTF8)
            cp = CP_UTF8;
    }
    UINT expected = 0;
    // Fails when another thread or SetACP stored first; the load then returns that stored value,
    // so every caller sees one code page.
    g_acp.compare_exchange_strong(expected, cp);
    return g_acp.load();
}

// Returns 0 for an unsupported code page.
UINT Resolve(UINT codePage)
{
    // The OEM code page follows the same choice as the ANSI one.
    if (codePage == CP_ACP || codePage == CP_OEMCP)
        return ResolveAcp();
    if (codePage == CP_1250 || codePage == CP_UTF8)
        return codePage;
    return 0;
}

constexpr wchar_t kReplacement = 0xFFFD;

// Negative wchar_t values become large unsigned numbers here and fail the range check.
bool IsValidScalar(wchar_t c)
{
    auto v = static_cast<std::uint32_t>(c);
    return v <= 0x10FFFF && !(v >= 0xD800 && v <= 0xDFFF);
}

// Decodes one UTF-8 sequence at `p` (n bytes available). Returns the number
// of bytes consumed (at least 1) and the code point, or -1 in `cp` when the
// sequence is invalid (then only the bytes of the broken prefix are taken).
std::size_t DecodeUtf8(const unsigned char* p, std::size_t n, long& cp)
{
    unsigned char b = p[0];
    if (b < 0x80) {
        cp = b;
        return 1;
    }
    std::size_t len;
    std::uint32_t v;
    std::uint32_t min;
    // C0 and C1 are left out because they could only start overlong two-byte forms. F5 to FF would
    // exceed U+10FFFF, and a stray continuation byte is invalid; each of these consumes 1 byte.
    if (b >= 0xC2 && b <= 0xDF) {
        len = 2;
        v = b & 0x1F;
        min = 0x80;
    } else if (b >= 0xE0 && b <= 0xEF) {
        len = 3;
        v = b & 0x0F;
        min = 0x800;
    } else if (b >= 0xF0 && b <= 0xF4) {
        len = 4;
        v = b & 0x07;
        min = 0x10000;
    } else {
        cp = -1;
        return 1;
    }
    std::size_t i = 1;
    for (; i < len; ++i) {
        // A truncated or interrupted sequence consumes only the bytes read so far. E2 82 41
        // returns 2 with cp -1, and the 41 is then decoded as 'A'.
        if (i >= n || (p[i] & 0xC0) != 0x80) {
            cp = -1;
            return i;
        }
        v = (v << 6) | (p[i] & 0x3F);
        // Reject overlong forms, surrogates and values above U+10FFFF as early
        // as the second byte, so the next sequence starts at the right place.
        if (i == 1) {
            // E0 needs a second byte of at least A0 (else overlong), ED at most 9F (else a
            // surrogate), F0 at least 90 (else overlong) and F4 at most 8F (else above U+10FFFF).
            // Returning 1 lets the second byte start the next sequence.
            if ((b == 0xE0 && p[1] < 0xA0) || (b == 0xED && p[1] > 0x9F) || (b == 0xF0 && p[1] < 0x90) ||
                (b == 0xF4 && p[1] > 0x8F)) {
                cp = -1;
                return 1;
            }
        }
    }
    if (v < min) {
        cp = -1;
        return len;
    }
    cp = static_cast<long>(v);
    return len;
}

// Callers pass only valid scalars or U+FFFD. For example, U+0159 gives C5 99, since 0x159 >> 6 = 5
// and 0x159 & 0x3F = 0x19.
void EncodeUtf8(std::uint32_t v, std::string& out)
{
    if (v < 0x80) {
        out.push_back(static_cast<char>(v));
    } else if (v < 0x800) {
        out.push_back(static_cast<char>(0xC0 | (v >> 6)));
        out.push_back(static_cast<char>(0x80 | (v & 0x3F)));
    } else if (v < 0x10000) {
        out.push_back(static_cast<char>(0xE0 | (v >> 12)));
        out.push_back(static_cast<char>(0x80 | ((v >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (v & 0x3F)));
    } else {
        out.push_back(static_cast<char>(0xF0 | (v >> 18)));
        out.push_back(static_cast<char>(0x80 | ((v >> 12) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | ((v >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (v & 0x3F)));
    }
}

// Copies a converted result into the caller's buffer with Windows' rules.
template <typename Ch>
int Deliver(const std::basic_string<Ch>& converted, Ch* out, int outSize)
{
    // A result this long cannot be reported as an int count.
    if (converted.size() > static_cast<std::size_t>(INT32_MAX)) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return 0;
    }
    int n = static_cast<int>(converted.size());
    // A size query writes nothing, so `out` may be null; it returns the units needed.
    if (outSize == 0)
        return n;
    // Too small a buffer receives nothing at all, not a truncated prefix.
    if (n > outSize) {
        SetLastError(ERROR_INSUFFICIENT_BUFFER);
        return 0;
    }
    if (n > 0)
        std::memcpy(out, converted.data(), converted.size() * sizeof(Ch));
    return n;
}

}  // namespace

// Total: every byte has a wide value, so decoding 1250 never fails.
wchar_t Cp1250ToWide(unsigned char byte)
{
    if (byte < 0x80)
        return static_cast<wchar_t>(byte);
    return static_cast<wchar_t>(kCp1250High[byte - 0x80]);
}

// Returns -1 for characters the code page cannot hold.
int WideToCp1250(wchar_t ch)
{
    if (static_cast<std::uint32_t>(ch) < 0x80)
        return static_cast<int>(ch);
    const auto& t = ReverseTable();
    auto it = t.find(ch);
    return it == t.end() ? -1 : it->second;
}

UINT GetACP()
{
    return ResolveAcp();
}

// Only the two supported pages are accepted, and the store overrides even an already resolved
// value.
bool SetACP(UINT codePage)
{
    if (codePage != CP_1250 && codePage != CP_UTF8) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return false;
    }
    g_acp.store(codePage);
    return true;
}

int MultiByteToWideChar(UINT codePage, DWORD flags, LPCCH multiByte, int cbMultiByte, LPWSTR wide, int cchWide)
try {
    const guard::InLayer inLayer;
    UINT cp = Resolve(codePage);
    // A count of -1 means NUL-terminated; 0 and values below -1 are rejected. A null output buffer
    // is allowed only with cchWide 0, the size query.
    if (cp == 0 || multiByte == nullptr || cbMultiByte == 0 || cbMultiByte < -1 || cchWide < 0 ||
        (cchWide > 0 && wide == nullptr)) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return 0;
    }
    // Flags are checked only for UTF-8; the 1250 path ignores them.
    if (cp == CP_UTF8 && (flags & ~MB_ERR_INVALID_CHARS) != 0) {
        SetLastError(ERROR_INVALID_FLAGS);
        return 0;
    }
    // With -1 the terminator is counted and converted too, so "ab" yields 3 units, the last one
    // NUL.
    std::size_t len = cbMultiByte == -1 ? std::strlen(multiByte) + 1 : static_cast<std::size_t>(cbMultiByte);
    const auto* p = reinterpret_cast<const unsigned char*>(multiByte);
    std::wstring out;
    out.reserve(len);
    if (cp == CP_1250) {
        for (std::size_t i = 0; i < len; ++i)
            out.push_back(Cp1250ToWide(p[i]));
    } else {
        std::size_t i = 0;
        while (i < len) {
            long v;
            // DecodeUtf8 always consumes at least one byte, so the loop ends.
            i += DecodeUtf8(p + i, len - i, v);
            if (v < 0) {
                // Without the flag, each broken piece becomes one U+FFFD: E2 82 41 gives U+FFFD
                // then 'A'.
                if (flags & MB_ERR_INVALID_CHARS) {
                    SetLastError(ERROR_NO_UNICODE_TRANSLATION);
                    return 0;
                }
                out.push_back(kReplacement);
            } else {
                out.push_back(static_cast<wchar_t>(v));
            }
        }
    }
    return Deliver(out, wide, cchWide);
} catch (...) {
    return guard::Win32Failure<int>("MultiByteToWideChar", 0);
}

int WideCharToMultiByte(UINT codePage, DWORD flags, LPCWCH wide, int cchWide, LPSTR multiByte, int cbMultiByte,
                        LPCCH defaultChar, LPBOOL usedDefaultChar)
try {
    const guard::InLayer inLayer;
    UINT cp = Resolve(codePage);
    if (cp == 0 || wide == nullptr || cchWide == 0 || cchWide < -1 || cbMultiByte < 0 ||
        (cbMultiByte > 0 && multiByte == nullptr)) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return 0;
    }
    if (cp == CP_UTF8) {
        if ((flags & ~WC_ERR_INVALID_CHARS) != 0) {
            SetLastError(ERROR_INVALID_FLAGS);
            return 0;
        }
        // As on Windows, UTF-8 has no default character.
        if (defaultChar != nullptr || usedDefaultChar != nullptr) {
            SetLastError(ERROR_INVALID_PARAMETER);
            return 0;
        }
    }
    // As on the wide side, -1 converts the terminating NUL as well.
    std::size_t len = cchWide == -1 ? std::wcslen(wide) + 1 : static_cast<std::size_t>(cchWide);
    std::string out;
    out.reserve(len);
    bool usedDefault = false;
    if (cp == CP_1250) {
        // A caller's default character replaces each unmappable unit; without one it is '?'.
        char def = defaultChar ? *defaultChar : '?';
        for (std::size_t i = 0; i < len; ++i) {
            int b = WideToCp1250(wide[i]);
            if (b < 0) {
                out.push_back(def);
                usedDefault = true;
            } else {
                out.push_back(static_cast<char>(b));
            }
        }
    } else {
        for (std::size_t i = 0; i < len; ++i) {
            // Lone surrogates and values above U+10FFFF either fail the call or become U+FFFD,
            // which is encoded as three bytes, EF BF BD.
            if (!IsValidScalar(wide[i])) {
                if (flags & WC_ERR_INVALID_CHARS) {
                    SetLastError(ERROR_NO_UNICODE_TRANSLATION);
                    return 0;
                }
                EncodeUtf8(kReplacement, out);
            } else {
                EncodeUtf8(static_cast<std::uint32_t>(wide[i]), out);
            }
        }
    }
    int n = Deliver(out, multiByte, cbMultiByte);
    // A size query also returns a positive count, so the flag is set there too; on failure it is
    // left untouched.
    if (n > 0 && usedDefaultChar)
        *usedDefaultChar = usedDefault ? TRUE : FALSE;
    return n;
} catch (...) {
    return guard::Win32Failure<int>("WideCharToMultiByte", 0);
}

// Empty input and any failure both give an empty string.
std::wstring ToWide(std::string_view text, UINT codePage)
{
    const guard::InLayer inLayer;
    if (text.empty())
        return {};
    if (text.size() > static_cast<std::size_t>(INT32_MAX)) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return {};
    }
    // ASCII reads the same in every code page here: names, OIDs and Base64
    // are widened without the two conversion passes.
    if (Resolve(codePage) != 0 &&
        std::all_of(text.begin(), text.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; }))
        return std::wstring(text.begin(), text.end());
    // An unsupported code page skips the ASCII shortcut and fails here, giving an empty result.
    // The explicit length means no terminator is added.
    int n = MultiByteToWideChar(codePage, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
    if (n <= 0)
        return {};
    std::wstring out(static_cast<std::size_t>(n), L'\0');
    n = MultiByteToWideChar(codePage, 0, text.data(), static_cast<int>(text.size()), out.data(), n);
    if (n <= 0)
        return {};
    out.resize(static_cast<std::size_t>(n));
    return out;
}

// No ASCII shortcut here: every input takes the size pass and the fill pass.
std::string ToMultiByte(std::wstring_view text, UINT codePage)
{
    const guard::InLayer inLayer;
    if (text.empty())
        return {};
    if (text.size() > static_cast<std::size_t>(INT32_MAX)) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return {};
    }
    int len = static_cast<int>(text.size());
    int n = WideCharToMultiByte(codePage, 0, text.data(), len, nullptr, 0, nullptr, nullptr);
    if (n <= 0)
        return {};
    std::string out(static_cast<std::size_t>(n), '\0');
    n = WideCharToMultiByte(codePage, 0, text.data(), len, out.data(), n, nullptr, nullptr);
    if (n <= 0)
        return {};
    out.resize(static_cast<std::size_t>(n));
    return out;
}

// Names other than "char" and "wchar_t" (case-insensitive) pass through unchanged. The "char"
// result lives in a thread-local string, so it stays valid only until the next "char" lookup on
// the same thread.
const char* IconvCharsetName(const char* name)
{
    if (name == nullptr)
        return name;
    if (strcasecmp(name, "char") == 0) {
        // glibc iconv knows no "char"; the locale's codeset is what it means.
        thread_local std::string codeset;
        const char* cs = nl_langinfo(CODESET);
        // The C locale's plain ASCII codeset, or no codeset at all, is read as UTF-8.
        if (cs == nullptr || *cs == '\0' || std::strcmp(cs, "ANSI_X3.4-1968") == 0)
            codeset = "UTF-8";
        else
            codeset = cs;
        return codeset.c_str();
    }
    if (strcasecmp(name, "wchar_t") == 0) {
        // glibc's "WCHAR_T" would do too, but the explicit name documents the
        // byte layout: UTF-32 in host order.
#if __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
        return "UTF-32LE";
#else
        return "UTF-32BE";
#endif
    }
    return name;
}

// `out` is assigned only on success; on any failure it keeps its old contents.
bool ConvertCharset(const char* fromCharset, const char* toCharset, const void* in, std::size_t inBytes,
                    std::string& out)
{
    if (fromCharset == nullptr || toCharset == nullptr)
        return false;
    // IconvCharsetName's text is only valid until its next call: keep copies.
    const std::string from = IconvCharsetName(fromCharset);
    const std::string to = IconvCharsetName(toCharset);
    if (from.empty() || to.empty())
        return false;
    iconv_t cd = iconv_open(to.c_str(), from.c_str());
    if (cd == reinterpret_cast<iconv_t>(-1))
        return false;
    // Puts the converter into its initial shift state before the first chunk.
    iconv(cd, nullptr, nullptr, nullptr, nullptr);
    // Worst case is one narrow byte to one UTF-32 unit or one UTF-32 unit to
    // a few UTF-8 bytes; grow when the converter asks for more room.
    std::vector<char> buffer(inBytes * 4 + 16);
    // POSIX iconv takes a non-const char** but only reads the input through it.
    char* src = const_cast<char*>(static_cast<const char*>(in));
    std::size_t srcLeft = inBytes;
    std::size_t used = 0;
    bool ok = true;
    for (;;) {
        char* dst = buffer.data() + used;
        std::size_t dstLeft = buffer.size() - used;
        // iconv advances src and dst and shrinks the counts. `used` is recomputed from dstLeft
        // because a resize may move the buffer, and the loop rebuilds dst from `used` for that
        // reason.
        const std::size_t r = iconv(cd, &src, &srcLeft, &dst, &dstLeft);
        used = buffer.size() - dstLeft;
        if (r != static_cast<std::size_t>(-1))
            break;
        if (errno == E2BIG) {
            buffer.resize(buffer.size() * 2);
            continue;
        }
        // Invalid or incomplete input fails the whole conversion; nothing partial is returned.
        ok = false;
        break;
    }
    if (ok) {
        char* dst = buffer.data() + used;
        std::size_t dstLeft = buffer.size() - used;
        // This flush call writes whatever a stateful target encoding needs to return to its
        // initial state.
        if (iconv(cd, nullptr, nullptr, &dst, &dstLeft) == static_cast<std::size_t>(-1))
            ok = false;
        used = buffer.size() - dstLeft;
    }
    iconv_close(cd);
    if (!ok)
        return false;
    out.assign(buffer.data(), used);
    return true;
}

// The output is cut at the first NUL, so "ab\0" with length 3 yields L"ab".
std::wstring CharsetToWide(const char* text, std::size_t length, const char* charset)
{
    if (text == nullptr || length == 0)
        return {};
    std::string bytes;
    if (!ConvertCharset(charset, "wchar_t", text, length, bytes))
        return {};
    std::wstring wide(bytes.size() / sizeof(wchar_t), L'\0');
    std::memcpy(wide.data(), bytes.data(), wide.size() * sizeof(wchar_t));
    const auto zero = wide.find(L'\0');
    if (zero != std::wstring::npos)
        wide.resize(zero);
    return wide;
}

// `length` counts wide units, not bytes. The result is cut at its first zero byte, as in
// CharsetToWide.
std::string WideToCharset(const wchar_t* text, std::size_t length, const char* charset)
{
    if (text == nullptr || length == 0)
        return {};
    std::string out;
    if (!ConvertCharset("wchar_t", charset, text, length * sizeof(wchar_t), out))
        return {};
    const auto zero = out.find('\0');
    if (zero != std::string::npos)
        out.resize(zero);
    return out;
}

}  // namespace win
