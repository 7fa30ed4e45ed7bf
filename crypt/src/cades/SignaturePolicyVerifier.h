// Checks one CAdES signer against the rules of a signature policy record,
// and turns the policy's trust, revocation and time-stamp conditions into
// chain-policy settings. Made on the stack for one verification.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "crypt/src/LoggerInterfaceHandle.h"
#include "crypt/src/cades/SignaturePolicy.h"
#include "crypt/src/cades/VerificationData.h"
#include "crypt/src/cms/SignedCms.h"

namespace JexCrypt2Lib {

class X509Chain;
class X509ChainPolicy;
class X509Store;

class SignaturePolicyVerifier {
public:
    // Nothing is owned. exemptions null: no exempt attributes and the
    // message-certificate check on.
    SignaturePolicyVerifier(const SignedCms::SignerInfo* signer, const SignatureValidationPolicy* validator,
                            const PolicyVerifyExemptions* exemptions);
    SignaturePolicyVerifier(const SignaturePolicyVerifier&) = delete;
    SignaturePolicyVerifier& operator=(const SignaturePolicyVerifier&) = delete;
    ~SignaturePolicyVerifier();

    // Each returns nothing or throws a CryptException; the first failing rule
    // ends the check.
    void VerifyFormat(const SignaturePolicy* policy) const;         // 175
    void VerifyTimeValidity(std::int64_t time) const;               // 168; 0: now
    void VerifySignerRules(const SignedCms* message) const;         // 169, 170, 171
    void VerifyVerifierRules() const;                               // 170
    void VerifyAlgorithmConstraints(const X509Chain* chain) const;  // 172
    void VerifyCommitmentRules() const;                             // 173
    void CheckAlgorithmConstraints(const std::vector<AlgAndLength>& constraints, const std::string& oid) const;

    // Change the given chain policy. Callers hand in a copy made for the one
    // verification, never a policy object that outlives it (see
    // MakeChainPolicy). trustStore receives the first trust point.
    void LoadChainConditionExtension(X509ChainPolicy* chainPolicy, X509Store* trustStore) const;
    void LoadRevocationConditionExtension(X509ChainPolicy* chainPolicy) const;  // 174
    void LoadTimestampConditionExtension(X509ChainPolicy* chainPolicy) const;

    // A copy of base (a default policy when null) with the three loaders
    // applied in order; the caller's policy is never changed, so a policy
    // named by a signature cannot alter later verifications. trustStore must
    // live as long as the returned policy.
    std::unique_ptr<X509ChainPolicy> MakeChainPolicy(const X509ChainPolicy* base, X509Store* trustStore) const;

private:
    [[noreturn]] void Fail(const wchar_t* logText, int code, const std::wstring& detail) const;
    void RequireSigner(const wchar_t* logText) const;
    void RequireValidator(const wchar_t* logText) const;
    const CommonRules& Rules(const wchar_t* logText) const;
    // The start of every Load*Extension: a signer, a chain policy (101) and
    // the common rules are required; the lines logged name the caller.
    const CommonRules& RulesToLoad(const X509ChainPolicy* chainPolicy, const wchar_t* noSignerLine,
                                   const wchar_t* noChainPolicyLine) const;
    void CheckMandatedSignedAttributes(const SignerRules& rules) const;
    void CheckMandatedCertificateRef(const SignerRules& rules) const;
    void CheckMandatedCertificateInfo(const SignerRules& rules, const SignedCms* message) const;
    bool IsExempt(const std::string& oid) const;
    // Certificates the signer's signing-certificate attribute identifies.
    std::size_t SigningCertificateCount() const;

    const SignatureValidationPolicy* m_validator;
    const SignedCms::SignerInfo* m_signer;
    const PolicyVerifyExemptions* m_exemptions;
    LoggerInterfaceHandle m_log;
};

}  // namespace JexCrypt2Lib
