// The PKI of the extension library's certificate, request and parameter
// tests, made with the openssl command once per test program: an RSA root,
// an EC sub-CA under it, leaf certificates, keys in PEM, DER and encrypted
// PEM, PKCS#12 files with modern and legacy ciphers, requests and PKCS#7
// bundles. Certificates follow OpenSSL 3's strict rules (both key
// identifiers, critical CA basicConstraints, keyUsage) unless said otherwise.
#pragma once

#include <string>
#include <vector>

#include "testkit/KitFiles.h"

namespace JexTestKit {

class ExtensionPki {
public:
    // Password of the encrypted keys and PKCS#12 files.
    static constexpr const char* kPassword = "tajne-heslo";

    static const ExtensionPki& Get();

    bool Ok() const { return m_ok; }
    // The command that failed and what it said.
    const std::string& Error() const { return m_error; }
    std::string File(const std::string& name) const { return m_dir.File(name); }
    const TempDir& Dir() const { return m_dir; }

private:
    ExtensionPki();
    bool Run(const std::vector<std::string>& args);
    bool Build();

    TempDir m_dir;
    bool m_ok = false;
    std::string m_error;
};

}  // namespace JexTestKit
