// Time-stamp tokens and time-stamp responses from DER (first byte: 0 token,
// 1 response): the decoded TSTInfo fields, the TSA certificate and export.
#include "fuzz/fuzz_util.h"
#include "jexstd/JexException.h"
#include "openssl_ext/src/jex_init.h"
#include "tsp/src/TimeStampToken.h"

#include <openssl/err.h>

// The crypto startup runs once, before any input.
extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    JEX_OpenSSL_Crypto_Startup();
    return 0;
}

namespace {

// A token is decoded, its fields are read, and it is exported; a copy then checks its TSA
// certificate, and a failure of that check is caught right there.
void Token(const fuzz::Input& in)
{
    JexTsp2Lib::TspTimeStamp stamp;
    stamp.Decode(in.data, static_cast<std::uint32_t>(in.size));
    stamp.GetGenTime();
    stamp.GetTsaCertificate();
    std::vector<unsigned char> out;
    stamp.Export(out, true);
    JexTsp2Lib::TspTimeStamp copy(stamp);
    try {
        copy.GetToken().VerifyTsaCertificate(nullptr);
    } catch (const jexstd::JexException&) {
    }
}

// A response is parsed and its status read; its token is exported only when it is not empty.
void Response(const fuzz::Input& in)
{
    JexTsp2Lib::TimeStampResponse resp;
    resp.Parse(std::vector<unsigned char>(in.data, in.data + in.size));
    resp.GetStatusDescription();
    if (!resp.GetToken().IsEmpty()) {
        std::vector<unsigned char> out;
        resp.GetToken().Export(out, false);
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    // Empty inputs and inputs over 1048576 bytes are skipped.
    if (size == 0 || size > (1u << 20))
        return 0;
    fuzz::Input in{data, size};
    const uint8_t which = in.Byte();
    try {
        // An odd selector byte sends the rest of the input to the response path, an even one to
        // the token path.
        if (which & 1)
            Response(in);
        else
            Token(in);
    } catch (const jexstd::JexException&) {
    }
    // The OpenSSL error queue is cleared after every input so that errors do not carry into the
    // next run.
    ERR_clear_error();
    return 0;
}
