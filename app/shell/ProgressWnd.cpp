#include "app/shell/ProgressWnd.h"

#include <atomic>
#include <exception>
#include <thread>

#include <wx/display.h>
#include <wx/evtloop.h>
#include <wx/gauge.h>
#include <wx/panel.h>
#include <wx/sizer.h>
#include <wx/stattext.h>
#include <wx/utils.h>

#include "app/shell/Messages.h"

int g_progressBusy = 0;

namespace {

CProgressWnd* g_progressWnd = nullptr;
std::atomic<bool> g_busyRunning{false};
std::function<void()> g_busyFinishedHook;
int g_waitCursorDepth = 0;

}  // namespace

CProgressWnd::CProgressWnd(wxWindow* mainFrame)
    : wxFrame(mainFrame, wxID_ANY, wxEmptyString, wxDefaultPosition, wxDefaultSize,
              wxSTAY_ON_TOP | wxFRAME_TOOL_WINDOW | wxFRAME_NO_TASKBAR | wxFRAME_FLOAT_ON_PARENT | wxBORDER_SIMPLE),
      m_mainFrame(mainFrame), m_timer(this), m_marquee(this)
{
    auto* panel = new wxPanel(this);
    m_text = new wxStaticText(panel, IDC_PROGRESS_TEXT, wxEmptyString, wxDefaultPosition, wxSize(310, -1),
                              wxALIGN_CENTRE_HORIZONTAL | wxST_NO_AUTORESIZE);
    m_gauge =
        new wxGauge(panel, IDC_PROGRESS_BAR, 100, wxDefaultPosition, wxSize(310, 18), wxGA_HORIZONTAL | wxGA_SMOOTH);
    auto* sizer = new wxBoxSizer(wxVERTICAL);
    sizer->Add(m_text, 0, wxEXPAND | wxALL, 8);
    sizer->Add(m_gauge, 0, wxEXPAND | wxLEFT | wxRIGHT | wxBOTTOM, 8);
    panel->SetSizer(sizer);
    auto* frameSizer = new wxBoxSizer(wxVERTICAL);
    frameSizer->Add(panel, 1, wxEXPAND);
    SetSizerAndFit(frameSizer);
    SetCursor(wxCursor(wxCURSOR_WAIT));

    // Centred on the screen, then 150 pixels up when there is room for it.
    Centre(wxBOTH);
    const wxPoint pos = GetPosition();
    if (pos.y > 150)
        Move(pos.x, pos.y - 150);

    Bind(wxEVT_TIMER, &CProgressWnd::OnTimer, this, m_timer.GetId());
    Bind(wxEVT_TIMER, &CProgressWnd::OnMarquee, this, m_marquee.GetId());
    m_timer.Start(kProgressTimerMs);
    m_marquee.Start(kProgressMarqueeMs);
}

CProgressWnd::~CProgressWnd()
{
    m_timer.Stop();
    m_marquee.Stop();
    if (g_progressWnd == this)
        g_progressWnd = nullptr;
}

void CProgressWnd::SetProgressText(const wxString& text)
{
    m_text->SetLabel(text);
}

wxString CProgressWnd::GetProgressText() const
{
    return m_text->GetLabel();
}

void CProgressWnd::HideProgressWnd()
{
    Hide();
}

void CProgressWnd::ShowProgressWnd()
{
    m_gauge->SetValue(0);
    ShowWithoutActivating();
    Update();
}

bool CProgressWnd::FrameInFront() const
{
    if (m_frontTest)
        return m_frontTest();
    // Another of our own windows in front (a library dialog, a message box)
    // hides the progress window; so does another application.
    if (!wxTheApp->IsActive())
        return false;
    wxWindow* active = wxGetActiveWindow();
    if (!active)
        return true;
    wxWindow* top = wxGetTopLevelParent(active);
    return top == m_mainFrame || top == this;
}

void CProgressWnd::OnTick()
{
    if (!g_progressBusy) {
        // A show that the toolkit carried out late must not outlive the
        // operation.
        if (IsShown())
            Hide();
        return;
    }
    if (FrameInFront()) {
        if (!IsShown())
            ShowWithoutActivating();
        if (m_mainFrame)
            m_mainFrame->Update();
    } else if (IsShown()) {
        Hide();
    }
    ++m_steps;
}

void CProgressWnd::OnTimer(wxTimerEvent&)
{
    OnTick();
}

void CProgressWnd::OnMarquee(wxTimerEvent&)
{
    if (g_progressBusy && IsShown()) {
        m_gauge->Pulse();
        ++m_steps;
    }
}

CProgressWnd* GetProgressWnd()
{
    return g_progressWnd;
}

void SetProgressWnd(CProgressWnd* wnd)
{
    g_progressWnd = wnd;
}

void ShowProgress(unsigned textId)
{
    if (!wxTheApp || !wxTheApp->GetTopWindow())
        return;
    ++g_waitCursorDepth;
    wxBeginBusyCursor();
    CProgressWnd* wnd = g_progressWnd;
    if (!g_progressBusy) {
        g_progressBusy = 1;
        if (wnd)
            wnd->ShowProgressWnd();
    }
    if (wnd)
        wnd->SetProgressText(LoadResString(textId));
}

void HideProgress()
{
    CProgressWnd* wnd = g_progressWnd;
    if (!wxTheApp || !wxTheApp->GetTopWindow() || !wnd)
        return;
    g_progressBusy = 0;
    wnd->HideProgressWnd();
    wnd->SetProgressText(wxEmptyString);
    // Balanced against ShowProgress; a hide without a show changes nothing.
    if (g_waitCursorDepth > 0) {
        --g_waitCursorDepth;
        wxEndBusyCursor();
    }
}

bool IsBusyRunning()
{
    return g_busyRunning.load();
}

void SetBusyFinishedHook(std::function<void()> hook)
{
    g_busyFinishedHook = std::move(hook);
}

void RunBusy(unsigned textId, const std::function<void()>& fn)
{
    if (g_busyRunning.exchange(true)) {
        // Never nested: the inner operation runs where it is.
        fn();
        return;
    }
    std::exception_ptr error;
    {
        ShowProgress(textId);
        wxWindowDisabler disabler(static_cast<wxWindow*>(g_progressWnd));
        wxGUIEventLoop loop;
        std::atomic<bool> done{false};
        std::thread worker([&] {
            try {
                fn();
            } catch (...) {
                error = std::current_exception();
            }
            done = true;
            wxTheApp->CallAfter([&loop] {
                if (loop.IsRunning())
                    loop.Exit();
            });
            wxWakeUpIdle();
        });
        while (!done.load()) {
            if (!loop.IsRunning())
                loop.Run();
            // Run returns once the worker's "done" arrived (or, rarely, when
            // a dialog's own loop ended it first): loop again until done.
        }
        worker.join();
        // A "done" that arrived while the loop was not running is dropped by
        // the check in the lambda.
        wxTheApp->ProcessPendingEvents();
    }
    HideProgress();
    g_busyRunning = false;
    if (g_busyFinishedHook)
        g_busyFinishedHook();
    if (error)
        std::rethrow_exception(error);
}
