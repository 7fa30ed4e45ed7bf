// Start-up, clean-up and log channels of the time-stamp library, and the
// small text functions its log lines and messages use.
#pragma once

#include <string>

#include "certcore/LibraryLog.h"

// Starts OpenSSL's SSL side through the extension library; true.
bool JexTsp2_Initialize();
// Clean-up of the extension library once more; true.
bool JexTsp2_Cleanup();
// Copies the host's record (null clears it) and sets the prefix "JexTsp2"; true.
bool JexTsp2_InitLog(const DuzERA2Lib::LoggerInterfaceRecord* record);

namespace JexTsp2Lib {

struct TspLogNames {
    static constexpr const char* kNarrowCodePage = "CP1250";
    static constexpr const wchar_t* kLogPrefix = L"JexTsp2";
};
using TspLog = certcore::LibraryLog<TspLogNames>;

// The library's narrow code page.
inline constexpr const char* kNarrowCodePage = TspLogNames::kNarrowCodePage;
// A log channel ("TspTimeStamp" opens as JexTsp2.TspTimeStamp).
using LoggerInterfaceHandle = TspLog::Channel;

inline void SetLoggerInterfaceRecord(const DuzERA2Lib::LoggerInterfaceRecord* record)
{
    TspLog::State().SetRecord(record);
}
inline void SetLogPrefix(const wchar_t* prefix)
{
    TspLog::State().SetBaseName(prefix);
}
inline const JexLogChannel::LogState& LogState()
{
    return TspLog::State();
}

using certcore::TimeToText;
using certcore::ToWideString;
// To "ASCII" when ascii is set, else to the library's narrow code page.
inline std::string ToNarrowString(const wchar_t* text, bool ascii)
{
    return TspLog::Narrow(text, ascii);
}
inline std::string ToNarrowString(const std::wstring& text, bool ascii)
{
    return TspLog::Narrow(text, ascii);
}

}  // namespace JexTsp2Lib
