// A persisted CNG key between its creation and its finalisation: where the
// library key flags become the key's CNG properties (length, window,
// export policy, usage, UI policy) and an imported blob is handed over.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "platform/win_ncrypt.h"

namespace DuzERA2Lib {

class PrivateKeyCNG;

class UnfinishedKey {
public:
    UnfinishedKey(win::NCRYPT_KEY_HANDLE key, const std::wstring& name);
    // Frees a handle that was never finalised: the key is discarded.
    ~UnfinishedKey();
    UnfinishedKey(UnfinishedKey&& other) noexcept;
    UnfinishedKey& operator=(UnfinishedKey&& other) noexcept;
    UnfinishedKey(const UnfinishedKey&) = delete;
    UnfinishedKey& operator=(const UnfinishedKey&) = delete;

    // 203 "UnfinishedKey::SetProperty() '<name>'" on any refusal.
    void SetProperty(const std::wstring& name, const win::BYTE* data, win::DWORD count, win::DWORD flags);
    void SetKeyLength(win::DWORD bits);
    void SetParentWindow(win::HWND window);
    // "Export Policy", "Key Usage" and "UI Policy" from the library key
    // flags; a property whose value would be 0 is not set.
    void SetPolicies(unsigned keyFlags);
    // The blob as the property named by its type ("RSAFULLPRIVATEBLOB",
    // "ECCPRIVATEBLOB").
    void ImportKey(const std::vector<unsigned char>& blob, const std::wstring& blobType);
    // 229 (logged) when the card is full, 203 otherwise; the handle then
    // stays here.
    std::shared_ptr<PrivateKeyCNG> FinalizeKey(unsigned keyFlags);
    void SetName(const std::wstring& name) { m_name = name; }

    // The property values SetPolicies writes (0: not written).
    static win::DWORD ExportPolicyFor(unsigned keyFlags);
    static win::DWORD KeyUsageFor(unsigned keyFlags);
    static win::DWORD UiPolicyFlagsFor(unsigned keyFlags);
    // Finalisation flags: silent with the global option, legacy store with 0x2000.
    static win::DWORD FinalizeFlagsFor(unsigned keyFlags);

    win::NCRYPT_KEY_HANDLE GetHandle() const { return m_key; }
    const std::wstring& GetName() const { return m_name; }

private:
    win::NCRYPT_KEY_HANDLE m_key = 0;
    std::wstring m_name;
    win::HWND m_window = nullptr;
};

}  // namespace DuzERA2Lib
