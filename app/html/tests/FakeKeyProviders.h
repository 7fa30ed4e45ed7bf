// Key providers as a test sets them up: which names exist with which type
// code, their algorithms with their longest keys, and a failure to throw.
#pragma once

#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "app/request/KeyProviderAccess.h"

class FakeKeyProviders : public IKeyProviderAccess {
public:
    struct Provider {
        int typeCode = 0;  // 0 PROV_RSA_FULL, 1 PROV_RSA_AES, 2 CNG
        std::set<std::string> supported;
        std::vector<KeyAlgorithmInfo> keyExchange;
        std::vector<KeyAlgorithmInfo> signature;
    };
    std::map<std::wstring, Provider> providers;
    // Thrown by the next selection.
    std::optional<KeyProviderError> failure;
    std::vector<std::wstring> log;

    // A PROV_RSA_FULL provider with RSA and SHA-256 up to maxBits.
    void AddRsa(const std::wstring& name, int maxBits, int exchangeMaxBits = 0)
    {
        Provider p;
        p.supported = {"1.2.840.113549.1.1.1", "2.16.840.1.101.3.4.2.1", "1.3.14.3.2.26"};
        p.keyExchange = {{"1.2.840.113549.1.1.1", exchangeMaxBits ? exchangeMaxBits : maxBits}};
        p.signature = {{"1.2.840.113549.1.1.1", maxBits}};
        providers[name] = p;
    }

    bool SelectProvider(const std::wstring& name, int cspType) override
    {
        log.push_back(L"select " + name);
        if (failure) {
            const KeyProviderError e = *failure;
            failure.reset();
            throw e;
        }
        auto it = providers.find(name);
        const int code = cspType == 1 ? 0 : cspType == 24 ? 1 : -1;
        m_current = (it != providers.end() && it->second.typeCode == code) ? &it->second : nullptr;
        return m_current != nullptr;
    }
    bool IsAlgorithmSupported(const std::string& oid) override
    {
        return m_current && m_current->supported.count(oid) != 0;
    }
    std::vector<KeyAlgorithmInfo> GetKeyExchangeAlgorithms() override
    {
        return m_current ? m_current->keyExchange : std::vector<KeyAlgorithmInfo>();
    }
    std::vector<KeyAlgorithmInfo> GetSignatureAlgorithms() override
    {
        return m_current ? m_current->signature : std::vector<KeyAlgorithmInfo>();
    }
    void SetReaderName(const std::wstring& reader) override { log.push_back(L"reader " + reader); }
    void InvalidateCache() override { log.push_back(L"invalidate"); }
    void ResetCard() override { log.push_back(L"reset card"); }

private:
    Provider* m_current = nullptr;
};
