/*
 * Builds a SignedCms over the content with a single SignerCms that holds the certificate and its
 * key, then returns its encoding. Every signer setting is made before Sign is called.
 */
#include "pki/src/Key/CmsSigning.h"

#include "crypt/src/cms/SignedCms.h"
#include "crypt/src/cms/SignerCms.h"
#include "crypt/src/x509/X509Certificate.h"

namespace DuzERA2Lib {

std::vector<unsigned char> SignCmsEmbedded(const JexCrypt2Lib::X509Certificate& signerWithKey, int hashId,
                                           bool pssKeyParameters, const std::vector<unsigned char>& content)
{
    JexCrypt2Lib::SignerCms signer;
    signer.SetCertificate(signerWithKey);
    signer.SetHashAlgorithm(hashId);
    signer.SetCertificateOption(JexCrypt2Lib::SignerCms::cptCertSigner);
    signer.SetSignedAttributes(false);
    signer.SetKeyParam(pssKeyParameters);

    JexCrypt2Lib::SignedCms cms(content);
    cms.Sign(signer, 1, false);
    return cms.Encode();
}

}  // namespace DuzERA2Lib
