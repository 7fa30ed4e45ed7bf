// Building and verifying a three-certificate chain (root, intermediate,
// leaf) with the intermediate's CRL: the library's chain, side by side with
// one bare X509_verify_cert call with CRL checking on the same objects.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <vector>

#include <openssl/x509.h>
#include <openssl/x509_vfy.h>

#include "bench/BenchPairs.h"
#include "crypt/src/JexCrypt2.h"
#include "crypt/src/x509/X509Chain.h"
#include "crypt/src/x509/X509ChainPolicy.h"
#include "crypt/src/x509/X509Crl.h"
#include "crypt/src/x509/X509Store.h"
#include "openssl_ext/src/jex_obj.h"
#include "testkit/JexTestKit.h"

namespace jexbench {

struct ChainInput {
    X509* root = nullptr;
    X509* inter = nullptr;
    X509* leaf = nullptr;
    X509_CRL* crl = nullptr;  // the intermediate's CRL; the leaf is not on it
};

[[gnu::noinline]] void ProjectChain(const JexCrypt2Lib::X509Certificate& leaf, JexCrypt2Lib::X509ChainPolicy& policy)
{
    JexCrypt2Lib::X509Chain chain(&policy);
    chain.Build(leaf, nullptr);
    benchmark::DoNotOptimize(chain.GetElements().size());
}

[[gnu::noinline]] void BareChain(const ChainInput& in)
{
    X509_STORE* store = X509_STORE_new();
    X509_STORE_add_cert(store, in.root);
    STACK_OF(X509)* untrusted = sk_X509_new_null();
    sk_X509_push(untrusted, in.inter);
    STACK_OF(X509_CRL)* crls = sk_X509_CRL_new_null();
    sk_X509_CRL_push(crls, in.crl);
    X509_STORE_CTX* ctx = X509_STORE_CTX_new();
    X509_STORE_CTX_init(ctx, store, in.leaf, untrusted);
    X509_STORE_CTX_set0_crls(ctx, crls);
    X509_STORE_CTX_set_flags(ctx, X509_V_FLAG_CRL_CHECK);
    const int ok = X509_verify_cert(ctx);
    if (ok != 1)
        abort();
    benchmark::DoNotOptimize(ok);
    X509_STORE_CTX_free(ctx);
    sk_X509_CRL_free(crls);
    sk_X509_free(untrusted);
    X509_STORE_free(store);
}

namespace {

void ChainWithCrl(benchmark::State& state)
{
    JEX_X509Ext_AddAll();
    JexCrypt2_Initialize();
    const JexTestKit::Kit& kit = JexTestKit::Kit::Instance();
    const std::vector<unsigned char> crlDer = kit.ReadFile("crl_full.der");
    const unsigned char* p = crlDer.data();
    ChainInput in{kit.Cert("root"), kit.Cert("inter"), kit.Cert("leaf_rsa"),
                  d2i_X509_CRL(nullptr, &p, static_cast<long>(crlDer.size()))};

    JexCrypt2Lib::X509MemoryStore trust;
    JexCrypt2Lib::X509MemoryStore extra;
    trust.AddCertificate(JexCrypt2Lib::X509Certificate(in.root, 0));
    extra.AddCertificate(JexCrypt2Lib::X509Certificate(in.inter, 0));
    extra.AddCrl(JexCrypt2Lib::X509Crl(in.crl, 0));
    // The same work as the bare call: CRL check of the leaf, no purpose.
    JexCrypt2Lib::X509ChainPolicy policy;
    policy.SetTrustStore(&trust);
    policy.SetExtraStore(&extra);
    policy.SetChainBuildMode(4);
    policy.SetRevocationOption(1);
    policy.SetRevocationMode(JexCrypt2Lib::X509ChainPolicy::revCrl);
    policy.SetPurpose(0);
    const JexCrypt2Lib::X509Certificate leaf(in.leaf, 0);

    RunPair(
        state, [&] { ProjectChain(leaf, policy); }, [&] { BareChain(in); });
    X509_CRL_free(in.crl);
}
BENCHMARK(ChainWithCrl);

}  // namespace

}  // namespace jexbench
