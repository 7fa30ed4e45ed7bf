// A key provider of the request tests: scripted algorithm lists, cards and
// card chooser, registered with the PKI library's provider manager as the
// CryptoAPI family; and an installed-CSP list of the test's own.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "pcsc_rig.h"
#include "pki/src/Card/CardIdentifier.h"
#include "pki/src/Provider/IProvider.h"
#include "pki/src/Provider/ProviderManager.h"
#include "pki/src/framework/DuzERA2Exception.h"
#include "platform/win_testhooks.h"

namespace reqtest {

// Only fills the three identifier fields inherited from CardIdentifier; it has no behaviour of its
// own.
class FakeCard : public DuzERA2Lib::CardIdentifier {
public:
    FakeCard(const std::wstring& card, const std::wstring& reader, const std::wstring& provider)
    {
        m_cardName = card;
        m_readerName = reader;
        m_providerName = provider;
    }
};

// Tests adjust the public fields in a setup callback before the manager uses the provider. The
// algorithm and card methods read these fields on every call, so later changes to them are seen
// too.
class FakeKeyProvider : public DuzERA2Lib::IProvider {
public:
    FakeKeyProvider(const std::wstring& name, int typeCode) : IProvider(typeCode, name) { }

    // Reported as the upper bound of the single RSA record of each kind; the lower bound is fixed
    // at 512.
    int keyExchangeMaxBits = 16384;
    int signatureMaxBits = 16384;
    // Each entry becomes one hash AlgorithmRecord with zero sizes; replacing the list changes
    // which hashes the provider offers.
    std::vector<std::string> hashOids{"1.3.14.3.2.26", "2.16.840.1.101.3.4.2.1"};
    std::vector<std::wstring> readers;  // one card in each
    bool minidriver = false;
    bool chooserCancels = false;
    // Counts every GetCard call, including those that end in a cancel exception.
    int chooserCalls = 0;

    std::wstring GetVersion() override { return L"1.0"; }
    std::vector<DuzERA2Lib::AlgorithmRecord> GetKeyExchangeAlgorithms() override
    {
        return {DuzERA2Lib::AlgorithmRecord(L"RSA_KEYX", "1.2.840.113549.1.1.1", 512, keyExchangeMaxBits, 2)};
    }
    std::vector<DuzERA2Lib::AlgorithmRecord> GetHashAlgorithms() override
    {
        std::vector<DuzERA2Lib::AlgorithmRecord> out;
        for (const auto& oid : hashOids)
            out.emplace_back(L"hash", oid, 0, 0, 0);
        return out;
    }
    std::vector<DuzERA2Lib::AlgorithmRecord> GetSignatureAlgorithms() override
    {
        return {DuzERA2Lib::AlgorithmRecord(L"RSA_SIGN", "1.2.840.113549.1.1.1", 512, signatureMaxBits, 1)};
    }
    DuzERA2Lib::CardList GetCards(const std::wstring& filter) override
    {
        DuzERA2Lib::CardList out;
        for (const auto& reader : readers)
            if (filter.empty() || filter == reader)
                out.push_back(std::make_unique<FakeCard>(L"Test Card", reader, GetProviderName()));
        return out;
    }
    std::unique_ptr<DuzERA2Lib::CardIdentifier> GetCard(const std::wstring& filter) override
    {
        // The counter is bumped before the cancel check, so canceled choices are counted too.
        ++chooserCalls;
        if (chooserCancels)
            DuzERA2Lib::RaiseDuzERA2Exception(224, L"User canceled.");
        auto cards = GetCards(filter);
        if (cards.empty())
            return nullptr;
        // The chooser settles on the last matching card. For example, readers {"R1", "R2"} with an
        // empty filter give the card in "R2"; no match gives nullptr.
        return std::move(cards.back());
    }
    // True only when the flag is set and a card is currently selected.
    bool IsMinidriverProvider() override { return minidriver && GetCurrentCard() != nullptr; }

    DuzERA2Lib::IPrivateKeyPtr GetKey(const std::wstring&, unsigned) override { return nullptr; }
    using IProvider::GetKey;
    // The remaining overrides do nothing or return empty, null or fixed values, so tests depend
    // only on the scripted parts above.
    void ImportRootCertificate(const DuzERA2Lib::CertificatesTools::CertBlock&) override { }
    void ImportRequest(const std::string&, const std::wstring&) override { }
    std::string ExportRequest(const std::wstring&) override { return {}; }
    void DeleteRequest(const std::wstring&) override { }
    DuzERA2Lib::IPrivateKeyPtr ImportECCKey(EC_KEY*, unsigned, const std::wstring&, unsigned) override
    {
        return nullptr;
    }
    DuzERA2Lib::IPrivateKeyPtr ImportRSAKey(RSA*, unsigned, const std::wstring&, unsigned) override { return nullptr; }
    DuzERA2Lib::KeyList GetAllKeysImpl() override { return {}; }
    std::vector<std::wstring> EnumerateContainersImpl() override { return {}; }
    std::unique_ptr<DuzERA2Lib::ICertStore> GetUserCertStoreImpl() override { return nullptr; }
    std::unique_ptr<DuzERA2Lib::ICertStore> GetRootCertStoreImpl() override { return nullptr; }
    void DeleteRootCertificateImpl(const std::string&) override { }
    void ImportPartnerCertificateImpl(const std::string&) override { }
    std::vector<std::unique_ptr<DuzERA2Lib::ICertificate>> GetPartnerCertificatesImpl() override { return {}; }
    void DeletePartnerCertificateImpl(const std::string&) override { }
    std::wstring GetCardNumberImpl(const std::wstring&) override { return L"0001"; }
    bool IsESignKey(const std::wstring&, unsigned) override { return false; }
    void GetFreeESignSlotsImpl(int, int& freeSlots, int& totalSlots) override { freeSlots = totalSlots = 0; }
    void InvalidateCardData() override { }
    bool IsSorvatProvider() override { return false; }
};

// The key providers the manager loads: each test sets them up by name.
class ProviderEnvironment {
public:
    ProviderEnvironment()
    {
        pcsc_test::PrivateSocketPath();
        std::string tmpl = (std::filesystem::temp_directory_path() / "jex_reqprov_XXXXXX").string();
        // mkdtemp fills in the XXXXXX; m_root is assigned only when the directory was created.
        if (mkdtemp(tmpl.data()))
            m_root = tmpl;
        setenv("JEX_PLATFORM_ROOT", m_root.c_str(), 1);
        win::testhooks::Reset();
        // Removing every provider that Providers() lists empties the installed-CSP list before a
        // test installs its own.
        for (const auto& p : win::testhooks::Providers())
            win::testhooks::RemoveProvider(p.name);
        DuzERA2Lib::ProviderManager::Instance().UnloadProviders();
        // The loader captures `this` and reads m_makers at load time. Providers added with
        // AddKeyProvider after construction therefore appear, as long as they are added before the
        // manager loads; each load builds fresh providers.
        DuzERA2Lib::ProviderManagerImplWin::SetFamilyLoaders(
            [this](DuzERA2Lib::ProviderList& list) {
                for (auto& make : m_makers)
                    list.push_back(make());
            },
            nullptr);
    }
    ~ProviderEnvironment()
    {
        // Providers are unloaded and the loader cleared before the members go away, because the
        // loader holds `this` and the providers were built by m_makers.
        DuzERA2Lib::ProviderManager::Instance().UnloadProviders();
        DuzERA2Lib::ProviderManagerImplWin::SetFamilyLoaders(nullptr, nullptr);
        win::testhooks::Reset();
        unsetenv("JEX_PLATFORM_ROOT");
        std::error_code ec;
        std::filesystem::remove_all(m_root, ec);
    }
    // Copying is deleted because the registered loader points at this particular object.
    ProviderEnvironment(const ProviderEnvironment&) = delete;
    ProviderEnvironment& operator=(const ProviderEnvironment&) = delete;

    // An installed CSP (appended in system order).
    static void Install(const std::wstring& name, int type)
    {
        // Only the name and the type are set; SetProvider adds this entry to the hook's provider
        // list.
        win::testhooks::ProviderSettings s;
        s.name = name;
        s.type = static_cast<win::DWORD>(type);
        win::testhooks::SetProvider(s);
    }

    // A key provider of the library; `setup` adjusts it when it is made.
    void AddKeyProvider(const std::wstring& name, int typeCode, std::function<void(FakeKeyProvider&)> setup = nullptr)
    {
        // The maker captures name, type code and setup by value. It runs `setup` on each newly
        // built provider whenever the manager loads.
        m_makers.push_back([name, typeCode, setup]() {
            auto provider = std::make_unique<FakeKeyProvider>(name, typeCode);
            if (setup)
                setup(*provider);
            return provider;
        });
    }

    static FakeKeyProvider* Get(const std::wstring& name)
    {
        // Returns nullptr when the manager has no provider of that name, or when that provider is
        // not a FakeKeyProvider.
        return dynamic_cast<FakeKeyProvider*>(DuzERA2Lib::ProviderManager::Instance().GetProvider(name));
    }

    const std::filesystem::path& Root() const { return m_root; }

private:
    std::filesystem::path m_root;
    std::vector<std::function<std::unique_ptr<DuzERA2Lib::IProvider>()>> m_makers;
};

}  // namespace reqtest
