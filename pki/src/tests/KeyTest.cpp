// The private key base: flags, the key-origin attributes, the Czech eID
// attribute through the card's module, private-key export, certificate
// import with its clean-up rule, and the signing key object.
#include <dlfcn.h>
#include <sys/stat.h>

#include <fstream>

#include <openssl/pem.h>

#include "crypt/src/x509/CryptKey.h"
#include "openssl_ext/src/jex_attr.h"
#include "pki/src/Key/IPrivateKey.h"
#include "pki/src/framework/DuzERA2Exception.h"
#include "pki/src/framework/GlobalOpts.h"
#include "pki/src/internal/SigningBridge.h"
#include "pki/src/tests/BridgeTestKeys.h"
#include "pki/src/tests/LoggingTest.h"

using namespace DuzERA2Lib;
using PkiTest::SoftKey;

namespace {

class KeyTest : public PkiTest::LoggingTest {
protected:
    void SetUp() override
    {
        LoggingTest::SetUp();
        AttachHost();
    }
    template <class F>
    static int CodeOf(F&& f, std::wstring* message = nullptr)
    {
        try {
            f();
        } catch (const DuzERA2Exception& e) {
            if (message)
                *message = e.GetMessage();
            return e.GetErrorNumber();
        }
        return 0;
    }
};

std::vector<unsigned char> Proof(std::size_t size, unsigned version)
{
    std::vector<unsigned char> proof(size);
    for (std::size_t i = 0; i < size; ++i)
        proof[i] = static_cast<unsigned char>(i * 7 + 1);
    if (size >= 2) {
        proof[0] = static_cast<unsigned char>(version >> 8);
        proof[1] = static_cast<unsigned char>(version & 0xFF);
    }
    return proof;
}

}  // namespace

TEST_F(KeyTest, FlagsAreStoredAndMatched)
{
    auto rsa = PkiTest::MakeRsaKey(1024);
    SoftKey key(rsa.get());
    const struct {
        unsigned given;
        unsigned stored;
    } cases[] = {{0x4, 0x1}, {0x5, 0x1}, {0x8, 0x8}, {0x26, 0x23}, {0x0, 0x0}};
    for (const auto& c : cases) {
        key.SetKeyFlags(c.given);
        EXPECT_EQ(c.stored, key.GetKeyFlags()) << c.given;
    }
    key.SetKeyFlags(0x3);
    EXPECT_TRUE(key.MatchesKeyFlags(0x1));
    EXPECT_TRUE(key.IsSignature());
    EXPECT_TRUE(key.IsKeyExchange());
    key.SetKeyFlags(0x2);
    EXPECT_FALSE(key.MatchesKeyFlags(0x1));
    EXPECT_TRUE(key.MatchesNameAndFlags(L"soft", 0x2));
    EXPECT_FALSE(key.MatchesNameAndFlags(L"Soft", 0x2));
}

TEST_F(KeyTest, ContainerNameComesFromTheFullName)
{
    auto rsa = PkiTest::MakeRsaKey(1024);
    SoftKey onCard(rsa.get(), L"\\\\.\\Reader 1\\container-7");
    EXPECT_EQ(L"container-7", onCard.GetName());
    EXPECT_EQ(L"container-7", onCard.GetNameCopy());
    SoftKey plain(rsa.get(), L"plain");
    EXPECT_EQ(L"plain", plain.GetName());
}

TEST_F(KeyTest, SmartCardInfoAttributeFromTheKeyOriginProof)
{
    const struct {
        std::size_t size;
        unsigned version;
        const char* oid;  // null: refused with 212
    } cases[] = {
        {58, 0x2A01, "1.3.6.1.4.1.51871.4.1"}, {58, 0x2A02, nullptr},
        {60, 0x2A02, "1.3.6.1.4.1.51871.4.8"}, {44, 0x2A03, "1.3.6.1.4.1.51871.4.10"},
        {43, 0x2A02, nullptr},                 {60, 0x2A01, nullptr},
        {0, 0, nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.size) + " bytes, version " + std::to_string(c.version));
        std::string oid;
        std::vector<unsigned char> value;
        std::wstring message;
        const int code = CodeOf([&] { IPrivateKey::MakeSmartCardInfoAttribute(Proof(c.size, c.version), oid, value); },
                                &message);
        if (!c.oid) {
            EXPECT_EQ(212, code);
            EXPECT_EQ(L"GetAttributeSmartCardInfo::Wrong card version!", message);
            continue;
        }
        ASSERT_EQ(0, code);
        EXPECT_EQ(c.oid, oid);
        const std::vector<unsigned char> proof = Proof(c.size, c.version);
        const unsigned char* p = value.data();
        if (c.size == 58) {
            JEX_SMART_CARD_INFO* info = d2i_JEX_SMART_CARD_INFO(nullptr, &p, static_cast<long>(value.size()));
            ASSERT_NE(nullptr, info);
            EXPECT_EQ(std::vector<unsigned char>(proof.begin() + 2, proof.begin() + 18),
                      std::vector<unsigned char>(info->cardNumber->data, info->cardNumber->data + info->cardNumber->length));
            EXPECT_EQ(40, info->encryptedData->length);
            JEX_SMART_CARD_INFO_free(info);
        } else {
            JEX_SMART_CARD_INFO_QSCD* info = d2i_JEX_SMART_CARD_INFO_QSCD(nullptr, &p, static_cast<long>(value.size()));
            ASSERT_NE(nullptr, info);
            EXPECT_EQ(static_cast<long>(c.version), ASN1_INTEGER_get(info->formatVersion));
            EXPECT_EQ(static_cast<long>(proof[26]), ASN1_INTEGER_get(info->cardApplication));
            EXPECT_EQ(static_cast<int>(c.size - 43), info->cryptogram->length);
            JEX_SMART_CARD_INFO_QSCD_free(info);
        }
    }
}

TEST_F(KeyTest, QscdCardNameEndsAtItsFirstNul)
{
    std::vector<unsigned char> proof = Proof(50, 0x2A02);
    const char name[] = "Jex Card";
    std::copy(name, name + sizeof name, proof.begin() + 2);  // with its NUL
    std::string oid;
    std::vector<unsigned char> value;
    IPrivateKey::MakeSmartCardInfoAttribute(proof, oid, value);
    const unsigned char* p = value.data();
    JEX_SMART_CARD_INFO_QSCD* info = d2i_JEX_SMART_CARD_INFO_QSCD(nullptr, &p, static_cast<long>(value.size()));
    ASSERT_NE(nullptr, info);
    EXPECT_EQ("Jex Card", std::string(reinterpret_cast<const char*>(info->cardName->data),
                                      static_cast<std::size_t>(info->cardName->length)));
    JEX_SMART_CARD_INFO_QSCD_free(info);
}

TEST_F(KeyTest, CzechEidAttributeNeedsTheLoadedCardModule)
{
    auto ec = PkiTest::MakeEcKey();
    SoftKey key(ec.get());
    std::string oid;
    std::vector<unsigned char> value;
    std::wstring message;

    // Not loaded: the library never loads it itself.
    EXPECT_EQ(212, CodeOf([&] { key.GetAttribute_eOPCardKOVData(oid, value); }, &message));
    EXPECT_EQ(L"GetModuleHandle(EOPV2_MINIDRIVER) == NULL", message);

    void* module = dlopen(JEX_EOP_STUB_MODULE, RTLD_NOW);
    ASSERT_NE(nullptr, module) << dlerror();
    ASSERT_EQ(0, CodeOf([&] { key.GetAttribute_eOPCardKOVData(oid, value); }));
    EXPECT_EQ("1.2.203.7064.1.1.12.20180406", oid);
    std::vector<unsigned char> blob;
    ASSERT_TRUE(key.ExportPublicKeyBlob(blob));
    std::vector<unsigned char> expected = {'K', 'O', 'V'};
    expected.insert(expected.end(), blob.rbegin(), blob.rend());
    EXPECT_EQ(expected, value);

    key.Store().publicBlob = false;
    EXPECT_EQ(213, CodeOf([&] { key.GetAttribute_eOPCardKOVData(oid, value); }));
    dlclose(module);
}

TEST_F(KeyTest, PrivateKeyExportParsesBackWithOpenSSL)
{
    std::vector<ossl::EvpPkeyPtr> keys;
    keys.push_back(PkiTest::MakeRsaKey(1024));
    keys.push_back(PkiTest::MakeEcKey("P-384"));
    for (const auto& made : keys) {
        SoftKey key(made.get());
        const std::string pem = key.ExportPrivateKeyPEM();
        const char* label = EVP_PKEY_get_base_id(made.get()) == EVP_PKEY_RSA ? "RSA PRIVATE KEY" : "EC PRIVATE KEY";
        EXPECT_EQ(0u, pem.find(std::string("-----BEGIN ") + label + "-----\n"));
        EXPECT_EQ(std::string("-----END ") + label + "-----", pem.substr(pem.rfind("-----END")));
        BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
        EVP_PKEY* back = PEM_read_bio_PrivateKey(bio, nullptr, nullptr, nullptr);
        BIO_free(bio);
        ASSERT_NE(nullptr, back) << label;
        EXPECT_EQ(1, EVP_PKEY_eq(back, made.get()));
        EVP_PKEY_free(back);
    }
}

TEST_F(KeyTest, PrivateKeyExportRefusalsAndUnknownAlgorithm)
{
    auto rsa = PkiTest::MakeRsaKey(1024);
    SoftKey key(rsa.get());
    key.Store().exportRefused = true;
    EXPECT_EQ(224, CodeOf([&] { key.ExportPrivateKeyDER(); }));
    EXPECT_TRUE(PkiTest::Host::Get().Has(4, L"The user refused the export."));

    SoftKey unknown(rsa.get());
    unknown.SetAlgorithm(IPrivateKey::AlgNone);
    EXPECT_EQ("", unknown.ExportPrivateKeyPEM());
}

TEST_F(KeyTest, PrivateKeyFileIsOwnerOnlyAndNeverLogged)
{
    auto rsa = PkiTest::MakeRsaKey(1024);
    SoftKey key(rsa.get());
    const std::string path = (root.path / "key.pem").string();
    key.ExportPrivateKeyPEMToFile(path);

    struct stat st {};
    ASSERT_EQ(0, stat(path.c_str(), &st));
    EXPECT_EQ(0600u, st.st_mode & 0777u);
    std::ifstream in(path);
    const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    ASSERT_NE(std::string::npos, text.find("-----BEGIN RSA PRIVATE KEY-----"));
    // No part of the key text reaches the log.
    const std::string body = text.substr(32, 40);
    for (const auto& line : PkiTest::Host::Get().Lines())
        EXPECT_EQ(std::wstring::npos, line.text.find(std::wstring(body.begin(), body.end())));
}

TEST_F(KeyTest, CertificateImportCleansUpOnlyWhenSomethingWasDeleted)
{
    auto rsa = PkiTest::MakeRsaKey(1024);
    SoftKey key(rsa.get());
    const std::vector<unsigned char> der = {0x30, 0x00};

    // Card full and nothing deleted: the first 229 again, no second attempt.
    key.Store().importErrors = {229};
    EXPECT_EQ(229, CodeOf([&] { key.ImportCertificate(der); }));
    EXPECT_EQ(1, key.Store().importCalls);

    // Other errors pass through unchanged.
    key.Store().importErrors = {221};
    EXPECT_EQ(221, CodeOf([&] { key.ImportCertificate(der); }));
}

TEST_F(KeyTest, ImportedCertificateIsSeenAtOnce)
{
    auto rsa = PkiTest::MakeRsaKey(1024);
    SoftKey key(rsa.get());
    EXPECT_FALSE(key.HasCorrespondingCert());
    key.ImportCertificate({0x30, 0x03, 0x02, 0x01, 0x01});
    EXPECT_TRUE(key.HasCorrespondingCert());
}

TEST_F(KeyTest, UnsupportedOperationsOfTheBase)
{
    auto rsa = PkiTest::MakeRsaKey(1024);
    SoftKey key(rsa.get());
    std::wstring message;
    EXPECT_EQ(210, CodeOf([&] { key.ExportRequest(); }, &message));
    EXPECT_EQ(L"This function is not supported by this provider.", message);
    EXPECT_EQ(210, CodeOf([&] { key.DeleteRequest(); }));
    EXPECT_EQ(210, CodeOf([&] { key.SetAsDefaultContainer(); }));
}

TEST_F(KeyTest, CryptKeySignsThroughTheKey)
{
    ASSERT_EQ(1, InstallRsaPkeyMethod());
    std::vector<ossl::EvpPkeyPtr> keys;
    keys.push_back(PkiTest::MakeRsaKey(1024));
    keys.push_back(PkiTest::MakeEcKey());
    for (const auto& made : keys) {
        SoftKey key(made.get());
        std::unique_ptr<JexCrypt2Lib::CryptKey> crypt = key.CreateCryptKey();
        const unsigned char data[] = "renewal";
        ossl::EvpMdCtxPtr ctx(EVP_MD_CTX_new());
        ASSERT_EQ(1, EVP_DigestSignInit(ctx.get(), nullptr, EVP_sha256(), nullptr, crypt->GetEvpPkey()));
        size_t length = 0;
        ASSERT_EQ(1, EVP_DigestSign(ctx.get(), nullptr, &length, data, sizeof data));
        std::vector<unsigned char> sig(length);
        ASSERT_EQ(1, EVP_DigestSign(ctx.get(), sig.data(), &length, data, sizeof data));
        sig.resize(length);
        EXPECT_EQ(1, key.calls);
        ossl::EvpMdCtxPtr vctx(EVP_MD_CTX_new());
        ASSERT_EQ(1, EVP_DigestVerifyInit(vctx.get(), nullptr, EVP_sha256(), nullptr, made.get()));
        EXPECT_EQ(1, EVP_DigestVerify(vctx.get(), sig.data(), sig.size(), data, sizeof data));
    }
}

TEST_F(KeyTest, CryptKeyOfAnotherKeyTypeIsRefused)
{
    ossl::EvpPkeyPtr ed(EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519"));
    auto rsa = PkiTest::MakeRsaKey(1024);
    struct EdKey : SoftKey {
        EdKey(EVP_PKEY* rsaKey, EVP_PKEY* edKey) : SoftKey(rsaKey), ed(edKey) { }
        ossl::EvpPkeyPtr GetPublicEVP_PKEY() override { return PkiTest::PublicOnly(ed); }
        EVP_PKEY* ed;
    } key(rsa.get(), ed.get());
    std::wstring message;
    EXPECT_EQ(102, CodeOf([&] { key.CreateCryptKey(); }, &message));
    EXPECT_EQ(L"Unknown key supplied.", message);
}
