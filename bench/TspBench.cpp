// Checking a time-stamp token's signature and its TSA's chain to a trusted
// root: the library's decoded token, side by side with TS_RESP_verify_token
// on the same token decoded once, with the same trust.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <vector>

#include <openssl/pkcs7.h>
#include <openssl/ts.h>
#include <openssl/x509.h>

#include "bench/BenchPairs.h"
#include "testkit/JexTestKit.h"
#include "tsp/src/JexTsp2.h"
#include "tsp/src/TimeStampToken.h"

namespace jexbench {

[[gnu::noinline]] void ProjectTimeStamp(const JexTsp2Lib::TimeStampToken& token,
                                        const std::vector<JexTsp2Lib::TspCertificate>& anchors)
{
    if (token.VerifyTsaCertificate(&anchors) != JexTsp2Lib::TsaVerification::Trusted)
        std::abort();
}

[[gnu::noinline]] void BareTimeStamp(PKCS7* token, X509* root)
{
    TS_VERIFY_CTX* ctx = TS_VERIFY_CTX_new();
    X509_STORE* store = X509_STORE_new();
    X509_STORE_add_cert(store, root);
    TS_VERIFY_CTX_set_store(ctx, store);  // the context frees it
    TS_VERIFY_CTX_set_flags(ctx, TS_VFY_SIGNATURE);
    const int ok = TS_RESP_verify_token(ctx, token);
    if (ok != 1)
        std::abort();
    benchmark::DoNotOptimize(ok);
    TS_VERIFY_CTX_free(ctx);
}

namespace {

void TimeStampTokenVerify(benchmark::State& state)
{
    JexTsp2_Initialize();
    const JexTestKit::Kit& kit = JexTestKit::Kit::Instance();
    const std::vector<unsigned char> der = kit.ReadFile("tst_3.der");

    JexTsp2Lib::TimeStampToken token;
    token.Decode(der.data(), static_cast<std::uint32_t>(der.size()));
    std::vector<JexTsp2Lib::TspCertificate> anchors(1);
    anchors[0].ImportX509(kit.Cert("root"));

    const unsigned char* p = der.data();
    PKCS7* bare = d2i_PKCS7(nullptr, &p, static_cast<long>(der.size()));
    RunPair(
        state, [&] { ProjectTimeStamp(token, anchors); }, [&] { BareTimeStamp(bare, kit.Cert("root")); });
    PKCS7_free(bare);
}
BENCHMARK(TimeStampTokenVerify);

}  // namespace

}  // namespace jexbench
