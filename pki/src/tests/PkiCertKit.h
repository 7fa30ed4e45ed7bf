// Certificates for the key, certificate and store tests, made in the test
// with OpenSSL: a CA, certificates it issues for any public key, with or
// without key identifiers, valid or expired.
#pragma once

#include <string>
#include <vector>

#include <openssl/pem.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include "pki/src/internal/Owners.h"

namespace PkiTest {

using DuzERA2Lib::ossl::X509Ptr;

// Times are seconds relative to now: by default valid from one hour ago for 30 days.
struct CertSpec {
    std::string cn = "Test";
    EVP_PKEY* key = nullptr;        // the subject's key (public half used)
    X509* issuer = nullptr;         // null: self-signed
    EVP_PKEY* issuerKey = nullptr;  // null: key
    bool ca = false;
    bool keyIds = true;  // subject and authority key identifiers
    long notBefore = -3600;
    long notAfter = 30L * 86400;
    long serial = 1;
    const EVP_MD* md = EVP_sha256();
    bool pss = false;  // the issuer signs with RSASSA-PSS
};

// The context names the issuer so that "keyid:always" can take the authority key identifier from
// the issuer's certificate.
inline void AddExt(X509* cert, X509* issuer, int nid, const char* value)
{
    X509V3_CTX ctx;
    X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
    X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
    X509_add_ext(cert, ext, -1);
    X509_EXTENSION_free(ext);
}

// Without an issuer the certificate names itself as issuer and is signed with its own key; version
// value 2 means X.509 v3.
inline X509Ptr MakeCert(const CertSpec& s)
{
    X509Ptr cert(X509_new());
    X509_set_version(cert.get(), 2);
    ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), s.serial);
    X509_NAME_add_entry_by_txt(X509_get_subject_name(cert.get()), "CN", MBSTRING_UTF8,
                               reinterpret_cast<const unsigned char*>(s.cn.c_str()), -1, -1, 0);
    // For a self-signed certificate the subject name is set before this copy, so issuer and
    // subject match.
    X509* issuer = s.issuer ? s.issuer : cert.get();
    X509_set_issuer_name(cert.get(), X509_get_subject_name(issuer));
    X509_gmtime_adj(X509_getm_notBefore(cert.get()), s.notBefore);
    X509_gmtime_adj(X509_getm_notAfter(cert.get()), s.notAfter);
    X509_set_pubkey(cert.get(), s.key);
    if (s.ca)
        AddExt(cert.get(), issuer, NID_basic_constraints, "critical,CA:TRUE");
    if (s.keyIds) {
        AddExt(cert.get(), issuer, NID_subject_key_identifier, "hash");
        AddExt(cert.get(), issuer, NID_authority_key_identifier, "keyid:always");
    }
    EVP_PKEY* signing = s.issuerKey ? s.issuerKey : s.key;
    if (!s.pss) {
        X509_sign(cert.get(), signing, s.md);
        return cert;
    }
    // The PSS path signs through a digest context; salt length -1 makes the salt as long as the
    // digest.
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    EVP_PKEY_CTX* pctx = nullptr;
    EVP_DigestSignInit(ctx, &pctx, s.md, nullptr, signing);
    EVP_PKEY_CTX_set_rsa_padding(pctx, RSA_PKCS1_PSS_PADDING);
    EVP_PKEY_CTX_set_rsa_pss_saltlen(pctx, -1);
    X509_sign_ctx(cert.get(), ctx);
    EVP_MD_CTX_free(ctx);
    return cert;
}

// The PEM text is copied out of the memory BIO before the BIO is freed.
inline std::string Pem(const X509* cert)
{
    BIO* bio = BIO_new(BIO_s_mem());
    PEM_write_bio_X509(bio, const_cast<X509*>(cert));
    char* data = nullptr;
    const long n = BIO_get_mem_data(bio, &data);
    std::string out(data, static_cast<std::size_t>(n));
    BIO_free(bio);
    return out;
}

// With der null, i2d_X509 allocates the buffer; it is freed after the bytes are copied.
inline std::vector<unsigned char> Der(const X509* cert)
{
    unsigned char* der = nullptr;
    const int n = i2d_X509(cert, &der);
    std::vector<unsigned char> out(der, der + n);
    OPENSSL_free(der);
    return out;
}

// Returns null when the bytes do not parse as a certificate.
inline X509Ptr FromDer(const std::vector<unsigned char>& der)
{
    const unsigned char* p = der.data();
    return X509Ptr(d2i_X509(nullptr, &p, static_cast<long>(der.size())));
}

}  // namespace PkiTest
