/*
 * Covers TCertRequest's construction and Reset values, the copy rules of TRequestResult, TCertInfo
 * and TCertRequest, container-name generation, expert-mode gating and several request predicates.
 * It also covers helpers for loaded request types, qualified container names, keyed RDN look-up,
 * and checks of policy OIDs on the certificate being renewed. The RenewPolicy fixture makes a
 * temporary directory for each test and runs the openssl command to build self-signed
 * certificates, then removes the directory in TearDown. Tests rely on shared Config() state and on
 * the one time stamp that every expected container name shares.
 */
#include "app/request/CertPolicies.h"
#include "app/request/TCertRequest.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>

#include "app/shell/TextUtils.h"
#include "request_test_support.h"

namespace {

using RequestModel = RequestTest;

TEST_F(RequestModel, NewRequestHasItsResetValues)
{
    // A fresh request already holds Reset's values, including the default signature OID from
    // TConfig and three results with m_done 1 and nothing sent or stored.
    const TCertRequest r;
    EXPECT_EQ(r.m_key_length, 1024);
    EXPECT_EQ(r.m_renew_index, -1);
    EXPECT_EQ(r.m_profile, 1);
    EXPECT_EQ(r.m_key_validity, L"2048|12");
    EXPECT_EQ(r.m_org_id_type, L"NTR");
    EXPECT_EQ(r.m_string_type, 13);
    EXPECT_EQ(r.m_key_strongprot, 1u);
    EXPECT_EQ(r.m_zip, 1u);
    EXPECT_EQ(r.m_quorel_eku, 1);
    EXPECT_EQ(r.m_ndnsnames, 1);
    EXPECT_EQ(r.m_addr_in_req, 1);
    EXPECT_EQ(r.m_qmc_morvel_sc, 1);
    EXPECT_EQ(r.m_qmc_morvel_aut, 1);
    EXPECT_EQ(r.m_comfort, 1);
    EXPECT_EQ(r.m_signdev, 1);
    EXPECT_EQ(r.m_comments, 1);
    EXPECT_EQ(r.m_auto_key_name, 1);
    EXPECT_EQ(r.m_auto_keyenc_name, 1);
    EXPECT_EQ(r.m_flags, 0u);
    EXPECT_EQ(r.m_expert, 0);
    EXPECT_EQ(r.m_signature_algoid, TConfig::GetDefaultSignatureOid());
    EXPECT_TRUE(r.m_csp.m_name.empty());
    EXPECT_EQ(r.m_csp.m_type, 0);
    EXPECT_TRUE(r.m_csp_list.empty());
    // One moment for both container names, the second with a "C" in front.
    EXPECT_EQ(r.m_key_name, L"20240305070809");
    EXPECT_EQ(r.m_keyenc_name, L"C20240305070809");
    for (const TRequestResult* result : {&r.m_req, &r.m_req_enc, &r.m_req_aut}) {
        EXPECT_EQ(result->m_done, 1);
        EXPECT_EQ(result->m_sent, 0);
        EXPECT_EQ(result->m_stored, 0);
        EXPECT_TRUE(result->m_text.empty());
    }
}

// Reset gives the same values as construction: every counter is 0 and m_done is 1.
TEST_F(RequestModel, ResultIntsStartAtTheirResetValues)
{
    const TRequestResult fresh;
    TRequestResult reset;
    reset.m_stored = reset.m_sent = reset.m_imported = reset.m_key_spec = reset.m_csp_type = 9;
    reset.m_done = 0;
    reset.Reset();
    for (const TRequestResult* r :
         {static_cast<const TRequestResult*>(&fresh), static_cast<const TRequestResult*>(&reset)}) {
        EXPECT_EQ(r->m_stored, 0);
        EXPECT_EQ(r->m_csp_type, 0);
        EXPECT_EQ(r->m_key_spec, 0);
        EXPECT_EQ(r->m_imported, 0);
        EXPECT_EQ(r->m_sent, 0);
        EXPECT_EQ(r->m_done, 1);
    }
}

// The language is compared case-insensitively: any form of "sk" gives SK, and anything else, empty
// included, gives CZ. All three country fields follow it.
TEST_F(RequestModel, CountryFollowsTheConfiguredLanguage)
{
    const struct {
        const wchar_t* language;
        const wchar_t* country;
    } cases[] = {{L"sk", L"SK"}, {L"SK", L"SK"}, {L"Sk", L"SK"}, {L"cz", L"CZ"}, {L"en", L"CZ"}, {L"", L"CZ"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.language);
        Config().m_language = c.language;
        TCertRequest r;
        r.m_country = r.m_org_country = r.m_org_skid_country = L"XX";
        r.Reset();
        EXPECT_EQ(r.m_country, c.country);
        EXPECT_EQ(r.m_org_country, c.country);
        EXPECT_EQ(r.m_org_skid_country, c.country);
    }
}

// Reset keeps the renewal PEM texts, the card choice, the UPN parts, the renewal person and
// corporate flags, the header caption and each result's request number. m_renew_cert is cleared in
// place rather than replaced.
TEST_F(RequestModel, ResetKeepsTheDocumentedFieldsAndClearsTheRest)
{
    TCertRequest r;
    r.m_renew_cert_pem = L"pem1";
    r.m_renew_cert2_pem = L"pem2";
    r.m_card_chosen = 1;
    r.m_ans_upn = L"upn";
    r.m_ans_upn_part1 = L"p1";
    r.m_ans_upn_part2 = L"p2";
    r.m_renew_person = 1;
    r.m_renew_corporate = 1;
    r.m_header_caption = L"caption";
    r.m_req.m_request_number = L"R1";
    r.m_req_enc.m_request_number = L"R2";
    r.m_req_aut.m_request_number = L"R3";
    r.m_renew_cert.m_given_name = L"Jan";
    r.m_renew_cert.m_surname = L"Novak";
    r.m_renew_cert.m_key_length = 2048;
    r.m_renew_cert.m_subject = L"CN=Jan";
    r.m_renew_cert.m_renew_attrs.emplace_back(L"2.5.4.3");
    r.m_renew_cert.m_renew_attrs_set = 1;
    // Fields that go back to their Reset values.
    r.m_name = L"Jan";
    r.m_flags = 0x81;
    r.m_profile = 5;
    r.m_dns_names[9] = L"a.example";
    r.m_csp = TCryptProvider(L"Provider", 24);
    r.m_csp_list.emplace_back(L"Other", 1);
    r.m_req.m_text = L"text";
    r.m_req.m_done = 0;
    r.m_renew_index = 3;
    r.m_renewal_sn = L"01";

    r.Reset();

    EXPECT_EQ(r.m_renew_cert_pem, L"pem1");
    EXPECT_EQ(r.m_renew_cert2_pem, L"pem2");
    EXPECT_EQ(r.m_card_chosen, 1);
    EXPECT_EQ(r.m_ans_upn, L"upn");
    EXPECT_EQ(r.m_ans_upn_part1, L"p1");
    EXPECT_EQ(r.m_ans_upn_part2, L"p2");
    EXPECT_EQ(r.m_renew_person, 1);
    EXPECT_EQ(r.m_renew_corporate, 1);
    EXPECT_EQ(r.m_header_caption, L"caption");
    EXPECT_EQ(r.m_req.m_request_number, L"R1");
    EXPECT_EQ(r.m_req_enc.m_request_number, L"R2");
    EXPECT_EQ(r.m_req_aut.m_request_number, L"R3");
    // Clear keeps the typed names and the key length, empties the rest.
    EXPECT_EQ(r.m_renew_cert.m_given_name, L"Jan");
    EXPECT_EQ(r.m_renew_cert.m_surname, L"Novak");
    EXPECT_EQ(r.m_renew_cert.m_key_length, 2048);
    EXPECT_TRUE(r.m_renew_cert.m_subject.empty());
    EXPECT_TRUE(r.m_renew_cert.m_renew_attrs.empty());
    EXPECT_EQ(r.m_renew_cert.m_renew_attrs_set, 0);

    // Everything else returns to Reset's values, so m_renew_index reads -1 again and m_profile
    // reads 1.
    EXPECT_TRUE(r.m_name.empty());
    EXPECT_EQ(r.m_flags, 0u);
    EXPECT_EQ(r.m_profile, 1);
    EXPECT_TRUE(r.m_dns_names[9].empty());
    EXPECT_TRUE(r.m_csp.m_name.empty());
    EXPECT_TRUE(r.m_csp_list.empty());
    EXPECT_TRUE(r.m_req.m_text.empty());
    EXPECT_EQ(r.m_req.m_done, 1);
    EXPECT_EQ(r.m_renew_index, -1);
    EXPECT_TRUE(r.m_renewal_sn.empty());
}

TEST_F(RequestModel, PairingNumberIsTenRandomDigits)
{
    const TCertRequest a;
    const TCertRequest b;
    // ASSERT_EQ stops before the digit loop when the size is wrong.
    for (const std::wstring& id : {a.m_quorel_id, b.m_quorel_id}) {
        ASSERT_EQ(id.size(), 10u);
        for (wchar_t c : id)
            EXPECT_TRUE(c >= L'0' && c <= L'9');
    }
    // Drawn from the system's random source, not from the clock: two
    // requests of the same second differ (1 in 10^10 to collide).
    EXPECT_NE(a.m_quorel_id, b.m_quorel_id);
}

// Assignment copies the certificate data but keeps the target's typed names and its renewal
// attribute state. Copy construction takes all of them from the source.
TEST_F(RequestModel, CertInfoAssignmentKeepsTypedNamesCopyTakesThem)
{
    TCertInfo entry;
    entry.m_given_name = L"Entry";
    entry.m_surname = L"Source";
    entry.m_renew_attrs.emplace_back(L"2.5.4.42", L"x", 13);
    entry.m_renew_attrs_set = 1;
    entry.m_store = L"MY";
    entry.m_serial = L"0A";
    entry.m_key_usage = 0xC0;
    entry.m_not_after = {1, 2};
    entry.m_subject_rdns.emplace_back(L"2.5.4.3", L"Name", 13);

    TCertInfo target;
    target.m_given_name = L"Typed";
    target.m_surname = L"User";
    target.m_renew_attrs_set = 0;
    target = entry;
    EXPECT_EQ(target.m_given_name, L"Typed");
    EXPECT_EQ(target.m_surname, L"User");
    EXPECT_TRUE(target.m_renew_attrs.empty());
    EXPECT_EQ(target.m_renew_attrs_set, 0);
    EXPECT_EQ(target.m_store, L"MY");
    EXPECT_EQ(target.m_serial, L"0A");
    EXPECT_EQ(target.m_key_usage, 0xC0);
    EXPECT_EQ(target.m_not_after, (CertFileTime{1, 2}));
    EXPECT_EQ(target.m_subject_rdns, entry.m_subject_rdns);

    const TCertInfo copy(entry);
    EXPECT_EQ(copy.m_given_name, L"Entry");
    EXPECT_EQ(copy.m_surname, L"Source");
    EXPECT_EQ(copy.m_renew_attrs, entry.m_renew_attrs);
    EXPECT_EQ(copy.m_renew_attrs_set, 1);
}

TEST_F(RequestModel, RequestCopyAssignedBackKeepsNamesTypedOnTheRenewalPage)
{
    // Handlers work on a copy and assign it back whole; the names typed on
    // the renewal page must survive that.
    TCertRequest owned;
    owned.m_renew_cert.m_given_name = L"Old";
    TCertRequest copy = owned;
    copy.m_renew_cert.m_given_name = L"Jan";
    copy.m_renew_cert.m_surname = L"Novak";
    copy.m_name = L"Jan";
    owned = copy;
    EXPECT_EQ(owned.m_renew_cert.m_given_name, L"Jan");
    EXPECT_EQ(owned.m_renew_cert.m_surname, L"Novak");
    EXPECT_EQ(owned.m_name, L"Jan");
    // Self-assignment must leave the values intact.
    owned = owned;
    EXPECT_EQ(owned.m_name, L"Jan");
}

// Returns the value of the first matching OID and leaves the output untouched on a miss. OIDs
// compare exactly, so a trailing space misses.
TEST_F(RequestModel, FindKeyedValuesTakesTheFirstMatch)
{
    const std::vector<TRDNAttr> list = {
        {L"2.5.4.3", L"first", 13}, {L"2.5.4.4", L"surname", 13}, {L"2.5.4.3", L"second", 13}};
    std::wstring value = L"unchanged";
    EXPECT_TRUE(FindKeyedValues(L"2.5.4.3", list, value));
    EXPECT_EQ(value, L"first");
    value = L"unchanged";
    EXPECT_FALSE(FindKeyedValues(L"2.5.4.42", list, value));
    EXPECT_FALSE(FindKeyedValues(L"2.5.4.3 ", list, value));
    EXPECT_EQ(value, L"unchanged");
}

// 0x1 gives plain "Objekt" for both names. 0x81 and 0x100001 give "Quorel" with "QD" and "SD".
// 0x101 gives "Objekt" with "QC" and "SC", and 0x201 gets those suffixes only when m_qmc_quorel or
// m_qmc_morvel is set.
TEST_F(RequestModel, ContainerNamesByTypeAndPrefix)
{
    const struct {
        std::uint32_t flags;
        int qmcQuorel;
        int qmcMorvel;
        const wchar_t* first;
        const wchar_t* second;
    } cases[] = {
        {0x1, 0, 0, L"Objekt 05/03/2024 07:08:09", L"Objekt 05/03/2024 07:08:09"},
        {0x81, 0, 0, L"QuorelQD 05/03/2024 07:08:09", L"QuorelSD 05/03/2024 07:08:09"},
        {0x100001, 0, 0, L"QuorelQD 05/03/2024 07:08:09", L"QuorelSD 05/03/2024 07:08:09"},
        {0x101, 0, 0, L"ObjektQC 05/03/2024 07:08:09", L"ObjektSC 05/03/2024 07:08:09"},
        {0x201, 1, 0, L"ObjektQC 05/03/2024 07:08:09", L"ObjektSC 05/03/2024 07:08:09"},
        {0x201, 0, 1, L"ObjektQC 05/03/2024 07:08:09", L"ObjektSC 05/03/2024 07:08:09"},
        {0x201, 0, 0, L"Objekt 05/03/2024 07:08:09", L"Objekt 05/03/2024 07:08:09"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.flags);
        TCertRequest r;
        r.m_flags = c.flags;
        r.m_qmc_quorel = c.qmcQuorel;
        r.m_qmc_morvel = c.qmcMorvel;
        r.MakeContainerNames();
        EXPECT_EQ(r.m_key_name, c.first);
        EXPECT_EQ(r.m_keyenc_name, c.second);
    }

    TCertRequest r;
    r.m_flags = 0x81;
    const std::wstring sc = L"SC";
    const std::wstring empty;
    // The given prefix text follows the type's base name, and an empty one leaves the plain base.
    // A "%" is copied literally and a 100-character prefix is kept whole, so nothing is truncated.
    EXPECT_EQ(r.MakeContainerName(true, &sc), L"QuorelSC 05/03/2024 07:08:09");
    EXPECT_EQ(r.MakeContainerName(true, &empty), L"Quorel 05/03/2024 07:08:09");
    r.m_flags = 0x201;
    r.m_qmc_morvel = 1;
    r.SetSecondContainerName(L"SC");
    EXPECT_EQ(r.m_keyenc_name, L"ObjektSC 05/03/2024 07:08:09");
    // A "%" in a prefix is text, not a time field.
    const std::wstring percent = L"%Y";
    EXPECT_EQ(r.MakeContainerName(true, &percent), L"Objekt%Y 05/03/2024 07:08:09");
    const std::wstring longPrefix(100, L'x');
    EXPECT_EQ(r.MakeContainerName(false, &longPrefix), L"Objekt" + longPrefix + L" 05/03/2024 07:08:09");
}

// With m_auto_key_name 0, neither call touches either name, m_keyenc_name included, even though
// m_auto_keyenc_name is still 1.
TEST_F(RequestModel, FixedContainerNamesStayWithoutAutoNaming)
{
    TCertRequest r;
    r.m_flags = 0x81;
    r.m_auto_key_name = 0;
    r.m_key_name = L"mine";
    r.m_keyenc_name = L"mine2";
    r.MakeContainerNames();
    r.SetSecondContainerName(L"SC");
    EXPECT_EQ(r.m_key_name, L"mine");
    EXPECT_EQ(r.m_keyenc_name, L"mine2");
}

TEST_F(RequestModel, ExpertModeIsNeverOnForIdentityTypes)
{
    // For these four flag words SetExpertMode(1) leaves m_expert at 0. IsExpertMode reports 0 even
    // when m_expert is set directly, so callers should ask IsExpertMode. For 0x2 both read 1.
    for (std::uint32_t flags : {0x12u, 0x100001u, 0x100002u, 0x10000012u}) {
        SCOPED_TRACE(flags);
        TCertRequest r;
        r.m_flags = flags;
        r.SetExpertMode(1);
        EXPECT_EQ(r.m_expert, 0);
        r.m_expert = 1;
        EXPECT_EQ(r.IsExpertMode(), 0);
    }
    TCertRequest r;
    r.m_flags = 0x2;
    r.SetExpertMode(1);
    EXPECT_EQ(r.m_expert, 1);
    EXPECT_EQ(r.IsExpertMode(), 1);
}

TEST_F(RequestModel, PredicatesReadTheRequestAndTheConfiguration)
{
    TCertRequest r;
    r.m_flags = 0x201;
    r.m_qmc_quorel = 1;
    r.m_qmc_morvel = 1;
    // 0x201 with both qmc flags has a second request, of type 0x202. 0x10000001 cannot have the SK
    // identifier, while 0x10100001 with m_skid has it. IsSlovakCountry accepts a lower-case "sk",
    // unlike NormalizeTexts.
    EXPECT_TRUE(r.HasSecondRequest());
    EXPECT_EQ(r.GetSecondRequestType(), 0x202u);
    r.m_flags = 0x10000001;
    EXPECT_FALSE(r.CanHaveSkIdent());
    r.m_flags = 0x10100001;
    r.m_skid = 1;
    EXPECT_TRUE(r.HasSkIdent());
    r.m_country = L"sk";
    EXPECT_TRUE(r.IsSlovakCountry());

    // Organisation identifier: content/sc "org_id" gates the commercial
    // companions.
    r.m_flags = 0x202;
    r.m_profile = 3;
    EXPECT_TRUE(r.HasOrganizationIdentifier());
    Config().SetContentSc(L"org_id", 0);
    EXPECT_FALSE(r.HasOrganizationIdentifier());

    // Alternative names: the configuration's san_types and the expert mode.
    r.m_flags = 0x2;
    r.m_profile = 1;
    r.m_expert = 0;
    // IsSanEnabled(false) follows the expert mode. Once san_types is "SC", IsSanEnabled(true)
    // holds without it.
    EXPECT_FALSE(r.IsSanEnabled(false));
    r.m_expert = 1;
    EXPECT_TRUE(r.IsSanEnabled(false));
    r.m_expert = 0;
    Config().SetParam(L"san_types", L"SC");
    EXPECT_TRUE(r.IsSanEnabled(true));

    // The provider's SSCD flag.
    r.m_csp.m_name = L"Card CSP";
    // The SSCD flag is read from the manager's entry for the provider name, and an unregistered
    // name gives false.
    EXPECT_FALSE(r.IsCspSscd());
    Config().m_cspManager.SetCspEntry(L"Card CSP", CSPF_CARD | CSPF_SSCD, 0, 0);
    EXPECT_TRUE(r.IsCspSscd());
}

TEST_F(RequestModel, LoadedRequestTypeTexts)
{
    // Types 1, 2 and 129 give empty text, and type 5 gives a message.
    EXPECT_EQ(LoadedRequestTypeText(1), L"");
    EXPECT_EQ(LoadedRequestTypeText(2), L"");
    EXPECT_EQ(LoadedRequestTypeText(129), L"");
    EXPECT_EQ(LoadedRequestTypeText(5), L"Request type could not be determined");
}

// Trailing backslashes are dropped, and a missing container part gives an empty container. A plain
// name is copied into both outputs. The container is overwritten in every row, so "(kept)" never
// survives.
TEST_F(RequestModel, QualifiedContainerNameSplit)
{
    const struct {
        const wchar_t* name;
        const wchar_t* reader;
        const wchar_t* container;
    } cases[] = {
        {L"\\\\.\\Reader 0\\Key 1\\\\", L"Reader 0", L"Key 1"},
        {L"\\\\.\\Reader 0\\", L"Reader 0", L""},
        {L"\\\\.\\Reader 0", L"Reader 0", L""},
        {L"Plain", L"Plain", L"Plain"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::wstring reader;
        std::wstring container = L"(kept)";
        SplitQualifiedContainerName(c.name, reader, container);
        EXPECT_EQ(reader, c.reader);
        EXPECT_EQ(container, c.container);
    }
}

// ---- Slovak national policy of the certificate being renewed ----

class RenewPolicy : public RequestTest {
protected:
    void SetUp() override
    {
        RequestTest::SetUp();
        // mkdtemp replaces the X's in place to make a unique directory, and the ASSERT ends the
        // test if that fails.
        std::string pattern = (std::filesystem::temp_directory_path() / "jex_reqmodel_XXXXXX").string();
        ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
        m_dir = pattern;
    }
    void TearDown() override
    {
        std::error_code ec;
        // The error_code overload keeps cleanup from throwing.
        std::filesystem::remove_all(m_dir, ec);
        RequestTest::TearDown();
    }

    // A self-signed certificate with the given policies, made by the
    // openssl command; returns its PEM text.
    std::string MakeCertificate(const std::string& policies, const std::string& name)
    {
        const std::filesystem::path key = m_dir / (name + ".key");
        const std::filesystem::path cert = m_dir / (name + ".pem");
        // The paths are single-quoted for the shell, and the output is discarded. If openssl
        // fails, the EXPECT records it and the unreadable file gives an empty string.
        std::string command = "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout '" +
                              key.string() + "' -out '" + cert.string() + "' -subj /CN=Test -days 2";
        if (!policies.empty())
            command += " -addext certificatePolicies=" + policies;
        command += " >/dev/null 2>&1";
        EXPECT_EQ(std::system(command.c_str()), 0);
        std::ifstream in(cert);
        return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }

    std::filesystem::path m_dir;
};

// The policy is found in the PEM text held in m_base64, and GetCertificatePolicyOids lists all
// policy OIDs in certificate order.
TEST_F(RenewPolicy, SlovakPolicyFoundInPemAndDer)
{
    TCertRequest r;
    r.m_renew_cert.m_base64 = ToWide(MakeCertificate("1.2.3.4,1.3.158.58402913.0.0.0.1.2.2", "sk"));
    EXPECT_TRUE(r.RenewCertHasSkPolicy());

    std::vector<std::wstring> oids;
    ASSERT_TRUE(GetCertificatePolicyOids(r.m_renew_cert, oids));
    EXPECT_EQ(oids, (std::vector<std::wstring>{L"1.2.3.4", L"1.3.158.58402913.0.0.0.1.2.2"}));

    // The encoded bytes win over the text.
    TCertInfo der;
    der.m_encoded = CertInfoBytes(r.m_renew_cert);
    der.m_base64 = L"garbage";
    EXPECT_TRUE(CertInfoHasPolicy(der, L"1.3.158.58402913.0.0.0.1.2.2"));
}

// Matching is by exact OID, so longer and shorter OIDs miss, and so does a certificate without
// policies. A request with no certificate gives false.
TEST_F(RenewPolicy, OtherPoliciesNoPoliciesOrNoCertificateAreNotSlovak)
{
    const struct {
        const char* policies;
        const char* name;
    } cases[] = {{"1.3.158.58402913.0.0.0.1.2.20", "longer"}, {"1.3.158.58402913.0.0.0.1.2", "shorter"}, {"", "none"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TCertRequest r;
        r.m_renew_cert.m_base64 = ToWide(MakeCertificate(c.policies, c.name));
        EXPECT_FALSE(r.RenewCertHasSkPolicy());
    }
    TCertRequest empty;
    EXPECT_FALSE(empty.RenewCertHasSkPolicy());
    // A four-byte encoding that is no valid certificate also gives false.
    empty.m_renew_cert.m_encoded = {0x30, 0x03, 0x02, 0x01};
    EXPECT_FALSE(empty.RenewCertHasSkPolicy());
}

}  // namespace
