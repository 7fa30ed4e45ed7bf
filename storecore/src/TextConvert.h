// The core's narrow strings to wide ones.
#pragma once

#include <cstddef>
#include <string>

namespace Sorvat::Core {

// Narrow text in the ANSI code page; null, empty or unconvertible: "".
std::wstring AnsiToWide(const char* text);
// UTF-8 of `length` bytes; null, 0 or invalid: "".
std::wstring Utf8ToWide(const char* bytes, std::size_t length);
// The same, measured up to the NUL.
std::wstring Utf8ToWide(const char* text);

}  // namespace Sorvat::Core
