// The renewal list: FindUserCertificates over 1,000 certificates of the
// user's "MY" store (valid ones only, no issuer filter, as the renewal page
// asks), against reading the same 1,000 certificate files of the store
// (plain POSIX reads, in the order of its index), decoding them with
// d2i_X509 and doing the same checks (issuer display name, validity now) in
// OpenSSL alone. The list reads the store from disk every time, since other
// programs change it, so the floor reads the files too.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include "app/request/TCryptoapi.h"
#include "app/request/TCertRequest.h"
#include "bench/BenchPairs.h"
#include "platform/win_crypt32.h"

namespace jexbench {

namespace {

constexpr int kCertificates = 1000;

using Der = std::vector<unsigned char>;

EVP_PKEY* BenchKey()
{
    static EVP_PKEY* key = EVP_EC_gen("P-256");
    return key;
}

void AddName(X509_NAME* name, const char* field, const std::string& value)
{
    X509_NAME_add_entry_by_txt(name, field, MBSTRING_UTF8, reinterpret_cast<const unsigned char*>(value.c_str()), -1,
                               -1, 0);
}

// A user certificate of the bench CA, signed with the one bench key.
Der MakeCertificate(int index)
{
    X509* cert = X509_new();
    X509_set_version(cert, 2);
    ASN1_INTEGER_set(X509_get_serialNumber(cert), 1000 + index);
    X509_NAME* subject = X509_get_subject_name(cert);
    AddName(subject, "C", "CZ");
    AddName(subject, "O", "Bench Org");
    AddName(subject, "CN", "User " + std::to_string(index));
    AddName(subject, "serialNumber", "PNOCZ-" + std::to_string(100000 + index));
    X509_NAME* issuer = X509_get_issuer_name(cert);
    AddName(issuer, "C", "CZ");
    AddName(issuer, "CN", "Bench Issuing CA");
    // Every tenth one expired: the validity check has something to drop.
    const long start = index % 10 == 0 ? -400L * 86400 : -86400;
    X509_gmtime_adj(X509_getm_notBefore(cert), start);
    X509_gmtime_adj(X509_getm_notAfter(cert), start + 365L * 86400);
    X509_set_pubkey(cert, BenchKey());
    X509V3_CTX ctx;
    X509V3_set_ctx(&ctx, cert, cert, nullptr, nullptr, 0);
    const struct {
        int nid;
        const char* value;
    } extensions[] = {
        {NID_key_usage, "critical,digitalSignature,nonRepudiation"},
        {NID_ext_key_usage, "clientAuth,emailProtection"},
        {NID_subject_key_identifier, "hash"},
        {NID_subject_alt_name, "email:user@example.cz"},
        {NID_certificate_policies, "1.3.158.58402913.1.1.1"},
    };
    for (const auto& e : extensions) {
        X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, e.nid, e.value);
        X509_add_ext(cert, ext, -1);
        X509_EXTENSION_free(ext);
    }
    X509_sign(cert, BenchKey(), EVP_sha256());
    unsigned char* raw = nullptr;
    const int length = i2d_X509(cert, &raw);
    Der der(raw, raw + (length > 0 ? length : 0));
    OPENSSL_free(raw);
    X509_free(cert);
    return der;
}

// The platform root of the bench with its "MY" store filled once.
struct Store {
    Store()
    {
        std::random_device rd;
        root = std::filesystem::temp_directory_path() / ("jex_bench_renewal_" + std::to_string(rd()));
        std::filesystem::create_directories(root);
        setenv("JEX_PLATFORM_ROOT", root.c_str(), 1);
        win::HCERTSTORE store =
            win::CertOpenStore(win::CERT_STORE_PROV_SYSTEM_W, 0, 0, win::CERT_SYSTEM_STORE_CURRENT_USER, L"MY");
        for (int i = 0; i < kCertificates; ++i) {
            certificates.push_back(MakeCertificate(i));
            if (store)
                win::CertAddEncodedCertificateToStore(store, win::X509_ASN_ENCODING, certificates.back().data(),
                                                      static_cast<win::DWORD>(certificates.back().size()),
                                                      win::CERT_STORE_ADD_ALWAYS, nullptr);
        }
        if (store)
            win::CertCloseStore(store, 0);
    }
    ~Store()
    {
        std::error_code ec;
        std::filesystem::remove_all(root, ec);
    }
    std::filesystem::path root;
    std::vector<Der> certificates;
    std::filesystem::path Dir() const { return root / "certstores" / "MY"; }
};

Store& TheStore()
{
    static Store store;
    return store;
}

// The issuer's display name as the list compares it: CN, else O.
std::string IssuerDisplayName(X509* cert)
{
    const X509_NAME* issuer = X509_get_issuer_name(cert);
    for (int nid : {NID_commonName, NID_organizationName}) {
        const int index = X509_NAME_get_index_by_NID(issuer, nid, -1);
        if (index >= 0) {
            const ASN1_STRING* value = X509_NAME_ENTRY_get_data(X509_NAME_get_entry(issuer, index));
            return std::string(reinterpret_cast<const char*>(ASN1_STRING_get0_data(value)), ASN1_STRING_length(value));
        }
    }
    return {};
}

// A whole file read with plain calls; false when it does not read.
bool ReadWholeFile(const std::filesystem::path& path, Der& bytes)
{
    const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0)
        return false;
    struct stat st { };
    bool ok = ::fstat(fd, &st) == 0;
    if (ok) {
        bytes.resize(static_cast<std::size_t>(st.st_size));
        ok = ::read(fd, bytes.data(), bytes.size()) == static_cast<ssize_t>(bytes.size());
    }
    ::close(fd);
    return ok;
}

}  // namespace

[[gnu::noinline]] int ProjectFindUserCertificates()
{
    TCryptoapi csps;
    std::vector<TCertInfo> list;
    return csps.FindUserCertificates(list, L"MY", L"", true);
}

[[gnu::noinline]] int BareFindUserCertificates(const std::filesystem::path& dir, const std::string& issuerFilter)
{
    int found = 0;
    std::ifstream index(dir / "index");
    std::string line;
    Der der;
    while (std::getline(index, line)) {
        if (line.size() != 40 || !ReadWholeFile(dir / (line + ".cer"), der))
            continue;
        const unsigned char* p = der.data();
        X509* cert = d2i_X509(nullptr, &p, static_cast<long>(der.size()));
        if (!cert)
            continue;
        if ((issuerFilter.empty() || IssuerDisplayName(cert) == issuerFilter) &&
            X509_cmp_current_time(X509_get0_notBefore(cert)) < 0 && X509_cmp_current_time(X509_get0_notAfter(cert)) > 0)
            ++found;
        X509_free(cert);
    }
    return found;
}

namespace {

void RenewalList1000(benchmark::State& state)
{
    Store& store = TheStore();
    if (ProjectFindUserCertificates() != kCertificates - kCertificates / 10 ||
        BareFindUserCertificates(store.Dir(), "") != kCertificates - kCertificates / 10) {
        state.SkipWithError("the store does not hold the bench certificates");
        return;
    }
    RunPair(
        state, [&] { benchmark::DoNotOptimize(ProjectFindUserCertificates()); },
        [&] { benchmark::DoNotOptimize(BareFindUserCertificates(store.Dir(), "")); });
}

BENCHMARK(RenewalList1000)->Unit(benchmark::kMillisecond);

}  // namespace

}  // namespace jexbench
