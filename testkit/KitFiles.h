// Files of the test PKI kit: a fresh temporary folder removed with its
// contents, whole-file reads and writes, PEM certificates and keys.
#pragma once

#include <string>

#include <openssl/evp.h>
#include <openssl/x509.h>

namespace JexTestKit {

// A fresh folder under /tmp, removed with everything in it at the end.
class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    const std::string& Path() const { return m_path; }
    std::string File(const std::string& name) const { return m_path + "/" + name; }
    // Writes text to the file name in the folder.
    void Write(const std::string& name, const std::string& text) const;

private:
    std::string m_path;
};

// The whole file as bytes; empty when it cannot be read.
std::string ReadFile(const std::string& path);
void WriteFile(const std::string& path, const std::string& bytes);

// New certificate or key read from a PEM file; null when it cannot be read.
X509* LoadCert(const std::string& path);
EVP_PKEY* LoadKey(const std::string& path);

}  // namespace JexTestKit
