// A certificate store of the PKI library: a list of certificates with
// import, delete, filter and selection. ICertStore carries most of the
// logic; CertStoreMemory holds certificates in memory (a provider's keys),
// CertStoreWindows a CryptoAPI store handle, SystemStoreWindows a system
// store of the current user opened by name ("MY", "REQUEST", "CA", "Root",
// "AddressBook"). A store that belongs to a provider hands key and card work
// to it.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "crypt/src/x509/X509Certificate.h"
#include "pki/src/Certificates/CertContext.h"
#include "pki/src/Certificates/ICertificate.h"
#include "platform/win_crypt32.h"

namespace DuzERA2Lib {

class IProvider;
class IPrivateKey;
namespace CertificatesTools {
struct CertBlock;
}

using PemList = std::vector<std::string>;

class ICertStore {
public:
    explicit ICertStore(IProvider* owner = nullptr) : m_owner(owner) { }
    virtual ~ICertStore() = default;
    ICertStore(const ICertStore&) = delete;
    ICertStore& operator=(const ICertStore&) = delete;

    // ---- virtual operations, in slot order ----
    // The certificates issued by one of the issuers.
    virtual CertificateList EnumerateCerts(const PemList& issuers);
    virtual CertificateList EnumerateCerts(const std::vector<JexCrypt2Lib::X509Certificate>& issuers);
    virtual CertificateList EnumerateCerts() = 0;
    virtual CertificateList EnumerateValidCerts();
    virtual CertificateList EnumerateValidCerts(const PemList& issuers);
    // Same issuer and serial number; null when absent.
    virtual std::unique_ptr<ICertificate> FindCertificate(const JexCrypt2Lib::X509Certificate& cert);
    // Into the key the certificate belongs to (a partner certificate when no
    // key has it); with alsoToSystemStore the user's "MY" store too.
    virtual void ImportCertificate(const std::string& pem, const PemList& roots, bool alsoToSystemStore);
    virtual void ImportCertificate(const std::string& pem, const PemList& roots, IPrivateKey& key);
    virtual void ImportCertificatePkcs7(const std::string& text);
    virtual void ImportPartnerCertificate(const std::string& pem);
    virtual void ImportRootCertificates(const PemList& texts);
    virtual void ImportRequest(const std::string& requestPem);
    virtual void DeleteCertificate(const std::string& pem);
    virtual void DeleteRootCertificate(const std::string& text);
    // Null when the user cancels.
    virtual std::unique_ptr<ICertificate> SelectCertificateDialog();
    virtual void ImportRootCertificate(const CertificatesTools::CertBlock& block) = 0;

    IProvider* GetOwningProvider() const { return m_owner; }
    // Keeps the certificates valid now, in their order.
    static void FilterValidCerts(CertificateList& certs);

protected:
    // 210 for a store without a provider: key and card work needs one.
    IProvider& Owner(const char* operation) const;

    IProvider* m_owner;  // not owned; may be null
};

class CertStoreMemory : public ICertStore {
public:
    explicit CertStoreMemory(IProvider* owner = nullptr) : ICertStore(owner) { }

    using ICertStore::EnumerateCerts;
    using ICertStore::ImportCertificate;
    CertificateList EnumerateCerts() override;
    void ImportCertificate(const std::string& pem, const PemList& roots, bool alsoToSystemStore) override;
    void ImportRootCertificate(const CertificatesTools::CertBlock& block) override;

    void Add(std::unique_ptr<CertificateMemory> cert) { m_certs.push_back(std::move(cert)); }
    std::size_t Count() const { return m_certs.size(); }

private:
    std::vector<std::unique_ptr<CertificateMemory>> m_certs;
};

class CertStoreWindows : public ICertStore {
public:
    // The handle is duplicated; the store closes its duplicate.
    CertStoreWindows(win::HCERTSTORE store, IProvider* owner);
    ~CertStoreWindows() override;

    using ICertStore::EnumerateCerts;
    CertificateList EnumerateCerts() override;
    // Each certificate of the message is imported on its own; a failing one
    // is logged and skipped.
    void ImportCertificatePkcs7(const std::string& text) override;
    std::unique_ptr<ICertificate> SelectCertificateDialog() override;
    void ImportRootCertificate(const CertificatesTools::CertBlock& block) override;

    win::HCERTSTORE GetHandle() const { return m_store; }

protected:
    struct TakeOver { };
    // Takes the caller's handle over (no duplicate).
    CertStoreWindows(win::HCERTSTORE store, IProvider* owner, TakeOver);

    win::HCERTSTORE m_store = nullptr;
};

class SystemStoreWindows : public CertStoreWindows {
public:
    // The current user's store `name`; 217 when it cannot be opened.
    SystemStoreWindows(const std::wstring& name, bool readOnly);
    // A duplicate of the handle; no name, read-only.
    SystemStoreWindows(win::HCERTSTORE store, IProvider* owner);

    using ICertStore::ImportCertificate;
    // The key-provider information comes from the certificate of the same
    // public key in "MY" or "REQUEST" (217 when neither has one).
    void ImportCertificate(const std::string& pem, const PemList& roots, bool alsoToSystemStore) override;
    void ImportCertificate(const std::string& pem, const PemList& roots, IPrivateKey& key) override;
    void ImportPartnerCertificate(const std::string& pem) override;
    // Self-signed certificates go to "Root", others to "CA".
    void ImportRootCertificate(const CertificatesTools::CertBlock& block) override;

    static void SetKeyProvInfoFromKey(win::PCCERT_CONTEXT context, IPrivateKey& key);
    static void InsertKeyInfoToCertContext(win::PCCERT_CONTEXT context, win::PCCERT_CONTEXT source);
    void AddCertAndIssuer(win::PCCERT_CONTEXT context, const PemList& roots);
    void AddCert(win::PCCERT_CONTEXT context);
    void AddCert(const std::vector<unsigned char>& der);
    // Owned context, null when none has that key identifier.
    CertContextPtr FindCertContextByPublicKey(const std::vector<unsigned char>& keyId);
    void ImportRootCert(win::PCCERT_CONTEXT context);

    const std::wstring& GetName() const { return m_name; }
    bool IsReadOnly() const { return m_readOnly; }

private:
    std::wstring m_name;
    bool m_readOnly = true;
};

}  // namespace DuzERA2Lib
