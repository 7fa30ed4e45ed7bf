// The real view (wxWebView on WebKitGTK) under a display: pages shown from
// the compiled-in resources, links and form submits dispatched, the page
// being left read before the next is filled, Back/Home/Reload, and the
// element-operation contract on the browser's document.
#include <gtest/gtest.h>

#include <wx/app.h>
#include <wx/dcmemory.h>
#include <wx/dcscreen.h>
#include <wx/evtloop.h>
#include <wx/frame.h>
#include <wx/image.h>
#include <wx/init.h>
#include <wx/log.h>
#include <wx/webview.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <set>
#include <sstream>
#include <thread>

#include "app/html/HtmlFrameView.h"
#include "app/html/HtmlResources.h"
#include "app/html/JexUlventViewWindow.h"
#include "app/html/WebViewDocument.h"
#include "app/html/tests/ElementContract.h"
#include "app/shell/TLogFile.h"
#include <cstring>

namespace {

class Gui {
public:
    static Gui& Get()
    {
        static Gui gui;
        return gui;
    }

    CJexUlventViewWindow& Window() { return *m_window; }
    CHtmlFrameView& FrameView() { return *m_frameView; }
    wxFrame& Frame() { return *m_frame; }
    int homeHookCalls = 0;
    std::vector<std::wstring> calls;
    std::vector<std::wstring> opened;
    CJexUlventView& View() { return m_window->GetView(); }
    IPageDocument& Doc() { return *View().GetHtmlDocument2(); }

    // Runs the event loop until cond holds; bounded.
    bool WaitFor(const std::function<bool()>& cond, int seconds = 20)
    {
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
        while (!cond()) {
            if (std::chrono::steady_clock::now() > end)
                return false;
            Spin();
        }
        return true;
    }
    void Spin()
    {
        while (m_loop->Pending())
            m_loop->Dispatch();
        wxTheApp->ProcessPendingEvents();
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }

    bool ShowPage(const std::wstring& page, bool push = false)
    {
        const int before = m_loads;
        View().Go2Res(page, push);
        return WaitLoaded(page, before);
    }
    // Waits for a load of page after the given count of loads.
    bool WaitLoaded(const std::wstring& page, int after)
    {
        const std::wstring url = MakeResUrl(page);
        return WaitFor([&] { return m_loads > after && View().GetLocationUrl() == url; });
    }
    int Loads() const { return m_loads; }
    std::wstring Eval(const std::string& js)
    {
        std::wstring out;
        WebViewDocument doc(*m_window->GetWebView(), m_depth);
        doc.Evaluate(js, out);
        return out;
    }

private:
    Gui()
    {
        // Without these WebKit paints nothing under Xvfb and looks for an
        // accessibility bus.
        setenv("WEBKIT_DISABLE_COMPOSITING_MODE", "1", 0);
        setenv("NO_AT_BRIDGE", "1", 0);
        static int argc = 1;
        static char arg0[] = "jex_html_gui_tests";
        static char* argv[] = {arg0, nullptr};
        wxApp::SetInstance(new wxApp);
        if (!wxInitialize(argc, argv))
            throw std::runtime_error("no display");
        wxInitAllImageHandlers();
        // The view's log lines, for a look at the order of events.
        if (const char* log = std::getenv("JEX_HTML_TEST_LOG")) {
            GetLogFile()->SetPath(std::wstring(log, log + std::strlen(log)));
            GetLogFile()->Init(1, 1);
        }
        m_loop = new wxGUIEventLoop;
        wxEventLoopBase::SetActive(m_loop);
        m_frame = new wxFrame(nullptr, wxID_ANY, "Jex Ulvent", wxDefaultPosition, wxSize(1100, 800));
        // Made as the main frame makes it.
        HtmlFrameHooks hooks;
        hooks.mainWindowExists = [] { return true; };
        hooks.onUserInitApp = [this] { ++homeHookCalls; };
        m_frameView = std::make_unique<CHtmlFrameView>(m_frame, std::move(hooks));
        m_window = m_frameView->GetViewWindow();
        // Outside addresses are recorded, never opened.
        m_window->SetExternalOpener([this](const std::wstring& url) { opened.push_back(url); });
        m_frame->Show();
        m_window->GetWebView()->Bind(wxEVT_WEBVIEW_LOADED, [this](wxWebViewEvent& e) {
            ++m_loads;
            e.Skip();
        });
        WaitFor([] { return false; }, 0);
    }

    wxGUIEventLoop* m_loop = nullptr;
    wxFrame* m_frame = nullptr;
    std::unique_ptr<CHtmlFrameView> m_frameView;
    CJexUlventViewWindow* m_window = nullptr;
    int m_depth = 0;
    int m_loads = 0;
};

std::string ReadFile(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// Saves what the window shows; true when it is not one flat colour.
bool Screenshot(wxWindow& window, const std::string& file)
{
    const wxRect rect = window.GetScreenRect();
    wxScreenDC screen;
    wxBitmap bitmap(rect.width, rect.height);
    wxMemoryDC mem(bitmap);
    mem.Blit(0, 0, rect.width, rect.height, &screen, rect.x, rect.y);
    mem.SelectObject(wxNullBitmap);
    const wxImage image = bitmap.ConvertToImage();
    image.SaveFile(file, wxBITMAP_TYPE_PNG);
    std::set<unsigned long> colours;
    for (int y = 0; y < image.GetHeight(); y += 7)
        for (int x = 0; x < image.GetWidth(); x += 7)
            colours.insert((image.GetRed(x, y) << 16) | (image.GetGreen(x, y) << 8) | image.GetBlue(x, y));
    return colours.size() > 3;
}

class RealView : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Handlers and bindings write into the process-wide recorder, so an
        // event arriving after a test ended finds live storage.
        gui.calls.clear();
        for (const auto& k : CJexUlventView::Keywords()) {
            const std::wstring keyword = k.keyword;
            if (keyword != L"URL_LOAD_REQUEST")
                gui.View().SetCommandHandler(
                    keyword, [keyword](const std::wstring& arg) { Gui::Get().calls.push_back(keyword + L"|" + arg); });
        }
    }
    void TearDown() override
    {
        for (const wchar_t* b : {L"SyncSelProfilePage", L"SyncSummaryPage", L"SyncAppendixPage"})
            gui.View().SetPageBinding(b, {});
        gui.View().SetHomeHandler([] { ++Gui::Get().homeHookCalls; });
    }
    Gui& gui = Gui::Get();
    std::vector<std::wstring>& calls = gui.calls;
};

TEST_F(RealView, HomePageShows)
{
    ASSERT_TRUE(gui.ShowPage(L"home.htm"));
    EXPECT_FALSE(gui.Window().GetWebView()->IsContextMenuEnabled());
    EXPECT_FALSE(gui.Window().GetWebView()->IsAccessToDevToolsEnabled());
    EXPECT_EQ(gui.Eval("document.title"), L"Certificate request");
    // The linked style sheet and shared script came through the scheme too.
    EXPECT_EQ(gui.Eval("typeof SetFullWidth"), L"function");
    EXPECT_EQ(gui.Eval("getComputedStyle(document.getElementById('divPage')).width"), L"960px");
    // Other test processes may share the display: raise the frame and try
    // again when a window of theirs covered it. They raise theirs for a few
    // seconds too (the focus test), so keep trying for longer than they do.
    bool painted = false;
    for (int attempt = 0; attempt < 15 && !painted; ++attempt) {
        gui.Frame().Raise();
        gui.WaitFor([] { return false; }, 1);  // let it paint
        painted = Screenshot(gui.Window(), "home_page.png");
    }
    EXPECT_TRUE(painted);
}

// The view's scripts run in the web process (its extension), never in a
// script engine of the program's own; what they answer is what the
// toolkit's run-script call answers for the same script.
TEST_F(RealView, ScriptsAnswerAsTheToolkitRunsThem)
{
    ASSERT_TRUE(gui.ShowPage(L"home.htm"));
    const char* const scripts[] = {
        "document.title",
        "1+1",
        "true",
        "null",
        "undefined",
        "({a: 1, b: 'x'})",
        "[1, 'a', null]",
        "'line\\nbreak \\u2028 \\u00E1 \"quoted\"'",
        "var declared = 5; declared",
        "typeof declared",
        "(function(){ return 'from a function'; })()",
        "throw new Error('boom')",
        "no such name",
        "missingFunction()",
        "",
    };
    int depth = 0;
    WebViewDocument doc(*gui.Window().GetWebView(), depth);
    for (const char* script : scripts) {
        SCOPED_TRACE(script);
        std::wstring ours = L"untouched";
        const bool ourOk = doc.Evaluate(script, ours);
        EXPECT_TRUE(doc.RunsInWebProcess());
        wxString theirs = "untouched";
        bool theirOk;
        {
            wxLogNull quiet;
            theirOk = gui.Window().GetWebView()->RunScript(script, &theirs);
        }
        EXPECT_EQ(ourOk, theirOk);
        EXPECT_EQ(ours, theirs.ToStdWstring());
        EXPECT_EQ(depth, 0);
    }
}

// What a script queued (promise reactions, mutation observers such as the
// summary pages' button gate) has run when its answer comes, as with the
// toolkit's run: the next script finds it done.
TEST_F(RealView, WorkAScriptQueuedIsDoneWhenItAnswers)
{
    ASSERT_TRUE(gui.ShowPage(L"home.htm"));
    const char* const setup = "window.jexSeen = 'queued';"
                              "Promise.resolve().then(function () { window.jexSeen += ' promise'; });"
                              "var box = document.getElementById('divPage');"
                              "new MutationObserver(function () { window.jexSeen += ' observer'; })"
                              "  .observe(box, { attributes: true, attributeFilter: ['style'] });"
                              "'set'";
    const char* const change = "document.getElementById('divPage').style.color = 'red'; 'changed'";
    int depth = 0;
    WebViewDocument doc(*gui.Window().GetWebView(), depth);
    // Read through the toolkit's own run, as a page event would find it.
    const auto seen = [&] {
        wxString text;
        gui.Window().GetWebView()->RunScript("window.jexSeen", &text);
        return text.ToStdWstring();
    };
    std::wstring out;
    ASSERT_TRUE(doc.Evaluate(setup, out));
    EXPECT_EQ(seen(), L"queued promise");
    ASSERT_TRUE(doc.Evaluate(change, out));
    EXPECT_EQ(seen(), L"queued promise observer");
    EXPECT_TRUE(doc.RunsInWebProcess());
    gui.Eval("document.getElementById('divPage').style.color = ''; 1");
}

TEST_F(RealView, LinkReachesItsHandler)
{
    ASSERT_TRUE(gui.ShowPage(L"home.htm"));
    gui.Eval("document.querySelector('a[href=\"URL_REQ_QC\"]').click(); 1");
    ASSERT_TRUE(gui.WaitFor([&] { return !calls.empty(); }));
    EXPECT_EQ(calls, std::vector<std::wstring>{L"URL_REQ_|QC"});
    EXPECT_EQ(gui.View().GetLocationUrl(), MakeResUrl(L"home.htm"));
}

TEST_F(RealView, KeyOnHomePageReachesTheSameHandler)
{
    ASSERT_TRUE(gui.ShowPage(L"home.htm"));
    gui.Eval("document.body.dispatchEvent(new KeyboardEvent('keydown',{keyCode:81,bubbles:true})); 1");
    ASSERT_TRUE(gui.WaitFor([&] { return !calls.empty(); }));
    EXPECT_EQ(calls, std::vector<std::wstring>{L"URL_REQ_|QC"});
}

TEST_F(RealView, FormSubmitReachesTheFormActionHandler)
{
    ASSERT_TRUE(gui.ShowPage(L"selprofilsc.htm"));
    gui.Eval("document.getElementById('SC1').click(); doSubmit(); 1");
    ASSERT_TRUE(gui.WaitFor([&] { return !calls.empty(); }));
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].rfind(L"action=|request_sc?SC=1&", 0), 0u) << std::string(calls[0].begin(), calls[0].end());
}

TEST_F(RealView, PageBeingLeftIsReadBeforeTheNextIsFilled)
{
    std::vector<std::wstring> trace;
    gui.View().SetPageBinding(L"SyncSelProfilePage", [&](bool set, TCertRequest*, const std::wstring& key) {
        int sc1 = -1;
        THtmlExt::GetChecked(gui.View().GetHtmlDocument2(), L"SC1", sc1);
        trace.push_back((set ? L"set " : L"get ") + key + L" SC1=" + std::to_wstring(sc1));
        return 1;
    });
    gui.View().SetPageBinding(L"SyncSummaryPage", [&](bool set, TCertRequest*, const std::wstring& key) {
        std::wstring text;
        THtmlExt::GetClassName(gui.View().GetHtmlDocument2(), L"RA_TEMPLATE_HTML", text);
        trace.push_back((set ? L"set " : L"get ") + key + L" found=" + (text.empty() ? L"0" : L"1"));
        return 1;
    });
    ASSERT_TRUE(gui.ShowPage(L"selprofilsc.htm"));
    THtmlExt::SetChecked(&gui.Doc(), L"SC1", 1);
    trace.clear();
    const int loads = gui.Loads();
    // A navigation the page starts itself, as a relative location change.
    gui.Eval("self.location='summary.htm'; 1");
    ASSERT_TRUE(gui.WaitLoaded(L"summary.htm", loads));
    ASSERT_GE(trace.size(), 2u);
    EXPECT_EQ(trace[0], L"get /selprofilsc.htm SC1=1");
    EXPECT_EQ(trace.back().rfind(L"set /summary.htm", 0), 0u);
    gui.View().SetPageBinding(L"SyncSelProfilePage", {});
    gui.View().SetPageBinding(L"SyncSummaryPage", {});
}

TEST_F(RealView, BackHomeAndReload)
{
    std::vector<std::wstring> trace;
    gui.View().SetPageBinding(L"SyncSummaryPage", [&](bool set, TCertRequest*, const std::wstring& key) {
        trace.push_back((set ? L"set " : L"get ") + key);
        return 1;
    });
    gui.View().ClearPageHistory();
    ASSERT_TRUE(gui.ShowPage(L"home.htm"));
    ASSERT_TRUE(gui.ShowPage(L"summary.htm", true));
    ASSERT_TRUE(gui.ShowPage(L"appendix.htm", true));
    EXPECT_EQ(gui.View().PageHistory(), (std::deque<std::wstring>{L"home.htm", L"summary.htm"}));

    int appendixFills = 0;
    gui.View().SetPageBinding(L"SyncAppendixPage", [&](bool set, TCertRequest*, const std::wstring&) {
        appendixFills += set ? 1 : 0;
        return 1;
    });
    trace.clear();
    gui.View().OnReload();
    ASSERT_TRUE(gui.WaitFor([&] { return appendixFills == 1; }));
    gui.View().SetPageBinding(L"SyncAppendixPage", {});

    int loads = gui.Loads();
    gui.View().OnBack();
    ASSERT_TRUE(gui.WaitLoaded(L"summary.htm", loads));
    EXPECT_EQ(trace, std::vector<std::wstring>{L"set /summary.htm"});  // Back does not read the page left

    trace.clear();
    gui.View().OnReload();
    ASSERT_TRUE(gui.WaitFor([&] { return trace.size() >= 2; }));
    EXPECT_EQ(trace, (std::vector<std::wstring>{L"get /summary.htm", L"set /summary.htm"}));

    int homes = 0;
    gui.View().SetHomeHandler([&] {
        ++homes;
        gui.View().Go2Res(L"home.htm", false);
    });
    loads = gui.Loads();
    gui.View().OnHome();
    ASSERT_TRUE(gui.WaitLoaded(L"home.htm", loads));
    EXPECT_EQ(homes, 1);
    EXPECT_FALSE(gui.View().OnUpdateBack());
    gui.View().SetPageBinding(L"SyncSummaryPage", {});
}

TEST_F(RealView, ErrorPageShowsEscapedText)
{
    const int loads = gui.Loads();
    gui.View().GoErrorPage(L"Bad <b>input</b> & more\r\nline");
    ASSERT_TRUE(gui.WaitLoaded(L"err_page.htm", loads));
    ASSERT_TRUE(
        gui.WaitFor([&] { return gui.Eval("document.getElementById('RA_ERR_MSG_ID').textContent") != L"Chyba"; }));
    EXPECT_EQ(gui.Eval("document.getElementById('RA_ERR_MSG_ID').innerHTML"),
              L"Bad &lt;b&gt;input&lt;/b&gt; &amp; more<br>line");
}

TEST_F(RealView, OutsideLinksGoToTheDesktopBrowser)
{
    std::vector<std::wstring>& opened = gui.opened;
    opened.clear();
    ASSERT_TRUE(gui.ShowPage(L"home.htm"));
    gui.Eval(
        "var a=document.createElement('a');a.href='https://example.org/x';document.body.appendChild(a);a.click();1");
    ASSERT_TRUE(gui.WaitFor([&] { return !opened.empty(); }));
    EXPECT_EQ(opened[0], L"https://example.org/x");
    gui.WaitFor([] { return false; }, 1);
    EXPECT_EQ(gui.View().GetLocationUrl(), MakeResUrl(L"home.htm"));
}

TEST_F(RealView, FrameCommandsGoToTheView)
{
    CHtmlFrameView& fv = gui.FrameView();
    EXPECT_EQ(fv.GetWindow(), &gui.Window());
    EXPECT_FALSE(fv.Go2Res(L"no_such_page.htm", false));
    const int loads = gui.Loads();
    EXPECT_TRUE(fv.Go2Res(L"appendix.htm", false));
    ASSERT_TRUE(gui.WaitLoaded(L"appendix.htm", loads));
    EXPECT_EQ(fv.GetLocationURL(), MakeResUrl(L"appendix.htm"));
    const int homes = gui.homeHookCalls;
    EXPECT_TRUE(fv.OnCommand(ID_VIEW_HOME));
    EXPECT_EQ(gui.homeHookCalls, homes + 1);
    EXPECT_TRUE(fv.OnCommand(ID_VIEW_BACK));
    EXPECT_FALSE(fv.OnCommand(12345));
}

// Records, from before any page script runs, every uncaught script error
// and every script, style sheet or picture that failed to load.
constexpr const char* kErrorRecorder = R"JS(
(function () {
  var errors = window.__jexPageErrors = [];
  window.addEventListener('error', function (e) {
    var t = e.target;
    if (t && t !== window && t.tagName) {
      errors.push('failed to load ' + t.tagName.toLowerCase() + ' ' + (t.src || t.href || ''));
      return;
    }
    var where = (e.filename || '').replace(/^.*\//, '');
    errors.push((e.message || String(e.error)) + ' (' + where + ':' + e.lineno + ')');
  }, true);
  window.addEventListener('unhandledrejection', function (e) {
    errors.push('unhandled rejection: ' + String(e.reason));
  });
})();
)JS";

TEST_F(RealView, EveryPageLoadsWithoutScriptError)
{
    static const bool installed =
        gui.Window().GetWebView()->AddUserScript(kErrorRecorder, wxWEBVIEW_INJECT_AT_DOCUMENT_START);
    ASSERT_TRUE(installed);
    int pages = 0;
    for (const HtmlResource* r : AllHtmlResources()) {
        const std::string name = r->name;
        if (name.size() < 4 || name.compare(name.size() - 4, 4, ".htm") != 0)
            continue;
        SCOPED_TRACE(name);
        ++pages;
        ASSERT_TRUE(gui.ShowPage(std::wstring(name.begin(), name.end())));
        // Timers the load handlers started with no delay run before this one.
        gui.Eval("window.__jexSettled = false; setTimeout(function () { window.__jexSettled = true; }, 0); 1");
        ASSERT_TRUE(gui.WaitFor([&] { return gui.Eval("String(window.__jexSettled)") == L"true"; }));
        const std::wstring errors = gui.Eval("JSON.stringify(window.__jexPageErrors || null)");
        EXPECT_EQ(errors, L"[]") << name << ": " << wxString(errors).ToStdString(wxConvUTF8);
    }
    EXPECT_GE(pages, 1);

    // The recorder does see an error thrown outside a script run of ours.
    gui.Eval("setTimeout(function () { jexNoSuchFunction(); }, 0); 1");
    EXPECT_TRUE(gui.WaitFor([&] { return gui.Eval("String(window.__jexPageErrors.length)") == L"1"; }));
    EXPECT_NE(gui.Eval("window.__jexPageErrors[0]").find(L"jexNoSuchFunction"), std::wstring::npos);
}

// The element-operation contract on the browser's document.
class RealContract : public ::testing::Test {
protected:
    void SetUp() override
    {
        const std::string html = ReadFile(std::string(JEX_TEST_SOURCE_DIR) + "/contract_page.htm");
        // Served under our own base so the view lets it in.
        const int loads = gui.Loads();
        gui.Window().GetWebView()->SetPage(wxString::FromUTF8(html), MakeResUrl(L"contract_page.htm"));
        ASSERT_TRUE(gui.WaitFor(
            [&] { return gui.Loads() > loads && gui.View().GetLocationUrl() == MakeResUrl(L"contract_page.htm"); }));
        probe.isDisabled = [this](const std::wstring& id) {
            return gui.Eval("document.getElementById(" + JsonQuoteNarrow(id) + ").disabled") == L"true";
        };
    }
    static std::string JsonQuoteNarrow(const std::wstring& id)
    {
        return "\"" + std::string(id.begin(), id.end()) + "\"";
    }
    Gui& gui = Gui::Get();
    ContractProbe probe;
};

TEST_F(RealContract, ClassWords)
{
    ContractClassWords(gui.Doc());
}
TEST_F(RealContract, Values)
{
    ContractValues(gui.Doc());
}
TEST_F(RealContract, Checked)
{
    ContractChecked(gui.Doc());
}
TEST_F(RealContract, EnableDisable)
{
    ContractEnableDisable(gui.Doc(), probe);
}
TEST_F(RealContract, InnerHtml)
{
    ContractInnerHtml(gui.Doc());
}
TEST_F(RealContract, MissingElement)
{
    ContractMissingElement(gui.Doc());
}
TEST_F(RealContract, Script)
{
    ContractScript(gui.Doc());
}

}  // namespace

namespace {
// Page bindings run many scripts on every load; the user's typing must
// still reach the page afterwards.
TEST_F(RealView, ScriptRunsKeepTheKeyboardFocus)
{
    ASSERT_TRUE(gui.ShowPage(L"home.htm"));
    wxWindow* web = gui.Window().GetWebView();
    // Windows of other test processes on the same display may take the
    // focus at any time: an attempt counts only when nobody else took it.
    bool kept = false;
    bool held = false;
    for (int attempt = 0; attempt < 5 && !kept; ++attempt) {
        gui.Frame().Raise();
        web->SetFocus();
        gui.WaitFor([] { return false; }, 1);
        if (wxWindow::FindFocus() != web)
            continue;
        held = true;
        std::wstring cls;
        THtmlExt::GetClassName(&gui.Doc(), L"RENEW_A", cls);
        THtmlExt::SetClassName(&gui.Doc(), L"RENEW_A", cls);
        kept = wxWindow::FindFocus() == web;
    }
    if (!held)
        GTEST_SKIP() << "the view never got the focus on this display";
    EXPECT_TRUE(kept);
}
}  // namespace

// The walk of a user from the home page through the profile page to a
// filled qualified data page, with the real bindings and handlers.
#include "app/html/PageBindings.h"
#include "app/html/RequestTypeChoice.h"
#include "app/html/tests/FakeCspServices.h"
#include "app/shell/Configuration.h"
#include "app/shell/TConfig.h"

namespace {

class RealWalk : public ::testing::Test, public IRequestSource {
protected:
    RealWalk() : bindings(gui.View(), csp), choice(gui.View(), request, csp)
    {
        DeleteConfiguration();
        csp.installed = {{L"Microsoft Enhanced Cryptographic Provider v1.0", 1, 0x1}, {L"SorvatCSP", 1, 0x4}};
        csp.defaultCsp = TCryptProvider(L"Microsoft Enhanced Cryptographic Provider v1.0", 1);
        gui.View().SetRequestSource(this);
        bindings.Install();
        choice.Install();
    }
    ~RealWalk() override
    {
        for (const wchar_t* b : {L"SyncHomePage", L"SyncSelProfilePage", L"SyncSelCertRenewPage",
                                 L"SyncSelProfileRenewPage", L"SyncDataPage", L"SyncSendCertReviewPage"})
            gui.View().SetPageBinding(b, {});
        for (const wchar_t* k : {L"URL_REQ_", L"action=", L"URL_ONCHANGE_CSP_"})
            gui.View().SetCommandHandler(k, {});
        gui.View().SetRequestSource(nullptr);
        gui.View().ClearPageHistory();
        DeleteConfiguration();
    }
    TCertRequest* CurrentRequest() override { return &request; }
    bool Hidden(const std::wstring& id)
    {
        std::wstring cls;
        THtmlExt::GetClassName(&gui.Doc(), id, cls);
        return cls.find(L"hidden_item") != std::wstring::npos;
    }
    Gui& gui = Gui::Get();
    TCertRequest request;
    FakeCspServices csp;
    TPageBindings bindings;
    TRequestTypeChoice choice;
};

TEST_F(RealWalk, HomeToAFilledQualifiedDataPage)
{
    // The built-in type list hides the blocks of the types it lacks.
    ASSERT_TRUE(gui.ShowPage(L"home.htm"));
    EXPECT_TRUE(Hidden(L"QMC_B"));
    EXPECT_FALSE(Hidden(L"QC_B"));

    int loads = gui.Loads();
    gui.Eval("document.querySelector('a[href=\"URL_REQ_QC\"]').click(); 1");
    ASSERT_TRUE(gui.WaitLoaded(L"selprofilqc.htm", loads));
    EXPECT_EQ(request.m_flags, 0x1u);
    int checked = 0;
    EXPECT_TRUE(THtmlExt::GetChecked(&gui.Doc(), L"FOS1", checked));
    EXPECT_EQ(checked, 1);

    // The user picks the employee profile, no card, and continues.
    loads = gui.Loads();
    gui.Eval("document.getElementById('FOS3').click(); document.getElementById('CARD0').click(); doSubmit(); 1");
    ASSERT_TRUE(gui.WaitLoaded(L"data_qc.htm", loads));
    EXPECT_EQ(request.m_profile, 3);
    EXPECT_EQ(request.m_comfort, 0);
    EXPECT_EQ(request.m_csp_list.size(), 1u);  // condition 0x1: the CSPs marked "other"
    EXPECT_EQ(request.m_csp.m_name, L"Microsoft Enhanced Cryptographic Provider v1.0");

    // The page as the bindings filled it.
    EXPECT_EQ(gui.Eval("document.getElementById('RA_POLICY_TYPE').textContent"),
              L"CERTIFICATION POLICY for issuing qualified certificates");
    EXPECT_FALSE(Hidden(L"RA_PERSON_B"));
    EXPECT_FALSE(Hidden(L"RA_O_B"));
    EXPECT_FALSE(Hidden(L"RA_JOBTITLE_B"));
    EXPECT_FALSE(Hidden(L"RA_KEY_SETTINGS_B"));
    EXPECT_EQ(gui.Eval("document.activeElement.id"), L"RA_NAME");
    EXPECT_EQ(gui.Eval("String(document.getElementById('RA_CSP_LIST').options.length)"), L"1");
    EXPECT_EQ(gui.Eval("document.getElementById('RA_CSP_LIST').value"), L"0");
    EXPECT_EQ(gui.Eval("document.getElementsByName('RA_KEY_VALIDITY')[0].value"), L"2048|12");
    EXPECT_EQ(gui.Eval("document.getElementById('RA_KEY_NAME').value"), request.m_key_name);

    // What the user types reaches the request when a handler reads the page.
    gui.Eval("document.getElementById('RA_NAME').value = 'Jan';"
             "document.getElementById('RA_SURNAME').value = 'Nov\\u00E1k';"
             "document.getElementById('RA_O').value = 'Example & Co'; 1");
    gui.View().SynchronizeHtmlData(false, &request);
    EXPECT_EQ(request.m_name, L"Jan");
    EXPECT_EQ(request.m_surname, L"Nov\u00E1k");
    EXPECT_EQ(request.m_o, L"Example & Co");

    // Back on the page with the request's values filled in.
    ASSERT_TRUE(gui.ShowPage(L"data_qc.htm"));
    EXPECT_EQ(gui.Eval("document.getElementById('RA_SURNAME').value"), L"Nov\u00E1k");
    EXPECT_EQ(gui.Eval("document.getElementById('RA_O').value"), L"Example & Co");
    gui.Frame().Raise();
    gui.WaitFor([] { return false; }, 1);
    Screenshot(gui.Window(), "qc_data_page.png");  // for a look, not asserted
}

}  // namespace
