/*
 * Builds small self-signed certificates with OpenSSL and reads certificate contexts back through
 * the crypt32 layer: their thumbprint, common name and friendly name. Every certificate is signed
 * by one P-256 key that is made once per process, so making many certificates stays cheap. List
 * walks a current-user system store and keys the result by common name. Add turns a new
 * certificate into a context, gives it a friendly name and adds it to the store only as new.
 */
#include "platform/tests/store_test_support.h"

#include <mutex>

#include <openssl/evp.h>
#include <openssl/x509.h>

namespace store_test {

using namespace win;

namespace {

EVP_PKEY* SharedKey()
{
    // call_once makes the key on first use, so threads that build certificates at the same time
    // share one key; it is kept for the life of the process.
    static std::once_flag once;
    static EVP_PKEY* key = nullptr;
    std::call_once(once, [] { key = EVP_EC_gen("P-256"); });
    return key;
}

}  // namespace

Bytes MakeCertificate(const std::string& cn)
{
    X509* x = X509_new();
    X509_set_version(x, 2);
    // All certificates share serial 7 and the key, so they differ only by subject and validity
    // times.
    ASN1_INTEGER_set(X509_get_serialNumber(x), 7);
    X509_NAME* name = X509_get_subject_name(x);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8, reinterpret_cast<const unsigned char*>(cn.c_str()), -1, -1,
                               0);
    X509_set_issuer_name(x, name);
    // Valid from 60 seconds before now to 86400 seconds (one day) after.
    X509_gmtime_adj(X509_getm_notBefore(x), -60);
    X509_gmtime_adj(X509_getm_notAfter(x), 86400);
    X509_set_pubkey(x, SharedKey());
    X509_sign(x, SharedKey(), EVP_sha256());
    unsigned char* der = nullptr;
    // With a null output pointer i2d_X509 allocates the buffer itself; n bytes are copied out
    // before it is freed.
    const int n = i2d_X509(x, &der);
    Bytes out(der, der + n);
    OPENSSL_free(der);
    X509_free(x);
    return out;
}

std::string Thumbprint(PCCERT_CONTEXT c)
{
    // SHA-1 gives 20 bytes, so 40 hex characters, high nibble first: 0xA5 becomes "a5".
    BYTE hash[20];
    DWORD size = sizeof hash;
    if (!CertGetCertificateContextProperty(c, CERT_SHA1_HASH_PROP_ID, hash, &size))
        return {};
    std::string hex;
    for (BYTE b : hash) {
        static const char digits[] = "0123456789abcdef";
        hex += digits[b >> 4];
        hex += digits[b & 15];
    }
    return hex;
}

std::string CommonName(PCCERT_CONTEXT c)
{
    const unsigned char* p = c->pbCertEncoded;
    X509* x = d2i_X509(nullptr, &p, c->cbCertEncoded);
    std::string cn;
    if (x) {
        char buf[256] = {};
        if (X509_NAME_get_text_by_NID(X509_get_subject_name(x), NID_commonName, buf, sizeof buf) > 0)
            cn = buf;
        X509_free(x);
    }
    return cn;
}

std::string FriendlyName(PCCERT_CONTEXT c)
{
    DWORD size = 0;
    if (!CertGetCertificateContextProperty(c, CERT_FRIENDLY_NAME_PROP_ID, nullptr, &size))
        return "<none>";
    std::string text(size, '\0');
    if (!CertGetCertificateContextProperty(c, CERT_FRIENDLY_NAME_PROP_ID, text.data(), &size))
        return "<none>";
    // The bytes come back exactly as SetFriendlyName stored them, with no wide-character
    // conversion.
    text.resize(size);
    return text;
}

bool SetFriendlyName(PCCERT_CONTEXT c, const std::string& text)
{
    // The blob borrows text's buffer for the call; no terminator is stored.
    CRYPT_DATA_BLOB blob{static_cast<DWORD>(text.size()), reinterpret_cast<BYTE*>(const_cast<char*>(text.data()))};
    return CertSetCertificateContextProperty(c, CERT_FRIENDLY_NAME_PROP_ID, 0, &blob) != FALSE;
}

HCERTSTORE OpenStore(const wchar_t* name, DWORD flags)
{
    return CertOpenStore(CERT_STORE_PROV_SYSTEM_W, 0, 0, CERT_SYSTEM_STORE_CURRENT_USER | flags, name);
}

Listing List(HCERTSTORE store)
{
    Listing out;
    PCCERT_CONTEXT c = nullptr;
    // Each call releases the context passed in, so only one is held at a time until null ends the
    // walk.
    while ((c = CertEnumCertificatesInStore(store, c)) != nullptr) {
        const std::string cn = CommonName(c);
        out.order.push_back(cn);
        // A repeated common name keeps its first friendly name in entries and is recorded in
        // duplicates; order lists every certificate.
        if (!out.entries.emplace(cn, FriendlyName(c)).second)
            out.duplicates.push_back(cn);
    }
    return out;
}

PCCERT_CONTEXT Add(HCERTSTORE store, const std::string& cn, const std::string& friendly)
{
    const Bytes der = MakeCertificate(cn);
    PCCERT_CONTEXT made = CertCreateCertificateContext(X509_ASN_ENCODING, der.data(), static_cast<DWORD>(der.size()));
    if (!made)
        return nullptr;
    PCCERT_CONTEXT added = nullptr;
    // If the name cannot be set, nothing is added and null is returned; an add that fails also
    // leaves null.
    if (SetFriendlyName(made, friendly))
        CertAddCertificateContextToStore(store, made, CERT_STORE_ADD_NEW, &added);
    // The caller owns the store's context in added; only the local one is released.
    CertFreeCertificateContext(made);
    return added;
}

}  // namespace store_test
