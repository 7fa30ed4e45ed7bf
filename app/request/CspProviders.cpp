// Installed CSPs, the CSP list offered for a request and the default CSP:
// the system's provider enumeration, the configuration's entry map and the
// PKI library's key provider of the same name.

#include <vector>

#include "app/request/CspProviders.h"
#include "app/request/SubjectAttributes.h"
#include "app/request/TCertRequest.h"
#include "app/request/TSCard.h"
#include "app/shell/TLogFile.h"
#include "pki/src/Provider/ProviderManager.h"
#include "platform/win_advapi32.h"
#include "platform/win_codepage.h"

namespace {

// These are the CryptoAPI provider types PROV_RSA_FULL and PROV_RSA_AES, the only two that
// KeyProviderTypeCode maps.
constexpr int kProvRsaFull = 1;
constexpr int kProvRsaAes = 24;
// The hash checked when no signature OID is given, as GetCryptoCSPList does with checkHash.
constexpr const wchar_t* kSha256Oid = L"2.16.840.1.101.3.4.2.1";

// The PKI library's type code of the key provider that belongs to a CSP
// type; -1 when no key provider can belong to it.
int KeyProviderTypeCode(int cspType)
{
    if (cspType == kProvRsaFull)
        return 0;
    if (cspType == kProvRsaAes)
        return 1;
    return -1;
}

// The key provider of the CSP's name whose type code matches the CSP type.
DuzERA2Lib::IProvider* MatchingKeyProvider(const TCryptProvider& csp)
{
    DuzERA2Lib::IProvider* provider = nullptr;
    // A throw from the manager is treated the same as having no provider of that name.
    try {
        provider = DuzERA2Lib::ProviderManager::Instance().GetProvider(csp.m_name);
    } catch (...) {
        return nullptr;
    }
    if (!provider)
        return nullptr;
    const int code = KeyProviderTypeCode(csp.m_type);
    // A matching name is not enough: a full-RSA CSP needs code 0 and an RSA-AES CSP needs code 1,
    // and any other CSP type never matches.
    if (code < 0 || provider->GetProviderTypeCode() != code)
        return nullptr;
    return provider;
}

// True as soon as any one record reaches 2048 bits. An empty list gives false.
bool Reaches2048(const std::vector<DuzERA2Lib::AlgorithmRecord>& algorithms)
{
    for (const auto& algorithm : algorithms) {
        if (algorithm.maxBits >= 2048)
            return true;
    }
    return false;
}

bool Supports2048(const TCryptProvider& csp)
{
    DuzERA2Lib::IProvider* provider = MatchingKeyProvider(csp);
    if (!provider)
        return false;
    try {
        // Both lists must reach 2048 bits, and a throw from either counts as unsupported.
        return Reaches2048(provider->GetKeyExchangeAlgorithms()) && Reaches2048(provider->GetSignatureAlgorithms());
    } catch (...) {
        return false;
    }
}

bool IsEligible(const TCSPManager& csps, const std::wstring& name, int mask)
{
    // A mask of 0xFF skips the configuration and accepts every CSP.
    if (mask == 0xFF)
        return true;
    CspConfigEntry entry;
    // A CSP missing from the configuration passes only when the mask asks for CSPF_OTHER.
    if (!csps.GetCspEntry(name, entry))
        return (mask & CSPF_OTHER) != 0;
    // Every bit of the mask must be set: mask 0x3 against flags 0x1 fails.
    return entry.enabled != 0 && (entry.flags & mask) == mask;
}

}  // namespace

// ---- TCryptoapi: installed providers ----------------------------------------

int TCryptoapi::EnumProviders(std::vector<TCryptProvider>& out, int type)
{
    // The walk stops at the first index CryptEnumProvidersW rejects, whether that is the end of
    // the list or an error. The first call passes no buffer and only learns the name size in
    // bytes.
    for (win::DWORD index = 0;; ++index) {
        win::DWORD providerType = 0;
        win::DWORD size = 0;
        if (!win::CryptEnumProvidersW(index, nullptr, 0, &providerType, nullptr, &size))
            break;
        // A type of 0 keeps every provider. The filter runs before the name is fetched.
        if (type != 0 && static_cast<int>(providerType) != type)
            continue;
        // The size is in bytes, so it is turned into wide characters, plus one so the name is
        // always terminated.
        std::vector<wchar_t> name(size / sizeof(wchar_t) + 1, L'\0');
        if (!win::CryptEnumProvidersW(index, nullptr, 0, &providerType, name.data(), &size))
            break;
        out.emplace_back(std::wstring(name.data()), static_cast<int>(providerType));
    }
    // The count includes entries `out` held before the call.
    return static_cast<int>(out.size());
}

bool TCryptoapi::GetProviderByName(const std::wstring& name, TCryptProvider& out)
{
    std::vector<TCryptProvider> all;
    // Every installed provider is listed, and the names are compared exactly, so case matters.
    EnumProviders(all, 0);
    for (const TCryptProvider& provider : all) {
        if (provider.m_name == name) {
            out = TCryptProvider(provider.m_name, provider.m_type);
            return true;
        }
    }
    return false;
}

bool TCryptoapi::IsProviderInstalled(const TCryptProvider& provider)
{
    std::vector<TCryptProvider> list;
    EnumProviders(list, provider.m_type);
    for (const TCryptProvider& installed : list) {
        if (installed.m_name == provider.m_name)
            return true;
    }
    return false;
}

// ---- TCspProviders: the CSP list ------------------------------------------

int TCspProviders::GetCryptoCSPList(std::vector<TCryptProvider>& out, int mask, bool checkHash, bool require2048)
{
    std::vector<TCryptProvider> candidates;
    // Full-RSA candidates come first, then RSA-AES ones, and `out` keeps that order.
    EnumProviders(candidates, kProvRsaFull);
    EnumProviders(candidates, kProvRsaAes);
    for (const TCryptProvider& candidate : candidates) {
        if (!IsEligible(*this, candidate.m_name, mask))
            continue;
        // An empty signature OID makes the check use SHA-256.
        bool ok = checkHash ? CheckCspWithProvider(candidate, std::wstring()) : true;
        if (ok && require2048)
            ok = Supports2048(candidate);
        if (ok)
            out.emplace_back(candidate.m_name, candidate.m_type);
    }
    return static_cast<int>(out.size());
}

bool TCspProviders::CheckCspWithProvider(const TCryptProvider& csp, const std::wstring& signatureOid)
{
    DuzERA2Lib::IProvider* provider = MatchingKeyProvider(csp);
    if (!provider)
        return false;
    // When a signature OID is given, the hash is the one GetSignatureHashOid derives from it.
    const std::wstring hashOid = signatureOid.empty() ? std::wstring(kSha256Oid) : GetSignatureHashOid(signatureOid);
    bool supported = false;
    try {
        supported = provider->IsAlgorithmSupported(win::WideToUtf8(hashOid));
    } catch (...) {
        supported = false;
    }
    // A failure is only logged at debug level; the caller just gets false.
    if (!supported)
        GetLogFile()->Debug(L"TCSPManager():GetCryptoCSPList(): error (sha2?) %s:%d", csp.m_name.c_str(), csp.m_type);
    return supported;
}

bool TCspProviders::CheckCspByName(const std::wstring& name, const std::wstring& signatureOid)
{
    TCryptProvider csp;
    if (!GetProviderByName(name, csp))
        return false;
    return CheckCspWithProvider(csp, signatureOid);
}

bool TCspProviders::IsSoftwareCsp(const TCryptProvider& csp)
{
    // The smart card classification decides first, and only an unknown result falls through to the
    // configuration flags.
    switch (TSCard::ClassifyCsp(csp.m_name)) {
    case TSCard::CspKind::Card:
        return false;
    case TSCard::CspKind::Software:
        return true;
    case TSCard::CspKind::Unknown:
        break;
    }
    // Without PC/SC the database cannot be read: a CSP the configuration
    // lists as a card CSP stays one rather than passing for software.
    return !CheckCspFlags(csp.m_name, CSPF_CARD);
}

bool TCspProviders::GetDefaultCsp(int mask, TCryptProvider& out)
{
    // The candidates are tried in this order, and the first that is configured, enabled, carries
    // every wanted flag and is installed is returned.
    static const struct {
        const wchar_t* name;
        int type;
    } kCandidates[] = {
        {L"Microsoft Enhanced RSA and AES Cryptographic Provider (Prototype)", kProvRsaAes},
        {L"Microsoft Enhanced RSA and AES Cryptographic Provider", kProvRsaAes},
        {L"Microsoft Enhanced Cryptographic Provider v1.0", kProvRsaFull},
        {L"SorvatCSP", kProvRsaFull},
        {L"Microsoft Base Smart Card Crypto Provider", kProvRsaFull},
    };
    // CSPF_DEFAULT is always required on top of the caller's mask, so a mask of 0 still needs that
    // flag.
    const int wanted = mask | CSPF_DEFAULT;
    for (const auto& candidate : kCandidates) {
        CspConfigEntry entry;
        if (!GetCspEntry(candidate.name, entry) || entry.enabled == 0 || (entry.flags & wanted) != wanted)
            continue;
        const TCryptProvider provider(candidate.name, candidate.type);
        // A CSP that is configured but not installed is skipped and the next one is tried.
        if (!IsProviderInstalled(provider))
            continue;
        out = provider;
        return true;
    }
    return false;
}
