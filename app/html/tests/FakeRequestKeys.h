// Key providers, keys and the request builder as a test sets them up: which
// providers exist with which type code and card, the keys they hold, faults
// to inject at a named step, and a journal of every call.
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/request/RequestKeys.h"
#include "platform/win_error.h"

// Stands in for the request-key provider interface, using in-memory state that a test fills in and
// then inspects. UseProvider picks the current Provider by name, and the key and card calls act
// only on that provider; they return null, empty or -1 while none is current. Keys are shared Key
// records in the provider's map, so a FakeKey handed to the code under test and the test's own
// FindKey see the same flags, deletion and imported requests. Most calls append a journal line
// before Fault runs, so even a call that throws leaves its line. FakeKey and FakeBuilder hold a
// reference to this object, so it must outlive them.
class FakeRequestKeys : public IRequestKeyProviders {
public:
    // One record can be reached from the provider's map and from every FakeKey opened on it.
    // Setting deleted hides it from OpenKey but leaves it in the map, and imported collects each
    // request given to ImportRequest, in call order.
    struct Key {
        std::wstring name;
        unsigned flags = 0;
        bool generated = false;
        bool deleted = false;
        std::vector<std::string> imported;
        // The card attributes the key answers with (empty: none).
        std::string cardInfoOid;
        // Both attribute getters hand back cardInfoOid and cardInfo unchanged. Only the smart-card
        // getter can be made to fail, through the "cardinfo" step.
        std::vector<unsigned char> cardInfo;
    };
    // ProviderTypeCode reports typeCode while this provider is current. ChooseCard sets hasCard
    // only when chooserFindsCard is true. The card name and number getters return cardName and
    // cardNumber whether or not hasCard is set.
    struct Provider {
        int typeCode = 0;
        bool hasCard = false;
        std::wstring cardName;
        std::wstring cardNumber;
        // Whether the card chooser finds a card.
        bool chooserFindsCard = true;
        // Keyed by container name. GenerateKeyRSA and AddKey replace any entry that has the same
        // name.
        std::map<std::wstring, std::shared_ptr<Key>> keys;
    };

    // Looked up by the exact name passed to UseProvider. A name that is not here leaves no
    // provider current.
    std::map<std::wstring, Provider> providers;
    // The providers for which the card question answers yes.
    std::map<std::wstring, bool> makerCard;
    // Step name ("generate", "open", "import", "create", "subject", "san",
    // "eku", "delete", "use", "choose", "cardinfo"), or "step#n" for the
    // step's n-th call -> the failure it throws, once.
    std::map<std::string, KeyProviderError> faults;
    // The last error a fault leaves behind.
    win::DWORD faultLastError = 0;
    // The DER the builder gives back (empty: an empty answer).
    std::vector<unsigned char> requestDer = {0x30, 0x03, 0x02, 0x01, 0x05};
    // One line per call, in call order, each starting with its step word (for example "generate
    // 2048 name 0"), so JournalOf can pick out one kind of call by prefix.
    std::vector<std::wstring> journal;

    // operator[] creates the provider or reuses an existing one. A second Add keeps its keys and
    // card settings and overwrites only typeCode.
    Provider& Add(const std::wstring& name, int typeCode)
    {
        Provider& p = providers[name];
        p.typeCode = typeCode;
        return p;
    }
    // Creates the provider with typeCode 0 when it was never added. A FakeKey that was already
    // opened keeps pointing at the record this call replaces.
    std::shared_ptr<Key> AddKey(const std::wstring& provider, const std::wstring& name, unsigned flags)
    {
        auto key = std::make_shared<Key>();
        key->name = name;
        key->flags = flags;
        providers[provider].keys[name] = key;
        return key;
    }
    // Returns the shared record, so the test sees what the code under test did through its
    // FakeKey. Deleted keys are still returned here, unlike OpenKey. The result is null when
    // either the provider or the key is absent.
    std::shared_ptr<Key> FindKey(const std::wstring& provider, const std::wstring& name)
    {
        auto p = providers.find(provider);
        if (p == providers.end())
            return nullptr;
        auto k = p->second.keys.find(name);
        return k == p->second.keys.end() ? nullptr : k->second;
    }
    // compare(0, prefix.size(), prefix) is zero only for lines that begin with prefix. A line
    // shorter than prefix never matches, and an empty prefix returns the whole journal.
    std::vector<std::wstring> JournalOf(const std::wstring& prefix) const
    {
        std::vector<std::wstring> out;
        for (const auto& line : journal)
            if (line.compare(0, prefix.size(), prefix) == 0)
                out.push_back(line);
        return out;
    }

    // Throws the fault injected for the step ("step", or "step#n" for its
    // n-th call), once.
    void Fault(const std::string& step)
    {
        // The count rises on every call of the step, whether or not a fault is armed. Example:
        // with faults {"open#2": e}, the first OpenKey looks up "open#1" and then "open", finds
        // neither and returns. The second call finds "open#2", removes it and throws e, so a third
        // call passes.
        const int call = ++m_calls[step];
        auto it = faults.find(step + "#" + std::to_string(call));
        if (it == faults.end())
            it = faults.find(step);
        if (it == faults.end())
            return;
        const KeyProviderError e = it->second;
        // Erasing before the throw is what makes each injected fault fire only once.
        faults.erase(it);
        // Zero leaves the last error as it was.
        if (faultLastError)
            win::SetLastError(faultLastError);
        throw e;
    }

    class FakeKey : public IRequestKey {
    public:
        FakeKey(FakeRequestKeys& owner, std::shared_ptr<Key> key) : m_owner(owner), m_key(std::move(key)) { }
        std::wstring GetName() override { return m_key->name; }
        void GetAttributeSmartCardInfo(std::string& oid, std::vector<unsigned char>& der) override
        {
            // The fault comes before the outputs are set, so on failure oid and der keep what the
            // caller passed in.
            m_owner.Fault("cardinfo");
            oid = m_key->cardInfoOid;
            der = m_key->cardInfo;
        }
        // This getter never faults.
        void GetAttribute_eOPCardKOVData(std::string& oid, std::vector<unsigned char>& der) override
        {
            oid = m_key->cardInfoOid;
            der = m_key->cardInfo;
        }
        void DeleteKey() override
        {
            m_owner.journal.push_back(L"delete " + m_key->name);
            // Journaled first. A failing delete leaves deleted false, so the key can still be
            // opened.
            m_owner.Fault("delete");
            m_key->deleted = true;
        }
        void ImportRequest(const std::string& request) override
        {
            m_owner.journal.push_back(L"import " + m_key->name);
            // A failing import leaves imported unchanged.
            m_owner.Fault("import");
            m_key->imported.push_back(request);
        }
        // Gives a test the shared record behind a handle.
        const std::shared_ptr<Key>& Data() const { return m_key; }

    private:
        FakeRequestKeys& m_owner;
        std::shared_ptr<Key> m_key;
    };

    class FakeBuilder : public IRequestBuilder {
    public:
        explicit FakeBuilder(FakeRequestKeys& owner) : m_owner(owner) { }
        void SetKeyUsage(std::uint32_t bits, int critical) override
        {
            // Records bits and the critical flag and never faults.
            m_owner.journal.push_back(L"keyusage " + std::to_wstring(bits) + L" " + std::to_wstring(critical));
        }
        void AddExtKeyUsage(const std::string& oid, int critical) override
        {
            m_owner.journal.push_back(L"eku " + Wide(oid) + L" " + std::to_wstring(critical));
            // Journaled first, then the "eku" step may throw.
            m_owner.Fault("eku");
        }
        void AddSubjectItem(const std::string& oid, const std::wstring& value, int tag) override
        {
            m_owner.journal.push_back(L"subject " + Wide(oid) + L" " + std::to_wstring(tag) + L" " + value);
            m_owner.Fault("subject");
        }
        void AddSubjectAltName(int type, const std::wstring& value, int critical) override
        {
            m_owner.journal.push_back(L"san " + std::to_wstring(type) + L" " + value + L" " +
                                      std::to_wstring(critical));
            m_owner.Fault("san");
        }
        void AddSubjectAltNameOtherName(const std::string& oid, const std::wstring& value, int tag,
                                        int critical) override
        {
            m_owner.journal.push_back(L"othername " + Wide(oid) + L" " + std::to_wstring(tag) + L" " + value + L" " +
                                      std::to_wstring(critical));
            // Shares the "san" step, and its call counter, with AddSubjectAltName, so "san#2"
            // counts calls of both methods.
            m_owner.Fault("san");
        }
        void AddAttribute(const std::string& oid, const std::vector<unsigned char>& der) override
        {
            // Records only the DER's length and never faults.
            m_owner.journal.push_back(L"attribute " + Wide(oid) + L" " + std::to_wstring(der.size()));
        }
        std::vector<unsigned char> Create(const RequestKeyPtr& key, const std::string& hashOid, std::string& keyId,
                                          int padding) override
        {
            m_owner.journal.push_back(L"create " + key->GetName() + L" " + Wide(hashOid) + L" " +
                                      std::to_wstring(padding));
            // On a "create" fault keyId is left as the caller passed it.
            m_owner.Fault("create");
            // keyId gets a fixed value only when requestDer is non-empty, so emptying requestDer
            // gives an empty answer with an empty key id.
            keyId = m_owner.requestDer.empty() ? "" : "01020304";
            return m_owner.requestDer;
        }
        void Reset() override { m_owner.journal.push_back(L"reset"); }

    private:
        // Widens each char on its own, so only ASCII OIDs come out as written.
        static std::wstring Wide(const std::string& s) { return std::wstring(s.begin(), s.end()); }
        FakeRequestKeys& m_owner;
    };

    bool UseProvider(const std::wstring& cspName) override
    {
        journal.push_back(L"use " + cspName);
        // The fault comes before the lookup, so a failed UseProvider leaves the previous provider
        // current.
        Fault("use");
        auto it = providers.find(cspName);
        m_current = it == providers.end() ? nullptr : &it->second;
        m_currentName = cspName;
        return m_current != nullptr;
    }
    bool HasProvider() const override { return m_current != nullptr; }
    // -1 means no provider is current; type codes themselves are whatever the test set.
    int ProviderTypeCode() override { return m_current ? m_current->typeCode : -1; }
    void InvalidateCache() override { journal.push_back(L"invalidate"); }
    bool HasCurrentCard() override { return m_current && m_current->hasCard; }
    void ChooseCard(const std::wstring& readerFilter) override
    {
        journal.push_back(L"choose " + readerFilter);
        Fault("choose");
        // With chooserFindsCard false, hasCard keeps whatever it already was.
        if (m_current && m_current->chooserFindsCard)
            m_current->hasCard = true;
    }
    // The argument is ignored; the current provider's number is returned.
    std::wstring GetCardNumber(const std::wstring&) override { return m_current ? m_current->cardNumber : L""; }
    std::wstring GetCurrentCardName() override { return m_current ? m_current->cardName : L""; }
    RequestKeyPtr OpenKey(const std::wstring& name, unsigned libraryFlags) override
    {
        journal.push_back(L"open " + name + L" " + std::to_wstring(libraryFlags));
        Fault("open");
        if (!m_current)
            return nullptr;
        auto it = m_current->keys.find(name);
        // A deleted key counts as absent, and so does any key when no provider is current.
        if (it == m_current->keys.end() || it->second->deleted)
            return nullptr;
        // Each OpenKey returns a fresh handle onto the same shared record.
        return std::make_shared<FakeKey>(*this, it->second);
    }
    RequestKeyPtr GenerateKeyRSA(int bits, const std::wstring& name, unsigned libraryFlags) override
    {
        journal.push_back(L"generate " + std::to_wstring(bits) + L" " + name + L" " + std::to_wstring(libraryFlags));
        Fault("generate");
        if (!m_current)
            return nullptr;
        auto key = std::make_shared<Key>();
        // An automatically named container gets a name of its own.
        key->name = name.empty() || name.back() == L'\\' ? name + L"auto" + std::to_wstring(++m_autoNames) : name;
        key->flags = libraryFlags;
        key->generated = true;
        m_current->keys[key->name] = key;
        return std::make_shared<FakeKey>(*this, key);
    }
    // The builder journals into, and takes its faults and requestDer from, this fake.
    std::unique_ptr<IRequestBuilder> NewRequestBuilder() override { return std::make_unique<FakeBuilder>(*this); }
    bool SelectProviderCard(const std::wstring& cspName, const std::wstring& readerFilter, int* cancelled,
                            bool useChooser) override
    {
        journal.push_back(L"cardquestion " + cspName + L" " + readerFilter + (useChooser ? L" chooser" : L""));
        // The journal line is written first. A non-zero *cancelled then answers no before
        // makerCard is consulted, and a provider missing from makerCard also answers no. Nothing
        // here changes providers or the current provider.
        if (cancelled && *cancelled)
            return false;
        auto it = makerCard.find(cspName);
        return it != makerCard.end() && it->second;
    }

private:
    // Points into the providers map. std::map keeps its nodes in place on insertion, so Add or
    // AddKey after UseProvider leave it valid.
    Provider* m_current = nullptr;
    std::wstring m_currentName;
    int m_autoNames = 0;
    // Per-step call counts for Fault. They are never reset, so "step#n" counts from the fake's
    // creation.
    std::map<std::string, int> m_calls;
};
