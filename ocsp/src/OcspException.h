// Exception of the OCSP library: its own codes over the core's table.
#pragma once

#include <string>

#include "certcore/CodedException.h"

namespace JexOcsp2Lib {

// The library's one throw function for its exception.
[[noreturn]] void ThrowOcspException(int code, const wchar_t* detail);

class OcspException : public certcore::CodedException {
public:
    // A null detail gives an empty detail; the description comes from the table.
    OcspException(int code, const wchar_t* detail);

    OcspException* Clone() const override { return new OcspException(*this); }
    [[noreturn]] void Raise() const override { throw OcspException(*this); }
    // The table text of a code; "Unspecified error" for codes it does not hold.
    static std::wstring GetCodeDescription(int code);
};

}  // namespace JexOcsp2Lib
