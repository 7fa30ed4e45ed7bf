// CAdES signed data and its signers: signers added with the CAdES signed
// attributes (checked by "openssl cms -verify -cades"), decoding and
// encoding, the attribute getters, the CAdES forms, and the upgrade with
// validation data for the signer and for its time-stamp tokens.
#include "crypt/src/cades/SignedCades.h"

#include "crypt/src/tests/CadesTestUtil.h"
#include "crypt/src/tests/ChainFixtures.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <ctime>
#include <functional>
#include <string>
#include <vector>

#include <openssl/cms.h>
#include <openssl/objects.h>
#include <openssl/x509.h>

#include "crypt/src/CryptHash.h"
#include "crypt/src/cades/CadesStructures.h"
#include "crypt/src/x509/CryptKey.h"
#include "crypt/src/x509/X509ChainPolicy.h"
#include "crypt/src/x509/X509Crl.h"
#include "crypt/src/x509/X509Name.h"
#include "crypt/src/x509/X509Store.h"
#include "jexstd/JexException.h"
#include "testkit/JexTestKit.h"
#include "tsp/src/TimeStampRequest.h"

namespace {

using chainfx::CodeOf;

using namespace JexCrypt2Lib;
using namespace CadesTest;
using JexTestKit::Kit;

// Shorthand for the shared kit: every certificate, key, CRL file and the clock value Now() in
// these tests comes from it, so the time-stamp times, CRL times and policy periods built below all
// line up with the kit's material.
const Kit& K()
{
    return Kit::Instance();
}

using BioPtr = std::unique_ptr<BIO, Del<BIO_free>>;

// Unsigned-attribute OIDs of the CAdES id-aa arc (signature time-stamp token, certificate refs,
// revocation refs, certificate values, revocation values). The tests compare them against the
// order in which the attributes are read back, so both presence and position are checked.
constexpr const char* kOidSigTst = "1.2.840.113549.1.9.16.2.14";
constexpr const char* kOidCertRefs = "1.2.840.113549.1.9.16.2.21";
constexpr const char* kOidRevRefs = "1.2.840.113549.1.9.16.2.22";
constexpr const char* kOidCertValues = "1.2.840.113549.1.9.16.2.23";
constexpr const char* kOidRevValues = "1.2.840.113549.1.9.16.2.24";

// The content ends in CR LF. The messages are made with CMS_BINARY and openssl runs with -binary,
// so no line-ending conversion happens, and OpensslVerifiesCades can compare its output with these
// bytes exactly.
const std::string kContent = "CAdES test content\r\n";

// Turns a kit file name into a path string for the openssl command lines.
std::string KitFile(const std::string& name)
{
    return K().Path(name).string();
}

// Runs f; a library exception fails the test with its code and detail.
template <typename F>
void NoThrow(F&& f)
{
    // Only library exceptions are caught and turned into a failure with their code. Any other
    // exception goes on to gtest. The wide detail is narrowed one unit at a time, so only ASCII
    // text reads right.
    try {
        f();
    } catch (const jexstd::JexException& e) {
        const std::wstring& detail = e.GetMessage();
        ADD_FAILURE() << "exception " << e.GetCode() << " " << std::string(detail.begin(), detail.end());
    }
}

// Builds a CAdES signer from the kit certificate and key of one name. The key is set on the
// certificate before the certificate is handed to the signer. The default hash is SHA-256; the
// first test shows that SHA-1 gives a version-1 signing-certificate attribute instead of version
// 2.
SignerCades Signer(const std::string& name, int hash = cptHashSha256)
{
    SignerCades signer;
    X509Certificate cert(K().Cert(name), 0);
    std::unique_ptr<CryptKey> key(CryptKey::Create(K().Key(name)));
    cert.SetPrivateKey(key.get());
    signer.SetCertificate(cert);
    signer.SetHashAlgorithm(hash);
    return signer;
}

// A minimal policy: an OID, a SHA-256 hash NID with 32 filler bytes (the SHA-256 digest length)
// and a URI. The EPES tests name it, and CompletePolicy adds the remaining rules on top of it.
SignaturePolicy Policy(const std::string& oid = "1.2.203.99999.1.1")
{
    SignaturePolicy policy;
    policy.SetOID(oid);
    policy.SetHashAlgorithmNID(NID_sha256);
    policy.SetHashValue(Bytes(32, 0x5a));
    policy.SetURI("http://policy.example/p1.der");
    return policy;
}

// A CAdES message with one signer made by AddSignerCades and finalised as
// the CMS signing road does it; before runs on the SignerInfo first.
Bytes MakeCades(const SignerCades& signer, int form, bool detached = false,
                const std::function<void(CMS_SignerInfo*)>& before = {})
{
    // CMS_sign with no certificate or key and CMS_PARTIAL gives an unfinished SignedData with no
    // signers. AddSignerCades then adds the one signer, and FinalizeSigner signs the content with
    // the same flags minus CMS_PARTIAL.
    SignedCades builder;
    BioPtr content(BIO_new_mem_buf(kContent.data(), static_cast<int>(kContent.size())));
    const unsigned flags = CMS_BINARY | CMS_NOSMIMECAP | (detached ? CMS_DETACHED : 0u);
    CmsPtr cms(CMS_sign(nullptr, nullptr, nullptr, content.get(), flags | CMS_PARTIAL));
    if (!cms)
        return {};
    // For an attached message the content slot must exist before finalising, or the content would
    // not be embedded. CMS_set_detached(…, 0) creates the slot, and it is only called while the
    // slot is still empty.
    if (!detached) {
        ASN1_OCTET_STRING** pos = CMS_get0_content(cms.get());
        if (pos && !*pos)
            CMS_set_detached(cms.get(), 0);
    }
    CMS_SignerInfo* si = builder.AddSignerCades(cms.get(), signer, form, flags | CMS_PARTIAL);
    // The hook runs after the CAdES attributes are in place but before signing, so anything it
    // changes is covered by the signature.
    if (before)
        before(si);
    // On failure an empty result is returned after recording the failure. Callers check with
    // ASSERT_FALSE(der.empty()) or let the later decode fail.
    if (!SignedCms::FinalizeSigner(cms.get(), si, content.get(), 0, flags)) {
        ADD_FAILURE() << "FinalizeSigner failed";
        return {};
    }
    // i2d with a null output pointer allocates the buffer. A negative length gives an empty result
    // instead of a bad range, and the buffer is released with OPENSSL_free.
    unsigned char* der = nullptr;
    const int len = i2d_CMS_ContentInfo(cms.get(), &der);
    Bytes out(der, der + (len > 0 ? len : 0));
    OPENSSL_free(der);
    return out;
}

// "openssl cms -verify -cades": checks the signature and the ESS signing
// certificate against the signer.
bool OpensslVerifiesCades(const Bytes& der, std::string* log = nullptr)
{
    // The message is written to a temporary directory and checked with the kit's chain.pem as CA
    // file. -purpose any is used because the kit leaf is a client certificate. No -content is
    // passed, so only attached messages can pass. Success needs exit code 0 and recovered content
    // equal to kContent.
    JexTestKit::TempDir dir;
    WriteBytes(dir.File("msg.der"), der);
    std::string out;
    const int rc =
        JexTestKit::RunOpenssl({"cms", "-verify", "-cades", "-binary", "-inform", "DER", "-in", dir.File("msg.der"),
                                "-CAfile", KitFile("chain.pem"), "-purpose", "any", "-out", dir.File("out.bin")},
                               &out);
    if (log)
        *log = out;
    return rc == 0 && JexTestKit::ReadFile(dir.File("out.bin")) == kContent;
}

// Returns the dotted OIDs of the unsigned attributes in their stored order, which is what the
// order checks rely on. With the last argument 1, OBJ_obj2txt always writes the numeric form; a
// longer OID is cut to the 80-byte buffer.
std::vector<std::string> UnsignedOids(CMS_SignerInfo* si)
{
    std::vector<std::string> oids;
    for (int i = 0; i < CMS_unsigned_get_attr_count(si); ++i) {
        char text[80] = {};
        OBJ_obj2txt(text, sizeof text, X509_ATTRIBUTE_get0_object(CMS_unsigned_get_attr(si, i)), 1);
        oids.push_back(text);
    }
    return oids;
}

// Returns an empty list when the bytes do not decode. Otherwise it takes signer 0 without checking
// how many signers there are.
std::vector<std::string> UnsignedOidsOfFirstSigner(const Bytes& der)
{
    CmsPtr cms = DecodeCms(der);
    if (!cms)
        return {};
    return UnsignedOids(sk_CMS_SignerInfo_value(CMS_get0_SignerInfos(cms.get()), 0));
}

// A time-stamping authority in the process with the kit's TSA, at a chosen
// generation time.
class KitTsa : public JexTsp2Lib::TspClient {
public:
    // Answers time-stamp requests in the process with the kit's TSA instead of over a network. The
    // generation time is fixed per instance, so the tests can place stamps at exact offsets from
    // K().Now().
    explicit KitTsa(std::int64_t genTime) : TspClient(L"KitTsa"), m_genTime(genTime) { }

protected:
    std::vector<unsigned char> SendRequest(const std::vector<unsigned char>& request) override
    {
        JexTestKit::StampOptions o;
        o.genTime = m_genTime;
        return JexTestKit::StampRequest(K(), request, o);
    }

private:
    std::int64_t m_genTime;
};

// The message with a signature time-stamp per generation time, in that order.
Bytes WithTimeStamps(const Bytes& der, const std::vector<std::int64_t>& times)
{
    // Adds one signature time-stamp per entry, in the order given, always to signer 0, and uses a
    // new authority for each time because the time is fixed at construction. Later tests show that
    // adding validation data reorders the stamps earliest first; for example, times {now-1800,
    // now-5400} come back as -5400, -1800.
    SignedCades cades;
    cades.Decode(der);
    for (std::int64_t t : times) {
        KitTsa tsa(t);
        cades.GetSigner(0)->AddTimeStamp(&tsa);
    }
    return cades.Encode();
}

// Parses a kit CRL file from DER into an X509Crl for the chain stores.
X509Crl KitCrl(const std::string& file)
{
    const Bytes der = K().ReadFile(file);
    const unsigned char* p = der.data();
    return X509Crl(d2i_X509_CRL(nullptr, &p, static_cast<long>(der.size())), 1);
}

// Converts a certificate's notAfter to seconds since the epoch in UTC with timegm. The TSA test
// uses it to place stamps at exact distances before the TSA certificate ends.
std::int64_t NotAfter(X509* cert)
{
    std::tm tm{};
    ASN1_TIME_to_tm(X509_get0_notAfter(cert), &tm);
    return static_cast<std::int64_t>(timegm(&tm));
}

// Chain settings for the kit's certificates: root trusted, the
// intermediate and both CAs' CRLs supplied.
struct KitChain {
    // The only trust anchor is the root. The intermediate and the CRLs of both CAs sit in the
    // extra store, so revocation mode revCrl can be satisfied from memory. The stores are members,
    // so they live as long as the policy that is given their addresses.
    X509MemoryStore trust;
    X509MemoryStore extra;
    X509ChainPolicy policy;

    KitChain()
    {
        trust.AddCertificate(X509Certificate(K().Cert("root"), 0));
        extra.AddCertificate(X509Certificate(K().Cert("inter"), 0));
        extra.AddCrl(KitCrl("crl_full.der"));
        extra.AddCrl(KitCrl("crl_root.der"));
        policy.SetTrustStore(&trust);
        policy.SetExtraStore(&extra);
        policy.SetChainBuildMode(4);
        // CRL checking is on, so a chain built without these CRLs fails; the policy-settings test
        // relies on that.
        policy.SetRevocationMode(X509ChainPolicy::revCrl);
    }
};

// ---- adding CAdES signers ------------------------------------------------------

TEST(SignedCadesAddSigner, OutputPassesOpensslCadesVerification)
{
    // Each case signs the kit content, has openssl check it, then decodes it and checks the form
    // and attributes. The last two cases show how the form is chosen: BES ignores a given policy
    // (no policy attribute, form BES), while form 0 with a policy gives EPES.
    const SignaturePolicy policy = Policy();
    struct Case {
        const char* name;
        int hash;
        int form;
        bool withPolicy;
        const wchar_t* mime;
        const char* signingCertOid;
        int expectedForm;
    };
    const Case cases[] = {
        {"BES SHA-256", cptHashSha256, SignedCades::cptCadesBes, false, L"", SigningCertificateAttribute::kOidV2,
         SignedCades::cptCadesBes},
        {"BES SHA-1", cptHashSha1, SignedCades::cptCadesBes, false, L"", SigningCertificateAttribute::kOidV1,
         SignedCades::cptCadesBes},
        {"BES ignores a policy", cptHashSha384, SignedCades::cptCadesBes, true, L"text/xml",
         SigningCertificateAttribute::kOidV2, SignedCades::cptCadesBes},
        {"EPES", cptHashSha256, SignedCades::cptCadesEpes, true, L"application/pdf",
         SigningCertificateAttribute::kOidV2, SignedCades::cptCadesEpes},
        {"other form with policy", cptHashSha512, 0, true, L"", SigningCertificateAttribute::kOidV2,
         SignedCades::cptCadesEpes},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SignerCades signer = Signer("leaf_rsa", c.hash);
        if (c.withPolicy)
            signer.SetSignaturePolicy(&policy);
        signer.SetMimeType(c.mime);
        const Bytes der = MakeCades(signer, c.form);
        ASSERT_FALSE(der.empty());
        std::string log;
        EXPECT_TRUE(OpensslVerifiesCades(der, &log)) << log;

        SignedCades cades;
        cades.Decode(der);
        ASSERT_EQ(cades.GetSignerCount(), 1u);
        const SignedCades::SignerInfo& si = *cades.GetSigner(0);
        EXPECT_EQ(si.GetCadesForm(), c.expectedForm);
        // BES and EPES signers have the same level codes. Time-stamps and validation data append
        // further pairs in the later tests.
        EXPECT_EQ(si.GetLevelCodes(), (std::vector<std::int32_t>{0, 4}));
        EXPECT_EQ(si.GetSigningCertificate().GetOid(), c.signingCertOid);
        EXPECT_EQ(si.HasSignaturePolicy(), c.expectedForm == SignedCades::cptCadesEpes);
        if (si.HasSignaturePolicy()) {
            EXPECT_EQ(si.GetSignaturePolicy().GetPolicyOid(), policy.GetOID());
        }
        EXPECT_EQ(si.GetMimeType().GetMimeType(), c.mime);
    }
}

// Every case uses the same message, and after each one the signer count must still be 0. So each
// refusal must happen before AddSignerCades adds anything. In the "no message" case the null
// argument is refused outright, and the count is still read from the real message.
TEST(SignedCadesAddSigner, FailuresComeBeforeTheMessageIsTouched)
{
    const SignaturePolicy policy = Policy();
    BioPtr content(BIO_new_mem_buf(kContent.data(), static_cast<int>(kContent.size())));
    CmsPtr cms(CMS_sign(nullptr, nullptr, nullptr, content.get(), CMS_BINARY | CMS_PARTIAL));
    ASSERT_TRUE(cms);
    SignedCades cades;

    // A default signer with no certificate is expected to fail with 105.
    SignerCades noCert;
    SignerCades wrongKey = Signer("leaf_rsa");
    {
        X509Certificate other(K().Cert("leaf_p256"), 0);
        std::unique_ptr<CryptKey> key(CryptKey::Create(K().Key("leaf_rsa")));
        other.SetPrivateKey(key.get());
        wrongKey.SetCertificate(other);
    }
    SignerCades issuerCheck = Signer("leaf_rsa");
    // Verify option 1 needs an issuer and option 2 needs a chain policy. Neither is given, so the
    // refusals name the missing parameter.
    issuerCheck.SetVerifyOption(1);
    SignerCades chainCheck = Signer("leaf_rsa");
    chainCheck.SetVerifyOption(2);

    struct Case {
        const char* name;
        CMS_ContentInfo* cms;
        const SignerCades* signer;
        int form;
        Failure expected;
    };
    const SignerCades plain = Signer("leaf_rsa");
    // Form 1 is the BES form and form 2 the EPES form, as MakeCades is used elsewhere. The EPES
    // case fails with 153 because the signer has no policy.
    const Case cases[] = {
        {"no message", nullptr, &plain, 1, {102, L"SignedCades - pCms=NULL"}},
        {"no certificate", cms.get(), &noCert, 1, {105, L""}},
        {"key of another certificate", cms.get(), &wrongKey, 1, {106, L""}},
        {"EPES without a policy", cms.get(), &plain, 2, {153, L""}},
        {"issuer check without an issuer", cms.get(), &issuerCheck, 1, {102, L"pIssuer=NULL"}},
        {"chain check without a policy", cms.get(), &chainCheck, 1, {102, L"pChainPolicy=NULL"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(CryptFailure([&] { cades.AddSignerCades(c.cms, *c.signer, c.form, CMS_BINARY | CMS_PARTIAL); }),
                  c.expected);
        EXPECT_EQ(sk_CMS_SignerInfo_num(CMS_get0_SignerInfos(cms.get())), 0);
    }
}

// ---- decoding and encoding -----------------------------------------------------

TEST(SignedCadesCoding, BadInputFailsWithItsCode)
{
    // Three kinds of input. The enveloped message is valid CMS of another type; the garbage is a
    // few bytes that are not a whole message; the signed message is a good CAdES message, decoded
    // first so that there is state to keep or lose.
    JexTestKit::TempDir dir;
    dir.Write("data.txt", kContent);
    ASSERT_EQ(JexTestKit::RunOpenssl({"cms", "-encrypt", "-binary", "-aes256", "-in", dir.File("data.txt"), "-outform",
                                      "DER", "-out", dir.File("env.der"), KitFile("leaf_rsa.crt.pem")}),
              0);
    const Bytes enveloped = ReadBytes(dir.File("env.der"));
    const Bytes garbage = {0x30, 0x03, 0x02, 0x01};
    const Bytes signedDer = MakeCades(Signer("leaf_rsa"), 1);

    SignedCades cades;
    cades.Decode(signedDer);
    EXPECT_EQ(CryptFailure([&] { cades.Decode(Bytes()); }), (Failure{102, L"SignedCades - Crypto message is empty."}));
    // The empty-input check comes before any clearing, so a message refused for being empty keeps
    // the previously decoded signer.
    EXPECT_EQ(cades.GetSignerCount(), 1u);  // nothing cleared before the check
    EXPECT_EQ(CryptFailure([&] { cades.Decode(nullptr, 4); }), (Failure{102, L"pMsg=NULL"}));
    EXPECT_EQ(CryptFailure([&] { cades.Decode(garbage.data(), 0); }), (Failure{102, L"nSize<=0"}));
    // An unparsable input gets 114. Unlike the empty case, the earlier signer is gone afterwards
    // (count 0 below), so a failed parse does not keep old state.
    EXPECT_EQ(CryptFailure([&] { cades.Decode(garbage); }).code, 114);
    // Enveloped data gets through the coding and is refused by the parse.
    EXPECT_EQ(CryptFailure([&] { cades.Decode(enveloped); }).code, 114);
    EXPECT_EQ(cades.GetSignerCount(), 0u);
}

// i2d_CADES_ContentInfo writes the attributes in their stored order, while i2d_CMS_ContentInfo
// writes the DER-sorted SET OF. The ASSERT_NE proves the two encodings really differ before the
// round trip is checked.
TEST(SignedCadesCoding, UnsortedUnsignedAttributesReencodeToTheSameBytes)
{
    // Two unsigned attributes stored against DER order; our coder writes the
    // message, OpenSSL's would sort them.
    const Bytes der = MakeCades(Signer("leaf_rsa"), 1);
    CmsPtr cms = DecodeCms(der);
    ASSERT_TRUE(cms);
    CMS_SignerInfo* si = sk_CMS_SignerInfo_value(CMS_get0_SignerInfos(cms.get()), 0);
    const unsigned char value[] = {0x01, 0x02};
    // The OID that DER would put second is added first, so the stored order and the sorted order
    // disagree.
    ASSERT_TRUE(CMS_unsigned_add1_attr_by_txt(si, "1.2.3.4.9", V_ASN1_OCTET_STRING, value, 2));
    ASSERT_TRUE(CMS_unsigned_add1_attr_by_txt(si, "1.2.3.4.1", V_ASN1_OCTET_STRING, value, 1));
    unsigned char* out = nullptr;
    const int len = i2d_CADES_ContentInfo(cms.get(), &out);
    ASSERT_GT(len, 0);
    const Bytes unsorted(out, out + len);
    OPENSSL_free(out);
    out = nullptr;
    const int sortedLen = i2d_CMS_ContentInfo(cms.get(), &out);
    const Bytes sorted(out, out + sortedLen);
    OPENSSL_free(out);
    ASSERT_NE(unsorted, sorted);

    SignedCades cades;
    cades.Decode(unsorted);
    // Decode then Encode must give back the exact input bytes, in the stored order and not the
    // sorted one.
    EXPECT_EQ(cades.Encode(), unsorted);
    EXPECT_EQ(UnsignedOidsOfFirstSigner(cades.Encode()), (std::vector<std::string>{"1.2.3.4.9", "1.2.3.4.1"}));
    // After Clear(true), Encode gives an empty result instead of failing.
    cades.Clear(true);
    EXPECT_TRUE(cades.Encode().empty());
}

TEST(SignedCadesCoding, SignersOfAnOpensslMessage)
{
    JexTestKit::TempDir dir;
    dir.Write("data.txt", kContent);
    // Two signers, RSA and P-256, made by openssl's own CAdES signing, so decoding is checked
    // against a foreign encoder.
    ASSERT_EQ(JexTestKit::RunOpenssl({"cms",
                                      "-sign",
                                      "-cades",
                                      "-md",
                                      "sha256",
                                      "-binary",
                                      "-nodetach",
                                      "-in",
                                      dir.File("data.txt"),
                                      "-outform",
                                      "DER",
                                      "-out",
                                      dir.File("two.der"),
                                      "-signer",
                                      KitFile("leaf_rsa.crt.pem"),
                                      "-inkey",
                                      KitFile("leaf_rsa.key.pem"),
                                      "-signer",
                                      KitFile("leaf_p256.crt.pem"),
                                      "-inkey",
                                      KitFile("leaf_p256.key.pem")}),
              0);
    SignedCades cades;
    cades.Decode(ReadBytes(dir.File("two.der")));
    ASSERT_EQ(cades.GetSignerCount(), 2u);
    // Indices at or past the count give null instead of failing; both 2 (the count) and 5 are
    // tried.
    EXPECT_EQ(cades.GetSigner(5), nullptr);
    EXPECT_EQ(cades.GetSigner(2), nullptr);
    for (unsigned i = 0; i < 2; ++i) {
        const SignedCades::SignerInfo* si = cades.GetSigner(i);
        ASSERT_NE(si, nullptr);
        EXPECT_EQ(si->GetCadesForm(), SignedCades::cptCadesBes);
        EXPECT_FALSE(si->GetSignerCertificate().IsEmpty());
        EXPECT_EQ(si->GetOwner(), &cades);
    }

    // Updating: the same signer is returned; a copy is written back; a
    // signer of another message is not found.
    SignedCades::SignerInfo copy = *cades.GetSigner(1);
    EXPECT_EQ(&cades.UpdateSignerCades(*cades.GetSigner(0)), cades.GetSigner(0));
    EXPECT_EQ(&cades.UpdateSignerCades(copy), cades.GetSigner(1));
    SignedCades other;
    other.Decode(ReadBytes(dir.File("two.der")));
    EXPECT_EQ(CryptFailure([&] { cades.UpdateSignerCades(*other.GetSigner(0)); }),
              (Failure{102, L"SignedCades - signer not found"}));
    SignedCades empty;
    EXPECT_EQ(CryptFailure([&] { empty.UpdateSignerCades(copy); }), (Failure{101, L"SignedCades - m_pvSigners=NULL"}));
}

// ---- attribute getters ------------------------------------------------------------

TEST(SignedCadesSignerInfo, GettersCountTheirAttribute)
{
    // The EPES signer carries the mime-type, policy and signing-certificate attributes as signed
    // attributes. The four validation-data attributes are absent until the loop adds them.
    const SignaturePolicy policy = Policy();
    SignerCades signer = Signer("leaf_rsa");
    signer.SetSignaturePolicy(&policy);
    signer.SetMimeType(L"text/plain");
    SignedCades cades;
    cades.Decode(MakeCades(signer, 2));
    SignedCades::SignerInfo& si = *cades.GetSigner(0);
    CMS_SignerInfo* raw = si.GetCmsSignerInfo();

    using Getter = X509_ATTRIBUTE* (SignedCades::SignerInfo::*)() const;
    struct Case {
        const char* name;
        Getter getter;
        const char* oid;
        bool isSigned;
        int none;
        int many;
    };
    // none is the expected code when the attribute is missing and many the code when it occurs
    // twice. For the signing certificate, 134 is also what VerifySigningCert gives for an empty
    // attribute.
    const Case cases[] = {
        {"mime type", &SignedCades::SignerInfo::GetMimeTypeAttr, MimeTypeAttribute::kOid, true, 165, 166},
        {"policy", &SignedCades::SignerInfo::GetSignaturePolicyAttr, SignaturePolicyAttribute::kOid, true, 154, 155},
        {"signing certificate", &SignedCades::SignerInfo::GetSigningCertAttr, SigningCertificateAttribute::kOidV2, true,
         134, 135},
        {"certificate refs", &SignedCades::SignerInfo::GetCertificateRefsAttr, kOidCertRefs, false, 178, 179},
        {"revocation refs", &SignedCades::SignerInfo::GetRevocationRefsAttr, kOidRevRefs, false, 181, 182},
        {"certificate values", &SignedCades::SignerInfo::GetCertificateValuesAttr, kOidCertValues, false, 183, 184},
        {"revocation values", &SignedCades::SignerInfo::GetRevocationValuesAttr, kOidRevValues, false, 185, 186},
    };
    // NULL values made by type (length -1): with a length OpenSSL makes a
    // string for them that a NULL value never frees.
    const void* const value = nullptr;
    // A getter only counts attributes of its OID and does not look at the value: one NULL-valued
    // attribute is accepted and a second is refused. The attributes pile up on the same SignerInfo
    // across cases, which is harmless because each case uses a different OID.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.isSigned) {
            EXPECT_NE((si.*c.getter)(), nullptr);
        } else {
            EXPECT_EQ(CodeOf([&] { (si.*c.getter)(); }), c.none);
            ASSERT_TRUE(CMS_unsigned_add1_attr_by_txt(raw, c.oid, V_ASN1_NULL, value, -1));
            EXPECT_NE((si.*c.getter)(), nullptr);
        }
        // A second one of the type is refused.
        if (c.isSigned)
            ASSERT_TRUE(CMS_signed_add1_attr_by_txt(raw, c.oid, V_ASN1_NULL, value, -1));
        else
            ASSERT_TRUE(CMS_unsigned_add1_attr_by_txt(raw, c.oid, V_ASN1_NULL, value, -1));
        EXPECT_EQ(CodeOf([&] { (si.*c.getter)(); }), c.many);
    }
    // A version-1 attribute hides version 2: with one of each, version 1 counts.
    ASSERT_TRUE(CMS_signed_add1_attr_by_txt(raw, SigningCertificateAttribute::kOidV1, V_ASN1_NULL, value, -1));
    EXPECT_NE(si.GetSigningCertAttr(), nullptr);

    // After Detach the signer has no CMS SignerInfo behind it, so getters fail with 101. A null
    // attribute passed to a parser fails with 102.
    si.Detach();
    EXPECT_EQ(CryptFailure([&] { si.GetMimeTypeAttr(); }),
              (Failure{101, L"SignedCades::SignerInfo - m_pSigner = NULL"}));
    EXPECT_EQ(CryptFailure([&] { si.ParseMimeType(nullptr); }),
              (Failure{102, L"SignedCades::SignerInfo - pAttr = NULL"}));
}

// ---- ESS signing certificate ------------------------------------------------------

// A signingCertificateV2 attribute whose ESSCertIDv2 entries are given as
// asn1parse -genconf sections.
std::string SigningCertV2Config(const std::string& certIds)
{
    // Builds the attribute: the signingCertificateV2 OID (…2.47), a SET holding one
    // SigningCertificateV2, and its certs SEQUENCE filled with the given sections. No policies
    // field is written. An empty certIds gives a certs list with no identifier.
    return "asn1=SEQUENCE:attr\n[attr]\noid=OID:1.2.840.113549.1.9.16.2.47\nvals=SET:vals\n"
           "[vals]\nv=SEQUENCE:sc\n[sc]\ncerts=SEQUENCE:certs\n[certs]\n" +
           certIds;
}

TEST(SignedCadesSigningCert, AttributeMustNameTheCertificate)
{
    JexTestKit::TempDir dir;
    SignedCades cades;
    cades.Decode(MakeCades(Signer("leaf_rsa"), 1));
    const SignedCades::SignerInfo& si = *cades.GetSigner(0);
    const X509Certificate signerCert(K().Cert("leaf_rsa"), 0);
    const X509Certificate otherCert(K().Cert("leaf_p256"), 0);
    const Bytes certDer = CertDer(K().Cert("leaf_rsa"));
    // Lower-case hex for FORMAT:HEX values in the genconf text.
    auto hex = [](const Bytes& b) {
        static const char* digits = "0123456789abcdef";
        std::string out;
        for (unsigned char c : b) {
            out += digits[c >> 4];
            out += digits[c & 15];
        }
        return out;
    };
    auto attribute = [&](const std::string& name, const std::string& certIds) {
        SigningCertificateAttribute a;
        a.Decode(GenConf(dir, name, SigningCertV2Config(certIds)));
        return a;
    };
    // An ESSCertIDv2 with an explicit SHA-384 algorithm and the SHA-384 hash of the signer
    // certificate's DER, so it names the certificate correctly.
    const std::string sha384Id =
        "c=SEQUENCE:id\n[id]\nalg=SEQUENCE:alg\nhash=FORMAT:HEX,OCTETSTRING:" + hex(Sha(EVP_sha384(), certDer)) +
        "\n[alg]\no=OID:sha384\n";
    // Without hashAlgorithm the default SHA-256 applies. The 20-byte hash therefore has the wrong
    // length and fails with 101, while the 32-byte filler has the right length but the wrong value
    // and fails with the mismatch code 144.
    const std::string shortId = "c=SEQUENCE:id\n[id]\nhash=FORMAT:HEX,OCTETSTRING:" + hex(Bytes(20, 7)) + "\n";
    const std::string wrongId = "c=SEQUENCE:id\n[id]\nhash=FORMAT:HEX,OCTETSTRING:" + hex(Bytes(32, 7)) + "\n";

    // Version 2 without hashAlgorithm (SHA-256) and with SHA-384; version 1.
    EXPECT_NO_THROW(si.VerifySigningCert(si.GetSigningCertificate(), &signerCert));
    EXPECT_NO_THROW(si.VerifySigningCert(attribute("sha384", sha384Id), &signerCert));
    SignedCades v1;
    v1.Decode(MakeCades(Signer("leaf_rsa", cptHashSha1), 1));
    EXPECT_NO_THROW(v1.GetSigner(0)->VerifySigningCert(v1.GetSigner(0)->GetSigningCertificate(), &signerCert));

    struct Case {
        const char* name;
        SigningCertificateAttribute attribute;
        const X509Certificate* cert;
        Failure expected;
    };
    // A certificate mismatch gives 144 in both versions. A certs list with no identifier gives
    // 113, an attribute with nothing decoded gives 134, and a null certificate gives 102.
    const Case cases[] = {
        {"another certificate", si.GetSigningCertificate(), &otherCert, {144, L""}},
        {"version 1, another certificate", v1.GetSigner(0)->GetSigningCertificate(), &otherCert, {144, L""}},
        {"20-byte hash under SHA-256", attribute("short", shortId), &signerCert, {101, L"nHashSize=pHash->length()"}},
        {"hash of something else", attribute("wrong", wrongId), &signerCert, {144, L""}},
        {"no identifier", attribute("none", ""), &signerCert, {113, L""}},
        {"empty attribute", SigningCertificateAttribute(), &signerCert, {134, L""}},
        {"no certificate", si.GetSigningCertificate(), nullptr, {102, L"SignedCades::SignerInfo - pSignerCert=NULL"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(CryptFailure([&] { si.VerifySigningCert(c.attribute, c.cert); }), c.expected);
    }
}

// ---- forms ------------------------------------------------------------------------

TEST(SignedCadesSignerInfo, FormsFollowTheAttributes)
{
    // No signing-certificate attribute: a plain CMS signer.
    SignedCms plain(Bytes(kContent.begin(), kContent.end()));
    SignerCms cmsSigner = Signer("leaf_rsa");
    cmsSigner.SetSignedAttributes(true);
    cmsSigner.SetCertificateOption(SignerCms::cptCertSigner);
    plain.Sign(cmsSigner, 1, false);
    SignedCades cades;
    cades.Decode(plain.Encode());
    EXPECT_EQ(cades.GetSigner(0)->GetCadesForm(), SignedCades::cptCadesNone);
    EXPECT_TRUE(cades.GetSigner(0)->GetLevelCodes().empty());

    // Signing certificate and two signature time-stamps, no references and
    // no revocation data in the message: CAdES-T.
    const std::int64_t now = K().Now();
    // Two stamps in the past turn a BES signer into CAdES-T, which appends the pair {1, 5} to the
    // level codes.
    cades.Decode(WithTimeStamps(MakeCades(Signer("leaf_rsa"), 1), {now - 600, now - 1200}));
    const SignedCades::SignerInfo& t = *cades.GetSigner(0);
    EXPECT_EQ(t.GetCadesForm(), SignedCades::cptCadesT);
    EXPECT_EQ(t.GetLevelCodes(), (std::vector<std::int32_t>{0, 4, 1, 5}));
    EXPECT_EQ(t.GetSignatureTimeStamps().size(), 2u);

    // An archive time-stamp whose token does not decode fails the signer.
    {
        // An archive time-stamp v2 attribute whose value is a SEQUENCE that is no time-stamp
        // token. Decoding it fails, and the container, which held a signer before, is left with
        // none.
        CmsPtr cms = DecodeCms(MakeCades(Signer("leaf_rsa"), 1));
        CMS_SignerInfo* si = sk_CMS_SignerInfo_value(CMS_get0_SignerInfos(cms.get()), 0);
        const unsigned char notAToken[] = {0x30, 0x03, 0x02, 0x01, 0x01};
        X509_ATTRIBUTE* attr = X509_ATTRIBUTE_create_by_txt(nullptr, TimeStampAttribute::kOidArchiveTimeStampV2,
                                                            V_ASN1_SEQUENCE, notAToken, sizeof notAToken);
        ASSERT_NE(attr, nullptr);
        ASSERT_TRUE(CMS_unsigned_add1_attr(si, attr));
        X509_ATTRIBUTE_free(attr);
        unsigned char* out = nullptr;
        const int len = i2d_CMS_ContentInfo(cms.get(), &out);
        const Bytes withBadArchive(out, out + len);
        OPENSSL_free(out);
        EXPECT_NE(CodeOf([&] { cades.Decode(withBadArchive); }), 0);
        EXPECT_EQ(cades.GetSignerCount(), 0u);
    }

    // A signer without signed attributes is no CAdES signer.
    SignerCms bare = Signer("leaf_rsa");
    bare.SetCertificateOption(SignerCms::cptCertSigner);
    SignedCms noAttrs(Bytes(kContent.begin(), kContent.end()));
    noAttrs.Sign(bare, 1, false);
    EXPECT_EQ(CryptFailure([&] { cades.Decode(noAttrs.Encode()); }), (Failure{114, L""}));
}

// ---- verification ------------------------------------------------------------------

class SignedCadesVerify : public ::testing::Test {
protected:
    // Every test starts with the verifier pointing at this fixture's kit chain policy. Tests
    // repoint chainPolicy when they need other settings.
    KitChain chain;
    VerifierCades verifier;

    void SetUp() override
    {
        // The kit signer is a client certificate: any purpose will do.
        chain.policy.SetPurpose(0);
        verifier.chainPolicy = &chain.policy;
    }

    // The code the signature check alone gives for the signer.
    static int SignatureCode(const SignedCades::SignerInfo& si)
    {
        CryptHash hash(cptHashSha256);
        hash.Update(Bytes(kContent.begin(), kContent.end()));
        Bytes digest;
        hash.Final(digest);
        return CodeOf([&] { si.VerifySignature(si.GetCmsSignerInfo(), digest); });
    }
};

TEST_F(SignedCadesVerify, GoodSignersPassEveryCheck)
{
    const std::int64_t now = K().Now();
    struct Case {
        const char* name;
        Bytes der;
        std::uint32_t flags;
    };
    // Expected flags: 0x17 for BES and 0x1f for CAdES-T. The extra 0x8 goes with the presence of
    // time-stamp verification data, as the check below ties the two together.
    const Case cases[] = {
        {"BES", MakeCades(Signer("leaf_rsa"), 1), 0x17},
        {"T", WithTimeStamps(MakeCades(Signer("leaf_rsa"), 1), {now - 60, now - 120}), 0x1f},
        {"BES, SHA-1", MakeCades(Signer("leaf_rsa", cptHashSha1), 1), 0x17},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SignedCades cades;
        cades.Decode(c.der);
        // Level 0 checks every level the signer has. The later call with cptCadesBes stops before
        // the stamps.
        NoThrow([&] { cades.Verify(verifier, 0); });
        const SignedCades::SignerInfo& si = *cades.GetSigner(0);
        EXPECT_EQ(si.GetVerificationFlags(), c.flags);
        ASSERT_NE(si.GetCertificateVerificationData(), nullptr);
        EXPECT_NE(si.GetCertificateVerificationData()->GetChain(), nullptr);
        EXPECT_EQ(si.GetTimeStampVerificationData() != nullptr, (c.flags & 8) != 0);
    }

    // Up to BES only, the time-stamps are not looked at.
    SignedCades t;
    t.Decode(cases[1].der);
    NoThrow([&] { t.Verify(verifier, SignedCades::cptCadesBes); });
    EXPECT_EQ(t.GetSigner(0)->GetVerificationFlags(), 0x17u);
    EXPECT_EQ(t.GetSigner(0)->GetTimeStampVerificationData(), nullptr);
}

TEST_F(SignedCadesVerify, FirstSignatureFailureIsReportedAfterTheChainHasRun)
{
    // The signing-certificate attribute names another certificate, and the
    // signature value is damaged after signing.
    const Bytes der = MakeCades(Signer("leaf_rsa"), 1, false, [](CMS_SignerInfo* si) {
        const int at = CMS_signed_get_attr_by_OBJ(si, OBJ_txt2obj(SigningCertificateAttribute::kOidV2, 1), -1);
        X509_ATTRIBUTE_free(CMS_signed_delete_attr(si, at));
        const SigningCertificateAttribute other(X509Certificate(K().Cert("leaf_p256"), 0), cptHashSha256);
        CMS_signed_add1_attr(si, other.GetX509Attr());
    });
    SignedCades mismatch;
    mismatch.Decode(der);
    EXPECT_EQ(CryptFailure([&] { mismatch.Verify(verifier, 0); }), (Failure{144, L""}));
    EXPECT_EQ(mismatch.GetSigner(0)->GetVerificationFlags(), 0x7u);  // signature, content type, chain

    SignedCades both;
    both.Decode(der);
    // One byte of the decoded signature value is flipped. Verify still builds the chain (bit 0x2
    // and chain data are present) and then reports the signature code, not the later ESS failure
    // 144. The signature failure is held and raised after the chain step.
    ASN1_OCTET_STRING* signature = CMS_SignerInfo_get0_signature(both.GetSigner(0)->GetCmsSignerInfo());
    signature->data[10] ^= 0x55;
    const int signatureCode = SignatureCode(*both.GetSigner(0));
    ASSERT_NE(signatureCode, 0);
    EXPECT_EQ(CodeOf([&] { both.Verify(verifier, 0); }), signatureCode);
    const SignedCades::SignerInfo& si = *both.GetSigner(0);
    EXPECT_EQ(si.GetVerificationFlags(), 0x2u);  // only the chain passed
    ASSERT_NE(si.GetCertificateVerificationData(), nullptr);
    EXPECT_NE(si.GetCertificateVerificationData()->GetChain(), nullptr);

    // A failing chain does not hide the held signature failure either.
    X509MemoryStore emptyTrust;
    // A copy of the fixture policy with only the trust store replaced by an empty one, so
    // revocation and build settings stay the same.
    X509ChainPolicy untrusted(chain.policy);
    untrusted.SetTrustStore(&emptyTrust);
    verifier.chainPolicy = &untrusted;
    EXPECT_EQ(CodeOf([&] { both.Verify(verifier, 0); }), signatureCode);
}

TEST_F(SignedCadesVerify, MissingPiecesAreRefused)
{
    // With no message decoded, both entry points fail with 115.
    SignedCades empty;
    EXPECT_EQ(CryptFailure([&] { empty.Verify(verifier, 0); }), (Failure{115, L""}));
    EXPECT_EQ(CryptFailure([&] { empty.VerifyDigest(verifier, Bytes(32, 1), 0); }), (Failure{115, L""}));

    // Detached without content.
    SignedCades detached;
    // A detached message with no content fails with 121, and so does VerifyDigest with an empty
    // digest. After SetContent, the same object verifies.
    detached.Decode(MakeCades(Signer("leaf_rsa"), 1, true));
    EXPECT_EQ(CryptFailure([&] { detached.Verify(verifier, 0); }), (Failure{121, L""}));
    EXPECT_EQ(CryptFailure([&] { detached.VerifyDigest(verifier, Bytes(), 0); }), (Failure{121, L""}));
    detached.SetContent(Bytes(kContent.begin(), kContent.end()));
    NoThrow([&] { detached.Verify(verifier, 0); });

    // No certificate in the message: the verifier's list supplies it.
    SignerCades noCerts = Signer("leaf_rsa");
    SignedCades bare;
    BioPtr content(BIO_new_mem_buf(kContent.data(), static_cast<int>(kContent.size())));
    const unsigned flags = CMS_BINARY | CMS_NOSMIMECAP | CMS_NOCERTS;
    CmsPtr cms(CMS_sign(nullptr, nullptr, nullptr, content.get(), flags | CMS_PARTIAL));
    CMS_set_detached(cms.get(), 0);
    CMS_SignerInfo* si = bare.AddSignerCades(cms.get(), noCerts, 1, flags | CMS_PARTIAL);
    ASSERT_TRUE(SignedCms::FinalizeSigner(cms.get(), si, content.get(), 0, flags));
    unsigned char* out = nullptr;
    const int len = i2d_CMS_ContentInfo(cms.get(), &out);
    const Bytes der(out, out + len);
    OPENSSL_free(out);
    bare.Decode(der);
    EXPECT_EQ(CryptFailure([&] { bare.Verify(verifier, 0); }), (Failure{139, L""}));
    // The non-matching leaf_p256 is listed first, so the search must look past it to leaf_rsa. The
    // message is decoded again so the second Verify starts from fresh state.
    verifier.signerCertificates.push_back(X509Certificate(K().Cert("leaf_p256"), 0));
    verifier.signerCertificates.push_back(X509Certificate(K().Cert("leaf_rsa"), 0));
    bare.Decode(der);
    NoThrow([&] { bare.Verify(verifier, 0); });
}

TEST_F(SignedCadesVerify, SignaturePolicyMustBeTheOneTheSignerNames)
{
    const SignaturePolicy named = Policy("1.2.203.99999.1.1");
    const SignaturePolicy other = Policy("1.2.203.99999.1.2");
    SignerCades epesSigner = Signer("leaf_rsa");
    epesSigner.SetSignaturePolicy(&named);
    SignedCades bes;
    bes.Decode(MakeCades(Signer("leaf_rsa"), 1));
    SignedCades epes;
    epes.Decode(MakeCades(epesSigner, 2));

    // Records the OID it was asked for and returns whatever policy is set, null at first.
    struct Provider : SignaturePolicyProvider {
        const SignaturePolicy* policy = nullptr;
        std::string asked;
        const SignaturePolicy* GetSignaturePolicy(const std::string& oid) override
        {
            asked = oid;
            return policy;
        }
    } provider;
    X509MemoryStore store;
    X509ChainPolicy local;
    // A BES signer has no policy attribute, so loading fails with 154. An EPES signer with neither
    // a verifier policy nor a provider fails with 153.
    EXPECT_EQ(CryptFailure([&] { bes.GetSigner(0)->LoadSignaturePolicy(verifier, store, local); }),
              (Failure{154, L"GetSignaturePolicy() = NULL"}));
    EXPECT_EQ(CryptFailure([&] { epes.GetSigner(0)->LoadSignaturePolicy(verifier, store, local); }),
              (Failure{153, L"pSignPolicy = NULL"}));
    verifier.policyProvider = &provider;
    // A provider returning null still gives 153, after having been asked for the OID that the
    // signer names.
    EXPECT_EQ(CryptFailure([&] { epes.GetSigner(0)->LoadSignaturePolicy(verifier, store, local); }).code, 153);
    EXPECT_EQ(provider.asked, named.GetOID());
    provider.policy = &other;
    // A provider policy with another OID is refused with 176. The same code with
    // verifier.signaturePolicy set shows that the verifier's policy is used even though the
    // provider would now return the matching one.
    EXPECT_EQ(CryptFailure([&] { epes.GetSigner(0)->LoadSignaturePolicy(verifier, store, local); }),
              (Failure{176, L""}));
    // The verifier's own policy comes before the provider.
    verifier.signaturePolicy = &other;
    provider.policy = &named;
    EXPECT_EQ(CryptFailure([&] { epes.GetSigner(0)->LoadSignaturePolicy(verifier, store, local); }).code, 176);

    // Without the policy switch the policy is not looked at.
    verifier.verifyPolicy = false;
    NoThrow([&] { epes.Verify(verifier, 0); });
    EXPECT_EQ(epes.GetSigner(0)->GetLoadedSignaturePolicy(), nullptr);
}

// A policy that passes every format rule: signer and verifier rules, a
// time-stamp condition, the algorithms of the kit's RSA chain, and a
// signing period around now; no signing-certificate trust condition.
SignaturePolicy CompletePolicy(const std::string& oid)
{
    // The period runs from a day before to a day after now. The OIDs are the well-known SHA-256
    // for the signer's digest and sha256WithRSAEncryption for end-entity and CA certificates. The
    // signer and verifier rules and the time-stamp condition are empty objects, which are present
    // but demand nothing.
    SignaturePolicy policy = Policy(oid);
    policy.SetDateOfIssue(K().Now() - 86400);
    policy.SetIssuerName(X509Name(X509_get_subject_name(K().Cert("root"))));
    policy.SetFieldOfApplication(L"Tests");
    SignatureValidationPolicy& v = policy.GetValidationPolicy();
    v.notBefore = K().Now() - 86400;
    v.notAfter = K().Now() + 86400;
    v.commonRules.signerAndVerifierRulesSigner = std::make_unique<SignerRules>();
    v.commonRules.signerAndVerifierRulesVerifier = std::make_unique<VerifierRules>();
    v.commonRules.timeStampTrustCondition = std::make_unique<TimeStampTrustCondition>();
    auto algorithms = std::make_unique<AlgorithmConstraintSet>();
    auto alg = [](const char* oid) {
        AlgAndLength a;
        a.algID = oid;
        return a;
    };
    algorithms->signerAlgorithmConstraints = {alg("2.16.840.1.101.3.4.2.1")};
    algorithms->eeCertAlgorithmConstraints = {alg("1.2.840.113549.1.1.11")};
    algorithms->caCertAlgorithmConstraints = {alg("1.2.840.113549.1.1.11")};
    v.commonRules.algorithmConstraintSet = std::move(algorithms);
    return policy;
}

TEST_F(SignedCadesVerify, SignerIsCheckedAgainstItsPolicy)
{
    // The passing run loads the verifier's own policy object. The verification data keeps a
    // separate object with the same OID, which the next checks show.
    const SignaturePolicy policy = CompletePolicy("1.2.203.99999.1.7");
    SignerCades signer = Signer("leaf_rsa");
    signer.SetSignaturePolicy(&policy);
    const Bytes der = MakeCades(signer, 2);
    verifier.verifyPolicy = true;
    verifier.signaturePolicy = &policy;

    SignedCades cades;
    cades.Decode(der);
    NoThrow([&] { cades.Verify(verifier, 0); });
    const SignedCades::SignerInfo& si = *cades.GetSigner(0);
    EXPECT_EQ(si.GetLoadedSignaturePolicy(), &policy);
    ASSERT_NE(si.GetCertificateVerificationData()->GetSignaturePolicy(), nullptr);
    EXPECT_NE(si.GetCertificateVerificationData()->GetSignaturePolicy(), &policy);  // a copy
    EXPECT_EQ(si.GetCertificateVerificationData()->GetSignaturePolicy()->GetOID(), policy.GetOID());

    // A rule the signer does not meet fails it; a damaged signature is
    // still the failure reported.
    struct Case {
        const char* name;
        std::function<void(SignaturePolicy&)> change;
        int code;
    };
    // Each case starts from a fresh CompletePolicy with the same OID, so the OID match passes and
    // only the changed rule fails. The period has ended an hour ago (168); a signature time-stamp
    // is demanded on an EPES signer without one (170); no signer digest is allowed (172); the URI
    // is empty (175).
    const Case cases[] = {
        {"signing period over", [](SignaturePolicy& p) { p.GetValidationPolicy().notAfter = K().Now() - 3600; }, 168},
        {"mandated unsigned attribute",
         [](SignaturePolicy& p) {
             p.GetValidationPolicy().commonRules.signerAndVerifierRulesSigner->mandatedUnsignedAttr = {kOidSigTst};
         },
         170},
        {"signer digest not allowed",
         [](SignaturePolicy& p) {
             p.GetValidationPolicy().commonRules.algorithmConstraintSet->signerAlgorithmConstraints.clear();
         },
         172},
        {"no URI", [](SignaturePolicy& p) { p.SetURI(""); }, 175},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SignaturePolicy changed = CompletePolicy(policy.GetOID());
        c.change(changed);
        verifier.signaturePolicy = &changed;
        SignedCades failing;
        failing.Decode(der);
        EXPECT_EQ(CodeOf([&] { failing.Verify(verifier, 0); }), c.code);
        // The flags are the same as in a passing BES run, so the policy check comes after the
        // other checks and does not clear their bits.
        EXPECT_EQ(failing.GetSigner(0)->GetVerificationFlags(), 0x17u);  // every other check passed

        // The signature of the same decoded object is then damaged. The run reports 140 instead of
        // the policy code, so a signature failure outranks a policy failure.
        CMS_SignerInfo_get0_signature(failing.GetSigner(0)->GetCmsSignerInfo())->data[5] ^= 0x11;
        EXPECT_EQ(CodeOf([&] { failing.Verify(verifier, 0); }), 140);
    }
}

TEST_F(SignedCadesVerify, PolicySettingsApplyToThisVerificationOnly)
{
    // The caller's chain policy has no trust anchor and wants CRLs that are
    // not there; the signer's policy brings the root as its trust point and
    // asks for no revocation check.
    SignaturePolicy policy = Policy("1.2.203.99999.1.9");
    // The policy brings the root as trust point and asks for no revocation check for end and CA
    // certificates. The caller's policy below has neither a trust store nor any CRL.
    auto trust = std::make_unique<SigningCertTrustCondition>();
    CertificateTrustPoint point;
    point.trustpoint = X509Certificate(K().Cert("root"), 0);
    trust->trustTrees.push_back(point);
    CertRevReq noCheck;
    noCheck.endCertRevReq.enuRevReq = RevReq::noCheck;
    noCheck.caCertsRevReq.enuRevReq = RevReq::noCheck;
    trust->revocationRequirements = noCheck;
    policy.GetValidationPolicy().commonRules.signingCertTrustCondition = std::move(trust);
    SignerCades signer = Signer("leaf_rsa");
    signer.SetSignaturePolicy(&policy);
    const Bytes der = MakeCades(signer, 2);

    X509MemoryStore noCrls;
    noCrls.AddCertificate(X509Certificate(K().Cert("inter"), 0));
    X509ChainPolicy callers;
    callers.SetExtraStore(&noCrls);
    callers.SetChainBuildMode(4);
    callers.SetPurpose(0);
    callers.SetRevocationMode(X509ChainPolicy::revCrl);
    // A copy of the caller's settings taken before the runs, used to check afterwards that they
    // were not changed.
    const X509ChainPolicy before(callers);
    verifier.chainPolicy = &callers;

    // Without the policy the chain fails.
    SignedCades plain;
    plain.Decode(der);
    // Without the policy the chain cannot be built, and the chain bit 0x2 stays clear.
    const int chainCode = CodeOf([&] { plain.Verify(verifier, 0); });
    EXPECT_NE(chainCode, 0);
    EXPECT_EQ(plain.GetSigner(0)->GetVerificationFlags() & 2u, 0u);

    // With it the chain passes under the policy's settings (the record is
    // incomplete, so its format check fails afterwards), and the caller's
    // policy is as it was.
    verifier.verifyPolicy = true;
    verifier.signaturePolicy = &policy;
    SignedCades withPolicy;
    withPolicy.Decode(der);
    // The policy's trust point and revocation rules let the chain pass, as the flags 0x17 show.
    // The policy's own format check then fails with 175, the same code as the empty-URI case
    // above.
    EXPECT_EQ(CodeOf([&] { withPolicy.Verify(verifier, 0); }), 175);
    EXPECT_EQ(withPolicy.GetSigner(0)->GetVerificationFlags(), 0x17u);
    // The caller's trust store, revocation option and mode are unchanged after the run, so the
    // policy's settings applied to that run only.
    EXPECT_EQ(callers.GetTrustStore(), before.GetTrustStore());
    EXPECT_EQ(callers.GetRevocationOption(), before.GetRevocationOption());
    EXPECT_EQ(callers.GetRevocationMode(), before.GetRevocationMode());

    // So a later verification without the policy fails as before.
    verifier.verifyPolicy = false;
    SignedCades later;
    later.Decode(der);
    // A later plain run gives the first failure code again, so nothing from the policy run stayed
    // behind.
    EXPECT_EQ(CodeOf([&] { later.Verify(verifier, 0); }), chainCode);
}

// ---- validation data ----------------------------------------------------------------

class SignedCadesValidation : public ::testing::Test {
protected:
    // now is read once per test, so every stamp time and later comparison uses the same base.
    KitChain chain;
    std::int64_t now = K().Now();

    // CAdES-T over the kit signer, with time-stamps at the given times.
    Bytes CadesT(const std::vector<std::int64_t>& times)
    {
        return WithTimeStamps(MakeCades(Signer("leaf_rsa"), 1), times);
    }
};

TEST_F(SignedCadesValidation, ValuesMakeCadesXLThatOpensslStillVerifies)
{
    SignedCades cades;
    cades.Decode(CadesT({now - 1800, now - 5400}));
    SignedCades::SignerInfo& si = *cades.GetSigner(0);
    // The third argument false adds values as well as references; true, as the next test shows,
    // adds references only.
    si.AddValidationData(&chain.policy, nullptr, false);

    // Verify time from the earliest time-stamp, which now comes first.
    ASSERT_EQ(si.GetSignatureTimeStamps().size(), 2u);
    EXPECT_EQ(si.GetSignatureTimeStamps()[0].GetTimeStamp().GetGenTime(), now - 5400);
    EXPECT_EQ(si.GetSignatureTimeStamps()[1].GetTimeStamp().GetGenTime(), now - 1800);
    EXPECT_EQ(si.GetCadesForm(), SignedCades::cptCadesXL);
    // CAdES-X-L appends the pair {2, 6} after the pairs of BES and T.
    EXPECT_EQ(si.GetLevelCodes(), (std::vector<std::int32_t>{0, 4, 1, 5, 2, 6}));
    // References and values of the intermediate and the root (the signer's
    // own certificate is left out), CRLs of both.
    EXPECT_EQ(si.GetCertificateRefs().GetCertificateIdentifiers().size(), 2u);
    EXPECT_EQ(si.GetRevocationRefs().GetCrlIdentifiers().size(), 2u);
    EXPECT_EQ(si.GetCertificateValues().GetCertificates().size(), 2u);
    EXPECT_EQ(si.GetRevocationValues().GetCrls().size(), 2u);
    // The CRLs also go into the message's own CRL set, and the intermediate into its certificates.
    EXPECT_EQ(cades.GetCrls().size(), 2u);
    EXPECT_TRUE(cades.FindCertificate(X509Certificate(K().Cert("inter"), 0)));

    const Bytes upgraded = cades.Encode();
    std::string log;
    EXPECT_TRUE(OpensslVerifiesCades(upgraded, &log)) << log;
    // The new attributes come after the existing time-stamps, in the order refs, revocation refs,
    // values, revocation values. Openssl still verifies the message because these attributes are
    // unsigned.
    EXPECT_EQ(
        UnsignedOidsOfFirstSigner(upgraded),
        (std::vector<std::string>{kOidSigTst, kOidSigTst, kOidCertRefs, kOidRevRefs, kOidCertValues, kOidRevValues}));
    // Read back, the signer is CAdES-X-L by its attributes alone.
    SignedCades reread;
    reread.Decode(upgraded);
    EXPECT_EQ(reread.GetSigner(0)->GetCadesForm(), SignedCades::cptCadesXL);
}

TEST_F(SignedCadesValidation, ReferencesOnlyMakeCadesC)
{
    SignedCades cades;
    cades.Decode(CadesT({now - 7200}));
    SignedCades::SignerInfo& si = *cades.GetSigner(0);
    // References only give CAdES-C, and nothing is added to the message's CRL set.
    si.AddValidationData(&chain.policy, nullptr, true);
    EXPECT_EQ(si.GetCadesForm(), SignedCades::cptCadesC);
    EXPECT_TRUE(cades.GetCrls().empty());  // nothing went into the message
    EXPECT_EQ(UnsignedOidsOfFirstSigner(cades.Encode()),
              (std::vector<std::string>{kOidSigTst, kOidCertRefs, kOidRevRefs}));

    // Values already there: references only still pass, values are refused.
    si.AddValidationData(&chain.policy, nullptr, false);
    EXPECT_EQ(si.GetCadesForm(), SignedCades::cptCadesXL);
    EXPECT_NO_THROW(si.AddValidationData(&chain.policy, nullptr, true));
    EXPECT_EQ(CryptFailure([&] { si.AddValidationData(&chain.policy, nullptr, false); }), (Failure{137, L""}));
}

TEST_F(SignedCadesValidation, TsaCertificateMustOutliveTheTimeByADay)
{
    // The boundary is exactly one day: a stamp 86399 s before the TSA certificate's notAfter fails
    // with 187, and one 86400 s before it passes.
    const std::int64_t tsaEnd = NotAfter(K().Cert("tsa"));
    struct Case {
        std::int64_t before;
        int code;
    };
    for (const Case c : {Case{86399, 187}, Case{86400, 0}}) {
        SCOPED_TRACE(c.before);
        // CRLs issued after the time-stamp, so that the chain at its time
        // has revocation data.
        const std::int64_t t = tsaEnd - c.before;
        // The extra store is rebuilt with the intermediate and fresh CRLs from both CAs, made with
        // the times t + 1 hour and t + 7 days.
        KitChain late;
        late.extra.Clear();
        late.extra.AddCertificate(X509Certificate(K().Cert("inter"), 0));
        late.extra.AddCrl(
            chainfx::ToCrl(chainfx::MakeCrl({t + 3600, t + 7 * 86400}, K().Cert("inter"), K().Key("inter"))));
        late.extra.AddCrl(
            chainfx::ToCrl(chainfx::MakeCrl({t + 3600, t + 7 * 86400}, K().Cert("root"), K().Key("root"))));
        SignedCades cades;
        cades.Decode(CadesT({t}));
        SignedCades::SignerInfo& si = *cades.GetSigner(0);
        EXPECT_EQ(CodeOf([&] { si.AddValidationData(&late.policy, nullptr, false); }), c.code);
        // The time-stamps' signers, each at its own time, get the same rule.
        EXPECT_EQ(
            CodeOf([&] { si.AddValidationDataToTimeStamps(si.GetSignatureTimeStampList(), &late.policy, false); }),
            c.code);
    }
}

TEST_F(SignedCadesValidation, OcspResponsesReadTheMessageAnewWithoutLosingTheSigner)
{
    // OCSP responses go in through a new reading of the whole message: the
    // signer in the list and a copy outside it both carry on with it.
    JexOcsp2Lib::OcspResponse good;
    good.Decode(K().ReadFile("ocsp_good.der"));
    chain.extra.AddOcspResponse(good);
    chain.policy.SetRevocationMode(X509ChainPolicy::revOcsp);
    chain.policy.SetRevocationOption(1);
    // In the copy case the upgrade is done through a SignerInfo outside the list. The message
    // still ends up with the response and the new attributes, as the encoded message and openssl's
    // check show.
    for (bool useCopy : {false, true}) {
        SCOPED_TRACE(useCopy ? "copy" : "signer in the list");
        SignedCades cades;
        cades.Decode(CadesT({now - 7200, now - 9000}));
        SignedCades::SignerInfo copy = *cades.GetSigner(0);
        SignedCades::SignerInfo& si = useCopy ? copy : *cades.GetSigner(0);
        NoThrow([&] { si.AddValidationData(&chain.policy, nullptr, false); });
        EXPECT_EQ(cades.GetOcspResponses().size(), 1u);
        EXPECT_EQ(si.GetRevocationRefs().GetOcspIdentifiers().size(), 1u);
        EXPECT_EQ(si.GetRevocationValues().GetOcspResponses().size(), 1u);
        EXPECT_EQ(si.GetCadesForm(), SignedCades::cptCadesXL);
        EXPECT_EQ(si.GetLevelCodes(), (std::vector<std::int32_t>{0, 4, 1, 5, 2, 6}));
        // The earliest stamp (now - 9000) is first after the upgrade, although it was added
        // second.
        EXPECT_EQ(si.GetSignatureTimeStamps().at(0).GetTimeStamp().GetGenTime(), now - 9000);
        const Bytes upgraded = cades.Encode();
        EXPECT_EQ(UnsignedOidsOfFirstSigner(upgraded),
                  (std::vector<std::string>{kOidSigTst, kOidSigTst, kOidCertRefs, kOidRevRefs, kOidCertValues,
                                            kOidRevValues}));
        std::string log;
        EXPECT_TRUE(OpensslVerifiesCades(upgraded, &log)) << log;
    }
}

TEST_F(SignedCadesValidation, BadCallsAreRefused)
{
    SignedCades cades;
    cades.Decode(CadesT({now - 7200}));
    SignedCades::SignerInfo& si = *cades.GetSigner(0);
    // A null chain policy is refused with 102, and the message keeps only its time-stamp
    // attribute.
    EXPECT_EQ(CryptFailure([&] { si.AddValidationData(nullptr, nullptr, false); }),
              (Failure{102, L"SignedCades::SignerInfo - pChainPolicy=NULL"}));
    EXPECT_EQ(UnsignedOidsOfFirstSigner(cades.Encode()), (std::vector<std::string>{kOidSigTst}));
}

TEST_F(SignedCadesValidation, TimeStampSignersGetTheirOwnValidationData)
{
    SignedCades cades;
    cades.Decode(CadesT({now - 7200}));
    SignedCades::SignerInfo& si = *cades.GetSigner(0);
    // Only the token inside the time-stamp attribute changes. The main signer's signature still
    // verifies because the attribute is unsigned.
    si.AddValidationDataToTimeStamps(si.GetSignatureTimeStampList(), &chain.policy, false);

    // The token inside the signer's attribute changed: its TSA signer has
    // references and values, and OpenSSL still reads the whole message.
    const Bytes upgraded = cades.Encode();
    SignedCades reread;
    reread.Decode(upgraded);
    const TimeStampAttribute& stamp = reread.GetSigner(0)->GetSignatureTimeStamps().at(0);
    SignedCades token;
    // The token is a CMS signed message itself, so it is read with SignedCades to reach the TSA's
    // signer.
    token.Decode(stamp.GetValue());
    ASSERT_EQ(token.GetSignerCount(), 1u);
    const SignedCades::SignerInfo& tsa = *token.GetSigner(0);
    EXPECT_EQ(tsa.GetCertificateRefs().GetCertificateIdentifiers().size(), 2u);
    EXPECT_EQ(tsa.GetCertificateValues().GetCertificates().size(), 2u);
    EXPECT_EQ(tsa.GetRevocationValues().GetCrls().size(), 2u);
    EXPECT_EQ(UnsignedOids(tsa.GetCmsSignerInfo()),
              (std::vector<std::string>{kOidCertRefs, kOidRevRefs, kOidCertValues, kOidRevValues}));
    std::string log;
    EXPECT_TRUE(OpensslVerifiesCades(upgraded, &log)) << log;

    // Both values present: the token stays as it is.
    const Bytes before = reread.Encode();
    SignedCades::SignerInfo& again = *reread.GetSigner(0);
    again.AddValidationDataToTimeStamps(again.GetSignatureTimeStampList(), &chain.policy, false);
    EXPECT_EQ(reread.Encode(), before);
}

TEST_F(SignedCadesValidation, TimeStampSignerWithOneValuesAttributeGetsTheOther)
{
    // A token whose TSA signer already carries certificate values only.
    SignedCades cades;
    cades.Decode(CadesT({now - 7200}));
    SignedCades::SignerInfo& si = *cades.GetSigner(0);
    const TimeStampAttribute& original = si.GetSignatureTimeStamps().at(0);
    SignedCades token;
    // The token is taken out, given a certificate-values attribute holding only the intermediate,
    // and written back with UpdateSourceValue. The message is then re-encoded and decoded so that
    // the upgrade starts from that state.
    token.Decode(original.GetValue());
    token.GetSigner(0)->AddUnsignedAttribute(CertificateValuesAttribute({X509Certificate(K().Cert("inter"), 0)}));
    si.GetSignatureTimeStampList()[0].UpdateSourceValue(token.Encode());
    SignedCades withOne;
    withOne.Decode(cades.Encode());

    SignedCades::SignerInfo& signer = *withOne.GetSigner(0);
    ASSERT_NO_THROW(signer.AddValidationDataToTimeStamps(signer.GetSignatureTimeStampList(), &chain.policy, false));
    SignedCades reread;
    reread.Decode(withOne.Encode());
    SignedCades upgradedToken;
    upgradedToken.Decode(reread.GetSigner(0)->GetSignatureTimeStamps().at(0).GetValue());
    const SignedCades::SignerInfo& tsa = *upgradedToken.GetSigner(0);
    // The values it had stay; the missing revocation values were added.
    EXPECT_EQ(UnsignedOids(tsa.GetCmsSignerInfo()),
              (std::vector<std::string>{kOidCertValues, kOidCertRefs, kOidRevRefs, kOidRevValues}));
    EXPECT_EQ(tsa.GetCertificateValues().GetCertificates().size(), 1u);
    EXPECT_EQ(tsa.GetRevocationValues().GetCrls().size(), 2u);
}

TEST(TimeStampAttributeValidation, EmptyAttributeIsRefused)
{
    // A default attribute has an empty value. It is refused with 152 before the empty default
    // chain policy is used.
    TimeStampAttribute empty;
    X509ChainPolicy policy;
    EXPECT_EQ(CryptFailure([&] { empty.AddValidationData(&policy, nullptr, false); }),
              (Failure{152, L"TimeStampAttribute - GetValue().IsEmpty()"}));
}

}  // namespace
