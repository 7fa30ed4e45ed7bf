// One replaceable service for every message box and file dialog the shell
// shows: wx dialogs in the program, a recorder with scripted answers in tests.
#pragma once

#include <deque>
#include <functional>
#include <string>
#include <vector>

class wxWindow;

// Message-box types and answers keep their Windows values, so callers and
// logs speak the same numbers as the original design.
namespace mb {
inline constexpr unsigned OK = 0x0;
inline constexpr unsigned OKCANCEL = 0x1;
inline constexpr unsigned YESNOCANCEL = 0x3;
inline constexpr unsigned YESNO = 0x4;
inline constexpr unsigned ICONERROR = 0x10;
inline constexpr unsigned ICONQUESTION = 0x20;
inline constexpr unsigned ICONWARNING = 0x30;
inline constexpr unsigned ICONEXCLAMATION = 0x30;
inline constexpr unsigned ICONINFORMATION = 0x40;
inline constexpr unsigned TYPEMASK = 0xF;
inline constexpr unsigned ICONMASK = 0xF0;

inline constexpr int IDOK = 1;
inline constexpr int IDCANCEL = 2;
inline constexpr int IDYES = 6;
inline constexpr int IDNO = 7;
}  // namespace mb

// The Windows spellings, for code that follows the original design.
#ifndef MB_OK
inline constexpr unsigned MB_OK = mb::OK;
inline constexpr unsigned MB_OKCANCEL = mb::OKCANCEL;
inline constexpr unsigned MB_YESNOCANCEL = mb::YESNOCANCEL;
inline constexpr unsigned MB_YESNO = mb::YESNO;
inline constexpr unsigned MB_ICONERROR = mb::ICONERROR;
inline constexpr unsigned MB_ICONQUESTION = mb::ICONQUESTION;
inline constexpr unsigned MB_ICONWARNING = mb::ICONWARNING;
inline constexpr unsigned MB_ICONEXCLAMATION = mb::ICONEXCLAMATION;
inline constexpr unsigned MB_ICONINFORMATION = mb::ICONINFORMATION;
#endif
#ifndef IDOK
inline constexpr int IDOK = mb::IDOK;
inline constexpr int IDCANCEL = mb::IDCANCEL;
inline constexpr int IDYES = mb::IDYES;
inline constexpr int IDNO = mb::IDNO;
#endif

class IMessageBoxes {
public:
    virtual ~IMessageBoxes() = default;
    // Shows `text` with `caption`; `type` is a combination of mb:: buttons and
    // icon. Returns the mb:: answer.
    virtual int Show(const std::wstring& text, const std::wstring& caption, unsigned type) = 0;
};

// What an open-file dialog is asked for.
struct OpenFileRequest {
    // Pairs of (description, pattern), e.g. {"All", "*.*"}.
    std::vector<std::pair<std::wstring, std::wstring>> filters;
    bool fileMustExist = true;
};

// What a save-file dialog is asked for. The user is asked before an
// existing file is replaced; the current directory stays as it was.
struct SaveFileRequest {
    std::vector<std::pair<std::wstring, std::wstring>> filters;
    // Added (after a ".") to a chosen name that has no extension.
    std::wstring defaultExtension;
    // The file name proposed in the dialog.
    std::wstring proposedName;
};

class IFileDialogs {
public:
    virtual ~IFileDialogs() = default;
    // Returns true and the chosen path when the user chose a file.
    virtual bool OpenFile(wxWindow* owner, const OpenFileRequest& request, std::wstring& path) = 0;
    // Returns true and the full path when the user chose where to save.
    // A service that offers no saving answers as if the user cancelled.
    virtual bool SaveFile(wxWindow* /*owner*/, const SaveFileRequest& /*request*/, std::wstring& /*path*/)
    {
        return false;
    }
};

// The services in use. Until one is installed, the wx implementations are
// used. Install returns the previous service; null restores the wx one.
IMessageBoxes& GetMessageBoxes();
IMessageBoxes* SetMessageBoxes(IMessageBoxes* service);
IFileDialogs& GetFileDialogs();
IFileDialogs* SetFileDialogs(IFileDialogs* service);

// Lets the user pick a stored request (".req") through the file dialogs;
// the current directory is the same afterwards. True when a file was chosen.
bool OpenRequestFileDialog(std::wstring& path, wxWindow* owner);

// Run before every message box (the main frame hides its progress window
// there). Empty by default.
void SetBeforeMessageBoxHook(std::function<void()> hook);
void RunBeforeMessageBoxHook();

// wx implementations (message dialogs owned by the application's top window).
class WxMessageBoxes final : public IMessageBoxes {
public:
    int Show(const std::wstring& text, const std::wstring& caption, unsigned type) override;
};

class WxFileDialogs final : public IFileDialogs {
public:
    bool OpenFile(wxWindow* owner, const OpenFileRequest& request, std::wstring& path) override;
    bool SaveFile(wxWindow* owner, const SaveFileRequest& request, std::wstring& path) override;
};

// Test stand-ins: record what would have been shown and answer from a script.
class MessageBoxRecorder final : public IMessageBoxes {
public:
    struct Box {
        std::wstring text;
        std::wstring caption;
        unsigned type;
    };

    // Answers given in order; when none is left, IDOK for an OK box, IDCANCEL
    // for the others.
    void ScriptAnswer(int answer) { m_answers.push_back(answer); }

    int Show(const std::wstring& text, const std::wstring& caption, unsigned type) override;

    const std::vector<Box>& Boxes() const { return m_boxes; }
    void Clear()
    {
        m_boxes.clear();
        m_answers.clear();
    }

private:
    std::vector<Box> m_boxes;
    std::deque<int> m_answers;
};

class FileDialogRecorder final : public IFileDialogs {
public:
    // The next dialog (open or save) answers with this path (empty = the
    // user cancelled).
    void ScriptAnswer(std::wstring path) { m_answers.push_back(std::move(path)); }

    bool OpenFile(wxWindow* owner, const OpenFileRequest& request, std::wstring& path) override;
    bool SaveFile(wxWindow* owner, const SaveFileRequest& request, std::wstring& path) override;

    const std::vector<OpenFileRequest>& Requests() const { return m_requests; }
    const std::vector<SaveFileRequest>& SaveRequests() const { return m_saveRequests; }

private:
    bool NextAnswer(std::wstring& path);

    std::vector<OpenFileRequest> m_requests;
    std::vector<SaveFileRequest> m_saveRequests;
    std::deque<std::wstring> m_answers;
};

// Install a service for the lifetime of the object (tests).
class ScopedMessageBoxes {
public:
    explicit ScopedMessageBoxes(IMessageBoxes* service) : m_previous(SetMessageBoxes(service)) { }
    ~ScopedMessageBoxes() { SetMessageBoxes(m_previous); }
    ScopedMessageBoxes(const ScopedMessageBoxes&) = delete;
    ScopedMessageBoxes& operator=(const ScopedMessageBoxes&) = delete;

private:
    IMessageBoxes* m_previous;
};

class ScopedFileDialogs {
public:
    explicit ScopedFileDialogs(IFileDialogs* service) : m_previous(SetFileDialogs(service)) { }
    ~ScopedFileDialogs() { SetFileDialogs(m_previous); }
    ScopedFileDialogs(const ScopedFileDialogs&) = delete;
    ScopedFileDialogs& operator=(const ScopedFileDialogs&) = delete;

private:
    IFileDialogs* m_previous;
};
