/*
 * Wraps one Windows CNG key storage provider, opened by name in the constructor and released in
 * the destructor, and turns each failed NCrypt or BCrypt status into a DuzERA2 exception: 201 for
 * a failed open, 203 for a bad algorithm class, 229 for a full card and 208 otherwise. An optional
 * card, set through SetCard, supplies a reader name that prefixes key names through FullName and
 * scopes key enumeration. Flags adds the silent flag whenever the global silent option is on. Card
 * number and certificate store queries for a reader build a second CNGApi on the same provider
 * name, set its reader property and ask it, so this object's provider handle never gets a reader
 * property from them.
 */
#include "pki/src/CNG/CNGApi.h"

#include <cstring>

#include "pki/src/CNG/PrivateKeyCNG.h"
#include "pki/src/CNG/UnfinishedKey.h"
#include "pki/src/Card/CardIdentifier.h"
#include "pki/src/framework/DuzERA2Exception.h"
#include "pki/src/framework/GlobalOpts.h"
#include "pki/src/framework/Logger.h"
#include "pki/src/framework/Utils.h"

namespace DuzERA2Lib {

namespace {

using win::DWORD;

// SECURITY_STATUS is signed, and failure codes have the high bit set, so any negative value is a
// failure; zero and positive values are not.
bool Failed(win::SECURITY_STATUS status)
{
    return status < 0;
}

// Reinterprets the same bits as unsigned so they can be compared with the NTE_ and SCARD_
// constants and passed on as a system error code.
DWORD AsSystemError(win::SECURITY_STATUS status)
{
    return static_cast<DWORD>(status);
}

// These four codes are read as "no room left on the card"; CreatePersistedKey then raises 229
// instead of the generic 208.
bool IsCardFull(DWORD status)
{
    return status == win::NTE_NO_MEMORY || status == win::NTE_FAIL || status == win::SCARD_E_NO_MEMORY ||
           status == win::SCARD_E_WRITE_TOO_MANY;
}

}  // namespace

// Any non-zero status counts as failure here, which is stricter than Failed.
CNGApi::CNGApi(const std::wstring& kspName) : m_name(kspName)
{
    win::SECURITY_STATUS status = win::NCryptOpenStorageProvider(&m_provider, kspName.c_str(), 0);
    if (status != 0)
        RaiseDuzERA2Exception(201, L"Provider creation failed! - " + kspName, AsSystemError(status));
}

// The destructor runs only for a fully constructed object, so a provider that failed to open in
// the constructor never reaches it.
CNGApi::~CNGApi()
{
    if (m_provider)
        win::NCryptFreeObject(m_provider);
}

void CNGApi::SetCard(CardIdentifier* card)
{
    // A null card means no reader: key names then have no reader prefix and enumeration covers the
    // whole provider.
    m_card = card;
}

std::wstring CNGApi::GetReaderName() const
{
    return m_card ? m_card->GetReaderName() : std::wstring();
}

DWORD CNGApi::Flags(DWORD flags) const
{
    // The silent flag is added on top of the caller's flags, never removed, so a caller's own
    // NCRYPT_SILENT_FLAG always survives.
    return GlobalOpts::Instance().silent ? (flags | win::NCRYPT_SILENT_FLAG) : flags;
}

std::wstring CNGApi::FullName(const std::wstring& name) const
{
    return MakeFullContainerName(GetReaderName(), name);
}

DWORD CNGApi::EnumStorageProviders(win::NCryptProviderName** list, DWORD flags)
{
    DWORD count = 0;
    win::SECURITY_STATUS status = win::NCryptEnumStorageProviders(&count, list, flags);
    // The call is also treated as failed when it reports success but leaves no list behind.
    if (Failed(status) || !list || !*list)
        RaiseDuzERA2Exception(208, L"NCryptEnumStorageProviders failed!", AsSystemError(status));
    return count;
}

DWORD CNGApi::EnumAlgorithms(int algClass, win::NCryptAlgorithmName** list, DWORD flags)
{
    DWORD operations = 0;
    // Class 1 selects signature algorithms, class 2 encryption and secret agreement together; any
    // other value is raised as error 203 before the provider is asked.
    if (algClass == 1)
        operations = win::NCRYPT_SIGNATURE_OPERATION;
    else if (algClass == 2)
        operations = win::NCRYPT_ASYMMETRIC_ENCRYPTION_OPERATION | win::NCRYPT_SECRET_AGREEMENT_OPERATION;
    else
        RaiseDuzERA2Exception(203, L"LoadAlgorithmsInfo wrong AlgType: " + std::to_wstring(algClass));
    DWORD count = 0;
    win::SECURITY_STATUS status = win::NCryptEnumAlgorithms(m_provider, operations, &count, list, flags);
    if (Failed(status))
        RaiseDuzERA2Exception(208, L"NCryptEnumAlgorithms failed!", AsSystemError(status));
    return count;
}

DWORD CNGApi::EnumHashAlgorithms(win::BCRYPT_ALGORITHM_IDENTIFIER** list, DWORD flags)
{
    win::ULONG count = 0;
    // This enumerates the system's hash algorithms through BCrypt and does not use this object's
    // provider.
    win::NTSTATUS status = win::BCryptEnumAlgorithms(win::BCRYPT_HASH_OPERATION, &count, list, flags);
    if (status < 0)
        RaiseDuzERA2Exception(208, L"BCryptEnumAlgorithms failed!", static_cast<DWORD>(status));
    return count;
}

// Calls record once for each key the provider returns, in the provider's order, with the key
// passed by reference. The state pointer holds the position between NCryptEnumKeys calls and is
// freed once after the loop. The loop stops at the first non-zero status. NTE_NO_MORE_ITEMS and
// NTE_NOT_FOUND mark a normal end, also for an empty container list, and so does a positive
// status; any other negative status is raised after the state has been freed.
template <class Record>
void CNGApi::EnumLoop(DWORD flags, Record record)
{
    const std::wstring reader = GetReaderName();
    const std::wstring scope = MakeReaderPrefix(reader);
    win::PVOID state = nullptr;
    win::SECURITY_STATUS status = 0;
    for (;;) {
        win::NCryptKeyName* key = nullptr;
        status = win::NCryptEnumKeys(m_provider, reader.empty() ? nullptr : scope.c_str(), &key, &state, Flags(flags));
        if (status != 0)
            break;
        record(*key);
        // Each key record is freed right after record returns, so record must copy anything it
        // keeps.
        win::NCryptFreeBuffer(key);
    }
    if (state)
        win::NCryptFreeBuffer(state);
    const DWORD end = AsSystemError(status);
    if (Failed(status) && end != win::NTE_NO_MORE_ITEMS && end != win::NTE_NOT_FOUND)
        RaiseDuzERA2Exception(208, L"NCryptEnumKeys failed!", end);
}

std::vector<std::wstring> CNGApi::EnumKeys(DWORD flags)
{
    std::vector<std::wstring> names;
    // Names are compared without regard to case and only the first spelling is kept: "Key1" then
    // "KEY1" yields one entry. A null name becomes an empty string. The check scans every name
    // already kept.
    EnumLoop(flags, [&names](const win::NCryptKeyName& key) {
        const std::wstring name = key.pszName ? key.pszName : L"";
        for (const std::wstring& known : names)
            if (CompareNoCase(known, name) == 0)
                return;
        names.push_back(name);
    });
    return names;
}

std::vector<CngKeyName> CNGApi::EnumKeyInfos(DWORD flags)
{
    std::vector<CngKeyName> keys;
    // Unlike EnumKeys, duplicates are kept here, and each entry also carries the algorithm and
    // legacy key spec.
    EnumLoop(flags, [&keys](const win::NCryptKeyName& key) {
        keys.push_back({key.pszName ? key.pszName : L"", key.pszAlgid ? key.pszAlgid : L"", key.dwLegacyKeySpec});
    });
    return keys;
}

UnfinishedKey CNGApi::CreatePersistedKey(const std::wstring& name, const std::wstring& algorithm,
                                         DWORD legacyKeySpec, DWORD flags)
{
    DUZERA2_FUNC_SCOPE("DuzERA2Lib::CNGApi::CreatePersistedKey");
    // The provider gets the name with the reader prefix, while the UnfinishedKey returned below
    // keeps the short name.
    const std::wstring fullName = FullName(name);
    Log::Debug() << "Keyname: " << fullName << ", algorithm: " << algorithm << ", legacyKeySpec: " << legacyKeySpec
                 << ", flags: " << flags;
    win::NCRYPT_KEY_HANDLE key = 0;
    // The flags go as given: the caller has mapped the library key flags.
    win::SECURITY_STATUS status = win::NCryptCreatePersistedKey(m_provider, &key, algorithm.c_str(), fullName.c_str(),
                                                                legacyKeySpec, flags);
    if (Failed(status)) {
        // A handle the provider may have set before failing is freed so that no handle leaks on
        // the exception path.
        if (key)
            win::NCryptFreeObject(key);
        if (IsCardFull(AsSystemError(status)))
            RaiseDuzERA2ExceptionLogged(
                229, L"NCryptCreatePersistedKey failed! There is probably not enought free space on card!",
                AsSystemError(status));
        RaiseDuzERA2Exception(208, L"NCryptCreatePersistedKey failed!", AsSystemError(status));
    }
    return UnfinishedKey(key, name);
}

win::NCRYPT_KEY_HANDLE CNGApi::OpenKey(const std::wstring& name, DWORD legacyKeySpec, DWORD flags)
{
    DUZERA2_FUNC_SCOPE("DuzERA2Lib::CNGApi::OpenKey");
    const std::wstring fullName = FullName(name);
    const DWORD effective = Flags(flags);
    Log::Debug() << "KeyName: " << fullName << ", legacyKeySpec: " << legacyKeySpec << ", flags: " << effective;
    win::NCRYPT_KEY_HANDLE key = 0;
    // A silent probe first: a missing or unusable key fails here before any
    // user interface is shown; a key that needs one answers NTE_SILENT_CONTEXT.
    if (!(flags & win::NCRYPT_SILENT_FLAG)) {
        win::SECURITY_STATUS probe = win::NCryptOpenKey(m_provider, &key, fullName.c_str(), legacyKeySpec,
                                                        flags | win::NCRYPT_SILENT_FLAG);
        if (key)
            win::NCryptFreeObject(key);
        // The probe handle is never kept; the real open below starts again from zero.
        key = 0;
        if (Failed(probe) && AsSystemError(probe) != win::NTE_SILENT_CONTEXT)
            RaiseDuzERA2Exception(208, L"NCryptOpenKey failed!", AsSystemError(probe));
    }
    win::SECURITY_STATUS status = win::NCryptOpenKey(m_provider, &key, fullName.c_str(), legacyKeySpec, effective);
    if (Failed(status)) {
        if (key)
            win::NCryptFreeObject(key);
        RaiseDuzERA2Exception(208, L"NCryptOpenKey failed!", AsSystemError(status));
    }
    // The caller owns the returned handle.
    return key;
}

std::unique_ptr<PrivateKeyCNG> CNGApi::OpenPrivateKey(const std::wstring& name, DWORD legacyKeySpec, DWORD flags)
{
    // Opens the key handle, hands it to PrivateKeyCNG under the short name, then asks for the
    // algorithm once; the value that call returns is not used here.
    auto key = std::make_unique<PrivateKeyCNG>(OpenKey(name, legacyKeySpec, flags), name);
    key->GetAlgorithm();
    return key;
}

void CNGApi::GetProperty(const std::wstring& name, win::BYTE* buffer, DWORD* count, DWORD flags)
{
    DWORD result = 0;
    // This is meant for the usual two-call pattern. With a null buffer and *count 0 the provider
    // reports the size it needs, and that size is written back to *count. A null count sends a
    // size of 0.
    win::SECURITY_STATUS status =
        win::NCryptGetProperty(m_provider, name.c_str(), buffer, count ? *count : 0, &result, Flags(flags));
    if (Failed(status))
        RaiseDuzERA2Exception(208, L"NCryptGetProperty failed with property: '" + name + L"'!", AsSystemError(status));
    if (count)
        *count = result;
}

void CNGApi::SetProperty(const std::wstring& name, const win::BYTE* data, DWORD count, DWORD flags)
{
    win::SECURITY_STATUS status = win::NCryptSetProperty(m_provider, name.c_str(), data, count, Flags(flags));
    if (!Failed(status))
        return;
    // Only the reader name is echoed: a property's data may be a secret.
    std::wstring shown;
    // Only the reader property's data is put into the message, read as wide characters; for any
    // other property the message shows empty data.
    if (data && CompareNoCase(name, win::NCRYPT_READER_PROPERTY) == 0)
        shown.assign(reinterpret_cast<const wchar_t*>(data), count / sizeof(wchar_t));
    // The terminating NUL that SetReader sends is dropped so it does not appear inside the quoted
    // text.
    if (!shown.empty() && shown.back() == L'\0')
        shown.pop_back();
    DuzERA2Exception::ThrowStream(208, AsSystemError(status))
        << L"NCryptSetProperty failed with property: '" << name << L"', data:'" << shown << L"'!";
}

void CNGApi::SetReader(const std::wstring& reader)
{
    // The text up to its first NUL, with its terminating NUL.
    const std::size_t chars = std::wcslen(reader.c_str());
    SetProperty(win::NCRYPT_READER_PROPERTY, reinterpret_cast<const win::BYTE*>(reader.c_str()),
                static_cast<DWORD>((chars + 1) * sizeof(wchar_t)), 0);
}

std::wstring CNGApi::GetCardNumber()
{
    DWORD size = 0;
    // The first call only learns the size; the second fills a buffer of that size, and the size it
    // reports trims the vector.
    GetProperty(win::NCRYPT_SMARTCARD_GUID_PROPERTY, nullptr, &size, 0);
    std::vector<win::BYTE> value(size);
    GetProperty(win::NCRYPT_SMARTCARD_GUID_PROPERTY, value.data(), &size, 0);
    value.resize(size);
    std::string text(value.begin(), value.end());
    // Everything from the first NUL on is cut off before the bytes are read as UTF-8.
    text.resize(std::strlen(text.c_str()));
    return ConvertToWString(text, "UTF-8");
}

std::wstring CNGApi::GetCardNumberForReader(const std::wstring& reader)
{
    // A temporary provider handle is bound to the reader, so this object's own reader state stays
    // as it was.
    CNGApi bound(m_name);
    bound.SetReader(reader);
    return bound.GetCardNumber();
}

std::wstring CNGApi::GetVersion()
{
    DWORD version = 0;
    DWORD size = sizeof version;
    GetProperty(win::NCRYPT_VERSION_PROPERTY, reinterpret_cast<win::BYTE*>(&version), &size, 0);
    // The high 16 bits give the major part and the low 16 bits the minor part: 0x00020001 prints
    // as "2.1".
    return std::to_wstring(version >> 16) + L"." + std::to_wstring(version & 0xFFFFu);
}

win::HCERTSTORE CNGApi::OpenStoreProperty(const std::wstring& name)
{
    win::HCERTSTORE store = nullptr;
    // Every failure is logged and turned into a null store instead of an exception; on success the
    // caller gets the store handle.
    try {
        // The handle is pointer-sized here.
        DWORD size = sizeof store;
        DWORD result = 0;
        win::SECURITY_STATUS status = win::NCryptGetProperty(m_provider, name.c_str(),
                                                             reinterpret_cast<win::BYTE*>(&store), size, &result, 0);
        if (Failed(status))
            RaiseDuzERA2Exception(208, L"NCryptGetProperty failed with property: '" + name + L"'!",
                                  AsSystemError(status));
    } catch (const jexstd::JexException& e) {
        std::wstring text;
        Log::Warning() << e.GetFullDescription(text);
        return nullptr;
    } catch (...) {
        Log::Error() << "Unspecified error occured while opening store: " << name;
        return nullptr;
    }
    return store;
}

win::HCERTSTORE CNGApi::CardStoreProperty(const std::wstring& name)
{
    const std::wstring reader = GetReaderName();
    // Without a card reader this provider is asked directly; otherwise a bound copy is used, as in
    // GetCardNumberForReader.
    if (reader.empty())
        return OpenStoreProperty(name);
    try {
        CNGApi bound(m_name);
        bound.SetReader(reader);
        return bound.OpenStoreProperty(name);
    } catch (const jexstd::JexException& e) {
        std::wstring text;
        Log::Warning() << e.GetFullDescription(text);
        return nullptr;
    }
}

win::HCERTSTORE CNGApi::GetRootCertStore()
{
    return CardStoreProperty(win::NCRYPT_ROOT_CERTSTORE_PROPERTY);
}

win::HCERTSTORE CNGApi::GetUserCertStore()
{
    return CardStoreProperty(win::NCRYPT_USER_CERTSTORE_PROPERTY);
}

}  // namespace DuzERA2Lib
