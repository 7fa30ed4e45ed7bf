// The exception base of the time-stamp, OCSP and HTTP client libraries: a
// code, a detail and the code's description, and the one table of those
// descriptions the three libraries number each in their own way.
#pragma once

#include <string>

#include "jexstd/JexException.h"

namespace certcore {

// Whose numbers a code is: the three libraries give one text different codes.
enum class Numbering { TimeStamp, Ocsp, HttpClient };

// The text of a library's code; "Unspecified error" for a code it does not have.
std::wstring CodeDescription(Numbering numbering, int code);

class CodedException : public jexstd::JexException {
public:
    // A null detail gives an empty detail.
    CodedException(int code, const wchar_t* detail, std::wstring description);

    std::wstring GetDefaultMessage() const override;
    const std::wstring& GetDescription() const { return m_description; }

private:
    std::wstring m_description;
};

}  // namespace certcore
