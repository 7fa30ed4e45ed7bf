// A registration server that hangs: a loopback TCP listener that accepts
// every connection and never says a word. The connections stay open until
// the server goes, so a client waits until its own time limit.
#pragma once

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "app/html/tests/LoopbackPort.h"

class SilentServer {
public:
    SilentServer()
    {
        m_fd = BindLoopbackPort(8, m_port, "no loopback listener");
        m_thread = std::thread([this] { Run(); });
    }
    ~SilentServer()
    {
        m_stop = true;
        m_thread.join();
        ::close(m_fd);
        for (int client : m_clients)
            ::close(client);
    }
    SilentServer(const SilentServer&) = delete;
    SilentServer& operator=(const SilentServer&) = delete;

    // Connections accepted so far.
    int Accepted() const { return m_accepted.load(); }
    // The client's connect-to entry that sends `host`'s port 443 here.
    std::string ConnectTo(const std::string& host) const { return host + ":443:127.0.0.1:" + std::to_string(m_port); }

private:
    void Run()
    {
        while (!m_stop) {
            pollfd p{m_fd, POLLIN, 0};
            if (::poll(&p, 1, 50) <= 0)
                continue;
            const int client = ::accept4(m_fd, nullptr, nullptr, SOCK_CLOEXEC);
            if (client < 0)
                continue;
            std::lock_guard lock(m_mutex);
            m_clients.push_back(client);
            ++m_accepted;
        }
    }

    int m_fd = -1;
    unsigned short m_port = 0;
    std::atomic<bool> m_stop{false};
    std::atomic<int> m_accepted{0};
    std::mutex m_mutex;
    std::vector<int> m_clients;
    std::thread m_thread;
};
