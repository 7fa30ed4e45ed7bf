// Locale-free string helpers: case folding with a fixed C.UTF-8 locale, so
// Czech letters fold the same whatever locale the process has set.
#pragma once

#include <string>
#include <string_view>

namespace win {

std::wstring ToUpper(std::wstring_view text);
std::wstring ToLower(std::wstring_view text);
wchar_t ToUpperChar(wchar_t ch);
wchar_t ToLowerChar(wchar_t ch);

// lstrcmpiW: -1, 0 or 1 after case folding; a null pointer sorts first
// (both null: 0).
int CompareNoCase(const wchar_t* a, const wchar_t* b);
int CompareNoCase(std::wstring_view a, std::wstring_view b);
bool EqualsNoCase(std::wstring_view a, std::wstring_view b);

// _wtoi: leading blanks, optional sign, decimal digits; clamped to the int
// range; 0 when there are no digits or for a null pointer.
int wtoi(const wchar_t* text);

}  // namespace win
