// Our own view of a SignedData's DER, for what OpenSSL 3.0 keeps private:
// the SignedData and SignerInfo versions, attribute certificates among the
// certificates and "other" revocation information. Read from the encoding,
// never from OpenSSL's internal layout.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include <openssl/cms.h>

namespace JexCrypt2Lib::cmsasn1 {

// An entry of the revocation set of the alternative other.
struct OtherRevocationInfo {
    std::string format;                       // dotted OID
    bool isSequence = false;                  // otherRevInfo is a SEQUENCE
    std::vector<unsigned char> otherRevInfo;  // its DER (i2d of the ANY)
};

struct SignedDataView {
    bool ok = false;  // false: not a SignedData we could read
    long version = 0;
    bool hasCertificates = false;
    // DER of each v1AttrCert [1] / v2AttrCert [2], first byte as 0x30.
    std::vector<std::vector<unsigned char>> attributeCertificates;
    bool hasRevocationInfo = false;
    // DER of every RevocationInfoChoice as it stands, whatever its format.
    std::vector<std::vector<unsigned char>> revocationInfoChoices;
    std::vector<OtherRevocationInfo> otherRevocationInfo;
    // Versions of the SignerInfos in their order.
    std::vector<long> signerInfoVersions;
    // Per SignerInfo, the DER of each unsigned attribute as it stands.
    std::vector<std::vector<std::vector<unsigned char>>> unsignedAttributes;
};

// Reads the message's own DER (i2d of cms).
SignedDataView ReadSignedData(CMS_ContentInfo* cms);
SignedDataView ReadSignedData(const unsigned char* der, long length);
// The same read through the ASN.1 templates alone, which take every form
// OpenSSL reads; ReadSignedData walks plain DER in place and gives the same.
SignedDataView ReadSignedDataByTemplates(const unsigned char* der, long length);

// Whether view, read from the bytes a message was decoded from, reads as the
// view of its re-encoding would (ReadSignedData(cms)), so that the message
// need not be encoded again to be read.
bool ReadsAsReencoded(const SignedDataView& view);

}  // namespace JexCrypt2Lib::cmsasn1
