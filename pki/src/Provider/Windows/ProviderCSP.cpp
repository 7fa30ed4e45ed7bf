/*
 * Wraps one CryptoAPI provider in the library's provider interface, sending every operation
 * through a CSPApi object made for the same provider type and name. Enumeration keeps only RSA
 * full and RSA AES providers. RSA keys are generated or imported through the wrapper and are then
 * bound back to this provider. For the maker's provider (IsSorvatProvider), the card-level
 * operations for root and partner certificates and the default container go to the wrapper; for
 * other providers they go to IProviderWin. Certificate stores come from the provider when it
 * returns a handle and from a system store when it does not.
 */
#include "pki/src/Provider/Windows/ProviderCSP.h"

#include <openssl/bn.h>
#include <openssl/rsa.h>

#include <cstring>

#include "jexstd/JexException.h"
#include "pki/src/Certificates/CertificatesTools.h"
#include "pki/src/Certificates/ICertStore.h"
#include "pki/src/Certificates/KeyFlags.h"
#include "pki/src/Key/Windows/CSP/PrivateKeyCSP.h"
#include "pki/src/Provider/CSPApiHelpers.h"
#include "pki/src/Provider/Windows/CSP/CSPApi.h"
#include "pki/src/Provider/Windows/JexMinidriver.h"
#include "pki/src/framework/DuzERA2Exception.h"
#include "pki/src/framework/Logger.h"
#include "pki/src/framework/Utils.h"
#include "pki/src/internal/OpenSSLUtils.h"

namespace DuzERA2Lib {

namespace {

// Bits of the caller's key flags that MapKeyFlags turns into CryptoAPI generation and import
// flags; any other bit is dropped.
constexpr unsigned kFlagExportable = 0x20;
constexpr unsigned kFlagForceHigh = 0x40;
constexpr unsigned kFlagUserProtected = 0x80;
// PP_VERSION of the maker's CSP from which it knows the e-sign key specs
// (2.50).
constexpr win::DWORD kESignSpecVersion = 0x232;

// A big-endian number written least significant byte first, zero-padded to
// `size`; 215 when it does not fit.
void PutLittleEndian(std::vector<unsigned char>& blob, const std::vector<unsigned char>& bigEndian, std::size_t size)
{
    // The size is checked before anything is appended, so a part that is too long adds nothing to
    // the blob.
    if (bigEndian.size() > size)
        RaiseDuzERA2Exception(215, L"RSA key part does not fit its key blob field");
    // Reversing the big-endian bytes and padding at the end gives little-endian order: e 01 00 01
    // with size 4 becomes 01 00 01 00.
    for (auto it = bigEndian.rbegin(); it != bigEndian.rend(); ++it)
        blob.push_back(*it);
    blob.insert(blob.end(), size - bigEndian.size(), 0);
}

// Writes v least significant byte first: 2048 (0x800) becomes 00 08 00 00.
void PutU32(std::vector<unsigned char>& blob, std::uint32_t v)
{
    for (int i = 0; i < 4; ++i)
        blob.push_back(static_cast<unsigned char>(v >> (8 * i)));
}

}  // namespace

// The base gets the provider type after ConvertProvTypeToProviderType; the wrapper gets the raw
// CryptoAPI type.
ProviderCSP::ProviderCSP(win::DWORD provType, const std::wstring& name)
    : IProviderWin(ConvertProvTypeToProviderType(provType), name), m_api(std::make_unique<CSPApi>(provType, name))
{
}

// The API wrapper goes before the base, as it was made after it.
ProviderCSP::~ProviderCSP()
{
    m_api.reset();
}

std::unique_ptr<ProviderCSP> ProviderCSP::Create(win::DWORD provType, const std::wstring& name)
{
    return std::unique_ptr<ProviderCSP>(new ProviderCSP(provType, name));
}

void ProviderCSP::LoadProviders(ProviderList& list)
{
    DUZERA2_FUNC_SCOPE("DuzERA2Lib::ProviderCSP::LoadProviders");
    // A provider that fails to construct with a DuzERA2Exception is logged and skipped, so the
    // remaining providers still load; any other exception type reaches the caller.
    for (const auto& [name, type] : CSPApi::EnumProviders()) {
        if (type != win::PROV_RSA_FULL && type != win::PROV_RSA_AES)
            continue;
        try {
            list.push_back(Create(type, name));
        } catch (const DuzERA2Exception& e) {
            Log::Warning() << e.GetMessage() << " System error: " << e.GetSystemErrorText();
        }
    }
}

// ---- identity, version, algorithms ----

std::wstring ProviderCSP::GetVersion()
{
    DUZERA2_FUNC_SCOPE("DuzERA2Lib::ProviderCSP::GetVersion");
    // Cached after the first non-empty answer; an empty version is asked for again on each call.
    if (m_version.empty())
        m_version = m_api->GetVersion();
    return m_version;
}

unsigned ProviderCSP::AdjustKeySpecForVersion(unsigned keySpec)
{
    DUZERA2_FUNC_SCOPE("DuzERA2Lib::ProviderCSP::AdjustKeySpecForVersion");
    // Only the maker's provider and key specs 6 and 10 are affected. For spec 6, version 0x231
    // gives AT_SIGNATURE and version 0x232 keeps 6.
    if (!IsSorvatProvider() || (keySpec != 6 && keySpec != 10))
        return keySpec;
    return m_api->GetVersionNumber() < kESignSpecVersion ? win::AT_SIGNATURE : keySpec;
}

std::vector<AlgorithmRecord> ProviderCSP::LoadAlgorithmsInfo(int algorithmClass)
{
    DUZERA2_FUNC_SCOPE("DuzERA2Lib::ProviderCSP::LoadAlgorithmsInfo");
    Log::Debug() << "Provider: " << m_name;
    std::vector<AlgorithmRecord> records;
    try {
        // Only algorithms whose class matches are kept, and entries with no OID are skipped. A
        // JexException ends the loop, and the records already built are still returned.
        for (const win::PROV_ENUMALGS_EX& alg : m_api->LoadAlgorithmsInfo()) {
            if (AlgIdClass(alg.aiAlgid) != algorithmClass)
                continue;
            // strnlen keeps the name inside the fixed-size array even when szName has no
            // terminating null.
            const std::string name(alg.szName, strnlen(alg.szName, sizeof(alg.szName)));
            const std::string oid = AlgIdToOid(alg.aiAlgid);
            if (oid.empty()) {
                Log::Debug() << "Can not find OID to ALG: " << name << ", ALG_ID=" << alg.aiAlgid;
                continue;
            }
            records.emplace_back(ConvertToWString(name, "char"), oid, static_cast<int>(alg.dwMinLen),
                                 static_cast<int>(alg.dwMaxLen), algorithmClass);
        }
    } catch (const jexstd::JexException& e) {
        Log::Error() << e.GetMessage();
    }
    return records;
}

std::vector<AlgorithmRecord> ProviderCSP::GetKeyExchangeAlgorithms()
{
    return LoadAlgorithmsInfo(2);
}

std::vector<AlgorithmRecord> ProviderCSP::GetHashAlgorithms()
{
    return LoadAlgorithmsInfo(0);
}

std::vector<AlgorithmRecord> ProviderCSP::GetSignatureAlgorithms()
{
    return LoadAlgorithmsInfo(1);
}

// ---- card ----

void ProviderCSP::SetCardRaw(CardIdentifier* card)
{
    // A null card only updates the base state; the wrapper keeps whatever card it was last given.
    IProviderWin::SetCardRaw(card);
    if (card)
        m_api->SetCard(card);
}

void ProviderCSP::ResetCard()
{
    IProviderWin::ResetCard();
    m_api->ClearCard();
}

std::wstring ProviderCSP::GetCardNumberImpl(const std::wstring& reader)
{
    DUZERA2_FUNC_SCOPE("DuzERA2Lib::ProviderCSP::GetCardNumberImpl");
    // The maker's provider is asked for PP_CARDNUMBER; every other provider is asked for
    // PP_SMARTCARD_GUID.
    return m_api->GetCardNumber(reader, IsSorvatProvider() ? win::PP_CARDNUMBER : win::PP_SMARTCARD_GUID);
}

// ---- keys ----

win::DWORD ProviderCSP::MapKeyFlags(unsigned flags)
{
    // For example, flags 0xA0 map to CRYPT_EXPORTABLE | CRYPT_USER_PROTECTED, and 0x40 maps to
    // CRYPT_FORCE_KEY_PROTECTION_HIGH.
    win::DWORD mapped = 0;
    if (flags & kFlagExportable)
        mapped |= win::CRYPT_EXPORTABLE;
    if (flags & kFlagUserProtected)
        mapped |= win::CRYPT_USER_PROTECTED;
    if (flags & kFlagForceHigh)
        mapped |= win::CRYPT_FORCE_KEY_PROTECTION_HIGH;
    return mapped;
}

IPrivateKeyPtr ProviderCSP::GenerateKeyRSA(unsigned keySpec, int bits, const std::wstring& name, unsigned flags,
                                           ParentWindow)
{
    DUZERA2_FUNC_SCOPE("DuzERA2Lib::ProviderCSP::GenerateKeyRSA");
    // The guard lives until the function returns, so the card's default signature key type is
    // restored after generation, including when GenerateKey throws. The spec used for generation
    // is the one the guard returns, not the spec passed in.
    std::unique_ptr<JexMinidriver::DefaultSignatureKeyTypeGuard> guard;
    if (IsMinidriverProvider()) {
        guard = std::make_unique<JexMinidriver::DefaultSignatureKeyTypeGuard>(&GetMinidriver(std::wstring()),
                                                                              keySpec);
        keySpec = guard->GetKeySpec();
    }
    std::unique_ptr<PrivateKeyCSP> key = m_api->GenerateKey(name, bits, keySpec, MapKeyFlags(flags));
    key->SetExtra(0);
    key->SetProvider(this);
    return IPrivateKeyPtr(std::move(key));
}

IPrivateKeyPtr ProviderCSP::GenerateKeyECC(unsigned, const std::string&, const std::wstring&, unsigned, ParentWindow)
{
    RaiseDuzERA2Exception(102, L"Provider doesn't support ECC algorithm!");
}

IPrivateKeyPtr ProviderCSP::ImportECCKey(EC_KEY*, unsigned, const std::wstring&, unsigned)
{
    RaiseDuzERA2Exception(102, L"Provider doesn't support ECC keys!");
}

IPrivateKeyPtr ProviderCSP::GetKey(const std::wstring& name, unsigned keySpec)
{
    DUZERA2_FUNC_SCOPE("DuzERA2Lib::ProviderCSP::GetKey");
    // Any failure gives null: a DuzERA2Exception is logged at debug level, and every other
    // exception is dropped silently.
    try {
        std::unique_ptr<PrivateKeyCSP> key = m_api->OpenKey(name, keySpec);
        key->SetProvider(this);
        return IPrivateKeyPtr(std::move(key));
    } catch (const DuzERA2Exception& e) {
        Log::Debug() << e.GetMessage();
    } catch (...) {
    }
    return nullptr;
}

std::vector<unsigned char> ProviderCSP::MakePrivateKeyBlob(const RSA* key, unsigned keySpec)
{
    // The blob is a CryptoAPI PRIVATEKEYBLOB: an 8-byte header (type, version 2, two reserved zero
    // bytes, algorithm id), then magic, bit length and a 4-byte exponent, then the little-endian
    // key parts.
    ByteVector n, e, d, p, q, dmp1, dmq1, iqmp;
    GetPublicPrivateKeyPair(key, n, e, d, p, q, dmp1, dmq1, iqmp);
    if (e.size() > 4)
        RaiseDuzERA2Exception(215, L"RSA public exponent does not fit the key blob");
    // The bit length comes from n's byte count, so it is always a multiple of 8. For a 256-byte n:
    // bitlen 2048, n and d take 256 bytes each, the five CRT parts take 128 each, and the total is
    // 20 + 512 + 640 = 1172 bytes, exactly the reserved size.
    const std::size_t bitlen = n.size() * 8;
    std::vector<unsigned char> blob;
    blob.reserve(20 + bitlen / 8 * 2 + bitlen / 16 * 5);
    blob.push_back(static_cast<unsigned char>(win::PRIVATEKEYBLOB));
    blob.push_back(2);
    blob.push_back(0);
    blob.push_back(0);
    PutU32(blob, keySpec == win::AT_SIGNATURE ? win::CALG_RSA_SIGN : win::CALG_RSA_KEYX);
    PutU32(blob, 0x32415352u);  // "RSA2"
    PutU32(blob, static_cast<std::uint32_t>(bitlen));
    PutLittleEndian(blob, e, 4);
    PutLittleEndian(blob, n, bitlen / 8);
    PutLittleEndian(blob, p, bitlen / 16);
    PutLittleEndian(blob, q, bitlen / 16);
    PutLittleEndian(blob, dmp1, bitlen / 16);
    PutLittleEndian(blob, dmq1, bitlen / 16);
    PutLittleEndian(blob, iqmp, bitlen / 16);
    PutLittleEndian(blob, d, bitlen / 8);
    // The secret parts copied out of the RSA key are wiped; n and e are public and are left as
    // they are. The secrets still sit in the returned blob, which the caller must wipe.
    for (ByteVector* secret : {&d, &p, &q, &dmp1, &dmq1, &iqmp})
        OPENSSL_cleanse(secret->data(), secret->size());
    return blob;
}

IPrivateKeyPtr ProviderCSP::ImportRSAKey(RSA* rsa, unsigned keySpec, const std::wstring& name, unsigned flags)
{
    DUZERA2_FUNC_SCOPE("DuzERA2Lib::ProviderCSP::ImportRSAKey");
    std::vector<unsigned char> blob = MakePrivateKeyBlob(rsa, keySpec);
    std::unique_ptr<PrivateKeyCSP> key;
    // The blob holds the private key, so it is wiped on the failure path before rethrowing and
    // again on success.
    try {
        key = m_api->ImportKey(blob, name, keySpec, MapKeyFlags(flags));
    } catch (...) {
        OPENSSL_cleanse(blob.data(), blob.size());
        throw;
    }
    OPENSSL_cleanse(blob.data(), blob.size());
    key->SetProvider(this);
    return IPrivateKeyPtr(std::move(key));
}

KeyList ProviderCSP::GetAllKeysImpl()
{
    DUZERA2_FUNC_SCOPE("DuzERA2Lib::ProviderCSP::GetAllKeysImpl");
    KeyList keys;
    // Each container name is expanded through GetKeysByName, which can add more than one key for a
    // single container.
    for (const std::wstring& name : m_api->EnumerateContainers())
        for (IPrivateKeyPtr& key : GetKeysByName(name))
            keys.push_back(std::move(key));
    return keys;
}

std::vector<std::wstring> ProviderCSP::EnumerateContainersImpl()
{
    return m_api->EnumerateContainers();
}

void ProviderCSP::DeleteContainer(const std::wstring& name)
{
    DUZERA2_FUNC_SCOPE("DuzERA2Lib::ProviderCSP::DeleteContainer");
    // Deletion is refused with 227 while any key can still be opened under that name.
    if (IProvider::GetKey(name))
        RaiseDuzERA2Exception(227, L"Container \"" + name + L"\" is not empty!");
    m_api->DeleteContainer(name);
}

// ---- stores ----

std::unique_ptr<ICertStore> ProviderCSP::OpenProviderStore(win::DWORD param, const wchar_t* systemStore,
                                                           bool readOnly)
{
    // Closer closes the handle obtained here whenever the function leaves, including when a store
    // constructor throws. When the provider returns no handle, the named system store is opened
    // instead, with the given read-only setting.
    win::HCERTSTORE handle = m_api->GetCertStore(param);
    struct Closer {
        win::HCERTSTORE h;
        ~Closer()
        {
            if (h)
                win::CertCloseStore(h, 0);
        }
    } closer{handle};
    if (handle)
        return std::make_unique<CertStoreWindows>(handle, this);
    return std::make_unique<SystemStoreWindows>(systemStore, readOnly);
}

std::unique_ptr<ICertStore> ProviderCSP::GetUserCertStoreImpl()
{
    DUZERA2_FUNC_SCOPE("DuzERA2Lib::ProviderCSP::GetUserCertStoreImpl");
    try {
        // A DuzERA2Exception from the provider store falls back to the base user store. A
        // JexException or an unknown error from either attempt is logged and gives null.
        try {
            return OpenProviderStore(win::PP_USER_CERTSTORE, L"MY", false);
        } catch (const DuzERA2Exception& e) {
            Log::Warning() << e.GetMessage();
            return IProvider::GetUserCertStore();
        }
    } catch (const jexstd::JexException& e) {
        Log::Error() << e.GetMessage();
    } catch (...) {
        Log::Error() << "Unspecified error occured while opening UserCert Store!";
    }
    return nullptr;
}

std::unique_ptr<ICertStore> ProviderCSP::GetRootCertStoreImpl()
{
    DUZERA2_FUNC_SCOPE("DuzERA2Lib::ProviderCSP::GetRootCertStoreImpl");
    try {
        // Unlike the user store, the root store has no base fallback: every failure is logged and
        // gives null.
        return OpenProviderStore(win::PP_ROOT_CERTSTORE, L"CA", true);
    } catch (const DuzERA2Exception& e) {
        Log::Warning() << e.GetMessage();
    } catch (const jexstd::JexException& e) {
        Log::Error() << e.GetMessage();
    } catch (...) {
        Log::Error() << "Unspecified error occured while opening Root Store!";
    }
    return nullptr;
}

// ---- the maker's card-level operations ----

void ProviderCSP::ImportRootCertificate(const CertificatesTools::CertBlock& block)
{
    DUZERA2_FUNC_SCOPE("DuzERA2Lib::ProviderCSP::ImportRootCertificate");
    // Providers other than the maker's take the IProviderWin path; the maker's goes straight to
    // the wrapper. The same split is used by each method below.
    if (!IsSorvatProvider())
        return IProviderWin::ImportRootCertificate(block);
    m_api->ImportRootCertificate(block);
}

void ProviderCSP::DeleteRootCertificateImpl(const std::string& cert)
{
    DUZERA2_FUNC_SCOPE("DuzERA2Lib::ProviderCSP::DeleteRootCertificateImpl");
    if (!IsSorvatProvider())
        return IProviderWin::DeleteRootCertificateImpl(cert);
    // The text is parsed as a certificate block, and only its DER bytes reach the wrapper.
    m_api->DeleteRootCertificate(CertificatesTools::ParseCertBlock(cert).der);
}

void ProviderCSP::ImportPartnerCertificateImpl(const std::string& cert)
{
    DUZERA2_FUNC_SCOPE("DuzERA2Lib::ProviderCSP::ImportPartnerCertificateImpl");
    if (!IsSorvatProvider())
        return IProviderWin::ImportPartnerCertificateImpl(cert);
    // The PEM text is converted to DER before it is passed on.
    m_api->ImportPartnerCertificate(CertificatesTools::PemToDer(cert));
}

void ProviderCSP::DeletePartnerCertificateImpl(const std::string& cert)
{
    DUZERA2_FUNC_SCOPE("DuzERA2Lib::ProviderCSP::DeletePartnerCertificateImpl");
    if (!IsSorvatProvider())
        return IProviderWin::DeletePartnerCertificateImpl(cert);
    m_api->DeletePartnerCertificate(CertificatesTools::PemToDer(cert));
}

std::vector<std::unique_ptr<ICertificate>> ProviderCSP::GetPartnerCertificatesImpl()
{
    DUZERA2_FUNC_SCOPE("DuzERA2Lib::ProviderCSP::GetPartnerCertificatesImpl");
    if (!IsSorvatProvider())
        return IProviderWin::GetPartnerCertificatesImpl();
    std::vector<std::unique_ptr<ICertificate>> certs;
    for (const auto& der : m_api->DeletePartnerCertificate({}))
        certs.push_back(std::make_unique<CertificateWindows>(der, this));
    return certs;
}

void ProviderCSP::SetAsDefaultContainer(const std::wstring& name)
{
    DUZERA2_FUNC_SCOPE("DuzERA2Lib::ProviderCSP::SetAsDefaultContainer");
    // The default container is set through the wrapper only for the maker's provider.
    if (!IsSorvatProvider())
        return IProviderWin::SetAsDefaultContainer(name);
    m_api->SetDefaultContainer(name);
}

}  // namespace DuzERA2Lib
