#include "certreq/src/pkcs/CertReqLog.h"

#include <memory>
#include <mutex>

#include "certreq/src/pkcs/Pkcs10.h"

#ifndef JEX_CERTREQ_REVISION
#define JEX_CERTREQ_REVISION "unknown"
#endif

namespace jexCertReqPKCS10 {

namespace {

JexLogChannel::LogState& State()
{
    static JexLogChannel::LogState state;
    return state;
}

std::mutex& ChannelMutex()
{
    static std::mutex mutex;
    return mutex;
}

std::unique_ptr<LoggerInterfaceHandle>& ChannelSlot()
{
    // Closed until the log set-up replaces it.
    static std::unique_ptr<LoggerInterfaceHandle> channel = std::make_unique<LoggerInterfaceHandle>(nullptr);
    return channel;
}

}  // namespace

void SetLoggerInterfaceRecord(const DuzERA2Lib::LoggerInterfaceRecord* record)
{
    State().SetRecord(record);
}

void SetLogBaseName(const wchar_t* name)
{
    State().SetBaseName(name);
}

const JexLogChannel::LogState& CertReqLogState()
{
    return State();
}

LoggerInterfaceHandle::LoggerInterfaceHandle(const wchar_t* channel) : JexLogChannel::Channel(State(), channel)
{
}

LoggerInterfaceHandle& LibraryChannel()
{
    std::lock_guard<std::mutex> lock(ChannelMutex());
    return *ChannelSlot();
}

Pkcs10& ProcessBuilder()
{
    // Made on first use rather than before program start, so the log state
    // it opens its channel from already exists.
    static Pkcs10 builder;
    return builder;
}

}  // namespace jexCertReqPKCS10

int JexCertificateRequest_InitLog(const DuzERA2Lib::LoggerInterfaceRecord* record, bool /*flag*/)
{
    using namespace jexCertReqPKCS10;
    // The process-wide builder exists before any log set-up, as it would
    // if it were made before program start.
    Pkcs10& builder = ProcessBuilder();
    SetLoggerInterfaceRecord(record);
    SetLogBaseName(L"JexCertificateRequest");
    LoggerInterfaceHandle* channel = nullptr;
    {
        std::lock_guard<std::mutex> lock(ChannelMutex());
        ChannelSlot() = std::make_unique<LoggerInterfaceHandle>(L"JexCertificateRequest_FLOG");
        channel = ChannelSlot().get();
    }
    builder.InitLog();
    std::wstring version;
    if (JexCertificateRequest_GetVersionInfo(version))
        channel->WriteDebug(version.c_str());
    return 1;
}

bool JexCertificateRequest_GetVersionInfo(std::wstring& out)
{
    const std::wstring text = std::wstring(L"Product: JexCertificateRequest\n") + L"Version: v2.0.2.0\n" +
                              L"Revision: " + L"" JEX_CERTREQ_REVISION + L"\n" + L"Build date: " + L"" __DATE__ +
                              L"\n" + L"Build time: " + L"" __TIME__;
    out += text;
    return !text.empty();
}
