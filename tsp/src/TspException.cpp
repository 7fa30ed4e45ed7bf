/*
 * Builds the library's exceptions, taking each code's description from the core table under the
 * time-stamp numbering; ThrowTspException throws one.
 */
#include "tsp/src/TspException.h"

namespace JexTsp2Lib {

TspException::TspException(int code, const wchar_t* detail)
    : certcore::CodedException(code, detail, GetCodeDescription(code))
{
}

std::wstring TspException::GetCodeDescription(int code)
{
    return certcore::CodeDescription(certcore::Numbering::TimeStamp, code);
}

void ThrowTspException(int code, const wchar_t* detail)
{
    throw TspException(code, detail);
}

}  // namespace JexTsp2Lib
