/*
 * Wraps OpenSSL EVP_PKEY keys so callers can import them, classify them, run raw RSA operations on
 * them, or route private operations to a callback. The Create factory picks CryptKeyRSA or
 * CryptKeyEC by the key's type, and Pkcs11Key accepts any type. Each object holds one reference on
 * its EVP_PKEY; it releases that reference when destroyed or when the key is replaced, and clones
 * take another reference on the same key. Imports read PEM, PKCS#12 or a certificate's key into
 * m_key after freeing the old key, and then let the subclass drop a key of the wrong type.
 * Callback keys are rebuilt around process-wide method copies, so every key that uses a method
 * sees the callback set on it most recently. Failures throw numbered CryptException codes, and the
 * code clears OpenSSL's error queue wherever it reads or leaves errors there.
 */
#include "crypt/src/x509/CryptKey.h"

#include <climits>
#include <cstring>
#include <mutex>
#include <string>

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/pkcs12.h>

#include "crypt/src/CryptException.h"
#include "crypt/src/CryptUtils.h"
#include "crypt/src/internal/CryptOsslPtr.h"
#include "crypt/src/x509/X509Certificate.h"
#include "openssl_ext/src/jex_init.h"
#include "openssl_ext/src/jex_pkey.h"

namespace JexCrypt2Lib {

namespace {

// The length of a zero-terminated PEM text as Import takes it.
int PemTextSize(const char* text)
{
    // A null text, an empty text, or one longer than INT_MAX throws 102, because Import and
    // BIO_new_mem_buf take an int size.
    if (!text)
        ThrowCryptException(102, L"CryptKey - pszKey=NULL");
    const std::size_t length = std::strlen(text);
    if (length == 0)
        ThrowCryptException(102, L"CryptKey - nKeyLength=0");
    if (length > INT_MAX)
        ThrowCryptException(102, L"CryptKey - nSize<=0");
    return static_cast<int>(length);
}

std::string NarrowPassword(const wchar_t* password)
{
    // A null password yields an empty string, but both wide Import forms check for null before
    // they get here.
    if (!password)
        return {};
    std::string narrow = ToNarrowString(password, true);
    // An empty result from a non-empty password means the conversion failed, which throws 131; an
    // empty password passes through as empty.
    if (narrow.empty() && password[0] != L'\0')
        ThrowCryptException(131, L"");
    return narrow;
}

// One method copy per process, shared by every RSA callback key. Kept for the
// process's life: a key still alive at exit must not reach a freed method.
RSA_METHOD* SharedRsaMethod(const RSA_METHOD* from)
{
    // The static is set up on the first call only, from that call's method or the default, so
    // every later call gets the same copy whatever it passes.
    static RSA_METHOD* method = RSA_meth_dup(from ? from : RSA_get_default_method());
    return method;
}

RSA_METHOD* SharedRsaDecryptMethod(const RSA_METHOD* from)
{
    // A separate copy, so decrypt callbacks are set on a method apart from the one used by
    // encrypt-only callback keys.
    static RSA_METHOD* method = RSA_meth_dup(from ? from : RSA_get_default_method());
    return method;
}

EC_KEY_METHOD* SharedEcMethod()
{
    // An EC method built from OpenSSL's default, created once and shared by every EC callback key.
    static EC_KEY_METHOD* method = EC_KEY_METHOD_new(EC_KEY_OpenSSL());
    return method;
}

int RsaPadding(int padding)
{
    // The caller's 1 maps to PKCS#1 v1.5 and 2 maps to OAEP; any other value throws 102.
    switch (padding) {
    case 1:
        return RSA_PKCS1_PADDING;
    case 2:
        return RSA_PKCS1_OAEP_PADDING;
    default:
        // Porting choice: an unknown value is refused instead of meaning raw RSA.
        ThrowCryptException(102, L"CryptKeyRSA - nPadding");
    }
}

// OpenSSL reads size bytes from data without looking at the pointer.
void CheckRawInput(const unsigned char* data, int size)
{
    // A null pointer with size 0 is allowed, since nothing is read then.
    if (!data && size > 0)
        ThrowCryptException(102, L"CryptKeyRSA - pData=NULL");
}

using RawRsaOperation = int (*)(int, const unsigned char*, unsigned char*, RSA*, int);

// One raw RSA operation on the whole input; a failure throws failCode with
// failText and leaves OpenSSL's error queue empty.
std::vector<unsigned char> RunRawRsa(RSA* rsa, RawRsaOperation operation, const unsigned char* data, int size,
                                     int padding, int failCode, const wchar_t* failText)
{
    // A CryptKeyRSA without an RSA key throws 107 before the padding or the input is looked at.
    if (!rsa)
        ThrowCryptException(107, L"");
    const int mode = RsaPadding(padding);
    CheckRawInput(data, size);
    // The buffer is sized to the modulus, the most any of these operations writes; a 2048-bit key
    // gives 256 bytes.
    std::vector<unsigned char> out(static_cast<std::size_t>(RSA_size(rsa)));
    const int n = operation(size, data, out.data(), rsa, mode);
    // A negative count is failure; clearing the queue keeps these errors from showing up in later
    // OpenSSL checks.
    if (n < 0) {
        ERR_clear_error();
        ThrowCryptException(failCode, failText);
    }
    // The result is cut to the bytes actually written, for example 32 for an OAEP-wrapped 32-byte
    // secret under that 2048-bit key.
    out.resize(static_cast<std::size_t>(n));
    return out;
}

// The raw operations take an int length.
int RawInputSize(const std::vector<unsigned char>& data, const wchar_t* tooLongText)
{
    if (data.size() > static_cast<std::size_t>(INT_MAX))
        ThrowCryptException(102, tooLongText);
    return static_cast<int>(data.size());
}

}  // namespace

// ---------------------------------------------------------------- CryptKey --

CryptKey* CryptKey::Create(EVP_PKEY* key)
{
    // A null key or a type other than RSA or EC yields nullptr; otherwise the caller owns the new
    // object, which takes its own reference, leaving the caller's reference as it was.
    if (!key)
        return nullptr;
    switch (EVP_PKEY_id(key)) {
    case EVP_PKEY_RSA:
        return new CryptKeyRSA(key);
    case EVP_PKEY_EC:
        return new CryptKeyEC(key);
    default:
        return nullptr;
    }
}

CryptKey::CryptKey(EVP_PKEY* key, int expectedId)
{
    // An expectedId of 0 accepts any type; a key of the wrong type is simply not attached, and no
    // error is raised.
    if (key && (expectedId == 0 || EVP_PKEY_id(key) == expectedId))
        m_key = AttachKey(key);
}

CryptKey::~CryptKey()
{
    // EVP_PKEY_free accepts null, so an object that never held a key is destroyed without a check.
    EVP_PKEY_free(m_key);
}

void CryptKey::ReplaceKey(EVP_PKEY* owned)
{
    // The caller's reference becomes this object's reference; no extra up-ref is taken.
    EVP_PKEY_free(m_key);
    m_key = owned;
}

void CryptKey::Import(const char* data, int size, const char* password)
{
    if (!data)
        ThrowCryptException(102, L"CryptKey - pData=NULL");
    if (size <= 0)
        ThrowCryptException(102, L"CryptKey - nSize<=0");
    // The old key is freed before reading, so a failed import leaves the object empty.
    FreeKey();
    auto bio = ossl::MakeBio(BIO_new_mem_buf(data, size));
    if (!bio)
        ThrowCryptException(104, L"CryptKey - pBioKey=NULL");
    // The extension library's reader: a key that took the caller's password
    // and still does not read is a wrong password, also where the wrong key
    // happened to leave valid CBC padding and OpenSSL saw a decoding error.
    // Without a password an encrypted key is only unreadable.
    EVP_PKEY* key = nullptr;
    const int read = JEX_PKey_ReadPem(bio.get(), password, &key);
    if (read != JEX_PKEY_OK) {
        // Wrong password (132) is reported only when a password was actually given; every other
        // failure throws 107.
        if (read == JEX_PKEY_WRONG_PASSWORD && password)
            ThrowCryptException(132, L"");
        ThrowCryptException(107, L"");
    }
    m_key = key;
    // The subclass check can still drop the key, for example an EC key imported into a CryptKeyRSA
    // throws 107.
    CheckImportedType();
}

void CryptKey::Import(const char* data, int size, const wchar_t* password)
{
    // A null wide password stays null instead of becoming an empty string.
    if (!password) {
        Import(data, size, static_cast<const char*>(nullptr));
        return;
    }
    const std::string narrow = NarrowPassword(password);
    Import(data, size, narrow.c_str());
}

void CryptKey::ImportText(const char* text, const char* password)
{
    Import(text, PemTextSize(text), password);
}

void CryptKey::ImportText(const char* text, const wchar_t* password)
{
    Import(text, PemTextSize(text), password);
}

void CryptKey::ImportPfx(const unsigned char* data, int size, const char* password)
{
    if (!data)
        ThrowCryptException(102, L"CryptKey - pData=NULL");
    if (size <= 0)
        ThrowCryptException(102, L"CryptKey - nSize<=0");
    FreeKey();
    // Old files use RC2 and 3DES of the legacy provider.
    JEX_OpenSSL_LoadLegacyProvider();
    // The queue is emptied so that ERR_peek_last_error below sees only this parse's errors.
    ERR_clear_error();
    const unsigned char* p = data;
    ossl::Pkcs12Ptr p12(d2i_PKCS12(nullptr, &p, size));
    if (!p12) {
        ERR_clear_error();
        ThrowCryptException(112, L"");
    }
    EVP_PKEY* key = nullptr;
    X509* cert = nullptr;
    const int ok = PKCS12_parse(p12.get(), password, &key, &cert, nullptr);
    // Only the key is kept; the certificate is freed at once, and X509_free accepts null.
    X509_free(cert);
    if (!ok) {
        EVP_PKEY_free(key);
        const unsigned long last = ERR_peek_last_error();
        ERR_clear_error();
        // A MAC failure means the password did not fit (132); any other parse failure throws 133.
        if (ERR_GET_LIB(last) == ERR_LIB_PKCS12 && ERR_GET_REASON(last) == PKCS12_R_MAC_VERIFY_FAILURE)
            ThrowCryptException(132, L"");
        ThrowCryptException(133, L"");
    }
    // A file that parses but holds no private key throws 107.
    if (!key)
        ThrowCryptException(107, L"");
    m_key = key;
    CheckImportedType();
}

void CryptKey::ImportPfx(const unsigned char* data, int size, const wchar_t* password)
{
    if (!password) {
        ImportPfx(data, size, static_cast<const char*>(nullptr));
        return;
    }
    const std::string narrow = NarrowPassword(password);
    ImportPfx(data, size, narrow.c_str());
}

void CryptKey::ImportFromCertificate(const X509* cert, const CryptKey* attached, int keyType)
{
    if (!cert)
        ThrowCryptException(102, L"CryptKey - cert.GetX509()=NULL");
    // Only the types from cktRsaPublic through cktEcPrivate are accepted, with cktRsaPair
    // excluded.
    if (keyType < cktRsaPublic || keyType > cktEcPrivate || keyType == cktRsaPair)
        ThrowCryptException(102, L"CryptKey - eKeyType");
    FreeKey();
    EVP_PKEY* key = nullptr;
    if (keyType == cktRsaPublic || keyType == cktEcPublic) {
        // X509_get_pubkey returns a new reference, which m_key then owns.
        key = X509_get_pubkey(const_cast<X509*>(cert));
    } else if (attached && attached->GetEvpPkey()) {
        // A private type with a key already attached to the certificate shares that key through
        // another reference.
        key = AttachKey(attached->GetEvpPkey());
    } else if (keyType == cktRsaPrivate) {
        // A new RSA key with the certificate's modulus and exponent only.
        const EVP_PKEY* pub = X509_get0_pubkey(cert);
        const RSA* source = pub ? EVP_PKEY_get0_RSA(const_cast<EVP_PKEY*>(pub)) : nullptr;
        if (source) {
            const BIGNUM* n = nullptr;
            const BIGNUM* e = nullptr;
            RSA_get0_key(source, &n, &e, nullptr);
            ossl::RsaPtr rsa(RSA_new());
            ossl::BnPtr nc(n ? BN_dup(n) : nullptr);
            ossl::BnPtr ec(e ? BN_dup(e) : nullptr);
            // RSA_set0_key takes over the numbers only on success, which is why they are released
            // after it and not before.
            if (rsa && nc && ec && RSA_set0_key(rsa.get(), nc.get(), ec.get(), nullptr) == 1) {
                nc.release();
                ec.release();
                ossl::PkeyPtr pkey = ossl::MakePkey(EVP_PKEY_new());
                if (pkey && EVP_PKEY_assign_RSA(pkey.get(), rsa.get()) == 1) {
                    rsa.release();
                    key = pkey.release();
                }
            }
        }
        // Any failed step above leaves entries on the queue; they are cleared, and a null key then
        // throws 107.
        ERR_clear_error();
    }
    if (!key)
        ThrowCryptException(107, L"");
    m_key = key;
    CheckImportedType();
}

void CryptKey::ImportFromCertificate(const X509Certificate& cert, int keyType)
{
    ImportFromCertificate(cert.GetX509(), cert.GetPrivateKey(), keyType);
}

// The type comes from which parts are present: RSA n with d is a pair, d alone is private, and n
// alone is public. EC follows the same pattern with its private scalar and public point.
int CryptKey::GetKeyType() const
{
    if (!m_key)
        return cktNone;
    if (EVP_PKEY_id(m_key) == EVP_PKEY_RSA) {
        const RSA* rsa = EVP_PKEY_get0_RSA(m_key);
        if (!rsa)
            return cktNone;
        const BIGNUM* n = nullptr;
        const BIGNUM* d = nullptr;
        RSA_get0_key(rsa, &n, nullptr, &d);
        if (n && d)
            return cktRsaPair;
        if (d)
            return cktRsaPrivate;
        return n ? cktRsaPublic : cktNone;
    }
    if (EVP_PKEY_id(m_key) == EVP_PKEY_EC) {
        const EC_KEY* ec = EVP_PKEY_get0_EC_KEY(m_key);
        if (!ec)
            return cktNone;
        const bool priv = EC_KEY_get0_private_key(ec) != nullptr;
        const bool pub = EC_KEY_get0_public_key(ec) != nullptr;
        if (priv && pub)
            return cktEcPair;
        if (priv)
            return cktEcPrivate;
        return pub ? cktEcPublic : cktNone;
    }
    return cktNone;
}

EVP_PKEY* CryptKey::AttachKey(EVP_PKEY* key)
{
    // A failed up-ref returns null, so the caller ends up holding no key instead of an uncounted
    // one.
    if (!key || EVP_PKEY_up_ref(key) != 1)
        return nullptr;
    return key;
}

void CryptKey::FreeKey()
{
    EVP_PKEY_free(m_key);
    m_key = nullptr;
}

void CryptKey::DropKeyUnlessId(int id)
{
    // An empty object passes; only a key of another type is freed, and that throws 107.
    if (m_key && EVP_PKEY_id(m_key) != id) {
        FreeKey();
        ThrowCryptException(107, L"");
    }
}

// ------------------------------------------------------------- CryptKeyRSA --

CryptKeyRSA::CryptKeyRSA(EVP_PKEY* key) : CryptKey(key, EVP_PKEY_RSA)
{
}

CryptKeyRSA::~CryptKeyRSA() = default;

void CryptKeyRSA::CheckImportedType()
{
    DropKeyUnlessId(EVP_PKEY_RSA);
}

RSA* CryptKeyRSA::GetRsa() const
{
    return m_key ? const_cast<RSA*>(EVP_PKEY_get0_RSA(m_key)) : nullptr;
}

CryptKey* CryptKeyRSA::Clone() const
{
    // The clone shares the key, so it carries the same method and ex-data.
    auto* clone = new CryptKeyRSA(m_key);
    clone->m_privateEncrypt = m_privateEncrypt;
    // Another key may have put its own callback on the shared method since then, so this key's
    // callback is set there again.
    if (m_privateEncrypt)
        RSA_meth_set_priv_enc(SharedRsaMethod(nullptr), m_privateEncrypt);
    if (m_privateDecrypt) {
        try {
            // The decrypt callback is installed on the shared RSA, so this key sees it too. If
            // that fails, the clone is deleted, which releases its reference before the exception
            // goes on.
            clone->InstallPrivateDecryptCallback(m_privateDecrypt);
        } catch (...) {
            delete clone;
            throw;
        }
    }
    return clone;
}

void CryptKeyRSA::SetPrivateKeyCallback(RsaPrivateCallback callback, void* appData)
{
    const RSA* current = GetRsa();
    if (!current)
        ThrowCryptException(107, L"");
    // The shared copy comes from the current method only on its first ever call; the callback then
    // goes onto that copy.
    RSA_METHOD* method = SharedRsaMethod(RSA_get_method(current));
    if (!method || RSA_meth_set_priv_enc(method, callback) != 1)
        ThrowCryptException(101, L"");

    const BIGNUM* n = nullptr;
    const BIGNUM* e = nullptr;
    RSA_get0_key(current, &n, &e, nullptr);
    // The new RSA holds only n and e, so private operations go through the callback instead of a
    // private exponent.
    ossl::RsaPtr rsa(RSA_new());
    ossl::BnPtr nc(n ? BN_dup(n) : nullptr);
    ossl::BnPtr ec(e ? BN_dup(e) : nullptr);
    if (!rsa || !nc || !ec || RSA_set0_key(rsa.get(), nc.get(), ec.get(), nullptr) != 1)
        ThrowCryptException(107, L"");
    nc.release();
    ec.release();
    if (RSA_set_method(rsa.get(), method) != 1)
        ThrowCryptException(101, L"");
    // The caller's app data wins; otherwise the old key's data is carried over so the callback
    // still finds it.
    void* data = appData ? appData : RSA_get_app_data(current);
    if (data)
        RSA_set_app_data(rsa.get(), data);
    // OpenSSL 3.0 decides when the key is wrapped whether it is its own or
    // a foreign one; only a foreign key keeps the method.
    ossl::PkeyPtr pkey = ossl::MakePkey(EVP_PKEY_new());
    if (!pkey || EVP_PKEY_assign_RSA(pkey.get(), rsa.get()) != 1)
        ThrowCryptException(101, L"");
    rsa.release();
    // The old key reference is released, and this object now holds only the rebuilt key.
    ReplaceKey(pkey.release());
    m_privateEncrypt = callback;
}

void CryptKeyRSA::InstallPrivateDecryptCallback(RsaPrivateCallback callback)
{
    // Unlike the encrypt form, this changes the RSA in place, so every holder of this EVP_PKEY
    // sees the new method.
    RSA* rsa = GetRsa();
    if (!rsa)
        ThrowCryptException(107, L"");
    // The copy starts from the key's own method, so a private-encrypt callback
    // of the same key stays in place.
    RSA_METHOD* method = SharedRsaDecryptMethod(RSA_get_method(rsa));
    if (!method || RSA_meth_set_priv_dec(method, callback) != 1)
        ThrowCryptException(101, L"");
    // The decrypt method is a separate copy, so a private-encrypt callback already set on this key
    // is copied onto it as well.
    if (m_privateEncrypt && RSA_meth_set_priv_enc(method, m_privateEncrypt) != 1)
        ThrowCryptException(101, L"");
    // RSA_set_method is skipped when the key already uses the shared copy.
    if (RSA_get_method(rsa) != method && RSA_set_method(rsa, method) != 1)
        ThrowCryptException(101, L"");
    m_privateDecrypt = callback;
}

std::vector<unsigned char> CryptKeyRSA::PrivateDecrypt(const unsigned char* data, int size, int padding)
{
    // A decryption failure throws 190; public encryption uses 189.
    return RunRawRsa(GetRsa(), RSA_private_decrypt, data, size, padding, 190,
                     L"CryptKeyRSA - RSA_private_decrypt error");
}

std::vector<unsigned char> CryptKeyRSA::PrivateDecrypt(const std::vector<unsigned char>& data, int padding)
{
    // The vector form checks the size against INT_MAX and then uses the pointer form.
    const int size = RawInputSize(data, L"CryptKeyRSA - aCipherData.GetSize() > INT_MAX");
    return PrivateDecrypt(data.data(), size, padding);
}

std::vector<unsigned char> CryptKeyRSA::PublicDecrypt(const unsigned char* data, int size, int padding)
{
    return RunRawRsa(GetRsa(), RSA_public_decrypt, data, size, padding, 190, L"CryptKeyRSA - RSA_public_decrypt error");
}

std::vector<unsigned char> CryptKeyRSA::PublicDecrypt(const std::vector<unsigned char>& data, int padding)
{
    const int size = RawInputSize(data, L"CryptKeyRSA - aCipherData.GetSize() > INT_MAX");
    return PublicDecrypt(data.data(), size, padding);
}

std::vector<unsigned char> CryptKeyRSA::PublicEncrypt(const unsigned char* data, int size, int padding)
{
    return RunRawRsa(GetRsa(), RSA_public_encrypt, data, size, padding, 189, L"CryptKeyRSA - RSA_public_encrypt error");
}

std::vector<unsigned char> CryptKeyRSA::PublicEncrypt(const std::vector<unsigned char>& data, int padding)
{
    const int size = RawInputSize(data, L"CryptKeyRSA - aPlainData.GetSize() > INT_MAX");
    return PublicEncrypt(data.data(), size, padding);
}

// -------------------------------------------------------------- CryptKeyEC --

CryptKeyEC::CryptKeyEC(EVP_PKEY* key) : CryptKey(key, EVP_PKEY_EC)
{
}

CryptKeyEC::~CryptKeyEC() = default;

void CryptKeyEC::CheckImportedType()
{
    DropKeyUnlessId(EVP_PKEY_EC);
}

EC_KEY* CryptKeyEC::GetEcKey() const
{
    return m_key ? const_cast<EC_KEY*>(EVP_PKEY_get0_EC_KEY(m_key)) : nullptr;
}

CryptKey* CryptKeyEC::Clone() const
{
    // The clone shares the key; the shared method gets this key's callback
    // back, as the RSA form does.
    auto* clone = new CryptKeyEC(m_key);
    clone->m_sign = m_sign;
    // A key without a callback leaves the shared method untouched.
    if (EC_KEY_METHOD* method = m_sign ? SharedEcMethod() : nullptr) {
        int (*sign)(int, const unsigned char*, int, unsigned char*, unsigned int*, const BIGNUM*, const BIGNUM*,
                    EC_KEY*) = nullptr;
        int (*signSetup)(EC_KEY*, BN_CTX*, BIGNUM**, BIGNUM**) = nullptr;
        // The current sign and sign-setup functions are read and passed back unchanged, so only
        // the signature callback is replaced.
        EC_KEY_METHOD_get_sign(method, &sign, &signSetup, nullptr);
        EC_KEY_METHOD_set_sign(method, sign, signSetup, m_sign);
    }
    return clone;
}

void CryptKeyEC::SetPrivateKeyCallback(EcdsaSignCallback callback, void* appData)
{
    const EC_KEY* current = GetEcKey();
    if (!current)
        ThrowCryptException(107, L"");
    const EC_KEY_METHOD* own = EC_KEY_get_method(current);
    int (*sign)(int, const unsigned char*, int, unsigned char*, unsigned int*, const BIGNUM*, const BIGNUM*, EC_KEY*) =
        nullptr;
    int (*signSetup)(EC_KEY*, BN_CTX*, BIGNUM**, BIGNUM**) = nullptr;
    // Sign and sign-setup come from the key's own method, or from OpenSSL's default when it has
    // none, and stay as they are; the callback takes the signature slot.
    EC_KEY_METHOD_get_sign(own ? own : EC_KEY_OpenSSL(), &sign, &signSetup, nullptr);
    EC_KEY_METHOD* method = SharedEcMethod();
    if (!method)
        ThrowCryptException(101, L"");
    EC_KEY_METHOD_set_sign(method, sign, signSetup, callback);

    const EC_GROUP* group = EC_KEY_get0_group(current);
    const EC_POINT* point = EC_KEY_get0_public_key(current);
    // The new EC_KEY gets only the group and the public point, so signing has to go through the
    // callback.
    ossl::EcKeyPtr ec(EC_KEY_new());
    if (!ec || !group || !point)
        ThrowCryptException(107, L"");
    // The method is set on the empty key before its group and public key are filled in.
    if (EC_KEY_set_method(ec.get(), method) != 1)
        ThrowCryptException(101, L"");
    if (EC_KEY_set_group(ec.get(), group) != 1 || EC_KEY_set_public_key(ec.get(), point) != 1)
        ThrowCryptException(107, L"");
    // Ex-data slot 0 carries the caller's data, or the old key's data when none is given.
    void* data = appData ? appData : EC_KEY_get_ex_data(current, 0);
    if (data)
        EC_KEY_set_ex_data(ec.get(), 0, data);
    ossl::PkeyPtr pkey = ossl::MakePkey(EVP_PKEY_new());
    if (!pkey || EVP_PKEY_assign_EC_KEY(pkey.get(), ec.get()) != 1)
        ThrowCryptException(101, L"");
    ec.release();
    ReplaceKey(pkey.release());
    m_sign = callback;
}

// --------------------------------------------------------------- Pkcs11Key --

Pkcs11Key::Pkcs11Key(EVP_PKEY* key) : CryptKey(key, 0)
{
}

Pkcs11Key::~Pkcs11Key() = default;

CryptKey* Pkcs11Key::Clone() const
{
    auto* clone = new Pkcs11Key(m_key);
    // The clone copies the held exception, so either copy can raise it later.
    clone->m_held = m_held;
    return clone;
}

void Pkcs11Key::HoldException(const jexstd::JexException& e)
{
    m_held.Set(e);
}

void Pkcs11Key::RaiseHeldException() const
{
    m_held.Raise();
}

}  // namespace JexCrypt2Lib
