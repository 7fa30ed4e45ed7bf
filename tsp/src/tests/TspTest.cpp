/*
 * Checks the time-stamp library's support pieces: the exception code table, copying, cloning and
 * rethrowing of exceptions, start-up and clean-up calls, log channel naming, and narrow/wide text
 * conversion. The log test routes output through a recording host, reads back the channels it
 * opened and the lines it wrote, and detaches the logger at the end. The text test fixes the
 * narrow code page through known CP1250 characters.
 */
#include "tsp/src/JexTsp2.h"
#include "tsp/src/TspException.h"
#include "log/tests/RecordingHost.h"

#include <gtest/gtest.h>

#include <memory>

#include <openssl/err.h>

namespace {

using JexTestHost::Host;
using JexTsp2Lib::TspException;

TEST(TspException, Table)
{
    // Every code from 101 to 138 has its own text; codes outside that range, whether 100, 139, 999
    // or negative, fall back to "Unspecified error".
    const std::pair<int, const wchar_t*> cases[] = {
        {101, L"An internal error."},
        {102, L"Bad parameter value."},
        {103, L"Out of bounds."},
        {104, L"Out of memory."},
        {105, L"Error while communicating with the server."},
        {106, L"The server authentication certificate is not set."},
        {107, L"No token was present."},
        {108, L"Hash is not correct."},
        {109, L"Nonce is not correct."},
        {110, L"Policy is not correct."},
        {111, L"Time is not within five minutes of the system clock."},
        {112, L"Algorithm not supported."},
        {113, L"ASN.1 encoding error."},
        {114, L"ASN.1 decoding error."},
        {115, L"Unable to read private key."},
        {116, L"Response size mismatch."},
        {117, L"Unexpected response from server."},
        {118, L"Invalid response status."},
        {119, L"The content of the encodedToken buffer is not recognized as a valid encoded timestamp token."},
        {120, L"No TSA certificate present."},
        {121, L"Invalid signature."},
        {122, L"Signature verification error."},
        {123, L"Initialization error."},
        {124, L"HTTP(s) Service Unavailable - http status code 503."},
        {125, L"HTTP(s) Unauthorized - http status code 401."},
        {126, L"HTTP(s) unexpected status code."},
        {127, L"Communication timeout expired."},
        {128, L"Base64 encoding error."},
        {129, L"Base64 decoding error."},
        {130, L"PKCS12 decoding error."},
        {131, L"Password contains invalid characters"},
        {132, L"Incorrect password."},
        {133, L"PKCS12 parsing error."},
        {134, L"Hash generation error."},
        {135, L"Certificate or one of the certificates in the certificate chain is not time valid."},
        {136, L"Certificate or one of the certificates in the certificate chain does not have a valid signature."},
        {137, L"User action aborted."},
        {138, L"The hash size is not correct."},
        {100, L"Unspecified error"},
        {139, L"Unspecified error"},
        {999, L"Unspecified error"},
        {-5, L"Unspecified error"},
    };
    for (const auto& [code, text] : cases)
        EXPECT_EQ(TspException(code, nullptr).GetDefaultMessage(), text) << code;
}

TEST(TspException, NullDetailAndCopies)
{
    TspException e(999, nullptr);
    // With a null detail, the message is empty while the description falls back to the default
    // text for the code.
    EXPECT_EQ(e.GetMessage(), L"");
    EXPECT_EQ(e.GetDescription(), L"Unspecified error");
    TspException copy(107, L"x");
    // Assignment replaces the earlier code 107 with 999.
    copy = e;
    EXPECT_EQ(copy.GetCode(), 999);
    // Clone returns a heap copy owned here through the base type, and Raise must still throw the
    // derived TspException.
    std::unique_ptr<jexstd::JexException> clone(TspException(114, L"d").Clone());
    EXPECT_THROW(clone->Raise(), TspException);
    EXPECT_THROW(JexTsp2Lib::ThrowTspException(101, L"x"), TspException);
}

TEST(TspLibrary, StartAndCleanUpTwice)
{
    // Each call is expected to succeed twice in a row, so repeated start-up and clean-up must be
    // tolerated.
    EXPECT_TRUE(JexTsp2_Initialize());
    EXPECT_TRUE(JexTsp2_Initialize());
    EXPECT_TRUE(JexTsp2_Cleanup());
    EXPECT_TRUE(JexTsp2_Cleanup());
}

TEST(TspLog, ChannelNamesAndOpenSslErrors)
{
    // Clears channels and lines recorded by earlier tests so the checks below see only this test's
    // output.
    Host::Instance().Reset();
    auto rec = JexTestHost::Record();
    ASSERT_TRUE(JexTsp2_InitLog(&rec));
    {
        // A plain name is opened under the "JexTsp2." prefix, a leading dot opens the rest of the
        // name as given, and a lone dot opens nothing.
        JexTsp2Lib::LoggerInterfaceHandle ch(L"TspTimeStamp");
        JexTsp2Lib::LoggerInterfaceHandle abs(L".JexCrypt2");
        JexTsp2Lib::LoggerInterfaceHandle none(L".");
        EXPECT_FALSE(none.IsOpen());
        // The %ls argument is wide text, and the recorded line is expected at level 4 with č kept
        // intact.
        ch.WriteInfoF(L"token %ls", L"\u010das");
        ch.WriteOpenSslErrors("");  // empty text writes nothing
    }
    const auto& opened = Host::Instance().opened;
    EXPECT_EQ(opened, (std::vector<std::wstring>{L"JexTsp2.TspTimeStamp", L"JexCrypt2"}));
    EXPECT_EQ(Host::Instance().Lines(),
              (std::vector<JexTestHost::Line>{{L"JexTsp2.TspTimeStamp", 4, L"token \u010das"}}));
    // Detaches the logger so later tests do not write into rec after it is destroyed.
    JexTsp2_InitLog(nullptr);
}

TEST(TspText, NarrowPageIsCp1250)
{
    EXPECT_EQ(JexTsp2Lib::ToNarrowString(L"\u017elu\u0165", false), "\x9elu\x9d");
    // The same character with the flag set to true gives an empty string.
    EXPECT_EQ(JexTsp2Lib::ToNarrowString(L"\u017e", true), "");
    EXPECT_EQ(JexTsp2Lib::ToWideString(std::string("\x9e"), "CP1250"), L"\u017e");
    // 2524607999 exceeds 2147483647, the largest signed 32-bit value, so the formatting must
    // handle 64-bit times.
    EXPECT_EQ(JexTsp2Lib::TimeToText("%d.%m.%Y %H:%M:%S", 2524607999LL, false), L"31.12.2049 23:59:59");
}

}  // namespace
