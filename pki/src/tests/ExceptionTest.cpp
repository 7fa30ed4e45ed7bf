/*
 * Checks the text the exception builds from an error number, a message and a system error code. It
 * also checks that Clone and Raise keep every field, and that the stream thrower and the raise
 * helpers log only when asked. Full composes the expected full description, so the table-driven
 * cases compare against one format. The logging tests attach the host and reset it before
 * throwing, so only lines written by that throw are counted.
 */
#include <memory>

#include "pki/src/framework/DuzERA2Exception.h"
#include "pki/src/tests/LoggingTest.h"

using namespace DuzERA2Lib;
using PkiTest::Host;

namespace {

// Prefix that every full description starts with; if the class reports another name, each
// comparison built by Full fails.
const std::wstring kType = L"class DuzERA2Lib::DuzERA2Exception";

// Builds the expected text when there is no system error. For example, Full(102, L"m", L"Invalid
// parameter value.") gives the prefix followed by (ErrorNumber: 102, ErrorMessage: 'm',
// ErrorDescription: 'Invalid parameter value.'). Cases with a nonzero system error need their own
// literal.
std::wstring Full(int number, const std::wstring& message, const std::wstring& description)
{
    return kType + L" (ErrorNumber: " + std::to_wstring(number) + L", ErrorMessage: '" + message +
           L"', ErrorDescription: '" + description + L"')";
}

TEST(DuzERA2ExceptionTest, FullDescriptionOfEveryNumber)
{
    struct Case {
        int number;
        const wchar_t* description;
    };
    // Most numbers, including 300 and -7, are expected to give "Unspecified error", the same text
    // as 100; only the listed exceptions have their own description.
    const Case cases[] = {
        {100, L"Unspecified error"},
        {101, L"An internal error."},
        {102, L"Invalid parameter value."},
        {103, L"Out of bounds."},
        {104, L"Out of memory."},
        {105, L"Base64 encoding error."},
        {106, L"Base64 decoding error."},
        {201, L"Unspecified error"},
        {203, L"Unspecified error"},
        {204, L"Unspecified error"},
        {205, L"Unspecified error"},
        {206, L"Unspecified error"},
        {207, L"Unspecified error"},
        {208, L"Unspecified error"},
        {209, L"Unspecified error"},
        {210, L"Unspecified error"},
        {212, L"Unspecified error"},
        {213, L"Unspecified error"},
        {214, L"Unspecified error"},
        {215, L"Unspecified error"},
        {216, L"Unspecified error"},
        {217, L"Unspecified error"},
        {218, L"Unspecified error"},
        {219, L"Unspecified error"},
        {220, L"Unspecified error"},
        {221, L"Unspecified error"},
        {222, L"Unspecified error"},
        {223, L"Unspecified error"},
        {224, L"User cancel operation from GUI!"},
        {227, L"Unspecified error"},
        {228, L"Unspecified error"},
        {229, L"Unspecified error"},
        {300, L"Unspecified error"},
        {-7, L"Unspecified error"},
    };
    for (const Case& c : cases) {
        // A system error of 0 means none: the full description then has no System error part, and
        // GetSystemErrorText is empty.
        DuzERA2Exception e(c.number, L"msg", 0);
        // Streaming the number makes a failing case name the entry that broke.
        EXPECT_EQ(c.description, e.GetDefaultMessage()) << c.number;
        EXPECT_EQ(Full(c.number, L"msg", c.description), e.GetFullDescription()) << c.number;
        EXPECT_EQ(L"", e.GetSystemErrorText());
    }
}

TEST(DuzERA2ExceptionTest, ExactTextsOfTheTypicalCases)
{
    EXPECT_EQ(L"class DuzERA2Lib::DuzERA2Exception (ErrorNumber: 102, ErrorMessage: 'in = NULL', "
              L"ErrorDescription: 'Invalid parameter value.')",
              DuzERA2Exception(102, L"in = NULL", 0).GetFullDescription());
    // With a nonzero system error, the full description gains a System error(0x...) part in hex
    // after ErrorDescription, holding the system's text for that code.
    EXPECT_EQ(L"class DuzERA2Lib::DuzERA2Exception (ErrorNumber: 209, ErrorMessage: 'CryptGetUserKey() failed!', "
              L"ErrorDescription: 'Unspecified error', System error(0x80090016): 'Keyset does not exist')",
              DuzERA2Exception(209, L"CryptGetUserKey() failed!", 0x80090016).GetFullDescription());
    // A negative number and an empty message still give the full format, with empty quotes.
    EXPECT_EQ(L"class DuzERA2Lib::DuzERA2Exception (ErrorNumber: -1, ErrorMessage: '', "
              L"ErrorDescription: 'Unspecified error')",
              DuzERA2Exception(-1, L"", 0).GetFullDescription());
    EXPECT_EQ(L"System error(0x5): 'Access is denied.'", DuzERA2Exception(217, L"x", 5).GetSystemErrorText());
}

// A code the system has no text for keeps the hex part with empty quotes rather than dropping the
// part.
TEST(DuzERA2ExceptionTest, SystemErrorWithoutTextKeepsEmptyQuotes)
{
    DuzERA2Exception e(209, L"m", 0x12345678);
    EXPECT_EQ(L"System error(0x12345678): ''", e.GetSystemErrorText());
}

TEST(DuzERA2ExceptionTest, BaseFullDescriptionIsTheSame)
{
    DuzERA2Exception e(101, L"m", 0);
    const jexstd::JexException& base = e;
    std::wstring out;
    // The base overload fills an out string and returns a value, and that return value is
    // compared; both paths and GetFullMessage must agree.
    EXPECT_EQ(e.GetFullDescription(), base.GetFullDescription(out));
    EXPECT_EQ(e.GetFullDescription(), e.GetFullMessage());
}

// Compares every field that Clone and Raise must carry, including the system error code.
bool SameFields(const DuzERA2Exception& a, const DuzERA2Exception& b)
{
    return a.GetErrorNumber() == b.GetErrorNumber() && a.GetMessage() == b.GetMessage() &&
           a.GetDescription() == b.GetDescription() && a.GetSystemError() == b.GetSystemError();
}

TEST(DuzERA2ExceptionTest, CloneAndRaiseKeepAllFields)
{
    const DuzERA2Exception original(224, L"User canceled sign operation.", 0x80090016);
    std::unique_ptr<jexstd::JexException> clone(original.Clone());
    // Clone must keep the dynamic type; a base-only copy would make this cast give null and stop
    // the test.
    auto* typed = dynamic_cast<DuzERA2Exception*>(clone.get());
    ASSERT_NE(nullptr, typed);
    EXPECT_TRUE(SameFields(original, *typed));
    try {
        // Raise is called through a base reference; if it threw only the base type, the exception
        // would escape this catch and fail the test.
        const jexstd::JexException& base = original;
        base.Raise();
    } catch (const DuzERA2Exception& e) {
        EXPECT_TRUE(SameFields(original, e));
    }
}

class ThrowStreamTest : public PkiTest::LoggingTest { };

TEST_F(ThrowStreamTest, UnloggedStreamOnlyBuildsTheMessage)
{
    // Attaching and then resetting means any line found later came from this throw.
    AttachHost();
    Host::Get().Reset();
    try {
        // Narrow and wide pieces and numbers are joined into one wide message; the caught text
        // shows the throw comes only after every piece is appended.
        DuzERA2Exception::ThrowStream(102, 5) << "bad " << 7 << L" value";
        FAIL() << "no throw";
    } catch (const DuzERA2Exception& e) {
        EXPECT_EQ(102, e.GetErrorNumber());
        EXPECT_EQ(L"bad 7 value", e.GetMessage());
        EXPECT_EQ(5u, e.GetSystemError());
    }
    // Without the third argument, the stream logs nothing.
    EXPECT_TRUE(Host::Get().Lines().empty());
}

TEST_F(ThrowStreamTest, LoggedStreamWritesTheMessageOnceAtError)
{
    AttachHost();
    Host::Get().Reset();
    try {
        // The third argument true asks the stream to log its message.
        DuzERA2Exception::ThrowStream(227, 0, true) << "Container \""
                                                    << "abc"
                                                    << "\" is not empty!";
        FAIL() << "no throw";
    } catch (const DuzERA2Exception& e) {
        EXPECT_EQ(L"Container \"abc\" is not empty!", e.GetMessage());
    }
    const auto lines = Host::Get().Lines();
    ASSERT_EQ(1u, lines.size());
    // A single line at level 2 shows the message is logged once for the whole stream, not once per
    // piece.
    EXPECT_EQ(2, lines[0].level);
    EXPECT_EQ(L"Container \"abc\" is not empty!", lines[0].text);
}

TEST_F(ThrowStreamTest, EmptyStreamThrowsEmptyMessage)
{
    try {
        // A stream with nothing appended still throws, with an empty message.
        DuzERA2Exception::ThrowStream(105, 0);
        FAIL() << "no throw";
    } catch (const DuzERA2Exception& e) {
        EXPECT_EQ(L"", e.GetMessage());
        EXPECT_EQ(Full(105, L"", L"Base64 encoding error."), e.GetFullDescription());
    }
}

TEST_F(ThrowStreamTest, LoggedRaiseWritesFullDescription)
{
    AttachHost();
    Host::Get().Reset();
    // The Logged variant writes the whole full description at level 2 before throwing; the plain
    // variant below writes nothing.
    EXPECT_THROW(RaiseDuzERA2ExceptionLogged(102, L"in = NULL", 0), DuzERA2Exception);
    EXPECT_TRUE(Host::Get().Has(2, Full(102, L"in = NULL", L"Invalid parameter value.")));
    Host::Get().Reset();
    EXPECT_THROW(RaiseDuzERA2Exception(102, L"in = NULL", 0), DuzERA2Exception);
    EXPECT_TRUE(Host::Get().Lines().empty());
}

}  // namespace
