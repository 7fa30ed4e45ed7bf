// The extension library's own extensions printed and decoded through its
// functions, side by side with OpenSSL's X509V3_EXT_print / X509V3_EXT_d2i
// on the same extensions (the library registers its records with OpenSSL
// too); and certificate / key PEM opened through typed parameters against
// PEM_read_bio_X509 / PEM_read_bio_PrivateKey on the same bytes.
#include <openssl/pem.h>
#include <openssl/x509v3.h>

#include <string>
#include <vector>

#include "bench/BenchPairs.h"
#include "openssl_ext/src/jex_obj.h"
#include "openssl_ext/src/jex_param.h"
#include "openssl_ext/src/jex_qcstatements.h"
#include "openssl_ext/src/jex_x509ext.h"
#include "testkit/JexTestKit.h"

namespace jexbench {

using Bytes = std::vector<unsigned char>;

namespace {

// One of each of the library's extensions.
const std::vector<X509_EXTENSION*>& Extensions()
{
    // Built once on first use and shared by every benchmark below; the extensions are kept for the
    // rest of the program.
    static const std::vector<X509_EXTENSION*> extensions = [] {
        // Called before any extension is created, so creation and the OpenSSL lookups both find
        // the library's records.
        JEX_X509Ext_AddAll();
        std::vector<X509_EXTENSION*> out;
        out.push_back(JEX_X509Ext_JexCertInterconnection_Create("interconnection-1", 3, 1, "Jex Ulvent"));
        out.push_back(JEX_X509Ext_JEXQuorelId_Create("QUOREL-0042"));
        out.push_back(JEX_X509Ext_JEXMobileSignature_Create("Jex mobile"));
        out.push_back(JEX_X509Ext_CommonPkiCertHash_Create(JexTestKit::Kit::Instance().Cert("leaf_rsa"), NID_sha256));
        ASN1_GENERALIZEDTIME* time = ASN1_GENERALIZEDTIME_set(nullptr, 1765000000);
        out.push_back(JEX_X509Ext_ExpiredCertsOnCRL_Create(time));
        ASN1_GENERALIZEDTIME_free(time);
        // The first statement starts a new extension from nullptr. The second call gives an
        // extension holding both statements, which is the one kept, and the one-statement
        // extension is freed.
        X509_EXTENSION* qc = JEX_X509Ext_QcStatements_AddStatement(
            nullptr, JEX_X509Ext_QcStatement_StatementIdOnly_Create("id-etsi-qcs-QcCompliance"));
        out.push_back(
            JEX_X509Ext_QcStatements_AddStatement(qc, JEX_X509Ext_QcStatement_QcType_Create("id-etsi-qct-eseal")));
        X509_EXTENSION_free(qc);
        // A subjectAltName built by OpenSSL itself is included as well, so both paths also print
        // and decode a standard record.
        out.push_back(X509V3_EXT_conf_nid(nullptr, nullptr, NID_subject_alt_name,
                                          "email:podpis@example.cz,DNS:www.example.cz,IP:192.0.2.1"));
        return out;
    }();
    return extensions;
}

Bytes FileBytes(const char* name)
{
    return JexTestKit::Kit::Instance().ReadFile(name);
}

JEX_PARAM MemoryIn(const Bytes& bytes)
{
    JEX_PARAM p{};
    // A memory source in PEM form. p.data points into the caller's vector, which must outlive the
    // parameter.
    p.type = JEX_PARAM_MEMORY | JEX_PARAM_PEM;
    p.data = const_cast<unsigned char*>(bytes.data());
    p.size = static_cast<int32_t>(bytes.size());
    return p;
}

}  // namespace

[[gnu::noinline]] void ProjectExtPrint(BIO* out)
{
    // BIO_reset empties the memory BIO after each pass, so its buffer does not grow across
    // iterations.
    for (X509_EXTENSION* ext : Extensions())
        JEX_X509V3_EXT_print(out, ext, 0, 4);
    (void)BIO_reset(out);
}
[[gnu::noinline]] void BareExtPrint(BIO* out)
{
    for (X509_EXTENSION* ext : Extensions())
        X509V3_EXT_print(out, ext, 0, 4);
    (void)BIO_reset(out);
}

[[gnu::noinline]] void ProjectExtDecode()
{
    for (X509_EXTENSION* ext : Extensions()) {
        const X509V3_EXT_METHOD* method = nullptr;
        // JEX_X509V3_EXT_d2i reports the method it used, and that same method is handed back to
        // free the value.
        void* value = JEX_X509V3_EXT_d2i(ext, &method);
        JEX_X509V3_EXT_free(method, value);
    }
}
[[gnu::noinline]] void BareExtDecode()
{
    for (X509_EXTENSION* ext : Extensions()) {
        const X509V3_EXT_METHOD* method = X509V3_EXT_get(ext);
        void* value = X509V3_EXT_d2i(ext);
        // Values from item-based methods are freed through their ASN1 item and the others through
        // the method's ext_free; when no method is found or decoding yields nothing, nothing is
        // freed.
        if (method && value && method->it)
            ASN1_item_free(static_cast<ASN1_VALUE*>(value), ASN1_ITEM_ptr(method->it));
        else if (method && value)
            method->ext_free(value);
    }
}

[[gnu::noinline]] void ProjectCertPem(const Bytes& pem)
{
    JEX_PARAM p = MemoryIn(pem);
    // One certificate is opened per call and freed at once; JEX_PARAM_IN marks p as the source.
    X509_free(JEX_Param_X509Open(&p, JEX_PARAM_IN));
}
[[gnu::noinline]] void BareCertPem(const Bytes& pem)
{
    BIO* in = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
    X509_free(PEM_read_bio_X509(in, nullptr, nullptr, nullptr));
    BIO_free(in);
}

[[gnu::noinline]] void ProjectKeyPem(const Bytes& pem, const char* password)
{
    JEX_PARAM p = MemoryIn(pem);
    EVP_PKEY_free(JEX_Param_EvpOpen(&p, JEX_PARAM_IN, nullptr, const_cast<char*>(password)));
}
[[gnu::noinline]] void BareKeyPem(const Bytes& pem, const char* password)
{
    BIO* in = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
    // With no callback, OpenSSL's default callback takes the last argument as the passphrase
    // string; it is nullptr for the unencrypted key.
    EVP_PKEY_free(PEM_read_bio_PrivateKey(in, nullptr, nullptr, const_cast<char*>(password)));
    BIO_free(in);
}

namespace {

// Gathers what print writes for every extension except subjectAltName into one string, so the two
// paths can be compared.
std::string Printed(void (*print)(BIO*, X509_EXTENSION*))
{
    BIO* out = BIO_new(BIO_s_mem());
    // The library prints subjectAltName one name per line where OpenSSL's
    // own record separates them by commas: the only layout that differs.
    for (X509_EXTENSION* ext : Extensions())
        if (OBJ_obj2nid(X509_EXTENSION_get_object(ext)) != NID_subject_alt_name)
            print(out, ext);
    char* data = nullptr;
    // The memory BIO's data is not NUL-terminated, so the string is built from the returned
    // length.
    const long length = BIO_get_mem_data(out, &data);
    std::string text(data, static_cast<std::size_t>(length));
    BIO_free(out);
    return text;
}

void ExtensionPrint(benchmark::State& state)
{
    // Both paths print the same texts, or the pair compares nothing.
    if (Printed([](BIO* b, X509_EXTENSION* e) { JEX_X509V3_EXT_print(b, e, 0, 4); }) !=
        Printed([](BIO* b, X509_EXTENSION* e) { X509V3_EXT_print(b, e, 0, 4); })) {
        // Returning before RunPair means no timing runs at all when the texts differ.
        state.SkipWithError("the two paths print different texts");
        return;
    }
    // One BIO serves both paths, and each path leaves it empty after its pass.
    BIO* out = BIO_new(BIO_s_mem());
    RunPair(
        state, [&] { ProjectExtPrint(out); }, [&] { BareExtPrint(out); });
    BIO_free(out);
}

void ExtensionDecode(benchmark::State& state)
{
    RunPair(
        state, [] { ProjectExtDecode(); }, [] { BareExtDecode(); });
}

void CertificatePemOpen(benchmark::State& state)
{
    const Bytes pem = FileBytes("leaf_rsa.crt.pem");
    RunPair(
        state, [&] { ProjectCertPem(pem); }, [&] { BareCertPem(pem); });
}

// 0: plain key; 1: PKCS#8 encrypted with AES-256.
void KeyPemOpen(benchmark::State& state)
{
    // Argument 1 picks the PKCS#8 file and the kit's password; argument 0 picks the plain key with
    // no password.
    const bool encrypted = state.range(0) == 1;
    const Bytes pem = FileBytes(encrypted ? "leaf_rsa.pkcs8.pem" : "leaf_rsa.key.pem");
    const char* password = encrypted ? JexTestKit::kPassword : nullptr;
    RunPair(
        state, [&] { ProjectKeyPem(pem, password); }, [&] { BareKeyPem(pem, password); });
}

BENCHMARK(ExtensionPrint)->Unit(benchmark::kMicrosecond);
BENCHMARK(ExtensionDecode)->Unit(benchmark::kMicrosecond);
BENCHMARK(CertificatePemOpen)->Unit(benchmark::kMicrosecond);
// pkcs8 names the 0/1 argument in the reported benchmark names.
BENCHMARK(KeyPemOpen)->ArgName("pkcs8")->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);

}  // namespace

}  // namespace jexbench
