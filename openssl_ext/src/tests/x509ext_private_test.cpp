// Private certificate and CRL extensions: exact DER, round trips, printers,
// readers, and a certificate made by the openssl command.
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/objects.h>
#include <openssl/x509.h>

#include "openssl_ext/src/jex_openssl.h"
#include "openssl_ext/src/tests/extension_values.h"

namespace {

using jextest::ExtValue;
using jextest::Hex;
using jextest::PrintExt;

struct ExtFree {
    // Deleter for ExtPtr, so each extension made in these tests is freed when its pointer goes out
    // of scope.
    void operator()(X509_EXTENSION* e) const { X509_EXTENSION_free(e); }
};
using ExtPtr = std::unique_ptr<X509_EXTENSION, ExtFree>;

std::string Oid(const X509_EXTENSION* ext)
{
    char buf[128];
    // The flag 1 gives the OID in dotted digits, never a short name, so the checks compare numeric
    // OIDs.
    OBJ_obj2txt(buf, sizeof(buf), X509_EXTENSION_get_object(const_cast<X509_EXTENSION*>(ext)), 1);
    return buf;
}

// Decoding through the registered record and encoding again gives the same bytes.
std::vector<unsigned char> ReEncode(const X509_EXTENSION* ext)
{
    // The d2i call sets method to the registered record that decoded the value, and the same
    // record frees the value below.
    const X509V3_EXT_METHOD* method = nullptr;
    void* value = JEX_X509V3_EXT_d2i(ext, &method);
    if (!value)
        return {};
    unsigned char* der = nullptr;
    // Records that describe their type with an ASN1_ITEM are encoded through it, the others
    // through their own i2d; with der null the encoder allocates the buffer.
    int len = method->it ? ASN1_item_i2d(static_cast<ASN1_VALUE*>(value), &der, ASN1_ITEM_ptr(method->it))
                         : method->i2d(value, &der);
    // A negative length gives an empty vector, and so does a value that fails to decode; neither
    // equals any expected DER.
    std::vector<unsigned char> out(der, der + (len > 0 ? len : 0));
    OPENSSL_free(der);
    JEX_X509V3_EXT_free(method, value);
    return out;
}

TEST(CertInterconnection, EncodesReadsAndPrints)
{
    struct Case {
        const char* id;
        long count;
        // Any non-zero master is read back as 1 (readMaster), as 7 shows in the first case.
        int master;
        const char* product;
        const char* der;
        const char* print;
        int readMaster;
    };
    // The second case encodes a false master explicitly as 010100 and leaves out the product
    // string when it is null. In the third, -300 is the two's complement 0xFED4 (65536 - 300 =
    // 65236), hence 0202FED4.
    const Case cases[] = {
        {"ID1", 2, 7, "Prod", "3011 0C03494431 020102 0101FF 0C0450726F64",
         "  ID: ID1 (master)\n  CertCount: 2\n  ProductName: Prod", 1},
        {"ID1", 2, 0, nullptr, "300B 0C03494431 020102 010100", "  ID: ID1\n  CertCount: 2", 0},
        {"X", -300, 1, nullptr, "300A 0C0158 0202FED4 0101FF", "  ID: X (master)\n  CertCount: -300", 1},
    };
    for (const Case& c : cases) {
        ExtPtr ext(JEX_X509Ext_JexCertInterconnection_Create(c.id, c.count, c.master, c.product));
        ASSERT_NE(nullptr, ext) << c.id;
        EXPECT_EQ("1.3.6.1.4.1.51871.4.7", Oid(ext.get()));
        EXPECT_EQ(0, X509_EXTENSION_get_critical(ext.get()));
        EXPECT_EQ(Hex(c.der), ExtValue(ext.get()));
        EXPECT_EQ(Hex(c.der), ReEncode(ext.get()));
        // The indent argument 2 puts two spaces before every printed line.
        EXPECT_EQ(c.print, PrintExt(ext.get(), 2));

        char* id = nullptr;
        // The non-null starting value proves that GetData writes null when the extension has no
        // product.
        char* product = reinterpret_cast<char*>(1);
        long count = 0;
        int master = -1;
        ASSERT_EQ(0, JEX_X509Ext_JexCertInterconnection_GetData(ext.get(), &id, &count, &master, &product));
        EXPECT_STREQ(c.id, id);
        EXPECT_EQ(c.count, count);
        EXPECT_EQ(c.readMaster, master);
        if (c.product) {
            EXPECT_STREQ(c.product, product);
        } else {
            EXPECT_EQ(nullptr, product);
        }
        // The strings returned by GetData are released with free, not OPENSSL_free.
        free(id);
        free(product);
        // Every output is optional.
        EXPECT_EQ(0, JEX_X509Ext_JexCertInterconnection_GetData(ext.get(), nullptr, nullptr, nullptr, nullptr));
    }
}

TEST(CertInterconnection, NonAsciiIdPrintsDotsButReadsIntact)
{
    const char* id = "P\xC5\x99\xC3\xADli\xC5\xA1";  // "Příliš" in UTF-8
    ExtPtr ext(JEX_X509Ext_JexCertInterconnection_Create(id, 1, 0, nullptr));
    ASSERT_NE(nullptr, ext);
    // Each of the six non-ASCII bytes of the UTF-8 id prints as one dot, while GetData returns the
    // bytes unchanged.
    EXPECT_EQ("ID: P....li..\nCertCount: 1", PrintExt(ext.get()));
    char* back = nullptr;
    ASSERT_EQ(0, JEX_X509Ext_JexCertInterconnection_GetData(ext.get(), &back, nullptr, nullptr, nullptr));
    EXPECT_STREQ(id, back);
    free(back);
}

TEST(CertInterconnection, RefusedInputs)
{
    EXPECT_EQ(nullptr, JEX_X509Ext_JexCertInterconnection_Create(nullptr, 1, 0, nullptr));
    EXPECT_EQ(-1, JEX_X509Ext_JexCertInterconnection_GetData(nullptr, nullptr, nullptr, nullptr, nullptr));
    // A value that is no interconnection sequence: nothing is written.
    ExtPtr bad(jextest::MakeExt(OBJ_txt2nid("1.3.6.1.4.1.51871.4.7"), Hex("0C03494431")));
    char* id = reinterpret_cast<char*>(0x1);
    EXPECT_EQ(-1, JEX_X509Ext_JexCertInterconnection_GetData(bad.get(), &id, nullptr, nullptr, nullptr));
    // On a failed read the output stays at its starting value 0x1, and no error is queued.
    EXPECT_EQ(reinterpret_cast<char*>(0x1), id);
    EXPECT_EQ(0u, ERR_peek_error());
}

TEST(QuorelId, EncodesReadsAndPrints)
{
    ExtPtr ext(JEX_X509Ext_JEXQuorelId_Create("ABC"));
    ASSERT_NE(nullptr, ext);
    EXPECT_EQ("1.3.6.1.4.1.51871.4.3", Oid(ext.get()));
    // Tag 1A is a VisibleString holding the three bytes of "ABC".
    EXPECT_EQ(Hex("1A03414243"), ExtValue(ext.get()));
    EXPECT_EQ(Hex("1A03414243"), ReEncode(ext.get()));
    EXPECT_EQ("    ABC", PrintExt(ext.get(), 4));
    char* id = JEX_X509Ext_JEXQuorelId_GetData(ext.get());
    EXPECT_STREQ("ABC", id);
    free(id);
    EXPECT_EQ(nullptr, JEX_X509Ext_JEXQuorelId_Create(nullptr));
    EXPECT_EQ(nullptr, JEX_X509Ext_JEXQuorelId_GetData(nullptr));
}

TEST(QuorelId, Utf8StringValueIsRefused)
{
    // The same text with tag 0C, a UTF8String, which the reader refuses without queuing an error.
    ExtPtr ext(jextest::MakeExt(OBJ_txt2nid("1.3.6.1.4.1.51871.4.3"), Hex("0C03414243")));
    ASSERT_NE(nullptr, ext);
    EXPECT_EQ(nullptr, JEX_X509Ext_JEXQuorelId_GetData(ext.get()));
    EXPECT_EQ(0u, ERR_peek_error());
}

TEST(MobileSignature, EncodesAndPrints)
{
    ExtPtr ext(JEX_X509Ext_JEXMobileSignature_Create("App"));
    ASSERT_NE(nullptr, ext);
    EXPECT_EQ("1.3.6.1.4.1.51871.4.5", Oid(ext.get()));
    // A SET (31) holding one SEQUENCE (30) that holds the VisibleString name.
    EXPECT_EQ(Hex("3107 3005 1A03417070"), ExtValue(ext.get()));
    EXPECT_EQ(Hex("3107 3005 1A03417070"), ReEncode(ext.get()));
    EXPECT_EQ("AppName: App", PrintExt(ext.get()));
    EXPECT_EQ(nullptr, JEX_X509Ext_JEXMobileSignature_Create(nullptr));

    // Two applications, different DisplayText kinds, each on its own line.
    ExtPtr two(jextest::MakeExt(OBJ_txt2nid("1.3.6.1.4.1.51871.4.5"), Hex("310E 3005 0C03416161 3005 1603426262")));
    EXPECT_EQ(" AppName: Aaa\n AppName: Bbb", PrintExt(two.get(), 1));
}

TEST(JexStatements, PrintsEachTextOnItsOwnLine)
{
    // One SEQUENCE of three texts tagged UTF8String, IA5String and VisibleString.
    const auto der = Hex("3011 0C034F6E65 160354776F 1A055468726565");
    ExtPtr ext(jextest::MakeExt(OBJ_txt2nid("1.3.6.1.4.1.51871.5"), der));
    ASSERT_NE(nullptr, ext);
    EXPECT_EQ("  One\n  Two\n  Three", PrintExt(ext.get(), 2));
    EXPECT_EQ(der, ReEncode(ext.get()));
}

X509* MakeCertificate()
{
    // A minimal version-3 certificate (version value 2) with an EC P-256 key, valid for 60 seconds
    // and self-signed, used only as bytes to hash.
    EVP_PKEY* key = EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256");
    X509* cert = X509_new();
    X509_set_version(cert, 2);
    ASN1_INTEGER_set(X509_get_serialNumber(cert), 1);
    X509_gmtime_adj(X509_getm_notBefore(cert), 0);
    X509_gmtime_adj(X509_getm_notAfter(cert), 60);
    X509_set_pubkey(cert, key);
    X509_sign(cert, key, EVP_sha256());
    // The certificate holds its own reference to the key, so the local key is released here.
    EVP_PKEY_free(key);
    return cert;
}

TEST(CommonPkiCertHash, HashesTheWholeCertificate)
{
    X509* cert = MakeCertificate();
    unsigned char* der = nullptr;
    int derLen = i2d_X509(cert, &der);
    unsigned char digest[32];
    unsigned int dlen = 0;
    // The expected hash covers the whole DER certificate, signature included.
    EVP_Digest(der, static_cast<size_t>(derLen), digest, &dlen, EVP_sha256(), nullptr);
    OPENSSL_free(der);

    ExtPtr ext(JEX_X509Ext_CommonPkiCertHash_Create(cert, NID_sha256));
    ASSERT_NE(nullptr, ext);
    EXPECT_EQ("1.3.36.8.3.13", Oid(ext.get()));
    // The algorithm carries an explicit NULL.
    std::vector<unsigned char> expected = Hex("3031 300D 0609608648016503040201 0500 0420");
    expected.insert(expected.end(), digest, digest + 32);
    EXPECT_EQ(expected, ExtValue(ext.get()));
    EXPECT_EQ(expected, ReEncode(ext.get()));

    std::string hex;
    // The printer shows the hash as uppercase hex with no separators.
    for (unsigned char b : std::vector<unsigned char>(digest, digest + 32)) {
        char two[3];
        std::snprintf(two, sizeof(two), "%02X", b);
        hex += two;
    }
    EXPECT_EQ("  Algorithm: sha256\n  Hash: " + hex, PrintExt(ext.get(), 2));

    for (int nid : {NID_sha1, NID_sha384, NID_sha512}) {
        ExtPtr other(JEX_X509Ext_CommonPkiCertHash_Create(cert, nid));
        EXPECT_NE(nullptr, other) << nid;
    }
    // SHA-1, SHA-384 and SHA-512 are accepted above, but SHA-224 is refused.
    EXPECT_EQ(nullptr, JEX_X509Ext_CommonPkiCertHash_Create(cert, NID_sha224));
    EXPECT_EQ(nullptr, JEX_X509Ext_CommonPkiCertHash_Create(nullptr, NID_sha256));
    X509_free(cert);
}

TEST(ExpiredCertsOnCrl, EncodesAndPrints)
{
    ASN1_GENERALIZEDTIME* t = ASN1_GENERALIZEDTIME_new();
    ASSERT_EQ(1, ASN1_GENERALIZEDTIME_set_string(t, "20240102030405Z"));
    ExtPtr ext(JEX_X509Ext_ExpiredCertsOnCRL_Create(t));
    ASN1_GENERALIZEDTIME_free(t);
    ASSERT_NE(nullptr, ext);
    EXPECT_EQ("2.5.29.60", Oid(ext.get()));
    // Tag 18 is a GeneralizedTime with 15 content bytes, the text 20240102030405Z.
    const auto der = Hex("180F 3230323430313032303330343035 5A");
    EXPECT_EQ(der, ExtValue(ext.get()));
    EXPECT_EQ(der, ReEncode(ext.get()));
    // Printed in OpenSSL's ASN1_TIME_print form, after an indent of three spaces.
    EXPECT_EQ("   Jan  2 03:04:05 2024 GMT", PrintExt(ext.get(), 3));
    EXPECT_EQ(nullptr, JEX_X509Ext_ExpiredCertsOnCRL_Create(nullptr));
}

TEST(OsslUnknownExtensions, PrintFlagsAsOpenSslDoes)
{
    // An OID nobody registered, and a registered one whose value is broken.
    ASN1_OBJECT* obj = OBJ_txt2obj("1.2.3.4.5.6.7", 1);
    ASN1_OCTET_STRING* os = ASN1_OCTET_STRING_new();
    // 0500 is the DER encoding of an ASN.1 NULL.
    ASN1_OCTET_STRING_set(os, Hex("0500").data(), 2);
    ExtPtr odd(X509_EXTENSION_create_by_OBJ(nullptr, obj, 0, os));
    ASN1_OBJECT_free(obj);
    ASN1_OCTET_STRING_free(os);
    // A registered OID whose value is a NULL instead of the expected SEQUENCE, so it cannot be
    // parsed.
    ExtPtr broken(jextest::MakeExt(OBJ_txt2nid("1.3.6.1.4.1.51871.4.7"), Hex("0500")));

    // The flags decide the output: DEFAULT fails for an unknown OID, ERROR_UNKNOWN prints
    // placeholders, and PARSE_UNKNOWN dumps the raw ASN.1, where the NULL shows.
    EXPECT_EQ("<print failed>", PrintExt(odd.get(), 0, X509V3_EXT_DEFAULT));
    EXPECT_EQ("  <Not Supported>", PrintExt(odd.get(), 2, X509V3_EXT_ERROR_UNKNOWN));
    EXPECT_EQ("  <Parse Error>", PrintExt(broken.get(), 2, X509V3_EXT_ERROR_UNKNOWN));
    EXPECT_NE(std::string::npos, PrintExt(odd.get(), 0, X509V3_EXT_PARSE_UNKNOWN).find("NULL"));
}

TEST(OsslCliCertificates, CertificateWithPrivateExtensionsReadsBack)
{
    jextest::TempDir dir;
    // The v3 section builds both values with the command's ASN1 generic strings: a SEQUENCE of
    // UTF8String, INTEGER, BOOLEAN and UTF8String, and a SET of one SEQUENCE holding a
    // VisibleString.
    const std::string config = "[req]\n"
                               "distinguished_name = dn\n"
                               "prompt = no\n"
                               "[dn]\n"
                               "CN = Jex CLI\n"
                               "[v3]\n"
                               "1.3.6.1.4.1.51871.4.7 = ASN1:SEQUENCE:ic\n"
                               "1.3.6.1.4.1.51871.4.5 = ASN1:SET:ms\n"
                               "[ic]\n"
                               "id = UTF8:ID-77\n"
                               "count = INTEGER:3\n"
                               "master = BOOLEAN:TRUE\n"
                               "product = UTF8:Quorel\n"
                               "[ms]\n"
                               "app = SEQUENCE:msi\n"
                               "[msi]\n"
                               "name = VISIBLESTRING:Mobile App\n";
    // The third extension is added on the command line as a VisibleString, the only string kind
    // the QuorelId reader accepts.
    X509* cert =
        JexTestKit::SelfSignedWithExtensions(dir, config, {"-addext", "1.3.6.1.4.1.51871.4.3=ASN1:VISIBLESTRING:ABC"});
    ASSERT_NE(nullptr, cert);

    const X509_EXTENSION* quorel = jextest::ExtByOid(cert, "1.3.6.1.4.1.51871.4.3");
    ASSERT_NE(nullptr, quorel);
    char* id = JEX_X509Ext_JEXQuorelId_GetData(quorel);
    EXPECT_STREQ("ABC", id);
    free(id);
    EXPECT_EQ("ABC", PrintExt(quorel));

    const X509_EXTENSION* ic = jextest::ExtByOid(cert, "1.3.6.1.4.1.51871.4.7");
    ASSERT_NE(nullptr, ic);
    char* icId = nullptr;
    char* product = nullptr;
    long count = 0;
    int master = 0;
    ASSERT_EQ(0, JEX_X509Ext_JexCertInterconnection_GetData(ic, &icId, &count, &master, &product));
    EXPECT_STREQ("ID-77", icId);
    EXPECT_EQ(3, count);
    EXPECT_EQ(1, master);
    EXPECT_STREQ("Quorel", product);
    free(icId);
    free(product);
    // With no indent given, the printer output has no leading spaces.
    EXPECT_EQ("ID: ID-77 (master)\nCertCount: 3\nProductName: Quorel", PrintExt(ic));

    const X509_EXTENSION* ms = jextest::ExtByOid(cert, "1.3.6.1.4.1.51871.4.5");
    ASSERT_NE(nullptr, ms);
    EXPECT_EQ("AppName: Mobile App", PrintExt(ms));
    X509_free(cert);
}

}  // namespace
