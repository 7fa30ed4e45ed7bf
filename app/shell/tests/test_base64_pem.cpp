/*
 * Tests the base64 encoder and the certificate PEM helpers against computed sizes, exact output
 * text and an independent decoder. Encode drives Base64Encode's two-call pattern, a size query
 * with a null buffer followed by the real encode, and checks that the result is NUL-terminated.
 * Decode reverses the text without using the code under test, so round trips are checked
 * independently. The PEM tests link CertificatePem, WrapCertificatePem and StripCertificatePem
 * through the string form of the encoder.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "app/shell/Base64Pem.h"

namespace {

std::string Encode(const std::string& bytes)
{
    std::size_t size = 0;
    const auto* in = reinterpret_cast<const unsigned char*>(bytes.data());
    // A null output buffer is a size query: the call returns null and stores the needed size,
    // including the NUL, in size.
    EXPECT_EQ(Base64Encode(kBase64EncodeLf72, in, bytes.size(), nullptr, &size), nullptr);
    std::vector<char> out(size);
    std::size_t length = out.size();
    char* result = Base64Encode(kBase64EncodeLf72, in, bytes.size(), out.data(), &length);
    EXPECT_EQ(result, out.data());
    EXPECT_EQ(length, size);
    // The text ends in a NUL, so its length plus one equals the queried size.
    EXPECT_EQ(std::strlen(out.data()) + 1, size);
    return std::string(out.data());
}

// Independent reference decoder (RFC 4648 alphabet; line ends skipped).
std::string Decode(const std::wstring& text)
{
    static const std::string alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    unsigned buffer = 0;
    int bits = 0;
    for (wchar_t ch : text) {
        // Padding ends the data, so everything after the first '=' is ignored.
        if (ch == L'=')
            break;
        const auto pos = alphabet.find(static_cast<char>(ch));
        // Line ends are skipped here. Wide characters above 0x7F are skipped too, because the
        // narrowing cast could otherwise alias them to an alphabet character.
        if (ch > 0x7F || pos == std::string::npos)
            continue;
        buffer = (buffer << 6) | static_cast<unsigned>(pos);
        bits += 6;
        // Each character adds six bits, and a byte is emitted once eight are pending. For example,
        // after two characters 12 bits are pending, so one byte comes out and 4 bits wait for the
        // next character.
        if (bits >= 8) {
            bits -= 8;
            out += static_cast<char>((buffer >> bits) & 0xFF);
        }
    }
    return out;
}

TEST(Base64Test, LayoutAndSize)
{
    struct Case {
        std::size_t count;
        std::size_t size;
    };
    // 4 * groups + one LF per started line of 18 groups + NUL.
    const Case cases[] = {{0, 1}, {1, 6}, {3, 6}, {4, 10}, {54, 74}, {55, 79}, {108, 147}, {109, 152}};
    // Worked numbers: 55 bytes are 19 groups, giving 76 characters on two lines, so 76 + 2 + 1 =
    // 79. 54 bytes fill exactly one line, so 72 + 1 + 1 = 74.
    for (const auto& c : cases)
        EXPECT_EQ(Base64EncodedSize(c.count), c.size) << c.count;

    EXPECT_EQ(Encode("abc"), "YWJj\n");
    EXPECT_EQ(Encode(""), "");
    EXPECT_EQ(Encode("a"), "YQ==\n");
    EXPECT_EQ(Encode("ab"), "YWI=\n");

    const std::string bytes54(54, '\xFB');
    const std::string line54 = Encode(bytes54);
    // 54 bytes make exactly one full line: 72 characters and an LF, with no padding.
    ASSERT_EQ(line54.size(), 73u);
    EXPECT_EQ(line54.find('\n'), 72u);

    const std::string line55 = Encode(std::string(55, '\xFB'));
    ASSERT_EQ(line55.size(), 78u);
    EXPECT_EQ(line55.substr(0, 73), line54);
    // The 55th byte starts a second line, which holds a single group padded with two '='.
    EXPECT_EQ(line55.substr(73), "+w==\n");
}

TEST(Base64Test, BadArgumentsAndShortBuffers)
{
    const unsigned char bytes[] = {1, 2, 3};
    std::size_t length = 0;
    char out[16];
    EXPECT_EQ(Base64Encode(kBase64EncodeLf72, bytes, 3, out, nullptr), nullptr);
    length = sizeof out;
    EXPECT_EQ(Base64Encode(kBase64EncodeLf72, nullptr, 3, out, &length), nullptr);
    EXPECT_EQ(length, sizeof out);
    // Other layouts are not provided.
    EXPECT_EQ(Base64Encode(1, bytes, 3, out, &length), nullptr);
    // A buffer one byte short is a size query and stays untouched.
    std::memset(out, 'Z', sizeof out);
    length = 5;
    // Three bytes need 6, so a length of 5 makes the call only report 6 and write nothing.
    EXPECT_EQ(Base64Encode(kBase64EncodeLf72, bytes, 3, out, &length), nullptr);
    EXPECT_EQ(length, 6u);
    EXPECT_EQ(out[0], 'Z');
}

TEST(Base64Test, StringAndBufferForms)
{
    std::string bytes;
    for (int i = 0; i < 300; ++i)
        bytes += static_cast<char>(i * 7);
    const auto* in = reinterpret_cast<const unsigned char*>(bytes.data());

    std::wstring text = L"unchanged";
    ASSERT_EQ(Base64EncodeToString(in, bytes.size(), text), 1);
    EXPECT_EQ(Decode(text), bytes);
    EXPECT_EQ(std::string(text.begin(), text.end()), Encode(bytes));

    std::vector<unsigned char> buffer;
    ASSERT_EQ(Base64EncodeToBuffer(in, bytes.size(), buffer), 1);
    ASSERT_EQ(buffer.size(), Base64EncodedSize(bytes.size()));
    // Unlike the string form, the buffer form keeps the terminating NUL.
    EXPECT_EQ(buffer.back(), 0);
    EXPECT_EQ(std::string(buffer.begin(), buffer.end() - 1), Encode(bytes));

    text = L"unchanged";
    // Null input makes both forms fail with 0 and leaves their outputs as they were.
    EXPECT_EQ(Base64EncodeToString(nullptr, 3, text), 0);
    EXPECT_EQ(text, L"unchanged");
    buffer = {9};
    EXPECT_EQ(Base64EncodeToBuffer(nullptr, 3, buffer), 0);
    EXPECT_EQ(buffer, std::vector<unsigned char>{9});
}

TEST(PemTest, CertificatePemIsTheWrappedBase64Text)
{
    std::string bytes;
    for (int i = 0; i < 1100; ++i)
        bytes += static_cast<char>(i * 13 + 5);
    // Every remainder of a group and of a line, empty included.
    for (std::size_t count : {0, 1, 2, 3, 4, 53, 54, 55, 56, 107, 108, 109, 1100}) {
        const auto* in = reinterpret_cast<const unsigned char*>(bytes.data());
        std::wstring text;
        ASSERT_EQ(Base64EncodeToString(in, count, text), 1);
        // For every count, wrapping the encoder's text must give the same PEM as encoding straight
        // to PEM.
        EXPECT_EQ(CertificatePem(in, count), WrapCertificatePem(text)) << count;
    }
}

TEST(PemTest, WrapAndStripRoundTrip)
{
    const std::wstring base64 = L"MIIBszCCAVmgAwIBAgIUJ";
    // The input already ends with an LF, so the wrapper adds no line break of its own before the
    // footer.
    const std::wstring wrapped = WrapCertificatePem(base64 + L"\n");
    EXPECT_EQ(wrapped, L"-----BEGIN CERTIFICATE-----\nMIIBszCCAVmgAwIBAgIUJ\n-----END CERTIFICATE-----\n");
    EXPECT_EQ(StripCertificatePem(wrapped), base64);

    // CR LF text, several lines and two certificates in a row.
    const std::wstring crlf = L"-----BEGIN CERTIFICATE-----\r\nAAAA\r\nBBBB\r\n-----END CERTIFICATE-----\r\n"
                              L"-----BEGIN CERTIFICATE-----\r\nCCCC\r\n-----END CERTIFICATE-----\r\n";
    // Stripping drops every header and footer line and every CR and LF, so two certificates join
    // into one run of base64.
    EXPECT_EQ(StripCertificatePem(crlf), L"AAAABBBBCCCC");

    // Bytes survive encode, wrap, strip and decode.
    std::string der;
    for (int i = 0; i < 1000; ++i)
        der += static_cast<char>((i * 31) ^ 0x5A);
    std::wstring text;
    ASSERT_EQ(Base64EncodeToString(reinterpret_cast<const unsigned char*>(der.data()), der.size(), text), 1);
    EXPECT_EQ(Decode(StripCertificatePem(WrapCertificatePem(text))), der);

    EXPECT_EQ(StripCertificatePem(L""), L"");
    EXPECT_EQ(WrapCertificatePem(L""), L"-----BEGIN CERTIFICATE-----\n-----END CERTIFICATE-----\n");
}

}  // namespace
