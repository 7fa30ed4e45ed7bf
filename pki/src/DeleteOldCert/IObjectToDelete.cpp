#include "pki/src/DeleteOldCert/IObjectToDelete.h"

#include "pki/src/DeleteOldCert/DeleteCert.h"

namespace JexDeleteOldCertLibNS {

std::wstring IObjectToDelete::GetRemovingText()
{
    std::wstring text = m_context ? m_context->GetTextW("AutoDelMsgRem") : std::wstring();
    GetKindText(text);
    text += L"\"";
    text += GetName();
    text += L"\"...";
    return text;
}

}  // namespace JexDeleteOldCertLibNS
