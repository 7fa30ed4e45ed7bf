// Kept apart from the view so that only the program links the main frame.
#include "app/html/HtmlFrameView.h"
#include "app/shell/MainFrame.h"

IFrameView* CreateHtmlFrameView(CMainFrame* frame)
{
    HtmlFrameHooks hooks;
    hooks.mainWindowExists = [] { return true; };
    hooks.onUserInitApp = [frame] { frame->OnUserInitApp(); };
    hooks.onUrlApp = [frame](const std::wstring& action) { frame->OnURL_App(action); };
    hooks.onUrlHelp = [frame](const std::wstring& key) { frame->OnURL_Help(key); };
    return new CHtmlFrameView(frame, std::move(hooks));
}

// The one view the main frame creates.
IFrameView* CreateFrameView(CMainFrame* frame)
{
    return CreateHtmlFrameView(frame);
}
