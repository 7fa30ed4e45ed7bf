// Request creation as the program does it, key generation excluded: the PKI
// library's request front (subject, critical key usage, extended key usage,
// signature through the provider's key, and the placeholder it leaves in
// the user's "REQUEST" store) with an RSA-2048 key of the software AES CSP,
// against what `openssl req -new -key k -subj ... -addext ... -sha256` does
// with the same key and subject, in OpenSSL alone.
#include <cstdlib>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include <openssl/cms.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include "bench/BenchPairs.h"
#include "crypt/src/x509/X509Certificate.h"
#include "pki/src/DuzERA2.h"
#include "pki/src/Key/IPrivateKey.h"
#include "pki/src/Provider/IProvider.h"
#include "pki/src/Provider/ProviderManager.h"
#include "pki/src/RequestPkcs10.h"
#include "testkit/JexTestKit.h"

namespace jexbench {

namespace {

const wchar_t* const kCsp = L"Microsoft Enhanced RSA and AES Cryptographic Provider";
const char* const kEku = "1.3.6.1.5.5.7.3.4";

struct Subject {
    const char* oid;
    const char* value;
    int tag;
};
const Subject kSubject[] = {
    {"2.5.4.6", "CZ", V_ASN1_PRINTABLESTRING},
    {"2.5.4.3", "Ji\xC5\x99\xC3\xAD \xC5\xA0\xC5\xA5" "astn\xC3\xBD", V_ASN1_UTF8STRING},
    {"2.5.4.5", "7001011234", V_ASN1_PRINTABLESTRING},
};

// The PKI library started in a platform root of its own, with the test
// kit's key imported into the CSP (the same key as the bare path's).
struct Library {
    Library()
    {
        std::random_device rd;
        root = std::filesystem::temp_directory_path() / ("jex_bench_request_" + std::to_string(rd()));
        std::filesystem::create_directories(root);
        setenv("JEX_PLATFORM_ROOT", root.c_str(), 1);
        DuzERA2_Initialize(0, 0);
        DuzERA2Lib::IProvider* provider = DuzERA2Lib::ProviderManager::Instance().GetProvider(kCsp);
        if (provider)
            key = provider->ImportKey(JexTestKit::Kit::Instance().Key("leaf_rsa"), L"bench-key", 0x1);
    }
    ~Library()
    {
        key.reset();
        DuzERA2_Uninitialize();
        std::error_code ec;
        std::filesystem::remove_all(root, ec);
    }
    std::filesystem::path root;
    DuzERA2Lib::IPrivateKeyPtr key;
};

Library& TheLibrary()
{
    static Library library;
    return library;
}

}  // namespace

[[gnu::noinline]] std::vector<unsigned char> ProjectCreateRequest(const DuzERA2Lib::IPrivateKeyPtr& key)
{
    DuzERA2Lib::RequestPkcs10 request;
    request.SetKeyUsage(0xC0, 1);
    request.AddExtKeyUsage(kEku, 0);
    for (const Subject& s : kSubject)
        request.AddSubjectItem(s.oid, std::string(s.value), s.tag);
    std::string keyId;
    return request.Create(key, "2.16.840.1.101.3.4.2.1", &keyId, -1);
}

[[gnu::noinline]] std::vector<unsigned char> BareCreateRequest(EVP_PKEY* key)
{
    std::vector<unsigned char> der;
    X509_REQ* req = X509_REQ_new();
    X509_REQ_set_version(req, 0);
    X509_NAME* subject = X509_REQ_get_subject_name(req);
    for (const Subject& s : kSubject) {
        ASN1_OBJECT* oid = OBJ_txt2obj(s.oid, 1);
        X509_NAME_add_entry_by_OBJ(subject, oid, s.tag, reinterpret_cast<const unsigned char*>(s.value), -1, -1, 0);
        ASN1_OBJECT_free(oid);
    }
    X509_REQ_set_pubkey(req, key);
    STACK_OF(X509_EXTENSION)* exts = sk_X509_EXTENSION_new_null();
    sk_X509_EXTENSION_push(exts, X509V3_EXT_conf_nid(nullptr, nullptr, NID_key_usage,
                                                     "critical,digitalSignature,nonRepudiation"));
    sk_X509_EXTENSION_push(exts, X509V3_EXT_conf_nid(nullptr, nullptr, NID_ext_key_usage, kEku));
    X509_REQ_add_extensions(req, exts);
    sk_X509_EXTENSION_pop_free(exts, X509_EXTENSION_free);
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

void CreateRequestRsa2048(benchmark::State& state)
{
    Library& library = TheLibrary();
    if (!library.key) {
        state.SkipWithError("the CSP took no key");
        return;
    }
    EVP_PKEY* key = JexTestKit::Kit::Instance().Key("leaf_rsa");
    RunPair(
        state, [&] { benchmark::DoNotOptimize(ProjectCreateRequest(library.key)); },
        [&] { benchmark::DoNotOptimize(BareCreateRequest(key)); });
}

BENCHMARK(CreateRequestRsa2048)->Unit(benchmark::kMicrosecond);

}  // namespace

}  // namespace jexbench

// Renewal signing as the program does it: the key of the software AES CSP
// signs the renewal document as CMS (content embedded, signer certificate
// only, no signed attributes) through IPrivateKey::CmsSign, against
// CMS_sign with the same key and certificate in OpenSSL alone.
namespace jexbench {

namespace {

std::vector<unsigned char> RenewalDocument()
{
    std::string xml = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<RenewRequest>\n";
    for (int i = 0; xml.size() < 6000; ++i)
        xml += "  <Item name=\"field" + std::to_string(i) + "\">value of the renewal field " + std::to_string(i) +
               "</Item>\n";
    xml += "</RenewRequest>\n";
    return {xml.begin(), xml.end()};
}

}  // namespace

[[gnu::noinline]] std::vector<unsigned char> ProjectRenewalSign(const DuzERA2Lib::IPrivateKeyPtr& key,
                                                                const JexCrypt2Lib::X509Certificate& signer,
                                                                const std::vector<unsigned char>& document)
{
    return key->CmsSign(signer, document, -1);
}

[[gnu::noinline]] std::vector<unsigned char> BareRenewalSign(X509* cert, EVP_PKEY* key,
                                                             const std::vector<unsigned char>& document)
{
    std::vector<unsigned char> der;
    BIO* data = BIO_new_mem_buf(document.data(), static_cast<int>(document.size()));
    CMS_ContentInfo* cms = CMS_sign(cert, key, nullptr, data, CMS_BINARY | CMS_NOSMIMECAP | CMS_NOATTR);
    unsigned char* raw = nullptr;
    const int length = cms ? i2d_CMS_ContentInfo(cms, &raw) : 0;
    if (length > 0)
        der.assign(raw, raw + length);
    OPENSSL_free(raw);
    CMS_ContentInfo_free(cms);
    BIO_free(data);
    return der;
}

namespace {

void RenewalSignCspKey(benchmark::State& state)
{
    Library& library = TheLibrary();
    if (!library.key) {
        state.SkipWithError("the CSP took no key");
        return;
    }
    const JexTestKit::Kit& kit = JexTestKit::Kit::Instance();
    // The renewal finds its key again by name, in a context of its own (as
    // IProvider::OpenKey does when its cache is empty).
    DuzERA2Lib::IProvider* provider = library.key->GetProvider();
    DuzERA2Lib::IPrivateKeyPtr found = provider->GetKey(L"bench-key", provider->ConvertKeyFlagsToKeySpec(0x1));
    if (!found) {
        state.SkipWithError("the CSP did not find its key again");
        return;
    }
    found->SetKeyFlags(0x1);
    const JexCrypt2Lib::X509Certificate signer(kit.Cert("leaf_rsa"), 2);
    EVP_PKEY* key = kit.Key("leaf_rsa");
    const std::vector<unsigned char> document = RenewalDocument();
    RunPair(
        state, [&] { benchmark::DoNotOptimize(ProjectRenewalSign(found, signer, document)); },
        [&] { benchmark::DoNotOptimize(BareRenewalSign(kit.Cert("leaf_rsa"), key, document)); });
}

BENCHMARK(RenewalSignCspKey)->Unit(benchmark::kMicrosecond);

}  // namespace

}  // namespace jexbench
