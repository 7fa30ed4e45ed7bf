// A browser host without a display, for tests of the view's dispatch and
// of page bindings: navigations raise the view's events from a queue that
// Pump() runs, pages load from the compiled-in resources into a
// HeadlessDocument.
#pragma once

#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "app/html/HeadlessDocument.h"
#include "app/html/JexUlventView.h"

class FakeBrowser : public IBrowserHost {
public:
    FakeBrowser();

    CJexUlventView& View() { return *m_view; }
    HeadlessDocument* Doc() { return m_doc.get(); }
    const std::wstring& Location() const { return m_location; }

    // The user's actions: a link resolved relative to the current page, a
    // GET form submit as WebKit shapes it, a script's location change
    // while a script run is in progress.
    void ClickLink(const std::wstring& href);
    void SubmitForm(const std::wstring& action, const std::vector<std::pair<std::wstring, std::wstring>>& fields);
    void NavigateFromScript(const std::wstring& href);
    // Runs queued navigations and posted calls until none is left.
    void Pump();

    std::vector<std::wstring> loads;     // LoadURL calls
    std::vector<std::wstring> external;  // OpenExternal calls
    std::vector<std::wstring> errors;    // navigations that did not load
    // Called on each fresh document, before the view's load event.
    std::function<void(HeadlessDocument&)> onNewDocument;

    void LoadURL(const std::wstring& url) override;
    IPageDocument* Document() override { return m_doc.get(); }
    int ScriptDepth() const override { return m_scriptDepth; }
    void Post(std::function<void()> fn) override;
    void OpenExternal(const std::wstring& url) override { external.push_back(url); }

private:
    std::wstring Resolve(const std::wstring& href) const;
    void Navigate(const std::wstring& url);

    std::unique_ptr<CJexUlventView> m_view;
    std::unique_ptr<HeadlessDocument> m_doc;
    std::wstring m_location;
    std::deque<std::function<void()>> m_queue;
    int m_scriptDepth = 0;
};
