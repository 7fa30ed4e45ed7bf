// Work that must happen in a process of its own (another user, tighter
// limits, a log sink of its own) and comes back as text through a pipe.
#pragma once

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <exception>
#include <fstream>
#include <functional>
#include <string>

namespace platform_test {

// How a child process ended and what it wrote down.
struct ChildEnd {
    int status = -1;
    std::string report;
};

// Runs `work` in a child process (no core file) that writes its findings
// into `report`; an exception it throws is written down there too. The
// child exits 0 once the whole report is written. Fails fatally where the
// child cannot be started or waited for; call it in ASSERT_NO_FATAL_FAILURE.
inline void RunInChild(const std::function<void(std::string& report)>& work, ChildEnd& end)
{
    end = ChildEnd{};
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    const pid_t pid = ::fork();
    if (pid < 0) {
        ::close(fds[0]);
        ::close(fds[1]);
    }
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        ::close(fds[0]);
        const struct rlimit noCore {
            0, 0
        };
        ::setrlimit(RLIMIT_CORE, &noCore);
        std::string report;
        // Whatever the work throws ends the child here, never in the test
        // runner's copy.
        try {
            work(report);
        } catch (const std::exception& e) {
            report += std::string("exception: ") + e.what() + "\n";
        }
        const ssize_t n = ::write(fds[1], report.data(), report.size());
        ::_exit(n == static_cast<ssize_t>(report.size()) ? 0 : 4);
    }
    ::close(fds[1]);
    char buffer[4096];
    for (ssize_t n; (n = ::read(fds[0], buffer, sizeof buffer)) > 0;)
        end.report.append(buffer, static_cast<std::size_t>(n));
    ::close(fds[0]);
    ASSERT_EQ(::waitpid(pid, &end.status, 0), pid);
}

// Lets the calling process (a child) map only `room` bytes more than it
// has now: reading a file far larger than that whole cannot succeed.
inline void LimitAddressSpace(rlim_t room)
{
    std::ifstream status("/proc/self/status");
    std::string line;
    rlim_t size = 0;
    while (std::getline(status, line))
        if (line.rfind("VmSize:", 0) == 0)
            size = std::stoull(line.substr(7)) * 1024;
    const struct rlimit limit {
        size + room, size + room
    };
    ::setrlimit(RLIMIT_AS, &limit);
}

}  // namespace platform_test
