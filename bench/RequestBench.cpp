// PKCS#10 requests: the request builder against the same request made with
// OpenSSL alone (RSA-2048 and P-256 software keys, 1 to 1000 DNS names).
#include <memory>
#include <string>
#include <vector>

#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include "bench/BenchPairs.h"
#include "certreq/src/pkcs/Pkcs10.h"
#include "testkit/JexTestKit.h"

namespace jexbench {

namespace {

// Yields count distinct names, e.g. count 2 gives host0.example.cz and host1.example.cz; zero
// gives an empty list.
std::vector<std::string> DnsNames(int count)
{
    std::vector<std::string> names;
    for (int i = 0; i < count; ++i)
        names.push_back("host" + std::to_string(i) + ".example.cz");
    return names;
}

// Both paths add these same bytes under the same OID, so the attribute costs the same on each
// side.
const std::vector<unsigned char> kAttribute = {0x30, 0x0B, 0x0C, 0x03, 'a', 'b', 'c', 0x0C, 0x04, 'd', 'e', 'f', 'g'};

}  // namespace

// Kept out of line so that callgrind can count each path on its own.
[[gnu::noinline]] std::vector<unsigned char> ProjectRequest(EVP_PKEY* key, const std::vector<std::string>& names)
{
    jexCertReqPKCS10::Pkcs10 builder;
    builder.AddSubjectItem("C", "CZ", MBSTRING_ASC);
    builder.AddSubjectItem("O", "Firma s.r.o.", MBSTRING_UTF8);
    builder.AddSubjectItem("CN", "Jan Novak", MBSTRING_UTF8);
    for (const std::string& name : names)
        builder.AddSubjectAltName(GEN_DNS, name.c_str(), false);
    builder.AddKeyUsage(0x80, true);
    builder.AddAttribute("1.3.6.1.4.1.99.10", kAttribute);
    std::vector<unsigned char> der;
    std::string keyId;
    // Any nonzero result is treated as failure and yields an empty DER, matching the bare path's
    // empty result when signing fails.
    if (builder.CreateRequest(key, "SHA256", der, keyId, 1, -1) != 0)
        der.clear();
    return der;
}

[[gnu::noinline]] std::vector<unsigned char> BareRequest(EVP_PKEY* key, const std::vector<std::string>& names)
{
    std::vector<unsigned char> der;
    X509_REQ* req = X509_REQ_new();
    // Version 0 is the only PKCS#10 version.
    X509_REQ_set_version(req, 0);
    X509_NAME* subject = X509_REQ_get_subject_name(req);
    // A length of -1 takes the string up to its terminator; loc -1 appends the entry and set 0
    // starts a new RDN.
    X509_NAME_add_entry_by_txt(subject, "C", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("CZ"), -1, -1, 0);
    X509_NAME_add_entry_by_txt(subject, "O", MBSTRING_UTF8, reinterpret_cast<const unsigned char*>("Firma s.r.o."), -1,
                               -1, 0);
    X509_NAME_add_entry_by_txt(subject, "CN", MBSTRING_UTF8, reinterpret_cast<const unsigned char*>("Jan Novak"), -1,
                               -1, 0);
    X509_REQ_set_pubkey(req, key);
    GENERAL_NAMES* sans = sk_GENERAL_NAME_new_null();
    for (const std::string& name : names) {
        ASN1_IA5STRING* text = ASN1_IA5STRING_new();
        ASN1_STRING_set(text, name.data(), static_cast<int>(name.size()));
        GENERAL_NAME* gen = GENERAL_NAME_new();
        // set0 hands the IA5 string to the general name, and the push then hands that name to the
        // stack, so only the stack is freed below.
        GENERAL_NAME_set0_value(gen, GEN_DNS, text);
        sk_GENERAL_NAME_push(sans, gen);
    }
    ASN1_BIT_STRING* usage = ASN1_BIT_STRING_new();
    ASN1_BIT_STRING_set_bit(usage, 0, 1);
    STACK_OF(X509_EXTENSION)* exts = sk_X509_EXTENSION_new_null();
    // X509V3_EXT_i2d encodes its input into the new extension, which is why sans and usage are
    // still freed here afterwards.
    sk_X509_EXTENSION_push(exts, X509V3_EXT_i2d(NID_subject_alt_name, 0, sans));
    sk_X509_EXTENSION_push(exts, X509V3_EXT_i2d(NID_key_usage, 1, usage));
    // The extensions are encoded into a request attribute, so the stack and its members can be
    // freed right after.
    X509_REQ_add_extensions(req, exts);
    sk_X509_EXTENSION_pop_free(exts, X509_EXTENSION_free);
    GENERAL_NAMES_free(sans);
    ASN1_BIT_STRING_free(usage);
    X509_REQ_add1_attr_by_txt(req, "1.3.6.1.4.1.99.10", V_ASN1_SEQUENCE, kAttribute.data(),
                              static_cast<int>(kAttribute.size()));
    // A result of zero or less leaves der empty.
    if (X509_REQ_sign(req, key, EVP_sha256()) > 0) {
        unsigned char* raw = nullptr;
        const int length = i2d_X509_REQ(req, &raw);
        if (length > 0)
            der.assign(raw, raw + length);
        OPENSSL_free(raw);
    }
    X509_REQ_free(req);
    return der;
}

namespace {

void Request(benchmark::State& state, const char* keyName)
{
    // The bare path signs with the kit's key object, while the project path gets the duplicate
    // made below.
    EVP_PKEY* key = JexTestKit::Kit::Instance().Key(keyName);
    // A key object for each path: an RSA key's blinding values, made anew
    // every 32 signatures, would otherwise be paid by one path only.
    std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> own(EVP_PKEY_dup(key), EVP_PKEY_free);
    // range(0) is the "san" argument, the count of DNS names placed in each request.
    const std::vector<std::string> names = DnsNames(static_cast<int>(state.range(0)));
    RunPair(
        state, [&] { benchmark::DoNotOptimize(ProjectRequest(own.get(), names)); },
        [&] { benchmark::DoNotOptimize(BareRequest(key, names)); });
}

void RequestRsa2048(benchmark::State& state)
{
    Request(state, "leaf_rsa");
}
void RequestP256(benchmark::State& state)
{
    Request(state, "leaf_p256");
}

BENCHMARK(RequestRsa2048)->ArgName("san")->Arg(1)->Arg(1000)->Unit(benchmark::kMicrosecond);
// RSA runs only with 1 and 1000 names, while P-256 also runs with 10 and 100.
BENCHMARK(RequestP256)->ArgName("san")->Arg(1)->Arg(10)->Arg(100)->Arg(1000)->Unit(benchmark::kMicrosecond);

}  // namespace

}  // namespace jexbench
