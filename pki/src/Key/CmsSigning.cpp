#include "pki/src/Key/CmsSigning.h"

#include "crypt/src/cms/SignedCms.h"
#include "crypt/src/cms/SignerCms.h"
#include "crypt/src/x509/X509Certificate.h"

namespace DuzERA2Lib {

namespace {

// A message signed only to be encoded: nothing reads its parts back, so the
// signature does not read them out of it (which costs an encoding and a
// decoding of the whole message).
class EncodedOnlyCms : public JexCrypt2Lib::SignedCms {
public:
    using SignedCms::SignedCms;
    void ParseCms(CMS_ContentInfo*) override { }
};

}  // namespace

std::vector<unsigned char> SignCmsEmbedded(const JexCrypt2Lib::X509Certificate& signerWithKey, int hashId,
                                           bool pssKeyParameters, const std::vector<unsigned char>& content)
{
    JexCrypt2Lib::SignerCms signer;
    signer.SetCertificate(signerWithKey);
    signer.SetHashAlgorithm(hashId);
    signer.SetCertificateOption(JexCrypt2Lib::SignerCms::cptCertSigner);
    signer.SetSignedAttributes(false);
    signer.SetKeyParam(pssKeyParameters);

    EncodedOnlyCms cms(content);
    cms.Sign(signer, 1, false);
    return cms.Encode();
}

}  // namespace DuzERA2Lib
