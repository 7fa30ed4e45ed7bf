// The first clean-up dialog: deletes what may go without asking, one
// progress row per object, and tells whether the choose-objects dialog
// should follow.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include <wx/button.h>
#include <wx/font.h>
#include <wx/sizer.h>
#include <wx/stattext.h>

#include "pki/src/GUI/ListBox.h"
#include "pki/src/GUI/wxModalWindow.h"

namespace JexDeleteOldCertLibNS {

class DeleteCert;
class IObjectToDelete;

// Sent by the first idle event; runs the deletion.
wxDECLARE_EVENT(EVT_AUTODELETE_START, wxCommandEvent);

class AutoDelete : public DuzERA2Lib::wxModalWindow {
public:
    enum { IdOk = 5100, IdCancel = 5101 };

    explicit AutoDelete(DeleteCert& context);

    // The modal loop is the dialog's own: nothing is yielded from outside.
    void YieldEventLoop() override { }

    int16_t GetResult() const { return m_result; }
    DuzERA2Lib::NonSelectableListBox* GetProgressList() const { return m_list; }
    wxStaticText* GetResultText() const { return m_resultText; }
    wxStaticText* GetMessage() const { return m_message; }
    wxButton* GetOkButton() const { return m_ok; }

private:
    struct Texts {
        wxString caption;
        wxString message;
        std::wstring loading;
        std::wstring notRemoved;
        wxString success;
        wxString failure;
    };
    AutoDelete(DeleteCert& context, const Texts& texts);
    static Texts LoadTexts(DeleteCert& context);

    void OnButton(wxCommandEvent& event);
    void OnClose(wxCloseEvent& event);
    void OnIdle(wxIdleEvent& event);
    void RunDeletion(wxCommandEvent& event);
    void Run();
    void Process(IObjectToDelete& object);
    void ShowResult();
    void CloseLater();

    DeleteCert& m_context;
    Texts m_texts;
    wxFont m_rowFont;
    wxButton* m_ok = nullptr;
    wxStaticText* m_resultText = nullptr;
    wxStaticText* m_message = nullptr;
    wxBoxSizer* m_mainSizer = nullptr;
    wxBoxSizer* m_buttonSizer = nullptr;
    DuzERA2Lib::NonSelectableListBox* m_list = nullptr;
    bool m_started = false;
    bool m_showNext = false;
    bool m_providerLoaded = false;
    int m_possibleDeleted = 0;
    int16_t m_result = 0;

    wxDECLARE_EVENT_TABLE();
};

}  // namespace JexDeleteOldCertLibNS
