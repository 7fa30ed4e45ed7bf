// CAdES message coding: unsigned attributes stored out of DER order stay in
// that order through encode, decode and encode again (checked with OpenSSL's
// own decoder and "openssl cms -verify"), with one and two signers; BER input
// from "openssl cms -sign -stream"; enveloped data; signed attributes with
// their [0] tag.
#include "crypt/src/cades/CadesStructures.h"

#include "crypt/src/tests/CadesTestUtil.h"
#include "testkit/DerHeaders.h"

#include <gtest/gtest.h>

#include <algorithm>

#include <openssl/err.h>
#include <openssl/objects.h>

namespace {

using namespace JexCrypt2Lib;
using namespace CadesTest;
using JexTestKit::Kit;

// Certificates, keys and the chain file for the openssl commands all come from this shared kit
// instance.
const Kit& K()
{
    return Kit::Instance();
}

// Attribute types used only as unsigned attributes. Their values come from AddUnsigned, and what
// matters to the tests is the order the types appear in.
constexpr const char* kSigTst = "1.2.840.113549.1.9.16.2.14";
constexpr const char* kCertRefs = "1.2.840.113549.1.9.16.2.21";
constexpr const char* kAtsV2 = "1.2.840.113549.1.9.16.2.48";

// The full path of a kit file, for use on the openssl command line.
std::string KitFile(const std::string& name)
{
    return K().Path(name).string();
}

// Rewrites data.txt on every call, so each command signs or encrypts the same content. It then
// appends the input, DER output form and output path, followed by trailing, which is where cms
// -encrypt takes its recipient certificate. On a non-zero exit it records a failure with the
// command's output and returns empty bytes, which callers catch through their empty or decode
// checks.
Bytes Openssl(const JexTestKit::TempDir& dir, std::vector<std::string> args, const std::string& outName,
              const std::vector<std::string>& trailing = {})
{
    dir.Write("data.txt", "Jex CAdES message content\n");
    args.insert(args.end(), {"-in", dir.File("data.txt"), "-outform", "DER", "-out", dir.File(outName)});
    args.insert(args.end(), trailing.begin(), trailing.end());
    std::string out;
    if (JexTestKit::RunOpenssl(args, &out) != 0) {
        ADD_FAILURE() << out;
        return {};
    }
    return ReadBytes(dir.File(outName));
}

Bytes SignedMessage(const JexTestKit::TempDir& dir, const std::vector<std::string>& extra = {})
{
    // -nodetach puts the content inside the message. Options in extra come after the first signer,
    // so another -signer/-inkey pair adds a second SignerInfo.
    std::vector<std::string> args = {"cms",
                                     "-sign",
                                     "-cades",
                                     "-md",
                                     "sha256",
                                     "-binary",
                                     "-nodetach",
                                     "-signer",
                                     KitFile("leaf_rsa.crt.pem"),
                                     "-inkey",
                                     KitFile("leaf_rsa.key.pem")};
    args.insert(args.end(), extra.begin(), extra.end());
    return Openssl(dir, args, "signed.der");
}

// Writes the bytes to a file and runs "openssl cms -verify" against the kit chain. "-purpose any"
// keeps the leaf's key usage out of the result. A failure is recorded with openssl's output.
bool VerifiesWithOpenssl(const JexTestKit::TempDir& dir, const Bytes& der)
{
    WriteBytes(dir.File("check.der"), der);
    std::string out;
    const int rc =
        JexTestKit::RunOpenssl({"cms", "-verify", "-binary", "-inform", "DER", "-in", dir.File("check.der"), "-CAfile",
                                KitFile("chain.pem"), "-purpose", "any", "-out", dir.File("content.out")},
                               &out);
    if (rc != 0)
        ADD_FAILURE() << out;
    return rc == 0;
}

// Returns the i-th signer in the stored SET order. With two -signer options, that order is not
// assumed to follow the command line.
CMS_SignerInfo* Signer(CMS_ContentInfo* cms, int i)
{
    return sk_CMS_SignerInfo_value(CMS_get0_SignerInfos(cms), i);
}

// A SEQUENCE value of the given total size: 30 len 04 len' 00...
void AddUnsigned(CMS_SignerInfo* si, const char* oid, int size, unsigned char fill)
{
    // For example, a size of 12 gives 30 0a 04 08 followed by eight fill bytes. All sizes used
    // here stay below 128, so one length octet is enough, and a size of at least 4 is needed. A
    // failing ASSERT_EQ returns only from this helper.
    Bytes value(static_cast<size_t>(size), fill);
    value[0] = 0x30;
    value[1] = static_cast<unsigned char>(size - 2);
    value[2] = 0x04;
    value[3] = static_cast<unsigned char>(size - 4);
    ASSERT_EQ(CMS_unsigned_add1_attr_by_txt(si, oid, V_ASN1_SEQUENCE, value.data(), size), 1);
}

std::vector<std::string> UnsignedOids(CMS_SignerInfo* si)
{
    // Lists the OIDs in dotted numeric form (flag 1), in the order the decoded SET holds them.
    std::vector<std::string> oids;
    for (int i = 0; i < CMS_unsigned_get_attr_count(si); ++i) {
        char text[80];
        OBJ_obj2txt(text, sizeof(text), X509_ATTRIBUTE_get0_object(CMS_unsigned_get_attr(si, i)), 1);
        oids.push_back(text);
    }
    return oids;
}

// Uses the library's CAdES encoder, which writes the unsigned attributes in their stored order. A
// length of zero or less gives empty bytes.
Bytes Encode(const CMS_ContentInfo* cms)
{
    unsigned char* der = nullptr;
    const int len = i2d_CADES_ContentInfo(cms, &der);
    Bytes out(der, der + (len > 0 ? len : 0));
    OPENSSL_free(der);
    return out;
}

// Uses OpenSSL's own encoder, which sorts the SET OF into DER order. It serves as the contrast for
// the library's encoder.
Bytes EncodeWithOpenssl(const CMS_ContentInfo* cms)
{
    unsigned char* der = nullptr;
    const int len = i2d_CMS_ContentInfo(cms, &der);
    Bytes out(der, der + (len > 0 ? len : 0));
    OPENSSL_free(der);
    return out;
}

// Decodes with the library's CAdES decoder. The CmsPtr is empty when decoding fails.
CmsPtr Decode(const Bytes& der)
{
    const unsigned char* p = der.data();
    return CmsPtr(d2i_CADES_ContentInfo(nullptr, &p, static_cast<long>(der.size())));
}

TEST(CadesStructuresTest, UnsignedAttributesKeepTheirStoredOrder)
{
    JexTestKit::TempDir dir;
    CmsPtr cms = Decode(SignedMessage(dir));
    ASSERT_TRUE(cms);
    // Longest first: DER sorting of the SET OF would reverse them.
    CMS_SignerInfo* si = Signer(cms.get(), 0);
    // The values differ in size and fill byte, so a DER sort would have to reorder them.
    AddUnsigned(si, kSigTst, 60, 0x11);
    AddUnsigned(si, kCertRefs, 40, 0x22);
    AddUnsigned(si, kAtsV2, 12, 0x33);
    const std::vector<std::string> stored = {kSigTst, kCertRefs, kAtsV2};

    // The two encoders hold the same elements in another order: equal size, different bytes.
    const Bytes ours = Encode(cms.get());
    ASSERT_FALSE(ours.empty());
    const Bytes sorted = EncodeWithOpenssl(cms.get());
    EXPECT_EQ(ours.size(), sorted.size());
    EXPECT_NE(ours, sorted);

    // OpenSSL's own decoder sees them in the stored order.
    CmsPtr plain = DecodeCms(ours);
    ASSERT_TRUE(plain);
    EXPECT_EQ(UnsignedOids(Signer(plain.get(), 0)), stored);
    CmsPtr fromSorted = DecodeCms(sorted);
    // Reading back OpenSSL's sorted encoding gives the stored order reversed.
    EXPECT_EQ(UnsignedOids(Signer(fromSorted.get(), 0)), (std::vector<std::string>{kAtsV2, kCertRefs, kSigTst}));

    // Decoding and encoding again changes no byte.
    CmsPtr again = Decode(ours);
    ASSERT_TRUE(again);
    EXPECT_EQ(Encode(again.get()), ours);
    // The signature still verifies, because unsigned attributes lie outside what the signature
    // covers.
    EXPECT_TRUE(VerifiesWithOpenssl(dir, ours));

    // Adding one more keeps it behind the others.
    AddUnsigned(Signer(again.get(), 0), kSigTst, 100, 0x44);
    CmsPtr third = DecodeCms(Encode(again.get()));
    EXPECT_EQ(UnsignedOids(Signer(third.get(), 0)), (std::vector<std::string>{kSigTst, kCertRefs, kAtsV2, kSigTst}));
}

TEST(CadesStructuresTest, EachOfTwoSignersKeepsItsOwnOrder)
{
    JexTestKit::TempDir dir;
    CmsPtr cms =
        Decode(SignedMessage(dir, {"-signer", KitFile("leaf_p256.crt.pem"), "-inkey", KitFile("leaf_p256.key.pem")}));
    ASSERT_TRUE(cms);
    ASSERT_EQ(sk_CMS_SignerInfo_num(CMS_get0_SignerInfos(cms.get())), 2);
    // CMS_SignerInfo_cert_cmp returns 0 on a match. This picks out the RSA signer whichever
    // position the SET gives it.
    const int rsaIndex = CMS_SignerInfo_cert_cmp(Signer(cms.get(), 0), K().Cert("leaf_rsa")) == 0 ? 0 : 1;
    CMS_SignerInfo* rsaSigner = Signer(cms.get(), rsaIndex);
    CMS_SignerInfo* ecSigner = Signer(cms.get(), 1 - rsaIndex);
    AddUnsigned(rsaSigner, kSigTst, 50, 0x01);
    AddUnsigned(rsaSigner, kAtsV2, 20, 0x02);
    AddUnsigned(ecSigner, kCertRefs, 70, 0x03);
    AddUnsigned(ecSigner, kSigTst, 30, 0x04);
    AddUnsigned(ecSigner, kAtsV2, 10, 0x05);

    const Bytes ours = Encode(cms.get());
    CmsPtr decoded = DecodeCms(ours);
    ASSERT_TRUE(decoded);
    // Signers are matched by their certificates, whatever order the SET has.
    for (int i = 0; i < 2; ++i) {
        CMS_SignerInfo* si = Signer(decoded.get(), i);
        const bool rsa = CMS_SignerInfo_cert_cmp(si, K().Cert("leaf_rsa")) == 0;
        const std::vector<std::string> expected =
            rsa ? std::vector<std::string>{kSigTst, kAtsV2} : std::vector<std::string>{kCertRefs, kSigTst, kAtsV2};
        EXPECT_EQ(UnsignedOids(si), expected);
    }
    CmsPtr again = Decode(ours);
    EXPECT_EQ(Encode(again.get()), ours);
    EXPECT_TRUE(VerifiesWithOpenssl(dir, ours));
}

TEST(CadesStructuresTest, BerInputEncodesInDefiniteLengths)
{
    JexTestKit::TempDir dir;
    const Bytes ber = SignedMessage(dir, {"-stream"});
    ASSERT_GT(ber.size(), 2u);
    ASSERT_EQ(ber[1], 0x80);  // indefinite length
    std::vector<cades::SignerInfoDer> parts;
    // Input with indefinite lengths is refused by the signer walk.
    EXPECT_FALSE(cades::ReadSignerInfos(ber.data(), ber.size(), parts));

    CmsPtr cms = Decode(ber);
    ASSERT_TRUE(cms);
    const Bytes der = Encode(cms.get());
    ASSERT_FALSE(der.empty());
    // Re-encoding gives a definite length after the outer tag, which the walk then reads. A second
    // decode and encode gives the same bytes.
    EXPECT_NE(der[1], 0x80);
    EXPECT_TRUE(cades::ReadSignerInfos(der.data(), der.size(), parts));
    EXPECT_EQ(parts.size(), 1u);
    EXPECT_EQ(Encode(Decode(der).get()), der);
    EXPECT_TRUE(VerifiesWithOpenssl(dir, der));
}

TEST(CadesStructuresTest, EnvelopedDataDecodesAndEncodesAsItIs)
{
    JexTestKit::TempDir dir;
    const Bytes enveloped = Openssl(dir, {"cms", "-encrypt", "-aes256"}, "env.der", {KitFile("leaf_rsa.crt.pem")});
    ASSERT_FALSE(enveloped.empty());
    CmsPtr cms = Decode(enveloped);
    ASSERT_TRUE(cms);
    EXPECT_EQ(OBJ_obj2nid(CMS_get0_type(cms.get())), NID_pkcs7_enveloped);
    const Bytes again = Encode(cms.get());
    // For enveloped data, the library's encoder writes the same bytes as OpenSSL's, and the walk
    // finds no signer set.
    EXPECT_EQ(again, EncodeWithOpenssl(cms.get()));
    std::vector<cades::SignerInfoDer> parts;
    EXPECT_FALSE(cades::ReadSignerInfos(again.data(), again.size(), parts));
}

TEST(CadesStructuresTest, EncoderFollowsTheI2dContract)
{
    JexTestKit::TempDir dir;
    CmsPtr cms = Decode(SignedMessage(dir));
    ASSERT_TRUE(cms);
    AddUnsigned(Signer(cms.get(), 0), kSigTst, 30, 0x01);
    AddUnsigned(Signer(cms.get(), 0), kCertRefs, 10, 0x02);
    const Bytes expected = Encode(cms.get());
    // With a null output pointer, the encoder only returns the length it would write.
    EXPECT_EQ(i2d_CADES_ContentInfo(cms.get(), nullptr), static_cast<int>(expected.size()));
    // Four 0xee bytes past the expected end show whether the encoder writes beyond its length. The
    // output pointer has to advance by exactly that length.
    Bytes buffer(expected.size() + 4, 0xee);
    unsigned char* p = buffer.data();
    EXPECT_EQ(i2d_CADES_ContentInfo(cms.get(), &p), static_cast<int>(expected.size()));
    EXPECT_EQ(p, buffer.data() + expected.size());
    EXPECT_TRUE(std::equal(expected.begin(), expected.end(), buffer.begin()));
    // Without an object there is no length to give, so the result is zero or less.
    EXPECT_LE(i2d_CADES_ContentInfo(nullptr, nullptr), 0);
    const unsigned char junk[] = {0x30, 0x03, 0x02, 0x01, 0x01};
    const unsigned char* in = junk;
    // An outer SEQUENCE holding a single INTEGER is no ContentInfo, so decoding returns null.
    EXPECT_EQ(d2i_CADES_ContentInfo(nullptr, &in, sizeof(junk)), nullptr);
}

TEST(CadesStructuresTest, SignedAttributesWithTheirTag)
{
    JexTestKit::TempDir dir;
    const Bytes der = SignedMessage(dir);
    CmsPtr cms = Decode(der);
    ASSERT_TRUE(cms);
    std::vector<cades::SignerInfoDer> parts;
    ASSERT_TRUE(cades::ReadSignerInfos(der.data(), der.size(), parts));
    ASSERT_EQ(parts.size(), 1u);
    ASSERT_TRUE(parts[0].signedAttrs.present);
    // The signed attributes exactly as the message holds them, header included, taken from the
    // offset and length the walk reports.
    const Bytes inMessage(der.begin() + static_cast<long>(parts[0].signedAttrs.offset),
                          der.begin() + static_cast<long>(parts[0].signedAttrs.offset + parts[0].signedAttrs.length));
    const Bytes encoded = cades::EncodeSignedAttributes(Signer(cms.get(), 0));
    ASSERT_FALSE(encoded.empty());
    // The encoding carries the [0] tag used inside SignerInfo, not the SET tag, and must equal the
    // bytes in the message.
    EXPECT_EQ(encoded[0], 0xa0);
    EXPECT_EQ(encoded, inMessage);
    // openssl adds no unsigned attributes to this message, and the walk reports none.
    EXPECT_FALSE(parts[0].unsignedAttrs.present);

    // A signer without signed attributes has none to encode.
    JexTestKit::TempDir plainDir;
    // With -noattr, the signer has no signed attributes, so the encoder returns empty bytes.
    CmsPtr noAttrs = Decode(Openssl(plainDir,
                                    {"cms", "-sign", "-noattr", "-binary", "-nodetach", "-signer",
                                     KitFile("leaf_rsa.crt.pem"), "-inkey", KitFile("leaf_rsa.key.pem")},
                                    "noattr.der"));
    ASSERT_TRUE(noAttrs);
    EXPECT_TRUE(cades::EncodeSignedAttributes(Signer(noAttrs.get(), 0)).empty());
}

}  // namespace

namespace {

// A message read with decoded certificates given reads as d2i would read
// it, sharing the given certificates; anything in the certificate set that
// is not one of them, or bytes that are no definite-length signed data,
// leave the decoding to the caller.
TEST(CadesStructuresTest, DecodeSharingCertificatesOnlyForTheGivenCertificates)
{
    JexTestKit::TempDir dir;
    X509* leaf = K().Cert("leaf_rsa");
    X509* inter = K().Cert("inter");
    const Bytes enveloped = Openssl(dir, {"cms", "-encrypt", "-aes256"}, "env.der", {KitFile("leaf_rsa.crt.pem")});
    struct Case {
        const char* name;
        Bytes der;
        std::vector<X509*> given;
        bool shared;
    };
    // A shared decode is returned only when every certificate in the message's set is among those
    // given. A missing intermediate, a different certificate, no certificate set, streamed BER,
    // enveloped data and junk each return null.
    const std::vector<Case> cases = {
        {"signer's certificate", SignedMessage(dir), {leaf}, true},
        {"signer's and intermediate", SignedMessage(dir, {"-certfile", KitFile("inter.crt.pem")}), {inter, leaf}, true},
        {"intermediate not given", SignedMessage(dir, {"-certfile", KitFile("inter.crt.pem")}), {leaf}, false},
        {"another certificate given", SignedMessage(dir), {K().Cert("root")}, false},
        {"no certificate set", SignedMessage(dir, {"-nocerts"}), {leaf}, false},
        {"indefinite lengths", SignedMessage(dir, {"-stream"}), {leaf}, false},
        {"enveloped data", enveloped, {leaf}, false},
        {"not a message", Bytes{0x30, 0x03, 0x02, 0x01, 0x01}, {leaf}, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_FALSE(c.der.empty());
        // The error queue is cleared first, so the check at the end shows that a successful shared
        // decode leaves no OpenSSL error behind.
        ERR_clear_error();
        const cades::CmsPtr shared = cades::DecodeSharingCertificates(c.der, c.given);
        ASSERT_EQ(shared != nullptr, c.shared);
        if (!shared)
            continue;
        // The shared decode must encode to the same bytes as a plain decode of the same input.
        EXPECT_EQ(Encode(shared.get()), Encode(Decode(c.der).get()));
        STACK_OF(X509)* certs = CMS_get1_certs(shared.get());
        // Compares by pointer: each certificate in the decoded set must be one of the given X509
        // objects themselves.
        for (int i = 0; i < sk_X509_num(certs); ++i)
            EXPECT_NE(std::find(c.given.begin(), c.given.end(), sk_X509_value(certs, i)), c.given.end()) << i;
        EXPECT_EQ(sk_X509_num(certs), static_cast<int>(c.given.size()));
        // CMS_get1_certs returns its own references, so popping and freeing them releases only
        // those references.
        sk_X509_pop_free(certs, X509_free);
        EXPECT_EQ(ERR_peek_error(), 0u);
    }
}

}  // namespace

namespace {

// Copies the whole element, header included, from its offset over its length.
Bytes Slice(const Bytes& der, const cades::DerElement& element)
{
    return Bytes(der.begin() + static_cast<long>(element.offset),
                 der.begin() + static_cast<long>(element.offset + element.length));
}

// The fields made from a signer are the bytes the message encoder writes
// for them: signers named by issuer and serial number or by key identifier,
// and a signature algorithm with parameters (RSASSA-PSS).
TEST(CadesStructuresTest, SignerInfoFieldsAsTheMessageEncodesThem)
{
    JexTestKit::TempDir dir;
    struct Case {
        const char* name;
        std::vector<std::string> options;
    };
    const Case cases[] = {
        {"issuer and serial number", {}},
        {"key identifier", {"-keyid"}},
        {"RSASSA-PSS", {"-keyopt", "rsa_padding_mode:pss"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Bytes der = SignedMessage(dir, c.options);
        CmsPtr cms = Decode(der);
        ASSERT_TRUE(cms);
        std::vector<cades::SignerInfoDer> parts;
        ASSERT_TRUE(cades::ReadSignerInfos(der.data(), der.size(), parts));
        ASSERT_EQ(parts.size(), 1u);
        const cades::SignerInfoDer& part = parts[0];
        // The version's content is expected to be one octet, and its value is passed on so the
        // fields are encoded with the message's own version.
        ASSERT_EQ(part.version.contentLength, 1u);
        const long version = der[part.version.contentOffset];
        const cades::SignerInfoFields fields = cades::EncodeSignerInfoFields(Signer(cms.get(), 0), version);
        // Each field made from the decoded signer must equal its slice of the message, byte for
        // byte.
        EXPECT_EQ(fields.version, Slice(der, part.version));
        EXPECT_EQ(fields.sid, Slice(der, part.sid));
        EXPECT_EQ(fields.digestAlgorithm, Slice(der, part.digestAlgorithm));
        EXPECT_EQ(fields.signatureAlgorithm, Slice(der, part.signatureAlgorithm));
        EXPECT_EQ(fields.signature, Slice(der, part.signature));
    }
    // A null signer yields an empty sid.
    EXPECT_TRUE(cades::EncodeSignerInfoFields(nullptr, 1).sid.empty());
}

// The signer walk's headers: each form in the SignerInfo's version (a field
// whose tag is not checked) and in its unsigned attributes (the last field),
// read into the same parts as long as the form is one the walk takes.
TEST(CadesStructuresTest, SignerInfoHeadersInEveryForm)
{
    using JexTestKit::DerElement;
    using JexTestKit::DerHeader;
    using JexTestKit::DerJoin;
    // Builds a TLV with a short header. Only the field under test gets the header form from the
    // case.
    const auto tlv = [](unsigned char tag, const Bytes& content) { return DerElement(tag, content, DerHeader::Short); };
    const Bytes sid = tlv(0x30, tlv(0x02, {0x05}));
    const Bytes algorithm = tlv(0x30, tlv(0x06, {0x2a, 0x03}));
    const Bytes signature = tlv(0x04, {0xAA, 0xBB, 0xCC});
    const Bytes attributes = tlv(0x30, tlv(0x06, {0x2a, 0x04}));
    // Wraps a SignerInfo in a minimal ContentInfo and SignedData: version 1, an empty digest
    // algorithm SET, an encapsulated content info without content, and a signer SET holding just
    // this signer.
    const auto message = [&](const Bytes& signer) {
        const Bytes oid = {0x06, 0x09, 0x2a, 0x86, 0x48, 0x86, 0xf7, 0x0d, 0x01, 0x07, 0x02};
        const Bytes data = tlv(0x30, tlv(0x06, {0x2a, 0x86, 0x48, 0x86, 0xf7, 0x0d, 0x01, 0x07, 0x01}));
        const Bytes signedData = tlv(0x30, DerJoin({tlv(0x02, {0x01}), tlv(0x31, {}), data, tlv(0x31, signer)}));
        return tlv(0x30, DerJoin({oid, tlv(0xA0, signedData)}));
    };
    // For each header form, whether the walk accepts it in the version field and in the trailing
    // [1] attributes. Five and Indefinite are refused in both places. HighTag and PastEnd are
    // accepted only in the version.
    const struct {
        DerHeader form;
        bool versionRead;
        bool attributesRead;
    } cases[] = {
        {DerHeader::Short, true, true},    {DerHeader::Long1, true, true},    {DerHeader::LeadingZero, true, true},
        {DerHeader::Four, true, true},     {DerHeader::Five, false, false},   {DerHeader::Indefinite, false, false},
        {DerHeader::HighTag, true, false}, {DerHeader::PastEnd, true, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(JexTestKit::DerHeaderName(c.form));
        // The same version and attribute values, encoded with the header form of the case.
        const Bytes version = DerElement(0x02, {0x01}, c.form);
        const Bytes unsignedAttrs = DerElement(0xA1, attributes, c.form);
        // inVersion gives the odd header only to the version, and inAttributes gives it only to
        // the unsigned attributes. Every other field keeps a short header.
        const Bytes inVersion =
            message(tlv(0x30, DerJoin({version, sid, algorithm, algorithm, signature, tlv(0xA1, attributes)})));
        const Bytes inAttributes =
            message(tlv(0x30, DerJoin({tlv(0x02, {0x01}), sid, algorithm, algorithm, signature, unsignedAttrs})));
        std::vector<cades::SignerInfoDer> parts;
        ASSERT_EQ(cades::ReadSignerInfos(inVersion.data(), inVersion.size(), parts), c.versionRead);
        // A version one octet too long takes the sid's tag: the walk reads
        // on out of step and still finds a signer's fields, as it always did.
        if (c.versionRead && c.form != DerHeader::PastEnd) {
            ASSERT_EQ(parts.size(), 1u);
            // The version part has to cover exactly the bytes of the odd-headed element, and its
            // content has to be the single octet 0x01.
            EXPECT_EQ(Bytes(inVersion.begin() + parts[0].version.offset,
                            inVersion.begin() + parts[0].version.offset + parts[0].version.length),
                      version);
            EXPECT_EQ(parts[0].version.contentLength, 1u);
            EXPECT_EQ(inVersion[parts[0].version.contentOffset], 0x01);
        }
        ASSERT_EQ(cades::ReadSignerInfos(inAttributes.data(), inAttributes.size(), parts), c.attributesRead);
        if (c.attributesRead) {
            ASSERT_EQ(parts.size(), 1u);
            ASSERT_TRUE(parts[0].unsignedAttrs.present);
            // The part's length covers the whole [1] element including its header, while its
            // content range holds exactly the attribute bytes.
            EXPECT_EQ(parts[0].unsignedAttrs.length, unsignedAttrs.size());
            EXPECT_EQ(Bytes(inAttributes.begin() + parts[0].unsignedAttrs.contentOffset,
                            inAttributes.begin() + parts[0].unsignedAttrs.contentOffset +
                                parts[0].unsignedAttrs.contentLength),
                      attributes);
        }
    }
}

}  // namespace
