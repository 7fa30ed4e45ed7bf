// The application log: printf-style lines, stamped with the local time,
// appended to one text file in the ANSI code page.
#pragma once

#include <atomic>
#include <cstddef>
#include <mutex>
#include <string>

class TLog {
public:
    // Longest formatted message; longer output is cut off.
    static constexpr std::size_t kMaxMessageLength = 8191;

    TLog() = default;
    virtual ~TLog();
    TLog(const TLog&) = delete;
    TLog& operator=(const TLog&) = delete;

    // Stores the switches; returns 1.
    virtual int Init(int enabled, int debug);
    // Writes one message; 1 when it was written.
    virtual int Write(const wchar_t* text) = 0;

    // `format` uses the Windows wide-printf meaning (%s = wide text). Text
    // from outside is never a format: pass it through "%s".
    int Log(const wchar_t* format, ...);
    // As Log, but only when the debug switch is on.
    int Debug(const wchar_t* format, ...);

    int IsEnabled() const { return m_enabled.load(); }
    int IsDebug() const { return m_debug.load(); }
    void SetEnabled(int enabled) { m_enabled.store(enabled); }
    void SetDebug(int debug) { m_debug.store(debug); }

protected:
    std::atomic<int> m_enabled{0};
    std::atomic<int> m_debug{0};
};

class TLogFile : public TLog {
public:
    // Files above this size are cut to their last kTrimKeepBytes at start-up.
    static constexpr long long kTrimThresholdBytes = 400000;
    static constexpr long long kTrimKeepBytes = 200000;

    TLogFile() = default;

    int Write(const wchar_t* text) override;
    // 1 when there is nothing to do or the trim succeeded.
    int TrimFile();

    void SetPath(const std::wstring& path);
    std::wstring GetPath() const;

private:
    mutable std::mutex m_mutex;
    std::wstring m_path;
    bool m_noticeWritten = false;  // the "no log" notice went into m_path
};

// The process's one log, created disabled on first use.
TLogFile* GetLogFile();
// Deletes the log at exit; a later GetLogFile creates a fresh, disabled one.
void DeleteLogFile();
