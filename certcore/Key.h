// The key wrapper of the time-stamp, OCSP and HTTP client libraries: a
// private or public key read from PEM text or PKCS#12, typed RSA or EC. Each
// library derives its own key class and names its codes in a KeyErrors.
#pragma once

#include <openssl/evp.h>

#include "certcore/Owners.h"
#include "openssl_ext/src/jex_pkey.h"

namespace certcore {

struct KeyErrors {
    // The library's throw function.
    void (*raise)(int code, const wchar_t* detail);
    // Starts the details of bad parameters: "<className> - pszKey=NULL".
    const wchar_t* className;
    int invalidPassword;
    int wrongPassword;
    int readKey;
    int pkcs12Decode;
    int pkcs12Parse;
};

class Key {
public:
    explicit Key(const KeyErrors& errors);
    virtual ~Key();
    Key(const Key&) = delete;
    Key& operator=(const Key&) = delete;

    // PEM private key; password may be null.
    virtual void ImportText(const char* pem, const wchar_t* password);
    // Private key of a PKCS#12 file.
    virtual void ImportPfx(const unsigned char* data, long size, const wchar_t* password);
    // EC: 6 pair, 5 private only, 4 public only; RSA: 3, 2, 1; 0 none.
    virtual int GetKeyType() const = 0;
    virtual void ReleasePkey();
    // Takes a reference on key and returns it; null for null or failure.
    virtual EVP_PKEY* UpRefPkey(EVP_PKEY* key);

    EVP_PKEY* GetPkey() const { return m_pkey.get(); }

protected:
    // Releases a key of another type than expected and fails with readKey.
    void RequireType(int type);
    // Holds a reference on key when it is of the type, else holds nothing.
    void ShareIfType(EVP_PKEY* key, int type);
    [[noreturn]] void Fail(int code, const wchar_t* detail) const;

    ossl::PkeyPtr m_pkey;

private:
    const KeyErrors& m_errors;
};

// A library's key class of one type: Type EVP_PKEY_RSA or EVP_PKEY_EC,
// PublicKind the GetKeyType value of a public key alone.
template <class Base, int Type, int PublicKind>
class TypedKey : public Base {
public:
    TypedKey() = default;
    // Holds a reference when key is of the type, else stays empty.
    explicit TypedKey(EVP_PKEY* key) { this->ShareIfType(key, Type); }
    ~TypedKey() override { this->ReleasePkey(); }

    void ImportText(const char* pem, const wchar_t* password) override
    {
        Base::ImportText(pem, password);
        this->RequireType(Type);
    }
    void ImportPfx(const unsigned char* data, long size, const wchar_t* password) override
    {
        Base::ImportPfx(data, size, password);
        this->RequireType(Type);
    }
    int GetKeyType() const override { return JEX_PKey_Kind(this->m_pkey.get(), Type, PublicKind); }
};

// A typed key whose copies share the key: a copy of it, or an assignment
// from any key object of the library, holds the other's key when that is of
// the type, and none otherwise.
template <class Base, int Type, int PublicKind>
class SharingTypedKey : public TypedKey<Base, Type, PublicKind> {
public:
    using TypedKey<Base, Type, PublicKind>::TypedKey;
    SharingTypedKey() = default;
    explicit SharingTypedKey(const Base& other) : TypedKey<Base, Type, PublicKind>(other.GetPkey()) { }
    SharingTypedKey(const SharingTypedKey& other) : SharingTypedKey(static_cast<const Base&>(other)) { }
    SharingTypedKey& operator=(const SharingTypedKey& other) { return Assign(other); }

protected:
    SharingTypedKey& Assign(const Base& other)
    {
        if (this != &other)
            this->ShareIfType(other.GetPkey(), Type);
        return *this;
    }
};

// A new Rsa or Ec object on key; null for null or another type.
template <class Base, class Rsa, class Ec>
Base* CreateKey(EVP_PKEY* key)
{
    if (!key)
        return nullptr;
    switch (EVP_PKEY_get_base_id(key)) {
    case EVP_PKEY_RSA:
        return new Rsa(key);
    case EVP_PKEY_EC:
        return new Ec(key);
    default:
        return nullptr;
    }
}

}  // namespace certcore
