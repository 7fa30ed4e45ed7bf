// Chain building as certificate verification and CMS signing reach it.
#include "crypt/src/x509/ChainSeam.h"

#include "crypt/src/CryptException.h"
#include "crypt/src/LoggerInterfaceHandle.h"
#include "crypt/src/x509/X509Chain.h"
#include "crypt/src/x509/X509ChainPolicy.h"

namespace JexCrypt2Lib::chainseam {

bool ChecksTimeValidity(const X509ChainPolicy& policy)
{
    return !policy.GetNoCheckTimeValidity();
}

void BuildChain(const X509Certificate& cert, std::int64_t t, const X509ChainPolicy& policy,
                std::unique_ptr<X509Chain>& chain)
{
    // The chain only reads its policy while it builds (its Reset, which
    // would change it, is never called here); the caller's policy outlives
    // the call.
    chain = std::make_unique<X509Chain>(const_cast<X509ChainPolicy*>(&policy));
    chain->Build(cert, &t);
}

void BuildChainWithValidationData(const X509Certificate&, std::int64_t, const X509ChainPolicy& policy,
                                  ValidationDataStore* store, std::unique_ptr<X509Chain>& chain)
{
    chain.reset();
    LoggerInterfaceHandle log(L"X509Chain");
    if ((policy.GetChainBuildMode() & X509ChainPolicy::cptChainBuildSuppliedValData) && !store) {
        log.WriteError(L"Verify: ChainBuildMode = cptChainBuildSuppliedValData but ValidationStore is not set");
        ThrowCryptException(102,
                            L"GetChainBuildMode() & X509ChainPolicy::cptChainBuildSuppliedValData && pStore == NULL");
    }
    // Validation at proof-of-existence times is not part of this version.
    log.WriteError(L"Verify: validation with proof-of-existence times is not available in this version");
    ThrowCryptException(101, L"BuildWithPOE not available in this version");
}

std::vector<X509Certificate> BuildSignerChain(const X509Certificate& signer, X509Store* trustStore,
                                              X509Store* extraStore)
{
    X509ChainPolicy policy;
    policy.SetTrustStore(trustStore);
    if (extraStore)
        policy.SetExtraStore(extraStore);
    policy.SetRevocationOption(0);
    X509Chain chain(&policy);
    chain.Build(signer, nullptr);
    return chain.GetCertificates();
}

}  // namespace JexCrypt2Lib::chainseam
