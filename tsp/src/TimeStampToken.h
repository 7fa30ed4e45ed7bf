// RFC 3161 time-stamp tokens (decoded into flat fields, exported, checked
// against their request, TSA signature verified) and time-stamp responses.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <openssl/cms.h>
#include <openssl/x509.h>

#include "tsp/src/JexTsp2.h"
#include "tsp/src/TspCertificate.h"
#include "tsp/src/TspTypes.h"

namespace JexTsp2Lib {

class TimeStampRequest;

// How far a TSA signature check got.
enum class TsaVerification {
    // Signature valid and the TSA certificate chains to a trusted CA with
    // purpose timeStampSign.
    Trusted = 0,
    // No trusted CA certificates were given: the signature is valid, the TSA
    // is not authenticated. Never to be taken as success.
    SignatureOnlyTsaUntrusted = 1,
};

class TimeStampToken {
public:
    TimeStampToken();
    // Copies share the decoded token.
    TimeStampToken(const TimeStampToken& other);
    TimeStampToken(TimeStampToken&& other) noexcept;
    TimeStampToken& operator=(const TimeStampToken& other);
    TimeStampToken& operator=(TimeStampToken&& other) noexcept;
    virtual ~TimeStampToken();

    TimeStampToken* Clone() const;
    void Clear();
    // Null: 102; no CMS: 119; no TSTInfo or a bad field: 114; a serial
    // number or nonce over 512 bytes: 103; no certificate matching the
    // signer: 102 "pCert=NULL".
    void Decode(const unsigned char* data, std::uint32_t size);
    // The DER token, optionally without attribute certificates. No token: 107.
    void Export(std::vector<unsigned char>& out, bool bNoAttributeCert) const;
    // Hash 108, nonce 109, policy 110, time more than 300 s off the clock
    // 111, no TSA certificate 120; no token 107.
    void Verify(const TimeStampRequest& request) const;
    // Checks the TSA signature of the token's certificate that the signer
    // names (by issuer and serial number or by subject key identifier) and
    // that its ESS signingCertificate or signingCertificateV2 attribute names
    // (one of them is required); with trusted CA certificates (non-empty)
    // that certificate is also chained with purpose timeStampSign. Failure,
    // none named included: 122; an attribute missing, unreadable or naming
    // another certificate gives 122 with its reason as the detail.
    TsaVerification VerifyTsaCertificate(const std::vector<TspCertificate>* caCertificates) const;
    // Null when the token carries no TSA certificate. Of several the signer
    // names, the one its signing-certificate attribute names.
    const TspCertificate* GetTsaCertificate() const;

    bool IsEmpty() const { return m_encoded.empty(); }
    const std::vector<unsigned char>& GetEncoded() const { return m_encoded; }
    std::int32_t GetVersion() const { return m_version; }
    const TspIntegerBuffer& GetSerialNumber() const { return m_serial; }
    const TspIntegerBuffer& GetNonce() const { return m_nonce; }
    const std::string& GetPolicy() const { return m_policy; }
    std::int64_t GetGenTime() const { return m_genTime; }
    const std::string& GetGenTimeText() const { return m_genTimeText; }
    const TspMessageImprint& GetMessageImprint() const { return m_imprint; }
    const std::optional<TspAccuracy>& GetAccuracy() const { return m_accuracy; }

private:
    struct Decoded;

    void CopyFields(const TimeStampToken& other);
    void MoveFields(TimeStampToken& other) noexcept;
    // Reads the fields of a decoded token and keeps it.
    void DecodeFields(std::unique_ptr<CMS_ContentInfo, ossl::Free<CMS_ContentInfo_free>> cms);
    friend class TimeStampResponse;
    // The signature check on the decoded token; false (logged) when it
    // fails. Under the token's verify lock.
    bool VerifySignature(STACK_OF(X509) * cas) const;
    // Null when each signer's signing-certificate attribute names the
    // certificate its signature was checked with; else the reason. After
    // VerifySignature, under the same lock.
    const wchar_t* UnboundSigner() const;

    LoggerInterfaceHandle m_log;
    // The token decoded once, shared by copies; null while no token is held.
    std::shared_ptr<Decoded> m_decoded;
    std::vector<unsigned char> m_encoded;
    std::int32_t m_version = 0;
    TspIntegerBuffer m_serial;
    TspIntegerBuffer m_nonce;
    std::string m_policy;
    std::int64_t m_genTime = 0;
    std::string m_genTimeText;
    TspMessageImprint m_imprint;
    TspCertificate m_tsaCert;
    std::optional<TspAccuracy> m_accuracy;
};

// The public face of a token.
class TspTimeStamp {
public:
    TspTimeStamp();
    TspTimeStamp(const TspTimeStamp& other);
    TspTimeStamp& operator=(const TspTimeStamp& other);
    virtual ~TspTimeStamp();

    // Null data: 107; else as TimeStampToken::Decode.
    void Decode(const unsigned char* data, std::uint32_t size);
    void Decode(const std::vector<unsigned char>& data);
    void Export(std::vector<unsigned char>& out, bool bNoAttributeCert) const;
    const TspMessageImprint& GetMessageImprint() const;
    std::int64_t GetGenTime() const;
    // Null when the token's TSA certificate has no subject text.
    const TspCertificate* GetTsaCertificate() const;
    void Clear();

    const TimeStampToken& GetToken() const { return *m_token; }

private:
    LoggerInterfaceHandle m_log;
    std::unique_ptr<TimeStampToken> m_token;
};

// RFC 3161 TimeStampResp.
class TimeStampResponse {
public:
    enum { kGranted = 0, kGrantedWithMods = 1, kRejection = 2, kWaiting = 3 };

    TimeStampResponse();
    virtual ~TimeStampResponse();

    // Empty: 116; not a response: 107; bad status or failure info: 117.
    void Parse(const std::vector<unsigned char>& der);

    const TimeStampToken& GetToken() const { return m_token; }
    std::int32_t GetStatus() const { return m_status; }
    const std::string& GetStatusText() const { return m_statusText; }
    std::int32_t GetFailureInfo() const { return m_failureInfo; }
    const std::string& GetStatusDescription() const { return m_statusDescription; }

private:
    void Clear();

    TimeStampToken m_token;
    std::int32_t m_status = 0;
    std::string m_statusText;
    std::int32_t m_failureInfo = 0;
    std::string m_statusDescription;
};

}  // namespace JexTsp2Lib
