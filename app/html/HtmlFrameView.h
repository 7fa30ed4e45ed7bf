// The browser view as the main frame's view (IFrameView), replacing the
// shell's placeholder.
#pragma once

#include <functional>
#include <string>

#include "app/shell/FrameView.h"

class CJexUlventView;
class CJexUlventViewWindow;

// What the view calls back in the main frame.
struct HtmlFrameHooks {
    std::function<bool()> mainWindowExists;              // CMainFrame exists
    std::function<void()> onUserInitApp;                 // Home
    std::function<void(const std::wstring&)> onUrlApp;   // URL_APP_
    std::function<void(const std::wstring&)> onUrlHelp;  // URL_HELP_
};

class CHtmlFrameView : public IFrameView {
public:
    CHtmlFrameView(wxWindow* parent, HtmlFrameHooks hooks);

    wxWindow* GetWindow() override;
    bool Go2Res(const std::wstring& page, bool history) override;
    void GoErrorPage(const std::wstring& text) override;
    std::wstring GetLocationURL() const override;
    // Back, Home and Reload are the view's; Back is handled only while it
    // has somewhere to go.
    bool OnCommand(int id) override;
    // Whether Back has somewhere to go (the toolbar's enabled state).
    bool CanGoBack() override;
    bool IsBrowserAvailable() const override;

    CJexUlventView& GetView();
    CJexUlventViewWindow* GetViewWindow() { return m_window; }

private:
    CJexUlventViewWindow* m_window;
};
