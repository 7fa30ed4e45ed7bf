/*
 * Tests the per-thread call trace through its public C interface and a few internal helpers, with
 * both clocks replaced by fixed values so every time stamp in the rendered text can be compared
 * exactly. Each fixture test gets a fresh temporary directory for back-trace files, and its
 * teardown closes the trace context and restores single-thread mode and the real clocks. Groups of
 * tests cover frame keeping and dropping, message layout, saved messages, error sources, file
 * naming, programming-error aborts, per-thread contexts and the scope macro. Death tests run in a
 * child process, so the files they write stay behind for inspection.
 */
#include "trace/lib_jex_bt.h"
#include "trace/internal/jex_bt_internal.h"
#include "trace/jex_bt_scope.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <clocale>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace fs = std::filesystem;

namespace {

// Fixed clocks make every timing in the trace text exact.
timespec g_wall{};
// CPU time is read the same way as wall time. Tests change it between calls to force a chosen
// elapsed value.
timespec g_cpu{};
// Both fakes copy the current global value and report success, so each trace record takes whatever
// the test set last.
int FakeWall(timespec* ts)
{
    *ts = g_wall;
    return 0;
}
int FakeCpu(timespec* ts)
{
    *ts = g_cpu;
    return 0;
}
// Takes milliseconds, not nanoseconds. For example, SetWall(1000000061, 500) gives 1000000061.5 s.
void SetWall(long sec, long ms)
{
    g_wall.tv_sec = sec;
    g_wall.tv_nsec = ms * 1000000;
}

// Takes ownership of a text returned by the library, frees it with free() and maps NULL to
// "<NULL>" so a missing text shows up as a plain string mismatch.
std::string Take(char* text)
{
    std::string s = text ? text : "<NULL>";
    std::free(text);
    return s;
}

std::string Text()
{
    return Take(jex_bt_text());
}

std::string ReadFile(const fs::path& p)
{
    std::ifstream in(p, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// Header of a single-thread trace: the thread number and TID are both 0, unlike in multi-thread
// mode.
const std::string kHead = "*** thread 0 (TID=0)\n";
const std::string kMark = "========================== ERROR ==========================";
// Elapsed wall and CPU time of a record made with the clocks still at their starting values, in
// the form [wall/cpu].
const std::string T0 = "[0.000/0.000]";

// Each test starts with fake clocks at second 1000000000 and CPU time zero, and with an empty
// temporary directory for back-trace files.
class Trace : public ::testing::Test {
protected:
    void SetUp() override
    {
        jex_bt_internal::SetClocksForTest(FakeWall, FakeCpu);
        SetWall(1000000000, 0);
        g_cpu = timespec{};
        // mkdtemp fills in the X characters and creates the directory, so parallel runs never
        // share files.
        char tmpl[] = "/tmp/jex_bt_test_XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        m_dir = tmpl;
    }
    void TearDown() override
    {
        jex_bt_done();
        // Puts the mode back to single-thread for the next test. This only succeeds because
        // jex_bt_done has already removed the context.
        jex_bt_single_thread();
        jex_bt_internal::SetClocksForTest(nullptr, nullptr);
        fs::remove_all(m_dir);
    }
    // Uses the default prefix and indent, so messages are indented by two spaces per frame level.
    void Init(unsigned keep) { ASSERT_EQ(jex_bt_init(m_dir.c_str(), nullptr, nullptr, keep), 0); }
    std::vector<fs::path> Files() const
    {
        std::vector<fs::path> out;
        for (const auto& e : fs::directory_iterator(m_dir))
            out.push_back(e.path());
        return out;
    }
    fs::path m_dir;
};

// Before jex_bt_init, every call returns a neutral value and writes no file. jex_bt_set_retcode
// echoes its argument, and jex_bt_get_message returns "" rather than NULL.
TEST_F(Trace, EverythingIsANoOpWithoutContext)
{
    EXPECT_EQ(jex_bt_enter("a.c", 1, "A"), nullptr);
    EXPECT_EQ(jex_bt_leave(nullptr, 0), 0);
    EXPECT_EQ(jex_bt_text(), nullptr);
    EXPECT_EQ(jex_bt_write(nullptr), nullptr);
    EXPECT_EQ(jex_bt_set_retcode(7), 7);
    EXPECT_EQ(jex_bt_get_retcode(), 0);
    EXPECT_EQ(jex_bt_info("x"), 0);
    EXPECT_EQ(jex_bt_error("x"), 0);
    EXPECT_EQ(jex_bt_has_error(), 0);
    EXPECT_EQ(jex_bt_current_frame(), nullptr);
    EXPECT_EQ(jex_bt_current_text(), nullptr);
    EXPECT_STREQ(jex_bt_get_message(), "");
    EXPECT_EQ(jex_bt_openssl_error(1), 0);
    EXPECT_EQ(jex_bt_register_source(1, "s", nullptr, nullptr), 0);
    EXPECT_EQ(jex_bt_elapsed(), 0);
    EXPECT_EQ(jex_bt_reserved1(1), 0);
    EXPECT_EQ(jex_bt_reserved3(1, 2, 3), 0);
    EXPECT_TRUE(Files().empty());
}

TEST_F(Trace, ClosedFrameWithoutErrorDisappears)
{
    Init(0);
    jex_bt_record* a = jex_bt_enter("a.c", 10, "A");
    ASSERT_NE(a, nullptr);
    jex_bt_info("working %d", 1);
    // Keep mode 0 with no error marked drops the frame together with its info message. Only the
    // header and the retcode line remain.
    EXPECT_EQ(jex_bt_leave(a, 0), 1);
    EXPECT_EQ(jex_bt_current_frame(), nullptr);
    EXPECT_EQ(Text(), kHead + "*** retcode is 0");
}

// The error inside B keeps B and its parent A in full. Each frame line carries its start time and
// each closing line its end time.
TEST_F(Trace, ErrorKeepsTheCallsThatLedToIt)
{
    Init(0);
    jex_bt_record* a = jex_bt_enter("a.c", 10, "A");
    jex_bt_record* b = jex_bt_enter("b.c", 20, "B");
    // 61.5 s after the start, so the wall part is shown as minutes:seconds, 1:1.500. CPU time goes
    // from 0 to 0.007 s.
    SetWall(1000000061, 500);
    g_cpu.tv_nsec = 7000000;
    jex_bt_error("failed %s", "here");
    jex_bt_leave(b, 0);
    jex_bt_leave(a, 0);
    EXPECT_EQ(jex_bt_has_error(), 1);
    const std::string T1 = "[1:1.500/0.007]";
    EXPECT_EQ(Text(), kHead + "<A @ a.c:10 " + T0 +
                          ">\n"
                          "  <B @ b.c:20 " +
                          T0 +
                          ">\n"
                          "    " +
                          T1 + " " + kMark +
                          "\n"
                          "    " +
                          T1 +
                          " failed here\n"
                          "  </B " +
                          T1 +
                          ">\n"
                          "</A " +
                          T1 +
                          ">\n"
                          "*** retcode is 0");
    jex_bt_clear_error();
    EXPECT_EQ(jex_bt_has_error(), 0);
}

// Keep mode 1 keeps plain messages at top level, so each info line appears with its own elapsed
// times.
TEST_F(Trace, TimingsBorrowAcrossSecondsAndNeverGoNegative)
{
    SetWall(1000000000, 900);
    g_cpu.tv_sec = 2;
    g_cpu.tv_nsec = 800000000;
    Init(1);
    // Wall 2.100 − 0.900: 2 s and −800 ms borrow to 1.200. CPU 3.005 − 2.800 gives 0.205.
    SetWall(1000000002, 100);  // 1.200 s later: the milliseconds borrow a second
    g_cpu.tv_sec = 3;
    g_cpu.tv_nsec = 5000000;
    jex_bt_info("later");
    // The wall clock is now before the start time, so the elapsed wall time is clamped to 0.000.
    // The CPU part is unaffected.
    SetWall(999999990, 0);  // the wall clock was set back
    jex_bt_info("earlier");
    EXPECT_EQ(Text(), kHead + "[1.200/0.205] later\n"
                              "[0.000/0.205] earlier\n"
                              "*** retcode is 0");
}
// Each case starts a new context, optionally marks an error, opens and closes frame F, and checks
// whether anything newer than the starting point survived.
TEST_F(Trace, LeaveModesAgainstKeepModeAndErrorFlag)
{
    struct Case {
        unsigned keep;
        bool error;
        int mode;
        bool kept;
    };
    // Mode −1 always keeps the frame. Mode 1 drops it unless an error is marked. Mode 0 follows
    // the keep mode, but a marked error overrides it.
    const Case cases[] = {
        {0, false, 0, false}, {1, false, 0, true},  {0, false, -1, true}, {1, false, -1, true},
        {0, false, 1, false}, {1, false, 1, false}, {0, true, 1, true},   {0, true, 0, true},
    };
    for (const auto& c : cases) {
        Init(c.keep);
        if (c.error)
            jex_bt_mark_error();
        jex_bt_record* before = jex_bt_current_frame();
        jex_bt_record* f = jex_bt_enter("f.c", 1, "F");
        jex_bt_info("inside");
        jex_bt_leave(f, c.mode);
        // jex_bt_current_frame returns the newest record of any kind. If it changed, the frame or
        // its records were kept.
        const bool kept = jex_bt_current_frame() != before;
        EXPECT_EQ(kept, c.kept) << "keep " << c.keep << " error " << c.error << " mode " << c.mode;
        jex_bt_done();
    }
}

TEST_F(Trace, PendingErrorLineGoesToMarkAndNextMessageOnly)
{
    Init(1);
    jex_bt_set_errline(251);
    jex_bt_error("bad");
    jex_bt_info("after");
    EXPECT_EQ(Text(),
              kHead + T0 + " L:251 " + kMark + "\n" + T0 + " L:251 bad\n" + T0 + " after\n" + "*** retcode is 0");
}

TEST_F(Trace, MultiLineMessageIsAlignedUnderItsFirstLine)
{
    Init(1);
    jex_bt_record* a = jex_bt_enter("a.c", 3, "A");
    jex_bt_info("first\nsecond");
    // A NULL format is printed as "(*NULL*)" and produces no crash.
    jex_bt_info(nullptr);
    jex_bt_leave(a, 0);
    // Continuation lines line up under the first line's text: the frame indent plus the time stamp
    // width plus one space.
    const std::string cont = "  " + std::string(T0.size() + 1, ' ');
    EXPECT_EQ(Text(), kHead + "<A @ a.c:3 " + T0 + ">\n" + "  " + T0 + " first\n" + cont + "second\n" + "  " + T0 +
                          " (*NULL*)\n" + "</A " + T0 + ">\n*** retcode is 0");
}

// The prefix "p" does not appear in the text. The indent "->" replaces the default two spaces.
TEST_F(Trace, OwnIndentAndRetcode)
{
    ASSERT_EQ(jex_bt_init(m_dir.c_str(), "p", "->", 1), 0);
    jex_bt_record* a = jex_bt_enter("a.c", 3, "A");
    EXPECT_EQ(jex_bt_set_retcode(-3), -3);
    // Setting the return code also logs a record, and the final line reports the last value set.
    EXPECT_STREQ(jex_bt_current_text(), "*** retcode was set to -3");
    EXPECT_EQ(jex_bt_get_retcode(), -3);
    jex_bt_leave(a, 0);
    EXPECT_EQ(Text(), kHead + "<A @ a.c:3 " + T0 + ">\n->" + T0 + " *** retcode was set to -3\n</A " + T0 +
                          ">\n*** retcode is -3");
}

// Rewind removes every record newer than A, including the still-open frame B. A's enter/leave
// parity then balances again.
TEST_F(Trace, RewindDropsNewerRecords)
{
    Init(1);
    jex_bt_record* a = jex_bt_enter("a.c", 1, "A");
    jex_bt_info("kept? no");
    jex_bt_enter("b.c", 2, "B");
    EXPECT_EQ(jex_bt_rewind(a), 1);
    EXPECT_EQ(jex_bt_current_frame(), a);
    // The newest record is now A's enter record, which has no text of its own.
    EXPECT_EQ(jex_bt_current_text(), nullptr);
    EXPECT_EQ(jex_bt_leave(a, -1), 1);
    EXPECT_EQ(Text(), kHead + "<A @ a.c:1 " + T0 + ">\n</A " + T0 + ">\n*** retcode is 0");
}

TEST_F(Trace, SavedMessage)
{
    Init(0);
    // A fresh context has no saved message yet, so the result is NULL here, unlike the "" returned
    // with no context at all.
    EXPECT_EQ(jex_bt_get_message(), nullptr);
    jex_bt_set_message("code %d", 5);
    EXPECT_STREQ(jex_bt_get_message(), "code 5");
    EXPECT_EQ(jex_bt_current_frame(), nullptr);  // no record added
    // A NULL format clears the saved message.
    jex_bt_set_message(nullptr);
    EXPECT_EQ(jex_bt_get_message(), nullptr);

    jex_bt_info_message("info %s", "i");
    EXPECT_STREQ(jex_bt_get_message(), "info i");
    EXPECT_STREQ(jex_bt_current_text(), "info i");
    EXPECT_EQ(jex_bt_has_error(), 0);

    // Besides saving and logging the text, the error variant marks the error, which adds the ERROR
    // line before it.
    jex_bt_error_message("err %s", "e");
    EXPECT_STREQ(jex_bt_get_message(), "err e");
    EXPECT_EQ(jex_bt_has_error(), 1);
    EXPECT_EQ(Text(), kHead + T0 + " info i\n" + T0 + " " + kMark + "\n" + T0 + " err e\n*** retcode is 0");
}

// 100 bytes encode to 136 Base64 characters, split after 72. That gives 72 + newline + 64 = 137
// characters.
TEST_F(Trace, BinaryDataIsBase64In72CharacterLines)
{
    Init(1);
    std::vector<unsigned char> bytes(100);
    for (size_t i = 0; i < bytes.size(); ++i)
        bytes[i] = static_cast<unsigned char>(i);
    jex_bt_data(bytes.data(), bytes.size());
    const std::string b64 = jex_bt_current_text();
    ASSERT_EQ(b64.size(), 72u + 1u + 64u);
    EXPECT_EQ(b64.find('\n'), 72u);
    EXPECT_EQ(b64.substr(0, 8), "AAECAwQF");
    // 100 = 33 × 3 + 1, so the last group encodes a single byte and ends with two padding
    // characters.
    EXPECT_EQ(b64.substr(b64.size() - 4), "Yw==");  // 100 = 33 groups + one byte

    jex_bt_data("abc", 3);
    EXPECT_EQ(Text(), kHead + T0 + " (binary data)\n" + b64 + "\n" + T0 + " (binary data)\nYWJj\n*** retcode is 0");
}

// Covers an unregistered source, registration, matching keys by their low byte, callbacks
// returning NULL, and clean-up order.
TEST_F(Trace, ErrorSources)
{
    Init(1);
    // Before registration, key 1 still yields a fixed text. The single-error variant marks the
    // error.
    EXPECT_EQ(jex_bt_openssl_error(1), 1);
    EXPECT_EQ(jex_bt_has_error(), 1);
    EXPECT_STREQ(jex_bt_current_text(), "unregistered extension");
    jex_bt_openssl_errors_msg(1);
    EXPECT_STREQ(jex_bt_get_message(), "unregistered extension");

    static std::string seenIndent;
    static std::vector<int> cleaned;
    seenIndent.clear();
    cleaned.clear();
    // The lambdas capture nothing, so they convert to plain C function pointers. They record their
    // effects in static variables instead.
    ASSERT_EQ(jex_bt_register_source(
                  0x101, "OpenSSL",
                  [](const char* indent) -> char* {
                      seenIndent = indent;
                      return strdup("queue text");
                  },
                  [] { cleaned.push_back(1); }),
              1);
    ASSERT_EQ(jex_bt_register_source(
                  2, "Silent", [](const char*) -> char* { return nullptr; }, [] { cleaned.push_back(2); }),
              1);

    jex_bt_clear_error();
    // 0x101 and 1 share the low byte 1, so the registered callback answers for key 1.
    jex_bt_openssl_errors(1);  // compared by the low byte of the key
    EXPECT_STREQ(jex_bt_current_text(), "queue text");
    EXPECT_EQ(seenIndent, "  ");
    // The plural variant logs the queue text without marking an error. The error flag was cleared
    // just before.
    EXPECT_EQ(jex_bt_has_error(), 0);
    jex_bt_openssl_error_msg(1);
    EXPECT_EQ(jex_bt_has_error(), 1);
    // With a registered source, the saved message is the source's name, not the text the callback
    // produced.
    EXPECT_STREQ(jex_bt_get_message(), "OpenSSL");
    jex_bt_openssl_errors(2);
    // Key 2's callback returns NULL, so a fixed replacement text is logged instead.
    EXPECT_STREQ(jex_bt_current_text(), "can't retrieve an error");

    jex_bt_done();
    // Clean-up callbacks run at jex_bt_done in registration order.
    EXPECT_EQ(cleaned, (std::vector<int>{1, 2}));
}

TEST_F(Trace, MessageFormatting)
{
    Init(1);
    std::string long_text(9000, 'x');
    jex_bt_info("%s", long_text.c_str());
    // The 9000-character message is cut to 8191 characters.
    EXPECT_EQ(std::strlen(jex_bt_current_text()), 8191u);

    const char* old = std::setlocale(LC_ALL, nullptr);
    const std::string saved = old ? old : "C";
    std::setlocale(LC_ALL, "C");
    // In the C locale the wide character cannot be converted, so the record holds a fixed EILSEQ
    // notice instead of the message. The previous locale is restored afterwards.
    jex_bt_info("%ls", L"\u010d");
    EXPECT_STREQ(jex_bt_current_text(), "EILSEQ in printf(), check your locale settings");
    std::setlocale(LC_ALL, saved.c_str());

    // A format that would write through a pointer is kept as plain text.
    const std::string hostile = "value %n %s";
    int written = 0;
    // The format is not a literal, so the printf attribute cannot check it. At run time the %n
    // makes the library store the format as plain text, leaving written at 0.
    jex_bt_info(hostile.c_str(), &written, "s");
    EXPECT_EQ(written, 0);
    EXPECT_STREQ(jex_bt_current_text(), "value %n %s");
}

TEST(TraceFormat, FormatCheck)
{
    struct Case {
        const char* format;
        bool safe;
    };
    // Flags, width, precision, star arguments, positional arguments, length modifiers and %m are
    // accepted. %n in any length, a trailing %, an unknown conversion and a conversion without a
    // letter are rejected.
    const Case cases[] = {
        {"plain", true},     {"%d %s %lu %zu %p", true},
        {"%-08.3f%%", true}, {"%*.*s", true},
        {"%2$s %1$d", true}, {"%lld %hhx %Lg", true},
        {"%n", false},       {"%hn", false},
        {"abc %", false},    {"%y", false},
        {"%5", false},       {"%m %c", true},
    };
    for (const auto& c : cases)
        EXPECT_EQ(jex_bt_internal::FormatIsSafe(c.format), c.safe) << c.format;
}

TEST(TraceFormat, ElapsedTimes)
{
    struct Case {
        long s;
        long us;
        const char* text;
    };
    // Under 60 s only seconds.milliseconds are shown. From 60 s minutes are added, and from 3600 s
    // hours. Hours are not wrapped, so 90061 s is 25:1:1.000.
    const Case cases[] = {
        {3, 7000, "3.007"},      {0, 0, "0.000"},           {59, 999999, "59.999"},      {60, 0, "1:0.000"},
        {61, 500000, "1:1.500"}, {3599, 1000, "59:59.001"}, {3600, 250000, "1:0:0.250"}, {90061, 0, "25:1:1.000"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(jex_bt_internal::FormatElapsed(c.s, c.us), c.text) << c.s;
}

TEST_F(Trace, VersionAndVersionCheck)
{
    int major = -1, minor = -1;
    EXPECT_STREQ(jex_bt_version(&major, &minor), "lib_jex_bt verze 02.00 (May  3 2022 08:18:52)");
    EXPECT_EQ(major, 2);
    EXPECT_EQ(minor, 0);
    EXPECT_NE(jex_bt_version(nullptr, nullptr), nullptr);

    // Numbers are compared as values, so leading zeros still match.
    EXPECT_EQ(jex_bt_check_version("2", "0", 1), 0);
    EXPECT_EQ(jex_bt_check_version("02", "00", 1), 0);
    testing::internal::CaptureStderr();
    // With fatal 0, a mismatch prints a line on stderr and returns 1.
    EXPECT_EQ(jex_bt_check_version("2", "1", 0), 1);
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "lib_jex_bt verze 02.00 (May  3 2022 08:18:52): neshoda verze knihovny s hlavickovymi soubory "
              "knihovny (2.1).\n");
    // With fatal 1, a mismatch ends the process after printing the same kind of line.
    EXPECT_DEATH(jex_bt_check_version("3", "0", 1), "neshoda verze knihovny .*\\(3\\.0\\)");
}

TEST_F(Trace, ModeSwitchesOnlyBeforeInit)
{
    // Both mode switches return 0 while no context exists and 1 once one does.
    EXPECT_EQ(jex_bt_multi_thread(), 0);
    EXPECT_EQ(jex_bt_single_thread(), 0);
    Init(0);
    EXPECT_EQ(jex_bt_multi_thread(), 1);
    EXPECT_EQ(jex_bt_single_thread(), 1);
}

TEST_F(Trace, DoneTearsDownAndInitStartsAfresh)
{
    Init(1);
    jex_bt_enter("a.c", 1, "A");
    jex_bt_done();
    EXPECT_EQ(jex_bt_text(), nullptr);
    Init(0);
    EXPECT_EQ(Text(), kHead + "*** retcode is 0");
}

// ---- back-trace files --------------------------------------------------------

TEST_F(Trace, WriteToStream)
{
    // Keep mode 1 keeps the top-level message, so the stream gets a non-trivial text.
    Init(1);
    jex_bt_info("to stream");
    FILE* f = tmpfile();
    ASSERT_NE(f, nullptr);
    // Writing to a caller's stream returns a fixed marker instead of a path. The stream must then
    // hold exactly the jex_bt_text output.
    EXPECT_EQ(Take(jex_bt_write(f)), "*user_defined*");
    const std::string expected = Text();
    std::rewind(f);
    // The buffer is larger than expected, so any extra output would show as a length mismatch.
    std::string got(expected.size() + 10, '\0');
    got.resize(std::fread(got.data(), 1, got.size(), f));
    std::fclose(f);
    EXPECT_EQ(got, expected);
}

// With no log directory, files go to $JEX_DIR_BASE/log/debug and are named from local time to the
// millisecond plus the thread number.
TEST_F(Trace, WriteFilesUnderDirBaseWithSuffixForSameMillisecond)
{
    const std::string base = m_dir.string();
    fs::create_directories(m_dir / "log" / "debug");
    setenv("JEX_DIR_BASE", base.c_str(), 1);
    const char* oldTz = std::getenv("TZ");
    const std::string savedTz = oldTz ? oldTz : "";
    // UTC fixes the local time used in the file name. The old TZ is restored after both writes.
    setenv("TZ", "UTC", 1);
    tzset();

    ASSERT_EQ(jex_bt_init(nullptr, nullptr, nullptr, 0), 0);
    // Unsetting the variable right after init shows that the base directory is read at init, not
    // at write time.
    unsetenv("JEX_DIR_BASE");
    SetWall(1700000000, 42);  // 2023-11-14 22:13:20.042 UTC
    jex_bt_error("disk");
    const std::string first = Take(jex_bt_write(nullptr));
    const std::string second = Take(jex_bt_write(nullptr));

    if (oldTz)
        setenv("TZ", savedTz.c_str(), 1);
    else
        unsetenv("TZ");
    tzset();

    const std::string expected = base + "/log/debug/bt_2023-11-14_22-13-20-042_0";
    EXPECT_EQ(first, expected);
    // A second write in the same millisecond gets the suffix -01 instead of overwriting the first
    // file.
    EXPECT_EQ(second, expected + "-01");
    EXPECT_EQ(ReadFile(first), Text());
    struct stat st { };
    ASSERT_EQ(stat(first.c_str(), &st), 0);
    // Back-trace files are created readable and writable by the owner only.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(Trace, WriteWithoutDirectoryUsesCurrentFolder)
{
    const fs::path old = fs::current_path();
    fs::current_path(m_dir);
    unsetenv("JEX_DIR_BASE");
    ASSERT_EQ(jex_bt_init(nullptr, "pre", nullptr, 0), 0);
    const std::string path = Take(jex_bt_write(nullptr));
    fs::current_path(old);
    // Without a directory or JEX_DIR_BASE the file goes to "./" followed by "/" and the prefix.
    // substr(3) strips ".//" to find the file.
    EXPECT_EQ(path.rfind(".//pre_", 0), 0u) << path;
    EXPECT_TRUE(fs::exists(m_dir / path.substr(3)));
}

// A log directory that does not exist makes jex_bt_write return NULL.
TEST_F(Trace, WriteFailsWhenNoNameCanBeCreated)
{
    ASSERT_EQ(jex_bt_init((m_dir / "missing").c_str(), nullptr, nullptr, 0), 0);
    EXPECT_EQ(jex_bt_write(nullptr), nullptr);

    const std::string base = (m_dir / "name").string();
    std::ofstream(base).put('x');
    // The base name and suffixes -01 to -97 already exist, so the next free name is -98.
    for (int i = 1; i <= 97; ++i) {
        char suffix[8];
        std::snprintf(suffix, sizeof suffix, "-%02d", i);
        std::ofstream(base + suffix).put('x');
    }
    std::string path;
    int fd = jex_bt_internal::CreateExclusive(base, path);
    ASSERT_GE(fd, 0);
    close(fd);
    EXPECT_EQ(path, base + "-98");
    // After -98 no suffix is tried, so creation fails with −1 and no existing file is changed.
    EXPECT_EQ(jex_bt_internal::CreateExclusive(base, path), -1);
    EXPECT_EQ(ReadFile(base), "x");  // nothing existing is overwritten
}

// ---- programming errors end the process after writing the back-trace --------

TEST_F(Trace, LeavingOverAnOpenInnerFrameAborts)
{
    Init(0);
    jex_bt_record* a = jex_bt_enter("a.c", 1, "A");
    jex_bt_enter("b.c", 2, "B");
    // Leaving A while B is still open ends the process. Before exiting, the child writes a
    // back-trace with an ERROR mark into the temporary directory.
    EXPECT_DEATH(jex_bt_leave(a, 0), "");
    const auto files = Files();
    ASSERT_EQ(files.size(), 1u);
    const std::string text = ReadFile(files[0]);
    EXPECT_NE(text.find(kMark), std::string::npos);
    // The text counts how many enters were left unmatched.
    EXPECT_NE(text.find("jex_bt_check_parity(): enter/leave mismatch (1 more enter())"), std::string::npos) << text;
}

TEST_F(Trace, BadFramesAbort)
{
    Init(0);
    jex_bt_record* a = jex_bt_enter("a.c", 1, "A");
    jex_bt_info("not a frame");
    jex_bt_record* message = jex_bt_current_frame();
    int dummy = 0;
    // A pointer that is not a record is reported as unknown.
    EXPECT_DEATH(jex_bt_leave(reinterpret_cast<jex_bt_record*>(&dummy), 0), "");
    // A message record is not a frame, so leaving it counts as an extra leave.
    EXPECT_DEATH(jex_bt_leave(message, 0), "");
    // Each death runs in its own child process and writes its own file, so the messages are
    // collected from all files.
    EXPECT_DEATH(jex_bt_rewind(nullptr), "");
    std::string all;
    for (const auto& f : Files())
        all += ReadFile(f);
    EXPECT_NE(all.find("jex_bt_check_pointer(): unknown pointer"), std::string::npos) << all;
    EXPECT_NE(all.find("jex_bt_check_parity(): enter/leave mismatch (1 more leave())"), std::string::npos) << all;
    EXPECT_NE(all.find("jex_bt_check_pointer(): NULL pointer"), std::string::npos) << all;
    // The aborts happened only in child processes, so A is still open here and closes normally.
    jex_bt_leave(a, 0);  // the parent's record is untouched
}

// ---- threads -------------------------------------------------------------------

TEST_F(Trace, MultiThreadModeGivesEachThreadItsOwnRecord)
{
    // Must run before jex_bt_init. Afterwards the switch is refused.
    ASSERT_EQ(jex_bt_multi_thread(), 0);
    Init(1);
    jex_bt_info("main");
    const std::string mainHead = "*** thread 0 (TID=" + std::to_string(gettid()) + ")\n";

    constexpr int kThreads = 4;
    std::vector<std::string> texts(kThreads);
    std::vector<unsigned long> tids(kThreads);
    std::vector<std::thread> workers;
    for (int i = 0; i < kThreads; ++i) {
        workers.emplace_back([i, &texts, &tids, this] {
            tids[i] = static_cast<unsigned long>(gettid());
            // In multi-thread mode a new thread has no context until it calls jex_bt_init itself.
            EXPECT_EQ(jex_bt_enter("w.c", 1, "Before"), nullptr);  // no context yet
            jex_bt_init(m_dir.c_str(), nullptr, nullptr, 0);
            // With keep mode 0 and no error, all 200 work frames are dropped. Only the failing
            // frame appears in the text.
            for (int n = 0; n < 200; ++n) {
                jex_bt_record* f = jex_bt_enter("w.c", 2, "Work");
                jex_bt_info("step %d", n);
                jex_bt_leave(f, 0);
            }
            jex_bt_record* f = jex_bt_enter("w.c", 3, "Fail");
            jex_bt_error("worker %d", i);
            jex_bt_leave(f, 0);
            texts[i] = Text();
            jex_bt_done();  // frees only this thread's context
            EXPECT_EQ(jex_bt_text(), nullptr);
        });
    }
    for (auto& w : workers)
        w.join();

    // Worker threads get distinct numbers from 1 to kThreads. Number 0 belongs to the main thread,
    // so seen[0] stays unused.
    std::vector<bool> seen(kThreads + 1, false);
    for (int i = 0; i < kThreads; ++i) {
        const std::string& t = texts[i];
        unsigned long number = 0, tid = 0;
        ASSERT_EQ(std::sscanf(t.c_str(), "*** thread %lu (TID=%lu)", &number, &tid), 2) << t;
        EXPECT_EQ(tid, tids[i]);
        ASSERT_GE(number, 1u);
        ASSERT_LE(number, static_cast<unsigned long>(kThreads));
        EXPECT_FALSE(seen[number]);
        seen[number] = true;
        const std::string tail = "<Fail @ w.c:3 " + T0 + ">\n  " + T0 + " " + kMark + "\n  " + T0 + " worker " +
                                 std::to_string(i) + "\n</Fail " + T0 + ">\n*** retcode is 0";
        EXPECT_EQ(t.substr(t.find('\n') + 1), tail);
    }
    // The main thread's text holds only its own message and shows its real TID, not 0 as in
    // single-thread mode.
    EXPECT_EQ(Text(), mainHead + T0 + " main\n*** retcode is 0");

    // A thread that never calls jex_bt_done leaves its context to the owner's
    // teardown (leak-checked under the sanitizer build).
    std::thread lazy([this] {
        jex_bt_init(m_dir.c_str(), nullptr, nullptr, 1);
        jex_bt_record* f = jex_bt_enter("l.c", 1, "Lazy");
        jex_bt_leave(f, 0);
        const std::string text = Text();
        EXPECT_NE(text.find("</Lazy " + T0 + ">"), std::string::npos) << text;
    });
    lazy.join();
    jex_bt_done();
    EXPECT_EQ(jex_bt_text(), nullptr);
}

// In single-thread mode every thread writes into the one shared context, which still reports
// thread 0.
TEST_F(Trace, SingleThreadModeSharesOneRecord)
{
    Init(1);
    std::thread other([] {
        // A context already exists, so this init changes nothing. The keep mode stays at 1.
        jex_bt_init(nullptr, nullptr, nullptr, 0);  // shares thread id 0: nothing happens
        jex_bt_record* f = jex_bt_enter("o.c", 5, "Other");
        jex_bt_leave(f, 0);
    });
    other.join();
    // Keep mode 1 keeps the other thread's frame in the shared trace.
    EXPECT_EQ(Text(), kHead + "<Other @ o.c:5 " + T0 + ">\n</Other " + T0 + ">\n*** retcode is 0");
}

// ---- scope ---------------------------------------------------------------------

void Inner(bool fail)
{
    // Opens a frame named after the enclosing function and closes it when the scope ends.
    JEX_BT_SCOPE();
    if (fail)
        jex_bt_error("inner failed");
}

void Outer(bool fail)
{
    JEX_BT_SCOPE();
    Inner(fail);
}

TEST_F(Trace, ScopeOpensAndClosesFrames)
{
    // Without a context the scope frames do nothing, and no text exists afterwards.
    Outer(true);  // no context: nothing happens
    EXPECT_EQ(jex_bt_text(), nullptr);

    Init(0);
    // Keep mode 0 with no error drops both nested frames.
    Outer(false);
    EXPECT_EQ(Text(), kHead + "*** retcode is 0");
    Outer(true);
    const std::string text = Text();
    // Outer is the first line after the header, so the frames are nested and were kept because of
    // the inner error.
    EXPECT_EQ(text.find("<Outer @ "), kHead.size()) << text;
    EXPECT_NE(text.find("  <Inner @ "), std::string::npos);
    EXPECT_NE(text.find("lib_jex_bt_test.cpp:"), std::string::npos);
    EXPECT_NE(text.find("    " + T0 + " inner failed\n  </Inner " + T0 + ">\n</Outer " + T0 + ">\n"), std::string::npos)
        << text;
}

}  // namespace
