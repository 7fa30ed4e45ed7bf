// The commercial pages (expert and comfort layout) and the SSL page: what
// each binds in both directions for a type, profile and mode, and what it
// shows.
#include "app/html/tests/BindingsFixture.h"

#include <algorithm>

namespace {

const wchar_t* const kSha1 = L"1.2.840.113549.1.1.5";
const wchar_t* const kSha256 = L"1.2.840.113549.1.1.11";

// Truncates each wide char to a char. The result is used only in failure messages.
std::string Narrow(const std::wstring& w)
{
    return std::string(w.begin(), w.end());
}

class CommercialPages : public BindingsFixture {
protected:
    CommercialPages()
    {
        // One installed provider, plus the two friendly names that the key-length text shows, as
        // in "2048b, sha256RSA (...)".
        csp.installed = {{L"Microsoft Enhanced Cryptographic Provider v1.0", 1, 0x1}};
        csp.friendlyNames = {{kSha256, L"sha256RSA"}, {kSha1, L"sha1RSA"}};
    }
    void Load(const std::wstring& page, std::uint32_t flags, int profile, int comfort, int expert)
    {
        // The reset comes first, so nothing from an earlier Load carries over into the request;
        // Config and csp are left as the test set them.
        request.Reset();
        request.m_flags = flags;
        request.m_profile = profile;
        request.m_comfort = comfort;
        request.m_expert = expert;
        request.m_title1 = L"Ing.";
        request.m_name = L"Jan";
        request.m_surname = L"Nov\u00E1k";
        request.m_pseudonym = L"Jan123";
        request.m_o = L"Example s.r.o.";
        request.m_cn_corp = L"server.example.com";
        request.m_ou = L"Accounting";
        request.m_street = L"Hlavn\u00ED";
        request.m_city = L"Praha";
        request.m_locality = L"Praha 1";
        request.m_psc = L"11000";
        request.m_country = L"CZ";
        request.m_ans_email = L"jan@example.com";
        request.m_revoke_passwd = L"heslo1234";
        // The validity value is "bits|months"; later tests read 2048 and 12 from it, and expect it
        // back from the validity select.
        request.m_key_validity = L"2048|12";
        Show(page);
        // An ASSERT in a helper ends only this helper; the calling test carries on after a wrong
        // page.
        ASSERT_EQ(Page(), page);
    }
    // Reads the page into a request whose text fields hold "~".
    TCertRequest Read()
    {
        // The copy keeps every non-text field, the revocation password among them, at its loaded
        // value unless the page writes it.
        TCertRequest read = request;
        for (std::wstring* f :
             {&read.m_title1, &read.m_name, &read.m_surname, &read.m_pseudonym, &read.m_o, &read.m_cn_corp, &read.m_ou,
              &read.m_street, &read.m_city, &read.m_locality, &read.m_psc, &read.m_key_validity})
            *f = L"~";
        View().SynchronizeHtmlData(false, &read);
        return read;
    }
    // A substring match, so any class name containing "mandatory" counts.
    bool Mandatory(const std::wstring& id) { return Class(id).find(L"mandatory") != std::wstring::npos; }
    std::vector<std::wstring> OptionValues(const std::wstring& id)
    {
        std::vector<std::wstring> out;
        // The first of each pair is the option's value, which HasOption and OptionValues compare
        // against ("13", "2048|12", an OID).
        for (const auto& o : Doc().SelectOptions(id))
            out.push_back(o.first);
        return out;
    }
    bool HasOption(const std::wstring& id, const std::wstring& value)
    {
        const auto v = OptionValues(id);
        return std::find(v.begin(), v.end(), value) != v.end();
    }
};

TEST_F(CommercialPages, SubjectBlockByTypeAndProfileOnBothLayouts)
{
    struct Case {
        const wchar_t* what;
        std::uint32_t flags;
        int profile;
        const wchar_t* shown;
        const wchar_t* focus;
        const wchar_t* name;    // m_name after reading
        const wchar_t* pseudo;  // m_pseudonym after reading
        const wchar_t* cnCorp;  // m_cn_corp after reading
        const wchar_t* o;       // m_o after reading
    };
    // The last four columns are what Read should produce; "~" means the page left that field
    // alone. The pseudonym profile 2, for example, binds only m_pseudonym.
    const Case cases[] = {
        {L"person", 0x2, 1, nullptr, L"RA_NAME", L"Jan", L"~", L"~", L"~"},
        {L"pseudonym", 0x2, 2, L"RA_CN_PSEUDONYM_B", L"RA_PS", L"~", L"Jan123", L"~", L"~"},
        {L"employee", 0x2, 3, L"RA_PERSONALNUM_B", L"RA_NAME", L"Jan", L"~", L"~", L"Example s.r.o."},
        // The organisation's name is its common name.
        {L"organisation", 0x2, 5, nullptr, L"RA_COMPANY_NAME", L"~", L"~", L"Example s.r.o.", L"Example s.r.o."},
        // The server certificate names its server in the common name.
        {L"server", 0x2002, 5, L"RA_CN_CORP_B", L"RA_CN_CORP", L"~", L"~", L"server.example.com", L"Example s.r.o."},
    };
    for (const bool expert : {true, false}) {
        const std::wstring page = expert ? L"data_sc_exp.htm" : L"data_sc.htm";
        // The person and organisation blocks have different ids on the two layouts, but each case
        // expects the same bindings on both.
        const std::wstring personBlock = expert ? L"RA_CN_NAME_B" : L"RA_PERSON_B";
        const std::wstring orgBlock = expert ? L"RA_O_B" : L"RA_ORG_B";
        for (const Case& c : cases) {
            const std::string what = Narrow(c.what) + " on " + Narrow(page);
            // Comfort is 1 on both layouts; only the expert switch differs.
            Load(page, c.flags, c.profile, 1, expert ? 1 : 0);
            EXPECT_EQ(Doc().TextOf(L"RA_POLICY_TYPE"), L"CERTIFICATION POLICY for issuing commercial certificates")
                << what;
            // A case that reads the name back expects the person block shown and RA_NAME
            // mandatory. A case that reads the organisation back expects the organisation block
            // shown.
            const bool person = std::wstring(c.name) == L"Jan";
            EXPECT_EQ(Hidden(personBlock), !person) << what;
            EXPECT_EQ(Mandatory(L"RA_NAME"), person) << what;
            const bool organisation = std::wstring(c.o) != L"~";
            EXPECT_EQ(Hidden(orgBlock), !organisation) << what;
            if (c.shown) {
                EXPECT_FALSE(Hidden(c.shown)) << what;
            }
            const auto focus = CallsOf(L"SetFocus");
            // Counts all SetFocus calls, so the case passes if the expected field got focus at any
            // point.
            EXPECT_TRUE(std::count(focus.begin(), focus.end(), c.focus)) << what;
            // Only the 0x2002 case counts as the server. The example text appears only for it, and
            // the company address title appears for it or for profile 5.
            const bool server = c.flags == 0x2002;
            EXPECT_EQ(Doc().TextOf(L"RA_CN_CORP_EXAMPLE_TEXT") == L"Server1", server) << what;
            EXPECT_EQ(Doc().TextOf(L"RA_ADDR_TITLE") == L"Company address [+] Expand", c.profile == 5 || server)
                << what;

            const TCertRequest read = Read();
            EXPECT_EQ(read.m_name, c.name) << what;
            EXPECT_EQ(read.m_pseudonym, c.pseudo) << what;
            EXPECT_EQ(read.m_cn_corp, c.cnCorp) << what;
            EXPECT_EQ(read.m_o, c.o) << what;
            // Address and revocation data are bound whatever the subject.
            EXPECT_EQ(read.m_street, L"Hlavn\u00ED") << what;
            EXPECT_EQ(read.m_locality, L"Praha 1") << what;
            EXPECT_EQ(read.m_revoke_passwd, L"heslo1234") << what;
        }
    }
}

TEST_F(CommercialPages, StringTypeIsUtf8ForQualifiedAndPairTypes)
{
    for (const std::wstring page : {L"data_sc_exp.htm", L"data_sc.htm", L"data_ssl.htm"}) {
        // A Quorel companion: the page shows UTF-8, the request keeps its own.
        request.Reset();
        // Each page is tried first with flags 0x82 and then with 0x2, resetting through Load each
        // time.
        Load(page, 0x82, 1, 1, 1);
        request.m_string_type = 4;
        // The string type is set after Load has already shown the page, so the page is shown again
        // to pick it up.
        Show(page);
        EXPECT_EQ(Value(L"RA_CHARSET"), L"13") << Narrow(page);
        SetValue(L"RA_CHARSET", L"4");
        TCertRequest read = request;
        read.m_string_type = 4;
        View().SynchronizeHtmlData(false, &read);
        EXPECT_EQ(read.m_string_type, 4) << Narrow(page);

        // A plain commercial request takes the page's choice.
        Load(page, 0x2, 1, 1, 1);
        request.m_string_type = 4;
        Show(page);
        EXPECT_EQ(Value(L"RA_CHARSET"), L"4") << Narrow(page);
        SetValue(L"RA_CHARSET", L"13");
        read = request;
        View().SynchronizeHtmlData(false, &read);
        EXPECT_EQ(read.m_string_type, 13) << Narrow(page);
    }
}

TEST_F(CommercialPages, OperatorProfile)
{
    // The expert page withdraws UTF-8 before the string type is written and
    // binds the key settings and validity.
    Load(L"data_sc_exp.htm", 0x2, 10, 0, 1);
    EXPECT_FALSE(HasOption(L"RA_CHARSET", L"13"));
    EXPECT_TRUE(HasOption(L"RA_CHARSET", L"4"));
    EXPECT_TRUE(Mandatory(L"RA_ANS_EMAIL"));
    TCertRequest read = request;
    // 7 and "~" are markers. After the read, the export value no longer being 7 shows the expert
    // page wrote it, and "2048|12" in place of "~" shows validity was read from the select Load
    // filled.
    read.m_key_export = 7;
    read.m_key_validity = L"~";
    View().SynchronizeHtmlData(false, &read);
    EXPECT_NE(read.m_key_export, 7u);
    EXPECT_EQ(read.m_key_validity, L"2048|12");

    // The comfort pages keep UTF-8 and leave key settings and validity alone.
    for (const std::wstring page : {L"data_sc.htm", L"data_ssl.htm"}) {
        // data_ssl.htm is loaded with 0x60002, which the SSL test below treats as
        // organisation-verified; the other page gets 0x2.
        Load(page, page == L"data_ssl.htm" ? 0x60002 : 0x2, 10, 0, 0);
        EXPECT_TRUE(HasOption(L"RA_CHARSET", L"13")) << Narrow(page);
        EXPECT_TRUE(Hidden(L"RA_KEY_VALIDITY_B")) << Narrow(page);
        if (page == L"data_sc.htm") {
            EXPECT_TRUE(Mandatory(L"RA_ORG_UNIT"));
            EXPECT_TRUE(Mandatory(L"RA_ANS_EMAIL"));
        }
        read = request;
        read.m_key_export = 7;
        read.m_key_strongprot = 7;
        read.m_key_validity = L"~";
        View().SynchronizeHtmlData(false, &read);
        // The markers surviving the read show the comfort pages do not bind export, strong
        // protection or validity.
        EXPECT_EQ(read.m_key_export, 7u) << Narrow(page);
        EXPECT_EQ(read.m_key_strongprot, 7u) << Narrow(page);
        EXPECT_EQ(read.m_key_validity, L"~") << Narrow(page);
    }
}

TEST_F(CommercialPages, KeyLengthTextForSha2AndTheSelectOtherwise)
{
    Config().m_signatureOids = {kSha1, kSha256};
    for (const std::wstring page : {L"data_sc.htm", L"data_ssl.htm"}) {
        // The comfort layout hides the validity select and shows the text row. That row joins the
        // 2048 and 12 from the loaded validity with sha256RSA and its OID.
        Load(page, page == L"data_ssl.htm" ? 0x60002 : 0x2, 1, 1, 0);
        EXPECT_TRUE(Hidden(L"RA_KEY_VALIDITY_B")) << Narrow(page);
        EXPECT_FALSE(Hidden(L"RA_KEY_LENHASH")) << Narrow(page);
        EXPECT_EQ(Doc().TextOf(L"RA_TEMPL_KEY_LENHASH"), L"2048b, sha256RSA (1.2.840.113549.1.1.11)");
        EXPECT_EQ(Doc().TextOf(L"RA_TEMPL_KEY_VALIDITYLEN"), L"12");

        // Outside the comfort layout a commercial request may keep SHA-1.
        request.m_expert = 1;
        request.m_signature_algoid = kSha1;
        Show(page);
        EXPECT_FALSE(Hidden(L"RA_KEY_VALIDITY_B")) << Narrow(page);
        EXPECT_TRUE(Hidden(L"RA_KEY_LENHASH")) << Narrow(page);
        EXPECT_EQ(Value(L"RA_KEY_VALIDITY"), L"2048|12");
    }
}

TEST_F(CommercialPages, ComfortRemovesTheShortValidityAfterTheRules)
{
    DataFieldRule rule;
    rule.fieldName = L"RA_KEY_VALIDITY";
    // Both options come from the rule; the short one is what comfort must drop.
    rule.options[L"512|6"] = SelectOption{L"512 bits - 6 months", 0};
    rule.options[L"2048|12"] = SelectOption{L"2048 bits - 12 months", 1};
    Config().m_dataFields = {rule};
    Config().m_signatureOids = {kSha1, kSha256};
    for (const std::wstring page : {L"data_sc_exp.htm", L"data_sc.htm", L"data_ssl.htm"}) {
        for (const int comfort : {1, 0}) {
            // Expert is on only for data_sc_exp.htm, and data_ssl.htm uses the 0xA0002 flags.
            // Comfort is tried first as 1, then as 0.
            Load(page, page == L"data_ssl.htm" ? 0xA0002 : 0x2, 1, comfort, page == L"data_sc_exp.htm");
            request.m_signature_algoid = kSha1;
            Show(page);
            // The rule's short option survives only when comfort is 0.
            EXPECT_EQ(HasOption(L"RA_KEY_VALIDITY", L"512|6"), comfort == 0) << Narrow(page) << comfort;
            EXPECT_TRUE(HasOption(L"RA_KEY_VALIDITY", L"2048|12")) << Narrow(page);
        }
    }
}

TEST_F(CommercialPages, SignatureRuleActsOnlyWhereTheListPrecedesTheRules)
{
    DataFieldRule rule;
    rule.fieldName = L"RA_SIGNATURE_ALGORITHM_LIST";
    // An OID the built-in list never offers, so its presence shows the rule reached the list.
    rule.options[L"9.9.9"] = SelectOption{L"Rule's own", 1};
    Config().m_dataFields = {rule};
    Load(L"data_sc.htm", 0x2, 1, 1, 0);
    EXPECT_TRUE(HasOption(L"RA_SIGNATURE_ALGORITHM_LIST", L"9.9.9"));
    Load(L"data_sc_exp.htm", 0x2, 1, 1, 1);
    // On the expert page the rule's option is absent while the built-in sha256 entry stays.
    EXPECT_FALSE(HasOption(L"RA_SIGNATURE_ALGORITHM_LIST", L"9.9.9"));
    EXPECT_TRUE(HasOption(L"RA_SIGNATURE_ALGORITHM_LIST", kSha256));
}

TEST_F(CommercialPages, SslCompanyVerifiedAgainstDomainValidated)
{
    for (const std::uint32_t flags : {0x60002u, 0xA0002u}) {
        // The test treats 0x60002 as organisation-verified (OV) and 0xA0002 as domain-validated
        // (DV).
        const bool ov = flags == 0x60002;
        const std::string what = ov ? "OV" : "DV";
        Load(L"data_ssl.htm", flags, 1, 1, 0);
        EXPECT_EQ(Doc().TextOf(L"RA_POLICY_TYPE"), L"CERTIFICATION POLICY for issuing commercial SSL certificates");
        EXPECT_EQ(Hidden(L"LEGEND_SSL_DV_B"), ov) << what;
        EXPECT_EQ(Hidden(L"LEGEND_SSL_OV_B"), !ov) << what;
        // Each organisation and address row is hidden exactly for DV.
        for (const wchar_t* row :
             {L"RA_ORG_B", L"RA_STREET_B", L"RA_CITY_B", L"RA_LOCALITY_B", L"RA_PSC_B", L"RA_OU_B"})
            EXPECT_EQ(Hidden(row), !ov) << what << " " << Narrow(row);
        EXPECT_TRUE(Mandatory(L"RA_CN_NAME"));
        EXPECT_EQ(Mandatory(L"RA_COMPANY_NAME"), ov) << what;
        // Exactly one focus call, on the common name, for both flag sets.
        EXPECT_EQ(CallsOf(L"SetFocus"), std::vector<std::wstring>{L"RA_CN_NAME"});
        // The server's key usages are fixed.
        for (const wchar_t* id : {L"RA_KEY_DIGSIG", L"RA_KEY_KEYENC", L"RA_EXTKEY_SERVERAUTH"})
            EXPECT_TRUE(Disabled(id)) << Narrow(id);
        EXPECT_FALSE(Disabled(L"RA_EXTKEY_EMAILPROT"));

        // The typed common name replaces the loaded server name in m_cn_corp.
        SetValue(L"RA_CN_NAME", L"www.example.org");
        const TCertRequest read = Read();
        EXPECT_EQ(read.m_cn_corp, L"www.example.org") << what;
        EXPECT_EQ(read.m_country, L"CZ") << what;
        // A domain-validated request keeps organisation and address untouched.
        EXPECT_EQ(read.m_o, ov ? L"Example s.r.o." : L"~") << what;
        EXPECT_EQ(read.m_street, ov ? L"Hlavn\u00ED" : L"~") << what;
        EXPECT_EQ(read.m_city, ov ? L"Praha" : L"~") << what;
        EXPECT_EQ(read.m_locality, ov ? L"Praha 1" : L"~") << what;
        EXPECT_EQ(read.m_psc, ov ? L"11000" : L"~") << what;
        EXPECT_EQ(read.m_ou, ov ? L"Accounting" : L"~") << what;
    }
}

TEST_F(CommercialPages, SslFirstDnsNameRepeatsTheCommonName)
{
    Load(L"data_ssl.htm", 0x60002, 1, 1, 0);
    // Skipped rather than failed when IsSanEnabled(false) is false.
    if (!request.IsSanEnabled(false))
        GTEST_SKIP() << "alternative names are off for SSL in the default configuration";
    // The first stored DNS name differs from the common name. After the page is shown, the first
    // field holds the common name and is disabled, and the read writes the common name back into
    // slot 0.
    request.m_ndnsnames = 2;
    request.m_dns_names[0] = L"old.example.com";
    request.m_dns_names[1] = L"www.example.com";
    Show(L"data_ssl.htm");
    EXPECT_FALSE(Hidden(L"ANS_B"));
    EXPECT_EQ(Value(L"RA_ANS_DNSNAME1"), L"server.example.com");
    EXPECT_TRUE(Disabled(L"RA_ANS_DNSNAME1"));
    EXPECT_EQ(Value(L"RA_ANS_DNSNAME2"), L"www.example.com");
    TCertRequest read = request;
    View().SynchronizeHtmlData(false, &read);
    EXPECT_EQ(read.m_dns_names[0], L"server.example.com");
    EXPECT_EQ(read.m_dns_names[1], L"www.example.com");
}

TEST_F(CommercialPages, ExpertSslShowsKeyChoicesUnlessARuleHidesThem)
{
    // Comfort 0 with expert 1 shows all three key-choice rows. Comfort 1 with expert 0 hides the
    // key-set and coding rows; zip mail is not checked there.
    Load(L"data_ssl.htm", 0x60002, 1, 0, 1);
    for (const wchar_t* id : {L"RA_EXPKEYSET_B", L"RA_KEY_CODING", L"RA_CERT_ZIPMAIL"})
        EXPECT_FALSE(Hidden(id)) << Narrow(id);
    Load(L"data_ssl.htm", 0x60002, 1, 1, 0);
    EXPECT_TRUE(Hidden(L"RA_EXPKEYSET_B"));
    EXPECT_TRUE(Hidden(L"RA_KEY_CODING"));
}

}  // namespace

namespace {

// From the home page's link over the profile page to the filled data page,
// then the page read back as the data check reads it.
TEST_F(CommercialPages, RoadFromTheHomePageFillsAndReadsEachPage)
{
    struct Case {
        const wchar_t* link;
        const wchar_t* action;  // null: the link leads straight to the data page
        std::vector<std::pair<std::wstring, std::wstring>> fields;
        const wchar_t* dataPage;
        const wchar_t* policy;
        const wchar_t* typedId;
        // A pointer to member lets one loop check whichever request field each case's typed id
        // binds.
        std::wstring TCertRequest::*member;
    };
    const Case cases[] = {
        {L"URL_REQ_SC",
         L"action=request_sc",
         {{L"SC", L"0"}, {L"FOS", L"1"}, {L"CARD", L"0"}, {L"ODB", L"0"}},
         L"data_sc.htm",
         L"CERTIFICATION POLICY for issuing commercial certificates",
         L"RA_SURNAME",
         &TCertRequest::m_surname},
        {L"URL_REQ_SC",
         L"action=request_sc",
         {{L"SC", L"0"}, {L"FOS", L"3"}, {L"CARD", L"0"}, {L"ODB", L"1"}},
         L"data_sc_exp.htm",
         L"CERTIFICATION POLICY for issuing commercial certificates",
         L"RA_COMPANY_NAME",
         &TCertRequest::m_o},
        {L"URL_REQ_SC",
         L"action=request_sc",
         {{L"SC", L"2"}, {L"FOS", L"5"}, {L"CARD", L"0"}, {L"ODB", L"0"}},
         L"data_sc.htm",
         L"CERTIFICATION POLICY for issuing commercial certificates",
         L"RA_CN_CORP",
         &TCertRequest::m_cn_corp},
        {L"URL_REQ_SSL",
         L"action=request_ssl",
         {{L"SSL", L"0"}, {L"CARD", L"0"}, {L"ODB", L"0"}},
         L"data_ssl.htm",
         L"CERTIFICATION POLICY for issuing commercial SSL certificates",
         L"RA_CITY",
         &TCertRequest::m_city},
        {L"URL_REQ_SSL",
         L"action=request_ssl",
         {{L"SSL", L"1"}, {L"CARD", L"0"}, {L"ODB", L"0"}},
         L"data_ssl.htm",
         L"CERTIFICATION POLICY for issuing commercial SSL certificates",
         L"RA_CN_NAME",
         &TCertRequest::m_cn_corp},
        {L"URL_REQ_QMC",
         nullptr,
         {},
         L"data_qmc.htm",
         L"CERTIFICATION POLICY for issuing qualified mandated certificates",
         L"MANDANTOR_O",
         &TCertRequest::m_mandator_o},
    };
    // One mandate is configured for the last case's data_qmc.htm.
    Config().m_mandates = {{L"ZP", L"Zamestnanec"}};
    // A qualified certificate needs a provider of a secure device.
    csp.installed.push_back({L"SorvatCSP", 1, 0x4 | 0x10 | 0x8});
    // The loop never resets request, so every case reads into the same request the earlier cases
    // filled.
    for (const Case& c : cases) {
        const std::string what = Narrow(c.dataPage) + " " + Narrow(c.typedId);
        Show(L"home.htm");
        browser.ClickLink(c.link);
        browser.Pump();
        // A null action means the link alone reaches the data page, so no form is submitted.
        if (c.action) {
            browser.SubmitForm(c.action, c.fields);
            browser.Pump();
        }
        // ASSERT ends the whole test at the first case that lands on another page.
        ASSERT_EQ(Page(), c.dataPage) << what;
        EXPECT_EQ(Doc().TextOf(L"RA_POLICY_TYPE"), c.policy) << what;
        // The CSP select was generated with the installed provider.
        EXPECT_FALSE(Doc().SelectOptions(L"RA_CSP_LIST").empty()) << what;
        EXPECT_FALSE(Hidden(c.typedId)) << what;
        SetValue(c.typedId, L"Typed value");
        SetValue(L"RA_REVOKE_PASSWD", L"heslo4321");
        // Reads into the fixture's own request, not a copy.
        View().SynchronizeHtmlData(false, &request);
        EXPECT_EQ(request.*c.member, L"Typed value") << what;
        EXPECT_EQ(request.m_revoke_passwd, L"heslo4321") << what;
        // No message box may appear anywhere along the road.
        EXPECT_TRUE(recorder.Boxes().empty()) << what;
    }
}

}  // namespace
