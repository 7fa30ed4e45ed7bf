/*
 * Checks the X509Crl wrapper against CRLs read from the test kit's PEM files, CRLs built in code
 * at exact times, and a CRL produced by running openssl ca. The helpers build OpenSSL objects,
 * sign them with the intermediate's key, encode them and decode them again, then hand them to
 * X509Crl. Most hand-offs use action 1, after which the test never frees the pointer. The tests
 * then check header fields, revocation lookups by issuer and serial, and how reason codes are
 * decoded. They also cover empty objects, copies, equality and Find. The Kit singleton supplies
 * the certificates, keys, files and working directory that every test shares.
 */
#include "crypt/src/x509/X509Crl.h"

#include <gtest/gtest.h>

#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509v3.h>

#include "crypt/src/CryptException.h"
#include "crypt/src/tests/ChainFixtures.h"
#include "crypt/src/x509/X509Certificate.h"
#include "testkit/JexTestKit.h"
#include "jexstd/JexException.h"

namespace {

using chainfx::ExpectCrypt;
using JexCrypt2Lib::CryptException;
using JexCrypt2Lib::RevokedEntry;
using JexCrypt2Lib::X509Certificate;
using JexCrypt2Lib::X509Crl;
using JexTestKit::Kit;

// Parses the first PEM CRL in the named kit file. A parse failure is reported with the file name,
// but the null pointer is still wrapped.
X509Crl LoadCrl(const std::string& file)
{
    const auto bytes = Kit::Instance().ReadFile(file);
    BIO* bio = BIO_new_mem_buf(bytes.data(), static_cast<int>(bytes.size()));
    // The CRL does not depend on the memory BIO once it is parsed, so the BIO can be freed at
    // once.
    X509_CRL* crl = PEM_read_bio_X509_CRL(bio, nullptr, nullptr, nullptr);
    BIO_free(bio);
    EXPECT_NE(crl, nullptr) << file;
    // Action 1 hands the pointer to the object; nothing here frees it.
    return X509Crl(crl, 1);
}

X509Certificate KitCert(const char* name)
{
    // The const_cast picks the constructor taking a const X509 pointer rather than the
    // two-argument form used for certificates made here.
    return X509Certificate(const_cast<const X509*>(Kit::Instance().Cert(name)));
}

// A certificate of the intermediate with the given serial (the CRL entries
// match on issuer and serial).
X509Certificate WithSerial(long serial)
{
    const Kit& kit = Kit::Instance();
    // Duplicating leaf_rsa keeps its issuer, the intermediate, so only the serial differs from the
    // kit leaf.
    X509* cert = X509_dup(kit.Cert("leaf_rsa"));
    ASN1_INTEGER_set(X509_get_serialNumber(cert), serial);
    // Setting the serial changes the signed content, so the copy is signed again with the
    // intermediate's key.
    X509_sign(cert, kit.Key("inter"), EVP_sha256());
    return X509Certificate(cert, 1);
}

// Signs crl with the intermediate's key and frees it; the CRL decoded again,
// as every CRL the library meets (OpenSSL fills its cached digest on
// decoding).
X509_CRL* SignedByInter(X509_CRL* crl)
{
    X509_CRL_sign(crl, Kit::Instance().Key("inter"), EVP_sha256());
    unsigned char* der = nullptr;
    // With der null, i2d allocates the buffer and returns its length; the original CRL is freed
    // once it is encoded.
    const int length = i2d_X509_CRL(crl, &der);
    X509_CRL_free(crl);
    // d2i advances the pointer it is given, so a copy is passed and der still points at the buffer
    // start for OPENSSL_free.
    const unsigned char* p = der;
    X509_CRL* decoded = d2i_X509_CRL(nullptr, &p, length);
    OPENSSL_free(der);
    // Null if the bytes fail to decode; callers that wrap it without a check rely on the encoding
    // being valid.
    return decoded;
}

// A CRL of the intermediate built in code at exact times.
struct Entry {
    long serial;
    // Seconds since the Unix epoch, given to ASN1_TIME_set.
    std::int64_t time;
    int reason;  // -1: no reason code
};

// A null nextUpdate leaves that field out, and a negative number leaves out the CRL number
// extension. Entries with a negative reason get no reason extension. Every CRL gets an authority
// key identifier taken from the intermediate.
X509_CRL* BuildCrl(std::int64_t thisUpdate, const std::int64_t* nextUpdate, const std::vector<Entry>& entries,
                   long number)
{
    const Kit& kit = Kit::Instance();
    X509_CRL* crl = X509_CRL_new();
    // The stored value 1 marks a v2 CRL, which is what allows the CRL and entry extensions added
    // below.
    X509_CRL_set_version(crl, 1);
    X509_CRL_set_issuer_name(crl, X509_get_subject_name(kit.Cert("inter")));
    ASN1_TIME* t = ASN1_TIME_set(nullptr, static_cast<time_t>(thisUpdate));
    // The set1 calls copy the time, so each temporary ASN1_TIME is freed right after it is used.
    X509_CRL_set1_lastUpdate(crl, t);
    ASN1_TIME_free(t);
    if (nextUpdate) {
        t = ASN1_TIME_set(nullptr, static_cast<time_t>(*nextUpdate));
        X509_CRL_set1_nextUpdate(crl, t);
        ASN1_TIME_free(t);
    }
    for (const Entry& e : entries) {
        X509_REVOKED* revoked = X509_REVOKED_new();
        ASN1_INTEGER* serial = ASN1_INTEGER_new();
        ASN1_INTEGER_set(serial, e.serial);
        // The serial and the revocation date are copied into the entry, so the temporaries are
        // freed here. The entry itself is given to the CRL by add0 and is not freed.
        X509_REVOKED_set_serialNumber(revoked, serial);
        ASN1_INTEGER_free(serial);
        t = ASN1_TIME_set(nullptr, static_cast<time_t>(e.time));
        X509_REVOKED_set_revocationDate(revoked, t);
        ASN1_TIME_free(t);
        if (e.reason >= 0) {
            ASN1_ENUMERATED* reason = ASN1_ENUMERATED_new();
            ASN1_ENUMERATED_set(reason, e.reason);
            // add1_ext_i2d encodes the value into a new extension, so the ENUMERATED can be freed
            // afterwards.
            X509_REVOKED_add1_ext_i2d(revoked, NID_crl_reason, reason, 0, 0);
            ASN1_ENUMERATED_free(reason);
        }
        X509_CRL_add0_revoked(crl, revoked);
    }
    if (number >= 0) {
        ASN1_INTEGER* n = ASN1_INTEGER_new();
        ASN1_INTEGER_set(n, number);
        X509_CRL_add1_ext_i2d(crl, NID_crl_number, n, 0, 0);
        ASN1_INTEGER_free(n);
    }
    X509V3_CTX ctx;
    // With the intermediate as issuer certificate, "keyid" copies its subject key identifier into
    // the CRL; FieldsOfTheKitCrls compares the two.
    X509V3_set_ctx(&ctx, kit.Cert("inter"), nullptr, nullptr, crl, 0);
    X509_EXTENSION* akid = X509V3_EXT_conf_nid(nullptr, &ctx, NID_authority_key_identifier, "keyid");
    X509_CRL_add_ext(crl, akid, -1);
    X509_EXTENSION_free(akid);
    // Orders the entries by serial. It runs before signing because it changes the encoded content.
    X509_CRL_sort(crl);
    return SignedByInter(crl);
}

TEST(X509CrlTest, FieldsOfTheKitCrls)
{
    const X509Crl full = LoadCrl("crl_full.pem");
    // 1 is the raw version field, i.e. a v2 CRL, matching what BuildCrl sets.
    EXPECT_EQ(full.GetVersion(), 1);
    EXPECT_EQ(full.GetCrlNumberStringDec(), "1");
    EXPECT_GT(full.GetNextUpdate(), full.GetThisUpdate());
    EXPECT_EQ(full.GetSignatureNid(), NID_sha256WithRSAEncryption);
    const X509Certificate inter = KitCert("inter");
    EXPECT_EQ(full.GetAuthorityKeyIdentifier(), inter.GetSubjectKeyIdentifier());
    EXPECT_EQ(full.GetIssuerRawData(), inter.GetSubjectRawData());
    // The issuer text is compared with the intermediate's subject printed with the issuer print
    // flags, so both go through the same formatting.
    EXPECT_EQ(full.GetIssuerNameString(), inter.GetSubjectNameString(X509Certificate::kIssuerPrintFlags));
    EXPECT_TRUE(full.GetIssuer() == inter.GetSubjectName());

    EXPECT_TRUE(LoadCrl("crl_no_number.pem").GetCrlNumberStringDec().empty());
    // Without a CRL number extension, the decimal text is empty and the number pointer is null.
    EXPECT_EQ(LoadCrl("crl_no_number.pem").GetCrlNumber(), nullptr);
    // Without nextUpdate the time stays "absent", not the load time.
    const X509Crl noNext = LoadCrl("crl_no_next.pem");
    EXPECT_EQ(noNext.GetNextUpdate(), 0);
    EXPECT_EQ(noNext.GetCrlNumberStringDec(), "2");
}

TEST(X509CrlTest, RevokedEntriesOfTheKitCrl)
{
    const X509Crl full = LoadCrl("crl_full.pem");
    RevokedEntry entry;
    EXPECT_TRUE(full.IsRevoked(KitCert("leaf_revoked")));
    ASSERT_TRUE(full.GetRevokedEntry(KitCert("leaf_revoked"), entry));
    EXPECT_EQ(entry.reason, 1);  // keyCompromise
    EXPECT_GT(entry.revocationTime, 0);
    EXPECT_FALSE(full.IsRevoked(KitCert("leaf_rsa")));

    // The kit CRL lists serial 0x7002 without a reason extension, which reads back as reason -1.
    const X509Certificate noReason = WithSerial(0x7002);
    ASSERT_TRUE(full.GetRevokedEntry(noReason, entry));
    EXPECT_EQ(entry.reason, -1);
    // removeFromCRL takes a certificate off the list: it is not revoked.
    EXPECT_FALSE(full.IsRevoked(WithSerial(0x7001)));
    // Entries match on issuer as well as serial.
    EXPECT_FALSE(full.IsRevoked(X509Certificate(const_cast<const X509*>(Kit::Instance().Cert("root")))));
}

TEST(X509CrlTest, CodeBuiltCrlsAtExactTimes)
{
    const std::int64_t t = 1767225600;  // 2026-01-01 00:00:00 UTC
    // nextUpdate lies 7 * 86400 = 604800 seconds, one week, after thisUpdate.
    const std::int64_t next = t + 7 * 86400;
    // The three entries cover reason 4, no reason and reason 0, so an explicit 0 can be told apart
    // from an absent code (-1). Number -1 leaves the CRL unnumbered.
    X509Crl crl(BuildCrl(t, &next, {{0x10, t, 4}, {0x11, t + 1, -1}, {0x12, t - 86400, 0}}, -1), 1);
    EXPECT_EQ(crl.GetThisUpdate(), t);
    EXPECT_EQ(crl.GetNextUpdate(), next);
    EXPECT_TRUE(crl.GetCrlNumberStringDec().empty());
    struct Case {
        long serial;
        bool revoked;
        std::int64_t time;
        int reason;
    } cases[] = {
        {0x10, true, t, 4},
        {0x11, true, t + 1, -1},
        {0x12, true, t - 86400, 0},
        {0x13, false, 0, -1},
    };
    // For the unlisted serial 0x13 the lookup returns false, and the entry keeps time 0 and reason
    // -1.
    for (const auto& c : cases) {
        RevokedEntry entry;
        EXPECT_EQ(crl.GetRevokedEntry(WithSerial(c.serial), entry), c.revoked) << c.serial;
        EXPECT_EQ(entry.revocationTime, c.time) << c.serial;
        EXPECT_EQ(entry.reason, c.reason) << c.serial;
        EXPECT_EQ(crl.IsRevoked(WithSerial(c.serial)), c.revoked) << c.serial;
    }
    // An empty entry list with number 5 checks that the number is printed in decimal and that a
    // missing nextUpdate reads as 0.
    X509Crl noNext(BuildCrl(t, nullptr, {}, 5), 1);
    EXPECT_EQ(noNext.GetNextUpdate(), 0);
    EXPECT_EQ(noNext.GetCrlNumberStringDec(), "5");
}

TEST(X509CrlTest, EntryAfterIsRevokedAnswersForTheCertificateAsked)
{
    const std::int64_t t = 1767225600;
    const X509Crl crl(BuildCrl(t, nullptr, {{0x10, t, 4}, {0x11, t + 1, -1}}, -1), 1);
    const X509Certificate revoked = WithSerial(0x10);
    const X509Certificate other = WithSerial(0x11);
    const X509Certificate clean = WithSerial(0x13);
    struct Case {
        const X509Certificate* asked;    // IsRevoked
        const X509Certificate* entryOf;  // then GetRevokedEntry
        bool revoked;
        bool listed;
        std::int64_t time;
        int reason;
    };
    // Each case calls IsRevoked on one certificate and then GetRevokedEntry on another. For
    // example, revoked then clean must give false with time 0 and reason -1, so nothing from the
    // first lookup carries into the second.
    const Case cases[] = {
        {&revoked, &revoked, true, true, t, 4},  {&revoked, &other, true, true, t + 1, -1},
        {&revoked, &clean, true, false, 0, -1},  {&clean, &revoked, false, true, t, 4},
        {&other, &other, true, true, t + 1, -1}, {&clean, &clean, false, false, 0, -1},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(crl.IsRevoked(*c.asked), c.revoked);
        RevokedEntry entry;
        EXPECT_EQ(crl.GetRevokedEntry(*c.entryOf, entry), c.listed);
        EXPECT_EQ(entry.revocationTime, c.time);
        EXPECT_EQ(entry.reason, c.reason);
    }
    // Certificates made and dropped between the calls: a new one is never
    // taken for the one asked before.
    for (int round = 0; round < 3; ++round) {
        EXPECT_TRUE(crl.IsRevoked(WithSerial(0x10)));
        RevokedEntry entry;
        EXPECT_FALSE(crl.GetRevokedEntry(WithSerial(0x13), entry));
    }
}

// A CRL of the intermediate whose single entry (serial 0x10) carries the
// given reason extensions, their values as raw DER.
X509_CRL* CrlWithReasonBytes(const std::vector<std::vector<unsigned char>>& reasons)
{
    // Unlike BuildCrl, this CRL has no nextUpdate, no number and no key identifier; only the
    // single entry's reason extensions vary.
    const Kit& kit = Kit::Instance();
    X509_CRL* crl = X509_CRL_new();
    X509_CRL_set_version(crl, 1);
    X509_CRL_set_issuer_name(crl, X509_get_subject_name(kit.Cert("inter")));
    // One ASN1_TIME serves both as lastUpdate and as the entry's revocation date. Both setters
    // copy it, so it is freed once after the second use.
    ASN1_TIME* t = ASN1_TIME_set(nullptr, 1767225600);
    X509_CRL_set1_lastUpdate(crl, t);
    X509_REVOKED* revoked = X509_REVOKED_new();
    ASN1_INTEGER* serial = ASN1_INTEGER_new();
    ASN1_INTEGER_set(serial, 0x10);
    X509_REVOKED_set_serialNumber(revoked, serial);
    ASN1_INTEGER_free(serial);
    X509_REVOKED_set_revocationDate(revoked, t);
    ASN1_TIME_free(t);
    for (const auto& bytes : reasons) {
        ASN1_OCTET_STRING* value = ASN1_OCTET_STRING_new();
        ASN1_OCTET_STRING_set(value, bytes.data(), static_cast<int>(bytes.size()));
        // The value is placed as raw octets without being parsed, which lets malformed or repeated
        // reason extensions reach the entry.
        X509_EXTENSION* ext = X509_EXTENSION_create_by_NID(nullptr, NID_crl_reason, 0, value);
        // add_ext stores its own copy, so both the extension and the octet string are freed here.
        X509_REVOKED_add_ext(revoked, ext, -1);
        X509_EXTENSION_free(ext);
        ASN1_OCTET_STRING_free(value);
    }
    X509_CRL_add0_revoked(crl, revoked);
    return SignedByInter(crl);
}

TEST(X509CrlTest, ReasonCodesAsTheDecoderReadsThem)
{
    using Bytes = std::vector<unsigned char>;
    struct Case {
        const char* name;
        std::vector<Bytes> reasons;
        int expected;
    };
    // Each case names the encoding it feeds in; the expected value is what X509Crl reports,
    // including -1 for a missing, malformed or repeated reason.
    const std::vector<Case> cases = {
        {"none", {}, -1},
        {"unspecified", {{0x0a, 0x01, 0x00}}, 0},
        {"keyCompromise", {{0x0a, 0x01, 0x01}}, 1},
        {"aACompromise", {{0x0a, 0x01, 0x0a}}, 10},
        {"padded with a zero", {{0x0a, 0x02, 0x00, 0x05}}, -1},
        {"two bytes", {{0x0a, 0x02, 0x01, 0x00}}, 256},
        {"negative", {{0x0a, 0x01, 0xff}}, -1},
        {"not an ENUMERATED", {{0x02, 0x01, 0x01}}, -1},
        {"truncated", {{0x0a, 0x01}}, -1},
        {"twice", {{0x0a, 0x01, 0x01}, {0x0a, 0x01, 0x03}}, -1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        X509_CRL* raw = CrlWithReasonBytes(c.reasons);
        ASSERT_NE(raw, nullptr);
        const X509Crl crl(raw, 1);
        RevokedEntry entry;
        ASSERT_TRUE(crl.GetRevokedEntry(WithSerial(0x10), entry));
        EXPECT_EQ(entry.revocationTime, 1767225600);
        EXPECT_EQ(entry.reason, c.expected);
        // The bytes read in place must agree with OpenSSL's own decoder.
        X509_REVOKED* listed = sk_X509_REVOKED_value(X509_CRL_get_REVOKED(raw), 0);
        // X509_REVOKED_get_ext_d2i returns null when the extension is absent, fails to decode or
        // occurs more than once; the test maps null to -1.
        auto* decoded =
            static_cast<ASN1_ENUMERATED*>(X509_REVOKED_get_ext_d2i(listed, NID_crl_reason, nullptr, nullptr));
        const long viaDecoder = decoded ? ASN1_ENUMERATED_get(decoded) : -1;
        ASN1_ENUMERATED_free(decoded);
        EXPECT_EQ(entry.reason, static_cast<int>(viaDecoder));
        // Failed decodes leave errors on OpenSSL's error queue. Clearing it keeps them from
        // showing up in later cases or tests.
        ERR_clear_error();
    }
}

TEST(X509CrlTest, OpensslCaGeneratedCrl)
{
    const Kit& kit = Kit::Instance();
    const auto dir = kit.Dir() / "crl19_ca";
    // Everything openssl ca needs is written into its own subdirectory of the kit directory.
    std::filesystem::create_directories(dir);
    const X509Certificate revoked = KitCert("leaf_rsa");
    // The CA database: one revoked entry with reason, written as openssl ca keeps it.
    {
        std::ofstream index(dir / "index.txt");
        std::string serialHex;
        // BN_bn2hex gives the serial in the hex form the database uses, so openssl ca matches the
        // line to the leaf certificate.
        char* hex = BN_bn2hex(revoked.GetSerialNumber());
        serialHex = hex;
        OPENSSL_free(hex);
        const std::string subject = "/CN=x";
        index << "R\t301231235959Z\t260101120000Z,superseded\t" << serialHex << "\tunknown\t" << subject << "\n";
    }
    // openssl ca reads this file as hex, so "1000" becomes CRL number 4096, which is checked
    // below.
    std::ofstream(dir / "crlnumber") << "1000\n";
    std::ofstream(dir / "ca.cnf") << "[ca]\ndefault_ca = c\n[c]\ndatabase = " << (dir / "index.txt").string()
                                  << "\ncrlnumber = " << (dir / "crlnumber").string()
                                  << "\ndefault_md = sha256\ncrl_extensions = ext\n[ext]\n"
                                     "authorityKeyIdentifier = keyid\n";
    std::string out;
    // The fixed -crl_lastupdate and -crl_nextupdate make the CRL's times exact, so they can be
    // compared as epoch seconds.
    ASSERT_EQ(JexTestKit::RunOpenssl({"ca", "-batch", "-config", (dir / "ca.cnf").string(), "-gencrl", "-cert",
                                      (kit.Dir() / "inter.crt.pem").string(), "-keyfile",
                                      (kit.Dir() / "inter.key.pem").string(), "-crl_lastupdate", "20260101000000Z",
                                      "-crl_nextupdate", "20260201000000Z", "-out", (dir / "ca.crl").string()},
                                     &out),
              0)
        << out;
    // The path is relative to the kit directory, i.e. the -out file written above.
    const auto bytes = kit.ReadFile("crl19_ca/ca.crl");
    BIO* bio = BIO_new_mem_buf(bytes.data(), static_cast<int>(bytes.size()));
    const X509Crl crl(PEM_read_bio_X509_CRL(bio, nullptr, nullptr, nullptr), 1);
    BIO_free(bio);
    EXPECT_EQ(crl.GetThisUpdate(), 1767225600);
    EXPECT_EQ(crl.GetNextUpdate(), 1769904000);
    EXPECT_EQ(crl.GetCrlNumberStringDec(), "4096");
    RevokedEntry entry;
    ASSERT_TRUE(crl.GetRevokedEntry(revoked, entry));
    EXPECT_EQ(entry.revocationTime, 1767268800);  // 2026-01-01 12:00:00
    EXPECT_EQ(entry.reason, 4);                   // superseded
}

TEST(X509CrlTest, EmptyObjectsCopiesAndErrors)
{
    const X509Crl empty;
    // An empty CRL reports any real certificate as not revoked.
    EXPECT_FALSE(empty.IsRevoked(KitCert("leaf_rsa")));
    // The check on the certificate comes first: even an empty CRL throws code 102 when given an
    // empty certificate.
    ExpectCrypt([&] { (void)empty.IsRevoked(X509Certificate()); }, 102, L"cert.GetX509()=NULL");
    RevokedEntry entry;
    ExpectCrypt([&] { (void)empty.GetRevokedEntry(X509Certificate(), entry); }, 102, L"cert.GetX509()=NULL");
    EXPECT_TRUE(empty.Export().empty());
    EXPECT_TRUE(empty.GetIssuerNameString().empty());
    EXPECT_EQ(empty.GetX509CrlRef(), nullptr);
    // A null pointer is refused with action 0, and action 7 is refused as unknown. raw is left
    // alive for the shared-reference test below.
    ExpectCrypt([] { X509Crl(nullptr, 0); }, 102, L"pCrl=NULL");
    X509_CRL* raw = BuildCrl(1767225600, nullptr, {}, 1);
    ExpectCrypt([&] { X509Crl(raw, 7); }, 102, L"X509Crl::X509Crl: unknown action");

    const X509Crl shared(raw, 2);
    X509_CRL_free(raw);  // the object holds its own reference
    const X509Crl copy(shared);
    EXPECT_EQ(copy.GetX509Crl(), shared.GetX509Crl());  // copies share the CRL
    // The copy compares equal to its source, and a CRL loaded from a file does not.
    EXPECT_TRUE(copy == shared);
    EXPECT_EQ(copy.Export(), shared.Export());
    EXPECT_EQ(copy.GetCrlNumberStringDec(), "1");
    EXPECT_FALSE(copy == LoadCrl("crl_full.pem"));

    std::vector<X509Crl> list;
    list.push_back(LoadCrl("crl_full.pem"));
    list.push_back(copy);
    // Preset to 9 so the test can see Find overwrite it with the match position 1.
    unsigned index = 9;
    EXPECT_TRUE(JexCrypt2Lib::Find(list, shared, index, 0));
    EXPECT_EQ(index, 1u);
    // The start index 2 equals the list size, and Find throws instead of returning false.
    EXPECT_THROW(JexCrypt2Lib::Find(list, shared, index, 2), jexstd::StdLibException);
}

TEST(X509CrlTest, OtherRevocationInfoFormatEncodes)
{
    // Only the format OID is set; OBJ_txt2obj with 1 accepts the numeric form alone.
    CMS_OtherRevocationInfoFormat* info = CMS_OtherRevocationInfoFormat_new();
    info->otherRevInfoFormat = OBJ_txt2obj("1.3.6.1.5.5.7.16.2", 1);
    unsigned char* der = nullptr;
    // The expected bytes are the complete DER of that one-field structure.
    int length = i2d_CMS_OtherRevocationInfoFormat(info, &der);
    // Only the format: the value is optional here.
    EXPECT_EQ(std::vector<unsigned char>(der, der + length),
              (std::vector<unsigned char>{0x30, 0x0A, 0x06, 0x08, 0x2B, 0x06, 0x01, 0x05, 0x05, 0x07, 0x10, 0x02}));
    OPENSSL_free(der);
    CMS_OtherRevocationInfoFormat_free(info);
}

}  // namespace
