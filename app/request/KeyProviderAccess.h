#pragma once
// The key provider a request's CSP stands for, as the data check asks about
// it: found by name for the CSP's type, its algorithms with their longest
// keys, and its card state. One seam, so the check runs against fake
// providers in tests and against the PKI library's providers in the program.

#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

// A failure the PKI library reported: its error number (224: the user
// cancelled a library dialog) and its full description.
class KeyProviderError : public std::runtime_error {
public:
    KeyProviderError(int number, std::wstring fullText)
        : std::runtime_error("key provider failure"), m_number(number), m_fullText(std::move(fullText))
    {
    }
    int Number() const { return m_number; }
    const std::wstring& FullText() const { return m_fullText; }

private:
    int m_number;
    std::wstring m_fullText;
};

// One algorithm of a provider: its OID text and longest key in bits.
struct KeyAlgorithmInfo {
    std::string oid;
    int maxBits = 0;
};

class IKeyProviderAccess {
public:
    virtual ~IKeyProviderAccess() = default;
    // Fetches the provider of that name again and keeps it as the current
    // one; false (and none kept) when there is none or its kind does not
    // belong to the CSP type (type 1 a PROV_RSA_FULL provider, type 24 a
    // PROV_RSA_AES one, no other type).
    virtual bool SelectProvider(const std::wstring& cspName, int cspType) = 0;
    // The operations below work on the current provider and may throw
    // KeyProviderError; without one they answer nothing.
    virtual bool IsAlgorithmSupported(const std::string& oid) = 0;
    virtual std::vector<KeyAlgorithmInfo> GetKeyExchangeAlgorithms() = 0;
    virtual std::vector<KeyAlgorithmInfo> GetSignatureAlgorithms() = 0;
    virtual void SetReaderName(const std::wstring& reader) = 0;
    // Keys and card data are read again; the selected card is dropped.
    virtual void InvalidateCache() = 0;
    virtual void ResetCard() = 0;
};

// The PKI library's providers.
std::unique_ptr<IKeyProviderAccess> MakeKeyProviderAccess();
