// A private key the clean-up could remove, judged by its certificate (or,
// under the bank rules, by the time stamp in its name when it has none). The
// rules per customer profile: KeyDefaultImpl (profile 3), KeyVarnekImpl
// (profiles 1 and 2).
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "pki/src/DeleteOldCert/Cert.h"
#include "pki/src/DeleteOldCert/IObjectToDelete.h"
#include "pki/src/Key/IPrivateKey.h"

namespace JexDeleteOldCertLibNS {

class Key;
using KeyPtr = std::shared_ptr<Key>;

class Key : public IObjectToDelete {
public:
    // By the context's profile: 3 default rules, 1 and 2 bank rules, other
    // profiles null. 102 for a missing context or key. alone: the key's
    // container holds only this key.
    static KeyPtr CreateInstanceByProfile(const DuzERA2Lib::IPrivateKeyPtr& key, bool alone, bool oldSorvat,
                                          DeleteCert* context);

    Key(const DuzERA2Lib::IPrivateKeyPtr& key, bool alone, bool oldSorvat, DeleteCert* context);
    ~Key() override;

    int Delete(bool keepKeys) override;
    std::vector<std::wstring> GetDescription() override;
    std::wstring GetName() override;
    void GetKindText(std::wstring& text) override;

    // The certificate beside the key, made on first use; null when the key
    // has none.
    CertPtr GetCert();
    // Local midnight of the "dd/mm/yyyy hh:mm:ss" stamp in the key's name;
    // -1 when the name holds none.
    std::int64_t GetNameTimeStamp();
    const DuzERA2Lib::IPrivateKeyPtr& GetPrivateKey() const { return m_key; }
    bool IsAlone() const { return m_alone; }

private:
    // The full container name when the key knows it, else its name.
    std::wstring FullName() const;

    CertPtr m_cert;
    bool m_certLoaded = false;
    DuzERA2Lib::IPrivateKeyPtr m_key;
    bool m_alone;
};

class KeyDefaultImpl : public Key {
public:
    using Key::Key;
    bool CanBeDeletedAutomatically() override;
    bool CanBeOffered() override;
};

class KeyVarnekImpl : public Key {
public:
    using Key::Key;
    bool CanBeDeletedAutomatically() override;
    // With a certificate its answer; without, a key whose name holds no time
    // stamp or one more than 5 whole days old.
    bool CanBeOffered() override;
};

}  // namespace JexDeleteOldCertLibNS
