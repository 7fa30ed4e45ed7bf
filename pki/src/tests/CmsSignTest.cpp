// CMS signing of a renewal with a provider key: the message verifies with
// the openssl command, the digest follows the signer certificate, PSS on
// request, and the signing notice is asked only when the options want it.
#include "crypt/src/x509/X509Certificate.h"
#include "pki/src/Key/IPrivateKey.h"
#include "pki/src/framework/DuzERA2Exception.h"
#include "pki/src/framework/GlobalOpts.h"
#include "pki/src/internal/SigningBridge.h"
#include "pki/src/tests/BridgeTestKeys.h"
#include "pki/src/tests/LoggingTest.h"
#include "pki/src/tests/PkiCertKit.h"
#include "testkit/JexTestKit.h"
#include "testkit/KitFiles.h"

using namespace DuzERA2Lib;
using PkiTest::SoftKey;

namespace {

// The fixture installs the RSA pkey method and clears the process-wide GlobalOpts flags. It then
// creates a self-signed CA and writes it to ca.pem for openssl to verify against.
class CmsSignTest : public PkiTest::LoggingTest {
protected:
    void SetUp() override
    {
        LoggingTest::SetUp();
        AttachHost();
        // The test cannot continue unless this returns 1.
        ASSERT_EQ(1, InstallRsaPkeyMethod());
        savedFlags = GlobalOpts::Instance().flags;
        GlobalOpts::Instance().flags = 0;
        caKey = PkiTest::MakeRsaKey(2048);
        ca = PkiTest::MakeCert({"Renewal CA", caKey.get(), nullptr, nullptr, true});
        caFile = (root.path / "ca.pem").string();
        JexTestKit::WriteFile(caFile, PkiTest::Pem(ca.get()));
    }
    void TearDown() override
    {
        // GlobalOpts is shared across tests, so the saved flags are restored here. Otherwise a
        // test that sets FlagSignConfirmBox would change later tests.
        GlobalOpts::Instance().flags = savedFlags;
        LoggingTest::TearDown();
    }

    // openssl cms -verify; the recovered content, or "" on failure.
    std::string VerifyWithOpenssl(const std::vector<unsigned char>& der, std::string* printed = nullptr)
    {
        const std::string in = (root.path / "msg.der").string();
        const std::string out = (root.path / "content.bin").string();
        JexTestKit::WriteFile(in, std::string(der.begin(), der.end()));
        std::string log;
        const int rc = JexTestKit::RunOpenssl(
            {"cms", "-verify", "-inform", "DER", "-in", in, "-CAfile", caFile, "-purpose", "any", "-out", out}, &log);
        EXPECT_EQ(0, rc) << log;
        if (printed)
            JexTestKit::RunOpenssl({"cms", "-cmsout", "-print", "-inform", "DER", "-in", in}, printed);
        // When verification fails, the function returns an empty string instead of reading a stale
        // output file.
        return rc == 0 ? JexTestKit::ReadFile(out) : std::string();
    }

    std::uint32_t savedFlags = 0;
    ossl::EvpPkeyPtr caKey;
    PkiTest::X509Ptr ca;
    std::string caFile;
};

const std::vector<unsigned char> kRenewal = {'<', 'r', 'e', 'n', 'e', 'w', 'a', 'l', '/', '>'};

}  // namespace

TEST_F(CmsSignTest, SignedRenewalVerifiesWithOpenssl)
{
    // padding -1 asks for the default and 6 asks for PSS. hashName must follow the signer
    // certificate's digest for RSA, and stays empty for ECDSA.
    struct Case {
        const char* what;
        bool rsa;
        int padding;
        const EVP_MD* certMd;
        bool certPss;
        const char* hashName;  // what SignData is asked for
    } cases[] = {
        {"RSA, sha256WithRSAEncryption", true, -1, EVP_sha256(), false, "Sha256"},
        {"RSA, certificate signed RSASSA-PSS with SHA-384", true, -1, EVP_sha384(), true, "Sha384"},
        {"RSA, PSS signature", true, 6, EVP_sha256(), false, "Sha256"},
        {"ECDSA", false, -1, EVP_sha512(), false, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        auto made = c.rsa ? PkiTest::MakeRsaKey(2048) : PkiTest::MakeEcKey("P-256");
        SoftKey key(made.get(), L"renewal");
        auto signerCert = PkiTest::MakeCert(
            {"Holder", made.get(), ca.get(), caKey.get(), false, true, -3600, 86400, 5, c.certMd, c.certPss});
        const JexCrypt2Lib::X509Certificate signer(signerCert.get());

        const std::vector<unsigned char> der = key.CmsSign(signer, kRenewal, c.padding);
        std::string printed;
        EXPECT_EQ(std::string(kRenewal.begin(), kRenewal.end()), VerifyWithOpenssl(der, &printed));
        // Exactly one call reaches the key for each CmsSign.
        EXPECT_EQ(1, key.calls);
        EXPECT_EQ(c.hashName, key.lastHash);
        if (c.rsa) {
            // The default request (-1) reaches the key as padding 1.
            EXPECT_EQ(c.padding == 6 ? 6 : 1, key.lastPadding);
        }
        // find returns npos when the section is missing. min clamps that to the string's size, so
        // substr gives an empty string instead of throwing.
        const std::string signerInfo = printed.substr(std::min(printed.find("signerInfos:"), printed.size()));
        EXPECT_EQ(c.padding == 6, signerInfo.find("rsassaPss") != std::string::npos) << signerInfo;
        // Level 1: no signed attributes, only the signer's certificate.
        EXPECT_NE(std::string::npos, signerInfo.find("signedAttrs:\n          <ABSENT>")) << signerInfo;
        std::size_t certs = 0;
        // Searching again from at + 1 counts each "cert_info:" once.
        for (std::size_t at = printed.find("cert_info:"); at != std::string::npos; at = printed.find("cert_info:", at + 1))
            ++certs;
        EXPECT_EQ(1u, certs);
    }
}

TEST_F(CmsSignTest, NoticeIsAskedOnlyWhenTheOptionsWantIt)
{
    auto made = PkiTest::MakeRsaKey(2048);
    SoftKey key(made.get(), L"renewal");
    auto signerCert = PkiTest::MakeCert({"Holder", made.get(), ca.get(), caKey.get()});
    const JexCrypt2Lib::X509Certificate signer(signerCert.get());

    // Without dialogs and without the notice the library signs.
    ASSERT_FALSE(VerifyWithOpenssl(key.CmsSign(signer, kRenewal, -1)).empty());

    // With the notice asked for, no dialogs means no signature.
    GlobalOpts::Instance().flags = GlobalOpts::FlagSignConfirmBox;
    // code stays 0 if no exception is thrown, which makes the check below fail.
    int code = 0;
    try {
        key.CmsSign(signer, kRenewal, -1);
    } catch (const DuzERA2Exception& e) {
        code = e.GetErrorNumber();
    }
    // calls is still 1, from the first signature, so the refused signing never reached the key.
    EXPECT_EQ(223, code);
    EXPECT_EQ(1, key.calls);
}
