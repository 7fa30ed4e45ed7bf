// Keys and certificates made at test time for the core-object and trusted-CA
// store tests (nothing is kept on disk).
#pragma once

#include <openssl/bn.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

namespace storecore_test {

struct PkeyFree {
    void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
};
struct X509Free {
    void operator()(X509* p) const { X509_free(p); }
};
using Pkey = std::unique_ptr<EVP_PKEY, PkeyFree>;
using Cert = std::unique_ptr<X509, X509Free>;

inline Pkey RsaKey(unsigned bits = 2048)
{
    Pkey key(EVP_RSA_gen(bits));
    if (!key)
        throw std::runtime_error("RSA key generation failed");
    return key;
}

inline Pkey EcKey(const char* curve = "P-384")
{
    Pkey key(EVP_EC_gen(curve));
    if (!key)
        throw std::runtime_error("EC key generation failed");
    return key;
}

// A public RSA key whose modulus is random (not a real key): enough for a
// certificate's subject key when only its size matters.
inline Pkey FakeRsaPublicKey(unsigned bits)
{
    BIGNUM* n = BN_new();
    BIGNUM* e = BN_new();
    BN_rand(n, static_cast<int>(bits), BN_RAND_TOP_ONE, BN_RAND_BOTTOM_ODD);
    BN_set_word(e, 65537);
    RSA* rsa = RSA_new();
    RSA_set0_key(rsa, n, e, nullptr);
    Pkey key(EVP_PKEY_new());
    EVP_PKEY_assign_RSA(key.get(), rsa);
    return key;
}

struct CertSpec {
    std::string commonName = "Test CA";        // empty: no common name at all
    std::string notAfter = "20301231235959Z";  // 13 characters UTCTime, 15 GeneralizedTime
    bool ca = true;
    long serial = 1;
};

// Certificate for `subjectKey`, signed by `signer` (self-signed when the same).
inline Cert MakeCert(EVP_PKEY* subjectKey, EVP_PKEY* signer, const CertSpec& spec = {})
{
    Cert cert(X509_new());
    X509_set_version(cert.get(), 2);
    ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), spec.serial);
    X509_NAME* name = X509_get_subject_name(cert.get());
    X509_NAME_add_entry_by_txt(name, "O", MBSTRING_UTF8, reinterpret_cast<const unsigned char*>("Jex Test"), -1, -1, 0);
    if (!spec.commonName.empty())
        // A plain UTF8String, so that no length rule of the name table applies.
        X509_NAME_add_entry_by_NID(name, NID_commonName, V_ASN1_UTF8STRING,
                                   reinterpret_cast<const unsigned char*>(spec.commonName.data()),
                                   static_cast<int>(spec.commonName.size()), -1, 0);
    X509_set_issuer_name(cert.get(), name);
    X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600);
    ASN1_TIME* notAfter = X509_getm_notAfter(cert.get());
    if (spec.notAfter.size() == 13)
        ASN1_UTCTIME_set_string(notAfter, spec.notAfter.c_str());
    else
        ASN1_GENERALIZEDTIME_set_string(notAfter, spec.notAfter.c_str());
    X509_set_pubkey(cert.get(), subjectKey);
    if (spec.ca) {
        X509V3_CTX ctx;
        X509V3_set_ctx_nodb(&ctx);
        X509V3_set_ctx(&ctx, cert.get(), cert.get(), nullptr, nullptr, 0);
        X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, NID_basic_constraints, "critical,CA:TRUE");
        X509_add_ext(cert.get(), ext, -1);
        X509_EXTENSION_free(ext);
    }
    if (X509_sign(cert.get(), signer, EVP_sha256()) <= 0)
        throw std::runtime_error("certificate signing failed");
    return cert;
}

inline std::vector<unsigned char> Der(X509* cert)
{
    unsigned char* p = nullptr;
    const int n = i2d_X509(cert, &p);
    std::vector<unsigned char> out(p, p + n);
    OPENSSL_free(p);
    return out;
}

inline std::string Pem(X509* cert)
{
    BIO* bio = BIO_new(BIO_s_mem());
    PEM_write_bio_X509(bio, cert);
    char* data = nullptr;
    const long n = BIO_get_mem_data(bio, &data);
    std::string out(data, static_cast<std::size_t>(n));
    BIO_free(bio);
    return out;
}

inline std::vector<unsigned char> Sha1(const std::vector<unsigned char>& data)
{
    std::vector<unsigned char> out(20);
    unsigned int n = 0;
    EVP_Digest(data.data(), data.size(), out.data(), &n, EVP_sha1(), nullptr);
    return out;
}

}  // namespace storecore_test
