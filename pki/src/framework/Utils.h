// Plain helpers of the PKI library: Base64 and hex text, code-page
// conversions, system error texts, reader/container names, versions, dates
// and case-insensitive search.
#pragma once

#include <cstddef>
#include <cstdint>
#include <locale>
#include <string>
#include <vector>

namespace DuzERA2Lib {

using ByteVector = std::vector<unsigned char>;

// Appends the Base64 text to `out` and returns the characters appended.
// lineMode 0: one line; 1: "\r\n" after every 76 characters; other: "\n".
// Null data: 102 "in = NULL"; length 0: 102 "len = 0"; coding failure: 105.
int Base64Encode(const unsigned char* data, std::size_t length, std::string& out, int lineMode);
int Base64Encode(const ByteVector& data, std::string& out, int lineMode);
// Appends the decoded bytes and returns their number; "" gives 0, null text
// 102 "in = NULL", text the decoder rejects 106.
int Base64Decode(const char* text, ByteVector& out);
int Base64Decode(const std::string& text, ByteVector& out);

// Lowercase hex; `separator` before every byte whose index is a non-zero
// multiple of groupSize (when given and groupSize > 0).
std::string BytesToHex(const unsigned char* data, std::size_t count, int groupSize, const char* separator);
int FindBytesIndex(const std::vector<ByteVector>& list, const ByteVector& bytes);
ByteVector StringToBytes(const std::string& text);
// Digest with the crypto library's CryptHash (1 SHA-1 ... 5 SHA-512); its
// CryptException passes through.
ByteVector HashBytes(const ByteVector& data, int hashAlgorithm);
void ReverseBytes(unsigned char* data, std::size_t count);

// Narrow text in `codePage` (an iconv name such as "UTF-8", "CP1250" or
// "char") to wide text, up to the first NUL. Any failure gives "".
std::wstring ConvertToWString(const char* text, const char* codePage);
std::wstring ConvertToWString(const std::string& text, const char* codePage);
// length 0: up to the first NUL.
std::wstring ConvertToWString(const char* buffer, std::size_t length, const char* codePage);
// Wide text to `codePage`; any failure gives "".
std::string ConvertFromWString(const wchar_t* text, const char* codePage);
std::string ConvertFromWString(const std::wstring& text, const char* codePage);
std::wstring NumberToWString(int value);
std::wstring IntToWString(int value);

// The system's English text for a Win32 code (first "\r\n" removed); "" for
// 0 and, with a Warning line, for a code without text.
std::string GetLastErrorAsString(std::uint32_t code);
std::wstring GetLastErrorAsWString(std::uint32_t code);

// Container names: `\\.\` + reader + `\` + container.
std::wstring MakeReaderPrefix(const std::wstring& reader);
std::wstring MakeFullContainerName(const std::wstring& reader, const std::wstring& container);
void SplitFullContainerName(const std::wstring& fullName, std::wstring& reader, std::wstring& container);

std::vector<int> ParseVersion(const std::string& text);
bool IsVersionLower(const std::string& a, const std::string& b);

// floor((t2 - t1) / 86400).
int DaysBetween(std::int64_t t1, std::int64_t t2);
// Local midnight of the first "dd/mm/yyyy hh:mm:ss" in the text; -1 when none.
std::int64_t ParseDateTime(const std::wstring& text);
// Styles "short", "long" (under locale + ".UTF-8"), "date", "date2", other.
std::string FormatTime(std::int64_t time, bool local, const std::string& style, const std::string& localeName);
// The clean-up's form: (time, style, local), no locale name.
std::string FormatTime(std::int64_t time, const std::string& style, bool local);

// Case-insensitive search and comparison. Case folding is locale-free (the
// same in every process locale); the locale argument is accepted for callers
// that pass one.
int FindNoCase(const std::wstring& text, const std::wstring& pattern, const std::locale& loc = std::locale::classic());
int FindNoCaseA(const std::string& text, const std::string& pattern);
int CompareNoCase(const std::wstring& a, const std::wstring& b);
int CompareNoCaseA(const std::string& a, const std::string& b);

}  // namespace DuzERA2Lib
