#include "ocsp/src/OcspKey.h"

#include <cstring>
#include <string>

#include "openssl_ext/src/jex_pkey.h"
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
    EVP_PKEY* key = nullptr;
    const int read = JEX_PKey_ReadPem(bio.get(), password && *password ? pass.c_str() : nullptr, &key);
    if (read != JEX_PKEY_OK)
        ThrowOcspException(read == JEX_PKEY_WRONG_PASSWORD ? kErrWrongPassword : kErrReadKey, nullptr);
    m_pkey.reset(key);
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
    EVP_PKEY* key = nullptr;
    switch (JEX_PKey_ReadPkcs12(p12.get(), pass.c_str(), &key)) {
    case JEX_PKEY_OK:
        m_pkey.reset(key);
        return;
    case JEX_PKEY_WRONG_PASSWORD:
        ThrowOcspException(kErrWrongPassword, nullptr);
    case JEX_PKEY_NO_KEY:
        ThrowOcspException(kErrReadKey, nullptr);
    default:
        ThrowOcspException(kErrPkcs12Parse, nullptr);
    }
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
    return JEX_PKey_Kind(m_pkey.get(), EVP_PKEY_EC, 4);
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
    return JEX_PKey_Kind(m_pkey.get(), EVP_PKEY_RSA, 1);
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
