/*
 * Turns an X509 certificate into the fields the time-stamp library shows. ImportX509 keeps the
 * certificate in a fresh Data record. ParseX509 then fills the core's basic fields, the subject
 * and issuer both as TspName and as DER, and finally walks every extension through ParseExtension.
 * The record sits behind the base class's shared pointer, so copies and assignments share one
 * parsed record, and Clear only drops this object's reference. Getters on an empty certificate
 * return static empty values instead of failing, and parse failures are logged and thrown as code
 * 114, or 112 for the signature algorithm.
 */
#include "tsp/src/TspCertificate.h"

#include <cstring>

#include "openssl_ext/src/jex_name.h"
#include "tsp/src/TspException.h"

namespace JexTsp2Lib {

namespace {

using ItemsPtr = std::unique_ptr<JEX_X509NAME_ITEM*, ossl::Free<JEX_X509Name_FreeItems>>;

// Gives the dotted numeric form of an OID, because the last argument 1 forbids short names. It is
// empty when conversion fails or when the text would need 128 or more bytes, and callers treat
// that as a parse error.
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
    // Duplicates the held X509_NAME so that each TspName owns its own copy; a null source leaves
    // this one null.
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

// Reads the name as a null-terminated array of OID/UTF-8 value pairs. Each recognised OID is
// copied into its field, so a repeated attribute keeps its last value, and unrecognised OIDs are
// skipped.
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
        // For example, "JEX - 1234" becomes L"1234" and "ABC" is dropped; either way a
        // serialNumber never reaches the table below.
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
        // target stays null for any OID the table does not list, so those attributes are ignored.
        if (target)
            *target = ToWideString(value, "UTF-8");
    }
}

// ---- TspCertificate --------------------------------------------------------

struct TspCertificate::Data : certcore::CertificateData {
    TspName subject;
    TspName issuer;
    // TspKeyUsage flags ORed together; it stays 0 when the extension is absent or unreadable.
    std::uint32_t keyUsage = 0;
    std::vector<std::string> policies;
    // Empty when the certificate names no OCSP location.
    std::string ocspUri;
};

namespace {

// Static empties that the getters return by reference, so callers get a valid reference even when
// no certificate is held.
const TspName kNoName;
const std::vector<std::string> kNoTexts;
const std::string kNoText;

}  // namespace

TspCertificate::TspCertificate() : m_log(L"TspCertificate")
{
}

// The base copy shares the other's parsed record, while the logger is created anew rather than
// copied.
TspCertificate::TspCertificate(const TspCertificate& other) : certcore::Certificate(other), m_log(L"TspCertificate")
{
}

TspCertificate& TspCertificate::operator=(const TspCertificate& other)
{
    if (this != &other)
        CopyFrom(other);
    return *this;
}

TspCertificate::~TspCertificate() = default;

// Shares the other's record pointer without reparsing; m_log is left as it is.
void TspCertificate::CopyFrom(const TspCertificate& other)
{
    if (this != &other)
        m_data = other.m_data;
}

void TspCertificate::Clear()
{
    m_data.reset();
}

// The downcast assumes m_data holds a Data, as ImportX509 stores it.
const TspCertificate::Data* TspCertificate::Fields() const
{
    return static_cast<const Data*>(m_data.get());
}

const TspName& TspCertificate::GetSubject() const
{
    return m_data ? Fields()->subject : kNoName;
}

const TspName& TspCertificate::GetIssuer() const
{
    return m_data ? Fields()->issuer : kNoName;
}

std::uint32_t TspCertificate::GetKeyUsage() const
{
    return m_data ? Fields()->keyUsage : 0;
}

const std::vector<std::string>& TspCertificate::GetPolicies() const
{
    return m_data ? Fields()->policies : kNoTexts;
}

const std::string& TspCertificate::GetOcspUri() const
{
    return m_data ? Fields()->ocspUri : kNoText;
}

// Logs only when text is given, then always throws; the callback switch below relies on this
// instead of using break.
void TspCertificate::Fail(const wchar_t* logText, int code, const wchar_t* detail) const
{
    if (logText)
        m_log.WriteError(logText);
    ThrowTspException(code, detail);
}

void TspCertificate::ImportX509(const X509* cert)
{
    // The null check comes before Clear, so a null certificate leaves any previously imported one
    // held.
    if (!cert)
        Fail(L"ImportX509: pCert is NULL", 102, L"pCert=NULL");
    Clear();
    // A failed parse leaves what it read, as the fields were filled in order.
    auto data = std::make_shared<Data>();
    data->cert = certcore::ShareX509(cert);
    if (!data->cert)
        Fail(L"Import: X509_dup() failed.", 114, nullptr);
    // The record is published before parsing, so a throw leaves the partial record held, and
    // complete is set only once every step has returned.
    m_data = data;
    ParseX509(*data);
    data->complete = true;
}

void TspCertificate::ParseX509(Data& data)
{
    X509* x = data.cert.get();
    // ReadBasicFields reports a failing step through this callback; every case throws, so none
    // falls through, and unlisted steps give 112.
    certcore::ReadBasicFields(data, [this](certcore::CertStep step) {
        switch (step) {
        case certcore::CertStep::NotBefore:
            Fail(L"ParseX509: Parsing notBefore failed.", 114, nullptr);
        case certcore::CertStep::NotAfter:
            Fail(L"ParseX509: Parsing notAfter failed.", 114, nullptr);
        case certcore::CertStep::Serial:
            Fail(L"ParseX509: Parsing serial number failed.", 114, nullptr);
        default:
            Fail(L"ParseX509: Parsing signature algorithm failed.", 112, nullptr);
        }
    });
    // TspName's own errors (102 for a null name, 114 for unreadable attributes) are replaced by
    // 114 with this log text.
    try {
        data.subject = TspName(X509_get_subject_name(x));
    } catch (const TspException&) {
        Fail(L"ParseX509: Parsing subject DN failed.", 114, nullptr);
    }
    data.subjectDer = certcore::NameDer(X509_get_subject_name(x));
    if (data.subjectDer.empty())
        Fail(L"ParseX509: Parsing subject raw data failed.", 114, nullptr);
    try {
        data.issuer = TspName(X509_get_issuer_name(x));
    } catch (const TspException&) {
        Fail(L"ParseX509: Parsing issuer DN failed.", 114, nullptr);
    }
    data.issuerDer = certcore::NameDer(X509_get_issuer_name(x));
    if (data.issuerDer.empty())
        Fail(L"ParseX509: Parsing issuer raw data failed.", 114, nullptr);
    // Extensions are handled in order, and the first one that throws aborts the whole import.
    for (int i = 0; i < X509_get_ext_count(x); ++i)
        ParseExtension(data, X509_get_ext(x, i));
}

// Most unreadable extension values are simply ignored, but a policy or extended-key-usage OID that
// cannot be turned into text throws 114. A missing value throws 114 for every extension, whatever
// its NID.
void TspCertificate::ParseExtension(Data& data, X509_EXTENSION* ext)
{
    const int nid = OBJ_obj2nid(X509_EXTENSION_get_object(ext));
    const ASN1_OCTET_STRING* value = X509_EXTENSION_get_data(ext);
    if (!value)
        ThrowTspException(114, nullptr);
    // p points at the extension's inner DER, which each case decodes exactly once.
    const unsigned char* p = ASN1_STRING_get0_data(value);
    const long len = ASN1_STRING_length(value);
    switch (nid) {
    case NID_subject_key_identifier: {
        ossl::Asn1OctetPtr ski(d2i_ASN1_OCTET_STRING(nullptr, &p, len));
        if (ski)
            data.ski = certcore::Bytes(ski.get());
        break;
    }
    case NID_key_usage: {
        ossl::Asn1BitPtr bits(d2i_ASN1_BIT_STRING(nullptr, &p, len));
        if (!bits)
            break;
        // Index n is the DER bit number: bit 0 (digitalSignature) maps to 0x80 and bit 8
        // (decipherOnly) to 0x8000. For example, bits 0 and 5 set give 0x80 | 0x04 = 0x84.
        static const std::uint32_t kBits[9] = {tspKuDigitalSignature, tspKuNonRepudiation, tspKuKeyEncipherment,
                                               tspKuDataEncipherment, tspKuKeyAgreement,   tspKuKeyCertSign,
                                               tspKuCrlSign,          tspKuEncipherOnly,   tspKuDecipherOnly};
        for (int n = 0; n < 9; ++n) {
            if (ASN1_BIT_STRING_get_bit(bits.get(), n))
                data.keyUsage |= kBits[n];
        }
        break;
    }
    case NID_certificate_policies: {
        ossl::PoliciesPtr policies(d2i_CERTIFICATEPOLICIES(nullptr, &p, len));
        // A failed decode leaves the list untouched, because the loop tests the pointer first.
        for (int i = 0; policies && i < sk_POLICYINFO_num(policies.get()); ++i) {
            const std::string oid = OidText(sk_POLICYINFO_value(policies.get(), i)->policyid);
            if (oid.empty())
                ThrowTspException(114, nullptr);
            data.policies.push_back(oid);
        }
        break;
    }
    case NID_authority_key_identifier: {
        ossl::AkidPtr akid(d2i_AUTHORITY_KEYID(nullptr, &p, len));
        // Only the keyIdentifier form is taken; an identifier given only by issuer and serial
        // leaves aki unchanged.
        if (akid && akid->keyid)
            data.aki = certcore::Bytes(akid->keyid);
        break;
    }
    case NID_ext_key_usage: {
        ossl::EkuPtr eku(d2i_EXTENDED_KEY_USAGE(nullptr, &p, len));
        for (int i = 0; eku && i < sk_ASN1_OBJECT_num(eku.get()); ++i) {
            const std::string oid = OidText(sk_ASN1_OBJECT_value(eku.get(), i));
            if (oid.empty())
                ThrowTspException(114, nullptr);
            data.eku.push_back(oid);
        }
        break;
    }
    case NID_info_access: {
        ossl::AiaPtr aia(d2i_AUTHORITY_INFO_ACCESS(nullptr, &p, len));
        for (int i = 0; aia && i < sk_ACCESS_DESCRIPTION_num(aia.get()); ++i) {
            const ACCESS_DESCRIPTION* ad = sk_ACCESS_DESCRIPTION_value(aia.get(), i);
            // Only OCSP entries with a URI location count; every other access method and name type
            // is skipped.
            if (OBJ_obj2nid(ad->method) != NID_ad_OCSP || ad->location->type != GEN_URI)
                continue;
            const ASN1_IA5STRING* uri = ad->location->d.uniformResourceIdentifier;
            // The last OCSP location wins.
            data.ocspUri.assign(reinterpret_cast<const char*>(ASN1_STRING_get0_data(uri)),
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
    // Returns empty when no certificate is held; flags go to JEX_X509Name_Print unchanged.
    if (GetSubjectDer().empty() || !GetX509())
        return {};
    ossl::CBufferPtr text(JEX_X509Name_Print(X509_get_subject_name(GetX509()), "UTF-8", flags));
    if (!text)
        Fail(L"GetSubjectStringX500: JEX_X509Name_Print() failed.", 114, nullptr);
    return ToWideString(static_cast<const char*>(text.get()), "UTF-8");
}

}  // namespace JexTsp2Lib
