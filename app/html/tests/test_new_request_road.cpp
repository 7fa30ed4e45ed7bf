// The new-request road on the real pages: from the home page's link through
// the profile page and the data page to the summary, for every kind of
// certificate, with one of the data check's refusals on the way.
#include "app/html/tests/DataCheckFixture.h"

#include "app/shell/Messages.h"

namespace {

// The provider name used in the offered provider list, the RSA registration and the renewal
// request.
const wchar_t* const kCsp = L"Microsoft Enhanced Cryptographic Provider v1.0";

using Fields = std::vector<std::pair<std::wstring, std::wstring>>;

// Builds on the data-check fixture. The constructor offers one provider for every request kind,
// names one signature algorithm and configures the mandate ZP, which the mandated case selects
// from MANDATE_TYPE.
class NewRequestRoad : public DataCheckFixture {
protected:
    NewRequestRoad()
    {
        // One provider offered for every kind of request.
        csp.installed = {{kCsp, 1, 0xFF}};
        csp.friendlyNames = {{L"1.2.840.113549.1.1.11", L"sha256RSA"}};
        providers.AddRsa(kCsp, 4096);
        Config().m_mandates = {{L"ZP", L"Zamestnanec"}};
    }
    void Fill(const Fields& fields)
    {
        // Fields are set in list order, each through the same SetValue the tests use directly.
        for (const auto& [id, value] : fields)
            SetValue(id, value);
    }
    void DataCheck()
    {
        // Clearing first means that recorder.Boxes() afterwards holds only the boxes from this
        // check. Pump is called after the click and before the page is inspected.
        recorder.Clear();
        browser.ClickLink(L"URL_DATACHECK");
        browser.Pump();
    }
    std::wstring SummaryHtml()
    {
        std::wstring html;
        // The result of GetProp is ignored, so a missing RA_TEMPLATE_HTML gives an empty string
        // and the legend search in the test fails.
        Doc().GetProp(L"RA_TEMPLATE_HTML", "innerHTML", html);
        return html;
    }
};

// One kind of certificate taken from its home-page link to the summary, with one refusal along the
// way.
struct RoadCase {
    const wchar_t* link;     // the home page's URL_REQ_ link
    const wchar_t* action;   // the profile form's action; null: straight to the data page
    Fields form;             // the profile form's fields
    const wchar_t* dataPage;
    Fields data;  // the values the user types
    // One refusal: a value, the start of its message; then the good value.
    std::wstring badId, badValue, message;
    // The request flags expected once the data page is reached.
    std::uint32_t flags;
    const wchar_t* legend;  // the summary's legend
};

TEST_F(NewRequestRoad, EveryKindOfCertificateReachesTheSummary)
{
    // Name, surname and revocation password, shared by the cases for certificates of a person.
    const Fields person = {{L"RA_NAME", L"Jan"}, {L"RA_SURNAME", L"Nov\u00E1k"}, {L"RA_REVOKE_PASSWD", L"heslo123"}};
    // QS-PE-CZSK and QMC have no action, so their links lead straight to the data page. The three
    // SC cases share a link and differ only in the profile form: ODB 1 leads to data_sc_exp.htm
    // and SC 1 to data_ss.htm. In the data_ss case, RA_REVOKE_PASSWD is not among the typed data,
    // so its good value is whatever the page already holds.
    const RoadCase cases[] = {
        {L"QC", L"action=request_qc", {{L"QC", L"0"}, {L"FOS", L"1"}, {L"CARD", L"0"}, {L"ODB", L"0"}},
         L"data_qc.htm", person, L"RA_TITLE1", L"Xyz", L"The specified title before the name was not recognized.",
         0x1, L"Recapitulation of items of the request to obtain a qualified certificate"},
        {L"QD", L"action=request_qc", {{L"FOS", L"1"}, {L"CARD", L"0"}, {L"ODB", L"0"}}, L"data_qc.htm", person,
         L"RA_TITLE2", L"Xyz", L"The specified title after the name was not recognized.", 0x81,
         L"Recapitulation of items of the request to obtain a Quorel certificates"},
        {L"QU-EID-CZ", L"action=request_qc", {{L"FOS", L"1"}, {L"CARD", L"1"}, {L"ODB", L"0"}}, L"data_qc.htm",
         person, L"RA_TITLE1", L"Xyz", L"The specified title before the name was not recognized.", 0x100001,
         L"Recapitulation of items of the request to obtain Quorel-eIS certificates"},
        {L"QES", L"action=request_es", {{L"QES", L"0"}, {L"CARD", L"0"}, {L"ODB", L"0"}}, L"data_qc.htm",
         {{L"RA_ES", L"Invoices"}, {L"RA_O", L"Example s.r.o."}}, L"RA_O", L"Example\ns.r.o.",
         L"Item 'Organization name' must not contain a line break.", 0x800,
         L"Recapitulation of items of the request to obtain a qualified certificate for electronic seal"},
        {L"SES", L"action=request_es", {{L"CARD", L"0"}, {L"ODB", L"0"}}, L"data_qc.htm",
         {{L"RA_ES", L"Invoices"}, {L"RA_O", L"Example s.r.o."}}, L"RA_ES", L"Invoices\r\n2",
         L"Item 'Company name' must not contain a line break.", 0x1000,
         L"Recapitulation of items of the request to obtain a commercial certificate for electronic seal"},
        {L"QS-PE-CZSK", nullptr, {}, L"data_qc.htm",
         {{L"RA_CN_NAME", L"Server 7"},
          {L"RA_O", L"Ministry"},
          {L"OrgSKIDTypeCountry", L"SK"},
          {L"OrgSKIDTypePrimaryID_Type", L"NTR"},
          {L"OrgSKIDTypePrimaryID_VALUE", L"35697270"}},
         L"OrgSKIDTypePrimaryID_VALUE", L"123",
         L"Erroneously entered item 'N\u00E1rodn\u00ED identifika\u010Dn\u00ED \u010D\u00EDslo (I\u010C)'", 0x401,
         L"Recapitulation of items of the request to obtain a qualified system SK certificate"},
        {L"QMC", nullptr, {}, L"data_qmc.htm",
         {{L"MANDATE_TYPE", L"ZP"},
          {L"MANDATARY_NAME", L"Jan"},
          {L"MANDATARY_SURNAME", L"Mrkva"},
          {L"MANDATARY_COUNTRY", L"SK"},
          {L"MANDATARY_SN_VALUE", L"7001011234"},
          {L"MANDATARY_SN2_TYPE", L"PAS"},
          {L"MANDATARY_SN2_VALUE", L"AB123456"},
          {L"MANDANTOR_O", L"Mandant a.s."},
          {L"MANDANTOR_SN_VALUE", L"87654321"}},
         L"MANDANTOR_SN_VALUE", L"12", L"Erroneously entered item 'Hodnota NTR mandanta'", 0x201,
         L"Rekapitul\u00E1cia polo\u017Eiek \u017Eiadosti o z\u00EDskanie kvalifikovan\u00E9ho mand\u00E1tneho "
         L"certifik\u00E1tu"},
        {L"SC", L"action=request_sc", {{L"SC", L"0"}, {L"FOS", L"1"}, {L"CARD", L"0"}, {L"ODB", L"0"}},
         L"data_sc.htm", person, L"RA_TITLE1", L"Xyz", L"The specified title before the name was not recognized.",
         0x2, L"Recapitulation of items of the request to obtain a commercial certificate"},
        {L"SC", L"action=request_sc", {{L"SC", L"0"}, {L"FOS", L"1"}, {L"CARD", L"0"}, {L"ODB", L"1"}},
         L"data_sc_exp.htm", person, L"RA_SURNAME", L"Nov\u00E1k\n", L"Item 'Surname' must not contain a line break.", 0x2,
         L"Recapitulation of items of the request to obtain a commercial certificate"},
        {L"SC", L"action=request_sc", {{L"SC", L"1"}, {L"CARD", L"0"}, {L"ODB", L"0"}}, L"data_ss.htm",
         {{L"RA_PEM_REQ", L"-----BEGIN CERTIFICATE REQUEST-----"}, {L"RA_ANS_EMAIL", L"it@example.com"}},
         L"RA_REVOKE_PASSWD", L"a\nb", L"Item 'Password for invalidation' must not contain a line break.", 0x6,
         L"Recapitulation of items of the request to obtain a commercial certificate"},
        {L"S-EID", L"action=request_sc", {{L"SC", L"3"}, {L"FOS", L"1"}, {L"CARD", L"1"}, {L"ODB", L"0"}},
         L"data_sc.htm", person, L"RA_TITLE1", L"Xyz", L"The specified title before the name was not recognized.",
         0x12, L"Recapitulation of items of the request to obtain commercial identity certificate"},
        {L"SSL", L"action=request_ssl", {{L"SSL", L"0"}, {L"CARD", L"0"}, {L"ODB", L"0"}}, L"data_ssl.htm",
         {{L"RA_CN_CORP", L"www.example.com"}, {L"RA_REVOKE_PASSWD", L"heslo123"}}, L"RA_REVOKE_PASSWD",
         L"x\ny", L"Item 'Password for invalidation' must not contain a line break.", 0x60002, L"Recapitulation of items of the request to obtain a commercial certificate"},
    };
    for (const RoadCase& c : cases) {
        SCOPED_TRACE(testing::Message() << c.link << " " << c.dataPage);
        // Reset clears the request between cases, so flags and data from one kind cannot leak into
        // the next.
        request.Reset();
        Show(L"home.htm");
        browser.ClickLink(std::wstring(L"URL_REQ_") + c.link);
        browser.Pump();
        if (c.action) {
            browser.SubmitForm(c.action, c.form);
            browser.Pump();
        }
        // On failure, the count of message boxes is streamed as a hint that a refusal stopped the
        // road.
        ASSERT_EQ(Page(), c.dataPage) << BoxTexts().size();
        EXPECT_EQ(request.m_flags, c.flags);

        // The mandated page's load script fills its document types.
        if (Doc().HasElement(L"MANDATARY_SN2_TYPE"))
            for (const wchar_t* type : {L"IDC", L"PAS"})
                Doc().CallScript(L"addSelectOption", {L"MANDATARY_SN2_TYPE", type, type, L""});
        // Filling comes before good is read, so good is the value that the second check must
        // accept.
        Fill(c.data);
        const std::wstring good = Value(c.badId);
        // Only the bad field differs, so the first box must start with that field's message and
        // the page must stay the same.
        SetValue(c.badId, c.badValue);
        DataCheck();
        EXPECT_EQ(Page(), c.dataPage);
        ASSERT_FALSE(recorder.Boxes().empty());
        EXPECT_EQ(recorder.Boxes()[0].text.substr(0, c.message.size()), c.message);

        // The data is filled again before the good value is restored, so the second check sees the
        // same complete data, changed only in that field.
        Fill(c.data);
        SetValue(c.badId, good);
        DataCheck();
        EXPECT_TRUE(recorder.Boxes().empty()) << (BoxTexts().empty() ? L"" : BoxTexts()[0]);
        ASSERT_EQ(Page(), L"summary.htm");
        const std::wstring html = SummaryHtml();
        // The summary's generated HTML must hold this kind's legend in bold, and the tbl2 table
        // must exist.
        EXPECT_NE(html.find(std::wstring(L"<legend><b>") + c.legend + L"</b></legend>"), std::wstring::npos);
        EXPECT_TRUE(Doc().HasElement(L"tbl2"));
    }
}

TEST_F(NewRequestRoad, ZavAddressAndConfiguredRulesStopTheQualifiedRequest)
{
    // With m_zav set and the address box checked, giving only a city triggers the
    // incomplete-address message next to the rule's.
    Config().m_zav = 1;
    DataFieldRule rule;
    rule.certType = 0x1;
    rule.fieldName = L"RA_ANS_EMAIL";
    // The suffix carries its own quotes, but the message shows it without them. The rule applies
    // to certType 0x1, the flags the QC road reaches.
    rule.endsWith = {{L"\"@example.com\"", 1}};
    Config().m_dataFields.push_back(rule);

    Show(L"home.htm");
    browser.ClickLink(L"URL_REQ_QC");
    browser.Pump();
    browser.SubmitForm(L"action=request_qc", {{L"QC", L"0"}, {L"FOS", L"1"}, {L"CARD", L"0"}, {L"ODB", L"0"}});
    browser.Pump();
    ASSERT_EQ(Page(), L"data_qc.htm");
    Fill({{L"RA_NAME", L"Jan"}, {L"RA_SURNAME", L"Nov\u00E1k"}, {L"RA_ANS_EMAIL", L"jan@mail.test"}});
    THtmlExt::SetChecked(&Doc(), L"RA_ADDR_IN_REQ", 1);
    SetValue(L"RA_CITY", L"Praha");
    DataCheck();
    // The rule's error and the address message: both are told, the page stays.
    const std::vector<std::wstring> expected = {
        L"A text string must ends by:\n@example.com\n",
        L"Address (Street and number, city, postal code) must be filled out completely or not be filled."};
    // Both messages come from one check, the rule's first, and the page does not move on.
    EXPECT_EQ(BoxTexts(), expected);
    EXPECT_EQ(Page(), L"data_qc.htm");

    SetValue(L"RA_ANS_EMAIL", L"jan@example.com");
    // An empty city leaves the address wholly unfilled, which the message allows.
    SetValue(L"RA_CITY", L"");
    DataCheck();
    EXPECT_TRUE(recorder.Boxes().empty());
    EXPECT_EQ(Page(), L"summary.htm");
}

}  // namespace

namespace {

TEST_F(NewRequestRoad, ApplicantDataPageComesBeforeTheSummaryOfAnOrganisation)
{
    // Listing the type name for 0x800, the flags of the QES road, with a trailing comma sends that
    // request through data_persinf.htm before the summary.
    Config().m_extPersInfoTypes = Config().GetRequestTypeName(0x800) + L",";
    Show(L"home.htm");
    browser.ClickLink(L"URL_REQ_QES");
    browser.Pump();
    browser.SubmitForm(L"action=request_es", {{L"QES", L"0"}, {L"CARD", L"0"}, {L"ODB", L"0"}});
    browser.Pump();
    ASSERT_EQ(Page(), L"data_qc.htm");
    Fill({{L"RA_ES", L"Invoices"}, {L"RA_O", L"Example s.r.o."}});
    DataCheck();
    ASSERT_EQ(Page(), L"data_persinf.htm");

    Fill({{L"RA_NAME", L"Jan"}, {L"RA_SURNAME", L"Nov\u00E1k"}, {L"RA_CITY", L"Praha\nx"}});
    // The applicant page has its own check link, so DataCheck is not used here and the recorder is
    // cleared by hand before the second click.
    browser.ClickLink(L"URL_PERSINFCHECK");
    browser.Pump();
    EXPECT_EQ(BoxTexts(), std::vector<std::wstring>{L"Item 'City' must not contain a line break."});
    EXPECT_EQ(Page(), L"data_persinf.htm");

    recorder.Clear();
    SetValue(L"RA_CITY", L"Praha");
    browser.ClickLink(L"URL_PERSINFCHECK");
    browser.Pump();
    EXPECT_TRUE(recorder.Boxes().empty());
    EXPECT_EQ(Page(), L"summary.htm");
    EXPECT_EQ(request.m_name, L"Jan");
    // The passing check stores the applicant's name and city in the request.
    EXPECT_EQ(request.m_city, L"Praha");
}

TEST_F(NewRequestRoad, RenewalCheckHandsOverToTheRenewalSummary)
{
    // The request is set up directly, so the test starts on data_renew.htm without walking the
    // road from the home page.
    request.SetRequestType(0x10000002, 1);
    request.m_csp = TCryptProvider(kCsp, 1);
    Show(L"data_renew.htm");
    int shown = 0;
    // The hook stands in for showing the renewal summary. The page therefore stays data_renew.htm,
    // and the counter shows the hook was reached exactly once.
    check.SetShowRenewSummary([&shown] { ++shown; });
    browser.ClickLink(L"URL_CREATE_RENEW_REQ");
    browser.Pump();
    EXPECT_EQ(shown, 1) << (BoxTexts().empty() ? L"" : BoxTexts()[0]);
    EXPECT_EQ(Page(), L"data_renew.htm");
}

}  // namespace
