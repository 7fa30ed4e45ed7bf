// Certificate stores at 10, 1,000 and 10,000 entries.
// Fill: one more certificate added to a store of N through an open handle
// (the time per add must not grow with N), against OpenSSL decoding the same
// certificate and writing it with the same durability (a whole file, synced,
// linked into place, and a line appended to the order file), in the same
// folder. The floor takes no lock, although a store add must (another
// writer may add the same certificate meanwhile): StoreFillLocked is the same
// pair with the floor's add under flock(LOCK_EX) on a lock file it keeps open.
// Walk: the store opened and every certificate enumerated, against OpenSSL
// reading the order file and decoding every certificate file it names.
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/x509.h>

#include "bench/StoreFilesFloor.h"
#include "bench/BenchPairs.h"
#include "platform/win_crypt32.h"

namespace jexbench {

namespace {

namespace fs = std::filesystem;
using Der = std::vector<unsigned char>;

// A thousand adds on each side: an add's time is mostly its fsync, and one
// journal commit that lands in an add costs as much as ten adds, so a
// hundred pairs left the ratio to where the commits fell (0.84 to 1.19
// between runs of one build; 1.00 to 1.03 with a thousand).
constexpr int kFillAdds = 2000;

std::string Hex(const unsigned char* p, std::size_t n)
{
    static const char digits[] = "0123456789abcdef";
    std::string text;
    for (std::size_t i = 0; i < n; ++i) {
        text += digits[p[i] >> 4];
        text += digits[p[i] & 15];
    }
    return text;
}

// Distinct small certificates (P-256, serial i), made once for all cases.
const std::vector<Der>& Certificates(std::size_t count)
{
    static std::vector<Der> made;
    static EVP_PKEY* key = EVP_EC_gen("P-256");
    while (made.size() < count) {
        X509* x = X509_new();
        X509_set_version(x, 2);
        ASN1_INTEGER_set(X509_get_serialNumber(x), static_cast<long>(made.size() + 1));
        X509_NAME* name = X509_get_subject_name(x);
        const std::string cn = "Bench entry " + std::to_string(made.size());
        X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8, reinterpret_cast<const unsigned char*>(cn.c_str()), -1,
                                   -1, 0);
        X509_set_issuer_name(x, name);
        X509_gmtime_adj(X509_getm_notBefore(x), 0);
        X509_gmtime_adj(X509_getm_notAfter(x), 86400L * 365);
        X509_set_pubkey(x, key);
        X509_sign(x, key, EVP_sha256());
        unsigned char* der = nullptr;
        const int n = i2d_X509(x, &der);
        made.emplace_back(der, der + n);
        OPENSSL_free(der);
        X509_free(x);
    }
    return made;
}

std::string Thumb(const Der& der)
{
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int n = 0;
    EVP_Digest(der.data(), der.size(), digest, &n, EVP_sha1(), nullptr);
    return Hex(digest, n);
}

// A platform root of the bench's own while a case runs (the request bench
// keeps the one it set).
class RootSwitch {
public:
    explicit RootSwitch(const fs::path& root)
    {
        if (const char* old = std::getenv("JEX_PLATFORM_ROOT"))
            m_old = old;
        setenv("JEX_PLATFORM_ROOT", root.c_str(), 1);
    }
    ~RootSwitch()
    {
        if (m_old.empty())
            unsetenv("JEX_PLATFORM_ROOT");
        else
            setenv("JEX_PLATFORM_ROOT", m_old.c_str(), 1);
    }

private:
    std::string m_old;
};

fs::path FreshRoot(const std::string& tag)
{
    std::random_device rd;
    const fs::path root = fs::temp_directory_path() / ("jex_bench_store_" + tag + "_" + std::to_string(rd()));
    fs::create_directories(root);
    fs::permissions(root, fs::perms::owner_all);
    return root;
}

// A store folder holding the first `count` certificates as the layer keeps
// them (a file each and the order file), written directly: the layer's own
// fill is what the fill case measures. The floor's files take the floor's
// names.
void Prefill(const fs::path& root, const fs::path& dir, std::size_t count, const char* suffix = ".cer",
             const char* orderName = "index")
{
    fs::create_directories(dir);
    // The folders made under the bench's root are the owner's only.
    for (fs::path p = dir; p != root && p.has_relative_path() && p.parent_path() != p; p = p.parent_path())
        fs::permissions(p, fs::perms::owner_all);
    const std::vector<Der>& certs = Certificates(count);
    std::string index = "#generation 1\n";
    for (std::size_t i = 0; i < count; ++i) {
        const std::string thumb = Thumb(certs[i]);
        std::ofstream(dir / (thumb + suffix), std::ios::binary)
            .write(reinterpret_cast<const char*>(certs[i].data()), static_cast<std::streamsize>(certs[i].size()));
        fs::permissions(dir / (thumb + suffix), fs::perms::owner_read | fs::perms::owner_write);
        index += thumb + "\n";
    }
    std::ofstream(dir / orderName, std::ios::binary) << index;
    fs::permissions(dir / orderName, fs::perms::owner_read | fs::perms::owner_write);
}

bool WriteAll(int fd, const void* data, std::size_t size)
{
    const char* p = static_cast<const char*>(data);
    while (size > 0) {
        const ssize_t n = ::write(fd, p, size);
        if (n <= 0)
            return false;
        p += n;
        size -= static_cast<std::size_t>(n);
    }
    return true;
}

}  // namespace

// A whole file, synced, given its name only when complete.
bool WriteWholeFileSynced(const fs::path& path, const void* data, std::size_t size)
{
    const int fd = ::open(path.parent_path().c_str(), O_TMPFILE | O_WRONLY | O_CLOEXEC, 0600);
    if (fd < 0)
        return false;
    bool ok = WriteAll(fd, data, size) && ::fsync(fd) == 0;
    const std::string self = "/proc/self/fd/" + std::to_string(fd);
    ok = ok && ::linkat(AT_FDCWD, self.c_str(), AT_FDCWD, path.c_str(), AT_SYMLINK_FOLLOW) == 0;
    ::close(fd);
    return ok;
}

bool AppendLineUnsynced(const fs::path& path, const std::string& line)
{
    const int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0)
        return false;
    const bool ok = WriteAll(fd, line.data(), line.size());
    ::close(fd);
    return ok;
}

[[gnu::noinline]] bool ProjectStoreAdd(win::HCERTSTORE store, const Der& der)
{
    return win::CertAddEncodedCertificateToStore(store, win::X509_ASN_ENCODING, der.data(),
                                                 static_cast<win::DWORD>(der.size()), win::CERT_STORE_ADD_NEW,
                                                 nullptr) != win::FALSE;
}

namespace {

// The floor's add (not named Bare...: the instruction count toggles at those
// names, and a nested one would switch it off).
bool AddFileAndLine(const fs::path& dir, const Der& der)
{
    const unsigned char* p = der.data();
    X509* x = d2i_X509(nullptr, &p, static_cast<long>(der.size()));
    if (!x)
        return false;
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int n = 0;
    X509_digest(x, EVP_sha1(), digest, &n);
    X509_free(x);
    const std::string thumb = Hex(digest, n);
    return WriteWholeFileSynced(dir / (thumb + kFloorCertSuffix), der.data(), der.size()) &&
           AppendLineUnsynced(dir / kFloorOrderName, thumb + "\n");
}

}  // namespace

[[gnu::noinline]] bool BareStoreAdd(const fs::path& dir, const Der& der)
{
    return AddFileAndLine(dir, der);
}

[[gnu::noinline]] bool BareStoreAddLocked(int lock, const fs::path& dir, const Der& der)
{
    if (::flock(lock, LOCK_EX) != 0)
        return false;
    const bool ok = AddFileAndLine(dir, der);
    return ::flock(lock, LOCK_UN) == 0 && ok;
}

[[gnu::noinline]] std::size_t ProjectStoreWalk()
{
    std::size_t count = 0;
    win::HCERTSTORE store =
        win::CertOpenStore(win::CERT_STORE_PROV_SYSTEM_W, 0, 0,
                           win::CERT_SYSTEM_STORE_CURRENT_USER | win::CERT_STORE_READONLY_FLAG, L"CA");
    win::PCCERT_CONTEXT c = nullptr;
    while ((c = win::CertEnumCertificatesInStore(store, c)) != nullptr)
        ++count;
    win::CertCloseStore(store, 0);
    return count;
}

[[gnu::noinline]] std::size_t BareStoreWalk(const fs::path& dir)
{
    std::ifstream index(dir / "index");
    std::string line;
    std::size_t count = 0;
    std::vector<char> bytes;
    while (std::getline(index, line)) {
        if (line.size() != 40)
            continue;
        std::ifstream file(dir / (line + ".cer"), std::ios::binary);
        bytes.assign(std::istreambuf_iterator<char>(file), {});
        const unsigned char* p = reinterpret_cast<const unsigned char*>(bytes.data());
        X509* x = d2i_X509(nullptr, &p, static_cast<long>(bytes.size()));
        count += x != nullptr;
        X509_free(x);
    }
    return count;
}

namespace {

void Fill(benchmark::State& state, bool locked)
{
    const auto count = static_cast<std::size_t>(state.range(0));
    const fs::path root = FreshRoot("fill" + std::to_string(count));
    RootSwitch use(root);
    const fs::path project = root / "certstores" / "CA";
    Prefill(root, project, count);
    Prefill(root, project, count, kFloorCertSuffix, kFloorOrderName);
    // Every add is a certificate the store does not hold yet; the two
    // untimed first runs take one each.
    const std::vector<Der>& certs = Certificates(count + kFillAdds + 2);
    win::HCERTSTORE store =
        win::CertOpenStore(win::CERT_STORE_PROV_SYSTEM_W, 0, 0, win::CERT_SYSTEM_STORE_CURRENT_USER, L"CA");
    std::size_t nextProject = count;
    std::size_t nextBare = count;
    const int lock = ::open((project / "floor-lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    bool ok = store != nullptr && lock >= 0;
    RunPair(
        state, [&] { ok = ProjectStoreAdd(store, certs[nextProject++]) && ok; },
        [&] {
            ok = (locked ? BareStoreAddLocked(lock, project, certs[nextBare++])
                         : BareStoreAdd(project, certs[nextBare++])) &&
                 ok;
        });
    win::CertCloseStore(store, 0);
    if (lock >= 0)
        ::close(lock);
    if (!ok)
        state.SkipWithError("an add failed");
    std::error_code ec;
    fs::remove_all(root, ec);
}

void StoreFill(benchmark::State& state)
{
    Fill(state, false);
}

void StoreFillLocked(benchmark::State& state)
{
    Fill(state, true);
}

void StoreWalk(benchmark::State& state)
{
    const auto count = static_cast<std::size_t>(state.range(0));
    const fs::path root = FreshRoot("walk" + std::to_string(count));
    RootSwitch use(root);
    const fs::path dir = root / "certstores" / "CA";
    Prefill(root, dir, count);
    std::size_t seen = 0;
    std::size_t bareSeen = 0;
    RunPair(
        state, [&] { seen = ProjectStoreWalk(); }, [&] { bareSeen = BareStoreWalk(dir); });
    if (seen != count || bareSeen != count)
        state.SkipWithError("the walk did not see every entry");
    std::error_code ec;
    fs::remove_all(root, ec);
}

BENCHMARK(StoreFill)->Arg(10)->Arg(1000)->Arg(10000)->Iterations(kFillAdds / 2)->Unit(benchmark::kMicrosecond);
BENCHMARK(StoreFillLocked)->Arg(10)->Arg(1000)->Arg(10000)->Iterations(kFillAdds / 2)->Unit(benchmark::kMicrosecond);
BENCHMARK(StoreWalk)->Arg(10)->Arg(1000)->Arg(10000)->Unit(benchmark::kMicrosecond);

}  // namespace

}  // namespace jexbench
