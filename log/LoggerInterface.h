// The logger record a host hands to the PKI library: twelve plain functions
// through which the library (and, passed on, the crypto and PKCS#10 builder
// libraries) opens named log handles and writes to them. The host owns the
// functions; the library copies the record.
#pragma once

namespace DuzERA2Lib {

// An opaque handle created by the host's Create function. The library never
// looks inside it.
using LoggerInterfaceHandleRef = void*;

// Levels shared by all log users: 1 fatal, 2 error, 3 warning, 4 info, 5 debug.
enum LoggerLevel : int {
    LOGGER_LEVEL_OFF = 0,
    LOGGER_LEVEL_FATAL = 1,
    LOGGER_LEVEL_ERROR = 2,
    LOGGER_LEVEL_WARN = 3,
    LOGGER_LEVEL_INFO = 4,
    LOGGER_LEVEL_DEBUG = 5,
};

using LoggerCreateFn = bool (*)(const wchar_t* name, LoggerInterfaceHandleRef* handle);
using LoggerDestroyFn = void (*)(LoggerInterfaceHandleRef handle);
using LoggerIsEnabledFn = bool (*)(LoggerInterfaceHandleRef handle);
using LoggerWriteFn = void (*)(LoggerInterfaceHandleRef handle, const wchar_t* text);

// Slot order is part of the contract: open, close, five level tests
// (FATAL..DEBUG), five writers (FATAL..DEBUG); the record is copied whole.
struct LoggerInterfaceRecord {
    LoggerCreateFn Open;
    LoggerDestroyFn Close;
    LoggerIsEnabledFn IsFatalEnabled;
    LoggerIsEnabledFn IsErrorEnabled;
    LoggerIsEnabledFn IsWarnEnabled;
    LoggerIsEnabledFn IsInfoEnabled;
    LoggerIsEnabledFn IsDebugEnabled;
    LoggerWriteFn WriteFatal;
    LoggerWriteFn WriteError;
    LoggerWriteFn WriteWarn;
    LoggerWriteFn WriteInfo;
    LoggerWriteFn WriteDebug;
};

static_assert(sizeof(LoggerInterfaceRecord) == 12 * sizeof(void*), "the record is twelve pointers");

}  // namespace DuzERA2Lib
