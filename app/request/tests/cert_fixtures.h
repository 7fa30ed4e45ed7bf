// Certificates for the store and certificate tests, made at test time with
// the openssl command (an expired one with the library): a root, an
// intermediate and end-entity certificates with the extensions the request
// model reads, in a fresh platform root.
#pragma once

#include <gtest/gtest.h>

#include <openssl/pem.h>
#include <openssl/x509.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "platform/win_crypt32.h"

namespace reqtest {

namespace fs = std::filesystem;

// Reads the whole file as raw bytes; a missing file gives an empty string.
inline std::string ReadText(const fs::path& path)
{
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Converts the first PEM certificate in the text to DER; text that does not parse gives an empty
// vector.
inline std::vector<unsigned char> PemToDer(const std::string& pem)
{
    BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
    X509* cert = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr);
    BIO_free(bio);
    std::vector<unsigned char> der;
    if (!cert)
        return der;
    // With a null output pointer, i2d_X509 allocates the buffer itself, and OPENSSL_free releases
    // it after the copy.
    unsigned char* out = nullptr;
    const int length = i2d_X509(cert, &out);
    if (length > 0)
        der.assign(out, out + length);
    OPENSSL_free(out);
    X509_free(cert);
    return der;
}

// Builds every fixture in the constructor inside m_dir, which must exist and be writable. The
// commands need an openssl binary on the path and a POSIX shell, because Run uses cd, single
// quotes and /dev/null. Each certificate's extensions come from the section of ext.cnf named in
// its Issue call.
class CertFixtures {
public:
    explicit CertFixtures(const fs::path& dir) : m_dir(dir)
    {
        Write("ext.cnf", R"([req]
distinguished_name=dn
[dn]
[root]
basicConstraints=critical,CA:TRUE
keyUsage=critical,keyCertSign,cRLSign
subjectKeyIdentifier=hash
[ca]
basicConstraints=critical,CA:TRUE
keyUsage=critical,keyCertSign,cRLSign
subjectKeyIdentifier=hash
authorityKeyIdentifier=keyid
[ee]
basicConstraints=CA:FALSE
keyUsage=critical,digitalSignature,nonRepudiation
extendedKeyUsage=clientAuth,emailProtection
subjectKeyIdentifier=hash
authorityKeyIdentifier=keyid
subjectAltName=email:jan@example.cz,DNS:host.example.cz,otherName:1.3.6.1.4.1.311.20.2.3;UTF8:jan@corp.example,URI:http://x.example
certificatePolicies=1.3.158.58402913.0.0.0.1.2.2,1.3.158.58402913.1.1.7,2.999.5
1.3.6.1.5.5.7.1.3=DER:301F3008060604008E4601013013060604008E4601063009060704008E46010601
1.3.6.1.4.1.51871.4.3=DER:160951756F72656C2D3432
[enc]
keyUsage=critical,keyEncipherment
subjectKeyIdentifier=hash
authorityKeyIdentifier=keyid
certificatePolicies=1.3.158.58402913.1.1.7.1
[plain]
subjectKeyIdentifier=none
authorityKeyIdentifier=none
)");
        // The self-signed root must come first: the intermediate is signed with root.pem and
        // root.key, and the end-entity certificates are signed with the intermediate's files.
        Run("openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout root.key -out root.pem "
            "-subj '/C=CZ/O=Test Trust/CN=Test Root CA' -days 30 -config ext.cnf -extensions root "
            "-set_serial 1");
        Issue("ca", "root", "/C=CZ/O=Test Trust/CN=Test Issuing CA", "ca", "2", "ec");
        // The subject has a non-ASCII character and a serialNumber attribute; Issue passes -utf8
        // so the name is encoded as UTF-8.
        Issue("ee", "ca", "/C=CZ/O=Test Org/CN=Jan Novák/serialNumber=PNOCZ-1234 56", "ee", "0x0A01", "ec");
        // The only RSA key among the fixtures; all the others are P-256.
        Issue("enc", "ca", "/C=CZ/CN=Encryption Only", "enc", "0x80", "rsa");
        Issue("plain", "ca", "/O=Only Org", "plain", "5", "ec");
    }

    // PEM text of a certificate ("root", "ca", "ee", "enc", "plain").
    std::string Pem(const std::string& name) const { return ReadText(m_dir / (name + ".pem")); }
    // Empty when the PEM file is missing or does not parse.
    std::vector<unsigned char> Der(const std::string& name) const { return PemToDer(Pem(name)); }

    // An expired end-entity certificate issued by the intermediate.
    std::vector<unsigned char> ExpiredDer() const
    {
        // Builds by hand a certificate with no extensions, valid from three days ago until one day
        // ago and signed with the intermediate's key. X509_set_version(…, 2) marks it as version
        // 3. Return codes are not checked, so a missing intermediate key or certificate shows up
        // only as bad output.
        EVP_PKEY* caKey = LoadKey("ca.key");
        X509* ca = LoadCert("ca.pem");
        EVP_PKEY* key = EVP_EC_gen("P-256");
        X509* cert = X509_new();
        X509_set_version(cert, 2);
        ASN1_INTEGER_set(X509_get_serialNumber(cert), 77);
        X509_NAME* name = X509_NAME_new();
        X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8, reinterpret_cast<const unsigned char*>("Expired"), -1, -1,
                                   0);
        X509_set_subject_name(cert, name);
        X509_set_issuer_name(cert, X509_get_subject_name(ca));
        X509_gmtime_adj(X509_getm_notBefore(cert), -3 * 86400);
        X509_gmtime_adj(X509_getm_notAfter(cert), -86400);
        X509_set_pubkey(cert, key);
        X509_sign(cert, caKey, EVP_sha256());
        unsigned char* out = nullptr;
        const int length = i2d_X509(cert, &out);
        std::vector<unsigned char> der(out, out + (length > 0 ? length : 0));
        OPENSSL_free(out);
        X509_NAME_free(name);
        X509_free(cert);
        X509_free(ca);
        EVP_PKEY_free(key);
        EVP_PKEY_free(caKey);
        return der;
    }

    // Adds the certificate to the current user's store `store`; optionally
    // with a key-provider property.
    static void AddToStore(const wchar_t* store, const std::vector<unsigned char>& der,
                           const wchar_t* provider = nullptr, const wchar_t* container = nullptr, int type = 1,
                           int spec = 2)
    {
        // A fatal ASSERT in this void function returns from it at once, leaving the rest of the
        // setup undone.
        win::HCERTSTORE s =
            win::CertOpenStore(win::CERT_STORE_PROV_SYSTEM_W, 0, 0, win::CERT_SYSTEM_STORE_CURRENT_USER, store);
        ASSERT_NE(s, nullptr);
        win::PCCERT_CONTEXT added = nullptr;
        ASSERT_TRUE(win::CertAddEncodedCertificateToStore(s, win::X509_ASN_ENCODING, der.data(),
                                                          static_cast<win::DWORD>(der.size()),
                                                          win::CERT_STORE_ADD_REPLACE_EXISTING, &added));
        // When provider is given, container must be non-null, because it initialises a
        // std::wstring.
        if (provider) {
            // The names are held in locals because the structure's fields take non-const pointers;
            // they stay alive until the property call returns.
            std::wstring p = provider, c = container;
            win::CRYPT_KEY_PROV_INFO info{};
            info.pwszProvName = p.data();
            info.pwszContainerName = c.data();
            info.dwProvType = static_cast<win::DWORD>(type);
            info.dwKeySpec = static_cast<win::DWORD>(spec);
            ASSERT_TRUE(win::CertSetCertificateContextProperty(added, win::CERT_KEY_PROV_INFO_PROP_ID, 0, &info));
        }
        // The context returned by the add call is released only after its property has been set.
        win::CertFreeCertificateContext(added);
        win::CertCloseStore(s, 0);
    }

private:
    void Write(const std::string& name, const std::string& text) const
    {
        std::ofstream out(m_dir / name, std::ios::binary);
        out << text;
    }
    void Run(const std::string& command) const
    {
        // Runs in the fixture directory with all output discarded; a non-zero exit status is
        // reported as a fatal failure that names the command.
        const std::string full = "cd '" + m_dir.string() + "' && " + command + " >/dev/null 2>&1";
        ASSERT_EQ(std::system(full.c_str()), 0) << command;
    }
    // Writes <name>.key and <name>.csr, then signs the request with the issuer's PEM and key
    // files, giving a certificate valid for 20 days with the given serial and the extensions of
    // the given section.
    void Issue(const std::string& name, const std::string& issuer, const std::string& subject,
               const std::string& section, const std::string& serial, const std::string& keyKind) const
    {
        // Any key kind other than "rsa" gives a P-256 EC key.
        const std::string newkey =
            keyKind == "rsa" ? "-newkey rsa:2048" : "-newkey ec -pkeyopt ec_paramgen_curve:P-256";
        Run("openssl req -new -utf8 " + newkey + " -nodes -keyout " + name + ".key -out " + name + ".csr -subj '" +
            subject + "' -config ext.cnf");
        Run("openssl x509 -req -in " + name + ".csr -CA " + issuer + ".pem -CAkey " + issuer + ".key -out " + name +
            ".pem -days 20 -sha256 -extfile ext.cnf -extensions " + section + " -set_serial " + serial);
    }
    // Returns null when the key does not parse; the caller frees the key.
    EVP_PKEY* LoadKey(const std::string& name) const
    {
        const std::string pem = ReadText(m_dir / name);
        BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
        EVP_PKEY* key = PEM_read_bio_PrivateKey(bio, nullptr, nullptr, nullptr);
        BIO_free(bio);
        return key;
    }
    // Returns null when the certificate does not parse; the caller frees it.
    X509* LoadCert(const std::string& name) const
    {
        const std::string pem = ReadText(m_dir / name);
        BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
        X509* cert = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr);
        BIO_free(bio);
        return cert;
    }

    // Holds the config, keys, requests and certificates that the constructor writes.
    fs::path m_dir;
};

}  // namespace reqtest
