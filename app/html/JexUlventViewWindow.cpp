#include "app/html/JexUlventViewWindow.h"

#include <memory>
#include <string>

#include <wx/app.h>
#include <wx/filesys.h>
#include <wx/mstream.h>
#include <wx/sizer.h>
#include <wx/utils.h>
#include <wx/webview.h>

#include <webkit2/webkit2.h>

#include "app/html/HtmlResources.h"
#include "app/html/WebViewDocument.h"
#include "app/shell/FileUtils.h"
#include "app/shell/Messages.h"
#include "app/shell/TLogFile.h"
#include "platform/win_codepage.h"

namespace {

// Serves "res://<program path>/<page>" from the pages compiled into the
// program; nothing else.
class ResSchemeHandler : public wxWebViewHandler {
public:
    ResSchemeHandler() : wxWebViewHandler("res") { }

    wxFSFile* GetFile(const wxString& uri) override
    {
        const std::wstring url = uri.ToStdWstring();
        const HtmlResource* r = FindHtmlResource(PageFromResUrl(url));
        if (!r) {
            GetLogFile()->Log(L"res: no resource for '%s'", url.c_str());
            return nullptr;
        }
        // wxWidgets 3.2's WebKit backend (the one this window creates) copies
        // the stream whole before handing it to WebKit and never deletes the
        // file it got from here, so the handler keeps it: each file goes at
        // the next request or with the handler, which goes with the view.
        m_served = std::make_unique<wxFSFile>(new wxMemoryInputStream(r->data, r->size), uri,
                                              wxString::FromUTF8(HtmlResourceMimeType(PageFromResUrl(url))),
                                              wxEmptyString, wxDateTime::Now());
        return m_served.get();
    }

private:
    std::unique_ptr<wxFSFile> m_served;
};

// Page-script alerts and confirms are the program's own message boxes,
// titled with its name (WebKit's own dialog is titled with the page's
// address) and answered through the message-box service. Prompts and
// leave-page questions, which no page asks, stay WebKit's.
gboolean OnScriptDialog(WebKitWebView*, WebKitScriptDialog* dialog, gpointer)
{
    const WebKitScriptDialogType type = webkit_script_dialog_get_dialog_type(dialog);
    if (type != WEBKIT_SCRIPT_DIALOG_ALERT && type != WEBKIT_SCRIPT_DIALOG_CONFIRM)
        return FALSE;
    const char* message = webkit_script_dialog_get_message(dialog);
    const std::wstring text = win::Utf8ToWide(message ? message : "");
    if (type == WEBKIT_SCRIPT_DIALOG_ALERT) {
        ShowMessageBox(text, MB_OK | MB_ICONEXCLAMATION);
    } else {
        const bool confirmed = ShowMessageBox(text, MB_OKCANCEL | MB_ICONQUESTION) == IDOK;
        webkit_script_dialog_confirm_set_confirmed(dialog, confirmed ? TRUE : FALSE);
    }
    return TRUE;
}

// The folder of the web-process extension that runs the view's page scripts
// (webext/): beside the program, else where this build put it; empty when
// neither has it, and the view then runs its scripts through the toolkit.
std::string PageExtensionDirectory()
{
    const std::string name = "/" JEX_PAGE_EXTENSION_NAME;
    for (const std::string& dir :
         {win::WideToUtf8(GetModuleDirectory()) + "/web-extensions", std::string(JEX_PAGE_EXTENSION_DIR)}) {
        if (g_file_test((dir + name).c_str(), G_FILE_TEST_IS_REGULAR))
            return dir;
    }
    return {};
}

void OnInitializeWebExtensions(WebKitWebContext* context, gpointer)
{
    static const std::string dir = PageExtensionDirectory();
    // Run after the toolkit's handler, which names its own folder: ours
    // also holds a link to the toolkit's extension.
    if (!dir.empty())
        webkit_web_context_set_web_extensions_directory(context, dir.c_str());
}

}  // namespace

CJexUlventViewWindow::CJexUlventViewWindow(wxWindow* parent, wxWindowID id)
    : wxPanel(parent, id, wxDefaultPosition, wxDefaultSize, wxCLIP_CHILDREN | wxTAB_TRAVERSAL)
{
    static const bool extensionHooked = [] {
        g_signal_connect_after(webkit_web_context_get_default(), "initialize-web-extensions",
                               G_CALLBACK(OnInitializeWebExtensions), nullptr);
        return true;
    }();
    (void)extensionHooked;
    m_view = std::make_unique<CJexUlventView>(*this);
    m_webView = wxWebView::New(wxWebViewBackendWebKit);
    // Hidden until the first page of ours has loaded and its page code has
    // run: the blank page the view starts with and each step of that code
    // would each be painted, and every paint is a view-sized image for the
    // display, held in memory.
    m_webView->Hide();
    m_webView->Create(this, wxID_ANY, "about:blank");
    // The scheme is registered once, before the first page of ours loads.
    m_webView->RegisterHandler(wxSharedPtr<wxWebViewHandler>(new ResSchemeHandler));
    m_webView->EnableContextMenu(false);
    m_webView->EnableAccessToDevTools(false);
    // The window's only backend is WebKitGTK: its native object is the
    // WebKitWebView.
    g_signal_connect(static_cast<WebKitWebView*>(m_webView->GetNativeBackend()), "script-dialog",
                     G_CALLBACK(OnScriptDialog), nullptr);
    m_document = std::make_unique<WebViewDocument>(*m_webView, m_scriptDepth);

    auto* sizer = new wxBoxSizer(wxVERTICAL);
    sizer->Add(m_webView, 1, wxEXPAND);
    SetSizer(sizer);

    m_webView->Bind(wxEVT_WEBVIEW_NAVIGATING, &CJexUlventViewWindow::OnNavigating, this);
    m_webView->Bind(wxEVT_WEBVIEW_LOADED, &CJexUlventViewWindow::OnLoaded, this);
    m_webView->Bind(wxEVT_WEBVIEW_ERROR, &CJexUlventViewWindow::OnError, this);
    m_webView->Bind(wxEVT_WEBVIEW_NEWWINDOW, &CJexUlventViewWindow::OnNewWindow, this);
}

CJexUlventViewWindow::~CJexUlventViewWindow()
{
    m_webView->Unbind(wxEVT_WEBVIEW_NAVIGATING, &CJexUlventViewWindow::OnNavigating, this);
    m_webView->Unbind(wxEVT_WEBVIEW_LOADED, &CJexUlventViewWindow::OnLoaded, this);
    m_webView->Unbind(wxEVT_WEBVIEW_ERROR, &CJexUlventViewWindow::OnError, this);
    m_webView->Unbind(wxEVT_WEBVIEW_NEWWINDOW, &CJexUlventViewWindow::OnNewWindow, this);
}

void CJexUlventViewWindow::LoadURL(const std::wstring& url)
{
    // A blank page asked for is shown as it loads.
    if (url == L"about:blank")
        ShowWebView();
    m_webView->LoadURL(wxString(url));
}

void CJexUlventViewWindow::ShowWebView()
{
    if (m_webView->IsShown())
        return;
    m_webView->Show();
    Layout();
}

IPageDocument* CJexUlventViewWindow::Document()
{
    return m_hasPage ? m_document.get() : nullptr;
}

void CJexUlventViewWindow::Post(std::function<void()> fn)
{
    CallAfter([this, fn = std::move(fn)] {
        if (!Closing())
            fn();
    });
}

bool CJexUlventViewWindow::Closing()
{
    // Once the main window is closed it waits for deletion, which a script's
    // nested loop may carry out: no page code starts any more.
    wxWindow* top = wxGetTopLevelParent(this);
    return IsBeingDeleted() || (top && (top->IsBeingDeleted() || wxTheApp->IsScheduledForDestruction(top)));
}

void CJexUlventViewWindow::OpenExternal(const std::wstring& url)
{
    if (m_opener) {
        m_opener(url);
        return;
    }
    if (!wxLaunchDefaultBrowser(wxString(url)))
        GetLogFile()->Log(L"OpenExternal(): the desktop's browser did not open '%s'", url.c_str());
}

void CJexUlventViewWindow::OnNavigating(wxWebViewEvent& event)
{
    if (!m_view->OnBeforeNavigate2(event.GetURL().ToStdWstring()))
        event.Veto();
}

void CJexUlventViewWindow::OnLoaded(wxWebViewEvent& event)
{
    m_hasPage = true;
    if (Closing())
        return;
    const std::wstring url = event.GetURL().ToStdWstring();
    m_view->OnDocumentComplete(url);
    // The view's own first blank page stays hidden.
    if (url != L"about:blank")
        ShowWebView();
}

void CJexUlventViewWindow::OnError(wxWebViewEvent& event)
{
    ShowWebView();
    m_view->OnNavigationError(event.GetURL().ToStdWstring());
}

void CJexUlventViewWindow::OnNewWindow(wxWebViewEvent& event)
{
    m_view->OnNewWindow(event.GetURL().ToStdWstring());
}

CJexUlventViewWindow* CreateJexUlventView(wxWindow* parent)
{
    return new CJexUlventViewWindow(parent);
}
