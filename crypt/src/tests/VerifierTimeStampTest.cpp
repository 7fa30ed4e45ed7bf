// The stand-alone time-stamp token verifier: tokens from the openssl command
// and from the kit's in-process TSA, and tokens signed in code (a TSA without
// the time-stamping usage, two signers, a broken signature, signing-certificate
// attributes naming the signer or not).
#include "crypt/src/cades/VerifierTimeStamp.h"

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <openssl/cms.h>
#include <openssl/evp.h>

#include "crypt/src/CryptException.h"
#include "crypt/src/CryptUtils.h"
#include "crypt/src/cades/SignedCades2.h"
#include "crypt/src/tests/ChainFixtures.h"
#include "crypt/src/tests/VerifierTestUtil.h"
#include "crypt/src/x509/ValidationDataStore.h"
#include "crypt/src/x509/X509Chain.h"
#include "crypt/src/x509/X509ChainPolicy.h"
#include "crypt/src/x509/X509Store.h"
#include "log/tests/RecordingHost.h"
#include "testkit/JexTestKit.h"
#include "testkit/KitFiles.h"
#include "testkit/SignedTokens.h"
#include "tsp/src/TimeStampToken.h"

#include <gtest/gtest.h>

namespace {

using namespace JexCrypt2Lib;
using chainfx::ToCert;
using JexTestKit::Kit;
using Bytes = std::vector<unsigned char>;

using verifytest::BioPtr;
using verifytest::CertStackPtr;
using verifytest::CmsPtr;
using verifytest::Del;
using verifytest::Failure;
using verifytest::WithAttributeCertificate;

// Runs f and turns a thrown jexstd::JexException into its code and message, so a test can compare
// the outcome with one EXPECT_EQ. Any other exception type is not caught here and leaves the test.
Failure Outcome(const std::function<void()>& f)
{
    try {
        f();
    } catch (const jexstd::JexException& e) {
        return {e.GetCode(), e.GetMessage()};
    }
    // No exception yields Failure{}, code 0 and empty detail. Every success row compares against
    // this value, so a throw with code 0 and empty message would also count as success.
    return {};
}

const Kit& K()
{
    return Kit::Instance();
}

Bytes ToBytes(const std::string& s)
{
    return Bytes(s.begin(), s.end());
}

// The static local is built once, so the file written by OpensslTsa, the query imprint and every
// Verify call see the same bytes. Passing any other message is how the imprint-mismatch rows (136)
// are produced.
const Bytes& Message()
{
    static const Bytes m = ToBytes("time-stamped content");
    return m;
}

// The kit's TSA made the openssl command's way: a query over the message
// and a reply with -token_out.
class OpensslTsa {
public:
    // Writes the message, a serial file and a TSA configuration into this object's directory. The
    // configuration names the serial file by its full path, so `openssl ts -reply` reads it from
    // any working directory.
    OpensslTsa()
    {
        m_dir.Write("msg.bin", std::string(Message().begin(), Message().end()));
        // `ts -reply` reads the next serial number in hex from this file, so the first token gets
        // serial 01.
        m_dir.Write("serial", "01\n");
        m_dir.Write("tsa.cnf", "[ tsa ]\ndefault_tsa = tsa1\n[ tsa1 ]\nserial = " + m_dir.File("serial") +
                                   "\ncrypto_device = builtin\nsigner_digest = sha256\n"
                                   "default_policy = 1.3.6.1.4.1.51871.99.2\ndigests = sha256, sha1\n"
                                   "accuracy = secs:1\ness_cert_id_alg = sha256\n");
    }

    // Runs `openssl ts -query` over msg.bin with the given digest flag. -cert asks the TSA to put
    // its certificate in the token, which is what lets the chain of three be built from the token
    // plus the intermediate. A failed command is only recorded through EXPECT_EQ, and the file is
    // read anyway.
    Bytes Query(const char* digest) const
    {
        std::string out;
        EXPECT_EQ(
            JexTestKit::RunOpenssl(
                {"ts", "-query", "-data", m_dir.File("msg.bin"), digest, "-cert", "-out", m_dir.File("q.der")}, &out),
            0)
            << out;
        return ToBytes(JexTestKit::ReadFile(m_dir.File("q.der")));
    }

    // Builds the bare token, a CMS ContentInfo and not a full TimeStampResp, because -token_out is
    // set. The signer is the kit's TSA key and certificate, and the intermediate is carried
    // through -chain. Decode and Resign both parse this form.
    Bytes Token(const char* digest = "-sha256") const
    {
        // The returned query is dropped: the -reply below reads q.der from disk. Each call
        // overwrites that file, so the digest flag of the latest Query decides the token's imprint
        // algorithm.
        Query(digest);
        std::string out;
        EXPECT_EQ(JexTestKit::RunOpenssl(
                      {"ts", "-reply", "-config", m_dir.File("tsa.cnf"), "-queryfile", m_dir.File("q.der"), "-inkey",
                       K().Path("tsa.key.pem").string(), "-signer", K().Path("tsa.crt.pem").string(), "-chain",
                       K().Path("inter.crt.pem").string(), "-token_out", "-out", m_dir.File("tok.der")},
                      &out),
                  0)
            << out;
        return ToBytes(JexTestKit::ReadFile(m_dir.File("tok.der")));
    }

private:
    // Holds msg.bin, serial, tsa.cnf, q.der and tok.der for this object. Every Token call rewrites
    // q.der and tok.der.
    JexTestKit::TempDir m_dir;
};

// A token of the kit's in-process TSA at a chosen time.
Bytes InProcessToken(std::int64_t genTime)
{
    // The OpensslTsa serves only to build a SHA-256 query over Message(). The kit's StampRequest
    // answers it with a full response at options.genTime, which lets tests place a token in the
    // past or the future.
    OpensslTsa tsa;
    JexTestKit::StampOptions options;
    options.genTime = genTime;
    JexTsp2Lib::TimeStampResponse response;
    response.Parse(JexTestKit::StampRequest(K(), tsa.Query("-sha256"), options));
    Bytes token;
    response.GetToken().Export(token, false);
    return token;
}

// The TSTInfo of a token signed anew by the given signers (certificate and
// key each), with extra certificates; stampFirst gives the first signer the
// token itself as a signature time-stamp.
Bytes Resign(const Bytes& token, const std::vector<std::pair<X509*, EVP_PKEY*>>& signers,
             const std::vector<X509*>& extra, bool stampFirst = false)
{
    // d2i advances p past the parsed bytes. If parsing fails, EXPECT_TRUE records the failure but
    // the function goes on with a null pointer.
    const unsigned char* p = token.data();
    CmsPtr original(d2i_CMS_ContentInfo(nullptr, &p, static_cast<long>(token.size())));
    EXPECT_TRUE(original);
    // The eContent octet string holds the original TSTInfo bytes. They are re-signed unchanged, so
    // imprint, genTime and serial stay those of the openssl token, and only the SignedData around
    // them changes.
    ASN1_OCTET_STRING** content = CMS_get0_content(original.get());
    EXPECT_TRUE(content && *content);
    // The stack is freed by FreeCertStack, which leaves its certificates alone, because they
    // belong to the caller's PKI objects.
    CertStackPtr certs(sk_X509_new_null());
    for (X509* cert : extra)
        sk_X509_push(certs.get(), cert);
    // With no signer and CMS_PARTIAL, CMS_sign returns an unfinished SignedData that already holds
    // the extra certificates. Signers are added below, and CMS_final completes it. CMS_BINARY
    // keeps the content bytes from being translated as text.
    CmsPtr cms(CMS_sign(nullptr, nullptr, certs.get(), nullptr, CMS_PARTIAL | CMS_BINARY));
    // Without this the eContentType would be plain data, and the result would not read as a
    // time-stamp token.
    EXPECT_EQ(CMS_set1_eContentType(cms.get(), OBJ_nid2obj(NID_id_smime_ct_TSTInfo)), 1);
    for (const auto& [cert, key] : signers) {
        // CMS_add1_signer also places the signer's certificate in the certificate set. CMS_CADES
        // adds an ESS signing-certificate-v2 attribute naming it. Because of this, a token
        // re-signed with no extra certificates still carries its signer.
        CMS_SignerInfo* si = CMS_add1_signer(cms.get(), cert, key, EVP_sha256(), CMS_BINARY | CMS_CADES);
        EXPECT_TRUE(si);
        // The signer is matched by certificate pointer against the first pair. The original token
        // bytes are then attached to it as an unsigned timeStampToken attribute, which gives the
        // "time-stamped TSA signer" case.
        if (stampFirst && si && cert == signers.front().first) {
            EXPECT_GT(CMS_unsigned_add1_attr_by_NID(si, NID_id_smime_aa_timeStampToken, V_ASN1_SEQUENCE, token.data(),
                                                    static_cast<int>(token.size())),
                      0);
        }
    }
    // A memory BIO over the TSTInfo bytes. CMS_final hashes them and, with no CMS_DETACHED, embeds
    // them, then computes every signature.
    BioPtr data(BIO_new_mem_buf(ASN1_STRING_get0_data(*content), ASN1_STRING_length(*content)));
    EXPECT_EQ(CMS_final(cms.get(), data.get(), nullptr, CMS_BINARY), 1);
    unsigned char* der = nullptr;
    // i2d allocates der when it is passed null. A length of zero or less leaves out empty, and the
    // buffer is freed only after the copy into out.
    const int len = i2d_CMS_ContentInfo(cms.get(), &der);
    Bytes out(der, der + (len > 0 ? len : 0));
    OPENSSL_free(der);
    return out;
}

// A chain policy over one PKI (root trusted, intermediate supplied), no
// revocation checks.
struct Trust {
    // The root goes into the trust store and the intermediate into the extra store, and the policy
    // points at both. The verifier points at the policy, so these are pointers into this object's
    // own fields. Any VerifierCades copied from `verifier` therefore depends on this Trust staying
    // alive, and Trust itself must not be copied.
    Trust(X509* root, X509* inter)
    {
        trust.AddCertificate(X509Certificate(root, 0));
        extra.AddCertificate(X509Certificate(inter, 0));
        policy.SetTrustStore(&trust);
        policy.SetExtraStore(&extra);
        policy.SetChainBuildMode(4);
        policy.SetRevocationOption(0);
        verifier.chainPolicy = &policy;
        // Whole-chain verification is the default. Rows that set cptDoNotVerify leave the chain
        // unchecked, so the key-usage check is seen alone.
        verifier.verifyOption = VerifierCms::cptVerifyWholeChain;
    }
    X509MemoryStore trust;
    X509MemoryStore extra;
    X509ChainPolicy policy;
    VerifierCades verifier;
};

// Verifiers are built from the address of the decoded token. Tests therefore declare the token
// before the verifier, so it outlives it.
JexTsp2Lib::TspTimeStamp Decode(const Bytes& der)
{
    JexTsp2Lib::TspTimeStamp token;
    token.Decode(der);
    return token;
}

Bytes Sha256(const Bytes& data)
{
    // The buffer is sized to the largest digest and then cut to the written length, 32 bytes for
    // SHA-256. If EVP_Digest fails, len stays 0 and the result is empty, which VerifyDigest
    // rejects with 102.
    Bytes out(EVP_MAX_MD_SIZE);
    unsigned len = 0;
    EVP_Digest(data.data(), data.size(), out.data(), &len, EVP_sha256(), nullptr);
    out.resize(len);
    return out;
}

// ---- tokens of the openssl command --------------------------------------

TEST(VerifierTimeStamp, OpensslTokenPassesAndHandsOutTimeAndChain)
{
    OpensslTsa tsa;
    // One TSA serves both digests. Each Token call overwrites q.der and tok.der, and the token is
    // decoded before the next iteration.
    for (const char* digest : {"-sha256", "-sha1"}) {
        const JexTsp2Lib::TspTimeStamp token = Decode(tsa.Token(digest));
        Trust trust(K().Cert("root"), K().Cert("inter"));
        VerifierTimeStamp verifier(&token);
        std::int64_t genTime = 0;
        X509Chain* chain = nullptr;
        // Verify writes genTime and hands out a new chain through the out-pointers. The caller
        // owns that chain, hence the unique_ptr right after.
        EXPECT_EQ(Outcome([&] { verifier.Verify(Message(), trust.verifier, &genTime, &chain); }), Failure{}) << digest;
        std::unique_ptr<X509Chain> owned(chain);
        EXPECT_EQ(genTime, token.GetGenTime());
        ASSERT_TRUE(owned) << digest;
        const std::vector<X509Certificate> certs = owned->GetCertificates();
        // Three certificates, ordered from the TSA's own to the trusted root, which front() and
        // back() confirm.
        ASSERT_EQ(certs.size(), 3u);
        EXPECT_EQ(certs.front(), X509Certificate(K().Cert("tsa"), 0));
        EXPECT_EQ(certs.back(), X509Certificate(K().Cert("root"), 0));
        // Without out-pointers too.
        EXPECT_EQ(Outcome([&] { verifier.Verify(Message(), trust.verifier, nullptr, nullptr); }), Failure{});
    }
}

TEST(VerifierTimeStamp, ImprintAndParameterFailures)
{
    OpensslTsa tsa;
    const JexTsp2Lib::TspTimeStamp token = Decode(tsa.Token());
    Trust trust(K().Cert("root"), K().Cert("inter"));
    VerifierTimeStamp verifier(&token);
    EXPECT_EQ(Outcome([&] { verifier.Verify(ToBytes("other content"), trust.verifier, nullptr, nullptr); }),
              (Failure{136, L"TimeStampAttribute - hash != stamp_hash"}));
    // An empty message is refused with 102 before any hash is taken. VerifyDigest refuses an empty
    // digest the same way, with its own detail.
    EXPECT_EQ(Outcome([&] { verifier.Verify({}, trust.verifier, nullptr, nullptr); }),
              (Failure{102, L"TimeStampAttribute - msg.IsEmpty()"}));
    EXPECT_EQ(Outcome([&] { verifier.VerifyDigest({}, trust.verifier, nullptr, nullptr); }),
              (Failure{102, L"TimeStampAttribute - hash.IsEmpty()"}));
    // The token's query used SHA-256, so the digest of the message passes on the digest form with
    // no hashing by the verifier.
    EXPECT_EQ(Outcome([&] { verifier.VerifyDigest(Sha256(Message()), trust.verifier, nullptr, nullptr); }), Failure{});
    // A digest one byte short is no match either.
    Bytes shorter = Sha256(Message());
    // 31 bytes instead of 32: a wrong length is not a parameter failure (102) but a mismatch
    // (136), so only an empty digest is refused early.
    shorter.pop_back();
    EXPECT_EQ(Outcome([&] { verifier.VerifyDigest(shorter, trust.verifier, nullptr, nullptr); }).code, 136);

    // After Reset the verifier holds no token. Both forms then throw 101 before the message or
    // digest is looked at.
    verifier.Reset();
    EXPECT_EQ(verifier.GetTimeStamp(), nullptr);
    EXPECT_EQ(Outcome([&] { verifier.Verify(Message(), trust.verifier, nullptr, nullptr); }),
              (Failure{101, L"_timestamp == NULL"}));
    EXPECT_EQ(Outcome([&] { verifier.VerifyDigest(Sha256(Message()), trust.verifier, nullptr, nullptr); }),
              (Failure{101, L"_timestamp == NULL"}));
}

// ---- the time comparison --------------------------------------------------

TEST(VerifierTimeStamp, TokenTimeAgainstTheVerifyTime)
{
    const std::int64_t now = K().Now();
    const JexTsp2Lib::TspTimeStamp token = Decode(InProcessToken(now - 600));
    const Failure late{158, L""};
    struct Case {
        std::int64_t verifyTime;
        int compareTime;
        Failure expected;
    };
    // The token's time is now-600. A verify time equal to it passes, while one second earlier
    // fails with 158 as long as compareTime is 1. compareTime 0 drops the comparison, and
    // verifyTime 0 stands for now, which is after the token.
    const std::vector<Case> cases = {
        {now - 600, 1, {}}, {now - 601, 1, late}, {now - 601, 0, {}}, {0, 1, {}},  // now
    };
    for (const Case& c : cases) {
        Trust trust(K().Cert("root"), K().Cert("inter"));
        trust.verifier.verifyTime = c.verifyTime;
        trust.verifier.compareTime = c.compareTime;
        VerifierTimeStamp verifier(&token);
        std::int64_t genTime = 0;
        EXPECT_EQ(Outcome([&] { verifier.Verify(Message(), trust.verifier, &genTime, nullptr); }), c.expected)
            << c.verifyTime << " compare " << c.compareTime;
        // genTime is only handed out on success, so only those rows check it against now-600.
        if (c.expected == Failure{}) {
            EXPECT_EQ(genTime, now - 600);
        }
    }
}

TEST(VerifierTimeStamp, FutureTokenPassesOnlyWithTheComparisonOff)
{
    // 7200 seconds past the kit's now. With the verify time Trust leaves in place, the token is
    // later than it and fails 158. Clearing compareTime alone makes the same verifier pass.
    const JexTsp2Lib::TspTimeStamp token = Decode(InProcessToken(K().Now() + 7200));
    Trust trust(K().Cert("root"), K().Cert("inter"));
    VerifierTimeStamp verifier(&token);
    EXPECT_EQ(Outcome([&] { verifier.Verify(Message(), trust.verifier, nullptr, nullptr); }), (Failure{158, L""}));
    trust.verifier.compareTime = 0;
    EXPECT_EQ(Outcome([&] { verifier.Verify(Message(), trust.verifier, nullptr, nullptr); }), Failure{});
}

// ---- tokens signed in code ------------------------------------------------

TEST(VerifierTimeStamp, TsaWithoutTheTimeStampingUsage)
{
    OpensslTsa tsa;
    const Bytes original = tsa.Token();
    struct Case {
        const char* name;
        std::string eku;
        bool sameMessage;
        std::int32_t verifyOption;
        Failure expected;
    };
    // The usage test reads the list only; the chain, checked with option 2
    // for time-stamp signing, wants the usage critical and alone.
    const std::int32_t noChain = VerifierCms::cptDoNotVerify;
    const std::int32_t wholeChain = VerifierCms::cptVerifyWholeChain;
    const std::vector<Case> cases = {
        {"no usage", "", true, noChain, {145, L""}},
        {"e-mail only", "emailProtection", true, noChain, {145, L""}},
        {"time-stamping among others", "emailProtection,timeStamping", true, noChain, {}},
        {"time-stamping alone, critical", "critical,timeStamping", true, wholeChain, {}},
        // Both checks run; the first failure is the one raised.
        {"no usage, other message", "", false, noChain, {136, L"TimeStampAttribute - hash != stamp_hash"}},
    };
    for (const Case& c : cases) {
        // A fresh root, intermediate and TSA leaf whose extended key usage is c.eku, so the usage
        // varies per row while the TSTInfo stays the same.
        const chainfx::ThreeLevels pki(c.eku);
        const JexTsp2Lib::TspTimeStamp token =
            Decode(Resign(original, {{pki.leaf.get(), pki.leafKey.get()}}, {pki.inter.get()}));
        Trust trust(pki.root.get(), pki.inter.get());
        // Rows with a usage the chain check would refuse use cptDoNotVerify, so the outcome shows
        // the verifier's own usage test and not the chain's.
        trust.verifier.verifyOption = c.verifyOption;
        VerifierTimeStamp verifier(&token);
        // A different message makes the imprint check fail too, which shows the order in which the
        // two failures are raised.
        const Bytes msg = c.sameMessage ? Message() : ToBytes("something else");
        EXPECT_EQ(Outcome([&] { verifier.Verify(msg, trust.verifier, nullptr, nullptr); }), c.expected) << c.name;
    }
}

TEST(VerifierTimeStamp, TokenStructureFailuresComeAfterTheHeldOnes)
{
    OpensslTsa tsa;
    const Bytes original = tsa.Token();
    const chainfx::ThreeLevels pki("critical,timeStamping");
    const std::pair<X509*, EVP_PKEY*> leaf{pki.leaf.get(), pki.leafKey.get()};
    const std::pair<X509*, EVP_PKEY*> inter{pki.inter.get(), pki.interKey.get()};
    struct Case {
        const char* name;
        Bytes token;
        Bytes message;
        Failure expected;
    };
    // 114 with this detail is raised only when the imprint matches. With another message the same
    // two-signer token gives 136, so the signer count is checked after the imprint.
    const Failure twoSigners{114, L"Tsa Signers count > 1"};
    const std::vector<Case> cases = {
        {"two signers", Resign(original, {leaf, inter}, {}), Message(), twoSigners},
        {"two signers, other message",
         Resign(original, {leaf, inter}, {}),
         ToBytes("other"),
         {136, L"TimeStampAttribute - hash != stamp_hash"}},
        {"time-stamped TSA signer",
         Resign(original, {leaf}, {pki.inter.get()}, true),
         Message(),
         {114, L"tsa_signer.GetSignatureTimeStamps() > 0"}},
    };
    // Each row gets its own Trust and verifier, so nothing from a previous row's run can affect
    // the next.
    for (const Case& c : cases) {
        const JexTsp2Lib::TspTimeStamp token = Decode(c.token);
        Trust trust(pki.root.get(), pki.inter.get());
        VerifierTimeStamp verifier(&token);
        X509Chain* chain = nullptr;
        EXPECT_EQ(Outcome([&] { verifier.Verify(c.message, trust.verifier, nullptr, &chain); }), c.expected) << c.name;
        // Nothing was built: the out-value is set to null before anything else.
        EXPECT_EQ(chain, nullptr) << c.name;
    }
}

class VerifierTimeStampLog : public verifytest::RecordedLog {
protected:
    // The fixture records the library's log per test. Only error lines of the time-stamp
    // verifier's channel are compared here.
    static std::vector<std::wstring> ErrorLines() { return ErrorLinesOf(L"JexCrypt2.VerifierTimeStamp"); }
};

TEST_F(VerifierTimeStampLog, ImprintFailureIsRaisedAfterTheUsageCheckHasRun)
{
    OpensslTsa tsa;
    // The leaf has no extended key usage, and the chain is left unchecked below, so the usage
    // check fails on its own.
    const chainfx::ThreeLevels pki;  // no extended key usage
    const JexTsp2Lib::TspTimeStamp token =
        Decode(Resign(tsa.Token(), {{pki.leaf.get(), pki.leafKey.get()}}, {pki.inter.get()}));
    Trust trust(pki.root.get(), pki.inter.get());
    trust.verifier.verifyOption = VerifierCms::cptDoNotVerify;
    {
        VerifierTimeStamp verifier(&token);
        EXPECT_EQ(Outcome([&] { verifier.Verify(ToBytes("other"), trust.verifier, nullptr, nullptr); }),
                  (Failure{136, L"TimeStampAttribute - hash != stamp_hash"}));
    }
    // Both error lines are logged, the imprint one first, yet the exception carries the imprint
    // failure (136). So the usage check runs even when the imprint already failed, and the imprint
    // failure is the one thrown.
    EXPECT_EQ(ErrorLines(),
              (std::vector<std::wstring>{L"VerifyDigest: hash != stamp_hash", L"VerifyDigest: tsa_cert error"}));
}

// The ESS signing-certificate check on a token's signer, on both roads of
// the verifier: every such attribute the signer carries (version 1 and 2)
// must name its certificate by its first identifier, an issuerSerial by the
// issuer's one name and the serial, as the time-stamp library and OpenSSL
// read them; otherwise 144. Beside each token, `openssl cms -verify -cades`
// on the same bytes, with the kit's root as anchor.
TEST_F(VerifierTimeStampLog, SigningCertificateAttributesNameTheSigner)
{
    using JexTestKit::EssSigningCert;
    using JexTestKit::EssV1;
    using JexTestKit::EssV2;
    using JexTestKit::SignedAttribute;
    using JexTestKit::TokenSigning;
    // Another certificate of the TSA's key. The two twin cases use it as the signer.
    const JexTestKit::X509Ptr twin = JexTestKit::TsaTwin(K());
    ASSERT_TRUE(twin);
    X509* tsa = K().Cert("tsa");
    X509* other = K().Cert("leaf_p256");
    // A version-2 attribute given as raw bytes. Its row expects the "cannot be read" refusal.
    const SignedAttribute noIdentifier{NID_id_smime_aa_signingCertificateV2, {0x30, 0x02, 0x30, 0x00}};
    const std::wstring issuer = L"VerifySigningCert: Certificate issuer does not match the signing certificate.";
    const std::wstring v2Other =
        L"VerifySigningCert: Signing certificate V2 attribute does not match the signing certificate.";
    const std::wstring v2Unreadable = L"VerifySigningCert: Signing certificate V2 attribute cannot be read.";
    struct Case {
        std::string name;
        TokenSigning how;
        std::wstring refusal;  // the error line of the refusal (144); empty: accepted
    };
    std::vector<Case> cases;
    // Every row runs twice, with the signer identified by issuer and serial and by key identifier,
    // and the row name is prefixed to tell the two apart.
    for (const bool keyId : {false, true}) {
        const std::string form = keyId ? "key identifier: " : "issuer and serial: ";
        auto signing = [&](std::vector<SignedAttribute> attributes) {
            return TokenSigning{.keyIdentifier = keyId, .attributes = std::move(attributes)};
        };
        const std::vector<Case> rows = {
            {"v1", signing({EssV1(tsa, tsa)}), L""},
            {"v2", signing({EssV2(nullptr, tsa, tsa)}), L""},
            {"v1 and v2", signing({EssV1(tsa, tsa), EssV2(EVP_sha384(), tsa, tsa)}), L""},
            {"v2 names another by SHA-256", signing({EssV1(tsa, tsa), EssV2(EVP_sha256(), other)}), v2Other},
            {"v2 names another by MD5", signing({EssV1(tsa, tsa), EssV2(EVP_md5(), other)}), v2Other},
            {"v2 without identifier", signing({EssV1(tsa, tsa), noIdentifier}), v2Unreadable},
            {"v1 with the issuer twice", signing({EssSigningCert(1, nullptr, tsa, tsa, 2)}), issuer},
            {"v2 with the issuer twice", signing({EssSigningCert(2, nullptr, tsa, tsa, 2)}), issuer},
            {"v1, v2 with the issuer twice", signing({EssV1(tsa), EssSigningCert(2, nullptr, tsa, tsa, 2)}), v2Other},
        };
        for (const Case& row : rows)
            cases.push_back({form + row.name, row.how, row.refusal});
    }
    // Another certificate of the TSA's key is the signer: named by issuer
    // and serial, or carried first under the key identifier (both the
    // verifier and OpenSSL take the first that fits). Version 1 names it,
    // version 2 the TSA's own.
    cases.push_back({"issuer and serial: twin signs, v2 names the TSA's",
                     {.signerCert = twin.get(), .attributes = {EssV1(twin.get(), twin.get()), EssV2(nullptr, tsa)}},
                     v2Other});
    cases.push_back(
        {"key identifier: twin carried first, v2 names the TSA's",
         {.keyIdentifier = true, .planted = twin.get(), .attributes = {EssV1(twin.get()), EssV2(nullptr, tsa)}},
         v2Other});

    const Bytes message = ToBytes(JexTestKit::kStampedMessage);
    JexTestKit::TempDir dir;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Bytes der = JexTestKit::SignedTstInfo(K(), c.how);
        ASSERT_FALSE(der.empty());
        const JexTsp2Lib::TspTimeStamp token = Decode(der);
        // Refusals carry code 144 with empty detail. The wording is checked through the log
        // instead.
        const Failure expected = c.refusal.empty() ? Failure{} : Failure{144, L""};
        // Two identical error lines, one for each of the two Verify forms run below.
        const std::vector<std::wstring> lines =
            c.refusal.empty() ? std::vector<std::wstring>{} : std::vector<std::wstring>{c.refusal, c.refusal};
        // Clears lines from the previous row, so each row's comparison sees only its own two runs.
        JexTestHost::Host::Instance().Reset();
        {
            Trust trust(K().Cert("root"), K().Cert("inter"));
            VerifierTimeStamp verifier(&token);
            EXPECT_EQ(Outcome([&] { verifier.Verify(message, trust.verifier, nullptr, nullptr); }), expected);
            // The copy keeps the pointers into trust, which is why trust stays in scope. The CAdES
            // form takes verifyTime as given, so it is set just after the token's time.
            VerifierCades atTime = trust.verifier;
            atTime.verifyTime = token.GetGenTime() + 60;
            ValidationDataStore store;
            std::shared_ptr<const X509Chain> chain;
            EXPECT_EQ(Outcome([&] { verifier.Verify(message, atTime, &store, chain); }), expected);
        }
        // The signing-certificate refusals are logged on the signer-info channel, not the
        // time-stamp verifier's.
        EXPECT_EQ(ErrorLinesOf(L"JexCrypt2.SignedCades.SignerInfo"), lines);

        JexTestKit::WriteFile(dir.File("token.der"), std::string(der.begin(), der.end()));
        std::string out;
        // The command's exit code must be 0 exactly for the accepted rows, so OpenSSL and the
        // verifier agree on every case.
        EXPECT_EQ(JexTestKit::RunOpenssl({"cms", "-verify", "-cades", "-binary", "-inform", "DER", "-in",
                                          dir.File("token.der"), "-out", dir.File("tstinfo.der"), "-CAfile",
                                          K().Path("root.crt.pem").string(), "-purpose", "timestampsign"},
                                         &out) == 0,
                  c.refusal.empty())
            << out;
    }
}

TEST(VerifierTimeStamp, ChainIsHandedOutAfterAFailedSignature)
{
    OpensslTsa tsa;
    const chainfx::ThreeLevels pki("critical,timeStamping");
    Bytes der = Resign(tsa.Token(), {{pki.leaf.get(), pki.leafKey.get()}}, {pki.inter.get()});
    // The signature value closes the token: change its last byte.
    der.back() ^= 0x01;
    const JexTsp2Lib::TspTimeStamp token = Decode(der);
    Trust trust(pki.root.get(), pki.inter.get());
    VerifierTimeStamp verifier(&token);
    X509Chain* chain = nullptr;
    // Verify throws, yet chain is still set. The chain is therefore built and handed out before
    // the signature failure is raised.
    const Failure failure = Outcome([&] { verifier.Verify(Message(), trust.verifier, nullptr, &chain); });
    std::unique_ptr<X509Chain> owned(chain);
    // The broken signature is the failure raised.
    EXPECT_EQ(failure, (Failure{140, L""}));
    ASSERT_TRUE(owned);
    // The chain is complete, three certificates, even though the signature is broken.
    EXPECT_EQ(owned->GetCertificates().size(), 3u);

    // A failure found before the signature is raised ahead of it, and the
    // chain still comes out.
    X509Chain* second = nullptr;
    // A fresh out-pointer, so a non-null result can only come from this second run.
    EXPECT_EQ(Outcome([&] { verifier.Verify(ToBytes("other"), trust.verifier, nullptr, &second); }),
              (Failure{136, L"TimeStampAttribute - hash != stamp_hash"}));
    std::unique_ptr<X509Chain> ownedSecond(second);
    EXPECT_TRUE(ownedSecond);
}

// The shared-chain form hands out the chain the verification built, with
// the same certificates as the copying form, on success and after a failed
// TSA signature alike; a later run replaces it.
TEST(VerifierTimeStamp, SharedChainMatchesTheCopiedOne)
{
    OpensslTsa tsa;
    const chainfx::ThreeLevels pki("critical,timeStamping");
    const Bytes good = Resign(tsa.Token(), {{pki.leaf.get(), pki.leafKey.get()}}, {pki.inter.get()});
    Bytes broken = good;
    broken.back() ^= 0x01;  // the signature value closes the token
    struct Case {
        const char* name;
        const Bytes& der;
        Failure failure;
    };
    // Each Case holds a reference to good or broken, both of which live for the whole test.
    const Case cases[] = {{"valid", good, Failure{}}, {"broken signature", broken, Failure{140, L""}}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const JexTsp2Lib::TspTimeStamp token = Decode(c.der);
        Trust trust(pki.root.get(), pki.inter.get());
        VerifierTimeStamp verifier(&token);
        X509Chain* copied = nullptr;
        EXPECT_EQ(Outcome([&] { verifier.Verify(Message(), trust.verifier, nullptr, &copied); }), c.failure);
        const std::unique_ptr<X509Chain> owned(copied);
        std::shared_ptr<const X509Chain> shared;
        std::int64_t genTime = 0;
        // The shared form also writes genTime, and raises the same failure as the copying form.
        EXPECT_EQ(Outcome([&] { verifier.Verify(Message(), trust.verifier, &genTime, shared); }), c.failure);
        EXPECT_EQ(genTime, token.GetGenTime());
        ASSERT_TRUE(owned);
        ASSERT_TRUE(shared);
        EXPECT_EQ(shared->GetCertificates(), owned->GetCertificates());

        // The CAdES form takes the options' time as it is.
        VerifierCades atTime = trust.verifier;
        atTime.verifyTime = token.GetGenTime() + 60;
        ValidationDataStore store;
        // Seeded with the previous chain. EXPECT_NE below shows the run replaced it with a new
        // object rather than keeping the old one.
        std::shared_ptr<const X509Chain> cades = shared;
        EXPECT_EQ(Outcome([&] { verifier.Verify(Message(), atTime, &store, cades); }), c.failure);
        ASSERT_TRUE(cades);
        EXPECT_NE(cades, shared);
        EXPECT_EQ(cades->GetCertificates(), owned->GetCertificates());
    }
}

// A token that carries an attribute certificate verifies as the same token
// without it, in both verifier forms: the certificate is left out of what is
// verified.
TEST(VerifierTimeStamp, AttributeCertificateOfTheTokenIsLeftOut)
{
    OpensslTsa tsa;
    const Bytes plain = tsa.Token();
    // Adds one [2] entry to the token's certificate set. The signature does not cover that set, so
    // the token still verifies.
    const Bytes withAttr = WithAttributeCertificate(plain);
    SignedCades2 asMessage;
    asMessage.Decode(withAttr);
    // A plain decode keeps the attribute certificate, which shows the bytes really carry one.
    ASSERT_EQ(asMessage.GetAttributeCertificates().size(), 1u);

    const JexTsp2Lib::TspTimeStamp token = Decode(withAttr);
    Trust trust(K().Cert("root"), K().Cert("inter"));
    VerifierTimeStamp verifier(&token);
    std::shared_ptr<const X509Chain> chain;
    std::int64_t genTime = 0;
    EXPECT_EQ(Outcome([&] { verifier.Verify(Message(), trust.verifier, &genTime, chain); }), Failure{});
    ASSERT_TRUE(chain);
    EXPECT_EQ(chain->GetCertificates().size(), 3u);

    VerifierCades atTime = trust.verifier;
    atTime.verifyTime = token.GetGenTime() + 60;
    ValidationDataStore store;
    EXPECT_EQ(Outcome([&] { verifier.Verify(Message(), atTime, &store, chain); }), Failure{});
    SignedCades2 read;
    // DecodeToken gives the message the CAdES form verifies. It has no attribute certificate but
    // as many certificates as the plain decode, so only the attribute certificate is dropped.
    verifier.DecodeToken(read);
    EXPECT_TRUE(read.GetAttributeCertificates().empty());
    EXPECT_EQ(read.GetCertificates().size(), asMessage.GetCertificates().size());
}

}  // namespace

namespace {

// A token read as a message for the CAdES verification reads as a decode of
// its bytes would; one that carries no certificate but its TSA's shares the
// certificate the token decoded, and verifies.
TEST(VerifierTimeStamp, TokenReadAsMessageSharesTheTsaCertificate)
{
    OpensslTsa tsa;
    const Bytes original = tsa.Token();
    const chainfx::ThreeLevels pki("critical,timeStamping");
    struct Case {
        const char* name;
        std::vector<X509*> extra;
        bool shared;
    };
    // Without extra certificates the set holds only the signer's own, which CMS_add1_signer put
    // there. With the intermediate there are two, and sharing is not checked.
    const Case cases[] = {{"TSA certificate only", {}, true}, {"with the intermediate", {pki.inter.get()}, false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Bytes der = Resign(original, {{pki.leaf.get(), pki.leafKey.get()}}, c.extra);
        const JexTsp2Lib::TspTimeStamp token = Decode(der);
        VerifierTimeStamp verifier(&token);
        SignedCades2 read;
        verifier.DecodeToken(read);
        SignedCades2 decoded;
        decoded.Decode(der);
        // The token read through the verifier encodes exactly as a decode of its bytes does.
        EXPECT_EQ(read.Encode(), decoded.Encode());
        // The extra certificates plus the signer's own, which CMS_add1_signer added.
        EXPECT_EQ(read.GetCertificates().size(), c.extra.size() + 1);
        EXPECT_EQ(read.GetDecodedUnsignedAttributes(read.GetSigner(0)->GetCmsSignerInfo()),
                  decoded.GetDecodedUnsignedAttributes(decoded.GetSigner(0)->GetCmsSignerInfo()));
        ASSERT_EQ(read.GetSignerCount(), 1u);
        ASSERT_NE(token.GetToken().GetTsaCertificate(), nullptr);
        // Pointer equality: with only the TSA's certificate, the signer certificate is the very
        // X509 object the token decoded, not a copy of it.
        if (c.shared) {
            EXPECT_EQ(read.GetSigner(0)->GetSignerCertificate().GetX509(),
                      token.GetToken().GetTsaCertificate()->GetX509());
        }

        Trust trust(pki.root.get(), pki.inter.get());
        VerifierCades atTime = trust.verifier;
        // The CAdES form uses this time as given, one minute after the token's time.
        atTime.verifyTime = token.GetGenTime() + 60;
        ValidationDataStore store;
        std::shared_ptr<const X509Chain> chain;
        EXPECT_EQ(Outcome([&] { verifier.Verify(Message(), atTime, &store, chain); }), Failure{});
        ASSERT_TRUE(chain);
        EXPECT_EQ(chain->GetCertificates().size(), 3u);
    }
}

}  // namespace
