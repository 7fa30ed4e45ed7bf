/*
 * Wraps one NCrypt key handle as a library private key. It reads the key's properties, exports its
 * public or private blob and rebuilds it as an OpenSSL EVP_PKEY, and signs, encrypts and decrypts
 * through NCrypt. Most NCrypt calls are made twice: once with a null buffer to learn the size,
 * then again to fill a buffer of that size. Name, size, algorithm, certificate presence and the
 * certificate itself are cached in members after the first read, while the key flags are read
 * again on every call. Request, default-container, e-sign and smart-card-info calls are passed to
 * the owning provider, which must be set first.
 */
#include "pki/src/CNG/PrivateKeyCNG.h"

#include <cwctype>

#include <openssl/crypto.h>

#include "pki/src/GUI/DuzERA2_GUI.h"
#include "pki/src/Provider/CSPApiHelpers.h"
#include "pki/src/Provider/Windows/IProviderWin.h"
#include "pki/src/Provider/Windows/JexMinidriver.h"
#include "pki/src/framework/DuzERA2Exception.h"
#include "pki/src/framework/GlobalOpts.h"
#include "pki/src/framework/Logger.h"
#include "pki/src/framework/Utils.h"
#include "pki/src/internal/OpenSSLUtils.h"
#include "pki/src/Certificates/KeyFlags.h"

namespace DuzERA2Lib {

namespace {

using win::DWORD;

constexpr DWORD kRsaPublicMagic = win::BCRYPT_RSAPUBLIC_MAGIC;
constexpr DWORD kRsaFullMagic = win::BCRYPT_RSAFULLPRIVATE_MAGIC;

// Reads the four bytes at `at` as a little-endian DWORD; callers check beforehand that `at + 3` is
// inside the blob. For example, bytes 01 02 00 00 give 0x0201 = 513.
DWORD Le32(const IPrivateKey::Bytes& b, std::size_t at)
{
    return static_cast<DWORD>(b[at]) | static_cast<DWORD>(b[at + 1]) << 8 | static_cast<DWORD>(b[at + 2]) << 16 |
           static_cast<DWORD>(b[at + 3]) << 24;
}

// When the global silent option is on, NCrypt is passed NCRYPT_SILENT_FLAG so it shows no UI; an
// operation that needs the user then fails with a status instead of prompting.
DWORD SilentFlag()
{
    return GlobalOpts::Instance().silent ? win::NCRYPT_SILENT_FLAG : 0;
}

// Public blobs pass with either an ECDSA or an ECDH magic for P-256, P-384 and P-521, so both
// kinds of key can give a public EVP_PKEY.
bool IsPublicEccMagic(DWORD magic)
{
    return magic == win::BCRYPT_ECDSA_PUBLIC_P256_MAGIC || magic == win::BCRYPT_ECDSA_PUBLIC_P384_MAGIC ||
           magic == win::BCRYPT_ECDSA_PUBLIC_P521_MAGIC || magic == win::BCRYPT_ECDH_PUBLIC_P256_MAGIC ||
           magic == win::BCRYPT_ECDH_PUBLIC_P384_MAGIC || magic == win::BCRYPT_ECDH_PUBLIC_P521_MAGIC;
}

// Only ECDSA private magics pass, so GetPrivateECCKey rejects a private blob exported from an ECDH
// key.
bool IsPrivateEcdsaMagic(DWORD magic)
{
    return magic == win::BCRYPT_ECDSA_PRIVATE_P256_MAGIC || magic == win::BCRYPT_ECDSA_PRIVATE_P384_MAGIC ||
           magic == win::BCRYPT_ECDSA_PRIVATE_P521_MAGIC;
}

// The ECC blob's x, y (and d) at cbKey bytes each; 216 when the blob is
// shorter than its header announces.
void SplitEccBlob(const IPrivateKey::Bytes& blob, int parts, std::vector<IPrivateKey::Bytes>& out)
{
    if (blob.size() < 8)
        RaiseDuzERA2Exception(216, L"ECC key blob is too short!");
    // The header is the magic at offset 0 and cbKey at offset 4, and the coordinates follow from
    // offset 8.
    const std::size_t cbKey = Le32(blob, 4);
    // 66 is the byte length of a P-521 coordinate, the largest curve accepted. For example, a
    // P-256 public blob has cbKey 32 and 2 parts, so it needs 8 + 64 = 72 bytes: x is at 8..40 and
    // y at 40..72.
    if (cbKey == 0 || cbKey > 66 || blob.size() < 8 + parts * cbKey)
        RaiseDuzERA2Exception(216, L"ECC key blob is too short!");
    out.clear();
    for (int i = 0; i < parts; ++i) {
        auto from = blob.begin() + static_cast<std::ptrdiff_t>(8 + i * cbKey);
        out.emplace_back(from, from + static_cast<std::ptrdiff_t>(cbKey));
    }
}

}  // namespace

// Takes ownership of the handle; the destructor frees it unless DeleteKey has already set it to
// zero.
PrivateKeyCNG::PrivateKeyCNG(win::NCRYPT_KEY_HANDLE key, const std::wstring& name) : PrivateKeyWin(name), m_key(key)
{
}

PrivateKeyCNG::~PrivateKeyCNG()
{
    if (m_key)
        win::NCryptFreeObject(m_key);
}

IProviderWin& PrivateKeyCNG::Owner()
{
    // Every provider forwarder goes through here, so a key without a provider raises 101 rather
    // than dereferencing null.
    if (!m_owner)
        RaiseDuzERA2Exception(101, L"Setting provider to key failed, provider pointer is NULL.");
    return *m_owner;
}

// ---- properties ----

void PrivateKeyCNG::GetProperty(const std::wstring& name, win::BYTE* buffer, DWORD* count, DWORD flags)
{
    DWORD result = 0;
    // A null `count` means no buffer size; with a null buffer NCrypt only reports the needed size
    // into `result`, which is then copied back to `count`.
    win::SECURITY_STATUS status = win::NCryptGetProperty(m_key, name.c_str(), buffer, count ? *count : 0, &result, flags);
    if (status != 0)
        RaiseDuzERA2Exception(208, L"NCryptGetProperty::GetProperty() '" + name + L"' failed!",
                              static_cast<DWORD>(status));
    if (count)
        *count = result;
}

std::wstring PrivateKeyCNG::GetStringProperty(const std::wstring& name, DWORD flags)
{
    DWORD size = 0;
    GetProperty(name, nullptr, &size, flags);
    // `size` is in bytes. The extra wchar_t keeps the text terminated even when the property is
    // stored without a trailing NUL; for example, 10 bytes give 6 wide characters.
    std::vector<wchar_t> text(size / sizeof(wchar_t) + 1, L'\0');
    GetProperty(name, reinterpret_cast<win::BYTE*>(text.data()), &size, flags);
    return std::wstring(text.data());
}

DWORD PrivateKeyCNG::GetDwordProperty(const std::wstring& name, DWORD flags)
{
    DWORD value = 0;
    DWORD size = sizeof value;
    GetProperty(name, reinterpret_cast<win::BYTE*>(&value), &size, flags);
    return value;
}

std::wstring PrivateKeyCNG::GetName()
{
    // Once m_fullName is filled, the base class answers; only the first call reads
    // NCRYPT_NAME_PROPERTY and caches it.
    if (!m_fullName.empty())
        return IPrivateKey::GetName();
    m_fullName = GetStringProperty(win::NCRYPT_NAME_PROPERTY, 0);
    return m_fullName;
}

int PrivateKeyCNG::GetKeySize()
{
    // A size of zero or less means not read yet; the read is silent so it never prompts.
    if (m_keySize <= 0)
        m_keySize = static_cast<int>(GetDwordProperty(win::NCRYPT_LENGTH_PROPERTY, win::NCRYPT_SILENT_FLAG));
    return m_keySize;
}

int PrivateKeyCNG::GetAlgorithm()
{
    if (m_algorithm != AlgNone)
        return m_algorithm;
    const std::wstring name = GetStringProperty(win::NCRYPT_ALGORITHM_PROPERTY, 0);
    // Any name containing "EC" (such as ECDSA_P256 or ECDH_P384) counts as ECC, and only an exact
    // "RSA" counts as RSA. Any other name leaves AlgNone, so the property is read again on the
    // next call.
    if (FindNoCase(name, L"EC") >= 0)
        m_algorithm = AlgECC;
    else if (CompareNoCase(name, L"RSA") == 0)
        m_algorithm = AlgRSA;
    return m_algorithm;
}

unsigned PrivateKeyCNG::KeyFlagsFromUsage(DWORD usage)
{
    // Maps NCrypt usage bits to the cngflags bits: 0x1002 is all usages plus exchange, 0x802 is
    // key agreement plus exchange, 0x2 is exchange and 0x1 is signature. Signature is set only
    // when exchange is not, so SIGNING|DECRYPT gives 0x2 while SIGNING alone gives 0x1.
    unsigned flags = usage == win::NCRYPT_ALLOW_ALL_USAGES ? 0x1002u : 0u;
    if (usage & win::NCRYPT_ALLOW_KEY_AGREEMENT_FLAG)
        flags |= 0x802u;
    if (usage & win::NCRYPT_ALLOW_DECRYPT_FLAG)
        flags |= 0x2u;
    if (!(flags & 0x2u) && (usage & win::NCRYPT_ALLOW_SIGNING_FLAG))
        flags |= 0x1u;
    return flags;
}

unsigned PrivateKeyCNG::GetKeyFlags()
{
    // Read fresh on every call and stored in m_keyFlags, so a change on the card shows up at once.
    m_keyFlags = KeyFlagsFromUsage(GetDwordProperty(win::NCRYPT_KEY_USAGE_PROPERTY, win::NCRYPT_SILENT_FLAG));
    return m_keyFlags;
}

unsigned PrivateKeyCNG::GetKeySpec()
{
    // The key spec here is the same flag set as GetKeyFlags.
    return GetKeyFlags();
}

bool PrivateKeyCNG::HasCorrespondingCert()
{
    // -1 means not checked yet. A size-only query that succeeds shows that the certificate
    // property exists; any failing status is taken as no certificate.
    if (m_hasCertificate == -1) {
        DWORD result = 0;
        win::SECURITY_STATUS status =
            win::NCryptGetProperty(m_key, win::NCRYPT_CERTIFICATE_PROPERTY, nullptr, 0, &result, 0);
        m_hasCertificate = status == 0 ? 1 : 0;
    }
    return m_hasCertificate == 1;
}

// ---- blobs ----

bool PrivateKeyCNG::ExportKey(Bytes& out, const std::wstring& blobType)
{
    DUZERA2_FUNC_SCOPE("DuzERA2Lib::PrivateKeyCNG::ExportKey");
    DWORD size = 0;
    win::SECURITY_STATUS status =
        win::NCryptExportKey(m_key, 0, blobType.c_str(), nullptr, nullptr, 0, &size, 0);
    if (status == 0) {
        out.assign(size, 0);
        status = win::NCryptExportKey(m_key, 0, blobType.c_str(), nullptr, out.data(), size, &size, 0);
        // Trimmed to the size NCrypt reports on the second call, which can be smaller than the
        // first estimate.
        out.resize(size);
    }
    if (status != 0) {
        // A failed second call may have written part of a secret blob, so the buffer is wiped
        // before it is dropped. Success always returns true; failure raises 101 instead.
        OPENSSL_cleanse(out.data(), out.size());
        out.clear();
        RaiseDuzERA2ExceptionLogged(101, L"NCryptExportKey (" + blobType + L") failed for key '" + GetName() + L"'!",
                                    static_cast<DWORD>(status));
    }
    return true;
}

bool PrivateKeyCNG::ExportPublicKeyBlob(Bytes& blob)
{
    return ExportKey(blob, win::BCRYPT_PUBLIC_KEY_BLOB);
}

bool PrivateKeyCNG::CheckKeyIsValid()
{
    DWORD size = 0;
    // Only the size of the public blob is asked for. Failure is logged and returned as false
    // rather than raised, so callers can filter out unusable keys.
    win::SECURITY_STATUS status =
        win::NCryptExportKey(m_key, 0, win::BCRYPT_PUBLIC_KEY_BLOB, nullptr, nullptr, 0, &size, 0);
    if (status == 0)
        return true;
    Log::Warning() << "Key '" << GetName() << "' is not valid because NCryptExportKey(" << win::BCRYPT_PUBLIC_KEY_BLOB
                   << ") returns " << status << " (" << GetLastErrorAsWString(static_cast<DWORD>(status)) << ")";
    return false;
}

std::vector<IPrivateKey::Bytes> PrivateKeyCNG::ParseKeyBlobStructure(const Bytes& blob)
{
    DUZERA2_FUNC_SCOPE("DuzERA2Lib::PrivateKeyCNG::ParseKeyBlobStructure");
    // The RSA blob header is six DWORDs (magic, bit length, cbPublicExp, cbModulus, cbPrime1,
    // cbPrime2), 24 bytes in all; a shorter blob gets magic 0 and is rejected.
    const DWORD magic = blob.size() >= 24 ? Le32(blob, 0) : 0;
    if (magic != kRsaFullMagic && magic != kRsaPublicMagic)
        RaiseDuzERA2Exception(215, L"not RSAPRIVKEY or RSAPUBKEY");
    const std::size_t cbE = Le32(blob, 8), cbN = Le32(blob, 12), cbP = Le32(blob, 16), cbQ = Le32(blob, 20);
    const bool full = magic == kRsaFullMagic;
    // Every announced length is checked against the blob before it is read.
    const std::size_t limit = 1u << 16;
    // A full private blob holds e, n, p, q, dp (cbP), dq (cbQ), qi (cbP) and d (cbN). For 2048
    // bits with a 3-byte exponent: public needs 24 + 3 + 256 = 283 bytes, full needs 283 + 384 +
    // 256 + 256 = 1179. The 64 KiB cap per length keeps this sum from overflowing.
    const std::size_t need = 24 + cbE + cbN + (full ? 3 * cbP + 2 * cbQ + cbN : 0);
    if (cbE > limit || cbN > limit || cbP > limit || cbQ > limit || blob.size() < need)
        RaiseDuzERA2Exception(215, L"RSA key blob is shorter than its header says!");
    std::size_t at = 24;
    auto next = [&](std::size_t size) {
        Bytes part(blob.begin() + static_cast<std::ptrdiff_t>(at),
                   blob.begin() + static_cast<std::ptrdiff_t>(at + size));
        at += size;
        return part;
    };
    Bytes e = next(cbE), n = next(cbN);
    // A public blob still returns eight entries, with the private ones empty, so index positions
    // match the full case.
    if (!full)
        return {n, e, {}, {}, {}, {}, {}, {}};
    Bytes p = next(cbP), q = next(cbQ), dp = next(cbP), dq = next(cbQ), qi = next(cbP), d = next(cbN);
    // The returned order is n, e, d, p, q, dp, dq, qi, which differs from the order in the blob.
    return {n, e, d, p, q, dp, dq, qi};
}

ossl::EvpPkeyPtr PrivateKeyCNG::GetPublicRSAKey(const Bytes& blob)
{
    std::vector<Bytes> parts = ParseKeyBlobStructure(blob);
    ossl::RsaPtr rsa;
    // An exception from the helper is turned into a null key, so every failure ends in the single
    // 215 below.
    try {
        MakeRSAPublicKey(rsa, parts[0], parts[1]);
    } catch (const DuzERA2Exception&) {
        rsa.reset();
    }
    if (!rsa)
        RaiseDuzERA2Exception(215, L"MakeRSAPublicKey");
    ossl::EvpPkeyPtr key(EVP_PKEY_new());
    // set1 takes its own reference on the RSA object, so `rsa` can be released at scope end while
    // the EVP_PKEY stays valid.
    if (!key || EVP_PKEY_set1_RSA(key.get(), rsa.get()) != 1)
        RaiseDuzERA2Exception(215, L"EVP_PKEY_set1_RSA");
    return key;
}

ossl::EvpPkeyPtr PrivateKeyCNG::GetPublicECCKey(const Bytes& blob)
{
    // The magic is checked before splitting, and it also chooses the curve passed to OpenSSL.
    const DWORD magic = blob.size() >= 8 ? Le32(blob, 0) : 0;
    if (!IsPublicEccMagic(magic))
        RaiseDuzERA2Exception(216, L"ECC magic is wrong!");
    std::vector<Bytes> xy;
    SplitEccBlob(blob, 2, xy);
    ossl::EcKeyPtr ec;
    try {
        MakeECCPublicKey(ec, xy[0], xy[1], CurveNidFromBCryptMagic(magic));
    } catch (const DuzERA2Exception&) {
        ec.reset();
    }
    if (!ec)
        RaiseDuzERA2Exception(216, L"MakeECCPublicKey failed!");
    ossl::EvpPkeyPtr key(EVP_PKEY_new());
    if (!key || EVP_PKEY_set1_EC_KEY(key.get(), ec.get()) != 1)
        RaiseDuzERA2Exception(216, L"EVP_PKEY_set1_EC_KEY failed!");
    return key;
}

ossl::EvpPkeyPtr PrivateKeyCNG::GetPublicEVP_PKEY()
{
    DUZERA2_FUNC_SCOPE("DuzERA2Lib::PrivateKeyCNG::GetPublicEVP_PKEY");
    Bytes blob;
    ExportPublicKeyBlob(blob);
    if (blob.empty())
        RaiseDuzERA2Exception(102, L"Public key blob is empty!");
    ossl::EvpPkeyPtr key;
    // Dispatches on the cached m_algorithm, not on GetAlgorithm(). It has to be filled already (by
    // GetAlgorithm or Clone), otherwise the call raises 213.
    if (m_algorithm == AlgRSA)
        key = GetPublicRSAKey(blob);
    else if (m_algorithm == AlgECC)
        key = GetPublicECCKey(blob);
    else
        RaiseDuzERA2ExceptionLogged(213, L"Wrong key algorithm found (NOT RSA neither ECC)! Can not create EVP_PKEY!");
    Log::Debug() << "EVP_KEY " << (key ? "was created." : "can not be created!");
    return key;
}

ossl::EvpPkeyPtr PrivateKeyCNG::GetPrivateRSAKey()
{
    DUZERA2_FUNC_SCOPE("DuzERA2Lib::PrivateKeyCNG::GetPrivateRSAKey");
    Bytes blob;
    ExportKey(blob, win::BCRYPT_RSAFULLPRIVATE_BLOB);
    std::vector<Bytes> parts = ParseKeyBlobStructure(blob);
    // The parts are copies, so the raw private blob is wiped as soon as it has been parsed.
    OPENSSL_cleanse(blob.data(), blob.size());
    ossl::RsaPtr rsa;
    try {
        MakeRSAPublicPrivateKeyPair(rsa, parts[0], parts[1], parts[2], parts[3], parts[4], parts[5], parts[6],
                                    parts[7]);
    } catch (const DuzERA2Exception&) {
        rsa.reset();
    }
    // Every part, including the public n and e, is wiped whether or not the key pair was built,
    // before any exception is raised.
    for (Bytes& part : parts)
        OPENSSL_cleanse(part.data(), part.size());
    if (!rsa)
        RaiseDuzERA2Exception(215, L"MakeRSAPublicPrivateKeyPair");
    ossl::EvpPkeyPtr key(EVP_PKEY_new());
    if (!key || EVP_PKEY_set1_RSA(key.get(), rsa.get()) != 1)
        RaiseDuzERA2Exception(215, L"EVP_PKEY_set1_RSA");
    return key;
}

ossl::EvpPkeyPtr PrivateKeyCNG::GetPrivateECCKey()
{
    DUZERA2_FUNC_SCOPE("DuzERA2Lib::PrivateKeyCNG::GetPrivateECCKey");
    Bytes blob;
    ExportKey(blob, win::BCRYPT_ECCPRIVATE_BLOB);
    const DWORD magic = blob.size() >= 8 ? Le32(blob, 0) : 0;
    if (!IsPrivateEcdsaMagic(magic)) {
        OPENSSL_cleanse(blob.data(), blob.size());
        RaiseDuzERA2Exception(216, L"ECC magic is wrong!");
    }
    std::vector<Bytes> xyd;
    SplitEccBlob(blob, 3, xyd);
    OPENSSL_cleanse(blob.data(), blob.size());
    ossl::EcKeyPtr ec;
    try {
        MakeECCPublicPrivateKeyPair(ec, xyd[0], xyd[1], xyd[2], CurveNidFromBCryptMagic(magic));
    } catch (const DuzERA2Exception&) {
        ec.reset();
    }
    // Only d is secret; x and y are public coordinates and are left as they are.
    OPENSSL_cleanse(xyd[2].data(), xyd[2].size());
    if (!ec)
        RaiseDuzERA2Exception(216, L"MakeECCPublicPrivateKeyPair failed!");
    ossl::EvpPkeyPtr key(EVP_PKEY_new());
    if (!key || EVP_PKEY_set1_EC_KEY(key.get(), ec.get()) != 1)
        RaiseDuzERA2Exception(216, L"EVP_PKEY_set1_EC_KEY failed!");
    return key;
}

ossl::EvpPkeyPtr PrivateKeyCNG::GetPrivateEVP_PKEY()
{
    DUZERA2_FUNC_SCOPE("DuzERA2Lib::PrivateKeyCNG::GetPrivateEVP_PKEY");
    // The user must confirm in a dialog before any private export; declining raises 224 before
    // NCrypt is called. Dispatch then follows the same m_algorithm rule as GetPublicEVP_PKEY.
    if (!DuzERA2_GUI::ExportPrivateKeyMsgBox(GetName()))
        RaiseDuzERA2Exception(224, L"User cancled exporting private key operation!");
    if (m_algorithm == AlgRSA)
        return GetPrivateRSAKey();
    if (m_algorithm == AlgECC)
        return GetPrivateECCKey();
    RaiseDuzERA2ExceptionLogged(102, L"Unsupported key algorithm!");
}

// ---- signing and encryption ----

std::wstring PrivateKeyCNG::HashAlgorithmName(const std::string& hashName)
{
    // Uppercases the name to match the BCrypt algorithm identifiers, so "sha256" becomes
    // L"SHA256". A name such as "SHA-256" is not in the list and raises 101.
    std::wstring upper;
    for (char c : hashName)
        upper.push_back(static_cast<wchar_t>(std::towupper(static_cast<unsigned char>(c))));
    for (const wchar_t* known : {L"SHA1", L"SHA256", L"SHA384", L"SHA512", L"MD4", L"MD5"})
        if (CompareNoCase(upper, known) == 0)
            return upper;
    RaiseDuzERA2Exception(101, L"PrivateKeyCNG::SignData wrong hash algorithm!");
}

void PrivateKeyCNG::SignData(const std::string& hashAlg, int padding, const Bytes& digest, Bytes& signature)
{
    DUZERA2_FUNC_SCOPE("DuzERA2Lib::PrivateKeyCNG::SignData");
    // Only RSA padding needs a hash id; for ECC the id stays empty and is never used because ECC
    // calls pass padding 0 or less.
    const std::wstring hashId = GetAlgorithm() == AlgRSA ? HashAlgorithmName(hashAlg) : std::wstring();
    win::BCRYPT_PKCS1_PADDING_INFO pkcs1{hashId.c_str()};
    // The PSS salt length is set to the digest length, for example 32 bytes for SHA-256.
    win::BCRYPT_PSS_PADDING_INFO pss{hashId.c_str(), static_cast<win::ULONG>(digest.size())};
    const void* info = nullptr;
    DWORD flags = 0;
    // Padding codes: 0 or less means no padding info (ECDSA), 1 means PKCS#1 v1.5, 6 means PSS,
    // and any other value raises 102.
    if (padding <= 0) {
        // ECDSA: no padding information.
    } else if (padding == 1) {
        info = &pkcs1;
        flags = win::BCRYPT_PAD_PKCS1;
    } else if (padding == 6) {
        info = &pss;
        flags = win::BCRYPT_PAD_PSS;
    } else {
        RaiseDuzERA2Exception(102, L"PrivateKeyCNG::SignData wrong paddign type!");
    }
    flags |= SilentFlag();
    // A store card keeps the PIN for the signature.
    if (m_owner)
        m_owner->SorvatSetExtendedPinCacheMode(true);
    DWORD size = 0;
    const auto digestLength = static_cast<DWORD>(digest.size());
    // The first call asks only for the signature size; the second fills a buffer of that size and
    // is trimmed to the returned length.
    win::SECURITY_STATUS status =
        win::NCryptSignHash(m_key, info, digest.data(), digestLength, nullptr, 0, &size, flags);
    if (status == 0) {
        signature.assign(size, 0);
        status = win::NCryptSignHash(m_key, info, digest.data(), digestLength, signature.data(), size, &size, flags);
        signature.resize(size);
    }
    if (status != 0)
        RaiseDuzERA2Exception(101, L"PrivateKeyCNG::SignData::NCryptSignHash failed!", static_cast<DWORD>(status));
}

// Encryption and decryption differ only in the call and their texts.
IPrivateKey::Bytes PrivateKeyCNG::RsaCrypt(CryptCall call, const unsigned char* data, std::size_t length, int padding,
                                           const std::string& hashAlg, const wchar_t* failure)
{
    // An empty hash name is allowed here and gives an empty id; only OAEP uses the id.
    const std::wstring hashId = hashAlg.empty() ? std::wstring() : HashAlgorithmName(hashAlg);
    win::BCRYPT_OAEP_PADDING_INFO oaep{hashId.c_str(), nullptr, 0};
    const void* info = nullptr;
    // Padding 3 means no padding, 4 means OAEP with the given hash and no label, and every other
    // value falls back to PKCS#1.
    DWORD flags = win::NCRYPT_PAD_PKCS1_FLAG;
    if (padding == 3) {
        flags = win::NCRYPT_NO_PADDING_FLAG;
    } else if (padding == 4) {
        flags = win::NCRYPT_PAD_OAEP_FLAG;
        info = &oaep;
    }
    flags |= SilentFlag();
    DWORD size = 0;
    const auto in = static_cast<DWORD>(length);
    // `call` is NCryptEncrypt or NCryptDecrypt, which share this signature. The first call
    // measures the output size and the second fills it.
    win::SECURITY_STATUS status = call(m_key, data, in, info, nullptr, 0, &size, flags);
    Bytes out;
    if (status == 0) {
        out.assign(size, 0);
        status = call(m_key, data, in, info, out.data(), size, &size, flags);
        out.resize(size);
    }
    if (status != 0)
        RaiseDuzERA2Exception(101, failure, static_cast<DWORD>(status));
    return out;
}

IPrivateKey::Bytes PrivateKeyCNG::Encrypt(const unsigned char* data, std::size_t length, int padding,
                                          const std::string& hashAlg)
{
    DUZERA2_FUNC_SCOPE("DuzERA2Lib::PrivateKeyCNG::Encrypt");
    Log::Debug() << "Encrypting with padding=" << padding << ", hashAlg='" << hashAlg << "'";
    Bytes out = RsaCrypt(win::NCryptEncrypt, data, length, padding, hashAlg,
                         L"PrivateKeyCNG::Encrypt::NCryptEncrypt failed!");
    Log::Info() << "Encryption successful.";
    return out;
}

IPrivateKey::Bytes PrivateKeyCNG::Decrypt(const unsigned char* data, std::size_t length, int padding,
                                          const std::string& hashAlg)
{
    DUZERA2_FUNC_SCOPE("DuzERA2Lib::PrivateKeyCNG::Decrypt");
    Log::Debug() << "Decrypting with padding=" << padding << ", hashAlg='" << hashAlg << "'";
    Bytes out = RsaCrypt(win::NCryptDecrypt, data, length, padding, hashAlg,
                         L"PrivateKeyCNG::Decrypt::NCryptDecrypt failed!");
    Log::Info() << "Decryption successful.";
    return out;
}

// ---- life cycle ----

std::unique_ptr<IPrivateKey> PrivateKeyCNG::Clone()
{
    const std::wstring name = GetName();
    win::NCRYPT_PROV_HANDLE provider = 0;
    DWORD size = sizeof provider;
    // The provider is taken from the key itself, so the clone opens the same key in the same
    // provider.
    GetProperty(win::NCRYPT_PROVIDER_HANDLE_PROPERTY, reinterpret_cast<win::BYTE*>(&provider), &size, SilentFlag());
    const DWORD flags = SilentFlag();
    win::NCRYPT_KEY_HANDLE key = 0;
    win::SECURITY_STATUS status = win::NCryptOpenKey(provider, &key, name.c_str(), 0, flags);
    // Some providers open a key only with its legacy key spec, so a failed open is retried with
    // the spec derived from the key flags.
    if (status != 0) {
        const DWORD spec = ConvertKeyFlagsToKeySpec(GetKeyFlags());
        status = win::NCryptOpenKey(provider, &key, name.c_str(), spec, flags);
    }
    // The provider handle the key handed out is ours to free.
    win::NCryptFreeObject(provider);
    if (status != 0)
        RaiseDuzERA2Exception(208, L"NCryptOpenKey failed", static_cast<DWORD>(status));
    auto clone = std::make_unique<PrivateKeyCNG>(key, name);
    // GetAlgorithm and GetKeySize are called rather than the members copied, so the clone gets
    // values even when this key never cached them.
    clone->m_algorithm = GetAlgorithm();
    if (m_owner)
        clone->SetProvider(m_owner);
    clone->m_hasCertificate = m_hasCertificate;
    clone->m_parentWindow = m_parentWindow;
    clone->m_keySize = GetKeySize();
    clone->m_readerName = m_readerName;
    clone->SetKeyFlags(GetKeyFlags());
    return clone;
}

void PrivateKeyCNG::DeleteKey()
{
    DUZERA2_FUNC_SCOPE("DuzERA2Lib::PrivateKeyCNG::DeleteKey");
    // Extended PIN caching is switched off before the key is removed.
    if (m_owner)
        m_owner->SorvatSetExtendedPinCacheMode(false);
    const std::wstring name = GetName();
    // The platform releases the handle whatever the answer.
    const win::SECURITY_STATUS status = win::NCryptDeleteKey(m_key, 0);
    // Zeroed right away so the destructor never frees a handle that NCryptDeleteKey has already
    // released.
    m_key = 0;
    if (status != 0)
        DuzERA2Exception::ThrowStream(101, static_cast<DWORD>(status)) << L"DeleteKey() failed for key \"" << name
                                                                      << L"\"";
    // Reached only after a successful delete, so a key whose deletion failed stays in the owner's
    // cache.
    if (m_owner)
        m_owner->RemoveKeyFromCache(this);
}

// ---- the certificate beside the key ----

IPrivateKey::Bytes PrivateKeyCNG::GetCorrespondingCert()
{
    DUZERA2_FUNC_SCOPE("DuzERA2Lib::PrivateKeyCNG::GetCorrespondingCert");
    // Cached after the first success. An empty m_certificate triggers a new query, and a missing
    // property raises 220 carrying the NCrypt status.
    if (m_certificate.empty()) {
        try {
            DWORD size = 0;
            GetProperty(win::NCRYPT_CERTIFICATE_PROPERTY, nullptr, &size, 0);
            Bytes cert(size);
            GetProperty(win::NCRYPT_CERTIFICATE_PROPERTY, cert.data(), &size, 0);
            cert.resize(size);
            m_certificate = std::move(cert);
        } catch (const DuzERA2Exception& e) {
            Log::Debug() << "GetCorrespondingCert(): Key probably has no cert. " << e.GetFullDescription();
            RaiseDuzERA2Exception(220, L"GetCorrespondingCert(): Key probably has no cert!", e.GetSystemError());
        }
        m_hasCertificate = m_certificate.empty() ? 0 : 1;
    }
    return m_certificate;
}

void PrivateKeyCNG::DeleteCorrespondingCert()
{
    // Setting the property to a null, zero-length value asks the provider to drop the certificate;
    // providers that refuse this raise 101.
    if (win::NCryptSetProperty(m_key, win::NCRYPT_CERTIFICATE_PROPERTY, nullptr, 0, 0) != 0)
        RaiseDuzERA2Exception(
            101, L"This provider can not delete certificate via this key! Delete cert directly through provider interface.");
}

void PrivateKeyCNG::ImportCertificateImpl(const Bytes& certDer)
{
    DUZERA2_FUNC_SCOPE("DuzERA2Lib::PrivateKeyCNG::ImportCertificateImpl");
    // Minidriver providers write the certificate through the minidriver under the default Windows
    // key spec derived from the key flags, bypassing NCrypt.
    if (m_owner && m_owner->IsMinidriverProvider()) {
        const unsigned spec = ConvertKeyFlagsToDefaultWindowsKeySpec(GetKeyFlags());
        m_owner->GetMinidriver(m_owner->GetCurrentReaderName()).ImportCert(GetName(), certDer, spec);
        return;
    }
    win::PCCERT_CONTEXT context = CreateCertContext(certDer);
    const DWORD status = static_cast<DWORD>(win::NCryptSetProperty(
        m_key, win::NCRYPT_CERTIFICATE_PROPERTY, context->pbCertEncoded, context->cbCertEncoded, 0));
    win::CertFreeCertificateContext(context);
    // NTE_EXISTS is accepted as success, so importing a certificate that is already present does
    // not fail.
    if (status == 0 || status == win::NTE_EXISTS)
        return;
    // Out-of-memory and general failures are reported as 229, meaning probably no free space on
    // the card; every other status becomes 219.
    if (status == win::NTE_NO_MEMORY || status == win::NTE_FAIL)
        RaiseDuzERA2ExceptionLogged(
            229,
            L"NCryptSetProperty with NCRYPT_CERTIFICATE_PROPERTY failed! There is probably not enought free space on card!",
            status);
    RaiseDuzERA2ExceptionLogged(219, L"Can not import certificate!", status);
}

// ---- forwarders to the provider ----

bool PrivateKeyCNG::IsESignKey()
{
    // These forwarders identify the key to the provider by its name and raise 101 through Owner()
    // when no provider is set.
    return Owner().IsESignKey(GetName(), GetKeySpec());
}

void PrivateKeyCNG::ImportRequest(const std::string& request)
{
    Owner().ImportRequest(request, GetName());
}

std::string PrivateKeyCNG::ExportRequest()
{
    return Owner().ExportRequest(GetName());
}

void PrivateKeyCNG::DeleteRequest()
{
    Owner().DeleteRequest(GetName());
}

void PrivateKeyCNG::SetAsDefaultContainer()
{
    Owner().SetAsDefaultContainer(GetName());
}

void PrivateKeyCNG::GetAttributeSmartCardInfo(std::string& oid, Bytes& value)
{
    MakeSmartCardInfoAttribute(Owner().GetAttributeSmartCardInfo(GetName()), oid, value);
}

}  // namespace DuzERA2Lib
