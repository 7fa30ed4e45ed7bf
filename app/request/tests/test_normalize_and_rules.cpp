/*
 * Exercises TCertRequest's text normalisation and its data-field rule look-ups. NormalizeTexts is
 * checked for trimming and collapsing blank runs by field group, the case-sensitive "SK" clearing
 * of m_numid_spec, the emptying of request texts, conditional regeneration of container names, and
 * giving the same result when run twice. The FieldRules fixture builds DataFieldRule rows into the
 * shared Config(), so IsFieldMandatory, IsFieldDisabled, IsFieldHidden, ShowField and
 * MatchesCondition can be traced row by row. GetReaderPath is checked in its device and plain
 * forms. Tests that depend on configuration write into Config() before they construct the request.
 */
#include "app/request/TCertRequest.h"

#include <gtest/gtest.h>

#include "request_test_support.h"

namespace {

using NormalizeTexts = RequestTest;

// Leading and trailing spaces are removed and inner runs of spaces shrink to one, so "  A  B   C
// " becomes "A B C". An all-space surname ends up empty, and the tab in "Nove\tMesto" is kept as
// it is.
TEST_F(NormalizeTexts, BlanksAreTrimmedAndInnerRunsShrink)
{
    TCertRequest r;
    r.m_name = L"  Jan   Maria  ";
    r.m_surname = L"     ";
    r.m_city = L"Nove\tMesto";
    r.m_o = L"  A  B   C  ";
    // A late entry of m_dns_names is normalised too, not only the first one.
    r.m_dns_names[9] = L" a  b ";
    r.m_csp.m_name = L"  My   CSP ";
    r.m_quorel_id = L" 12  34 ";
    r.m_title1 = L"Ing.\u00A0 ";
    r.NormalizeTexts();
    EXPECT_EQ(r.m_name, L"Jan Maria");
    EXPECT_EQ(r.m_surname, L"");
    EXPECT_EQ(r.m_city, L"Nove\tMesto");
    EXPECT_EQ(r.m_o, L"A B C");
    EXPECT_EQ(r.m_dns_names[9], L"a b");
    EXPECT_EQ(r.m_csp.m_name, L"My CSP");
    EXPECT_EQ(r.m_quorel_id, L"12 34");
    // A no-break space is no blank here.
    EXPECT_EQ(r.m_title1, L"Ing.\u00A0");
}

// The password and both file paths are only trimmed at their ends. Their inner double spaces stay,
// because collapsing them would change the value the user typed.
TEST_F(NormalizeTexts, PasswordKeepsInnerBlanksFilesOnlyTrimmed)
{
    TCertRequest r;
    r.m_revoke_passwd = L"  pass  word  ";
    r.m_req.m_file = L"  /tmp/a  b.req ";
    r.m_renew_cert_file = L" c  d ";
    r.NormalizeTexts();
    EXPECT_EQ(r.m_revoke_passwd, L"pass  word");
    EXPECT_EQ(r.m_req.m_file, L"/tmp/a  b.req");
    EXPECT_EQ(r.m_renew_cert_file, L"c  d");
}

// The country comparison is case-sensitive: "sk" leaves m_numid_spec alone and "SK" clears it. The
// same object is normalised twice, so the second call acts on the changed country.
TEST_F(NormalizeTexts, SlovakIdSuffixClearedOnlyForExactSK)
{
    TCertRequest r;
    r.m_numid_spec = L"AB";
    r.m_country = L"sk";
    r.NormalizeTexts();
    EXPECT_EQ(r.m_numid_spec, L"AB");
    r.m_country = L"SK";
    r.NormalizeTexts();
    EXPECT_EQ(r.m_numid_spec, L"");
}

// These five fields lie outside normalisation, and their blanks survive exactly as given.
TEST_F(NormalizeTexts, UntouchedFieldsStay)
{
    TCertRequest r;
    r.m_ans_upn = L" a  b ";
    r.m_reader = L" r  ";
    r.m_org_id = L" 1  2 ";
    r.m_sn2 = L"  x ";
    r.m_header_caption = L" h ";
    r.NormalizeTexts();
    EXPECT_EQ(r.m_ans_upn, L" a  b ");
    EXPECT_EQ(r.m_reader, L" r  ");
    EXPECT_EQ(r.m_org_id, L" 1  2 ");
    EXPECT_EQ(r.m_sn2, L"  x ");
    EXPECT_EQ(r.m_header_caption, L" h ");
}

// Leftover request texts are dropped, so all three results start empty.
TEST_F(NormalizeTexts, RequestTextsAreEmptiedForANewCreation)
{
    TCertRequest r;
    r.m_req.m_text = L"a";
    r.m_req_enc.m_text = L"b";
    r.m_req_aut.m_text = L"c";
    r.NormalizeTexts();
    EXPECT_TRUE(r.m_req.m_text.empty());
    EXPECT_TRUE(r.m_req_enc.m_text.empty());
    EXPECT_TRUE(r.m_req_aut.m_text.empty());
}

// A name is remade only when expert is 0, auto naming is 1 and the provider is not registered with
// CSPF_OPTIONAL_KEY_NAME. When it is remade, both names are replaced by generated ones for flags
// 0x81. Otherwise the typed key name is only collapsed, so "typed  name" becomes "typed name".
TEST_F(NormalizeTexts, ContainerNamesRemadeOnlyWhenAutomatic)
{
    Config().m_cspManager.SetCspEntry(L"Optional", CSPF_OPTIONAL_KEY_NAME, 1, 0);
    const struct {
        int expert;
        int autoName;
        const wchar_t* csp;
        bool remade;
    } cases[] = {
        {0, 1, L"Other", true},
        {1, 1, L"Other", false},
        {0, 0, L"Other", false},
        {0, 1, L"Optional", false},
    };
    for (const auto& c : cases) {
        // The trace puts expert and autoName in as digits, so the first and last rows both show 10
        // and are told apart only by their order.
        SCOPED_TRACE(c.expert * 100 + c.autoName * 10);
        TCertRequest r;
        r.m_flags = 0x81;
        r.m_expert = c.expert;
        r.m_auto_key_name = c.autoName;
        r.m_csp.m_name = c.csp;
        r.m_key_name = L"typed  name";
        r.m_keyenc_name = L"typed2";
        r.NormalizeTexts();
        if (c.remade) {
            EXPECT_EQ(r.m_key_name, L"QuorelQD 05/03/2024 07:08:09");
            EXPECT_EQ(r.m_keyenc_name, L"QuorelSD 05/03/2024 07:08:09");
        } else {
            EXPECT_EQ(r.m_key_name, L"typed name");
            EXPECT_EQ(r.m_keyenc_name, L"typed2");
        }
    }
}

// The fields compared include m_key_name, so a second run must not make a different container name
// either.
TEST_F(NormalizeTexts, SecondRunChangesNothing)
{
    TCertRequest r;
    r.m_name = L" a   b ";
    r.m_street = L"x  y";
    r.m_revoke_passwd = L" p  q ";
    r.NormalizeTexts();
    const TCertRequest once = r;
    r.NormalizeTexts();
    EXPECT_EQ(r.m_name, once.m_name);
    EXPECT_EQ(r.m_street, once.m_street);
    EXPECT_EQ(r.m_revoke_passwd, once.m_revoke_passwd);
    EXPECT_EQ(r.m_key_name, once.m_key_name);
}

// ---- Data-field rules ----

class FieldRules : public RequestTest {
protected:
    // Fills the seven columns of one rule. Any other member keeps the value a default-constructed
    // DataFieldRule has.
    DataFieldRule Rule(int certType, int profile, int expert, const wchar_t* field, int mandatory, int disabled,
                       int hidden)
    {
        DataFieldRule rule;
        rule.certType = certType;
        rule.profile = profile;
        rule.expert = expert;
        rule.fieldName = field;
        rule.mandatory = mandatory;
        rule.disabled = disabled;
        rule.hidden = hidden;
        return rule;
    }
};

// Rows are searched in order, and the first row that fits the request decides mandatory, disabled
// and hidden together. Later rows for the same name are ignored. Field names compare
// case-sensitively, so "ra_o" finds no row. An unknown field is hidden only when the caller passes
// true as the default.
TEST_F(FieldRules, FirstMatchingRuleDecides)
{
    Config().m_dataFields = {
        Rule(0x2, -1, 0, L"RA_O", 1, 0, 0),  // other type
        Rule(0, 4, 0, L"RA_O", 2, 1, 0),     // other profile
        Rule(0x1, -1, 0, L"RA_O", 2, 1, 2),  // first match for type 0x1
        Rule(0, -1, 0, L"RA_O", 1, 0, 1),    // never consulted for 0x1
        Rule(0, -1, 1, L"RA_OU", 0, 0, 1),   // hidden only in expert mode
        Rule(0, -1, 2, L"RA_OU", 0, 0, 2),   // outside expert mode: not hidden
    };
    TCertRequest r;
    r.m_flags = 0x1;
    EXPECT_FALSE(r.IsFieldMandatory(L"RA_O"));
    EXPECT_TRUE(r.IsFieldDisabled(L"RA_O"));
    EXPECT_FALSE(r.IsFieldHidden(true, L"RA_O"));
    EXPECT_FALSE(r.IsFieldMandatory(L"ra_o"));

    // The whole word counts: a renewal does not match the rule for 0x1.
    r.m_flags = 0x10000001;
    // For 0x10000001 the 0x1 row fails, so the type-0 row decides, with mandatory 1 and hidden 1.
    EXPECT_TRUE(r.IsFieldMandatory(L"RA_O"));
    EXPECT_TRUE(r.IsFieldHidden(false, L"RA_O"));

    EXPECT_TRUE(r.IsFieldHidden(true, L"RA_UNKNOWN"));
    EXPECT_FALSE(r.IsFieldHidden(false, L"RA_UNKNOWN"));

    // Expert is read only by the hidden look-ups.
    r.m_expert = 1;
    EXPECT_TRUE(r.IsFieldHidden(false, L"RA_OU"));
    r.m_expert = 0;
    EXPECT_FALSE(r.IsFieldHidden(true, L"RA_OU"));
}

// ShowField writes into the configuration. It clears hidden on the first matching row only and
// leaves the duplicate at 1, and it returns false when no row names the field. The first row then
// decides, so the field shows even with a default of true.
TEST_F(FieldRules, ShowFieldChangesTheConfigurationsRule)
{
    Config().m_dataFields = {Rule(0, -1, 0, L"RA_OU1_B", 0, 0, 1), Rule(0, -1, 0, L"RA_OU1_B", 0, 0, 1)};
    TCertRequest r;
    EXPECT_TRUE(r.IsFieldHidden(false, L"RA_OU1_B"));
    EXPECT_TRUE(r.ShowField(L"RA_OU1_B"));
    EXPECT_FALSE(r.IsFieldHidden(true, L"RA_OU1_B"));
    EXPECT_EQ(Config().m_dataFields[0].hidden, 0);
    EXPECT_EQ(Config().m_dataFields[1].hidden, 1);
    EXPECT_FALSE(r.ShowField(L"RA_NONE"));
}

// From the table: certType 0 and profile -1 match anything, and certType must equal the whole
// flags word, so 0x2 fails against 0x10000002. Expert 1 needs expert mode on and fails for 0x12,
// while expert 2 holds with the mode off or for 0x12. signDev 1 needs m_signdev set, and signDev 2
// needs it clear.
TEST_F(FieldRules, Conditions)
{
    TCertRequest r;
    r.m_flags = 0x2;
    r.m_profile = 3;
    const struct {
        std::uint32_t flags;
        int expertMode;
        int signdev;
        int certType, profile, expert, signDev;
        bool result;
    } cases[] = {
        {0x2, 0, 1, 0, -1, 0, 0, true},  {0x2, 0, 1, 0x2, 3, 0, 0, true},          {0x2, 0, 1, 0x1, -1, 0, 0, false},
        {0x2, 0, 1, 0, 4, 0, 0, false},  {0x10000002, 0, 1, 0x2, -1, 0, 0, false}, {0x2, 0, 1, 0, -1, 1, 0, false},
        {0x2, 1, 1, 0, -1, 1, 0, true},  {0x12, 1, 1, 0, -1, 1, 0, false},         {0x2, 1, 1, 0, -1, 2, 0, false},
        {0x12, 1, 1, 0, -1, 2, 0, true}, {0x2, 0, 1, 0, -1, 2, 0, true},           {0x2, 0, 1, 0, -1, 0, 1, true},
        {0x2, 0, 0, 0, -1, 0, 1, false}, {0x2, 0, 1, 0, -1, 0, 2, false},          {0x2, 0, 0, 0, -1, 0, 2, true},
    };
    // The row counter goes into SCOPED_TRACE so that a failure names its row.
    int row = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(row++);
        r.m_flags = c.flags;
        r.m_expert = c.expertMode;
        r.m_signdev = c.signdev;
        EXPECT_EQ(r.MatchesCondition(c.certType, c.profile, c.expert, c.signDev), c.result);
    }
}

// The device form wraps a bare name as "\\.\name\" and leaves an already wrapped one as it is. The
// plain form strips back to the name and drops any container part after it. An empty reader stays
// empty in both forms.
TEST_F(FieldRules, ReaderPathInBothForms)
{
    const struct {
        const wchar_t* reader;
        bool device;
        const wchar_t* result;
    } cases[] = {
        {L"", true, L""},
        {L"", false, L""},
        {L"ACS Reader 0", true, L"\\\\.\\ACS Reader 0\\"},
        {L"ACS Reader 0", false, L"ACS Reader 0"},
        {L"\\\\.\\ACS Reader 0\\", false, L"ACS Reader 0"},
        {L"\\\\.\\ACS Reader 0\\", true, L"\\\\.\\ACS Reader 0\\"},
        {L"\\\\.\\ACS Reader 0\\key\\", false, L"ACS Reader 0"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::wstring(c.reader) + (c.device ? L" device" : L" plain"));
        TCertRequest r;
        r.m_reader = c.reader;
        EXPECT_EQ(r.GetReaderPath(c.device), c.result);
    }
}

}  // namespace
