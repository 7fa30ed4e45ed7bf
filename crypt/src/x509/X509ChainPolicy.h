// Settings of one certificate chain validation: which positions get a
// revocation check and by which data, where anchors, intermediates and
// revocation data come from, caution periods, purpose, policies and the
// caller's hooks. A chain reads the policy it points to during every build.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "crypt/src/x509/X509Certificate.h"
#include "crypt/src/x509/X509Crl.h"
#include "ocsp/src/OcspResponse.h"

namespace JexCrypt2Lib {

class X509Store;
class CrlClient;
class OcspClient;

// A period added to the verification time before revocation data is judged
// fresh enough. Field order as stored: seconds, minutes, hours, days.
struct CautionPeriod {
    std::int32_t Seconds = 0;
    std::int32_t Minutes = 0;
    std::int32_t Hours = 0;
    std::int32_t Days = 0;

    bool IsZero() const { return Seconds == 0 && Minutes == 0 && Hours == 0 && Days == 0; }
    // ((days * 24 + hours) * 60 + minutes) * 60 + seconds in 32-bit arithmetic,
    // taken as unsigned: periods are zero or positive and below 2^32 seconds.
    std::uint32_t GetLengthSeconds() const;
    // t plus the period's length.
    std::int64_t AddTo(std::int64_t t) const { return t + static_cast<std::int64_t>(GetLengthSeconds()); }
    bool operator==(const CautionPeriod&) const = default;
};

// A caution period for the certificate whose SHA-1 thumbprint text
// (40 lowercase hexadecimal digits) equals Key.
struct CautionPeriodIssuer {
    std::string Key;
    CautionPeriod Period;
};

// Hooks; they report a refused status or chain by throwing.
using CrlVerifyCallback = void (*)(const X509Certificate& cert, const X509Crl& crl, std::int64_t verifyTime,
                                   const CautionPeriod* cautionPeriod);
using OcspVerifyCallback = void (*)(const X509Certificate& cert, const JexOcsp2Lib::OcspResponse& response,
                                    std::int64_t verifyTime, const CautionPeriod* cautionPeriod);
// Gets copies of the chain's certificates in chain order; true accepts.
using ChainSelectCallback = bool (*)(std::vector<X509Certificate>* chain, void* context);

class X509ChainPolicy {
public:
    enum RevocationMode : std::int32_t { revCrl = 0, revOcsp = 1, revOcspOrCrl = 2 };
    enum ChainBuildModeBits : std::uint32_t {
        // Revocation data may be fetched through the CRL and OCSP clients.
        cptChainBuildUseClients = 0x1,
        // Supplied validation data: trust store and extra store (either bit).
        cptChainBuildSuppliedValData = 0x2 | 0x4,
        cptChainBuildPartialChain = 0x8,
    };

    // Maximum age of revocation data without nextUpdate when OcspMaxAge is
    // not set: one day.
    static constexpr std::int32_t kDefaultMaxAgeWithoutNextUpdate = 86400;

    X509ChainPolicy();
    X509ChainPolicy(const X509ChainPolicy& other) = default;
    X509ChainPolicy& operator=(const X509ChainPolicy& other) = default;
    virtual ~X509ChainPolicy();

    virtual void Reset();
    virtual void SetTrustStore(X509Store* store) { m_trustStore = store; }
    virtual X509Store* GetTrustStore() const { return m_trustStore; }
    virtual void SetExtraStore(X509Store* store) { m_extraStore = store; }
    virtual X509Store* GetExtraStore() const { return m_extraStore; }

    // The first entry whose key equals key byte for byte; the default period
    // when none does.
    CautionPeriod GetCautionPeriod(const std::string& key) const;

    std::int32_t GetRevocationOption() const { return m_revocationOption; }
    void SetRevocationOption(std::int32_t value) { m_revocationOption = value; }
    std::int32_t GetRevocationMode() const { return m_revocationMode; }
    void SetRevocationMode(std::int32_t value) { m_revocationMode = value; }
    std::uint32_t GetChainBuildMode() const { return m_chainBuildMode; }
    void SetChainBuildMode(std::uint32_t value) { m_chainBuildMode = value; }
    bool GetNoCheckTimeValidity() const { return m_noCheckTimeValidity; }
    void SetNoCheckTimeValidity(bool value) { m_noCheckTimeValidity = value; }
    bool GetCheckRevocationThisUpdate() const { return m_checkRevocationThisUpdate; }
    void SetCheckRevocationThisUpdate(bool value) { m_checkRevocationThisUpdate = value; }
    bool GetForceGetCrlAfterTimeUsage() const { return m_forceGetCrlAfterTimeUsage; }
    void SetForceGetCrlAfterTimeUsage(bool value) { m_forceGetCrlAfterTimeUsage = value; }
    bool GetPreferCrl() const { return m_preferCrl; }
    void SetPreferCrl(bool value) { m_preferCrl = value; }
    CrlClient* GetCrlClient() const { return m_crlClient; }
    void SetCrlClient(CrlClient* client) { m_crlClient = client; }
    OcspClient* GetOcspClient() const { return m_ocspClient; }
    void SetOcspClient(OcspClient* client) { m_ocspClient = client; }
    const CautionPeriod& GetDefaultCautionPeriod() const { return m_defaultCautionPeriod; }
    void SetDefaultCautionPeriod(const CautionPeriod& period) { m_defaultCautionPeriod = period; }
    const std::vector<CautionPeriodIssuer>& GetCautionPeriodIssuers() const { return m_cautionPeriodIssuers; }
    std::vector<CautionPeriodIssuer>& GetCautionPeriodIssuers() { return m_cautionPeriodIssuers; }
    void AddCautionPeriodIssuer(const std::string& key, const CautionPeriod& period)
    {
        m_cautionPeriodIssuers.push_back({key, period});
    }
    std::int32_t GetPurpose() const { return m_purpose; }
    // Stores OpenSSL purpose identifiers 0..9 only; any other value is ignored.
    void SetPurpose(std::int32_t value);
    const std::vector<std::string>& GetPolicyOids() const { return m_policyOids; }
    void SetPolicyOids(const std::vector<std::string>& oids) { m_policyOids = oids; }
    void AddPolicyOid(const std::string& oid) { m_policyOids.push_back(oid); }
    std::int32_t GetVerifyDepth() const { return m_verifyDepth; }
    void SetVerifyDepth(std::int32_t value) { m_verifyDepth = value; }
    std::int32_t GetOcspMaxAge() const { return m_ocspMaxAge; }
    void SetOcspMaxAge(std::int32_t seconds) { m_ocspMaxAge = seconds; }
    // How old revocation data without nextUpdate may be (seconds, above 0),
    // so that an old "good" answer cannot hide a later revocation.
    std::int32_t GetMaxAgeWithoutNextUpdate() const { return m_maxAgeWithoutNextUpdate; }
    void SetMaxAgeWithoutNextUpdate(std::int32_t seconds) { m_maxAgeWithoutNextUpdate = seconds; }
    bool GetPolicyCheck() const { return m_policyCheck; }
    void SetPolicyCheck(bool value) { m_policyCheck = value; }
    bool GetExplicitPolicy() const { return m_explicitPolicy; }
    void SetExplicitPolicy(bool value) { m_explicitPolicy = value; }
    bool GetInhibitPolicyMapping() const { return m_inhibitPolicyMapping; }
    void SetInhibitPolicyMapping(bool value) { m_inhibitPolicyMapping = value; }
    bool GetInhibitAnyPolicy() const { return m_inhibitAnyPolicy; }
    void SetInhibitAnyPolicy(bool value) { m_inhibitAnyPolicy = value; }
    CrlVerifyCallback GetCrlVerifyCallback() const { return m_crlVerifyCallback; }
    void SetCrlVerifyCallback(CrlVerifyCallback callback) { m_crlVerifyCallback = callback; }
    OcspVerifyCallback GetOcspVerifyCallback() const { return m_ocspVerifyCallback; }
    void SetOcspVerifyCallback(OcspVerifyCallback callback) { m_ocspVerifyCallback = callback; }
    ChainSelectCallback GetChainSelectCallback() const { return m_chainSelectCallback; }
    void SetChainSelectCallback(ChainSelectCallback callback) { m_chainSelectCallback = callback; }
    void* GetChainSelectContext() const { return m_chainSelectContext; }
    void SetChainSelectContext(void* context) { m_chainSelectContext = context; }

private:
    std::int32_t m_revocationOption = 2;
    std::int32_t m_revocationMode = revCrl;
    std::uint32_t m_chainBuildMode = 5;
    bool m_noCheckTimeValidity = false;
    bool m_checkRevocationThisUpdate = false;
    bool m_forceGetCrlAfterTimeUsage = false;
    bool m_preferCrl = false;
    X509Store* m_trustStore = nullptr;
    X509Store* m_extraStore = nullptr;
    CrlClient* m_crlClient = nullptr;
    OcspClient* m_ocspClient = nullptr;
    CautionPeriod m_defaultCautionPeriod;
    std::vector<CautionPeriodIssuer> m_cautionPeriodIssuers;
    std::int32_t m_purpose = 4;
    std::vector<std::string> m_policyOids;
    std::int32_t m_verifyDepth = -1;
    std::int32_t m_ocspMaxAge = -1;
    std::int32_t m_maxAgeWithoutNextUpdate = kDefaultMaxAgeWithoutNextUpdate;
    bool m_policyCheck = false;
    bool m_explicitPolicy = false;
    bool m_inhibitPolicyMapping = false;
    bool m_inhibitAnyPolicy = false;
    CrlVerifyCallback m_crlVerifyCallback = nullptr;
    OcspVerifyCallback m_ocspVerifyCallback = nullptr;
    ChainSelectCallback m_chainSelectCallback = nullptr;
    void* m_chainSelectContext = nullptr;
};

// One position of a built chain: the certificate and the revocation data
// used for it (a CRL, an OCSP response, or neither).
class X509ChainElement {
public:
    X509ChainElement() = default;
    // Shares the certificate, CRL and response (none of them is ever changed).
    X509ChainElement(const X509Certificate& cert, const X509Crl* crl, const JexOcsp2Lib::OcspResponse* response);
    // Takes the given certificate object over as it is.
    X509ChainElement(X509Certificate&& cert, const X509Crl* crl, const JexOcsp2Lib::OcspResponse* response);
    X509ChainElement(const X509ChainElement& other);
    X509ChainElement(X509ChainElement&& other) noexcept;
    // Swaps with the argument, which then takes the old contents away.
    X509ChainElement& operator=(X509ChainElement other) noexcept;
    virtual ~X509ChainElement();

    void SetCrl(X509Crl crl) { m_crl.Swap(crl); }
    void SetOcspResponse(const JexOcsp2Lib::OcspResponse& response);
    void SetOcspResponse(std::shared_ptr<const JexOcsp2Lib::OcspResponse> response)
    {
        m_ocspResponse = std::move(response);
    }
    const X509Certificate& GetCertificate() const { return m_certificate; }
    const X509Crl& GetCrl() const { return m_crl; }
    // Null when none.
    const JexOcsp2Lib::OcspResponse* GetOcspResponse() const { return m_ocspResponse.get(); }

private:
    X509Certificate m_certificate;
    X509Crl m_crl;
    std::shared_ptr<const JexOcsp2Lib::OcspResponse> m_ocspResponse;
};

}  // namespace JexCrypt2Lib
