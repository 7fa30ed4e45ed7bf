/*
 * Runs an HTTPS server on loopback that serves one connection at a time. The constructor loads the
 * certificate chain and key into an SSL context, binds a port the kernel picks and starts a thread
 * in Run. Run polls the listening socket, completes the TLS handshake and reads one request with
 * ReadRequest. Under m_mutex it records that request and copies the current reply, then answers
 * with SendReply, stalls or just closes. SetReply and Requests reach m_reply and m_requests from
 * the test thread through the same mutex. HttpsPki builds its CAs and server certificate once, by
 * driving the openssl command.
 */
#include "testkit/LoopbackHttpsServer.h"

#include "testkit/JexTestKit.h"

#include <openssl/err.h>
#include <openssl/ssl.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstring>

namespace JexTestKit {

namespace {

// The same deleter shape as the kit's owners, kept local here for the TLS objects.
template <auto F>
struct Free {
    template <class T>
    void operator()(T* p) const
    {
        F(p);
    }
};
using SslCtxPtr = std::unique_ptr<SSL_CTX, Free<SSL_CTX_free>>;
using SslPtr = std::unique_ptr<SSL, Free<SSL_free>>;

// Closes the descriptor when it leaves scope, so each continue in Run drops the client connection;
// a negative descriptor from a failed socket or accept call is left alone.
class Socket {
public:
    explicit Socket(int fd) : m_fd(fd) { }
    ~Socket()
    {
        if (m_fd >= 0)
            ::close(m_fd);
    }
    Socket(const Socket&) = delete;
    Socket& operator=(const Socket&) = delete;
    int Fd() const { return m_fd; }

private:
    int m_fd;
};

// Used only for the status line text; a code not listed still gets a line, e.g. 418 gives "418
// Status".
const char* Reason(int status)
{
    switch (status) {
    case 200:
        return "OK";
    case 301:
        return "Moved Permanently";
    case 302:
        return "Found";
    case 400:
        return "Bad Request";
    case 404:
        return "Not Found";
    case 500:
        return "Internal Server Error";
    default:
        return "Status";
    }
}

// SSL_write may take fewer bytes than asked, so this loops on the remainder; any n <= 0, from an
// error or a closed peer, ends with false.
bool WriteAll(SSL* ssl, const std::string& bytes)
{
    std::size_t done = 0;
    while (done < bytes.size()) {
        const int n = SSL_write(ssl, bytes.data() + done, static_cast<int>(bytes.size() - done));
        if (n <= 0)
            return false;
        done += static_cast<std::size_t>(n);
    }
    return true;
}

// Lowercases a copy so the header name matches in any case; the match needs the CRLF in front of
// the name, so the request line must be part of the text searched.
std::size_t ContentLength(const std::string& headers)
{
    std::string lower = headers;
    for (char& c : lower)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    const std::size_t at = lower.find("\r\ncontent-length:");
    if (at == std::string::npos)
        return 0;
    // 17 is the length of "\r\ncontent-length:"; strtoul skips the spaces after the colon, so
    // "Content-Length: 42" gives 42, and no such header gives 0.
    return std::strtoul(lower.c_str() + at + 17, nullptr, 10);
}

// Reads the request line, the headers and a body of Content-Length bytes.
bool ReadRequest(SSL* ssl, HttpsRequestSeen& seen)
{
    std::string data;
    char buf[4096];
    std::size_t headerEnd;
    // Reads until the blank line that ends the headers; a peer that closes or errors first gives
    // false, and the receive timeout set in Run ends a silent one.
    while ((headerEnd = data.find("\r\n\r\n")) == std::string::npos) {
        const int n = SSL_read(ssl, buf, sizeof buf);
        if (n <= 0)
            return false;
        data.append(buf, static_cast<std::size_t>(n));
    }
    const std::size_t lineEnd = data.find("\r\n");
    seen.requestLine = data.substr(0, lineEnd);
    // The headers run from after the request line's CRLF up to the CRLFCRLF, so they hold neither
    // the request line nor the closing blank line.
    seen.headers = data.substr(lineEnd + 2, headerEnd - lineEnd - 2);
    // Searching only the head keeps body text that happens to contain the header name from being
    // taken for the length.
    const std::size_t length = ContentLength(data.substr(0, headerEnd + 2));
    // Bytes that came in past the blank line already belong to the body; more is read only while
    // it is shorter than Content-Length.
    seen.body = data.substr(headerEnd + 4);
    while (seen.body.size() < length) {
        const int n = SSL_read(ssl, buf, sizeof buf);
        if (n <= 0)
            return false;
        seen.body.append(buf, static_cast<std::size_t>(n));
    }
    return true;
}

// The two-millisecond gap SendReply leaves between body pieces.
void Pause()
{
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
}

// Every reply carries Content-Type text/xml and Connection: close, then the extra header lines,
// then either Transfer-Encoding: chunked or the Content-Length of the whole body.
bool SendReply(SSL* ssl, const HttpsReply& reply)
{
    std::string head = "HTTP/1.1 " + std::to_string(reply.status) + " " + Reason(reply.status) +
                       "\r\nContent-Type: text/xml\r\nConnection: close\r\n";
    for (const std::string& line : reply.headers)
        head += line + "\r\n";
    head += reply.chunked ? "Transfer-Encoding: chunked\r\n" : "Content-Length: " + std::to_string(reply.body.size()) + "\r\n";
    head += "\r\n";
    if (!WriteAll(ssl, head))
        return false;
    // Without pieceSize the whole body is one piece; max with 1 keeps the step above zero. With a
    // 10-byte body and pieceSize 4, the pieces are 4, 4 and 2 bytes.
    const std::size_t piece = reply.pieceSize ? reply.pieceSize : std::max<std::size_t>(reply.body.size(), 1);
    for (std::size_t at = 0; at < reply.body.size(); at += piece) {
        const std::string part = reply.body.substr(at, piece);
        char size[32];
        // The chunk size is hexadecimal: a 26-byte piece is announced as "1a\r\n".
        std::snprintf(size, sizeof size, "%zx\r\n", part.size());
        if (!WriteAll(ssl, reply.chunked ? size + part + "\r\n" : part))
            return false;
        if (reply.pieceSize)
            Pause();  // so that the pieces arrive in separate reads
    }
    // A chunked reply ends with a zero-size chunk and an empty trailer; an empty chunked body
    // sends only that.
    return !reply.chunked || WriteAll(ssl, "0\r\n\r\n");
}

}  // namespace

// Writes one config with a CA section and a server section whose subjectAltName is kHttpsHost. It
// then makes two self-signed CAs and a server key with its CSR, and signs the CSR with "ca" only.
// The && chain stops at the first failing command, and m_ok records the outcome for the tests.
HttpsPki::HttpsPki()
{
    WriteFile(File("pki.cnf"),
              "[req]\ndistinguished_name = dn\nprompt = no\n[dn]\nCN = unused\n"
              "[v3_ca]\nbasicConstraints = critical,CA:true\nkeyUsage = critical,keyCertSign,cRLSign\n"
              "subjectKeyIdentifier = hash\n"
              "[v3_server]\nbasicConstraints = CA:false\nkeyUsage = critical,digitalSignature\n"
              "extendedKeyUsage = serverAuth\nsubjectAltName = DNS:" +
                  std::string(kHttpsHost) + "\n");
    // Appended to each req call so every new key is EC P-256.
    const std::vector<std::string> ec = {"-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256"};
    auto root = [&](const std::string& name, const std::string& subject) {
        std::vector<std::string> args = {"req",   "-x509",   "-nodes", "-keyout",      File(name + ".key"),
                                         "-out",  File(name + ".pem"), "-days",  "30", "-subj",
                                         subject, "-config", File("pki.cnf"), "-extensions", "v3_ca"};
        args.insert(args.end(), ec.begin(), ec.end());
        return RunOpenssl(args) == 0;
    };
    std::vector<std::string> req = {"req",   "-new", "-nodes",  "-keyout",      File("server.key"), "-out", File("server.csr"),
                                    "-subj", "/CN=Jex Test Registration Server", "-config", File("pki.cnf")};
    req.insert(req.end(), ec.begin(), ec.end());
    m_ok = root("ca", "/CN=Jex Test HTTPS CA") && root("other_ca", "/CN=Jex Unrelated CA") && RunOpenssl(req) == 0 &&
           RunOpenssl({"x509", "-req", "-in", File("server.csr"), "-CA", File("ca.pem"), "-CAkey", File("ca.key"),
                       "-set_serial", "0x3003", "-days", "30", "-out", File("server.pem"), "-extfile",
                       File("pki.cnf"), "-extensions", "v3_server"}) == 0;
}

const HttpsPki& HttpsPki::Get()
{
    // Function-local static, so it is built on first use and once per process; its TempDir removes
    // the files at exit.
    static HttpsPki pki;
    return pki;
}

// Keeps the OpenSSL context type out of the header.
struct LoopbackHttpsServer::Impl {
    SslCtxPtr ctx;
};

LoopbackHttpsServer::LoopbackHttpsServer(const std::string& certFile, const std::string& keyFile)
    : m_impl(std::make_unique<Impl>())
{
    // A client that hangs up while the server writes must not end the test.
    std::signal(SIGPIPE, SIG_IGN);
    // A failure loading the context, chain or key returns with m_listen still -1, so Ok() is false
    // and no thread is started.
    m_impl->ctx.reset(SSL_CTX_new(TLS_server_method()));
    if (!m_impl->ctx || SSL_CTX_use_certificate_chain_file(m_impl->ctx.get(), certFile.c_str()) != 1 ||
        SSL_CTX_use_PrivateKey_file(m_impl->ctx.get(), keyFile.c_str(), SSL_FILETYPE_PEM) != 1) {
        // Empties OpenSSL's per-thread error queue so these errors do not surface in a later,
        // unrelated check in the test.
        ERR_clear_error();
        return;
    }
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    // Port 0 in the zeroed address lets the kernel choose a free port; getsockname then reads back
    // which one it chose.
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, 8) != 0 ||
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
        if (fd >= 0)
            ::close(fd);
        return;
    }
    m_listen = fd;
    m_port = ntohs(addr.sin_port);
    // The thread starts only after m_listen and m_port are set, because Run reads them.
    m_thread = std::thread([this] { Run(); });
}

LoopbackHttpsServer::~LoopbackHttpsServer()
{
    // Run looks at m_stop after every poll of at most 50 ms, so the join returns soon; the
    // listening socket is closed only once the thread has ended.
    m_stop = true;
    if (m_thread.joinable())
        m_thread.join();
    if (m_listen >= 0)
        ::close(m_listen);
}

std::string LoopbackHttpsServer::ConnectTo(const std::string& host) const
{
    return host + ":443:127.0.0.1:" + std::to_string(m_port);
}

void LoopbackHttpsServer::SetReply(const HttpsReply& reply)
{
    std::lock_guard lock(m_mutex);
    m_reply = reply;
}

std::vector<HttpsRequestSeen> LoopbackHttpsServer::Requests() const
{
    std::lock_guard lock(m_mutex);
    return m_requests;
}

// Binds without listening to learn a port the kernel has just chosen, then closes the probe on
// return, which leaves that port with no listener.
int LoopbackHttpsServer::ClosedPort()
{
    Socket probe(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (probe.Fd() < 0 || ::bind(probe.Fd(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        ::getsockname(probe.Fd(), reinterpret_cast<sockaddr*>(&addr), &len) != 0)
        return 1;  // port 1 of loopback: nothing listens there either
    return ntohs(addr.sin_port);
}

void LoopbackHttpsServer::Run()
{
    while (!m_stop) {
        // The 50 ms timeout bounds how long a stop request waits; a timeout or error (poll <= 0)
        // just loops again.
        pollfd listening{m_listen, POLLIN, 0};
        if (::poll(&listening, 1, 50) <= 0)
            continue;
        // The next accept happens only after this connection's Socket closes at the end of the
        // iteration, so clients are served strictly one after another.
        Socket client(::accept4(m_listen, nullptr, nullptr, SOCK_CLOEXEC));
        if (client.Fd() < 0)
            continue;
        // A client that stops talking must not hold the server for ever.
        timeval timeout{5, 0};
        ::setsockopt(client.Fd(), SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
        ::setsockopt(client.Fd(), SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof timeout);
        SslPtr ssl(SSL_new(m_impl->ctx.get()));
        // SSL_accept blocks here, bounded by the five-second socket timeouts.
        if (!ssl || SSL_set_fd(ssl.get(), client.Fd()) != 1 || SSL_accept(ssl.get()) != 1) {
            ERR_clear_error();
            continue;  // e.g. the client refused the certificate
        }
        HttpsRequestSeen seen;
        if (!ReadRequest(ssl.get(), seen)) {
            ERR_clear_error();
            continue;
        }
        HttpsReply reply;
        {
            // The request is recorded before any answer, and the reply is copied so that SetReply
            // from the test thread may change it meanwhile.
            std::lock_guard lock(m_mutex);
            m_requests.push_back(seen);
            reply = m_reply;
        }
        switch (reply.kind) {
        case HttpsReply::Kind::Respond:
            // close_notify is sent only after a complete reply; the Socket then closes the
            // connection.
            if (SendReply(ssl.get(), reply))
                SSL_shutdown(ssl.get());
            break;
        case HttpsReply::Kind::Stall: {
            // Until the client hangs up (or the server ends).
            pollfd peer{client.Fd(), POLLIN, 0};
            // poll turns nonzero once the client sends data or hangs up, which ends the stall; the
            // SSL object and socket close after the switch.
            while (!m_stop && ::poll(&peer, 1, 50) == 0) {
            }
            break;
        }
        // Leaving the scope closes the socket without any TLS close_notify.
        case HttpsReply::Kind::Close:
            break;
        }
        // Drops errors left by this connection, such as a failed write, before the next one.
        ERR_clear_error();
    }
}

}  // namespace JexTestKit
