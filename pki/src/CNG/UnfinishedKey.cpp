/*
 * Holds the handle of a persisted CNG key from creation until finalisation and owns it until then.
 * Properties are written through SetProperty, an import blob goes in as one more property, and
 * FinalizeKey hands the handle to a new PrivateKeyCNG. The static helpers turn library key flags
 * into the exact property values written, and a property whose value is 0 is left out. Moves
 * transfer the handle and zero the source, so only one object ever frees it.
 */
#include "pki/src/CNG/UnfinishedKey.h"

#include <utility>

#include "pki/src/CNG/CngKeyFlagBits.h"
#include "pki/src/CNG/PrivateKeyCNG.h"
#include "pki/src/framework/DuzERA2Exception.h"
#include "pki/src/framework/GlobalOpts.h"
#include "pki/src/framework/Logger.h"

namespace DuzERA2Lib {

namespace {

using win::DWORD;
using namespace cngflags;

}  // namespace

UnfinishedKey::UnfinishedKey(win::NCRYPT_KEY_HANDLE key, const std::wstring& name) : m_key(key), m_name(name)
{
}

UnfinishedKey::~UnfinishedKey()
{
    if (m_key)
        win::NCryptFreeObject(m_key);
}

UnfinishedKey::UnfinishedKey(UnfinishedKey&& other) noexcept
    : m_key(std::exchange(other.m_key, 0)), m_name(std::move(other.m_name)), m_window(other.m_window)
{
}

UnfinishedKey& UnfinishedKey::operator=(UnfinishedKey&& other) noexcept
{
    if (this != &other) {
        // A handle already held is freed before the other's is taken; self-assignment is skipped
        // so the handle is not freed under itself.
        if (m_key)
            win::NCryptFreeObject(m_key);
        m_key = std::exchange(other.m_key, 0);
        m_name = std::move(other.m_name);
        m_window = other.m_window;
    }
    return *this;
}

void UnfinishedKey::SetProperty(const std::wstring& name, const win::BYTE* data, DWORD count, DWORD flags)
{
    // With the global silent option every property write carries NCRYPT_SILENT_FLAG, asking the
    // KSP to show no UI.
    if (GlobalOpts::Instance().silent)
        flags |= win::NCRYPT_SILENT_FLAG;
    win::SECURITY_STATUS status = win::NCryptSetProperty(m_key, name.c_str(), data, count, flags);
    // Any nonzero status becomes 203 carrying the property name and the status.
    if (status != 0)
        RaiseDuzERA2Exception(203, L"UnfinishedKey::SetProperty() '" + name + L"'", static_cast<DWORD>(status));
}

void UnfinishedKey::SetKeyLength(DWORD bits)
{
    DUZERA2_FUNC_SCOPE("DuzERA2Lib::UnfinishedKey::SetKeyLength");
    SetProperty(win::NCRYPT_LENGTH_PROPERTY, reinterpret_cast<const win::BYTE*>(&bits), sizeof bits, 0);
}

void UnfinishedKey::SetParentWindow(win::HWND window)
{
    DUZERA2_FUNC_SCOPE("DuzERA2Lib::UnfinishedKey::SetParentWindow");
    // Kept so that FinalizeKey can pass it on to the finished key.
    m_window = window;
    // The handle is pointer-sized here; a null window is set too.
    SetProperty(win::NCRYPT_WINDOW_HANDLE_PROPERTY, reinterpret_cast<const win::BYTE*>(&window), sizeof window, 0);
}

DWORD UnfinishedKey::ExportPolicyFor(unsigned keyFlags)
{
    DWORD policy = 0;
    if (keyFlags & kExportable)
        policy |= win::NCRYPT_ALLOW_EXPORT_FLAG;
    if (keyFlags & kPlaintextExport)
        policy |= win::NCRYPT_ALLOW_PLAINTEXT_EXPORT_FLAG;
    return policy;
}

DWORD UnfinishedKey::KeyUsageFor(unsigned keyFlags)
{
    // kAllUsages overrides every other bit. Otherwise kExchange gives decrypt and signing, and
    // kExchange with kKeyAgreement gives decrypt, signing and agreement.
    if (keyFlags & kAllUsages)
        return win::NCRYPT_ALLOW_ALL_USAGES;
    DWORD usage = 0;
    if (keyFlags & kExchange)
        usage |= win::NCRYPT_ALLOW_DECRYPT_FLAG;
    if (keyFlags & (kSignature | kExchange | kESign6 | kESign10))
        usage |= win::NCRYPT_ALLOW_SIGNING_FLAG;
    if (keyFlags & kKeyAgreement)
        usage |= win::NCRYPT_ALLOW_KEY_AGREEMENT_FLAG;
    return usage;
}

DWORD UnfinishedKey::UiPolicyFlagsFor(unsigned keyFlags)
{
    DWORD flags = 0;
    if (keyFlags & kStrongProtection)
        flags |= win::NCRYPT_UI_FORCE_HIGH_PROTECTION_FLAG;
    if (keyFlags & kUserProtected)
        flags |= win::NCRYPT_UI_PROTECT_KEY_FLAG;
    return flags;
}

DWORD UnfinishedKey::FinalizeFlagsFor(unsigned keyFlags)
{
    DWORD flags = GlobalOpts::Instance().silent ? win::NCRYPT_SILENT_FLAG : 0;
    if (keyFlags & kLegacyStore)
        flags |= win::NCRYPT_WRITE_KEY_TO_LEGACY_STORE_FLAG;
    return flags;
}

void UnfinishedKey::SetPolicies(unsigned keyFlags)
{
    if (DWORD policy = ExportPolicyFor(keyFlags))
        SetProperty(win::NCRYPT_EXPORT_POLICY_PROPERTY, reinterpret_cast<const win::BYTE*>(&policy), sizeof policy, 0);
    if (DWORD usage = KeyUsageFor(keyFlags))
        SetProperty(win::NCRYPT_KEY_USAGE_PROPERTY, reinterpret_cast<const win::BYTE*>(&usage), sizeof usage, 0);
    if (DWORD ui = UiPolicyFlagsFor(keyFlags)) {
        // UI policy version 1 with only the protection flags; title, friendly name and description
        // stay null.
        win::NCRYPT_UI_POLICY policy{1, ui, nullptr, nullptr, nullptr};
        SetProperty(win::NCRYPT_UI_POLICY_PROPERTY, reinterpret_cast<const win::BYTE*>(&policy), sizeof policy, 0);
    }
}

void UnfinishedKey::ImportKey(const std::vector<unsigned char>& blob, const std::wstring& blobType)
{
    DUZERA2_FUNC_SCOPE("DuzERA2Lib::UnfinishedKey::ImportKey");
    SetProperty(blobType, blob.data(), static_cast<DWORD>(blob.size()), 0);
}

std::shared_ptr<PrivateKeyCNG> UnfinishedKey::FinalizeKey(unsigned keyFlags)
{
    DUZERA2_FUNC_SCOPE("DuzERA2Lib::UnfinishedKey::FinalizeKey");
    const DWORD status = static_cast<DWORD>(win::NCryptFinalizeKey(m_key, FinalizeFlagsFor(keyFlags)));
    if (status == 0) {
        // std::exchange zeroes m_key, so this object's destructor no longer frees the handle the
        // new key now owns.
        auto key = std::make_shared<PrivateKeyCNG>(std::exchange(m_key, 0), m_name);
        key->SetParentWindow(m_window);
        return key;
    }
    // NTE_FAIL, which creation counts as a full card, is no full card here.
    if (status == win::NTE_NO_MEMORY || status == win::SCARD_E_NO_MEMORY || status == win::SCARD_E_WRITE_TOO_MANY)
        RaiseDuzERA2ExceptionLogged(
            229, L"UnfinishedKey::FinalizeKey() failed. There is probably not enought free space on card!", status);
    // Every other failing status is raised as 203 with the status attached.
    RaiseDuzERA2Exception(203, L"UnfinishedKey::FinalizeKey()", status);
}

}  // namespace DuzERA2Lib
