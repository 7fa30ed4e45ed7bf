// The birth number from the data pages to the enrolment block: the field's
// whole value reaches the request ("YYMMDD/XXXX" as typed), the data check
// judges that whole value, and the block carries it without its "/". A value
// longer than a birth number (what a ten-character field would have cut to
// a valid-looking one) is refused, never accepted silently.
#include "app/html/tests/DataCheckFixture.h"

#include <cstring>

namespace {

const wchar_t* const kCsp = L"Microsoft Enhanced Cryptographic Provider v1.0";
const wchar_t* const kRefused =
    L"Erroneously entered item 'Birth registration number' - birth registration number or the date of birth is "
    L"expected.\n"
    L"Nevertheless, do you wish to continue?";

class BirthNumberField : public DataCheckFixture {
protected:
    BirthNumberField()
    {
        csp.installed = {{kCsp, 1, 0xFF}};
        csp.friendlyNames = {{L"1.2.840.113549.1.1.11", L"sha256RSA"}};
        providers.AddRsa(kCsp, 4096);
    }
    // The data page of a person's request with the person's fields filled.
    void ToPersonPage(const wchar_t* link, const wchar_t* action,
                      const std::vector<std::pair<std::wstring, std::wstring>>& form, const wchar_t* page)
    {
        ToDataPage(link, action, form);
        ASSERT_EQ(Page(), page);
        SetValue(L"RA_NAME", L"Jan");
        SetValue(L"RA_SURNAME", L"Nov\u00E1k");
        SetValue(L"RA_REVOKE_PASSWD", L"heslo123");
    }
    // `answer` answers the data check's question, if it asks one.
    void DataCheck(int answer = IDCANCEL)
    {
        recorder.Clear();
        recorder.ScriptAnswer(answer);
        browser.ClickLink(L"URL_DATACHECK");
        browser.Pump();
    }
};

TEST_F(BirthNumberField, WholeValueIsKeptJudgedAndWrittenWithoutItsSlash)
{
    struct Case {
        const wchar_t* typed;
        const wchar_t* kept;  // the request's value after normalisation
        const char* block;    // the block's line; null: refused
    };
    const Case cases[] = {
        {L"700101/1237", L"700101/1237", "OP_RDC=7001011237"},
        {L"7001011237", L"7001011237", "OP_RDC=7001011237"},
        {L" 700101  /  1237 ", L"700101 / 1237", "OP_RDC=7001011237"},
        // An old nine-digit number typed with its "/".
        {L"530101/123", L"530101/123", "OP_RDC=530101123"},
        // A wrong check digit: its first ten characters, "700101/123", would
        // pass as a nine-digit number.
        {L"700101/1234", nullptr, nullptr},
        // Longer than any birth number: what the field would have cut.
        {L"700101/12375", nullptr, nullptr},
        {L"70010112375", nullptr, nullptr},
    };
    struct DataPage {
        const wchar_t* link;
        const wchar_t* action;
        std::vector<std::pair<std::wstring, std::wstring>> form;
        const wchar_t* page;
    };
    const DataPage pages[] = {
        {L"QC", L"action=request_qc", {{L"QC", L"0"}, {L"FOS", L"1"}, {L"CARD", L"0"}, {L"ODB", L"0"}}, L"data_qc.htm"},
        {L"SC", L"action=request_sc", {{L"SC", L"0"}, {L"FOS", L"1"}, {L"CARD", L"0"}, {L"ODB", L"0"}}, L"data_sc.htm"},
        {L"SC",
         L"action=request_sc",
         {{L"SC", L"0"}, {L"FOS", L"1"}, {L"CARD", L"0"}, {L"ODB", L"1"}},
         L"data_sc_exp.htm"},
    };
    for (const DataPage& p : pages) {
        for (const Case& c : cases) {
            SCOPED_TRACE(testing::Message() << p.page << " '" << c.typed << "'");
            ToPersonPage(p.link, p.action, p.form, p.page);
            if (HasFatalFailure())
                return;
            SetValue(L"RA_RC", c.typed);
            DataCheck(IDNO);
            if (!c.kept) {
                EXPECT_EQ(BoxTexts(), std::vector<std::wstring>{kRefused});
                EXPECT_EQ(Page(), p.page);
                // The field still shows what was typed.
                EXPECT_EQ(Value(L"RA_RC"), c.typed);
                continue;
            }
            EXPECT_TRUE(recorder.Boxes().empty()) << (BoxTexts().empty() ? L"" : BoxTexts()[0]);
            EXPECT_EQ(Page(), L"summary.htm");
            EXPECT_EQ(request.m_birth_number, c.kept);
            const std::wstring block = request.BuildEnrollParameters(L"PEM\n");
            EXPECT_NE(block.find(L"\n" + std::wstring(c.block, c.block + std::strlen(c.block)) + L"\n"),
                      std::wstring::npos)
                << block;
        }
    }
}

// Answering Yes takes the value as it is: the user decided, it was not cut.
TEST_F(BirthNumberField, RefusedValueGoesOnOnlyWhenTheUserSaysSo)
{
    ToPersonPage(L"QC", L"action=request_qc", {{L"QC", L"0"}, {L"FOS", L"1"}, {L"CARD", L"0"}, {L"ODB", L"0"}},
                 L"data_qc.htm");
    SetValue(L"RA_RC", L"700101/12375");
    DataCheck(IDYES);
    EXPECT_EQ(BoxTexts(), std::vector<std::wstring>{kRefused});
    EXPECT_EQ(Page(), L"summary.htm");
    EXPECT_EQ(request.m_birth_number, L"700101/12375");
}

}  // namespace
