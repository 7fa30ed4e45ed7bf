#include "ocsp/src/OcspCertificate.h"

#include "common/src/jex_common.h"
#include "ocsp/src/OcspException.h"

namespace JexOcsp2Lib {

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
        ThrowOcspException(111, nullptr);
    ossl::OsslBufferPtr owner(der);
    return std::vector<unsigned char>(der, der + len);
}

std::vector<unsigned char> Bytes(const ASN1_STRING* s)
{
    const unsigned char* b = ASN1_STRING_get0_data(s);
    return std::vector<unsigned char>(b, b + ASN1_STRING_length(s));
}

}  // namespace

OcspCertificate::OcspCertificate(const X509* cert)
{
    if (!cert)
        ThrowOcspException(102, L"pCert=NULL");
    m_cert.reset(X509_dup(const_cast<X509*>(cert)));
    if (!m_cert)
        ThrowOcspException(111, nullptr);
    ParseX509();
}

OcspCertificate::OcspCertificate(const OcspCertificate& other) : OcspCertificate(other.m_cert.get())
{
}

OcspCertificate& OcspCertificate::operator=(const OcspCertificate& other)
{
    if (this != &other) {
        OcspCertificate copy(other);
        Clear();
        m_cert = std::move(copy.m_cert);
        ParseX509();
    }
    return *this;
}

OcspCertificate::~OcspCertificate() = default;

void OcspCertificate::Clear()
{
    m_cert.reset();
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

void OcspCertificate::ParseX509()
{
    X509* x = m_cert.get();
    if (!x)
        ThrowOcspException(102, L"pCert=NULL");
    m_version = static_cast<std::int32_t>(X509_get_version(x));
    m_notBefore = TimeOf(X509_get0_notBefore(x));
    if (m_notBefore < 0)
        ThrowOcspException(111, nullptr);
    m_notAfter = TimeOf(X509_get0_notAfter(x));
    if (m_notAfter < 0)
        ThrowOcspException(111, nullptr);
    m_serial.reset(ASN1_INTEGER_to_BN(X509_get0_serialNumber(x), nullptr));
    if (!m_serial)
        ThrowOcspException(111, nullptr);
    m_signatureNid = X509_get_signature_nid(x);
    if (m_signatureNid == 0)
        ThrowOcspException(109, nullptr);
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
        const int len = OBJ_obj2txt(buf, sizeof buf, sk_ASN1_OBJECT_value(eku.get(), i), 1);
        if (len <= 0)
            ThrowOcspException(111, nullptr);
        m_eku.emplace_back(buf);
    }
}

}  // namespace JexOcsp2Lib
