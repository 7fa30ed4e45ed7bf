/*
 * Tests TCertRequest::BuildEnrollParameters, which turns a request plus the shared configuration
 * into a text block. The block is a header line, the PEM request, a blank line, then one key=value
 * line per field. The EnrollBlock fixture registers a card CSP, fills a standard person and varies
 * the type word in m_flags, Config().m_zav, the Slovak distribution and individual fields. Results
 * are compared as whole blocks, substrings, or the list of Type= values. Renewals and the server
 * and system types are shown to leave out the personal or organisation lines that other requests
 * get.
 */
#include "app/request/TCertRequest.h"

#include <gtest/gtest.h>

#include "request_test_support.h"

namespace {

// The block embeds this text verbatim right after the header line. Because kPem already ends in a
// newline, the extra "\n" in the expectations makes a blank separator line.
const std::wstring kPem = L"-----BEGIN CERTIFICATE REQUEST-----\nMIIBPEM\n-----END CERTIFICATE REQUEST-----\n";

class EnrollBlock : public RequestTest {
protected:
    void SetUp() override
    {
        RequestTest::SetUp();
        // This entry's CSPF_SSCD flag is what produces SSCD=1 when a request names "Card CSP".
        Config().m_cspManager.SetCspEntry(L"Card CSP", CSPF_CARD | CSPF_SSCD, 1, 0);
    }
    void Slovak() { Config().m_distribution = L"slovak"; }

    static void FillPerson(TCertRequest& r)
    {
        r.m_title1 = L"Ing.";
        r.m_name = L"Jan";
        r.m_surname = L"Nov\u00E1k";
        r.m_title2 = L"Ph.D.";
        r.m_birth_number = L"800101/0040";
        r.m_city = L"Praha";
        r.m_street = L"Dlouh\u00E1";
        r.m_house_num = L"5";
        r.m_psc = L"11000";
        r.m_revoke_passwd = L"heslo";
        r.m_quorel_id = L"0123456789";
    }

    // Every "Type=" value of the block, in order.
    static std::vector<std::wstring> TypeLines(const std::wstring& block)
    {
        std::vector<std::wstring> types;
        std::size_t pos = 0;
        // Each match starts at "\nType=", whose length is 6, and the value runs to the next
        // newline. For example, "...\nType=QC\nOP_..." yields "QC".
        while ((pos = block.find(L"\nType=", pos)) != std::wstring::npos) {
            const std::size_t end = block.find(L'\n', pos + 1);
            types.push_back(block.substr(pos + 6, end - pos - 6));
            pos = end;
        }
        return types;
    }
};

TEST_F(EnrollBlock, QualifiedPersonWithoutZav)
{
    TCertRequest r;
    FillPerson(r);
    r.m_flags = 0x1;
    r.m_email = L"subject@example.cz";
    r.m_csp.m_name = L"Card CSP";
    r.m_card_number = L"1234";
    // The type word 0x1 with m_zav off gives Type=QC. Platnost=365 is the validity in days when no
    // key validity is set. CISLOKARTY comes from m_card_number, and CSP from m_csp.m_name.
    EXPECT_EQ(r.BuildEnrollParameters(kPem), L"EnrollType=JexEnroll\n" + kPem +
                                                 L"\n"
                                                 L"Platnost=365\n"
                                                 L"ChallengePassword=heslo\n"
                                                 L"Email=subject@example.cz\n"
                                                 L"Profil=f\n"
                                                 L"Type=QC\n"
                                                 L"OP_COUNTRY=CZ\n"
                                                 L"OP_titul=Ing.\n"
                                                 L"OP_jmeno=Jan\n"
                                                 L"OP_prijmeni=Nov\u00E1k\n"
                                                 L"OP_titul2=Ph.D.\n"
                                                 L"OP_RDC=8001010040\n"
                                                 L"OP_ulice=Dlouh\u00E1\n"
                                                 L"OP_cisloulice=5\n"
                                                 L"OP_mesto=Praha\n"
                                                 L"OP_PSC=11000\n"
                                                 L"CISLOKARTY=1234\n"
                                                 L"CSP=Card CSP\n"
                                                 L"ZIP=1\n"
                                                 L"SSCD=1\n");
    // The request keeps the birth number without its slash.
    EXPECT_EQ(r.m_birth_number, L"8001010040");
}

TEST_F(EnrollBlock, OrganisationWithZavAndSixMonths)
{
    Config().m_zav = 1;
    TCertRequest r;
    FillPerson(r);
    r.m_flags = 0x2;
    r.m_profile = 5;
    r.m_o = L"Firma s.r.o.";
    // The part after '|' is a validity in months, and six months yields Platnost=183 instead of
    // 365.
    r.m_key_validity = L"2048|6";
    r.m_revoke_passwd.clear();
    // When m_ans_email is set it replaces m_email on the Email line. An empty m_revoke_passwd
    // still gives an empty ChallengePassword line, and m_zip 0 gives ZIP=0.
    r.m_ans_email = L"san@example.cz";
    r.m_email = L"subject@example.cz";
    r.m_zip = 0;
    // The organisation form uses FSTAT and F-prefixed address keys in place of OP_COUNTRY and the
    // OP_ address keys. FADRESA joins them as "city, street house, postcode", and HIERARCHICAL=1
    // comes from m_zav.
    EXPECT_EQ(r.BuildEnrollParameters(kPem), L"EnrollType=JexEnroll\n" + kPem +
                                                 L"\n"
                                                 L"Platnost=183\n"
                                                 L"ChallengePassword=\n"
                                                 L"Email=san@example.cz\n"
                                                 L"Profil=p\n"
                                                 L"Type=S-SE\n"
                                                 L"FSTAT=CZ\n"
                                                 L"OP_titul=Ing.\n"
                                                 L"OP_jmeno=Jan\n"
                                                 L"OP_prijmeni=Nov\u00E1k\n"
                                                 L"OP_titul2=Ph.D.\n"
                                                 L"OP_RDC=8001010040\n"
                                                 L"FADRESA=Praha, Dlouh\u00E1 5, 11000\n"
                                                 L"FULICE=Dlouh\u00E1\n"
                                                 L"FCISLOULICE=5\n"
                                                 L"FMESTO=Praha\n"
                                                 L"FPSC=11000\n"
                                                 L"FIRMA=Firma s.r.o.\n"
                                                 L"ZIP=0\n"
                                                 L"HIERARCHICAL=1\n");

    // "no_orginfo": the address goes under the personal keys, no FIRMA.
    Config().SetParam(L"no_orginfo", L"1");
    // With "no_orginfo" set and the street cleared, the house number, city and postcode move to
    // the OP_ keys, and FIRMA and FADRESA disappear.
    r.m_street.clear();
    const std::wstring block = r.BuildEnrollParameters(kPem);
    EXPECT_NE(block.find(L"OP_cisloulice=5\nOP_mesto=Praha\nOP_PSC=11000\n"), std::wstring::npos);
    EXPECT_EQ(block.find(L"FIRMA="), std::wstring::npos);
    EXPECT_EQ(block.find(L"FADRESA="), std::wstring::npos);
}

TEST_F(EnrollBlock, JoinedAddressSkipsMissingParts)
{
    TCertRequest r;
    r.m_flags = 0x2;
    r.m_profile = 4;
    r.m_city = L"Praha";
    r.m_house_num = L"5";
    r.m_psc = L"11000";
    // Without a street, FADRESA drops the street and its separator, giving "Praha 5, 11000" rather
    // than "Praha, 5, 11000".
    EXPECT_NE(r.BuildEnrollParameters(kPem).find(L"\nFADRESA=Praha 5, 11000\n"), std::wstring::npos);
}

TEST_F(EnrollBlock, RenewalHasOnlyItsTypeLinesAndTheTail)
{
    TCertRequest r;
    FillPerson(r);
    // 0x10000001 is built as a renewal of type 0x1. It has no Email, Profil or personal lines,
    // adds Renewal=TRUE and a RENEWALSN taken from m_renewal_sn, and leaves the birth number
    // untouched.
    r.m_flags = 0x10000001;
    r.m_renewal_sn = L"2729690325";
    EXPECT_EQ(r.BuildEnrollParameters(kPem), L"EnrollType=JexEnroll\n" + kPem +
                                                 L"\n"
                                                 L"Platnost=365\n"
                                                 L"ChallengePassword=heslo\n"
                                                 L"Type=QC\n"
                                                 L"Renewal=TRUE\n"
                                                 L"RENEWALSN=2729690325\n"
                                                 L"ZIP=1\n");
    EXPECT_EQ(r.m_birth_number, L"800101/0040");
}

TEST_F(EnrollBlock, ServerAndSystemTypesSkipThePersonalBlock)
{
    for (std::uint32_t word : {0x6u, 0x41u}) {
        for (int zav : {0, 1}) {
            SCOPED_TRACE(testing::Message() << word << " zav " << zav);
            Config().m_zav = zav;
            TCertRequest r;
            FillPerson(r);
            r.m_flags = word;
            const std::wstring block = r.BuildEnrollParameters(kPem);
            const std::wstring type = word == 0x6 ? (zav ? L"S-SE" : L"SC") : (zav ? L"QS-SE-CZ" : L"QSS");
            const std::wstring tail =
                std::wstring(L"Type=") + type + L"\nSS=1\nZIP=1\n" + (zav ? L"HIERARCHICAL=1\n" : L"");
            // substr starts just after the newline before Type=, so the type line and everything
            // after must equal the tail: SS=1, ZIP=1, and HIERARCHICAL=1 only when m_zav is on.
            EXPECT_EQ(block.substr(block.find(L"\nType=") + 1), tail);
        }
    }
    Config().m_zav = 0;
    TCertRequest r;
    // 0x2002 is also a server type, but it still gets FSTAT and a FIRMA line, filled from
    // m_cn_corp.
    r.m_flags = 0x2002;
    r.m_cn_corp = L"Server s.r.o.";
    const std::wstring block = r.BuildEnrollParameters(kPem);
    EXPECT_NE(block.find(L"Type=SC\nSS=1\nFSTAT=CZ\nFIRMA=Server s.r.o.\n"), std::wstring::npos);
}

TEST_F(EnrollBlock, SlovakMandateWithDocumentsAndMorvel)
{
    Config().m_zav = 1;
    Slovak();
    TCertRequest r;
    FillPerson(r);
    r.m_flags = 0x201;
    r.m_country = L"sk";
    r.m_mandatary_sn_type = L"PNO";
    r.m_mandatary_sn_value = L"8001010040";
    r.m_mandatary_sn2_type = L"SP";
    r.m_mandatary_sn2_value = L"123";
    r.m_qmc_morvel = 1;
    const std::wstring block = r.BuildEnrollParameters(kPem);
    // OP_COUNTRY copies m_country as given, lowercase here. The PNO mandatary number appears as
    // OP_RDC again after OP_PSC.
    EXPECT_NE(block.find(L"Type=Q-MA-SK\nOP_COUNTRY=sk\n"), std::wstring::npos);
    EXPECT_NE(block.find(L"OP_RDC=8001010040\nOP_ulice="), std::wstring::npos);
    // A second document of type "SP" is joined to its value as OP_DOKLADY=SP123. MORVEL=1 comes
    // from m_qmc_morvel.
    EXPECT_NE(block.find(L"OP_PSC=11000\nOP_RDC=8001010040\nOP_DOKLADY=SP123\nZIP=1\nHIERARCHICAL=1\nMORVEL=1\n"),
              std::wstring::npos);

    r.m_mandatary_sn2_type = L"PAS";
    r.m_mandatary_sn2_value = L"P99";
    // A second document of type "PAS" is written instead as PRIMARNIDOKLAD plus OP_COP.
    EXPECT_NE(r.BuildEnrollParameters(kPem).find(L"PRIMARNIDOKLAD=PAS\nOP_COP=P99\n"), std::wstring::npos);

    // The words 0x4002 and 0x8002 give MORVEL=2 and MORVEL=3. With m_zav off no MORVEL line is
    // written at all.
    for (const auto& [word, morvel] : {std::pair{0x4002u, L"MORVEL=2\n"}, std::pair{0x8002u, L"MORVEL=3\n"}}) {
        r.m_flags = word;
        EXPECT_NE(r.BuildEnrollParameters(kPem).find(morvel), std::wstring::npos);
    }
    Config().m_zav = 0;
    EXPECT_EQ(r.BuildEnrollParameters(kPem).find(L"MORVEL="), std::wstring::npos);
}

TEST_F(EnrollBlock, QuorelNumberAndSlovakIdentifier)
{
    Config().m_zav = 1;
    TCertRequest r;
    r.m_flags = 0x81;
    r.m_quorel_id.clear();
    r.m_skid = 1;
    r.m_typeid = L"PNO";
    r.m_numid = L"800101/0040";
    r.m_ikmpsv = 1;
    const std::wstring block = r.BuildEnrollParameters(kPem);
    // MPSVIK=yes comes from m_ikmpsv. SK_IDENT is the id type, "CZ-", then the number without its
    // slash. QUOREL stays empty because m_quorel_id was cleared.
    EXPECT_NE(block.find(L"\nType=Q-QU-CZ\nOP_COUNTRY=CZ\nMPSVIK=yes\nSK_IDENT=PNOCZ-8001010040\n"),
              std::wstring::npos);
    EXPECT_NE(block.find(L"\nQUOREL=\nHIERARCHICAL=1\n"), std::wstring::npos);
    r.m_flags = 0x1;
    // Under m_zav without the Slovak distribution, the catalogue gives Q-PE-CZ for 0x1, but this
    // request, which carries m_skid and the other identifier fields, gets Q-PE-SK.
    EXPECT_EQ(TypeLines(r.BuildEnrollParameters(kPem)), std::vector<std::wstring>{L"Q-PE-SK"});
}

TEST_F(EnrollBlock, ValuesCannotAddLines)
{
    TCertRequest r;
    r.m_flags = 0x1;
    r.m_name = L"Jan\nType=Q-PE-CZ";
    r.m_revoke_passwd = L"a\r\nb";
    const std::wstring block = r.BuildEnrollParameters(kPem);
    // CR and LF are removed from values, not replaced, so the injected "Type=" stays inside the
    // OP_jmeno line. TypeLines therefore still finds only "QC".
    EXPECT_NE(block.find(L"\nOP_jmeno=JanType=Q-PE-CZ\n"), std::wstring::npos);
    EXPECT_NE(block.find(L"\nChallengePassword=ab\n"), std::wstring::npos);
    EXPECT_EQ(TypeLines(block), std::vector<std::wstring>{L"QC"});
}

// The type line of every catalogue row, new and renewed, with and without
// zav, Czech and Slovak.
TEST_F(EnrollBlock, TypeLineOfEveryCatalogueRow)
{
    // Each row gives one type word and its Type value under three configurations.
    struct Row {
        std::uint32_t word;
        const wchar_t* plain;   // zav off
        const wchar_t* czech;   // zav on
        const wchar_t* slovak;  // zav on, Slovak
    };
    const Row rows[] = {
        {0x1, L"QC", L"Q-PE-CZ", L"Q-PE-SK"},
        {0x41, L"QSS", L"QS-SE-CZ", L"QS-SE-CZ"},
        {0x11, L"QP", L"QP", L"QP"},
        {0x2, L"SC", L"S-PE", L"S-PE"},
        {0x6, L"SC", L"S-SE", L"S-SE"},
        {0xA, L"SP", L"SP", L"SP"},
        {0x81, L"QD", L"Q-QU-CZ", L"Q-QU-SK"},
        {0x82, L"SD", L"S-QU", L"S-QU"},
        {0x800, L"QES", L"Q-ES-CZ", L"Q-ES-SK"},
        {0x1000, L"SES", L"S-ES", L"S-ES"},
        {0x201, L"QMC", L"Q-MA-SK", L"Q-MA-SK"},
        {0x202, L"SC", L"S-PE", L"S-PE"},
        {0x4002, L"SC", L"S-PE", L"S-PE"},
        {0x8002, L"SC", L"S-PE", L"S-PE"},
        {0x401, L"QS-PE-CZSK", L"QS-PE-CZSK", L"QS-PE-CZSK"},
        {0x101, L"QC", L"QC", L"QC"},
        {0x102, L"SC", L"SC", L"SC"},
        {0x20000, L"SSL", L"SSL", L"SSL"},
        {0x60002, L"S-SSL-SV", L"S-SSL-SV", L"S-SSL-SV"},
        {0xA0002, L"S-SSL-DV", L"S-SSL-DV", L"S-SSL-DV"},
        {0x12, L"S-EID", L"S-EID", L"S-EID"},
        {0x100001, L"QU-EID-CZ", L"Q-PE-CZ", L"Q-PE-CZ"},
        {0x100002, L"QU-EID-CZ", L"S-EID", L"S-EID"},
        {0x2002, L"SC", L"S-SE", L"S-SE"},
    };
    for (const Row& row : rows) {
        for (int variant = 0; variant < 3; ++variant) {
            SCOPED_TRACE(testing::Message() << std::hex << row.word << " variant " << variant);
            // Resetting the configuration for each variant keeps m_zav and the Slovak setting from
            // leaking between iterations.
            DeleteConfiguration();
            Config().m_zav = variant == 0 ? 0 : 1;
            if (variant == 2)
                Slovak();
            TCertRequest r;
            FillPerson(r);
            r.m_flags = row.word;
            const std::wstring block = r.BuildEnrollParameters(kPem);
            const wchar_t* expected = variant == 0 ? row.plain : variant == 1 ? row.czech : row.slovak;
            EXPECT_EQ(TypeLines(block), std::vector<std::wstring>{expected});
            // Only 0x6 and 0x41 leave out the personal block, which is detected by OP_COUNTRY or
            // FSTAT.
            const bool personal = row.word != 0x6 && row.word != 0x41;
            const bool hasPersonal =
                block.find(L"\nOP_COUNTRY=") != std::wstring::npos || block.find(L"\nFSTAT=") != std::wstring::npos;
            EXPECT_EQ(hasPersonal, personal);
            EXPECT_EQ(block.find(L"\nRenewal=TRUE\n") != std::wstring::npos, false);

            // The renewal of the same type: its catalogue name, no profile.
            if (row.word == 0x2002)
                continue;  // no catalogue row, nothing to renew
            TCertRequest renewal;
            FillPerson(renewal);
            // A renewal takes the plain column whatever m_zav or the distribution is, except 0x6,
            // which becomes "SS". It never has Profil or OP_ lines.
            renewal.m_flags = row.word | REQTYPE_RENEWAL;
            const std::wstring renewed = renewal.BuildEnrollParameters(kPem);
            // The renewal names its catalogue row (0x6 is "SS" there).
            EXPECT_EQ(TypeLines(renewed), std::vector<std::wstring>{row.word == 0x6 ? L"SS" : row.plain});
            EXPECT_NE(renewed.find(L"\nRenewal=TRUE\n"), std::wstring::npos);
            EXPECT_EQ(renewed.find(L"\nProfil="), std::wstring::npos);
            EXPECT_EQ(renewed.find(L"\nOP_"), std::wstring::npos);
        }
    }
}

}  // namespace
