/*
 * Shows the notice that follows the first No on an old store card. It has a message, a link that
 * starts the card manager, and an OK button; both the button and the link close the dialog. The
 * manager's path comes from CardManagerPath in section DeleteOldCert of DuzERA2.ini beside the
 * module, or from the default path. The manager is started directly, and a detached thread
 * collects its exit status.
 */
#include "pki/src/DeleteOldCert/StartCardManager.h"

#include <spawn.h>
#include <sys/wait.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <thread>
#include <vector>

#include "pki/src/DeleteOldCert/DeleteCert.h"
#include "pki/src/DeleteOldCert/DialogSupport.h"
#include "pki/src/framework/Logger.h"
#include "platform/win_profile.h"
#include "platform/win_codepage.h"

// Passed to posix_spawn so the card manager inherits this process's environment.
extern char** environ;

namespace JexDeleteOldCertLibNS {

namespace Log = DuzERA2Lib::Log;

// clang-format off
wxBEGIN_EVENT_TABLE(StartCardManager, DuzERA2Lib::wxModalWindow)
    EVT_BUTTON(StartCardManager::IdOk, StartCardManager::OnButton)
    EVT_HYPERLINK(wxID_ANY, StartCardManager::OnHyperlink)
wxEND_EVENT_TABLE()
// clang-format on

std::string GetCardManagerPath()
{
    const std::string folder = DuzERA2Lib::GetModuleDirectory();
    // Without a module folder the ini file is not read at all.
    if (folder.empty())
        return kDefaultCardManagerPath;
    const std::wstring ini = win::Utf8ToWide(folder + "DuzERA2.ini");
    const std::wstring fallback = win::Utf8ToWide(kDefaultCardManagerPath);
    std::vector<wchar_t> buffer(4096, L'\0');
    const win::DWORD n =
        win::GetPrivateProfileStringW(L"DeleteOldCert", L"CardManagerPath", fallback.c_str(), buffer.data(),
                                      static_cast<win::DWORD>(buffer.size()), ini.c_str());
    // n is the number of characters copied, so the string is built from exactly those and not from
    // the whole buffer.
    return win::WideToUtf8(std::wstring(buffer.data(), n));
}

bool CardManagerExists(const std::string& path)
{
    // Only an absolute path: a relative one would depend on the working folder.
    std::error_code error;
    const std::filesystem::path p(path);
    // Empty is tested first. The error_code overload makes a missing or unreadable file give false
    // instead of throwing.
    return !path.empty() && p.is_absolute() && std::filesystem::is_regular_file(p, error);
}

bool SpawnCardManager(const std::string& path)
{
    if (!CardManagerExists(path)) {
        Log::Error() << "Card manager not found: '" << path << "'";
        return false;
    }
    // Porting choice: "open" of the program becomes a direct start of it with
    // an argument vector, never a shell command line.
    std::vector<char> program(path.begin(), path.end());
    program.push_back('\0');
    char* argv[] = {program.data(), nullptr};
    pid_t pid = 0;
    // posix_spawn returns the error number itself instead of setting errno, which is why strerror
    // takes it here.
    const int error = posix_spawn(&pid, program.data(), nullptr, nullptr, argv, environ);
    if (error != 0) {
        Log::Error() << "Card manager '" << path << "' could not be started: " << std::strerror(error);
        return false;
    }
    Log::Debug() << "Card manager started, pid " << static_cast<long>(pid);
    // The manager outlives the dialog; its exit status is collected so that
    // it leaves no zombie behind.
    std::thread([pid] {
        int status = 0;
        // waitpid is retried only when a signal interrupts it; any other failure ends the thread.
        while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
    }).detach();
    return true;
}

StartCardManager::StartCardManager(DeleteCert& context)
    : StartCardManager(
          context, Texts{context.GetTextW("DeleteContainerMsgBoxOldSVNO"), context.GetTextW("StartSorvatCardManager")})
{
}

StartCardManager::StartCardManager(DeleteCert& context, const Texts& texts)
    : DuzERA2Lib::wxModalWindow(nullptr, wxID_ANY, "Info", wxDefaultPosition, wxSize(450, 160),
                                wxCAPTION | wxSYSTEM_MENU | wxCLOSE_BOX, "modalwindow"),
      m_context(context)
{
    wxFont font = GetFont();
    font.SetPointSize(10);

    m_message = new wxStaticText(this, wxID_ANY, texts.message, wxDefaultPosition, wxDefaultSize, 0, "staticText");
    m_message->SetFont(font);
    // The 20 pixels match the 10-pixel margins on both sides of the message.
    m_message->Wrap(GetClientSize().GetWidth() - 20);

    m_hyperlink = new wxHyperlinkCtrl(this, wxID_ANY, texts.link, wxEmptyString, wxDefaultPosition, wxDefaultSize,
                                      wxHL_ALIGN_CENTRE | wxNO_BORDER | wxHL_CONTEXTMENU, "hyperlink");
    m_hyperlink->SetFont(font);
    // The path is checked once, when the dialog is built: the link shows only if the manager
    // exists then, and SpawnCardManager checks again when it is clicked.
    if (!CardManagerExists(GetCardManagerPath()))
        m_hyperlink->Hide();

    m_ok = new wxButton(this, IdOk, "OK", wxDefaultPosition, wxSize(80, 22));

    m_mainSizer = new wxBoxSizer(wxVERTICAL);
    m_mainSizer->Add(m_message, 0, wxEXPAND | wxLEFT | wxRIGHT | wxTOP, 10);
    m_mainSizer->Add(m_hyperlink, 0, wxEXPAND | wxLEFT, 10);
    m_mainSizer->AddStretchSpacer();
    m_buttonSizer = new wxBoxSizer(wxHORIZONTAL);
    m_buttonSizer->AddStretchSpacer();
    m_buttonSizer->Add(m_ok);
    m_buttonSizer->AddStretchSpacer();
    m_mainSizer->Add(m_buttonSizer, 1, wxEXPAND | wxLEFT | wxRIGHT, 10);
    m_mainSizer->AddSpacer(20);
    SetSizer(m_mainSizer);
    Layout();
    Centre(wxBOTH);
}

void StartCardManager::OnButton(wxCommandEvent&)
{
    // CallAfter defers EndModal until the handler has returned.
    GuardHandler("StartCardManager::OnButton", [this] { CallAfter([this] { EndModal(0); }); });
}

void StartCardManager::OnHyperlink(wxHyperlinkEvent&)
{
    GuardHandler("StartCardManager::OnHyperlink", [this] { RunCardManager(); });
}

void StartCardManager::RunCardManager()
{
    SpawnCardManager(GetCardManagerPath());
    // The dialog closes whether or not the manager could be started; a failure is only logged.
    CallAfter([this] { EndModal(0); });
}

}  // namespace JexDeleteOldCertLibNS
