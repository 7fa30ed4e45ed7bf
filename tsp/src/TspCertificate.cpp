#include "tsp/src/TspCertificate.h"

#include <cstring>

#include "common/src/jex_common.h"
#include "openssl_ext/src/jex_name.h"
#include "openssl_ext/src/jex_sighash.h"
#include "tsp/src/TspException.h"

namespace JexTsp2Lib {

namespace {

using ItemsPtr = std::unique_ptr<JEX_X509NAME_ITEM*, ossl::Free<JEX_X509Name_FreeItems>>;
using Asn1GenTimePtr = std::unique_ptr<ASN1_GENERALIZEDTIME, ossl::Free<ASN1_GENERALIZEDTIME_free>>;

// Certificate times go through their GeneralizedTime text; -1 when unreadable.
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
        return {};
    ossl::OsslBufferPtr owner(der);
    return std::vector<unsigned char>(der, der + len);
}

std::string OidText(const ASN1_OBJECT* obj)
{
    char buf[128] = {};
    const int len = OBJ_obj2txt(buf, sizeof buf, obj, 1);
    return len > 0 && len < static_cast<int>(sizeof buf) ? std::string(buf) : std::string();
}

}  // namespace

// ---- TspName ---------------------------------------------------------------

TspName::TspName() = default;

TspName::TspName(const X509_NAME* name)
{
    if (!name)
        ThrowTspException(102, L"pName=NULL");
    Parse(name);
}

TspName::TspName(const TspName& other)
{
    *this = other;
}

TspName& TspName::operator=(const TspName& other)
{
    if (this == &other)
        return *this;
    m_name.reset(other.m_name ? X509_NAME_dup(other.m_name.get()) : nullptr);
    country = other.country;
    stateOrProvince = other.stateOrProvince;
    locality = other.locality;
    organization = other.organization;
    organizationalUnit = other.organizationalUnit;
    commonName = other.commonName;
    serialNumber = other.serialNumber;
    email = other.email;
    return *this;
}

TspName::~TspName() = default;

void TspName::Clear()
{
    m_name.reset();
    country.clear();
    stateOrProvince.clear();
    locality.clear();
    organization.clear();
    organizationalUnit.clear();
    commonName.clear();
    serialNumber.clear();
    email.clear();
}

void TspName::Parse(const X509_NAME* name)
{
    m_name.reset(X509_NAME_dup(name));
    ItemsPtr items(JEX_X509Name_GetItems(name, "UTF-8", ' '));
    if (!items)
        ThrowTspException(114, L"pNameValues=NULL");
    static const char kSerialPrefix[] = "JEX - ";
    for (JEX_X509NAME_ITEM** it = items.get(); *it; ++it) {
        const std::string oid = (*it)->oid ? (*it)->oid : "";
        const char* value = (*it)->value ? (*it)->value : "";
        if (oid == "2.5.4.5") {
            // Only the maker's own serial numbers are shown, without the prefix.
            if (std::strncmp(value, kSerialPrefix, 6) == 0)
                serialNumber = ToWideString(value + 6, "UTF-8");
            continue;
        }
        std::wstring* target = nullptr;
        if (oid == "2.5.4.6")
            target = &country;
        else if (oid == "2.5.4.8")
            target = &stateOrProvince;
        else if (oid == "2.5.4.7")
            target = &locality;
        else if (oid == "2.5.4.10")
            target = &organization;
        else if (oid == "2.5.4.11")
            target = &organizationalUnit;
        else if (oid == "2.5.4.3")
            target = &commonName;
        else if (oid == "1.2.840.113549.1.9.1")
            target = &email;
        if (target)
            *target = ToWideString(value, "UTF-8");
    }
}

// ---- TspCertificate --------------------------------------------------------

TspCertificate::TspCertificate() : m_log(L"TspCertificate")
{
}

TspCertificate::TspCertificate(const TspCertificate& other) : m_log(L"TspCertificate")
{
    CopyFrom(other);
}

TspCertificate& TspCertificate::operator=(const TspCertificate& other)
{
    if (this != &other)
        CopyFrom(other);
    return *this;
}

TspCertificate::~TspCertificate() = default;

void TspCertificate::CopyFrom(const TspCertificate& other)
{
    if (this == &other)
        return;
    Clear();
    m_cert.reset(other.m_cert ? X509_dup(other.m_cert.get()) : nullptr);
    m_version = other.m_version;
    m_notBefore = other.m_notBefore;
    m_notAfter = other.m_notAfter;
    m_serial.reset(other.m_serial ? BN_dup(other.m_serial.get()) : nullptr);
    m_signatureNid = other.m_signatureNid;
    m_subject = other.m_subject;
    m_issuer = other.m_issuer;
    m_subjectDer = other.m_subjectDer;
    m_issuerDer = other.m_issuerDer;
    m_ski = other.m_ski;
    m_aki = other.m_aki;
    m_keyUsage = other.m_keyUsage;
    m_eku = other.m_eku;
    m_policies = other.m_policies;
    m_ocspUri = other.m_ocspUri;
}

void TspCertificate::Clear()
{
    m_cert.reset();
    m_version = 0;
    m_notBefore = 0;
    m_notAfter = 0;
    m_serial.reset();
    m_signatureNid = 0;
    m_subject.Clear();
    m_issuer.Clear();
    m_subjectDer.clear();
    m_issuerDer.clear();
    m_ski.clear();
    m_aki.clear();
    m_keyUsage = 0;
    m_eku.clear();
    m_policies.clear();
    m_ocspUri.clear();
}

void TspCertificate::Fail(const wchar_t* logText, int code, const wchar_t* detail) const
{
    if (logText)
        m_log.WriteError(logText);
    ThrowTspException(code, detail);
}

void TspCertificate::ImportX509(const X509* cert)
{
    if (!cert)
        Fail(L"ImportX509: pCert is NULL", 102, L"pCert=NULL");
    Clear();
    m_cert.reset(X509_dup(const_cast<X509*>(cert)));
    if (!m_cert)
        Fail(L"Import: X509_dup() failed.", 114, nullptr);
    ParseX509();
}

void TspCertificate::ParseX509()
{
    X509* x = m_cert.get();
    if (!x)
        Fail(L"ParseX509: pCert is NULL.", 102, L"pCert=NULL");
    m_version = static_cast<std::int32_t>(X509_get_version(x));
    m_notBefore = TimeOf(X509_get0_notBefore(x));
    if (m_notBefore < 0)
        Fail(L"ParseX509: Parsing notBefore failed.", 114, nullptr);
    m_notAfter = TimeOf(X509_get0_notAfter(x));
    if (m_notAfter < 0)
        Fail(L"ParseX509: Parsing notAfter failed.", 114, nullptr);
    m_serial.reset(ASN1_INTEGER_to_BN(X509_get0_serialNumber(x), nullptr));
    if (!m_serial)
        Fail(L"ParseX509: Parsing serial number failed.", 114, nullptr);
    m_signatureNid = X509_get_signature_nid(x);
    if (m_signatureNid == 0)
        Fail(L"ParseX509: Parsing signature algorithm failed.", 112, nullptr);
    try {
        m_subject = TspName(X509_get_subject_name(x));
    } catch (const TspException&) {
        Fail(L"ParseX509: Parsing subject DN failed.", 114, nullptr);
    }
    m_subjectDer = NameDer(X509_get_subject_name(x));
    if (m_subjectDer.empty())
        Fail(L"ParseX509: Parsing subject raw data failed.", 114, nullptr);
    try {
        m_issuer = TspName(X509_get_issuer_name(x));
    } catch (const TspException&) {
        Fail(L"ParseX509: Parsing issuer DN failed.", 114, nullptr);
    }
    m_issuerDer = NameDer(X509_get_issuer_name(x));
    if (m_issuerDer.empty())
        Fail(L"ParseX509: Parsing issuer raw data failed.", 114, nullptr);
    for (int i = 0; i < X509_get_ext_count(x); ++i)
        ParseExtension(X509_get_ext(x, i));
}

void TspCertificate::ParseExtension(X509_EXTENSION* ext)
{
    const int nid = OBJ_obj2nid(X509_EXTENSION_get_object(ext));
    const ASN1_OCTET_STRING* data = X509_EXTENSION_get_data(ext);
    if (!data)
        ThrowTspException(114, nullptr);
    const unsigned char* p = ASN1_STRING_get0_data(data);
    const long len = ASN1_STRING_length(data);
    switch (nid) {
    case NID_subject_key_identifier: {
        ossl::Asn1OctetPtr ski(d2i_ASN1_OCTET_STRING(nullptr, &p, len));
        if (ski) {
            const unsigned char* b = ASN1_STRING_get0_data(ski.get());
            m_ski.assign(b, b + ASN1_STRING_length(ski.get()));
        }
        break;
    }
    case NID_key_usage: {
        ossl::Asn1BitPtr bits(d2i_ASN1_BIT_STRING(nullptr, &p, len));
        if (!bits)
            break;
        static const std::uint32_t kBits[9] = {tspKuDigitalSignature, tspKuNonRepudiation, tspKuKeyEncipherment,
                                               tspKuDataEncipherment, tspKuKeyAgreement,   tspKuKeyCertSign,
                                               tspKuCrlSign,          tspKuEncipherOnly,   tspKuDecipherOnly};
        for (int n = 0; n < 9; ++n) {
            if (ASN1_BIT_STRING_get_bit(bits.get(), n))
                m_keyUsage |= kBits[n];
        }
        break;
    }
    case NID_certificate_policies: {
        ossl::PoliciesPtr policies(d2i_CERTIFICATEPOLICIES(nullptr, &p, len));
        for (int i = 0; policies && i < sk_POLICYINFO_num(policies.get()); ++i) {
            const std::string oid = OidText(sk_POLICYINFO_value(policies.get(), i)->policyid);
            if (oid.empty())
                ThrowTspException(114, nullptr);
            m_policies.push_back(oid);
        }
        break;
    }
    case NID_authority_key_identifier: {
        ossl::AkidPtr akid(d2i_AUTHORITY_KEYID(nullptr, &p, len));
        if (akid && akid->keyid) {
            const unsigned char* b = ASN1_STRING_get0_data(akid->keyid);
            m_aki.assign(b, b + ASN1_STRING_length(akid->keyid));
        }
        break;
    }
    case NID_ext_key_usage: {
        ossl::EkuPtr eku(d2i_EXTENDED_KEY_USAGE(nullptr, &p, len));
        for (int i = 0; eku && i < sk_ASN1_OBJECT_num(eku.get()); ++i) {
            const std::string oid = OidText(sk_ASN1_OBJECT_value(eku.get(), i));
            if (oid.empty())
                ThrowTspException(114, nullptr);
            m_eku.push_back(oid);
        }
        break;
    }
    case NID_info_access: {
        ossl::AiaPtr aia(d2i_AUTHORITY_INFO_ACCESS(nullptr, &p, len));
        for (int i = 0; aia && i < sk_ACCESS_DESCRIPTION_num(aia.get()); ++i) {
            const ACCESS_DESCRIPTION* ad = sk_ACCESS_DESCRIPTION_value(aia.get(), i);
            if (OBJ_obj2nid(ad->method) != NID_ad_OCSP || ad->location->type != GEN_URI)
                continue;
            const ASN1_IA5STRING* uri = ad->location->d.uniformResourceIdentifier;
            // The last OCSP location wins.
            m_ocspUri.assign(reinterpret_cast<const char*>(ASN1_STRING_get0_data(uri)),
                             static_cast<std::size_t>(ASN1_STRING_length(uri)));
        }
        break;
    }
    default:
        break;
    }
}

std::wstring TspCertificate::GetSubjectStringX500(unsigned long flags) const
{
    if (m_subjectDer.empty() || !m_cert)
        return {};
    ossl::CBufferPtr text(JEX_X509Name_Print(X509_get_subject_name(m_cert.get()), "UTF-8", flags));
    if (!text)
        Fail(L"GetSubjectStringX500: JEX_X509Name_Print() failed.", 114, nullptr);
    return ToWideString(static_cast<const char*>(text.get()), "UTF-8");
}

std::string TspCertificate::GetSignatureHashName() const
{
    char name[64];
    return JEX_SignatureHashName(m_signatureNid, name, sizeof name) > 0 ? std::string(name) : std::string();
}

}  // namespace JexTsp2Lib
