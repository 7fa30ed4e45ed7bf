// The dialogs of the old-object clean-up: the automatic-delete dialog, the
// choose-objects dialog and the whole-container question of an old store
// card (with its one-time card-manager notice).
#pragma once

#include <cstdint>
#include <string>

namespace JexDeleteOldCertLibNS {

class DeleteCert;

namespace GUIManager {

// Runs the automatic-delete dialog modally. Greater than 0 when the
// choose-objects dialog should follow.
int16_t ShowAutoDeleteDialog(DeleteCert& context);

// Runs the choose-objects dialog modally.
void ShowChooseCertDialog(DeleteCert& context);

// Asks whether the whole container (full name "\\.\reader\container") may
// go; true on Yes. After the first No of the process the card-manager notice
// is shown.
bool DeleteContainerMsgBoxOldSorvat(DeleteCert& context, const std::wstring& fullContainerName);

}  // namespace GUIManager

namespace TestHooks {
// The card-manager notice counts as not yet shown in this process.
void ResetCardManagerNotice();
bool CardManagerNoticeShown();
}  // namespace TestHooks

}  // namespace JexDeleteOldCertLibNS
