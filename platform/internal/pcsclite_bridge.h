// The only door to pcsc-lite. pcsc-lite's headers define SCARD_* macros and
// its own DWORD/LONG (unsigned long/long), which would clash with the
// layer's Windows names, so they are included in one source file only and
// this header speaks plain C++ types.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace win::pcsclite {

// Statuses are pcsc-lite's LONG values cut to the 32 bits Windows uses.
std::uint32_t EstablishContext(std::uint64_t& context);
std::uint32_t ReleaseContext(std::uint64_t context);
// Reader names in the daemon's order (UTF-8).
std::uint32_t ListReaders(std::uint64_t context, std::vector<std::string>& readers);

struct ReaderState {
    std::string reader;  // UTF-8
    std::uint32_t currentState = 0;
    std::uint32_t eventState = 0;
    std::vector<std::uint8_t> atr;
};
std::uint32_t GetStatusChange(std::uint64_t context, std::uint32_t timeoutMs, std::vector<ReaderState>& states);

}  // namespace win::pcsclite
