#include "app/main/JexUlventApp.h"

#include <sys/sysinfo.h>
#include <sys/utsname.h>

#include <clocale>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <sstream>
#include <thread>

#include <glib-unix.h>

#include <wx/display.h>
#include <wx/gdicmn.h>
#include <wx/webview.h>

#include "app/html/CspServices.h"
#include "app/html/HtmlFrameView.h"
#include "app/html/JexUlventView.h"
#include "app/html/PageBindings.h"
#include "app/html/RenewalWorkflow.h"
#include "app/html/RequestCreation.h"
#include "app/html/RequestDataCheck.h"
#include "app/html/RequestStoring.h"
#include "app/html/RequestTypeChoice.h"
#include "app/html/SummaryPages.h"
#include "app/main/PkiEntryPoints.h"
#include "app/request/KeyProviderAccess.h"
#include "app/request/RenewalSigner.h"
#include "app/request/RequestKeys.h"
#include "app/shell/AboutDlg.h"
#include "app/shell/Configuration.h"
#include "app/shell/FileUtils.h"
#include "app/shell/TLogFile.h"
#include "app/frame/MainFrame.h"
#include "app/shell/Messages.h"
#include "app/shell/Pki2LogSink.h"
#include "app/shell/StartSequence.h"
#include "app/shell/TConfig.h"
#include "app/shell/TextUtils.h"
#include "platform/win_codepage.h"
#include "platform/win_error.h"
#include "platform/win_format.h"
#include "platform/win_layerlog.h"
#include "platform/win_lognotice.h"
#include "platform/win_registry.h"

using namespace DuzERA2Lib;

// ---- Banner ---------------------------------------------------------------

namespace {

std::vector<std::wstring> ProcessArguments()
{
    // /proc/self/cmdline: the arguments as the process received them.
    std::vector<std::wstring> args;
    std::ifstream in("/proc/self/cmdline", std::ios::binary);
    std::string arg;
    while (std::getline(in, arg, '\0'))
        args.push_back(win::Utf8ToWide(arg));
    return args;
}

std::wstring CpuText()
{
    // What %NUMBER_OF_PROCESSORS%x %PROCESSOR_IDENTIFIER% gave: the count and
    // the model name.
    std::ifstream in("/proc/cpuinfo");
    std::string line, model;
    while (std::getline(in, line)) {
        if (line.rfind("model name", 0) == 0) {
            const auto colon = line.find(':');
            if (colon != std::string::npos)
                model = line.substr(colon + 1);
            while (!model.empty() && model.front() == ' ')
                model.erase(0, 1);
            break;
        }
    }
    const unsigned count = std::thread::hardware_concurrency();
    if (count == 0 || model.empty())
        return {};
    return L"CPU: " + std::to_wstring(count) + L"x " + win::Utf8ToWide(model);
}

std::wstring BrowserVersionText()
{
    if (!wxWebView::IsBackendAvailable(wxWebViewBackendDefault))
        return {};
    const wxVersionInfo info = wxWebView::GetBackendVersionInfo(wxWebViewBackendDefault);
    return info.GetVersionString().ToStdWstring();
}

}  // namespace

std::wstring BannerVersionLine()
{
    const std::wstring module = GetModulePath();
    wchar_t date[64] = L"", clock[64] = L"";
    const std::time_t now = std::time(nullptr);
    std::tm local{};
    localtime_r(&now, &local);
    std::wcsftime(date, 63, L"%d.%m.%Y", &local);
    std::wcsftime(clock, 63, L"%H:%M", &local);
    return L"App v" + GetFileVersionText(module, 0) + L" file v" + GetFileVersionText(module, 1) +
           L" $Date: 2013/05/15 10:54:34 $ $Revision: 1.1.1.1 $ $Name:  $" + L" started on " + date + L" " + clock +
           L", now " + std::to_wstring(static_cast<long long>(now));
}

std::wstring BannerCommandLine(const std::vector<std::wstring>& args, const std::wstring& currentDir)
{
    std::wstring line;
    for (std::size_t i = 0; i < args.size(); ++i) {
        if (i)
            line += L' ';
        // The program path stays; parameters with secrets are masked.
        line += i == 0 ? args[i] : MaskArgumentForLog(args[i]);
    }
    return L"command line: '" + line + L"';" + L" current directory: " + currentDir;
}

std::wstring BannerSystemLine()
{
    std::wostringstream s;
    utsname u{};
    if (uname(&u) == 0)
        s << L"OS: " << win::Utf8ToWide(u.sysname) << L" " << win::Utf8ToWide(u.release) << L" "
          << win::Utf8ToWide(u.version) << L" " << win::Utf8ToWide(u.machine);
    else
        s << L"OS: ";
    s << L"; " << L"IE: " << BrowserVersionText() << L"; " << CpuText();
    struct sysinfo info { };
    unsigned long long ram = 0;
    if (sysinfo(&info) == 0)
        ram = (static_cast<unsigned long long>(info.totalram) * info.mem_unit) >> 20;
    s << L"; RAM: " << ram;
    int width = 0, height = 0, depth = 0;
    if (wxTheApp && wxDisplay::GetCount() > 0) {
        const wxRect r = wxDisplay(0u).GetGeometry();
        width = r.width;
        height = r.height;
        depth = wxDisplayDepth();
    }
    s << L"; Screen: " << width << L"x" << height << L"x" << depth;
    return s.str();
}

void WriteLogBanner()
{
    TLogFile* log = GetLogFile();
    // Outside text (command line, folders) only ever as a "%s" argument.
    log->Log(L"%s", std::wstring(64, L'-').c_str());
    log->Log(L"%s", BannerVersionLine().c_str());
    log->Log(L"%s", BannerCommandLine(ProcessArguments(), GetCurrentDirectoryText()).c_str());
    log->Log(L"%s", BannerSystemLine().c_str());
}

// ---- Application ----------------------------------------------------------

bool CJexUlventApp::OnInit()
{
    // The base class would parse the command line as options: the program's
    // parameters are name=value pairs, read by the main frame instead.
    Bind(wxEVT_MENU, &CJexUlventApp::OnAboutCommand, this, ID_APP_ABOUT);
    return InitInstance();
}

int CJexUlventApp::OnExit()
{
    const int result = ExitInstance();
    wxApp::OnExit();
    return result;
}

void CJexUlventApp::OnAboutCommand(wxCommandEvent&)
{
    OnAppAbout();
}

namespace {

// Session end or a kill: the same clean exit as closing the window. GLib
// delivers the signal as an event of the main loop (never inside a signal
// handler), so closing the window here is safe; a signal during start-up
// waits until the loop runs.
bool g_closePending = false;

void CloseMainWindow()
{
    if (wxTheApp && wxTheApp->GetTopWindow())
        wxTheApp->GetTopWindow()->Close(true);
    else if (wxTheApp)
        wxTheApp->ExitMainLoop();
}

gboolean OnTerminateSignal(gpointer)
{
    CloseMainWindow();
    return G_SOURCE_CONTINUE;
}

void OnPageCallsDone()
{
    // Posted, so the close runs after the page code's caller has unwound; a
    // page call started meanwhile defers it again.
    if (g_closePending && wxTheApp)
        wxTheApp->CallAfter([] {
            if (g_closePending) {
                g_closePending = false;
                CloseMainWindow();
            }
        });
}

// Debian's toolkit keeps its assertions; one that opened a box would wait
// for an answer nobody gives (for example while the program is ending). They
// go to the log instead.
void LogToolkitAssertion(const wxString& file, int line, const wxString& func, const wxString& cond,
                         const wxString& msg)
{
    GetLogFile()->Log(L"toolkit assertion at %s:%d in %s(): %s %s", file.ToStdWstring().c_str(), line,
                      func.ToStdWstring().c_str(), cond.ToStdWstring().c_str(), msg.ToStdWstring().c_str());
}

// The reason there is no log reaches the terminal once.
void AnnounceNoLog(const std::string& line)
{
    std::fprintf(stderr, "jexulvent: %s\n", line.c_str());
    std::fflush(stderr);
}

}  // namespace

CJexUlventApp::CJexUlventApp()
{
    m_signalSources[0] = g_unix_signal_add(SIGTERM, &OnTerminateSignal, nullptr);
    m_signalSources[1] = g_unix_signal_add(SIGINT, &OnTerminateSignal, nullptr);
    CJexUlventView::SetPageCallsDoneHook(&OnPageCallsDone);
    wxSetAssertHandler(&LogToolkitAssertion);
    win::SetNoLogAnnouncer(&AnnounceNoLog);
}

CJexUlventApp::~CJexUlventApp()
{
    for (unsigned id : m_signalSources) {
        if (id != 0)
            g_source_remove(id);
    }
}

bool CJexUlventApp::InitInstance()
{
    SetAppName(wxString(L"jexulvent"));
    SetAppDisplayName(wxString(GetProgramDisplayName()));

    auto* frame = new CMainFrame();
    if (!frame->CreateFrame([this](CMainFrame& f) { return MakeView(f); })) {
        if (frame->GetHandle())
            frame->Destroy();
        else
            delete frame;
        // The log is configured first so the failure reaches it; the exit
        // sequence then shuts the PKI library down again (wx skips OnExit
        // after a failed OnInit).
        InitLogging();
        GetLogFile()->Log(L"InitInstance(): the main window could not be created");
        ShowMessageBox(LoadResString(100), MB_OK);
        ExitInstance();
        return false;
    }
    m_pMainWnd = frame;
    SetTopWindow(frame);
    SetTitleVersion();

    const std::wstring configDir = FindConfigDirectory(L"jexulvent.xml");
    TConfig* config = GetConfiguration();
    config->m_configDir = configDir;
    config->m_helpDir = configDir;
    config->m_configPath = configDir + L"jexulvent.xml";

    // A close (window button, session end, kill) that lands in a page
    // script's nested loop waits until the page code has returned; the
    // frame's own close handler then runs as usual.
    frame->Bind(wxEVT_CLOSE_WINDOW, [](wxCloseEvent& event) {
        if (CJexUlventView::IsInPageCall()) {
            g_closePending = true;
            if (event.CanVeto())
                event.Veto();
            return;
        }
        event.Skip();
    });
    frame->Show(true);
    frame->Update();
    InitLogging();
    // The layer's own events (a damaged store rebuilt from its files, a
    // planted file or folder refused) belong in the program's log.
    win::SetLayerLogSink([](const std::string& line) { GetLogFile()->Log(L"%s", win::Utf8ToWide(line).c_str()); });

    // WM_USER+110: the frame goes on once the event loop runs.
    frame->CallAfter([frame] { frame->OnUserInit(); });
    return true;
}

IFrameView* CJexUlventApp::MakeView(CMainFrame& frame)
{
    HtmlFrameHooks hooks;
    hooks.mainWindowExists = [] { return true; };
    hooks.onUserInitApp = [&frame] { frame.OnUserInitApp(); };
    hooks.onUrlApp = [&frame](const std::wstring& action) { frame.OnURL_App(action); };
    hooks.onUrlHelp = [&frame](const std::wstring& key) { frame.OnURL_Help(key); };
    auto* view = new CHtmlFrameView(&frame, std::move(hooks));
    CJexUlventView& html = view->GetView();
    m_request = &frame.Request();
    html.SetRequestSource(this);
    m_cspServices = MakeCspServices();
    TPageBindings::Hooks pageHooks;
    pageHooks.getRenewCertificates = [&frame] { return frame.RenewalCerts(); };
    pageHooks.getLoadedRequestText = [this] { return m_renewal ? m_renewal->LoadedRequestText() : std::wstring(); };
    pageHooks.getLoadedRequestTypeText = [this] {
        return m_renewal ? LoadedRequestTypeText(m_renewal->LoadedRequestKind()) : std::wstring();
    };
    m_pageBindings = std::make_unique<TPageBindings>(html, *m_cspServices, std::move(pageHooks));
    m_pageBindings->Install();
    m_requestTypeChoice = std::make_unique<TRequestTypeChoice>(html, frame.Request(), *m_cspServices);
    m_requestTypeChoice->Install();
    frame.SetDataPageRoute([this] { m_requestTypeChoice->Go2DataPage(); });
    m_keyProviders = MakeKeyProviderAccess();
    m_requestDataCheck =
        std::make_unique<TRequestDataCheck>(html, frame.Request(), *m_cspServices, *m_keyProviders);
    m_requestDataCheck->Install();
    m_summaryPages = std::make_unique<TSummaryPages>(html);
    m_summaryPages->Install();
    m_requestKeys = MakeRequestKeyProviders();
    m_requestStoring = std::make_unique<TRequestStoring>(html, frame.Request(), *m_requestKeys);
    m_requestCreation =
        std::make_unique<TRequestCreation>(html, frame.Request(), *m_requestKeys, *m_requestStoring);
    m_requestCreation->Install();

    TRenewalWorkflow::Hooks renewalHooks;
    renewalHooks.showRenewalNotice = [&frame] {
        CHLDialog notice(&frame);
        notice.ShowModal();
    };
    renewalHooks.keyErrorMessageId = [&frame](int defaultId) { return frame.GetKeyErrorMessageId(defaultId); };
    renewalHooks.createRequest = [this](TCertRequest& request, int second, std::wstring& pem,
                                        TRequestResult& record) {
        RequestParams params;
        m_requestCreation->PrepareRequestData(request, params, 1, second);
        if (!m_requestCreation->CreatePKCS10(params, pem))
            return false;
        record.m_csp_name = params.m_cspName;
        record.m_csp_type = params.m_cspType;
        record.m_container = params.m_keyName;
        record.m_key_spec = params.m_keySpec;
        record.m_stored = 0;
        record.m_imported = 0;
        return true;
    };
    renewalHooks.storeRequest = [this](const std::wstring& a, const std::wstring& b, const std::wstring& c) {
        m_requestStoring->StoreRequest(a, b, c);
    };
    renewalHooks.saveToFile = [this](const std::wstring& text, std::wstring& fileName) {
        return m_requestStoring->AskRequestFileName(text, fileName);
    };
    renewalHooks.closeApplication = [] { PostCloseToMainWindow(); };
    m_renewalSigner = MakeRenewalSigner();
    m_renewal = std::make_unique<TRenewalWorkflow>(html, frame.Request(), frame.RenewalCerts(), *m_requestTypeChoice,
                                                   *m_renewalSigner, std::move(renewalHooks));
    m_renewal->Install();
    m_requestTypeChoice->SetListRenewableCerts([this] { m_renewal->ListRenewableCerts(); });
    m_requestDataCheck->SetShowRenewSummary([this] { m_renewal->ShowRenewSummary(); });
    return view;
}

void CJexUlventApp::SetTitleVersion()
{
    if (!m_pMainWnd)
        return;
    m_pMainWnd->SetTitle(m_pMainWnd->GetTitle() + wxString(L" v") + wxString(GetFileVersionText(GetModulePath(), 0)));
}

void CJexUlventApp::InitLogging()
{
    std::wstring path;
    win::DWORD level = 0;
    CReg reg;
    if (reg.Open(win::HKEY_CURRENT_USER, kLogSettingsKey)) {
        if (!reg.QueryString(L"LogFile", path) && reg.m_status != win::ERROR_FILE_NOT_FOUND) {
            // A damaged store: the program goes on without a log, but says so.
            win::ReportNoLog(win::WideToUtf8(std::wstring(L"HKCU\\") + kLogSettingsKey),
                             "the log settings cannot be read: " +
                                 win::WideToUtf8(win::SystemErrorText(static_cast<win::DWORD>(reg.m_status))));
        }
        if (!reg.QueryDword(L"LogLevel", level))
            level = 0;
    }

    TLogFile* log = GetLogFile();
    log->SetDebug(level == 5);
    log->SetEnabled(!path.empty());
    log->SetPath(path);
    log->TrimFile();
    WriteLogBanner();

    LoggerInterfaceRecord record{};
    Pki2LogSink::InitOps(&record);
    const int sinkLevel = level >= 1 && level <= 5 ? static_cast<int>(level) : 0;
    // Paths are UTF-8 here, never a code page.
    Pki2LogSink::SetFileAndLevel(win::WideToUtf8(path).c_str(), sinkLevel, "");

    DuzERA2_SetLogger(&record, true);
    DuzERA2_Initialize(0, 0);
    DuzERA2_SetSilent(false);
    char* version = nullptr;
    if (DuzERA2_GetVersion(&version) == 0 && version) {
        log->Debug(L"DUZERA2 version: %s", AnsiToWide(version).c_str());
    }
    std::free(version);
}

int CJexUlventApp::ExitInstance()
{
    DuzERA2_Uninitialize();
    DuzERA2_ReleaseLogger();
    GetLogFile()->Log(L"aplikace ukon\u010Dena");
    win::SetLayerLogSink(nullptr);
    GetLogFile()->SetEnabled(0);
    DeleteLogFile();
    DeleteConfiguration();
    m_pMainWnd = nullptr;
    m_request = nullptr;
    return 0;
}

void CJexUlventApp::OnAppAbout()
{
    CAboutDlg dlg(GetTopWindow());
    dlg.ShowModal();
}
