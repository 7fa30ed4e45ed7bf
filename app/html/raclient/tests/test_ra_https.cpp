// The exchange with a registration server: a loopback HTTPS server with a CA
// made at test time, reached through a connect-to mapping of port 443.
#include "app/html/raclient/RaClient.h"

#include "testkit/LoopbackHttpsServer.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

namespace {

using JexTestKit::HttpsPki;
using JexTestKit::HttpsReply;
using JexTestKit::LoopbackHttpsServer;

// No port is given, so the connect-to mapping of port 443 that Transport() sets sends this address
// to the loopback server.
const std::string kUrl = std::string("https://") + JexTestKit::kHttpsHost + "/ra/renew";

// `count` numbers, each with `blanks` more blanks around it (trimmed away).
std::string Answer(int count, std::size_t blanks = 0)
{
    // Each element's text is a newline, two spaces, `blanks` more spaces, the number and a
    // newline; the client trims all of this, so Answer(2) gives the records ("QCA", "100000") and
    // ("QCA", "100001").
    std::string ids;
    for (int i = 0; i < count; ++i)
        ids += "<ReqID ca_type=\"QCA\">\n  " + std::string(blanks, ' ') + std::to_string(100000 + i) + "\n</ReqID>\n";
    return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<Envelope><Body status=\"ok\">\n" + ids +
           "</Body></Envelope>\n";
}

// SetTransport is static, so a transport outlives the client that used it; each test installs the
// loopback one in SetUp and puts back a default-built RaTransport in TearDown, so no later test
// keeps this CA or mapping.
class RaHttps : public testing::Test {
protected:
    static void SetUpTestSuite()
    {
        // The loopback server is reached directly, whatever proxy the
        // environment names.
        for (const char* name : {"https_proxy", "HTTPS_PROXY", "http_proxy", "all_proxy", "ALL_PROXY"})
            ::unsetenv(name);
        ASSERT_TRUE(HttpsPki::Get().Ok());
        s_server = std::make_unique<LoopbackHttpsServer>(HttpsPki::Get().File("server.pem"),
                                                         HttpsPki::Get().File("server.key"));
        ASSERT_TRUE(s_server->Ok());
    }
    static void TearDownTestSuite() { s_server.reset(); }

    void SetUp() override
    {
        // The one server serves the whole suite and its list of requests only grows, so the count
        // taken here lets Seen() return just this test's requests.
        m_before = s_server->Requests().size();
        RaClient::SetTransport(Transport());
    }
    void TearDown() override { RaClient::SetTransport(RaTransport()); }

    static RaTransport Transport()
    {
        RaTransport transport;
        transport.caFile = HttpsPki::Get().File("ca.pem");
        transport.connectTo = s_server->ConnectTo();
        transport.connectTimeoutMs = 10000;
        // Milliseconds. The timeout case lowers the total to 1000 so that a stalled reply fails in
        // about a second.
        transport.totalTimeoutMs = 30000;
        return transport;
    }

    static void Reply(const HttpsReply& reply) { s_server->SetReply(reply); }
    static HttpsReply Body(const std::string& body, int status = 200)
    {
        HttpsReply reply;
        reply.status = status;
        reply.body = body;
        return reply;
    }
    // The requests this test made.
    std::vector<JexTestKit::HttpsRequestSeen> Seen() const
    {
        std::vector<JexTestKit::HttpsRequestSeen> all = s_server->Requests();
        return {all.begin() + static_cast<std::ptrdiff_t>(m_before), all.end()};
    }

    // Sends and returns the HTTPSException; fails the test when there is none.
    static HTTPSException SendFailing(const std::string& url = kUrl)
    {
        std::vector<RaRequestId> ids;
        try {
            // Each call gets a fresh client, while the transport set beforehand applies to it.
            RaClient(url, "").Send("body", ids);
        } catch (const HTTPSException& e) {
            // A failed exchange must add no records.
            EXPECT_TRUE(ids.empty());
            return e;
        }
        ADD_FAILURE() << "no HTTPSException";
        // A number of -1 fails whatever the caller then expects of the exception.
        return HTTPSException(-1, "");
    }

    static std::unique_ptr<LoopbackHttpsServer> s_server;
    std::size_t m_before = 0;
};

std::unique_ptr<LoopbackHttpsServer> RaHttps::s_server;

TEST_F(RaHttps, PostsTheBodyByteForByteToPort443AndReadsTheNumbers)
{
    Reply(Body(Answer(2)));
    // Bytes of every kind, as the signed text in the ANSI code page may hold.
    const std::string body = std::string("-----BEGIN PKCS7-----\r\nMIIB\x8E\xE1\n") + '\0' + "end";
    std::vector<RaRequestId> ids;
    // The port in the URL is not used: the mapping covers port 443 only.
    RaClient(std::string("https://") + JexTestKit::kHttpsHost + ":8443/ra/renew", "").Send(body, ids);

    ASSERT_EQ(ids.size(), 2u);
    EXPECT_EQ(ids[0].caType, "QCA");
    EXPECT_EQ(ids[0].id, "100000");
    EXPECT_EQ(ids[1].id, "100001");

    const auto seen = Seen();
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].requestLine, "POST /ra/renew HTTP/1.1");
    EXPECT_EQ(seen[0].body, body);
    EXPECT_NE(seen[0].headers.find("\r\nContent-Type:text/plain\r\n"), std::string::npos) << seen[0].headers;
    EXPECT_NE(seen[0].headers.find("\r\nUser-Agent: JexPalvik\r\n"), std::string::npos) << seen[0].headers;
    // With no Expect header, the server gets the body at once rather than after an interim 100
    // answer.
    EXPECT_EQ(seen[0].headers.find("Expect:"), std::string::npos) << seen[0].headers;
}

TEST_F(RaHttps, AnyAddressIsSentOverTls)
{
    Reply(Body(Answer(1)));
    std::vector<RaRequestId> ids;
    // An http address still reaches the TLS server. An address without a path gives the request
    // line "POST /".
    RaClient(std::string("http://") + JexTestKit::kHttpsHost, "").Send("x", ids);
    ASSERT_EQ(ids.size(), 1u);
    const auto seen = Seen();
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].requestLine, "POST / HTTP/1.1");
}

TEST_F(RaHttps, ALargeAnswerIsReadToItsEndHoweverItArrives)
{
    // Each element is 21 bytes of start tag, 3 + 70 blanks, 6 digits and 10 bytes of newlines and
    // end tag: 110 bytes, so 1000 of them make about 110 KB.
    const std::string answer = Answer(1000, 70);  // about 100 KB, as many numbers as an answer may hold
    ASSERT_GT(answer.size(), 64u * 1024);
    // Six exchanges in all, one for each combination of chunked framing and piece size. Each must
    // yield the whole body and all 1000 numbers.
    for (const bool chunked : {false, true}) {
        for (const std::size_t piece : {std::size_t(0), std::size_t(700), std::size_t(16385)}) {
            SCOPED_TRACE(testing::Message() << "chunked " << chunked << ", pieces of " << piece);
            HttpsReply reply = Body(answer);
            reply.chunked = chunked;
            reply.pieceSize = piece;
            Reply(reply);
            RaClient client(kUrl, "");
            std::vector<RaRequestId> ids;
            client.Send("x", ids);
            // Response() keeps the raw body exactly as received.
            EXPECT_EQ(client.Response(), answer);
            ASSERT_EQ(ids.size(), 1000u);
            EXPECT_EQ(ids.back().id, "100999");
        }
    }
}

// An answer names the few requests of one sending: one with more than a
// thousand numbers is refused as a wrong answer, however short it is.
TEST_F(RaHttps, AnAnswerWithTooManyNumbersIsRefused)
{
    // 1001 is one over the limit of 1000. 400000 elements still stay under 16 MiB, so the refusal
    // comes from the count and not from the size.
    for (const int count : {1001, 400000}) {
        SCOPED_TRACE(count);
        const std::string answer = Answer(count);
        ASSERT_LT(answer.size(), 16u << 20);
        Reply(Body(answer));
        // A record from before shows that a refused answer appends nothing.
        std::vector<RaRequestId> ids = {{"QCA", "earlier"}};
        try {
            RaClient(kUrl, "").Send("x", ids);
            ADD_FAILURE() << "no exception";
        } catch (const XMLException& e) {
            EXPECT_STREQ(e.what(), "Too many request IDs provided on acceptance of request");
        }
        ASSERT_EQ(ids.size(), 1u);
        EXPECT_EQ(ids[0].id, "earlier");
    }
}

TEST_F(RaHttps, TheAnswersTextDecidesWhateverTheHttpStatus)
{
    // HTTP 500, but the body's status="error" still produces a ResponseException built from Code
    // and Message.
    Reply(Body("<Envelope><Body status=\"error\"><Error><Code>E17</Code><Message>Signature not valid</Message>"
               "</Error></Body></Envelope>",
               500));
    std::vector<RaRequestId> ids;
    try {
        RaClient(kUrl, "").Send("x", ids);
        ADD_FAILURE() << "no exception";
    } catch (const ResponseException& e) {
        EXPECT_STREQ(e.what(), "Request denied. Code: E17 : Signature not valid\n");
    }

    // The unclosed hr makes this page not well-formed, so an XMLException comes rather than any
    // HTTP error.
    Reply(Body("<html><body><h1>Bad gateway</h1><hr></body></html>", 502));
    try {
        RaClient(kUrl, "").Send("x", ids);
        ADD_FAILURE() << "no exception";
    } catch (const XMLException& e) {
        EXPECT_STREQ(e.what(), "Server response not well-formed");
    }
    EXPECT_TRUE(ids.empty());
}

TEST_F(RaHttps, ARedirectIsNotFollowed)
{
    // Even with a readable answer in the body, the 302 itself fails with 12156, and the message
    // names the Location target. The single request seen shows that the redirect was not followed.
    HttpsReply reply = Body(Answer(1), 302);
    reply.headers = {std::string("Location: https://") + JexTestKit::kHttpsHost + "/elsewhere"};
    Reply(reply);
    const HTTPSException e = SendFailing();
    EXPECT_EQ(e.m_number, 12156);
    EXPECT_NE(e.m_message.find("/elsewhere"), std::string::npos) << e.m_message;
    EXPECT_EQ(Seen().size(), 1u);
}

struct TransportCase {
    const char* name;
    int number;
};

TEST_F(RaHttps, FailedExchangesThrowWithTheirNumbers)
{
    // Each case changes one thing of a working exchange.
    Reply(Body(Answer(1)));
    {
        SCOPED_TRACE("unknown CA");
        // The server's certificate does not chain to other_ca.pem, which gives 12045.
        RaTransport transport = Transport();
        transport.caFile = HttpsPki::Get().File("other_ca.pem");
        RaClient::SetTransport(transport);
        EXPECT_EQ(SendFailing().m_number, 12045);
    }
    {
        SCOPED_TRACE("name mismatch");
        RaTransport transport = Transport();
        // other.jex.test is mapped to the same server, whose certificate names another host, which
        // gives 12038.
        transport.connectTo = s_server->ConnectTo("other.jex.test");
        RaClient::SetTransport(transport);
        {
            auto e = SendFailing("https://other.jex.test/ra/renew");
            EXPECT_EQ(e.m_number, 12038) << e.what();
        }
    }
    {
        SCOPED_TRACE("refused connection");
        RaTransport transport = Transport();
        transport.connectTo =
            std::string(JexTestKit::kHttpsHost) + ":443:127.0.0.1:" + std::to_string(LoopbackHttpsServer::ClosedPort());
        RaClient::SetTransport(transport);
        EXPECT_EQ(SendFailing().m_number, 12029);
    }
    {
        SCOPED_TRACE("connection closed without an answer");
        RaClient::SetTransport(Transport());
        HttpsReply reply;
        // The server reads the request and closes without answering, which gives 12152. The
        // default transport set just above is put back because the earlier cases changed it.
        reply.kind = HttpsReply::Kind::Close;
        Reply(reply);
        EXPECT_EQ(SendFailing().m_number, 12152);
    }
    {
        SCOPED_TRACE("timeout");
        RaTransport transport = Transport();
        transport.totalTimeoutMs = 1000;
        RaClient::SetTransport(transport);
        HttpsReply reply;
        reply.kind = HttpsReply::Kind::Stall;
        Reply(reply);
        EXPECT_EQ(SendFailing().m_number, 12002);
    }
    // Only the closed and the stalled exchange got as far as a request.
    EXPECT_EQ(Seen().size(), 2u);
}

TEST_F(RaHttps, TheErrorTextNamesTheCause)
{
    RaTransport transport = Transport();
    transport.caFile = HttpsPki::Get().File("other_ca.pem");
    RaClient::SetTransport(transport);
    const std::string what = SendFailing().what();
    // rfind(frame, 0) == 0 means that what() starts with this frame. The size check then requires
    // a non-empty message before the closing newline.
    const std::string frame = "Error in HTTPS connection.\nLibrary error number: 12045\nMessage: ";
    EXPECT_EQ(what.rfind(frame, 0), 0u) << what;
    EXPECT_EQ(what.back(), '\n');
    EXPECT_GT(what.size(), frame.size() + 1);
}

TEST_F(RaHttps, AnAddressWithoutAServerNeverConnects)
{
    Reply(Body(Answer(1)));
    // Without a scheme there is no server to split out, so the client refuses with 12005 before
    // connecting, and the server sees nothing.
    EXPECT_EQ(SendFailing("q.dummy").m_number, 12005);
    EXPECT_TRUE(Seen().empty());
}

}  // namespace
