// The HTTP client library's certificate: import from DER, PEM and PKCS#12,
// export, text accessors and checks, with an optional attached key.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <openssl/x509.h>

#include "certcore/Certificate.h"
#include "httpclient/src/internal/Owners.h"
#include "httpclient/src/x509/HttpClientKey.h"

namespace JexHttpClientLib {

class X509Certificate : public certcore::Certificate {
public:
    // CheckValidity option: also verify the signature with the issuer's key.
    enum { kCheckSignature = 0x1 };

    X509Certificate();
    explicit X509Certificate(const X509* cert);
    explicit X509Certificate(const char* pem);
    X509Certificate(const unsigned char* der, long size);
    // Copies share the parsed form and attach a new key object on the key.
    X509Certificate(const X509Certificate& other);
    X509Certificate& operator=(const X509Certificate& other);
    virtual ~X509Certificate();

    // Each import replaces the whole content.
    void Import(const unsigned char* der, long size);
    void ImportX509(const X509* cert);
    void ImportPEM(const char* pem);
    // Certificate and key of a PKCS#12 file; a wrong password is 128.
    void ImportPfx(const unsigned char* data, long size, const wchar_t* password);

    std::vector<unsigned char> Export() const;
    std::string ExportPEM() const;

    // Dates against the library clock (131); with kCheckSignature the
    // signature against the issuer's key (132).
    void CheckValidity(std::uint32_t flags, const X509Certificate* issuer) const;

    std::string GetSignatureAlgorithmName() const;
    std::string GetSerialNumberStringDec() const;
    std::string GetSerialNumberStringHex() const;
    std::wstring GetSubjectNameString() const;
    std::wstring GetIssuerNameString() const;
    std::string GetSubjectKeyIdentifierHex() const;
    std::string GetAuthorityKeyIdentifierHex() const;

    bool IsCA() const;
    bool IsSelfIssued() const;
    bool CheckPrivateKey() const;
    // Attaches a new key object on the same key; null detaches.
    void SetPrivateKey(const HttpClientKey* key);
    const HttpClientKey* GetPrivateKey() const { return m_key.get(); }

    bool operator==(const X509Certificate& other) const;
    bool operator!=(const X509Certificate& other) const { return !(*this == other); }

    void Clear();

private:
    // Parses cert into a new parsed form the object holds from the start (a
    // failed parse leaves what it read).
    void Adopt(ossl::X509Ptr cert);
    std::wstring NameText(const X509_NAME* name, const std::vector<unsigned char>& der) const;

    std::unique_ptr<HttpClientKey> m_key;
};

}  // namespace JexHttpClientLib
