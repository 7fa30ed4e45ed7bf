// Two small modal windows a PIN-pad operation or a text question can use:
// a text-entry dialog (OK/Cancel) and a PIN-pad notice that stays visible
// while the caller goes on.
#pragma once

#include <string>

#include <wx/textctrl.h>

#include "pki/src/GUI/wxModalWindow.h"

namespace DuzERA2Lib {

class TextEntryDialog : public wxModalWindow {
public:
    enum { IdOk = 5100, IdCancel = 5101 };
    TextEntryDialog(wxWindow* parent, const wxString& title, const wxString& prompt);
    // Empty after Cancel.
    const std::wstring& GetResult() const { return m_result; }
    wxTextCtrl* GetTextField() const { return m_text; }

private:
    void OnButton(wxCommandEvent& event);

    wxTextCtrl* m_text = nullptr;
    std::wstring m_result;
    wxDECLARE_EVENT_TABLE();
};

class PinPadNotice : public wxModalWindow {
public:
    PinPadNotice(wxWindow* parent, const wxString& title, const wxString& text);
    bool WasShown() const { return m_shown; }

private:
    void OnIdle(wxIdleEvent& event);

    bool m_shown = false;
    wxDECLARE_EVENT_TABLE();
};

}  // namespace DuzERA2Lib
