// SignedCades2: the signer list with baseline levels and archive
// time-stamps v3, validation data from a store, signers added without a
// demanded policy, the signer certificate among a store's items, and the
// ats-hash-index attributes of a signer.
#include "crypt/src/cades/SignedCades2.h"

#include "crypt/src/tests/CadesBaselineFixtures.h"
#include "crypt/src/tests/CadesTestUtil.h"
#include "crypt/src/tests/KitTspClient.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include <openssl/cms.h>
#include <openssl/objects.h>
#include <openssl/x509.h>

#include "crypt/src/CryptHash.h"
#include "crypt/src/x509/CryptKey.h"
#include "crypt/src/x509/X509Crl.h"
#include "testkit/JexTestKit.h"

namespace {

using namespace JexCrypt2Lib;
using namespace CadesTest;
using JexTestKit::Kit;
using BioPtr = std::unique_ptr<BIO, Del<BIO_free>>;

// Returns the one shared test kit; certificates, keys, CRLs, OCSP answers and tokens all come from
// it by name.
const Kit& K()
{
    return Kit::Instance();
}

// The CRLF is part of the signed bytes; CMS_BINARY in MakeCades keeps the content from being
// translated.
const std::string kContent = "CAdES with archive time-stamps\r\n";

// Builds a signer from the kit's certificate and key of that name and hashes with SHA-256. The key
// reaches the signer only through the certificate's SetPrivateKey.
SignerCades Signer(const std::string& name)
{
    SignerCades signer;
    X509Certificate cert(K().Cert(name), 0);
    std::unique_ptr<CryptKey> key(CryptKey::Create(K().Key(name)));
    cert.SetPrivateKey(key.get());
    signer.SetCertificate(cert);
    signer.SetHashAlgorithm(cptHashSha256);
    return signer;
}

SignaturePolicy Policy()
{
    // A fixed policy: its OID, SHA-256, and a 32-byte filler hash that matches the digest length.
    SignaturePolicy policy;
    policy.SetOID("1.2.203.99999.1.1");
    policy.SetHashAlgorithmNID(NID_sha256);
    policy.SetHashValue(Bytes(32, 0x5a));
    return policy;
}

Bytes EncodeCms(CMS_ContentInfo* cms)
{
    unsigned char* der = nullptr;
    // i2d allocates the output buffer. A failed encode (len <= 0) yields empty bytes, and
    // OPENSSL_free accepts the null pointer left behind.
    const int len = i2d_CMS_ContentInfo(cms, &der);
    Bytes out(der, der + (len > 0 ? len : 0));
    OPENSSL_free(der);
    return out;
}

// A message with one signer added by builder's AddSignerCades, finalised as
// the CMS signing road does it.
Bytes MakeCades(SignedCades& builder, const SignerCades& signer, int form, unsigned extraFlags = 0)
{
    // CMS_sign with no signer and with CMS_PARTIAL only sets up an empty SignedData. The builder's
    // signer is added to it, and FinalizeSigner then digests the content and signs. Any failure
    // along the way gives empty bytes.
    BioPtr content(BIO_new_mem_buf(kContent.data(), static_cast<int>(kContent.size())));
    const unsigned flags = CMS_BINARY | CMS_NOSMIMECAP | extraFlags;
    CmsPtr cms(CMS_sign(nullptr, nullptr, nullptr, content.get(), flags | CMS_PARTIAL));
    if (!cms)
        return {};
    ASN1_OCTET_STRING** pos = CMS_get0_content(cms.get());
    // When no content octet string exists yet, the message is switched to carry its content rather
    // than leave it detached.
    if (pos && !*pos)
        CMS_set_detached(cms.get(), 0);
    CMS_SignerInfo* si = builder.AddSignerCades(cms.get(), signer, form, flags | CMS_PARTIAL);
    // Without a successful finalisation the signer has no signature, so the test is failed and
    // nothing is returned.
    if (!SignedCms::FinalizeSigner(cms.get(), si, content.get(), 0, flags)) {
        ADD_FAILURE() << "FinalizeSigner failed";
        return {};
    }
    return EncodeCms(cms.get());
}

Bytes MakeBes(unsigned extraFlags = 0)
{
    SignedCades2 builder;
    // extraFlags passes extra CMS options through, such as CMS_NOCERTS to leave the signer
    // certificate out.
    return MakeCades(builder, Signer("leaf_rsa"), SignedCades::cptCadesBes, extraFlags);
}

Bytes WithTimeStamp(const Bytes& der)
{
    // The message is decoded with the base class, and a signature time-stamp from the kit's TSA is
    // added. The TSA reports a time 600 seconds before the kit's now. The result is encoded again.
    SignedCades cades;
    cades.Decode(der);
    cmstest::KitTsp tsa;
    tsa.genTime = K().Now() - 600;
    cades.GetSigner(0)->AddTimeStamp(&tsa);
    return cades.Encode();
}

X509Crl KitCrl(const std::string& file)
{
    // The kit file is parsed as a DER CRL and handed to X509Crl.
    const Bytes der = K().ReadFile(file);
    const unsigned char* p = der.data();
    return X509Crl(d2i_X509_CRL(nullptr, &p, static_cast<long>(der.size())), 1);
}

Bytes WithCrlInMessage(const Bytes& der)
{
    SignedCades cades;
    cades.Decode(der);
    // The full CRL goes into the message's revocation data, which is the part of the message the
    // B-LT level looks for.
    cades.AddCrls({KitCrl("crl_full.der")});
    return cades.Encode();
}

// The first signer's unsigned attributes gain one attribute per (OID, DER
// value) pair, in order; the message is written with them in that order
// (OpenSSL's own encoder would sort them).
Bytes WithUnsignedAttributes(const Bytes& der, const std::vector<std::pair<std::string, Bytes>>& attrs)
{
    SignedCades cades;
    cades.Decode(der);
    // The signer is taken from the raw CMS structure so that attributes can be appended in a fixed
    // order.
    CMS_SignerInfo* si = sk_CMS_SignerInfo_value(CMS_get0_SignerInfos(cades.GetCms()), 0);
    for (const auto& [oid, value] : attrs) {
        // Each value is wrapped with the SEQUENCE type, so it must be the complete DER of a
        // SEQUENCE. If adding fails, the test fails but the remaining attributes are still tried.
        AttrPtr attr(X509_ATTRIBUTE_create_by_txt(nullptr, oid.c_str(), V_ASN1_SEQUENCE, value.data(),
                                                  static_cast<int>(value.size())));
        if (!attr || !CMS_unsigned_add1_attr(si, attr.get()))
            ADD_FAILURE() << "cannot add " << oid;
    }
    return cades.Encode();
}

Bytes WithArchiveTimeStampV3(const Bytes& der)
{
    // The token is a fixed kit file and was not made over this message. Only its presence and type
    // count when the level is decided.
    return WithUnsignedAttributes(der, {{TimeStampAttribute::kOidArchiveTimeStampV3, K().ReadFile("tst_1.der")}});
}

// An ats-hash-index value (the SEQUENCE) with empty lists.
Bytes EmptyIndexValue()
{
    // SEQUENCE { AlgorithmIdentifier { sha256 }, SEQUENCE {}, SEQUENCE {}, SEQUENCE {} }
    return {0x30, 0x13, 0x30, 0x0B, 0x06, 0x09, 0x60, 0x86, 0x48, 0x01, 0x65, 0x03, 0x04,
            0x02, 0x01, 0x30, 0x00, 0x30, 0x00, 0x30, 0x00};
}

// ---- signer list and baseline levels ---------------------------------------------------

TEST(SignedCades2Levels, LevelFollowsTheSignature)
{
    // The level rises with what the signature carries: a time-stamp gives B-T, revocation data on
    // top of it gives B-LT, and an archive time-stamp v3 gives B-LTA.
    SignedCades2 epesBuilder;
    SignerCades epesSigner = Signer("leaf_rsa");
    const SignaturePolicy policy = Policy();
    epesSigner.SetSignaturePolicy(&policy);
    const Bytes epes = MakeCades(epesBuilder, epesSigner, SignedCades::cptCadesEpes);
    const Bytes bes = MakeBes();
    const Bytes t = WithTimeStamp(bes);
    const Bytes lt = WithCrlInMessage(t);

    struct Case {
        const char* name;
        Bytes der;
        std::int32_t level;
        bool code7;
    };
    // code7 asks whether the last level code is 7. The test expects that exactly when one archive
    // time-stamp is found. An archive time-stamp lifts even a bare B-B to B-LTA, while revocation
    // data without a time-stamp leaves it at B-B.
    const Case cases[] = {
        {"B-B", bes, SignedCades2::cptLevelBB, false},
        {"EPES without time-stamp", epes, SignedCades2::cptLevelBB, false},
        {"EPES with time-stamp", WithTimeStamp(epes), SignedCades2::cptLevelBT, false},
        {"B-T", t, SignedCades2::cptLevelBT, false},
        {"B-LT", lt, SignedCades2::cptLevelBLT, false},
        {"B-LTA", WithArchiveTimeStampV3(lt), SignedCades2::cptLevelBLTA, true},
        {"archive time-stamp v3 on B-B", WithArchiveTimeStampV3(bes), SignedCades2::cptLevelBLTA, true},
        {"revocation data without time-stamp", WithCrlInMessage(bes), SignedCades2::cptLevelBB, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SignedCades2 cades;
        cades.Decode(c.der);
        ASSERT_EQ(cades.GetSignerCount(), 1u);
        const SignedCades2::SignerInfo& si = *cades.GetSigner(0);
        EXPECT_EQ(si.GetBaselineLevel(), c.level);
        const std::vector<std::int32_t>& codes = si.GetLevelCodes();
        EXPECT_EQ(!codes.empty() && codes.back() == 7, c.code7);
        EXPECT_EQ(si.GetArchiveTimeStamps().size(), c.code7 ? 1u : 0u);
    }
}

TEST(SignedCades2Levels, ArchiveTimeStampsAreReadInAttributeOrder)
{
    // The two archive stamps come in the order tst_3, then tst_1, with a signature time-stamp
    // between them. The archive list must follow the order of the attributes, not their times.
    const Bytes der = WithUnsignedAttributes(MakeBes(), {{TimeStampAttribute::kOidArchiveTimeStampV3, K().ReadFile("tst_3.der")},
                                                         {TimeStampAttribute::kOidSignatureTimeStamp, K().ReadFile("tst_2.der")},
                                                         {TimeStampAttribute::kOidArchiveTimeStampV3, K().ReadFile("tst_1.der")}});
    SignedCades2 cades;
    cades.Decode(der);
    const SignedCades2::SignerInfo& si = *cades.GetSigner(0);
    ASSERT_EQ(si.GetArchiveTimeStamps().size(), 2u);
    EXPECT_EQ(si.GetArchiveTimeStamps()[0].GetTimeStamp().GetGenTime(), K().TokenTime(3));
    EXPECT_EQ(si.GetArchiveTimeStamps()[1].GetTimeStamp().GetGenTime(), K().TokenTime(1));
    EXPECT_EQ(si.GetSignatureTimeStamps().size(), 1u);
    EXPECT_EQ(si.GetBaselineLevel(), SignedCades2::cptLevelBLTA);

    // A copy keeps level, archive list and codes; Clear drops the signers.
    const SignedCades2::SignerInfo copy(si);
    EXPECT_EQ(copy.GetBaselineLevel(), SignedCades2::cptLevelBLTA);
    EXPECT_EQ(copy.GetArchiveTimeStamps().size(), 2u);
    EXPECT_EQ(copy.GetLevelCodes(), si.GetLevelCodes());
    // A copy has no archive verification data and no failure mark, even though it copies the level
    // and the codes.
    EXPECT_EQ(copy.GetArchiveTimeStampVerificationData(), nullptr);
    EXPECT_FALSE(copy.ArchiveTimeStampsFailed());
    // After Clear(true), the signer list is empty.
    cades.Clear(true);
    EXPECT_EQ(cades.GetSignerCount(), 0u);
}

TEST(SignedCades2Signers, ListAccessStaysInside)
{
    SignedCades2 never;
    EXPECT_EQ(never.GetSignerCount(), 0u);
    // A message that was never decoded has no signers; asking for index 0 returns null instead of
    // raising a failure.
    EXPECT_EQ(never.GetSigner(0), nullptr);

    SignedCades2 cades;
    cades.Decode(MakeBes());
    EXPECT_NE(cades.GetSigner(0), nullptr);
    // An index equal to the count is one past the end and returns null.
    EXPECT_EQ(cades.GetSigner(cades.GetSignerCount()), nullptr);
    const SignedCades2& constView = cades;
    EXPECT_EQ(constView.GetSigner(0), cades.GetSigner(0));
    // Each signer points back to the message that owns it.
    EXPECT_EQ(cades.GetSigner(0)->GetParent(), &cades);
}

// ---- adding and replacing signers ---------------------------------------------------

TEST(SignedCades2Signers, AddSignerNeedsNoPolicyAndAddsOneWhenGiven)
{
    // The base refuses an EPES signer without policy ...
    SignedCades base;
    // The base class refuses an EPES form without a policy with code 153.
    EXPECT_EQ(CryptFailure([&] { MakeCades(base, Signer("leaf_rsa"), SignedCades::cptCadesEpes); }).code, 153);

    // ... this class takes it, whatever the form argument says.
    SignedCades2 builder;
    Bytes der;
    // Failure{} means that no failure was raised.
    EXPECT_EQ(CryptFailure([&] { der = MakeCades(builder, Signer("leaf_rsa"), SignedCades::cptCadesEpes); }), Failure{});
    SignedCades2 plain;
    plain.Decode(der);
    EXPECT_FALSE(plain.GetSigner(0)->HasSignaturePolicy());
    // With no policy on the signer, the form reads back as BES even though EPES was asked for.
    EXPECT_EQ(plain.GetSigner(0)->GetCadesForm(), SignedCades::cptCadesBes);

    SignerCades withPolicy = Signer("leaf_rsa");
    const SignaturePolicy policy = Policy();
    withPolicy.SetSignaturePolicy(&policy);
    SignedCades2 epes;
    // The same builder is reused. Here the policy on the signer decides the outcome, even though
    // BES is asked for.
    epes.Decode(MakeCades(builder, withPolicy, SignedCades::cptCadesBes));
    EXPECT_TRUE(epes.GetSigner(0)->HasSignaturePolicy());
    EXPECT_EQ(epes.GetSigner(0)->GetSignaturePolicy().GetPolicyOid(), "1.2.203.99999.1.1");

    // A null message is refused before the signer is looked at.
    EXPECT_EQ(CryptFailure([&] { builder.AddSignerCades(nullptr, withPolicy, 0, 0); }),
              (Failure{102, L"SignedCades - pCms=NULL"}));
}

TEST(SignedCades2Signers, UpdateReplacesTheSignerOfTheSameSignerInfo)
{
    SignedCades2 empty;
    SignedCades2 cades;
    cades.Decode(WithTimeStamp(MakeBes()));
    SignedCades2::SignerInfo copy(*cades.GetSigner(0));
    // An object that was never decoded has no signer list to update, which gives code 101.
    EXPECT_EQ(CryptFailure([&] { empty.UpdateSignerCades(copy); }), (Failure{101, L"SignedCades2 - m_pvSigners=NULL"}));

    // The update returns the stored element, not the argument. Passing that stored element back
    // returns the same reference again.
    SignedCades2::SignerInfo& stored = cades.UpdateSignerCades(copy);
    EXPECT_EQ(&stored, cades.GetSigner(0));
    EXPECT_EQ(&cades.UpdateSignerCades(stored), &stored);
    EXPECT_EQ(stored.GetBaselineLevel(), SignedCades2::cptLevelBT);

    // A signer of another message is not one of these.
    SignedCades2 other;
    other.Decode(WithTimeStamp(MakeBes()));
    // A signer of another message is not found, even with the same content and certificate.
    EXPECT_EQ(CryptFailure([&] { cades.UpdateSignerCades(*other.GetSigner(0)); }),
              (Failure{102, L"SignedCades2 - signer not found"}));
}

// ---- signer certificate among a store's items --------------------------------------

TEST(SignedCades2Signers, SignerCertificateIsFoundAmongTheStoresItems)
{
    SignedCades2 cades;
    cades.Decode(MakeBes(CMS_NOCERTS));
    SignedCades2::SignerInfo& si = *cades.GetSigner(0);
    // No certificate in the message: a signer without one, not a failure.
    EXPECT_TRUE(si.GetSignerCertificate().IsEmpty());
    EXPECT_EQ(si.GetBaselineLevel(), SignedCades2::cptLevelBB);

    ValidationDataStore store;
    store.AddCertificate(X509Certificate(K().Cert("root"), 0), 0);
    const auto& items = store.GetItems(ValidationDataPOEItem::kCertificate);
    // A store with only the root has no match. Once the leaf is added, the same lookup finds it.
    EXPECT_EQ(si.FindSignerCertificate(si.GetCmsSignerInfo(), items), nullptr);
    store.AddCertificate(X509Certificate(K().Cert("leaf_rsa"), 0), 0);
    X509* found = si.FindSignerCertificate(si.GetCmsSignerInfo(), store.GetItems(ValidationDataPOEItem::kCertificate));
    ASSERT_NE(found, nullptr);
    EXPECT_EQ(X509_cmp(found, K().Cert("leaf_rsa")), 0);

    // A null signer info gives code 138. A default item holding no certificate gives code 102 with
    // the message shown.
    EXPECT_EQ(CryptFailure([&] { si.FindSignerCertificate(nullptr, items); }), (Failure{138, L""}));
    const std::vector<ValidationDataPOEItem> noCertificate(1);
    EXPECT_EQ(CryptFailure([&] { si.FindSignerCertificate(si.GetCmsSignerInfo(), noCertificate); }),
              (Failure{102, L"verifier.GetSignerCertificates().GetX509()==NULL"}));

    // A signer holding its certificate answers with it.
    SignedCades2 withCert;
    withCert.Decode(MakeBes());
    SignedCades2::SignerInfo& held = *withCert.GetSigner(0);
    // When the signer already holds its certificate, that certificate is returned and the items
    // are not consulted.
    EXPECT_EQ(held.FindSignerCertificate(held.GetCmsSignerInfo(), noCertificate), held.GetSignerCertificate().GetX509());
}

// ---- ats-hash-index attributes of a signer ---------------------------------------------

TEST(SignedCades2HashIndex, EachVersionIsFoundOnceOrNotAtAll)
{
    // One version 2 index, two version 3 indexes and no version 1 index. The version 1 getter
    // returns null, the version 2 getter returns the attribute, and the duplicated version 3 index
    // raises code 157 with its OID.
    const Bytes index = EmptyIndexValue();
    SignedCades2 cades;
    cades.Decode(WithUnsignedAttributes(MakeBes(), {{ATSHashIndexV2Attribute::kOid, index},
                                                    {ATSHashIndexV3Attribute::kOid, index},
                                                    {ATSHashIndexV3Attribute::kOid, index}}));
    const SignedCades2::SignerInfo& si = *cades.GetSigner(0);
    EXPECT_EQ(si.GetATSHashIndex(), nullptr);
    X509_ATTRIBUTE* v2 = si.GetATSHashIndexV2();
    ASSERT_NE(v2, nullptr);
    const auto parsed = si.ParseATSHashIndexV2(v2);
    EXPECT_EQ(parsed->GetHashAlgorithm(), cptHashSha256);
    EXPECT_EQ(CryptFailure([&] { si.GetATSHashIndexV3(); }), (Failure{157, L"0.4.0.19122.1.5"}));

    EXPECT_EQ(CryptFailure([&] { si.ParseATSHashIndex(nullptr); }),
              (Failure{102, L"SignedCades2::SignerInfo - pAttr = NULL"}));
    EXPECT_EQ(CryptFailure([&] { si.ParseATSHashIndexV3(nullptr); }),
              (Failure{102, L"SignedCades2::SignerInfo - pAttr = NULL"}));
    // An index of another version read as version 1 fails as that class.
    EXPECT_EQ(CryptFailure([&] { si.ParseATSHashIndex(v2); }).code, 109);

    // Detach drops the link to the CMS signer, so the attribute getters fail with code 101.
    SignedCades2::SignerInfo detached(si);
    detached.Detach();
    EXPECT_EQ(CryptFailure([&] { detached.GetATSHashIndexV2(); }),
              (Failure{101, L"SignedCades2::SignerInfo - m_pSigner = NULL"}));
}

// ---- validation data from a store ---------------------------------------------------

TEST(SignedCades2Validation, StoreDataGoesIntoTheMessageAndRaisesTheLevel)
{
    // The store holds the intermediate and root certificates, the full CRL and a good OCSP answer;
    // each case adds all of it to its signer.
    ValidationDataStore store;
    store.AddCertificate(X509Certificate(K().Cert("inter"), 0), 0);
    store.AddCertificate(X509Certificate(K().Cert("root"), 0), 0);
    store.AddCrl(KitCrl("crl_full.der"), 0);
    JexOcsp2Lib::OcspResponse ocsp;
    ocsp.Decode(K().ReadFile("ocsp_good.der"));
    store.AddOcspResponse(ocsp, 0);

    struct Case {
        const char* name;
        Bytes der;
        std::int32_t level;
        std::int32_t lastCode;
    };
    const Bytes bes = MakeBes();
    // The last level code shows how far the data got: 6 for a B-T raised to B-LT, 7 with an
    // archive time-stamp, and 4 when there is no time-stamp. In that last case the data is still
    // added but the level stays B-B.
    const Case cases[] = {
        {"B-T becomes B-LT", WithTimeStamp(bes), SignedCades2::cptLevelBLT, 6},
        {"with an archive time-stamp v3: B-LTA", WithArchiveTimeStampV3(WithTimeStamp(bes)), SignedCades2::cptLevelBLTA,
         7},
        {"no time-stamp: data added, level kept", bes, SignedCades2::cptLevelBB, 4},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SignedCades2 cades;
        cades.Decode(c.der);
        SignedCades2::SignerInfo& si = *cades.GetSigner(0);
        si.AddValidationData(store);
        EXPECT_EQ(si.GetBaselineLevel(), c.level);
        ASSERT_FALSE(si.GetLevelCodes().empty());
        EXPECT_EQ(si.GetLevelCodes().back(), c.lastCode);
        // None of the input messages had revocation data, so exactly the store's one CRL and one
        // OCSP answer are expected.
        EXPECT_EQ(cades.GetCrls().size(), 1u);
        EXPECT_EQ(cades.GetOcspResponses().size(), 1u);
        EXPECT_TRUE(cades.FindCertificate(X509Certificate(K().Cert("root"), 0)));

        // Read back, the message classifies the same way.
        SignedCades2 reread;
        // Encoding and decoding again must not change the level.
        reread.Decode(cades.Encode());
        EXPECT_EQ(reread.GetSigner(0)->GetBaselineLevel(), c.level);
    }

    // An OCSP answer that is no successful response cannot go into a message.
    ValidationDataStore bad;
    JexOcsp2Lib::OcspResponse tryLater;
    tryLater.Decode(K().ReadFile("ocsp_unsuccessful.der"));
    bad.AddOcspResponse(tryLater, 0);
    SignedCades2 cades;
    cades.Decode(WithTimeStamp(bes));
    // The store accepted the unsuccessful answer; the failure with code 152 only comes when it is
    // added to the message.
    EXPECT_EQ(CryptFailure([&] { cades.GetSigner(0)->AddValidationData(bad); }).code, 152);
}

// ---- the independently generated baseline files ---------------------------------------

TEST(SignedCades2Baseline, GeneratedFilesClassifyToTheirLevels)
{
    struct Case {
        const char* file;
        std::int32_t level;
        std::size_t archiveStamps;
    };
    const Case cases[] = {
        {"b-b.der", SignedCades2::cptLevelBB, 0},      {"b-t.der", SignedCades2::cptLevelBT, 0},
        {"b-lt.der", SignedCades2::cptLevelBLT, 0},    {"b-lta-v1.der", SignedCades2::cptLevelBLTA, 1},
        {"b-lta-v2.der", SignedCades2::cptLevelBLTA, 1}, {"b-lta-v3.der", SignedCades2::cptLevelBLTA, 1},
        {"b-lta-two.der", SignedCades2::cptLevelBLTA, 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.file);
        SignedCades2 cades;
        // Each fixture file is loaded by name and must hold exactly one signer.
        cades.Decode(baselinefx::Bytes(c.file));
        ASSERT_EQ(cades.GetSignerCount(), 1u);
        const SignedCades2::SignerInfo& si = *cades.GetSigner(0);
        EXPECT_EQ(si.GetBaselineLevel(), c.level);
        EXPECT_EQ(si.GetArchiveTimeStamps().size(), c.archiveStamps);
        EXPECT_EQ(!si.GetLevelCodes().empty() && si.GetLevelCodes().back() == 7, c.archiveStamps > 0);
    }
    // Stored order survives a decode and encode.
    SignedCades2 cades;
    const Bytes lta = baselinefx::Bytes("b-lta-v3.der");
    cades.Decode(lta);
    // A byte-identical re-encode shows that the decode kept the attributes and their stored order
    // unchanged.
    EXPECT_EQ(cades.Encode(), lta);
}

// The index the archive time-stamp of a generated file carries, read from
// its TSA signer through the signer's own getters.
struct GeneratedIndex {
    // The message is the fixture itself. The token is its first archive time-stamp decoded as a
    // signed message of its own. The index is parsed from that token's TSA signer.
    SignedCades2 message;
    SignedCades2 token;
    std::unique_ptr<ATSHashIndexAttributeBase> index;

    GeneratedIndex(const std::string& file, int version)
    {
        message.Decode(baselinefx::Bytes(file));
        std::vector<unsigned char> der;
        // Only the first archive time-stamp is exported; at() raises if the message has none.
        message.GetSigner(0)->GetArchiveTimeStamps().at(0).GetTimeStamp().Export(der, true);
        token.Decode(der);
        const SignedCades2::SignerInfo& tsa = *token.GetSigner(0);
        // The version picks the getter and parser pair for that attribute type.
        if (version == 1)
            index = tsa.ParseATSHashIndex(tsa.GetATSHashIndex());
        else if (version == 2)
            index = tsa.ParseATSHashIndexV2(tsa.GetATSHashIndexV2());
        else
            index = tsa.ParseATSHashIndexV3(tsa.GetATSHashIndexV3());
    }

    void Verify() const
    {
        const SignedCades2::SignerInfo& si = *message.GetSigner(0);
        // The hashes of the message's certificates, its revocation choices and the signer's
        // unsigned attributes are recomputed and checked against the index. A mismatch is raised
        // as a failure.
        index->VerifyHashIndex(message.GetCertificates(), message.GetRevocationInfoChoices(),
                               ATSHashIndexAttributeBase::UnsignedAttributesOf(si.GetCmsSignerInfo()),
                               message.GetDecodedUnsignedAttributes(si.GetCmsSignerInfo()));
    }
};

TEST(SignedCades2Baseline, GeneratedIndexesMatchAndGiveProofOfExistence)
{
    // Version n reads the fixture b-lta-vn.der and parses its index as version n.
    for (int version = 1; version <= 3; ++version) {
        SCOPED_TRACE(version);
        const std::string name = "b-lta-v" + std::to_string(version);
        const GeneratedIndex g(name + ".der", version);
        EXPECT_EQ(g.index->GetHashAlgorithm(), cptHashSha256);
        // The index has one entry per certificate in the message.
        EXPECT_EQ(g.index->GetCertificatesHashIndex().size(), g.message.GetCertificates().size());
        // The index was made before the archive time-stamp joined the signer.
        const SignedCades2::SignerInfo& si = *g.message.GetSigner(0);
        EXPECT_EQ(g.index->GetUnsignedAttrValuesHashIndex().size() + 1,
                  ATSHashIndexAttributeBase::UnsignedAttributesOf(si.GetCmsSignerInfo()).size());
        // An empty Failure means the generated index matches the message as it is stored.
        EXPECT_EQ(CryptFailure([&] { g.Verify(); }), Failure{});

        // t is the time of the fixture's archive time-stamp. Every item the index covers is
        // expected to get a proof of existence at exactly t.
        const std::int64_t t = baselinefx::Time(name + ".ats");
        ValidationDataStore store;
        g.index->AddValidationDataPOE(g.message.GetCertificates(), g.message.GetCrls(), g.message.GetOcspResponses(),
                                      si.GetSignatureTimeStamps(), si.GetArchiveTimeStamps(), t, &store);
        std::int64_t poe = 0;
        for (const X509Certificate& cert : g.message.GetCertificates()) {
            EXPECT_TRUE(store.FindCertificate(cert, poe));
            EXPECT_EQ(poe, t);
        }
        ASSERT_EQ(g.message.GetCrls().size(), 1u);
        EXPECT_TRUE(store.FindCrl(g.message.GetCrls()[0].GetX509Crl(), poe));
        EXPECT_EQ(poe, t);
        // The signature time-stamp is covered; the archive time-stamp itself is not.
        ASSERT_EQ(si.GetSignatureTimeStamps().size(), 1u);
        EXPECT_TRUE(store.FindTimeStampKind3(si.GetSignatureTimeStamps()[0].GetTimeStamp(), poe));
        EXPECT_EQ(poe, t);
        EXPECT_FALSE(store.FindTimeStampKind4(si.GetArchiveTimeStamps()[0].GetTimeStamp(), poe));
    }
}

// The message's OCSP answer is a BasicOCSPResponse under id-pkix-ocsp-basic,
// which the library does not read as a response: the index check still
// finds the entry its producer hashed, as the message holds it.
TEST(SignedCades2Baseline, OcspAnswerStoredAsBasicResponseMatchesItsEntry)
{
    const GeneratedIndex g("b-lta-v3-ocsp-basic.der", 3);
    EXPECT_TRUE(g.message.GetOcspResponses().empty());
    // The message lists no OCSP response, yet the CRL index has two entries, and the check still
    // passes.
    EXPECT_EQ(g.index->GetCrlsHashIndex().size(), 2u);
    EXPECT_EQ(CryptFailure([&] { g.Verify(); }), Failure{});
}

TEST(SignedCades2Baseline, IndexOfARemovedCertificateFails)
{
    // The certificate is removed after the index was made, so the index has more entries than the
    // message has certificates.
    const GeneratedIndex g("b-lta-v3-cert-removed.der", 3);
    // Fewer certificates than entries: refused before any hashing.
    EXPECT_LT(g.message.GetCertificates().size(), g.index->GetCertificatesHashIndex().size());
    EXPECT_EQ(CryptFailure([&] { g.Verify(); }), (Failure{159, L""}));
}

}  // namespace
