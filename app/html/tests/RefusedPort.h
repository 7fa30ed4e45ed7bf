// A registration server that is not there: a loopback port bound and never
// listened on, so every connection to it is refused at once. The port stays
// taken while the object lives.
#pragma once

#include <unistd.h>

#include <string>

#include "app/html/tests/LoopbackPort.h"

class RefusedPort {
public:
    RefusedPort()
    {
        // Bound and never listened on: a connection is refused, not queued.
        m_fd = BindLoopbackPort(0, m_port, "no loopback port");
    }
    ~RefusedPort() { ::close(m_fd); }
    RefusedPort(const RefusedPort&) = delete;
    RefusedPort& operator=(const RefusedPort&) = delete;

    // The client's connect-to entry that sends `host`'s port 443 here.
    std::string ConnectTo(const std::string& host) const { return host + ":443:127.0.0.1:" + std::to_string(m_port); }

private:
    int m_fd = -1;
    unsigned short m_port = 0;
};
