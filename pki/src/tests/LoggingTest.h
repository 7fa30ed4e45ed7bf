// A recording host for the logger record, and per-test clean-up of the
// library's logging state.
#pragma once

#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "pki/src/DuzERA2.h"
#include "pki/src/framework/Logger.h"

namespace PkiTest {

// One write as the host saw it: channel name, level 1..5 and text.
struct Line {
    std::wstring channel;
    int level;
    std::wstring text;
};

// Process-wide singleton, because the record's members are plain function pointers with no
// context; mutex guards the three vectors.
struct Host {
    std::mutex mutex;
    std::vector<std::wstring> opened;
    std::vector<std::wstring> closed;
    std::vector<Line> lines;
    int maxLevel = 5;  // levels 1..maxLevel answer "enabled"
    bool openFails = false;

    static Host& Get()
    {
        static Host host;
        return host;
    }
    // Also clears openFails, so a failing Open lasts only until the next reset.
    void Reset(int level = 5)
    {
        std::lock_guard<std::mutex> lock(mutex);
        opened.clear();
        closed.clear();
        lines.clear();
        maxLevel = level;
        openFails = false;
    }
    // Returns a copy taken under the lock, so callers can iterate without holding it.
    std::vector<Line> Lines()
    {
        std::lock_guard<std::mutex> lock(mutex);
        return lines;
    }
    // Lines at `level` on the library's "DuzERA2" channel.
    std::vector<std::wstring> Texts(int level)
    {
        std::vector<std::wstring> out;
        for (const Line& l : Lines())
            if (l.level == level)
                out.push_back(l.text);
        return out;
    }
    bool Has(int level, const std::wstring& text)
    {
        for (const Line& l : Lines())
            if (l.level == level && l.text == text)
                return true;
        return false;
    }
};

struct Channel {
    std::wstring name;
};

// On failure the handle is left untouched; on success a heap Channel is handed out, which Close
// deletes.
inline bool Open(const wchar_t* name, DuzERA2Lib::LoggerInterfaceHandleRef* handle)
{
    Host& h = Host::Get();
    std::lock_guard<std::mutex> lock(h.mutex);
    if (h.openFails)
        return false;
    h.opened.push_back(name);
    *handle = new Channel{name};
    return true;
}

// The name is recorded under the lock and the Channel deleted after the lock is released.
inline void Close(DuzERA2Lib::LoggerInterfaceHandleRef handle)
{
    Host& h = Host::Get();
    auto* c = static_cast<Channel*>(handle);
    {
        std::lock_guard<std::mutex> lock(h.mutex);
        h.closed.push_back(c->name);
    }
    delete c;
}

// Level L is enabled when L ≤ maxLevel; with maxLevel 3, Fatal, Error and Warn are on.
template <int Level>
bool IsEnabled(DuzERA2Lib::LoggerInterfaceHandleRef)
{
    return Host::Get().maxLevel >= Level;
}

template <int Level>
void Write(DuzERA2Lib::LoggerInterfaceHandleRef handle, const wchar_t* text)
{
    Host& h = Host::Get();
    std::lock_guard<std::mutex> lock(h.mutex);
    h.lines.push_back({static_cast<Channel*>(handle)->name, Level, text});
}

// Numbers 1 to 5 stand for Fatal, Error, Warn, Info and Debug, for the enabled checks and the
// writes alike.
inline DuzERA2Lib::LoggerInterfaceRecord Record()
{
    DuzERA2Lib::LoggerInterfaceRecord r{};
    r.Open = &Open;
    r.Close = &Close;
    r.IsFatalEnabled = &IsEnabled<1>;
    r.IsErrorEnabled = &IsEnabled<2>;
    r.IsWarnEnabled = &IsEnabled<3>;
    r.IsInfoEnabled = &IsEnabled<4>;
    r.IsDebugEnabled = &IsEnabled<5>;
    r.WriteFatal = &Write<1>;
    r.WriteError = &Write<2>;
    r.WriteWarn = &Write<3>;
    r.WriteInfo = &Write<4>;
    r.WriteDebug = &Write<5>;
    return r;
}

// A fresh temporary folder, removed at the end.
struct TempDir {
    std::filesystem::path path;
    TempDir()
    {
        std::string tmpl = (std::filesystem::temp_directory_path() / "jex_pki_XXXXXX").string();
        path = mkdtemp(tmpl.data());
    }
    // Errors are ignored, so a folder already gone does not fail the test.
    ~TempDir()
    {
        std::error_code ec;
        std::filesystem::remove_all(path, ec);
    }
};

// Every test starts and ends without a logger, record or prefix, with the
// program's real folder and a platform root of its own.
class LoggingTest : public ::testing::Test {
protected:
    // Clear runs first to drop state left by an earlier test; the platform root is the root
    // folder's "root" subfolder.
    void SetUp() override
    {
        Clear();
        setenv("JEX_PLATFORM_ROOT", (root.path / "root").c_str(), 1);
        Host::Get().Reset();
    }
    void TearDown() override
    {
        Clear();
        unsetenv("JEX_PLATFORM_ROOT");
    }
    // The logger is released while its record is still set, so its channels are closed through
    // that record.
    static void Clear()
    {
        DuzERA2_ReleaseLogger();
        DuzERA2Lib::SetLoggerInterfaceRecord(nullptr);
        DuzERA2Lib::SetLoggerNamePrefix(nullptr);
        DuzERA2Lib::TestHooks::SetModuleDirectory("");
    }
    // ASSERT_EQ in a void helper returns from this helper only; the calling test goes on.
    void AttachHost(int maxLevel = 5)
    {
        Host::Get().Reset(maxLevel);
        auto record = Record();
        ASSERT_EQ(0, DuzERA2_SetLogger(&record, false));
    }

    TempDir root;
};

}  // namespace PkiTest
