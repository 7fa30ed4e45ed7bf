// CMS ContentInfo coding for CAdES messages. A decoded message is OpenSSL's
// own CMS_ContentInfo, so every CMS function takes it; the encoder writes each
// signer's unsigned attributes in the order they are stored instead of
// DER-sorting them, so that attributes appended later (time-stamps,
// validation data, archive time-stamps) stay behind the earlier ones and a
// decoded message re-encodes to the same bytes.
//
// OpenSSL 3.0 keeps its CMS structures private, so no item of the same
// layout can be declared: the message is encoded by OpenSSL and each
// SignerInfo's [1] unsignedAttrs is then rewritten in stack order. The
// rewrite is a permutation of the same attribute encodings, so every length
// stays as it is and the bytes are changed in place.
#pragma once

#include <cstddef>
#include <memory>
#include <vector>

#include <openssl/asn1t.h>
#include <openssl/cms.h>
#include <openssl/x509.h>

#include "crypt/src/internal/CryptOsslPtr.h"

typedef CMS_ContentInfo CADES_ContentInfo;

// As d2i_CMS_ContentInfo: BER or DER input (indefinite lengths too); a
// signer's unsigned attributes keep their order on the wire.
CADES_ContentInfo* d2i_CADES_ContentInfo(CADES_ContentInfo** out, const unsigned char** in, long length);
// DER, with unsigned attributes in stored order. The usual i2d contract:
// out null gives the length only; *out null gets a new OPENSSL_malloc'd
// buffer; otherwise the bytes are written at *out, which is advanced.
// Returns the length, or 0 or less on failure.
int i2d_CADES_ContentInfo(const CADES_ContentInfo* cms, unsigned char** out);

// [0] IMPLICIT SET OF Attribute: a signer's signed attributes with their
// SignerInfo tag, as the signature over them and the archive time-stamps
// see them.
DECLARE_ASN1_ITEM(CADES_SignedAttributes)
int i2d_CADES_SignedAttributes(const STACK_OF(X509_ATTRIBUTE) * attributes, unsigned char** out);

namespace JexCrypt2Lib::cades {

// One element of DER bytes: where its tag starts, its whole length, and its
// contents.
struct DerElement {
    std::size_t offset = 0;
    std::size_t length = 0;
    std::size_t contentOffset = 0;
    std::size_t contentLength = 0;
    bool present = false;
};

// The fields of one encoded SignerInfo.
struct SignerInfoDer {
    DerElement whole;
    DerElement version;
    DerElement sid;
    DerElement digestAlgorithm;
    DerElement signedAttrs;  // with its [0] tag
    DerElement signatureAlgorithm;
    DerElement signature;
    DerElement unsignedAttrs;  // with its [1] tag
};

// The SignerInfos of a DER signed-data ContentInfo in their encoded order.
// false when the bytes are not one, or not in definite lengths.
bool ReadSignerInfos(const unsigned char* der, std::size_t length, std::vector<SignerInfoDer>& out);

// DER of the signer's signed attributes with their [0] tag; empty when it
// has none. Failure: CryptException 108.
std::vector<unsigned char> EncodeSignedAttributes(CMS_SignerInfo* signer);

// The fields of a signer's SignerInfo as the message encoder writes them,
// made from the signer itself (the message is not encoded to read them);
// each is empty when the signer lacks it or it cannot be encoded. version:
// the SignerInfo's version.
struct SignerInfoFields {
    std::vector<unsigned char> version;
    std::vector<unsigned char> sid;
    std::vector<unsigned char> digestAlgorithm;
    std::vector<unsigned char> signatureAlgorithm;
    std::vector<unsigned char> signature;
};
SignerInfoFields EncodeSignerInfoFields(CMS_SignerInfo* signer, long version);

using CmsPtr = std::unique_ptr<CMS_ContentInfo, ossl::Free<CMS_ContentInfo_free>>;

// The signed-data message der holds, read as d2i_CADES_ContentInfo reads it,
// whose certificates are the decoded ones given (shared, not decoded again:
// in OpenSSL 3.0 every certificate decode sets up a key decoder). Null when
// der's certificate set holds anything but encodings of given certificates,
// or der is not definite-length signed data: the caller decodes der itself.
CmsPtr DecodeSharingCertificates(const std::vector<unsigned char>& der, const std::vector<X509*>& decoded);

}  // namespace JexCrypt2Lib::cades
