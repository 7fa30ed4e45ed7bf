// The registry's values file of one key, read back through the registry API.
#include "fuzz/fuzz_util.h"
#include "platform/win_file.h"
#include "platform/win_registry.h"

#include <vector>

namespace {
// The path to the values file is found once during initialisation, and every input overwrites that
// file.
std::filesystem::path g_values;  // the key's values file
}

// Creates the key Fuzz under HKEY_CURRENT_USER with one DWORD value, then looks for a file named
// .values under root/registry; if several match, the last one found is kept.
extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    fuzz::PrivateRoot();
    win::HKEY key = nullptr;
    win::RegCreateKeyExW(win::HKEY_CURRENT_USER, L"Fuzz", 0, nullptr, 0, win::KEY_ALL_ACCESS, nullptr, &key, nullptr);
    win::RegSetDwordValue(key, L"seed", 1);
    win::RegCloseKey(key);
    for (const auto& entry : std::filesystem::recursive_directory_iterator(fuzz::PrivateRoot() / "root" / "registry")) {
        if (entry.path().filename() == ".values")
            g_values = entry.path();
    }
    // Returns nonzero when no values file was found.
    return g_values.empty() ? 1 : 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (!fuzz::WriteWhole(g_values, data, size))
        return 0;
    win::HKEY key = nullptr;
    if (win::RegOpenKeyExW(win::HKEY_CURRENT_USER, L"Fuzz", 0, win::KEY_READ, &key) != win::ERROR_SUCCESS)
        return 0;
    // At most 64 values are listed. ERROR_MORE_DATA, for data longer than the 64-byte buffer, does
    // not stop the loop, but any other failure or the end of the list does.
    for (win::DWORD i = 0; i < 64; ++i) {
        wchar_t name[300];
        win::DWORD cchName = 300, type = 0, cbData = 64;
        win::BYTE bytes[64];
        const win::LONG r = win::RegEnumValueW(key, i, name, &cchName, nullptr, &type, bytes, &cbData);
        if (r == win::ERROR_NO_MORE_ITEMS || (r != win::ERROR_SUCCESS && r != win::ERROR_MORE_DATA))
            break;
        win::DWORD size2 = 0;
        // A size query with null data comes first; the value is then read into a buffer one byte
        // longer than the reported size, while cb passes the reported size.
        win::RegQueryValueExW(key, name, nullptr, &type, nullptr, &size2);
        std::vector<win::BYTE> all(size2 + 1);
        win::DWORD cb = size2;
        win::RegQueryValueExW(key, name, nullptr, &type, all.data(), &cb);
    }
    win::RegCloseKey(key);
    return 0;
}
