/*
 * Forwards the OCSP library's log set-up and text conversion to OcspLog, its LibraryLog instance,
 * whose shared state holds the host record and the channel prefix.
 */
#include "ocsp/src/JexOcsp2.h"

namespace JexOcsp2Lib {

void SetLoggerInterfaceRecord(const DuzERA2Lib::LoggerInterfaceRecord* record)
{
    OcspLog::State().SetRecord(record);
}

void SetLogPrefix(const wchar_t* prefix)
{
    OcspLog::State().SetBaseName(prefix);
}

const JexLogChannel::LogState& LogState()
{
    return OcspLog::State();
}

std::string ToNarrowString(const wchar_t* text, bool ascii)
{
    return OcspLog::Narrow(text, ascii);
}

std::string ToNarrowString(const std::wstring& text, bool ascii)
{
    return OcspLog::Narrow(text, ascii);
}

}  // namespace JexOcsp2Lib

// The C-linkage entry point; its result is whatever OcspLog::Init returns.
bool JexOcsp2_InitLog(const DuzERA2Lib::LoggerInterfaceRecord* record)
{
    return JexOcsp2Lib::OcspLog::Init(record);
}
