// What the main frame needs of the view that fills it. The browser view
// implements it; the application object makes the view and hands it to the
// frame, so the shell never links the browser.
#pragma once

#include <string>

class wxWindow;

// Commands routed to the view first.
inline constexpr int ID_VIEW_BACK = 33001;
inline constexpr int ID_VIEW_HOME = 33002;
inline constexpr int ID_VIEW_RELOAD = 33003;
// Frame commands the toolbar carries too.
inline constexpr int ID_APP_EXIT = 57665;
inline constexpr int ID_HELP = 57670;

class IFrameView {
public:
    virtual ~IFrameView() = default;
    // The view's window (a child of the frame).
    virtual wxWindow* GetWindow() = 0;
    // Shows resource page `page` ("home.htm"); with history.
    virtual bool Go2Res(const std::wstring& page, bool history) = 0;
    // Shows the error page with `text`.
    virtual void GoErrorPage(const std::wstring& text) = 0;
    // URL of the page shown last.
    virtual std::wstring GetLocationURL() const = 0;
    // Back, home and reload; true when the view handled the command.
    virtual bool OnCommand(int id) = 0;
    // Whether Back has somewhere to go (the Back button's enabled state).
    virtual bool CanGoBack() = 0;
    // Whether the browser engine behind the view can show pages at all.
    virtual bool IsBrowserAvailable() const = 0;
};
