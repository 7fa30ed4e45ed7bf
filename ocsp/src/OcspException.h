// Exception of the OCSP library, with its own table of codes and texts.
#pragma once

#include <string>

#include "jexstd/JexException.h"

namespace JexOcsp2Lib {

class OcspException : public jexstd::JexException {
public:
    // A null detail gives an empty detail; the description comes from the table.
    OcspException(int code, const wchar_t* detail);
    OcspException(const OcspException& other);
    OcspException& operator=(const OcspException& other);
    ~OcspException() override;

    std::wstring GetDefaultMessage() const override;
    OcspException* Clone() const override;
    [[noreturn]] void Raise() const override;

    const std::wstring& GetDescription() const { return m_description; }
    // The table text of a code; "Unspecified error" for codes it does not hold.
    static std::wstring GetCodeDescription(int code);

private:
    std::wstring m_description;
};

// The library's one throw function for its exception.
[[noreturn]] void ThrowOcspException(int code, const wchar_t* detail);

}  // namespace JexOcsp2Lib
