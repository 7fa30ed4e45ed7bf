/*
 * Sets a chain policy's defaults and resolves its caution periods, and manages what one chain
 * element holds: a certificate, a CRL and an OCSP response kept behind a shared pointer, so copies
 * of an element refer to one response object.
 */
#include "crypt/src/x509/X509ChainPolicy.h"

#include <utility>

namespace JexCrypt2Lib {

std::uint32_t CautionPeriod::GetLengthSeconds() const
{
    // 32-bit arithmetic as stored, then read as an unsigned amount.
    const std::uint32_t length = ((static_cast<std::uint32_t>(Days) * 24u + static_cast<std::uint32_t>(Hours)) * 60u +
                                  static_cast<std::uint32_t>(Minutes)) *
                                     60u +
                                 static_cast<std::uint32_t>(Seconds);
    return length;
}

X509ChainPolicy::X509ChainPolicy()
{
    // Reset repeats the member initializers, so a new policy and a reset one start from the same
    // values.
    Reset();
}

X509ChainPolicy::~X509ChainPolicy() = default;

void X509ChainPolicy::Reset()
{
    m_revocationOption = 2;
    m_revocationMode = revCrl;
    m_chainBuildMode = 5;
    m_noCheckTimeValidity = false;
    m_checkRevocationThisUpdate = false;
    m_forceGetCrlAfterTimeUsage = false;
    m_preferCrl = false;
    // Only the pointers are dropped; no store or client is freed here.
    m_trustStore = nullptr;
    m_extraStore = nullptr;
    m_crlClient = nullptr;
    m_ocspClient = nullptr;
    m_defaultCautionPeriod = CautionPeriod{};
    m_cautionPeriodIssuers.clear();
    m_purpose = 4;
    m_policyOids.clear();
    m_verifyDepth = -1;
    m_ocspMaxAge = -1;
    m_maxAgeWithoutNextUpdate = kDefaultMaxAgeWithoutNextUpdate;
    m_policyCheck = false;
    m_explicitPolicy = false;
    m_inhibitPolicyMapping = false;
    m_inhibitAnyPolicy = false;
    m_crlVerifyCallback = nullptr;
    m_ocspVerifyCallback = nullptr;
    m_chainSelectCallback = nullptr;
    m_chainSelectContext = nullptr;
}

void X509ChainPolicy::SetPurpose(std::int32_t value)
{
    // Out-of-range values such as 10 or -1 leave the previous purpose in place.
    if (value >= 0 && value <= 9)
        m_purpose = value;
}

CautionPeriod X509ChainPolicy::GetCautionPeriod(const std::string& key) const
{
    // Linear scan in insertion order, so when a key is added twice only the first entry counts; an
    // empty list falls through to the default period.
    for (const CautionPeriodIssuer& entry : m_cautionPeriodIssuers) {
        if (entry.Key == key)
            return entry.Period;
    }
    return m_defaultCautionPeriod;
}

// ---- X509ChainElement ------------------------------------------------------

X509ChainElement::X509ChainElement(const X509Certificate& cert, const X509Crl* crl,
                                   const JexOcsp2Lib::OcspResponse* response)
    : m_certificate(cert)
{
    if (crl)
        m_crl = *crl;
    if (response)
        m_ocspResponse = std::make_shared<const JexOcsp2Lib::OcspResponse>(*response);
}

X509ChainElement::X509ChainElement(X509Certificate&& cert, const X509Crl* crl,
                                   const JexOcsp2Lib::OcspResponse* response)
    : m_certificate(std::move(cert))
{
    if (crl)
        m_crl = *crl;
    if (response)
        m_ocspResponse = std::make_shared<const JexOcsp2Lib::OcspResponse>(*response);
}

X509ChainElement::X509ChainElement(const X509ChainElement& other)
    : m_certificate(other.m_certificate), m_crl(other.m_crl), m_ocspResponse(other.m_ocspResponse)
{
}

X509ChainElement::X509ChainElement(X509ChainElement&& other) noexcept
    : m_certificate(std::move(other.m_certificate)), m_crl(std::move(other.m_crl)),
      m_ocspResponse(std::move(other.m_ocspResponse))
{
}

X509ChainElement& X509ChainElement::operator=(X509ChainElement other) noexcept
{
    // The by-value parameter already holds a copy or the moved-from source, so swapping leaves the
    // old contents in other, which frees them when it goes out of scope.
    m_certificate.Swap(other.m_certificate);
    m_crl.Swap(other.m_crl);
    m_ocspResponse.swap(other.m_ocspResponse);
    return *this;
}

X509ChainElement::~X509ChainElement()
{
    m_certificate.Clear();
}

void X509ChainElement::SetOcspResponse(const JexOcsp2Lib::OcspResponse& response)
{
    m_ocspResponse = std::make_shared<const JexOcsp2Lib::OcspResponse>(response);
}

}  // namespace JexCrypt2Lib
