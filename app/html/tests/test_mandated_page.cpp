// The mandated certificate's data page: the generated mandate-type select,
// the free mandate type, the page calls, the organisation identifier copy
// and the birth number that a rule can stop reading.
#include "app/html/MandatedBindings.h"
#include "app/html/tests/BindingsFixture.h"

#include <algorithm>

namespace {

// Fixture for data_qmc.htm. The constructor installs one provider and two configured mandates,
// which the page turns into the MANDATE_TYPE select. Tests change Config() or request and then
// call Load again to rebuild the page.
class MandatedPage : public BindingsFixture {
protected:
    MandatedPage()
    {
        csp.installed = {{L"Microsoft Enhanced Cryptographic Provider v1.0", 1, 0x1}};
        Config().m_mandates = {{L"101", L"Statut\u00E1rny org\u00E1n"}, {L"102", L"Prokurista"}};
    }
    void Load(int profile = 1)
    {
        // Load sets the request flags to 0x201 and the given profile before showing the page. It
        // stops the test when any other page is shown instead.
        request.m_flags = 0x201;
        request.m_profile = profile;
        Show(L"data_qmc.htm");
        ASSERT_EQ(Page(), L"data_qmc.htm");
    }
    TCertRequest Read()
    {
        // Read works on a copy, so request keeps its values and every Read starts from them;
        // SynchronizeHtmlData with false takes the page's values into that copy.
        TCertRequest read = request;
        View().SynchronizeHtmlData(false, &read);
        return read;
    }
};

TEST(MandateTypeSelect, GeneratedLines)
{
    const std::vector<MandateEntry> mandates = {{L"101", L"Statutory body"}, {L"102", L"Proxy"}};
    // With no type given, the first option is marked; selected follows the value's closing quote
    // without a space.
    EXPECT_EQ(MandateTypeSelectHtml(mandates, L""), L"<select id=\"MANDATE_TYPE\" class=\"mandatory\" >\n"
                                                    L"<option value=\"101\"selected>Statutory body</option>\n"
                                                    L"<option value=\"102\">Proxy</option>\n"
                                                    L"</select>\n");
    EXPECT_EQ(MandateTypeSelectHtml(mandates, L"102"), L"<select id=\"MANDATE_TYPE\" class=\"mandatory\" >\n"
                                                       L"<option value=\"101\">Statutory body</option>\n"
                                                       L"<option value=\"102\"selected>Proxy</option>\n"
                                                       L"</select>\n");
    // A type the list does not hold selects nothing.
    EXPECT_EQ(MandateTypeSelectHtml(mandates, L"999").find(L"selected"), std::wstring::npos);
}

TEST_F(MandatedPage, MandateTypeFromTheGeneratedSelectOrTheTextBox)
{
    // The request's type 102 preselects that option, and the free text box stays hidden while the
    // select exists.
    request.m_mandate_type = L"102";
    Load();
    EXPECT_EQ(Doc().TextOf(L"RA_POLICY_TYPE"), L"CERTIFICATION POLICY for issuing qualified mandated certificates");
    EXPECT_EQ(Value(L"MANDATE_TYPE"), L"102");
    EXPECT_TRUE(Hidden(L"MANDATE_TYPE_TEXTBOX_B"));
    SetValue(L"MANDATE_TYPE", L"101");
    EXPECT_EQ(Read().m_mandate_type, L"101");

    // A parameter of 0 counts as absent.
    Config().m_params[L"mandate_type_all"] = L"0";
    // The page must be loaded again after each change to Config(), because the select is generated
    // when the page is shown.
    Load();
    EXPECT_TRUE(Doc().HasElement(L"MANDATE_TYPE"));

    // Any value allowed: the text box is asked instead.
    Config().m_params[L"mandate_type_all"] = L"1";
    Load();
    EXPECT_FALSE(Doc().HasElement(L"MANDATE_TYPE"));
    EXPECT_FALSE(Hidden(L"MANDATE_TYPE_TEXTBOX_B"));
    EXPECT_TRUE(Hidden(L"MANDATE_TYPE_LIST_B"));
    // In this mode the text box is mandatory, and its text, here 77, is read as the mandate type.
    EXPECT_NE(Class(L"MANDATE_TYPE_TEXTBOX").find(L"mandatory"), std::wstring::npos);
    SetValue(L"MANDATE_TYPE_TEXTBOX", L"77");
    EXPECT_EQ(Read().m_mandate_type, L"77");

    // No mandates configured: no select, and reading empties the type.
    Config().m_params.clear();
    Config().m_mandates.clear();
    request.m_mandate_type = L"101";
    Load();
    EXPECT_FALSE(Doc().HasElement(L"MANDATE_TYPE"));
    // With nothing to choose from, reading clears the type, although the request held 101.
    EXPECT_EQ(Read().m_mandate_type, L"");
}

TEST_F(MandatedPage, PageCallsFollowTheRequestAndParameters)
{
    // Each case sets qmc_pno, the mandatary's IDC_SP value and three selector flags. It lists the
    // watched page calls expected, in order.
    struct Case {
        const wchar_t* pno;  // qmc_pno, null when absent
        const wchar_t* idcSp;
        int sn3, mandatorSn, fromMandatary;
        std::vector<std::wstring> calls;
    };
    // setPno appears only when qmc_pno is 1, and never when it is absent, 0 or empty. setIDC_SP
    // appears in both cases with a three-letter value and in neither of the others. The three
    // selector calls follow their flags.
    const Case cases[] = {
        {nullptr, L"AB", 0, 0, 0, {}},
        {L"1",
         L"ABC",
         1,
         1,
         1,
         {L"setPno", L"setIDC_SP", L"setSN3_selectValueFromList", L"setMandatorSN_selectValueFromList",
          L"setOrgAndSN_from_mandatary"}},
        {L"0", L"ABCD", 0, 0, 0, {}},
        {L"", L"ABC", 0, 1, 0, {L"setIDC_SP", L"setMandatorSN_selectValueFromList"}},
    };
    // Only these calls are compared; setIDIndex, which comes on every load, is checked separately
    // below.
    const std::vector<std::wstring> watched = {L"setPno", L"setIDC_SP", L"setSN3_selectValueFromList",
                                               L"setMandatorSN_selectValueFromList", L"setOrgAndSN_from_mandatary"};
    for (const Case& c : cases) {
        Config().m_params.clear();
        if (c.pno)
            Config().m_params[L"qmc_pno"] = c.pno;
        request.m_mandatary_idc_sp = c.idcSp;
        request.m_mandatary_sn3_select = c.sn3;
        request.m_mandator_sn_select = c.mandatorSn;
        request.m_mandator_org_sn_from_mandatary = c.fromMandatary;
        request.m_mandatary_sn2_type = L"PAS";
        Load();
        std::vector<std::wstring> calls;
        for (const std::wstring& name : CallNames())
            if (std::find(watched.begin(), watched.end(), name) != watched.end())
                calls.push_back(name);
        // On failure, the streamed length of idcSp tells which case failed.
        EXPECT_EQ(calls, c.calls) << std::wstring(c.idcSp).size();
        // Every load passes the mandatary's second document type, PAS, to setIDIndex exactly once.
        EXPECT_EQ(CallsOf(L"setIDIndex"), std::vector<std::wstring>{L"PAS"});
    }
}

TEST_F(MandatedPage, MandataryOrganisationIdentifierBecomesTheRequests)
{
    request.m_o = L"Firma a.s.";
    request.m_mandatary_org_id_type = L"NTR";
    request.m_mandatary_org_id_value = L"35697270";
    request.m_org_id = L"old";
    request.m_org_id_type = L"VAT";
    request.m_name = L"J\u00E1n";
    request.m_mandator_o = L"Mandant s.r.o.";
    request.m_mandator_sn_value = L"12345678";
    request.m_city = L"Bratislava";

    // Profile 3: the organisation is bound and its identifier copied.
    Load(3);
    EXPECT_NE(Class(L"MANDATARY_O").find(L"mandatory"), std::wstring::npos);
    // Under profile 3, exactly one toggle_visibility call is journaled, and its entry reads
    // tbl1|RA_ADDR_TITLE.
    EXPECT_EQ(CallsOf(L"toggle_visibility"), std::vector<std::wstring>{L"tbl1|RA_ADDR_TITLE"});
    SetValue(L"MANDATARY_ORGANIZATION_ID_VALUE", L"99887766");
    TCertRequest read = Read();
    EXPECT_EQ(read.m_o, L"Firma a.s.");
    // The typed identifier replaces the request's m_org_id, and its type NTR replaces VAT. Every
    // field the test did not touch comes back unchanged.
    EXPECT_EQ(read.m_org_id, L"99887766");
    EXPECT_EQ(read.m_org_id_type, L"NTR");
    EXPECT_EQ(read.m_name, L"J\u00E1n");
    EXPECT_EQ(read.m_mandator_o, L"Mandant s.r.o.");
    EXPECT_EQ(read.m_mandator_sn_value, L"12345678");
    EXPECT_EQ(read.m_city, L"Bratislava");

    // Profile 1: the fields stay visible, but nothing typed there is read.
    Load(1);
    EXPECT_FALSE(Hidden(L"MANDATARY_O_B"));
    EXPECT_FALSE(Hidden(L"MANDATARY_ORGANIZATION_ID_B"));
    SetValue(L"MANDATARY_O", L"Typed");
    read = Read();
    EXPECT_EQ(read.m_o, L"Firma a.s.");
    // The old identifier and its type survive because profile 1 reads none of these fields.
    EXPECT_EQ(read.m_org_id, L"old");
    EXPECT_EQ(read.m_org_id_type, L"VAT");
}

TEST_F(MandatedPage, RuleHidingTheBirthNumberStopsOnlyItsReading)
{
    request.m_birth_number = L"7001011234";
    Load();
    SetValue(L"RA_RC", L"8001011234");
    // Without a rule, the typed birth number replaces the one in the request.
    EXPECT_EQ(Read().m_birth_number, L"8001011234");

    DataFieldRule rule;
    rule.fieldName = L"RA_RC";
    rule.hidden = 1;
    Config().m_dataFields = {rule};
    Load();
    EXPECT_EQ(Value(L"RA_RC"), L"7001011234");
    EXPECT_TRUE(Hidden(L"RA_RC"));
    SetValue(L"RA_RC", L"8001011234");
    // The rule still lets the page fill and hide RA_RC, but Read keeps the request's number and
    // ignores what was typed.
    EXPECT_EQ(Read().m_birth_number, L"7001011234");
}

}  // namespace
