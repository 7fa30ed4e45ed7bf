// The last failure met while trying a signer's time-stamp tokens one by one,
// and how it is raised once the search is over. Shared by the CMS and the
// CAdES signer so that both sort caught exceptions into the same kinds.
#pragma once

#include <string>

#include "crypt/src/CryptException.h"
#include "jexstd/JexException.h"
#include "ocsp/src/OcspException.h"
#include "tsp/src/TspException.h"

namespace JexCrypt2Lib::cmsseam {

struct TimeStampFailure {
    enum class Kind { None, Crypt, Tsp, Ocsp };
    Kind kind = Kind::None;
    int code = 0;
    std::wstring message;

    bool Failed() const { return kind != Kind::None; }
    void Clear() { *this = TimeStampFailure(); }
};

// Runs verify; returns true when it raised nothing. Otherwise the failure is
// recorded in last (replacing any earlier one) and false is returned. An
// exception of unknown type is recorded as a crypt failure 101 without text.
template <class F>
bool TryTimeStamp(F&& verify, TimeStampFailure& last)
{
    using Kind = TimeStampFailure::Kind;
    auto record = [&](Kind k, const jexstd::JexException& e) {
        last.kind = k;
        last.code = e.GetCode();
        last.message = e.GetMessage();
    };
    try {
        verify();
        return true;
    } catch (const TimeStampOcspException& e) {
        record(Kind::Ocsp, e);
    } catch (const JexOcsp2Lib::OcspException& e) {
        record(Kind::Ocsp, e);
    } catch (const JexTsp2Lib::TspException& e) {
        record(Kind::Tsp, e);
    } catch (const CryptException& e) {
        record(Kind::Crypt, e);
    } catch (const JexExceptionWrapper<JexTsp2Lib::TspException>& e) {
        record(Kind::Tsp, e);
    } catch (const JexExceptionWrapper<JexOcsp2Lib::OcspException>& e) {
        record(Kind::Ocsp, e);
    } catch (const JexExceptionWrapper<TimeStampOcspException>& e) {
        record(Kind::Ocsp, e);
    } catch (...) {
        last.kind = Kind::Crypt;
        last.code = 101;
        last.message.clear();
    }
    return false;
}

// Raises the recorded failure as the exception type of its kind; returns
// when nothing failed.
inline void ThrowTimeStampFailure(const TimeStampFailure& f)
{
    switch (f.kind) {
    case TimeStampFailure::Kind::Crypt:
        ThrowTimeStampException(f.code, f.message);
    case TimeStampFailure::Kind::Tsp:
        ThrowTspException(f.code, f.message);
    case TimeStampFailure::Kind::Ocsp:
        ThrowTimeStampOcspException(f.code, f.message);
    case TimeStampFailure::Kind::None:
        break;
    }
}

}  // namespace JexCrypt2Lib::cmsseam
