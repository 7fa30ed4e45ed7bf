// The store core reaches smart-card readers only through IWinSCard, whose
// operations mirror PC/SC one to one, so the core can be given another
// implementation. On Linux the functions and types are pcsc-lite's: its
// narrow functions are UTF-8 (the Windows "A" forms), its handles and
// DWORDs unsigned long, its SCARD_READERSTATE holds 33 ATR bytes.
#pragma once

#include <winscard.h>

namespace Sorvat::Core {

// Every operation is pure virtual with pcsc-lite's signatures and result codes, so a test can pass
// its own implementation wherever an IWinSCard& is taken, such as ReaderMonitor's constructor.
class IWinSCard {
public:
    // Writes the new context through the last argument; the reserved pointers are passed along as
    // given.
    virtual LONG EstablishContext(DWORD scope, LPCVOID reserved1, LPCVOID reserved2, LPSCARDCONTEXT context) = 0;
    virtual LONG ReleaseContext(SCARDCONTEXT context) = 0;
    // Readers come back as NUL-terminated names followed by one extra NUL; length is in and out,
    // first the buffer size, then the size used or needed.
    virtual LONG ListReadersA(SCARDCONTEXT context, LPCSTR groups, LPSTR readers, LPDWORD length) = 0;
    virtual LONG GetAttrib(SCARDHANDLE card, DWORD attrId, LPBYTE attr, LPDWORD length) = 0;
    // Frees a buffer that the PC/SC layer allocated for a call made with SCARD_AUTOALLOCATE.
    virtual LONG FreeMemory(SCARDCONTEXT context, LPCVOID memory) = 0;
    virtual LONG BeginTransaction(SCARDHANDLE card) = 0;
    // Ends a transaction begun with BeginTransaction on the same card handle; disposition says
    // what becomes of the card.
    virtual LONG EndTransaction(SCARDHANDLE card, DWORD disposition) = 0;
    // Blocks until a reader in states changes from its given current state, or the timeout passes;
    // Cancel on the same context ends the wait early.
    virtual LONG GetStatusChangeA(SCARDCONTEXT context, DWORD timeoutMs, SCARD_READERSTATE* states, DWORD count) = 0;
    virtual LONG Cancel(SCARDCONTEXT context) = 0;
    virtual LONG ConnectA(SCARDCONTEXT context, LPCSTR reader, DWORD shareMode, DWORD preferredProtocols,
                          LPSCARDHANDLE card, LPDWORD activeProtocol) = 0;
    virtual LONG Reconnect(SCARDHANDLE card, DWORD shareMode, DWORD preferredProtocols, DWORD initialization,
                           LPDWORD activeProtocol) = 0;
    virtual LONG Disconnect(SCARDHANDLE card, DWORD disposition) = 0;
    // recvLength gives the receive buffer's size and returns the number of bytes received.
    virtual LONG Transmit(SCARDHANDLE card, const SCARD_IO_REQUEST* sendPci, LPCBYTE send, DWORD sendLength,
                          SCARD_IO_REQUEST* recvPci, LPBYTE recv, LPDWORD recvLength) = 0;
    virtual LONG StatusA(SCARDHANDLE card, LPSTR readerName, LPDWORD readerLength, LPDWORD state, LPDWORD protocol,
                         LPBYTE atr, LPDWORD atrLength) = 0;
    virtual LONG Control(SCARDHANDLE card, DWORD controlCode, LPCVOID in, DWORD inSize, LPVOID out, DWORD outSize,
                         LPDWORD bytesReturned) = 0;

protected:
    // Protected and non-virtual: no implementation is destroyed through an IWinSCard pointer, and
    // GetWinSCard's instance is a static that lives until the process exits.
    ~IWinSCard() = default;
};

namespace Windows {
// Forwards every operation to the PC/SC function of the same name.
class WinSCard final : public IWinSCard {
public:
    LONG EstablishContext(DWORD scope, LPCVOID reserved1, LPCVOID reserved2, LPSCARDCONTEXT context) override;
    LONG ReleaseContext(SCARDCONTEXT context) override;
    LONG ListReadersA(SCARDCONTEXT context, LPCSTR groups, LPSTR readers, LPDWORD length) override;
    LONG GetAttrib(SCARDHANDLE card, DWORD attrId, LPBYTE attr, LPDWORD length) override;
    LONG FreeMemory(SCARDCONTEXT context, LPCVOID memory) override;
    LONG BeginTransaction(SCARDHANDLE card) override;
    LONG EndTransaction(SCARDHANDLE card, DWORD disposition) override;
    LONG GetStatusChangeA(SCARDCONTEXT context, DWORD timeoutMs, SCARD_READERSTATE* states, DWORD count) override;
    LONG Cancel(SCARDCONTEXT context) override;
    LONG ConnectA(SCARDCONTEXT context, LPCSTR reader, DWORD shareMode, DWORD preferredProtocols, LPSCARDHANDLE card,
                  LPDWORD activeProtocol) override;
    LONG Reconnect(SCARDHANDLE card, DWORD shareMode, DWORD preferredProtocols, DWORD initialization,
                   LPDWORD activeProtocol) override;
    LONG Disconnect(SCARDHANDLE card, DWORD disposition) override;
    LONG Transmit(SCARDHANDLE card, const SCARD_IO_REQUEST* sendPci, LPCBYTE send, DWORD sendLength,
                  SCARD_IO_REQUEST* recvPci, LPBYTE recv, LPDWORD recvLength) override;
    LONG StatusA(SCARDHANDLE card, LPSTR readerName, LPDWORD readerLength, LPDWORD state, LPDWORD protocol, LPBYTE atr,
                 LPDWORD atrLength) override;
    LONG Control(SCARDHANDLE card, DWORD controlCode, LPCVOID in, DWORD inSize, LPVOID out, DWORD outSize,
                 LPDWORD bytesReturned) override;
};
}  // namespace Windows

// The process-wide instance.
IWinSCard& GetWinSCard();

}  // namespace Sorvat::Core
