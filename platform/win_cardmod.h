// The card-module (minidriver) interface of the layer: the `CARD_DATA` the
// store card's module fills, the card functions in it, the private
// properties of the store card, and the module's two exports.
//
// The shape is the layer's own: only the members the callers use are kept
// (a 64-bit process needs `sizeof(CARD_DATA)`, never the 252 bytes of the
// 32-bit Windows structure). Wide names are wchar_t (UTF-32 here); byte
// values the properties carry (container names, default container) are
// wchar_t units with their NUL, as they never leave the process.
//
// Using a card module:
//   1. The caller allocates a zeroed CARD_DATA and calls the module's
//      "JexSorvatMinidriver_GetCardContext"(UTF-8 reader name, &card data):
//      0 fills the card functions for the card in that reader.
//   2. It calls the card functions; every result is a status (0 = success).
//   3. "JexSorvatMinidriver_DestoryContext"(&card data) releases what the
//      module put into the CARD_DATA (the caller frees the structure).
// A context outlives no card: after the card was reset, removed or moved,
// every call on the old context answers SCARD_W_REMOVED_CARD and the caller
// gets a new context.
//
// Tests (win_testhooks.h): the store card's functions are journalled and take
// injected faults under the names "GetCardContext", "CardAuthenticateEx",
// "CardDeauthenticateEx", "CardGetProperty", "CardSetProperty",
// "CardGetContainerProperty" and "CardSetContainerProperty"; the provider
// argument of InjectFault / the journal entry's provider is the property name
// (the reader for "GetCardContext"). An injected SCARD_E_INSUFFICIENT_BUFFER
// reports a length of 0. JexResetStoreCard (win_storecard.h) loses every
// context of a card the way a card reset does.
#pragma once

#include "platform/win_types.h"

namespace win {

struct CARD_DATA;
using PCARD_DATA = CARD_DATA*;

using PIN_ID = DWORD;
using PIN_SET = DWORD;

constexpr PIN_ID ROLE_EVERYONE = 0;
constexpr PIN_ID ROLE_USER = 1;
constexpr PIN_ID ROLE_ADMIN = 2;
// The PIN set holding one role.
constexpr PIN_SET CREATE_PIN_SET(PIN_ID role)
{
    return static_cast<PIN_SET>(1u << role);
}
constexpr PIN_SET PIN_SET_USER = CREATE_PIN_SET(ROLE_USER);  // 0x2

// pfnCardAuthenticateEx flags.
constexpr DWORD CARD_AUTHENTICATE_GENERATE_SESSION_PIN = 0x10000000u;
constexpr DWORD CARD_AUTHENTICATE_SESSION_PIN = 0x20000000u;

constexpr DWORD CARD_DATA_CURRENT_VERSION = 7;

// Authenticates `pinId`. With a PIN (pbPinData, cbPinData) the card checks
// it. Without one (pbPinData null) the card takes the PIN from the process:
// a session already verified in this process while the extended PIN cache
// mode is on, else the layer's PIN prompt (win_storecard.h
// SetStoreCardPinPrompt); no prompt installed: SCARD_W_CARD_NOT_AUTHENTICATED,
// prompt cancelled: SCARD_W_CANCELLED_BY_USER. Wrong PIN: SCARD_W_WRONG_CHV
// (one try less; *pcAttemptsRemaining when given); no try left:
// SCARD_W_CHV_BLOCKED.
// The session stays inside the card context: no session PIN leaves the
// module. *pcbSessionPin (when given) is set to 0 and *ppbSessionPin is
// neither read nor written; both may be null.
using PFN_CARD_AUTHENTICATE_EX = DWORD (*)(PCARD_DATA pCardData, PIN_ID pinId, DWORD dwFlags, PBYTE pbPinData,
                                           DWORD cbPinData, PBYTE* ppbSessionPin, PDWORD pcbSessionPin,
                                           PDWORD pcAttemptsRemaining);
// Ends the session of the roles in `pinSet` (PIN_SET_USER).
using PFN_CARD_DEAUTHENTICATE_EX = DWORD (*)(PCARD_DATA pCardData, PIN_SET pinSet, DWORD dwFlags);
// Reads a property. Fits: the bytes, *pdwDataLen = their number. Buffer too
// small (or null): SCARD_E_INSUFFICIENT_BUFFER with *pdwDataLen = the size
// needed. pbData is also input for properties that take a question (the
// container index: the container name in it).
using PFN_CARD_GET_PROPERTY = DWORD (*)(PCARD_DATA pCardData, LPCWSTR wszProperty, PBYTE pbData, DWORD cbData,
                                        PDWORD pdwDataLen, DWORD dwFlags);
// Writes a property; pbData may be null when cbDataLen is 0.
using PFN_CARD_SET_PROPERTY = DWORD (*)(PCARD_DATA pCardData, LPCWSTR wszProperty, PBYTE pbData, DWORD cbDataLen,
                                        DWORD dwFlags);
using PFN_CARD_GET_CONTAINER_PROPERTY = DWORD (*)(PCARD_DATA pCardData, BYTE bContainerIndex, LPCWSTR wszProperty,
                                                  PBYTE pbData, DWORD cbData, PDWORD pdwDataLen, DWORD dwFlags);
using PFN_CARD_SET_CONTAINER_PROPERTY = DWORD (*)(PCARD_DATA pCardData, BYTE bContainerIndex, LPCWSTR wszProperty,
                                                  PBYTE pbData, DWORD cbDataLen, DWORD dwFlags);

struct CARD_DATA {
    DWORD dwVersion;  // CARD_DATA_CURRENT_VERSION once filled
    PFN_CARD_AUTHENTICATE_EX pfnCardAuthenticateEx;
    PFN_CARD_DEAUTHENTICATE_EX pfnCardDeauthenticateEx;
    PFN_CARD_GET_CONTAINER_PROPERTY pfnCardGetContainerProperty;
    PFN_CARD_SET_CONTAINER_PROPERTY pfnCardSetContainerProperty;
    PFN_CARD_GET_PROPERTY pfnCardGetProperty;
    PFN_CARD_SET_PROPERTY pfnCardSetProperty;
    PVOID pvVendorSpecific;  // the module's own context; the caller leaves it alone
};

// --- The store card's module ------------------------------------------------

// Exports (C linkage). GetCardContext: 0, or SCARD_E_UNKNOWN_READER (no such
// reader), SCARD_E_NO_SMARTCARD (no store card in it), SCARD_E_NO_SERVICE
// (the module was not loaded through the layer, so it has no card
// transport), SCARD_E_INVALID_PARAMETER (null arguments).
constexpr const char* kStoreCardGetContextExport = "JexSorvatMinidriver_GetCardContext";
constexpr const char* kStoreCardDestroyContextExport = "JexSorvatMinidriver_DestoryContext";  // sic: the export's name
using PFN_STORE_CARD_GET_CONTEXT = DWORD (*)(const char* readerUtf8, PCARD_DATA pCardData);
using PFN_STORE_CARD_DESTROY_CONTEXT = DWORD (*)(PCARD_DATA pCardData);

// The module's file: the card database names it (value "80000001" of the
// card's key) and the layer loads it only from the program's library folder
// (win_storecard.h ProgramLibraryFolder). On Windows the name was
// "JexSorvatMinidriver.dll" / "JexSorvatMinidriver_64.dll"; the Linux form
// keeps the base name behind "lib" and before ".so", so a search of the
// loaded modules' paths for kStoreCardModulePattern finds it.
constexpr const char* kStoreCardModuleFile = "libJexSorvatMinidriver.so";
constexpr const char* kStoreCardModulePattern = "JexSorvatMinidriverd?(?:_64)?\\.so";

// Card properties (pfnCardGetProperty / pfnCardSetProperty). Numbers are
// little-endian.
// get; in: container name (wchar_t with NUL) in the buffer; out: 1 byte, the
// container index. Unknown container: SCARD_E_NO_KEY_CONTAINER.
constexpr LPCWSTR kCpContainerIndex = L"Jex Sorvat Minidriver container index";
// get / set: the default container's name, wchar_t with NUL. Get without a
// default container: 0 bytes.
constexpr LPCWSTR kCpDefaultContainer = L"Jex Sorvat Minidriver default container";
// get / set: 1 byte. 0 ordinary signature keys; 2 e-sign keys of the kind of
// Windows key spec 6, 1 those of key spec 10. An AT_SIGNATURE key made
// through the Microsoft providers while it is 1 or 2 is an e-sign key.
constexpr LPCWSTR kCpDefaultSignatureKeyType = L"Jex Sorvat Minidriver default signature key type";
// get; flags = slot class (0 RSA up to 2048 bits, 1 RSA 4096 bits, 2 ECC);
// out: 8 bytes, free slots then total slots (32-bit each).
constexpr LPCWSTR kCpFreeESignSlots = L"Jex Sorvat Minidriver Free esign slots";
// set: 1 byte, 0 off, 1 on.
constexpr LPCWSTR kCpExtendedPinCacheMode = L"Jex Sorvat Minidriver Extended PIN cache mode";
// set: no data.
constexpr LPCWSTR kCpInvalidateCardData = L"Jex Sorvat Minidriver Invalidate card data";
// set: DER of a self-signed root certificate / a root container (JCF) whose
// first self-signed certificate is taken.
constexpr LPCWSTR kCpImportRootCertDer = L"Jex Sorvat Minidriver import root cert DER";
constexpr LPCWSTR kCpImportRootCertJcf = L"Jex Sorvat Minidriver import root cert Jex format";
// set (user logged in, else SCARD_W_SECURITY_VIOLATION): DER of the root.
// Not on the card: SCARD_E_FILE_NOT_FOUND.
constexpr LPCWSTR kCpDeleteRootCert = L"Jex Sorvat Minidriver delete root cert";
// get: a degenerate PKCS#7 SignedData (DER) holding the partner certificates.
constexpr LPCWSTR kCpPartnerCerts = L"Jex Sorvat Minidriver Partner certs";
constexpr LPCWSTR kCpImportPartnerCert = L"Jex Sorvat Minidriver Import partner cert";
// set (user logged in): DER of the partner certificate.
constexpr LPCWSTR kCpDeletePartnerCert = L"Jex Sorvat Minidriver Delete partner cert";

// Container properties (pfnCardGet/SetContainerProperty with the index).
// get: the key-origin proof the card made with the key.
constexpr LPCWSTR kCcpKeyOriginProof = L"Jex Sorvat Minidriver Key origin proof";
// get / set: the request bytes kept beside the key; an empty set deletes them
// (user logged in). Get without a request: 0 bytes.
constexpr LPCWSTR kCcpCertRequest = L"Jex Sorvat Minidriver cert request";
// get: 4 bytes, non-zero for an e-sign key.
constexpr LPCWSTR kCcpContainerIsESign = L"Jex Sorvat Minidriver container is eSign";
// set: DER certificate of the container's key; flags = the Windows key spec.
// Its root not on the card: ERROR_NOT_FOUND; card full: SCARD_E_WRITE_TOO_MANY;
// a certificate of another key: SCARD_E_INVALID_PARAMETER.
constexpr LPCWSTR kCcpKeyCertificate = L"SmartCardKeyCertificate";

}  // namespace win

// --- The card transport -----------------------------------------------------
// A card module reaches the cards through the layer of the process that
// loaded it: when the layer loads a module (LoadLibraryA, or the card
// providers reading a card), it calls the module's export
// kCardTransportBindExport with this table. A module loaded any other way
// has no transport and gives no card context. The card functions mirror the
// CARD_DATA ones on an opened card.
namespace win {

struct JexCardTransport {
    DWORD version;  // kCardTransportVersion
    // Opens the store card in a reader (UTF-8 name): 0 and a card handle.
    DWORD (*open)(const char* readerUtf8, void** card);
    void (*close)(void* card);
    DWORD (*authenticate)(void* card, PIN_ID pinId, DWORD flags, const BYTE* pin, DWORD cbPin,
                          PDWORD attemptsRemaining);
    DWORD (*deauthenticate)(void* card, PIN_SET pinSet, DWORD flags);
    DWORD (*getProperty)(void* card, LPCWSTR name, PBYTE data, DWORD cbData, PDWORD dataLen, DWORD flags);
    DWORD (*setProperty)(void* card, LPCWSTR name, const BYTE* data, DWORD cbData, DWORD flags);
    DWORD (*getContainerProperty)(void* card, BYTE index, LPCWSTR name, PBYTE data, DWORD cbData, PDWORD dataLen,
                                  DWORD flags);
    DWORD (*setContainerProperty)(void* card, BYTE index, LPCWSTR name, const BYTE* data, DWORD cbData, DWORD flags);
};
constexpr DWORD kCardTransportVersion = 1;
constexpr const char* kCardTransportBindExport = "JexCardModule_BindTransport";
using PFN_CARD_MODULE_BIND = void (*)(const JexCardTransport* transport);

// The layer's transport (over its virtual store cards).
const JexCardTransport* StoreCardTransport();

}  // namespace win
