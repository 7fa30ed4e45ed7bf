/*
 * Unit tests of the exception descriptions and the Utils conversions, checked against fixed tables
 * and expected outputs. The file test builds its own folder, file and FIFO in the temporary
 * directory and removes them at the end.
 */
#include <sys/stat.h>
#include "httpclient/src/HttpClientException.h"
#include "httpclient/src/Utils.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>

#include <unistd.h>

namespace {

using JexHttpClientLib::HttpClientException;
using JexHttpClientLib::JexHttpClientException;
using JexHttpClientLib::Utils;

TEST(HttpClientException, Table)
{
    // The text comes from certcore's HttpClient numbering. Codes 140, 145, 149, 151 and 100 are
    // expected to get the default text, while 150 has its own.
    const std::pair<int, const wchar_t*> cases[] = {
        {101, L"An internal error."},
        {102, L"Bad parameter value."},
        {103, L"Out of bounds."},
        {104, L"Out of memory."},
        {105, L"Error while communicating with the server."},
        {106, L"The server authentication certificate is not set."},
        {107, L"No response was present."},
        {108, L"Nonce is not correct."},
        {109, L"Algorithm not supported."},
        {110, L"ASN.1 encoding error."},
        {111, L"ASN.1 decoding error."},
        {112, L"Unable to read private key."},
        {113, L"Response size mismatch."},
        {114, L"Unexpected response from server."},
        {115, L"Invalid response status."},
        {116, L"Invalid response."},
        {117, L"Invalid signature."},
        {118, L"Response verification error."},
        {119, L"Initialization error."},
        {120, L"HTTP(s) Service Unavailable - http status code 503."},
        {121, L"HTTP(s) Unauthorized - http status code 401."},
        {122, L"HTTP(s) unexpected status code."},
        {123, L"Communication timeout expired."},
        {124, L"Base64 encoding error."},
        {125, L"Base64 decoding error."},
        {126, L"PKCS12 decoding error."},
        {127, L"Password contains invalid characters"},
        {128, L"Incorrect password."},
        {129, L"PKCS12 parsing error."},
        {130, L"Hash generation error."},
        {131, L"Certificate or one of the certificates in the certificate chain is not time valid."},
        {132, L"Certificate or one of the certificates in the certificate chain does not have a valid signature."},
        {133, L"User action aborted."},
        {134, L"Failed to create request."},
        {135, L"Error while adding request nonce."},
        {136, L"Issuer certificate not found."},
        {137, L"Unable to parse response."},
        {138, L"Response is not time valid."},
        {139, L"Unable to read public key.."},
        {150, L"Not yet implemented."},
        {140, L"Unspecified error"},
        {145, L"Unspecified error"},
        {149, L"Unspecified error"},
        {151, L"Unspecified error"},
        {100, L"Unspecified error"},
    };
    for (const auto& [code, text] : cases)
        EXPECT_EQ(HttpClientException(code, nullptr).GetDefaultMessage(), text) << code;
}

TEST(JexHttpClientException, TableAndGivenDescription)
{
    const std::pair<int, const wchar_t*> cases[] = {
        {101, L"An internal error."}, {102, L"Invalid parameter value."}, {103, L"Out of bounds."},
        {104, L"Out of memory."},     {105, L"Base64 encoding error."},   {106, L"Base64 decoding error."},
        {107, L"Unspecified error"},  {0, L"Unspecified error"},
    };
    // Covers the six codes of the local table; 107 and 0 fall to the default text.
    for (const auto& [code, text] : cases)
        EXPECT_EQ(JexHttpClientException(code, nullptr).GetDefaultMessage(), text) << code;
    // A given description must survive both Clone and Raise, and the detail becomes the message.
    JexHttpClientException given(101, L"d", L"own text");
    EXPECT_EQ(given.GetDescription(), L"own text");
    std::unique_ptr<jexstd::JexException> clone(given.Clone());
    try {
        clone->Raise();
        // Reached only if Raise returns instead of throwing.
        FAIL();
    } catch (const JexHttpClientException& e) {
        EXPECT_EQ(e.GetDescription(), L"own text");
        EXPECT_EQ(e.GetMessage(), L"d");
    }
    // Raising through the base pointer must throw the derived type, not just the base.
    std::unique_ptr<jexstd::JexException> h(HttpClientException(150, L"x").Clone());
    EXPECT_THROW(h->Raise(), HttpClientException);
}

TEST(HttpClientUtils, HexToBytes)
{
    struct Case {
        const char* text;
        std::vector<unsigned char> bytes;
    };
    // "0x1f" shows the 'x' dropping its whole chunk, which leaves a leading zero byte.
    const Case cases[] = {
        {"0a1B", {0x0A, 0x1B}},
        {"0x1f", {0x00, 0x1F}},
        {"abc", {0xAB, 0x0C}},  // a final single character is a chunk of its own
        {"", {}},
    };
    for (const auto& c : cases) {
        std::vector<unsigned char> out;
        EXPECT_EQ(Utils::HexToBytes(c.text, out), c.bytes.size());
        EXPECT_EQ(out, c.bytes) << c.text;
    }
    // One byte already present plus one decoded byte: the result counts the whole vector.
    std::vector<unsigned char> existing{0x01};
    EXPECT_EQ(Utils::HexToBytes("ff", existing), 2u);
}

TEST(HttpClientUtils, BytesToHex)
{
    const unsigned char b[] = {0x01, 0xAB, 0xFF};
    EXPECT_EQ(Utils::BytesToHex(b, 3, 1, ":"), "01:ab:ff");
    EXPECT_EQ(Utils::BytesToHex(b, 3, 1, nullptr), "01abff");
    EXPECT_EQ(Utils::BytesToHex(b, 3, 2, " "), "01ab ff");
    // Group size 0 suppresses the separator even when one is given.
    EXPECT_EQ(Utils::BytesToHex(b, 3, 0, ":"), "01abff");
}

TEST(HttpClientUtils, Base64)
{
    std::vector<unsigned char> sixty(60, 'a');
    // The "old" content shows that the encoder replaces out rather than appending to it.
    std::string out = "old";
    // Sixty bytes encode to 80 characters; mode 1 inserts "\r\n" at 76, giving 82 characters and
    // no second break.
    EXPECT_EQ(Utils::Base64Encode(sixty, out, 1), 82u);
    EXPECT_EQ(out.find("\r\n"), 76u);
    EXPECT_EQ(out.find('\n', 78), std::string::npos);
    EXPECT_EQ(Utils::Base64Encode(sixty, out, 0), 80u);
    EXPECT_EQ(out.find('\n'), std::string::npos);
    // Any mode other than 0 or 1 uses a lone "\n", giving 81 characters.
    EXPECT_EQ(Utils::Base64Encode(sixty, out, 7), 81u);
    EXPECT_EQ(out[76], '\n');

    std::vector<unsigned char> decoded;
    EXPECT_EQ(Utils::Base64Decode("YWJj", decoded), 3u);
    EXPECT_EQ(decoded, (std::vector<unsigned char>{'a', 'b', 'c'}));
    // Empty text returns 0 instead of throwing.
    EXPECT_EQ(Utils::Base64Decode("", decoded), 0u);

    struct Failure {
        std::function<void()> call;
        int code;
        const wchar_t* detail;
    };
    // Each case names the code and the detail text that the thrown exception must carry.
    const Failure failures[] = {
        {[&] { Utils::Base64Decode(nullptr, decoded); }, 102, L"in = NULL"},
        {[&] { Utils::Base64Decode("YWJ", decoded); }, 106, L""},
        {[&] { Utils::Base64Encode(nullptr, 3, out, 0); }, 102, L"in = NULL"},
        {[&] { Utils::Base64Encode(sixty.data(), 0, out, 0); }, 102, L"len = 0"},
    };
    for (const auto& f : failures) {
        try {
            f.call();
            // ADD_FAILURE is used rather than FAIL so the remaining cases still run when one call
            // does not throw.
            ADD_FAILURE() << f.code;
        } catch (const JexHttpClientException& e) {
            EXPECT_EQ(e.GetCode(), f.code);
            EXPECT_EQ(e.GetMessage(), f.detail);
        }
    }
}

TEST(HttpClientUtils, StringCuts)
{
    std::string a = "abc=def=ghi";
    Utils::EraseThrough(a, "=");
    EXPECT_EQ(a, "def=ghi");
    std::string b = "abc=def=ghi";
    Utils::EraseFromLast(b, "=");
    EXPECT_EQ(b, "abc=def");
    std::string c = "abc";
    Utils::EraseThrough(c, "#");
    Utils::EraseFromLast(c, nullptr);
    Utils::EraseThrough(c, nullptr);
    EXPECT_EQ(c, "abc");
    // Only ASCII letters change; the two bytes above 0x7F are expected back as they were.
    EXPECT_EQ(Utils::ToUpper("abc1\xc3\xa1"), "ABC1\xc3\xa1");
}

TEST(HttpClientUtils, Conversions)
{
    // Length 0 reads up to the terminating zero; length 2 in the next check stops after the first
    // two bytes.
    EXPECT_EQ(Utils::ToWideString("\xc5\xbe"
                                  "a",
                                  0, "UTF-8"),
              L"\u017ea");
    EXPECT_EQ(Utils::ToWideString("\xc5\xbe"
                                  "a",
                                  2, "UTF-8"),
              L"\u017e");
    EXPECT_EQ(Utils::ToWideString(std::string("\x9e"), "CP1250"), L"\u017e");
    EXPECT_EQ(Utils::ToNarrowString(L"\u017e", "UTF-8"), "\xc5\xbe");
    // With ascii set, a character outside ASCII is expected to convert to empty text, while the
    // char page gives the same bytes as UTF-8.
    EXPECT_EQ(Utils::ToNarrowString(std::wstring(L"\u017e"), true), "");
    EXPECT_EQ(Utils::ToNarrowString(std::wstring(L"\u017e"), false), "\xc5\xbe");
}

TEST(HttpClientUtils, Files)
{
    // The process id in the folder name keeps parallel test runs apart.
    const auto dir = std::filesystem::temp_directory_path() / ("jex_http_" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    // The non-ASCII name checks that a path widened as UTF-8 is found again after it is narrowed
    // with the char page.
    const auto file = dir / "d\xc3\xa1ta.bin";
    {
        std::ofstream f(file, std::ios::binary);
        // An embedded zero and a CR LF pair show that the bytes come back as written, with no text
        // translation.
        f.write("a\0b\r\n", 5);
    }
    const std::wstring wpath = Utils::ToWideString(file.string(), "UTF-8");
    // The leading 0x7F shows that ReadBinaryFile appends, while ReadTextFile below replaces "old".
    std::vector<unsigned char> bytes{0x7F};
    ASSERT_TRUE(Utils::ReadBinaryFile(wpath, bytes));
    EXPECT_EQ(bytes, (std::vector<unsigned char>{0x7F, 'a', 0, 'b', '\r', '\n'}));
    std::string text = "old";
    ASSERT_TRUE(Utils::ReadTextFile(wpath, text));
    EXPECT_EQ(text, std::string("a\0b\r\n", 5));

    std::vector<unsigned char> untouched{1, 2};
    EXPECT_FALSE(Utils::ReadBinaryFile(wpath + L".missing", untouched));
    EXPECT_EQ(untouched, (std::vector<unsigned char>{1, 2}));
    std::string keep = "keep";
    EXPECT_FALSE(Utils::ReadTextFile(wpath + L".missing", keep));
    EXPECT_EQ(keep, "keep");

    // A folder is not a readable file: no exception, nothing changed.
    const std::wstring wdir = Utils::ToWideString(dir.string(), "UTF-8");
    EXPECT_FALSE(Utils::ReadBinaryFile(wdir, untouched));
    EXPECT_EQ(untouched, (std::vector<unsigned char>{1, 2}));
    EXPECT_FALSE(Utils::ReadTextFile(wdir, keep));
    EXPECT_EQ(keep, "keep");

    // Nor is a FIFO, and reading one never blocks.
    const std::filesystem::path fifo = dir / "fifo";
    // Opening a FIFO for reading blocks until a writer appears; the expected false shows that it
    // is refused instead.
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    const std::wstring wfifo = Utils::ToWideString(fifo.string(), "UTF-8");
    EXPECT_FALSE(Utils::ReadBinaryFile(wfifo, untouched));
    EXPECT_FALSE(Utils::ReadTextFile(wfifo, keep));
    EXPECT_EQ(keep, "keep");
    // Removes the folder together with the file and the FIFO in it.
    std::filesystem::remove_all(dir);
}

}  // namespace
