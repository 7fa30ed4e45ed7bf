/*
 * Checks the OCSP library's error, logging and text pieces. It covers the code-to-text table of
 * OcspException with its fallback, cloning and raising a copy, and the full description's fixed
 * format. It also checks the log channels a LoggerInterfaceHandle opens through the recording host
 * and the string and time conversions. The logging test depends on call order: JexOcsp2_InitLog
 * must run before a handle is created, or that handle never records anything.
 */
#include "ocsp/src/JexOcsp2.h"
#include "ocsp/src/OcspException.h"
#include "log/tests/RecordingHost.h"

#include <gtest/gtest.h>

#include <memory>

#include <openssl/err.h>

namespace {

using JexOcsp2Lib::OcspException;
using JexTestHost::Host;

TEST(OcspException, Table)
{
    // Codes 101 to 139 each have their own text; 100, 140, 0 and -1 fall outside and get the
    // shared fallback.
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
        {139, L"Not yet implemented."},
        {100, L"Unspecified error"},
        {140, L"Unspecified error"},
        {0, L"Unspecified error"},
        {-1, L"Unspecified error"},
    };
    for (const auto& [code, text] : cases) {
        // With no message given, the description equals the default text and GetMessage stays
        // empty.
        OcspException e(code, nullptr);
        EXPECT_EQ(e.GetDefaultMessage(), text) << code;
        EXPECT_EQ(e.GetDescription(), text) << code;
        EXPECT_EQ(e.GetMessage(), L"");
    }
}

TEST(OcspException, CloneRaiseAndFullDescription)
{
    OcspException e(102, L"pCert=NULL");
    // Clone returns a new heap object of the same dynamic type that the caller owns; unique_ptr
    // frees it here.
    std::unique_ptr<jexstd::JexException> copy(e.Clone());
    EXPECT_NE(dynamic_cast<OcspException*>(copy.get()), nullptr);
    EXPECT_EQ(copy->GetCode(), 102);
    EXPECT_EQ(copy->GetMessage(), L"pCert=NULL");
    try {
        // Raise throws the copy as its own type; reaching FAIL would mean it returned.
        copy->Raise();
        FAIL();
    } catch (const OcspException& raised) {
        EXPECT_EQ(raised.GetDescription(), L"Bad parameter value.");
    }
    std::wstring full;
    // The full description joins class name, code, message and default description in one fixed
    // layout.
    e.GetFullDescription(full);
    EXPECT_EQ(full, L"class JexOcsp2Lib::OcspException (ErrorNumber: 102, ErrorMessage: pCert=NULL, "
                    L"ErrorDescription: Bad parameter value.)");
    EXPECT_THROW(JexOcsp2Lib::ThrowOcspException(111, nullptr), OcspException);
}

TEST(OcspLog, ChannelsOpenUnderTheLibraryPrefix)
{
    // The host is a singleton shared by all tests, so it is reset before recording.
    Host::Instance().Reset();
    {
        JexOcsp2Lib::LoggerInterfaceHandle before(L"OcspResponse");
        auto rec = JexTestHost::Record();
        ASSERT_TRUE(JexOcsp2_InitLog(&rec));
        before.WriteError(L"lost");  // opened before the log was set up: stays closed
        JexOcsp2Lib::LoggerInterfaceHandle ch(L"OcspResponse");
        ch.WriteInfo(L"hello");
        // Queues one OpenSSL error so WriteOpenSslErrors has something to drain.
        ERR_put_error(ERR_LIB_OCSP, 0, ERR_R_MALLOC_FAILURE, "x.c", 1);
        ch.WriteOpenSslErrors("Decode failed");
    }
    const auto lines = Host::Instance().Lines();
    // Only two lines reach the host, because the early handle's "lost" is dropped.
    ASSERT_EQ(lines.size(), 2u);
    // Channel names carry the "JexOcsp2." prefix; info is written at level 4 and errors at level
    // 2.
    EXPECT_EQ(lines[0], (JexTestHost::Line{L"JexOcsp2.OcspResponse", 4, L"hello"}));
    EXPECT_EQ(lines[1].level, 2);
    EXPECT_EQ(lines[1].text.rfind(L"Decode failed openssl errors:\n", 0), 0u);
    // Writing the OpenSSL errors also empties the OpenSSL error queue.
    EXPECT_EQ(ERR_peek_error(), 0u);

    // Passing null takes the log down; handles made afterwards open no channel on the host and
    // report errors as disabled.
    ASSERT_TRUE(JexOcsp2_InitLog(nullptr));
    Host::Instance().Reset();
    JexOcsp2Lib::LoggerInterfaceHandle after(L"OcspResponse");
    EXPECT_FALSE(after.IsErrorEnabled());
    EXPECT_TRUE(Host::Instance().opened.empty());
}

TEST(OcspText, Conversions)
{
    EXPECT_EQ(JexOcsp2Lib::ToWideString("\xc5\xbe", "char"), L"\u017e");
    EXPECT_EQ(JexOcsp2Lib::ToNarrowString(L"\u017e", false), "\xc5\xbe");
    // With the flag set, the same character yields an empty string.
    EXPECT_EQ(JexOcsp2Lib::ToNarrowString(L"\u017e", true), "");
    EXPECT_EQ(JexOcsp2Lib::ToWideString(nullptr, "UTF-8"), L"");
    // Time 0 with false formats the Unix epoch in the given pattern.
    EXPECT_EQ(JexOcsp2Lib::TimeToText("%d.%m.%Y %H:%M:%S", 0, false), L"01.01.1970 00:00:00");
}

}  // namespace
