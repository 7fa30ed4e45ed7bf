// The HTTP client library's certificate and key wrappers over the test kit.
#include "httpclient/src/HttpClientException.h"
#include "httpclient/src/x509/HttpClientKey.h"
#include "httpclient/src/x509/X509Certificate.h"

#include "testkit/JexTestKit.h"
#include "log/JexClock.h"

#include <gtest/gtest.h>

#include <functional>

namespace {

using namespace JexHttpClientLib;
using JexTestKit::Kit;

const Kit& K()
{
    return Kit::Instance();
}

// Returns the code of a thrown HttpClientException, or 0 when nothing throws; any other exception
// passes through and fails the test.
int CodeOf(const std::function<void()>& f)
{
    try {
        f();
    } catch (const HttpClientException& e) {
        return e.GetCode();
    }
    return 0;
}

std::string Text(const std::string& file)
{
    const auto bytes = K().ReadFile(file);
    return std::string(bytes.begin(), bytes.end());
}

// Freezes jex::Clock for one scope and unfreezes it on destruction, so leaving the scope restores
// the clock for later checks.
struct FrozenClock {
    explicit FrozenClock(std::int64_t t) { jex::Clock::Freeze(t); }
    ~FrozenClock() { jex::Clock::Unfreeze(); }
};

TEST(HttpX509Certificate, ImportsAndExports)
{
    const auto der = K().ReadFile("leaf_rsa.crt.der");
    // The same leaf certificate from DER, PEM and an X509 must compare equal and export back to
    // the same DER.
    X509Certificate fromDer(der.data(), static_cast<long>(der.size()));
    X509Certificate fromPem(Text("leaf_rsa.crt.pem").c_str());
    X509Certificate fromX509(K().Cert("leaf_rsa"));
    EXPECT_TRUE(fromDer == fromPem);
    EXPECT_TRUE(fromDer == fromX509);
    EXPECT_EQ(fromPem.Export(), der);
    EXPECT_EQ(X509Certificate(fromDer.ExportPEM().c_str()).Export(), der);
    // Hex "1001" is 4096 + 1, hence the decimal "4097".
    EXPECT_EQ(fromDer.GetSerialNumberStringHex(), "1001");
    EXPECT_EQ(fromDer.GetSerialNumberStringDec(), "4097");
    EXPECT_EQ(fromDer.GetSignatureAlgorithmName(), "sha256WithRSAEncryption");
    EXPECT_EQ(fromDer.GetSignatureHashName(), "sha256");
    EXPECT_EQ(fromDer.GetSubjectNameString(), L"C=CZ,O=Jex Test,CN=Jex Test RSA");
    EXPECT_EQ(fromDer.GetIssuerNameString(), L"C=CZ,O=Jex Test,CN=Jex Test Sub CA");
    X509Certificate inter(K().Cert("inter"));
    // The leaf's authority key identifier must match the intermediate's subject key identifier; 40
    // hex digits are 20 bytes.
    EXPECT_EQ(fromDer.GetAuthorityKeyIdentifierHex(), inter.GetSubjectKeyIdentifierHex());
    EXPECT_EQ(fromDer.GetSubjectKeyIdentifierHex().size(), 40u);
    EXPECT_EQ(fromDer.GetExtendedKeyUsages(), std::vector<std::string>{"1.3.6.1.5.5.7.3.2"});
    EXPECT_TRUE(inter.IsCA());
    EXPECT_FALSE(fromDer.IsCA());
    EXPECT_TRUE(X509Certificate(K().Cert("root")).IsSelfIssued());
    EXPECT_FALSE(inter.IsSelfIssued());

    X509Certificate empty;
    EXPECT_TRUE(empty.Export().empty());
    EXPECT_TRUE(empty.ExportPEM().empty());
    // An empty certificate is not even equal to itself.
    EXPECT_FALSE(empty == empty);
    EXPECT_FALSE(empty.IsCA());

    // Covers null, zero-length or truncated DER, null or empty PEM, PEM whose body does not
    // decode, and null X509 input, each with the code it must raise.
    const std::pair<std::function<void()>, int> cases[] = {
        {[&] { empty.Import(nullptr, 3); }, 102},
        {[&] { empty.Import(der.data(), 0); }, 102},
        {[&] { empty.Import(der.data(), 10); }, 111},
        {[&] { empty.ImportPEM(nullptr); }, 102},
        {[&] { empty.ImportPEM(""); }, 102},
        {[&] { empty.ImportPEM("-----BEGIN CERTIFICATE-----\nAAAA\n-----END CERTIFICATE-----\n"); }, 125},
        {[&] { empty.ImportX509(nullptr); }, 102},
        {[&] { X509Certificate(static_cast<const X509*>(nullptr)); }, 102},
    };
    for (const auto& [call, code] : cases)
        EXPECT_EQ(CodeOf(call), code);
}

TEST(HttpX509Certificate, ValidityAndSignature)
{
    X509Certificate leaf(K().Cert("leaf_rsa"));
    X509Certificate inter(K().Cert("inter"));
    X509Certificate root(K().Cert("root"));
    {
        FrozenClock clock(K().Now());
        EXPECT_EQ(CodeOf([&] { leaf.CheckValidity(0, nullptr); }), 0);
        // With kCheckSignature the issuer's key must verify the leaf: the intermediate passes, the
        // root gives 132, and no issuer gives 102.
        EXPECT_EQ(CodeOf([&] { leaf.CheckValidity(X509Certificate::kCheckSignature, &inter); }), 0);
        EXPECT_EQ(CodeOf([&] { leaf.CheckValidity(X509Certificate::kCheckSignature, &root); }), 132);
        EXPECT_EQ(CodeOf([&] { leaf.CheckValidity(X509Certificate::kCheckSignature, nullptr); }), 102);
    }
    {
        // Just past notAfter, or just before notBefore in the next block, the plain time check
        // gives 131.
        FrozenClock clock(leaf.GetNotAfter() + 1);
        EXPECT_EQ(CodeOf([&] { leaf.CheckValidity(0, nullptr); }), 131);
    }
    {
        FrozenClock clock(leaf.GetNotBefore() - 1);
        EXPECT_EQ(CodeOf([&] { leaf.CheckValidity(0, nullptr); }), 131);
    }
}

TEST(HttpX509Certificate, Pkcs12WithKey)
{
    const auto p12 = K().ReadFile("leaf_rsa.p12");
    X509Certificate c;
    // A wrong password gives 128, a password with a non-ASCII character gives 127, and bytes that
    // are not PKCS12 give 126.
    EXPECT_EQ(CodeOf([&] { c.ImportPfx(p12.data(), static_cast<long>(p12.size()), L"wrong"); }), 128);
    EXPECT_EQ(CodeOf([&] { c.ImportPfx(p12.data(), static_cast<long>(p12.size()), L"\u010d"); }), 127);
    const unsigned char junk[] = {1, 2, 3};
    EXPECT_EQ(CodeOf([&] { c.ImportPfx(junk, 3, nullptr); }), 126);
    c.ImportPfx(p12.data(), static_cast<long>(p12.size()), L"secret");
    EXPECT_TRUE(c == X509Certificate(K().Cert("leaf_rsa")));
    ASSERT_NE(c.GetPrivateKey(), nullptr);
    EXPECT_EQ(c.GetPrivateKey()->GetKeyType(), 3);
    EXPECT_TRUE(c.CheckPrivateKey());
    X509Certificate copy(c);
    EXPECT_TRUE(copy.CheckPrivateKey());
    // Clearing the copy's key leaves the original's key in place, as the last check shows; an EC
    // key does not match the RSA certificate.
    copy.SetPrivateKey(nullptr);
    EXPECT_FALSE(copy.CheckPrivateKey());
    HttpClientKeyEC other(K().Key("leaf_p256"));
    copy.SetPrivateKey(&other);
    EXPECT_FALSE(copy.CheckPrivateKey());
    EXPECT_TRUE(c.CheckPrivateKey());
}

TEST(HttpClientKey, TypesAndAccessors)
{
    HttpClientKeyRSA rsa;
    const std::string trad = Text("leaf_rsa.trad.pem");
    EXPECT_EQ(CodeOf([&] { rsa.ImportText(trad.c_str(), L"wrong"); }), 128);
    rsa.ImportText(trad.c_str(), L"secret");
    // EVP_PKEY_get_size gives 256 for this RSA key; a wrapper without a key gives 0 below.
    EXPECT_EQ(rsa.GetSize(), 256);
    EXPECT_NE(rsa.GetRsa(), nullptr);
    // An EC wrapper built from an RSA key holds nothing and reports type 0, while an RSA copy
    // keeps type 3.
    HttpClientKeyEC ecFromRsa(rsa);
    EXPECT_EQ(ecFromRsa.GetKeyType(), 0);
    HttpClientKeyRSA rsaCopy(rsa);
    EXPECT_EQ(rsaCopy.GetKeyType(), 3);
    HttpClientKeyEC ec(K().Key("leaf_p256"));
    EXPECT_NE(ec.GetEcKey(), nullptr);
    // Importing RSA text into the EC wrapper fails with 112 and leaves the wrapper without a key.
    EXPECT_EQ(CodeOf([&] { ec.ImportText(trad.c_str(), L"secret"); }), 112);
    EXPECT_EQ(ec.GetEcKey(), nullptr);
    EXPECT_EQ(HttpClientKeyRSA().GetSize(), 0);
    EXPECT_EQ(CodeOf([&] { rsa.ImportText(nullptr, nullptr); }), 102);
}

}  // namespace
