// RFC 3161 time-stamp responses and requests.
#include "openssl_ext/src/jex_ts.h"

#include <cstring>
#include <memory>

#include <openssl/asn1t.h>
#include <openssl/cmserr.h>
#include <openssl/evp.h>
#include <openssl/objects.h>

#include "openssl_ext/src/internal/jex_internal.h"
#include "openssl_ext/src/internal/jex_ossl_ptr.h"

extern "C" {

// Fields in order: status INTEGER, an optional SEQUENCE OF UTF8String, then an optional BIT
// STRING. The IMPLEMENT macro provides new, free, d2i and i2d. Because this layout matches
// TS_STATUS_INFO, the DER that i2d writes can be decoded by d2i_TS_STATUS_INFO.
ASN1_SEQUENCE(JEX_TS_STATUS_INFO) =
    {
        ASN1_SIMPLE(JEX_TS_STATUS_INFO, status, ASN1_INTEGER),
        ASN1_SEQUENCE_OF_OPT(JEX_TS_STATUS_INFO, text, ASN1_UTF8STRING),
        ASN1_OPT(JEX_TS_STATUS_INFO, failure_info, ASN1_BIT_STRING),
} ASN1_SEQUENCE_END(JEX_TS_STATUS_INFO) IMPLEMENT_ASN1_FUNCTIONS(JEX_TS_STATUS_INFO)

        ASN1_SEQUENCE(JEX_TS_RESP) =
            {
                ASN1_SIMPLE(JEX_TS_RESP, status_info, JEX_TS_STATUS_INFO),
                ASN1_OPT(JEX_TS_RESP, token, CMS_ContentInfo),
} ASN1_SEQUENCE_END(JEX_TS_RESP) IMPLEMENT_ASN1_FUNCTIONS(JEX_TS_RESP)

                JEX_TS_RESP
            * d2i_JEX_TS_RESP_bio(BIO * bio, JEX_TS_RESP** out)
{
    // Reads a single DER TimeStampResp from bio and returns NULL if parsing fails. Following the
    // OpenSSL d2i convention, a non-null out also receives the result.
    return static_cast<JEX_TS_RESP*>(ASN1_item_d2i_bio(ASN1_ITEM_rptr(JEX_TS_RESP), bio, out));
}

// Writes resp as DER to bio; the ASN1 item call's success or failure value is returned unchanged.
int i2d_JEX_TS_RESP_bio(BIO* bio, const JEX_TS_RESP* resp)
{
    return ASN1_item_i2d_bio(ASN1_ITEM_rptr(JEX_TS_RESP), bio, resp);
}

}  // extern "C"

namespace {

using TsStatusPtr = jexossl::Owner<TS_STATUS_INFO, TS_STATUS_INFO_free>;
using TsReqPtr = jexossl::Owner<TS_REQ, TS_REQ_free>;
using TsImprintPtr = jexossl::Owner<TS_MSG_IMPRINT, TS_MSG_IMPRINT_free>;
using AlgorPtr = jexossl::X509AlgorPtr;
using jexossl::Asn1IntegerPtr;

// OpenSSL's status printer wants its own type: carry the value over in DER.
TsStatusPtr ToOpenSslStatus(const JEX_TS_STATUS_INFO* info)
{
    // When *raw is NULL, i2d allocates the buffer itself. der takes ownership, so the buffer is
    // freed on both the failure return and the success return.
    unsigned char* raw = nullptr;
    int len = i2d_JEX_TS_STATUS_INFO(info, &raw);
    jexossl::OpensslBytesPtr<> der(raw);
    // A zero or negative length means encoding failed, so no OpenSSL status is built.
    if (len <= 0)
        return TsStatusPtr(nullptr);
    // d2i advances the pointer it is given. Passing a copy leaves der.get() pointing at the start,
    // which its owner needs in order to free it.
    const unsigned char* p = der.get();
    return TsStatusPtr(d2i_TS_STATUS_INFO(nullptr, &p, len));
}

bool PrintStatus(BIO* bio, const JEX_TS_STATUS_INFO* info)
{
    TsStatusPtr status = ToOpenSslStatus(info);
    // If the conversion returns NULL, the function reports false and prints nothing.
    return status && TS_STATUS_INFO_print_bio(bio, status.get()) > 0;
}

// Short name first, then long name. The result is the digest's own NID: a
// signature-algorithm alias ("RSA-SHA256") must not put its OID into the
// message imprint, and a digest without an OID (MD5-SHA1) cannot go there.
int DigestNidByName(const char* name)
{
    // Example: "SHA256" is a short name and resolves here. "sha256" is a long name, so it resolves
    // only on the second lookup.
    int nid = OBJ_sn2nid(name);
    if (nid == NID_undef)
        nid = OBJ_ln2nid(name);
    // Unknown names, and NIDs that are not digests (for example a plain cipher), give a null md,
    // so the result is NID_undef.
    const EVP_MD* md = nid != NID_undef ? EVP_get_digestbynid(nid) : nullptr;
    nid = md ? EVP_MD_get_type(md) : NID_undef;
    // A NID whose object has no encoded OID has length 0 and is rejected.
    if (nid != NID_undef && OBJ_length(OBJ_nid2obj(nid)) == 0)
        nid = NID_undef;
    return nid;
}

}  // namespace

extern "C" {

TS_TST_INFO* JEX_TS_GetTstInfo(const CMS_ContentInfo* token)
{
    JEX_TRACE_FRAME();
    if (!token)
        return nullptr;
    // The TSTInfo is read only from SignedData. Any other content type is reported on the OpenSSL
    // error queue and through the trace.
    if (OBJ_obj2nid(CMS_get0_type(token)) != NID_pkcs7_signed) {
        ERR_raise(ERR_LIB_CMS, CMS_R_CONTENT_TYPE_NOT_SIGNED_DATA);
        JEX_OSSL_ERROR();
        return nullptr;
    }
    // CMS_get0_content does not change the structure; its prototype is not const.
    ASN1_OCTET_STRING** content = CMS_get0_content(const_cast<CMS_ContentInfo*>(token));
    if (!content || !*content) {
        ERR_raise(ERR_LIB_CMS, CMS_R_NO_CONTENT);
        JEX_OSSL_ERROR();
        return nullptr;
    }
    // The encapsulated content is DER TSTInfo. Decoding from a local pointer leaves the token
    // untouched, and the caller owns the new TS_TST_INFO.
    const unsigned char* p = ASN1_STRING_get0_data(*content);
    TS_TST_INFO* info = d2i_TS_TST_INFO(nullptr, &p, ASN1_STRING_length(*content));
    if (!info)
        JEX_OSSL_ERROR();
    return info;
}

int JEX_TS_RESP_GetStatusInfo(const JEX_TS_RESP* resp, ASN1_BIT_STRING** failureInfo, char** text)
{
    JEX_TRACE_FRAME();
    // Both outputs are cleared first, so every early return leaves them NULL.
    if (failureInfo)
        *failureInfo = nullptr;
    if (text)
        *text = nullptr;
    if (!resp || !resp->status_info) {
        JEX_ERROR("parametr funkce");
        return -1;
    }
    const JEX_TS_STATUS_INFO* info = resp->status_info;
    if (failureInfo && info->failure_info) {
        *failureInfo = ASN1_STRING_dup(info->failure_info);
        if (!*failureInfo)
            std::abort();
    }
    if (text) {
        // The status is rendered into a memory BIO. The memory BIO's data is not NUL-terminated,
        // so it is copied with one extra byte. For example, len 42 allocates 43 bytes and copy[42]
        // is set to '\0'.
        jexossl::BioPtr mem(BIO_new(BIO_s_mem()));
        if (mem && PrintStatus(mem.get(), info)) {
            char* data = nullptr;
            long len = BIO_get_mem_data(mem.get(), &data);
            char* copy = static_cast<char*>(OPENSSL_malloc(static_cast<size_t>(len) + 1));
            if (!copy)
                std::abort();
            if (len > 0)
                std::memcpy(copy, data, static_cast<size_t>(len));
            // With len 0 the result is an empty string "", not NULL.
            copy[len > 0 ? len : 0] = '\0';
            *text = copy;
        } else {
            // A print failure only leaves *text NULL; the status below is still returned.
            JEX_OSSL_ERROR();
        }
    }
    // The result is the PKIStatus integer itself. It is not checked against the 0–5 range.
    return static_cast<int>(ASN1_INTEGER_get(info->status));
}

int JEX_TS_RESP_print_bio(BIO* bio, const JEX_TS_RESP* resp)
{
    JEX_TRACE_FRAME();
    // Even a missing bio or response returns 1, after the error has been logged.
    if (!bio || !resp) {
        JEX_ERROR("parametr funkce");
        return 1;
    }
    BIO_puts(bio, "Status info:\n");
    // Print results are ignored, so a partial status print still continues to the TST section.
    if (resp->status_info)
        PrintStatus(bio, resp->status_info);
    BIO_puts(bio, "\nTST info:\n");
    // A missing token and an undecodable token both end up in the "Not included" branch.
    jexossl::TsTstInfoPtr tst(resp->token ? JEX_TS_GetTstInfo(resp->token) : nullptr);
    if (tst) {
        TS_TST_INFO_print_bio(bio, tst.get());
    } else {
        BIO_puts(bio, "\tNot included.\n");
    }
    // This clears any errors queued by a failed TSTInfo decode, so a printout that falls back to
    // "Not included" does not leave stale errors behind.
    ERR_clear_error();
    return 1;
}

TS_REQ* JEX_TS_CreateRequestFromHash(const unsigned char* hash, int hashLen, const char* hashAlgorithm,
                                     const char* policyOid, const BIGNUM* nonce, int certReq)
{
    JEX_TRACE_FRAME();
    // hashLen is only checked for being positive. Whether it matches the digest size is up to the
    // caller.
    if (!hash || hashLen <= 0 || !hashAlgorithm) {
        JEX_ERROR("parametry funkce");
        return nullptr;
    }
    // Any digest with an OID is accepted here; the restriction to four digests exists only in
    // CreateRequestFromData.
    const int mdNid = DigestNidByName(hashAlgorithm);
    if (mdNid == NID_undef) {
        JEX_ERROR("nepodporovany hash algoritmus '%s'", hashAlgorithm);
        return nullptr;
    }
    JEX_INFO("HashAlg=%s", OBJ_nid2sn(mdNid));
    if (policyOid)
        JEX_INFO("ReqPolicy=%s", policyOid);
    if (nonce) {
        jexossl::OpensslBytesPtr<char> dec(BN_bn2dec(nonce));
        if (dec)
            JEX_INFO("Nonce=%s", dec.get());
    }
    JEX_INFO("CertReq=%i", certReq);

    TsReqPtr req(TS_REQ_new());
    TsImprintPtr imprint(TS_MSG_IMPRINT_new());
    AlgorPtr alg(X509_ALGOR_new());
    // Allocation failure aborts the process instead of returning NULL.
    if (!req || !imprint || !alg)
        std::abort();

    // The ok chain short-circuits: once a step fails, all later steps are skipped and control goes
    // to the single error path.
    bool ok = TS_REQ_set_version(req.get(), 1) == 1;
    // Parameters absent, as RFC 5754 asks for the SHA-2 family.
    ok = ok && X509_ALGOR_set0(alg.get(), OBJ_nid2obj(mdNid), V_ASN1_UNDEF, nullptr) == 1;
    // The TS setters store copies, so imprint, alg and the policy and nonce objects stay with
    // their local owners and are freed on return.
    ok = ok && TS_MSG_IMPRINT_set_algo(imprint.get(), alg.get()) == 1;
    ok = ok && TS_MSG_IMPRINT_set_msg(imprint.get(), const_cast<unsigned char*>(hash), hashLen) == 1;
    ok = ok && TS_REQ_set_msg_imprint(req.get(), imprint.get()) == 1;
    if (ok && policyOid) {
        jexossl::Asn1ObjectPtr policy(OBJ_txt2obj(policyOid, 1));
        ok = policy && TS_REQ_set_policy_id(req.get(), policy.get()) == 1;
    }
    if (ok && nonce) {
        Asn1IntegerPtr n(BN_to_ASN1_INTEGER(nonce, nullptr));
        ok = n && TS_REQ_set_nonce(req.get(), n.get()) == 1;
    }
    // Any nonzero certReq becomes 1.
    ok = ok && TS_REQ_set_cert_req(req.get(), certReq ? 1 : 0) == 1;
    if (!ok) {
        JEX_OSSL_ERROR();
        return nullptr;
    }
    // Ownership passes to the caller only on success.
    return req.release();
}

TS_REQ* JEX_TS_CreateRequestFromData(const unsigned char* data, int length, const char* hashAlgorithm,
                                     const char* policyOid, const BIGNUM* nonce, int certReq)
{
    JEX_TRACE_FRAME();
    if (!data || length <= 0 || !hashAlgorithm) {
        JEX_ERROR("parametry funkce");
        return nullptr;
    }
    const int mdNid = DigestNidByName(hashAlgorithm);
    // Example: "MD5" resolves to a digest NID but is rejected here, as is any signature alias that
    // maps to another digest.
    switch (mdNid) {
    case NID_sha1:
    case NID_sha256:
    case NID_sha384:
    case NID_sha512:
        break;
    default:
        JEX_ERROR("nepodporovany hash algoritmus '%s'", hashAlgorithm);
        return nullptr;
    }
    unsigned char* digest = nullptr;
    // On a non-positive length the hashing step is assumed to have reported the error, so this
    // function logs nothing more.
    int digestLen = JEXint_Hash(data, static_cast<size_t>(length), mdNid, &digest);
    if (digestLen <= 0)
        return nullptr;
    // The name is resolved again inside and gives the same NID. The request copies the digest, so
    // the digest can be freed right away.
    TS_REQ* req = JEX_TS_CreateRequestFromHash(digest, digestLen, hashAlgorithm, policyOid, nonce, certReq);
    std::free(digest);
    return req;
}

}  // extern "C"
