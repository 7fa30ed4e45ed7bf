/*
 * Reads and writes the DER of CMS SignedData alongside OpenSSL, so that signer content keeps a
 * layout OpenSSL's own encoder would change. A small bounded TLV walker (ReadElement, Children)
 * finds each SignerInfo's fields as offsets into one encoding. ReadSignerInfos uses it, and
 * i2d_CADES_ContentInfo uses it after OpenSSL has encoded a message, to write every signer's
 * unsigned attributes back in the order of that signer's stack. DecodeSharingCertificates decodes
 * a message whose certificates are already decoded X509 objects, matched by their encoding.
 * EncodeSignerInfoFields and EncodeSignedAttributes give the DER of single SignerInfo fields and
 * of the signed attributes.
 */
#include "crypt/src/cades/CadesStructures.h"

#include <cstring>

#include <openssl/err.h>
#include <openssl/objects.h>

#include "crypt/src/CryptException.h"
#include "crypt/src/cades/internal/AttributeUtil.h"
#include "crypt/src/internal/CryptOsslPtr.h"
#include "platform/win_crypt32_der.h"

// The signedAttrs field of a SignerInfo: a SET OF Attribute with tag [0] IMPLICIT, so its encoding
// starts with 0xa0 where a plain SET would start with 0x31.
ASN1_ITEM_TEMPLATE(CADES_SignedAttributes) = ASN1_EX_TEMPLATE_TYPE(ASN1_TFLG_SET_OF | ASN1_TFLG_IMPLICIT, 0,
                                                                   SignedAttributes, X509_ATTRIBUTE)
    ASN1_ITEM_TEMPLATE_END(CADES_SignedAttributes)

        namespace JexCrypt2Lib::cades
{
    namespace {

    // pkcs7-signedData, 1.2.840.113549.1.7.2
    constexpr unsigned char kSignedDataOid[] = {0x2a, 0x86, 0x48, 0x86, 0xf7, 0x0d, 0x01, 0x07, 0x02};

    // One-byte and longer tags, definite lengths of up to four octets in any
    // form: the signer walk's headers. An indefinite length is not DER.
    constexpr win::der::Rules kSignerHeaders{win::der::TagNumbers::Any, win::der::Lengths::UpToFour};

    // Reads the element whose header starts at pos without going past end, and records offsets
    // from der's start: the tag, the content, the content length and the whole size. False when
    // pos is at or past end, or when the header breaks kSignerHeaders or overruns end.
    bool ReadElement(const unsigned char* der, std::size_t end, std::size_t pos, DerElement& out)
    {
        if (pos >= end)
            return false;
        const unsigned char* at = der + pos;
        win::der::Element element;
        if (!win::der::ReadElement(at, der + end, kSignerHeaders, element))
            return false;
        out.offset = pos;
        // element.content points into der, so subtracting der gives an absolute offset that works
        // on the same buffer later.
        out.contentOffset = static_cast<std::size_t>(element.content - der);
        out.contentLength = element.Length();
        out.length = element.Size();
        out.present = true;
        return true;
    }

    // Splits parent's content into consecutive elements, each of which must end inside the parent
    // because end is the parent's content end, not the buffer's. Empty content gives no children
    // and true; a bad child gives false and leaves out partly filled.
    bool Children(const unsigned char* der, const DerElement& parent, std::vector<DerElement>& out)
    {
        out.clear();
        std::size_t pos = parent.contentOffset;
        const std::size_t end = parent.contentOffset + parent.contentLength;
        while (pos < end) {
            DerElement child;
            if (!ReadElement(der, end, pos, child))
                return false;
            out.push_back(child);
            pos += child.length;
        }
        return true;
    }

    // Maps a SignerInfo SEQUENCE onto version, sid, digestAlgorithm, an optional [0] signedAttrs,
    // signatureAlgorithm, an OCTET STRING signature and an optional [1] unsignedAttrs that must
    // come last. Fields are told apart by their tag bytes only, and their inner content is not
    // checked.
    bool ReadSignerInfo(const unsigned char* der, const DerElement& whole, SignerInfoDer& out)
    {
        std::vector<DerElement> fields;
        if (der[whole.offset] != 0x30 || !Children(der, whole, fields) || fields.size() < 5)
            return false;
        out.whole = whole;
        std::size_t i = 0;
        out.version = fields[i++];
        out.sid = fields[i++];
        out.digestAlgorithm = fields[i++];
        if (der[fields[i].offset] == 0xa0)
            out.signedAttrs = fields[i++];
        // With signedAttrs present i is 4, so six fields are needed; the earlier check for five
        // only covers a SignerInfo without them.
        if (i + 2 > fields.size())
            return false;
        out.signatureAlgorithm = fields[i++];
        out.signature = fields[i++];
        if (der[out.signature.offset] != 0x04)
            return false;
        // Anything after signature must be one [1] element; a further field or any other tag
        // rejects the SignerInfo.
        if (i < fields.size()) {
            if (der[fields[i].offset] != 0xa1 || i + 1 != fields.size())
                return false;
            out.unsignedAttrs = fields[i];
        }
        return true;
    }

    // Writes the unsigned attributes of every encoded SignerInfo in the order of
    // the matching signer's stack. SignerInfos are a SET OF and OpenSSL sorts
    // them too, so each is matched by its signature value.
    bool RewriteUnsignedAttributes(unsigned char* der, std::size_t length, const CMS_ContentInfo* cms)
    {
        // Only SignedData has signers; any other content type leaves the encoding as it is and
        // counts as success.
        if (OBJ_obj2nid(CMS_get0_type(cms)) != NID_pkcs7_signed)
            return true;
        STACK_OF(CMS_SignerInfo)* signers = CMS_get0_SignerInfos(const_cast<CMS_ContentInfo*>(cms));
        std::vector<SignerInfoDer> encoded;
        if (!ReadSignerInfos(der, length, encoded))
            return false;
        for (const SignerInfoDer& part : encoded) {
            if (!part.unsignedAttrs.present)
                continue;
            const unsigned char* value = der + part.signature.contentOffset;
            CMS_SignerInfo* match = nullptr;
            // The first signer on the stack whose signature octets match the encoded ones in
            // length and content is taken, so two signers with the same signature value both map
            // to the first.
            for (int i = 0; i < sk_CMS_SignerInfo_num(signers) && !match; ++i) {
                CMS_SignerInfo* si = sk_CMS_SignerInfo_value(signers, i);
                const ASN1_OCTET_STRING* signature = CMS_SignerInfo_get0_signature(si);
                if (signature &&
                    static_cast<std::size_t>(ASN1_STRING_length(signature)) == part.signature.contentLength &&
                    std::memcmp(ASN1_STRING_get0_data(signature), value, part.signature.contentLength) == 0)
                    match = si;
            }
            if (!match)
                return false;
            std::vector<unsigned char> attributes;
            for (int i = 0; i < CMS_unsigned_get_attr_count(match); ++i) {
                unsigned char* attr = nullptr;
                const int len = i2d_X509_ATTRIBUTE(CMS_unsigned_get_attr(match, i), &attr);
                ossl::OpensslBytes owner(attr);
                if (len <= 0 || !attr)
                    return false;
                attributes.insert(attributes.end(), attr, attr + len);
            }
            // The rewrite is done in place, so the attributes in stack order must fill the SET's
            // content exactly. The same attributes in another order have the same total length;
            // any other length means the encoding and the stack disagree, and the whole call
            // fails.
            if (attributes.size() != part.unsignedAttrs.contentLength)
                return false;
            // Only the SET's content is replaced. Its tag and length bytes, and every offset read
            // earlier, stay valid because the size does not change.
            std::memcpy(der + part.unsignedAttrs.contentOffset, attributes.data(), attributes.size());
        }
        return true;
    }

    void FreeBorrowingStack(STACK_OF(X509_ATTRIBUTE) * stack)
    {
        // sk_X509_ATTRIBUTE_free frees the stack alone and not its elements, which stay with the
        // signer.
        sk_X509_ATTRIBUTE_free(stack);
    }

    // DER of object with its encoder; empty when it cannot be encoded.
    template <typename T>
    std::vector<unsigned char> Der(const T* object, int (*i2d)(const T*, unsigned char**))
    {
        unsigned char* der = nullptr;
        // A null object is treated like an encoding failure and gives an empty vector.
        const int len = object ? i2d(object, &der) : -1;
        ossl::OpensslBytes owner(der);
        if (len <= 0 || !der)
            return {};
        return std::vector<unsigned char>(der, der + len);
    }

    // SignerIdentifier: issuerAndSerialNumber, or [0] IMPLICIT
    // SubjectKeyIdentifier.
    std::vector<unsigned char> SignerIdentifierDer(CMS_SignerInfo* signer)
    {
        ASN1_OCTET_STRING* keyId = nullptr;
        X509_NAME* issuer = nullptr;
        ASN1_INTEGER* serial = nullptr;
        if (CMS_SignerInfo_get0_signer_id(signer, &keyId, &issuer, &serial) != 1)
            return {};
        // A subjectKeyIdentifier is encoded as an OCTET STRING, and its tag 0x04 is replaced by
        // 0x80, the primitive form of [0] IMPLICIT; length and content stay as they are.
        if (keyId) {
            std::vector<unsigned char> der = Der<ASN1_OCTET_STRING>(keyId, i2d_ASN1_OCTET_STRING);
            if (!der.empty())
                der[0] = 0x80;
            return der;
        }
        const std::vector<unsigned char> name = Der<X509_NAME>(issuer, i2d_X509_NAME);
        const std::vector<unsigned char> number = Der<ASN1_INTEGER>(serial, i2d_ASN1_INTEGER);
        if (name.empty() || number.empty())
            return {};
        // issuerAndSerialNumber is rebuilt as a SEQUENCE holding the issuer Name's DER followed by
        // the serial INTEGER's DER.
        std::vector<unsigned char> der;
        win::der::AppendHeader(der, 0x30, name.size() + number.size());
        der.insert(der.end(), name.begin(), name.end());
        der.insert(der.end(), number.begin(), number.end());
        return der;
    }

    // The certificate of decoded whose encoding is element; null when none.
    X509* EncodedAs(const unsigned char* der, const DerElement& element, const std::vector<X509*>& decoded)
    {
        // Each candidate is encoded again and compared with the element's whole TLV, tag and
        // length included. The first equal one is returned, and null entries are skipped.
        for (X509* cert : decoded) {
            unsigned char* own = nullptr;
            const int len = cert ? i2d_X509(cert, &own) : -1;
            ossl::OpensslBytes owner(own);
            if (len > 0 && static_cast<std::size_t>(len) == element.length &&
                std::memcmp(own, der + element.offset, element.length) == 0)
                return cert;
        }
        return nullptr;
    }

    }  // namespace

    // Expects ContentInfo { signedData OID, [0] { SignedData } } with exactly these two parts, and
    // takes SignerInfos as the last SignedData field, which must be a SET; the other fields are
    // only counted (at least four). A SignerInfo that does not parse fails the whole call, and out
    // keeps the ones read before it.
    bool ReadSignerInfos(const unsigned char* der, std::size_t length, std::vector<SignerInfoDer>& out)
    {
        out.clear();
        DerElement contentInfo;
        std::vector<DerElement> parts;
        if (!der || !ReadElement(der, length, 0, contentInfo) || der[0] != 0x30 || !Children(der, contentInfo, parts) ||
            parts.size() != 2)
            return false;
        const DerElement& type = parts[0];
        if (der[type.offset] != 0x06 || type.contentLength != sizeof(kSignedDataOid) ||
            std::memcmp(der + type.contentOffset, kSignedDataOid, sizeof(kSignedDataOid)) != 0 ||
            der[parts[1].offset] != 0xa0)
            return false;
        std::vector<DerElement> explicitContent;
        if (!Children(der, parts[1], explicitContent) || explicitContent.size() != 1 ||
            der[explicitContent[0].offset] != 0x30)
            return false;
        std::vector<DerElement> signedData;
        if (!Children(der, explicitContent[0], signedData) || signedData.size() < 4)
            return false;
        const DerElement& signerInfos = signedData.back();
        std::vector<DerElement> infos;
        if (der[signerInfos.offset] != 0x31 || !Children(der, signerInfos, infos))
            return false;
        for (const DerElement& info : infos) {
            SignerInfoDer parsed;
            if (!ReadSignerInfo(der, info, parsed))
                return false;
            out.push_back(parsed);
        }
        return true;
    }

    // Each field is the DER of one SignerInfo part, taken from the decoded signer. A part that
    // cannot be encoded stays empty, and a null signer gives every field empty. version is written
    // as given, so 1 becomes 02 01 01.
    SignerInfoFields EncodeSignerInfoFields(CMS_SignerInfo * signer, long version)
    {
        SignerInfoFields fields;
        if (!signer)
            return fields;
        ossl::Asn1IntegerPtr number(ASN1_INTEGER_new());
        if (number && ASN1_INTEGER_set_int64(number.get(), version) == 1)
            fields.version = Der<ASN1_INTEGER>(number.get(), i2d_ASN1_INTEGER);
        fields.sid = SignerIdentifierDer(signer);
        X509_ALGOR* digest = nullptr;
        X509_ALGOR* signature = nullptr;
        // Only the digest and signature algorithms are wanted; the key and certificate outputs are
        // passed as null.
        CMS_SignerInfo_get0_algs(signer, nullptr, nullptr, &digest, &signature);
        fields.digestAlgorithm = Der<X509_ALGOR>(digest, i2d_X509_ALGOR);
        fields.signatureAlgorithm = Der<X509_ALGOR>(signature, i2d_X509_ALGOR);
        fields.signature = Der<ASN1_OCTET_STRING>(CMS_SignerInfo_get0_signature(signer), i2d_ASN1_OCTET_STRING);
        return fields;
    }

    // Decodes a SignedData ContentInfo so that its certificates are the given X509 objects rather
    // than new decodings. Each entry of the [0] certificates set must equal the encoding of one of
    // decoded. Null when the outer shape differs, when the set is missing, empty or repeated, when
    // an entry matches none of decoded, or when OpenSSL cannot decode or accept the result.
    CmsPtr DecodeSharingCertificates(const std::vector<unsigned char>& der, const std::vector<X509*>& decoded)
    {
        const unsigned char* bytes = der.data();
        DerElement contentInfo;
        std::vector<DerElement> parts;
        if (der.empty() || !ReadElement(bytes, der.size(), 0, contentInfo) || bytes[0] != 0x30 ||
            !Children(bytes, contentInfo, parts) || parts.size() != 2 || bytes[parts[0].offset] != 0x06 ||
            parts[0].contentLength != sizeof(kSignedDataOid) ||
            std::memcmp(bytes + parts[0].contentOffset, kSignedDataOid, sizeof(kSignedDataOid)) != 0 ||
            bytes[parts[1].offset] != 0xa0)
            return nullptr;
        std::vector<DerElement> explicitContent;
        std::vector<DerElement> fields;
        if (!Children(bytes, parts[1], explicitContent) || explicitContent.size() != 1 ||
            bytes[explicitContent[0].offset] != 0x30 || !Children(bytes, explicitContent[0], fields))
            return nullptr;

        // The SignedData without its certificate set, and the certificates
        // that set names, in its order.
        std::vector<unsigned char> signedData;
        std::vector<X509*> certificates;
        // Every SignedData field except the [0] one is copied unchanged, so crls ([1]) and
        // signerInfos keep their bytes.
        for (const DerElement& field : fields) {
            if (bytes[field.offset] != 0xa0) {
                signedData.insert(signedData.end(), bytes + field.offset, bytes + field.offset + field.length);
                continue;
            }
            std::vector<DerElement> entries;
            // A certificates list that is already filled means this is a second [0] field, which
            // is rejected.
            if (!certificates.empty() || !Children(bytes, field, entries) || entries.empty())
                return nullptr;
            for (const DerElement& entry : entries) {
                // Only SEQUENCE entries are matched as certificates; the tagged CertificateChoices
                // end the call with null.
                X509* cert = bytes[entry.offset] == 0x30 ? EncodedAs(bytes, entry, decoded) : nullptr;
                if (!cert)
                    return nullptr;
                certificates.push_back(cert);
            }
        }
        if (certificates.empty())
            return nullptr;

        // The message is rebuilt from the inside out: a SEQUENCE around the kept fields, the
        // input's type OID with a new [0] header, then the outer SEQUENCE. Dropping a 1,500-byte
        // certificate set from a SignedData whose other fields total 429 bytes leaves content of
        // 429 bytes, so every length is computed anew rather than patched.
        std::vector<unsigned char> content;
        win::der::AppendHeader(content, 0x30, signedData.size());
        content.insert(content.end(), signedData.begin(), signedData.end());
        std::vector<unsigned char> message;
        const std::size_t typeEnd = parts[0].offset + parts[0].length;
        std::vector<unsigned char> body(bytes + parts[0].offset, bytes + typeEnd);
        win::der::AppendHeader(body, 0xa0, content.size());
        body.insert(body.end(), content.begin(), content.end());
        win::der::AppendHeader(message, 0x30, body.size());
        message.insert(message.end(), body.begin(), body.end());

        // A failure here (OpenSSL takes no duplicate certificate) leaves the
        // decoding to the caller, with nothing left on the error queue.
        ERR_set_mark();
        const unsigned char* p = message.data();
        CmsPtr cms(d2i_CMS_ContentInfo(nullptr, &p, static_cast<long>(message.size())));
        // The certificates are added in the set's order. Once one is refused the message is
        // dropped, and the rest of the loop does nothing.
        for (X509* cert : certificates) {
            if (cms && CMS_add1_cert(cms.get(), cert) != 1)
                cms.reset();
        }
        ERR_pop_to_mark();
        return cms;
    }

    // Gives the signer's signed attributes as one [0] IMPLICIT SET OF, encoded through OpenSSL's
    // template, which writes a SET OF in DER order. Empty for a null signer or for one without
    // signed attributes; 108 when the stack or the encoding fails.
    std::vector<unsigned char> EncodeSignedAttributes(CMS_SignerInfo * signer)
    {
        const int count = signer ? CMS_signed_get_attr_count(signer) : -1;
        if (count <= 0)
            return {};
        // Borrowed attributes: the signer keeps them.
        std::unique_ptr<STACK_OF(X509_ATTRIBUTE), ossl::Free<FreeBorrowingStack>> attributes(
            sk_X509_ATTRIBUTE_new_null());
        if (!attributes)
            ThrowCryptException(108, L"");
        for (int i = 0; i < count; ++i) {
            if (!sk_X509_ATTRIBUTE_push(attributes.get(), CMS_signed_get_attr(signer, i)))
                ThrowCryptException(108, L"");
        }
        unsigned char* der = nullptr;
        const int len = i2d_CADES_SignedAttributes(attributes.get(), &der);
        ossl::OpensslBytes owner(der);
        if (len <= 0 || !der)
            ThrowCryptException(108, L"");
        return std::vector<unsigned char>(der, der + len);
    }

}  // namespace JexCrypt2Lib::cades

CADES_ContentInfo* d2i_CADES_ContentInfo(CADES_ContentInfo** out, const unsigned char** in, long length)
{
    return d2i_CMS_ContentInfo(out, in, length);
}

// Encodes like i2d_CMS_ContentInfo, then writes each signer's unsigned attributes back in the
// order of its stack instead of OpenSSL's sorted order; a failed rewrite returns -1. Follows the
// i2d convention: a null out returns only the length, a null *out receives a new buffer, and
// otherwise len bytes go to *out and *out moves past them.
int i2d_CADES_ContentInfo(const CADES_ContentInfo* cms, unsigned char** out)
{
    if (!cms)
        return -1;
    unsigned char* der = nullptr;
    const int len = i2d_CMS_ContentInfo(cms, &der);
    JexCrypt2Lib::ossl::OpensslBytes owner(der);
    // A length reported without a buffer becomes -1; a zero or negative length is passed on as it
    // is.
    if (len <= 0 || !der)
        return len <= 0 ? len : -1;
    if (!JexCrypt2Lib::cades::RewriteUnsignedAttributes(der, static_cast<std::size_t>(len), cms))
        return -1;
    // The full encoding and rewrite run even for a null out, so the length returned equals what a
    // later call writes.
    if (!out)
        return len;
    if (!*out) {
        *out = owner.release();  // the caller frees it
        return len;
    }
    std::memcpy(*out, der, static_cast<std::size_t>(len));
    *out += len;
    return len;
}

int i2d_CADES_SignedAttributes(const STACK_OF(X509_ATTRIBUTE) * attributes, unsigned char** out)
{
    // Encodes through the [0] IMPLICIT SET OF template above; out follows ASN1_item_i2d's rules.
    return ASN1_item_i2d(reinterpret_cast<const ASN1_VALUE*>(attributes), out, ASN1_ITEM_rptr(CADES_SignedAttributes));
}
