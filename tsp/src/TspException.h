// Exception of the time-stamp library, with its own table of codes and texts.
#pragma once

#include <string>

#include "jexstd/JexException.h"

namespace JexTsp2Lib {

class TspException : public jexstd::JexException {
public:
    // A null detail gives an empty detail; the description comes from the table.
    TspException(int code, const wchar_t* detail);
    TspException(const TspException& other);
    TspException& operator=(const TspException& other);
    ~TspException() override;

    std::wstring GetDefaultMessage() const override;
    TspException* Clone() const override;
    [[noreturn]] void Raise() const override;

    const std::wstring& GetDescription() const { return m_description; }
    // The table text of a code; "Unspecified error" for codes it does not hold.
    static std::wstring GetCodeDescription(int code);

private:
    std::wstring m_description;
};

// The library's one throw function for its exception.
[[noreturn]] void ThrowTspException(int code, const wchar_t* detail);

}  // namespace JexTsp2Lib
