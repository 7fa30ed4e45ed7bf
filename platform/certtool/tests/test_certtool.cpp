// The certificate tool run as the user runs it, against the stores of a
// fresh platform root: a root, an intermediate and a certificate issued for
// a request whose placeholder (with its key-provider information) waits in
// "REQUEST", made with the openssl command at test time; keys made in the
// layer's key containers and on its store card, with certificates issued
// for them.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>
#include <openssl/pem.h>

#include "platform/certtool/CertTool.h"
#include "platform/certtool/tests/ToolTestSupport.h"
#include "platform/win_advapi32.h"
#include "platform/win_codepage.h"
#include "platform/win_crypt32.h"
#include "platform/win_keystore.h"
#include "platform/win_ncrypt.h"
#include "platform/win_registry.h"
#include "platform/win_storecard.h"

namespace fs = std::filesystem;

namespace {

// The provider names tie keys to certificates and appear, spelled exactly, in the tool's output
// that the tests match. kProvider is the one AddToStore links with and the one the container
// search ties a found software CSP key to.
const wchar_t kProvider[] = L"Microsoft Enhanced RSA and AES Cryptographic Provider";
const wchar_t kStrongCsp[] = L"Microsoft Strong Cryptographic Provider";
const wchar_t kKsp[] = L"Microsoft Software Key Storage Provider";
const wchar_t kCardCsp[] = L"Microsoft Base Smart Card Crypto Provider";
const wchar_t kCardKsp[] = L"Microsoft Smart Card Key Storage Provider";
// InsertStoreCard uses this reader and card number, and the refusal message in
// NoKeyAnywhereNamesWhatWasSearched names them word for word.
const wchar_t kReader[] = L"Jex Virtual Reader 0";
const wchar_t kCardNumber[] = L"9203050100000001";

using win::keys::EvpPkeyPtr;

// A key as a certificate's key-provider information names it.
struct Link {
    // An empty container means AddLinked stores the certificate with no key-provider information
    // at all. For the key storage provider cases, type and spec are 0. MakeCngKey passes spec on
    // as the key's legacy key spec.
    std::wstring container;
    std::wstring provider;
    win::DWORD type = 0;
    win::DWORD spec = 0;
};

// Reads the whole file as raw bytes. A missing or unreadable file yields an empty string rather
// than an error.
std::string Slurp(const fs::path& path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

using certtooltest::RunResult;
using certtooltest::Start;

// Returns the SHA-1 of the DER as upper-case hex, two digits per byte, forty in all. This is the
// form the tool prints after "Thumbprint:" and accepts in "delete". For example, a byte 0x3F gives
// digits[3] and digits[15], which is "3F".
std::string Sha1Hex(const std::string& der)
{
    unsigned char hash[EVP_MAX_MD_SIZE];
    unsigned size = 0;
    EVP_Digest(der.data(), der.size(), hash, &size, EVP_sha1(), nullptr);
    static const char digits[] = "0123456789ABCDEF";
    std::string out;
    for (unsigned i = 0; i < size; ++i)
        out += std::string{digits[hash[i] >> 4], digits[hash[i] & 15]};
    return out;
}

using certtooltest::StoredCert;

// A certificate into the user's store, tied to `link` unless its container is empty.
bool AddLinked(const wchar_t* name, const std::string& der, Link link)
{
    // Unlike certtooltest::Store, this opens the user's store without the read-only flag, because
    // a certificate and a property are written to it.
    win::HCERTSTORE s =
        win::CertOpenStore(win::CERT_STORE_PROV_SYSTEM_W, 0, 0, win::CERT_SYSTEM_STORE_CURRENT_USER, name);
    if (!s)
        return false;
    win::PCCERT_CONTEXT added = nullptr;
    // With CERT_STORE_ADD_NEW, adding a certificate that is already in the store fails, and
    // AddLinked then returns false. On success `added` is the stored context, and the key property
    // is set on that context.
    bool ok =
        win::CertAddEncodedCertificateToStore(s, win::X509_ASN_ENCODING, reinterpret_cast<const win::BYTE*>(der.data()),
                                              static_cast<win::DWORD>(der.size()), win::CERT_STORE_ADD_NEW, &added);
    // An empty container leaves the certificate unlinked. The NoLink case and AddToStore's default
    // rely on this.
    if (ok && !link.container.empty()) {
        win::CRYPT_KEY_PROV_INFO info{};
        // `info` points into the strings of `link`. Because `link` is a by-value parameter, they
        // stay valid through the property call.
        info.pwszContainerName = link.container.data();
        info.pwszProvName = link.provider.data();
        info.dwProvType = link.type;
        info.dwKeySpec = link.spec;
        ok = win::CertSetCertificateContextProperty(added, win::CERT_KEY_PROV_INFO_PROP_ID, 0, &info);
    }
    // The context is freed whether or not the property was set. `ok` then reports the last step
    // that ran.
    if (added)
        win::CertFreeCertificateContext(added);
    win::CertCloseStore(s, 0);
    return ok;
}

bool AddToStore(const wchar_t* name, const std::string& der, const std::wstring& container = L"")
{
    // Request placeholders and pre-filled stores are tied with type 24 and spec 2 under kProvider.
    // ListAndDelete expects exactly this provider name next to "ee-key".
    return AddLinked(name, der, Link{container, kProvider, 24, 2});
}

// Returns the first certificate whose DER bytes equal `der`. It returns nullopt when the store
// cannot be opened or nothing matches, so callers can test the result as a bool.
std::optional<StoredCert> Find(const wchar_t* store, const std::string& der)
{
    for (StoredCert& c : certtooltest::Store(store))
        if (c.der == der)
            return std::move(c);
    return std::nullopt;
}

void ExpectLink(const StoredCert& c, const Link& want)
{
    // All four fields must match. A certificate tied to the right container through a different
    // provider, type or spec therefore fails.
    EXPECT_EQ(win::WideToUtf8(c.container), win::WideToUtf8(want.container));
    EXPECT_EQ(win::WideToUtf8(c.provider), win::WideToUtf8(want.provider));
    EXPECT_EQ(c.provType, want.type);
    EXPECT_EQ(c.keySpec, want.spec);
}

// A key made in a CSP's container (the store card's too), as a request of
// the program makes it; its public half.
EvpPkeyPtr MakeCspKey(const Link& link, bool protect)
{
    win::HCRYPTPROV prov = 0;
    // CRYPT_NEWKEYSET creates the container and fails if one of that name already exists. In that
    // case no key is generated and the result is null, so each container name is made once per
    // test root.
    if (!win::CryptAcquireContextW(&prov, link.container.c_str(), link.provider.c_str(), link.type,
                                   win::CRYPT_NEWKEYSET))
        return nullptr;
    EvpPkeyPtr pub;
    win::HCRYPTKEY key = 0;
    // The upper 16 bits of the flags carry the key length: 2048u << 16 is 0x08000000. With
    // `protect` set, CRYPT_USER_PROTECTED is added in the low bits.
    if (win::CryptGenKey(prov, link.spec, (2048u << 16) | (protect ? win::CRYPT_USER_PROTECTED : 0), &key)) {
        win::DWORD size = 0;
        // The first export has no buffer and only learns the blob's size. The second export fills
        // a buffer of that size.
        win::CryptExportKey(key, 0, win::PUBLICKEYBLOB, 0, nullptr, &size);
        win::keys::Bytes blob(size);
        if (win::CryptExportKey(key, 0, win::PUBLICKEYBLOB, 0, blob.data(), &size))
            pub = win::keys::ImportRsaBlob(blob, nullptr, nullptr);
        win::CryptDestroyKey(key);
    }
    // Releasing the handles leaves the generated key persisted in its container, where the tool's
    // search later finds it.
    win::CryptReleaseContext(prov, 0);
    return pub;
}

// The public key of a CNG public blob (RSA, or EC on P-256).
EvpPkeyPtr FromCngBlob(const std::vector<unsigned char>& blob)
{
    // Reads the 32-bit header field that starts at byte offset `at` of the CNG blob.
    auto le32 = [&](std::size_t at) {
        std::uint32_t v = 0;
        std::memcpy(&v, blob.data() + at, 4);
        return v;
    };
    std::unique_ptr<OSSL_PARAM_BLD, decltype(&OSSL_PARAM_BLD_free)> build(OSSL_PARAM_BLD_new(), OSSL_PARAM_BLD_free);
    std::unique_ptr<BIGNUM, decltype(&BN_free)> n(nullptr, BN_free), e(nullptr, BN_free);
    // The EC public key is built as an uncompressed point: the 0x04 prefix, then X, then Y.
    std::vector<unsigned char> point = {4};
    const char* type = "RSA";
    // An RSA public blob has a 24-byte header, with the exponent's length at offset 8 and the
    // modulus's length at offset 12. The big-endian exponent follows the header, then the modulus.
    // For a 3-byte exponent and a 256-byte modulus, the exponent is bytes 24–26 and the modulus is
    // bytes 27–282.
    if (le32(0) == win::BCRYPT_RSAPUBLIC_MAGIC) {
        const std::size_t exponent = le32(8), modulus = le32(12);
        e.reset(BN_bin2bn(blob.data() + 24, static_cast<int>(exponent), nullptr));
        n.reset(BN_bin2bn(blob.data() + 24 + exponent, static_cast<int>(modulus), nullptr));
        OSSL_PARAM_BLD_push_BN(build.get(), OSSL_PKEY_PARAM_RSA_N, n.get());
        OSSL_PARAM_BLD_push_BN(build.get(), OSSL_PKEY_PARAM_RSA_E, e.get());
    } else if (le32(0) == win::BCRYPT_ECDSA_PUBLIC_P256_MAGIC) {
        type = "EC";
        // An ECDSA P-256 blob holds the coordinate length at offset 4 and X and Y from offset 8.
        // With a length of 32, 64 bytes follow the 0x04 prefix, giving a 65-byte point.
        point.insert(point.end(), blob.begin() + 8, blob.begin() + 8 + 2 * le32(4));
        OSSL_PARAM_BLD_push_utf8_string(build.get(), OSSL_PKEY_PARAM_GROUP_NAME, "prime256v1", 0);
        OSSL_PARAM_BLD_push_octet_string(build.get(), OSSL_PKEY_PARAM_PUB_KEY, point.data(), point.size());
    } else {
        // Any other magic, such as another curve or a private blob, gives no key.
        return nullptr;
    }
    OSSL_PARAM* params = OSSL_PARAM_BLD_to_param(build.get());
    EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_from_name(nullptr, type, nullptr);
    EVP_PKEY* key = nullptr;
    // A missing algorithm context or a failed import leaves `key` null, so the caller sees
    // nullptr. The context and parameters are freed on every path.
    if (!ctx || EVP_PKEY_fromdata_init(ctx) <= 0 || EVP_PKEY_fromdata(ctx, &key, EVP_PKEY_PUBLIC_KEY, params) <= 0)
        key = nullptr;
    EVP_PKEY_CTX_free(ctx);
    OSSL_PARAM_free(params);
    return EvpPkeyPtr(key);
}

// A key made through a key storage provider (the store card's too); with
// `protect` it is kept under a passphrase.
EvpPkeyPtr MakeCngKey(const Link& link, const wchar_t* algorithm, bool protect)
{
    win::NCRYPT_PROV_HANDLE prov = 0;
    win::NCRYPT_KEY_HANDLE key = 0;
    EvpPkeyPtr pub;
    // CNG calls return 0 on success. The container name becomes the persisted key's name, and
    // link.spec is passed as its legacy key spec.
    if (win::NCryptOpenStorageProvider(&prov, link.provider.c_str(), 0) == 0 &&
        win::NCryptCreatePersistedKey(prov, &key, algorithm, link.container.c_str(), link.spec, 0) == 0) {
        // The protection policy must be set before NCryptFinalizeKey, because finalizing fixes the
        // key's properties. The && chain enforces this order, and for an unprotected key it skips
        // the property call entirely.
        win::NCRYPT_UI_POLICY policy{1, win::NCRYPT_UI_PROTECT_KEY_FLAG, nullptr, nullptr, nullptr};
        win::DWORD size = 0;
        if ((!protect || win::NCryptSetProperty(key, win::NCRYPT_UI_POLICY_PROPERTY,
                                                reinterpret_cast<const win::BYTE*>(&policy), sizeof policy, 0) == 0) &&
            win::NCryptFinalizeKey(key, 0) == 0 &&
            win::NCryptExportKey(key, 0, win::BCRYPT_PUBLIC_KEY_BLOB, nullptr, nullptr, 0, &size, 0) == 0) {
            // The size comes from the first export, which ran with no buffer. The second export
            // fills the buffer.
            std::vector<unsigned char> blob(size);
            if (win::NCryptExportKey(key, 0, win::BCRYPT_PUBLIC_KEY_BLOB, nullptr, blob.data(), size, &size, 0) == 0)
                pub = FromCngBlob(blob);
        }
    }
    // Only the handles are freed: the finalized key stays stored under its name.
    if (key)
        win::NCryptFreeObject(key);
    if (prov)
        win::NCryptFreeObject(prov);
    return pub;
}

// The store card in the layer's reader, as a user with one card has it.
bool InsertStoreCard()
{
    win::StoreCardSettings settings;
    settings.number = kCardNumber;
    // Three steps run in order: introduce the card type with its default ATR, create a card with
    // kCardNumber and its PIN, then insert it into kReader. The first nonzero result stops the
    // chain and gives false.
    return win::JexIntroduceStoreCardType(win::kStoreCardTypeName, win::StoreCardDefaultAtr()) == 0 &&
           win::JexCreateStoreCard(settings, "Card-Pin-1234") == 0 &&
           win::JexInsertStoreCard(kReader, kCardNumber) == 0;
}

// The tool on a terminal of its own (a pseudo-terminal): `answer` is typed
// once the tool asks "[y/N]"; output as the terminal shows it.
RunResult RunOnTerminal(const fs::path& dir, std::vector<std::string> args, const std::string& answer)
{
    // The argv pointers point into `args`, which is a by-value copy, so they stay valid until
    // execv. execv does not search PATH, so argv[0] must be a path; the tests pass
    // JEX_CERT_TOOL_PATH.
    std::vector<char*> argv;
    for (std::string& a : args)
        argv.push_back(a.data());
    argv.push_back(nullptr);
    RunResult run;
    int terminal = -1;
    // forkpty makes the pseudo-terminal the child's controlling terminal and its standard input,
    // output and error. The parent reads and types through `terminal`.
    const pid_t pid = forkpty(&terminal, nullptr, nullptr, nullptr);
    if (pid == 0) {
        // If chdir or execv fails, the child exits with 127, and the caller then sees that code.
        if (chdir(dir.c_str()) == 0)
            execv(argv[0], argv.data());
        _exit(127);
    }
    // When the fork fails, the result is code -1 with empty output.
    if (pid < 0)
        return run;
    bool answered = false;
    for (;;) {
        // A tool that stops without asking ends the read instead of hanging the test.
        pollfd p{terminal, POLLIN, 0};
        // If 30 seconds pass with nothing to read, the tool is killed. waitpid below then reaps
        // it, and the code becomes -1 because it ended by a signal.
        if (poll(&p, 1, 30000) <= 0) {
            kill(pid, SIGKILL);
            break;
        }
        char buffer[4096];
        const ssize_t n = read(terminal, buffer, sizeof buffer);
        if (n <= 0)
            break;  // EIO: the tool has ended and closed the terminal
        run.output.append(buffer, static_cast<std::size_t>(n));
        // The prompt is searched for in all output gathered so far, so a "[y/N] " split across two
        // reads is still found. The answer is typed only once; the tests end it with "\r", which
        // is Enter on a terminal.
        if (!answered && run.output.find("[y/N] ") != std::string::npos) {
            answered = true;
            if (write(terminal, answer.data(), answer.size()) != static_cast<ssize_t>(answer.size()))
                break;
        }
    }
    // The terminal is closed before waiting. A tool still blocked on input then sees its terminal
    // go instead of waiting for ever.
    close(terminal);
    int status = 0;
    waitpid(pid, &status, 0);
    run.code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return run;
}

// Every file of the stores and key containers with its bytes: what "nothing
// changed" compares.
std::map<std::string, std::string> Snapshot(const fs::path& root)
{
    // Each file is keyed by its full path and maps to its bytes. Comparing two snapshots therefore
    // catches any file added, removed or rewritten. A folder that does not exist sets `ec` and
    // adds nothing.
    std::map<std::string, std::string> out;
    for (const char* folder : {"certstores", "keys"}) {
        std::error_code ec;
        for (auto it = fs::recursive_directory_iterator(root / folder, ec); !ec && it != fs::end(it); it.increment(ec))
            if (it->is_regular_file())
                out[it->path().string()] = Slurp(it->path());
    }
    return out;
}

class CertTool : public ::testing::Test {
protected:
    // One PKI per test program: root → intermediate → the issued certificate
    // "ee" for the request key "ee.key", and "stranger", issued for a key of
    // which no request was made here.
    static void SetUpTestSuite()
    {
        // The two random_device draws give the PKI folder a fresh name, so separate runs of the
        // test program do not share files.
        std::random_device rd;
        s_pki = fs::temp_directory_path() / ("jex_certtool_pki_" + std::to_string(rd()) + std::to_string(rd()));
        fs::create_directories(s_pki);
        // The "ca" and "ee" sections are the ones the -extensions arguments of the steps below
        // pick.
        std::ofstream(s_pki / "ext.cnf")
            << "[ca]\nbasicConstraints=critical,CA:true\nkeyUsage=critical,keyCertSign,cRLSign\n"
               "[ee]\nbasicConstraints=CA:false\nkeyUsage=critical,digitalSignature,nonRepudiation\n";
        // The order matters: the root must exist before it signs the intermediate, and the
        // intermediate before it signs "ee" and "stranger". The placeholder reuses ee.key, so it
        // shares its public key with ee.pem, and that key is what ties the issued certificate to
        // the request. "stranger" gets no placeholder.
        const std::vector<std::vector<std::string>> steps = {
            {"openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", "root.key", "-out", "root.pem",
             "-days", "30", "-subj", "/C=CZ/O=Test Trust/CN=Test Root", "-extensions", "ca", "-config", "ext.cnf"},
            {"openssl", "req", "-new", "-newkey", "rsa:2048", "-nodes", "-keyout", "inter.key", "-out", "inter.csr",
             "-subj", "/C=CZ/O=Test Trust/CN=Test Qualified CA"},
            {"openssl", "x509", "-req", "-in", "inter.csr", "-CA", "root.pem", "-CAkey", "root.key", "-set_serial", "2",
             "-days", "30", "-extfile", "ext.cnf", "-extensions", "ca", "-out", "inter.pem"},
            {"openssl", "req", "-new", "-newkey", "rsa:2048", "-nodes", "-keyout", "ee.key", "-out", "ee.csr", "-subj",
             "/C=CZ/CN=Jan Nov\xC3\xA1k", "-utf8"},
            {"openssl", "x509", "-req", "-in", "ee.csr", "-CA", "inter.pem", "-CAkey", "inter.key", "-set_serial", "3",
             "-days", "20", "-extfile", "ext.cnf", "-extensions", "ee", "-out", "ee.pem"},
            // The request's placeholder: a certificate of the same key.
            {"openssl", "req", "-x509", "-key", "ee.key", "-subj", "/CN=request placeholder", "-days", "1", "-outform",
             "DER", "-out", "placeholder.der"},
            {"openssl", "req", "-new", "-newkey", "rsa:2048", "-nodes", "-keyout", "stranger.key", "-out",
             "stranger.csr", "-subj", "/C=CZ/CN=Stranger"},
            {"openssl", "x509", "-req", "-in", "stranger.csr", "-CA", "inter.pem", "-CAkey", "inter.key", "-set_serial",
             "4", "-days", "20", "-extfile", "ext.cnf", "-extensions", "ee", "-out", "stranger.pem"},
            {"openssl", "x509", "-in", "ee.pem", "-outform", "DER", "-out", "ee.der"},
            {"openssl", "x509", "-in", "inter.pem", "-outform", "DER", "-out", "inter.der"},
            {"openssl", "x509", "-in", "root.pem", "-outform", "DER", "-out", "root.der"},
            {"openssl", "crl2pkcs7", "-nocrl", "-certfile", "ee.pem", "-certfile", "inter.pem", "-certfile", "root.pem",
             "-out", "chain.p7b"},
            {"openssl", "crl2pkcs7", "-nocrl", "-certfile", "ee.pem", "-certfile", "inter.pem", "-certfile", "root.pem",
             "-outform", "DER", "-out", "chain.p7c"},
        };
        // The first failing step records its openssl subcommand and its output, then stops.
        // s_ready stays false, so every test's SetUp fails with that text.
        for (const auto& step : steps) {
            const RunResult run = Start(s_pki, step);
            if (run.code != 0) {
                s_error = step[1] + ": " + run.output;
                return;
            }
        }
        s_ready = true;
    }
    static void TearDownTestSuite()
    {
        std::error_code ec;
        // Every test's root is created inside s_pki, so this also removes all of them.
        fs::remove_all(s_pki, ec);
    }
    void SetUp() override
    {
        ASSERT_TRUE(s_ready) << s_error;
        // Each test gets a root named after the test, which keeps one test's stores and keys out
        // of another's. Anything left under that name is cleared first.
        root = s_pki / ("root-" + std::string(::testing::UnitTest::GetInstance()->current_test_info()->name()));
        fs::remove_all(root);
        fs::create_directories(root);
        // The tool inherits this variable through Start, and this process reads it too. Both then
        // work on this root, whose "certstores" and "keys" folders are what Snapshot reads.
        setenv("JEX_PLATFORM_ROOT", root.c_str(), 1);
        // The request made with the program left its placeholder in "REQUEST".
        ASSERT_TRUE(AddToStore(L"REQUEST", Pki("placeholder.der"), L"ee-key"));
    }
    static std::string Pki(const std::string& name) { return Slurp(s_pki / name); }
    // The certificate the authority issues for a key, "<name>.pem" and
    // "<name>.der" in the test's root, and the placeholder its request left
    // in "REQUEST", "<name>.placeholder.der".
    void IssueFor(const std::string& name, EVP_PKEY* key)
    {
        ASSERT_NE(key, nullptr);
        // The public key is written in PEM so that openssl's -force_pubkey can put it into a
        // certificate. No private key is needed, because the key may exist only in a container or
        // on the card.
        const std::string pub = name + ".pub.pem";
        {
            std::unique_ptr<BIO, decltype(&BIO_free)> out(BIO_new_file((root / pub).c_str(), "w"), BIO_free);
            ASSERT_TRUE(out && PEM_write_bio_PUBKEY(out.get(), key));
        }
        // The counter is static, so it is shared by every test in the program and each issued
        // certificate gets a new serial: 101, then 102, and so on. These never clash with the
        // serials 2, 3 and 4 used in SetUpTestSuite.
        static int serial = 100;
        // The placeholder is signed with the root's key but carries the request's public key
        // through -force_pubkey. Only that public key has to match the issued certificate.
        const std::vector<std::vector<std::string>> steps = {
            {"openssl",
             "x509",
             "-new",
             "-subj",
             "/C=CZ/CN=" + name,
             "-force_pubkey",
             pub,
             "-CA",
             (s_pki / "inter.pem").string(),
             "-CAkey",
             (s_pki / "inter.key").string(),
             "-set_serial",
             std::to_string(++serial),
             "-days",
             "20",
             "-extfile",
             (s_pki / "ext.cnf").string(),
             "-extensions",
             "ee",
             "-out",
             name + ".pem"},
            {"openssl", "x509", "-in", name + ".pem", "-outform", "DER", "-out", name + ".der"},
            {"openssl", "x509", "-new", "-subj", "/CN=request placeholder", "-key", (s_pki / "root.key").string(),
             "-force_pubkey", pub, "-days", "1", "-outform", "DER", "-out", name + ".placeholder.der"},
        };
        for (const auto& step : steps) {
            // The steps run in the test's root, so the relative output names land there, where
            // File reads them.
            const RunResult run = Start(root, step);
            ASSERT_EQ(run.code, 0) << run.output;
        }
    }
    std::string File(const std::string& name) const { return Slurp(root / name); }
    RunResult Tool(std::vector<std::string> args, const std::string& input = "")
    {
        args.insert(args.begin(), JEX_CERT_TOOL_PATH);
        return Start(root, args, input);
    }

    // The PKI paths and setup results are shared by the whole suite, while `root` belongs to one
    // test.
    static inline fs::path s_pki;
    static inline bool s_ready = false;
    static inline std::string s_error;
    fs::path root;
};

// Each form the authority may send: the issued certificate lands in "MY"
// tied to the request's key, the placeholder leaves "REQUEST", the chain's
// intermediate goes into "CA" and its root, confirmed, into "Root".
TEST_F(CertTool, ImportTiesTheCertificateToTheRequestKey)
{
    struct Case {
        const char* file;
        std::vector<std::string> flags;
        bool chain;
    };
    // DER and PEM files carry only the issued certificate. The PKCS#7 files carry all three
    // certificates and need --yes-root because no terminal can confirm the root.
    const Case cases[] = {
        {"ee.der", {}, false},
        {"ee.pem", {}, false},
        {"chain.p7b", {"--yes-root"}, true},
        {"chain.p7c", {"--yes-root"}, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.file);
        // The previous case emptied REQUEST and filled MY, CA and Root, so the stores are cleared
        // and the placeholder is put back. For the first case this repeats what SetUp did, after
        // removing it.
        fs::remove_all(root / "certstores");
        ASSERT_TRUE(AddToStore(L"REQUEST", Pki("placeholder.der"), L"ee-key"));
        std::vector<std::string> args = {"import"};
        args.insert(args.end(), c.flags.begin(), c.flags.end());
        args.push_back((s_pki / c.file).string());
        const RunResult run = Tool(args);
        ASSERT_EQ(run.code, 0) << run.output;
        EXPECT_NE(run.output.find("Installed into MY"), std::string::npos) << run.output;
        // The subject's common name as it was given to openssl with -utf8 must appear unchanged in
        // the output.
        EXPECT_NE(run.output.find("Jan Nov\xC3\xA1k"), std::string::npos) << run.output;

        const std::vector<StoredCert> my = certtooltest::Store(L"MY");
        ASSERT_EQ(my.size(), 1u);
        EXPECT_EQ(my[0].der, Pki("ee.der"));
        // The issued certificate inherits the container that the placeholder's key-provider
        // information named.
        EXPECT_EQ(my[0].container, L"ee-key");
        EXPECT_EQ(my[0].provider, kProvider);
        EXPECT_TRUE(certtooltest::Store(L"REQUEST").empty());
        const std::vector<StoredCert> ca = certtooltest::Store(L"CA");
        const std::vector<StoredCert> roots = certtooltest::Store(L"Root");
        if (c.chain) {
            ASSERT_EQ(ca.size(), 1u);
            EXPECT_EQ(ca[0].der, Pki("inter.der"));
            ASSERT_EQ(roots.size(), 1u);
            EXPECT_EQ(roots[0].der, Pki("root.der"));
        } else {
            EXPECT_TRUE(ca.empty());
            EXPECT_TRUE(roots.empty());
        }
    }
}

// The root is asked about on the terminal's input: "y" trusts it; with
// --skip-root the rest goes in without it. The authority's CA file alone
// (no issued certificate) installs its CA certificate.
TEST_F(CertTool, RootNeedsConfirmation)
{
    const std::string chain = (s_pki / "chain.p7b").string();
    // With --skip-root the chain installs "ee" into MY and the intermediate into CA, and leaves
    // Root empty.
    RunResult run = Tool({"import", "--skip-root", chain});
    ASSERT_EQ(run.code, 0) << run.output;
    EXPECT_EQ(certtooltest::Store(L"MY").size(), 1u);
    EXPECT_EQ(certtooltest::Store(L"CA").size(), 1u);
    EXPECT_TRUE(certtooltest::Store(L"Root").empty());

    // Importing the intermediate that CA already holds keeps one copy rather than adding a second.
    run = Tool({"import", (s_pki / "inter.pem").string()});
    ASSERT_EQ(run.code, 0) << run.output;
    EXPECT_EQ(certtooltest::Store(L"CA").size(), 1u);
    EXPECT_TRUE(certtooltest::Store(L"Root").empty());

    // On a terminal (util-linux "script" gives the tool one) the user is
    // asked: "n" refuses with nothing changed, "y" trusts the root.
    const std::string command =
        std::string("'") + JEX_CERT_TOOL_PATH + "' import '" + (s_pki / "root.pem").string() + "'";
    // Answering "n" must leave every store and key file byte for byte as it was.
    const auto before = Snapshot(root);
    run = Start(root, {"script", "-qec", command, "/dev/null"}, "n\n");
    EXPECT_EQ(run.code, 1) << run.output;
    EXPECT_NE(run.output.find("Trust this root certificate? [y/N]"), std::string::npos) << run.output;
    EXPECT_NE(run.output.find("SHA-256:"), std::string::npos) << run.output;
    EXPECT_EQ(Snapshot(root), before);
    run = Start(root, {"script", "-qec", command, "/dev/null"}, "y\n");
    EXPECT_EQ(run.code, 0) << run.output;
    const std::vector<StoredCert> roots = certtooltest::Store(L"Root");
    ASSERT_EQ(roots.size(), 1u);
    EXPECT_EQ(roots[0].der, Pki("root.der"));
}

// Refusals leave every store as it was: an issued certificate whose key is
// not here, a root nobody confirmed (no terminal, no --yes-root, or "n"),
// and damaged files.
TEST_F(CertTool, RefusalsChangeNothing)
{
    std::string der = Pki("ee.der");
    std::string pem = Pki("ee.pem");
    const fs::path truncated = s_pki / "truncated.der";
    // The truncated input is the first half of the DER encoding.
    std::ofstream(truncated, std::ios::binary) << der.substr(0, der.size() / 2);
    const fs::path badPem = s_pki / "bad.pem";
    std::string broken = pem;
    // The character in the middle of the PEM is replaced with '*', which is not in the base64
    // alphabet.
    broken[broken.size() / 2] = '*';
    std::ofstream(badPem, std::ios::binary) << broken;
    const fs::path tampered = s_pki / "tampered.der";
    std::string inner = der;
    inner[10] = static_cast<char>(0x7F);  // the version field's tag
    std::ofstream(tampered, std::ios::binary) << inner;
    const fs::path text = s_pki / "notes.txt";
    std::ofstream(text) << "not a certificate\n";

    struct Case {
        std::string name;
        std::vector<std::string> args;
        std::string input;
        std::string message;
    };
    // --yes-root does not help a certificate with no matching key. Input piped to a tool with no
    // terminal counts as no confirmation, even when it is "y". The request file parses but holds
    // no certificate.
    const std::vector<Case> cases = {
        {"no key", {"import", (s_pki / "stranger.pem").string()}, "", "No key of this user matches"},
        {"chain with a stranger",
         {"import", "--yes-root", (s_pki / "stranger.pem").string()},
         "",
         "No key of this user matches"},
        {"root without terminal", {"import", (s_pki / "chain.p7b").string()}, "", "needs your confirmation"},
        {"root with input but no terminal",
         {"import", (s_pki / "chain.p7c").string()},
         "y\n",
         "needs your confirmation"},
        {"truncated", {"import", truncated.string()}, "", "damaged"},
        {"bad base64", {"import", badPem.string()}, "", "damaged"},
        {"tampered", {"import", tampered.string()}, "", "damaged"},
        {"text", {"import", text.string()}, "", "damaged"},
        {"a request, no certificate", {"import", (s_pki / "ee.csr").string()}, "", "holds no certificate"},
        {"missing file", {"import", (s_pki / "nothing.pem").string()}, "", "cannot be opened"},
    };
    // A certificate already in "MY" and "CA" stays untouched by every refusal.
    ASSERT_TRUE(AddToStore(L"CA", Pki("inter.der")));
    // The snapshot also covers the placeholder SetUp left in REQUEST and the intermediate just
    // added to CA.
    const auto before = Snapshot(root);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const RunResult run = Tool(c.args, c.input);
        // Every refusal exits with 1, shows its own message, and leaves the files as they were.
        EXPECT_EQ(run.code, 1) << run.output;
        EXPECT_NE(run.output.find(c.message), std::string::npos) << run.output;
        EXPECT_EQ(Snapshot(root), before);
    }
}

TEST_F(CertTool, ListAndDelete)
{
    // The chain with --yes-root fills MY, CA and Root with one certificate each and empties
    // REQUEST, which is what the "list" lines below count.
    ASSERT_EQ(Tool({"import", "--yes-root", (s_pki / "chain.p7b").string()}).code, 0);
    const std::string thumb = Sha1Hex(Pki("ee.der"));

    RunResult run = Tool({"list", "my"});
    ASSERT_EQ(run.code, 0) << run.output;
    // A count of 1 is written in the singular and any other count in the plural, as the full
    // listing's "0 certificates" shows.
    EXPECT_NE(run.output.find("MY: 1 certificate\n"), std::string::npos) << run.output;
    EXPECT_NE(run.output.find("Thumbprint: " + thumb), std::string::npos) << run.output;
    EXPECT_NE(run.output.find("Key:        ee-key (Microsoft Enhanced RSA and AES Cryptographic Provider)"),
              std::string::npos)
        << run.output;
    run = Tool({"list"});
    ASSERT_EQ(run.code, 0) << run.output;
    // "list" with no store names all five stores, empty ones included.
    for (const char* line : {"MY: 1 certificate", "REQUEST: 0 certificates", "CA: 1 certificate", "Root: 1 certificate",
                             "AddressBook: 0 certificates"})
        EXPECT_NE(run.output.find(line), std::string::npos) << line << run.output;

    // Refused: a store that does not exist, a thumbprint that is not there
    // or is not one; nothing changes.
    const auto before = Snapshot(root);
    // The cases are: a store that does not exist; MY's thumbprint looked up in CA, which does not
    // hold it; a value far too short to be a thumbprint; and listing the unknown store. Each exits
    // with 1.
    for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{
             {"delete", "Trash", thumb}, {"delete", "CA", thumb}, {"delete", "MY", "12AB"}, {"list", "Trash"}}) {
        run = Tool(args);
        EXPECT_EQ(run.code, 1) << args[1] << run.output;
    }
    EXPECT_EQ(Snapshot(root), before);

    // Colons and lower case as certificate viewers show thumbprints.
    std::string spaced;
    // Pairs of digits are joined with colons and then lower-cased: "3FA2…" becomes "3f:a2:…". The
    // check i == 0 keeps a colon off the front.
    for (std::size_t i = 0; i < thumb.size(); i += 2)
        spaced += (i ? ":" : "") + thumb.substr(i, 2);
    for (char& ch : spaced)
        ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    // No --yes is given. ee's key was made by openssl, and the container "ee-key" is never created
    // here, so no live key is tied and the delete goes ahead without asking.
    run = Tool({"delete", "MY", spaced});
    ASSERT_EQ(run.code, 0) << run.output;
    EXPECT_TRUE(certtooltest::Store(L"MY").empty());
    EXPECT_EQ(certtooltest::Store(L"CA").size(), 1u);
}

// The program's log settings as the program reads them.
TEST_F(CertTool, LogSettings)
{
    const fs::path log = root / "jexulvent.log";
    RunResult run = Tool({"log", "--file", log.string(), "--level", "5"});
    ASSERT_EQ(run.code, 0) << run.output;
    win::HKEY key = nullptr;
    // The tool writes the log settings under this key of the current user. This process reads them
    // back through the same layer.
    ASSERT_EQ(win::RegOpenKeyExW(win::HKEY_CURRENT_USER, L"Software\\Jex\\JexUlvent", 0, win::KEY_READ, &key), 0);
    wchar_t text[512] = {};
    win::DWORD type = 0;
    // The size is in bytes: 512 wide characters.
    win::DWORD size = sizeof text;
    ASSERT_EQ(win::RegQueryValueExW(key, L"LogFile", nullptr, &type, reinterpret_cast<win::BYTE*>(text), &size), 0);
    EXPECT_EQ(type, win::REG_SZ);
    EXPECT_EQ(std::wstring(text), log.wstring());
    win::DWORD level = 0;
    size = sizeof level;
    ASSERT_EQ(win::RegQueryValueExW(key, L"LogLevel", nullptr, &type, reinterpret_cast<win::BYTE*>(&level), &size), 0);
    EXPECT_EQ(type, win::REG_DWORD);
    EXPECT_EQ(level, 5u);
    win::RegCloseKey(key);

    run = Tool({"log"});
    EXPECT_NE(run.output.find("Log file:  " + log.string()), std::string::npos) << run.output;
    EXPECT_NE(run.output.find("Log level: 5"), std::string::npos) << run.output;

    // Wrong values are refused and change nothing; --off stops the log.
    for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{
             {"log", "--level", "9"}, {"log", "--file", "relative.log"}, {"log", "--level"}}) {
        // Usage errors exit with 2: a level out of range, a relative log path, or --level with no
        // value. The next line shows the level stayed at 5.
        EXPECT_EQ(Tool(args).code, 2) << args[1];
    }
    EXPECT_NE(Tool({"log"}).output.find("Log level: 5"), std::string::npos);
    run = Tool({"log", "--off"});
    ASSERT_EQ(run.code, 0) << run.output;
    EXPECT_NE(run.output.find("Log file:  (none: no log)"), std::string::npos) << run.output;
}

// After "delete MY" the certificate's only link to its key is gone (its
// placeholder went at the first import); a second import finds the key in
// its container and ties the certificate to it again. The search reads
// public halves only: a key under a passphrase is found without being
// asked for, in the tool and with a prompt waiting in this process.
TEST_F(CertTool, ImportAfterADeleteFindsTheKeyInItsContainer)
{
    // This callback supplies the passphrase that the layer asks for while this process makes
    // protected keys.
    win::keys::SetPassphraseCallback([](const std::wstring&, bool, std::string& passphrase) {
        passphrase = "Key-Pass-41";
        return true;
    });
    // The card cases need the card in the reader before their keys are made.
    ASSERT_TRUE(InsertStoreCard());
    enum Kind { Csp, Cng };
    struct Case {
        std::string name;
        Kind kind;
        const wchar_t* algorithm;  // CNG
        bool protect;
        Link made;  // as the request recorded it
        Link found;
    };
    // "made" is the link the request's placeholder records. "found" is the link the tool writes
    // when it finds the key by searching the containers. Only the strong CSP case differs: it is
    // found under kProvider with type 24.
    const Case cases[] = {
        {"csp", Csp, nullptr, false, {L"req-csp", kProvider, 24, 1}, {L"req-csp", kProvider, 24, 1}},
        // The software CSPs share one store; the AES provider ties it, so
        // that the certificate signs with SHA-2.
        {"strong-csp", Csp, nullptr, false, {L"req-strong", kStrongCsp, 1, 2}, {L"req-strong", kProvider, 24, 2}},
        {"csp-protected", Csp, nullptr, true, {L"req-csp-pass", kProvider, 24, 2}, {L"req-csp-pass", kProvider, 24, 2}},
        {"cng-ec",
         Cng,
         win::NCRYPT_ECDSA_P256_ALGORITHM,
         false,
         {L"req-cng-ec", kKsp, 0, 0},
         {L"req-cng-ec", kKsp, 0, 0}},
        {"cng-protected",
         Cng,
         win::NCRYPT_RSA_ALGORITHM,
         true,
         {L"req-cng-pass", kKsp, 0, 0},
         {L"req-cng-pass", kKsp, 0, 0}},
        {"card-csp", Csp, nullptr, false, {L"card-key", kCardCsp, 1, 1}, {L"card-key", kCardCsp, 1, 1}},
        {"card-cng",
         Cng,
         win::NCRYPT_RSA_ALGORITHM,
         false,
         {L"card-cng", kCardKsp, 0, 0},
         {L"card-cng", kCardKsp, 0, 0}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A null key, meaning the container already existed or creation failed, is caught by the
        // assertion in IssueFor.
        EvpPkeyPtr key = c.kind == Csp ? MakeCspKey(c.made, c.protect) : MakeCngKey(c.made, c.algorithm, c.protect);
        IssueFor(c.name, key.get());
        const std::string der = File(c.name + ".der");
        const std::string thumb = Sha1Hex(der);
        const std::string pem = (root / (c.name + ".pem")).string();
        // The placeholder is tied exactly as the request recorded it. The first import takes its
        // link from there.
        ASSERT_TRUE(AddLinked(L"REQUEST", File(c.name + ".placeholder.der"), c.made));

        RunResult run = Tool({"import", pem});
        ASSERT_EQ(run.code, 0) << run.output;
        EXPECT_FALSE(Find(L"REQUEST", File(c.name + ".placeholder.der")));
        // --yes is needed because this certificate is the only one tied to a key that stays.
        run = Tool({"delete", "MY", thumb, "--yes"});
        ASSERT_EQ(run.code, 0) << run.output;
        ASSERT_FALSE(Find(L"MY", der));

        // By now neither REQUEST nor MY ties the key, so this import must find it by comparing the
        // public halves in the containers.
        run = Tool({"import", pem});
        ASSERT_EQ(run.code, 0) << run.output;
        EXPECT_NE(run.output.find("Key:        " + win::WideToUtf8(c.found.container)), std::string::npos)
            << run.output;
        std::optional<StoredCert> mine = Find(L"MY", der);
        ASSERT_TRUE(mine);
        ExpectLink(*mine, c.found);

        if (c.protect) {
            // The protected key's certificate is removed again, so the in-process Import below has
            // to search once more. Both prompts count their calls and refuse.
            ASSERT_EQ(Tool({"delete", "MY", thumb, "--yes"}).code, 0);
            int asked = 0;
            win::keys::SetPassphraseCallback([&](const std::wstring&, bool, std::string&) {
                ++asked;
                return false;
            });
            win::SetStoreCardPinPrompt([&](const std::wstring&, const std::wstring&, std::string&) {
                ++asked;
                return false;
            });
            // Import runs in this process with the same platform root. If it asked for the
            // passphrase or the PIN, `asked` would rise, and the refusal could make Import throw.
            EXPECT_NO_THROW(certtool::Import(File(c.name + ".pem"), {}));
            EXPECT_EQ(asked, 0);
            win::SetStoreCardPinPrompt(nullptr);
            // The answering callback is restored because the next cases may make protected keys.
            win::keys::SetPassphraseCallback([](const std::wstring&, bool, std::string& passphrase) {
                passphrase = "Key-Pass-41";
                return true;
            });
            mine = Find(L"MY", der);
            ASSERT_TRUE(mine);
            ExpectLink(*mine, c.found);
        }
    }
    win::keys::SetPassphraseCallback(nullptr);
}

// A certificate whose key is nowhere: refused with what was searched named,
// keys of other certificates in every kind of container, with and without
// a store card in the reader; nothing changes.
TEST_F(CertTool, NoKeyAnywhereNamesWhatWasSearched)
{
    // These are keys without certificates, in a CSP container and under the key storage provider.
    // The search must pass over them.
    ASSERT_TRUE(MakeCspKey({L"other-csp", kProvider, 24, 1}, false));
    ASSERT_TRUE(MakeCngKey({L"other-cng", kKsp, 0, 0}, win::NCRYPT_ECDSA_P256_ALGORITHM, false));
    // The whole output is compared, so the store list, the provider order and the final sentence
    // must match exactly.
    const std::string start = "jexulvent-cert: No key of this user matches the certificate \"CN=Stranger,C=CZ\": "
                              "searched the stores \"MY\" and \"REQUEST\"";
    const std::string software = "the key containers of Microsoft Enhanced RSA and AES Cryptographic Provider, "
                                 "Microsoft Enhanced Cryptographic Provider v1.0, Microsoft Strong Cryptographic "
                                 "Provider and Microsoft Software Key Storage Provider";
    const std::string end = ". It was not requested with this program under this account, or its key has been "
                            "deleted. Nothing was changed.\n";
    struct Case {
        const char* name;
        bool card;
        std::string message;
    };
    // Without a card, the software providers are joined with " and ". With a card they are
    // followed by ", and" plus the card's number, reader and providers.
    const Case cases[] = {
        {"no card", false, start + " and " + software + " (no store card is in a reader)" + end},
        {"a store card", true,
         start + ", " + software +
             ", and the store card 9203050100000001 in \"Jex Virtual Reader 0\" (Microsoft Base Smart Card Crypto "
             "Provider and Microsoft Smart Card Key Storage Provider)" +
             end},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The card stays inserted once this runs, so the case without a card has to come first.
        if (c.card) {
            ASSERT_TRUE(InsertStoreCard());
            ASSERT_TRUE(MakeCspKey({L"other-card", kCardCsp, 1, 1}, false));
        }
        const auto before = Snapshot(root);
        const RunResult run = Tool({"import", (s_pki / "stranger.pem").string()});
        EXPECT_EQ(run.code, 1) << run.output;
        EXPECT_EQ(run.output, c.message);
        EXPECT_EQ(Snapshot(root), before);
    }
}

// "delete" asks before it removes the only certificate that ties a key that
// stays: on a terminal (y/N), or --yes beforehand; with neither it refuses.
// Without a live link (none, its key gone, another key in its container,
// another certificate tying the key) it deletes without asking; a key that
// cannot be checked (its card is not in the reader) may stay, so it asks.
TEST_F(CertTool, DeleteAsksBeforeTheLastLinkOfAKeptKeyGoes)
{
    // "kept" is the live key: its container exists and holds the public key of kept.der.
    const Link kept{L"kept-key", kProvider, 24, 1};
    IssueFor("kept", MakeCspKey(kept, false).get());
    // The container "another-key" holds a different key. The AnotherKeyThere case points the
    // certificate at that container.
    ASSERT_TRUE(MakeCspKey({L"another-key", kProvider, 24, 1}, false));
    const std::string der = File("kept.der");
    const std::string placeholder = File("kept.placeholder.der");
    const std::string thumb = Sha1Hex(der);

    enum Setup { Linked, NoLink, ContainerGone, AnotherKeyThere, PlaceholderTies, AlsoInMy, PlaceholderOnly, CardAway };
    struct Case {
        std::string name;
        Setup setup;
        bool terminal;
        std::vector<std::string> flags;
        std::string input;
        bool asked;
        bool deleted;
        std::string message;
    };
    const std::string refused = "is the only one tied to its key, which stays: run the command on a terminal to "
                                "confirm, or add --yes.";
    // On the terminal, "\r" is Enter, and an empty answer takes the default N. Piped input without
    // a terminal never counts as an answer.
    const std::vector<Case> cases = {
        {"terminal, no", Linked, true, {}, "n\r", true, false, "was not deleted"},
        {"terminal, empty answer", Linked, true, {}, "\r", true, false, "was not deleted"},
        {"terminal, yes", Linked, true, {}, "y\r", true, true, "Deleted from MY"},
        {"no terminal", Linked, false, {}, "", false, false, refused},
        {"input but no terminal", Linked, false, {}, "y\n", false, false, refused},
        {"--yes", Linked, false, {"--yes"}, "", false, true, "Deleted from MY"},
        {"--yes on a terminal", Linked, true, {"--yes"}, "", false, true, "Deleted from MY"},
        {"no key link", NoLink, true, {}, "", false, true, "Deleted from MY"},
        {"container gone", ContainerGone, false, {}, "", false, true, "Deleted from MY"},
        {"another key in its container", AnotherKeyThere, false, {}, "", false, true, "Deleted from MY"},
        {"the placeholder still ties it", PlaceholderTies, false, {}, "", false, true, "Deleted from MY"},
        {"the placeholder while MY ties the key", AlsoInMy, false, {}, "", false, true, "Deleted from REQUEST"},
        {"the placeholder alone", PlaceholderOnly, false, {}, "", false, false, refused},
        {"its card is not in the reader", CardAway, true, {}, "n\r", true, false, "The key cannot be reached now"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Only the stores are cleared between cases. The key containers made above stay for every
        // case.
        fs::remove_all(root / "certstores");
        Link link = kept;
        // Each setup changes only the MY certificate's link. No container, a container that was
        // never made, another key's container, and a card key whose card is not inserted each
        // change whether a live key can be confirmed.
        if (c.setup == NoLink)
            link.container.clear();
        else if (c.setup == ContainerGone)
            link.container = L"deleted-key";
        else if (c.setup == AnotherKeyThere)
            link.container = L"another-key";
        else if (c.setup == CardAway)
            link = Link{L"card-key", kCardCsp, 1, 1};
        // In PlaceholderOnly, MY stays empty, so the placeholder in REQUEST is the only tie to the
        // kept key.
        if (c.setup != PlaceholderOnly) {
            ASSERT_TRUE(AddLinked(L"MY", der, link));
        }
        if (c.setup == PlaceholderTies || c.setup == AlsoInMy || c.setup == PlaceholderOnly) {
            ASSERT_TRUE(AddLinked(L"REQUEST", placeholder, kept));
        }
        // A request's placeholder ties its key as well.
        const bool request = c.setup == AlsoInMy || c.setup == PlaceholderOnly;
        const std::string store = request ? "REQUEST" : "MY";
        // The target is the placeholder's own thumbprint when it is the certificate being deleted.
        const std::string target = request ? Sha1Hex(placeholder) : thumb;
        const std::string& gone = request ? placeholder : der;

        const auto before = Snapshot(root);
        std::vector<std::string> args = {JEX_CERT_TOOL_PATH, "delete"};
        args.insert(args.end(), c.flags.begin(), c.flags.end());
        args.insert(args.end(), {store, target});
        // The terminal cases go through a pseudo-terminal so the tool can ask. The others run with
        // the input piped and no terminal.
        const RunResult run = c.terminal ? RunOnTerminal(root, args, c.input) : Start(root, args, c.input);
        EXPECT_EQ(run.code, c.deleted ? 0 : 1) << run.output;
        // "asked" must match exactly: the prompt appears only when the case expects a question.
        EXPECT_EQ(run.output.find("Delete the certificate? [y/N]") != std::string::npos, c.asked) << run.output;
        // When the card is away, the prompt explains that the key cannot be reached instead, so
        // the "stays" line is checked only in the other cases.
        if (c.asked && c.setup != CardAway) {
            EXPECT_NE(run.output.find("The key stays in its key store"), std::string::npos) << run.output;
        }
        EXPECT_NE(run.output.find(c.message), std::string::npos) << run.output;
        // The certificate must be gone from its store exactly when the case expects a deletion.
        EXPECT_EQ(!Find(win::Utf8ToWide(store).c_str(), gone), c.deleted);
        if (!c.deleted) {
            // Any case that refuses or answers no must leave every store and key file untouched.
            EXPECT_EQ(Snapshot(root), before);
        }
    }
}

}  // namespace
