// Time-stamp requests and responses against the openssl command: requests
// built here are answered by "openssl ts -reply" with a test TSA and checked
// by "openssl ts -verify"; responses are read back here.
#include <gtest/gtest.h>

#include <openssl/bn.h>
#include <openssl/err.h>
#include <openssl/objects.h>
#include <openssl/ts.h>

#include "openssl_ext/src/jex_cms.h"
#include "openssl_ext/src/jex_ts.h"
#include "openssl_ext/src/tests/signer_pki_and_bytes.h"

using namespace signing;

namespace {

using ReqPtr = std::unique_ptr<TS_REQ, decltype(&TS_REQ_free)>;
using RespPtr = std::unique_ptr<JEX_TS_RESP, decltype(&JEX_TS_RESP_free)>;
using TstPtr = std::unique_ptr<TS_TST_INFO, decltype(&TS_TST_INFO_free)>;
using BnPtr = std::unique_ptr<BIGNUM, decltype(&BN_free)>;

// Nine plain-text bytes ending in a newline; the hashes and requests in these tests are built from
// them.
const Bytes kData = {'J', 'e', 'x', ' ', 'd', 'a', 't', 'a', '\n'};

// gtest builds a new fixture for each test, so each test has its own dir_ holding tsa.cnf,
// tsaserial and the req.der and resp.der written by Reply.
class TimeStamp : public ::testing::Test {
protected:
    void SetUp() override
    {
        // A fatal failure in SetUp skips the test body, so no test runs without the shared test
        // PKI.
        ASSERT_TRUE(Pki::Get().Ok());
        const Pki& pki = Pki::Get();
        // The serial file starts at 01; the config names it by full path, and "openssl ts -reply"
        // reads it from there.
        WriteFile(dir_.File("tsaserial"), std::string("01\n"));
        // SHA-1 is left out of the accepted digests, so a SHA-1 request is
        // refused with badAlg.
        WriteFile(dir_.File("tsa.cnf"),
                  "[tsa]\ndefault_tsa = tsa1\n[tsa1]\nserial = " + dir_.File("tsaserial") +
                      "\ncrypto_device = builtin\nsigner_cert = " + pki.File("tsa.pem") +
                      "\ncerts = " + pki.File("ca.pem") + "\nsigner_key = " + pki.File("tsa.key") +
                      "\nsigner_digest = sha256\ndefault_policy = 1.2.3.4.1\nother_policies = 1.2.3.4.5\n"
                      "digests = sha256, sha384, sha512\naccuracy = secs:1\nordering = yes\ntsa_name = yes\n"
                      "ess_cert_id_chain = no\ness_cert_id_alg = sha256\n");
    }

    // Writes the request, has the test TSA answer it; the response DER.
    Bytes Reply(const TS_REQ* req)
    {
        // The request stays in dir_ as req.der, so a later "openssl ts -verify" can be given the
        // same file as -queryfile.
        WriteFile(dir_.File("req.der"), Der<TS_REQ>(i2d_TS_REQ, req));
        // EXPECT rather than ASSERT, because ASSERT cannot be used in a function that returns a
        // value; a failed command is still reported, and callers check the bytes returned.
        EXPECT_EQ(RunOpenssl({"ts", "-reply", "-config", dir_.File("tsa.cnf"), "-queryfile", dir_.File("req.der"),
                              "-out", dir_.File("resp.der")}),
                  0);
        return ReadFile(dir_.File("resp.der"));
    }

    static RespPtr Decode(const Bytes& der)
    {
        const unsigned char* p = der.data();
        // d2i moves p past the bytes it parsed; p is a local copy, so der is left unchanged. A
        // parse failure gives a RespPtr holding null.
        return RespPtr(d2i_JEX_TS_RESP(nullptr, &p, static_cast<long>(der.size())), JEX_TS_RESP_free);
    }

    TempDir dir_;
};

}  // namespace

TEST_F(TimeStamp, RequestFromHashMatchesOpensslQuery)
{
    WriteFile(dir_.File("data.txt"), kData);
    ASSERT_EQ(RunOpenssl({"ts", "-query", "-data", dir_.File("data.txt"), "-sha256", "-no_nonce", "-cert", "-tspolicy",
                          "1.2.3.4.5", "-out", dir_.File("cli.der")}),
              0);
    // The command writes NULL digest parameters, this library none (RFC 5754);
    // otherwise the two must be the same bytes.
    const Bytes cli = ReadFile(dir_.File("cli.der"));
    const unsigned char* p = cli.data();
    ReqPtr cliReq(d2i_TS_REQ(nullptr, &p, static_cast<long>(cli.size())), TS_REQ_free);
    ASSERT_NE(cliReq, nullptr);
    X509_ALGOR* algo = TS_MSG_IMPRINT_get_algo(TS_REQ_get_msg_imprint(cliReq.get()));
    // V_ASN1_UNDEF drops the NULL parameter, so the command's request re-encodes without it and
    // both requests can be compared byte for byte.
    X509_ALGOR_set0(algo, OBJ_nid2obj(NID_sha256), V_ASN1_UNDEF, nullptr);

    const Bytes hash = Sha256(kData);
    // The length 32 is the SHA-256 size. The null nonce matches -no_nonce, and the final 1 matches
    // -cert; the edge-case test reads certReq as 0 after passing 0.
    ReqPtr ours(JEX_TS_CreateRequestFromHash(hash.data(), 32, "sha256", "1.2.3.4.5", nullptr, 1), TS_REQ_free);
    ASSERT_NE(ours, nullptr);
    EXPECT_EQ(Hex(Der<TS_REQ>(i2d_TS_REQ, ours.get())), Hex(Der<TS_REQ>(i2d_TS_REQ, cliReq.get())));

    // From the data itself, by short or long digest name: the same request.
    for (const char* name : {"SHA256", "sha256"}) {
        ReqPtr fromData(
            JEX_TS_CreateRequestFromData(kData.data(), static_cast<int>(kData.size()), name, "1.2.3.4.5", nullptr, 1),
            TS_REQ_free);
        ASSERT_NE(fromData, nullptr) << name;
        EXPECT_EQ(Hex(Der<TS_REQ>(i2d_TS_REQ, fromData.get())), Hex(Der<TS_REQ>(i2d_TS_REQ, ours.get())));
    }
}

TEST_F(TimeStamp, GrantedResponseReadBackAndVerified)
{
    const Bytes hash = Sha256(kData);
    BnPtr nonce(BN_new(), BN_free);
    // The nonce 0x1234567 is read back from the TSTInfo below and printed zero-padded as
    // 0x01234567.
    BN_set_word(nonce.get(), 0x1234567);
    ReqPtr req(JEX_TS_CreateRequestFromHash(hash.data(), 32, "sha256", "1.2.3.4.5", nonce.get(), 1), TS_REQ_free);
    ASSERT_NE(req, nullptr);
    const Bytes der = Reply(req.get());
    ASSERT_FALSE(der.empty());

    // openssl accepts the response to our request.
    EXPECT_EQ(RunOpenssl({"ts", "-verify", "-in", dir_.File("resp.der"), "-queryfile", dir_.File("req.der"), "-CAfile",
                          Pki::Get().File("ca.pem"), "-untrusted", Pki::Get().File("tsa.pem")}),
              0);

    RespPtr resp = Decode(der);
    ASSERT_NE(resp, nullptr);
    // Re-encoding the decoded response must give the input bytes back, so decoding loses or
    // changes no field.
    EXPECT_EQ(Hex(Der<JEX_TS_RESP>(i2d_JEX_TS_RESP, resp.get())), Hex(der));

    // The non-null starting value proves that GetStatusInfo itself writes null for a granted
    // response, rather than leaving the output untouched.
    ASN1_BIT_STRING* failure = reinterpret_cast<ASN1_BIT_STRING*>(1);
    char* text = nullptr;
    // The return value is the PKIStatus: 0 for granted here, 2 for rejection in the test below.
    EXPECT_EQ(JEX_TS_RESP_GetStatusInfo(resp.get(), &failure, &text), 0);
    EXPECT_EQ(failure, nullptr);
    ASSERT_NE(text, nullptr);
    EXPECT_EQ(std::string(text), "Status: Granted.\nStatus description: unspecified\nFailure info: unspecified\n");
    // The text comes from the OpenSSL allocator, so it is released with OPENSSL_free.
    OPENSSL_free(text);

    ASSERT_NE(resp->token, nullptr);
    // The TSTInfo is returned as a new object owned by the caller and released through TstPtr.
    TstPtr tst(JEX_TS_GetTstInfo(resp->token), TS_TST_INFO_free);
    ASSERT_NE(tst, nullptr);
    const ASN1_OCTET_STRING* imprint = TS_MSG_IMPRINT_get_msg(TS_TST_INFO_get_msg_imprint(tst.get()));
    EXPECT_EQ(Hex(Bytes(ASN1_STRING_get0_data(imprint), ASN1_STRING_get0_data(imprint) + ASN1_STRING_length(imprint))),
              Hex(hash));
    char policy[64] = {0};
    // The final argument 1 forces dotted digits instead of a registered name; 64 bytes is ample
    // for "1.2.3.4.5".
    OBJ_obj2txt(policy, sizeof(policy), TS_TST_INFO_get_policy_id(tst.get()), 1);
    EXPECT_STREQ(policy, "1.2.3.4.5");
    EXPECT_EQ(ASN1_INTEGER_get(TS_TST_INFO_get_nonce(tst.get())), 0x1234567);

    BioPtr out = NewMemBio();
    EXPECT_EQ(JEX_TS_RESP_print_bio(out.get(), resp.get()), 1);
    const Bytes printed = MemBytes(out.get());
    const std::string s(printed.begin(), printed.end());
    // rfind with position 0 matches only at the start, so this checks that the printout begins
    // with the status block.
    EXPECT_EQ(s.rfind("Status info:\nStatus: Granted.\n", 0), 0u) << s;
    EXPECT_NE(s.find("\nTST info:\nVersion: 1\nPolicy OID: 1.2.3.4.5\n"), std::string::npos) << s;
    EXPECT_NE(s.find("Nonce: 0x01234567"), std::string::npos) << s;

    // The token as read inside the response goes through the CMS check by
    // hash: the hash is that of the TSTInfo, the TSA's chain is not an S/MIME
    // signer's, so only the signed attributes and the digest are checked.
    ASN1_OCTET_STRING** eContent = CMS_get0_content(resp->token);
    // CMS_get0_content returns a pointer to the content pointer, so both levels must be non-null
    // before the TSTInfo bytes are copied.
    ASSERT_TRUE(eContent && *eContent);
    const Bytes tstDer(ASN1_STRING_get0_data(*eContent),
                       ASN1_STRING_get0_data(*eContent) + ASN1_STRING_length(*eContent));
    Bytes tstHash = Sha256(tstDer);
    BioPtr tstHashBio = MemBio(tstHash);
    EXPECT_EQ(JEX_CMS_VerifyByHash(resp->token, nullptr, nullptr, tstHashBio.get(), CMS_NO_SIGNER_CERT_VERIFY), 1);
    // Flipping the lowest bit of the first byte gives a hash that must fail to verify.
    tstHash[0] ^= 1;
    BioPtr wrongHashBio = MemBio(tstHash);
    EXPECT_EQ(JEX_CMS_VerifyByHash(resp->token, nullptr, nullptr, wrongHashBio.get(), CMS_NO_SIGNER_CERT_VERIFY), 0);
    // Clearing the error queue keeps the errors queued by the failed check from reaching later
    // checks, such as the empty-queue assertion in RequestEdgeCases.
    ERR_clear_error();

    // The same response through the BIO functions.
    BioPtr in = MemBio(der);
    // The BIO reader and writer must reproduce the same DER as the memory decoder.
    RespPtr viaBio(d2i_JEX_TS_RESP_bio(in.get(), nullptr), JEX_TS_RESP_free);
    ASSERT_NE(viaBio, nullptr);
    BioPtr again = NewMemBio();
    EXPECT_EQ(i2d_JEX_TS_RESP_bio(again.get(), viaBio.get()), 1);
    EXPECT_EQ(Hex(MemBytes(again.get())), Hex(der));
}

TEST_F(TimeStamp, RejectionWithoutToken)
{
    // The TSA does not take SHA-1: rejection, failure info badAlg (bit 0).
    ReqPtr req(JEX_TS_CreateRequestFromData(kData.data(), static_cast<int>(kData.size()), "sha1", nullptr, nullptr, 0),
               TS_REQ_free);
    ASSERT_NE(req, nullptr);
    // The response is decoded straight from Reply's bytes; a rejection carries a status but no
    // token.
    RespPtr resp = Decode(Reply(req.get()));
    ASSERT_NE(resp, nullptr);
    EXPECT_EQ(resp->token, nullptr);

    ASN1_BIT_STRING* failure = nullptr;
    char* text = nullptr;
    EXPECT_EQ(JEX_TS_RESP_GetStatusInfo(resp.get(), &failure, &text), 2);
    ASSERT_NE(failure, nullptr);
    // In the PKIFailureInfo bit string of RFC 3161, bit 0 is badAlg and bit 2 is badRequest, so
    // only the algorithm is blamed.
    EXPECT_EQ(ASN1_BIT_STRING_get_bit(failure, 0), 1);
    EXPECT_EQ(ASN1_BIT_STRING_get_bit(failure, 2), 0);
    // Unlike the granted case, the rejection hands back a failure bit string that the caller must
    // free.
    ASN1_BIT_STRING_free(failure);
    ASSERT_NE(text, nullptr);
    EXPECT_NE(std::string(text).find("Status: Rejected.\n"), std::string::npos) << text;
    EXPECT_NE(std::string(text).find("unrecognized or unsupported algorithm identifier"), std::string::npos) << text;
    OPENSSL_free(text);

    EXPECT_EQ(JEX_TS_GetTstInfo(resp->token), nullptr);
    BioPtr out = NewMemBio();
    EXPECT_EQ(JEX_TS_RESP_print_bio(out.get(), resp.get()), 1);
    const Bytes printed = MemBytes(out.get());
    const std::string s(printed.begin(), printed.end());
    // The printout ends with the TST info heading and the line saying it is not included.
    EXPECT_EQ(s.substr(s.size() - std::string("\nTST info:\n\tNot included.\n").size()),
              "\nTST info:\n\tNot included.\n");
}

TEST_F(TimeStamp, RequestEdgeCases)
{
    // Trace collects the library's trace text, so the messages for the refused calls below can be
    // searched.
    Trace trace;
    // Twenty bytes, each 0x11, the length of a SHA-1 hash, passed with the name of a 32-byte
    // digest.
    const Bytes twenty(20, 0x11);
    // The hash length is not checked against the digest.
    ReqPtr shortHash(JEX_TS_CreateRequestFromHash(twenty.data(), 20, "sha256", nullptr, nullptr, 0), TS_REQ_free);
    ASSERT_NE(shortHash, nullptr);
    EXPECT_EQ(ASN1_STRING_length(TS_MSG_IMPRINT_get_msg(TS_REQ_get_msg_imprint(shortHash.get()))), 20);
    // A null nonce, a null policy and a final 0 leave out the nonce and the policy, and certReq
    // reads as 0.
    EXPECT_EQ(TS_REQ_get_nonce(shortHash.get()), nullptr);
    EXPECT_EQ(TS_REQ_get_policy_id(shortHash.get()), nullptr);
    EXPECT_EQ(TS_REQ_get_cert_req(shortHash.get()), 0);

    // An unknown digest name gives no request.
    EXPECT_EQ(JEX_TS_CreateRequestFromHash(twenty.data(), 20, "nope", nullptr, nullptr, 0), nullptr);
    // A signature-algorithm alias of a digest puts the digest's OID into the
    // imprint; a digest without an OID is refused.
    ReqPtr alias(JEX_TS_CreateRequestFromHash(twenty.data(), 20, "RSA-SHA256", nullptr, nullptr, 0), TS_REQ_free);
    ASSERT_NE(alias, nullptr);
    const ASN1_OBJECT* aliasAlg = nullptr;
    X509_ALGOR_get0(&aliasAlg, nullptr, nullptr, TS_MSG_IMPRINT_get_algo(TS_REQ_get_msg_imprint(alias.get())));
    EXPECT_EQ(OBJ_obj2nid(aliasAlg), NID_sha256);
    // MD5-SHA1 names a digest that has no single OID, so no imprint algorithm can be written for
    // it.
    EXPECT_EQ(JEX_TS_CreateRequestFromHash(twenty.data(), 20, "MD5-SHA1", nullptr, nullptr, 0), nullptr);
    EXPECT_NE(trace.Text().find("nepodporovany hash algoritmus 'MD5-SHA1'"), std::string::npos) << trace.Text();
    EXPECT_NE(trace.Text().find("nepodporovany hash algoritmus 'nope'"), std::string::npos) << trace.Text();
    // A policy given by name instead of dotted digits.
    EXPECT_EQ(JEX_TS_CreateRequestFromHash(twenty.data(), 20, "sha1", "sha256", nullptr, 0), nullptr);
    // Digests outside SHA-1/SHA-2 are refused for data.
    EXPECT_EQ(JEX_TS_CreateRequestFromData(kData.data(), 9, "md5", nullptr, nullptr, 0), nullptr);
    // A null hash, a zero hash length and a null digest name are each refused; the trace text for
    // bad arguments is checked below.
    EXPECT_EQ(JEX_TS_CreateRequestFromHash(nullptr, 20, "sha1", nullptr, nullptr, 0), nullptr);
    EXPECT_EQ(JEX_TS_CreateRequestFromHash(twenty.data(), 0, "sha1", nullptr, nullptr, 0), nullptr);
    EXPECT_EQ(JEX_TS_CreateRequestFromData(kData.data(), 9, nullptr, nullptr, nullptr, 0), nullptr);
    EXPECT_NE(trace.Text().find("parametry funkce"), std::string::npos);
    EXPECT_EQ(JEX_TS_RESP_GetStatusInfo(nullptr, nullptr, nullptr), -1);
    EXPECT_EQ(JEX_TS_GetTstInfo(nullptr), nullptr);
    // After all these refusals the OpenSSL error queue is still empty.
    EXPECT_EQ(ERR_peek_error(), 0u);
}

TEST_F(TimeStamp, TstInfoNeedsSignedDataWithContent)
{
    const Pki& pki = Pki::Get();
    WriteFile(dir_.File("data.txt"), kData);
    // Each call runs the command, which overwrites cms.der, then parses the file at once, so each
    // result is in memory before the next call.
    auto cms = [&](const std::vector<std::string>& args) {
        EXPECT_EQ(RunOpenssl(args), 0);
        const Bytes der = ReadFile(dir_.File("cms.der"));
        const unsigned char* p = der.data();
        return std::unique_ptr<CMS_ContentInfo, decltype(&CMS_ContentInfo_free)>(
            d2i_CMS_ContentInfo(nullptr, &p, static_cast<long>(der.size())), CMS_ContentInfo_free);
    };
    // Signed data without its content, and enveloped data.
    auto detached = cms({"cms", "-sign", "-binary", "-in", dir_.File("data.txt"), "-signer", pki.File("signer.pem"),
                         "-inkey", pki.File("signer.key"), "-outform", "DER", "-out", dir_.File("cms.der")});
    // The data is encrypted to the signer's certificate, giving enveloped data rather than signed
    // data.
    auto enveloped = cms({"cms", "-encrypt", "-binary", "-aes256", "-in", dir_.File("data.txt"), "-outform", "DER",
                          "-out", dir_.File("cms.der"), pki.File("signer.pem")});
    ASSERT_TRUE(detached && enveloped);
    Trace trace;
    // Detached signed data has no encapsulated content, so there is no TSTInfo to read.
    EXPECT_EQ(JEX_TS_GetTstInfo(detached.get()), nullptr);
    EXPECT_NE(trace.Text().find("no content"), std::string::npos) << trace.Text();
    EXPECT_EQ(JEX_TS_GetTstInfo(enveloped.get()), nullptr);
    EXPECT_NE(trace.Text().find("content type not signed data"), std::string::npos) << trace.Text();
    // Content that is no TSTInfo does not decode.
    auto attached =
        cms({"cms", "-sign", "-binary", "-nodetach", "-in", dir_.File("data.txt"), "-signer", pki.File("signer.pem"),
             "-inkey", pki.File("signer.key"), "-outform", "DER", "-out", dir_.File("cms.der")});
    ASSERT_NE(attached, nullptr);
    // The attached content is kData, not DER of a TSTInfo, so decoding it fails.
    EXPECT_EQ(JEX_TS_GetTstInfo(attached.get()), nullptr);
    // Clears the errors the failed decodes left in the queue.
    ERR_clear_error();
}
