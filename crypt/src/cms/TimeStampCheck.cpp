// Time-stamp token verification for the CMS signer: the one time-stamp
// verifier of this library, in its stand-alone form.
#include "crypt/src/cms/TimeStampCheck.h"

#include "crypt/src/cades/VerifierTimeStamp.h"

namespace JexCrypt2Lib::cmsseam {

void VerifyTimeStampToken(const JexTsp2Lib::TspTimeStamp& token, const std::vector<unsigned char>& msg,
                          const VerifierCms& verifier, std::int64_t* genTime, std::shared_ptr<const X509Chain>& chain)
{
    chain.reset();
    // A plain CMS verifier gets the CAdES defaults for the rest.
    const VerifierCades* cades = dynamic_cast<const VerifierCades*>(&verifier);
    const VerifierCades options = cades ? *cades : VerifierCades(verifier);
    VerifierTimeStamp check(&token);
    check.Verify(msg, options, genTime, chain);
}

}  // namespace JexCrypt2Lib::cmsseam
