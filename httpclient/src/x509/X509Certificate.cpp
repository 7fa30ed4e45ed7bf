/*
 * Implements the library's certificate on top of the core certificate's shared parsed form. Each
 * import path (DER, an existing X509, PEM text, PKCS#12) checks its arguments, clears the object,
 * gets an owning X509 pointer and hands it to Adopt, which reads the common fields and marks the
 * form complete. The accessors read that form through GetX509 and the core getters and turn it
 * into text, hex or wide strings. Failures throw HttpClientException with the library's numeric
 * codes, and the optional key is a separate HttpClientKey built on the same EVP key through KeyOn.
 */
#include "httpclient/src/x509/X509Certificate.h"

#include <cstring>

#include <openssl/err.h>
#include <openssl/x509v3.h>

#include "httpclient/src/HttpClientException.h"
#include "httpclient/src/Utils.h"
#include "log/JexClock.h"
#include "openssl_ext/src/jex_cert.h"
#include "openssl_ext/src/jex_name.h"
#include "openssl_ext/src/jex_password.h"

namespace JexHttpClientLib {

namespace {

// Step reporter handed to the core field reader: a failure at the signature-algorithm step becomes
// 109, and a failure at any other step becomes 111.
void FailAt(certcore::CertStep step)
{
    ThrowHttpClientException(step == certcore::CertStep::SignatureAlgorithm ? 109 : 111, nullptr);
}

// Hex text of the key-identifier bytes with an empty separator; both key-identifier accessors use
// it.
std::string Hex(const std::vector<unsigned char>& bytes)
{
    return Utils::BytesToHex(bytes.data(), bytes.size(), 0, "");
}

// Takes ownership of what CreateHttpClientKey returns, which is null for a null key or a key that
// is neither RSA nor EC. ImportPfx turns that null into 112, while SetPrivateKey and assignment
// keep it as no key.
std::unique_ptr<HttpClientKey> KeyOn(EVP_PKEY* key)
{
    return std::unique_ptr<HttpClientKey>(CreateHttpClientKey(key));
}

}  // namespace

X509Certificate::X509Certificate() = default;

// Shares the caller's certificate rather than parsing new bytes; a null pointer throws 102.
X509Certificate::X509Certificate(const X509* cert)
{
    if (!cert)
        ThrowHttpClientException(102, L"pCert=NULL");
    ImportX509(cert);
}

X509Certificate::X509Certificate(const char* pem)
{
    ImportPEM(pem);
}

X509Certificate::X509Certificate(const unsigned char* der, long size)
{
    Import(der, size);
}

// Default-constructs the core part and then runs assignment, so a copy shares the other's parsed
// form and gets its own key object.
X509Certificate::X509Certificate(const X509Certificate& other) : certcore::Certificate()
{
    *this = other;
}

X509Certificate& X509Certificate::operator=(const X509Certificate& other)
{
    // The early return matters because Clear would otherwise drop the very data and key that are
    // about to be copied.
    if (this == &other)
        return *this;
    Clear();
    if (other.m_data && !other.m_data->complete)
        ImportX509(other.GetX509());  // fails again as the other's import did
    // Only the pointer to the parsed form is copied, so both objects see the same CertificateData.
    m_data = other.m_data;
    // The key object itself is not shared: a new HttpClientKey wraps the same EVP key, so each
    // certificate owns its own key object.
    if (other.m_key)
        m_key = KeyOn(other.m_key->GetPkey());
    return *this;
}

X509Certificate::~X509Certificate() = default;

void X509Certificate::Clear()
{
    m_data.reset();
    m_key.reset();
}

void X509Certificate::Adopt(ossl::X509Ptr cert)
{
    // m_data is set before the fields are read, so if ReadCommonFields throws, the object still
    // holds the partly read form with complete false, and assignment relies on that flag.
    auto data = std::make_shared<certcore::CertificateData>();
    data->cert = std::move(cert);
    m_data = data;
    certcore::ReadCommonFields(*data, FailAt);
    data->complete = true;
}

void X509Certificate::Import(const unsigned char* der, long size)
{
    if (!der)
        ThrowHttpClientException(102, L"pCert=NULL");
    if (size <= 0)
        ThrowHttpClientException(102, L"nSize<=0");
    // The arguments are checked before Clear, so bad arguments keep the old content; a DER parse
    // failure comes after Clear and leaves the object empty.
    Clear();
    // d2i_X509 moves the pointer it is given past what it read, so it works on a local copy.
    const unsigned char* p = der;
    ossl::X509Ptr cert(d2i_X509(nullptr, &p, size));
    if (!cert)
        ThrowHttpClientException(111, nullptr);
    Adopt(std::move(cert));
}

void X509Certificate::ImportX509(const X509* cert)
{
    if (!cert)
        ThrowHttpClientException(102, L"pCert=NULL");
    Clear();
    ossl::X509Ptr shared = certcore::ShareX509(cert);
    // Adopt needs an owning pointer; a null result from ShareX509 throws 111.
    if (!shared)
        ThrowHttpClientException(111, nullptr);
    Adopt(std::move(shared));
}

void X509Certificate::ImportPEM(const char* pem)
{
    if (!pem)
        ThrowHttpClientException(102, L"pszCertPem=NULL");
    if (!*pem)
        ThrowHttpClientException(102, L"nCertPemSize=0");
    unsigned char* der = nullptr;
    long derLen = 0;
    const int rc = JEX_X509Cer_PEM2DER(pem, &der, &derLen, nullptr);
    // The DER buffer is owned right after the conversion, so it is freed both when the conversion
    // fails (125) and when Import throws.
    ossl::CBufferPtr owner(der);
    if (rc != 0)
        ThrowHttpClientException(125, nullptr);
    // Import checks the DER again, so a null or empty conversion result throws 102.
    Import(der, derLen);
}

void X509Certificate::ImportPfx(const unsigned char* data, long size, const wchar_t* password)
{
    if (!data)
        ThrowHttpClientException(102, L"pData=NULL");
    if (size <= 0)
        ThrowHttpClientException(102, L"nSize<=0");
    const unsigned char* p = data;
    ossl::Pkcs12Ptr p12(d2i_PKCS12(nullptr, &p, size));
    if (!p12)
        ThrowHttpClientException(126, nullptr);
    // Unlike Import, this parses the PKCS#12 structure before Clear, so data that is not PKCS#12
    // (126) keeps the old content, while any later failure leaves the object empty.
    Clear();
    std::string pass;
    // A null or empty password is passed as the empty string; a non-empty password that converts
    // to nothing throws 127.
    if (password && *password) {
        pass = Utils::ToNarrowString(std::wstring(password), true);
        if (pass.empty())
            ThrowHttpClientException(127, nullptr);
    }
    // The error queue is cleared so that, after a failed parse, it holds only this parse's errors
    // for the wrong-password check.
    ERR_clear_error();
    EVP_PKEY* key = nullptr;
    X509* cert = nullptr;
    const int ok = PKCS12_parse(p12.get(), pass.c_str(), &key, &cert, nullptr);
    // Both outputs are owned at once, so neither leaks whichever check below throws.
    ossl::PkeyPtr keyOwner(key);
    ossl::X509Ptr certOwner(cert);
    if (ok != 1)
        ThrowHttpClientException(JEX_Err_ConsumeWrongPassword() ? 128 : 129, nullptr);
    // A parse that succeeds without a certificate gets 129, the same code as an unreadable file.
    if (!certOwner)
        ThrowHttpClientException(129, nullptr);
    // A file without a key leaves m_key empty; a key that is neither RSA nor EC throws 112.
    if (keyOwner) {
        m_key = KeyOn(keyOwner.get());
        if (!m_key)
            ThrowHttpClientException(112, nullptr);
    }
    Adopt(std::move(certOwner));
}

std::vector<unsigned char> X509Certificate::Export() const
{
    if (!GetX509())
        return {};
    // Encoding takes two passes: with a null buffer i2d_X509 returns the needed length, and the
    // second call writes into a vector of that size and must report the same length, otherwise
    // 110.
    const int len = i2d_X509(GetX509(), nullptr);
    if (len < 1)
        ThrowHttpClientException(110, nullptr);
    std::vector<unsigned char> out(static_cast<std::size_t>(len));
    unsigned char* p = out.data();
    if (i2d_X509(GetX509(), &p) != len)
        ThrowHttpClientException(110, nullptr);
    return out;
}

std::string X509Certificate::ExportPEM() const
{
    if (!GetX509())
        return {};
    char* pem = nullptr;
    const int rc = JEX_X509Cer_Int2PEM(GetX509(), &pem);
    // The PEM buffer is owned immediately so it is freed on the throw path too; without a
    // certificate the result is an empty string.
    ossl::CBufferPtr owner(pem);
    if (rc != 0 || !pem)
        ThrowHttpClientException(124, nullptr);
    return std::string(pem);
}

void X509Certificate::CheckValidity(std::uint32_t flags, const X509Certificate* issuer) const
{
    if (!GetX509())
        return;
    // Against the library clock, so that the dates can be tested.
    time_t now = static_cast<time_t>(jex::Clock::Now());
    // X509_cmp_time is positive when the stored time lies after now and negative when before. For
    // example, with now at 1000, notBefore 500 and notAfter 900, the second test is negative and
    // throws 131.
    if (X509_cmp_time(X509_get0_notBefore(GetX509()), &now) > 0 ||
        X509_cmp_time(X509_get0_notAfter(GetX509()), &now) < 0)
        ThrowHttpClientException(131, nullptr);
    // The dates are checked in every case; the issuer is needed only with kCheckSignature, and
    // only then does a missing issuer throw 102.
    if (!(flags & kCheckSignature))
        return;
    if (!issuer || !issuer->GetX509())
        ThrowHttpClientException(102, L"pIssuer=NULL");
    ossl::PkeyPtr key(X509_get_pubkey(issuer->GetX509()));
    if (!key)
        ThrowHttpClientException(111, nullptr);
    if (X509_verify(GetX509(), key.get()) != 1) {
        // The queue is cleared before throwing so the failed verification leaves no errors behind
        // for later OpenSSL calls.
        ERR_clear_error();
        ThrowHttpClientException(132, nullptr);
    }
}

std::string X509Certificate::GetSignatureAlgorithmName() const
{
    // A NID of 0, or one without a long name, gives an empty string.
    const char* name = GetSignatureNid() ? OBJ_nid2ln(GetSignatureNid()) : nullptr;
    return name ? std::string(name) : std::string();
}

std::string X509Certificate::GetSerialNumberStringDec() const
{
    if (!GetSerialNumber())
        return {};
    // BN_bn2dec allocates with OpenSSL's allocator, hence OsslBufferPtr; an absent serial gives an
    // empty string, and an allocation failure throws 111.
    ossl::OsslBufferPtr text(BN_bn2dec(GetSerialNumber()));
    if (!text)
        ThrowHttpClientException(111, nullptr);
    return static_cast<const char*>(text.get());
}

std::string X509Certificate::GetSerialNumberStringHex() const
{
    if (!GetSerialNumber())
        return {};
    // BN_bn2hex writes uppercase digits without a prefix, so serial 255 gives "FF".
    ossl::OsslBufferPtr text(BN_bn2hex(GetSerialNumber()));
    if (!text)
        ThrowHttpClientException(111, nullptr);
    return static_cast<const char*>(text.get());
}

std::wstring X509Certificate::NameText(const X509_NAME* name, const std::vector<unsigned char>& der) const
{
    // The name's DER serves only as an emptiness test: an empty encoding gives an empty string
    // without printing, and otherwise the printed UTF-8 text is widened, with a print failure
    // throwing 111.
    if (der.empty() || !GetX509())
        return {};
    ossl::CBufferPtr text(JEX_X509Name_Print(name, "UTF-8", 0));
    if (!text)
        ThrowHttpClientException(111, nullptr);
    return Utils::ToWideString(static_cast<const char*>(text.get()), 0, "UTF-8");
}

std::wstring X509Certificate::GetSubjectNameString() const
{
    return GetX509() ? NameText(X509_get_subject_name(GetX509()), GetSubjectDer()) : std::wstring();
}

std::wstring X509Certificate::GetIssuerNameString() const
{
    return GetX509() ? NameText(X509_get_issuer_name(GetX509()), GetIssuerDer()) : std::wstring();
}

std::string X509Certificate::GetSubjectKeyIdentifierHex() const
{
    return Hex(GetSubjectKeyIdentifier());
}

std::string X509Certificate::GetAuthorityKeyIdentifierHex() const
{
    return Hex(GetAuthorityKeyIdentifier());
}

bool X509Certificate::IsCA() const
{
    // X509_check_ca returns 0 for a certificate that is not a CA and a positive value otherwise.
    return GetX509() && X509_check_ca(GetX509()) > 0;
}

bool X509Certificate::IsSelfIssued() const
{
    // The certificate is checked as its own issuer with X509_check_issued, and only X509_V_OK
    // counts as self-issued.
    return GetX509() && X509_check_issued(GetX509(), GetX509()) == X509_V_OK;
}

bool X509Certificate::CheckPrivateKey() const
{
    if (!GetX509() || !m_key || !m_key->GetPkey())
        return false;
    // True only when both certificate and key exist and the key matches the certificate's public
    // key; the errors a mismatch leaves are cleared afterwards.
    const bool ok = X509_check_private_key(GetX509(), m_key->GetPkey()) > 0;
    ERR_clear_error();
    return ok;
}

void X509Certificate::SetPrivateKey(const HttpClientKey* key)
{
    // The old key is dropped first, so a key that is neither RSA nor EC leaves no key attached
    // rather than the previous one.
    m_key.reset();
    if (key)
        m_key = KeyOn(key->GetPkey());
}

bool X509Certificate::operator==(const X509Certificate& other) const
{
    // Two empty certificates compare unequal, so operator!= calls them different; otherwise
    // X509_cmp returning 0 means the same certificate.
    return GetX509() && other.GetX509() && X509_cmp(GetX509(), other.GetX509()) == 0;
}

}  // namespace JexHttpClientLib
