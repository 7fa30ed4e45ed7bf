// Log handles of the request library: its own copy of the host's logger
// record and base name, its channels, and the library's log set-up.
#pragma once

#include <string>

#include "log/LogChannel.h"
#include "log/LoggerInterface.h"

namespace jexCertReqPKCS10 {

class Pkcs10;

// Under the library's mutex: copies the twelve functions (null clears them).
void SetLoggerInterfaceRecord(const DuzERA2Lib::LoggerInterfaceRecord* record);
// Under the library's mutex: sets the base name (null or empty clears it).
void SetLogBaseName(const wchar_t* name);
const JexLogChannel::LogState& CertReqLogState();

// A channel of the request library: "Pkcs10" opens as
// JexCertificateRequest.Pkcs10 once the base name is set.
class LoggerInterfaceHandle : public JexLogChannel::Channel {
public:
    explicit LoggerInterfaceHandle(const wchar_t* channel);
};

// The library's own channel (closed until JexCertificateRequest_InitLog).
LoggerInterfaceHandle& LibraryChannel();
// The process-wide builder whose channel the log set-up re-opens.
Pkcs10& ProcessBuilder();

}  // namespace jexCertReqPKCS10

// Stores the record with the base name "JexCertificateRequest", opens the
// channel "JexCertificateRequest_FLOG", re-opens the process-wide builder's
// channel and logs the version text; returns 1. The flag is not used.
int JexCertificateRequest_InitLog(const DuzERA2Lib::LoggerInterfaceRecord* record, bool flag);
// Appends the library's version text; true when it is not empty.
bool JexCertificateRequest_GetVersionInfo(std::wstring& out);
