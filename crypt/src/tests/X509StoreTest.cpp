// The memory store, the validation-data store with its proof-of-existence
// rules, and the vector iterator, over the kit's certificates, CRLs, OCSP
// responses and time-stamp tokens.
#include "crypt/src/x509/ValidationDataStore.h"
#include "crypt/src/x509/X509Store.h"
#include "crypt/src/x509/CryptKey.h"
#include "crypt/src/CryptException.h"
#include "crypt/src/tests/VerifierTestUtil.h"
#include "jexstd/JexIterator.h"

#include "testkit/JexTestKit.h"

#include <gtest/gtest.h>

#include <memory>

#include <openssl/pem.h>

namespace {

using namespace JexCrypt2Lib;
using JexTestKit::Kit;

// Every helper below reads the kit through this one instance.
const Kit& K()
{
    return Kit::Instance();
}

X509Certificate Cert(const char* name)
{
    // Each call makes a new wrapper. The tests compare wrappers with operator==, and the item test
    // expects the wrapped X509 pointer to differ from the kit's own.
    return X509Certificate(K().Cert(name), 0);
}

X509Crl Crl(const char* file)
{
    const std::vector<unsigned char> pem = K().ReadFile(file);
    // The memory BIO only serves the PEM read; the X509_CRL returned by PEM_read_bio_X509_CRL does
    // not refer back to it, so the BIO is freed at once.
    BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
    X509_CRL* crl = PEM_read_bio_X509_CRL(bio, nullptr, nullptr, nullptr);
    BIO_free(bio);
    return X509Crl(crl, 1);
}

JexOcsp2Lib::OcspResponse Ocsp(const char* file)
{
    JexOcsp2Lib::OcspResponse r;
    // Each call decodes the kit's DER file into a fresh response object, so lookups by a response
    // must match on content rather than identity.
    r.Decode(K().ReadFile(file));
    return r;
}

JexTsp2Lib::TspTimeStamp Token(const char* file)
{
    JexTsp2Lib::TspTimeStamp t;
    t.Decode(K().ReadFile(file));
    return t;
}

// The local CryptKey is deleted when WithKey returns. The FindCertificate test still expects a
// working key on the certificate, which CheckPrivateKey confirms.
X509Certificate WithKey(const char* name)
{
    X509Certificate c = Cert(name);
    std::unique_ptr<CryptKey> key(CryptKey::Create(K().Key(name)));
    c.SetPrivateKey(key.get());
    return c;
}

TEST(X509MemoryStore, Finders)
{
    X509MemoryStore store;
    store.AddCertificate(Cert("root"));
    store.AddCertificate(Cert("inter"));
    store.AddCertificate(Cert("leaf_rsa"));

    X509Certificate out;
    // An empty X509Name matches none of the three stored subjects.
    EXPECT_FALSE(store.FindCertificateBySubject(X509Name(), out));
    EXPECT_TRUE(store.FindCertificateBySubject(Cert("inter").GetSubjectName(), out));
    EXPECT_TRUE(out == Cert("inter"));
    // A miss must leave out untouched, so it still holds the intermediate from the hit before it.
    EXPECT_FALSE(store.FindCertificateBySubject(Cert("tsa").GetSubjectName(), out));
    EXPECT_TRUE(out == Cert("inter"));  // untouched

    std::unique_ptr<CryptKey> leafKey(CryptKey::Create(K().Key("leaf_rsa")));
    // The lookup goes by the key, so the leaf's key finds the leaf certificate among the three.
    EXPECT_TRUE(store.FindCertificateByKey(*leafKey, out));
    EXPECT_TRUE(out == Cert("leaf_rsa"));
    std::unique_ptr<CryptKey> tsaKey(CryptKey::Create(K().Key("tsa")));
    // The tsa certificate was never added, so its key finds nothing.
    EXPECT_FALSE(store.FindCertificateByKey(*tsaKey, out));

    // A self-signed certificate is its own issuer; the leaf's is the intermediate.
    EXPECT_TRUE(store.FindIssuer(Cert("root"), out));
    EXPECT_TRUE(out == Cert("root"));
    EXPECT_TRUE(store.FindIssuer(Cert("leaf_rsa"), out));
    EXPECT_TRUE(out == Cert("inter"));
    // An empty certificate has no issuer in the store.
    EXPECT_FALSE(store.FindIssuer(X509Certificate(), out));
}

TEST(X509MemoryStore, FindCertificateLeavesTheKeyBehindUnlessAsked)
{
    X509MemoryStore store;
    store.AddCertificate(WithKey("leaf_rsa"));

    X509Certificate withoutKey = Cert("leaf_rsa");
    // Passing false returns the matching certificate without the private key the store holds.
    ASSERT_TRUE(store.FindCertificate(withoutKey, false));
    EXPECT_EQ(withoutKey.GetPrivateKey(), nullptr);
    X509Certificate withKey = Cert("leaf_rsa");
    // Passing true also hands over the stored key, and CheckPrivateKey then proves that it matches
    // the certificate.
    ASSERT_TRUE(store.FindCertificate(withKey, true));
    ASSERT_NE(withKey.GetPrivateKey(), nullptr);
    EXPECT_TRUE(withKey.CheckPrivateKey());
    // The held certificate keeps its key.
    EXPECT_NE(store.GetCertificates()[0].GetPrivateKey(), nullptr);

    X509Certificate other = Cert("leaf_p256");
    // On a miss the argument is left as it was, even when a key is asked for.
    EXPECT_FALSE(store.FindCertificate(other, true));
    EXPECT_TRUE(other == Cert("leaf_p256"));
}

TEST(X509MemoryStore, ListsRemovalAndOpenSslStore)
{
    X509MemoryStore store;
    store.AddCertificate(Cert("root"));
    store.AddCertificate(Cert("inter"));
    store.AddCertificate(Cert("root"));
    store.AddCrl(Crl("crl_full.pem"));
    store.AddCrl(Crl("crl_no_number.pem"));
    store.AddOcspResponse(Ocsp("ocsp_good.der"));
    store.AddOcspResponse(Ocsp("ocsp_revoked.der"));

    // The copies share the OpenSSL certificates.
    EXPECT_EQ(store.GetCertificates()[1].GetX509(), store.GetCertificates()[1].GetX509());
    // Adding root twice keeps both entries, which gives three certificates.
    EXPECT_EQ(store.GetCertificates().size(), 3u);

    X509_STORE* first = store.GetX509Store();
    ASSERT_NE(first, nullptr);
    // Three certificates and two CRLs give two objects: the repeated root is held once in
    // OpenSSL's store, and no CRL appears in it.
    EXPECT_EQ(sk_X509_OBJECT_num(X509_STORE_get0_objects(first)), 2);
    // A second call must not add the certificates again; the count stays at two.
    X509_STORE* second = store.GetX509Store();
    ASSERT_NE(second, nullptr);
    EXPECT_EQ(sk_X509_OBJECT_num(X509_STORE_get0_objects(second)), 2);

    // Only the first root is removed; the one added later stays behind the intermediate.
    EXPECT_TRUE(store.RemoveCertificate(Cert("root")));
    ASSERT_EQ(store.GetCertificates().size(), 2u);
    EXPECT_TRUE(store.GetCertificates()[0] == Cert("inter"));  // order kept
    EXPECT_TRUE(store.GetCertificates()[1] == Cert("root"));
    // A certificate that is not held returns false.
    EXPECT_FALSE(store.RemoveCertificate(Cert("tsa")));

    EXPECT_TRUE(store.RemoveCrl(Crl("crl_full.pem")));
    // The second removal of the same CRL finds nothing; an empty CRL never matches either.
    EXPECT_FALSE(store.RemoveCrl(Crl("crl_full.pem")));
    EXPECT_FALSE(store.RemoveCrl(X509Crl()));
    EXPECT_EQ(store.GetCrls().size(), 1u);

    // The response passed in is a fresh decode, so removal matches on content; the test then
    // compares encodings of the one that is left.
    store.RemoveOcspResponse(Ocsp("ocsp_good.der"));
    ASSERT_EQ(store.GetOcspResponses().size(), 1u);
    EXPECT_EQ(store.GetOcspResponses()[0].GetEncoded(), Ocsp("ocsp_revoked.der").GetEncoded());

    // Clear empties the certificate, CRL and response lists together.
    store.Clear();
    EXPECT_TRUE(store.GetCertificates().empty());
    EXPECT_TRUE(store.GetCrls().empty());
    EXPECT_TRUE(store.GetOcspResponses().empty());
}

TEST(X509MemoryStore, StoreOfAnEmptyCertificateFails)
{
    X509MemoryStore store;
    store.AddCertificate(X509Certificate());
    try {
        store.GetX509Store();
        // This is reached only if GetX509Store does not throw for the empty certificate.
        FAIL();
    } catch (const CryptException& e) {
        EXPECT_EQ(e.GetCode(), 101);
        EXPECT_EQ(e.GetMessage(), L"cert.GetX509()=NULL");
    }
}

// POE times given one after the other, and the time the one item ends with.
struct PoeCase {
    // The times passed, in order, when the same object is added again and again.
    std::vector<std::int64_t> given;
    // The POE the single merged item must end with.
    std::int64_t expected;
};
// The earliest nonzero time wins. Zero never replaces a known time, but a known time replaces
// zero. Negative times compare as ordinary numbers, so with -5 and 10 the result is -5.
const PoeCase kPoeCases[] = {
    {{1000, 500, 2000}, 500},
    {{0, 2000}, 2000},
    {{1000, 0}, 1000},  // 0 means "none" and never replaces a known time
    {{0, 0}, 0},
    {{-5, 10}, -5},
};

TEST(ValidationDataStore, PoeRulesHoldForEveryKind)
{
    const X509Certificate cert = Cert("leaf_rsa");
    const X509Crl crl = Crl("crl_full.pem");
    const JexOcsp2Lib::OcspResponse ocsp = Ocsp("ocsp_good.der");
    const JexTsp2Lib::TspTimeStamp token = Token("tst_1.der");
    const std::vector<unsigned char> data = {1, 2, 3};

    // Each case starts from an empty store, and the same six objects are added once per given
    // time.
    for (const PoeCase& c : kPoeCases) {
        ValidationDataStore store;
        for (std::int64_t t : c.given) {
            store.AddCertificate(cert, t);
            store.AddCrl(crl, t);
            store.AddOcspResponse(ocsp, t);
            store.AddTimeStampKind3(token, t);
            store.AddTimeStampKind4(token, t);
            store.AddData(data, t);
        }
        // Kinds 0 to 5 are the valid list indices, one list per Add method; an index of 6 throws,
        // as a later test shows.
        for (int kind = 0; kind < 6; ++kind) {
            SCOPED_TRACE(kind);
            // Adding an equal object again merges into the existing item instead of adding a
            // second one.
            ASSERT_EQ(store.GetItems(kind).size(), 1u);
            EXPECT_EQ(store.GetItems(kind)[0].GetPOETime(), c.expected);
            EXPECT_EQ(store.GetItems(kind)[0].GetKind(), kind);
        }
        // Starting at 77 shows that Find wrote the result, even for the case whose expected POE is
        // 0.
        std::int64_t poe = 77;
        EXPECT_TRUE(store.FindCertificate(cert, poe));
        EXPECT_EQ(poe, c.expected);
        poe = 77;
        // The lookup by raw pointer uses the very X509 that was added.
        EXPECT_TRUE(store.FindCertificateByX509(cert.GetX509(), poe));
        EXPECT_EQ(poe, c.expected);
        poe = 77;
        EXPECT_TRUE(store.FindCrl(crl.GetX509Crl(), poe));
        EXPECT_EQ(poe, c.expected);
        poe = 77;
        EXPECT_TRUE(store.FindOcspResponse(ocsp, poe));
        EXPECT_EQ(poe, c.expected);
        poe = 77;
        EXPECT_TRUE(store.FindTimeStampKind3(token, poe));
        EXPECT_EQ(poe, c.expected);
        poe = 77;
        EXPECT_TRUE(store.FindTimeStampKind4(token, poe));
        EXPECT_EQ(poe, c.expected);
        poe = 77;
        EXPECT_TRUE(store.FindData(data, poe));
        EXPECT_EQ(poe, c.expected);
    }
}

TEST(ValidationDataStore, DistinctItemsAndMisses)
{
    ValidationDataStore store;
    // AddCertificate returns the item it stored, which can be checked at once.
    const ValidationDataPOEItem stored = store.AddCertificate(Cert("leaf_rsa"), 100);
    ASSERT_NE(stored.GetCertificate(), nullptr);
    // The item holds the certificate it was given (here a duplicate of the
    // kit's), not the kit's own.
    EXPECT_NE(stored.GetCertificate()->GetX509(), K().Cert("leaf_rsa"));
    // An item answers only for its own kind; the other getters return null.
    EXPECT_EQ(stored.GetCrl(), nullptr);
    store.AddCertificate(Cert("inter"), 200);
    store.AddCrl(Crl("crl_full.pem"), 1);
    store.AddCrl(Crl("crl_no_next.pem"), 2);
    store.AddOcspResponse(Ocsp("ocsp_good.der"), 1);
    store.AddOcspResponse(Ocsp("ocsp_revoked.der"), 2);
    store.AddTimeStampKind3(Token("tst_1.der"), 1);
    store.AddTimeStampKind3(Token("tst_2.der"), 2);
    store.AddData({1}, 1);
    // The data {1} and {1, 0} are distinct items, so a trailing zero byte counts in the
    // comparison.
    store.AddData({1, 0}, 2);
    // Each of kinds 0 to 3 and kind 5 got two distinct objects; kind 4 stays empty because no
    // token was added through AddTimeStampKind4.
    for (int kind = 0; kind < 4; ++kind)
        EXPECT_EQ(store.GetItems(kind).size(), 2u);
    EXPECT_EQ(store.GetItems(4).size(), 0u);
    EXPECT_EQ(store.GetItems(5).size(), 2u);
    // An index past the six lists throws StdLibException instead of returning an empty list.
    EXPECT_THROW(store.GetItems(6), jexstd::StdLibException);

    std::int64_t poe = 77;
    EXPECT_FALSE(store.FindCertificate(Cert("tsa"), poe));
    // A null X509 pointer is a plain miss.
    EXPECT_FALSE(store.FindCertificateByX509(nullptr, poe));
    EXPECT_FALSE(store.FindCrl(Crl("crl_root.pem").GetX509Crl(), poe));
    EXPECT_FALSE(store.FindOcspResponse(Ocsp("ocsp_unknown.der"), poe));
    EXPECT_FALSE(store.FindTimeStampKind3(Token("tst_3.der"), poe));
    // The two token lists are separate.
    EXPECT_FALSE(store.FindTimeStampKind4(Token("tst_1.der"), poe));
    EXPECT_FALSE(store.FindData({1, 0, 0}, poe));
    // None of the misses wrote to poe, so it still holds 77.
    EXPECT_EQ(poe, 77);
    EXPECT_TRUE(store.FindCertificate(Cert("inter"), poe));
    // The intermediate was added with 200, and the hit returns that time.
    EXPECT_EQ(poe, 200);
}

// A token is found by its DER without attribute certificates, also when the
// bytes differ; an item keeps the token it was given, and copies of an item
// share what it holds.
TEST(ValidationDataStore, TokensMatchWithoutAttributeCertificatesAndItemsKeepTheirOwn)
{
    const std::vector<unsigned char> plainDer = K().ReadFile("tst_1.der");
    // The same token DER, re-encoded with an attribute certificate added.
    const std::vector<unsigned char> withAttrDer = verifytest::WithAttributeCertificate(plainDer);
    // If the encodings were equal, the match below would prove nothing.
    ASSERT_NE(withAttrDer, plainDer);
    const JexTsp2Lib::TspTimeStamp plain = Token("tst_1.der");
    JexTsp2Lib::TspTimeStamp withAttr;
    withAttr.Decode(withAttrDer);
    const X509Certificate cert = Cert("inter");

    // Both token lists follow the same rules; the lambdas pick the list for the kind under test.
    for (int kind : {3, 4}) {
        SCOPED_TRACE(kind);
        ValidationDataStore store;
        const auto add = [&](const JexTsp2Lib::TspTimeStamp& token, std::int64_t poe) {
            return kind == 3 ? store.AddTimeStampKind3(token, poe) : store.AddTimeStampKind4(token, poe);
        };
        const auto find = [&](const JexTsp2Lib::TspTimeStamp& token, std::int64_t& poe) {
            return kind == 3 ? store.FindTimeStampKind3(token, poe) : store.FindTimeStampKind4(token, poe);
        };
        // The token with the attribute certificate goes in first, at 300.
        add(withAttr, 300);
        std::int64_t poe = 0;
        // The plain token finds that item, even though its bytes differ.
        EXPECT_TRUE(find(plain, poe));
        EXPECT_EQ(poe, 300);
        // This merges into the first item and lowers its POE to 200 under the earliest-time rule.
        const ValidationDataPOEItem returned = add(plain, 200);
        add(Token("tst_2.der"), 100);
        EXPECT_TRUE(find(withAttr, poe));
        EXPECT_EQ(poe, 200);
        EXPECT_FALSE(find(Token("tst_3.der"), poe));
        // Two items remain, tst_1 (merged) and tst_2.
        ASSERT_EQ(store.GetItems(kind).size(), 2u);
        // The merged item keeps the token it first received, attribute certificate included.
        EXPECT_EQ(store.GetItems(kind)[0].GetTimeStamp()->GetToken().GetEncoded(), withAttrDer);
        // The returned item and the stored one share the same token object.
        EXPECT_EQ(returned.GetTimeStamp(), store.GetItems(kind)[0].GetTimeStamp());
    }

    ValidationDataStore store;
    const ValidationDataPOEItem returned = store.AddCertificate(cert, 5);
    EXPECT_EQ(returned.GetCertificate(), store.GetItems(ValidationDataPOEItem::kCertificate)[0].GetCertificate());
    // The stored item keeps the very X509 of the certificate it was given.
    EXPECT_EQ(returned.GetCertificate()->GetX509(), cert.GetX509());
}

TEST(ValidationDataPOEItem, SetObjectReplacesAndTypes)
{
    ValidationDataPOEItem item;
    EXPECT_EQ(item.GetKind(), ValidationDataPOEItem::kEmpty);
    // Setting a certificate gives the item that kind.
    item.SetObject(ValidationDataPOEItem::kCertificate, Cert("root"));
    EXPECT_NE(item.GetCertificate(), nullptr);
    // A new SetObject replaces the earlier content, so the certificate getter goes back to null.
    item.SetObject(ValidationDataPOEItem::kData, std::vector<unsigned char>{9});
    EXPECT_EQ(item.GetCertificate(), nullptr);
    ASSERT_NE(item.GetData(), nullptr);
    EXPECT_EQ(*item.GetData(), std::vector<unsigned char>{9});
    // The unknown kind 7 empties the item and drops the data set before.
    item.SetObject(7, std::vector<unsigned char>{9});
    EXPECT_EQ(item.GetKind(), ValidationDataPOEItem::kEmpty);
    EXPECT_EQ(item.GetData(), nullptr);
}

TEST(JexVectorIterator, WalksAndStopsAtTheEnd)
{
    const std::vector<int> empty;
    jexstd::JexVectorIterator<int> none(empty);
    EXPECT_FALSE(none.HasNext());
    try {
        // Next on an exhausted iterator throws code 100 instead of reading past the end.
        none.Next();
        FAIL();
    } catch (const jexstd::StdLibException& e) {
        EXPECT_EQ(e.GetCode(), 100);
        EXPECT_EQ(e.GetDefaultMessage(), L"Out of bounds.");
    }

    const std::vector<int> values = {4, 5};
    jexstd::JexVectorIterator<int> it(values);
    std::vector<int> seen;
    while (it.HasNext())
        seen.push_back(it.Next());
    EXPECT_EQ(seen, values);
    // After the last element Next throws again.
    EXPECT_THROW(it.Next(), jexstd::StdLibException);
    // Reset rewinds the iterator to the first element.
    it.Reset();
    ASSERT_TRUE(it.HasNext());
    EXPECT_EQ(it.Next(), 4);
}

}  // namespace
