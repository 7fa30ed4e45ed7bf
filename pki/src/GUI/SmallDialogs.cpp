/*
 * Two modal windows built on wxModalWindow: a text question whose answer is read from GetResult
 * once the modal loop ends, and a PIN-pad notice that leaves its event loop at the first idle
 * event, so its caller goes on while the notice stays on screen.
 */
#include "pki/src/GUI/SmallDialogs.h"

#include <wx/button.h>
#include <wx/stockitem.h>
#include <wx/sizer.h>
#include <wx/stattext.h>

#include "pki/src/framework/Logger.h"

namespace DuzERA2Lib {

// clang-format off
wxBEGIN_EVENT_TABLE(TextEntryDialog, wxModalWindow)
    EVT_BUTTON(TextEntryDialog::IdOk, TextEntryDialog::OnButton)
    EVT_BUTTON(TextEntryDialog::IdCancel, TextEntryDialog::OnButton)
wxEND_EVENT_TABLE()
// clang-format on

TextEntryDialog::TextEntryDialog(wxWindow* parent, const wxString& title, const wxString& prompt)
    : wxModalWindow(parent, wxID_ANY, title)
{
    auto* sizer = new wxBoxSizer(wxVERTICAL);
    sizer->Add(new wxStaticText(this, wxID_ANY, prompt), 0, wxALL, 10);
    m_text = new wxTextCtrl(this, wxID_ANY);
    sizer->Add(m_text, 0, wxEXPAND | wxLEFT | wxRIGHT, 10);
    auto* buttons = new wxBoxSizer(wxHORIZONTAL);
    buttons->AddStretchSpacer();
    buttons->Add(new wxButton(this, IdOk, "OK"));
    buttons->AddSpacer(20);
    buttons->Add(new wxButton(this, IdCancel, wxGetStockLabel(wxID_CANCEL)));
    buttons->AddStretchSpacer();
    sizer->Add(buttons, 0, wxEXPAND | wxALL, 10);
    SetSizerAndFit(sizer);
    Centre(wxBOTH);
}

void TextEntryDialog::OnButton(wxCommandEvent& event)
{
    // Cancel empties the field first, so the result is empty; both buttons end with code 0, so
    // only the result tells the answer.
    if (event.GetId() == IdCancel)
        m_text->Clear();
    m_result = m_text->GetValue().ToStdWstring();
    CallAfter([this] { EndModal(0); });
}

// clang-format off
wxBEGIN_EVENT_TABLE(PinPadNotice, wxModalWindow)
    EVT_IDLE(PinPadNotice::OnIdle)
wxEND_EVENT_TABLE()
// clang-format on

PinPadNotice::PinPadNotice(wxWindow* parent, const wxString& title, const wxString& text)
    : wxModalWindow(parent, wxID_ANY, title)
{
    auto* sizer = new wxBoxSizer(wxVERTICAL);
    sizer->Add(new wxStaticText(this, wxID_ANY, text), 0, wxALL, 20);
    SetSizerAndFit(sizer);
    Centre(wxBOTH);
}

void PinPadNotice::OnIdle(wxIdleEvent& event)
{
    // After the first idle event the flag is set and later idle events go on to default handling.
    if (m_shown) {
        event.Skip();
        return;
    }
    Log::Debug() << "PinPad dialog is showen exiting main event loop. Interaction with dialog is not possible (but "
                    "also not required).";
    // The first idle event comes once the notice runs its loop; leaving the loop then returns
    // control to the caller while the window stays visible.
    ExitEventLoop();
    m_shown = true;
}

}  // namespace DuzERA2Lib
