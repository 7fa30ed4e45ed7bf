/*
 * Builds the program's main window and drives everything it does after creation. CreateFrame must
 * run first: it sets up the view, toolbar, status bar, accelerators, event bindings and the two
 * global hooks, and registers the frame for GetMainFrame. OnUserInit then parses the command line,
 * loads the configuration, sets the locale and calls OnUserInitApp. OnUserInitApp rebuilds the
 * request and lets DecideStartPage choose the first page. After that, commands, help requests and
 * idle status updates arrive through the bound handlers. m_closePending links OnClose with the
 * busy-finished hook, so a close that is vetoed during a long operation is retried when the
 * operation ends.
 */
#include "app/frame/MainFrame.h"

#include <clocale>

#include <wx/accel.h>
#include <wx/app.h>
#include <wx/aui/auibar.h>
#include <wx/aui/framemanager.h>
#include <wx/display.h>
#include <wx/sizer.h>
#include <wx/statusbr.h>
#include <wx/utils.h>

#include "app/frame/HelpWindow.h"
#include "app/reqtypes/RequestTypes.h"
#include "app/request/RequestOptions.h"
#include "app/request/TCertRequest.h"
#include "app/request/TCryptoapi.h"
#include "app/shell/AppIcon.h"
#include "app/shell/Configuration.h"
#include "app/shell/FileUtils.h"
#include "app/shell/TLogFile.h"
#include "app/shell/MessageBoxService.h"
#include "app/shell/Messages.h"
#include "app/shell/ProgressWnd.h"
#include "app/shell/TConfig.h"
#include "app/shell/TextUtils.h"
#include "app/shell/ToolBar24.h"
#include "platform/win_codepage.h"
#include "platform/win_error.h"

namespace {

// Set only by CreateFrame after the native window exists, and cleared by the destructor only while
// it still points to that frame.
CMainFrame* g_mainFrame = nullptr;

}  // namespace

CMainFrame::CMainFrame()
{
    g_progressBusy = 0;
    InitHelpMap();
}

// Fills m_helpMap once per frame; OnURL_Help resolves page names against it.
void CMainFrame::InitHelpMap()
{
    ::InitHelpMap(m_helpMap);
}

CMainFrame::~CMainFrame()
{
    // Comparing first means destroying a second frame cannot unregister the frame that is current.
    if (g_mainFrame == this)
        g_mainFrame = nullptr;
    // The busy-finished hook captures this, so both hooks are emptied before the frame's memory
    // goes away; otherwise an operation ending later would call into a destroyed frame.
    SetBeforeMessageBoxHook({});
    SetBusyFinishedHook({});
    // The frame owns the view through this raw pointer. It is deleted even when CreateFrame failed
    // after the factory returned a view without a window.
    delete m_pHtmlView;
}

CMainFrame* GetMainFrame()
{
    return g_mainFrame;
}

bool CMainFrame::CreateFrame(const FrameViewFactory& makeView)
{
    // 800x600 is only a starting size; PositionFrame resizes the frame to the display at the end.
    if (!Create(nullptr, wxID_ANY, wxString(GetProgramDisplayName()), wxDefaultPosition, wxSize(800, 600),
                wxDEFAULT_FRAME_STYLE | wxCLIP_CHILDREN))
        return false;
    // Registered before the view factory runs, so code reached from the factory can already find
    // the frame through GetMainFrame.
    g_mainFrame = this;

    // A missing factory, a null view, or a view without a window all make creation fail.
    m_pHtmlView = makeView ? makeView(*this) : nullptr;
    if (!m_pHtmlView || !m_pHtmlView->GetWindow())
        return false;
    SetIcons(AppIcons());

    if (!CreateToolBar24())
        return false;

    wxStatusBar* status = CreateStatusBar(4);
    if (!status)
        return false;
    // A width of -1 lets the fly-by pane take whatever space is left. The request pane gets 450
    // pixels, and CAP and NUM get 50 pixels each.
    const int widths[4] = {-1, 450, 50, 50};
    const int styles[4] = {wxSB_SUNKEN, wxSB_NORMAL, wxSB_SUNKEN, wxSB_SUNKEN};
    status->SetStatusWidths(4, widths);
    status->SetStatusStyles(4, styles);
    status->SetStatusText(wxString(LoadResString(ID_STATUS_PANE)), kStatusPaneRequest);
    // Makes the toolkit's own help strings go to the fly-by pane, the same pane OnToolbarMotion
    // writes to.
    SetStatusBarPane(kStatusPaneFlyBy);

    // The toolbar keeps its natural height (proportion 0), and the view stretches over the rest
    // (proportion 1).
    auto* sizer = new wxBoxSizer(wxVERTICAL);
    sizer->Add(m_wndToolBar, 0, wxEXPAND);
    sizer->Add(m_pHtmlView->GetWindow(), 1, wxEXPAND);
    SetSizer(sizer);

    // Each key sends a wxEVT_MENU with the given id, so these keys reach OnCommand exactly as menu
    // commands do.
    wxAcceleratorEntry entries[4];
    entries[0].Set(wxACCEL_ALT, 'X', ID_APP_EXIT);
    entries[1].Set(wxACCEL_NORMAL, WXK_F1, ID_HELP);
    entries[2].Set(wxACCEL_NORMAL, WXK_F5, ID_VIEW_RELOAD);
    entries[3].Set(wxACCEL_ALT, WXK_HOME, ID_VIEW_HOME);
    SetAcceleratorTable(wxAcceleratorTable(4, entries));

    Bind(wxEVT_MENU, &CMainFrame::OnCommand, this);
    Bind(wxEVT_CLOSE_WINDOW, &CMainFrame::OnClose, this);
    Bind(wxEVT_IDLE, &CMainFrame::OnIdle, this);
    // The focus goes on to the view.
    Bind(wxEVT_SET_FOCUS, [this](wxFocusEvent&) {
        // The frame itself takes no input, so focus always passes on to the view window while one
        // exists.
        if (m_pHtmlView && m_pHtmlView->GetWindow())
            m_pHtmlView->GetWindow()->SetFocus();
    });

    // Message boxes hide the progress window; a close asked for during a long
    // operation is carried out once it is over.
    SetBeforeMessageBoxHook([] { HideProgress(); });
    // OnClose sets m_closePending when it vetoes a close. The close is queued with CallAfter
    // rather than run inside the hook, so it happens after the busy machinery has finished
    // returning.
    SetBusyFinishedHook([this] {
        if (m_closePending)
            CallAfter([this] { Close(); });
    });

    PositionFrame();
    return true;
}

bool CMainFrame::CreateToolBar24()
{
    // The toolbar is a child of the frame, which destroys it. CreateFrame's sizer also refers to
    // this pointer.
    m_wndToolBar = new CToolBar24(this);
    if (!m_wndToolBar->LoadToolBar())
        return false;
    // An image failure is not fatal, whereas a failed LoadToolBar aborts creation.
    m_wndToolBar->LoadImages();  // the buttons keep their pictures when it fails
    m_wndToolBar->Bind(wxEVT_MOTION, &CMainFrame::OnToolbarMotion, this);
    // Leaving the toolbar clears the fly-by text, so a button's prompt does not stay after the
    // pointer has moved away.
    m_wndToolBar->Bind(wxEVT_LEAVE_WINDOW, [this](wxMouseEvent& e) {
        SetStatusText(wxEmptyString, kStatusPaneFlyBy);
        e.Skip();
    });
    return true;
}

void CMainFrame::OnToolbarMotion(wxMouseEvent& event)
{
    // Fly-by: the button's prompt in the first status pane.
    wxAuiToolBarItem* item = m_wndToolBar->FindToolByPosition(event.GetX(), event.GetY());
    if (GetStatusBar())
        SetStatusText(item ? item->GetLongHelp() : wxString(), kStatusPaneFlyBy);
    // Skip keeps the toolbar's own motion handling (hover highlighting) working.
    event.Skip();
}

void CMainFrame::PositionFrame()
{
    const int display = wxDisplay::GetFromWindow(this);
    // When the frame is on no known display, display 0 is used.
    const wxRect area = wxDisplay(display == wxNOT_FOUND ? 0u : static_cast<unsigned>(display)).GetClientArea();
    // Keeps a tenth of the work area as a margin on each side. For a 1920x1040 area at (0,0):
    // mx=192 and my=104, giving a frame at (192,104) sized 1536x832.
    const int mx = area.width / 10, my = area.height / 10;
    SetSize(area.x + mx, area.y + my, area.width - 2 * mx, area.height - 2 * my);
}

void PostCloseToMainWindow()
{
    // The window is looked up now, but the close happens later on the event loop. By then the
    // window is only compared, never dereferenced unless it is still the top window, so a window
    // replaced in the meantime is not closed.
    if (wxTheApp && wxTheApp->GetTopWindow()) {
        wxWindow* top = wxTheApp->GetTopWindow();
        wxTheApp->CallAfter([top] {
            if (wxTheApp->GetTopWindow() == top)
                top->Close();
        });
    }
}

void CMainFrame::CloseAfterMessage()
{
    PostCloseToMainWindow();
}

// ---- Start sequence -----------------------------------------------------

int CMainFrame::OnUserInit()
{
    TLogFile* log = GetLogFile();
    TConfig* config = GetConfiguration();

    // The progress window is registered globally so that ShowProgress, HideProgress and the
    // message-box hook can reach it. OnClose unregisters it.
    m_progressWnd = new CProgressWnd(this);
    SetProgressWnd(m_progressWnd);
    ShowProgress(33034);

    std::vector<std::wstring> args;
    // argv[0] is skipped, so only the real arguments are parsed.
    if (wxTheApp)
        for (int i = 1; i < wxTheApp->argc; ++i)
            args.push_back(wxTheApp->argv[i].ToStdWstring());
    // Command-line parameters go into the configuration before LoadXml runs.
    ParseCommandLine(args);

    log->Log(L"init started");
    // The load result is only logged; start-up continues whatever it returns.
    const int loaded = config->LoadXml();
    log->Log(L"load config file %d", loaded);

    // Text and time follow the configured language; numbers stay "C".
    const std::string locale = LocaleNameFor(config->m_locale);
    // Each category falls back to "C.UTF-8" on its own when the configured locale name is
    // rejected.
    for (int category : {LC_CTYPE, LC_COLLATE, LC_TIME})
        if (!std::setlocale(category, locale.c_str()))
            std::setlocale(category, "C.UTF-8");
    // Forcing LC_NUMERIC to "C" keeps '.' as the decimal separator in every formatted and parsed
    // number.
    std::setlocale(LC_NUMERIC, "C");

    if (config->m_zav)
        SetTitle(GetTitle() + wxString(L" ZAV"));

    log->Log(L"init check IE ver ...");
    // The progress window is not hidden on this path because the before-message-box hook hides it.
    // The close is posted, not immediate, and 1 reports the failed start.
    if (m_pHtmlView && !m_pHtmlView->IsBrowserAvailable()) {
        const std::wstring text = FormatMessageText(4001, 1, L"-");
        ErrorBox(text.c_str(), 0, 0, 0);
        PostCloseToMainWindow();
        return 1;
    }

    // Only on success is the window raised and the start page chosen.
    HideProgress();
    Raise();
    OnUserInitApp();
    log->Log(L"init done");
    return 0;
}

void CMainFrame::ParseCommandLine(const std::vector<std::wstring>& args)
{
    TConfig* config = GetConfiguration();
    TLogFile* log = GetLogFile();
    // The arguments are joined back into one command line, tokenized again and split into
    // name/value pairs, so quoting is handled the same way however the arguments arrived.
    const auto params = SplitParameters(TokenizeCommandLine(ArgumentsToCommandLine(args)));
    if (!params.empty())
        log->Debug(L"command-line:");
    int i = 0;
    for (const auto& [name, value] : params) {
        config->SetParam(name, value);
        // Masked parameter names are stored with their real value but logged as kMaskedValue.
        const std::wstring shown = IsMaskedParameter(name) ? std::wstring(kMaskedValue) : value;
        log->Debug(L"\t%02d. '%s'='%s'", i++, name.c_str(), shown.c_str());
    }
}

void CMainFrame::OnUserInitApp()
{
    TLogFile* log = GetLogFile();
    TConfig* config = GetConfiguration();
    // Without a view no page can be shown, so nothing is changed.
    if (!m_pHtmlView) {
        log->Log(L"OnUserInitApp(): GetActiveView() ret. null!");
        return;
    }
    // The request is rebuilt from scratch on every call, so Home (ID_VIEW_HOME) and
    // OnURL_App("GOHOME") restart with a fresh request.
    LoadRequestProfile();

    {
        StartPageInputs in;
        in.flags = m_request.m_flags;
        in.profile = m_request.m_profile;
        in.providerName = m_request.m_csp.m_name;
        in.providerInstalled = TCryptoapi().IsProviderInstalled(m_request.m_csp);
        in.providerListed = config->m_cspManager.HasCspFlag(m_request.m_csp.m_name, 0xFF);
        in.providerOperConfigured = config->m_cspManager.IsCspConfigured(m_request.m_csp.m_name);
        in.typeEnabled = config->IsRequestTypeEnabled(m_request.m_flags);
        in.isMandateType = reqtype::IsMandateType(m_request.m_flags);
        in.skipProfile = config->SkipProfile();
        in.hasProfileParameter = HasProfileParameter(*config);
        in.typeAllowedByProfile = config->IsTypeAllowedByProfile(m_request.m_flags, m_request.m_profile);
        in.renewCertFile = m_request.m_renew_cert_file;
        in.renewalListReady = m_renewalListReady;
        BuildStatusText(in.statusText);

        // DecideStartPage only decides; every side effect happens in the switch below.
        const StartPageDecision d = DecideStartPage(in);
        using Action = StartPageDecision::Action;
        // The type is not logged when the decision is message 4027, 4028 or 4029, or when profile
        // 10 goes straight to the data page. For example, flags 0x2002 with profile 10 and
        // DataPage logs nothing here.
        const bool preChecked = d.messageId == 4027 || d.messageId == 4028 || d.messageId == 4029 ||
                                (in.profile == 10 && d.action == Action::DataPage);
        if (in.flags != 0 && !preChecked)
            log->Log(L"Go2StartPage(): %d, '%s'", static_cast<int>(in.flags),
                     config->GetRequestTypeName(in.flags).c_str());
        switch (d.action) {
        case Action::None:
            return;
        case Action::ShowPage:
            m_pHtmlView->Go2Res(d.page, true);
            return;
        case Action::DataPage:
            Go2DataPage();
            return;
        case Action::ErrorPage:
            m_pHtmlView->GoErrorPage(FormatMessageText(d.messageId, 1, d.argument.c_str()));
            return;
        case Action::MessageClose: {
            const std::wstring text = FormatMessageText(d.messageId, 1, d.argument.c_str());
            ErrorBox(text.c_str(), 0, d.withSystemError ? 1 : 0, 0);
            PostCloseToMainWindow();
            return;
        }
        // Four checks in turn, each ending in a message box and a posted close: a missing file
        // gives 4042, an unreadable file 4043, no certificate text 4048, and no matching
        // certificate 4044.
        case Action::RenewFile: {
            const std::wstring& path = m_request.m_renew_cert_file;
            if (!FileExists(path)) {
                const std::wstring text = FormatMessageText(4042, 1, path.c_str());
                ErrorBox(text.c_str(), 0, 1, 0);
                PostCloseToMainWindow();
                return;
            }
            std::vector<unsigned char> bytes;
            if (!ReadBinaryFile(path, bytes)) {
                const std::wstring text = FormatMessageText(4043, 1, path.c_str());
                ErrorBox(text.c_str(), 0, 1, 0);
                PostCloseToMainWindow();
                return;
            }
            std::wstring certText;
            if (!RenewalCertificateText(bytes, certText)) {
                const std::wstring text = FormatMessageText(4048, 1, path.c_str());
                ErrorBox(text.c_str(), 0, 0, 0);
                PostCloseToMainWindow();
                return;
            }
            TCertInfo found;
            if (!TCryptoapi().MatchCertificateText(certText, found)) {
                ErrorBox(L"", 4044, 1, 0);
                PostCloseToMainWindow();
                return;
            }
            // Replaces any earlier list with exactly the one certificate found, and marks the list
            // ready for later start-page decisions.
            m_renewalCerts.assign(1, found);
            m_renewalListReady = true;
            m_pHtmlView->Go2Res(L"selcert_renew.htm", true);
            return;
        }
        }
        return;
    }
}

void CMainFrame::LoadRequestProfile()
{
    TConfig* config = GetConfiguration();
    // Reset comes first so no value from an earlier request survives. The overrides come last so
    // the profile cannot overwrite them.
    m_request.Reset();
    m_request.LoadProfile();
    config->ApplyParamOverrides();
}

int CMainFrame::CheckAndGoDataPage()
{
    TConfig* config = GetConfiguration();
    // Returns 0 when nothing was done: there is no view, profile skipping is off, or there is no
    // profile parameter. Returns 1 after navigating either to the data page or to error page 4057.
    if (!m_pHtmlView || !config->SkipProfile() || !HasProfileParameter(*config))
        return 0;
    if (config->IsTypeAllowedByProfile(m_request.m_flags, m_request.m_profile)) {
        Go2DataPage();
        return 1;
    }
    std::wstring status;
    BuildStatusText(status);
    m_pHtmlView->GoErrorPage(FormatMessageText(4057, 1, status.c_str()));
    return 1;
}

void CMainFrame::Go2DataPage()
{
    GetLogFile()->Debug(L"Go2DataPage(): type %d", static_cast<int>(m_request.m_flags));
    // With no route set, only the log line is written.
    if (m_dataPageRoute)
        m_dataPageRoute();
}

// ---- Commands -----------------------------------------------------------

void CMainFrame::OnCommand(wxCommandEvent& event)
{
    // The view sees every command first and consumes it by returning true.
    const int id = event.GetId();
    // The view sees every command first.
    if (m_pHtmlView && m_pHtmlView->OnCommand(id))
        return;
    switch (id) {
    case ID_APP_EXIT:
        Close();
        return;
    case ID_HELP:
        OnHelp();
        return;
    case ID_VIEW_HOME:
        // Home reruns the start-page decision with a freshly loaded request.
        OnUserInitApp();
        return;
    case ID_APP_ABOUT:
        if (wxTheApp) {
            wxCommandEvent about(wxEVT_MENU, ID_APP_ABOUT);
            // ID_APP_ABOUT is handed to the application object, which handles About.
            wxTheApp->ProcessEvent(about);
        }
        return;
    default:
        // Unknown ids are skipped on to any other handler.
        event.Skip();
    }
}

void CMainFrame::OnURL_App(const std::wstring& action)
{
    GetLogFile()->Debug(L"OnURL_App(): action %s", action.c_str());
    // Any action other than EXIT, GOHOME or ABOUT is ignored.
    if (action == L"EXIT") {
        PostCloseToMainWindow();
    } else if (action == L"GOHOME") {
        // These go through OnCommand so the view still gets the first chance at them.
        wxCommandEvent home(wxEVT_MENU, ID_VIEW_HOME);
        home.SetEventObject(this);
        OnCommand(home);
    } else if (action == L"ABOUT") {
        wxCommandEvent about(wxEVT_MENU, ID_APP_ABOUT);
        OnCommand(about);
    }
}

void CMainFrame::OnClose(wxCloseEvent& event)
{
    // Only a close that can be vetoed is delayed. A forced close (CanVeto false) goes on even
    // while the worker runs.
    if (IsBusyRunning() && event.CanVeto()) {
        // The operation's worker still runs: close once it is over.
        m_closePending = true;
        event.Veto();
        return;
    }
    HideProgress();
    // The progress window is unregistered before it is destroyed, so HideProgress and the hooks
    // cannot reach it afterwards.
    if (m_progressWnd) {
        SetProgressWnd(nullptr);
        m_progressWnd->Destroy();
        m_progressWnd = nullptr;
    }
    Destroy();
}

// ---- Help ---------------------------------------------------------------

void CMainFrame::OnHelp()
{
    // The help key is the current page's name. With no view the key is empty and OnURL_Help does
    // nothing.
    const std::wstring key = m_pHtmlView ? GetPageName(m_pHtmlView->GetLocationURL()) : std::wstring();
    OnURL_Help(key);
}

void CMainFrame::OnURL_Help(const std::wstring& key)
{
    GetLogFile()->Debug(L"OnURL_Help(): action %s", key.c_str());
    if (key.empty())
        return;
    HelpRequestState state;
    state.flags = m_request.m_flags;
    state.profile = m_request.m_profile;
    state.organizationSubject = reqtype::IsOrganizationSubject(m_request.m_flags, m_request.m_profile);
    // The key, the request type, the profile and the organisation-subject flag together choose the
    // context id; 0 leads to the contents.
    AppHelp(ResolveHelpContext(m_helpMap, key, state));
}

bool CMainFrame::AppHelp(int id)
{
    TConfig* config = GetConfiguration();
    // An HTML help book (.hhp with a [MAP] of the context ids) stands in for
    // the compiled help file.
    const std::wstring path = HelpBookPath(config->m_helpDir, config->m_language, GetModuleDirectory(), L".hhp");
    GetLogFile()->Debug(L"AppHelp(): '%s' idx:%d", path.c_str(), id);
    // A missing book returns false before the help module is ever loaded.
    if (!FileExists(path))
        return false;
    // The module and its window are loaded once and kept in m_help for every later request.
    if (!m_help) {
        std::string why;
        m_help = LoadHelpWindow(HelpModulePath(), this, why);
        if (!m_help) {
            GetLogFile()->Log(L"AppHelp(): the help window cannot be shown: %s", win::Utf8ToWide(why).c_str());
            return false;
        }
        if (!m_help->AddBook(path)) {
            // Dropping the window on a failed AddBook makes the next request load everything
            // again. The module itself stays loaded.
            m_help.reset();
            return false;
        }
    }
    // Context id 0 means no specific topic, so the table of contents is shown.
    return id != 0 ? m_help->Display(id) : m_help->DisplayContents();
}

// ---- Status -------------------------------------------------------------

void CMainFrame::BuildStatusText(std::wstring& text, int) const
{
    // The second, unnamed parameter is ignored.
    const TConfig* config = GetConfiguration();
    StatusRequestState state;
    state.headerCaption = m_request.m_header_caption;
    state.flags = m_request.m_flags;
    state.profile = m_request.m_profile;
    state.comfort = m_request.m_comfort != 0;
    state.providerOperConfigured = config->m_cspManager.IsCspConfigured(m_request.m_csp.m_name);
    text = ::BuildStatusText(*config, state);
}

void CMainFrame::OnUpdateStatusPane()
{
    wxStatusBar* status = GetStatusBar();
    if (!status)
        return;
    std::wstring text;
    BuildStatusText(text);
    // This runs on every idle event, so each pane is written only when its text has changed, which
    // avoids constant repaints.
    if (status->GetStatusText(kStatusPaneRequest) != wxString(text))
        status->SetStatusText(wxString(text), kStatusPaneRequest);
    // No CAPS/NUM indicators on this toolkit: read the key states.
    const wxString caps = wxGetKeyState(WXK_CAPITAL) ? wxString(L"CAP") : wxString();
    const wxString num = wxGetKeyState(WXK_NUMLOCK) ? wxString(L"NUM") : wxString();
    if (status->GetStatusText(kStatusPaneCaps) != caps)
        status->SetStatusText(caps, kStatusPaneCaps);
    if (status->GetStatusText(kStatusPaneNum) != num)
        status->SetStatusText(num, kStatusPaneNum);
}

void CMainFrame::OnIdle(wxIdleEvent& event)
{
    OnUpdateStatusPane();
    // Back is enabled only while the view has somewhere to go.
    if (m_wndToolBar && m_pHtmlView) {
        const bool canGoBack = m_pHtmlView->CanGoBack();
        // The state is changed only when it differs. Refresh(false) redraws the toolbar without
        // erasing its background.
        if (m_wndToolBar->GetToolEnabled(ID_VIEW_BACK) != canGoBack) {
            m_wndToolBar->EnableTool(ID_VIEW_BACK, canGoBack);
            m_wndToolBar->Refresh(false);
        }
    }
    // Skip leaves the idle event to other handlers.
    event.Skip();
}

int CMainFrame::GetKeyErrorMessageId(int defaultId) const
{
    // The message id depends on the last system error and the provider name, with defaultId as the
    // fallback.
    return KeyErrorMessageId(win::GetLastError(), m_request.m_csp.m_name, defaultId);
}
