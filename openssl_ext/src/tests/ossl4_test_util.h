// Helpers of the PKCS#7, CMS, time-stamp and signature-policy tests: the
// openssl command run without a shell, files, and a small PKI made at test
// time (root CA, signer, time-stamping authority, an unrelated root).
#pragma once

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include "trace/lib_jex_bt.h"

namespace ossl4test {

using Bytes = std::vector<unsigned char>;

// Runs "openssl args..." directly (no shell). stdout goes to outFile when
// given, else nowhere; stderr to errFile when given. Returns the exit code.
inline int Openssl(const std::vector<std::string>& args, const std::string& outFile = "",
                   const std::string& errFile = "")
{
    std::vector<char*> argv;
    std::string prog = "openssl";
    argv.push_back(prog.data());
    std::vector<std::string> copy = args;
    for (std::string& a : copy)
        argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_t pid = fork();
    if (pid < 0)
        return -1;
    if (pid == 0) {
        int out = open(outFile.empty() ? "/dev/null" : outFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        int err = open(errFile.empty() ? "/dev/null" : errFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        if (out >= 0)
            dup2(out, 1);
        if (err >= 0)
            dup2(err, 2);
        execvp("openssl", argv.data());
        _exit(127);
    }
    int status = 0;
    if (waitpid(pid, &status, 0) < 0)
        return -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

inline Bytes ReadFile(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

inline std::string ReadText(const std::string& path)
{
    Bytes b = ReadFile(path);
    return std::string(b.begin(), b.end());
}

inline void WriteFile(const std::string& path, const Bytes& bytes)
{
    std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()),
                                                static_cast<std::streamsize>(bytes.size()));
}

inline void WriteFile(const std::string& path, const std::string& text)
{
    std::ofstream(path, std::ios::binary) << text;
}

inline Bytes MemBytes(BIO* bio)
{
    char* data = nullptr;
    long len = BIO_get_mem_data(bio, &data);
    return len > 0 ? Bytes(data, data + len) : Bytes();
}

inline std::string Hex(const Bytes& b)
{
    static const char* digits = "0123456789ABCDEF";
    std::string s;
    for (unsigned char c : b) {
        s.push_back(digits[c >> 4]);
        s.push_back(digits[c & 15]);
    }
    return s;
}

inline Bytes Sha256(const Bytes& data)
{
    Bytes out(32);
    unsigned int len = 0;
    EVP_Digest(data.data(), data.size(), out.data(), &len, EVP_sha256(), nullptr);
    return out;
}

// DER of one OpenSSL value.
template <class T>
Bytes Der(int (*i2d)(const T*, unsigned char**), const T* value)
{
    unsigned char* der = nullptr;
    int len = i2d(value, &der);
    Bytes out;
    if (len > 0)
        out.assign(der, der + len);
    OPENSSL_free(der);
    return out;
}

class TempDir {
public:
    TempDir()
    {
        char tmpl[] = "/tmp/jex_ossl4_XXXXXX";
        char* dir = mkdtemp(tmpl);
        path_ = dir ? dir : "";
    }
    ~TempDir()
    {
        std::error_code ec;
        if (!path_.empty())
            std::filesystem::remove_all(path_, ec);
    }
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    std::string File(const std::string& name) const { return path_ + "/" + name; }
    const std::string& Path() const { return path_; }

private:
    std::string path_;
};

inline X509* LoadCert(const std::string& path)
{
    BIO* bio = BIO_new_file(path.c_str(), "r");
    X509* cert = bio ? PEM_read_bio_X509(bio, nullptr, nullptr, nullptr) : nullptr;
    BIO_free(bio);
    return cert;
}

inline EVP_PKEY* LoadKey(const std::string& path)
{
    BIO* bio = BIO_new_file(path.c_str(), "r");
    EVP_PKEY* key = bio ? PEM_read_bio_PrivateKey(bio, nullptr, nullptr, nullptr) : nullptr;
    BIO_free(bio);
    return key;
}

// Root CA, a signer (serial 0x1001) and a time-stamping authority under it,
// and an unrelated root; extensions as strict verification wants them.
// Made once per test program.
class Pki {
public:
    static const Pki& Get()
    {
        static Pki pki;
        return pki;
    }
    bool Ok() const { return ok_; }
    std::string File(const std::string& name) const { return dir_.File(name); }
    const TempDir& Dir() const { return dir_; }

private:
    Pki()
    {
        WriteFile(File("pki.cnf"),
                  "[req]\ndistinguished_name = dn\nprompt = no\n[dn]\nCN = unused\n"
                  "[v3_ca]\nbasicConstraints = critical,CA:true\nkeyUsage = critical,keyCertSign,cRLSign\n"
                  "subjectKeyIdentifier = hash\nauthorityKeyIdentifier = keyid:always\n"
                  "[v3_leaf]\nbasicConstraints = CA:false\n"
                  "keyUsage = critical,digitalSignature,nonRepudiation,keyEncipherment\n"
                  "extendedKeyUsage = emailProtection\nsubjectKeyIdentifier = hash\n"
                  "authorityKeyIdentifier = keyid\n"
                  "[v3_tsa]\nbasicConstraints = CA:false\nkeyUsage = critical,digitalSignature,nonRepudiation\n"
                  "extendedKeyUsage = critical,timeStamping\nsubjectKeyIdentifier = hash\n"
                  "authorityKeyIdentifier = keyid\n");
        // EC keys are quick to make; the signer has RSA, which PKCS#7
        // enveloping needs.
        ok_ = Root("ca", "/CN=Jex Test Root CA") && Root("other", "/CN=Jex Other Root CA") &&
              Leaf("signer", "/CN=Jex Test Signer", "0x1001", "v3_leaf", {"-newkey", "rsa:2048"}) &&
              Leaf("tsa", "/CN=Jex Test TSA", "0x2002", "v3_tsa", kEcKey);
    }
    bool Root(const std::string& name, const std::string& subject)
    {
        std::vector<std::string> args = {"req", "-x509", "-nodes", "-keyout", File(name + ".key"), "-out",
                                         File(name + ".pem"), "-days", "30", "-subj", subject, "-config",
                                         File("pki.cnf"), "-extensions", "v3_ca"};
        args.insert(args.end(), kEcKey.begin(), kEcKey.end());
        return Openssl(args) == 0;
    }
    bool Leaf(const std::string& name, const std::string& subject, const std::string& serial, const std::string& ext,
              const std::vector<std::string>& keySpec)
    {
        std::vector<std::string> req = {"req", "-new", "-nodes", "-keyout", File(name + ".key"), "-out",
                                        File(name + ".csr"), "-subj", subject, "-config", File("pki.cnf")};
        req.insert(req.end(), keySpec.begin(), keySpec.end());
        return Openssl(req) == 0 &&
               Openssl({"x509", "-req", "-in", File(name + ".csr"), "-CA", File("ca.pem"), "-CAkey", File("ca.key"),
                        "-set_serial", serial, "-days", "30", "-out", File(name + ".pem"), "-extfile",
                        File("pki.cnf"), "-extensions", ext}) == 0;
    }

    const std::vector<std::string> kEcKey = {"-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256"};
    TempDir dir_;
    bool ok_ = false;
};

using X509Ptr = std::unique_ptr<X509, decltype(&X509_free)>;
using KeyPtr = std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)>;
using BioPtr = std::unique_ptr<BIO, decltype(&BIO_free)>;

inline X509Ptr Cert(const std::string& name)
{
    return X509Ptr(LoadCert(Pki::Get().File(name + ".pem")), X509_free);
}
inline KeyPtr Key(const std::string& name)
{
    return KeyPtr(LoadKey(Pki::Get().File(name + ".key")), EVP_PKEY_free);
}
inline BioPtr MemBio(const Bytes& b)
{
    static const unsigned char empty = 0;
    return BioPtr(BIO_new_mem_buf(b.empty() ? &empty : b.data(), static_cast<int>(b.size())), BIO_free);
}
inline BioPtr NewMemBio()
{
    return BioPtr(BIO_new(BIO_s_mem()), BIO_free);
}

// The OpenSSL error queue as the trace's error source 1.
inline char* OpensslErrorText(const char*)
{
    BIO* mem = BIO_new(BIO_s_mem());
    ERR_print_errors(mem);
    char* data = nullptr;
    long len = BIO_get_mem_data(mem, &data);
    char* text = static_cast<char*>(std::malloc(static_cast<size_t>(len) + 1));
    if (text) {
        if (len > 0)
            std::memcpy(text, data, static_cast<size_t>(len));
        text[len > 0 ? len : 0] = '\0';
    }
    BIO_free(mem);
    return text;
}

// Collects the trace text of the calls made while it lives.
class Trace {
public:
    Trace()
    {
        jex_bt_init(nullptr, nullptr, nullptr, 1);
        jex_bt_register_source(1, "OpenSSL", OpensslErrorText, nullptr);
    }
    ~Trace() { jex_bt_done(); }
    std::string Text() const
    {
        char* t = jex_bt_text();
        std::string s = t ? t : "";
        std::free(t);
        return s;
    }
};

// DER element builder for spliced fixtures.
inline Bytes Tlv(unsigned char tag, const Bytes& contents)
{
    Bytes out{tag};
    size_t n = contents.size();
    if (n < 0x80) {
        out.push_back(static_cast<unsigned char>(n));
    } else {
        Bytes len;
        for (size_t v = n; v; v >>= 8)
            len.insert(len.begin(), static_cast<unsigned char>(v & 0xFF));
        out.push_back(static_cast<unsigned char>(0x80 | len.size()));
        out.insert(out.end(), len.begin(), len.end());
    }
    out.insert(out.end(), contents.begin(), contents.end());
    return out;
}

inline Bytes Cat(std::initializer_list<Bytes> parts)
{
    Bytes out;
    for (const Bytes& p : parts)
        out.insert(out.end(), p.begin(), p.end());
    return out;
}

}  // namespace ossl4test
