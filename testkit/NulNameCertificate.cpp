/*
 * Builds the certificate with zero bytes in its names entirely through the OpenSSL API: a fresh
 * P-256 key, a subject of four UTF-8 entries, and a subjectAltName of three IA5String names set
 * with explicit lengths plus one IPv4 address. The certificate is self-issued, with the subject
 * also as issuer, and signed with its own key. Each helper reports failure with false or null;
 * MakeNulNameCertificate then returns null while its owners free what was made.
 */
#include "testkit/NulNameCertificate.h"

#include <arpa/inet.h>

#include "testkit/KitOsslPtr.h"

namespace JexTestKit {

namespace {

// The explicit length from value.size() keeps every byte after a zero byte; loc -1 and set 0
// append the entry as a new RDN at the end.
bool AddEntry(X509_NAME* name, const char* field, const std::string& value)
{
    return X509_NAME_add_entry_by_txt(name, field, MBSTRING_UTF8, reinterpret_cast<const unsigned char*>(value.data()),
                                      static_cast<int>(value.size()), -1, 0) == 1;
}

// An IA5String name of the kind with the value's full length.
bool AddIa5(GENERAL_NAMES* names, int kind, const std::string& value)
{
    GeneralNamePtr gen(GENERAL_NAME_new());
    Asn1StringPtr text(ASN1_IA5STRING_new());
    // Setting with the full size copies the zero byte and everything after it, where a length of
    // -1 would stop at the zero.
    if (!gen || !text || ASN1_STRING_set(text.get(), value.data(), static_cast<int>(value.size())) != 1)
        return false;
    // set0 hands the string over to the general name, hence the release; if the push then fails,
    // gen still owns it and frees both.
    GENERAL_NAME_set0_value(gen.get(), kind, text.release());
    if (!sk_GENERAL_NAME_push(names, gen.get()))
        return false;
    // Only after a successful push does the stack own the name.
    gen.release();
    return true;
}

bool AddIp(GENERAL_NAMES* names, const std::string& text)
{
    unsigned char bytes[4];
    GeneralNamePtr gen(GENERAL_NAME_new());
    Asn1StringPtr octets(ASN1_OCTET_STRING_new());
    // inet_pton yields the four bytes of a dotted IPv4 address in network order; any other text
    // fails.
    if (!gen || !octets || inet_pton(AF_INET, text.c_str(), bytes) != 1 ||
        ASN1_OCTET_STRING_set(octets.get(), bytes, sizeof bytes) != 1)
        return false;
    GENERAL_NAME_set0_value(gen.get(), GEN_IPADD, octets.release());
    if (!sk_GENERAL_NAME_push(names, gen.get()))
        return false;
    gen.release();
    return true;
}

PkeyPtr NewEcKey()
{
    PkeyCtxPtr ctx(EVP_PKEY_CTX_new_from_name(nullptr, "EC", nullptr));
    EVP_PKEY* key = nullptr;
    // EVP_PKEY_keygen stores a new key only on success, and the returned owner frees it.
    if (!ctx || EVP_PKEY_keygen_init(ctx.get()) != 1 || EVP_PKEY_CTX_set_group_name(ctx.get(), "P-256") != 1 ||
        EVP_PKEY_keygen(ctx.get(), &key) != 1)
        return nullptr;
    return PkeyPtr(key);
}

}  // namespace

X509* MakeNulNameCertificate()
{
    using namespace NulName;
    PkeyPtr key = NewEcKey();
    X509Ptr cert(X509_new());
    X509NamePtr name(X509_NAME_new());
    GeneralNamesPtr sans(GENERAL_NAMES_new());
    if (!key || !cert || !name || !sans)
        return nullptr;
    if (!AddEntry(name.get(), "C", "US") || !AddEntry(name.get(), "O", "Python Software Foundation") ||
        !AddEntry(name.get(), "CN", kCommonName) || !AddEntry(name.get(), "emailAddress", "python-dev@python.org"))
        return nullptr;
    if (!AddIa5(sans.get(), GEN_DNS, kDnsName) || !AddIa5(sans.get(), GEN_EMAIL, kEmail) ||
        !AddIa5(sans.get(), GEN_URI, kUri) || !AddIp(sans.get(), kIp))
        return nullptr;
    // Encodes all four names as one non-critical extension (crit 0).
    X509ExtPtr san(X509V3_EXT_i2d(NID_subject_alt_name, 0, sans.get()));
    // Fixed serial; valid from now for one day (86400 seconds); the issuer name is the subject
    // name, matching the self-signature.
    if (!san || X509_set_version(cert.get(), X509_VERSION_3) != 1 ||
        ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), 0x4E55) != 1 ||
        X509_set_subject_name(cert.get(), name.get()) != 1 || X509_set_issuer_name(cert.get(), name.get()) != 1 ||
        !X509_gmtime_adj(X509_getm_notBefore(cert.get()), 0) ||
        !X509_gmtime_adj(X509_getm_notAfter(cert.get()), 86400) || X509_set_pubkey(cert.get(), key.get()) != 1 ||
        X509_add_ext(cert.get(), san.get(), -1) != 1 || X509_sign(cert.get(), key.get(), EVP_sha256()) <= 0)
        return nullptr;
    // The caller owns the returned certificate and frees it.
    return cert.release();
}

}  // namespace JexTestKit
