#include "platform/internal/EntryGuard.h"

#include <cstdio>
#include <exception>
#include <new>
#include <string>

#include "platform/win_layerlog.h"

namespace win::guard {

namespace {

// Short of memory the line itself may not be made: then the answer alone
// tells what happened.
void LogCaught(const char* function, const char* what, DWORD status) noexcept
{
    try {
        char code[16];
        std::snprintf(code, sizeof code, "0x%08X", static_cast<unsigned>(status));
        LogLayerEvent(std::string(function) + " ended on an exception (" + what + "); it answers " + code);
    } catch (...) {
    }
}

}  // namespace

DWORD CaughtStatus(const char* function, DWORD memory, DWORD other) noexcept
{
    try {
        throw;
    } catch (const std::bad_alloc& e) {
        LogCaught(function, e.what(), memory);
        return memory;
    } catch (const std::exception& e) {
        LogCaught(function, e.what(), other);
        return other;
    } catch (...) {
        LogCaught(function, "of an unknown type", other);
        return other;
    }
}

}  // namespace win::guard
