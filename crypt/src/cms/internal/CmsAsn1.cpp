/*
 * Reads a CMS SignedData's versions, attribute certificates, revocation choices and unsigned
 * attributes into a SignedDataView, by either of two paths that fill the view the same way.
 * ReadSignedData first walks the bytes in place with Walk and accepts only the exact SignedData
 * layout. On any mismatch it drops what it gathered and reads the bytes again through the ASN.1
 * templates declared here, which hold most fields as ANY. Both paths copy whole TLVs and pass each
 * [1] revocation entry to ReadOther. The CMS_ContentInfo overload encodes the message with i2d and
 * reads those bytes.
 */
#include "crypt/src/cms/internal/CmsAsn1.h"

#include <algorithm>
#include <initializer_list>
#include <iterator>

#include <openssl/asn1t.h>
#include <openssl/objects.h>

#include "crypt/src/internal/CryptOsslPtr.h"
#include "crypt/src/x509/X509Crl.h"
#include "platform/win_crypt32_der.h"
#include "platform/win_crypt32_x509.h"

// SignerInfo with everything after the version kept as it stands.
typedef struct JEX_CMS_SignerInfoView_st {
    ASN1_INTEGER* version;
    // sid is a CHOICE of a SEQUENCE or a [0] implicit value, so it is read as ANY and never looked
    // into.
    ASN1_TYPE* sid;
    X509_ALGOR* digestAlgorithm;
    // signedAttrs and unsignedAttrs are the optional [0] and [1] IMPLICIT SET OF; each attribute
    // is an ANY, so a SEQUENCE attribute keeps its whole encoding for WholeEncoding.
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

// content is typed straight as SignedData, so d2i fails when another content type's content does
// not parse that way; one that does parse is turned away by the OID check in
// ReadSignedDataByTemplates.
typedef struct JEX_CMS_ContentInfoView_st {
    ASN1_OBJECT* contentType;
    JEX_CMS_SignedDataView* content;
} JEX_CMS_ContentInfoView;

// Generates the typed sk_JEX_CMS_SignerInfoView_ functions that the signer loop in
// ReadSignedDataByTemplates uses.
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
    // For SEQUENCE, SET and OTHER, OpenSSL keeps the full TLV in asn1_string rather than just the
    // contents, which is what lets the tag byte be inspected and rewritten later.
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
    // Mask 0xE0 keeps the class and constructed bits, so 0xA0 means context-specific constructed.
    // For example 0xA1 gives 1, 0x30 gives -1 (universal), 0x81 gives -1 (primitive), and 0xBF
    // gives -1 (high tag number form).
    if (der.empty() || (der[0] & 0xE0) != 0xA0 || (der[0] & 0x1F) == 0x1F)
        return -1;
    return der[0] & 0x1F;
}

// Takes der by value because it rewrites the first byte. Callers pass only a non-empty [1] TLV. An
// entry that fails to decode or has no format OID adds nothing here, but it stays in
// revocationInfoChoices.
void ReadOther(std::vector<unsigned char> der, SignedDataView& view)
{
    // [1] IMPLICIT OtherRevocationInfoFormat: read as the SEQUENCE it stands for.
    der[0] = 0x30;
    const unsigned char* p = der.data();
    OtherPtr other(d2i_CMS_OtherRevocationInfoFormat(nullptr, &p, static_cast<long>(der.size())));
    if (!other || !other->otherRevInfoFormat)
        return;
    OtherRevocationInfo info;
    info.format = win::ObjectIdText(other->otherRevInfoFormat);
    if (other->otherRevInfo) {
        info.isSequence = other->otherRevInfo->type == V_ASN1_SEQUENCE;
        unsigned char* out = nullptr;
        // otherRevInfo is encoded again from the decoded ANY, so it holds i2d's output rather than
        // a slice of the input; owned frees that buffer on every path out of the block.
        const int n = i2d_ASN1_TYPE(other->otherRevInfo, &out);
        ossl::OpensslBytes owned(out);
        if (n > 0)
            info.otherRevInfo.assign(out, out + n);
    }
    view.otherRevocationInfo.push_back(std::move(info));
}

// ---- the plain DER road ----
// Most messages are plain DER: definite lengths, low tag numbers, each field
// of the kind the structure names. Such a message is walked in place; any
// other goes to the templates above, which read every form OpenSSL reads.
// The walk is stricter than the templates and gives what they give.

using Tlv = win::der::Element;

// Copies from the tag byte to the end, header included, unlike Walk(outer), which starts at the
// contents.
std::vector<unsigned char> Whole(const Tlv& tlv)
{
    return std::vector<unsigned char>(tlv.start, tlv.end);
}

// The TLVs of one content, one after the other.
class Walk {
public:
    Walk(const unsigned char* begin, const unsigned char* end) : m_at(begin), m_end(end) { }
    explicit Walk(const Tlv& outer) : Walk(outer.content, outer.end) { }

    // The next TLV when it has a definite length inside the content.
    bool Next(Tlv& out) { return win::der::ReadElement(m_at, m_end, win::der::kShortHeaders, out); }
    // A mismatched tag still consumes the TLV; every caller treats that as failure, so no rewind
    // is needed.
    bool Next(unsigned char tag, Tlv& out) { return Next(out) && out.tag == tag; }
    // Peeks at the first byte only and consumes nothing; it is used to test for optional fields.
    bool Ahead(unsigned char tag) const { return m_at < m_end && *m_at == tag; }
    bool Done() const { return m_at == m_end; }

    // Every remaining TLV has one of the tags; each is handed to take.
    template <typename Take>
    bool Each(std::initializer_list<unsigned char> tags, Take take)
    {
        Tlv item;
        // An empty content yields true with no calls to take, so an empty SET or [0]/[1] list is
        // accepted.
        while (!Done()) {
            if (!Next(item) || std::find(tags.begin(), tags.end(), item.tag) == tags.end())
                return false;
            take(item);
        }
        return true;
    }

private:
    const unsigned char* m_at;
    const unsigned char* m_end;
};

// Tag bytes for a constructed universal SEQUENCE and SET and for constructed context [0] and [1].
// Tags [2] (0xA2) and [3] (0xA3) are written inline.
constexpr unsigned char kSequence = 0x30;
constexpr unsigned char kSet = 0x31;
constexpr unsigned char kContext0 = 0xA0;
constexpr unsigned char kContext1 = 0xA1;

// A one-byte non-negative INTEGER (every version there is).
bool SmallInteger(Walk& walk, long& value)
{
    Tlv number;
    // Only values 0 to 127 pass: 02 01 03 gives 3, while 02 01 80 (negative) or a two-byte content
    // fails and sends the message to the templates.
    if (!walk.Next(0x02, number) || number.end - number.content != 1 || (number.content[0] & 0x80))
        return false;
    value = number.content[0];
    return true;
}

bool ReadPlainSignerInfo(const Tlv& signer, SignedDataView& view)
{
    Walk walk(signer);
    Tlv field;
    long version = 0;
    // The sid must be a SEQUENCE or a primitive [0] (0x80); its contents are not checked.
    if (!SmallInteger(walk, version) || !walk.Next(field) || (field.tag != kSequence && field.tag != 0x80) ||
        !walk.Next(kSequence, field))
        return false;
    // The signed attributes must each be a SEQUENCE; they are checked but not kept.
    if (walk.Ahead(kContext0) && !(walk.Next(field) && Walk(field).Each({kSequence}, [](const Tlv&) {})))
        return false;
    if (!walk.Next(kSequence, field) || !walk.Next(0x04, field))
        return false;
    std::vector<std::vector<unsigned char>> attrs;
    if (walk.Ahead(kContext1) &&
        !(walk.Next(field) && Walk(field).Each({kSequence}, [&](const Tlv& a) { attrs.push_back(Whole(a)); })))
        return false;
    // Nothing may follow the unsigned attributes.
    if (!walk.Done())
        return false;
    // Both lists are pushed only after the whole signer has been checked, so signerInfoVersions
    // and unsignedAttributes stay index-aligned.
    view.signerInfoVersions.push_back(version);
    view.unsignedAttributes.push_back(std::move(attrs));
    return true;
}

bool ReadPlainSignedData(const unsigned char* der, long length, SignedDataView& view)
{
    static constexpr unsigned char kSignedDataOid[] = {0x2A, 0x86, 0x48, 0x86, 0xF7, 0x0D, 0x01, 0x07, 0x02};
    Tlv contentInfo, type, explicitContent, signedData, field;
    // outer.Done() is never checked, so bytes after the ContentInfo are left unread.
    Walk outer(der, der + length);
    if (!outer.Next(kSequence, contentInfo))
        return false;
    Walk top(contentInfo);
    // The type's contents must equal kSignedDataOid byte for byte, and the [0] wrapper must be the
    // last field.
    if (!top.Next(0x06, type) || !std::equal(type.content, type.end, std::begin(kSignedDataOid), std::end(kSignedDataOid)) ||
        !top.Next(kContext0, explicitContent) || !top.Done())
        return false;
    Walk wrap(explicitContent);
    if (!wrap.Next(kSequence, signedData) || !wrap.Done())
        return false;
    Walk walk(signedData);
    // Each digest algorithm must be a SEQUENCE. The encapsulated content must be a SEQUENCE; it is
    // skipped without being read.
    if (!SmallInteger(walk, view.version) || !walk.Next(kSet, field) || !Walk(field).Each({kSequence}, [](const Tlv&) {}) ||
        !walk.Next(kSequence, field))
        return false;
    if (walk.Ahead(kContext0)) {
        view.hasCertificates = true;
        const auto take = [&](const Tlv& cert) {
            // Only [1] and [2] entries are kept; setting the first byte to 0x30 turns the implicit
            // tag back into the SEQUENCE it stands for, for example A1 .. becomes 30 ... Plain
            // certificates (0x30), [0] and [3] are accepted but not kept.
            if (cert.tag == kContext1 || cert.tag == 0xA2) {
                std::vector<unsigned char> enc = Whole(cert);
                enc[0] = 0x30;
                view.attributeCertificates.push_back(std::move(enc));
            }
        };
        if (!walk.Next(field) || !Walk(field).Each({kSequence, kContext0, kContext1, 0xA2, 0xA3}, take))
            return false;
    }
    if (walk.Ahead(kContext1)) {
        view.hasRevocationInfo = true;
        const auto take = [&](const Tlv& choice) {
            // Each choice is recorded whole, with its original tag; a [1] entry is also passed to
            // ReadOther.
            view.revocationInfoChoices.push_back(Whole(choice));
            if (choice.tag == kContext1)
                ReadOther(Whole(choice), view);
        };
        if (!walk.Next(field) || !Walk(field).Each({kSequence, kContext1}, take))
            return false;
    }
    // The signerInfos SET must be the last field of the SignedData.
    if (!walk.Next(kSet, field) || !walk.Done())
        return false;
    Walk signers(field);
    while (!signers.Done()) {
        Tlv signer;
        if (!signers.Next(kSequence, signer) || !ReadPlainSignerInfo(signer, view))
            return false;
    }
    // ok is set only once every signer has been read; a failure earlier leaves it false.
    view.ok = true;
    return true;
}

}  // namespace

SignedDataView ReadSignedData(const unsigned char* der, long length)
{
    SignedDataView view;
    if (!der || length <= 0)
        return view;
    // A failed walk's partly filled view is discarded, because the template path builds a new one.
    if (ReadPlainSignedData(der, length, view))
        return view;
    return ReadSignedDataByTemplates(der, length);
}

SignedDataView ReadSignedDataByTemplates(const unsigned char* der, long length)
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
            // A plain certificate starts with 0x30, so ContextTag gives -1 and the entry is
            // skipped, just as in the walk.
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
            // The copy is pushed before enc is moved into ReadOther; in the other order the
            // recorded choice would be empty.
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
    // owned frees the i2d buffer after the read returns; this is fine because the view holds its
    // own copies of every byte.
    ossl::OpensslBytes owned(der);
    if (n <= 0)
        return {};
    return ReadSignedData(der, n);
}

}  // namespace JexCrypt2Lib::cmsasn1
