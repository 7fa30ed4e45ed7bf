// A TCP socket bound to a free loopback port, for the stand-in servers of
// the tests.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <stdexcept>

// Binds a new socket to 127.0.0.1 on a port the system picks, listening with
// `backlog` when it is above 0; its descriptor, with the port in `port`.
// Throws std::runtime_error(`failure`) and leaves nothing open when it cannot.
inline int BindLoopbackPort(int backlog, unsigned short& port, const char* failure)
{
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        (backlog > 0 && ::listen(fd, backlog) != 0) ||
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
        if (fd >= 0)
            ::close(fd);
        throw std::runtime_error(failure);
    }
    port = ntohs(address.sin_port);
    return fd;
}
