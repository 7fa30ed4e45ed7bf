// Typed parameters: opens of DER from memory (certificate, PKCS#7 of 1 KB to
// 10 MB), the key and then the certificate of one PKCS#12 input, and a
// PKCS#7 written to memory, against the same work done with OpenSSL alone.
#include <cstring>
#include <vector>

#include <openssl/pkcs12.h>
#include <openssl/pkcs7.h>
#include <openssl/x509.h>

#include "bench/BenchPairs.h"
#include "openssl_ext/src/jex_param.h"
#include "testkit/JexTestKit.h"

namespace jexbench {

using Bytes = std::vector<unsigned char>;

namespace {

// Encodes value to a fresh DER buffer; a failing i2d returns a negative length, which is clamped
// to zero so the result is just empty, e.g. -1 becomes 0 bytes.
template <class T>
Bytes Der(int (*i2d)(const T*, unsigned char**), const T* value)
{
    // Passing the address of a null pointer makes i2d allocate the buffer, which is why it is
    // released with OPENSSL_free.
    unsigned char* raw = nullptr;
    const int length = i2d(value, &raw);
    Bytes der(raw, raw + (length > 0 ? length : 0));
    OPENSSL_free(raw);
    return der;
}

// A PKCS#7 "data" structure with size bytes of content.
PKCS7* DataPkcs7(long size)
{
    PKCS7* p7 = PKCS7_new();
    PKCS7_set_type(p7, NID_pkcs7_data);
    // Every content byte is 0x5A; the largest bench size, 10 << 20 = 10485760, still fits the int
    // cast below.
    std::vector<unsigned char> content(static_cast<size_t>(size), 0x5A);
    ASN1_OCTET_STRING_set(p7->d.data, content.data(), static_cast<int>(size));
    return p7;
}

// The parameter only points at the vector's bytes, so bytes must outlive every use of the returned
// value.
JEX_PARAM MemoryIn(unsigned format, const Bytes& bytes)
{
    JEX_PARAM p{};
    // The memory flag and the encoding flag are combined with a bitwise OR in one type field.
    p.type = JEX_PARAM_MEMORY | format;
    p.data = const_cast<unsigned char*>(bytes.data());
    p.size = static_cast<int32_t>(bytes.size());
    return p;
}

}  // namespace

[[gnu::noinline]] void ProjectCertDer(const Bytes& der)
{
    JEX_PARAM p = MemoryIn(JEX_PARAM_DER, der);
    X509_free(JEX_Param_X509Open(&p, JEX_PARAM_IN));
}
[[gnu::noinline]] void BareCertDer(const Bytes& der)
{
    // d2i moves the pointer it is given past the parsed bytes, so a local copy is handed in rather
    // than the vector's own pointer.
    const unsigned char* q = der.data();
    X509_free(d2i_X509(nullptr, &q, static_cast<long>(der.size())));
}

[[gnu::noinline]] void ProjectPkcs7Der(const Bytes& der)
{
    JEX_PARAM p = MemoryIn(JEX_PARAM_DER, der);
    PKCS7_free(JEX_Param_Pkcs7Open(&p, JEX_PARAM_IN));
}
[[gnu::noinline]] void BarePkcs7Der(const Bytes& der)
{
    const unsigned char* q = der.data();
    PKCS7_free(d2i_PKCS7(nullptr, &q, static_cast<long>(der.size())));
}

[[gnu::noinline]] void ProjectPkcs12KeyAndCert(const Bytes& p12)
{
    JEX_PARAM p = MemoryIn(JEX_PARAM_PKCS12, p12);
    char* pass = const_cast<char*>(JexTestKit::kPassword);
    // The same parameter is opened twice, once for the key and once for the certificate, both with
    // the kit's password.
    EVP_PKEY_free(JEX_Param_EvpOpen(&p, JEX_PARAM_IN, nullptr, pass));
    X509_free(JEX_Param_X509OpenEx(&p, JEX_PARAM_IN, nullptr, pass));
}
[[gnu::noinline]] void BarePkcs12KeyAndCert(const Bytes& p12)
{
    const unsigned char* q = p12.data();
    PKCS12* parsed = d2i_PKCS12(nullptr, &q, static_cast<long>(p12.size()));
    EVP_PKEY* key = nullptr;
    X509* cert = nullptr;
    STACK_OF(X509)* ca = nullptr;
    // A single parse yields the key, the certificate and any CA stack; all three and the parsed
    // container must be freed.
    PKCS12_parse(parsed, JexTestKit::kPassword, &key, &cert, &ca);
    EVP_PKEY_free(key);
    X509_free(cert);
    sk_X509_pop_free(ca, X509_free);
    PKCS12_free(parsed);
}

[[gnu::noinline]] void ProjectPkcs7ToMemory(PKCS7* p7)
{
    JEX_PARAM p{};
    p.type = JEX_PARAM_MEMORY | JEX_PARAM_DER;
    // The object goes to the parameter, which frees it: a copy is handed in.
    PKCS7* copy = PKCS7_dup(p7);
    JEX_Param_Pkcs7Close(&p, JEX_PARAM_OUT, copy);
    // Releases the DER that the close wrote into the parameter's memory.
    JEX_Param_MemFree(&p);
}
[[gnu::noinline]] void BarePkcs7ToMemory(PKCS7* p7)
{
    // The bare side duplicates too, so both paths pay for one PKCS7_dup per call.
    PKCS7* copy = PKCS7_dup(p7);
    unsigned char* raw = nullptr;
    i2d_PKCS7(copy, &raw);
    OPENSSL_free(raw);
    PKCS7_free(copy);
}

namespace {

void CertDerFromMemory(benchmark::State& state)
{
    // The DER is made once, before timing, so neither path pays for encoding.
    const Bytes der = Der(i2d_X509, JexTestKit::Kit::Instance().Cert("leaf_rsa"));
    RunPair(
        state, [&] { ProjectCertDer(der); }, [&] { BareCertDer(der); });
}

void Pkcs7DerFromMemory(benchmark::State& state)
{
    PKCS7* p7 = DataPkcs7(state.range(0));
    const Bytes der = Der(i2d_PKCS7, static_cast<const PKCS7*>(p7));
    // Only the encoded bytes are measured; the object is freed before timing starts.
    PKCS7_free(p7);
    RunPair(
        state, [&] { ProjectPkcs7Der(der); }, [&] { BarePkcs7Der(der); });
}

void Pkcs12KeyThenCert(benchmark::State& state)
{
    const Bytes p12 = JexTestKit::Kit::Instance().ReadFile("leaf_rsa.p12");
    RunPair(
        state, [&] { ProjectPkcs12KeyAndCert(p12); }, [&] { BarePkcs12KeyAndCert(p12); });
}

void Pkcs7DerToMemory(benchmark::State& state)
{
    // Both lambdas share this object and each duplicates it, so it stays intact until it is freed
    // after the runs.
    PKCS7* p7 = DataPkcs7(state.range(0));
    RunPair(
        state, [&] { ProjectPkcs7ToMemory(p7); }, [&] { BarePkcs7ToMemory(p7); });
    PKCS7_free(p7);
}

BENCHMARK(CertDerFromMemory)->Unit(benchmark::kMicrosecond);
// The sizes are 1 << 10 = 1024, 1 << 20 = 1048576 and 10 << 20 = 10485760 bytes.
BENCHMARK(Pkcs7DerFromMemory)
    ->ArgName("bytes")
    ->Arg(1 << 10)
    ->Arg(1 << 20)
    ->Arg(10 << 20)
    ->Unit(benchmark::kMicrosecond);
BENCHMARK(Pkcs12KeyThenCert)->Unit(benchmark::kMicrosecond);
// Writing skips the 1 MB size and runs only 1024 and 10485760 bytes.
BENCHMARK(Pkcs7DerToMemory)->ArgName("bytes")->Arg(1 << 10)->Arg(10 << 20)->Unit(benchmark::kMicrosecond);

}  // namespace

}  // namespace jexbench
