// The application's log sink for the PKI library: fills the library's
// LoggerInterfaceRecord and writes the library's records, as UTF-8 lines
// "<YYYY-MM-DD hh:mm:ss.mmm> LEVEL module - text", to the application's log file.
#pragma once

#include <cstdint>
#include <string>

#include "log/LoggerInterface.h"

class Pki2LogSink {
public:
    static constexpr std::int32_t kRecordSize = 60;
    static constexpr std::uint32_t kRecordMagic = 0x3D5ECCFD;

    // Clears the record and stores the twelve callbacks below (null: nothing).
    static void InitOps(DuzERA2Lib::LoggerInterfaceRecord* ops);

    // File and level for handles created from now on (existing handles keep
    // theirs). `path` is the file-system path (UTF-8). With a level other
    // than 0 the run-time locale is set from `locale` ("" = the user's).
    static void SetFileAndLevel(const char* path, int level, const char* locale);

    // The callbacks, in record order.
    static bool Create(const wchar_t* name, DuzERA2Lib::LoggerInterfaceHandleRef* handle);
    static void Destroy(DuzERA2Lib::LoggerInterfaceHandleRef handle);
    static bool IsFatalEnabled(DuzERA2Lib::LoggerInterfaceHandleRef handle);
    static bool IsErrorEnabled(DuzERA2Lib::LoggerInterfaceHandleRef handle);
    static bool IsWarnEnabled(DuzERA2Lib::LoggerInterfaceHandleRef handle);
    static bool IsInfoEnabled(DuzERA2Lib::LoggerInterfaceHandleRef handle);
    static bool IsDebugEnabled(DuzERA2Lib::LoggerInterfaceHandleRef handle);
    static void LogFatal(DuzERA2Lib::LoggerInterfaceHandleRef handle, const wchar_t* text);
    static void LogError(DuzERA2Lib::LoggerInterfaceHandleRef handle, const wchar_t* text);
    static void LogWarn(DuzERA2Lib::LoggerInterfaceHandleRef handle, const wchar_t* text);
    static void LogInfo(DuzERA2Lib::LoggerInterfaceHandleRef handle, const wchar_t* text);
    static void LogDebug(DuzERA2Lib::LoggerInterfaceHandleRef handle, const wchar_t* text);

    // The handle when it is null or a live sink record, else null. Handles
    // are checked against the set of records this sink created; an unknown
    // pointer is never read.
    static DuzERA2Lib::LoggerInterfaceHandleRef Validate(DuzERA2Lib::LoggerInterfaceHandleRef handle);

    // Record fields.
    std::int32_t m_size;
    std::uint32_t m_magic;
    int m_level;
    std::string m_path;
    std::wstring m_module;

private:
    Pki2LogSink(int level, std::string path);
    Pki2LogSink(const Pki2LogSink&) = delete;
    Pki2LogSink& operator=(const Pki2LogSink&) = delete;

    static bool IsEnabled(DuzERA2Lib::LoggerInterfaceHandleRef handle, int type);
    static void Log(DuzERA2Lib::LoggerInterfaceHandleRef handle, int type, const wchar_t* text);
    // Writes one line when the record's level admits `type`; the caller holds
    // the sink's mutex.
    void Write(int type, const wchar_t* text) const;
};
