// Text helpers shared by the libraries that log through LogChannel:
// iconv conversions by code-page name, time texts and the text of OpenSSL's
// error queue.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace JexLogText {

// Converts the whole input in one call; false (and out untouched) when the
// converter cannot be opened or any byte fails. Code-page names are those the
// libraries spell ("char", "wchar_t", "CP1250", ...), mapped for glibc iconv
// by the platform layer.
bool Convert(const char* fromCodePage, const char* toCodePage, const void* in, std::size_t inBytes, std::string& out);

// Narrow bytes in the code page to wide text, cut at the first zero; empty for
// no input or on any failure (no partial result).
std::wstring ToWide(const char* text, std::size_t length, const char* codePage);
// Wide text to the code page, cut at the first zero; empty on any failure.
std::string FromWide(const wchar_t* text, std::size_t length, const char* codePage);
// The same for zero-terminated texts; empty for null.
std::wstring ToWide(const char* text, const char* codePage);
std::string FromWide(const wchar_t* text, const char* codePage);

// strftime of the UTC or local time into a zeroed 1000-byte buffer, cut after
// 79 characters, converted from the code page; empty when the time cannot be
// split or the format gives nothing.
std::wstring TimeText(const char* format, std::int64_t t, bool local, const char* codePage);

// text + " openssl errors:\n" + the thread's error queue as ERR_print_errors
// prints it; empty for an empty text. The queue is cleared in every case.
std::string OpenSslErrorsText(const std::string& text);

}  // namespace JexLogText
