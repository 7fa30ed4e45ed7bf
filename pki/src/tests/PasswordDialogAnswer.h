// Answers the password dialog of strongly protected keys as a user would,
// for the tests that drive it in a real window (the library's and the
// program's).
#pragma once

#include <string>

#include <wx/event.h>

#include "pki/src/GUI/PasswordDialog.h"

namespace PkiTest {

// Once the dialog runs: types `password` (UTF-8), also as the confirmation
// of a new key, and presses OK.
inline void TypePasswordAndOk(DuzERA2Lib::PasswordDialog* dialog, const std::string& password)
{
    dialog->CallAfter([dialog, password] {
        dialog->GetPasswordField()->SetValue(wxString::FromUTF8(password));
        if (dialog->GetConfirmField())
            dialog->GetConfirmField()->SetValue(wxString::FromUTF8(password));
        wxCommandEvent click(wxEVT_BUTTON, DuzERA2Lib::PasswordDialog::IdOk);
        click.SetEventObject(dialog);
        dialog->GetEventHandler()->ProcessEvent(click);
    });
}

}  // namespace PkiTest
