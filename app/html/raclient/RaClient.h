// The registration server's client: posts a signed renewal text to the
// authority's registration server over HTTPS and reads the server's XML
// answer, either the numbers under which the requests were accepted or an
// error. Every failure is an exception whose what() text the caller shows as
// the result of the sending. Texts are narrow, in the ANSI code page.
#pragma once

#include <exception>
#include <string>
#include <vector>

// One accepted request of the answer.
struct RaRequestId {
    std::string caType;  // the attribute ca_type
    std::string id;      // the request number, trimmed
};

// The exchange failed: number is the error code of the step that failed
// (WinINet's numbering; 0 when there is none), message its text.
struct HTTPSException : std::exception {
    HTTPSException(int number, std::string message);
    const char* what() const noexcept override { return m_text.c_str(); }

    int m_number;
    std::string m_message;
    std::string m_text;
};

// The server refused the request with an error code and message.
struct ResponseException : std::exception {
    ResponseException(std::string code, std::string message);
    const char* what() const noexcept override { return m_text.c_str(); }

    std::string m_code;
    std::string m_message;
    std::string m_text;
};

// The answer is not what the server promises.
struct XMLException : std::exception {
    explicit XMLException(std::string message);
    const char* what() const noexcept override { return m_message.c_str(); }

    std::string m_message;
};

// Where the exchange goes. The program uses the defaults; tests point the
// client at a loopback server with a CA of their own. The server's
// certificate and host name are verified whatever is set here.
struct RaTransport {
    std::string caFile;     // PEM trust anchors in place of the system's; empty: the system's
    std::string connectTo;  // libcurl connect-to entry ("host:443:127.0.0.1:port"); empty: none
    long connectTimeoutMs = 30000;
    long totalTimeoutMs = 120000;
};

class RaClient {
public:
    // url: scheme, "//", host, optional port, path (the port is not used:
    // the exchange always goes to port 443). The second text is kept unused.
    RaClient(std::string url, std::string reserved);

    // Posts body and reads the answer; the ids of the accepted requests are
    // appended to ids only when the whole answer has been read.
    void Send(const std::string& body, std::vector<RaRequestId>& ids);

    // The exchange alone: the answer's bytes are appended to the response.
    void HttpsPost(const std::string& body);

    // Reads an answer (no network).
    static void ParseResponse(const std::string& buffer, std::vector<RaRequestId>& ids);

    struct UrlParts {
        std::string host;    // as in the URL, without port
        std::string object;  // the path without its leading slash
    };
    // Splits the URL as the exchange does; a URL whose first "/" does not
    // begin "//", or that names no host, is refused (HTTPSException).
    static UrlParts SplitUrl(const std::string& url);

    const std::string& Response() const { return m_response; }

    // Test hook: the transport every client of the process uses from now on.
    static void SetTransport(const RaTransport& transport);
    static RaTransport Transport();

private:
    std::string m_url;
    std::string m_reserved;
    std::string m_response;
};
