/*
 * Maps each library's error codes to one shared description text, and carries that text inside the
 * exception. CodeDescription scans kCodes row by row and uses CodeIn to pick the column for the
 * library's numbering. A 0 in a column means that library has no code for the text. CodedException
 * stores the text it is given and returns it as its default message, so a message never needs a
 * second lookup.
 */
#include "certcore/CodedException.h"

#include <utility>

namespace certcore {

namespace {

// One row a text; 0 where a library has no code for it.
struct CodeRow {
    // The text shared by the three numberings; each of the int fields is that library's code for
    // it, or 0.
    const wchar_t* text;
    int timeStamp;
    int ocsp;
    int httpClient;
};

// The lookup returns the first row whose column matches, so codes must stay unique within a
// column. The same number may appear in several columns: code 107 is "No token was present." for
// TimeStamp but "No response was present." for Ocsp.
constexpr CodeRow kCodes[] = {
    {L"An internal error.", 101, 101, 101},
    {L"Bad parameter value.", 102, 102, 102},
    {L"Out of bounds.", 103, 103, 103},
    {L"Out of memory.", 104, 104, 104},
    {L"Error while communicating with the server.", 105, 105, 105},
    {L"The server authentication certificate is not set.", 106, 106, 106},
    {L"No token was present.", 107, 0, 0},
    {L"No response was present.", 0, 107, 107},
    {L"Hash is not correct.", 108, 0, 0},
    {L"Nonce is not correct.", 109, 108, 108},
    {L"Policy is not correct.", 110, 0, 0},
    {L"Time is not within five minutes of the system clock.", 111, 0, 0},
    {L"Algorithm not supported.", 112, 109, 109},
    {L"ASN.1 encoding error.", 113, 110, 110},
    {L"ASN.1 decoding error.", 114, 111, 111},
    {L"Unable to read private key.", 115, 112, 112},
    {L"Response size mismatch.", 116, 113, 113},
    {L"Unexpected response from server.", 117, 114, 114},
    {L"Invalid response status.", 118, 115, 115},
    {L"The content of the encodedToken buffer is not recognized as a valid encoded timestamp token.", 119, 0, 0},
    {L"No TSA certificate present.", 120, 0, 0},
    {L"Invalid response.", 0, 116, 116},
    {L"Invalid signature.", 121, 117, 117},
    {L"Signature verification error.", 122, 0, 0},
    {L"Response verification error.", 0, 118, 118},
    {L"Initialization error.", 123, 119, 119},
    {L"HTTP(s) Service Unavailable - http status code 503.", 124, 120, 120},
    {L"HTTP(s) Unauthorized - http status code 401.", 125, 121, 121},
    {L"HTTP(s) unexpected status code.", 126, 122, 122},
    {L"Communication timeout expired.", 127, 123, 123},
    {L"Base64 encoding error.", 128, 124, 124},
    {L"Base64 decoding error.", 129, 125, 125},
    {L"PKCS12 decoding error.", 130, 126, 126},
    {L"Password contains invalid characters", 131, 127, 127},
    {L"Incorrect password.", 132, 128, 128},
    {L"PKCS12 parsing error.", 133, 129, 129},
    {L"Hash generation error.", 134, 130, 130},
    {L"Certificate or one of the certificates in the certificate chain is not time valid.", 135, 131, 131},
    {L"Certificate or one of the certificates in the certificate chain does not have a valid signature.", 136, 132,
     132},
    {L"User action aborted.", 137, 133, 133},
    {L"The hash size is not correct.", 138, 0, 0},
    {L"Failed to create request.", 0, 134, 134},
    {L"Error while adding request nonce.", 0, 135, 135},
    {L"Issuer certificate not found.", 0, 136, 136},
    {L"Unable to parse response.", 0, 137, 137},
    {L"Response is not time valid.", 0, 138, 138},
    {L"Not yet implemented.", 0, 139, 150},
    {L"Unable to read public key..", 0, 0, 139},
};

// The final return 0 is reached only for a value outside the enum. Because code 0 is never looked
// up, such a numbering always ends in "Unspecified error".
int CodeIn(const CodeRow& row, Numbering numbering)
{
    switch (numbering) {
    case Numbering::TimeStamp:
        return row.timeStamp;
    case Numbering::Ocsp:
        return row.ocsp;
    case Numbering::HttpClient:
        return row.httpClient;
    }
    return 0;
}

}  // namespace

std::wstring CodeDescription(Numbering numbering, int code)
{
    // Code 0 is filtered out first because 0 marks an absent code in many rows. Without this
    // guard, TimeStamp 0 would match the first row with timeStamp 0 and return "No response was
    // present.".
    if (code != 0) {
        for (const CodeRow& row : kCodes) {
            if (CodeIn(row, numbering) == code)
                return row.text;
        }
    }
    return L"Unspecified error";
}

// The description is moved into the member; code and detail go to the JexException base.
CodedException::CodedException(int code, const wchar_t* detail, std::wstring description)
    : jexstd::JexException(code, detail), m_description(std::move(description))
{
}

// Returns the text fixed at construction, not a new lookup by code.
std::wstring CodedException::GetDefaultMessage() const
{
    return m_description;
}

}  // namespace certcore
