// Child processes and pipes with bounded waits for the multi-process tests.
#pragma once

#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>

namespace storecore_test {

// A one-way channel of single-character signals.
class Signal {
public:
    Signal()
    {
        if (pipe(m_fd) != 0)
            std::abort();
    }
    ~Signal()
    {
        ::close(m_fd[0]);
        ::close(m_fd[1]);
    }
    void Send(char c) const { (void)!::write(m_fd[1], &c, 1); }
    // The next character, or 0 when none came within the bound.
    char Wait(int boundMs = 20000) const
    {
        pollfd p{m_fd[0], POLLIN, 0};
        if (poll(&p, 1, boundMs) != 1)
            return 0;
        char c = 0;
        return ::read(m_fd[0], &c, 1) == 1 ? c : 0;
    }

private:
    int m_fd[2];
};

// Runs body in a forked child; its result is the child's exit code.
inline pid_t Spawn(const std::function<int()>& body)
{
    const pid_t pid = fork();
    if (pid == 0) {
        int rc = 99;
        try {
            rc = body();
        } catch (...) {
            rc = 98;
        }
        _exit(rc);
    }
    return pid;
}

// The child's exit code; -1 when it had to be killed after the bound.
inline int Reap(pid_t pid, int boundMs = 30000)
{
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(boundMs);
    int status = 0;
    while (std::chrono::steady_clock::now() < until) {
        const pid_t r = waitpid(pid, &status, WNOHANG);
        if (r == pid)
            return WIFEXITED(status) ? WEXITSTATUS(status) : -2;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    kill(pid, SIGKILL);
    waitpid(pid, &status, 0);
    return -1;
}

inline std::filesystem::path MakeTempDir(const char* stem)
{
    std::string tmpl = (std::filesystem::temp_directory_path() / (std::string(stem) + "_XXXXXX")).string();
    if (!mkdtemp(tmpl.data()))
        std::abort();
    return tmpl;
}

}  // namespace storecore_test
