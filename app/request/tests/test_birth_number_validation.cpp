// The birth-number field as the data check judges it: the whole typed value,
// separators and blanks removed, a birth number or else a date. The usual
// "YYMMDD/XXXX" form is judged by its check digit; what a ten-character
// field would have cut it to is a different (nine-digit) number.
#include "app/request/FieldValidators.h"

#include <gtest/gtest.h>

#include "request_test_support.h"

namespace {

using BirthNumberValidation = RequestTest;

TEST_F(BirthNumberValidation, WholeFieldValues)
{
    const wchar_t* const refused =
        L"Erroneously entered item 'Birth number' - birth registration number or the date of birth is expected.";
    const struct {
        const wchar_t* value;
        bool accepted;
    } rows[] = {
        {L"700101/1237", true},                                // 7001011237 is divisible by 11
        {L"7001011237", true},    {L" 700101 / 1237 ", true},  // blanks around the separator
        {L"705101/1231", true},                                // a woman's month (51)
        {L"700101/1234", false},                               // wrong check digit ...
        {L"700101/123", true},     // ... though its first ten characters pass as a nine-digit number
        {L"800101/0040", true},    // remainder 10 with a final 0
        {L"700101/12375", false},  // longer than any birth number
        {L"70010112375", false},  {L"700101//1237", true},  // every "/" goes
        {L"700101-1237", false},                            // no other separator
        {L"701301/1234", false},                            // month 13, no date either
        {L"1. 1. 1970", true},                              // a date of birth instead
        {L"31.4.1970", false},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(testing::Message() << "'" << row.value << "'");
        m_boxes.Clear();
        EXPECT_EQ(ValidateField(row.value, L"Birth number", FC_BIRTH_NUMBER_OR_DATE, 0), row.accepted);
        if (row.accepted) {
            EXPECT_TRUE(m_boxes.Boxes().empty());
        } else {
            ASSERT_EQ(m_boxes.Boxes().size(), 1u);
            EXPECT_EQ(m_boxes.Boxes()[0].text, refused);
        }
    }
}

}  // namespace
