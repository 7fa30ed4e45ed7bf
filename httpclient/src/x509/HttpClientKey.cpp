#include "httpclient/src/x509/HttpClientKey.h"

#include <cstring>
#include <string>

#include "openssl_ext/src/jex_pkey.h"
#include "httpclient/src/Utils.h"
#include "httpclient/src/HttpClientException.h"

namespace JexHttpClientLib {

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
    std::string ascii = Utils::ToNarrowString(std::wstring(password), true);
    if (ascii.empty())
        ThrowHttpClientException(kErrInvalidPassword, nullptr);
    return ascii;
}

}  // namespace

HttpClientKey::HttpClientKey() = default;
HttpClientKey::~HttpClientKey() = default;

void HttpClientKey::ImportText(const char* pem, const wchar_t* password)
{
    if (!pem)
        ThrowHttpClientException(102, L"HttpClientKey - pszKey=NULL");
    const std::size_t len = std::strlen(pem);
    if (len == 0)
        ThrowHttpClientException(102, L"HttpClientKey - nKeyLength=0");
    ossl::BioPtr bio(BIO_new_mem_buf(pem, static_cast<int>(len)));
    if (!bio)
        ThrowHttpClientException(104, L"HttpClientKey - pBioKey=NULL");
    ReleasePkey();
    const std::string pass = AsciiPassword(password);
    EVP_PKEY* key = nullptr;
    const int read = JEX_PKey_ReadPem(bio.get(), password && *password ? pass.c_str() : nullptr, &key);
    if (read != JEX_PKEY_OK)
        ThrowHttpClientException(read == JEX_PKEY_WRONG_PASSWORD ? kErrWrongPassword : kErrReadKey, nullptr);
    m_pkey.reset(key);
}

void HttpClientKey::ImportPfx(const unsigned char* data, long size, const wchar_t* password)
{
    if (!data)
        ThrowHttpClientException(102, L"HttpClientKey - pData=NULL");
    if (size <= 0)
        ThrowHttpClientException(102, L"HttpClientKey - nSize<=0");
    const unsigned char* p = data;
    ossl::Pkcs12Ptr p12(d2i_PKCS12(nullptr, &p, size));
    if (!p12)
        ThrowHttpClientException(kErrPkcs12Decode, nullptr);
    ReleasePkey();
    const std::string pass = AsciiPassword(password);
    EVP_PKEY* key = nullptr;
    switch (JEX_PKey_ReadPkcs12(p12.get(), pass.c_str(), &key)) {
    case JEX_PKEY_OK:
        m_pkey.reset(key);
        return;
    case JEX_PKEY_WRONG_PASSWORD:
        ThrowHttpClientException(kErrWrongPassword, nullptr);
    case JEX_PKEY_NO_KEY:
        ThrowHttpClientException(kErrReadKey, nullptr);
    default:
        ThrowHttpClientException(kErrPkcs12Parse, nullptr);
    }
}

void HttpClientKey::ReleasePkey()
{
    m_pkey.reset();
}

EVP_PKEY* HttpClientKey::UpRefPkey(EVP_PKEY* key)
{
    if (!key || EVP_PKEY_up_ref(key) != 1)
        return nullptr;
    return key;
}

void HttpClientKey::RequireType(int type)
{
    if (m_pkey && EVP_PKEY_get_base_id(m_pkey.get()) != type) {
        ReleasePkey();
        ThrowHttpClientException(kErrReadKey, nullptr);
    }
}

// ---- EC --------------------------------------------------------------------

HttpClientKeyEC::HttpClientKeyEC() = default;
HttpClientKeyEC::HttpClientKeyEC(EVP_PKEY* key)
{
    if (key && EVP_PKEY_get_base_id(key) == EVP_PKEY_EC)
        m_pkey.reset(UpRefPkey(key));
}
HttpClientKeyEC::HttpClientKeyEC(const HttpClientKey& other) : HttpClientKeyEC(other.GetPkey())
{
}
HttpClientKeyEC& HttpClientKeyEC::operator=(const HttpClientKey& other)
{
    if (this != &other) {
        EVP_PKEY* key = other.GetPkey();
        m_pkey.reset(key && EVP_PKEY_get_base_id(key) == EVP_PKEY_EC ? UpRefPkey(key) : nullptr);
    }
    return *this;
}
HttpClientKeyEC::~HttpClientKeyEC()
{
    ReleasePkey();
}

const EC_KEY* HttpClientKeyEC::GetEcKey() const
{
    // The 1.1.1-era accessor, kept because callers want the EC_KEY itself.
    return m_pkey ? EVP_PKEY_get0_EC_KEY(m_pkey.get()) : nullptr;
}

void HttpClientKeyEC::ImportText(const char* pem, const wchar_t* password)
{
    HttpClientKey::ImportText(pem, password);
    RequireType(EVP_PKEY_EC);
}

void HttpClientKeyEC::ImportPfx(const unsigned char* data, long size, const wchar_t* password)
{
    HttpClientKey::ImportPfx(data, size, password);
    RequireType(EVP_PKEY_EC);
}

int HttpClientKeyEC::GetKeyType() const
{
    return JEX_PKey_Kind(m_pkey.get(), EVP_PKEY_EC, 4);
}

// ---- RSA -------------------------------------------------------------------

HttpClientKeyRSA::HttpClientKeyRSA() = default;
HttpClientKeyRSA::HttpClientKeyRSA(EVP_PKEY* key)
{
    if (key && EVP_PKEY_get_base_id(key) == EVP_PKEY_RSA)
        m_pkey.reset(UpRefPkey(key));
}
HttpClientKeyRSA::HttpClientKeyRSA(const HttpClientKey& other) : HttpClientKeyRSA(other.GetPkey())
{
}
HttpClientKeyRSA& HttpClientKeyRSA::operator=(const HttpClientKey& other)
{
    if (this != &other) {
        EVP_PKEY* key = other.GetPkey();
        m_pkey.reset(key && EVP_PKEY_get_base_id(key) == EVP_PKEY_RSA ? UpRefPkey(key) : nullptr);
    }
    return *this;
}
HttpClientKeyRSA::~HttpClientKeyRSA()
{
    ReleasePkey();
}

const RSA* HttpClientKeyRSA::GetRsa() const
{
    return m_pkey ? EVP_PKEY_get0_RSA(m_pkey.get()) : nullptr;
}

int HttpClientKeyRSA::GetSize() const
{
    return m_pkey ? EVP_PKEY_get_size(m_pkey.get()) : 0;
}

void HttpClientKeyRSA::ImportText(const char* pem, const wchar_t* password)
{
    HttpClientKey::ImportText(pem, password);
    RequireType(EVP_PKEY_RSA);
}

void HttpClientKeyRSA::ImportPfx(const unsigned char* data, long size, const wchar_t* password)
{
    HttpClientKey::ImportPfx(data, size, password);
    RequireType(EVP_PKEY_RSA);
}

int HttpClientKeyRSA::GetKeyType() const
{
    return JEX_PKey_Kind(m_pkey.get(), EVP_PKEY_RSA, 1);
}

HttpClientKey* CreateHttpClientKey(EVP_PKEY* key)
{
    if (!key)
        return nullptr;
    switch (EVP_PKEY_get_base_id(key)) {
    case EVP_PKEY_RSA:
        return new HttpClientKeyRSA(key);
    case EVP_PKEY_EC:
        return new HttpClientKeyEC(key);
    default:
        return nullptr;
    }
}

}  // namespace JexHttpClientLib
