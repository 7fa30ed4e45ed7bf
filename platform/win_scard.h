// WinSCard (PC/SC) for the callers: the wide functions over pcsc-lite, the
// smart-card database over the registry, and readers of the layer's own.
//
// pcsc-lite offers narrow UTF-8 functions and unsigned long handles; these
// take and give wchar_t text and pointer-sized contexts. SCardListCards and
// the card database do not exist in pcsc-lite; they are the layer's, kept in
// HKEY_LOCAL_MACHINE "SOFTWARE\Microsoft\Cryptography\Calais\SmartCards\<card>"
// (values "ATR", "ATRMask", "Crypto Provider",
// "Smart Card Key Storage Provider", "80000001" = card module), where the
// callers also read them directly.
//
// The layer's virtual readers ("a reader of the layer's own", where the
// virtual store card is inserted) are merged into the reader list and the
// status answers. When pcscd cannot be reached a context is still given as
// long as such readers exist; otherwise SCARD_E_NO_SERVICE.
//
// Every function returns the status and also sets the thread's last error on
// failure.
#pragma once

#include <string>
#include <vector>

#include "platform/win_types.h"

namespace win {

using SCARDCONTEXT = ULONG_PTR;
using LPSCARDCONTEXT = SCARDCONTEXT*;

constexpr DWORD SCARD_SCOPE_USER = 0;
constexpr DWORD SCARD_SCOPE_TERMINAL = 1;
constexpr DWORD SCARD_SCOPE_SYSTEM = 2;

// In a length argument: the function allocates the answer and stores its
// address through the buffer argument; free it with SCardFreeMemory.
constexpr DWORD SCARD_AUTOALLOCATE = 0xFFFFFFFFu;

constexpr DWORD SCARD_STATE_UNAWARE = 0x0000;
constexpr DWORD SCARD_STATE_IGNORE = 0x0001;
constexpr DWORD SCARD_STATE_CHANGED = 0x0002;
constexpr DWORD SCARD_STATE_UNKNOWN = 0x0004;
constexpr DWORD SCARD_STATE_UNAVAILABLE = 0x0008;
constexpr DWORD SCARD_STATE_EMPTY = 0x0010;
constexpr DWORD SCARD_STATE_PRESENT = 0x0020;
constexpr DWORD SCARD_STATE_ATRMATCH = 0x0040;
constexpr DWORD SCARD_STATE_EXCLUSIVE = 0x0080;
constexpr DWORD SCARD_STATE_INUSE = 0x0100;
constexpr DWORD SCARD_STATE_MUTE = 0x0200;

// Provider kinds of SCardGet/SetCardTypeProviderName.
constexpr DWORD SCARD_PROVIDER_PRIMARY = 1;
constexpr DWORD SCARD_PROVIDER_CSP = 2;
constexpr DWORD SCARD_PROVIDER_KSP = 3;
constexpr DWORD SCARD_PROVIDER_CARD_MODULE = 0x80000001u;

// The reader-state ATR buffer of Windows (pcsc-lite has 33 bytes).
constexpr DWORD SCARD_READERSTATE_ATR_SIZE = 36;

struct SCARD_READERSTATEW {
    LPCWSTR szReader;
    LPVOID pvUserData;
    DWORD dwCurrentState;
    DWORD dwEventState;
    // The ATR's length. A virtual card's ATR longer than the buffer reports its
    // true length with the first 36 bytes copied, so callers can refuse it.
    DWORD cbAtr;
    BYTE rgbAtr[SCARD_READERSTATE_ATR_SIZE];
};
using LPSCARD_READERSTATEW = SCARD_READERSTATEW*;

LONG SCardEstablishContext(DWORD scope, LPCVOID reserved1, LPCVOID reserved2, LPSCARDCONTEXT context);
LONG SCardReleaseContext(SCARDCONTEXT context);
LONG SCardIsValidContext(SCARDCONTEXT context);

// Groups are ignored (all readers). readers null: *cchReaders = the size of
// the multi-string in characters, with both final NULs. With
// *cchReaders == SCARD_AUTOALLOCATE, `readers` is really an LPWSTR* that
// receives an allocated multi-string. No reader: SCARD_E_NO_READERS_AVAILABLE.
LONG SCardListReadersW(SCARDCONTEXT context, LPCWSTR groups, LPWSTR readers, LPDWORD cchReaders);

LONG SCardGetStatusChangeW(SCARDCONTEXT context, DWORD timeoutMs, LPSCARD_READERSTATEW states, DWORD count);

// Card names of the database whose ATR and mask match `atr` (all names when
// atr is null), in name order, as a multi-string. The ATR is read as far as
// its own structure says (the callers pass it zero-padded to 36 bytes).
// Interfaces are not kept: `interfaces` must be null. No match:
// SCARD_E_UNKNOWN_CARD. The context may be 0.
LONG SCardListCardsW(SCARDCONTEXT context, LPCBYTE atr, LPCVOID interfaces, DWORD interfaceCount, LPWSTR cards,
                     LPDWORD cchCards);

LONG SCardFreeMemory(SCARDCONTEXT context, LPCVOID memory);

// The card database (set-up and tests). `atrMask` may be null (every bit
// counts); GUIDs are not kept and must be null.
LONG SCardIntroduceCardTypeW(SCARDCONTEXT context, LPCWSTR cardName, LPCVOID primaryProvider, LPCVOID interfaces,
                             DWORD interfaceCount, LPCBYTE atr, LPCBYTE atrMask, DWORD atrLength);
LONG SCardSetCardTypeProviderNameW(SCARDCONTEXT context, LPCWSTR cardName, DWORD providerId, LPCWSTR provider);
// provider null: *cchProvider = the length with the NUL.
LONG SCardGetCardTypeProviderNameW(SCARDCONTEXT context, LPCWSTR cardName, DWORD providerId, LPWSTR provider,
                                   LPDWORD cchProvider);
LONG SCardForgetCardTypeW(SCARDCONTEXT context, LPCWSTR cardName);

// The number of bytes an ATR takes by its own structure (TS, T0, interface
// bytes, historical bytes, TCK); 0 when `size` bytes cannot hold it.
DWORD ScardAtrLength(LPCBYTE atr, DWORD size);

// The layer's own readers, kept in HKEY_LOCAL_MACHINE
// "SOFTWARE\Jex\Platform\VirtualReaders\<reader>"; a reader holds a card
// while its value "ATR" (REG_BINARY) is not empty.
LONG JexAddVirtualReader(const std::wstring& reader);
LONG JexRemoveVirtualReader(const std::wstring& reader);
LONG JexInsertVirtualCard(const std::wstring& reader, const std::vector<BYTE>& atr);
LONG JexEjectVirtualCard(const std::wstring& reader);
struct JexVirtualReader {
    std::wstring name;
    std::vector<BYTE> atr;  // empty: no card
};
std::vector<JexVirtualReader> JexListVirtualReaders();

}  // namespace win
