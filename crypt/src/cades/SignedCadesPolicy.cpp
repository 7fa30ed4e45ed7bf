// SignedCades::SignerInfo and its signature policy: finding the policy the
// signer names, loading its chain settings, and checking the signer
// against its rules.
#include "crypt/src/CryptException.h"
#include "crypt/src/cades/SignaturePolicyVerifier.h"
#include "crypt/src/cades/SignedCades.h"
#include "crypt/src/x509/X509ChainPolicy.h"
#include "crypt/src/x509/X509Store.h"

namespace JexCrypt2Lib {

// Needs both m_hasPolicy and a parsed signature-policy attribute, else it throws 154. A policy set
// on the verifier takes precedence, and the provider is asked by OID only when none is set.
// Whichever policy is found must carry the OID the signer names, or it throws 176, so a
// verifier-supplied policy for another OID is rejected rather than used.
const SignaturePolicy* SignedCades::SignerInfo::FindSignaturePolicy(const VerifierCades& verifier) const
{
    if (!m_hasPolicy || !m_signaturePolicy.GetX509Attr()) {
        m_cadesLog.WriteError(L"LoadSignaturePolicy: Signature policy attribute is not set");
        ThrowCryptException(154, L"GetSignaturePolicy() = NULL");
    }
    const std::string& oid = m_signaturePolicy.GetPolicyOid();
    const SignaturePolicy* policy = verifier.signaturePolicy;
    if (!policy && verifier.policyProvider)
        policy = verifier.policyProvider->GetSignaturePolicy(oid);
    if (!policy) {
        m_cadesLog.WriteError(L"LoadSignaturePolicy: Signature policy not set");
        ThrowCryptException(153, L"pSignPolicy = NULL");
    }
    if (policy->GetOID() != oid) {
        m_cadesLog.WriteError(L"LoadSignaturePolicy: Signature policy OID mismatch");
        ThrowCryptException(176, L"");
    }
    return policy;
}

// Fills chainPolicy and trustStore from the validation policy's chain, revocation and timestamp
// conditions, so it has to run before the chain is built. It returns the policy for the later
// VerifyAgainstPolicy call.
const SignaturePolicy* SignedCades::SignerInfo::LoadSignaturePolicy(const VerifierCades& verifier,
                                                                    X509MemoryStore& trustStore,
                                                                    X509ChainPolicy& chainPolicy)
{
    const SignaturePolicy* policy = FindSignaturePolicy(verifier);
    const SignaturePolicyVerifier policyVerifier(this, &policy->GetValidationPolicy(), verifier.exemptions);
    policyVerifier.LoadChainConditionExtension(&chainPolicy, &trustStore);
    policyVerifier.LoadRevocationConditionExtension(&chainPolicy);
    policyVerifier.LoadTimestampConditionExtension(&chainPolicy);
    return policy;
}

// Runs the policy checks in a fixed order: message format against the policy, time validity at
// verifyTime, the signer rules against the parent message, the verifier rules, the algorithm
// constraints, and last the commitment rules.
void SignedCades::SignerInfo::VerifyAgainstPolicy(const SignaturePolicy& policy, const VerifierCades& verifier,
                                                  std::int64_t verifyTime)
{
    const SignaturePolicyVerifier policyVerifier(this, &policy.GetValidationPolicy(), verifier.exemptions);
    policyVerifier.VerifyFormat(&policy);
    policyVerifier.VerifyTimeValidity(verifyTime);
    policyVerifier.VerifySignerRules(m_parent);
    policyVerifier.VerifyVerifierRules();
    // When no certificate verification has been recorded, a null chain is passed instead of a
    // chain.
    policyVerifier.VerifyAlgorithmConstraints(m_certVerification ? m_certVerification->GetChain() : nullptr);
    policyVerifier.VerifyCommitmentRules();
}

}  // namespace JexCrypt2Lib
