#pragma once
// Key options and start-parameter questions shared by the request's
// sources and the pages: plain functions of their arguments and of the
// configuration, never of a request.

#include <string>

class TConfig;

// A key length as the key option normalises it: 512 stays, 0 or a value
// that is not a multiple of 1024 becomes 1024, at least 2048 with SHA-2.
int NormalizeRenewalKeyLength(int length, bool sha2);
// "length|validity", the key option's value.
std::wstring FormatKeyLenValidity(int keyLength, int validity);
// 512, or a non-zero multiple of 1024.
bool IsValidKeyLength(int keyLength);

// A start parameter's text begins with a number (blanks and one sign
// allowed before it): "keyenc" is a key usage only then.
bool IsNumberParameter(const std::wstring& text);
// A start parameter fixes the page option (e.g. "m_csp" -> "csp").
bool IsUserOptionFixed(const std::wstring& option);
// Any of "profile", "profile_id", "varnek", "tambrix" is given.
bool HasProfileParameter(const TConfig& config);
