#include "tsp/src/TspKey.h"

#include <cstring>
#include <string>

#include "openssl_ext/src/jex_pkey.h"
#include "tsp/src/JexTsp2.h"
#include "tsp/src/TspException.h"

namespace JexTsp2Lib {

namespace {

constexpr int kErrInvalidPassword = 131;
constexpr int kErrWrongPassword = 132;
constexpr int kErrReadKey = 115;
constexpr int kErrPkcs12Decode = 130;
constexpr int kErrPkcs12Parse = 133;

// Passwords reach OpenSSL as ASCII; a non-empty one that does not convert is
// refused rather than silently emptied.
std::string AsciiPassword(const wchar_t* password)
{
    if (!password || !*password)
        return {};
    std::string ascii = ToNarrowString(password, true);
    if (ascii.empty())
        ThrowTspException(kErrInvalidPassword, nullptr);
    return ascii;
}

}  // namespace

TspKey::TspKey() = default;
TspKey::~TspKey() = default;

void TspKey::ImportText(const char* pem, const wchar_t* password)
{
    if (!pem)
        ThrowTspException(102, L"TspKey - pszKey=NULL");
    const std::size_t len = std::strlen(pem);
    if (len == 0)
        ThrowTspException(102, L"TspKey - nKeyLength=0");
    ossl::BioPtr bio(BIO_new_mem_buf(pem, static_cast<int>(len)));
    if (!bio)
        ThrowTspException(104, L"TspKey - pBioKey=NULL");
    ReleasePkey();
    const std::string pass = AsciiPassword(password);
    EVP_PKEY* key = nullptr;
    const int read = JEX_PKey_ReadPem(bio.get(), password && *password ? pass.c_str() : nullptr, &key);
    if (read != JEX_PKEY_OK)
        ThrowTspException(read == JEX_PKEY_WRONG_PASSWORD ? kErrWrongPassword : kErrReadKey, nullptr);
    m_pkey.reset(key);
}

void TspKey::ImportPfx(const unsigned char* data, long size, const wchar_t* password)
{
    if (!data)
        ThrowTspException(102, L"TspKey - pData=NULL");
    if (size <= 0)
        ThrowTspException(102, L"TspKey - nSize<=0");
    const unsigned char* p = data;
    ossl::Pkcs12Ptr p12(d2i_PKCS12(nullptr, &p, size));
    if (!p12)
        ThrowTspException(kErrPkcs12Decode, nullptr);
    ReleasePkey();
    const std::string pass = AsciiPassword(password);
    EVP_PKEY* key = nullptr;
    switch (JEX_PKey_ReadPkcs12(p12.get(), pass.c_str(), &key)) {
    case JEX_PKEY_OK:
        m_pkey.reset(key);
        return;
    case JEX_PKEY_WRONG_PASSWORD:
        ThrowTspException(kErrWrongPassword, nullptr);
    case JEX_PKEY_NO_KEY:
        ThrowTspException(kErrReadKey, nullptr);
    default:
        ThrowTspException(kErrPkcs12Parse, nullptr);
    }
}

void TspKey::ReleasePkey()
{
    m_pkey.reset();
}

EVP_PKEY* TspKey::UpRefPkey(EVP_PKEY* key)
{
    if (!key || EVP_PKEY_up_ref(key) != 1)
        return nullptr;
    return key;
}

void TspKey::RequireType(int type)
{
    if (m_pkey && EVP_PKEY_get_base_id(m_pkey.get()) != type) {
        ReleasePkey();
        ThrowTspException(kErrReadKey, nullptr);
    }
}

// ---- EC --------------------------------------------------------------------

TspKeyEC::TspKeyEC() = default;
TspKeyEC::TspKeyEC(EVP_PKEY* key)
{
    if (key && EVP_PKEY_get_base_id(key) == EVP_PKEY_EC)
        m_pkey.reset(UpRefPkey(key));
}
TspKeyEC::~TspKeyEC()
{
    ReleasePkey();
}

void TspKeyEC::ImportText(const char* pem, const wchar_t* password)
{
    TspKey::ImportText(pem, password);
    RequireType(EVP_PKEY_EC);
}

void TspKeyEC::ImportPfx(const unsigned char* data, long size, const wchar_t* password)
{
    TspKey::ImportPfx(data, size, password);
    RequireType(EVP_PKEY_EC);
}

int TspKeyEC::GetKeyType() const
{
    return JEX_PKey_Kind(m_pkey.get(), EVP_PKEY_EC, 4);
}

// ---- RSA -------------------------------------------------------------------

TspKeyRSA::TspKeyRSA() = default;
TspKeyRSA::TspKeyRSA(EVP_PKEY* key)
{
    if (key && EVP_PKEY_get_base_id(key) == EVP_PKEY_RSA)
        m_pkey.reset(UpRefPkey(key));
}
TspKeyRSA::~TspKeyRSA()
{
    ReleasePkey();
}

void TspKeyRSA::ImportText(const char* pem, const wchar_t* password)
{
    TspKey::ImportText(pem, password);
    RequireType(EVP_PKEY_RSA);
}

void TspKeyRSA::ImportPfx(const unsigned char* data, long size, const wchar_t* password)
{
    TspKey::ImportPfx(data, size, password);
    RequireType(EVP_PKEY_RSA);
}

int TspKeyRSA::GetKeyType() const
{
    return JEX_PKey_Kind(m_pkey.get(), EVP_PKEY_RSA, 1);
}

TspKey* CreateTspKey(EVP_PKEY* key)
{
    if (!key)
        return nullptr;
    switch (EVP_PKEY_get_base_id(key)) {
    case EVP_PKEY_RSA:
        return new TspKeyRSA(key);
    case EVP_PKEY_EC:
        return new TspKeyEC(key);
    default:
        return nullptr;
    }
}

}  // namespace JexTsp2Lib
