// Certificate functions over a PKI made by the openssl command: an RSA root,
// an EC sub-CA under it and leaves below the sub-CA.
#include <gtest/gtest.h>

#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509v3.h>

#include "openssl_ext/src/jex_cert.h"
#include "openssl_ext/src/jex_init.h"
#include "openssl_ext/src/tests/pki_and_error_source.h"
#include "openssl_ext/src/tests/extension_values.h"

namespace {

using jexpki::Pki;

// CertPtr frees its certificate with X509_free when it leaves scope, so Load and Issue hand back
// ownership and the tests never free those certificates by hand.
struct CertFree {
    void operator()(X509* x) const { X509_free(x); }
};
using CertPtr = std::unique_ptr<X509, CertFree>;
struct KeyFree {
    void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
using KeyPtr = std::unique_ptr<EVP_PKEY, KeyFree>;
// StackPtr frees every certificate left on the stack along with the stack itself. Anything pushed
// into one must therefore be owned by the stack, which is why tests push X509_dup copies rather
// than certificates still held by a CertPtr.
struct StackFree {
    void operator()(STACK_OF(X509) * sk) const { sk_X509_pop_free(sk, X509_free); }
};
using StackPtr = std::unique_ptr<STACK_OF(X509), StackFree>;

// Resolves the name inside the fixture's PKI directory and takes ownership of the loaded
// certificate; a failed load leaves the pointer empty.
CertPtr Load(const char* name)
{
    return CertPtr(jexpki::LoadCert(Pki::Get().File(name)));
}

// Builds an owning stack with one loaded certificate per name, in the given order. CertSplit
// relies on that order when it compares positions 0, 1 and 2.
StackPtr Stack(std::initializer_list<const char*> names)
{
    StackPtr sk(sk_X509_new_null());
    for (const char* n : names)
        sk_X509_push(sk.get(), jexpki::LoadCert(Pki::Get().File(n)));
    return sk;
}

// Uppercase hex, two digits per byte, most significant nibble first: a byte 0x3A gives "3A". Used
// both to compare key identifiers and to rebuild the text that the user ID hash covers.
std::string Hex(const ASN1_STRING* s)
{
    static const char* digits = "0123456789ABCDEF";
    std::string out;
    const unsigned char* p = ASN1_STRING_get0_data(s);
    for (int i = 0; i < ASN1_STRING_length(s); ++i) {
        out += digits[p[i] >> 4];
        out += digits[p[i] & 15];
    }
    return out;
}

std::vector<unsigned char> Sha256(const std::string& text)
{
    // The vector is sized for a SHA-256 digest before EVP_Digest writes into it; the returned
    // length n is not checked.
    std::vector<unsigned char> d(32);
    unsigned int n = 0;
    EVP_Digest(text.data(), text.size(), d.data(), &n, EVP_sha256(), nullptr);
    return d;
}

// Both helpers turn the certificate's ASN.1 times into seconds, so cases can be written as offsets
// such as nb + 5 * 86400 (five days after notBefore).
int64_t NotBefore(const X509* x)
{
    return JEX_OpenSSL_ASN1_TIME2time_t(X509_get0_notBefore(x));
}
int64_t NotAfter(const X509* x)
{
    return JEX_OpenSSL_ASN1_TIME2time_t(X509_get0_notAfter(x));
}

// Issues a strict certificate made in code, with its period relative to now
// (the openssl command cannot backdate). issuer NULL: self-signed.
CertPtr Issue(const char* cn, EVP_PKEY* key, const X509* issuer, EVP_PKEY* issuerKey, long fromDays, long toDays,
              bool ca)
{
    CertPtr x(X509_new());
    X509_NAME* name = X509_NAME_new();
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8, reinterpret_cast<const unsigned char*>(cn), -1, -1, 0);
    // The && chain stops at the first failing call, and ok stays false from then on. Days become
    // seconds relative to now: fromDays -20 puts notBefore 20 * 86400 seconds in the past. The
    // serial is always 7.
    bool ok = X509_set_version(x.get(), X509_VERSION_3) && ASN1_INTEGER_set(X509_get_serialNumber(x.get()), 7) &&
              X509_set_subject_name(x.get(), name) &&
              X509_set_issuer_name(x.get(), issuer ? X509_get_subject_name(issuer) : name) &&
              X509_gmtime_adj(X509_getm_notBefore(x.get()), fromDays * 86400L) &&
              X509_gmtime_adj(X509_getm_notAfter(x.get()), toDays * 86400L) && X509_set_pubkey(x.get(), key);
    X509_NAME_free(name);
    X509V3_CTX ctx;
    // With no issuer, the certificate itself acts as issuer. The extension list puts
    // subjectKeyIdentifier before authorityKeyIdentifier, so that keyid:always can read the key id
    // from the self-signed root's own SKID.
    X509V3_set_ctx(&ctx, issuer ? const_cast<X509*>(issuer) : x.get(), x.get(), nullptr, nullptr, 0);
    const std::pair<int, const char*> exts[] = {
        {NID_basic_constraints, ca ? "critical,CA:TRUE" : "critical,CA:FALSE"},
        {NID_key_usage, ca ? "critical,keyCertSign,cRLSign" : "critical,digitalSignature"},
        {NID_subject_key_identifier, "hash"},
        {NID_authority_key_identifier, "keyid:always"},
    };
    for (const auto& [nid, value] : exts) {
        // Once ok is false, no further extension is built and ext stays null. Each extension built
        // here is freed after it has been added.
        X509_EXTENSION* ext = ok ? X509V3_EXT_conf_nid(nullptr, &ctx, nid, value) : nullptr;
        ok = ext && X509_add_ext(x.get(), ext, -1);
        X509_EXTENSION_free(ext);
    }
    // Any earlier failure, or a failed signature, yields an empty pointer; a self-signed call
    // passes the same key as key and issuerKey.
    if (!ok || !X509_sign(x.get(), issuerKey, EVP_sha256()))
        return CertPtr();
    return x;
}

// ---- conversions -----------------------------------------------------------------

TEST(CertConvert, PemToDerMatchesTheOpensslCommand)
{
    JEX_REQUIRE_PKI();
    const std::string pem = jexpki::ReadFile(Pki::Get().File("leaf.pem"));
    const std::string derFile = jexpki::ReadFile(Pki::Get().File("leaf.der"));
    unsigned char* der = nullptr;
    long len = 0;
    // Compares against the DER the openssl command wrote. der[len] being 0 shows the output buffer
    // carries a terminating zero byte past the data.
    ASSERT_EQ(0, JEX_X509Cer_PEM2DER(pem.c_str(), &der, &len, nullptr));
    ASSERT_EQ(static_cast<long>(derFile.size()), len);
    EXPECT_EQ(0, std::memcmp(derFile.data(), der, derFile.size()));
    EXPECT_EQ(0, der[len]);
    char* back = nullptr;
    X509* cert = nullptr;
    // DER back to PEM must reproduce the original file text exactly. The parsed certificate
    // returned alongside must convert to the same text again through Int2PEM.
    ASSERT_EQ(0, JEX_X509Cer_DER2PEM(der, len, &back, &cert));
    EXPECT_EQ(pem, back);
    char* again = nullptr;
    ASSERT_EQ(0, JEX_X509Cer_Int2PEM(cert, &again));
    EXPECT_EQ(pem, again);
    free(der);
    free(back);
    free(again);
    X509_free(cert);

    der = nullptr;
    // A null length pointer is refused, and so is text without a PEM block, which leaves der null.
    // ERR_peek_error being 0 shows the failures leave nothing on OpenSSL's error queue.
    EXPECT_EQ(-1, JEX_X509Cer_PEM2DER(pem.c_str(), &der, nullptr, nullptr));
    EXPECT_EQ(-1, JEX_X509Cer_PEM2DER("no certificate here", &der, &len, nullptr));
    EXPECT_EQ(nullptr, der);
    EXPECT_EQ(0u, ERR_peek_error());
}

// ---- validity -----------------------------------------------------------------------

TEST(CertValidity, BoundariesOfThePeriod)
{
    JEX_REQUIRE_PKI();
    CertPtr leaf = Load("leaf.pem");
    const int64_t nb = NotBefore(leaf.get());
    const int64_t na = NotAfter(leaf.get());
    ASSERT_GT(nb, 0);
    struct Case {
        int64_t time;
        int expected;
    } cases[] = {{nb - 1, 1}, {nb, 0}, {na - 1, 0}, {na, 1}, {na + 86400, 1}, {0, 0}};
    for (const Case& c : cases)
        EXPECT_EQ(c.expected, JEX_X509Cer_CheckValidity(leaf.get(), c.time)) << c.time - nb;
    EXPECT_EQ(-1, JEX_X509Cer_CheckValidity(nullptr, 0));
}

// ---- verification ---------------------------------------------------------------------

TEST(CertVerify, StrictChainWithEcSubCaUnderRsaRoot)
{
    JEX_REQUIRE_PKI();
    CertPtr leaf = Load("leaf.pem");
    StackPtr trusted = Stack({"root.pem"});
    StackPtr untrusted = Stack({"sub.pem"});
    // The leaf needs the EC sub-CA as an untrusted intermediate to reach the RSA root; the sub-CA
    // and the root verify directly against the root.
    EXPECT_EQ(0, JEX_X509Cer_Verify(leaf.get(), trusted.get(), untrusted.get(), 0));
    CertPtr sub = Load("sub.pem");
    EXPECT_EQ(0, JEX_X509Cer_Verify(sub.get(), trusted.get(), nullptr, 0));
    CertPtr root = Load("root.pem");
    EXPECT_EQ(0, JEX_X509Cer_Verify(root.get(), trusted.get(), nullptr, 0));

    // Missing intermediate, wrong anchor.
    EXPECT_EQ(-1, JEX_X509Cer_Verify(leaf.get(), trusted.get(), nullptr, 0));
    // The temporary stack lives until the end of the full expression, so its pointer stays valid
    // for the call.
    EXPECT_EQ(-1, JEX_X509Cer_Verify(leaf.get(), Stack({"leaf.pem"}).get(), nullptr, 0));
    EXPECT_EQ(-1, JEX_X509Cer_Verify(leaf.get(), nullptr, nullptr, 0));
    EXPECT_EQ(0u, ERR_peek_error());
}

TEST(CertVerify, StrictModeRefusesALeafWithoutAuthorityKeyIdentifier)
{
    JEX_REQUIRE_PKI();
    CertPtr leaf = Load("noakid.pem");
    jextest::TraceCapture trace;
    // Makes OpenSSL verification errors reach the captured trace, where the strict check's refusal
    // is then looked up by its text.
    jexpki::RegisterOpensslSource();
    EXPECT_EQ(-1, JEX_X509Cer_Verify(leaf.get(), Stack({"root.pem"}).get(), Stack({"sub.pem"}).get(), 0));
    const std::string text = trace.Text();
    EXPECT_NE(std::string::npos, text.find("funkce='verify_cb' chyba='Missing Authority Key Identifier'")) << text;
}

TEST(CertVerify, CheckTime)
{
    JEX_REQUIRE_PKI();
    // Root 30 days, sub-CA 20 days, leaf 10 days, all from the fixture's start.
    CertPtr leaf = Load("leaf.pem");
    StackPtr trusted = Stack({"root.pem"});
    StackPtr untrusted = Stack({"sub.pem"});
    const int64_t nb = NotBefore(leaf.get());
    struct Case {
        const char* name;
        int64_t time;
        int expected;
    } cases[] = {
        {"notBefore of the leaf", -1, 0},
        {"inside the period", nb + 5 * 86400, 0},
        {"leaf expired", nb + 15 * 86400, -1},
        {"before the chain", nb - 5 * 86400, -1},
    };
    for (const Case& c : cases)
        EXPECT_EQ(c.expected, JEX_X509Cer_Verify(leaf.get(), trusted.get(), untrusted.get(), c.time)) << c.name;
}

TEST(CertVerify, CheckTimeOfNotBeforeVerifiesAChainExpiredSince)
{
    JEX_REQUIRE_PKI();
    KeyPtr rootKey(jexpki::LoadKey(Pki::Get().File("root.key")));
    KeyPtr leafKey(jexpki::LoadKey(Pki::Get().File("leaf.key")));
    // Root valid from 20 days ago to 20 days ahead, leaf from 10 days ago to 2 days ago. The leaf
    // is therefore expired now but was inside the root's period while it was valid.
    CertPtr root = Issue("Backdated Root", rootKey.get(), nullptr, rootKey.get(), -20, 20, true);
    ASSERT_NE(nullptr, root);
    CertPtr leaf = Issue("Expired Leaf", leafKey.get(), root.get(), rootKey.get(), -10, -2, false);
    ASSERT_NE(nullptr, leaf);
    StackPtr trusted(sk_X509_new_null());
    sk_X509_push(trusted.get(), X509_dup(root.get()));
    // Expected results: CheckValidity gives 1 for the expired leaf, and Verify at 0 fails. Verify
    // at -1 and at NotAfter-1 succeeds, and at NotAfter it fails again, matching the notAfter
    // boundary seen in CertValidity.
    EXPECT_EQ(1, JEX_X509Cer_CheckValidity(leaf.get(), 0));
    EXPECT_EQ(-1, JEX_X509Cer_Verify(leaf.get(), trusted.get(), nullptr, 0));
    EXPECT_EQ(0, JEX_X509Cer_Verify(leaf.get(), trusted.get(), nullptr, -1));
    EXPECT_EQ(0, JEX_X509Cer_Verify(leaf.get(), trusted.get(), nullptr, NotAfter(leaf.get()) - 1));
    EXPECT_EQ(-1, JEX_X509Cer_Verify(leaf.get(), trusted.get(), nullptr, NotAfter(leaf.get())));
    EXPECT_EQ(0u, ERR_peek_error());
}

TEST(CertVerify, TypedParameters)
{
    JEX_REQUIRE_PKI();
    const std::string leaf = Pki::Get().File("leaf.pem");
    const std::string root = Pki::Get().File("root.pem");
    const std::string sub = jexpki::ReadFile(Pki::Get().File("sub.pem"));
    // File parameters carry a path with length 0, while the untrusted one carries the PEM text
    // itself in memory with length -1. Missing trusted or untrusted input, or a nonexistent file,
    // fails.
    JEX_PARAM cert{const_cast<char*>(leaf.c_str()), 0, JEX_PARAM_FILE | JEX_PARAM_PEM};
    JEX_PARAM trusted{const_cast<char*>(root.c_str()), 0, JEX_PARAM_FILE | JEX_PARAM_PEM};
    JEX_PARAM untrusted{const_cast<char*>(sub.c_str()), -1, JEX_PARAM_MEMORY | JEX_PARAM_PEM};
    EXPECT_EQ(0, JEX_X509Cer_Verify_JexPar(&cert, &trusted, &untrusted));
    EXPECT_EQ(-1, JEX_X509Cer_Verify_JexPar(&cert, &trusted, nullptr));
    EXPECT_EQ(-1, JEX_X509Cer_Verify_JexPar(&cert, nullptr, &untrusted));
    JEX_PARAM missing{const_cast<char*>("/nonexistent/x.pem"), 0, JEX_PARAM_FILE | JEX_PARAM_PEM};
    EXPECT_EQ(-1, JEX_X509Cer_Verify_JexPar(&missing, &trusted, &untrusted));
    EXPECT_EQ(0u, ERR_peek_error());
}

// ---- user ID, AKID, SKID ---------------------------------------------------------------

TEST(CertIdentifier, UserIdFromExtensionOrSubject)
{
    JEX_REQUIRE_PKI();
    for (auto [file, userId] : {std::pair{"leaf.pem", "U1"}, std::pair{"serial.pem", "123"}}) {
        CertPtr cert = Load(file);
        // The hashed text is the user ID, then the AKID and SKID as uppercase hex, then the
        // caller's suffix. leaf.pem supplies its user ID "U1", and serial.pem supplies "123".
        const std::string text = std::string(userId) + Hex(X509_get0_authority_key_id(cert.get())) +
                                 Hex(X509_get0_subject_key_id(cert.get())) + "custom";
        unsigned char sha2[32] = {0};
        ASSERT_EQ(0, JEX_X509Cer_SHA256_UidAkidSkid(cert.get(), "custom", sha2, sizeof(sha2))) << file;
        EXPECT_EQ(Sha256(text), std::vector<unsigned char>(sha2, sha2 + 32)) << file;
    }
}

TEST(CertIdentifier, MissingPartsAndBadArguments)
{
    JEX_REQUIRE_PKI();
    unsigned char sha2[32];
    jextest::TraceCapture trace;
    // A certificate lacking the AKID or the user ID returns 1 and writes a trace line. A 31-byte
    // output buffer or a null suffix returns -1 instead.
    EXPECT_EQ(1, JEX_X509Cer_SHA256_UidAkidSkid(Load("noakid.pem").get(), "", sha2, 32));
    EXPECT_EQ(1, JEX_X509Cer_SHA256_UidAkidSkid(Load("sub.pem").get(), "", sha2, 32));  // no user ID
    EXPECT_EQ(-1, JEX_X509Cer_SHA256_UidAkidSkid(Load("leaf.pem").get(), "", sha2, 31));
    EXPECT_EQ(-1, JEX_X509Cer_SHA256_UidAkidSkid(Load("leaf.pem").get(), nullptr, sha2, 32));
    const std::string text = trace.Text();
    EXPECT_NE(std::string::npos, text.find("certifikat neobsahuje 'X509v3 Authority Key Identifier'"));
    EXPECT_NE(std::string::npos, text.find("certifikat neobsahuje 'Jex User ID'"));
    EXPECT_NE(std::string::npos, text.find("nedostatecna velikost vystupni promenne 'sha2' (31B)"));
}

// ---- self-signed certificates ---------------------------------------------------------

class CertSelfSigned : public ::testing::TestWithParam<const char*> { };

TEST_P(CertSelfSigned, StrictV3CertificateWithOpensslsKeyIdentifier)
{
    JEX_REQUIRE_PKI();
    // leaf.pem (RSA) and sub.pem (EC) carry the SKID that the openssl command
    // computed with subjectKeyIdentifier=hash for these keys.
    const bool rsa = std::string(GetParam()) == "leaf.key";
    KeyPtr key(jexpki::LoadKey(Pki::Get().File(GetParam())));
    CertPtr reference = Load(rsa ? "leaf.pem" : "sub.pem");
    const JEX_X509NAME_ITEM subject[] = {
        {const_cast<char*>("2.5.4.6"), const_cast<char*>("CZ")},
        {const_cast<char*>("2.5.4.3"), const_cast<char*>("Žádost o certifikát")},
        {nullptr, nullptr},
    };
    // Serial "0x1F" parses as 31, and days 0 gives a 365-day period. The subject uses dotted OIDs
    // and includes a non-ASCII UTF-8 common name.
    CertPtr cert(JEX_X509Cer_CreateSelfSigned(key.get(), "0x1F", subject, 0));
    ASSERT_NE(nullptr, cert);
    EXPECT_EQ(X509_VERSION_3, X509_get_version(cert.get()));
    EXPECT_EQ(31, ASN1_INTEGER_get(X509_get0_serialNumber(cert.get())));
    EXPECT_EQ(365 * 86400, NotAfter(cert.get()) - NotBefore(cert.get()));
    EXPECT_EQ(0, X509_NAME_cmp(X509_get_subject_name(cert.get()), X509_get_issuer_name(cert.get())));
    EXPECT_EQ(Hex(X509_get0_subject_key_id(reference.get())), Hex(X509_get0_subject_key_id(cert.get())));
    EXPECT_EQ(rsa ? NID_sha256WithRSAEncryption : NID_ecdsa_with_SHA256, X509_get_signature_nid(cert.get()));

    // Verifies strictly against itself, here and with the openssl command.
    StackPtr trusted(sk_X509_new_null());
    sk_X509_push(trusted.get(), X509_dup(cert.get()));
    EXPECT_EQ(0, JEX_X509Cer_Verify(cert.get(), trusted.get(), nullptr, 0));
    jexpki::TmpDir dir;
    char* pem = nullptr;
    ASSERT_EQ(0, JEX_X509Cer_Int2PEM(cert.get(), &pem));
    jexpki::WriteFile(dir.File("self.pem"), pem);
    free(pem);
    // The openssl command must both print the written PEM and verify it against itself in
    // -x509_strict mode.
    EXPECT_EQ(0, jexpki::Openssl({"x509", "-in", dir.File("self.pem"), "-noout", "-text"}));
    EXPECT_EQ(0, jexpki::Openssl({"verify", "-x509_strict", "-CAfile", dir.File("self.pem"), dir.File("self.pem")}));
}

// Runs the self-signed test once with the RSA key and once with the EC key.
INSTANTIATE_TEST_SUITE_P(Keys, CertSelfSigned, ::testing::Values("leaf.key", "sub.key"));

TEST(CertSelfSignedArgs, RefusedInput)
{
    JEX_REQUIRE_PKI();
    KeyPtr key(jexpki::LoadKey(Pki::Get().File("sub.key")));
    const JEX_X509NAME_ITEM good[] = {{const_cast<char*>("2.5.4.3"), const_cast<char*>("X")}, {nullptr, nullptr}};
    const JEX_X509NAME_ITEM bad[] = {{const_cast<char*>("CN"), const_cast<char*>("X")}, {nullptr, nullptr}};
    // Refused input: a short name such as "CN" in place of a dotted OID, a null serial, and an
    // Ed25519 key. A 20-digit serial is accepted, and days 2 gives a period of 2 * 86400 seconds.
    EXPECT_EQ(nullptr, JEX_X509Cer_CreateSelfSigned(key.get(), "1", bad, 0));
    EXPECT_EQ(nullptr, JEX_X509Cer_CreateSelfSigned(key.get(), nullptr, good, 0));
    EVP_PKEY* ed = EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519");
    jextest::TraceCapture trace;
    EXPECT_EQ(nullptr, JEX_X509Cer_CreateSelfSigned(ed, "1", good, 0));
    EXPECT_NE(std::string::npos, trace.Text().find("nepodporovany typ klice"));
    EVP_PKEY_free(ed);
    CertPtr days(JEX_X509Cer_CreateSelfSigned(key.get(), "12345678901234567890", good, 2));
    ASSERT_NE(nullptr, days);
    EXPECT_EQ(2 * 86400, NotAfter(days.get()) - NotBefore(days.get()));
}

// ---- split --------------------------------------------------------------------------

TEST(CertSplit, SelfSignedAndOthers)
{
    JEX_REQUIRE_PKI();
    StackPtr all = Stack({"root.pem", "sub.pem", "leaf.pem"});
    // These stacks do not own their entries, because the split shares the pointers held by all.
    // They are released with sk_X509_free, never pop_free, so that each certificate is freed only
    // once, by all.
    STACK_OF(X509)* self = sk_X509_new_null();
    STACK_OF(X509)* others = sk_X509_new_null();
    // The EC sub-CA's own key does not even match its RSA signature type: it
    // is simply not self-signed.
    ASSERT_EQ(0, JEX_X509Cer_SplitCaCerts(all.get(), self, others));
    ASSERT_EQ(1, sk_X509_num(self));
    ASSERT_EQ(2, sk_X509_num(others));
    EXPECT_EQ(sk_X509_value(all.get(), 0), sk_X509_value(self, 0));  // shared, not copied
    EXPECT_EQ(sk_X509_value(all.get(), 1), sk_X509_value(others, 0));
    EXPECT_EQ(sk_X509_value(all.get(), 2), sk_X509_value(others, 1));
    EXPECT_EQ(0u, ERR_peek_error());

    // A missing entry fails and empties, but never frees, the caller's stacks.
    sk_X509_push(all.get(), nullptr);
    EXPECT_EQ(-1, JEX_X509Cer_SplitCaCerts(all.get(), self, others));
    EXPECT_EQ(0, sk_X509_num(self));
    EXPECT_EQ(0, sk_X509_num(others));
    EXPECT_EQ(-1, JEX_X509Cer_SplitCaCerts(all.get(), nullptr, others));
    sk_X509_free(self);
    sk_X509_free(others);
}

// ---- public keys ------------------------------------------------------------------------

TEST(CertPubKey, AlgorithmIdAndBufferSize)
{
    JEX_REQUIRE_PKI();
    CertPtr leaf = Load("leaf.pem");
    CertPtr sub = Load("sub.pem");
    char out[64];
    // Returns the OID's length without the terminator. The RSA OID is 20 characters, so a 21-byte
    // buffer fits exactly and 20 bytes is refused.
    EXPECT_EQ(20, JEX_X509PubKey_AlgorithmID(X509_get_X509_PUBKEY(leaf.get()), out, 21));
    EXPECT_STREQ("1.2.840.113549.1.1.1", out);
    EXPECT_EQ(17, JEX_X509PubKey_AlgorithmID(X509_get_X509_PUBKEY(sub.get()), out, sizeof(out)));
    EXPECT_STREQ("1.2.840.10045.2.1", out);
    jextest::TraceCapture trace;
    EXPECT_EQ(-1, JEX_X509PubKey_AlgorithmID(X509_get_X509_PUBKEY(leaf.get()), out, 20));
    EXPECT_NE(std::string::npos, trace.Text().find("nedostatek mista pro vystup: je potreba 21b"));
}

TEST(CertPubKey, ModulusDigestMatchesTheOpensslCommand)
{
    JEX_REQUIRE_PKI();
    CertPtr leaf = Load("leaf.pem");
    unsigned char sha1[20];
    // Returns 256, the modulus length in bytes, for the leaf's RSA key. The digest is checked
    // against SHA-1 over the modulus bytes parsed from openssl rsa -modulus output.
    ASSERT_EQ(256, JEX_X509PubKey_SHA1_PublicModulus(X509_get0_pubkey(leaf.get()), sha1, sizeof(sha1)));
    // "Modulus=<hex>" from the command line, as bytes, hashed.
    std::string out;
    ASSERT_EQ(0, jexpki::Openssl({"rsa", "-in", Pki::Get().File("leaf.key"), "-modulus", "-noout"}, &out));
    // Keeps the hex after '=' and strips the trailing line end before pairs of digits are turned
    // into bytes; an odd final digit would be skipped.
    std::string hex = out.substr(out.find('=') + 1);
    while (!hex.empty() && (hex.back() == '\n' || hex.back() == '\r'))
        hex.pop_back();
    std::vector<unsigned char> modulus;
    for (size_t i = 0; i + 1 < hex.size(); i += 2)
        modulus.push_back(static_cast<unsigned char>(std::stoi(hex.substr(i, 2), nullptr, 16)));
    unsigned char expected[20];
    unsigned int n = 0;
    EVP_Digest(modulus.data(), modulus.size(), expected, &n, EVP_sha1(), nullptr);
    EXPECT_EQ(0, std::memcmp(expected, sha1, 20));

    jextest::TraceCapture trace;
    CertPtr sub = Load("sub.pem");
    // The EC key of the sub-CA is refused, as is a 19-byte output buffer, which is too small for a
    // SHA-1 digest.
    EXPECT_EQ(-1, JEX_X509PubKey_SHA1_PublicModulus(X509_get0_pubkey(sub.get()), sha1, sizeof(sha1)));
    EXPECT_EQ(-1, JEX_X509PubKey_SHA1_PublicModulus(X509_get0_pubkey(leaf.get()), sha1, 19));
    EXPECT_NE(std::string::npos, trace.Text().find("je podporovan pouze RSA klic"));
}

}  // namespace
