/*
 * Groups up to two private keys of one key container and treats them as a single removable object.
 * On first call, GetMembers builds, by profile, each key's object and its certificate's object.
 * The automatic check, the offer check and the description all answer from those members. Delete
 * runs inside DeleteKeyOrContainer and picks its path by store kind and by whether an offerable
 * certificate exists.
 */
#include "pki/src/DeleteOldCert/Container.h"

#include "pki/src/DeleteOldCert/Cert.h"
#include "pki/src/DeleteOldCert/DeleteCert.h"
#include "pki/src/DeleteOldCert/GUIManager.h"
#include "pki/src/DeleteOldCert/Key.h"
#include "pki/src/Provider/IProvider.h"
#include "pki/src/Provider/Windows/ProviderCSP.h"
#include "pki/src/framework/DuzERA2Exception.h"
#include "pki/src/framework/Logger.h"

namespace JexDeleteOldCertLibNS {

using DuzERA2Lib::DuzERA2Exception;
using DuzERA2Lib::Log::Error;

Container::Container(const DuzERA2Lib::IPrivateKeyPtr& firstKey, DuzERA2Lib::IProvider* provider, bool oldSorvat,
                     DeleteCert* context)
    : IObjectToDelete(context, oldSorvat), m_firstKey(firstKey), m_provider(provider)
{
}

Container::~Container() = default;

const std::vector<IObjectToDeletePtr>& Container::GetMembers()
{
    if (m_membersLoaded)
        return m_members;
    m_membersLoaded = true;
    // The first key is handled before the second, and each key's certificate object precedes its
    // key object. m_membersLoaded is already set, so later calls return the list as built here.
    for (const DuzERA2Lib::IPrivateKeyPtr* key : {&m_firstKey, &m_secondKey}) {
        if (!*key)
            continue;
        // The second argument is true only when the container has no second key.
        KeyPtr member = Key::CreateInstanceByProfile(*key, !m_secondKey, m_oldSorvat, m_context);
        if (!member)
            continue;
        // The key's own certificate object: deleting it here shows on the key.
        if (CertPtr cert = member->GetCert())
            m_members.push_back(cert);
        m_members.push_back(member);
    }
    return m_members;
}

bool Container::CanBeDeletedAutomatically()
{
    // A container qualifies when any member does; a container without members never does.
    for (const IObjectToDeletePtr& member : GetMembers())
        if (member->CanBeDeletedAutomatically())
            return true;
    return false;
}

bool Container::CanBeOffered()
{
    for (const IObjectToDeletePtr& member : GetMembers())
        if (member->CanBeOffered())
            return true;
    return false;
}

std::shared_ptr<Cert> Container::GetOfferedCert()
{
    for (const IObjectToDeletePtr& member : GetMembers())
        if (member->IsCertificate() && member->CanBeOffered())
            return std::static_pointer_cast<Cert>(member);
    return nullptr;
}

std::wstring Container::GetContainerName() const
{
    if (!m_firstKey)
        return std::wstring();
    // The full name is used when present, otherwise the short name.
    return m_firstKey->GetFullName().empty() ? m_firstKey->GetName() : m_firstKey->GetFullName();
}

int Container::DeleteKeyUnlessKept(const DuzERA2Lib::IPrivateKeyPtr& key, bool keepKeys)
{
    // Keep-keys keeps key-exchange keys only (their data may still need
    // decrypting); signature keys go with their certificates.
    if (!key || (keepKeys && key->IsKeyExchange()))
        return 0;
    key->DeleteKey();
    return 1;
}

int Container::Delete(bool keepKeys)
{
    DUZERA2_FUNC_SCOPE("JexDeleteOldCertLibNS::Container::Delete");
    return DeleteKeyOrContainer([this, keepKeys] {
        int result = 0;
        const std::vector<IObjectToDeletePtr>& members = GetMembers();
        // A container without member objects is removed whole, but only through a CSP provider. If
        // that fails, or the provider is not a CSP, the paths below still run.
        if (members.empty()) {
            if (auto* csp = dynamic_cast<DuzERA2Lib::ProviderCSP*>(m_provider)) {
                try {
                    csp->DeleteContainer(GetName());
                    m_deleted = true;
                    return 1;
                } catch (const DuzERA2Exception& e) {
                    Error() << e.GetFullDescription();
                }
            }
        }
        if (m_oldSorvat) {
            // The old store card removes whole containers only.
            if (!keepKeys) {
                // The user is asked first. Deleting the first key then counts as deleting every
                // member.
                if (m_firstKey && GUIManager::DeleteContainerMsgBoxOldSorvat(*m_context, GetContainerName())) {
                    m_firstKey->DeleteKey();
                    result = static_cast<int>(members.size());
                }
            } else if (std::shared_ptr<Cert> cert = GetOfferedCert()) {
                // On the old store card with keep-keys, only the offered certificate is deleted
                // and the container's answer stays 0.
                cert->Delete(keepKeys);
            }
        } else if (std::shared_ptr<Cert> cert = GetOfferedCert()) {
            DuzERA2Lib::IPrivateKeyPtr certKey;
            // With two keys, the certificate's key is looked up by the certificate's exported
            // encoding; with one key it is the first key. Without a provider certKey stays null
            // and no key is deleted.
            if (m_secondKey) {
                if (m_provider)
                    certKey = m_provider->FindKeyByCertificate(cert->GetX509Certificate().Export());
            } else {
                certKey = m_firstKey;
            }
            result = cert->Delete(keepKeys);
            // Example: a deleted certificate plus its deleted signature key gives 2. With
            // keep-keys and a key-exchange key it gives 1.
            result += DeleteKeyUnlessKept(certKey, keepKeys);
        } else {
            // Without an offerable certificate, each existing key goes unless it is kept: two
            // signature keys give 2.
            result += DeleteKeyUnlessKept(m_firstKey, keepKeys);
            result += DeleteKeyUnlessKept(m_secondKey, keepKeys);
        }
        return result;
    });
}

std::vector<std::wstring> Container::GetDescription()
{
    if (!m_deleted) {
        if (std::shared_ptr<Cert> cert = GetOfferedCert())
            return cert->GetDescription();
        for (const IObjectToDeletePtr& member : GetMembers())
            if (member->CanBeOffered())
                return member->GetDescription();
    }
    // A deleted container, or one with nothing to offer, yields four empty columns.
    return std::vector<std::wstring>(4);
}

std::wstring Container::GetName()
{
    return m_firstKey ? m_firstKey->GetName() : std::wstring();
}

void Container::GetKindText(std::wstring& text)
{
    text += L" ";
    if (m_context)
        text += m_context->GetTextW("Container");
    text += L" ";
}

}  // namespace JexDeleteOldCertLibNS
