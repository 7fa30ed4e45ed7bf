#include "pki/src/DeleteOldCert/GUIManager.h"

namespace JexDeleteOldCertLibNS {
namespace GUIManager {

// Interim bodies until the dialogs are built.
int16_t ShowAutoDeleteDialog(DeleteCert&)
{
    return 0;
}

void ShowChooseCertDialog(DeleteCert&)
{
}

bool DeleteContainerMsgBoxOldSorvat(DeleteCert&, const std::wstring&)
{
    return false;
}

}  // namespace GUIManager
}  // namespace JexDeleteOldCertLibNS
