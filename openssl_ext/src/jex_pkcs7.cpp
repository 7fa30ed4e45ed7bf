// PKCS#7 signing, verification, encryption and decryption.
#include "openssl_ext/src/jex_pkcs7.h"

#include <cmath>
#include <cstring>
#include <memory>
#include <string>

#include <openssl/asn1t.h>
#include <openssl/objects.h>
#include <openssl/pkcs7err.h>
#include <openssl/x509_vfy.h>

#include "openssl_ext/src/internal/jex_internal.h"
#include "openssl_ext/src/internal/jex_ossl_ptr.h"
#include "openssl_ext/src/jex_cert.h"
#include "openssl_ext/src/jex_init.h"

// ---- Alternative templates ----

extern "C" {

// ASN.1 callback for the signer-info type below. After the encoded fields are freed
// (ASN1_OP_FREE_POST), it also frees the pkey member, which is not part of the encoding, so
// freeing a MY_PKCS7_SIGNER_INFO releases the key it holds. Every operation returns 1, so the
// ASN.1 code carries on.
static int MyPkcs7SignerInfoCb(int operation, ASN1_VALUE** pval, const ASN1_ITEM*, void*)
{
    if (operation == ASN1_OP_FREE_POST) {
        MY_PKCS7_SIGNER_INFO* si = reinterpret_cast<MY_PKCS7_SIGNER_INFO*>(*pval);
        EVP_PKEY_free(si->pkey);
    }
    return 1;
}

// Fields follow PKCS#7 SignerInfo order. The two attribute lists are [0] and [1] IMPLICIT and are
// encoded as SEQUENCE OF. DER would sort the members of a SET OF, while a SEQUENCE OF keeps them
// in stored order when the structure is encoded again. The macros after the template generate new,
// free, d2i, i2d, the indefinite-length i2d and the dup below.
ASN1_SEQUENCE_cb(MY_PKCS7_SIGNER_INFO, MyPkcs7SignerInfoCb) =
    {
        ASN1_SIMPLE(MY_PKCS7_SIGNER_INFO, version, ASN1_INTEGER),
        ASN1_SIMPLE(MY_PKCS7_SIGNER_INFO, issuer_and_serial, PKCS7_ISSUER_AND_SERIAL),
        ASN1_SIMPLE(MY_PKCS7_SIGNER_INFO, digest_alg, X509_ALGOR),
        ASN1_IMP_SEQUENCE_OF_OPT(MY_PKCS7_SIGNER_INFO, auth_attr, X509_ATTRIBUTE, 0),
        ASN1_SIMPLE(MY_PKCS7_SIGNER_INFO, digest_enc_alg, X509_ALGOR),
        ASN1_SIMPLE(MY_PKCS7_SIGNER_INFO, enc_digest, ASN1_OCTET_STRING),
        ASN1_IMP_SEQUENCE_OF_OPT(MY_PKCS7_SIGNER_INFO, unauth_attr, X509_ATTRIBUTE, 1),
} ASN1_SEQUENCE_END_cb(MY_PKCS7_SIGNER_INFO, MY_PKCS7_SIGNER_INFO) IMPLEMENT_ASN1_FUNCTIONS(MY_PKCS7_SIGNER_INFO)
        IMPLEMENT_ASN1_NDEF_FUNCTION(MY_PKCS7_SIGNER_INFO) MY_PKCS7_SIGNER_INFO
    * MY_PKCS7_SIGNER_INFO_dup(const MY_PKCS7_SIGNER_INFO* value)
{
    // ASN1_item_dup encodes the value and decodes the result, so the copy shares nothing with the
    // original and holds only the template's fields. pkey is not among them and stays null in the
    // copy.
    return static_cast<MY_PKCS7_SIGNER_INFO*>(ASN1_item_dup(ASN1_ITEM_rptr(MY_PKCS7_SIGNER_INFO), value));
}

// SignedData: version, the SET OF digest algorithms, the inner content as a full PKCS7, the
// optional [0] certificates (SEQUENCE OF, kept in stored order) and [1] CRLs, then the SET OF
// signer infos of the type above.
ASN1_SEQUENCE(MY_PKCS7_SIGNED) =
    {
        ASN1_SIMPLE(MY_PKCS7_SIGNED, version, ASN1_INTEGER),
        ASN1_SET_OF(MY_PKCS7_SIGNED, md_algs, X509_ALGOR),
        ASN1_SIMPLE(MY_PKCS7_SIGNED, contents, PKCS7),
        ASN1_IMP_SEQUENCE_OF_OPT(MY_PKCS7_SIGNED, cert, X509, 0),
        ASN1_IMP_SET_OF_OPT(MY_PKCS7_SIGNED, crl, X509_CRL, 1),
        ASN1_SET_OF(MY_PKCS7_SIGNED, signer_info, MY_PKCS7_SIGNER_INFO),
} ASN1_SEQUENCE_END(MY_PKCS7_SIGNED) IMPLEMENT_ASN1_FUNCTIONS(MY_PKCS7_SIGNED)
        IMPLEMENT_ASN1_NDEF_FUNCTION(MY_PKCS7_SIGNED) MY_PKCS7_SIGNED
    * MY_PKCS7_SIGNED_dup(const MY_PKCS7_SIGNED* value)
{
    // Deep copy through encoding and decoding, as for the signer info.
    return static_cast<MY_PKCS7_SIGNED*>(ASN1_item_dup(ASN1_ITEM_rptr(MY_PKCS7_SIGNED), value));
}

// ContentInfo wrapper: the content-type OID and the SignedData above under an optional [0]
// EXPLICIT tag. The NDEF forms allow indefinite-length BER output, which streaming writes need.
ASN1_NDEF_SEQUENCE(JEX_PKCS7_SIGNED) =
    {
        ASN1_SIMPLE(JEX_PKCS7_SIGNED, type, ASN1_OBJECT),
        ASN1_NDEF_EXP_OPT(JEX_PKCS7_SIGNED, d.sign, MY_PKCS7_SIGNED, 0),
} ASN1_NDEF_SEQUENCE_END(JEX_PKCS7_SIGNED) IMPLEMENT_ASN1_FUNCTIONS(JEX_PKCS7_SIGNED)
        IMPLEMENT_ASN1_NDEF_FUNCTION(JEX_PKCS7_SIGNED) JEX_PKCS7_SIGNED
    * JEX_PKCS7_SIGNED_dup(const JEX_PKCS7_SIGNED* value)
{
    // Deep copy, again through encoding and decoding.
    return static_cast<JEX_PKCS7_SIGNED*>(ASN1_item_dup(ASN1_ITEM_rptr(JEX_PKCS7_SIGNED), value));
}

// Writes the item's DER encoding to the BIO. ASN1_item_i2d_bio gives 1 on success and 0 on
// failure; the two functions below do the same for their types.
int i2d_MY_PKCS7_SIGNER_INFO_bio(BIO* bio, const MY_PKCS7_SIGNER_INFO* value)
{
    return ASN1_item_i2d_bio(ASN1_ITEM_rptr(MY_PKCS7_SIGNER_INFO), bio, value);
}
int i2d_MY_PKCS7_SIGNED_bio(BIO* bio, const MY_PKCS7_SIGNED* value)
{
    return ASN1_item_i2d_bio(ASN1_ITEM_rptr(MY_PKCS7_SIGNED), bio, value);
}
int i2d_JEX_PKCS7_SIGNED_bio(BIO* bio, const JEX_PKCS7_SIGNED* value)
{
    return ASN1_item_i2d_bio(ASN1_ITEM_rptr(JEX_PKCS7_SIGNED), bio, value);
}

}  // extern "C"

namespace {

using jexossl::Asn1IntegerPtr;
using jexossl::Pkcs7Ptr;
using jexossl::PkeyCtxPtr;
using AlgorPtr = jexossl::X509AlgorPtr;
using IasPtr = jexossl::Owner<PKCS7_ISSUER_AND_SERIAL, PKCS7_ISSUER_AND_SERIAL_free>;
using SignerInfoPtr = jexossl::Owner<PKCS7_SIGNER_INFO, PKCS7_SIGNER_INFO_free>;
using StorePtr = jexossl::X509StorePtr;

using SharedX509StackPtr = jexossl::SharedX509StackPtr;
using OwnedX509StackPtr = jexossl::X509StackPtr;
using AlgorStackPtr = jexossl::X509AlgorStackPtr;

// Owns a string allocated by OpenSSL. c_str yields an empty string while nothing is held, so a
// failed conversion can go straight into a %s format.
struct OsslText {
    jexossl::OpensslBytesPtr<char> p;
    const char* c_str() const { return p ? p.get() : ""; }
};

std::string SubjectLine(const X509* cert)
{
    // With a null buffer, X509_NAME_oneline allocates the text itself; an empty string stands for
    // failure.
    jexossl::OpensslBytesPtr<char> s(X509_NAME_oneline(X509_get_subject_name(cert), nullptr, 0));
    return s ? s.get() : "";
}

// "<what>: SN=<decimal> '<subject>'"
void LogCert(const char* what, const X509* cert, bool filtered)
{
    const std::string subject = SubjectLine(cert);
    // With filtering on, a certificate whose one-line subject does not pass
    // JEXint_SubjectMaskMatch is not logged at all.
    if (filtered && !JEXint_SubjectMaskMatch(subject.c_str()))
        return;
    OsslText sn;
    // OsslText takes ownership; if the conversion fails, the log shows an empty serial.
    sn.p.reset(JEX_OpenSSL_ASN1_INTEGER2dec(X509_get0_serialNumber(cert)));
    JEX_INFO("%s: SN=%s '%s'", what, sn.c_str(), subject.c_str());
}

// The S/MIME capabilities that OpenSSL's signer adds, in its order; entries
// this OpenSSL does not know are left out.
struct Capability {
    // NID of a cipher or a digest.
    int nid;
    int arg;  // key bits for RC2, -1 otherwise
    // Selects which table decides whether this OpenSSL knows the algorithm: the digest table when
    // true, the cipher table otherwise.
    bool digest;
    // Taken only when the caller asks for the GOST 2012 digests.
    bool gost2012;
};
// The three RC2 rows differ only in key size; each becomes a capability of its own.
constexpr Capability kCapabilities[] = {
    {NID_aes_256_cbc, -1, false, false},
    {NID_id_GostR3411_2012_256, -1, true, true},
    {NID_id_GostR3411_2012_512, -1, true, true},
    {NID_id_GostR3411_94, -1, true, false},
    {NID_id_Gost28147_89, -1, false, false},
    {NID_aes_192_cbc, -1, false, false},
    {NID_aes_128_cbc, -1, false, false},
    {NID_des_ede3_cbc, -1, false, false},
    {NID_rc2_cbc, 128, false, false},
    {NID_rc2_cbc, 64, false, false},
    {NID_des_cbc, -1, false, false},
    {NID_rc2_cbc, 40, false, false},
};

bool BuildCapabilities(STACK_OF(X509_ALGOR) * sk, bool withGost2012)
{
    // Example: without GOST 2012 and with every algorithm known, 10 of the 12 rows are added, in
    // table order.
    for (const Capability& c : kCapabilities) {
        if (c.gost2012 && !withGost2012)
            continue;
        // An algorithm unknown here is skipped silently. Only a failing add fails the whole build,
        // and the entries added so far stay in sk.
        const bool known = c.digest ? EVP_get_digestbynid(c.nid) != nullptr : EVP_get_cipherbynid(c.nid) != nullptr;
        if (known && !PKCS7_simple_smimecap(sk, c.nid, c.arg))
            return false;
    }
    return true;
}

bool AddCapabilities(PKCS7_SIGNER_INFO* si, bool withGost2012)
{
    // The list is owned here and freed on every return; the signer receives an attribute built
    // from it. The result is false if the list cannot be created, an entry fails or the attribute
    // cannot be added.
    AlgorStackPtr caps(sk_X509_ALGOR_new_null());
    return caps && BuildCapabilities(caps.get(), withGost2012) && PKCS7_add_attrib_smimecap(si, caps.get()) > 0;
}

// Copies the message digest of another signer with the same digest and
// signed attributes (PKCS7_REUSE_DIGEST).
bool CopyExistingDigest(PKCS7* p7, PKCS7_SIGNER_INFO* si)
{
    // Only another signer qualifies: one that already has signed attributes and the same digest
    // algorithm OID. The first such signer carrying a messageDigest attribute supplies it; a
    // candidate without that attribute is passed over.
    STACK_OF(PKCS7_SIGNER_INFO)* infos = PKCS7_get_signer_info(p7);
    for (int i = 0; i < sk_PKCS7_SIGNER_INFO_num(infos); ++i) {
        PKCS7_SIGNER_INFO* other = sk_PKCS7_SIGNER_INFO_value(infos, i);
        if (other == si || !other->auth_attr || sk_X509_ATTRIBUTE_num(other->auth_attr) <= 0)
            continue;
        if (OBJ_cmp(si->digest_alg->algorithm, other->digest_alg->algorithm) != 0)
            continue;
        ASN1_OCTET_STRING* md = PKCS7_digest_from_attributes(other->auth_attr);
        // add1 copies the digest bytes, so si does not point into the other signer's attribute.
        if (md)
            return PKCS7_add1_attrib_digest(si, ASN1_STRING_get0_data(md), ASN1_STRING_length(md)) > 0;
    }
    // Reached when no signer qualified, including a message in which si is the only signer.
    ERR_raise(ERR_LIB_PKCS7, PKCS7_R_NO_MATCHING_DIGEST_TYPE_FOUND);
    return false;
}

// OpenSSL's signer-adding step with the library's own flag to skip the
// key check, which PKCS7_sign_add_signer always makes.
PKCS7_SIGNER_INFO* AddSigner(PKCS7* p7, X509* cert, EVP_PKEY* key, const EVP_MD* md, int flags)
{
    // X509_check_private_key compares the certificate's public key with the key. With
    // JEX_PKCS7_NOKEYCHECK the signer is added even when they do not match.
    if (!(flags & JEX_PKCS7_NOKEYCHECK) && !X509_check_private_key(cert, key)) {
        ERR_raise(ERR_LIB_PKCS7, PKCS7_R_PRIVATE_KEY_DOES_NOT_MATCH_CERTIFICATE);
        return nullptr;
    }
    // PKCS7_add_signature creates the signer info and attaches it to p7, which owns it; from here
    // on si is only borrowed.
    PKCS7_SIGNER_INFO* si = PKCS7_add_signature(p7, cert, key, md);
    bool ok = si != nullptr;
    if (ok && !(flags & PKCS7_NOCERTS))
        ok = PKCS7_add_certificate(p7, cert) == 1;
    if (ok && !(flags & PKCS7_NOATTR)) {
        // A null type makes OpenSSL use the data content type for the contentType attribute.
        ok = PKCS7_add_attrib_content_type(si, nullptr) > 0;
        if (ok && !(flags & PKCS7_NOSMIMECAP))
            ok = AddCapabilities(si, true);
        if (ok && (flags & PKCS7_REUSE_DIGEST)) {
            // With PKCS7_REUSE_DIGEST the messageDigest comes from an earlier signer, so the
            // signature can be computed now unless PKCS7_PARTIAL defers it. Without that flag,
            // PKCS7_final adds the digest and signs.
            ok = CopyExistingDigest(p7, si);
            if (ok && !(flags & PKCS7_PARTIAL))
                ok = PKCS7_SIGNER_INFO_sign(si) == 1;
        }
    }
    // A signer info already attached stays in p7; on this result JEX_PKCS7_Sign frees the whole
    // structure.
    if (!ok) {
        ERR_raise(ERR_LIB_PKCS7, PKCS7_R_PKCS7_ADD_SIGNATURE_ERROR);
        return nullptr;
    }
    return si;
}

bool AddAttributes(STACK_OF(X509_ATTRIBUTE) * *target, STACK_OF(X509_ATTRIBUTE) * attrs)
{
    // Each attribute is copied and appended to *target, which X509at_add1_attr creates while it is
    // still null. A null or empty attrs adds nothing and succeeds, because the count of a null
    // stack is -1.
    for (int i = 0; i < sk_X509_ATTRIBUTE_num(attrs); ++i) {
        if (!X509at_add1_attr(target, sk_X509_ATTRIBUTE_value(attrs, i))) {
            ERR_raise(ERR_LIB_PKCS7, PKCS7_R_PKCS7_DATASIGN);
            return false;
        }
    }
    return true;
}

// L(n): octets of a DER length field, computed as the estimate has always
// done it (single-precision logarithm).
long LenField(long n)
{
    // Short form: one octet for lengths up to 127.
    if (n <= 127)
        return 1;
    // Long form: one initial octet plus the octets of n, taken as floor(log2(n)/8)+1. Example:
    // n=200 gives log2 7.64, /8 = 0.95, so 0+2 = 2 octets (0x81 0xC8); n=300 gives 1+2 = 3.
    return static_cast<long>(std::log2(static_cast<float>(n)) / 8.0f) + 2;
}

long AlgorLen(int nid)
{
    // DER length of an AlgorithmIdentifier with that OID and a NULL parameter; -1 on failure.
    AlgorPtr alg(X509_ALGOR_new());
    if (!alg || !X509_ALGOR_set0(alg.get(), OBJ_nid2obj(nid), V_ASN1_NULL, nullptr))
        return -1;
    return i2d_X509_ALGOR(alg.get(), nullptr);
}

long AttrsLen(STACK_OF(X509_ATTRIBUTE) * attrs)
{
    // Total DER length of the attributes: 0 for a null or empty list, -1 when any one cannot be
    // encoded.
    long sum = 0;
    for (int i = 0; i < sk_X509_ATTRIBUTE_num(attrs); ++i) {
        int n = i2d_X509_ATTRIBUTE(sk_X509_ATTRIBUTE_value(attrs, i), nullptr);
        if (n <= 0)
            return -1;
        sum += n;
    }
    return sum;
}

long IntegerOneLen()
{
    // Length of the encoded version field; DER gives 3 octets (02 01 01) for INTEGER 1.
    Asn1IntegerPtr one(ASN1_INTEGER_new());
    if (!one || !ASN1_INTEGER_set(one.get(), 1))
        return -1;
    return i2d_ASN1_INTEGER(one.get(), nullptr);
}

bool WriteAll(BIO* bio, const void* data, int len)
{
    // A zero length succeeds without touching the BIO; a short write counts as failure.
    return len == 0 || BIO_write(bio, data, len) == len;
}

}  // namespace

extern "C" {

const X509_VERIFY_PARAM* SetVerifySchema(const char* name)
{
    JEX_TRACE_FRAME();
    // A null name yields no parameters.
    if (!name)
        return nullptr;
    // Looks the name up among OpenSSL's named verification parameter sets, such as "pkcs7". The
    // result belongs to OpenSSL and is never freed here; it is null for an unknown name.
    return X509_VERIFY_PARAM_lookup(name);
}

int JEX_PKCS7_Int2PEM(const PKCS7* p7, char** pem)
{
    JEX_TRACE_FRAME();
    return JEXint_Int2Pem<PKCS7>(PEM_write_bio_PKCS7, p7, pem);
}

int JEX_PKCS7_PEM2DER(const char* pem, unsigned char** der, long* derLen, PKCS7** p7)
{
    JEX_TRACE_FRAME();
    return JEXint_Pem2Der<PKCS7>(PEM_read_bio_PKCS7, PKCS7_free, i2d_PKCS7, pem, der, derLen, p7);
}

// Builds a signed PKCS#7 over data with one signer; the caller frees the result with PKCS7_free.
// Steps: the signed type with inner data content, the signer (AddSigner), the caller's signed and
// unsigned attributes appended to that signer, the extra certificates, the detached mark, then
// PKCS7_final. With PKCS7_STREAM or PKCS7_PARTIAL the structure comes back unsigned for the caller
// to finish.
PKCS7* JEX_PKCS7_Sign(X509* cert, EVP_PKEY* key, STACK_OF(X509) * certs, BIO* data, int flags, const EVP_MD* md,
                      STACK_OF(X509_ATTRIBUTE) * signedAttrs, STACK_OF(X509_ATTRIBUTE) * unsignedAttrs)
{
    JEX_TRACE_FRAME();
    if (!cert || !key || !data || !md) {
        JEX_ERROR("parametry funkce");
        return nullptr;
    }
    // Zero flags mean PKCS7_BINARY: data is taken byte for byte, without converting line ends to
    // CRLF.
    if (flags == 0)
        flags = PKCS7_BINARY;

    Pkcs7Ptr p7(PKCS7_new());
    if (!p7) {
        // Raised on the OpenSSL error queue, as a library failure would be, before it is logged.
        ERR_raise(ERR_LIB_PKCS7, ERR_R_MALLOC_FAILURE);
        JEX_OSSL_ERROR();
        return nullptr;
    }
    // PKCS7_content_new places an empty data ContentInfo inside; PKCS7_final fills it unless the
    // message is detached.
    bool ok = PKCS7_set_type(p7.get(), NID_pkcs7_signed) && PKCS7_content_new(p7.get(), NID_pkcs7_data);
    PKCS7_SIGNER_INFO* si = ok ? AddSigner(p7.get(), cert, key, md, flags) : nullptr;
    ok = si != nullptr;
    // Appended after contentType and the capabilities. When the signer carries signed attributes,
    // PKCS7_final later adds the messageDigest and, if no signingTime is present, a signing time.
    ok = ok && AddAttributes(&si->auth_attr, signedAttrs);
    ok = ok && AddAttributes(&si->unauth_attr, unsignedAttrs);
    // Extra certificates follow the signer's own in their list order; a null certs list adds
    // nothing.
    if (ok && !(flags & PKCS7_NOCERTS)) {
        for (int i = 0; ok && i < sk_X509_num(certs); ++i)
            ok = PKCS7_add_certificate(p7.get(), sk_X509_value(certs, i)) == 1;
    }
    if (ok && (flags & PKCS7_DETACHED))
        ok = PKCS7_set_detached(p7.get(), 1) == 1;
    // Without streaming or partial output, PKCS7_final reads data to its end, digests it and
    // computes the signature now.
    if (ok && !(flags & (PKCS7_STREAM | PKCS7_PARTIAL)))
        ok = PKCS7_final(p7.get(), data, flags) == 1;
    if (!ok) {
        JEX_OSSL_ERROR();
        return nullptr;
    }
    // Ownership passes to the caller.
    return p7.release();
}

// Wraps a signature made elsewhere in a signed PKCS#7. The one signer is identified by the
// certificate's issuer and serial and carries the given digest and signature algorithm OIDs with
// NULL parameters, plus the signature bytes read from signature. No signed attributes are set, so
// a verifier checks the signature against the content's digest itself.
PKCS7* JEX_PKCS7_Create_EncryptedDigest(X509* cert, STACK_OF(X509) * certs, int digestNid, BIO* content, int encNid,
                                        BIO* signature, int flags)
{
    JEX_TRACE_FRAME();
    if (!cert || !digestNid || !encNid || !signature) {
        JEX_ERROR("parametr funkce");
        return nullptr;
    }
    SignerInfoPtr si(PKCS7_SIGNER_INFO_new());
    // Allocation failure ends the process.
    if (!si)
        std::abort();
    // SignerInfo version 1; the issuer name is copied from the certificate.
    bool ok = ASN1_INTEGER_set(si->version, 1) == 1 &&
              X509_NAME_set(&si->issuer_and_serial->issuer, X509_get_issuer_name(cert)) == 1;
    if (ok) {
        // The signer holds its own copy of the serial. A failed copy leaves the member null, which
        // is tested next.
        jexossl::ReplaceMember<ASN1_INTEGER_free>(si->issuer_and_serial->serial,
                                                  ASN1_INTEGER_dup(X509_get0_serialNumber(cert)));
        ok = si->issuer_and_serial->serial != nullptr;
    }
    ok = ok && X509_ALGOR_set0(si->digest_alg, OBJ_nid2obj(digestNid), V_ASN1_NULL, nullptr) == 1;
    ok = ok && X509_ALGOR_set0(si->digest_enc_alg, OBJ_nid2obj(encNid), V_ASN1_NULL, nullptr) == 1;
    if (ok) {
        unsigned char* sig = nullptr;
        long sigLen = JEXint_BioReadAll(signature, &sig);
        // An empty signature is refused, and the length must fit the int that
        // ASN1_OCTET_STRING_set takes. The bytes are copied, so the buffer is freed in every case.
        ok = sigLen > 0 && sigLen <= 0x7FFFFFFF &&
             ASN1_OCTET_STRING_set(si->enc_digest, sig, static_cast<int>(sigLen)) == 1;
        std::free(sig);
    }

    Pkcs7Ptr p7(PKCS7_new());
    if (!p7)
        std::abort();
    // Each later step runs only while ok holds, so the first failure skips the rest but still
    // reaches the common error path.
    ok = ok && PKCS7_set_type(p7.get(), NID_pkcs7_signed) == 1;
    if (ok) {
        // PKCS7_add_signer also records the digest algorithm in the message's algorithm set. The
        // signer moves into p7 only on success; otherwise SignerInfoPtr still frees it.
        ok = PKCS7_add_signer(p7.get(), si.get()) == 1;
        if (ok)
            si.release();  // now owned by p7
    }
    ok = ok && PKCS7_content_new(p7.get(), NID_pkcs7_data) == 1;
    // Unlike the signature, empty content (length 0) is accepted and embedded.
    bool detached = (flags & PKCS7_DETACHED) || !content;
    if (ok && !detached) {
        unsigned char* bytes = nullptr;
        long len = JEXint_BioReadAll(content, &bytes);
        // The bytes go into the data octet string that PKCS7_content_new created.
        ok = len >= 0 && len <= 0x7FFFFFFF &&
             ASN1_OCTET_STRING_set(p7->d.sign->contents->d.data, bytes, static_cast<int>(len)) == 1;
        std::free(bytes);
    }
    if (ok && !(flags & PKCS7_NOCERTS)) {
        // The signer's certificate goes first, then the extras in their order.
        ok = PKCS7_add_certificate(p7.get(), cert) == 1;
        for (int i = 0; ok && i < sk_X509_num(certs); ++i)
            ok = PKCS7_add_certificate(p7.get(), sk_X509_value(certs, i)) == 1;
    }
    // PKCS7_set_detached drops the embedded data octet string and keeps only the content type.
    if (ok && detached)
        ok = PKCS7_set_detached(p7.get(), 1) == 1;
    if (!ok) {
        JEX_OSSL_ERROR();
        return nullptr;
    }
    return p7.release();
}

// Checks a raw signature over a digest computed elsewhere, using the certificate's public key.
// Returns EVP_PKEY_verify's result: 1 on a match, 0 on a mismatch, negative on error. Unreadable
// input or an unknown digest also gives -1. The digest is found from its NID through its short
// name.
int JEX_PKCS7_Verify_EncyptedDigest(X509* cert, int mdNid, BIO* digest, BIO* signature)
{
    JEX_TRACE_FRAME();
    if (!cert || !mdNid || !digest || !signature) {
        JEX_ERROR("parametr funkce");
        return -1;
    }
    unsigned char* dg = nullptr;
    unsigned char* sig = nullptr;
    long dgLen = JEXint_BioReadAll(digest, &dg);
    long sigLen = JEXint_BioReadAll(signature, &sig);
    int rc = -1;
    const char* sn = OBJ_nid2sn(mdNid);
    const EVP_MD* md = sn ? EVP_get_digestbyname(sn) : nullptr;
    // Borrowed from the certificate and not freed here.
    EVP_PKEY* pkey = X509_get0_pubkey(cert);
    if (dgLen >= 0 && sigLen >= 0 && md && pkey) {
        PkeyCtxPtr ctx(EVP_PKEY_CTX_new(pkey, nullptr));
        // The signature digest tells the key which digest the bytes are; for RSA, the expected
        // DigestInfo is built with it.
        if (ctx && EVP_PKEY_verify_init(ctx.get()) > 0 && EVP_PKEY_CTX_set_signature_md(ctx.get(), md) > 0)
            rc = EVP_PKEY_verify(ctx.get(), sig, static_cast<size_t>(sigLen), dg, static_cast<size_t>(dgLen));
    }
    std::free(dg);
    std::free(sig);
    // Only an error result is logged; a match or mismatch clears the queue, so no stale error is
    // left behind.
    if (rc < 0)
        JEX_OSSL_ERROR();
    else
        ERR_clear_error();
    return rc;
}

// Estimates the DER size of what JEX_PKCS7_Sign would produce for the same arguments, without
// signing, by adding up the parts with their tag and length octets; -1 on failure. Unless
// PKCS7_DETACHED is set, data is read to its end through SMIME_crlf_copy, so the caller must
// supply it again for the signing itself.
long JEX_PKCS7_GetSignSize(X509* cert, EVP_PKEY* key, STACK_OF(X509) * certs, BIO* data, int flags, const EVP_MD* md,
                           STACK_OF(X509_ATTRIBUTE) * signedAttrs, STACK_OF(X509_ATTRIBUTE) * unsignedAttrs)
{
    JEX_TRACE_FRAME();
    if (!cert || !key || !data || !md) {
        JEX_ERROR("parametry funkce");
        return -1;
    }
    if (flags == 0)
        flags = PKCS7_BINARY;
    // Logs the queue and gives the failure result.
    auto fail = [] {
        JEX_OSSL_ERROR();
        return -1L;
    };

    // T is the content-type OID, V the version and A one digest AlgorithmIdentifier.
    const long T = i2d_ASN1_OBJECT(OBJ_nid2obj(NID_pkcs7_signed), nullptr);
    const long V = IntegerOneLen();
    const long A = AlgorLen(EVP_MD_get_type(md));
    if (T <= 0 || V <= 0 || A <= 0)
        return fail();
    // X: the version plus the digest algorithm set, with A under a SET header of one tag octet and
    // L(A) length octets.
    const long X = A + LenField(A) + 1 + V;

    // Y starts with the inner content-type OID.
    long Y = i2d_ASN1_OBJECT(OBJ_nid2obj(NID_pkcs7_data), nullptr);
    if (!(flags & PKCS7_DETACHED)) {
        jexossl::BioPtr mem(BIO_new(BIO_s_mem()));
        // The content is measured after the same line-end conversion the signer applies under
        // these flags.
        if (!mem || !SMIME_crlf_copy(data, mem.get(), flags))
            return fail();
        char* bytes = nullptr;
        long n = BIO_get_mem_data(mem.get(), &bytes);
        jexossl::Asn1OctetStringPtr os(ASN1_OCTET_STRING_new());
        if (!os || n < 0 ||
            !ASN1_OCTET_STRING_set(os.get(), reinterpret_cast<unsigned char*>(bytes), static_cast<int>(n)))
            return fail();
        // D is the whole encoded octet string, which is then wrapped in the [0] explicit tag.
        const long D = i2d_ASN1_OCTET_STRING(os.get(), nullptr);
        if (D <= 0)
            return fail();
        Y += D + LenField(D) + 1;
    }
    // Adds the inner ContentInfo header and X; Y now stands for version, algorithms and content.
    Y += LenField(Y) + 1 + X;

    if (!(flags & PKCS7_NOCERTS)) {
        long e = i2d_X509(cert, nullptr);
        if (e <= 0)
            return fail();
        // W: each certificate's encoding plus one tag octet and its length field. The [0] wrapper
        // is then counted with two headers.
        long W = e + LenField(e) + 1;
        for (int i = 0; i < sk_X509_num(certs); ++i) {
            e = i2d_X509(sk_X509_value(certs, i), nullptr);
            if (e <= 0)
                return fail();
            W += e + LenField(e) + 1;
        }
        Y += W + 2 * LenField(W) + 2;
    }

    // The signer's issuer and serial, encoded as the signer info will hold them.
    IasPtr ias(PKCS7_ISSUER_AND_SERIAL_new());
    if (!ias || !X509_NAME_set(&ias->issuer, X509_get_issuer_name(cert)))
        return fail();
    jexossl::ReplaceMember<ASN1_INTEGER_free>(ias->serial, ASN1_INTEGER_dup(X509_get0_serialNumber(cert)));
    const long iasLen = ias->serial ? i2d_PKCS7_ISSUER_AND_SERIAL(ias.get(), nullptr) : -1;
    if (iasLen <= 0)
        return fail();
    // S: the signer info's version, issuer and serial, and digest algorithm.
    long S = V + iasLen + A;

    long G = 0;
    // With PKCS7_NOATTR only the caller's signed attributes count, because JEX_PKCS7_Sign adds
    // them even then.
    if (flags & PKCS7_NOATTR) {
        if (sk_X509_ATTRIBUTE_num(signedAttrs) > 0)
            G = AttrsLen(signedAttrs);
    } else {
        // The attributes the signer will carry, measured on a scratch signer.
        SignerInfoPtr scratch(PKCS7_SIGNER_INFO_new());
        if (!scratch)
            std::abort();
        // A placeholder digest of the digest's size; only its length matters here.
        unsigned char zeros[EVP_MAX_MD_SIZE] = {0};
        // The attributes the signer ends up with: messageDigest, contentType and a signing time
        // (the current time), plus capabilities measured without the GOST 2012 entries.
        bool ok = PKCS7_add1_attrib_digest(scratch.get(), zeros, EVP_MD_get_size(md)) > 0 &&
                  PKCS7_add_attrib_content_type(scratch.get(), OBJ_nid2obj(NID_pkcs7_data)) > 0 &&
                  PKCS7_add0_attrib_signing_time(scratch.get(), nullptr) > 0;
        if (ok && !(flags & PKCS7_NOSMIMECAP))
            ok = AddCapabilities(scratch.get(), false);
        if (!ok)
            return fail();
        G = AttrsLen(scratch->auth_attr);
        long callers = AttrsLen(signedAttrs);
        // Any failed measurement makes the sum negative.
        G = (G < 0 || callers < 0) ? -1 : G + callers;
    }
    if (G < 0)
        return fail();
    // A non-empty attribute set adds its [0] header, counted twice.
    if (G > 0)
        S += G + 2 * LenField(G) + 2;

    // K is the key's maximum signature size, standing for the encrypted digest; keyAlg is an
    // AlgorithmIdentifier of the key type.
    const long K = EVP_PKEY_get_size(key);
    const long keyAlg = AlgorLen(EVP_PKEY_get_base_id(key));
    if (K <= 0 || keyAlg <= 0)
        return fail();
    // R, the signer info: the encrypted digest with its header, S, and the signature algorithm.
    long R = K + LenField(K) + 1 + S + keyAlg;
    if (sk_X509_ATTRIBUTE_num(unsignedAttrs) > 0) {
        const long U = AttrsLen(unsignedAttrs);
        if (U < 0)
            return fail();
        // Unsigned attributes with their [1] header.
        R += U + 2 * LenField(U) + 2;
    }
    // Adds Y (version, algorithms, content and certificates) and two headers sized from R.
    R += Y + 2 * LenField(R) + 2;
    // The outer content-type OID T and one header.
    R += LenField(R) + T + 1;
    if (R <= 127)
        return R + 4;
    // Final headers: 4 octets when R is short, otherwise 6 plus twice floor(log2(R)/8). Example:
    // R=1000 gives log2 9.97, /8 = 1.25, so 1000 + 2 + 6 = 1008; R=100 gives 104.
    return R + 2 * static_cast<long>(std::log2(static_cast<float>(R)) / 8.0f) + 6;
}

}  // extern "C"

namespace {

// The verification parameters: "pkcs7", or the named schema. False (logged)
// for a schema OpenSSL does not know.
bool ChooseVerifyParam(const char* verifySchema, const X509_VERIFY_PARAM** param)
{
    *param = SetVerifySchema("pkcs7");
    // Without a name, the "pkcs7" set stays in *param.
    if (!verifySchema)
        return true;
    JEX_INFO("name=%s", verifySchema);
    *param = SetVerifySchema(verifySchema);
    // A named set replaces "pkcs7" rather than adding to it, and an unknown name fails before any
    // store is built.
    if (!*param) {
        JEX_ERROR("nezname schema overeni '%s'", verifySchema);
        return false;
    }
    return true;
}

// The store of the trusted certificates with the parameters; none without
// trusted certificates, which only a verification without chain check may
// lack. 0, or the function's failure result.
int BuildTrustStore(STACK_OF(X509) * caCerts, const X509_VERIFY_PARAM* param, int flags, StorePtr& store)
{
    // Without trusted certificates the store stays empty and PKCS7_verify runs without one, which
    // only PKCS7_NOVERIFY allows; otherwise -5.
    if (!caCerts) {
        if (flags & PKCS7_NOVERIFY)
            return 0;
        JEX_ERROR("parametr funkce 'cacerts'");
        return -5;
    }
    // The store lives in the caller's StorePtr, so it is freed with it on every path.
    store.reset(X509_STORE_new());
    if (!store) {
        JEX_OSSL_ERROR();
        return -1;
    }
    JEX_INFO("pocet duveryhodnych certifikatu: %d", sk_X509_num(caCerts));
    for (int i = 0; i < sk_X509_num(caCerts); ++i) {
        X509* ca = sk_X509_value(caCerts, i);
        // The store takes its own reference to each certificate; a null entry fails the whole
        // build.
        if (!ca || !X509_STORE_add_cert(store.get(), ca)) {
            JEX_OSSL_ERROR();
            return -1;
        }
        // Logged only when the subject passes the subject mask.
        LogCert("duveryhodny certifikat", ca, true);
    }
    // Copies the chosen parameters into the store's own; a null param leaves the store's defaults.
    if (param && !X509_STORE_set1_param(store.get(), param)) {
        JEX_OSSL_ERROR();
        return -1;
    }
    return 0;
}

// The caller's further signer certificates, each present.
bool CheckExtraCerts(STACK_OF(X509) * certs)
{
    // A null list is allowed; a null entry in it is refused.
    if (!certs)
        return true;
    JEX_INFO("pocet externich podpisovych certifikatu: %d", sk_X509_num(certs));
    for (int i = 0; i < sk_X509_num(certs); ++i) {
        X509* c = sk_X509_value(certs, i);
        if (!c) {
            JEX_ERROR("parametr funkce 'certs'");
            return false;
        }
        LogCert("externi podpisovy certifikat", c, true);
    }
    return true;
}

void LogStoreParams(const X509_STORE* store, const X509_VERIFY_PARAM* param)
{
    // Without a store (no trusted certificates) nothing is logged.
    if (!store)
        return;
    // The store's own copy, which PKCS7_verify uses, is logged after the name of the chosen set.
    const X509_VERIFY_PARAM* sp = X509_STORE_get0_param(const_cast<X509_STORE*>(store));
    const char* name = param ? X509_VERIFY_PARAM_get0_name(param) : nullptr;
    const char* sname = X509_VERIFY_PARAM_get0_name(sp);
    const char* peer = X509_VERIFY_PARAM_get0_peername(const_cast<X509_VERIFY_PARAM*>(sp));
    JEX_INFO("VerifyParam:");
    JEX_INFO("  name = %s", name ? name : "");
    JEX_INFO("X509Store VerifyParam:");
    JEX_INFO("  name = %s", sname ? sname : "");
    JEX_INFO("  peername = %s", peer ? peer : "");
    JEX_INFO("  flags = %lu", X509_VERIFY_PARAM_get_flags(sp));
    JEX_INFO("  depth = %i", X509_VERIFY_PARAM_get_depth(sp));
    JEX_INFO("  time = %li", static_cast<long>(X509_VERIFY_PARAM_get_time(sp)));
}

// The signer certificates of a verified message added to the caller's list
// (when one is given); the list shares them. 0 / -1.
int HandOverSigners(PKCS7* p7, STACK_OF(X509) * certs, int flags, STACK_OF(X509) * signers)
{
    // Without a list to fill, nothing is looked up.
    if (!signers)
        return 0;
    // PKCS7_get0_signers finds each signer's certificate in certs or in the message. The
    // certificates are borrowed, so only the list itself is freed here, and an empty result counts
    // as failure.
    SharedX509StackPtr found(PKCS7_get0_signers(p7, certs, flags));
    if (!found || sk_X509_num(found.get()) <= 0) {
        JEX_OSSL_ERROR();
        return -1;
    }
    for (int i = 0; i < sk_X509_num(found.get()); ++i) {
        X509* signer = sk_X509_value(found.get(), i);
        // Each certificate gets its own reference for the caller's list, and the X509Ptr drops it
        // again if the push fails. Entries pushed before a failure stay in signers.
        if (!X509_up_ref(signer)) {
            JEX_OSSL_ERROR();
            return -1;
        }
        jexossl::X509Ptr shared(signer);
        if (!sk_X509_push(signers, shared.get())) {
            JEX_OSSL_ERROR();
            return -1;
        }
        shared.release();  // now held by the caller's list
        LogCert("podpisovy certifikat", signer, false);
    }
    return 0;
}

// A failed verification: -3 for an intact signature whose signer does not
// chain up to the trusted certificates, -2 for any other failure, -1 when
// the trusted certificates cannot be sorted.
int ClassifyFailure(PKCS7* p7, STACK_OF(X509) * certs, STACK_OF(X509) * caCerts, int flags)
{
    // The verification's errors are logged before the failure is classified.
    JEX_OSSL_ERROR();
    // Without chain checking, a failure cannot be a chain failure.
    if (flags & PKCS7_NOVERIFY)
        return -2;
    int rc = -2;
    // If the signers cannot be found, the result stays -2.
    SharedX509StackPtr found(PKCS7_get0_signers(p7, certs, flags));
    if (found) {
        SharedX509StackPtr selfSigned(sk_X509_new_null());
        SharedX509StackPtr others(sk_X509_new_null());
        // The trusted certificates are split into self-signed ones and the rest, the form
        // JEX_X509Cer_Verify takes.
        if (!selfSigned || !others || JEX_X509Cer_SplitCaCerts(caCerts, selfSigned.get(), others.get()) != 0) {
            rc = -1;
        } else {
            for (int i = 0; i < sk_X509_num(found.get()); ++i) {
                // The first signer that JEX_X509Cer_Verify rejects gives -3; if every signer
                // passes, the result stays -2.
                if (JEX_X509Cer_Verify(sk_X509_value(found.get(), i), selfSigned.get(), others.get(), 0) != 0) {
                    rc = -3;
                    break;
                }
            }
        }
    }
    // Logs errors raised by the classification itself.
    if (ERR_peek_error() != 0)
        JEX_OSSL_ERROR();
    return rc;
}

}  // namespace

extern "C" {

// Verifies p7 against the trusted certificates, writes the content to out when given, and fills
// signers; inData carries detached content. Returns 0 on success. Bad arguments, an unknown schema
// or setup failures give -1; missing trusted certificates give -5 unless PKCS7_NOVERIFY is set;
// ClassifyFailure gives -2 or -3.
int JEX_PKCS7_Verify(BIO* out, STACK_OF(X509) * signers, PKCS7* p7, BIO* inData, STACK_OF(X509) * caCerts,
                     STACK_OF(X509) * certs, int flags, const char* verifySchema)
{
    JEX_TRACE_FRAME();
    if (!p7) {
        JEX_ERROR("parametr funkce");
        return -1;
    }
    const X509_VERIFY_PARAM* param = nullptr;
    // The schema is resolved first, so an unknown name fails before anything is allocated.
    if (!ChooseVerifyParam(verifySchema, &param))
        return -1;
    // Zero flags mean PKCS7_BINARY, so content is written without line-end conversion.
    if (flags == 0)
        flags = PKCS7_BINARY;
    StorePtr store(nullptr);
    if (const int rc = BuildTrustStore(caCerts, param, flags, store); rc != 0)
        return rc;
    if (!CheckExtraCerts(certs))
        return -1;
    LogStoreParams(store.get(), param);
    JEX_INFO("PKCS7_verify: flags=0x%X", static_cast<unsigned>(flags));

    // Revocation is never checked here (see the declaration).
    if (PKCS7_verify(p7, certs, store.get(), inData, out, flags | PKCS7_NOCRL) != 1)
        return ClassifyFailure(p7, certs, caCerts, flags);
    // Success leaves an empty error queue.
    ERR_clear_error();
    // Signers are handed over only after a successful verification; a failure here still returns
    // -1 although out has already been written.
    return HandOverSigners(p7, certs, flags, signers);
}

}  // extern "C"

// ---- Typed-parameter forms ----

namespace {

// Opened parameters, closed in reverse order on every path.
class ParamBio {
public:
    // Opens at construction. A null parameter gives a null BIO, so callers test the BIO only when
    // the parameter was given.
    ParamBio(JEX_PARAM* p, int flag) : p_(p), flag_(flag), bio_(p ? JEX_Param_BioOpen(p, flag) : nullptr) { }
    // Anything not committed is discarded when the object goes out of scope.
    ~ParamBio() { Close(false); }
    BIO* get() const { return bio_; }
    // Output is kept only when commit is true; otherwise it is thrown away.
    int Close(bool commit)
    {
        if (!bio_)
            return 0;
        BIO* b = bio_;
        // The member is cleared before closing, so a second Close, including the destructor's,
        // does nothing and returns 0.
        bio_ = nullptr;
        // Closing with JEX_PARAM_IN releases the BIO without handing any output over.
        return JEX_Param_BioClose(p_, commit ? flag_ : JEX_PARAM_IN, b);
    }

private:
    JEX_PARAM* p_;
    int flag_;
    BIO* bio_;
};

// An object opened for reading, freed by its close with flag 1.
template <class T, int (*CloseFn)(JEX_PARAM*, int, T*)>
class ParamIn {
public:
    // Takes an object already opened from p; it may be null.
    ParamIn(JEX_PARAM* p, T* obj) : p_(p), obj_(obj) { }
    ~ParamIn()
    {
        // Only an object that was actually opened is closed.
        if (obj_)
            CloseFn(p_, JEX_PARAM_IN, obj_);
    }
    T* get() const { return obj_; }

private:
    JEX_PARAM* p_;
    T* obj_;
};
using X509In = ParamIn<X509, JEX_Param_X509Close>;
using StackIn = ParamIn<STACK_OF(X509), JEX_Param_X509StackClose>;
using Pkcs7In = ParamIn<PKCS7, JEX_Param_Pkcs7Close>;

class KeyIn {
public:
    // The password source is kept because the close takes it as well.
    KeyIn(JEX_PARAM* p, pem_password_cb* cb, void* u)
        : p_(p), cb_(cb), u_(u), key_(p ? JEX_Param_EvpOpen(p, JEX_PARAM_IN, cb, u) : nullptr)
    {
    }
    ~KeyIn()
    {
        if (key_)
            JEX_Param_EvpClose(p_, JEX_PARAM_IN, cb_, u_, key_);
    }
    EVP_PKEY* get() const { return key_; }

private:
    JEX_PARAM* p_;
    pem_password_cb* cb_;
    void* u_;
    EVP_PKEY* key_;
};

// Opens every parameter, runs JEX_PKCS7_Verify and commits the outputs only after it succeeds. On
// any failure the guards close everything in reverse order, and the output and the signer list are
// discarded. Codes: -4 for the message, -5 for another parameter, otherwise JEX_PKCS7_Verify's
// result, or -1 for a failed close.
int VerifyJexPar(JEX_PARAM* out, JEX_PARAM* signers, JEX_PARAM* p7, JEX_PARAM* inData, JEX_PARAM* caCerts,
                 JEX_PARAM* certs, int flags, const char* verifySchema)
{
    ParamBio outBio(out, JEX_PARAM_OUT);
    if (out && !outBio.get()) {
        JEX_ERROR("funkce JEX_Param_BioOpen");
        return -5;
    }
    Pkcs7In pkcs7(p7, p7 ? JEX_Param_Pkcs7Open(p7, JEX_PARAM_IN) : nullptr);
    if (!pkcs7.get()) {
        JEX_ERROR("funkce JEX_Param_Pkcs7Open");
        return -4;
    }
    ParamBio inBio(inData, JEX_PARAM_IN);
    if (inData && !inBio.get()) {
        JEX_ERROR("funkce JEX_Param_BioOpen");
        return -5;
    }
    // A missing trusted list is refused here with the same -5 that BuildTrustStore gives, before
    // the other lists are read.
    if (!caCerts && !(flags & PKCS7_NOVERIFY)) {
        JEX_ERROR("parametr funkce 'cacerts'");
        return -5;
    }
    StackIn ca(caCerts, caCerts ? JEX_Param_X509StackOpen(caCerts, JEX_PARAM_IN) : nullptr);
    if (caCerts && !ca.get()) {
        JEX_ERROR("funkce JEX_Param_X509StackOpen");
        return -5;
    }
    StackIn extra(certs, certs ? JEX_Param_X509StackOpen(certs, JEX_PARAM_IN) : nullptr);
    if (certs && !extra.get()) {
        JEX_ERROR("funkce JEX_Param_X509StackOpen");
        return -5;
    }
    // A new list for the signer copies; it becomes the caller's only through
    // a successful close.
    OwnedX509StackPtr signerList(signers ? JEX_Param_X509StackOpen(signers, JEX_PARAM_OUT) : nullptr);
    if (signers && !signerList) {
        JEX_ERROR("funkce JEX_Param_X509StackOpen");
        return -5;
    }

    int rc = JEX_PKCS7_Verify(outBio.get(), signerList.get(), pkcs7.get(), inBio.get(), ca.get(), extra.get(), flags,
                              verifySchema);
    // On failure the new signer list is freed by its owner and out is closed without commit.
    if (rc != 0)
        return rc;
    // The list goes to the close, which takes it. Signers are committed before out, so a failure
    // here still discards out.
    if (signerList && JEX_Param_X509StackClose(signers, JEX_PARAM_OUT, signerList.release()) != 0) {
        JEX_ERROR("funkce JEX_Param_X509StackClose");
        return -1;
    }
    if (out && outBio.Close(true) != 0) {
        JEX_ERROR("funkce JEX_Param_BioClose");
        return -1;
    }
    return 0;
}

// Writes a zero-terminated text followed by its terminator.
bool WriteText(BIO* bio, const char* text)
{
    // Example: "abc" writes 4 bytes, the last one zero.
    return WriteAll(bio, text, static_cast<int>(std::strlen(text)) + 1);
}

bool WriteIssuer(BIO* bio, unsigned format, const X509_NAME* issuer)
{
    // i2d_X509_NAME allocates the encoding when *raw is null. Any other format writes the one-line
    // text with its terminator.
    if (format == JEX_PARAM_DER) {
        unsigned char* raw = nullptr;
        int len = i2d_X509_NAME(issuer, &raw);
        jexossl::OpensslBytesPtr<> der(raw);
        return len > 0 && WriteAll(bio, der.get(), len);
    }
    jexossl::OpensslBytesPtr<char> line(X509_NAME_oneline(issuer, nullptr, 0));
    return line && WriteText(bio, line.get());
}

bool WriteSerial(BIO* bio, unsigned format, const ASN1_INTEGER* serial)
{
    // Example for serial 255: DER gives 02 02 00 FF; TEXT gives hex "FF" and a zero byte; BINARY
    // gives the single content byte FF; any other format gives decimal "255" with its terminator.
    switch (format) {
    case JEX_PARAM_DER: {
        unsigned char* raw = nullptr;
        int len = i2d_ASN1_INTEGER(serial, &raw);
        jexossl::OpensslBytesPtr<> der(raw);
        return len > 0 && WriteAll(bio, der.get(), len);
    }
    case JEX_PARAM_TEXT:
        // i2a_ASN1_INTEGER writes hex digits, and the empty string of length 1 adds the
        // terminator.
        return i2a_ASN1_INTEGER(bio, serial) > 0 && WriteAll(bio, "", 1);
    case JEX_PARAM_BINARY:
        // Content octets only, without tag, length or terminator.
        return WriteAll(bio, ASN1_STRING_get0_data(serial), ASN1_STRING_length(serial));
    default: {
        OsslText dec;
        dec.p.reset(JEX_OpenSSL_ASN1_INTEGER2dec(serial));
        return dec.p && WriteText(bio, dec.p.get());
    }
    }
}

STACK_OF(X509) * Pkcs7Certs(PKCS7* p7)
{
    // Only signed and signed-and-enveloped messages carry certificates. Other types or missing
    // content give null, and a loop over that result does nothing.
    switch (OBJ_obj2nid(p7->type)) {
    case NID_pkcs7_signed:
        return p7->d.sign ? p7->d.sign->cert : nullptr;
    case NID_pkcs7_signedAndEnveloped:
        return p7->d.signed_and_enveloped ? p7->d.signed_and_enveloped->cert : nullptr;
    default:
        return nullptr;
    }
}

// The issuer and serial of entry *index of a recipient or signer list (none
// for a negative index); *index then receives the list's length. what names
// the list in the trace.
template <class Info>
bool PickIssuerAndSerial(const OPENSSL_STACK* list, const char* what, int* index, PKCS7_ISSUER_AND_SERIAL** ias)
{
    // Example: three signers and *index 1 pick the second signer and leave *index at 3; *index 5
    // fails; *index -1 picks nothing and leaves 3.
    const int count = OPENSSL_sk_num(list);
    JEX_INFO("%s_count=%i", what, count);
    if (*index >= 0) {
        JEX_INFO("%s_index=%i", what, *index);
        // Both info types have an issuer_and_serial member, which the template reads; the result
        // points into the message.
        const Info* info = *index < count ? static_cast<const Info*>(OPENSSL_sk_value(list, *index)) : nullptr;
        if (!info) {
            JEX_ERROR("parametr funkce 'index'");
            return false;
        }
        *ias = info->issuer_and_serial;
    }
    *index = count;
    return true;
}

// The recipients of an enveloped message, else the signers of a signed one.
bool FindIssuerAndSerial(PKCS7* p, int nid, int* index, PKCS7_ISSUER_AND_SERIAL** ias)
{
    STACK_OF(PKCS7_RECIP_INFO)* recips = nullptr;
    // Recipients take precedence for enveloped and signed-and-enveloped messages.
    if (nid == NID_pkcs7_enveloped && p->d.enveloped)
        recips = p->d.enveloped->recipientinfo;
    else if (nid == NID_pkcs7_signedAndEnveloped && p->d.signed_and_enveloped)
        recips = p->d.signed_and_enveloped->recipientinfo;
    // An empty or missing recipient list falls through to the signers.
    if (sk_PKCS7_RECIP_INFO_num(recips) > 0)
        return PickIssuerAndSerial<PKCS7_RECIP_INFO>(reinterpret_cast<const OPENSSL_STACK*>(recips), "RECIP_INFO",
                                                     index, ias);
    STACK_OF(PKCS7_SIGNER_INFO)* signersInfo = nullptr;
    // PKCS7_get_signer_info is asked only for types that have signers; anything else ends in the
    // error below.
    if (nid == NID_pkcs7_signed || nid == NID_pkcs7_signedAndEnveloped)
        signersInfo = PKCS7_get_signer_info(p);
    // A present but empty signer list still goes to the pick, which fails for an index of 0 or
    // more.
    if (signersInfo)
        return PickIssuerAndSerial<PKCS7_SIGNER_INFO>(reinterpret_cast<const OPENSSL_STACK*>(signersInfo),
                                                      "SIGNER_INFO", index, ias);
    JEX_ERROR("ziskani 'signed info' nebo 'recipient info'");
    return false;
}

bool WriteIssuerOut(JEX_PARAM* issuerOut, BIO* bio, const PKCS7_ISSUER_AND_SERIAL* ias)
{
    // The format is bits 4-7 of the type; the issuer output takes only DER or TEXT.
    const unsigned format = issuerOut->type & 0xF0u;
    if (format != JEX_PARAM_DER && format != JEX_PARAM_TEXT) {
        JEX_ERROR("typ parametru funkce 'issuer'");
        return false;
    }
    if (!ias->issuer) {
        JEX_ERROR("ziskani vydavatele certifikatu");
        return false;
    }
    if (!WriteIssuer(bio, format, ias->issuer)) {
        JEX_OSSL_ERROR();
        return false;
    }
    return true;
}

bool WriteSerialOut(JEX_PARAM* serialOut, BIO* bio, const PKCS7_ISSUER_AND_SERIAL* ias)
{
    // The serial output takes DER, TEXT, BINARY or DECIMAL.
    const unsigned format = serialOut->type & 0xF0u;
    if (format != JEX_PARAM_DER && format != JEX_PARAM_TEXT && format != JEX_PARAM_BINARY &&
        format != JEX_PARAM_DECIMAL) {
        JEX_ERROR("typ parametru funkce 'serial'");
        return false;
    }
    if (!ias->serial) {
        JEX_ERROR("ziskani serioveho cisla certifikatu");
        return false;
    }
    if (!WriteSerial(bio, format, ias->serial)) {
        JEX_OSSL_ERROR();
        return false;
    }
    return true;
}

// The subject of the message's certificate with that issuer and serial;
// nothing is written when the message does not carry it.
bool WriteSubjectOut(PKCS7* p, BIO* bio, const PKCS7_ISSUER_AND_SERIAL* ias)
{
    STACK_OF(X509)* list = Pkcs7Certs(p);
    for (int i = 0; i < sk_X509_num(list); ++i) {
        X509* c = sk_X509_value(list, i);
        // Matched on serial and issuer; the first match is written and ends the search.
        if (ASN1_INTEGER_cmp(X509_get0_serialNumber(c), ias->serial) != 0 ||
            X509_NAME_cmp(X509_get_issuer_name(c), ias->issuer) != 0)
            continue;
        const std::string subject = SubjectLine(c);
        JEX_INFO("Subject='%s'", subject.c_str());
        if (!WriteText(bio, subject.c_str())) {
            JEX_OSSL_ERROR();
            return false;
        }
        break;
    }
    return true;
}

// The outputs asked for and their open streams.
struct InfoOutputs {
    // The three parameters are declared before the streams, so they are set before the default
    // member initializers open the streams from them. A null parameter opens nothing.
    JEX_PARAM* issuer;
    JEX_PARAM* serial;
    JEX_PARAM* subject;
    ParamBio issuerBio{issuer, JEX_PARAM_OUT};
    ParamBio serialBio{serial, JEX_PARAM_OUT};
    ParamBio subjectBio{subject, JEX_PARAM_OUT};

    bool Opened() const
    {
        // Each given parameter must have its stream.
        return (!issuer || issuerBio.get()) && (!serial || serialBio.get()) && (!subject || subjectBio.get());
    }
    bool Any() const { return issuer || serial || subject; }
    // Closes in order with commit. After the first failure the rest are left to their destructors,
    // which discard them.
    bool Close() { return issuerBio.Close(true) == 0 && serialBio.Close(true) == 0 && subjectBio.Close(true) == 0; }
};

bool WriteInfo(PKCS7* p, const PKCS7_ISSUER_AND_SERIAL* ias, InfoOutputs& outputs)
{
    OsslText sn;
    sn.p.reset(JEX_OpenSSL_ASN1_INTEGER2dec(ias->serial));
    jexossl::OpensslBytesPtr<char> issuerLine(ias->issuer ? X509_NAME_oneline(ias->issuer, nullptr, 0) : nullptr);
    JEX_INFO("SN=%s Issuer='%s'", sn.c_str(), issuerLine ? issuerLine.get() : "");
    // Writes each requested output in turn; the first failure ends the chain.
    return (!outputs.issuer || WriteIssuerOut(outputs.issuer, outputs.issuerBio.get(), ias)) &&
           (!outputs.serial || WriteSerialOut(outputs.serial, outputs.serialBio.get(), ias)) &&
           (!outputs.subject || WriteSubjectOut(p, outputs.subjectBio.get(), ias));
}

}  // namespace

extern "C" {

int JEX_PKCS7_Verify_JexPar(JEX_PARAM* out, JEX_PARAM* signers, JEX_PARAM* p7, JEX_PARAM* inData, JEX_PARAM* caCerts,
                            JEX_PARAM* certs, int flags, const char* verifySchema)
{
    JEX_TRACE_FRAME();
    // Every failure collapses to -1; the variant below keeps the distinct codes.
    return VerifyJexPar(out, signers, p7, inData, caCerts, certs, flags, verifySchema) == 0 ? 0 : -1;
}

int JEX_PKCS7_Verify_JexPar2(JEX_PARAM* out, JEX_PARAM* signers, JEX_PARAM* p7, JEX_PARAM* inData, JEX_PARAM* caCerts,
                             JEX_PARAM* certs, int flags, const char* verifySchema)
{
    JEX_TRACE_FRAME();
    // Returns VerifyJexPar's codes, -1 to -5.
    return VerifyJexPar(out, signers, p7, inData, caCerts, certs, flags, verifySchema);
}

// Reads the data, the signer certificate, the key (with its password source) and the extra
// certificates through their parameters. It then signs with JEX_PKCS7_Sign and hands the result to
// out. Everything opened for reading is closed on return, in reverse order.
int JEX_PKCS7_Sign_JexPar(JEX_PARAM* out, JEX_PARAM* data, JEX_PARAM* cert, JEX_PARAM* key,
                          pem_password_cb* passwordCallback, void* callbackData, JEX_PARAM* certs, int flags,
                          const EVP_MD* md, STACK_OF(X509_ATTRIBUTE) * signedAttrs,
                          STACK_OF(X509_ATTRIBUTE) * unsignedAttrs)
{
    JEX_TRACE_FRAME();
    if (!out || !data || !cert || !key) {
        JEX_ERROR("parametry funkce");
        return -1;
    }
    ParamBio dataBio(data, JEX_PARAM_IN);
    if (!dataBio.get()) {
        JEX_ERROR("funkce JEX_Param_BioOpen");
        return -1;
    }
    X509In signer(cert, JEX_Param_X509Open(cert, JEX_PARAM_IN));
    if (!signer.get()) {
        JEX_ERROR("funkce JEX_Param_X509Open");
        return -1;
    }
    LogCert("podpisovy certifikat", signer.get(), false);
    KeyIn pkey(key, passwordCallback, callbackData);
    if (!pkey.get()) {
        JEX_ERROR("funkce JEX_Param_EvpOpen");
        return -1;
    }
    // Optional, but every entry must be present.
    StackIn extra(certs, certs ? JEX_Param_X509StackOpen(certs, JEX_PARAM_IN) : nullptr);
    if (certs) {
        if (!extra.get()) {
            JEX_ERROR("funkce JEX_Param_X509StackOpen");
            return -1;
        }
        for (int i = 0; i < sk_X509_num(extra.get()); ++i) {
            X509* c = sk_X509_value(extra.get(), i);
            if (!c) {
                JEX_ERROR("funkce JEX_Param_X509StackOpen");
                return -1;
            }
            LogCert("externi certifikat", c, false);
        }
    }
    // md and the attribute lists pass through unchanged; a null md is refused inside.
    PKCS7* p7 =
        JEX_PKCS7_Sign(signer.get(), pkey.get(), extra.get(), dataBio.get(), flags, md, signedAttrs, unsignedAttrs);
    if (!p7)
        return -1;
    // out receives the structure through a close with JEX_PARAM_NONE rather than through a BIO.
    if (JEX_Param_Pkcs7Close(out, JEX_PARAM_NONE, p7) != 0) {
        JEX_ERROR("funkce JEX_Param_Pkcs7Close");
        return -1;
    }
    return 0;
}

// Encrypts the input for every recipient certificate and writes the enveloped PKCS#7 as PEM or
// DER.
int JEX_PKCS7_Encrypt_JexPar(JEX_PARAM* out, JEX_PARAM* in, JEX_PARAM* recipients, int flags)
{
    JEX_TRACE_FRAME();
    if (!out || !in || !recipients) {
        JEX_ERROR("parametry funkce");
        return -1;
    }
    // The format is checked before any output is opened.
    const unsigned format = out->type & 0xF0u;
    if (format != JEX_PARAM_PEM && format != JEX_PARAM_DER) {
        JEX_ERROR("typ parametru funkce 'out'");
        return -1;
    }
    ParamBio outBio(out, JEX_PARAM_OUT);
    if (!outBio.get()) {
        JEX_ERROR("funkce JEX_Param_BioOpen");
        return -1;
    }
    ParamBio inBio(in, JEX_PARAM_IN);
    if (!inBio.get()) {
        JEX_ERROR("funkce JEX_Param_BioOpen");
        return -1;
    }
    StackIn recips(recipients, JEX_Param_X509StackOpen(recipients, JEX_PARAM_IN));
    if (!recips.get()) {
        JEX_ERROR("funkce JEX_Param_X509StackOpen");
        return -1;
    }
    for (int i = 0; i < sk_X509_num(recips.get()); ++i)
        LogCert("sifrovaci certifikat", sk_X509_value(recips.get(), i), false);
    if (flags == 0)
        flags = PKCS7_BINARY;
    // The cipher is always triple DES in CBC mode.
    Pkcs7Ptr p7(PKCS7_encrypt(recips.get(), inBio.get(), EVP_des_ede3_cbc(), flags));
    if (!p7) {
        JEX_OSSL_ERROR();
        return -1;
    }
    const bool written = format == JEX_PARAM_PEM ? PEM_write_bio_PKCS7(outBio.get(), p7.get()) == 1
                                                 : i2d_PKCS7_bio(outBio.get(), p7.get()) == 1;
    if (!written) {
        JEX_OSSL_ERROR();
        return -1;
    }
    // Output is committed only after the whole structure is written; earlier returns discard it.
    if (outBio.Close(true) != 0) {
        JEX_ERROR("funkce JEX_Param_BioClose");
        return -1;
    }
    return 0;
}

// Decrypts an enveloped PKCS#7 with the recipient's certificate and key and writes the content to
// out.
int JEX_PKCS7_Decrypt_JexPar(JEX_PARAM* out, JEX_PARAM* p7, JEX_PARAM* cert, JEX_PARAM* key,
                             pem_password_cb* passwordCallback, void* callbackData, int flags)
{
    JEX_TRACE_FRAME();
    if (!out || !p7 || !cert || !key) {
        JEX_ERROR("parametry funkce");
        return -1;
    }
    ParamBio outBio(out, JEX_PARAM_OUT);
    if (!outBio.get()) {
        JEX_ERROR("funkce JEX_Param_BioOpen");
        return -1;
    }
    X509In recipient(cert, JEX_Param_X509Open(cert, JEX_PARAM_IN));
    if (!recipient.get()) {
        JEX_ERROR("funkce JEX_Param_X509Open");
        return -1;
    }
    LogCert("desifrovaci certifikat", recipient.get(), false);
    KeyIn pkey(key, passwordCallback, callbackData);
    if (!pkey.get()) {
        JEX_ERROR("funkce JEX_Param_EvpOpen");
        return -1;
    }
    Pkcs7In enveloped(p7, JEX_Param_Pkcs7Open(p7, JEX_PARAM_IN));
    if (!enveloped.get()) {
        JEX_ERROR("funkce JEX_Param_Pkcs7Open");
        return -1;
    }
    // Zero flags mean binary, without line-end conversion.
    if (flags == 0)
        flags = PKCS7_BINARY;
    // PKCS7_decrypt uses the certificate to pick the recipient and the key to open it. On failure,
    // output that may be partly written is discarded by the guard.
    if (PKCS7_decrypt(enveloped.get(), pkey.get(), recipient.get(), outBio.get(), flags) != 1) {
        JEX_OSSL_ERROR();
        return -1;
    }
    if (outBio.Close(true) != 0) {
        JEX_ERROR("funkce JEX_Param_BioClose");
        return -1;
    }
    return 0;
}

// Reports on a PKCS#7 message: its type, and the number of recipients or signers. For the entry
// chosen by *index it also writes the issuer, the serial and the subject of the matching
// certificate to the requested outputs.
int JEX_PKCS7_GetInfo_JexPar(JEX_PARAM* p7, JEX_PARAM* issuerOut, JEX_PARAM* serialOut, JEX_PARAM* subjectOut,
                             int* index, int* type)
{
    JEX_TRACE_FRAME();
    if (!p7) {
        JEX_ERROR("parametry funkce");
        return -1;
    }
    Pkcs7In pkcs7(p7, JEX_Param_Pkcs7Open(p7, JEX_PARAM_IN));
    if (!pkcs7.get()) {
        JEX_ERROR("funkce JEX_Param_Pkcs7Open");
        return -1;
    }
    InfoOutputs outputs{issuerOut, serialOut, subjectOut};
    if (!outputs.Opened()) {
        JEX_ERROR("funkce JEX_Param_BioOpen");
        return -1;
    }
    PKCS7* p = pkcs7.get();
    const int nid = OBJ_obj2nid(p->type);
    if (type) {
        *type = nid;
        JEX_INFO("PKCS7Type=%s", OBJ_nid2sn(nid));
    }
    PKCS7_ISSUER_AND_SERIAL* ias = nullptr;
    // Without index no entry is chosen; a negative *index returns only the count.
    if (index && !FindIssuerAndSerial(p, nid, index, &ias))
        return -1;
    // Outputs need a chosen entry, so asking for any of them without one fails.
    if (ias) {
        if (!WriteInfo(p, ias, outputs))
            return -1;
    } else if (outputs.Any()) {
        JEX_ERROR("ziskani vydavatele a serioveho cisla certifikatu");
        return -1;
    }
    // Outputs are committed only after all writes have succeeded.
    if (!outputs.Close()) {
        JEX_ERROR("funkce JEX_Param_BioClose");
        return -1;
    }
    return 0;
}

}  // extern "C"
