// Typed parameters read from memory: keys, certificates, certificate lists
// and PKCS#7 in PEM, DER and PKCS#12; the first byte chooses the format.
#include "fuzz/fuzz_util.h"
#include "openssl_ext/src/jex_init.h"
#include "openssl_ext/src/jex_param.h"

#include <vector>

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    JEX_OpenSSL_Crypto_Startup();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    fuzz::Input in{data, size};
    const uint8_t choice = in.Byte();
    static const uint32_t kFormats[] = {JEX_PARAM_PEM, JEX_PARAM_DER, JEX_PARAM_PKCS12};
    const uint32_t format = kFormats[choice % 3];
    // A copy with a zero byte after it: PEM readers may look for the end.
    std::vector<unsigned char> bytes(in.data, in.data + in.size);
    bytes.push_back(0);
    auto param = [&] { return JEX_PARAM{bytes.data(), static_cast<int32_t>(in.size), JEX_PARAM_MEMORY | format}; };
    char password[] = "secret";
    {
        JEX_PARAM p = param();
        if (X509* cert = JEX_Param_X509OpenEx(&p, JEX_PARAM_IN, nullptr, password))
            JEX_Param_X509Close(&p, JEX_PARAM_IN, cert);
    }
    {
        JEX_PARAM p = param();
        if (STACK_OF(X509)* certs = JEX_Param_X509StackOpenEx(&p, JEX_PARAM_IN, nullptr, password))
            JEX_Param_X509StackClose(&p, JEX_PARAM_IN, certs);
    }
    if (format != JEX_PARAM_PKCS12) {
        JEX_PARAM p = param();
        if (PKCS7* p7 = JEX_Param_Pkcs7Open(&p, JEX_PARAM_IN))
            JEX_Param_Pkcs7Close(&p, JEX_PARAM_IN, p7);
    }
    if (choice & 0x80) {  // keys cost more; every other input
        JEX_PARAM p = param();
        if (EVP_PKEY* key = JEX_Param_EvpOpen(&p, JEX_PARAM_IN, nullptr, password))
            JEX_Param_EvpClose(&p, JEX_PARAM_IN, nullptr, password, key);
    }
    {
        // Negative size: up to the zero byte.
        JEX_PARAM p{bytes.data(), -1, JEX_PARAM_MEMORY | JEX_PARAM_PEM};
        if (X509* cert = JEX_Param_X509Open(&p, JEX_PARAM_IN))
            JEX_Param_X509Close(&p, JEX_PARAM_IN, cert);
    }
    return 0;
}
