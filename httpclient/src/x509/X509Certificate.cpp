#include "httpclient/src/x509/X509Certificate.h"

#include <cstring>

#include <openssl/err.h>
#include <openssl/x509v3.h>

#include "common/src/jex_common.h"
#include "httpclient/src/HttpClientException.h"
#include "httpclient/src/Utils.h"
#include "log/JexClock.h"
#include "openssl_ext/src/jex_cert.h"
#include "openssl_ext/src/jex_name.h"
#include "openssl_ext/src/jex_password.h"
#include "openssl_ext/src/jex_sighash.h"

namespace JexHttpClientLib {

namespace {

using Asn1GenTimePtr = std::unique_ptr<ASN1_GENERALIZEDTIME, ossl::Free<ASN1_GENERALIZEDTIME_free>>;

std::int64_t TimeOf(const ASN1_TIME* time)
{
    Asn1GenTimePtr gen(ASN1_TIME_to_generalizedtime(time, nullptr));
    if (!gen)
        return -1;
    const std::string text(reinterpret_cast<const char*>(ASN1_STRING_get0_data(gen.get())),
                           static_cast<std::size_t>(ASN1_STRING_length(gen.get())));
    return static_cast<std::int64_t>(JEX_TimeStr2time_t(text.c_str()));
}

std::vector<unsigned char> NameDer(const X509_NAME* name)
{
    unsigned char* der = nullptr;
    const int len = i2d_X509_NAME(name, &der);
    if (len <= 0)
        ThrowHttpClientException(111, nullptr);
    ossl::OsslBufferPtr owner(der);
    return std::vector<unsigned char>(der, der + len);
}

std::vector<unsigned char> Bytes(const ASN1_STRING* s)
{
    const unsigned char* b = ASN1_STRING_get0_data(s);
    return std::vector<unsigned char>(b, b + ASN1_STRING_length(s));
}

std::string Hex(const std::vector<unsigned char>& bytes)
{
    return Utils::BytesToHex(bytes.data(), bytes.size(), 0, "");
}

std::unique_ptr<HttpClientKey> KeyOn(EVP_PKEY* key)
{
    return std::unique_ptr<HttpClientKey>(CreateHttpClientKey(key));
}

}  // namespace

X509Certificate::X509Certificate() = default;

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

X509Certificate::X509Certificate(const X509Certificate& other)
{
    *this = other;
}

X509Certificate& X509Certificate::operator=(const X509Certificate& other)
{
    if (this == &other)
        return *this;
    Clear();
    if (other.m_cert)
        ImportX509(other.m_cert.get());
    if (other.m_key)
        m_key = KeyOn(other.m_key->GetPkey());
    return *this;
}

X509Certificate::~X509Certificate() = default;

void X509Certificate::Clear()
{
    m_cert.reset();
    m_key.reset();
    m_version = 0;
    m_notBefore = m_notAfter = 0;
    m_serial.reset();
    m_signatureNid = 0;
    m_subjectDer.clear();
    m_issuerDer.clear();
    m_ski.clear();
    m_aki.clear();
    m_eku.clear();
}

void X509Certificate::Import(const unsigned char* der, long size)
{
    if (!der)
        ThrowHttpClientException(102, L"pCert=NULL");
    if (size <= 0)
        ThrowHttpClientException(102, L"nSize<=0");
    Clear();
    const unsigned char* p = der;
    m_cert.reset(d2i_X509(nullptr, &p, size));
    if (!m_cert)
        ThrowHttpClientException(111, nullptr);
    ParseX509();
}

void X509Certificate::ImportX509(const X509* cert)
{
    if (!cert)
        ThrowHttpClientException(102, L"pCert=NULL");
    Clear();
    m_cert.reset(X509_dup(const_cast<X509*>(cert)));
    if (!m_cert)
        ThrowHttpClientException(111, nullptr);
    ParseX509();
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
    ossl::CBufferPtr owner(der);
    if (rc != 0)
        ThrowHttpClientException(125, nullptr);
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
    Clear();
    std::string pass;
    if (password && *password) {
        pass = Utils::ToNarrowString(std::wstring(password), true);
        if (pass.empty())
            ThrowHttpClientException(127, nullptr);
    }
    ERR_clear_error();
    EVP_PKEY* key = nullptr;
    X509* cert = nullptr;
    const int ok = PKCS12_parse(p12.get(), pass.c_str(), &key, &cert, nullptr);
    ossl::PkeyPtr keyOwner(key);
    ossl::X509Ptr certOwner(cert);
    if (ok != 1)
        ThrowHttpClientException(JEX_Err_ConsumeWrongPassword() ? 128 : 129, nullptr);
    if (!certOwner)
        ThrowHttpClientException(129, nullptr);
    if (keyOwner) {
        m_key = KeyOn(keyOwner.get());
        if (!m_key)
            ThrowHttpClientException(112, nullptr);
    }
    m_cert = std::move(certOwner);
    ParseX509();
}

void X509Certificate::ParseX509()
{
    X509* x = m_cert.get();
    if (!x)
        ThrowHttpClientException(102, L"pCert=NULL");
    m_version = static_cast<std::int32_t>(X509_get_version(x));
    m_notBefore = TimeOf(X509_get0_notBefore(x));
    m_notAfter = TimeOf(X509_get0_notAfter(x));
    if (m_notBefore < 0 || m_notAfter < 0)
        ThrowHttpClientException(111, nullptr);
    m_serial.reset(ASN1_INTEGER_to_BN(X509_get0_serialNumber(x), nullptr));
    if (!m_serial)
        ThrowHttpClientException(111, nullptr);
    m_signatureNid = X509_get_signature_nid(x);
    if (m_signatureNid == 0)
        ThrowHttpClientException(109, nullptr);
    m_subjectDer = NameDer(X509_get_subject_name(x));
    m_issuerDer = NameDer(X509_get_issuer_name(x));
    ossl::Asn1OctetPtr ski(
        static_cast<ASN1_OCTET_STRING*>(X509_get_ext_d2i(x, NID_subject_key_identifier, nullptr, nullptr)));
    if (ski)
        m_ski = Bytes(ski.get());
    ossl::AkidPtr akid(
        static_cast<AUTHORITY_KEYID*>(X509_get_ext_d2i(x, NID_authority_key_identifier, nullptr, nullptr)));
    if (akid && akid->keyid)
        m_aki = Bytes(akid->keyid);
    ossl::EkuPtr eku(static_cast<EXTENDED_KEY_USAGE*>(X509_get_ext_d2i(x, NID_ext_key_usage, nullptr, nullptr)));
    for (int i = 0; eku && i < sk_ASN1_OBJECT_num(eku.get()); ++i) {
        char buf[128] = {};
        if (OBJ_obj2txt(buf, sizeof buf, sk_ASN1_OBJECT_value(eku.get(), i), 1) <= 0)
            ThrowHttpClientException(111, nullptr);
        m_eku.emplace_back(buf);
    }
}

std::vector<unsigned char> X509Certificate::Export() const
{
    if (!m_cert)
        return {};
    const int len = i2d_X509(m_cert.get(), nullptr);
    if (len < 1)
        ThrowHttpClientException(110, nullptr);
    std::vector<unsigned char> out(static_cast<std::size_t>(len));
    unsigned char* p = out.data();
    if (i2d_X509(m_cert.get(), &p) != len)
        ThrowHttpClientException(110, nullptr);
    return out;
}

std::string X509Certificate::ExportPEM() const
{
    if (!m_cert)
        return {};
    char* pem = nullptr;
    const int rc = JEX_X509Cer_Int2PEM(m_cert.get(), &pem);
    ossl::CBufferPtr owner(pem);
    if (rc != 0 || !pem)
        ThrowHttpClientException(124, nullptr);
    return std::string(pem);
}

void X509Certificate::CheckValidity(std::uint32_t flags, const X509Certificate* issuer) const
{
    if (!m_cert)
        return;
    // Against the library clock, so that the dates can be tested.
    time_t now = static_cast<time_t>(jex::Clock::Now());
    if (X509_cmp_time(X509_get0_notBefore(m_cert.get()), &now) > 0 ||
        X509_cmp_time(X509_get0_notAfter(m_cert.get()), &now) < 0)
        ThrowHttpClientException(131, nullptr);
    if (!(flags & kCheckSignature))
        return;
    if (!issuer || !issuer->m_cert)
        ThrowHttpClientException(102, L"pIssuer=NULL");
    ossl::PkeyPtr key(X509_get_pubkey(issuer->m_cert.get()));
    if (!key)
        ThrowHttpClientException(111, nullptr);
    if (X509_verify(m_cert.get(), key.get()) != 1) {
        ERR_clear_error();
        ThrowHttpClientException(132, nullptr);
    }
}

std::string X509Certificate::GetSignatureAlgorithmName() const
{
    const char* name = m_signatureNid ? OBJ_nid2ln(m_signatureNid) : nullptr;
    return name ? std::string(name) : std::string();
}

std::string X509Certificate::GetSignatureHashName() const
{
    char name[64];
    return JEX_SignatureHashName(m_signatureNid, name, sizeof name) > 0 ? std::string(name) : std::string();
}

std::string X509Certificate::GetSerialNumberStringDec() const
{
    if (!m_serial)
        return {};
    ossl::OsslBufferPtr text(BN_bn2dec(m_serial.get()));
    if (!text)
        ThrowHttpClientException(111, nullptr);
    return static_cast<const char*>(text.get());
}

std::string X509Certificate::GetSerialNumberStringHex() const
{
    if (!m_serial)
        return {};
    ossl::OsslBufferPtr text(BN_bn2hex(m_serial.get()));
    if (!text)
        ThrowHttpClientException(111, nullptr);
    return static_cast<const char*>(text.get());
}

std::wstring X509Certificate::NameText(const X509_NAME* name, const std::vector<unsigned char>& der) const
{
    if (der.empty() || !m_cert)
        return {};
    ossl::CBufferPtr text(JEX_X509Name_Print(name, "UTF-8", 0));
    if (!text)
        ThrowHttpClientException(111, nullptr);
    return Utils::ToWideString(static_cast<const char*>(text.get()), 0, "UTF-8");
}

std::wstring X509Certificate::GetSubjectNameString() const
{
    return m_cert ? NameText(X509_get_subject_name(m_cert.get()), m_subjectDer) : std::wstring();
}

std::wstring X509Certificate::GetIssuerNameString() const
{
    return m_cert ? NameText(X509_get_issuer_name(m_cert.get()), m_issuerDer) : std::wstring();
}

std::string X509Certificate::GetSubjectKeyIdentifierHex() const
{
    return Hex(m_ski);
}

std::string X509Certificate::GetAuthorityKeyIdentifierHex() const
{
    return Hex(m_aki);
}

bool X509Certificate::IsCA() const
{
    return m_cert && X509_check_ca(m_cert.get()) > 0;
}

bool X509Certificate::IsSelfIssued() const
{
    return m_cert && X509_check_issued(m_cert.get(), m_cert.get()) == X509_V_OK;
}

bool X509Certificate::CheckPrivateKey() const
{
    if (!m_cert || !m_key || !m_key->GetPkey())
        return false;
    const bool ok = X509_check_private_key(m_cert.get(), m_key->GetPkey()) > 0;
    ERR_clear_error();
    return ok;
}

void X509Certificate::SetPrivateKey(const HttpClientKey* key)
{
    m_key.reset();
    if (key)
        m_key = KeyOn(key->GetPkey());
}

bool X509Certificate::operator==(const X509Certificate& other) const
{
    return m_cert && other.m_cert && X509_cmp(m_cert.get(), other.m_cert.get()) == 0;
}

}  // namespace JexHttpClientLib
