// Named log channels over the host's logger record.
//
// Each library (crypto, request builder, time-stamp, OCSP, CRL) keeps its own
// LogState: a copy of the host's record and a base name, guarded by its own
// mutex. A Channel copies both when it opens and then works on its own copy,
// so later changes of the library's record leave open channels untouched.
// One implementation serves all the libraries; each library binds it to its
// own state.
#pragma once

#include <cstdarg>
#include <mutex>
#include <string>

#include "log/LoggerInterface.h"

namespace JexLogChannel {

using LoggerInterfaceRecord = DuzERA2Lib::LoggerInterfaceRecord;
using HostHandle = DuzERA2Lib::LoggerInterfaceHandleRef;

// Text written in place of a formatted line that failed or did not fit.
inline constexpr const wchar_t* kMessageTooLong = L"Message too long.";
// Room of a formatted line, terminating zero included.
inline constexpr std::size_t kFormatBufferChars = 1024;

class LogState {
public:
    LogState();
    LogState(const LogState&) = delete;
    LogState& operator=(const LogState&) = delete;

    // Copies the twelve functions; null clears them all.
    void SetRecord(const LoggerInterfaceRecord* record);
    // Null or empty clears the base name.
    void SetBaseName(const wchar_t* name);

    void Snapshot(LoggerInterfaceRecord& record, std::wstring& baseName) const;

private:
    mutable std::mutex m_mutex;
    LoggerInterfaceRecord m_record;
    std::wstring m_baseName;
};

// The full channel name for a requested name: a leading '.' makes the rest
// absolute, else base + "." + name when a base is set. Empty when the name
// opens nothing (null, empty or ".").
std::wstring FullChannelName(const wchar_t* name, const std::wstring& baseName);

class Channel {
public:
    Channel(const LogState& state, const wchar_t* name);
    virtual ~Channel();
    Channel(const Channel&) = delete;
    Channel& operator=(const Channel&) = delete;

    bool IsOpen() const { return m_handle != nullptr; }
    // The host's handle of the channel; null when it did not open.
    HostHandle GetHandle() const { return m_handle; }
    void Close();

    bool IsFatalEnabled() const;
    bool IsErrorEnabled() const;
    bool IsWarnEnabled() const;
    bool IsInfoEnabled() const;
    bool IsDebugEnabled() const;
    // Level 1 fatal .. 5 debug; anything else is false.
    bool IsEnabled(int level) const;
    // The most detailed level the host enables here: 5 debug .. 1 fatal, 0 none.
    int MostDetailedEnabledLevel() const;

    void WriteFatal(const wchar_t* text) const;
    void WriteError(const wchar_t* text) const;
    void WriteWarn(const wchar_t* text) const;
    void WriteInfo(const wchar_t* text) const;
    void WriteDebug(const wchar_t* text) const;
    // Level 1 fatal .. 5 debug; anything else writes nothing.
    void Write(int level, const wchar_t* text) const;
    void Write(int level, const std::wstring& text) const { Write(level, text.c_str()); }

    // The format is always the caller's literal; texts from outside go in as
    // arguments. Formats have the Windows meaning: %s and %ls take a wide
    // text, %hs and %S a narrow one, %d/%ld a 32-bit value.
    void WriteErrorF(const wchar_t* format, ...) const;
    void WriteWarnF(const wchar_t* format, ...) const;
    void WriteInfoF(const wchar_t* format, ...) const;
    void WriteDebugF(const wchar_t* format, ...) const;
    void WriteV(int level, const wchar_t* format, va_list args) const;

private:
    HostHandle m_handle = nullptr;
    LoggerInterfaceRecord m_record;
};

// Writes text + " openssl errors:\n" + the thread's OpenSSL error queue at
// error level, converted from the library's narrow code page; nothing for an
// empty text or a failed conversion. The queue is cleared in every case.
void WriteOpenSslErrors(const Channel& channel, const std::string& text, const char* codePage);

// Formats into kFormatBufferChars wide characters; "Message too long." when
// formatting fails, yields nothing or does not fit.
std::wstring FormatLine(const wchar_t* format, va_list args);

}  // namespace JexLogChannel
