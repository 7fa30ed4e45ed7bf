/*
 * Tests the date helpers of jex_common: parsing ASN.1 UTCTime and GeneralizedTime texts, parsing
 * texts against a day/month/year template in UTC and in local time, subtracting timevals, and the
 * 64-bit gmtime and difftime wrappers. All parsers report rejected text as -1. The local-time
 * tests run under a fixture that fixes TZ and restores it afterwards, so their expected values
 * depend on that zone and not on the host's.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "common/src/jex_common.h"

namespace {

TEST(TimeStrTest, Asn1TimeTexts)
{
    struct Case {
        const char* text;
        time_t expected;
    } cases[] = {
        {"491231235959Z", 2524607999},  // UTCTime below 50: 20YY
        {"700101000000Z", 0},           // UTCTime from 50: 19YY
        {"500101000000Z", -1},          // 1950 is before 1970
        {"20210325120000Z", 1616673600},
        {"20210325120000.123Z", 1616673600},  // the fraction is dropped
        {"20210325120000.5", 1616673600},     // everything from "." on
        {"210325120000.9Z", 1616673600},
        {"20240229120000Z", 1709208000},    // leap day
        {"99991231235959Z", 253402300799},  // RFC 5280's "no expiry"
        {"20230229120000Z", -1},
        {"20210231000000Z", -1},  // 31 February
        {"20210431000000Z", -1},
        {"20211231235960Z", -1},  // second 60
        {"20211301000000Z", -1},
        {"20210101240000Z", -1},
        {"19691231235959Z", -1},
        {"20210101000000", -1},       // no "Z"
        {"20210101000000+0100", -1},  // offsets are not read
        {"2021010100000aZ", -1},
        {"2021-1-01000000Z", -1},
        {"", -1},
        {nullptr, -1},
    };
    // A two-digit year below 50 means 20YY and from 50 means 19YY; the text must end in Z, and a
    // fraction after the dot is ignored within the length limit tested below.
    for (const auto& c : cases)
        EXPECT_EQ(JEX_TimeStr2time_t(c.text), c.expected) << (c.text ? c.text : "NULL");

    // 15 characters of date and dot, 34 digits and the Z make 50 characters.
    std::string longFraction = "20210325120000." + std::string(34, '1') + "Z";  // 50 characters
    EXPECT_EQ(JEX_TimeStr2time_t(longFraction.c_str()), -1);
    // Position 15 is the first fraction digit; dropping it leaves 49 characters, which are
    // accepted.
    longFraction.erase(15, 1);  // 49 characters
    EXPECT_EQ(JEX_TimeStr2time_t(longFraction.c_str()), 1616673600);
}

TEST(TimeStrTest, UtcTemplates)
{
    struct Case {
        const char* text;
        const char* format;
        time_t expected;
    } cases[] = {
        {"25.03.2021 12:00:00", "DD.MM.YYYY HH:MI:SS", 1616673600},
        {"2021-03-25T12:00", "YYYY-MM-DDTHH:MI", 1616673600},
        {"25-Mar-21", "DD-MMC-YY", 1616630400},
        {"mar 25 2021", "MMC DD YYYY", 1616630400},
        {"25 MAR 2021", "DD MMC YYYY", 1616630400},
        {"2021", "YYYY", 1609459200},  // January 1
        {"25-Xyz-21", "DD-MMC-YY", -1},
        {"31.04.2021", "DD.MM.YYYY", -1},
        {"25.03.2021", "DD.MM.YYYY HH", -1},  // lengths differ
        {nullptr, "YYYY", -1},
    };
    // Template fields are DD, MM, YYYY, YY, HH, MI, SS and MMC, a three-letter month name matched
    // regardless of case; missing fields default to day 1 and midnight, and text and template must
    // have equal lengths.
    for (const auto& c : cases)
        EXPECT_EQ(JEX_TimeStrFmt2time_t(c.text, c.format), c.expected) << (c.text ? c.text : "NULL");
}

TEST(TimeStrTest, UtcTemplateWithoutYearIsNeverInTheFuture)
{
    // The result must fall between one year before the call and the moment after it.
    time_t before = time(nullptr);
    time_t t = JEX_TimeStrFmt2time_t("31.12 23:59", "DD.MM HH:MI");
    time_t after = time(nullptr);
    ASSERT_NE(t, -1);
    EXPECT_LE(t, after);
    // 366 days leaves room for a leap year.
    EXPECT_GT(t, before - 366 * 86400);
    struct tm tm { };
    ASSERT_EQ(JEX_gmtime64_r(&t, &tm), 0);
    EXPECT_EQ(tm.tm_mon, 11);
    EXPECT_EQ(tm.tm_mday, 31);
    EXPECT_EQ(tm.tm_hour, 23);

    time_t jan = JEX_TimeStrFmt2time_t("01.01", "DD.MM");
    ASSERT_EQ(JEX_gmtime64_r(&jan, &tm), 0);
    struct tm now { };
    ASSERT_EQ(JEX_gmtime64_r(&after, &now), 0);
    EXPECT_EQ(tm.tm_year, now.tm_year);  // January 1 of this year has passed
}

// The local-time functions run under a fixed zone with daylight saving.
class LocalTimeTest : public testing::Test {
protected:
    void SetUp() override
    {
        // Any existing TZ is saved before it is replaced.
        const char* tz = getenv("TZ");
        hadTz_ = tz != nullptr;
        if (tz)
            oldTz_ = tz;
        // POSIX rules for UTC+1 with summer time from the last Sunday of March to the last Sunday
        // of October at 03:00; tzset makes the C library reread the zone.
        setenv("TZ", "CET-1CEST,M3.5.0,M10.5.0/3", 1);
        tzset();
    }
    // Restores the TZ that was set, or removes it if there was none, so later tests see the host's
    // zone again.
    void TearDown() override
    {
        if (hadTz_)
            setenv("TZ", oldTz_.c_str(), 1);
        else
            unsetenv("TZ");
        tzset();
    }

private:
    bool hadTz_ = false;
    std::string oldTz_;
};

TEST_F(LocalTimeTest, Templates)
{
    struct Case {
        const char* text;
        const char* format;
        time_t expected;
    } cases[] = {
        {"25.03.2021 12:00:00", "DD.MM.YYYY HH:MI:SS", 1616670000},  // CET
        {"01.07.2021 12:00", "DD.MM.YYYY HH:MI", 1625133600},        // CEST
        {"01.07.21", "DD.MM.YY", 1625090400},                        // YY below 70: 20YY
        {"01.01.75", "DD.MM.YY", 157762800},                         // from 70: 19YY
        {"Jul-2021", "MMC-YYYY", 1625090400},                        // day 1, midnight
        {"01.0x.2021", "DD.MM.YYYY", -1},
        {"01.Foo.2021", "DD.MMC.YYYY", -1},
        {"01.07.2021", "DD.MM.YY", -1},
    };
    // Noon reads as 11:00 UTC in March and 10:00 UTC in July; two-digit years pivot at 70 here,
    // unlike the 50 of UTCTime, and YY against four digits fails on length.
    for (const auto& c : cases)
        EXPECT_EQ(JEX_LocalTimeStrFmt2time_t(c.text, c.format), c.expected) << c.text;
}

TEST_F(LocalTimeTest, WithoutYearIsNeverInTheFuture)
{
    // The local variant also picks the most recent 31 December, never a future one.
    time_t t = JEX_LocalTimeStrFmt2time_t("31.12 23:59", "DD.MM HH:MI");
    ASSERT_NE(t, -1);
    EXPECT_LE(t, time(nullptr));
    struct tm tm { };
    ASSERT_EQ(JEX_localtime64_r(&t, &tm), 0);
    EXPECT_EQ(tm.tm_mon, 11);
    EXPECT_EQ(tm.tm_mday, 31);
    EXPECT_EQ(tm.tm_hour, 23);
    EXPECT_EQ(tm.tm_min, 59);
}

TEST(TimevalTest, Subtract)
{
    struct Case {
        timeval later, earlier;
        timeval diff;
        int negative;
    } cases[] = {
        {{10, 500000}, {3, 250000}, {7, 250000}, 0}, {{5, 100}, {4, 200}, {0, 999900}, 0},
        {{5, 100}, {5, 200}, {-1, 999900}, 1},       {{4, 0}, {5, 0}, {-1, 0}, 1},
        {{4, 999999}, {4, 999999}, {0, 0}, 0},
    };
    for (const auto& c : cases) {
        // d starts at -99 so each field is shown to be written.
        timeval d{-99, -99};
        // tv_usec stays within 0..999999 by borrowing a second: 5.000100 minus 5.000200 is -1 s
        // plus 999900 µs, and 1 is returned for a negative difference.
        EXPECT_EQ(JEX_TimevalSubtract(&d, &c.later, &c.earlier), c.negative);
        EXPECT_EQ(d.tv_sec, c.diff.tv_sec);
        EXPECT_EQ(d.tv_usec, c.diff.tv_usec);
        // A null result pointer is accepted and still yields the sign.
        EXPECT_EQ(JEX_TimevalSubtract(nullptr, &c.later, &c.earlier), c.negative);
    }
}

TEST(TimeWrapperTest, RoundTrip)
{
    // The latest time the parser accepted above converts back to year 9999.
    time_t t = 253402300799;
    struct tm tm { };
    ASSERT_EQ(JEX_gmtime64_r(&t, &tm), 0);
    EXPECT_EQ(tm.tm_year + 1900, 9999);
    // difftime64 returns the first argument minus the second.
    EXPECT_EQ(JEX_difftime64(10, 4), 6.0);
    time_t huge = INT64_MAX;
    // INT64_MAX seconds is out of range for the conversion, which then returns non-zero.
    EXPECT_NE(JEX_gmtime64_r(&huge, &tm), 0);
}

}  // namespace
