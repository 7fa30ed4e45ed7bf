// SignedCades::SignerInfo verification: the signature checks whose first
// failure is held, then the signer's certificate and the signature policy,
// the ESS signing-certificate check and the loading of the policy.
#include <memory>

#include <openssl/objects.h>

#include "crypt/src/CryptException.h"
#include "crypt/src/CryptHash.h"
#include "crypt/src/JexCrypt2.h"
#include "crypt/src/cades/SignedCades.h"
#include "crypt/src/cades/internal/AttributeUtil.h"
#include "crypt/src/x509/ExceptionHolder.h"
#include "crypt/src/x509/HoldFirstFailure.h"
#include "crypt/src/x509/X509ChainPolicy.h"
#include "crypt/src/x509/X509Name.h"
#include "crypt/src/x509/X509Store.h"
#include "ocsp/src/OcspException.h"
#include "tsp/src/TspException.h"

namespace JexCrypt2Lib {

using namespace cades;

namespace {

// Verifies one signer against a digest of the content. The signature, content type, ESS signing
// certificate, policy loading and signature time stamps run in order. A failure is held in an
// ExceptionHolder and skips the later steps of that block. The signer-certificate chain and the
// loaded policy are then checked in any case, and a held failure is raised ahead of any later one.
// m_verificationFlags collects a bit for each step that passed.
constexpr const char* kOidTstInfo = "1.2.840.113549.1.9.16.1.4";
// OpenSSL's purpose identifier of time-stamp signing.
constexpr std::int32_t kPurposeTimeStampSign = 9;

// Runs one check of the first block; keeps the first failure. false when it failed.
template <typename F>
bool Held(ExceptionHolder& held, F&& check)
{
    return HoldFirstFailure(held, std::forward<F>(check));
}

}  // namespace

bool SignedCades::SignerInfo::VerifySignedPart(ExceptionHolder& held, const VerifierCades& verifier,
                                               const std::vector<unsigned char>& digest,
                                               const X509Certificate& certificate, bool isTimeStampToken,
                                               X509MemoryStore& policyTrustStore, X509ChainPolicy& chainPolicy)
{
    // The bits set here are 1 for the signature, 4 for the content type and 0x10 for the signing
    // certificate. Bit 8 marks time stamps and bit 2 the chain, both set in VerifyDigest.
    if (!Held(held, [&] { VerifySignature(m_pSigner, digest); }))
        return false;
    m_verificationFlags |= 1;
    if (!Held(held, [&] { VerifyContentType(m_parent->GetContentType()); }))
        return false;
    m_verificationFlags |= 4;
    if (!Held(held, [&] { VerifySigningCert(m_signingCertificate, &certificate); }))
        return false;
    m_verificationFlags |= 0x10;
    return Held(held, [&] {
        // A policy is loaded only when the signer names one, the verifier asks for the check and
        // the content is not a time-stamp token. Otherwise m_loadedPolicy is cleared, so the
        // policy check in VerifyDigest is skipped.
        if (m_hasPolicy && verifier.verifyPolicy && !isTimeStampToken) {
            m_loadedPolicy = LoadSignaturePolicy(verifier, policyTrustStore, chainPolicy);
            m_certVerification->SetSignaturePolicy(m_loadedPolicy);
        } else {
            m_loadedPolicy = nullptr;
        }
    });
}

std::vector<unsigned char> SignedCades::SignerInfo::DigestContentToVerify(const LoggerInterfaceHandle& log) const
{
    log.WriteInfo(L"Verify()");
    if (!m_pSigner) {
        log.WriteError(L"Verify: Signer is not present.");
        ThrowCryptException(138, L"");
    }
    const std::vector<unsigned char>& content = m_parent->GetContent();
    // Detached signatures need content set. Attached empty content is simply hashed.
    if (m_parent->IsDetached() && content.empty()) {
        log.WriteError(L"Verify: Signed content not set - m_aContent is empty");
        ThrowCryptException(121, L"");
    }
    // The digest uses the signer's own digest algorithm.
    CryptHash hash(CryptHash::FromNid(m_nHashAlgorithm));
    hash.Update(content);
    std::vector<unsigned char> digest;
    hash.Final(digest);
    return digest;
}

void SignedCades::SignerInfo::Verify(const VerifierCades& verifier, int level)
{
    const std::vector<unsigned char> digest = DigestContentToVerify(m_cadesLog);
    VerifyDigest(verifier, digest, level);
}

void SignedCades::SignerInfo::VerifyDigest(const VerifierCades& verifier, const std::vector<unsigned char>& digest,
                                           int level)
{
    if (m_cadesLog.IsInfoEnabled())
        m_cadesLog.WriteInfoF(
            L"VerifyDigest(Signer:%ls VerifyOption:%d)",
            m_signerCertificate.IsEmpty()
                ? L""
                : m_signerCertificate.GetSubjectNameString(X509Certificate::kIssuerPrintFlags).c_str(),
            verifier.verifyOption);
    m_verificationFlags = 0;
    // A zero verifier time means the current time, and a zero level means the signer's parsed
    // form.
    const std::int64_t verifyTime = verifier.verifyTime != 0 ? verifier.verifyTime : Now();
    if (level == 0)
        level = m_form;
    if (!m_pSigner) {
        m_cadesLog.WriteError(L"VerifyDigest: Signer is not present.");
        ThrowCryptException(138, L"");
    }
    if (digest.empty()) {
        m_cadesLog.WriteError(L"VerifyDigest: Content hash is empty");
        ThrowCryptException(121, L"");
    }

    m_certVerification = std::make_unique<VerificationData>();
    m_tsVerification.reset();
    // Time stamps are checked only above the EPES level and only when the signer has any.
    const bool withTimeStamps = level > cptCadesEpes && !m_timeStamps.empty();
    if (withTimeStamps)
        m_tsVerification = std::make_unique<TimeStampVerificationData>();
    m_loadedPolicy = nullptr;

    X509* signerCert = nullptr;
    CMS_SignerInfo_get0_algs(m_pSigner, nullptr, &signerCert, nullptr, nullptr);
    // When the SignerInfo carries no certificate, one is searched for among the verifier's
    // certificates.
    if (!signerCert)
        signerCert = FindSignerCertificate(m_pSigner, &verifier.signerCertificates);
    if (!signerCert) {
        m_cadesLog.WriteError(L"VerifyDigest: Signer's certificate not found.");
        ThrowCryptException(139, L"");
    }
    // Set on the SignerInfo so the later checks use the same certificate.
    CMS_SignerInfo_set1_signer_cert(m_pSigner, signerCert);
    const X509Certificate certificate = ParsedCertificate(signerCert, &verifier.signerCertificates);
    if (m_signerCertificate.IsEmpty())
        m_signerCertificate = certificate;

    const bool isTimeStampToken = m_parent->GetContentType() == kOidTstInfo;

    // The trust store a policy's trust point goes into, and the chain
    // policy its settings go into: both made for this verification only,
    // so that a signature never changes what the caller's policy holds.
    X509MemoryStore policyTrustStore;
    X509ChainPolicy chainPolicy = verifier.chainPolicy ? *verifier.chainPolicy : X509ChainPolicy();

    ExceptionHolder held;
    // Invoked at once, so that each early return skips the rest of the first block.
    [&] {
        if (!Held(held, [&] {
                if (digest.empty())
                    ThrowCryptException(121, L"");
            }))
            return;
        if (!VerifySignedPart(held, verifier, digest, certificate, isTimeStampToken, policyTrustStore, chainPolicy))
            return;
        if (withTimeStamps) {
            if (!Held(held, [&] {
                    std::int64_t stampTime = verifyTime;
                    VerifySignatureTimeStamps(m_timeStamps, verifier, &stampTime);
                }))
                return;
            m_verificationFlags |= 8;
        }
    }();

    try {
        // The purpose is set only on the local chain policy copy.
        if (isTimeStampToken)
            chainPolicy.SetPurpose(kPurposeTimeStampSign);
        if (verifier.verifyOption == VerifierCms::cptVerifyIssuerSignature ||
            verifier.verifyOption == VerifierCms::cptVerifyWholeChain) {
            // The chain is checked only for the issuer-signature and whole-chain options, and bit
            // 2 records success.
            VerifySignerCertificate(signerCert, verifier.verifyOption, &verifyTime, &chainPolicy);
            m_verificationFlags |= 2;
        }
        if (m_loadedPolicy)
            VerifyAgainstPolicy(*m_loadedPolicy, verifier, verifyTime);
    } catch (...) {
        // A failure held from the first block is raised before this exception, so the earliest
        // failure is the one reported.
        held.Raise();
        throw;
    }
    held.Raise();
}

}  // namespace JexCrypt2Lib
