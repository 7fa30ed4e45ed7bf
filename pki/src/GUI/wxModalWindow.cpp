/*
 * Runs a wxDialog modally through a wxGUIEventLoop that the dialog creates and keeps itself.
 * ShowModal shows the dialog, disables the other windows with a wxWindowDisabler and blocks in Run
 * until EndModal stores the return code, exits the loop and hides the dialog. IsModal reads
 * m_isShowingModal rather than the base class state, so Show(false) and EndModal agree on whether
 * a loop is active. The disabler is dropped on hide; the loop lives until destruction.
 */
#include "pki/src/GUI/wxModalWindow.h"

#include <wx/app.h>
#include <wx/debug.h>

namespace DuzERA2Lib {

wxModalWindow::wxModalWindow() = default;

wxModalWindow::wxModalWindow(wxWindow* parent, wxWindowID id, const wxString& title, const wxPoint& pos,
                             const wxSize& size, long style, const wxString& name)
    : wxDialog(parent, id, title, pos, size, style, name)
{
}

wxModalWindow::~wxModalWindow()
{
    delete m_windowDisabler;
    m_windowDisabler = nullptr;
    delete m_eventLoop;
    m_eventLoop = nullptr;
}

bool wxModalWindow::Show(bool show)
{
    if (!show) {
        // Other windows come back before this one disappears.
        delete m_windowDisabler;
        m_windowDisabler = nullptr;
        // When the dialog is hidden during a modal run, the run ends with wxID_CANCEL. EndModal's
        // own Hide comes back here with IsModal already false, so this does not recurse.
        if (IsModal())
            EndModal(wxID_CANCEL);
    }
    const bool changed = wxDialog::Show(show);
    if (show)
        InitDialog();
    return changed;
}

int wxModalWindow::ShowModal()
{
    if (IsModal()) {
        wxFAIL_MSG("wxModalWindow:ShowModal called twice");
        // A second call starts no nested loop and answers the code of the run in progress.
        return m_returnCode;
    }
    // A parentless dialog keeps no parent: on GTK a top-level window that
    // exists cannot be moved under another one.
    Show(true);
    m_isShowingModal = true;
    if (m_windowDisabler)
        wxFAIL_MSG("disabling windows twice?");
    else
        m_windowDisabler = new wxWindowDisabler(this);
    // The loop is made once and reused by later ShowModal calls on the same dialog.
    if (!m_eventLoop)
        m_eventLoop = new wxGUIEventLoop;
    // Blocks until EndModal or ExitEventLoop calls Exit on this loop.
    m_eventLoop->Run();
    return m_returnCode;
}

void wxModalWindow::EndModal(int retCode)
{
    if (!m_eventLoop) {
        wxFAIL_MSG("wxModalWindow is not modal");
        return;
    }
    // The code is stored before the double-call check, so a second EndModal still overwrites it.
    m_returnCode = retCode;
    SetReturnCode(retCode);
    if (!IsModal()) {
        wxFAIL_MSG("wxModalWindow:EndModal called twice");
        return;
    }
    m_isShowingModal = false;
    m_eventLoop->Exit(0);
    Hide();
}

void wxModalWindow::YieldEventLoop()
{
    if (m_eventLoop)
        m_eventLoop->Yield(true);
}

void wxModalWindow::ExitEventLoop()
{
    if (m_eventLoop && m_eventLoop->IsRunning())
        m_eventLoop->Exit(0);
}

}  // namespace DuzERA2Lib
