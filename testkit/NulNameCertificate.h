// A certificate whose names hold a zero byte, the shape of the well-known
// "null.python.org\0example.org" test certificate: made in code, since the
// openssl command cannot write such a value.
#pragma once

#include <string>

#include <openssl/x509.h>

namespace JexTestKit {

namespace NulName {

// The values with their zero bytes (std::string keeps the full length).
inline const std::string kCommonName("null.python.org\0example.org", 27);
inline const std::string kDnsName("altnull.python.org\0example.com", 30);
inline const std::string kEmail("null@python.org\0user@example.org", 32);
inline const std::string kUri("http://null.python.org\0http://example.org", 41);
inline const std::string kIp = "192.0.2.1";

}  // namespace NulName

// New self-signed certificate (P-256, SHA-256) with the subject
// C=US, O=Python Software Foundation, CN=<kCommonName>,
// emailAddress=python-dev@python.org and a subjectAltName of, in order,
// DNS <kDnsName>, email <kEmail>, URI <kUri>, IP <kIp>. Null on failure.
X509* MakeNulNameCertificate();

}  // namespace JexTestKit
