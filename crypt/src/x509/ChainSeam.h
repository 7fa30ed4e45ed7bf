// Where certificate verification and CMS signing reach chain building. Each
// caller goes through exactly one of these functions.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "crypt/src/x509/X509Certificate.h"

namespace JexCrypt2Lib {

class ValidationDataStore;
class X509Chain;
class X509ChainPolicy;
class X509Store;

namespace chainseam {

// Whether Verify tests the time validity under this policy (its
// NoCheckTimeValidity option is off).
bool ChecksTimeValidity(const X509ChainPolicy& policy);

// Verify option 2, form 1: a new X509Chain on the policy, Build(cert, t).
// chain receives what was built, also when the build throws.
void BuildChain(const X509Certificate& cert, std::int64_t t, const X509ChainPolicy& policy,
                std::unique_ptr<X509Chain>& chain);

// Verify option 2, form 2 (validation data and proof of existence), from
// the missing-store check on: the store's certificates, CRLs and responses
// become the extra store of a copy of the policy, and BuildWithPOE(cert, t,
// store) runs on it. chain as above; it keeps that policy copy alive.
void BuildChainWithValidationData(const X509Certificate& cert, std::int64_t t, const X509ChainPolicy& policy,
                                  ValidationDataStore* store, std::unique_ptr<X509Chain>& chain);

// CMS certificate options 2 and 3: the signer's chain built now under a
// default policy over the trust store (and the extra store when set),
// without revocation checks; first the signer, last the root.
std::vector<X509Certificate> BuildSignerChain(const X509Certificate& signer, X509Store* trustStore,
                                              X509Store* extraStore);

}  // namespace chainseam
}  // namespace JexCrypt2Lib
