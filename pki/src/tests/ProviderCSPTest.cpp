// The CryptoAPI provider, its access layer and its keys over the platform
// layer's CSPs: flag and key-spec tables checked in the call journal, card
// full and other failures injected, the maker's parameters, and the two
// roads end to end with a key in a software CSP.
#include <openssl/bn.h>
#include <openssl/cms.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>

#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "crypt/src/x509/X509Certificate.h"
#include "jexstd/JexException.h"
#include "pcsc_rig.h"
#include "pki/src/Certificates/CertificatesTools.h"
#include "pki/src/Certificates/ICertStore.h"
#include "pki/src/Certificates/ICertificate.h"
#include "pki/src/Key/Windows/CSP/PrivateKeyCSP.h"
#include "pki/src/Provider/ProviderManager.h"
#include "pki/src/Provider/Windows/CSP/CSPApi.h"
#include "pki/src/Provider/Windows/ProviderCSP.h"
#include "pki/src/RequestPkcs10.h"
#include "pki/src/framework/DuzERA2Exception.h"
#include "pki/src/framework/GlobalOpts.h"
#include "pki/src/internal/SigningBridge.h"
#include "pki/src/tests/BridgeTestKeys.h"
#include "pki/src/tests/LoggingTest.h"
#include "pki/src/tests/PkiCertKit.h"
#include "platform/win_advapi32.h"
#include "platform/win_error.h"
#include "platform/win_scard.h"
#include "platform/win_testhooks.h"
#include "testkit/JexTestKit.h"
#include "testkit/KitFiles.h"

using namespace DuzERA2Lib;
namespace hooks = win::testhooks;

namespace {

// Provider names the tests pass to ProviderCSP::Create, CSPApi and the manager; kSorvat's settings
// are rewritten through SorvatAt and in the maker's-card test.
constexpr const wchar_t* kAes = L"Microsoft Enhanced RSA and AES Cryptographic Provider";
constexpr const wchar_t* kEnhanced = L"Microsoft Enhanced Cryptographic Provider v1.0";
constexpr const wchar_t* kSorvat = L"SorvatCSP";

// Each test starts with journaling on, no loaded providers and ProviderCSP::LoadProviders as the
// only family loader. It ends by restoring the global flags, unloading the providers, clearing the
// loaders and resetting the hooks.
class CspTest : public PkiTest::LoggingTest {
protected:
    void SetUp() override
    {
        pcsc_test::PrivateSocketPath();
        LoggingTest::SetUp();
        AttachHost();
        hooks::Reset();
        hooks::SetJournalOn(true);  // these tests read the call journal
        // Unloading here means providers a previous test loaded are not reused; the next line
        // registers ProviderCSP::LoadProviders for the first family and nullptr for the second.
        ProviderManager::Instance().UnloadProviders();
        ProviderManagerImplWin::SetFamilyLoaders(&ProviderCSP::LoadProviders, nullptr);
        // Saved so TearDown can put them back; SigningProvider and some tests overwrite them, for
        // example with 0.
        savedFlags = GlobalOpts::Instance().flags;
        GlobalOpts::Instance().flags = GlobalOpts::FlagNoExportQuestion;
    }
    // Undoes SetUp roughly in reverse: flags first, then providers and loaders, then the hooks,
    // then the logging base.
    void TearDown() override
    {
        GlobalOpts::Instance().flags = savedFlags;
        ProviderManager::Instance().UnloadProviders();
        ProviderManagerImplWin::SetFamilyLoaders(nullptr, nullptr);
        hooks::Reset();
        LoggingTest::TearDown();
    }

    // The maker's CSP as a software store at `version`, so its parameters
    // are reached without a card.
    static void SorvatAt(win::DWORD version)
    {
        // Copies the registered settings, changes the version and cardBacked, and writes them
        // back. The lookup is dereferenced, so kSorvat must be registered. The change stays until
        // the next SetProvider or Reset.
        auto settings = *hooks::FindProvider(kSorvat);
        settings.version = version;
        settings.cardBacked = false;
        hooks::SetProvider(settings);
    }

    // Filters the whole journal by function name and keeps call order; tests clear the journal
    // first so only the calls of the step under test are counted.
    static std::vector<hooks::JournalEntry> Calls(const std::string& function)
    {
        std::vector<hooks::JournalEntry> out;
        for (const auto& e : hooks::Journal())
            if (e.function == function)
                out.push_back(e);
        return out;
    }

    struct Failure {
        int number = 0;
        std::uint32_t system = 0;
        std::wstring message;
    };
    // Records how `call` failed. A DuzERA2Exception gives the library error number, system error
    // and message; any other JexException gives number -1 and its message; no exception leaves
    // number 0 with the message "<no exception>". Other exception types propagate.
    static Failure FailureOf(const std::function<void()>& call)
    {
        Failure f;
        try {
            call();
            f.message = L"<no exception>";
        } catch (const DuzERA2Exception& e) {
            f.number = e.GetErrorNumber();
            f.system = e.GetSystemError();
            f.message = e.GetMessage();
        } catch (const jexstd::JexException& e) {
            f.number = -1;
            f.message = e.GetMessage();
        }
        return f;
    }

    // The software CSP with the signing bridge, as the renewal signs.
    IProvider* SigningProvider()
    {
        // The bridge install must report 1. Clearing all global flags drops the
        // FlagNoExportQuestion set in SetUp. The provider comes from the manager, which has only
        // the loader registered in SetUp.
        EXPECT_EQ(1, InstallRsaPkeyMethod());
        GlobalOpts::Instance().flags = 0;
        return ProviderManager::Instance().GetProvider(kAes);
    }
    // A signature key found again by name, as the renewal finds it.
    static IPrivateKeyPtr FoundAgain(IProvider* provider, const std::wstring& name)
    {
        // The key spec comes from the provider's own conversion of flags 0x1, so on the maker's
        // CSP it follows that CSP's version table. A null result is returned as is; otherwise
        // flags 0x1 are stored on the key.
        IPrivateKeyPtr found = provider->GetKey(name, provider->ConvertKeyFlagsToKeySpec(0x1));
        if (found)
            found->SetKeyFlags(0x1);
        return found;
    }

    // Global flags on entry, put back in TearDown.
    std::uint32_t savedFlags = 0;
};

std::vector<unsigned char> Sha256(const std::vector<unsigned char>& data)
{
    // The output is always 32 bytes; the length EVP_Digest writes into n is not checked.
    std::vector<unsigned char> out(32);
    unsigned int n = 0;
    EVP_Digest(data.data(), data.size(), out.data(), &n, EVP_sha256(), nullptr);
    return out;
}

bool VerifyPkcs1(EVP_PKEY* key, const std::vector<unsigned char>& digest, const std::vector<unsigned char>& sig)
{
    // Checks the signature over the digest as given, not over data: PKCS#1 v1.5 padding with
    // SHA-256 as the signature digest, so the DigestInfo inside must name SHA-256. Any failed
    // step, a null context included, yields false.
    ossl::EvpPkeyCtxPtr ctx(EVP_PKEY_CTX_new(key, nullptr));
    return ctx && EVP_PKEY_verify_init(ctx.get()) == 1 &&
           EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_PKCS1_PADDING) == 1 &&
           EVP_PKEY_CTX_set_signature_md(ctx.get(), EVP_sha256()) == 1 &&
           EVP_PKEY_verify(ctx.get(), sig.data(), sig.size(), digest.data(), digest.size()) == 1;
}

}  // namespace

// ---- loading ----

TEST_F(CspTest, ProvidersLoadInCaseInsensitiveNameOrderAndOnlyRsaTypes)
{
    // Two providers whose names start with a lowercase "a" and an uppercase "B", one of each RSA
    // type.
    hooks::ProviderSettings a;
    a.name = L"a Test CSP";
    a.type = win::PROV_RSA_FULL;
    hooks::SetProvider(a);
    hooks::ProviderSettings b;
    b.name = L"B Test CSP";
    b.type = win::PROV_RSA_AES;
    hooks::SetProvider(b);

    ProviderList list;
    ProviderCSP::LoadProviders(list);
    std::vector<std::wstring> names;
    for (const auto& p : list)
        names.push_back(p->GetProviderName());
    // The name's position in load order, or names.size() when it was not loaded.
    const auto at = [&](const wchar_t* n) { return std::find(names.begin(), names.end(), n) - names.begin(); };
    ASSERT_LT(at(L"a Test CSP"), static_cast<long>(names.size()));
    // In byte order "B" (0x42) sorts before "a" (0x61). Expecting "a" directly before "B" shows
    // the order ignores case, with no other loaded provider between them.
    EXPECT_EQ(at(L"a Test CSP") + 1, at(L"B Test CSP"));
    // Every registered provider, preset ones included, is loaded exactly when its type is 1 or 24,
    // the values of PROV_RSA_FULL and PROV_RSA_AES used above.
    for (const auto& settings : hooks::Providers()) {
        const bool loaded = at(settings.name.c_str()) < static_cast<long>(names.size());
        EXPECT_EQ(settings.type == 1 || settings.type == 24, loaded) << settings.name;
    }
    // B was registered as PROV_RSA_AES, yet its provider reports type code 1.
    for (const auto& p : list)
        if (p->GetProviderName() == L"B Test CSP") {
            EXPECT_EQ(1, p->GetProviderTypeCode());
        }
}

// ---- generation ----

TEST_F(CspTest, KeyFlagsMapToGenerationFlags)
{
    // Each case pairs the key flags given to GenerateKeyRSA with the flags expected in the low 16
    // bits of CryptGenKey's flags.
    struct Case {
        unsigned flags;
        win::DWORD genFlags;
    } cases[] = {
        {0x21, 0x1}, {0x1, 0x0}, {0x301, 0x0}, {0x2001, 0x0}, {0xE1, 0x8003}, {0x41, 0x8000}, {0x81, 0x2},
    };
    // One provider serves all cases. Each case uses a new container (flags-1, flags-2, ...), so an
    // earlier key never makes generation refuse with "already exists".
    auto provider = ProviderCSP::Create(win::PROV_RSA_AES, kAes);
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.flags);
        // Clearing per case means the single CryptGenKey entry belongs to this case, even when
        // GenerateKeyRSA throws after it.
        hooks::ClearJournal();
        try {
            provider->GenerateKeyRSA(1024, L"flags-" + std::to_wstring(++n), c.flags, nullptr);
        } catch (const DuzERA2Exception&) {
            // Protected keys need the passphrase seam; the flags are what counts.
        }
        const auto gen = Calls("CryptGenKey");
        ASSERT_EQ(1u, gen.size());
        // The key size goes in the upper 16 bits: 1024 << 16 is 0x04000000, so case {0xE1, 0x8003}
        // expects 0x04008003. Every case asks for AT_SIGNATURE.
        EXPECT_EQ(c.genFlags | (1024u << 16), gen[0].flags);
        EXPECT_EQ(win::AT_SIGNATURE, gen[0].param);
    }
}

TEST_F(CspTest, GenerationIntoExistingContainersAndFailures)
{
    // The access layer used directly, without the provider front.
    CSPApi api(win::PROV_RSA_AES, kAes);
    auto first = api.GenerateKey(L"gen", 1024, win::AT_SIGNATURE, 0);
    ASSERT_TRUE(first);

    // Same key spec again: refused, the key stays.
    Failure again = FailureOf([&] { api.GenerateKey(L"gen", 1024, win::AT_SIGNATURE, 0); });
    // 209 for the refused duplicate; the OpenKey after it shows the first key is untouched.
    EXPECT_EQ(209, again.number);
    EXPECT_EQ(L"GenerateKey(): key already exists!", again.message);
    EXPECT_TRUE(api.OpenKey(L"gen", win::AT_SIGNATURE));

    // The other key spec in the same container: a warning and a key.
    EXPECT_TRUE(api.GenerateKey(L"gen", 1024, win::AT_KEYEXCHANGE, 0));
    // The logged warning names spec 1, the spec already present, and generation goes on.
    EXPECT_TRUE(PkiTest::Host::Get().Has(3, L"Container exists, may not contain key with spec 1, proceeding..."));

    // Each case injects a status into one platform call. It expects the library number, that same
    // status as the system error, and the message's ending; 229 marks the card-full group.
    struct Case {
        const char* function;
        win::DWORD status;
        int number;
        const wchar_t* messageEnd;
    } cases[] = {
        {"CryptGenKey", win::NTE_NO_MEMORY, 229, L"CryptGenKey() failed! There is probably not enougth space on card!"},
        {"CryptGenKey", win::NTE_FAIL, 229, L"CryptGenKey() failed! There is probably not enougth space on card!"},
        {"CryptGenKey", win::SCARD_E_WRITE_TOO_MANY, 229,
         L"CryptGenKey() failed! There is probably not enougth space on card!"},
        {"CryptGenKey", win::NTE_BAD_FLAGS, 209, L"CryptGenKey() failed!"},
        {"CryptAcquireContextW", win::SCARD_E_WRITE_TOO_MANY, 229, L"There is probably not enougth space on card!"},
        {"CryptAcquireContextW", win::NTE_FAIL, 229, L"There is probably not enougth space on card!"},
        {"CryptAcquireContextW", win::NTE_BAD_FLAGS, 209, L"with flags: '8'"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.function) + " " + std::to_string(c.status));
        // The fault is armed against the named function, and the next GenerateKey into the new
        // container "full" runs into it.
        hooks::InjectFault(c.function, c.status);
        Failure f = FailureOf([&] { api.GenerateKey(L"full", 1024, win::AT_SIGNATURE, 0); });
        EXPECT_EQ(c.number, f.number);
        EXPECT_EQ(c.status, f.system);
        const std::wstring end = c.messageEnd;
        // The length check stops the test before substr could get a start past the message's end,
        // which would throw.
        ASSERT_GE(f.message.size(), end.size()) << f.message;
        EXPECT_EQ(end, f.message.substr(f.message.size() - end.size())) << f.message;
        // Nothing the call created is left behind.
        EXPECT_EQ(209, FailureOf([&] { api.OpenKey(L"full", win::AT_SIGNATURE); }).number);
    }
    // A failure in an existing container keeps the container and its key.
    api.GenerateKey(L"half", 1024, win::AT_KEYEXCHANGE, 0);
    // This time the failure hits a second key in an existing container. It still gives 229, but
    // the container and its exchange key stay, unlike the fresh "full" container above.
    hooks::InjectFault("CryptGenKey", win::NTE_FAIL);
    EXPECT_EQ(229, FailureOf([&] { api.GenerateKey(L"half", 1024, win::AT_SIGNATURE, 0); }).number);
    EXPECT_TRUE(api.OpenKey(L"half", win::AT_KEYEXCHANGE));
}

TEST_F(CspTest, CardFullOnGenerationRunsTheCleanUpThroughTheFront)
{
    // The same fault, reached through ProviderCSP::GenerateKeyRSA instead of the access layer.
    auto provider = ProviderCSP::Create(win::PROV_RSA_AES, kAes);
    hooks::InjectFault("CryptGenKey", win::NTE_FAIL);
    Failure f = FailureOf([&] { provider->GenerateKeyRSA(1024, L"front", 0x1, nullptr); });
    EXPECT_EQ(229, f.number);
    // The default profile allows no clean-up, so there is no second attempt.
    EXPECT_EQ(1u, Calls("CryptGenKey").size());
}

// ---- versions, key specs, deletion ----

TEST_F(CspTest, VersionTextNumberAndVersionDependentKeySpecs)
{
    // specFor8 and specFor16 are the key specs expected for flags 0x8 and 0x10 at each version.
    struct Case {
        win::DWORD version;
        const wchar_t* text;
        unsigned specFor8;
        unsigned specFor16;
    } cases[] = {
        {0x0231, L"2.49", 2, 2},
        {0x0232, L"2.50", 6, 10},
        {0x0240, L"2.64", 6, 10},
    };
    // The version text is the high byte and the low byte in decimal: 0x0231 gives 2 and 0x31 = 49,
    // so "2.49". The number itself comes back unchanged. The specs change from 0x0232 on, while
    // flags 0x4 give 3 at every version.
    for (const Case& c : cases) {
        SorvatAt(c.version);
        auto provider = ProviderCSP::Create(win::PROV_RSA_FULL, kSorvat);
        EXPECT_EQ(c.text, provider->GetVersion());
        EXPECT_EQ(c.version, provider->Api().GetVersionNumber());
        EXPECT_EQ(c.specFor8, provider->ConvertKeyFlagsToKeySpec(0x8));
        EXPECT_EQ(c.specFor16, provider->ConvertKeyFlagsToKeySpec(0x10));
        EXPECT_EQ(3u, provider->ConvertKeyFlagsToKeySpec(0x4));
    }
    // Other CSPs keep the e-sign key specs; the version is asked once.
    auto aes = ProviderCSP::Create(win::PROV_RSA_AES, kAes);
    // 6 for flags 0x8, the same as on the maker's CSP from 0x0232 on.
    EXPECT_EQ(6u, aes->ConvertKeyFlagsToKeySpec(0x8));
    // Two GetVersion calls but a single PP_VERSION query, so the version is kept after the first
    // ask.
    hooks::ClearJournal();
    aes->GetVersion();
    aes->GetVersion();
    std::size_t versionQueries = 0;
    // Counts only entries whose param is PP_VERSION; other CryptGetProvParam queries are ignored.
    for (const auto& e : Calls("CryptGetProvParam"))
        versionQueries += e.param == win::PP_VERSION;
    EXPECT_EQ(1u, versionQueries);
}

TEST_F(CspTest, DeletingAKeyOnTheMakersCspDependsOnItsVersion)
{
    // The CryptAcquireContextW flags expected on the deleting call, per key spec, at each version.
    struct Case {
        win::DWORD version;
        win::DWORD signatureFlags;
        win::DWORD exchangeFlags;
    } cases[] = {
        {0x023F, win::CRYPT_DELETEKEYSET, win::CRYPT_DELETEKEYSET},
        {0x0240, 0x4000000, 0x8000000},
        {0x0264, 0x4000000, 0x8000000},
    };
    // Below 0x0240 both specs delete the whole key set; from 0x0240 on, each spec has its own
    // flag.
    for (const Case& c : cases) {
        SorvatAt(c.version);
        CSPApi api(win::PROV_RSA_FULL, kSorvat);
        for (win::DWORD spec : {win::AT_SIGNATURE, win::AT_KEYEXCHANGE}) {
            // Both keys are made again each round, because the previous round's clean-up removes
            // the container.
            api.GenerateKey(L"del", 1024, win::AT_SIGNATURE, 0);
            api.GenerateKey(L"del", 1024, win::AT_KEYEXCHANGE, 0);
            hooks::ClearJournal();
            api.DeleteContainerKey(L"del", spec);
            // The last acquire in the journal is the one that deletes.
            const auto acquired = Calls("CryptAcquireContextW");
            ASSERT_FALSE(acquired.empty());
            EXPECT_EQ(spec == win::AT_SIGNATURE ? c.signatureFlags : c.exchangeFlags, acquired.back().flags);
            // Only a whole-set deletion takes the other key with it. Then opening the other spec
            // fails with 209; otherwise it still opens.
            const bool whole = acquired.back().flags == win::CRYPT_DELETEKEYSET;
            EXPECT_EQ(whole, FailureOf([&] { api.OpenKey(L"del", spec == 1 ? 2u : 1u); }).number == 209);
            try {
                // Clean-up whose errors are ignored, since the container may already be gone.
                api.DeleteContainer(L"del");
            } catch (const DuzERA2Exception&) {
            }
        }
    }
}

TEST_F(CspTest, DeleteContainerRefusesAContainerWithAKey)
{
    // 227 for a container that still holds a key; the key still opens and the container is still
    // listed.
    auto provider = ProviderCSP::Create(win::PROV_RSA_AES, kAes);
    provider->Api().GenerateKey(L"full-box", 1024, win::AT_KEYEXCHANGE, 0);
    Failure f = FailureOf([&] { provider->DeleteContainer(L"full-box"); });
    EXPECT_EQ(227, f.number);
    EXPECT_EQ(L"Container \"full-box\" is not empty!", f.message);
    EXPECT_TRUE(provider->Api().OpenKey(L"full-box", win::AT_KEYEXCHANGE));
    EXPECT_EQ(std::vector<std::wstring>{L"full-box"}, provider->EnumerateContainersImpl());
}

TEST_F(CspTest, ContainerNamesAndEnumerationFlags)
{
    CSPApi aes(win::PROV_RSA_AES, kAes);
    // A reader-qualified name and a plain name both come back unchanged from FullContainerName on
    // this CSP.
    EXPECT_EQ(L"\\\\.\\R\\c", aes.FullContainerName(L"\\\\.\\R\\c"));
    EXPECT_EQ(L"plain", aes.FullContainerName(L"plain"));
    aes.GenerateKey(L"one", 1024, 2, 0);
    // A name with non-ASCII letters must come back unchanged from enumeration.
    aes.GenerateKey(L"Příliš žluťoučký", 1024, 1, 0);
    hooks::ClearJournal();
    const auto names = aes.EnumerateContainers();
    EXPECT_EQ(2u, names.size());
    EXPECT_NE(names.end(), std::find(names.begin(), names.end(), L"one"));
    EXPECT_NE(names.end(), std::find(names.begin(), names.end(), L"Příliš žluťoučký"));
    // The AES CSP and the enhanced CSP enumerate with different acquire flags, 0xF0000040 here
    // against 0x40 below. at(0) throws if no acquire was journaled.
    EXPECT_EQ(0xF0000040u, Calls("CryptAcquireContextW").at(0).flags);

    CSPApi enhanced(win::PROV_RSA_FULL, kEnhanced);
    hooks::ClearJournal();
    enhanced.EnumerateContainers();
    EXPECT_EQ(0x40u, Calls("CryptAcquireContextW").at(0).flags);

    // A failing enumeration logs and returns what it has.
    hooks::InjectFault("CryptGetProvParam", win::NTE_FAIL);
    // When the container query fails, the call returns an empty list instead of throwing.
    EXPECT_TRUE(aes.EnumerateContainers().empty());
}

// ---- import ----

TEST_F(CspTest, ImportedKeyWithShortModulusSignsLikeTheOriginal)
{
    // A 1020-bit modulus: its first byte is below 0x80, so the blob's
    // bitlen (1024) is larger than the number of significant bits.
    ossl::RsaPtr rsa(RSA_new());
    ossl::BignumPtr e(BN_new());
    BN_set_word(e.get(), 65537);
    ASSERT_EQ(1, RSA_generate_key_ex(rsa.get(), 1020, e.get(), nullptr));
    const std::vector<unsigned char> blob = ProviderCSP::MakePrivateKeyBlob(rsa.get(), win::AT_SIGNATURE);
    // 20 header bytes, 128 for the modulus, five half-length fields of 64 (two primes, two
    // exponents, the coefficient) and 128 for the private exponent make 596. The bit length at
    // bytes 12 to 13 is little-endian and reads 1024, although the key has 1020 bits.
    ASSERT_EQ(20u + 128 + 5 * 64 + 128, blob.size());
    EXPECT_EQ(1024u, blob[12] | blob[13] << 8);
    // Bytes 4 and 5 are the little-endian algorithm field, which the test fixes at 0x2400 for
    // AT_SIGNATURE.
    EXPECT_EQ(0x00u, blob[4]);
    EXPECT_EQ(0x24u, blob[5]);
    // The parse gives back full-width fields: a 128-byte modulus and a 64-byte coefficient.
    const PrivateKeyCSP::KeyBlob parsed = PrivateKeyCSP::ParseKeyBlobStructure(blob);
    EXPECT_EQ(128u, parsed.n.size());
    EXPECT_EQ(64u, parsed.iqmp.size());

    auto provider = ProviderCSP::Create(win::PROV_RSA_AES, kAes);
    ossl::EvpPkeyPtr original(EVP_PKEY_new());
    EVP_PKEY_set1_RSA(original.get(), rsa.get());
    // Imported into container "imported" with flags 0x1, the key signs like the original: the
    // signature verifies with the OpenSSL key, and the public halves compare equal.
    IPrivateKeyPtr key = provider->ImportKey(original.get(), L"imported", 0x1);
    ASSERT_TRUE(key);
    const auto digest = Sha256({'x'});
    std::vector<unsigned char> sig;
    key->SignData("Sha256", 1, digest, sig);
    EXPECT_TRUE(VerifyPkcs1(original.get(), digest, sig));
    EXPECT_EQ(1, EVP_PKEY_eq(original.get(), key->GetPublicEVP_PKEY().get()));

    // A failed import leaves no container.
    hooks::InjectFault("CryptImportKey", win::NTE_FAIL);
    // The injected import failure gives 229, and no container "gone" is left; only "imported" is
    // listed.
    EXPECT_EQ(229, FailureOf([&] { provider->ImportRSAKey(rsa.get(), 2, L"gone", 0x1); }).number);
    EXPECT_EQ(std::vector<std::wstring>{L"imported"}, provider->EnumerateContainersImpl());
}

TEST_F(CspTest, ShortOrCorruptBlobsAreRefused)
{
    auto provider = ProviderCSP::Create(win::PROV_RSA_AES, kAes);
    // The blob of a 1024-bit key, 596 bytes, is cut to various lengths.
    auto made = PkiTest::MakeRsaKey(1024);
    const auto blob = ProviderCSP::MakePrivateKeyBlob(EVP_PKEY_get0_RSA(made.get()), 1);
    struct Case {
        std::size_t keep;
        int number;
    } cases[] = {{0, 102}, {12, 215}, {20, 215}, {20 + 128, 215}, {blob.size() - 1, 215}};
    for (const Case& c : cases) {
        // The cut keeps the first `keep` bytes.
        std::vector<unsigned char> cut(blob.begin(), blob.begin() + static_cast<long>(c.keep));
        EXPECT_EQ(c.number, FailureOf([&] { PrivateKeyCSP::ParseKeyBlobStructure(cut); }).number) << c.keep;
    }
    // Byte 8 is the first byte of the RSAPUBKEY magic; overwriting it gives the structure-error
    // message.
    auto bad = blob;
    bad[8] = 'X';
    EXPECT_EQ(L"not RSAPUBKEY or RSAPRIVKEY", FailureOf([&] { PrivateKeyCSP::ParseKeyBlobStructure(bad); }).message);
}

// ---- the key ----

TEST_F(CspTest, SigningIsPkcs1OverTheGivenDigest)
{
    auto provider = ProviderCSP::Create(win::PROV_RSA_AES, kAes);
    // A 2048-bit signature key gives a 256-byte signature that verifies as PKCS#1 over the given
    // digest.
    IPrivateKeyPtr key = provider->GenerateKeyRSA(2048, L"signer", 0x1, nullptr);
    ossl::EvpPkeyPtr pub = key->GetPublicEVP_PKEY();
    const auto digest = Sha256({'a', 'b', 'c'});
    std::vector<unsigned char> sig;
    key->SignData("Sha256", 1, digest, sig);
    ASSERT_EQ(256u, sig.size());
    EXPECT_TRUE(VerifyPkcs1(pub.get(), digest, sig));
    EXPECT_EQ(2048, key->GetKeySize());

    // Padding 6 is refused with 210 before any hash object is made, as the empty CryptCreateHash
    // journal shows.
    hooks::ClearJournal();
    Failure pss = FailureOf([&] { key->SignData("Sha256", 6, digest, sig); });
    EXPECT_EQ(210, pss.number);
    EXPECT_EQ(L"PrivateKeyCSP::SignData wrong padding! CSP provider supports only RSA_PKCS1_PADDING.", pss.message);
    EXPECT_TRUE(Calls("CryptCreateHash").empty());

    // A 20-byte digest under "sha256" gives 101. The message names the expected 32 and the given
    // 20, so the lowercase name is taken as SHA-256.
    Failure shortDigest = FailureOf([&] { key->SignData("sha256", 1, std::vector<unsigned char>(20, 1), sig); });
    EXPECT_EQ(101, shortDigest.number);
    EXPECT_EQ(L"PrivateKeyCSP::CreateHashObject:: Invalid hash size 32 != 20", shortDigest.message);
}

TEST_F(CspTest, EncryptionPaddingRulesPerProvider)
{
    // Each case makes a new exchange key (flags 0x2) on the given provider and tries an
    // encrypt-decrypt round trip with that padding and hash; number 0 means nothing was thrown.
    struct Case {
        const wchar_t* provider;
        win::DWORD type;
        int padding;
        const char* hash;
        int number;  // 0: round trip works
    } cases[] = {
        {kEnhanced, 1, 4, "sha1", 0}, {kEnhanced, 1, 4, "", 0},   {kEnhanced, 1, 4, "sha256", 210},
        {kEnhanced, 1, 3, "", 210},   {kEnhanced, 1, 1, "", 0},   {kEnhanced, 1, 7, "", 0},
        {kAes, 24, 4, "sha1", 210},   {kAes, 24, 1, "sha256", 0}, {kAes, 24, 3, "", 210},
    };
    // Names enc-1, enc-2 and so on keep the containers of different cases apart.
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(n);
        auto provider = ProviderCSP::Create(c.type, c.provider);
        IPrivateKeyPtr key = provider->GenerateKeyRSA(1024, L"enc-" + std::to_wstring(++n), 0x2, nullptr);
        const std::vector<unsigned char> plain = {'s', 'e', 'c', 'r', 'e', 't'};
        // The ASSERT inside the lambda returns only from the lambda. A wrong cipher length is
        // still recorded as a failure, and the next case runs.
        Failure f = FailureOf([&] {
            const auto cipher = key->Encrypt(plain, c.padding, c.hash);
            ASSERT_EQ(128u, cipher.size());
            EXPECT_EQ(plain, key->Decrypt(cipher, c.padding, c.hash));
        });
        // By the table, the enhanced CSP takes padding 4 with "sha1" or no hash and refuses
        // "sha256". The AES CSP refuses padding 4 with "sha1". Padding 3 is refused on both with
        // 210.
        EXPECT_EQ(c.number, f.number) << f.message;
    }
    // The enhanced CSP's refusal text names the provider and the rejected hash.
    auto enhanced = ProviderCSP::Create(1, kEnhanced);
    auto key = enhanced->GenerateKeyRSA(1024, L"enc-text", 0x2, nullptr);
    EXPECT_EQ(L"Provider Microsoft Enhanced Cryptographic Provider v1.0supports only SHA1 for OAEP padding. Your hash "
              L"sha256 is not supported.",
              FailureOf([&] { key->Encrypt(std::vector<unsigned char>{1}, 4, "sha256"); }).message);
}

TEST_F(CspTest, CipherTextIsBigEndianPkcs1)
{
    GlobalOpts::Instance().flags = GlobalOpts::FlagNoExportQuestion;
    auto provider = ProviderCSP::Create(win::PROV_RSA_AES, kAes);
    // Flags 0x2 | 0x20 let the private half be exported; 0x2 alone, used below for "kept", does
    // not.
    IPrivateKeyPtr key = provider->GenerateKeyRSA(1024, L"exportable", 0x2 | 0x20, nullptr);
    ossl::EvpPkeyPtr priv = key->GetPrivateEVP_PKEY();
    ASSERT_TRUE(priv);
    EXPECT_EQ(1, EVP_PKEY_eq(priv.get(), key->GetPublicEVP_PKEY().get()));
    const std::vector<unsigned char> plain = {1, 2, 3};
    // Encrypting with padding 1 and decrypting with OpenSSL's default RSA padding on the exported
    // key gives the plain text back. The cipher text is therefore in OpenSSL's big-endian byte
    // order.
    const auto cipher = key->Encrypt(plain, 1, "");
    ossl::EvpPkeyCtxPtr ctx(EVP_PKEY_CTX_new(priv.get(), nullptr));
    ASSERT_EQ(1, EVP_PKEY_decrypt_init(ctx.get()));
    std::vector<unsigned char> out(128);
    std::size_t len = out.size();
    ASSERT_EQ(1, EVP_PKEY_decrypt(ctx.get(), out.data(), &len, cipher.data(), cipher.size()));
    out.resize(len);
    EXPECT_EQ(plain, out);

    // A key made without the exportable flag keeps its private half.
    IPrivateKeyPtr kept = provider->GenerateKeyRSA(1024, L"kept", 0x2, nullptr);
    // 209, with the message below.
    Failure f = FailureOf([&] { kept->GetPrivateEVP_PKEY(); });
    EXPECT_EQ(209, f.number);
    EXPECT_EQ(L"Can not export private key!", f.message);
}

TEST_F(CspTest, CertificateBesideTheKey)
{
    auto provider = ProviderCSP::Create(win::PROV_RSA_AES, kAes);
    // A fresh key has no certificate: GetCorrespondingCert throws 220, while HasCorrespondingCert
    // answers false.
    IPrivateKeyPtr key = provider->GenerateKeyRSA(1024, L"with-cert", 0x1, nullptr);
    Failure none = FailureOf([&] { key->GetCorrespondingCert(); });
    EXPECT_EQ(220, none.number);
    EXPECT_EQ(L"GetCorrespondingCert(): Key probably has no cert!", none.message);
    EXPECT_FALSE(key->HasCorrespondingCert());

    ossl::EvpPkeyPtr pub = key->GetPublicEVP_PKEY();
    auto caKey = PkiTest::MakeRsaKey(1024);
    // The CA is self-signed, and the holder certificate carries the key's own public half, so the
    // import below is accepted.
    auto ca = PkiTest::MakeCert({"CSP CA", caKey.get(), nullptr, nullptr, true});
    auto cert = PkiTest::MakeCert({"Holder", pub.get(), ca.get(), caKey.get()});
    key->ImportCertificate(PkiTest::Der(cert.get()));
    // A successful import refreshes what the key knows of its certificate.
    EXPECT_TRUE(key->HasCorrespondingCert());
    EXPECT_EQ(PkiTest::Der(cert.get()), key->GetCorrespondingCert());

    // Another key's certificate, and the card-full answer.
    auto otherKey = PkiTest::MakeRsaKey(1024);
    auto other = PkiTest::MakeCert({"Other", otherKey.get(), ca.get(), caKey.get()});
    // A certificate for another key is refused with 219. With CryptSetKeyParam failing, the import
    // gives 229. Deleting the certificate on this CSP gives 210.
    EXPECT_EQ(219, FailureOf([&] { key->ImportCertificate(PkiTest::Der(other.get())); }).number);
    hooks::InjectFault("CryptSetKeyParam", win::NTE_FAIL);
    EXPECT_EQ(229, FailureOf([&] { key->ImportCertificate(PkiTest::Der(cert.get())); }).number);
    EXPECT_EQ(210, FailureOf([&] { key->DeleteCorrespondingCert(); }).number);
}

TEST_F(CspTest, MakersCspKeepsRequestCertificateAndKeySpec)
{
    // The maker's card in a reader of its own.
    const std::vector<unsigned char> atr = {0x3B, 0x8F, 0x80, 0x01, 0x80, 0x31, 0x80, 0x65, 0xB0, 0x85,
                                            0x03, 0x00, 0xEF, 0x12, 0x0F, 0xFF, 0x82, 0x90, 0x00, 0x73};
    // The card type is registered for this ATR and tied to kSorvat; then a virtual reader holding
    // that card is added.
    ASSERT_EQ(0, win::SCardIntroduceCardTypeW(0, L"Jex Starcos 3.7", nullptr, nullptr, 0, atr.data(), nullptr,
                                              static_cast<win::DWORD>(atr.size())));
    ASSERT_EQ(0, win::SCardSetCardTypeProviderNameW(0, L"Jex Starcos 3.7", win::SCARD_PROVIDER_CSP, kSorvat));
    ASSERT_EQ(0, win::JexAddVirtualReader(L"Maker Reader"));
    ASSERT_EQ(0, win::JexInsertVirtualCard(L"Maker Reader", atr));
    // The maker's CSP at 0x0264 with a card number; cardBacked is left as registered.
    auto settings = *hooks::FindProvider(kSorvat);
    settings.version = 0x0264;
    settings.cardNumber = L"92030501234";
    hooks::SetProvider(settings);

    auto provider = ProviderCSP::Create(win::PROV_RSA_FULL, kSorvat);
    IPrivateKeyPtr key = provider->GenerateKeyRSA(1024, L"maker", 0x1, nullptr);
    // Generation picked up the reader, and the key reports the same reader.
    ASSERT_NE(nullptr, provider->GetCurrentCard());
    EXPECT_EQ(L"Maker Reader", provider->GetCurrentReaderName());
    EXPECT_EQ(L"maker", key->GetName());
    EXPECT_EQ(L"Maker Reader", key->GetReaderName());
    provider->SetAsDefaultContainer(L"maker");
    // After clearing, the card number comes from one PP_CARDNUMBER CryptGetProvParam on a context
    // acquired for the reader's root, "\\.\Maker Reader\".
    hooks::ClearJournal();
    EXPECT_EQ(L"92030501234", provider->GetCardNumber(L""));
    EXPECT_EQ(win::PP_CARDNUMBER, Calls("CryptGetProvParam").at(0).param);
    EXPECT_EQ(L"\\\\.\\Maker Reader\\", Calls("CryptAcquireContextW").at(0).container);
    std::string request = "-----BEGIN CERTIFICATE REQUEST-----\nAAAA\n-----END CERTIFICATE REQUEST-----\n";
    // ExportRequest gives back only the part before the NUL, without "tail".
    key->ImportRequest(request + std::string(1, '\0') + "tail");
    EXPECT_EQ(request, key->ExportRequest());
    // On the maker's CSP, GetKeySpec answers 0x1 for this signature key.
    EXPECT_EQ(0x1u, key->GetKeySpec());

    ossl::EvpPkeyPtr pub = key->GetPublicEVP_PKEY();
    auto caKey = PkiTest::MakeRsaKey(1024);
    auto ca = PkiTest::MakeCert({"Card Root", caKey.get(), nullptr, nullptr, true});
    auto cert = PkiTest::MakeCert({"Holder", pub.get(), ca.get(), caKey.get()});
    // Without the card's root in place, the holder certificate is refused with 221.
    Failure needRoot = FailureOf([&] { key->ImportCertificate(PkiTest::Der(cert.get())); });
    EXPECT_EQ(221, needRoot.number);
    EXPECT_EQ(L"Can not import certificate! Need root certificate!", needRoot.message);

    // The key-origin proof is a key parameter of the maker's CSP.
    std::vector<unsigned char> proof(58, 0x5A);
    proof[0] = 0x2A;
    proof[1] = 0x01;
    // The downcast relies on the provider having made this key as a PrivateKeyCSP.
    auto* csp = static_cast<PrivateKeyCSP*>(key.get());
    ASSERT_TRUE(win::CryptSetKeyParam(csp->GetKeyHandle(), win::KP_PROOF, proof.data(), 58));
    std::string oid;
    std::vector<unsigned char> value;
    key->GetAttributeSmartCardInfo(oid, value);
    EXPECT_EQ("1.3.6.1.4.1.51871.4.1", oid);
    EXPECT_FALSE(value.empty());

    // The card's roots and partners through the maker's parameters.
    CertificatesTools::CertBlock block;
    // An empty block gives 102.
    EXPECT_EQ(102, FailureOf([&] { provider->ImportRootCertificate(block); }).number);
    // A partner certificate goes in as PEM and comes back as one certificate whose DER matches;
    // after the delete the list is empty.
    provider->ImportPartnerCertificateImpl(PkiTest::Pem(ca.get()));
    auto partners = provider->GetPartnerCertificatesImpl();
    ASSERT_EQ(1u, partners.size());
    EXPECT_EQ(PkiTest::Der(ca.get()), partners[0]->Export());
    provider->DeletePartnerCertificateImpl(PkiTest::Pem(ca.get()));
    EXPECT_TRUE(provider->GetPartnerCertificatesImpl().empty());

    // Other CSPs: the key-spec code is unknown, the stored flags answer.
    auto aes = ProviderCSP::Create(win::PROV_RSA_AES, kAes);
    // On the AES CSP, GetKeySpec answers the stored flags 0x2, ImportRequest gives 210, and the
    // smart-card info call is refused with the provider named.
    IPrivateKeyPtr plain = aes->GenerateKeyRSA(1024, L"plain", 0x2, nullptr);
    EXPECT_EQ(0x2u, plain->GetKeySpec());
    EXPECT_EQ(210, FailureOf([&] { plain->ImportRequest("x"); }).number);
    EXPECT_EQ(L"GetAttributeSmartCardInfo is not supported for provider 'Microsoft Enhanced RSA and AES "
              L"Cryptographic Provider'!",
              FailureOf([&] { plain->GetAttributeSmartCardInfo(oid, value); }).message);

    // A full card: no room for another container.
    settings.capacity = 1;
    // Capacity 1 on the same settings leaves no room beside "maker". A second container fails with
    // 229 and the system error SCARD_E_WRITE_TOO_MANY.
    hooks::SetProvider(settings);
    Failure full = FailureOf([&] { provider->GenerateKeyRSA(1024, L"second", 0x1, nullptr); });
    EXPECT_EQ(229, full.number);
    EXPECT_EQ(win::SCARD_E_WRITE_TOO_MANY, full.system);
}

TEST_F(CspTest, CloneOpensTheKeyAgainWhenTheCspCannotDuplicate)
{
    // The AES CSP is marked as unable to duplicate key handles.
    auto settings = *hooks::FindProvider(kAes);
    settings.duplicateKeyImplemented = false;
    hooks::SetProvider(settings);
    auto provider = ProviderCSP::Create(win::PROV_RSA_AES, kAes);
    IPrivateKeyPtr key = provider->GenerateKeyRSA(1024, L"clone-me", 0x1, nullptr);
    hooks::ClearJournal();
    // Clone opens the key again, with one CryptGetUserKey for AT_SIGNATURE.
    std::unique_ptr<IPrivateKey> clone = key->Clone();
    ASSERT_EQ(1u, Calls("CryptGetUserKey").size());
    EXPECT_EQ(win::AT_SIGNATURE, Calls("CryptGetUserKey")[0].param);
    key.reset();  // the clone keeps the context alive
    const auto digest = Sha256({'c'});
    std::vector<unsigned char> sig;
    // With the original gone, the clone still signs a verifiable signature and keeps the name.
    clone->SignData("Sha256", 1, digest, sig);
    EXPECT_TRUE(VerifyPkcs1(clone->GetPublicEVP_PKEY().get(), digest, sig));
    EXPECT_EQ(L"clone-me", clone->GetName());
}

TEST_F(CspTest, DeleteKeyRemovesItFromStoreAndCache)
{
    auto provider = ProviderCSP::Create(win::PROV_RSA_AES, kAes);
    IPrivateKeyPtr key = provider->GenerateKeyRSA(1024, L"doomed", 0x2, nullptr);
    // Generation puts the key in the provider's cache. DeleteKey removes it from there and from
    // the store, so OpenKey then returns nullptr.
    ASSERT_EQ(1u, provider->GetKeyCache().Keys().size());
    key->DeleteKey();
    EXPECT_TRUE(provider->GetKeyCache().Keys().empty());
    EXPECT_EQ(nullptr, provider->OpenKey(L"doomed", 0x2));
}

TEST_F(CspTest, StoresFallBackToSystemStores)
{
    // A temporary CA store object is made and dropped before the provider exists.
    SystemStoreWindows(kStoreCA, false);
    auto provider = ProviderCSP::Create(win::PROV_RSA_AES, kAes);
    // The root store comes back non-null and empty; the user store is non-null as well.
    std::unique_ptr<ICertStore> roots = provider->GetRootCertStoreImpl();
    ASSERT_TRUE(roots);
    EXPECT_TRUE(roots->EnumerateCerts().empty());
    EXPECT_TRUE(provider->GetUserCertStoreImpl());
}

// ---- end to end ----

TEST_F(CspTest, NewRequestAndRenewalWithASoftwareCspKey)
{
    // The same set-up as SigningProvider, written out.
    ASSERT_EQ(1, InstallRsaPkeyMethod());
    GlobalOpts::Instance().flags = 0;
    IProvider* provider = ProviderManager::Instance().GetProvider(kAes);
    ASSERT_NE(nullptr, provider);

    // The new request: key, PKCS#10, placeholder.
    IPrivateKeyPtr key = provider->GenerateKeyRSA(2048, L"e2e-request", 0x1, nullptr);
    ASSERT_TRUE(key);
    RequestPkcs10 request;
    request.AddSubjectItem("CN", L"Jan Novák", MBSTRING_UTF8);
    request.AddSubjectItem("O", L"Jex", MBSTRING_UTF8);
    std::string keyId;
    // The request is signed with the CSP key; OpenSSL's req -verify must exit 0, which checks the
    // self-signature.
    const std::vector<unsigned char> der = request.Create(key, "SHA256", &keyId, -1);
    const std::string reqFile = (root.path / "req.der").string();
    JexTestKit::WriteFile(reqFile, std::string(der.begin(), der.end()));
    std::string out;
    EXPECT_EQ(0, JexTestKit::RunOpenssl({"req", "-inform", "DER", "-in", reqFile, "-verify", "-noout"}, &out)) << out;

    // After the key and the request, the request store holds exactly one placeholder naming the
    // container, the provider and type code 1.
    SystemStoreWindows pending(kStoreRequest, true);
    CertificateList placeholders = pending.EnumerateCerts();
    ASSERT_EQ(1u, placeholders.size());
    const PrivateKeyInfo info = placeholders[0]->GetPrivateKeyInfo();
    EXPECT_TRUE(info.hasKey);
    EXPECT_EQ(L"e2e-request", info.containerName);
    EXPECT_EQ(kAes, info.providerName);
    EXPECT_EQ(1, info.providerTypeCode);

    // The authority's certificate arrives and goes into "MY".
    auto caKey = PkiTest::MakeRsaKey(2048);
    auto ca = PkiTest::MakeCert({"E2E CA", caKey.get(), nullptr, nullptr, true});
    ossl::EvpPkeyPtr pub = key->GetPublicEVP_PKEY();
    auto issued = PkiTest::MakeCert({"Jan Novák", pub.get(), ca.get(), caKey.get()});
    // The confirmation callback accepts every root so the CA can go in with the certificate; it is
    // cleared right after the import.
    win::SetRootStoreConfirmation([](win::PCCERT_CONTEXT) { return true; });
    SystemStoreWindows my(kStoreMy, false);
    my.ImportCertificate(PkiTest::Pem(issued.get()), {PkiTest::Pem(ca.get())}, false);
    win::SetRootStoreConfirmation(nullptr);

    // The renewal: the key again from the certificate, a CMS signature.
    ProviderManager::Instance().UnloadProviders();
    CertificateList mine = SystemStoreWindows(kStoreMy, true).EnumerateCerts();
    ASSERT_EQ(1u, mine.size());
    std::unique_ptr<IPrivateKey> found = static_cast<CertificateWindows&>(*mine[0]).GetPrivateKey();
    ASSERT_TRUE(found);
    EXPECT_EQ(L"e2e-request", found->GetName());
    EXPECT_EQ(kAes, found->GetProviderName());

    const std::vector<unsigned char> renewal = {'<', 'r', 'e', 'n', 'e', 'w', 'a', 'l', '/', '>'};
    const JexCrypt2Lib::X509Certificate signer(issued.get());
    // Signed with the issued certificate. OpenSSL verifies it below the CA with any purpose and
    // writes out the content, which must match.
    const std::vector<unsigned char> cms = found->CmsSign(signer, renewal, -1);
    const std::string cmsFile = (root.path / "renewal.der").string();
    const std::string caFile = (root.path / "ca.pem").string();
    const std::string content = (root.path / "content.bin").string();
    JexTestKit::WriteFile(cmsFile, std::string(cms.begin(), cms.end()));
    JexTestKit::WriteFile(caFile, PkiTest::Pem(ca.get()));
    EXPECT_EQ(0, JexTestKit::RunOpenssl({"cms", "-verify", "-inform", "DER", "-in", cmsFile, "-CAfile", caFile,
                                         "-purpose", "any", "-out", content},
                                        &out))
        << out;
    EXPECT_EQ(std::string(renewal.begin(), renewal.end()), JexTestKit::ReadFile(content));
}

// A key object found by name keeps signing after its key was replaced under
// the same name by another import: each signature is made with the key the
// container holds then, and the certificate check answers for that key, so
// the old certificate is refused as any foreign key's is.
TEST_F(CspTest, AKeyReplacedUnderItsNameSignsAsTheNewKey)
{
    // `found` is a key object looked up by name, and that same object makes every signature below.
    IProvider* provider = SigningProvider();
    ASSERT_NE(nullptr, provider);
    auto caKey = PkiTest::MakeRsaKey(2048);
    auto ca = PkiTest::MakeCert({"Replacement CA", caKey.get(), nullptr, nullptr, true});
    const std::string caFile = (root.path / "ca.pem").string();
    JexTestKit::WriteFile(caFile, PkiTest::Pem(ca.get()));
    // Certificates under the CA, with the serials 2, 3 and 4 kept distinct.
    auto certFor = [&](EVP_PKEY* key, const char* cn, long serial) {
        PkiTest::CertSpec spec{cn, key, ca.get(), caKey.get()};
        spec.serial = serial;
        return PkiTest::MakeCert(spec);
    };
    auto oldKey = PkiTest::MakeRsaKey(1024);
    auto newKey = PkiTest::MakeRsaKey(1024);
    auto foreignKey = PkiTest::MakeRsaKey(1024);
    auto oldCert = certFor(oldKey.get(), "Old", 2);
    auto newCert = certFor(newKey.get(), "New", 3);
    auto foreignCert = certFor(foreignKey.get(), "Foreign", 4);

    ASSERT_TRUE(provider->ImportKey(oldKey.get(), L"replaced", 0x1));
    IPrivateKeyPtr found = FoundAgain(provider, L"replaced");
    ASSERT_TRUE(found);
    const std::vector<unsigned char> renewal = {'<', 'r', '/', '>'};
    // The message verifies below the CA and names `signer` as its signer.
    auto verifies = [&](const std::vector<unsigned char>& cms, X509* signer) {
        const std::string in = (root.path / "signed.der").string();
        const std::string named = (root.path / "signer.pem").string();
        JexTestKit::WriteFile(in, std::string(cms.begin(), cms.end()));
        JexTestKit::WriteFile(named, "");
        std::string out;
        const int rc =
            JexTestKit::RunOpenssl({"cms", "-verify", "-inform", "DER", "-in", in, "-CAfile", caFile, "-purpose", "any",
                                    "-signer", named, "-out", (root.path / "content.bin").string()},
                                   &out);
        return rc == 0 && JexTestKit::ReadFile(named) == PkiTest::Pem(signer);
    };
    // The signature, or empty with the failure's message in the log.
    auto sign = [&](X509* signer) {
        // An exception counts as a test failure and leaves cms empty, which then also fails
        // `verifies`.
        std::vector<unsigned char> cms;
        const Failure f = FailureOf([&] { cms = found->CmsSign(JexCrypt2Lib::X509Certificate(signer), renewal, -1); });
        EXPECT_EQ(L"<no exception>", f.message) << f.number;
        return cms;
    };
    // Before any replacement, the old certificate signs and verifies.
    ASSERT_TRUE(verifies(sign(oldCert.get()), oldCert.get()));

    // How a signature with `signer` is refused: the exception's kind and code.
    auto refusal = [&](X509* signer) {
        // The result is the exception's type name and code, or "signed"; only JexException is
        // caught.
        try {
            found->CmsSign(JexCrypt2Lib::X509Certificate(signer), renewal, -1);
        } catch (const jexstd::JexException& e) {
            return e.GetTypeName() + " " + std::to_string(e.GetCode());
        }
        return std::string("signed");
    };
    // The refusal for a key that was never in the container, kept to compare later refusals
    // against.
    const std::string foreign = refusal(foreignCert.get());
    EXPECT_NE("signed", foreign);

    // Same name, new key. The object found before now signs with the new key, and the old
    // certificate is refused just as the foreign one was.
    ASSERT_TRUE(provider->ImportKey(newKey.get(), L"replaced", 0x1));
    // Two rounds, so a second signature by the same object follows the same rule as the first.
    for (int i = 0; i < 2; ++i) {
        SCOPED_TRACE(i);
        EXPECT_TRUE(verifies(sign(newCert.get()), newCert.get()));
        EXPECT_EQ(foreign, refusal(oldCert.get()));
    }
    // The request is signed with the new key too.
    RequestPkcs10 request;
    request.AddSubjectItem("CN", L"After", MBSTRING_UTF8);
    std::string keyId;
    // The request's signature verifies with the new key's public half.
    const std::vector<unsigned char> der = request.Create(found, "SHA256", &keyId, -1);
    const unsigned char* p = der.data();
    ossl::X509ReqPtr req(d2i_X509_REQ(nullptr, &p, static_cast<long>(der.size())));
    ASSERT_TRUE(req);
    EXPECT_EQ(1, X509_REQ_verify(req.get(), newKey.get()));

    // Replaced while it signs, after the certificate check: the message is
    // made again with the key of then, whose check refuses the certificate
    // as any foreign key's; no message signed by another key comes out.
    class ReplacedWhileSigning : public PrivateKeyCSP {
    public:
        // Built straight from a key handle as "racing" with AT_SIGNATURE; m_replace holds the
        // action to run inside the first signing.
        ReplacedWhileSigning(win::HCRYPTKEY key, std::function<void()> replace)
            : PrivateKeyCSP(key, L"racing", win::AT_SIGNATURE), m_replace(std::move(replace))
        {
        }
        void SignData(const std::string& hashAlg, int padding, const Bytes& digest, Bytes& signature) override
        {
            // std::exchange empties m_replace before the action runs, so the replacement happens
            // only on the first SignData call.
            if (auto replace = std::exchange(m_replace, nullptr))
                replace();
            PrivateKeyCSP::SignData(hashAlg, padding, digest, signature);
        }

    private:
        std::function<void()> m_replace;
    };
    // Container "racing" first holds the old key, and the context and handle below are taken on
    // it.
    ASSERT_TRUE(provider->ImportKey(oldKey.get(), L"racing", 0x1));
    win::HCRYPTPROV context = 0;
    ASSERT_TRUE(win::CryptAcquireContextW(&context, L"racing", kAes, win::PROV_RSA_AES, 0));
    win::HCRYPTKEY handle = 0;
    ASSERT_TRUE(win::CryptGetUserKey(context, win::AT_SIGNATURE, &handle));
    auto racing = std::make_shared<ReplacedWhileSigning>(
        handle, [&] { ASSERT_TRUE(provider->ImportKey(newKey.get(), L"racing", 0x1)); });
    // Context, provider type, algorithm and flags are set by hand, because this object is not made
    // by the provider.
    racing->SetContext(std::make_shared<CryptContext>(context));
    racing->SetWindowsProvType(win::PROV_RSA_AES);
    racing->SetAlgorithm(IPrivateKey::AlgRSA);
    racing->SetKeyFlags(0x1);
    found = racing;
    // The certificate check passes on the old key, and then the first SignData imports the new
    // key. The result must still be the foreign refusal, and the next signature with the new
    // certificate verifies.
    EXPECT_EQ(foreign, refusal(oldCert.get()));
    EXPECT_TRUE(verifies(sign(newCert.get()), newCert.get()));
}

// One key object signs from two threads at once: every message verifies
// with the certificate's key (the kept bridge key and the layer's kept
// signature set-up are shared or taken out, never used by two at a time).
TEST_F(CspTest, OneKeySignsFromTwoThreadsAtOnce)
{
    IProvider* provider = SigningProvider();
    ASSERT_NE(nullptr, provider);
    auto key = PkiTest::MakeRsaKey(1024);
    auto cert = PkiTest::MakeCert({"Both threads", key.get()});
    ASSERT_TRUE(provider->ImportKey(key.get(), L"shared", 0x1));
    IPrivateKeyPtr found = FoundAgain(provider, L"shared");
    ASSERT_TRUE(found);
    const JexCrypt2Lib::X509Certificate signer(cert.get());
    // The number of signatures each thread makes.
    constexpr int kRounds = 8;
    // One list per thread, each written only by its own thread.
    std::vector<std::vector<unsigned char>> signatures[2];
    auto run = [&](int thread) {
        for (int i = 0; i < kRounds; ++i) {
            // Thread 0 signs 64 'a' bytes and thread 1 signs 64 'b' bytes.
            const std::vector<unsigned char> content(64, static_cast<unsigned char>('a' + thread));
            try {
                signatures[thread].push_back(found->CmsSign(signer, content, -1));
            } catch (const jexstd::JexException&) {
                // A failed signature is kept as an empty entry, so the count stays kRounds and the
                // parse below fails for it.
                signatures[thread].emplace_back();
            }
        }
    };
    // The second thread runs while this thread runs the same loop.
    std::thread other(run, 1);
    run(0);
    other.join();
    for (int thread = 0; thread < 2; ++thread) {
        ASSERT_EQ(static_cast<std::size_t>(kRounds), signatures[thread].size());
        for (const std::vector<unsigned char>& der : signatures[thread]) {
            const unsigned char* p = der.data();
            std::unique_ptr<CMS_ContentInfo, decltype(&CMS_ContentInfo_free)> cms(
                d2i_CMS_ContentInfo(nullptr, &p, static_cast<long>(der.size())), CMS_ContentInfo_free);
            ASSERT_TRUE(cms) << "thread " << thread;
            // CMS_verify checks each signature against the signer certificate inside the message,
            // without a chain check.
            EXPECT_EQ(1, CMS_verify(cms.get(), nullptr, nullptr, nullptr, nullptr, CMS_NO_SIGNER_CERT_VERIFY))
                << "thread " << thread;
        }
    }
}
