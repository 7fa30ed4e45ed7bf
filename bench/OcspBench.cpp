// Checking an OCSP response's signature and its responder's authority: the
// library's decoded response, side by side with OCSP_basic_verify on the
// same basic response decoded once, with the same trusted CAs.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <vector>

#include <openssl/ocsp.h>
#include <openssl/x509.h>

#include "bench/BenchPairs.h"
#include "ocsp/src/OcspResponse.h"
#include "testkit/JexTestKit.h"

namespace jexbench {

[[gnu::noinline]] void ProjectOcsp(const JexOcsp2Lib::OcspResponse& response,
                                   const std::vector<JexOcsp2Lib::OcspCertificate>& anchors)
{
    // The time window is left out: the bare call does not read it.
    response.Verify(&anchors, true);
}

[[gnu::noinline]] void BareOcsp(OCSP_BASICRESP* basic, X509* inter, X509* root)
{
    X509_STORE* store = X509_STORE_new();
    X509_STORE_add_cert(store, inter);
    X509_STORE_add_cert(store, root);
    const int ok = OCSP_basic_verify(basic, nullptr, store, OCSP_NOEXPLICIT);
    if (ok != 1)
        std::abort();
    benchmark::DoNotOptimize(ok);
    X509_STORE_free(store);
}

namespace {

void OcspResponseVerify(benchmark::State& state)
{
    const JexTestKit::Kit& kit = JexTestKit::Kit::Instance();
    const std::vector<unsigned char> der = kit.ReadFile("ocsp_good.der");

    JexOcsp2Lib::OcspResponse response;
    response.Decode(der);
    const std::vector<JexOcsp2Lib::OcspCertificate> anchors{JexOcsp2Lib::OcspCertificate(kit.Cert("inter")),
                                                            JexOcsp2Lib::OcspCertificate(kit.Cert("root"))};

    const unsigned char* p = der.data();
    OCSP_RESPONSE* resp = d2i_OCSP_RESPONSE(nullptr, &p, static_cast<long>(der.size()));
    OCSP_BASICRESP* basic = OCSP_response_get1_basic(resp);
    RunPair(
        state, [&] { ProjectOcsp(response, anchors); }, [&] { BareOcsp(basic, kit.Cert("inter"), kit.Cert("root")); });
    OCSP_BASICRESP_free(basic);
    OCSP_RESPONSE_free(resp);
}
BENCHMARK(OcspResponseVerify);

}  // namespace

}  // namespace jexbench
