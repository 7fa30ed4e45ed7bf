// The old-object clean-up a full card starts: loads the card's provider and
// everything on it that could go (expired root and partner certificates, key
// containers whose certificates or keys qualify under the customer profile's
// rules), runs the automatic-delete dialog and, when more could go with the
// user's consent, the choose-objects dialog. Carries the clean-up's own text
// dictionary, whose profile number is the customer profile.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "pki/src/Certificates/ICertificate.h"
#include "pki/src/GUI/Translator.h"
#include "pki/src/Key/IPrivateKey.h"

namespace DuzERA2Lib {
class IProvider;
}

namespace JexDeleteOldCertLibNS {

class IObjectToDelete;
class Container;

using IObjectToDeletePtr = std::shared_ptr<IObjectToDelete>;
using ContainerPtr = std::shared_ptr<Container>;

class DeleteCert : public DuzERA2Lib::Translator {
public:
    // mode 1 key generation, 2 key import. The number of deleted objects;
    // -1 when the profile does not allow a clean-up. 102 when the clean-up
    // texts cannot be loaded or the language index is not supported.
    static int Delete(int profile, const std::wstring& providerName, const std::wstring& readerName, int mode,
                      int languageIndex, void* parentWindow, bool noRetry);

    // Loads "GUI_deleteOld_texts.json" (102 when it cannot be found).
    DeleteCert();
    // Takes the given dictionary text instead of the file (tests and hosts
    // that ship the texts otherwise).
    explicit DeleteCert(const std::string& dictionaryText);
    ~DeleteCert();
    DeleteCert(const DeleteCert&) = delete;
    DeleteCert& operator=(const DeleteCert&) = delete;

    // Finds the provider and loads keys, certificates and the deletable
    // objects; false (after an Error line) on any failure.
    bool LoadProvider();
    // Fills the objects and containers lists (228 without a provider).
    void LoadPossibleDeletingObjects();
    // A CryptoAPI provider of version lower than 2.64: an old store card.
    bool IsOldSorvat() const;
    // Text of "Gen" for mode 1, else of "Imp".
    std::wstring GetModeText() const;
    std::string GetText(const std::string& key) const;
    std::wstring GetTextW(const std::string& key) const;
    // Empties the lists and the deleted count; parameters stay.
    void Clear();

    // ---- parameters ----
    void SetParameters(int profile, const std::wstring& providerName, const std::wstring& readerName, int mode,
                       void* parentWindow, bool noRetry);
    int GetProfile() const { return m_profile; }
    int GetMode() const { return m_mode; }
    const std::wstring& GetProviderName() const { return m_providerName; }
    const std::wstring& GetReaderName() const { return m_readerName; }
    void* GetParentWindow() const { return m_parentWindow; }
    bool GetNoRetry() const { return m_noRetry; }
    bool IsProviderCSP() const { return m_providerIsCSP; }
    const std::string& GetProviderVersion() const { return m_providerVersion; }

    // ---- state the dialogs read and change ----
    int GetDeletedCount() const { return m_deletedCount; }
    void IncrementDeletedCount(int by) { m_deletedCount += by; }
    DuzERA2Lib::IProvider* GetProvider() const { return m_provider; }
    const std::vector<IObjectToDeletePtr>& GetObjects() const { return m_objects; }
    const std::vector<ContainerPtr>& GetContainers() const { return m_containers; }
    const std::vector<DuzERA2Lib::IPrivateKeyPtr>& GetKeys() const { return m_keys; }

private:
    void LoadRootCertificates();

    int m_deletedCount = 0;
    std::vector<IObjectToDeletePtr> m_objects;
    std::vector<ContainerPtr> m_containers;
    DuzERA2Lib::IProvider* m_provider = nullptr;  // not owned: the provider registry keeps it
    std::vector<std::shared_ptr<DuzERA2Lib::ICertificate>> m_partnerCerts;
    std::vector<std::shared_ptr<DuzERA2Lib::ICertificate>> m_rootCerts;
    std::vector<DuzERA2Lib::IPrivateKeyPtr> m_keys;
    std::wstring m_providerName;
    std::wstring m_readerName;
    void* m_parentWindow = nullptr;
    int m_mode = 1;
    bool m_noRetry = false;
    bool m_providerIsCSP = false;
    int m_profile = 0;
    std::string m_providerVersion;
};

}  // namespace JexDeleteOldCertLibNS
