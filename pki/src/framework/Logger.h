// The PKI library's logging bridge: named channels opened through the host's
// LoggerInterfaceRecord, the library's logger object, the level threshold,
// one-line log streams, function trace scopes and the "log.ini"-driven
// default logger.
#pragma once

#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <type_traits>

#include "log/LogChannel.h"
#include "log/LoggerInterface.h"

namespace DuzERA2Lib {

// Copies the twelve pointers (null clears them); under the logger mutex.
void SetLoggerInterfaceRecord(const LoggerInterfaceRecord* record);
// Null or empty clears the prefix; under the logger mutex.
void SetLoggerNamePrefix(const wchar_t* prefix);

// A named channel of the host, opened through the stored record: the log
// library's channel bound to this library's record and prefix.
class LoggerInterfaceHandle : public JexLogChannel::Channel {
public:
    // "." + name opens name as it is; otherwise prefix + "." + name when a
    // prefix is set. Null, "" and "." open nothing.
    explicit LoggerInterfaceHandle(const wchar_t* name);
};

class LoggerImpl {
public:
    class FuncScope {
    public:
        virtual ~FuncScope() = default;
    };

    virtual void Write(int level, const std::wstring& text) = 0;
    virtual std::unique_ptr<FuncScope> OpenFuncScope(const char* file, int line, const char* function, int level) = 0;
    virtual ~LoggerImpl() = default;
    virtual bool WritesLevelPrefix() const = 0;
};

class LoggerImplJexInterface : public LoggerImpl {
public:
    class FuncScope : public LoggerImpl::FuncScope {
    public:
        FuncScope(LoggerImplJexInterface* logger, const char* file, int line, const char* function, int level);
        ~FuncScope() override;

    private:
        LoggerImplJexInterface* m_logger;
        std::string m_function;
        int m_level;
    };

    // Opens `name` exactly as given (no prefix).
    LoggerImplJexInterface(const wchar_t* name, const LoggerInterfaceRecord& record);
    ~LoggerImplJexInterface() override;

    void Write(int level, const std::wstring& text) override;
    std::unique_ptr<LoggerImpl::FuncScope> OpenFuncScope(const char* file, int line, const char* function,
                                                         int level) override;
    bool WritesLevelPrefix() const override { return false; }

    LoggerInterfaceHandleRef GetHandle() const { return m_channel.GetHandle(); }

private:
    // The record it was given, without a prefix: the name opens as it is.
    JexLogChannel::LogState m_state;
    JexLogChannel::Channel m_channel;
};

// One log line: collects text and hands it to the logger when destroyed.
// Bound to the library's logger only when the threshold admits its level.
class LogStream {
public:
    explicit LogStream(int level);
    // Destructors of derived streams may throw (ThrowStream).
    virtual ~LogStream() noexcept(false);
    LogStream(const LogStream&) = delete;
    LogStream& operator=(const LogStream&) = delete;

    LogStream& operator<<(const char* text);
    LogStream& operator<<(const std::string& text);
    LogStream& operator<<(std::string_view text);
    LogStream& operator<<(const wchar_t* text);
    LogStream& operator<<(const std::wstring& text);
    LogStream& operator<<(std::wstring_view text);
    LogStream& operator<<(char c);
    LogStream& operator<<(wchar_t c);
    template <typename T, std::enable_if_t<std::is_arithmetic_v<T>, int> = 0>
    LogStream& operator<<(T value)
    {
        if (m_text)
            *m_text << value;
        return *this;
    }
    // Manipulators such as std::hex.
    LogStream& operator<<(std::wios& (*manip)(std::wios&));
    LogStream& operator<<(std::ios_base& (*manip)(std::ios_base&));

    int GetLevel() const { return m_level; }
    bool IsBound() const { return m_logger != nullptr; }
    std::wstring GetText() const { return m_text ? m_text->str() : std::wstring(); }

protected:
    struct Unbound { };
    LogStream(int level, Unbound);
    // Binds to the library's logger when the threshold admits the level.
    void Bind();

    LoggerImpl* m_logger = nullptr;
    int m_level;
    // Text is built only for a line someone reads: one the logger takes, or
    // the message of an unbound derived stream (ThrowStream).
    std::optional<std::wostringstream> m_text;
};

namespace Log {
LogStream Fatal();
LogStream Error();
LogStream Warning();
LogStream Info();
LogStream Debug();
// Levels 1..5; any other level logs "Unexpected level in Log::Dynamic" and
// gives an unbound stream.
LogStream Dynamic(int level);
}  // namespace Log

// Trace scope for the top of a library function; null when no logger exists
// or the threshold is below `level`.
std::unique_ptr<LoggerImpl::FuncScope> OpenFuncScope(const char* file, int line, const char* function, int level = 5);

#define DUZERA2_FUNC_SCOPE(name) auto duzera2FuncScope_ = ::DuzERA2Lib::OpenFuncScope(__FILE__, __LINE__, name, 5)

// State of the library's logger (set by the entry points only).
int GetLogThreshold();
LoggerImpl* GetLogger();
bool HasLogger();
// Installs the host's record: record + "DuzERA2" prefix, the "DuzERA2_FLOG"
// channel and the "DuzERA2" logger, threshold from the channel.
void AttachLogger(const LoggerInterfaceRecord& record);
// Closes and deletes channel and logger; record, prefix and threshold stay.
void DetachLogger();

// Default logger, configured by "log.ini" beside the program.
// 0: installed or not configured; 1: failed before installing.
int InitializeDefaultLogger();
bool LoadDefaultLoggerConfig(int& level);
// The value (at most bufferSize-1 characters) of `key` in section
// "DefaultLogger"; empty (and an Info line) when there is none.
std::string ReadDefaultLoggerIni(const std::string& iniPath, const char* key, unsigned bufferSize);
// Folder of the running program with a trailing "/"; empty on failure.
std::string GetModuleDirectory();
// The per-user folder of the default log with a trailing "/" (created 0700);
// empty on failure.
std::string GetTempDirectory();
// The default log file's name inside GetTempDirectory().
inline constexpr const char* kDefaultLogFileName = "DuzERA2Default.log";

}  // namespace DuzERA2Lib

namespace DuzERA2Lib::TestHooks {
// Replaces the program's folder for GetModuleDirectory (empty: the real
// one), so tests place "log.ini" and "GUI_texts.json" in a folder of their own.
void SetModuleDirectory(const std::string& folder);
}  // namespace DuzERA2Lib::TestHooks
