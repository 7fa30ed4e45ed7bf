// Verification operations of X509Certificate: time validity, the signature
// against an issuer key, and Verify, which holds a failed time or signature
// test until the chain (if asked for) has been built.
#include <ctime>
#include <exception>

#include <openssl/x509.h>

#include "crypt/src/CryptException.h"
#include "crypt/src/CryptUtils.h"
#include "crypt/src/x509/ChainSeam.h"
#include "crypt/src/x509/ExceptionHolder.h"
#include "crypt/src/x509/HoldFirstFailure.h"
#include "crypt/src/x509/X509Certificate.h"
#include "crypt/src/x509/X509Chain.h"
#include "log/JexLog.h"
#include "ocsp/src/OcspException.h"
#include "tsp/src/TspException.h"

namespace JexCrypt2Lib {

namespace {

// X509_cmp_time reads a time_t; ours are 64-bit on every Linux target.
int CmpTime(const ASN1_TIME* certTime, std::int64_t t)
{
    time_t tt = static_cast<time_t>(t);
    return X509_cmp_time(certTime, &tt);
}

// Runs one test of the deferred part and keeps the first failure.
template <typename F>
void Deferred(ExceptionHolder& held, F&& test)
{
    HoldFirstFailure(held, std::forward<F>(test));
}

// Hands the built chain to the caller's output, or drops it.
void FinishChain(std::unique_ptr<X509Chain>& built, X509Chain** chain)
{
    if (chain)
        *chain = built.release();
    built.reset();
}

}  // namespace

int CompareValidityTime(const X509* cert, const std::int64_t* t)
{
    const std::int64_t when = t ? *t : 0;
    if (CmpTime(X509_get0_notBefore(cert), when) == 1)
        return -1;
    if (CmpTime(X509_get0_notAfter(cert), when) < 0)
        return 1;
    return 0;
}

void CheckTimeValidityThrow(const X509* cert, const std::int64_t* t)
{
    auto scope = JexLog::OpenFuncScope(__FILE__, __LINE__, "JexCrypt2Lib::X509Certificate::CheckTimeValidityThrow",
                                       JexLog::LevelDebug);
    if (!cert) {
        JexLog::ErrorStream() << "CheckTimeValidityThrow: cert is NULL.";
        ThrowCryptException(102, L"cert=NULL");
    }
    const std::int64_t when = t ? *t : 0;
    // A conversion error (0) counts as valid in both comparisons.
    if (CmpTime(X509_get0_notBefore(cert), when) == 1) {
        JexLog::ErrorStream() << "Verify: Certificate is not yet valid.";
        ThrowCryptException(118, L"");
    }
    if (CmpTime(X509_get0_notAfter(cert), when) < 0) {
        JexLog::ErrorStream() << "Verify: Certificate has expired.";
        ThrowCryptException(118, L"");
    }
}

void X509Certificate::VerifySignature(EVP_PKEY* issuerKey, bool takeKey) const
{
    auto scope =
        JexLog::OpenFuncScope(__FILE__, __LINE__, "JexCrypt2Lib::X509Certificate::VerifySignature", JexLog::LevelDebug);
    if (!issuerKey) {
        JexLog::ErrorStream() << "Verify: X509_get_pubkey() failed.";
        ThrowCryptException(109, L"");
    }
    const int r = m_x509 ? X509_verify(m_x509, issuerKey) : 0;
    if (takeKey)
        EVP_PKEY_free(issuerKey);
    if (r != 1) {
        JexLog::ErrorStream() << AppendOpenSslErrors("Verify: X509_verify() failed.");
        ThrowCryptException(119, L"");
    }
}

namespace {

// What the two forms of Verify share. The forms differ in the time they test
// at (what a missing or zero time means), in whether the time test runs
// without a policy, and in how option 2 builds the chain.
template <typename Build>
void VerifyDeferred(const X509Certificate& cert, int option, std::int64_t when, bool testsTime,
                    const X509Certificate* issuer, const X509ChainPolicy* policy, X509Chain** chain, Build&& build)
{
    auto scope = JexLog::OpenFuncScope(__FILE__, __LINE__, "JexCrypt2Lib::X509Certificate::Verify", JexLog::LevelDebug);
    JexLog::InfoStream() << "Verify(VerifyOption:" << option << ")";
    X509* const x509 = cert.GetX509();
    if (!x509) {
        JexLog::WarnStream() << "Verify: m_pX509 is NULL";
        return;
    }
    if (chain)
        *chain = nullptr;

    ExceptionHolder held;
    if (testsTime)
        Deferred(held, [&] { CheckTimeValidityThrow(x509, &when); });
    if (option == 1) {
        Deferred(held, [&] {
            if (!issuer) {
                JexLog::ErrorStream() << "Verify: Issuer certificate not set.";
                ThrowCryptException(102, L"pIssuer=NULL");
            }
            cert.VerifySignature(issuer->GetX509() ? X509_get_pubkey(issuer->GetX509()) : nullptr, true);
        });
    }
    if (option == 2) {
        std::unique_ptr<X509Chain> built;
        try {
            if (!policy) {
                JexLog::ErrorStream() << "Verify: Chain policy not set.";
                ThrowCryptException(102, L"pChainPolicy=NULL");
            }
            build(when, *policy, built);
        } catch (...) {
            FinishChain(built, chain);
            held.Raise();
            throw;
        }
        FinishChain(built, chain);
    }
    held.Raise();
}

}  // namespace

void X509Certificate::Verify(int option, const std::int64_t* t, const X509Certificate* issuer,
                             const X509ChainPolicy* policy, X509Chain** chain) const
{
    const std::int64_t when = (t && *t != 0) ? *t : static_cast<std::int64_t>(std::time(nullptr));
    const bool testsTime = !policy || chainseam::ChecksTimeValidity(*policy);
    VerifyDeferred(*this, option, when, testsTime, issuer, policy, chain,
                   [this](std::int64_t at, const X509ChainPolicy& p, std::unique_ptr<X509Chain>& built) {
                       chainseam::BuildChain(*this, at, p, built);
                   });
}

void X509Certificate::Verify(int option, const std::int64_t* t, const X509ChainPolicy* policy,
                             ValidationDataStore* store, const X509Certificate* issuer, X509Chain** chain) const
{
    // Taken as given: the time test reads 0 as 1 January 1970, while the
    // chain build reads it as now.
    const std::int64_t when = t ? *t : 0;
    const bool testsTime = policy && chainseam::ChecksTimeValidity(*policy);
    VerifyDeferred(*this, option, when, testsTime, issuer, policy, chain,
                   [this, store](std::int64_t at, const X509ChainPolicy& p, std::unique_ptr<X509Chain>& built) {
                       chainseam::BuildChainWithValidationData(*this, at, p, store, built);
                   });
}

}  // namespace JexCrypt2Lib
