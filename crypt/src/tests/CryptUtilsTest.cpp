/*
 * Tests for the crypto library's helper functions. They cover conversion between narrow code pages
 * and wide strings, formatting of time values, and reading ASN.1 UTCTime and GeneralizedTime into
 * seconds since 1970. They also cover rendering object identifiers as dotted text and draining or
 * filling OpenSSL's per-thread error queue. Most tests are tables of inputs and expected outputs,
 * and each failure message names the input that produced it. Tests that may leave entries on the
 * error queue clear it at the end, so later tests start with an empty queue.
 */
#include "crypt/src/CryptUtils.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <openssl/asn1.h>
#include <openssl/err.h>
#include <openssl/objects.h>
#include <openssl/x509.h>

#include "common/src/jex_common.h"
#include "platform/win_crypt32_x509.h"
#include "testkit/OidText.h"

namespace {

using namespace JexCrypt2Lib;

TEST(CryptUtils, ToWideString)
{
    // One row holds the bytes, a length (0 means the whole C string, while 3 takes only the first
    // three bytes and gives "Nov"), the code page name and the expected wide text. Every
    // unreadable input, unknown code page or null text yields an empty string.
    struct Case {
        const char* text;
        int length;
        const char* cp;
        std::wstring expected;
    };
    const Case cases[] = {
        {"Nov\xc3\xa1k", 0, "UTF-8", L"Nov\u00e1k"},
        {"Nov\xc3\xa1k", 3, "UTF-8", L"Nov"},
        {"\xc4\x8d", 0, "char", L"\u010d"},
        {"secret", 0, "ASCII", L"secret"},
        {"ab\xc3", 0, "UTF-8", L""},  // cut sequence
        {"a\x80z", 0, "UTF-8", L""},  // invalid byte
        {"", 0, "UTF-8", L""},
        {nullptr, 0, "UTF-8", L""},
        {"abc", 0, "nonsense", L""},
    };
    // The streamed text names the failing row; a null text is printed as "(null)", because
    // streaming a null char pointer is undefined.
    for (const auto& c : cases)
        EXPECT_EQ(ToWideString(c.text, c.length, c.cp), c.expected) << (c.text ? c.text : "(null)");
    // The std::string overload takes the whole string, and an empty one gives an empty result.
    EXPECT_EQ(ToWideString(std::string("\xc5\xa1"), "UTF-8"), L"\u0161");
    EXPECT_EQ(ToWideString(std::string(), "UTF-8"), L"");
}

TEST(CryptUtils, ToNarrowStringAndToUpper)
{
    // With the second argument true, the é makes the result empty; with false it is encoded as the
    // two UTF-8 bytes shown.
    EXPECT_EQ(ToNarrowString(L"heslo", true), "heslo");
    EXPECT_EQ(ToNarrowString(L"h\u00e9slo", true), "");  // the caller reports 131
    EXPECT_EQ(ToNarrowString(L"h\u00e9slo", false), "h\xc3\xa9slo");
    EXPECT_EQ(ToNarrowString(nullptr, false), "");
    EXPECT_EQ(ToUpper("sha256-Rsa"), "SHA256-RSA");
}

TEST(CryptUtils, TimeToString)
{
    const std::int64_t t = 1234567890;  // 2009-02-13 23:31:30 UTC
    // Both overloads take a format and a time, in either order; the pointer form reads the value
    // through the pointer.
    EXPECT_EQ(TimeToString("%d.%m.%Y %H:%M:%S", &t, false), L"13.02.2009 23:31:30");
    EXPECT_EQ(TimeToString(t, "%Y", false), L"2009");
    const std::string hundred(100, 'y');
    // A format of 100 literal characters comes back cut to 79 characters, the cap this expectation
    // fixes.
    EXPECT_EQ(TimeToString(hundred.c_str(), &t, false), std::wstring(79, L'y'));
    // An empty format, or a null time pointer on the next line, gives an empty string rather than
    // an error.
    EXPECT_EQ(TimeToString("", &t, false), L"");
    EXPECT_EQ(TimeToString("%Y", nullptr, false), L"");
    const std::int64_t beyond2049 = 2524608000LL;  // 2050-01-01 00:00:00
    // 2524608000 is above the signed 32-bit maximum 2147483647, so this checks that the full
    // 64-bit value reaches the formatter.
    EXPECT_EQ(TimeToString("%d.%m.%Y %H:%M:%S", &beyond2049, false), L"01.01.2050 00:00:00");
}

TEST(CryptUtils, Asn1TimeToSecondsFromTheCalendarFields)
{
    struct Case {
        int type;
        const char* text;
        bool readable;
        std::int64_t expected;
    };
    // Each row holds the ASN.1 type, the text, whether it should parse, and the seconds expected.
    // For example, 20240229120000Z is 19782 days after 1970-01-01 plus 12 hours: 19782*86400+43200
    // = 1709208000. Likewise 20260101000000Z is 20454*86400 = 1767225600.
    const Case cases[] = {
        {V_ASN1_UTCTIME, "700101000000Z", true, 0},
        {V_ASN1_UTCTIME, "491231235959Z", true, 2524607999},  // two-digit years up to 2049
        {V_ASN1_UTCTIME, "500101000000Z", true, -1},          // 1950: before 1970 reads as -1
        {V_ASN1_GENERALIZEDTIME, "20260101000000Z", true, 1767225600},
        {V_ASN1_GENERALIZEDTIME, "20240229120000Z", true, 1709208000},
        {V_ASN1_GENERALIZEDTIME, "20260101000000.75Z", true, 1767225600},  // fraction dropped
        {V_ASN1_GENERALIZEDTIME, "99991231235959Z", true, 253402300799},
        {V_ASN1_GENERALIZEDTIME, "19691231235959Z", true, -1},
        {V_ASN1_GENERALIZEDTIME, "20230229120000Z", false, 0},  // no 29 February in 2023
        {V_ASN1_GENERALIZEDTIME, "20261301000000Z", false, 0},
        {V_ASN1_UTCTIME, "2601010000Z", true, 1767225600},  // seconds left out
        {V_ASN1_UTCTIME, "26O101000000Z", false, 0},
    };
    for (const Case& c : cases) {
        ASN1_STRING* time = ASN1_STRING_type_new(c.type);
        // A length of -1 makes ASN1_STRING_set take strlen of the text.
        ASSERT_EQ(ASN1_STRING_set(time, c.text, -1), 1);
        // 12345 is a sentinel: an unreadable time must leave the output argument untouched.
        std::int64_t seconds = 12345;
        EXPECT_EQ(Asn1TimeToSeconds(time, seconds), c.readable) << c.text;
        EXPECT_EQ(seconds, c.readable ? c.expected : 12345) << c.text;
        ASN1_STRING_free(time);
    }
    // Failed parses may leave entries on OpenSSL's error queue; clearing it keeps them out of
    // later tests.
    ERR_clear_error();
}

TEST(CryptUtils, TimeTextToSecondsAnswersAsTheTextFunction)
{
    // The plain forms worked out directly and every other text handed on
    // give what JEX_TimeStr2time_t gives.
    const char* const texts[] = {
        "491231235959Z",
        "500101000000Z",
        "700101000000Z",
        "691231235959Z",
        "000229120000Z",
        "20240229120000Z",
        "20230229120000Z",
        "21000229000000Z",
        "20000229000000Z",
        "19700101000000Z",
        "19691231235959Z",
        "99991231235959Z",
        "20241231235960Z",
        "20241301000000Z",
        "20240431000000Z",
        "20240001000000Z",
        "20240100000000Z",
        "20240101240000Z",
        "20240101006000Z",
        "2024010100000aZ",
        "20240101000000",
        "2024010100000Z",
        "20240101000000.5Z",
        "240101000000.25Z",
        "240101000000+0100",
        "",
        "Z",
    };
    // Malformed texts are included too (second 60, month 13, 31 April, a missing Z, a letter among
    // the digits, an offset, empty text), so both functions must agree on the failure result as
    // well.
    for (const char* text : texts) {
        SCOPED_TRACE(text);
        EXPECT_EQ(JexCrypt2Lib::TimeTextToSeconds(text, std::strlen(text)),
                  static_cast<std::int64_t>(JEX_TimeStr2time_t(text)));
    }
    // A NUL ends the text, as it ends a C string.
    const char withNul[] = "20240101000000Z\0junk";
    // The length passed covers the junk after the embedded NUL; the result must still match the
    // C-string function, which stops at the NUL.
    EXPECT_EQ(JexCrypt2Lib::TimeTextToSeconds(withNul, sizeof withNul - 1), JEX_TimeStr2time_t(withNul));
    // The two-digit year 24 reads as 2024: 19723 days * 86400 = 1704067200.
    EXPECT_EQ(JexCrypt2Lib::TimeTextToSeconds("240101000000Z", 13), 1704067200);
}

TEST(CryptUtils, RegisteredOidTextIsTheDottedText)
{
    const struct {
        const char* oid;
        bool registered;
    } cases[] = {
        {"1.2.840.113549.1.7.1", true},
        {"2.5.29.37", true},
        {"1.3.6.1.4.1.99999.77.1", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.oid);
        // With no_name set to 1, OBJ_txt2obj accepts only the numeric form, so the object is built
        // from the dotted text itself.
        const std::unique_ptr<ASN1_OBJECT, decltype(&ASN1_OBJECT_free)> obj(OBJ_txt2obj(c.oid, 1), ASN1_OBJECT_free);
        ASSERT_NE(obj, nullptr);
        // Each object is looked up twice, so a second call on the same object must answer the
        // same.
        for (int twice = 0; twice < 2; ++twice) {
            const std::string_view text = win::RegisteredObjectIdText(obj.get());
            ASSERT_EQ(!text.empty(), c.registered);
            if (!text.empty()) {
                EXPECT_EQ(text, c.oid);
            }
        }
    }
    // A null object gives an empty view.
    EXPECT_TRUE(win::RegisteredObjectIdText(nullptr).empty());
}

namespace {

using ObjectPtr = std::unique_ptr<ASN1_OBJECT, decltype(&ASN1_OBJECT_free)>;

using JexTestKit::OpenSslOidText;

// An object of the raw content bytes, unchecked (as a broken message holds).
ObjectPtr RawObject(const std::vector<unsigned char>& content)
{
    // The const_cast is needed because the OpenSSL call takes a non-const pointer; NID_undef and
    // null names give an object with no registered meaning.
    return ObjectPtr(ASN1_OBJECT_create(NID_undef, const_cast<unsigned char*>(content.data()),
                                        static_cast<int>(content.size()), nullptr, nullptr),
                     ASN1_OBJECT_free);
}

// count arcs of large numbers after "1.2": a text far over 127 characters.
std::string LongOid(int count)
{
    std::string text = "1.2";
    for (int i = 0; i < count; ++i)
        text += "." + std::to_string(4000000000ULL + static_cast<unsigned long long>(i) * 1234567ULL);
    return text;
}

}  // namespace

TEST(CryptUtils, ObjectIdTextIsOpensslsText)
{
    const char* texts[] = {
        "1.2.840.113549.1.7.1",                                     // registered
        "2.5.29.37",                                                // registered
        "1.2.840.113549.1.9.16.2.47",                               // registered, longer
        "1.3.6.1.4.1.99999.77.1",                                   // unregistered
        "0.4.0.1862.1.6.1",                                         // unregistered, top arc 0
        "1.3.6.1.4.1.51871.4.7",                                    // unregistered
        "1.2.4294967296.18446744073709551615",                      // arcs above 2^32, the largest word
        "1.2.18446744073709551616.123456789012345678901234567890",  // arcs above a word
        "2.999.1",                                                  // 2.x top arc over 39
        "2.100.3",
        "2.5",
        "1.0",
    };
    for (const char* text : texts) {
        SCOPED_TRACE(text);
        const ObjectPtr obj(OBJ_txt2obj(text, 1), ASN1_OBJECT_free);
        ASSERT_NE(obj, nullptr);
        for (int twice = 0; twice < 2; ++twice) {
            // The text must equal OpenSSL's own rendering and the original text. This includes
            // arcs beyond 64 bits and 2.x forms whose second arc exceeds 39.
            EXPECT_EQ(win::ObjectIdText(obj.get()), OpenSslOidText(obj.get()));
            EXPECT_EQ(win::ObjectIdText(obj.get()), text);
        }
    }
    // Long identifiers come whole.
    for (int count : {20, 40}) {
        const std::string text = LongOid(count);
        SCOPED_TRACE(count);
        // This guards the premise that the identifier is longer than 127 characters.
        ASSERT_GT(text.size(), 127u);
        const ObjectPtr obj(OBJ_txt2obj(text.c_str(), 1), ASN1_OBJECT_free);
        ASSERT_NE(obj, nullptr);
        EXPECT_EQ(win::ObjectIdText(obj.get()), text);
        EXPECT_EQ(win::ObjectIdText(obj.get()), OpenSslOidText(obj.get()));
    }
    // None: null, empty and broken objects.
    EXPECT_EQ(win::ObjectIdText(nullptr), "");
    // An object with no content bytes at all.
    const ObjectPtr empty(ASN1_OBJECT_new(), ASN1_OBJECT_free);
    EXPECT_EQ(win::ObjectIdText(empty.get()), "");
    const ObjectPtr cut = RawObject({0x2A, 0x86});  // the last arc unterminated
    ASSERT_NE(cut, nullptr);
    // For the unterminated arc, both renderings agree on an empty text.
    EXPECT_EQ(win::ObjectIdText(cut.get()), OpenSslOidText(cut.get()));
    EXPECT_EQ(win::ObjectIdText(cut.get()), "");
    ERR_clear_error();
}

TEST(CryptUtils, ClearOpenSslErrorsEmptiesTheQueue)
{
    // Puts one synthetic X509 error on the queue, so there is something to clear.
    ERR_put_error(ERR_LIB_X509, 0, X509_R_CERT_ALREADY_IN_HASH_TABLE, __FILE__, __LINE__);
    ASSERT_NE(ERR_peek_error(), 0u);
    ClearOpenSslErrors();
    EXPECT_EQ(ERR_peek_error(), 0u);
    // Clearing a queue that is already empty is harmless.
    ClearOpenSslErrors();
    EXPECT_EQ(ERR_peek_error(), 0u);
}

TEST(CryptUtils, DiffTime)
{
    // The result is the first argument minus the second, with the sign kept.
    EXPECT_DOUBLE_EQ(DiffTime(100, 40), 60.0);
    EXPECT_DOUBLE_EQ(DiffTime(40, 100), -60.0);
}

TEST(CryptUtils, AppendOpenSslErrors)
{
    ERR_clear_error();
    // With an empty queue, the prefix still gets the header appended, with no error lines after
    // it.
    EXPECT_EQ(AppendOpenSslErrors("a"), "a openssl errors:\n");
    ERR_put_error(ERR_LIB_PEM, 0, ERR_R_PASSED_NULL_PARAMETER, "pem.c", 3);
    // An empty prefix yields an empty string even with an error queued, yet the next check shows
    // the queue was drained all the same.
    EXPECT_EQ(AppendOpenSslErrors(""), "");
    EXPECT_EQ(ERR_peek_error(), 0u);
}

TEST(CryptUtils, PutCngEngineErrorUsesOneLibrary)
{
    ERR_clear_error();
    PutCngEngineError(100, 101, "e_cng.cpp", 42);
    PutCngEngineError(100, 102, "e_cng.cpp", 43);
    // Both errors carry one dynamically obtained library number, at or above ERR_LIB_USER.
    // ERR_get_error returns the oldest first, so the reasons come as 101 then 102.
    const int lib = CngEngineErrorLibrary();
    EXPECT_GE(lib, ERR_LIB_USER);
    const unsigned long first = ERR_get_error();
    const unsigned long second = ERR_get_error();
    EXPECT_EQ(ERR_GET_LIB(first), lib);
    EXPECT_EQ(ERR_GET_REASON(first), 101);
    EXPECT_EQ(ERR_GET_LIB(second), lib);
    EXPECT_EQ(ERR_GET_REASON(second), 102);
}

}  // namespace
