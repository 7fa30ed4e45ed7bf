/*
 * Builds the descriptions of the two exception classes. HttpClientException asks certcore for its
 * code's text. JexHttpClientException uses a local six-entry table or a caller's text. Each throw
 * helper throws one of the two classes.
 */
#include "httpclient/src/HttpClientException.h"

namespace JexHttpClientLib {

std::wstring HttpClientException::GetCodeDescription(int code)
{
    return certcore::CodeDescription(certcore::Numbering::HttpClient, code);
}

HttpClientException::HttpClientException(int code, const wchar_t* detail)
    : certcore::CodedException(code, detail, GetCodeDescription(code))
{
}

namespace {
std::wstring JexHttpClientCodeText(int code)
{
    switch (code) {
    case 101:
        return L"An internal error.";
    case 102:
        return L"Invalid parameter value.";
    case 103:
        return L"Out of bounds.";
    case 104:
        return L"Out of memory.";
    case 105:
        return L"Base64 encoding error.";
    case 106:
        return L"Base64 decoding error.";
    default:
        return L"Unspecified error";
    }
}
}  // namespace

// Uses the free table rather than the virtual GetCodeDescription, which cannot dispatch to this
// class while the base is still being built; code 107, for example, gets the default text.
JexHttpClientException::JexHttpClientException(int code, const wchar_t* detail)
    : certcore::CodedException(code, detail, JexHttpClientCodeText(code))
{
}

// A null description becomes empty text rather than being handed to the base.
JexHttpClientException::JexHttpClientException(int code, const wchar_t* detail, const wchar_t* description)
    : certcore::CodedException(code, detail, description ? description : L"")
{
}

std::wstring JexHttpClientException::GetCodeDescription(int code) const
{
    return JexHttpClientCodeText(code);
}

void ThrowHttpClientException(int code, const wchar_t* detail)
{
    throw HttpClientException(code, detail);
}

void ThrowJexHttpClientException(int code, const wchar_t* detail)
{
    throw JexHttpClientException(code, detail);
}

}  // namespace JexHttpClientLib
