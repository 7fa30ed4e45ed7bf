#include "app/shell/ProgressWnd.h"

#include <algorithm>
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

// Floating on its parent makes the toolkit set the window transient for the
// frame; without a title bar of its own, the panel's border outlines it.
CProgressWnd::CProgressWnd(wxWindow* mainFrame)
    : wxFrame(mainFrame, wxID_ANY, wxEmptyString, wxDefaultPosition, wxDefaultSize,
              wxSTAY_ON_TOP | wxFRAME_TOOL_WINDOW | wxFRAME_NO_TASKBAR | wxFRAME_FLOAT_ON_PARENT | wxBORDER_SIMPLE),
      m_mainFrame(mainFrame), m_timer(this), m_marquee(this)
{
    m_panel = new wxPanel(this, wxID_ANY, wxDefaultPosition, wxDefaultSize, wxBORDER_SIMPLE);
    m_text = new wxStaticText(m_panel, IDC_PROGRESS_TEXT, wxEmptyString, wxDefaultPosition, wxDefaultSize,
                              wxALIGN_CENTRE_HORIZONTAL | wxST_NO_AUTORESIZE);
    m_gauge = new wxGauge(m_panel, IDC_PROGRESS_BAR, 100, wxDefaultPosition,
                          wxSize(FromDIP(kProgressTextMinWidth), FromDIP(18)), wxGA_HORIZONTAL | wxGA_SMOOTH);
    auto* sizer = new wxBoxSizer(wxVERTICAL);
    sizer->Add(m_text, 0, wxEXPAND | wxALL, FromDIP(8));
    sizer->Add(m_gauge, 0, wxEXPAND | wxLEFT | wxRIGHT | wxBOTTOM, FromDIP(8));
    m_panel->SetSizer(sizer);
    auto* frameSizer = new wxBoxSizer(wxVERTICAL);
    frameSizer->Add(m_panel, 1, wxEXPAND);
    SetSizer(frameSizer);
    SetCursor(wxCursor(wxCURSOR_WAIT));
    FitToText();

    Bind(wxEVT_SHOW, &CProgressWnd::OnShow, this);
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
    m_label = text;
    FitToText();
    if (m_shown)
        CentreOnFrame();
}

wxString CProgressWnd::GetProgressText() const
{
    return m_label;
}

int CProgressWnd::WrapWidth() const
{
    // Narrower than the wrap width when the frame is: the window stays
    // within the frame where the frame leaves room for the bar.
    int width = FromDIP(kProgressTextWrapWidth);
    if (m_mainFrame)
        width = std::min(width, m_mainFrame->GetClientSize().x - FromDIP(64));
    return std::max(width, FromDIP(kProgressTextMinWidth));
}

void CProgressWnd::FitToText()
{
    // The control does not resize itself: its best size is asked afresh and
    // becomes the least it gets, one line high when it is empty. The toolkit
    // never answers less than the least size it was given, so that goes
    // first, or the window would never shrink after a long text.
    m_text->SetMinSize(wxDefaultSize);
    // Shown as written: the text is no control label with a mnemonic.
    m_text->SetLabelText(m_label);
    m_text->Wrap(WrapWidth());
    m_text->InvalidateBestSize();
    const wxSize best = m_text->GetBestSize();
    m_text->SetMinSize(
        wxSize(std::max(best.x, FromDIP(kProgressTextMinWidth)), std::max(best.y, m_text->GetCharHeight())));
    m_panel->InvalidateBestSize();
    Fit();
    Layout();
    m_panel->Layout();
}

// Only a shown window is moved: a move made while it is hidden can be lost
// when the toolkit maps it again where it was last shown.
void CProgressWnd::CentreOnFrame()
{
    wxWindow* frame = m_mainFrame ? wxGetTopLevelParent(m_mainFrame) : nullptr;
    if (!frame || !m_shown)
        return;
    const wxRect on = frame->GetRect();
    const wxSize size = GetSize();
    wxPoint pos(on.x + (on.width - size.x) / 2, on.y + (on.height - size.y) / 2);
    // A frame reaching past the edge of its display leaves the window on it.
    const int index = wxDisplay::GetFromWindow(frame);
    if (index != wxNOT_FOUND) {
        const wxRect area = wxDisplay(static_cast<unsigned>(index)).GetClientArea();
        pos.x = std::max(area.x, std::min(pos.x, area.GetRight() + 1 - size.x));
        pos.y = std::max(area.y, std::min(pos.y, area.GetBottom() + 1 - size.y));
    }
    m_centredOn = on;
    if (pos != GetPosition())
        Move(pos);
}

void CProgressWnd::ShowWindow()
{
    // The toolkit reports a show late: after a show and a quick hide, the
    // window counts as shown again while it stays hidden, and a show would
    // do nothing. Hidden for the toolkit too, it shows.
    if (!m_shown && IsShown())
        Hide();
    m_shown = true;
    ShowWithoutActivating();
    CentreOnFrame();
}

void CProgressWnd::HideWindow()
{
    m_shown = false;
    Hide();
}

void CProgressWnd::OnShow(wxShowEvent& event)
{
    // The late report of a show that a hide has overtaken: the window is
    // hidden, and counts as hidden again.
    if (event.IsShown() && !m_shown)
        CallAfter([this] {
            if (!m_shown && IsShown())
                Hide();
        });
    event.Skip();
}

void CProgressWnd::HideProgressWnd()
{
    HideWindow();
}

void CProgressWnd::ShowProgressWnd()
{
    m_gauge->SetValue(0);
    ShowWindow();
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
        if (m_shown || IsShown())
            HideWindow();
        return;
    }
    if (FrameInFront()) {
        // The frame may have been moved or resized meanwhile.
        wxWindow* frame = m_mainFrame ? wxGetTopLevelParent(m_mainFrame) : nullptr;
        if (!m_shown)
            ShowWindow();
        else if (frame && frame->GetRect() != m_centredOn)
            CentreOnFrame();
        if (m_mainFrame)
            m_mainFrame->Update();
    } else if (m_shown || IsShown()) {
        HideWindow();
    }
    ++m_steps;
}

void CProgressWnd::OnTimer(wxTimerEvent&)
{
    OnTick();
}

void CProgressWnd::OnMarquee(wxTimerEvent&)
{
    if (g_progressBusy && m_shown) {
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
