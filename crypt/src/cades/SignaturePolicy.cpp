/*
 * Implements the deep copy of CommonRules and the setters that turn a nullable pointer into an
 * optional member of the reference identifiers. CopyOf clones each owned rule, so a copy and its
 * source never point at the same object. SetOptional copies the pointee or, on null, clears the
 * member.
 */
#include "crypt/src/cades/SignaturePolicy.h"

namespace JexCrypt2Lib {

namespace {

// Null stays null. Otherwise a new T is made from *p by T's own copy constructor, so the copy owns
// its object.
template <typename T>
std::unique_ptr<T> CopyOf(const std::unique_ptr<T>& p)
{
    return p ? std::make_unique<T>(*p) : nullptr;
}

template <typename T>
void SetOptional(std::optional<T>& member, const T* value)
{
    if (value)
        member = *value;
    else
        member.reset();
}

}  // namespace

CommonRules::CommonRules(const CommonRules& other)
    : signerAndVerifierRulesSigner(CopyOf(other.signerAndVerifierRulesSigner)),
      signerAndVerifierRulesVerifier(CopyOf(other.signerAndVerifierRulesVerifier)),
      signingCertTrustCondition(CopyOf(other.signingCertTrustCondition)),
      timeStampTrustCondition(CopyOf(other.timeStampTrustCondition)),
      algorithmConstraintSet(CopyOf(other.algorithmConstraintSet)), extensions(other.extensions)
{
}

// Copy-and-swap: every rule is cloned into a temporary before anything is swapped. If a clone
// throws, *this keeps its old members. The old members swapped into copy are freed when copy
// leaves scope.
CommonRules& CommonRules::operator=(const CommonRules& other)
{
    if (this != &other) {
        CommonRules copy(other);
        std::swap(signerAndVerifierRulesSigner, copy.signerAndVerifierRulesSigner);
        std::swap(signerAndVerifierRulesVerifier, copy.signerAndVerifierRulesVerifier);
        std::swap(signingCertTrustCondition, copy.signingCertTrustCondition);
        std::swap(timeStampTrustCondition, copy.timeStampTrustCondition);
        std::swap(algorithmConstraintSet, copy.algorithmConstraintSet);
        std::swap(extensions, copy.extensions);
    }
    return *this;
}

// Releases the owned rules in this fixed order. The members' own destructors then find them null;
// extensions is destroyed by its own destructor.
CommonRules::~CommonRules()
{
    algorithmConstraintSet.reset();
    signerAndVerifierRulesSigner.reset();
    signingCertTrustCondition.reset();
    timeStampTrustCondition.reset();
    signerAndVerifierRulesVerifier.reset();
}

CertificateIdentifier::CertificateIdentifier(const std::string& hashAlgorithm,
                                             const std::vector<unsigned char>& hashValue, int serialNumber)
    : m_hashAlgorithm(hashAlgorithm), m_hashValue(hashValue)
{
    // Passing the address sends the value through the same 0-means-none rule: serialNumber 0
    // leaves m_serialNumber empty, while 42 stores 42.
    SetSerialNumber(&serialNumber);
}

void CertificateIdentifier::SetSerialNumber(const int* serial)
{
    // A serial number 0 stands for "none" in this record.
    if (serial && *serial != 0)
        m_serialNumber = *serial;
    else
        m_serialNumber.reset();
}

void CrlIdentifier::SetCrlNumber(const int* number)
{
    SetOptional(m_crlNumber, number);
}
void CrlIdentifier::SetCrlIssuedTime(const std::int64_t* time)
{
    SetOptional(m_crlIssuedTime, time);
}
void CrlIdentifier::SetCrlIssuer(const X509Name* issuer)
{
    SetOptional(m_crlIssuer, issuer);
}

void OcspIdentifier::SetProducedAt(const std::int64_t* time)
{
    SetOptional(m_producedAt, time);
}
void OcspIdentifier::SetResponderId(const OcspResponderId* id)
{
    SetOptional(m_responderId, id);
}

}  // namespace JexCrypt2Lib
