/*
 * Tests the JexLog front end through a Recorder that replaces the installed logger and keeps each
 * written level and text in order. The fixture installs a fresh Recorder before each test.
 * Afterwards it resets the global level and logger so neither carries into the next test. The
 * helper tests check level names, record prefixes, the UTC time shape and JSON escaping without a
 * logger.
 */
#include "log/JexLog.h"

#include <gtest/gtest.h>

#include <regex>
#include <stdexcept>
#include <utility>
#include <vector>

namespace {

struct Recorder : JexLog::LoggerImpl {
    std::vector<std::pair<int, std::string>> lines;
    // Lines land here as level and text pairs, in the order JexLog writes them.
    void Write(JexLog::Level level, const std::string& text) override { lines.emplace_back(level, text); }
};

class JexLogTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        recorder = std::make_shared<Recorder>();
        JexLog::SetLogger(recorder);
    }
    void TearDown() override
    {
        JexLog::SetLogLevel(JexLog::LevelNone);
        JexLog::SetLogger(nullptr);
    }
    std::shared_ptr<Recorder> recorder;
};

TEST_F(JexLogTest, NothingIsWrittenBeforeALevelIsSet)
{
    JexLog::SetLogLevel(JexLog::LevelNone);
    JexLog::ErrorStream() << "lost";
    JexLog::FatalStream() << "lost too";
    EXPECT_TRUE(recorder->lines.empty());
}

TEST_F(JexLogTest, LevelMatrix)
{
    struct Case {
        JexLog::Level setting;
        JexLog::Level record;
        bool written;
    };
    // Each case sets the threshold, writes "x" at the record level and expects it only when the
    // record level is not above the setting. Record 6 stays unwritten even with setting 7, and
    // record levels 0 and 7 never write the text.
    const Case cases[] = {
        {4, 4, true},  {4, 5, false}, {4, 1, true},  {5, 5, true},
        {7, 5, true},  {7, 6, false},  // Secret never reaches the logger through streams
        {6, 6, false}, {1, 2, false}, {7, 0, false}, {7, 7, false},
    };
    for (const auto& c : cases) {
        recorder->lines.clear();
        JexLog::SetLogLevel(c.setting);
        JexLog::MakeStream(c.record) << "x";
        // Invalid record levels write the invalid-level line, never the text.
        bool textWritten = false;
        for (auto& l : recorder->lines)
            textWritten |= l.second == "x";
        EXPECT_EQ(textWritten, c.written) << int(c.setting) << "/" << int(c.record);
    }
}

TEST_F(JexLogTest, InvalidSettingIsRefusedAndReported)
{
    JexLog::SetLogLevel(4);
    // 8 lies outside 0..7, so the setting stays 4 and a single line at level 2 reports the
    // refusal.
    JexLog::SetLogLevel(8);
    EXPECT_EQ(JexLog::GetLogLevel(), 4);
    ASSERT_EQ(recorder->lines.size(), 1u);
    EXPECT_EQ(recorder->lines[0],
              std::make_pair(2, std::string("Invalid LogLevel specified: 8. blanketLevelsValid: true")));
}

TEST_F(JexLogTest, CheckLevelBlanketFlag)
{
    JexLog::SetLogLevel(5);
    // With the blanket flag, 0 and 7 pass. Without it both fail and the refusal of 7 writes one
    // line, while 6 still passes.
    EXPECT_TRUE(JexLog::CheckLevel(0, true));
    EXPECT_TRUE(JexLog::CheckLevel(7, true));
    recorder->lines.clear();
    EXPECT_FALSE(JexLog::CheckLevel(7, false));
    ASSERT_EQ(recorder->lines.size(), 1u);
    EXPECT_EQ(recorder->lines[0].second, "Invalid LogLevel specified: 7. blanketLevelsValid: false");
    EXPECT_FALSE(JexLog::CheckLevel(0, false));
    EXPECT_TRUE(JexLog::CheckLevel(6, false));
}

TEST_F(JexLogTest, StreamsCollectNumbersAndBooleans)
{
    JexLog::SetLogLevel(5);
    // Numbers stream as digits and booleans as true or false, and the whole chain becomes one line
    // at info level 4.
    JexLog::InfoStream() << "n=" << 42 << " ok=" << true;
    ASSERT_EQ(recorder->lines.size(), 1u);
    EXPECT_EQ(recorder->lines[0], std::make_pair(4, std::string("n=42 ok=true")));
}

TEST_F(JexLogTest, DefaultScopeWritesEnterAndExit)
{
    JexLog::SetLogLevel(5);
    {
        // The returned scope writes the entering line when opened and the exiting line when it
        // goes out of scope at the closing brace.
        auto scope = JexLog::OpenFuncScope("a.cpp", 12, "Fn", 5);
        ASSERT_NE(scope, nullptr);
    }
    ASSERT_EQ(recorder->lines.size(), 2u);
    EXPECT_EQ(recorder->lines[0].second, "Entering function Fn at a.cpp:12");
    EXPECT_EQ(recorder->lines[1].second, "Exiting function Fn at a.cpp:12");
}

TEST_F(JexLogTest, ScopeAboveLevelOrWithoutLoggerIsNotOpened)
{
    JexLog::SetLogLevel(4);
    // A scope above the current level, or with no logger installed, is not created at all, so no
    // lines appear.
    EXPECT_EQ(JexLog::OpenFuncScope("a.cpp", 1, "Fn", 5), nullptr);
    JexLog::SetLogLevel(5);
    JexLog::SetLogger(nullptr);
    EXPECT_EQ(JexLog::OpenFuncScope("a.cpp", 1, "Fn", 5), nullptr);
    EXPECT_TRUE(recorder->lines.empty());
}

TEST(JexLogHelpers, LevelNames)
{
    const char* expected[] = {"None", "Fatal", "Error", "Warning", "Info", "Debug", "Secret", "All"};
    for (int i = 0; i < 8; ++i)
        EXPECT_EQ(JexLog::LevelName(i), expected[i]);
    // Values past the eight names give the Unknown form with the number.
    EXPECT_EQ(JexLog::LevelName(9), "Unknown (9)");
}

TEST(JexLogHelpers, RecordPrefixForms)
{
    // The last flag adds the level name. Setting the other two flags as well puts a timestamp and
    // a bracketed pair of numbers before it.
    EXPECT_EQ(JexLog::FormatRecordPrefix(3, false, false, true, "msg"), "Warning: msg");
    EXPECT_EQ(JexLog::FormatRecordPrefix(3, false, false, false, "msg"), "msg");
    const std::string full = JexLog::FormatRecordPrefix(2, true, true, true, "m");
    EXPECT_TRUE(std::regex_match(full, std::regex(R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d,\d{3} \[\d+-\d+\] Error: m)")))
        << full;
}

TEST(JexLogHelpers, IsoTimeUtcShape)
{
    EXPECT_TRUE(std::regex_match(JexLog::IsoTimeUtc(), std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{9}Z)")));
}

TEST(JexLogHelpers, EscapeJson)
{
    EXPECT_EQ(JexLog::EscapeJson(std::string("a\"b\\c\b\t\n\f\r") + '\x01' + "\xc3\xa1"),
              "a\\\"b\\\\c\\b\\t\\n\\f\\r\\u0001\xc3\xa1");
}

}  // namespace
