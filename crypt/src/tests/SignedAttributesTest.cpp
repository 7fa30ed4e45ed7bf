// The CAdES signed attributes: signing certificates against the ones
// "openssl cms -sign -cades" writes, policy identifiers built and read back
// (user notices by their string type), mime types, and content hints and
// policies from DER made with "openssl asn1parse -genconf".
#include "crypt/src/cades/SignedAttributes.h"

#include "crypt/src/CryptHash.h"
#include "crypt/src/tests/CadesTestUtil.h"

#include <gtest/gtest.h>

#include <openssl/objects.h>

namespace {

using namespace JexCrypt2Lib;
using namespace CadesTest;
using JexTestKit::Kit;

// Returns the one shared test kit; every certificate, key and file path in these tests is looked
// up through it by name.
const Kit& K()
{
    return Kit::Instance();
}

// The value of the signer's signed attribute oid in a message that
// "openssl cms -sign -cades -md <md>" made over a small content.
struct OpensslSigned {
    // Owns the decoded message; attr only borrows from it, so the whole OpensslSigned value must
    // stay alive while attr is used.
    CmsPtr cms;
    X509_ATTRIBUTE* attr = nullptr;  // inside cms
};

// Writes a fixed content into dir and signs it with openssl using the kit's leaf_rsa certificate
// and key. The output file name carries md, so several digests can share one directory. If openssl
// exits nonzero, its output is recorded as a test failure and the result comes back with a null
// attr, which callers assert on. Otherwise the first signer of the decoded message is searched for
// oid.
OpensslSigned SignWithOpenssl(const JexTestKit::TempDir& dir, const std::string& md, const char* oid)
{
    dir.Write("data.txt", "Jex CAdES content");
    std::string out;
    const int rc =
        JexTestKit::RunOpenssl({"cms", "-sign", "-cades", "-md", md, "-binary", "-in", dir.File("data.txt"), "-signer",
                                K().Path("leaf_rsa.crt.pem").string(), "-inkey", K().Path("leaf_rsa.key.pem").string(),
                                "-outform", "DER", "-out", dir.File("signed-" + md + ".der")},
                               &out);
    OpensslSigned result;
    if (rc != 0) {
        ADD_FAILURE() << out;
        return result;
    }
    result.cms = DecodeCms(ReadBytes(dir.File("signed-" + md + ".der")));
    CMS_SignerInfo* si = sk_CMS_SignerInfo_value(CMS_get0_SignerInfos(result.cms.get()), 0);
    // With no_name set to 1, OBJ_txt2obj takes only the dotted numeric form, so oid must be a
    // numeric OID string. The object is only used for the lookup and is freed right after it.
    ASN1_OBJECT* obj = OBJ_txt2obj(oid, 1);
    const int index = CMS_signed_get_attr_by_OBJ(si, obj, -1);
    ASN1_OBJECT_free(obj);
    // A negative index means the signer has no such attribute, and attr stays null.
    result.attr = index >= 0 ? CMS_signed_get_attr(si, index) : nullptr;
    return result;
}

// One row per digest: the name openssl's -md takes, the library's hash constant, the attribute OID
// the library is expected to pick, and the hash algorithm name as read back. The spelling of that
// name differs from row to row.
struct SigningCertCase {
    const char* md;
    int hash;
    const char* oid;
    const char* readName;
};

class SigningCertificateAgainstOpenssl : public ::testing::TestWithParam<SigningCertCase> { };

// The attribute is built straight from the leaf certificate and compared with openssl's, both as
// value bytes and as whole attribute DER. The identifier parsed from openssl's attribute is then
// checked field by field.
TEST_P(SigningCertificateAgainstOpenssl, BuiltValueEqualsOpensslsAndReadsBack)
{
    const SigningCertCase& c = GetParam();
    JexTestKit::TempDir dir;
    OpensslSigned theirs = SignWithOpenssl(dir, c.md, c.oid);
    ASSERT_NE(theirs.attr, nullptr);

    X509* leaf = K().Cert("leaf_rsa");
    // Built from a certificate rather than read from a message, the attribute has no source
    // X509_ATTRIBUTE, which is why GetSource is null.
    const SigningCertificateAttribute ours(X509Certificate(leaf, 0), c.hash);
    EXPECT_EQ(ours.GetOid(), c.oid);
    EXPECT_EQ(ours.GetSource(), nullptr);
    EXPECT_TRUE(ours.IsSigned());

    // The attribute read from the signer: attached, and the same value bytes.
    const SigningCertificateAttribute read(theirs.attr);
    EXPECT_EQ(read.GetSource(), theirs.attr);
    EXPECT_EQ(ours.GetValue(), read.GetValue());
    // Comparing the whole attribute DER also covers the OID and the SET around the value, not only
    // the value bytes.
    EXPECT_EQ(AttributeDer(ours.GetX509Attr()), AttributeDer(theirs.attr));

    ASSERT_EQ(read.GetCertificateIdentifiers().size(), 1u);
    const CertificateIdentifier& id = read.GetCertificateIdentifiers()[0];
    EXPECT_EQ(id.GetHashAlgorithm(), c.readName);
    // The hash is the digest of the certificate's DER under the row's digest; for sha384, for
    // example, that is a 48-byte value.
    EXPECT_EQ(id.GetHashValue(), Sha(CryptHash::GetEvpMd(c.hash), CertDer(leaf)));
    ASSERT_NE(id.GetSerialNumber(), nullptr);
    // The kit's leaf_rsa certificate is expected to carry serial 0x1001.
    EXPECT_EQ(*id.GetSerialNumber(), 0x1001);
    // Only version 1 keeps the issuerSerial's DER.
    EXPECT_EQ(id.GetIssuerSerial().empty(), c.hash != cptHashSha1);
    if (c.hash == cptHashSha1) {
        // For version 1, the kept DER is expected to begin with the SEQUENCE tag.
        EXPECT_EQ(id.GetIssuerSerial()[0], 0x30);
    }
}

// SHA-1 covers the version 1 attribute; SHA-256 and SHA-384 both cover version 2.
INSTANTIATE_TEST_SUITE_P(
    Hashes, SigningCertificateAgainstOpenssl,
    ::testing::Values(SigningCertCase{"sha1", cptHashSha1, SigningCertificateAttribute::kOidV1, "sha1"},
                      SigningCertCase{"sha256", cptHashSha256, SigningCertificateAttribute::kOidV2, "SHA256"},
                      SigningCertCase{"sha384", cptHashSha384, SigningCertificateAttribute::kOidV2, "sha384"}));

// With cptHashNone, the digest comes from the certificate's signature algorithm. For leaf_rsa that
// reads back as SHA256 under the version 2 OID. The read side is decoded from DER, not from an
// attribute pointer, so it has no source.
TEST(SigningCertificateAttributeTest, HashNoneTakesTheCertificatesSignatureHash)
{
    const SigningCertificateAttribute attr(X509Certificate(K().Cert("leaf_rsa"), 0), cptHashNone);
    EXPECT_EQ(attr.GetOid(), SigningCertificateAttribute::kOidV2);
    SigningCertificateAttribute read;
    read.Decode(AttributeDer(attr.GetX509Attr()));
    ASSERT_EQ(read.GetCertificateIdentifiers().size(), 1u);
    EXPECT_EQ(read.GetCertificateIdentifiers()[0].GetHashAlgorithm(), "SHA256");
    EXPECT_EQ(read.GetSource(), nullptr);
}

// CryptFailure runs the lambda and captures the code and message it raises. The first row passes
// both an empty certificate and cptHashNone, and the expected text shows the hash check comes
// first.
TEST(SigningCertificateAttributeTest, Failures)
{
    EXPECT_EQ(CryptFailure([] { SigningCertificateAttribute(X509Certificate(), cptHashNone); }),
              (Failure{102, L"SigningCertificateAttribute - eHashAlg == CryptHash::cptHashNone"}));
    EXPECT_EQ(CryptFailure([] { SigningCertificateAttribute(X509Certificate(), cptHashSha256); }),
              (Failure{102, L"SigningCertificateAttribute - cert.GetX509() == NULL"}));
    EXPECT_EQ(CryptFailure([] { SigningCertificateAttribute(nullptr); }),
              (Failure{102, L"SigningCertificateAttribute - pAttr is null"}));
    EXPECT_EQ(CryptFailure([] { SigningCertificateAttribute().Decode({}); }),
              (Failure{102, L"SigningCertificateAttribute - attr is empty"}));
    // Another attribute type.
    const MimeTypeAttribute mime(L"text/plain");
    // A well-formed attribute of another type is rejected with code 109, not read as a signing
    // certificate.
    EXPECT_EQ(CryptFailure([&] { SigningCertificateAttribute().Decode(AttributeDer(mime.GetX509Attr())); }).code, 109);
}

// A copy takes the value and the identifiers but drops the source pointer, so it has nothing in a
// message to write back into.
TEST(SigningCertificateAttributeTest, CopyKeepsFieldsButNotTheSource)
{
    JexTestKit::TempDir dir;
    OpensslSigned theirs = SignWithOpenssl(dir, "sha256", SigningCertificateAttribute::kOidV2);
    ASSERT_NE(theirs.attr, nullptr);
    const SigningCertificateAttribute read(theirs.attr);
    const SigningCertificateAttribute copy(read);
    EXPECT_EQ(copy.GetSource(), nullptr);
    EXPECT_EQ(copy.GetValue(), read.GetValue());
    EXPECT_EQ(copy.GetCertificateIdentifiers().size(), 1u);
    EXPECT_EQ(CryptFailure([&] {
                  // A temporary copy is made because copy is const; like copy, it has no source,
                  // so UpdateSourceValue fails with pAttr=NULL.
                  SigningCertificateAttribute(copy).UpdateSourceValue({0x30, 0x00});
              }),
              (Failure{102, L"pAttr=NULL"}));
}

// ---- Signature policy ----

SignaturePolicy Policy(const std::string& uri, const std::wstring& notice)
{
    // The hash value is 32 filler bytes, which matches the SHA-256 length; BuildFailures shows
    // that a 20-byte value is refused under the same algorithm.
    SignaturePolicy policy;
    policy.SetOID("1.3.6.1.4.1.51871.9.1");
    policy.SetHashAlgorithmNID(NID_sha256);
    policy.SetHashValue(Bytes(32, 0xab));
    policy.SetURI(uri);
    policy.SetFieldOfApplication(notice);
    return policy;
}

// Number of elements of the SignaturePolicyId in the attribute's value.
int PolicyIdElements(const SignaturePolicyAttribute& attr)
{
    const Bytes value = attr.GetValue();
    const unsigned char* p = value.data();
    // The value is parsed as a generic SEQUENCE and its top-level elements are counted. If the
    // value is not a SEQUENCE, the count is -1.
    ASN1_SEQUENCE_ANY* seq = d2i_ASN1_SEQUENCE_ANY(nullptr, &p, static_cast<long>(value.size()));
    const int n = seq ? sk_ASN1_TYPE_num(seq) : -1;
    // pop_free accepts a null stack, so a failed parse needs no separate branch.
    sk_ASN1_TYPE_pop_free(seq, ASN1_TYPE_free);
    return n;
}

TEST(SignaturePolicyAttributeTest, BuiltAndReadBack)
{
    // Each row gives the URI and notice inputs, the number of qualifiers expected after reading
    // back, and the number of SignaturePolicyId elements expected.
    struct Case {
        std::string uri;
        std::wstring notice;
        size_t qualifiers;
        int elements;
    };
    // An empty notice leaves out the user notice qualifier. With neither a URI nor a notice there
    // are no qualifiers, and the SignaturePolicyId drops from 3 elements to 2. The non-ASCII
    // notice checks that wide text survives encoding and decoding.
    const Case cases[] = {
        {"http://policy.jex.example/p1.der", L"Podpis žádostí o certifikát", 2, 3},
        {"http://policy.jex.example/p1.der", L"", 1, 3},
        {"", L"", 0, 2},
    };
    for (const Case& c : cases) {
        // Each row has a different qualifier count, so tracing the count is enough to tell rows
        // apart.
        SCOPED_TRACE(c.qualifiers);
        const SignaturePolicyAttribute built(Policy(c.uri, c.notice));
        EXPECT_EQ(built.GetOid(), SignaturePolicyAttribute::kOid);
        EXPECT_EQ(PolicyIdElements(built), c.elements);

        SignaturePolicyAttribute read;
        read.Decode(AttributeDer(built.GetX509Attr()));
        EXPECT_EQ(read.GetPolicyOid(), "1.3.6.1.4.1.51871.9.1");
        EXPECT_EQ(read.GetHashAlgorithmNid(), NID_sha256);
        EXPECT_EQ(read.GetHashValue(), Bytes(32, 0xab));
        ASSERT_EQ(read.GetQualifiers().size(), c.qualifiers);
        if (c.qualifiers >= 1) {
            // When both qualifiers are present, the URI qualifier comes first and the user notice
            // second.
            EXPECT_EQ(read.GetQualifiers()[0].oid, SignaturePolicyAttribute::kOidSpUri);
            EXPECT_EQ(read.GetQualifiers()[0].spUri, c.uri);
        }
        if (c.qualifiers == 2) {
            EXPECT_EQ(read.GetQualifiers()[1].oid, SignaturePolicyAttribute::kOidSpUserNotice);
            EXPECT_EQ(read.GetQualifiers()[1].explicitText, c.notice);
            // A built notice carries no organization, so it reads back as an empty string.
            EXPECT_EQ(read.GetQualifiers()[1].noticeOrganization, L"");
        }
    }
}

TEST(SignaturePolicyAttributeTest, BuildFailures)
{
    SignaturePolicy noOid = Policy("", L"");
    noOid.SetOID("");
    SignaturePolicy noHash = Policy("", L"");
    noHash.SetHashValue({});
    SignaturePolicy noAlgorithm = Policy("", L"");
    noAlgorithm.SetHashAlgorithmNID(0);
    SignaturePolicy shortHash = Policy("", L"");
    shortHash.SetHashValue(Bytes(20, 1));
    // An empty OID and an empty hash are refused with their own messages. A hash algorithm NID of
    // 0 gives code 113. A 20-byte value under SHA-256 gives code 102.
    EXPECT_EQ(CryptFailure([&] { SignaturePolicyAttribute{noOid}; }),
              (Failure{102, L"CreateSignaturePolicy - szPolicyId is empty"}));
    EXPECT_EQ(CryptFailure([&] { SignaturePolicyAttribute{noHash}; }),
              (Failure{102, L"CreateSignaturePolicy - aHashValue is empty"}));
    EXPECT_EQ(CryptFailure([&] { SignaturePolicyAttribute{noAlgorithm}; }).code, 113);
    EXPECT_EQ(CryptFailure([&] { SignaturePolicyAttribute{shortHash}; }).code, 102);
    // A longer value gives its first bytes.
    SignaturePolicy longHash = Policy("", L"");
    Bytes longValue(32, 0x11);
    longValue.push_back(0x99);
    longHash.SetHashValue(longValue);
    SignaturePolicyAttribute read;
    read.Decode(AttributeDer(SignaturePolicyAttribute(longHash).GetX509Attr()));
    // A 33-byte value goes in, and only its first 32 bytes, the SHA-256 length, come back.
    EXPECT_EQ(read.GetHashValue(), Bytes(32, 0x11));
}

// This is the start of an asn1parse -genconf configuration for an Attribute SEQUENCE under the
// signature policy OID. Each test appends its own [vals] section to fill the SET.
const char* kPolicyAttributeHead = R"(asn1=SEQUENCE:attr
[attr]
type=OID:1.2.840.113549.1.9.16.2.15
values=SET:vals
)";

// Sections of a SignaturePolicyId: an OID, a SHA-256 hash of 32 bytes, and two qualifiers. The
// first is a user notice whose [notice] and [ref] sections each test supplies; the second has an
// OID the library does not know, followed by an integer. genconf resolves sections by name, so
// their order does not matter.
const char* kPolicyIdBody = R"(
[spid]
id=OID:1.2.3.4.5
hash=SEQUENCE:hash
quals=SEQUENCE:quals
[hash]
alg=SEQUENCE:alg
val=FORMAT:HEX,OCTETSTRING:000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f
[alg]
oid=OID:sha256
[quals]
q1=SEQUENCE:q1
q2=SEQUENCE:q2
[q2]
id=OID:1.2.3.9
other=INTEGER:7
[q1]
id=OID:1.2.840.113549.1.9.16.5.2
notice=SEQUENCE:notice
[nums]
n1=INTEGER:1
)";

// Each row writes the notice text and the organization in a different ASN.1 string type, and every
// row must read back as the same wide text. FORMAT:UTF8 tells genconf that the input is UTF-8 to
// convert into the named type.
TEST(SignaturePolicyAttributeTest, UserNoticeTextByItsStringType)
{
    struct Case {
        const char* text;
        const char* organization;
        std::wstring expectedText;
        std::wstring expectedOrganization;
    };
    const Case cases[] = {
        {"FORMAT:UTF8,BMPSTRING:Příliš žluťoučký kůň", "FORMAT:UTF8,UTF8String:Jex Úřad", L"Příliš žluťoučký kůň",
         L"Jex Úřad"},
        {"UTF8String:plain", "VISIBLESTRING:Jex", L"plain", L"Jex"},
        {"IA5STRING:ia5 text", "FORMAT:UTF8,BMPSTRING:Česká", L"ia5 text", L"Česká"},
        {"VISIBLESTRING:visible", "IA5STRING:org", L"visible", L"org"},
    };
    JexTestKit::TempDir dir;
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        // The configuration is put together as: the head, [vals] pointing at spid, the body, then
        // [ref] with the row's organization and the notice numbers, and [notice] holding the
        // reference and the row's text.
        const std::string config = std::string(kPolicyAttributeHead) + "[vals]\nv=SEQUENCE:spid\n" + kPolicyIdBody +
                                   "[ref]\norg=" + c.organization +
                                   "\nnums=SEQUENCE:nums\n[notice]\nref=SEQUENCE:ref\ntext=" + c.text + "\n";
        // A new file name for each row keeps the rows from overwriting each other's output in the
        // shared directory.
        const Bytes der = GenConf(dir, "policy" + std::to_string(n++), config);
        ASSERT_FALSE(der.empty());
        SignaturePolicyAttribute read;
        read.Decode(der);
        EXPECT_EQ(read.GetPolicyOid(), "1.2.3.4.5");
        ASSERT_EQ(read.GetQualifiers().size(), 2u);
        EXPECT_EQ(read.GetQualifiers()[0].explicitText, c.expectedText);
        EXPECT_EQ(read.GetQualifiers()[0].noticeOrganization, c.expectedOrganization);
        // An unknown qualifier keeps only its OID.
        EXPECT_EQ(read.GetQualifiers()[1].oid, "1.2.3.9");
        EXPECT_TRUE(read.GetQualifiers()[1].explicitText.empty());
        EXPECT_TRUE(read.GetQualifiers()[1].spUri.empty());
    }
}

TEST(SignaturePolicyAttributeTest, ImpliedPolicyAndWrongShapesAre109)
{
    JexTestKit::TempDir dir;
    // The implied policy is a NULL value. It is refused like an OCTET STRING or two stray bytes:
    // code 109 with an empty message.
    const Bytes implied = GenConf(dir, "implied", std::string(kPolicyAttributeHead) + "[vals]\nv=NULL\n");
    const Bytes octets = GenConf(dir, "octets", std::string(kPolicyAttributeHead) + "[vals]\nv=OCTETSTRING:abc\n");
    ASSERT_FALSE(implied.empty());
    ASSERT_FALSE(octets.empty());
    EXPECT_EQ(CryptFailure([&] { SignaturePolicyAttribute().Decode(implied); }), (Failure{109, L""}));
    EXPECT_EQ(CryptFailure([&] { SignaturePolicyAttribute().Decode(octets); }), (Failure{109, L""}));
    EXPECT_EQ(CryptFailure([] { SignaturePolicyAttribute().Decode({0x01, 0x02}); }), (Failure{109, L""}));
    EXPECT_EQ(CryptFailure([] { SignaturePolicyAttribute(nullptr); }),
              (Failure{102, L"SignaturePolicyAttribute - pAttr is null"}));
}

// ---- Mime type ----

TEST(MimeTypeAttributeTest, BuiltAsUtf8StringAndReadBack)
{
    const MimeTypeAttribute built(L"application/vnd.jex+xml");
    const ASN1_TYPE* value = X509_ATTRIBUTE_get0_type(built.GetX509Attr(), 0);
    ASSERT_NE(value, nullptr);
    // The mime type is stored as a bare UTF8String, not wrapped in a SEQUENCE.
    EXPECT_EQ(value->type, V_ASN1_UTF8STRING);
    // GetValue wants a SEQUENCE.
    EXPECT_EQ(CryptFailure([&] { built.GetValue(); }).code, 109);

    MimeTypeAttribute read;
    read.Decode(AttributeDer(built.GetX509Attr()));
    EXPECT_EQ(read.GetMimeType(), L"application/vnd.jex+xml");
    // The OID is checked on the decoded copy, which shows that Decode sets it too.
    EXPECT_EQ(read.GetOid(), "0.4.0.1733.2.1");

    // An empty string gives code 108 and a null pointer gives code 102, each with its own message.
    EXPECT_EQ(CryptFailure([] { MimeTypeAttribute(L""); }), (Failure{108, L""}));
    EXPECT_EQ(CryptFailure([] { MimeTypeAttribute(static_cast<const wchar_t*>(nullptr)); }),
              (Failure{102, L"MimeTypeAttribute - pwszMimeType is null"}));
    EXPECT_EQ(CryptFailure([] { MimeTypeAttribute().Decode({}); }),
              (Failure{102, L"MimeTypeAttribute - attr is empty"}));
}

TEST(MimeTypeAttributeTest, ValueOfAnotherTypeReadsAsEmpty)
{
    JexTestKit::TempDir dir;
    // The right OID holding an IA5String decodes without any failure, but the mime type stays
    // empty.
    const Bytes der = GenConf(dir, "mime",
                              "asn1=SEQUENCE:attr\n[attr]\ntype=OID:0.4.0.1733.2.1\nvalues=SET:vals\n"
                              "[vals]\nv=IA5STRING:text/plain\n");
    MimeTypeAttribute read;
    read.Decode(der);
    EXPECT_TRUE(read.GetMimeType().empty());
}

// ---- Content hints ----

std::string ContentHintConfig(const std::string& valueFields)
{
    // Wraps the given fields into a content-hints attribute whose single value is the SEQUENCE
    // [hint]. In the rows below, key d becomes the description and key t the content type.
    return "asn1=SEQUENCE:attr\n[attr]\ntype=OID:1.2.840.113549.1.9.16.2.4\nvalues=SET:vals\n[vals]\nv=SEQUENCE:hint\n"
           "[hint]\n" +
           valueFields;
}

TEST(ContentHintAttributeTest, ReadsDescriptionTypeAndMimeType)
{
    struct Case {
        std::string fields;
        std::wstring description;
        std::wstring contentType;
        std::wstring mimeType;
    };
    // The mime type is taken only when the description starts with "Content-Type:" followed by
    // spaces or a tab and the content type is 1.2.840.113549.1.7.1. Anything after ';' is dropped,
    // so "Content-Type:  text/plain; charset=utf-8" gives "text/plain". Another content type (row
    // three) or a free-form description (row four) leaves the mime type empty.
    const Case cases[] = {
        {"d=UTF8String:Content-Type:  text/plain; charset=utf-8\nt=OID:1.2.840.113549.1.7.1\n",
         L"Content-Type:  text/plain; charset=utf-8", L"1.2.840.113549.1.7.1", L"text/plain"},
        {"d=UTF8String:Content-Type:\tapplication/pdf\nt=OID:1.2.840.113549.1.7.1\n", L"Content-Type:\tapplication/pdf",
         L"1.2.840.113549.1.7.1", L"application/pdf"},
        {"d=UTF8String:Content-Type:  text/plain\nt=OID:1.2.840.113549.1.9.16.1.4\n", L"Content-Type:  text/plain",
         L"1.2.840.113549.1.9.16.1.4", L""},
        {"d=FORMAT:UTF8,UTF8String:Smlouva č. 5\nt=OID:1.2.840.113549.1.7.1\n", L"Smlouva č. 5",
         L"1.2.840.113549.1.7.1", L""},
    };
    JexTestKit::TempDir dir;
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.fields);
        const Bytes der = GenConf(dir, "hint" + std::to_string(n++), ContentHintConfig(c.fields));
        ASSERT_FALSE(der.empty());
        ContentHintAttribute read;
        read.Decode(der);
        EXPECT_EQ(read.GetContentDescription(), c.description);
        EXPECT_EQ(read.GetContentType(), c.contentType);
        EXPECT_EQ(read.GetMimeType(), c.mimeType);
        // A decoded content hint reports itself as a signed attribute.
        EXPECT_TRUE(read.IsSigned());
    }
}

TEST(ContentHintAttributeTest, MalformedHints)
{
    struct Case {
        std::string config;
        int code;
    };
    // A missing description, an IA5String description or a third element gives code 101. A value
    // that is not a SEQUENCE, or the same shape under another OID, gives code 109.
    const Case cases[] = {
        // No description (optional in RFC 2634, required here).
        {ContentHintConfig("t=OID:1.2.840.113549.1.7.1\n"), 101},
        {ContentHintConfig("d=IA5STRING:text\nt=OID:1.2.840.113549.1.7.1\n"), 101},
        {ContentHintConfig("d=UTF8String:text\nt=OID:1.2.840.113549.1.7.1\nx=INTEGER:1\n"), 101},
        {"asn1=SEQUENCE:attr\n[attr]\ntype=OID:1.2.840.113549.1.9.16.2.4\nvalues=SET:vals\n[vals]\nv=OCTETSTRING:ab\n",
         109},
        {"asn1=SEQUENCE:attr\n[attr]\ntype=OID:1.2.840.113549.1.9.16.2.5\nvalues=SET:vals\n[vals]\nv=SEQUENCE:hint\n"
         "[hint]\nd=UTF8String:x\nt=OID:1.2.840.113549.1.7.1\n",
         109},
    };
    JexTestKit::TempDir dir;
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.config);
        const Bytes der = GenConf(dir, "bad" + std::to_string(n++), c.config);
        ASSERT_FALSE(der.empty());
        // Every row must fail with an empty message as well as the expected code.
        EXPECT_EQ(CryptFailure([&] { ContentHintAttribute().Decode(der); }), (Failure{c.code, L""}));
    }
    EXPECT_EQ(CryptFailure([] { ContentHintAttribute(nullptr); }),
              (Failure{102, L"ContentHintAttribute - pAttr is null"}));
}

}  // namespace

namespace {

TEST(SigningCertificateAttributeTest, ReadsIdentifiersOfAForeignAttribute)
{
    // Two ESSCertIDv2: SHA-384 with a serial beyond 32 bits, and one without
    // issuerSerial.
    const std::string config = R"(asn1=SEQUENCE:attr
[attr]
type=OID:1.2.840.113549.1.9.16.2.47
values=SET:vals
[vals]
v=SEQUENCE:sc
[sc]
certs=SEQUENCE:certs
[certs]
c1=SEQUENCE:c1
c2=SEQUENCE:c2
[c1]
alg=SEQUENCE:alg
hash=FORMAT:HEX,OCTETSTRING:0102
is=SEQUENCE:is
[alg]
oid=OID:sha384
[is]
names=SEQUENCE:names
serial=INTEGER:0x0123456789ABCDEF01
[names]
n1=EXPLICIT:4C,SEQUENCE:dn
[dn]
rdn=SET:rdn
[rdn]
cn=SEQUENCE:cn
[cn]
oid=OID:commonName
v=UTF8String:Jex CA
[c2]
hash=FORMAT:HEX,OCTETSTRING:0304
)";
    JexTestKit::TempDir dir;
    // The first identifier's issuerSerial holds one general name, a directory name with a single
    // common name, and a serial too wide for 64 bits. The second identifier has only a hash.
    const Bytes der = GenConf(dir, "scv2", config);
    ASSERT_FALSE(der.empty());
    SigningCertificateAttribute read;
    read.Decode(der);
    ASSERT_EQ(read.GetCertificateIdentifiers().size(), 2u);
    const CertificateIdentifier& first = read.GetCertificateIdentifiers()[0];
    // The algorithm name keeps its read spelling; the second entry names no algorithm and reports
    // "SHA256".
    EXPECT_EQ(first.GetHashAlgorithm(), "sha384");
    EXPECT_EQ(first.GetHashValue(), (Bytes{0x01, 0x02}));
    ASSERT_NE(first.GetSerialNumber(), nullptr);
    // The oversized serial still gives a non-null pointer, but its value reads back as -1.
    EXPECT_EQ(*first.GetSerialNumber(), -1);
    const CertificateIdentifier& second = read.GetCertificateIdentifiers()[1];
    EXPECT_EQ(second.GetHashAlgorithm(), "SHA256");
    // With no issuerSerial, the serial number pointer is null.
    EXPECT_EQ(second.GetSerialNumber(), nullptr);
}

}  // namespace
