/*
 * Opens a registry key for reading and reads string and DWORD values from it. The key is held in
 * m_hKey and closed with the holder. Each query that reaches the registry records its result in
 * m_status, so a caller can tell a missing value from other failures.
 */
#include "app/shell/Reg.h"

#include <algorithm>
#include <string>
#include <vector>

#include "platform/win_registry.h"

// The handle is null until Open succeeds, so a holder that never opened anything closes nothing.
CReg::~CReg()
{
    if (m_hKey)
        win::RegCloseKey(m_hKey);
}

bool CReg::Open(win::HKEY root, const wchar_t* subKey)
{
    win::HKEY key = nullptr;
    // The new key is opened before the old one is closed, so a failed Open leaves the previous key
    // open and usable.
    if (win::RegOpenKeyExW(root, subKey, 0, win::KEY_READ, &key) != win::ERROR_SUCCESS)
        return false;
    if (m_hKey)
        win::RegCloseKey(m_hKey);
    m_hKey = key;
    return true;
}

bool CReg::QueryString(const wchar_t* name, std::wstring& out) const
{
    // With no open key, m_status keeps the result of the previous query.
    if (!m_hKey)
        return false;
    // 2046 bytes as the original buffer; the text is bounded by the size the
    // registry returns, never by a terminator it may lack.
    constexpr win::DWORD kBufferBytes = 2046;
    std::vector<win::BYTE> buffer(kBufferBytes);
    win::DWORD type = 0;
    // On input this is the buffer's capacity and on output the value's size in bytes; a value
    // larger than the buffer makes the query fail.
    win::DWORD size = kBufferBytes;
    m_status = win::RegQueryValueExW(m_hKey, name, nullptr, &type, buffer.data(), &size);
    if (m_status != win::ERROR_SUCCESS)
        return false;
    // A value of another type returns false even though m_status shows success.
    if (type != win::REG_SZ && type != win::REG_EXPAND_SZ && type != win::REG_MULTI_SZ)
        return false;
    // The byte count is halved to whole characters, dropping an odd trailing byte, e.g. 11 bytes
    // give 5 characters.
    const std::size_t chars = std::min<std::size_t>(size, kBufferBytes) / sizeof(wchar_t);
    std::wstring text(reinterpret_cast<const wchar_t*>(buffer.data()), chars);
    // Cutting at the first NUL removes the stored terminator and, for a multi-string value,
    // everything after its first string.
    const auto nul = text.find(L'\0');
    if (nul != std::wstring::npos)
        text.erase(nul);
    out = text;
    return true;
}

bool CReg::QueryDword(const wchar_t* name, win::DWORD& out) const
{
    if (!m_hKey)
        return false;
    win::DWORD value = 0, type = 0, size = sizeof(value);
    m_status = win::RegQueryValueExW(m_hKey, name, nullptr, &type, reinterpret_cast<win::BYTE*>(&value), &size);
    // The value's type is not checked, so any value of exactly four bytes is read as a DWORD.
    if (m_status != win::ERROR_SUCCESS || size != sizeof(value))
        return false;
    out = value;
    return true;
}
