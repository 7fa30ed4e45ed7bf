// CMS signed data: conversions, attribute-certificate removal and
// verification against a content hash.
#include "openssl_ext/src/jex_cms.h"

#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

#include <openssl/cmserr.h>
#include <openssl/evp.h>
#include <openssl/objects.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>
#include <openssl/x509_vfy.h>

#include "openssl_ext/src/internal/jex_internal.h"
#include "openssl_ext/src/internal/jex_ossl_ptr.h"

namespace {

using jexossl::CmsPtr;
using jexossl::PkeyCtxPtr;
using StoreCtxPtr = jexossl::X509StoreCtxPtr;

using jexossl::X509StackPtr;
using CrlStackPtr = jexossl::X509CrlStackPtr;

using Bytes = std::vector<unsigned char>;

// One DER element: where its contents start and how long they are.
struct Element {
    size_t start = 0;       // offset of the identifier octet
    size_t header = 0;      // identifier and length octets
    size_t length = 0;      // contents
    unsigned char tag = 0;  // first identifier octet
    // Offset just past the contents, where the next sibling element starts.
    size_t End() const { return start + header + length; }
};

// Reads the element at pos within [pos, limit). Definite lengths only: the
// structure comes from OpenSSL's own encoder.
bool ReadElement(const Bytes& der, size_t pos, size_t limit, Element* out)
{
    // Fails when pos is already at the end of the enclosing element or when limit lies beyond the
    // buffer.
    if (pos >= limit || limit > der.size())
        return false;
    size_t p = pos;
    out->start = pos;
    out->tag = der[p++];
    if ((out->tag & 0x1F) == 0x1F) {  // high tag number form
        // Continuation octets have the top bit set. The tag ends at the first octet without it,
        // and that octet must lie before limit.
        while (p < limit && (der[p] & 0x80))
            ++p;
        if (p >= limit)
            return false;
        ++p;
    }
    if (p >= limit)
        return false;
    unsigned char first = der[p++];
    size_t len = 0;
    // Short form is one octet below 0x80. Long form example: 30 82 01 00 gives n 2, length 256 and
    // a header of 4.
    if (first < 0x80) {
        len = first;
    } else {
        size_t n = first & 0x7F;
        if (n == 0 || n > sizeof(size_t) || p + n > limit)
            return false;  // indefinite or oversized
        for (size_t i = 0; i < n; ++i)
            len = (len << 8) | der[p++];
    }
    out->header = p - pos;
    out->length = len;
    // The contents must end within limit. Writing the test as len <= limit - p keeps a huge length
    // from wrapping around.
    return len <= limit - p;
}

void AppendLength(Bytes& out, size_t len)
{
    // Writes the minimal DER length: 300 is 0x012C and becomes 82 01 2C, while 127 stays the
    // single octet 7F.
    if (len < 0x80) {
        out.push_back(static_cast<unsigned char>(len));
        return;
    }
    unsigned char tmp[sizeof(size_t)];
    size_t n = 0;
    for (size_t v = len; v; v >>= 8)
        tmp[n++] = static_cast<unsigned char>(v & 0xFF);
    out.push_back(static_cast<unsigned char>(0x80 | n));
    while (n)
        out.push_back(tmp[--n]);
}

// Replaces the contents of the element el (its identifier octets kept).
Bytes Rewrap(const Bytes& der, const Element& el, const Bytes& contents)
{
    // Copies the first identifier octet. For the high tag form it then copies the continuation
    // octets up to the one without the top bit, whose end ReadElement already checked.
    Bytes out(der.begin() + static_cast<long>(el.start), der.begin() + static_cast<long>(el.start) + 1);
    if ((el.tag & 0x1F) == 0x1F) {
        size_t p = el.start + 1;
        while (der[p] & 0x80)
            out.push_back(der[p++]);
        out.push_back(der[p]);
    }
    // The length comes from the new contents, so the element shrinks or grows to fit them.
    AppendLength(out, contents.size());
    out.insert(out.end(), contents.begin(), contents.end());
    return out;
}

Bytes Slice(const Bytes& der, size_t from, size_t to)
{
    return Bytes(der.begin() + static_cast<long>(from), der.begin() + static_cast<long>(to));
}

// ContentInfo { contentType, [0] SignedData { version, digestAlgorithms,
// encapContentInfo, [0] certificates OPTIONAL, [1] crls OPTIONAL,
// signerInfos } }: drops the certificate choices [1] and [2] (attribute
// certificates v1 and v2). OpenSSL has no call that removes a choice.
bool DropAttributeCertificates(const Bytes& der, Bytes* out, int* removed)
{
    *removed = 0;
    // Each layer's tag is checked: SEQUENCE 0x30, OID 0x06, explicit [0] 0xA0 and the SignedData
    // SEQUENCE 0x30. Any other shape returns false with out untouched.
    Element ci, type, explicit0, sd;
    if (!ReadElement(der, 0, der.size(), &ci) || ci.tag != 0x30)
        return false;
    size_t p = ci.start + ci.header;
    if (!ReadElement(der, p, ci.End(), &type) || type.tag != 0x06)
        return false;
    if (!ReadElement(der, type.End(), ci.End(), &explicit0) || explicit0.tag != 0xA0)
        return false;
    if (!ReadElement(der, explicit0.start + explicit0.header, explicit0.End(), &sd) || sd.tag != 0x30)
        return false;

    Bytes sdContents;
    // SignedData fields are copied in order. Only a first-level 0xA0 field, the certificates set,
    // is filtered, so crls (0xA1 at this level) and signerInfos pass through unchanged.
    for (size_t q = sd.start + sd.header; q < sd.End();) {
        Element field;
        if (!ReadElement(der, q, sd.End(), &field))
            return false;
        if (field.tag == 0xA0) {
            Bytes kept;
            for (size_t c = field.start + field.header; c < field.End();) {
                Element choice;
                if (!ReadElement(der, c, field.End(), &choice))
                    return false;
                // Inside the certificates set, 0xA1 and 0xA2 are the attribute-certificate
                // choices. Plain certificates (0x30) and other choices are copied byte for byte.
                // If every choice is dropped, an empty [0] set remains.
                if (choice.tag == 0xA1 || choice.tag == 0xA2)
                    ++*removed;
                else
                    kept.insert(kept.end(), der.begin() + static_cast<long>(choice.start),
                                der.begin() + static_cast<long>(choice.End()));
                c = choice.End();
            }
            Bytes certs = Rewrap(der, field, kept);
            sdContents.insert(sdContents.end(), certs.begin(), certs.end());
        } else {
            Bytes same = Slice(der, field.start, field.End());
            sdContents.insert(sdContents.end(), same.begin(), same.end());
        }
        q = field.End();
    }
    // Dropping bytes changes every enclosing length, so SignedData, the explicit [0] and
    // ContentInfo are rewrapped from the inside out.
    Bytes newSd = Rewrap(der, sd, sdContents);
    Bytes newExplicit = Rewrap(der, explicit0, newSd);
    Bytes ciContents = Slice(der, type.start, type.End());
    ciContents.insert(ciContents.end(), newExplicit.begin(), newExplicit.end());
    // Anything after [0] inside ContentInfo is kept as it was.
    Bytes tail = Slice(der, explicit0.End(), ci.End());
    ciContents.insert(ciContents.end(), tail.begin(), tail.end());
    *out = Rewrap(der, ci, ciContents);
    return true;
}

// The digest named by an AlgorithmIdentifier; SHA-1 when it is absent, as
// RSASSA-PSS parameters default.
const EVP_MD* DigestOf(const X509_ALGOR* alg)
{
    if (!alg)
        return EVP_sha1();
    const ASN1_OBJECT* obj = nullptr;
    X509_ALGOR_get0(&obj, nullptr, nullptr, alg);
    // An algorithm OpenSSL does not know gives null, which the callers reject.
    return EVP_get_digestbyobj(obj);
}

// RSASSA-PSS: padding, MGF1 digest and salt length from the signature
// algorithm's parameters, as OpenSSL sets them for a CMS signer. The PSS
// digest must be the signer's digest.
bool SetPssParameters(EVP_PKEY_CTX* ctx, const X509_ALGOR* sigAlg, const EVP_MD* md)
{
    using PssPtr = jexossl::RsaPssParamsPtr;
    using AlgorPtr = jexossl::X509AlgorPtr;
    const ASN1_TYPE* param = sigAlg->parameter;
    // The parameters must be a SEQUENCE that decodes as RSASSA-PSS parameters. Absent or other
    // parameters are refused.
    PssPtr pss(param && param->type == V_ASN1_SEQUENCE
                   ? static_cast<RSA_PSS_PARAMS*>(ASN1_TYPE_unpack_sequence(ASN1_ITEM_rptr(RSA_PSS_PARAMS), param))
                   : nullptr);
    if (!pss) {
        ERR_raise(ERR_LIB_CMS, CMS_R_UNSUPPORTED_SIGNATURE_ALGORITHM);
        return false;
    }
    AlgorPtr mgfHash(nullptr);
    // Without maskGenAlgorithm, mgfHash stays null and DigestOf falls back to SHA-1, the MGF1
    // default.
    if (pss->maskGenAlgorithm) {
        const ASN1_TYPE* mgfParam = pss->maskGenAlgorithm->parameter;
        if (OBJ_obj2nid(pss->maskGenAlgorithm->algorithm) != NID_mgf1 || !mgfParam ||
            mgfParam->type != V_ASN1_SEQUENCE) {
            ERR_raise(ERR_LIB_CMS, CMS_R_UNSUPPORTED_SIGNATURE_ALGORITHM);
            return false;
        }
        mgfHash.reset(static_cast<X509_ALGOR*>(ASN1_TYPE_unpack_sequence(ASN1_ITEM_rptr(X509_ALGOR), mgfParam)));
        if (!mgfHash) {
            ERR_raise(ERR_LIB_CMS, CMS_R_UNSUPPORTED_SIGNATURE_ALGORITHM);
            return false;
        }
    }
    const EVP_MD* pssMd = DigestOf(pss->hashAlgorithm);
    const EVP_MD* mgfMd = DigestOf(mgfHash.get());
    // A missing saltLength means 20 and a missing trailerField means 1. Only salts from 0 to 65535
    // and trailer 1 are accepted below.
    const long saltLen = pss->saltLength ? ASN1_INTEGER_get(pss->saltLength) : 20;
    const long trailer = pss->trailerField ? ASN1_INTEGER_get(pss->trailerField) : 1;
    if (!pssMd || !mgfMd || EVP_MD_get_type(pssMd) != EVP_MD_get_type(md) || saltLen < 0 || saltLen > 0xFFFF ||
        trailer != 1) {
        ERR_raise(ERR_LIB_CMS, CMS_R_UNSUPPORTED_SIGNATURE_ALGORITHM);
        return false;
    }
    // The PSS padding must be set first, because OpenSSL accepts the MGF1 digest and the salt
    // length only once that padding is in place.
    return EVP_PKEY_CTX_set_rsa_padding(ctx, RSA_PKCS1_PSS_PADDING) > 0 &&
           EVP_PKEY_CTX_set_rsa_mgf1_md(ctx, mgfMd) > 0 &&
           EVP_PKEY_CTX_set_rsa_pss_saltlen(ctx, static_cast<int>(saltLen)) > 0;
}

// The signature value over the hash itself, for a signer without signed
// attributes (as OpenSSL's content verification does it).
bool VerifySignatureOverHash(CMS_SignerInfo* si, X509* signer, const unsigned char* hash, size_t hashLen)
{
    X509_ALGOR* digestAlg = nullptr;
    X509_ALGOR* sigAlg = nullptr;
    CMS_SignerInfo_get0_algs(si, nullptr, nullptr, &digestAlg, &sigAlg);
    const ASN1_OBJECT* mdObj = nullptr;
    X509_ALGOR_get0(&mdObj, nullptr, nullptr, digestAlg);
    const EVP_MD* md = EVP_get_digestbyobj(mdObj);
    EVP_PKEY* pkey = X509_get0_pubkey(signer);
    if (!md || !pkey)
        return false;
    PkeyCtxPtr ctx(EVP_PKEY_CTX_new(pkey, nullptr));
    // EVP_PKEY_verify checks the signature against the hash as given, without hashing again. The
    // signature digest only tells it which hash algorithm to expect.
    if (!ctx || EVP_PKEY_verify_init(ctx.get()) <= 0 || EVP_PKEY_CTX_set_signature_md(ctx.get(), md) <= 0)
        return false;
    // Signature algorithms other than RSASSA-PSS keep the key's default padding.
    if (sigAlg && OBJ_obj2nid(sigAlg->algorithm) == NID_rsassaPss && !SetPssParameters(ctx.get(), sigAlg, md))
        return false;
    const ASN1_OCTET_STRING* sig = CMS_SignerInfo_get0_signature(si);
    if (EVP_PKEY_verify(ctx.get(), ASN1_STRING_get0_data(sig), static_cast<size_t>(ASN1_STRING_length(sig)), hash,
                        hashLen) <= 0) {
        ERR_raise(ERR_LIB_CMS, CMS_R_VERIFICATION_FAILURE);
        return false;
    }
    return true;
}

// Size of the signer's digest, the number of hash bytes it reads.
int SignerDigestSize(CMS_SignerInfo* si)
{
    X509_ALGOR* digestAlg = nullptr;
    CMS_SignerInfo_get0_algs(si, nullptr, nullptr, &digestAlg, nullptr);
    const ASN1_OBJECT* mdObj = nullptr;
    X509_ALGOR_get0(&mdObj, nullptr, nullptr, digestAlg);
    const EVP_MD* md = EVP_get_digestbyobj(mdObj);
    return md ? EVP_MD_get_size(md) : -1;
}

bool VerifySignerHash(CMS_SignerInfo* si, X509* signer, BIO* hashBio)
{
    unsigned char hash[EVP_MAX_MD_SIZE];
    const int want = SignerDigestSize(si);
    // An unknown digest, or one larger than the local buffer, fails before anything is read from
    // the BIO.
    if (want <= 0 || want > EVP_MAX_MD_SIZE) {
        ERR_raise(ERR_LIB_CMS, CMS_R_UNKNOWN_DIGEST_ALGORITHM);
        return false;
    }
    int got = 0;
    // Reads exactly the signer's digest size, looping over short reads. The BIO is shared, so it
    // must hold every signer's digest back to back in signer order: two SHA-256 signers take bytes
    // 0–31 and then 32–63.
    while (got < want) {
        int n = BIO_read(hashBio, hash + got, want - got);
        if (n <= 0)
            break;
        got += n;
    }
    // The count is -1 when the signer has no signed attributes. With attributes, the hash is
    // compared against messageDigest, and the signature over the attributes is checked in the
    // separate attribute phase.
    if (CMS_signed_get_attr_count(si) >= 0) {
        ASN1_OCTET_STRING* md = static_cast<ASN1_OCTET_STRING*>(
            CMS_signed_get0_data_by_OBJ(si, OBJ_nid2obj(NID_pkcs9_messageDigest), -3, V_ASN1_OCTET_STRING));
        if (!md) {
            ERR_raise(ERR_LIB_CMS, CMS_R_ERROR_READING_MESSAGEDIGEST_ATTRIBUTE);
            return false;
        }
        // A short read from the BIO shows up here as a length mismatch.
        if (ASN1_STRING_length(md) != got) {
            ERR_raise(ERR_LIB_CMS, CMS_R_MESSAGEDIGEST_WRONG_LENGTH);
            return false;
        }
        if (std::memcmp(ASN1_STRING_get0_data(md), hash, static_cast<size_t>(got)) != 0) {
            ERR_raise(ERR_LIB_CMS, CMS_R_VERIFICATION_FAILURE);
            return false;
        }
        return true;
    }
    // Without signed attributes, the signature itself covers the content digest and is verified
    // against it.
    return VerifySignatureOverHash(si, signer, hash, static_cast<size_t>(got));
}

}  // namespace

extern "C" {

int JEX_CMS_Int2PEM(const CMS_ContentInfo* cms, char** pem)
{
    JEX_TRACE_FRAME();
    return JEXint_Int2Pem<CMS_ContentInfo>(PEM_write_bio_CMS, cms, pem);
}

int JEX_CMS_DER2PEM(const unsigned char* der, long derLen, char** pem, CMS_ContentInfo** cms)
{
    JEX_TRACE_FRAME();
    return JEXint_Der2Pem<CMS_ContentInfo>(PEM_write_bio_CMS, CMS_ContentInfo_free, d2i_CMS_ContentInfo, der, derLen,
                                           pem, cms);
}

int JEX_CMS_PEM2DER(const char* pem, unsigned char** der, long* derLen, CMS_ContentInfo** cms)
{
    JEX_TRACE_FRAME();
    return JEXint_Pem2Der<CMS_ContentInfo>(PEM_read_bio_CMS, CMS_ContentInfo_free, i2d_CMS_ContentInfo, pem, der,
                                           derLen, cms);
}

CMS_ContentInfo* JEX_CMS_SignedData_RemoveAttributeCertificates(const CMS_ContentInfo* cms)
{
    JEX_TRACE_FRAME();
    if (!cms) {
        JEX_ERROR("parametr funkce");
        return nullptr;
    }
    if (OBJ_obj2nid(CMS_get0_type(cms)) != NID_pkcs7_signed) {
        JEX_ERROR("parametr neobsahuje CMS typu '%s'", "pkcs7-signedData");
        return nullptr;
    }
    // OpenSSL 3 hides the certificate choices, so the copy is made by
    // rewriting the DER without them.
    unsigned char* raw = nullptr;
    // i2d allocates the encoding when the output pointer is null, and der frees it on every
    // return.
    int len = i2d_CMS_ContentInfo(cms, &raw);
    jexossl::OpensslBytesPtr<> der(raw);
    if (len <= 0) {
        JEX_OSSL_ERROR();
        return nullptr;
    }
    Bytes in(der.get(), der.get() + len);
    Bytes out;
    int removed = 0;
    if (!DropAttributeCertificates(in, &out, &removed)) {
        JEX_ERROR("neocekavana struktura CMS");
        return nullptr;
    }
    const unsigned char* p = out.data();
    // The copy is decoded from the rewritten DER, so it is a new object that the caller frees, and
    // cms itself is not changed.
    CMS_ContentInfo* copy = d2i_CMS_ContentInfo(nullptr, &p, static_cast<long>(out.size()));
    if (!copy) {
        JEX_OSSL_ERROR();
        return nullptr;
    }
    JEX_INFO("pocet odstranenych atributovych certifikatu: %i", removed);
    return copy;
}

// Returns 1 on success and 0 on any failure, not 0/-1 like the other functions here.
int JEX_CMS_VerifyByHash(CMS_ContentInfo* cms, STACK_OF(X509) * certs, X509_STORE* store, BIO* hash, unsigned int flags)
{
    JEX_TRACE_FRAME();
    if (!cms) {
        JEX_ERROR("parametr funkce");
        return 0;
    }
    ASN1_OCTET_STRING** content = CMS_get0_content(cms);
    // Without a hash, the signed data must carry embedded content, even when content verification
    // is switched off.
    if (!hash && (!content || !*content)) {
        ERR_raise(ERR_LIB_CMS, CMS_R_NO_CONTENT);
        JEX_OSSL_ERROR();
        JEX_ERROR("parametr funkce");
        return 0;
    }
    // store is needed unless signer chains are skipped, and hash is needed unless content
    // verification is skipped.
    if ((!store && !(flags & CMS_NO_SIGNER_CERT_VERIFY)) || (!hash && !(flags & CMS_NO_CONTENT_VERIFY))) {
        JEX_ERROR("parametr funkce");
        return 0;
    }

    bool ok = true;
    STACK_OF(CMS_SignerInfo)* sinfos = nullptr;
    if (OBJ_obj2nid(CMS_get0_type(cms)) != NID_pkcs7_signed) {
        ERR_raise(ERR_LIB_CMS, CMS_R_CONTENT_TYPE_NOT_SIGNED_DATA);
        ok = false;
    } else {
        sinfos = CMS_get0_SignerInfos(cms);
        if (sk_CMS_SignerInfo_num(sinfos) <= 0) {
            ERR_raise(ERR_LIB_CMS, CMS_R_NO_SIGNERS);
            ok = false;
        }
    }
    // CMS_set1_signers_certs pairs each SignerInfo with a certificate from certs or from the CMS.
    // The loop then fails if any signer is still without one.
    if (ok && CMS_set1_signers_certs(cms, certs, flags) < 0)
        ok = false;
    const int count = ok ? sk_CMS_SignerInfo_num(sinfos) : 0;
    for (int i = 0; ok && i < count; ++i) {
        X509* signer = nullptr;
        CMS_SignerInfo_get0_algs(sk_CMS_SignerInfo_value(sinfos, i), nullptr, &signer, nullptr, nullptr);
        if (!signer) {
            ERR_raise(ERR_LIB_CMS, CMS_R_SIGNER_CERTIFICATE_NOT_FOUND);
            ok = false;
        }
    }

    X509StackPtr cmsCerts(nullptr);
    CrlStackPtr crls(nullptr);
    // The phases run in order (signer chains, signed attributes, content), and each is skipped
    // once ok is false.
    if (ok && !(flags & CMS_NO_SIGNER_CERT_VERIFY)) {
        cmsCerts.reset(CMS_get1_certs(cms));
        if (!(flags & CMS_NOCRL))
            crls.reset(CMS_get1_crls(cms));
        for (int i = 0; ok && i < count; ++i) {
            X509* signer = nullptr;
            CMS_SignerInfo_get0_algs(sk_CMS_SignerInfo_value(sinfos, i), nullptr, &signer, nullptr, nullptr);
            StoreCtxPtr ctx(X509_STORE_CTX_new());
            // Each signer's chain is built against store, with the CMS's own certificates as
            // untrusted material and the "smime_sign" purpose defaults.
            if (!ctx || !X509_STORE_CTX_init(ctx.get(), store, signer, cmsCerts.get()) ||
                !X509_STORE_CTX_set_default(ctx.get(), "smime_sign")) {
                ERR_raise(ERR_LIB_CMS, CMS_R_STORE_INIT_ERROR);
                ok = false;
                break;
            }
            // set0 does not pass ownership of the CRLs. crls outlives each ctx, which is destroyed
            // at the end of its iteration.
            if (crls)
                X509_STORE_CTX_set0_crls(ctx.get(), crls.get());
            if (X509_verify_cert(ctx.get()) <= 0) {
                int err = X509_STORE_CTX_get_error(ctx.get());
                ERR_raise_data(ERR_LIB_CMS, CMS_R_CERTIFICATE_VERIFY_ERROR, "Verify error:%s",
                               X509_verify_cert_error_string(err));
                ok = false;
            }
        }
    }

    if (ok && !(flags & CMS_NO_ATTR_VERIFY)) {
        for (int i = 0; ok && i < count; ++i) {
            CMS_SignerInfo* si = sk_CMS_SignerInfo_value(sinfos, i);
            // A signer without signed attributes has no attribute signature. Its signature is
            // checked against the hash in the content phase.
            if (CMS_signed_get_attr_count(si) < 0)
                continue;
            if (CMS_SignerInfo_verify(si) <= 0)
                ok = false;
        }
    }

    if (ok && !(flags & CMS_NO_CONTENT_VERIFY)) {
        for (int i = 0; ok && i < count; ++i) {
            CMS_SignerInfo* si = sk_CMS_SignerInfo_value(sinfos, i);
            X509* signer = nullptr;
            CMS_SignerInfo_get0_algs(si, nullptr, &signer, nullptr, nullptr);
            // Every call reads from the same hash BIO, continuing where the previous signer's
            // digest ended.
            if (!VerifySignerHash(si, signer, hash)) {
                ERR_raise(ERR_LIB_CMS, CMS_R_CONTENT_VERIFY_ERROR);
                ok = false;
            }
        }
        // Bytes left over after the last signer's digest: the hash given is
        // longer than the digests, which is a wrong length as well.
        unsigned char extra = 0;
        if (ok && BIO_read(hash, &extra, 1) > 0) {
            ERR_raise(ERR_LIB_CMS, CMS_R_MESSAGEDIGEST_WRONG_LENGTH);
            ERR_raise(ERR_LIB_CMS, CMS_R_CONTENT_VERIFY_ERROR);
            ok = false;
        }
    }

    if (!ok) {
        JEX_OSSL_ERROR();
        return 0;
    }
    return 1;
}

}  // extern "C"
