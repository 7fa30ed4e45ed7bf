#include "app/html/HtmlFrameView.h"

#include <wx/webview.h>

#include "app/html/HtmlResources.h"
#include "app/html/JexUlventViewWindow.h"

CHtmlFrameView::CHtmlFrameView(wxWindow* parent, HtmlFrameHooks hooks)
    // The original child id 0xE900 lies above wx's window-id range (32767),
    // so the view takes a generated id.
    : m_window(new CJexUlventViewWindow(parent, wxID_ANY))
{
    CJexUlventView& view = m_window->GetView();
    if (hooks.onUserInitApp)
        view.SetHomeHandler(hooks.onUserInitApp);
    if (hooks.onUrlApp)
        view.SetCommandHandler(L"URL_APP_", hooks.onUrlApp);
    if (hooks.onUrlHelp)
        view.SetCommandHandler(L"URL_HELP_", hooks.onUrlHelp);
    if (hooks.mainWindowExists)
        view.SetMainWindowExists(hooks.mainWindowExists());
}

wxWindow* CHtmlFrameView::GetWindow()
{
    return m_window;
}

CJexUlventView& CHtmlFrameView::GetView()
{
    return m_window->GetView();
}

bool CHtmlFrameView::Go2Res(const std::wstring& page, bool history)
{
    if (!CJexUlventView::ResourceExists(page)) {
        GetView().Go2Res(page, history);  // logs the missing resource
        return false;
    }
    GetView().Go2Res(page, history);
    return true;
}

void CHtmlFrameView::GoErrorPage(const std::wstring& text)
{
    GetView().GoErrorPage(text);
}

std::wstring CHtmlFrameView::GetLocationURL() const
{
    return m_window->GetView().GetLocationUrl();
}

bool CHtmlFrameView::OnCommand(int id)
{
    if (id != ID_VIEW_BACK && id != ID_VIEW_HOME && id != ID_VIEW_RELOAD)
        return false;
    if (m_window->ScriptDepth() > 0) {
        // A toolbar command that arrives while a script run waits in its
        // nested loop runs after it, not in the middle of a page binding.
        m_window->CallAfter([this, id] { OnCommand(id); });
        return true;
    }
    CJexUlventView& view = GetView();
    switch (id) {
    case ID_VIEW_BACK:
        view.OnBack();
        return true;
    case ID_VIEW_HOME:
        view.OnHome();
        return true;
    case ID_VIEW_RELOAD:
        view.OnReload();
        return true;
    default:
        return false;
    }
}

bool CHtmlFrameView::CanGoBack()
{
    return GetView().OnUpdateBack();
}

bool CHtmlFrameView::IsBrowserAvailable() const
{
    return wxWebView::IsBackendAvailable(wxWebViewBackendDefault);
}
