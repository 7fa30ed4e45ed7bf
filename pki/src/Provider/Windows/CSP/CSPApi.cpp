/*
 * Wraps the CryptoAPI calls of one CSP, named by m_providerName and m_provType, for key
 * containers, provider parameters and stored certificates. Every operation first gets a context
 * through AcquireContext. It adds CRYPT_SILENT when the global silent option is set and turns a
 * failed acquire into a DuzERA2Exception with code 209 and the system error; the CryptContext it
 * returns releases its handle when destroyed. Container names take the bound card's reader as
 * prefix, or none without a card. Keys are generated, imported or opened into PrivateKeyCSP
 * objects that share ownership of their context, and a failed create removes only a container that
 * the same call made.
 */
#include "pki/src/Provider/Windows/CSP/CSPApi.h"

#include <cstring>

#include "jexstd/JexException.h"
#include "pki/src/Card/CardIdentifier.h"
#include "pki/src/Certificates/CertificatesTools.h"
#include "pki/src/Certificates/KeyFlags.h"
#include "pki/src/Key/Windows/CSP/PrivateKeyCSP.h"
#include "pki/src/Provider/CSPApiHelpers.h"
#include "pki/src/framework/DuzERA2Exception.h"
#include "pki/src/framework/GlobalOpts.h"
#include "pki/src/framework/Logger.h"
#include "pki/src/framework/Utils.h"
#include "platform/win_codepage.h"
#include "platform/win_error.h"

namespace DuzERA2Lib {

namespace {

constexpr const wchar_t* kSmartCardCsp = L"Microsoft Base Smart Card Crypto Provider";
constexpr const wchar_t* kAesCsp = L"Microsoft Enhanced RSA and AES Cryptographic Provider";
// Exception code for failures that point to a full card; kProviderCall is the code for any other
// failed provider call.
constexpr int kNotEnoughSpace = 229;
constexpr int kProviderCall = 209;

// Statuses from acquiring a container or generating a key that are reported as a probable lack of
// space on the card.
bool IsCardFullStatus(win::DWORD status)
{
    return status == win::NTE_FAIL || status == win::SCARD_E_NO_MEMORY || status == win::SCARD_E_WRITE_TOO_MANY;
}

}  // namespace

CryptContext::~CryptContext()
{
    // A zero handle, as for a context never acquired, is not released.
    if (m_handle)
        win::CryptReleaseContext(m_handle, 0);
}

bool NoCaseLess::operator()(const std::wstring& a, const std::wstring& b) const
{
    // Orders case-insensitively, so L"Key" and L"key" count as the same key wherever this
    // comparator is used.
    return CompareNoCase(a, b) < 0;
}

CSPApi::CSPApi(win::DWORD provType, const std::wstring& providerName)
    : m_providerName(providerName), m_provType(provType)
{
}

CSPApi::~CSPApi() = default;

std::wstring CSPApi::FullContainerName(const std::wstring& name) const
{
    // Without a bound card the reader part is empty, so the name is built from the container name
    // alone.
    return MakeFullContainerName(m_card ? m_card->GetReaderName() : std::wstring(), name);
}

CryptContextPtr CSPApi::AcquireContext(const std::wstring& fullName, win::DWORD flags)
{
    // Applied to every acquire, so even calls that pass 0 become silent under the global option.
    if (GlobalOpts::Instance().silent)
        flags |= win::CRYPT_SILENT;
    Log::Debug() << "CryptAcquireContext with provider: " << m_providerName << ", providerType: " << m_provType
                 << ", container: " << fullName << ", flags: " << flags;
    win::HCRYPTPROV handle = 0;
    // The error code is read straight after the failed call, before logging or string building can
    // change it.
    if (!win::CryptAcquireContextW(&handle, fullName.c_str(), m_providerName.c_str(), m_provType, flags)) {
        const win::DWORD error = win::GetLastError();
        const int typeCode = ConvertProvTypeToProviderType(m_provType);
        RaiseDuzERA2Exception(kProviderCall,
                              L"CryptAcquireContext failed! provider: '" + m_providerName + L"', providerType: '" +
                                  std::to_wstring(typeCode) + L"', container '" + fullName + L"', with flags: '" +
                                  std::to_wstring(flags) + L"'",
                              error);
    }
    // For the deleting flags no CryptContext is made, so nothing is released afterwards and
    // callers get null.
    if (flags & (win::CRYPT_DELETEKEYSET | win::SORVAT_DELETE_SIGNATURE_KEY | win::SORVAT_DELETE_OTHER_KEY))
        return nullptr;
    return std::make_unique<CryptContext>(handle);
}

CryptContextPtr CSPApi::AcquireContextForContainer(const std::wstring& name, win::DWORD flags)
{
    return AcquireContext(FullContainerName(name), flags);
}

CryptContextPtr CSPApi::AcquireContextForReader(const std::wstring& reader, win::DWORD flags)
{
    return AcquireContext(MakeReaderPrefix(reader), flags);
}

std::unique_ptr<PrivateKeyCSP> CSPApi::MakeKey(win::HCRYPTKEY key, CryptContextPtr context, const std::wstring& name,
                                               win::DWORD keySpec, int algorithm)
{
    auto made = std::make_unique<PrivateKeyCSP>(key, name, keySpec);
    // The context becomes shared so the key owns it; the provider handle stays open as long as the
    // key does.
    made->SetContext(std::shared_ptr<CryptContext>(std::move(context)));
    made->SetWindowsProvType(m_provType);
    made->SetReaderName(m_card ? m_card->GetReaderName() : std::wstring());
    made->SetAlgorithm(algorithm);
    return made;
}

std::unique_ptr<PrivateKeyCSP> CSPApi::GenerateKey(const std::wstring& name, int bits, win::DWORD keySpec,
                                                   win::DWORD flags)
{
    DUZERA2_FUNC_SCOPE("DuzERA2Lib::CSPApi::GenerateKey");
    // CryptGenKey takes the key length in the upper 16 bits of its flags. For example, bits 2048
    // with flags 0 gives 0x08000000.
    const win::DWORD genFlags = flags | (static_cast<win::DWORD>(bits) << 16);
    Log::Debug() << "Key name: " << name << ", keySize: " << bits << ", keySpec: " << keySpec << ", flags: " << flags;

    CryptContextPtr context;
    bool created = true;
    try {
        // CRYPT_NEWKEYSET creates the container. Whether it was created decides whether a later
        // failure may delete it.
        context = AcquireContextForContainer(name, win::CRYPT_NEWKEYSET);
    } catch (const DuzERA2Exception& e) {
        // An existing container is opened instead and kept if generation fails. Statuses for a
        // full card become code 229, and anything else propagates unchanged.
        if (e.GetSystemError() == win::NTE_EXISTS) {
            Log::Warning() << "Container exists, may not contain key with spec " << keySpec << ", proceeding...";
            context = AcquireContextForContainer(name, 0);
            created = false;
        } else if (IsCardFullStatus(e.GetSystemError())) {
            RaiseDuzERA2Exception(kNotEnoughSpace, e.GetMessage() + L"There is probably not enougth space on card!",
                                  e.GetSystemError());
        } else {
            throw;
        }
    }

    win::HCRYPTKEY existing = 0;
    // Success here means a key of this spec already exists. The probe handle is destroyed, and
    // code 209 is raised without generating anything.
    if (win::CryptGetUserKey(context->Get(), keySpec, &existing)) {
        win::CryptDestroyKey(existing);
        RaiseDuzERA2Exception(kProviderCall, L"GenerateKey(): key already exists!", win::GetLastError());
    }

    win::HCRYPTKEY key = 0;
    if (win::CryptGenKey(context->Get(), keySpec, genFlags, &key))
        return MakeKey(key, std::move(context), name, keySpec, IPrivateKey::AlgRSA);

    // Captured before cleanup, because closing and deleting the container would overwrite the last
    // error.
    const win::DWORD error = win::GetLastError();
    ReleaseAfterFailure(std::move(context), created, name);
    // Out-of-memory and full-card statuses become code 229; every other failure becomes 209.
    if (error == win::NTE_NO_MEMORY || IsCardFullStatus(error))
        RaiseDuzERA2ExceptionLogged(kNotEnoughSpace,
                                    L"CryptGenKey() failed! There is probably not enougth space on card!", error);
    RaiseDuzERA2ExceptionLogged(kProviderCall, L"CryptGenKey() failed!", error);
}

// A key that could not be made leaves no container behind that the call
// created; the context is closed first.
void CSPApi::ReleaseAfterFailure(CryptContextPtr context, bool created, const std::wstring& name)
{
    context.reset();
    if (!created)
        return;
    // A failed delete is only logged, so the caller still sees the original generation or import
    // error.
    try {
        DeleteContainer(name);
    } catch (const DuzERA2Exception& e) {
        Log::Warning() << e.GetMessage();
    }
}

std::unique_ptr<PrivateKeyCSP> CSPApi::ImportKey(const Bytes& blob, const std::wstring& name, win::DWORD keySpec,
                                                 win::DWORD flags)
{
    DUZERA2_FUNC_SCOPE("DuzERA2Lib::CSPApi::ImportKey");
    CryptContextPtr context;
    bool created = true;
    try {
        context = AcquireContextForContainer(name, win::CRYPT_NEWKEYSET);
    } catch (const DuzERA2Exception& e) {
        // Unlike GenerateKey, only NTE_EXISTS is recovered here; full-card statuses from the
        // acquire propagate as plain 209 errors.
        if (e.GetSystemError() != win::NTE_EXISTS)
            throw;
        Log::Debug() << "Container exists, may not contain key with spec " << keySpec << ", proceeding...";
        context = AcquireContextForContainer(name, 0);
        created = false;
    }

    win::HCRYPTKEY key = 0;
    if (win::CryptImportKey(context->Get(), blob.data(), static_cast<win::DWORD>(blob.size()), 0, flags, &key))
        return MakeKey(key, std::move(context), name, keySpec, IPrivateKey::AlgNone);

    const win::DWORD error = win::GetLastError();
    ReleaseAfterFailure(std::move(context), created, name);
    // Only NTE_FAIL is read as a full card on import.
    if (error == win::NTE_FAIL)
        RaiseDuzERA2Exception(kNotEnoughSpace, L"CryptImportKey() failed! There is probably not enougth space on card!",
                              error);
    RaiseDuzERA2Exception(kProviderCall, L"CryptImportKey() failed!", error);
}

std::unique_ptr<PrivateKeyCSP> CSPApi::OpenKey(const std::wstring& name, win::DWORD keySpec)
{
    DUZERA2_FUNC_SCOPE("DuzERA2Lib::CSPApi::OpenKey");
    // A silent probe first: an unknown container fails here; a CSP that
    // needs its user interface is fine.
    try {
        // The returned probe context is dropped at once. Only the probe's outcome matters.
        AcquireContextForContainer(name, win::CRYPT_SILENT);
    } catch (const DuzERA2Exception& e) {
        if (e.GetSystemError() != win::NTE_SILENT_CONTEXT)
            throw;
    }
    // The real open passes no CRYPT_SILENT of its own, so the CSP may show its interface unless
    // the global silent option adds the flag.
    CryptContextPtr context = AcquireContextForContainer(name, 0);
    win::HCRYPTKEY key = 0;
    if (!win::CryptGetUserKey(context->Get(), keySpec, &key))
        RaiseDuzERA2Exception(kProviderCall, L"CryptGetUserKey() failed!", win::GetLastError());
    return MakeKey(key, std::move(context), name, keySpec, IPrivateKey::AlgRSA);
}

void CSPApi::DeleteContainer(const std::wstring& name)
{
    DUZERA2_FUNC_SCOPE("DuzERA2Lib::CSPApi::DeleteContainer");
    AcquireContextForContainer(name, win::CRYPT_DELETEKEYSET);
}

void CSPApi::DeleteContainerKey(const std::wstring& name, win::DWORD keySpec)
{
    DUZERA2_FUNC_SCOPE("DuzERA2Lib::CSPApi::DeleteContainerKey");
    // GetVersion gives "major.minor". A PP_VERSION of 0x0240 reads "2.64", so such a CSP takes the
    // per-key delete path; other CSPs and lower versions delete the whole container.
    if (IsSorvatCSPName(m_providerName) && !IsVersionLower(ConvertFromWString(GetVersion(), "UTF-8"), "2.64")) {
        AcquireContextForContainer(name, keySpec == win::AT_SIGNATURE ? win::SORVAT_DELETE_SIGNATURE_KEY
                                                                      : win::SORVAT_DELETE_OTHER_KEY);
        return;
    }
    AcquireContextForContainer(name, win::CRYPT_DELETEKEYSET);
}

win::DWORD CSPApi::EmptyContainerFlags(win::DWORD flags) const
{
    // Only these two provider names change the flags; any other provider gets them back unchanged.
    if (CompareNoCase(m_providerName, kSmartCardCsp) == 0) {
        Log::Debug() << "Provider is '" << m_providerName << "' adding CRYPT_DEFAULT_CONTAINER_OPTIONAL flag ("
                     << win::CRYPT_DEFAULT_CONTAINER_OPTIONAL << ")";
        flags |= win::CRYPT_DEFAULT_CONTAINER_OPTIONAL;
    } else if (CompareNoCase(m_providerName, kAesCsp) == 0) {
        Log::Debug() << "Provider is '" << m_providerName << "' adding CRYPT_VERIFYCONTEXT flag ("
                     << win::CRYPT_VERIFYCONTEXT << ")";
        flags |= win::CRYPT_VERIFYCONTEXT;
    }
    return flags;
}

std::vector<std::wstring> CSPApi::EnumerateContainers()
{
    DUZERA2_FUNC_SCOPE("DuzERA2Lib::CSPApi::EnumerateContainers");
    std::vector<std::wstring> names;
    try {
        CryptContextPtr context = AcquireContextForContainer(std::wstring(), EmptyContainerFlags(win::CRYPT_SILENT));
        // CRYPT_FIRST restarts the enumeration on the first pass; 0 continues from the previous
        // name.
        for (win::DWORD flags = win::CRYPT_FIRST;; flags = 0) {
            win::DWORD size = 0;
            // The first call only asks for the buffer size. ERROR_NO_MORE_ITEMS is the normal end
            // of the loop.
            if (!win::CryptGetProvParam(context->Get(), win::PP_ENUMCONTAINERS, nullptr, &size, flags)) {
                const win::DWORD error = win::GetLastError();
                if (error == win::ERROR_NO_MORE_ITEMS)
                    break;
                RaiseDuzERA2Exception(kProviderCall, L"CryptGetProvParam(PP_ENUMCONTAINERS) failed!", error);
            }
            std::string name(size, '\0');
            if (!win::CryptGetProvParam(context->Get(), win::PP_ENUMCONTAINERS,
                                        reinterpret_cast<win::BYTE*>(name.data()), &size, flags))
                continue;
            name.resize(std::min<std::size_t>(size, name.size()));
            // Container names come in the ANSI code page.
            names.push_back(win::ToWide(std::string_view(name.c_str()), win::CP_ACP));
        }
    } catch (const DuzERA2Exception& e) {
        // Any DuzERA2Exception ends the enumeration; the names read so far are still returned.
        Log::Error() << e.GetMessage();
    }
    return names;
}

std::wstring CSPApi::GetCardNumber(const std::wstring& reader, win::DWORD param)
{
    DUZERA2_FUNC_SCOPE("DuzERA2Lib::CSPApi::GetCardNumber");
    // Opened on the reader with no container, so the card need not hold a default container.
    CryptContextPtr context = AcquireContextForReader(reader, win::CRYPT_DEFAULT_CONTAINER_OPTIONAL);
    win::DWORD size = 0;
    if (!win::CryptGetProvParam(context->Get(), param, nullptr, &size, 0))
        RaiseDuzERA2Exception(kProviderCall, L"CryptGetProvParam(PP_CARDNUMBER) failed!", win::GetLastError());
    // One extra zeroed byte keeps the buffer terminated even if the provider writes exactly size
    // bytes.
    std::vector<char> buffer(size + 1, '\0');
    if (!win::CryptGetProvParam(context->Get(), param, reinterpret_cast<win::BYTE*>(buffer.data()), &size, 0))
        RaiseDuzERA2Exception(kProviderCall, L"CryptGetProvParam(PP_CARDNUMBER) failed!", win::GetLastError());
    return ConvertToWString(buffer.data(), buffer.size() - 1, "UTF-8");
}

win::HCERTSTORE CSPApi::GetCertStore(win::DWORD param)
{
    DUZERA2_FUNC_SCOPE("DuzERA2Lib::CSPApi::GetCertStore");
    try {
        // Errors come back as a logged warning and null, never as an exception.
        CryptContextPtr context = AcquireContextForContainer(std::wstring(), EmptyContainerFlags(0));
        win::HCERTSTORE store = nullptr;
        // The handle's own size: 4 bytes on 32-bit Windows, a pointer here.
        win::DWORD size = sizeof(store);
        // The provider writes the store handle itself into the variable.
        if (!win::CryptGetProvParam(context->Get(), param, reinterpret_cast<win::BYTE*>(&store), &size, 0)) {
            const win::DWORD error = win::GetLastError();
            Log::Warning() << "Can not open store, erroCode = " << error
                           << ", errorMsg: " << GetLastErrorAsWString(error);
            return nullptr;
        }
        return store;
    } catch (const jexstd::JexException& e) {
        Log::Warning() << "Exception occured during cert store opening: " << e.GetMessage();
        return nullptr;
    }
}

win::BOOL CSPApi::GetProvParamVerify(win::DWORD param, win::BYTE* data, win::DWORD* length, win::DWORD flags)
{
    // A verify-only context is enough for provider-wide parameters. It is released when this
    // returns, after the data has been written.
    CryptContextPtr context = AcquireContextForContainer(std::wstring(), win::CRYPT_VERIFYCONTEXT);
    return win::CryptGetProvParam(context->Get(), param, data, length, flags);
}

win::DWORD CSPApi::GetVersionNumber()
{
    win::DWORD value = 0;
    win::DWORD size = sizeof(value);
    // A CSP that does not tell its version reads as 0 (text "0.0").
    if (!GetProvParamVerify(win::PP_VERSION, reinterpret_cast<win::BYTE*>(&value), &size, 0))
        return 0;
    return value;
}

std::wstring CSPApi::GetVersion()
{
    const win::DWORD value = GetVersionNumber();
    // Major is bits 8 to 15 and minor bits 0 to 7; for example 0x0203 gives "2.3".
    return std::to_wstring((value >> 8) & 0xFF) + L"." + std::to_wstring(value & 0xFF);
}

std::vector<win::PROV_ENUMALGS_EX> CSPApi::LoadAlgorithmsInfo()
{
    std::vector<win::PROV_ENUMALGS_EX> records;
    CryptContextPtr context = AcquireContextForContainer(std::wstring(), win::CRYPT_VERIFYCONTEXT);
    // Cleared so the check after the loop can tell a normal end from a real failure.
    win::SetLastError(0);
    for (win::DWORD flags = win::CRYPT_FIRST;; flags = 0) {
        // Each record has a fixed size, so one call per algorithm is enough.
        win::PROV_ENUMALGS_EX record{};
        win::DWORD size = sizeof(record);
        if (!win::CryptGetProvParam(context->Get(), win::PP_ENUMALGS_EX, reinterpret_cast<win::BYTE*>(&record), &size,
                                    flags))
            break;
        records.push_back(record);
    }
    const win::DWORD error = win::GetLastError();
    if (error != 0 && error != win::ERROR_NO_MORE_ITEMS)
        RaiseDuzERA2Exception(kProviderCall, L"LoadAlgorithmsInfo failed!", error);
    return records;
}

ProviderTypeMap CSPApi::EnumProviders()
{
    DUZERA2_FUNC_SCOPE("DuzERA2Lib::CSPApi::EnumProviders");
    ProviderTypeMap providers;
    win::SetLastError(0);
    for (win::DWORD index = 0;; ++index) {
        win::DWORD type = 0;
        win::DWORD size = 0;
        // The first call returns the name's size in bytes, and failing it ends the enumeration.
        if (!win::CryptEnumProvidersW(index, nullptr, 0, &type, nullptr, &size))
            break;
        // Bytes become a wchar_t count, plus one terminator; for example 40 bytes give 21
        // characters.
        std::vector<wchar_t> name(size / sizeof(wchar_t) + 1, L'\0');
        if (!win::CryptEnumProvidersW(index, nullptr, 0, &type, name.data(), &size)) {
            Log::Error() << "CryptEnumProviders failed! Last error: " << GetLastErrorAsWString(win::GetLastError());
            continue;
        }
        // A name reported twice keeps the type from its later entry.
        providers[std::wstring(name.data())] = type;
    }
    const win::DWORD error = win::GetLastError();
    if (error != 0 && error != win::ERROR_NO_MORE_ITEMS)
        RaiseDuzERA2Exception(kProviderCall, L"CryptEnumProviders failed!", error);
    return providers;
}

std::vector<CSPApi::Bytes> CSPApi::DeleteStoredCertificate(const Bytes& der, bool roots)
{
    const win::DWORD idsParam = roots ? win::PP_GETROOTIDS : win::PP_GETPARTNERIDS;
    const win::DWORD certParam = roots ? win::PP_GETROOTCERT : win::PP_GETPARTNERCERT;
    const win::DWORD deleteParam = roots ? win::PP_DELETEROOTCERT : win::PP_DELETEPARTNERCERT;
    const wchar_t* idsText = roots ? L"CryptGetProvParam() with PP_GETROOTIDS failed!"
                                   : L"CryptGetProvParam() with PP_GETPARTNERIDS failed!";
    const wchar_t* deleteText = roots ? L"CryptSetProvParam() with PP_DELETEROOTCERT failed!"
                                      : L"CryptSetProvParam() with PP_DELETEPARTNERCERT failed!";

    CryptContextPtr context = AcquireContextForContainer(std::wstring(), 0);
    win::DWORD size = 0;
    // Reads the list of stored certificate ids, one 4-byte entry each, through a size call and
    // then a data call.
    if (!win::CryptGetProvParam(context->Get(), idsParam, nullptr, &size, 0))
        RaiseDuzERA2ExceptionLogged(kProviderCall, idsText, win::GetLastError());
    Bytes ids(size);
    if (size && !win::CryptGetProvParam(context->Get(), idsParam, ids.data(), &size, 0))
        RaiseDuzERA2ExceptionLogged(kProviderCall, idsText, win::GetLastError());
    ids.resize(std::min<std::size_t>(size, ids.size()));

    std::vector<Bytes> others;
    // A trailing partial entry shorter than 4 bytes is ignored.
    for (std::size_t offset = 0; offset + 4 <= ids.size(); offset += 4) {
        const win::DWORD id = ids[offset];
        win::DWORD certSize = 0;
        if (!win::CryptGetProvParam(context->Get(), certParam, nullptr, &certSize, 0))
            continue;
        // The buffer is at least 4 bytes and starts with the id, so the same buffer carries the
        // request into the provider and the certificate back.
        Bytes cert(std::max<std::size_t>(certSize, 4));
        std::memcpy(cert.data(), &id, 4);
        certSize = static_cast<win::DWORD>(cert.size());
        if (!win::CryptGetProvParam(context->Get(), certParam, cert.data(), &certSize, 0))
            continue;
        cert.resize(std::min<std::size_t>(certSize, cert.size()));
        // A matching certificate is deleted by id and the search stops. An empty der matches
        // nothing, so every certificate is read and none is deleted.
        if (!der.empty() && cert == der) {
            if (!win::CryptSetProvParam(context->Get(), deleteParam, reinterpret_cast<const win::BYTE*>(&id), 0))
                RaiseDuzERA2ExceptionLogged(kProviderCall, deleteText, win::GetLastError());
            break;
        }
        others.push_back(std::move(cert));
    }
    // The list is returned only when der is empty, as a listing of every stored certificate; any
    // deletion request returns an empty list.
    if (!der.empty())
        others.clear();
    return others;
}

void CSPApi::DeleteRootCertificate(const Bytes& der)
{
    DUZERA2_FUNC_SCOPE("DuzERA2Lib::CSPApi::DeleteRootCertificate");
    DeleteStoredCertificate(der, true);
}

std::vector<CSPApi::Bytes> CSPApi::DeletePartnerCertificate(const Bytes& der)
{
    DUZERA2_FUNC_SCOPE("DuzERA2Lib::CSPApi::DeletePartnerCertificate");
    return DeleteStoredCertificate(der, false);
}

void CSPApi::ImportRootCertificate(const CertificatesTools::CertBlock& block)
{
    DUZERA2_FUNC_SCOPE("DuzERA2Lib::CSPApi::ImportRootCertificate");
    // cmf is preferred when both are present. With neither, code 102 is raised before any context
    // is opened.
    const Bytes& container = !block.cmf.empty() ? block.cmf : block.jcf;
    if (container.empty())
        RaiseDuzERA2Exception(102, L"Importing root certificate from wrong format! Only cmf or jcf is supported!");
    CryptContextPtr context = AcquireContextForContainer(std::wstring(), win::CRYPT_VERIFYCONTEXT);
    if (!win::CryptSetProvParam(context->Get(), win::PP_IMPORTROOTCERT, container.data(),
                                static_cast<win::DWORD>(container.size())))
        RaiseDuzERA2ExceptionLogged(kProviderCall, L"CryptSetProvParam() with PP_IMPORTROOTCERT failed!",
                                    win::GetLastError());
}

void CSPApi::ImportPartnerCertificate(const Bytes& der)
{
    DUZERA2_FUNC_SCOPE("DuzERA2Lib::CSPApi::ImportPartnerCertificate");
    CryptContextPtr context = AcquireContextForContainer(std::wstring(), win::CRYPT_VERIFYCONTEXT);
    if (!win::CryptSetProvParam(context->Get(), win::PP_IMPORTPARTNERCERT, der.data(), 0))
        RaiseDuzERA2ExceptionLogged(kProviderCall, L"CryptSetProvParam() with PP_IMPORTPARTNERCERT failed!",
                                    win::GetLastError());
}

void CSPApi::SetDefaultContainer(const std::wstring& name)
{
    DUZERA2_FUNC_SCOPE("DuzERA2Lib::CSPApi::SetDefaultContainer");
    // The container must open first, because setting the default applies to the container this
    // context holds.
    CryptContextPtr context = AcquireContextForContainer(name, 0);
    if (!win::CryptSetProvParam(context->Get(), win::PP_SET_DEFAULT_CONTAINER, nullptr, 0))
        RaiseDuzERA2ExceptionLogged(kProviderCall, L"CryptSetProvParam() with PP_SET_DEFAULT_CONTAINER failed!",
                                    win::GetLastError());
}

}  // namespace DuzERA2Lib
