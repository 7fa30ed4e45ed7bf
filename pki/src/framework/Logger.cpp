/*
 * Routes library log output. AttachLogger installs a LoggerInterfaceRecord and a
 * LoggerImplJexInterface that writes through its own channel. A probe handle's enabled checks set
 * the numeric threshold. A LogStream binds to the current logger only when its level is within
 * that threshold, collects wide text and writes one entry from its destructor. FuncScope logs
 * entry and exit lines. The default logger reads log.ini beside the module and, when State
 * contains "on", installs DefaultLogSink on a file in the user's log folder.
 */
#include "pki/src/framework/Logger.h"

#include <cstdlib>
#include <mutex>

#include "jexstd/JexException.h"
#include "pki/src/DuzERA2.h"
#include "pki/src/framework/DefaultLogSink.h"
#include "pki/src/framework/DuzERA2Exception.h"
#include "platform/win_codepage.h"
#include "platform/win_error.h"
#include "platform/win_file.h"
#include "platform/win_module.h"
#include "platform/win_profile.h"
#include "platform/win_root.h"

namespace DuzERA2Lib {
namespace {

// The library's record copy and name prefix, under their own mutex.
JexLogChannel::LogState& PkiLogState()
{
    static JexLogChannel::LogState state;
    return state;
}

// The initial handle carries no name. A threshold of 0 lets no stream bind, since Bind needs a
// level of at least 1.
struct LoggerGlobals {
    LoggerImpl* logger = nullptr;
    LoggerInterfaceHandle* handle = new LoggerInterfaceHandle(nullptr);
    int threshold = 0;
    std::string moduleDirOverride;

    ~LoggerGlobals()
    {
        delete handle;
        handle = nullptr;
    }
};

LoggerGlobals& G()
{
    static LoggerGlobals globals;
    return globals;
}

// Each byte becomes one wide character of the same value, so multi-byte UTF-8 is not decoded; byte
// 0xE9 becomes U+00E9.
std::wstring Widen(std::string_view text)
{
    std::wstring out;
    out.reserve(text.size());
    for (char c : text)
        out += static_cast<wchar_t>(static_cast<unsigned char>(c));
    return out;
}

}  // namespace

void SetLoggerInterfaceRecord(const LoggerInterfaceRecord* record)
{
    PkiLogState().SetRecord(record);
}

void SetLoggerNamePrefix(const wchar_t* prefix)
{
    PkiLogState().SetBaseName(prefix);
}

// ---- LoggerInterfaceHandle ----

LoggerInterfaceHandle::LoggerInterfaceHandle(const wchar_t* name) : JexLogChannel::Channel(PkiLogState(), name)
{
}

// ---- LoggerImplJexInterface ----

namespace {
// Sets the record into m_state before m_channel is built from it. This needs m_state to be
// constructed before m_channel, that is, declared earlier in the class.
const JexLogChannel::LogState& WithRecord(JexLogChannel::LogState& state, const LoggerInterfaceRecord& record)
{
    state.SetRecord(&record);
    return state;
}
}  // namespace

LoggerImplJexInterface::LoggerImplJexInterface(const wchar_t* name, const LoggerInterfaceRecord& record)
    : m_channel(WithRecord(m_state, record), name)
{
}

LoggerImplJexInterface::~LoggerImplJexInterface() = default;

void LoggerImplJexInterface::Write(int level, const std::wstring& text)
{
    m_channel.Write(level, text.c_str());
}

std::unique_ptr<LoggerImpl::FuncScope> LoggerImplJexInterface::OpenFuncScope(const char* file, int line,
                                                                             const char* function, int level)
{
    return std::make_unique<FuncScope>(this, file, line, function, level);
}

// A null function name is stored as empty text.
LoggerImplJexInterface::FuncScope::FuncScope(LoggerImplJexInterface* logger, const char* file, int line,
                                             const char* function, int level)
    : m_logger(logger), m_function(function ? function : ""), m_level(level)
{
    Log::Dynamic(m_level) << "Start function " << m_function << " at " << (file ? file : "") << ":" << line;
}

// Any exception from the exit line is swallowed, so nothing escapes a destructor.
LoggerImplJexInterface::FuncScope::~FuncScope()
{
    try {
        Log::Dynamic(m_level) << "Exit function " << m_function;
    } catch (...) {
    }
}

// ---- LogStream ----

namespace {
const wchar_t* LevelPrefix(int level)
{
    switch (level) {
    case 1:
        return L"FATAL ERR: ";
    case 2:
        return L"ERR: ";
    case 3:
        return L"WARN: ";
    case 4:
        return L"Info: ";
    case 5:
        return L"Debug: ";
    default:
        return L"";
    }
}
}  // namespace

LogStream::LogStream(int level) : m_level(level)
{
    Bind();
}

// A stream binds only if a logger exists and the level is between 1 and the threshold. With
// threshold 3, Warning binds and Info does not. An unbound stream from the level constructor has
// no text buffer, so every << call does nothing.
void LogStream::Bind()
{
    LoggerGlobals& g = G();
    const int level = m_level;
    if (g.logger && g.threshold >= level && level >= 1 && level <= 5) {
        m_logger = g.logger;
        if (!m_text)
            m_text.emplace();
        if (m_logger->WritesLevelPrefix())
            *m_text << LevelPrefix(level);
    }
}

// Always has a text buffer but no logger until Bind; ThrowStream relies on this to collect its
// message.
LogStream::LogStream(int level, Unbound) : m_level(level), m_text(std::in_place)
{
}

// Writes one entry only when bound, and swallows any exception from the write.
LogStream::~LogStream() noexcept(false)
{
    if (m_logger) {
        try {
            m_logger->Write(m_level, m_text->str());
        } catch (...) {
        }
    }
}

LogStream& LogStream::operator<<(const char* text)
{
    if (text && m_text)
        *m_text << Widen(text);
    return *this;
}
LogStream& LogStream::operator<<(const std::string& text)
{
    if (m_text)
        *m_text << Widen(text);
    return *this;
}
LogStream& LogStream::operator<<(std::string_view text)
{
    if (m_text)
        *m_text << Widen(text);
    return *this;
}
LogStream& LogStream::operator<<(const wchar_t* text)
{
    if (text && m_text)
        *m_text << text;
    return *this;
}
LogStream& LogStream::operator<<(const std::wstring& text)
{
    if (m_text)
        *m_text << text;
    return *this;
}
LogStream& LogStream::operator<<(std::wstring_view text)
{
    if (m_text)
        *m_text << text;
    return *this;
}
LogStream& LogStream::operator<<(char c)
{
    if (m_text)
        *m_text << static_cast<wchar_t>(static_cast<unsigned char>(c));
    return *this;
}
LogStream& LogStream::operator<<(wchar_t c)
{
    if (m_text)
        *m_text << c;
    return *this;
}
LogStream& LogStream::operator<<(std::wios& (*manip)(std::wios&))
{
    if (m_text)
        *m_text << manip;
    return *this;
}
LogStream& LogStream::operator<<(std::ios_base& (*manip)(std::ios_base&))
{
    if (m_text)
        *m_text << manip;
    return *this;
}

namespace Log {
LogStream Fatal()
{
    return LogStream(1);
}
LogStream Error()
{
    return LogStream(2);
}
LogStream Warning()
{
    return LogStream(3);
}
LogStream Info()
{
    return LogStream(4);
}
LogStream Debug()
{
    return LogStream(5);
}

// An unknown level logs an Error line about it and returns a stream that never binds, because its
// level lies outside 1..5.
LogStream Dynamic(int level)
{
    switch (level) {
    case 1:
        return Fatal();
    case 2:
        return Error();
    case 3:
        return Warning();
    case 4:
        return Info();
    case 5:
        return Debug();
    default:
        Error() << "Unexpected level in Log::Dynamic";
        return LogStream(level);
    }
}
}  // namespace Log

// Returns null, and so logs nothing, when there is no logger or the level is above the threshold.
std::unique_ptr<LoggerImpl::FuncScope> OpenFuncScope(const char* file, int line, const char* function, int level)
{
    LoggerGlobals& g = G();
    if (!g.logger || g.threshold < level)
        return nullptr;
    return g.logger->OpenFuncScope(file, line, function, level);
}

int GetLogThreshold()
{
    return G().threshold;
}
LoggerImpl* GetLogger()
{
    return G().logger;
}
bool HasLogger()
{
    return G().logger != nullptr;
}

void AttachLogger(const LoggerInterfaceRecord& record)
{
    LoggerGlobals& g = G();
    // The record is set before the probe handle opens, so the handle opens through the new record.
    SetLoggerInterfaceRecord(&record);
    SetLoggerNamePrefix(L"DuzERA2");

    auto* handle = new LoggerInterfaceHandle(L"DuzERA2_FLOG");
    // The new handle and logger exist before the old ones are deleted.
    delete g.handle;
    g.handle = handle;

    LoggerImpl* logger = new LoggerImplJexInterface(L"DuzERA2", record);
    LoggerImpl* old = g.logger;
    g.logger = logger;
    delete old;

    // The threshold is the highest level the probe reports as enabled. A DefaultLogSink channel at
    // level 3 fails Debug and Info, passes Warn, and gives 3.
    if (handle->IsDebugEnabled())
        g.threshold = 5;
    else if (handle->IsInfoEnabled())
        g.threshold = 4;
    else if (handle->IsWarnEnabled())
        g.threshold = 3;
    else if (handle->IsErrorEnabled())
        g.threshold = 2;
    else if (handle->IsFatalEnabled())
        g.threshold = 1;
    else
        g.threshold = 0;
}

// The threshold is left as it was, but Bind and OpenFuncScope both require a logger, so nothing is
// logged after this.
void DetachLogger()
{
    LoggerGlobals& g = G();
    delete g.handle;
    g.handle = nullptr;
    LoggerImpl* old = g.logger;
    g.logger = nullptr;
    delete old;
}

// ---- default logger ----

std::string GetModuleDirectory()
{
    LoggerGlobals& g = G();
    // A test override gets a trailing "/" added if it lacks one.
    if (!g.moduleDirOverride.empty()) {
        std::string dir = g.moduleDirOverride;
        if (dir.back() != '/')
            dir += '/';
        return dir;
    }
    // The program's folder; "/" stands in for the Windows "\" separator.
    std::wstring path = win::ModulePath();
    size_t cut = path.rfind(L'/');
    if (path.empty() || cut == std::wstring::npos)
        return std::string();
    return win::WideToUtf8(path.substr(0, cut + 1));
}

// Returns an empty string when the state folder or its "log" subfolder cannot be made.
std::string GetTempDirectory()
{
    // The default log lies in the user's own state folder (0700), never at a
    // fixed name in a shared temporary folder.
    std::filesystem::path root;
    if (!win::EnsurePlatformRoot(&root))
        return std::string();
    std::filesystem::path dir = root / "log";
    if (!win::CreateOwnerDirectory(dir))
        return std::string();
    std::string text = dir.string();
    text += '/';
    return text;
}

// GetPrivateProfileStringW fills at most bufferSize - 1 characters. With a buffer of 4, State
// keeps three characters: "on" fits, but "yes on" becomes "yes". A buffer of 2 keeps one LogLevel
// digit. A missing key or file yields the empty default and an Info line.
std::string ReadDefaultLoggerIni(const std::string& iniPath, const char* key, unsigned bufferSize)
{
    std::wstring value;
    if (bufferSize > 0) {
        std::wstring buffer(bufferSize, L'\0');
        const std::wstring file = win::Utf8ToWide(iniPath);
        const std::wstring wkey = win::Utf8ToWide(key ? key : "");
        win::DWORD n =
            win::GetPrivateProfileStringW(L"DefaultLogger", wkey.c_str(), L"", buffer.data(), bufferSize, file.c_str());
        value.assign(buffer.data(), n);
    }
    if (value.empty()) {
        Log::Info() << "DefaultLog ini file not found or has bad format. File: " << iniPath;
        return std::string();
    }
    return win::WideToUtf8(value);
}

// Returns false when the folder or State is missing, or when State lacks "on". The level starts at
// 5 and stays 5 unless LogLevel is a single number from 0 to 5.
bool LoadDefaultLoggerConfig(int& level)
{
    const std::string folder = GetModuleDirectory();
    if (folder.empty()) {
        Log::Error() << "Can not find DLL path!";
        return false;
    }
    const std::string ini = folder + "log.ini";
    const std::string state = ReadDefaultLoggerIni(ini, "State", 4);
    if (state.empty())
        return false;
    level = 5;
    const std::string levelText = ReadDefaultLoggerIni(ini, "LogLevel", 2);
    if (!levelText.empty()) {
        char* end = nullptr;
        long value = std::strtol(levelText.c_str(), &end, 10);
        if (end != levelText.c_str() && *end == '\0' && value >= 0 && value <= 5)
            level = static_cast<int>(value);
    }
    return state.find("on") != std::string::npos;
}

// Returns 0 when the default log is off, or when an exception comes after installation. Returns 1
// when installation fails. Otherwise it returns DuzERA2_SetLogger's result.
int InitializeDefaultLogger()
{
    bool installed = false;
    try {
        int level = 5;
        if (!LoadDefaultLoggerConfig(level))
            return 0;
        const std::string folder = GetTempDirectory();
        if (folder.empty())
            RaiseDuzERA2Exception(101, L"Can not find folder for the default log!", win::GetLastError());
        const std::string path = folder + kDefaultLogFileName;

        LoggerInterfaceRecord record{};
        DefaultLogSink::InitOps(&record);
        DefaultLogSink::SetFileAndLevel(path, level);
        int result = DuzERA2_SetLogger(&record, true);
        installed = true;
        Log::Debug() << "Default log file in: " << folder;
        Log::Debug() << "DLL path: " << GetModuleDirectory();
        return result;
    } catch (const jexstd::JexException& e) {
        std::wstring text;
        Log::Error() << e.GetFullDescription(text);
    } catch (...) {
        Log::Error() << "Unspecified error in InitializeDefaultLogger!";
    }
    return installed ? 0 : 1;
}

namespace TestHooks {
// A non-empty folder replaces the module path in GetModuleDirectory; an empty one restores it.
void SetModuleDirectory(const std::string& folder)
{
    G().moduleDirOverride = folder;
}
}  // namespace TestHooks

}  // namespace DuzERA2Lib
