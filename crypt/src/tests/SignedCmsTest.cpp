/*
 * Checks the CMS signing, decoding and certificate-verification layer by signing one fixed content
 * with kit certificates and keys. Each result is read back twice: through the SignedCms accessors
 * and through the openssl command-line verifier. Signing options run as a parameter matrix.
 * Callback-key cases use a fixture that reaches a real RSA private half through globals from a raw
 * sign callback. Decoding cases build SignedData by hand with small TLV helpers so that unusual
 * encodings can be fed in, and two readers of the same bytes, a plain walk and a template reader,
 * are compared field by field. Error paths are checked by the numeric code that CodeOf takes from
 * the thrown exception.
 */
#include "crypt/src/cms/SignedCms.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <ctime>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <openssl/cms.h>
#include <openssl/err.h>
#include <openssl/rsa.h>
#include <openssl/ts.h>
#include <openssl/x509.h>

#include "crypt/src/CryptException.h"
#include "crypt/src/CryptUtils.h"
#include "crypt/src/LoggerInterfaceHandle.h"
#include "crypt/src/cms/SignerCms.h"
#include "crypt/src/cms/internal/CmsAsn1.h"
#include "crypt/src/tests/ChainFixtures.h"
#include "crypt/src/tests/KitTspClient.h"
#include "crypt/src/x509/CryptKey.h"
#include "crypt/src/x509/X509Certificate.h"
#include "log/tests/RecordingHost.h"
#include "platform/win_error.h"
#include "testkit/DerHeaders.h"
#include "testkit/JexTestKit.h"
#include "testkit/KitFiles.h"
#include "tsp/src/TimeStampRequest.h"
#include "tsp/src/TimeStampToken.h"

namespace {

using chainfx::CodeOf;

using JexCrypt2Lib::CryptException;
using JexCrypt2Lib::CryptKey;
using JexCrypt2Lib::CryptKeyRSA;
using JexCrypt2Lib::SignedCms;
using JexCrypt2Lib::SignerCms;
using JexCrypt2Lib::X509Certificate;
using JexTestKit::Kit;

using Bytes = std::vector<unsigned char>;
using PkeyPtr = std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)>;

// Every kit lookup (certificates, keys, paths, files) goes through this one shared instance, so
// all tests use the same fixtures.
const Kit& K()
{
    return Kit::Instance();
}

// Built once from text with non-ASCII UTF-8 bytes and a CRLF ending, so any newline or charset
// conversion during signing or verification changes the bytes and fails the content comparisons;
// the openssl calls pass -binary for that reason.
const Bytes kContent = [] {
    const std::string text = "<renewal><cert>1234</cert><name>Nov\xC3\xA1k</name></renewal>\r\n";
    return Bytes(text.begin(), text.end());
}();

// A signer over a kit certificate and its software key.
SignerCms Signer(const std::string& name)
{
    // Certificate option cptCertSigner puts only the signer's own certificate into the message,
    // which the matrix test counts as exactly one.
    SignerCms signer;
    X509Certificate cert(K().Cert(name), 0);
    std::unique_ptr<CryptKey> key(CryptKey::Create(K().Key(name)));
    cert.SetPrivateKey(key.get());
    signer.SetCertificate(cert);
    signer.SetCertificateOption(SignerCms::cptCertSigner);
    return signer;
}

// `openssl cms -verify` over the DER message; the chain ends at the kit root.
bool OpensslVerifies(const Bytes& der, const Bytes* detachedContent, std::string* out = nullptr,
                     const std::string& certfile = "")
{
    // Each call works in its own temporary directory, so repeated calls never read one another's
    // message, content or output files.
    JexTestKit::TempDir dir;
    JexTestKit::WriteFile(dir.File("msg.der"), std::string(der.begin(), der.end()));
    // -purpose any keeps openssl from refusing the leaf over its key usage, so the result depends
    // only on the signature and the chain to the kit root.
    std::vector<std::string> args = {"cms",
                                     "-verify",
                                     "-binary",
                                     "-inform",
                                     "DER",
                                     "-in",
                                     dir.File("msg.der"),
                                     "-CAfile",
                                     K().Path("chain.pem").string(),
                                     "-purpose",
                                     "any",
                                     "-out",
                                     dir.File("out.bin")};
    // A detached message has no content inside; without -content openssl has nothing to hash and
    // verification fails.
    if (detachedContent) {
        JexTestKit::WriteFile(dir.File("content.bin"), std::string(detachedContent->begin(), detachedContent->end()));
        args.push_back("-content");
        args.push_back(dir.File("content.bin"));
    }
    // Used when the message carries no certificates itself, so that openssl can still find the
    // signer's certificate.
    if (!certfile.empty()) {
        args.push_back("-certfile");
        args.push_back(certfile);
    }
    std::string log;
    const int rc = JexTestKit::RunOpenssl(args, &log);
    // The output file is read even when openssl failed, so the caller then gets whatever openssl
    // left there, often nothing.
    if (out)
        *out = JexTestKit::ReadFile(dir.File("out.bin"));
    // Attaching openssl's log to the failure shows openssl's own reason for a rejection; the
    // boolean is still returned so callers can also EXPECT on it.
    if (rc != 0)
        ADD_FAILURE() << log;
    return rc == 0;
}

// Returns a reference to the static content, so its address can serve as the detached-content
// pointer of OpensslVerifies.
const Bytes& Content()
{
    return kContent;
}

// The SignerInfo's signatureAlgorithm of the first signer of a DER message.
struct SigAlg {
    // Stays NID_undef when the DER does not parse as a CMS ContentInfo.
    int nid = NID_undef;
    Bytes params;  // DER of the parameters; empty when absent
};
// Decodes the DER with OpenSSL, takes signer index 0 and reads its signatureAlgorithm. Parameters
// come back in three forms: the whole SEQUENCE encoding, a synthesised 05 00 for an explicit NULL,
// or nothing when the field is absent. The PSS test relies on the first form and the PKCS#1 check
// on the second.
SigAlg FirstSignatureAlgorithm(const Bytes& der)
{
    SigAlg out;
    const unsigned char* p = der.data();
    CMS_ContentInfo* cms = d2i_CMS_ContentInfo(nullptr, &p, static_cast<long>(der.size()));
    if (!cms)
        return out;
    CMS_SignerInfo* si = sk_CMS_SignerInfo_value(CMS_get0_SignerInfos(cms), 0);
    X509_ALGOR* alg = nullptr;
    CMS_SignerInfo_get0_algs(si, nullptr, nullptr, nullptr, &alg);
    out.nid = OBJ_obj2nid(alg->algorithm);
    // For a SEQUENCE-typed ASN1_TYPE OpenSSL keeps the complete encoding with tag and length, so
    // an empty PSS parameter set reads back as 30 00.
    if (alg->parameter && alg->parameter->type == V_ASN1_SEQUENCE) {
        const ASN1_STRING* s = alg->parameter->value.sequence;
        out.params.assign(s->data, s->data + s->length);
    } else if (alg->parameter && alg->parameter->type == V_ASN1_NULL) {
        out.params = {0x05, 0x00};
    }
    // The copied parameter bytes in out do not depend on the structure, so it can be freed before
    // returning.
    CMS_ContentInfo_free(cms);
    return out;
}

// Every setter gets a non-default value first, so each expectation after Clear shows that field
// returned to its empty or zero state rather than never having been set.
TEST(SignerCmsTest, ClearRestoresTheDefaults)
{
    SignerCms signer = Signer("leaf_rsa");
    signer.SetSigningTime(5);
    signer.GetCertificates().emplace_back(K().Cert("inter"), 0);
    signer.SetHashAlgorithm(3);
    signer.SetSignedAttributes(true);
    signer.SetVerifyOption(2);
    signer.SetKeyParam(true);
    signer.SetCertificateOption(SignerCms::cptCertChainWhole);
    // Clear is expected to drop the certificate together with its key, the extra list, the stores
    // and the TSP client, and to zero every option and flag.
    signer.Clear();
    EXPECT_EQ(signer.GetSigningTime(), 0);
    EXPECT_TRUE(signer.GetCertificate().IsEmpty());
    EXPECT_EQ(signer.GetCertificate().GetPrivateKey(), nullptr);
    EXPECT_TRUE(signer.GetCertificates().empty());
    EXPECT_EQ(signer.GetTrustStore(), nullptr);
    EXPECT_EQ(signer.GetExtraStore(), nullptr);
    EXPECT_EQ(signer.GetTspClient(), nullptr);
    EXPECT_EQ(signer.GetHashAlgorithm(), 0);
    EXPECT_EQ(signer.GetCertificateOption(), 0);
    EXPECT_FALSE(signer.GetSignedAttributes());
    EXPECT_EQ(signer.GetVerifyOption(), 0);
    EXPECT_FALSE(signer.GetKeyParam());
}

TEST(SignerCmsTest, HashZeroTakesTheCertificatesOwn)
{
    // leaf_rsa is signed with sha256WithRSAEncryption; leaf_p384's issuer
    // signature names its hash too.
    for (const char* name : {"leaf_rsa", "leaf_p384"}) {
        SignedCms cms(Content());
        cms.Sign(Signer(name), 1, false);
        // The expected digest is the one paired with the certificate's own signature algorithm,
        // found through OBJ_find_sigid_algs; hash value 0 is left at its default so the signer has
        // to choose it.
        const std::string expected = OBJ_nid2sn([&] {
            int md = NID_undef;
            OBJ_find_sigid_algs(X509_get_signature_nid(K().Cert(name)), &md, nullptr);
            return md;
        }());
        // Comparing short names rather than NIDs makes a mismatch print readable algorithm names.
        EXPECT_EQ(std::string(OBJ_nid2sn(cms.GetSigner(0)->GetHashAlgorithm())), expected) << name;
    }
}

// ---- the signing road, checked by OpenSSL's own verifier -------------------------

struct SignCase {
    // Shown by PrintTo and used as the instantiated test's suffix.
    const char* name;
    // Kit name of the certificate and key pair that signs.
    const char* kit;
    bool signedAttributes;
    bool detached;
    // Passed to SetKeyParam: for the RSA key it selects RSASSA-PSS, and the EC row that sets it
    // expects it to be ignored.
    bool pss;
    // Passed to SetHashAlgorithm; 0 takes the certificate's own digest, and 1 and 3 are the values
    // the PSS test uses for SHA-1 and SHA-256.
    int hash;
    // Unix seconds for the signingTime attribute; 0 means the moment of signing, which the matrix
    // checks within ten minutes.
    std::int64_t signingTime;
};

// Lets gtest print a failing parameter by its name instead of a byte dump of the struct.
void PrintTo(const SignCase& c, std::ostream* os)
{
    *os << c.name;
}

class SignMatrix : public ::testing::TestWithParam<SignCase> { };

// Signs with the row's options and checks that openssl accepts the message and returns the content
// unchanged. Then checks that the same SignedCms object answers its accessors as the message it
// just produced.
TEST_P(SignMatrix, OpensslAcceptsWhatSignMakes)
{
    const SignCase& c = GetParam();
    SignerCms signer = Signer(c.kit);
    signer.SetSignedAttributes(c.signedAttributes);
    signer.SetKeyParam(c.pss);
    signer.SetHashAlgorithm(c.hash);
    signer.SetSigningTime(c.signingTime);

    SignedCms cms(Content());
    // Catching the library's exception turns an unexpected throw into a failure that prints its
    // code and message. FAIL returns from the test, so nothing below runs on a half-built message.
    try {
        cms.Sign(signer, 1, c.detached);
    } catch (const jexstd::JexException& e) {
        FAIL() << e.GetCode() << " " << std::string(e.GetMessage().begin(), e.GetMessage().end());
    }
    const Bytes der = cms.Encode();
    ASSERT_FALSE(der.empty());

    std::string verified;
    // Detached rows hand the same content to openssl beside the message.
    EXPECT_TRUE(OpensslVerifies(der, c.detached ? &Content() : nullptr, &verified));
    // verified holds openssl's -out output, which for a detached message is the supplied content,
    // so this comparison holds for both forms.
    EXPECT_EQ(verified, std::string(Content().begin(), Content().end()));

    // The object now reads as the produced message.
    EXPECT_EQ(cms.IsDetached(), c.detached);
    EXPECT_EQ(cms.GetContent(), Content());
    // The content type is id-data whatever the options.
    EXPECT_EQ(cms.GetContentType(), "1.2.840.113549.1.7.1");
    // Version 1 is expected for both the SignedData and its SignerInfo, whose signer is named by
    // issuer and serial.
    EXPECT_EQ(cms.GetVersion(), 1);
    ASSERT_EQ(cms.GetSignerCount(), 1u);
    const SignedCms::SignerInfo* si = cms.GetSigner(0);
    EXPECT_EQ(si->GetVersion(), 1);
    EXPECT_EQ(si->GetLevel(), 1);
    EXPECT_EQ(si->GetSignerCertificate(), X509Certificate(K().Cert(c.kit), 0));
    // With cptCertSigner and no extra certificates, the set must hold exactly the signer's
    // certificate.
    ASSERT_EQ(cms.GetCertificates().size(), 1u);
    EXPECT_EQ(cms.GetCertificates()[0], X509Certificate(K().Cert(c.kit), 0));
    if (c.signedAttributes) {
        EXPECT_EQ(si->GetContentType(), "1.2.840.113549.1.7.1");
        if (c.signingTime != 0) {
            EXPECT_EQ(si->GetSigningTime(), c.signingTime);
        } else {
            // With time 0 the library stamps the signing moment; the 600-second window allows for
            // a slow run.
            EXPECT_NEAR(static_cast<double>(si->GetSigningTime()), static_cast<double>(std::time(nullptr)), 600.0);
        }
        // Only the three attributes: no SMIMECapabilities.
        EXPECT_EQ(CMS_signed_get_attr_count(si->GetCmsSignerInfo()), 3);
        // 1 means the signature over the signed attributes checks out against the signer's key.
        EXPECT_EQ(SignedCms::VerifySignedAttributes(si->GetCmsSignerInfo()), 1);
    } else {
        // Without signed attributes there is no contentType or signingTime to read, so the getters
        // report empty and 0.
        EXPECT_FALSE(si->HasSignedAttributes());
        EXPECT_TRUE(si->GetContentType().empty());
        EXPECT_EQ(si->GetSigningTime(), 0);
    }
    const SigAlg alg = FirstSignatureAlgorithm(der);
    // Only the RSA rows check the algorithm; the EC rows rest on openssl's acceptance alone.
    if (c.pss && std::string(c.kit) == "leaf_rsa") {
        EXPECT_EQ(alg.nid, NID_rsassaPss);
    } else if (std::string(c.kit) == "leaf_rsa") {
        EXPECT_EQ(alg.nid, NID_rsaEncryption);
        // PKCS#1 v1.5 signing is expected as rsaEncryption with an explicit NULL parameter, which
        // FirstSignatureAlgorithm reports as 05 00.
        EXPECT_EQ(alg.params, (Bytes{0x05, 0x00}));
    }
}

// 2050-01-01 00:00:05 UTC needs GeneralizedTime; 2049-12-31 UTCTime.
constexpr std::int64_t k2050 = 2524608005;
// Ten seconds before k2050, that is 2049-12-31 23:59:55 UTC, on the UTCTime side of the boundary.
constexpr std::int64_t k2049 = 2524607995;

// Each row is one combination: signed attributes on or off, attached or detached, PKCS#1 or PSS,
// an explicit hash or 0, a fixed signing time or now. The lambda names each instantiated test
// after its row, so a failure reads as SignMatrix with the row name.
INSTANTIATE_TEST_SUITE_P(Cases, SignMatrix,
                         ::testing::Values(SignCase{"RsaNoAttrs", "leaf_rsa", false, false, false, 0, 0},
                                           SignCase{"RsaAttrs", "leaf_rsa", true, false, false, 0, 0},
                                           SignCase{"RsaAttrsDetached", "leaf_rsa", true, true, false, 0, 0},
                                           SignCase{"RsaNoAttrsDetached", "leaf_rsa", false, true, false, 0, 0},
                                           SignCase{"PssNoAttrs", "leaf_rsa", false, false, true, 0, 0},
                                           SignCase{"PssAttrs", "leaf_rsa", true, false, true, 0, 0},
                                           SignCase{"PssAttrsSha384Detached", "leaf_rsa", true, true, true, 4, 0},
                                           SignCase{"PssNoAttrsSha1", "leaf_rsa", false, false, true, 1, 0},
                                           SignCase{"SigningTime2049", "leaf_rsa", true, false, false, 3, k2049},
                                           SignCase{"SigningTime2050", "leaf_rsa", true, false, false, 3, k2050},
                                           SignCase{"EcdsaAttrs", "leaf_p256", true, false, false, 0, 0},
                                           SignCase{"EcdsaNoAttrsKeyParamIgnored", "leaf_p256", false, false, true, 0,
                                                    0},
                                           SignCase{"EcdsaP384Sha512", "leaf_p384", true, true, false, 5, 0}),
                         [](const ::testing::TestParamInfo<SignCase>& info) { return std::string(info.param.name); });

TEST(SignedCmsSign, PssParametersAreThoseOfTheDigest)
{
    // SHA-256: hashAlgorithm sha256, MGF1 with sha256, saltLength 32.
    SignerCms signer = Signer("leaf_rsa");
    signer.SetKeyParam(true);
    signer.SetHashAlgorithm(3);
    SignedCms cms(Content());
    cms.Sign(signer, 1, false);
    const SigAlg alg = FirstSignatureAlgorithm(cms.Encode());
    // The parameters are parsed only once the algorithm is known to be RSASSA-PSS; ASSERT stops
    // before bytes of another form are fed to the PSS parser.
    ASSERT_EQ(alg.nid, NID_rsassaPss);
    const unsigned char* p = alg.params.data();
    // The SEQUENCE encoding captured by FirstSignatureAlgorithm is parsed back into OpenSSL's PSS
    // parameter structure; null would mean the bytes are not valid RSASSA-PSS-params.
    RSA_PSS_PARAMS* pss = d2i_RSA_PSS_PARAMS(nullptr, &p, static_cast<long>(alg.params.size()));
    ASSERT_NE(pss, nullptr);
    ASSERT_NE(pss->hashAlgorithm, nullptr);
    EXPECT_EQ(OBJ_obj2nid(pss->hashAlgorithm->algorithm), NID_sha256);
    ASSERT_NE(pss->maskGenAlgorithm, nullptr);
    EXPECT_EQ(OBJ_obj2nid(pss->maskGenAlgorithm->algorithm), NID_mgf1);
    ASSERT_NE(pss->saltLength, nullptr);
    // The salt length equals the 32-byte SHA-256 output.
    EXPECT_EQ(ASN1_INTEGER_get(pss->saltLength), 32);
    // trailerField holds its default value 1, which DER leaves out, so a present field would break
    // DER.
    EXPECT_EQ(pss->trailerField, nullptr);
    RSA_PSS_PARAMS_free(pss);

    // SHA-1: every field at its default, an empty SEQUENCE.
    SignerCms sha1 = Signer("leaf_rsa");
    sha1.SetKeyParam(true);
    sha1.SetHashAlgorithm(1);
    SignedCms cms1(Content());
    cms1.Sign(sha1, 1, false);
    // With SHA-1 the hash, the MGF1 hash and the 20-byte salt all equal the RSASSA-PSS-params
    // defaults, so DER omits every field and leaves an empty SEQUENCE.
    EXPECT_EQ(FirstSignatureAlgorithm(cms1.Encode()).params, (Bytes{0x30, 0x00}));
}

TEST(SignedCmsSign, GeneralizedTimeAfter2049)
{
    SignerCms signer = Signer("leaf_rsa");
    signer.SetSignedAttributes(true);
    signer.SetSigningTime(k2050);
    SignedCms cms(Content());
    cms.Sign(signer, 1, false);
    // GetSigningTimeAttr returns the attribute itself; the ASN.1 type of its first value shows
    // which time form was encoded.
    X509_ATTRIBUTE* attr = cms.GetSigner(0)->GetSigningTimeAttr();
    EXPECT_EQ(X509_ATTRIBUTE_get0_type(attr, 0)->type, V_ASN1_GENERALIZEDTIME);

    SignerCms before = Signer("leaf_rsa");
    before.SetSignedAttributes(true);
    before.SetSigningTime(k2049);
    SignedCms cms2(Content());
    cms2.Sign(before, 1, false);
    // Ten seconds earlier the same call must choose UTCTime, whose two-digit year reaches only to
    // 2049.
    EXPECT_EQ(X509_ATTRIBUTE_get0_type(cms2.GetSigner(0)->GetSigningTimeAttr(), 0)->type, V_ASN1_UTCTIME);
}

TEST(SignedCmsSign, Arguments)
{
    SignedCms empty;
    // A SignedCms built without content refuses to sign even with a complete signer.
    EXPECT_EQ(CodeOf([&] { empty.Sign(Signer("leaf_rsa"), 1, false); }), 121);

    // A default description has no certificate.
    SignedCms cms(Content());
    SignerCms none;
    none.SetCertificateOption(SignerCms::cptCertSigner);
    // The certificate option is set but no certificate was given; the expected code is 105.
    EXPECT_EQ(CodeOf([&] { cms.Sign(none, 1, false); }), 105);

    // A certificate without its key.
    SignerCms noKey;
    noKey.SetCertificate(X509Certificate(K().Cert("leaf_rsa"), 0));
    // Signing a temporary is enough here because only the thrown code matters.
    EXPECT_EQ(CodeOf([&] { SignedCms(Content()).Sign(noKey, 1, false); }), 106);

    // A key of another certificate.
    SignerCms wrongKey = Signer("leaf_rsa");
    std::unique_ptr<CryptKey> other(CryptKey::Create(K().Key("leaf_revoked")));
    wrongKey.GetCertificate().SetPrivateKey(other.get());
    // The key belongs to leaf_revoked and does not match leaf_rsa's public key; this gets the same
    // code as a certificate with no key at all.
    EXPECT_EQ(CodeOf([&] { SignedCms(Content()).Sign(wrongKey, 1, false); }), 106);

    // Verify option 1 without an issuer is refused before signing.
    SignerCms verify = Signer("leaf_rsa");
    verify.SetVerifyOption(1);
    EXPECT_EQ(CodeOf([&] { SignedCms(Content()).Sign(verify, 1, false); }), 102);

    // Chain options wait for chain building; their trust store is checked first.
    SignerCms chain = Signer("leaf_rsa");
    chain.SetCertificateOption(SignerCms::cptCertChainWhole);
    EXPECT_EQ(CodeOf([&] { SignedCms(Content()).Sign(chain, 1, false); }), 102);

    // Level 2 without a time-stamp client: signed, then the upgrade fails.
    SignedCms level2(Content());
    // Level 2 needs a time-stamp client; without one, the upgrade after the signature throws.
    EXPECT_EQ(CodeOf([&] { level2.Sign(Signer("leaf_rsa"), 2, false); }), 102);
    // The level-1 signature made before the failed upgrade stays in the message.
    EXPECT_EQ(level2.GetSignerCount(), 1u);
}

TEST(SignedCmsSign, CertificateSetHasNoDuplicates)
{
    // Option 1 with the signer and the intermediate (twice) in the extra list.
    SignerCms signer = Signer("leaf_rsa");
    signer.GetCertificates().emplace_back(K().Cert("inter"), 0);
    signer.GetCertificates().emplace_back(K().Cert("leaf_rsa"), 0);
    signer.GetCertificates().emplace_back(K().Cert("inter"), 0);
    SignedCms cms(Content());
    cms.Sign(signer, 1, false);
    // The signer plus three extra entries, two copies of inter and one of the signer itself,
    // collapse to two distinct certificates.
    ASSERT_EQ(cms.GetCertificates().size(), 2u);
    // With the intermediate in the message, openssl still builds the chain to the kit root.
    EXPECT_TRUE(OpensslVerifies(cms.Encode(), nullptr));

    // Option 0: nothing but the extra certificates, the signer's own only
    // when it is among them.
    SignerCms none = Signer("leaf_rsa");
    none.SetCertificateOption(SignerCms::cptCertNone);
    SignedCms bare(Content());
    bare.Sign(none, 1, false);
    // cptCertNone with an empty extra list leaves the certificate set empty.
    EXPECT_TRUE(bare.GetCertificates().empty());
    // The signer's certificate must then come from outside the message, so it goes to openssl
    // through -certfile.
    EXPECT_TRUE(OpensslVerifies(bare.Encode(), nullptr, nullptr, K().Path("leaf_rsa.crt.pem").string()));

    none.GetCertificates().emplace_back(K().Cert("inter"), 0);
    none.GetCertificates().emplace_back(K().Cert("leaf_rsa"), 0);
    SignedCms withExtra(Content());
    withExtra.Sign(none, 1, false);
    // With inter and leaf_rsa listed, both appear; option 0 adds nothing of its own, so the
    // signer's certificate is present only because it is listed.
    EXPECT_EQ(withExtra.GetCertificates().size(), 2u);
}

// ---- the parts of a signed message, read on first use ----------------------------

// Everything the parts of a signed message answer, as one comparable text.
std::string PartsOf(SignedCms& cms)
{
    // Builds one string from every accessor, so two objects answer alike exactly when their
    // strings match; the signature counts only by its length. Calling it touches every part that
    // is filled on first use.
    std::string out = "content:" + std::string(cms.GetContent().begin(), cms.GetContent().end());
    out += " type:" + cms.GetContentType() + " detached:" + std::to_string(cms.IsDetached());
    out += " version:" + std::to_string(cms.GetVersion());
    for (const X509Certificate& cert : cms.GetCertificates())
        out += " cert:" + cert.GetSerialNumberStringDec();
    out += " crls:" + std::to_string(cms.GetCrls().size()) + " ocsp:" + std::to_string(cms.GetOcspResponses().size()) +
           " attrcerts:" + std::to_string(cms.GetAttributeCertificates().size());
    out += " signers:" + std::to_string(cms.GetSignerCount());
    for (unsigned i = 0; i < cms.GetSignerCount(); ++i) {
        const SignedCms::SignerInfo* si = cms.GetSigner(i);
        out += " [v" + std::to_string(si->GetVersion()) + " level:" + std::to_string(si->GetLevel()) +
               " hash:" + std::to_string(si->GetHashAlgorithm()) +
               " sigalg:" + std::to_string(si->GetSignatureAlgorithm()) + " ctype:" + si->GetContentType() +
               " signer:" + si->GetSignerCertificate().GetSerialNumberStringDec() +
               " sig:" + std::to_string(si->GetSignature().size()) + "]";
    }
    return out;
}

TEST(SignedCmsSign, PartsAreReadOnTheFirstCallThatNeedsThem)
{
    // Signatures without signed attributes are the same bytes every time.
    SignerCms signer = Signer("leaf_rsa");
    // Without signed attributes, PKCS#1 v1.5 gives identical signature bytes for identical input,
    // so every fresh signature below encodes to exactly encoded.
    signer.SetSignedAttributes(false);
    // The extra intermediate is a second certificate, so the GetCertificates and FindCertificate
    // probes have more than the signer to read.
    signer.GetCertificates().emplace_back(K().Cert("inter"), 0);
    SignedCms reference(Content());
    reference.Sign(signer, 1, false);
    const std::string expected = PartsOf(reference);
    const Bytes encoded = reference.Encode();
    // Guards against a reference with no signer, which would let every later string comparison
    // pass trivially.
    ASSERT_NE(expected.find("signers:1 [v1 level:1"), std::string::npos) << expected;

    // Each entry is a different accessor made the very first call after Sign. Whichever part that
    // call causes to be read, the full set of parts must come out the same.
    const struct {
        const char* name;
        std::function<void(SignedCms&)> first;
    } firstCalls[] = {
        {"Encode", [&](SignedCms& c) { EXPECT_EQ(c.Encode(), encoded); }},
        {"GetSignerCount", [](SignedCms& c) { EXPECT_EQ(c.GetSignerCount(), 1u); }},
        {"GetSigner const", [](SignedCms& c) { EXPECT_NE(std::as_const(c).GetSigner(0), nullptr); }},
        {"GetSigner", [](SignedCms& c) { EXPECT_NE(c.GetSigner(0), nullptr); }},
        {"GetContent", [](SignedCms& c) { EXPECT_EQ(c.GetContent(), Content()); }},
        {"GetContentType", [](SignedCms& c) { EXPECT_EQ(c.GetContentType(), "1.2.840.113549.1.7.1"); }},
        {"IsDetached", [](SignedCms& c) { EXPECT_FALSE(c.IsDetached()); }},
        {"GetVersion", [](SignedCms& c) { EXPECT_EQ(c.GetVersion(), 1); }},
        {"GetCertificates", [](SignedCms& c) { EXPECT_EQ(c.GetCertificates().size(), 2u); }},
        {"GetCrls", [](SignedCms& c) { EXPECT_TRUE(c.GetCrls().empty()); }},
        {"GetOcspResponses", [](SignedCms& c) { EXPECT_TRUE(c.GetOcspResponses().empty()); }},
        {"GetAttributeCertificates", [](SignedCms& c) { EXPECT_TRUE(c.GetAttributeCertificates().empty()); }},
        {"GetRevocationInfoChoices", [](SignedCms& c) { EXPECT_TRUE(c.GetRevocationInfoChoices().empty()); }},
        {"FindCertificate",
         [](SignedCms& c) { EXPECT_TRUE(c.FindCertificate(X509Certificate(K().Cert("inter"), 0))); }},
        {"GetCms", [](SignedCms& c) { EXPECT_NE(c.GetCms(), nullptr); }},
    };
    for (const auto& call : firstCalls) {
        SCOPED_TRACE(call.name);
        // A fresh message per entry, so no earlier accessor has already filled any part.
        SignedCms cms(Content());
        cms.Sign(signer, 1, false);
        call.first(cms);
        // After the first call, PartsOf must match the reference and Encode must be unchanged, so
        // no first-use read alters what the message answers or encodes.
        EXPECT_EQ(PartsOf(cms), expected);
        EXPECT_EQ(cms.Encode(), encoded);
    }
}

TEST(SignedCmsSign, ChangesAfterTheSignatureMeetTheMessageAsSigned)
{
    SignerCms signer = Signer("leaf_rsa");
    signer.SetSignedAttributes(false);
    const Bytes other = {'o', 't', 'h', 'e', 'r'};

    // A content set after the signature stays: the read does not put the
    // message's content over it.
    SignedCms content(Content());
    content.Sign(signer, 1, false);
    content.SetContent(other);
    // GetSignerCount between the two reads makes the signed message's parts get read; the second
    // GetContent must still return the content set afterwards.
    EXPECT_EQ(content.GetContent(), other);
    EXPECT_EQ(content.GetSignerCount(), 1u);
    EXPECT_EQ(content.GetContent(), other);

    // A certificate changed into the message through GetCms is not among the
    // parts read (they are those of the message as signed), as before.
    SignedCms direct(Content());
    direct.Sign(signer, 1, false);
    // CMS_add1_cert writes straight into the OpenSSL structure and goes around SignedCms.
    ASSERT_TRUE(CMS_add1_cert(direct.GetCms(), K().Cert("inter")));
    EXPECT_EQ(direct.GetCertificates().size(), 1u);
    // FindCertificate is still expected to find inter, so it looks at the message structure and
    // not only at the list read earlier.
    EXPECT_TRUE(direct.FindCertificate(X509Certificate(K().Cert("inter"), 0)));

    // Adders read the signed parts first, then add.
    SignedCms added(Content());
    added.Sign(signer, 1, false);
    added.AddCertificates({X509Certificate(K().Cert("inter"), 0)});
    // The signer's certificate read from the signed message, plus the added inter.
    EXPECT_EQ(added.GetCertificates().size(), 2u);
    ASSERT_EQ(added.GetSignerCount(), 1u);
    // Adding certificates does not change which certificate the signer resolves to.
    EXPECT_EQ(added.GetSigner(0)->GetSignerCertificate().GetSerialNumberStringDec(),
              X509Certificate(K().Cert("leaf_rsa"), 0).GetSerialNumberStringDec());

    // Nothing is read after Clear, Decode or a second signature.
    SignedCms cleared(Content());
    cleared.Sign(signer, 1, false);
    // Clear(false) drops the message and its parts but keeps the content the object was built
    // with, as the last expectation shows.
    cleared.Clear(false);
    EXPECT_EQ(cleared.GetSignerCount(), 0u);
    EXPECT_EQ(cleared.GetCms(), nullptr);
    EXPECT_TRUE(cleared.GetCertificates().empty());
    EXPECT_EQ(cleared.GetContent(), Content());

    SignedCms decoded(Content());
    decoded.Sign(signer, 1, false);
    SignedCms detachedSource(other);
    detachedSource.Sign(signer, 1, true);
    // Decoding a detached message replaces the signed one, yet the object keeps its own content,
    // not the other bytes that detachedSource signed.
    decoded.Decode(detachedSource.Encode());
    EXPECT_TRUE(decoded.IsDetached());
    EXPECT_EQ(decoded.GetContent(), Content());

    SignedCms twice(Content());
    twice.Sign(signer, 1, false);
    // The second Sign replaces the first message instead of adding a signer to it.
    twice.Sign(signer, 1, true);
    EXPECT_TRUE(twice.IsDetached());
    EXPECT_EQ(twice.GetSignerCount(), 1u);
}

// ---- callback keys and the key layer's last error ------------------------------

RSA* g_priv = nullptr;
// When nonzero, CallbackSign fails and leaves this value as the last error.
std::uint32_t g_failWith = 0;
// Callback calls so far; each signature is expected to take exactly one.
int g_calls = 0;
// Padding mode of the most recent callback call, -1 before any call.
int g_lastPadding = -1;

// Performs the private RSA operation for a key that holds only its public half. It counts the call
// and records the padding. It fails with g_failWith as the last error when that is set, and
// otherwise signs with g_priv, the real private key the fixture loads. The RSA pointer the library
// passes is not used.
int CallbackSign(int flen, const unsigned char* from, unsigned char* to, RSA*, int padding)
{
    ++g_calls;
    g_lastPadding = padding;
    if (g_failWith != 0) {
        win::SetLastError(g_failWith);
        return -1;
    }
    // With RSA_NO_PADDING the input must already be a full modulus-length block, so the PSS
    // encoding happens before this call.
    return RSA_private_encrypt(flen, from, to, g_priv, padding);
}

// Encodes the key's SubjectPublicKeyInfo and parses it back into a new key with the public half
// only, so any signature has to go through the callback.
PkeyPtr PublicOnly(EVP_PKEY* key)
{
    unsigned char* der = nullptr;
    const int length = i2d_PUBKEY(key, &der);
    const unsigned char* p = der;
    PkeyPtr pub(d2i_PUBKEY(nullptr, &p, length), &EVP_PKEY_free);
    // The DER buffer from i2d_PUBKEY is released with OPENSSL_free once it has been parsed.
    OPENSSL_free(der);
    return pub;
}

// Like Signer, but the key is a CryptKeyRSA over the public half whose private operation is
// CallbackSign; pss sets the key parameter and attrs the signed attributes.
SignerCms CallbackSigner(bool pss, bool attrs)
{
    PkeyPtr pub = PublicOnly(K().Key("leaf_rsa"));
    CryptKeyRSA key(pub.get());
    key.SetPrivateKeyCallback(&CallbackSign);
    SignerCms signer;
    X509Certificate cert(K().Cert("leaf_rsa"), 0);
    cert.SetPrivateKey(&key);
    signer.SetCertificate(cert);
    signer.SetCertificateOption(SignerCms::cptCertSigner);
    signer.SetKeyParam(pss);
    signer.SetSignedAttributes(attrs);
    return signer;
}

// SetUp takes its own reference to leaf_rsa's RSA key for CallbackSign. TearDown releases it and
// zeroes both g_failWith and the last error, so a failure code set in one test never reaches the
// next.
class SignedCmsCallback : public ::testing::Test {
protected:
    void SetUp() override
    {
        g_priv = EVP_PKEY_get1_RSA(K().Key("leaf_rsa"));
        g_failWith = 0;
        g_calls = 0;
    }
    void TearDown() override
    {
        RSA_free(g_priv);
        g_priv = nullptr;
        g_failWith = 0;
        win::SetLastError(0);
    }
};

TEST_F(SignedCmsCallback, ProviderKeySignsWithoutItsPrivateHalf)
{
    // All four combinations of PSS and signed attributes; g_calls is reset each round so that the
    // count belongs to that signature alone.
    for (const bool pss : {false, true}) {
        for (const bool attrs : {false, true}) {
            g_calls = 0;
            SignedCms cms(Content());
            cms.Sign(CallbackSigner(pss, attrs), 1, false);
            EXPECT_EQ(g_calls, 1) << pss << attrs;
            // PSS is expected to reach the callback with no padding, already encoded; PKCS#1 v1.5
            // arrives with PKCS#1 padding for the key to apply.
            EXPECT_EQ(g_lastPadding, pss ? RSA_NO_PADDING : RSA_PKCS1_PADDING);
            EXPECT_TRUE(OpensslVerifies(cms.Encode(), nullptr)) << pss << attrs;
            EXPECT_EQ(FirstSignatureAlgorithm(cms.Encode()).nid, pss ? NID_rsassaPss : NID_rsaEncryption);
        }
    }
}

TEST_F(SignedCmsCallback, LastErrorOfTheKeyLayerIsMapped)
{
    // Each last-error value the callback leaves must come out as this library code with an empty
    // message. Distinct values may share a code, as the first pair and the last pair show.
    const struct {
        std::uint32_t lastError;
        int code;
    } cases[] = {
        {0x80090008, 113}, {0x80091002, 113}, {0x80090010, 130}, {0x8010002A, 130},
        {0x8010006C, 129}, {0x8010006E, 128}, {0x80100069, 125}, {0x5, 125},
    };
    for (const auto& c : cases) {
        g_failWith = c.lastError;
        SignedCms cms(Content());
        try {
            cms.Sign(CallbackSigner(false, false), 1, false);
            // Reaching this line means Sign did not throw although the callback failed.
            ADD_FAILURE() << std::hex << c.lastError;
        } catch (const CryptException& e) {
            EXPECT_EQ(e.GetCode(), c.code) << std::hex << c.lastError;
            EXPECT_TRUE(e.GetMessage().empty());
        }
    }
    // The same through the signed-attribute road.
    g_failWith = 0x8010002A;
    // PSS with signed attributes takes the other signing road, and the same value must map to the
    // same code there.
    EXPECT_EQ(CodeOf([] { SignedCms(Content()).Sign(CallbackSigner(true, true), 1, false); }), 130);
}

TEST_F(SignedCmsCallback, StaleLastErrorIsNotThisSignaturesCause)
{
    // A failing key that leaves no code: a wrong-PIN code from before must
    // not be reported.
    g_failWith = 0;
    // A nonzero last error left from earlier must not make a successful signature throw.
    win::SetLastError(0x8010002A);
    SignedCms good(Content());
    good.Sign(CallbackSigner(false, false), 1, false);

    win::SetLastError(0x8010002A);
    PkeyPtr pub = PublicOnly(K().Key("leaf_rsa"));
    CryptKeyRSA key(pub.get());
    // A callback that fails without setting any last error.
    key.SetPrivateKeyCallback([](int, const unsigned char*, unsigned char*, RSA*, int) { return -1; });
    SignerCms signer;
    X509Certificate cert(K().Cert("leaf_rsa"), 0);
    cert.SetPrivateKey(&key);
    signer.SetCertificate(cert);
    // The stale value set just before would map to 130 by the table above; the expected 125 shows
    // the failure is not blamed on it.
    EXPECT_EQ(CodeOf([&] { SignedCms(Content()).Sign(signer, 1, false); }), 125);
}

TEST_F(SignedCmsCallback, LogLinesOfASignatureAndItsFailure)
{
    // Log lines are recorded by the test host. The logger and base name are installed only around
    // the signing block and removed right after it.
    JexTestHost::Host::Instance().Reset(5);
    DuzERA2Lib::LoggerInterfaceRecord record = JexTestHost::Record();
    JexCrypt2Lib::SetLoggerInterfaceRecord(&record);
    JexCrypt2Lib::SetLogBaseName(L"JexCrypt2");
    {
        SignedCms cms(Content());
        cms.Sign(CallbackSigner(false, false), 1, false);
        // Set only after the good signature, so only the second Sign fails.
        g_failWith = 0x8010006E;
        SignedCms failing(Content());
        EXPECT_EQ(CodeOf([&] { failing.Sign(CallbackSigner(false, false), 1, true); }), 128);
    }
    JexCrypt2Lib::SetLoggerInterfaceRecord(nullptr);
    JexCrypt2Lib::SetLogBaseName(nullptr);
    // The info line names the certificate as CertSN: followed by its decimal serial, widened from
    // UTF-8 to match the wide log text.
    const std::wstring serial =
        L"CertSN:" +
        JexCrypt2Lib::ToWideString(X509Certificate(K().Cert("leaf_rsa"), 0).GetSerialNumberStringDec(), "UTF-8");
    bool info = false;
    bool failed = false;
    for (const JexTestHost::Line& line : JexTestHost::Host::Instance().Lines()) {
        // A level-4 line starting with Sign(Signer: that names the serial and ends with
        // Detached:false belongs to the successful attached signature; the failing call was
        // detached and cannot match it.
        if (line.channel == L"JexCrypt2.SignedCms" && line.level == 4 && line.text.rfind(L"Sign(Signer:", 0) == 0 &&
            line.text.find(serial) != std::wstring::npos && line.text.find(L"Detached:false)") != std::wstring::npos)
            info = true;
        // The failure must be logged at level 2 with a line beginning with the FinalizeSigner
        // message.
        if (line.channel == L"JexCrypt2.SignedCms" && line.level == 2 &&
            line.text.rfind(L"Sign: FinalizeSigner() failed.", 0) == 0)
            failed = true;
    }
    EXPECT_TRUE(info);
    EXPECT_TRUE(failed);
}

// ---- level 2 -------------------------------------------------------------------------

using LoopTsp = cmstest::KitTsp;

TEST(SignedCmsLevel2, SignatureTimeStampIsAdded)
{
    // KitTsp counts the time-stamp requests it answers in requests.
    LoopTsp tsa;
    SignerCms signer = Signer("leaf_rsa");
    signer.SetSignedAttributes(true);
    signer.SetHashAlgorithm(3);
    signer.SetTspClient(&tsa);
    SignedCms cms(Content());
    cms.Sign(signer, 2, false);
    EXPECT_EQ(tsa.requests, 1);
    EXPECT_EQ(tsa.GetHashAlgorithm(), JexTsp2Lib::tspHashSHA256);  // taken from the signer
    ASSERT_EQ(cms.GetSignerCount(), 1u);
    const SignedCms::SignerInfo* si = cms.GetSigner(0);
    EXPECT_EQ(si->GetLevel(), 2);
    ASSERT_EQ(si->GetSignatureTimeStamps().size(), 1u);
    // The token stamps the SHA-256 of the signature value.
    const auto& imprint = si->GetSignatureTimeStamps()[0].GetTimeStamp().GetMessageImprint();
    // The token's imprint must equal ComputeSignatureHash of the signature with algorithm 3, so
    // the time stamp is bound to this very signature.
    EXPECT_EQ(imprint.hashedMessage, SignedCms::SignerInfo::ComputeSignatureHash(si->GetCmsSignerInfo(), 3));

    const Bytes der = cms.Encode();
    // The time-stamp token is an unsigned attribute, so openssl still accepts the signature.
    EXPECT_TRUE(OpensslVerifies(der, nullptr));

    // Decoded again: still level 2; a second upgrade asks nobody.
    SignedCms decoded;
    decoded.Decode(der);
    EXPECT_EQ(decoded.GetSigner(0)->GetLevel(), 2);
    // Upgrading to the level already reached sends no new request and adds no second token
    // attribute.
    decoded.GetSigner(0)->Upgrade(2, &tsa);
    EXPECT_EQ(tsa.requests, 1);
    EXPECT_EQ(decoded.GetSigner(0)->GetUnsignedAttrCountByNid(NID_id_smime_aa_timeStampToken), 1);
}

// ---- decoding --------------------------------------------------------------------------

// One DER TLV (definite lengths up to 65535).
Bytes Tlv(unsigned char tag, const Bytes& value)
{
    Bytes out{tag};
    const std::size_t n = value.size();
    // Short form holds lengths below 128 in the length byte itself; 128 to 255 take 81 nn, and
    // larger ones 82 hh ll. For example, a 300-byte value gets the header tag 82 01 2C.
    if (n < 0x80) {
        out.push_back(static_cast<unsigned char>(n));
    } else if (n < 0x100) {
        out.insert(out.end(), {0x81, static_cast<unsigned char>(n)});
    } else {
        out.insert(out.end(), {0x82, static_cast<unsigned char>(n >> 8), static_cast<unsigned char>(n)});
    }
    out.insert(out.end(), value.begin(), value.end());
    return out;
}
// Concatenates the parts in order; empty parts add nothing, which the hand builders use to leave
// optional fields out.
Bytes Cat(std::initializer_list<Bytes> parts)
{
    Bytes out;
    for (const auto& p : parts)
        out.insert(out.end(), p.begin(), p.end());
    return out;
}

TEST(SignedCmsDecode, VersionsAttributeCertificatesAndOcspFromTheDer)
{
    // SignedData v5 with an attribute certificate ([2]) beside a certificate,
    // a CRL and an OCSP response as "other" revocation information ([1]).
    const Bytes oidSignedData = {0x06, 0x09, 0x2A, 0x86, 0x48, 0x86, 0xF7, 0x0D, 0x01, 0x07, 0x02};
    const Bytes oidData = {0x06, 0x09, 0x2A, 0x86, 0x48, 0x86, 0xF7, 0x0D, 0x01, 0x07, 0x01};
    const Bytes oidOcsp = {0x06, 0x08, 0x2B, 0x06, 0x01, 0x05, 0x05, 0x07, 0x10, 0x02};
    // Only an INTEGER and an OCTET STRING, not a real attribute certificate; enough for the
    // decoder to copy it whole.
    const Bytes attrCertBody = Cat({Tlv(0x02, {0x01}), Tlv(0x04, {0xAA, 0xBB})});
    const Bytes ocsp = K().ReadFile("ocsp_good.der");
    const Bytes cert = K().ReadFile("leaf_rsa.crt.der");
    const Bytes crl = K().ReadFile("crl_full.der");
    ASSERT_FALSE(ocsp.empty());
    // SignedData with version 5, an empty digestAlgorithms SET and data content "hi". Its
    // certificates [0] hold the leaf and the [2] attribute certificate, its crls [1] hold a CRL
    // and the [1] other entry, and its signerInfos SET is empty.
    const Bytes signedData =
        Tlv(0x30, Cat({Tlv(0x02, {0x05}), Tlv(0x31, {}), Tlv(0x30, Cat({oidData, Tlv(0xA0, Tlv(0x04, {'h', 'i'}))})),
                       Tlv(0xA0, Cat({cert, Tlv(0xA2, attrCertBody)})),
                       Tlv(0xA1, Cat({crl, Tlv(0xA1, Cat({oidOcsp, ocsp}))})), Tlv(0x31, {})}));
    // The ContentInfo: the SignedData type and an explicit [0] around the SignedData.
    const Bytes message = Tlv(0x30, Cat({oidSignedData, Tlv(0xA0, signedData)}));

    SignedCms cms;
    cms.Decode(message);
    EXPECT_EQ(cms.GetVersion(), 5);
    EXPECT_FALSE(cms.IsDetached());
    EXPECT_EQ(cms.GetContent(), (Bytes{'h', 'i'}));
    ASSERT_EQ(cms.GetCertificates().size(), 1u);
    ASSERT_EQ(cms.GetCrls().size(), 1u);
    ASSERT_EQ(cms.GetAttributeCertificates().size(), 1u);
    // The [2] tag is implicit over a SEQUENCE, so the attribute certificate is expected back
    // retagged as a SEQUENCE with the same body.
    EXPECT_EQ(cms.GetAttributeCertificates()[0], Tlv(0x30, attrCertBody));
    ASSERT_EQ(cms.GetOcspResponses().size(), 1u);
    EXPECT_EQ(cms.GetOcspResponses()[0].GetEncoded(), ocsp);
    // The empty signerInfos SET yields no signers.
    EXPECT_EQ(cms.GetSignerCount(), 0u);
}

TEST(SignedCmsDecode, SignerInfoVersionThreeWithKeyIdentifier)
{
    JexTestKit::TempDir dir;
    JexTestKit::WriteFile(dir.File("content.bin"), std::string(Content().begin(), Content().end()));
    // -keyid makes openssl name the signer by subject key identifier, so the SignerInfo and the
    // SignedData are both expected at version 3, and the signer certificate must still be matched
    // from the certificate set.
    ASSERT_EQ(JexTestKit::RunOpenssl({"cms", "-sign", "-binary", "-keyid", "-outform", "DER", "-in",
                                      dir.File("content.bin"), "-signer", K().Path("leaf_rsa.crt.pem").string(),
                                      "-inkey", K().Path("leaf_rsa.key.pem").string(), "-out", dir.File("m.der")}),
              0);
    const std::string der = JexTestKit::ReadFile(dir.File("m.der"));
    SignedCms cms;
    // The pointer-and-length overload of Decode, fed from the file's string bytes.
    cms.Decode(reinterpret_cast<const unsigned char*>(der.data()), static_cast<int>(der.size()));
    EXPECT_EQ(cms.GetVersion(), 3);
    ASSERT_EQ(cms.GetSignerCount(), 1u);
    EXPECT_EQ(cms.GetSigner(0)->GetVersion(), 3);
    EXPECT_EQ(cms.GetSigner(0)->GetSignerCertificate(), X509Certificate(K().Cert("leaf_rsa"), 0));
    EXPECT_EQ(SignedCms::VerifySignedAttributes(cms.GetSigner(0)->GetCmsSignerInfo()), 1);
}

TEST(SignedCmsDecode, DetachedKeepsTheGivenContentAndOtherTypesFail)
{
    SignedCms signer(Content());
    signer.Sign(Signer("leaf_rsa"), 1, true);
    const Bytes der = signer.Encode();

    SignedCms cms(Content());
    // Decoding a detached message into an object that already holds content keeps that content as
    // the message's content.
    cms.Decode(der);
    EXPECT_TRUE(cms.IsDetached());
    EXPECT_EQ(cms.GetContent(), Content());

    // An empty vector, a null pointer and a zero length all give 102.
    EXPECT_EQ(CodeOf([&] { cms.Decode(Bytes{}); }), 102);
    EXPECT_EQ(CodeOf([&] { cms.Decode(nullptr, 3); }), 102);
    EXPECT_EQ(CodeOf([&] { cms.Decode(der.data(), 0); }), 102);
    // A well-formed SEQUENCE that is not a ContentInfo gives 114, the same code as an unsupported
    // content type below.
    EXPECT_EQ(CodeOf([&] { cms.Decode(Bytes{0x30, 0x03, 0x02, 0x01, 0x01}); }), 114);

    // An eContentType other than data or TSTInfo.
    JexTestKit::TempDir dir;
    JexTestKit::WriteFile(dir.File("c.bin"), "x");
    // -econtent_type makes openssl sign under an arbitrary content type, which Decode must refuse.
    ASSERT_EQ(JexTestKit::RunOpenssl({"cms", "-sign", "-binary", "-econtent_type", "1.2.3.4", "-outform", "DER", "-in",
                                      dir.File("c.bin"), "-signer", K().Path("leaf_rsa.crt.pem").string(), "-inkey",
                                      K().Path("leaf_rsa.key.pem").string(), "-out", dir.File("m.der")}),
              0);
    const std::string other = JexTestKit::ReadFile(dir.File("m.der"));
    EXPECT_EQ(CodeOf([&] { cms.Decode(Bytes(other.begin(), other.end())); }), 114);

    // A time-stamp token (TSTInfo) parses.
    const Bytes token = K().ReadFile("tst_1.der");
    SignedCms tst;
    // A time-stamp token is a SignedData over TSTInfo, so it decodes with its one signer.
    tst.Decode(token);
    EXPECT_EQ(tst.GetContentType(), "1.2.840.113549.1.9.16.1.4");
    EXPECT_EQ(tst.GetSignerCount(), 1u);
}

// ---- reading the decoded bytes --------------------------------------------------------------

namespace cmsasn1 = JexCrypt2Lib::cmsasn1;

// Compares every field of two views. Other revocation entries are compared one by one after their
// counts, so a count mismatch stops before any indexing.
void ExpectSameView(const cmsasn1::SignedDataView& a, const cmsasn1::SignedDataView& b)
{
    EXPECT_EQ(a.ok, b.ok);
    EXPECT_EQ(a.version, b.version);
    EXPECT_EQ(a.hasCertificates, b.hasCertificates);
    EXPECT_EQ(a.attributeCertificates, b.attributeCertificates);
    EXPECT_EQ(a.hasRevocationInfo, b.hasRevocationInfo);
    EXPECT_EQ(a.revocationInfoChoices, b.revocationInfoChoices);
    ASSERT_EQ(a.otherRevocationInfo.size(), b.otherRevocationInfo.size());
    for (std::size_t i = 0; i < a.otherRevocationInfo.size(); ++i) {
        EXPECT_EQ(a.otherRevocationInfo[i].format, b.otherRevocationInfo[i].format);
        EXPECT_EQ(a.otherRevocationInfo[i].isSequence, b.otherRevocationInfo[i].isSequence);
        EXPECT_EQ(a.otherRevocationInfo[i].otherRevInfo, b.otherRevocationInfo[i].otherRevInfo);
    }
    EXPECT_EQ(a.signerInfoVersions, b.signerInfoVersions);
    EXPECT_EQ(a.unsignedAttributes, b.unsignedAttributes);
}

// A message signed by the openssl command with extra options.
Bytes OpensslSigned(std::vector<std::string> options)
{
    // Signs kContent with leaf_rsa through the openssl command, with the extra options appended to
    // the fixed arguments.
    JexTestKit::TempDir dir;
    JexTestKit::WriteFile(dir.File("content.bin"), std::string(kContent.begin(), kContent.end()));
    std::vector<std::string> args = {"cms",
                                     "-sign",
                                     "-binary",
                                     "-outform",
                                     "DER",
                                     "-in",
                                     dir.File("content.bin"),
                                     "-signer",
                                     K().Path("leaf_rsa.crt.pem").string(),
                                     "-inkey",
                                     K().Path("leaf_rsa.key.pem").string(),
                                     "-out",
                                     dir.File("m.der")};
    args.insert(args.end(), options.begin(), options.end());
    // An openssl failure yields an empty result, which PlainWalk's ASSERT_FALSE on empty input
    // catches.
    if (JexTestKit::RunOpenssl(args) != 0)
        return {};
    const std::string der = JexTestKit::ReadFile(dir.File("m.der"));
    return Bytes(der.begin(), der.end());
}

// A SignerInfo made by hand: version 3 names its signer by key identifier,
// version 1 by an (empty) issuer and serial; the unsigned attributes as given.
Bytes HandSignerInfo(unsigned char version, const std::vector<Bytes>& unsignedAttrs)
{
    const Bytes oidSha256 = {0x06, 0x09, 0x60, 0x86, 0x48, 0x01, 0x65, 0x03, 0x04, 0x02, 0x01};
    const Bytes oidRsa = {0x06, 0x09, 0x2A, 0x86, 0x48, 0x86, 0xF7, 0x0D, 0x01, 0x01, 0x01};
    // Version 3 uses a [0] implicit subject key identifier of four bytes. Any other version uses
    // an IssuerAndSerialNumber with an empty Name and serial 7.
    const Bytes sid =
        version == 3 ? Tlv(0x80, {0x01, 0x02, 0x03, 0x04}) : Tlv(0x30, Cat({Tlv(0x30, {}), Tlv(0x02, {0x07})}));
    Bytes attrs;
    for (const Bytes& a : unsignedAttrs)
        attrs.insert(attrs.end(), a.begin(), a.end());
    // The signature is 64 bytes of 0x5A: the readers look only at structure, so it never has to
    // verify. The [1] unsigned attributes are left out when none are given.
    return Tlv(0x30, Cat({Tlv(0x02, {version}), sid, Tlv(0x30, oidSha256), Tlv(0x30, Cat({oidRsa, Tlv(0x05, {})})),
                          Tlv(0x04, Bytes(64, 0x5A)), unsignedAttrs.empty() ? Bytes{} : Tlv(0xA1, attrs)}));
}

// A SignedData message of data "hi" around the given parts.
Bytes HandMessage(const Bytes& certificates, const Bytes& crls, const Bytes& signerInfos,
                  const Bytes& version = {0x02, 0x01, 0x05})
{
    const Bytes oidSignedData = {0x06, 0x09, 0x2A, 0x86, 0x48, 0x86, 0xF7, 0x0D, 0x01, 0x07, 0x02};
    const Bytes oidData = {0x06, 0x09, 0x2A, 0x86, 0x48, 0x86, 0xF7, 0x0D, 0x01, 0x07, 0x01};
    // An empty certificates or crls argument drops the whole [0] or [1] field. The default version
    // is an INTEGER 5, which callers replace to test other encodings.
    const Bytes signedData =
        Tlv(0x30, Cat({version, Tlv(0x31, {}), Tlv(0x30, Cat({oidData, Tlv(0xA0, Tlv(0x04, {'h', 'i'}))})),
                       certificates.empty() ? Bytes{} : Tlv(0xA0, certificates),
                       crls.empty() ? Bytes{} : Tlv(0xA1, crls), Tlv(0x31, signerInfos)}));
    return Tlv(0x30, Cat({oidSignedData, Tlv(0xA0, signedData)}));
}

// An "other" RevocationInfoChoice holding an OCSP response.
Bytes OtherOcsp(const Bytes& response)
{
    // The [1] other choice: the OCSP format identifier followed directly by the response DER.
    return Tlv(0xA1, Cat({Bytes{0x06, 0x08, 0x2B, 0x06, 0x01, 0x05, 0x05, 0x07, 0x10, 0x02}, response}));
}

// An attribute of type 1.2.3.4 whose SET holds the INTEGERs in this order.
Bytes Attribute(std::initializer_list<unsigned char> values)
{
    Bytes set;
    for (unsigned char v : values) {
        const Bytes i = Tlv(0x02, {v});
        set.insert(set.end(), i.begin(), i.end());
    }
    // A SEQUENCE of the OID and a SET of one-byte INTEGERs kept in the given order, so values can
    // be laid out unsorted on purpose. Attribute({4}) is 30 0A, then the five-byte OID, then 31 03
    // 02 01 04.
    return Tlv(0x30, Cat({Bytes{0x06, 0x03, 0x2A, 0x03, 0x04}, Tlv(0x31, set)}));
}

// Messages whose SETs hold their entries out of DER order: two signers (the
// longer first), two attribute certificates and two OCSP responses (the
// greater first), unsigned attribute values unsorted.
Bytes OutOfOrderMessage()
{
    const Bytes cert = K().ReadFile("leaf_rsa.crt.der");
    const Bytes attrCertB = Tlv(0xA2, Cat({Tlv(0x02, {0x02}), Tlv(0x04, {0xBB})}));
    const Bytes attrCertA = Tlv(0xA2, Cat({Tlv(0x02, {0x01}), Tlv(0x04, {0xAA})}));
    const Bytes crls = Cat({OtherOcsp(K().ReadFile("ocsp_revoked.der")), OtherOcsp(K().ReadFile("ocsp_good.der"))});
    // The version 3 signer, with its key identifier and two attributes, is longer than the version
    // 1 signer and comes first; its first attribute holds 9, 1, 5 unsorted.
    const Bytes signers = Cat({HandSignerInfo(3, {Attribute({9, 1, 5}), Attribute({2})}), HandSignerInfo(1, {})});
    // attrCertB, whose body is greater, comes before attrCertA, and the revoked OCSP response
    // comes before the good one.
    return HandMessage(Cat({cert, attrCertB, attrCertA}), crls, signers);
}

TEST(SignedCmsDecode, PlainWalkReadsWhatTheTemplatesRead)
{
    const Bytes v5 = HandMessage(Cat({K().ReadFile("leaf_rsa.crt.der"), Tlv(0xA2, Tlv(0x02, {0x01}))}),
                                 Cat({K().ReadFile("crl_full.der"), OtherOcsp(K().ReadFile("ocsp_good.der"))}),
                                 HandSignerInfo(3, {Attribute({1})}));
    // The version INTEGER with a long-form length of one byte (BER).
    const Bytes longLength = HandMessage({}, {}, HandSignerInfo(1, {}), {0x02, 0x81, 0x01, 0x05});
    const Bytes plain = OpensslSigned({"-certfile", K().Path("inter.crt.pem").string()});
    const struct {
        const char* name;
        Bytes der;
    } cases[] = {
        {"openssl, with the chain", plain},
        {"openssl, key identifier", OpensslSigned({"-keyid", "-nosmimecap"})},
        {"openssl, streamed (indefinite lengths)", OpensslSigned({"-stream"})},
        {"version 5, attribute certificate, CRL and OCSP", v5},
        {"entries out of DER order", OutOfOrderMessage()},
        {"long-form length", longLength},
        {"cut short", Bytes(plain.begin(), plain.begin() + static_cast<long>(plain.size() / 2))},
        {"not SignedData", Tlv(0x30, Cat({Bytes{0x06, 0x03, 0x2A, 0x03, 0x04}, Tlv(0xA0, Tlv(0x30, {}))}))},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_FALSE(c.der.empty());
        const long length = static_cast<long>(c.der.size());
        // For each case the plain walk and the template reader must agree on every field,
        // including ok for inputs that neither can read.
        ExpectSameView(cmsasn1::ReadSignedData(c.der.data(), length),
                       cmsasn1::ReadSignedDataByTemplates(c.der.data(), length));
    }
    // The well-formed inputs must actually read, so the agreement above is not just both readers
    // failing.
    EXPECT_TRUE(cmsasn1::ReadSignedData(plain.data(), static_cast<long>(plain.size())).ok);
    EXPECT_TRUE(cmsasn1::ReadSignedData(longLength.data(), static_cast<long>(longLength.size())).ok);
}

// Every header form at each place the walk reads: the whole message, a
// signer's version, an attribute certificate and an unsigned attribute. The
// walk takes what it reads plainly and leaves the rest to the templates;
// either way the view is the templates' view.
TEST(SignedCmsDecode, EveryHeaderFormReadsAsTheTemplatesRead)
{
    using JexTestKit::DerElement;
    using JexTestKit::DerHeader;
    const Bytes cert = K().ReadFile("leaf_rsa.crt.der");
    const Bytes crls = OtherOcsp(K().ReadFile("ocsp_good.der"));
    const Bytes attrCert = Tlv(0xA2, Tlv(0x02, {0x01}));
    const Bytes attribute = Attribute({4});
    // Attribute's header is two bytes because its contents are ten bytes long, so dropping them
    // leaves the bare contents for DerElement to rewrap in each header form.
    const Bytes attributeContent(attribute.begin() + 2, attribute.end());
    // Every header form from the kit is tried at each place the walk reads.
    for (const DerHeader form : JexTestKit::kDerHeaders) {
        SCOPED_TRACE(JexTestKit::DerHeaderName(form));
        const Bytes signer = HandSignerInfo(3, {attribute});
        std::vector<std::pair<const char*, Bytes>> cases = {
            {"attribute certificate",
             HandMessage(Cat({cert, DerElement(0xA2, Tlv(0x02, {0x01}), form)}), crls, signer)},
            {"unsigned attribute",
             HandMessage(Cat({cert, attrCert}), crls, HandSignerInfo(3, {DerElement(0x30, attributeContent, form)}))},
        };
        // An INTEGER is primitive, and BER allows indefinite lengths only on constructed
        // encodings, so the version case is skipped for that form.
        if (form != DerHeader::Indefinite) {
            const Bytes version = DerElement(0x02, {0x01}, form);
            cases.emplace_back("signed data version", HandMessage(Cat({cert, attrCert}), crls, signer, version));
        }
        for (const auto& [place, der] : cases) {
            SCOPED_TRACE(place);
            const long length = static_cast<long>(der.size());
            ExpectSameView(cmsasn1::ReadSignedData(der.data(), length),
                           cmsasn1::ReadSignedDataByTemplates(der.data(), length));
        }
    }
    // The whole message's header (over 255 octets of contents): DER, a leading
    // zero octet, four and five octets, indefinite, the tag number in a second
    // byte, one past the end, cut short.
    const Bytes plain = HandMessage(Cat({cert, attrCert}), crls, HandSignerInfo(3, {attribute}));
    // A length byte of 82 means the contents exceed 255 octets and the next two bytes hold their
    // length.
    ASSERT_EQ(plain[1], 0x82);
    const Bytes content(plain.begin() + 4, plain.end());
    const unsigned char hi = plain[2];
    const unsigned char lo = plain[3];
    // lo + 1 below must not wrap to zero, or the one-past-the-end header would state a shorter
    // length instead of a longer one.
    ASSERT_LT(lo, 0xFF);
    const struct {
        Bytes header;
        bool read;
    } wholes[] = {
        {{0x30, 0x82, hi, lo}, true},
        {{0x30, 0x83, 0x00, hi, lo}, true},
        {{0x30, 0x84, 0x00, 0x00, hi, lo}, true},
        {{0x30, 0x85, 0x00, 0x00, 0x00, hi, lo}, true},
        {{0x30, 0x80}, true},
        {{0x3F, 0x10, 0x82, hi, lo}, true},
        {{0x30, 0x82, hi, static_cast<unsigned char>(lo + 1)}, false},
        {{0x30, 0x82, hi}, false},
    };
    for (const auto& w : wholes) {
        SCOPED_TRACE(testing::PrintToString(w.header));
        // Headers longer than three bytes, and the indefinite one, get the contents. The bare
        // three-byte header gets none and is the cut-short case.
        Bytes der = Cat({w.header, w.header.size() > 3 || w.header[1] == 0x80 ? content : Bytes{}});
        // An indefinite length needs the two end-of-contents octets after the contents.
        if (w.header[1] == 0x80)
            der.insert(der.end(), {0x00, 0x00});
        const long length = static_cast<long>(der.size());
        const cmsasn1::SignedDataView view = cmsasn1::ReadSignedData(der.data(), length);
        ExpectSameView(view, cmsasn1::ReadSignedDataByTemplates(der.data(), length));
        // view.ok must match the expected flag as well, so both readers refuse the
        // one-past-the-end and cut-short headers.
        EXPECT_EQ(view.ok, w.read);
    }
    EXPECT_TRUE(cmsasn1::ReadSignedData(plain.data(), static_cast<long>(plain.size())).ok);
}

TEST(SignedCmsDecode, ListsAndVersionsAreReadAsTheMessageEncodes)
{
    // Decoding takes the lists from the decoded bytes only where they read
    // as the message's own encoding does (DER sorts a SET OF); a signer's
    // version is its own.
    const struct {
        const char* name;
        Bytes der;
    } cases[] = {
        {"openssl", OpensslSigned({"-certfile", K().Path("inter.crt.pem").string()})},
        {"openssl, streamed", OpensslSigned({"-stream"})},
        {"entries out of DER order", OutOfOrderMessage()},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        SignedCms cms;
        cms.Decode(c.der);
        // Only the out-of-order case has signer versions known in advance.
        if (std::string(c.name) == "entries out of DER order") {
            // The first signer (key identifier) is version 3, the second 1:
            // the encoder would put the second first.
            ASSERT_EQ(cms.GetSignerCount(), 2u);
            EXPECT_EQ(cms.GetSigner(0)->GetVersion(), 3);
            EXPECT_EQ(cms.GetSigner(1)->GetVersion(), 1);
        }
        // This view comes from the message as OpenSSL holds it after decoding; the decoded lists
        // must equal what that encoding yields, in the same order.
        const cmsasn1::SignedDataView encoded = cmsasn1::ReadSignedData(cms.GetCms());
        ASSERT_TRUE(encoded.ok);
        EXPECT_EQ(cms.GetVersion(), encoded.version);
        EXPECT_EQ(cms.GetAttributeCertificates(), encoded.attributeCertificates);
        ASSERT_EQ(cms.GetOcspResponses().size(), encoded.otherRevocationInfo.size());
        for (std::size_t i = 0; i < encoded.otherRevocationInfo.size(); ++i)
            EXPECT_EQ(cms.GetOcspResponses()[i].GetEncoded(), encoded.otherRevocationInfo[i].otherRevInfo);
        // Each signer's own version and unsigned attributes as the bytes held them.
        const cmsasn1::SignedDataView held =
            cmsasn1::ReadSignedDataByTemplates(c.der.data(), static_cast<long>(c.der.size()));
        // Signer versions and unsigned attributes are compared instead with the received bytes
        // read by templates, so an encoding that would reorder signers cannot change what each
        // signer reports.
        ASSERT_EQ(cms.GetSignerCount(), held.signerInfoVersions.size());
        for (unsigned i = 0; i < cms.GetSignerCount(); ++i)
            EXPECT_EQ(cms.GetSigner(i)->GetVersion(), held.signerInfoVersions[i]);
        for (unsigned i = 0; i < cms.GetSignerCount(); ++i)
            EXPECT_EQ(cms.GetDecodedUnsignedAttributes(cms.GetSigner(i)->GetCmsSignerInfo()),
                      held.unsignedAttributes[i]);
    }
}

// ---- adders and finders ------------------------------------------------------------------

TEST(SignedCmsContents, CertificatesCrlsAndOcspAreAddedOnce)
{
    SignerCms signer = Signer("leaf_rsa");
    signer.SetSignedAttributes(true);
    SignedCms cms(Content());
    // AddCertificates before any message exists gives 102, even with an empty list.
    EXPECT_EQ(CodeOf([&] { cms.AddCertificates({}); }), 102);  // no message yet
    cms.Sign(signer, 1, false);

    const X509Certificate inter(K().Cert("inter"), 0);
    const X509Certificate leaf(K().Cert("leaf_rsa"), 0);
    EXPECT_TRUE(cms.FindCertificate(leaf));
    EXPECT_FALSE(cms.FindCertificate(inter));
    // inter twice and the leaf already present: the set grows by one only.
    cms.AddCertificates({inter, leaf, inter});
    EXPECT_EQ(cms.GetCertificates().size(), 2u);
    // An empty certificate to look for gives 102 rather than false.
    EXPECT_EQ(CodeOf([&] { cms.FindCertificate(X509Certificate()); }), 102);

    const Bytes crlDer = K().ReadFile("crl_full.der");
    const unsigned char* p = crlDer.data();
    // The kit CRL is decoded with OpenSSL and wrapped; adding it twice in one call leaves one
    // entry.
    JexCrypt2Lib::X509Crl crl(d2i_X509_CRL(nullptr, &p, static_cast<long>(crlDer.size())), 1);
    EXPECT_FALSE(cms.FindCrl(crl));
    cms.AddCrls({crl, crl});
    EXPECT_EQ(cms.GetCrls().size(), 1u);
    EXPECT_TRUE(cms.FindCrl(crl));

    JexOcsp2Lib::OcspResponse good;
    good.Decode(K().ReadFile("ocsp_good.der"));
    JexOcsp2Lib::OcspResponse later;
    later.Decode(K().ReadFile("ocsp_unsuccessful.der"));
    EXPECT_FALSE(cms.FindOcspResponse(good));
    cms.AddOcspResponses({good});
    // A second add of the same response changes nothing.
    cms.AddOcspResponses({good});
    ASSERT_EQ(cms.GetOcspResponses().size(), 1u);
    EXPECT_TRUE(cms.FindOcspResponse(good));
    // The unsuccessful response is refused with 152, and the decoded message below still holds
    // only the good one.
    EXPECT_EQ(CodeOf([&] { cms.AddOcspResponses({later}); }), 152);
    ASSERT_EQ(cms.GetSignerCount(), 1u);

    // The signature still holds, and everything reads back.
    const Bytes der = cms.Encode();
    // Certificates, CRLs and OCSP responses lie outside what is signed, so adding them leaves the
    // signature valid.
    EXPECT_TRUE(OpensslVerifies(der, nullptr));
    SignedCms decoded;
    decoded.Decode(der);
    EXPECT_EQ(decoded.GetCertificates().size(), 2u);
    EXPECT_EQ(decoded.GetCrls().size(), 1u);
    ASSERT_EQ(decoded.GetOcspResponses().size(), 1u);
    EXPECT_EQ(decoded.GetOcspResponses()[0], good);
}

// ---- a decoded message signed once more ---------------------------------------------

TEST(SignedCmsFinalize, DecodedMessageResignedKeepsEarlierSigners)
{
    SignerCms first = Signer("leaf_rsa");
    first.SetSignedAttributes(true);
    SignedCms original(Content());
    original.Sign(first, 1, false);
    const Bytes der = original.Encode();
    // The first signature's bytes are kept to show that adding a signer leaves them untouched.
    const Bytes firstSignature = original.GetSigner(0)->GetSignature();

    SignedCms cms;
    cms.Decode(der);
    SignerCms second = Signer("leaf_p256");
    second.SetSignedAttributes(true);
    // CMS_BINARY keeps the content bytes unchanged, and CMS_NOSMIMECAP leaves out the
    // SMIMECapabilities attribute.
    const unsigned flags = CMS_BINARY | CMS_NOSMIMECAP;
    // CMS_PARTIAL adds the SignerInfo without computing its signature; FinalizeSigner then
    // computes it over the content BIO.
    CMS_SignerInfo* si = cms.AddSignerCms(cms.GetCms(), second, flags | CMS_PARTIAL);
    ASSERT_NE(si, nullptr);
    BIO* content = BIO_new_mem_buf(Content().data(), static_cast<int>(Content().size()));
    EXPECT_EQ(SignedCms::FinalizeSigner(cms.GetCms(), si, content, 0, flags), 1);
    BIO_free(content);
    // ParseCms reloads the parts from the changed structure, so the count and signatures below
    // include the new signer.
    cms.ParseCms(cms.GetCms());
    const Bytes twice = cms.Encode();
    ASSERT_EQ(cms.GetSignerCount(), 2u);
    EXPECT_EQ(cms.GetSigner(0)->GetSignature(), firstSignature);
    EXPECT_EQ(cms.GetContent(), Content());  // not duplicated
    // openssl accepts both signatures together.
    EXPECT_TRUE(OpensslVerifies(twice, nullptr));

    // The same signer once more does not add its certificate twice.
    SignedCms third;
    third.Decode(twice);
    // first's certificate is already in the message; adding that signer again must still return a
    // SignerInfo.
    CMS_SignerInfo* again = third.AddSignerCms(third.GetCms(), first, flags | CMS_PARTIAL);
    ASSERT_NE(again, nullptr);

    // Other content than the message's: refused, with the content entry.
    SignedCms fourth;
    fourth.Decode(der);
    CMS_SignerInfo* si4 = fourth.AddSignerCms(fourth.GetCms(), second, flags | CMS_PARTIAL);
    const std::string otherText = "other content";
    BIO* other = BIO_new_mem_buf(otherText.data(), static_cast<int>(otherText.size()));
    ERR_clear_error();
    // Content that differs from the message's is refused with 0 and leaves a CMS-library error
    // with reason 109. The queue is cleared before and after, so only this failure is read and
    // nothing carries into later tests.
    EXPECT_EQ(SignedCms::FinalizeSigner(fourth.GetCms(), si4, other, 0, flags), 0);
    BIO_free(other);
    const unsigned long e = ERR_peek_last_error();
    EXPECT_EQ(ERR_GET_LIB(e), ERR_LIB_CMS);
    EXPECT_EQ(ERR_GET_REASON(e), 109);
    ERR_clear_error();
}

TEST(SignedCmsFinalize, TamperedSignedAttributesFailTheCheck)
{
    SignerCms signer = Signer("leaf_rsa");
    signer.SetSignedAttributes(true);
    signer.SetKeyParam(true);
    SignedCms cms(Content());
    cms.Sign(signer, 1, false);
    CMS_SignerInfo* si = cms.GetSigner(0)->GetCmsSignerInfo();
    EXPECT_EQ(SignedCms::VerifySignedAttributes(si), 1);
    // Another signing time invalidates the signature.
    X509_ATTRIBUTE* t = CMS_signed_delete_attr(si, CMS_signed_get_attr_by_NID(si, NID_pkcs9_signingTime, -1));
    X509_ATTRIBUTE_free(t);
    // The original signingTime attribute was removed and freed just above; a new one is added with
    // a null time argument.
    ASSERT_EQ(SignedCms::AddSigningTime(si, nullptr), 1);
    ERR_clear_error();
    // The signature over the attributes no longer matches; the check reports 0 or less and leaves
    // reason 158 as the last error.
    EXPECT_LE(SignedCms::VerifySignedAttributes(si), 0);
    EXPECT_EQ(ERR_GET_REASON(ERR_peek_last_error()), 158);
    ERR_clear_error();
}

// ---- signer information ----------------------------------------------------------------

TEST(SignedCmsSignerInfo, AttributeLookups)
{
    SignerCms signer = Signer("leaf_rsa");
    signer.SetSignedAttributes(true);
    SignedCms cms(Content());
    cms.Sign(signer, 1, false);
    SignedCms::SignerInfo* si = cms.GetSigner(0);
    EXPECT_TRUE(si->HasSignedAttributes());
    EXPECT_TRUE(si->HasSignedAttribute("1.2.840.113549.1.9.3"));
    EXPECT_EQ(si->GetSignedAttrCount("1.2.840.113549.1.9.4"), 1);
    EXPECT_EQ(si->GetSignedAttrCountByNid(NID_pkcs9_signingTime), 1);
    EXPECT_FALSE(si->HasUnsignedAttribute("1.2.840.113549.1.9.16.2.14"));
    EXPECT_EQ(si->GetUnsignedAttrCount("1.2.840.113549.1.9.16.2.14"), 0);
    // Text that does not parse as an OID gives 101.
    EXPECT_EQ(CodeOf([&] { si->GetSignedAttrCount("not an oid"); }), 101);
    EXPECT_EQ(si->GetHashAlgorithmOid(), "2.16.840.1.101.3.4.2.1");
    // A null SignerInfo gives 102.
    EXPECT_EQ(CodeOf([&] { SignedCms::SignerInfo::ComputeSignatureHash(nullptr, 3); }), 102);
    // An index past the last signer returns nullptr rather than throwing.
    EXPECT_EQ(cms.GetSigner(1), nullptr);

    // A second contentType attribute.
    CMS_SignerInfo* raw = si->GetCmsSignerInfo();
    // A second contentType is added straight into the OpenSSL structure; both the getter and
    // building a new SignerInfo over it must then throw 142.
    ASSERT_TRUE(
        CMS_signed_add1_attr_by_NID(raw, NID_pkcs9_contentType, V_ASN1_OBJECT, OBJ_nid2obj(NID_pkcs7_data), -1));
    EXPECT_EQ(CodeOf([&] { si->GetContentTypeAttr(); }), 142);
    EXPECT_EQ(CodeOf([&] { SignedCms::SignerInfo copy(&cms, raw, nullptr); }), 142);

    // Upgrade(1) only refreshes the parent's copy.
    SignedCms::SignerInfo copy = *cms.GetSigner(0);
    copy.SetVerificationFlags(2);
    // With level 1 and no client, no time stamp is requested; the flag set on the copy then shows
    // through the parent, so Upgrade writes the copy back into it.
    copy.Upgrade(1, nullptr);
    EXPECT_EQ(cms.GetSigner(0)->GetVerificationFlags(), 2u);

    // A SignerInfo of another message is not found.
    SignedCms other(Content());
    other.Sign(Signer("leaf_rsa"), 1, false);
    // A SignerInfo that belongs to another message gives 102.
    EXPECT_EQ(CodeOf([&] { cms.UpdateSignerCms(*other.GetSigner(0)); }), 102);
}

TEST(SignedCmsSignerInfo, LongContentTypeIsReadWhole)
{
    // A contentType attribute naming an identifier of 40 large arcs (a text of
    // over 400 characters) is read whole, not cut at 127.
    std::string oid = "1.2";
    // Each arc is 4000000000 plus a multiple of 7654321, ten digits up to 4298518519. The 40 arcs
    // add 440 characters to "1.2", 443 in all.
    for (int i = 0; i < 40; ++i)
        oid += "." + std::to_string(4000000000ULL + static_cast<unsigned long long>(i) * 7654321ULL);
    ASSERT_GT(oid.size(), 400u);
    SignerCms signer = Signer("leaf_rsa");
    signer.SetSignedAttributes(true);
    SignedCms source(Content());
    source.Sign(signer, 1, false);
    CMS_SignerInfo* raw = source.GetSigner(0)->GetCmsSignerInfo();
    const int at = CMS_signed_get_attr_by_NID(raw, NID_pkcs9_contentType, -1);
    ASSERT_GE(at, 0);
    ASN1_TYPE* value = X509_ATTRIBUTE_get0_type(CMS_signed_get_attr(raw, at), 0);
    ASSERT_NE(value, nullptr);
    ASN1_OBJECT* longOid = OBJ_txt2obj(oid.c_str(), 1);
    ASSERT_NE(longOid, nullptr);
    // ASN1_TYPE_set takes longOid and frees the old value. The signature is now stale, which does
    // not matter here since only the decoder reads the message.
    ASN1_TYPE_set(value, V_ASN1_OBJECT, longOid);

    SignedCms cms;
    cms.Decode(source.Encode());
    ASSERT_EQ(cms.GetSignerCount(), 1u);
    EXPECT_EQ(cms.GetSigner(0)->GetContentType(), oid);
    // The message's own content type stays id-data, so it and the signer's attribute now differ.
    EXPECT_EQ(cms.GetContentType(), "1.2.840.113549.1.7.1");
    // That mismatch between the attribute and the message's content type gives 143.
    EXPECT_EQ(CodeOf([&] { cms.GetSigner(0)->VerifyContentType(cms.GetContentType()); }), 143);
}

// ---- certificate verification --------------------------------------------------------------

TEST(X509CertificateVerify, ValidityBoundaries)
{
    X509* x = K().Cert("leaf_rsa");
    X509Certificate cert(x, 0);
    const std::int64_t nb = cert.GetNotBefore();
    const std::int64_t na = cert.GetNotAfter();
    const struct {
        std::int64_t t;
        int compare;
    } cases[] = {{nb - 1, -1}, {nb, 0}, {na - 1, 0}, {na, 1}, {na + 1, 1}};
    // At notBefore the time already counts as valid and at notAfter it counts as past, so the
    // valid range runs from nb to na minus one second.
    for (const auto& c : cases) {
        EXPECT_EQ(JexCrypt2Lib::CompareValidityTime(x, &c.t), c.compare) << c.t - nb;
        // CheckTimeValidityThrow throws 118 whenever the comparison is not 0; CodeOf reads 0 when
        // nothing is thrown.
        EXPECT_EQ(CodeOf([&] { JexCrypt2Lib::CheckTimeValidityThrow(x, &c.t); }), c.compare == 0 ? 0 : 118);
    }
    // A null certificate gives 102.
    EXPECT_EQ(CodeOf([] { JexCrypt2Lib::CheckTimeValidityThrow(nullptr, nullptr); }), 102);

    // Form 1: 0 is now. Form 2: 0 is 1970, tested only under a policy.
    const std::int64_t zero = 0;
    EXPECT_EQ(CodeOf([&] { cert.Verify(0, &zero, nullptr, nullptr, nullptr); }), 0);
    EXPECT_EQ(CodeOf([&] { cert.Verify(0, &zero, nullptr, nullptr, nullptr, nullptr); }), 0);
    const std::int64_t late = na + 10;
    // Ten seconds after notAfter, form 1 fails with 118.
    EXPECT_EQ(CodeOf([&] { cert.Verify(0, &late, nullptr, nullptr, nullptr); }), 118);
    // Option 1 without issuer after a failed time test: the time failure wins.
    EXPECT_EQ(CodeOf([&] { cert.Verify(1, &late, nullptr, nullptr, nullptr); }), 118);
    EXPECT_EQ(CodeOf([&] { cert.Verify(1, nullptr, nullptr, nullptr, nullptr); }), 102);
    // Option 2 without a policy after a failed time test raises 118, not 102.
    X509Certificate expired(x, 0);
    // chain starts out non-null, so the later check that it is nullptr shows that the failing
    // Verify reset it.
    JexCrypt2Lib::X509Chain* chain = reinterpret_cast<JexCrypt2Lib::X509Chain*>(&cert);
    EXPECT_EQ(CodeOf([&] { expired.Verify(2, &late, nullptr, nullptr, &chain); }), 118);
    EXPECT_EQ(chain, nullptr);
    // With no time given, option 2 without a policy gives 102.
    EXPECT_EQ(CodeOf([&] { expired.Verify(2, nullptr, nullptr, nullptr, &chain); }), 102);

    // An empty certificate verifies as nothing.
    X509Certificate empty;
    // An empty certificate passes even option 1 without an issuer.
    EXPECT_EQ(CodeOf([&] { empty.Verify(1, nullptr, nullptr, nullptr, nullptr); }), 0);
}

TEST(X509CertificateVerify, SignatureAgainstTheIssuer)
{
    X509Certificate leaf(K().Cert("leaf_rsa"), 0);
    X509Certificate inter(K().Cert("inter"), 0);
    X509Certificate root(K().Cert("root"), 0);
    // inter's key verifies the leaf's signature; root's key does not, which gives 119.
    EXPECT_EQ(CodeOf([&] { leaf.Verify(1, nullptr, &inter, nullptr, nullptr); }), 0);
    EXPECT_EQ(CodeOf([&] { leaf.Verify(1, nullptr, &root, nullptr, nullptr); }), 119);
    // An issuer key of another algorithm.
    EXPECT_EQ(CodeOf([&] { leaf.VerifySignature(EVP_PKEY_dup(K().Key("leaf_p256")), true); }), 119);
    // A null key gives 109, distinct from a key that fails to verify.
    EXPECT_EQ(CodeOf([&] { leaf.VerifySignature(nullptr, false); }), 109);
}

}  // namespace
