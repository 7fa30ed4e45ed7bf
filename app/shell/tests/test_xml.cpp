/*
 * Tests TXml, which loads an XML file and answers path queries on it, and the free function
 * LeadingInt. Each test gets its own temporary folder for input files, and SetConfigLogWriter
 * routes every report line into a recorder, so a test can count reports and match their text. A
 * document is loaded first. GetNodes, GetElmNode, GetElmData and the attribute readers then
 * evaluate paths from the root or from a context node, and LastError and LastErrorCode describe
 * the latest failure. Later tests show that parse errors never reach stderr and that entities are
 * neither expanded nor fetched.
 */
#include "app/shell/TXml.h"

#include "app/shell/TLogFile.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>

namespace {

namespace fs = std::filesystem;

// A temporary folder and a recorder of the log lines, per test.
class XmlTest : public testing::Test {
protected:
    // The folder name holds the process id and the test name, so concurrent runs and separate
    // tests never share input files.
    void SetUp() override
    {
        m_dir = fs::temp_directory_path() / ("jex_xml_" + std::to_string(::getpid()) + "_" +
                                             testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::create_directories(m_dir);
        SetConfigLogWriter([this](const std::wstring& line) { m_log.push_back(line); });
    }
    // Resetting the writer to nullptr is needed because the lambda captures this; a later report
    // would otherwise reach a destroyed fixture. A nullptr writer routes reports to the
    // application log, as the test at 386 relies on.
    void TearDown() override
    {
        SetConfigLogWriter(nullptr);
        fs::remove_all(m_dir);
    }
    // The file is written in binary mode so the bytes, including UTF-8 sequences, land unchanged.
    // The path comes back wide because Load takes a wide string.
    std::wstring Write(const std::string& name, const std::string& content)
    {
        const fs::path path = m_dir / name;
        std::ofstream(path, std::ios::binary) << content;
        return path.wstring();
    }
    // Each node becomes "name=text". A nullopt result yields an empty list, the same as no match,
    // so tests that must tell the two apart check has_value themselves.
    std::vector<std::wstring> Names(const std::optional<XmlNodeList>& nodes)
    {
        std::vector<std::wstring> names;
        for (xmlNode* node : nodes.value_or(XmlNodeList()))
            names.push_back(TXml::NodeName(node) + L"=" + TXml::NodeText(node));
        return names;
    }

    fs::path m_dir;
    std::vector<std::wstring> m_log;
};

// The document holds the cases the tests need: two csplist siblings, text with surrounding spaces,
// mixed content with an inline element, CDATA and a comment, a non-ASCII letter in UTF-8, and a
// datafield whose beginsWith children sit on both sides of select.
const char* const kDoc =
    "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
    "<jexulvent>\n"
    "  <csplist>\n"
    "    <csp name=\"A\" card=\"TRUE\"/>\n"
    "    <csp name=\"B\">b</csp>\n"
    "  </csplist>\n"
    "  <zav>  TRUE </zav>\n"
    "  <project>P<b>x</b><![CDATA[<c>]]><!-- note -->y</project>\n"
    "  <language>\xC5\xA1k</language>\n"
    "  <command_line><lang>sk</lang><x/><mode>2</mode></command_line>\n"
    "  <datapages>\n"
    "    <datafield fieldname=\"F1\"><beginsWith>1</beginsWith><select><option value=\"v\">t</option></select>"
    "<beginsWith>2</beginsWith></datafield>\n"
    "  </datapages>\n"
    "  <csplist><csp name=\"C\"/></csplist>\n"
    "</jexulvent>\n";

TEST_F(XmlTest, PathsFromTheRootInDocumentOrder)
{
    TXml xml;
    ASSERT_TRUE(xml.Load(Write("doc.xml", kDoc)));
    const std::pair<const wchar_t*, std::vector<std::wstring>> cases[] = {
        {L"jexulvent/csplist/csp", {L"csp=", L"csp=b", L"csp="}},  // across both csplist elements
        {L"jexulvent/command_line/*", {L"lang=sk", L"x=", L"mode=2"}},
        {L"jexulvent/zav", {L"zav=  TRUE "}},
        {L"jexulvent/missing", {}},
        {L"csplist/csp", {}},  // anchored at the root: no match below it
        {L"/jexulvent/language", {L"language=\x0161k"}},
    };
    for (const auto& [path, expected] : cases) {
        const std::optional<XmlNodeList> nodes = xml.GetNodes(path);
        ASSERT_TRUE(nodes.has_value()) << path;
        EXPECT_EQ(Names(nodes), expected) << path;
    }
    // Successful lookups, including those with no match, write nothing to the log.
    EXPECT_TRUE(m_log.empty());
}

// Paths here are evaluated with the datafield as the context node. "*" counts 3 children:
// beginsWith, select and beginsWith.
TEST_F(XmlTest, RelativePathsFromAContextNode)
{
    TXml xml;
    ASSERT_TRUE(xml.Load(Write("doc.xml", kDoc)));
    xmlNode* field = xml.GetElmNode(L"jexulvent/datapages/datafield");
    ASSERT_NE(field, nullptr);
    EXPECT_EQ(Names(xml.GetNodes(L"beginsWith", field)), (std::vector<std::wstring>{L"beginsWith=1", L"beginsWith=2"}));
    EXPECT_EQ(Names(xml.GetNodes(L"select/option", field)), (std::vector<std::wstring>{L"option=t"}));
    EXPECT_EQ(Names(xml.GetNodes(L"*", field)).size(), 3u);
    EXPECT_EQ(Names(xml.GetNodes(L"validation", field)), std::vector<std::wstring>{});

    // GetElmData leaves its output untouched when nothing matches, so callers can preset a
    // default.
    std::wstring text = L"unchanged";
    EXPECT_FALSE(xml.GetElmData(L"endsWith", field, text));
    EXPECT_EQ(text, L"unchanged");
    ASSERT_TRUE(xml.GetElmData(L"select/option", field, text));
    EXPECT_EQ(text, L"t");
}

TEST_F(XmlTest, ElementTextKeepsWhitespaceAndConcatenatesDescendants)
{
    TXml xml;
    ASSERT_TRUE(xml.Load(Write("doc.xml", kDoc)));
    std::wstring text;
    ASSERT_TRUE(xml.GetElmData(L"jexulvent/zav", nullptr, text));
    EXPECT_EQ(text, L"  TRUE ");
    // The project text is built in document order: "P", the text of b "x", the CDATA "<c>" taken
    // as plain text, the comment dropped, then "y", giving "Px<c>y".
    ASSERT_TRUE(xml.GetElmData(L"jexulvent/project", nullptr, text));
    EXPECT_EQ(text, L"Px<c>y");  // CDATA kept, comment left out

    // An empty path takes the context node itself.
    xmlNode* zav = xml.GetElmNode(L"jexulvent/zav");
    ASSERT_NE(zav, nullptr);
    text.clear();
    ASSERT_TRUE(xml.GetElmData(L"", zav, text));
    EXPECT_EQ(text, L"  TRUE ");
    // An empty path with no context node has nothing to read, so the call fails.
    EXPECT_FALSE(xml.GetElmData(L"", nullptr, text));
}

TEST_F(XmlTest, Attributes)
{
    TXml xml;
    // The attributes cover leading spaces before digits, an entity reference, an empty value, a
    // name that differs only in case, and a non-numeric value.
    ASSERT_TRUE(xml.Load(Write("a.xml", "<r><e n=\"  42abc\" s=\"x &amp; y\" e=\"\" N=\"9\" bad=\"z\"/></r>")));
    xmlNode* e = xml.GetElmNode(L"r/e");
    ASSERT_NE(e, nullptr);

    std::wstring text = L"keep";
    EXPECT_FALSE(xml.GetElmAttr(L"missing", e, text));
    EXPECT_EQ(text, L"keep");
    EXPECT_FALSE(xml.GetElmAttr(L"S", e, text));  // names are case-sensitive
    EXPECT_FALSE(xml.GetElmAttr(L"s", nullptr, text));
    ASSERT_TRUE(xml.GetElmAttr(L"s", e, text));
    // The &amp; entity is decoded to "&".
    EXPECT_EQ(text, L"x & y");
    ASSERT_TRUE(xml.GetElmAttr(L"e", e, text));
    EXPECT_EQ(text, L"");

    // GetElmAttrInt reports found whenever the attribute exists, even when the text is not a
    // number: "z" and "" give 0. "  42abc" gives 42 through the leading-digits rule. A missing
    // attribute returns false and leaves the output at -5.
    const std::tuple<const wchar_t*, bool, int> ints[] = {
        {L"n", true, 42}, {L"N", true, 9}, {L"bad", true, 0}, {L"e", true, 0}, {L"none", false, -5}};
    for (const auto& [name, found, value] : ints) {
        int out = -5;
        EXPECT_EQ(xml.GetElmAttrInt(name, e, out), found) << name;
        EXPECT_EQ(out, value) << name;
    }
}

TEST_F(XmlTest, NothingWithoutADocument)
{
    TXml loaded;
    ASSERT_TRUE(loaded.Load(Write("doc.xml", kDoc)));
    xmlNode* context = loaded.GetElmNode(L"jexulvent/csplist");
    ASSERT_NE(context, nullptr);

    TXml empty;
    // A TXml that never loaded fails every query, even with a context node from another document.
    // It also writes nothing to the log.
    EXPECT_FALSE(empty.GetNodes(L"jexulvent", nullptr).has_value());
    EXPECT_FALSE(empty.GetNodes(L"csp", context).has_value());
    EXPECT_EQ(empty.GetElmNode(L"jexulvent"), nullptr);
    std::wstring text;
    EXPECT_FALSE(empty.GetElmData(L"jexulvent", nullptr, text));
    EXPECT_FALSE(empty.Load(L""));
    EXPECT_TRUE(m_log.empty());
}

TEST_F(XmlTest, ParseErrorNamesLineAndReasonAndNeverReachesStderr)
{
    const std::wstring path = Write("bad.xml", "<jexulvent>\n  <zav>TRUE</zav>\n  <csplist>\n</jexulvent>\n");

    // Watch stderr while loading.
    fflush(stderr);
    const int saved = ::dup(2);
    const fs::path errFile = m_dir / "stderr.txt";
    const int errFd = ::open(errFile.c_str(), O_CREAT | O_WRONLY | O_TRUNC, 0600);
    ::dup2(errFd, 2);
    TXml xml;
    const bool loaded = xml.Load(path);
    fflush(stderr);
    ::dup2(saved, 2);
    ::close(saved);
    ::close(errFd);

    EXPECT_FALSE(loaded);
    EXPECT_EQ(fs::file_size(errFile), 0u);
    const std::wstring expected = L"TXml::LoadFromFile(): parse error at line 4\n";
    EXPECT_EQ(xml.LastError().substr(0, expected.size()), expected);
    EXPECT_GT(xml.LastError().size(), expected.size());  // the parser's reason follows
    EXPECT_NE(xml.LastErrorCode(), 0);
    ASSERT_EQ(m_log.size(), 1u);
    // Only one log line is written per failed load: LastError prefixed with "TXml::Load(): parse
    // error ".
    EXPECT_EQ(m_log[0], L"TXml::Load(): parse error " + xml.LastError());

    // Nothing of an earlier document survives a failed load.
    ASSERT_TRUE(xml.Load(Write("good1.xml", "<jexulvent><zav>1</zav></jexulvent>")));
    EXPECT_FALSE(xml.Load(path));
    EXPECT_EQ(xml.GetElmNode(L"jexulvent/zav"), nullptr);

    // The next load starts clean.
    EXPECT_TRUE(xml.Load(Write("good.xml", "<jexulvent/>")));
    EXPECT_EQ(xml.LastError(), L"");
    EXPECT_EQ(xml.LastErrorCode(), 0);
}

// With no writer set, reports go to TLogFile. Init(1, 0) turns logging on for this one load, and
// Init(0, 0) plus an empty path restore the default before the file is read.
TEST_F(XmlTest, ReportsGoToTheApplicationLogByDefault)
{
    SetConfigLogWriter(nullptr);
    const fs::path logPath = m_dir / "app.log";
    TLogFile* log = GetLogFile();
    log->SetPath(logPath.wstring());
    log->Init(1, 0);
    TXml xml;
    EXPECT_FALSE(xml.Load(Write("bad.xml", "<a>\n<b>\n</a>\n")));
    log->Init(0, 0);
    log->SetPath(L"");
    std::ifstream in(logPath);
    std::string content((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_NE(content.find("> TXml::Load(): parse error TXml::LoadFromFile(): parse error at line 3\n\t\t\t"),
              std::string::npos)
        << content;
}

TEST_F(XmlTest, MissingFileIsAParseError)
{
    TXml xml;
    EXPECT_FALSE(xml.Load((m_dir / "none.xml").wstring()));
    const std::wstring expected = L"TXml::LoadFromFile(): parse error at line 0\n";
    EXPECT_EQ(xml.LastError().substr(0, expected.size()), expected);
    ASSERT_EQ(m_log.size(), 1u);
}

TEST_F(XmlTest, EmptyFileAndDirectoryAreParseErrors)
{
    for (const std::wstring& path : {Write("empty.xml", ""), m_dir.wstring()}) {
        m_log.clear();
        TXml xml;
        EXPECT_FALSE(xml.Load(path));
        // 42 is the length of the prefix, so the line number is left open. It differs between an
        // empty file and a directory.
        EXPECT_EQ(xml.LastError().substr(0, 42), L"TXml::LoadFromFile(): parse error at line ");
        EXPECT_EQ(m_log.size(), 1u);
    }
}

TEST_F(XmlTest, BadPathIsReportedAsAnErrorOfTheOperation)
{
    TXml xml;
    ASSERT_TRUE(xml.Load(Write("doc.xml", kDoc)));
    // A malformed expression gives nullopt rather than an empty list, plus one report in the
    // operation-error format. That report names libxml2 as its source and becomes LastError.
    EXPECT_FALSE(xml.GetNodes(L"jexulvent/[", nullptr).has_value());
    ASSERT_EQ(m_log.size(), 1u);
    const std::wstring prefix = L"TXml::GetNodes()error: kod = 0x";
    EXPECT_EQ(m_log[0].substr(0, prefix.size()), prefix);
    EXPECT_NE(m_log[0].find(L", null\n\nzdroj = libxml2\npopis = "), std::wstring::npos);
    EXPECT_EQ(m_log[0].back(), L'\n');
    EXPECT_EQ(xml.LastError(), m_log[0]);

    // count() evaluates to a number, not a node set, so GetElmNode gives nullptr and writes a
    // second report.
    EXPECT_EQ(xml.GetElmNode(L"count(/jexulvent)"), nullptr);  // not a node set
    ASSERT_EQ(m_log.size(), 2u);
    EXPECT_EQ(m_log[1].substr(0, 31), L"TXml::GetElmNode()error: kod = ");
}

TEST_F(XmlTest, ReportFormat)
{
    TXml xml;
    // The report reads "TXml::" + operation + "error: kod = 0x" + hex code + ", " + description,
    // then "\n\nzdroj = " and "\npopis = ". Each empty argument is written as "null".
    xml.ReportComError(static_cast<std::int32_t>(0x80004005), L"Init()", L"Unspecified error", L"", L"");
    EXPECT_EQ(xml.LastError(),
              L"TXml::Init()error: kod = 0x80004005, Unspecified error\n\nzdroj = null\npopis = null\n");
    EXPECT_EQ(xml.LastErrorCode(), static_cast<std::int32_t>(0x80004005));
    ASSERT_EQ(m_log.size(), 1u);
}

TEST_F(XmlTest, EntitiesAreNotExpandedAndNothingIsFetched)
{
    const std::wstring secret = Write("secret.txt", "SECRET");
    // A listener that would see any attempt to fetch the DTD or an entity.
    const int listener = ::socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_GE(listener, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    ASSERT_EQ(::listen(listener, 4), 0);
    socklen_t len = sizeof addr;
    ::getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len);
    const std::string url = "http://127.0.0.1:" + std::to_string(ntohs(addr.sin_port)) + "/x";

    const std::string doc = "<?xml version=\"1.0\"?>\n"
                            "<!DOCTYPE r SYSTEM \"" +
                            url +
                            ".dtd\" [\n"
                            "  <!ENTITY inner \"INNER\">\n"
                            "  <!ENTITY file SYSTEM \"file://" +
                            fs::path(secret).string() +
                            "\">\n"
                            "  <!ENTITY net SYSTEM \"" +
                            url +
                            ".ent\">\n"
                            "]>\n"
                            "<r a=\"[&inner;]\"><e>a&inner;b</e><f>&file;</f><g>&net;</g></r>\n";
    TXml xml;
    ASSERT_TRUE(xml.Load(Write("ent.xml", doc)));
    // The internal entity reference is dropped rather than expanded ("a" + "b"). The file and
    // network entities give empty text.
    const std::pair<const wchar_t*, const wchar_t*> cases[] = {{L"r/e", L"ab"}, {L"r/f", L""}, {L"r/g", L""}};
    for (const auto& [path, expected] : cases) {
        std::wstring text;
        ASSERT_TRUE(xml.GetElmData(path, nullptr, text)) << path;
        EXPECT_EQ(text, expected) << path;
    }
    std::wstring attr;
    ASSERT_TRUE(xml.GetElmAttr(L"a", xml.GetElmNode(L"r"), attr));
    EXPECT_EQ(attr.find(L"INNER"), std::wstring::npos);

    pollfd pfd{listener, POLLIN, 0};
    // With a zero timeout, poll returns 0 only if no connection is waiting, which shows the parser
    // never tried to fetch the DTD or an entity.
    EXPECT_EQ(::poll(&pfd, 1, 0), 0) << "the parser connected to the network";
    ::close(listener);
}

TEST_F(XmlTest, EntityBombIsRefusedOrLeftUnexpanded)
{
    // Each entity from e1 to e9 holds ten references to the one before it, so e9 would expand to
    // 40 × 10^9 characters.
    std::string doc =
        "<?xml version=\"1.0\"?>\n<!DOCTYPE r [\n<!ENTITY e0 \"xxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxx\">\n";
    for (int i = 1; i < 10; ++i) {
        doc += "<!ENTITY e" + std::to_string(i) + " \"";
        for (int k = 0; k < 10; ++k)
            doc += "&e" + std::to_string(i - 1) + ";";
        doc += "\">\n";
    }
    doc += "]>\n<r>&e9;</r>\n";
    TXml xml;
    // Either outcome passes: a refused load with its single report, or a load that leaves the
    // reference unexpanded.
    if (xml.Load(Write("bomb.xml", doc))) {
        std::wstring text;
        ASSERT_TRUE(xml.GetElmData(L"r", nullptr, text));
        EXPECT_EQ(text, L"");
    } else {
        EXPECT_EQ(m_log.size(), 1u);
    }
}

TEST(LeadingIntTest, DecimalAtTheStart)
{
    // Leading spaces are skipped and one sign is taken. Reading stops at the first non-digit, and
    // out-of-range values clamp to the int limits. Empty or non-numeric text gives 0.
    const std::pair<const wchar_t*, int> cases[] = {{L"12", 12},
                                                    {L"  7x", 7},
                                                    {L"-3", -3},
                                                    {L"+4", 4},
                                                    {L"", 0},
                                                    {L"abc", 0},
                                                    {L"0012", 12},
                                                    {L"99999999999", 2147483647},
                                                    {L"-99999999999", -2147483647 - 1},
                                                    {L"1 2", 1}};
    for (const auto& [text, value] : cases)
        EXPECT_EQ(LeadingInt(text), value) << text;
}

}  // namespace
