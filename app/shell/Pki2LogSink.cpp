/*
 * Implements the PKI library's logger callbacks as static functions over records allocated on the
 * heap. Create copies the global level and path into a new record and adds its address to a set of
 * live records. Each later callback turns its handle back into a record through LiveRecord, under
 * one mutex, so a handle that was destroyed or never created does nothing. SetFileAndLevel affects
 * only records created after it. Write builds a UTF-8 line with a timestamp and appends it to the
 * record's file.
 */
#include "app/shell/Pki2LogSink.h"

#include "platform/win_lognotice.h"

#include <clocale>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <new>
#include <unordered_set>

#include "app/shell/LogFileIo.h"
#include "app/shell/LogTimeStamp.h"
#include "platform/win_codepage.h"
#include "platform/win_error.h"

namespace {

// Guards the globals, the set of live records and every write to the file.
// Not shared with the application log's mutex.
std::mutex& SinkMutex()
{
    // A static local is built on first use, and its initialisation is thread-safe.
    static std::mutex mutex;
    return mutex;
}

// These are the settings Create copies into each new record, plus the addresses of the records not
// yet destroyed.
struct SinkGlobals {
    int level = 0;
    std::string path;
    std::unordered_set<const void*> live;
};

SinkGlobals& Globals()
{
    static SinkGlobals globals;
    return globals;
}

// Any type not listed, debug included, is named "DEBUG".
const char* LevelName(int type)
{
    switch (type) {
    case DuzERA2Lib::LOGGER_LEVEL_FATAL:
        return "FATAL";
    case DuzERA2Lib::LOGGER_LEVEL_ERROR:
        return "ERROR";
    case DuzERA2Lib::LOGGER_LEVEL_WARN:
        return "WARN";
    case DuzERA2Lib::LOGGER_LEVEL_INFO:
        return "INFO";
    default:
        return "DEBUG";
    }
}

// The record behind a live handle, or null; the caller holds the mutex.
const Pki2LogSink* LiveRecord(DuzERA2Lib::LoggerInterfaceHandleRef handle)
{
    // The set is checked first, so an address this sink never created, or has already deleted, is
    // never dereferenced. Size and magic then confirm the record.
    if (!handle || !Globals().live.count(handle))
        return nullptr;
    const auto* record = static_cast<const Pki2LogSink*>(handle);
    if (record->m_size != Pki2LogSink::kRecordSize || record->m_magic != Pki2LogSink::kRecordMagic)
        return nullptr;
    return record;
}

}  // namespace

// The module name is the same for every record, and each record keeps its own copy of the path.
Pki2LogSink::Pki2LogSink(int level, std::string path)
    : m_size(kRecordSize), m_magic(kRecordMagic), m_level(level), m_path(std::move(path)), m_module(L"DUZERA2")
{
}

void Pki2LogSink::InitOps(DuzERA2Lib::LoggerInterfaceRecord* ops)
{
    if (!ops)
        return;
    // Clearing first leaves null any slot not assigned below.
    std::memset(ops, 0, sizeof *ops);
    ops->Open = &Pki2LogSink::Create;
    ops->Close = &Pki2LogSink::Destroy;
    ops->IsFatalEnabled = &Pki2LogSink::IsFatalEnabled;
    ops->IsErrorEnabled = &Pki2LogSink::IsErrorEnabled;
    ops->IsWarnEnabled = &Pki2LogSink::IsWarnEnabled;
    ops->IsInfoEnabled = &Pki2LogSink::IsInfoEnabled;
    ops->IsDebugEnabled = &Pki2LogSink::IsDebugEnabled;
    ops->WriteFatal = &Pki2LogSink::LogFatal;
    ops->WriteError = &Pki2LogSink::LogError;
    ops->WriteWarn = &Pki2LogSink::LogWarn;
    ops->WriteInfo = &Pki2LogSink::LogInfo;
    ops->WriteDebug = &Pki2LogSink::LogDebug;
}

void Pki2LogSink::SetFileAndLevel(const char* path, int level, const char* locale)
{
    std::lock_guard<std::mutex> lock(SinkMutex());
    Globals().level = level;
    Globals().path = path ? path : "";
    // Level 0 leaves the locale as it was.
    if (level != 0) {
        // The user's locale for character classes, collation and dates; the
        // numeric locale stays "C" so number parsing and wx never see a
        // decimal comma.
        std::setlocale(LC_ALL, locale ? locale : "");
        // This must come after LC_ALL, which would otherwise overwrite the numeric category again.
        std::setlocale(LC_NUMERIC, "C");
    }
}

bool Pki2LogSink::Create(const wchar_t* /*name*/, DuzERA2Lib::LoggerInterfaceHandleRef* handle)
{
    if (!handle)
        return false;
    std::lock_guard<std::mutex> lock(SinkMutex());
    Pki2LogSink* record = nullptr;
    // If the insert throws, the new record is deleted and no handle is given out. delete on null
    // covers a failed new.
    try {
        record = new Pki2LogSink(Globals().level, Globals().path);
        Globals().live.insert(record);
    } catch (...) {
        delete record;
        return false;
    }
    *handle = record;
    return true;
}

void Pki2LogSink::Destroy(DuzERA2Lib::LoggerInterfaceHandleRef handle)
{
    std::lock_guard<std::mutex> lock(SinkMutex());
    // An unknown or already destroyed handle is ignored, so a second Destroy does nothing.
    const Pki2LogSink* record = LiveRecord(handle);
    if (!record)
        return;
    // The address leaves the set before the record is freed, both under the lock, so no other
    // callback can find it freed.
    Globals().live.erase(handle);
    delete record;
}

DuzERA2Lib::LoggerInterfaceHandleRef Pki2LogSink::Validate(DuzERA2Lib::LoggerInterfaceHandleRef handle)
{
    if (!handle)
        return nullptr;
    std::lock_guard<std::mutex> lock(SinkMutex());
    return LiveRecord(handle) ? handle : nullptr;
}

bool Pki2LogSink::IsEnabled(DuzERA2Lib::LoggerInterfaceHandleRef handle, int type)
{
    std::lock_guard<std::mutex> lock(SinkMutex());
    const Pki2LogSink* record = LiveRecord(handle);
    // A type is enabled when the record's level is numerically at least that type. Dead handles
    // are never enabled.
    return record && record->m_level >= type;
}

bool Pki2LogSink::IsFatalEnabled(DuzERA2Lib::LoggerInterfaceHandleRef handle)
{
    return IsEnabled(handle, DuzERA2Lib::LOGGER_LEVEL_FATAL);
}

bool Pki2LogSink::IsErrorEnabled(DuzERA2Lib::LoggerInterfaceHandleRef handle)
{
    return IsEnabled(handle, DuzERA2Lib::LOGGER_LEVEL_ERROR);
}

bool Pki2LogSink::IsWarnEnabled(DuzERA2Lib::LoggerInterfaceHandleRef handle)
{
    return IsEnabled(handle, DuzERA2Lib::LOGGER_LEVEL_WARN);
}

bool Pki2LogSink::IsInfoEnabled(DuzERA2Lib::LoggerInterfaceHandleRef handle)
{
    return IsEnabled(handle, DuzERA2Lib::LOGGER_LEVEL_INFO);
}

bool Pki2LogSink::IsDebugEnabled(DuzERA2Lib::LoggerInterfaceHandleRef handle)
{
    return IsEnabled(handle, DuzERA2Lib::LOGGER_LEVEL_DEBUG);
}

void Pki2LogSink::Log(DuzERA2Lib::LoggerInterfaceHandleRef handle, int type, const wchar_t* text)
{
    // The file I/O below does not change the last error the library's caller sees.
    win::LastErrorKeeper keep;
    // Held across the write, so a record cannot be destroyed while in use.
    std::lock_guard<std::mutex> lock(SinkMutex());
    if (const Pki2LogSink* record = LiveRecord(handle))
        record->Write(type, text);
}

void Pki2LogSink::LogFatal(DuzERA2Lib::LoggerInterfaceHandleRef handle, const wchar_t* text)
{
    Log(handle, DuzERA2Lib::LOGGER_LEVEL_FATAL, text);
}

void Pki2LogSink::LogError(DuzERA2Lib::LoggerInterfaceHandleRef handle, const wchar_t* text)
{
    Log(handle, DuzERA2Lib::LOGGER_LEVEL_ERROR, text);
}

void Pki2LogSink::LogWarn(DuzERA2Lib::LoggerInterfaceHandleRef handle, const wchar_t* text)
{
    Log(handle, DuzERA2Lib::LOGGER_LEVEL_WARN, text);
}

void Pki2LogSink::LogInfo(DuzERA2Lib::LoggerInterfaceHandleRef handle, const wchar_t* text)
{
    Log(handle, DuzERA2Lib::LOGGER_LEVEL_INFO, text);
}

void Pki2LogSink::LogDebug(DuzERA2Lib::LoggerInterfaceHandleRef handle, const wchar_t* text)
{
    Log(handle, DuzERA2Lib::LOGGER_LEVEL_DEBUG, text);
}

void Pki2LogSink::Write(int type, const wchar_t* text) const
{
    // This is checked here too, because the library may write without asking first. An empty path
    // means the record has no file.
    if (m_level < type || m_path.empty())
        return;
    const LogTimeStamp t = CurrentLogTime();
    char prefix[64];
    // Seven fields with fixed widths fit well within 64 bytes.
    std::snprintf(prefix, sizeof prefix, "<%04hu-%02hu-%02hu %02hu:%02hu:%02hu.%03hu> ", t.year, t.month, t.day, t.hour,
                  t.minute, t.second, t.milliseconds);
    char level[16];
    // Padding to five columns makes "WARN" into "WARN " and "INFO" into "INFO ", so the lines stay
    // aligned.
    std::snprintf(level, sizeof level, "%-5s", LevelName(type));

    // "%-5s %s - %s\n" in UTF-8; the texts are appended, never used as formats.
    std::string line(prefix);
    line += level;
    line += ' ';
    // The module name is converted on each write.
    line += win::WideToUtf8(m_module);
    line += " - ";
    if (text)
        line += win::WideToUtf8(text);
    line += '\n';
    // A file that cannot be opened is skipped; the reason is said once.
    std::string why;
    // Each line is appended by its own call. On failure the path and the reason go to ReportNoLog,
    // and the line is lost.
    if (!AppendToLogFile(m_path, line, &why))
        win::ReportNoLog(m_path, why);
}
