// The view's window: a panel with the wxWebView (WebKitGTK) that shows the
// compiled-in pages under the "res" scheme and hands its navigation events
// to CJexUlventView.
#pragma once

#include <memory>
#include <string>

#include <wx/panel.h>

#include "app/html/JexUlventView.h"

class wxWebView;
class wxWebViewEvent;
class WebViewDocument;

class CJexUlventViewWindow : public wxPanel, public IBrowserHost {
public:
    explicit CJexUlventViewWindow(wxWindow* parent, wxWindowID id = wxID_ANY);
    ~CJexUlventViewWindow() override;

    CJexUlventView& GetView() { return *m_view; }
    wxWebView* GetWebView() { return m_webView; }
    // Where outside addresses go; wxLaunchDefaultBrowser unless replaced (tests).
    void SetExternalOpener(std::function<void(const std::wstring&)> opener) { m_opener = std::move(opener); }

    // IBrowserHost
    void LoadURL(const std::wstring& url) override;
    IPageDocument* Document() override;
    int ScriptDepth() const override { return m_scriptDepth; }
    void Post(std::function<void()> fn) override;
    void OpenExternal(const std::wstring& url) override;

private:
    // The main window is closed and waits for deletion.
    bool Closing();
    void OnNavigating(wxWebViewEvent& event);
    void OnLoaded(wxWebViewEvent& event);
    void OnError(wxWebViewEvent& event);
    void OnNewWindow(wxWebViewEvent& event);
    // Shows the web view, hidden until the first page of ours is ready.
    void ShowWebView();

    wxWebView* m_webView = nullptr;
    std::unique_ptr<WebViewDocument> m_document;
    int m_scriptDepth = 0;
    bool m_hasPage = false;
    std::unique_ptr<CJexUlventView> m_view;
    std::function<void(const std::wstring&)> m_opener;
};
