// The virtual store card: the maker's store card as a file-backed card
// under the platform root, inserted in a reader. One card state backs the
// Microsoft base smart-card CSP, the smart-card KSP, "SorvatCSP" and the
// card's module (win_cardmod.h): containers with keys, certificates,
// requests and key-origin proofs, roots and partners, the default
// container, capacity, e-sign slots per class, a PIN and sessions.
//
// Layout: <root>/keys/storecard-<encoded number>/ is the card's container
// store (the key-container core's layout, so the CSP and KSP work on it
// unchanged) with ".card" (settings, PIN verifier, counters; 0600),
// ".default", ".roots/<id>.der" and ".partners/<id>.der" beside the
// containers. Which card is in which reader is kept in the registry
// (HKEY_LOCAL_MACHINE "SOFTWARE\Jex\Platform\StoreCards\<reader>", value
// "Card" = card number).
//
// A test sets up a card like this:
//   JexIntroduceStoreCardType(kStoreCardTypeName, StoreCardDefaultAtr());
//   StoreCardSettings s; s.number = L"9203050100000001";
//   JexCreateStoreCard(s, "1234");
//   JexInsertStoreCard(L"Jex Virtual Reader 0", s.number);
// and, to see it through pcscd in the test rig, starts the rig's reader
// with the same ATR and inserts the card "behind" that reader's name with
// JexInsertStoreCard(rigReader, number, StoreCardSlot::Pcsc).
//
// The PIN is never written in the clear: the card keeps a salted PBKDF2
// verifier, and the layer logs and journals no PIN.
#pragma once

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "platform/win_types.h"

namespace win {

// The card type of the store card in the card database, with its ATR.
constexpr const wchar_t* kStoreCardTypeName = L"Jex Starcos 3.7";
std::vector<BYTE> StoreCardDefaultAtr();

// Adds the card type to the card database: ATR (mask: every bit), "Crypto
// Provider" = "Microsoft Base Smart Card Crypto Provider", "Smart Card Key
// Storage Provider" = "Microsoft Smart Card Key Storage Provider", card
// module ("80000001") = kStoreCardModuleFile.
LONG JexIntroduceStoreCardType(const std::wstring& cardName, const std::vector<BYTE>& atr);

// Slot classes of e-sign keys.
constexpr DWORD ESIGN_CLASS_RSA_2048 = 0;  // RSA up to 2048 bits
constexpr DWORD ESIGN_CLASS_RSA_4096 = 1;
constexpr DWORD ESIGN_CLASS_ECC = 2;

struct StoreCardSettings {
    std::wstring number;                       // the card number, 16 characters (digits)
    std::wstring cardName = kStoreCardTypeName;  // its type in the card database
    std::size_t maxContainers = 8;
    // Bytes for keys, certificates, requests, roots and partners. A key
    // takes 3 x its size in bytes (modulus or curve size); the others their
    // DER length.
    std::size_t memory = 16384;
    DWORD eSignSlots[3] = {2, 1, 2};  // total per slot class
    // Key-origin proof layout: 0x2A01 (58 bytes: version, card number,
    // 40 bytes of cryptogram) or 0x2A02 / 0x2A03 (version, 24-byte card name,
    // application byte, card number, cryptogram of proofCryptogramSize).
    WORD proofFormat = 0x2A01;
    BYTE cardApplication = 1;
    std::size_t proofCryptogramSize = 32;  // 0x2A02/0x2A03 only; at least 1
    DWORD pinTries = 3;
};

// Makes a new card (not inserted). ERROR_ALREADY_EXISTS when a card of that
// number exists, ERROR_INVALID_PARAMETER for a number that is not 16 digits,
// an empty PIN, or a proof format outside the three.
LONG JexCreateStoreCard(const StoreCardSettings& settings, const std::string& pin);
LONG JexDeleteStoreCard(const std::wstring& number);
bool JexReadStoreCardSettings(const std::wstring& number, StoreCardSettings& settings);

enum class StoreCardSlot {
    Virtual,  // a reader of the layer's own (added when missing; gets the card's ATR)
    Pcsc,     // a reader pcscd reports (the test rig's vpcd reader answering the card's ATR)
};
// Puts the card into the reader; a card is in one reader at a time (taken
// out of any other first), and the reader's previous card comes out.
// SCARD_E_UNKNOWN_CARD when the card's type is not in the card database.
LONG JexInsertStoreCard(const std::wstring& reader, const std::wstring& number,
                        StoreCardSlot slot = StoreCardSlot::Virtual);
// Takes the store card out of the reader (a layer reader stays, empty).
LONG JexRemoveStoreCard(const std::wstring& reader);
// The number of the store card in the reader; empty when none.
std::wstring JexStoreCardInReader(const std::wstring& reader);
// Readers holding a store card, in name order.
std::vector<std::wstring> JexStoreCardReaders();
// A card reset (as after a power cycle): open card contexts answer
// SCARD_W_REMOVED_CARD from now on and every session is closed.
LONG JexResetStoreCard(const std::wstring& reader);

// The PIN prompt for logins that bring no PIN (the library's dialog is
// installed here by the upper layers; tests answer it). False = cancelled.
using StoreCardPinPrompt =
    std::function<bool(const std::wstring& reader, const std::wstring& cardNumber, std::string& pin)>;
void SetStoreCardPinPrompt(StoreCardPinPrompt prompt);

// The program's library folder, where the layer loads card modules from:
// the build's module folder for the build tree's programs, the program's
// own folder for an installed program.
std::filesystem::path ProgramLibraryFolder();

// What the card providers do when they first read a card (card number,
// containers): load the card's module named in the card database from the
// program's library folder, once per process. A name with a path or one
// that is not there is refused (false, with the last error set).
bool LoadCardModuleForReader(const std::wstring& reader);

}  // namespace win
