#pragma once
// Helpers shared by the request model's own sources.

#include <string>

// A key length as the key option normalises it: 512 stays, 0 or a value
// that is not a multiple of 1024 becomes 1024, at least 2048 with SHA-2.
int NormalizeRenewalKeyLength(int length, bool sha2);

// SHA-1 of the bytes as 40 lower-case hexadecimal digits.
std::wstring Sha1Hex(const std::string& bytes);
