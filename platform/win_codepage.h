// Code pages: windows-1250 through our own table, UTF-8, and the "ANSI code
// page" (1250 unless configured otherwise).
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "platform/win_types.h"

namespace win {

constexpr UINT CP_ACP = 0;
constexpr UINT CP_OEMCP = 1;
constexpr UINT CP_1250 = 1250;
constexpr UINT CP_UTF8 = 65001;

constexpr DWORD MB_PRECOMPOSED = 0x00000001;
constexpr DWORD MB_ERR_INVALID_CHARS = 0x00000008;
constexpr DWORD WC_NO_BEST_FIT_CHARS = 0x00000400;
constexpr DWORD WC_ERR_INVALID_CHARS = 0x00000080;

// The platform's "ANSI code page": 1250 by default; the environment variable
// JEX_ANSI_CODEPAGE (1250 or 65001) read at first use, or SetACP, changes it.
UINT GetACP();
// Accepts 1250 and 65001; false (ERROR_INVALID_PARAMETER) otherwise.
bool SetACP(UINT codePage);

// Windows signatures and return conventions: cb/cch -1 means NUL-terminated
// input (the NUL is converted and counted); output size 0 asks for the size;
// a short buffer gives 0 with ERROR_INSUFFICIENT_BUFFER. Code pages: CP_ACP,
// 1250, CP_UTF8. Unmappable characters become the default character ('?').
// wchar_t units are UTF-32 code points.
int MultiByteToWideChar(UINT codePage, DWORD flags, LPCCH multiByte, int cbMultiByte, LPWSTR wide, int cchWide);
int WideCharToMultiByte(UINT codePage, DWORD flags, LPCWCH wide, int cchWide, LPSTR multiByte, int cbMultiByte,
                        LPCCH defaultChar, LPBOOL usedDefaultChar);

// Whole-string conversions; empty on failure (last error set).
std::wstring ToWide(std::string_view text, UINT codePage = CP_ACP);
std::string ToMultiByte(std::wstring_view text, UINT codePage = CP_ACP);
inline std::wstring Utf8ToWide(std::string_view text)
{
    return ToWide(text, CP_UTF8);
}
inline std::string WideToUtf8(std::wstring_view text)
{
    return ToMultiByte(text, CP_UTF8);
}

// One byte of windows-1250 to its code point and back (-1 when unmappable).
wchar_t Cp1250ToWide(unsigned char byte);
int WideToCp1250(wchar_t ch);

// Charset names for iconv_open: "char" (any case) -> the locale's codeset
// ("UTF-8" under the C locale), "wchar_t" -> "UTF-32LE"/"UTF-32BE" of the
// host; any other name is returned unchanged. The pointer stays valid until
// the next call on the same thread.
const char* IconvCharsetName(const char* name);

// The one conversion between charsets named as the libraries spell them
// ("char", "wchar_t", "CP1250", "UTF-8", ...), through iconv with the names
// mapped above. Converts the whole input in one call; false (and out
// untouched) when the converter cannot be opened or any byte fails.
bool ConvertCharset(const char* fromCharset, const char* toCharset, const void* in, std::size_t inBytes,
                    std::string& out);
// Narrow bytes in the charset to wide text, cut at the first zero; empty for
// no input or on any failure (no partial result).
std::wstring CharsetToWide(const char* text, std::size_t length, const char* charset);
// Wide text to the charset, cut at the first zero; empty on any failure.
std::string WideToCharset(const wchar_t* text, std::size_t length, const char* charset);

}  // namespace win
