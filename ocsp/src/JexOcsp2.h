// Log set-up and log channels of the OCSP library, and the small text
// functions its log lines and messages use.
#pragma once

#include <string>

#include "certcore/LibraryLog.h"

// Copies the host's record (null clears it) and sets the prefix "JexOcsp2"; true.
bool JexOcsp2_InitLog(const DuzERA2Lib::LoggerInterfaceRecord* record);

namespace JexOcsp2Lib {

struct OcspLogNames {
    static constexpr const char* kNarrowCodePage = "char";
    static constexpr const wchar_t* kLogPrefix = L"JexOcsp2";
};
using OcspLog = certcore::LibraryLog<OcspLogNames>;
inline constexpr const char* kNarrowCodePage = OcspLogNames::kNarrowCodePage;

// A log channel ("OcspResponse" opens as JexOcsp2.OcspResponse).
using LoggerInterfaceHandle = OcspLog::Channel;
using certcore::TimeToText;
using certcore::ToWideString;

void SetLoggerInterfaceRecord(const DuzERA2Lib::LoggerInterfaceRecord* record);
void SetLogPrefix(const wchar_t* prefix);
const JexLogChannel::LogState& LogState();
// To "ASCII" when ascii is set, else to the library's narrow code page.
std::string ToNarrowString(const wchar_t* text, bool ascii);
std::string ToNarrowString(const std::wstring& text, bool ascii);

}  // namespace JexOcsp2Lib
