// Start-up, clean-up and the time and integer converters.
#include <cstring>
#include <mutex>

#include <openssl/bn.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/opensslv.h>
#include <openssl/provider.h>

#include "common/src/jex_common.h"
#include "openssl_ext/src/internal/jex_internal.h"
#include "openssl_ext/src/internal/jex_objects.h"
#include "openssl_ext/src/internal/jex_ossl_ptr.h"
#include "openssl_ext/src/jex_init.h"

namespace {

void TraceVersions()
{
    JEX_INFO("Compilation: %s", OPENSSL_VERSION_TEXT);
    JEX_INFO("Runtime: %s", OpenSSL_version(OPENSSL_VERSION));
}

// Working text of the time conversion: at most 31 characters.
constexpr int kTimeTextMax = 31;

}  // namespace

extern "C" {

void JEX_OpenSSL_Crypto_Startup(void)
{
    JEX_TRACE_FRAME();
    TraceVersions();
}

int JEX_OpenSSL_SSL_Startup(void)
{
    JEX_TRACE_FRAME();
    TraceVersions();
    return JEX_TRACE_LEAVE();
}

int JEX_OpenSSL_LoadLegacyProvider(void)
{
    // Kept for the life of the process.
    static OSSL_PROVIDER* legacy = nullptr;
    static std::once_flag once;
    std::call_once(once, [] {
        ERR_set_mark();
        // Loading a provider by hand ends OpenSSL's automatic start of the
        // default one. A first fetch starts it the automatic way (as every
        // operation would), so it stays without an explicit load of its own.
        EVP_MD_free(EVP_MD_fetch(nullptr, "SHA2-256", nullptr));
        if (!OSSL_PROVIDER_available(nullptr, "default"))
            (void)OSSL_PROVIDER_load(nullptr, "default");  // kept for the process
        legacy = OSSL_PROVIDER_load(nullptr, "legacy");
        ERR_pop_to_mark();
    });
    return legacy ? 1 : 0;
}

int JEX_OpenSSL_Crypto_Cleanup(void)
{
    JEX_TRACE_FRAME();
    JEXint_ClearObjectsRegistered();
    JEXint_ClearPkcs12Cache();
    return JEX_TRACE_LEAVE();
}

int64_t JEX_OpenSSL_ASN1_TIME2time_t(const ASN1_TIME* time)
{
    JEX_TRACE_FRAME();
    char text[kTimeTextMax + 1] = {0};
    if (time) {
        const int len = ASN1_STRING_length(time);
        // A longer text is no time this library reads; refused before the copy.
        if (len < 0 || len > kTimeTextMax)
            return -1;
        std::memcpy(text, ASN1_STRING_get0_data(time), static_cast<size_t>(len));
        text[len] = '\0';
    }
    return static_cast<int64_t>(JEX_TimeStr2time_t(text));
}

char* JEX_OpenSSL_ASN1_INTEGER2dec(const ASN1_INTEGER* value)
{
    JEX_TRACE_FRAME();
    if (!value)
        return nullptr;
    jexossl::BnPtr bn(ASN1_INTEGER_to_BN(value, nullptr));
    if (!bn) {
        ERR_clear_error();
        return nullptr;
    }
    char* text = BN_bn2dec(bn.get());
    if (!text)
        ERR_clear_error();
    return text;
}

}  // extern "C"
