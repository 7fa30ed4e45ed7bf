// Private or public key of the OCSP library, read from PEM text or
// PKCS#12 and typed RSA or EC.
#pragma once

#include <openssl/evp.h>

#include "ocsp/src/internal/Owners.h"

namespace JexOcsp2Lib {

class OcspKey {
public:
    OcspKey();
    virtual ~OcspKey();
    OcspKey(const OcspKey&) = delete;
    OcspKey& operator=(const OcspKey&) = delete;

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

class OcspKeyEC : public OcspKey {
public:
    OcspKeyEC();
    // Holds a reference when key is an EC key, else stays empty.
    explicit OcspKeyEC(EVP_PKEY* key);
    ~OcspKeyEC() override;
    void ImportText(const char* pem, const wchar_t* password) override;
    void ImportPfx(const unsigned char* data, long size, const wchar_t* password) override;
    int GetKeyType() const override;
};

class OcspKeyRSA : public OcspKey {
public:
    OcspKeyRSA();
    explicit OcspKeyRSA(EVP_PKEY* key);
    ~OcspKeyRSA() override;
    void ImportText(const char* pem, const wchar_t* password) override;
    void ImportPfx(const unsigned char* data, long size, const wchar_t* password) override;
    int GetKeyType() const override;
};

// A new RSA or EC key object on key; null for null or another type.
OcspKey* CreateOcspKey(EVP_PKEY* key);

}  // namespace JexOcsp2Lib
