// The registration server's answers as the client reads them, and the split
// of the server's URL; no network.
#include "app/html/raclient/RaClient.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// Has no XML declaration, so a DOCTYPE can go in front of it, as the entity test does.
std::string AcceptedEnvelope(const std::string& ids)
{
    return "<Envelope><Header/><Body status=\"ok\">" + ids + "</Body></Envelope>";
}

std::string Accepted(const std::string& ids)
{
    return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n" + AcceptedEnvelope(ids);
}

// `error` holds the Code and Message elements, placed under a Body with status="error".
std::string Denied(const std::string& error)
{
    return "<?xml version=\"1.0\"?><Envelope><Body status=\"error\"><Error>" + error + "</Error></Body></Envelope>";
}

// What ParseResponse did: the records, or the type and what() of its exception.
struct Outcome {
    std::vector<RaRequestId> ids;
    // Empty when ParseResponse returned normally. Any other exception type escapes Parse and fails
    // the test.
    std::string thrown;  // "XML", "Response" or empty
    std::string what;
};

// ids is taken by value, so each case starts from its own copy; it is read back after the call, so
// it shows what a throw left in the caller's vector.
Outcome Parse(const std::string& answer, std::vector<RaRequestId> ids = {})
{
    Outcome outcome;
    try {
        RaClient::ParseResponse(answer, ids);
    } catch (const XMLException& e) {
        outcome.thrown = "XML";
        outcome.what = e.what();
    } catch (const ResponseException& e) {
        outcome.thrown = "Response";
        outcome.what = e.what();
    }
    outcome.ids = ids;
    return outcome;
}

struct IdCase {
    const char* name;
    std::string answer;
    std::vector<std::pair<std::string, std::string>> ids;
};

TEST(RaResponse, AcceptedAnswersGiveTheRequestNumbersInDocumentOrder)
{
    // "Body anywhere" and "ReqID outside Body" hold because the paths are //Body and //ReqID and
    // search the whole document. "first status counts" holds because only the first Body's status
    // is read.
    const IdCase cases[] = {
        {"one", Accepted("<ReqID ca_type=\"QCA\">123456</ReqID>"), {{"QCA", "123456"}}},
        {"two in order", Accepted("<ReqID ca_type=\"QCA\">11</ReqID><x><ReqID ca_type=\"SCA\">22</ReqID></x>"),
         {{"QCA", "11"}, {"SCA", "22"}}},
        {"trimmed", Accepted("<ReqID ca_type=\"QCA\">\r\n\t  987 \n\r</ReqID>"), {{"QCA", "987"}}},
        {"empty ca_type", Accepted("<ReqID ca_type=\"\">5</ReqID>"), {{"", "5"}}},
        {"Body anywhere", "<a><b><Body status=\"ok\"><ReqID ca_type=\"T\">7</ReqID></Body></b></a>", {{"T", "7"}}},
        {"ReqID outside Body", "<a><Body status=\"ok\"/><ReqID ca_type=\"T\">8</ReqID></a>", {{"T", "8"}}},
        // Accepted without numbers: the caller says that no number came.
        {"none", Accepted(""), {}},
        {"first status counts", "<a><Body status=\"ok\"/><Body status=\"error\"/><ReqID ca_type=\"T\">9</ReqID></a>",
         {{"T", "9"}}},
    };
    for (const IdCase& c : cases) {
        SCOPED_TRACE(c.name);
        const Outcome outcome = Parse(c.answer);
        // An empty thrown means no exception, and what is printed only if one came.
        EXPECT_EQ(outcome.thrown, "") << outcome.what;
        ASSERT_EQ(outcome.ids.size(), c.ids.size());
        for (std::size_t i = 0; i < c.ids.size(); ++i) {
            EXPECT_EQ(outcome.ids[i].caType, c.ids[i].first);
            EXPECT_EQ(outcome.ids[i].id, c.ids[i].second);
        }
    }
}

struct FailureCase {
    const char* name;
    std::string answer;
    const char* thrown;
    std::string what;
};

TEST(RaResponse, BadAndDeniedAnswersThrowTheirTexts)
{
    const std::string notXml = "Server response not well-formed";
    const std::string whole = Accepted("<ReqID ca_type=\"QCA\">123456</ReqID>");
    // "empty status" finds a status that matches neither "ok" nor "error". "body lower case" and
    // "namespaced" are not selected, because //Body matches names by case and by no namespace.
    // "status blank" fails because the status is compared untrimmed, unlike numbers and error
    // texts. "element first" counts only text directly under ReqID, and the text inside n is not.
    // "denied with empty message" falls back to "No message.", but an empty Code refuses the
    // answer.
    const FailureCase cases[] = {
        {"empty", "", "XML", notXml},
        {"text", "Service Unavailable", "XML", notXml},
        {"cut short", whole.substr(0, whole.size() / 2), "XML", notXml},
        {"html", "<html><head></head><body><p>Moved<br></body></html>", "XML", notXml},
        {"two roots", "<Body status=\"ok\"/><Body/>", "XML", notXml},
        {"no Body", "<Envelope/>", "XML", "Server response does not contain status code"},
        {"no status", "<Body/>", "XML", "Server response does not contain status code"},
        {"empty status", "<Body status=\"\"/>", "XML", "Wrong status code provided"},
        {"body lower case", "<body status=\"ok\"/>", "XML", "Server response does not contain status code"},
        {"namespaced", "<Body xmlns=\"urn:x\" status=\"ok\"/>", "XML", "Server response does not contain status code"},
        {"status OK", "<Body status=\"OK\"><ReqID ca_type=\"Q\">1</ReqID></Body>", "XML", "Wrong status code provided"},
        {"status blank", "<Body status=\"ok \"/>", "XML", "Wrong status code provided"},
        {"no ca_type", Accepted("<ReqID>1</ReqID>"), "XML", "No request ca_type provided on acceptance of request"},
        {"other attribute", Accepted("<ReqID catype=\"Q\">1</ReqID>"), "XML",
         "No request ca_type provided on acceptance of request"},
        {"no number", Accepted("<ReqID ca_type=\"Q\"/>"), "XML", "Empty request ID provided on request acceptance"},
        {"blanks only", Accepted("<ReqID ca_type=\"Q\">\r\n  \t</ReqID>"), "XML",
         "Empty request ID provided on request acceptance"},
        {"element first", Accepted("<ReqID ca_type=\"Q\"><n>1</n></ReqID>"), "XML",
         "Empty request ID provided on request acceptance"},
        {"denied", Denied("<Code>42</Code><Message>Bad signature</Message>"), "Response",
         "Request denied. Code: 42 : Bad signature\n"},
        {"denied trimmed", Denied("<Code>\n 42\t</Code><Message>\r\n Bad signature \n</Message>"), "Response",
         "Request denied. Code: 42 : Bad signature\n"},
        {"denied without message", Denied("<Code>7</Code>"), "Response", "Request denied. Code: 7 : No message.\n"},
        {"denied with empty message", Denied("<Code>7</Code><Message/>"), "Response",
         "Request denied. Code: 7 : No message.\n"},
        {"denied first of each", Denied("<Code>1</Code><Code>2</Code><Message>a</Message><Message>b</Message>"),
         "Response", "Request denied. Code: 1 : a\n"},
        {"denied without code", Denied("<Message>Bad</Message>"), "XML", "Request denied with no error code provided"},
        {"denied empty code", Denied("<Code/><Message>Bad</Message>"), "XML",
         "Request denied with no error code provided"},
    };
    for (const FailureCase& c : cases) {
        SCOPED_TRACE(c.name);
        const Outcome outcome = Parse(c.answer);
        EXPECT_EQ(outcome.thrown, c.thrown);
        EXPECT_EQ(outcome.what, c.what);
        // Every case starts from an empty vector and must leave it empty.
        EXPECT_TRUE(outcome.ids.empty());
    }
}

TEST(RaResponse, AFailureLeavesTheCallersRecordsAsTheyWere)
{
    const std::vector<RaRequestId> before = {{"OLD", "1"}};
    const Outcome outcome =
        Parse(Accepted("<ReqID ca_type=\"QCA\">11</ReqID><ReqID>22</ReqID>"), before);
    EXPECT_EQ(outcome.thrown, "XML");
    ASSERT_EQ(outcome.ids.size(), 1u);
    EXPECT_EQ(outcome.ids[0].id, "1");

    const Outcome added = Parse(Accepted("<ReqID ca_type=\"QCA\">11</ReqID>"), before);
    ASSERT_EQ(added.ids.size(), 2u);
    EXPECT_EQ(added.ids[1].id, "11");
}

// A request number has at most 64 characters once its blanks are trimmed; a
// longer one refuses the whole answer and nothing of it is kept.
TEST(RaResponse, RequestNumbersOfMoreThan64CharactersAreRefused)
{
    const std::string tooLong = "Too long request ID provided on acceptance of request";
    const std::string n64(64, '7');
    const std::string n65(65, '7');
    // These are 128 bytes but 64 characters: LongerThan counts only bytes that do not continue a
    // character, so this number is kept. After conversion to the ANSI code page it is 64 bytes,
    // one per character.
    std::string e64;  // 64 characters of two bytes each in UTF-8
    for (int i = 0; i < 64; ++i)
        e64 += "\xC3\xA9";
    const struct {
        const char* name;
        std::string answer;
        std::string id;  // the number kept; empty: refused
    } cases[] = {
        {"64", Accepted("<ReqID ca_type=\"QCA\">" + n64 + "</ReqID>"), n64},
        {"65", Accepted("<ReqID ca_type=\"QCA\">" + n65 + "</ReqID>"), ""},
        {"64 in blanks", Accepted("<ReqID ca_type=\"QCA\">\r\n\t  " + n64 + " \n\r</ReqID>"), n64},
        {"65 in blanks", Accepted("<ReqID ca_type=\"QCA\"> " + n65 + " </ReqID>"), ""},
        {"64 two-byte characters", Accepted("<ReqID ca_type=\"QCA\">" + e64 + "</ReqID>"), std::string(64, '\xE9')},
        {"65 two-byte characters", Accepted("<ReqID ca_type=\"QCA\">" + e64 + "\xC3\xA9</ReqID>"), ""},
        {"second of two", Accepted("<ReqID ca_type=\"QCA\">1</ReqID><ReqID ca_type=\"SCA\">" + n65 + "</ReqID>"), ""},
        {"16 MiB", Accepted("<ReqID ca_type=\"QCA\">" + std::string(16u << 20, '1') + "</ReqID>"), ""},
    };
    const std::vector<RaRequestId> before = {{"OLD", "1"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const Outcome outcome = Parse(c.answer, before);
        if (c.id.empty()) {
            EXPECT_EQ(outcome.thrown, "XML");
            EXPECT_EQ(outcome.what, tooLong);
            ASSERT_EQ(outcome.ids.size(), 1u);
        } else {
            EXPECT_EQ(outcome.thrown, "") << outcome.what;
            ASSERT_EQ(outcome.ids.size(), 2u);
            EXPECT_EQ(outcome.ids[1].id, c.id);
        }
        // In every case the caller's record stays first and unchanged.
        EXPECT_EQ(outcome.ids[0].id, "1");
    }
}

// A request number is the whole text of its element: comments, processing
// instructions and CDATA sections may split it, and the 64-character limit
// holds for the whole.
TEST(RaResponse, RequestNumbersSplitByMarkupAreReadWhole)
{
    const std::string tooLong = "Too long request ID provided on acceptance of request";
    const std::string n32(32, '7');
    const std::string n64(64, '7');
    const struct {
        const char* name;
        std::string content;  // of the ReqID element
        std::string id;       // the number kept; empty: refused as too long
    } cases[] = {
        {"comment", "12<!---->34", "1234"},
        {"processing instruction", "12<?pi x?>34", "1234"},
        {"CDATA", "12<![CDATA[34]]>", "1234"},
        {"comment first", "<!-- n -->1234", "1234"},
        {"CDATA only", "<![CDATA[1234]]>", "1234"},
        {"blanks around the pieces", "\r\n 12<!---->34<?pi?> \t", "1234"},
        {"64 in two pieces", n32 + "<!---->" + n32, n64},
        {"65 in two pieces", n64 + "<!---->7", ""},
        {"65 with CDATA", n32 + "<![CDATA[" + n32 + "]]>7", ""},
        {"64 then 16 MiB after a comment", n64 + "<!---->" + std::string(16u << 20, '1'), ""},
    };
    const std::vector<RaRequestId> before = {{"OLD", "1"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const Outcome outcome = Parse(Accepted("<ReqID ca_type=\"QCA\">" + c.content + "</ReqID>"), before);
        // The records: the caller's one, then the number kept, if any.
        std::vector<std::pair<std::string, std::string>> records;
        for (const RaRequestId& id : outcome.ids)
            records.emplace_back(id.caType, id.id);
        if (c.id.empty()) {
            EXPECT_EQ(outcome.thrown, "XML");
            EXPECT_EQ(outcome.what, tooLong);
            EXPECT_EQ(records, (decltype(records){{"OLD", "1"}}));
        } else {
            EXPECT_EQ(outcome.thrown, "") << outcome.what;
            EXPECT_EQ(records, (decltype(records){{"OLD", "1"}, {"QCA", c.id}}));
        }
    }
}

TEST(RaResponse, EntitiesAreNeitherExpandedNorFetched)
{
    const std::string internal = "<!DOCTYPE Envelope [<!ENTITY n \"555\">]>" +
                                 AcceptedEnvelope("<ReqID ca_type=\"Q\">&n;</ReqID>");
    // Entity substitution is off, so &n; stays a reference node and not text. ReqID then has no
    // text, which counts as empty.
    EXPECT_EQ(Parse(internal).what, "Empty request ID provided on request acceptance");

    const std::string external = "<!DOCTYPE Envelope [<!ENTITY n SYSTEM \"file:///etc/hostname\">]>" +
                                 AcceptedEnvelope("<ReqID ca_type=\"Q\">&n;</ReqID>");
    // No external entity is read, so the file never supplies a number.
    EXPECT_EQ(Parse(external).what, "Empty request ID provided on request acceptance");

    const std::string inMessage =
        "<!DOCTYPE Envelope [<!ENTITY m SYSTEM \"file:///etc/hostname\">]>"
        "<Envelope><Body status=\"error\"><Error><Code>3</Code><Message>x&m;y</Message></Error></Body></Envelope>";
    // The reference between x and y gives no text, so the message is just the two text pieces
    // joined.
    EXPECT_EQ(Parse(inMessage).what, "Request denied. Code: 3 : xy\n");
}

TEST(RaResponse, TextsComeOutInTheAnsiCodePage)
{
    // "Žádost zamítnuta" in UTF-8, as the server writes it; the client hands
    // out windows-1250 like every other text of the program.
    const Outcome outcome =
        Parse(Denied("<Code>9</Code><Message>\xC5\xBD\xC3\xA1" "dost zam\xC3\xADtnuta</Message>"));
    EXPECT_EQ(outcome.what, "Request denied. Code: 9 : \x8E\xE1" "dost zam\xEDtnuta\n");
}

// XML_PARSE_NOERROR, XML_PARSE_NOWARNING and the XPath context's IgnoreError keep libxml2 silent.
// These three cases are a truncated element, a DTD at a network address that XML_PARSE_NONET
// forbids fetching, and an undeclared prefix q.
TEST(RaResponse, ParseErrorsStayOffTheStandardError)
{
    testing::internal::CaptureStderr();
    Parse("<Body status=\"ok\"><ReqID");
    Parse("<!DOCTYPE a SYSTEM \"http://192.0.2.1/a.dtd\"><a/>");
    Parse("<a xmlns:p=\"urn:p\"><q:b/></a>");
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
}

TEST(RaResponse, ExceptionTextsHaveTheirFrames)
{
    // HTTPSException and ResponseException wrap their parts in a frame ending in a newline, while
    // XMLException's text is used as given.
    EXPECT_STREQ(HTTPSException(12029, "No connection").what(),
                 "Error in HTTPS connection.\nLibrary error number: 12029\nMessage: No connection\n");
    EXPECT_STREQ(ResponseException("5", "No").what(), "Request denied. Code: 5 : No\n");
    EXPECT_STREQ(XMLException("Wrong status code provided").what(), "Wrong status code provided");
}

TEST(RaUrl, TheHostEndsAtAPortOrThePathAndThePortIsNotKept)
{
    const struct {
        const char* url;
        const char* host;
        const char* object;
    } cases[] = {
        {"https://ra.example.cz/renew", "ra.example.cz", "renew"},
        {"https://ra.example.cz:8443/path/renew?x=1", "ra.example.cz", "path/renew?x=1"},
        {"https://ra.example.cz", "ra.example.cz", ""},
        {"https://ra.example.cz:8443", "ra.example.cz", ""},
        {"https://ra.example.cz/", "ra.example.cz", ""},
        {"http://ra.example.cz/a:b", "ra.example.cz", "a:b"},
        {"//ra.example.cz/x", "ra.example.cz", "x"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.url);
        // The host ends at the first ':' or '/' after the scheme and drops its port. The object is
        // the rest after that '/', so a colon within the path stays in it, and "//host/x" splits
        // just as an address with a scheme does.
        const RaClient::UrlParts parts = RaClient::SplitUrl(c.url);
        EXPECT_EQ(parts.host, c.host);
        EXPECT_EQ(parts.object, c.object);
    }
}

TEST(RaUrl, AnAddressWithoutAServerIsRefusedBeforeConnecting)
{
    // These cases cover a missing scheme, an empty address, a single slash, and an empty host,
    // with or without a path or port. Each is refused with 12005, and the message quotes the
    // address as given.
    for (const char* url : {"q.dummy", "", "ra.example.cz/renew", "https:/ra.example.cz//x", "https://", "https:///x",
                            "https://:443/x"}) {
        SCOPED_TRACE(url);
        try {
            RaClient(url, "").HttpsPost("body");
            ADD_FAILURE() << "no exception";
        } catch (const HTTPSException& e) {
            EXPECT_EQ(e.m_number, 12005);
            EXPECT_NE(e.m_message.find(std::string("\"") + url + "\""), std::string::npos) << e.m_message;
            EXPECT_EQ(std::string(e.what()).rfind("Error in HTTPS connection.\nLibrary error number: 12005\n", 0), 0u);
        }
    }
}

}  // namespace
