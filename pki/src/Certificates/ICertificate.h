// A certificate of the PKI library as a store hands it out: the parsed
// certificate together with the way to its private key, to delete it and to
// show it. CertificateMemory holds an optional key of its own;
// CertificateWindows is backed by a CryptoAPI certificate context whose key
// is found through the context's key-provider information.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "crypt/src/x509/X509Certificate.h"
#include "pki/src/Certificates/CertContext.h"
#include "pki/src/Key/IPrivateKey.h"

namespace DuzERA2Lib {

class IProvider;

struct PrivateKeyInfo {
    bool hasKey = false;
    std::wstring containerName;
    unsigned keyFlags = 0;
    std::wstring providerName;
    int providerTypeCode = -1;
};

class ICertificate {
public:
    ICertificate() = default;
    explicit ICertificate(const JexCrypt2Lib::X509Certificate& cert) : m_cert(cert, true) { }
    virtual ~ICertificate() = default;
    ICertificate& operator=(const ICertificate&) = delete;

    virtual std::string ExportPEM() const;
    virtual std::vector<unsigned char> Export() const;
    virtual const JexCrypt2Lib::X509Certificate& GetX509Certificate() const { return m_cert; }
    virtual PrivateKeyInfo GetPrivateKeyInfo() = 0;
    // Owned by the caller; null when the key cannot be reached.
    virtual std::unique_ptr<IPrivateKey> GetPrivateKey() = 0;
    virtual std::wstring GetProviderName() = 0;
    virtual void DeleteCertificate() = 0;
    // The certificate view of the dialogs; true when it was shown.
    virtual bool Show();
    virtual bool IsIssuedBy(const std::string& issuerPem);
    virtual bool IsIssuedBy(const JexCrypt2Lib::X509Certificate& issuer);
    // The current time lies before notBefore or after notAfter.
    virtual bool IsOutsideValidityNow() const;

protected:
    ICertificate(const ICertificate& other) : m_cert(other.m_cert, true) { }

    JexCrypt2Lib::X509Certificate m_cert;
};

using CertificateList = std::vector<std::unique_ptr<ICertificate>>;

class CertificateMemory : public ICertificate {
public:
    // The certificate is copied, the key taken over (may be null).
    CertificateMemory(const JexCrypt2Lib::X509Certificate& cert, std::unique_ptr<IPrivateKey> key);
    // The key is copied with its Clone.
    CertificateMemory(const CertificateMemory& other);
    ~CertificateMemory() override;

    PrivateKeyInfo GetPrivateKeyInfo() override;
    std::unique_ptr<IPrivateKey> GetPrivateKey() override;
    std::wstring GetProviderName() override { return std::wstring(); }
    void DeleteCertificate() override { }
    // Both drop the held key.
    virtual void ImportDER(const std::vector<unsigned char>& der);
    virtual void ImportPEM(const std::string& pem);

    IPrivateKey* GetKey() const { return m_key.get(); }

private:
    std::unique_ptr<IPrivateKey> m_key;
};

class CertificateWindows : public ICertificate {
public:
    CertificateWindows(const std::vector<unsigned char>& der, IProvider* owner);
    // The context is duplicated.
    CertificateWindows(win::PCCERT_CONTEXT context, IProvider* owner);
    ~CertificateWindows() override;

    PrivateKeyInfo GetPrivateKeyInfo() override;
    std::unique_ptr<IPrivateKey> GetPrivateKey() override;
    std::wstring GetProviderName() override;
    void DeleteCertificate() override;
    bool Show() override;
    // 219 when the bytes are no certificate.
    virtual void ImportDER(const std::vector<unsigned char>& der);
    // 106 when the text holds no PEM.
    virtual void ImportPEM(const std::string& pem);

    // The owning provider, else the provider named by the key information.
    IProvider* GetOwningProvider();
    win::PCCERT_CONTEXT GetContext() const { return m_context.get(); }

private:
    CertContextPtr m_context;
    IProvider* m_owner = nullptr;
};

}  // namespace DuzERA2Lib
