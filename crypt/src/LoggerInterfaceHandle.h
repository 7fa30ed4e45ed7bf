// Log handles of the crypto library: its copy of the host's logger record and
// base name, the channels opened through it, the bridge from the JexLog
// front end to a channel, and the CRL code's own log state.
#pragma once

#include <memory>
#include <string>

#include "log/JexLog.h"
#include "log/LogChannel.h"

namespace JexCrypt2Lib {

// Under the library's mutex: copies the twelve functions (null clears them).
void SetLoggerInterfaceRecord(const DuzERA2Lib::LoggerInterfaceRecord* record);
// Under the library's mutex: sets the base name (null or empty clears it).
void SetLogBaseName(const wchar_t* name);
const JexLogChannel::LogState& CryptLogState();
// The CRL code's log state (base name "CrlLogger" once set up).
const JexLogChannel::LogState& CrlLogState();
JexLogChannel::LogState& CrlState();

// A channel of the crypto library: "X509Chain" opens as JexCrypt2.X509Chain,
// ".Abc" as Abc.
class LoggerInterfaceHandle : public JexLogChannel::Channel {
public:
    explicit LoggerInterfaceHandle(const wchar_t* channel);
    // Writes text + the OpenSSL error queue at error level; clears the queue.
    void LogOpenSslErrors(const std::string& text) const;
};

// The library's own channel ("JexCrypt2" after JexCrypt2_InitLog); null after
// JexCrypt2_ReleaseLog.
LoggerInterfaceHandle* LibraryChannel();

// Bridges JexLog records to a channel of the crypto library.
class JexLoggerImplCrypt : public JexLog::LoggerImpl {
public:
    class FuncScope : public JexLog::LoggerImpl::FuncScope {
    public:
        FuncScope(std::shared_ptr<JexLog::LoggerImpl> logger, std::string function, std::string file, int line,
                  JexLog::Level level);
        ~FuncScope() override;

    private:
        std::shared_ptr<JexLog::LoggerImpl> m_logger;
        std::string m_function;
        std::string m_file;
        int m_line;
        JexLog::Level m_level;
    };

    explicit JexLoggerImplCrypt(const wchar_t* channel);
    ~JexLoggerImplCrypt() override;

    // Levels 1..5 go to the channel's writer of that level; 6 is swallowed.
    void Write(JexLog::Level level, const std::string& text) override;
    std::unique_ptr<JexLog::LoggerImpl::FuncScope> OpenFuncScope(const char* file, int line, const char* function,
                                                                 JexLog::Level level) override;

private:
    LoggerInterfaceHandle m_channel;
};

}  // namespace JexCrypt2Lib

// The CRL code's log set-up: stores the record with the base name "CrlLogger".
bool JexCrl_InitLog(const DuzERA2Lib::LoggerInterfaceRecord* record);
