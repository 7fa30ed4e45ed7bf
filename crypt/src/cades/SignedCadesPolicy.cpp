// SignedCades::SignerInfo and its signature policy: finding the policy the
// signer names, loading its chain settings, and checking the signer
// against its rules.
#include "crypt/src/CryptException.h"
#include "crypt/src/cades/SignedCades.h"
#include "crypt/src/x509/X509ChainPolicy.h"
#include "crypt/src/x509/X509Store.h"

namespace JexCrypt2Lib {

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

const SignaturePolicy* SignedCades::SignerInfo::LoadSignaturePolicy(const VerifierCades& verifier,
                                                                    X509MemoryStore& /*trustStore*/,
                                                                    X509ChainPolicy& /*chainPolicy*/)
{
    FindSignaturePolicy(verifier);
    // The policy verifier that turns the policy's rules into chain settings
    // and checks comes with the next change.
    ThrowCryptException(173, L"Signature policy rules are not verified yet.");
}

void SignedCades::SignerInfo::VerifyAgainstPolicy(const SignaturePolicy& /*policy*/, const VerifierCades& /*verifier*/,
                                                  std::int64_t /*verifyTime*/)
{
    ThrowCryptException(173, L"Signature policy rules are not verified yet.");
}

}  // namespace JexCrypt2Lib
