// Chain building as certificate verification and CMS signing reach it.
#include "crypt/src/x509/ChainSeam.h"

#include "crypt/src/CryptException.h"
#include "crypt/src/LoggerInterfaceHandle.h"
#include "crypt/src/x509/ValidationDataStore.h"
#include "crypt/src/x509/X509Chain.h"
#include "crypt/src/x509/X509ChainPolicy.h"
#include "crypt/src/x509/X509Store.h"

namespace JexCrypt2Lib::chainseam {

bool ChecksTimeValidity(const X509ChainPolicy& policy)
{
    // The policy stores the option negatively, so time validity is checked when the flag is off.
    return !policy.GetNoCheckTimeValidity();
}

void BuildChain(const X509Certificate& cert, std::int64_t t, const X509ChainPolicy& policy,
                std::unique_ptr<X509Chain>& chain)
{
    // The chain only reads its policy while it builds (its Reset, which
    // would change it, is never called here); the caller's policy outlives
    // the call.
    chain = std::make_unique<X509Chain>(const_cast<X509ChainPolicy*>(&policy));
    // The chain is assigned before Build runs, so the caller keeps whatever Build left in it even
    // if Build throws; Build gets the address of this call's own copy of t.
    chain->Build(cert, &t);
}

namespace {

// The store's items, the policy's extra certificates and then the store's
// CRLs and responses, in that order, in one memory store.
std::shared_ptr<X509MemoryStore> GatherValidationData(const ValidationDataStore& store, const X509ChainPolicy& policy,
                                                      LoggerInterfaceHandle& log)
{
    // The store is shared so that the chain can keep it alive together with the policy copy that
    // points at it.
    auto extra = std::make_shared<X509MemoryStore>();
    // The store's certificates go in first, so in the memory store they come before the policy's
    // own extra certificates.
    for (const ValidationDataPOEItem& item : store.GetItems(ValidationDataPOEItem::kCertificate)) {
        if (!item.GetCertificate() || !item.GetCertificate()->GetX509()) {
            log.WriteError(L"Verify: crlNext.GetCertificate()->GetX509() is NULL");
            ThrowCryptException(101, L"certNext.GetCertificate()=NULL or certNext.GetCertificate()->GetX509()=NULL");
        }
        extra->AddCertificate(*item.GetCertificate());
    }
    // The copied policy's extra store is replaced by this memory store, so the original extra
    // certificates are copied in here or they would be lost to the build.
    if (X509Store* policyExtra = policy.GetExtraStore()) {
        for (const X509Certificate& cert : policyExtra->GetCertificates())
            extra->AddCertificate(cert);
    }
    // Each item must carry a decoded CRL; an empty item throws 101 and stops the gathering.
    for (const ValidationDataPOEItem& item : store.GetItems(ValidationDataPOEItem::kCrl)) {
        if (!item.GetCrl() || !item.GetCrl()->GetX509Crl()) {
            log.WriteError(L"Verify: crlNext.GetCrl()->GetX509Crl() is NULL");
            ThrowCryptException(101, L"crlNext.GetCrl()=NULL or crlNext.GetCrl()->GetX509Crl()=NULL");
        }
        extra->AddCrl(*item.GetCrl());
    }
    // Responses come last; an item without a response throws 101 like the other kinds.
    for (const ValidationDataPOEItem& item : store.GetItems(ValidationDataPOEItem::kOcspResponse)) {
        if (!item.GetOcsp()) {
            log.WriteError(L"Verify: ocspNext.GetOcsp() is NULL");
            ThrowCryptException(101, L"ocspNext.GetOcsp()=NULL");
        }
        extra->AddOcspResponse(*item.GetOcsp());
    }
    return extra;
}

}  // namespace

void BuildChainWithValidationData(const X509Certificate& cert, std::int64_t t, const X509ChainPolicy& policy,
                                  ValidationDataStore* store, std::unique_ptr<X509Chain>& chain)
{
    // Reset first, so any throw below leaves the caller with no chain at all.
    chain.reset();
    LoggerInterfaceHandle log(L"X509Chain");
    // Only this bit of the build mode decides whether validation data is gathered.
    const bool supplied = (policy.GetChainBuildMode() & X509ChainPolicy::cptChainBuildSuppliedValData) != 0;
    // Asking for supplied validation data without a store throws 102 before anything is built.
    if (supplied && !store) {
        log.WriteError(L"Verify: ChainBuildMode = cptChainBuildSuppliedValData but ValidationStore is not set");
        ThrowCryptException(102,
                            L"GetChainBuildMode() & X509ChainPolicy::cptChainBuildSuppliedValData && pStore == NULL");
    }
    // The copy and its memory store live as long as the chain handed out.
    auto copy = std::make_shared<X509ChainPolicy>(policy);
    std::shared_ptr<X509MemoryStore> extra;
    if (supplied) {
        // The target certificate itself joins the store with POE t before gathering; if it is
        // already there, the earlier nonzero time stays.
        store->AddCertificate(cert, t);
        extra = GatherValidationData(*store, policy, log);
        // The copy gets only a raw pointer; HoldPolicy below is what keeps the memory store alive.
        copy->SetExtraStore(extra.get());
    }
    // Without supplied data, extra stays null and the copy keeps the policy's own extra store.
    chain = std::make_unique<X509Chain>();
    chain->HoldPolicy(copy, extra);
    // The store pointer passes through even without the supplied-data bit, and it may be null
    // then.
    chain->BuildWithPOE(cert, &t, store);
}

std::vector<X509Certificate> BuildSignerChain(const X509Certificate& signer, X509Store* trustStore,
                                              X509Store* extraStore)
{
    X509ChainPolicy policy;
    // The policy and the chain are both local, so the chain's pointer to the policy stays valid
    // for its whole use.
    policy.SetTrustStore(trustStore);
    if (extraStore)
        policy.SetExtraStore(extraStore);
    // Revocation option 0 is set explicitly on the default policy before the build.
    policy.SetRevocationOption(0);
    X509Chain chain(&policy);
    // A null time leaves the build without a given validation time.
    chain.Build(signer, nullptr);
    // The certificates are copied out before the chain and the policy are destroyed.
    return chain.GetCertificates();
}

}  // namespace JexCrypt2Lib::chainseam
