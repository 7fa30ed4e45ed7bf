/*
 * Tests the exception base through the bounds/memory exception and through a derived exception in
 * a nested namespace. The tests cover the full-description format and its placeholders, default
 * texts by code, dynamic type names through base references, Clone and Raise keeping the derived
 * type, and copying. The charset tests cover two encodings, explicit lengths, embedded NULs,
 * invalid input and the locale-dependent "char" set, saving and restoring LC_CTYPE around each
 * locale change.
 */
#include "jexstd/JexException.h"

#include <gtest/gtest.h>

#include <clocale>
#include <memory>

namespace demo::inner {

// A derived exception of another library: its own texts, no description for
// unknown numbers.
class LibException : public jexstd::JexException {
public:
    LibException(int code, const wchar_t* message) : JexException(code, message) { }
    // Gives an empty text for every code but 1, so the base's "<no description>" placeholder can
    // be tested.
    std::wstring GetDefaultMessage() const override { return m_code == 1 ? L"First." : L""; }
    LibException* Clone() const override { return new LibException(*this); }
    [[noreturn]] void Raise() const override { throw LibException(*this); }
};

}  // namespace demo::inner

namespace {

std::wstring Full(const jexstd::JexException& e)
{
    // out starts non-empty to show that GetFullDescription replaces its content rather than
    // appending.
    std::wstring out = L"stale";
    return e.GetFullDescription(out);
}

TEST(JexException, FullDescriptionOfBoundsErrorWithoutMessage)
{
    jexstd::StdLibException e(100);
    EXPECT_EQ(Full(e), L"class jexstd::StdLibException (ErrorNumber: 100, ErrorMessage: <no message>, "
                       L"ErrorDescription: Out of bounds.)");
}

TEST(JexException, DefaultMessagesByCode)
{
    struct Case {
        int code;
        const wchar_t* text;
    };
    // Codes 0, 7 and a negative one check that only 100 and 101 have their own texts.
    const Case cases[] = {
        {100, L"Out of bounds."}, {101, L"Out of memory."},  {7, L"Unknown error."},
        {0, L"Unknown error."},   {-100, L"Unknown error."},
    };
    for (const auto& c : cases) {
        jexstd::StdLibException e(c.code, L"x");
        EXPECT_EQ(e.GetDefaultMessage(), c.text) << c.code;
    }
}

TEST(JexException, NegativeCodeAndMessageInDescription)
{
    // The non-ASCII message comes through into the description unchanged, and the negative code is
    // printed with its sign.
    jexstd::StdLibException e(-5, L"Index \u010d\u00ed slo 3");
    EXPECT_EQ(e.GetCode(), -5);
    EXPECT_EQ(Full(e), L"class jexstd::StdLibException (ErrorNumber: -5, ErrorMessage: Index \u010d\u00ed slo 3, "
                       L"ErrorDescription: Unknown error.)");
}

TEST(JexException, EmptyDescriptionGetsPlaceholder)
{
    demo::inner::LibException e(2, nullptr);
    // The nested namespace shows that the demangled name keeps its full qualification after the
    // "class " prefix.
    EXPECT_EQ(e.GetTypeName(), "class demo::inner::LibException");
    EXPECT_EQ(Full(e), L"class demo::inner::LibException (ErrorNumber: 2, ErrorMessage: <no message>, "
                       L"ErrorDescription: <no description>)");
}

TEST(JexException, TypeNameIsDynamicThroughBaseReference)
{
    demo::inner::LibException lib(1, L"m");
    const jexstd::JexException& base = lib;
    EXPECT_EQ(base.GetTypeName(), "class demo::inner::LibException");
}

TEST(JexException, CloneThenRaiseIsCaughtAsDerivedType)
{
    std::unique_ptr<jexstd::JexException> held;
    // The exception is caught through a base reference and cloned, then raised from the held copy
    // after the original is gone; catching it by the derived type shows that Clone and Raise kept
    // the dynamic type.
    try {
        throw demo::inner::LibException(1, L"original");
    } catch (const jexstd::JexException& e) {
        held.reset(e.Clone());
    }
    ASSERT_TRUE(held);
    try {
        held->Raise();
        FAIL() << "Raise returned";
    } catch (const demo::inner::LibException& e) {
        EXPECT_EQ(e.GetCode(), 1);
        EXPECT_EQ(e.GetMessage(), L"original");
    }

    // The same round trip for the library's own exception type.
    std::unique_ptr<jexstd::JexException> std(jexstd::StdLibException(101, L"m").Clone());
    EXPECT_THROW(std->Raise(), jexstd::StdLibException);
}

TEST(JexException, CopyAndAssignCopyCodeAndMessage)
{
    jexstd::StdLibException a(100, L"a");
    jexstd::StdLibException b(a);
    EXPECT_EQ(b.GetCode(), 100);
    EXPECT_EQ(b.GetMessage(), L"a");
    jexstd::StdLibException c(7, nullptr);
    c = a;
    EXPECT_EQ(c.GetCode(), 100);
    EXPECT_EQ(c.GetMessage(), L"a");
    // The defaulted message argument is null, which gives an empty message.
    EXPECT_TRUE(jexstd::StdLibException(1).GetMessage().empty());
}

TEST(ConvertCharsetToWide, Conversions)
{
    struct Case {
        const char* text;
        size_t length;
        const char* charset;
        std::wstring expected;
    };
    // The first two cases give the same wide text from two different encodings.
    const Case cases[] = {
        {"P\xC5\x99\xC3\xADli\xC5\xA1", 0, "UTF-8", L"P\u0159\u00edli\u0161"},
        {"P\xF8\xEDli\x9A", 0, "CP1250", L"P\u0159\u00edli\u0161"},
        {"abcdef", 3, "UTF-8", L"abc"},  // explicit length cuts the text
        {"ab\0cd", 5, "UTF-8", L"ab"},   // result ends at the first NUL
        {"plain", 0, "char", L"plain"},
        {"", 0, "UTF-8", L""},
        {"\xC5", 0, "UTF-8", L""},      // incomplete sequence: failure
        {"\xFF\xFE", 0, "UTF-8", L""},  // invalid sequence: failure
        {"abc", 0, "NO-SUCH-CHARSET", L""},
    };
    for (const auto& c : cases)
        EXPECT_EQ(ConvertCharsetToWide(c.text, c.length, c.charset), c.expected) << c.text;
    // A null text gives an empty result instead of failing.
    EXPECT_EQ(ConvertCharsetToWide(nullptr, 0, "UTF-8"), L"");
    EXPECT_EQ(ConvertCharsetToWideString(std::string("x\xC3\xA9y"), "UTF-8"), L"x\u00e9y");
}

TEST(ConvertCharsetToWide, CharFollowsLocaleCodeset)
{
    // The locale name is copied into a string because the next setlocale call may overwrite the
    // text the pointer refers to.
    const char* old = std::setlocale(LC_CTYPE, nullptr);
    std::string saved = old ? old : "C";
    // The test is skipped rather than failed where the system lacks this locale.
    if (!std::setlocale(LC_CTYPE, "C.UTF-8"))
        GTEST_SKIP() << "C.UTF-8 locale not available";
    EXPECT_EQ(ConvertCharsetToWide("\xC4\x8D", 0, "char"), L"\u010d");
    std::setlocale(LC_CTYPE, saved.c_str());
}

TEST(ConvertCharsetToWide, CharIsUtf8UnderTheCLocale)
{
    const char* old = std::setlocale(LC_CTYPE, nullptr);
    std::string saved = old ? old : "C";
    ASSERT_NE(std::setlocale(LC_CTYPE, "C"), nullptr);
    // The C locale reports plain ASCII; its narrow texts are read as UTF-8.
    EXPECT_EQ(ConvertCharsetToWide("\xC4\x8D"
                                   "a",
                                   0, "char"),
              L"\u010da");
    // The upper-case set name "CHAR" is accepted too.
    EXPECT_EQ(ConvertCharsetToWide("x", 0, "CHAR"), L"x");
    // The saved locale is restored so later tests run under the locale they started with.
    std::setlocale(LC_CTYPE, saved.c_str());
}

}  // namespace
