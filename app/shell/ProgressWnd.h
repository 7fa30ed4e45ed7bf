// The waiting window shown while a long operation runs.
//
// GTK allows windows on the main thread only, so the window lives on the main
// thread and the long operation moves instead: RunBusy runs it on a worker
// thread while the main thread shows the window in a nested event loop with
// every other window disabled. Dialogs the operation needs are brought to the
// main thread with UiInvoke.
//
// The window is a child of the program's window (transient for it, so the
// desktop keeps it above that window only), centred on it whenever it shows
// or the frame has moved, and as large as its text needs: long lines wrap,
// nothing is cut, in whatever language the text comes.
#pragma once

#include <functional>
#include <future>
#include <memory>
#include <type_traits>

#include <wx/app.h>
#include <wx/frame.h>
#include <wx/gdicmn.h>
#include <wx/timer.h>

class wxGauge;
class wxPanel;
class wxStaticText;

// Control ids of the window.
inline constexpr int IDC_PROGRESS_TEXT = 133;
inline constexpr int IDC_PROGRESS_BAR = 134;
// Timer period of the visibility test.
inline constexpr int kProgressTimerMs = 500;
inline constexpr int kProgressMarqueeMs = 100;
// The text's width in pixels (at 96 dpi): never narrower than the bar, lines
// wrapped at the wrap width (a word longer than that widens the window).
inline constexpr int kProgressTextMinWidth = 310;
inline constexpr int kProgressTextWrapWidth = 460;

// Set while a long operation shows the progress window.
extern int g_progressBusy;

class CProgressWnd : public wxFrame {
public:
    // `mainFrame` is the window whose being in front lets the progress window
    // show; the progress window is its child and is centred on it.
    explicit CProgressWnd(wxWindow* mainFrame);
    ~CProgressWnd() override;

    // The window's messages: set text, hide, show (bar reset, not activated).
    void SetProgressText(const wxString& text);
    void HideProgressWnd();
    void ShowProgressWnd();

    // The visibility test; public for tests.
    void OnTick();
    // Whether the main frame counts as in front. Replaceable for tests.
    void SetFrontTest(std::function<bool()> test) { m_frontTest = std::move(test); }

    // Bar steps done while busy (a sign that the window is alive).
    long StepCount() const { return m_steps; }
    wxString GetProgressText() const;

private:
    bool FrameInFront() const;
    // Sizes the window to its text, wrapping lines longer than the wrap width.
    void FitToText();
    // Moves the window to the middle of the main frame, kept on its display.
    void CentreOnFrame();
    // Shows (centred) or hides the window, whatever the toolkit last reported.
    void ShowWindow();
    void HideWindow();
    void OnShow(wxShowEvent& event);
    int WrapWidth() const;
    void OnTimer(wxTimerEvent& event);
    void OnMarquee(wxTimerEvent& event);

    wxWindow* m_mainFrame;
    wxPanel* m_panel = nullptr;
    wxStaticText* m_text = nullptr;
    // The text as given; the control holds it wrapped.
    wxString m_label;
    // The frame's rectangle the window was last centred on.
    wxRect m_centredOn;
    // Whether the window was last shown or hidden by this class.
    bool m_shown = false;
    wxGauge* m_gauge = nullptr;
    wxTimer m_timer;
    wxTimer m_marquee;
    std::function<bool()> m_frontTest;
    long m_steps = 0;
};

// The progress window of the main window, when there is one (set by the main
// frame).
CProgressWnd* GetProgressWnd();
void SetProgressWnd(CProgressWnd* wnd);

// Busy cursor, busy flag, show (first call) and the text of string `textId`.
void ShowProgress(unsigned textId);
// Clears the busy flag, hides the window, empties its text, normal cursor.
void HideProgress();

// True while RunBusy runs an operation.
bool IsBusyRunning();

// Runs `fn` on a worker thread while the main thread shows the progress
// window with string `textId`, keeps the window painting in a nested event
// loop and disables every other window. The worker's exception is rethrown
// here. Must be called on the main thread.
void RunBusy(unsigned textId, const std::function<void()>& fn);
// Runs on the main thread after every operation (the main frame carries out
// a close asked for meanwhile).
void SetBusyFinishedHook(std::function<void()> hook);

// Runs `fn` on the main thread and returns its result; called from a
// worker thread it waits until the main thread has run it.
template <typename F>
auto UiInvoke(F&& fn) -> std::invoke_result_t<F>
{
    using R = std::invoke_result_t<F>;
    if (wxIsMainThread())
        return fn();
    auto task = std::make_shared<std::packaged_task<R()>>(std::forward<F>(fn));
    std::future<R> result = task->get_future();
    wxTheApp->CallAfter([task] { (*task)(); });
    return result.get();
}
