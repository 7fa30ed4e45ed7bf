/*
 * Tests how the view dispatches links, form submits and navigations, using a fake browser whose
 * events run only when Pump is called. The fixture gives every keyword except URL_LOAD_REQUEST a
 * handler that records "keyword|argument". It gives five page bindings a recorder that logs "get"
 * or "set" plus the page key. Each test drives clicks, Go2Res, Back, Home or Reload, pumps, and
 * compares the recorded calls, the get/set trace, the page history and the browser's location.
 */
#include <gtest/gtest.h>

#include <cstddef>
#include <utility>
#include <vector>

#include "app/html/HtmlResources.h"
#include "app/html/RequestSource.h"
#include "app/html/tests/FakeBrowser.h"

namespace {

// A view on the fake browser with every keyword's handler recording its
// call, and bindings recording fills and reads per page.
class ViewDispatch : public ::testing::Test {
protected:
    void SetUp() override
    {
        // URL_LOAD_REQUEST keeps the view's built-in handler, so LoadRequestIsTheViewsOwn can see
        // it navigate.
        for (const auto& k : CJexUlventView::Keywords()) {
            const std::wstring keyword = k.keyword;
            if (keyword == L"URL_LOAD_REQUEST")
                continue;  // the view's own
            // The keyword is captured by value so each lambda keeps its own string after the loop
            // ends; for example, prefix URL_REQ_ with argument QC records "URL_REQ_|QC".
            view().SetCommandHandler(keyword, [this, keyword](const std::wstring& arg) {
                calls.push_back(keyword + L"|" + arg);
                trace.push_back(L"handler " + keyword);
            });
        }
        for (const wchar_t* b :
             {L"SyncHomePage", L"SyncSummaryPage", L"SyncAppendixPage", L"SyncDataPage", L"SyncSelProfilePage"}) {
            // Each binding returns 1 and logs entries such as "get /home.htm" or "set
            // /summary.htm".
            view().SetPageBinding(b, [this](bool set, TCertRequest*, const std::wstring& key) {
                trace.push_back(std::wstring(set ? L"set " : L"get ") + key);
                return 1;
            });
        }
    }

    CJexUlventView& view() { return browser.View(); }
    // With push false, the page being left is not added to the view's history.
    void Show(const std::wstring& page)
    {
        view().Go2Res(page, false);
        // Without the pump, the load and the fill would still be queued when the test checks.
        browser.Pump();
    }

    FakeBrowser browser;
    std::vector<std::wstring> calls;
    std::vector<std::wstring> trace;
};

TEST_F(ViewDispatch, KeywordsReachTheirHandlersWithTheirArgument)
{
    // The handler is chosen by the matching keyword prefix and the remainder is the argument:
    // URL_SHOWRENEWCERT_2 gives "URL_SHOWRENEWCERT_|2". In "URL_DATACHECK/URL_HELP_X", nothing
    // after the slash is passed on, so the argument is empty.
    const struct {
        std::wstring href, call;
    } cases[] = {
        {L"URL_REQ_QC", L"URL_REQ_|QC"},
        {L"URL_REQ_QS-PE-CZSK", L"URL_REQ_|QS-PE-CZSK"},
        {L"URL_DATACHECK/URL_HELP_X", L"URL_DATACHECK|"},
        {L"URL_HELP_KEY_EXPORT", L"URL_HELP_|KEY_EXPORT"},
        {L"URL_CREATE_RENEW_REQ", L"URL_CREATE_RENEW_REQ|"},
        {L"URL_SHOWRENEWCERT_2", L"URL_SHOWRENEWCERT_|2"},
        {L"URL_SIGNRENEWCERT_SEND", L"URL_SIGNRENEWCERT_SEND|"},
        {L"URL_APP_GOHOME", L"URL_APP_|GOHOME"},
        {L"URL_ONCHANGE_CSP_3", L"URL_ONCHANGE_CSP_|3"},
        {L"URL_HTTPSSENDRENEWCERT", L"URL_HTTPSSENDRENEWCERT|"},
        {L"URL_PERSINFCHECK", L"URL_PERSINFCHECK|"},
    };
    Show(L"home.htm");
    for (const auto& c : cases) {
        calls.clear();
        trace.clear();
        browser.ClickLink(c.href);
        // Vetoed at once: the handler runs only after the event returned.
        EXPECT_TRUE(calls.empty());
        browser.Pump();
        // The wide href is narrowed for the failure message; every href here is ASCII.
        ASSERT_EQ(calls.size(), 1u) << std::string(c.href.begin(), c.href.end());
        EXPECT_EQ(calls[0], c.call);
        // Nothing was read from the page and nothing loaded.
        EXPECT_EQ(trace, std::vector<std::wstring>{L"handler " + c.call.substr(0, c.call.find(L'|'))});
        EXPECT_EQ(browser.Location(), MakeResUrl(L"home.htm"));
    }
}

TEST_F(ViewDispatch, FormSubmitPassesActionAndQuery)
{
    Show(L"selprofilsc.htm");
    // The "action=" prefix picks the handler; the argument is the rest of the action, then '?',
    // then the fields joined by '&' in the order given.
    browser.SubmitForm(L"action=request_sc", {{L"SC", L"1"}, {L"FOS", L"0"}});
    browser.Pump();
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0], L"action=|request_sc?SC=1&FOS=0");
}

TEST_F(ViewDispatch, OrdinaryLinkReadsThePageBeingLeftBeforeTheNextIsFilled)
{
    Show(L"home.htm");
    trace.clear();
    browser.ClickLink(L"summary.htm");
    browser.Pump();
    // The trace shows the page being left read first, then the new page filled.
    EXPECT_EQ(trace, (std::vector<std::wstring>{L"get /home.htm", L"set /summary.htm"}));
    // A data page goes to the data binding with its key.
    trace.clear();
    // A program navigation with push keeps the same order: read summary, then fill the data page.
    view().Go2Res(L"data_ssl.htm", true);
    browser.Pump();
    EXPECT_EQ(trace, (std::vector<std::wstring>{L"get /summary.htm", L"set /data_ssl.htm"}));
}

TEST_F(ViewDispatch, ProgramNavigationFromAHandlerReadsOnce)
{
    view().SetCommandHandler(L"URL_DATACHECK", [this](const std::wstring&) {
        trace.push_back(L"handler");
        view().Go2Res(L"summary.htm", true);
    });
    Show(L"data_qc.htm");
    trace.clear();
    browser.ClickLink(L"URL_DATACHECK");
    browser.Pump();
    // Although the handler navigates while the event is being dispatched, the page is read only
    // once, after the handler, and then summary is filled.
    EXPECT_EQ(trace, (std::vector<std::wstring>{L"handler", L"get /data_qc.htm", L"set /summary.htm"}));
    // The handler's push recorded the page it left.
    EXPECT_EQ(view().PageHistory(), std::deque<std::wstring>{L"data_qc.htm"});
}

TEST_F(ViewDispatch, OwnHistoryAndBack)
{
    Show(L"home.htm");
    view().Go2Res(L"summary.htm", true);
    browser.Pump();
    // Going to the page already shown still pushes it, so the history becomes home, summary; the
    // current page itself is never in the history.
    view().Go2Res(L"summary.htm", true);
    browser.Pump();
    EXPECT_EQ(view().PageHistory(), (std::deque<std::wstring>{L"home.htm", L"summary.htm"}));
    EXPECT_TRUE(view().OnUpdateBack());

    trace.clear();
    view().OnBack();  // the page being left is not read
    browser.Pump();
    EXPECT_EQ(trace, std::vector<std::wstring>{L"set /summary.htm"});
    view().OnBack();
    browser.Pump();
    EXPECT_EQ(browser.Location(), MakeResUrl(L"home.htm"));
    // Two Backs took both entries, so the history is now empty.
    EXPECT_TRUE(view().PageHistory().empty());

    // Nothing left: Back does nothing and is disabled.
    const auto loads = browser.loads.size();
    EXPECT_FALSE(view().OnUpdateBack());
    view().OnBack();
    browser.Pump();
    EXPECT_EQ(browser.loads.size(), loads);
}

TEST_F(ViewDispatch, BackWalksTheUsersOwnNavigationsUntilCleared)
{
    Show(L"home.htm");
    browser.ClickLink(L"appendix.htm");
    browser.Pump();
    // An ordinary link the user clicks also pushes the page it leaves.
    EXPECT_TRUE(view().CanGoBack());
    trace.clear();
    view().OnBack();
    browser.Pump();
    EXPECT_EQ(browser.Location(), MakeResUrl(L"home.htm"));
    // Unlike the Back in OwnHistoryAndBack, this Back reads appendix before home is filled.
    EXPECT_EQ(trace, (std::vector<std::wstring>{L"get /appendix.htm", L"set /home.htm"}));
    EXPECT_FALSE(view().CanGoBack());

    // After a finished workflow Back cannot walk into it again.
    browser.ClickLink(L"appendix.htm");
    browser.Pump();
    EXPECT_TRUE(view().OnUpdateBack());
    // Clearing the history is enough to disable Back.
    view().ClearPageHistory();
    EXPECT_FALSE(view().OnUpdateBack());
}

TEST_F(ViewDispatch, HomeAndReload)
{
    int homes = 0;
    // The home handler navigates without push, and OnHome empties the history.
    view().SetHomeHandler([&] {
        ++homes;
        view().Go2Res(L"home.htm", false);
    });
    Show(L"summary.htm");
    view().Go2Res(L"appendix.htm", true);
    browser.Pump();
    view().OnHome();
    browser.Pump();
    EXPECT_EQ(homes, 1);
    EXPECT_TRUE(view().PageHistory().empty());
    EXPECT_EQ(browser.Location(), MakeResUrl(L"home.htm"));

    // Reload reads the page, navigates to it again and fills it.
    Show(L"data_sc.htm");
    trace.clear();
    // Reload reads and then refills the same key, so both trace entries name data_sc.
    view().OnReload();
    browser.Pump();
    EXPECT_EQ(trace, (std::vector<std::wstring>{L"get /data_sc.htm", L"set /data_sc.htm"}));
}

TEST_F(ViewDispatch, ErrorPageShowsTheEscapedMessageAndEmptiesHistory)
{
    Show(L"home.htm");
    view().Go2Res(L"summary.htm", true);
    browser.Pump();
    // The message holds &, <, > and CRLF; the expected innerHTML escapes the first three and turns
    // the CRLF into a single <br>.
    view().GoErrorPage(L"A & B <c>\r\nnext");
    browser.Pump();
    EXPECT_TRUE(view().PageHistory().empty());
    std::wstring html;
    ASSERT_TRUE(browser.Doc()->GetProp(L"RA_ERR_MSG_ID", "innerHTML", html));
    EXPECT_EQ(html, L"A &amp; B &lt;c&gt;<br>next");
}

TEST_F(ViewDispatch, KeywordWithoutHandlerShowsTheErrorPage)
{
    // This browser's view has no handlers at all, unlike the fixture's view.
    FakeBrowser bare;
    bare.View().Go2Res(L"home.htm", false);
    bare.Pump();
    bare.ClickLink(L"URL_REQ_QC");
    bare.Pump();
    EXPECT_EQ(bare.Location(), MakeResUrl(L"err_page.htm"));
    // The error text names the keyword prefix that had no handler.
    EXPECT_NE(bare.View().ErrorText().find(L"URL_REQ_"), std::wstring::npos);
}

TEST_F(ViewDispatch, LoadRequestIsTheViewsOwn)
{
    Show(L"home.htm");
    // The built-in handler loads selrequest.htm and pushes the page it left.
    browser.ClickLink(L"URL_LOAD_REQUEST");
    browser.Pump();
    EXPECT_EQ(browser.Location(), MakeResUrl(L"selrequest.htm"));
    EXPECT_EQ(view().PageHistory(), std::deque<std::wstring>{L"home.htm"});
}

TEST_F(ViewDispatch, OutsidePagesNeverLoadAndForeignCommandsAreRefused)
{
    Show(L"home.htm");
    // The https link goes to the external list; the res URL under another path and the file URL
    // are neither dispatched, loaded nor opened.
    browser.ClickLink(L"https://example.org/URL_REQ_QC");
    browser.ClickLink(L"res:///other/prog/URL_REQ_QC");
    browser.ClickLink(L"file:///etc/passwd");
    view().OnNewWindow(L"http://example.org/");
    browser.Pump();
    EXPECT_TRUE(calls.empty());
    EXPECT_EQ(browser.Location(), MakeResUrl(L"home.htm"));
    EXPECT_EQ(browser.external, (std::vector<std::wstring>{L"https://example.org/URL_REQ_QC", L"http://example.org/"}));
}

TEST_F(ViewDispatch, NavigationDuringAScriptRunReadsAfterItReturns)
{
    Show(L"home.htm");
    trace.clear();
    // This navigation starts inside a script run, so the read waits for the pump.
    browser.NavigateFromScript(L"summary.htm");
    EXPECT_TRUE(trace.empty());  // vetoed without reading inside the script run
    browser.Pump();
    EXPECT_EQ(trace, (std::vector<std::wstring>{L"get /home.htm", L"set /summary.htm"}));
    EXPECT_TRUE(view().CanGoBack());
}

TEST_F(ViewDispatch, MissingPageIsNotNavigated)
{
    Show(L"home.htm");
    const auto loads = browser.loads.size();
    // A missing page does not load, but the push of home has already happened.
    view().Go2Res(L"nothere.htm", true);
    browser.Pump();
    EXPECT_EQ(browser.loads.size(), loads);
    EXPECT_EQ(view().PageHistory(), std::deque<std::wstring>{L"home.htm"});  // the entry stays
}

TEST_F(ViewDispatch, ScriptShortcutsNeedADocument)
{
    FakeBrowser bare;
    // Before the first load there is no document, so the call fails.
    EXPECT_FALSE(bare.View().CallJScript0(L"SetFullWidth"));
    bare.View().Go2Res(L"home.htm", false);
    bare.Pump();
    EXPECT_TRUE(bare.View().CallJScript0(L"SetFullWidth"));
    EXPECT_TRUE(bare.View().CallJScript1(L"SetFocus", L"x"));
    // A function the page lacks makes the call return false.
    EXPECT_FALSE(bare.View().CallJScript(L"NoSuch", {L"a"}));
    EXPECT_EQ(bare.View().SummaryTextIds().size(), 4u);
}

}  // namespace

TEST_F(ViewDispatch, PageEventsHandBindingsNoRequestHandlersHandTheirOwn)
{
    // The view asks the source for the current request each time it needs one.
    struct Source : IRequestSource {
        TCertRequest* request = nullptr;
        TCertRequest* CurrentRequest() override { return request; }
    } source;
    // The view never looks inside a request: any address stands for one.
    alignas(std::max_align_t) static unsigned char storage[16];
    // The storage is never read; only its address is compared.
    auto* request = reinterpret_cast<TCertRequest*>(storage);
    std::vector<std::pair<std::wstring, TCertRequest*>> seen;
    for (const wchar_t* b : {L"SyncDataPage", L"SyncHomePage"}) {
        // These replace the fixture's recorders for the data and home pages and also log the
        // request pointer each binding receives.
        view().SetPageBinding(b, [&seen](bool set, TCertRequest* r, const std::wstring& key) {
            seen.emplace_back(std::wstring(set ? L"set " : L"get ") + key, r);
            return 1;
        });
    }
    // The request is assigned after the source is set, which works because CurrentRequest is read
    // at call time.
    view().SetRequestSource(&source);
    source.request = request;
    // Filling after a load and reading before leaving hand no request: the
    // bindings then work on a copy of the current one.
    Show(L"data_ssl.htm");
    // A handler that needs the page's data hands its request; a binding
    // that takes none never gets it.
    EXPECT_EQ(view().SynchronizeHtmlData(false, request), 1);
    Show(L"home.htm");
    EXPECT_EQ(view().SynchronizeHtmlData(false, request), 1);
    using Seen = std::pair<std::wstring, TCertRequest*>;
    // Only the explicit read on the data page carries the request. The fill, the read on leaving,
    // the home fill and the explicit read on home all carry nullptr.
    EXPECT_EQ(seen, (std::vector<Seen>{{L"set /data_ssl.htm", nullptr},
                                       {L"get /data_ssl.htm", request},
                                       {L"get /data_ssl.htm", nullptr},
                                       {L"set /home.htm", nullptr},
                                       {L"get /home.htm", nullptr}}));
}
