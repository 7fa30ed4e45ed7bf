/*
 * Reads a private key from PEM text or from a PKCS#12 buffer into m_pkey. Each failed step becomes
 * a throw through the KeyErrors the key was built with. Parameter checks use the fixed code 102
 * ("Bad parameter value." in all three numberings) with a detail starting with the library's class
 * name. Password, decoding and parsing failures use the library's own codes. Typed derived keys
 * call RequireType after each import, and call ShareIfType to adopt another key by reference.
 */
#include "certcore/Key.h"

#include <cstdlib>
#include <cstring>
#include <string>

#include "certcore/LibraryLog.h"

namespace certcore {

namespace {

// Passwords reach OpenSSL as ASCII; a non-empty one that does not convert is
// refused rather than silently emptied.
std::string AsciiPassword(const wchar_t* password, const KeyErrors& errors)
{
    if (!password || !*password)
        return {};
    // A non-empty password that converts to an empty text is treated as a failed conversion and
    // raises invalidPassword.
    std::string ascii = ToNarrowString(password, "ASCII");
    if (ascii.empty())
        errors.raise(errors.invalidPassword, nullptr);
    return ascii;
}

}  // namespace

Key::Key(const KeyErrors& errors) : m_errors(errors)
{
}

Key::~Key() = default;

void Key::Fail(int code, const wchar_t* detail) const
{
    if (!detail) {
        m_errors.raise(code, nullptr);
    } else {
        // For example, className "TestKey" and detail "pszKey=NULL" give "TestKey - pszKey=NULL".
        const std::wstring text = std::wstring(m_errors.className) + L" - " + detail;
        m_errors.raise(code, text.c_str());
    }
    std::abort();  // raise always throws
}

void Key::ImportText(const char* pem, const wchar_t* password)
{
    if (!pem)
        Fail(102, L"pszKey=NULL");
    const std::size_t len = std::strlen(pem);
    if (len == 0)
        Fail(102, L"nKeyLength=0");
    ossl::BioPtr bio(BIO_new_mem_buf(pem, static_cast<int>(len)));
    if (!bio)
        Fail(104, L"pBioKey=NULL");
    // The old key is dropped before the new one is read, so a failed read leaves the object
    // without any key rather than with the previous one.
    ReleasePkey();
    const std::string pass = AsciiPassword(password, m_errors);
    EVP_PKEY* key = nullptr;
    // When there is no password, null is passed rather than an empty text.
    const int read = JEX_PKey_ReadPem(bio.get(), password && *password ? pass.c_str() : nullptr, &key);
    if (read != JEX_PKEY_OK)
        Fail(read == JEX_PKEY_WRONG_PASSWORD ? m_errors.wrongPassword : m_errors.readKey, nullptr);
    m_pkey.reset(key);
}

void Key::ImportPfx(const unsigned char* data, long size, const wchar_t* password)
{
    if (!data)
        Fail(102, L"pData=NULL");
    if (size <= 0)
        Fail(102, L"nSize<=0");
    const unsigned char* p = data;
    // d2i_PKCS12 advances the pointer it is given, so it works on the copy p and leaves data
    // untouched.
    ossl::Pkcs12Ptr p12(d2i_PKCS12(nullptr, &p, size));
    if (!p12)
        Fail(m_errors.pkcs12Decode, nullptr);
    ReleasePkey();
    const std::string pass = AsciiPassword(password, m_errors);
    EVP_PKEY* key = nullptr;
    // No case needs a break, because Fail never returns.
    switch (JEX_PKey_ReadPkcs12(p12.get(), pass.c_str(), &key)) {
    case JEX_PKEY_OK:
        m_pkey.reset(key);
        return;
    case JEX_PKEY_WRONG_PASSWORD:
        Fail(m_errors.wrongPassword, nullptr);
    case JEX_PKEY_NO_KEY:
        Fail(m_errors.readKey, nullptr);
    default:
        Fail(m_errors.pkcs12Parse, nullptr);
    }
}

void Key::ReleasePkey()
{
    m_pkey.reset();
}

EVP_PKEY* Key::UpRefPkey(EVP_PKEY* key)
{
    // EVP_PKEY_up_ref returns 1 on success; any other result gives null and takes no reference.
    if (!key || EVP_PKEY_up_ref(key) != 1)
        return nullptr;
    return key;
}

void Key::RequireType(int type)
{
    // A key that is absent passes this check; only a key that is present but of the wrong type is
    // released and reported as readKey.
    if (m_pkey && EVP_PKEY_get_base_id(m_pkey.get()) != type) {
        ReleasePkey();
        Fail(m_errors.readKey, nullptr);
    }
}

void Key::ShareIfType(EVP_PKEY* key, int type)
{
    m_pkey.reset(key && EVP_PKEY_get_base_id(key) == type ? UpRefPkey(key) : nullptr);
}

}  // namespace certcore
