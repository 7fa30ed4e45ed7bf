// SignedCades2 verification up to a baseline level: the signature checks
// whose first failure is held, the archive time-stamps v3 and the signature
// time-stamps, each of which lowers the proof-of-existence (POE) times in a
// ValidationDataStore, then the signer's chain built at the POE time of the
// signature value, and the signature policy.
#include <algorithm>
#include <exception>
#include <memory>
#include <string>

#include <openssl/cms.h>
#include <openssl/objects.h>

#include "crypt/src/CryptException.h"
#include "crypt/src/CryptHash.h"
#include "crypt/src/CryptUtils.h"
#include "crypt/src/JexCrypt2.h"
#include "crypt/src/cades/CadesStructures.h"
#include "crypt/src/cades/SignedCades2.h"
#include "crypt/src/cades/VerifierTimeStamp.h"
#include "crypt/src/cms/internal/TimeStampFailure.h"
#include "crypt/src/internal/CryptOsslPtr.h"
#include "crypt/src/x509/ExceptionHolder.h"
#include "crypt/src/x509/HoldFirstFailure.h"
#include "crypt/src/x509/X509Chain.h"
#include "crypt/src/x509/X509ChainPolicy.h"
#include "crypt/src/x509/X509Store.h"
#include "ocsp/src/OcspException.h"
#include "tsp/src/TspException.h"

namespace JexCrypt2Lib {

namespace {

// Compared with the parent's content type to tell a signer of a time-stamp token: such a signer
// needs no signing-time attribute, and its chain is built for time-stamp signing.
constexpr const char* kOidTstInfo = "1.2.840.113549.1.9.16.1.4";
// OpenSSL's purpose identifier of time-stamp signing.
constexpr std::int32_t kPurposeTimeStampSign = 9;
// Day, month, year and time, used only for log lines.
constexpr const char* kTimeFormat = "%d.%m.%Y %H:%M:%S";

// Runs one check of the first block; keeps the first failure. false when it failed.
template <typename F>
bool Held(ExceptionHolder& held, F&& check)
{
    return HoldFirstFailure(held, std::forward<F>(check));
}

std::wstring TimeText(std::int64_t t)
{
    return TimeToString(t, kTimeFormat, false);
}

// The build-mode flags the verification reads. Without a chain policy those
// of a default one apply, the same policy the chain is then built under.
std::uint32_t BuildFlags(const VerifierCades& verifier)
{
    return verifier.chainPolicy ? verifier.chainPolicy->GetChainBuildMode() : X509ChainPolicy().GetChainBuildMode();
}

// Two passes: the first i2d call with a null buffer measures the encoding, and the second writes
// it and advances p. An empty result means the object could not be encoded;
// BuildArchiveTimeStampMessage turns that into 108.
std::vector<unsigned char> ObjectDer(const ASN1_OBJECT* object)
{
    const int len = i2d_ASN1_OBJECT(object, nullptr);
    if (len < 1)
        return {};
    std::vector<unsigned char> out(static_cast<std::size_t>(len));
    unsigned char* p = out.data();
    i2d_ASN1_OBJECT(object, &p);
    return out;
}

// Verifies data's token against message under a copy of verifier whose
// verify time is the data's; the TSA chain goes into data, also after a
// failure. decoded: the token already read as a message, or null.
void VerifyTokenAtDataTime(TimeStampVerificationData& data, const VerifierCades& verifier, ValidationDataStore* store,
                           const std::vector<unsigned char>& message, SignedCades2* decoded = nullptr)
{
    // The chain is cleared first, so a record reused from an earlier verification never shows its
    // old chain.
    data.SetChain(nullptr);
    VerifierTimeStamp tokenVerifier(data.GetTimeStamp());
    VerifierCades atTime(verifier);
    // The copy leaves the caller's verifier untouched; a record without a time passes 0 as the
    // verify time.
    atTime.verifyTime = data.GetTime() ? *data.GetTime() : 0;
    std::shared_ptr<const X509Chain> chain;
    // The chain is kept on both paths, so a failed check still shows how far the TSA chain was
    // built.
    try {
        if (decoded)
            tokenVerifier.Verify(message, atTime, store, *decoded, chain);
        else
            tokenVerifier.Verify(message, atTime, store, chain);
    } catch (...) {
        data.KeepChain(chain);
        throw;
    }
    data.KeepChain(chain);
}

void SortOldestFirst(std::vector<TimeStampAttribute>& attrs)
{
    // stable_sort keeps attribute order among equal genTimes. The caller's vector is reordered in
    // place, so the signer's own lists stay sorted oldest first after a verification.
    std::stable_sort(attrs.begin(), attrs.end(), [](const TimeStampAttribute& a, const TimeStampAttribute& b) {
        return TimeStampAttribute::CompareGenTime(&a, &b) < 0;
    });
}

// What Verify and VerifyDigest check of the message before any signer;
// what names the caller in the log.
void CheckVerifiable(const LoggerInterfaceHandle& log, const std::wstring& what, const VerifierCades& verifier,
                     bool hasCms, bool hasSigners)
{
    // The info line is written before the checks, so a refused call is logged too; a missing
    // message (115) is reported before missing signers (138).
    log.WriteInfoF((what + L"(VerifyOption:%d)").c_str(), verifier.verifyOption);
    if (!hasCms) {
        log.WriteError((what + L": CMS not present - m_pCms is null").c_str());
        ThrowCryptException(115, L"");
    }
    if (!hasSigners) {
        log.WriteError((what + L": Signer is not present.").c_str());
        ThrowCryptException(138, L"");
    }
}

}  // namespace

// ---- the message ----------------------------------------------------------

void SignedCades2::Verify(const VerifierCades& verifier, ValidationDataStore* store, int level)
{
    CheckVerifiable(m_cades2Log, L"Verify", verifier, m_pCms != nullptr, GetSignerCount() != 0);
    // Signers are verified in list order; the first that throws ends the loop, and later signers
    // keep the records of their previous verification.
    for (SignerInfo& signer : *m_pvSigners2)
        signer.Verify(verifier, store, level);
}

void SignedCades2::Verify(const VerifierCades& verifier, int level)
{
    // Without a store, each signer collects its POE times in a store made for its own
    // verification.
    Verify(verifier, nullptr, level);
}

void SignedCades2::VerifyDigest(const std::vector<unsigned char>& digest, const VerifierCades& verifier,
                                ValidationDataStore* store, int level)
{
    CheckVerifiable(m_cades2Log, L"VerifyDigest", verifier, m_pCms != nullptr, GetSignerCount() != 0);
    for (SignerInfo& signer : *m_pvSigners2)
        signer.VerifyDigest(digest, verifier, store, level);
}

void SignedCades2::VerifyDigest(const VerifierCades& verifier, const std::vector<unsigned char>& digest, int level)
{
    VerifyDigest(digest, verifier, nullptr, level);
}

// ---- one signer -----------------------------------------------------------

void SignedCades2::SignerInfo::Verify(const VerifierCades& verifier, ValidationDataStore* store, int level)
{
    const std::vector<unsigned char> digest = DigestContentToVerify(m_cades2Log);
    VerifyDigest(digest, verifier, store, level);
}

void SignedCades2::SignerInfo::VerifyDigest(const std::vector<unsigned char>& digest, const VerifierCades& verifier,
                                            ValidationDataStore* store, int level)
{
    // 0 means now. The preconditions come before the records are reset, so a refused call leaves
    // the previous verification's records in place.
    const std::int64_t verifyTime = verifier.verifyTime != 0 ? verifier.verifyTime : Now();
    CheckVerifyPreconditions(verifier, verifyTime);
    level = ResetVerificationRecords(level);

    const std::uint32_t buildFlags = BuildFlags(verifier);
    X509* signerCert = TakeCertificateToVerify(verifier, store, buildFlags);
    const X509Certificate certificate = ParsedCertificate(signerCert, &verifier.signerCertificates);
    // A certificate the signer already held is kept; only a signer without one adopts the
    // certificate found here.
    if (m_signerCertificate.IsEmpty())
        m_signerCertificate = certificate;

    std::unique_ptr<ValidationDataStore> ownStore;
    ValidationDataStore* poeStore = PoeStoreOf(store, buildFlags, ownStore);
    // Every seeded item starts with the verify time as its POE; time-stamps that verify later
    // lower those times.
    SeedStore(*poeStore, certificate, level, verifyTime, buildFlags);

    const bool isTimeStampToken = m_parent->GetContentType() == kOidTstInfo;
    // The trust store a policy's trust point goes into and the chain policy
    // its settings go into: both made for this verification only, so that a
    // signature never changes what the caller's policy holds.
    X509MemoryStore policyTrustStore;
    X509ChainPolicy chainPolicy = verifier.chainPolicy ? *verifier.chainPolicy : X509ChainPolicy();

    // The first failure of the signed part and the time-stamps is held, not thrown, so the chain
    // and policy are still checked. Example: a bad signature value with a good chain throws the
    // signature failure at the end; if the chain fails as well, the held signature failure is the
    // one raised.
    ExceptionHolder held;
    VerifySignedPartAndTimeStamps(held, verifier, digest, certificate, level, isTimeStampToken, poeStore,
                                  policyTrustStore, chainPolicy);
    VerifyChainAndPolicy(held, verifier, verifyTime, isTimeStampToken, *poeStore, chainPolicy);
    // The held failure, if any, is thrown only after the chain and policy have run.
    held.Raise();
}

void SignedCades2::SignerInfo::CheckVerifyPreconditions(const VerifierCades& verifier, std::int64_t verifyTime) const
{
    if (m_cades2Log.IsInfoEnabled())
        m_cades2Log.WriteInfoF(
            L"VerifyDigest(Signer:%ls VerifyOption:%d VerifyTime: %ls)",
            m_signerCertificate.IsEmpty()
                ? L""
                : m_signerCertificate.GetSubjectNameString(X509Certificate::kIssuerPrintFlags).c_str(),
            verifier.verifyOption, TimeText(verifyTime).c_str());
    if (verifier.verifyOption == VerifierCms::cptVerifyWholeChain && !verifier.chainPolicy) {
        m_cades2Log.WriteError(
            L"VerifyDigest: GetVerifyOption() == VerifierCades::cptVerifyWholeChain && GetChainPolicy() == NULL");
        ThrowCryptException(
            102, L"VerifyDigest: GetVerifyOption() == VerifierCades::cptVerifyWholeChain && GetChainPolicy() == NULL");
    }
    if (!m_pSigner) {
        m_cades2Log.WriteError(L"VerifyDigest: Signer is not present.");
        ThrowCryptException(138, L"");
    }
}

int SignedCades2::SignerInfo::ResetVerificationRecords(int level)
{
    // Flags, records and loaded policy describe the last verification only, so each starts empty
    // here.
    m_verificationFlags = 0;
    if (level == 0)
        level = m_baselineLevel;
    m_certVerification = std::make_unique<VerificationData>();
    m_archiveVerification.reset();
    // Archive records are made only above B-LT, the signature-stamp record only above B-B.
    // Example: level 2 for a signer with one signature time-stamp and two archive time-stamps
    // gives one signature-stamp record and no archive list.
    if (level > cptLevelBLT && !m_archiveTimeStampsV3.empty()) {
        m_archiveVerification = std::make_unique<ArchiveVerificationList>();
        m_archiveVerification->reserve(m_archiveTimeStampsV3.size());
        for (std::size_t i = 0; i < m_archiveTimeStampsV3.size(); ++i)
            m_archiveVerification->push_back(std::make_unique<TimeStampVerificationData>());
    }
    m_tsVerification.reset();
    if (level > cptLevelBB && !m_timeStamps.empty())
        m_tsVerification = std::make_unique<TimeStampVerificationData>();
    // This keeps a policy from an earlier verification from being applied to this one.
    m_loadedPolicy = nullptr;
    return level;
}

X509* SignedCades2::SignerInfo::TakeCertificateToVerify(const VerifierCades& verifier, ValidationDataStore* store,
                                                        std::uint32_t buildFlags)
{
    X509* signerCert = FindCertificateToVerify(verifier, store, buildFlags);
    if (!signerCert) {
        m_cades2Log.WriteError(L"VerifyDigest: Signer's certificate not found.");
        ThrowCryptException(139, L"");
    }
    // The found certificate is set on the CMS signer (set1 takes its own reference), so the later
    // CMS checks use it even when the message does not carry it.
    CMS_SignerInfo_set1_signer_cert(m_pSigner, signerCert);
    return signerCert;
}

ValidationDataStore* SignedCades2::SignerInfo::PoeStoreOf(ValidationDataStore* store, std::uint32_t buildFlags,
                                                          std::unique_ptr<ValidationDataStore>& ownStore)
{
    // The caller's store collects the POE times only when the chain policy
    // says so; otherwise they live as long as this verification.
    if (store && (buildFlags & kBuildCallerStore))
        return store;
    // ownStore owns the new store; the returned pointer lives only as long as the caller's
    // ownStore.
    ownStore = std::make_unique<ValidationDataStore>();
    return ownStore.get();
}

void SignedCades2::SignerInfo::VerifySignedPartAndTimeStamps(ExceptionHolder& held, const VerifierCades& verifier,
                                                             const std::vector<unsigned char>& digest,
                                                             const X509Certificate& certificate, int level,
                                                             bool isTimeStampToken, ValidationDataStore* poeStore,
                                                             X509MemoryStore& policyTrustStore,
                                                             X509ChainPolicy& chainPolicy)
{
    // First block: an empty digest throws 121, and a missing signing-time attribute throws 123
    // unless the signer signs a time-stamp token. A failure held here skips every later step of
    // the block.
    if (!Held(held, [&] {
            if (digest.empty()) {
                m_cades2Log.WriteError(L"VerifyDigest: Content hash is empty");
                ThrowCryptException(121, L"");
            }
            // A time-stamp token carries its time in TSTInfo's genTime;
            // most TSAs add no signingTime to their signer.
            if (!isTimeStampToken && GetSignedAttrCountByNid(NID_pkcs9_signingTime) == 0) {
                m_cades2Log.WriteError(L"VerifyDigest: No signing time attribute");
                ThrowCryptException(123, L"");
            }
        }))
        return;
    // VerifySignedPart holds its own failure and returns false, which skips both kinds of
    // time-stamps.
    if (!VerifySignedPart(held, verifier, digest, certificate, isTimeStampToken, policyTrustStore, chainPolicy))
        return;
    // Archive time-stamps first: each one that verifies lowers the POE of
    // the signature time-stamps it covers.
    if (level > cptLevelBLT && !m_archiveTimeStampsV3.empty()) {
        if (!Held(held,
                  [&] { VerifyArchiveTimeStamps(m_archiveTimeStampsV3, verifier, poeStore, digest, &certificate); }))
            return;
        // Set once the archive check returns. Failures of single archive time-stamps are recorded
        // in their records, not thrown, so this bit does not say that each one verified.
        m_verificationFlags |= 0x20;
    }
    if (level > cptLevelBB && !m_timeStamps.empty()) {
        if (!Held(held, [&] { VerifySignatureTimeStamps(m_timeStamps, verifier, poeStore, &certificate); }))
            return;
        // Reached only when VerifySignatureTimeStamps did not throw.
        m_verificationFlags |= 8;
    }
}

void SignedCades2::SignerInfo::VerifyChainAndPolicy(const ExceptionHolder& held, const VerifierCades& verifier,
                                                    std::int64_t verifyTime, bool isTimeStampToken,
                                                    ValidationDataStore& poeStore, X509ChainPolicy& chainPolicy)
{
    try {
        // The purpose goes into the local copy of the policy, never into the caller's.
        if (isTimeStampToken)
            chainPolicy.SetPurpose(kPurposeTimeStampSign);
        // Only these two options build a chain; other options skip it and leave the record's time
        // unset.
        if (verifier.verifyOption == VerifierCms::cptVerifyIssuerSignature ||
            verifier.verifyOption == VerifierCms::cptVerifyWholeChain) {
            BuildChain(verifier, poeStore, chainPolicy);
            m_verificationFlags |= 2;
        }
        if (m_loadedPolicy) {
            // The policy is judged at the chain's time, the signature's POE, when a chain was
            // built; otherwise it is judged at the verify time.
            const std::int64_t* chainTime = m_certVerification->GetTime();
            VerifyAgainstPolicy(*m_loadedPolicy, verifier, chainTime ? *chainTime : verifyTime);
        }
    } catch (...) {
        // A failure held from the signed part takes precedence over this block's own failure.
        held.Raise();
        throw;
    }
}

X509* SignedCades2::SignerInfo::FindCertificateToVerify(const VerifierCades& verifier, ValidationDataStore* store,
                                                        std::uint32_t buildFlags)
{
    X509* cert = nullptr;
    // Sources in order: the certificate the CMS signer holds, then the verifier's signer
    // certificates when flag 1 is set, then the store's certificate items when flag 2 or 4 is set
    // and a store was given. Example: flag 4 alone with a store skips the verifier's list.
    CMS_SignerInfo_get0_algs(m_pSigner, nullptr, &cert, nullptr, nullptr);
    if (!cert && (buildFlags & kBuildSignerCertificates))
        cert = SignedCms::SignerInfo::FindSignerCertificate(m_pSigner, &verifier.signerCertificates);
    if (!cert && (buildFlags & (kBuildMessageIntoStore | kBuildCallerStore)) && store)
        cert = FindSignerCertificate(m_pSigner, store->GetItems(ValidationDataPOEItem::kCertificate));
    return cert;
}

void SignedCades2::SignerInfo::SeedStore(ValidationDataStore& store, const X509Certificate& certificate, int level,
                                         std::int64_t verifyTime, std::uint32_t buildFlags)
{
    // The signature value and the certificate always go in. Signature time-stamps go in above B-B,
    // archive time-stamps above B-LT, and the message's certificates, CRLs and OCSP responses
    // above B-T when flag 2 is set, all at the verify time.
    store.AddData(m_signature, verifyTime);
    store.AddCertificate(certificate, verifyTime);
    if (level > cptLevelBB) {
        for (const TimeStampAttribute& attr : m_timeStamps)
            store.AddTimeStampKind3(attr.GetTimeStamp(), verifyTime);
    }
    if (level > cptLevelBLT) {
        for (const TimeStampAttribute& attr : m_archiveTimeStampsV3)
            store.AddTimeStampKind4(attr.GetTimeStamp(), verifyTime);
    }
    if (level > cptLevelBT && (buildFlags & kBuildMessageIntoStore)) {
        for (const X509Certificate& cert : m_parent->GetCertificates())
            store.AddCertificate(cert, verifyTime);
        for (const X509Crl& crl : m_parent->GetCrls())
            store.AddCrl(crl, verifyTime);
        for (const JexOcsp2Lib::OcspResponse& response : m_parent->GetOcspResponses())
            store.AddOcspResponse(response, verifyTime);
    }
}

void SignedCades2::SignerInfo::BuildChain(const VerifierCades& verifier, ValidationDataStore& store,
                                          X509ChainPolicy& chainPolicy)
{
    // BuildChain also works when ResetVerificationRecords has not run; the record is then made
    // here.
    if (!m_certVerification)
        m_certVerification = std::make_unique<VerificationData>();
    // The chain is judged at the time the signature value is proven to have
    // existed: the verify time, or an earlier time a time-stamp gave.
    std::int64_t poe = 0;
    // SeedStore put the signature value in at the verify time, and each verified time-stamp may
    // have lowered that; a value that is not found gives 0.
    if (!store.FindData(m_signature, poe))
        poe = 0;
    m_certVerification->SetTime(&poe);
    // 2 for the whole-chain option, 1 for the issuer-signature option, the only two that reach
    // here.
    const int mode = verifier.verifyOption == VerifierCms::cptVerifyWholeChain ? 2 : 1;
    X509Chain* chain = nullptr;
    try {
        m_signerCertificate.Verify(mode, &poe, &chainPolicy, &store, nullptr, &chain);
    } catch (...) {
        // The shared pointer takes ownership of whatever chain Verify returned, also on failure; a
        // null chain gives an empty pointer.
        m_certVerification->KeepChain(std::shared_ptr<const X509Chain>(chain));
        throw;
    }
    m_certVerification->KeepChain(std::shared_ptr<const X509Chain>(chain));
}

// ---- signature time-stamps ------------------------------------------------

void SignedCades2::SignerInfo::VerifySignatureTimeStamps(std::vector<TimeStampAttribute>& attrs,
                                                         const VerifierCades& verifier, ValidationDataStore* store,
                                                         const X509Certificate* certificate)
{
    m_cades2Log.WriteDebug(L"VerifySignatureTimeStamps()");
    if (attrs.empty()) {
        m_cades2Log.WriteError(L"VerifySignatureTimeStamps: Bad parameter - attrs is empty");
        ThrowCryptException(102, L"SignedCades::SignerInfo - attrs.IsEmpty()");
    }
    if (m_signature.empty()) {
        m_cades2Log.WriteError(L"VerifySignatureTimeStamps: No signature data.");
        ThrowCryptException(122, L"");
    }
    // The same copy of the signature value goes to each attempt.
    const std::vector<unsigned char> signatureValue = m_signature;
    // Sorted in place, so the reverse loop starts at the newest genTime.
    SortOldestFirst(attrs);
    if (!m_tsVerification)
        m_tsVerification = std::make_unique<TimeStampVerificationData>();

    cmsseam::TimeStampFailure failure;
    bool tried = false;
    // From the newest: the first that verifies ends the search, unless a
    // newer one has failed; then every older one is tried as well.
    for (auto it = attrs.rbegin(); it != attrs.rend(); ++it) {
        // Example with tokens A, B, C from oldest to newest: if C verifies, the loop stops. If C
        // fails, B and then A are tried, and the recorded failure is thrown after the loop even if
        // B verifies. Attributes without a value are skipped.
        if (it->GetValue().empty())
            continue;
        tried = true;
        const JexTsp2Lib::TspTimeStamp& token = it->GetTimeStamp();
        // One record serves every attempt; it ends up holding the last token tried, which on
        // success is the one that verified.
        m_tsVerification->KeepTimeStamp(it->GetSharedTimeStamp());
        std::int64_t poe = 0;
        // The token's POE as a signature time-stamp; 0 when there is no store or no entry.
        if (!store || !store->FindTimeStampKind3(token, poe))
            poe = 0;
        m_tsVerification->SetTime(&poe);
        if (cmsseam::TryTimeStamp(
                [&] { VerifySignatureTimeStamp(m_tsVerification.get(), verifier, store, signatureValue); }, failure) &&
            !failure.Failed())
            break;
    }
    // Attributes without a value prove nothing: with no token tried there is
    // no time-stamp whose success could be reported.
    if (!tried) {
        // The record holds no token, so no success can be read from it.
        m_tsVerification->SetTimeStamp(nullptr);
        m_cades2Log.WriteError(L"VerifySignatureTimeStamps: No time-stamp token to verify.");
        ThrowTimeStampException(102, L"SignedCades2::SignerInfo - attrs hold no token");
    }
    cmsseam::ThrowTimeStampFailure(failure);
    // Reached only on success: the verified token's genTime becomes a POE of the signature value
    // and of the signer certificate.
    if (store && m_tsVerification->GetTimeStamp()) {
        const std::int64_t t = m_tsVerification->GetTimeStamp()->GetGenTime();
        store->AddData(m_signature, t);
        if (certificate)
            store->AddCertificate(*certificate, t);
    }
}

void SignedCades2::SignerInfo::VerifySignatureTimeStamp(TimeStampVerificationData* data, const VerifierCades& verifier,
                                                        ValidationDataStore* store,
                                                        const std::vector<unsigned char>& signatureValue)
{
    m_cades2Log.WriteDebug(L"VerifySignatureTimeStamp()");
    if (!data) {
        m_cades2Log.WriteError(L"VerifySignatureTimeStamp: Bad parameter - data == NULL");
        ThrowCryptException(102, L"VerifySignatureTimeStamp - data == NULL");
    }
    if (m_cades2Log.IsDebugEnabled())
        m_cades2Log.WriteDebugF(L"VerifySignatureTimeStamp(VerifyTime: %ls)",
                                TimeText(data->GetTime() ? *data->GetTime() : 0).c_str());
    if (!data->GetTimeStamp()) {
        m_cades2Log.WriteError(L"VerifySignatureTimeStamp: Bad parameter - data->timestamp == NULL");
        ThrowCryptException(102, L"VerifyArchiveTimeStamp - data->timestamp == NULL");
    }
    // The token's imprint is checked against the signature value itself, at the record's POE time.
    VerifyTokenAtDataTime(*data, verifier, store, signatureValue);
}

// ---- archive time-stamps --------------------------------------------------

void SignedCades2::SignerInfo::VerifyArchiveTimeStamps(std::vector<TimeStampAttribute>& attrs,
                                                       const VerifierCades& verifier, ValidationDataStore* store,
                                                       const std::vector<unsigned char>& digest,
                                                       const X509Certificate* certificate)
{
    m_cades2Log.WriteDebug(L"VerifyArchiveTimeStamps()");
    if (attrs.empty()) {
        m_cades2Log.WriteError(L"VerifyArchiveTimeStamps: Bad parameter - attrs is empty");
        ThrowCryptException(102, L"SignedCades2::SignerInfo - attrs.IsEmpty()");
    }
    if (m_signature.empty()) {
        m_cades2Log.WriteError(L"VerifyArchiveTimeStamps: No signature data.");
        ThrowCryptException(122, L"");
    }
    // Sorted in place, so index n of attrs and index n of the records name the same time-stamp.
    SortOldestFirst(attrs);
    // One record per time-stamp, the i-th for the i-th oldest.
    if (!m_archiveVerification || m_archiveVerification->size() != attrs.size()) {
        m_archiveVerification = std::make_unique<ArchiveVerificationList>();
        for (std::size_t i = 0; i < attrs.size(); ++i)
            m_archiveVerification->push_back(std::make_unique<TimeStampVerificationData>());
    }

    // From the newest to the oldest: a newer archive time-stamp that
    // verifies gives the older ones it covers an earlier POE, and each older
    // one is then checked at that time, when its TSA certificate was still
    // valid, instead of now.
    for (std::size_t n = attrs.size(); n-- > 0;) {
        TimeStampVerificationData& data = *(*m_archiveVerification)[n];
        data.SetVerificationError(nullptr);
        const JexTsp2Lib::TspTimeStamp& token = attrs[n].GetTimeStamp();
        data.KeepTimeStamp(attrs[n].GetSharedTimeStamp());
        std::int64_t poe = 0;
        // The POE as an archive time-stamp: the verify time from SeedStore, or an earlier genTime
        // that a newer archive time-stamp added for it. Example: the newest, stamped at T3,
        // verifies and records T3 for the older ones it covers; the next is then checked at T3.
        if (!store || !store->FindTimeStampKind4(token, poe))
            poe = 0;
        data.SetTime(&poe);
        try {
            VerifyArchiveTimeStamp(&data, verifier, store, digest, certificate);
        } catch (const JexTsp2Lib::TspException& e) {
            // Time-stamp, time-stamp OCSP and OCSP failures are wrapped as CryptException and
            // recorded, and a CryptException is recorded as it is; the loop then goes on to the
            // older time-stamps.
            const auto wrapped = WrapException(e);
            data.SetVerificationError(&wrapped);
        } catch (const TimeStampOcspException& e) {
            const auto wrapped = WrapException(e);
            data.SetVerificationError(&wrapped);
        } catch (const JexOcsp2Lib::OcspException& e) {
            const auto wrapped = WrapException(e);
            data.SetVerificationError(&wrapped);
        } catch (const CryptException& e) {
            data.SetVerificationError(&e);
        } catch (...) {
            // Any other exception ends the loop unrecorded, and the records of older time-stamps
            // are left as they were.
            m_cades2Log.WriteError(
                L"Unrecognized exception occured during the archive timestamp verification process.");
            throw;
        }
    }
}

void SignedCades2::SignerInfo::VerifyArchiveTimeStamp(TimeStampVerificationData* data, const VerifierCades& verifier,
                                                      ValidationDataStore* store,
                                                      const std::vector<unsigned char>& digest,
                                                      const X509Certificate* certificate)
{
    m_cades2Log.WriteDebug(L"VerifyArchiveTimeStamp()");
    if (!data) {
        m_cades2Log.WriteError(L"VerifyArchiveTimeStamp: Bad parameter - tsDataValidation == NULL");
        ThrowCryptException(102, L"VerifyArchiveTimeStamp - tsDataValidation == NULL");
    }
    if (m_cades2Log.IsDebugEnabled())
        m_cades2Log.WriteDebugF(L"VerifyArchiveTimeStamp(VerifyTime: %ls)",
                                TimeText(data->GetTime() ? *data->GetTime() : 0).c_str());
    const JexTsp2Lib::TspTimeStamp* token = data->GetTimeStamp();
    if (!token) {
        m_cades2Log.WriteError(L"VerifyArchiveTimeStamp: Bad parameter - tsDataValidation->timestamp == NULL");
        ThrowCryptException(102, L"VerifyArchiveTimeStamp - tsDataValidation->timestamp == NULL");
    }
    data->SetChain(nullptr);

    // The token is read as a message once, here: its index is found in it
    // and its TSA signer verified in it.
    VerifierTimeStamp tokenReader(token);
    // The token is decoded into a local message, and exactly one TSA signer is required: none
    // throws 139, more than one throws 114.
    SignedCades2 tsaMessage;
    tokenReader.DecodeToken(tsaMessage);
    if (tsaMessage.GetSignerCount() == 0) {
        m_cades2Log.WriteError(L"VerifyArchiveTimeStamp: pTsaSigners is empty");
        ThrowCryptException(139, L"pTsaSigners->IsEmpty()");
    }
    if (tsaMessage.GetSignerCount() > 1) {
        m_cades2Log.WriteError(L"VerifyArchiveTimeStamp: Multiple TSA signers found.");
        ThrowCryptException(114, L"pTsaSigners->GetSize() > 1");
    }

    // The TSA signer's index, version 1 first; a duplicated index attribute throws 157 from
    // GetATSHashIndex.
    const std::unique_ptr<ATSHashIndexAttributeBase> index = tsaMessage.GetSigner(0)->FindATSHashIndex();
    if (!index) {
        m_cades2Log.WriteError(L"VerifyArchiveTimeStamp: atsHashIndexAttr=NULL");
        ThrowCryptException(109, L"");
    }
    // The index must use the hash algorithm of the token's message imprint; a mismatch throws 162.
    const int imprintHash = static_cast<int>(token->GetMessageImprint().hashAlgorithm);
    if (index->GetHashAlgorithm() != imprintHash) {
        m_cades2Log.WriteError(L"VerifyArchiveTimeStamp: atsHashIndexAttr.GetHashAlgorithm() != atsHashAlg");
        ThrowCryptException(162, L"");
    }
    // Revocation entries and unsigned attributes are hashed as the message
    // holds them, so that formats the library does not read and values not
    // in DER order still match their index entries.
    index->VerifyHashIndex(m_parent->GetCertificates(), m_parent->GetRevocationInfoChoices(),
                           ATSHashIndexAttributeBase::UnsignedAttributesOf(m_pSigner),
                           m_parent->GetDecodedUnsignedAttributes(m_pSigner));

    // The message covers the signer and the index; attached content is hashed with the imprint's
    // algorithm.
    const std::vector<unsigned char> message = BuildArchiveTimeStampMessage(digest, imprintHash, *index);
    // tsaMessage is passed so that the token is not decoded a second time.
    VerifyTokenAtDataTime(*data, verifier, store, message, &tsaMessage);

    // Reached only after the token verified: AddValidationDataPOE gets the message's certificates,
    // CRLs, OCSP responses and both time-stamp lists with this genTime, so older archive
    // time-stamps are then checked at this time.
    const std::int64_t t = token->GetGenTime();
    index->AddValidationDataPOE(m_parent->GetCertificates(), m_parent->GetCrls(), m_parent->GetOcspResponses(),
                                m_timeStamps, m_archiveTimeStampsV3, t, store);
    store->AddData(m_signature, t);
    if (certificate)
        store->AddCertificate(*certificate, t);
}

std::unique_ptr<ATSHashIndexAttributeBase> SignedCades2::SignerInfo::FindATSHashIndex() const
{
    // Version 1 is checked first, then 2, then 3. The first one present wins, and a duplicate of
    // an earlier version throws 157 before a later version is looked at.
    if (X509_ATTRIBUTE* attr = GetATSHashIndex())
        return ParseATSHashIndex(attr);
    if (X509_ATTRIBUTE* attr = GetATSHashIndexV2())
        return ParseATSHashIndexV2(attr);
    if (X509_ATTRIBUTE* attr = GetATSHashIndexV3())
        return ParseATSHashIndexV3(attr);
    return nullptr;
}

std::vector<unsigned char> SignedCades2::SignerInfo::BuildArchiveTimeStampMessage(
    const std::vector<unsigned char>& digest, int imprintHash, const ATSHashIndexAttributeBase& index) const
{
    CMS_ContentInfo* cms = m_parent->GetCms();
    std::vector<unsigned char> out;

    // The content type and the content's hash.
    const ASN1_OBJECT* contentType = cms ? CMS_get0_eContentType(cms) : nullptr;
    // The message starts with the DER of the eContentType; a message without one throws 101, and
    // one that cannot be encoded throws 108.
    if (!contentType) {
        m_cades2Log.WriteError(L"VerifyArchiveTimeStamp: pContentType == NULL");
        ThrowCryptException(101, L"");
    }
    const std::vector<unsigned char> typeDer = ObjectDer(contentType);
    if (typeDer.empty())
        ThrowCryptException(108, L"");
    out.insert(out.end(), typeDer.begin(), typeDer.end());
    // Detached content: the caller's digest is appended as given, not hashed again; an empty
    // digest throws 102.
    if (CMS_is_detached(cms)) {
        if (digest.empty()) {
            m_cades2Log.WriteError(L"VerifyArchiveTimeStamp: nContentLen <= 0");
            ThrowCryptException(102, L"");
        }
        out.insert(out.end(), digest.begin(), digest.end());
    } else {
        // Attached content: a missing content pointer throws 101, a null content 114, and empty
        // content 101.
        ASN1_OCTET_STRING** pContent = CMS_get0_content(cms);
        if (!pContent) {
            m_cades2Log.WriteError(L"ParseCms: pContentPos=NULL");
            ThrowCryptException(101, L"");
        }
        if (!*pContent) {
            m_cades2Log.WriteError(L"ParseCms: *pContentPos=NULL");
            ThrowCryptException(114, L"");
        }
        const int length = ASN1_STRING_length(*pContent);
        if (length < 1) {
            m_cades2Log.WriteError(L"VerifyArchiveTimeStamp: nContentLen <= 0");
            ThrowCryptException(101, L"");
        }
        // Hashed with the token's imprint algorithm, not the signer's digest algorithm.
        CryptHash hash(imprintHash);
        hash.Update(ASN1_STRING_get0_data(*pContent), static_cast<std::size_t>(length));
        std::vector<unsigned char> contentHash;
        hash.Final(contentHash);
        out.insert(out.end(), contentHash.begin(), contentHash.end());
    }

    // The SignerInfo's fields as the message encodes them, each made from
    // the signer itself.
    const cades::SignerInfoFields fields = cades::EncodeSignerInfoFields(m_pSigner, m_version);
    // Then come the fields in SignerInfo order: version, sid, digestAlgorithm, signed attributes,
    // signatureAlgorithm, signature. Each field except the signed attributes must encode to
    // something, or 101 is thrown.
    if (fields.version.empty()) {
        m_cades2Log.WriteError(L"VerifyArchiveTimeStamp: m_pSigner->version == NULL");
        ThrowCryptException(101, L"");
    }
    out.insert(out.end(), fields.version.begin(), fields.version.end());
    if (fields.sid.empty()) {
        m_cades2Log.WriteError(L"VerifyArchiveTimeStamp: m_pSigner->sid == NULL");
        ThrowCryptException(101, L"");
    }
    out.insert(out.end(), fields.sid.begin(), fields.sid.end());
    if (fields.digestAlgorithm.empty()) {
        m_cades2Log.WriteError(L"VerifyArchiveTimeStamp: m_pSigner->digestAlgorithm == NULL");
        ThrowCryptException(101, L"");
    }
    out.insert(out.end(), fields.digestAlgorithm.begin(), fields.digestAlgorithm.end());
    const std::vector<unsigned char> signedAttrs = cades::EncodeSignedAttributes(m_pSigner);
    // The signed attributes are not checked: an empty encoding adds nothing.
    out.insert(out.end(), signedAttrs.begin(), signedAttrs.end());
    if (fields.signatureAlgorithm.empty()) {
        m_cades2Log.WriteError(L"VerifyArchiveTimeStamp: m_pSigner->signatureAlgorithm == NULL");
        ThrowCryptException(101, L"");
    }
    out.insert(out.end(), fields.signatureAlgorithm.begin(), fields.signatureAlgorithm.end());
    if (fields.signature.empty()) {
        m_cades2Log.WriteError(L"VerifyArchiveTimeStamp: m_pSigner->signature == NULL");
        ThrowCryptException(101, L"");
    }
    out.insert(out.end(), fields.signature.begin(), fields.signature.end());

    // The index as the time-stamp covers it.
    const std::vector<unsigned char> indexDer = index.EncodeHashIndex();
    // The index's own encoding comes last, so the hash index the token covers is part of the
    // message.
    out.insert(out.end(), indexDer.begin(), indexDer.end());
    return out;
}

}  // namespace JexCrypt2Lib
