/*
 * Binds IWinSCard to the system PC/SC library. Each Windows::WinSCard method hands its arguments
 * unchanged to the matching SCard function and returns that function's result code. The A forms
 * call pcsc-lite's plain names. GetWinSCard shares one such forwarder with the whole process.
 */
#include "storecore/src/WinSCard.h"

namespace Sorvat::Core {

namespace Windows {

LONG WinSCard::EstablishContext(DWORD scope, LPCVOID reserved1, LPCVOID reserved2, LPSCARDCONTEXT context)
{
    return SCardEstablishContext(scope, reserved1, reserved2, context);
}
LONG WinSCard::ReleaseContext(SCARDCONTEXT context)
{
    return SCardReleaseContext(context);
}
LONG WinSCard::ListReadersA(SCARDCONTEXT context, LPCSTR groups, LPSTR readers, LPDWORD length)
{
    // pcsc-lite's SCardListReaders already takes and returns UTF-8 narrow strings, which the A
    // form of the interface expects.
    return SCardListReaders(context, groups, readers, length);
}
LONG WinSCard::GetAttrib(SCARDHANDLE card, DWORD attrId, LPBYTE attr, LPDWORD length)
{
    return SCardGetAttrib(card, attrId, attr, length);
}
LONG WinSCard::FreeMemory(SCARDCONTEXT context, LPCVOID memory)
{
    return SCardFreeMemory(context, memory);
}
LONG WinSCard::BeginTransaction(SCARDHANDLE card)
{
    return SCardBeginTransaction(card);
}
LONG WinSCard::EndTransaction(SCARDHANDLE card, DWORD disposition)
{
    return SCardEndTransaction(card, disposition);
}
LONG WinSCard::GetStatusChangeA(SCARDCONTEXT context, DWORD timeoutMs, SCARD_READERSTATE* states, DWORD count)
{
    return SCardGetStatusChange(context, timeoutMs, states, count);
}
LONG WinSCard::Cancel(SCARDCONTEXT context)
{
    // Makes a GetStatusChange wait on this context return early; ReaderMonitor::Stop relies on
    // this to wake its watcher.
    return SCardCancel(context);
}
LONG WinSCard::ConnectA(SCARDCONTEXT context, LPCSTR reader, DWORD shareMode, DWORD preferredProtocols,
                        LPSCARDHANDLE card, LPDWORD activeProtocol)
{
    return SCardConnect(context, reader, shareMode, preferredProtocols, card, activeProtocol);
}
LONG WinSCard::Reconnect(SCARDHANDLE card, DWORD shareMode, DWORD preferredProtocols, DWORD initialization,
                         LPDWORD activeProtocol)
{
    return SCardReconnect(card, shareMode, preferredProtocols, initialization, activeProtocol);
}
LONG WinSCard::Disconnect(SCARDHANDLE card, DWORD disposition)
{
    return SCardDisconnect(card, disposition);
}
LONG WinSCard::Transmit(SCARDHANDLE card, const SCARD_IO_REQUEST* sendPci, LPCBYTE send, DWORD sendLength,
                        SCARD_IO_REQUEST* recvPci, LPBYTE recv, LPDWORD recvLength)
{
    return SCardTransmit(card, sendPci, send, sendLength, recvPci, recv, recvLength);
}
LONG WinSCard::StatusA(SCARDHANDLE card, LPSTR readerName, LPDWORD readerLength, LPDWORD state, LPDWORD protocol,
                       LPBYTE atr, LPDWORD atrLength)
{
    return SCardStatus(card, readerName, readerLength, state, protocol, atr, atrLength);
}
LONG WinSCard::Control(SCARDHANDLE card, DWORD controlCode, LPCVOID in, DWORD inSize, LPVOID out, DWORD outSize,
                       LPDWORD bytesReturned)
{
    return SCardControl(card, controlCode, in, inSize, out, outSize, bytesReturned);
}

}  // namespace Windows

IWinSCard& GetWinSCard()
{
    // Built on first call; every call returns the same object, which holds no state of its own.
    static Windows::WinSCard instance;
    return instance;
}

}  // namespace Sorvat::Core
