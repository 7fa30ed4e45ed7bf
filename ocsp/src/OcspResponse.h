// RFC 6960 OCSP responses: decoded once and laid out as plain fields, the
// basic response kept decoded; signature, responder authority and validity
// windows verified.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <openssl/ocsp.h>

#include "ocsp/src/JexOcsp2.h"
#include "ocsp/src/OcspCertificate.h"
#include "ocsp/src/internal/Owners.h"

namespace JexOcsp2Lib {

enum OcspResponseStatus : std::int32_t {
    ocspRespStatusSuccessful = 0,
    ocspRespStatusMalformedRequest = 1,
    ocspRespStatusInternalError = 2,
    ocspRespStatusTryLater = 3,
    ocspRespStatusSigRequired = 5,
    ocspRespStatusUnauthorized = 6,
};

class OcspSingleResponse {
public:
    enum { kGood = 0, kRevoked = 1, kUnknown = 2 };

    // Null: 102 "pSingleResp=NULL".
    explicit OcspSingleResponse(OCSP_SINGLERESP* single);
    OcspSingleResponse(const OcspSingleResponse& other);
    OcspSingleResponse& operator=(const OcspSingleResponse& other);
    virtual ~OcspSingleResponse();

    // Decimal text of the CertID serial number; empty when there is none.
    std::string GetCertificateSerialNumberDec() const;
    // thisUpdate at most nsec in the future, nextUpdate (when present) at
    // most nsec in the past and not before thisUpdate; without nextUpdate
    // thisUpdate must not be older than the maximum age. Failure: 138.
    void CheckValidity(std::int32_t nsec) const;

    std::int32_t GetCertStatus() const { return m_status; }
    std::int64_t GetThisUpdate() const { return m_dtThisUpdate; }
    std::int64_t GetNextUpdate() const { return m_dtNextUpdate; }
    std::int64_t GetRevocationTime() const { return m_dtRevocationTime; }
    std::int32_t GetRevocationReason() const { return m_reason; }
    const std::vector<unsigned char>& GetIssuerNameHash() const { return m_issuerNameHash; }
    const std::vector<unsigned char>& GetIssuerKeyHash() const { return m_issuerKeyHash; }

    // A response without nextUpdate is accepted for this many seconds after
    // its thisUpdate (default one day), so that it cannot be replayed forever.
    static void SetMaxAgeWithoutNextUpdate(std::int64_t seconds);
    static std::int64_t GetMaxAgeWithoutNextUpdate();

private:
    LoggerInterfaceHandle m_log;
    std::int64_t m_dtThisUpdate = 0;
    std::int64_t m_dtNextUpdate = 0;
    std::int64_t m_dtRevocationTime = 0;
    std::int32_t m_reason = -1;
    std::int32_t m_status = kUnknown;
    ossl::BnPtr m_serial;
    std::vector<unsigned char> m_issuerNameHash;
    std::vector<unsigned char> m_issuerKeyHash;
};

class OcspResponse {
public:
    OcspResponse();
    OcspResponse(const OcspResponse& other);
    OcspResponse& operator=(const OcspResponse& other);
    virtual ~OcspResponse();

    // Null: 107; size 0: 113; not a response: 116 (the bytes stay).
    void Decode(const unsigned char* data, std::uint32_t size);
    void Decode(const std::vector<unsigned char>& data);
    std::vector<unsigned char> GetEncoded() const { return m_aResponse; }
    // DER BasicOCSPResponse; empty when nothing is stored.
    std::vector<unsigned char> GetBasicResponse() const;
    std::string GetStatusText() const;
    // Accepts the response only when it is signed by the issuing CA of its
    // certificates or by a responder that CA delegated with id-kp-OCSPSigning,
    // chained to the trusted CA certificates given. Without trusted CA
    // certificates the response is refused (118): its responder would be
    // unauthenticated. Bad signature 117; status not successful 115.
    void Verify(const std::vector<OcspCertificate>* caCertificates, bool skipTimeCheck) const;
    void Clear();

    bool operator==(const OcspResponse& other) const { return m_aResponse == other.m_aResponse; }
    bool operator!=(const OcspResponse& other) const { return !(*this == other); }

    std::int32_t GetStatus() const { return m_eStatus; }
    std::int64_t GetProducedAt() const { return m_producedAt; }
    int GetSignatureNid() const { return m_signatureNid; }
    const std::wstring& GetResponderName() const { return m_responderName; }
    const std::vector<unsigned char>& GetResponderKeyHash() const { return m_responderKeyHash; }
    const std::vector<OcspSingleResponse>& GetSingleResponses() const { return m_vSingleResponses; }
    // Null when the response carries no certificate matching its responder.
    const OcspCertificate* GetResponderCertificate() const { return m_responderCert.get(); }

private:
    void Parse(OCSP_RESPONSE* resp);
    // The DER of a basic response: one encoding of the decoded one.
    std::vector<unsigned char> EncodeBasic(const OCSP_BASICRESP* basic) const;
    ossl::X509StorePtr TrustStore(const std::vector<OcspCertificate>& caCertificates) const;
    void ParseResponderId(OCSP_BASICRESP* basic);
    void FindResponderCertificate(OCSP_BASICRESP* basic);
    [[noreturn]] void Fail(const wchar_t* logText, int code, const wchar_t* detail) const;

    std::vector<unsigned char> m_aResponse;
    // The basic response decoded once, shared by copies; null unless the
    // decode succeeded with status successful.
    std::shared_ptr<OCSP_BASICRESP> m_basic;
    LoggerInterfaceHandle m_log;
    std::int64_t m_producedAt = 0;
    int m_signatureNid = 0;
    std::int32_t m_eStatus = 0;
    std::wstring m_responderName;
    std::vector<unsigned char> m_responderKeyHash;
    std::vector<OcspSingleResponse> m_vSingleResponses;
    std::unique_ptr<OcspCertificate> m_responderCert;
};

}  // namespace JexOcsp2Lib
