// Private or public key of the time-stamp library, read from PEM text or
// PKCS#12 and typed RSA or EC.
#pragma once

#include <openssl/evp.h>

#include "tsp/src/internal/Owners.h"

namespace JexTsp2Lib {

class TspKey {
public:
    TspKey();
    virtual ~TspKey();
    TspKey(const TspKey&) = delete;
    TspKey& operator=(const TspKey&) = delete;

    // PEM private key; password may be null. A wrong password is 132.
    virtual void ImportText(const char* pem, const wchar_t* password);
    // Private key of a PKCS#12 file; a wrong password is 132.
    virtual void ImportPfx(const unsigned char* data, long size, const wchar_t* password);
    // EC: 6 pair, 5 private only, 4 public only; RSA: 3, 2, 1; 0 none.
    virtual int GetKeyType() const = 0;
    virtual void ReleasePkey();
    // Takes a reference on key and returns it; null for null or failure.
    virtual EVP_PKEY* UpRefPkey(EVP_PKEY* key);

    EVP_PKEY* GetPkey() const { return m_pkey.get(); }

protected:
    // Releases a key of another type than expected and fails with 115.
    void RequireType(int type);

    ossl::PkeyPtr m_pkey;
};

class TspKeyEC : public TspKey {
public:
    TspKeyEC();
    // Holds a reference when key is an EC key, else stays empty.
    explicit TspKeyEC(EVP_PKEY* key);
    ~TspKeyEC() override;
    void ImportText(const char* pem, const wchar_t* password) override;
    void ImportPfx(const unsigned char* data, long size, const wchar_t* password) override;
    int GetKeyType() const override;
};

class TspKeyRSA : public TspKey {
public:
    TspKeyRSA();
    explicit TspKeyRSA(EVP_PKEY* key);
    ~TspKeyRSA() override;
    void ImportText(const char* pem, const wchar_t* password) override;
    void ImportPfx(const unsigned char* data, long size, const wchar_t* password) override;
    int GetKeyType() const override;
};

// A new RSA or EC key object on key; null for null or another type.
TspKey* CreateTspKey(EVP_PKEY* key);

}  // namespace JexTsp2Lib
