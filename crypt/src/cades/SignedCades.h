// CAdES signed data. For now only the empty object that a CAdES verifier
// hands out for a time-stamp token to be decoded into.
#pragma once

namespace JexCrypt2Lib {

class SignedCades {
public:
    SignedCades() = default;
    SignedCades(const SignedCades&) = delete;
    SignedCades& operator=(const SignedCades&) = delete;
    virtual ~SignedCades() = default;
};

}  // namespace JexCrypt2Lib
