/*
 * Drives one CNG key storage provider through its CNGApi wrapper. Algorithm lists come from the
 * KSP's enumerations, filtered through the library's algorithm table. Keys are created as
 * persisted keys, configured through UnfinishedKey and finalised into PrivateKeyCNG objects;
 * imports first turn OpenSSL RSA or EC keys into CNG private blobs. Every key handed out has this
 * provider set on it. Selecting a card replaces the wrapper with a fresh one bound to that card,
 * and store lookups fall back from the card's stores to system stores.
 */
#include "pki/src/CNG/ProviderCNG.h"

#include <openssl/crypto.h>

#include "pki/src/CNG/CngKeyFlagBits.h"
#include "pki/src/CNG/PrivateKeyCNG.h"
#include "pki/src/CNG/UnfinishedKey.h"
#include "pki/src/Card/CardIdentifier.h"
#include "pki/src/Provider/Windows/JexMinidriver.h"
#include "pki/src/framework/DuzERA2Exception.h"
#include "pki/src/framework/Logger.h"
#include "pki/src/framework/Tables.h"
#include "pki/src/framework/Utils.h"
#include "pki/src/internal/OpenSSLUtils.h"
#include "platform/win_crypt32.h"

namespace DuzERA2Lib {

namespace {

using win::DWORD;
using namespace cngflags;

// GetKey compares against this name case-insensitively; only keys of this KSP get the
// public-export validity check.
const wchar_t kSmartCardKsp[] = L"Microsoft Smart Card Key Storage Provider";

// Gathers the exception's full description through a local buffer for the log lines below.
std::wstring FullText(const jexstd::JexException& e)
{
    std::wstring text;
    return e.GetFullDescription(text);
}

// Appends v least significant byte first, the byte order of the blob header fields: 0x00000800
// becomes 00 08 00 00.
void PutLe32(ByteVector& blob, DWORD v)
{
    for (int i = 0; i < 4; ++i)
        blob.push_back(static_cast<unsigned char>(v >> (8 * i)));
}

// A big-endian number at its field's declared length: a value with leading
// zero bytes would otherwise shift every later field of the blob.
void PutPadded(ByteVector& blob, const ByteVector& value, std::size_t length)
{
    // A number that needs more bytes than its field is refused with 102 before anything is
    // appended.
    if (value.size() > length)
        RaiseDuzERA2Exception(102, L"Key number is longer than its field!");
    // Zeros fill the gap in front: a 31-byte value in a 32-byte field gets one leading zero byte.
    blob.insert(blob.end(), length - value.size(), 0);
    blob.insert(blob.end(), value.begin(), value.end());
}

// Bytes per coordinate for the three curves that have a blob magic below; 0 for any other OID,
// which makes MakeEccImportBlob give up.
std::size_t CurveBytes(const std::string& curveOid)
{
    if (curveOid == "1.2.840.10045.3.1.7")
        return 32;
    if (curveOid == "1.3.132.0.34")
        return 48;
    if (curveOid == "1.3.132.0.35")
        return 66;
    return 0;
}

// Picks the private-blob magic by coordinate size and by agreement versus signing; the default
// branch serves the 66-byte curve, since size 0 is rejected before this is called.
DWORD EccPrivateMagic(bool ecdh, std::size_t curveBytes)
{
    switch (curveBytes) {
    case 32:
        return ecdh ? win::BCRYPT_ECDH_PRIVATE_P256_MAGIC : win::BCRYPT_ECDSA_PRIVATE_P256_MAGIC;
    case 48:
        return ecdh ? win::BCRYPT_ECDH_PRIVATE_P384_MAGIC : win::BCRYPT_ECDSA_PRIVATE_P384_MAGIC;
    default:
        return ecdh ? win::BCRYPT_ECDH_PRIVATE_P521_MAGIC : win::BCRYPT_ECDSA_PRIVATE_P521_MAGIC;
    }
}

// A text shorter than the prefix is rejected before the case-insensitive comparison of its leading
// characters.
bool StartsWithNoCase(const std::string& text, const std::string& prefix)
{
    return text.size() >= prefix.size() && CompareNoCaseA(text.substr(0, prefix.size()), prefix) == 0;
}

// OPENSSL_cleanse overwrites each buffer in place in a way the optimiser may not drop; sizes stay
// as they were.
void Wipe(std::initializer_list<ByteVector*> parts)
{
    for (ByteVector* p : parts)
        OPENSSL_cleanse(p->data(), p->size());
}

}  // namespace

ProviderCNG::ProviderCNG(const std::wstring& kspName)
    : IProviderWin(2, kspName), m_api(std::make_unique<CNGApi>(kspName))
{
}

ProviderCNG::~ProviderCNG()
{
    // The keys in the cache point at this provider; the wrapper goes first.
    m_api.reset();
}

std::unique_ptr<ProviderCNG> ProviderCNG::Create(const std::wstring& kspName)
{
    return std::make_unique<ProviderCNG>(kspName);
}

void ProviderCNG::LoadProviders(ProviderList& out)
{
    DUZERA2_FUNC_SCOPE("DuzERA2Lib::ProviderCNG::LoadProviders");
    win::NCryptProviderName* list = nullptr;
    const DWORD count = CNGApi::EnumStorageProviders(&list, 0);
    // The array is freed on every exit, including an exception other than DuzERA2Exception
    // escaping from Create, which is not caught and ends the loop.
    std::unique_ptr<win::NCryptProviderName, decltype(&win::NCryptFreeBuffer)> owner(list, &win::NCryptFreeBuffer);
    for (DWORD i = 0; i < count; ++i) {
        try {
            out.push_back(Create(list[i].pszName));
        } catch (const DuzERA2Exception& e) {
            Log::Warning() << e.GetMessage() << ". " << e.GetSystemErrorText();
        }
    }
}

std::wstring ProviderCNG::GetVersion()
{
    // Asked of the wrapper once and cached; an empty answer is asked for again on the next call.
    if (m_version.empty())
        m_version = m_api->GetVersion();
    return m_version;
}

// ---- algorithm lists ----

bool ProviderCNG::FindAlgInTable(const std::string& name, AlgorithmRecord& out)
{
    if (const AlgorithmRecord* r = FindCngAlgorithm(name)) {
        out = *r;
        return true;
    }
    // On a miss out stays unchanged.
    Log::Warning() << "ProviderCNG::FindAlgInTable(): Unknown algorithm to find in table: " << name;
    return false;
}

void ProviderCNG::AlgorithmRecordFromName(std::vector<AlgorithmRecord>& list, const std::wstring& cngName,
                                          int algClass)
{
    win::PCCRYPT_OID_INFO info = win::CryptFindOIDInfo(win::CRYPT_OID_INFO_CNG_ALGID_KEY, cngName.c_str(), 0);
    // A CNG name with no registered OID is skipped, and so is one the library table does not know;
    // neither is an error.
    if (!info) {
        Log::Debug() << "Can not find OID to ALG: " << cngName;
        return;
    }
    const std::string name = ConvertFromWString(cngName, "UTF-8");
    AlgorithmRecord entry(L"", 0, 0);
    if (!FindAlgInTable(name, entry))
        return;
    // The record joins the CNG name and its OID with the table's minimum and maximum bit lengths.
    list.emplace_back(cngName, info->pszOID, entry.minBits, entry.maxBits, algClass);
}

std::vector<AlgorithmRecord> ProviderCNG::LoadAlgorithmsInfo(int algClass)
{
    DUZERA2_FUNC_SCOPE("DuzERA2Lib::ProviderCNG::LoadAlgorithmsInfo");
    Log::Debug() << "Provider: " << m_name;
    std::vector<AlgorithmRecord> result;
    try {
        win::NCryptAlgorithmName* list = nullptr;
        const DWORD count = m_api->EnumAlgorithms(algClass, &list, 0);
        // The array is freed also when a record cannot be made.
        std::unique_ptr<win::NCryptAlgorithmName, decltype(&win::NCryptFreeBuffer)> owner(list, &win::NCryptFreeBuffer);
        for (DWORD i = 0; i < count; ++i)
            AlgorithmRecordFromName(result, list[i].pszName, algClass);
    } catch (const jexstd::JexException& e) {
        // A JexException ends the listing, but the records made before it are still returned, so
        // the list can be partial or empty.
        Log::Warning() << "Exception occured during enumerating algorithms: " << FullText(e);
    }
    return result;
}

std::vector<AlgorithmRecord> ProviderCNG::LoadHashAlgorithmsInfo()
{
    // Hash names come from the BCrypt enumeration with its own free function and are recorded with
    // class 0; unlike LoadAlgorithmsInfo, failures here are not caught.
    std::vector<AlgorithmRecord> result;
    win::BCRYPT_ALGORITHM_IDENTIFIER* list = nullptr;
    const DWORD count = m_api->EnumHashAlgorithms(&list, 0);
    std::unique_ptr<win::BCRYPT_ALGORITHM_IDENTIFIER, decltype(&win::BCryptFreeBuffer)> owner(list,
                                                                                            &win::BCryptFreeBuffer);
    for (DWORD i = 0; i < count; ++i)
        AlgorithmRecordFromName(result, list[i].pszName, 0);
    return result;
}

std::vector<AlgorithmRecord> ProviderCNG::GetKeyExchangeAlgorithms()
{
    return LoadAlgorithmsInfo(2);
}

std::vector<AlgorithmRecord> ProviderCNG::GetSignatureAlgorithms()
{
    std::vector<AlgorithmRecord> list = LoadAlgorithmsInfo(1);
    // The record from RsassaPssRecord is appended after the enumerated signature algorithms on
    // every call.
    list.push_back(RsassaPssRecord());
    return list;
}

std::vector<AlgorithmRecord> ProviderCNG::GetHashAlgorithms()
{
    return LoadHashAlgorithmsInfo();
}

bool ProviderCNG::FindCurveOidInKeyAlgorithms(const std::string& curveOid, unsigned keyFlags, AlgorithmRecord& out)
{
    DUZERA2_FUNC_SCOPE("DuzERA2Lib::ProviderCNG::FindCurveOidInKeyAlgorithms");
    // Key-exchange records are searched before signature records, so a curve listed in both is
    // first met among the key-exchange ones.
    std::vector<AlgorithmRecord> candidates = GetKeyExchangeAlgorithms();
    for (AlgorithmRecord& r : GetSignatureAlgorithms())
        candidates.push_back(std::move(r));
    // Exchange, key-agreement or all-usages flags count as agreement. A record named with ECDH
    // passes only then, one with ECDSA only otherwise, and one with neither passes either way.
    // Example: kSignature alone skips ECDH_P256 and returns ECDSA_P256 for the same OID.
    const bool agreement = (keyFlags & (kExchange | kKeyAgreement | kAllUsages)) != 0;
    for (const AlgorithmRecord& r : candidates) {
        if (r.oid != curveOid)
            continue;
        bool passes = true;
        if (FindNoCaseA(r.name, "ECDH") >= 0)
            passes = agreement;
        else if (FindNoCaseA(r.name, "ECDSA") >= 0)
            passes = !agreement;
        if (passes) {
            out = r;
            return true;
        }
    }
    Log::Warning() << "IProvider::FindCurveOidInKeyAlgorithms(): Unknown algorithm to find in table: " << curveOid;
    return false;
}

// ---- card selection ----

void ProviderCNG::SetCardRaw(CardIdentifier* card)
{
    // The base records the card first. A null card keeps the current wrapper; otherwise the new
    // wrapper is bound before it replaces m_api, so if SetCard throws the previous wrapper stays
    // in use.
    IProviderWin::SetCardRaw(card);
    if (!card)
        return;
    // A fresh provider handle for the newly selected card.
    auto api = std::make_unique<CNGApi>(m_name);
    api->SetCard(card);
    m_api = std::move(api);
}

void ProviderCNG::ResetCard()
{
    IProviderWin::ResetCard();
    // Unlike SetCardRaw, the wrapper is kept and only its card is cleared.
    m_api->SetCard(nullptr);
}

// ---- generation and import ----

DWORD ProviderCNG::CreationFlagsFor(unsigned keyFlags)
{
    // Only the machine-key and overwrite bits become creation flags; the other library flags are
    // applied later as key properties or at finalisation.
    DWORD flags = 0;
    if (keyFlags & kMachineKey)
        flags |= win::NCRYPT_MACHINE_KEY_FLAG;
    if (keyFlags & kOverwrite)
        flags |= win::NCRYPT_OVERWRITE_KEY_FLAG;
    return flags;
}

void ProviderCNG::Adopt(PrivateKeyCNG& key)
{
    // Generated and imported keys get both the provider and the current reader name; GetKey sets
    // only the provider.
    key.SetProvider(this);
    key.SetReaderName(GetCurrentReaderName());
}

IPrivateKeyPtr ProviderCNG::GenerateKeyRSA(unsigned keySpec, int bits, const std::wstring& name, unsigned flags,
                                           ParentWindow parent)
{
    // Type 1 selects the RSA path of GenerateKey and 2 the curve path; RSA takes no curve OID.
    return GenerateKey(1, std::string(), keySpec, bits, name, flags, parent);
}

IPrivateKeyPtr ProviderCNG::GenerateKeyECC(unsigned keySpec, const std::string& curveOid, const std::wstring& name,
                                           unsigned flags, ParentWindow parent)
{
    return GenerateKey(2, curveOid, keySpec, 0, name, flags, parent);
}

IPrivateKeyPtr ProviderCNG::GenerateKey(int type, const std::string& curveOid, unsigned keySpec, int bits,
                                        const std::wstring& name, unsigned flags, ParentWindow parent)
{
    DUZERA2_FUNC_SCOPE("DuzERA2Lib::ProviderCNG::GenerateKey");
    // On the store card the card's default signature key type follows the
    // key spec while the key is made, and is restored afterwards.
    std::unique_ptr<JexMinidriver::DefaultSignatureKeyTypeGuard> guard;
    if (IsMinidriverProvider()) {
        // The key is created with the keySpec the guard returns, and the guard lives until this
        // function returns, exceptions included.
        guard = std::make_unique<JexMinidriver::DefaultSignatureKeyTypeGuard>(&GetMinidriver(L""), keySpec);
        keySpec = guard->GetKeySpec();
    }
    std::wstring algorithm = L"RSA";
    // For a curve, the KSP's algorithm name and its maximum bit length replace the RSA defaults
    // and keySpec becomes 0. An exchange key also gets kAllUsages, which KeyUsageFor turns into
    // the all-usages mask. The flags are widened only after the curve lookup, which already counts
    // kExchange as agreement.
    if (type == 2) {
        AlgorithmRecord record(L"", 0, 0);
        if (!FindCurveOidInKeyAlgorithms(curveOid, flags, record))
            RaiseDuzERA2Exception(210, L"ECC algorithm curve oid " + ConvertToWString(curveOid, "UTF-8") +
                                           L" is not supported by this provider!");
        algorithm = ConvertToWString(record.name, "UTF-8");
        bits = record.maxBits;
        keySpec = 0;
        if (flags & kExchange)
            flags |= kAllUsages;
    }
    // Length, window and policies are set between creation and FinalizeKey; if any step throws,
    // unfinished still holds the handle and its destructor frees it.
    UnfinishedKey unfinished =
        m_api->CreatePersistedKey(name, algorithm, keySpec, CreationFlagsFor(flags));
    unfinished.SetKeyLength(static_cast<DWORD>(bits));
    unfinished.SetParentWindow(static_cast<win::HWND>(parent));
    unfinished.SetPolicies(flags);
    std::shared_ptr<PrivateKeyCNG> key = unfinished.FinalizeKey(flags);
    Adopt(*key);
    key->SetAlgorithm(type);
    if (type == 1)
        return key;
    // An EC key is handed out as the provider opens it.
    key.reset();
    return GetKey(name, 0);
}

std::vector<unsigned char> ProviderCNG::MakeRsaImportBlob(const RSA* rsa)
{
    ByteVector n, e, d, p, q, dp, dq, qi;
    GetPublicPrivateKeyPair(rsa, n, e, d, p, q, dp, dq, qi);
    ByteVector blob;
    // The header is six little-endian DWORDs: magic, bit length as 8 times the modulus bytes, then
    // the byte counts of e, n, p and q. Then come e, n, p, q, dp, dq, qi and d, with dp and qi
    // padded to p, dq to q and d to n. Example: n 256 bytes, p and q 128, e 3 gives bit length
    // 2048 and 24 + 3 + 256 + 5·128 + 256 = 1179 bytes.
    PutLe32(blob, win::BCRYPT_RSAFULLPRIVATE_MAGIC);
    PutLe32(blob, static_cast<DWORD>(8 * n.size()));
    PutLe32(blob, static_cast<DWORD>(e.size()));
    PutLe32(blob, static_cast<DWORD>(n.size()));
    PutLe32(blob, static_cast<DWORD>(p.size()));
    PutLe32(blob, static_cast<DWORD>(q.size()));
    PutPadded(blob, e, e.size());
    PutPadded(blob, n, n.size());
    PutPadded(blob, p, p.size());
    PutPadded(blob, q, q.size());
    PutPadded(blob, dp, p.size());
    PutPadded(blob, dq, q.size());
    PutPadded(blob, qi, p.size());
    PutPadded(blob, d, n.size());
    // The private numbers are cleansed once copied; n and e are left. The blob itself still holds
    // them, so the caller wipes it.
    Wipe({&d, &p, &q, &dp, &dq, &qi});
    return blob;
}

std::vector<unsigned char> ProviderCNG::MakeEccImportBlob(const EC_KEY* ec, bool ecdh, std::string& curveOid)
{
    ByteVector x, y, d;
    GetECPublicKeyCoordinates(ec, x, y, d, curveOid);
    // The size follows the curve OID that GetECPublicKeyCoordinates reports; for an unknown curve
    // the scalar is wiped and the empty blob makes ImportECCKey raise 210.
    const std::size_t cbKey = CurveBytes(curveOid);
    if (cbKey == 0) {
        Wipe({&d});
        return {};
    }
    ByteVector blob;
    // Magic and coordinate size, then X, Y and d each at that size: 8 + 3·32 = 104 bytes for a
    // 32-byte curve.
    PutLe32(blob, EccPrivateMagic(ecdh, cbKey));
    PutLe32(blob, static_cast<DWORD>(cbKey));
    PutPadded(blob, x, cbKey);
    PutPadded(blob, y, cbKey);
    PutPadded(blob, d, cbKey);
    Wipe({&d});
    return blob;
}

IPrivateKeyPtr ProviderCNG::ImportKeyBlob(const std::vector<unsigned char>& blob, const std::wstring& algorithm,
                                          const std::wstring& blobType, int bits, unsigned keySpec,
                                          const std::wstring& name, unsigned flags)
{
    // Same steps as generation, without a window, and with ImportKey handing over the blob after
    // the policies and before FinalizeKey.
    UnfinishedKey unfinished = m_api->CreatePersistedKey(name, algorithm, keySpec, CreationFlagsFor(flags));
    unfinished.SetKeyLength(static_cast<DWORD>(bits));
    unfinished.SetPolicies(flags);
    unfinished.ImportKey(blob, blobType);
    std::shared_ptr<PrivateKeyCNG> key = unfinished.FinalizeKey(flags);
    Adopt(*key);
    return key;
}

IPrivateKeyPtr ProviderCNG::ImportRSAKey(RSA* rsa, unsigned keySpec, const std::wstring& name, unsigned flags)
{
    DUZERA2_FUNC_SCOPE("DuzERA2Lib::ProviderCNG::ImportRSAKey");
    ByteVector blob = MakeRsaImportBlob(rsa);
    // Bytes 12 to 15 are the header's modulus byte count, read little-endian: 00 01 00 00 is 256,
    // so bits is 2048. The header is always 24 bytes, so these bytes exist.
    const int bits = static_cast<int>(8 * ((blob[12]) | (blob[13] << 8) | (blob[14] << 16) | (blob[15] << 24)));
    IPrivateKeyPtr key;
    // The blob holds private numbers, so it is wiped whether the import succeeds or throws; the
    // exception is rethrown unchanged.
    try {
        key = ImportKeyBlob(blob, L"RSA", win::BCRYPT_RSAFULLPRIVATE_BLOB, bits, keySpec, name, flags);
    } catch (...) {
        Wipe({&blob});
        throw;
    }
    Wipe({&blob});
    // The cast holds because ImportKeyBlob returns a PrivateKeyCNG.
    static_cast<PrivateKeyCNG&>(*key).SetAlgorithm(IPrivateKey::AlgRSA);
    return key;
}

IPrivateKeyPtr ProviderCNG::ImportECCKey(EC_KEY* ec, unsigned keySpec, const std::wstring& name, unsigned flags)
{
    DUZERA2_FUNC_SCOPE("DuzERA2Lib::ProviderCNG::ImportECCKey");
    const std::string curveOid = GetECCurveOid(ec);
    // One message serves both rejections: a curve the base or the KSP's algorithm lists do not
    // support, and a blob MakeEccImportBlob could not build.
    const std::wstring unsupported = L"ECC algorithm curve oid " + ConvertToWString(curveOid, "UTF-8") +
                                     L" is not supported for provider '" + m_name + L"'!";
    AlgorithmRecord record(L"", 0, 0);
    if (!IsAlgorithmSupported(curveOid) || !FindCurveOidInKeyAlgorithms(curveOid, flags, record))
        RaiseDuzERA2Exception(210, unsupported);
    // The provider's per-curve names ("ECDSA_P256") pass as their family.
    const bool ecdsa = StartsWithNoCase(record.name, "ECDSA");
    const bool ecdh = StartsWithNoCase(record.name, "ECDH");
    // A name with neither prefix cannot choose a blob magic, so it is refused; otherwise ecdh
    // picks the ECDH or ECDSA magic.
    if (!ecdsa && !ecdh)
        RaiseDuzERA2Exception(210, L"ECC algorithm " + ConvertToWString(record.name, "UTF-8") +
                                       L" is probably not supported for provider '" + m_name + L"'!");
    std::string blobCurve;
    ByteVector blob = MakeEccImportBlob(ec, ecdh, blobCurve);
    if (blob.empty())
        RaiseDuzERA2Exception(210, unsupported);
    // Bits come from the curve the blob was built for: 66 bytes give 528.
    const int bits = static_cast<int>(8 * CurveBytes(blobCurve));
    IPrivateKeyPtr key;
    try {
        key = ImportKeyBlob(blob, ConvertToWString(record.name, "UTF-8"), win::BCRYPT_ECCPRIVATE_BLOB, bits, keySpec,
                            name, flags);
    } catch (...) {
        Wipe({&blob});
        throw;
    }
    Wipe({&blob});
    static_cast<PrivateKeyCNG&>(*key).SetAlgorithm(IPrivateKey::AlgECC);
    return key;
}

// ---- keys ----

IPrivateKeyPtr ProviderCNG::GetKey(const std::wstring& name, unsigned keySpec)
{
    DUZERA2_FUNC_SCOPE("DuzERA2Lib::ProviderCNG::GetKey");
    std::unique_ptr<PrivateKeyCNG> key;
    try {
        Log::Debug() << "Try open with KeySpec " << keySpec << ".";
        key = m_api->OpenPrivateKey(name, keySpec, 0);
        Log::Debug() << "Key found with KeySpec " << keySpec << ".";
        // Raising 214 inside the try makes an invalid key on the smart-card KSP take the same
        // retry path as a failed open.
        if (CompareNoCase(m_name, kSmartCardKsp) == 0) {
            Log::Debug() << "Provider is Microsoft Smart Card Key Storage Provider" << " checking key validity...";
            if (!key->CheckKeyIsValid())
                RaiseDuzERA2Exception(214, L"Key is not valid (can not export public key).");
        }
    } catch (const DuzERA2Exception& e) {
        Log::Warning() << e.GetFullDescription();
        // Any DuzERA2Exception, 214 included, drops the key and retries with keySpec 0; the
        // retried key is not checked for validity, and a failing retry is only logged.
        key.reset();
        try {
            Log::Debug() << "Try open with KeySpec 0!";
            key = m_api->OpenPrivateKey(name, 0, 0);
            Log::Debug() << "Key found with KeySpec 0!";
        } catch (const DuzERA2Exception& again) {
            Log::Warning() << again.GetFullDescription();
        } catch (...) {
            Log::Debug() << "Key was probably not found!";
        }
    } catch (...) {
        // Other exception types skip the retry, so the result is null.
        Log::Error() << "Unspecified error occured in OpenKey!";
        key.reset();
    }
    if (!key)
        return nullptr;
    // Only the provider is set here, not the reader name that Adopt adds.
    key->SetProvider(this);
    return IPrivateKeyPtr(std::move(key));
}

KeyList ProviderCNG::GetAllKeysImpl()
{
    DUZERA2_FUNC_SCOPE("DuzERA2Lib::ProviderCNG::GetAllKeysImpl");
    KeyList keys;
    // Each key's first open attempt uses its enumerated legacy key spec; keys that cannot be
    // opened are left out without an error.
    for (const CngKeyName& info : m_api->EnumKeyInfos(0))
        if (IPrivateKeyPtr key = GetKey(info.name, info.legacyKeySpec))
            keys.push_back(std::move(key));
    return keys;
}

std::vector<std::wstring> ProviderCNG::EnumerateContainersImpl()
{
    DUZERA2_FUNC_SCOPE("DuzERA2Lib::ProviderCNG::EnumerateContainersImpl");
    return m_api->EnumKeys(0);
}

std::wstring ProviderCNG::GetCardNumberImpl(const std::wstring& reader)
{
    return m_api->GetCardNumberForReader(reader);
}

// ---- stores ----

namespace {

// Closes the store property's handle in every case; the wrapper keeps its own.
struct StoreHandle {
    win::HCERTSTORE handle;
    ~StoreHandle()
    {
        if (handle)
            win::CertCloseStore(handle, 0);
    }
};

}  // namespace

std::unique_ptr<ICertStore> ProviderCNG::GetUserCertStoreImpl()
{
    DUZERA2_FUNC_SCOPE("DuzERA2Lib::ProviderCNG::GetUserCertStoreImpl");
    try {
        // The card's store comes first; without one the system kStoreMy store follows, and if that
        // raises a DuzERA2Exception the base provider's user store. A JexException or any other
        // exception yields null.
        StoreHandle card{m_api->GetUserCertStore()};
        if (card.handle)
            return std::make_unique<CertStoreWindows>(card.handle, this);
        try {
            return std::make_unique<SystemStoreWindows>(kStoreMy, false);
        } catch (const DuzERA2Exception& e) {
            Log::Warning() << e.GetFullDescription();
            return IProvider::GetUserCertStore();
        }
    } catch (const jexstd::JexException& e) {
        Log::Error() << FullText(e);
    } catch (...) {
        Log::Error() << "Unspecified error occured while opening UserCert Store!";
    }
    return nullptr;
}

std::unique_ptr<ICertStore> ProviderCNG::GetRootCertStoreImpl()
{
    DUZERA2_FUNC_SCOPE("DuzERA2Lib::ProviderCNG::GetRootCertStoreImpl");
    try {
        // Same order as the user store, but a failing system kStoreCA store gives null with no
        // further fallback.
        StoreHandle card{m_api->GetRootCertStore()};
        if (card.handle)
            return std::make_unique<CertStoreWindows>(card.handle, this);
        try {
            return std::make_unique<SystemStoreWindows>(kStoreCA, true);
        } catch (const DuzERA2Exception& e) {
            Log::Warning() << e.GetFullDescription();
            return nullptr;
        }
    } catch (const jexstd::JexException& e) {
        Log::Error() << FullText(e);
    } catch (...) {
        Log::Error() << "Unspecified error occured while opening RootCert Store!";
    }
    return nullptr;
}

}  // namespace DuzERA2Lib
