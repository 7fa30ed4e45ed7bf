// Private or public key of the HTTP client library, read from PEM text or
// PKCS#12 and typed RSA or EC.
#pragma once

#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/rsa.h>

#include "httpclient/src/internal/Owners.h"

namespace JexHttpClientLib {

class HttpClientKey {
public:
    HttpClientKey();
    virtual ~HttpClientKey();
    HttpClientKey(const HttpClientKey&) = delete;
    HttpClientKey& operator=(const HttpClientKey&) = delete;

    // PEM private key; password may be null. A wrong password is 128.
    virtual void ImportText(const char* pem, const wchar_t* password);
    // Private key of a PKCS#12 file; a wrong password is 128.
    virtual void ImportPfx(const unsigned char* data, long size, const wchar_t* password);
    // EC: 6 pair, 5 private only, 4 public only; RSA: 3, 2, 1; 0 none.
    virtual int GetKeyType() const = 0;
    virtual void ReleasePkey();
    // Takes a reference on key and returns it; null for null or failure.
    virtual EVP_PKEY* UpRefPkey(EVP_PKEY* key);

    EVP_PKEY* GetPkey() const { return m_pkey.get(); }

protected:
    // Releases a key of another type than expected and fails with 112.
    void RequireType(int type);

    ossl::PkeyPtr m_pkey;
};

class HttpClientKeyEC : public HttpClientKey {
public:
    HttpClientKeyEC();
    // Holds a reference when key is an EC key, else stays empty.
    explicit HttpClientKeyEC(EVP_PKEY* key);
    // The same key when the other holds an EC key, else empty.
    explicit HttpClientKeyEC(const HttpClientKey& other);
    HttpClientKeyEC(const HttpClientKeyEC& other) : HttpClientKeyEC(static_cast<const HttpClientKey&>(other)) { }
    HttpClientKeyEC& operator=(const HttpClientKey& other);
    HttpClientKeyEC& operator=(const HttpClientKeyEC& other)
    {
        return *this = static_cast<const HttpClientKey&>(other);
    }
    ~HttpClientKeyEC() override;
    // The held EC key (not a copy); null without one.
    const EC_KEY* GetEcKey() const;
    void ImportText(const char* pem, const wchar_t* password) override;
    void ImportPfx(const unsigned char* data, long size, const wchar_t* password) override;
    int GetKeyType() const override;
};

class HttpClientKeyRSA : public HttpClientKey {
public:
    HttpClientKeyRSA();
    explicit HttpClientKeyRSA(EVP_PKEY* key);
    explicit HttpClientKeyRSA(const HttpClientKey& other);
    HttpClientKeyRSA(const HttpClientKeyRSA& other) : HttpClientKeyRSA(static_cast<const HttpClientKey&>(other)) { }
    HttpClientKeyRSA& operator=(const HttpClientKey& other);
    HttpClientKeyRSA& operator=(const HttpClientKeyRSA& other)
    {
        return *this = static_cast<const HttpClientKey&>(other);
    }
    ~HttpClientKeyRSA() override;
    const RSA* GetRsa() const;
    // Modulus size in bytes; 0 without a key.
    int GetSize() const;
    void ImportText(const char* pem, const wchar_t* password) override;
    void ImportPfx(const unsigned char* data, long size, const wchar_t* password) override;
    int GetKeyType() const override;
};

// A new RSA or EC key object on key; null for null or another type.
HttpClientKey* CreateHttpClientKey(EVP_PKEY* key);

}  // namespace JexHttpClientLib
