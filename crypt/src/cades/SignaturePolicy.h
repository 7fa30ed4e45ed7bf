// In-memory records of a signature policy (the SignaturePolicy structure of
// ETSI TR 102 272, whose field names they follow) and the three reference
// identifiers of complete certificate and revocation references. Value
// classes: copies are deep, optional members are empty when absent.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "crypt/src/x509/X509Certificate.h"
#include "crypt/src/x509/X509Name.h"

namespace JexCrypt2Lib {

// One signPolExtensions element.
struct PolicyExtension {
    std::string id;
    std::vector<unsigned char> value;
    bool operator==(const PolicyExtension&) const = default;
};
using PolicyExtensions = std::vector<PolicyExtension>;

// In the member order of the chain policy's caution period, which the policy
// verifier copies one by one.
struct DeltaTime {
    std::int32_t deltaSeconds = 0;
    std::int32_t deltaMinutes = 0;
    std::int32_t deltaHours = 0;
    std::int32_t deltaDays = 0;
    bool operator==(const DeltaTime&) const = default;
};

class SignerRules {
public:
    enum CertRefReq { signerOnly = 1, fullPath = 2 };
    enum CertInfoReq { none = 0, signerOnlyInfo = 1, fullPathInfo = 2 };

    virtual ~SignerRules() = default;

    std::optional<bool> externalSignedData;  // absent: not stated
    std::vector<std::string> mandatedSignedAttr;
    std::vector<std::string> mandatedUnsignedAttr;
    int mandatedCertificateRef = signerOnly;
    int mandatedCertificateInfo = none;
    PolicyExtensions extensions;
};

struct VerifierRules {
    std::vector<std::string> mandatedUnsignedAttr;
    PolicyExtensions extensions;
};

class CertificateTrustPoint {
public:
    virtual ~CertificateTrustPoint() = default;

    X509Certificate trustpoint;  // may be empty
    std::optional<int> pathLenConstraint;
    std::vector<std::string> acceptablePolicySet;
    std::optional<int> requireExplicitPolicy;
    std::optional<int> inhibitPolicyMapping;
};

struct RevReq {
    enum EnuRevReq { clrCheck = 0, ocspCheck = 1, bothCheck = 2, eitherCheck = 3, noCheck = 4, other = 5 };
    int enuRevReq = clrCheck;
    PolicyExtensions extensions;
};

struct CertRevReq {
    RevReq endCertRevReq;
    RevReq caCertsRevReq;
};

class TrustCondition {
public:
    virtual ~TrustCondition() = default;

    std::vector<CertificateTrustPoint> trustTrees;
    std::optional<CertRevReq> revocationRequirements;
};

class SigningCertTrustCondition : public TrustCondition { };

class TimeStampTrustCondition : public TrustCondition {
public:
    std::optional<DeltaTime> cautionPeriod;
    std::optional<DeltaTime> signatureTimestampDelay;
};

class AlgAndLength {
public:
    virtual ~AlgAndLength() = default;

    std::string algID;  // dotted OID
    std::optional<int> minKeyLength;
    PolicyExtensions extensions;
};

struct AlgorithmConstraintSet {
    std::vector<AlgAndLength> signerAlgorithmConstraints;
    std::vector<AlgAndLength> eeCertAlgorithmConstraints;
    std::vector<AlgAndLength> caCertAlgorithmConstraints;
    std::vector<AlgAndLength> aaCertAlgorithmConstraints;
    std::vector<AlgAndLength> tsaCertAlgorithmConstraints;
};

// Each rule is owned and null when the policy has none; a copy creates every
// present rule anew.
class CommonRules {
public:
    CommonRules() = default;
    CommonRules(const CommonRules& other);
    CommonRules& operator=(const CommonRules& other);
    virtual ~CommonRules();

    std::unique_ptr<SignerRules> signerAndVerifierRulesSigner;
    std::unique_ptr<VerifierRules> signerAndVerifierRulesVerifier;
    std::unique_ptr<SigningCertTrustCondition> signingCertTrustCondition;
    std::unique_ptr<TimeStampTrustCondition> timeStampTrustCondition;
    std::unique_ptr<AlgorithmConstraintSet> algorithmConstraintSet;
    PolicyExtensions extensions;
};

struct SelectedCommitmentType {
    bool empty = false;  // the "empty" choice: any commitment type
    std::string commitmentTypeIdentifier;
};

struct CommitmentRule {
    std::vector<SelectedCommitmentType> selCommitmentTypes;
};

// The SignatureValidationPolicy part.
struct SignatureValidationPolicy {
    std::int64_t notBefore = 0;  // 0: not set
    std::int64_t notAfter = 0;   // 0: not set
    CommonRules commonRules;
    std::vector<CommitmentRule> commitmentRules;
    PolicyExtensions extensions;
};

class SignaturePolicy {
public:
    int GetHashAlgorithmNID() const { return m_hashAlgorithmNid; }
    const std::vector<unsigned char>& GetHashValue() const { return m_hashValue; }
    const std::string& GetOID() const { return m_oid; }
    std::int64_t GetDateOfIssue() const { return m_dateOfIssue; }
    const X509Name& GetIssuerName() const { return m_issuerName; }
    const std::string& GetURI() const { return m_uri; }
    const std::wstring& GetFieldOfApplication() const { return m_fieldOfApplication; }
    const SignatureValidationPolicy& GetValidationPolicy() const { return m_validation; }
    SignatureValidationPolicy& GetValidationPolicy() { return m_validation; }
    std::int64_t GetNotBefore() const { return m_validation.notBefore; }
    std::int64_t GetNotAfter() const { return m_validation.notAfter; }
    const CommonRules& GetCommonRules() const { return m_validation.commonRules; }
    const PolicyExtensions& GetExtensions() const { return m_extensions; }
    const std::vector<unsigned char>& GetEncoded() const { return m_encoded; }

    void SetHashAlgorithmNID(int nid) { m_hashAlgorithmNid = nid; }
    void SetHashValue(const std::vector<unsigned char>& value) { m_hashValue = value; }
    void SetOID(const std::string& oid) { m_oid = oid; }
    void SetDateOfIssue(std::int64_t time) { m_dateOfIssue = time; }
    void SetIssuerName(const X509Name& name) { m_issuerName = name; }
    void SetURI(const std::string& uri) { m_uri = uri; }
    void SetFieldOfApplication(const std::wstring& text) { m_fieldOfApplication = text; }
    void SetExtensions(const PolicyExtensions& extensions) { m_extensions = extensions; }
    // Kept with the record; the verification does not read it.
    void SetEncoded(const std::vector<unsigned char>& bytes) { m_encoded = bytes; }

private:
    std::vector<unsigned char> m_encoded;
    int m_hashAlgorithmNid = 0;  // 0: not set
    std::vector<unsigned char> m_hashValue;
    std::string m_oid;
    std::int64_t m_dateOfIssue = 0;  // 0: not set
    X509Name m_issuerName;
    std::string m_uri;
    std::wstring m_fieldOfApplication;
    SignatureValidationPolicy m_validation;
    PolicyExtensions m_extensions;
};

// OtherCertID of a complete-certificate-references attribute.
class CertificateIdentifier {
public:
    CertificateIdentifier() = default;
    // serial 0: none.
    CertificateIdentifier(const std::string& hashAlgorithm, const std::vector<unsigned char>& hashValue,
                          int serialNumber);
    virtual ~CertificateIdentifier() = default;

    const std::string& GetHashAlgorithm() const { return m_hashAlgorithm; }
    const std::vector<unsigned char>& GetHashValue() const { return m_hashValue; }
    // Null when there is none.
    const int* GetSerialNumber() const { return m_serialNumber ? &*m_serialNumber : nullptr; }
    void SetHashAlgorithm(const std::string& name) { m_hashAlgorithm = name; }
    void SetHashValue(const std::vector<unsigned char>& value) { m_hashValue = value; }
    // Null or a value 0 clears it.
    void SetSerialNumber(const int* serial);
    // DER of the ESS issuerSerial; only a version-1 signing certificate
    // fills it.
    const std::vector<unsigned char>& GetIssuerSerial() const { return m_issuerSerial; }
    void SetIssuerSerial(const std::vector<unsigned char>& der) { m_issuerSerial = der; }

private:
    std::string m_hashAlgorithm;
    std::vector<unsigned char> m_hashValue;
    std::optional<int> m_serialNumber;
    std::vector<unsigned char> m_issuerSerial;
};

// CrlValidatedID of a complete-revocation-references attribute.
class CrlIdentifier {
public:
    virtual ~CrlIdentifier() = default;

    const std::string& GetHashAlgorithm() const { return m_hashAlgorithm; }
    const std::vector<unsigned char>& GetHashValue() const { return m_hashValue; }
    const int* GetCrlNumber() const { return m_crlNumber ? &*m_crlNumber : nullptr; }
    const std::int64_t* GetCrlIssuedTime() const { return m_crlIssuedTime ? &*m_crlIssuedTime : nullptr; }
    const X509Name* GetCrlIssuer() const { return m_crlIssuer ? &*m_crlIssuer : nullptr; }
    void SetHashAlgorithm(const std::string& name) { m_hashAlgorithm = name; }
    void SetHashValue(const std::vector<unsigned char>& value) { m_hashValue = value; }
    // Each replaces an earlier value by a copy; null clears it.
    void SetCrlNumber(const int* number);
    void SetCrlIssuedTime(const std::int64_t* time);
    void SetCrlIssuer(const X509Name* issuer);

private:
    std::string m_hashAlgorithm;
    std::vector<unsigned char> m_hashValue;
    std::optional<int> m_crlNumber;
    std::optional<std::int64_t> m_crlIssuedTime;
    std::optional<X509Name> m_crlIssuer;
};

struct OcspResponderId {
    std::wstring name;                   // byName, as text
    std::vector<unsigned char> keyHash;  // byKey
    int choice = 0;                      // 0 byName, 1 byKey
};

// OcspResponsesID of a complete-revocation-references attribute.
class OcspIdentifier {
public:
    virtual ~OcspIdentifier() = default;

    const std::string& GetHashAlgorithm() const { return m_hashAlgorithm; }
    const std::vector<unsigned char>& GetHashValue() const { return m_hashValue; }
    const std::int64_t* GetProducedAt() const { return m_producedAt ? &*m_producedAt : nullptr; }
    const OcspResponderId* GetResponderId() const { return m_responderId ? &*m_responderId : nullptr; }
    void SetHashAlgorithm(const std::string& name) { m_hashAlgorithm = name; }
    void SetHashValue(const std::vector<unsigned char>& value) { m_hashValue = value; }
    // Each replaces an earlier value by a copy; null clears it.
    void SetProducedAt(const std::int64_t* time);
    void SetResponderId(const OcspResponderId* id);

private:
    std::string m_hashAlgorithm;
    std::vector<unsigned char> m_hashValue;
    std::optional<std::int64_t> m_producedAt;
    std::optional<OcspResponderId> m_responderId;
};

}  // namespace JexCrypt2Lib
