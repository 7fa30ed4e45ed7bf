// Signature policy identifier and policy document: DER written out by hand
// from the layouts, round trips, and the creator's refusals.
#include <gtest/gtest.h>

#include <cstdio>

#include <openssl/err.h>
#include <openssl/objects.h>
#include <openssl/x509v3.h>

#include "openssl_ext/src/jex_spi.h"
#include "openssl_ext/src/tests/signer_pki_and_bytes.h"

using namespace signing;

namespace {

Bytes Text(const std::string& s)
{
    // Raw characters without a terminating zero, as string contents in DER.
    return Bytes(s.begin(), s.end());
}

Bytes Oid(const char* dotted)
{
    // The 1 makes OBJ_txt2obj accept only dotted numerals, never short or long names; the result
    // is the complete element with tag 06, length and contents.
    ASN1_OBJECT* obj = OBJ_txt2obj(dotted, 1);
    Bytes der = Der<ASN1_OBJECT>(i2d_ASN1_OBJECT, obj);
    ASN1_OBJECT_free(obj);
    return der;
}

Bytes HashBytes()
{
    // Holds 64 bytes, 1 to 64, twice the SHA-256 size, so the tests can pass shorter lengths and
    // check that only the digest's 32 bytes are used.
    Bytes h(64);
    for (size_t i = 0; i < h.size(); ++i)
        h[i] = static_cast<unsigned char>(i + 1);
    return h;
}

// SEQUENCE { sigPolicyId, SEQUENCE { SEQUENCE { sha256 }, OCTET STRING } [, qualifiers] }
Bytes ExpectedPolicyId(const Bytes& qualifiers)
{
    const Bytes all = HashBytes();
    // The creator keeps only as many bytes as the digest length, so the expected hash is the first
    // 32.
    const Bytes hash(all.begin(), all.begin() + 32);
    const Bytes algo = Tlv(0x30, Oid("2.16.840.1.101.3.4.2.1"));  // parameters absent
    // An empty qualifiers value adds nothing, leaving the optional list out entirely.
    return Tlv(0x30, Cat({Oid("1.2.203.12345.1.1"), Tlv(0x30, Cat({algo, Tlv(0x04, hash)})), qualifiers}));
}

Bytes SpiDer(const ESI_SIGNATURE_POLICY_IDENTIFIER* spi)
{
    return Der<ESI_SIGNATURE_POLICY_IDENTIFIER>(i2d_ESI_SIGNATURE_POLICY_IDENTIFIER, spi);
}

using SpiPtr = std::unique_ptr<ESI_SIGNATURE_POLICY_IDENTIFIER, decltype(&ESI_SIGNATURE_POLICY_IDENTIFIER_free)>;

SpiPtr Create(const char* oid, const Bytes& hash, size_t len, const char* uri, const char* notice)
{
    // The hash length travels apart from the buffer, so tests can claim fewer bytes than the
    // digest needs; the algorithm is always SHA-256 here.
    return SpiPtr(JEX_Attr_SignaturePolicyIdentifier_Create(oid, EVP_sha256(), hash.data(), len, uri, notice),
                  ESI_SIGNATURE_POLICY_IDENTIFIER_free);
}

}  // namespace

TEST(SignaturePolicyIdentifier, QualifierListAsGiven)
{
    // SPuri carries an IA5String (tag 0x16); the SPUserNotice carries a SEQUENCE whose explicit
    // text is a UTF8String (tag 0x0C).
    const Bytes uriQ = Tlv(0x30, Cat({Oid("1.2.840.113549.1.9.16.5.1"), Tlv(0x16, Text("http://x.cz/p"))}));
    const Bytes noticeQ = Tlv(0x30, Cat({Oid("1.2.840.113549.1.9.16.5.2"), Tlv(0x30, Tlv(0x0C, Text("Politika")))}));
    struct Case {
        const char* uri;
        const char* notice;
        Bytes qualifiers;
    } cases[] = {
        // No qualifier asked: no list at all, not an empty one.
        {nullptr, nullptr, {}},
        {"http://x.cz/p", nullptr, Tlv(0x30, uriQ)},
        {nullptr, "Politika", Tlv(0x30, noticeQ)},
        // SPuri always before SPUserNotice.
        {"http://x.cz/p", "Politika", Tlv(0x30, Cat({uriQ, noticeQ}))},
    };
    const Bytes hash = HashBytes();
    for (const Case& c : cases) {
        SpiPtr spi = Create("1.2.203.12345.1.1", hash, hash.size(), c.uri, c.notice);
        ASSERT_NE(spi, nullptr);
        EXPECT_EQ(spi->type, ESI_SPI_POLICY_ID);
        const Bytes der = SpiDer(spi.get());
        EXPECT_EQ(Hex(der), Hex(ExpectedPolicyId(c.qualifiers)));

        // Decodes back to the same bytes, with the qualifiers by kind.
        const unsigned char* p = der.data();
        // d2i moves p past the bytes it consumed; encoding the decoded value again must give
        // exactly the bytes created above.
        SpiPtr back(d2i_ESI_SIGNATURE_POLICY_IDENTIFIER(nullptr, &p, static_cast<long>(der.size())),
                    ESI_SIGNATURE_POLICY_IDENTIFIER_free);
        ASSERT_NE(back, nullptr);
        EXPECT_EQ(Hex(SpiDer(back.get())), Hex(der));
        auto* quals = back->d.signaturePolicyId->sigPolicyQualifiers;
        if (!c.uri && !c.notice) {
            EXPECT_EQ(quals, nullptr);
            continue;
        }
        ASSERT_NE(quals, nullptr);
        // The first qualifier is the URI whenever one was given, otherwise the user notice.
        ESI_SIG_POLICY_QUALIFIER_INFO* first = sk_ESI_SIG_POLICY_QUALIFIER_INFO_value(quals, 0);
        if (c.uri) {
            EXPECT_EQ(OBJ_obj2nid(first->sigPolicyQualifierId), NID_id_smime_spq_ets_sqt_uri);
            EXPECT_EQ(std::string(reinterpret_cast<const char*>(ASN1_STRING_get0_data(first->sigQualifier.spUri))),
                      c.uri);
        } else {
            EXPECT_EQ(OBJ_obj2nid(first->sigPolicyQualifierId), NID_id_smime_spq_ets_sqt_unotice);
        }
    }
}

TEST(SignaturePolicyIdentifier, Refusals)
{
    const Bytes hash = HashBytes();
    // Created before the calls so their error messages are collected into its text.
    Trace trace;
    // A name instead of dotted digits.
    EXPECT_EQ(Create("sha256", hash, hash.size(), nullptr, nullptr), nullptr);
    EXPECT_EQ(Create("commonName", hash, hash.size(), nullptr, nullptr), nullptr);
    // The hash buffer must hold the whole digest: never read past it.
    EXPECT_EQ(Create("1.2.3.4", hash, 31, nullptr, nullptr), nullptr);
    EXPECT_NE(trace.Text().find("nedostatecna delka hashe: 31 B, ocekavano 32 B"), std::string::npos) << trace.Text();
    EXPECT_NE(Create("1.2.3.4", hash, 32, nullptr, nullptr), nullptr);
    // Missing arguments.
    EXPECT_EQ(JEX_Attr_SignaturePolicyIdentifier_Create(nullptr, EVP_sha256(), hash.data(), 32, nullptr, nullptr),
              nullptr);
    EXPECT_EQ(JEX_Attr_SignaturePolicyIdentifier_Create("1.2.3", nullptr, hash.data(), 32, nullptr, nullptr), nullptr);
    EXPECT_EQ(JEX_Attr_SignaturePolicyIdentifier_Create("1.2.3", EVP_sha256(), nullptr, 32, nullptr, nullptr), nullptr);
    // Each null argument is refused, and the trace records a message naming a function parameter.
    EXPECT_NE(trace.Text().find("parametr funkce"), std::string::npos);
}

TEST(SignaturePolicyIdentifier, ImpliedAndOtherQualifier)
{
    // signaturePolicyImplied is a bare NULL.
    const Bytes implied = {0x05, 0x00};
    const unsigned char* p = implied.data();
    // The length passed is 2, the whole NULL element.
    SpiPtr spi(d2i_ESI_SIGNATURE_POLICY_IDENTIFIER(nullptr, &p, 2), ESI_SIGNATURE_POLICY_IDENTIFIER_free);
    ASSERT_NE(spi, nullptr);
    EXPECT_EQ(spi->type, ESI_SPI_POLICY_IMPLIED);
    EXPECT_EQ(Hex(SpiDer(spi.get())), "0500");

    // A qualifier of another kind carries ANY; a missing qualifier is refused.
    const Bytes other = Tlv(0x30, Cat({Oid("1.2.3.4"), Tlv(0x02, {0x07})}));
    p = other.data();
    ESI_SIG_POLICY_QUALIFIER_INFO* q = d2i_ESI_SIG_POLICY_QUALIFIER_INFO(nullptr, &p, static_cast<long>(other.size()));
    ASSERT_NE(q, nullptr);
    EXPECT_EQ(q->sigQualifier.other->type, V_ASN1_INTEGER);
    EXPECT_EQ(Hex(Der<ESI_SIG_POLICY_QUALIFIER_INFO>(i2d_ESI_SIG_POLICY_QUALIFIER_INFO, q)), Hex(other));
    ESI_SIG_POLICY_QUALIFIER_INFO_free(q);
    // The SPuri OID with no qualifier value must fail to decode; clearing the queue afterwards
    // keeps its errors out of later tests.
    const Bytes bare = Tlv(0x30, Oid("1.2.840.113549.1.9.16.5.1"));
    p = bare.data();
    EXPECT_EQ(d2i_ESI_SIG_POLICY_QUALIFIER_INFO(nullptr, &p, static_cast<long>(bare.size())), nullptr);
    ERR_clear_error();
}

namespace {

// SignaturePolicy { sha256, SignPolicyInfo { oid, GeneralizedTime,
// GeneralNames { URI }, UTF8String, SignatureValidationPolicy { SigningPeriod,
// CommonRules, commitmentRules } } [, signPolicyHash] }
Bytes PolicyDocument(const Bytes& commonRules, const Bytes& commitmentRules, bool withHash)
{
    // The same GeneralizedTime serves as the creation time and, wrapped below, as the signing
    // period's only field.
    const Bytes time = Tlv(0x18, Text("20240101000000Z"));
    const Bytes info =
        Tlv(0x30, Cat({Oid("1.2.203.12345.1.1"), time, Tlv(0x30, Tlv(0x86, Text("http://x.cz"))), Tlv(0x0C, Text("CZ")),
                       Tlv(0x30, Cat({Tlv(0x30, time), Tlv(0x30, commonRules), Tlv(0x30, commitmentRules)}))}));
    // The hash algorithm is an AlgorithmIdentifier with its parameters absent; the optional
    // signPolicyHash is 32 bytes of 0xAB.
    Bytes doc = Cat({Tlv(0x30, Oid("2.16.840.1.101.3.4.2.1")), info});
    if (withHash)
        doc = Cat({doc, Tlv(0x04, Bytes(32, 0xAB))});
    return Tlv(0x30, doc);
}

using PolicyPtr = std::unique_ptr<ESI_SIGNATURE_POLICY, decltype(&ESI_SIGNATURE_POLICY_free)>;

PolicyPtr Decode(const Bytes& der)
{
    const unsigned char* p = der.data();
    // A null result means decoding failed; OpenSSL errors are left queued for the caller to clear.
    return PolicyPtr(d2i_ESI_SIGNATURE_POLICY(nullptr, &p, static_cast<long>(der.size())), ESI_SIGNATURE_POLICY_free);
}

}  // namespace

TEST(SignaturePolicyDocument, RoundTrips)
{
    // A commitment rule: one recognized type with fieldOfApplication [0] and
    // an empty choice, then signer rules [0] inside the rule.
    const Bytes commitmentType =
        Tlv(0x30, Cat({Oid("1.2.840.113549.1.9.16.6.1"), Tlv(0xA0, Tlv(0x0C, Text("podpis")))}));
    // TRUE (0xFF) for externalSignedData, one mandated signed attribute OID, an empty list for
    // unsigned ones, and a [0] ENUMERATED 1 that decodes to a non-null mandatedCertificateRef.
    const Bytes signerRules = Tlv(0x30, Cat({Tlv(0x01, {0xFF}), Tlv(0x30, Oid("1.2.840.113549.1.9.3")), Tlv(0x30, {}),
                                             Tlv(0xA0, Tlv(0x0A, {0x01}))}));
    const Bytes verifierRules = Tlv(0x30, Tlv(0x30, {}));
    // The NULL after the recognized type is the empty choice, so the rule lists two selected
    // commitment types.
    const Bytes rule = Tlv(0x30, Cat({Tlv(0x30, Cat({commitmentType, Tlv(0x05, {})})),
                                      Tlv(0xA0, Tlv(0x30, Cat({signerRules, verifierRules})))}));
    // Four INTEGERs 0, 5, 0, 0; the second is deltaMinutes, as the encoding checked at the end of
    // FileAndBio shows.
    const Bytes delta = Tlv(0x30, Cat({Tlv(0x02, {0}), Tlv(0x02, {5}), Tlv(0x02, {0}), Tlv(0x02, {0})}));
    // Tag [4] holding, under [0], one algorithm constraint: rsaEncryption with the INTEGER 0x0800,
    // that is 2048.
    const Bytes algSet = Tlv(
        0xA4, Tlv(0x30, Tlv(0xA0, Tlv(0x30, Tlv(0x30, Cat({Oid("1.2.840.113549.1.1.1"), Tlv(0x02, {0x08, 0x00})}))))));
    // Tag [2] holding only a [3] delta time; it precedes algSet in the case below because DER
    // keeps these tagged fields in ascending order.
    const Bytes tsTrust = Tlv(0xA2, Tlv(0x30, Tlv(0xA3, delta)));

    struct Case {
        const char* name;
        Bytes der;
    } cases[] = {
        {"no hash, empty rules", PolicyDocument({}, {}, false)},
        {"with hash", PolicyDocument({}, {}, true)},
        {"commitment rule", PolicyDocument({}, rule, true)},
        {"common rules", PolicyDocument(Cat({tsTrust, algSet}), rule, false)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        PolicyPtr doc = Decode(c.der);
        ASSERT_NE(doc, nullptr);
        // Each case must encode back byte for byte, so any field lost or reordered while decoding
        // shows up here.
        EXPECT_EQ(Hex(Der<ESI_SIGNATURE_POLICY>(i2d_ESI_SIGNATURE_POLICY, doc.get())), Hex(c.der));
    }

    PolicyPtr plain = Decode(cases[0].der);
    EXPECT_EQ(plain->signPolicyHash, nullptr);
    // Empty commitment rules decode to an empty list, not a missing one.
    EXPECT_EQ(sk_ESI_COMMITMENT_RULE_num(plain->signPolicyInfo->signatureValidationPolicy->commitmentRules), 0);
    PolicyPtr ruled = Decode(cases[2].der);
    ESI_COMMITMENT_RULE* r =
        sk_ESI_COMMITMENT_RULE_value(ruled->signPolicyInfo->signatureValidationPolicy->commitmentRules, 0);
    ASSERT_EQ(sk_ESI_SELECTED_COMMITMENT_TYPE_num(r->selCommitmentTypes), 2);
    const ESI_SELECTED_COMMITMENT_TYPE* t0 = sk_ESI_SELECTED_COMMITMENT_TYPE_value(r->selCommitmentTypes, 0);
    EXPECT_EQ(t0->type, ESI_SCT_RECOGNIZED);
    EXPECT_EQ(ASN1_STRING_length(t0->d.recognizedCommitmentType->fieldOfApplication), 6);
    EXPECT_EQ(sk_ESI_SELECTED_COMMITMENT_TYPE_value(r->selCommitmentTypes, 1)->type, ESI_SCT_EMPTY);
    EXPECT_EQ(r->signerAndVeriferRules->signerRules->externalSignedData, 0xFF);
    EXPECT_NE(r->signerAndVeriferRules->signerRules->mandatedCertificateRef, nullptr);

    // A document that misses its validation policy does not decode.
    const Bytes truncated = Tlv(0x30, Cat({Tlv(0x30, Oid("2.16.840.1.101.3.4.2.1"))}));
    EXPECT_EQ(Decode(truncated), nullptr);
    ERR_clear_error();
}

TEST(SignaturePolicyDocument, FileAndBio)
{
    const Bytes der = PolicyDocument({}, {}, true);
    PolicyPtr doc = Decode(der);
    ASSERT_NE(doc, nullptr);
    TempDir dir;
    const std::string path = dir.File("policy.der");

    FILE* out = std::fopen(path.c_str(), "wb");
    ASSERT_NE(out, nullptr);
    // Writes DER straight to the FILE and returns 1 on success; the file is closed before it is
    // read back.
    EXPECT_EQ(i2d_ESI_SIGNATURE_POLICY_fp(out, doc.get()), 1);
    std::fclose(out);
    EXPECT_EQ(Hex(ReadFile(path)), Hex(der));

    FILE* in = std::fopen(path.c_str(), "rb");
    ASSERT_NE(in, nullptr);
    PolicyPtr fromFile(d2i_ESI_SIGNATURE_POLICY_fp(in, nullptr), ESI_SIGNATURE_POLICY_free);
    std::fclose(in);
    ASSERT_NE(fromFile, nullptr);

    BioPtr mem = NewMemBio();
    EXPECT_EQ(i2d_ESI_SIGNATURE_POLICY_bio(mem.get(), fromFile.get()), 1);
    EXPECT_EQ(Hex(MemBytes(mem.get())), Hex(der));
    // The earlier MemBytes did not consume the BIO, so this decode reads the same bytes just
    // written.
    PolicyPtr fromBio(d2i_ESI_SIGNATURE_POLICY_bio(mem.get(), nullptr), ESI_SIGNATURE_POLICY_free);
    ASSERT_NE(fromBio, nullptr);
    EXPECT_EQ(ASN1_STRING_length(fromBio->signPolicyHash), 32);

    // The parts go through OpenSSL's generic item functions.
    ESI_DELTA_TIME* delta = reinterpret_cast<ESI_DELTA_TIME*>(ASN1_item_new(ASN1_ITEM_rptr(ESI_DELTA_TIME)));
    ASSERT_NE(delta, nullptr);
    ASN1_INTEGER_set(delta->deltaMinutes, 5);
    unsigned char* enc = nullptr;
    // The new item's other integers start at zero, so the 12 content bytes are four INTEGERs with
    // only the second set to 5.
    int len = ASN1_item_i2d(reinterpret_cast<ASN1_VALUE*>(delta), &enc, ASN1_ITEM_rptr(ESI_DELTA_TIME));
    EXPECT_EQ(Hex(Bytes(enc, enc + len)), "300C020100020105020100020100");
    OPENSSL_free(enc);
    ASN1_item_free(reinterpret_cast<ASN1_VALUE*>(delta), ASN1_ITEM_rptr(ESI_DELTA_TIME));
}
