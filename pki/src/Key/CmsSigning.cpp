#include "pki/src/Key/CmsSigning.h"

#include "pki/src/framework/DuzERA2Exception.h"

namespace DuzERA2Lib {

// The crypto library's CMS signer has not arrived yet.
std::vector<unsigned char> SignCmsEmbedded(const JexCrypt2Lib::X509Certificate&, int, bool,
                                           const std::vector<unsigned char>&)
{
    RaiseDuzERA2Exception(210, L"CMS signing is not available in this version.");
}

}  // namespace DuzERA2Lib
