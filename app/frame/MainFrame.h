// The program's only top-level window: the view, toolbar and status bar, the
// rest of the start sequence, help, the status text and the close sequence.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <wx/frame.h>
#include <wx/timer.h>

#include "app/request/TCertRequest.h"
#include "app/shell/FrameView.h"
#include "app/shell/StartSequence.h"

class CToolBar24;
class IHelpWindow;
class CProgressWnd;

// Command ids kept from the resource design.
inline constexpr int ID_STATUS_PANE = 33000;
inline constexpr int ID_APP_ABOUT = 57664;
// Status bar panes: fly-by text, request text (33000), CAPS, NUM.
inline constexpr int kStatusPaneFlyBy = 0;
inline constexpr int kStatusPaneRequest = 1;
inline constexpr int kStatusPaneCaps = 2;
inline constexpr int kStatusPaneNum = 3;

class CMainFrame;
// Makes the view inside the frame (the frame's window exists by then); null
// when it cannot be made. The application object supplies it.
using FrameViewFactory = std::function<IFrameView*(CMainFrame& frame)>;

class CMainFrame : public wxFrame {
public:
    CMainFrame();
    ~CMainFrame() override;

    // Creates the window with its view (made by makeView), toolbar and status
    // bar and positions it; false when any of them cannot be created.
    bool CreateFrame(const FrameViewFactory& makeView);

    // WM_USER+110: the rest of the start sequence (posted by the application).
    int OnUserInit();
    void ParseCommandLine(const std::vector<std::wstring>& args);
    void OnUserInitApp();
    // The command-line profile's effect on the request, then the
    // configuration's parameter overrides.
    void LoadRequestProfile();
    int CheckAndGoDataPage();
    void Go2DataPage();

    void OnURL_App(const std::wstring& action);
    void OnHelp();
    void OnURL_Help(const std::wstring& key);
    bool AppHelp(int id);
    void BuildStatusText(std::wstring& text, int unused = 0) const;
    int GetKeyErrorMessageId(int defaultId) const;

    IFrameView* GetView() const { return m_pHtmlView; }
    CToolBar24* GetToolBar24() const { return m_wndToolBar; }
    CProgressWnd* GetProgressWindow() const { return m_progressWnd; }
    // A copy of the request being prepared; handlers assign theirs back.
    TCertRequest GetRequest() const { return m_request; }
    // The request itself, for the view's bindings and handlers that the
    // application object wires to it.
    TCertRequest& Request() { return m_request; }
    // The certificates offered for renewal, for the renewal workflow.
    std::vector<TCertInfo>& RenewalCerts() { return m_renewalCerts; }
    // Where Go2DataPage leads: the request-type handlers of the view's side.
    void SetDataPageRoute(std::function<void()> route) { m_dataPageRoute = std::move(route); }
    bool IsClosePending() const { return m_closePending; }
    // The status-pane update (update-command-UI in the original design).
    void OnUpdateStatusPane();

    const HelpMap& GetHelpMap() const { return m_helpMap; }

private:
    void InitHelpMap();
    bool CreateToolBar24();
    void PositionFrame();
    void OnCommand(wxCommandEvent& event);
    void OnClose(wxCloseEvent& event);
    void OnIdle(wxIdleEvent& event);
    void OnToolbarMotion(wxMouseEvent& event);
    void CloseAfterMessage();

    IFrameView* m_pHtmlView = nullptr;
    CToolBar24* m_wndToolBar = nullptr;
    CProgressWnd* m_progressWnd = nullptr;
    std::unique_ptr<IHelpWindow> m_help;
    TCertRequest m_request;
    // The certificates offered for renewal.
    std::vector<TCertInfo> m_renewalCerts;
    bool m_renewalListReady = false;
    HelpMap m_helpMap;
    bool m_closePending = false;
    std::function<void()> m_dataPageRoute;
};

// Posts a close to the application's main window.
void PostCloseToMainWindow();
// The main frame, when it exists.
CMainFrame* GetMainFrame();
