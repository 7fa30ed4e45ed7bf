// Exceptions of the HTTP client library: HttpClientException (its
// description is looked up from the code each time) and
// JexHttpClientException (description kept, own short table).
#pragma once

#include <string>

#include "certcore/CodedException.h"

namespace JexHttpClientLib {

class HttpClientException : public certcore::CodedException {
public:
    HttpClientException(int code, const wchar_t* detail);

    HttpClientException* Clone() const override { return new HttpClientException(*this); }
    [[noreturn]] void Raise() const override { throw HttpClientException(*this); }

    std::wstring GetDescription() const { return GetDefaultMessage(); }
    static std::wstring GetCodeDescription(int code);
};

class JexHttpClientException : public certcore::CodedException {
public:
    // The description is GetCodeDescription of the code.
    JexHttpClientException(int code, const wchar_t* detail);
    JexHttpClientException(int code, const wchar_t* detail, const wchar_t* description);

    JexHttpClientException* Clone() const override { return new JexHttpClientException(*this); }
    [[noreturn]] void Raise() const override { throw JexHttpClientException(*this); }
    virtual std::wstring GetCodeDescription(int code) const;
};

// The library's throw functions, one per exception class.
[[noreturn]] void ThrowHttpClientException(int code, const wchar_t* detail);
[[noreturn]] void ThrowJexHttpClientException(int code, const wchar_t* detail);

}  // namespace JexHttpClientLib
