// Time-stamp tokens, responses, requests and the client, against tokens of
// the kit's TSA, of an in-process TSA and of the openssl command.
#include "tsp/src/TimeStampRequest.h"
#include "tsp/src/TimeStampToken.h"
#include "tsp/src/TspException.h"

#include "certcore/Owners.h"
#include "testkit/JexTestKit.h"
#include "testkit/SignedTokens.h"
#include "log/JexClock.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <thread>
#include <utility>

#include <openssl/cms.h>
#include <openssl/sha.h>
#include <openssl/ts.h>
#include <openssl/x509v3.h>

namespace {

using namespace JexTsp2Lib;
using JexTestKit::Kit;

// Every test reads its certificates, keys, token files and times through this one kit instance.
const JexTestKit::Kit& K()
{
    return Kit::Instance();
}

// The 32-byte SHA-256 of the kit's stamped message; DecodesKitTokenIntoFields checks that tst_1
// carries exactly this as its imprint.
std::vector<unsigned char> MessageHash()
{
    std::vector<unsigned char> h(SHA256_DIGEST_LENGTH);
    SHA256(reinterpret_cast<const unsigned char*>(JexTestKit::kStampedMessage),
           std::strlen(JexTestKit::kStampedMessage), h.data());
    return h;
}

// Lowercase, two digits per byte; the openssl command gets the message hash in this form as its
// -digest argument.
std::string Hex(const std::vector<unsigned char>& bytes)
{
    static const char d[] = "0123456789abcdef";
    std::string s;
    for (unsigned char b : bytes) {
        s += d[b >> 4];
        s += d[b & 15];
    }
    return s;
}

// The stream is a temporary, so it is flushed and closed at the end of the statement, before any
// command reads the file.
void WriteFile(const std::filesystem::path& p, const std::vector<unsigned char>& bytes)
{
    std::ofstream(p, std::ios::binary)
        .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

// A file that cannot be opened gives an empty vector rather than an error.
std::vector<unsigned char> ReadFile(const std::filesystem::path& p)
{
    std::ifstream in(p, std::ios::binary);
    return std::vector<unsigned char>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Returns 0 when f returns normally; an exception that is not a TspException passes through and
// fails the test.
int CodeOf(const std::function<void()>& f)
{
    try {
        f();
    } catch (const TspException& e) {
        return e.GetCode();
    }
    return 0;
}

// Freezes the library's clock for one test.
struct FrozenClock {
    // The destructor unfreezes on every exit from the test body, including an ASSERT that returns
    // early.
    explicit FrozenClock(std::int64_t t) { jex::Clock::Freeze(t); }
    ~FrozenClock() { jex::Clock::Unfreeze(); }
};

// A one-element anchor list holding the kit's certificate of that name.
std::vector<TspCertificate> Anchors(const char* name)
{
    std::vector<TspCertificate> v(1);
    v[0].ImportX509(K().Cert(name));
    return v;
}

// Only the imprint is set, so nonce, policy and certReq keep their defaults and Verify checks
// nothing beyond the imprint and the time.
TimeStampRequest RequestFor(const std::vector<unsigned char>& hash)
{
    TimeStampRequest r;
    r.messageImprint.hashAlgorithm = tspHashSHA256;
    r.messageImprint.hashedMessage = hash;
    return r;
}

TEST(TimeStampToken, DecodesKitTokenIntoFields)
{
    TspTimeStamp stamp;
    stamp.Decode(K().ReadFile("tst_1.der"));
    const TimeStampToken& t = stamp.GetToken();
    EXPECT_EQ(t.GetVersion(), 1);
    EXPECT_EQ(t.GetGenTime(), K().TokenTime(1));
    EXPECT_EQ(stamp.GetGenTime(), K().TokenTime(1));
    EXPECT_EQ(t.GetPolicy(), "1.3.6.1.4.1.51871.99.1");
    // The kit's TSA uses the generation time as the serial number, so the decimal text equals the
    // time.
    EXPECT_EQ(t.GetSerialNumber().ToDecimal(), std::to_string(K().TokenTime(1)));
    // This token has no nonce, which shows as a buffer of length 0.
    EXPECT_EQ(t.GetNonce().length, 0u);
    EXPECT_EQ(stamp.GetMessageImprint().hashAlgorithm, tspHashSHA256);
    EXPECT_EQ(stamp.GetMessageImprint().hashedMessage, MessageHash());
    ASSERT_NE(stamp.GetTsaCertificate(), nullptr);
    EXPECT_EQ(stamp.GetTsaCertificate()->GetSubject().commonName, L"Jex Test TSA");
    std::vector<unsigned char> out;
    // Exporting with false returns the decoded bytes unchanged.
    stamp.Export(out, false);
    EXPECT_EQ(out, K().ReadFile("tst_1.der"));

    // The copy is taken before Clear and keeps its values afterwards, so clearing one stamp does
    // not touch the other.
    TspTimeStamp copy(stamp);
    stamp.Clear();
    EXPECT_EQ(copy.GetGenTime(), K().TokenTime(1));
    // A cleared stamp has nothing to export and throws 107.
    EXPECT_EQ(CodeOf([&] { stamp.Export(out, false); }), 107);
}

TEST(TimeStampToken, BadInputCodes)
{
    TspTimeStamp stamp;
    // Null input with length zero is code 107, while well-formed DER that is no token is 119.
    EXPECT_EQ(CodeOf([&] { stamp.Decode(nullptr, 0); }), 107);
    const std::vector<unsigned char> junk = {0x30, 0x03, 0x02, 0x01, 0x01};
    EXPECT_EQ(CodeOf([&] { stamp.Decode(junk); }), 119);
    // A CMS message that is not a token: the TSA certificate alone as
    // certificate-only signed data has no TSTInfo.
    TimeStampResponse resp;
    // An empty response is 116, but junk bytes are 107, which is a different code from the one the
    // token decoder gives for the same bytes.
    EXPECT_EQ(CodeOf([&] { resp.Parse({}); }), 116);
    EXPECT_EQ(CodeOf([&] { resp.Parse(junk); }), 107);
    // The cast picks the OID overload over the enum overload.
    EXPECT_EQ(CodeOf([&] { TspHash(static_cast<const char*>(nullptr)); }), 102);
    // An OID missing from the library's table is refused with 112, even though it is well formed.
    EXPECT_EQ(CodeOf([&] { TspHash("1.2.840.113549.2.5"); }), 112);
    EXPECT_EQ(TspHash("2.16.840.1.101.3.4.2.3"), tspHashSHA512);
    // The enum overload returns null for none instead of throwing.
    EXPECT_EQ(TspHash(tspHashNone), nullptr);
    EXPECT_EQ(TspHashName(tspHashSHA224), "SHA224");
}

TEST(TimeStampResponse, GrantedAndRejected)
{
    TimeStampResponse granted;
    granted.Parse(K().ReadFile("tsr_2.der"));
    EXPECT_EQ(granted.GetStatus(), 0);
    EXPECT_EQ(granted.GetToken().GetGenTime(), K().TokenTime(2));
    // The description lists the status and then a failure entry, which names bit 0 even for a
    // granted response.
    EXPECT_EQ(granted.GetStatusDescription(), "0:PKIS_granted, 0: PKIFI_badAlg, ");

    TimeStampResponse rejected;
    rejected.Parse(K().ReadFile("tsr_rejected.der"));
    EXPECT_EQ(rejected.GetStatus(), 2);
    // A rejection without failure bits reports failure info 0, and the status text still mentions
    // the failure info.
    EXPECT_EQ(rejected.GetFailureInfo(), 0);
    EXPECT_TRUE(rejected.GetToken().IsEmpty());
    EXPECT_NE(rejected.GetStatusText().find("Failure info"), std::string::npos) << rejected.GetStatusText();
    // rfind at position 0 returns 0 only when the text starts with the given prefix.
    EXPECT_EQ(rejected.GetStatusDescription().rfind("2:PKIS_rejection, 0: PKIFI_badAlg, ", 0), 0u);
}

// Builds a response with only a status and failure bits.
std::vector<unsigned char> StatusOnlyResponse(long status, std::initializer_list<int> bits)
{
    TS_RESP* resp = TS_RESP_new();
    TS_STATUS_INFO* si = TS_STATUS_INFO_new();
    // The status getter returns a const pointer, so the cast is needed to set the value in place.
    ASN1_INTEGER_set(const_cast<ASN1_INTEGER*>(TS_STATUS_INFO_get0_status(si)), status);
    // When failure bits are given, the response is written out by hand as DER instead of through
    // TS_RESP.
    if (bits.size() > 0) {
        ASN1_BIT_STRING* fi = ASN1_BIT_STRING_new();
        for (int b : bits)
            ASN1_BIT_STRING_set_bit(fi, b, 1);
        // No setter for the failure info: the status info is rebuilt in DER.
        unsigned char* der = nullptr;
        // This encodes the status info with only its status inside.
        const int siLen = i2d_TS_STATUS_INFO(si, &der);
        std::vector<unsigned char> body(der, der + siLen);
        OPENSSL_free(der);
        unsigned char* fder = nullptr;
        const int fLen = i2d_ASN1_BIT_STRING(fi, &fder);
        body.insert(body.end(), fder, fder + fLen);
        OPENSSL_free(fder);
        ASN1_BIT_STRING_free(fi);
        // Re-wrap: SEQUENCE { status, failInfo } inside SEQUENCE { statusInfo }.
        std::vector<unsigned char> inner(body.begin() + 2, body.end());
        // The inner SEQUENCE holds the status and the failure bit string.
        std::vector<unsigned char> statusInfo = {0x30, static_cast<unsigned char>(inner.size())};
        statusInfo.insert(statusInfo.end(), inner.begin(), inner.end());
        // The outer SEQUENCE is a response made of the status info alone, with no token.
        std::vector<unsigned char> out = {0x30, static_cast<unsigned char>(statusInfo.size())};
        out.insert(out.end(), statusInfo.begin(), statusInfo.end());
        // In this branch resp is only freed and never encoded.
        TS_STATUS_INFO_free(si);
        TS_RESP_free(resp);
        return out;
    }
    TS_RESP_set_status_info(resp, si);
    TS_STATUS_INFO_free(si);
    unsigned char* der = nullptr;
    const int len = i2d_TS_RESP(resp, &der);
    std::vector<unsigned char> out(der, der + len);
    OPENSSL_free(der);
    TS_RESP_free(resp);
    return out;
}

TEST(TimeStampResponse, StatusAndFailureTable)
{
    struct Case {
        long status;
        std::initializer_list<int> bits;
        int code;
        int failure;
    };
    // Expected results per case: bits {0, 2} give failure 0, {2} gives 2, {25} gives 25, a lone
    // bit 3 is code 117, status 6 is 117, and status 3 without bits parses with failure 0.
    const Case cases[] = {
        {2, {0, 2}, 0, 0},                                      // lowest listed bit wins
        {2, {2}, 0, 2},    {2, {25}, 0, 25}, {2, {3}, 117, 0},  // no listed bit
        {6, {}, 117, 0},                                        // status outside 0..5
        {3, {}, 0, 0},
    };
    for (const auto& c : cases) {
        TimeStampResponse r;
        EXPECT_EQ(CodeOf([&] { r.Parse(StatusOnlyResponse(c.status, c.bits)); }), c.code) << c.status;
        // The failure info is only read when parsing succeeded.
        if (c.code == 0)
            EXPECT_EQ(r.GetFailureInfo(), c.failure) << c.status;
    }
    TimeStampResponse r;
    // This checks that the description names the failure bit 2 just as it names bit 0 for the
    // kit's responses.
    r.Parse(StatusOnlyResponse(2, {2}));
    EXPECT_EQ(r.GetStatusDescription().rfind("2:PKIS_rejection, 2: PKIFI_badRequest, ", 0), 0u)
        << r.GetStatusDescription();
}

TEST(TimeStampToken, VerifyTimeWindowWithFrozenClock)
{
    TimeStampToken t;
    const auto der = K().ReadFile("tst_1.der");
    t.Decode(der.data(), static_cast<std::uint32_t>(der.size()));
    const TimeStampRequest req = RequestFor(MessageHash());
    const std::int64_t gen = K().TokenTime(1);
    // Offsets from the token's time: up to 300 seconds either way passes, and 301 either way is
    // code 111. So the window is symmetric and inclusive at 300.
    const std::pair<std::int64_t, int> cases[] = {{0, 0}, {300, 0}, {-300, 0}, {301, 111}, {-301, 111}};
    for (const auto& [offset, code] : cases) {
        // Each pass freezes the clock anew and unfreezes it at the end of the iteration.
        FrozenClock clock(gen + offset);
        EXPECT_EQ(CodeOf([&] { t.Verify(req); }), code) << offset;
    }
}

TEST(TimeStampToken, VerifyAgainstRequestFields)
{
    TimeStampToken t;
    const auto der = K().ReadFile("tst_2.der");
    t.Decode(der.data(), static_cast<std::uint32_t>(der.size()));
    // With the clock at the token's own time the window always passes, so each code below comes
    // from a request field alone.
    FrozenClock clock(K().TokenTime(2));

    // A different hash value gives 108.
    TimeStampRequest wrongHash = RequestFor(std::vector<unsigned char>(32, 0xab));
    EXPECT_EQ(CodeOf([&] { t.Verify(wrongHash); }), 108);
    TimeStampRequest wrongAlg = RequestFor(MessageHash());
    // The hash bytes match but the algorithm does not, which still gives 108.
    wrongAlg.messageImprint.hashAlgorithm = tspHashSHA512;
    EXPECT_EQ(CodeOf([&] { t.Verify(wrongAlg); }), 108);
    TimeStampRequest withNonce = RequestFor(MessageHash());
    // The request now carries a nonce that this token does not echo, giving 109.
    withNonce.GenerateNonce();
    EXPECT_EQ(CodeOf([&] { t.Verify(withNonce); }), 109);
    TimeStampRequest otherPolicy = RequestFor(MessageHash());
    // A policy that differs from the token's gives 110, while the same policy passes. With no
    // policy set, the request accepts any policy.
    otherPolicy.policy = "1.3.6.1.4.1.51871.99.2";
    EXPECT_EQ(CodeOf([&] { t.Verify(otherPolicy); }), 110);
    TimeStampRequest samePolicy = RequestFor(MessageHash());
    samePolicy.policy = "1.3.6.1.4.1.51871.99.1";
    EXPECT_EQ(CodeOf([&] { t.Verify(samePolicy); }), 0);

    TimeStampToken empty;
    // A token never decoded is 107 before any request field is looked at.
    EXPECT_EQ(CodeOf([&] { empty.Verify(samePolicy); }), 107);
}

TEST(TimeStampToken, TsaSignatureAndTrust)
{
    TimeStampToken t;
    const auto der = K().ReadFile("tst_3.der");
    t.Decode(der.data(), static_cast<std::uint32_t>(der.size()));
    const auto root = Anchors("root");
    // The chain leads from the token's TSA certificate to the root anchor.
    EXPECT_EQ(t.VerifyTsaCertificate(&root), TsaVerification::Trusted);
    // Without anchors the signature is checked, but the result says so.
    EXPECT_EQ(t.VerifyTsaCertificate(nullptr), TsaVerification::SignatureOnlyTsaUntrusted);
    const std::vector<TspCertificate> none;
    EXPECT_EQ(t.VerifyTsaCertificate(&none), TsaVerification::SignatureOnlyTsaUntrusted);
    // An anchor the TSA does not chain to.
    const auto other = Anchors("leaf_p256");
    // The signature is good, but the chain does not reach this anchor, so the result is 122 rather
    // than an untrusted result.
    EXPECT_EQ(CodeOf([&] { t.VerifyTsaCertificate(&other); }), 122);
    // A certificate that is not an anchor at all.
    std::vector<TspCertificate> broken(1);
    EXPECT_EQ(CodeOf([&] { t.VerifyTsaCertificate(&broken); }), 101);
}

TEST(TimeStampToken, AltereredTokenFailsSignature)
{
    // Change one byte of the TSTInfo's hashed message inside the token.
    auto der = K().ReadFile("tst_1.der");
    const auto hash = MessageHash();
    // This finds the first place where the 32 imprint bytes appear in the DER and flips the lowest
    // bit of the first of them.
    auto it = std::search(der.begin(), der.end(), hash.begin(), hash.end());
    ASSERT_NE(it, der.end());
    *it ^= 0x01;
    TimeStampToken t;
    t.Decode(der.data(), static_cast<std::uint32_t>(der.size()));
    const auto root = Anchors("root");
    EXPECT_EQ(CodeOf([&] { t.VerifyTsaCertificate(&root); }), 122);
    // Even without anchors the changed content fails the signature check with 122, so
    // SignatureOnlyTsaUntrusted never hides a broken signature.
    EXPECT_EQ(CodeOf([&] { t.VerifyTsaCertificate(nullptr); }), 122);
}

using JexTestKit::EssV1;
using JexTestKit::EssV2;
using JexTestKit::TokenSigning;

std::vector<unsigned char> SignedTstInfo(const TokenSigning& how)
{
    return JexTestKit::SignedTstInfo(K(), how);
}

// The TSTInfo of a kit token signed again by another key as CMS signed
// data, with the ESSCertID OpenSSL's responder adds: a token whose signer is
// no time-stamping authority.
std::vector<unsigned char> ResignedToken(const char* signer)
{
    // The signer comes from the kit by name, with the version-1 ESS attribute. The TSTInfo is the
    // same for every signer, so only the signer changes between tokens.
    TokenSigning how;
    how.signer = signer;
    how.essVersion = 1;
    return SignedTstInfo(how);
}

TEST(TimeStampToken, SignerWithoutTimeStampingPurposeIsNotTrusted)
{
    const auto der = ResignedToken("leaf_p256");
    TimeStampToken t;
    t.Decode(der.data(), static_cast<std::uint32_t>(der.size()));
    ASSERT_NE(t.GetTsaCertificate(), nullptr);
    EXPECT_EQ(t.GetTsaCertificate()->GetSubject().commonName, L"Jex Test P-256");
    // The signature alone verifies.
    EXPECT_EQ(t.VerifyTsaCertificate(nullptr), TsaVerification::SignatureOnlyTsaUntrusted);
    const auto root = Anchors("root");
    // With the root as anchor this signer is refused with 122, even though only the signing
    // certificate differs from the TSA's token, which passes below.
    EXPECT_EQ(CodeOf([&] { t.VerifyTsaCertificate(&root); }), 122);
    // The same TSTInfo signed again by the TSA itself passes.
    const auto good = ResignedToken("tsa");
    TimeStampToken g;
    g.Decode(good.data(), static_cast<std::uint32_t>(good.size()));
    EXPECT_EQ(g.VerifyTsaCertificate(&root), TsaVerification::Trusted);
}

std::vector<unsigned char> StampWith(const JexTestKit::StampOptions& o, bool certReq = true)
{
    // The request is encoded by the library and stamped by the kit's in-process TSA with the given
    // options. certReq decides whether the TSA certificate is asked for.
    TimeStampRequest r = RequestFor(MessageHash());
    r.certReq = certReq;
    return JexTestKit::StampRequest(K(), r.Encode(), o);
}

TEST(TimeStampToken, SerialNumberLimitAndFraction)
{
    JexTestKit::StampOptions o;
    o.genTime = K().Now();
    // 512 bytes is exactly TspIntegerBuffer::kCapacity, so the largest allowed serial number
    // parses whole.
    o.serial.assign(512, 0xff);
    TimeStampResponse ok;
    ok.Parse(StampWith(o));
    EXPECT_EQ(ok.GetToken().GetSerialNumber().length, 512u);

    // One byte more makes Parse throw 103 from the buffer's Assign.
    o.serial.assign(513, 0x7f);
    TimeStampResponse tooBig;
    EXPECT_EQ(CodeOf([&] { tooBig.Parse(StampWith(o)); }), 103);

    JexTestKit::StampOptions f;
    f.genTime = K().Now();
    // 250000 microseconds written with three precision digits is .250. The text drops the trailing
    // zero to ".25Z", and GetGenTime keeps the whole seconds.
    f.micros = 250000;
    f.precisionDigits = 3;
    TimeStampResponse frac;
    frac.Parse(StampWith(f));
    EXPECT_EQ(frac.GetToken().GetGenTime(), f.genTime);
    EXPECT_NE(frac.GetToken().GetGenTimeText().find(".25Z"), std::string::npos) << frac.GetToken().GetGenTimeText();
}

TEST(TimeStampToken, TokenWithoutCertificates)
{
    JexTestKit::StampOptions o;
    o.genTime = K().Now();
    // Together with certReq false, this makes the token carry no certificate at all.
    o.noChain = true;
    TimeStampResponse r;
    r.Parse(StampWith(o, false));
    EXPECT_EQ(r.GetToken().GetTsaCertificate(), nullptr);
    FrozenClock clock(o.genTime);
    // The clock is frozen at the token's time and the imprint matches, so 120 comes only from the
    // missing TSA certificate.
    EXPECT_EQ(CodeOf([&] { r.GetToken().Verify(RequestFor(MessageHash())); }), 120);
}

// ---- the openssl command as peer --------------------------------------------

struct TsaDir {
    std::filesystem::path dir;
    TsaDir()
    {
        // The process id and test name keep directories of parallel or repeated runs apart.
        dir =
            std::filesystem::temp_directory_path() / ("jex-tsp-" + std::to_string(getpid()) + "-" +
                                                      ::testing::UnitTest::GetInstance()->current_test_info()->name());
        // Leftovers of an aborted earlier run are removed first.
        std::filesystem::remove_all(dir);
        std::filesystem::create_directories(dir);
        // This writes a configuration for `openssl ts -reply`: the kit's TSA key and certificate,
        // SHA-256 signing, one default and one other policy, fixed accuracy, no fraction digits,
        // and an ESS certificate ID over the signer alone with SHA-256.
        std::ofstream cnf(dir / "tsa.cnf");
        cnf << "[ tsa ]\ndefault_tsa = tsa_config\n[ tsa_config ]\n"
            << "serial = " << (dir / "serial").string() << "\n"
            << "signer_cert = " << K().Path("tsa.crt.pem").string() << "\n"
            << "certs = " << K().Path("chain.pem").string() << "\n"
            << "signer_key = " << K().Path("tsa.key.pem").string() << "\n"
            << "signer_digest = sha256\ndefault_policy = 1.3.6.1.4.1.51871.99.3\n"
            << "other_policies = 1.3.6.1.4.1.51871.99.4\n"
            << "digests = sha256, sha512\naccuracy = secs:1, millisecs:500, microsecs:100\n"
            << "clock_precision_digits = 0\ness_cert_id_chain = no\ness_cert_id_alg = sha256\n";
        // The command adds one to this hex serial for each token, so the first token gets 0x0B.
        std::ofstream(dir / "serial") << "0A\n";
    }
    // The directory and all files the commands wrote are removed with it.
    ~TsaDir() { std::filesystem::remove_all(dir); }
    std::string P(const char* f) const { return (dir / f).string(); }
};

TEST(TimeStampPeer, OpensslTokenDecodesAndVerifies)
{
    TsaDir d;
    std::string out;
    std::ofstream(d.P("data")) << JexTestKit::kStampedMessage;
    ASSERT_EQ(
        JexTestKit::RunOpenssl({"ts", "-query", "-data", d.P("data"), "-sha256", "-cert", "-out", d.P("q.der")}, &out),
        0)
        << out;
    ASSERT_EQ(JexTestKit::RunOpenssl({"ts", "-reply", "-config", d.P("tsa.cnf"), "-queryfile", d.P("q.der"),
                                      "-token_out", "-out", d.P("tok.der")},
                                     &out),
              0)
        << out;
    TspTimeStamp stamp;
    stamp.Decode(ReadFile(d.P("tok.der")));
    const TimeStampToken& t = stamp.GetToken();
    // The query names no policy, so the configured default policy is used.
    EXPECT_EQ(t.GetPolicy(), "1.3.6.1.4.1.51871.99.3");
    EXPECT_EQ(t.GetSerialNumber().ToDecimal(), "11");  // the command counts on from 0x0A
    EXPECT_EQ(t.GetNonce().length, 8u);
    ASSERT_TRUE(t.GetAccuracy().has_value());
    // All three accuracy parts come from the configuration's accuracy line.
    EXPECT_EQ(*t.GetAccuracy()->seconds, 1u);
    EXPECT_EQ(*t.GetAccuracy()->milliseconds, 500);
    EXPECT_EQ(*t.GetAccuracy()->microseconds, 100);
    const auto root = Anchors("root");
    EXPECT_EQ(t.VerifyTsaCertificate(&root), TsaVerification::Trusted);

    // Our export without attribute certificates is still a token openssl verifies.
    std::vector<unsigned char> exported;
    stamp.Export(exported, true);
    WriteFile(d.P("exported.der"), exported);
    // The command checks the exported token against the message hash, with the root as trusted
    // certificate and the kit's chain as untrusted intermediates.
    EXPECT_EQ(JexTestKit::RunOpenssl({"ts", "-verify", "-token_in", "-in", d.P("exported.der"), "-digest",
                                      Hex(MessageHash()), "-CAfile", K().Path("root.crt.pem").string(), "-untrusted",
                                      K().Path("chain.pem").string()},
                                     &out),
              0)
        << out;
}

TEST(TimeStampPeer, OurRequestIsAcceptedByOpenssl)
{
    TsaDir d;
    TimeStampRequest r = RequestFor(MessageHash());
    r.policy = "1.3.6.1.4.1.51871.99.4";
    r.GenerateNonce();
    // The lowercase nonce match below uses the full ToHex text, so the check needs a first byte
    // that is not zero.
    EXPECT_NE(r.nonce.data[0], 0);
    WriteFile(d.P("req.der"), r.Encode());
    std::string text;
    ASSERT_EQ(JexTestKit::RunOpenssl({"ts", "-query", "-in", d.P("req.der"), "-text"}, &text), 0) << text;
    EXPECT_NE(text.find("Hash Algorithm: sha256"), std::string::npos) << text;
    EXPECT_NE(text.find("Policy OID: 1.3.6.1.4.1.51871.99.4"), std::string::npos) << text;
    EXPECT_NE(text.find("Certificate required: yes"), std::string::npos) << text;
    std::string lower = text;
    // The whole text is lowercased, so the match does not depend on the case of the command's hex
    // digits.
    std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char ch) { return std::tolower(ch); });
    EXPECT_NE(lower.find("nonce: 0x" + r.nonce.ToHex()), std::string::npos) << text;

    std::string out;
    ASSERT_EQ(
        JexTestKit::RunOpenssl(
            {"ts", "-reply", "-config", d.P("tsa.cnf"), "-queryfile", d.P("req.der"), "-out", d.P("resp.der")}, &out),
        0)
        << out;
    TimeStampResponse resp;
    resp.Parse(ReadFile(d.P("resp.der")));
    ASSERT_EQ(resp.GetStatus(), 0);
    // Ten seconds after the token's time is well inside the 300-second window.
    FrozenClock clock(resp.GetToken().GetGenTime() + 10);
    EXPECT_EQ(CodeOf([&] { resp.GetToken().Verify(r); }), 0);

    // A policy the TSA does not serve: openssl rejects it.
    r.policy = "1.3.6.1.4.1.51871.99.9";
    WriteFile(d.P("req2.der"), r.Encode());
    ASSERT_EQ(
        JexTestKit::RunOpenssl(
            {"ts", "-reply", "-config", d.P("tsa.cnf"), "-queryfile", d.P("req2.der"), "-out", d.P("resp2.der")}, &out),
        0)
        << out;
    TimeStampResponse rejected;
    rejected.Parse(ReadFile(d.P("resp2.der")));
    EXPECT_EQ(rejected.GetStatus(), 2);
    // This is the failure info the library reports for the command's rejection of an unserved
    // policy.
    EXPECT_EQ(rejected.GetFailureInfo(), 15);
}

// A certificate with the subject and subject key identifier of another,
// over a key of its own.
certcore::ossl::X509Ptr Impostor(X509* of)
{
    // The impostor has a fresh P-256 key, so its signatures can never check against the real TSA's
    // key.
    certcore::ossl::PkeyPtr key(EVP_EC_gen("P-256"));
    certcore::ossl::X509Ptr x(X509_new());
    X509_set_version(x.get(), 2);
    ASN1_INTEGER_set(X509_get_serialNumber(x.get()), 0x7777);
    // Subject and issuer are both the other certificate's subject, which makes the impostor
    // self-issued under that name.
    X509_set_subject_name(x.get(), X509_get_subject_name(of));
    X509_set_issuer_name(x.get(), X509_get_subject_name(of));
    // Valid from a day ago to a day ahead, so its dates never cause the refusal.
    X509_gmtime_adj(X509_getm_notBefore(x.get()), -86400);
    X509_gmtime_adj(X509_getm_notAfter(x.get()), 86400);
    X509_set_pubkey(x.get(), key.get());
    // This copies the other certificate's subject key identifier, so a search by key identifier
    // finds both certificates.
    X509_add1_ext_i2d(x.get(), NID_subject_key_identifier, const_cast<ASN1_OCTET_STRING*>(X509_get0_subject_key_id(of)),
                      0, X509V3_ADD_DEFAULT);
    // Self-signed with its own key.
    X509_sign(x.get(), key.get(), EVP_sha256());
    return x;
}

// RFC 3161 lets a TSA name itself by subject key identifier instead of
// issuer and serial number; such a token verifies as the other kind does,
// and openssl cms gives the same verdict on the same bytes.
TEST(TimeStampToken, SignerNamedByKeyIdentifier)
{
    enum Verdict { Trusted, SignatureOnly, Refused };
    const certcore::ossl::X509Ptr impostor = Impostor(K().Cert("tsa"));
    struct Case {
        const char* name;
        TokenSigning how;
        // Anchored is the verdict with the root as anchor, and alone is the verdict with no
        // anchors.
        bool alter;  // one byte of the TSTInfo changed after signing
        Verdict anchored;
        Verdict alone;
    };
    const Case cases[] = {
        {"issuer and serial", {.essVersion = 2}, false, Trusted, SignatureOnly},
        {"signingTime", {.keyIdentifier = true, .essVersion = 2}, false, Trusted, SignatureOnly},
        {"no signingTime",
         {.keyIdentifier = true, .signingTime = false, .essVersion = 1},
         false,
         Trusted,
         SignatureOnly},
        {"ESSCertID", {.keyIdentifier = true, .essVersion = 1}, false, Trusted, SignatureOnly},
        {"ESSCertIDv2, no signingTime",
         {.keyIdentifier = true, .signingTime = false, .essVersion = 2},
         false,
         Trusted,
         SignatureOnly},
        {"altered", {.keyIdentifier = true, .essVersion = 2}, true, Refused, Refused},
        {"signer without timeStamping",
         {.signer = "leaf_p256", .keyIdentifier = true, .essVersion = 2},
         false,
         Refused,
         SignatureOnly},
        // No certificate carries the key identifier: as for issuer and serial.
        {"no certificates", {.keyIdentifier = true, .certificates = false}, false, Refused, Refused},
        {"issuer and serial, no certificates", {.certificates = false}, false, Refused, Refused},
        // Another key under the TSA's key identifier, carried first.
        {"impostor first", {.keyIdentifier = true, .planted = impostor.get()}, false, Refused, Refused},
    };
    const auto root = Anchors("root");
    const auto hash = MessageHash();
    TsaDir d;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh token is signed for each case from the same TSTInfo.
        auto der = SignedTstInfo(c.how);
        ASSERT_FALSE(der.empty());
        // The byte is flipped after signing, so the signature no longer covers the content.
        if (c.alter) {
            auto it = std::search(der.begin(), der.end(), hash.begin(), hash.end());
            ASSERT_NE(it, der.end());
            *it ^= 0x01;
        }
        TimeStampToken t;
        t.Decode(der.data(), static_cast<std::uint32_t>(der.size()));
        // When certificates are carried, the library must pick the planted impostor if there is
        // one, and otherwise the kit's certificate of the signer. For the impostor case this shows
        // that the refusal follows the pick.
        if (c.how.certificates) {
            ASSERT_NE(t.GetTsaCertificate(), nullptr);
            EXPECT_EQ(
                X509_cmp(t.GetTsaCertificate()->GetX509(), c.how.planted ? c.how.planted : K().Cert(c.how.signer)), 0);
        }
        // A TspException must carry 122, and any other exception type escapes and fails the test.
        const auto verdict = [&](const std::vector<TspCertificate>* cas) {
            try {
                return t.VerifyTsaCertificate(cas) == TsaVerification::Trusted ? Trusted : SignatureOnly;
            } catch (const TspException& e) {
                EXPECT_EQ(e.GetCode(), 122);
                return Refused;
            }
        };
        EXPECT_EQ(verdict(&root), c.anchored);
        EXPECT_EQ(verdict(nullptr), c.alone);

        // The openssl command on the same token.
        WriteFile(d.P("token.der"), der);
        // A basic `cms -verify` over the DER token, writing the signed TSTInfo out.
        const std::vector<std::string> base = {"cms", "-verify",        "-binary", "-inform",         "DER",
                                               "-in", d.P("token.der"), "-out",    d.P("tstinfo.der")};
        std::vector<std::string> anchored = base;
        // The anchored form adds the root and requires the time-stamping purpose along the chain.
        anchored.insert(anchored.end(), {"-CAfile", K().Path("root.crt.pem").string(), "-purpose", "timestampsign"});
        std::vector<std::string> alone = base;
        // -noverify skips the chain but still checks the signature, which matches the library's
        // verdict without anchors.
        alone.push_back("-noverify");
        std::string out;
        // The command succeeds anchored exactly when the library trusts the token, and without
        // anchors whenever the library does not refuse.
        EXPECT_EQ(JexTestKit::RunOpenssl(anchored, &out) == 0, c.anchored == Trusted) << out;
        EXPECT_EQ(JexTestKit::RunOpenssl(alone, &out) == 0, c.alone != Refused) << out;
    }
}

// The ESS signing-certificate attribute binds the TSA's certificate to the
// token: a token whose attribute names another certificate than the one its
// signature is checked with, or that has none, is refused; of several
// certificates of the TSA's key the attribute's is the signer's. Beside each,
// the openssl command's answer on the same token: `ts -verify`, or, for a
// signer named by key identifier, which it cannot read, `cms -verify -cades`.
TEST(TimeStampToken, SigningCertificateAttributeBindsTheSigner)
{
    enum Verdict { Trusted, SignatureOnly, Refused };
    enum Openssl { Accepts, Refuses };
    // The twin has the TSA's subject key identifier and the TSA's key (asserted below), so only
    // the certificate itself tells the two apart.
    const JexTestKit::X509Ptr twin = JexTestKit::TsaTwin(K());
    ASSERT_TRUE(twin);
    X509* tsa = K().Cert("tsa");
    X509* other = K().Cert("leaf_p256");
    ASSERT_EQ(ASN1_OCTET_STRING_cmp(X509_get0_subject_key_id(twin.get()), X509_get0_subject_key_id(tsa)), 0);
    ASSERT_EQ(X509_check_private_key(twin.get(), K().Key("tsa")), 1);

    // The exact details the library gives for missing, unreadable and mismatching attributes.
    const wchar_t* const missing = L"The token has no signing certificate attribute.";
    const wchar_t* const unreadable = L"The token's signing certificate attribute cannot be read.";
    const wchar_t* const another =
        L"The token's signing certificate attribute names another certificate than the signer's.";
    struct Case {
        const char* name;
        TokenSigning how;
        // Null: trusted with the root as anchor, the signature alone without
        // anchors. Else refused either way with this detail.
        const wchar_t* refusal;
        X509* tsaCert;  // the token's TSA certificate; null: the signer's
        Openssl openssl;
    };
    // EssV1 and EssV2 take the hashed certificate first, then an optional issuer-and-serial
    // certificate. EssV2 also takes a digest first, where null leaves the hash algorithm implicit.
    const Case cases[] = {
        // The good tokens.
        {"v1 by OpenSSL", {.essVersion = 1}, nullptr, nullptr, Accepts},
        {"v2 by OpenSSL", {.essVersion = 2}, nullptr, nullptr, Accepts},
        {"v1, issuer and serial", {.attributes = {EssV1(tsa, tsa)}}, nullptr, nullptr, Accepts},
        {"v2 implicit SHA-256, issuer and serial",
         {.attributes = {EssV2(nullptr, tsa, tsa)}},
         nullptr,
         nullptr,
         Accepts},
        {"v2 SHA-512", {.attributes = {EssV2(EVP_sha512(), tsa)}}, nullptr, nullptr, Accepts},
        {"v1 and v2", {.attributes = {EssV1(tsa), EssV2(EVP_sha384(), tsa, tsa)}}, nullptr, nullptr, Accepts},
        {"v2, key identifier", {.keyIdentifier = true, .essVersion = 2}, nullptr, nullptr, Accepts},
        {"v1, key identifier", {.keyIdentifier = true, .attributes = {EssV1(tsa, tsa)}}, nullptr, nullptr, Accepts},
        {"twin carried too", {.planted = twin.get(), .attributes = {EssV2(nullptr, tsa)}}, nullptr, nullptr, Accepts},
        // Both certificates fit the key identifier: the attribute's signs.
        // openssl takes the first that fits and finds it not named.
        {"twin first, key identifier",
         {.keyIdentifier = true, .planted = twin.get(), .attributes = {EssV2(nullptr, tsa)}},
         nullptr,
         tsa,
         Refuses},
        // The attribute names another certificate.
        {"v1 names another", {.attributes = {EssV1(other, other)}}, another, nullptr, Refuses},
        {"v2 names another", {.attributes = {EssV2(nullptr, other)}}, another, nullptr, Refuses},
        {"v1 names another, key identifier",
         {.keyIdentifier = true, .attributes = {EssV1(other)}},
         another,
         nullptr,
         Refuses},
        {"v2 names another, key identifier",
         {.keyIdentifier = true, .attributes = {EssV2(EVP_sha384(), other, other)}},
         another,
         nullptr,
         Refuses},
        {"signer's hash, another's issuer and serial",
         {.attributes = {EssV2(nullptr, tsa, other)}},
         another,
         nullptr,
         Refuses},
        {"another's hash, signer's issuer and serial", {.attributes = {EssV1(other, tsa)}}, another, nullptr, Refuses},
        {"v1 names the signer, v2 another",
         {.attributes = {EssV1(tsa), EssV2(nullptr, other)}},
         another,
         nullptr,
         Refuses},
        // Another certificate of the TSA's key where the attribute names the TSA's.
        {"twin signs", {.signerCert = twin.get(), .attributes = {EssV2(nullptr, tsa, tsa)}}, another, nullptr, Refuses},
        {"twin signs, key identifier",
         {.keyIdentifier = true, .signerCert = twin.get(), .attributes = {EssV1(tsa)}},
         another,
         nullptr,
         Refuses},
        {"twin named by issuer and serial, TSA's carried first",
         {.planted = tsa, .signerCert = twin.get(), .attributes = {EssV1(tsa, tsa)}},
         another,
         nullptr,
         Refuses},
        // No attribute, or none that can be read.
        {"no attribute", {}, missing, nullptr, Refuses},
        {"no attribute, key identifier", {.keyIdentifier = true}, missing, nullptr, Refuses},
        {"no identifier",
         {.attributes = {{NID_id_smime_aa_signingCertificateV2, {0x30, 0x02, 0x30, 0x00}}}},
         unreadable,
         nullptr,
         Refuses},
        {"not decodable",
         {.attributes = {{NID_id_smime_aa_signingCertificate, {0x30, 0x03, 0x02, 0x01, 0x01}}}},
         unreadable,
         nullptr,
         Refuses},
    };
    const auto root = Anchors("root");
    TsaDir d;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto der = SignedTstInfo(c.how);
        ASSERT_FALSE(der.empty());
        TimeStampToken t;
        t.Decode(der.data(), static_cast<std::uint32_t>(der.size()));
        ASSERT_NE(t.GetTsaCertificate(), nullptr);
        // The expected signer is the explicit signing certificate if the case sets one, and
        // otherwise the kit's certificate of the named signer.
        X509* signer = c.how.signerCert ? c.how.signerCert : K().Cert(c.how.signer);
        // Only the twin-first case expects a certificate other than the signer. There the library
        // takes the TSA certificate that the attribute names over the twin found first.
        EXPECT_EQ(X509_cmp(t.GetTsaCertificate()->GetX509(), c.tsaCert ? c.tsaCert : signer), 0);
        const auto verdict = [&](const std::vector<TspCertificate>* cas) {
            try {
                return t.VerifyTsaCertificate(cas) == TsaVerification::Trusted ? Trusted : SignatureOnly;
            } catch (const TspException& e) {
                EXPECT_EQ(e.GetCode(), 122);
                // A case that expects trust but is refused must carry an empty detail, so an
                // unexpected refusal still fails on the message.
                EXPECT_EQ(e.GetMessage(), c.refusal ? c.refusal : L"");
                return Refused;
            }
        };
        EXPECT_EQ(verdict(&root), c.refusal ? Refused : Trusted);
        EXPECT_EQ(verdict(nullptr), c.refusal ? Refused : SignatureOnly);

        WriteFile(d.P("token.der"), der);
        std::string out;
        // `ts -verify` checks the token against the message hash, with the chain as untrusted
        // intermediates.
        std::vector<std::string> command = {"ts",
                                            "-verify",
                                            "-token_in",
                                            "-in",
                                            d.P("token.der"),
                                            "-digest",
                                            Hex(MessageHash()),
                                            "-untrusted",
                                            K().Path("chain.pem").string()};
        // For a signer named by key identifier, `cms -verify -cades` is used instead, and it also
        // checks the ESS attribute.
        if (c.how.keyIdentifier)
            command = {"cms", "-verify",        "-cades", "-binary",          "-inform",  "DER",
                       "-in", d.P("token.der"), "-out",   d.P("tstinfo.der"), "-purpose", "timestampsign"};
        // Both forms take the root as trusted certificate.
        command.insert(command.end(), {"-CAfile", K().Path("root.crt.pem").string()});
        EXPECT_EQ(JexTestKit::RunOpenssl(command, &out) == 0, c.openssl == Accepts) << out;
    }
}

TEST(TimeStampRequest, EncodeErrorsAndNonces)
{
    TimeStampRequest r;
    // With no hash algorithm set, Encode is 102, and adding only the hash does not change that.
    EXPECT_EQ(CodeOf([&] { r.Encode(); }), 102);
    r.messageImprint.hashedMessage = MessageHash();
    EXPECT_EQ(CodeOf([&] { r.Encode(); }), 102);
    TimeStampRequest a, b;
    a.GenerateNonce();
    b.GenerateNonce();
    // A generated nonce is 8 bytes long, and two generations give different values.
    EXPECT_EQ(a.nonce.length, 8u);
    EXPECT_FALSE(a.nonce == b.nonce);
}

// ---- the client over an in-process TSA --------------------------------------

class LoopClient : public TspClient {
public:
    LoopClient() : TspClient(L"LoopClient") { }
    // This writes the client's settings directly: the hash algorithm, whether to send a nonce, and
    // the anchor list. The list is a pointer, so it must outlive the calls.
    void Set(TspHashAlgorithm alg, bool nonce, const std::vector<TspCertificate>* cas)
    {
        m_eHashAlg = alg;
        m_useNonce = nonce;
        m_caCertificates = cas;
    }
    // A preset nonce of more than 512 bytes throws 103 from Assign.
    void Preset(const std::vector<unsigned char>& n)
    {
        m_presetNonce.Assign(n.data(), static_cast<std::uint32_t>(n.size()));
    }
    void Policy(const std::string& p) { m_policy = p; }

    // Every request the client sends is kept in order, so tests can read back the nonces.
    std::vector<std::vector<unsigned char>> requests;
    std::function<std::vector<unsigned char>(const std::vector<unsigned char>&)> answer;

protected:
    // Instead of a network round trip, the request is recorded and answered by the test's
    // function.
    std::vector<unsigned char> SendRequest(const std::vector<unsigned char>& request) override
    {
        requests.push_back(request);
        return answer(request);
    }
};

std::vector<unsigned char> NonceOf(const std::vector<unsigned char>& der)
{
    const unsigned char* p = der.data();
    // A request that cannot be parsed yields an empty result, and so does a request without a
    // nonce.
    TS_REQ* req = d2i_TS_REQ(nullptr, &p, static_cast<long>(der.size()));
    std::vector<unsigned char> out;
    if (const ASN1_INTEGER* n = req ? TS_REQ_get_nonce(req) : nullptr)
        out.assign(ASN1_STRING_get0_data(n), ASN1_STRING_get0_data(n) + ASN1_STRING_length(n));
    TS_REQ_free(req);
    return out;
}

TEST(TspClient, OneExchange)
{
    const auto root = Anchors("root");
    const std::int64_t now = K().Now();
    LoopClient c;
    c.answer = [&](const std::vector<unsigned char>& req) {
        JexTestKit::StampOptions o;
        o.genTime = now;
        return JexTestKit::StampRequest(K(), req, o);
    };
    const auto hash = MessageHash();
    FrozenClock clock(now);

    // No algorithm has been set yet, so the call fails with 102 before anything is sent.
    EXPECT_EQ(CodeOf([&] { c.TimeStamp(hash.data(), 32, true); }), 102);  // no algorithm
    c.Set(tspHashSHA256, true, &root);
    EXPECT_EQ(CodeOf([&] { c.TimeStamp(nullptr, 32, true); }), 102);
    // A 20-byte hash under SHA-256 is refused with 138.
    EXPECT_EQ(CodeOf([&] { c.TimeStamp(hash.data(), 20, true); }), 138);
    // The argument checks above all happen before a request is built, so nothing reached
    // SendRequest.
    EXPECT_TRUE(c.requests.empty());

    auto stamp = c.TimeStamp(hash.data(), 32, true);
    ASSERT_TRUE(stamp);
    EXPECT_EQ(stamp->GetGenTime(), now);
    EXPECT_EQ(stamp->GetMessageImprint().hashedMessage, hash);
    c.TimeStamp(hash.data(), 32, true);
    ASSERT_EQ(c.requests.size(), 2u);
    EXPECT_EQ(NonceOf(c.requests[0]).size(), 8u);
    // Each exchange draws a fresh nonce.
    EXPECT_NE(NonceOf(c.requests[0]), NonceOf(c.requests[1]));

    // A preset nonce wins even with the switch off.
    c.Set(tspHashSHA256, false, &root);
    c.Preset({0x01, 0x02, 0x03});
    c.TimeStamp(hash.data(), 32, true);
    EXPECT_EQ(NonceOf(c.requests.back()), (std::vector<unsigned char>{0x01, 0x02, 0x03}));

    // Verification needs anchors: a signature alone is not trusted.
    c.Set(tspHashSHA256, true, nullptr);
    // With verification on and no anchors, the untrusted signature result becomes 122. With
    // verification off, the same answer is accepted.
    EXPECT_EQ(CodeOf([&] { c.TimeStamp(hash.data(), 32, true); }), 122);
    EXPECT_EQ(CodeOf([&] { c.TimeStamp(hash.data(), 32, false); }), 0);
}

TEST(TspClient, BadAnswers)
{
    const auto root = Anchors("root");
    const auto hash = MessageHash();
    LoopClient c;
    c.Set(tspHashSHA256, false, &root);
    // A rejected status is 118 for the client, and a granted response without a token is 107.
    c.answer = [](const std::vector<unsigned char>&) { return StatusOnlyResponse(2, {2}); };
    EXPECT_EQ(CodeOf([&] { c.TimeStamp(hash.data(), 32, false); }), 118);
    c.answer = [](const std::vector<unsigned char>&) { return StatusOnlyResponse(0, {}); };
    EXPECT_EQ(CodeOf([&] { c.TimeStamp(hash.data(), 32, false); }), 107);
    // A token for another request: the hash check catches it with verify only.
    c.answer = [](const std::vector<unsigned char>&) { return K().ReadFile("tsr_1.der"); };
    const std::vector<unsigned char> other(32, 0x11);
    FrozenClock clock(K().TokenTime(1));
    // The kit's response for tst_1 does not match the hash sent. That is caught as 108 only when
    // verifying, and passes unchecked otherwise.
    EXPECT_EQ(CodeOf([&] { c.TimeStamp(other.data(), 32, true); }), 108);
    EXPECT_EQ(CodeOf([&] { c.TimeStamp(other.data(), 32, false); }), 0);
    // A token too old for the clock.
    jex::Clock::Freeze(K().TokenTime(1) + 301);
    EXPECT_EQ(CodeOf([&] { c.TimeStamp(hash.data(), 32, true); }), 111);
}

// ---- copies share the decoded token -----------------------------------------

TEST(TimeStampToken, CopiesAndMovesShareTheDecodedToken)
{
    const auto der = K().ReadFile("tst_3.der");
    const auto root = Anchors("root");
    // Each call decodes a new, independent token from the same bytes.
    const auto fresh = [&] {
        TimeStampToken t;
        t.Decode(der.data(), static_cast<std::uint32_t>(der.size()));
        return t;
    };
    const TimeStampToken original = fresh();
    std::vector<unsigned char> stripped;
    // The stripped export of the original is the reference every copy must reproduce.
    original.Export(stripped, true);

    const std::pair<const char*, std::function<TimeStampToken()>> cases[] = {
        {"copy", [&] { return TimeStampToken(original); }},
        {"assigned",
         [&] {
             TimeStampToken t;
             t = original;
             return t;
         }},
        {"moved",
         [&] {
             TimeStampToken source(original);
             return TimeStampToken(std::move(source));
         }},
        {"move-assigned",
         [&] {
             TimeStampToken source(original);
             TimeStampToken t;
             t = std::move(source);
             return t;
         }},
        {"clone", [&] { return *std::unique_ptr<TimeStampToken>(original.Clone()); }},
    };
    for (const auto& [name, make] : cases) {
        const TimeStampToken t = make();
        // Each way of making a token must keep the exact encoded bytes.
        EXPECT_EQ(t.GetEncoded(), der) << name;
        EXPECT_EQ(t.VerifyTsaCertificate(&root), TsaVerification::Trusted) << name;
        ASSERT_NE(t.GetTsaCertificate(), nullptr) << name;
        // The TSA certificate is the one decoded, not a duplicate of it.
        EXPECT_EQ(t.GetTsaCertificate()->GetX509(), original.GetTsaCertificate()->GetX509()) << name;
        std::vector<unsigned char> out;
        t.Export(out, true);
        EXPECT_EQ(out, stripped) << name;
    }

    // What a move leaves behind holds no token.
    TimeStampToken source = fresh();
    // After the move, the source reports empty and refuses verification with 107, while the target
    // verifies as before.
    const TimeStampToken target(std::move(source));
    EXPECT_TRUE(source.IsEmpty());
    EXPECT_EQ(CodeOf([&] { source.VerifyTsaCertificate(&root); }), 107);
    EXPECT_EQ(target.VerifyTsaCertificate(&root), TsaVerification::Trusted);

    // Tokens in a growing vector stay whole.
    std::vector<TimeStampToken> tokens;
    for (int i = 0; i < 9; ++i)
        tokens.push_back(fresh());
    for (const TimeStampToken& t : tokens)
        EXPECT_EQ(t.VerifyTsaCertificate(nullptr), TsaVerification::SignatureOnlyTsaUntrusted);
}

TEST(TimeStampToken, CopiesVerifyFromSeveralThreads)
{
    const auto der = K().ReadFile("tst_3.der");
    const auto root = Anchors("root");
    TimeStampToken original;
    original.Decode(der.data(), static_cast<std::uint32_t>(der.size()));
    // Each thread counts into its own slot, so the counters are never written concurrently.
    std::vector<int> trusted(4, 0);
    std::vector<std::thread> threads;
    for (std::size_t n = 0; n < trusted.size(); ++n) {
        threads.emplace_back([&, n] {
            // Each thread verifies its own copy, but the copies share the decoded token, so the
            // shared state is used from four threads at once. Each count must reach 25.
            const TimeStampToken copy(original);
            for (int i = 0; i < 25; ++i)
                trusted[n] += copy.VerifyTsaCertificate(&root) == TsaVerification::Trusted ? 1 : 0;
        });
    }
    for (std::thread& t : threads)
        t.join();
    for (int count : trusted)
        EXPECT_EQ(count, 25);
}

TEST(TimeStampResponse, TokenOfAResponseVerifiesAsTheTokenFile)
{
    const auto root = Anchors("root");
    for (int i = 1; i <= 3; ++i) {
        TimeStampResponse r;
        // For each of the kit's three responses, the embedded token must be byte-equal to the
        // matching token file and must decode to the same serial number and time.
        r.Parse(K().ReadFile("tsr_" + std::to_string(i) + ".der"));
        const auto file = K().ReadFile("tst_" + std::to_string(i) + ".der");
        EXPECT_EQ(r.GetToken().GetEncoded(), file) << i;
        EXPECT_EQ(r.GetToken().VerifyTsaCertificate(&root), TsaVerification::Trusted) << i;
        TimeStampToken fromFile;
        fromFile.Decode(file.data(), static_cast<std::uint32_t>(file.size()));
        EXPECT_EQ(r.GetToken().GetSerialNumber().ToDecimal(), fromFile.GetSerialNumber().ToDecimal()) << i;
        EXPECT_EQ(r.GetToken().GetGenTime(), fromFile.GetGenTime()) << i;
    }
}

}  // namespace
