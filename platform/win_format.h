// printf-style formatting with the Windows meaning of the conversions.
//
// Wide formats: %s, %ls, %ws = wide string; %S, %hs = narrow string (taken in
// the ANSI code page); %c, %lc = wide char; %C, %hc = narrow char.
// Narrow formats: %s, %hs = narrow; %S, %ls, %ws = wide (converted to ANSI).
// Sizes as on Windows: none/h/hh/l = 32 bits or less (l is 32-bit, like
// Windows' long), ll/I64/I/z/j/t = 64 bits, L on floats = double.
// %p prints 16 upper-case hex digits. %n is refused (result -1).
// A text from outside is never a format: substitute it with %s.
#pragma once

#include <cstdarg>
#include <cstddef>
#include <string>

namespace win {

// Like _vsnwprintf: writes at most `count` characters; returns the length
// when it fits (NUL added only when there is room), -1 when the text was cut
// (then exactly `count` characters are written, without a NUL).
int vsnwprintf_ms(wchar_t* buf, std::size_t count, const wchar_t* fmt, va_list args);
int snwprintf_ms(wchar_t* buf, std::size_t count, const wchar_t* fmt, ...);
// Narrow counterpart (_vsnprintf).
int vsnprintf_ms(char* buf, std::size_t count, const char* fmt, va_list args);
int snprintf_ms(char* buf, std::size_t count, const char* fmt, ...);

// Formats into a string of at most `cap` characters; longer output is cut
// off silently.
std::wstring FormatW(std::size_t cap, const wchar_t* fmt, ...);
std::wstring VFormatW(std::size_t cap, const wchar_t* fmt, va_list args);
std::string FormatA(std::size_t cap, const char* fmt, ...);
std::string VFormatA(std::size_t cap, const char* fmt, va_list args);

}  // namespace win
