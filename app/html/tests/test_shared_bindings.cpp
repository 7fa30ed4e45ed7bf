// The shared field bindings and the appliers of the configuration's
// datapages rules, on the real pages in the headless document.
#include "app/html/tests/BindingsFixture.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>

#include "app/html/SharedBindings.h"
#include "platform/win_codepage.h"

namespace {

// Four providers: the second is also a minidriver CSP, the first two are card CSPs, the third has
// provider type 24, and the fourth's name holds markup characters to test escaping.
class SharedBindings : public BindingsFixture {
protected:
    SharedBindings()
    {
        csp.installed = {{L"SorvatCSP", 1, 0x4},
                         {L"Microsoft Base Smart Card Crypto Provider", 1, 0x4},
                         {L"Microsoft Enhanced RSA and AES Cryptographic Provider", 24, 0x1},
                         {L"Vendor <Crypto> & Co", 1, 0x1}};
        csp.minidriverCsps = {L"Microsoft Base Smart Card Crypto Provider"};
        csp.cardCsps = {L"SorvatCSP", L"Microsoft Base Smart Card Crypto Provider"};
    }
    // Mask 0xFF with both checks off offers every installed provider in install order. The select
    // indices used below rely on that order, 0 to 3.
    void OfferAll()
    {
        request.m_csp_list.clear();
        csp.GetCryptoCSPList(request.m_csp_list, 0xFF, false, false);
    }
    // The binding functions take a raw IPageDocument pointer, so this hands them the fixture's
    // document.
    IPageDocument* D() { return &Doc(); }
    // The configuration read from an XML fixture, as the program reads it.
    void LoadConfig(const std::string& body)
    {
        // mkstemp replaces the trailing X's with a unique name and opens the file, so concurrent
        // runs do not share a path.
        char path[] = "/tmp/jex_html_cfg_XXXXXX";
        const int fd = mkstemp(path);
        ASSERT_GE(fd, 0);
        // The body is wrapped in an XML declaration and the root element used by the configuration
        // file.
        const std::string xml = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<jexulvent>" + body + "</jexulvent>";
        ASSERT_EQ(write(fd, xml.data(), xml.size()), static_cast<ssize_t>(xml.size()));
        close(fd);
        Config().m_configPath = win::Utf8ToWide(path);
        // LoadXml reads from m_configPath, so the path must be set first. The file is removed
        // afterwards because the loaded rules stay in Config().
        ASSERT_EQ(Config().LoadXml(), 1);
        unlink(path);
    }
};

TEST_F(SharedBindings, CspSelectIsGeneratedExactly)
{
    OfferAll();
    // The same CSP twice: both are marked, the later one counts.
    request.m_csp_list.push_back(TCryptProvider(L"Vendor <Crypto> & Co", 1));
    request.m_csp = TCryptProvider(L"Vendor <Crypto> & Co", 1);
    Show(L"data_qc.htm");
    IPageDocument* doc = D();
    TCertRequest r = request;
    // When writing, FillCspSelect returns the index it marked as selected. Both equal entries
    // match, and the later index, 4, is the one returned. Card CSPs are shown with a display text
    // instead of their provider name.
    EXPECT_EQ(bindings.FillCspSelect(true, doc, r), 4);
    // The select as written, read back from the span in its parsed form.
    EXPECT_EQ(Doc().SelectOptions(L"RA_CSP_LIST"),
              (std::vector<std::pair<std::wstring, std::wstring>>{
                  {L"0", L"Sorvat CSP / \u010Cipov\u00E1 karta Jex "},
                  {L"1", L"MiniDriver CSP / \u010Cipov\u00E1 karta Jex "},
                  {L"2", L"OS Windows"},
                  {L"3", L"Vendor <Crypto> & Co"},
                  {L"4", L"Vendor <Crypto> & Co"}}));
    std::wstring cls;
    // The attribute is read as "onchange" while the markup writes "onChange"; the parsed document
    // matches attribute names without regard to case.
    Doc().GetAttribute(L"RA_CSP_LIST", "onchange", cls);
    EXPECT_EQ(cls, L"OnChangeCSP()");
    EXPECT_EQ(Value(L"RA_CSP_LIST"), L"4");

    // A CSP outside the list selects nothing.
    r.m_csp = TCryptProvider(L"Gone", 1);
    // When no entry matches the request's CSP, the result is -1.
    EXPECT_EQ(bindings.FillCspSelect(true, doc, r), -1);
}

TEST_F(SharedBindings, CspSelectMarkupAsWritten)
{
    // The exact text handed to the page, through a page stand-in that keeps it.
    struct Keep : IPageDocument {
        std::wstring written;
        bool GetProp(const std::wstring&, const char*, std::wstring&) override { return false; }
        bool SetProp(const std::wstring&, const char*, const std::wstring& v) override
        {
            written = v;
            return true;
        }
        bool GetChecked(const std::wstring&, bool&) override { return false; }
        bool SetChecked(const std::wstring&, bool) override { return false; }
        bool SetDisabled(const std::wstring&, bool) override { return false; }
        bool CallScript(const std::wstring&, const std::vector<std::wstring>&) override { return false; }
    } keep;
    TCertRequest r;
    r.m_csp_list = {TCryptProvider(L"SorvatCSP", 1), TCryptProvider(L"A&B", 1)};
    r.m_csp = TCryptProvider(L"A&B", 1);
    // In this two-entry list the selected index is 1. The expected text has "&" escaped as
    // "&amp;", "selected" directly after the closing quote with no space, and a space before ">"
    // in the select tag, so any change in the output fails the string compare.
    EXPECT_EQ(bindings.FillCspSelect(true, &keep, r), 1);
    EXPECT_EQ(keep.written, L"<select id=\"RA_CSP_LIST\" class=\"mandatory\" onChange=\"OnChangeCSP()\" >\n"
                            L"<option value=\"0\">Sorvat CSP / \u010Cipov\u00E1 karta Jex </option>\n"
                            L"<option value=\"1\"selected>A&amp;B</option>\n"
                            L"</select>\n");
}

TEST_F(SharedBindings, CspSelectReadAndFixedCsp)
{
    OfferAll();
    request.m_flags = 0x1;
    Show(L"data_qc.htm");
    TCertRequest r = request;
    SetValue(L"RA_CSP_LIST", L"1");
    // When reading, the index is taken from the select and that entry is copied into r.m_csp.
    // m_card_csp becomes 1 for the card entry at index 1 and 0 for the type-24 entry at index 2.
    EXPECT_EQ(bindings.FillCspSelect(false, D(), r), 1);
    EXPECT_EQ(r.m_csp.m_name, L"Microsoft Base Smart Card Crypto Provider");
    EXPECT_EQ(r.m_card_csp, 1);
    SetValue(L"RA_CSP_LIST", L"2");
    EXPECT_EQ(bindings.FillCspSelect(false, D(), r), 2);
    EXPECT_EQ(r.m_csp.m_type, 24);
    EXPECT_EQ(r.m_card_csp, 0);

    // Fixed by the parameter: one option, and reading keeps the CSP.
    Config().SetParam(L"csp", L"SorvatCSP");
    r.m_csp = TCryptProvider(L"SorvatCSP", 1);
    // With the provider fixed by the parameter, one option is written and 0 is returned. Reading
    // then gives -1 and leaves m_csp alone even though the select says 2.
    EXPECT_EQ(bindings.FillCspSelect(true, D(), r), 0);
    EXPECT_EQ(Doc().SelectOptions(L"RA_CSP_LIST").size(), 1u);
    SetValue(L"RA_CSP_LIST", L"2");
    EXPECT_EQ(bindings.FillCspSelect(false, D(), r), -1);
    EXPECT_EQ(r.m_csp.m_name, L"SorvatCSP");
}

TEST_F(SharedBindings, ProviderChangeFollowsTheChosenCsp)
{
    OfferAll();
    request.m_flags = 0x1;
    request.m_comfort = 0;
    Show(L"data_qc.htm");
    // A software CSP shows the key settings with export on; the page's own
    // script sends the keyword with the selected index.
    browser.ClickLink(L"URL_ONCHANGE_CSP_2");
    browser.Pump();
    EXPECT_FALSE(Hidden(L"RA_KEY_SETTINGS_B"));
    EXPECT_EQ(Checked(L"RA_KEY_EXPORT"), 1);
    // A card CSP hides them and clears export.
    browser.ClickLink(L"URL_ONCHANGE_CSP_0");
    browser.Pump();
    EXPECT_TRUE(Hidden(L"RA_KEY_SETTINGS_B"));
    EXPECT_EQ(Checked(L"RA_KEY_EXPORT"), 0);
    // An index beyond the list or no number changes nothing.
    for (const wchar_t* bad : {L"URL_ONCHANGE_CSP_9", L"URL_ONCHANGE_CSP_-1", L"URL_ONCHANGE_CSP_x"}) {
        browser.ClickLink(bad);
        browser.Pump();
        EXPECT_TRUE(Hidden(L"RA_KEY_SETTINGS_B")) << bad;
    }
    EXPECT_EQ(Page(), L"data_qc.htm");
    // The operator's commercial request outside the expert layout never shows them.
    request.m_flags = 0x2;
    request.m_profile = 10;
    // With flags 0x2, profile 10 and no expert layout, the same software index still returns 1 but
    // keeps the block hidden.
    EXPECT_EQ(bindings.OnChangeCsp(2), 1);
    EXPECT_TRUE(Hidden(L"RA_KEY_SETTINGS_B"));
}

TEST_F(SharedBindings, ProviderChangeClearsTheSettingsRuleForTheRun)
{
    // This rule hides the key-settings block for every request type.
    LoadConfig("<datapages><datafield fieldname=\"RA_KEY_SETTINGS_B\" hidden=\"TRUE\"/></datapages>");
    OfferAll();
    request.m_flags = 0x1;
    Show(L"data_qc.htm");
    EXPECT_TRUE(request.IsFieldHidden(false, L"RA_KEY_SETTINGS_B"));
    // The first change hides the block as the rule says, and it also zeroes the rule's hidden
    // value in the loaded configuration, so the rule acts only once per run.
    EXPECT_EQ(bindings.OnChangeCsp(2), 1);
    EXPECT_TRUE(Hidden(L"RA_KEY_SETTINGS_B"));
    // The rule lost its hidden value: the next change shows the block.
    EXPECT_FALSE(request.IsFieldHidden(false, L"RA_KEY_SETTINGS_B"));
    EXPECT_EQ(Config().m_dataFields[0].hidden, 0);
    EXPECT_EQ(bindings.OnChangeCsp(2), 1);
    EXPECT_FALSE(Hidden(L"RA_KEY_SETTINGS_B"));
}

TEST_F(SharedBindings, ProviderChangeInTheExpertLayoutNamesTheContainers)
{
    // The fourth provider gets both manager flags; after OfferAll it sits at index 3.
    Config().m_cspManager.SetCspEntry(L"Vendor <Crypto> & Co", CSPF_KEYENC_NAME | CSPF_OPTIONAL_KEY_NAME, 1, 0);
    OfferAll();
    request.SetRequestType(0x81, 1);
    request.m_expert = 1;
    Show(L"data_qc.htm");
    // For that provider, the encryption-container block is hidden, the key name becomes optional,
    // and both name fields get the request's generated container names. Index 2 then restores the
    // block and makes the key name mandatory again.
    EXPECT_EQ(bindings.OnChangeCsp(3), 1);
    EXPECT_TRUE(Hidden(L"RA_KEYENC_NAME_B"));
    EXPECT_NE(Class(L"RA_KEY_NAME").find(L"optional"), std::wstring::npos);
    EXPECT_EQ(Value(L"RA_KEY_NAME"), request.MakeContainerName(false));
    EXPECT_EQ(Value(L"RA_KEYENC_NAME"), request.MakeContainerName(true));
    EXPECT_FALSE(Value(L"RA_KEYENC_NAME").empty());
    EXPECT_EQ(bindings.OnChangeCsp(2), 1);
    EXPECT_FALSE(Hidden(L"RA_KEYENC_NAME_B"));
    EXPECT_NE(Class(L"RA_KEY_NAME").find(L"mandatory"), std::wstring::npos);
}

TEST_F(SharedBindings, OrganizationUnitsFollowProfileAndRules)
{
    Show(L"data_qc.htm");
    TCertRequest r;
    r.m_flags = 0x1;
    r.m_profile = 3;
    r.m_ou = L"A";
    r.m_ou1 = L"B";
    r.m_ou2 = L"C";
    // With profile 3, only the first unit row is shown, and reading fills only m_ou; the other two
    // keep "~".
    EXPECT_EQ(BindOrganizationUnits(D(), true, &r), 1);
    EXPECT_FALSE(Hidden(L"RA_OU_B"));
    EXPECT_TRUE(Hidden(L"RA_OU1_B"));
    TCertRequest read = r;
    read.m_ou = read.m_ou1 = read.m_ou2 = L"~";
    BindOrganizationUnits(D(), false, &read);
    EXPECT_EQ(read.m_ou, L"A");
    EXPECT_EQ(read.m_ou1, L"~");  // not bound without a rule
    EXPECT_EQ(read.m_ou2, L"~");

    // A rule that shows the second row binds it; the binding never shows it.
    LoadConfig("<datapages><datafield fieldname=\"RA_OU1_B\" hidden=\"FALSE\"/>"
               "<datafield fieldname=\"RA_ORG_UNIT\" mandatory=\"TRUE\" disabled=\"TRUE\"/></datapages>");
    Show(L"data_qc.htm");
    // The row is forced visible before binding to show that the binding hides it again. The rule's
    // hidden="FALSE" still makes the read pick up m_ou1.
    THtmlExt::ShowElement(D(), L"RA_OU1_B", true);
    BindOrganizationUnits(D(), true, &r);
    EXPECT_TRUE(Hidden(L"RA_OU1_B"));
    EXPECT_NE(Class(L"RA_ORG_UNIT").find(L"mandatory"), std::wstring::npos);
    EXPECT_TRUE(Disabled(L"RA_ORG_UNIT"));
    BindOrganizationUnits(D(), false, &read);
    EXPECT_EQ(read.m_ou1, L"B");
    EXPECT_EQ(read.m_ou2, L"~");

    // A personal profile has no units; no document or request: 0.
    r.m_profile = 1;
    read.m_ou = L"~";
    EXPECT_EQ(BindOrganizationUnits(D(), false, &read), 1);
    // A null document or a null request returns 0 before anything is bound.
    EXPECT_EQ(BindOrganizationUnits(nullptr, false, &read), 0);
    EXPECT_EQ(BindOrganizationUnits(D(), false, nullptr), 0);
}

TEST_F(SharedBindings, JobTitles)
{
    Show(L"data_qc.htm");
    struct Case {
        std::uint32_t flags;
        int profile, jobtitles;
        bool first, more;
    };
    // Profile 3 shows only the first title and profile 30 shows the further ones too. Profile 1,
    // and 0x800 with jobtitles 0, show none.
    const Case cases[] = {
        {0x1, 3, 0, true, false}, {0x1, 30, 0, true, true}, {0x1, 1, 0, false, false},
        {0x800, 1, 0, false, false},
        // Switched on for all three whatever the profile and subject.
        {0x800, 1, 1, true, true},
    };
    for (const Case& c : cases) {
        Show(L"data_qc.htm");
        TCertRequest r;
        r.m_flags = c.flags;
        r.m_profile = c.profile;
        r.m_jobtitles = c.jobtitles;
        r.m_jobtitle = L"J0";
        r.m_jobtitle1 = L"J1";
        r.m_jobtitle2 = L"J2";
        BindJobTitles(D(), true, &r);
        EXPECT_EQ(Hidden(L"RA_JOBTITLE_B"), !c.first) << std::hex << c.flags << c.profile;
        EXPECT_EQ(Hidden(L"RA_JOBTITLE2_B"), !c.more) << std::hex << c.flags << c.profile;
        TCertRequest read = r;
        // Read targets start as "~", so a field that is not bound stays visibly unchanged.
        read.m_jobtitle = read.m_jobtitle1 = read.m_jobtitle2 = L"~";
        BindJobTitles(D(), false, &read);
        EXPECT_EQ(read.m_jobtitle, c.first ? L"J0" : L"~");
        EXPECT_EQ(read.m_jobtitle2, c.more ? L"J2" : L"~");
    }
}

TEST_F(SharedBindings, AlternativeNames)
{
    Show(L"data_qc.htm");
    TCertRequest r;
    r.m_flags = 0x20000;  // names on for server certificates
    r.m_ndnsnames = 2;
    r.m_dns_names[0] = L"a.example";
    r.m_dns_names[1] = L"b.example";
    r.m_ans_upn = L"jan@example";
    // The rest of the test depends on alternative names being enabled for these flags, so it stops
    // here if they are not.
    ASSERT_TRUE(r.IsSanEnabled(false));
    BindSubjectAltNames(D(), true, &r);
    EXPECT_FALSE(Hidden(L"ANS_B"));
    // With two names set, rows 3 to 10 stay hidden, and the read below leaves the third name
    // untouched.
    for (int n = 3; n <= 10; ++n)
        EXPECT_TRUE(Hidden(L"RA_ANS_DNSNAME" + std::to_wstring(n) + L"_B"));
    TCertRequest read = r;
    read.m_dns_names[0] = read.m_dns_names[1] = read.m_dns_names[2] = read.m_ans_upn = L"~";
    BindSubjectAltNames(D(), false, &read);
    EXPECT_EQ(read.m_dns_names[0], L"a.example");
    EXPECT_EQ(read.m_dns_names[1], L"b.example");
    EXPECT_EQ(read.m_dns_names[2], L"~");
    EXPECT_EQ(read.m_ans_upn, L"jan@example");

    // The UPN in two parts under the parameter.
    Config().SetParam(L"san_upn_partly", L"");
    r.m_ans_upn_part1 = L"jan";
    r.m_ans_upn_part2 = L"example.cz";
    BindSubjectAltNames(D(), true, &r);
    read.m_ans_upn = read.m_ans_upn_part1 = read.m_ans_upn_part2 = L"~";
    BindSubjectAltNames(D(), false, &read);
    EXPECT_EQ(read.m_ans_upn_part1, L"jan");
    EXPECT_EQ(read.m_ans_upn_part2, L"example.cz");
    EXPECT_EQ(read.m_ans_upn, L"~");

    // Off for a seal.
    Show(L"data_qc.htm");
    r.m_flags = 0x800;
    BindSubjectAltNames(D(), true, &r);
    EXPECT_TRUE(Hidden(L"ANS_B"));
}

TEST_F(SharedBindings, KeyUsageSelectAndCheckBoxes)
{
    Show(L"data_qc.htm");
    TCertRequest r;
    r.m_flags = 0x2;
    r.m_profile = 1;
    // Mask 3 is shown as select value "2", and value "1" reads back as mask 7.
    r.SetKeyUsageMask(3);
    BindKeyUsage(D(), true, &r);
    EXPECT_FALSE(Hidden(L"RA_NORMKEYSET_B"));
    EXPECT_EQ(Value(L"RA_KEY_USAGE"), L"2");
    SetValue(L"RA_KEY_USAGE", L"1");
    BindKeyUsage(D(), false, &r);
    EXPECT_EQ(r.GetKeyUsageMask(), 7);
    SetValue(L"RA_KEY_USAGE", L"2");
    BindKeyUsage(D(), false, &r);
    EXPECT_EQ(r.GetKeyUsageMask(), 3);

    // A page without the select keeps what the request gives: 3 stays 3,
    // anything else becomes the default 7.
    Show(L"data_persinf.htm");
    // This page has no select: a mask of 3 is kept, while 5 is turned into the default 7.
    BindKeyUsage(D(), false, &r);
    EXPECT_EQ(r.GetKeyUsageMask(), 3);
    r.SetKeyUsageMask(5);
    BindKeyUsage(D(), false, &r);
    EXPECT_EQ(r.GetKeyUsageMask(), 7);

    // Fixed key usage: nothing.
    Show(L"data_qc.htm");
    TCertRequest pair;
    pair.m_flags = 0x81;
    // For flags 0x81 the normal key-settings block stays hidden because the key usage is fixed.
    BindKeyUsage(D(), true, &pair);
    EXPECT_TRUE(Hidden(L"RA_NORMKEYSET_B"));

    // Expert layout: the check boxes.
    TCertRequest expert;
    expert.m_flags = 0x2;
    expert.m_expert = 1;
    expert.m_ku_keyenc = 1;
    expert.m_ku_nonrep = 0;
    // The expert layout shows the check-box block and binds each usage flag to its own box, both
    // ways.
    BindKeyUsage(D(), true, &expert);
    EXPECT_FALSE(Hidden(L"RA_EXPKEYSET_B"));
    EXPECT_EQ(Checked(L"RA_KEY_KEYENC"), 1);
    EXPECT_EQ(Checked(L"RA_KEY_NONREP"), 0);
    THtmlExt::SetChecked(D(), L"RA_KEY_KEYENC", 0);
    BindKeyUsage(D(), false, &expert);
    EXPECT_EQ(expert.m_ku_keyenc, 0);
}

TEST_F(SharedBindings, ExtendedKeyUsage)
{
    Show(L"data_qc.htm");
    TCertRequest q;
    q.m_flags = 0x1;
    q.m_eku_emailprot = 1;
    // For 0x1 the extended-usage block shows, but the client-auth and smart-card-login rows stay
    // hidden.
    BindExtendedKeyUsage(D(), true, &q);
    EXPECT_FALSE(Hidden(L"RA_EKU_B"));
    EXPECT_TRUE(Hidden(L"RA_EXTKEY_CLIENTAUTH_B"));
    EXPECT_TRUE(Hidden(L"RA_EXTKEY_SMARTCARDLOGIN_B"));
    EXPECT_EQ(Checked(L"RA_EXTKEY_EMAILPROT"), 1);
    THtmlExt::SetChecked(D(), L"RA_EXTKEY_EMAILPROT", 0);
    THtmlExt::SetChecked(D(), L"RA_EXTKEY_DOCUMENTSIGNING", 1);
    BindExtendedKeyUsage(D(), false, &q);
    EXPECT_EQ(q.m_eku_emailprot, 0);
    EXPECT_EQ(q.m_eku_documentsigning, 1);

    Show(L"data_qc.htm");
    TCertRequest pair;
    pair.m_flags = 0x81;
    // For 0x81 those two rows are shown and enabled. Once codesign is set, the same binding
    // disables client auth and email protection.
    BindExtendedKeyUsage(D(), true, &pair);
    EXPECT_FALSE(Disabled(L"RA_EXTKEY_CLIENTAUTH"));
    EXPECT_FALSE(Disabled(L"RA_EXTKEY_SMARTCARDLOGIN"));
    EXPECT_FALSE(Hidden(L"RA_EXTKEY_CLIENTAUTH_B"));
    pair.m_eku_codesign = 1;
    BindExtendedKeyUsage(D(), true, &pair);
    EXPECT_TRUE(Disabled(L"RA_EXTKEY_CLIENTAUTH"));
    EXPECT_TRUE(Disabled(L"RA_EXTKEY_EMAILPROT"));
}

TEST_F(SharedBindings, OrganizationIdentifier)
{
    Show(L"data_qc.htm");
    TCertRequest seal;
    seal.m_flags = 0x800;
    seal.m_org_id = L"123";
    seal.m_org_id_type = L"VAT";
    seal.m_org_country = L"SK";
    // A seal shows the identifier block with the identifier and country marked mandatory, and the
    // read copies all three fields back.
    BindOrganizationId(D(), true, &seal);
    EXPECT_FALSE(Hidden(L"RA_ORG_ID_B"));
    EXPECT_NE(Class(L"RA_ORG_ID").find(L"mandatory"), std::wstring::npos);
    EXPECT_NE(Class(L"ORG_COUNTRY").find(L"mandatory"), std::wstring::npos);
    TCertRequest read = seal;
    read.m_org_id = read.m_org_id_type = read.m_org_country = L"~";
    BindOrganizationId(D(), false, &read);
    EXPECT_EQ(read.m_org_id, L"123");
    EXPECT_EQ(read.m_org_id_type, L"VAT");
    EXPECT_EQ(read.m_org_country, L"SK");

    Show(L"data_qc.htm");
    TCertRequest person;
    person.m_flags = 0x1;
    person.m_profile = 30;
    person.m_org_id = L"~";
    // For a 0x1 request with profile 30, the block is hidden and reading leaves m_org_id as it
    // was.
    BindOrganizationId(D(), false, &person);
    EXPECT_EQ(person.m_org_id, L"~");
    EXPECT_TRUE(Hidden(L"RA_ORG_ID_B"));
}

TEST_F(SharedBindings, SignatureAlgorithmSelect)
{
    // The fake knows one friendly name; options without one show their OID as text.
    csp.friendlyNames = {{L"1.2.840.113549.1.1.11", L"sha256RSA"}};
    Show(L"data_sc_exp.htm");
    TCertRequest r;
    r.m_flags = 0x2;
    r.m_expert = 1;
    r.m_signature_algoid = L"1.2.840.113549.1.1.13";
    Config().m_signatureOids = {L"1.2.840.113549.1.1.5", L"1.2.840.113549.1.1.11", L"1.2.840.113549.1.1.13"};
    Config().m_sha2SignatureOids = {L"1.2.840.113549.1.1.11", L"1.2.840.113549.1.1.13"};
    // Options follow m_signatureOids in configuration order, and the request's OID is the selected
    // one.
    bindings.BindSignatureAlgorithm(true, D(), r);
    EXPECT_EQ(Doc().SelectOptions(L"RA_SIGNATURE_ALGORITHM_LIST"),
              (std::vector<std::pair<std::wstring, std::wstring>>{
                  {L"1.2.840.113549.1.1.5", L"1.2.840.113549.1.1.5"},
                  {L"1.2.840.113549.1.1.11", L"sha256RSA"},
                  {L"1.2.840.113549.1.1.13", L"1.2.840.113549.1.1.13"}}));
    EXPECT_EQ(Value(L"RA_SIGNATURE_ALGORITHM_LIST"), L"1.2.840.113549.1.1.13");
    SetValue(L"RA_SIGNATURE_ALGORITHM_LIST", L"1.2.840.113549.1.1.11");
    bindings.BindSignatureAlgorithm(false, D(), r);
    EXPECT_EQ(r.m_signature_algoid, L"1.2.840.113549.1.1.11");

    // A CSP parameter whose provider cannot do SHA-2 drops exactly those.
    Config().SetParam(L"csp", L"Old CSP");
    csp.sha2Incapable = {L"Old CSP"};
    // The parameter names a provider that cannot do SHA-2, so the two OIDs in m_sha2SignatureOids
    // are dropped and one of the three options remains.
    bindings.BindSignatureAlgorithm(true, D(), r);
    EXPECT_EQ(Doc().SelectOptions(L"RA_SIGNATURE_ALGORITHM_LIST").size(), 1u);

    // A qualified request offers only its own algorithm.
    TCertRequest q;
    q.m_flags = 0x1;
    // Parameters are cleared so the provider filter no longer applies; the qualified request then
    // gets only its own algorithm.
    Config().m_params.clear();
    bindings.BindSignatureAlgorithm(true, D(), q);
    const auto options = Doc().SelectOptions(L"RA_SIGNATURE_ALGORITHM_LIST");
    ASSERT_EQ(options.size(), 1u);
    EXPECT_EQ(options[0].first, q.GetSignatureAlgorithmOid());
}

TEST_F(SharedBindings, RuleAppliersRunInOrderAgainstTheConfiguration)
{
    LoadConfig(
        "<datapages>"
        "<datafield fieldname=\"RA_NAME\" certype=\"QC\" labelValue=\"First name\" exampleValue=\"Eva\" maxlength=\"20\""
        " ruleauto=\"upper\" mandatory=\"FALSE\">"
        "<validation expr=\"^[A-Z]\"><msg lang=\"en\">Capital first</msg><msg lang=\"sk\">Velke</msg></validation>"
        "<validation expr=\"x\"><msg lang=\"sk\">sk only</msg><msg lang=\"en2\">en2</msg></validation>"
        "</datafield>"
        "<datafield fieldname=\"RA_SN2_TYPE\" hidden=\"TRUE\"><select>"
        "<option value=\"PAS\">Passport</option><option value=\"IDC\" selected=\"TRUE\">Card</option>"
        "<option value=\"IDC\" selected=\"TRUE\">Identity card</option></select></datafield>"
        "<datafield fieldname=\"RA_TITLE1_B\" hidden=\"TRUE\" disabled=\"FALSE\"/>"
        "<datafield fieldname=\"RA_NAME\" certype=\"SC\" labelValue=\"not for QC\"/>"
        "<form id=\"ADDRESS_B\" hidden=\"TRUE\"/>"
        "<form id=\"RA_CERT_GOV_USAGE\" hidden=\"FALSE\"/>"
        "<tables tablename=\"tbl1\" collapsable=\"FALSE\"/>"
        "<tables tablename=\"tbl1\"/>"
        "</datapages>");
    // Neither validation has a "cz" message. The fallback picks "en" over "sk" in the first and
    // "en2" over "sk" in the second.
    Config().m_language = L"cz";
    request.m_flags = 0x1;
    Show(L"data_qc.htm");

    // Only calls named in the set are kept, each written as its name and arguments joined by "|",
    // so the order across all rules is compared as one list.
    std::vector<std::wstring> ruleCalls;
    for (const auto& c : Doc().Calls()) {
        static const std::set<std::wstring> rules = {L"ReplaceExampleText", L"ReplaceLabelText", L"SetMaxLength",
                                                     L"insertAutoCompletionRule", L"addElementValidationRule",
                                                     L"removeSelectOptions", L"addSelectOption", L"setCollapsable"};
        if (!rules.count(c.name))
            continue;
        std::wstring line = c.name;
        for (const auto& a : c.args)
            line += L"|" + a;
        ruleCalls.push_back(line);
    }
    // The RA_NAME rule marked SC gives no call for this 0x1 request. The second tables entry,
    // which has no collapsable value, calls setCollapsable with the table name alone.
    EXPECT_EQ(ruleCalls, (std::vector<std::wstring>{
                             L"ReplaceExampleText|RA_NAME|Eva",
                             L"ReplaceLabelText|RA_NAME|First name",
                             L"SetMaxLength|RA_NAME|20",
                             L"insertAutoCompletionRule|RA_NAME|upper",
                             // No message in "cz": the smallest language key's.
                             L"addElementValidationRule|RA_NAME|^[A-Z]|Capital first",
                             L"addElementValidationRule|RA_NAME|x|en2",
                             // Options in ascending order of value; the later of two equal values.
                             L"removeSelectOptions|RA_SN2_TYPE",
                             L"addSelectOption|RA_SN2_TYPE|IDC|Identity card|true",
                             L"addSelectOption|RA_SN2_TYPE|PAS|Passport|false",
                             L"setCollapsable|tbl1|FALSE",
                             L"setCollapsable|tbl1",
                         }));
    // The field states have the last word over the binding's.
    EXPECT_NE(Class(L"RA_NAME").find(L"optional"), std::wstring::npos);
    EXPECT_EQ(Class(L"RA_NAME").find(L"mandatory"), std::wstring::npos);
    EXPECT_TRUE(Hidden(L"RA_TITLE1_B"));
    // A rule with options ends visible.
    EXPECT_FALSE(Hidden(L"RA_SN2_TYPE"));
    // Of the two equal IDC options, the later one is written, so the select ends on IDC.
    EXPECT_EQ(Value(L"RA_SN2_TYPE"), L"IDC");
    EXPECT_TRUE(Hidden(L"ADDRESS_B"));
    EXPECT_FALSE(Hidden(L"RA_CERT_GOV_USAGE"));

    // Texts and validation rules are applied when the page is read too.
    Doc().ClearCalls();
    // Reading the page back with false reapplies the labels but adds no select options.
    View().SynchronizeHtmlData(false, &request);
    EXPECT_EQ(CallsOf(L"ReplaceLabelText"), std::vector<std::wstring>{L"RA_NAME|First name"});
    EXPECT_TRUE(CallsOf(L"addSelectOption").empty());
}

}  // namespace

TEST(ProgramCspServices, FriendlyNamesComeFromTheRequestModel)
{
    // MakeCspServices builds the program's own services. A known OID gets its friendly name and an
    // unknown one gets an empty string.
    const auto services = MakeCspServices();
    EXPECT_EQ(services->GetOidFriendlyName(L"1.2.840.113549.1.1.11"), L"sha256RSA");
    EXPECT_EQ(services->GetOidFriendlyName(L"1.2.3.4.5.6.7"), L"");
}
