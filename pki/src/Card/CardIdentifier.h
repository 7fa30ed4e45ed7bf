// One smart card in one reader as a provider sees it, and the questions key
// generation and the old-object clean-up ask about it.
#pragma once

#include <string>

namespace DuzERA2Lib {

class IProvider;

class CardIdentifier {
public:
    CardIdentifier() = default;
    virtual ~CardIdentifier();

    // The cached number; when empty and a provider is set, asked of the
    // provider for this card's reader (an empty answer is asked again).
    virtual const std::wstring& GetCardNumber();
    // Both card numbers are equal.
    virtual bool IsSameCard(CardIdentifier& other);
    // An e-sign number, "eS" in the name (any case), or a Starcos 3.7 card.
    virtual bool IsESign();
    // The name holds one of the maker's card-type names.
    virtual bool IsKnownJexCard();
    // The Czech eID card.
    virtual bool IsEOP();
    // At least 8 characters, the 6th '5' and the 8th '1' ("92030501...").
    virtual bool HasESignCardNumber();
    virtual bool IsStarcos37();

    IProvider* GetProvider() const { return m_provider; }
    const std::wstring& GetProviderName() const { return m_providerName; }
    const std::wstring& GetCardName() const { return m_cardName; }
    const std::wstring& GetReaderName() const { return m_readerName; }
    void SetProvider(IProvider* provider) { m_provider = provider; }
    bool IsValid() const { return m_valid; }
    void SetValid(bool valid) { m_valid = valid; }

    // E-sign key slots, the provider's fallback when it cannot tell; -1 unknown.
    int GetESignSlotsForRSA(int keySizeBits);
    int GetESignSlotsForECC();

protected:
    CardIdentifier(const CardIdentifier&) = default;
    CardIdentifier& operator=(const CardIdentifier&) = default;

    IProvider* m_provider = nullptr;  // not owned
    std::wstring m_providerName;
    std::wstring m_cardNumber;
    std::wstring m_cardName;
    std::wstring m_readerName;
    bool m_valid = true;
};

}  // namespace DuzERA2Lib
