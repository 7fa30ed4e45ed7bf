#include "crypt/src/cms/internal/CmsAsn1.h"

#include <openssl/asn1t.h>
#include <openssl/objects.h>

#include "crypt/src/internal/CryptOsslPtr.h"
#include "crypt/src/x509/X509Crl.h"

// SignerInfo with everything after the version kept as it stands.
typedef struct JEX_CMS_SignerInfoView_st {
    ASN1_INTEGER* version;
    ASN1_TYPE* sid;
    X509_ALGOR* digestAlgorithm;
    STACK_OF(ASN1_TYPE) * signedAttrs;
    X509_ALGOR* signatureAlgorithm;
    ASN1_OCTET_STRING* signature;
    STACK_OF(ASN1_TYPE) * unsignedAttrs;
} JEX_CMS_SignerInfoView;

// Certificates and revocation entries as ANY: the alternatives with context
// tags come out whole (V_ASN1_OTHER), tag byte included.
typedef struct JEX_CMS_SignedDataView_st {
    ASN1_INTEGER* version;
    STACK_OF(ASN1_TYPE) * digestAlgorithms;
    ASN1_TYPE* encapContentInfo;
    STACK_OF(ASN1_TYPE) * certificates;
    STACK_OF(ASN1_TYPE) * crls;
    STACK_OF(JEX_CMS_SignerInfoView) * signerInfos;
} JEX_CMS_SignedDataView;

typedef struct JEX_CMS_ContentInfoView_st {
    ASN1_OBJECT* contentType;
    JEX_CMS_SignedDataView* content;
} JEX_CMS_ContentInfoView;

DEFINE_STACK_OF(JEX_CMS_SignerInfoView)

ASN1_SEQUENCE(JEX_CMS_SignerInfoView) = {
    ASN1_SIMPLE(JEX_CMS_SignerInfoView, version, ASN1_INTEGER),
    ASN1_SIMPLE(JEX_CMS_SignerInfoView, sid, ASN1_ANY),
    ASN1_SIMPLE(JEX_CMS_SignerInfoView, digestAlgorithm, X509_ALGOR),
    ASN1_IMP_SET_OF_OPT(JEX_CMS_SignerInfoView, signedAttrs, ASN1_ANY, 0),
    ASN1_SIMPLE(JEX_CMS_SignerInfoView, signatureAlgorithm, X509_ALGOR),
    ASN1_SIMPLE(JEX_CMS_SignerInfoView, signature, ASN1_OCTET_STRING),
    ASN1_IMP_SET_OF_OPT(JEX_CMS_SignerInfoView, unsignedAttrs, ASN1_ANY, 1),
} ASN1_SEQUENCE_END(JEX_CMS_SignerInfoView)

ASN1_SEQUENCE(JEX_CMS_SignedDataView) = {
    ASN1_SIMPLE(JEX_CMS_SignedDataView, version, ASN1_INTEGER),
    ASN1_SET_OF(JEX_CMS_SignedDataView, digestAlgorithms, ASN1_ANY),
    ASN1_SIMPLE(JEX_CMS_SignedDataView, encapContentInfo, ASN1_ANY),
    ASN1_IMP_SET_OF_OPT(JEX_CMS_SignedDataView, certificates, ASN1_ANY, 0),
    ASN1_IMP_SET_OF_OPT(JEX_CMS_SignedDataView, crls, ASN1_ANY, 1),
    ASN1_SET_OF(JEX_CMS_SignedDataView, signerInfos, JEX_CMS_SignerInfoView),
} ASN1_SEQUENCE_END(JEX_CMS_SignedDataView)

ASN1_SEQUENCE(JEX_CMS_ContentInfoView) = {
    ASN1_SIMPLE(JEX_CMS_ContentInfoView, contentType, ASN1_OBJECT),
    ASN1_EXP(JEX_CMS_ContentInfoView, content, JEX_CMS_SignedDataView, 0),
} ASN1_SEQUENCE_END(JEX_CMS_ContentInfoView)

DECLARE_ASN1_FUNCTIONS(JEX_CMS_ContentInfoView)
IMPLEMENT_ASN1_FUNCTIONS(JEX_CMS_ContentInfoView)

namespace JexCrypt2Lib::cmsasn1 {

namespace {

using ViewPtr = ossl::Owner<JEX_CMS_ContentInfoView, JEX_CMS_ContentInfoView_free>;
using OtherPtr = ossl::Owner<CMS_OtherRevocationInfoFormat, CMS_OtherRevocationInfoFormat_free>;

// The whole TLV of an ANY that decoded as a constructed value or under a
// context tag; empty for anything else.
std::vector<unsigned char> WholeEncoding(const ASN1_TYPE* t)
{
    if (!t || (t->type != V_ASN1_OTHER && t->type != V_ASN1_SEQUENCE && t->type != V_ASN1_SET))
        return {};
    const ASN1_STRING* s = t->value.asn1_string;
    if (!s || s->length <= 0)
        return {};
    return std::vector<unsigned char>(s->data, s->data + s->length);
}

// Tag number of a low-tag-number context-specific constructed TLV; -1 else.
int ContextTag(const std::vector<unsigned char>& der)
{
    if (der.empty() || (der[0] & 0xE0) != 0xA0 || (der[0] & 0x1F) == 0x1F)
        return -1;
    return der[0] & 0x1F;
}

void ReadOther(std::vector<unsigned char> der, SignedDataView& view)
{
    // [1] IMPLICIT OtherRevocationInfoFormat: read as the SEQUENCE it stands for.
    der[0] = 0x30;
    const unsigned char* p = der.data();
    OtherPtr other(d2i_CMS_OtherRevocationInfoFormat(nullptr, &p, static_cast<long>(der.size())));
    if (!other || !other->otherRevInfoFormat)
        return;
    OtherRevocationInfo info;
    char oid[128] = {};
    OBJ_obj2txt(oid, sizeof oid, other->otherRevInfoFormat, 1);
    info.format = oid;
    if (other->otherRevInfo) {
        info.isSequence = other->otherRevInfo->type == V_ASN1_SEQUENCE;
        unsigned char* out = nullptr;
        const int n = i2d_ASN1_TYPE(other->otherRevInfo, &out);
        ossl::OpensslBytes owned(out);
        if (n > 0)
            info.otherRevInfo.assign(out, out + n);
    }
    view.otherRevocationInfo.push_back(std::move(info));
}

}  // namespace

SignedDataView ReadSignedData(const unsigned char* der, long length)
{
    SignedDataView view;
    if (!der || length <= 0)
        return view;
    const unsigned char* p = der;
    ViewPtr ci(d2i_JEX_CMS_ContentInfoView(nullptr, &p, length));
    if (!ci || !ci->content || OBJ_obj2nid(ci->contentType) != NID_pkcs7_signed)
        return view;
    const JEX_CMS_SignedDataView* sd = ci->content;
    view.version = ASN1_INTEGER_get(sd->version);
    if (sd->certificates) {
        view.hasCertificates = true;
        for (int i = 0; i < sk_ASN1_TYPE_num(sd->certificates); ++i) {
            std::vector<unsigned char> enc = WholeEncoding(sk_ASN1_TYPE_value(sd->certificates, i));
            const int tag = ContextTag(enc);
            if (tag == 1 || tag == 2) {
                enc[0] = 0x30;
                view.attributeCertificates.push_back(std::move(enc));
            }
        }
    }
    if (sd->crls) {
        view.hasRevocationInfo = true;
        for (int i = 0; i < sk_ASN1_TYPE_num(sd->crls); ++i) {
            std::vector<unsigned char> enc = WholeEncoding(sk_ASN1_TYPE_value(sd->crls, i));
            if (!enc.empty())
                view.revocationInfoChoices.push_back(enc);
            if (ContextTag(enc) == 1)
                ReadOther(std::move(enc), view);
        }
    }
    for (int i = 0; i < sk_JEX_CMS_SignerInfoView_num(sd->signerInfos); ++i) {
        const JEX_CMS_SignerInfoView* si = sk_JEX_CMS_SignerInfoView_value(sd->signerInfos, i);
        view.signerInfoVersions.push_back(ASN1_INTEGER_get(si->version));
        std::vector<std::vector<unsigned char>> attrs;
        for (int j = 0; si->unsignedAttrs && j < sk_ASN1_TYPE_num(si->unsignedAttrs); ++j)
            attrs.push_back(WholeEncoding(sk_ASN1_TYPE_value(si->unsignedAttrs, j)));
        view.unsignedAttributes.push_back(std::move(attrs));
    }
    view.ok = true;
    return view;
}

bool ReadsAsReencoded(const SignedDataView& view)
{
    // An entry's own encoding comes out of the encoder as it went in; only
    // the order of a SET OF may change, as DER sorts its entries by encoding.
    // With one entry of each list read there is no order to change.
    return view.ok && view.signerInfoVersions.size() < 2 && view.attributeCertificates.size() < 2 &&
           view.otherRevocationInfo.size() < 2;
}

SignedDataView ReadSignedData(CMS_ContentInfo* cms)
{
    if (!cms)
        return {};
    unsigned char* der = nullptr;
    const int n = i2d_CMS_ContentInfo(cms, &der);
    ossl::OpensslBytes owned(der);
    if (n <= 0)
        return {};
    return ReadSignedData(der, n);
}

}  // namespace JexCrypt2Lib::cmsasn1
