/*
 * Formats log messages and appends them, time-stamped, to the log file, and keeps one process-wide
 * instance. Log and Debug format printf-style while the last error is preserved, then hand the
 * text to the virtual Write. TLogFile::Write indents continuation lines, prefixes the local time,
 * converts to the ANSI code page and appends under the mutex. The mutex guards the path and the
 * flag recording whether the pending no-log notice went into that path. GetLogFile creates the
 * instance lazily, and DeleteLogFile disables it and then destroys it.
 */
#include "app/shell/TLogFile.h"

#include <cstdarg>
#include <cstdio>
#include <memory>

#include "app/shell/LogFileIo.h"
#include "app/shell/LogTimeStamp.h"
#include "app/shell/TextUtils.h"
#include "platform/win_error.h"
#include "platform/win_file.h"
#include "platform/win_format.h"
#include "platform/win_lognotice.h"

TLog::~TLog() = default;

int TLog::Init(int enabled, int debug)
{
    // The switches are atomics, so they may change while other threads are logging.
    m_enabled.store(enabled);
    m_debug.store(debug);
    return 1;
}

int TLog::Log(const wchar_t* format, ...)
{
    if (!format)
        return 0;
    std::wstring message;
    {
        // Formatting may touch the last error; the caller's must survive.
        win::LastErrorKeeper keep;
        va_list args;
        va_start(args, format);
        message = win::VFormatW(kMaxMessageLength, format, args);
        va_end(args);
    }
    return Write(message.c_str());
}

int TLog::Debug(const wchar_t* format, ...)
{
    // Returns 0 without formatting anything when the debug switch is off.
    if (!format || !m_debug.load())
        return 0;
    std::wstring message;
    {
        win::LastErrorKeeper keep;
        va_list args;
        va_start(args, format);
        message = win::VFormatW(kMaxMessageLength, format, args);
        va_end(args);
    }
    return Write(message.c_str());
}

void TLogFile::SetPath(const std::wstring& path)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    // A new path clears the notice flag, so the no-log notice is written once into each new file.
    if (m_path != path)
        m_noticeWritten = false;
    m_path = path;
}

std::wstring TLogFile::GetPath() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_path;
}

int TLogFile::Write(const wchar_t* text)
{
    if (!m_enabled.load() || !text)
        return 0;
    win::LastErrorKeeper keep;
    // GetPath takes the mutex itself, so the path is fetched before the lock below is taken;
    // std::mutex is not recursive.
    const std::wstring path = GetPath();
    if (path.empty())
        return 0;

    // Continuation lines are indented so a record stays recognisable.
    std::wstring message(text);
    // Example: "a\nb" becomes "a\n\t\t\tb".
    ReplaceAll(L"\n", L"\n\t\t\t", message);

    const LogTimeStamp t = CurrentLogTime();
    char prefix[64];
    // The stamp is day/month/year and then the time with milliseconds: two digits per field,
    // except a four-digit year and three-digit milliseconds.
    std::snprintf(prefix, sizeof prefix, "<%02u/%02u/%04u %02u:%02u:%02u.%03u> ", unsigned(t.day), unsigned(t.month),
                  unsigned(t.year), unsigned(t.hour), unsigned(t.minute), unsigned(t.second), unsigned(t.milliseconds));

    std::string line(prefix);
    line += ToAnsi(message);
    // Lines end in LF on this platform.
    line += '\n';

    const std::string filePath = win::ToPath(path).string();
    std::lock_guard<std::mutex> lock(m_mutex);
    if (!m_noticeWritten) {
        // Why another log is missing goes first into this one.
        const std::string notice = win::NoLogNotice();
        if (!notice.empty()) {
            std::string why;
            // If the notice cannot be written, the message is not tried either, and the flag stays
            // false so the next Write tries the notice again.
            if (!AppendToLogFile(filePath, std::string(prefix) + notice + '\n', &why)) {
                win::ReportNoLog(filePath, why);
                return 0;
            }
        }
        m_noticeWritten = true;
    }
    std::string why;
    if (AppendToLogFile(filePath, line, &why))
        return 1;
    win::ReportNoLog(filePath, why);
    return 0;
}

int TLogFile::TrimFile()
{
    if (!m_enabled.load())
        return 1;
    win::LastErrorKeeper keep;
    const std::wstring path = GetPath();
    if (path.empty())
        return 1;
    const std::string filePath = win::ToPath(path).string();

    std::lock_guard<std::mutex> lock(m_mutex);
    std::string why;
    // A failure with an empty reason is not reported.
    if (TrimLogFile(filePath, kTrimThresholdBytes, kTrimKeepBytes, why))
        return 1;
    if (!why.empty())
        win::ReportNoLog(filePath, why);
    return 0;
}

namespace {

std::mutex g_logSingletonMutex;
std::unique_ptr<TLogFile> g_logFile;

}  // namespace

TLogFile* GetLogFile()
{
    std::lock_guard<std::mutex> lock(g_logSingletonMutex);
    if (!g_logFile)
        g_logFile = std::make_unique<TLogFile>();
    return g_logFile.get();
}

void DeleteLogFile()
{
    std::lock_guard<std::mutex> lock(g_logSingletonMutex);
    if (g_logFile)
        g_logFile->SetEnabled(0);
    g_logFile.reset();
}
