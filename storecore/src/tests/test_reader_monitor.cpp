/*
 * Checks how ReaderMonitor::Stop treats its PC/SC context in three states: never started, with a
 * watcher blocked waiting, and with a watcher that has already ended. A fake IWinSCard records
 * which contexts get Cancel and ReleaseContext and fails every other call. A subclass exposes the
 * protected context setter and the finished flag, and starts a watcher that waits on WakeUp1 until
 * StopRequested. A last test checks the narrow-to-wide text conversions.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>

#include "storecore/src/ReaderMonitor.h"
#include "storecore/src/TextConvert.h"
#include "storecore/src/WinSCard.h"

using namespace Sorvat::Core;

namespace {

// Records Cancel and ReleaseContext; everything else is not reached.
class FakePcsc : public IWinSCard {
public:
    // Establishing a context fails, so the monitor can only use the context a test sets by hand.
    LONG EstablishContext(DWORD, LPCVOID, LPCVOID, LPSCARDCONTEXT) override { return SCARD_E_NO_SERVICE; }
    LONG ReleaseContext(SCARDCONTEXT c) override
    {
        // Each call is recorded in order, so a test can check both which context was released and
        // how many times.
        released.push_back(c);
        return SCARD_S_SUCCESS;
    }
    LONG ListReadersA(SCARDCONTEXT, LPCSTR, LPSTR, LPDWORD) override { return SCARD_F_INTERNAL_ERROR; }
    LONG GetAttrib(SCARDHANDLE, DWORD, LPBYTE, LPDWORD) override { return SCARD_F_INTERNAL_ERROR; }
    LONG FreeMemory(SCARDCONTEXT, LPCVOID) override { return SCARD_F_INTERNAL_ERROR; }
    LONG BeginTransaction(SCARDHANDLE) override { return SCARD_F_INTERNAL_ERROR; }
    LONG EndTransaction(SCARDHANDLE, DWORD) override { return SCARD_F_INTERNAL_ERROR; }
    LONG GetStatusChangeA(SCARDCONTEXT, DWORD, SCARD_READERSTATE*, DWORD) override { return SCARD_F_INTERNAL_ERROR; }
    LONG Cancel(SCARDCONTEXT c) override
    {
        cancelled.push_back(c);
        return SCARD_S_SUCCESS;
    }
    LONG ConnectA(SCARDCONTEXT, LPCSTR, DWORD, DWORD, LPSCARDHANDLE, LPDWORD) override
    {
        return SCARD_F_INTERNAL_ERROR;
    }
    LONG Reconnect(SCARDHANDLE, DWORD, DWORD, DWORD, LPDWORD) override { return SCARD_F_INTERNAL_ERROR; }
    LONG Disconnect(SCARDHANDLE, DWORD) override { return SCARD_F_INTERNAL_ERROR; }
    LONG Transmit(SCARDHANDLE, const SCARD_IO_REQUEST*, LPCBYTE, DWORD, SCARD_IO_REQUEST*, LPBYTE, LPDWORD) override
    {
        return SCARD_F_INTERNAL_ERROR;
    }
    LONG StatusA(SCARDHANDLE, LPSTR, LPDWORD, LPDWORD, LPDWORD, LPBYTE, LPDWORD) override
    {
        return SCARD_F_INTERNAL_ERROR;
    }
    LONG Control(SCARDHANDLE, DWORD, LPCVOID, DWORD, LPVOID, DWORD, LPDWORD) override { return SCARD_F_INTERNAL_ERROR; }

    std::vector<SCARDCONTEXT> cancelled, released;
};

// A monitor with a watcher, to see what Stop does to one.
class WatchedMonitor : public ReaderMonitor {
public:
    using ReaderMonitor::ReaderMonitor;
    using ReaderMonitor::SetContext;
    using ReaderMonitor::WatcherFinished;
    // Waits on wake-up event 1 until stopped, or ends at once.
    void Start(bool endAtOnce)
    {
        // The watcher either returns at once or blocks on WakeUp1 until StopRequested is true, so
        // Stop must set its stop flag and notify that event, or the blocked watcher never ends.
        StartWatcher([endAtOnce](ReaderMonitor& self) {
            if (endAtOnce)
                return;
            auto& wake = static_cast<WatchedMonitor&>(self).WakeUp1();
            std::unique_lock<std::mutex> lock(wake.mutex);
            wake.cond.wait(lock, [&] { return self.StopRequested(); });
        });
    }
};

TEST(ReaderMonitorTest, StopOnANeverStartedMonitorOnlyClearsTheContext)
{
    FakePcsc pcsc;
    {
        WatchedMonitor monitor(pcsc);
        // No watcher was ever started, so Stop has nothing to cancel or release and only zeroes
        // the context.
        monitor.SetContext(42);
        monitor.Stop();
        EXPECT_EQ(monitor.GetContext(), 0u);
    }  // destroying it neither blocks nor ends the process
    EXPECT_TRUE(pcsc.cancelled.empty());
    EXPECT_TRUE(pcsc.released.empty());
}

TEST(ReaderMonitorTest, StopWakesTheWatcherAndReleasesItsContext)
{
    FakePcsc pcsc;
    WatchedMonitor monitor(pcsc);
    monitor.SetContext(7);
    monitor.Start(false);
    // With a watcher blocked, Stop cancels context 7 once, releases it once, and leaves the
    // monitor's context at 0.
    monitor.Stop();
    EXPECT_EQ(pcsc.cancelled, std::vector<SCARDCONTEXT>{7});
    EXPECT_EQ(pcsc.released, std::vector<SCARDCONTEXT>{7});
    EXPECT_EQ(monitor.GetContext(), 0u);
}

TEST(ReaderMonitorTest, AWatcherThatEndedItselfKeepsItsOwnRelease)
{
    FakePcsc pcsc;
    WatchedMonitor monitor(pcsc);
    monitor.SetContext(9);
    monitor.Start(true);
    // Waits for the watcher to end by itself before calling Stop, so Stop meets a finished watcher
    // rather than a running one.
    while (!monitor.WatcherFinished())
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    monitor.Stop();
    // Stop releases nothing in this case, yet the monitor's context still reads 0 afterwards.
    EXPECT_TRUE(pcsc.released.empty());
    EXPECT_EQ(monitor.GetContext(), 0u);
}

TEST(StoreCoreTextTest, NarrowToWide)
{
    // Both null and empty input give an empty result.
    EXPECT_EQ(AnsiToWide(nullptr), L"");
    EXPECT_EQ(AnsiToWide(""), L"");
    EXPECT_EQ(AnsiToWide("Reader 1"), L"Reader 1");
    EXPECT_EQ(AnsiToWide("\x8A"), L"\u0160");  // windows-1250 S with caron
    EXPECT_EQ(Utf8ToWide(nullptr, 3), L"");
    // A null pointer or a zero length gives an empty result.
    EXPECT_EQ(Utf8ToWide("abc", 0), L"");
    EXPECT_EQ(Utf8ToWide("\xC5\xA0tefan", 7), L"\u0160tefan");
    // A multi-byte sequence cut off by the length makes the whole result empty, not just its tail.
    EXPECT_EQ(Utf8ToWide("ab\xC5", 3), L"");  // cut sequence
    // Only the given number of bytes is converted, so "abcdef" with length 3 gives "abc".
    EXPECT_EQ(Utf8ToWide("abcdef", 3), L"abc");
    // Without a length the whole NUL-terminated string is converted.
    EXPECT_EQ(Utf8ToWide("\xC4\x8D"), L"\u010D");
}

}  // namespace
