// Start-up, clean-up and log channels of the time-stamp library, and the
// small text functions its log lines and messages use.
#pragma once

#include <cstdint>
#include <string>

#include "log/LogChannel.h"

// Starts OpenSSL's SSL side through the extension library; true.
bool JexTsp2_Initialize();
// Clean-up of the extension library once more; true.
bool JexTsp2_Cleanup();
// Copies the host's record (null clears it) and sets the prefix "JexTsp2"; true.
bool JexTsp2_InitLog(const DuzERA2Lib::LoggerInterfaceRecord* record);

namespace JexTsp2Lib {

void SetLoggerInterfaceRecord(const DuzERA2Lib::LoggerInterfaceRecord* record);
void SetLogPrefix(const wchar_t* prefix);
const JexLogChannel::LogState& LogState();

// The library's narrow code page.
inline constexpr const char* kNarrowCodePage = "CP1250";

// A log channel of the time-stamp library ("TspTimeStamp" opens as
// JexTsp2.TspTimeStamp once the log is set up).
class LoggerInterfaceHandle : public JexLogChannel::Channel {
public:
    explicit LoggerInterfaceHandle(const wchar_t* name);
    // Writes text + the OpenSSL error queue at error level; clears the queue.
    void WriteOpenSslErrors(const std::string& text) const;
};

std::wstring ToWideString(const char* text, const char* codePage);
std::wstring ToWideString(const std::string& text, const char* codePage);
// To "ASCII" when ascii is set, else to the library's narrow code page.
std::string ToNarrowString(const wchar_t* text, bool ascii);
std::string ToNarrowString(const std::wstring& text, bool ascii);
// The library formats "%d.%m.%Y %H:%M:%S" in UTC.
std::wstring TimeToText(const char* format, std::int64_t t, bool local);

}  // namespace JexTsp2Lib
