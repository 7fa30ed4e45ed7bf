// Certificate file tools: PEM text to DER, root-certificate texts (plain
// PEM, CMF and JCF containers) to blocks, the issuer of a certificate among
// them, key identifiers of certificates and requests, and the request blob
// of a card key.
#pragma once

#include <string>
#include <vector>

#include "crypt/src/x509/X509Certificate.h"
#include "pki/src/framework/Utils.h"
#include "platform/win_crypt32.h"

namespace DuzERA2Lib {

// True when the certificate's issuer name equals the issuer's subject name
// and its authority key identifier equals the issuer's subject key
// identifier (two empty identifiers are equal).
bool IsCertIssuedBy(const JexCrypt2Lib::X509Certificate& cert, const JexCrypt2Lib::X509Certificate& issuer);
bool IsCertIssuedBy(const ByteVector& certDer, const ByteVector& issuerDer);

namespace CertificatesTools {

struct CertBlock {
    std::string pem;
    ByteVector der;
    ByteVector jcf;  // the decoded JCF container; empty unless the text was one
    ByteVector cmf;  // the decoded CMF container; empty unless the text was one
    bool IsEmpty() const { return pem.empty() && der.empty() && jcf.empty() && cmf.empty(); }
};

// Body of the first PEM block (markers of capital letters, digits and white
// space). 102 "This does not contain valid PEM!\n" + text when there is none.
ByteVector PemToDer(const std::string& text);
// PEM when the text holds "-----BEGIN", else bare Base64.
ByteVector PemOrDerToBytes(const std::string& text);
CertBlock ParseCertBlock(const std::string& text);
std::vector<CertBlock> ParseCertBlocks(const std::vector<std::string>& texts);
// 219 for a malformed container or contents that are no certificate.
ByteVector GetCertFromCMF(const ByteVector& container);
ByteVector GetCertFromJCF(const ByteVector& container);
// The first block whose certificate issued cert; an empty block when none.
CertBlock FindCertBlock(const ByteVector& certDer, const std::vector<std::string>& rootTexts);
CertBlock FindCertBlockForPem(const std::string& certPem, const std::vector<std::string>& rootTexts);

// SHA-1 of the subjectPublicKey bits (20 bytes); empty for undecodable input.
ByteVector GetCertificateKeyId(const ByteVector& certDer);
ByteVector GetCertContextKeyId(win::PCCERT_CONTEXT context);
ByteVector GetRequestKeyId(const std::string& requestPem);

}  // namespace CertificatesTools

// 00, the text length as 32-bit little-endian, the text bytes (up to its
// first NUL).
ByteVector PackRequestBlob(const std::string& text);
// The bytes after the first five as text; "" for a blob shorter than that.
std::string UnpackRequestBlob(const ByteVector& blob);

}  // namespace DuzERA2Lib
