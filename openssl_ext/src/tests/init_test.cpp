// Start-up trace lines, clean-up and the time and integer converters.
#include <cstdint>
#include <string>

#include <gtest/gtest.h>
#include <openssl/bn.h>
#include <openssl/crypto.h>
#include <openssl/opensslv.h>

#include "openssl_ext/src/jex_openssl.h"
#include "openssl_ext/src/tests/extension_values.h"

namespace {

size_t Count(const std::string& text, const std::string& what)
{
    size_t n = 0;
    for (size_t pos = text.find(what); pos != std::string::npos; pos = text.find(what, pos + 1))
        ++n;
    return n;
}

TEST(OsslStartup, WritesBothVersionLinesEachTime)
{
    jextest::TraceCapture trace;
    JEX_OpenSSL_Crypto_Startup();
    JEX_OpenSSL_Crypto_Startup();
    JEX_OpenSSL_SSL_Startup();
    const std::string text = trace.Text();
    EXPECT_EQ(3u, Count(text, std::string("Compilation: ") + OPENSSL_VERSION_TEXT));
    EXPECT_EQ(3u, Count(text, std::string("Runtime: ") + OpenSSL_version(OPENSSL_VERSION)));
}

TEST(OsslStartup, ResultsAreZeroWithoutTrace)
{
    EXPECT_EQ(0, JEX_OpenSSL_SSL_Startup());
}

ASN1_TIME* TimeOfText(int type, const std::string& text)
{
    ASN1_TIME* t = ASN1_STRING_type_new(type);
    ASN1_STRING_set(t, text.data(), static_cast<int>(text.size()));
    return t;
}

TEST(OsslTimeConversion, Table)
{
    struct Case {
        int type;
        const char* text;
        int64_t seconds;
    };
    const Case cases[] = {
        {V_ASN1_UTCTIME, "491231235959Z", 2524607999},
        {V_ASN1_UTCTIME, "700101000000Z", 0},
        {V_ASN1_UTCTIME, "240229120000Z", 1709208000},
        {V_ASN1_GENERALIZEDTIME, "20491231235959Z", 2524607999},
        {V_ASN1_GENERALIZEDTIME, "20240102030405Z", 1704164645},
        {V_ASN1_GENERALIZEDTIME, "20240102030405.123Z", 1704164645},
        {V_ASN1_GENERALIZEDTIME, "20240102030405.5Z", 1704164645},
        {V_ASN1_GENERALIZEDTIME, "21060207062816Z", 4294967296},
        {V_ASN1_UTCTIME, "240102030405", -1},
        {V_ASN1_UTCTIME, "", -1},
        {V_ASN1_GENERALIZEDTIME, "2024010203040Z", -1},
        // The working text holds 31 characters: 32 or more are refused.
        {V_ASN1_GENERALIZEDTIME, "20240102030405.123456789012345Z", 1704164645},
        {V_ASN1_GENERALIZEDTIME, "20240102030405.1234567890123456Z", -1},
        {V_ASN1_GENERALIZEDTIME, "20240102030405.12345678901234567Z", -1},
    };
    for (const Case& c : cases) {
        ASN1_TIME* t = TimeOfText(c.type, c.text);
        EXPECT_EQ(c.seconds, JEX_OpenSSL_ASN1_TIME2time_t(t)) << c.text;
        ASN1_TIME_free(t);
    }
    EXPECT_EQ(-1, JEX_OpenSSL_ASN1_TIME2time_t(nullptr));
}

TEST(OsslTimeConversion, UtcYearsFromFiftyAreNineteenHundreds)
{
    // 50 starts the 1900s: 1950 lies before 1970 and so is no usable time,
    // while 49 is 2049.
    ASN1_TIME* utc50 = TimeOfText(V_ASN1_UTCTIME, "500101000000Z");
    ASN1_TIME* gen1950 = TimeOfText(V_ASN1_GENERALIZEDTIME, "19500101000000Z");
    ASN1_TIME* utc49 = TimeOfText(V_ASN1_UTCTIME, "490101000000Z");
    EXPECT_EQ(-1, JEX_OpenSSL_ASN1_TIME2time_t(utc50));
    EXPECT_EQ(-1, JEX_OpenSSL_ASN1_TIME2time_t(gen1950));
    EXPECT_EQ(2493072000, JEX_OpenSSL_ASN1_TIME2time_t(utc49));
    ASN1_TIME_free(utc50);
    ASN1_TIME_free(gen1950);
    ASN1_TIME_free(utc49);
}

TEST(OsslTimeConversion, AgreesWithOpenSslForRealTimes)
{
    for (time_t when : {time_t{0}, time_t{951782400}, time_t{2524607999}, time_t{4102444800}}) {
        ASN1_TIME* t = ASN1_TIME_set(nullptr, when);
        ASSERT_NE(nullptr, t);
        EXPECT_EQ(static_cast<int64_t>(when), JEX_OpenSSL_ASN1_TIME2time_t(t));
        ASN1_TIME_free(t);
    }
}

TEST(OsslIntegerConversion, Table)
{
    for (const char* dec :
         {"0", "1", "-1", "255", "-12345", "1208925819614629174706176", "-340282366920938463463374607431768211456"}) {
        BIGNUM* bn = nullptr;
        ASSERT_NE(0, BN_dec2bn(&bn, dec));
        ASN1_INTEGER* value = BN_to_ASN1_INTEGER(bn, nullptr);
        char* text = JEX_OpenSSL_ASN1_INTEGER2dec(value);
        ASSERT_NE(nullptr, text);
        EXPECT_STREQ(dec, text);
        OPENSSL_free(text);
        ASN1_INTEGER_free(value);
        BN_free(bn);
    }
    EXPECT_EQ(nullptr, JEX_OpenSSL_ASN1_INTEGER2dec(nullptr));
}

}  // namespace
