// Base of the library's dialogs: a wxDialog that runs a modal event loop of
// its own, so it behaves the same whether the library or the host owns the
// toolkit.
#pragma once

#include <wx/dialog.h>
#include <wx/evtloop.h>
#include <wx/utils.h>

namespace DuzERA2Lib {

class wxModalWindow : public wxDialog {
public:
    wxModalWindow();
    wxModalWindow(wxWindow* parent, wxWindowID id, const wxString& title, const wxPoint& pos = wxDefaultPosition,
                  const wxSize& size = wxDefaultSize, long style = wxDEFAULT_DIALOG_STYLE,
                  const wxString& name = wxASCII_STR(wxDialogNameStr));
    ~wxModalWindow() override;

    bool Show(bool show = true) override;
    int ShowModal() override;
    void EndModal(int retCode) override;
    bool IsModal() const override { return m_isShowingModal; }
    // Lets the modal loop process pending events (non-recursive yield).
    virtual void YieldEventLoop();
    // Asks the running modal loop to exit with 0.
    void ExitEventLoop();

    int GetModalReturnCode() const { return m_returnCode; }

private:
    wxWindowDisabler* m_windowDisabler = nullptr;
    wxEventLoopBase* m_eventLoop = nullptr;
    bool m_isShowingModal = false;
    int m_returnCode = 0;
};

}  // namespace DuzERA2Lib
