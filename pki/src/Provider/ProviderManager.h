// The single place where the PKI library finds a key provider by name: a
// process-wide manager over an ordered list of registries (the Windows
// registry of CSPs and CNG key storage providers, then the multiplatform
// registry of PKCS#11-based providers, which nothing fills in this system).
// Registries own the providers; the manager hands out plain pointers.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "pki/src/Provider/IProvider.h"

namespace DuzERA2Lib {

using ProviderList = std::vector<std::unique_ptr<IProvider>>;

class IProviderManagerImpl {
public:
    virtual ~IProviderManagerImpl() = default;
    virtual bool LoadProviders() = 0;
    virtual CardList GetCards(const std::wstring& readerFilter) = 0;
    virtual IProvider* GetProviderForCard(CardIdentifier* card) = 0;
    virtual IProvider* GetProvider(const std::wstring& name) = 0;
    virtual std::vector<IProvider*> CopyProviders() = 0;
    // Diagnostic listing of the registry's cards (to the library's log).
    virtual void PrintCards() = 0;
};

class ProviderManagerImplWin : public IProviderManagerImpl {
public:
    // Appends one provider per installed CSP (types 1 and 24), or per key
    // storage provider, in the order the system reports them.
    using FamilyLoader = std::function<void(ProviderList&)>;
    // The CryptoAPI and CNG families' loaders; a null loader means no
    // providers of that family. The families load the installed CSPs
    // (ProviderCSP::LoadProviders) and key storage providers
    // (ProviderCNG::LoadProviders) until a loader is set.
    static void SetFamilyLoaders(FamilyLoader cspLoader, FamilyLoader cngLoader);

    bool LoadProviders() override;
    CardList GetCards(const std::wstring& readerFilter) override;
    IProvider* GetProviderForCard(CardIdentifier* card) override;
    // Letter case is ignored; never loads by itself.
    IProvider* GetProvider(const std::wstring& name) override;
    std::vector<IProvider*> CopyProviders() override;
    void PrintCards() override;

private:
    ProviderList m_providers;
};

class ProviderManagerImplMultiplatform : public IProviderManagerImpl {
public:
    bool LoadProviders() override { return true; }
    CardList GetCards(const std::wstring& readerFilter) override;
    IProvider* GetProviderForCard(CardIdentifier*) override { return nullptr; }
    // Letter case is significant.
    IProvider* GetProvider(const std::wstring& name) override;
    std::vector<IProvider*> CopyProviders() override;
    void PrintCards() override;

private:
    ProviderList m_providers;
};

class ProviderManager {
public:
    // Made on first use; registers fresh registries whenever none are.
    static ProviderManager& Instance();

    void RegisterImplementations();
    // Every registry in order; the last registry's answer.
    bool LoadProviders();
    // Loads first when needed; null (and an Error line) for an unknown name.
    IProvider* GetProvider(std::wstring name);
    // Destroys registries and providers; earlier pointers become invalid.
    void UnloadProviders();

    bool IsLoaded() const { return m_loaded; }
    bool IsRegistered() const { return m_registered; }
    const std::vector<std::unique_ptr<IProviderManagerImpl>>& Registries() const { return m_registries; }

private:
    ProviderManager() = default;
    std::vector<std::unique_ptr<IProviderManagerImpl>> m_registries;
    bool m_loaded = false;
    bool m_registered = false;
};

}  // namespace DuzERA2Lib
