#include "ocsp/src/JexOcsp2.h"

#include "log/LogText.h"

namespace JexOcsp2Lib {

namespace {
JexLogChannel::LogState& State()
{
    static JexLogChannel::LogState state;
    return state;
}
}  // namespace

void SetLoggerInterfaceRecord(const DuzERA2Lib::LoggerInterfaceRecord* record)
{
    State().SetRecord(record);
}

void SetLogPrefix(const wchar_t* prefix)
{
    State().SetBaseName(prefix);
}

const JexLogChannel::LogState& LogState()
{
    return State();
}

LoggerInterfaceHandle::LoggerInterfaceHandle(const wchar_t* name) : JexLogChannel::Channel(State(), name)
{
}

void LoggerInterfaceHandle::WriteOpenSslErrors(const std::string& text) const
{
    JexLogChannel::WriteOpenSslErrors(*this, text, kNarrowCodePage);
}

std::wstring ToWideString(const char* text, const char* codePage)
{
    return JexLogText::ToWide(text, codePage);
}

std::wstring ToWideString(const std::string& text, const char* codePage)
{
    return JexLogText::ToWide(text.data(), text.size(), codePage);
}

std::string ToNarrowString(const wchar_t* text, bool ascii)
{
    return JexLogText::FromWide(text, ascii ? "ASCII" : kNarrowCodePage);
}

std::string ToNarrowString(const std::wstring& text, bool ascii)
{
    return JexLogText::FromWide(text.data(), text.size(), ascii ? "ASCII" : kNarrowCodePage);
}

std::wstring TimeToText(const char* format, std::int64_t t, bool local)
{
    return JexLogText::TimeText(format, t, local, "UTF-8");
}

}  // namespace JexOcsp2Lib

bool JexOcsp2_InitLog(const DuzERA2Lib::LoggerInterfaceRecord* record)
{
    JexOcsp2Lib::SetLoggerInterfaceRecord(record);
    JexOcsp2Lib::SetLogPrefix(L"JexOcsp2");
    return true;
}
