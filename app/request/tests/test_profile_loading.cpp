/*
 * Checks how TCertRequest::LoadProfile turns named configuration parameters into request fields.
 * The ProfileLoading fixture writes each parameter with Config().SetParam and only then constructs
 * a request and calls LoadProfile, so parameters must exist before loading. Table-driven tests
 * call DeleteConfiguration before each row so that one row's parameters do not leak into the next.
 * A final test covers IsUserOptionFixed, the key usage and EKU parameter checks, and
 * HasProfileParameter, which read the configuration directly.
 */
#include "app/request/TCertRequest.h"

#include "app/request/RequestOptions.h"

#include <gtest/gtest.h>

#include <map>

#include "platform/win_testhooks.h"
#include "request_test_support.h"

namespace {

class ProfileLoading : public RequestTest {
protected:
    // All parameters are set before the request exists, so LoadProfile sees them all at once,
    // whatever order the map holds them in.
    TCertRequest Load(const std::map<std::wstring, std::wstring>& params)
    {
        for (const auto& [name, value] : params)
            Config().SetParam(name, value);
        TCertRequest r;
        r.LoadProfile();
        return r;
    }
};

// With an empty configuration LoadProfile keeps the constructor's values, so each field checked
// here is only changed when its parameter exists.
TEST_F(ProfileLoading, NoParametersChangeNothing)
{
    TCertRequest fresh;
    TCertRequest r;
    r.LoadProfile();
    EXPECT_EQ(r.m_flags, fresh.m_flags);
    EXPECT_EQ(r.m_profile, fresh.m_profile);
    EXPECT_EQ(r.m_ku_digsig, fresh.m_ku_digsig);
    EXPECT_EQ(r.m_eku_emailprot, fresh.m_eku_emailprot);
    EXPECT_EQ(r.m_key_name, fresh.m_key_name);
}

// qual 0 gives 0x2, qual 1 gives 0x1, and an empty qual gives 0. quorel 1 gives 0x81. certtype RQC
// gives 0x10000001, while an unknown certtype leaves qual's 0x1. cdbp adds 0x100 to qual 1.
// renewcert gives 0x10000002 alone or 0x10000001 with qual 1, and it sets m_preset to 1, as
// reqfile does.
TEST_F(ProfileLoading, RequestTypeParameters)
{
    const struct {
        std::map<std::wstring, std::wstring> params;
        std::uint32_t flags;
        int preset;
    } cases[] = {
        {{{L"qual", L"0"}}, 0x2, 0},
        {{{L"qual", L"1"}}, 0x1, 0},
        {{{L"qual", L""}}, 0x0, 0},  // an empty number is no number
        {{{L"quorel", L"0"}}, 0x0, 0},
        {{{L"quorel", L"1"}}, 0x81, 0},
        {{{L"certtype", L"RQC"}}, 0x10000001, 0},
        {{{L"qual", L"1"}, {L"certtype", L"XX"}}, 0x1, 0},
        {{{L"qual", L"1"}, {L"cdbp", L"1"}}, 0x101, 0},
        {{{L"renewcert", L"/tmp/c.pem"}}, 0x10000002, 1},
        {{{L"qual", L"1"}, {L"renewcert", L"/tmp/c.pem"}}, 0x10000001, 1},
        {{{L"reqfile", L"/tmp/r.req"}}, 0x0, 1},
    };
    int row = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(row++);
        DeleteConfiguration();
        const TCertRequest r = Load(c.params);
        EXPECT_EQ(r.m_flags, c.flags);
        EXPECT_EQ(r.m_preset, c.preset);
    }
    // Both file parameters are stored as given, renewcert in m_renew_cert_file and reqfile_enc in
    // m_req_enc.m_file.
    DeleteConfiguration();
    const TCertRequest r = Load({{L"renewcert", L"/tmp/c.pem"}, {L"reqfile_enc", L"e.req"}});
    EXPECT_EQ(r.m_renew_cert_file, L"/tmp/c.pem");
    EXPECT_EQ(r.m_req_enc.m_file, L"e.req");
}

// The id is the text after "NTRCZ-", and "NTRCZ-" alone gives an empty id. When the dash does not
// follow those five characters, the whole value becomes the id. An explicit z_orgCountry or
// z_orgIDType overrides type and country, but the id still comes from the split value, so
// "NTRCZ-123" gives "123".
TEST_F(ProfileLoading, OrganisationIdentifierSplit)
{
    const struct {
        const wchar_t* value;
        const wchar_t* type;
        const wchar_t* country;
        const wchar_t* id;
    } cases[] = {
        {L"NTRCZ-12345678", L"NTR", L"CZ", L"12345678"},
        {L"NTRCZ-1", L"NTR", L"CZ", L"1"},
        {L"NTRCZ12345678", L"NTR", L"CZ", L"NTRCZ12345678"},
        {L"NTR-CZ12345", L"NTR", L"CZ", L"NTR-CZ12345"},
        {L"NTRCZ-", L"NTR", L"CZ", L""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.value);
        DeleteConfiguration();
        const TCertRequest r = Load({{L"z_orgID", c.value}});
        EXPECT_EQ(r.m_org_id_type, c.type);
        EXPECT_EQ(r.m_org_country, c.country);
        EXPECT_EQ(r.m_org_id, c.id);
    }
    DeleteConfiguration();
    const TCertRequest r = Load({{L"z_orgID", L"NTRCZ-123"}, {L"z_orgCountry", L"SK"}, {L"z_orgIDType", L"VAT"}});
    EXPECT_EQ(r.m_org_id_type, L"VAT");
    EXPECT_EQ(r.m_org_country, L"SK");
    EXPECT_EQ(r.m_org_id, L"123");
}

// "2048|24" and "512|6" are kept, while "2000|24" and "2048|3" fall back to "2048|12". profile "p"
// selects 5, and an unknown name keeps 1. profile_id 20 is taken, and 99 keeps 1. varnek 1 with
// tambrix 1 gives 21.
TEST_F(ProfileLoading, KeyOptionContainersAndProfiles)
{
    const struct {
        std::map<std::wstring, std::wstring> params;
        const wchar_t* validity;
        int profile;
    } cases[] = {
        {{{L"keytype", L"2048|24"}}, L"2048|24", 1},
        {{{L"keytype", L"2000|24"}}, L"2048|12", 1},
        {{{L"keytype", L"2048|3"}}, L"2048|12", 1},
        {{{L"keytype", L"512|6"}}, L"512|6", 1},
        {{{L"profile", L"p"}}, L"2048|12", 5},
        {{{L"profile", L"nope"}}, L"2048|12", 1},
        {{{L"profile_id", L"20"}, {L"varnek", L"0"}}, L"2048|12", 20},
        {{{L"profile_id", L"99"}}, L"2048|12", 1},
        {{{L"varnek", L"1"}, {L"tambrix", L"1"}}, L"2048|12", 21},
    };
    int row = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(row++);
        DeleteConfiguration();
        const TCertRequest r = Load(c.params);
        EXPECT_EQ(r.m_key_validity, c.validity);
        EXPECT_EQ(r.m_profile, c.profile);
    }

    DeleteConfiguration();
    // jmenoklice wins over key and turns off auto naming for the first container only. key is used
    // when jmenoklice is absent.
    TCertRequest r = Load({{L"jmenoklice", L"First"}, {L"key", L"Second"}});
    EXPECT_EQ(r.m_key_name, L"First");
    EXPECT_EQ(r.m_auto_key_name, 0);
    EXPECT_EQ(r.m_auto_keyenc_name, 1);
    DeleteConfiguration();
    r = Load({{L"key", L"Second"}});
    EXPECT_EQ(r.m_key_name, L"Second");
}

TEST_F(ProfileLoading, ExpertAndKeyUsageParameters)
{
    // noexpert overrides expert, and an empty expert counts as 0.
    TCertRequest r = Load({{L"expert", L"1"}, {L"noexpert", L"1"}});
    EXPECT_EQ(r.m_expert, 0);
    DeleteConfiguration();
    r = Load({{L"expert", L"1"}});
    EXPECT_EQ(r.m_expert, 1);
    DeleteConfiguration();
    r = Load({{L"expert", L""}});
    EXPECT_EQ(r.m_expert, 0);

    DeleteConfiguration();
    // sifr 1 gives mask 20 and sifr 0 gives 3. An explicit keyusage "S" overrides sifr, and qual 1
    // with cdbp 1 keeps 3 whatever sifr says. In the last case digsig and datenc add onto what
    // keyusage "SE" sets, for 29 in total.
    r = Load({{L"sifr", L"1"}});
    EXPECT_EQ(r.GetKeyUsageMask(), 20);
    DeleteConfiguration();
    r = Load({{L"sifr", L"0"}});
    EXPECT_EQ(r.GetKeyUsageMask(), 3);
    DeleteConfiguration();
    r = Load({{L"sifr", L"1"}, {L"keyusage", L"S"}});
    EXPECT_EQ(r.GetKeyUsageMask(), 3);
    // A fixed type keeps its usage.
    DeleteConfiguration();
    r = Load({{L"qual", L"1"}, {L"cdbp", L"1"}, {L"sifr", L"1"}});
    EXPECT_EQ(r.GetKeyUsageMask(), 3);
    // The single options come after the masks.
    DeleteConfiguration();
    r = Load({{L"keyusage", L"SE"}, {L"digsig", L"1"}, {L"datenc", L"1"}});
    EXPECT_EQ(r.GetKeyUsageMask(), 1 | 4 | 8 | 16);
}

TEST_F(ProfileLoading, KeyencIsAContainerNameAndOnlyANumberIsAKeyUsage)
{
    // keyenc is read as the second container's name and turns off its auto naming. m_ku_keyenc
    // reads 1 here, just as in the qual 0 row where keyenc is plain text.
    TCertRequest r = Load({{L"digsig", L"1"}, {L"keyenc", L"1"}});
    EXPECT_EQ(r.m_keyenc_name, L"1");
    EXPECT_EQ(r.m_auto_keyenc_name, 0);
    EXPECT_EQ(r.m_ku_keyenc, 1);

    DeleteConfiguration();
    r = Load({{L"qual", L"0"}, {L"keyenc", L"Encryption key"}});
    EXPECT_EQ(r.m_keyenc_name, L"Encryption key");
    EXPECT_EQ(r.m_auto_keyenc_name, 0);
    // The type's default usage (7) stays: the name is no usage.
    EXPECT_EQ(r.m_ku_keyenc, 1);
}

TEST_F(ProfileLoading, ProviderParameter)
{
    Config().m_cspManager.SetCspEntry(L"Card CSP", CSPF_CARD, 1, 0);
    // The installed provider gives the type; its algorithm list stays empty.
    win::testhooks::ProviderSettings installed;
    installed.name = L"Card CSP";
    installed.type = 24;
    win::testhooks::SetProvider(installed);
    TCertRequest r = Load({{L"csp", L"Card CSP"}, {L"comfort", L"0"}});
    // The hook is reset straight after loading so that the installed provider does not reach later
    // requests.
    win::testhooks::Reset();
    EXPECT_EQ(r.m_csp.m_name, L"Card CSP");
    EXPECT_EQ(r.m_csp.m_type, 24);
    EXPECT_TRUE(r.m_csp.m_algs.empty());
    EXPECT_EQ(r.m_card_is_default, 1);
    EXPECT_EQ(r.m_comfort, 0);  // "comfort" comes later

    DeleteConfiguration();
    r = Load({{L"csp", L"Unknown"}});
    EXPECT_EQ(r.m_csp.m_name, L"Unknown");
    EXPECT_TRUE(r.m_csp.m_algs.empty());
    EXPECT_EQ(r.m_card_is_default, 0);
}

TEST_F(ProfileLoading, TextsAndFlags)
{
    // z_co sets both country fields. remove_addr_from_req 1 clears m_addr_in_req, qmc_quorel 5 and
    // ikmpsv 2 are stored as 1, and nocomments 1 clears m_comments. The password keeps its outer
    // blanks, since trimming belongs to NormalizeTexts.
    const TCertRequest r = Load({{L"z_cn", L"Jan"},
                                 {L"z_su", L"Novak"},
                                 {L"z_co", L"SK"},
                                 {L"z_rdc", L"800101/0040"},
                                 {L"remove_addr_from_req", L"1"},
                                 {L"qmc_quorel", L"5"},
                                 {L"nocomments", L"1"},
                                 {L"formzip", L"0"},
                                 {L"ikmpsv", L"2"},
                                 {L"passwd", L" secret "},
                                 {L"ndnsnames", L"4"},
                                 {L"skid", L"1"},
                                 {L"reader", L"R1"},
                                 {L"signalgoid", L"1.2.840.113549.1.1.13"},
                                 {L"headercaption", L"Caption"}});
    EXPECT_EQ(r.m_name, L"Jan");
    EXPECT_EQ(r.m_surname, L"Novak");
    EXPECT_EQ(r.m_country, L"SK");
    EXPECT_EQ(r.m_org_country, L"SK");
    EXPECT_EQ(r.m_birth_number, L"800101/0040");
    EXPECT_EQ(r.m_addr_in_req, 0);
    EXPECT_EQ(r.m_qmc_quorel, 1);
    EXPECT_EQ(r.m_comments, 0);
    EXPECT_EQ(r.m_zip, 0u);
    EXPECT_EQ(r.m_ikmpsv, 1);
    EXPECT_EQ(r.m_revoke_passwd, L" secret ");
    EXPECT_EQ(r.m_ndnsnames, 4);
    EXPECT_EQ(r.m_skid, 1);
    EXPECT_EQ(r.m_reader, L"R1");
    EXPECT_EQ(r.m_signature_algoid, L"1.2.840.113549.1.1.13");
    EXPECT_EQ(r.m_header_caption, L"Caption");

    DeleteConfiguration();
    // This OID is not kept as given: it is replaced by the one ending in .11.
    const TCertRequest other = Load({{L"signalgoid", L"1.2.840.113549.1.1.5"}});
    EXPECT_EQ(other.m_signature_algoid, L"1.2.840.113549.1.1.11");
}

// An option counts as fixed once the parameter behind it is set: noexpert fixes m_expert,
// signalgoid fixes m_signature_algoid, and digsig fixes itself. m_csp and m_comfort stay free. The
// EKU check ignores EKU_MsDocumentSigning but counts EKU_CodeSigning, and it sees parameters set
// after the request was made. HasProfileParameter becomes true once tambrix is set, even to 0.
TEST_F(ProfileLoading, FixedOptionsAndParameterGroups)
{
    EXPECT_FALSE(IsUserOptionFixed(L"m_csp"));
    Config().SetParam(L"noexpert", L"1");
    Config().SetParam(L"signalgoid", L"x");
    Config().SetParam(L"digsig", L"1");
    EXPECT_FALSE(IsUserOptionFixed(L"m_csp"));
    EXPECT_TRUE(IsUserOptionFixed(L"m_expert"));
    EXPECT_TRUE(IsUserOptionFixed(L"m_signature_algoid"));
    EXPECT_TRUE(IsUserOptionFixed(L"digsig"));
    EXPECT_FALSE(IsUserOptionFixed(L"m_comfort"));
    TCertRequest r;
    EXPECT_TRUE(r.HasKeyUsageParams());
    EXPECT_FALSE(r.HasEkuParams());
    Config().SetParam(L"EKU_MsDocumentSigning", L"1");
    EXPECT_FALSE(r.HasEkuParams());
    Config().SetParam(L"EKU_CodeSigning", L"1");
    EXPECT_TRUE(r.HasEkuParams());
    EXPECT_FALSE(HasProfileParameter(Config()));
    Config().SetParam(L"tambrix", L"0");
    EXPECT_TRUE(HasProfileParameter(Config()));
}

}  // namespace
