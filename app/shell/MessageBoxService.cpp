/*
 * Routes message boxes and file dialogs through replaceable services. Each getter returns the
 * installed pointer when one is set, else a function-local wxWidgets default. Each setter swaps
 * atomically and returns the previous service so it can be put back. The wx implementations map
 * Windows-style box flags to wx styles and answers back, and build wildcard strings from filter
 * pairs. The recorders keep each request and replay queued answers in order. A hook is stored
 * under a mutex and run by RunBeforeMessageBoxHook.
 */
#include "app/shell/MessageBoxService.h"

#include <atomic>
#include <filesystem>
#include <mutex>
#include <utility>

#include <wx/app.h>
#include <wx/filedlg.h>
#include <wx/msgdlg.h>
#include <wx/window.h>

#include "app/shell/FileUtils.h"
#include "platform/win_codepage.h"
#include "platform/win_file.h"

namespace {

std::atomic<IMessageBoxes*> g_messageBoxes{nullptr};
std::atomic<IFileDialogs*> g_fileDialogs{nullptr};

std::mutex g_hookMutex;
std::function<void()> g_beforeBoxHook;

WxMessageBoxes& DefaultMessageBoxes()
{
    static WxMessageBoxes service;
    return service;
}

WxFileDialogs& DefaultFileDialogs()
{
    static WxFileDialogs service;
    return service;
}

// The owner of a box is the main window when there is one (MessageBoxW owned
// by the frame), else none.
wxWindow* MainWindow()
{
    return wxTheApp ? wxTheApp->GetTopWindow() : nullptr;
}

}  // namespace

IMessageBoxes& GetMessageBoxes()
{
    IMessageBoxes* service = g_messageBoxes.load();
    return service ? *service : DefaultMessageBoxes();
}

IMessageBoxes* SetMessageBoxes(IMessageBoxes* service)
{
    // Passing null brings back the wx default on the next GetMessageBoxes.
    return g_messageBoxes.exchange(service);
}

IFileDialogs& GetFileDialogs()
{
    IFileDialogs* service = g_fileDialogs.load();
    return service ? *service : DefaultFileDialogs();
}

IFileDialogs* SetFileDialogs(IFileDialogs* service)
{
    return g_fileDialogs.exchange(service);
}

void SetBeforeMessageBoxHook(std::function<void()> hook)
{
    std::lock_guard<std::mutex> lock(g_hookMutex);
    g_beforeBoxHook = std::move(hook);
}

void RunBeforeMessageBoxHook()
{
    std::function<void()> hook;
    {
        std::lock_guard<std::mutex> lock(g_hookMutex);
        // The hook is copied under the lock and called outside it, so the hook may itself replace
        // the hook without deadlocking.
        hook = g_beforeBoxHook;
    }
    if (hook)
        hook();
}

int WxMessageBoxes::Show(const std::wstring& text, const std::wstring& caption, unsigned type)
{
    long style = 0;
    // Only the button bits and icon bits are read; any other button type, plain OK included, gets
    // a single OK button.
    switch (type & mb::TYPEMASK) {
    case mb::OKCANCEL:
        style = wxOK | wxCANCEL;
        break;
    case mb::YESNOCANCEL:
        style = wxYES_NO | wxCANCEL;
        break;
    case mb::YESNO:
        style = wxYES_NO;
        break;
    default:
        style = wxOK;
        break;
    }
    switch (type & mb::ICONMASK) {
    case mb::ICONERROR:
        style |= wxICON_ERROR;
        break;
    case mb::ICONQUESTION:
        style |= wxICON_QUESTION;
        break;
    case mb::ICONWARNING:
        style |= wxICON_WARNING;
        break;
    case mb::ICONINFORMATION:
        style |= wxICON_INFORMATION;
        break;
    default:
        break;
    }

    wxWindow* owner = MainWindow();
    wxMessageDialog dialog(owner, wxString(text), wxString(caption), style);
    const int answer = dialog.ShowModal();
    // Repaints the owner's pending areas at once, rather than on a later event cycle, now that the
    // modal box is gone.
    if (owner)
        owner->Update();

    // Any other result, such as closing the box, counts as IDCANCEL.
    switch (answer) {
    case wxID_OK:
        return mb::IDOK;
    case wxID_YES:
        return mb::IDYES;
    case wxID_NO:
        return mb::IDNO;
    default:
        return mb::IDCANCEL;
    }
}

bool WxFileDialogs::OpenFile(wxWindow* owner, const OpenFileRequest& request, std::wstring& path)
{
    wxString wildcard;
    // Each pair adds "description|pattern", joined by "|": {Certificate Request, *.req} and {All,
    // *.*} give "Certificate Request|*.req|All|*.*".
    for (const auto& [description, pattern] : request.filters) {
        if (!wildcard.empty())
            wildcard += wxT("|");
        wildcard += wxString(description) + wxT("|") + wxString(pattern);
    }
    long style = wxFD_OPEN;
    if (request.fileMustExist)
        style |= wxFD_FILE_MUST_EXIST;

    wxFileDialog dialog(owner, wxFileSelectorPromptStr, wxEmptyString, wxEmptyString, wildcard, style);
    if (dialog.ShowModal() != wxID_OK)
        return false;
    path = dialog.GetPath().ToStdWstring();
    return true;
}

bool WxFileDialogs::SaveFile(wxWindow* owner, const SaveFileRequest& request, std::wstring& path)
{
    wxString wildcard;
    for (const auto& [description, pattern] : request.filters) {
        if (!wildcard.empty())
            wildcard += wxT("|");
        wildcard += wxString(description) + wxT("|") + wxString(pattern);
    }
    // Without wxFD_CHANGE_DIR the current directory stays as it was.
    wxFileDialog dialog(owner, wxFileSelectorPromptStr, wxEmptyString, wxString(request.proposedName), wildcard,
                        wxFD_SAVE | wxFD_OVERWRITE_PROMPT);
    if (dialog.ShowModal() != wxID_OK)
        return false;
    std::wstring chosen = dialog.GetPath().ToStdWstring();
    // GTK adds no extension of its own, as the Windows dialog does.
    const auto slash = chosen.rfind(L'/');
    const std::wstring name = slash == std::wstring::npos ? chosen : chosen.substr(slash + 1);
    // Only the part after the last slash is checked, so a dot in a folder name does not count:
    // "out" with extension "req" becomes "out.req", while "a.b" stays as it is.
    if (!request.defaultExtension.empty() && name.find(L'.') == std::wstring::npos)
        chosen += L"." + request.defaultExtension;
    path = chosen;
    return true;
}

int MessageBoxRecorder::Show(const std::wstring& text, const std::wstring& caption, unsigned type)
{
    m_boxes.push_back(Box{text, caption, type});
    if (!m_answers.empty()) {
        const int answer = m_answers.front();
        m_answers.pop_front();
        return answer;
    }
    // With no queued answer, an OK-only box answers IDOK and every other type IDCANCEL.
    return (type & mb::TYPEMASK) == mb::OK ? mb::IDOK : mb::IDCANCEL;
}

bool FileDialogRecorder::OpenFile(wxWindow*, const OpenFileRequest& request, std::wstring& path)
{
    m_requests.push_back(request);
    return NextAnswer(path);
}

bool FileDialogRecorder::SaveFile(wxWindow*, const SaveFileRequest& request, std::wstring& path)
{
    m_saveRequests.push_back(request);
    return NextAnswer(path);
}

bool FileDialogRecorder::NextAnswer(std::wstring& path)
{
    if (m_answers.empty())
        return false;
    std::wstring answer = std::move(m_answers.front());
    m_answers.pop_front();
    // An empty queued string acts as a cancelled dialog: the answer is used up and `path` is left
    // unchanged.
    if (answer.empty())
        return false;
    path = std::move(answer);
    return true;
}

bool OpenRequestFileDialog(std::wstring& path, wxWindow* owner)
{
    // Read before the dialog so it can be restored afterwards; an empty result skips the restore.
    const std::wstring current = GetCurrentDirectoryText();

    OpenFileRequest request;
    request.filters = {{L"Certificate Request", L"*.req"}, {L"All", L"*.*"}};
    request.fileMustExist = true;

    std::wstring chosen;
    const bool ok = GetFileDialogs().OpenFile(owner, request, chosen);

    // The dialog may move the current directory; the caller's stays.
    if (!current.empty()) {
        std::error_code ec;
        // The error_code overload makes a failed restore silent instead of throwing.
        std::filesystem::current_path(win::ToPath(current), ec);
    }
    if (ok)
        path = chosen;
    return ok;
}
