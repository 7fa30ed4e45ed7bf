// The signing bridge: provider keys sign through IPrivateKey::SignData while
// OpenSSL's own software keys keep signing in the same process.
#include <openssl/err.h>
#include <openssl/x509.h>

#include "crypt/src/x509/CryptKey.h"
#include "pki/src/internal/SigningBridge.h"
#include "pki/src/tests/BridgeTestKeys.h"
#include "pki/src/tests/LoggingTest.h"

using namespace DuzERA2Lib;
using PkiTest::SoftKey;

namespace {

// The bridge's refusals are expected at log level 2. A test resets the host first so that only its
// own lines are searched.
bool HasLineContaining(int level, const std::wstring& part)
{
    for (const auto& line : PkiTest::Host::Get().Lines())
        if (line.level == level && line.text.find(part) != std::wstring::npos)
            return true;
    return false;
}

// A salt length of -1 asks OpenSSL for a salt as long as the digest. A null mgf1 leaves MGF1 at
// the signing digest.
struct SignOptions {
    const EVP_MD* md = EVP_sha256();
    int padding = RSA_PKCS1_PADDING;
    int saltLength = -1;
    const EVP_MD* mgf1 = nullptr;
};

// Signs in two passes: a length query, then the signature itself. ok turns false at the first
// failing step, and the signature is then empty. pctx belongs to ctx and is not freed separately.
std::vector<unsigned char> Sign(EVP_PKEY* key, const std::string& data, const SignOptions& o, bool& ok)
{
    ossl::EvpMdCtxPtr ctx(EVP_MD_CTX_new());
    EVP_PKEY_CTX* pctx = nullptr;
    ok = EVP_DigestSignInit(ctx.get(), &pctx, o.md, nullptr, key) == 1;
    // Padding options apply only to RSA keys. For EC keys only the digest is used.
    if (ok && EVP_PKEY_get_base_id(key) == EVP_PKEY_RSA) {
        ok = EVP_PKEY_CTX_set_rsa_padding(pctx, o.padding) == 1;
        if (ok && o.padding == RSA_PKCS1_PSS_PADDING) {
            ok = EVP_PKEY_CTX_set_rsa_pss_saltlen(pctx, o.saltLength) == 1;
            if (ok && o.mgf1)
                ok = EVP_PKEY_CTX_set_rsa_mgf1_md(pctx, o.mgf1) == 1;
        }
    }
    size_t length = 0;
    std::vector<unsigned char> sig;
    if (ok)
        ok = EVP_DigestSign(ctx.get(), nullptr, &length, reinterpret_cast<const unsigned char*>(data.data()),
                            data.size()) == 1;
    if (ok) {
        sig.resize(length);
        ok = EVP_DigestSign(ctx.get(), sig.data(), &length, reinterpret_cast<const unsigned char*>(data.data()),
                            data.size()) == 1;
        // The second pass may return fewer bytes than the first pass estimated, so the vector is
        // trimmed to the real length.
        sig.resize(ok ? length : 0);
    }
    // The error queue is cleared so a refused signing leaves no error behind for later OpenSSL
    // calls.
    ERR_clear_error();
    return sig;
}

// Verification always uses salt length -1 and sets no MGF1 digest. The PSS SHA-512 case still
// verifies because MGF1 then defaults to SHA-512. The return values of the padding setters are
// ignored.
bool Verify(EVP_PKEY* key, const std::string& data, const std::vector<unsigned char>& sig, const SignOptions& o)
{
    ossl::EvpMdCtxPtr ctx(EVP_MD_CTX_new());
    EVP_PKEY_CTX* pctx = nullptr;
    bool ok = EVP_DigestVerifyInit(ctx.get(), &pctx, o.md, nullptr, key) == 1;
    if (ok && EVP_PKEY_get_base_id(key) == EVP_PKEY_RSA) {
        EVP_PKEY_CTX_set_rsa_padding(pctx, o.padding);
        if (o.padding == RSA_PKCS1_PSS_PADDING)
            EVP_PKEY_CTX_set_rsa_pss_saltlen(pctx, -1);
    }
    ok = ok && EVP_DigestVerify(ctx.get(), sig.data(), sig.size(), reinterpret_cast<const unsigned char*>(data.data()),
                                data.size()) == 1;
    ERR_clear_error();
    return ok;
}

// The RSA and EC keys are generated once per suite and shared by every test. Each test wraps them
// in its own SoftKey.
class SigningBridgeTest : public PkiTest::LoggingTest {
protected:
    static void SetUpTestSuite()
    {
        // release hands ownership to the raw statics, which are freed in TearDownTestSuite.
        rsa = PkiTest::MakeRsaKey(2048).release();
        ec = PkiTest::MakeEcKey("P-256").release();
    }
    static void TearDownTestSuite()
    {
        EVP_PKEY_free(rsa);
        EVP_PKEY_free(ec);
    }
    void SetUp() override
    {
        LoggingTest::SetUp();
        AttachHost();
        ASSERT_EQ(1, InstallRsaPkeyMethod());
    }

    // A provider key: the public half with the bridge's callback and the
    // IPrivateKey in ex-data slot 0, as the private-key base binds it.
    std::unique_ptr<JexCrypt2Lib::CryptKeyRSA> RsaCallbackKey(SoftKey& soft)
    {
        auto pub = PkiTest::PublicOnly(soft.Key());
        auto key = std::make_unique<JexCrypt2Lib::CryptKeyRSA>(pub.get());
        // `soft` is passed as callback context and must outlive the returned key, which holds only
        // the public half.
        key->SetPrivateKeyCallback(RSAPrivateEncryptCallback, &soft);
        EXPECT_TRUE(BindKeyToBridge(key->GetEvpPkey()));
        return key;
    }
    std::unique_ptr<JexCrypt2Lib::CryptKeyEC> EcCallbackKey(SoftKey& soft)
    {
        auto pub = PkiTest::PublicOnly(soft.Key());
        auto key = std::make_unique<JexCrypt2Lib::CryptKeyEC>(pub.get());
        key->SetPrivateKeyCallback(ECDSASignCallback, &soft);
        EXPECT_TRUE(BindKeyToBridge(key->GetEvpPkey()));
        return key;
    }

    static EVP_PKEY* rsa;
    static EVP_PKEY* ec;
};

EVP_PKEY* SigningBridgeTest::rsa = nullptr;
EVP_PKEY* SigningBridgeTest::ec = nullptr;

}  // namespace

TEST_F(SigningBridgeTest, ProviderSignaturesVerifyWithOpenSSL)
{
    SoftKey soft(rsa);
    auto key = RsaCallbackKey(soft);
    const std::string data = "to be signed";

    struct Case {
        const char* what;
        SignOptions options;
        std::string hash;
        int padding;
    } cases[] = {
        {"PKCS#1 SHA-256", {EVP_sha256(), RSA_PKCS1_PADDING, -1, nullptr}, "Sha256", 1},
        {"PKCS#1 SHA-1", {EVP_sha1(), RSA_PKCS1_PADDING, -1, nullptr}, "Sha1", 1},
        {"PSS SHA-256", {EVP_sha256(), RSA_PKCS1_PSS_PADDING, -1, nullptr}, "Sha256", 6},
        {"PSS SHA-512", {EVP_sha512(), RSA_PKCS1_PSS_PADDING, -1, EVP_sha512()}, "Sha512", 6},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // The counter is reset per case so that each signing can be shown to reach the provider
        // exactly once.
        soft.calls = 0;
        bool ok = false;
        const auto sig = Sign(key->GetEvpPkey(), data, c.options, ok);
        ASSERT_TRUE(ok);
        EXPECT_EQ(1, soft.calls);
        EXPECT_EQ(c.hash, soft.lastHash);
        EXPECT_EQ(c.padding, soft.lastPadding);
        // Verifying with the plain software key shows the bridged signature matches the requested
        // digest and padding.
        EXPECT_TRUE(Verify(rsa, data, sig, c.options));
    }
}

TEST_F(SigningBridgeTest, RefusedPssParametersAndShortSignatures)
{
    SoftKey soft(rsa);
    auto key = RsaCallbackKey(soft);
    struct Case {
        const char* what;
        SignOptions options;
        bool shortSignature;
        const wchar_t* logged;
    } cases[] = {
        {"salt 20", {EVP_sha256(), RSA_PKCS1_PSS_PADDING, 20, nullptr}, false, L"invalid salt length"},
        {"MGF1 SHA-1", {EVP_sha256(), RSA_PKCS1_PSS_PADDING, -1, EVP_sha1()}, false, L"Unknown MGF1 digest"},
        {"SHA-224 has no hash name", {EVP_sha224(), RSA_PKCS1_PADDING, -1, nullptr}, false, L"Unsupported hash"},
        {"short PKCS#1", {EVP_sha256(), RSA_PKCS1_PADDING, -1, nullptr}, true, L"Wrong length of the signature"},
        {"short PSS", {EVP_sha256(), RSA_PKCS1_PSS_PADDING, -1, nullptr}, true, L"Wrong length of the signature"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        PkiTest::Host::Get().Reset();
        // dropLastByte makes the SoftKey return a signature one byte short, which the bridge must
        // refuse.
        soft.dropLastByte = c.shortSignature;
        // ok starts true, so the EXPECT_FALSE below proves Sign itself reported the failure.
        bool ok = true;
        Sign(key->GetEvpPkey(), "data", c.options, ok);
        EXPECT_FALSE(ok);
        EXPECT_TRUE(HasLineContaining(2, c.logged));
    }
}

TEST_F(SigningBridgeTest, EcdsaSignatureBecomesEcdsaSig)
{
    SoftKey soft(ec);
    auto key = EcCallbackKey(soft);
    bool ok = false;
    const auto sig = Sign(key->GetEvpPkey(), "ec data", {}, ok);
    ASSERT_TRUE(ok);
    // For ECDSA the callback receives no hash name and padding -1.
    EXPECT_EQ("", soft.lastHash);
    EXPECT_EQ(-1, soft.lastPadding);
    EXPECT_TRUE(Verify(ec, "ec data", sig, {}));

    soft.dropLastByte = true;  // 63 bytes
    Sign(key->GetEvpPkey(), "ec data", {}, ok);
    EXPECT_FALSE(ok);
    EXPECT_TRUE(HasLineContaining(2, L"Signature size is wrong"));
}

TEST_F(SigningBridgeTest, SoftwareKeysStillSignCertificatesAndRequests)
{
    // A self-signed certificate and a request with the plain software key...
    ossl::X509Ptr cert(X509_new());
    X509_set_version(cert.get(), 2);
    ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), 1);
    X509_NAME_add_entry_by_txt(X509_get_subject_name(cert.get()), "CN", MBSTRING_ASC,
                               reinterpret_cast<const unsigned char*>("soft"), -1, -1, 0);
    X509_set_issuer_name(cert.get(), X509_get_subject_name(cert.get()));
    X509_gmtime_adj(X509_getm_notBefore(cert.get()), 0);
    X509_gmtime_adj(X509_getm_notAfter(cert.get()), 3600);
    X509_set_pubkey(cert.get(), rsa);
    // A plain software key still signs through OpenSSL's own path after SetUp installed the
    // bridge's RSA key method.
    ASSERT_GT(X509_sign(cert.get(), rsa, EVP_sha256()), 0);
    EXPECT_EQ(1, X509_verify(cert.get(), rsa));

    // ...and a request signed through the bridge, in the same process.
    SoftKey soft(rsa);
    auto key = RsaCallbackKey(soft);
    ossl::X509ReqPtr req(X509_REQ_new());
    X509_REQ_set_pubkey(req.get(), key->GetEvpPkey());
    // The request's only private operation goes through the callback, once, and the result
    // verifies with the software key.
    ASSERT_GT(X509_REQ_sign(req.get(), key->GetEvpPkey(), EVP_sha256()), 0);
    EXPECT_EQ(1, soft.calls);
    EXPECT_EQ(1, X509_REQ_verify(req.get(), rsa));
}

TEST_F(SigningBridgeTest, KeyWithoutIPrivateKeyAndErrorLibrary)
{
    SoftKey soft(rsa);
    auto pub = PkiTest::PublicOnly(rsa);
    JexCrypt2Lib::CryptKeyRSA key(pub.get());
    // A null callback context must fail with a logged error.
    key.SetPrivateKeyCallback(RSAPrivateEncryptCallback, nullptr);
    ASSERT_TRUE(BindKeyToBridge(key.GetEvpPkey()));
    bool ok = true;
    Sign(key.GetEvpPkey(), "data", {}, ok);
    EXPECT_FALSE(ok);
    EXPECT_TRUE(HasLineContaining(2, L"Missing IPrivateKey context."));

    // Library 128 belongs to provider failures: nobody else gets it.
    EXPECT_TRUE(IsProviderErrorLibraryReserved());
    // The next free library number lies above the reserved one, so OpenSSL will not hand it out
    // again.
    EXPECT_GT(ERR_get_next_error_library(), kProviderErrorLibrary);
}
