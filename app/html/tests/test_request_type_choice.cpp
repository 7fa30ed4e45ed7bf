// The road from the request-type links and the profile pages' form submits
// to the data page, on the fake browser with the real pages.
#include "app/html/tests/BindingsFixture.h"

#include "app/shell/Messages.h"

namespace {

// Each test starts with the fixture's fake browser, view and request, plus the three providers and
// the counting renewal hook set here, so no test depends on another's leftovers.
class RequestTypeChoice : public BindingsFixture {
protected:
    RequestTypeChoice()
    {
        // Each entry gives a provider name, a provider type and a capability mask. Tests that
        // clear this list or ask PrepareCSP for a condition depend on these three entries to
        // decide whether any CSP can be offered.
        csp.installed = {{L"Microsoft Enhanced Cryptographic Provider v1.0", 1, 0x1},
                         {L"SorvatCSP", 1, 0x4 | 0x10 | 0x8},
                         {L"Microsoft Base Smart Card Crypto Provider", 1, 0x4}};
        // The renewal-list hook is swapped for a counter, so a test can check that each renewal
        // link asks for the list exactly once and touches no certificate store.
        choice.SetListRenewableCerts([this] { ++renewalLists; });
    }
    // A link of the home page.
    void Click(const std::wstring& href)
    {
        // Every click starts from the home page, so the history check in the type-link test always
        // finds home.htm as the page that was left.
        Show(L"home.htm");
        browser.ClickLink(href);
        // Pump runs the queued navigation. Without it, Page() would still report the page shown
        // before the click.
        browser.Pump();
    }
    void Submit(const std::wstring& page, const std::wstring& action,
                const std::vector<std::pair<std::wstring, std::wstring>>& fields)
    {
        Show(page);
        browser.SubmitForm(action, fields);
        browser.Pump();
    }
    // Counts calls to the renewal-list hook since the fixture was built. It only ever grows, so
    // tests compare it against a running expected count.
    int renewalLists = 0;
};

TEST_F(RequestTypeChoice, TypeLinkOpensTheFirstPageOfItsType)
{
    struct Case {
        const wchar_t* name;
        std::uint32_t flags;
        const wchar_t* page;
    };
    // Each row pairs a link suffix with the flags the request must hold afterwards and the page
    // that must be shown. Several types share one profile page: 0x800 and 0x1000 both end on
    // selprofiles.htm, and 0x82 holds both 0x2 and 0x80.
    const Case cases[] = {
        {L"QC", 0x1, L"selprofilqc.htm"},
        {L"SC", 0x2, L"selprofilsc.htm"},
        {L"QES", 0x800, L"selprofiles.htm"},
        {L"SES", 0x1000, L"selprofiles.htm"},
        {L"SSL", 0x20000, L"selprofilssl.htm"},
        {L"QD", 0x81, L"selprofilqd.htm"},
        // 0x2 comes before the pair bits.
        {L"SD", 0x82, L"selprofilsc.htm"},
        {L"S-EID", 0x12, L"selprofilsc.htm"},
        {L"QU-EID-CZ", 0x100001, L"selprofilqd.htm"},
        // The system type goes straight to its data page.
        {L"QS-PE-CZSK", 0x401, L"data_qc.htm"},
    };
    // History is cleared at the end of each round, so the back-entry check sees only the step
    // taken by this round's click.
    for (const Case& c : cases) {
        Click(std::wstring(L"URL_REQ_") + c.name);
        EXPECT_EQ(request.m_flags, c.flags) << c.name;
        EXPECT_EQ(Page(), c.page) << c.name;
        // The page left is one step back.
        ASSERT_FALSE(View().PageHistory().empty()) << c.name;
        EXPECT_EQ(View().PageHistory().back(), L"home.htm") << c.name;
        View().ClearPageHistory();
    }
    // No row may raise a message box. A box would mean some type failed a check on its way to the
    // page.
    EXPECT_TRUE(recorder.Boxes().empty());
}

TEST_F(RequestTypeChoice, TypeLinkResetsTheRequestFirst)
{
    // These values are set before the click and must be gone afterwards, which shows the link
    // resets the request before it applies the type. The profile returns to 1, not to 0.
    request.m_name = L"Jan";
    request.m_profile = 6;
    Click(L"URL_REQ_QC");
    EXPECT_EQ(request.m_name, L"");
    EXPECT_EQ(request.m_profile, 1);
    EXPECT_FALSE(request.m_key_name.empty());  // container names made for the type
}

TEST_F(RequestTypeChoice, RenewalLinksSetTheRenewalKind)
{
    struct Case {
        const wchar_t* name;
        int pair, qualified, standard;
    };
    // A non-zero pair value before the first link shows that each renewal link overwrites all
    // three renewal fields instead of keeping the earlier values.
    choice.m_renewPair = 7;
    const Case cases[] = {
        {L"RQC", 0, 1, 0},
        {L"RSC", 0, 0, 1},
        {L"RQS-PE-CZSK", 0, 0, 1},  // 0x401 has bit 0x1 but renews as a standard certificate
        {L"RQD", 1, 0, 1},          // the pair keeps the other two flags
    };
    // Expected hook count: one more per link. A link that lists twice, or not at all, fails on its
    // own row.
    int lists = 0;
    for (const Case& c : cases) {
        Click(std::wstring(L"URL_REQ_") + c.name);
        // The renewal mark is checked as a bit added to the type's flags, not as the whole value.
        EXPECT_TRUE(request.m_flags & REQTYPE_RENEWAL) << c.name;
        EXPECT_EQ(renewalLists, ++lists) << c.name;
        EXPECT_EQ(choice.m_renewPair, c.pair) << c.name;
        EXPECT_EQ(choice.m_renewQualified, c.qualified) << c.name;
        EXPECT_EQ(choice.m_renewStandard, c.standard) << c.name;
    }
}

TEST_F(RequestTypeChoice, UnknownTypeShowsTheErrorPage)
{
    // A suffix that matches no type shows the shared error page with an English message.
    Click(L"URL_REQ_NOSUCH");
    EXPECT_EQ(Page(), L"err_page.htm");
    EXPECT_EQ(Doc().TextOf(L"RA_ERR_MSG_ID"), L"Request type could not be determined");
}

TEST_F(RequestTypeChoice, MandateTypesFollowTheMandateList)
{
    // No mandate configured.
    Click(L"URL_REQ_QMC");
    // With the mandate list empty, the mandate link stops on the error page, and the message here
    // is in Czech.
    EXPECT_EQ(Page(), L"err_page.htm");
    EXPECT_EQ(Doc().TextOf(L"RA_ERR_MSG_ID"), L"Nejsou definov\u00E1ny \u017E\u00E1dn\u00E9 mand\u00E1ty.");

    // A single configured mandate is enough for the same link to reach its data page.
    Config().m_mandates = {{L"ZP", L"Zamestnanec"}};
    Click(L"URL_REQ_QMC");
    EXPECT_EQ(Page(), L"data_qmc.htm");

    // A preset mandate type outside the list.
    request.m_flags = 0x201;
    request.m_mandate_type = L"XY<b>";
    // Setting the flags directly and calling Go2DataPage skips the link, so only the preset
    // mandate type is checked against the list.
    choice.Go2DataPage();
    browser.Pump();
    EXPECT_EQ(Page(), L"err_page.htm");
    // Shown as text, not as markup.
    EXPECT_EQ(Doc().TextOf(L"RA_ERR_MSG_ID"), L"Nepodporovan\u00FD typ mand\u00E1tu 'XY<b>'.");

    // Every mandate type allowed by the parameter.
    Config().SetParam(L"mandate_type_all", L"1");
    // The same preset type now passes because the parameter lifts the list check; the mandate list
    // itself is unchanged.
    choice.Go2DataPage();
    browser.Pump();
    EXPECT_EQ(Page(), L"data_qmc.htm");
}

TEST_F(RequestTypeChoice, FormActionTakesTheProfilePageChoices)
{
    struct Case {
        const wchar_t* link;
        const wchar_t* page;
        const wchar_t* action;
        std::vector<std::pair<std::wstring, std::wstring>> fields;
        std::uint32_t flags;
        int profile, comfort, expert;
        unsigned keyExport;
        const wchar_t* dataPage;
    };
    // Each row clicks a type link, submits that profile page's form and checks the request
    // afterwards. SC=1 turns 0x2 into 0x6, SC=2 into 0x2002 and SC=3 into 0x12, while FOS becomes
    // the profile number directly, e.g. FOS=5 gives profile 5.
    const Case cases[] = {
        {L"URL_REQ_SC", L"selprofilsc.htm", L"action=request_sc", {{L"SC", L"0"}, {L"FOS", L"3"}, {L"CARD", L"1"}, {L"ODB", L"0"}},
         0x2, 3, 1, 0, 0, L"data_sc.htm"},
        {L"URL_REQ_SC", L"selprofilsc.htm", L"action=request_sc", {{L"SC", L"0"}, {L"FOS", L"1"}, {L"CARD", L"0"}, {L"ODB", L"1"}},
         0x2, 1, 0, 1, 1, L"data_sc_exp.htm"},
        {L"URL_REQ_SC", L"selprofilsc.htm", L"action=request_sc", {{L"SC", L"1"}, {L"FOS", L"1"}, {L"CARD", L"1"}, {L"ODB", L"0"}},
         0x6, 1, 1, 0, 0, L"data_ss.htm"},
        {L"URL_REQ_SC", L"selprofilsc.htm", L"action=request_sc", {{L"SC", L"2"}, {L"FOS", L"5"}, {L"CARD", L"1"}, {L"ODB", L"0"}},
         0x2002, 5, 1, 0, 0, L"data_sc.htm"},
        // The identity type keeps its interface level.
        {L"URL_REQ_SC", L"selprofilsc.htm", L"action=request_sc", {{L"SC", L"3"}, {L"FOS", L"6"}, {L"CARD", L"1"}, {L"ODB", L"1"}},
         0x12, 6, 1, 0, 0, L"data_sc.htm"},
        // CARD=0 on a qualified request leaves the export flag alone.
        {L"URL_REQ_QC", L"selprofilqc.htm", L"action=request_qc", {{L"QC", L"0"}, {L"FOS", L"3"}, {L"CARD", L"0"}, {L"ODB", L"0"}},
         0x1, 3, 0, 0, 0, L"data_qc.htm"},
        {L"URL_REQ_SSL", L"selprofilssl.htm", L"action=request_ssl", {{L"SSL", L"1"}, {L"CARD", L"0"}, {L"ODB", L"0"}},
         0xA0002, 1, 0, 0, 1, L"data_ssl.htm"},
        // The company-verified type's preset profile stays: the page sends none.
        {L"URL_REQ_SSL", L"selprofilssl.htm", L"action=request_ssl", {{L"SSL", L"0"}, {L"CARD", L"1"}, {L"ODB", L"0"}},
         0x60002, 5, 1, 0, 0, L"data_ssl.htm"},
    };
    // Row two shows the route: CARD=0 and ODB=1 give comfort 0, expert 1 and export 1, and the
    // expert flag then sends 0x2 to data_sc_exp.htm.
    for (const Case& c : cases) {
        // The failure label is the action plus the first field's value, e.g. "action=request_sc
        // 2".
        const std::wstring what = std::wstring(c.action) + L" " + c.fields.front().second;
        Click(c.link);
        ASSERT_EQ(Page(), c.page) << what;
        // Export is zeroed before each submit, so an expected 1 can only come from this round's
        // form.
        request.m_key_export = 0;
        browser.SubmitForm(c.action, c.fields);
        browser.Pump();
        EXPECT_EQ(request.m_flags, c.flags) << what;
        EXPECT_EQ(request.m_profile, c.profile) << what;
        EXPECT_EQ(request.m_comfort, c.comfort) << what;
        EXPECT_EQ(request.m_expert, c.expert) << what;
        EXPECT_EQ(request.m_key_export, c.keyExport) << what;
        EXPECT_EQ(Page(), c.dataPage) << what;
    }
}

TEST_F(RequestTypeChoice, QueryKeysAndTheirAbsence)
{
    std::wstring out = L"kept";
    // GetUrlParam looks for the key with its "=" and copies what follows up to the next "&". For
    // example, "SC=" in "SC=2&FOS=5" yields "2".
    EXPECT_TRUE(GetUrlParam(L"SC=2&FOS=5", L"SC=", out));
    EXPECT_EQ(out, L"2");
    EXPECT_TRUE(GetUrlParam(L"SC=2&FOS=5", L"FOS=", out));
    EXPECT_EQ(out, L"5");
    // A key with nothing after it still counts as found and yields an empty value.
    EXPECT_TRUE(GetUrlParam(L"FOS=", L"FOS=", out));
    EXPECT_EQ(out, L"");
    out = L"kept";
    // A missing key returns false and leaves out untouched, which is why out is set to "kept"
    // first.
    EXPECT_FALSE(GetUrlParam(L"SC=2", L"ODB=", out));
    EXPECT_EQ(out, L"kept");

    // A form action without a query changes no choice.
    request.SetRequestType(0x2, 1);
    request.m_profile = 6;
    request.m_comfort = 1;
    Show(L"selprofilsc.htm");
    // A bare action name with no query must leave the flags, profile and comfort exactly as they
    // were before the call.
    choice.OnFormAction(L"request_sc");
    browser.Pump();
    EXPECT_EQ(request.m_flags, 0x2u);
    EXPECT_EQ(request.m_profile, 6);
    EXPECT_EQ(request.m_comfort, 1);
}

TEST_F(RequestTypeChoice, DataPageRouting)
{
    struct Case {
        std::uint32_t flags;
        int expert;
        const wchar_t* page;
    };
    // The first row reaches the renewal page even though it also holds 0x1. Expert 1 moves 0x2 and
    // 0x2002 to the expert page but not 0x12. 0x4 alone has no data page and ends on the error
    // page.
    const Case cases[] = {
        {0x10000001, 0, L"data_renew.htm"}, {0x800, 0, L"data_qc.htm"},   {0x1000, 0, L"data_qc.htm"},
        {0x6, 0, L"data_ss.htm"},           {0x41, 0, L"data_ss.htm"},    {0x60002, 0, L"data_ssl.htm"},
        {0x1, 0, L"data_qc.htm"},           {0x81, 0, L"data_qc.htm"},    {0x2, 0, L"data_sc.htm"},
        {0x2, 1, L"data_sc_exp.htm"},       {0x2002, 1, L"data_sc_exp.htm"}, {0x12, 1, L"data_sc.htm"},
        {0x4, 0, L"err_page.htm"},
    };
    for (const Case& c : cases) {
        Show(L"home.htm");
        // Reset comes before the flags are set, so nothing from the previous round can change the
        // route.
        request.Reset();
        request.m_flags = c.flags;
        request.m_expert = c.expert;
        // The renewal certificate's name is filled every round, so the check below can see that a
        // renewal route clears it.
        request.m_renew_cert.m_given_name = L"Jan";
        choice.Go2DataPage();
        browser.Pump();
        EXPECT_EQ(Page(), c.page) << std::hex << c.flags;
        if (c.flags & REQTYPE_RENEWAL) {
            EXPECT_EQ(request.m_renew_cert.m_given_name, L"");
        }
    }
}

TEST_F(RequestTypeChoice, SlovakIdentifierFlagOnTheQualifiedRoad)
{
    // Four rounds. Only the slovak distribution with comfort 1 gives 1; every other combination
    // must give 0. The starting value 5 shows whether the path touched the field at all, and
    // because there is no Pump the field is set during the Go2DataPage call itself.
    for (bool slovak : {false, true})
        for (int comfort : {0, 1}) {
            Config().m_distribution = slovak ? L"slovak" : L"";
            request.Reset();
            request.m_flags = 0x1;
            request.m_comfort = comfort;
            request.m_skid = 5;
            choice.Go2DataPage();
            EXPECT_EQ(request.m_skid, slovak && comfort ? 1 : 0) << slovak << comfort;
        }
}

TEST_F(RequestTypeChoice, CspConditionAndListArguments)
{
    struct Case {
        std::uint32_t flags;
        int profile, comfort, expert;
        int mask;
        bool require2048;
    };
    // Each row gives the mask and 2048-bit flag that PrepareCSP must pass to its single list call.
    // Comfort changes the mask for the same flags: 0x81 gives 0x14 with comfort 1 and 0x90 with
    // comfort 0. Only the expert row drops the 2048 requirement.
    const Case cases[] = {
        {0x10000002, 1, 1, 0, 0xFF, true}, {0x2, 10, 1, 0, 0x2, true},   {0x81, 1, 1, 0, 0x14, true},
        {0x81, 1, 0, 0, 0x90, true},       {0x101, 1, 1, 0, 0x4, true},  {0x101, 1, 0, 0, 0x80, true},
        {0x100001, 1, 0, 0, 0x4, true},    {0x201, 1, 0, 0, 0x80, true}, {0x201, 1, 1, 0, 0x4, true},
        {0x401, 1, 1, 0, 0xFF, true},      {0x1, 1, 1, 0, 0x4, true},    {0x1, 1, 0, 0, 0x1, true},
        {0x2, 1, 0, 1, 0x1, false},
    };
    for (const Case& c : cases) {
        request.Reset();
        request.m_flags = c.flags;
        request.m_profile = c.profile;
        request.m_comfort = c.comfort;
        request.m_expert = c.expert;
        // The recorded calls are cleared each round, so the size check proves exactly one list
        // request per PrepareCSP.
        csp.listCalls.clear();
        choice.PrepareCSP();
        ASSERT_EQ(csp.listCalls.size(), 1u);
        EXPECT_EQ(csp.listCalls[0].mask, c.mask) << std::hex << c.flags;
        EXPECT_EQ(csp.listCalls[0].require2048, c.require2048) << std::hex << c.flags;
        // The hash-check argument is not fixed per row; it must match the request's own SHA-2
        // requirement.
        EXPECT_EQ(csp.listCalls[0].checkHash, request.IsSha2Required()) << std::hex << c.flags;
    }
}

TEST_F(RequestTypeChoice, NoPermittedCspEndsOnMessage4031)
{
    // With no installed providers the offered list is empty, so the qualified form submit fails
    // before any navigation.
    csp.installed.clear();
    Show(L"selprofilqc.htm");
    request.SetRequestType(0x1, 1);
    browser.SubmitForm(L"action=request_qc", {{L"QC", L"0"}, {L"FOS", L"1"}, {L"CARD", L"0"}, {L"ODB", L"0"}});
    browser.Pump();
    ASSERT_EQ(recorder.Boxes().size(), 1u);
    EXPECT_EQ(recorder.Boxes()[0].text, L"No permitted cryptographic service provider (CSP) has been found for the "
                                        L"selected type of request.\n\nError code: 4031");
    // The profile page stays in view after the box, so the user can choose again.
    EXPECT_EQ(Page(), L"selprofilqc.htm");
}

TEST_F(RequestTypeChoice, FixedCspMustBeOffered)
{
    // "Other CSP" is not installed, so a request naming it is refused with error 4030 and no page
    // is loaded.
    Config().SetParam(L"csp", L"Other CSP");
    request.m_flags = 0x1;
    request.m_comfort = 0;
    request.m_csp = TCryptProvider(L"Other CSP", 1);
    EXPECT_EQ(choice.PrepareCSP(), 0);
    ASSERT_EQ(recorder.Boxes().size(), 1u);
    EXPECT_EQ(recorder.Boxes()[0].text, L"The selected cryptographic service provider (CSP) Other CSP is not permitted "
                                        L"for the generation of a request.\n\nError code: 4030");
    EXPECT_TRUE(browser.loads.empty());  // no data page

    // Boxes are cleared, so the second check sees only what the second call raises.
    recorder.Clear();
    request.m_csp = TCryptProvider(L"Microsoft Enhanced Cryptographic Provider v1.0", 1);
    // Once the request names an offered provider, the same call succeeds with no box, even though
    // the parameter still names the other provider.
    EXPECT_EQ(choice.PrepareCSP(), 1);
    EXPECT_TRUE(recorder.Boxes().empty());
}

TEST_F(RequestTypeChoice, PreselectionKeepsThenLooksAtCardsThenTheDefault)
{
    // The first reader's card points to an installed CSP yet must be skipped. In the second
    // reader, the first card names a CSP that is not installed, so the second card's provider is
    // the one picked.
    TSCardReader empty{L"Reader A", {{L"Pellox", L"SorvatCSP"}}, {}, 0};
    TSCardReader withCard{L"Reader B", {{L"Unknown card", L"No such CSP"}, {L"Base card", L"Microsoft Base Smart Card Crypto Provider"}}, {}, 1};
    csp.readers = {empty, withCard};
    // The default is the second installed provider, and it is used only when no reader is listed.
    csp.defaultCsp = TCryptProvider(L"SorvatCSP", 1);

    // A chosen CSP that is offered stays.
    request.m_flags = 0x1;
    request.m_comfort = 1;
    request.m_csp = TCryptProvider(L"SorvatCSP", 1);
    EXPECT_EQ(choice.PrepareCSP(), 1);
    EXPECT_EQ(request.m_csp.m_name, L"SorvatCSP");

    // Otherwise the CSP of a card in a reader: the empty reader's card map
    // does not count.
    request.m_csp = TCryptProvider(L"Gone", 1);
    EXPECT_EQ(choice.PrepareCSP(), 1);
    EXPECT_EQ(request.m_csp.m_name, L"Microsoft Base Smart Card Crypto Provider");

    // Without cards, the default.
    request.m_csp = TCryptProvider(L"Gone", 1);
    // Turning the listing off makes the fake report no readers, so the default is picked.
    csp.readersListed = false;
    EXPECT_EQ(choice.PrepareCSP(), 1);
    EXPECT_EQ(request.m_csp.m_name, L"SorvatCSP");

    // Conditions with bit 0x1 or 0x80 never look at the readers.
    csp.readersListed = true;
    // The default is emptied, so a pick from the default would show up as an empty name.
    csp.defaultCsp = TCryptProvider();
    request.m_comfort = 0;  // condition 0x1
    request.m_csp = TCryptProvider(L"Gone", 1);
    EXPECT_EQ(choice.PrepareCSP(), 1);  // ready even without a choice
    // The unoffered name stays: under this condition PrepareCSP neither replaces it nor rejects
    // it.
    EXPECT_EQ(request.m_csp.m_name, L"Gone");
    EXPECT_TRUE(recorder.Boxes().empty());
}

TEST_F(RequestTypeChoice, SelectCspNeedsNameAndTypeInTheList)
{
    request.m_csp_list = {TCryptProvider(L"A", 1), TCryptProvider(L"B", 24)};
    // An empty name fails, the right name with the wrong type fails, and a name that differs only
    // in case fails.
    EXPECT_EQ(choice.SelectCSP(TCryptProvider(L"", 1)), 0);
    EXPECT_EQ(choice.SelectCSP(TCryptProvider(L"B", 1)), 0);
    EXPECT_EQ(choice.SelectCSP(TCryptProvider(L"b", 24)), 0);
    TCryptProvider b(L"B", 24);
    b.m_algs.resize(2);
    // A match copies the given provider object, including its two algorithm entries, into
    // request.m_csp, not the list entry.
    EXPECT_EQ(choice.SelectCSP(b), 1);
    EXPECT_EQ(request.m_csp.m_name, L"B");
    EXPECT_EQ(request.m_csp.m_type, 24);
    EXPECT_EQ(request.m_csp.m_algs.size(), 2u);
}

}  // namespace
