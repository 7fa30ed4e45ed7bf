// What a signer keeps of its last verification (time, chain, applied
// signature policy; for a time-stamp also the token and the failure), and
// the option objects a caller hands to the CMS and CAdES verify operations.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "crypt/src/cades/SignaturePolicy.h"
#include "crypt/src/x509/X509Certificate.h"
#include "crypt/src/x509/X509Chain.h"
#include "jexstd/JexException.h"
#include "tsp/src/TimeStampToken.h"

namespace JexCrypt2Lib {

class SignedCades;
class X509ChainPolicy;

class VerificationData {
public:
    VerificationData() = default;
    // The time is copied, the chain cloned, the policy deep-copied.
    VerificationData(const VerificationData& other);
    VerificationData& operator=(const VerificationData&) = delete;
    virtual ~VerificationData();

    virtual void Clear();
    // A new copy; the caller owns it.
    VerificationData* Clone() const { return new VerificationData(*this); }

    // Each replaces the held member by a copy of the argument, or by nothing
    // for null.
    void SetTime(const std::int64_t* time);
    void SetChain(const X509Chain* chain);
    void SetSignaturePolicy(const SignaturePolicy* policy);
    // Keeps the chain itself, shared with whoever else holds it (a chain is
    // never changed once built); null clears.
    void KeepChain(std::shared_ptr<const X509Chain> chain) { m_chain = std::move(chain); }

    // Borrowed; null when absent.
    const std::int64_t* GetTime() const { return m_time.get(); }
    const X509Chain* GetChain() const { return m_chain.get(); }
    const std::shared_ptr<const X509Chain>& GetSharedChain() const { return m_chain; }
    const SignaturePolicy* GetSignaturePolicy() const { return m_policy.get(); }

private:
    std::unique_ptr<std::int64_t> m_time;
    std::shared_ptr<const X509Chain> m_chain;
    std::unique_ptr<SignaturePolicy> m_policy;
};

class TimeStampVerificationData : public VerificationData {
public:
    TimeStampVerificationData() = default;
    // Base copy, token shared, error cloned.
    TimeStampVerificationData(const TimeStampVerificationData& other);
    ~TimeStampVerificationData() override;

    void Clear() override;

    void SetTimeStamp(const JexTsp2Lib::TspTimeStamp* token);
    // Keeps the decoded token itself, shared with its attribute; null clears.
    void KeepTimeStamp(std::shared_ptr<const JexTsp2Lib::TspTimeStamp> token) { m_timeStamp = std::move(token); }
    // Keeps a clone of the exception that ended the verification; null clears.
    void SetVerificationError(const jexstd::JexException* error);

    // Borrowed; null when absent.
    const JexTsp2Lib::TspTimeStamp* GetTimeStamp() const { return m_timeStamp.get(); }
    const jexstd::JexException* GetVerificationError() const { return m_error.get(); }

private:
    std::shared_ptr<const JexTsp2Lib::TspTimeStamp> m_timeStamp;
    std::unique_ptr<jexstd::JexException> m_error;
};

class VerifierCms {
public:
    enum VerifyOption {
        cptDoNotVerify = 0,
        cptVerifyIssuerSignature = 1,
        cptVerifyWholeChain = 2,
    };

    VerifierCms() = default;
    VerifierCms(const VerifierCms&) = default;
    VerifierCms& operator=(const VerifierCms&) = default;
    virtual ~VerifierCms() = default;

    virtual void Reset();

    std::int32_t verifyOption = cptVerifyWholeChain;
    std::int64_t verifyTime = 0;  // 0: the current time
    // Looked up when the signed data does not carry the signer's certificate.
    std::vector<X509Certificate> signerCertificates;
    X509ChainPolicy* chainPolicy = nullptr;  // not owned
    // Set: a time-stamp whose time lies after the verify time is rejected.
    std::int32_t compareTime = 1;
};

// Hands out the signature policy of a policy OID; null when it has none.
class SignaturePolicyProvider {
public:
    virtual ~SignaturePolicyProvider() = default;
    virtual const SignaturePolicy* GetSignaturePolicy(const std::string& oid) = 0;
};

// What the policy verifier leaves out of its checks.
struct PolicyVerifyExemptions {
    // Mandated signed attributes not checked (mandated unsigned ones always are).
    std::vector<std::string> signedAttributeOids;
    // Off: the certificates carried in the message are not checked.
    bool verifyCertificates = false;
};

class VerifierCades : public VerifierCms {
public:
    VerifierCades() = default;
    // The base options (certificates copied, the chain policy as a pointer);
    // the CAdES fields take their defaults.
    explicit VerifierCades(const VerifierCms& base);
    VerifierCades(const VerifierCades&) = default;
    VerifierCades& operator=(const VerifierCades&) = default;
    ~VerifierCades() override = default;

    void Reset() override;
    // A new empty CAdES signed data for a time-stamp token; the caller owns it.
    virtual SignedCades* CreateSignedData() const;

    // Copied with the options; the CAdES code does not read it.
    bool firstSwitch = false;
    // Set: a signer with a signature-policy attribute is verified against it.
    bool verifyPolicy = false;
    const SignaturePolicy* signaturePolicy = nullptr;    // not owned
    SignaturePolicyProvider* policyProvider = nullptr;   // not owned; used without a policy
    const PolicyVerifyExemptions* exemptions = nullptr;  // not owned
};

}  // namespace JexCrypt2Lib
