// Certificate, name and key wrappers of the time-stamp library over
// certificates made by the openssl command and the test kit's keys.
#include "tsp/src/TspCertificate.h"
#include "tsp/src/TspException.h"
#include "tsp/src/TspKey.h"

#include "testkit/JexTestKit.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>

#include <openssl/pem.h>
#include <unistd.h>

namespace {

using namespace JexTsp2Lib;
using JexTestKit::Kit;

// Returns the test kit's single shared instance, so every test here reads files, certificates and
// keys from the same kit.
const Kit& K()
{
    return Kit::Instance();
}

// Runs the callable and returns the code of any TspException it throws, or 0 if it returns
// normally; other exception types are not caught and propagate to the test.
int CodeOf(const std::function<void()>& f)
{
    try {
        f();
    } catch (const TspException& e) {
        return e.GetCode();
    }
    return 0;
}

// Reads a kit file as raw bytes and copies them into a string, so PEM text can be passed on as a C
// string.
std::string Text(const std::string& file)
{
    const auto bytes = K().ReadFile(file);
    return std::string(bytes.begin(), bytes.end());
}

// Makes a self-signed certificate with the openssl command; returns it.
struct CliCert {
    // Per-process, per-name temporary folder holding the key and certificate files; the pid and
    // the name keep concurrent runs and several certificates in one test apart.
    std::filesystem::path dir;
    // Owned by this object and freed in the destructor; stays null when the PEM file cannot be
    // opened or parsed.
    X509* cert = nullptr;
    CliCert(const std::string& name, std::vector<std::string> args)
    {
        dir = std::filesystem::temp_directory_path() / ("jex-tspcert-" + std::to_string(getpid()) + "-" + name);
        std::filesystem::create_directories(dir);
        // Fixed options make an unencrypted key and a ten-day self-signed certificate; the
        // caller's arguments are appended after them and supply key type, digest, subject and
        // extensions.
        std::vector<std::string> all = {"req",
                                        "-x509",
                                        "-nodes",
                                        "-days",
                                        "10",
                                        "-keyout",
                                        (dir / "k.pem").string(),
                                        "-out",
                                        (dir / "c.pem").string()};
        all.insert(all.end(), args.begin(), args.end());
        std::string out;
        // EXPECT rather than ASSERT because a constructor cannot return early; a failed run leaves
        // cert null for the caller's check.
        EXPECT_EQ(JexTestKit::RunOpenssl(all, &out), 0) << out;
        BIO* bio = BIO_new_file((dir / "c.pem").c_str(), "r");
        cert = bio ? PEM_read_bio_X509(bio, nullptr, nullptr, nullptr) : nullptr;
        BIO_free(bio);
    }
    // Frees the certificate and deletes the whole folder, so the files written in the constructor
    // do not outlive the test.
    ~CliCert()
    {
        X509_free(cert);
        std::filesystem::remove_all(dir);
    }
};

TEST(TspCertificate, ExtensionsNamesAndHashName)
{
    CliCert a(
        "a", {"-newkey", "rsa:2048", "-sha384", "-subj", "/C=CZ/CN=first/CN=second/serialNumber=JEX - 123", "-addext",
              "keyUsage=digitalSignature,nonRepudiation,decipherOnly", "-addext",
              "authorityInfoAccess=OCSP;URI:http://a.example,OCSP;URI:http://b.example,caIssuers;URI:http://c.example",
              "-addext", "certificatePolicies=1.2.3.4,1.2.3.5", "-addext", "extendedKeyUsage=timeStamping,clientAuth"});
    ASSERT_NE(a.cert, nullptr);
    TspCertificate c;
    c.ImportX509(a.cert);
    // The mask expected here differs from the second certificate's 0xC0 by 0x8000, and
    // decipherOnly is the only usage requested here and not there.
    EXPECT_EQ(c.GetKeyUsage(), 0x80C0u);
    // Of the two OCSP entries the second is the one expected, and the caIssuers entry is not
    // taken.
    EXPECT_EQ(c.GetOcspUri(), "http://b.example");
    EXPECT_EQ(c.GetPolicies(), (std::vector<std::string>{"1.2.3.4", "1.2.3.5"}));
    EXPECT_EQ(c.GetExtendedKeyUsages(), (std::vector<std::string>{"1.3.6.1.5.5.7.3.8", "1.3.6.1.5.5.7.3.2"}));
    // With two CN entries in the subject, the later value "second" is expected.
    EXPECT_EQ(c.GetSubject().commonName, L"second");
    // The subject serial "JEX - 123" is expected to come back as "123"; the EC certificate's bare
    // "123" below is expected to give an empty value.
    EXPECT_EQ(c.GetSubject().serialNumber, L"123");
    EXPECT_EQ(c.GetSubject().country, L"CZ");
    EXPECT_EQ(c.GetSignatureHashName(), "sha384");
    // X.509 version 3 is stored as the value 2.
    EXPECT_EQ(c.GetVersion(), 2);
    EXPECT_FALSE(c.GetSubjectKeyIdentifier().empty());
    // A self-signed certificate is its own issuer, so its authority key identifier equals its
    // subject key identifier.
    EXPECT_EQ(c.GetSubjectKeyIdentifier(), c.GetAuthorityKeyIdentifier());
    EXPECT_EQ(c.GetSubjectStringX500(0), L"C=CZ,CN=first,CN=second,serialNumber=JEX - 123");

    TspCertificate copy;
    copy = c;
    // The copy must keep its data after the source is cleared.
    c.Clear();
    EXPECT_TRUE(c.IsEmpty());
    EXPECT_TRUE(c.GetSubjectStringX500(0).empty());
    EXPECT_EQ(copy.GetSubject().commonName, L"second");
    EXPECT_EQ(copy.GetKeyUsage(), 0x80C0u);

    CliCert b("b", {"-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-sha512", "-subj",
                    "/CN=ec/serialNumber=123", "-addext", "keyUsage=digitalSignature,nonRepudiation"});
    TspCertificate e;
    e.ImportX509(b.cert);
    EXPECT_EQ(e.GetKeyUsage(), 0xC0u);
    EXPECT_EQ(e.GetSubject().serialNumber, L"");
    EXPECT_EQ(e.GetSignatureHashName(), "sha512");

    CliCert d("d", {"-newkey", "ed25519", "-subj", "/CN=ed"});
    TspCertificate ed;
    ed.ImportX509(d.cert);
    // An Ed25519 signature uses no separate digest, so no hash name is expected.
    EXPECT_EQ(ed.GetSignatureHashName(), "");

    TspCertificate kit;
    kit.ImportX509(K().Cert("leaf_rsa"));
    EXPECT_EQ(kit.GetSignatureHashName(), "sha256");
    // A validity span of 366 days is 366 × 86400 = 31,622,400 seconds.
    EXPECT_EQ(kit.GetNotAfter() - kit.GetNotBefore(), 366 * 86400);

    EXPECT_EQ(CodeOf([&] { kit.ImportX509(nullptr); }), 102);
    EXPECT_EQ(CodeOf([&] { TspName n(nullptr); }), 102);
}

TEST(TspKey, ImportTextAndPfx)
{
    struct Case {
        const char* file;
        const wchar_t* password;
        int code;
    };
    // Code 0 means success, 132 a wrong password, 131 a password with the non-ASCII character č,
    // and 115 a certificate PEM with no private key in it.
    const Case cases[] = {
        {"leaf_rsa.trad.pem", L"secret", 0},  {"leaf_rsa.trad.pem", L"wrong", 132},
        {"leaf_rsa.pkcs8.pem", L"secret", 0}, {"leaf_rsa.pkcs8.pem", L"wrong", 132},
        {"leaf_rsa.key.pem", nullptr, 0},     {"leaf_rsa.pkcs8.pem", L"\u010d", 131},
        {"leaf_rsa.crt.pem", nullptr, 115},
    };
    for (const auto& c : cases) {
        TspKeyRSA key;
        const std::string pem = Text(c.file);
        EXPECT_EQ(CodeOf([&] { key.ImportText(pem.c_str(), c.password); }), c.code) << c.file;
        // A successful import is expected to set key type 3; any failure leaves it 0.
        EXPECT_EQ(key.GetKeyType(), c.code == 0 ? 3 : 0) << c.file;
    }
    const auto p12 = K().ReadFile("leaf_rsa.p12");
    TspKeyRSA key;
    // The same object is reused after the failed PFX import, so a wrong password must leave it
    // ready for a retry with the right one.
    EXPECT_EQ(CodeOf([&] { key.ImportPfx(p12.data(), static_cast<long>(p12.size()), L"wrong"); }), 132);
    EXPECT_EQ(CodeOf([&] { key.ImportPfx(p12.data(), static_cast<long>(p12.size()), L"secret"); }), 0);
    EXPECT_EQ(key.GetKeyType(), 3);
    const unsigned char junk[] = {1, 2, 3};
    // Bytes that are not PKCS#12 give 130, while null data or empty text give the bad-parameter
    // code 102.
    EXPECT_EQ(CodeOf([&] { key.ImportPfx(junk, 3, nullptr); }), 130);
    EXPECT_EQ(CodeOf([&] { key.ImportPfx(nullptr, 3, nullptr); }), 102);
    EXPECT_EQ(CodeOf([&] { key.ImportText("", nullptr); }), 102);

    // An EC key is refused by the RSA class and leaves it empty.
    const std::string ec = Text("leaf_p256.key.pem");
    EXPECT_EQ(CodeOf([&] { key.ImportText(ec.c_str(), nullptr); }), 115);
    EXPECT_EQ(key.GetPkey(), nullptr);
    TspKeyEC ecKey;
    ecKey.ImportText(ec.c_str(), nullptr);
    EXPECT_EQ(ecKey.GetKeyType(), 6);
    // Certificates read from DER carry the public part only.
    auto fromDer = [](const char* file) {
        const auto der = K().ReadFile(file);
        const unsigned char* p = der.data();
        // d2i_X509 advances p past the parsed bytes, and the unique_ptr frees the certificate with
        // X509_free.
        return std::unique_ptr<X509, decltype(&X509_free)>(d2i_X509(nullptr, &p, static_cast<long>(der.size())),
                                                           &X509_free);
    };
    const auto tsaCert = fromDer("tsa.crt.der");
    const auto rsaCert = fromDer("leaf_rsa.crt.der");
    // X509_get0_pubkey returns the key without handing over ownership, and the key object is built
    // from the public key alone.
    TspKeyEC publicOnly(X509_get0_pubkey(tsaCert.get()));
    EXPECT_EQ(publicOnly.GetKeyType(), 4);
    TspKeyRSA publicRsa(X509_get0_pubkey(rsaCert.get()));
    EXPECT_EQ(publicRsa.GetKeyType(), 1);
    // The RSA class given the TSA certificate's EC key does not throw; it only reports type 0.
    TspKeyRSA wrongType(X509_get0_pubkey(tsaCert.get()));
    EXPECT_EQ(wrongType.GetKeyType(), 0);

    // CreateTspKey chooses the key class from the key it is given; the EC kit key yields the same
    // type 6 as TspKeyEC, and a null key returns null instead of throwing.
    std::unique_ptr<TspKey> made(CreateTspKey(K().Key("leaf_p256")));
    ASSERT_NE(made, nullptr);
    EXPECT_EQ(made->GetKeyType(), 6);
    EXPECT_EQ(CreateTspKey(nullptr), nullptr);
}

}  // namespace
