/*
 * Exercises X509Certificate and a few companions (QC statement wrappers, CryptKey import, Find,
 * ExceptionHolder) against certificates from two sources. The CliCertificate suite runs the
 * openssl command once to issue a leaf with many extensions, and keeps its PEM text and SHA-1
 * fingerprint in static strings. The other tests build leaves in memory: Build signs a CertSpec
 * with the kit's intermediate key, and Load wraps the result. Both fixtures call RegisterAsAtStart
 * before their first test so that the custom extensions decode. ExpectCode, Hex and RawExt turn
 * expected errors and hex text into checks and extension bodies.
 */
#include "crypt/src/x509/X509Certificate.h"

#include <gtest/gtest.h>

#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>
#include <openssl/x509v3.h>

#include "crypt/src/CryptException.h"
#include "crypt/src/JexCrypt2.h"
#include "crypt/src/x509/CryptKey.h"
#include "crypt/src/x509/ExceptionHolder.h"
#include "testkit/JexTestKit.h"
#include "jexstd/JexException.h"
#include "openssl_ext/src/jex_obj.h"
#include "openssl_ext/src/jex_x509ext.h"

// Certificate specs name only the fields a case changes.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace {

using JexCrypt2Lib::CryptException;
using JexCrypt2Lib::CryptKey;
using JexCrypt2Lib::QcType;
using JexCrypt2Lib::X509Certificate;
using JexTestKit::Kit;

using X509Ptr = std::unique_ptr<X509, decltype(&X509_free)>;
using ExtPtr = std::unique_ptr<X509_EXTENSION, decltype(&X509_EXTENSION_free)>;

// Passes only when f throws a CryptException whose code and message both match. A missing throw is
// a non-fatal failure, so the calling test goes on. An exception of any other type is not caught
// here and reaches gtest's own handler.
template <typename F>
void ExpectCode(F&& f, int code, const std::wstring& detail)
{
    try {
        f();
        ADD_FAILURE() << "no exception, expected " << code;
    } catch (const CryptException& e) {
        EXPECT_EQ(e.GetCode(), code);
        EXPECT_EQ(e.GetMessage(), detail);
    }
}

// Keeps only the hex digits, so spaces may group the bytes, then reads them two at a time: "0C 08
// 75" becomes {0x0C, 0x08, 0x75}. A lone trailing digit is dropped, because the loop needs both
// digits of a pair.
std::vector<unsigned char> Hex(const std::string& text)
{
    std::vector<unsigned char> out;
    std::string digits;
    for (char c : text)
        if (std::isxdigit(static_cast<unsigned char>(c)))
            digits.push_back(c);
    for (std::size_t i = 0; i + 1 < digits.size(); i += 2)
        out.push_back(static_cast<unsigned char>(std::stoi(digits.substr(i, 2), nullptr, 16)));
    return out;
}

// The openssl config's DER: value must be one unbroken hex run, while kQcDer is written in spaced
// groups.
std::string NoSpaces(std::string text)
{
    std::erase(text, ' ');
    return text;
}

// QcCompliance, QcType eseal and a well-formed PDS statement.
const char* const kQcDer = "3041 3008060604008E460101 3013060604008E4601063009060704008E46010602"
                           "3020060604008E46010530163014160E68747470733A2F2F782E637A2F701302656E";

// The start-up state: both rounds of extension registration. Each suite of
// this file sets it up itself, because other suites of the binary clean the
// library up (and so empty the extension records) when they end.
void RegisterAsAtStart()
{
    // The order matches start-up: the extension records are added before the library
    // initialization runs.
    JEX_X509Ext_AddAll();
    JexCrypt2_Initialize();
}

class X509CertificateTest : public ::testing::Test {
protected:
    // Runs once before the suite's first test, after any earlier suite of the binary may have
    // cleaned the library up.
    static void SetUpTestSuite() { RegisterAsAtStart(); }
};

// A certificate of the kit's leaf key issued by the kit's intermediate, with
// the given issuer name (when not empty), subject and extensions (conf
// names and values, or raw extensions).
struct CertSpec {
    std::string subjectCn = "Test Leaf";
    std::vector<std::pair<std::string, std::string>> issuer;  // empty: the intermediate's name
    std::vector<std::pair<std::string, std::string>> conf;
    // Build adds each of these and then frees it, so a spec holding raw extensions can be built
    // only once.
    std::vector<X509_EXTENSION*> raw;  // taken over
    // The relation tests give each certificate its own serial, because mode 2 compares issuer and
    // serial.
    long serial = 1;
    // Digest passed to X509_sign with the intermediate's key; SignatureHashNames varies it.
    const EVP_MD* md = EVP_sha256();
};

// Fills a certificate with the leaf's RSA public key, a validity of one day from now, and the
// spec's names and extensions, then signs it. Failing steps are non-fatal EXPECTs, so a bad spec
// still yields a certificate and the test reports the error.
X509Ptr Build(CertSpec spec)
{
    const Kit& kit = Kit::Instance();
    X509* issuerCert = kit.Cert("inter");
    X509Ptr cert(X509_new(), &X509_free);
    // The stored value 2 is the encoding of version 3, which extensions require.
    X509_set_version(cert.get(), 2);
    ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), spec.serial);
    X509_NAME* subject = X509_get_subject_name(cert.get());
    X509_NAME_add_entry_by_txt(subject, "CN", MBSTRING_UTF8,
                               reinterpret_cast<const unsigned char*>(spec.subjectCn.c_str()), -1, -1, 0);
    // With no names given, the issuer is the intermediate's subject, so the certificate chains by
    // name to its signer. Given names need not match it, but the signature still comes from the
    // intermediate's key.
    if (spec.issuer.empty()) {
        X509_set_issuer_name(cert.get(), X509_get_subject_name(issuerCert));
    } else {
        X509_NAME* issuer = X509_NAME_new();
        for (const auto& [field, value] : spec.issuer)
            X509_NAME_add_entry_by_txt(issuer, field.c_str(), MBSTRING_UTF8,
                                       reinterpret_cast<const unsigned char*>(value.c_str()), -1, -1, 0);
        X509_set_issuer_name(cert.get(), issuer);
        // X509_set_issuer_name keeps its own copy, so the temporary name is freed here.
        X509_NAME_free(issuer);
    }
    X509_gmtime_adj(X509_getm_notBefore(cert.get()), 0);
    // 86400 seconds: the certificate is valid for one day from now.
    X509_gmtime_adj(X509_getm_notAfter(cert.get()), 86400);
    X509_set_pubkey(cert.get(), kit.Key("leaf_rsa"));
    X509V3_CTX ctx;
    // Extension values that refer to a certificate, such as key identifiers, read the subject and
    // issuer from this context. There is no request or CRL, and no flags are set.
    X509V3_set_ctx(&ctx, issuerCert, cert.get(), nullptr, nullptr, 0);
    for (const auto& [name, value] : spec.conf) {
        ExtPtr ext(X509V3_EXT_nconf(nullptr, &ctx, name.c_str(), value.c_str()), &X509_EXTENSION_free);
        // A conf line that OpenSSL cannot parse is reported with its name and value and then
        // skipped, so the remaining extensions are still added.
        EXPECT_NE(ext, nullptr) << name << " = " << value;
        if (ext)
            X509_add_ext(cert.get(), ext.get(), -1);
    }
    for (X509_EXTENSION* ext : spec.raw) {
        // X509_add_ext stores a copy, so the spec's extension is freed right after; this is how
        // Build takes the raw extensions over.
        X509_add_ext(cert.get(), ext, -1);
        X509_EXTENSION_free(ext);
    }
    // Signed last, once every field and extension is in place, because the signature covers them
    // all.
    EXPECT_GT(X509_sign(cert.get(), kit.Key("inter"), spec.md), 0);
    return cert;
}

// The unique_ptr gives up the X509 through release() and will not free it. Action 1 is the one
// used for this handover, while ImportErrors shows action 3 rejected.
X509Certificate Load(CertSpec spec)
{
    X509Ptr cert = Build(std::move(spec));
    return X509Certificate(cert.release(), 1);
}

// Builds a non-critical extension from a dotted OID and a DER body, for contents no conf line can
// express. The object and octet string are copied into the extension, so both local ones are freed
// before returning.
X509_EXTENSION* RawExt(const char* oid, const std::vector<unsigned char>& der)
{
    // The 1 accepts only the dotted numeric form, not short or long names.
    ASN1_OBJECT* obj = OBJ_txt2obj(oid, 1);
    ASN1_OCTET_STRING* data = ASN1_OCTET_STRING_new();
    ASN1_OCTET_STRING_set(data, der.data(), static_cast<int>(der.size()));
    X509_EXTENSION* ext = X509_EXTENSION_create_by_OBJ(nullptr, obj, 0, data);
    ASN1_OBJECT_free(obj);
    ASN1_OCTET_STRING_free(data);
    return ext;
}

// ---------------------------------------------------------------------------
// A certificate made by the openssl command with every extension read.

class CliCertificate : public ::testing::Test {
protected:
    // Writes an extension config, makes a request for the kit's leaf key, issues it from the
    // intermediate with that config, then reads the SHA-1 fingerprint and the PEM. Each step needs
    // the file made by the one before. ASSERT returns from this function, so a failed step leaves
    // s_pem empty for every test of the suite.
    static void SetUpTestSuite()
    {
        RegisterAsAtStart();
        const Kit& kit = Kit::Instance();
        const auto dir = kit.Dir();
        const auto ext = dir / "cert19_all.cnf";
        // Two OCSP entries surround a caIssuers entry, so a test can tell which OCSP URL is kept.
        // The two numeric-OID extensions carry a raw DER value and an ASN1 SEQUENCE built from
        // [ic]. The [san] section gives one entry of each general-name kind, with two IP
        // addresses.
        std::ofstream(ext) << "[v3]\n"
                              "keyUsage = critical, digitalSignature, nonRepudiation\n"
                              "extendedKeyUsage = serverAuth, clientAuth\n"
                              "authorityInfoAccess = OCSP;URI:http://ocsp1.example.cz, "
                              "caIssuers;URI:http://ca.example.cz/ca.crt, OCSP;URI:http://ocsp2.example.cz\n"
                              "certificatePolicies = 1.3.6.1.4.1.51871.1.1, 2.23.140.1.2.2\n"
                              "nsComment = \"Test comment\"\n"
                              "subjectKeyIdentifier = hash\n"
                              "authorityKeyIdentifier = keyid\n"
                              "1.3.6.1.5.5.7.1.3 = DER:" +
                                  NoSpaces(kQcDer) +
                                  "\n"
                                  "subjectAltName = @san\n"
                                  "1.3.6.1.4.1.51871.4.3 = DER:1a075149442d313233\n"
                                  "1.3.6.1.4.1.51871.4.7 = ASN1:SEQUENCE:ic\n"
                                  "[san]\n"
                                  "email.1 = jan@example.cz\n"
                                  "DNS.1 = www.example.cz\n"
                                  "URI.1 = https://example.cz/x\n"
                                  "IP.1 = 192.0.2.1\n"
                                  "IP.2 = 2001:db8::1\n"
                                  "dirName.1 = dir\n"
                                  "RID.1 = 1.2.3.4\n"
                                  "otherName.1 = 1.3.6.1.4.1.311.20.2.3;UTF8:user@upn\n"
                                  "[dir]\n"
                                  "CN = Dir Name\n"
                                  "O = Firma\n"
                                  "[ic]\n"
                                  "id = UTF8:IC-77\n"
                                  "count = INT:2\n"
                                  "master = BOOL:TRUE\n"
                                  "product = UTF8:Quorel\n";
        std::string out;
        // The request carries only the leaf's public key and the CN; the extensions are added in
        // the next step.
        ASSERT_EQ(JexTestKit::RunOpenssl({"req", "-new", "-key", (dir / "leaf_rsa.key.pem").string(), "-subj",
                                          "/CN=CLI Leaf", "-out", (dir / "cert19_all.csr").string()},
                                         &out),
                  0)
            << out;
        // The kit's keys are unencrypted PEM files.
        ASSERT_EQ(JexTestKit::RunOpenssl({"x509", "-req", "-in", (dir / "cert19_all.csr").string(), "-CA",
                                          (dir / "inter.crt.pem").string(), "-CAkey", (dir / "inter.key.pem").string(),
                                          "-set_serial", "123456789012345678901", "-days", "30", "-extfile",
                                          ext.string(), "-extensions", "v3", "-out", (dir / "cert19_all.pem").string()},
                                         &out),
                  0)
            << out;
        // The output has the form name=AA:BB:…, and ThumbprintExportAndPemRoundTrip takes only
        // what follows the '='.
        ASSERT_EQ(
            JexTestKit::RunOpenssl(
                {"x509", "-in", (dir / "cert19_all.pem").string(), "-noout", "-fingerprint", "-sha1"}, &s_fingerprint),
            0);
        // Kept as text because the constructor the tests use takes a PEM C string.
        const auto bytes = kit.ReadFile("cert19_all.pem");
        s_pem = std::string(bytes.begin(), bytes.end());
    }

    // Shared by every test of the suite and filled once in SetUpTestSuite.
    static std::string s_pem;
    static std::string s_fingerprint;
};
std::string CliCertificate::s_pem;
std::string CliCertificate::s_fingerprint;

TEST_F(CliCertificate, FieldsParsedAtLoad)
{
    const X509Certificate cert(s_pem.c_str());
    EXPECT_EQ(cert.GetVersion(), 2);
    // 123456789012345678901 exceeds 18446744073709551615, the largest unsigned 64-bit value, so
    // the decimal text is checked against a serial no 64-bit integer holds.
    EXPECT_EQ(cert.GetSerialNumberStringDec(), "123456789012345678901");
    EXPECT_EQ(cert.GetSignatureNid(), NID_sha256WithRSAEncryption);
    EXPECT_EQ(cert.GetSignatureAlgorithmOid(), "1.2.840.113549.1.1.11");
    EXPECT_EQ(cert.GetSignatureHashName(), "sha256");
    EXPECT_EQ(cert.GetKeyLength(), 2048);
    // -days 30 gives 30 × 86400 = 2,592,000 seconds between the two times.
    EXPECT_EQ(cert.GetNotAfter() - cert.GetNotBefore(), 30 * 86400);
    // In OpenSSL's key-usage bits, digitalSignature is 0x80 and nonRepudiation is 0x40, so the
    // pair reads back as 0xC0.
    EXPECT_EQ(cert.GetKeyUsage(), 0xC0u);
    EXPECT_TRUE(cert.IsKeyUsageCritical());
    // The config lists serverAuth and then clientAuth. The getter is expected to return them in
    // reverse order, as it also does in KeyUsageAndExtendedKeyUsageVariants.
    EXPECT_EQ(cert.GetExtendedKeyUsage(), (std::vector<std::string>{"1.3.6.1.5.5.7.3.2", "1.3.6.1.5.5.7.3.1"}));
    EXPECT_FALSE(cert.IsExtendedKeyUsageCritical());
    // Of the two OCSP entries, the later one is expected.
    EXPECT_EQ(cert.GetOcspUrl(), "http://ocsp2.example.cz");
    EXPECT_EQ(cert.GetCertificatePolicies(), (std::vector<std::string>{"1.3.6.1.4.1.51871.1.1", "2.23.140.1.2.2"}));
    EXPECT_EQ(cert.GetComment(), "Test comment");
    EXPECT_EQ(cert.GetSubjectKeyIdentifier().size(), 20u);
    // The const_cast selects the constructor for a const handle, the form used for every kit
    // certificate.
    const X509Certificate inter(const_cast<const X509*>(Kit::Instance().Cert("inter")));
    // authorityKeyIdentifier=keyid takes the issuer's subject key identifier, so the two match.
    EXPECT_EQ(cert.GetAuthorityKeyIdentifier(), inter.GetSubjectKeyIdentifier());
    EXPECT_FALSE(inter.GetSubjectKeyIdentifier().empty());

    const std::string quorel(cert.GetQuorelId().begin(), cert.GetQuorelId().end());
    EXPECT_EQ(quorel, "QID-123");
    EXPECT_TRUE(cert.HasQuorelId());
    // The fields follow the [ic] section: the UTF8 id, INT:2, BOOL:TRUE read as 1, and the product
    // string.
    EXPECT_EQ(cert.GetCertInterconnection(), (JexCrypt2Lib::CertInterconnection{"IC-77", 2, 1, "Quorel"}));

    // The statements come in their encoded order in kQcDer; only the later two are checked for an
    // info object.
    ASSERT_EQ(cert.GetQcStatements().size(), 3u);
    EXPECT_EQ(cert.GetQcStatements()[0].GetOid(), "0.4.0.1862.1.1");
    ASSERT_NE(cert.GetQcStatements()[1].GetInfo(), nullptr);
    EXPECT_EQ(cert.GetQcStatements()[1].GetInfo()->GetOid(), "0.4.0.1862.1.6");
    EXPECT_EQ(dynamic_cast<const QcType&>(*cert.GetQcStatements()[1].GetInfo()).GetType(), 2);
    EXPECT_EQ(cert.GetQcStatements()[2].GetInfo()->GetOid(), "0.4.0.1862.1.5");
    EXPECT_TRUE(cert.HasQualifiedQcStatement());

    // Flags 0 print the name without the quoting that kIssuerPrintFlags adds.
    EXPECT_EQ(cert.GetSubjectNameString(0), L"CN=CLI Leaf");
    EXPECT_EQ(cert.GetSubjectName().GetCommonName(), L"CLI Leaf");
    EXPECT_FALSE(cert.IsCA());
    EXPECT_FALSE(cert.IsSelfIssued());
}

TEST_F(CliCertificate, EveryGeneralNameKind)
{
    const X509Certificate cert(s_pem.c_str());
    const auto& san = cert.GetSubjectAlternativeName();
    EXPECT_EQ(san.GetEmails(), (std::vector<std::string>{"jan@example.cz"}));
    EXPECT_EQ(san.GetDnsNames(), (std::vector<std::string>{"www.example.cz"}));
    EXPECT_EQ(san.GetUris(), (std::vector<std::string>{"https://example.cz/x"}));
    // The IPv6 address is expected in its shortened text form.
    EXPECT_EQ(san.GetIpAddresses(), (std::vector<std::string>{"192.0.2.1", "2001:db8::1"}));
    EXPECT_EQ(san.GetRegisteredIds(), (std::vector<std::string>{"1.2.3.4"}));
    ASSERT_EQ(san.GetDirectoryNames().size(), 1u);
    // Each attribute of the directory name keeps its dotted OID, value and ASN.1 string type, in
    // the order of the [dir] section.
    EXPECT_EQ(san.GetDirectoryNames()[0], (JexCrypt2Lib::SanDirName{{"2.5.4.3", "Dir Name", V_ASN1_UTF8STRING},
                                                                    {"2.5.4.10", "Firma", V_ASN1_UTF8STRING}}));
    ASSERT_EQ(san.GetOtherNames().size(), 1u);
    EXPECT_EQ(san.GetOtherNames()[0].oid, "1.3.6.1.4.1.311.20.2.3");
    // The value keeps the DER tag and length bytes, not only the content.
    EXPECT_EQ(san.GetOtherNames()[0].value, Hex("0C 08 757365724075706E"));  // UTF8String "user@upn"
    // subjectAltName is written without "critical" in the config.
    EXPECT_FALSE(san.IsCritical());
}

TEST_F(CliCertificate, ThumbprintExportAndPemRoundTrip)
{
    X509Certificate cert(s_pem.c_str());
    std::string expected;
    // Keeps only the hex digits after the '=', in lower case, so "SHA1 Fingerprint=AB:CD\n" would
    // give "abcd".
    for (char c : s_fingerprint.substr(s_fingerprint.find('=') + 1))
        if (std::isxdigit(static_cast<unsigned char>(c)))
            expected.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(c))));
    EXPECT_EQ(cert.GetThumbprintString(), expected);
    // A SHA-1 digest is 20 bytes.
    EXPECT_EQ(cert.GetThumbprint().size(), 20u);

    // Reloads the certificate from both export encodings. The == checks and the EKU comparison
    // require each reloaded object to match the original.
    const X509Certificate fromPem(cert.ExportPEM().c_str());
    const auto der = cert.Export();
    const X509Certificate fromDer(der.data(), static_cast<int>(der.size()));
    EXPECT_TRUE(fromPem == cert);
    EXPECT_TRUE(fromDer == cert);
    EXPECT_EQ(fromDer.GetExtendedKeyUsage(), cert.GetExtendedKeyUsage());
}

// ---------------------------------------------------------------------------
// Certificates built in code.

TEST_F(X509CertificateTest, KeyUsageAndExtendedKeyUsageVariants)
{
    // The expected values follow OpenSSL's key-usage bits: digitalSignature 0x80, nonRepudiation
    // 0x40, keyEncipherment 0x20, dataEncipherment 0x10, keyAgreement 0x08, keyCertSign 0x04,
    // cRLSign 0x02, encipherOnly 0x01, decipherOnly 0x8000. For example, keyCertSign, cRLSign and
    // digitalSignature give 0x04 | 0x02 | 0x80 = 0x86.
    struct Case {
        const char* keyUsage;
        std::uint32_t expected;
    } cases[] = {
        {"digitalSignature, nonRepudiation", 0xC0},
        {"digitalSignature, keyEncipherment", 0xA0},
        {"keyCertSign, cRLSign, digitalSignature", 0x86},
        {"keyAgreement, decipherOnly", 0x8008},
        {"keyAgreement, encipherOnly", 0x09},
        {"dataEncipherment", 0x10},
    };
    for (const auto& c : cases) {
        const X509Certificate cert = Load({.conf = {{"keyUsage", c.keyUsage}}});
        EXPECT_EQ(cert.GetKeyUsage(), c.expected) << c.keyUsage;
        // None of these values starts with "critical".
        EXPECT_FALSE(cert.IsKeyUsageCritical());
    }
    // As with the CLI certificate, each expected OID list is the reverse of its written order.
    struct EkuCase {
        const char* eku;
        std::vector<std::string> expected;
    } ekus[] = {
        {"critical, anyExtendedKeyUsage", {"2.5.29.37.0"}},
        {"clientAuth", {"1.3.6.1.5.5.7.3.2"}},
        {"1.3.6.1.4.1.311.10.3.12, emailProtection", {"1.3.6.1.5.5.7.3.4", "1.3.6.1.4.1.311.10.3.12"}},
    };
    for (const auto& c : ekus) {
        const X509Certificate cert = Load({.conf = {{"extendedKeyUsage", c.eku}}});
        EXPECT_EQ(cert.GetExtendedKeyUsage(), c.expected) << c.eku;
    }
    // The loop compares only the OIDs, so the critical flag of the first case is checked here on
    // its own.
    EXPECT_TRUE(Load({.conf = {{"extendedKeyUsage", "critical, anyExtendedKeyUsage"}}}).IsExtendedKeyUsageCritical());
}

TEST_F(X509CertificateTest, SignatureHashNames)
{
    const Kit& kit = Kit::Instance();
    // The leaf_pss certificate's hash name is expected in upper case, the others in lower case.
    EXPECT_EQ(X509Certificate(const_cast<const X509*>(kit.Cert("leaf_pss"))).GetSignatureHashName(), "SHA256");
    EXPECT_EQ(X509Certificate(const_cast<const X509*>(kit.Cert("leaf_p256"))).GetSignatureHashName(), "sha256");
    // Designated initializers leave every other CertSpec field at its default.
    EXPECT_EQ(Load({.md = EVP_sha384()}).GetSignatureHashName(), "sha384");
    EXPECT_EQ(Load({.md = EVP_sha1()}).GetSignatureHashName(), "sha1");
}

TEST_F(X509CertificateTest, EcdsaCertificatesNameTheirHash)
{
    const Kit& kit = Kit::Instance();
    const X509Certificate p384(const_cast<const X509*>(kit.Cert("leaf_p384")));
    // A P-384 key reports 384 bits; the hash name only has to be present.
    EXPECT_EQ(p384.GetKeyLength(), 384);
    EXPECT_FALSE(p384.GetSignatureHashName().empty());
}

TEST_F(X509CertificateTest, ImportErrors)
{
    X509Certificate cert(const_cast<const X509*>(Kit::Instance().Cert("leaf_rsa")));
    // Five bytes that do not form a certificate.
    const unsigned char junk[] = {0x30, 0x03, 0x02, 0x01, 0x01};
    // Argument checks throw 102, with the failed condition as the message.
    ExpectCode([&] { cert.Import(nullptr, 5); }, 102, L"pCert=NULL");
    ExpectCode([&] { cert.Import(junk, 0); }, 102, L"nSize<=0");
    ExpectCode([&] { cert.Import(junk, -4); }, 102, L"nSize<=0");
    // Refused before anything was cleared.
    EXPECT_FALSE(cert.IsEmpty());
    // Unlike the argument checks, a failed decode with code 109 leaves the object empty.
    ExpectCode([&] { cert.Import(junk, sizeof junk); }, 109, L"");
    EXPECT_TRUE(cert.IsEmpty());
    ExpectCode([&] { cert.ImportPEM(nullptr); }, 102, L"pszCert=NULL");
    // An empty string is refused as an argument; a non-empty string without a certificate fails
    // only at decoding, with 111.
    ExpectCode([&] { cert.ImportPEM(""); }, 102, L"nCertSize=0");
    ExpectCode([&] { cert.ImportPEM("no certificate here"); }, 111, L"");
    // A null X509 with action 0 fails the same null check, and action 3 is not an accepted action.
    ExpectCode([&] { X509Certificate(static_cast<X509*>(nullptr), 0); }, 102, L"pCert=NULL");
    ExpectCode([&] { X509Certificate(Kit::Instance().Cert("leaf_rsa"), 3); }, 102, L"Unexpected action");
}

TEST_F(X509CertificateTest, EmptyObjectAnswersEmpty)
{
    // A default-constructed object holds no certificate, and each getter below answers with an
    // empty value, null or false.
    const X509Certificate empty;
    EXPECT_TRUE(empty.Export().empty());
    EXPECT_TRUE(empty.ExportPEM().empty());
    EXPECT_TRUE(empty.GetSerialNumberStringDec().empty());
    EXPECT_TRUE(empty.GetSubjectNameString(0).empty());
    EXPECT_TRUE(empty.GetSubjectRawData().empty());
    EXPECT_EQ(empty.GetX509Ref(), nullptr);
    EXPECT_FALSE(empty.IsCA());
    EXPECT_FALSE(empty.IsSelfIssued());
    EXPECT_FALSE(empty.HasQualifiedQcStatement());
    // An empty object compares unequal even to itself.
    EXPECT_FALSE(empty == empty);
    const X509Certificate copy(empty);
    EXPECT_TRUE(copy.IsEmpty());
}

TEST_F(X509CertificateTest, CopiesShareOrDuplicateAndOutliveTheSource)
{
    const Kit& kit = Kit::Instance();
    // The root is a CA and names itself as its issuer.
    auto source = std::make_unique<X509Certificate>(const_cast<const X509*>(kit.Cert("root")));
    EXPECT_TRUE(source->IsCA());
    EXPECT_TRUE(source->IsSelfIssued());
    EXPECT_FALSE(source->GetSubjectName().GetCommonName().empty());  // computed in the source
    // false shares the source's X509 handle and true duplicates it, as the pointer checks show.
    const X509Certificate shallow(*source, false);
    const X509Certificate deep(*source, true);
    EXPECT_EQ(shallow.GetX509(), source->GetX509());
    EXPECT_NE(deep.GetX509(), source->GetX509());
    const std::wstring name = source->GetSubjectNameString(0);
    // Destroying the source leaves both copies readable, including the name the source had already
    // computed.
    source.reset();
    EXPECT_EQ(shallow.GetSubjectNameString(0), name);
    EXPECT_EQ(deep.GetSubjectName().GetCommonName(), shallow.GetSubjectName().GetCommonName());
    EXPECT_TRUE(shallow == deep);

    // Moves and swaps keep the lazy values with the certificate they belong to.
    X509Certificate a(const_cast<const X509*>(kit.Cert("leaf_rsa")));
    X509Certificate b(const_cast<const X509*>(kit.Cert("leaf_p256")));
    const std::wstring aName = a.GetSubjectNameString(0);
    const std::wstring bCn = b.GetSubjectName().GetCommonName();
    // After the swap, a holds the P-256 certificate and b the RSA one.
    a.Swap(b);
    EXPECT_EQ(b.GetSubjectNameString(0), aName);
    EXPECT_EQ(a.GetSubjectName().GetCommonName(), bCn);
    X509Certificate moved(std::move(a));
    EXPECT_EQ(moved.GetSubjectName().GetCommonName(), bCn);
    // The moved-from object is empty and still answers getters with empty values.
    EXPECT_TRUE(a.IsEmpty());
    EXPECT_TRUE(a.GetSubjectName().GetCommonName().empty());
}

TEST_F(X509CertificateTest, CopiesShareTheDecodedFieldsUntilOneIsChanged)
{
    const Kit& kit = Kit::Instance();
    X509Certificate source(const_cast<const X509*>(kit.Cert("leaf_rsa")));
    const X509Certificate shallow(source);
    const X509Certificate deep(source, true);
    // WithoutKey makes a third kind of copy, checked alongside the shallow and deep ones.
    const X509Certificate keyless = source.WithoutKey();
    // One decode for all: the same field objects, also behind a duplicated X509.
    for (const X509Certificate* copy : {&shallow, &deep, &keyless}) {
        // The checks compare addresses, not contents, so every copy must reach the very same field
        // objects.
        EXPECT_EQ(&copy->GetSubjectAlternativeName(), &source.GetSubjectAlternativeName());
        EXPECT_EQ(copy->GetSerialNumber(), source.GetSerialNumber());
        EXPECT_EQ(&copy->GetSubjectName(), &source.GetSubjectName());
    }
    // Saved before the import, so the copies can be checked against them afterwards.
    const std::string serial = source.GetSerialNumberStringDec();
    const std::wstring subject = source.GetSubjectNameString(0);
    const std::vector<unsigned char> keyId = source.GetSubjectKeyIdentifier();
    const int keyLength = source.GetKeyLength();

    // A new import gives the changed object fields of its own; the copies
    // keep the certificate they were made from.
    const X509Ptr other(X509_dup(kit.Cert("leaf_p256")), X509_free);
    unsigned char* der = nullptr;
    // With a null output pointer, i2d_X509 allocates the DER buffer itself, so it is released with
    // OPENSSL_free once imported.
    const int length = i2d_X509(other.get(), &der);
    source.Import(der, length);
    OPENSSL_free(der);
    // The P-256 leaf differs from the RSA leaf in serial, key length and subject, so each of these
    // checks can see the change.
    EXPECT_NE(source.GetSerialNumberStringDec(), serial);
    EXPECT_NE(source.GetKeyLength(), keyLength);
    EXPECT_NE(source.GetSubjectNameString(0), subject);
    EXPECT_NE(&source.GetSubjectAlternativeName(), &shallow.GetSubjectAlternativeName());
    for (const X509Certificate* copy : {&shallow, &deep, &keyless}) {
        EXPECT_EQ(copy->GetSerialNumberStringDec(), serial);
        EXPECT_EQ(copy->GetSubjectNameString(0), subject);
        EXPECT_EQ(copy->GetSubjectKeyIdentifier(), keyId);
        EXPECT_EQ(copy->GetKeyLength(), keyLength);
    }

    // Clear and assignment change only the object they are made on.
    X509Certificate cleared(shallow);
    // Clear acts only on cleared; shallow, which it was copied from, keeps its serial.
    cleared.Clear();
    EXPECT_TRUE(cleared.IsEmpty());
    EXPECT_EQ(cleared.GetSerialNumber(), nullptr);
    EXPECT_TRUE(cleared.GetSubjectKeyIdentifier().empty());
    EXPECT_EQ(shallow.GetSerialNumberStringDec(), serial);
    X509Certificate assigned(shallow);
    // Assignment likewise replaces only the target's fields, and shallow still reports the old
    // serial.
    assigned = source;
    EXPECT_EQ(assigned.GetSerialNumberStringDec(), source.GetSerialNumberStringDec());
    EXPECT_EQ(shallow.GetSerialNumberStringDec(), serial);
}

TEST_F(X509CertificateTest, CopiesReadTheSharedNamesFromSeveralThreadsAtOnce)
{
    const X509Certificate source(const_cast<const X509*>(Kit::Instance().Cert("inter")));
    // The expected name comes from a copy of the source, so no copy of a round's fresh object is
    // read before that round's threads start.
    const std::wstring expected = source.WithoutKey().GetSubjectName().GetCommonName();
    // Fresh copies of a fresh decode: every thread may be the first to read.
    for (int round = 0; round < 20; ++round) {
        // Action 2 with the source's handle gives a new decode each round, and the eight copies
        // all share it. Twenty rounds give the first concurrent reads many chances to meet.
        const X509Certificate fresh(source.GetX509(), 2);
        std::vector<X509Certificate> copies(8, fresh);
        // Each thread writes only its own slot, and join orders those writes before the checks.
        std::vector<const JexCrypt2Lib::X509Name*> seen(copies.size());
        std::vector<std::thread> threads;
        for (std::size_t i = 0; i < copies.size(); ++i)
            threads.emplace_back([&, i] {
                seen[i] = &copies[i].GetSubjectName();
                (void)copies[i].GetIssuerRawData();
            });
        for (std::thread& t : threads)
            t.join();
        for (std::size_t i = 0; i < copies.size(); ++i) {
            // Every thread must have received the same subject-name object, and every copy the
            // same issuer raw data as the shared decode.
            EXPECT_EQ(seen[i], seen[0]);
            EXPECT_EQ(seen[i]->GetCommonName(), expected);
            EXPECT_EQ(&copies[i].GetIssuerRawData(), &fresh.GetIssuerRawData());
        }
    }
}

TEST_F(X509CertificateTest, AttachedKeyAndKeyImport)
{
    const Kit& kit = Kit::Instance();
    X509Certificate cert(const_cast<const X509*>(kit.Cert("leaf_rsa")));
    // No private key is attached yet.
    EXPECT_FALSE(cert.CheckPrivateKey());
    std::unique_ptr<CryptKey> pair(CryptKey::Create(kit.Key("leaf_rsa")));
    std::unique_ptr<CryptKey> other(CryptKey::Create(kit.Key("leaf_p256")));
    // The P-256 key does not match the RSA certificate, so the check stays false until the
    // matching key is set.
    cert.SetPrivateKey(other.get());
    EXPECT_FALSE(cert.CheckPrivateKey());
    cert.SetPrivateKey(pair.get());
    EXPECT_TRUE(cert.CheckPrivateKey());
    // The copy keeps the attached key.
    const X509Certificate copy(cert);
    EXPECT_TRUE(copy.CheckPrivateKey());

    std::unique_ptr<CryptKey> imported(CryptKey::Create(kit.Key("leaf_rsa")));
    // Emptied first, so the key read next can come only from the certificate's attached key.
    imported->FreeKey();
    imported->ImportFromCertificate(cert, JexCrypt2Lib::cktRsaPrivate);
    EXPECT_EQ(EVP_PKEY_cmp(imported->GetEvpPkey(), kit.Key("leaf_rsa")), 1);
    // Asked for the private key, the import yields the full pair, equal to the kit's leaf key.
    EXPECT_EQ(imported->GetKeyType(), JexCrypt2Lib::cktRsaPair);
    // A certificate without an attached key yields only the public key.
    imported->ImportFromCertificate(X509Certificate(const_cast<const X509*>(kit.Cert("leaf_rsa"))),
                                    JexCrypt2Lib::cktRsaPublic);
    EXPECT_EQ(imported->GetKeyType(), JexCrypt2Lib::cktRsaPublic);
    // An empty certificate is refused with code 102.
    ExpectCode([&] { imported->ImportFromCertificate(X509Certificate(), JexCrypt2Lib::cktRsaPublic); }, 102,
               L"CryptKey - cert.GetX509()=NULL");
    // Passing null detaches the key.
    cert.SetPrivateKey(nullptr);
    EXPECT_EQ(cert.GetPrivateKey(), nullptr);
}

TEST_F(X509CertificateTest, IssuerTestsOfTheMaker)
{
    // The table pins the matching down. A CN beginning "Jex" counts as Jex, while "jex Public CA"
    // does not; "Jex standard CA" counts as standard despite its lower-case word. The Public CA
    // also counts as standard, but the Qualified CA counts only as Jex.
    struct Case {
        std::vector<std::pair<std::string, std::string>> issuer;
        bool jex;
        bool standard;
    } cases[] = {
        {{{"O", "Jex a.s."}, {"CN", "Jex Public CA"}}, true, true},
        {{{"O", "Jex a.s."}, {"CN", "Jex Standard CA"}}, true, true},
        {{{"CN", "Jex standard CA"}}, true, true},
        {{{"O", "Jex a.s."}, {"CN", "Jex Qualified CA"}}, true, false},
        {{{"CN", "Other Standard CA"}}, false, false},
        {{{"CN", "jex Public CA"}}, false, false},
    };
    for (const auto& c : cases) {
        const X509Certificate cert = Load({.issuer = c.issuer});
        // The issuer text only labels a failing case.
        const std::wstring text = cert.GetIssuerNameString(X509Certificate::kIssuerPrintFlags);
        EXPECT_EQ(cert.IsIssuedByJex(), c.jex) << std::string(text.begin(), text.end());
        EXPECT_EQ(cert.IsIssuedByJexStandardCa(), c.standard) << std::string(text.begin(), text.end());
    }
}

TEST_F(X509CertificateTest, NamesPrintWithQuotingOfTheIssuerFlags)
{
    const X509Certificate cert = Load({.subjectCn = "Nov\xC3\xA1k, Jan", .issuer = {{"CN", "Nov\xC3\xA1k, Jan"}}});
    EXPECT_EQ(cert.GetIssuerNameString(X509Certificate::kIssuerPrintFlags), L"CN=\"Nov\u00E1k, Jan\"");
    EXPECT_EQ(cert.GetSubjectNameString(0), L"CN=Nov\u00E1k, Jan");
}

// Statement lists for the relation tests.
X509_EXTENSION* QcExt(bool qualified)
{
    // true gives a list the relation tests treat as qualified. false gives one they treat as
    // plain, as the eseal rows of the pairing table show.
    return RawExt("1.3.6.1.5.5.7.1.3", qualified ? Hex("300A 3008060604008E460101")
                                                 : Hex("3015 3013060604008E4601063009060704008E46010602"));
}

TEST_F(X509CertificateTest, RelationModes)
{
    const std::vector<std::pair<std::string, std::string>> standardCa = {{"CN", "Jex Standard CA"}};
    const std::vector<std::pair<std::string, std::string>> otherCa = {{"CN", "Another CA"}};
    // Each call makes a new Quorel ID extension, which Build takes over and frees.
    auto quorel = [](const char* id) { return JEX_X509Ext_JEXQuorelId_Create(id); };

    // Every certificate has its own serial, while q and qLong share the subject CN "E" so that
    // mode 0 can match them.
    const X509Certificate qc1 = Load({.subjectCn = "A", .raw = {QcExt(true)}, .serial = 1});
    const X509Certificate qc2 = Load({.subjectCn = "B", .issuer = otherCa, .raw = {QcExt(true)}, .serial = 2});
    const X509Certificate qcQ = Load({.subjectCn = "C", .raw = {QcExt(true), quorel("Q1")}, .serial = 3});
    const X509Certificate qcQ2 = Load({.subjectCn = "D", .raw = {QcExt(true), quorel("Q2")}, .serial = 4});
    const X509Certificate q = Load({.subjectCn = "E", .raw = {quorel("Q1")}, .serial = 5});
    const X509Certificate qLong = Load({.subjectCn = "E", .raw = {quorel("Q12")}, .serial = 6});
    const X509Certificate std1 = Load({.subjectCn = "F", .issuer = standardCa, .serial = 7});
    const X509Certificate std2 = Load({.subjectCn = "G", .issuer = standardCa, .serial = 8});
    const X509Certificate plain = Load({.subjectCn = "H", .issuer = otherCa, .serial = 9});
    const X509Certificate eseal = Load({.subjectCn = "I", .issuer = otherCa, .raw = {QcExt(false)}, .serial = 10});
    const X509Certificate empty;

    // As the table expects, mode 0 compares subjects, 1 issuers, 2 issuer and serial, 3 pairs
    // certificates by kind, and 4 compares Quorel IDs. Mode 5 and an empty side give false. The
    // "issuer and serial" row builds a certificate with serial 1 and the default issuer, the same
    // as qc1.
    struct Case {
        const char* what;
        const X509Certificate& a;
        int mode;
        const X509Certificate& b;
        bool expected;
    } cases[] = {
        {"same subject", q, 0, qLong, true},
        {"other subject", q, 0, std1, false},
        {"same issuer", qc1, 1, q, true},
        {"other issuer", qc1, 1, qc2, false},
        {"issuer and serial", qc1, 2, Load({.subjectCn = "X", .serial = 1}), true},
        {"other serial", qc1, 2, qcQ, false},
        {"qc without Q pairs any qc", qc1, 3, qcQ, true},
        {"qc without Q, other qc", qc1, 3, qc2, true},
        {"qc without Q, plain", qc1, 3, plain, false},
        {"qc and Q needs qc and Q", qcQ, 3, qcQ2, true},
        {"qc and Q, qc only", qcQ, 3, qc1, false},
        {"Q only pairs Q without qc", q, 3, qLong, true},
        {"Q only, qc and Q", q, 3, qcQ, false},
        {"standard CA pairs standard CA", std1, 3, std2, true},
        {"standard CA, plain", std1, 3, plain, false},
        {"plain pairs plain", plain, 3, eseal, true},
        {"plain pairs standard", plain, 3, std1, true},
        {"plain, Q", plain, 3, q, false},
        {"plain, qc", plain, 3, qc1, false},
        {"equal Quorel IDs", q, 4, qcQ, true},
        {"IDs differing in length", q, 4, qLong, false},
        {"one side without ID", q, 4, plain, false},
        {"neither side with ID", plain, 4, std1, false},
        {"unknown mode", q, 5, q, false},
        {"empty side", q, 0, empty, false},
    };
    // Each case streams its description, so a failure names its row.
    for (const auto& c : cases)
        EXPECT_EQ(c.a.IsRelatedTo(c.mode, c.b), c.expected) << c.what;
}

TEST_F(X509CertificateTest, QualifiedStatementsInEveryRecordOrder)
{
    // Well-formed PDS statements decode with the full record; a malformed
    // PDS statement still loads through the "bad PDS" record.
    const auto malformedPds = Hex("3016 3008060604008E460101 300A060604008E4601050500");
    const X509Certificate bad = Load({.raw = {RawExt("1.3.6.1.5.5.7.1.3", malformedPds)}});
    // The malformed statement still counts, so the list has two entries and stays qualified.
    ASSERT_EQ(bad.GetQcStatements().size(), 2u);
    EXPECT_TRUE(bad.HasQualifiedQcStatement());
    EXPECT_EQ(bad.GetQcStatements()[1].GetOid(), "0.4.0.1862.1.5");

    // A body that is not a statement list gives an empty list, while the certificate still loads.
    const X509Certificate undecodable = Load({.raw = {RawExt("1.3.6.1.5.5.7.1.3", Hex("0400"))}});
    EXPECT_TRUE(undecodable.GetQcStatements().empty());
}

TEST_F(X509CertificateTest, FindInList)
{
    const Kit& kit = Kit::Instance();
    const std::vector<X509Certificate> list = {X509Certificate(const_cast<const X509*>(kit.Cert("root"))),
                                               X509Certificate(const_cast<const X509*>(kit.Cert("inter"))),
                                               X509Certificate(const_cast<const X509*>(kit.Cert("leaf_rsa")))};
    // Set to a value no successful find returns, so the update is visible.
    unsigned index = 99;
    EXPECT_TRUE(JexCrypt2Lib::Find(list, list[2], index, 0));
    EXPECT_EQ(index, 2u);
    // With mode 1, the leaf is found at index 1, the intermediate.
    EXPECT_TRUE(JexCrypt2Lib::Find(list, list[2], index, 1));
    EXPECT_EQ(index, 1u);
    EXPECT_FALSE(JexCrypt2Lib::Find(list, X509Certificate(), index, 0));
    // On an empty list the answer is false even with mode 7, while mode 3 on a non-empty list
    // throws StdLibException.
    EXPECT_FALSE(JexCrypt2Lib::Find(std::vector<X509Certificate>{}, list[0], index, 7));
    EXPECT_THROW(JexCrypt2Lib::Find(list, list[0], index, 3), jexstd::StdLibException);
}

TEST_F(X509CertificateTest, SanOddEntriesAreSkipped)
{
    // otherName type OIDs of 79 and 80 characters, an 8-byte address with mask.
    const std::string oid79 = "1.2.3.4.5.6.7.8.9.10.11.12.13.14.15.16.17.18.19.20.21.22.23.24.25.26.27.28.2222";
    const std::string oid80 = oid79 + "2";
    ASSERT_EQ(oid79.size(), 79u);
    GENERAL_NAMES* names = GENERAL_NAMES_new();
    // GENERAL_NAME_set0_othername takes ownership of the OID and value, and the stack takes the
    // name.
    for (const std::string* oid : {&oid79, &oid80}) {
        GENERAL_NAME* name = GENERAL_NAME_new();
        ASN1_TYPE* value = ASN1_TYPE_new();
        ASN1_TYPE_set(value, V_ASN1_NULL, nullptr);
        GENERAL_NAME_set0_othername(name, OBJ_txt2obj(oid->c_str(), 1), value);
        sk_GENERAL_NAME_push(names, name);
    }
    GENERAL_NAME* masked = GENERAL_NAME_new();
    ASN1_OCTET_STRING* ip = ASN1_OCTET_STRING_new();
    // Eight bytes: an IPv4 address followed by a mask. The SAN reader lists no address for it.
    const unsigned char net[] = {10, 0, 0, 0, 255, 0, 0, 0};
    ASN1_OCTET_STRING_set(ip, net, sizeof net);
    GENERAL_NAME_set0_value(masked, GEN_IPADD, ip);
    sk_GENERAL_NAME_push(names, masked);
    // The 1 marks the extension critical. X509V3_EXT_i2d encodes the names, so the stack is freed
    // right after.
    X509_EXTENSION* ext = X509V3_EXT_i2d(NID_subject_alt_name, 1, names);
    GENERAL_NAMES_free(names);

    const X509Certificate cert = Load({.raw = {ext}});
    const auto& san = cert.GetSubjectAlternativeName();
    // Only the 79-character OID is kept; the 80-character one is dropped.
    ASSERT_EQ(san.GetOtherNames().size(), 1u);
    EXPECT_EQ(san.GetOtherNames()[0].oid, oid79);
    // 0500 is the DER of the NULL value set above.
    EXPECT_EQ(san.GetOtherNames()[0].value, Hex("0500"));
    EXPECT_TRUE(san.GetIpAddresses().empty());
    EXPECT_TRUE(san.IsCritical());
}

TEST_F(X509CertificateTest, StatementObjects)
{
    // Both wrappers refuse a null pointer with code 102.
    ExpectCode([] { JexCrypt2Lib::QcStatement(static_cast<const QC_STATEMENT*>(nullptr)); }, 102, L"pQcStatement=NULL");
    ExpectCode([] { QcType(static_cast<const ESI_QC_TYPE*>(nullptr)); }, 102, L"pQcType=NULL");
    QC_STATEMENT* web = JEX_X509Ext_QcStatement_QcType_Create("id-etsi-qct-web");
    ASSERT_NE(web, nullptr);
    {
        const JexCrypt2Lib::QcStatement statement(web);
        // The info object is a QcType, here of type 3.
        EXPECT_EQ(dynamic_cast<const QcType&>(*statement.GetInfo()).GetType(), 3);
        // The raw statement is freed while the wrapper is still in scope, before its destructor
        // runs.
        QC_STATEMENT_free(web);
    }
    QC_STATEMENT* compliance = JEX_X509Ext_QcStatement_StatementIdOnly_Create("id-etsi-qcs-QcCompliance");
    ASSERT_NE(compliance, nullptr);
    {
        const JexCrypt2Lib::QcStatement statement(compliance);
        const JexCrypt2Lib::QcStatement copy(statement);
        ASSERT_NE(copy.GetInfo(), nullptr);
        // A copied statement has a separate info object with the same OID.
        EXPECT_NE(copy.GetInfo(), statement.GetInfo());
        EXPECT_EQ(copy.GetInfo()->GetOid(), "0.4.0.1862.1.1");
        QC_STATEMENT_free(compliance);
    }
}

TEST(ExceptionHolderTest, KeepsAndRaisesTheFirstInItsClass)
{
    JexCrypt2Lib::ExceptionHolder holder;
    // An empty holder raises nothing.
    EXPECT_NO_THROW(holder.Raise());
    holder.Set(CryptException(132, L"detail"));
    JexCrypt2Lib::ExceptionHolder copy;
    // Assignment copies the held exception, so clearing the source afterwards leaves the copy's
    // exception in place.
    copy = holder;
    holder.Clear();
    EXPECT_NO_THROW(holder.Raise());
    ExpectCode([&] { copy.Raise(); }, 132, L"detail");

    JexCrypt2Lib::Pkcs11Key key(Kit::Instance().Key("leaf_rsa"));
    EXPECT_FALSE(key.HasHeldException());
    // A Pkcs11Key can hold an exception too, and its Clone carries it over.
    key.HoldException(jexstd::StdLibException(jexstd::StdLibException::OutOfBounds));
    std::unique_ptr<CryptKey> clone(key.Clone());
    EXPECT_THROW(static_cast<JexCrypt2Lib::Pkcs11Key&>(*clone).RaiseHeldException(), jexstd::StdLibException);
}

}  // namespace
