/*
 * Builds the OCSP certificate wrapper over the core's shared parsed data. The X509 constructor
 * takes a shared reference, reads the common fields and marks the data complete. Copies share
 * another wrapper's parsed form once it is confirmed not empty.
 */
#include "ocsp/src/OcspCertificate.h"

#include "ocsp/src/OcspException.h"

namespace JexOcsp2Lib {

namespace {

void FailAt(certcore::CertStep step)
{
    // A failure reading the signature algorithm is 109; every other failed step is 111.
    ThrowOcspException(step == certcore::CertStep::SignatureAlgorithm ? 109 : 111, nullptr);
}

const certcore::Certificate& Parsed(const certcore::Certificate& other)
{
    if (other.IsEmpty())
        ThrowOcspException(102, L"pCert=NULL");
    return other;
}

}  // namespace

OcspCertificate::OcspCertificate(const X509* cert)
{
    if (!cert)
        ThrowOcspException(102, L"pCert=NULL");
    auto data = std::make_shared<certcore::CertificateData>();
    data->cert = certcore::ShareX509(cert);
    if (!data->cert)
        ThrowOcspException(111, nullptr);
    certcore::ReadCommonFields(*data, FailAt);
    data->complete = true;
    m_data = std::move(data);
}

OcspCertificate::OcspCertificate(const OcspCertificate& other) : certcore::Certificate(Parsed(other))
{
}

OcspCertificate& OcspCertificate::operator=(const OcspCertificate& other)
{
    if (this != &other)
        certcore::Certificate::operator=(Parsed(other));
    return *this;
}

OcspCertificate::~OcspCertificate() = default;

void OcspCertificate::Clear()
{
    m_data.reset();
}

}  // namespace JexOcsp2Lib
