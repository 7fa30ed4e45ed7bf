// What an entry point of the layer answers when a C++ exception reaches its
// end. Its callers know status codes only (they were written against the C
// interfaces this layer stands in for), so nothing may unwind into them: each
// entry point is a function-try-block whose handler answers with one of
// these, in the shape and with the codes of its family. A failed allocation
// answers the family's memory code, anything else its generic failure; one
// line in the layer's log names the function and the exception.
//
// Only the outermost entry point answers. The layer calls its own entry
// points too (the card database through the registry, a store add through
// the context functions, names through the code-page functions), and that
// code was written for exceptions: a failure answer from below would pass for
// an ordinary one (an empty name, the end of a list). So every entry point,
// and every C++ function of the layer that calls entry points, holds an
// InLayer while it runs, and a handler under one lets the exception go on to
// it. The card transport is the exception: a card module calls it and knows
// status codes only, so it always answers.
#pragma once

#include "platform/win_bcrypt.h"
#include "platform/win_error.h"
#include "platform/win_types.h"

namespace win::guard {

namespace detail {
inline thread_local int t_inLayer = 0;
}

// Held while code of the layer runs on this thread.
class InLayer {
public:
    InLayer() noexcept { ++detail::t_inLayer; }
    ~InLayer() { --detail::t_inLayer; }
    InLayer(const InLayer&) = delete;
    InLayer& operator=(const InLayer&) = delete;
};

// Inside a handler: the exception goes on to the layer's code that called
// this entry point, if any.
inline void PassOnInsideLayer()
{
    if (detail::t_inLayer > 0)
        throw;
}

// The status for the exception being handled: `memory` for std::bad_alloc,
// `other` for anything else; logs the line. Only inside a handler.
DWORD CaughtStatus(const char* function, DWORD memory, DWORD other) noexcept;

// CryptoAPI (advapi32): `failed` (FALSE) with the last error set.
template <class R = BOOL>
R CryptoApiFailure(const char* function, R failed = R{})
{
    PassOnInsideLayer();
    SetLastError(CaughtStatus(function, NTE_NO_MEMORY, NTE_FAIL));
    return failed;
}

// crypt32: `failed` (FALSE, null, 0) with the last error set.
template <class R = BOOL>
R Crypt32Failure(const char* function, R failed = R{})
{
    PassOnInsideLayer();
    SetLastError(CaughtStatus(function, NTE_NO_MEMORY, E_UNEXPECTED));
    return failed;
}

// CNG key storage: the status is the answer; nothing else is set.
inline SECURITY_STATUS CngFailure(const char* function)
{
    PassOnInsideLayer();
    return static_cast<SECURITY_STATUS>(CaughtStatus(function, NTE_NO_MEMORY, NTE_FAIL));
}

// BCrypt: an NTSTATUS.
inline NTSTATUS BCryptFailure(const char* function)
{
    PassOnInsideLayer();
    return static_cast<NTSTATUS>(CaughtStatus(function, STATUS_NO_MEMORY, STATUS_UNSUCCESSFUL));
}

// WinSCard and the layer's card set-up: the status, also as the last error.
inline LONG SCardFailure(const char* function)
{
    PassOnInsideLayer();
    const DWORD status = CaughtStatus(function, SCARD_E_NO_MEMORY, SCARD_F_INTERNAL_ERROR);
    SetLastError(status);
    return static_cast<LONG>(status);
}

// The card transport a card module calls: the status only, always.
inline DWORD CardTransportFailure(const char* function) noexcept
{
    return CaughtStatus(function, SCARD_E_NO_MEMORY, SCARD_F_INTERNAL_ERROR);
}

// The registry: the Win32 code, also as the last error.
inline LONG RegistryFailure(const char* function)
{
    PassOnInsideLayer();
    const DWORD status = CaughtStatus(function, ERROR_NOT_ENOUGH_MEMORY, ERROR_GEN_FAILURE);
    SetLastError(status);
    return static_cast<LONG>(status);
}

// Other Win32 functions (modules, profiles, code pages, files, formatting):
// `failed` with the last error set.
template <class R>
R Win32Failure(const char* function, R failed)
{
    PassOnInsideLayer();
    SetLastError(CaughtStatus(function, ERROR_NOT_ENOUGH_MEMORY, ERROR_GEN_FAILURE));
    return failed;
}

}  // namespace win::guard
