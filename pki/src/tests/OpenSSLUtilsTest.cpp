// Conversions between OpenSSL objects and the providers' byte strings and
// identifiers.
#include <cstdio>
#include <fstream>

#include <openssl/pem.h>
#include <openssl/x509v3.h>

#include "pki/src/framework/DuzERA2Exception.h"
#include "pki/src/internal/OpenSSLUtils.h"
#include "pki/src/tests/BridgeTestKeys.h"
#include "pki/src/tests/LoggingTest.h"

using namespace DuzERA2Lib;

namespace {

// Returns the code of a thrown DuzERA2Exception, or 0 when f returns normally; any other exception
// passes through.
int CodeOf(const std::function<void()>& f)
{
    try {
        f();
    } catch (const DuzERA2Exception& e) {
        return e.GetCode();
    }
    return 0;
}

class OpenSSLUtilsTest : public PkiTest::LoggingTest { };

}  // namespace

TEST_F(OpenSSLUtilsTest, IdentifierTables)
{
    EXPECT_STREQ("Sha256", HashID::GetByNid(NID_sha256).name);
    // A digest with no table entry throws code 102.
    EXPECT_EQ(102, CodeOf([] { HashID::GetByNid(NID_sha224); }));
    // Pairs of input NID and expected id; the pair with id 0 is an input that has none.
    const std::pair<int, int> hashIds[] = {{64, 1}, {675, 2}, {672, 3}, {673, 4}, {674, 5}, {4, 0}};
    for (auto [nid, id] : hashIds)
        EXPECT_EQ(id, HashNidToHashId(nid)) << nid;
    // Signature NIDs give their digest NID; a NID that is itself a digest maps to itself, and one
    // entry has no digest and gives 0.
    const std::pair<int, int> sigs[] = {{794, 672}, {912, 0},   {65, 64},   {416, 64},
                                        {668, 672}, {796, 674}, {671, 675}, {673, 673}};
    for (auto [nid, digest] : sigs)
        EXPECT_EQ(digest, SignatureNidToHashNid(nid)) << nid;
    // The magic values are read as 32-bit integers; one with no curve gives 0.
    EXPECT_EQ(715, CurveNidFromBCryptMagic(0x33534345));
    EXPECT_EQ(415, CurveNidFromBCryptMagic(0x324B4345));
    EXPECT_EQ(716, CurveNidFromBCryptMagic(0x364B4345));
    EXPECT_EQ(0, CurveNidFromBCryptMagic(0x31415352));
}

TEST_F(OpenSSLUtilsTest, RsaAndEcRoundTrips)
{
    auto rsa = PkiTest::MakeRsaKey(2048);
    ByteVector n, e, d, p, q, dp, dq, qi;
    GetPublicPrivateKeyPair(EVP_PKEY_get0_RSA(rsa.get()), n, e, d, p, q, dp, dq, qi);
    // The modulus of a 2048-bit key takes 256 bytes.
    EXPECT_EQ(256u, n.size());
    ossl::RsaPtr rebuilt;
    MakeRSAPublicPrivateKeyPair(rebuilt, n, e, d, p, q, dp, dq, qi);
    ASSERT_NE(nullptr, rebuilt);
    EXPECT_EQ(0, BN_cmp(RSA_get0_n(rebuilt.get()), RSA_get0_n(EVP_PKEY_get0_RSA(rsa.get()))));
    ByteVector badD = d;
    // Flipping the lowest bit of d makes the key parts inconsistent, and the rebuild is refused
    // with 101.
    badD.back() ^= 1;
    EXPECT_EQ(101, CodeOf([&] { MakeRSAPublicPrivateKeyPair(rebuilt, n, e, badD, p, q, dp, dq, qi); }));
    // An empty public exponent is refused with 102, before any key is built.
    EXPECT_EQ(102, CodeOf([&] { MakeRSAPublicKey(rebuilt, n, {}); }));
    MakeRSAPublicKey(rebuilt, n, e);
    EXPECT_NE(nullptr, rebuilt);

    auto ec = PkiTest::MakeEcKey("P-384");
    ByteVector x, y, k;
    std::string oid;
    GetECPublicKeyCoordinates(EVP_PKEY_get0_EC_KEY(ec.get()), x, y, k, oid);
    EXPECT_EQ("1.3.132.0.34", oid);
    ossl::EcKeyPtr pair;
    MakeECCPublicPrivateKeyPair(pair, x, y, k, NID_secp384r1);
    ASSERT_NE(nullptr, pair);
    // An empty private scalar gives 102; P-384 coordinates checked against the P-256 curve give
    // 101.
    EXPECT_EQ(102, CodeOf([&] { MakeECCPublicPrivateKeyPair(pair, x, y, {}, NID_secp384r1); }));
    EXPECT_EQ(101, CodeOf([&] { MakeECCPublicKey(pair, x, y, NID_X9_62_prime256v1); }));

    ossl::BignumPtr zero(BN_new());
    BN_zero(zero.get());
    // A zero bignum has no bytes to give and is refused with 101.
    EXPECT_EQ(101, CodeOf([&] { BnToBytes(zero.get()); }));
}

TEST_F(OpenSSLUtilsTest, KeyIdentifierMatchesTheCommandLine)
{
    PkiTest::TempDir dir;
    const std::string base = dir.path.string();
    // The openssl command line makes one certificate with a hash-based subject key identifier and
    // one signed with RSA-PSS over SHA-256.
    const std::string cmd = "cd " + base +
                            " && openssl req -x509 -newkey rsa:2048 -nodes -keyout k.pem -out c.pem -subj /CN=t "
                            "-days 1 -addext subjectKeyIdentifier=hash 2>/dev/null"
                            " && openssl req -x509 -key k.pem -out pss.pem -subj /CN=p -days 1 -sha256 "
                            "-sigopt rsa_padding_mode:pss 2>/dev/null";
    ASSERT_EQ(0, std::system(cmd.c_str()));
    auto read = [&](const char* name) {
        FILE* f = std::fopen((base + "/" + name).c_str(), "r");
        X509* c = f ? PEM_read_X509(f, nullptr, nullptr, nullptr) : nullptr;
        if (f)
            std::fclose(f);
        return ossl::X509Ptr(c);
    };
    auto cert = read("c.pem");
    ASSERT_NE(nullptr, cert);
    const ASN1_OCTET_STRING* ski = X509_get0_subject_key_id(cert.get());
    ASSERT_NE(nullptr, ski);
    const ByteVector expected(ASN1_STRING_get0_data(ski), ASN1_STRING_get0_data(ski) + ASN1_STRING_length(ski));
    // The identifier must match the one openssl wrote, whether taken from the X509_PUBKEY or from
    // the EVP_PKEY; a null key gives an empty vector.
    EXPECT_EQ(expected, GetKeyIdentifier(X509_get_X509_PUBKEY(cert.get())));
    EXPECT_EQ(expected, GetKeyIdentifier(X509_get0_pubkey(cert.get())));
    EXPECT_TRUE(GetKeyIdentifier(static_cast<const EVP_PKEY*>(nullptr)).empty());

    // A certificate not signed with PSS gives an empty string; the PSS one gives the dotted OID of
    // its digest, and null gives empty.
    EXPECT_EQ("", GetRSA_PSS_HashAlg(cert.get()));
    auto pss = read("pss.pem");
    ASSERT_NE(nullptr, pss);
    EXPECT_EQ("2.16.840.1.101.3.4.2.1", GetRSA_PSS_HashAlg(pss.get()));
    EXPECT_EQ("", GetRSA_PSS_HashAlg(nullptr));
}
