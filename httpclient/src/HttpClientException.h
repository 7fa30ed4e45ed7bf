// Exceptions of the HTTP client library: HttpClientException (its
// description is looked up from the code each time) and
// JexHttpClientException (description kept, own short table).
#pragma once

#include <string>

#include "jexstd/JexException.h"

namespace JexHttpClientLib {

class HttpClientException : public jexstd::JexException {
public:
    HttpClientException(int code, const wchar_t* detail);
    HttpClientException(const HttpClientException& other);
    HttpClientException& operator=(const HttpClientException& other);
    ~HttpClientException() override;

    std::wstring GetDefaultMessage() const override;
    HttpClientException* Clone() const override;
    [[noreturn]] void Raise() const override;

    std::wstring GetDescription() const { return GetDefaultMessage(); }
    static std::wstring GetCodeDescription(int code);
};

class JexHttpClientException : public jexstd::JexException {
public:
    // The description is GetCodeDescription of the code.
    JexHttpClientException(int code, const wchar_t* detail);
    JexHttpClientException(int code, const wchar_t* detail, const wchar_t* description);
    JexHttpClientException(const JexHttpClientException& other);
    JexHttpClientException& operator=(const JexHttpClientException& other);
    ~JexHttpClientException() override;

    std::wstring GetDefaultMessage() const override;
    JexHttpClientException* Clone() const override;
    [[noreturn]] void Raise() const override;
    virtual std::wstring GetCodeDescription(int code) const;

    const std::wstring& GetDescription() const { return m_description; }

private:
    std::wstring m_description;
};

// The library's throw functions, one per exception class.
[[noreturn]] void ThrowHttpClientException(int code, const wchar_t* detail);
[[noreturn]] void ThrowJexHttpClientException(int code, const wchar_t* detail);

}  // namespace JexHttpClientLib
