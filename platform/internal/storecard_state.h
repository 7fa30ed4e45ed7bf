// What the store card's files share (win_storecard.cpp: card state, readers,
// sessions and set-up; win_storecard_files.cpp: certificates, requests and
// the card and container properties; win_storecard_pin.cpp: the PIN): the
// card file, the card's use of its memory, where a card is, and the open
// sessions of the card transport.
#pragma once

#include <filesystem>
#include <mutex>
#include <optional>
#include <set>
#include <string>

#include "platform/win_cardmod.h"
#include "platform/win_keystore.h"
#include "platform/win_storecard.h"
#include "platform/win_types.h"

namespace win::cardstate {

using keys::Bytes;
using keys::ContainerStore;
using keys::KeyMeta;

// `status` as a LONG, set as the last error when it is one.
LONG Result(DWORD status);

// --- The card file ----------------------------------------------------------

struct CardFile {
    StoreCardSettings settings;
    DWORD triesLeft = 0;
    Bytes pinSalt;
    Bytes pinVerifier;
    Bytes secret;  // the card's own key for its origin proofs; never leaves the card
    BYTE defaultSignatureKeyType = 0;
    bool extendedPinCache = false;
    unsigned long long generation = 0;  // counts insertions and resets
};

std::filesystem::path CardPath(const std::string& store);
bool LoadCard(const std::string& store, CardFile& c);
bool SaveCard(const std::string& store, const CardFile& c);
// The salted verifier the card keeps instead of the PIN.
Bytes PinVerifier(const std::string& pin, const Bytes& salt);

// --- What the card holds ----------------------------------------------------

struct Usage {
    std::size_t memory = 0;
    DWORD eSign[3] = {0, 0, 0};
};
Usage UsageOf(const std::string& store);
// The key of a container that speaks for it (proof, request, e-sign): the
// signature key first.
std::optional<DWORD> MainKeySpec(const ContainerStore& cs, const std::wstring& container);
void Append(Bytes& to, const Bytes& b);

// --- Sessions of the card transport -----------------------------------------

extern std::mutex g_sessionMutex;
extern StoreCardPinPrompt g_prompt;
// Cards whose PIN was verified in this process, for the extended PIN cache.
extern std::set<std::wstring> g_verified;

struct Session {
    std::wstring reader;
    std::wstring number;
    unsigned long long generation = 0;
    bool user = false;
};

// One opened card: its session, checked against the card on every call.
struct Opened {
    Session session;
    std::string store;
    CardFile card;
};

DWORD Enter(void* handle, Opened& o);
// The card functions keep a journal and take injected faults (tests): the
// function names are the CARD_DATA ones without "pfn" ("CardGetProperty",
// ...) and "GetCardContext"; the "provider" of a fault or a journal entry
// is the property name (the reader for GetCardContext). An injected
// SCARD_E_INSUFFICIENT_BUFFER reports a length of 0.
DWORD Injected(const char* function, LPCWSTR name, DWORD flags, PDWORD dataLen = nullptr);

// The card functions of the transport by subject: the PIN
// (win_storecard_pin.cpp), the properties (win_storecard_files.cpp).
DWORD TAuthenticate(void* handle, PIN_ID pinId, DWORD flags, const BYTE* pinData, DWORD cbPin,
                    PDWORD attemptsRemaining);
DWORD TDeauthenticate(void* handle, PIN_SET pinSet, DWORD flags);
DWORD TGetProperty(void* handle, LPCWSTR name, PBYTE data, DWORD cbData, PDWORD dataLen, DWORD flags);
DWORD TSetProperty(void* handle, LPCWSTR name, const BYTE* data, DWORD cb, DWORD flags);
DWORD TGetContainerProperty(void* handle, BYTE index, LPCWSTR name, PBYTE data, DWORD cbData, PDWORD dataLen,
                            DWORD flags);
DWORD TSetContainerProperty(void* handle, BYTE index, LPCWSTR name, const BYTE* data, DWORD cb, DWORD flags);

}  // namespace win::cardstate
