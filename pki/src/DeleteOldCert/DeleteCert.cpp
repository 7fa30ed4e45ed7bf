/*
 * Drives the clean-up of a full card. The static Delete checks the profile, builds a context, runs
 * the automatic-delete dialog and, when that asks for it, the choose-objects dialog, then returns
 * the context's deleted count. LoadProvider empties the lists, looks up the provider and reads its
 * keys, root and partner certificates. It then calls LoadPossibleDeletingObjects, which turns
 * expired certificates into deletable objects and groups the keys into containers by name. The
 * dialogs read these lists through the context and add what they delete to its count.
 */
#include "pki/src/DeleteOldCert/DeleteCert.h"

#include <cstdint>
#include <exception>
#include <map>

#include "jexstd/JexException.h"
#include "pki/src/DeleteOldCert/Cert.h"
#include "pki/src/DeleteOldCert/Container.h"
#include "pki/src/DeleteOldCert/GUIManager.h"
#include "pki/src/DeleteOldCert/IObjectToDelete.h"
#include "pki/src/Provider/IProvider.h"
#include "pki/src/Provider/ProviderManager.h"
#include "pki/src/Provider/Windows/ProviderCSP.h"
#include "pki/src/framework/DuzERA2Exception.h"
#include "pki/src/framework/Logger.h"
#include "pki/src/framework/Utils.h"

namespace JexDeleteOldCertLibNS {

using DuzERA2Lib::DuzERA2Exception;
using DuzERA2Lib::RaiseDuzERA2Exception;
namespace Log = DuzERA2Lib::Log;

namespace {

constexpr const char* kTextsFile = "GUI_deleteOld_texts.json";
// The maker's CSP below this version is the old store card.
constexpr const char* kFirstNewSorvatVersion = "2.64";

}  // namespace

int DeleteCert::Delete(int profile, const std::wstring& providerName, const std::wstring& readerName, int mode,
                       int languageIndex, void* parentWindow, bool noRetry)
{
    DUZERA2_FUNC_SCOPE("JexDeleteOldCertLibNS::DeleteCert::Delete");
    // Only profiles 1 to 3 may clean up; for example, profile 0 or 4 returns -1 before any dialog
    // is built.
    if (profile < 1 || profile > 3) {
        Log::Error() << "This profile is not alowed to automatic delete! Profile = " << profile;
        return -1;
    }
    // The result is discarded; the call only makes sure the manager instance exists before the
    // dialogs look up providers.
    DuzERA2Lib::ProviderManager::Instance();
    DeleteCert context;
    context.SetParameters(profile, providerName, readerName, mode, parentWindow, noRetry);
    // The language has to be set before any dialog fetches its texts. The 102 raised here is not
    // caught in Delete and reaches the caller.
    if (!context.SetLanguageIndex(languageIndex))
        RaiseDuzERA2Exception(102, L"Wrong language!");
    Log::Debug() << "Starting automatic delete!";
    // A result above 0 means more objects could go with the user's consent; 0 or less ends the run
    // after this dialog.
    const std::int16_t result = GUIManager::ShowAutoDeleteDialog(context);
    Log::Debug() << "AutoDelete dialog returns: " << result;
    if (result > 0) {
        Log::Debug() << "There are more objects to delete, starting second dialog.";
        GUIManager::ShowChooseCertDialog(context);
    }
    // The count holds everything both dialogs added through IncrementDeletedCount.
    return context.GetDeletedCount();
}

DeleteCert::DeleteCert()
{
    Log::Debug() << "DeleteOldCert Constructor";
    const std::string folder = DuzERA2Lib::GetModuleDirectory();
    const std::string first = folder + kTextsFile;
    // The module folder is tried first, then res/all three levels above it. When both fail, the
    // error names only the first path.
    if (!LoadFile(first) && !LoadFile(folder + "../../../res/all/" + kTextsFile)) {
        const std::wstring text =
            L"Can not load translator file '" + DuzERA2Lib::ConvertToWString(first, "UTF-8") + L"'";
        DuzERA2Lib::RaiseDuzERA2ExceptionLogged(102, text);
    }
    Log::Debug() << "Translations loaded: " << first;
}

// No file is searched for; the dictionary comes entirely from the given text.
DeleteCert::DeleteCert(const std::string& dictionaryText)
{
    Log::Debug() << "DeleteOldCert Constructor";
    LoadDict(dictionaryText);
}

DeleteCert::~DeleteCert()
{
    Log::Debug() << "DeleteOldCert Destructor";
}

void DeleteCert::SetParameters(int profile, const std::wstring& providerName, const std::wstring& readerName,
                               int mode, void* parentWindow, bool noRetry)
{
    m_profile = profile;
    // The same number is also handed to the translator, so the texts follow the same customer
    // profile as the deletion rules.
    SetProfileNumber(profile);
    m_providerName = providerName;
    m_readerName = readerName;
    m_mode = mode;
    m_parentWindow = parentWindow;
    m_noRetry = noRetry;
}

void DeleteCert::Clear()
{
    m_objects.clear();
    m_containers.clear();
    m_partnerCerts.clear();
    m_rootCerts.clear();
    m_keys.clear();
    m_deletedCount = 0;
}

bool DeleteCert::LoadProvider()
{
    // Without a provider name nothing is cleared, so lists from an earlier load stay as they were.
    if (m_providerName.empty())
        return false;
    // Clearing first makes every load start from empty lists and also sets the deleted count back
    // to 0.
    Clear();
    try {
        m_provider = DuzERA2Lib::ProviderManager::Instance().GetProvider(m_providerName);
        if (!m_provider)
            RaiseDuzERA2Exception(228, L"Can not load this provider!");
        m_provider->SorvatSetExtendedPinCacheMode(false);
        // Together with the version read below, this decides IsOldSorvat.
        m_providerIsCSP = dynamic_cast<DuzERA2Lib::ProviderCSP*>(m_provider) != nullptr;
        m_provider->SetReaderName(m_readerName);
        m_providerVersion = DuzERA2Lib::ConvertFromWString(m_provider->GetVersion(), "UTF-8");
        if (m_keys.empty())
            m_keys = m_provider->GetKeys();
        LoadRootCertificates();
        if (m_partnerCerts.empty())
            for (std::unique_ptr<DuzERA2Lib::ICertificate>& cert : m_provider->GetPartnerCertificates())
                m_partnerCerts.push_back(std::move(cert));
        // This must come last, because it reads the key, root and partner lists filled above.
        LoadPossibleDeletingObjects();
        return true;
    } catch (const DuzERA2Exception& e) {
        Log::Error() << e.GetFullDescription();
    } catch (const jexstd::JexException& e) {
        // A certificate on the card that cannot be parsed, for example: the
        // run deletes nothing rather than failing its dialog.
        std::wstring text;
        Log::Error() << e.GetFullDescription(text);
    } catch (const std::exception& e) {
        Log::Error() << "Loading the objects to delete failed: " << e.what();
    }
    return false;
}

void DeleteCert::LoadRootCertificates()
{
    // Root certificates are read once per load; Clear empties the list, so each LoadProvider reads
    // them again.
    if (!m_rootCerts.empty())
        return;
    std::unique_ptr<DuzERA2Lib::ICertStore> store = m_provider->GetRootCertStore();
    // A null store raises 228, which LoadProvider catches and turns into false.
    if (!store)
        RaiseDuzERA2Exception(228, L"RootStore is NULL pointer!");
    for (std::unique_ptr<DuzERA2Lib::ICertificate>& cert : store->EnumerateCerts())
        m_rootCerts.push_back(std::move(cert));
}

void DeleteCert::LoadPossibleDeletingObjects()
{
    DUZERA2_FUNC_SCOPE("JexDeleteOldCertLibNS::DeleteCert::LoadPossibleDeletingObjects");
    if (!m_provider)
        RaiseDuzERA2Exception(228, L"Can not load this provider!");
    // Computed once, and the same flag is given to every certificate and container built below.
    const bool old = IsOldSorvat();
    Log::Debug() << "Is OldSorvat: " << (old ? "TRUE" : "FALSE");

    std::size_t before = m_objects.size();
    // Only certificates outside their validity right now are considered, and a null result from
    // the factory is skipped.
    for (const auto& cert : m_rootCerts)
        if (cert->IsOutsideValidityNow())
            if (IObjectToDeletePtr object = Cert::CreateInstanceByProfile(cert, old, this))
                m_objects.push_back(object);
    Log::Debug() << "Found expired root certs: " << (m_objects.size() - before);

    before = m_objects.size();
    for (const auto& cert : m_partnerCerts)
        if (cert->IsOutsideValidityNow())
            if (IObjectToDeletePtr object = Cert::CreateInstanceByProfile(cert, old, this))
                m_objects.push_back(object);
    Log::Debug() << "Found expired partners certs: " << (m_objects.size() - before);

    // Keys that share a name share a container. For example, keys A, B, A give container A with
    // two keys and container B with one. A third key named A would replace A's second key.
    std::map<std::wstring, ContainerPtr> byName;
    for (const DuzERA2Lib::IPrivateKeyPtr& key : m_keys) {
        if (!key)
            continue;
        ContainerPtr& container = byName[key->GetNameCopy()];
        if (!container)
            container = std::make_shared<Container>(key, m_provider, old, this);
        else
            container->SetSecondKey(key);
    }
    // The map is walked in name order, so containers come out sorted by name rather than in key
    // order. A container is kept when either of the two answers holds.
    for (const auto& [name, container] : byName)
        if (container->CanBeDeletedAutomatically() || container->CanBeOffered())
            m_containers.push_back(container);
    Log::Debug() << "Found containers with objects to delete: " << m_containers.size();
}

bool DeleteCert::IsOldSorvat() const
{
    // Both conditions must hold: a provider that is not CryptoAPI is never an old store card,
    // whatever its version.
    return m_providerIsCSP && DuzERA2Lib::IsVersionLower(m_providerVersion, kFirstNewSorvatVersion);
}

std::wstring DeleteCert::GetModeText() const
{
    // Any mode other than 1, including 0 or 2, gets the "Imp" text.
    return GetTextW(m_mode == 1 ? "Gen" : "Imp");
}

std::string DeleteCert::GetText(const std::string& key) const
{
    return GetVal4LangKey(key);
}

std::wstring DeleteCert::GetTextW(const std::string& key) const
{
    return GetVal4LangKeyW(key);
}

}  // namespace JexDeleteOldCertLibNS
