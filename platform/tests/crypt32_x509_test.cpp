// The decoded certificate a context holds, and OIDs as crypt32 spells them.
#include "platform/win_crypt32_x509.h"

#include <gtest/gtest.h>

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/rsa.h>
#include <openssl/objects.h>
#include <openssl/x509.h>

#include <algorithm>
#include <cstring>
#include <ctime>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "platform/tests/temp_root_test.h"
#include "platform/win_crypt32.h"
#include "testkit/OidText.h"

namespace {

using namespace win;

using Bytes = std::vector<BYTE>;

// Deleter that drops one X509 reference with X509_free. It lets X509Ptr own both fresh decodes and
// the certificate that was up-referenced in the first test.
struct X509Free {
    void operator()(X509* x) const { X509_free(x); }
};
using X509Ptr = std::unique_ptr<X509, X509Free>;

// Deleter that releases one context reference through CertFreeCertificateContext. Each created or
// duplicated context is then freed exactly once, even when an ASSERT leaves the test early.
struct ContextFree {
    void operator()(const CERT_CONTEXT* c) const { CertFreeCertificateContext(c); }
};
using ContextPtr = std::unique_ptr<const CERT_CONTEXT, ContextFree>;

// Deleter for objects built by ASN1_OBJECT_create, d2i_ASN1_OBJECT or OBJ_txt2obj. Objects
// returned by OBJ_nid2obj are never wrapped.
struct ObjectFree {
    void operator()(ASN1_OBJECT* o) const { ASN1_OBJECT_free(o); }
};
using ObjectPtr = std::unique_ptr<ASN1_OBJECT, ObjectFree>;

// A small self-signed certificate named `cn`.
Bytes MakeCertificate(const char* cn, long serial)
{
    // One P-256 key is made on the first call and reused for every certificate, so certificates
    // differ only in name, serial, times and signature.
    static EVP_PKEY* const key = EVP_EC_gen("P-256");
    X509Ptr x(X509_new());
    // The version field holds the version minus one, so 2 makes an X.509 v3 certificate.
    X509_set_version(x.get(), 2);
    ASN1_INTEGER_set(X509_get_serialNumber(x.get()), serial);
    // Subject and issuer get the same CN, which makes the certificate self-issued by name. A
    // length of -1 has OpenSSL measure cn itself, and loc -1 appends the entry.
    for (X509_NAME* name : {X509_get_subject_name(x.get()), X509_get_issuer_name(x.get())})
        X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8, reinterpret_cast<const unsigned char*>(cn), -1, -1, 0);
    // Valid from one minute before now to one day after, so anything checking validity while the
    // test runs sees it as current.
    X509_gmtime_adj(X509_getm_notBefore(x.get()), -60);
    X509_gmtime_adj(X509_getm_notAfter(x.get()), 86400);
    X509_set_pubkey(x.get(), key);
    // Signed with the same key whose public half was just set, which makes it self-signed.
    X509_sign(x.get(), key, EVP_sha256());
    unsigned char* der = nullptr;
    // Given a null pointer, i2d_X509 allocates der itself. A negative n on failure produces an
    // empty vector rather than a range of negative length.
    const int n = i2d_X509(x.get(), &der);
    Bytes out(der, der + (n > 0 ? n : 0));
    OPENSSL_free(der);
    return out;
}

// The context's bytes decoded anew, for comparison.
X509Ptr DecodeBytes(PCCERT_CONTEXT c)
{
    // d2i_X509 advances the pointer it is given, so a copy is passed and the context's own pointer
    // stays put.
    const unsigned char* p = c->pbCertEncoded;
    return X509Ptr(d2i_X509(nullptr, &p, static_cast<long>(c->cbCertEncoded)));
}

// The accessor's certificate is the context's certificate: equal to a fresh
// decode of its bytes, and encoding back to exactly those bytes.
void ExpectSameCertificate(PCCERT_CONTEXT c)
{
    ASSERT_NE(c, nullptr);
    // The returned pointer is not freed here. The first test shows it lives as long as some
    // reference to the context does.
    X509* held = CertContextGet0X509(c);
    ASSERT_NE(held, nullptr);
    const X509Ptr fresh = DecodeBytes(c);
    ASSERT_NE(fresh, nullptr);
    // X509_cmp returning zero means OpenSSL sees the held and freshly decoded certificates as the
    // same certificate.
    EXPECT_EQ(X509_cmp(held, fresh.get()), 0);
    unsigned char* der = nullptr;
    const int n = i2d_X509(held, &der);
    // Re-encoding the held certificate must give exactly cbCertEncoded bytes. With padded input
    // this catches a count that took in the trailing bytes.
    EXPECT_EQ(Bytes(der, der + (n > 0 ? n : 0)), Bytes(c->pbCertEncoded, c->pbCertEncoded + c->cbCertEncoded));
    OPENSSL_free(der);
}

// X509_NAME_oneline writes the subject in the "/CN=..." form into a fixed buffer, so longer names
// are cut to 255 characters. The CNs used here are far shorter.
std::string SubjectText(X509* x)
{
    char text[256] = {};
    X509_NAME_oneline(X509_get_subject_name(x), text, sizeof text);
    return text;
}

// The store test expects MY to yield exactly its three certificates, so its list of names only
// matches if each test of this fixture starts with an empty store.
class Crypt32X509Test : public platform_test::TempRootTest { };

TEST_F(Crypt32X509Test, ContextHoldsItsDecodedCertificate)
{
    // A null context gives a null certificate rather than a fault.
    EXPECT_EQ(CertContextGet0X509(nullptr), nullptr);

    // Trailing bytes after the certificate are not the context's: its
    // certificate and its bytes agree.
    Bytes der = MakeCertificate("Held", 1);
    // Two extra bytes follow the certificate. For both inputs the context must report der.size()
    // bytes and hold a certificate matching them.
    Bytes padded = der;
    padded.insert(padded.end(), {0x05, 0x00});
    for (const Bytes* input : {&der, &padded}) {
        // Both encoding flags are passed here, while the later calls pass X509_ASN_ENCODING alone.
        ContextPtr c(CertCreateCertificateContext(X509_ASN_ENCODING | PKCS_7_ASN_ENCODING, input->data(),
                                                  static_cast<DWORD>(input->size())));
        ExpectSameCertificate(c.get());
        EXPECT_EQ(c->cbCertEncoded, der.size());
    }

    // Shared by every reference: a duplicate hands out the same decode, which
    // stays while any reference does; an up-reference keeps it past the last.
    ContextPtr first(CertCreateCertificateContext(X509_ASN_ENCODING, der.data(), static_cast<DWORD>(der.size())));
    // A duplicate is another reference to the same context, so both references must return the
    // very same X509 pointer, compared by address.
    ContextPtr second(CertDuplicateCertificateContext(first.get()));
    X509* held = CertContextGet0X509(first.get());
    EXPECT_EQ(CertContextGet0X509(second.get()), held);
    // After first is released, second is the only reference, and its decode must still read.
    first.reset();
    EXPECT_EQ(SubjectText(CertContextGet0X509(second.get())), "/CN=Held");
    // This takes a reference of its own, which kept then balances with X509_free. After the last
    // context reference goes, kept alone keeps the certificate readable.
    X509_up_ref(held);
    const X509Ptr kept(held);
    second.reset();
    EXPECT_EQ(SubjectText(kept.get()), "/CN=Held");
}

TEST_F(Crypt32X509Test, StoreContextsKeepTheirDecodeAcrossWalks)
{
    // Three distinct CNs and serials are added in this order, and the walk below expects them back
    // in the same order.
    const std::vector<Bytes> certificates = {MakeCertificate("One", 1), MakeCertificate("Two", 2),
                                             MakeCertificate("Three", 3)};
    // CERT_STORE_ADD_NEW fails if an equal certificate is already present, so the ASSERT also
    // catches leftovers. The writing handle is closed before the reading handle is opened.
    HCERTSTORE writer = CertOpenStore(CERT_STORE_PROV_SYSTEM_W, 0, 0, CERT_SYSTEM_STORE_CURRENT_USER, L"MY");
    ASSERT_NE(writer, nullptr);
    for (const Bytes& der : certificates)
        ASSERT_TRUE(CertAddEncodedCertificateToStore(writer, X509_ASN_ENCODING, der.data(),
                                                     static_cast<DWORD>(der.size()), CERT_STORE_ADD_NEW, nullptr));
    CertCloseStore(writer, 0);

    HCERTSTORE store = CertOpenStore(CERT_STORE_PROV_SYSTEM_W, 0, 0, CERT_SYSTEM_STORE_CURRENT_USER, L"MY");
    ASSERT_NE(store, nullptr);
    // Every context of a walk; one kept past the walk and the store.
    ContextPtr kept;
    std::vector<std::string> names;
    PCCERT_CONTEXT c = nullptr;
    // Each call frees the context passed in as the previous one, so c is never freed in the loop
    // body. Anything wanted past one step must be duplicated.
    while ((c = CertEnumCertificatesInStore(store, c)) != nullptr) {
        ExpectSameCertificate(c);
        names.push_back(SubjectText(CertContextGet0X509(c)));
        // The second context, CN=Two, is duplicated so it outlives the walk.
        if (names.size() == 2)
            kept.reset(CertDuplicateCertificateContext(c));
    }
    EXPECT_EQ(names, (std::vector<std::string>{"/CN=One", "/CN=Two", "/CN=Three"}));

    // Freed and found again by a new walk: the store's context still reads.
    ASSERT_NE(kept, nullptr);
    // The outside reference is dropped before the next walk, leaving only the store's own hold on
    // that certificate.
    kept.reset();
    std::vector<std::string> again;
    // c is null again because the first loop ended on null, so this walk starts from the first
    // certificate. The Two context is found anew after its outside reference was released.
    while ((c = CertEnumCertificatesInStore(store, c)) != nullptr) {
        ExpectSameCertificate(c);
        again.push_back(SubjectText(CertContextGet0X509(c)));
        if (again.size() == 2)
            kept.reset(CertDuplicateCertificateContext(c));
    }
    EXPECT_EQ(again, names);
    // The store closes before kept is read, so the duplicate alone must keep its bytes and decoded
    // certificate valid.
    CertCloseStore(store, 0);
    ExpectSameCertificate(kept.get());
    EXPECT_EQ(SubjectText(CertContextGet0X509(kept.get())), "/CN=Two");
}

using JexTestKit::OpenSslOidText;

// Each case is raw content octets turned into an object with NID_undef, so no table entry supplies
// the text. ObjectIdText must match OpenSslOidText exactly, even for malformed or oversized
// content.
TEST(ObjectIdText, SameTextAsOpenSsl)
{
    // Content octets, taken as they are (no check of the encoding).
    const std::vector<Bytes> cases = {
        {0x55, 0x04, 0x03},                                            // 2.5.4.3
        {0x2A, 0x86, 0x48, 0x86, 0xF7, 0x0D, 0x01, 0x09, 0x01},        // 1.2.840.113549.1.9.1
        {0x00},                                                        // 0.0
        {0x27},                                                        // 0.39
        {0x4F},                                                        // 1.39
        {0x50},                                                        // 2.0
        {0x88, 0x37, 0x03},                                            // 2.999.3
        {0x2B, 0x06, 0x01, 0x04, 0x01, 0x83, 0x95, 0x1F, 0x04, 0x03},  // a maker's arc
        {0x2B, 0x8F, 0xFF, 0xFF, 0xFF, 0x7F},                          // an arc of 2^32 - 1
        // Arcs around the width of a word, and one beyond it.
        {0x2B, 0x81, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x7F},
        {0x2B, 0x82, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x00},
        {0x2B, 0x84, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x00},
        {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x7F},  // a huge first arc
        {0x2B, 0x80, 0x01},                                                  // padded arc
        {0x2B, 0x06, 0x81},                                                  // cut in an arc
        {0x81},
        Bytes(587, 0x01),  // longer than any OID OpenSSL prints
        Bytes(586, 0x01),
    };
    for (const Bytes& content : cases) {
        const ObjectPtr object(ASN1_OBJECT_create(NID_undef, const_cast<unsigned char*>(content.data()),
                                                  static_cast<int>(content.size()), nullptr, nullptr));
        ASSERT_NE(object, nullptr);
        // The message names the size, since a failing case is otherwise hard to pick out of the
        // list.
        EXPECT_EQ(ObjectIdText(object.get()), OpenSslOidText(object.get()))
            << "content of " << content.size() << " bytes";
    }
    // A registered object prints in dotted form. The NID_undef object, which has no content, and a
    // null pointer both give an empty string.
    EXPECT_EQ(ObjectIdText(OBJ_nid2obj(NID_commonName)), "2.5.4.3");
    EXPECT_EQ(ObjectIdText(OBJ_nid2obj(NID_undef)), "");
    EXPECT_EQ(ObjectIdText(nullptr), "");
}

// Registered OIDs come from the kept texts: the same text, made once even
// when threads ask at once, only for the table's own encoding of the NID.
TEST(ObjectIdText, RegisteredTextsAreKeptForTheTablesEncoding)
{
    // Collects each NID below 1300 whose object has a non-empty encoding. Unused NIDs and NIDs
    // without an OID are skipped.
    std::vector<int> nids;
    for (int nid = 1; nid < 1300; ++nid) {
        const ASN1_OBJECT* object = OBJ_nid2obj(nid);
        if (object && OBJ_length(object) > 0)
            nids.push_back(nid);
    }
    // Asking OBJ_nid2obj for unused NIDs can leave entries on the OpenSSL error queue. They are
    // cleared so later calls do not see them.
    ERR_clear_error();
    // Ensures the table is large enough for the per-NID checks to mean something.
    ASSERT_GT(nids.size(), 500u);
    // Four threads each record one string_view per NID in the order of nids, so index i refers to
    // the same NID in every vector.
    std::vector<std::vector<std::string_view>> seen(4);
    std::vector<std::thread> threads;
    for (auto& kept : seen) {
        // The threads start without any ordering between them, so several may ask for the same
        // text for the first time at once.
        threads.emplace_back([&nids, &kept] {
            for (int nid : nids)
                kept.push_back(RegisteredObjectIdText(OBJ_nid2obj(nid)));
        });
    }
    for (std::thread& t : threads)
        t.join();
    for (std::size_t i = 0; i < nids.size(); ++i) {
        const ASN1_OBJECT* object = OBJ_nid2obj(nids[i]);
        SCOPED_TRACE(nids[i]);
        // The views are read after the threads have ended, so the texts must live in lasting
        // storage. Equal data() pointers across all four vectors show a single stored text per
        // NID.
        ASSERT_FALSE(seen[0][i].empty());
        EXPECT_EQ(seen[0][i], OpenSslOidText(object));
        EXPECT_EQ(ObjectIdText(object), OpenSslOidText(object));
        for (const auto& kept : seen)
            EXPECT_EQ(kept[i].data(), seen[0][i].data());  // one text per NID
    }
    // The same OID decoded from its bytes (the table's object found again).
    const unsigned char cn[] = {0x06, 0x03, 0x55, 0x04, 0x03};
    // d2i_ASN1_OBJECT builds a new object from the full encoding. The registered text is still
    // expected, so the lookup does not depend on receiving the table's own object pointer.
    const unsigned char* p = cn;
    const ObjectPtr decoded(d2i_ASN1_OBJECT(nullptr, &p, sizeof cn));
    ASSERT_NE(decoded, nullptr);
    EXPECT_EQ(RegisteredObjectIdText(decoded.get()), "2.5.4.3");
    // Other bytes under a registered NID, and an OID the table does not know.
    const unsigned char other[] = {0x2A, 0x03, 0x04};
    // The object carries NID_commonName but content of its own. The registered lookup must refuse
    // it, while ObjectIdText reads the bytes.
    const ObjectPtr forged(
        ASN1_OBJECT_create(NID_commonName, const_cast<unsigned char*>(other), sizeof other, nullptr, nullptr));
    ASSERT_NE(forged, nullptr);
    EXPECT_TRUE(RegisteredObjectIdText(forged.get()).empty());
    EXPECT_EQ(ObjectIdText(forged.get()), "1.2.3.4");
    // With no_name set to 1, OBJ_txt2obj takes only the numeric form. The table does not know this
    // OID, so only ObjectIdText gives text for it.
    const ObjectPtr unknown(OBJ_txt2obj("1.3.6.1.4.1.99999.77.1", 1));
    ASSERT_NE(unknown, nullptr);
    EXPECT_TRUE(RegisteredObjectIdText(unknown.get()).empty());
    EXPECT_EQ(ObjectIdText(unknown.get()), "1.3.6.1.4.1.99999.77.1");
    EXPECT_TRUE(RegisteredObjectIdText(nullptr).empty());
}

// Strict validity times read by arithmetic give what ASN1_TIME_to_tm and
// timegm give; every other strict-looking form is one OpenSSL refuses too.
TEST(PlainAsn1TimeSeconds, ReadsAsOpenSslReadsTheTime)
{
    // plain marks a case that PlainAsn1TimeSeconds must accept.
    struct Case {
        int type;
        const char* text;
        bool plain;
    };
    // The 49 and 50 cases sit on either side of the two-digit-year split, which reads 49 as 2049
    // and 50 as 1950.
    const Case cases[] = {
        {V_ASN1_UTCTIME, "491231235959Z", true},  // 2049
        {V_ASN1_UTCTIME, "500101000000Z", true},  // 1950
        {V_ASN1_UTCTIME, "700101000000Z", true},  // the epoch
        {V_ASN1_UTCTIME, "000229120000Z", true},  // 2000 is a leap year
        {V_ASN1_UTCTIME, "990228235959Z", true},
        {V_ASN1_UTCTIME, "990229000000Z", false},  // 1999 is not
        {V_ASN1_UTCTIME, "251301000000Z", false},  // month 13
        {V_ASN1_UTCTIME, "250431000000Z", false},  // April 31
        {V_ASN1_UTCTIME, "250101240000Z", false},  // hour 24
        {V_ASN1_UTCTIME, "250101006000Z", false},  // minute 60
        {V_ASN1_UTCTIME, "250101000060Z", false},  // second 60
        {V_ASN1_UTCTIME, "250100000000Z", false},  // day 0
        {V_ASN1_UTCTIME, "2501010000+0Z", false},  // not a digit
        {V_ASN1_UTCTIME, "250101000000", false},   // no Z
        {V_ASN1_UTCTIME, "2501010000Z", false},    // no seconds
        {V_ASN1_GENERALIZEDTIME, "20500101000000Z", true},
        {V_ASN1_GENERALIZEDTIME, "19491231235959Z", true},
        {V_ASN1_GENERALIZEDTIME, "16010101000000Z", true},
        {V_ASN1_GENERALIZEDTIME, "00000101000000Z", true},
        {V_ASN1_GENERALIZEDTIME, "99991231235959Z", true},
        {V_ASN1_GENERALIZEDTIME, "21000229000000Z", false},  // 2100 is not a leap year
        {V_ASN1_GENERALIZEDTIME, "24000229000000Z", true},   // 2400 is
        {V_ASN1_GENERALIZEDTIME, "20250101000000.5Z", false},
        {V_ASN1_GENERALIZEDTIME, "20250101000000+0100", false},
        {V_ASN1_GENERALIZEDTIME, "250101000000Z", false},
        {V_ASN1_UTCTIME, "20250101000000Z", false},
        {V_ASN1_IA5STRING, "250101000000Z", false},
    };
    for (const Case& c : cases) {
        // ASN1_STRING_set with -1 measures the text itself. The string's type decides whether it
        // is read as UTCTime, GeneralizedTime or neither.
        ASN1_STRING* time = ASN1_STRING_type_new(c.type);
        ASSERT_TRUE(ASN1_STRING_set(time, c.text, -1));
        // seconds starts at -1 so that a refusal can be checked to leave it unchanged.
        long long seconds = -1;
        EXPECT_EQ(PlainAsn1TimeSeconds(time, seconds), c.plain) << c.text;
        struct tm tm { };
        // ASN1_TIME_to_tm is only asked about time types, so read is false for the IA5 case.
        const bool read = c.type != V_ASN1_IA5STRING && ASN1_TIME_to_tm(time, &tm) == 1;
        if (c.plain) {
            ASSERT_TRUE(read) << c.text;
            // An accepted time must equal timegm of OpenSSL's broken-down time. For example,
            // "700101000000Z" must give 0.
            EXPECT_EQ(seconds, static_cast<long long>(timegm(&tm))) << c.text;
        } else {
            EXPECT_EQ(seconds, -1) << c.text;
            const std::size_t length = std::strlen(c.text);
            // Strict-looking means 13 characters for UTCTime or 15 for GeneralizedTime, ending in
            // Z. Only those refused forms must also fail in OpenSSL. Fractional or offset forms
            // may be read by OpenSSL yet still be refused here.
            const bool strictLooking = length == (c.type == V_ASN1_UTCTIME ? 13u : 15u) && c.text[length - 1] == 'Z';
            if (strictLooking && c.type != V_ASN1_IA5STRING) {
                EXPECT_FALSE(read) << c.text;
            }
        }
        ASN1_STRING_free(time);
    }
    long long seconds = -1;
    // A null time is refused.
    EXPECT_FALSE(PlainAsn1TimeSeconds(nullptr, seconds));
}

// The layout's serial is the INTEGER's content bytes in reverse, its key
// parameters the DER of the parameters, whatever their sign or form.
TEST(Crypt32Layout, SerialAndParametersAsEncoded)
{
    // Both keys are made once and shared across all runs, and the RSA key is kept small for speed.
    static EVP_PKEY* const ec = EVP_EC_gen("P-256");
    static EVP_PKEY* const rsa = EVP_RSA_gen(1024);
    // These serials cross byte and sign edges. 0x80 and 0xFF need a leading zero byte, -0x80 fits
    // in one byte while -0x81 needs two, and 0 is a single zero byte.
    const long serials[] = {1, 0x7F, 0x80, 0xFF, 0x8000, 0, -1, -0x80, -0x81};
    for (EVP_PKEY* key : {ec, rsa}) {
        for (long serial : serials) {
            X509Ptr x(X509_new());
            X509_set_version(x.get(), 2);
            ASN1_INTEGER_set(X509_get_serialNumber(x.get()), serial);
            X509_NAME_add_entry_by_txt(X509_get_subject_name(x.get()), "CN", MBSTRING_UTF8,
                                       reinterpret_cast<const unsigned char*>("s"), -1, -1, 0);
            X509_gmtime_adj(X509_getm_notBefore(x.get()), 0);
            X509_gmtime_adj(X509_getm_notAfter(x.get()), 60);
            X509_set_pubkey(x.get(), key);
            X509_sign(x.get(), key, EVP_sha256());
            unsigned char* der = nullptr;
            const int n = i2d_X509(x.get(), &der);
            ContextPtr context(CertCreateCertificateContext(X509_ASN_ENCODING, der, static_cast<DWORD>(n)));
            OPENSSL_free(der);
            ASSERT_NE(context, nullptr) << serial;
            const CERT_INFO* info = context->pCertInfo;

            unsigned char* serialDer = nullptr;
            const int serialLength = i2d_ASN1_INTEGER(X509_get0_serialNumber(x.get()), &serialDer);
            // Skipping two bytes drops the tag and a short-form length, which holds for every
            // serial here. More than two bytes means at least one content byte remains.
            ASSERT_GT(serialLength, 2);
            Bytes expected(serialDer + 2, serialDer + serialLength);
            OPENSSL_free(serialDer);
            // Reversed into the layout's order. For example, 0x80 has content 00 80, so the blob
            // must hold 80 00 with the sign byte kept.
            std::reverse(expected.begin(), expected.end());
            EXPECT_EQ(Bytes(info->SerialNumber.pbData, info->SerialNumber.pbData + info->SerialNumber.cbData), expected)
                << serial;

            X509_ALGOR* algorithm = nullptr;
            // The key's algorithm identifier may have no parameter, and then the blob must be
            // empty. Otherwise the whole DER of the parameter, tag included, is expected.
            X509_PUBKEY_get0_param(nullptr, nullptr, nullptr, &algorithm, X509_get_X509_PUBKEY(x.get()));
            unsigned char* params = nullptr;
            const int paramsLength = algorithm->parameter ? i2d_ASN1_TYPE(algorithm->parameter, &params) : 0;
            const CRYPT_OBJID_BLOB& placed = info->SubjectPublicKeyInfo.Algorithm.Parameters;
            EXPECT_EQ(Bytes(placed.pbData, placed.pbData + placed.cbData),
                      Bytes(params, params + (paramsLength > 0 ? paramsLength : 0)));
            OPENSSL_free(params);
            // The dotted OIDs follow the key type: EC public key with ECDSA over SHA-256, or RSA
            // encryption with SHA-256 RSA, matching the EVP_sha256 signing above.
            EXPECT_STREQ(info->SubjectPublicKeyInfo.Algorithm.pszObjId,
                         key == ec ? "1.2.840.10045.2.1" : "1.2.840.113549.1.1.1");
            EXPECT_STREQ(info->SignatureAlgorithm.pszObjId,
                         key == ec ? "1.2.840.10045.4.3.2" : "1.2.840.113549.1.1.11");
        }
    }
}

}  // namespace
