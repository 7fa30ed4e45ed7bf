#include <gtest/gtest.h>

#include "app/html/HtmlResources.h"
#include "app/html/HtmlText.h"
#include "app/html/THtmlExt.h"
#include "platform/win_module.h"

#include <filesystem>
#include <fstream>
#include <sstream>

namespace {

TEST(HtmlEscape, EscapesOnceAndBreaksLines)
{
    // The ampersand is escaped even when it already starts an entity. CRLF and LF each become a br
    // tag while a lone CR stays. Both kinds of quote are left as they are, and empty input stays
    // empty.
    const struct {
        std::wstring in, out;
    } cases[] = {
        {L"a & b < c > d", L"a &amp; b &lt; c &gt; d"},
        {L"&amp;", L"&amp;amp;"},
        {L"one\r\ntwo\nthree\rfour", L"one<br>two<br>three\rfour"},
        {L"\"quotes\" 'stay'", L"\"quotes\" 'stay'"},
        {L"", L""},
    };
    for (const auto& c : cases) {
        std::wstring t = c.in;
        HtmlEscape(t);
        EXPECT_EQ(t, c.out);
    }
}

TEST(JsonQuote, MakesAStringLiteralThatCannotBreakOut)
{
    EXPECT_EQ(JsonQuote(L"plain"), "\"plain\"");
    EXPECT_EQ(JsonQuote(L"a\"b\\c"), "\"a\\\"b\\\\c\"");
    EXPECT_EQ(JsonQuote(L"\n\t\x01"), "\"\\u000a\\u0009\\u0001\"");
    EXPECT_EQ(JsonQuote(L"\u2028\u2029"), "\"\\u2028\\u2029\"");
    // The slash is not escaped, so </script> passes through unchanged; U+2028 and U+2029 above are
    // escaped.
    EXPECT_EQ(JsonQuote(L"</script>"), "\"</script>\"");
    EXPECT_EQ(JsonQuote(L"\u010d"), "\"\\u010d\"");
    EXPECT_EQ(JsonQuote(L"\U0001F600"), "\"\\ud83d\\ude00\"");
}

TEST(PercentEncoding, PathsRoundTrip)
{
    // Space and # are percent-encoded while slashes stay. Non-ASCII characters are encoded as
    // their UTF-8 bytes in uppercase hex, so U+010D gives %C4%8D.
    EXPECT_EQ(PercentEncodePath(L"/opt/My Apps/jex#1/prog"), L"/opt/My%20Apps/jex%231/prog");
    EXPECT_EQ(PercentEncodePath(L"/a/\u010d"), L"/a/%C4%8D");
    EXPECT_EQ(PercentDecode(L"/opt/My%20Apps/jex%231/%C4%8D"), L"/opt/My Apps/jex#1/\u010d");
    // A percent sign without two hex digits after it is kept as it is, both at the end of the text
    // and before non-hex characters.
    EXPECT_EQ(PercentDecode(L"100%"), L"100%");
    EXPECT_EQ(PercentDecode(L"%zz"), L"%zz");
}

TEST(Wtoi, ParsesLikeTheCRuntime)
{
    const struct {
        std::wstring in;
        int out;
    } cases[] = {{L"12abc", 12}, {L"  -7", -7}, {L"", 0}, {L"x1", 0}, {L"+3", 3}, {L"99999999999", 2147483647}};
    for (const auto& c : cases)
        EXPECT_EQ(WtoiLike(c.in), c.out) << std::string(c.in.begin(), c.in.end());
}

TEST(Resources, EveryPageFileIsCompiledIn)
{
    namespace fs = std::filesystem;
    // The page files lie in a pages directory beside the test source directory.
    const fs::path pages = fs::path(JEX_TEST_SOURCE_DIR).parent_path() / "pages";
    int count = 0;
    for (const auto& entry : fs::directory_iterator(pages)) {
        const std::string name = entry.path().filename().string();
        // Build, package and Markdown files are not pages. Neither are dot files or entries that
        // are not regular files, so all of these are skipped.
        const bool nodeOrBuildFile = name == "CMakeLists.txt" || name.rfind("package", 0) == 0 ||
                                     (name.size() > 3 && name.compare(name.size() - 3, 3, ".md") == 0);
        if (!entry.is_regular_file() || nodeOrBuildFile || name[0] == '.')
            continue;
        const HtmlResource* r = FindHtmlResource(std::wstring(name.begin(), name.end()));
        ASSERT_NE(r, nullptr) << name;
        std::ifstream in(entry.path(), std::ios::binary);
        std::stringstream s;
        s << in.rdbuf();
        EXPECT_EQ(std::string(reinterpret_cast<const char*>(r->data), r->size), s.str()) << name;
        ++count;
    }
    // Equal counts mean the compiled-in resources hold no page without a matching file on disk.
    EXPECT_EQ(static_cast<std::size_t>(count), AllHtmlResources().size());
    // Test and tool files stay out; names compare without regard to case.
    EXPECT_EQ(FindHtmlResource(L"harness.js"), nullptr);
    EXPECT_EQ(FindHtmlResource(L"package.json"), nullptr);
    EXPECT_NE(FindHtmlResource(L"HOME.HTM"), nullptr);
    EXPECT_EQ(HtmlResourceMimeType(L"HOME.HTM"), "text/html");
    EXPECT_EQ(HtmlResourceMimeType(L"common.js"), "text/javascript");
    EXPECT_EQ(HtmlResourceMimeType(L"jex-logo.jpg"), "image/jpeg");
}

TEST(Resources, UrlsLieUnderTheProgramsPath)
{
    const std::wstring base = L"res://" + PercentEncodePath(win::ModulePath());
    EXPECT_EQ(ResourceBaseUrl(), base);
    EXPECT_EQ(MakeResUrl(L"home.htm"), base + L"/home.htm");
    EXPECT_EQ(PageFromResUrl(base + L"/home.htm"), L"home.htm");
    // Everything from the question mark on is dropped from the page name.
    EXPECT_EQ(PageFromResUrl(base + L"/action=request_sc?SC=1"), L"action=request_sc");
    EXPECT_EQ(PageFromResUrl(L"res:///elsewhere/prog/home.htm"), L"");
    // A different path, or a base not followed by a slash, yields no page. The bare base is not
    // treated as an own URL either.
    EXPECT_EQ(PageFromResUrl(base + L"x/home.htm"), L"");
    EXPECT_TRUE(IsOwnResUrl(base + L"/URL_REQ_QC"));
    EXPECT_FALSE(IsOwnResUrl(L"https://example.org" + base + L"/URL_REQ_QC"));
    EXPECT_FALSE(IsOwnResUrl(base));
}

}  // namespace
