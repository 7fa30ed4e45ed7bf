/*
 * Implements the logging front end: one process-wide logger and one level kept in atomic
 * function-local slots, streams that buffer text and hand it to the logger when destroyed, and
 * function entry/exit scopes. MakeStream decides once, at creation, whether a stream is live, by
 * checking the level's range, excluding Secret and comparing with the process level; an inactive
 * stream ignores every insertion. The formatting helpers build record prefixes, UTC ISO timestamps
 * and JSON-escaped text for loggers that write their own files.
 */
#include "log/JexLog.h"

#include <atomic>
#include <cstdio>
#include <ctime>
#include <exception>

#include <sys/syscall.h>
#include <unistd.h>

namespace JexLog {

namespace {

// The logger is read and replaced as a whole under the shared-pointer lock,
// so a reader always sees a consistent copy.
std::atomic<std::shared_ptr<LoggerImpl>>& LoggerSlot()
{
    static std::atomic<std::shared_ptr<LoggerImpl>> slot;
    return slot;
}

std::atomic<Level>& LevelSlot()
{
    // Starts at LevelNone, so nothing is logged until SetLogLevel raises it, since Fatal (1) is
    // already above 0.
    static std::atomic<Level> level{LevelNone};
    return level;
}

}  // namespace

// Records how many exceptions are in flight at construction, for derived scopes to compare at
// exit.
LoggerImpl::FuncScope::FuncScope() : m_uncaughtAtEntry(std::uncaught_exceptions())
{
}
LoggerImpl::FuncScope::~FuncScope() = default;

LoggerImpl::FuncScopeDefault::FuncScopeDefault(std::shared_ptr<LoggerImpl> logger, Level level, std::string file,
                                               int line, std::string function)
    : m_logger(std::move(logger)), m_level(level), m_file(std::move(file)), m_line(line),
      m_function(std::move(function))
{
    // A scope without a logger writes neither the entry line nor the exit line.
    if (m_logger)
        m_logger->Write(m_level, "Entering function " + m_function + " at " + m_file + ":" + std::to_string(m_line));
}

LoggerImpl::FuncScopeDefault::~FuncScopeDefault()
{
    if (!m_logger)
        return;
    try {
        m_logger->Write(m_level, "Exiting function " + m_function + " at " + m_file + ":" + std::to_string(m_line));
    } catch (...) {
        // A scope ends during unwinding too; logging must never throw from here.
    }
}

std::unique_ptr<LoggerImpl::FuncScope> LoggerImpl::OpenFuncScope(const char* file, int line, const char* function,
                                                                 Level level)
{
    // shared_from_this keeps the logger alive for the scope's lifetime, so the exit line still
    // reaches it after SetLogger replaces it; it requires the logger to be owned by a shared_ptr.
    return std::make_unique<FuncScopeDefault>(shared_from_this(), level, file ? file : "", line,
                                              function ? function : "");
}

LoggerImpl::~LoggerImpl() = default;

LogStream::LogStream(std::shared_ptr<LoggerImpl> logger, Level level) : m_logger(std::move(logger)), m_level(level)
{
}

// Text is written only when the stream dies, so a chain of insertions becomes one record; a
// moved-from stream has a null logger and writes nothing.
LogStream::~LogStream()
{
    if (!m_logger)
        return;
    try {
        // The exception is swallowed because a destructor may run during unwinding.
        m_logger->Write(m_level, m_text.str());
    } catch (...) {
    }
}

void SetLogger(std::shared_ptr<LoggerImpl> logger)
{
    LoggerSlot().store(std::move(logger));
}

std::shared_ptr<LoggerImpl> GetLogger()
{
    return LoggerSlot().load();
}

bool HasLogger()
{
    return GetLogger() != nullptr;
}

bool CheckLevel(Level level, bool blanketLevelsValid)
{
    // The blanket levels None (0) and All (7) are valid only with blanketLevelsValid, as
    // SetLogLevel passes it, while streams need Fatal through Secret; 7 passes SetLogLevel but is
    // rejected by MakeStream.
    const bool valid = blanketLevelsValid ? level <= LevelAll : (level >= LevelFatal && level <= LevelSecret);
    if (!valid) {
        // The complaint goes through ErrorStream, whose level 2 passes this check, so this does
        // not recurse.
        ErrorStream() << "Invalid LogLevel specified: " << static_cast<int>(level)
                      << ". blanketLevelsValid: " << blanketLevelsValid;
    }
    return valid;
}

void SetLogLevel(Level level)
{
    if (CheckLevel(level, true))
        LevelSlot().store(level);
}

Level GetLogLevel()
{
    return LevelSlot().load();
}

LogStream MakeStream(Level level)
{
    // Secret text never goes through a stream, even at level All; with the process level at 4,
    // Debug (5) gives an inactive stream and Info (4) an active one.
    if (!CheckLevel(level, false) || level == LevelSecret || level > GetLogLevel())
        return LogStream(nullptr, level);
    return LogStream(GetLogger(), level);
}

LogStream FatalStream()
{
    return MakeStream(LevelFatal);
}
LogStream ErrorStream()
{
    return MakeStream(LevelError);
}
LogStream WarnStream()
{
    return MakeStream(LevelWarning);
}
LogStream InfoStream()
{
    return MakeStream(LevelInfo);
}
LogStream DebugStream()
{
    return MakeStream(LevelDebug);
}
LogStream SecretStream()
{
    return MakeStream(LevelSecret);
}

std::unique_ptr<LoggerImpl::FuncScope> OpenFuncScope(const char* file, int line, const char* function, Level level)
{
    // Unlike a stream, a scope at Secret level is opened when the process level reaches it.
    if (!CheckLevel(level, false) || level > GetLogLevel())
        return nullptr;
    auto logger = GetLogger();
    if (!logger)
        return nullptr;
    return logger->OpenFuncScope(file, line, function, level);
}

std::string LevelName(int level)
{
    static const char* const names[] = {"None", "Fatal", "Error", "Warning", "Info", "Debug", "Secret", "All"};
    // Indices 0 to 7 follow the Level values; any other number is shown with its value, as in
    // "Unknown (9)".
    if (level >= 0 && level <= 7)
        return names[level];
    return "Unknown (" + std::to_string(level) + ")";
}

std::string FormatRecordPrefix(Level level, bool withTime, bool withProcess, bool withLevel, const std::string& message)
{
    std::string out;
    char buf[64];
    if (withTime) {
        timespec ts{};
        clock_gettime(CLOCK_REALTIME, &ts);
        tm parts{};
        localtime_r(&ts.tv_sec, &parts);
        // Milliseconds come from the nanoseconds by division, so 123456789 ns prints as ",123".
        std::snprintf(buf, sizeof buf, "%04d-%02d-%02d %02d:%02d:%02d,%03ld ", parts.tm_year + 1900, parts.tm_mon + 1,
                      parts.tm_mday, parts.tm_hour, parts.tm_min, parts.tm_sec, ts.tv_nsec / 1000000L);
        out += buf;
    }
    if (withProcess) {
        // Process id, then kernel thread id.
        std::snprintf(buf, sizeof buf, "[%ld-%ld] ", static_cast<long>(getpid()),
                      static_cast<long>(syscall(SYS_gettid)));
        out += buf;
    }
    if (withLevel)
        out += LevelName(level) + ": ";
    out += message;
    return out;
}

std::string IsoTimeUtc()
{
    timespec ts{};
    clock_gettime(CLOCK_REALTIME, &ts);
    tm parts{};
    gmtime_r(&ts.tv_sec, &parts);
    char head[64];
    std::strftime(head, sizeof head, "%FT%T.", &parts);
    char tail[32];
    // The nanoseconds are padded to nine digits, so 5000 ns gives ".000005000Z" after the seconds.
    std::snprintf(tail, sizeof tail, "%09ldZ", static_cast<long>(ts.tv_nsec));
    return std::string(head) + tail;
}

std::string EscapeJson(const std::string& text)
{
    std::string out;
    out.reserve(text.size());
    for (unsigned char c : text) {
        switch (c) {
        case '\b':
            out += "\\b";
            break;
        case '\t':
            out += "\\t";
            break;
        case '\n':
            out += "\\n";
            break;
        case '\f':
            out += "\\f";
            break;
        case '\r':
            out += "\\r";
            break;
        case '"':
            out += "\\\"";
            break;
        case '\\':
            out += "\\\\";
            break;
        default:
            if (c < 0x20) {
                char buf[8];
                std::snprintf(buf, sizeof buf, "\\u%04x", c);
                out += buf;
            } else {
                out += static_cast<char>(c);
            }
        }
    }
    return out;
}

}  // namespace JexLog
