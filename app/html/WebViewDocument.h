// The page document of a wxWebView: every operation is one script run in
// the page, on DOM properties, with every id and value passed as a JSON
// string literal.
#pragma once

#include <string>

#include <wx/string.h>

#include "app/html/PageDocument.h"

class wxWebView;

class WebViewDocument : public IPageDocument {
public:
    // scriptDepth counts the script runs in progress (each spins a nested
    // event loop); the view reads it to know when a page may not be read.
    WebViewDocument(wxWebView& view, int& scriptDepth);

    bool GetProp(const std::wstring& id, const char* prop, std::wstring& out) override;
    bool SetProp(const std::wstring& id, const char* prop, const std::wstring& value) override;
    bool GetChecked(const std::wstring& id, bool& out) override;
    bool SetChecked(const std::wstring& id, bool checked) override;
    bool SetDisabled(const std::wstring& id, bool disabled) override;
    bool CallScript(const std::wstring& name, const std::vector<std::wstring>& args) override;

    // Runs an expression in the page; true with its text when it ran.
    bool Evaluate(const std::string& script, std::wstring& result);
    // The scripts go to the web-process extension (it has answered, or no
    // script ran yet).
    bool RunsInWebProcess() const { return m_pageExtension; }

private:
    // "1" + text on success, "0" on failure, from a body that sees the
    // element as `e` (null when missing).
    bool RunOnElement(const std::wstring& id, const std::string& body, std::wstring* out);

    enum class PageRun { Ran, Failed, NoExtension };
    // The script run by the web-process extension (app/html/webext).
    PageRun RunInPage(const std::string& script, wxString& output);

    wxWebView& m_view;
    int& m_scriptDepth;
    // Until the web process answers that no extension took the message.
    bool m_pageExtension = true;
};
