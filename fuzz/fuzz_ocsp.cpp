// OCSP responses from DER: status, responder, single responses with their
// validity check, and the basic response read again from the kept bytes.
#include "fuzz/fuzz_util.h"
#include "jexstd/JexException.h"
#include "ocsp/src/OcspResponse.h"
#include "openssl_ext/src/jex_init.h"

#include <openssl/err.h>

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    JEX_OpenSSL_Crypto_Startup();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size == 0 || size > (1u << 20))
        return 0;
    JexOcsp2Lib::OcspResponse resp;
    try {
        resp.Decode(data, static_cast<std::uint32_t>(size));
        resp.GetStatusText();
        for (const auto& single : resp.GetSingleResponses()) {
            single.GetCertificateSerialNumberDec();
            try {
                single.CheckValidity(300);
            } catch (const jexstd::JexException&) {
            }
        }
        JexOcsp2Lib::OcspResponse copy(resp);
        copy.GetBasicResponse();
    } catch (const jexstd::JexException&) {
    }
    ERR_clear_error();
    return 0;
}
