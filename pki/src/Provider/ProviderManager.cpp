/*
 * Collects key providers into registries and finds them by name. Instance() builds one
 * process-wide manager and, whenever none are registered, adds the Windows registry and then the
 * multiplatform registry. Lookups ask them in that order, so the first match wins. The Windows
 * registry fills its list from two replaceable family loaders, CryptoAPI first and then CNG, and
 * loads lazily when that list is empty. Registries own their providers through unique_ptr and hand
 * out raw pointers, which stay valid only until the next load or unload.
 */
#include "pki/src/Provider/ProviderManager.h"

#include <cwctype>

#include "pki/src/Card/CardIdentifier.h"
#include "pki/src/Card/Windows/Card.h"
#include "pki/src/CNG/ProviderCNG.h"
#include "pki/src/Provider/Windows/ProviderCSP.h"
#include "pki/src/framework/DuzERA2Exception.h"
#include "pki/src/framework/Logger.h"

namespace DuzERA2Lib {

namespace {

// The installed CryptoAPI providers and key storage providers unless a test
// installs its own.
ProviderManagerImplWin::FamilyLoader g_cspLoader = &ProviderCSP::LoadProviders;
// These are file-scope globals, so every ProviderManagerImplWin shares both loaders.
ProviderManagerImplWin::FamilyLoader g_cngLoader = &ProviderCNG::LoadProviders;

// Compares character by character after std::towlower, so L"ABC" equals L"abc". Strings of
// different length are unequal at once, without a scan.
bool EqualNoCase(const std::wstring& a, const std::wstring& b)
{
    if (a.size() != b.size())
        return false;
    for (std::size_t i = 0; i < a.size(); ++i)
        if (std::towlower(a[i]) != std::towlower(b[i]))
            return false;
    return true;
}

void LogLoadFailure(const DuzERA2Exception& e)
{
    // Writes the message and the system error text on one Error line. The exception is not
    // rethrown.
    Log::Error() << e.GetMessage() << e.GetSystemErrorText();
}

}  // namespace

// ---- Windows registry ----

void ProviderManagerImplWin::SetFamilyLoaders(FamilyLoader cspLoader, FamilyLoader cngLoader)
{
    // Takes effect at the next LoadProviders of any Windows registry. Providers that are already
    // loaded stay as they are.
    g_cspLoader = std::move(cspLoader);
    g_cngLoader = std::move(cngLoader);
}

bool ProviderManagerImplWin::LoadProviders()
{
    DUZERA2_FUNC_SCOPE("DuzERA2Lib::ProviderManagerImplWin::LoadProviders");
    try {
        Log::Info() << "Loading providers.";
        // The list is cleared first, so a reload destroys every earlier provider and any
        // IProvider* handed out before becomes invalid.
        m_providers.clear();
        for (const FamilyLoader* loader : {&g_cspLoader, &g_cngLoader}) {
            // Each family has its own try, so a throwing CSP loader still lets the CNG loader run.
            // Providers it appended before throwing are kept.
            try {
                // An empty std::function means that family contributes nothing.
                if (*loader)
                    (*loader)(m_providers);
            } catch (const DuzERA2Exception& e) {
                LogLoadFailure(e);
            }
        }
        // True even when a family failed. Only a DuzERA2Exception that escapes outside the
        // per-family handling gives false.
        return true;
    } catch (const DuzERA2Exception& e) {
        LogLoadFailure(e);
        return false;
    }
}

CardList ProviderManagerImplWin::GetCards(const std::wstring& readerFilter)
{
    // A list that is still empty, even after a load that found no providers, triggers another load
    // on each call.
    if (m_providers.empty())
        LoadProviders();
    CardList result;
    // Cards are gathered provider by provider in load order. Each provider applies readerFilter
    // itself.
    for (const auto& provider : m_providers)
        for (auto& card : provider->GetCards(readerFilter))
            result.push_back(std::move(card));
    return result;
}

IProvider* ProviderManagerImplWin::GetProviderForCard(CardIdentifier* card)
{
    if (!card)
        return nullptr;
    // This lookup never loads, so with an empty list it returns null.
    IProvider* provider = GetProvider(card->GetProviderName());
    if (provider)
        provider->SetCardRaw(card);
    return provider;
}

IProvider* ProviderManagerImplWin::GetProvider(const std::wstring& name)
{
    DUZERA2_FUNC_SCOPE("DuzERA2Lib::ProviderManagerImplWin::GetProvider");
    Log::Debug() << "Count of Win providers: " << m_providers.size() << ", founding '" << name << "'";
    for (const auto& provider : m_providers)
        if (EqualNoCase(provider->GetProviderName(), name))
            return provider.get();
    return nullptr;
}

std::vector<IProvider*> ProviderManagerImplWin::CopyProviders()
{
    if (m_providers.empty())
        LoadProviders();
    std::vector<IProvider*> out;
    for (const auto& provider : m_providers)
        out.push_back(provider.get());
    return out;
}

void ProviderManagerImplWin::PrintCards()
{
    // Asks the card layer directly rather than m_providers, so no loaded providers are needed.
    Card layer;
    for (const auto& card : layer.GetInsertedCards(0))
        Log::Info() << "\n\t card: " << card->GetCardName() << "\n\t reader: " << card->GetReaderName()
                    << "\n\t provider: " << card->GetProviderName() << "\n";
}

// ---- multiplatform registry ----

CardList ProviderManagerImplMultiplatform::GetCards(const std::wstring& readerFilter)
{
    CardList result;
    for (const auto& provider : m_providers)
        for (auto& card : provider->GetCards(readerFilter))
            result.push_back(std::move(card));
    return result;
}

IProvider* ProviderManagerImplMultiplatform::GetProvider(const std::wstring& name)
{
    // Exact comparison: L"abc" does not find a provider named L"ABC", unlike in the Windows
    // registry.
    for (const auto& provider : m_providers)
        if (provider->GetProviderName() == name)
            return provider.get();
    return nullptr;
}

std::vector<IProvider*> ProviderManagerImplMultiplatform::CopyProviders()
{
    std::vector<IProvider*> out;
    for (const auto& provider : m_providers)
        out.push_back(provider.get());
    return out;
}

void ProviderManagerImplMultiplatform::PrintCards()
{
    // Card identifiers of PKCS#11 providers come with the card-store
    // library; no provider is registered here.
    for (const auto& provider : m_providers)
        if (!provider->GetCards(std::wstring()).empty())
            RaiseDuzERA2Exception(102, L"CardIdentifier for a different provider");
}

// ---- manager ----

ProviderManager& ProviderManager::Instance()
{
    // A function-local static, built once on the first call with thread-safe initialisation.
    static ProviderManager manager;
    // Runs on every call. It costs nothing once m_registered is set, and after UnloadProviders it
    // registers fresh registries.
    manager.RegisterImplementations();
    return manager;
}

void ProviderManager::RegisterImplementations()
{
    if (m_registered)
        return;
    // Windows comes first, so GetProvider answers from it when both registries know a name.
    m_registries.push_back(std::make_unique<ProviderManagerImplWin>());
    m_registries.push_back(std::make_unique<ProviderManagerImplMultiplatform>());
    m_registered = true;
}

bool ProviderManager::LoadProviders()
{
    DUZERA2_FUNC_SCOPE("DuzERA2Lib::ProviderManager::LoadProviders");
    bool result = false;
    // Every registry loads, but only the last result is kept. A failed Windows load followed by
    // the multiplatform true therefore returns true.
    for (const auto& registry : m_registries)
        result = registry->LoadProviders();
    // Set even after a failed load, so GetProvider does not retry on its own.
    m_loaded = true;
    return result;
}

IProvider* ProviderManager::GetProvider(std::wstring name)
{
    DUZERA2_FUNC_SCOPE("DuzERA2Lib::ProviderManager::GetProvider");
    if (!m_loaded) {
        Log::Debug() << "Providers not loaded! Loading providers first.";
        LoadProviders();
    }
    Log::Debug() << "Providers loaded! Finding desired provider.";
    for (const auto& registry : m_registries)
        if (IProvider* provider = registry->GetProvider(name)) {
            Log::Info() << "Provider '" << name << "' found successfully.";
            return provider;
        }
    Log::Error() << "Provider '" << name << "' not found!";
    return nullptr;
}

void ProviderManager::UnloadProviders()
{
    // Destroys the registries and, with them, every provider. Lookups find nothing until
    // RegisterImplementations runs again, as Instance() does.
    m_registries.clear();
    m_loaded = false;
    m_registered = false;
}

}  // namespace DuzERA2Lib
