// Runs one step of a verification that goes on after a failure: the first
// failure is kept in the holder (foreign time-stamp, OCSP and standard
// exceptions wrapped into the library's family), later ones are dropped.
#pragma once

#include <exception>
#include <utility>

#include "crypt/src/CryptException.h"
#include "crypt/src/x509/ExceptionHolder.h"
#include "ocsp/src/OcspException.h"
#include "tsp/src/TspException.h"

namespace JexCrypt2Lib {

// false when the step threw.
template <typename F>
bool HoldFirstFailure(ExceptionHolder& held, F&& step)
{
    try {
        std::forward<F>(step)();
        return true;
    } catch (const JexTsp2Lib::TspException& e) {
        if (!held.IsSet())
            held.Set(WrapException(e));
    } catch (const TimeStampOcspException& e) {
        if (!held.IsSet())
            held.Set(WrapException(e));
    } catch (const JexOcsp2Lib::OcspException& e) {
        if (!held.IsSet())
            held.Set(WrapException(e));
    } catch (const jexstd::JexException& e) {
        if (!held.IsSet())
            held.Set(e);
    } catch (const std::exception& e) {
        if (!held.IsSet())
            held.Set(WrapException(e));
    }
    return false;
}

}  // namespace JexCrypt2Lib
