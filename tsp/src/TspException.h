// Exception of the time-stamp library: its own codes over the core's table.
#pragma once

#include <string>

#include "certcore/CodedException.h"

namespace JexTsp2Lib {

class TspException : public certcore::CodedException {
public:
    // A null detail gives an empty detail; the description comes from the table.
    TspException(int code, const wchar_t* detail);

    TspException* Clone() const override { return new TspException(*this); }
    [[noreturn]] void Raise() const override { throw TspException(*this); }
    // The table text of a code; "Unspecified error" for codes it does not hold.
    static std::wstring GetCodeDescription(int code);
};

// The library's one throw function for its exception.
[[noreturn]] void ThrowTspException(int code, const wchar_t* detail);

}  // namespace JexTsp2Lib
