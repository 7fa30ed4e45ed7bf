// Time-stamp tokens, responses, requests and the client, against tokens of
// the kit's TSA, of an in-process TSA and of the openssl command.
#include "tsp/src/TimeStampRequest.h"
#include "tsp/src/TimeStampToken.h"
#include "tsp/src/TspException.h"

#include "certcore/Owners.h"
#include "testkit/JexTestKit.h"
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
#include <openssl/ess.h>
#include <openssl/sha.h>
#include <openssl/ts.h>
#include <openssl/x509v3.h>

namespace {

using namespace JexTsp2Lib;
using JexTestKit::Kit;

const JexTestKit::Kit& K()
{
    return Kit::Instance();
}

std::vector<unsigned char> MessageHash()
{
    std::vector<unsigned char> h(SHA256_DIGEST_LENGTH);
    SHA256(reinterpret_cast<const unsigned char*>(JexTestKit::kStampedMessage),
           std::strlen(JexTestKit::kStampedMessage), h.data());
    return h;
}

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

void WriteFile(const std::filesystem::path& p, const std::vector<unsigned char>& bytes)
{
    std::ofstream(p, std::ios::binary)
        .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

std::vector<unsigned char> ReadFile(const std::filesystem::path& p)
{
    std::ifstream in(p, std::ios::binary);
    return std::vector<unsigned char>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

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
    explicit FrozenClock(std::int64_t t) { jex::Clock::Freeze(t); }
    ~FrozenClock() { jex::Clock::Unfreeze(); }
};

std::vector<TspCertificate> Anchors(const char* name)
{
    std::vector<TspCertificate> v(1);
    v[0].ImportX509(K().Cert(name));
    return v;
}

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
    EXPECT_EQ(t.GetSerialNumber().ToDecimal(), std::to_string(K().TokenTime(1)));
    EXPECT_EQ(t.GetNonce().length, 0u);
    EXPECT_EQ(stamp.GetMessageImprint().hashAlgorithm, tspHashSHA256);
    EXPECT_EQ(stamp.GetMessageImprint().hashedMessage, MessageHash());
    ASSERT_NE(stamp.GetTsaCertificate(), nullptr);
    EXPECT_EQ(stamp.GetTsaCertificate()->GetSubject().commonName, L"Jex Test TSA");
    std::vector<unsigned char> out;
    stamp.Export(out, false);
    EXPECT_EQ(out, K().ReadFile("tst_1.der"));

    TspTimeStamp copy(stamp);
    stamp.Clear();
    EXPECT_EQ(copy.GetGenTime(), K().TokenTime(1));
    EXPECT_EQ(CodeOf([&] { stamp.Export(out, false); }), 107);
}

TEST(TimeStampToken, BadInputCodes)
{
    TspTimeStamp stamp;
    EXPECT_EQ(CodeOf([&] { stamp.Decode(nullptr, 0); }), 107);
    const std::vector<unsigned char> junk = {0x30, 0x03, 0x02, 0x01, 0x01};
    EXPECT_EQ(CodeOf([&] { stamp.Decode(junk); }), 119);
    // A CMS message that is not a token: the TSA certificate alone as
    // certificate-only signed data has no TSTInfo.
    TimeStampResponse resp;
    EXPECT_EQ(CodeOf([&] { resp.Parse({}); }), 116);
    EXPECT_EQ(CodeOf([&] { resp.Parse(junk); }), 107);
    EXPECT_EQ(CodeOf([&] { TspHash(static_cast<const char*>(nullptr)); }), 102);
    EXPECT_EQ(CodeOf([&] { TspHash("1.2.840.113549.2.5"); }), 112);
    EXPECT_EQ(TspHash("2.16.840.1.101.3.4.2.3"), tspHashSHA512);
    EXPECT_EQ(TspHash(tspHashNone), nullptr);
    EXPECT_EQ(TspHashName(tspHashSHA224), "SHA224");
}

TEST(TimeStampResponse, GrantedAndRejected)
{
    TimeStampResponse granted;
    granted.Parse(K().ReadFile("tsr_2.der"));
    EXPECT_EQ(granted.GetStatus(), 0);
    EXPECT_EQ(granted.GetToken().GetGenTime(), K().TokenTime(2));
    EXPECT_EQ(granted.GetStatusDescription(), "0:PKIS_granted, 0: PKIFI_badAlg, ");

    TimeStampResponse rejected;
    rejected.Parse(K().ReadFile("tsr_rejected.der"));
    EXPECT_EQ(rejected.GetStatus(), 2);
    EXPECT_EQ(rejected.GetFailureInfo(), 0);
    EXPECT_TRUE(rejected.GetToken().IsEmpty());
    EXPECT_NE(rejected.GetStatusText().find("Failure info"), std::string::npos) << rejected.GetStatusText();
    EXPECT_EQ(rejected.GetStatusDescription().rfind("2:PKIS_rejection, 0: PKIFI_badAlg, ", 0), 0u);
}

// Builds a response with only a status and failure bits.
std::vector<unsigned char> StatusOnlyResponse(long status, std::initializer_list<int> bits)
{
    TS_RESP* resp = TS_RESP_new();
    TS_STATUS_INFO* si = TS_STATUS_INFO_new();
    ASN1_INTEGER_set(const_cast<ASN1_INTEGER*>(TS_STATUS_INFO_get0_status(si)), status);
    if (bits.size() > 0) {
        ASN1_BIT_STRING* fi = ASN1_BIT_STRING_new();
        for (int b : bits)
            ASN1_BIT_STRING_set_bit(fi, b, 1);
        // No setter for the failure info: the status info is rebuilt in DER.
        unsigned char* der = nullptr;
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
        std::vector<unsigned char> statusInfo = {0x30, static_cast<unsigned char>(inner.size())};
        statusInfo.insert(statusInfo.end(), inner.begin(), inner.end());
        std::vector<unsigned char> out = {0x30, static_cast<unsigned char>(statusInfo.size())};
        out.insert(out.end(), statusInfo.begin(), statusInfo.end());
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
    const Case cases[] = {
        {2, {0, 2}, 0, 0},                                      // lowest listed bit wins
        {2, {2}, 0, 2},    {2, {25}, 0, 25}, {2, {3}, 117, 0},  // no listed bit
        {6, {}, 117, 0},                                        // status outside 0..5
        {3, {}, 0, 0},
    };
    for (const auto& c : cases) {
        TimeStampResponse r;
        EXPECT_EQ(CodeOf([&] { r.Parse(StatusOnlyResponse(c.status, c.bits)); }), c.code) << c.status;
        if (c.code == 0)
            EXPECT_EQ(r.GetFailureInfo(), c.failure) << c.status;
    }
    TimeStampResponse r;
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
    const std::pair<std::int64_t, int> cases[] = {{0, 0}, {300, 0}, {-300, 0}, {301, 111}, {-301, 111}};
    for (const auto& [offset, code] : cases) {
        FrozenClock clock(gen + offset);
        EXPECT_EQ(CodeOf([&] { t.Verify(req); }), code) << offset;
    }
}

TEST(TimeStampToken, VerifyAgainstRequestFields)
{
    TimeStampToken t;
    const auto der = K().ReadFile("tst_2.der");
    t.Decode(der.data(), static_cast<std::uint32_t>(der.size()));
    FrozenClock clock(K().TokenTime(2));

    TimeStampRequest wrongHash = RequestFor(std::vector<unsigned char>(32, 0xab));
    EXPECT_EQ(CodeOf([&] { t.Verify(wrongHash); }), 108);
    TimeStampRequest wrongAlg = RequestFor(MessageHash());
    wrongAlg.messageImprint.hashAlgorithm = tspHashSHA512;
    EXPECT_EQ(CodeOf([&] { t.Verify(wrongAlg); }), 108);
    TimeStampRequest withNonce = RequestFor(MessageHash());
    withNonce.GenerateNonce();
    EXPECT_EQ(CodeOf([&] { t.Verify(withNonce); }), 109);
    TimeStampRequest otherPolicy = RequestFor(MessageHash());
    otherPolicy.policy = "1.3.6.1.4.1.51871.99.2";
    EXPECT_EQ(CodeOf([&] { t.Verify(otherPolicy); }), 110);
    TimeStampRequest samePolicy = RequestFor(MessageHash());
    samePolicy.policy = "1.3.6.1.4.1.51871.99.1";
    EXPECT_EQ(CodeOf([&] { t.Verify(samePolicy); }), 0);

    TimeStampToken empty;
    EXPECT_EQ(CodeOf([&] { empty.Verify(samePolicy); }), 107);
}

TEST(TimeStampToken, TsaSignatureAndTrust)
{
    TimeStampToken t;
    const auto der = K().ReadFile("tst_3.der");
    t.Decode(der.data(), static_cast<std::uint32_t>(der.size()));
    const auto root = Anchors("root");
    EXPECT_EQ(t.VerifyTsaCertificate(&root), TsaVerification::Trusted);
    // Without anchors the signature is checked, but the result says so.
    EXPECT_EQ(t.VerifyTsaCertificate(nullptr), TsaVerification::SignatureOnlyTsaUntrusted);
    const std::vector<TspCertificate> none;
    EXPECT_EQ(t.VerifyTsaCertificate(&none), TsaVerification::SignatureOnlyTsaUntrusted);
    // An anchor the TSA does not chain to.
    const auto other = Anchors("leaf_p256");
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
    auto it = std::search(der.begin(), der.end(), hash.begin(), hash.end());
    ASSERT_NE(it, der.end());
    *it ^= 0x01;
    TimeStampToken t;
    t.Decode(der.data(), static_cast<std::uint32_t>(der.size()));
    const auto root = Anchors("root");
    EXPECT_EQ(CodeOf([&] { t.VerifyTsaCertificate(&root); }), 122);
    EXPECT_EQ(CodeOf([&] { t.VerifyTsaCertificate(nullptr); }), 122);
}

template <class T, auto F>
using Own = certcore::ossl::Owner<T, F>;
using CmsOwner = Own<CMS_ContentInfo, CMS_ContentInfo_free>;

std::vector<unsigned char> Der(const CMS_ContentInfo* cms)
{
    unsigned char* out = nullptr;
    const int len = i2d_CMS_ContentInfo(cms, &out);
    std::vector<unsigned char> result(out, out + std::max(len, 0));
    OPENSSL_free(out);
    return result;
}

void AppendDerLength(std::vector<unsigned char>& out, std::size_t len)
{
    if (len < 0x80) {
        out.push_back(static_cast<unsigned char>(len));
        return;
    }
    std::vector<unsigned char> bytes;
    for (; len > 0; len >>= 8)
        bytes.insert(bytes.begin(), static_cast<unsigned char>(len & 0xff));
    out.push_back(static_cast<unsigned char>(0x80 | bytes.size()));
    out.insert(out.end(), bytes.begin(), bytes.end());
}

// Signs a signer's attributes again, as they are now. OpenSSL's own signing
// puts a signingTime back into a signer without one; most TSAs leave it out.
void SignAttributesAgain(CMS_SignerInfo* si, EVP_PKEY* key)
{
    std::vector<std::vector<unsigned char>> attributes;
    for (int i = 0; i < CMS_signed_get_attr_count(si); ++i) {
        unsigned char* der = nullptr;
        const int len = i2d_X509_ATTRIBUTE(CMS_signed_get_attr(si, i), &der);
        attributes.emplace_back(der, der + len);
        OPENSSL_free(der);
    }
    // DER orders a SET OF by the encodings of its members.
    std::sort(attributes.begin(), attributes.end());
    std::vector<unsigned char> body;
    for (const auto& a : attributes)
        body.insert(body.end(), a.begin(), a.end());
    std::vector<unsigned char> signedAttrs = {0x31};
    AppendDerLength(signedAttrs, body.size());
    signedAttrs.insert(signedAttrs.end(), body.begin(), body.end());

    Own<EVP_MD_CTX, EVP_MD_CTX_free> md(EVP_MD_CTX_new());
    std::size_t sigLen = 0;
    ASSERT_EQ(EVP_DigestSignInit(md.get(), nullptr, EVP_sha256(), nullptr, key), 1);
    ASSERT_EQ(EVP_DigestSign(md.get(), nullptr, &sigLen, signedAttrs.data(), signedAttrs.size()), 1);
    std::vector<unsigned char> sig(sigLen);
    ASSERT_EQ(EVP_DigestSign(md.get(), sig.data(), &sigLen, signedAttrs.data(), signedAttrs.size()), 1);
    ASSERT_EQ(ASN1_STRING_set(CMS_SignerInfo_get0_signature(si), sig.data(), static_cast<int>(sigLen)), 1);
}

// A signed attribute as its type and the DER of its one value.
struct SignedAttribute {
    int nid;
    std::vector<unsigned char> value;
};

// How a TSTInfo is signed into a token. The defaults are what OpenSSL's
// responder makes, less its ESSCertID.
struct TokenSigning {
    const char* signer = "tsa";
    bool keyIdentifier = false;
    bool signingTime = true;
    // signingCertificate (1) or signingCertificateV2 (2) made by OpenSSL for
    // the signer's certificate, or none.
    int essVersion = 0;
    bool certificates = true;
    // Carried before the signer's own certificate.
    X509* planted = nullptr;
    // The certificate the signer is named by and carries, of the signer's
    // key; null: the kit's certificate of the signer.
    X509* signerCert = nullptr;
    // Signed attributes added as they are.
    std::vector<SignedAttribute> attributes = {};
};

// The TSTInfo of a kit token signed again as CMS signed data.
std::vector<unsigned char> SignedTstInfo(const TokenSigning& how)
{
    const auto der = K().ReadFile("tst_1.der");
    const unsigned char* p = der.data();
    CmsOwner token(d2i_CMS_ContentInfo(nullptr, &p, static_cast<long>(der.size())));
    ASN1_OCTET_STRING** content = CMS_get0_content(token.get());
    Own<BIO, BIO_free> in(BIO_new_mem_buf(ASN1_STRING_get0_data(*content), ASN1_STRING_length(*content)));
    certcore::ossl::X509StackPtr certs(sk_X509_new_null());
    if (how.planted)
        sk_X509_push(certs.get(), how.planted);
    if (how.certificates)
        sk_X509_push(certs.get(), K().Cert("inter"));
    CmsOwner cms(CMS_sign(nullptr, nullptr, certs.get(), nullptr, CMS_BINARY | CMS_PARTIAL));
    CMS_set1_eContentType(cms.get(), OBJ_nid2obj(NID_id_smime_ct_TSTInfo));
    X509* cert = how.signerCert ? how.signerCert : K().Cert(how.signer);
    EVP_PKEY* key = K().Key(how.signer);
    const unsigned int signerFlags =
        CMS_BINARY | CMS_NOSMIMECAP | (how.keyIdentifier ? CMS_USE_KEYID : 0u) | (how.certificates ? 0u : CMS_NOCERTS);
    CMS_SignerInfo* si = CMS_add1_signer(cms.get(), cert, key, EVP_sha256(), signerFlags);
    EXPECT_NE(si, nullptr);
    if (how.essVersion != 0) {
        unsigned char* ess = nullptr;
        int len = 0;
        int nid = 0;
        if (how.essVersion == 1) {
            Own<ESS_SIGNING_CERT, ESS_SIGNING_CERT_free> v1(OSSL_ESS_signing_cert_new_init(cert, nullptr, 0));
            len = i2d_ESS_SIGNING_CERT(v1.get(), &ess);
            nid = NID_id_smime_aa_signingCertificate;
        } else {
            Own<ESS_SIGNING_CERT_V2, ESS_SIGNING_CERT_V2_free> v2(
                OSSL_ESS_signing_cert_v2_new_init(EVP_sha256(), cert, nullptr, 0));
            len = i2d_ESS_SIGNING_CERT_V2(v2.get(), &ess);
            nid = NID_id_smime_aa_signingCertificateV2;
        }
        EXPECT_GT(CMS_signed_add1_attr_by_NID(si, nid, V_ASN1_SEQUENCE, ess, len), 0);
        OPENSSL_free(ess);
    }
    for (const SignedAttribute& a : how.attributes)
        EXPECT_GT(
            CMS_signed_add1_attr_by_NID(si, a.nid, V_ASN1_SEQUENCE, a.value.data(), static_cast<int>(a.value.size())),
            0);
    EXPECT_EQ(CMS_final(cms.get(), in.get(), nullptr, CMS_BINARY), 1);
    if (!how.signingTime) {
        Own<X509_ATTRIBUTE, X509_ATTRIBUTE_free> time(
            CMS_signed_delete_attr(si, CMS_signed_get_attr_by_NID(si, NID_pkcs9_signingTime, -1)));
        EXPECT_TRUE(time);
        SignAttributesAgain(si, key);
    }
    return Der(cms.get());
}

// The TSTInfo of a kit token signed again by another key as CMS signed
// data, with the ESSCertID OpenSSL's responder adds: a token whose signer is
// no time-stamping authority.
std::vector<unsigned char> ResignedToken(const char* signer)
{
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
    EXPECT_EQ(t.VerifyTsaCertificate(nullptr), TsaVerification::SignatureOnlyTsaUntrusted);
    const auto root = Anchors("root");
    EXPECT_EQ(CodeOf([&] { t.VerifyTsaCertificate(&root); }), 122);
    // The same TSTInfo signed again by the TSA itself passes.
    const auto good = ResignedToken("tsa");
    TimeStampToken g;
    g.Decode(good.data(), static_cast<std::uint32_t>(good.size()));
    EXPECT_EQ(g.VerifyTsaCertificate(&root), TsaVerification::Trusted);
}

std::vector<unsigned char> StampWith(const JexTestKit::StampOptions& o, bool certReq = true)
{
    TimeStampRequest r = RequestFor(MessageHash());
    r.certReq = certReq;
    return JexTestKit::StampRequest(K(), r.Encode(), o);
}

TEST(TimeStampToken, SerialNumberLimitAndFraction)
{
    JexTestKit::StampOptions o;
    o.genTime = K().Now();
    o.serial.assign(512, 0xff);
    TimeStampResponse ok;
    ok.Parse(StampWith(o));
    EXPECT_EQ(ok.GetToken().GetSerialNumber().length, 512u);

    o.serial.assign(513, 0x7f);
    TimeStampResponse tooBig;
    EXPECT_EQ(CodeOf([&] { tooBig.Parse(StampWith(o)); }), 103);

    JexTestKit::StampOptions f;
    f.genTime = K().Now();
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
    o.noChain = true;
    TimeStampResponse r;
    r.Parse(StampWith(o, false));
    EXPECT_EQ(r.GetToken().GetTsaCertificate(), nullptr);
    FrozenClock clock(o.genTime);
    EXPECT_EQ(CodeOf([&] { r.GetToken().Verify(RequestFor(MessageHash())); }), 120);
}

// ---- the openssl command as peer --------------------------------------------

struct TsaDir {
    std::filesystem::path dir;
    TsaDir()
    {
        dir =
            std::filesystem::temp_directory_path() / ("jex-tsp-" + std::to_string(getpid()) + "-" +
                                                      ::testing::UnitTest::GetInstance()->current_test_info()->name());
        std::filesystem::remove_all(dir);
        std::filesystem::create_directories(dir);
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
        std::ofstream(dir / "serial") << "0A\n";
    }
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
    EXPECT_EQ(t.GetPolicy(), "1.3.6.1.4.1.51871.99.3");
    EXPECT_EQ(t.GetSerialNumber().ToDecimal(), "11");  // the command counts on from 0x0A
    EXPECT_EQ(t.GetNonce().length, 8u);
    ASSERT_TRUE(t.GetAccuracy().has_value());
    EXPECT_EQ(*t.GetAccuracy()->seconds, 1u);
    EXPECT_EQ(*t.GetAccuracy()->milliseconds, 500);
    EXPECT_EQ(*t.GetAccuracy()->microseconds, 100);
    const auto root = Anchors("root");
    EXPECT_EQ(t.VerifyTsaCertificate(&root), TsaVerification::Trusted);

    // Our export without attribute certificates is still a token openssl verifies.
    std::vector<unsigned char> exported;
    stamp.Export(exported, true);
    WriteFile(d.P("exported.der"), exported);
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
    EXPECT_NE(r.nonce.data[0], 0);
    WriteFile(d.P("req.der"), r.Encode());
    std::string text;
    ASSERT_EQ(JexTestKit::RunOpenssl({"ts", "-query", "-in", d.P("req.der"), "-text"}, &text), 0) << text;
    EXPECT_NE(text.find("Hash Algorithm: sha256"), std::string::npos) << text;
    EXPECT_NE(text.find("Policy OID: 1.3.6.1.4.1.51871.99.4"), std::string::npos) << text;
    EXPECT_NE(text.find("Certificate required: yes"), std::string::npos) << text;
    std::string lower = text;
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
    EXPECT_EQ(rejected.GetFailureInfo(), 15);
}

// A certificate with the subject and subject key identifier of another,
// over a key of its own.
certcore::ossl::X509Ptr Impostor(X509* of)
{
    certcore::ossl::PkeyPtr key(EVP_EC_gen("P-256"));
    certcore::ossl::X509Ptr x(X509_new());
    X509_set_version(x.get(), 2);
    ASN1_INTEGER_set(X509_get_serialNumber(x.get()), 0x7777);
    X509_set_subject_name(x.get(), X509_get_subject_name(of));
    X509_set_issuer_name(x.get(), X509_get_subject_name(of));
    X509_gmtime_adj(X509_getm_notBefore(x.get()), -86400);
    X509_gmtime_adj(X509_getm_notAfter(x.get()), 86400);
    X509_set_pubkey(x.get(), key.get());
    X509_add1_ext_i2d(x.get(), NID_subject_key_identifier, const_cast<ASN1_OCTET_STRING*>(X509_get0_subject_key_id(of)),
                      0, X509V3_ADD_DEFAULT);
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
        auto der = SignedTstInfo(c.how);
        ASSERT_FALSE(der.empty());
        if (c.alter) {
            auto it = std::search(der.begin(), der.end(), hash.begin(), hash.end());
            ASSERT_NE(it, der.end());
            *it ^= 0x01;
        }
        TimeStampToken t;
        t.Decode(der.data(), static_cast<std::uint32_t>(der.size()));
        if (c.how.certificates) {
            ASSERT_NE(t.GetTsaCertificate(), nullptr);
            EXPECT_EQ(
                X509_cmp(t.GetTsaCertificate()->GetX509(), c.how.planted ? c.how.planted : K().Cert(c.how.signer)), 0);
        }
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
        const std::vector<std::string> base = {"cms", "-verify",        "-binary", "-inform",         "DER",
                                               "-in", d.P("token.der"), "-out",    d.P("tstinfo.der")};
        std::vector<std::string> anchored = base;
        anchored.insert(anchored.end(), {"-CAfile", K().Path("root.crt.pem").string(), "-purpose", "timestampsign"});
        std::vector<std::string> alone = base;
        alone.push_back("-noverify");
        std::string out;
        EXPECT_EQ(JexTestKit::RunOpenssl(anchored, &out) == 0, c.anchored == Trusted) << out;
        EXPECT_EQ(JexTestKit::RunOpenssl(alone, &out) == 0, c.alone != Refused) << out;
    }
}

std::vector<unsigned char> Tlv(unsigned char tag, const std::vector<unsigned char>& content)
{
    std::vector<unsigned char> out = {tag};
    AppendDerLength(out, content.size());
    out.insert(out.end(), content.begin(), content.end());
    return out;
}

template <class T>
std::vector<unsigned char> DerOf(const T* value, int (*i2d)(const T*, unsigned char**))
{
    unsigned char* der = nullptr;
    const int len = i2d(value, &der);
    std::vector<unsigned char> out(der, der + std::max(len, 0));
    OPENSSL_free(der);
    return out;
}

// A signing-certificate attribute with one identifier, in DER written here:
// the hash of hashOf's DER (version 1: SHA-1; version 2: md, or SHA-256 left
// implicit when md is null) and, when issuerSerialOf is given, that
// certificate's issuer and serial number.
SignedAttribute Ess(int version, const EVP_MD* md, X509* hashOf, X509* issuerSerialOf = nullptr)
{
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int digestLen = 0;
    EXPECT_EQ(X509_digest(hashOf, version == 1 ? EVP_sha1() : (md ? md : EVP_sha256()), digest, &digestLen), 1);
    std::vector<unsigned char> id;
    if (version == 2 && md) {
        Own<X509_ALGOR, X509_ALGOR_free> alg(X509_ALGOR_new());
        X509_ALGOR_set_md(alg.get(), md);
        id = DerOf(alg.get(), i2d_X509_ALGOR);
    }
    const auto hash = Tlv(0x04, std::vector<unsigned char>(digest, digest + digestLen));
    id.insert(id.end(), hash.begin(), hash.end());
    if (issuerSerialOf) {
        // IssuerSerial { GeneralNames { directoryName [4] Name }, serialNumber }
        auto body = Tlv(0x30, Tlv(0xa4, DerOf(X509_get_issuer_name(issuerSerialOf), i2d_X509_NAME)));
        const auto serial = DerOf(X509_get0_serialNumber(issuerSerialOf), i2d_ASN1_INTEGER);
        body.insert(body.end(), serial.begin(), serial.end());
        const auto issuerSerial = Tlv(0x30, body);
        id.insert(id.end(), issuerSerial.begin(), issuerSerial.end());
    }
    return {version == 1 ? NID_id_smime_aa_signingCertificate : NID_id_smime_aa_signingCertificateV2,
            Tlv(0x30, Tlv(0x30, Tlv(0x30, id)))};
}

SignedAttribute V1(X509* hashOf, X509* issuerSerialOf = nullptr)
{
    return Ess(1, nullptr, hashOf, issuerSerialOf);
}

SignedAttribute V2(const EVP_MD* md, X509* hashOf, X509* issuerSerialOf = nullptr)
{
    return Ess(2, md, hashOf, issuerSerialOf);
}

// Another certificate of the TSA's key from the TSA's CA: another serial
// number and name, the same subject key identifier, fit for time-stamping.
certcore::ossl::X509Ptr Twin()
{
    X509* ca = K().Cert("inter");
    certcore::ossl::X509Ptr x(X509_new());
    X509_set_version(x.get(), 2);
    ASN1_INTEGER_set(X509_get_serialNumber(x.get()), 0x2006);
    certcore::ossl::X509NamePtr name(X509_NAME_new());
    X509_NAME_add_entry_by_txt(name.get(), "CN", MBSTRING_ASC,
                               reinterpret_cast<const unsigned char*>("Jex Test TSA Twin"), -1, -1, 0);
    X509_set_subject_name(x.get(), name.get());
    X509_set_issuer_name(x.get(), X509_get_subject_name(ca));
    X509_gmtime_adj(X509_getm_notBefore(x.get()), -86400);
    X509_gmtime_adj(X509_getm_notAfter(x.get()), 86400);
    X509_set_pubkey(x.get(), K().Key("tsa"));
    X509V3_CTX ctx;
    X509V3_set_ctx(&ctx, ca, x.get(), nullptr, nullptr, 0);
    const std::pair<int, const char*> extensions[] = {
        {NID_basic_constraints, "critical,CA:FALSE"}, {NID_key_usage, "critical,digitalSignature,nonRepudiation"},
        {NID_subject_key_identifier, "hash"},         {NID_authority_key_identifier, "keyid:always"},
        {NID_ext_key_usage, "critical,timeStamping"},
    };
    for (const auto& [nid, value] : extensions) {
        Own<X509_EXTENSION, X509_EXTENSION_free> ext(X509V3_EXT_conf_nid(nullptr, &ctx, nid, value));
        EXPECT_EQ(X509_add_ext(x.get(), ext.get(), -1), 1);
    }
    EXPECT_GT(X509_sign(x.get(), K().Key("inter"), EVP_sha256()), 0);
    // Read back as a token's certificate is.
    const auto der = DerOf<X509>(x.get(), i2d_X509);
    const unsigned char* p = der.data();
    return certcore::ossl::X509Ptr(d2i_X509(nullptr, &p, static_cast<long>(der.size())));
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
    const certcore::ossl::X509Ptr twin = Twin();
    X509* tsa = K().Cert("tsa");
    X509* other = K().Cert("leaf_p256");
    ASSERT_EQ(ASN1_OCTET_STRING_cmp(X509_get0_subject_key_id(twin.get()), X509_get0_subject_key_id(tsa)), 0);
    ASSERT_EQ(X509_check_private_key(twin.get(), K().Key("tsa")), 1);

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
    const Case cases[] = {
        // The good tokens.
        {"v1 by OpenSSL", {.essVersion = 1}, nullptr, nullptr, Accepts},
        {"v2 by OpenSSL", {.essVersion = 2}, nullptr, nullptr, Accepts},
        {"v1, issuer and serial", {.attributes = {V1(tsa, tsa)}}, nullptr, nullptr, Accepts},
        {"v2 implicit SHA-256, issuer and serial", {.attributes = {V2(nullptr, tsa, tsa)}}, nullptr, nullptr, Accepts},
        {"v2 SHA-512", {.attributes = {V2(EVP_sha512(), tsa)}}, nullptr, nullptr, Accepts},
        {"v1 and v2", {.attributes = {V1(tsa), V2(EVP_sha384(), tsa, tsa)}}, nullptr, nullptr, Accepts},
        {"v2, key identifier", {.keyIdentifier = true, .essVersion = 2}, nullptr, nullptr, Accepts},
        {"v1, key identifier", {.keyIdentifier = true, .attributes = {V1(tsa, tsa)}}, nullptr, nullptr, Accepts},
        {"twin carried too", {.planted = twin.get(), .attributes = {V2(nullptr, tsa)}}, nullptr, nullptr, Accepts},
        // Both certificates fit the key identifier: the attribute's signs.
        // openssl takes the first that fits and finds it not named.
        {"twin first, key identifier",
         {.keyIdentifier = true, .planted = twin.get(), .attributes = {V2(nullptr, tsa)}},
         nullptr,
         tsa,
         Refuses},
        // The attribute names another certificate.
        {"v1 names another", {.attributes = {V1(other, other)}}, another, nullptr, Refuses},
        {"v2 names another", {.attributes = {V2(nullptr, other)}}, another, nullptr, Refuses},
        {"v1 names another, key identifier",
         {.keyIdentifier = true, .attributes = {V1(other)}},
         another,
         nullptr,
         Refuses},
        {"v2 names another, key identifier",
         {.keyIdentifier = true, .attributes = {V2(EVP_sha384(), other, other)}},
         another,
         nullptr,
         Refuses},
        {"signer's hash, another's issuer and serial",
         {.attributes = {V2(nullptr, tsa, other)}},
         another,
         nullptr,
         Refuses},
        {"another's hash, signer's issuer and serial", {.attributes = {V1(other, tsa)}}, another, nullptr, Refuses},
        {"v1 names the signer, v2 another", {.attributes = {V1(tsa), V2(nullptr, other)}}, another, nullptr, Refuses},
        // Another certificate of the TSA's key where the attribute names the TSA's.
        {"twin signs", {.signerCert = twin.get(), .attributes = {V2(nullptr, tsa, tsa)}}, another, nullptr, Refuses},
        {"twin signs, key identifier",
         {.keyIdentifier = true, .signerCert = twin.get(), .attributes = {V1(tsa)}},
         another,
         nullptr,
         Refuses},
        {"twin named by issuer and serial, TSA's carried first",
         {.planted = tsa, .signerCert = twin.get(), .attributes = {V1(tsa, tsa)}},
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
        X509* signer = c.how.signerCert ? c.how.signerCert : K().Cert(c.how.signer);
        EXPECT_EQ(X509_cmp(t.GetTsaCertificate()->GetX509(), c.tsaCert ? c.tsaCert : signer), 0);
        const auto verdict = [&](const std::vector<TspCertificate>* cas) {
            try {
                return t.VerifyTsaCertificate(cas) == TsaVerification::Trusted ? Trusted : SignatureOnly;
            } catch (const TspException& e) {
                EXPECT_EQ(e.GetCode(), 122);
                EXPECT_EQ(e.GetMessage(), c.refusal ? c.refusal : L"");
                return Refused;
            }
        };
        EXPECT_EQ(verdict(&root), c.refusal ? Refused : Trusted);
        EXPECT_EQ(verdict(nullptr), c.refusal ? Refused : SignatureOnly);

        WriteFile(d.P("token.der"), der);
        std::string out;
        std::vector<std::string> command = {"ts",
                                            "-verify",
                                            "-token_in",
                                            "-in",
                                            d.P("token.der"),
                                            "-digest",
                                            Hex(MessageHash()),
                                            "-untrusted",
                                            K().Path("chain.pem").string()};
        if (c.how.keyIdentifier)
            command = {"cms", "-verify",        "-cades", "-binary",          "-inform",  "DER",
                       "-in", d.P("token.der"), "-out",   d.P("tstinfo.der"), "-purpose", "timestampsign"};
        command.insert(command.end(), {"-CAfile", K().Path("root.crt.pem").string()});
        EXPECT_EQ(JexTestKit::RunOpenssl(command, &out) == 0, c.openssl == Accepts) << out;
    }
}

TEST(TimeStampRequest, EncodeErrorsAndNonces)
{
    TimeStampRequest r;
    EXPECT_EQ(CodeOf([&] { r.Encode(); }), 102);
    r.messageImprint.hashedMessage = MessageHash();
    EXPECT_EQ(CodeOf([&] { r.Encode(); }), 102);
    TimeStampRequest a, b;
    a.GenerateNonce();
    b.GenerateNonce();
    EXPECT_EQ(a.nonce.length, 8u);
    EXPECT_FALSE(a.nonce == b.nonce);
}

// ---- the client over an in-process TSA --------------------------------------

class LoopClient : public TspClient {
public:
    LoopClient() : TspClient(L"LoopClient") { }
    void Set(TspHashAlgorithm alg, bool nonce, const std::vector<TspCertificate>* cas)
    {
        m_eHashAlg = alg;
        m_useNonce = nonce;
        m_caCertificates = cas;
    }
    void Preset(const std::vector<unsigned char>& n)
    {
        m_presetNonce.Assign(n.data(), static_cast<std::uint32_t>(n.size()));
    }
    void Policy(const std::string& p) { m_policy = p; }

    std::vector<std::vector<unsigned char>> requests;
    std::function<std::vector<unsigned char>(const std::vector<unsigned char>&)> answer;

protected:
    std::vector<unsigned char> SendRequest(const std::vector<unsigned char>& request) override
    {
        requests.push_back(request);
        return answer(request);
    }
};

std::vector<unsigned char> NonceOf(const std::vector<unsigned char>& der)
{
    const unsigned char* p = der.data();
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

    EXPECT_EQ(CodeOf([&] { c.TimeStamp(hash.data(), 32, true); }), 102);  // no algorithm
    c.Set(tspHashSHA256, true, &root);
    EXPECT_EQ(CodeOf([&] { c.TimeStamp(nullptr, 32, true); }), 102);
    EXPECT_EQ(CodeOf([&] { c.TimeStamp(hash.data(), 20, true); }), 138);
    EXPECT_TRUE(c.requests.empty());

    auto stamp = c.TimeStamp(hash.data(), 32, true);
    ASSERT_TRUE(stamp);
    EXPECT_EQ(stamp->GetGenTime(), now);
    EXPECT_EQ(stamp->GetMessageImprint().hashedMessage, hash);
    c.TimeStamp(hash.data(), 32, true);
    ASSERT_EQ(c.requests.size(), 2u);
    EXPECT_EQ(NonceOf(c.requests[0]).size(), 8u);
    EXPECT_NE(NonceOf(c.requests[0]), NonceOf(c.requests[1]));

    // A preset nonce wins even with the switch off.
    c.Set(tspHashSHA256, false, &root);
    c.Preset({0x01, 0x02, 0x03});
    c.TimeStamp(hash.data(), 32, true);
    EXPECT_EQ(NonceOf(c.requests.back()), (std::vector<unsigned char>{0x01, 0x02, 0x03}));

    // Verification needs anchors: a signature alone is not trusted.
    c.Set(tspHashSHA256, true, nullptr);
    EXPECT_EQ(CodeOf([&] { c.TimeStamp(hash.data(), 32, true); }), 122);
    EXPECT_EQ(CodeOf([&] { c.TimeStamp(hash.data(), 32, false); }), 0);
}

TEST(TspClient, BadAnswers)
{
    const auto root = Anchors("root");
    const auto hash = MessageHash();
    LoopClient c;
    c.Set(tspHashSHA256, false, &root);
    c.answer = [](const std::vector<unsigned char>&) { return StatusOnlyResponse(2, {2}); };
    EXPECT_EQ(CodeOf([&] { c.TimeStamp(hash.data(), 32, false); }), 118);
    c.answer = [](const std::vector<unsigned char>&) { return StatusOnlyResponse(0, {}); };
    EXPECT_EQ(CodeOf([&] { c.TimeStamp(hash.data(), 32, false); }), 107);
    // A token for another request: the hash check catches it with verify only.
    c.answer = [](const std::vector<unsigned char>&) { return K().ReadFile("tsr_1.der"); };
    const std::vector<unsigned char> other(32, 0x11);
    FrozenClock clock(K().TokenTime(1));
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
    const auto fresh = [&] {
        TimeStampToken t;
        t.Decode(der.data(), static_cast<std::uint32_t>(der.size()));
        return t;
    };
    const TimeStampToken original = fresh();
    std::vector<unsigned char> stripped;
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
    std::vector<int> trusted(4, 0);
    std::vector<std::thread> threads;
    for (std::size_t n = 0; n < trusted.size(); ++n) {
        threads.emplace_back([&, n] {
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
