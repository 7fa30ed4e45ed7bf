// What the clean-up dialogs share: the guard of their event handlers and
// the main message.
#pragma once

#include <string>
#include <utility>

#include "jexstd/JexException.h"
#include "pki/src/framework/Logger.h"

namespace JexDeleteOldCertLibNS {

class DeleteCert;

// Text "MainMsg" with its placeholder replaced (as text, never as a format)
// by the mode text.
std::wstring MainMessage(DeleteCert& context);

// No exception may unwind through the toolkit's C frames: every handler of
// the clean-up dialogs runs its body through GuardHandler.
// Runs `body`; any exception is logged at error level and swallowed. True
// when the body finished normally.
template <class Body>
bool GuardHandler(const char* where, Body&& body) noexcept
{
    try {
        std::forward<Body>(body)();
        return true;
    } catch (const jexstd::JexException& e) {
        std::wstring text;
        DuzERA2Lib::Log::Error() << e.GetFullDescription(text);
    } catch (const std::exception& e) {
        DuzERA2Lib::Log::Error() << "Exception in " << where << ": " << e.what();
    } catch (...) {
        DuzERA2Lib::Log::Error() << "Unspecified exception caught in " << where << "!";
    }
    return false;
}

}  // namespace JexDeleteOldCertLibNS
