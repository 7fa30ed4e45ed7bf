#include "ocsp/src/OcspKey.h"

#include <cstring>
#include <string>

#include <openssl/core_names.h>
#include <openssl/err.h>
#include <openssl/pem.h>

#include "openssl_ext/src/jex_password.h"
#include "ocsp/src/JexOcsp2.h"
#include "ocsp/src/OcspException.h"

namespace JexOcsp2Lib {

namespace {

constexpr int kErrInvalidPassword = 127;
constexpr int kErrWrongPassword = 128;
constexpr int kErrReadKey = 112;
constexpr int kErrPkcs12Decode = 126;
constexpr int kErrPkcs12Parse = 129;

// Passwords reach OpenSSL as ASCII; a non-empty one that does not convert is
// refused rather than silently emptied.
std::string AsciiPassword(const wchar_t* password)
{
    if (!password || !*password)
        return {};
    std::string ascii = ToNarrowString(password, true);
    if (ascii.empty())
        ThrowOcspException(kErrInvalidPassword, nullptr);
    return ascii;
}

bool HasPrivatePart(EVP_PKEY* key, bool rsa)
{
    BIGNUM* value = nullptr;
    const bool has = EVP_PKEY_get_bn_param(key, rsa ? OSSL_PKEY_PARAM_RSA_D : OSSL_PKEY_PARAM_PRIV_KEY, &value) == 1;
    BN_clear_free(value);
    ERR_clear_error();
    return has;
}

bool HasPublicPart(EVP_PKEY* key, bool rsa)
{
    if (rsa) {
        BIGNUM* n = nullptr;
        const bool has = EVP_PKEY_get_bn_param(key, OSSL_PKEY_PARAM_RSA_N, &n) == 1;
        BN_free(n);
        ERR_clear_error();
        return has;
    }
    std::size_t len = 0;
    const bool has = EVP_PKEY_get_octet_string_param(key, OSSL_PKEY_PARAM_PUB_KEY, nullptr, 0, &len) == 1 && len > 0;
    ERR_clear_error();
    return has;
}

int KeyType(EVP_PKEY* key, int pkeyType, int base)
{
    if (!key || EVP_PKEY_get_base_id(key) != pkeyType)
        return 0;
    const bool rsa = pkeyType == EVP_PKEY_RSA;
    const bool priv = HasPrivatePart(key, rsa);
    const bool pub = HasPublicPart(key, rsa);
    if (priv && pub)
        return base + 2;
    if (priv)
        return base + 1;
    return pub ? base : 0;
}

}  // namespace

OcspKey::OcspKey() = default;
OcspKey::~OcspKey() = default;

void OcspKey::ImportText(const char* pem, const wchar_t* password)
{
    if (!pem)
        ThrowOcspException(102, L"OcspKey - pszKey=NULL");
    const std::size_t len = std::strlen(pem);
    if (len == 0)
        ThrowOcspException(102, L"OcspKey - nKeyLength=0");
    ossl::BioPtr bio(BIO_new_mem_buf(pem, static_cast<int>(len)));
    if (!bio)
        ThrowOcspException(104, L"OcspKey - pBioKey=NULL");
    ReleasePkey();
    const std::string pass = AsciiPassword(password);
    ERR_clear_error();
    m_pkey.reset(PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr,
                                         password && *password ? const_cast<char*>(pass.c_str()) : nullptr));
    if (!m_pkey)
        ThrowOcspException(JEX_Err_ConsumeWrongPassword() ? kErrWrongPassword : kErrReadKey, nullptr);
}

void OcspKey::ImportPfx(const unsigned char* data, long size, const wchar_t* password)
{
    if (!data)
        ThrowOcspException(102, L"OcspKey - pData=NULL");
    if (size <= 0)
        ThrowOcspException(102, L"OcspKey - nSize<=0");
    const unsigned char* p = data;
    ossl::Pkcs12Ptr p12(d2i_PKCS12(nullptr, &p, size));
    if (!p12)
        ThrowOcspException(kErrPkcs12Decode, nullptr);
    ReleasePkey();
    const std::string pass = AsciiPassword(password);
    ERR_clear_error();
    EVP_PKEY* key = nullptr;
    X509* cert = nullptr;
    const int ok = PKCS12_parse(p12.get(), pass.c_str(), &key, &cert, nullptr);
    ossl::X509Ptr certOwner(cert);
    ossl::PkeyPtr keyOwner(key);
    if (ok != 1)
        ThrowOcspException(JEX_Err_ConsumeWrongPassword() ? kErrWrongPassword : kErrPkcs12Parse, nullptr);
    if (!keyOwner)
        ThrowOcspException(kErrReadKey, nullptr);
    m_pkey = std::move(keyOwner);
}

void OcspKey::ReleasePkey()
{
    m_pkey.reset();
}

EVP_PKEY* OcspKey::UpRefPkey(EVP_PKEY* key)
{
    if (!key || EVP_PKEY_up_ref(key) != 1)
        return nullptr;
    return key;
}

void OcspKey::RequireType(int type)
{
    if (m_pkey && EVP_PKEY_get_base_id(m_pkey.get()) != type) {
        ReleasePkey();
        ThrowOcspException(kErrReadKey, nullptr);
    }
}

// ---- EC --------------------------------------------------------------------

OcspKeyEC::OcspKeyEC() = default;
OcspKeyEC::OcspKeyEC(EVP_PKEY* key)
{
    if (key && EVP_PKEY_get_base_id(key) == EVP_PKEY_EC)
        m_pkey.reset(UpRefPkey(key));
}
OcspKeyEC::~OcspKeyEC()
{
    ReleasePkey();
}

void OcspKeyEC::ImportText(const char* pem, const wchar_t* password)
{
    OcspKey::ImportText(pem, password);
    RequireType(EVP_PKEY_EC);
}

void OcspKeyEC::ImportPfx(const unsigned char* data, long size, const wchar_t* password)
{
    OcspKey::ImportPfx(data, size, password);
    RequireType(EVP_PKEY_EC);
}

int OcspKeyEC::GetKeyType() const
{
    return KeyType(m_pkey.get(), EVP_PKEY_EC, 4);
}

// ---- RSA -------------------------------------------------------------------

OcspKeyRSA::OcspKeyRSA() = default;
OcspKeyRSA::OcspKeyRSA(EVP_PKEY* key)
{
    if (key && EVP_PKEY_get_base_id(key) == EVP_PKEY_RSA)
        m_pkey.reset(UpRefPkey(key));
}
OcspKeyRSA::~OcspKeyRSA()
{
    ReleasePkey();
}

void OcspKeyRSA::ImportText(const char* pem, const wchar_t* password)
{
    OcspKey::ImportText(pem, password);
    RequireType(EVP_PKEY_RSA);
}

void OcspKeyRSA::ImportPfx(const unsigned char* data, long size, const wchar_t* password)
{
    OcspKey::ImportPfx(data, size, password);
    RequireType(EVP_PKEY_RSA);
}

int OcspKeyRSA::GetKeyType() const
{
    return KeyType(m_pkey.get(), EVP_PKEY_RSA, 1);
}

OcspKey* CreateOcspKey(EVP_PKEY* key)
{
    if (!key)
        return nullptr;
    switch (EVP_PKEY_get_base_id(key)) {
    case EVP_PKEY_RSA:
        return new OcspKeyRSA(key);
    case EVP_PKEY_EC:
        return new OcspKeyEC(key);
    default:
        return nullptr;
    }
}

}  // namespace JexOcsp2Lib
