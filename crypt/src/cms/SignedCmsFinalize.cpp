// Finalisation of one signer in place of CMS_final: the content may already
// be in the message, only the given SignerInfo is completed, signingTime
// takes the caller's time, and RSA keys can sign with RSASSA-PSS with and
// without signed attributes. Failures return 0 and leave an entry on
// OpenSSL's error queue; nothing here throws.
//
// OpenSSL 3.0 packs errors as (library, reason); the entries below keep the
// reasons and drop the function codes it no longer has.
#include <cstring>
#include <ctime>

#include <openssl/asn1t.h>
#include <openssl/err.h>
#include <openssl/rsa.h>

#include "crypt/src/cms/SignedCms.h"
#include "crypt/src/internal/CryptOsslPtr.h"

// Signed attributes as they are signed: SET OF in DER order, the stack
// reordered to match. As they are verified: in the order received, tagged
// as a SET.
typedef STACK_OF(X509_ATTRIBUTE) JEX_CMS_ATTRIBUTES;

ASN1_ITEM_TEMPLATE(JEX_CMS_Attributes_Sign) =
    ASN1_EX_TEMPLATE_TYPE(ASN1_TFLG_SET_ORDER, 0, JEX_CMS_ATTRIBUTES, X509_ATTRIBUTE)
ASN1_ITEM_TEMPLATE_END(JEX_CMS_Attributes_Sign)

ASN1_ITEM_TEMPLATE(JEX_CMS_Attributes_Verify) =
    ASN1_EX_TEMPLATE_TYPE(ASN1_TFLG_SEQUENCE_OF | ASN1_TFLG_IMPTAG | ASN1_TFLG_UNIVERSAL, V_ASN1_SET,
                          JEX_CMS_ATTRIBUTES, X509_ATTRIBUTE)
ASN1_ITEM_TEMPLATE_END(JEX_CMS_Attributes_Verify)

namespace JexCrypt2Lib {

namespace {

// CMS reasons (library 46).
constexpr int kCmsContentVerifyError = 109;     // content differs
constexpr int kCmsContentNotFound = 105;        // created content, no memory BIO
constexpr int kCmsNoPrivateKey = 133;
constexpr int kCmsSignDigestFailed = 139;
constexpr int kCmsNoMatchingDigest = 131;
constexpr int kCmsPssSetupFailed = 115;
constexpr int kCmsSignHookFailed = 161;
constexpr int kCmsCtrlError = 110;
constexpr int kCmsNoPublicKey = 134;
constexpr int kCmsVerificationFailure = 158;
// RSA reasons (library 4).
constexpr int kRsaInvalidSaltLength = 150;
constexpr int kRsaInvalidTrailer = 139;
constexpr int kRsaUnknownDigest = 166;
constexpr int kRsaDigestDoesNotMatch = 158;
constexpr int kRsaInvalidPssParameters = 149;
constexpr int kRsaIllegalOrUnsupportedPaddingMode = 144;

struct AttrStackFree {
    void operator()(STACK_OF(X509_ATTRIBUTE) * s) const { sk_X509_ATTRIBUTE_free(s); }
};
// Borrowed attributes: only the stack is freed.
using AttrStackView = std::unique_ptr<STACK_OF(X509_ATTRIBUTE), AttrStackFree>;
struct AttrStackOwnedFree {
    void operator()(STACK_OF(X509_ATTRIBUTE) * s) const { sk_X509_ATTRIBUTE_pop_free(s, X509_ATTRIBUTE_free); }
};
using AttrStackOwned = std::unique_ptr<STACK_OF(X509_ATTRIBUTE), AttrStackOwnedFree>;

struct BioChainFree {
    void operator()(BIO* b) const { BIO_free_all(b); }
};
using BioChainPtr = std::unique_ptr<BIO, BioChainFree>;

using PkeyCtxPtr = ossl::Owner<EVP_PKEY_CTX, EVP_PKEY_CTX_free>;
using AlgorPtr = ossl::Owner<X509_ALGOR, X509_ALGOR_free>;

void PushCms(int reason)
{
    ERR_raise(ERR_LIB_CMS, reason);
}

void PushRsa(int reason)
{
    ERR_raise(ERR_LIB_RSA, reason);
}

EVP_PKEY* SignerKey(CMS_SignerInfo* si)
{
    EVP_PKEY* pkey = nullptr;
    CMS_SignerInfo_get0_algs(si, &pkey, nullptr, nullptr, nullptr);
    return pkey;
}

const EVP_MD* SignerDigest(CMS_SignerInfo* si)
{
    X509_ALGOR* dig = nullptr;
    CMS_SignerInfo_get0_algs(si, nullptr, nullptr, &dig, nullptr);
    if (!dig)
        return nullptr;
    return EVP_get_digestbyname(OBJ_nid2sn(OBJ_obj2nid(dig->algorithm)));
}

bool IsRsa(EVP_PKEY* pkey)
{
    return pkey && EVP_PKEY_get_base_id(pkey) == EVP_PKEY_RSA;
}

// PSS padding and salt length = digest length on the key context.
bool SetPss(EVP_PKEY_CTX* pctx)
{
    if (EVP_PKEY_CTX_set_rsa_padding(pctx, RSA_PKCS1_PSS_PADDING) <= 0 ||
        EVP_PKEY_CTX_set_rsa_pss_saltlen(pctx, RSA_PSS_SALTLEN_DIGEST) <= 0) {
        PushCms(kCmsPssSetupFailed);
        return false;
    }
    return true;
}

// RSA-PSS on the key context, as CMS_KEY_PARAM asks, and the SignerInfo's
// signatureAlgorithm set to match it.
bool UsePss(CMS_SignerInfo* si, EVP_PKEY_CTX* pctx)
{
    if (!SetPss(pctx))
        return false;
    if (!SignedCms::RsaSignHook(si, pctx)) {
        PushCms(kCmsSignHookFailed);
        return false;
    }
    return true;
}

// The CMS-sign control, sent before (phase 0) and after (phase 1) the
// signature. OpenSSL 3.0's own keys do not know it ("not supported", -2) and
// OpenSSL no longer sends it; only a refusal counts, pushed as a control
// error. A digest-sign context of a provider key runs as SIGNCTX, not SIGN.
bool CmsSignControl(EVP_PKEY_CTX* pctx, CMS_SignerInfo* si, int phase)
{
    constexpr int kSignOps = EVP_PKEY_OP_SIGN | EVP_PKEY_OP_SIGNCTX;
    ERR_set_mark();
    const int r = EVP_PKEY_CTX_ctrl(pctx, -1, kSignOps, EVP_PKEY_CTRL_CMS_SIGN, phase, si);
    if (r == -2) {
        ERR_pop_to_mark();
        return true;
    }
    ERR_clear_last_mark();
    if (r <= 0) {
        PushCms(kCmsCtrlError);
        return false;
    }
    return true;
}

// The signed attributes in their stored order, borrowed.
AttrStackView SignedAttributes(CMS_SignerInfo* si)
{
    AttrStackView attrs(sk_X509_ATTRIBUTE_new_null());
    if (!attrs)
        return attrs;
    for (int i = 0; i < CMS_signed_get_attr_count(si); ++i)
        sk_X509_ATTRIBUTE_push(attrs.get(), CMS_signed_get_attr(si, i));
    return attrs;
}

// Stores the signed attributes in the order given (the sorted order the
// signature covers), so that a check in the same process sees that order.
bool ReplaceSignedAttributes(CMS_SignerInfo* si, STACK_OF(X509_ATTRIBUTE) * ordered)
{
    AttrStackOwned copies(sk_X509_ATTRIBUTE_new_null());
    if (!copies)
        return false;
    for (int i = 0; i < sk_X509_ATTRIBUTE_num(ordered); ++i) {
        X509_ATTRIBUTE* dup = X509_ATTRIBUTE_dup(sk_X509_ATTRIBUTE_value(ordered, i));
        if (!dup || !sk_X509_ATTRIBUTE_push(copies.get(), dup)) {
            X509_ATTRIBUTE_free(dup);
            return false;
        }
    }
    while (CMS_signed_get_attr_count(si) > 0)
        X509_ATTRIBUTE_free(CMS_signed_delete_attr(si, 0));
    for (int i = 0; i < sk_X509_ATTRIBUTE_num(copies.get()); ++i)
        if (!CMS_signed_add1_attr(si, sk_X509_ATTRIBUTE_value(copies.get(), i)))
            return false;
    return true;
}

const EVP_MD* DigestOfAlgor(const X509_ALGOR* alg)
{
    if (!alg)
        return EVP_sha1();
    return EVP_get_digestbyobj(alg->algorithm);
}

}  // namespace

namespace {

// The content BIO chain of the message with a digest BIO per algorithm;
// null (malloc failure pushed) when OpenSSL cannot set it up.
BioChainPtr OpenDataChain(CMS_ContentInfo* cms)
{
    BioChainPtr chain(CMS_dataInit(cms, nullptr));
    if (!chain)
        PushCms(ERR_R_MALLOC_FAILURE);
    return chain;
}

// Content read in with the message: the given content must be the same, and
// is only fed to the digests, so the chain's read-only memory end is swapped
// for a sink.
bool CheckContentReadIn(const ASN1_OCTET_STRING* stored, BIO* content, BIO* chain)
{
    char* data = nullptr;
    const long length = content ? BIO_get_mem_data(content, &data) : 0;
    if (length != stored->length || (length > 0 && std::memcmp(data, stored->data, length) != 0)) {
        PushCms(kCmsContentVerifyError);
        return false;
    }
    BIO* readOnly = BIO_find_type(chain, BIO_TYPE_MEM);
    if (!readOnly)
        return true;
    (void)BIO_flush(readOnly);
    if (readOnly == chain) {
        // Nothing in front of it: nothing to digest into.
        return false;
    }
    BIO_pop(readOnly);
    BIO_free(readOnly);
    BIO* sink = BIO_new(BIO_s_mem());
    if (!sink) {
        PushCms(ERR_R_MALLOC_FAILURE);
        return false;
    }
    BIO_push(chain, sink);
    return true;
}

// Feeds the content through the digests; in binary mode every byte read must
// have been written.
bool CopyContent(BIO* content, BIO* chain, unsigned flags)
{
    if (!SMIME_crlf_copy(content, chain, static_cast<int>(flags)))
        return false;
    (void)BIO_flush(chain);
    if ((flags & CMS_BINARY) && BIO_number_read(content) != BIO_number_written(chain)) {
        PushCms(kCmsContentVerifyError);
        return false;
    }
    return true;
}

// Content created by the message: it now takes the copied bytes.
bool TakeCreatedContent(ASN1_OCTET_STRING* stored, BIO* chain)
{
    BIO* mem = BIO_find_type(chain, BIO_TYPE_MEM);
    if (!mem) {
        PushCms(kCmsContentNotFound);
        return false;
    }
    char* data = nullptr;
    const long length = BIO_get_mem_data(mem, &data);
    BIO_set_flags(mem, BIO_FLAGS_MEM_RDONLY);
    BIO_set_mem_eof_return(mem, 0);
    ASN1_STRING_set0(stored, data, static_cast<int>(length));
    stored->flags &= ~ASN1_STRING_FLAG_CONT;
    return true;
}

// No signed attributes: the signature value is over the content digest.
int SignContentDigest(EVP_MD_CTX* mctx, CMS_SignerInfo* si, EVP_PKEY* pkey, unsigned flags)
{
    const int size = EVP_PKEY_get_size(pkey);
    if (size <= 0) {
        PushCms(ERR_R_MALLOC_FAILURE);
        return 0;
    }
    unsigned char* sig = static_cast<unsigned char*>(OPENSSL_malloc(static_cast<std::size_t>(size)));
    if (!sig) {
        PushCms(ERR_R_MALLOC_FAILURE);
        return 0;
    }
    unsigned siglen = 0;
    if (!SignedCms::SignDigest(mctx, si, sig, &siglen, flags)) {
        PushCms(kCmsSignDigestFailed);
        OPENSSL_free(sig);
        return 0;
    }
    ASN1_STRING_set0(CMS_SignerInfo_get0_signature(si), sig, static_cast<int>(siglen));
    return 1;
}

// The content digest and type become signed attributes, and the signature
// value is over those.
int SignWithAttributes(CMS_ContentInfo* cms, EVP_MD_CTX* mctx, CMS_SignerInfo* si, std::int64_t signingTime,
                       unsigned flags)
{
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned mdlen = 0;
    if (!EVP_DigestFinal_ex(mctx, md, &mdlen))
        return 0;
    if (!CMS_signed_add1_attr_by_NID(si, NID_pkcs9_messageDigest, V_ASN1_OCTET_STRING, md, static_cast<int>(mdlen)))
        return 0;
    if (!CMS_signed_add1_attr_by_NID(si, NID_pkcs9_contentType, V_ASN1_OBJECT, CMS_get0_eContentType(cms), -1))
        return 0;
    return SignedCms::SignSignedAttributes(si, signingTime, flags);
}

}  // namespace

int SignedCms::FinalizeSigner(CMS_ContentInfo* cms, CMS_SignerInfo* si, BIO* content, std::int64_t signingTime,
                              unsigned flags)
{
    BioChainPtr chain = OpenDataChain(cms);
    if (!chain)
        return 0;
    ASN1_OCTET_STRING** pos = CMS_get0_content(cms);
    if (!pos)
        return 0;
    if (*pos && !((*pos)->flags & ASN1_STRING_FLAG_CONT) && !CheckContentReadIn(*pos, content, chain.get()))
        return 0;
    if (!CopyContent(content, chain.get(), flags))
        return 0;
    if (*pos && ((*pos)->flags & ASN1_STRING_FLAG_CONT) && !TakeCreatedContent(*pos, chain.get()))
        return 0;

    ossl::MdCtxPtr mctx(EVP_MD_CTX_new());
    if (!mctx) {
        PushCms(ERR_R_MALLOC_FAILURE);
        return 0;
    }
    EVP_PKEY* pkey = SignerKey(si);
    if (!pkey) {
        PushCms(kCmsNoPrivateKey);
        return 0;
    }
    X509_ALGOR* digestAlg = nullptr;
    CMS_SignerInfo_get0_algs(si, nullptr, nullptr, &digestAlg, nullptr);
    if (!FindDigestContext(mctx.get(), chain.get(), digestAlg))
        return 0;

    // The partial mark of the encapsulated content is private to OpenSSL 3.0
    // and never encoded; it only makes a later CMS_dataInit recompute the
    // SignedData version, which is left to it.
    if (CMS_signed_get_attr_count(si) < 0)
        return SignContentDigest(mctx.get(), si, pkey, flags);
    return SignWithAttributes(cms, mctx.get(), si, signingTime, flags);
}

int SignedCms::FindDigestContext(EVP_MD_CTX* target, BIO* chain, const X509_ALGOR* algorithm)
{
    const int nid = algorithm ? OBJ_obj2nid(algorithm->algorithm) : NID_undef;
    for (BIO* b = chain; (b = BIO_find_type(b, BIO_TYPE_MD)) != nullptr; b = BIO_next(b)) {
        EVP_MD_CTX* ctx = nullptr;
        BIO_get_md_ctx(b, &ctx);
        const EVP_MD* md = ctx ? EVP_MD_CTX_get0_md(ctx) : nullptr;
        if (md && (EVP_MD_get_type(md) == nid || EVP_MD_get_pkey_type(md) == nid))
            return EVP_MD_CTX_copy_ex(target, ctx);
    }
    PushCms(kCmsNoMatchingDigest);
    return 0;
}

int SignedCms::SignDigest(EVP_MD_CTX* mctx, CMS_SignerInfo* si, unsigned char* sig, unsigned* siglen, unsigned flags)
{
    *siglen = 0;
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned mdlen = 0;
    if (EVP_MD_CTX_test_flags(mctx, EVP_MD_CTX_FLAG_FINALISE)) {
        if (!EVP_DigestFinal_ex(mctx, md, &mdlen))
            return 0;
    } else {
        ossl::MdCtxPtr copy(EVP_MD_CTX_new());
        if (!copy || !EVP_MD_CTX_copy_ex(copy.get(), mctx)) {
            ERR_raise(ERR_LIB_EVP, ERR_R_MALLOC_FAILURE);
            return 0;
        }
        if (!EVP_DigestFinal_ex(copy.get(), md, &mdlen))
            return 0;
    }
    EVP_PKEY* pkey = SignerKey(si);
    if (!pkey)
        return 0;
    // With CMS_KEY_PARAM the SignerInfo's own context, prepared (sign-init,
    // digest set) by CMS_add1_signer; it stays the SignerInfo's. Else one
    // of our own.
    PkeyCtxPtr own;
    EVP_PKEY_CTX* pctx = nullptr;
    if (flags & CMS_KEY_PARAM) {
        pctx = CMS_SignerInfo_get0_pkey_ctx(si);
    } else {
        own.reset(EVP_PKEY_CTX_new(pkey, nullptr));
        pctx = own.get();
    }
    if (!pctx)
        return 0;
    const EVP_MD* digest = EVP_MD_CTX_get0_md(mctx);
    if ((flags & CMS_KEY_PARAM) && IsRsa(pkey)) {
        if (!UsePss(si, pctx))
            return 0;
    } else if (EVP_PKEY_sign_init(pctx) <= 0 || EVP_PKEY_CTX_set_signature_md(pctx, digest) <= 0) {
        return 0;
    }
    std::size_t length = static_cast<std::size_t>(EVP_PKEY_get_size(pkey));
    if (EVP_PKEY_sign(pctx, sig, &length, md, mdlen) <= 0)
        return 0;
    *siglen = static_cast<unsigned>(length);
    return 1;
}

int SignedCms::SignSignedAttributes(CMS_SignerInfo* si, std::int64_t signingTime, unsigned flags)
{
    const EVP_MD* md = SignerDigest(si);
    if (!md)
        return 0;
    if (!(flags & CMS_NOATTR) && CMS_signed_get_attr_by_NID(si, NID_pkcs9_signingTime, -1) < 0) {
        // UTCTime for 1950-2049, GeneralizedTime otherwise.
        time_t when = static_cast<time_t>(signingTime);
        ossl::Owner<ASN1_TIME, ASN1_TIME_free> t(X509_time_adj(nullptr, 0, signingTime != 0 ? &when : nullptr));
        if (!t || !AddSigningTime(si, t.get()))
            return 0;
    }
    EVP_PKEY* pkey = SignerKey(si);
    EVP_MD_CTX* mctx = CMS_SignerInfo_get0_md_ctx(si);
    if (!pkey || !mctx)
        return 0;
    EVP_PKEY_CTX* pctx = CMS_SignerInfo_get0_pkey_ctx(si);
    if (!pctx) {
        EVP_MD_CTX_reset(mctx);
        if (EVP_DigestSignInit(mctx, &pctx, md, nullptr, pkey) <= 0)
            return 0;
    }
    if ((flags & CMS_KEY_PARAM) && IsRsa(pkey) && !UsePss(si, pctx))
        return 0;
    if (!CmsSignControl(pctx, si, 0))
        return 0;

    AttrStackView attrs = SignedAttributes(si);
    if (!attrs)
        return 0;
    unsigned char* der = nullptr;
    const int derLength = ASN1_item_i2d(reinterpret_cast<ASN1_VALUE*>(attrs.get()), &der,
                                        ASN1_ITEM_rptr(JEX_CMS_Attributes_Sign));
    ossl::OpensslBytes derOwner(der);
    if (derLength <= 0 || !ReplaceSignedAttributes(si, attrs.get()))
        return 0;
    if (EVP_DigestSignUpdate(mctx, der, static_cast<std::size_t>(derLength)) <= 0)
        return 0;
    std::size_t siglen = 0;
    if (EVP_DigestSignFinal(mctx, nullptr, &siglen) <= 0)
        return 0;
    unsigned char* sig = static_cast<unsigned char*>(OPENSSL_malloc(siglen));
    if (!sig)
        return 0;
    if (EVP_DigestSignFinal(mctx, sig, &siglen) <= 0) {
        OPENSSL_free(sig);
        return 0;
    }

    if (!CmsSignControl(pctx, si, 1)) {
        OPENSSL_free(sig);
        return 0;
    }
    ASN1_STRING_set0(CMS_SignerInfo_get0_signature(si), sig, static_cast<int>(siglen));
    EVP_MD_CTX_reset(mctx);
    return 1;
}

int SignedCms::AddSigningTime(CMS_SignerInfo* si, ASN1_TIME* t)
{
    ossl::Owner<ASN1_TIME, ASN1_TIME_free> made;
    if (!t) {
        made.reset(X509_gmtime_adj(nullptr, 0));
        t = made.get();
    }
    if (!t || !CMS_signed_add1_attr_by_NID(si, NID_pkcs9_signingTime, t->type, t, -1)) {
        PushCms(ERR_R_MALLOC_FAILURE);
        return 0;
    }
    return 1;
}

int SignedCms::RsaSignHook(CMS_SignerInfo* si, EVP_PKEY_CTX* pctx)
{
    int padding = RSA_PKCS1_PADDING;
    if (pctx && EVP_PKEY_CTX_get_rsa_padding(pctx, &padding) <= 0)
        return 0;
    X509_ALGOR* sigAlg = nullptr;
    CMS_SignerInfo_get0_algs(si, nullptr, nullptr, nullptr, &sigAlg);
    if (!sigAlg)
        return 0;
    if (padding == RSA_PKCS1_PADDING)
        return X509_ALGOR_set0(sigAlg, OBJ_nid2obj(NID_rsaEncryption), V_ASN1_NULL, nullptr);
    if (padding != RSA_PKCS1_PSS_PADDING)
        return 0;

    const EVP_MD* sigMd = nullptr;
    const EVP_MD* mgf1Md = nullptr;
    int saltlen = 0;
    if (EVP_PKEY_CTX_get_signature_md(pctx, &sigMd) <= 0 || !sigMd)
        return 0;
    if (EVP_PKEY_CTX_get_rsa_mgf1_md(pctx, &mgf1Md) <= 0 || !mgf1Md)
        mgf1Md = sigMd;
    if (EVP_PKEY_CTX_get_rsa_pss_saltlen(pctx, &saltlen) <= 0)
        return 0;
    EVP_PKEY* pkey = EVP_PKEY_CTX_get0_pkey(pctx);
    if (saltlen == RSA_PSS_SALTLEN_DIGEST) {
        saltlen = EVP_MD_get_size(sigMd);
    } else if (saltlen == RSA_PSS_SALTLEN_AUTO || saltlen == RSA_PSS_SALTLEN_MAX) {
        if (!pkey)
            return 0;
        saltlen = EVP_PKEY_get_size(pkey) - EVP_MD_get_size(sigMd) - 2;
        if ((EVP_PKEY_get_bits(pkey) & 0x7) == 1)
            --saltlen;
        if (saltlen < 0)
            return 0;
    }

    ossl::RsaPssParamsPtr pss(RSA_PSS_PARAMS_new());
    if (!pss)
        return 0;
    if (saltlen != 20) {
        pss->saltLength = ASN1_INTEGER_new();
        if (!pss->saltLength || !ASN1_INTEGER_set(pss->saltLength, saltlen))
            return 0;
    }
    if (EVP_MD_get_type(sigMd) != NID_sha1) {
        pss->hashAlgorithm = X509_ALGOR_new();
        if (!pss->hashAlgorithm)
            return 0;
        X509_ALGOR_set_md(pss->hashAlgorithm, sigMd);
    }
    if (EVP_MD_get_type(mgf1Md) != NID_sha1) {
        AlgorPtr mgf1Hash(X509_ALGOR_new());
        if (!mgf1Hash)
            return 0;
        X509_ALGOR_set_md(mgf1Hash.get(), mgf1Md);
        ASN1_STRING* packed = ASN1_item_pack(mgf1Hash.get(), ASN1_ITEM_rptr(X509_ALGOR), nullptr);
        if (!packed)
            return 0;
        pss->maskGenAlgorithm = X509_ALGOR_new();
        if (!pss->maskGenAlgorithm) {
            ASN1_STRING_free(packed);
            return 0;
        }
        X509_ALGOR_set0(pss->maskGenAlgorithm, OBJ_nid2obj(NID_mgf1), V_ASN1_SEQUENCE, packed);
    }
    ASN1_STRING* params = ASN1_item_pack(pss.get(), ASN1_ITEM_rptr(RSA_PSS_PARAMS), nullptr);
    if (!params)
        return 0;
    if (!X509_ALGOR_set0(sigAlg, OBJ_nid2obj(NID_rsassaPss), V_ASN1_SEQUENCE, params)) {
        ASN1_STRING_free(params);
        return 0;
    }
    return 1;
}

int SignedCms::RsaVerifyHook(CMS_SignerInfo* si, EVP_PKEY_CTX* pctx)
{
    X509_ALGOR* sigAlg = nullptr;
    CMS_SignerInfo_get0_algs(si, nullptr, nullptr, nullptr, &sigAlg);
    if (!sigAlg || !pctx)
        return 0;
    const int nid = OBJ_obj2nid(sigAlg->algorithm);
    if (nid == NID_rsassaPss) {
        const ASN1_TYPE* param = sigAlg->parameter;
        if (!param || param->type != V_ASN1_SEQUENCE) {
            PushRsa(kRsaInvalidPssParameters);
            return 0;
        }
        ossl::RsaPssParamsPtr pss(
            static_cast<RSA_PSS_PARAMS*>(ASN1_TYPE_unpack_sequence(ASN1_ITEM_rptr(RSA_PSS_PARAMS), param)));
        if (!pss) {
            PushRsa(kRsaInvalidPssParameters);
            return 0;
        }
        const EVP_MD* hash = DigestOfAlgor(pss->hashAlgorithm);
        const EVP_MD* mgf1 = EVP_sha1();
        if (pss->maskGenAlgorithm) {
            if (OBJ_obj2nid(pss->maskGenAlgorithm->algorithm) != NID_mgf1) {
                PushRsa(kRsaInvalidPssParameters);
                return 0;
            }
            const ASN1_TYPE* mgfParam = pss->maskGenAlgorithm->parameter;
            AlgorPtr mgfHash(mgfParam && mgfParam->type == V_ASN1_SEQUENCE
                                 ? static_cast<X509_ALGOR*>(
                                       ASN1_TYPE_unpack_sequence(ASN1_ITEM_rptr(X509_ALGOR), mgfParam))
                                 : nullptr);
            if (!mgfHash) {
                PushRsa(kRsaInvalidPssParameters);
                return 0;
            }
            mgf1 = DigestOfAlgor(mgfHash.get());
        }
        const long saltlen = pss->saltLength ? ASN1_INTEGER_get(pss->saltLength) : 20;
        if (saltlen < 0) {
            PushRsa(kRsaInvalidSaltLength);
            return 0;
        }
        if (pss->trailerField && ASN1_INTEGER_get(pss->trailerField) != 1) {
            PushRsa(kRsaInvalidTrailer);
            return 0;
        }
        if (!hash || !mgf1) {
            PushRsa(kRsaUnknownDigest);
            return 0;
        }
        const EVP_MD* ctxMd = nullptr;
        if (EVP_PKEY_CTX_get_signature_md(pctx, &ctxMd) <= 0 || !ctxMd ||
            EVP_MD_get_type(ctxMd) != EVP_MD_get_type(hash)) {
            PushRsa(kRsaDigestDoesNotMatch);
            return 0;
        }
        if (EVP_PKEY_CTX_set_rsa_padding(pctx, RSA_PKCS1_PSS_PADDING) <= 0 ||
            EVP_PKEY_CTX_set_rsa_pss_saltlen(pctx, static_cast<int>(saltlen)) <= 0 ||
            EVP_PKEY_CTX_set_rsa_mgf1_md(pctx, mgf1) <= 0)
            return 0;
        return 1;
    }
    int padding = RSA_PKCS1_PADDING;
    if (EVP_PKEY_CTX_get_rsa_padding(pctx, &padding) > 0 && padding == RSA_PKCS1_PSS_PADDING) {
        PushRsa(kRsaIllegalOrUnsupportedPaddingMode);
        return 0;
    }
    if (nid == NID_rsaEncryption)
        return 1;
    int pkeyNid = NID_undef;
    if (OBJ_find_sigid_algs(nid, nullptr, &pkeyNid) && pkeyNid == NID_rsaEncryption)
        return 1;
    return 0;
}

int SignedCms::VerifySignedAttributes(CMS_SignerInfo* si)
{
    EVP_PKEY* pkey = SignerKey(si);
    if (!pkey) {
        PushCms(kCmsNoPublicKey);
        return -1;
    }
    const EVP_MD* md = SignerDigest(si);
    if (!md)
        return -1;
    // A decoded SignerInfo has no digest context of its own, and OpenSSL
    // 3.0 offers no way to give it one: ours serves for the check.
    ossl::MdCtxPtr own;
    EVP_MD_CTX* mctx = CMS_SignerInfo_get0_md_ctx(si);
    if (!mctx) {
        own.reset(EVP_MD_CTX_new());
        mctx = own.get();
    }
    if (!mctx) {
        PushCms(ERR_R_MALLOC_FAILURE);
        return -1;
    }
    EVP_PKEY_CTX* pctx = nullptr;
    if (EVP_DigestVerifyInit(mctx, &pctx, md, nullptr, pkey) <= 0)
        return -1;
    const int type = EVP_PKEY_get_base_id(pkey);
    if ((type == EVP_PKEY_RSA || type == EVP_PKEY_RSA_PSS) && RsaVerifyHook(si, pctx) != 1) {
        EVP_MD_CTX_reset(mctx);
        return -1;
    }
    AttrStackView attrs = SignedAttributes(si);
    unsigned char* der = nullptr;
    const int derLength = attrs ? ASN1_item_i2d(reinterpret_cast<ASN1_VALUE*>(attrs.get()), &der,
                                                ASN1_ITEM_rptr(JEX_CMS_Attributes_Verify))
                                : -1;
    ossl::OpensslBytes derOwner(der);
    int r = -1;
    if (derLength > 0 && EVP_DigestVerifyUpdate(mctx, der, static_cast<std::size_t>(derLength)) > 0) {
        const ASN1_OCTET_STRING* sig = CMS_SignerInfo_get0_signature(si);
        r = EVP_DigestVerifyFinal(mctx, sig->data, static_cast<std::size_t>(sig->length));
        if (r <= 0)
            PushCms(kCmsVerificationFailure);
    }
    EVP_MD_CTX_reset(mctx);
    return r;
}

}  // namespace JexCrypt2Lib
