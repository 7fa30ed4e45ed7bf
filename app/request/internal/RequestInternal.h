#pragma once
// Helpers shared by the request model's own sources.

#include <string>

// SHA-1 of the bytes as 40 lower-case hexadecimal digits.
std::wstring Sha1Hex(const std::string& bytes);
