// A certificate the clean-up could remove: one in a provider's store (root or
// partner certificate) or one that lies beside a key. The rules per customer
// profile: CertDefaultImpl (profile 3), CertVarnekImpl (profiles 1 and 2).
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "crypt/src/x509/X509Certificate.h"
#include "pki/src/Certificates/ICertificate.h"
#include "pki/src/DeleteOldCert/IObjectToDelete.h"
#include "pki/src/Key/IPrivateKey.h"

namespace JexDeleteOldCertLibNS {

class Cert;
using CertPtr = std::shared_ptr<Cert>;

class Cert : public IObjectToDelete {
public:
    // By the context's profile: 3 default rules, 1 and 2 bank rules, other
    // profiles null. 102 for a missing context or certificate.
    static CertPtr CreateInstanceByProfile(const std::shared_ptr<DuzERA2Lib::ICertificate>& cert, bool oldSorvat,
                                           DeleteCert* context);
    // A certificate beside `key`, from its DER bytes.
    static CertPtr CreateInstanceByProfile(const std::vector<unsigned char>& der, bool oldSorvat,
                                           const DuzERA2Lib::IPrivateKeyPtr& key, DeleteCert* context);

    // 102 "Certificate is null pointer!" without a certificate.
    Cert(const std::shared_ptr<DuzERA2Lib::ICertificate>& cert, bool oldSorvat, DeleteCert* context);
    // 102 "Key is null pointer!" without a key.
    Cert(const std::vector<unsigned char>& der, bool oldSorvat, const DuzERA2Lib::IPrivateKeyPtr& key,
         DeleteCert* context);
    ~Cert() override;

    int Delete(bool keepKeys) override;
    std::vector<std::wstring> GetDescription() override;
    std::wstring GetName() override;
    bool IsCertificate() const override { return true; }
    void GetKindText(std::wstring& text) override;

    // Now before notBefore or after notAfter.
    bool IsOutsideValidity() const;
    bool IsCA() const;
    // The QcCompliance statement 0.4.0.1862.1.1 is present.
    bool IsQualified() const;
    const JexCrypt2Lib::X509Certificate& GetX509Certificate() const { return m_x509; }
    const std::shared_ptr<DuzERA2Lib::ICertificate>& GetCertificate() const { return m_certificate; }
    // The key the certificate lies on; null for a store certificate.
    const DuzERA2Lib::IPrivateKeyPtr& GetKey() const { return m_key; }

private:
    std::shared_ptr<DuzERA2Lib::ICertificate> m_certificate;
    DuzERA2Lib::IPrivateKeyPtr m_key;
    JexCrypt2Lib::X509Certificate m_x509;
    std::wstring m_displayName;
    bool m_displayNameCached = false;
};

// Profile 3: only expired CA or qualified certificates go, automatically.
class CertDefaultImpl : public Cert {
public:
    using Cert::Cert;
    bool CanBeDeletedAutomatically() override;
    bool CanBeOffered() override;
};

// Profiles 1 and 2: as the default, and other expired CA or non-qualified
// certificates are offered.
class CertVarnekImpl : public Cert {
public:
    using Cert::Cert;
    bool CanBeDeletedAutomatically() override;
    bool CanBeOffered() override;
};

}  // namespace JexDeleteOldCertLibNS
