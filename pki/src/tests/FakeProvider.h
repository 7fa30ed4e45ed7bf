// A provider of the tests' own: keys are SoftKeys over OpenSSL keys, cards
// are plain card identifiers, and every store operation is recorded or
// scripted.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "pki/src/Card/CardIdentifier.h"
#include "pki/src/Provider/IProvider.h"
#include "pki/src/framework/DuzERA2Exception.h"
#include "pki/src/tests/BridgeTestKeys.h"

namespace PkiTest {

// Card identifier built straight from strings by setting the base class's fields; the card number
// defaults to empty.
class FakeCard : public DuzERA2Lib::CardIdentifier {
public:
    FakeCard(const std::wstring& card, const std::wstring& reader, const std::wstring& provider,
             const std::wstring& number = L"")
    {
        m_cardName = card;
        m_readerName = reader;
        m_providerName = provider;
        m_cardNumber = number;
    }
};

// Each override either returns data scripted in the public fields or counts its calls. A test sets
// fields before use and reads the counters afterwards.
class FakeProvider : public DuzERA2Lib::IProvider {
public:
    // Defaults hand IProvider the name "Test KSP" and type code 2.
    explicit FakeProvider(const std::wstring& name = L"Test KSP", int typeCode = 2) : IProvider(typeCode, name) { }

    // ---- scripted store ----
    std::map<std::wstring, std::wstring> numbers;              // reader -> card number
    // GetCards turns each pair into a FakeCard carrying this provider's name.
    std::vector<std::pair<std::wstring, std::wstring>> cards;  // (card name, reader)
    // Every generated or imported key is appended here; GetKey searches in this order and
    // GetAllKeysImpl returns it whole.
    std::vector<DuzERA2Lib::IPrivateKeyPtr> stored;            // keys in the store
    int getKeyCalls = 0;
    int getAllKeysCalls = 0;
    int generateCalls = 0;
    int importCalls = 0;
    int askedNumber = 0;
    // Generation and import raise 229 this many times first.
    int cardFullTimes = 0;
    // Answers of the clean-up, one per call (0 when exhausted).
    std::vector<int> deleteAnswers;
    std::vector<std::pair<int, bool>> deleteCalls;  // (mode, no-retry)
    bool minidriver = false;
    int freeESignSlots = -1;           // -1: "not supported" (210)
    // Each SoftKey made by generation or import is given this same pointer.
    EVP_PKEY* generatedKey = nullptr;  // what generation and import hand out

    std::wstring GetVersion() override { return L"1.0"; }
    std::vector<DuzERA2Lib::AlgorithmRecord> GetKeyExchangeAlgorithms() override { return {}; }
    std::vector<DuzERA2Lib::AlgorithmRecord> GetHashAlgorithms() override { return {}; }
    std::vector<DuzERA2Lib::AlgorithmRecord> GetSignatureAlgorithms() override { return {}; }
    // An empty filter returns every card; otherwise only cards whose reader equals the filter.
    // With cards in Reader 1 and Reader 2, the filter L"Reader 2" yields just the second.
    DuzERA2Lib::CardList GetCards(const std::wstring& filter) override
    {
        DuzERA2Lib::CardList out;
        for (const auto& c : cards)
            if (filter.empty() || filter == c.second)
                out.push_back(std::make_unique<FakeCard>(c.first, c.second, GetProviderName()));
        return out;
    }
    // Ignores the size, spec, flags and window arguments; the call is counted even when it raises.
    DuzERA2Lib::IPrivateKeyPtr GenerateKeyRSA(unsigned, int, const std::wstring& name, unsigned,
                                              DuzERA2Lib::ParentWindow) override
    {
        ++generateCalls;
        // With cardFullTimes 2, the first two calls raise 229 and the third stores a key.
        // Generation and import share this counter.
        if (cardFullTimes > 0) {
            --cardFullTimes;
            DuzERA2Lib::RaiseDuzERA2Exception(229, L"card full");
        }
        auto key = std::make_shared<SoftKey>(generatedKey, name, this);
        stored.push_back(key);
        return key;
    }
    using IProvider::GenerateKeyRSA;
    using IProvider::GetKey;
    // Returns the first stored key with this name whose key spec shares a bit with spec, or null;
    // a miss is not an error.
    DuzERA2Lib::IPrivateKeyPtr GetKey(const std::wstring& name, unsigned spec) override
    {
        ++getKeyCalls;
        // The key-exchange key of a container is listed before its signature key.
        for (const auto& k : stored)
            if (k->GetName() == name && (k->GetKeySpec() & spec) != 0)
                return k;
        return nullptr;
    }
    void ImportRootCertificate(const DuzERA2Lib::CertificatesTools::CertBlock&) override { }
    void ImportRequest(const std::string&, const std::wstring&) override { }
    std::string ExportRequest(const std::wstring&) override { return {}; }
    void DeleteRequest(const std::wstring&) override { }
    bool IsMinidriverProvider() override { return minidriver; }
    DuzERA2Lib::IPrivateKeyPtr ImportECCKey(EC_KEY*, unsigned, const std::wstring& name, unsigned) override
    {
        return Imported(name);
    }
    DuzERA2Lib::IPrivateKeyPtr ImportRSAKey(RSA*, unsigned, const std::wstring& name, unsigned) override
    {
        return Imported(name);
    }
    // Returns a copy of the vector; the shared pointers inside still point at the keys held in
    // stored.
    DuzERA2Lib::KeyList GetAllKeysImpl() override
    {
        ++getAllKeysCalls;
        return stored;
    }
    std::vector<std::wstring> EnumerateContainersImpl() override { return {}; }
    std::unique_ptr<DuzERA2Lib::ICertStore> GetUserCertStoreImpl() override { return nullptr; }
    std::unique_ptr<DuzERA2Lib::ICertStore> GetRootCertStoreImpl() override { return nullptr; }
    void DeleteRootCertificateImpl(const std::string&) override { }
    void ImportPartnerCertificateImpl(const std::string&) override { }
    std::vector<std::unique_ptr<DuzERA2Lib::ICertificate>> GetPartnerCertificatesImpl() override { return {}; }
    void DeletePartnerCertificateImpl(const std::string&) override { }
    // Each call is counted, and an unknown reader gives an empty number.
    std::wstring GetCardNumberImpl(const std::wstring& reader) override
    {
        ++askedNumber;
        auto it = numbers.find(reader);
        return it == numbers.end() ? std::wstring() : it->second;
    }
    bool IsESignKey(const std::wstring&, unsigned flags) override { return (flags & 0xC) != 0; }
    // A negative freeESignSlots raises 210 before the out parameters are written; otherwise the
    // total is always 2.
    void GetFreeESignSlotsImpl(int, int& freeSlots, int& totalSlots) override
    {
        if (freeESignSlots < 0)
            DuzERA2Lib::RaiseDuzERA2Exception(210, L"not supported");
        freeSlots = freeESignSlots;
        totalSlots = 2;
    }
    void InvalidateCardData() override { }
    bool IsSorvatProvider() override { return false; }

    // Exposed for tests.
    using IProvider::AutoDeleteOldObjects;

protected:
    // Records each call, then hands out deleteAnswers from the front. For example, answers {3, 0}
    // give 3, then 0, then 0 for every later call.
    int DeleteOldObjects(int mode, DuzERA2Lib::ParentWindow, bool noRetry) override
    {
        deleteCalls.emplace_back(mode, noRetry);
        if (deleteAnswers.empty())
            return 0;
        const int n = deleteAnswers.front();
        deleteAnswers.erase(deleteAnswers.begin());
        return n;
    }

private:
    // Shared by both import overrides, which ignore the key material passed to them.
    DuzERA2Lib::IPrivateKeyPtr Imported(const std::wstring& name)
    {
        ++importCalls;
        if (cardFullTimes > 0) {
            --cardFullTimes;
            DuzERA2Lib::RaiseDuzERA2Exception(229, L"card full");
        }
        auto key = std::make_shared<SoftKey>(generatedKey, name, this);
        stored.push_back(key);
        return key;
    }
};

}  // namespace PkiTest
