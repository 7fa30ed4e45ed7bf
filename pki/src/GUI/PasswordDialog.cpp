/*
 * Builds the password dialog for a key of the software key store and keeps OK enabled only while
 * the fields agree, rechecking on every text change. On OK the password is converted to UTF-8 into
 * m_accepted, the fields are emptied and the modal loop is ended after the handler returns; the
 * caller then fetches it once with TakePassword. The wxString copies taken in UpdateState and
 * OnButton are overwritten with Wipe, and m_accepted is cleansed when taken or on destruction.
 */
#include "pki/src/GUI/PasswordDialog.h"

#include <openssl/crypto.h>

#include <wx/settings.h>
#include <wx/sizer.h>

#include "pki/src/GUI/Translator.h"
#include "pki/src/framework/GlobalOpts.h"
#include "pki/src/framework/Logger.h"

namespace DuzERA2Lib {

// clang-format off
wxBEGIN_EVENT_TABLE(PasswordDialog, wxModalWindow)
    EVT_BUTTON(PasswordDialog::IdOk, PasswordDialog::OnButton)
    EVT_BUTTON(PasswordDialog::IdCancel, PasswordDialog::OnButton)
    EVT_TEXT(wxID_ANY, PasswordDialog::OnText)
    EVT_CLOSE(PasswordDialog::OnClose)
wxEND_EVENT_TABLE()
// clang-format on

namespace {
wxString Text(const char* key)
{
    // Throws when the current language or the key is missing from the dictionary, so a missing
    // text in the constructor aborts building the dialog.
    return wxString(GlobalOpts::Instance().texts.GetVal4LangKeyW(key));
}

// For texts looked up inside event handlers: a dictionary without the
// key leaves the hint empty instead of throwing out of the handler.
wxString TextOrEmpty(const char* key)
{
    try {
        return Text(key);
    } catch (...) {
        Log::Error() << "The dialog text " << key << " is missing.";
        return wxString();
    }
}

// wxString keeps its characters in place: overwrite them before the
// buffer goes back to the heap.
void Wipe(wxString& text)
{
    for (wxString::iterator it = text.begin(); it != text.end(); ++it)
        *it = wxUniChar(' ');
    text.clear();
}

// The field's text; the caller wipes it.
wxString ValueOf(const wxTextCtrl* field)
{
    return field ? field->GetValue() : wxString();
}

}  // namespace

PasswordDialog::PasswordDialog(wxWindow* parent, const std::wstring& container, bool newKey, bool wrongBefore)
    : wxModalWindow(parent, wxID_ANY, Text(newKey ? "PasswordNewCaption" : "PasswordCaption"), wxDefaultPosition,
                    wxDefaultSize, wxDEFAULT_DIALOG_STYLE, "passworddialog"),
      m_container(container)
{
    auto* sizer = new wxBoxSizer(wxVERTICAL);
    // The container name is text, never part of a format.
    auto* prompt = new wxStaticText(
        this, wxID_ANY, ReplacePlaceholder(Text(newKey ? "PasswordNewMsg" : "PasswordMsg").ToStdWstring(), container));
    prompt->Wrap(420);
    sizer->Add(prompt, 0, wxALL, 10);
    if (wrongBefore) {
        m_wrong = new wxStaticText(this, wxID_ANY, Text("PasswordWrong"));
        m_wrong->SetForegroundColour(*wxRED);
        m_wrong->Wrap(420);
        sizer->Add(m_wrong, 0, wxLEFT | wxRIGHT | wxBOTTOM, 10);
    }

    auto* grid = new wxFlexGridSizer(2, 8, 8);
    // Column 1 holds the fields, so they take the extra width.
    grid->AddGrowableCol(1);
    grid->Add(new wxStaticText(this, wxID_ANY, Text("PasswordLabel")), 0, wxALIGN_CENTER_VERTICAL);
    m_password = new wxTextCtrl(this, wxID_ANY, wxEmptyString, wxDefaultPosition, wxSize(240, -1), wxTE_PASSWORD);
    grid->Add(m_password, 1, wxEXPAND);
    if (newKey) {
        grid->Add(new wxStaticText(this, wxID_ANY, Text("PasswordConfirmLabel")), 0, wxALIGN_CENTER_VERTICAL);
        m_confirm = new wxTextCtrl(this, wxID_ANY, wxEmptyString, wxDefaultPosition, wxSize(240, -1), wxTE_PASSWORD);
        grid->Add(m_confirm, 1, wxEXPAND);
    }
    sizer->Add(grid, 0, wxEXPAND | wxLEFT | wxRIGHT, 10);

    m_hint = new wxStaticText(this, wxID_ANY, wxEmptyString);
    m_hint->SetForegroundColour(wxSystemSettings::GetColour(wxSYS_COLOUR_HOTLIGHT));
    sizer->Add(m_hint, 0, wxEXPAND | wxLEFT | wxRIGHT | wxTOP, 10);

    m_ok = new wxButton(this, IdOk, "OK");
    auto* cancel = new wxButton(this, IdCancel, Text("BtnCancel"));
    m_ok->SetDefault();
    // Esc acts like the Cancel button.
    SetEscapeId(IdCancel);
    auto* buttons = new wxBoxSizer(wxHORIZONTAL);
    buttons->AddStretchSpacer();
    buttons->Add(m_ok);
    buttons->AddSpacer(20);
    buttons->Add(cancel);
    buttons->AddStretchSpacer();
    sizer->Add(buttons, 0, wxEXPAND | wxALL, 10);

    // Needs m_ok and m_hint, so it comes after they are made; with both fields empty it disables
    // OK and shows the PasswordEmpty hint.
    UpdateState();
    SetSizerAndFit(sizer);
    m_password->SetFocus();
    Centre(wxBOTH);
}

PasswordDialog::~PasswordDialog()
{
    // A password never taken with TakePassword is cleansed here.
    if (!m_accepted.empty())
        OPENSSL_cleanse(m_accepted.data(), m_accepted.size());
    // The toolkit's copies in the entry buffers go with the text.
    if (m_password)
        m_password->ChangeValue(wxEmptyString);
    if (m_confirm)
        m_confirm->ChangeValue(wxEmptyString);
}

bool PasswordDialog::UpdateState()
{
    wxString password = ValueOf(m_password);
    wxString confirm = ValueOf(m_confirm);
    const char* hint = nullptr;
    // Checks run in order and the first failure names the hint: for a new key, "a" with an empty
    // confirmation gives PasswordConfirmHint, "a" against "b" gives PasswordMismatch.
    if (password.empty())
        hint = "PasswordEmpty";
    else if (m_confirm && confirm.empty())
        hint = "PasswordConfirmHint";
    else if (m_confirm && confirm != password)
        hint = "PasswordMismatch";
    Wipe(password);
    Wipe(confirm);
    const bool acceptable = hint == nullptr;
    m_ok->Enable(acceptable);
    const wxString text = acceptable ? wxString() : TextOrEmpty(hint);
    // The label is set only when its text changes, not on each keystroke.
    if (m_hint->GetLabel() != text)
        m_hint->SetLabel(text);
    return acceptable;
}

void PasswordDialog::OnText(wxCommandEvent& event)
{
    // Text events before the constructor has made m_ok are ignored, since UpdateState needs the
    // button.
    if (m_ok)
        UpdateState();
    event.Skip();
}

void PasswordDialog::OnButton(wxCommandEvent& event)
{
    // EndModal runs only later through CallAfter, so a second click in between is ignored here.
    if (m_finished)
        return;
    if (event.GetId() == IdCancel) {
        Finish(false);
        return;
    }
    // A click that reaches a disabled OK (a scripted one, say) changes
    // nothing: the fields still have to agree.
    if (!UpdateState())
        return;
    wxString password = ValueOf(m_password);
    bool taken = false;
    try {
        const wxScopedCharBuffer utf8 = password.utf8_str();
        m_accepted.assign(utf8.data(), utf8.length());
        // The temporary UTF-8 buffer is overwritten too before it is freed.
        OPENSSL_cleanse(const_cast<char*>(utf8.data()), utf8.length());
        taken = true;
    } catch (...) {
        Log::Error() << "The password can not be taken over.";
    }
    Wipe(password);
    Finish(taken);
}

// The close event is not skipped; Finish ends the modal loop instead.
void PasswordDialog::OnClose(wxCloseEvent&)
{
    // The window's close box is Cancel.
    if (!m_finished)
        Finish(false);
}

void PasswordDialog::Finish(bool accepted)
{
    m_finished = true;
    m_ok_given = accepted;
    // ChangeValue empties the fields without sending a text event, so UpdateState does not run
    // again.
    m_password->ChangeValue(wxEmptyString);
    if (m_confirm)
        m_confirm->ChangeValue(wxEmptyString);
    // Deferred so EndModal runs after the current event handler has returned.
    CallAfter([this, accepted] { EndModal(accepted ? wxID_OK : wxID_CANCEL); });
}

bool PasswordDialog::TakePassword(std::string& password)
{
    // Only once per acceptance: the flag is cleared below, so a second call returns false.
    if (!m_ok_given || m_accepted.empty())
        return false;
    // Copied, not moved: a moved-from short string keeps its characters.
    password = m_accepted;
    OPENSSL_cleanse(m_accepted.data(), m_accepted.size());
    m_accepted.clear();
    m_ok_given = false;
    return true;
}

}  // namespace DuzERA2Lib
