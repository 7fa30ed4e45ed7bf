/*
 * Reads an OpenSSL certificate's fields into a CertificateData record and serves them through
 * Certificate's getters. ReadCommonFields runs ReadBasicFields first, then the subject and issuer
 * names as DER, then the optional key identifier and key purpose extensions. Each field that
 * cannot be read is reported by calling fail with the CertStep for that field, and the readers go
 * on to the next field after fail returns. Getters fall back to shared empty containers when the
 * certificate holds no record.
 */
#include "certcore/Certificate.h"

#include <ctime>

#include <openssl/asn1.h>
#include <openssl/x509v3.h>

#include "openssl_ext/src/jex_sighash.h"

namespace certcore {

namespace {

// Getters return const references, so the no-record case needs empties that outlive the call; a
// returned temporary would dangle.
const std::vector<unsigned char> kNoBytes;
const std::vector<std::string> kNoTexts;

}  // namespace

CertificateData::~CertificateData() = default;

std::int64_t CertificateTime(const ASN1_TIME* time)
{
    // UTCTime years read as 1950..2049; times before 1970 are refused.
    std::tm parts{};
    // Returns -1 on a parse failure, and also for any time before 1970, because timegm gives a
    // negative count there. For example, 19691231235959Z gives -1 from timegm, while 700101000001Z
    // gives 1.
    if (ASN1_TIME_to_tm(time, &parts) != 1)
        return -1;
    const time_t t = timegm(&parts);
    return t < 0 ? -1 : static_cast<std::int64_t>(t);
}

std::vector<unsigned char> NameDer(const X509_NAME* name)
{
    unsigned char* der = nullptr;
    // With a null output pointer, i2d allocates the buffer; the owner frees it after the bytes are
    // copied.
    const int len = i2d_X509_NAME(name, &der);
    if (len <= 0)
        return {};
    ossl::OsslBufferPtr owner(der);
    return std::vector<unsigned char>(der, der + len);
}

std::vector<unsigned char> Bytes(const ASN1_STRING* s)
{
    const unsigned char* b = ASN1_STRING_get0_data(s);
    return std::vector<unsigned char>(b, b + ASN1_STRING_length(s));
}

ossl::X509Ptr ShareX509(const X509* cert)
{
    // X509_up_ref takes a non-const pointer. The extra reference is released by the returned
    // owner, so the caller's own reference stays intact. A null input or a failed up-ref gives
    // nullptr.
    X509* x = const_cast<X509*>(cert);
    if (!x || X509_up_ref(x) != 1)
        return nullptr;
    return ossl::X509Ptr(x);
}

void ReadBasicFields(CertificateData& data, const CertFailure& fail)
{
    X509* x = data.cert.get();
    // This is the zero-based stored value, so a v3 certificate reads as 2.
    data.version = static_cast<std::int32_t>(X509_get_version(x));
    data.notBefore = CertificateTime(X509_get0_notBefore(x));
    if (data.notBefore < 0)
        fail(CertStep::NotBefore);
    data.notAfter = CertificateTime(X509_get0_notAfter(x));
    if (data.notAfter < 0)
        fail(CertStep::NotAfter);
    // With a null target the call allocates a new BIGNUM, and reset takes ownership of it.
    data.serial.reset(ASN1_INTEGER_to_BN(X509_get0_serialNumber(x), nullptr));
    if (!data.serial)
        fail(CertStep::Serial);
    data.signatureNid = X509_get_signature_nid(x);
    // Zero is NID_undef, which is what comes back for a signature algorithm OpenSSL does not know.
    if (data.signatureNid == 0)
        fail(CertStep::SignatureAlgorithm);
}

void ReadNameDer(const X509_NAME* name, std::vector<unsigned char>& out, CertStep step, const CertFailure& fail)
{
    out = NameDer(name);
    // An encoded Name is never zero bytes (even an empty one is 30 00), so an empty result can
    // only mean the encoding failed.
    if (out.empty())
        fail(step);
}

void ReadCommonFields(CertificateData& data, const CertFailure& fail)
{
    X509* x = data.cert.get();
    ReadBasicFields(data, fail);
    ReadNameDer(X509_get_subject_name(x), data.subjectDer, CertStep::SubjectDer, fail);
    ReadNameDer(X509_get_issuer_name(x), data.issuerDer, CertStep::IssuerDer, fail);
    // A missing extension decodes to null, which leaves ski and aki as they were. For the
    // authority identifier, only the keyIdentifier form is read.
    ossl::Asn1OctetPtr ski(
        static_cast<ASN1_OCTET_STRING*>(X509_get_ext_d2i(x, NID_subject_key_identifier, nullptr, nullptr)));
    if (ski)
        data.ski = Bytes(ski.get());
    ossl::AkidPtr akid(
        static_cast<AUTHORITY_KEYID*>(X509_get_ext_d2i(x, NID_authority_key_identifier, nullptr, nullptr)));
    if (akid && akid->keyid)
        data.aki = Bytes(akid->keyid);
    ossl::EkuPtr eku(static_cast<EXTENDED_KEY_USAGE*>(X509_get_ext_d2i(x, NID_ext_key_usage, nullptr, nullptr)));
    for (int i = 0; eku && i < sk_ASN1_OBJECT_num(eku.get()); ++i) {
        char buf[128] = {};
        // The flag 1 asks for the dotted OID, such as 1.3.6.1.5.5.7.3.1, not a short name. On
        // failure the still-empty buffer is appended as well.
        if (OBJ_obj2txt(buf, sizeof buf, sk_ASN1_OBJECT_value(eku.get(), i), 1) <= 0)
            fail(CertStep::KeyPurpose);
        data.eku.emplace_back(buf);
    }
}

Certificate::Certificate() = default;
Certificate::Certificate(const Certificate& other) = default;
Certificate& Certificate::operator=(const Certificate& other) = default;
Certificate::~Certificate() = default;

const std::vector<unsigned char>& Certificate::GetSubjectDer() const
{
    return m_data ? m_data->subjectDer : kNoBytes;
}

const std::vector<unsigned char>& Certificate::GetIssuerDer() const
{
    return m_data ? m_data->issuerDer : kNoBytes;
}

const std::vector<unsigned char>& Certificate::GetSubjectKeyIdentifier() const
{
    return m_data ? m_data->ski : kNoBytes;
}

const std::vector<unsigned char>& Certificate::GetAuthorityKeyIdentifier() const
{
    return m_data ? m_data->aki : kNoBytes;
}

const std::vector<std::string>& Certificate::GetExtendedKeyUsages() const
{
    return m_data ? m_data->eku : kNoTexts;
}

std::string Certificate::GetSignatureHashName() const
{
    char name[64];
    // Gives an empty string when the hash name lookup returns zero or less.
    return JEX_SignatureHashName(GetSignatureNid(), name, sizeof name) > 0 ? std::string(name) : std::string();
}

}  // namespace certcore
