// Where the CMS signer's time-stamp operations reach time-stamp token
// verification. Each of them goes through this one function.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "crypt/src/cades/VerificationData.h"
#include "crypt/src/x509/X509Chain.h"
#include "tsp/src/TimeStampToken.h"

namespace JexCrypt2Lib::cmsseam {

// Verifies token as a time-stamp over msg: the digest of msg equals the
// token's message imprint (136), its generation time is not after the
// verifier's time (0: now; 158, unless the verifier's compareTime is off),
// exactly one TSA signer (139, 114) whose certificate has the time-stamping
// usage (145), whose signature verifies, and whose certificate verifies
// under the verifier's option and a copy of its chain policy with purpose
// time-stamp signing. genTime (may be null) receives the generation time;
// chain receives the TSA chain, also when a later step fails. The first
// failure is raised after the remaining checks have run.
void VerifyTimeStampToken(const JexTsp2Lib::TspTimeStamp& token, const std::vector<unsigned char>& msg,
                          const VerifierCms& verifier, std::int64_t* genTime, std::shared_ptr<const X509Chain>& chain);

}  // namespace JexCrypt2Lib::cmsseam
