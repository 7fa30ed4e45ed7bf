/*
 * Thin wrappers over pcsc-lite: a context is carried as a 64-bit integer, reader names as UTF-8
 * strings, and statuses as 32-bit values. ListReaders sizes its buffer first and then reads the
 * reader list into strings. GetStatusChange copies the caller's states into pcsc-lite's records
 * and copies events and ATRs back.
 */
#include "platform/internal/pcsclite_bridge.h"

#include <winscard.h>

#include <memory>

namespace win::pcsclite {

namespace {
std::uint32_t Status(LONG rv)
{
    return static_cast<std::uint32_t>(rv);
}
}  // namespace

std::uint32_t EstablishContext(std::uint64_t& context)
{
    SCARDCONTEXT ctx = 0;
    LONG rv = SCardEstablishContext(SCARD_SCOPE_USER, nullptr, nullptr, &ctx);
    // On failure the context is 0, never a partly set value.
    context = rv == SCARD_S_SUCCESS ? static_cast<std::uint64_t>(ctx) : 0;
    return Status(rv);
}

std::uint32_t ReleaseContext(std::uint64_t context)
{
    return Status(SCardReleaseContext(static_cast<SCARDCONTEXT>(context)));
}

std::uint32_t ListReaders(std::uint64_t context, std::vector<std::string>& readers)
{
    readers.clear();
    DWORD length = 0;
    LONG rv = SCardListReaders(static_cast<SCARDCONTEXT>(context), nullptr, nullptr, &length);
    if (rv != SCARD_S_SUCCESS)
        return Status(rv);
    // A reader may come between the two calls: ask again while the buffer is short.
    for (int attempt = 0; attempt < 4; ++attempt) {
        // The buffer is zero-filled and one byte longer than asked, so the list ends in a null
        // even if it is shorter.
        std::vector<char> buffer(length + 1, '\0');
        rv = SCardListReaders(static_cast<SCARDCONTEXT>(context), nullptr, buffer.data(), &length);
        if (rv == SCARD_E_INSUFFICIENT_BUFFER)
            continue;
        if (rv != SCARD_S_SUCCESS)
            return Status(rv);
        // The walk stops at the empty name that ends the list, or at the length returned.
        for (const char* p = buffer.data(); p < buffer.data() + length && *p;
             p += std::char_traits<char>::length(p) + 1)
            readers.emplace_back(p);
        return 0;
    }
    // After four short buffers in a row, SCARD_E_INSUFFICIENT_BUFFER is returned.
    return Status(rv);
}

std::uint32_t GetStatusChange(std::uint64_t context, std::uint32_t timeoutMs, std::vector<ReaderState>& states)
{
    // An empty list succeeds without calling the daemon.
    if (states.empty())
        return 0;
    std::vector<SCARD_READERSTATE> raw(states.size());
    for (std::size_t i = 0; i < states.size(); ++i) {
        raw[i] = SCARD_READERSTATE{};
        // The record points into the caller's string, which stays unchanged until the call
        // returns.
        raw[i].szReader = states[i].reader.c_str();
        raw[i].dwCurrentState = states[i].currentState;
    }
    LONG rv =
        SCardGetStatusChange(static_cast<SCARDCONTEXT>(context), timeoutMs, raw.data(), static_cast<DWORD>(raw.size()));
    if (rv != SCARD_S_SUCCESS)
        return Status(rv);
    for (std::size_t i = 0; i < states.size(); ++i) {
        states[i].eventState = static_cast<std::uint32_t>(raw[i].dwEventState);
        // The reported ATR length is clamped to the record's array, so the copy never reads past
        // it.
        std::size_t n = raw[i].cbAtr <= sizeof raw[i].rgbAtr ? raw[i].cbAtr : sizeof raw[i].rgbAtr;
        states[i].atr.assign(raw[i].rgbAtr, raw[i].rgbAtr + n);
    }
    return 0;
}

}  // namespace win::pcsclite
