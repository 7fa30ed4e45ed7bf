/*
 * Builds OCSP exceptions whose description is looked up by code in the core table under the OCSP
 * numbering, and throws them.
 */
#include "ocsp/src/OcspException.h"

namespace JexOcsp2Lib {

OcspException::OcspException(int code, const wchar_t* detail)
    : certcore::CodedException(code, detail, GetCodeDescription(code))
{
}

std::wstring OcspException::GetCodeDescription(int code)
{
    return certcore::CodeDescription(certcore::Numbering::Ocsp, code);
}

void ThrowOcspException(int code, const wchar_t* detail)
{
    throw OcspException(code, detail);
}

}  // namespace JexOcsp2Lib
