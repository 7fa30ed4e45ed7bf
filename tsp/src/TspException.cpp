#include "tsp/src/TspException.h"

#include <map>

namespace JexTsp2Lib {

std::wstring TspException::GetCodeDescription(int code)
{
    static const std::map<int, const wchar_t*> table = {
        {101, L"An internal error."},
        {102, L"Bad parameter value."},
        {103, L"Out of bounds."},
        {104, L"Out of memory."},
        {105, L"Error while communicating with the server."},
        {106, L"The server authentication certificate is not set."},
        {107, L"No token was present."},
        {108, L"Hash is not correct."},
        {109, L"Nonce is not correct."},
        {110, L"Policy is not correct."},
        {111, L"Time is not within five minutes of the system clock."},
        {112, L"Algorithm not supported."},
        {113, L"ASN.1 encoding error."},
        {114, L"ASN.1 decoding error."},
        {115, L"Unable to read private key."},
        {116, L"Response size mismatch."},
        {117, L"Unexpected response from server."},
        {118, L"Invalid response status."},
        {119, L"The content of the encodedToken buffer is not recognized as a valid encoded timestamp token."},
        {120, L"No TSA certificate present."},
        {121, L"Invalid signature."},
        {122, L"Signature verification error."},
        {123, L"Initialization error."},
        {124, L"HTTP(s) Service Unavailable - http status code 503."},
        {125, L"HTTP(s) Unauthorized - http status code 401."},
        {126, L"HTTP(s) unexpected status code."},
        {127, L"Communication timeout expired."},
        {128, L"Base64 encoding error."},
        {129, L"Base64 decoding error."},
        {130, L"PKCS12 decoding error."},
        {131, L"Password contains invalid characters"},
        {132, L"Incorrect password."},
        {133, L"PKCS12 parsing error."},
        {134, L"Hash generation error."},
        {135, L"Certificate or one of the certificates in the certificate chain is not time valid."},
        {136, L"Certificate or one of the certificates in the certificate chain does not have a valid signature."},
        {137, L"User action aborted."},
        {138, L"The hash size is not correct."},
    };
    const auto it = table.find(code);
    return it != table.end() ? it->second : L"Unspecified error";
}

TspException::TspException(int code, const wchar_t* detail)
    : jexstd::JexException(code, detail), m_description(GetCodeDescription(code))
{
}

TspException::TspException(const TspException& other) = default;
TspException& TspException::operator=(const TspException& other) = default;
TspException::~TspException() = default;

std::wstring TspException::GetDefaultMessage() const
{
    return m_description;
}

TspException* TspException::Clone() const
{
    return new TspException(*this);
}

void TspException::Raise() const
{
    throw TspException(*this);
}

void ThrowTspException(int code, const wchar_t* detail)
{
    throw TspException(code, detail);
}

}  // namespace JexTsp2Lib
