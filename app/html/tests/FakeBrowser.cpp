/*
 * Simulates a browser host that has no display. Clicks, form submits and script location changes
 * all go through Navigate, which asks the view's OnBeforeNavigate2 and then queues the load.
 * LoadURL and Post also only queue work, so nothing happens until Pump drains the queue. Each load
 * builds a fresh HeadlessDocument from the page resource, runs onNewDocument and then the view's
 * OnDocumentComplete; a failed load is recorded and reported through OnNavigationError instead.
 */
#include "app/html/tests/FakeBrowser.h"

#include "app/html/HtmlResources.h"
#include "app/html/HtmlText.h"

FakeBrowser::FakeBrowser() : m_view(std::make_unique<CJexUlventView>(*this))
{
}

std::wstring FakeBrowser::Resolve(const std::wstring& href) const
{
    // URLs with a scheme, mailto links (rfind at position 0 tests for the prefix) and about:blank
    // are passed through unchanged.
    if (href.find(L"://") != std::wstring::npos || href.rfind(L"mailto:", 0) == 0 || href == L"about:blank")
        return href;
    const auto slash = m_location.rfind(L'/');
    return (slash == std::wstring::npos ? m_location : m_location.substr(0, slash + 1)) + href;
}

void FakeBrowser::ClickLink(const std::wstring& href)
{
    Navigate(Resolve(href));
}

void FakeBrowser::SubmitForm(const std::wstring& action,
                             const std::vector<std::pair<std::wstring, std::wstring>>& fields)
{
    std::wstring query;
    for (const auto& [name, value] : fields) {
        query += query.empty() ? L"?" : L"&";
        // Form encoding: blanks become "+", the rest as in a URL path.
        std::wstring v = PercentEncodePath(value);
        // The search resumes at p+1, just past the "+" that was written, so "a b" becomes "a%20b"
        // and then "a+b".
        for (std::size_t p = v.find(L"%20"); p != std::wstring::npos; p = v.find(L"%20", p + 1))
            v.replace(p, 3, L"+");
        std::wstring n = PercentEncodePath(name);
        query += n + L"=" + v;
    }
    Navigate(Resolve(action) + query);
}

void FakeBrowser::NavigateFromScript(const std::wstring& href)
{
    // The depth is raised only while Navigate runs, so the view's OnBeforeNavigate2 sees a
    // ScriptDepth() above zero for this navigation only.
    ++m_scriptDepth;
    Navigate(Resolve(href));
    --m_scriptDepth;
}

void FakeBrowser::LoadURL(const std::wstring& url)
{
    // Each request is recorded at call time, even if the view later cancels the navigation.
    loads.push_back(url);
    m_queue.push_back([this, url] { Navigate(url); });
}

void FakeBrowser::Post(std::function<void()> fn)
{
    m_queue.push_back(std::move(fn));
}

void FakeBrowser::Pump()
{
    while (!m_queue.empty()) {
        // The call is taken off the queue before it runs, so it can queue more work, such as
        // Navigate pushing its load. The loop keeps going until those are done as well.
        auto fn = std::move(m_queue.front());
        m_queue.pop_front();
        fn();
    }
}

void FakeBrowser::Navigate(const std::wstring& url)
{
    if (!m_view->OnBeforeNavigate2(url))
        return;
    // Loading happens later, from the event loop, as in the real browser.
    m_queue.push_back([this, url] {
        auto doc = std::make_unique<HeadlessDocument>();
        // about:blank gets an empty document without reading any resource.
        if (url != L"about:blank" && !doc->LoadResource(PageFromResUrl(url))) {
            errors.push_back(url);
            m_view->OnNavigationError(url);
            // On failure the previous document and location stay current.
            return;
        }
        m_doc = std::move(doc);
        m_location = url;
        // The hook runs before OnDocumentComplete, so the page's own setup is already in place
        // when the bindings react to the load.
        if (onNewDocument)
            onNewDocument(*m_doc);
        m_view->OnDocumentComplete(url);
    });
}
