/*
 * Gives each library named log channels over a host's table of twelve functions. A LogState holds
 * that table and a base name behind its mutex. A Channel takes one locked Snapshot of both when
 * constructed, builds its full name with FullChannelName and asks the host's Open for a handle.
 * From then on it calls the host only through its private copy of the table, mapping levels 1..5
 * onto slots and doing nothing without a handle or a slot.
 */
#include "log/LogChannel.h"

#include <cwchar>

#include "log/LogText.h"
#include "platform/win_error.h"
#include "platform/win_format.h"

namespace JexLogChannel {

LogState::LogState() : m_record{}
{
}

void LogState::SetRecord(const LoggerInterfaceRecord* record)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    // A zeroed record stands for no host: every slot is null, so channels opened later find no
    // Open and stay closed.
    m_record = record ? *record : LoggerInterfaceRecord{};
}

void LogState::SetBaseName(const wchar_t* name)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_baseName = name ? name : L"";
}

void LogState::Snapshot(LoggerInterfaceRecord& record, std::wstring& baseName) const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    // A record without Open is handed out zeroed, so a partly filled record behaves like none and
    // the Channel constructor stops at its first check.
    record = m_record.Open ? m_record : LoggerInterfaceRecord{};
    baseName = m_baseName;
}

std::wstring FullChannelName(const wchar_t* name, const std::wstring& baseName)
{
    if (!name || !*name || std::wcscmp(name, L".") == 0)
        return {};
    // Only one leading dot is dropped: ".Abc" opens "Abc" whatever the base, and "..Abc" opens
    // ".Abc".
    if (name[0] == L'.')
        return name + 1;
    // With base "JexCrypt2", "Abc" becomes "JexCrypt2.Abc"; with an empty base the name is used as
    // given.
    if (!baseName.empty())
        return baseName + L"." + name;
    return name;
}

Channel::Channel(const LogState& state, const wchar_t* name) : m_record{}
{
    std::wstring baseName;
    // The record is copied here once, under the state's lock, so later SetRecord calls leave this
    // channel working on its own copy.
    state.Snapshot(m_record, baseName);
    if (!m_record.Open)
        return;
    const std::wstring full = FullChannelName(name, baseName);
    if (full.empty())
        return;
    HostHandle handle = nullptr;
    // m_handle stays null when Open refuses, which turns every later level test, write and Close
    // into a no-op.
    if (m_record.Open(full.c_str(), &handle))
        m_handle = handle;
}

Channel::~Channel()
{
    Close();
}

void Channel::Close()
{
    if (m_handle && m_record.Close)
        m_record.Close(m_handle);
    // Clearing the handle means a second Close, or the destructor after an explicit Close, does
    // not call the host's Close again.
    m_handle = nullptr;
}

bool Channel::IsEnabled(int level) const
{
    if (!m_handle)
        return false;
    DuzERA2Lib::LoggerIsEnabledFn fn = nullptr;
    switch (level) {
    case 1:
        fn = m_record.IsFatalEnabled;
        break;
    case 2:
        fn = m_record.IsErrorEnabled;
        break;
    case 3:
        fn = m_record.IsWarnEnabled;
        break;
    case 4:
        fn = m_record.IsInfoEnabled;
        break;
    case 5:
        fn = m_record.IsDebugEnabled;
        break;
    default:
        return false;
    }
    // A missing slot reads as disabled rather than being called through null.
    return fn ? fn(m_handle) : false;
}

bool Channel::IsFatalEnabled() const
{
    return IsEnabled(1);
}
bool Channel::IsErrorEnabled() const
{
    return IsEnabled(2);
}
bool Channel::IsWarnEnabled() const
{
    return IsEnabled(3);
}
bool Channel::IsInfoEnabled() const
{
    return IsEnabled(4);
}
bool Channel::IsDebugEnabled() const
{
    return IsEnabled(5);
}

int Channel::MostDetailedEnabledLevel() const
{
    // Scans from debug downward, so the first enabled level is the most detailed: a host enabling
    // up to warning gives 3, and a closed channel gives 0.
    for (int level = 5; level >= 1; --level)
        if (IsEnabled(level))
            return level;
    return 0;
}

void Channel::Write(int level, const wchar_t* text) const
{
    // Writers do not ask IsEnabled, so filtering by level is left to the host.
    if (!m_handle || !text)
        return;
    DuzERA2Lib::LoggerWriteFn fn = nullptr;
    switch (level) {
    case 1:
        fn = m_record.WriteFatal;
        break;
    case 2:
        fn = m_record.WriteError;
        break;
    case 3:
        fn = m_record.WriteWarn;
        break;
    case 4:
        fn = m_record.WriteInfo;
        break;
    case 5:
        fn = m_record.WriteDebug;
        break;
    default:
        return;
    }
    if (fn)
        fn(m_handle, text);
}

void Channel::WriteFatal(const wchar_t* text) const
{
    Write(1, text);
}
void Channel::WriteError(const wchar_t* text) const
{
    Write(2, text);
}
void Channel::WriteWarn(const wchar_t* text) const
{
    Write(3, text);
}
void Channel::WriteInfo(const wchar_t* text) const
{
    Write(4, text);
}
void Channel::WriteDebug(const wchar_t* text) const
{
    Write(5, text);
}

std::wstring FormatLine(const wchar_t* format, va_list args)
{
    if (!format)
        return kMessageTooLong;
    wchar_t buffer[kFormatBufferChars];
    // Porting: the platform's formatter stands in for vswprintf_s, so the
    // formats keep their Windows meaning (%s wide, %hs narrow, %ld 32-bit).
    // One character stays free for the terminating zero, as vswprintf_s
    // needs it; logging leaves the thread's last error as it was.
    win::LastErrorKeeper keepLastError;
    // A 1023-character result comes back whole. The tests show that a 1024-character result and a
    // format the formatter refuses both give kMessageTooLong, as does an empty result, where n is
    // 0.
    const int n = win::vsnwprintf_ms(buffer, kFormatBufferChars - 1, format, args);
    if (n <= 0)
        return kMessageTooLong;
    return std::wstring(buffer, static_cast<std::size_t>(n));
}

void Channel::WriteV(int level, const wchar_t* format, va_list args) const
{
    // Checked before formatting so a closed channel never does the format work.
    if (!m_handle)
        return;
    const std::wstring line = FormatLine(format, args);
    Write(level, line.c_str());
}

// Each generated writer returns before va_start on a closed channel, then hands the argument list
// to WriteV and ends it afterwards.
#define JEX_CHANNEL_WRITE_F(name, level)                                                                               \
    void Channel::name(const wchar_t* format, ...) const                                                               \
    {                                                                                                                  \
        if (!m_handle)                                                                                                 \
            return;                                                                                                    \
        va_list args;                                                                                                  \
        va_start(args, format);                                                                                        \
        WriteV(level, format, args);                                                                                   \
        va_end(args);                                                                                                  \
    }

JEX_CHANNEL_WRITE_F(WriteErrorF, 2)
JEX_CHANNEL_WRITE_F(WriteWarnF, 3)
JEX_CHANNEL_WRITE_F(WriteInfoF, 4)
JEX_CHANNEL_WRITE_F(WriteDebugF, 5)

#undef JEX_CHANNEL_WRITE_F

void WriteOpenSslErrors(const Channel& channel, const std::string& text, const char* codePage)
{
    // OpenSslErrorsText clears the thread's error queue even for an empty text, so this early
    // return still leaves the queue empty.
    const std::string all = JexLogText::OpenSslErrorsText(text);
    if (all.empty())
        return;
    // A failed conversion yields an empty string, and then nothing is written.
    const std::wstring wide = JexLogText::ToWide(all.data(), all.size(), codePage);
    if (!wide.empty())
        channel.WriteError(wide.c_str());
}

}  // namespace JexLogChannel
