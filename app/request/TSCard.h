#pragma once
// The request model's own PC/SC questions: which readers exist, which hold a
// card, which card types the smart-card database knows for a card's ATR, and
// which CSP each card type registers. No APDUs, no connection to a card.

#include <map>
#include <string>
#include <vector>

#include "platform/win_scard.h"

struct TSCardReader {
    std::wstring name;
    // card-type name -> CSP name (empty when the database names none)
    std::map<std::wstring, std::wstring> cards;
    // Empty, or exactly 36 bytes: the card's ATR padded with zero bytes.
    std::vector<unsigned char> atr;
    // SCARD_STATE_PRESENT (0x20) of the reader's event state, else 0.
    int present = 0;
};

class TSCard {
public:
    // What the database says of a CSP; Unknown when PC/SC cannot be reached.
    enum class CspKind { Software, Card, Unknown };

    explicit TSCard(win::SCARDCONTEXT context = 0) : m_context(context) { }
    // Releases the context it was given, when not 0.
    virtual ~TSCard();
    TSCard(const TSCard&) = delete;
    TSCard& operator=(const TSCard&) = delete;

    // A new context, or 0 (logged).
    static win::SCARDCONTEXT EstablishContext();
    bool GetReaderList(std::vector<std::wstring>& readers);
    bool GetReaders(std::vector<TSCardReader>& readers);
    // Fills present flag, ATR and card map of every record; true when at
    // least one reader holds a card.
    bool GetReaderStates(std::vector<TSCardReader>& readers);
    // atr null: every card type of the database.
    bool GetCardCsps(const std::vector<unsigned char>* atr, std::map<std::wstring, std::wstring>& cards);
    bool GetCardCsp(const std::wstring& cardName, std::wstring& csp);

    // Card when a card type of the database names exactly this CSP, Software
    // when none does, Unknown when no PC/SC context can be had: a card CSP
    // must never pass for a software one.
    static CspKind ClassifyCsp(const std::wstring& csp);

    win::SCARDCONTEXT m_context = 0;
};
