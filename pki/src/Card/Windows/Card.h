// PC/SC access of the Windows providers: readers, the cards present in
// them, each card named by its ATR through the smart-card database, and the
// CSP and KSP registered for it.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "pki/src/Card/CardIdentifier.h"
#include "platform/win_scard.h"

namespace DuzERA2Lib {

class CardIdentifierWin : public CardIdentifier {
public:
    // `atr` is padded with zero bytes to 36.
    CardIdentifierWin(const std::wstring& readerName, const std::wstring& cardName, const std::wstring& providerName,
                      const std::vector<unsigned char>& atr, IProvider* provider = nullptr);
    // Copies reader, card name, ATR, provider name and provider; not the card
    // number and not the known-card flag.
    CardIdentifierWin(const CardIdentifierWin& other);
    ~CardIdentifierWin() override;

    // The same ATR, and the same reader (or, in another reader, the same
    // known card number): two cards of one type are not one card.
    bool IsSameCard(CardIdentifier& other) override;
    // A true answer is kept; a false one is asked again next time.
    bool IsKnownJexCard() override;

    const std::vector<unsigned char>& GetATR() const { return m_atr; }

private:
    unsigned char m_knownCard = 0;
    std::vector<unsigned char> m_atr;
};

class Card {
public:
    Card();
    virtual ~Card();
    Card(const Card&) = delete;
    Card& operator=(const Card&) = delete;

    // Establishes the context once; 206 when PC/SC cannot be reached.
    win::SCARDCONTEXT Init();
    // All readers; 206 when there is none.
    std::vector<std::wstring> GetListReaders();
    // One identifier per (present card, registered provider), the CSP before
    // the KSP; 206 when there is no reader.
    std::vector<std::unique_ptr<CardIdentifier>> GetInsertedCards(win::DWORD timeoutMs);
    // The card name of a 36-byte ATR and its providers (CSP, then KSP).
    std::vector<std::wstring> GetCardByATR(const std::vector<unsigned char>* atr, std::wstring& cardName);
    // The provider a card type registers under `valueName`; empty when none.
    std::wstring GetCardProviderFromReg(const std::wstring& cardName, const std::wstring& valueName);
    // call + ": failed: " + status in lower-case hex + ". "
    static std::wstring FormatSCardError(const std::wstring& call, win::DWORD status);

    // Empty: all readers.
    void SetReaderFilter(const std::wstring& reader) { m_readerFilter = reader; }

private:
    std::wstring m_readerFilter;
    win::SCARDCONTEXT m_context = 0;
};

}  // namespace DuzERA2Lib
