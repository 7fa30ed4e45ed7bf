#include "app/html/raclient/RaClient.h"

#include "app/html/raclient/internal/RaErrors.h"

#include <mutex>
#include <utility>

HTTPSException::HTTPSException(int number, std::string message)
    : m_number(number), m_message(std::move(message)),
      m_text("Error in HTTPS connection.\nLibrary error number: " + std::to_string(m_number) +
             "\nMessage: " + m_message + "\n")
{
}

ResponseException::ResponseException(std::string code, std::string message)
    : m_code(std::move(code)), m_message(std::move(message)),
      m_text("Request denied. Code: " + m_code + " : " + m_message + "\n")
{
}

XMLException::XMLException(std::string message) : m_message(std::move(message)) { }

namespace {

std::mutex& TransportMutex()
{
    static std::mutex mutex;
    return mutex;
}

RaTransport& CurrentTransport()
{
    static RaTransport transport;
    return transport;
}

}  // namespace

RaClient::RaClient(std::string url, std::string reserved) : m_url(std::move(url)), m_reserved(std::move(reserved)) { }

void RaClient::Send(const std::string& body, std::vector<RaRequestId>& ids)
{
    m_response.clear();
    HttpsPost(body);
    ParseResponse(m_response, ids);
}

RaClient::UrlParts RaClient::SplitUrl(const std::string& url)
{
    // The host begins after the "//" of the scheme. Without it the old split
    // took a part of the name for the host, so such a URL never connects.
    const std::size_t slash = url.find('/');
    if (slash == std::string::npos || slash + 1 >= url.size() || url[slash + 1] != '/')
        throw HTTPSException(ra::kErrorInvalidUrl,
                             "The registration server's address \"" + url + "\" has no \"//\" before the server name.");
    const std::size_t begin = slash + 2;
    const std::size_t colon = url.find(':', begin);
    const std::size_t path = url.find('/', begin);
    // A port in the URL ends the host and is not used: the server is always
    // reached on port 443.
    const std::size_t end = colon < path ? colon : path;
    UrlParts parts;
    parts.host = url.substr(begin, end == std::string::npos ? std::string::npos : end - begin);
    if (path != std::string::npos)
        parts.object = url.substr(path + 1);
    if (parts.host.empty())
        throw HTTPSException(ra::kErrorInvalidUrl,
                             "The registration server's address \"" + url + "\" names no server.");
    return parts;
}

void RaClient::SetTransport(const RaTransport& transport)
{
    std::lock_guard lock(TransportMutex());
    CurrentTransport() = transport;
}

RaTransport RaClient::Transport()
{
    std::lock_guard lock(TransportMutex());
    return CurrentTransport();
}
