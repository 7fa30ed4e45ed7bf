// A small test PKI made with the openssl command at test time (no shell, the
// command gets an argument vector): an RSA root, an EC sub-CA under it, leaf
// certificates, keys in PEM/DER/encrypted PEM, PKCS#12 files with modern and
// legacy ciphers. Certificates follow OpenSSL 3's strict rules (both key
// identifiers, critical CA basicConstraints, keyUsage) unless said otherwise.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include <fcntl.h>
#include <ftw.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include "trace/lib_jex_bt.h"

extern char** environ;

namespace jexpki {

inline int RemoveEntry(const char* path, const struct stat*, int, struct FTW*)
{
    return ::remove(path);
}

class TmpDir {
public:
    TmpDir()
    {
        char tmpl[] = "/tmp/jex_ossl3_XXXXXX";
        const char* dir = mkdtemp(tmpl);
        path_ = dir ? dir : "";
    }
    ~TmpDir()
    {
        if (!path_.empty())
            nftw(path_.c_str(), RemoveEntry, 16, FTW_DEPTH | FTW_PHYS);
    }
    TmpDir(const TmpDir&) = delete;
    TmpDir& operator=(const TmpDir&) = delete;
    const std::string& Path() const { return path_; }
    std::string File(const std::string& name) const { return path_ + "/" + name; }

private:
    std::string path_;
};

inline std::string ReadFile(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

inline void WriteFile(const std::string& path, const std::string& bytes)
{
    std::ofstream(path, std::ios::binary) << bytes;
}

// Runs openssl with the arguments in dir; stdout goes to *out when given.
// Returns the exit status (-1 when it could not run).
inline int Openssl(const TmpDir& dir, const std::vector<std::string>& args, std::string* out = nullptr)
{
    std::vector<std::string> all{"openssl"};
    all.insert(all.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& a : all)
        argv.push_back(a.data());
    argv.push_back(nullptr);
    const std::string outFile = dir.File("cmd.out");
    const std::string errFile = dir.File("cmd.err");
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 1, outFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_addopen(&fa, 2, errFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    pid_t pid = 0;
    int rc = posix_spawnp(&pid, "openssl", &fa, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    if (rc != 0)
        return -1;
    int status = 0;
    if (waitpid(pid, &status, 0) != pid || !WIFEXITED(status))
        return -1;
    if (out)
        *out = ReadFile(outFile);
    return WEXITSTATUS(status);
}

inline X509* LoadCert(const std::string& path)
{
    BIO* bio = BIO_new_file(path.c_str(), "rb");
    if (!bio)
        return nullptr;
    X509* cert = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr);
    BIO_free(bio);
    return cert;
}

inline EVP_PKEY* LoadKey(const std::string& path)
{
    BIO* bio = BIO_new_file(path.c_str(), "rb");
    if (!bio)
        return nullptr;
    EVP_PKEY* key = PEM_read_bio_PrivateKey(bio, nullptr, nullptr, nullptr);
    BIO_free(bio);
    return key;
}

// OpenSSL's error queue as the trace's error source 1, so that tests can
// read what the library moved from the queue into the trace.
inline int CollectError(const char* str, size_t len, void* u)
{
    static_cast<std::string*>(u)->append(str, len);
    return 1;
}
inline char* OpensslErrorText(const char* indent)
{
    std::string text;
    ERR_print_errors_cb(CollectError, &text);
    std::string out;
    for (size_t pos = 0; pos < text.size();) {
        size_t end = text.find('\n', pos);
        if (end == std::string::npos)
            end = text.size();
        out += std::string(indent ? indent : "") + text.substr(pos, end - pos) + "\n";
        pos = end + 1;
    }
    return strdup(out.c_str());
}
inline void RegisterOpensslSource()
{
    jex_bt_register_source(1, "OpenSSL", OpensslErrorText, nullptr);
}

constexpr const char* kPassword = "tajne-heslo";

// The PKI, made once for the test program.
class Pki {
public:
    static const Pki& Get()
    {
        static Pki pki;
        return pki;
    }
    bool Ok() const { return ok_; }
    const std::string& Error() const { return error_; }
    std::string File(const std::string& name) const { return dir_.File(name); }
    const TmpDir& Dir() const { return dir_; }

private:
    Pki() { ok_ = Build(); }

    bool Run(const std::vector<std::string>& args)
    {
        if (Openssl(dir_, args) == 0)
            return true;
        error_ = "openssl";
        for (auto& a : args)
            error_ += " " + a;
        error_ += ": " + ReadFile(dir_.File("cmd.err"));
        return false;
    }

    bool Build()
    {
        WriteFile(File("pki.cnf"),
                  "[req]\n"
                  "distinguished_name = dn\n"
                  "prompt = no\n"
                  "[dn]\n"
                  "[v3_ca]\n"
                  "basicConstraints = critical,CA:TRUE\n"
                  "keyUsage = critical,keyCertSign,cRLSign\n"
                  "subjectKeyIdentifier = hash\n"
                  "authorityKeyIdentifier = keyid:always\n"
                  "[v3_leaf]\n"
                  "basicConstraints = critical,CA:FALSE\n"
                  "keyUsage = critical,digitalSignature\n"
                  "subjectKeyIdentifier = hash\n"
                  "authorityKeyIdentifier = keyid:always\n"
                  "subjectAltName = otherName:1.3.6.1.4.1.51871.4.6;UTF8:U1,email:leaf@example.cz\n"
                  "[v3_serial]\n"
                  "basicConstraints = critical,CA:FALSE\n"
                  "keyUsage = critical,digitalSignature\n"
                  "subjectKeyIdentifier = hash\n"
                  "authorityKeyIdentifier = keyid:always\n"
                  "[v3_noakid]\n"
                  "basicConstraints = critical,CA:FALSE\n"
                  "keyUsage = critical,digitalSignature\n"
                  "subjectKeyIdentifier = hash\n"
                  "authorityKeyIdentifier = none\n"
                  "[v3_req]\n"
                  "subjectAltName = DNS:www.example.cz\n"
                  "basicConstraints = CA:FALSE\n");
        // A request whose subject and attributes come from the configuration
        // (the command adds no attributes to a subject given with -subj).
        WriteFile(File("attr.cnf"),
                  "[req]\n"
                  "distinguished_name = dn\n"
                  "prompt = no\n"
                  "attributes = attrs\n"
                  "req_extensions = v3_req\n"
                  "[dn]\n"
                  "CN = Attr\n"
                  "[attrs]\n"
                  "challengePassword = heslo123\n"
                  "[v3_req]\n"
                  "subjectAltName = DNS:www.example.cz\n"
                  "basicConstraints = CA:FALSE\n");
        const std::string cnf = File("pki.cnf");
        return
            // RSA root, 30 days.
            Run({"genpkey", "-algorithm", "RSA", "-pkeyopt", "rsa_keygen_bits:2048", "-out", File("root.key")}) &&
            Run({"req", "-x509", "-new", "-key", File("root.key"), "-subj", "/O=Jex/CN=Jex Test Root", "-days", "30",
                 "-sha256", "-config", cnf, "-extensions", "v3_ca", "-set_serial", "1", "-out", File("root.pem")}) &&
            // EC sub-CA under the RSA root, 20 days.
            Run({"genpkey", "-algorithm", "EC", "-pkeyopt", "ec_paramgen_curve:P-256", "-out", File("sub.key")}) &&
            Run({"req", "-new", "-key", File("sub.key"), "-subj", "/O=Jex/CN=Jex Test Sub CA", "-config", cnf,
                 "-out", File("sub.csr")}) &&
            Run({"x509", "-req", "-in", File("sub.csr"), "-CA", File("root.pem"), "-CAkey", File("root.key"),
                 "-set_serial", "2", "-days", "20", "-sha256", "-extfile", cnf, "-extensions", "v3_ca", "-out",
                 File("sub.pem")}) &&
            // RSA leaf with the Jex user ID in its subjectAltName, 10 days.
            Run({"genpkey", "-algorithm", "RSA", "-pkeyopt", "rsa_keygen_bits:2048", "-out", File("leaf.key")}) &&
            Run({"req", "-new", "-key", File("leaf.key"), "-subj", "/C=CZ/O=Jex/CN=Leaf", "-config", cnf,
                 "-reqexts", "v3_req", "-out", File("leaf.csr")}) &&
            Run({"x509", "-req", "-in", File("leaf.csr"), "-CA", File("sub.pem"), "-CAkey", File("sub.key"),
                 "-set_serial", "3", "-days", "10", "-sha256", "-extfile", cnf, "-extensions", "v3_leaf", "-out",
                 File("leaf.pem")}) &&
            // Leaf whose user ID is in the subject serialNumber.
            Run({"req", "-new", "-key", File("leaf.key"), "-subj", "/CN=Serial/serialNumber=JEX - 123", "-config",
                 cnf, "-out", File("serial.csr")}) &&
            Run({"x509", "-req", "-in", File("serial.csr"), "-CA", File("sub.pem"), "-CAkey", File("sub.key"),
                 "-set_serial", "4", "-days", "10", "-sha256", "-extfile", cnf, "-extensions", "v3_serial", "-out",
                 File("serial.pem")}) &&
            // Leaf without authorityKeyIdentifier: not strict-compliant.
            Run({"x509", "-req", "-in", File("leaf.csr"), "-CA", File("sub.pem"), "-CAkey", File("sub.key"),
                 "-set_serial", "5", "-days", "10", "-sha256", "-extfile", cnf, "-extensions", "v3_noakid", "-out",
                 File("noakid.pem")}) &&
            Run({"req", "-new", "-key", File("leaf.key"), "-config", File("attr.cnf"), "-out", File("attr.csr")}) &&
            // EC and RSA-PSS requests.
            Run({"req", "-new", "-key", File("sub.key"), "-subj", "/CN=EC request", "-config", cnf, "-out",
                 File("ec.csr")}) &&
            Run({"genpkey", "-algorithm", "RSA-PSS", "-pkeyopt", "rsa_keygen_bits:2048", "-out", File("pss.key")}) &&
            Run({"req", "-new", "-key", File("pss.key"), "-subj", "/CN=PSS request", "-config", cnf, "-out",
                 File("pss.csr")}) &&
            // Other forms of the leaf and its key.
            Run({"x509", "-in", File("leaf.pem"), "-outform", "DER", "-out", File("leaf.der")}) &&
            Run({"pkey", "-in", File("leaf.key"), "-outform", "DER", "-out", File("leaf_key.der")}) &&
            Run({"pkey", "-in", File("leaf.key"), "-aes256", "-passout", std::string("pass:") + kPassword, "-out",
                 File("leaf_enc.key")}) &&
            Run({"pkcs12", "-export", "-in", File("leaf.pem"), "-inkey", File("leaf.key"), "-certfile",
                 File("sub.pem"), "-passout", std::string("pass:") + kPassword, "-out", File("leaf.p12")}) &&
            Run({"pkcs12", "-export", "-legacy", "-in", File("leaf.pem"), "-inkey", File("leaf.key"), "-passout",
                 std::string("pass:") + kPassword, "-out", File("leaf_legacy.p12")}) &&
            // Traditional (OpenSSL's own header) encrypted PEM, a PKCS#12 file
            // with the certificate alone, and the request in DER.
            Run({"rsa", "-in", File("leaf.key"), "-aes256", "-traditional", "-passout",
                 std::string("pass:") + kPassword, "-out", File("leaf_trad.key")}) &&
            Run({"pkcs12", "-export", "-nokeys", "-in", File("leaf.pem"), "-passout",
                 std::string("pass:") + kPassword, "-out", File("certonly.p12")}) &&
            Run({"req", "-in", File("leaf.csr"), "-outform", "DER", "-out", File("leaf.csr.der")}) &&
            Run({"crl2pkcs7", "-nocrl", "-certfile", File("leaf.pem"), "-certfile", File("sub.pem"), "-out",
                 File("chain.p7b")}) &&
            Run({"crl2pkcs7", "-nocrl", "-certfile", File("leaf.pem"), "-outform", "DER", "-out",
                 File("leaf.p7b.der")});
    }

    TmpDir dir_;
    bool ok_ = false;
    std::string error_;
};

#define JEX_REQUIRE_PKI()                                                    \
    do {                                                                     \
        ASSERT_TRUE(::jexpki::Pki::Get().Ok()) << ::jexpki::Pki::Get().Error(); \
    } while (0)

}  // namespace jexpki
