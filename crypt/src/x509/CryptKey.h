// Key objects of the crypto library: one EVP_PKEY (RSA or EC) read from PEM,
// PKCS#12 or a certificate, or a public key whose private operation is done
// elsewhere through a callback (a provider, a card).
#pragma once

#include <memory>
#include <vector>

#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>

#include "crypt/src/x509/ExceptionHolder.h"
#include "jexstd/JexException.h"

namespace JexCrypt2Lib {

class X509Certificate;

// Key type numbers of GetKeyType.
enum CryptKeyType : int {
    cktNone = 0,
    cktRsaPublic = 1,
    cktRsaPrivate = 2,
    cktRsaPair = 3,
    cktEcPublic = 4,
    cktEcPrivate = 5,
    cktEcPair = 6,
};

// Shapes of OpenSSL's RSA private-encrypt/-decrypt and of ECDSA's sign_sig.
using RsaPrivateCallback = int (*)(int flen, const unsigned char* from, unsigned char* to, RSA* rsa, int padding);
using EcdsaSignCallback = ECDSA_SIG* (*)(const unsigned char* dgst, int dgstLen, const BIGNUM* kinv, const BIGNUM* r,
                                         EC_KEY* eckey);

// All failures throw CryptException: 101 method installation, 102 arguments,
// 104 memory, 107 no usable key or wrong key type, 112 PKCS#12 decoding, 131
// password not representable in ASCII, 132 wrong password, 133 PKCS#12
// parsing, 189 encryption, 190 decryption. After a failed import the object
// holds no key.
class CryptKey {
public:
    // Null for a null key or a key that is neither RSA nor EC; the new object
    // holds its own reference.
    static CryptKey* Create(EVP_PKEY* key);

    virtual ~CryptKey();
    CryptKey(const CryptKey&) = delete;
    CryptKey& operator=(const CryptKey&) = delete;

    // PEM private key; the password is handed over by a callback and OpenSSL
    // never asks on a terminal. Null password: only unencrypted keys read.
    virtual void Import(const char* data, int size, const char* password);
    virtual void Import(const char* data, int size, const wchar_t* password);
    virtual void ImportText(const char* text, const char* password);
    virtual void ImportText(const char* text, const wchar_t* password);
    virtual void ImportPfx(const unsigned char* data, int size, const char* password);
    virtual void ImportPfx(const unsigned char* data, int size, const wchar_t* password);
    // keyType 1/4: the certificate's public key. 2/5: the attached key (one
    // more reference) when given, else for 2 a new RSA key with the
    // certificate's modulus and exponent. attached is the certificate's
    // attached key object, or null.
    virtual void ImportFromCertificate(const X509* cert, const CryptKey* attached, int keyType);
    // The same with the certificate object's X509 and attached key.
    virtual void ImportFromCertificate(const X509Certificate& cert, int keyType);

    virtual int GetKeyType() const;
    // The same key with one more reference; null for null or failure.
    virtual EVP_PKEY* AttachKey(EVP_PKEY* key);
    virtual CryptKey* Clone() const = 0;
    virtual void FreeKey();

    // Borrowed; null when no key is held.
    EVP_PKEY* GetEvpPkey() const { return m_key; }

protected:
    CryptKey() = default;
    // Takes a reference when the key has the expected EVP_PKEY id (0 = any).
    CryptKey(EVP_PKEY* key, int expectedId);
    // Frees the key and raises 107 when the imported key is of another kind.
    virtual void CheckImportedType() { }
    // CheckImportedType's work for a key class of one EVP_PKEY id.
    void DropKeyUnlessId(int id);
    // Replaces the held key by one the caller already owns a reference to.
    void ReplaceKey(EVP_PKEY* owned);

    EVP_PKEY* m_key = nullptr;
};

class CryptKeyRSA : public CryptKey {
public:
    explicit CryptKeyRSA(EVP_PKEY* key);
    ~CryptKeyRSA() override;

    CryptKey* Clone() const override;

    // For a callback key the RSA object of the key itself; else OpenSSL's
    // view of the key. Null without an RSA key.
    RSA* GetRsa() const;

    // Rebuilds the key as a legacy RSA key with the public part only and the
    // callback as its private encryption, so OpenSSL routes every signature
    // to the callback (the method must be in place before the key is wrapped
    // in an EVP_PKEY). appData, when given, goes into ex-data slot 0 first.
    // Clones share the rebuilt key.
    void SetPrivateKeyCallback(RsaPrivateCallback callback, void* appData = nullptr);
    RsaPrivateCallback GetPrivateEncryptCallback() const { return m_privateEncrypt; }
    RsaPrivateCallback GetPrivateDecryptCallback() const { return m_privateDecrypt; }

    // padding 1 PKCS#1 v1.5, 2 OAEP; anything else is refused (102).
    virtual std::vector<unsigned char> PrivateDecrypt(const unsigned char* data, int size, int padding);
    virtual std::vector<unsigned char> PrivateDecrypt(const std::vector<unsigned char>& data, int padding);
    virtual std::vector<unsigned char> PublicDecrypt(const unsigned char* data, int size, int padding);
    virtual std::vector<unsigned char> PublicDecrypt(const std::vector<unsigned char>& data, int padding);
    virtual std::vector<unsigned char> PublicEncrypt(const unsigned char* data, int size, int padding);
    virtual std::vector<unsigned char> PublicEncrypt(const std::vector<unsigned char>& data, int padding);

protected:
    void CheckImportedType() override;

private:
    void InstallPrivateDecryptCallback(RsaPrivateCallback callback);

    RsaPrivateCallback m_privateEncrypt = nullptr;
    RsaPrivateCallback m_privateDecrypt = nullptr;
};

class CryptKeyEC : public CryptKey {
public:
    explicit CryptKeyEC(EVP_PKEY* key);
    ~CryptKeyEC() override;

    CryptKey* Clone() const override;

    EC_KEY* GetEcKey() const;

    // As the RSA form: a legacy EC key with the group and public point only,
    // signing through callback (ECDSA sign_sig).
    void SetPrivateKeyCallback(EcdsaSignCallback callback, void* appData = nullptr);
    EcdsaSignCallback GetSignCallback() const { return m_sign; }

protected:
    void CheckImportedType() override;

private:
    EcdsaSignCallback m_sign = nullptr;
};

// A key kind that holds an exception raised while it was used.
class Pkcs11Key : public CryptKey {
public:
    explicit Pkcs11Key(EVP_PKEY* key);
    ~Pkcs11Key() override;

    CryptKey* Clone() const override;

    void HoldException(const jexstd::JexException& e);
    bool HasHeldException() const { return m_held.IsSet(); }
    // Raises the held exception, if any.
    void RaiseHeldException() const;

private:
    ExceptionHolder m_held;
};

}  // namespace JexCrypt2Lib
