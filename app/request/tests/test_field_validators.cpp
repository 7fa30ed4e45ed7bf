/*
 * Runs the request form's field checks: the standalone predicates for birth numbers, company ids,
 * mail addresses, digits, allowed characters, title lists, and date and time normalising, then
 * ValidateField, which applies the rules chosen by FC_ flag bits to one value and reports a
 * failure through a message box. The ValidateField tests use the RequestTest fixture, whose
 * m_boxes records every box shown and can script the answer a box returns. A case with a null
 * message must pass silently; any other case must fail with exactly that one text.
 */
#include "app/request/FieldValidators.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "request_test_support.h"

namespace {

// ---- Predicates ----

TEST(FieldPredicates, BirthNumbers)
{
    // The six leading digits must form a real calendar date, leap years included, while the month
    // may carry the offset 52 but not 21 or 71; a "/" is accepted only right after those six
    // digits.
    const std::pair<const wchar_t*, bool> rows[] = {
        {L"0002290002", true},                          // 29 Feb 2000, divisible by 11
        {L"0402290009", true},                          // 29 Feb 2004
        {L"2102290003", false},                         // 29 Feb 1921: no leap day
        {L"8001010040", true},                          // first nine leave 10, last digit 0
        {L"8001010041", false},  {L"805215123", true},  // nine characters, month 52: no check digit
        {L"807115123", false},                          // month 71
        {L"802115123", false},                          // month 21
        {L"800015123", false},                          // month 0
        {L"800100123", false},                          // day 0
        {L"800431123", false},                          // 31 April
        {L"8552150002", true},   {L"8552150003", false}, {L"80010112", false},  // eight characters
        {L"80010112345", false},                                                // eleven
        {L"800101/123", false},  // ten with a "/": no readable check number
        {L"800101/12", true},    // nine with a "/": no check digit
        {L"80/101123", false},   // "/" inside the date
        {L"8001O1123", false},   {L"", false},
    };
    for (const auto& [text, ok] : rows)
        EXPECT_EQ(IsValidBirthNumber(text), ok) << text;
}

TEST(FieldPredicates, CompanyIds)
{
    // Only exactly eight digits pass: seven, nine, or eight plus a trailing blank fail whatever
    // the checksum, and all zeros fails because remainder 0 needs check digit 1.
    const std::pair<const wchar_t*, bool> rows[] = {
        {L"10059989", true},                                                // weighted sum 112, remainder 2, check 9
        {L"10059988", false}, {L"00000001", true},                          // remainder 0, check 1
        {L"00000000", false}, {L"25596641", true},   {L"A0000007", false},  // the checksum alone would accept it
        {L"1005998", false},  {L"100599890", false}, {L"1005998 ", false},
    };
    for (const auto& [text, ok] : rows)
        EXPECT_EQ(IsValidCompanyId(text), ok) << text;
}

TEST(FieldPredicates, MailAddresses)
{
    // Rows reject a doubled or repeated "@", an embedded blank, a domain without a dot, an empty
    // string and a bare word.
    const std::pair<const wchar_t*, bool> rows[] = {
        {L"jan@example.cz", true}, {L"a@b.cz", true},       {L"a@b.c", false},    {L"jan.novak@example", false},
        {L"a@@b.cz", false},       {L"a@b.cz@c.cz", false}, {L"a b@c.cz", false}, {L"", false},
        {L"abc", false},           {L"a.b@c.d", true},
    };
    for (const auto& [text, ok] : rows)
        EXPECT_EQ(IsValidMailAddress(text), ok) << text;
}

TEST(FieldPredicates, DigitsCharactersAndTitles)
{
    // A null pointer fails while an empty string passes, so emptiness must be tested separately
    // wherever an empty value is not acceptable.
    EXPECT_FALSE(IsDigitsOnly(static_cast<const wchar_t*>(nullptr)));
    EXPECT_TRUE(IsDigitsOnly(L""));
    EXPECT_TRUE(IsDigitsOnly(L"0123456789"));
    // A blank is not a digit here; ValidateField's digit rule drops blanks itself, as its "12 34"
    // case shows.
    EXPECT_FALSE(IsDigitsOnly(L"12 3"));
    EXPECT_FALSE(IsDigitsOnly(L"\u0661"));  // Arabic-Indic one

    // The allowed set is letters, digits, the blank and the punctuation in this string; "=", "&"
    // and a letter with a diacritic such as á fail, and empty passes.
    EXPECT_TRUE(HasAllowedChars(L"Jan Novak 12 '()+,-./:?"));
    EXPECT_TRUE(HasAllowedChars(L""));
    EXPECT_FALSE(HasAllowedChars(L"a=b"));
    EXPECT_FALSE(HasAllowedChars(L"a&b"));
    EXPECT_FALSE(HasAllowedChars(L"Nov\u00E1k"));

    // Lookup is exact and case-sensitive, and per list: "Dr" is found before the name but not
    // after it.
    EXPECT_TRUE(IsInList(L"CFA", TitlesAfterName));
    EXPECT_FALSE(IsInList(L"cfa", TitlesAfterName));
    EXPECT_TRUE(IsInList(L"xyz.", TitlesAfterName));
    EXPECT_TRUE(IsInList(L"Ing. arch.", TitlesBeforeName));
    EXPECT_TRUE(IsInList(L"Dr", TitlesBeforeName));
    EXPECT_FALSE(IsInList(L"Dr", TitlesAfterName));

    // Both lists end with a null entry, which these loops count up to; adding or removing a title
    // changes these counts and the last-entry checks.
    size_t before = 0, after = 0;
    while (TitlesBeforeName[before])
        ++before;
    while (TitlesAfterName[after])
        ++after;
    EXPECT_EQ(before, 36u);
    EXPECT_EQ(after, 23u);
    EXPECT_STREQ(TitlesBeforeName[35], L"Dr");
    EXPECT_STREQ(TitlesAfterName[22], L"EngD.");
}

TEST(FieldPredicates, DatesAndTimes)
{
    // Day and month are padded to two digits; a one- or two-digit year is widened (7 becomes 2007,
    // 21 becomes 1921), three-digit years and years past 2200 fail, 1900 has no 29 February, and
    // trailing non-digits inside a part are ignored, as "1a.2b.2000c" shows.
    const std::pair<const wchar_t*, const wchar_t*> dates[] = {
        {L"5.6.7", L"05.06.2007"},
        {L"5.6.21", L"05.06.1921"},
        {L"5.6.150", nullptr},
        {L"31.4.2020", nullptr},
        {L"29.2.1900", nullptr},
        {L"29.2.2000", L"29.02.2000"},
        {L"1.2.2000", L"01.02.2000"},
        {L"01.13.2000", nullptr},
        {L".1.2000", nullptr},
        {L"1..2000", nullptr},
        {L"1.2", nullptr},
        {L"1.2.-5", nullptr},
        {L"1.2.2201", nullptr},
        {L"1.2.2200", L"01.02.2200"},
        {L"1a.2b.2000c", L"01.02.2000"},
        {L"1.2.99999999999999999999", nullptr},
    };
    for (const auto& [text, expected] : dates) {
        // Seeding the output shows that a failed call leaves it untouched instead of clearing it.
        std::wstring out = L"unchanged";
        EXPECT_EQ(NormalizeDate(text, out), expected != nullptr) << text;
        EXPECT_EQ(out, expected ? expected : L"unchanged") << text;
    }

    // Times take two or three parts split by ":" or "."; a fourth part is dropped, a fifth fails,
    // an empty part reads as 0, hours stop at 23 and minutes at 59, and unlike in dates trailing
    // letters fail the part.
    const std::pair<const wchar_t*, const wchar_t*> times[] = {
        {L"7:8", L"07:08:00"}, {L"7.8.9", L"07:08:09"}, {L"23:59:59:99", L"23:59:59"}, {L"24:00", nullptr},
        {L"1:60", nullptr},    {L"7", nullptr},         {L"1:2:3:4:5", nullptr},       {L"ab:cd", nullptr},
        {L"1:2x", nullptr},    {L":", L"00:00:00"},
    };
    for (const auto& [text, expected] : times) {
        std::wstring out = L"unchanged";
        EXPECT_EQ(NormalizeTime(text, out), expected != nullptr) << text;
        EXPECT_EQ(out, expected ? expected : L"unchanged") << text;
    }

    // Date and time are split at the blank and each is normalised; without a blank, or with a bad
    // time, the call fails and the string keeps its typed form.
    std::wstring dt = L"5.6.2024 7:8";
    EXPECT_TRUE(NormalizeDateTime(dt));
    EXPECT_EQ(dt, L"05.06.2024 07:08:00");
    std::wstring noBlank = L"5.6.2024";
    EXPECT_FALSE(NormalizeDateTime(noBlank));
    std::wstring badTime = L"5.6.2024 ab:cd";
    EXPECT_FALSE(NormalizeDateTime(badTime));
    EXPECT_EQ(badTime, L"5.6.2024 ab:cd");
    EXPECT_EQ(AppendBlank(L"x"), L"x ");
}

// ---- ValidateField ----

using ValidateFieldTest = RequestTest;

// One ValidateField call and its outcome; an empty value skips every rule but FC_MANDATORY and
// FC_LENGTH_RANGE, and the range passes it only with a minimum of 0, as in 0x140000.
struct Case {
    // Blank-only text counts as empty, FC_DIGITS drops inner blanks so that "12 34" is four
    // characters, and the birth-number rule ignores outer blanks.
    const wchar_t* value;
    // Several bits all apply in a fixed order; the first failing rule decides and reports, except
    // that both title rules run and, when both fail, the later message is shown.
    std::uint32_t flags;
    // The limit for the rules that take one; FC_LENGTH_RANGE keeps the maximum above the low 16
    // bits and the minimum in them, so 0x140005 means 5 to 20 characters.
    std::int32_t argument;
    const wchar_t* message;  // nullptr: accepted without a message
};

TEST_F(ValidateFieldTest, RulesAndTheirMessages)
{
    // Rules that rewrite the value pass the rewrite on: "1. 2. 2000" becomes "01.02.2000", ten
    // characters, so a maximum of 10 passes and 9 fails, and "cz" is upper-cased before its length
    // check. FC_NUMBER_32 takes decimal up to 2147483647 or hex up to 0xFFFFFFFF, and rejects a
    // leading zero such as "007" and any overflow. A CZ VAT prefix in either case needs a valid
    // company id or birth number after it; other two-letter prefixes need at least one digit, and
    // 19 digits are too many.
    const Case cases[] = {
        // Empty values: only the mandatory and the length-range rules speak.
        {L"", FC_MANDATORY, 0, L"Item 'Item' is not fulfilled."},
        {L"  \t ", FC_MANDATORY | FC_DIGITS, 0, L"Item 'Item' is not fulfilled."},
        {L"", 0x7FFFFF & ~FC_MANDATORY & ~FC_LENGTH_RANGE & ~FC_ASK_TO_CONTINUE, 0, nullptr},
        {L"", FC_LENGTH_RANGE, 0x140005,
         L"Erroneously entered item 'Item' - the number of characters must be from 5 to 20."},
        {L"", FC_LENGTH_RANGE, 0x140000, nullptr},
        // Titles: both run; both failing shows the second message.
        {L"Ing.", FC_TITLE_BEFORE, 0, nullptr},
        {L"Xy", FC_TITLE_BEFORE, 0, L"The specified title before the name was not recognized."},
        {L"Xy", FC_TITLE_AFTER, 0, L"The specified title after the name was not recognized."},
        {L"Xy", FC_TITLE_BEFORE | FC_TITLE_AFTER, 0, L"The specified title after the name was not recognized."},
        {L"Dr.", FC_TITLE_BEFORE | FC_TITLE_AFTER, 0, nullptr},
        {L"MBA", FC_TITLE_BEFORE | FC_TITLE_AFTER, 0, L"The specified title before the name was not recognized."},
        // Birth number or date; the normalised date is what later rules see.
        {L"000229/0002", FC_BIRTH_NUMBER_OR_DATE, 0, nullptr},
        {L"1. 2. 2000", FC_BIRTH_NUMBER_OR_DATE | FC_MAX_LENGTH, 10, nullptr},
        {L"1. 2. 2000", FC_BIRTH_NUMBER_OR_DATE | FC_MAX_LENGTH, 9,
         L"Erroneously entered item 'Item' - the maximum number of characters is: 9\n\n01.02.2000"},
        {L"31.4.2000", FC_BIRTH_NUMBER_OR_DATE, 0,
         L"Erroneously entered item 'Item' - birth registration number or the date of birth is expected."},
        {L" 000229/0002 ", FC_BIRTH_NUMBER, 0, nullptr},
        {L"000229/0003", FC_BIRTH_NUMBER, 0, L"'Item' item entered erroneously."},
        {L"10059989", FC_COMPANY_ID, 0, nullptr},
        {L"A0000007", FC_COMPANY_ID, 0, L"'Item' item entered erroneously."},
        // VAT ids.
        {L"CZ10059989", FC_VAT_ID, 0, nullptr},
        {L"cz0002290002", FC_VAT_ID, 0, nullptr},
        {L"CZ0002290003", FC_VAT_ID, 0, L"'Item' item entered erroneously."},
        {L"CZA0000007", FC_VAT_ID, 0, L"'Item' item entered erroneously."},
        {L"CZ1234567", FC_VAT_ID, 0, L"'Item' item entered erroneously."},
        {L"SK1234567890", FC_VAT_ID, 0, nullptr},
        {L"DE1", FC_VAT_ID, 0, nullptr},
        {L"C1234", FC_VAT_ID, 0, L"'Item' item entered erroneously."},
        {L"DE", FC_VAT_ID, 0, L"'Item' item entered erroneously."},
        {L"DE1234567890123456789", FC_VAT_ID, 0, L"'Item' item entered erroneously."},
        // Digits and numbers.
        {L"12 34", FC_DIGITS | FC_MAX_LENGTH, 4, nullptr},
        {L"12a", FC_DIGITS, 0, L"Item 'Item' must be the figure."},
        {L"123", FC_NUMBER, 0, nullptr},
        {L"0x1F", FC_NUMBER, 0, nullptr},
        {L"1F", FC_NUMBER, 0, L"'Item' item entered erroneously - erroneously formatted number."},
        {L"0X1X", FC_NUMBER, 0, L"'Item' item entered erroneously - erroneously formatted number."},
        {L"12-3", FC_NUMBER, 0, L"'Item' item entered erroneously - erroneously formatted number."},
        {L"2147483647", FC_NUMBER_32, 0, nullptr},
        {L"0", FC_NUMBER_32, 0, nullptr},
        {L"0XFFFFFFFF", FC_NUMBER_32, 0, nullptr},
        {L"2147483648", FC_NUMBER_32, 0,
         L"Erroneously entered item 'Item' - bad format of the number or it is outside the permitted scope."},
        {L"007", FC_NUMBER_32, 0,
         L"Erroneously entered item 'Item' - bad format of the number or it is outside the permitted scope."},
        {L"0X123456789", FC_NUMBER_32, 0,
         L"Erroneously entered item 'Item' - bad format of the number or it is outside the permitted scope."},
        {L"99999999999999999999", FC_NUMBER_32, 0,
         L"Erroneously entered item 'Item' - bad format of the number or it is outside the permitted scope."},
        // Files.
        {L"/", FC_FILE_EXISTS, 0, nullptr},
        {L"/no/such/file/here", FC_FILE_EXISTS, 0,
         L"'Item' item entered erroneously - it was not possible to find the file."},
        // E-mail, country, lengths.
        {L"jan@example.cz", FC_EMAIL, 0, nullptr},
        {L"jan@example", FC_EMAIL, 0, L"'Item' item entered erroneously."},
        {L"cz", FC_COUNTRY_CODE | FC_TITLE_AFTER, 0, L"The specified title after the name was not recognized."},
        {L"cz", FC_COUNTRY_CODE | FC_MAX_LENGTH, 1,
         L"Erroneously entered item 'Item' - the maximum number of characters is: 1\n\nCZ"},
        {L"CZE", FC_COUNTRY_CODE, 0,
         L"Erroneously entered item 'Item' - the state abbreviation (2 signs) is expected."},
        {L"123456789012", FC_MIN_13_CHARS, 0, L"'Item' item entered erroneously - 13 figures, at least, is expected."},
        {L"1234567890123", FC_MIN_13_CHARS, 0, nullptr},
        {L"cz12345678", FC_PREFIX_8_DIGITS, 0, nullptr},
        {L"cz1234567", FC_PREFIX_8_DIGITS, 0, L"'Item' item entered erroneously - 2 signs +  8 figures are expected."},
        {L"cz1234567x", FC_PREFIX_8_DIGITS, 0, L"'Item' item entered erroneously - 2 signs +  8 figures are expected."},
        {L"5.6.7", FC_DATE | FC_MAX_LENGTH, 5, nullptr},  // FC_DATE leaves the value as typed
        {L"31.6.2000", FC_DATE, 0, L"Erroneously entered item 'Item' - the date is expected in the format dd.mm.yyyy."},
        {L"5.6.2024 7:8", FC_DATE_TIME | FC_MAX_LENGTH, 19, nullptr},
        {L"5.6.2024 ab:cd", FC_DATE_TIME, 0,
         L"Erroneously entered item 'Item' - the date is expected in the format DD.MM.YYYY hh:mm:ss."},
        {L"CZ", FC_LENGTH, 2, nullptr},
        {L"C", FC_LENGTH, 2, nullptr},
        {L"CZE", FC_LENGTH, 2, L"'Item' item entered erroneously - the maximum number of characters is: 2."},
        {L"Novak (Praha)", FC_ALLOWED_CHARS, 0, nullptr},
        {L"Nov\u00E1k", FC_ALLOWED_CHARS, 0, L"Erroneously entered item 'Item' - invalid character used"},
        {L"abcd", FC_LENGTH_RANGE, 0x140005,
         L"Erroneously entered item 'Item' - the number of characters must be from 5 to 20."},
        {L"abcde", FC_LENGTH_RANGE | FC_DIGITS, 0x140005, L"Item 'Item' must be the figure."},
        {L"12345", FC_LENGTH_RANGE | FC_DIGITS, 0x140005, nullptr},
        // Order: company id runs before e-mail.
        {L"x", FC_EMAIL | FC_COMPANY_ID, 0, L"'Item' item entered erroneously."},
        // Order: the allowed characters come after the maximum length.
        {L"\u00E1\u00E1\u00E1", FC_ALLOWED_CHARS | FC_MAX_LENGTH, 2,
         L"Erroneously entered item 'Item' - the maximum number of characters is: 2\n\n\u00E1\u00E1\u00E1"},
    };
    int row = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "row " << row++);
        // The record is cleared before each call so that only this row's box is counted.
        m_boxes.Clear();
        const bool accepted = ValidateField(c.value, L"Item", c.flags, c.argument);
        if (!c.message) {
            EXPECT_TRUE(accepted);
            EXPECT_TRUE(m_boxes.Boxes().empty());
            continue;
        }
        EXPECT_FALSE(accepted);
        // ASSERT ends the whole test here instead of indexing an empty record, so the rows after
        // it are not run.
        ASSERT_EQ(m_boxes.Boxes().size(), 1u);
        EXPECT_EQ(m_boxes.Boxes()[0].text, c.message);
        // A plain failure uses an OK box with the exclamation icon; only FC_ASK_TO_CONTINUE turns
        // it into a question.
        EXPECT_EQ(m_boxes.Boxes()[0].type, MB_OK | MB_ICONEXCLAMATION);
    }
}

TEST_F(ValidateFieldTest, AskToContinueAcceptsOnlyYes)
{
    // The question adds a second line to the ordinary mandatory message and uses a yes/no/cancel
    // box; only IDYES turns the failure into acceptance.
    const struct {
        int answer;
        bool accepted;
    } answers[] = {{IDYES, true}, {IDNO, false}, {IDCANCEL, false}};
    for (const auto& a : answers) {
        SCOPED_TRACE(a.answer);
        m_boxes.Clear();
        m_boxes.ScriptAnswer(a.answer);
        EXPECT_EQ(ValidateField(L"", L"Name", FC_MANDATORY | FC_ASK_TO_CONTINUE, 0), a.accepted);
        ASSERT_EQ(m_boxes.Boxes().size(), 1u);
        EXPECT_EQ(m_boxes.Boxes()[0].text, L"Item 'Name' is not fulfilled.\nNevertheless, do you wish to continue?");
        EXPECT_EQ(m_boxes.Boxes()[0].type, MB_YESNOCANCEL | MB_ICONEXCLAMATION);
    }
    // A passing value asks nothing.
    m_boxes.Clear();
    // FC_ASK_TO_CONTINUE only changes how a failure is reported and adds no check of its own.
    EXPECT_TRUE(ValidateField(L"Ing.", L"Name", FC_TITLE_BEFORE | FC_ASK_TO_CONTINUE, 0));
    EXPECT_TRUE(m_boxes.Boxes().empty());
}

TEST_F(ValidateFieldTest, LabelFromTheStringTable)
{
    // The label is looked up in the string table by resource id; the expected text shows what this
    // id gives in the test setup.
    EXPECT_FALSE(ValidateFieldWithLabel(L"", 33057, FC_MANDATORY, 0));
    ASSERT_EQ(m_boxes.Boxes().size(), 1u);
    EXPECT_EQ(m_boxes.Boxes()[0].text, L"Item 'Full name' is not fulfilled.");
}

TEST_F(ValidateFieldTest, ValueFromOutsideIsNeverAFormat)
{
    // The value and the label are both inserted verbatim, so printf-style specifiers in either one
    // appear as typed and are never expanded.
    EXPECT_FALSE(ValidateField(L"%s%s%n%d", L"%s%n", FC_MAX_LENGTH, 2));
    ASSERT_EQ(m_boxes.Boxes().size(), 1u);
    EXPECT_EQ(m_boxes.Boxes()[0].text,
              L"Erroneously entered item '%s%n' - the maximum number of characters is: 2\n\n%s%s%n%d");
}

}  // namespace
