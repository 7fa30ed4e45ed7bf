// A key container the clean-up could remove as a whole: its members are the
// certificates and keys of its one or two keys. Deleting it honours the
// keep-keys choice (key-exchange keys stay) and, on an old store card, which
// can only remove whole containers, asks the user first.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "pki/src/DeleteOldCert/IObjectToDelete.h"
#include "pki/src/Key/IPrivateKey.h"

namespace DuzERA2Lib {
class IProvider;
}

namespace JexDeleteOldCertLibNS {

class Cert;

class Container : public IObjectToDelete {
public:
    Container(const DuzERA2Lib::IPrivateKeyPtr& firstKey, DuzERA2Lib::IProvider* provider, bool oldSorvat,
              DeleteCert* context);
    ~Container() override;

    // Any member's answer.
    bool CanBeDeletedAutomatically() override;
    bool CanBeOffered() override;
    int Delete(bool keepKeys) override;
    // Empty when deleted; else the offered certificate's, else the first
    // offered member's.
    std::vector<std::wstring> GetDescription() override;
    std::wstring GetName() override;
    void GetKindText(std::wstring& text) override;

    void SetSecondKey(const DuzERA2Lib::IPrivateKeyPtr& key) { m_secondKey = key; }
    // For each key: its certificate (when it has one), then the key; made on
    // first use.
    const std::vector<IObjectToDeletePtr>& GetMembers();
    // The first member that is a certificate and may be offered; null when none.
    std::shared_ptr<Cert> GetOfferedCert();
    const DuzERA2Lib::IPrivateKeyPtr& GetFirstKey() const { return m_firstKey; }
    const DuzERA2Lib::IPrivateKeyPtr& GetSecondKey() const { return m_secondKey; }
    DuzERA2Lib::IProvider* GetProvider() const { return m_provider; }
    // The first key's full container name (empty without a key).
    std::wstring GetContainerName() const;

private:
    // Deletes `key` unless keepKeys holds and it is a key-exchange key; 1
    // when it went.
    int DeleteKeyUnlessKept(const DuzERA2Lib::IPrivateKeyPtr& key, bool keepKeys);

    std::vector<IObjectToDeletePtr> m_members;
    bool m_membersLoaded = false;
    DuzERA2Lib::IPrivateKeyPtr m_firstKey;
    DuzERA2Lib::IPrivateKeyPtr m_secondKey;
    DuzERA2Lib::IProvider* m_provider;  // not owned
};

using ContainerPtr = std::shared_ptr<Container>;

}  // namespace JexDeleteOldCertLibNS
