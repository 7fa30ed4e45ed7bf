// The CNG provider over the layer's key storage providers: generation with
// the flag rules, signatures through the signing bridge checked by OpenSSL,
// blob imports of keys whose numbers have leading zero bytes, the policy
// and usage tables, key lookup, certificates and stores.
#include <openssl/core_names.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>

#include <gtest/gtest.h>

#include "crypt/src/x509/CryptKey.h"
#include "pki/src/CNG/CNGApi.h"
#include "pki/src/CNG/PrivateKeyCNG.h"
#include "pki/src/CNG/ProviderCNG.h"
#include "pki/src/CNG/UnfinishedKey.h"
#include "pki/src/framework/DuzERA2Exception.h"
#include "pki/src/framework/GlobalOpts.h"
#include "pki/src/internal/SigningBridge.h"
#include "pki/src/tests/BridgeTestKeys.h"
#include "pki/src/tests/LoggingTest.h"
#include "platform/win_scard.h"
#include "platform/win_testhooks.h"

using namespace DuzERA2Lib;

namespace {

// Names of the layer's key storage providers. The card provider is reached through the virtual
// reader named below.
const wchar_t kSoft[] = L"Microsoft Software Key Storage Provider";
const wchar_t kCard[] = L"Microsoft Smart Card Key Storage Provider";
const wchar_t kReader[] = L"Jex Virtual Reader 0";
// Named-curve OIDs for P-256, P-384 and P-521.
const std::string kP256 = "1.2.840.10045.3.1.7";
const std::string kP384 = "1.3.132.0.34";
const std::string kP521 = "1.3.132.0.35";

// Returns the DuzERA2Exception's number, or 0 if f does not throw. The message is copied out on
// request.
template <class F>
int ErrorOf(F f, std::wstring* message = nullptr)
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

// Signs data with OpenSSL and sets the padding only for RSA keys, so EC callers can pass 0. On any
// failure it returns an empty vector. The error queue is cleared so that later OpenSSL calls see
// no stale errors.
std::vector<unsigned char> DigestSign(EVP_PKEY* key, const EVP_MD* md, int padding, const std::string& data)
{
    ossl::EvpMdCtxPtr ctx(EVP_MD_CTX_new());
    EVP_PKEY_CTX* pctx = nullptr;
    bool ok = EVP_DigestSignInit(ctx.get(), &pctx, md, nullptr, key) == 1;
    if (ok && EVP_PKEY_get_base_id(key) == EVP_PKEY_RSA) {
        ok = EVP_PKEY_CTX_set_rsa_padding(pctx, padding) == 1;
        // The signers of the library ask for salt = digest length.
        if (ok && padding == RSA_PKCS1_PSS_PADDING)
            ok = EVP_PKEY_CTX_set_rsa_pss_saltlen(pctx, -1) == 1;
    }
    std::size_t length = 0;
    std::vector<unsigned char> sig;
    const auto* bytes = reinterpret_cast<const unsigned char*>(data.data());
    // The first call only reports the maximum size. The second call signs, and the vector is cut
    // to the real length, which can be shorter for ECDSA.
    if (ok && EVP_DigestSign(ctx.get(), nullptr, &length, bytes, data.size()) == 1) {
        sig.resize(length);
        if (EVP_DigestSign(ctx.get(), sig.data(), &length, bytes, data.size()) == 1)
            sig.resize(length);
        else
            sig.clear();
    }
    ERR_clear_error();
    return sig;
}

// Salt length fixed to the digest length: a signature with any other salt fails.
bool DigestVerify(EVP_PKEY* key, const EVP_MD* md, int padding, const std::string& data,
                  const std::vector<unsigned char>& sig)
{
    ossl::EvpMdCtxPtr ctx(EVP_MD_CTX_new());
    EVP_PKEY_CTX* pctx = nullptr;
    bool ok = EVP_DigestVerifyInit(ctx.get(), &pctx, md, nullptr, key) == 1;
    if (ok && EVP_PKEY_get_base_id(key) == EVP_PKEY_RSA) {
        ok = EVP_PKEY_CTX_set_rsa_padding(pctx, padding) == 1;
        if (ok && padding == RSA_PKCS1_PSS_PADDING)
            ok = EVP_PKEY_CTX_set_rsa_pss_saltlen(pctx, EVP_MD_get_size(md)) == 1;
    }
    ok = ok && EVP_DigestVerify(ctx.get(), sig.data(), sig.size(), reinterpret_cast<const unsigned char*>(data.data()),
                                data.size()) == 1;
    ERR_clear_error();
    return ok;
}

// Returns null if the key has no such parameter. The BIGNUM is owned by the returned pointer.
ossl::BignumPtr Param(EVP_PKEY* key, const char* name)
{
    BIGNUM* bn = nullptr;
    EVP_PKEY_get_bn_param(key, name, &bn);
    return ossl::BignumPtr(bn);
}

// BN_num_bytes counts no leading zero bytes. A 31-byte value in a 32-byte field therefore counts
// as shorter, so an import has to pad it.
bool ShorterThan(EVP_PKEY* key, const char* name, int bytes)
{
    auto bn = Param(key, name);
    return BN_num_bytes(bn.get()) < bytes;
}

class CngProviderTest : public PkiTest::LoggingTest {
protected:
    // The hooks and the journal are reset for each test. Flags and the silent option are saved
    // because tests change them and TearDown puts them back.
    void SetUp() override
    {
        LoggingTest::SetUp();
        AttachHost();
        win::testhooks::Reset();
        win::testhooks::SetJournalOn(true);  // these tests read the call journal
        ASSERT_EQ(1, InstallRsaPkeyMethod());
        savedFlags_ = GlobalOpts::Instance().flags;
        savedSilent_ = GlobalOpts::Instance().silent;
        // Private export without the question dialog.
        GlobalOpts::Instance().flags = GlobalOpts::FlagNoExportQuestion | GlobalOpts::FlagNoChooseCardDialog;
    }
    void TearDown() override
    {
        GlobalOpts::Instance().flags = savedFlags_;
        GlobalOpts::Instance().silent = savedSilent_;
        win::testhooks::Reset();
        LoggingTest::TearDown();
    }
    // Adds the virtual reader and inserts a card with fixed bytes. Card-provider tests need this
    // before they create keys.
    void InsertCard()
    {
        ASSERT_EQ(win::JexAddVirtualReader(kReader), 0);
        ASSERT_EQ(win::JexInsertVirtualCard(kReader, {0x3B, 0x02, 0x14, 0x50}), 0);
    }
    // True if any host log line at this level contains part.
    static bool Logged(int level, const std::wstring& part)
    {
        for (const auto& line : PkiTest::Host::Get().Lines())
            if (line.level == level && line.text.find(part) != std::wstring::npos)
                return true;
        return false;
    }
    // Journal entries for one function, in call order. Tests use them to check flags, parameters
    // and property names.
    std::vector<win::testhooks::JournalEntry> Calls(const std::string& function)
    {
        std::vector<win::testhooks::JournalEntry> out;
        for (const auto& e : win::testhooks::Journal())
            if (e.function == function)
                out.push_back(e);
        return out;
    }

    std::uint32_t savedFlags_ = 0;
    bool savedSilent_ = false;
};

// ---- tables ----

TEST_F(CngProviderTest, PolicyTableOfTheKeyUnderConstruction)
{
    // Each row gives a set of creation flags and the export policy, key usage and UI policy that
    // UnfinishedKey derives from them.
    struct Case {
        unsigned flags;
        win::DWORD exportPolicy, usage, ui;
    } cases[] = {
        {0x20 | 0x400, 3, 0, 0}, {0x20, 1, 0, 0},     {0x2, 0, 3, 0},      {0x1, 0, 2, 0},
        {0x800, 0, 4, 0},        {0x1002, 0, 0xFFFFFF, 0}, {0x4, 0, 0, 0}, {0x8, 0, 2, 0},
        {0x10, 0, 2, 0},         {0x40 | 0x80, 0, 0, 3},   {0x40, 0, 0, 2}, {0x80, 0, 0, 1},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(UnfinishedKey::ExportPolicyFor(c.flags), c.exportPolicy) << std::hex << c.flags;
        EXPECT_EQ(UnfinishedKey::KeyUsageFor(c.flags), c.usage) << std::hex << c.flags;
        EXPECT_EQ(UnfinishedKey::UiPolicyFlagsFor(c.flags), c.ui) << std::hex << c.flags;
    }
    // Only 0x2000 adds a finalisation flag. Flags that do not contain it give 0.
    EXPECT_EQ(UnfinishedKey::FinalizeFlagsFor(0x2000), 0x200u);
    EXPECT_EQ(UnfinishedKey::FinalizeFlagsFor(0x1), 0u);
    GlobalOpts::Instance().silent = true;
    // With silent set, one more bit is added: 0x200 becomes 0x240.
    EXPECT_EQ(UnfinishedKey::FinalizeFlagsFor(0x2000), 0x240u);
    EXPECT_EQ(ProviderCNG::CreationFlagsFor(0x100 | 0x200), 0xA0u);
    EXPECT_EQ(ProviderCNG::CreationFlagsFor(0x1), 0u);
}

TEST_F(CngProviderTest, UsageAndHashNameTables)
{
    struct Case {
        win::DWORD usage;
        unsigned flags;
    } cases[] = {{0x2, 0x1}, {0x1, 0x2}, {0x3, 0x2}, {0x4, 0x802}, {0x6, 0x802}, {0x5, 0x802}, {0xFFFFFF, 0x1802}};
    // Each usage value maps to the key flags that a key opened with that usage reports.
    for (const auto& c : cases)
        EXPECT_EQ(PrivateKeyCNG::KeyFlagsFromUsage(c.usage), c.flags) << std::hex << c.usage;

    EXPECT_EQ(PrivateKeyCNG::HashAlgorithmName("Sha256"), L"SHA256");
    EXPECT_EQ(PrivateKeyCNG::HashAlgorithmName("md5"), L"MD5");
    std::wstring message;
    // Only the listed names are mapped, so "sha224" is rejected with 101.
    EXPECT_EQ(ErrorOf([] { PrivateKeyCNG::HashAlgorithmName("sha224"); }, &message), 101);
    EXPECT_EQ(message, L"PrivateKeyCNG::SignData wrong hash algorithm!");
}

// ---- provider access ----

TEST_F(CngProviderTest, ProviderAccessErrorsVersionAndProbe)
{
    std::wstring message;
    EXPECT_EQ(ErrorOf([] { CNGApi api(L"Microsoft Platform Crypto Provider"); }, &message), 201);
    EXPECT_EQ(message, L"Provider creation failed! - Microsoft Platform Crypto Provider");

    CNGApi api(kSoft);
    win::testhooks::ClearJournal();
    // Algorithm type 0 is refused before any call into NCrypt, so the journal stays empty.
    EXPECT_EQ(ErrorOf([&] {
                  win::NCryptAlgorithmName* list = nullptr;
                  api.EnumAlgorithms(0, &list, 0);
              },
                      &message),
              203);
    EXPECT_EQ(message, L"LoadAlgorithmsInfo wrong AlgType: 0");
    EXPECT_TRUE(Calls("NCryptEnumAlgorithms").empty());

    auto settings = *win::testhooks::FindStorageProvider(kSoft);
    // The version packs major << 16 | minor, so (1 << 16) | 3 reads as "1.3".
    settings.version = (1u << 16) | 3u;
    win::testhooks::SetStorageProvider(settings);
    EXPECT_EQ(CNGApi(kSoft).GetVersion(), L"1.3");

    // A missing key fails in the silent probe, before any prompt.
    win::testhooks::ClearJournal();
    EXPECT_EQ(ErrorOf([&] { api.OpenKey(L"missing", 0, 0); }), 208);
    auto opens = Calls("NCryptOpenKey");
    ASSERT_EQ(opens.size(), 1u);
    EXPECT_EQ(opens[0].flags, win::NCRYPT_SILENT_FLAG);

    // A full card and an existing name.
    win::testhooks::InjectFault("NCryptCreatePersistedKey", win::SCARD_E_WRITE_TOO_MANY);
    EXPECT_EQ(ErrorOf([&] { api.CreatePersistedKey(L"k", L"RSA", 0, 0); }), 229);
    EXPECT_TRUE(Logged(2, L"not enought free space on card"));
    // After the fault the same name can be created. Once it is finalised, a second create with
    // that name fails with 208 and carries NTE_EXISTS as its system error.
    UnfinishedKey made = api.CreatePersistedKey(L"k", L"ECDSA_P256", 0, 0);
    made.FinalizeKey(0x1);
    win::DWORD status = 0;
    try {
        api.CreatePersistedKey(L"k", L"ECDSA_P256", 0, 0);
    } catch (const DuzERA2Exception& e) {
        EXPECT_EQ(e.GetErrorNumber(), 208);
        status = e.GetSystemError();
    }
    EXPECT_EQ(status, win::NTE_EXISTS);
}

TEST_F(CngProviderTest, CardKeysEnumerateOncePerNameAndProbePassesForPinKeys)
{
    InsertCard();
    auto settings = *win::testhooks::FindStorageProvider(kCard);
    settings.keysNeedPin = true;
    win::testhooks::SetStorageProvider(settings);
    CNGApi api(kCard);
    // Two keys share the container "Cont", one with legacy spec 1 and one with spec 2. EnumKeys
    // lists each name once, while EnumKeyInfos returns one entry per key, in creation order.
    api.CreatePersistedKey(L"Cont", L"RSA", 1, 0).FinalizeKey(0x2);
    api.CreatePersistedKey(L"Cont", L"RSA", 2, 0).FinalizeKey(0x1);
    api.CreatePersistedKey(L"other", L"ECDSA_P256", 0, 0).FinalizeKey(0x1);

    EXPECT_EQ(api.EnumKeys(0), (std::vector<std::wstring>{L"Cont", L"other"}));
    auto infos = api.EnumKeyInfos(0);
    ASSERT_EQ(infos.size(), 3u);
    EXPECT_EQ(infos[0].legacyKeySpec, 1u);
    EXPECT_EQ(infos[1].legacyKeySpec, 2u);
    EXPECT_EQ(infos[2].algorithm, L"ECDSA_P256");

    // The probe answers NTE_SILENT_CONTEXT: the key is opened with its prompt.
    win::testhooks::ClearJournal();
    win::NCRYPT_KEY_HANDLE key = api.OpenKey(L"\\\\.\\Jex Virtual Reader 0\\Cont", 2, 0);
    EXPECT_NE(key, 0u);
    win::NCryptFreeObject(key);
    auto opens = Calls("NCryptOpenKey");
    // The first open is the silent probe. The second has flags 0, so the prompt is allowed, and it
    // uses the full reader path.
    ASSERT_EQ(opens.size(), 2u);
    EXPECT_EQ(opens[0].flags, win::NCRYPT_SILENT_FLAG);
    EXPECT_EQ(opens[1].flags, 0u);
    EXPECT_EQ(opens[1].container, L"\\\\.\\Jex Virtual Reader 0\\Cont");

    EXPECT_EQ(api.GetCardNumberForReader(kReader), L"Jex Virtual Reader 0");
}

// ---- generation and signing ----

TEST_F(CngProviderTest, GeneratedKeysSignThroughTheBridgeAndVerifyWithOpenSSL)
{
    ProviderCNG provider(kSoft);
    IPrivateKeyPtr rsa = provider.GenerateKeyRSA(2, 2048, L"rsa-2048", 0x1, nullptr);
    ASSERT_TRUE(rsa);
    EXPECT_EQ(rsa->GetAlgorithm(), IPrivateKey::AlgRSA);
    EXPECT_EQ(rsa->GetKeySize(), 2048);
    EXPECT_EQ(rsa->GetKeyFlags(), 0x1u);
    EXPECT_EQ(rsa->GetProviderName(), kSoft);
    EXPECT_EQ(rsa->GetProviderTypeCode(), 2);

    ossl::EvpPkeyPtr pub = rsa->GetPublicEVP_PKEY();
    auto signer = rsa->CreateCryptKey();
    // Every hash is tried with PKCS#1 v1.5 and with PSS. A 2048-bit modulus always gives a
    // 256-byte signature.
    for (const EVP_MD* md : {EVP_sha256(), EVP_sha384(), EVP_sha1()}) {
        for (int padding : {RSA_PKCS1_PADDING, RSA_PKCS1_PSS_PADDING}) {
            auto sig = DigestSign(signer->GetEvpPkey(), md, padding, "request body");
            ASSERT_EQ(sig.size(), 256u) << EVP_MD_get0_name(md) << " " << padding;
            EXPECT_TRUE(DigestVerify(pub.get(), md, padding, "request body", sig)) << EVP_MD_get0_name(md);
        }
    }

    struct Curve {
        std::string oid;
        int bits;
        const wchar_t* name;
    } curves[] = {{kP256, 256, L"ECDSA_P256"}, {kP384, 384, L"ECDSA_P384"}, {kP521, 521, L"ECDSA_P521"}};
    for (const auto& c : curves) {
        win::testhooks::ClearJournal();
        IPrivateKeyPtr ec = provider.GenerateKeyECC(2, c.oid, L"ec-" + std::to_wstring(c.bits), 0x1, nullptr);
        ASSERT_TRUE(ec) << c.bits;
        // Each generation makes one NCryptCreatePersistedKey call, whose detail names the CNG
        // algorithm for the curve.
        auto created = Calls("NCryptCreatePersistedKey");
        ASSERT_EQ(created.size(), 1u);
        EXPECT_EQ(created[0].detail, c.name);
        EXPECT_EQ(created[0].param, 0u) << "an EC key has no legacy spec";
        EXPECT_EQ(ec->GetAlgorithm(), IPrivateKey::AlgECC);
        EXPECT_EQ(ec->GetKeySize(), c.bits);
        EXPECT_EQ(ec->GetKeyFlags(), 0x1u);
        auto ecSigner = ec->CreateCryptKey();
        // Padding 0 is ignored here because DigestSign sets padding only for RSA keys.
        auto sig = DigestSign(ecSigner->GetEvpPkey(), EVP_sha256(), 0, "renewal");
        ASSERT_FALSE(sig.empty()) << c.bits;
        ossl::EvpPkeyPtr ecPub = ec->GetPublicEVP_PKEY();
        EXPECT_TRUE(DigestVerify(ecPub.get(), EVP_sha256(), 0, "renewal", sig)) << c.bits;
    }
}

TEST_F(CngProviderTest, ExchangeFlagPicksEcdhWithAllUsagesAndUnknownCurveIsRefused)
{
    ProviderCNG provider(kSoft);
    win::testhooks::ClearJournal();
    // These flags on an EC key select ECDH, set the Key Usage property to all usages (0xFFFFFF),
    // and report key flags 0x1802, as in the usage table.
    IPrivateKeyPtr ecdh = provider.GenerateKeyECC(1, kP256, L"agree", 0x2 | 0x20 | 0x400, nullptr);
    ASSERT_TRUE(ecdh);
    auto created = Calls("NCryptCreatePersistedKey");
    ASSERT_EQ(created.size(), 1u);
    EXPECT_EQ(created[0].detail, L"ECDH_P256");
    bool usageAll = false;
    for (const auto& e : Calls("NCryptSetProperty"))
        usageAll = usageAll || (e.detail == L"Key Usage" && e.param == 0xFFFFFFu);
    EXPECT_TRUE(usageAll);
    EXPECT_EQ(ecdh->GetKeyFlags(), 0x1802u);
    // An all-usages ECDH key still signs a request.
    auto signer = ecdh->CreateCryptKey();
    auto sig = DigestSign(signer->GetEvpPkey(), EVP_sha256(), 0, "x");
    ossl::EvpPkeyPtr pub = ecdh->GetPublicEVP_PKEY();
    EXPECT_TRUE(DigestVerify(pub.get(), EVP_sha256(), 0, "x", sig));
    // Its private blob is an ECDH one, which the key refuses to read.
    std::wstring message;
    EXPECT_EQ(ErrorOf([&] { ecdh->GetPrivateEVP_PKEY(); }, &message), 216);
    EXPECT_EQ(message, L"ECC magic is wrong!");

    // An OID outside the three supported curves is refused with 210, and the OID is named in the
    // message.
    EXPECT_EQ(ErrorOf([&] { provider.GenerateKeyECC(0, "1.3.132.0.10", L"k1", 0x1, nullptr); }, &message), 210);
    EXPECT_EQ(message, L"ECC algorithm curve oid 1.3.132.0.10 is not supported by this provider!");

    // The generation's property order and finalisation flags.
    win::testhooks::ClearJournal();
    provider.GenerateKeyRSA(1, 1024, L"legacy", 0x2 | 0x20 | 0x400 | 0x2000, nullptr);
    std::vector<std::wstring> props;
    for (const auto& e : Calls("NCryptSetProperty"))
        props.push_back(e.detail);
    // The properties are set in this order. Finalisation gets 0x200 from the 0x2000 flag, as in
    // the policy table.
    EXPECT_EQ(props, (std::vector<std::wstring>{L"Length", L"HWND Handle", L"Export Policy", L"Key Usage"}));
    auto fin = Calls("NCryptFinalizeKey");
    ASSERT_EQ(fin.size(), 1u);
    EXPECT_EQ(fin[0].flags, 0x200u);
}

TEST_F(CngProviderTest, SigningPaddingsAndEncryption)
{
    ProviderCNG provider(kSoft);
    IPrivateKeyPtr key = provider.GenerateKeyRSA(1, 2048, L"enc", 0x2, nullptr);
    ossl::EvpPkeyPtr pub = key->GetPublicEVP_PKEY();
    std::vector<unsigned char> digest(48, 0x5A), sig;
    win::testhooks::ClearJournal();
    // Padding 6 with "Sha384" and a 48-byte digest is signed with PSS. The journal shows the PSS
    // flag on the sign call.
    key->SignData("Sha384", 6, digest, sig);
    // PSS with salt = digest length verifies with OpenSSL's digest-length salt.
    ossl::EvpPkeyCtxPtr ctx(EVP_PKEY_CTX_new(pub.get(), nullptr));
    ASSERT_EQ(EVP_PKEY_verify_init(ctx.get()), 1);
    EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_PKCS1_PSS_PADDING);
    EVP_PKEY_CTX_set_signature_md(ctx.get(), EVP_sha384());
    EVP_PKEY_CTX_set_rsa_pss_saltlen(ctx.get(), 48);
    EXPECT_EQ(EVP_PKEY_verify(ctx.get(), sig.data(), sig.size(), digest.data(), digest.size()), 1);
    EXPECT_EQ(Calls("NCryptSignHash").back().flags, win::BCRYPT_PAD_PSS);

    std::wstring message;
    // Padding 2 is refused for signing with 102, before the hash is considered.
    EXPECT_EQ(ErrorOf([&] { key->SignData("Sha256", 2, digest, sig); }, &message), 102);
    EXPECT_EQ(message, L"PrivateKeyCNG::SignData wrong paddign type!");
    EXPECT_EQ(ErrorOf([&] { key->SignData("Sha256", 1, digest, sig); }), 101) << "48-byte digest is no SHA-256";

    const std::string secret = "session key";
    // Each padding must round-trip the secret, and only padding 4 takes a hash name. The
    // ciphertext always has the 256-byte modulus size.
    for (auto [padding, hash] : {std::pair<int, std::string>{1, ""}, {4, "Sha256"}, {2, ""}}) {
        auto cipher = key->Encrypt(secret, padding, hash);
        ASSERT_EQ(cipher.size(), 256u);
        auto plain = key->Decrypt(cipher, padding, hash);
        EXPECT_EQ(std::string(plain.begin(), plain.end()), secret) << padding;
    }
}

// ---- import ----

TEST_F(CngProviderTest, ImportedKeysWithLeadingZeroNumbersRoundTrip)
{
    ProviderCNG provider(kSoft);
    const unsigned exportable = 0x20 | 0x400;

    // An RSA key with dp, dq, qinv or d shorter than its field.
    ossl::EvpPkeyPtr rsa;
    // Up to 3000 small keys are generated until one has a CRT value or d with fewer bytes than its
    // field, so the import's zero padding is exercised.
    for (int i = 0; i < 3000 && !rsa; ++i) {
        auto k = PkiTest::MakeRsaKey(512);
        auto p = Param(k.get(), OSSL_PKEY_PARAM_RSA_FACTOR1), q = Param(k.get(), OSSL_PKEY_PARAM_RSA_FACTOR2),
             n = Param(k.get(), OSSL_PKEY_PARAM_RSA_N);
        // dp and qinv are checked against the length of p, dq against q, and d against n.
        if (ShorterThan(k.get(), OSSL_PKEY_PARAM_RSA_EXPONENT1, BN_num_bytes(p.get())) ||
            ShorterThan(k.get(), OSSL_PKEY_PARAM_RSA_EXPONENT2, BN_num_bytes(q.get())) ||
            ShorterThan(k.get(), OSSL_PKEY_PARAM_RSA_COEFFICIENT1, BN_num_bytes(p.get())) ||
            ShorterThan(k.get(), OSSL_PKEY_PARAM_RSA_D, BN_num_bytes(n.get())))
            rsa = std::move(k);
    }
    ASSERT_TRUE(rsa);
    IPrivateKeyPtr imported;
    // A JexException is turned into a test failure that shows its full description.
    try {
        imported = provider.ImportKey(rsa.get(), L"imported-rsa", 0x2 | exportable);
    } catch (const jexstd::JexException& e) {
        std::wstring text;
        FAIL() << std::string(e.GetFullDescription(text).begin(), e.GetFullDescription(text).end());
    }
    ASSERT_TRUE(imported);
    EXPECT_EQ(imported->GetAlgorithm(), IPrivateKey::AlgRSA);
    ossl::EvpPkeyPtr back = imported->GetPrivateEVP_PKEY();
    EXPECT_EQ(EVP_PKEY_eq(back.get(), rsa.get()), 1);
    // EVP_PKEY_eq compares the public parts, so d is compared as well. A missing d yields 1, which
    // fails the check.
    EXPECT_EQ(Param(back.get(), OSSL_PKEY_PARAM_RSA_D) ? BN_cmp(Param(back.get(), OSSL_PKEY_PARAM_RSA_D).get(),
                                                                Param(rsa.get(), OSSL_PKEY_PARAM_RSA_D).get())
                                                       : 1,
              0);

    // A P-256 key with x, y or d below 32 bytes, imported as a signing key.
    ossl::EvpPkeyPtr ec;
    // A P-256 value has a leading zero byte in roughly 1 of 256 keys per coordinate, so up to 5000
    // tries are made.
    for (int i = 0; i < 5000 && !ec; ++i) {
        auto k = PkiTest::MakeEcKey("P-256");
        if (ShorterThan(k.get(), OSSL_PKEY_PARAM_EC_PUB_X, 32) || ShorterThan(k.get(), OSSL_PKEY_PARAM_EC_PUB_Y, 32) ||
            ShorterThan(k.get(), OSSL_PKEY_PARAM_PRIV_KEY, 32))
            ec = std::move(k);
    }
    ASSERT_TRUE(ec);
    win::testhooks::ClearJournal();
    IPrivateKeyPtr ecKey = provider.ImportKey(ec.get(), L"imported-ec", 0x1 | exportable);
    ASSERT_TRUE(ecKey);
    EXPECT_EQ(Calls("NCryptCreatePersistedKey").at(0).detail, L"ECDSA_P256");
    ossl::EvpPkeyPtr ecBack = ecKey->GetPrivateEVP_PKEY();
    EXPECT_EQ(EVP_PKEY_eq(ecBack.get(), ec.get()), 1);
    auto signer = ecKey->CreateCryptKey();
    auto sig = DigestSign(signer->GetEvpPkey(), EVP_sha256(), 0, "imported");
    EXPECT_TRUE(DigestVerify(ec.get(), EVP_sha256(), 0, "imported", sig));

    // Without the export policy the key stays in the provider.
    IPrivateKeyPtr kept = provider.ImportKey(ec.get(), L"kept-ec", 0x1);
    // Without the export bits, reading the private key fails with 101.
    EXPECT_EQ(ErrorOf([&] { kept->GetPrivateEVP_PKEY(); }), 101);
}

// ---- lookup, loading, certificates, stores ----

TEST_F(CngProviderTest, LoadingSkipsTheProviderThatDoesNotOpenAndLookupFallsBack)
{
    ProviderList list;
    // Only two providers load. The platform provider fails to open, which is logged at level 3,
    // and it is skipped.
    ProviderCNG::LoadProviders(list);
    ASSERT_EQ(list.size(), 2u);
    EXPECT_EQ(list[0]->GetProviderName(), kSoft);
    EXPECT_EQ(list[1]->GetProviderName(), kCard);
    EXPECT_TRUE(Logged(3, L"Provider creation failed! - Microsoft Platform Crypto Provider"));

    ProviderCNG provider(kSoft);
    // An unknown container gives null rather than an exception.
    EXPECT_EQ(provider.GetKey(L"nowhere", 1), nullptr);
    provider.GenerateKeyRSA(2, 1024, L"sig", 0x1, nullptr);
    IPrivateKeyPtr found = provider.GetKey(L"sig", 2);
    ASSERT_TRUE(found);
    EXPECT_EQ(found->GetName(), L"sig");
    EXPECT_EQ(provider.EnumerateContainersImpl(), (std::vector<std::wstring>{L"sig"}));
    EXPECT_EQ(provider.GetAllKeysImpl().size(), 1u);

    // Algorithm lists: names with OID information from the table only, PSS last.
    auto signature = provider.GetSignatureAlgorithms();
    ASSERT_FALSE(signature.empty());
    EXPECT_EQ(signature.back().name, "rsassaPss");
    EXPECT_EQ(signature.front().name, "RSA");
    EXPECT_EQ(signature.front().oid, "1.2.840.113549.1.1.1");
    for (const auto& r : signature)
        EXPECT_NE(r.name, "DSA");
    // DSA has no OID in the table, so it is logged at level 5 and left out of the list.
    EXPECT_TRUE(Logged(5, L"Can not find OID to ALG: DSA"));
    auto hashes = provider.GetHashAlgorithms();
    std::vector<std::string> hashNames;
    for (const auto& r : hashes)
        hashNames.push_back(r.name);
    EXPECT_EQ(hashNames, (std::vector<std::string>{"MD5", "SHA1", "SHA256", "SHA384", "SHA512"}));
    EXPECT_TRUE(provider.IsAlgorithmSupported(kP384));
    EXPECT_EQ(provider.GetVersion(), L"1.0");
}

TEST_F(CngProviderTest, CardCertificateImportCacheAndDelete)
{
    InsertCard();
    ProviderCNG provider(kCard);
    IPrivateKeyPtr key = provider.GenerateKeyECC(2, kP256, L"carded", 0x1, nullptr);
    ASSERT_TRUE(key);
    EXPECT_FALSE(key->HasCorrespondingCert());
    // Before a certificate is imported, asking for it fails with 220.
    EXPECT_EQ(ErrorOf([&] { key->GetCorrespondingCert(); }), 220);

    // A certificate of the key, issued by another key.
    ossl::EvpPkeyPtr pub = key->GetPublicEVP_PKEY();
    auto issuer = PkiTest::MakeEcKey("P-256");
    // The certificate has no subject or issuer names. It is signed by an unrelated EC key and only
    // carries the card key's public key.
    ossl::X509Ptr x(X509_new());
    X509_set_version(x.get(), 2);
    ASN1_INTEGER_set(X509_get_serialNumber(x.get()), 1);
    X509_gmtime_adj(X509_getm_notBefore(x.get()), 0);
    X509_gmtime_adj(X509_getm_notAfter(x.get()), 86400);
    X509_set_pubkey(x.get(), pub.get());
    X509_sign(x.get(), issuer.get(), EVP_sha256());
    unsigned char* der = nullptr;
    int len = i2d_X509(x.get(), &der);
    std::vector<unsigned char> cert(der, der + len);
    OPENSSL_free(der);

    key->ImportCertificate(cert);
    // The cache was reset by the import: the key now has its certificate.
    EXPECT_TRUE(key->HasCorrespondingCert());
    EXPECT_EQ(key->GetCorrespondingCert(), cert);
    // The card already holds it: NTE_EXISTS counts as success.
    EXPECT_EQ(ErrorOf([&] { key->ImportCertificate(cert); }), 0);

    // The card's user store holds it; clone and delete.
    auto store = provider.GetUserCertStoreImpl();
    ASSERT_TRUE(store);
    EXPECT_EQ(store->EnumerateCerts().size(), 1u);
    auto clone = key->Clone();
    EXPECT_EQ(clone->GetName(), L"carded");
    EXPECT_EQ(clone->GetAlgorithm(), IPrivateKey::AlgECC);
    // Deleting through the key removes the certificate from the card, so the clone now also gets
    // 220.
    key->DeleteCorrespondingCert();
    EXPECT_EQ(ErrorOf([&] { clone->GetCorrespondingCert(); }), 220);
    // Deleting the container leaves nothing for GetKey to find.
    clone->DeleteKey();
    EXPECT_EQ(provider.GetKey(L"carded", 0), nullptr);
}

TEST_F(CngProviderTest, CardKeyWithoutExportablePublicKeyIsReopenedWithKeySpecZero)
{
    InsertCard();
    ProviderCNG provider(kCard);
    CNGApi(kCard).CreatePersistedKey(L"sig", L"RSA", 2, 0).FinalizeKey(0x1);
    // The validity check's public export fails once: 214 is logged and the
    // key comes back opened with KeySpec 0, unchecked.
    win::testhooks::InjectFault("NCryptExportKey", win::NTE_BAD_KEY_STATE, 1, kCard);
    win::testhooks::ClearJournal();
    IPrivateKeyPtr key = provider.GetKey(L"sig", 2);
    ASSERT_TRUE(key);
    EXPECT_TRUE(Logged(3, L"Key is not valid (can not export public key)."));
    auto opens = Calls("NCryptOpenKey");
    ASSERT_EQ(opens.size(), 4u);  // probe and open, twice
    // The third open belongs to the second attempt and passes KeySpec 0.
    EXPECT_EQ(opens[2].param, 0u);
    EXPECT_EQ(provider.GetKey(L"none", 2), nullptr);

    // A null card keeps the provider handle and its binding.
    win::testhooks::ClearJournal();
    CNGApi* before = &provider.Api();
    // A null card keeps the same CNGApi object and opens no new storage provider.
    provider.SetCardRaw(nullptr);
    EXPECT_EQ(&provider.Api(), before);
    EXPECT_TRUE(Calls("NCryptOpenStorageProvider").empty());
}

TEST_F(CngProviderTest, SoftwareProviderStoresFallBackToTheSystemStores)
{
    ProviderCNG provider(kSoft);
    // Without a "CA" store yet the root store is null, with a warning.
    EXPECT_EQ(provider.GetRootCertStoreImpl(), nullptr);
    // Creating the CA system store here lets the next root-store lookup succeed.
    SystemStoreWindows made(kStoreCA, false);
    auto user = provider.GetUserCertStoreImpl();
    ASSERT_TRUE(user);
    // On the software provider, both stores are system-store wrappers.
    EXPECT_NE(dynamic_cast<SystemStoreWindows*>(user.get()), nullptr);
    auto roots = provider.GetRootCertStoreImpl();
    ASSERT_TRUE(roots);
    EXPECT_NE(dynamic_cast<SystemStoreWindows*>(roots.get()), nullptr);
    // The software KSP has no card stores: the property failure is a warning.
    EXPECT_TRUE(Logged(3, L"NCryptGetProperty failed with property: 'SmartCardUserCertStore'!"));
}

}  // namespace
