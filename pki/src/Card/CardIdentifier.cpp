/*
 * Answers questions about one card from its cached number and its name. The number is fetched
 * lazily from the provider. The e-sign checks combine a number pattern, case-insensitive name
 * substrings and the Starcos 3.7 test.
 */
#include "pki/src/Card/CardIdentifier.h"

#include "pki/src/Provider/IProvider.h"
#include "pki/src/framework/Tables.h"
#include "pki/src/framework/Utils.h"

namespace DuzERA2Lib {

namespace {
bool NameHas(const std::wstring& name, const wchar_t* part)
{
    return FindNoCase(name, part) >= 0;  // locale-free folding
}
}  // namespace

CardIdentifier::~CardIdentifier() = default;

const std::wstring& CardIdentifier::GetCardNumber()
{
    if (m_cardNumber.empty() && m_provider)
        m_cardNumber = m_provider->GetCardNumber(m_readerName);
    return m_cardNumber;
}

bool CardIdentifier::IsSameCard(CardIdentifier& other)
{
    return GetCardNumber() == other.GetCardNumber();
}

bool CardIdentifier::IsESign()
{
    if (HasESignCardNumber())
        return true;
    if (NameHas(m_cardName, L"eS"))
        return true;
    return IsStarcos37();
}

bool CardIdentifier::IsKnownJexCard()
{
    // Each name from CardTypeNames is matched as a case-insensitive substring of the card name,
    // and the first hit ends the scan.
    for (const std::wstring& type : CardTypeNames()) {
        if (NameHas(m_cardName, type.c_str()))
            return true;
    }
    return false;
}

bool CardIdentifier::IsEOP()
{
    return NameHas(m_cardName, L"eOP2v1 CZE");
}

bool CardIdentifier::HasESignCardNumber()
{
    const std::wstring& number = GetCardNumber();
    // When the number holds no NUL, find gives npos and substr keeps the whole number.
    const std::wstring digits = number.substr(0, number.find(L'\0'));
    // The length check comes first so that indexes 5 and 7 stay in range.
    return digits.size() >= 8 && digits[5] == L'5' && digits[7] == L'1';
}

bool CardIdentifier::IsStarcos37()
{
    return NameHas(m_cardName, L"Starcos 3.7");
}

int CardIdentifier::GetESignSlotsForRSA(int keySizeBits)
{
    if (!IsESign())
        return -1;
    // Example: a Starcos 3.7 e-sign card with a 2048-bit key gets 4 slots and with a 4096-bit key
    // gets 2. An e-sign card that is not a Starcos 3.7 always gets 2.
    if (IsStarcos37() && keySizeBits < 4096)
        return 4;
    return 2;
}

int CardIdentifier::GetESignSlotsForECC()
{
    // Only Starcos 3.7 e-sign cards have a known ECC slot count.
    return IsESign() && IsStarcos37() ? 4 : -1;
}

}  // namespace DuzERA2Lib
