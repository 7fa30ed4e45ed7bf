#include "crypt/src/JexCrypt2.h"
#include "crypt/src/internal/engines/jex_engines.h"
#include "log/JexClock.h"
#include "openssl_ext/src/jex_init.h"
#include "openssl_ext/src/jex_obj.h"
#include "testkit/ForeignRsaMethod.h"

#include <gtest/gtest.h>

#include <regex>

#include <openssl/crypto.h>
#include <openssl/engine.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/objects.h>

namespace {

ENGINE* Find(const char* id)
{
    ERR_set_mark();
    ENGINE* e = ENGINE_by_id(id);
    ERR_pop_to_mark();
    return e;
}

bool MarkedAsOurs(const char* id)
{
    ENGINE* e = Find(id);
    if (!e)
        return false;
    const bool marked =
        JexCrypt2Lib::EngineMarkerIndex() >= 0 && ENGINE_get_ex_data(e, JexCrypt2Lib::EngineMarkerIndex()) == e;
    ENGINE_free(e);
    return marked;
}

TEST(CryptStartup, InitializeTwiceFindsBothEnginesAndLeavesNoErrors)
{
    ERR_clear_error();
    ASSERT_TRUE(JexCrypt2_Initialize());
    EXPECT_EQ(ERR_peek_error(), 0u);
    ASSERT_TRUE(JexCrypt2_Initialize());  // the engines are found, not loaded again
    EXPECT_EQ(ERR_peek_error(), 0u);

    ENGINE* capi = Find("capi");
    ENGINE* cng = Find("cng");
    ASSERT_NE(capi, nullptr);
    ASSERT_NE(cng, nullptr);
    EXPECT_STREQ(ENGINE_get_name(cng), "NCrypt ENGINE");
    EXPECT_TRUE(MarkedAsOurs("capi"));
    EXPECT_TRUE(MarkedAsOurs("cng"));

    // The "capi" engine offers exactly OpenSSL's RSA public-key method.
    ENGINE_PKEY_METHS_PTR selector = ENGINE_get_pkey_meths(capi);
    ASSERT_NE(selector, nullptr);
    const int* ids = nullptr;
    EXPECT_EQ(selector(capi, nullptr, &ids, 0), 1);
    ASSERT_NE(ids, nullptr);
    EXPECT_EQ(ids[0], EVP_PKEY_RSA);
    EVP_PKEY_METHOD* method = nullptr;
    EXPECT_EQ(selector(capi, &method, nullptr, EVP_PKEY_RSA), 1);
    ASSERT_NE(method, nullptr);
    int pkeyId = 0, flags = 0;
    EVP_PKEY_meth_get0_info(&pkeyId, &flags, method);
    EXPECT_EQ(pkeyId, EVP_PKEY_RSA);
    EXPECT_TRUE(flags & EVP_PKEY_FLAG_AUTOARGLEN);
    EXPECT_EQ(selector(capi, &method, nullptr, EVP_PKEY_EC), 0);
    EXPECT_EQ(method, nullptr);
    ENGINE_free(capi);
    ENGINE_free(cng);

    // Neither engine is anybody's default: RSA keys still sign in software.
    EVP_PKEY* key = EVP_RSA_gen(2048);
    ASSERT_NE(key, nullptr);
    EVP_MD_CTX* md = EVP_MD_CTX_new();
    unsigned char sig[512];
    size_t sigLen = sizeof sig;
    EXPECT_EQ(EVP_DigestSignInit(md, nullptr, EVP_sha256(), nullptr, key), 1);
    EXPECT_EQ(EVP_DigestSign(md, sig, &sigLen, reinterpret_cast<const unsigned char*>("x"), 1), 1);
    EVP_MD_CTX_free(md);
    EVP_PKEY_free(key);

    EXPECT_TRUE(JexCrypt2_Cleanup());
    EXPECT_FALSE(MarkedAsOurs("capi"));
    EXPECT_FALSE(MarkedAsOurs("cng"));
    EXPECT_TRUE(JexCrypt2_Cleanup());  // nothing marked any more: nothing finished
}

TEST(CryptStartup, InitializeAfterCleanupWorksAgain)
{
    ASSERT_TRUE(JexCrypt2_Initialize());
    ASSERT_TRUE(JexCrypt2_Cleanup());
    ASSERT_TRUE(JexCrypt2_Initialize());
    // Finished by the clean-up, the engines are initialised again.
    EXPECT_TRUE(MarkedAsOurs("capi"));
    EXPECT_TRUE(MarkedAsOurs("cng"));
    ENGINE* cng = Find("cng");
    ASSERT_NE(cng, nullptr);
    EXPECT_EQ(ENGINE_ctrl_cmd(cng, "lookup_method", 3, nullptr, nullptr, 0), 1);
    ENGINE_free(cng);
    EXPECT_TRUE(JexCrypt2_Cleanup());
}

// Start-up loads no provider by hand (each one makes every later operation
// dearer): the default one runs as OpenSSL starts it, the legacy one comes
// with the first old PKCS#12 file read (see the PKCS#12 import tests).
TEST(CryptStartup, DefaultProviderWorksAndLegacyComesWhenAsked)
{
    ASSERT_TRUE(JexCrypt2_Initialize());
    EVP_MD* sha = EVP_MD_fetch(nullptr, "SHA256", nullptr);
    EXPECT_NE(sha, nullptr);
    EVP_MD_free(sha);
    EXPECT_EQ(JEX_OpenSSL_LoadLegacyProvider(), 1);
    EVP_CIPHER* rc2 = EVP_CIPHER_fetch(nullptr, "RC2-40-CBC", nullptr);
    EXPECT_NE(rc2, nullptr);
    EVP_CIPHER_free(rc2);
    // The default provider stays beside it.
    sha = EVP_MD_fetch(nullptr, "SHA256", nullptr);
    EXPECT_NE(sha, nullptr);
    EVP_MD_free(sha);
    JexCrypt2_Cleanup();
}

TEST(CryptStartup, EngineFoundButNotOursIsNotFinished)
{
    ASSERT_TRUE(JexCrypt2_Initialize());
    ENGINE* cng = Find("cng");
    ASSERT_NE(cng, nullptr);
    // Take the marker away: clean-up must drop its lookup but not finish it.
    ENGINE_set_ex_data(cng, JexCrypt2Lib::EngineMarkerIndex(), nullptr);
    EXPECT_TRUE(JexCrypt2_UnloadEngines());
    // Still functionally referenced by the init above: a control command works.
    EXPECT_EQ(ENGINE_ctrl_cmd(cng, "lookup_method", 2, nullptr, nullptr, 0), 1);
    EXPECT_EQ(ENGINE_ctrl_cmd(cng, "lookup_method", 9, nullptr, nullptr, 0), 0);
    ERR_clear_error();
    ENGINE_finish(cng);
    ENGINE_free(cng);
    JexCrypt2_Cleanup();
}

TEST(CryptStartupDeathTest, CleanupAfterOpenSslShutdownLeavesEnginesAlone)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            const bool started = JexCrypt2_Initialize();
            OPENSSL_cleanup();
            const bool unloaded = JexCrypt2_UnloadEngines();
            std::_Exit(started && unloaded ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
}

// A program that starts the library and just exits: OpenSSL's own clean-up
// finishes both engines (their contexts go with them) before it frees its
// engine list. A lookup reference kept past the clean-up shows the state.
TEST(CryptStartupDeathTest, OpenSslCleanupFinishesEnginesLeftStarted)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            const bool started = JexCrypt2_Initialize();
            ENGINE* cng = Find("cng");
            ENGINE* capi = Find("capi");
            const bool hadContext = cng && ENGINE_get_ex_data(cng, JexCrypt2Lib::Engines::CngEngineIndex()) != nullptr;
            OPENSSL_cleanup();
            const int marker = JexCrypt2Lib::EngineMarkerIndex();
            const bool finished = cng && capi && ENGINE_get_ex_data(cng, marker) == nullptr &&
                                  ENGINE_get_ex_data(capi, marker) == nullptr &&
                                  ENGINE_get_ex_data(cng, JexCrypt2Lib::Engines::CngEngineIndex()) == nullptr;
            std::_Exit(started && hadContext && finished ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
}

// Starts the library, with "capi" listed (and registered as the default for
// RSA keys) before it or not, then registers every engine of OpenSSL's list
// as any OPENSSL_init_crypto naming an engine does (libcurl's global
// start-up among them). 0 when the library's engines carry the flag that
// keeps them out of that (else 2), no engine is the default for RSA or EC
// keys (else 4) and an RSA key's signature is set up by a provider (else 8).
int DefaultsAfterTheWholeListIsRegistered(bool listedBefore, bool registeredBefore)
{
    if (listedBefore) {
        ENGINE* e = ENGINE_new();
        ENGINE_set_id(e, "capi");
        ENGINE_set_name(e, "listed before");
        if (registeredBefore)
            ENGINE_set_pkey_meths(e, JexTestKit::ForeignRsaPkeyMeths);
        ENGINE_add(e);
        ENGINE_free(e);
        if (registeredBefore)
            ENGINE_register_all_complete();
    }
    int failed = JexCrypt2_Initialize() ? 0 : 1;
    OPENSSL_init_crypto(OPENSSL_INIT_ENGINE_ALL_BUILTIN, nullptr);
    ENGINE_register_all_complete();
    for (const char* id : {"capi", "cng"}) {
        ENGINE* e = Find(id);
        if (!e || !(ENGINE_get_flags(e) & ENGINE_FLAGS_NO_REGISTER_ALL))
            failed |= 2;
        ENGINE_free(e);
    }
    for (ENGINE* e : {ENGINE_get_pkey_meth_engine(EVP_PKEY_RSA), ENGINE_get_pkey_meth_engine(EVP_PKEY_EC),
                      ENGINE_get_default_RSA(), ENGINE_get_default_EC()}) {
        if (e) {
            failed |= 4;
            ENGINE_finish(e);
        }
    }
    EVP_PKEY* key = EVP_RSA_gen(2048);
    EVP_PKEY_CTX* ctx = key ? EVP_PKEY_CTX_new(key, nullptr) : nullptr;
    if (!ctx || EVP_PKEY_sign_init(ctx) != 1 || !EVP_PKEY_CTX_get0_provider(ctx))
        failed |= 8;
    EVP_PKEY_CTX_free(ctx);
    EVP_PKEY_free(key);
    return failed;
}

// The library's engines are nobody's default, whoever registers OpenSSL's
// engine list after its start-up. Each case in a fresh process.
TEST(CryptStartupDeathTest, EnginesAreNoDefaultsAfterOpenSslRegistersTheWholeList)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    const struct {
        const char* what;
        bool listedBefore;
        bool registeredBefore;
    } cases[] = {
        {"capi added by the start-up", false, false},
        {"capi listed before, without the flag", true, false},
        {"capi listed before, registered for RSA keys", true, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EXIT(std::_Exit(DefaultsAfterTheWholeListIsRegistered(c.listedBefore, c.registeredBefore)),
                    ::testing::ExitedWithCode(0), "");
    }
}

// The start-up answers whether every extension method is there afterwards:
// after a clean-up it registers them again, and with a private object's name
// held by another OID it cannot. Each row in a fresh process.
TEST(CryptStartupDeathTest, InitializeAnswersWhetherTheExtensionMethodsAreRegistered)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    const struct {
        const char* what;
        bool nameTaken;
        bool answer;
    } cases[] = {
        {"started, cleaned up and started again", false, true},
        {"a private name held by another OID", true, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EXIT(
            {
                if (c.nameTaken)
                    OBJ_create("1.2.3.4.77", nullptr, "Jex Quorel ID");
                else if (!JexCrypt2_Initialize() || !JexCrypt2_Cleanup())
                    std::_Exit(1);
                const bool answer = JexCrypt2_Initialize();
                const bool registered = JEX_X509Ext_AllRegistered() == 0;
                std::_Exit(answer == c.answer && registered == c.answer ? 0 : 2);
            },
            ::testing::ExitedWithCode(0), "");
    }
}

TEST(CryptStartup, UnloadWithoutCapiIsFalse)
{
    // Before any load in a fresh process "capi" may be missing; once the
    // stand-in is registered it is found.
    ASSERT_TRUE(JexCrypt2Lib::Engines::RegisterCapiStandIn());
    EXPECT_TRUE(JexCrypt2Lib::Engines::IsInEngineList("capi"));
    EXPECT_TRUE(JexCrypt2Lib::Engines::RegisterCapiStandIn());  // added once
    int count = 0;
    for (ENGINE* e = ENGINE_get_first(); e; e = ENGINE_get_next(e))
        count += std::string(ENGINE_get_id(e)) == "capi";
    EXPECT_EQ(count, 1);
}

TEST(CryptStartup, VersionText)
{
    std::wstring text = L"prefix:";
    ASSERT_TRUE(JexCrypt2_GetVersionInfo(text));
    EXPECT_TRUE(std::regex_match(
        text,
        std::wregex(
            LR"(prefix:Version:v3\.12\.2\.0,Revision:.+,Build date:\w{3} [ \d]\d \d{4},Build time:\d\d:\d\d:\d\d)")))
        << std::string(text.begin(), text.end());
}

TEST(CryptStartup, NowFollowsTheClockSeam)
{
    jex::Clock::Freeze(1700000000);
    EXPECT_EQ(JexCrypt2Lib::Now(), 1700000000);
    jex::Clock::Unfreeze();
    EXPECT_GT(JexCrypt2Lib::Now(), 1700000000);
}

}  // namespace

#include <openssl/x509v3.h>

#include "openssl_ext/src/jex_openssl.h"

namespace {

TEST(CryptStartup, ExtensionMethodsComeAndGoWithTheLibrary)
{
    // As the PKI start-up does: the extension library registers first.
    JEX_OpenSSL_Crypto_Startup();
    JEX_X509Ext_AddAll();
    ASSERT_TRUE(JexCrypt2_Initialize());
    // qcStatements has no built-in method: only the added ones answer.
    EXPECT_NE(X509V3_EXT_get_nid(NID_qcStatements), nullptr);
    EXPECT_NE(X509V3_EXT_get_nid(NID_subject_alt_name), nullptr);
    ASSERT_TRUE(JexCrypt2_Cleanup());
    // Clean-up frees every method added at run time; built-ins stay.
    EXPECT_EQ(X509V3_EXT_get_nid(NID_qcStatements), nullptr);
    EXPECT_NE(X509V3_EXT_get_nid(NID_subject_alt_name), nullptr);
    // A later start-up registers them again.
    ASSERT_TRUE(JexCrypt2_Initialize());
    EXPECT_NE(X509V3_EXT_get_nid(NID_qcStatements), nullptr);
    JexCrypt2_Cleanup();
}

}  // namespace
