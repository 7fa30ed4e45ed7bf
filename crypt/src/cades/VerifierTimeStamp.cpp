/*
 * Checks a time-stamp token against a message. The message is hashed with the token's imprint
 * algorithm, the digest and generation time are compared with the token, the token is decoded as
 * CMS signed data, its single TSA signer and that signer's time-stamping usage are checked, and
 * then the signature is verified. Each public Verify goes through HashThenVerify and then into
 * VerifyStandAlone, which uses a SignedCades made by the options, or into VerifyCades, which uses
 * a SignedCades2 that can fill a ValidationDataStore or reuse a message the caller has already
 * decoded. Checks that need not stop the run are held so that the first of them is raised ahead of
 * any later failure, while structural failures stop the run at once. The chain built for the TSA
 * certificate is handed back through ChainOut, as a clone or as a shared pointer, even when the
 * signature check fails.
 */
#include "crypt/src/cades/VerifierTimeStamp.h"

#include <algorithm>
#include <exception>
#include <memory>
#include <string>

#include "crypt/src/CryptException.h"
#include "crypt/src/CryptHash.h"
#include "crypt/src/JexCrypt2.h"
#include "crypt/src/cades/CadesStructures.h"
#include "crypt/src/cades/SignedCades.h"
#include "crypt/src/cades/SignedCades2.h"
#include "crypt/src/x509/ExceptionHolder.h"
#include "crypt/src/x509/HoldFirstFailure.h"
#include "crypt/src/x509/X509Chain.h"
#include "tsp/src/TspException.h"

namespace JexCrypt2Lib {

namespace {

// The extended key usage that the TSA signer's certificate must list; without it code 145 is held.
constexpr const char* kTimeStampingUsage = "1.3.6.1.5.5.7.3.8";

// Runs one guarded block: its failure is held (the first one only) and the
// caller carries on.
template <typename F>
void Guarded(ExceptionHolder& held, F&& block)
{
    HoldFirstFailure(held, std::forward<F>(block));
}

// Raises the held failure when there is one, else rethrows the current one.
[[noreturn]] void RaiseHeldFirst(const ExceptionHolder& held)
{
    // When nothing is held, Raise returns and the bare throw rethrows the exception being handled.
    // This helper may therefore be called only inside a catch block, because a bare throw outside
    // one calls std::terminate.
    held.Raise();
    throw;
}

}  // namespace

// Keeps the token given; every Verify reads it until Reset.
VerifierTimeStamp::VerifierTimeStamp(const JexTsp2Lib::TspTimeStamp* token)
    : m_timestamp(token), m_log(L"VerifierTimeStamp")
{
}

VerifierTimeStamp::~VerifierTimeStamp()
{
    m_log.Close();
}

void VerifierTimeStamp::Reset()
{
    // After this, each Verify and VerifyDigest fails with code 101.
    m_timestamp = nullptr;
}

// Callers treat this as not returning; the code after their checks reads the token and its
// imprint.
void VerifierTimeStamp::Fail(const wchar_t* logText, int code, const wchar_t* detail) const
{
    m_log.WriteError(logText);
    ThrowCryptException(code, detail);
}

void VerifierTimeStamp::ChainOut::Clear() const
{
    // Either output may be null, and only the outputs that were given are touched.
    if (copy)
        *copy = nullptr;
    if (shared)
        shared->reset();
}

template <typename VerifyDigestFn>
void VerifierTimeStamp::HashThenVerify(const std::vector<unsigned char>& msg, VerifyDigestFn verifyDigest)
{
    m_log.WriteDebug(L"Verify()");
    // Checked before hashing, because HashMessage reads the hash algorithm from the token.
    if (!m_timestamp)
        Fail(L"Verify: Invalid operation - timestamp is not set", 101, L"_timestamp == NULL");
    ExceptionHolder held;
    std::vector<unsigned char> digest;
    // A hashing failure is held and the digest check still runs. For example, an empty msg holds
    // 102, verifyDigest then fails on the empty digest, and the catch below raises that first 102.
    Guarded(held, [&] { HashMessage(msg, digest); });
    try {
        verifyDigest(digest);
    } catch (...) {
        RaiseHeldFirst(held);
    }
    // Reached when the digest check succeeded, so a held hashing failure is still raised here.
    held.Raise();
}

void VerifierTimeStamp::Verify(const std::vector<unsigned char>& msg, const VerifierCades& verifier,
                               std::int64_t* genTime, X509Chain** chain)
{
    HashThenVerify(msg,
                   [&](const std::vector<unsigned char>& digest) { VerifyDigest(digest, verifier, genTime, chain); });
}

void VerifierTimeStamp::Verify(const std::vector<unsigned char>& msg, const VerifierCades& options,
                               ValidationDataStore* store, X509Chain** chain)
{
    HashThenVerify(msg, [&](const std::vector<unsigned char>& digest) { VerifyDigest(digest, options, store, chain); });
}

void VerifierTimeStamp::Verify(const std::vector<unsigned char>& msg, const VerifierCades& verifier,
                               std::int64_t* genTime, std::shared_ptr<const X509Chain>& chain)
{
    HashThenVerify(msg, [&](const std::vector<unsigned char>& digest) {
        m_log.WriteDebug(L"VerifyDigest()");
        // The shared-chain forms call the worker directly but log the same text that VerifyDigest
        // writes.
        VerifyStandAlone(digest, verifier, genTime, ChainOut{nullptr, &chain});
    });
}

void VerifierTimeStamp::Verify(const std::vector<unsigned char>& msg, const VerifierCades& options,
                               ValidationDataStore* store, std::shared_ptr<const X509Chain>& chain)
{
    HashThenVerify(msg, [&](const std::vector<unsigned char>& digest) {
        m_log.WriteDebug(L"VerifyDigest()");
        VerifyCades(digest, options, store, nullptr, ChainOut{nullptr, &chain});
    });
}

void VerifierTimeStamp::Verify(const std::vector<unsigned char>& msg, const VerifierCades& options,
                               ValidationDataStore* store, SignedCades2& decoded,
                               std::shared_ptr<const X509Chain>& chain)
{
    HashThenVerify(msg, [&](const std::vector<unsigned char>& digest) {
        m_log.WriteDebug(L"VerifyDigest()");
        // The caller's decoded message is used as it is and DecodeToken is skipped, so it must
        // already hold this token.
        VerifyCades(digest, options, store, &decoded, ChainOut{nullptr, &chain});
    });
}

void VerifierTimeStamp::DecodeToken(SignedCms& message) const
{
    // The bytes the token was decoded from: what Export would hand out
    // without its re-encoding.
    const std::vector<unsigned char>& der = m_timestamp->GetToken().GetEncoded();
    // An empty encoding fails with TSP code 107 before any decoding is tried.
    if (der.empty())
        JexTsp2Lib::ThrowTspException(107, nullptr);
    // The token's certificates are decoded already: a message that holds
    // only those shares them.
    if (auto* cades2 = dynamic_cast<SignedCades2*>(&message)) {
        const JexTsp2Lib::TspCertificate* tsa = m_timestamp->GetToken().GetTsaCertificate();
        if (tsa && tsa->GetX509()) {
            // Only for a SignedCades2 whose token carries a TSA certificate. If
            // DecodeSharingCertificates returns null, the plain Decode below runs instead.
            if (cades::CmsPtr read = cades::DecodeSharingCertificates(der, {tsa->GetX509()})) {
                // release() means read is no longer freed here once it is handed to DecodeRead.
                cades2->DecodeRead(der, read.release());
                return;
            }
        }
    }
    message.Decode(der);
    // If the decoded message holds attribute certificates, it is decoded a second time from the
    // token's Export output with the flag true; if it holds none, the first decode is used.
    if (message.GetAttributeCertificates().empty())
        return;
    std::vector<unsigned char> stripped;
    m_timestamp->Export(stripped, true);
    message.Decode(stripped);
}

void VerifierTimeStamp::HashMessage(const std::vector<unsigned char>& msg, std::vector<unsigned char>& digest) const
{
    if (msg.empty())
        Fail(L"Verify: Bad parameter - msg is empty", 102, L"TimeStampAttribute - msg.IsEmpty()");
    // The token's own algorithm is used, so the digest can be compared with hashedMessage in
    // CheckImprintAndTime.
    CryptHash hash(m_timestamp->GetMessageImprint().hashAlgorithm);
    hash.Update(msg);
    hash.Final(digest);
}

void VerifierTimeStamp::CheckImprintAndTime(const std::vector<unsigned char>& hash, const VerifierCades& verifier,
                                            std::int64_t* genTime, bool nowForZero) const
{
    if (hash.empty())
        Fail(L"VerifyDigest: Bad parameter - hash is empty", 102, L"TimeStampAttribute - hash.IsEmpty()");
    // nowForZero replaces a zero verifyTime by Now(); otherwise verifyTime is used as given. For
    // example, verifyTime 0 with nowForZero true compares against the current time.
    const std::int64_t verifyTime = verifier.verifyTime != 0 || !nowForZero ? verifier.verifyTime : Now();
    const std::int64_t tokenTime = m_timestamp->GetGenTime();
    if (verifier.compareTime) {
        // For example, a token time of 1000 and a verify time of 999 give 1 > 0, which fails with
        // 158; equal times pass.
        if (static_cast<double>(tokenTime) - static_cast<double>(verifyTime) > 0)
            Fail(L"VerifyDigest: Verify time is not valid - timestamp's time is higher than verify time.", 158, L"");
    } else {
        m_log.WriteDebug(L"VerifyDigest: TS time with VerifyTime comparision disabled.");
    }
    // Written only after the time check passes, and before the imprint comparison, so a mismatch
    // can still leave genTime set.
    if (genTime)
        *genTime = tokenTime;
    // The whole vectors are compared, so a digest of a different length also fails with 136.
    if (hash != m_timestamp->GetMessageImprint().hashedMessage)
        Fail(L"VerifyDigest: hash != stamp_hash", 136, L"TimeStampAttribute - hash != stamp_hash");
}

void VerifierTimeStamp::VerifyDigest(const std::vector<unsigned char>& hash, const VerifierCades& verifier,
                                     std::int64_t* genTime, X509Chain** chain)
{
    m_log.WriteDebug(L"VerifyDigest()");
    VerifyStandAlone(hash, verifier, genTime, ChainOut{chain, nullptr});
}

void VerifierTimeStamp::VerifyStandAlone(const std::vector<unsigned char>& hash, const VerifierCades& verifier,
                                         std::int64_t* genTime, const ChainOut& chain)
{
    if (!m_timestamp)
        Fail(L"VerifyDigest: Invalid operation - timestamp is not set", 101, L"_timestamp == NULL");
    // Cleared before any check, so that no failure leaves the caller's
    // pointer as it came in.
    chain.Clear();
    // Made through the options, so a VerifierCades subclass chooses the message type; a null
    // result fails with 102 inside the try below.
    const std::unique_ptr<SignedCades> signedData(verifier.CreateSignedData());

    ExceptionHolder held;
    // Failures of time or imprint are held, and decoding goes on.
    Guarded(held, [&] { CheckImprintAndTime(hash, verifier, genTime, true); });

    // The token's structure stops the verification at once; a failure held
    // so far goes first.
    try {
        if (m_timestamp->GetToken().GetEncoded().empty())
            JexTsp2Lib::ThrowTspException(107, nullptr);
        if (!signedData)
            Fail(L"VerifyDigest: SignerInfo 0 is not a SignedCades. Bad usage ?", 102,
                 L"SignerInfo 0 is not a SignedCades");
        DecodeToken(*signedData);
        CheckTsaSigner(*signedData);
    } catch (...) {
        RaiseHeldFirst(held);
    }

    Guarded(held, [&] {
        // Runs only after CheckTsaSigner passed, so signer 0 exists and has a certificate.
        const std::vector<std::string>& usages = signedData->GetSigner(0)->GetSignerCertificate().GetExtendedKeyUsage();
        if (std::find(usages.begin(), usages.end(), kTimeStampingUsage) == usages.end())
            Fail(L"VerifyDigest: tsa_cert error", 145, L"");
    });

    try {
        signedData->Verify(verifier, 0);
    } catch (...) {
        // The chain is handed back on failure too, so the caller sees the chain built before the
        // signature check failed.
        HandOverChain(*signedData, chain);
        RaiseHeldFirst(held);
    }
    HandOverChain(*signedData, chain);
    // The signature verified, but held failures are raised now. For example, a token dated after
    // the verify time whose certificate lacks the usage raises 158, because it was held first.
    held.Raise();
}

void VerifierTimeStamp::VerifyDigest(const std::vector<unsigned char>& hash, const VerifierCades& options,
                                     ValidationDataStore* store, X509Chain** chain)
{
    m_log.WriteDebug(L"VerifyDigest()");
    VerifyCades(hash, options, store, nullptr, ChainOut{chain, nullptr});
}

void VerifierTimeStamp::VerifyCades(const std::vector<unsigned char>& hash, const VerifierCades& options,
                                    ValidationDataStore* store, SignedCades2* decoded, const ChainOut& chain)
{
    if (!m_timestamp)
        Fail(L"VerifyDigest: Invalid operation - timestamp is not set", 101, L"_timestamp == NULL");
    chain.Clear();
    // The caller's message is used in place; otherwise a message owned here is freed on return.
    std::unique_ptr<SignedCades2> ownMessage;
    if (!decoded)
        ownMessage = std::make_unique<SignedCades2>();
    SignedCades2& signedData = decoded ? *decoded : *ownMessage;

    ExceptionHolder held;
    // Reports no genTime and keeps a zero verifyTime as given.
    Guarded(held, [&] { CheckImprintAndTime(hash, options, nullptr, false); });

    try {
        if (!decoded)
            DecodeToken(signedData);
        // The same signer checks as CheckTsaSigner, applied to a SignedCades2 and without its
        // null-signer test.
        if (signedData.GetSignerCount() == 0)
            Fail(L"VerifyDigest: pTsaSigners is empty", 139, L"pTsaSigners->IsEmpty()");
        if (signedData.GetSignerCount() > 1)
            Fail(L"VerifyDigest: Multiple TSA signers found.", 114, L"pTsaSigners->GetSize() > 1");
        const SignedCades2::SignerInfo* signer = signedData.GetSigner(0);
        if (!signer->GetSignatureTimeStamps().empty())
            Fail(L"VerifyDigest: tsa_signer.GetSignatureTimeStamps() is not empty", 114,
                 L"tsa_signer.GetSignatureTimeStamps() > 0");
        if (!signer->GetSignerCertificate().GetX509())
            Fail(L"VerifyDigest: tsa_signer.GetCertificate() is null", 114, L"tsa_cert.GetX509() = NULL");
    } catch (...) {
        RaiseHeldFirst(held);
    }

    Guarded(held, [&] {
        const std::vector<std::string>& usages = signedData.GetSigner(0)->GetSignerCertificate().GetExtendedKeyUsage();
        if (std::find(usages.begin(), usages.end(), kTimeStampingUsage) == usages.end())
            Fail(L"VerifyDigest: tsa_cert error", 145, L"");
    });

    // The TSA's certificate, signature value and time-stamps go into the
    // same store as the signature's.
    try {
        signedData.Verify(options, store, 0);
    } catch (...) {
        HandOverChain(signedData, chain);
        RaiseHeldFirst(held);
    }
    HandOverChain(signedData, chain);
    held.Raise();
}

void VerifierTimeStamp::CheckTsaSigner(const SignedCades& signedData) const
{
    if (signedData.GetSignerCount() == 0)
        Fail(L"VerifyDigest: TsaSigners is empty", 139, L"TsaSigners is empty");
    if (signedData.GetSignerCount() > 1)
        Fail(L"VerifyDigest: Multiple TSA signers found.", 114, L"Tsa Signers count > 1");
    const SignedCades::SignerInfo* signer = signedData.GetSigner(0);
    // A null signer 0 fails with 102.
    if (!signer)
        Fail(L"VerifyDigest: SignerInfo 0 is not a SignedCades. Bad usage ?", 102,
             L"SignerInfo 0 is not a SignedCades");
    if (!signer->GetSignatureTimeStamps().empty())
        Fail(L"VerifyDigest: tsa_signer.GetSignatureTimeStamps() is not empty", 114,
             L"tsa_signer.GetSignatureTimeStamps() > 0");
    if (!signer->GetSignerCertificate().GetX509())
        Fail(L"VerifyDigest: tsa_signer.GetCertificate() is null", 114, L"tsa_cert.GetX509() = NULL");
}

void VerifierTimeStamp::HandOverChain(const SignedCades& signedData, const ChainOut& chain)
{
    // If the caller asked for no chain, nothing is read.
    if (!chain.copy && !chain.shared)
        return;
    const SignedCades::SignerInfo* signer = signedData.GetSigner(0);
    const VerificationData* data = signer ? signer->GetCertificateVerificationData() : nullptr;
    // With no verification data or no chain, the outputs stay as chain.Clear left them.
    if (!data || !data->GetChain())
        return;
    // The copy output gets a clone that the caller owns; the shared output shares the chain held
    // by the signer's data.
    if (chain.copy)
        *chain.copy = data->GetChain()->Clone();
    if (chain.shared)
        *chain.shared = data->GetSharedChain();
}

}  // namespace JexCrypt2Lib
