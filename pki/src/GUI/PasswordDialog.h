// The password of a strongly protected key of the software key store: set
// for a new key (typed twice), asked for each use of an existing key.
#pragma once

#include <string>

#include <wx/button.h>
#include <wx/stattext.h>
#include <wx/textctrl.h>

#include "pki/src/GUI/wxModalWindow.h"

namespace DuzERA2Lib {

class PasswordDialog : public wxModalWindow {
public:
    enum { IdOk = 5300, IdCancel = 5301 };

    // `container` is named in the prompt; `newKey` asks twice; `wrongBefore`
    // says that the password given just before did not open the key.
    PasswordDialog(wxWindow* parent, const std::wstring& container, bool newKey, bool wrongBefore = false);
    ~PasswordDialog() override;

    bool IsNewKey() const { return m_confirm != nullptr; }
    const std::wstring& GetContainer() const { return m_container; }
    wxTextCtrl* GetPasswordField() const { return m_password; }
    // Null for an existing key.
    wxTextCtrl* GetConfirmField() const { return m_confirm; }
    wxButton* GetOkButton() const { return m_ok; }
    // Says why OK is not yet possible (empty while it is).
    wxStaticText* GetHint() const { return m_hint; }
    // The notice that the password given before was wrong; null when the
    // dialog asks for the first time.
    wxStaticText* GetWrongNotice() const { return m_wrong; }

    // True when the password was accepted: it is moved into `password`
    // (UTF-8) and wiped here. False after Cancel.
    bool TakePassword(std::string& password);

private:
    void OnButton(wxCommandEvent& event);
    void OnText(wxCommandEvent& event);
    void OnClose(wxCloseEvent& event);
    // Enables OK and sets the hint; true when the fields may be accepted.
    bool UpdateState();
    void Finish(bool accepted);

    std::wstring m_container;
    wxTextCtrl* m_password = nullptr;
    wxTextCtrl* m_confirm = nullptr;
    wxStaticText* m_hint = nullptr;
    wxStaticText* m_wrong = nullptr;
    wxButton* m_ok = nullptr;
    std::string m_accepted;
    bool m_finished = false;
    bool m_ok_given = false;
    wxDECLARE_EVENT_TABLE();
};

}  // namespace DuzERA2Lib
