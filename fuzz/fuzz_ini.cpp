// Ini files: every read of the profile API over one file.
#include "fuzz/fuzz_util.h"
#include "platform/win_file.h"
#include "platform/win_profile.h"

#include <vector>

// Each input is written as the whole ini file and then read back; if the write fails, the input is
// skipped.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const std::filesystem::path path = fuzz::PrivateRoot() / "fuzz.ini";
    if (!fuzz::WriteWhole(path, data, size))
        return 0;
    const std::wstring file = path.wstring();
    std::vector<wchar_t> buffer(512);
    // The section list, then each section's keys, then each key's value.
    const win::DWORD got = win::GetPrivateProfileStringW(nullptr, nullptr, L"", buffer.data(), 512, file.c_str());
    std::vector<std::wstring> sections;
    for (const wchar_t* p = buffer.data(); p < buffer.data() + got && *p; p += wcslen(p) + 1)
        sections.emplace_back(p);
    for (const std::wstring& section : sections) {
        std::vector<wchar_t> keys(512);
        const win::DWORD n =
            win::GetPrivateProfileStringW(section.c_str(), nullptr, L"", keys.data(), 512, file.c_str());
        // The same walk is applied to each section's key list, which is fetched with a null key.
        for (const wchar_t* k = keys.data(); k < keys.data() + n && *k; k += wcslen(k) + 1) {
            wchar_t value[16];
            // The value buffer holds only 16 characters, so longer values must be cut to fit.
            win::GetPrivateProfileStringW(section.c_str(), k, L"default", value, 16, file.c_str());
            win::GetPrivateProfileIntW(section.c_str(), k, -1, file.c_str());
        }
    }
    wchar_t small[2];
    // A null default and a buffer of two characters test the smallest useful buffer.
    win::GetPrivateProfileStringW(L"Log", L"LogLevel", nullptr, small, 2, file.c_str());
    return 0;
}
