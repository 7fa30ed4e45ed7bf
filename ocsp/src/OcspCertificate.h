// The OCSP library's certificate wrapper: responder and trusted CA
// certificates, over the core's shared parsed form.
#pragma once

#include <openssl/x509.h>

#include "certcore/Certificate.h"

namespace JexOcsp2Lib {

class OcspCertificate : public certcore::Certificate {
public:
    // Holds a reference on the certificate; null: 102 "pCert=NULL".
    explicit OcspCertificate(const X509* cert);
    // Copies share the parsed form; copying a cleared one is 102.
    OcspCertificate(const OcspCertificate& other);
    OcspCertificate& operator=(const OcspCertificate& other);
    virtual ~OcspCertificate();

    void Clear();
};

}  // namespace JexOcsp2Lib
