/*
 * Checks TCertRequest's key-usage handling against the request-type flag word and the profile:
 * fixed versus option-built key-usage masks, the extended key usage OID list and its content
 * gates, the SHA-2 requirement with key length and validity parsing, the presets SetRequestType
 * applies, and what SetFromRenewCertificate takes over from a certificate being renewed. Each test
 * runs in the RequestTest fixture, whose Config() holds parameters and content settings that these
 * methods read, so a setting made early in a test carries into its later calls.
 */
#include "app/request/TCertRequest.h"

#include "app/request/RequestOptions.h"

#include <gtest/gtest.h>

#include "request_test_support.h"

namespace {

using KeyUsage = RequestTest;

// Keeps list order, so the comparisons below also check the order GetExtendedKeyUsageOids emits.
std::vector<std::wstring> Oids(const std::vector<TRDNAttr>& list)
{
    std::vector<std::wstring> oids;
    for (const TRDNAttr& a : list)
        oids.push_back(a.m_oid);
    return oids;
}

TEST_F(KeyUsage, FixedAndBuiltMasks)
{
    const struct {
        std::uint32_t flags;
        int profile;
        bool fixed;
        int mask;  // with every option on
    } cases[] = {
        {0x81, 1, true, 3}, {0x100001, 1, true, 3}, {0x101, 1, true, 3},  {0x201, 1, true, 3}, {0x100002, 1, true, 7},
        {0x12, 1, true, 7}, {0x4002, 1, true, 5},   {0x8002, 1, true, 5}, {0x202, 1, true, 5}, {0x82, 1, true, 5},
        {0x2, 10, true, 5}, {0x1, 10, true, 3},     {0x1, 1, false, 31},  {0x2, 1, false, 31}, {0x20000, 1, false, 31},
    };
    // With all five options on, a mask built from options is 31, while a fixed type reports its
    // own mask whatever the options; the same flags are fixed under profile 10 but not under
    // profile 1, so the profile counts too.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.flags);
        TCertRequest r;
        r.m_flags = c.flags;
        r.m_profile = c.profile;
        r.m_ku_digsig = r.m_ku_nonrep = r.m_ku_keyenc = r.m_ku_dataenc = r.m_ku_keyagr = 1;
        EXPECT_EQ(r.IsFixedKeyUsage(), c.fixed);
        EXPECT_EQ(r.GetKeyUsageMask(), c.mask);
        // Setting a mask changes nothing on a fixed type.
        EXPECT_EQ(r.SetKeyUsageMask(8), c.fixed ? c.mask : 8);
    }
    TCertRequest r;
    r.m_flags = 0x2;
    // On a type that is not fixed each setter returns the resulting mask: 20 for encryption, 3 for
    // signature and 7 by default, and the default leaves m_ku_keyenc set.
    EXPECT_EQ(r.SetEncryptionKeyUsage(), 20);
    EXPECT_EQ(r.SetSignatureKeyUsage(), 3);
    EXPECT_EQ(r.SetDefaultKeyUsage(), 7);
    EXPECT_EQ(r.m_ku_keyenc, 1);
}

TEST_F(KeyUsage, ExtendedKeyUsagesFollowTheContentGates)
{
    // Every option on and a principal name present, so only the type's gates decide the list.
    auto all = [](TCertRequest& r) {
        r.m_eku_serverauth = r.m_eku_clientauth = r.m_eku_emailprot = r.m_eku_codesign = 1;
        r.m_eku_smartcardlogon = r.m_eku_documentsigning = 1;
        r.m_ans_upn = L"user@example.cz";
    };
    const std::wstring srv = L"1.3.6.1.5.5.7.3.1", cli = L"1.3.6.1.5.5.7.3.2", mail = L"1.3.6.1.5.5.7.3.4",
                       code = L"1.3.6.1.5.5.7.3.3", sc = L"1.3.6.1.4.1.311.20.2.2", doc = L"1.3.6.1.4.1.311.10.3.12";

    TCertRequest r;
    all(r);
    r.m_flags = 0x201;  // qmc defaults: e-mail only, document signing ungated
    std::vector<TRDNAttr> list;
    // Entries come out in the order server, client, e-mail, code signing, smart-card logon,
    // document signing, with gated-off ones skipped.
    r.GetExtendedKeyUsageOids(list);
    EXPECT_EQ(Oids(list), (std::vector<std::wstring>{mail, doc}));
    // A content setting opens a gate that the type's defaults keep closed.
    Config().SetContentQmc(L"eku_server_auth", 1);
    list.clear();
    r.GetExtendedKeyUsageOids(list);
    EXPECT_EQ(Oids(list), (std::vector<std::wstring>{srv, mail, doc}));

    r.m_flags = 0x2;  // sc defaults: all but code signing
    list.clear();
    r.GetExtendedKeyUsageOids(list);
    EXPECT_EQ(Oids(list), (std::vector<std::wstring>{srv, cli, mail, sc, doc}));
    // No principal name: no smart-card logon.
    r.m_ans_upn.clear();
    list.clear();
    r.GetExtendedKeyUsageOids(list);
    EXPECT_EQ(Oids(list), (std::vector<std::wstring>{srv, cli, mail, doc}));

    r.m_flags = 0x1;  // qc defaults: e-mail only; no UPN for qualified personal types
    list.clear();
    r.GetExtendedKeyUsageOids(list);
    EXPECT_EQ(Oids(list), (std::vector<std::wstring>{mail, doc}));

    r.m_flags = 0x20000;  // no map: every gate open
    r.m_ans_upn = L"u@x.cz";
    list.clear();
    r.GetExtendedKeyUsageOids(list);
    EXPECT_EQ(Oids(list), (std::vector<std::wstring>{srv, cli, mail, code, sc, doc}));
    // Entries carry only the OID: type 0 and an empty value.
    EXPECT_EQ(list[0].m_type, 0);
    EXPECT_TRUE(list[0].m_value.empty());
}

TEST_F(KeyUsage, SignatureAlgorithmAndKeyOption)
{
    TCertRequest r;
    r.m_flags = 0x20000;
    r.m_signature_algoid = L"1.2.840.113549.1.1.5";
    EXPECT_FALSE(r.IsSha2Required());
    EXPECT_EQ(r.GetSignatureAlgorithmOid(), L"1.2.840.113549.1.1.5");
    EXPECT_FALSE(r.IsSha2Signature());
    r.m_flags = 0x1;  // qc_sha1 off: SHA-2 required
    EXPECT_TRUE(r.IsSha2Required());
    // Under the requirement the getter returns the SHA-256 RSA OID, while m_signature_algoid keeps
    // its SHA-1 value.
    EXPECT_EQ(r.GetSignatureAlgorithmOid(), L"1.2.840.113549.1.1.11");
    EXPECT_EQ(r.m_signature_algoid, L"1.2.840.113549.1.1.5");
    r.m_flags = 0x2;
    EXPECT_TRUE(r.IsSha2Required());
    // Expert mode lifts the requirement for this type, but a configured signalgoid brings it back.
    r.m_expert = 1;
    EXPECT_FALSE(r.IsSha2Required());
    Config().SetParam(L"signalgoid", L"1.2.840.113549.1.1.13");
    EXPECT_TRUE(r.IsSha2Required());

    // With SHA-2 required, the setter returns false for SHA-1 and true for SHA-512.
    EXPECT_FALSE(r.SetSignatureAlgorithmOid(L"1.2.840.113549.1.1.5"));
    EXPECT_TRUE(r.SetSignatureAlgorithmOid(L"1.2.840.113549.1.1.13"));

    DeleteConfiguration();
    const struct {
        const wchar_t* option;
        bool sha2;
        int length;
        int months;
        int days;
    } keys[] = {
        {L"1536|12", false, 1024, 12, 365}, {L"1536|12", true, 2048, 12, 365}, {L"512|12", false, 512, 12, 365},
        {L"abc|6", false, 1024, 6, 183},    {L"4096|6", true, 4096, 6, 183},   {L"2048", false, 2048, 12, 365},
        {L"", false, 1024, 12, 365},        {L"1024|24", true, 2048, 12, 365},
    };
    // The option reads "length|months": an unreadable or unsupported length gives 1024, or 2048
    // under SHA-2, which also lifts 1024; 24 months or none gives 12, and days follow months, 12
    // giving 365 and 6 giving 183.
    for (const auto& k : keys) {
        SCOPED_TRACE(k.option);
        TCertRequest q;
        q.m_flags = k.sha2 ? 0x1 : 0x20000;
        q.m_signature_algoid = L"1.2.840.113549.1.1.5";
        q.m_key_validity = k.option;
        EXPECT_EQ(q.GetKeyLength(), k.length);
        EXPECT_EQ(q.GetValidity(true), k.months);
        EXPECT_EQ(q.GetValidity(false), k.days);
    }
    // 1536, which the parsing above treats as unsupported, is rejected here too.
    EXPECT_EQ(FormatKeyLenValidity(2048, 12), L"2048|12");
    EXPECT_TRUE(IsValidKeyLength(512));
    EXPECT_TRUE(IsValidKeyLength(3072));
    EXPECT_FALSE(IsValidKeyLength(0));
    EXPECT_FALSE(IsValidKeyLength(1536));
}

// ---- Type presets ----

using TypePresets = RequestTest;

TEST_F(TypePresets, WithoutPresetsOnlyTheWordChanges)
{
    TCertRequest r;
    const TCertRequest before = r;
    // With the preset switch at 0 only m_flags changes, and the options and the mask stay as they
    // were.
    r.SetRequestType(0x6, 0);
    EXPECT_EQ(r.m_flags, 0x6u);
    EXPECT_EQ(r.m_eku_emailprot, before.m_eku_emailprot);
    EXPECT_EQ(r.GetKeyUsageMask(), before.GetKeyUsageMask());
}

TEST_F(TypePresets, PresetTable)
{
    const struct {
        std::uint32_t word;
        int mask;
        int profile;
        int client, server, mail, smartcard, ndns;
    } cases[] = {
        {0x6, 7, 1, 1, 0, 1, 0, 1},      {0x2, 7, 1, 1, 0, 1, 0, 1},   {0x2002, 7, 11, 1, 0, 1, 0, 1},
        {0x1, 3, 1, 0, 0, 1, 0, 3},      {0x81, 3, 1, 1, 0, 1, 0, 3},  {0x800, 3, 5, 0, 0, 1, 0, 3},
        {0x201, 3, 1, 1, 0, 1, 0, 3},    {0x401, 3, 5, 0, 0, 1, 0, 3}, {0x20000, 5, 1, 0, 1, 0, 0, 10},
        {0x60002, 5, 5, 0, 1, 0, 0, 10}, {0x12, 7, 1, 1, 0, 1, 1, 3},  {0x100002, 7, 1, 1, 0, 1, 1, 3},
    };
    // Options are seeded so the table shows what each preset writes; the DNS name count stays 3
    // for some types and becomes 1 or 10 for others.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.word);
        TCertRequest r;
        r.m_ndnsnames = 3;
        r.m_eku_serverauth = 0;
        r.m_key_export = 1;
        r.SetRequestType(c.word, 1);
        EXPECT_EQ(r.GetKeyUsageMask(), c.mask);
        EXPECT_EQ(r.m_profile, c.profile);
        EXPECT_EQ(r.m_eku_clientauth, c.client);
        EXPECT_EQ(r.m_eku_serverauth, c.server);
        EXPECT_EQ(r.m_eku_emailprot, c.mail);
        EXPECT_EQ(r.m_eku_smartcardlogon, c.smartcard);
        EXPECT_EQ(r.m_ndnsnames, c.ndns);
    }
    TCertRequest r;
    r.SetRequestType(0x201, 1);
    // Besides the usages, some presets fill or reset identifier types and the comfort option.
    EXPECT_EQ(r.m_mandatary_sn_type, L"PNO");
    EXPECT_EQ(r.m_mandator_sn_type, L"NTR");
    r.m_comfort = 1;
    r.m_org_skid_optional_type = L"X";
    r.SetRequestType(0x401, 1);
    EXPECT_EQ(r.m_org_skid_primary_type, L"NTR");
    EXPECT_EQ(r.m_org_skid_optional_type, L"");
    EXPECT_EQ(r.m_comfort, 0);
}

TEST_F(TypePresets, ParametersKeepTheirOptions)
{
    // Options set through configuration parameters survive the preset: code signing stays on and
    // the mask stays 1, digsig alone, instead of this type's preset 7.
    Config().SetParam(L"EKU_CodeSigning", L"1");
    Config().SetParam(L"digsig", L"1");
    TCertRequest r;
    r.m_eku_codesign = 1;
    r.m_ku_digsig = 1;
    r.SetRequestType(0x2, 1);
    EXPECT_EQ(r.m_eku_codesign, 1);
    EXPECT_EQ(r.GetKeyUsageMask(), 1);
}

// ---- Renewal data ----

TEST_F(TypePresets, RenewalTakesOverTheCertificate)
{
    // Registers the certificate's provider as a card provider, which the renewal then takes over.
    Config().m_cspManager.SetCspEntry(L"Card CSP", CSPF_CARD, 1, 0);
    TCertRequest r;
    r.m_flags = 0x10000081;  // a fixed type: the certificate's usage still counts
    r.m_comfort = 0;
    TCertInfo& c = r.m_renew_cert;
    c.m_sig_oid = L"1.2.840.113549.1.1.13";
    c.m_key_usage = 0xC0;
    c.m_base64 = L"-----BEGIN CERTIFICATE-----\nAAAA\n-----END CERTIFICATE-----\n";
    c.m_key_length = 1536;
    c.m_serial = L"01A2B3C4D5";
    c.m_san = {TRDNAttr(L"3", L"dns.example", 7), TRDNAttr(L"2", L"san@example.cz", 7)};
    c.m_subject_rdns = {TRDNAttr(L"1.2.840.113549.1.9.1", L"subject@example.cz", 7)};
    c.m_prov_name = L"Card CSP";
    c.m_prov_type = 1;
    // Takes the SHA-2 signature algorithm, key-usage bits 0xC0 as digital signature and
    // non-repudiation, the PEM text, key length 1536 raised to 2048, and the serial's last eight
    // hex digits read as a decimal number.
    r.SetFromRenewCertificate();

    EXPECT_EQ(r.m_signature_algoid, L"1.2.840.113549.1.1.13");
    EXPECT_EQ(r.m_ku_digsig, 1);
    EXPECT_EQ(r.m_ku_nonrep, 1);
    EXPECT_EQ(r.m_ku_keyenc + r.m_ku_dataenc + r.m_ku_keyagr, 0);
    EXPECT_EQ(r.m_renew_cert_pem, c.m_base64);
    EXPECT_EQ(r.m_key_length, 2048);
    EXPECT_EQ(r.m_renewal_sn, std::to_wstring(0xA2B3C4D5u));
    // The e-mail comes from the SAN entry of type "2" before the subject; with no SAN it falls
    // back to the subject's e-mail RDN, as the second request shows.
    EXPECT_EQ(r.m_email, L"san@example.cz");
    EXPECT_EQ(r.m_comfort, 1);
    EXPECT_EQ(r.m_csp.m_name, L"Card CSP");
    EXPECT_EQ(r.m_csp.m_type, 1);
    EXPECT_EQ(r.m_expert, 0);

    c.m_san.clear();
    c.m_prov_name.clear();
    c.m_sig_oid = L"1.2.840.113549.1.1.5";  // SHA-1 is not offered: unchanged
    TCertRequest other;
    other.m_renew_cert = c;
    other.SetFromRenewCertificate();
    EXPECT_EQ(other.m_email, L"subject@example.cz");
    EXPECT_EQ(other.m_signature_algoid, L"1.2.840.113549.1.1.11");
    // With no provider name in the certificate the request switches to expert mode.
    EXPECT_EQ(other.m_expert, 1);
}

TEST_F(TypePresets, FixedProviderStays)
{
    // A configured provider wins over the certificate's, and expert mode stays off.
    Config().SetParam(L"csp", L"Chosen");
    TCertRequest r;
    r.m_csp.m_name = L"Chosen";
    r.m_renew_cert.m_prov_name = L"Other";
    r.SetFromRenewCertificate();
    EXPECT_EQ(r.m_csp.m_name, L"Chosen");
    EXPECT_EQ(r.m_expert, 0);
}

TEST_F(TypePresets, RenewalPageAttributes)
{
    TCertRequest r;
    r.m_flags = 0x10000002;
    r.m_string_type = 4;
    r.m_renew_cert.m_given_name = L"J\u00E1n";
    r.m_renew_cert.m_subject = L"Firma s.r.o.";
    std::vector<TRDNAttr> list;
    // Nothing is added until both names are present; with string type 4 the diacritics are
    // dropped, Ján becoming Jan, and each entry carries its type, 0 and a label resource id.
    r.AddRenewGivenNameSurname(list);
    EXPECT_TRUE(list.empty());
    r.m_renew_cert.m_surname = L"Nov\u00E1k";
    r.AddRenewGivenNameSurname(list);
    r.AddRenewOrganization(list);
    EXPECT_EQ(list, (std::vector<TRDNAttr>{TRDNAttr(L"2.5.4.42", L"Jan", 4, 0, 33210),
                                           TRDNAttr(L"2.5.4.4", L"Novak", 4, 0, 33211),
                                           TRDNAttr(L"2.5.4.10", L"Firma s.r.o.", 4, 0, 33231)}));
}

}  // namespace
