// The CMS signature of a document with a certificate that carries its
// signing key: SignedData at level 1, content embedded, the signer's
// certificate only, no signed attributes, no time stamp.
#pragma once

#include <vector>

namespace JexCrypt2Lib {
class X509Certificate;
}

namespace DuzERA2Lib {

// hashId: the crypto library's hash number (1 SHA-1 ... 5 SHA-512);
// pssKeyParameters: RSASSA-PSS instead of PKCS#1 v1.5. Returns the DER.
std::vector<unsigned char> SignCmsEmbedded(const JexCrypt2Lib::X509Certificate& signerWithKey, int hashId,
                                           bool pssKeyParameters, const std::vector<unsigned char>& content);

}  // namespace DuzERA2Lib
