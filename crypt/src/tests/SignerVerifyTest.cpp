// Verification operations of SignedCms::SignerInfo: signature and message
// digest, content type, signer certificate, and signature time-stamps issued
// by an in-process time-stamping authority.
#include <gtest/gtest.h>

#include <ctime>
#include <memory>
#include <string>
#include <vector>

#include <openssl/cms.h>
#include <openssl/err.h>

#include "crypt/src/CryptException.h"
#include "crypt/src/CryptHash.h"
#include "crypt/src/cades/TimeStampAttribute.h"
#include "crypt/src/cades/VerificationData.h"
#include "crypt/src/cms/SignedCms.h"
#include "crypt/src/cms/SignerCms.h"
#include "crypt/src/x509/CryptKey.h"
#include "crypt/src/x509/X509Certificate.h"
#include "crypt/src/x509/X509Chain.h"
#include "crypt/src/x509/X509ChainPolicy.h"
#include "crypt/src/x509/X509Store.h"
#include "crypt/src/tests/ChainFixtures.h"
#include "crypt/src/tests/KitTspClient.h"
#include "ocsp/src/OcspException.h"
#include "ocsp/src/OcspResponse.h"
#include "testkit/JexTestKit.h"
#include "testkit/KitFiles.h"
#include "tsp/src/TimeStampRequest.h"
#include "tsp/src/TimeStampToken.h"
#include "tsp/src/TspException.h"

namespace {

using chainfx::CodeOf;

using JexCrypt2Lib::CryptHash;
using JexCrypt2Lib::CryptKey;
using JexCrypt2Lib::SignedCms;
using JexCrypt2Lib::SignerCms;
using JexCrypt2Lib::TimeStampAttribute;
using JexCrypt2Lib::VerifierCms;
using JexCrypt2Lib::X509Certificate;
using JexCrypt2Lib::X509ChainPolicy;
using JexCrypt2Lib::X509MemoryStore;
using JexTestKit::Kit;

using Bytes = std::vector<unsigned char>;

const Kit& K()
{
    return Kit::Instance();
}

// Every test signs these exact bytes; `OpensslVerifies` passes `-binary`, so openssl checks the CR
// LF ending as stored and applies no MIME line-ending conversion.
const Bytes kContent = {'<', 'r', 'e', 'n', 'e', 'w', 'a', 'l', '/', '>', '\r', '\n'};

// Code and detail text of what f throws; code 0 when it returns.
template <typename F>
std::pair<int, std::wstring> FailureOf(F&& f)
{
    // Only `JexException` and its subclasses are caught; any other exception propagates and fails
    // the test. Returning both code and text lets tests compare the result with a
    // `std::make_pair`.
    try {
        f();
    } catch (const jexstd::JexException& e) {
        return {e.GetCode(), e.GetMessage()};
    }
    return {0, L""};
}

// Builds a signer from the kit certificate and key that share one name. The default certificate
// option leaves the signer certificate in the message, which `FindSignerCertificate` relies on;
// `cptCertNone` leaves it out.
SignerCms Signer(const std::string& name, bool attrs, bool pss, int option = SignerCms::cptCertSigner)
{
    SignerCms signer;
    X509Certificate cert(K().Cert(name), 0);
    std::unique_ptr<CryptKey> key(CryptKey::Create(K().Key(name)));
    cert.SetPrivateKey(key.get());
    signer.SetCertificate(cert);
    signer.SetCertificateOption(option);
    signer.SetSignedAttributes(attrs);
    signer.SetKeyParam(pss);
    // Hash id 3 is the same id `Sha256` passes to `CryptHash`, so digests recomputed by the tests
    // match the ones signed.
    signer.SetHashAlgorithm(3);
    return signer;
}

Bytes Sha256(const Bytes& data)
{
    // Must stay the same id as `Signer`'s `SetHashAlgorithm`, or every expected digest would
    // differ from the signed one.
    CryptHash hash(3);
    hash.Update(data);
    Bytes out;
    hash.Final(out);
    return out;
}

// `openssl cms -verify` over the DER message, trusting the kit's chain.
bool OpensslVerifies(const Bytes& der)
{
    // The message is written to a temporary directory and checked by a separate openssl process
    // against the kit's chain file.
    JexTestKit::TempDir dir;
    JexTestKit::WriteFile(dir.File("msg.der"), std::string(der.begin(), der.end()));
    std::string log;
    // `-purpose any` keeps openssl from demanding an S/MIME usage, which the kit's leaves lack
    // (see `KitPolicy`).
    const int rc =
        JexTestKit::RunOpenssl({"cms", "-verify", "-binary", "-inform", "DER", "-in", dir.File("msg.der"), "-CAfile",
                                K().Path("chain.pem").string(), "-purpose", "any", "-out", dir.File("out.bin")},
                               &log);
    // A nonzero exit records the openssl log as a failure, and the false return makes the caller's
    // `EXPECT_TRUE` fail as well.
    if (rc != 0)
        ADD_FAILURE() << log;
    return rc == 0;
}

// Signs `kContent` with the arguments every test here uses and returns the DER encoding, ready for
// openssl or `Decode`.
Bytes SignedMessage(const SignerCms& signer)
{
    SignedCms cms(kContent);
    cms.Sign(signer, 1, false);
    return cms.Encode();
}

// ---- signature and content ------------------------------------------------------------

struct SignatureCase {
    // Suffix of the generated test name, and the only thing `PrintTo` shows.
    const char* name;
    // Kit name for both the certificate and the key.
    const char* cert;
    bool attrs;
    bool pss;
};

// Makes gtest print just the case name when a parameter appears in a failure message.
void PrintTo(const SignatureCase& c, std::ostream* os)
{
    *os << c.name;
}

class SignerSignature : public ::testing::TestWithParam<SignatureCase> { };

// First openssl checks the message, then the decoded signer is checked against a digest of the
// decoded content, then against a digest with one bit flipped.
TEST_P(SignerSignature, VerifiesWhatSignMakesAndRefusesAnotherDigest)
{
    const SignatureCase& c = GetParam();
    const Bytes der = SignedMessage(Signer(c.cert, c.attrs, c.pss));
    EXPECT_TRUE(OpensslVerifies(der));

    SignedCms cms;
    cms.Decode(der);
    ASSERT_EQ(cms.GetSignerCount(), 1u);
    const SignedCms::SignerInfo* si = cms.GetSigner(0);
    // Hashing the content recovered by `Decode`, not `kContent`, also checks that decoding
    // returned the signed bytes.
    const Bytes digest = Sha256(cms.GetContent());
    EXPECT_NO_THROW(si->VerifySignature(si->GetCmsSignerInfo(), digest));

    Bytes other = digest;
    // Flipping the lowest bit of the first byte suffices, since any one-bit change must be
    // refused.
    other[0] ^= 0x01;
    // Without signed attributes the signature itself fails; with them the
    // messageDigest attribute does.
    EXPECT_EQ(CodeOf([&] { si->VerifySignature(si->GetCmsSignerInfo(), other); }), c.attrs ? 136 : 122);
    // Failed verifications leave entries on OpenSSL's per-thread error queue; clearing it keeps
    // them from showing up in later tests.
    ERR_clear_error();
}

// Six cases pairing RSA PKCS#1, RSA-PSS and ECDSA keys with and without signed attributes. The
// name generator gives each case a test name such as
// `Cases/SignerSignature.VerifiesWhatSignMakesAndRefusesAnotherDigest/EcdsaP256`.
INSTANTIATE_TEST_SUITE_P(Cases, SignerSignature,
                         ::testing::Values(SignatureCase{"RsaPkcs1", "leaf_rsa", false, false},
                                           SignatureCase{"RsaPssNoAttributes", "leaf_rsa", false, true},
                                           SignatureCase{"RsaPkcs1Attributes", "leaf_rsa", true, false},
                                           SignatureCase{"RsaPssAttributes", "leaf_rsa", true, true},
                                           SignatureCase{"EcdsaP256", "leaf_p256", false, false},
                                           SignatureCase{"EcdsaP384Attributes", "leaf_p384", true, false}),
                         [](const auto& info) { return std::string(info.param.name); });

// Works on the freshly signed message, not a decoded one. `raw` points into `cms`, so edits made
// through OpenSSL calls on `raw` are what `si` then verifies.
TEST(SignerVerify, MessageDigestAttributeAndSignatureErrors)
{
    SignedCms cms(kContent);
    cms.Sign(Signer("leaf_rsa", true, false), 1, false);
    SignedCms::SignerInfo* si = cms.GetSigner(0);
    CMS_SignerInfo* raw = si->GetCmsSignerInfo();
    Bytes digest = Sha256(kContent);

    // The attribute is one byte shorter than the digest given.
    Bytes longer = digest;
    longer.push_back(0);
    // A length mismatch fails with the same code 136 as a wrong digest value.
    EXPECT_EQ(FailureOf([&] { si->VerifyContent(raw, longer.data(), longer.size()); }).first, 136);
    // A null SignerInfo is rejected with 101. The pointer-and-length overload rejects a null
    // digest with 101 too, and its message names `pContentDigest`.
    EXPECT_EQ(CodeOf([&] { si->VerifySignature(nullptr, digest); }), 101);
    EXPECT_EQ(FailureOf([&] { si->VerifySignature(raw, nullptr, 0); }),
              std::make_pair(101, std::wstring(L"SignedCms::SignerInfo - pContentDigest = NULL")));

    // A tampered messageDigest attribute: the signature over the signed
    // attributes no longer holds, although the digest given is the tampered one.
    const int pos = CMS_signed_get_attr_by_NID(raw, NID_pkcs9_messageDigest, -1);
    ASSERT_GE(pos, 0);
    // `CMS_signed_delete_attr` hands back the removed attribute, which the caller must free.
    X509_ATTRIBUTE_free(CMS_signed_delete_attr(raw, pos));
    Bytes tampered = digest;
    tampered[5] ^= 0x80;
    ASSERT_TRUE(CMS_signed_add1_attr_by_NID(raw, NID_pkcs9_messageDigest, V_ASN1_OCTET_STRING, tampered.data(),
                                            static_cast<int>(tampered.size())));
    EXPECT_EQ(CodeOf([&] { si->VerifySignature(raw, tampered); }), 140);
    EXPECT_NO_THROW(si->VerifyContent(raw, tampered.data(), tampered.size()));

    // Two messageDigest attributes cannot be read.
    ASSERT_TRUE(CMS_signed_add1_attr_by_NID(raw, NID_pkcs9_messageDigest, V_ASN1_OCTET_STRING, digest.data(),
                                            static_cast<int>(digest.size())));
    // With two messageDigest attributes present, `VerifyContent` fails with 114 even though one of
    // them matches.
    EXPECT_EQ(CodeOf([&] { si->VerifyContent(raw, digest.data(), digest.size()); }), 114);
    // Clears the OpenSSL errors the failed checks left behind.
    ERR_clear_error();
}

// With signed attributes, the signer's contentType attribute must equal the type passed in.
// Without signed attributes there is no such attribute to check, which gives 141.
TEST(SignerVerify, ContentType)
{
    SignedCms cms(kContent);
    cms.Sign(Signer("leaf_p256", true, false), 1, false);
    const SignedCms::SignerInfo* si = cms.GetSigner(0);
    EXPECT_NO_THROW(si->VerifyContentType(cms.GetContentType()));
    // Any OID other than the message's content type fails with 143.
    EXPECT_EQ(CodeOf([&] { si->VerifyContentType("1.2.840.113549.1.9.16.1.4"); }), 143);

    SignedCms bare(kContent);
    bare.Sign(Signer("leaf_p256", false, false), 1, false);
    EXPECT_EQ(CodeOf([&] { bare.GetSigner(0)->VerifyContentType(bare.GetContentType()); }), 141);
}

TEST(SignerVerify, FindSignerCertificate)
{
    SignedCms withCert;
    withCert.Decode(SignedMessage(Signer("leaf_rsa", false, false)));
    const SignedCms::SignerInfo* parsed = withCert.GetSigner(0);
    const std::vector<X509Certificate> others = {X509Certificate(K().Cert("leaf_p256"), 0)};
    // The parsed certificate is returned without looking at the list.
    X509* found = parsed->FindSignerCertificate(parsed->GetCmsSignerInfo(), &others);
    ASSERT_NE(found, nullptr);
    // `X509_cmp` returning 0 means the certificate equals the kit's `leaf_rsa`.
    EXPECT_EQ(X509_cmp(found, K().Cert("leaf_rsa")), 0);
    // A null SignerInfo fails with 138 even when a list is supplied.
    EXPECT_EQ(CodeOf([&] { parsed->FindSignerCertificate(nullptr, &others); }), 138);

    // No certificate in the message: the later of two matching ones.
    SignedCms noCert;
    noCert.Decode(SignedMessage(Signer("leaf_rsa", false, false, SignerCms::cptCertNone)));
    const SignedCms::SignerInfo* bare = noCert.GetSigner(0);
    ASSERT_TRUE(bare->GetSignerCertificate().IsEmpty());
    const std::vector<X509Certificate> list = {X509Certificate(K().Cert("leaf_rsa"), 0),
                                               X509Certificate(K().Cert("leaf_p256"), 0),
                                               X509Certificate(K().Cert("leaf_rsa"), 0)};
    // The result is the very `X509` held by `list[2]`, not an equal copy from `list[0]`, so of two
    // matches the later one wins.
    EXPECT_EQ(bare->FindSignerCertificate(bare->GetCmsSignerInfo(), &list), list[2].GetX509());
    // No match, or no list at all, yields null instead of an exception.
    EXPECT_EQ(bare->FindSignerCertificate(bare->GetCmsSignerInfo(), &others), nullptr);
    EXPECT_EQ(bare->FindSignerCertificate(bare->GetCmsSignerInfo(), nullptr), nullptr);
    // An empty `X509Certificate` in the list is not skipped: it throws 102.
    const std::vector<X509Certificate> withEmpty = {X509Certificate()};
    EXPECT_EQ(FailureOf([&] { bare->FindSignerCertificate(bare->GetCmsSignerInfo(), &withEmpty); }),
              std::make_pair(102, std::wstring(L"verifier.GetSignerCertificates().GetX509()==NULL")));
}

// ---- signer certificate ------------------------------------------------------------------

class KitPolicy {
public:
    // Trusts only the kit root and offers the intermediate as an extra store. `policy` keeps
    // pointers to the two stores, so a copied `X509ChainPolicy` still points at this object's
    // stores and is only usable while it lives.
    KitPolicy()
    {
        trust.AddCertificate(X509Certificate(K().Cert("root"), 0));
        extra.AddCertificate(X509Certificate(K().Cert("inter"), 0));
        policy.SetTrustStore(&trust);
        policy.SetExtraStore(&extra);
        policy.SetRevocationOption(0);
        policy.SetPurpose(0);  // the kit's leaves carry no S/MIME usage
    }
    X509MemoryStore trust;
    X509MemoryStore extra;
    X509ChainPolicy policy;
};

// `VerifySignerCertificate` stores its time and the chain it built in the signer's certificate
// verification data, which each call replaces.
TEST(SignerVerify, SignerCertificateChainGoesIntoTheVerificationData)
{
    SignedCms cms(kContent);
    cms.Sign(Signer("leaf_rsa", true, false), 1, false);
    SignedCms::SignerInfo* si = cms.GetSigner(0);
    KitPolicy kit;

    const std::int64_t at = K().Now();
    // Option 2 with the kit policy builds a chain from the leaf up to the trusted root.
    si->VerifySignerCertificate(si->GetSignerCertificate().GetX509(), 2, &at, &kit.policy);
    const JexCrypt2Lib::VerificationData* data = si->GetCertificateVerificationData();
    ASSERT_NE(data, nullptr);
    ASSERT_NE(data->GetTime(), nullptr);
    EXPECT_EQ(*data->GetTime(), at);
    ASSERT_NE(data->GetChain(), nullptr);
    ASSERT_EQ(data->GetChain()->GetCertificates().size(), 3u);
    // The chain runs from leaf to trust anchor, so index 2 of three is the root.
    EXPECT_EQ(data->GetChain()->GetCertificates()[2], X509Certificate(K().Cert("root"), 0));

    // Option 1 asks for an issuer, of which there is none; time 0 is now.
    const std::int64_t zero = 0;
    // Sampled before the call, so the `>=` check holds however the clock advances during it.
    const std::int64_t before = static_cast<std::int64_t>(std::time(nullptr));
    EXPECT_EQ(FailureOf([&] { si->VerifySignerCertificate(si->GetSignerCertificate().GetX509(), 1, &zero, nullptr); }),
              std::make_pair(102, std::wstring(L"pIssuer=NULL")));
    EXPECT_GE(*si->GetCertificateVerificationData()->GetTime(), before);
    // The failed call replaced the data from the earlier success, so the chain it held is gone.
    EXPECT_EQ(si->GetCertificateVerificationData()->GetChain(), nullptr);

    // A purpose the certificate is not fit for fails the chain, and the
    // chain object goes into the data all the same.
    X509ChainPolicy smime = kit.policy;
    // The copy shares the kit's stores; only the purpose changes.
    smime.SetPurpose(X509_PURPOSE_SMIME_SIGN);
    EXPECT_EQ(CodeOf([&] { si->VerifySignerCertificate(si->GetSignerCertificate().GetX509(), 2, &at, &smime); }), 145);
    EXPECT_NE(si->GetCertificateVerificationData()->GetChain(), nullptr);
}

// ---- signature time-stamps -------------------------------------------------------------------

using cmstest::KitTsp;

// Level 1 after signing. Raising it to 2 asks the TSA for one token; asking again for level 2, or
// for level 0, neither requests nor adds a token.
TEST(SignerTimeStamp, UpgradeToLevelTwoAddsExactlyOneToken)
{
    KitTsp tsa;
    SignedCms cms(kContent);
    cms.Sign(Signer("leaf_p256", true, false), 1, false);
    ASSERT_EQ(cms.GetSigner(0)->GetLevel(), 1);

    // Upgraded through a copy: the parent's parsed signer follows.
    SignedCms::SignerInfo copy = *cms.GetSigner(0);
    copy.Upgrade(2, &tsa);
    // `requests` counts the tokens the in-process TSA has issued.
    EXPECT_EQ(tsa.requests, 1);
    EXPECT_EQ(copy.GetUnsignedAttrCountByNid(NID_id_smime_aa_timeStampToken), 1);
    EXPECT_EQ(cms.GetSigner(0)->GetLevel(), 2);
    EXPECT_EQ(cms.GetSigner(0)->GetSignatureTimeStamps().size(), 1u);
    copy.Upgrade(2, &tsa);
    copy.Upgrade(0, &tsa);
    EXPECT_EQ(tsa.requests, 1);
    EXPECT_EQ(copy.GetUnsignedAttrCountByNid(NID_id_smime_aa_timeStampToken), 1);

    // The token is an unsigned attribute, so the signature openssl checks is unaffected by the
    // upgrade.
    const Bytes der = cms.Encode();
    EXPECT_TRUE(OpensslVerifies(der));
    SignedCms decoded;
    decoded.Decode(der);
    EXPECT_EQ(decoded.GetSigner(0)->GetSignatureTimeStamps().size(), 1u);
    // On a decoded signer, a null TSA client fails with 102.
    EXPECT_EQ(CodeOf([&] { decoded.GetSigner(0)->AddTimeStamp(nullptr); }), 102);
}

// Validation data goes into the message while a signer works on it: the
// parsed signer and its OpenSSL SignerInfo stay those of the message.
TEST(SignerTimeStamp, SignerOutlivesAddingValidationData)
{
    KitTsp tsa;
    SignedCms cms(kContent);
    cms.Sign(Signer("leaf_rsa", true, false), 1, false);
    SignedCms::SignerInfo* si = cms.GetSigner(0);
    CMS_SignerInfo* raw = si->GetCmsSignerInfo();

    JexOcsp2Lib::OcspResponse good;
    good.Decode(K().ReadFile("ocsp_good.der"));
    JexOcsp2Lib::OcspResponse revoked;
    revoked.Decode(K().ReadFile("ocsp_revoked.der"));
    // Adding responses rebuilds part of the message. The next checks show the parsed signer
    // pointer and OpenSSL's first SignerInfo are the same objects as before.
    cms.AddOcspResponses({good, revoked});
    ASSERT_EQ(cms.GetOcspResponses().size(), 2u);
    EXPECT_EQ(cms.GetSigner(0), si);
    EXPECT_EQ(sk_CMS_SignerInfo_value(CMS_get0_SignerInfos(cms.GetCms()), 0), raw);

    // Upgrading through a pointer taken before the OCSP responses were added still reaches the
    // message.
    si->Upgrade(2, &tsa);
    const Bytes der = cms.Encode();
    EXPECT_TRUE(OpensslVerifies(der));
    SignedCms decoded;
    decoded.Decode(der);
    ASSERT_EQ(decoded.GetOcspResponses().size(), 2u);
    // Decoding gives the responses back in the order they were added.
    EXPECT_EQ(decoded.GetOcspResponses()[0], good);
    EXPECT_EQ(decoded.GetOcspResponses()[1], revoked);
    EXPECT_EQ(decoded.GetSigner(0)->GetSignatureTimeStamps().size(), 1u);
    EXPECT_TRUE(decoded.FindOcspResponse(revoked));
}

// A message whose signer carries three signature time-stamps: the oldest
// stamps another hash, the middle and the newest stamp the signature value.
// They are added out of order.
class ThreeStamps : public ::testing::Test {
protected:
    // Gen times are set hours apart from the current clock: oldest is now-10800, middle now-7200
    // and newest now-3600. Tests then choose verification times between them.
    void SetUp() override
    {
        const std::int64_t now = static_cast<std::int64_t>(std::time(nullptr));
        oldest = now - 3 * 3600;
        middle = now - 2 * 3600;
        newest = now - 3600;

        SignedCms cms(kContent);
        cms.Sign(Signer("leaf_rsa", true, false), 1, false);
        SignedCms::SignerInfo* si = cms.GetSigner(0);
        KitTsp tsa;
        // `genTime` sets the generation time of the next token the client produces.
        tsa.genTime = middle;
        si->AddTimeStamp(&tsa);
        tsa.genTime = newest;
        si->AddTimeStamp(&tsa);
        tsa.genTime = oldest;
        // The oldest token stamps a hash of the content, not of the signature value, so checking
        // it against the signature fails with 136.
        const Bytes otherHash = Sha256(kContent);
        std::unique_ptr<JexTsp2Lib::TspTimeStamp> wrong =
            tsa.TimeStamp(otherHash.data(), static_cast<std::uint32_t>(otherHash.size()), false);
        // Added as a raw unsigned attribute, because `AddTimeStamp` would always stamp the
        // signature value.
        si->AddUnsignedAttribute(
            TimeStampAttribute::CreateFromTimeStamp(TimeStampAttribute::kSignatureTimeStamp, *wrong));
        // The message is encoded and decoded again so every test works on a parsed message; the
        // local `cms` is destroyed at the end of `SetUp`.
        der = cms.Encode();

        message.Decode(der);
        signer = message.GetSigner(0);
        options.chainPolicy = &kit.policy;
        // Every test verifies the TSA chain in full against the kit policy.
        options.verifyOption = VerifierCms::cptVerifyWholeChain;
    }

    std::int64_t oldest = 0, middle = 0, newest = 0;
    Bytes der;
    SignedCms message;
    // Points into `message` and is valid for the fixture's lifetime.
    SignedCms::SignerInfo* signer = nullptr;
    KitPolicy kit;
    // Its `chainPolicy` points at `kit.policy`, a fellow member, so copies of `options` are only
    // usable while the fixture lives.
    VerifierCms options;
};

TEST_F(ThreeStamps, OpensslAcceptsTheMessage)
{
    EXPECT_TRUE(OpensslVerifies(der));
    // Three signature time-stamps make the decoded signer report level 2.
    EXPECT_EQ(signer->GetLevel(), 2);
    EXPECT_EQ(signer->GetSignatureTimeStamps().size(), 3u);
}

TEST_F(ThreeStamps, NewestFailingPicksTheMiddleOne)
{
    std::vector<TimeStampAttribute> attrs = signer->GetSignatureTimeStamps();
    // Verified at a time before the newest token: it fails (158), the middle
    // one verifies.
    std::int64_t t = newest - 1800;
    // `t` is both input and output: the time to verify at, and then the gen time of the token that
    // verified. At newest-1800 the newest token is dated too late, and middle, at newest-3600, is
    // the first to pass.
    signer->VerifySignatureTimeStamps(attrs, options, &t);
    EXPECT_EQ(t, middle);
    ASSERT_EQ(attrs.size(), 3u);
    // Afterwards the vector is in ascending gen-time order, although the tokens were added middle,
    // newest, oldest.
    EXPECT_EQ(attrs[0].GetTimeStamp().GetGenTime(), oldest);
    EXPECT_EQ(attrs[2].GetTimeStamp().GetGenTime(), newest);
    const JexCrypt2Lib::TimeStampVerificationData* data = signer->GetTimeStampVerificationData();
    ASSERT_NE(data, nullptr);
    ASSERT_NE(data->GetTimeStamp(), nullptr);
    EXPECT_EQ(data->GetTimeStamp()->GetGenTime(), middle);
    ASSERT_NE(data->GetChain(), nullptr);
    ASSERT_EQ(data->GetChain()->GetCertificates().size(), 3u);
    // The chain starts at the TSA certificate, since the leaf comes first.
    EXPECT_EQ(data->GetChain()->GetCertificates()[0], X509Certificate(K().Cert("tsa"), 0));

    // Now: the newest verifies at once.
    t = 0;
    signer->VerifySignatureTimeStamps(attrs, options, &t);
    EXPECT_EQ(t, newest);
}

TEST_F(ThreeStamps, AllFailingRaisesTheOldestOnesFailure)
{
    std::vector<TimeStampAttribute> attrs = signer->GetSignatureTimeStamps();
    // Before the middle token: the two newer ones are dated too late (158),
    // the oldest stamps another hash (136).
    std::int64_t t = middle - 1800;
    // At middle-1800 every token fails. The exception raised is the oldest token's, the last one
    // tried.
    try {
        signer->VerifySignatureTimeStamps(attrs, options, &t);
        ADD_FAILURE() << "no failure";
    } catch (const JexCrypt2Lib::TimeStampException& e) {
        EXPECT_EQ(e.GetCode(), 136);
        EXPECT_EQ(e.GetMessage(), L"TimeStampAttribute - hash != stamp_hash");
    }
    // On failure `t` keeps its input value.
    EXPECT_EQ(t, middle - 1800);

    std::vector<TimeStampAttribute> none;
    // An empty list fails with 102.
    EXPECT_EQ(CodeOf([&] { signer->VerifySignatureTimeStamps(none, options, &t); }), 102);
    // An attribute without a value is skipped; with nothing left to try the
    // signer has no verified time-stamp.
    std::vector<TimeStampAttribute> empty(1);
    EXPECT_EQ(CodeOf([&] { signer->VerifySignatureTimeStamps(empty, options, &t); }), 102);
}

// With an empty trust store no TSA chain can be built, so every token fails and a
// `TimeStampException` escapes.
TEST_F(ThreeStamps, UntrustedTsaFailsEveryToken)
{
    X509MemoryStore nothing;
    X509ChainPolicy untrusted = kit.policy;
    untrusted.SetTrustStore(&nothing);
    VerifierCms o = options;
    o.chainPolicy = &untrusted;
    std::vector<TimeStampAttribute> attrs = signer->GetSignatureTimeStamps();
    std::int64_t t = 0;
    EXPECT_THROW(signer->VerifySignatureTimeStamps(attrs, o, &t), JexCrypt2Lib::TimeStampException);
}

TEST_F(ThreeStamps, VerifyTimeStampOfOneAttribute)
{
    const std::vector<TimeStampAttribute>& stamps = signer->GetSignatureTimeStamps();
    const TimeStampAttribute* good = nullptr;
    const TimeStampAttribute* bad = nullptr;
    for (const TimeStampAttribute& a : stamps) {
        if (a.GetTimeStamp().GetGenTime() == middle)
            good = &a;
        if (a.GetTimeStamp().GetGenTime() == oldest)
            bad = &a;
    }
    ASSERT_NE(good, nullptr);
    ASSERT_NE(bad, nullptr);
    // This explicit verification time, kit now plus 60 seconds, is what the verification data
    // records.
    options.verifyTime = K().Now() + 60;
    std::int64_t gen = 0;
    // Verifies one attribute against the signature value and writes its gen time to `gen`.
    signer->VerifyTimeStamp(*good, signer->GetSignature(), options, &gen);
    EXPECT_EQ(gen, middle);
    const JexCrypt2Lib::TimeStampVerificationData* data = signer->GetTimeStampVerificationData();
    ASSERT_NE(data, nullptr);
    EXPECT_EQ(*data->GetTime(), options.verifyTime);
    EXPECT_NE(data->GetChain(), nullptr);

    // The oldest token fails with 136; an empty attribute fails with 102.
    EXPECT_EQ(CodeOf([&] { signer->VerifyTimeStamp(*bad, signer->GetSignature(), options, nullptr); }), 136);
    EXPECT_EQ(CodeOf([&] { signer->VerifyTimeStamp(TimeStampAttribute(), signer->GetSignature(), options, nullptr); }),
              102);
    // Without a token the single verification refuses the data.
    JexCrypt2Lib::TimeStampVerificationData noToken;
    EXPECT_EQ(FailureOf([&] { signer->VerifySignatureTimeStamp(&noToken, signer->GetSignature(), options); }),
              std::make_pair(102, std::wstring(L"VerifySignatureTimeStamp - data->timestamp == NULL")));
    // Null data fails with 102 as well.
    EXPECT_EQ(CodeOf([&] { signer->VerifySignatureTimeStamp(nullptr, signer->GetSignature(), options); }), 102);
}

// A derived signer sees the loop call its own single verification, newest
// first, and a foreign failure come out as the kind it was.
class ScriptedSigner : public SignedCms::SignerInfo {
public:
    using SignedCms::SignerInfo::SignerInfo;
    std::vector<std::int64_t> seen;
    int tspFailures = 0;

    void VerifySignatureTimeStamp(JexCrypt2Lib::TimeStampVerificationData* data, const std::vector<unsigned char>&,
                                  const VerifierCms&) override
    {
        seen.push_back(data->GetTimeStamp()->GetGenTime());
        // The first `tspFailures` calls throw. With 2, the first two calls fail and the third
        // passes.
        if (static_cast<int>(seen.size()) <= tspFailures)
            throw JexTsp2Lib::TspException(122, L"tsa");
    }
};

TEST_F(ThreeStamps, LoopGoesThroughTheVirtualEntryNewestFirst)
{
    // Wraps the same OpenSSL SignerInfo as `signer`, so the attributes it verifies belong to that
    // message.
    ScriptedSigner scripted(&message, signer->GetCmsSignerInfo(), nullptr);
    std::vector<TimeStampAttribute> attrs = signer->GetSignatureTimeStamps();
    scripted.tspFailures = 3;
    std::int64_t t = 0;
    try {
        // All three calls fail. The last `TspException` comes out as a `TspException`, not as a
        // `TimeStampException`.
        scripted.VerifySignatureTimeStamps(attrs, options, &t);
        ADD_FAILURE() << "no failure";
    } catch (const JexTsp2Lib::TspException& e) {
        EXPECT_EQ(e.GetCode(), 122);
    }
    // The loop calls the override newest first, then middle, then oldest.
    EXPECT_EQ(scripted.seen, (std::vector<std::int64_t>{newest, middle, oldest}));

    scripted.seen.clear();
    scripted.tspFailures = 2;
    // The newest two fail and the oldest passes in the override, so `t` becomes its gen time.
    scripted.VerifySignatureTimeStamps(attrs, options, &t);
    EXPECT_EQ(t, oldest);
}

}  // namespace
