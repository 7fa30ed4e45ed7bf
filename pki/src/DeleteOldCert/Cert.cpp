/*
 * Wraps one certificate for the clean-up, either a store certificate object or DER bytes lying
 * beside a private key. It answers the validity, CA and qualified checks that the two profile
 * classes combine into their rules. The factories pick the class from the context's profile.
 * Delete removes the certificate through whichever source exists and records m_deleted, which
 * CertVarnekImpl's offer check reads. GetDescription yields the four columns of the choose-objects
 * list, and the subject display name is computed once and cached.
 */
#include "pki/src/DeleteOldCert/Cert.h"

#include <openssl/x509.h>

#include "pki/src/DeleteOldCert/DeleteCert.h"
#include "pki/src/framework/DuzERA2Exception.h"
#include "pki/src/framework/Logger.h"
#include "pki/src/framework/Utils.h"

namespace JexDeleteOldCertLibNS {

using DuzERA2Lib::DuzERA2Exception;
using DuzERA2Lib::Log::Error;
using DuzERA2Lib::RaiseDuzERA2Exception;

namespace {

std::wstring LocalDate(std::int64_t time)
{
    return DuzERA2Lib::ConvertToWString(DuzERA2Lib::FormatTime(time, "date2", true), "UTF-8");
}

// How the certificate lists show a subject: its common name, else the
// organisation or unit, else the e-mail address, else the whole name.
std::wstring DisplayName(const JexCrypt2Lib::X509Certificate& cert)
{
    const JexCrypt2Lib::X509Name& name = cert.GetSubjectName();
    // The unit is checked before the organisation, and the first non-empty part wins; with all
    // four empty, the full subject string is used.
    for (const std::wstring* part : {&name.GetCommonName(), &name.GetOrganizationalUnit(), &name.GetOrganization(),
                                     &name.GetEmail()})
        if (!part->empty())
            return *part;
    return cert.GetSubjectNameString(0);
}

}  // namespace

CertPtr Cert::CreateInstanceByProfile(const std::shared_ptr<DuzERA2Lib::ICertificate>& cert, bool oldSorvat,
                                      DeleteCert* context)
{
    DUZERA2_FUNC_SCOPE("JexDeleteOldCertLibNS::Cert::CreateInstanceByProfile");
    // Both pointers are checked before the profile is read, since the profile is read through the
    // context.
    if (!context || !cert)
        RaiseDuzERA2Exception(102, L"Context or CertPtr is set to NULL!");
    switch (context->GetProfile()) {
    case 3:
        return std::make_shared<CertDefaultImpl>(cert, oldSorvat, context);
    case 1:
    case 2:
        return std::make_shared<CertVarnekImpl>(cert, oldSorvat, context);
    default:
        return nullptr;
    }
}

CertPtr Cert::CreateInstanceByProfile(const std::vector<unsigned char>& der, bool oldSorvat,
                                      const DuzERA2Lib::IPrivateKeyPtr& key, DeleteCert* context)
{
    DUZERA2_FUNC_SCOPE("JexDeleteOldCertLibNS::Cert::CreateInstanceByProfile");
    // An empty DER buffer is refused with the same message as a null certificate.
    if (!context || der.empty())
        RaiseDuzERA2Exception(102, L"Context or CertPtr is set to NULL!");
    switch (context->GetProfile()) {
    case 3:
        return std::make_shared<CertDefaultImpl>(der, oldSorvat, key, context);
    case 1:
    case 2:
        return std::make_shared<CertVarnekImpl>(der, oldSorvat, key, context);
    default:
        return nullptr;
    }
}

Cert::Cert(const std::shared_ptr<DuzERA2Lib::ICertificate>& cert, bool oldSorvat, DeleteCert* context)
    : IObjectToDelete(context, oldSorvat), m_certificate(cert)
{
    if (!m_certificate)
        RaiseDuzERA2Exception(102, L"Certificate is null pointer!");
    m_x509 = JexCrypt2Lib::X509Certificate(m_certificate->GetX509Certificate(), true);
}

Cert::Cert(const std::vector<unsigned char>& der, bool oldSorvat, const DuzERA2Lib::IPrivateKeyPtr& key,
           DeleteCert* context)
    : IObjectToDelete(context, oldSorvat), m_key(key)
{
    if (!m_key)
        RaiseDuzERA2Exception(102, L"Key is null pointer!");
    // The size is narrowed to int for the parser.
    m_x509 = JexCrypt2Lib::X509Certificate(der.data(), static_cast<int>(der.size()));
}

Cert::~Cert() = default;

bool Cert::IsOutsideValidity() const
{
    X509* x = m_x509.GetX509();
    // Without a parsed certificate nothing counts as outside validity, so such a certificate never
    // meets either profile's rules.
    if (!x)
        return false;
    // X509_cmp_current_time answers 0 for a time it cannot read: such a
    // bound counts as met.
    if (X509_cmp_current_time(X509_get0_notBefore(x)) > 0)
        return true;
    // X509_cmp_current_time is negative for a time earlier than now, so a notAfter in the past
    // means expired.
    return X509_cmp_current_time(X509_get0_notAfter(x)) < 0;
}

bool Cert::IsCA() const
{
    return m_x509.IsCA();
}

bool Cert::IsQualified() const
{
    return m_x509.HasQualifiedQcStatement();
}

int Cert::Delete(bool)
{
    DUZERA2_FUNC_SCOPE("JexDeleteOldCertLibNS::Cert::Delete");
    try {
        // A store certificate deletes itself; otherwise the key removes its own certificate. Any
        // exception is logged and counts as no deletion.
        if (m_certificate)
            m_certificate->DeleteCertificate();
        else
            m_key->DeleteCorrespondingCert();
        m_deleted = true;
        return 1;
    } catch (const DuzERA2Exception& e) {
        Error() << e.GetFullDescription();
    } catch (...) {
        Error() << "Unspecified error while deleting certifiate!";
    }
    // A failed delete clears m_deleted, so for CertVarnekImpl the certificate stays offerable.
    m_deleted = false;
    return 0;
}

std::vector<std::wstring> Cert::GetDescription()
{
    // Four entries in the list's column order: the key name (empty for a store certificate), the
    // subject display name, the decimal serial number, and the validity as "from - to" local
    // dates.
    return {m_key ? m_key->GetName() : std::wstring(), GetName(),
            DuzERA2Lib::ConvertToWString(m_x509.GetSerialNumberStringDec(), "UTF-8"),
            LocalDate(m_x509.GetNotBefore()) + L" - " + LocalDate(m_x509.GetNotAfter())};
}

std::wstring Cert::GetName()
{
    if (!m_displayNameCached) {
        m_displayName = DisplayName(m_x509);
        m_displayNameCached = true;
    }
    return m_displayName;
}

void Cert::GetKindText(std::wstring& text)
{
    text += L" ";
    if (m_context)
        text += m_context->GetTextW("ExpiredCert");
    // The label is CA for a CA certificate and QC for every other one.
    text += IsCA() ? L" CA " : L" QC ";
    text += L"CN ";
}

bool CertDefaultImpl::CanBeDeletedAutomatically()
{
    return IsOutsideValidity() && (IsCA() || IsQualified());
}

bool CertDefaultImpl::CanBeOffered()
{
    // Profile 3 never offers a certificate for manual choice.
    return false;
}

bool CertVarnekImpl::CanBeDeletedAutomatically()
{
    return IsOutsideValidity() && (IsCA() || IsQualified());
}

bool CertVarnekImpl::CanBeOffered()
{
    // Example: an expired certificate that is neither CA nor qualified is offered but not deleted
    // automatically. An expired qualified non-CA is deleted automatically and not offered. An
    // expired CA is both until its deletion succeeds.
    return !m_deleted && IsOutsideValidity() && (IsCA() || !IsQualified());
}

}  // namespace JexDeleteOldCertLibNS
