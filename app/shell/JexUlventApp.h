// The application object: start-up (frame, title, configuration folder,
// log, PKI library) and exit (PKI library shut down, last log line,
// singletons deleted).
#pragma once

#include <string>

#include <wx/app.h>

#include "platform/win_types.h"

class CMainFrame;

// Registry key of the log settings (under HKEY_CURRENT_USER).
inline constexpr const wchar_t* kLogSettingsKey = L"Software\\Jex\\JexUlvent";

class CJexUlventApp : public wxApp {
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

private:
    void OnAboutCommand(wxCommandEvent& event);

    CMainFrame* m_pMainWnd = nullptr;
    unsigned m_signalSources[2] = {0, 0};
};

wxDECLARE_APP(CJexUlventApp);

// The four start lines of the log.
void WriteLogBanner();
// The banner's lines, for tests: dashes, version and time, command line
// (secret values masked) and folder, system.
std::wstring BannerVersionLine();
std::wstring BannerCommandLine(const std::vector<std::wstring>& args, const std::wstring& currentDir);
std::wstring BannerSystemLine();

// An open registry key, closed with the holder.
class CReg {
public:
    CReg() = default;
    virtual ~CReg();
    CReg(const CReg&) = delete;
    CReg& operator=(const CReg&) = delete;

    // Opens `subKey` under `root` for reading; false when it does not open.
    bool Open(win::HKEY root, const wchar_t* subKey);
    // A string value (REG_SZ, REG_EXPAND_SZ unexpanded, or the first string of
    // a REG_MULTI_SZ); false and `out` unchanged otherwise.
    bool QueryString(const wchar_t* name, std::wstring& out) const;
    // A DWORD value; false and `out` unchanged otherwise.
    bool QueryDword(const wchar_t* name, win::DWORD& out) const;

    win::HKEY m_hKey = nullptr;
    // Result of the last query (ERROR_FILE_NOT_FOUND for a missing value, an
    // error of the store when it could not be read).
    mutable win::LONG m_status = 0;
};

// A loaded shared library, unloaded with the holder.
class TLoadLibrary {
public:
    TLoadLibrary() = default;
    explicit TLoadLibrary(const char* path);
    virtual ~TLoadLibrary();
    TLoadLibrary(const TLoadLibrary&) = delete;
    TLoadLibrary& operator=(const TLoadLibrary&) = delete;

    void* m_hModule = nullptr;
};
