/*
 * Pins the built-in request-type catalogue, the name and word look-ups, every predicate over the
 * type word and the CSP map, using table-driven gtest cases. Each table row is checked field by
 * field under SCOPED_TRACE, so a failure names the row's word, index or profile. The catalogue
 * tests share one catalogue built on first use, while the CSP test builds its own TCSPManager, so
 * the tests need no order between them.
 */
#include "app/reqtypes/RequestTypes.h"
#include "app/reqtypes/TCSPManager.h"

#include <gtest/gtest.h>

#include <tuple>

namespace {

// The function-local static builds the catalogue once and keeps its address, which the pointer
// comparison in NameAndFamilyOfWord relies on.
const std::vector<RequestTypeInfo>& Catalogue()
{
    static const std::vector<RequestTypeInfo> rows = BuiltInRequestTypes();
    return rows;
}

TEST(RequestTypeCatalogue, RowsInOrderWithTheirTexts)
{
    // Mirrors RequestTypeInfo; n, r and rn are the expected nameTextId, requestTextId and
    // renewalTextId.
    struct Row {
        int code;
        const wchar_t* name;
        const wchar_t* family;
        int n, r, rn;
    };
    // The order is part of what is checked because look-ups stop at the first match: code 0x101
    // appears twice, the name SC five times, QC three times and QU-EID-CZ twice, and these rows
    // decide which one a search finds.
    const Row expected[] = {
        {0x1, L"QC", L"QC", 33006, 33020, 33013},
        {0x41, L"QSS", L"QSC", 33012, 33023, 33016},
        {0x11, L"QP", L"QC", 33010, 33021, 33014},
        {0x2, L"SC", L"SC", 33007, 33024, 33017},
        {0x6, L"SS", L"SC", 33008, 33025, 33018},
        {0xA, L"SP", L"SC", 33009, 33026, 33019},
        {0x81, L"QD", L"QD", 33108, 33111, 33112},
        {0x82, L"SD", L"SD", 33108, 33111, 33112},
        {0x800, L"QES", L"QES", 33253, 33254, 33013},
        {0x1000, L"SES", L"SES", 33255, 33256, 33017},
        {0x201, L"QMC", L"QMC", 33194, 33195, 33196},
        {0x202, L"SC", L"SC", 33007, 33024, 33017},
        {0x4002, L"SC", L"SC", 33007, 33024, 33017},
        {0x8002, L"SC", L"SC", 33007, 33024, 33017},
        {0x401, L"QS-PE-CZSK", L"QS-PE-CZSK", 33228, 33229, 33230},
        {0x101, L"QC", L"QC", 33143, 33144, 33145},
        {0x102, L"SC", L"QC", 33143, 33144, 33145},
        {0x20000, L"SSL", L"SSL", 33247, 33248, 33249},
        {0x60002, L"S-SSL-SV", L"SSL", 33241, 33242, 33243},
        {0xA0002, L"S-SSL-DV", L"SSL", 33244, 33245, 33246},
        {0x101, L"QC", L"QC", 33143, 33144, 33145},
        {0x12, L"S-EID", L"S-EID", 33275, 33276, 33277},
        {0x100001, L"QU-EID-CZ", L"Q-PE-CZ", 33271, 33272, 33273},
        {0x100002, L"QU-EID-CZ", L"S-EID", 33271, 33272, 33273},
    };
    // ASSERT rather than EXPECT ends the test on a size mismatch, so the loop never indexes past
    // either array.
    ASSERT_EQ(Catalogue().size(), std::size(expected));
    for (size_t i = 0; i < std::size(expected); ++i) {
        SCOPED_TRACE(i);
        const RequestTypeInfo& row = Catalogue()[i];
        EXPECT_EQ(row.code, expected[i].code);
        EXPECT_EQ(row.name, expected[i].name);
        EXPECT_EQ(row.family, expected[i].family);
        EXPECT_EQ(row.nameTextId, expected[i].n);
        EXPECT_EQ(row.requestTextId, expected[i].r);
        EXPECT_EQ(row.renewalTextId, expected[i].rn);
    }
}

TEST(RequestTypeCatalogue, CodeOfName)
{
    // Traced: RQC drops the R, finds QC at 0x1 and ORs in REQTYPE_RENEWAL, giving 0x10000001; SC
    // stops at 0x2, the first SC row. Lower-case, padded, empty and unknown names all give 0, so 0
    // is also the not-found result.
    const std::pair<const wchar_t*, std::uint32_t> cases[] = {
        {L"RQC", 0x10000001},
        {L"RSC", 0x10000002},
        {L"RQD", 0x10000081},
        {L"QC", 0x1},
        {L"SC", 0x2},  // never 0x202, 0x4002, 0x8002 or 0x102
        {L"QD", 0x81},
        {L"QU-EID-CZ", 0x100001},
        {L"SSL", 0x20000},
        {L"RQS-PE-CZSK", 0x10000401},
        {L"S-EID", 0x12},
        {L"RS-EID", 0x10000012},
        {L"QMC", 0x201},
        {L"QES", 0x800},
        {L"RS", 0},  // two characters are the key as they are
        {L"qc", 0},
        {L"R", 0},
        {L"", 0},
        {L"Q", 0},
        {L"XYZ", 0},
        {L"RXQC", 0},
        {L"QC ", 0},
    };
    for (const auto& [name, code] : cases)
        EXPECT_EQ(RequestTypeCodeIn(Catalogue(), name), code) << std::wstring(name).size();
}

TEST(RequestTypeCatalogue, NameAndFamilyOfWord)
{
    const std::tuple<std::uint32_t, const wchar_t*, const wchar_t*> cases[] = {
        {0x10000081, L"QD", L"QD"},
        {0x2002, L"??", L"??"},
        {0x102, L"SC", L"QC"},
        {0x100001, L"QU-EID-CZ", L"Q-PE-CZ"},
        {0x100002, L"QU-EID-CZ", L"S-EID"},
        {0x101, L"QC", L"QC"},
        {0x10000401, L"QS-PE-CZSK", L"QS-PE-CZSK"},
        {0, L"??", L"??"},
        {0x10000000, L"??", L"??"},
        {0xA0002, L"S-SSL-DV", L"SSL"},
    };
    for (const auto& [word, name, family] : cases) {
        EXPECT_EQ(RequestTypeNameIn(Catalogue(), word), name) << std::hex << word;
        EXPECT_EQ(RequestTypeFamilyIn(Catalogue(), word), family) << std::hex << word;
    }
    // The duplicate 0x101 row is never the one found.
    EXPECT_EQ(FindRequestTypeIn(Catalogue(), 0x101), &Catalogue()[15]);
    // 0x2002 is produced by the commercial answer 2 (see ProfilePageAnswers) yet has no catalogue
    // row.
    EXPECT_EQ(FindRequestTypeIn(Catalogue(), 0x2002), nullptr);
}

// Predicates of the type word alone.
TEST(RequestTypePredicates, WordOnly)
{
    using namespace reqtype;
    // One row per word with the expected result of each predicate; IsNotIdentityType has no column
    // and is checked as the negation of IsIdentityType.
    struct Case {
        std::uint32_t w;
        bool qp, id, qmand, mand, morvC, morvA, qsk, qseal, cseal;
    };
    // The renewal words 0x10000001, 0x10000012, 0x10000201 and 0x10001000 expect the same results
    // as their base words, so for these words the predicates ignore the renewal bit. 0x100001 is
    // both qualified personal and identity, and 0x201 is qualified personal, qualified mandate and
    // mandate at once.
    const Case cases[] = {
        //  word       qualPers ident qMand mand  morvC morvA qSysSk qSeal cSeal
        {0x1, true, false, false, false, false, false, false, false, false},
        {0x10000001, true, false, false, false, false, false, false, false, false},
        {0x6, false, false, false, false, false, false, false, false, false},
        {0x41, false, false, false, false, false, false, false, false, false},
        {0x401, false, false, false, false, false, false, true, false, false},
        {0x11, true, false, false, false, false, false, false, false, false},
        {0x81, true, false, false, false, false, false, false, false, false},
        {0x12, false, true, false, false, false, false, false, false, false},
        {0x10000012, false, true, false, false, false, false, false, false, false},
        {0x100001, true, true, false, false, false, false, false, false, false},
        {0x100002, false, true, false, false, false, false, false, false, false},
        {0x201, true, false, true, true, false, false, false, false, false},
        {0x10000201, true, false, true, true, false, false, false, false, false},
        {0x202, false, false, false, true, false, false, false, false, false},
        {0x4002, false, false, false, true, true, false, false, false, false},
        {0x8002, false, false, false, true, false, true, false, false, false},
        {0x800, false, false, false, false, false, false, false, true, false},
        {0x1000, false, false, false, false, false, false, false, false, true},
        {0x10001000, false, false, false, false, false, false, false, false, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << std::hex << c.w);
        EXPECT_EQ(IsQualifiedPersonal(c.w), c.qp);
        EXPECT_EQ(IsIdentityType(c.w), c.id);
        EXPECT_EQ(IsNotIdentityType(c.w), !c.id);
        EXPECT_EQ(IsQualifiedMandate(c.w), c.qmand);
        EXPECT_EQ(IsMandateType(c.w), c.mand);
        EXPECT_EQ(IsMorvelCommercial(c.w), c.morvC);
        EXPECT_EQ(IsMorvelAuthentication(c.w), c.morvA);
        EXPECT_EQ(IsQualifiedSystemSk(c.w), c.qsk);
        EXPECT_EQ(IsQualifiedSeal(c.w), c.qseal);
        EXPECT_EQ(IsCommercialSeal(c.w), c.cseal);
    }
}

TEST(RequestTypePredicates, CompanionRequests)
{
    using namespace reqtype;
    // quorel and morvel are the counters passed to the mandate predicates; companion is the
    // expected GetSecondRequestType result.
    struct Case {
        std::uint32_t w;
        int quorel, morvel;
        bool second2, third, hasSecond;
        std::uint32_t companion;
    };
    // A third certificate alone makes HasSecondRequest true while the companion stays 0 (0x201
    // with quorel 0 and morvel 1), so a true result does not promise a companion word. The
    // companion never carries the renewal bit: 0x10000081 gives 0x82.
    const Case cases[] = {
        {0x181, 0, 0, false, false, true, 0x82},  // bit 0x80 is tested first
        {0x81, 0, 0, false, false, true, 0x82},
        {0x10000081, 0, 0, false, false, true, 0x82},
        {0x100001, 0, 0, false, false, true, 0x100002},
        {0x101, 0, 0, false, false, true, 0x102},
        {0x201, 1, 1, true, true, true, 0x202},
        {0x201, 0, 1, false, true, true, 0},
        {0x201, 0, 0, false, false, false, 0},
        {0x4002, 1, 0, true, false, true, 0x202},
        {0x1, 1, 1, false, false, false, 0},  // mandate counters only count for mandates
        {0x2, 0, 0, false, false, false, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << std::hex << c.w << " " << c.quorel << c.morvel);
        EXPECT_EQ(HasMandateSecondCert(c.w, c.quorel), c.second2);
        EXPECT_EQ(HasMandateThirdCert(c.w, c.morvel), c.third);
        EXPECT_EQ(HasSecondRequest(c.w, c.quorel, c.morvel), c.hasSecond);
        EXPECT_EQ(GetSecondRequestType(c.w, c.quorel), c.companion);
    }
}

// Predicates over the word and the profile.
TEST(RequestTypePredicates, SubjectKind)
{
    using namespace reqtype;
    // org and person give the subject kind; hasOrg through orgId are the organization predicates,
    // with orgId read without a content switch. skIdent is the expected result both of
    // CanHaveSkIdent and of HasSkIdent with skid 1.
    struct Case {
        std::uint32_t w;
        int profile;
        bool org, person, hasOrg, hasOrgData, orgMand, orgId, skIdent;
    };
    // The profile picks the case. For SSL 0x20000, profile 1 gives no organization, 10 a mandatory
    // one without an identifier, 20 an identifier that is not mandatory, and 30 neither subject
    // kind. Only the words 0x1, 0x81, 0x100001 and 0x10100001 expect skIdent, while the renewal
    // 0x10000001 at profile 1 does not.
    const Case cases[] = {
        //  word      prof  orgSubj person hasOrg hasOrgData orgMand orgId skIdent
        {0x2002, 1, true, false, false, false, true, true, false},
        {0x2, 5, true, false, true, true, true, true, false},
        {0x2, 4, true, false, true, true, false, true, false},
        {0x2, 2, false, true, false, false, false, false, false},
        {0x2, 3, false, true, true, true, true, true, false},
        {0x41, 4, true, false, true, true, false, true, false},
        {0x1000041, 4, false, true, true, true, false, false, false},
        {0x10000041, 4, false, false, true, true, false, false, false},  // renewal: whole word differs
        {0x401, 5, true, false, true, true, true, true, false},
        {0x800, 1, true, false, true, true, true, true, false},
        {0x10000800, 1, false, true, false, false, false, false, false},
        {0x1000, 2, true, false, true, true, true, true, false},
        {0x1, 1, false, true, false, false, false, false, true},
        {0x1, 0, false, true, true, true, true, true, true},
        {0x1, -1, false, true, true, true, true, false, true},
        {0x10000001, 1, false, true, false, false, false, false, false},  // whole word compared
        {0x81, 1, false, true, false, false, false, false, true},
        {0x100001, 1, false, true, false, false, false, false, true},
        {0x10100001, 1, false, true, false, false, false, false, true},
        {0x202, 1, false, true, true, false, false, false, false},
        {0x202, 5, true, false, true, true, true, true, false},
        {0x20000, 1, false, true, false, false, false, false, false},
        {0x20000, 10, false, true, true, true, true, false, false},
        {0x20000, 20, false, true, true, true, false, true, false},
        {0x20000, 30, false, false, false, false, false, false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << std::hex << c.w << std::dec << " profile " << c.profile);
        EXPECT_EQ(IsOrganizationSubject(c.w, c.profile), c.org);
        EXPECT_EQ(IsPersonSubject(c.w, c.profile), c.person);
        EXPECT_EQ(HasOrganization(c.w, c.profile), c.hasOrg);
        EXPECT_EQ(HasOrganizationData(c.w, c.profile), c.hasOrgData);
        EXPECT_EQ(IsOrganizationMandatory(c.w, c.profile), c.orgMand);
        EXPECT_EQ(HasOrganizationIdentifier(c.w, c.profile, std::nullopt), c.orgId);
        EXPECT_EQ(CanHaveSkIdent(c.w, c.profile), c.skIdent);
        // HasSkIdent equals CanHaveSkIdent when skid is 1, and it is false for every row when skid
        // is 0.
        EXPECT_EQ(HasSkIdent(c.w, c.profile, 1), c.skIdent);
        EXPECT_FALSE(HasSkIdent(c.w, c.profile, 0));
    }
}

TEST(RequestTypePredicates, OrganizationIdentifierFollowsContentSwitchForCompanions)
{
    using namespace reqtype;
    // For the three mandate companions, only an unset switch or the value 1 gives an identifier at
    // profile 5; the values 0 and 2 remove it.
    for (std::uint32_t w : {0x202u, 0x4002u, 0x8002u}) {
        SCOPED_TRACE(testing::Message() << std::hex << w);
        EXPECT_TRUE(HasOrganizationIdentifier(w, 5, std::nullopt));
        EXPECT_TRUE(HasOrganizationIdentifier(w, 5, 1));
        EXPECT_FALSE(HasOrganizationIdentifier(w, 5, 0));
        EXPECT_FALSE(HasOrganizationIdentifier(w, 5, 2));
    }
    // Other types do not read the switch.
    EXPECT_TRUE(HasOrganizationIdentifier(0x2, 5, 0));
}

TEST(RequestTypePredicates, SanEnabled)
{
    using namespace reqtype;
    // exclude is the excludeQualifiedPersonal argument and quorelEku the int switch that
    // IsSanEnabled takes; sanType and expert stand for the san_types entry and expert mode.
    struct Case {
        std::uint32_t w;
        bool exclude;
        int quorelEku;
        bool sanType, expert, result;
    };
    // Seal words give false even with every input set, and the SSL words give true with none set.
    // 0x6 stays enabled under exclusion because it is not qualified personal, and expert mode
    // alone enables 0x2 but not 0x1.
    const Case cases[] = {
        {0x81, true, 1, false, false, true},   // Quorel with its EKU switch
        {0x81, true, 0, false, false, false},  // qualified personal otherwise
        {0x800, false, 1, true, true, false},  // seals never
        {0x10001000, false, 0, true, true, false},
        {0x1, false, 0, true, false, true},  // san_types names it, no exclusion
        {0x1, true, 0, true, true, false},   // ... excluded as qualified personal
        {0x6, true, 0, true, false, true},
        {0x20000, false, 0, false, false, true},
        {0x60002, false, 0, false, false, true},
        {0x1, false, 0, false, true, false},
        {0x2, false, 0, false, true, true},
        {0x2, false, 0, false, false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << std::hex << c.w);
        EXPECT_EQ(IsSanEnabled(c.w, c.exclude, c.quorelEku, c.sanType, c.expert), c.result);
    }
}

TEST(RequestTypePredicates, SlovakCountryIgnoresCase)
{
    using reqtype::IsSlovakCountry;
    // Case is folded but nothing is trimmed, so a trailing space or an empty string fails.
    EXPECT_TRUE(IsSlovakCountry(L"SK"));
    EXPECT_TRUE(IsSlovakCountry(L"sk"));
    EXPECT_TRUE(IsSlovakCountry(L"Sk"));
    EXPECT_FALSE(IsSlovakCountry(L"CZ"));
    EXPECT_FALSE(IsSlovakCountry(L"SK "));
    EXPECT_FALSE(IsSlovakCountry(L""));
}

TEST(RequestTypePredicates, ProfilePageAnswers)
{
    using namespace reqtype;
    // The commercial answers 1, 2 and 3 map to 0x6, 0x2002 and 0x12; any other text, including 0,
    // an empty value and a leading space, falls back to 0x2.
    const std::pair<const wchar_t*, std::uint32_t> sc[] = {{L"1", 0x6}, {L"2", 0x2002}, {L"3", 0x12},
                                                           {L"0", 0x2}, {L"", 0x2},     {L" 1", 0x2}};
    for (const auto& [value, word] : sc)
        EXPECT_EQ(TypeForCommercialAnswer(value), word) << value;
    // The qualified answer ignores its value, and the SSL answer gives 0xA0002 only for 1 and
    // 0x60002 otherwise.
    EXPECT_EQ(TypeForQualifiedAnswer(L"anything"), 0x1u);
    EXPECT_EQ(TypeForSslAnswer(L"1"), 0xA0002u);
    EXPECT_EQ(TypeForSslAnswer(L"2"), 0x60002u);
    EXPECT_EQ(TypeForSslAnswer(L""), 0x60002u);
}

TEST(CspMap, EntriesAndFlagQueries)
{
    // The three entries separate the checks: Card is enabled without OPER, Off has OPER and SSCD
    // but is disabled, and Oper is enabled with OPER only.
    TCSPManager csps;
    csps.SetCspEntry(L"Card", CSPF_CARD | CSPF_SSCD, 1, 0);
    csps.SetCspEntry(L"Off", CSPF_OPER | CSPF_SSCD, 0, 1);
    csps.SetCspEntry(L"Oper", CSPF_OPER, 1, 0);

    // The entry is prefilled with 7s so the failed look-up shows the output is left untouched.
    CspConfigEntry entry{7, 7, 7};
    EXPECT_FALSE(csps.GetCspEntry(L"card", entry));  // names are case-sensitive
    EXPECT_EQ(entry.flags, 7);
    ASSERT_TRUE(csps.GetCspEntry(L"Off", entry));
    EXPECT_EQ(entry.flags, CSPF_OPER | CSPF_SSCD);
    EXPECT_EQ(entry.enabled, 0);
    EXPECT_EQ(entry.proof, 1);

    EXPECT_TRUE(csps.IsCspConfigured(L"Oper"));
    EXPECT_FALSE(csps.IsCspConfigured(L"Off"));   // disabled
    EXPECT_FALSE(csps.IsCspConfigured(L"Card"));  // no OPER bit
    // HasCspFlag needs any one bit of the mask, so CARD alone satisfies OPER|CARD.
    EXPECT_TRUE(csps.HasCspFlag(L"Card", CSPF_OPER | CSPF_CARD));
    EXPECT_FALSE(csps.HasCspFlag(L"Off", CSPF_SSCD));
    EXPECT_TRUE(csps.CheckCspFlags(L"Off", CSPF_SSCD));  // enabled not consulted
    // An unknown name is false even against an all-bits mask.
    EXPECT_FALSE(csps.CheckCspFlags(L"None", 0xFFFF));
    // IsCspSscd goes through CheckCspFlags, so the disabled Off entry still counts as SSCD.
    EXPECT_TRUE(reqtype::IsCspSscd(csps, L"Off"));
    EXPECT_FALSE(reqtype::IsCspSscd(csps, L"Oper"));

    // A later entry replaces the earlier one whole.
    csps.SetCspEntry(L"Card", CSPF_NOT_CARD, 1, 0);
    // The CARD and SSCD bits of the earlier Card entry are gone, because SetCspEntry assigns the
    // whole entry.
    ASSERT_TRUE(csps.GetCspEntry(L"Card", entry));
    EXPECT_EQ(entry.flags, CSPF_NOT_CARD);
}

}  // namespace
