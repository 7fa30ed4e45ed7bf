// The qualified and personal-data pages: what each binds in both
// directions for a type, profile and mode, and what it shows.
#include "app/html/tests/BindingsFixture.h"

#include <algorithm>
#include <set>

namespace {

using Member = std::wstring TCertRequest::*;

// Pairs a data_qc.htm element id with the request member it fills and a sample value. The tables
// drive writing to the page and reading back through member pointers.
struct TextField {
    const wchar_t* id;
    Member member;
    const wchar_t* value;  // a value the page's element can hold
};

// Every text field of data_qc.htm with the request field it may carry.
const std::vector<TextField> kQcFields = {
    {L"RA_PS", &TCertRequest::m_pseudonym, L"Jan123"},
    {L"RA_TITLE1", &TCertRequest::m_title1, L"Ing."},
    {L"RA_NAME", &TCertRequest::m_name, L"Jan"},
    {L"RA_SURNAME", &TCertRequest::m_surname, L"Nov\u00E1k"},
    {L"RA_TITLE2", &TCertRequest::m_title2, L"Ph.D."},
    {L"RA_RC", &TCertRequest::m_birth_number, L"7001011234"},
    {L"RA_I", &TCertRequest::m_initials, L"J.N."},
    {L"RA_GQ", &TCertRequest::m_gq, L"Jr."},
    {L"RA_CN_NAME", &TCertRequest::m_cn_name, L"Server 7"},
    {L"RA_ES", &TCertRequest::m_cn_corp, L"Firma - faktury"},
    {L"RA_SN2", &TCertRequest::m_sn2, L"AB123456"},
    {L"RA_SN2_TYPE", &TCertRequest::m_sn2_type, L"PAS"},
    {L"RA_O", &TCertRequest::m_o, L"Example s.r.o."},
    {L"RA_ORG_ID", &TCertRequest::m_org_id, L"12345678"},
    {L"RA_ORG_ID_TYPE", &TCertRequest::m_org_id_type, L"VAT"},
    {L"ORG_COUNTRY", &TCertRequest::m_org_country, L"SK"},
    {L"RA_ORG_UNIT", &TCertRequest::m_ou, L"Accounting"},
    {L"RA_ORG_UNIT1", &TCertRequest::m_ou1, L"Unit 2"},
    {L"RA_ORG_UNIT2", &TCertRequest::m_ou2, L"Unit 3"},
    {L"RA_JOBTITLE", &TCertRequest::m_jobtitle, L"Accountant"},
    {L"RA_ANS_EMAIL", &TCertRequest::m_ans_email, L"jan@example.com"},
    {L"RA_REVOKE_PASSWD", &TCertRequest::m_revoke_passwd, L"heslo1234"},
    {L"RA_LOCALITY", &TCertRequest::m_locality, L"Praha 1"},
    {L"RA_CITY", &TCertRequest::m_city, L"Praha"},
    {L"RA_STREET", &TCertRequest::m_street, L"Hlavn\u00ED"},
    {L"RA_HOUSE_NUM", &TCertRequest::m_house_num, L"12/3"},
    {L"RA_PSC", &TCertRequest::m_psc, L"11000"},
    {L"RA_COUNTRY", &TCertRequest::m_country, L"DE"},
    {L"RA_TYPEID", &TCertRequest::m_typeid, L"PAS"},
    {L"RA_NUMID", &TCertRequest::m_numid, L"998877"},
    {L"RA_KEY_NAME", &TCertRequest::m_key_name, L"QC_key_1"},
    {L"RA_KEYENC_NAME", &TCertRequest::m_keyenc_name, L"QC_key_2"},
    {L"RA_KEY_VALIDITY", &TCertRequest::m_key_validity, L"2048|12"},
    {L"OrgSKIDTypeCountry", &TCertRequest::m_org_skid_country, L"SK"},
    {L"OrgSKIDTypePrimaryID_Type", &TCertRequest::m_org_skid_primary_type, L"NTR"},
    {L"OrgSKIDTypePrimaryID_VALUE", &TCertRequest::m_org_skid_primary_value, L"35697270"},
    {L"OrgSKIDTypeOptionalID_Type", &TCertRequest::m_org_skid_optional_type, L"VAT"},
    {L"OrgSKIDTypeOptionalID_VALUE", &TCertRequest::m_org_skid_optional_value, L"SK2020"},
};

// Bound on every qualified page whatever the type.
const std::vector<std::wstring> kAlways = {
    L"RA_ANS_EMAIL", L"RA_REVOKE_PASSWD", L"RA_LOCALITY", L"RA_CITY",     L"RA_STREET",      L"RA_HOUSE_NUM",
    L"RA_PSC",       L"RA_COUNTRY",       L"RA_TYPEID",   L"RA_NUMID",    L"RA_KEY_NAME",    L"RA_KEYENC_NAME",
    L"RA_KEY_VALIDITY"};
// Each group lists element ids that a case expects to be read back; Join assembles a case's full
// list from them.
const std::vector<std::wstring> kPerson = {L"RA_TITLE1", L"RA_NAME", L"RA_SURNAME", L"RA_TITLE2",
                                           L"RA_RC",     L"RA_I",    L"RA_GQ"};
const std::vector<std::wstring> kOrganization = {L"RA_O", L"RA_ORG_ID", L"RA_ORG_ID_TYPE", L"ORG_COUNTRY",
                                                 L"RA_ORG_UNIT"};
const std::vector<std::wstring> kSkOrgIds = {L"OrgSKIDTypeCountry", L"OrgSKIDTypePrimaryID_Type",
                                             L"OrgSKIDTypePrimaryID_VALUE", L"OrgSKIDTypeOptionalID_Type",
                                             L"OrgSKIDTypeOptionalID_VALUE"};

// Concatenates the groups in the given order and keeps duplicates.
std::vector<std::wstring> Join(std::initializer_list<std::vector<std::wstring>> parts)
{
    std::vector<std::wstring> out;
    for (const auto& p : parts)
        out.insert(out.end(), p.begin(), p.end());
    return out;
}

// One installed provider and a friendly name for the sha256RSA OID, which the page prints in its
// key length and hash line.
class QualifiedDataPage : public BindingsFixture {
protected:
    QualifiedDataPage()
    {
        csp.installed = {{L"Microsoft Enhanced Cryptographic Provider v1.0", 1, 0x1}};
        csp.friendlyNames = {{L"1.2.840.113549.1.1.11", L"sha256RSA"}};
    }
    // Writes every sample text and sets the non-text fields to the values the table test expects
    // to read back.
    static void Fill(TCertRequest& r)
    {
        for (const TextField& f : kQcFields)
            r.*f.member = f.value;
        r.m_skid = 1;
        r.m_addr_in_req = 0;
        r.m_ikmpsv = 1;
        r.m_zip = 0;
        r.m_key_export = 1;
        r.m_key_strongprot = 0;
    }
    // Marks every page field with "~" or 7, so after reading the page, a member the page did not
    // write still holds the marker.
    static void Sentinel(TCertRequest& r)
    {
        for (const TextField& f : kQcFields)
            r.*f.member = L"~";
        r.m_skid = 7;
        r.m_addr_in_req = 7;
        r.m_ikmpsv = 7;
        r.m_zip = 7;
        r.m_key_export = 7;
        r.m_key_strongprot = 7;
    }
};

// For each type, profile and mode: show the page from a filled request and check the policy
// heading, visible and hidden blocks, and focus. Then read the page into a marked copy. Bound text
// fields must return their sample values and all others keep "~".
TEST_F(QualifiedDataPage, SetGetTableOverTypesProfilesAndModes)
{
    struct Case {
        const wchar_t* what;
        std::uint32_t flags;
        int profile, comfort, expert;
        bool zavSlovak;
        std::vector<std::wstring> bound;
        std::vector<std::wstring> shown;
        std::vector<std::wstring> hidden;
        const wchar_t* policy;
        const wchar_t* focus;
    };
    const Case cases[] = {
        {L"person", 0x1, 1, 1, 0, false, Join({kPerson, kAlways}),
         {L"RA_PERSON_B", L"RA_PERSOTHER_B", L"RA_PERSONALNUM_B", L"RA_GOVSK_CERT_B"},
         {L"RA_O_B", L"RA_ORG_ID_B", L"RA_OU_B", L"RA_JOBTITLE_B", L"RA_SN2_B", L"OrgSKIDType_BLOCK", L"RA_CN_ES_B"},
         L"CERTIFICATION POLICY for issuing qualified certificates", L"RA_NAME"},
        {L"pseudonym", 0x1, 2, 0, 0, false, Join({{L"RA_PS"}, kAlways}), {L"RA_CN_PSEUDONYM_B"},
         {L"RA_PERSON_B", L"RA_GOVSK_CERT_B", L"RA_O_B"}, L"CERTIFICATION POLICY for issuing qualified certificates",
         L"RA_PS"},
        {L"employee", 0x1, 3, 1, 0, false, Join({kPerson, kOrganization, {L"RA_JOBTITLE"}, kAlways}),
         {L"RA_PERSON_B", L"RA_O_B", L"RA_ORG_ID_B", L"ORG_COUNTRY_B", L"RA_OU_B", L"RA_JOBTITLE_B"},
         {L"RA_OU1_B", L"RA_JOBTITLE1_B"}, L"CERTIFICATION POLICY for issuing qualified certificates", L"RA_NAME"},
        {L"project employee, expert", 0x1, 6, 1, 1, false,
         Join({kPerson, kOrganization, {L"RA_ORG_UNIT1", L"RA_ORG_UNIT2", L"RA_JOBTITLE"}, kAlways}),
         {L"RA_OU1_B", L"RA_OU2_B", L"RA_EXPKEYNAME_B", L"RA_EXPKEYSET_B", L"RA_EKU_B"},
         {L"RA_EXTKEY_CLIENTAUTH_B", L"RA_EXTKEY_SMARTCARDLOGIN_B"},
         L"CERTIFICATION POLICY for issuing qualified certificates", L"RA_NAME"},
        {L"pair", 0x81, 1, 1, 0, false, Join({kPerson, kAlways}), {L"RA_PERSON_B"}, {L"RA_O_B"},
         L"CERTIFICATION POLICY for issuing commercial and qualified certificates", L"RA_NAME"},
        {L"seal", 0x800, 1, 1, 0, false, Join({{L"RA_ES"}, kOrganization, kAlways}),
         {L"RA_CN_ES_B", L"RA_O_B", L"RA_ORG_ID_B"},
         {L"RA_PERSON_B", L"RA_CERT_GOV_USAGE", L"RA_JOBTITLE_B"},
         L"CERTIFICATION POLICY for issuing qualified certificates", L"RA_ES"},
        {L"commercial seal", 0x1000, 1, 1, 0, false, Join({{L"RA_ES"}, kOrganization, kAlways}), {L"RA_CN_ES_B"},
         {L"RA_PERSON_B"}, L"CERTIFICATION POLICY for issuing commercial certificates", L"RA_ES"},
        {L"system", 0x401, 5, 1, 0, false, Join({{L"RA_CN_NAME"}, kOrganization, kSkOrgIds, kAlways}),
         {L"RA_CN_NAME_B", L"OrgSKIDType_BLOCK", L"RA_O_B"}, {L"RA_PERSON_B", L"RA_CERT_GOV_USAGE"},
         L"CERTIFICATION POLICY for issuing qualified certificates", L"RA_CN_NAME"},
        {L"slovak second identifier", 0x1, 1, 1, 0, true, Join({kPerson, {L"RA_SN2", L"RA_SN2_TYPE"}, kAlways}),
         {L"RA_SN2_B"}, {}, L"CERTIFICATION POLICY for issuing qualified certificates", L"RA_NAME"},
    };
    for (const Case& c : cases) {
        // Clearing the configuration stops the Slovak settings of one case from leaking into the
        // next.
        DeleteConfiguration();
        if (c.zavSlovak) {
            Config().m_zav = 1;
            Config().m_distribution = L"slovak";
        }
        TCertRequest filled;
        filled.m_flags = c.flags;
        filled.m_profile = c.profile;
        filled.m_comfort = c.comfort;
        filled.m_expert = c.expert;
        Fill(filled);
        request = filled;
        Show(L"data_qc.htm");
        ASSERT_EQ(Page(), L"data_qc.htm");

        EXPECT_EQ(Doc().TextOf(L"RA_POLICY_TYPE"), c.policy) << c.what;
        for (const auto& id : c.shown)
            EXPECT_FALSE(Hidden(id)) << c.what << " " << std::string(id.begin(), id.end());
        for (const auto& id : c.hidden)
            EXPECT_TRUE(Hidden(id)) << c.what << " " << std::string(id.begin(), id.end());
        const auto focus = CallsOf(L"SetFocus");
        // Focus only has to be set on the field at least once.
        EXPECT_TRUE(std::count(focus.begin(), focus.end(), c.focus)) << c.what;

        // Starting from a copy keeps flags, profile, comfort and expert equal to the shown
        // request; Sentinel then marks just the page's fields.
        TCertRequest read = filled;
        Sentinel(read);
        View().SynchronizeHtmlData(false, &read);
        // The Slovak identifier flag is bound for personal qualified types only.
        const bool skidBound = c.flags == 0x1 || c.flags == 0x81;
        for (const TextField& f : kQcFields) {
            const bool bound = std::count(c.bound.begin(), c.bound.end(), f.id) != 0;
            std::wstring expected = bound ? std::wstring(f.value) : L"~";
            // With the identifier flag outside Slovakia the second identifier goes.
            if (f.member == &TCertRequest::m_sn2 && skidBound && !c.zavSlovak)
                expected.clear();
            EXPECT_EQ(read.*f.member, expected) << c.what << " " << std::wstring(f.id).c_str();
        }
        // These members are written back in every case, since the marker 7 never survives.
        EXPECT_EQ(read.m_addr_in_req, 0) << c.what;
        EXPECT_EQ(read.m_ikmpsv, 1) << c.what;
        EXPECT_EQ(read.m_zip, 0u) << c.what;
        // m_skid is also written in every case: 1 for types 0x1 and 0x81, and 0 for all others.
        EXPECT_EQ(read.m_skid, skidBound ? 1 : 0) << c.what;
        // Key settings are the page's only without a card.
        EXPECT_EQ(read.m_key_export, c.comfort ? 7u : 1u) << c.what;
        EXPECT_EQ(read.m_key_strongprot, c.comfort ? 7u : 0u) << c.what;
    }
}

// With m_zav set but no Slovak distribution, the second identifier block is still visible, yet
// reading the page empties m_sn2.
TEST_F(QualifiedDataPage, SecondIdentifierIsDroppedOutsideSlovakia)
{
    Config().m_zav = 1;
    request.m_flags = 0x1;
    request.m_skid = 1;
    request.m_sn2 = L"AB1";
    Show(L"data_qc.htm");
    EXPECT_FALSE(Hidden(L"RA_SN2_B"));
    TCertRequest read = request;
    View().SynchronizeHtmlData(false, &read);
    EXPECT_EQ(read.m_sn2, L"");
}

// With no document type in the request, the page shows its own choice "PNO", and reading stores
// that back into m_typeid.
TEST_F(QualifiedDataPage, EmptyDocumentTypeKeepsThePagesChoice)
{
    request.m_flags = 0x1;
    request.m_typeid.clear();
    Show(L"data_qc.htm");
    EXPECT_EQ(Value(L"RA_TYPEID"), L"PNO");
    TCertRequest read = request;
    View().SynchronizeHtmlData(false, &read);
    EXPECT_EQ(read.m_typeid, L"PNO");
}

// A filled city makes the page expand the address table once, and the document type select is
// built for "CZ". For a SHA-2 signature the key validity row is hidden. The combined row shows
// "2048b", the friendly name and the OID from key validity "2048|12", plus the "12".
TEST_F(QualifiedDataPage, AddressOpensItsTableAndSha2FixesKeyLength)
{
    request.m_flags = 0x1;
    request.m_city = L"Brno";
    request.m_key_validity = L"2048|12";
    Show(L"data_qc.htm");
    EXPECT_EQ(CallsOf(L"toggle_visibility"), std::vector<std::wstring>{L"tbl1|RA_ADDR_TITLE"});
    EXPECT_EQ(CallsOf(L"CreateTypeIDSelect"), std::vector<std::wstring>{L"CZ"});
    ASSERT_TRUE(request.IsSha2Signature());
    EXPECT_TRUE(Hidden(L"RA_KEY_VALIDITY_B"));
    EXPECT_FALSE(Hidden(L"RA_KEY_LENHASH"));
    EXPECT_EQ(Doc().TextOf(L"RA_TEMPL_KEY_LENHASH"), L"2048b, sha256RSA (1.2.840.113549.1.1.11)");
    EXPECT_EQ(Doc().TextOf(L"RA_TEMPL_KEY_VALIDITYLEN"), L"12");

    // A company's address title; an empty address stays collapsed.
    request.Reset();
    // After Reset the address is empty, so type 0x800 gets the company title and no expand call.
    request.m_flags = 0x800;
    Show(L"data_qc.htm");
    EXPECT_EQ(Doc().TextOf(L"RA_ADDR_TITLE"), L"Company address [+] Expand");
    EXPECT_TRUE(CallsOf(L"toggle_visibility").empty());
}

// Changing the field on the page and showing another page leaves m_name untouched, so a page
// change does not read the page into the request.
TEST_F(QualifiedDataPage, ReadingByALinkLeavesTheRequestAlone)
{
    request.m_flags = 0x1;
    request.m_name = L"Jan";
    Show(L"data_qc.htm");
    SetValue(L"RA_NAME", L"Petr");
    Show(L"home.htm");
    EXPECT_EQ(request.m_name, L"Jan");
}

class PersonalDataPage : public BindingsFixture { };

// On data_persinf.htm, type 0x1 hides the name block and focuses RA_STREET. Type 0x800 shows it
// with RA_NAME focused and styled mandatory. Reading stores the name only for 0x800, while the
// address fields are read back for both.
TEST_F(PersonalDataPage, NamesOnlyForAnOrganizationSubject)
{
    for (const auto& [flags, profile, organization] :
         std::vector<std::tuple<std::uint32_t, int, bool>>{{0x1, 1, false}, {0x800, 1, true}}) {
        request.Reset();
        request.m_flags = flags;
        request.m_profile = profile;
        request.m_name = L"Jan";
        request.m_surname = L"Nov\u00E1k";
        request.m_street = L"Hlavn\u00ED";
        request.m_house_num = L"1";
        request.m_city = L"Praha";
        request.m_psc = L"11000";
        request.m_addr_in_req = 0;
        Show(L"data_persinf.htm");
        EXPECT_EQ(Hidden(L"RA_PERSON_B"), !organization);
        EXPECT_EQ(CallsOf(L"SetFocus"), std::vector<std::wstring>{organization ? L"RA_NAME" : L"RA_STREET"});
        if (organization) {
            EXPECT_NE(Class(L"RA_NAME").find(L"mandatory"), std::wstring::npos);
        }
        // A fresh request with only flags, profile and a "~" name, so a stored name can only come
        // from reading the page.
        TCertRequest read;
        read.m_flags = flags;
        read.m_profile = profile;
        read.m_name = L"~";
        View().SynchronizeHtmlData(false, &read);
        EXPECT_EQ(read.m_name, organization ? L"Jan" : L"~");
        EXPECT_EQ(read.m_street, L"Hlavn\u00ED");
        EXPECT_EQ(read.m_house_num, L"1");
        EXPECT_EQ(read.m_city, L"Praha");
        EXPECT_EQ(read.m_psc, L"11000");
        EXPECT_EQ(read.m_addr_in_req, 0);
        // No datafield rules on this page.
        EXPECT_TRUE(CallsOf(L"ReplaceLabelText").empty());
    }
}

}  // namespace
