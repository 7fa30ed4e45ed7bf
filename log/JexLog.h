// JexLog: the crypto library's internal logging front end.
//
// Code takes a stream for a level, inserts text and lets it go out of scope;
// the text then goes to the one process-wide logger. Without a logger, or
// above the process-wide level, nothing is formatted or written.
#pragma once

#include <cstdint>
#include <memory>
#include <sstream>
#include <string>

namespace JexLog {

using Level = std::uint8_t;

enum : Level {
    LevelNone = 0,
    LevelFatal = 1,
    LevelError = 2,
    LevelWarning = 3,
    LevelInfo = 4,
    LevelDebug = 5,
    LevelSecret = 6,
    LevelAll = 7,
};

class LoggerImpl : public std::enable_shared_from_this<LoggerImpl> {
public:
    class FuncScope {
    public:
        FuncScope();
        virtual ~FuncScope();
        FuncScope(const FuncScope&) = delete;
        FuncScope& operator=(const FuncScope&) = delete;

    protected:
        // Exceptions in flight when the scope began; more at its end means
        // the scope is being left by an exception.
        int m_uncaughtAtEntry;
    };

    class FuncScopeDefault : public FuncScope {
    public:
        FuncScopeDefault(std::shared_ptr<LoggerImpl> logger, Level level, std::string file, int line,
                         std::string function);
        ~FuncScopeDefault() override;

    private:
        std::shared_ptr<LoggerImpl> m_logger;
        Level m_level;
        std::string m_file;
        int m_line;
        std::string m_function;
    };

    virtual void Write(Level level, const std::string& text) = 0;
    virtual std::unique_ptr<FuncScope> OpenFuncScope(const char* file, int line, const char* function, Level level);
    virtual ~LoggerImpl();
};

class LogStream {
public:
    LogStream(std::shared_ptr<LoggerImpl> logger, Level level);
    LogStream(LogStream&&) = default;
    LogStream(const LogStream&) = delete;
    LogStream& operator=(const LogStream&) = delete;
    ~LogStream();

    bool IsActive() const { return m_logger != nullptr; }

    template <typename T>
    LogStream& operator<<(const T& value)
    {
        if (m_logger)
            m_text << value;
        return *this;
    }
    LogStream& operator<<(bool value)
    {
        if (m_logger)
            m_text << (value ? "true" : "false");
        return *this;
    }
    LogStream& operator<<(std::ostream& (*manip)(std::ostream&))
    {
        if (m_logger)
            manip(m_text);
        return *this;
    }

private:
    std::shared_ptr<LoggerImpl> m_logger;
    Level m_level;
    std::ostringstream m_text;
};

void SetLogger(std::shared_ptr<LoggerImpl> logger);
std::shared_ptr<LoggerImpl> GetLogger();
bool HasLogger();

void SetLogLevel(Level level);
Level GetLogLevel();
bool CheckLevel(Level level, bool blanketLevelsValid);

LogStream MakeStream(Level level);
LogStream FatalStream();
LogStream ErrorStream();
LogStream WarnStream();
LogStream InfoStream();
LogStream DebugStream();
LogStream SecretStream();

std::unique_ptr<LoggerImpl::FuncScope> OpenFuncScope(const char* file, int line, const char* function, Level level);

// Record formatting for loggers that write their own files.
std::string LevelName(int level);
std::string FormatRecordPrefix(Level level, bool withTime, bool withProcess, bool withLevel,
                               const std::string& message);
std::string IsoTimeUtc();
std::string EscapeJson(const std::string& text);

}  // namespace JexLog

#define JEXLOG_FUNC_SCOPE(level) auto jexLogFuncScope_ = ::JexLog::OpenFuncScope(__FILE__, __LINE__, __func__, (level))
