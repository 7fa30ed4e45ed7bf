/*
 * Tests the text helpers of jex_common: character-class predicates, case conversion, trimming,
 * substrings, replacement, quoting, joining, key=value parsing, line and field splitting, escaping
 * and printable previews. Most editing functions share one convention: a null buffer with size 0
 * makes them return a new malloc'ed result, which take() frees and turns into an optional. A
 * caller's buffer and its size make them write there instead, even when the source text is that
 * same buffer. In that mode they return null when the result does not fit.
 */
#include <gtest/gtest.h>

#include <vector>

#include "common/src/jex_common.h"
#include "common/src/tests/malloc_result.h"

using jextest::take;

namespace {

// The expected value of calls that return null, compared against take()'s nullopt.
const std::optional<std::string> kNull = std::nullopt;

TEST(CharClassTest, Table)
{
    using Fn = int (*)(const char*);
    // The rows show that an empty or null text counts as all digits, that non-ASCII bytes fail the
    // alnum test, and that the printable class excludes @, & and * while allowing quotes,
    // parentheses, +, =, /, : and ?.
    struct Case {
        Fn fn;
        const char* name;
        const char* text;
        int expected;
    } cases[] = {
        {JEX_IsDigits, "digits", "0123456789", 1},
        {JEX_IsDigits, "digits", "12a", 0},
        {JEX_IsDigits, "digits", "", 1},
        {JEX_IsDigits, "digits", nullptr, 1},
        {JEX_IsUpperAlnum, "upper", "ABZ09", 1},
        {JEX_IsUpperAlnum, "upper", "ABc", 0},
        {JEX_IsAlnum, "alnum", "aZ09", 1},
        {JEX_IsAlnum, "alnum", "a b", 0},
        {JEX_IsAlnum, "alnum", "Plze\xC5\x88", 0},
        {JEX_IsPrintableString, "printable", "Jex a.s. (CZ) 1+1=2, 'x'-y/z:?", 1},
        {JEX_IsPrintableString, "printable", "a@b", 0},
        {JEX_IsPrintableString, "printable", "a&b", 0},
        {JEX_IsPrintableString, "printable", "a*b", 0},
        {JEX_IsAscii, "ascii", "\x01\x7F", 1},
        {JEX_IsAscii, "ascii", "\x80", 0},
        {JEX_IsPrintableAscii, "printascii", " ~", 1},
        {JEX_IsPrintableAscii, "printascii", "\x7F", 0},
        {JEX_IsPrintableAscii, "printascii", "a\tb", 0},
    };
    for (const auto& c : cases)
        EXPECT_EQ(c.fn(c.text), c.expected) << c.name << ": " << (c.text ? c.text : "NULL");
}

TEST(StrEditTest, CaseConversion)
{
    // Non-ASCII bytes pass through unchanged while the ASCII letters are lowered.
    EXPECT_EQ(take(JEX_StrToLower(nullptr, 0, "AbC-\xC5\x88Z")), std::string("abc-\xC5\x88z"));
    EXPECT_EQ(take(JEX_StrToUpper(nullptr, 0, "abc1")), std::string("ABC1"));
    EXPECT_EQ(JEX_StrToUpper(nullptr, 0, nullptr), nullptr);
    char text[] = "MiXeD";
    EXPECT_EQ(JEX_StrToLower(text, sizeof text, text), text);  // in place
    EXPECT_STREQ(text, "mixed");
    char out[4] = {'#', '#', '#', '#'};
    EXPECT_EQ(JEX_StrToUpper(out, 3, "abc"), out);  // no terminator into a caller's buffer
    // The fourth byte keeps its '#', so no zero was written after the three letters.
    EXPECT_EQ(std::string(out, 4), "ABC#");
    // A size of 2 cannot hold the three letters, so the call returns null.
    EXPECT_EQ(JEX_StrToUpper(out, 2, "abc"), nullptr);
}

TEST(StrEditTest, Trim)
{
    // With a null set, trimming removes spaces, tabs, CR and LF; TrimLeft keeps the trailing ones.
    EXPECT_EQ(take(JEX_StrTrimLeft(nullptr, 0, " \t\r\nab c \n", nullptr)), std::string("ab c \n"));
    EXPECT_EQ(take(JEX_StrTrimRight(nullptr, 0, " ab c \r\n", nullptr)), std::string(" ab c"));
    EXPECT_EQ(take(JEX_StrTrim(nullptr, 0, "  ab c  ", nullptr)), std::string("ab c"));
    // A given set replaces the whitespace default, and each of its characters is trimmed from both
    // ends: "xxabxyx" loses "xx" and "xyx".
    EXPECT_EQ(take(JEX_StrTrim(nullptr, 0, "xxabxyx", "xy")), std::string("ab"));
    // An all-whitespace text trims to an empty string, not to null.
    EXPECT_EQ(take(JEX_StrTrim(nullptr, 0, "   ", nullptr)), std::string(""));
    EXPECT_EQ(JEX_StrTrim(nullptr, 0, nullptr, nullptr), nullptr);

    char text[] = "  left  ";
    EXPECT_EQ(JEX_StrTrimLeft(text, sizeof text, text, nullptr), text);
    EXPECT_STREQ(text, "left  ");
    char both[] = "--both--";
    EXPECT_EQ(JEX_StrTrim(both, sizeof both, both, "-"), both);
    EXPECT_STREQ(both, "both");
    char small[3];
    // The 3-byte buffer is too small for the trimmed result here, so the call returns null.
    EXPECT_EQ(JEX_StrTrim(small, sizeof small, " abc ", nullptr), nullptr);
}

TEST(StrEditTest, SubReplaceAndQuote)
{
    // StrSub takes a zero-based start and a length: start 2 and length 3 of "abcdef" give "cde".
    EXPECT_EQ(take(JEX_StrSub(nullptr, 0, "abcdef", 2, 3)), std::string("cde"));
    // A length past the end is cut to what remains.
    EXPECT_EQ(take(JEX_StrSub(nullptr, 0, "abcdef", 4, 10)), std::string("ef"));
    // A start equal to the text's length gives an empty string, and one beyond it gives null.
    EXPECT_EQ(take(JEX_StrSub(nullptr, 0, "abc", 3, 1)), std::string(""));
    EXPECT_EQ(take(JEX_StrSub(nullptr, 0, "abc", 4, 1)), kNull);

    // Matches are replaced left to right without overlap: "aaaa" holds two "aa", giving "bb".
    EXPECT_EQ(take(JEX_StrReplace(nullptr, 0, "aaaa", "aa", "b")), std::string("bb"));
    EXPECT_EQ(take(JEX_StrReplace(nullptr, 0, "a.b.c", ".", "::")), std::string("a::b::c"));
    // An empty search text or a null replacement makes the call return null.
    EXPECT_EQ(take(JEX_StrReplace(nullptr, 0, "abc", "", "x")), kNull);
    EXPECT_EQ(take(JEX_StrReplace(nullptr, 0, "abc", "b", nullptr)), kNull);
    char buf[16] = "x-y-z";
    EXPECT_EQ(JEX_StrReplace(buf, sizeof buf, buf, "-", "--"), buf);  // text may be the buffer
    EXPECT_STREQ(buf, "x--y--z");
    // Tripling each of the four dashes makes 15 characters, which a size of 8 cannot hold.
    EXPECT_EQ(JEX_StrReplace(buf, 8, buf, "-", "---"), nullptr);

    // The find table ends at its null entry, and the replacement table is read in step with it.
    const char* finds[] = {"&", "<", nullptr};
    const char* repls[] = {"&amp;", "&lt;"};
    EXPECT_EQ(take(JEX_StrReplaceTable(nullptr, 0, "a<b&c", finds, repls)), std::string("a&lt;b&amp;c"));

    EXPECT_EQ(take(JEX_StrEnclose(nullptr, 0, "abc", "'")), std::string("'abc'"));
    // StrDouble doubles each quote without enclosing the text; StrQuote doubles the quotes and
    // also encloses the text.
    EXPECT_EQ(take(JEX_StrDouble(nullptr, 0, "it's 'x'", "'")), std::string("it''s ''x''"));
    EXPECT_EQ(take(JEX_StrQuote(nullptr, 0, "say \"hi\"", "\"")), std::string("\"say \"\"hi\"\"\""));
    EXPECT_EQ(take(JEX_StrQuote(nullptr, 0, nullptr, "\"")), kNull);
    EXPECT_EQ(take(JEX_StrReverse(nullptr, 0, "abc")), std::string("cba"));
}

TEST(StrEditTest, Join)
{
    struct Case {
        const char *first, *sep, *second;
        std::string expected;
    } cases[] = {
        {"a", ", ", "b", "a, b"}, {"", ", ", "b", "b"},     {"a", ", ", "", "a"},
        {"a", "", "b", "ab"},     {nullptr, ",", "b", "b"},
    };
    // The separator is dropped when either side is empty or null, so no leading or trailing
    // separator appears.
    for (const auto& c : cases)
        EXPECT_EQ(take(JEX_StrJoin(nullptr, 0, c.first, c.sep, c.second)), c.expected);
    char buf[12] = "one";
    EXPECT_EQ(JEX_StrJoin(buf, sizeof buf, buf, "+", "two"), buf);  // appends in place
    EXPECT_STREQ(buf, "one+two");
    // "one+two+three" has 13 characters, which cannot fit in 12 bytes, so the call fails and buf
    // keeps its earlier text.
    EXPECT_EQ(JEX_StrJoin(buf, sizeof buf, buf, "+", "three"), nullptr);
    EXPECT_STREQ(buf, "one+two");
}

TEST(StrEditTest, ParseKeyValue)
{
    struct Case {
        const char* line;
        char sep;
        int result;
        std::string key, value;
    } cases[] = {
        {"  Name \t=  \"Jan Novak\" \r\n", '=', 1, "Name", "Jan Novak"},
        {"a=b", '=', 1, "a", "b"},
        {"a = \"", '=', 1, "a", "\""},  // a single quote stays
        {"a=", '=', 1, "a", ""},
        {"Type: x", ':', 1, "Type", "x"},
        {"  =value", '=', 0, "", ""},  // nothing before the separator
        {"novalue", '=', 0, "", ""},
    };
    for (const auto& c : cases) {
        // Both outputs start as junk, so each row shows they are overwritten, with empty texts on
        // failure.
        char key[64] = "junk", value[64] = "junk";
        // The rows show that blanks, tabs and CR/LF around key and value are stripped, and that
        // one pair of enclosing double quotes is removed from the value.
        EXPECT_EQ(JEX_ParseKeyValue(key, sizeof key, value, sizeof value, c.line, c.sep), c.result) << c.line;
        EXPECT_EQ(std::string(key), c.key) << c.line;
        EXPECT_EQ(std::string(value), c.value) << c.line;
    }
    char key[2], value[64];
    // The key "long" needs more than a two-byte buffer, so parsing fails.
    EXPECT_EQ(JEX_ParseKeyValue(key, sizeof key, value, sizeof value, "long=v", '='), 0);
}

TEST(StrEditTest, NextLineAndField)
{
    const char* text = "one\r\ntwo\n\nthree\r";
    const char* cursor = text;
    std::vector<std::string> lines;
    // StrNextLine returns each line without its LF or CRLF ending, advances the cursor past it,
    // and returns null once the text is used up.
    while (auto line = take(JEX_StrNextLine(nullptr, 0, &cursor)))
        lines.push_back(*line);
    // A lone CR at the end is not a line ending and stays in the last line; the empty line between
    // two LFs is kept.
    EXPECT_EQ(lines, (std::vector<std::string>{"one", "two", "", "three\r"}));
    EXPECT_EQ(*cursor, '\0');
    EXPECT_EQ(JEX_StrNextLine(nullptr, 0, nullptr), nullptr);

    char small[3];
    cursor = "long\nx";
    EXPECT_EQ(JEX_StrNextLine(small, sizeof small, &cursor), nullptr);
    EXPECT_STREQ(cursor, "long\nx");  // not advanced past a line it could not deliver

    // Field numbers count from 1, and the separator may be several characters long.
    EXPECT_EQ(take(JEX_StrField(nullptr, 0, "a::b::c", "::", 2)), std::string("b"));
    EXPECT_EQ(take(JEX_StrField(nullptr, 0, "a::b::c", "::", 3)), std::string("c"));
    EXPECT_EQ(take(JEX_StrField(nullptr, 0, "a,,c", ",", 2)), std::string(""));
    // A number past the last field, field 0 or an empty separator all give null.
    EXPECT_EQ(take(JEX_StrField(nullptr, 0, "a,b", ",", 3)), kNull);
    EXPECT_EQ(take(JEX_StrField(nullptr, 0, "a,b", ",", 0)), kNull);
    EXPECT_EQ(take(JEX_StrField(nullptr, 0, "a,b", "", 1)), kNull);
}

TEST(StrEditTest, Escapes)
{
    // Each regex metacharacter, the backslash included, gets a backslash prefix.
    EXPECT_EQ(take(JEX_RegexEscape("a\\b^$.[]|()?*+{}z")),
              std::string("a\\\\b\\^\\$\\.\\[\\]\\|\\(\\)\\?\\*\\+\\{\\}z"));
    // Existing entities are escaped again, so "&amp;" becomes "&amp;amp;"; quotes, slashes and
    // backslashes become numeric references.
    EXPECT_EQ(take(JEX_XmlEscape("<a href=\"x\">'&amp;'/\\</a>")),
              std::string("&lt;a href=&quot;x&quot;&gt;&#39;&amp;amp;&#39;&#47;&#92;&lt;&#47;a&gt;"));
    EXPECT_EQ(take(JEX_XmlEscape(nullptr)), kNull);
}

TEST(StrEditTest, Printable)
{
    // Texts longer than 79 characters are cut to 76 and marked with three dots, 79 characters in
    // all.
    auto cut = take(JEX_StrPrintable(std::string(100, 'a').c_str()));
    ASSERT_TRUE(cut);
    EXPECT_EQ(*cut, std::string(76, 'a') + "...");
    // Exactly 79 characters pass unchanged.
    EXPECT_EQ(take(JEX_StrPrintable(std::string(79, 'b').c_str())), std::string(79, 'b'));
    // Tab, |, backslash, DEL and each non-ASCII byte are replaced one for one by '?'.
    EXPECT_EQ(take(JEX_StrPrintable("a\tb|c\\d\xC5\x88\x7F")), std::string("a?b?c?d???"));
}

}  // namespace
