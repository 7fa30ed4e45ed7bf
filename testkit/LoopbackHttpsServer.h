// A small HTTPS server on 127.0.0.1 for the tests of HTTPS clients, with its
// own PKI made at test time: a CA, a server certificate for kHttpsHost under
// it, and an unrelated CA. The server answers each request as it was told
// (status, body in pieces, chunked, a stall or a closed connection) and keeps
// what it received. Clients whose port is fixed reach it through a connect-to
// mapping of kHttpsHost:443 onto Port().
#pragma once

#include <atomic>
#include <cstddef>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "testkit/KitFiles.h"

namespace JexTestKit {

inline constexpr const char* kHttpsHost = "ra.jex.test";

// Files made once per test program: ca.pem (issues the server's certificate),
// server.pem and server.key (DNS name kHttpsHost, EC P-256), other_ca.pem
// (an unrelated CA).
class HttpsPki {
public:
    static const HttpsPki& Get();

    bool Ok() const { return m_ok; }
    std::string File(const std::string& name) const { return m_dir.File(name); }

private:
    HttpsPki();

    TempDir m_dir;
    bool m_ok = false;
};

struct HttpsReply {
    enum class Kind {
        Respond,  // the status line, headers and body below
        Stall,    // reads the request and sends nothing until the client gives up
        Close,    // reads the request and closes the connection without an answer
    };
    Kind kind = Kind::Respond;
    int status = 200;
    std::string body;
    std::vector<std::string> headers;  // extra header lines without CRLF
    std::size_t pieceSize = 0;         // >0: the body is sent in pieces of this size, each flushed apart
    bool chunked = false;              // Transfer-Encoding: chunked in place of Content-Length
};

struct HttpsRequestSeen {
    std::string requestLine;  // "POST /path HTTP/1.1"
    std::string headers;      // the header lines as received, CRLF-separated
    std::string body;
};

class LoopbackHttpsServer {
public:
    // Listens at once on a free port of 127.0.0.1 with the given certificate.
    LoopbackHttpsServer(const std::string& certFile, const std::string& keyFile);
    ~LoopbackHttpsServer();
    LoopbackHttpsServer(const LoopbackHttpsServer&) = delete;
    LoopbackHttpsServer& operator=(const LoopbackHttpsServer&) = delete;

    bool Ok() const { return m_listen >= 0; }
    int Port() const { return m_port; }
    // "kHttpsHost:443:127.0.0.1:<port>" for libcurl's CURLOPT_CONNECT_TO.
    std::string ConnectTo(const std::string& host = kHttpsHost) const;

    // The answer to the requests that follow.
    void SetReply(const HttpsReply& reply);
    std::vector<HttpsRequestSeen> Requests() const;

    // A port of 127.0.0.1 on which nothing listens (for refused connections).
    static int ClosedPort();

private:
    struct Impl;
    void Run();

    std::unique_ptr<Impl> m_impl;
    int m_listen = -1;
    int m_port = 0;
    std::atomic<bool> m_stop{false};
    mutable std::mutex m_mutex;
    HttpsReply m_reply;
    std::vector<HttpsRequestSeen> m_requests;
    std::thread m_thread;
};

}  // namespace JexTestKit
