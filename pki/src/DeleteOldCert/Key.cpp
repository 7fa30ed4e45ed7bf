/*
 * Private keys as clean-up objects. The factory picks the rules by profile, and the key's
 * certificate is looked up once and cached. Deletion goes through DeleteKeyOrContainer and, on an
 * old store card, asks before removing a key that shares its container. The default rules never
 * offer a key. The bank rules follow the certificate, or the age of the name's time stamp when
 * there is no certificate.
 */
#include "pki/src/DeleteOldCert/Key.h"

#include <ctime>

#include "pki/src/DeleteOldCert/DeleteCert.h"
#include "pki/src/DeleteOldCert/GUIManager.h"
#include "pki/src/framework/DuzERA2Exception.h"
#include "pki/src/framework/Logger.h"
#include "pki/src/framework/Utils.h"

namespace JexDeleteOldCertLibNS {

using DuzERA2Lib::DuzERA2Exception;
using DuzERA2Lib::RaiseDuzERA2Exception;

namespace {

// A key without certificate is offered only once the stamp in its name is
// more than this many whole days old.
constexpr int kKeyAgeDays = 5;

}  // namespace

KeyPtr Key::CreateInstanceByProfile(const DuzERA2Lib::IPrivateKeyPtr& key, bool alone, bool oldSorvat,
                                    DeleteCert* context)
{
    DUZERA2_FUNC_SCOPE("JexDeleteOldCertLibNS::Key::CreateInstanceByProfile");
    // This check comes before the profile switch, so a missing context raises even for an
    // unsupported profile.
    if (!context || !key)
        RaiseDuzERA2Exception(102, L"Context or KeyPtr is set to NULL!");
    switch (context->GetProfile()) {
    case 3:
        return std::make_shared<KeyDefaultImpl>(key, alone, oldSorvat, context);
    case 1:
    case 2:
        return std::make_shared<KeyVarnekImpl>(key, alone, oldSorvat, context);
    // DeleteCert::Delete admits only profiles 1 to 3, but any other profile here yields null.
    default:
        return nullptr;
    }
}

Key::Key(const DuzERA2Lib::IPrivateKeyPtr& key, bool alone, bool oldSorvat, DeleteCert* context)
    : IObjectToDelete(context, oldSorvat), m_key(key), m_alone(alone)
{
}

Key::~Key() = default;

CertPtr Key::GetCert()
{
    // A null result is cached too, so a key without a certificate is asked only once. An error
    // other than 220 leaves the flag unset, so the next call tries again.
    if (m_certLoaded)
        return m_cert;
    std::vector<unsigned char> der;
    try {
        der = m_key->GetCorrespondingCert();
    } catch (const DuzERA2Exception& e) {
        // 220: the key carries no certificate.
        if (e.GetErrorNumber() != 220)
            throw;
    }
    if (!der.empty())
        m_cert = Cert::CreateInstanceByProfile(der, m_oldSorvat, m_key, m_context);
    m_certLoaded = true;
    return m_cert;
}

std::wstring Key::FullName() const
{
    return m_key->GetFullName().empty() ? m_key->GetName() : m_key->GetFullName();
}

std::int64_t Key::GetNameTimeStamp()
{
    return DuzERA2Lib::ParseDateTime(m_key->GetName());
}

// keepKeys is not used here; the keep-keys choice is applied by Container.
int Key::Delete(bool)
{
    DUZERA2_FUNC_SCOPE("JexDeleteOldCertLibNS::Key::Delete");
    return DeleteKeyOrContainer([this] {
        // The old store card deletes the whole container with a key, so a key
        // that shares its container goes only with the user's consent.
        if (!m_oldSorvat || m_alone || GUIManager::DeleteContainerMsgBoxOldSorvat(*m_context, FullName())) {
            m_key->DeleteKey();
            return 1;
        }
        return 0;
    });
}

std::vector<std::wstring> Key::GetDescription()
{
    // There are four columns, like the other objects' descriptions, but a key fills only the first
    // with its name.
    return {m_key->GetName(), std::wstring(), std::wstring(), std::wstring()};
}

std::wstring Key::GetName()
{
    return m_key->GetName();
}

void Key::GetKindText(std::wstring& text)
{
    text += L" ";
    if (m_context)
        text += m_context->GetTextW("Key");
    text += L" QC ";
}

bool KeyDefaultImpl::CanBeDeletedAutomatically()
{
    CertPtr cert = GetCert();
    // Under the default rules, only a key whose certificate itself qualifies goes automatically.
    return cert && cert->CanBeDeletedAutomatically();
}

bool KeyDefaultImpl::CanBeOffered()
{
    return false;
}

bool KeyVarnekImpl::CanBeDeletedAutomatically()
{
    CertPtr cert = GetCert();
    return cert && cert->CanBeDeletedAutomatically();
}

bool KeyVarnekImpl::CanBeOffered()
{
    if (CertPtr cert = GetCert())
        return cert->CanBeOffered();
    // The certificate branch comes first; only a key without one is judged by deletion state and
    // age.
    if (m_deleted)
        return false;
    const std::int64_t stamp = GetNameTimeStamp();
    // A stamp of -1 is offered. One 6 days old is offered because 6 > 5; one exactly 5 days old is
    // not.
    return stamp == -1 || DuzERA2Lib::DaysBetween(stamp, static_cast<std::int64_t>(std::time(nullptr))) > kKeyAgeDays;
}

}  // namespace JexDeleteOldCertLibNS
