// The ats-hash-index attributes: indexes written by "openssl asn1parse
// -genconf" with hashes computed here over byte layouts written by hand (the
// certificate and CRL DER, the [1]-tagged OCSP RevocationInfoChoice, the
// three forms of an attribute's hash input), checked against the kit's
// certificates, CRL, OCSP response and time-stamp tokens.
#include "crypt/src/cades/ATSHashIndexAttribute.h"

#include "crypt/src/tests/CadesTestUtil.h"

#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include <openssl/evp.h>
#include <openssl/ocsp.h>

#include "crypt/src/CryptHash.h"
#include "crypt/src/x509/ValidationDataStore.h"
#include "crypt/src/internal/CryptOsslPtr.h"
#include "testkit/DerHeaders.h"
#include "testkit/JexTestKit.h"

namespace {

using namespace JexCrypt2Lib;
using namespace CadesTest;
using JexTestKit::Kit;

// Every helper reads the certificates, the CRL, the OCSP answer and the tokens through this one
// shared kit instance.
const Kit& K()
{
    return Kit::Instance();
}

// OID DER of id-aa-signatureTimeStampToken and of id-aa-ets-archiveTimestampV3.
const Bytes kOidSigTstDer = {0x06, 0x0B, 0x2A, 0x86, 0x48, 0x86, 0xF7, 0x0D, 0x01, 0x09, 0x10, 0x02, 0x0E};
const Bytes kOidAtsV3Der = {0x06, 0x06, 0x04, 0x00, 0x8D, 0x45, 0x02, 0x04};
// id-ri-ocsp-response
const Bytes kOidOcspDer = {0x06, 0x08, 0x2B, 0x06, 0x01, 0x05, 0x05, 0x07, 0x10, 0x02};
// id-pkix-ocsp-basic
const Bytes kOidOcspBasicDer = {0x06, 0x09, 0x2B, 0x06, 0x01, 0x05, 0x05, 0x07, 0x30, 0x01, 0x01};

// Takes the first operand by value and appends to that copy, so calls nest, as in Cat(Cat(x, y),
// z), without changing any caller's bytes.
Bytes Cat(Bytes a, const Bytes& b)
{
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

Bytes Text(const std::string& s)
{
    return Bytes(s.begin(), s.end());
}

// One DER element: tag, definite length, content.
Bytes Tlv(unsigned char tag, const Bytes& content)
{
    // Writes the shortest definite length for content below 65536 bytes. For example, 100 bytes
    // gives the single length byte 0x64, 200 bytes gives 0x81 0xC8, and 300 bytes gives 0x82 0x01
    // 0x2C.
    Bytes out{tag};
    const std::size_t n = content.size();
    if (n < 0x80) {
        out.push_back(static_cast<unsigned char>(n));
    } else if (n < 0x100) {
        out.push_back(0x81);
        out.push_back(static_cast<unsigned char>(n));
    } else {
        out.push_back(0x82);
        out.push_back(static_cast<unsigned char>(n >> 8));
        out.push_back(static_cast<unsigned char>(n & 0xFF));
    }
    return Cat(out, content);
}

// Index entries are computed here with SHA-256, which matches IndexSpec's default algorithm and
// the version 1 default, so an entry built here compares equal to what the decoded index holds.
Bytes Sha256(const Bytes& data)
{
    return Sha(EVP_sha256(), data);
}

// Two uppercase digits per byte, high nibble first, so {0x0A, 0xFF} becomes "0AFF". This is the
// text that FORMAT:HEX in the generated config reads back as octets.
std::string Hex(const Bytes& bytes)
{
    static const char* digits = "0123456789ABCDEF";
    std::string out;
    for (unsigned char b : bytes) {
        out += digits[b >> 4];
        out += digits[b & 0xF];
    }
    return out;
}

// An index attribute made by the openssl command. alg empty: no
// hashIndAlgorithm (version 1, or a broken later version).
struct IndexSpec {
    // The defaults give a version 3 index named with sha256 and empty lists, so each test sets
    // only what it varies.
    std::string oid = ATSHashIndexV3Attribute::kOid;
    std::string alg = "sha256";
    std::vector<Bytes> certs;
    std::vector<Bytes> crls;
    std::vector<Bytes> attrs;
};

// Each hash becomes one OCTET STRING field named h0, h1 and so on, in list order. An empty list
// writes only the section header, which is how the tests produce an empty certs, crls or attrs
// SEQUENCE.
std::string Section(const std::string& name, const std::vector<Bytes>& hashes)
{
    std::ostringstream s;
    s << "[" << name << "]\n";
    for (std::size_t i = 0; i < hashes.size(); ++i)
        s << "h" << i << "=FORMAT:HEX,OCTETSTRING:" << Hex(hashes[i]) << "\n";
    return s.str();
}

// The config describes Attribute SEQUENCE { type, SET { index SEQUENCE } }. The index holds the
// optional algorithm first, then certs, crls and attrs in that order. The [algo] section is always
// written but is referenced only when alg is set.
Bytes IndexDer(const IndexSpec& spec)
{
    std::ostringstream c;
    c << "asn1=SEQUENCE:attr\n[attr]\ntype=OID:" << spec.oid << "\nvalues=SET:vals\n[vals]\nv=SEQUENCE:idx\n[idx]\n";
    if (!spec.alg.empty())
        c << "alg=SEQUENCE:algo\n";
    c << "certs=SEQUENCE:certs\ncrls=SEQUENCE:crls\nattrs=SEQUENCE:attrs\n";
    c << "[algo]\na=OID:" << spec.alg << "\n";
    c << Section("certs", spec.certs) << Section("crls", spec.crls) << Section("attrs", spec.attrs);
    // The directory holds the generated config and output only while GenConf runs; the DER
    // returned is a copy of the bytes it produced.
    JexTestKit::TempDir dir;
    return GenConf(dir, "index", c.str());
}

// Decodes over the whole buffer and yields a null AttrPtr when the bytes are not an
// X509_ATTRIBUTE.
AttrPtr DecodeAttr(const Bytes& der)
{
    const unsigned char* p = der.data();
    return AttrPtr(d2i_X509_ATTRIBUTE(nullptr, &p, static_cast<long>(der.size())));
}

X509Certificate KitCert(const std::string& name)
{
    return X509Certificate(K().Cert(name), 0);
}

X509Crl KitCrl()
{
    const Bytes der = K().ReadFile("crl_full.der");
    const unsigned char* p = der.data();
    return X509Crl(d2i_X509_CRL(nullptr, &p, static_cast<long>(der.size())), 1);
}

// Decodes the same ocsp_good.der whose raw bytes OcspChoice wraps, so the decoded response and the
// hashed choice stand for one answer.
JexOcsp2Lib::OcspResponse KitOcsp()
{
    JexOcsp2Lib::OcspResponse response;
    response.Decode(K().ReadFile("ocsp_good.der"));
    return response;
}

// The signature's current content the tests check indexes against.
struct Signature {
    // The order root, inter, leaf_rsa is what the tests rely on when they write certs[0], certs[1]
    // and certs[2].
    std::vector<X509Certificate> certs{KitCert("root"), KitCert("inter"), KitCert("leaf_rsa")};
    std::vector<X509Crl> crls{KitCrl()};
    std::vector<JexOcsp2Lib::OcspResponse> ocsp{KitOcsp()};
    // The tokens are declared before sigTs and ats, so they are already read when members
    // initialize in declaration order and build the two attributes from them.
    Bytes sigToken = K().ReadFile("tst_1.der");
    Bytes atsToken = K().ReadFile("tst_2.der");
    TimeStampAttribute sigTs = TimeStampAttribute::CreateFromTimeStamp(TimeStampAttribute::kSignatureTimeStamp, sigToken);
    TimeStampAttribute ats = TimeStampAttribute::CreateFromTimeStamp(TimeStampAttribute::kArchiveTimeStampV3, atsToken);

    ATSHashIndexAttributeBase::AttributeList Attrs() const { return {sigTs.GetX509Attr(), ats.GetX509Attr()}; }
    // The certificate's DER as the kit wrote it.
    Bytes CertDerOf(const std::string& name) const { return K().ReadFile(name + ".crt.der"); }
    // [1] IMPLICIT OtherRevocationInfoFormat { id-ri-ocsp-response, OCSPResponse }
    Bytes OcspChoice() const { return Tlv(0xA1, Cat(kOidOcspDer, K().ReadFile("ocsp_good.der"))); }
    // The message's RevocationInfoChoices as they stand: the CRL, then the
    // OCSP answer.
    std::vector<Bytes> Choices() const { return {K().ReadFile("crl_full.der"), OcspChoice()}; }
};

// [1] IMPLICIT OtherRevocationInfoFormat { id-pkix-ocsp-basic, BasicOCSPResponse }
// of the kit's OCSP answer, as some producers store it.
Bytes OcspBasicChoice()
{
    // Decodes the full response and takes its BasicOCSPResponse. OCSP_response_get1_basic returns
    // a new object, which the Owner frees.
    const Bytes response = K().ReadFile("ocsp_good.der");
    const unsigned char* p = response.data();
    const ossl::Owner<OCSP_RESPONSE, OCSP_RESPONSE_free> decoded(
        d2i_OCSP_RESPONSE(nullptr, &p, static_cast<long>(response.size())));
    const ossl::Owner<OCSP_BASICRESP, OCSP_BASICRESP_free> basic(decoded ? OCSP_response_get1_basic(decoded.get())
                                                                         : nullptr);
    unsigned char* der = nullptr;
    const int len = basic ? i2d_OCSP_BASICRESP(basic.get(), &der) : 0;
    const Bytes basicDer(der, der + (len > 0 ? len : 0));
    OPENSSL_free(der);
    return Tlv(0xA1, Cat(kOidOcspBasicDer, basicDer));
}

// Decode is not guarded here: a failing decode leaves Parse without returning an index, and the
// tests capture that failure with CryptFailure at the call site.
template <typename Index>
std::unique_ptr<Index> Parse(const Bytes& der)
{
    auto index = std::make_unique<Index>();
    index->Decode(der);
    return index;
}

// ---- decoding -------------------------------------------------------------------

TEST(ATSHashIndexDecode, EachVersionReadsItsListsAndAlgorithm)
{
    // The attrs entries are 20, 32 and 3 bytes long, and each version reads them back unchanged.
    // Decoding therefore keeps each entry's length as written, whatever the index algorithm.
    IndexSpec spec;
    spec.certs = {Bytes(32, 1), Bytes(32, 2)};
    spec.crls = {Bytes(32, 3)};
    spec.attrs = {Bytes(20, 4), Bytes(32, 5), Bytes(3, 6)};

    spec.oid = ATSHashIndexAttribute::kOid;
    // With no hashIndAlgorithm, a version 1 index reports sha256.
    spec.alg.clear();
    auto v1 = Parse<ATSHashIndexAttribute>(IndexDer(spec));
    EXPECT_EQ(v1->GetHashAlgorithm(), cptHashSha256);
    EXPECT_EQ(v1->GetCertificatesHashIndex(), spec.certs);
    EXPECT_EQ(v1->GetCrlsHashIndex(), spec.crls);
    EXPECT_EQ(v1->GetUnsignedAttrValuesHashIndex(), spec.attrs);
    EXPECT_FALSE(v1->IsSigned());

    spec.oid = ATSHashIndexV2Attribute::kOid;
    spec.alg = "sha384";
    auto v2 = Parse<ATSHashIndexV2Attribute>(IndexDer(spec));
    EXPECT_EQ(v2->GetHashAlgorithm(), cptHashSha384);
    EXPECT_EQ(v2->GetUnsignedAttrValuesHashIndex(), spec.attrs);

    spec.oid = ATSHashIndexV3Attribute::kOid;
    spec.alg = "sha1";
    const Bytes v3der = IndexDer(spec);
    auto v3 = Parse<ATSHashIndexV3Attribute>(v3der);
    EXPECT_EQ(v3->GetHashAlgorithm(), cptHashSha1);
    EXPECT_EQ(v3->GetCertificatesHashIndex(), spec.certs);
    // The value as the archive time-stamp covers it: the SEQUENCE inside the SET.
    const AttrPtr attr = DecodeAttr(v3der);
    const ASN1_TYPE* value = X509_ATTRIBUTE_get0_type(attr.get(), 0);
    // For a SEQUENCE, the ASN1_TYPE's string holds the complete encoding, tag and length included,
    // so valueDer is the whole index TLV.
    const Bytes valueDer(value->value.sequence->data, value->value.sequence->data + value->value.sequence->length);
    EXPECT_EQ(v3->EncodeHashIndex(), valueDer);

    // Clear forgets everything and goes back to the version's default algorithm.
    v1->Clear();
    v3->Clear();
    EXPECT_EQ(v1->GetHashAlgorithm(), cptHashSha256);
    EXPECT_EQ(v3->GetHashAlgorithm(), cptHashNone);
    EXPECT_TRUE(v3->GetCertificatesHashIndex().empty());
    EXPECT_EQ(v3->GetX509Attr(), nullptr);
}

TEST(ATSHashIndexDecode, BadIndexesFailWithTheirCodeAndText)
{
    // Four specs fed to the version 3 class: one names MD5, one names an OID that is no hash, one
    // omits the algorithm, and one carries the version 2 OID.
    IndexSpec md5;
    md5.alg = "md5";
    IndexSpec noAlg;
    noAlg.alg.clear();
    IndexSpec v2AsV3;
    v2AsV3.oid = ATSHashIndexV2Attribute::kOid;
    IndexSpec unknownAlg;
    unknownAlg.alg = "1.2.3.4.5";

    // Both configs share the directory under distinct names.
    JexTestKit::TempDir dir;
    // A value that is not a SEQUENCE.
    const Bytes octetValue = GenConf(dir, "octet",
                                     "asn1=SEQUENCE:attr\n[attr]\ntype=OID:0.4.0.19122.1.5\nvalues=SET:vals\n"
                                     "[vals]\nv=FORMAT:HEX,OCTETSTRING:00\n");
    // A SEQUENCE that is no index.
    const Bytes notIndex = GenConf(dir, "notindex",
                                   "asn1=SEQUENCE:attr\n[attr]\ntype=OID:0.4.0.19122.1.5\nvalues=SET:vals\n"
                                   "[vals]\nv=SEQUENCE:s\n[s]\ni=INTEGER:1\n");

    struct Case {
        const char* name;
        Bytes der;
        Failure expected;
    };
    // Rejected algorithms fail with code 113, while structural problems fail with 109.
    const Case cases[] = {
        {"MD5", IndexDer(md5), {113, L""}},
        {"unknown algorithm", IndexDer(unknownAlg), {113, L""}},
        {"no hashIndAlgorithm", IndexDer(noAlg), {109, L"ATSHashIndexV3Attribute - hashIndex == NULL"}},
        {"another version's OID",
         IndexDer(v2AsV3),
         {109, L"ATSHashIndexV3Attribute - oid.compare(OID_ATS_HASH_INDEX_V2) != 0"}},
        {"value not a SEQUENCE", octetValue, {109, L"ATSHashIndexV3Attribute - seq == NULL"}},
        {"SEQUENCE that is no index", notIndex, {109, L"ATSHashIndexV3Attribute - hashIndex == NULL"}},
        {"empty", {}, {102, L"SigningCertificateAttribute - attr is empty"}},
        {"not an Attribute", {0x04, 0x01, 0x00}, {109, L""}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh index for every case, so no state from an earlier failed decode carries over.
        ATSHashIndexV3Attribute index;
        EXPECT_EQ(CryptFailure([&] { index.Decode(c.der); }), c.expected);
    }

    // Constructing from a null attribute fails in the constructor itself with code 102.
    EXPECT_EQ(CryptFailure([] { ATSHashIndexAttribute index(nullptr); }),
              (Failure{102, L"ATSHashIndexAttribute - pAttr is null"}));
    EXPECT_EQ(CryptFailure([] { ATSHashIndexV2Attribute index(nullptr); }),
              (Failure{102, L"ATSHashIndexV2Attribute - pAttr is null"}));
    // The version 1 class names the version 2 OID in its mismatch text too.
    IndexSpec v3;
    EXPECT_EQ(CryptFailure([&] { Parse<ATSHashIndexAttribute>(IndexDer(v3)); }),
              (Failure{109, L"ATSHashIndexAttribute - oid.compare(OID_ATS_HASH_INDEX_V2) != 0"}));
    // Version 1 may name its algorithm (DEFAULT sha256): such an index
    // decodes with it; one that names MD5 is refused as in version 3.
    IndexSpec v1WithAlg;
    v1WithAlg.oid = ATSHashIndexAttribute::kOid;
    v1WithAlg.alg = "sha384";
    // named is declared outside the lambda so the parsed index survives for the checks that
    // follow; Failure{} means no failure was raised.
    std::unique_ptr<ATSHashIndexAttribute> named;
    EXPECT_EQ(CryptFailure([&] { named = Parse<ATSHashIndexAttribute>(IndexDer(v1WithAlg)); }), Failure{});
    ASSERT_NE(named, nullptr);
    EXPECT_EQ(named->GetHashAlgorithm(), cptHashSha384);
    v1WithAlg.alg = "md5";
    EXPECT_EQ(CryptFailure([&] { Parse<ATSHashIndexAttribute>(IndexDer(v1WithAlg)); }).code, 113);
}

// A version-1 index is told apart by its first element's header (an
// AlgorithmIdentifier opens with an OID): each header form, at the index
// and at that element, decodes with the layout and algorithm OpenSSL's
// reading of the headers gives, an indefinite one read as a header alone.
TEST(ATSHashIndexDecode, Version1HeadersInEveryForm)
{
    using JexTestKit::DerElement;
    using JexTestKit::DerHeader;
    using JexTestKit::DerJoin;
    // The SHA-1 OID TLV. Wrapped in a SEQUENCE it forms an AlgorithmIdentifier with no parameters.
    const Bytes sha1 = {0x06, 0x05, 0x2B, 0x0E, 0x03, 0x02, 0x1A};
    const Bytes certs = Tlv(0x30, Tlv(0x04, Bytes(20, 7)));
    const Bytes rest = {0x30, 0x00, 0x30, 0x00};  // no CRLs, no attribute values
    // The version 1 type OID is converted to DER once. The attribute lambda then wraps any index
    // value in Attribute SEQUENCE { type, SET { value } }.
    const ossl::Owner<ASN1_OBJECT, ASN1_OBJECT_free> type(OBJ_txt2obj(ATSHashIndexAttribute::kOid, 1));
    ASSERT_NE(type, nullptr);
    unsigned char* typeDer = nullptr;
    const int typeLength = i2d_ASN1_OBJECT(type.get(), &typeDer);
    ASSERT_GT(typeLength, 0);
    const Bytes typeBytes(typeDer, typeDer + typeLength);
    OPENSSL_free(typeDer);
    const auto attribute = [&](const Bytes& value) { return Tlv(0x30, Cat(typeBytes, Tlv(0x31, value))); };

    // The definite, minimal encodings of the two layouts. Whatever header form the input used, a
    // successful decode re-encodes to one of these, so EncodeHashIndex normalizes indefinite and
    // longer headers.
    const Bytes named = Tlv(0x30, DerJoin({Tlv(0x30, sha1), certs, rest}));
    const Bytes unnamed = Tlv(0x30, DerJoin({certs, rest}));
    // The failure expected when the layout chosen from the first element's header then does not
    // decode.
    const Failure noIndex{109, L"ATSHashIndexAttribute - hashIndex == NULL"};
    struct Case {
        std::string name;
        Bytes value;
        Failure failure;
        int hash;
        Bytes encoded;  // EncodeHashIndex's answer
    };
    std::vector<Case> cases;
    // Each header form gives up to three cases: the form applied to the index header, to the
    // algorithm header, or to the certificates header.
    for (const DerHeader form : JexTestKit::kDerHeaders) {
        const std::string name = JexTestKit::DerHeaderName(form);
        // PastEnd is a header whose length runs beyond the bytes that follow it; the other forms
        // all decode.
        const bool past = form == DerHeader::PastEnd;
        // The index's own header: past the end, the attribute itself is unreadable.
        cases.push_back({"index, " + name, DerElement(0x30, DerJoin({Tlv(0x30, sha1), certs, rest}), form),
                         past ? Failure{109, L""} : Failure{}, cptHashSha1, past ? Bytes{} : named});
        // The AlgorithmIdentifier's header: past the end, it takes the next byte.
        cases.push_back({"algorithm, " + name, Tlv(0x30, DerJoin({DerElement(0x30, sha1, form), certs, rest})),
                         past ? noIndex : Failure{}, cptHashSha1, past ? Bytes{} : named});
        // An unnamed index whose certificates header takes any decodable form reads as version 1
        // without an algorithm, so it reports the sha256 default.
        if (!past)
            cases.push_back({"certificates, " + name,
                             Tlv(0x30, DerJoin({DerElement(0x30, Tlv(0x04, Bytes(20, 7)), form), rest})), Failure{},
                             cptHashSha256, unnamed});
    }
    // Both indefinite: the algorithm's header is read inside the index's.
    cases.push_back(
        {"both indefinite",
         DerElement(0x30, DerJoin({DerElement(0x30, sha1, DerHeader::Indefinite), certs, rest}), DerHeader::Indefinite),
         Failure{}, cptHashSha1, named});
    // Only the tag number is looked at: [16] takes the named layout, which
    // then does not decode.
    cases.push_back({"algorithm as [16]", Tlv(0x30, DerJoin({Tlv(0xB0, sha1), certs, rest})), noIndex, 0, {}});

    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ATSHashIndexAttribute index;
        // ASSERT_EQ ends the whole test at the first case whose failure differs, so later cases
        // are not reported.
        ASSERT_EQ(CryptFailure([&] { index.Decode(attribute(c.value)); }), c.failure);
        // Cases that are meant to fail stop after their failure is compared.
        if (c.failure.code != 0)
            continue;
        EXPECT_EQ(index.GetHashAlgorithm(), c.hash);
        EXPECT_EQ(index.GetCertificatesHashIndex(), (ATSHashIndexAttributeBase::HashList{Bytes(20, 7)}));
        EXPECT_EQ(index.EncodeHashIndex(), c.encoded);
    }
}

// ---- the hash of an unsigned attribute --------------------------------------------

TEST(ATSHashIndexAttributeHash, EachVersionHashesItsOwnForm)
{
    // The test expects the same signature time-stamp attribute to produce three different hash
    // inputs, one per index version.
    const Signature sig;
    const Bytes token = sig.sigToken;
    // Attribute ::= SEQUENCE { type OID, values SET { token } }
    const Bytes wholeAttribute = Tlv(0x30, Cat(kOidSigTstDer, Tlv(0x31, token)));

    IndexSpec spec;
    spec.oid = ATSHashIndexAttribute::kOid;
    spec.alg.clear();
    auto v1 = Parse<ATSHashIndexAttribute>(IndexDer(spec));
    // Version 1 hashes the DER of the whole Attribute: SEQUENCE, type OID and SET.
    EXPECT_EQ(v1->HashUnsignedAttribute(sig.sigTs.GetX509Attr()), Sha256(wholeAttribute));

    spec.oid = ATSHashIndexV2Attribute::kOid;
    spec.alg = "sha256";
    auto v2 = Parse<ATSHashIndexV2Attribute>(IndexDer(spec));
    // Version 2 hashes the OID's dotted text followed directly by the value's DER.
    EXPECT_EQ(v2->HashUnsignedAttribute(sig.sigTs.GetX509Attr()),
              Sha256(Cat(Text("1.2.840.113549.1.9.16.2.14"), token)));

    spec.oid = ATSHashIndexV3Attribute::kOid;
    spec.alg = "sha512";
    auto v3 = Parse<ATSHashIndexV3Attribute>(IndexDer(spec));
    // Version 3 hashes the OID TLV followed by the value DER, using the index's own algorithm
    // (sha512 here), not SHA-256.
    EXPECT_EQ(v3->HashUnsignedAttribute(sig.sigTs.GetX509Attr()), Sha(EVP_sha512(), Cat(kOidSigTstDer, token)));
    EXPECT_EQ(v3->HashUnsignedAttribute(sig.ats.GetX509Attr()), Sha(EVP_sha512(), Cat(kOidAtsV3Der, sig.atsToken)));

    // A null attribute fails with code 101 before any hashing.
    EXPECT_EQ(CryptFailure([&] { v3->HashUnsignedAttribute(nullptr); }), (Failure{101, L"pAttr == NULL"}));
    // Versions 2 and 3 need one SEQUENCE value.
    JexTestKit::TempDir dir;
    // One attribute has a SET with two SEQUENCE values and the other a single OCTET STRING;
    // versions 2 and 3 refuse both with code 109.
    const AttrPtr twoValues = DecodeAttr(GenConf(
        dir, "two", "asn1=SEQUENCE:a\n[a]\nt=OID:1.2.3\nv=SET:s\n[s]\na=SEQUENCE:e\nb=SEQUENCE:e\n[e]\ni=INTEGER:1\n"));
    const AttrPtr octet =
        DecodeAttr(GenConf(dir, "octet", "asn1=SEQUENCE:a\n[a]\nt=OID:1.2.3\nv=SET:s\n[s]\na=FORMAT:HEX,OCTETSTRING:00\n"));
    EXPECT_EQ(CryptFailure([&] { v3->HashUnsignedAttribute(twoValues.get()); }).code, 109);
    EXPECT_EQ(CryptFailure([&] { v2->HashUnsignedAttribute(octet.get()); }).code, 109);
    // Version 1 takes any attribute whole.
    EXPECT_EQ(v1->HashUnsignedAttribute(octet.get()), Sha256(AttributeDer(octet.get())));
}

// ---- VerifyHashIndex --------------------------------------------------------------

TEST(ATSHashIndexVerify, IndexMatchingTheSignaturePasses)
{
    const Signature sig;
    IndexSpec spec;
    // Only two of the three certificates are listed, in an order unlike sig.certs, and
    // verification still passes. A subset in any order is enough.
    spec.certs = {Sha256(sig.CertDerOf("inter")), Sha256(sig.CertDerOf("root"))};
    // Each revocation entry hashes one RevocationInfoChoice exactly as stored: the CRL DER as is,
    // and the OCSP answer inside its [1] OtherRevocationInfoFormat.
    spec.crls = {Sha256(sig.OcspChoice()), Sha256(K().ReadFile("crl_full.der"))};
    spec.attrs = {Sha256(Cat(kOidAtsV3Der, sig.atsToken)), Sha256(Cat(kOidSigTstDer, sig.sigToken))};
    auto index = Parse<ATSHashIndexV3Attribute>(IndexDer(spec));
    EXPECT_EQ(CryptFailure([&] { index->VerifyHashIndex(sig.certs, sig.Choices(), sig.Attrs(), {}); }), Failure{});

    // The bare OCSPResponse is not how the response stands in SignedData.
    spec.crls = {Sha256(K().ReadFile("ocsp_good.der"))};
    index = Parse<ATSHashIndexV3Attribute>(IndexDer(spec));
    EXPECT_EQ(CryptFailure([&] { index->VerifyHashIndex(sig.certs, sig.Choices(), sig.Attrs(), {}); }).code, 160);
}

TEST(ATSHashIndexVerify, EveryListMustBeCovered)
{
    const Signature sig;
    // truncated is 31 bytes and longer is 33. A hash that is a prefix or an extension of a valid
    // one must not match.
    const Bytes rootHash = Sha256(sig.CertDerOf("root"));
    const Bytes crlHash = Sha256(K().ReadFile("crl_full.der"));
    const Bytes attrHash = Sha256(Cat(kOidSigTstDer, sig.sigToken));
    const Bytes foreign = Sha256(Text("not in the signature"));
    Bytes truncated = rootHash;
    truncated.pop_back();
    Bytes longer = rootHash;
    longer.push_back(0);

    struct Case {
        const char* name;
        std::vector<Bytes> certs, crls, attrs;
        Failure expected;
    };
    // Failure codes are 159 for certificates, 160 for revocation data and 161 for attribute
    // values. Too many entries fail even when every entry repeats a valid hash: four entries
    // against three certificates, three against two choices, three against two attributes.
    const Case cases[] = {
        {"all lists empty", {}, {}, {}, {}},
        {"foreign certificate", {rootHash, foreign}, {}, {}, {159, L""}},
        {"more certificate entries than certificates", {rootHash, rootHash, rootHash, rootHash}, {}, {}, {159, L""}},
        {"entry one octet short", {truncated}, {}, {}, {159, L""}},
        {"entry one octet long", {longer}, {}, {}, {159, L""}},
        {"foreign CRL", {rootHash}, {foreign}, {}, {160, L""}},
        {"more revocation entries than the message holds", {}, {crlHash, crlHash, crlHash}, {}, {160, L""}},
        {"foreign attribute", {}, {crlHash}, {attrHash, foreign}, {161, L""}},
        {"more attribute entries than attributes",
         {},
         {},
         {attrHash, attrHash, attrHash},
         {161, L"_unsignedAttrValuesHashIndex.GetSize() > unsignedAttrCount"}},
        {"certificate failure comes first", {foreign}, {foreign}, {foreign}, {159, L""}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        IndexSpec spec;
        spec.certs = c.certs;
        spec.crls = c.crls;
        spec.attrs = c.attrs;
        auto index = Parse<ATSHashIndexV3Attribute>(IndexDer(spec));
        EXPECT_EQ(CryptFailure([&] { index->VerifyHashIndex(sig.certs, sig.Choices(), sig.Attrs(), {}); }), c.expected);
    }

    // Fewer items than entries fails before anything is hashed: even a null
    // attribute is not reached.
    IndexSpec spec;
    // Two entries are checked against lists of one and of two attributes.
    spec.attrs = {attrHash, attrHash};
    auto index = Parse<ATSHashIndexV3Attribute>(IndexDer(spec));
    // One item against two entries fails the count check with 161 before the null is hashed. With
    // two nulls the counts agree, hashing starts and fails with 101.
    EXPECT_EQ(CryptFailure([&] { index->VerifyUnsignedAttrValuesHashIndex({nullptr}); }).code, 161);
    EXPECT_EQ(CryptFailure([&] { index->VerifyUnsignedAttrValuesHashIndex({nullptr, nullptr}); }),
              (Failure{101, L"pAttr == NULL"}));
}

// The revocation entries are matched as the message holds them, in any
// format: an OCSP answer stored as a BasicOCSPResponse under
// id-pkix-ocsp-basic matches the entry of that form, not of another.
TEST(ATSHashIndexVerify, RevocationEntriesMatchAsTheMessageHoldsThem)
{
    const Signature sig;
    // The same OCSP answer re-encoded as a BasicOCSPResponse under id-pkix-ocsp-basic.
    const Bytes basicChoice = OcspBasicChoice();
    ASSERT_GT(basicChoice.size(), 20u);
    // The message's choices in this variant: the CRL, then the basic-response choice.
    const std::vector<Bytes> stored = {K().ReadFile("crl_full.der"), basicChoice};
    struct Case {
        const char* name;
        std::vector<Bytes> entries;
        std::vector<Bytes> choices;
        Failure expected;
    };
    // An entry matches only the exact bytes of a stored choice, so a full-response entry and a
    // basic-response entry never match each other's storage. The last case stores a format the
    // library has no reader for; it matches only by its bytes.
    const Case cases[] = {
        {"basic response entry, stored as basic response", {Sha256(basicChoice)}, stored, {}},
        {"CRL and basic response entries", {Sha256(stored[0]), Sha256(basicChoice)}, stored, {}},
        {"basic response entry, stored as full response", {Sha256(basicChoice)}, sig.Choices(), {160, L""}},
        {"full response entry, stored as basic response", {Sha256(sig.OcspChoice())}, stored, {160, L""}},
        {"an unread format, stored so",
         {Sha256(Tlv(0xA1, Cat(Bytes{0x06, 0x03, 0x2A, 0x03, 0x04}, Tlv(0x04, Bytes(5, 9)))))},
         {Tlv(0xA1, Cat(Bytes{0x06, 0x03, 0x2A, 0x03, 0x04}, Tlv(0x04, Bytes(5, 9))))},
         {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        IndexSpec spec;
        spec.crls = c.entries;
        auto index = Parse<ATSHashIndexV3Attribute>(IndexDer(spec));
        EXPECT_EQ(CryptFailure([&] { index->VerifyHashIndex(sig.certs, c.choices, sig.Attrs(), {}); }), c.expected);
    }
}

// ---- proof of existence ----------------------------------------------------------------

TEST(ATSHashIndexPoe, ListedItemsGetTheTimeAndKeepAnEarlierOne)
{
    const Signature sig;
    IndexSpec spec;
    spec.certs = {Sha256(sig.CertDerOf("inter"))};
    spec.crls = {Sha256(sig.OcspChoice())};
    spec.attrs = {Sha256(Cat(kOidSigTstDer, sig.sigToken))};
    auto index = Parse<ATSHashIndexV3Attribute>(IndexDer(spec));

    // The root is seeded at time 500 before the index records anything.
    ValidationDataStore store;
    store.AddCertificate(sig.certs[0], 500);  // root, earlier
    const std::vector<TimeStampAttribute> sigStamps{sig.sigTs};
    const std::vector<TimeStampAttribute> archiveStamps{sig.ats};
    // The first call records time 1000 for every listed item. The second call, at 2000, leaves
    // those times unchanged, so the earlier time is kept.
    index->AddValidationDataPOE(sig.certs, sig.crls, sig.ocsp, sigStamps, archiveStamps, 1000, &store);
    index->AddValidationDataPOE(sig.certs, sig.crls, sig.ocsp, sigStamps, archiveStamps, 2000, &store);

    std::int64_t poe = 0;
    // The intermediate certificate is listed and gets 1000, while the unlisted leaf is never
    // added.
    EXPECT_TRUE(store.FindCertificate(sig.certs[1], poe));
    EXPECT_EQ(poe, 1000);
    EXPECT_FALSE(store.FindCertificate(sig.certs[2], poe));  // leaf not listed
    EXPECT_TRUE(store.FindCertificate(sig.certs[0], poe));
    EXPECT_EQ(poe, 500);  // not listed, untouched
    // The OCSP answer is found at 1000 through its listed choice. The CRL has no entry and is not
    // recorded.
    EXPECT_TRUE(store.FindOcspResponse(sig.ocsp[0], poe));
    EXPECT_EQ(poe, 1000);
    EXPECT_FALSE(store.FindCrl(sig.crls[0].GetX509Crl(), poe));
    // The listed signature time-stamp is stored as kind 3. The archive time-stamp has no entry and
    // gets no kind 4 record.
    EXPECT_TRUE(store.FindTimeStampKind3(sig.sigTs.GetTimeStamp(), poe));
    EXPECT_EQ(poe, 1000);
    EXPECT_FALSE(store.FindTimeStampKind4(sig.ats.GetTimeStamp(), poe));

    // A null store fails with code 102.
    EXPECT_EQ(CryptFailure([&] { index->AddValidationDataPOE(sig.certs, sig.crls, sig.ocsp, sigStamps,
                                                             archiveStamps, 1, nullptr); }),
              (Failure{102, L"pStore == NULL"}));
}

TEST(ATSHashIndexPoe, EmptyIndexRecordsNothing)
{
    const Signature sig;
    IndexSpec spec;
    spec.oid = ATSHashIndexV2Attribute::kOid;
    auto index = Parse<ATSHashIndexV2Attribute>(IndexDer(spec));
    // An index with all lists empty verifies against empty inputs.
    EXPECT_EQ(CryptFailure([&] { index->VerifyHashIndex({}, {}, {}, {}); }), Failure{});
    ValidationDataStore store;
    index->AddValidationDataPOE(sig.certs, sig.crls, sig.ocsp, {sig.sigTs}, {sig.ats}, 1000, &store);
    // The loop walks every kind from kCertificate to kData as consecutive integers and expects
    // none of them to hold items.
    for (int kind = ValidationDataPOEItem::kCertificate; kind <= ValidationDataPOEItem::kData; ++kind)
        EXPECT_TRUE(store.GetItems(kind).empty()) << kind;
}

TEST(ATSHashIndexPoe, ArchiveTimeStampListedInAVersion1IndexIsRecordedAsKind4)
{
    const Signature sig;
    IndexSpec spec;
    spec.oid = ATSHashIndexAttribute::kOid;
    spec.alg.clear();
    // The entry hashes the whole archive time-stamp Attribute, the version 1 hash form.
    spec.attrs = {Sha256(Tlv(0x30, Cat(kOidAtsV3Der, Tlv(0x31, sig.atsToken))))};
    auto index = Parse<ATSHashIndexAttribute>(IndexDer(spec));
    EXPECT_EQ(CryptFailure([&] { index->VerifyHashIndex(sig.certs, sig.Choices(), sig.Attrs(), {}); }), Failure{});
    ValidationDataStore store;
    // The listed archive time-stamp is recorded as kind 4 at 3000. The signature time-stamp is
    // passed in but has no entry, so it gets no kind 3 record.
    index->AddTimeStampsPOE({sig.sigTs}, {sig.ats}, 3000, &store);
    std::int64_t poe = 0;
    EXPECT_TRUE(store.FindTimeStampKind4(sig.ats.GetTimeStamp(), poe));
    EXPECT_EQ(poe, 3000);
    EXPECT_FALSE(store.FindTimeStampKind3(sig.sigTs.GetTimeStamp(), poe));
}

}  // namespace
