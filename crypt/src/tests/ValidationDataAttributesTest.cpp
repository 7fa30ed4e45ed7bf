// Complete certificate and revocation references, certificate and revocation
// values: built from the kit's chain, CRLs (with and without cRLNumber) and
// OCSP responses (responder by name and by key), read back, and the pairing
// rules of CRL i with response i.
#include "crypt/src/cades/ValidationDataAttributes.h"

#include "crypt/src/CryptHash.h"
#include "crypt/src/tests/CadesTestUtil.h"

#include <gtest/gtest.h>

#include <openssl/ocsp.h>
#include <openssl/pem.h>

namespace {

using namespace JexCrypt2Lib;
using namespace CadesTest;
using JexOcsp2Lib::OcspResponse;
using JexTestKit::Kit;

// Every test reads its certificates, keys, files and time through this single kit instance.
const Kit& K()
{
    return Kit::Instance();
}

// The CRL is read from the kit's PEM file. If the file does not open, crl stays null, and BIO_free
// accepts the null bio.
X509Crl Crl(const std::string& name)
{
    const std::string path = K().Path(name + ".pem").string();
    BIO* bio = BIO_new_file(path.c_str(), "r");
    X509_CRL* crl = bio ? PEM_read_bio_X509_CRL(bio, nullptr, nullptr, nullptr) : nullptr;
    BIO_free(bio);
    return X509Crl(crl, 1);
}

// Each named kit file holds one DER OCSPResponse.
OcspResponse Ocsp(const std::string& file)
{
    OcspResponse response;
    response.Decode(K().ReadFile(file));
    return response;
}

// A response for leaf_rsa whose responder is named by its key hash.
OcspResponse OcspByKey()
{
    // The certificate id is built with SHA-1 over the leaf and its issuer "inter". The single
    // status is good, with thisUpdate 60 s before the kit's time.
    X509* leaf = K().Cert("leaf_rsa");
    X509* inter = K().Cert("inter");
    OCSP_CERTID* id = OCSP_cert_to_id(EVP_sha1(), leaf, inter);
    OCSP_BASICRESP* basic = OCSP_BASICRESP_new();
    ASN1_TIME* thisUpdate = ASN1_TIME_set(nullptr, static_cast<time_t>(K().Now() - 60));
    OCSP_basic_add1_status(basic, id, V_OCSP_CERTSTATUS_GOOD, 0, nullptr, thisUpdate, nullptr);
    // OCSP_RESPID_KEY makes the ResponderID the key-hash choice instead of the responder's name.
    // The key-hash test below relies on this.
    OCSP_basic_sign(basic, K().Cert("ocsp"), K().Key("ocsp"), EVP_sha256(), nullptr, OCSP_RESPID_KEY);
    OCSP_RESPONSE* resp = OCSP_response_create(OCSP_RESPONSE_STATUS_SUCCESSFUL, basic);
    unsigned char* der = nullptr;
    const int len = i2d_OCSP_RESPONSE(resp, &der);
    OcspResponse response;
    // The DER is decoded here, while the buffer is still allocated; every OpenSSL object is freed
    // afterwards.
    response.Decode(der, static_cast<std::uint32_t>(len));
    OPENSSL_free(der);
    OCSP_RESPONSE_free(resp);
    OCSP_BASICRESP_free(basic);
    ASN1_TIME_free(thisUpdate);
    OCSP_CERTID_free(id);
    return response;
}

std::vector<X509Certificate> Chain()
{
    // The chain is leaf first, then issuer. Tests index the results by this order.
    return {X509Certificate(K().Cert("leaf_rsa"), 0), X509Certificate(K().Cert("inter"), 0)};
}

// Children of the DER SEQUENCE of an attribute's value, by their first bytes.
std::vector<unsigned char> ValueElementTags(const X509Attribute& attr)
{
    // The value is parsed as a SEQUENCE OF ANY, and each child is re-encoded to read its tag byte:
    // 0x30 for SEQUENCE, 0xa0 for [0], 0xa1 for [1]. If parsing fails, seq is null,
    // sk_ASN1_TYPE_num returns -1, and the list comes back empty.
    const Bytes value = attr.GetValue();
    const unsigned char* p = value.data();
    ASN1_SEQUENCE_ANY* seq = d2i_ASN1_SEQUENCE_ANY(nullptr, &p, static_cast<long>(value.size()));
    std::vector<unsigned char> tags;
    for (int i = 0; i < sk_ASN1_TYPE_num(seq); ++i) {
        unsigned char* der = nullptr;
        const int len = i2d_ASN1_TYPE(sk_ASN1_TYPE_value(seq, i), &der);
        if (len > 0)
            tags.push_back(der[0]);
        OPENSSL_free(der);
    }
    sk_ASN1_TYPE_pop_free(seq, ASN1_TYPE_free);
    return tags;
}

// The built attribute is turned into DER and decoded into a fresh object, so the checks see only
// what survives serialization.
template <typename T>
T ReadBack(const T& built)
{
    T read;
    read.Decode(AttributeDer(built.GetX509Attr()));
    return read;
}

// ---- Certificate references ----

TEST(CertificateRefsAttributeTest, BuiltAndReadBackPerHash)
{
    struct Case {
        int hash;
        const char* name;
    };
    // Each hash is paired with the exact name GetHashAlgorithm reports: lower case for the SHA-2
    // hashes, "SHA1" in upper case.
    for (const Case c : {Case{cptHashSha256, "sha256"}, Case{cptHashSha1, "SHA1"}, Case{cptHashSha512, "sha512"}}) {
        SCOPED_TRACE(c.name);
        const CertificateRefsAttribute built(Chain(), c.hash);
        EXPECT_EQ(built.GetOid(), CertificateRefsAttribute::kOid);
        EXPECT_FALSE(built.IsSigned());
        const CertificateRefsAttribute read = ReadBack(built);
        ASSERT_EQ(read.GetCertificateIdentifiers().size(), 2u);
        const char* names[] = {"leaf_rsa", "inter"};
        for (int i = 0; i < 2; ++i) {
            const CertificateIdentifier& id = read.GetCertificateIdentifiers()[i];
            EXPECT_EQ(id.GetHashAlgorithm(), c.name);
            // Each reference's hash is the digest, under the chosen algorithm, of that
            // certificate's DER.
            EXPECT_EQ(id.GetHashValue(), Sha(CryptHash::GetEvpMd(c.hash), CertDer(K().Cert(names[i]))));
            ASSERT_NE(id.GetSerialNumber(), nullptr);
        }
        // 0x1001 is the serial number of the kit's leaf certificate.
        EXPECT_EQ(*read.GetCertificateIdentifiers()[0].GetSerialNumber(), 0x1001);
    }
}

TEST(CertificateRefsAttributeTest, Failures)
{
    // The hash choice is checked first. An empty list and a default X509Certificate without an
    // X509 are each refused with their own 102 detail.
    EXPECT_EQ(CryptFailure([] { CertificateRefsAttribute(Chain(), cptHashNone); }),
              (Failure{102, L"CertificateRefsAttribute - eHashAlg == CryptHash::cptHashNone"}));
    EXPECT_EQ(CryptFailure([] { CertificateRefsAttribute({}, cptHashSha256); }),
              (Failure{102, L"CreateCertificateRefs - certs is empty"}));
    EXPECT_EQ(CryptFailure([] { CertificateRefsAttribute({X509Certificate()}, cptHashSha256); }),
              (Failure{102, L"CreateCertificateRefs - certNext.GetX509()=NULL"}));
    EXPECT_EQ(CryptFailure([] { CertificateRefsAttribute().Decode({}); }),
              (Failure{102, L"CertificateRefsAttribute - attr is empty"}));
    EXPECT_EQ(CryptFailure([] { CertificateRefsAttribute(nullptr); }),
              (Failure{102, L"CertificateRefsAttribute - pAttr is null"}));
}

// ---- Revocation references ----

TEST(RevocationRefsAttributeTest, TwoCrlsAndTwoResponsesPairUp)
{
    // CRL i and response i go into the same entry, so both lists are given in matching order.
    const std::vector<X509Crl> crls = {Crl("crl_full"), Crl("crl_no_next")};
    const std::vector<OcspResponse> responses = {Ocsp("ocsp_good.der"), Ocsp("ocsp_revoked.der")};
    const RevocationRefsAttribute built(crls, responses, cptHashSha256);
    // Two CrlOcspRef entries.
    EXPECT_EQ(ValueElementTags(built), (std::vector<unsigned char>{0x30, 0x30}));

    const RevocationRefsAttribute read = ReadBack(built);
    ASSERT_EQ(read.GetCrlIdentifiers().size(), 2u);
    ASSERT_EQ(read.GetOcspIdentifiers().size(), 2u);
    // These are the cRLNumber values of crl_full and crl_no_next in the kit.
    const int numbers[] = {1, 2};
    for (int i = 0; i < 2; ++i) {
        const CrlIdentifier& id = read.GetCrlIdentifiers()[i];
        EXPECT_EQ(id.GetHashAlgorithm(), "sha256");
        // A CRL reference hashes the CRL's exported DER.
        EXPECT_EQ(id.GetHashValue(), Sha(EVP_sha256(), crls[i].Export()));
        ASSERT_NE(id.GetCrlNumber(), nullptr);
        EXPECT_EQ(*id.GetCrlNumber(), numbers[i]);
        ASSERT_NE(id.GetCrlIssuedTime(), nullptr);
        EXPECT_EQ(*id.GetCrlIssuedTime(), crls[i].GetThisUpdate());
        ASSERT_NE(id.GetCrlIssuer(), nullptr);
        EXPECT_TRUE(*id.GetCrlIssuer() == crls[i].GetIssuer());

        const OcspIdentifier& ocsp = read.GetOcspIdentifiers()[i];
        EXPECT_EQ(ocsp.GetHashAlgorithm(), "sha256");
        // An OCSP reference hashes only the BasicOCSPResponse, not the whole response.
        EXPECT_EQ(ocsp.GetHashValue(), Sha(EVP_sha256(), responses[i].GetBasicResponse()));
        ASSERT_NE(ocsp.GetProducedAt(), nullptr);
        EXPECT_EQ(*ocsp.GetProducedAt(), responses[i].GetProducedAt());
        ASSERT_NE(ocsp.GetResponderId(), nullptr);
        // Choice 0 is the by-name responder: the name text is filled and keyHash is empty.
        EXPECT_EQ(ocsp.GetResponderId()->choice, 0);
        EXPECT_NE(ocsp.GetResponderId()->name.find(L"CN="), std::wstring::npos);
        EXPECT_TRUE(ocsp.GetResponderId()->keyHash.empty());
    }
}

TEST(RevocationRefsAttributeTest, PairingRules)
{
    const X509Crl full = Crl("crl_full");
    const X509Crl noNumber = Crl("crl_no_number");
    const OcspResponse good = Ocsp("ocsp_good.der");
    // Sizes that differ build nothing.
    EXPECT_EQ(CryptFailure([&] { RevocationRefsAttribute({full, full}, {good}, cptHashSha256); }), (Failure{108, L""}));
    // A CRL without cRLNumber gets no id: alone it fails, beside a response
    // the entry carries the response only.
    EXPECT_EQ(CryptFailure([&] { RevocationRefsAttribute({noNumber}, {}, cptHashSha256); }), (Failure{108, L""}));
    // One CRL without a number beside one response gives a single entry. That entry reads back
    // with no CRL id and with the SHA-1 name "SHA1".
    const RevocationRefsAttribute mixed({noNumber}, {good}, cptHashSha1);
    EXPECT_EQ(ValueElementTags(mixed), (std::vector<unsigned char>{0x30}));
    const RevocationRefsAttribute mixedRead = ReadBack(mixed);
    EXPECT_TRUE(mixedRead.GetCrlIdentifiers().empty());
    ASSERT_EQ(mixedRead.GetOcspIdentifiers().size(), 1u);
    EXPECT_EQ(mixedRead.GetOcspIdentifiers()[0].GetHashAlgorithm(), "SHA1");
    // Responses only: one entry per response.
    const RevocationRefsAttribute only = ReadBack(RevocationRefsAttribute({}, {good}, cptHashSha256));
    EXPECT_TRUE(only.GetCrlIdentifiers().empty());
    EXPECT_EQ(only.GetOcspIdentifiers().size(), 1u);
}

TEST(RevocationRefsAttributeTest, ResponderByKeyReadsBackWithItsKeyHash)
{
    const RevocationRefsAttribute read = ReadBack(RevocationRefsAttribute({}, {OcspByKey()}, cptHashSha256));
    ASSERT_EQ(read.GetOcspIdentifiers().size(), 1u);
    const OcspResponderId* responder = read.GetOcspIdentifiers()[0].GetResponderId();
    ASSERT_NE(responder, nullptr);
    // Choice 1 is by key: name is empty and keyHash holds the hash.
    EXPECT_EQ(responder->choice, 1);
    EXPECT_TRUE(responder->name.empty());
    const ASN1_BIT_STRING* key = X509_get0_pubkey_bitstr(K().Cert("ocsp"));
    // keyHash is the SHA-1 of the contents of the responder certificate's public-key BIT STRING.
    EXPECT_EQ(responder->keyHash,
              Sha(EVP_sha1(), Bytes(ASN1_STRING_get0_data(key), ASN1_STRING_get0_data(key) + ASN1_STRING_length(key))));
}

TEST(RevocationRefsAttributeTest, Failures)
{
    // A response whose status is not successful is refused before anything is built.
    const OcspResponse unsuccessful = Ocsp("ocsp_unsuccessful.der");
    EXPECT_EQ(CryptFailure([&] { RevocationRefsAttribute({}, {unsuccessful}, cptHashSha256); }),
              (Failure{102, L"CreateRevocationRefs - ocspResponse has bad status"}));
    EXPECT_EQ(CryptFailure([] { RevocationRefsAttribute({}, {}, cptHashSha256); }),
              (Failure{102, L"CreateRevocationRefs - crls and ocspResponses are empty"}));
    // With cptHashNone the hash check fires even though a valid CRL is given.
    EXPECT_EQ(CryptFailure([] { RevocationRefsAttribute({Crl("crl_full")}, {}, cptHashNone); }),
              (Failure{102, L"RevocationRefsAttribute - eHashAlg == CryptHash::cptHashNone"}));
    // A default X509Crl holds no CRL and is refused with 102.
    EXPECT_EQ(CryptFailure([] { RevocationRefsAttribute({X509Crl()}, {}, cptHashSha256); }),
              (Failure{102, L"CreateRevocationRefs - crlNext.GetX509Crl()=NULL"}));
}

TEST(ReferencesAttributeTest, ValueThatDoesNotDecodeReadsAsEmptyLists)
{
    // The value is a SEQUENCE holding INTEGER 5. It has the right outer shape but is not a list of
    // references.
    const unsigned char value[] = {0x30, 0x03, 0x02, 0x01, 0x05};
    ASN1_OBJECT* certOid = OBJ_txt2obj(CertificateRefsAttribute::kOid, 1);
    ASN1_OBJECT* revOid = OBJ_txt2obj(RevocationRefsAttribute::kOid, 1);
    AttrPtr certAttr(X509_ATTRIBUTE_create_by_OBJ(nullptr, certOid, V_ASN1_SEQUENCE, value, sizeof(value)));
    AttrPtr revAttr(X509_ATTRIBUTE_create_by_OBJ(nullptr, revOid, V_ASN1_SEQUENCE, value, sizeof(value)));
    ASN1_OBJECT_free(certOid);
    ASN1_OBJECT_free(revOid);
    // The reference classes accept such a value, keep the source, and read it as empty lists.
    const CertificateRefsAttribute certRefs(certAttr.get());
    EXPECT_TRUE(certRefs.GetCertificateIdentifiers().empty());
    EXPECT_EQ(certRefs.GetSource(), certAttr.get());
    const RevocationRefsAttribute revRefs(revAttr.get());
    EXPECT_TRUE(revRefs.GetCrlIdentifiers().empty());
    EXPECT_TRUE(revRefs.GetOcspIdentifiers().empty());
    // The values classes refuse such a value.
    ASN1_OBJECT* valOid = OBJ_txt2obj(CertificateValuesAttribute::kOid, 1);
    AttrPtr valAttr(X509_ATTRIBUTE_create_by_OBJ(nullptr, valOid, V_ASN1_SEQUENCE, value, sizeof(value)));
    ASN1_OBJECT_free(valOid);
    // The values class fails with 109 where the reference classes accept.
    EXPECT_EQ(CryptFailure([&] { CertificateValuesAttribute().Decode(AttributeDer(valAttr.get())); }),
              (Failure{109, L""}));
}

// ---- Values ----

TEST(CertificateValuesAttributeTest, RoundTripInOrder)
{
    // Certificates read back in the order they were given: leaf, then inter.
    const CertificateValuesAttribute read = ReadBack(CertificateValuesAttribute(Chain()));
    ASSERT_EQ(read.GetCertificates().size(), 2u);
    EXPECT_TRUE(read.GetCertificates()[0] == X509Certificate(K().Cert("leaf_rsa"), 0));
    EXPECT_TRUE(read.GetCertificates()[1] == X509Certificate(K().Cert("inter"), 0));
    EXPECT_EQ(CryptFailure([] { CertificateValuesAttribute(std::vector<X509Certificate>{}); }),
              (Failure{102, L"CreateCertificateValues - certs is empty"}));
    EXPECT_EQ(CryptFailure([] { CertificateValuesAttribute().Decode({}); }),
              (Failure{102, L"CertificateValuesAttribute - attr is empty"}));
    // Another type's attribute: every failure of reading is 109.
    const CertificateRefsAttribute refs(Chain(), cptHashSha256);
    // A reference attribute's DER is not read as certificate values. The failure is 109 with an
    // empty detail.
    EXPECT_EQ(CryptFailure([&] { CertificateValuesAttribute().Decode(AttributeDer(refs.GetX509Attr())); }),
              (Failure{109, L""}));
}

TEST(RevocationValuesAttributeTest, CrlsOnlyHaveNoOcspField)
{
    const std::vector<X509Crl> crls = {Crl("crl_full"), Crl("crl_no_number")};
    const RevocationValuesAttribute built(crls, {});
    // With CRLs only, the value has a single child tagged [0] and no [1] for OCSP.
    EXPECT_EQ(ValueElementTags(built), (std::vector<unsigned char>{0xa0}));
    const RevocationValuesAttribute read = ReadBack(built);
    ASSERT_EQ(read.GetCrls().size(), 2u);
    EXPECT_TRUE(read.GetCrls()[0] == crls[0]);
    EXPECT_TRUE(read.GetCrls()[1] == crls[1]);
    EXPECT_TRUE(read.GetOcspResponses().empty());
}

TEST(RevocationValuesAttributeTest, ResponsesComeBackAsWholeResponses)
{
    const std::vector<OcspResponse> responses = {Ocsp("ocsp_good.der"), OcspByKey()};
    const RevocationValuesAttribute built({Crl("crl_full")}, responses);
    // CRLs go under [0] and responses under [1].
    EXPECT_EQ(ValueElementTags(built), (std::vector<unsigned char>{0xa0, 0xa1}));
    const RevocationValuesAttribute read = ReadBack(built);
    ASSERT_EQ(read.GetOcspResponses().size(), 2u);
    for (size_t i = 0; i < 2; ++i) {
        EXPECT_EQ(read.GetOcspResponses()[i].GetStatus(), JexOcsp2Lib::ocspRespStatusSuccessful);
        // Each response comes back whole, with its status and with basic response bytes equal to
        // the original.
        EXPECT_EQ(read.GetOcspResponses()[i].GetBasicResponse(), responses[i].GetBasicResponse());
    }
    const RevocationValuesAttribute onlyOcsp({}, {responses[0]});
    // With responses only, the [0] CRL child is left out entirely.
    EXPECT_EQ(ValueElementTags(onlyOcsp), (std::vector<unsigned char>{0xa1}));
}

TEST(RevocationValuesAttributeTest, Failures)
{
    // As with references, both lists empty, an unsuccessful response, a CRL with no X509_CRL,
    // empty DER and a null source each give 102 with their own detail.
    EXPECT_EQ(CryptFailure([] { RevocationValuesAttribute({}, {}); }),
              (Failure{102, L"CreateRevocationValues - crls and ocspResponses are empty"}));
    EXPECT_EQ(CryptFailure([] { RevocationValuesAttribute({}, {Ocsp("ocsp_unsuccessful.der")}); }),
              (Failure{102, L"CreateRevocationValues - ocspResponse has bad status"}));
    EXPECT_EQ(CryptFailure([] { RevocationValuesAttribute({X509Crl()}, {}); }),
              (Failure{102, L"CreateRevocationValues - crlNext.GetX509Crl()=NULL"}));
    EXPECT_EQ(CryptFailure([] { RevocationValuesAttribute().Decode({}); }),
              (Failure{102, L"RevocationValuesAttribute - attr is empty"}));
    EXPECT_EQ(CryptFailure([] { RevocationValuesAttribute(nullptr); }),
              (Failure{102, L"RevocationValuesAttribute - pAttr is null"}));
}

}  // namespace
