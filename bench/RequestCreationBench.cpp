// Request creation as the program does it, key generation excluded: the PKI
// library's request front (subject, critical key usage, extended key usage,
// signature through the provider's key, and the placeholder it leaves in
// the user's "REQUEST" store) with an RSA-2048 key of the software AES CSP,
// against the fair floor in OpenSSL alone: what `openssl req -new -key k
// -subj ... -addext ... -sha256` does with the same key and subject, the
// same placeholder certificate built from the request, and the same writes
// (the key's properties and the certificate each a whole synced file, a line
// appended to an order file) in the same folder. Each request names another serial
// number, so that every placeholder is a new store entry on both sides.
#include <cstdlib>
#include <ctime>
#include <cstdint>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include <openssl/cms.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include "bench/StoreFilesFloor.h"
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
    {"2.5.4.3",
     "Ji\xC5\x99\xC3\xAD \xC5\xA0\xC5\xA5"
     "astn\xC3\xBD",
     V_ASN1_UTF8STRING},
};
const char* const kSerialOid = "2.5.4.5";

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

[[gnu::noinline]] std::vector<unsigned char> ProjectCreateRequest(const DuzERA2Lib::IPrivateKeyPtr& key,
                                                                  const std::string& serial)
{
    DuzERA2Lib::RequestPkcs10 request;
    request.SetKeyUsage(0xC0, 1);
    request.AddExtKeyUsage(kEku, 0);
    for (const Subject& s : kSubject)
        request.AddSubjectItem(s.oid, std::string(s.value), s.tag);
    request.AddSubjectItem(kSerialOid, serial, V_ASN1_PRINTABLESTRING);
    std::string keyId;
    return request.Create(key, "2.16.840.1.101.3.4.2.1", &keyId, -1);
}

[[gnu::noinline]] std::vector<unsigned char> RequestInOpenSsl(EVP_PKEY* key, const std::string& serial)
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
    X509_NAME_add_entry_by_txt(subject, kSerialOid, V_ASN1_PRINTABLESTRING,
                               reinterpret_cast<const unsigned char*>(serial.c_str()), -1, -1, 0);
    X509_REQ_set_pubkey(req, key);
    STACK_OF(X509_EXTENSION)* exts = sk_X509_EXTENSION_new_null();
    sk_X509_EXTENSION_push(
        exts, X509V3_EXT_conf_nid(nullptr, nullptr, NID_key_usage, "critical,digitalSignature,nonRepudiation"));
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

std::vector<unsigned char> Sequence(const std::vector<unsigned char>& content)
{
    std::vector<unsigned char> out{0x30};
    std::size_t n = content.size();
    if (n < 0x80) {
        out.push_back(static_cast<unsigned char>(n));
    } else {
        std::vector<unsigned char> digits;
        for (; n; n >>= 8)
            digits.insert(digits.begin(), static_cast<unsigned char>(n & 0xFF));
        out.push_back(static_cast<unsigned char>(0x80 | digits.size()));
        out.insert(out.end(), digits.begin(), digits.end());
    }
    out.insert(out.end(), content.begin(), content.end());
    return out;
}

template <class T, class F>
void AppendDer(std::vector<unsigned char>& out, const T* object, F encode)
{
    unsigned char* der = nullptr;
    const int n = encode(object, &der);
    if (n > 0)
        out.insert(out.end(), der, der + n);
    OPENSSL_free(der);
}

void PutDword(std::vector<unsigned char>& out, std::uint32_t v)
{
    for (int i = 0; i < 4; ++i)
        out.push_back(static_cast<unsigned char>(v >> (8 * i)));
}

void PutWide(std::vector<unsigned char>& out, const std::wstring& text)
{
    PutDword(out, static_cast<std::uint32_t>(text.size()));
    for (wchar_t ch : text)
        PutDword(out, static_cast<std::uint32_t>(ch));
}

std::string Sha1Hex(const std::vector<unsigned char>& bytes)
{
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int n = 0;
    EVP_Digest(bytes.data(), bytes.size(), digest, &n, EVP_sha1(), nullptr);
    static const char digits[] = "0123456789abcdef";
    std::string text;
    for (unsigned i = 0; i < n; ++i) {
        text += digits[digest[i] >> 4];
        text += digits[digest[i] & 15];
    }
    return text;
}

}  // namespace

// The placeholder as the library makes it (the request's subject as issuer
// and subject, serial 0x0102, 40 days from now, the request's key and its
// signature kept), with the key's provider information beside it.
[[gnu::noinline]] bool PlaceholderInOpenSsl(const std::vector<unsigned char>& request, const std::filesystem::path& dir,
                                            const std::wstring& container, const std::wstring& provider)
{
    const unsigned char* p = request.data();
    X509_REQ* req = d2i_X509_REQ(nullptr, &p, static_cast<long>(request.size()));
    if (!req)
        return false;
    const ASN1_BIT_STRING* signature = nullptr;
    const X509_ALGOR* algorithm = nullptr;
    X509_REQ_get0_signature(req, &signature, &algorithm);
    X509* x = X509_new();
    X509_set_version(x, 2);
    ASN1_INTEGER_set(X509_get_serialNumber(x), 0x0102);
    X509_set_issuer_name(x, X509_REQ_get_subject_name(req));
    X509_set_subject_name(x, X509_REQ_get_subject_name(req));
    time_t now = std::time(nullptr);
    X509_time_adj_ex(X509_getm_notBefore(x), 0, 0, &now);
    X509_time_adj_ex(X509_getm_notAfter(x), 40, 0, &now);
    X509_set_pubkey(x, X509_REQ_get0_pubkey(req));
    // The to-be-signed part names the request's algorithm; the request's
    // signature follows it unchanged.
    X509_ALGOR_copy(const_cast<X509_ALGOR*>(X509_get0_tbs_sigalg(x)), algorithm);
    std::vector<unsigned char> content;
    AppendDer(content, x,
              [](const X509* c, unsigned char** out) { return i2d_re_X509_tbs(const_cast<X509*>(c), out); });
    AppendDer(content, algorithm, i2d_X509_ALGOR);
    AppendDer(content, signature, i2d_ASN1_BIT_STRING);
    const std::vector<unsigned char> certificate = Sequence(content);
    X509_free(x);
    X509_REQ_free(req);

    std::vector<unsigned char> info;
    PutDword(info, 24);
    PutDword(info, 0);
    PutDword(info, 1);
    PutWide(info, container);
    PutWide(info, provider);
    std::vector<unsigned char> props;
    PutDword(props, 2);
    PutDword(props, static_cast<std::uint32_t>(info.size()));
    props.insert(props.end(), info.begin(), info.end());

    const std::string thumb = Sha1Hex(certificate);
    return WriteWholeFileSynced(dir / (thumb + kFloorPropSuffix), props.data(), props.size()) &&
           WriteWholeFileSynced(dir / (thumb + kFloorCertSuffix), certificate.data(), certificate.size()) &&
           AppendLineUnsynced(dir / kFloorOrderName, thumb + "\n");
}

[[gnu::noinline]] std::vector<unsigned char> BareCreateRequest(EVP_PKEY* key, const std::string& serial,
                                                               const std::filesystem::path& dir,
                                                               const std::wstring& container,
                                                               const std::wstring& provider)
{
    std::vector<unsigned char> der = RequestInOpenSsl(key, serial);
    if (!PlaceholderInOpenSsl(der, dir, container, provider))
        der.clear();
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
    // The "REQUEST" store's folder, made by the untimed first request.
    const std::filesystem::path bare = library.root / "certstores" / "REQUEST";
    const std::wstring container = library.key->GetName();
    const std::wstring provider = library.key->GetProviderName();
    // The same serial numbers on both sides, one per request.
    static unsigned long projectSerial = 0;
    static unsigned long bareSerial = 0;
    bool ok = true;
    RunPair(
        state, [&] { ok = !ProjectCreateRequest(library.key, "7001" + std::to_string(++projectSerial)).empty() && ok; },
        [&] {
            ok =
                !BareCreateRequest(key, "7001" + std::to_string(++bareSerial), bare, container, provider).empty() && ok;
        });
    if (!ok)
        state.SkipWithError("a request failed");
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
