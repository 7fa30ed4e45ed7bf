// Private-profile (ini) files, read only.
//
// Files are read as UTF-16 (with BOM), UTF-8 (BOM or valid UTF-8) or else
// the ANSI code page. A file name without a folder is looked up in
// <platform root>/windows, the stand-in for the Windows folder.
#pragma once

#include "platform/win_types.h"

namespace win {

// Windows semantics: the value (or the default, trailing blanks removed;
// null default = "") is copied into `buffer`; when it does not fit, nSize-1
// characters and a NUL are stored and nSize-1 is returned. A null section
// lists the section names, a null key the section's key names, each ended by
// a NUL with one more NUL at the end; a list that does not fit is cut and
// nSize-2 is returned. Names compare without case; values lose blanks around
// them and one pair of enclosing quotes.
DWORD GetPrivateProfileStringW(LPCWSTR appName, LPCWSTR keyName, LPCWSTR defaultValue, LPWSTR buffer, DWORD nSize,
                               LPCWSTR fileName);
// The key's value as a decimal (or 0x hexadecimal) integer, with sign; 0
// when the value does not start with a number; the default when the key is
// missing.
UINT GetPrivateProfileIntW(LPCWSTR appName, LPCWSTR keyName, INT defaultValue, LPCWSTR fileName);

}  // namespace win
