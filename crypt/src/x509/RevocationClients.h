// What a chain needs of the objects that fetch revocation data. No transport
// is part of the library: a caller that wants fetched data supplies its own
// clients through the chain policy.
#pragma once

#include <cstdint>
#include <string>

#include "crypt/src/x509/X509Certificate.h"
#include "crypt/src/x509/X509Crl.h"
#include "ocsp/src/OcspResponse.h"

namespace JexCrypt2Lib {

class X509Store;

// Exceptions of a CRL client end the build.
class CrlClient {
public:
    virtual ~CrlClient() = default;
    // The chain never asks for the URL; a client may use it for its own
    // bookkeeping.
    virtual std::string GetCrlUrl(const X509Certificate& cert) = 0;
    // Empty CRL when none.
    virtual X509Crl GetCrl(const X509Certificate& cert) = 0;
    // The newest CRL covering the certificate.
    virtual X509Crl GetLatestCrl(const X509Certificate& cert) = 0;
    // A CRL for the certificate issued after *time.
    virtual X509Crl GetCrlAfterTime(const X509Certificate& cert, const std::int64_t* time,
                                    const X509Certificate& issuer) = 0;
};

// Failures are reported with JexOcsp2Lib::OcspException,
// JexHttpClientLib::HttpClientException or CryptException; the chain logs
// those and goes on without the response.
class OcspClient {
public:
    virtual ~OcspClient() = default;
    // The chain never asks for the URL.
    virtual std::string GetOcspUrl(const X509Certificate& cert) = 0;
    // A new response owned by the caller; null when none.
    virtual JexOcsp2Lib::OcspResponse* GetOcspResponse(const X509Certificate& cert, const X509Certificate& issuer) = 0;
    virtual JexOcsp2Lib::OcspResponse* GetLatestOcspResponse(const X509Certificate& cert,
                                                             const X509Certificate& issuer) = 0;
    // A response produced after *time.
    virtual JexOcsp2Lib::OcspResponse* GetOcspResponseAfterTime(const X509Certificate& cert,
                                                                const X509Certificate& issuer,
                                                                const std::int64_t* time) = 0;
    virtual void SetTrustStore(X509Store* store) = 0;
    virtual X509Store* GetTrustStore() = 0;
    virtual void SetExtraStore(X509Store* store) = 0;
    virtual X509Store* GetExtraStore() = 0;
};

}  // namespace JexCrypt2Lib
