// What the main frame needs of the view that fills it. The browser view
// implements it; until then a placeholder panel stands in. The view is made
// by one factory function so the real one replaces the placeholder in one
// place.
#pragma once

#include <string>

class wxWindow;
class CMainFrame;

// Commands routed to the view first.
inline constexpr int ID_VIEW_BACK = 33001;
inline constexpr int ID_VIEW_HOME = 33002;
inline constexpr int ID_VIEW_RELOAD = 33003;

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
};

// Creates the view inside `frame`; null when it cannot be created.
IFrameView* CreateFrameView(CMainFrame* frame);
