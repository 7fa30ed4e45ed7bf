// The data check's view of the PKI library's key providers.

#include "app/request/KeyProviderAccess.h"

#include "pki/src/Provider/ProviderManager.h"
#include "pki/src/framework/DuzERA2Exception.h"

namespace {

// The library's type code that belongs to a CSP type; -1 for none.
int ProviderTypeCode(int cspType)
{
    // CSP type 1 maps to the library's type code 0 and type 24 to code 1. Any other type gives -1,
    // which SelectProvider treats as a mismatch for every provider.
    if (cspType == 1)
        return 0;
    if (cspType == 24)
        return 1;
    return -1;
}

// Copies each record's OID and longest key length in the library's order, so the seam's callers
// never see library record types.
std::vector<KeyAlgorithmInfo> ToInfo(const std::vector<DuzERA2Lib::AlgorithmRecord>& records)
{
    std::vector<KeyAlgorithmInfo> out;
    out.reserve(records.size());
    for (const auto& r : records)
        out.push_back({r.oid, r.maxBits});
    return out;
}

class LibraryKeyProviders final : public IKeyProviderAccess {
public:
    bool SelectProvider(const std::wstring& cspName, int cspType) override
    {
        // The provider is fetched again on every call, and it replaces the kept one even when the
        // selection below then fails.
        m_provider = Call([&] { return DuzERA2Lib::ProviderManager::Instance().GetProvider(cspName); });
        const int code = ProviderTypeCode(cspType);
        // A provider is dropped when the CSP type has no code or its type code differs. Example:
        // cspType 24 with a provider that reports code 0 leaves nullptr, and the call returns
        // false.
        if (m_provider && (code < 0 || m_provider->GetProviderTypeCode() != code))
            m_provider = nullptr;
        return m_provider != nullptr;
    }
    bool IsAlgorithmSupported(const std::string& oid) override
    {
        return m_provider && Call([&] { return m_provider->IsAlgorithmSupported(oid); });
    }
    std::vector<KeyAlgorithmInfo> GetKeyExchangeAlgorithms() override
    {
        if (!m_provider)
            return {};
        return Call([&] { return ToInfo(m_provider->GetKeyExchangeAlgorithms()); });
    }
    std::vector<KeyAlgorithmInfo> GetSignatureAlgorithms() override
    {
        if (!m_provider)
            return {};
        return Call([&] { return ToInfo(m_provider->GetSignatureAlgorithms()); });
    }
    void SetReaderName(const std::wstring& reader) override
    {
        if (m_provider)
            Call([&] { m_provider->SetReaderName(reader); });
    }
    void InvalidateCache() override
    {
        if (m_provider)
            Call([&] { m_provider->InvalidateCache(); });
    }
    void ResetCard() override
    {
        if (m_provider)
            Call([&] { m_provider->ResetCard(); });
    }

private:
    // The library's exception leaves as the seam's own.
    template <class Fn>
    static auto Call(Fn&& fn) -> decltype(fn())
    {
        // Only DuzERA2Exception is translated into KeyProviderError, with its number and full text
        // kept; any other exception passes through unchanged.
        try {
            return fn();
        } catch (const DuzERA2Lib::DuzERA2Exception& e) {
            throw KeyProviderError(e.GetErrorNumber(), e.GetFullDescription());
        }
    }

    // Handed out by the ProviderManager singleton and never deleted here. It is null until
    // SelectProvider succeeds, and every operation checks it first.
    DuzERA2Lib::IProvider* m_provider = nullptr;
};

}  // namespace

// Each call gives a new object with no provider selected, so SelectProvider must run before the
// other operations answer anything.
std::unique_ptr<IKeyProviderAccess> MakeKeyProviderAccess()
{
    return std::make_unique<LibraryKeyProviders>();
}
