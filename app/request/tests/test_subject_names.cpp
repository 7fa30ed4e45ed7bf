/*
 * Drives TCertRequest's subject-name builders and compares whole attribute lists, so both the
 * content and the order of entries are checked. It covers personal, organisation and mandate
 * requests, the common name with its shortening, identifier texts, job titles, units and
 * alternative names. Tests change Config() before building to flip gates such as m_zav, the sc and
 * qmc content switches and named parameters. The A alias builds expected TRDNAttr entries from
 * OID, value, string type and two further numbers.
 */
#include "app/request/TCertRequest.h"

#include <gtest/gtest.h>

#include "request_test_support.h"

namespace {

using SubjectNames = RequestTest;
using A = TRDNAttr;

// Gives every name and address field a value, some with accents, so each test shows which fields a
// request type copies and whether the accents survive.
void FillPerson(TCertRequest& r)
{
    r.m_title1 = L"Ing.";
    r.m_name = L"Jan";
    r.m_surname = L"Nov\u00E1k";
    r.m_city = L"Praha";
    r.m_street = L"Dlouh\u00E1";
    r.m_house_num = L"5";
    r.m_psc = L"11000";
    r.m_locality = L"Star\u00E9 M\u011Bsto";
    r.m_country = L"CZ";
}

TEST_F(SubjectNames, AddingOneEntry)
{
    // Entries with an all-space value or an empty OID are dropped, and values are trimmed. String
    // types 4 and 7 strip accents to ASCII, while 13 keeps them. For 1.3.6.1.4.1.11801.2.1 the
    // number passed in is not kept: the entry gets 1 and 0 in the last two fields, the same shape
    // AddAltNameAttr produces.
    std::vector<TRDNAttr> list;
    AddRdnAttr(13, 33057, list, L"2.5.4.3", L"   ");
    AddRdnAttr(13, 33057, list, L"", L"x");
    AddRdnAttr(13, 33057, list, L"2.5.4.3", L"  Jan Nov\u00E1k ");
    AddRdnAttr(4, 33059, list, L"2.5.4.10", L"\u017Dlu\u0165ou\u010Dk\u00FD");
    AddRdnAttr(7, 33068, list, L"1.2.840.113549.1.9.1", L"\u0161@x.cz");
    AddRdnAttr(13, 33105, list, L"1.3.6.1.4.1.11801.2.1", L"123");
    AddAltNameAttr(13, list, L"1.3.6.1.4.1.311.20.2.3", L"u@x");
    EXPECT_EQ(list, (std::vector<TRDNAttr>{A(L"2.5.4.3", L"Jan Nov\u00E1k", 13, 0, 33057),
                                           A(L"2.5.4.10", L"Zlutoucky", 4, 0, 33059),
                                           A(L"1.2.840.113549.1.9.1", L"s@x.cz", 7, 0, 33068),
                                           A(L"1.3.6.1.4.1.11801.2.1", L"123", 13, 1, 0),
                                           A(L"1.3.6.1.4.1.311.20.2.3", L"u@x", 13, 1, 0)}));
}

TEST_F(SubjectNames, QualifiedPersonWithoutZav)
{
    TCertRequest r;
    FillPerson(r);
    r.m_flags = 0x1;
    r.m_email = L"jan@example.cz";
    r.m_string_type = 4;  // qualified requests always use UTF-8
    std::vector<TRDNAttr> list;
    // The build returns 1. With flag 0x1 and no zav, the common name carries the first title and
    // the e-mail follows it. The address appears twice: once as one locality line (city, street
    // with number, code) and once as separate street and code entries, with m_locality under
    // 2.5.4.8.
    EXPECT_EQ(r.BuildSubjectAttributes(list, 0), 1);
    EXPECT_EQ(list, (std::vector<TRDNAttr>{
                        A(L"2.5.4.3", L"Ing. Jan Nov\u00E1k", 13, 0, 33057),
                        A(L"1.2.840.113549.1.9.1", L"jan@example.cz", 7, 0, 33068),
                        A(L"2.5.4.6", L"CZ", 4, 0, 33059),
                        A(L"2.5.4.7", L"Praha, Dlouh\u00E1 5, 11000", 13, 0, 33261),
                        A(L"2.5.4.9", L"Dlouh\u00E1 5", 13, 0, 33094),
                        A(L"2.5.4.17", L"11000", 13, 0, 33250),
                        A(L"2.5.4.8", L"Star\u00E9 M\u011Bsto", 13, 0, 33095),
                    }));
}

TEST_F(SubjectNames, CommercialPersonWithZav)
{
    Config().m_zav = 1;
    TCertRequest r;
    FillPerson(r);
    r.m_flags = 0x2;
    r.m_initials = L"J.N.";
    r.m_sn2_type = L"IDC";
    r.m_sn2 = L"123456";
    r.m_addr_in_req = 0;
    std::vector<TRDNAttr> list;
    r.BuildSubjectAttributes(list, 0);
    EXPECT_EQ(list, (std::vector<TRDNAttr>{
                        A(L"2.5.4.3", L"Ing. Jan Nov\u00E1k", 13, 0, 33057),
                        A(L"2.5.4.42", L"Jan", 13, 0, 33210),
                        A(L"2.5.4.4", L"Nov\u00E1k", 13, 0, 33211),
                        A(L"2.5.4.6", L"CZ", 4, 0, 33059),
                        A(L"2.5.4.8", L"Star\u00E9 M\u011Bsto", 13, 0, 33095),
                        A(L"2.5.4.43", L"J.N.", 13, 0, 33067),
                        A(L"2.5.4.5", L"IDCCZ-123456", 4, 0, 33260),
                    }));
    // The sc content gates switch single attributes off.
    Config().SetContentSc(L"state_or_province", 0);
    // The list is cleared so the check sees only the rebuild after the gate change, which must
    // lose just the state entry.
    list.clear();
    r.BuildSubjectAttributes(list, 0);
    for (const TRDNAttr& a : list)
        EXPECT_NE(a.m_oid, L"2.5.4.8");
}

TEST_F(SubjectNames, OrganisationServerAndProfileTen)
{
    TCertRequest r;
    FillPerson(r);
    // Flags 0x60002 with m_cn_corp make the server name the common name and put the organisation
    // last. Every entry uses type 4, so the address loses its accents (Dlouha, Stare Mesto), and
    // no personal name entries appear.
    r.m_flags = 0x60002;
    r.m_cn_corp = L"www.example.cz";
    r.m_o = L"Example";
    r.m_profile = 5;
    r.m_string_type = 4;
    std::vector<TRDNAttr> list;
    r.BuildSubjectAttributes(list, 0);
    EXPECT_EQ(list, (std::vector<TRDNAttr>{
                        A(L"2.5.4.3", L"www.example.cz", 4, 0, 33057),
                        A(L"2.5.4.6", L"CZ", 4, 0, 33059),
                        A(L"2.5.4.7", L"Praha", 4, 0, 33261),
                        A(L"2.5.4.9", L"Dlouha", 4, 0, 33094),
                        A(L"2.5.4.17", L"11000", 4, 0, 33250),
                        A(L"2.5.4.8", L"Stare Mesto", 4, 0, 33095),
                        A(L"2.5.4.10", L"Example", 4, 0, 33062),
                    }));

    // Profile 10: the request leaves the address out, the summary shows it.
    TCertRequest p;
    FillPerson(p);
    p.m_flags = 0x1;
    p.m_profile = 10;
    std::vector<TRDNAttr> request, display;
    // The second argument selects the display build: for profile 10 the request list has two
    // entries and the display list six.
    p.BuildSubjectAttributes(request, 0);
    p.BuildSubjectAttributes(display, 1);
    EXPECT_EQ(request.size(), 2u);
    EXPECT_EQ(display.size(), 6u);

    // Profile 2 without a pseudonym has no common name at all.
    TCertRequest ps;
    ps.m_flags = 0x1;
    ps.m_profile = 2;
    // Without a pseudonym, profile 2 gives an empty common name; with one, the pseudonym gets the
    // " - PSEUDONYM" suffix.
    EXPECT_EQ(ps.BuildCommonName(true), L"");
    ps.m_pseudonym = L"Kocour";
    EXPECT_EQ(ps.BuildCommonName(true), L"Kocour - PSEUDONYM");
}

TEST_F(SubjectNames, MandateSubjectWithZav)
{
    Config().m_zav = 1;
    TCertRequest r;
    r.m_flags = 0x201;
    r.m_name = L"Jan";
    r.m_surname = L"Novak";
    r.m_country = L"SK";
    r.m_mandate_type = L"Konatel";
    r.m_mandatary_sn_type = L"PNO";
    r.m_mandatary_sn_value = L"800101/0040";
    r.m_mandatary_sn2_type = L"IDC";
    r.m_mandatary_sn2_value = L"AB123";
    r.m_mandator_sn_type = L"NTR";
    r.m_mandator_sn_value = L"12345678";
    r.m_org_id_type = L"NTR";
    r.m_org_country = L"SK";
    r.m_org_id = L"87654321";
    std::vector<TRDNAttr> list;
    r.BuildSubjectAttributes(list, 0);
    EXPECT_EQ(list, (std::vector<TRDNAttr>{
                        A(L"2.5.4.3", L"Jan Novak OPR\u00C1VNENIE Konatel", 13, 0, 33057),
                        A(L"2.5.4.42", L"Jan", 13, 0, 33210),
                        A(L"2.5.4.4", L"Novak", 13, 0, 33211),
                        A(L"2.5.4.6", L"SK", 4, 0, 33059),
                        A(L"2.5.4.5", L"PNOSK-8001010040", 4, 0, 33222),
                        A(L"2.5.4.5", L"IDCSK-AB123", 4, 0, 33224),
                        A(L"2.5.4.10", L"MANDANT", 13, 0, 33062),
                        A(L"2.5.4.5", L"MANDANT NTRSK-12345678", 4, 0, 33227),
                        A(L"2.5.4.97", L"NTRSK-87654321", 13, 0, 33252),
                        A(L"2.5.4.97", L"MANDANT NTRSK-12345678", 13, 0, 33252),
                    }));
}

TEST_F(SubjectNames, MandateCommonNameShortening)
{
    TCertRequest r;
    r.m_flags = 0x201;
    r.m_title1 = L"prof.";
    r.m_name = L"Maximilian Alexander";
    r.m_surname = L"Schwarzenberg-Habsburg";
    r.m_title2 = L"Ph.D.";
    r.m_mandate_type = L"Konatel";
    // Unshortened, every part is kept. Shortening cuts "prof." to "p." and the first given name to
    // "M.", leaving the second given name, surname and trailing title whole.
    EXPECT_EQ(r.BuildMandateCommonName(false),
              L"prof. Maximilian Alexander Schwarzenberg-Habsburg Ph.D. OPR\u00C1VNENIE Konatel");
    EXPECT_EQ(r.BuildCommonName(true), L"p. M. Alexander Schwarzenberg-Habsburg Ph.D. OPR\u00C1VNENIE Konatel");

    // Short words stay, "Ch"/"Th" keep their h; the result may stay long.
    r.m_title1.clear();
    r.m_title2.clear();
    // Only the two long words become "Ch." and "Th."; every two-letter word passes through as it
    // is.
    r.m_name = L"Ab Cd Chrudimsky Thomasovy Xy Zw Ef Gh Ij Kl Mn Op Qr St Uv Wx Yz Aa Bb Cc";
    r.m_surname = L"Dd";
    EXPECT_EQ(r.BuildCommonName(true),
              L"Ab Cd Ch. Th. Xy Zw Ef Gh Ij Kl Mn Op Qr St Uv Wx Yz Aa Bb Cc Dd OPR\u00C1VNENIE Konatel");

    // Gates and the mandate text.
    Config().SetContentQmc(L"cn_competency", 0);
    // With cn_competency off, the marker and mandate type vanish. Turning it back on with
    // mandate_name_insert set appends the m_mandates text for Konatel after the type.
    r.m_name = L"Jan";
    r.m_surname = L"Novak";
    EXPECT_EQ(r.BuildCommonName(true), L"Jan Novak");
    Config().SetContentQmc(L"cn_competency", 1);
    Config().m_mandates = {{L"Konatel", L"konatel spolocnosti"}};
    Config().SetParam(L"mandate_name_insert", L"1");
    EXPECT_EQ(r.BuildCommonName(true), L"Jan Novak OPR\u00C1VNENIE Konatel konatel spolocnosti");
}

TEST_F(SubjectNames, IdentifierTexts)
{
    // The type, country, a dash and the value are joined; an empty type gives an empty text.
    EXPECT_EQ(MakeOrgIdentifierText(L"NTR", L"CZ", L"123"), L"NTRCZ-123");
    EXPECT_EQ(MakeOrgIdentifierText(L"", L"CZ", L"123"), L"");
    EXPECT_EQ(MakeIdentifierText(L"PNO", L"CZ", L"", L"800101/0040"), L"PNOCZ-800101/0040");
    // For SP the text is IDC, the country and the value with no dash, unless mandatary_idc_sp is
    // set, in which case its value sits between two dashes.
    EXPECT_EQ(MakeIdentifierText(L"SP", L"CZ", L"", L"123"), L"IDCCZ123");
    // A prefix such as MANDANT goes before the value by default and before the whole text once
    // m_zav is 1; then an empty value gives an empty text.
    EXPECT_EQ(MakeIdentifierText(L"NTR", L"SK", L"MANDANT", L"1"), L"NTRSK-MANDANT 1");
    Config().SetParam(L"mandatary_idc_sp", L"X");
    EXPECT_EQ(MakeIdentifierText(L"SP", L"CZ", L"", L"123"), L"IDCCZ-X-123");
    Config().m_zav = 1;
    EXPECT_EQ(MakeIdentifierText(L"NTR", L"SK", L"MANDANT", L"1"), L"MANDANT NTRSK-1");
    EXPECT_EQ(MakeIdentifierText(L"NTR", L"SK", L"MANDANT", L""), L"");

    TCertRequest r;
    r.m_flags = 0x1;
    r.m_skid = 1;
    r.m_typeid = L"PNO";
    r.m_country = L"SK";
    r.m_numid = L"800101/0040";
    // With m_skid set, the slash in m_numid is removed; adding bit 0x10000000 to the flags makes
    // the result empty.
    EXPECT_EQ(r.MakeSkIdentifier(), L"PNOSK-8001010040");
    r.m_flags = 0x10000001;
    EXPECT_EQ(r.MakeSkIdentifier(), L"");

    TCertRequest s;
    s.m_flags = 0x401;
    s.m_org_skid_primary_type = L"NTR";
    s.m_org_skid_country = L"SK";
    s.m_org_skid_primary_value = L"123";
    s.m_org_skid_optional_type = L"VAT";
    s.m_org_skid_optional_value = L"SK99";
    // Under flag 0x401, index 0 joins the primary type and value and index 1 the optional pair,
    // both with the shared country; index 2 gives an empty text.
    EXPECT_EQ(s.GetSerialNumberText(0), L"NTRSK-123");
    EXPECT_EQ(s.GetSerialNumberText(1), L"VATSK-SK99");
    EXPECT_EQ(s.GetSerialNumberText(2), L"");
}

TEST_F(SubjectNames, JobTitlesOrganisationUnitsAndOxa)
{
    TCertRequest r;
    r.m_flags = 0x1;
    r.m_profile = 3;
    r.m_jobtitle = L"Boss";
    r.m_jobtitle1 = L"Second";
    // Profile 3 hides the second title and profile 30 shows it. Profile 1 gives an empty first
    // title, and with m_jobtitles set it returns the second.
    EXPECT_EQ(r.GetJobTitle(0), L"Boss");
    EXPECT_EQ(r.GetJobTitle(1), L"");
    r.m_profile = 30;
    EXPECT_EQ(r.GetJobTitle(1), L"Second");
    r.m_profile = 1;
    EXPECT_EQ(r.GetJobTitle(0), L"");
    r.m_jobtitles = 1;
    EXPECT_EQ(r.GetJobTitle(1), L"Second");

    // Project OXA yields no job title while m_birth_number is empty; once it is set, the title is
    // an OXAPNOSK- text derived from it, and the common name gains the AUT prefix.
    Config().m_project = L"OXA";
    EXPECT_EQ(r.GetJobTitle(0), L"");
    r.m_birth_number = L"abc";
    EXPECT_EQ(r.GetJobTitle(0), L"OXAPNOSK-a9993e364706816aba3e25717850c26c9cd0d89d");
    r.m_name = L"Jan";
    r.m_surname = L"Novak";
    EXPECT_EQ(r.BuildCommonName(true), L"AUT Jan Novak");

    TCertRequest u;
    u.m_flags = 0x1;
    u.m_profile = 3;
    u.m_ou = L"Unit";
    u.m_ou1 = L"Unit1";
    EXPECT_EQ(u.GetOrganizationalUnit(0), L"Unit");
    EXPECT_EQ(u.GetOrganizationalUnit(1), L"");
    // A rule for RA_OU1_B with hidden 2 makes profile 3 return the second unit; under profile 6
    // the third unit is returned as well.
    DataFieldRule rule;
    rule.fieldName = L"RA_OU1_B";
    rule.hidden = 2;
    Config().m_dataFields.push_back(rule);
    EXPECT_EQ(u.GetOrganizationalUnit(1), L"Unit1");
    u.m_profile = 6;
    u.m_ou2 = L"Unit2";
    EXPECT_EQ(u.GetOrganizationalUnit(2), L"Unit2");
}

TEST_F(SubjectNames, AlternativeNames)
{
    TCertRequest r;
    r.m_flags = 0x2;
    r.m_expert = 1;
    r.m_ans_email = L"jan@example.cz";
    r.m_dns_names[0] = L"a.example.cz";
    r.m_dns_names[3] = L"b.example.cz";
    r.m_ans_upn = L"jan@corp";
    std::vector<TRDNAttr> list;
    // For flag 0x2 with m_expert, the e-mail comes first as kind 2, then each non-empty DNS slot
    // as kind 3 in slot order (slots 1 and 2 are skipped). The principal name comes last, with
    // type 13 and a 1 in the fourth field.
    EXPECT_EQ(r.BuildSubjectAltNames(list), 1);
    EXPECT_EQ(list, (std::vector<TRDNAttr>{A(L"2", L"jan@example.cz", 7, 0, 0), A(L"3", L"a.example.cz", 7, 0, 0),
                                           A(L"3", L"b.example.cz", 7, 0, 0),
                                           A(L"1.3.6.1.4.1.311.20.2.3", L"jan@corp", 13, 1, 0)}));
    // With san_upn_partly, the two parts are joined as they stand, so the second part must bring
    // its own @.
    Config().SetParam(L"san_upn_partly", L"1");
    r.m_ans_upn_part1 = L"jan";
    r.m_ans_upn_part2 = L"@part";
    EXPECT_EQ(r.GetUpn(), L"jan@part");

    // Qualified personal: neither DNS names nor a principal name.
    r.m_flags = 0x1;
    list.clear();
    r.BuildSubjectAltNames(list);
    EXPECT_EQ(list, (std::vector<TRDNAttr>{A(L"2", L"jan@example.cz", 7, 0, 0)}));
}

}  // namespace
