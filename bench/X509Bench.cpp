// Parsing and verifying a certificate and a CRL through the library's
// objects, side by side with the bare OpenSSL calls on the same bytes.
#include <benchmark/benchmark.h>

#include <filesystem>
#include <vector>

#include <openssl/pem.h>
#include <openssl/x509.h>

#include "crypt/src/JexCrypt2.h"
#include "crypt/src/x509/X509Certificate.h"
#include "crypt/src/x509/X509Crl.h"
#include "testkit/JexTestKit.h"
#include "openssl_ext/src/jex_obj.h"

namespace {

// The inputs shared by the four cases. issuerKey comes from X509_get0_pubkey, which takes no
// reference, so it is never freed here.
struct Input {
    std::vector<unsigned char> cert;
    std::vector<unsigned char> crl;
    EVP_PKEY* issuerKey = nullptr;
};

const Input& Data()
{
    // The static initialiser runs once, on the first case's first call, so extension registration
    // and library setup stay outside every timed loop.
    static const Input input = [] {
        JEX_X509Ext_AddAll();
        JexCrypt2_Initialize();
        const JexTestKit::Kit& kit = JexTestKit::Kit::Instance();
        Input in;
        in.cert = kit.ReadFile("leaf_rsa.crt.der");
        in.crl = kit.ReadFile("crl_full.der");
        in.issuerKey = X509_get0_pubkey(kit.Cert("inter"));
        return in;
    }();
    return input;
}

void BareCertificate(benchmark::State& state)
{
    const Input& in = Data();
    for (auto _ : state) {
        // d2i moves p past the bytes it reads, so p is reset on each pass. The verify result is
        // kept only so it cannot be optimised away.
        const unsigned char* p = in.cert.data();
        X509* cert = d2i_X509(nullptr, &p, static_cast<long>(in.cert.size()));
        benchmark::DoNotOptimize(X509_verify(cert, in.issuerKey));
        X509_free(cert);
    }
}
BENCHMARK(BareCertificate);

void ObjectCertificate(benchmark::State& state)
{
    const Input& in = Data();
    for (auto _ : state) {
        // Building the object inside the loop puts its construction and destruction in every
        // iteration, as the bare case pays for d2i and X509_free.
        JexCrypt2Lib::X509Certificate cert(in.cert.data(), static_cast<int>(in.cert.size()));
        benchmark::DoNotOptimize(X509_verify(cert.GetX509(), in.issuerKey));
    }
}
BENCHMARK(ObjectCertificate);

void BareCrl(benchmark::State& state)
{
    const Input& in = Data();
    for (auto _ : state) {
        const unsigned char* p = in.crl.data();
        X509_CRL* crl = d2i_X509_CRL(nullptr, &p, static_cast<long>(in.crl.size()));
        benchmark::DoNotOptimize(X509_CRL_verify(crl, in.issuerKey));
        X509_CRL_free(crl);
    }
}
BENCHMARK(BareCrl);

void ObjectCrl(benchmark::State& state)
{
    const Input& in = Data();
    for (auto _ : state) {
        // The CRL is decoded with the same d2i call as BareCrl, and p is reset for the same
        // reason.
        const unsigned char* p = in.crl.data();
        JexCrypt2Lib::X509Crl crl(d2i_X509_CRL(nullptr, &p, static_cast<long>(in.crl.size())), 1);
        benchmark::DoNotOptimize(X509_CRL_verify(crl.GetX509Crl(), in.issuerKey));
    }
}
BENCHMARK(ObjectCrl);

}  // namespace
