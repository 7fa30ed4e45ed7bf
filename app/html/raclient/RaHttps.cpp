// The HTTPS exchange of the registration server's client over libcurl.
#include "app/html/raclient/RaClient.h"

#include "app/html/raclient/internal/CurlLibrary.h"
#include "app/html/raclient/internal/RaErrors.h"

#include "platform/win_codepage.h"

#include <memory>
#include <mutex>

namespace {

// Owners over the loaded library's calls (the library is loaded before any
// handle exists and stays loaded).
struct CurlCleanup {
    void operator()(CURL* p) const { ra::curl::Library().easy_cleanup(p); }
};
struct SlistFree {
    void operator()(curl_slist* p) const { ra::curl::Library().slist_free_all(p); }
};
using CurlPtr = std::unique_ptr<CURL, CurlCleanup>;
using SlistPtr = std::unique_ptr<curl_slist, SlistFree>;

constexpr char kUserAgent[] = "JexPalvik";
// An answer is a few hundred bytes; a server that sends more than this is
// not a registration server, and the program must not grow without bound.
constexpr std::size_t kMaxAnswerBytes = 16u << 20;

std::string AnsiToUtf8(const std::string& text)
{
    return win::WideToUtf8(win::ToWide(text, win::CP_ACP));
}

std::string Utf8ToAnsi(const std::string& text)
{
    return win::ToMultiByte(win::Utf8ToWide(text), win::CP_ACP);
}

[[noreturn]] void ThrowUnknown()
{
    throw HTTPSException(ra::kErrorUnknown, "Unknown error");
}

struct ErrorText {
    int number;
    const char* text;
};

// The certificate failures differ only in libcurl's text, so the chain's
// verification result tells them apart. The name is checked after the chain
// was accepted, when libcurl has not stored a result yet: it reports 0, or
// its own placeholder 1, then.
ErrorText CertificateError(long verifyResult)
{
    switch (verifyResult) {
    case 0:
    case 1:
        return {ra::kErrorCertNameInvalid, "The server's certificate does not name the server"};
    case 9:   // X509_V_ERR_CERT_NOT_YET_VALID
    case 10:  // X509_V_ERR_CERT_HAS_EXPIRED
        return {ra::kErrorCertDateInvalid, "The server's certificate is not valid at this time"};
    case 23:  // X509_V_ERR_CERT_REVOKED
        return {ra::kErrorCertRevoked, "The server's certificate has been revoked"};
    default:
        return {ra::kErrorInvalidCa, "The server's certificate is not issued by a trusted authority"};
    }
}

ErrorText MapError(CURLcode code, long verifyResult)
{
    switch (code) {
    case CURLE_UNSUPPORTED_PROTOCOL:
    case CURLE_URL_MALFORMAT:
        return {ra::kErrorInvalidUrl, "The registration server's address is not a valid URL"};
    case CURLE_COULDNT_RESOLVE_PROXY:
    case CURLE_COULDNT_RESOLVE_HOST:
        return {ra::kErrorNameNotResolved, "The server name could not be resolved"};
    case CURLE_COULDNT_CONNECT:
        return {ra::kErrorCannotConnect, "A connection with the server could not be established"};
    case CURLE_OPERATION_TIMEDOUT:
        return {ra::kErrorTimeout, "The operation timed out"};
    case CURLE_PEER_FAILED_VERIFICATION:
        return CertificateError(verifyResult);
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CIPHER:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_ENGINE_NOTFOUND:
    case CURLE_SSL_ENGINE_SETFAILED:
    case CURLE_SSL_ENGINE_INITFAILED:
    case CURLE_SSL_ISSUER_ERROR:
    case CURLE_SSL_INVALIDCERTSTATUS:
    case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
    case CURLE_USE_SSL_FAILED:
        return {ra::kErrorSecureChannel, "A secure connection with the server could not be made"};
    case CURLE_SEND_ERROR:
    case CURLE_RECV_ERROR:
        return {ra::kErrorConnectionReset, "The connection with the server was reset"};
    case CURLE_PARTIAL_FILE:
        return {ra::kErrorConnectionAborted, "The connection ended before the whole answer arrived"};
    case CURLE_WEIRD_SERVER_REPLY:
    case CURLE_GOT_NOTHING:
    case CURLE_HTTP2:
    case CURLE_HTTP2_STREAM:
    case CURLE_BAD_CONTENT_ENCODING:
        return {ra::kErrorInvalidServerResponse, "The server's answer is not a valid HTTP answer"};
    case CURLE_OUT_OF_MEMORY:
        return {ra::kErrorOutOfMemory, "Not enough memory"};
    default:
        return {ra::kErrorInternal, "An internal error occurred"};
    }
}

// Gathers the whole answer, however many pieces it arrives in.
struct AnswerSink {
    std::string* buffer;
    std::size_t received = 0;
    bool tooLarge = false;

    static std::size_t Collect(char* data, std::size_t size, std::size_t count, void* user)
    {
        auto* sink = static_cast<AnswerSink*>(user);
        const std::size_t bytes = size * count;
        if (bytes > kMaxAnswerBytes - sink->received) {
            sink->tooLarge = true;
            return 0;  // ends the transfer with CURLE_WRITE_ERROR
        }
        sink->buffer->append(data, bytes);
        sink->received += bytes;
        return bytes;
    }
};

class Exchange {
public:
    explicit Exchange(std::string& answer) : m_sink{&answer} { m_error[0] = '\0'; }

    void Open();
    void Configure(const RaClient::UrlParts& target, const std::string& body, const RaTransport& transport);
    void Perform();
    void RefuseRedirect();

private:
    template <class T>
    void Set(CURLoption option, T value)
    {
        Check(ra::curl::Library().easy_setopt(m_curl.get(), option, value));
    }
    void Check(CURLcode code);
    static void Append(SlistPtr& list, const std::string& line);

    CurlPtr m_curl;
    SlistPtr m_headers;
    SlistPtr m_connectTo;
    AnswerSink m_sink;
    char m_error[CURL_ERROR_SIZE];
};

void Exchange::Open()
{
    const ra::curl::Api& curl = ra::curl::Library();
    static std::once_flag once;
    static CURLcode initResult = CURLE_OK;
    // libcurl's global set-up is not safe to run twice at once.
    std::call_once(once, [&curl] { initResult = curl.global_init(CURL_GLOBAL_DEFAULT); });
    Check(initResult);
    m_curl.reset(curl.easy_init());
    if (!m_curl)
        ThrowUnknown();
    Set(CURLOPT_ERRORBUFFER, m_error);
}

void Exchange::Configure(const RaClient::UrlParts& target, const std::string& body, const RaTransport& transport)
{
    // Always TLS to port 443, whatever scheme and port the URL names.
    const std::string url = "https://" + AnsiToUtf8(target.host) + ":443/" + AnsiToUtf8(target.object);
    Set(CURLOPT_URL, url.c_str());
    Set(CURLOPT_PROTOCOLS_STR, "https");
    Set(CURLOPT_FOLLOWLOCATION, 0L);
    // The server is always verified; there is deliberately no way to turn
    // either check off.
    Set(CURLOPT_SSL_VERIFYPEER, 1L);
    Set(CURLOPT_SSL_VERIFYHOST, 2L);
    if (!transport.caFile.empty())
        Set(CURLOPT_CAINFO, transport.caFile.c_str());
    if (!transport.connectTo.empty()) {
        Append(m_connectTo, transport.connectTo);
        Set(CURLOPT_CONNECT_TO, m_connectTo.get());
    }
    Set(CURLOPT_NOSIGNAL, 1L);
    Set(CURLOPT_CONNECTTIMEOUT_MS, transport.connectTimeoutMs);
    Set(CURLOPT_TIMEOUT_MS, transport.totalTimeoutMs);
    Set(CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
    Set(CURLOPT_USERAGENT, kUserAgent);
    // An empty Expect: keeps libcurl from waiting for "100 Continue" first.
    Append(m_headers, "Content-Type:text/plain");
    Append(m_headers, "Expect:");
    Set(CURLOPT_HTTPHEADER, m_headers.get());
    // The body byte for byte; libcurl does not copy it, body outlives the call.
    Set(CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
    Set(CURLOPT_POSTFIELDS, body.data());
    Set(CURLOPT_WRITEFUNCTION, &AnswerSink::Collect);
    Set(CURLOPT_WRITEDATA, &m_sink);
}

void Exchange::Perform()
{
    const CURLcode code = ra::curl::Library().easy_perform(m_curl.get());
    if (code == CURLE_WRITE_ERROR && m_sink.tooLarge)
        throw HTTPSException(ra::kErrorInvalidServerResponse,
                             "The server's answer is longer than " + std::to_string(kMaxAnswerBytes) + " bytes");
    Check(code);
}

// A redirect is not followed: the signed renewal goes only to the server the
// configuration names.
void Exchange::RefuseRedirect()
{
    long status = 0;
    const ra::curl::Api& curl = ra::curl::Library();
    curl.easy_getinfo(m_curl.get(), CURLINFO_RESPONSE_CODE, &status);
    if (status < 300 || status > 399)
        return;
    const char* location = nullptr;
    curl.easy_getinfo(m_curl.get(), CURLINFO_REDIRECT_URL, &location);
    std::string message = "The server redirected the request (HTTP status " + std::to_string(status) + ")";
    if (location)
        message += " to " + Utf8ToAnsi(location);
    throw HTTPSException(ra::kErrorRedirectFailed, message + "; redirections are not followed");
}

void Exchange::Check(CURLcode code)
{
    if (code == CURLE_OK)
        return;
    const ra::curl::Api& curl = ra::curl::Library();
    long verifyResult = 0;
    if (m_curl)
        curl.easy_getinfo(m_curl.get(), CURLINFO_SSL_VERIFYRESULT, &verifyResult);
    const ErrorText mapped = MapError(code, verifyResult);
    const std::string detail = m_error[0] ? m_error : curl.easy_strerror(code);
    throw HTTPSException(mapped.number, std::string(mapped.text) + " (" + Utf8ToAnsi(detail) + ")");
}

void Exchange::Append(SlistPtr& list, const std::string& line)
{
    curl_slist* head = ra::curl::Library().slist_append(list.get(), line.c_str());
    if (!head)
        ThrowUnknown();
    if (!list)
        list.reset(head);
}

}  // namespace

void RaClient::HttpsPost(const std::string& body)
{
    const UrlParts target = SplitUrl(m_url);
    Exchange exchange(m_response);
    exchange.Open();
    exchange.Configure(target, body, Transport());
    exchange.Perform();
    exchange.RefuseRedirect();
}
