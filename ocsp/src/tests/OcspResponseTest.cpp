// OCSP responses made by the openssl command (good, revoked, unknown, two
// single responses, by name and by key, delegated or CA-signed, forged) and
// by the test kit, with the validity window read against a frozen clock.
#include "ocsp/src/OcspKey.h"
#include "ocsp/src/OcspResponse.h"
#include "ocsp/src/OcspException.h"

#include "testkit/JexTestKit.h"
#include "log/JexClock.h"

#include <gtest/gtest.h>

#include <ctime>
#include <filesystem>
#include <fstream>
#include <functional>

#include <unistd.h>

namespace {

using namespace JexOcsp2Lib;
using JexTestKit::Kit;

// Shortcut to the kit's single shared instance; every certificate, key, path and DER file below
// comes from it.
const Kit& K()
{
    return Kit::Instance();
}

// Runs f and returns the code of the OcspException it throws, or 0 when f returns normally; any
// other exception type passes straight through to the test. The codes expected below match the
// table checked in OcspTest.cpp, e.g. 117 invalid signature, 118 verification error, 138 not time
// valid.
int CodeOf(const std::function<void()>& f)
{
    try {
        f();
    } catch (const OcspException& e) {
        return e.GetCode();
    }
    return 0;
}

// Freezes jex::Clock for the object's lifetime and unfreezes it on scope exit, so each loop
// iteration or block sees one fixed time and the clock runs again before the next case.
struct FrozenClock {
    explicit FrozenClock(std::int64_t t) { jex::Clock::Freeze(t); }
    ~FrozenClock() { jex::Clock::Unfreeze(); }
};

// A path that cannot be opened gives an empty vector, because both stream iterators then compare
// equal at once.
std::vector<unsigned char> ReadFile(const std::filesystem::path& p)
{
    std::ifstream in(p, std::ios::binary);
    return std::vector<unsigned char>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Serial of a kit certificate in the uppercase hex that BN_bn2hex writes, the form the openssl
// ocsp index expects; both OpenSSL allocations are freed before returning.
std::string SerialHex(const char* name)
{
    BIGNUM* bn = ASN1_INTEGER_to_BN(X509_get0_serialNumber(K().Cert(name)), nullptr);
    char* hex = BN_bn2hex(bn);
    std::string s(hex);
    OPENSSL_free(hex);
    BN_free(bn);
    return s;
}

// A responder folder with the CA's index: leaf_rsa valid, leaf_revoked revoked.
struct Responder {
    // Per-test scratch folder holding index.txt, req.der and resp.der.
    std::filesystem::path dir;
    Responder()
    {
        // Process id plus test name keep concurrent test processes and different tests out of each
        // other's folder; remove_all first clears leftovers from a run that died before its
        // destructor.
        dir =
            std::filesystem::temp_directory_path() / ("jex-ocsp-" + std::to_string(getpid()) + "-" +
                                                      ::testing::UnitTest::GetInstance()->current_test_info()->name());
        std::filesystem::remove_all(dir);
        std::filesystem::create_directories(dir);
        std::ofstream idx(dir / "index.txt");
        // Index lines in the openssl ca layout: status, expiry, revocation time with reason,
        // serial, file name and subject. leaf_p384 has no line, so the responder answers unknown
        // for it.
        idx << "V\t391231235959Z\t\t" << SerialHex("leaf_rsa") << "\tunknown\t/CN=Jex Test RSA\n";
        idx << "R\t391231235959Z\t240101000000Z,keyCompromise\t" << SerialHex("leaf_revoked")
            << "\tunknown\t/CN=Jex Test Revoked\n";
    }
    ~Responder() { std::filesystem::remove_all(dir); }
    std::string P(const std::string& f) const { return (dir / f).string(); }
    std::string Kit(const std::string& f) const { return K().Path(f).string(); }

    // Request for the named certificates of the intermediate CA.
    void Request(const std::vector<std::string>& certs) const
    {
        // -no_nonce keeps the request free of a nonce, so the response carries none to match.
        std::vector<std::string> args = {"ocsp", "-issuer", Kit("inter.crt.pem"), "-no_nonce", "-reqout", P("req.der")};
        for (const auto& c : certs) {
            args.push_back("-cert");
            args.push_back(Kit(c + ".crt.pem"));
        }
        std::string out;
        ASSERT_EQ(JexTestKit::RunOpenssl(args, &out), 0) << out;
    }
    std::vector<unsigned char> Answer(const std::string& signer, std::vector<std::string> extra) const
    {
        std::vector<std::string> args = {"ocsp",
                                         "-index",
                                         P("index.txt"),
                                         "-CA",
                                         Kit("inter.crt.pem"),
                                         "-rsigner",
                                         Kit(signer + ".crt.pem"),
                                         "-rkey",
                                         Kit(signer + ".key.pem"),
                                         "-reqin",
                                         P("req.der"),
                                         "-respout",
                                         P("resp.der")};
        // Extra options follow the fixed ones, e.g. -ndays 1, -resp_key_id or -badsig.
        args.insert(args.end(), extra.begin(), extra.end());
        std::string out;
        EXPECT_EQ(JexTestKit::RunOpenssl(args, &out), 0) << out;
        // The file is read back even if openssl failed; such a failure is reported only by the
        // EXPECT above.
        return ReadFile(P("resp.der"));
    }
};

// Anchors for Verify: the intermediate CA and the root, with the root listed twice; the passing
// cases expect that duplicate to be accepted.
std::vector<OcspCertificate> Anchors()
{
    return {OcspCertificate(K().Cert("inter")), OcspCertificate(K().Cert("root")), OcspCertificate(K().Cert("root"))};
}

TEST(OcspResponse, TwoSingleResponsesFromDelegatedResponder)
{
    Responder r;
    // Singles come back in request order: good, revoked, and unknown for the certificate missing
    // from the index.
    r.Request({"leaf_rsa", "leaf_revoked", "leaf_p384"});
    OcspResponse resp;
    resp.Decode(r.Answer("ocsp", {"-ndays", "1"}));
    EXPECT_EQ(resp.GetStatus(), 0);
    EXPECT_EQ(resp.GetStatusText(), "successful");
    EXPECT_NE(resp.GetResponderName().find(L"CN=Jex Test OCSP"), std::wstring::npos) << resp.GetResponderName();
    // The responder is identified by name here, so there is no key hash.
    EXPECT_TRUE(resp.GetResponderKeyHash().empty());
    ASSERT_NE(resp.GetResponderCertificate(), nullptr);
    EXPECT_EQ(resp.GetSignatureNid(), NID_ecdsa_with_SHA256);
    // The response was just made, so producedAt must lie within ten minutes of the wall clock.
    EXPECT_NEAR(static_cast<double>(resp.GetProducedAt()), static_cast<double>(std::time(nullptr)), 600.0);

    const auto& singles = resp.GetSingleResponses();
    ASSERT_EQ(singles.size(), 3u);
    EXPECT_EQ(singles[0].GetCertStatus(), OcspSingleResponse::kGood);
    // The serial comes back as a decimal string, hence the hex literal turned into decimal with
    // std::to_string.
    EXPECT_EQ(singles[0].GetCertificateSerialNumberDec(), std::to_string(0x1001));
    // -1 stands for no revocation reason on a good certificate.
    EXPECT_EQ(singles[0].GetRevocationReason(), -1);
    EXPECT_EQ(singles[1].GetCertStatus(), OcspSingleResponse::kRevoked);
    // Revocation time and reason come from the leaf_revoked index line; keyCompromise is CRL
    // reason code 1.
    EXPECT_EQ(singles[1].GetRevocationTime(), 1704067200);
    EXPECT_EQ(singles[1].GetRevocationReason(), 1);
    EXPECT_EQ(singles[2].GetCertStatus(), OcspSingleResponse::kUnknown);
    // -ndays 1 puts nextUpdate one day after thisUpdate: 86400 seconds.
    EXPECT_EQ(singles[0].GetNextUpdate() - singles[0].GetThisUpdate(), 86400);

    const auto anchors = Anchors();
    EXPECT_EQ(CodeOf([&] { resp.Verify(&anchors, false); }), 0);

    // Deep copies and equality by bytes.
    OcspResponse copy(resp);
    EXPECT_TRUE(copy == resp);
    // Clearing the original must leave the copy whole: it still holds three singles, verifies on
    // its own and has a basic response.
    resp.Clear();
    EXPECT_TRUE(copy != resp);
    EXPECT_EQ(copy.GetSingleResponses().size(), 3u);
    EXPECT_EQ(CodeOf([&] { copy.Verify(&anchors, false); }), 0);
    EXPECT_FALSE(copy.GetBasicResponse().empty());
}

TEST(OcspResponse, ResponderAuthority)
{
    Responder r;
    r.Request({"leaf_rsa"});
    const auto anchors = Anchors();
    // Each case signs the same request with another signer or openssl option and expects the
    // Verify code for its anchor list.
    struct Case {
        const char* signer;
        std::vector<std::string> extra;
        std::vector<OcspCertificate> cas;
        int code;
    };
    const std::vector<OcspCertificate> rootOnly = {OcspCertificate(K().Cert("root"))};
    // With only the root as anchor, -rother adds the chain file to the response, which lets the
    // responder's chain reach the root; the same signer without it fails with 118.
    const Case cases[] = {
        {"ocsp", {}, anchors, 0},                // delegated, OCSPSigning
        {"inter", {}, anchors, 0},               // the issuing CA itself
        {"ocsp", {"-resp_key_id"}, anchors, 0},  // responder by key
        {"ocsp", {"-rother", r.Kit("chain.pem")}, rootOnly, 0},
        {"leaf_p256", {}, anchors, 118},  // issued by the CA, no OCSPSigning
        {"ocsp", {}, {}, 118},            // no trust anchors
        {"ocsp", {}, rootOnly, 118},      // chain does not reach an anchor
        {"ocsp", {"-badsig"}, anchors, 117},
        {"ocsp", {"-resp_no_certs"}, anchors, 118},  // responder certificate unknown
    };
    // Every iteration rewrites resp.der, so no case reads the previous case's response.
    for (const auto& c : cases) {
        OcspResponse resp;
        resp.Decode(r.Answer(c.signer, c.extra));
        EXPECT_EQ(CodeOf([&] { resp.Verify(&c.cas, false); }), c.code) << c.signer << " " << c.extra.size();
    }
    OcspResponse byKey;
    byKey.Decode(r.Answer("ocsp", {"-resp_key_id"}));
    EXPECT_TRUE(byKey.GetResponderName().empty());
    // The by-key identifier is an OCTET STRING header (tag 0x04, length 20) followed by the
    // 20-byte hash, 22 bytes in all, returned with its header.
    ASSERT_EQ(byKey.GetResponderKeyHash().size(), 22u);
    EXPECT_EQ(byKey.GetResponderKeyHash()[0], 0x04);
    // The responder certificate is still found when the responder is named only by key.
    EXPECT_NE(byKey.GetResponderCertificate(), nullptr);
    OcspResponse noCerts;
    noCerts.Decode(r.Answer("ocsp", {"-resp_no_certs"}));
    EXPECT_EQ(noCerts.GetResponderCertificate(), nullptr);
    // With no certificates in the response there is nothing to check the signature against, so
    // even the true flag ends in 118.
    EXPECT_EQ(CodeOf([&] { noCerts.Verify(nullptr, true); }), 118);
}

TEST(OcspResponse, ValidityWindowWithFrozenClock)
{
    Responder r;
    r.Request({"leaf_rsa"});
    const auto anchors = Anchors();
    OcspResponse withNext;
    // -nmin 10 makes a ten-minute window: 600 seconds between thisUpdate and nextUpdate.
    withNext.Decode(r.Answer("ocsp", {"-nmin", "10"}));
    const auto& s = withNext.GetSingleResponses().at(0);
    const std::int64_t thisUpd = s.GetThisUpdate(), nextUpd = s.GetNextUpdate();
    ASSERT_EQ(nextUpd - thisUpd, 600);
    // Each pair is a frozen time and the code expected under a 300-second tolerance: 299 s past
    // nextUpdate passes and 301 fails, 300 s before thisUpdate passes and 301 fails.
    const std::pair<std::int64_t, int> cases[] = {
        {nextUpd + 299, 0}, {nextUpd + 301, 138}, {thisUpd - 300, 0}, {thisUpd - 301, 138}};
    for (const auto& [now, code] : cases) {
        FrozenClock clock(now);
        EXPECT_EQ(CodeOf([&] { s.CheckValidity(300); }), code) << now - thisUpd;
        // Verify with false applies the same time check and yields the same code as
        // CheckValidity(300).
        EXPECT_EQ(CodeOf([&] { withNext.Verify(&anchors, false); }), code) << now - thisUpd;
        // With true the time check is left out, so every frozen time verifies.
        EXPECT_EQ(CodeOf([&] { withNext.Verify(&anchors, true); }), 0);
    }

    // Without nextUpdate the response ages out after the maximum age.
    OcspResponse noNext;
    noNext.Decode(r.Answer("ocsp", {}));
    const auto& n = noNext.GetSingleResponses().at(0);
    // A response made without -nmin or -ndays has no nextUpdate, read back as 0.
    ASSERT_EQ(n.GetNextUpdate(), 0);
    // The maximum age is a static setting shared by every OcspSingleResponse.
    const std::int64_t maxAge = OcspSingleResponse::GetMaxAgeWithoutNextUpdate();
    {
        // Exactly at thisUpdate plus the maximum age the response still passes; one second later
        // it fails.
        FrozenClock clock(n.GetThisUpdate() + maxAge);
        EXPECT_EQ(CodeOf([&] { n.CheckValidity(300); }), 0);
    }
    {
        FrozenClock clock(n.GetThisUpdate() + maxAge + 1);
        EXPECT_EQ(CodeOf([&] { n.CheckValidity(300); }), 138);
        // Raising the limit by 10 seconds makes the same instant valid again.
        OcspSingleResponse::SetMaxAgeWithoutNextUpdate(maxAge + 10);
        EXPECT_EQ(CodeOf([&] { n.CheckValidity(300); }), 0);
        // Restores the shared limit so later tests see the default.
        OcspSingleResponse::SetMaxAgeWithoutNextUpdate(maxAge);
    }
}

TEST(OcspResponse, UnsuccessfulAndBadInput)
{
    OcspResponse tryLater;
    // Kit file with the trylater status and no response body.
    tryLater.Decode(K().ReadFile("ocsp_unsuccessful.der"));
    EXPECT_EQ(tryLater.GetStatus(), ocspRespStatusTryLater);
    EXPECT_EQ(tryLater.GetStatusText(), "trylater");
    EXPECT_TRUE(tryLater.GetSingleResponses().empty());
    // With no basic response, producedAt stays 0 and there are no singles.
    EXPECT_EQ(tryLater.GetProducedAt(), 0);
    const auto anchors = Anchors();
    // Verify refuses a non-successful status with 115.
    EXPECT_EQ(CodeOf([&] { tryLater.Verify(&anchors, false); }), 115);
    // Here GetBasicResponse throws 111, unlike the never-decoded object below, which returns an
    // empty vector.
    EXPECT_EQ(CodeOf([&] { tryLater.GetBasicResponse(); }), 111);

    OcspResponse r;
    // Null data with a nonzero size gives 107; real data with size 0 gives 113.
    EXPECT_EQ(CodeOf([&] { r.Decode(nullptr, 3); }), 107);
    const unsigned char b[] = {0x30};
    EXPECT_EQ(CodeOf([&] { r.Decode(b, 0); }), 113);
    const std::vector<unsigned char> junk = {0x30, 0x03, 0x02, 0x01, 0x01};
    // Bytes that do not form an OCSP response are refused with 116.
    EXPECT_EQ(CodeOf([&] { r.Decode(junk); }), 116);
    EXPECT_EQ(r.GetEncoded(), junk);  // the bytes stay
    EXPECT_EQ(CodeOf([&] { r.GetBasicResponse(); }), 111);
    OcspResponse empty;
    EXPECT_TRUE(empty.GetBasicResponse().empty());
    // Verify on an object that never decoded anything gives 107.
    EXPECT_EQ(CodeOf([&] { empty.Verify(&anchors, false); }), 107);
    EXPECT_EQ(CodeOf([&] { OcspCertificate(nullptr); }), 102);
}

// Rebuilds DER with the responder key hash cut to 16 bytes; lengths of the
// enclosing structures follow.
std::vector<unsigned char> Reencode(const std::vector<unsigned char>& in, bool* changed);

// Appends one DER TLV. Lengths below 128 take one byte, 128 to 255 take 0x81 plus one byte, larger
// ones 0x82 plus two bytes, enough for contents below 65536 bytes. Example: 200 content bytes give
// 81 C8, 300 give 82 01 2C.
void AppendTlv(std::vector<unsigned char>& out, unsigned char tag, const std::vector<unsigned char>& content)
{
    out.push_back(tag);
    const std::size_t n = content.size();
    if (n < 0x80) {
        out.push_back(static_cast<unsigned char>(n));
    } else if (n < 0x100) {
        out.push_back(0x81);
        out.push_back(static_cast<unsigned char>(n));
    } else {
        out.push_back(0x82);
        out.push_back(static_cast<unsigned char>(n >> 8));
        out.push_back(static_cast<unsigned char>(n));
    }
    out.insert(out.end(), content.begin(), content.end());
}

// Walks the TLVs of one level and rebuilds each through AppendTlv, so a changed length is
// rewritten in every enclosing header on the way out.
std::vector<unsigned char> Reencode(const std::vector<unsigned char>& in, bool* changed)
{
    std::vector<unsigned char> out;
    std::size_t i = 0;
    while (i < in.size()) {
        const unsigned char tag = in[i++];
        std::size_t len = in[i++];
        // Long form: the low seven bits count the length bytes that follow, read big-endian.
        if (len & 0x80) {
            const int bytes = len & 0x7f;
            len = 0;
            for (int k = 0; k < bytes; ++k)
                len = (len << 8) | in[i++];
        }
        std::vector<unsigned char> content(in.begin() + static_cast<long>(i), in.begin() + static_cast<long>(i + len));
        i += len;
        // A [2] byKey responder ID holding a 20-byte OCTET STRING has 22 content bytes. i already
        // points past the content, so i-20 is where the hash starts and i-4 drops its last four
        // bytes. The new content is 04 10 plus 16 hash bytes, so the A2 length falls from 22 to 18
        // and each outer length shrinks by four.
        if (tag == 0xA2 && content.size() == 22 && content[0] == 0x04 && content[1] == 20) {
            content = {0x04, 16};
            content.insert(content.end(), in.begin() + static_cast<long>(i - 20),
                           in.begin() + static_cast<long>(i - 4));
            *changed = true;
        } else if ((tag & 0x20) || (tag == 0x04 && !content.empty() && content[0] == 0x30)) {
            // Constructed tags are walked into, as are OCTET STRINGs that start with a SEQUENCE,
            // such as the wrapped basic response, so the responder ID is reached at any depth.
            content = Reencode(content, changed);
        }
        AppendTlv(out, tag, content);
    }
    return out;
}

TEST(OcspResponse, ShortResponderKeyHashIsRefused)
{
    Responder r;
    r.Request({"leaf_rsa"});
    bool changed = false;
    const auto der = Reencode(r.Answer("ocsp", {"-resp_key_id"}), &changed);
    ASSERT_TRUE(changed);
    OcspResponse resp;
    // The shortened key hash is refused with 137; GetEncoded still returns the given bytes, and no
    // singles are kept.
    EXPECT_EQ(CodeOf([&] { resp.Decode(der); }), 137);
    EXPECT_EQ(resp.GetEncoded(), der);
    EXPECT_TRUE(resp.GetSingleResponses().empty());
}

TEST(OcspResponse, KitResponses)
{
    const auto anchors = Anchors();
    const std::pair<const char*, int> cases[] = {
        {"ocsp_good.der", 0}, {"ocsp_revoked.der", 1}, {"ocsp_unknown.der", 2}};
    // Each kit file must give exactly one single response with the status paired to it and verify
    // against the anchors.
    for (const auto& [file, status] : cases) {
        OcspResponse r;
        r.Decode(K().ReadFile(file));
        ASSERT_EQ(r.GetSingleResponses().size(), 1u) << file;
        EXPECT_EQ(r.GetSingleResponses()[0].GetCertStatus(), status) << file;
        EXPECT_EQ(CodeOf([&] { r.Verify(&anchors, false); }), 0) << file;
    }
}

TEST(OcspKey, ImportAndWrongPassword)
{
    const auto pem = K().ReadFile("leaf_rsa.pkcs8.pem");
    const std::string text(pem.begin(), pem.end());
    OcspKeyRSA rsa;
    // The right password imports the key, and GetKeyType reports 3 for it.
    rsa.ImportText(text.c_str(), L"secret");
    EXPECT_EQ(rsa.GetKeyType(), 3);
    EXPECT_EQ(CodeOf([&] { rsa.ImportText(text.c_str(), L"wrong"); }), 128);
    // A failed import leaves no key behind: the type falls to 0 even though the previous import
    // had succeeded.
    EXPECT_EQ(rsa.GetKeyType(), 0);
    const auto p12 = K().ReadFile("leaf_rsa.p12");
    EXPECT_EQ(CodeOf([&] { rsa.ImportPfx(p12.data(), static_cast<long>(p12.size()), L"wrong"); }), 128);
    EXPECT_EQ(CodeOf([&] { rsa.ImportPfx(p12.data(), static_cast<long>(p12.size()), L"secret"); }), 0);
    // A password with a non-ASCII character is refused with 127.
    EXPECT_EQ(CodeOf([&] { rsa.ImportText(text.c_str(), L"p\u00e9"); }), 127);
    OcspKeyEC ec;
    // An EC key object refuses this RSA key with 112 and stays empty.
    EXPECT_EQ(CodeOf([&] { ec.ImportText(text.c_str(), L"secret"); }), 112);
    EXPECT_EQ(ec.GetKeyType(), 0);
    EXPECT_EQ(CodeOf([&] { ec.ImportText(nullptr, nullptr); }), 102);
}

TEST(OcspResponse, BasicResponseIsTheDecodedOne)
{
    // The basic response as OpenSSL reads it from the same bytes.
    const auto bareBasic = [](const std::vector<unsigned char>& der) {
        const unsigned char* p = der.data();
        OCSP_RESPONSE* resp = d2i_OCSP_RESPONSE(nullptr, &p, static_cast<long>(der.size()));
        OCSP_BASICRESP* basic = OCSP_response_get1_basic(resp);
        unsigned char* out = nullptr;
        // Re-encoding the basic response that OpenSSL itself extracts gives the bytes
        // GetBasicResponse must match; every object made here is freed before returning.
        const int len = i2d_OCSP_BASICRESP(basic, &out);
        std::vector<unsigned char> bytes(out, out + len);
        OPENSSL_free(out);
        OCSP_BASICRESP_free(basic);
        OCSP_RESPONSE_free(resp);
        return bytes;
    };
    const auto anchors = Anchors();
    for (const char* file : {"ocsp_good.der", "ocsp_revoked.der", "ocsp_unknown.der"}) {
        const auto der = K().ReadFile(file);
        OcspResponse r;
        r.Decode(der);
        const OcspResponse copy(r);
        // Clearing the source shows that the copy owns its basic response and can still verify.
        r.Clear();
        EXPECT_EQ(copy.GetBasicResponse(), bareBasic(der)) << file;
        EXPECT_EQ(CodeOf([&] { copy.Verify(&anchors, false); }), 0) << file;
    }
    // No basic response behind another status: read for it, and refused.
    OcspResponse tryLater;
    tryLater.Decode(K().ReadFile("ocsp_unsuccessful.der"));
    EXPECT_EQ(CodeOf([&] { tryLater.GetBasicResponse(); }), 111);
    // A default-constructed response returns an empty basic response rather than throwing.
    EXPECT_TRUE(OcspResponse().GetBasicResponse().empty());
}

}  // namespace
