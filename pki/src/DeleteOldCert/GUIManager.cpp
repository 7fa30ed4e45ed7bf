/*
 * Runs the clean-up dialogs. RunModal passes each dialog to the test hook, shows it modally, lets
 * the caller read its result and then destroys it. The old-store-card question shows a Yes/No box.
 * After a No, it shows the card-manager notice, but only once per process, guarded by an atomic
 * flag. The test hooks can reset that flag and read it.
 */
#include "pki/src/DeleteOldCert/GUIManager.h"

#include <atomic>

#include <wx/msgdlg.h>

#include "pki/src/DeleteOldCert/AutoDelete.h"
#include "pki/src/DeleteOldCert/ChooseCert.h"
#include "pki/src/DeleteOldCert/DeleteCert.h"
#include "pki/src/DeleteOldCert/DialogSupport.h"
#include "pki/src/DeleteOldCert/StartCardManager.h"
#include "pki/src/GUI/DuzERA2_GUI.h"
#include "pki/src/GUI/Translator.h"
#include "pki/src/framework/GlobalOpts.h"
#include "pki/src/framework/Logger.h"
#include "pki/src/framework/Utils.h"

namespace JexDeleteOldCertLibNS {

using DuzERA2Lib::DuzERA2_GUI;

namespace {

// The card-manager notice is shown at most once per process.
std::atomic<bool> g_cardManagerNoticeShown{false};

// Runs a clean-up dialog modally (through the tests' dialog hook) and
// destroys it; `read` takes what is needed from it before it goes.
template <class Dialog, class Read>
void RunModal(Dialog* dialog, Read&& read)
{
    // The hook runs before ShowModal, so tests can act on the dialog before it blocks.
    DuzERA2_GUI::CallDialogHook(*dialog);
    dialog->ShowModal();
    // The result must be read here, before Destroy, while the dialog is still alive.
    read(*dialog);
    dialog->Destroy();
}

}  // namespace

std::wstring MainMessage(DeleteCert& context)
{
    return DuzERA2Lib::ReplacePlaceholder(context.GetTextW("MainMsg"), context.GetModeText());
}

namespace GUIManager {

int16_t ShowAutoDeleteDialog(DeleteCert& context)
{
    DUZERA2_FUNC_SCOPE("JexDeleteOldCertLibNS::GUIManager::ShowAutoDeleteDialog");
    DuzERA2_GUI::GetInstance();
    int16_t result = 0;
    RunModal(new AutoDelete(context), [&](AutoDelete& dialog) { result = dialog.GetResult(); });
    return result;
}

void ShowChooseCertDialog(DeleteCert& context)
{
    DUZERA2_FUNC_SCOPE("JexDeleteOldCertLibNS::GUIManager::ShowChooseCertDialog");
    DuzERA2_GUI::GetInstance();
    RunModal(new ChooseCert(context), [](ChooseCert&) {});
}

bool DeleteContainerMsgBoxOldSorvat(DeleteCert& context, const std::wstring& fullContainerName)
{
    DUZERA2_FUNC_SCOPE("JexDeleteOldCertLibNS::GUIManager::DeleteContainerMsgBoxOldSorvat");
    std::wstring reader;
    std::wstring container;
    // Only the container part of the full name appears in the question; the reader part is not
    // used.
    DuzERA2Lib::SplitFullContainerName(fullContainerName, reader, container);
    const std::wstring message =
        DuzERA2Lib::ReplacePlaceholder(context.GetTextW("DeleteContainerMsgBoxOldSV"), container);
    // The caption comes from the global texts, not from the clean-up dictionary.
    const std::wstring caption = DuzERA2Lib::GlobalOpts::Instance().texts.GetVal4LangKeyW("DeleteContainerCaption");
    DuzERA2_GUI::GetInstance();
    // No is the default button, and any answer other than Yes, such as closing the box, counts as
    // No.
    if (DuzERA2_GUI::ShowMessageBox(message, caption, wxYES_NO | wxICON_QUESTION | wxNO_DEFAULT) == wxID_YES)
        return true;
    // exchange returns the previous value, so only the first No in the process shows the notice;
    // later ones just return false.
    if (!g_cardManagerNoticeShown.exchange(true))
        RunModal(new StartCardManager(context), [](StartCardManager&) {});
    return false;
}

}  // namespace GUIManager

namespace TestHooks {

void ResetCardManagerNotice()
{
    g_cardManagerNoticeShown = false;
}

bool CardManagerNoticeShown()
{
    return g_cardManagerNoticeShown;
}

}  // namespace TestHooks
}  // namespace JexDeleteOldCertLibNS
