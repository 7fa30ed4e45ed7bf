// The main frame's single view: shows the compiled-in pages, turns every
// navigation to a command keyword into a call of its handler, and fills and
// reads the pages through the page bindings. The browser it drives is
// reached through IBrowserHost: a wxWebView in the program, a fake in tests.
#pragma once

#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "app/html/PageDocument.h"
#include "app/html/RequestSource.h"
#include "app/html/THtmlExt.h"

class TCertRequest;
class wxWindow;

// What the view needs of the browser it drives.
class IBrowserHost {
public:
    virtual ~IBrowserHost() = default;
    // Starts a navigation; its events come later, from the event loop.
    virtual void LoadURL(const std::wstring& url) = 0;
    // The current page's document, or null when there is none.
    virtual IPageDocument* Document() = 0;
    // Script runs in progress (each spins a nested event loop).
    virtual int ScriptDepth() const = 0;
    // Runs fn after the current event has returned.
    virtual void Post(std::function<void()> fn) = 0;
    // Opens an outside address in the desktop's browser.
    virtual void OpenExternal(const std::wstring& url) = 0;
};

class CJexUlventView : public THtmlExt {
public:
    // A workflow handler; argument is the URL's text after the keyword
    // (empty for keywords without one).
    using CommandHandler = std::function<void(const std::wstring& argument)>;
    // A page binding: fills (set) or reads the page; request may be null.
    using PageBinding = std::function<int(bool set, TCertRequest* request, const std::wstring& pageKey)>;

    struct KeywordInfo {
        const wchar_t* keyword;
        bool takesArgument;
    };
    // The command keywords in their search order.
    static const std::vector<KeywordInfo>& Keywords();

    // Page code (bindings, handlers) runs scripts, and a script run spins a
    // nested event loop: a window closed from that loop would pull the page
    // out from under the running code. Closing waits while this is true; the
    // hook runs whenever the outermost page call has returned.
    static bool IsInPageCall();
    static void SetPageCallsDoneHook(std::function<void()> hook);

    explicit CJexUlventView(IBrowserHost& host);
    ~CJexUlventView() override;

    // Wiring by the main frame and the workflow parts. A keyword without a
    // handler shows the error page.
    void SetCommandHandler(const std::wstring& keyword, CommandHandler handler);
    // Binding names as the page table names them ("SyncHomePage", ...).
    void SetPageBinding(const std::wstring& bindingName, PageBinding binding);
    // CMainFrame::OnUserInitApp, called by Home.
    void SetHomeHandler(std::function<void()> onUserInitApp);
    // Keywords are acted on only while the main window exists.
    void SetMainWindowExists(bool exists) { m_mainWindowExists = exists; }
    bool MainWindowExists() const { return m_mainWindowExists; }
    // Where the page bindings get the current request (null: none yet).
    void SetRequestSource(IRequestSource* source) { m_requestSource = source; }
    TCertRequest* CurrentRequest() const { return m_requestSource ? m_requestSource->CurrentRequest() : nullptr; }

    // Navigation.
    void Go2Res(const std::wstring& page, bool pushHistory);
    void Go2Url(const std::wstring& url, bool newWindow);
    static std::wstring MakeResUrl(const std::wstring& page);
    static bool ResourceExists(const std::wstring& page);
    // The URL of the page last loaded (the browser already reports the next
    // one while a navigation runs, so the view keeps its own).
    std::wstring GetLocationUrl() const { return m_committedUrl; }
    IPageDocument* GetHtmlDocument2() { return m_host.Document(); }
    int ClearPageHistory();
    void GoErrorPage(const std::wstring& message);

    int SynchronizeHtmlData(bool set, TCertRequest* request);

    // Browser events. OnBeforeNavigate2 returns false to cancel.
    bool OnBeforeNavigate2(const std::wstring& url);
    void OnDocumentComplete(const std::wstring& url);
    void OnNavigationError(const std::wstring& url);
    void OnNewWindow(const std::wstring& url);

    // Commands (toolbar and accelerators).
    void OnReload();
    void OnHome();
    void OnBack();
    bool OnUpdateBack() const;

    bool CallJScript0(const std::wstring& function);
    bool CallJScript1(const std::wstring& function, const std::wstring& argument);
    bool CallJScript(const std::wstring& function, const std::vector<std::wstring>& arguments);

    int SyncErrPage(bool set);

    const std::deque<std::wstring>& PageHistory() const { return m_pageHistory; }
    const std::wstring& ErrorText() const { return m_errorText; }
    const std::map<int, int>& SummaryTextIds() const { return m_summaryTextIds; }
    bool CanGoBack() const { return m_canGoBack; }

private:
    void Dispatch(const KeywordInfo& info, const std::wstring& argument);
    // Starts a navigation that the view itself decided on; its navigating
    // event passes without a second read of the page being left.
    void LoadExpected(const std::wstring& url, bool countsAsBrowserHistory);
    void ReadPageBeingLeft();

    IBrowserHost& m_host;

    int m_noSync = 0;
    std::deque<std::wstring> m_pageHistory;
    bool m_canGoBack = false;
    std::wstring m_errorText;
    std::map<int, int> m_summaryTextIds;

    std::wstring m_committedUrl;
    // Navigations the view started, oldest first, with whether each counts
    // as the user's own (for Back over the browser's history).
    std::deque<std::pair<std::wstring, bool>> m_expected;
    bool m_pendingCounts = false;
    std::wstring m_pendingLeaving;
    // Pages left by the user's own navigations (links, script), newest last:
    // the browser history that Back may walk when the view's history is empty.
    std::vector<std::wstring> m_browserHistory;

    bool m_mainWindowExists = true;
    IRequestSource* m_requestSource = nullptr;
    std::map<std::wstring, CommandHandler> m_handlers;
    std::map<std::wstring, PageBinding> m_bindings;
    std::function<void()> m_onUserInitApp;
};

// The view in a window: a panel holding the wxWebView, with the "res"
// scheme served from the compiled-in pages. The main frame makes it with
// CreateJexUlventView and reaches the view through GetView().
class CJexUlventViewWindow;
CJexUlventViewWindow* CreateJexUlventView(wxWindow* parent);
