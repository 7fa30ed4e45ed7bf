#include "crypt/src/JexCrypt2.h"

#include <memory>

#include <openssl/crypto.h>
#include <openssl/engine.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/provider.h>
#include <openssl/x509v3.h>

#include "crypt/src/CryptUtils.h"
#include "crypt/src/LoggerInterfaceHandle.h"
#include "crypt/src/internal/engines/jex_engines.h"
#include "log/JexClock.h"
#include "log/JexLog.h"
#include "ocsp/src/JexOcsp2.h"
#include "openssl_ext/src/jex_openssl.h"
#include "tsp/src/JexTsp2.h"

#ifndef JEX_CRYPT_REVISION
#define JEX_CRYPT_REVISION "unknown"
#endif

namespace JexCrypt2Lib {

namespace {

int g_engineIndex = -1;
bool g_finishAtCleanup = false;
EVP_PKEY_METHOD* g_capiRsaMethod = nullptr;
const int kCapiPkeyIds[] = {EVP_PKEY_RSA};

// Created closed before any log set-up; replaced by JexCrypt2_InitLog.
std::unique_ptr<LoggerInterfaceHandle>& Channel()
{
    static std::unique_ptr<LoggerInterfaceHandle> channel = std::make_unique<LoggerInterfaceHandle>(nullptr);
    return channel;
}

int CapiPkeyMeths(ENGINE*, EVP_PKEY_METHOD** method, const int** ids, int id)
{
    if (!method) {
        *ids = kCapiPkeyIds;
        return 1;
    }
    if (id == EVP_PKEY_RSA) {
        *method = g_capiRsaMethod;
        return 1;
    }
    *method = nullptr;
    return 0;
}

// Looks an engine up with the error queue left as it was: a failed lookup
// queues dynamic-load errors that must not reach later error maps.
struct EngineRefDrop {
    void operator()(ENGINE* e) const { ENGINE_free(e); }
};
// A structural reference from a lookup, dropped when it goes out of scope.
using EngineRef = std::unique_ptr<ENGINE, EngineRefDrop>;

EngineRef FindEngine(const char* id)
{
    ERR_set_mark();
    EngineRef e(ENGINE_by_id(id));
    ERR_pop_to_mark();
    return e;
}

bool IsOurs(ENGINE* e)
{
    return e && g_engineIndex >= 0 && ENGINE_get_ex_data(e, g_engineIndex) == e;
}

// ENGINE_init, marking the engine as ours on success. One initialised by us
// already is left as it is: the clean-up finishes each engine once.
bool InitEngine(const char* id)
{
    EngineRef e = FindEngine(id);
    if (!e)
        return false;
    if (IsOurs(e.get()))
        return true;
    const bool ok = ENGINE_init(e.get()) == 1;
    ENGINE_set_ex_data(e.get(), g_engineIndex, ok ? e.get() : nullptr);
    return ok;
}

// Finishes an engine this library initialised; false when it is missing.
bool FinishEngine(const char* id)
{
    EngineRef e = FindEngine(id);
    if (!e)
        return false;
    if (IsOurs(e.get())) {
        ENGINE_finish(e.get());
        ENGINE_set_ex_data(e.get(), g_engineIndex, nullptr);
    }
    return true;
}

// Run by OpenSSL's own clean-up (explicit or at process exit) before it
// empties its engine list: engines still initialised by us are finished
// there, or their contexts and OpenSSL's references to them are never freed.
// The list is walked rather than searched by id, as a lookup would try to
// start OpenSSL again in the middle of its clean-up.
void FinishEnginesAtOpenSslCleanup()
{
    for (ENGINE* e = ENGINE_get_first(); e; e = ENGINE_get_next(e)) {
        if (IsOurs(e)) {
            ENGINE_finish(e);
            ENGINE_set_ex_data(e, g_engineIndex, nullptr);
        }
    }
}

bool StartProviders()
{
    // No provider is loaded by hand: OpenSSL starts "default" on the first
    // operation, and every provider loaded explicitly makes every later
    // operation of the process dearer. The legacy one (RC2, 3DES of old
    // PKCS#12 files) is loaded when such a file is first read.
    EVP_MD* sha = EVP_MD_fetch(nullptr, "SHA2-256", nullptr);
    const bool ready = sha != nullptr;
    EVP_MD_free(sha);
    ERR_clear_error();
    return ready;
}

// Registered a second time on purpose (the card-store start-up did the
// first). What counts is the state afterwards, not each adder's answer: a
// method an earlier registration left in place serves as well.
bool RegisterExtensionMethods()
{
    JEX_X509Ext_CommonPkiCertHash_Add();
    JEX_X509Ext_ExpiredCertsOnCRL_Add();
    JEX_X509Ext_JexCertInterconnection_Add();
    JEX_X509Ext_JexStatements_Add();
    JEX_X509Ext_JexMobileSignature_Add();
    JEX_X509Ext_JexQuorelId_Add();
    JEX_X509Ext_QcStatements_BadPDS_Add();
    JEX_X509Ext_SubjectAltName_Add();
    return JEX_X509Ext_AllRegistered() == 0;
}

}  // namespace

std::int64_t Now()
{
    return jex::Clock::Now();
}

int EngineMarkerIndex()
{
    return g_engineIndex;
}

}  // namespace JexCrypt2Lib

using namespace JexCrypt2Lib;

bool JexCrypt2_LoadEngines()
{
    Engines::RegisterCapiStandIn();
    // Both in the list and still initialised by us: nothing to do. After a
    // clean-up they stay in the list but finished, so they are initialised
    // again rather than reported as ready.
    if (IsOurs(FindEngine("capi").get()) && IsOurs(FindEngine("cng").get()))
        return true;
    if (g_engineIndex < 0)
        g_engineIndex = ENGINE_get_ex_new_index(0, nullptr, nullptr, nullptr, nullptr);
    if (g_engineIndex < 0)
        return false;
    // Once per process: what the library has not finished by then is
    // finished when OpenSSL cleans up.
    if (!g_finishAtCleanup) {
        if (OPENSSL_atexit(FinishEnginesAtOpenSslCleanup) != 1)
            return false;
        g_finishAtCleanup = true;
    }

    // Porting: OpenSSL's own CryptoAPI engine exists only on Windows; the
    // call stays harmless here and the stand-in registered above answers
    // the lookups.
    ERR_set_mark();
    OPENSSL_init_crypto(OPENSSL_INIT_ENGINE_CAPI, nullptr);
    ERR_pop_to_mark();

    if (!InitEngine("capi"))
        return false;

    {
        EngineRef capi = FindEngine("capi");
        if (!capi || !ENGINE_set_pkey_meths(capi.get(), CapiPkeyMeths))
            return false;
        // Our method is no key's default, whatever registered an engine
        // listed under this id before the start-up took it.
        ENGINE_unregister_pkey_meths(capi.get());
        if (!g_capiRsaMethod) {
            const EVP_PKEY_METHOD* rsa = EVP_PKEY_meth_find(EVP_PKEY_RSA);
            EVP_PKEY_METHOD* copy = rsa ? EVP_PKEY_meth_new(EVP_PKEY_RSA, EVP_PKEY_FLAG_AUTOARGLEN) : nullptr;
            if (!copy)
                return false;
            EVP_PKEY_meth_copy(copy, rsa);
            g_capiRsaMethod = copy;  // kept for the life of the process
        }
    }

    ENGINE_load_cng();
    return InitEngine("cng");
}

bool JexCrypt2_UnloadEngines()
{
    if (OPENSSL_init_crypto(0, nullptr) != 1)
        return true;  // OpenSSL is already shut down
    if (!FinishEngine("capi"))
        return false;
    FinishEngine("cng");
    return true;
}

bool JexCrypt2_Initialize()
{
    JEX_OpenSSL_Crypto_Startup();
    if (!StartProviders())
        return false;
    if (OPENSSL_init_crypto(OPENSSL_INIT_ENGINE_DYNAMIC, nullptr) != 1)
        return false;
    if (!JexCrypt2_LoadEngines())
        return false;
    if (!RegisterExtensionMethods())
        return false;
    return JexTsp2_Initialize();
}

bool JexCrypt2_GetVersionInfo(std::wstring& out)
{
    const std::wstring text = std::wstring(L"Version:") + L"v3.12.2.0" + L",Revision:" + L"" JEX_CRYPT_REVISION +
                              L",Build date:" + L"" __DATE__ + L",Build time:" + L"" __TIME__;
    out += text;
    return !text.empty();
}

bool JexCrypt2_InitLog(const DuzERA2Lib::LoggerInterfaceRecord* record, bool passOn)
{
    InitLoggerInterface(record);
    auto channel = std::make_unique<LoggerInterfaceHandle>(L".JexCrypt2");
    Channel() = std::move(channel);  // the previous channel closes here

    std::wstring version;
    if (JexCrypt2_GetVersionInfo(version))
        Channel()->WriteDebug(version.c_str());

    if (!JexLog::HasLogger()) {
        JexLog::SetLogger(std::make_shared<JexLoggerImplCrypt>(L"JexCrypt2JexLog"));
        JexLog::SetLogLevel(static_cast<JexLog::Level>(Channel()->MostDetailedEnabledLevel()));
    }

    if (!passOn)
        return true;
    return JexCrl_InitLog(record) && JexOcsp2_InitLog(record) && JexTsp2_InitLog(record);
}

bool JexCrypt2_ReleaseLog()
{
    Channel().reset();
    return true;
}

bool JexCrypt2_Cleanup()
{
    JexCrypt2_UnloadEngines();
    // Our own method list sits in front of OpenSSL's; both are emptied together.
    JEX_X509Ext_Cleanup();
    JEX_OpenSSL_Crypto_Cleanup();
    return JexTsp2_Cleanup();
}

namespace JexCrypt2Lib {
LoggerInterfaceHandle* LibraryChannel()
{
    return Channel().get();
}
}  // namespace JexCrypt2Lib
