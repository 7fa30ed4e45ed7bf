// Stand-ins for the level-aware verification of SignedCades2 until its
// real bodies arrive; the file that brings them deletes this one (a
// duplicate definition at link time is the reminder). Each answers that the
// verification is not available, never a pass.
#include "crypt/src/CryptException.h"
#include "crypt/src/cades/SignedCades2.h"

namespace JexCrypt2Lib {

namespace {

[[noreturn]] void NotAvailable()
{
    LoggerInterfaceHandle(L"SignedCades2").WriteError(L"Verify: the CAdES level verification is not present.");
    ThrowCryptException(101, L"SignedCades2 - verification not available in this version");
}

}  // namespace

void SignedCades2::Verify(const VerifierCades&, ValidationDataStore*, int)
{
    NotAvailable();
}

void SignedCades2::Verify(const VerifierCades&, int)
{
    NotAvailable();
}

void SignedCades2::VerifyDigest(const std::vector<unsigned char>&, const VerifierCades&, ValidationDataStore*, int)
{
    NotAvailable();
}

void SignedCades2::VerifyDigest(const VerifierCades&, const std::vector<unsigned char>&, int)
{
    NotAvailable();
}

void SignedCades2::SignerInfo::VerifySignatureTimeStamp(TimeStampVerificationData*, const VerifierCades&,
                                                        ValidationDataStore*, const std::vector<unsigned char>&)
{
    NotAvailable();
}

void SignedCades2::SignerInfo::VerifyArchiveTimeStamp(TimeStampVerificationData*, const VerifierCades&,
                                                      ValidationDataStore*, const std::vector<unsigned char>&,
                                                      const X509Certificate*)
{
    NotAvailable();
}

}  // namespace JexCrypt2Lib
