/*
 * Tests the framework's utility functions: Base64 and hex encoding, charset conversion by iconv
 * names, system error texts, container name building and splitting, version comparison, day
 * counting, local date parsing and formatting, case-blind search, the constant algorithm and
 * mechanism tables, and the option word of the GlobalOpts singleton. ErrorOf and MessageOf run a
 * callable and report the DuzERA2Exception it throws, so failures can be checked inline. The time
 * tests pin TZ in a fixture and restore it afterwards, and the options test saves and restores the
 * singleton's flags, since both are process-wide state.
 */
#include <cstdlib>
#include <ctime>

#include "pki/src/framework/DuzERA2Exception.h"
#include "pki/src/framework/GlobalOpts.h"
#include "pki/src/framework/Tables.h"
#include "pki/src/framework/Utils.h"
#include "pki/src/tests/LoggingTest.h"

using namespace DuzERA2Lib;

namespace {

int ErrorOf(const std::function<void()>& fn)
{
    // Only DuzERA2Exception is caught; any other exception leaves the helper. A call that returns
    // gives 0.
    try {
        fn();
    } catch (const DuzERA2Exception& e) {
        return e.GetErrorNumber();
    }
    return 0;
}

std::wstring MessageOf(const std::function<void()>& fn)
{
    // "(no throw)" marks a call that returned, so it cannot be confused with an empty message.
    try {
        fn();
    } catch (const DuzERA2Exception& e) {
        return e.GetMessage();
    }
    return L"(no throw)";
}

TEST(Base64Test, EncodeLineModes)
{
    std::string out;
    // The return value is the number of characters produced: 3 bytes give 4.
    EXPECT_EQ(4, Base64Encode(reinterpret_cast<const unsigned char*>("abc"), 3, out, 0));
    EXPECT_EQ("YWJj", out);

    const ByteVector b57(57, 'A'), b58(58, 'A');
    struct Case {
        const ByteVector* data;
        int mode;
        std::size_t length;
        std::size_t breakAt;  // npos: none
        const char* sep;
    };
    // 57 bytes make exactly 76 characters, and mode 1 adds no break after that single full line.
    // 58 bytes make 80 characters: mode 1 breaks after 76 with "\r\n" (82 in all), modes 2 and 7
    // break with "\n" (81), and mode 0 never breaks (80).
    const Case cases[] = {
        {&b57, 1, 76, std::string::npos, ""},
        {&b58, 1, 82, 76, "\r\n"},
        {&b58, 2, 81, 76, "\n"},
        {&b58, 7, 81, 76, "\n"},
        {&b58, 0, 80, std::string::npos, ""},
    };
    for (const Case& c : cases) {
        std::string text;
        // The returned count equals the length of the text written, breaks included.
        const int n = Base64Encode(*c.data, text, c.mode);
        EXPECT_EQ(static_cast<int>(c.length), n) << c.mode;
        EXPECT_EQ(c.length, text.size());
        EXPECT_EQ(c.breakAt, text.find_first_of("\r\n")) << c.mode;
        if (c.breakAt != std::string::npos) {
            EXPECT_EQ(c.sep, text.substr(c.breakAt, std::string(c.sep).size()));
        }
    }
}

TEST(Base64Test, EncodeAppendsAndRejects)
{
    std::string out = "prefix:";
    // The encoder appends to out instead of replacing it.
    Base64Encode(ByteVector{'a', 'b', 'c'}, out, 0);
    EXPECT_EQ("prefix:YWJj", out);
    // A null input throws 102 with the message "in = NULL"; an empty vector throws with "len = 0".
    EXPECT_EQ(102, ErrorOf([] {
                  std::string s;
                  Base64Encode(nullptr, 3, s, 0);
              }));
    EXPECT_EQ(L"in = NULL", MessageOf([] {
                  std::string s;
                  Base64Encode(nullptr, 3, s, 0);
              }));
    EXPECT_EQ(L"len = 0", MessageOf([] {
                  std::string s;
                  Base64Encode(ByteVector{}, s, 0);
              }));
}

TEST(Base64Test, DecodeRules)
{
    ByteVector out{0x01};
    // CR and LF are skipped, the return is the number of decoded bytes, and those bytes go after
    // the 0x01 already present.
    EXPECT_EQ(3, Base64Decode(std::string("YW\r\nJj"), out));
    EXPECT_EQ((ByteVector{0x01, 'a', 'b', 'c'}), out);
    ByteVector empty;
    EXPECT_EQ(0, Base64Decode(std::string(), empty));
    EXPECT_TRUE(empty.empty());
    EXPECT_EQ(102, ErrorOf([] {
                  ByteVector v;
                  Base64Decode(static_cast<const char*>(nullptr), v);
              }));
    // Three characters, short of a whole group of four, throw 106; a single character throws with
    // an empty message.
    EXPECT_EQ(106, ErrorOf([] {
                  ByteVector v;
                  Base64Decode(std::string("YWJ"), v);
              }));
    EXPECT_EQ(L"", MessageOf([] {
                  ByteVector v;
                  Base64Decode(std::string("Y"), v);
              }));
    ByteVector padded;
    // Decoding ends at the "==" padding, so the trailing text is ignored and one byte results.
    EXPECT_EQ(1, Base64Decode(std::string("YQ==garbage"), padded));
    EXPECT_EQ((ByteVector{'a'}), padded);
}

TEST(HexTest, GroupsAndSeparators)
{
    const unsigned char b[] = {0x0A, 0xFF, 0x00, 0x7B};
    // The third argument is bytes per group: 1 puts the separator between every byte, 0 means no
    // grouping, and a null separator joins groups directly. With 4 bytes per group all four bytes
    // form one group, so "-" never appears.
    EXPECT_EQ("0a:ff", BytesToHex(b, 2, 1, ":"));
    EXPECT_EQ("0aff007b", BytesToHex(b, 4, 0, ":"));
    EXPECT_EQ("0aff007b", BytesToHex(b, 4, 2, nullptr));
    EXPECT_EQ("0aff 007b", BytesToHex(b, 4, 2, " "));
    EXPECT_EQ("0aff007b", BytesToHex(b, 4, 4, "-"));
    EXPECT_EQ("", BytesToHex(b, 0, 1, ":"));
    // The first match wins, so the duplicate at index 2 is not reported; no match gives -1.
    EXPECT_EQ(1, FindBytesIndex({{1}, {2, 3}, {2, 3}}, {2, 3}));
    EXPECT_EQ(-1, FindBytesIndex({{1}}, {2}));
    unsigned char r[] = {1, 2, 3};
    // Reversed in place: {1, 2, 3} becomes {3, 2, 1}.
    ReverseBytes(r, 3);
    EXPECT_EQ(3, r[0]);
    EXPECT_EQ(1, r[2]);
    // Conversion stops at the embedded NUL although the string holds 5 bytes.
    EXPECT_EQ((ByteVector{'a', 'b'}), StringToBytes(std::string("ab\0cd", 5)));
    // SHA-256("abc")
    EXPECT_EQ("ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad", [] {
        const ByteVector d = HashBytes(ByteVector{'a', 'b', 'c'}, 3);
        return BytesToHex(d.data(), d.size(), 0, nullptr);
    }());
}

TEST(ConversionTest, ToWideRules)
{
    // Empty input, a null pointer and an unknown charset all give an empty string rather than an
    // exception.
    EXPECT_EQ(L"", ConvertToWString("", "UTF-8"));
    EXPECT_EQ(L"", ConvertToWString(static_cast<const char*>(nullptr), "UTF-8"));
    EXPECT_EQ(L"", ConvertToWString("abc", "NO-SUCH-CHARSET"));
    EXPECT_EQ(L"\u017elu\u0165ou\u010dk\u00fd", ConvertToWString("\xC5\xBElu\xC5\xA5ou\xC4\x8Dk\xC3\xBD", "UTF-8"));
    EXPECT_EQ(L"\u017e", ConvertToWString("\x9E", "CP1250"));
    // A buffer with a length stops at its first NUL; length 0 means up to it.
    EXPECT_EQ(L"ab", ConvertToWString("ab\0cd", 5, "UTF-8"));
    EXPECT_EQ(L"ab", ConvertToWString("abcd", 2, "UTF-8"));
    // Bytes that are not valid UTF-8 give an empty result, not a partial one.
    EXPECT_EQ(L"", ConvertToWString("\xFF\xFE", "UTF-8"));
    EXPECT_EQ(L"42", NumberToWString(42));
    EXPECT_EQ(L"-42", NumberToWString(-42));
}

TEST(ConversionTest, FromWideSizedForTheWorstCase)
{
    // Three bytes per character in UTF-8: once too large for the output.
    const std::wstring euros(100, L'\u20AC');
    // Each euro sign takes three bytes, so 100 need 300, and converting back restores the text.
    const std::string utf8 = ConvertFromWString(euros, "UTF-8");
    EXPECT_EQ(300u, utf8.size());
    EXPECT_EQ(euros, ConvertToWString(utf8, "UTF-8"));
    const std::wstring emoji = L"\U0001F600\U0001F600";
    // Characters above U+FFFF come out as four bytes each.
    EXPECT_EQ("\xF0\x9F\x98\x80\xF0\x9F\x98\x80", ConvertFromWString(emoji, "UTF-8"));
    EXPECT_EQ("\x9E", ConvertFromWString(L"\u017e", "CP1250"));
    // A character CP1250 cannot represent empties the whole result, as do an unknown charset and a
    // null pointer.
    EXPECT_EQ("", ConvertFromWString(L"\u4e2d", "CP1250"));
    EXPECT_EQ("", ConvertFromWString(L"abc", "NO-SUCH-CHARSET"));
    EXPECT_EQ("", ConvertFromWString(static_cast<const wchar_t*>(nullptr), "UTF-8"));
}

TEST(ConversionTest, WholeConverterOutputAndIconvNames)
{
    // Zero bytes of a wide target stay in the result.
    EXPECT_EQ(std::string("a\0b\0", 4), ConvertFromWString(L"ab", "UTF-16LE"));
    // An empty name is iconv's own: the locale's codeset (ASCII in the C locale).
    EXPECT_EQ("abc", ConvertFromWString(L"abc", ""));
    EXPECT_EQ(L"abc", ConvertToWString("abc", ""));
    // The sized overload also gives empty for a null buffer and for a null charset name.
    EXPECT_EQ(L"", ConvertToWString(static_cast<const char*>(nullptr), 3, "UTF-8"));
    EXPECT_EQ(L"", ConvertToWString("abc", 3, nullptr));
}

class SystemErrorTest : public PkiTest::LoggingTest { };

TEST_F(SystemErrorTest, TextsAndMissingText)
{
    AttachHost();
    // Code 0 gives an empty string; known codes give the exact system text.
    EXPECT_EQ("", GetLastErrorAsString(0));
    EXPECT_EQ("Access is denied.", GetLastErrorAsString(5));
    EXPECT_EQ(L"Keyset does not exist", GetLastErrorAsWString(0x80090016));
    // The host is cleared so only the unknown code's line is looked for: that code gives an empty
    // string and a line under 3 with the code in lower-case hex.
    PkiTest::Host::Get().Reset();
    EXPECT_EQ("", GetLastErrorAsString(0x1234abcd));
    EXPECT_TRUE(
        PkiTest::Host::Get().Has(3, L"GetLastErrorAsString(): Can not get system error msg for code: 0x1234abcd"));
}

TEST(ContainerNameTest, MakeAndSplit)
{
    const std::wstring prefix = L"\\\\.\\";
    EXPECT_EQ(prefix + L"Reader 1\\Cont", MakeFullContainerName(L"Reader 1", L"Cont"));
    // A container already starting with the prefix is returned unchanged and the reader is
    // ignored; an empty reader leaves the container bare.
    EXPECT_EQ(prefix + L"R\\C", MakeFullContainerName(L"Other", prefix + L"R\\C"));
    EXPECT_EQ(L"Cont", MakeFullContainerName(L"", L"Cont"));
    EXPECT_EQ(L"", MakeReaderPrefix(L""));
    // A name holding the prefix after other text, here "x", also comes back unchanged.
    EXPECT_EQ(L"x" + prefix + L"R", MakeReaderPrefix(L"x" + prefix + L"R"));

    struct Case {
        std::wstring full, reader, container;
    };
    // Trailing backslashes are dropped, inner ones stay in the container, a name without the
    // prefix is all container, and a reader alone leaves the container empty.
    const Case cases[] = {
        {prefix + L"Reader 1\\Cont\\", L"Reader 1", L"Cont"},
        {L"Cont", L"", L"Cont"},
        {prefix + L"Reader 1", L"Reader 1", L""},
        {prefix + L"R\\a\\b\\\\", L"R", L"a\\b"},
        {L"", L"", L""},
    };
    for (const Case& c : cases) {
        // Both outputs start as "old" to show that each case overwrites them, even with empty
        // strings.
        std::wstring reader = L"old", container = L"old";
        SplitFullContainerName(c.full, reader, container);
        EXPECT_EQ(c.reader, reader);
        EXPECT_EQ(c.container, container);
    }
}

TEST(VersionTest, ParseAndCompare)
{
    EXPECT_EQ((std::vector<int>{1, 2, 0}), ParseVersion("1.2.0"));
    // "2.x.5" gives {2, 0, 0}: the part that is not a number and the part after it both come out
    // as 0. The empty string gives a single 0.
    EXPECT_EQ((std::vector<int>{2, 0, 0}), ParseVersion("2.x.5"));
    EXPECT_EQ((std::vector<int>{0}), ParseVersion(""));
    struct Case {
        const char* a;
        const char* b;
        bool lower;
    };
    const Case cases[] = {
        {"1.2", "1.2.0", true}, {"1.2.0", "1.2", false},  {"1.10", "1.9", false}, {"1.9", "1.10", true},
        {"2.63", "2.64", true}, {"2.100", "2.64", false}, {"3.0", "3.0", false},
    };
    for (const Case& c : cases)
        EXPECT_EQ(c.lower, IsVersionLower(c.a, c.b)) << c.a << " vs " << c.b;
}

TEST(TimeTest, DaysBetweenFloors)
{
    // The day count is floored, not truncated: 36 hours forward is 1, 36 hours back is -1.5 and
    // gives -2, and one second back gives -1.
    EXPECT_EQ(1, DaysBetween(0, 36 * 3600));
    EXPECT_EQ(-2, DaysBetween(36 * 3600, 0));
    EXPECT_EQ(0, DaysBetween(100, 100));
    EXPECT_EQ(-1, DaysBetween(1, 0));
    EXPECT_EQ(1, DaysBetween(0, 86400));
}

class LocalTimeTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // TZ may be unset or set to empty; hadTz keeps the two apart so TearDown restores the
        // exact state.
        const char* tz = std::getenv("TZ");
        saved = tz ? tz : "";
        hadTz = tz != nullptr;
        setenv("TZ", "Europe/Prague", 1);
        // tzset makes the C library read the new TZ before any local time conversion.
        tzset();
    }
    void TearDown() override
    {
        if (hadTz)
            setenv("TZ", saved.c_str(), 1);
        else
            unsetenv("TZ");
        // Called after restoring, so later tests see the original zone.
        tzset();
    }
    std::string saved;
    bool hadTz = false;
};

TEST_F(LocalTimeTest, ParseDateTimeGivesLocalMidnightDayFirst)
{
    // 5 July 2023 00:00 CEST = 4 July 22:00 UTC.
    EXPECT_EQ(1688508000, ParseDateTime(L"valid until 05/07/2023 23:59:59 GMT, see"));
    // The date must be day first with slashes and followed by a time: an ISO date or a date alone
    // gives -1. The time of day is ignored, so 23:59:59 and 12:00:00 both yield local midnight.
    EXPECT_EQ(-1, ParseDateTime(L"2023-07-05"));
    EXPECT_EQ(-1, ParseDateTime(L"05/07/2023"));
    // Winter: 1 January 2024 00:00 CET.
    EXPECT_EQ(1704063600, ParseDateTime(L"01/01/2024 12:00:00"));
}

TEST_F(LocalTimeTest, FormatTimeStyles)
{
    const std::int64_t t = 1688592896;  // 2023-07-05 21:34:56 UTC
    // false shows the time in UTC; the fourth argument is a locale name, empty here.
    EXPECT_EQ("05.07.2023 21:34:56", FormatTime(t, false, "short", ""));
    EXPECT_EQ("2023-07-05", FormatTime(t, false, "date", ""));
    EXPECT_EQ("05.07.2023", FormatTime(t, false, "date2", ""));
    // An unrecognised style falls back to the compact digits form.
    EXPECT_EQ("20230705213456", FormatTime(t, false, "other", ""));
    // true switches to local time: Prague is two hours ahead in July, so 21:34:56 becomes
    // 23:34:56.
    EXPECT_EQ("05.07.2023 23:34:56", FormatTime(t, true, "short", ""));
    // "C" has no ".UTF-8" variant here: the C names stay.
    EXPECT_EQ("Wednesday 05. July 2023 21:34:56", FormatTime(t, false, "long", "C"));
    // This overload takes the style before the local flag; at this hour both UTC and local fall on
    // the same day.
    EXPECT_EQ("05.07.2023", FormatTime(t, "date2", true));
}

TEST(SearchTest, FindNoCase)
{
    // The result is the match's index: "starcos" is found at 4. An empty needle matches at 0, and
    // a needle longer than the text gives -1.
    EXPECT_EQ(4, FindNoCase(L"Jex STARCOS 3.7", L"starcos"));
    EXPECT_EQ(0, FindNoCase(L"abc", L""));
    EXPECT_EQ(-1, FindNoCase(L"ab", L"abc"));
    EXPECT_EQ(-1, FindNoCase(L"abc", L"x"));
    // Case folding covers accented letters too, so the lower-case word is found at index 2.
    EXPECT_EQ(2, FindNoCase(L"m\u00e1\u017dLUŤOUČKÝ", L"\u017elu\u0165ou\u010dk\u00fd"));
    EXPECT_EQ(3, FindNoCaseA("eOP2v1 CZE", "2V1"));
    EXPECT_EQ(0, CompareNoCaseA("SorvatCSP", "sorvatcsp"));
    EXPECT_EQ(0, CompareNoCase(L"\u017dLUŤOUČKÝ", L"\u017elu\u0165ou\u010dk\u00fd"));
    // The sign follows case-blind order: "a" sorts before "B".
    EXPECT_LT(CompareNoCase(L"a", L"B"), 0);
}

// ---- tables ----

TEST(TablesTest, CngAlgorithmTable)
{
    const auto& table = CngAlgorithmTable();
    // The table has 27 rows in a fixed order, starting with four plain hashes and ending with DSA.
    // Every row has an empty oid and class -1.
    ASSERT_EQ(27u, table.size());
    const char* hashes[] = {"SHA256", "SHA384", "SHA512", "SHA1"};
    for (int i = 0; i < 4; ++i)
        EXPECT_EQ(hashes[i], table[i].name);
    EXPECT_EQ("DSA", table[26].name);
    for (const auto& r : table) {
        EXPECT_EQ("", r.oid);
        EXPECT_EQ(-1, r.algClass);
        EXPECT_LE(r.minBits, r.maxBits) << r.name;
    }
    ASSERT_NE(nullptr, FindCngAlgorithm("ECDH_P256"));
    EXPECT_EQ(256, FindCngAlgorithm("ECDH_P256")->maxBits);
    EXPECT_EQ(256, FindCngAlgorithm("ECDSA_P256")->minBits);
    EXPECT_EQ(16384, FindCngAlgorithm("RSA")->maxBits);
    // Lookup by name is case-sensitive, so "rsa" is not found.
    EXPECT_EQ(nullptr, FindCngAlgorithm("rsa"));
    EXPECT_EQ("HMAC-SHA256", table[4].name);

    // The rsassaPss record is kept outside the table and, unlike its rows, carries an oid and
    // class 1, with maxBits 0.
    const auto& pss = RsassaPssRecord();
    EXPECT_EQ("rsassaPss", pss.name);
    EXPECT_EQ("1.2.840.113549.1.1.10", pss.oid);
    EXPECT_EQ(0, pss.maxBits);
    EXPECT_EQ(1, pss.algClass);
}

TEST(TablesTest, EveryRowOfTheConstantLists)
{
    struct Row {
        const char* name;
        int minBits, maxBits;
    };
    const Row rows[] = {
        {"SHA256", 256, 256},      {"SHA384", 384, 384},      {"SHA512", 512, 512},      {"SHA1", 160, 160},
        {"HMAC-SHA256", 256, 256}, {"HMAC-SHA384", 384, 384}, {"HMAC-SHA512", 512, 512}, {"HMAC-SHA1", 160, 160},
        {"MD2", 128, 128},         {"MD4", 128, 128},         {"MD5", 128, 128},         {"HMAC-MD2", 128, 128},
        {"HMAC-MD4", 128, 128},    {"HMAC-MD5", 128, 128},    {"AES", 128, 256},         {"AES-CMAC", 128, 256},
        {"AES-GMAC", 128, 256},    {"RSA", 512, 16384},       {"ECDSA", 256, 521},       {"ECDSA_P256", 256, 256},
        {"ECDSA_P384", 384, 384},  {"ECDSA_P521", 521, 521},  {"ECDH", 256, 521},        {"ECDH_P256", 256, 256},
        {"ECDH_P384", 384, 384},   {"ECDH_P521", 521, 521},   {"DSA", 512, 3072},
    };
    const auto& table = CngAlgorithmTable();
    // The comparison goes row by row, so reordering the table fails here even with the same names.
    ASSERT_EQ(std::size(rows), table.size());
    for (std::size_t i = 0; i < table.size(); ++i) {
        EXPECT_EQ(rows[i].name, table[i].name) << i;
        EXPECT_EQ(rows[i].minBits, table[i].minBits) << rows[i].name;
        EXPECT_EQ(rows[i].maxBits, table[i].maxBits) << rows[i].name;
    }

    const std::vector<std::pair<int, std::string>> digests = {{257, "md4"},    {4, "md5"},      {64, "Sha1"},
                                                              {672, "Sha256"}, {673, "Sha384"}, {674, "Sha512"}};
    ASSERT_EQ(digests.size(), DigestNameMap().size());
    for (std::size_t i = 0; i < digests.size(); ++i) {
        EXPECT_EQ(digests[i].first, DigestNameMap()[i].nid);
        EXPECT_EQ(digests[i].second, DigestNameMap()[i].hashName);
    }

    using List = std::vector<std::pair<std::string, std::uint32_t>>;
    // ASSERT inside the lambda returns only from the lambda, so a size mismatch ends that list's
    // check and the test goes on with the next list.
    auto same = [](const List& expected, const std::vector<OidMechanism>& actual) {
        ASSERT_EQ(expected.size(), actual.size());
        for (std::size_t i = 0; i < expected.size(); ++i) {
            EXPECT_EQ(expected[i].first, actual[i].oid) << i;
            EXPECT_EQ(expected[i].second, actual[i].value) << expected[i].first;
        }
    };
    same({{"1.3.14.3.2.26", 0x220},
          {"2.16.840.1.101.3.4.2.1", 0x250},
          {"2.16.840.1.101.3.4.2.2", 0x260},
          {"2.16.840.1.101.3.4.2.3", 0x270},
          {"2.16.840.1.101.3.4.2.4", 0x255}},
         Pkcs11HashMechanisms());
    same({{"1.2.840.113549.1.1.1", 0x0}, {"1.3.14.3.2.12", 0x10}, {"1.2.840.10045.2.1", 0x1040}},
         Pkcs11KeyPairGenMechanisms());
    same({{"2.16.840.1.101.3.4.3.1", 0x12},
          {"1.2.840.113549.1.1.1", 0x1},
          {"1.2.840.113549.1.1.5", 0x6},
          {"1.2.840.113549.1.1.11", 0x40},
          {"1.2.840.113549.1.1.12", 0x41},
          {"1.2.840.113549.1.1.13", 0x42},
          {"1.2.840.10045.4.1", 0x1042}},
         Pkcs11SignatureMechanisms());

    // Each curve has equal minimum and maximum bits.
    const std::vector<std::pair<std::string, int>> curves = {
        {"1.2.840.10045.3.1.7", 256}, {"1.3.132.0.34", 384}, {"1.3.132.0.35", 521}};
    ASSERT_EQ(curves.size(), NamedCurves().size());
    for (std::size_t i = 0; i < curves.size(); ++i) {
        EXPECT_EQ(curves[i].first, NamedCurves()[i].oid);
        EXPECT_EQ(curves[i].second, NamedCurves()[i].minBits);
        EXPECT_EQ(curves[i].second, NamedCurves()[i].maxBits);
        EXPECT_EQ(-1, NamedCurves()[i].algClass);
    }

    EXPECT_STREQ(L"MY", kStoreMy);
    EXPECT_STREQ(L"CA", kStoreCA);
    EXPECT_STREQ(L"Root", kStoreRoot);
    EXPECT_STREQ(L"REQUEST", kStoreRequest);
}

TEST(TablesTest, NamesAndMaps)
{
    EXPECT_EQ(
        (std::vector<std::wstring>{L"Jex Starcos 3 eSign", L"Jex Starcos 3", L"G&D Starcos 3.0", L"Jex Starcos 3.7"}),
        CardTypeNames());
    // An unlisted nid gives a null pointer.
    EXPECT_STREQ("Sha256", HashNameForNid(672));
    EXPECT_STREQ("md4", HashNameForNid(257));
    EXPECT_EQ(nullptr, HashNameForNid(675));
    EXPECT_EQ(6u, DigestNameMap().size());
    EXPECT_EQ(3u, NamedCurves().size());
    EXPECT_EQ("", NamedCurves()[2].name);
    EXPECT_EQ(521, NamedCurves()[2].maxBits);
    EXPECT_STREQ(L"AddressBook", kStoreAddressBook);
}

// ---- options ----

TEST(GlobalOptsTest, OptionsWord)
{
    GlobalOpts& opts = GlobalOpts::Instance();
    // The options object is a process-wide singleton, so its flags are saved here and put back
    // after the cases.
    const auto saved = opts.flags;
    struct Case {
        std::uint32_t word;
        bool notice, exportQuestion, chooser;
    };
    // Word 0 gives no sign notice but shows the export question and the card chooser; 0x2 changes
    // none of the three; 0x4 hides only the export question; 0xD shows the notice and hides the
    // other two.
    const Case cases[] = {
        {0, false, true, true}, {0xD, true, false, false}, {0x2, false, true, true}, {0x4, false, false, true}};
    for (const Case& c : cases) {
        opts.flags = c.word;
        EXPECT_EQ(c.notice, opts.ShowSignConfirmBox()) << c.word;
        EXPECT_EQ(c.exportQuestion, opts.ShowExportPrivateKeyBox()) << c.word;
        EXPECT_EQ(c.chooser, opts.UseChooseCardDialog()) << c.word;
    }
    opts.flags = saved;
    EXPECT_FALSE(GlobalOpts::IsProfileOneOrTwo(0));
    EXPECT_FALSE(GlobalOpts::IsProfileThree(0));
    EXPECT_TRUE(GlobalOpts::IsProfileOneOrTwo(2));
    EXPECT_TRUE(GlobalOpts::IsProfileThree(3));
    // The singleton's translator starts on en_US and lists cs_CZ, sk_SK, en_US, the order behind
    // language indexes 0 to 2.
    EXPECT_EQ("en_US", opts.texts.GetCurrentLanguage());
    EXPECT_EQ((std::vector<std::string>{"cs_CZ", "sk_SK", "en_US"}), opts.texts.GetSupportedLanguages());
}

}  // namespace
