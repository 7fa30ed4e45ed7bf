// The PKI library's abstract key provider: one object per CryptoAPI CSP, CNG
// key storage provider or PKCS#11 token provider.
//
// This part carries the provider's identity and the card it works on, which
// card recognition needs; the key cache and the key fronts join it with the
// rest of the provider base.
#pragma once

#include <memory>
#include <string>

namespace DuzERA2Lib {

class CardIdentifier;

class IProvider {
public:
    // typeCode: 0 CryptoAPI PROV_RSA_FULL, 1 CryptoAPI PROV_RSA_AES, 2 CNG.
    IProvider(int typeCode, const std::wstring& name);
    virtual ~IProvider();
    IProvider(const IProvider&) = delete;
    IProvider& operator=(const IProvider&) = delete;

    int GetProviderTypeCode() const { return m_typeCode; }
    const std::wstring& GetProviderName() const { return m_name; }

    // A non-null card becomes the current card (not owned); null is ignored.
    virtual void SetCardRaw(CardIdentifier* card);
    // Destroys the owned card and clears the current card.
    virtual void ResetCard();
    // The number of the card in `reader`, as the store reports it.
    virtual std::wstring GetCardNumberImpl(const std::wstring& reader) = 0;

    // A null card is ignored; else SetCardRaw and the card is owned.
    void SetCard(std::unique_ptr<CardIdentifier> card);
    CardIdentifier* GetCurrentCard() const { return m_currentCard; }
    // Empty when no card is selected.
    std::wstring GetCurrentReaderName() const;
    // An empty reader name stands for the current card's reader.
    std::wstring GetCardNumber(const std::wstring& reader);

protected:
    int m_typeCode;
    std::wstring m_name;
    std::wstring m_version;
    CardIdentifier* m_currentCard = nullptr;
    std::unique_ptr<CardIdentifier> m_ownedCard;
};

} // namespace DuzERA2Lib
