#include "pki/src/Provider/IProvider.h"

#include "pki/src/Card/CardIdentifier.h"

namespace DuzERA2Lib {

IProvider::IProvider(int typeCode, const std::wstring& name) : m_typeCode(typeCode), m_name(name) {}

IProvider::~IProvider() = default;

void IProvider::SetCardRaw(CardIdentifier* card)
{
    if (card)
        m_currentCard = card;
}

void IProvider::ResetCard()
{
    m_ownedCard.reset();
    m_currentCard = nullptr;
}

void IProvider::SetCard(std::unique_ptr<CardIdentifier> card)
{
    if (!card)
        return;
    SetCardRaw(card.get());
    m_ownedCard = std::move(card);
}

std::wstring IProvider::GetCurrentReaderName() const
{
    return m_currentCard ? m_currentCard->GetReaderName() : std::wstring();
}

std::wstring IProvider::GetCardNumber(const std::wstring& reader)
{
    return GetCardNumberImpl(reader.empty() ? GetCurrentReaderName() : reader);
}

} // namespace DuzERA2Lib
