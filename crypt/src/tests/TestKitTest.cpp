/*
 * Checks the shared test material that Kit::Instance supplies (certificate chain, CRLs, OCSP and
 * time-stamp responses, encrypted keys and PKCS#12 files) in two ways: by parsing it with
 * OpenSSL's functions and by running the openssl command through RunOpenssl. Every test fetches
 * the same Kit and reaches its files by name through Path, ReadFile, Cert and Key. Each file is
 * compared against fixed expectations. A RunOpenssl result of 0 counts as success, and the
 * command's output lands in the string passed, which failure messages print.
 */
#include "testkit/JexTestKit.h"

#include <gtest/gtest.h>

#include <openssl/ocsp.h>
#include <openssl/pkcs12.h>
#include <openssl/ts.h>
#include <openssl/x509.h>

namespace {

using JexTestKit::Kit;
using JexTestKit::RunOpenssl;

TEST(TestKit, ChainVerifiesWithTheOpensslCommand)
{
    const Kit& kit = Kit::Instance();
    // Every listed certificate, including the time-stamp and OCSP signers and the revoked leaf,
    // must chain to root through inter; plain verify does no revocation check, so leaf_revoked
    // passes here.
    for (const char* leaf : {"leaf_rsa", "leaf_p256", "leaf_p384", "leaf_pss", "tsa", "ocsp", "leaf_revoked"}) {
        std::string out;
        const std::string file = kit.Path(std::string(leaf) + ".crt.pem");
        EXPECT_EQ(
            RunOpenssl({"verify", "-CAfile", kit.Path("root.crt.pem"), "-untrusted", kit.Path("inter.crt.pem"), file},
                       &out),
            0)
            << out;
        // The whole output must be exactly "<path>: OK" and a newline, so any extra warning line
        // also fails the test.
        EXPECT_EQ(out, file + ": OK\n");
    }
}

TEST(TestKit, CrlRevokesTheRevokedLeafOnly)
{
    const Kit& kit = Kit::Instance();
    auto verify = [&](const char* leaf, std::string& out) {
        // -crl_check_all demands a CRL for every certificate in the chain, not only the leaf,
        // hence two CRL files.
        return RunOpenssl({"verify", "-crl_check_all", "-CAfile", kit.Path("root.crt.pem"), "-untrusted",
                           kit.Path("inter.crt.pem"), "-CRLfile", kit.Path("crl_full.pem"), "-CRLfile",
                           kit.Path("crl_root.pem"), kit.Path(std::string(leaf) + ".crt.pem")},
                          &out);
    };
    std::string out;
    EXPECT_EQ(verify("leaf_rsa", out), 0) << out;
    EXPECT_NE(verify("leaf_revoked", out), 0);
    EXPECT_NE(out.find("certificate revoked"), std::string::npos) << out;
}

TEST(TestKit, CrlVariants)
{
    const Kit& kit = Kit::Instance();
    struct Case {
        const char* file;
        bool hasNumber;
        bool hasNext;
        int revoked;
    };
    // Only crl_full lists revoked entries (three); the other two differ by lacking the CRL number
    // extension or nextUpdate, and list none.
    for (const Case& c : {Case{"crl_full.der", true, true, 3}, Case{"crl_no_number.der", false, true, 0},
                          Case{"crl_no_next.der", true, false, 0}}) {
        const auto der = kit.ReadFile(c.file);
        const unsigned char* p = der.data();
        X509_CRL* crl = d2i_X509_CRL(nullptr, &p, static_cast<long>(der.size()));
        ASSERT_NE(crl, nullptr) << c.file;
        EXPECT_EQ(X509_CRL_get_ext_by_NID(crl, NID_crl_number, -1) >= 0, c.hasNumber) << c.file;
        EXPECT_EQ(X509_CRL_get0_nextUpdate(crl) != nullptr, c.hasNext) << c.file;
        const STACK_OF(X509_REVOKED)* revoked = X509_CRL_get_REVOKED(crl);
        // A CRL without entries may yield a null stack, which counts as zero revoked.
        EXPECT_EQ(revoked ? sk_X509_REVOKED_num(revoked) : 0, c.revoked) << c.file;
        // All three variants must carry a valid signature by inter's key, so a file from another
        // issuer fails here.
        EXPECT_EQ(X509_CRL_verify(crl, X509_get0_pubkey(kit.Cert("inter"))), 1) << c.file;
        X509_CRL_free(crl);
    }
}

TEST(TestKit, OcspResponses)
{
    const Kit& kit = Kit::Instance();
    struct Case {
        const char* file;
        int responseStatus;
        int certStatus;  // -1: no basic response
    };
    for (const Case& c : {Case{"ocsp_good.der", OCSP_RESPONSE_STATUS_SUCCESSFUL, V_OCSP_CERTSTATUS_GOOD},
                          Case{"ocsp_revoked.der", OCSP_RESPONSE_STATUS_SUCCESSFUL, V_OCSP_CERTSTATUS_REVOKED},
                          Case{"ocsp_unknown.der", OCSP_RESPONSE_STATUS_SUCCESSFUL, V_OCSP_CERTSTATUS_UNKNOWN},
                          Case{"ocsp_unsuccessful.der", OCSP_RESPONSE_STATUS_TRYLATER, -1}}) {
        const auto der = kit.ReadFile(c.file);
        const unsigned char* p = der.data();
        OCSP_RESPONSE* resp = d2i_OCSP_RESPONSE(nullptr, &p, static_cast<long>(der.size()));
        ASSERT_NE(resp, nullptr) << c.file;
        EXPECT_EQ(OCSP_response_status(resp), c.responseStatus) << c.file;
        // The get1 call hands back a new reference, freed below; for the TRYLATER response there
        // is no basic body and it is null.
        OCSP_BASICRESP* basic = OCSP_response_get1_basic(resp);
        if (c.certStatus < 0) {
            EXPECT_EQ(basic, nullptr);
        } else {
            ASSERT_NE(basic, nullptr);
            int reason = 0;
            // Only the first single response is read; reason is filled in only when the status is
            // revoked.
            EXPECT_EQ(OCSP_single_get0_status(OCSP_resp_get0(basic, 0), &reason, nullptr, nullptr, nullptr),
                      c.certStatus);
            X509_STORE* store = X509_STORE_new();
            X509_STORE_add_cert(store, kit.Cert("root"));
            // The store holds only root, so the intermediate and responder certificates must come
            // from the response itself for this to return 1.
            EXPECT_EQ(OCSP_basic_verify(basic, nullptr, store, 0), 1) << c.file;
            X509_STORE_free(store);
        }
        OCSP_BASICRESP_free(basic);
        OCSP_RESPONSE_free(resp);
    }
}

TEST(TestKit, TimeStampsAndTheCommandsVerify)
{
    const Kit& kit = Kit::Instance();
    // Runs tsr_1 to tsr_3; each token's time must equal kit.TokenTime(i) to the second, since it
    // is converted through time_t before comparing.
    for (int i = 1; i <= 3; ++i) {
        const auto der = kit.ReadFile("tsr_" + std::to_string(i) + ".der");
        const unsigned char* p = der.data();
        TS_RESP* resp = d2i_TS_RESP(nullptr, &p, static_cast<long>(der.size()));
        ASSERT_NE(resp, nullptr);
        const ASN1_GENERALIZEDTIME* gen = TS_TST_INFO_get_time(TS_RESP_get_tst_info(resp));
        ASN1_TIME* expected = ASN1_TIME_set(nullptr, static_cast<time_t>(kit.TokenTime(i)));
        EXPECT_EQ(ASN1_TIME_compare(gen, expected), 0) << i;
        ASN1_TIME_free(expected);
        TS_RESP_free(resp);

        std::string out;
        // The message file for the command.
        const std::string data = kit.Path("stamped.txt");
        // Written anew on each pass, the same message file serves all three tokens, so each must
        // stamp kStampedMessage.
        FILE* f = fopen(data.c_str(), "wb");
        fputs(JexTestKit::kStampedMessage, f);
        fclose(f);
        EXPECT_EQ(RunOpenssl({"ts", "-verify", "-in", kit.Path("tsr_" + std::to_string(i) + ".der"), "-data", data,
                              "-CAfile", kit.Path("root.crt.pem"), "-untrusted", kit.Path("inter.crt.pem")},
                             &out),
                  0)
            << out;
    }
    const auto der = kit.ReadFile("tsr_rejected.der");
    const unsigned char* p = der.data();
    TS_RESP* rejected = d2i_TS_RESP(nullptr, &p, static_cast<long>(der.size()));
    ASSERT_NE(rejected, nullptr);
    // A rejected request carries only a status and no token, which the next check confirms.
    EXPECT_EQ(ASN1_INTEGER_get(TS_STATUS_INFO_get0_status(TS_RESP_get_status_info(rejected))), TS_STATUS_REJECTION);
    EXPECT_EQ(TS_RESP_get_token(rejected), nullptr);
    TS_RESP_free(rejected);
}

TEST(TestKit, EncryptedKeysAndPkcs12)
{
    const Kit& kit = Kit::Instance();
    std::string out;
    for (const char* file : {"leaf_rsa.pkcs8.pem", "leaf_rsa.trad.pem"}) {
        EXPECT_EQ(RunOpenssl({"pkey", "-in", kit.Path(file), "-passin", "pass:secret", "-noout"}, &out), 0) << out;
        // Both the PKCS#8 and the traditional PEM form must open with "secret" and refuse "wrong".
        EXPECT_NE(RunOpenssl({"pkey", "-in", kit.Path(file), "-passin", "pass:wrong", "-noout"}, &out), 0);
    }
    const auto tradBytes = kit.ReadFile("leaf_rsa.trad.pem");
    const std::string trad(tradBytes.begin(), tradBytes.end());
    // This header appears only in traditional PEM encryption, which shows the second file is not
    // PKCS#8 under another name.
    EXPECT_NE(trad.find("Proc-Type: 4,ENCRYPTED"), std::string::npos);
    EXPECT_EQ(RunOpenssl({"pkcs12", "-in", kit.Path("leaf_rsa.p12"), "-passin", "pass:secret", "-noout"}, &out), 0)
        << out;
    EXPECT_EQ(
        RunOpenssl({"pkcs12", "-legacy", "-in", kit.Path("leaf_rsa_legacy.p12"), "-passin", "pass:secret", "-noout"},
                   &out),
        0)
        << out;
    // The legacy file really uses the old ciphers: without the legacy
    // provider the command cannot read it.
    EXPECT_NE(RunOpenssl({"pkcs12", "-in", kit.Path("leaf_rsa_legacy.p12"), "-passin", "pass:secret", "-noout"}, &out),
              0);
}

TEST(TestKit, PssLeafIsSignedWithPss)
{
    const Kit& kit = Kit::Instance();
    // The PSS leaf's signature algorithm must be RSASSA-PSS, while leaf_rsa uses SHA-256 with RSA,
    // so the two test separate code paths.
    EXPECT_EQ(X509_get_signature_nid(kit.Cert("leaf_pss")), NID_rsassaPss);
    EXPECT_EQ(X509_get_signature_nid(kit.Cert("leaf_rsa")), NID_sha256WithRSAEncryption);
    EXPECT_EQ(EVP_PKEY_get_bits(kit.Key("leaf_p384")), 384);
    // crit holds the extension's index, not its criticality; the time-stamp certificate's extended
    // key usage must be marked critical, as RFC 3161 requires.
    const int crit = X509_get_ext_by_NID(kit.Cert("tsa"), NID_ext_key_usage, -1);
    ASSERT_GE(crit, 0);
    EXPECT_EQ(X509_EXTENSION_get_critical(X509_get_ext(kit.Cert("tsa"), crit)), 1);
}

}  // namespace
