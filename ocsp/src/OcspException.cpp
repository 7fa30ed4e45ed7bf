#include "ocsp/src/OcspException.h"

#include <map>

namespace JexOcsp2Lib {

std::wstring OcspException::GetCodeDescription(int code)
{
    static const std::map<int, const wchar_t*> table = {
        {101, L"An internal error."},
        {102, L"Bad parameter value."},
        {103, L"Out of bounds."},
        {104, L"Out of memory."},
        {105, L"Error while communicating with the server."},
        {106, L"The server authentication certificate is not set."},
        {107, L"No response was present."},
        {108, L"Nonce is not correct."},
        {109, L"Algorithm not supported."},
        {110, L"ASN.1 encoding error."},
        {111, L"ASN.1 decoding error."},
        {112, L"Unable to read private key."},
        {113, L"Response size mismatch."},
        {114, L"Unexpected response from server."},
        {115, L"Invalid response status."},
        {116, L"Invalid response."},
        {117, L"Invalid signature."},
        {118, L"Response verification error."},
        {119, L"Initialization error."},
        {120, L"HTTP(s) Service Unavailable - http status code 503."},
        {121, L"HTTP(s) Unauthorized - http status code 401."},
        {122, L"HTTP(s) unexpected status code."},
        {123, L"Communication timeout expired."},
        {124, L"Base64 encoding error."},
        {125, L"Base64 decoding error."},
        {126, L"PKCS12 decoding error."},
        {127, L"Password contains invalid characters"},
        {128, L"Incorrect password."},
        {129, L"PKCS12 parsing error."},
        {130, L"Hash generation error."},
        {131, L"Certificate or one of the certificates in the certificate chain is not time valid."},
        {132, L"Certificate or one of the certificates in the certificate chain does not have a valid signature."},
        {133, L"User action aborted."},
        {134, L"Failed to create request."},
        {135, L"Error while adding request nonce."},
        {136, L"Issuer certificate not found."},
        {137, L"Unable to parse response."},
        {138, L"Response is not time valid."},
        {139, L"Not yet implemented."},
    };
    const auto it = table.find(code);
    return it != table.end() ? it->second : L"Unspecified error";
}

OcspException::OcspException(int code, const wchar_t* detail)
    : jexstd::JexException(code, detail), m_description(GetCodeDescription(code))
{
}

OcspException::OcspException(const OcspException& other) = default;
OcspException& OcspException::operator=(const OcspException& other) = default;
OcspException::~OcspException() = default;

std::wstring OcspException::GetDefaultMessage() const
{
    return m_description;
}

OcspException* OcspException::Clone() const
{
    return new OcspException(*this);
}

void OcspException::Raise() const
{
    throw OcspException(*this);
}

void ThrowOcspException(int code, const wchar_t* detail)
{
    throw OcspException(code, detail);
}

}  // namespace JexOcsp2Lib
