// Adders and finders over the held message: certificates, CRLs and OCSP
// responses (the latter as "other" revocation information, RFC 5940).
#include <openssl/cms.h>

#include "crypt/src/CryptException.h"
#include "crypt/src/cms/SignedCms.h"
#include "crypt/src/cms/internal/CmsAsn1.h"
#include "crypt/src/internal/CryptOsslPtr.h"
#include "crypt/src/x509/X509Store.h"

namespace JexCrypt2Lib {

namespace {

// Format OID written into otherRevInfoFormat and compared by plain string equality in
// FindOcspResponse, so a match needs the decoded view to hold the same dotted form.
constexpr const char* kOidOcspResponse = "1.3.6.1.5.5.7.16.2";

// CMS_get1_certs returns a new stack holding a reference to each certificate, so both the stack
// and those references are released.
struct CertStackFree {
    void operator()(STACK_OF(X509) * s) const { sk_X509_pop_free(s, X509_free); }
};
struct CrlStackFree {
    void operator()(STACK_OF(X509_CRL) * s) const { sk_X509_CRL_pop_free(s, X509_CRL_free); }
};

}  // namespace

// Logs errorLine and throws 102 when there is no message or it is not SignedData; the adders call
// it after ReadSigned so that the CMS add calls only ever get a signed message.
void SignedCms::RequireMessage(const wchar_t* errorLine) const
{
    if (!m_pCms || OBJ_obj2nid(CMS_get0_type(m_pCms)) != NID_pkcs7_signed) {
        m_log.WriteError(errorLine);
        ThrowCryptException(102, L"SignedCms - pCms=NULL");
    }
}

// A null certificate throws even without a message, while a missing message just gives false;
// X509_cmp compares by content, so an equal certificate from another object counts as present.
bool SignedCms::FindCertificate(const X509Certificate& cert) const
{
    ReadSigned();
    if (!cert.GetX509()) {
        m_log.WriteError(L"FindCertificate: Bad parameter - cert.GetX509() is null");
        ThrowCryptException(102, L"SignedCms - cert.GetX509()=NULL");
    }
    if (!m_pCms)
        return false;
    std::unique_ptr<STACK_OF(X509), CertStackFree> certs(CMS_get1_certs(m_pCms));
    // The stack can be null when OpenSSL returns none, which the loop guard treats as empty.
    for (int i = 0; certs && i < sk_X509_num(certs.get()); ++i)
        if (X509_cmp(sk_X509_value(certs.get(), i), cert.GetX509()) == 0)
            return true;
    return false;
}

// Each added certificate is found by the next check, so duplicates within certs collapse: [A, A]
// adds A once. ParseCertificates runs once, only if something was added.
void SignedCms::AddCertificates(const std::vector<X509Certificate>& certs)
{
    ReadSigned();
    RequireMessage(L"AddCertificates: no message");
    bool added = false;
    for (const X509Certificate& cert : certs) {
        if (FindCertificate(cert))
            continue;
        if (!CMS_add1_cert(m_pCms, cert.GetX509())) {
            m_log.WriteError(L"AddCertificates: CMS_add1_cert failed");
            ThrowCryptException(101, L"CMS_add1_cert");
        }
        added = true;
    }
    if (added)
        ParseCertificates(m_pCms);
}

bool SignedCms::FindCrl(const X509Crl& crl) const
{
    ReadSigned();
    if (!crl.GetX509Crl()) {
        m_log.WriteError(L"FindCrl: Bad parameter - crl.GetX509Crl() is null");
        ThrowCryptException(102, L"SignedCms - crl.GetX509Crl()=NULL");
    }
    if (!m_pCms)
        return false;
    std::unique_ptr<STACK_OF(X509_CRL), CrlStackFree> crls(CMS_get1_crls(m_pCms));
    for (int i = 0; crls && i < sk_X509_CRL_num(crls.get()); ++i)
        if (CrlsMatch(sk_X509_CRL_value(crls.get(), i), crl.GetX509Crl()))
            return true;
    return false;
}

// Same pattern as AddCertificates: present or repeated CRLs are skipped and ParseCrls runs only
// after at least one add.
void SignedCms::AddCrls(const std::vector<X509Crl>& crls)
{
    ReadSigned();
    RequireMessage(L"AddCrls: no message");
    bool added = false;
    for (const X509Crl& crl : crls) {
        if (FindCrl(crl))
            continue;
        if (!CMS_add1_crl(m_pCms, crl.GetX509Crl())) {
            m_log.WriteError(L"AddCrls: CMS_add1_crl failed");
            ThrowCryptException(101, L"CMS_add1_crl");
        }
        added = true;
    }
    if (added)
        ParseCrls(m_pCms);
}

// Decodes the message's DER again on each call, so the result reflects choices added since the
// last parse.
std::vector<std::vector<unsigned char>> SignedCms::GetRevocationInfoChoices() const
{
    ReadSigned();
    return cmsasn1::ReadSignedData(m_pCms).revocationInfoChoices;
}

// Maps the signer pointer to its index in SignerInfos and returns the decoded entry at that index;
// an unknown signer, no message, or an index past the vector (signer 2 with two entries) yields
// the shared empty vector.
const std::vector<std::vector<unsigned char>>& SignedCms::GetDecodedUnsignedAttributes(
    const CMS_SignerInfo* signer) const
{
    ReadSigned();
    // Function-local static so the returned reference stays valid after the call.
    static const std::vector<std::vector<unsigned char>> none;
    STACK_OF(CMS_SignerInfo)* signers = m_pCms ? CMS_get0_SignerInfos(m_pCms) : nullptr;
    for (int i = 0; signers && i < sk_CMS_SignerInfo_num(signers); ++i)
        if (sk_CMS_SignerInfo_value(signers, i) == signer)
            return static_cast<std::size_t>(i) < m_decodedUnsignedAttributes.size()
                       ? m_decodedUnsignedAttributes[static_cast<std::size_t>(i)]
                       : none;
    return none;
}

// Unlike FindCertificate, a missing or non-signed message gives false without throwing; a response
// matches only by OID and exact DER bytes, so a differently encoded equal response is not found.
bool SignedCms::FindOcspResponse(const JexOcsp2Lib::OcspResponse& response) const
{
    ReadSigned();
    if (!m_pCms || OBJ_obj2nid(CMS_get0_type(m_pCms)) != NID_pkcs7_signed)
        return false;
    const cmsasn1::SignedDataView view = cmsasn1::ReadSignedData(m_pCms);
    const std::vector<unsigned char> encoded = response.GetEncoded();
    for (const auto& other : view.otherRevocationInfo)
        if (other.format == kOidOcspResponse && other.otherRevInfo == encoded)
            return true;
    return false;
}

void SignedCms::AddOcspResponses(const std::vector<JexOcsp2Lib::OcspResponse>& responses)
{
    ReadSigned();
    RequireMessage(L"AddOcspResponses: no message");
    bool added = false;
    for (const JexOcsp2Lib::OcspResponse& response : responses) {
        // Only responseStatus 0 (successful) may be embedded; responses earlier in the vector stay
        // added when a later one throws.
        if (response.GetStatus() != 0) {
            m_log.WriteError(
                L"AddOcspResponses: Invalid OCSP response status. The responseStatus field must be successful.");
            ThrowCryptException(152, L"");
        }
        if (FindOcspResponse(response))
            continue;
        AddOtherRevocationInfo(response.GetEncoded());
        // Read back from the message's DER: a choice the encoder does not
        // write as the one built here must not pass as added.
        if (!FindOcspResponse(response)) {
            m_log.WriteError(L"AddOcspResponses: CMS_add0_RevocationInfoChoice failed");
            ThrowCryptException(101, L"CMS_add0_RevocationInfoChoice");
        }
        added = true;
    }
    if (added)
        ParseOcspResponses(m_pCms);
}

void SignedCms::AddOtherRevocationInfo(const std::vector<unsigned char>& response)
{
    // OpenSSL 3.0 hands out a new RevocationInfoChoice but keeps its type
    // private. Its layout is the selector followed by the pointer of the
    // chosen alternative; "other" (1) holds an OtherRevocationInfoFormat,
    // which is freed and encoded with OpenSSL's own template of the same
    // two fields. Filling the choice in place keeps the message, and with
    // it the parsed signers that point into it.
    struct RevocationChoiceLayout {
        int type;
        CMS_OtherRevocationInfoFormat* other;
    };
    constexpr int kChoiceOther = 1;

    ossl::Owner<CMS_OtherRevocationInfoFormat, CMS_OtherRevocationInfoFormat_free> other(
        CMS_OtherRevocationInfoFormat_new());
    const unsigned char* p = response.data();
    if (other) {
        // The freshly made format already holds an object, released before it is replaced.
        ASN1_OBJECT_free(other->otherRevInfoFormat);
        // Flag 1 makes OBJ_txt2obj accept only the dotted numeric form, with no name lookup.
        other->otherRevInfoFormat = OBJ_txt2obj(kOidOcspResponse, 1);
        other->otherRevInfo =
            response.empty() ? nullptr : d2i_ASN1_TYPE(nullptr, &p, static_cast<long>(response.size()));
    }
    // An OCSPResponse is a SEQUENCE, so any other decoded type is refused before the message is
    // touched.
    if (!other || !other->otherRevInfoFormat || !other->otherRevInfo || other->otherRevInfo->type != V_ASN1_SEQUENCE) {
        m_log.WriteError(L"AddOcspResponses: the OCSP response is not one DER SEQUENCE");
        ThrowCryptException(101, L"CMS_add0_RevocationInfoChoice");
    }
    // The new choice is appended to the message's set and owned by it; on failure the Owner frees
    // the format.
    CMS_RevocationInfoChoice* choice = CMS_add0_RevocationInfoChoice(m_pCms);
    if (!choice) {
        m_log.LogOpenSslErrors("AddOcspResponses: CMS_add0_RevocationInfoChoice failed");
        ThrowCryptException(101, L"CMS_add0_RevocationInfoChoice");
    }
    auto* layout = reinterpret_cast<RevocationChoiceLayout*>(choice);
    // release hands the format to the choice, so the Owner no longer frees it; AddOcspResponses
    // then reads the DER back to confirm the choice.
    layout->other = other.release();
    layout->type = kChoiceOther;
}

// Builds a fresh view from the message's DER and passes it to the overload that parses OCSP
// responses from a view.
void SignedCms::ParseOcspResponses(CMS_ContentInfo* pCms)
{
    const cmsasn1::SignedDataView view = cmsasn1::ReadSignedData(pCms);
    ParseOcspResponses(view);
}

}  // namespace JexCrypt2Lib
