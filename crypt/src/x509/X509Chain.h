// A built certificate chain. For now only what a verification record keeps
// of it: the certificates from the end entity up, and a clone.
#pragma once

#include <vector>

#include "crypt/src/x509/X509Certificate.h"

namespace JexCrypt2Lib {

class X509Chain {
public:
    X509Chain() = default;
    X509Chain(const X509Chain&) = default;
    X509Chain& operator=(const X509Chain&) = default;
    virtual ~X509Chain() = default;

    // A new chain with the same certificates; the caller owns it.
    virtual X509Chain* Clone() const { return new X509Chain(*this); }

    const std::vector<X509Certificate>& GetCertificates() const { return m_certificates; }
    void AddCertificate(const X509Certificate& cert) { m_certificates.push_back(cert); }

private:
    std::vector<X509Certificate> m_certificates;
};

}  // namespace JexCrypt2Lib
