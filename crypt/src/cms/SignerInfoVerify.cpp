// SignedCms::SignerInfo verification: the signer's certificate, the signature
// and the message digest, the content type, the certificate chain and the
// signature time-stamps.
#include <algorithm>
#include <cstring>
#include <ctime>
#include <exception>

#include <openssl/cms.h>
#include <openssl/err.h>
#include <openssl/evp.h>

#include "crypt/src/CryptException.h"
#include "crypt/src/CryptUtils.h"
#include "crypt/src/cms/SignedCms.h"
#include "crypt/src/cms/TimeStampCheck.h"
#include "crypt/src/cms/internal/TimeStampFailure.h"
#include "crypt/src/internal/CryptOsslPtr.h"
#include "crypt/src/x509/X509Chain.h"
#include "ocsp/src/OcspException.h"
#include "tsp/src/TspException.h"

namespace JexCrypt2Lib {

namespace {

using PkeyCtxPtr = ossl::Owner<EVP_PKEY_CTX, EVP_PKEY_CTX_free>;

// Hands a chain built by a verification to its verification data.
void KeepChain(VerificationData& data, X509Chain* built)
{
    // Takes ownership of a chain handed back as a raw pointer; a null pointer is stored as an
    // empty chain.
    data.KeepChain(std::shared_ptr<const X509Chain>(built));
}

// Overload for a chain that is already shared.
void KeepChain(VerificationData& data, const std::shared_ptr<const X509Chain>& built)
{
    data.KeepChain(built);
}

// A verifier with the options of the caller and the given verify time.
VerifierCades VerifierAt(const VerifierCms& options, std::int64_t verifyTime)
{
    // Copies all of the caller's options and overrides only verifyTime.
    VerifierCades verifier(options);
    verifier.verifyTime = verifyTime;
    return verifier;
}

// RFC 5652 allows these signed attributes a single value: a signer that
// carries more is malformed, whichever value would have been read.
bool SingleValued(const CMS_SignerInfo* pSigner, int nid)
{
    // Every occurrence must hold exactly one value. An attribute that is absent passes here; only
    // occurrences with zero or several values fail.
    for (int i = -1; (i = CMS_signed_get_attr_by_NID(pSigner, nid, i)) >= 0;)
        if (X509_ATTRIBUTE_count(CMS_signed_get_attr(pSigner, i)) != 1)
            return false;
    return true;
}

}  // namespace

// A certificate bound at parse time wins without looking at certs. Otherwise every entry is
// scanned and the last one that matches the signer identifier is returned. A null X509 anywhere in
// the list throws 102, even after a match. Returns null when nothing matches or the list is empty.
X509* SignedCms::SignerInfo::FindSignerCertificate(CMS_SignerInfo* pSigner,
                                                   const std::vector<X509Certificate>* certs) const
{
    if (!pSigner) {
        m_log.WriteError(L"FindSignerCertificate: Signer is not present.");
        ThrowCryptException(138, L"");
    }
    if (!m_signerCertificate.IsEmpty())
        return m_signerCertificate.GetX509();
    if (!certs || certs->empty())
        return nullptr;
    X509* found = nullptr;
    for (const X509Certificate& cert : *certs) {
        if (!cert.GetX509()) {
            m_log.WriteError(L"FindSignerCertificate: cert.GetX509()=NULL");
            ThrowCryptException(102, L"verifier.GetSignerCertificates().GetX509()==NULL");
        }
        if (CMS_SignerInfo_cert_cmp(pSigner, cert.GetX509()) == 0)
            found = cert.GetX509();
    }
    return found;
}

// Shared guards: a null signer or a null digest logs the caller's line and throws 101.
void SignedCms::SignerInfo::RequireSignerAndDigest(const CMS_SignerInfo* pSigner, const unsigned char* digest,
                                                   const wchar_t* noSignerLine, const wchar_t* noDigestLine) const
{
    if (!pSigner) {
        m_log.WriteError(noSignerLine);
        ThrowCryptException(101, L"SignedCms::SignerInfo - pSigner = NULL");
    }
    if (!digest) {
        m_log.WriteError(noDigestLine);
        ThrowCryptException(101, L"SignedCms::SignerInfo - pContentDigest = NULL");
    }
}

// Rejects a multi-valued contentType, messageDigest or signingTime with 114 before any
// cryptography. It then checks the signature over the signed attributes when there are any, and
// finally hands the content digest to VerifyContent.
void SignedCms::SignerInfo::VerifySignature(CMS_SignerInfo* pSigner, const unsigned char* digest,
                                            std::size_t length) const
{
    m_log.WriteDebug(L"VerifySignature()");
    RequireSignerAndDigest(pSigner, digest, L"VerifySignature: pSigner is null",
                           L"VerifySignature: pContentDigest is null");
    const struct {
        int nid;
        const wchar_t* line;
    } singleValued[] = {
        {NID_pkcs9_contentType, L"VerifySignature: Signed attribute contentType does not hold exactly one value."},
        {NID_pkcs9_messageDigest, L"VerifySignature: Signed attribute messageDigest does not hold exactly one value."},
        {NID_pkcs9_signingTime, L"VerifySignature: Signed attribute signingTime does not hold exactly one value."},
    };
    for (const auto& attr : singleValued) {
        if (!SingleValued(pSigner, attr.nid)) {
            m_log.WriteError(attr.line);
            ThrowCryptException(114, L"");
        }
    }
    // Clears OpenSSL's error queue first, so a failure logs only the errors of this check.
    ERR_clear_error();
    // Without signed attributes nothing is verified here; VerifyContent verifies the signature
    // directly over the digest.
    if (CMS_signed_get_attr_count(pSigner) > 0 && SignedCms::VerifySignedAttributes(pSigner) <= 0) {
        m_log.LogOpenSslErrors("VerifySignature: CmsSignerInfoVerify failed.");
        ThrowCryptException(140, L"");
    }
    VerifyContent(pSigner, digest, length);
}

void SignedCms::SignerInfo::VerifyContent(CMS_SignerInfo* pSigner, const unsigned char* digest,
                                          std::size_t length) const
{
    m_log.WriteDebug(L"VerifyContent()");
    RequireSignerAndDigest(pSigner, digest, L"VerifyContent: pSigner is null",
                           L"VerifyContent: pContentDigest is null");

    // No signed attributes means the signature covers the content digest itself, so it is checked
    // with the signer's key. Without a key the context stays null and the call throws 101.
    if (CMS_signed_get_attr_count(pSigner) <= 0) {
        X509_ALGOR* digestAlg = nullptr;
        EVP_PKEY* pkey = nullptr;
        CMS_SignerInfo_get0_algs(pSigner, &pkey, nullptr, &digestAlg, nullptr);
        if (!digestAlg) {
            m_log.WriteError(L"VerifyContent: Digest algorithm is null.");
            ThrowCryptException(114, L"");
        }
        const EVP_MD* md = EVP_get_digestbyobj(digestAlg->algorithm);
        if (!md) {
            m_log.WriteError(L"VerifyContent: Unknown digest algorithm.");
            ThrowCryptException(113, L"");
        }
        PkeyCtxPtr pctx(pkey ? EVP_PKEY_CTX_new(pkey, nullptr) : nullptr);
        if (!pctx || EVP_PKEY_verify_init(pctx.get()) <= 0) {
            m_log.LogOpenSslErrors("VerifyContent: EVP_PKEY_verify_init failed.");
            ThrowCryptException(101, L"");
        }
        // Tells the key context which digest the given bytes were made with.
        if (EVP_PKEY_CTX_set_signature_md(pctx.get(), md) <= 0) {
            m_log.LogOpenSslErrors("VerifyContent: EVP_PKEY_CTX_set_signature_md() failed.");
            ThrowCryptException(101, L"");
        }
        // An RSASSA-PSS signature verifies with the parameters its
        // signatureAlgorithm names, as over signed attributes.
        const int type = EVP_PKEY_get_base_id(pkey);
        if ((type == EVP_PKEY_RSA || type == EVP_PKEY_RSA_PSS) && SignedCms::RsaVerifyHook(pSigner, pctx.get()) != 1) {
            m_log.LogOpenSslErrors("VerifyContent: Signature algorithm parameters rejected.");
            ThrowCryptException(122, L"");
        }
        const ASN1_OCTET_STRING* sig = CMS_SignerInfo_get0_signature(pSigner);
        // EVP_PKEY_verify checks the signature against the precomputed digest and length, not
        // against the content.
        if (!sig || !sig->data ||
            EVP_PKEY_verify(pctx.get(), sig->data, static_cast<std::size_t>(sig->length), digest, length) <= 0) {
            m_log.LogOpenSslErrors("VerifyContent: EVP_PKEY_verify() failed.");
            ThrowCryptException(122, L"");
        }
        return;
    }

    // With signed attributes, the signature was already checked in VerifySignature; here only the
    // stored messageDigest is compared. A lastpos of -3 makes OpenSSL require exactly one such
    // attribute with exactly one OCTET STRING value, otherwise it returns null (114).
    ASN1_OBJECT* messageDigestOid = OBJ_nid2obj(NID_pkcs9_messageDigest);
    const ASN1_OCTET_STRING* stored = static_cast<const ASN1_OCTET_STRING*>(
        CMS_signed_get0_data_by_OBJ(pSigner, messageDigestOid, -3, V_ASN1_OCTET_STRING));
    if (!stored) {
        m_log.WriteError(L"VerifyContent: Error reading message digest attribute.");
        ThrowCryptException(114, L"");
    }
    // Lengths must match first. For example, a 32-byte stored value against a 48-byte computed
    // digest throws 136 before any byte comparison.
    if (static_cast<std::size_t>(stored->length) != length) {
        m_log.WriteError(L"VerifyContent: Message digest attribute wrong length.");
        ThrowCryptException(136, L"");
    }
    if (length != 0 && std::memcmp(stored->data, digest, length) != 0) {
        m_log.WriteError(L"VerifyContent: Message digest compare failed.");
        ThrowCryptException(136, L"");
    }
}

// Compares the contentType parsed at construction with the CMS content type text exactly. A signer
// without the attribute throws 141 instead of matching anything.
void SignedCms::SignerInfo::VerifyContentType(const std::string& contentType) const
{
    m_log.WriteDebugF(L"VerifyContentType(OID:%ls)", ToWideString(contentType, "UTF-8").c_str());
    if (m_contentType.empty()) {
        m_log.WriteError(L"VerifyContentType: SignerInfo.contentType is empty");
        ThrowCryptException(141, L"");
    }
    if (m_contentType != contentType) {
        m_log.WriteError(L"VerifyContentType: SignerInfo.contentType not equals CMS contentType");
        ThrowCryptException(143, L"");
    }
}

// The verification data is created once and reused, with its time and chain overwritten on each
// call. A null or zero verifyTime means the current time. Any option other than 2 is passed to
// Verify as 1. The built chain is kept whether Verify returns or throws.
void SignedCms::SignerInfo::VerifySignerCertificate(X509* cert, int verifyOption, const std::int64_t* verifyTime,
                                                    X509ChainPolicy* policy)
{
    const X509Certificate certificate = ParsedCertificate(cert);  // shares the signer's X509
    if (!m_certVerification)
        m_certVerification = std::make_unique<VerificationData>();
    const std::int64_t when =
        (verifyTime && *verifyTime != 0) ? *verifyTime : static_cast<std::int64_t>(std::time(nullptr));
    m_certVerification->SetTime(&when);
    X509Chain* built = nullptr;
    try {
        certificate.Verify(verifyOption == 2 ? 2 : 1, &when, nullptr, policy, &built);
    } catch (...) {
        KeepChain(*m_certVerification, built);
        throw;
    }
    KeepChain(*m_certVerification, built);
}

// Replaces any earlier time-stamp verification data with a fresh one at the options' time, then
// keeps the token and verifies it over data. genTime is passed through to the token verifier. An
// empty attribute value throws 102.
void SignedCms::SignerInfo::VerifyTimeStamp(const TimeStampAttribute& attr, const std::vector<unsigned char>& data,
                                            const VerifierCms& options, std::int64_t* genTime)
{
    m_log.WriteDebug(L"VerifyTimeStamp()");
    if (attr.GetValue().empty()) {
        m_log.WriteError(L"VerifyTimeStamp: Bad parameter - attr.GetValue() is empty");
        ThrowCryptException(102, L"SignedCms::SignerInfo - attr.GetValue().IsEmpty()");
    }
    m_tsVerification = std::make_unique<TimeStampVerificationData>();
    m_tsVerification->SetTime(&options.verifyTime);
    m_tsVerification->KeepTimeStamp(attr.GetSharedTimeStamp());
    std::shared_ptr<const X509Chain> built;
    try {
        cmsseam::VerifyTimeStampToken(attr.GetTimeStamp(), data, VerifierCades(options), genTime, built);
    } catch (...) {
        KeepChain(*m_tsVerification, built);
        throw;
    }
    KeepChain(*m_tsVerification, built);
}

// Verifies the token already held in data over the signature bytes, then stores the chain it built
// in data, whether verification succeeds or throws. No generation time is requested.
void SignedCms::SignerInfo::VerifySignatureTimeStamp(TimeStampVerificationData* data,
                                                     const std::vector<unsigned char>& signature,
                                                     const VerifierCms& options)
{
    m_log.WriteDebug(L"VerifySignatureTimeStamp()");
    if (!data) {
        m_log.WriteError(L"VerifySignatureTimeStamp: Bad parameter - data == NULL");
        ThrowCryptException(102, L"VerifyArchiveTimeStamp - tsDataValidation == NULL");
    }
    const std::int64_t dataTime = data->GetTime() ? *data->GetTime() : 0;
    if (m_log.IsDebugEnabled())
        m_log.WriteDebugF(L"VerifySignatureTimeStamp(VerifyTime: %ls)",
                          TimeToString(dataTime, "%d.%m.%Y %H:%M:%S", false).c_str());
    if (!data->GetTimeStamp()) {
        m_log.WriteError(L"VerifySignatureTimeStamp: Bad parameter - data->timestamp == NULL");
        ThrowCryptException(102, L"VerifySignatureTimeStamp - data->timestamp == NULL");
    }
    // Cleared first, so a token that fails before building a chain does not leave an earlier
    // token's chain behind.
    data->SetChain(nullptr);
    // The data's time is the time to verify at; the caller's options give it
    // when the data holds none.
    const VerifierCades verifier = VerifierAt(options, dataTime != 0 ? dataTime : options.verifyTime);
    std::shared_ptr<const X509Chain> built;
    try {
        cmsseam::VerifyTimeStampToken(*data->GetTimeStamp(), signature, verifier, nullptr, built);
    } catch (...) {
        KeepChain(*data, built);
        throw;
    }
    KeepChain(*data, built);
}

// Tries the tokens newest first; the first one that verifies ends the search, and its generation
// time is written to *time. Failures are gathered in failure, which is cleared after a success
// before it reaches ThrowTimeStampFailure. No signature, or no attributes at all, throws before
// any token is tried.
void SignedCms::SignerInfo::VerifySignatureTimeStamps(std::vector<TimeStampAttribute>& attrs,
                                                      const VerifierCms& options, std::int64_t* time)
{
    m_log.WriteDebug(L"VerifySignatureTimeStamps()");
    if (attrs.empty()) {
        m_log.WriteError(L"VerifySignatureTimeStamps: Bad parameter - attrs is empty");
        ThrowCryptException(102, L"SignedCms::SignerInfo - attrs.IsEmpty()");
    }
    if (m_signature.empty()) {
        m_log.WriteError(L"VerifySignatureTimeStamps: No signature data.");
        ThrowCryptException(122, L"");
    }
    // The verification data is reused across calls. Its time comes from the caller and may be
    // null.
    if (!m_tsVerification)
        m_tsVerification = std::make_unique<TimeStampVerificationData>();
    m_tsVerification->SetTime(time);

    // Sorts ascending by generation time, so the reverse loop below goes newest first. stable_sort
    // keeps tokens with equal times in attribute order. The caller's vector is reordered in place.
    std::stable_sort(attrs.begin(), attrs.end(), [](const TimeStampAttribute& a, const TimeStampAttribute& b) {
        return TimeStampAttribute::CompareGenTime(&a, &b) < 0;
    });

    cmsseam::TimeStampFailure failure;
    bool tried = false;
    for (auto it = attrs.rbegin(); it != attrs.rend(); ++it) {
        if (it->GetValue().empty())
            continue;
        // Each token is stored in the data before it is tried. After a loop with no success, the
        // data holds the last token tried, which is the oldest one with a value.
        m_tsVerification->KeepTimeStamp(it->GetSharedTimeStamp());
        tried = true;
        if (cmsseam::TryTimeStamp([&] { VerifySignatureTimeStamp(m_tsVerification.get(), m_signature, options); },
                                  failure)) {
            failure.Clear();
            break;
        }
    }
    // Attributes without a value prove nothing: with no token tried there is
    // no time-stamp to report.
    if (!tried) {
        m_tsVerification->SetTimeStamp(nullptr);
        m_log.WriteError(L"VerifySignatureTimeStamps: No time-stamp token to verify.");
        ThrowTimeStampException(102, L"SignedCms::SignerInfo - attrs hold no token");
    }
    cmsseam::ThrowTimeStampFailure(failure);
    // *time is written only after ThrowTimeStampFailure has returned, and only when a token is
    // held.
    if (time && m_tsVerification->GetTimeStamp())
        *time = m_tsVerification->GetTimeStamp()->GetGenTime();
}

}  // namespace JexCrypt2Lib
