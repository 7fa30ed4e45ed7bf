// Small helpers over the layer's registry functions, shared by the parts of
// the layer that keep their settings under HKEY_LOCAL_MACHINE (the card
// database, the virtual readers, the virtual store cards).
#pragma once

#include <string>
#include <vector>

#include "platform/win_registry.h"

namespace win::regutil {

// An HKEY_LOCAL_MACHINE key closed when the object goes.
class RegKey {
public:
    RegKey() = default;
    ~RegKey()
    {
        if (key_)
            RegCloseKey(key_);
    }
    RegKey(const RegKey&) = delete;
    RegKey& operator=(const RegKey&) = delete;
    LONG Open(const std::wstring& path, REGSAM sam)
    {
        return RegOpenKeyExW(HKEY_LOCAL_MACHINE, path.c_str(), 0, sam, &key_);
    }
    LONG Create(const std::wstring& path)
    {
        return RegCreateKeyExW(HKEY_LOCAL_MACHINE, path.c_str(), 0, nullptr, REG_OPTION_NON_VOLATILE, KEY_ALL_ACCESS,
                               nullptr, &key_, nullptr);
    }
    HKEY get() const { return key_; }

private:
    HKEY key_ = nullptr;
};

// The raw bytes of a value, whatever its type.
inline bool QueryBinary(HKEY key, const wchar_t* name, std::vector<BYTE>& out)
{
    DWORD type = 0, size = 0;
    if (RegQueryValueExW(key, name, nullptr, &type, nullptr, &size) != ERROR_SUCCESS)
        return false;
    out.assign(size, 0);
    if (size == 0)
        return true;
    if (RegQueryValueExW(key, name, nullptr, &type, out.data(), &size) != ERROR_SUCCESS)
        return false;
    out.resize(size);
    return true;
}

// Names of the subkeys of an HKEY_LOCAL_MACHINE path; none when it is absent.
inline std::vector<std::wstring> SubKeys(const std::wstring& path)
{
    std::vector<std::wstring> names;
    RegKey key;
    if (key.Open(path, KEY_READ) != ERROR_SUCCESS)
        return names;
    for (DWORD i = 0;; ++i) {
        wchar_t name[256];
        DWORD cch = 256;
        if (RegEnumKeyExW(key.get(), i, name, &cch, nullptr, nullptr, nullptr, nullptr) != ERROR_SUCCESS)
            break;
        names.emplace_back(name, cch);
    }
    return names;
}

}  // namespace win::regutil
