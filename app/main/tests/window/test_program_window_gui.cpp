// The whole program under a display, as a user meets it with the built-in
// settings: a stored renewal sent to a registration server that accepts and
// never answers (the window stays alive under the progress window, a click
// made meanwhile is dropped, the error is shown at the end), page-script
// messages as the program's own message boxes, the home page's layout
// after Refresh and Home, and the progress window's place and size. Message
// boxes are answered by script; everything else is the program's own.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtk/gtk.h>
#include <wx/timer.h>
#include <wx/webview.h>

#include "app/html/raclient/RaClient.h"
#include "app/html/tests/SilentServer.h"
#include "app/main/tests/ProgramDriver.h"
#include "app/main/tests/window/ScreenClick.h"
#include "app/shell/Configuration.h"
#include "app/shell/FrameView.h"
#include "app/shell/Messages.h"
#include "app/shell/ProgressWnd.h"
#include "app/shell/TConfig.h"

namespace {

using namespace programtest;

// Gives late events (a replayed click, a second navigation) their chance.
void Settle()
{
    PumpUntil([] { return false; }, std::chrono::milliseconds(1500));
}

// The program with the built-in settings; each test begins on the home page.
class ProgramWindow : public ProgramFixture {
protected:
    void SetUp() override
    {
        ProgramFixture::SetUp();
        if (HasFatalFailure())
            return;
        WebView().Bind(wxEVT_WEBVIEW_LOADED, &ProgramWindow::OnLoaded, this);
        frame->GetView()->Go2Res(L"home.htm", false);
        ASSERT_TRUE(WaitForPage(L"home.htm"));
    }
    void TearDown() override { WebView().Unbind(wxEVT_WEBVIEW_LOADED, &ProgramWindow::OnLoaded, this); }

    void OnLoaded(wxWebViewEvent& event)
    {
        ++loads;
        event.Skip();
    }
    // A page load after `before` loads, its binding done.
    bool WaitForLoad(int before)
    {
        return PumpUntil([&] { return loads > before && !CJexUlventView::IsInPageCall(); });
    }
    // The screen point in the middle of an element of the page.
    wxPoint ScreenPointOf(const std::string& id)
    {
        const std::wstring xy = JsValue("(function () { var r = document.getElementById('" + id +
                                        "').getBoundingClientRect();"
                                        " return Math.round(r.left + r.width / 2) + ',' +"
                                        " Math.round(r.top + r.height / 2); })()");
        const auto comma = xy.find(L',');
        if (comma == std::wstring::npos)
            return wxDefaultPosition;
        return WebView().ClientToScreen(wxPoint(std::stoi(xy.substr(0, comma)), std::stoi(xy.substr(comma + 1))));
    }

    int loads = 0;
};

// ---- The start page ----------------------------------------------------------

// The web view is hidden while it holds its initial blank page and shown once
// the start page has loaded and its page code has run, so it is painted once,
// as that code left it.
TEST_F(ProgramWindow, StartPageIsShownOnceItsPageCodeHasRun)
{
    EXPECT_TRUE(s_start.hiddenBeforeFirstPage);
    EXPECT_EQ(s_start.shownCount, 1);
    EXPECT_EQ(s_start.pageWhenShown.substr(s_start.pageWhenShown.rfind(L'/') + 1), L"home.htm");
    EXPECT_FALSE(s_start.pageCodeRunningWhenShown);
    EXPECT_NE(s_start.logWhenShown.find("OnDocumentComplete() url res:"), std::string::npos) << s_start.logWhenShown;
    EXPECT_NE(s_start.logWhenShown.find("/home.htm, set"), std::string::npos) << s_start.logWhenShown;
    EXPECT_TRUE(WebView().IsShown());
}

// ---- Sending to a registration server that never answers ----------------------

// The registration server's address points at the silent server; the
// client's time limits are shortened for the test (the program's own stay).
class SilentRegistrationServer {
public:
    explicit SilentRegistrationServer(long limitMs)
    {
        RaTransport transport;
        transport.connectTo = server.ConnectTo("ra.example.test");
        transport.connectTimeoutMs = limitMs;
        transport.totalTimeoutMs = limitMs;
        RaClient::SetTransport(transport);
        TConfig& config = *GetConfiguration();
        m_qualified = config.m_raUrlQualified;
        config.m_raUrlQualified = L"https://ra.example.test/ra/renew";
    }
    ~SilentRegistrationServer()
    {
        RaClient::SetTransport(RaTransport());
        GetConfiguration()->m_raUrlQualified = m_qualified;
    }
    SilentServer server;

private:
    std::wstring m_qualified;
};

// What the main thread saw while the send ran.
struct WhileSending {
    int ticks = 0;  // timer events handled on the main thread
    bool progressShown = false;
    bool frameDisabled = false;
    std::wstring progressText;
    long firstSteps = -1;
    long lastSteps = -1;
};

TEST_F(ProgramWindow, StoredRenewalSentToASilentServerKeepsTheWindowAlive)
{
    SilentRegistrationServer ra(8000);
    const fs::path file = dir / "stored.req";
    std::ofstream(file, std::ios::binary) << "q-----BEGIN PKCS7-----\nMIIBAAAA\n-----END PKCS7-----\n";

    // Home, the stored-request link, the file named, its review.
    Js("document.querySelector('a[href=\"URL_LOAD_REQUEST\"]').click(); 1");
    ASSERT_TRUE(WaitForPage(L"selrequest.htm")) << Narrow(Page());
    SetField(L"certrenewreq", file.wstring());
    Js("document.getElementById('btnContinue').click(); 1");
    ASSERT_TRUE(WaitForPage(L"sendcert_review.htm")) << Narrow(Page()) << Narrow(Boxes());

    // The main thread is watched while the send runs.
    CProgressWnd* progress = frame->GetProgressWindow();
    ASSERT_NE(progress, nullptr);
    WhileSending seen;
    wxTimer watch;
    watch.Bind(wxEVT_TIMER, [&](wxTimerEvent&) {
        if (!IsBusyRunning())
            return;
        ++seen.ticks;
        seen.progressShown = seen.progressShown || progress->IsShown();
        seen.frameDisabled = seen.frameDisabled || !frame->IsEnabled();
        seen.progressText = progress->GetProgressText().ToStdWstring();
        if (seen.firstSteps < 0)
            seen.firstSteps = progress->StepCount();
        seen.lastSteps = progress->StepCount();
    });
    watch.Start(20);

    // The user clicks "Send request" with the mouse, and clicks it again
    // once the server has the connection: that click comes from a thread of
    // its own, whatever the main thread is doing.
    const wxPoint button = ScreenPointOf("btnSend");
    std::atomic<bool> stop{false}, clickedMeanwhile{false};
    std::thread impatientUser([&] {
        while (!stop && ra.server.Accepted() == 0)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        if (!stop)
            clickedMeanwhile = ClickAtScreenPoint(button.x, button.y);
    });
    struct Join {
        std::atomic<bool>& stop;
        std::thread& thread;
        ~Join()
        {
            stop = true;
            thread.join();
        }
    } join{stop, impatientUser};
    // Other windows on a shared display may cover the frame: the first click
    // counts once the server saw the connection it starts.
    for (int attempt = 0; attempt < 5 && ra.server.Accepted() == 0; ++attempt) {
        frame->Raise();
        PumpUntil([] { return false; }, std::chrono::milliseconds(300));
        ASSERT_TRUE(ClickAtScreenPoint(button.x, button.y));
        PumpUntil([&] { return ra.server.Accepted() > 0; }, std::chrono::seconds(5));
    }
    ASSERT_EQ(ra.server.Accepted(), 1) << "the mouse never reached the button" << LogTail();

    // The send ends with the client's time limit; the closing page shows
    // the error.
    ASSERT_TRUE(PumpUntil([&] {
        return clickedMeanwhile && !IsBusyRunning() && Page() == L"appendix.htm" && !CJexUlventView::IsInPageCall();
    })) << Narrow(Page())
        << LogTail();
    Settle();
    watch.Stop();

    EXPECT_TRUE(seen.progressShown);
    EXPECT_TRUE(seen.frameDisabled);
    EXPECT_EQ(seen.progressText, L"Sending the renewal request to the registration server...");
    // The main thread kept handling events, the progress bar kept moving.
    EXPECT_GE(seen.ticks, 10);
    EXPECT_GT(seen.lastSteps, seen.firstSteps);
    // The click made meanwhile went nowhere: no second send, no other page.
    EXPECT_EQ(ra.server.Accepted(), 1);
    EXPECT_EQ(Page(), L"appendix.htm");
    EXPECT_TRUE(frame->IsEnabled());
    EXPECT_FALSE(progress->IsShown());
    const std::wstring message = JsValue("document.getElementById('REQ_SEND_RA_MSG').textContent");
    EXPECT_NE(message.find(L"Error in HTTPS connection."), std::wstring::npos) << Narrow(message);
    EXPECT_NE(message.find(L"Library error number: 12002"), std::wstring::npos) << Narrow(message);
    EXPECT_EQ(frame->Request().m_req.m_done, 0);
    EXPECT_TRUE(boxes.Boxes().empty()) << Narrow(Boxes());
}

// ---- The progress window ---------------------------------------------------------

// The texts the progress window shows: every text the program gives it (its
// string table has them in English), and lines as a Czech or Slovak text
// brings them: longer, with diacritics, one with a word longer than a
// wrapped line and one of several lines.
std::vector<std::wstring> ProgressTexts()
{
    std::vector<std::wstring> texts;
    for (const unsigned id : {33034u, 33072u, 33073u, 33074u, 33104u, 33147u, 33501u})
        texts.push_back(LoadResString(id));
    texts.push_back(L"Odesílání žádosti o obnovení certifikátu na server registrační autority...");
    texts.push_back(L"Odosielanie žiadosti o obnovenie certifikátu na server registračnej autority...");
    texts.push_back(L"Načítání uložené žádosti ze souboru "
                    L"/home/uživatel/Dokumenty/žádosti-o-certifikát/obnovení-kvalifikovaného-certifikátu.req ...");
    texts.push_back(L"Prebieha import žiadosti o certifikát ...\nČakajte, prosím.");
    return texts;
}

class ProgressWindow : public ProgramWindow {
protected:
    void SetUp() override
    {
        ProgramWindow::SetUp();
        if (HasFatalFailure())
            return;
        progress = frame->GetProgressWindow();
        ASSERT_NE(progress, nullptr);
        // Whether another window of the shared display is in front is not
        // what these tests look at.
        progress->SetFrontTest([] { return true; });
        kept = frame->GetRect();
    }
    void TearDown() override
    {
        HideProgress();
        if (progress)
            progress->SetFrontTest(nullptr);
        frame->SetSize(kept);
        PumpUntil([&] { return OnDisplay(frame) == kept; }, std::chrono::seconds(5));
        ProgramWindow::TearDown();
    }
    // Where the display has a top-level window, whatever the toolkit's
    // object believes.
    static wxRect OnDisplay(wxWindow* window)
    {
        GdkRectangle r{-1, -1, 0, 0};
        if (GdkWindow* gdk = gtk_widget_get_window(window->GetHandle()))
            gdk_window_get_frame_extents(gdk, &r);
        return wxRect(r.x, r.y, r.width, r.height);
    }
    // The toolkit has the window on the screen, whatever the object says.
    bool OnScreen() { return gtk_widget_get_mapped(progress->GetHandle()); }
    static bool Centred(const wxRect& rect, const wxRect& on)
    {
        return std::abs((rect.x + rect.width / 2) - (on.x + on.width / 2)) <= 2 &&
               std::abs((rect.y + rect.height / 2) - (on.y + on.height / 2)) <= 2;
    }
    // The display has carried out what the program asked of both windows.
    bool Settled()
    {
        return PumpUntil(
            [&] { return OnDisplay(progress) == progress->GetRect() && OnDisplay(frame) == frame->GetRect(); },
            std::chrono::seconds(5));
    }
    // The window's middle is the frame's, within a pixel or two of rounding.
    void ExpectCentred()
    {
        EXPECT_TRUE(Settled()) << Describe();
        EXPECT_TRUE(Centred(OnDisplay(progress), OnDisplay(frame))) << Describe();
    }
    // The text control is as large as its text asks, and the window shows
    // the whole control.
    void ExpectWholeText(const std::wstring& text)
    {
        EXPECT_EQ(progress->GetProgressText().ToStdWstring(), text);
        wxWindow* control = progress->FindWindow(IDC_PROGRESS_TEXT);
        ASSERT_NE(control, nullptr);
        control->InvalidateBestSize();
        const wxSize best = control->GetBestSize();
        const wxSize client = control->GetClientSize();
        EXPECT_LE(best.x, client.x) << Narrow(text) << Describe();
        EXPECT_LE(best.y, client.y) << Narrow(text) << Describe();
        wxWindow* panel = control->GetParent();
        EXPECT_TRUE(wxRect(panel->GetClientSize()).Contains(control->GetRect())) << Narrow(text) << Describe();
        EXPECT_TRUE(wxRect(progress->GetClientSize()).Contains(panel->GetRect())) << Narrow(text) << Describe();
    }
    std::string Describe()
    {
        auto rect = [](const wxRect& r) {
            return std::to_string(r.x) + "," + std::to_string(r.y) + " " + std::to_string(r.width) + "x" +
                   std::to_string(r.height);
        };
        wxWindow* control = progress->FindWindow(IDC_PROGRESS_TEXT);
        return "\nframe " + rect(OnDisplay(frame)) + ", progress " + rect(OnDisplay(progress)) +
               " (its object: " + rect(progress->GetRect()) + "), text " +
               (control ? rect(control->GetRect()) + ", best " + std::to_string(control->GetBestSize().x) + "x" +
                              std::to_string(control->GetBestSize().y)
                        : std::string("none"));
    }

    CProgressWnd* progress = nullptr;
    wxRect kept;
};

// The desktop sees the progress window as the frame's child: it is
// transient for the frame, so it stays with it and above it only.
TEST_F(ProgressWindow, IsTheFramesChild)
{
    EXPECT_EQ(progress->GetParent(), frame);
    EXPECT_EQ(gtk_window_get_transient_for(GTK_WINDOW(progress->GetHandle())), GTK_WINDOW(frame->GetHandle()));
}

// Each text shows whole in a window centred on the frame: on the frame as it
// is and on a narrow one, where long lines wrap sooner. After the longest
// the window is as small again as before.
TEST_F(ProgressWindow, IsCentredOnTheFrameAndShowsEveryTextWhole)
{
    for (const wxRect on : {wxRect(wxPoint(60, 40), kept.GetSize()), wxRect(400, 200, 420, 500)}) {
        const wxSize size = on.GetSize();
        SCOPED_TRACE("frame " + std::to_string(size.x) + "x" + std::to_string(size.y));
        frame->SetSize(on);
        ASSERT_TRUE(PumpUntil([&] { return OnDisplay(frame) == on; }, std::chrono::seconds(5))) << Describe();
        ShowProgress(33034);
        ASSERT_TRUE(PumpUntil([&] { return OnScreen(); })) << Describe();
        ASSERT_TRUE(Settled()) << Describe();
        const wxSize first = OnDisplay(progress).GetSize();
        for (const std::wstring& text : ProgressTexts()) {
            progress->SetProgressText(text);
            ExpectCentred();
            ExpectWholeText(text);
        }
        progress->SetProgressText(LoadResString(33034));
        ExpectCentred();
        EXPECT_EQ(OnDisplay(progress).GetSize(), first) << Describe();
        HideProgress();
        EXPECT_FALSE(progress->IsShown());
        EXPECT_FALSE(OnScreen());
    }
}

// The text the program gives while a renewal is sent, shown as the program
// shows it; the window follows the frame when the frame is moved meanwhile.
TEST_F(ProgressWindow, FollowsTheFrameWhileShown)
{
    const wxRect on(30, 20, 800, 600);
    frame->SetSize(on);
    ASSERT_TRUE(PumpUntil([&] { return OnDisplay(frame) == on; }, std::chrono::seconds(5))) << Describe();
    ShowProgress(33501);
    ASSERT_TRUE(PumpUntil([&] { return OnScreen(); })) << Describe();
    ExpectCentred();
    ExpectWholeText(L"Sending the renewal request to the registration server...");

    frame->Move(200, 150);
    ASSERT_TRUE(PumpUntil([&] { return Centred(OnDisplay(progress), OnDisplay(frame)); })) << Describe();
    EXPECT_TRUE(OnScreen());
}

// The start sequence shows the window and hides it again at once, and the
// toolkit reports that first show only after the hide. Run as CTest runs
// it (a program of its own), this is the first operation after the start:
// the window is on the screen for it all the same.
TEST_F(ProgressWindow, ShowsForTheFirstOperationAfterTheStart)
{
    ShowProgress(33501);
    ASSERT_TRUE(PumpUntil([&] { return OnScreen(); }, std::chrono::seconds(5))) << Describe();
    ExpectCentred();
    ExpectWholeText(L"Sending the renewal request to the registration server...");
    HideProgress();
    EXPECT_FALSE(OnScreen());
    EXPECT_TRUE(PumpUntil([&] { return !progress->IsShown(); }, std::chrono::seconds(5)));
}

// ---- Page-script messages -------------------------------------------------------

TEST_F(ProgramWindow, PageScriptMessagesAreTheProgramsMessageBoxes)
{
    EXPECT_EQ(wxTheApp->GetAppDisplayName().ToStdWstring(), L"Jex Ulvent");

    // The renewal choice refuses Continue without a certificate: its alert.
    frame->GetView()->Go2Res(L"selcert_renew.htm", false);
    ASSERT_TRUE(WaitForPage(L"selcert_renew.htm"));
    Js("document.getElementById('btnContinue').click(); 1");
    ASSERT_TRUE(PumpUntil([&] { return !boxes.Boxes().empty(); })) << LogTail();
    ASSERT_EQ(boxes.Boxes().size(), 1u) << Narrow(Boxes());
    EXPECT_EQ(boxes.Boxes()[0].text, L"Certificate is not selected for renewal.");
    EXPECT_EQ(boxes.Boxes()[0].caption, L"Jex Ulvent");
    EXPECT_EQ(boxes.Boxes()[0].type, MB_OK | MB_ICONEXCLAMATION);
    Settle();
    EXPECT_EQ(Page(), L"selcert_renew.htm");

    // A confirm asks with OK and Cancel; the answer reaches the script.
    boxes.Clear();
    boxes.ScriptAnswer(IDOK);
    boxes.ScriptAnswer(IDCANCEL);
    EXPECT_EQ(JsValue("String(confirm('Delete the key?\\nIt cannot be undone.'))"), L"true");
    EXPECT_EQ(JsValue("String(confirm('Delete the key?\\nIt cannot be undone.'))"), L"false");
    ASSERT_EQ(boxes.Boxes().size(), 2u) << Narrow(Boxes());
    for (const auto& box : boxes.Boxes()) {
        EXPECT_EQ(box.text, L"Delete the key?\nIt cannot be undone.");
        EXPECT_EQ(box.caption, L"Jex Ulvent");
        EXPECT_EQ(box.type, MB_OKCANCEL | MB_ICONQUESTION);
    }

    // The program's own message boxes carry the same name.
    boxes.Clear();
    frame->GetView()->Go2Res(L"selrequest.htm", false);
    ASSERT_TRUE(WaitForPage(L"selrequest.htm"));
    Js("document.getElementById('certrenewreq').value = '/nonexistent/stored.req'; "
       "document.getElementById('btnContinue').click(); 1");
    ASSERT_TRUE(PumpUntil([&] { return !boxes.Boxes().empty(); })) << LogTail();
    EXPECT_EQ(boxes.Boxes()[0].text.rfind(L"The stored renewal request /nonexistent/stored.req cannot be read.", 0), 0u)
        << Narrow(Boxes());
    EXPECT_EQ(boxes.Boxes()[0].caption, L"Jex Ulvent");
}

// ---- The home page's layout -----------------------------------------------------

// Where the home page's blocks are, in pixels of the page.
struct HomeLayout {
    int table = 0;         // width of the page's tables
    int newRequests = 0;   // width of the new-request cell
    int stored = 0;        // width of the cell of the stored request
    int links = 0;         // width of the cell of the useful links
    int newBottom = 0;     // bottom of the new-request block, content included
    int belowTop = 0;      // top of the table below it
    int longestLines = 0;  // lines of the most wrapped heading or link below
};

bool operator==(const HomeLayout& a, const HomeLayout& b)
{
    return a.table == b.table && a.newRequests == b.newRequests && a.stored == b.stored && a.links == b.links &&
           a.newBottom == b.newBottom && a.belowTop == b.belowTop && a.longestLines == b.longestLines;
}

std::ostream& operator<<(std::ostream& out, const HomeLayout& l)
{
    return out << "table " << l.table << ", new requests " << l.newRequests << ", stored " << l.stored << ", links "
               << l.links << ", new block bottom " << l.newBottom << ", table below at " << l.belowTop
               << ", most lines " << l.longestLines;
}

class HomePage : public ProgramWindow {
protected:
    HomeLayout Measure()
    {
        const std::wstring text = JsValue(
            "(function () {"
            " var cell = function (id) { return document.getElementById(id).closest('td'); };"
            " var lines = function (e) { var s = getComputedStyle(e);"
            "   var line = parseFloat(s.lineHeight) || 1.2 * parseFloat(s.fontSize);"
            "   return Math.round(e.getBoundingClientRect().height / line); };"
            " var block = document.getElementById('ULVENT_B');"
            " var stored = cell('R_B');"
            " var links = stored.nextElementSibling;"
            " var most = 0;"
            " stored.closest('table').querySelectorAll('h3, a').forEach(function (e) {"
            "   most = Math.max(most, lines(e)); });"
            " return [stored.closest('table').offsetWidth, cell('ULVENT_B').offsetWidth, stored.offsetWidth,"
            "   links.offsetWidth,"
            "   Math.round(block.getBoundingClientRect().top + Math.max(block.scrollHeight, block.offsetHeight)),"
            "   Math.round(stored.closest('table').getBoundingClientRect().top), most].join(' ');"
            "})()");
        HomeLayout l;
        std::istringstream in(Narrow(text));
        in >> l.table >> l.newRequests >> l.stored >> l.links >> l.newBottom >> l.belowTop >> l.longestLines;
        return l;
    }
    // The frame's toolbar command (Refresh or Home), as the user gives it;
    // true once the home page is loaded again and bound.
    bool Command(int id)
    {
        const int before = loads;
        wxCommandEvent event(wxEVT_MENU, id);
        frame->GetEventHandler()->ProcessEvent(event);
        return WaitForLoad(before) && Page() == L"home.htm";
    }
    // As the page designs it: the new requests above the stored request and
    // the links, these two side by side, each wide enough to keep its
    // headings and links on one line.
    static void ExpectDesigned(const HomeLayout& l)
    {
        ASSERT_GT(l.table, 0) << l;
        EXPECT_GE(l.stored * 100, l.table * 40) << l;
        EXPECT_GE(l.links * 100, l.table * 40) << l;
        EXPECT_EQ(l.longestLines, 1) << l;
        EXPECT_LE(l.newBottom, l.belowTop) << l;
    }
};

TEST_F(HomePage, LayoutStaysAfterRefreshAndHome)
{
    // With the built-in settings no renewal is offered: the new requests
    // take the whole width.
    EXPECT_NE(JsValue("document.getElementById('RENEW_B').className").find(L"hidden_item"), std::wstring::npos);
    const HomeLayout first = Measure();
    ExpectDesigned(first);
    EXPECT_GE(first.newRequests * 100, first.table * 90) << first;

    for (const int command : {ID_VIEW_RELOAD, ID_VIEW_HOME, ID_VIEW_RELOAD, ID_VIEW_RELOAD}) {
        SCOPED_TRACE(command == ID_VIEW_RELOAD ? "Refresh" : "Home");
        ASSERT_TRUE(Command(command)) << LogTail();
        EXPECT_EQ(Measure(), first);
    }
}

TEST_F(HomePage, EveryNewRequestTypeWithoutRenewalsFitsItsBlock)
{
    struct Types {
        std::wstring kept = GetConfiguration()->m_certTypes;
        ~Types() { GetConfiguration()->m_certTypes = kept; }
    } types;
    GetConfiguration()->m_certTypes = L"QC,QES,QMC,QS-PE-CZSK,QD,QU-EID-CZ,SC,S-EID,SES,SSL";
    ASSERT_TRUE(Command(ID_VIEW_RELOAD)) << LogTail();
    const HomeLayout l = Measure();
    EXPECT_EQ(JsValue("String(document.querySelectorAll('#ULVENT_B li.hidden_item').length)"), L"0");
    ExpectDesigned(l);
}

}  // namespace
