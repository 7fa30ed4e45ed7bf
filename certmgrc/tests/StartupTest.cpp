// The store-card extension's start-up and release, each case in a driver
// process of its own with its paths given through the environment.
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace {

// Reads the whole file as bytes. A missing file gives an empty string, which the log checks then
// print as their failure text.
std::string ReadAll(const fs::path& path)
{
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// Encodes bytes as Base64 on one line. The buffer holds 4 characters for each started group of 3
// bytes, plus the NUL that EVP_EncodeBlock writes. The result is cut to the returned length, so
// that NUL is dropped: 3 bytes give a 5-byte buffer cut to 4.
std::string Base64(const std::vector<unsigned char>& bytes)
{
    std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
    out.resize(static_cast<std::size_t>(
        EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), bytes.data(), static_cast<int>(bytes.size()))));
    return out;
}

class StartupTest : public ::testing::Test {
protected:
    // Each test gets its own temporary root, and every path the driver is given lies inside it.
    void SetUp() override
    {
        // mkdtemp replaces the X's in place, so root is taken from the changed array.
        char pattern[] = "/tmp/jex_startup_XXXXXX";
        root = mkdtemp(pattern);
        fs::create_directories(root / "config" / "Jex Sorvat");
        fs::create_directories(root / "runtime");
        // The runtime folder is made owner-only, which is the mode expected of the folder named by
        // XDG_RUNTIME_DIR.
        fs::permissions(root / "runtime", fs::perms::owner_all, fs::perm_options::replace);
        WriteCaList();
    }
    void TearDown() override
    {
        std::error_code ec;
        // The error_code overload keeps a failed removal from throwing out of TearDown.
        fs::remove_all(root, ec);
    }

    // A CA list of one certificate, signed by a key the test makes.
    void WriteCaList()
    {
        // One key signs both the certificate and the list file, and its public half becomes
        // signerKey.
        EVP_PKEY* key = EVP_RSA_gen(2048);
        X509* cert = X509_new();
        X509_NAME_add_entry_by_txt(X509_get_subject_name(cert), "CN", MBSTRING_UTF8,
                                   reinterpret_cast<const unsigned char*>("Startup CA"), -1, -1, 0);
        X509_set_issuer_name(cert, X509_get_subject_name(cert));
        X509_gmtime_adj(X509_getm_notBefore(cert), 0);
        X509_gmtime_adj(X509_getm_notAfter(cert), 3600);
        X509_set_pubkey(cert, key);
        X509_sign(cert, key, EVP_sha256());
        BIO* bio = BIO_new(BIO_s_mem());
        PEM_write_bio_X509(bio, cert);
        char* data = nullptr;
        const long pemLength = BIO_get_mem_data(bio, &data);
        const std::string pem(data, static_cast<std::size_t>(pemLength));
        BIO_free(bio);
        std::string escaped;
        // Newlines become the two characters \n so the PEM fits inside the JSON string of the
        // list's only entry.
        for (char c : pem)
            escaped += c == '\n' ? std::string("\\n") : std::string(1, c);
        const std::string content = "[{\"pem\":\"" + escaped + "\"}]";

        EVP_MD_CTX* ctx = EVP_MD_CTX_new();
        EVP_DigestSignInit(ctx, nullptr, EVP_sha256(), nullptr, key);
        std::size_t n = 0;
        // The first call, with a null buffer, only yields the signature size in n. The second call
        // writes the signature and may lower n.
        EVP_DigestSign(ctx, nullptr, &n, reinterpret_cast<const unsigned char*>(content.data()), content.size());
        std::vector<unsigned char> sig(n);
        EVP_DigestSign(ctx, sig.data(), &n, reinterpret_cast<const unsigned char*>(content.data()), content.size());
        EVP_MD_CTX_free(ctx);

        // The file is laid out as the "JEXSIG1" tag, a space-padded fixed field, the thumbprint,
        // the signature length as four little-endian bytes, the signature, and then the signed
        // JSON. With a 2048-bit key n is 256, written as 00 01 00 00.
        std::string file = "JEXSIG1" + std::string("CA JEX 2019         ") + thumbprint;
        for (int shift = 0; shift < 32; shift += 8)
            file.push_back(static_cast<char>((n >> shift) & 0xFF));
        file.append(sig.begin(), sig.begin() + static_cast<long>(n));
        file += content;
        std::ofstream(root / "CA_Certificates.jcf", std::ios::binary) << file;

        unsigned char* der = nullptr;
        const int derLength = i2d_PublicKey(key, &der);
        // The DER public key reaches the driver Base64-encoded through JEX_SORVAT_CA_SIGNER1_KEY,
        // next to the same thumbprint that was written into the file.
        signerKey = Base64(std::vector<unsigned char>(der, der + derLength));
        OPENSSL_free(der);
        X509_free(cert);
        EVP_PKEY_free(key);
    }

    // Runs the driver and reads its "key=value" lines.
    std::map<std::string, std::string> Run(const std::string& mode, int* exitCode = nullptr)
    {
        int out[2];
        EXPECT_EQ(pipe(out), 0);
        // The driver runs in a forked child, so each case starts in a fresh process with its own
        // environment.
        const pid_t pid = fork();
        if (pid == 0) {
            // Stdout now goes to the pipe. Both original ends are then closed in the child, so
            // only the duplicate stays open.
            dup2(out[1], 1);
            ::close(out[0]);
            ::close(out[1]);
            ::unsetenv("DISPLAY");
            ::unsetenv("WAYLAND_DISPLAY");
            ::setenv("XDG_CONFIG_HOME", (root / "config").c_str(), 1);
            ::setenv("XDG_DATA_HOME", (root / "data").c_str(), 1);
            ::setenv("XDG_RUNTIME_DIR", (root / "runtime").c_str(), 1);
            ::setenv("JEX_PLATFORM_ROOT", (root / "platform").c_str(), 1);
            ::setenv("JEX_SORVAT_CA_LIST", (root / "CA_Certificates.jcf").c_str(), 1);
            ::setenv("JEX_SORVAT_CA_SIGNER1_THUMBPRINT", thumbprint.c_str(), 1);
            ::setenv("JEX_SORVAT_CA_SIGNER1_KEY", signerKey.c_str(), 1);
            ::unsetenv("JEX_SORVAT_CA_LIST_ALT");
            ::unsetenv("JEX_SORVAT_USER_CA_LIST");
            execl(STARTUP_DRIVER, STARTUP_DRIVER, mode.c_str(), static_cast<char*>(nullptr));
            // Reached only if exec fails. _exit returns 127 without running the test program's
            // exit handlers in the child.
            _exit(127);
        }
        ::close(out[1]);
        std::string text;
        char buffer[4096];
        ssize_t n = 0;
        // The parent closed its write end first, or read would never see end of file. Reading
        // stops once the child's stdout closes.
        while ((n = ::read(out[0], buffer, sizeof buffer)) > 0)
            text.append(buffer, static_cast<std::size_t>(n));
        ::close(out[0]);
        int status = 0;
        // The child is reaped only after its output is drained, so a driver that fills the pipe
        // cannot stall the test.
        waitpid(pid, &status, 0);
        // A driver ended by a signal reports -1.
        if (exitCode)
            *exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        std::map<std::string, std::string> values;
        std::istringstream lines(text);
        for (std::string line; std::getline(lines, line);) {
            // Each line is split at the first '=', so a value may itself hold '='. Lines without
            // one are skipped, and a repeated key keeps its last value.
            const auto eq = line.find('=');
            if (eq != std::string::npos)
                values[line.substr(0, eq)] = line.substr(eq + 1);
        }
        return values;
    }

    fs::path root;
    const std::string thumbprint = "00112233445566778899AABBCCDDEEFF00112233";
    std::string signerKey;
};

}  // namespace

TEST_F(StartupTest, StartAndReleaseInsideThePkiLibraryWithoutIni)
{
    int exitCode = -1;
    // Keys the driver did not print read back as empty strings through operator[].
    auto v = Run("pki", &exitCode);
    ASSERT_EQ(exitCode, 0);
    // The trusted-CA store was loaded before main; nothing else was started.
    EXPECT_EQ(v["main.ca"], "1");
    EXPECT_EQ(v["main.cacount"], "1");
    EXPECT_EQ(v["main.monitor"], "0");
    EXPECT_EQ(v["main.channel"], "(nil)");
    EXPECT_EQ(v["main.factories"], "0");
    // No ini exists yet, so the log level stays 0 both before and after start.
    EXPECT_EQ(v["main.level"], "0");

    EXPECT_EQ(v["init1"], "2");  // no display: initialised without dialogs
    EXPECT_EQ(v["init1.monitor"], "1");
    EXPECT_NE(v["init1.channel"], "(nil)");
    EXPECT_EQ(v["init1.factories"], "1");
    EXPECT_EQ(v["init1.name"], "[MgrcExt-core  ]");
    EXPECT_EQ(v["init1.level"], "0");

    // A second start keeps the channel and appends the factories again.
    EXPECT_EQ(v["init2.channel"], v["init1.channel"]);
    EXPECT_EQ(v["init2.monitor"], "1");
    // The second start adds factories again, and release leaves both sets in place, as
    // uninit.factories shows.
    EXPECT_EQ(v["init2.factories"], "2");

    EXPECT_EQ(v["uninit.monitor"], "0");
    EXPECT_EQ(v["uninit.channel"], "(nil)");
    EXPECT_EQ(v["uninit.factories"], "2");
    EXPECT_EQ(v["uninit.name"], "[MgrcExt-core  ]");

    // Level 0: the core wrote no log at all.
    EXPECT_FALSE(fs::exists(root / "config" / "Jex Sorvat" / "Sorvat.log"));
}

TEST_F(StartupTest, LogLevelCoreNamesAndLevelsTheLog)
{
    const fs::path log = root / "core.log";
    // XDG_CONFIG_HOME makes the driver read this ini. LogFile sends the core log to root/core.log,
    // which is read back below.
    std::ofstream(root / "config" / "Jex Sorvat" / "Sorvat.ini")
        << "[Global]\nLogFile=" << log.string() << "\n[Pkcs11]\nLogLevelCore=3\n";
    int exitCode = -1;
    auto v = Run("pki", &exitCode);
    ASSERT_EQ(exitCode, 0);
    // The level from LogLevelCore reaches the core unchanged.
    EXPECT_EQ(v["init1.level"], "3");
    const std::string text = ReadAll(log);
    EXPECT_NE(text.find("MgrcExt-core"), std::string::npos) << text;
    EXPECT_NE(text.find("Hash - OpenSSL"), std::string::npos) << text;
}

TEST_F(StartupTest, ExtensionsThatCannotBeRegisteredAreLoggedAndFailTheStart)
{
    const fs::path log = root / "core.log";
    std::ofstream(root / "config" / "Jex Sorvat" / "Sorvat.ini")
        << "[Global]\nLogFile=" << log.string() << "\n[Pkcs11]\nLogLevelCore=1\n";
    int exitCode = -1;
    // The exit code stays 0 because the driver reports the failed start as init1=1, and the later
    // release as uninit=0.
    auto v = Run("name-taken", &exitCode);
    ASSERT_EQ(exitCode, 0);
    EXPECT_EQ(v["init1"], "1");
    EXPECT_EQ(v["uninit"], "0");
    const std::string text = ReadAll(log);
    EXPECT_NE(text.find("OpenSSL extension registration failed"), std::string::npos) << text;
}

TEST_F(StartupTest, TerminateWithoutInitializeReturnsAtOnce)
{
    int exitCode = -1;
    auto v = Run("terminate-first", &exitCode);
    // EXPECT rather than ASSERT, so the reported values are checked even after a bad exit.
    EXPECT_EQ(exitCode, 0);
    EXPECT_EQ(v["terminated.monitor"], "0");
    EXPECT_EQ(v["terminated.channel"], "(nil)");
}
