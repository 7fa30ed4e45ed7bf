// The PKI of the extension library's PKCS#7, CMS, time-stamp and
// signature-policy tests, made with the openssl command once per test
// program: a root CA, a signer (serial 0x1001, RSA, which PKCS#7 enveloping
// needs) and a time-stamping authority (serial 0x2002) under it, and an
// unrelated root; extensions as strict verification wants them. Files are
// <name>.pem and <name>.key for ca, other, signer and tsa.
#pragma once

#include <string>
#include <vector>

#include "testkit/KitFiles.h"

namespace JexTestKit {

class SignerPki {
public:
    static const SignerPki& Get();

    bool Ok() const { return m_ok; }
    std::string File(const std::string& name) const { return m_dir.File(name); }
    const TempDir& Dir() const { return m_dir; }

private:
    SignerPki();
    bool Root(const std::string& name, const std::string& subject);
    bool Leaf(const std::string& name, const std::string& subject, const std::string& serial, const std::string& ext,
              const std::vector<std::string>& keySpec);

    TempDir m_dir;
    bool m_ok = false;
};

}  // namespace JexTestKit
