/*
 * Copies and clears what a signer keeps of its last verification, and resets the verifier option
 * objects to their defaults. VerificationData copies its time and policy and clones its chain
 * through its setters, which the copy constructor reuses. TimeStampVerificationData adds a shared
 * token and a cloned exception. Each Reset and Clear runs the base version before its own fields.
 */
#include "crypt/src/cades/VerificationData.h"

#include "crypt/src/cades/SignedCades.h"

namespace JexCrypt2Lib {

VerificationData::VerificationData(const VerificationData& other)
{
    // Goes through the setters, so absent members stay null and each present one is copied; even a
    // chain the source shares through KeepChain is cloned here.
    SetTime(other.m_time.get());
    SetChain(other.m_chain.get());
    SetSignaturePolicy(other.m_policy.get());
}

VerificationData::~VerificationData() = default;

void VerificationData::Clear()
{
    m_time.reset();
    m_chain.reset();
    m_policy.reset();
}

void VerificationData::SetTime(const std::int64_t* time)
{
    m_time = time ? std::make_unique<std::int64_t>(*time) : nullptr;
}

void VerificationData::SetChain(const X509Chain* chain)
{
    m_chain.reset(chain ? chain->Clone() : nullptr);
}

void VerificationData::SetSignaturePolicy(const SignaturePolicy* policy)
{
    m_policy = policy ? std::make_unique<SignaturePolicy>(*policy) : nullptr;
}

TimeStampVerificationData::TimeStampVerificationData(const TimeStampVerificationData& other)
    : VerificationData(other), m_timeStamp(other.m_timeStamp)
{
    SetVerificationError(other.m_error.get());
}

TimeStampVerificationData::~TimeStampVerificationData() = default;

void TimeStampVerificationData::Clear()
{
    VerificationData::Clear();
    m_timeStamp.reset();
    m_error.reset();
}

void TimeStampVerificationData::SetTimeStamp(const JexTsp2Lib::TspTimeStamp* token)
{
    m_timeStamp = token ? std::make_shared<const JexTsp2Lib::TspTimeStamp>(*token) : nullptr;
}

void TimeStampVerificationData::SetVerificationError(const jexstd::JexException* error)
{
    m_error.reset(error ? error->Clone() : nullptr);
}

void VerifierCms::Reset()
{
    // These are the same values as the member initialisers, so a reset object matches a
    // default-constructed one.
    verifyOption = cptVerifyWholeChain;
    verifyTime = 0;
    signerCertificates.clear();
    chainPolicy = nullptr;
    compareTime = 1;
}

VerifierCades::VerifierCades(const VerifierCms& base) : VerifierCms(base)
{
    for (X509Certificate& cert : signerCertificates)
        cert = X509Certificate(cert, true);
}

void VerifierCades::Reset()
{
    VerifierCms::Reset();
    firstSwitch = false;
    verifyPolicy = false;
    signaturePolicy = nullptr;
    policyProvider = nullptr;
    exemptions = nullptr;
}

SignedCades* VerifierCades::CreateSignedData() const
{
    // VerifierTimeStamp builds its standalone token message through this, so a subclass can supply
    // another SignedCades.
    return new SignedCades();
}

}  // namespace JexCrypt2Lib
