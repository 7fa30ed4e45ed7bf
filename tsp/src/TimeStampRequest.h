// RFC 3161 time-stamp requests and the abstract time-stamp client.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "tsp/src/JexTsp2.h"
#include "tsp/src/TspCertificate.h"
#include "tsp/src/TspTypes.h"

namespace JexTsp2Lib {

class TspTimeStamp;

class TimeStampRequest {
public:
    TimeStampRequest();
    virtual ~TimeStampRequest();

    // DER TimeStampReq. No hash or no algorithm: 102; encoding: 113.
    std::vector<unsigned char> Encode() const;
    // Eight fresh random bytes, the first never zero.
    void GenerateNonce();

    TspMessageImprint messageImprint;
    TspIntegerBuffer nonce;
    std::string policy;
    bool certReq = true;
};

// One exchange with a time-stamping authority. The transport is the concrete
// client's: SendRequest gets the DER request and returns the DER response.
class TspClient {
public:
    virtual ~TspClient();

    TspHashAlgorithm GetHashAlgorithm() const { return m_eHashAlg; }
    void SetHashAlgorithm(TspHashAlgorithm algorithm) { m_eHashAlg = algorithm; }

    // Asks for a time-stamp over the hash. With verify the token is checked
    // against the request and its TSA certificate is chained to the trusted
    // CA certificates with purpose timeStampSign; without trusted CA
    // certificates a verified time-stamp is refused (122), as the TSA would
    // be unauthenticated.
    std::unique_ptr<TspTimeStamp> TimeStamp(const unsigned char* hashedData, std::uint32_t length, bool verify);

protected:
    // name: the concrete client's log channel.
    explicit TspClient(const wchar_t* channelName);

    virtual std::vector<unsigned char> SendRequest(const std::vector<unsigned char>& request) = 0;

    TimeStampRequest BuildRequest(const unsigned char* hashedData, std::uint32_t length) const;

    LoggerInterfaceHandle m_log;
    std::string m_policy;
    TspHashAlgorithm m_eHashAlg = tspHashNone;
    bool m_useNonce = false;
    TspIntegerBuffer m_presetNonce;
    // Trusted CA certificates for the TSA check; not owned.
    const std::vector<TspCertificate>* m_caCertificates = nullptr;
};

}  // namespace JexTsp2Lib
