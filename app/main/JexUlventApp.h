// The application object: start-up (frame, title, configuration folder,
// log, PKI library) and exit (PKI library shut down, last log line,
// singletons deleted). It is the program's one composition root: it creates
// the frame, the view and the request model and hands them to each other
// through the interfaces the lower side owns (IFrameView, IRequestSource).
#pragma once

#include <memory>
#include <string>
#include <vector>

#include <wx/app.h>

#include "app/html/RequestSource.h"
#include "app/shell/Reg.h"
#include "app/shell/TLoadLibrary.h"

class CMainFrame;
class ICspServices;
class IKeyProviderAccess;
class IRenewalSigner;
class IRequestKeyProviders;
class IFrameView;
class TPageBindings;
class TRenewalWorkflow;
class TRequestCreation;
class TRequestDataCheck;
class TRequestStoring;
class TRequestTypeChoice;
class TSummaryPages;

// Registry key of the log settings (under HKEY_CURRENT_USER).
inline constexpr const wchar_t* kLogSettingsKey = L"Software\\Jex\\JexUlvent";

class CJexUlventApp : public wxApp, public IRequestSource {
public:
    // Installs the SIGTERM/SIGINT sources and the log-only assertion handler
    // before the toolkit starts or any file is opened.
    CJexUlventApp();
    ~CJexUlventApp() override;

    bool OnInit() override;
    int OnExit() override;

    // The original entry points; OnInit/OnExit call them.
    bool InitInstance();
    int ExitInstance();

    void OnAppAbout();
    void SetTitleVersion();
    void InitLogging();

    CMainFrame* GetMainFrame() const { return m_pMainWnd; }

    // The request the view's page bindings work on.
    TCertRequest* CurrentRequest() override { return m_request; }

private:
    void OnAboutCommand(wxCommandEvent& event);
    // The browser view inside the frame, wired to the frame's handlers and
    // to the current request.
    IFrameView* MakeView(CMainFrame& frame);

    CMainFrame* m_pMainWnd = nullptr;
    // The frame's request; the view asks for it on every page it fills or
    // reads.
    TCertRequest* m_request = nullptr;
    unsigned m_signalSources[2] = {0, 0};
    // The page bindings and request-type handlers the view calls.
    std::unique_ptr<ICspServices> m_cspServices;
    std::unique_ptr<TPageBindings> m_pageBindings;
    std::unique_ptr<TRequestTypeChoice> m_requestTypeChoice;
    // The data check and the summary and appendix pages.
    std::unique_ptr<IKeyProviderAccess> m_keyProviders;
    std::unique_ptr<TRequestDataCheck> m_requestDataCheck;
    std::unique_ptr<TSummaryPages> m_summaryPages;
    // The keys, the request builder and the pending-request import of
    // request creation and storing (the frame's m_pProvider lives here).
    std::unique_ptr<IRequestKeyProviders> m_requestKeys;
    std::unique_ptr<TRequestStoring> m_requestStoring;
    std::unique_ptr<TRequestCreation> m_requestCreation;
    // The renewal workflow and the signature it uses.
    std::unique_ptr<IRenewalSigner> m_renewalSigner;
    std::unique_ptr<TRenewalWorkflow> m_renewal;
};

wxDECLARE_APP(CJexUlventApp);

// The four start lines of the log.
void WriteLogBanner();
// The banner's lines, for tests: dashes, version and time, command line
// (secret values masked) and folder, system.
std::wstring BannerVersionLine();
std::wstring BannerCommandLine(const std::vector<std::wstring>& args, const std::wstring& currentDir);
std::wstring BannerSystemLine();
