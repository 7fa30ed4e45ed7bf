/*
 * Keeps two separate log states, one for the crypto library and one for the CRL code, each created
 * on first use as a function-local static. Channels are bound to the crypto state.
 * JexLoggerImplCrypt adapts the JexLog front end: records are converted from UTF-8 to wide text
 * and written to its own channel. Its function scopes write an enter line when opened and an exit
 * line when destroyed.
 */
#include "crypt/src/LoggerInterfaceHandle.h"

#include <exception>

#include "log/LogText.h"

namespace JexCrypt2Lib {

static JexLogChannel::LogState& CryptState()
{
    static JexLogChannel::LogState state;
    return state;
}

JexLogChannel::LogState& CrlState()
{
    static JexLogChannel::LogState state;
    return state;
}

void SetLoggerInterfaceRecord(const DuzERA2Lib::LoggerInterfaceRecord* record)
{
    CryptState().SetRecord(record);
}

void SetLogBaseName(const wchar_t* name)
{
    CryptState().SetBaseName(name);
}

const JexLogChannel::LogState& CryptLogState()
{
    return CryptState();
}

const JexLogChannel::LogState& CrlLogState()
{
    return CrlState();
}

LoggerInterfaceHandle::LoggerInterfaceHandle(const wchar_t* channel) : JexLogChannel::Channel(CryptState(), channel)
{
}

void LoggerInterfaceHandle::LogOpenSslErrors(const std::string& text) const
{
    JexLogChannel::WriteOpenSslErrors(*this, text, "char");
}

JexLoggerImplCrypt::JexLoggerImplCrypt(const wchar_t* channel) : m_channel(channel)
{
}
JexLoggerImplCrypt::~JexLoggerImplCrypt() = default;

void JexLoggerImplCrypt::Write(JexLog::Level level, const std::string& text)
{
    // Levels outside 1..6 are dropped, and level 6 is dropped too, so only levels 1 to 5 reach the
    // channel.
    if (level < 1 || level > 6)
        return;
    if (level == 6)
        return;  // Secret records have a writer that writes nothing.
    std::wstring wide = JexLogText::ToWide(text.data(), text.size(), "UTF-8");
    // An empty result from non-empty text means the UTF-8 conversion failed, so a marker line is
    // written instead of nothing.
    if (wide.empty() && !text.empty())
        wide = L"<conversion error>";
    m_channel.Write(level, wide.c_str());
}

std::unique_ptr<JexLog::LoggerImpl::FuncScope> JexLoggerImplCrypt::OpenFuncScope(const char* file, int line,
                                                                                 const char* function,
                                                                                 JexLog::Level level)
{
    // shared_from_this needs this logger to be owned by a std::shared_ptr; the scope keeps that
    // pointer, so the logger outlives every open scope.
    return std::make_unique<FuncScope>(shared_from_this(), function ? function : "", file ? file : "", line, level);
}

JexLoggerImplCrypt::FuncScope::FuncScope(std::shared_ptr<JexLog::LoggerImpl> logger, std::string function,
                                         std::string file, int line, JexLog::Level level)
    : m_logger(std::move(logger)), m_function(std::move(function)), m_file(std::move(file)), m_line(line),
      m_level(level)
{
    m_logger->Write(m_level, "Enter function " + m_function + " at " + m_file + ":" + std::to_string(m_line));
}

JexLoggerImplCrypt::FuncScope::~FuncScope()
{
    // Nothing may escape a destructor, so any failure while building or writing the exit line is
    // swallowed.
    try {
        std::string text = "Exit function " + m_function + ", entered at " + m_file + ":" + std::to_string(m_line);
        // The suffix marks an exit taken while more exceptions are in flight than
        // m_uncaughtAtEntry records.
        if (std::uncaught_exceptions() > m_uncaughtAtEntry)
            text += ", via exception";
        m_logger->Write(m_level, text);
    } catch (...) {
    }
    m_logger.reset();
}

}  // namespace JexCrypt2Lib

bool JexCrl_InitLog(const DuzERA2Lib::LoggerInterfaceRecord* record)
{
    // Only the CRL state changes here; the crypto library's record and base name stay as they
    // were.
    JexCrypt2Lib::CrlState().SetRecord(record);
    JexCrypt2Lib::CrlState().SetBaseName(L"CrlLogger");
    return true;
}
