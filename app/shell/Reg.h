#pragma once

#include <string>

#include "platform/win_types.h"

// An open registry key, closed with the holder.
class CReg {
public:
    CReg() = default;
    virtual ~CReg();
    CReg(const CReg&) = delete;
    CReg& operator=(const CReg&) = delete;

    // Opens `subKey` under `root` for reading; false when it does not open.
    bool Open(win::HKEY root, const wchar_t* subKey);
    // A string value (REG_SZ, REG_EXPAND_SZ unexpanded, or the first string of
    // a REG_MULTI_SZ); false and `out` unchanged otherwise.
    bool QueryString(const wchar_t* name, std::wstring& out) const;
    // A DWORD value; false and `out` unchanged otherwise.
    bool QueryDword(const wchar_t* name, win::DWORD& out) const;

    win::HKEY m_hKey = nullptr;
    // Result of the last query (ERROR_FILE_NOT_FOUND for a missing value, an
    // error of the store when it could not be read).
    mutable win::LONG m_status = 0;
};
