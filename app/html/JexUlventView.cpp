#include "app/html/JexUlventView.h"

#include <algorithm>
#include <cwchar>

#include "app/html/HtmlResources.h"
#include "app/html/HtmlText.h"
#include "app/shell/TLogFile.h"

namespace {

int g_pageCallDepth = 0;
std::function<void()> g_pageCallsDone;

// Marks page code running for the close guard.
class PageCallScope {
public:
    PageCallScope() { ++g_pageCallDepth; }
    ~PageCallScope()
    {
        if (--g_pageCallDepth == 0 && g_pageCallsDone)
            g_pageCallsDone();
    }
    PageCallScope(const PageCallScope&) = delete;
    PageCallScope& operator=(const PageCallScope&) = delete;
};

const wchar_t* OrNull(const std::wstring& text)
{
    return text.empty() ? L"null" : text.c_str();
}

bool StartsWith(const std::wstring& text, const wchar_t* prefix)
{
    return text.compare(0, std::wcslen(prefix), prefix) == 0;
}

// Outside addresses the desktop's browser may open; anything else the view
// refuses.
bool IsOutsideWebAddress(const std::wstring& url)
{
    return StartsWith(url, L"http://") || StartsWith(url, L"https://") || StartsWith(url, L"mailto:");
}

struct PageRow {
    const wchar_t* key;
    const wchar_t* binding;
    bool takesRequest;
    bool contains;  // "/data_" matches anywhere in the key
};

const PageRow kPageRows[] = {
    {L"/home.htm", L"SyncHomePage", false, false},
    {L"/selprofilsc.htm", L"SyncSelProfilePage", false, false},
    {L"/selprofiles.htm", L"SyncSelProfilePage", false, false},
    {L"/selprofilqd.htm", L"SyncSelProfilePage", false, false},
    {L"/selprofilqc.htm", L"SyncSelProfilePage", false, false},
    {L"/selprofilssl.htm", L"SyncSelProfilePage", false, false},
    {L"/selcert_renew.htm", L"SyncSelCertRenewPage", true, false},
    {L"/selprofilsc_renew.htm", L"SyncSelProfileRenewPage", true, false},
    {L"/summary.htm", L"SyncSummaryPage", false, false},
    {L"/summary_renew.htm", L"SyncSummaryRenewPage", false, false},
    {L"/appendix.htm", L"SyncAppendixPage", false, false},
    {L"/data_", L"SyncDataPage", true, true},
    {L"/sendcert_review.htm", L"SyncSendCertReviewPage", false, false},
    {L"/err_page.htm", L"SyncErrPage", false, false},
};

}  // namespace

const std::vector<CJexUlventView::KeywordInfo>& CJexUlventView::Keywords()
{
    static const std::vector<KeywordInfo> keywords = {
        {L"URL_REQ_", true},
        {L"URL_PERSINFCHECK", false},
        {L"URL_DATACHECK", false},
        {L"URL_HELP_", true},
        {L"URL_CREATE_REQ", false},
        {L"URL_CREATE_RENEW_REQ", false},
        {L"URL_GETRENEWCERT", false},
        {L"URL_GETRENEWPROFILE", false},
        {L"URL_SHOWRENEWCERT_", true},
        {L"URL_SIGNRENEWCERT_SAVE", false},
        {L"URL_SIGNRENEWCERT_SEND", false},
        {L"URL_APP_", true},
        {L"action=", true},
        {L"URL_ONCHANGE_CSP_", true},
        {L"URL_LOAD_REQUEST", false},
        {L"URL_SENDRENEWCERT", false},
        {L"URL_HTTPSSENDRENEWCERT", false},
        {L"URL_SHOWFILEDIALOG", false},
    };
    return keywords;
}

CJexUlventView::CJexUlventView(IBrowserHost& host) : m_host(host)
{
    for (int id : {33052, 33053, 33171, 33173})
        m_summaryTextIds[id] = 0;
    // The view's own command: the stored-request page.
    m_handlers[L"URL_LOAD_REQUEST"] = [this](const std::wstring&) { Go2Res(L"selrequest.htm", true); };
    m_bindings[L"SyncErrPage"] = [this](bool set, TCertRequest*, const std::wstring&) { return SyncErrPage(set); };
}

CJexUlventView::~CJexUlventView() = default;

void CJexUlventView::SetCommandHandler(const std::wstring& keyword, CommandHandler handler)
{
    m_handlers[keyword] = std::move(handler);
}

void CJexUlventView::SetPageBinding(const std::wstring& bindingName, PageBinding binding)
{
    m_bindings[bindingName] = std::move(binding);
}

void CJexUlventView::SetHomeHandler(std::function<void()> onUserInitApp)
{
    m_onUserInitApp = std::move(onUserInitApp);
}

std::wstring CJexUlventView::MakeResUrl(const std::wstring& page)
{
    return ::MakeResUrl(page);
}

bool CJexUlventView::ResourceExists(const std::wstring& page)
{
    return FindHtmlResource(page) != nullptr;
}

void CJexUlventView::ReadPageBeingLeft()
{
    // Before the first page of ours there is nothing to read.
    // Bindings that take a request then read into a copy of the current one.
    if (IsOwnResUrl(m_committedUrl))
        SynchronizeHtmlData(false, nullptr);
}

void CJexUlventView::LoadExpected(const std::wstring& url, bool countsAsBrowserHistory)
{
    m_expected.emplace_back(url, countsAsBrowserHistory);
    m_host.LoadURL(url);
}

void CJexUlventView::Go2Res(const std::wstring& page, bool pushHistory)
{
    if (page.empty())
        return;
    if (pushHistory && !m_committedUrl.empty()) {
        // The name of the page being left: the URL's text after its last "/".
        const auto slash = m_committedUrl.rfind(L'/');
        std::wstring left = slash == std::wstring::npos ? m_committedUrl : m_committedUrl.substr(slash);
        left.erase(0, std::min(left.find_first_not_of(L'/'), left.size()));
        if (m_pageHistory.empty() || m_pageHistory.back() != left)
            m_pageHistory.push_back(left);
    }
    const std::wstring url = MakeResUrl(page);
    GetLogFile()->Debug(L"Go2Res() url %s", url.c_str());
    if (!ResourceExists(page)) {
        GetLogFile()->Log(L"Go2Res(): resource not exists '%s'", url.c_str());
        return;
    }
    // The page being left is read now, before the browser unloads it; its
    // navigating event then passes without a second read.
    if (m_noSync == 0)
        ReadPageBeingLeft();
    LoadExpected(url, false);
}

void CJexUlventView::Go2Url(const std::wstring& url, bool newWindow)
{
    GetLogFile()->Debug(L"Go2Url() url %s", url.c_str());
    if (url.empty())
        return;
    // The view shows only its own pages; anything else goes to the desktop's browser.
    if (newWindow || !(IsOwnResUrl(url) || url == L"about:blank")) {
        if (IsOutsideWebAddress(url))
            m_host.OpenExternal(url);
        return;
    }
    m_host.LoadURL(url);
}

int CJexUlventView::ClearPageHistory()
{
    m_pageHistory.clear();
    // The browser's own history cannot be cleared, so the view keeps the
    // user's navigations itself and forgets them here too.
    m_browserHistory.clear();
    m_canGoBack = false;
    return 0;
}

void CJexUlventView::GoErrorPage(const std::wstring& message)
{
    while (!m_pageHistory.empty())
        m_pageHistory.pop_back();
    m_browserHistory.clear();
    m_canGoBack = false;
    m_errorText = message;
    GetLogFile()->Log(L"GoErrorPage(): %s", message.c_str());
    Go2Res(L"err_page.htm", false);
}

bool CJexUlventView::IsInPageCall()
{
    return g_pageCallDepth > 0;
}

void CJexUlventView::SetPageCallsDoneHook(std::function<void()> hook)
{
    g_pageCallsDone = std::move(hook);
}

int CJexUlventView::SynchronizeHtmlData(bool set, TCertRequest* request)
{
    PageCallScope pageCall;
    const std::wstring& url = m_committedUrl;
    const auto slash = url.rfind(L'/');
    const std::wstring key = slash == std::wstring::npos ? std::wstring() : url.substr(slash);
    GetLogFile()->Debug(L"SynchronizeHtmlData(), url %s, object %s, %s", url.c_str(), key.c_str(),
                        set ? L"set" : L"get");
    for (const PageRow& row : kPageRows) {
        const bool match = row.contains ? key.find(row.key) != std::wstring::npos : key == row.key;
        if (!match)
            continue;
        auto it = m_bindings.find(row.binding);
        if (it == m_bindings.end() || !it->second)
            return 0;  // the page's binding comes with its workflow
        return it->second(set, row.takesRequest ? request : nullptr, key);
    }
    GetLogFile()->Log(L"SynchronizeHtmlData() page '%s' not found", key.c_str());
    return 0;
}

void CJexUlventView::Dispatch(const KeywordInfo& info, const std::wstring& argument)
{
    std::wstring arg = info.takesArgument ? argument : std::wstring();
    if (std::wcscmp(info.keyword, L"URL_ONCHANGE_CSP_") == 0) {
        // The provider index is read as an unsigned decimal number.
        arg = std::to_wstring(static_cast<unsigned long>(std::wcstoul(argument.c_str(), nullptr, 10)));
    }
    auto it = m_handlers.find(info.keyword);
    CommandHandler handler = it == m_handlers.end() ? CommandHandler() : it->second;
    const std::wstring keyword = info.keyword;
    // The handler runs after the browser's event has returned: handlers run
    // long operations and dialogs, which must not sit inside WebKit's
    // policy decision.
    m_host.Post([this, handler, keyword, arg] {
        PageCallScope pageCall;
        if (handler)
            handler(arg);
        else
            GoErrorPage(L"This function is not available in this version (" + keyword + L").");
        GetLogFile()->Debug(L"OnBeforeNavigate2() canceled");
    });
}

bool CJexUlventView::OnBeforeNavigate2(const std::wstring& url)
{
    GetLogFile()->Debug(L"OnBeforeNavigate2() url %s", OrNull(url));

    auto expected = std::find_if(m_expected.begin(), m_expected.end(), [&](const auto& e) { return e.first == url; });
    if (expected != m_expected.end()) {
        // A navigation the view started itself: the page being left was read
        // already. Those started before it were superseded.
        m_pendingCounts = expected->second;
        m_expected.erase(m_expected.begin(), expected + 1);
        m_pendingLeaving = m_committedUrl;
        GetLogFile()->Debug(L"OnBeforeNavigate2() navigate");
        return true;
    }

    if (url.find(L"res://") != std::wstring::npos && m_mainWindowExists) {
        for (const KeywordInfo& info : Keywords()) {
            const auto pos = url.find(info.keyword);
            if (pos == std::wstring::npos)
                continue;
            // Commands count only from the program's own pages.
            if (!IsOwnResUrl(url) || !IsOwnResUrl(m_committedUrl)) {
                GetLogFile()->Log(L"OnBeforeNavigate2(): command refused from '%s'", url.c_str());
                return false;
            }
            Dispatch(info, url.substr(pos + std::wcslen(info.keyword)));
            return false;
        }
    }

    if (!IsOwnResUrl(url) && url != L"about:blank") {
        // The view never shows an outside page.
        GetLogFile()->Log(L"OnBeforeNavigate2(): not shown in the view '%s'", url.c_str());
        if (IsOutsideWebAddress(url))
            m_host.OpenExternal(url);
        return false;
    }

    if (m_noSync == 0) {
        if (m_host.ScriptDepth() > 0) {
            // Reading the page now would nest a script run inside the one in
            // progress: read after it returns, then go on with the navigation.
            m_host.Post([this, url] {
                ReadPageBeingLeft();
                LoadExpected(url, true);
            });
            return false;
        }
        ReadPageBeingLeft();
    }
    m_pendingCounts = true;
    m_pendingLeaving = m_committedUrl;
    GetLogFile()->Debug(L"OnBeforeNavigate2() navigate");
    return true;
}

void CJexUlventView::OnDocumentComplete(const std::wstring& url)
{
    GetLogFile()->Debug(L"OnDocumentComplete() url %s", OrNull(url));
    if (m_pendingCounts && !m_pendingLeaving.empty() && m_pendingLeaving != L"about:blank") {
        m_browserHistory.push_back(m_pendingLeaving);
        m_canGoBack = true;
    }
    m_pendingCounts = false;
    m_pendingLeaving.clear();
    m_committedUrl = url;
    SynchronizeHtmlData(true, nullptr);
    m_noSync = 0;
}

void CJexUlventView::OnNavigationError(const std::wstring& url)
{
    // WebKit also reports a load it interrupted itself; the next
    // navigation resets what is pending, so nothing is undone here.
    GetLogFile()->Log(L"OnNavigationError() url %s", OrNull(url));
}

void CJexUlventView::OnNewWindow(const std::wstring& url)
{
    // New windows are never opened in the view: outside pages go to the
    // desktop's browser, anything else is refused.
    GetLogFile()->Debug(L"OnNewWindow() url %s", OrNull(url));
    if (IsOutsideWebAddress(url))
        m_host.OpenExternal(url);
}

void CJexUlventView::OnReload()
{
    const std::wstring location = GetLocationUrl();
    if (location.compare(0, 4, L"res:") == 0) {
        Go2Res(location.substr(location.rfind(L'/') + 1), false);
        return;
    }
    Go2Url(location, false);
}

void CJexUlventView::OnHome()
{
    if (m_mainWindowExists && m_onUserInitApp)
        m_onUserInitApp();
    ClearPageHistory();
}

void CJexUlventView::OnBack()
{
    if (!m_pageHistory.empty()) {
        const std::wstring page = m_pageHistory.back();
        m_pageHistory.pop_back();
        m_noSync = 1;
        Go2Res(page, false);
        return;
    }
    if (m_canGoBack && !m_browserHistory.empty()) {
        // The browser's back step, emulated over the user's own navigations.
        const std::wstring url = m_browserHistory.back();
        m_browserHistory.pop_back();
        m_canGoBack = !m_browserHistory.empty();
        if (m_noSync == 0)
            ReadPageBeingLeft();
        LoadExpected(url, false);
    }
}

bool CJexUlventView::OnUpdateBack() const
{
    return !m_pageHistory.empty() || m_canGoBack;
}

bool CJexUlventView::CallJScript0(const std::wstring& function)
{
    return CallJScript(function, {});
}

bool CJexUlventView::CallJScript1(const std::wstring& function, const std::wstring& argument)
{
    return CallJScript(function, {argument});
}

bool CJexUlventView::CallJScript(const std::wstring& function, const std::vector<std::wstring>& arguments)
{
    IPageDocument* doc = GetHtmlDocument2();
    return doc ? CallScript(doc, function, arguments) : false;
}

int CJexUlventView::SyncErrPage(bool set)
{
    if (!set)
        return 1;
    IPageDocument* doc = GetHtmlDocument2();
    if (!doc)
        return 0;
    std::wstring text = m_errorText;
    HtmlEscape(text);
    SetInnerHtml(doc, L"RA_ERR_MSG_ID", text);
    return 1;
}
