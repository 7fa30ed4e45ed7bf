/*
 * Builds the progress-list row of any deletable object and wraps key or container deletions, so
 * that failures are logged, count 0 and leave the object marked as not deleted.
 */
#include "pki/src/DeleteOldCert/IObjectToDelete.h"

#include "pki/src/DeleteOldCert/DeleteCert.h"
#include "pki/src/framework/DuzERA2Exception.h"
#include "pki/src/framework/Logger.h"

namespace JexDeleteOldCertLibNS {

std::wstring IObjectToDelete::GetRemovingText()
{
    // Without a context the row starts directly with the kind text.
    std::wstring text = m_context ? m_context->GetTextW("AutoDelMsgRem") : std::wstring();
    GetKindText(text);
    text += L"\"";
    text += GetName();
    text += L"\"...";
    return text;
}

int IObjectToDelete::DeleteKeyOrContainer(const std::function<int()>& work)
{
    int result = 0;
    try {
        result = work();
    } catch (const DuzERA2Lib::DuzERA2Exception& e) {
        DuzERA2Lib::Log::Error() << e.GetFullDescription();
        result = 0;
    } catch (...) {
        DuzERA2Lib::Log::Error() << "Unspecified error while deleting key in JEXDELETEODLCERTNS::Key::Delete!";
        result = 0;
    }
    // The flag is overwritten on each call, so a later call that deletes nothing clears it again.
    m_deleted = result != 0;
    return result;
}

}  // namespace JexDeleteOldCertLibNS
