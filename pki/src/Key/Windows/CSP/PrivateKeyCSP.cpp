/*
 * Wraps a CryptoAPI key handle in a provider container as an IPrivateKey. Signing loads a finished
 * digest into a CSP hash object and signs it. Encryption and decryption go through CryptEncrypt
 * and CryptDecrypt, and exports are parsed from CryptoAPI key blobs into OpenSSL RSA keys.
 * Signatures, ciphertexts and blob fields are byte-reversed between CryptoAPI's little-endian
 * order and big-endian. Certificate and request operations use the key handle when IsMakerCsp
 * holds and the owning provider m_owner otherwise. Name, key size, certificate and public key are
 * cached in members; the public key is cached under m_publicMutex together with the signing serial
 * it was read with.
 */
#include "pki/src/Key/Windows/CSP/PrivateKeyCSP.h"

#include <openssl/rsa.h>

#include <algorithm>
#include <cstring>

#include "pki/src/Card/CardIdentifier.h"
#include "pki/src/Certificates/CertContext.h"
#include "pki/src/Certificates/CertificatesTools.h"
#include "pki/src/Certificates/KeyFlags.h"
#include "pki/src/GUI/DuzERA2_GUI.h"
#include "pki/src/Provider/CSPApiHelpers.h"
#include "pki/src/Provider/Windows/CSP/CSPApi.h"
#include "pki/src/Provider/Windows/IProviderWin.h"
#include "pki/src/Provider/Windows/JexMinidriver.h"
#include "pki/src/framework/DuzERA2Exception.h"
#include "pki/src/framework/Logger.h"
#include "pki/src/framework/Utils.h"
#include "pki/src/internal/OpenSSLUtils.h"
#include "platform/win_error.h"

namespace DuzERA2Lib {

namespace {

// These are the same values as OpenSSL's RSA_PKCS1_PADDING, RSA_NO_PADDING and
// RSA_PKCS1_OAEP_PADDING. CheckPadding turns any other value into kPaddingPkcs1.
constexpr int kPaddingPkcs1 = 1;
constexpr int kPaddingNone = 3;
constexpr int kPaddingOaep = 4;
// This is SignData's first buffer size. A longer signature makes the first call fail with
// ERROR_MORE_DATA and triggers a second call.
constexpr win::DWORD kLargestSignature = 2048;  // 16384-bit RSA
// CheckPadding compares this case-insensitively with m_providerName. It is the only provider name
// for which OAEP padding is accepted.
constexpr const wchar_t* kEnhancedCsp = L"Microsoft Enhanced Cryptographic Provider v1.0";

// Widens a hash name for HashNameToAlgId and for error messages; non-ASCII text goes through
// ConvertToWString.
std::wstring Wide(const std::string& text)
{
    // Hash names are ASCII: widened as they are, without opening a converter
    // for every signature.
    if (std::all_of(text.begin(), text.end(), [](unsigned char c) { return c < 0x80; }))
        return std::wstring(text.begin(), text.end());
    return ConvertToWString(text, "UTF-8");
}

// Reads a little-endian field of `size` bytes at `offset` as a big-endian
// number; 215 when the blob is shorter than the header announced.
IPrivateKey::Bytes Field(const IPrivateKey::Bytes& blob, std::size_t& offset, std::size_t size)
{
    // The check is written as a subtraction so offset + size cannot overflow. E.g. a 100-byte blob
    // with offset 96 and size 8 gives 4 < 8 and raises.
    if (offset > blob.size() || blob.size() - offset < size)
        RaiseDuzERA2ExceptionLogged(215, L"Key blob is shorter than its header announces");
    IPrivateKey::Bytes out(blob.begin() + static_cast<std::ptrdiff_t>(offset),
                           blob.begin() + static_cast<std::ptrdiff_t>(offset + size));
    ReverseBytes(out.data(), out.size());
    // Advancing the shared cursor lets ParseKeyBlobStructure read consecutive fields one after
    // another.
    offset += size;
    return out;
}

// Copies four bytes in host order with memcpy, which avoids an unaligned read. Bounds are the
// caller's job: ParseKeyBlobStructure checks for more than 19 bytes before reading at 4, 8 and 12,
// and ExportRequest checks for at least 5 before reading at 1.
std::uint32_t ReadU32(const IPrivateKey::Bytes& blob, std::size_t offset)
{
    std::uint32_t v = 0;
    std::memcpy(&v, blob.data() + offset, 4);
    return v;
}

// Raises 215 on a null rsa, as left by a failed Make call. EVP_PKEY_set1_RSA adds its own
// reference, so the key stays valid in the EVP_PKEY after rsa leaves scope.
ossl::EvpPkeyPtr WrapRsa(ossl::RsaPtr rsa)
{
    if (!rsa)
        RaiseDuzERA2ExceptionLogged(215, L"MakeRSAPublicKey");
    ossl::EvpPkeyPtr pkey(EVP_PKEY_new());
    if (!pkey)
        RaiseDuzERA2ExceptionLogged(101, L"EVP_PKEY_new() failed");
    if (EVP_PKEY_set1_RSA(pkey.get(), rsa.get()) != 1)
        RaiseDuzERA2ExceptionLogged(215, L"EVP_PKEY_set1_RSA");
    return pkey;
}

}  // namespace

// ---- hash object ----

class PrivateKeyCSP::HashObject {
public:
    // Owns one CSP hash handle. CreateHashObject wraps the handle right after creating it, so any
    // later raise still destroys it.
    explicit HashObject(win::HCRYPTHASH hash) : m_hash(hash) { }
    ~HashObject()
    {
        // A zero handle is skipped. A failing destroy is only logged, because a destructor must
        // not throw.
        if (m_hash && !win::CryptDestroyHash(m_hash))
            Log::Error() << "CryptDestroyHash failed! " << GetLastErrorAsWString(win::GetLastError());
    }
    // Copying is deleted so the handle is destroyed exactly once.
    HashObject(const HashObject&) = delete;
    HashObject& operator=(const HashObject&) = delete;
    win::HCRYPTHASH Get() const { return m_hash; }

private:
    win::HCRYPTHASH m_hash;
};

// ---- construction ----

PrivateKeyCSP::PrivateKeyCSP(win::HCRYPTKEY key, const std::wstring& name, win::DWORD keySpec)
    : PrivateKeyWin(name), m_keySpec(keySpec), m_key(key)
{
}

// Clone constructs with handle 0 and sets m_key afterwards, so a clone whose duplicate failed
// reaches here with 0 and destroys nothing.
PrivateKeyCSP::~PrivateKeyCSP()
{
    if (m_key)
        win::CryptDestroyKey(m_key);
}

// Without a context, handle 0 is passed to the CryptoAPI calls that use it.
win::HCRYPTPROV PrivateKeyCSP::ContextHandle() const
{
    return m_context ? m_context->Get() : 0;
}

// Selects between the key-handle path and the m_owner path in the certificate, proof and request
// methods.
bool PrivateKeyCSP::IsMakerCsp() const
{
    return IsSorvatCSPName(m_providerName);
}

// ---- identity ----

std::wstring PrivateKeyCSP::GetName()
{
    // Once m_fullName is filled, the base class answers without querying the provider.
    if (!m_fullName.empty())
        return IPrivateKey::GetName();
    // The first call returns the byte size of the container name; the second call fills the
    // buffer.
    win::DWORD size = 0;
    if (!win::CryptGetProvParam(ContextHandle(), win::PP_CONTAINER, nullptr, &size, 0))
        RaiseDuzERA2Exception(209, L"CryptGetProvParam(6) failed!", win::GetLastError());
    // The extra zero byte keeps the name terminated even if the provider writes no terminator,
    // since buffer.data() is converted as a C string.
    std::vector<char> buffer(size + 1, '\0');
    if (!win::CryptGetProvParam(ContextHandle(), win::PP_CONTAINER, reinterpret_cast<win::BYTE*>(buffer.data()), &size,
                                0))
        RaiseDuzERA2Exception(209, L"CryptGetProvParam(6) failed!", win::GetLastError());
    m_fullName = ConvertToWString(buffer.data(), "UTF-8");
    return m_fullName;
}

unsigned PrivateKeyCSP::GetKeySpec()
{
    // Asks the key handle for its key-spec code and maps it to flags. A provider that does not
    // answer gets the stored m_keyFlags instead of an error.
    DUZERA2_FUNC_SCOPE("DuzERA2Lib::PrivateKeyCSP::GetKeySpec");
    win::DWORD code = 0;
    win::DWORD size = sizeof(code);
    if (!win::CryptGetKeyParam(m_key, win::KP_KEYSPEC_CODE, reinterpret_cast<win::BYTE*>(&code), &size, 0))
        return m_keyFlags;
    return ConvertKeySpecToKeyFlags(code);
}

int PrivateKeyCSP::GetKeySize()
{
    // Values below 1 mean not yet read, so a key that reports 0 bits is queried again on every
    // call.
    if (m_keySize >= 1)
        return m_keySize;
    win::DWORD bits = 0;
    win::DWORD size = sizeof(bits);
    if (!win::CryptGetKeyParam(m_key, win::KP_KEYLEN, reinterpret_cast<win::BYTE*>(&bits), &size, 0))
        RaiseDuzERA2Exception(101, L"PrivateKeyCSP::GetKeySize CryptGetKeyParam()", win::GetLastError());
    m_keySize = static_cast<int>(bits);
    return m_keySize;
}

bool PrivateKeyCSP::IsESignKey()
{
    DUZERA2_FUNC_SCOPE("DuzERA2Lib::PrivateKeyCSP::IsESignKey");
    // Without an owning provider, the key is never treated as an e-sign key.
    if (!m_owner)
        return false;
    return m_owner->IsESignKey(GetName(), GetKeySpec());
}

// ---- signing ----

std::unique_ptr<PrivateKeyCSP::HashObject> PrivateKeyCSP::CreateHashObject(const std::string& hashAlg,
                                                                           const Bytes& digest)
{
    // Nothing is hashed here. The caller's finished digest becomes the hash value, so its length
    // must equal the CSP's size for the algorithm. E.g. SHA-256 with a 32-byte digest passes, and
    // a 20-byte digest raises 101.
    DUZERA2_FUNC_SCOPE("DuzERA2Lib::PrivateKeyCSP::CreateHashObject");
    const win::ALG_ID alg = HashNameToAlgId(Wide(hashAlg), win::CRYPT_HASH_ALG_OID_GROUP_ID);
    win::HCRYPTHASH handle = 0;
    if (!win::CryptCreateHash(ContextHandle(), alg, 0, 0, &handle))
        RaiseDuzERA2ExceptionLogged(101, L"PrivateKeyCSP::CreateHashObject::CryptCreateHash failed!",
                                    win::GetLastError());
    // The handle is wrapped before any further call, so a raise below still destroys it.
    auto hash = std::make_unique<HashObject>(handle);
    win::DWORD hashSize = 0;
    win::DWORD size = sizeof(hashSize);
    if (!win::CryptGetHashParam(hash->Get(), win::HP_HASHSIZE, reinterpret_cast<win::BYTE*>(&hashSize), &size, 0))
        RaiseDuzERA2ExceptionLogged(101, L"PrivateKeyCSP::CreateHashObject::CryptGetHashParam failed!",
                                    win::GetLastError());
    if (hashSize != digest.size())
        RaiseDuzERA2ExceptionLogged(101,
                                    L"PrivateKeyCSP::CreateHashObject:: Invalid hash size " +
                                        std::to_wstring(hashSize) + L" != " + std::to_wstring(digest.size()),
                                    win::GetLastError());
    if (!win::CryptSetHashParam(hash->Get(), win::HP_HASHVAL, digest.data(), 0))
        RaiseDuzERA2ExceptionLogged(101, L"PrivateKeyCSP::CreateHashObject::CryptSetHashParam failed!",
                                    win::GetLastError());
    return hash;
}

void PrivateKeyCSP::SignData(const std::string& hashAlg, int padding, const Bytes& digest, Bytes& signature)
{
    DUZERA2_FUNC_SCOPE("DuzERA2Lib::PrivateKeyCSP::SignData");
    // Only kPaddingPkcs1 is accepted here; CheckPadding is not consulted for signing.
    if (padding != kPaddingPkcs1)
        RaiseDuzERA2ExceptionLogged(
            210, L"PrivateKeyCSP::SignData wrong padding! CSP provider supports only RSA_PKCS1_PADDING.",
            win::GetLastError());
    std::unique_ptr<HashObject> hash = CreateHashObject(hashAlg, digest);
    // Extended PIN caching is switched on before signing; DeleteKey switches it off.
    if (m_owner)
        m_owner->SorvatSetExtendedPinCacheMode(true);
    // The signing key spec comes from m_keyFlags, not from the handle's m_keySpec. ReadSigningKey
    // works only when the two agree.
    const win::DWORD keySpec = ConvertKeyFlagsToDefaultWindowsKeySpec(m_keyFlags);
    // A buffer that holds the signature of any key the providers make, so
    // the signature comes in one call; a longer one is asked for its size.
    win::DWORD size = kLargestSignature;
    signature.assign(size, 0);
    if (!win::CryptSignHashW(hash->Get(), keySpec, nullptr, 0, signature.data(), &size)) {
        // On ERROR_MORE_DATA, size already holds the needed length, so the second call gets an
        // exact buffer.
        if (win::GetLastError() != win::ERROR_MORE_DATA)
            RaiseDuzERA2ExceptionLogged(101, L"PrivateKeyCSP::SignData::CryptSignHash failed!", win::GetLastError());
        signature.assign(size, 0);
        if (!win::CryptSignHashW(hash->Get(), keySpec, nullptr, 0, signature.data(), &size))
            RaiseDuzERA2ExceptionLogged(101, L"PrivateKeyCSP::SignData::CryptSignHash failed!", win::GetLastError());
    }
    // Trims to the bytes written, e.g. 256 for a 2048-bit key out of the 2048-byte buffer.
    signature.resize(size);
    // CryptoAPI writes the least significant byte first.
    ReverseBytes(signature.data(), signature.size());
}

// ---- encryption ----

int PrivateKeyCSP::CheckPadding(int padding, const std::string& hashAlg)
{
    // Unknown values fall back to kPaddingPkcs1 instead of failing, e.g. 2 becomes 1. The caller
    // must use the returned value.
    if (padding != kPaddingPkcs1 && padding != kPaddingNone && padding != kPaddingOaep)
        padding = kPaddingPkcs1;
    if (CompareNoCase(m_providerName, kEnhancedCsp) == 0) {
        // OAEP passes with an empty hash name or with "sha1" in any case. Any other hash raises
        // 210.
        if (padding == kPaddingOaep && !hashAlg.empty() && CompareNoCaseA(hashAlg, "sha1") != 0)
            RaiseDuzERA2Exception(210, L"Provider " + m_providerName +
                                           L"supports only SHA1 for OAEP padding. Your hash " + Wide(hashAlg) +
                                           L" is not supported.");
        if (padding == kPaddingNone)
            RaiseDuzERA2Exception(210, L"Provider " + m_providerName + L"does not support padding " +
                                           std::to_wstring(kPaddingNone));
    } else if (padding != kPaddingPkcs1) {
        // Any other provider accepts only kPaddingPkcs1.
        RaiseDuzERA2Exception(210,
                              L"Provider " + m_providerName + L"does not support padding " + std::to_wstring(padding));
    }
    return padding;
}

IPrivateKey::Bytes PrivateKeyCSP::Encrypt(const unsigned char* data, std::size_t length, int padding,
                                          const std::string& hashAlg)
{
    DUZERA2_FUNC_SCOPE("DuzERA2Lib::PrivateKeyCSP::Encrypt");
    Log::Debug() << "Encrypting with padding=" << padding << ", hashAlg='" << hashAlg << "'";
    padding = CheckPadding(padding, hashAlg);
    // Only OAEP sets a flag. With no flag, CryptEncrypt on an RSA key uses PKCS #1 v1.5 padding.
    const win::DWORD flags = padding == kPaddingOaep ? win::CRYPT_OAEP : 0;
    const auto dataLength = static_cast<win::DWORD>(length);

    win::DWORD size = 0;
    // A null buffer asks only for the output size, which is the ciphertext length for this key.
    if (!win::CryptEncrypt(m_key, 0, TRUE, flags, nullptr, &size, 0))
        RaiseDuzERA2ExceptionLogged(101, L"PrivateKeyCSP::Encrypt::CryptEncrypt failed!", win::GetLastError());
    // CryptEncrypt works in place, so the buffer must hold both plaintext and ciphertext. E.g. a
    // 2048-bit key with 32 bytes of data gives max(256, 32) = 256.
    Bytes out(std::max<std::size_t>(size, length));
    if (length)
        std::memcpy(out.data(), data, length);
    // inOut goes in as the plaintext length and comes back as the ciphertext length.
    win::DWORD inOut = dataLength;
    if (!win::CryptEncrypt(m_key, 0, TRUE, flags, out.data(), &inOut, static_cast<win::DWORD>(out.size()))) {
        if (win::GetLastError() != win::ERROR_MORE_DATA)
            RaiseDuzERA2ExceptionLogged(101, L"PrivateKeyCSP::Encrypt::CryptEncrypt failed!", win::GetLastError());
        // The retry encrypts the caller's data again, in a buffer of the
        // size the CSP asked for.
        out.assign(std::max<std::size_t>(inOut, length), 0);
        if (length)
            std::memcpy(out.data(), data, length);
        inOut = dataLength;
        if (!win::CryptEncrypt(m_key, 0, TRUE, flags, out.data(), &inOut, static_cast<win::DWORD>(out.size())))
            RaiseDuzERA2ExceptionLogged(101, L"PrivateKeyCSP::Encrypt::CryptEncrypt failed!", win::GetLastError());
    }
    out.resize(inOut);
    // The ciphertext arrives little-endian and is returned in big-endian order.
    ReverseBytes(out.data(), out.size());
    Log::Info() << "Encryption successful.";
    return out;
}

IPrivateKey::Bytes PrivateKeyCSP::Decrypt(const unsigned char* data, std::size_t length, int padding,
                                          const std::string& hashAlg)
{
    DUZERA2_FUNC_SCOPE("DuzERA2Lib::PrivateKeyCSP::Decrypt");
    Log::Debug() << "Decrypting with padding=" << padding << ", hashAlg='" << hashAlg << "'";
    padding = CheckPadding(padding, hashAlg);
    const win::DWORD flags = padding == kPaddingOaep ? win::CRYPT_OAEP : 0;
    Bytes buffer(data, data + length);
    // The big-endian input is copied and reversed into CryptoAPI's order; the caller's data is
    // left untouched.
    ReverseBytes(buffer.data(), buffer.size());
    // size goes in as the ciphertext length and comes back as the plaintext length, which the
    // resize applies.
    win::DWORD size = static_cast<win::DWORD>(buffer.size());
    if (!win::CryptDecrypt(m_key, 0, TRUE, flags, buffer.data(), &size))
        RaiseDuzERA2ExceptionLogged(101, L"PrivateKeyCSP::Decrypt::CryptDecrypt failed!", win::GetLastError());
    buffer.resize(size);
    Log::Info() << "Decryption successful.";
    return buffer;
}

// ---- key export ----

bool PrivateKeyCSP::ExportKey(Bytes& blob, win::DWORD blobType)
{
    DUZERA2_FUNC_SCOPE("DuzERA2Lib::PrivateKeyCSP::ExportKey");
    win::DWORD size = 0;
    // Size query, then fill. ok carries the result of both calls, so a single error path covers
    // either failure.
    bool ok = win::CryptExportKey(m_key, 0, blobType, 0, nullptr, &size);
    if (ok) {
        blob.assign(size, 0);
        ok = win::CryptExportKey(m_key, 0, blobType, 0, blob.data(), &size);
        if (ok)
            blob.resize(size);
    }
    if (!ok) {
        // The error is saved before GetName, which can call CryptGetProvParam and overwrite the
        // last error.
        const win::DWORD error = win::GetLastError();
        std::wstring name;
        // GetName may raise. The raise is swallowed so the log line still goes out, with an empty
        // name.
        try {
            name = GetName();
        } catch (const DuzERA2Exception&) {
        }
        Log::Error() << "CryptExportKey failed for key '" << name << "' System error(" << error << ") "
                     << GetLastErrorAsWString(error);
        // What was read into the blob is of no use to anyone.
        std::fill(blob.begin(), blob.end(), 0);
        blob.clear();
    }
    // Returns false instead of raising. GetPublicEVP_PKEY ignores the result, and the blob left
    // empty here then makes ParseKeyBlobStructure raise 102.
    return ok;
}

bool PrivateKeyCSP::ExportPublicKeyBlob(Bytes& blob)
{
    return ExportKey(blob, win::PUBLICKEYBLOB);
}

PrivateKeyCSP::KeyBlob PrivateKeyCSP::ParseKeyBlobStructure(const Bytes& blob)
{
    // An empty blob, as left by a failed ExportKey, raises 102.
    if (blob.empty())
        RaiseDuzERA2Exception(102, L"");
    // 20 bytes cover the header fields at 0, 4, 8 and 12 plus the 4-byte exponent. The first byte
    // must be a private or public blob type.
    if (blob.size() <= 19 || (blob[0] != win::PRIVATEKEYBLOB && blob[0] != win::PUBLICKEYBLOB))
        RaiseDuzERA2ExceptionLogged(215, L"BLOBHEADER");
    const std::uint32_t alg = ReadU32(blob, 4);
    if (alg != win::CALG_RSA_SIGN && alg != win::CALG_RSA_KEYX)
        RaiseDuzERA2ExceptionLogged(215, L"BLOBHEADER");
    // The magic at offset 8 decides the layout. rsa2 selects the one with private fields,
    // independently of the blob type byte.
    const std::uint32_t magic = ReadU32(blob, 8);
    const bool rsa2 = magic == 0x32415352u;
    if (!rsa2 && magic != 0x31415352u)
        RaiseDuzERA2ExceptionLogged(215, L"not RSAPUBKEY or RSAPRIVKEY");
    const std::uint32_t bitlen = ReadU32(blob, 12);
    // The bit length must be a multiple of 16 so the half-length fields of bitlen / 16 bytes are
    // whole bytes.
    if (bitlen == 0 || bitlen % 16 != 0)
        RaiseDuzERA2ExceptionLogged(215, L"Key blob announces a bad key length");
    KeyBlob out;
    // Fields follow the 16-byte header. E.g. bitlen 2048: e occupies 4 bytes, n 256, p, q, dmp1,
    // dmq1 and iqmp 128 each, and d 256, for 1172 bytes in all. Field raises on a shorter blob.
    std::size_t offset = 16;
    out.e = Field(blob, offset, 4);
    out.n = Field(blob, offset, bitlen / 8);
    if (rsa2) {
        out.p = Field(blob, offset, bitlen / 16);
        out.q = Field(blob, offset, bitlen / 16);
        out.dmp1 = Field(blob, offset, bitlen / 16);
        out.dmq1 = Field(blob, offset, bitlen / 16);
        out.iqmp = Field(blob, offset, bitlen / 16);
        out.d = Field(blob, offset, bitlen / 8);
        out.hasPrivate = true;
    }
    return out;
}

// Reads a variable-length key parameter into out and returns true only when at least 8 bytes came
// back.
bool PrivateKeyCSP::ReadSigningKey(win::DWORD param, Bytes& out) const
{
    // Only where the handle's key spec is the one SignData signs with.
    if (ConvertKeyFlagsToDefaultWindowsKeySpec(m_keyFlags) != m_keySpec)
        return false;
    // A provider that does not answer leaves the caller's last error as it was.
    const win::DWORD lastError = win::GetLastError();
    // The serial has its fixed size; the key is asked for its size first.
    win::DWORD size = sizeof(std::uint64_t);
    // For KP_SIGNING_SERIAL, the size query is skipped and the preset 8 bytes are used.
    bool read = param == win::KP_SIGNING_SERIAL || win::CryptGetKeyParam(m_key, param, nullptr, &size, 0);
    // A key replaced between the size query and the read may be longer.
    for (int attempt = 0; read && attempt < 3; ++attempt) {
        out.resize(size);
        if (win::CryptGetKeyParam(m_key, param, out.data(), &size, 0)) {
            out.resize(size);
            // Fewer than 8 bytes cannot hold the serial that GetPublicEVP_PKEY copies from the
            // front of either parameter, so this counts as failure.
            if (size >= sizeof(std::uint64_t))
                return true;
            break;
        }
        // Only ERROR_MORE_DATA retries, with size now holding the needed length. Any other error
        // ends the loop after the first failed read.
        read = win::GetLastError() == win::ERROR_MORE_DATA;
    }
    win::SetLastError(lastError);
    return false;
}

ossl::EvpPkeyPtr PrivateKeyCSP::GetPublicEVP_PKEY()
{
    DUZERA2_FUNC_SCOPE("DuzERA2Lib::PrivateKeyCSP::GetPublicEVP_PKEY");
    // The public half of the key that signs now: kept while the provider's
    // serial of that key stays, read again when the container's key was
    // replaced. A provider that does not tell has one key per handle.
    Bytes serial;
    // The serial is read before the lock is taken, so the comparison uses the signing key as it is
    // at call time.
    const bool follows = ReadSigningKey(win::KP_SIGNING_SERIAL, serial);
    std::lock_guard<std::mutex> lock(m_publicMutex);
    // The cache is used when the provider gives no serial or the serial equals m_publicSerial. The
    // extra reference lets both the returned pointer and m_publicKey own one.
    if (m_publicKey && (!follows || std::memcmp(serial.data(), &m_publicSerial, sizeof m_publicSerial) == 0)) {
        EVP_PKEY_up_ref(m_publicKey.get());
        return ossl::EvpPkeyPtr(m_publicKey.get());
    }
    Bytes blob;
    std::uint64_t now = 0;
    // KP_SIGNING_PUBLICKEY returns an 8-byte serial followed by the key blob. The serial is split
    // off so the parser sees the blob alone.
    if (follows && ReadSigningKey(win::KP_SIGNING_PUBLICKEY, blob)) {
        std::memcpy(&now, blob.data(), sizeof now);
        blob.erase(blob.begin(), blob.begin() + sizeof now);
    } else {
        // Without serial support, the exported public blob is used and now stays 0.
        ExportPublicKeyBlob(blob);
    }
    const KeyBlob parts = ParseKeyBlobStructure(blob);
    ossl::RsaPtr rsa;
    MakeRSAPublicKey(rsa, parts.n, parts.e);
    m_publicKey = WrapRsa(std::move(rsa));
    // The serial stored is the one delivered with this blob, not the one read earlier, so
    // StillSignsAs compares against the key actually loaded.
    m_publicSerial = now;
    EVP_PKEY_up_ref(m_publicKey.get());
    return ossl::EvpPkeyPtr(m_publicKey.get());
}

bool PrivateKeyCSP::StillSignsAs(const EVP_PKEY* pub)
{
    // The provider's serial of the signing key after the signature is the
    // one the public half was read with: no other key signed in between.
    Bytes serial;
    // When the provider gives no serial, there is nothing to compare, and the key counts as
    // unchanged.
    if (!ReadSigningKey(win::KP_SIGNING_SERIAL, serial))
        return true;
    std::lock_guard<std::mutex> lock(m_publicMutex);
    // Both the cached object and the serial must match. A pub obtained before a reload fails on
    // the pointer even when the serial is equal.
    return m_publicKey.get() == pub && std::memcmp(serial.data(), &m_publicSerial, sizeof m_publicSerial) == 0;
}

ossl::EvpPkeyPtr PrivateKeyCSP::GetPrivateEVP_PKEY()
{
    DUZERA2_FUNC_SCOPE("DuzERA2Lib::PrivateKeyCSP::GetPrivateEVP_PKEY");
    // The user is asked first; a refusal raises 224 before anything is exported.
    if (!DuzERA2_GUI::ExportPrivateKeyMsgBox(GetName()))
        RaiseDuzERA2Exception(224, L"User cancled exporting private key operation!");
    Bytes blob;
    if (!ExportKey(blob, win::PRIVATEKEYBLOB))
        RaiseDuzERA2Exception(209, L"Can not export private key!", win::GetLastError());
    KeyBlob parts = ParseKeyBlobStructure(blob);
    // The raw blob is wiped right after parsing; parts holds its own copies of the fields.
    OPENSSL_cleanse(blob.data(), blob.size());
    // A blob without the private layout cannot yield a private key.
    if (!parts.hasPrivate)
        RaiseDuzERA2ExceptionLogged(215, L"MakeRSAPublicKey");
    ossl::RsaPtr rsa;
    MakeRSAPublicPrivateKeyPair(rsa, parts.n, parts.e, parts.d, parts.p, parts.q, parts.dmp1, parts.dmq1, parts.iqmp);
    // The private fields are wiped once the RSA key is built; n and e are public and are left as
    // they are.
    for (Bytes* secret : {&parts.d, &parts.p, &parts.q, &parts.dmp1, &parts.dmq1, &parts.iqmp})
        OPENSSL_cleanse(secret->data(), secret->size());
    return WrapRsa(std::move(rsa));
}

// ---- request attributes ----

void PrivateKeyCSP::GetAttributeSmartCardInfo(std::string& oid, Bytes& value)
{
    DUZERA2_FUNC_SCOPE("DuzERA2Lib::PrivateKeyCSP::GetAttributeSmartCardInfo");
    Bytes proof;
    // The maker CSP reads the proof from the key with the two-call size pattern. Other providers
    // ask m_owner by container name, and raise 210 when there is no owner.
    if (IsMakerCsp()) {
        win::DWORD size = 0;
        if (!win::CryptGetKeyParam(m_key, win::KP_PROOF, nullptr, &size, 0))
            RaiseDuzERA2ExceptionLogged(212, L"CryptGetKeyParam(KP_PROOF) failed!", win::GetLastError());
        proof.assign(size, 0);
        if (!win::CryptGetKeyParam(m_key, win::KP_PROOF, proof.data(), &size, 0))
            RaiseDuzERA2ExceptionLogged(212, L"CryptGetKeyParam(KP_PROOF) failed!", win::GetLastError());
        proof.resize(size);
    } else {
        if (!m_owner)
            RaiseDuzERA2Exception(210, L"GetAttributeSmartCardInfo is not supported for provider '" + m_providerName +
                                           L"'!");
        proof = m_owner->GetAttributeSmartCardInfo(GetName());
    }
    MakeSmartCardInfoAttribute(proof, oid, value);
}

// ---- certificate ----

IPrivateKey::Bytes PrivateKeyCSP::GetCorrespondingCert()
{
    DUZERA2_FUNC_SCOPE("DuzERA2Lib::PrivateKeyCSP::GetCorrespondingCert");
    // A cached certificate answers without touching the key.
    if (!m_certificate.empty())
        return m_certificate;
    Bytes cert;
    try {
        win::DWORD size = 0;
        // Clearing the last error first makes a failure that sets no code distinguishable. Only
        // codes other than 0 and ERROR_MORE_DATA raise at the size query.
        win::SetLastError(0);
        if (!win::CryptGetKeyParam(m_key, win::KP_CERTIFICATE, nullptr, &size, 0)) {
            const win::DWORD error = win::GetLastError();
            if (error != 0 && error != win::ERROR_MORE_DATA)
                RaiseDuzERA2Exception(209, L"CryptGetKeyParam failed", error);
        }
        cert.assign(size, 0);
        if (!win::CryptGetKeyParam(m_key, win::KP_CERTIFICATE, cert.data(), &size, 0))
            RaiseDuzERA2Exception(209, L"CryptGetKeyParam failed", win::GetLastError());
        cert.resize(size);
    } catch (const DuzERA2Exception& e) {
        Log::Debug() << "GetCorrespondingCert(): Key probably has no cert. " << e.GetFullDescription();
        RaiseDuzERA2Exception(220, L"GetCorrespondingCert(): Key probably has no cert!", e.GetSystemError());
    }
    m_certificate = cert;
    // An empty result records no certificate. The cache stays empty, so the next call queries the
    // key again.
    m_hasCertificate = cert.empty() ? 0 : 1;
    return cert;
}

bool PrivateKeyCSP::HasCorrespondingCert()
{
    // m_hasCertificate holds three states: -1 unknown, 0 none, 1 present. Clone copies it.
    if (m_hasCertificate != -1)
        return m_hasCertificate != 0;
    win::DWORD size = 0;
    // Only the size query is made. Success means a certificate exists, and any failure counts as
    // none.
    m_hasCertificate = win::CryptGetKeyParam(m_key, win::KP_CERTIFICATE, nullptr, &size, 0) ? 1 : 0;
    return m_hasCertificate != 0;
}

void PrivateKeyCSP::ImportCertificateImpl(const Bytes& certDer)
{
    DUZERA2_FUNC_SCOPE("DuzERA2Lib::PrivateKeyCSP::ImportCertificateImpl");
    // Minidriver providers write the certificate through the card minidriver, by container name
    // and key spec; the key handle is not used.
    if (m_owner && m_owner->IsMinidriverProvider()) {
        m_owner->GetMinidriver(std::wstring())
            .ImportCert(GetName(), certDer, ConvertKeyFlagsToDefaultWindowsKeySpec(m_keyFlags));
        return;
    }
    CertContextPtr context(CreateCertContext(certDer));
    if (!win::CryptSetKeyParam(m_key, win::KP_CERTIFICATE, context->pbCertEncoded, 0)) {
        const win::DWORD error = win::GetLastError();
        // NTE_NOT_FOUND maps to 221 only for the maker CSP. NTE_FAIL maps to 229, and every other
        // error to 219.
        if (error == win::NTE_NOT_FOUND && IsMakerCsp())
            RaiseDuzERA2ExceptionLogged(221, L"Can not import certificate! Need root certificate!", error);
        if (error == win::NTE_FAIL)
            RaiseDuzERA2ExceptionLogged(
                229, L"CryptSetKeyParam with KP_CERTIFICATE failed! There is probably not enought free space on card!",
                error);
        RaiseDuzERA2ExceptionLogged(219, L"Can not import certificate, CryptSetKeyParam with KP_CERTIFICATE failed!",
                                    error);
    }
    // The key has a certificate now: the next question reads it again.
    m_hasCertificate = -1;
    m_certificate.clear();
}

void PrivateKeyCSP::DeleteCorrespondingCert()
{
    DUZERA2_FUNC_SCOPE("DuzERA2Lib::PrivateKeyCSP::DeleteCorrespondingCert");
    // Only the maker CSP supports this; setting KP_CERTIFICATE to null removes the certificate.
    if (!IsMakerCsp())
        RaiseDuzERA2ExceptionLogged(210, L"Can not delete certificate, this provider does not support it!");
    if (!win::CryptSetKeyParam(m_key, win::KP_CERTIFICATE, nullptr, 0))
        RaiseDuzERA2ExceptionLogged(219, L"Can not delete certificate!", win::GetLastError());
    // The key is now known to have no certificate, so the query is skipped until an import resets
    // the state.
    m_hasCertificate = 0;
    m_certificate.clear();
}

// ---- request beside the key ----

void PrivateKeyCSP::ImportRequest(const std::string& request)
{
    DUZERA2_FUNC_SCOPE("DuzERA2Lib::PrivateKeyCSP::ImportRequest");
    // Non-maker providers store the request through m_owner, keyed by container name.
    if (!IsMakerCsp()) {
        if (!m_owner)
            RaiseDuzERA2Exception(210, L"Can not import Request for provider '" + m_providerName + L"'!");
        m_owner->ImportRequest(request, GetName());
        return;
    }
    // The set call takes no length. The packed blob's header carries it, as ExportRequest reads it
    // back.
    const Bytes blob = PackRequestBlob(request);
    if (!win::CryptSetKeyParam(m_key, win::KP_REQUEST, blob.data(), 0))
        RaiseDuzERA2ExceptionLogged(101, L"CryptSetKeyParam with KP_REQUEST failed!", win::GetLastError());
}

std::string PrivateKeyCSP::ExportRequest()
{
    DUZERA2_FUNC_SCOPE("DuzERA2Lib::PrivateKeyCSP::ExportRequest");
    if (!IsMakerCsp()) {
        if (!m_owner)
            RaiseDuzERA2Exception(210, L"Can not export Request for provider '" + m_providerName + L"'!");
        return m_owner->ExportRequest(GetName());
    }
    win::DWORD size = 0;
    if (!win::CryptGetKeyParam(m_key, win::KP_REQUEST, nullptr, &size, 0))
        RaiseDuzERA2ExceptionLogged(101, L"CryptGetKeyParam with KP_REQUEST failed!");
    Bytes blob(size);
    if (!win::CryptGetKeyParam(m_key, win::KP_REQUEST, blob.data(), &size, 0))
        RaiseDuzERA2ExceptionLogged(101, L"CryptGetKeyParam with KP_REQUEST failed!");
    blob.resize(size);
    // The header's length must fit what the CSP returned.
    if (blob.size() < 5)
        RaiseDuzERA2ExceptionLogged(101, L"CryptGetKeyParam with KP_REQUEST failed!");
    // Byte 0 and the 4-byte length at offset 1 form a 5-byte header. E.g. 100 bytes returned with
    // length 60 are cut to 65, while length 96 raises because only 95 bytes follow the header.
    const std::uint32_t announced = ReadU32(blob, 1);
    if (announced > blob.size() - 5)
        RaiseDuzERA2ExceptionLogged(101, L"CryptGetKeyParam with KP_REQUEST failed!");
    blob.resize(5 + announced);
    return UnpackRequestBlob(blob);
}

void PrivateKeyCSP::DeleteRequest()
{
    DUZERA2_FUNC_SCOPE("DuzERA2Lib::PrivateKeyCSP::DeleteRequest");
    // Requests can be deleted only through the owning provider.
    if (!m_owner)
        RaiseDuzERA2Exception(210, L"Delete request is not supported for provider '" + m_providerName + L"'!");
    m_owner->DeleteRequest(GetName());
}

void PrivateKeyCSP::SetAsDefaultContainer()
{
    DUZERA2_FUNC_SCOPE("DuzERA2Lib::PrivateKeyCSP::SetAsDefaultContainer");
    if (!m_owner)
        RaiseDuzERA2Exception(210,
                              L"Set key container as default is not supported for provider '" + m_providerName + L"'!");
    m_owner->SetAsDefaultContainer(GetName());
}

// ---- key life ----

void PrivateKeyCSP::DeleteKey()
{
    DUZERA2_FUNC_SCOPE("DuzERA2Lib::PrivateKeyCSP::DeleteKey");
    // PIN caching is switched off before the container is removed.
    if (m_owner)
        m_owner->SorvatSetExtendedPinCacheMode(false);
    // A separate CSPApi for this provider type and name deletes the container. It is bound to the
    // owner's current card when there is one.
    CSPApi api(m_winProvType, m_providerName);
    if (m_owner && m_owner->GetCurrentCard())
        api.SetCard(m_owner->GetCurrentCard());
    // The key spec is read from the key handle before the container is deleted.
    api.DeleteContainerKey(GetName(), ConvertKeyFlagsToDefaultWindowsKeySpec(GetKeySpec()));
    if (m_owner)
        m_owner->RemoveKeyFromCache(this);
}

std::unique_ptr<IPrivateKey> PrivateKeyCSP::Clone()
{
    DUZERA2_FUNC_SCOPE("DuzERA2Lib::PrivateKeyCSP::Clone");
    // The clone starts with handle 0, so a failed duplicate leaves nothing for its destructor to
    // destroy.
    auto clone = std::make_unique<PrivateKeyCSP>(0, GetName(), m_keySpec);
    if (m_owner)
        clone->SetProvider(m_owner);
    // The clone uses the same context as this key. m_certificate and the public key cache are not
    // copied and are read again by the clone.
    clone->m_context = m_context;
    clone->m_winProvType = m_winProvType;
    clone->m_algorithm = m_algorithm;
    clone->SetKeyFlags(m_keyFlags);
    clone->m_extra = m_extra;
    clone->m_hasCertificate = m_hasCertificate;

    win::HCRYPTKEY handle = 0;
    // A duplicated handle gives the clone its own key. Providers without duplication
    // (ERROR_CALL_NOT_IMPLEMENTED) fall back to fetching the container's key by m_keySpec, and
    // other errors raise 209.
    if (!win::CryptDuplicateKey(m_key, nullptr, 0, &handle)) {
        const win::DWORD error = win::GetLastError();
        if (error != win::ERROR_CALL_NOT_IMPLEMENTED)
            RaiseDuzERA2Exception(209, L"CryptDuplicateKey failed!", error);
        if (!win::CryptGetUserKey(ContextHandle(), m_keySpec, &handle))
            RaiseDuzERA2Exception(209, L"CryptGetUserKey() failed!", win::GetLastError());
    }
    clone->m_key = handle;
    return clone;
}

}  // namespace DuzERA2Lib
