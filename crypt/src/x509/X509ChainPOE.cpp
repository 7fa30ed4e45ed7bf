// Chain validation at a moment in the past. Every certificate, CRL and OCSP
// response carries the earliest time it is known to have existed (its
// proof of existence, POE); data counts only where that time lies inside the
// validity of the certificate that signed it, and a certificate that came
// into existence only after its issuer was revoked breaks the path.
#include <algorithm>
#include <optional>

#include <openssl/err.h>
#include <openssl/x509v3.h>

#include "crypt/src/CryptException.h"
#include "crypt/src/x509/ValidationDataStore.h"
#include "crypt/src/x509/X509Chain.h"
#include "crypt/src/x509/X509ChainInternal.h"
#include "crypt/src/x509/X509Store.h"
#include "httpclient/src/HttpClientException.h"
#include "log/JexClock.h"
#include "ocsp/src/OcspException.h"

namespace JexCrypt2Lib {

using namespace chain_detail;

namespace {

// True in the two revocation modes where a CRL may decide the status; revOcspOrCrl also counts as
// an OCSP mode in IsOcspMode, so one mode can satisfy both tests.
bool IsCrlMode(std::int32_t mode)
{
    return mode == X509ChainPolicy::revCrl || mode == X509ChainPolicy::revOcspOrCrl;
}

bool IsOcspMode(std::int32_t mode)
{
    return mode == X509ChainPolicy::revOcsp || mode == X509ChainPolicy::revOcspOrCrl;
}

// notBefore and notAfter of a bare certificate; false when unreadable.
bool Validity(const X509* cert, std::int64_t& notBefore, std::int64_t& notAfter)
{
    // Both conversions must succeed. When notBefore cannot be read, && skips the second call and
    // notAfter keeps the caller's value.
    return Asn1Seconds(X509_get0_notBefore(cert), notBefore) && Asn1Seconds(X509_get0_notAfter(cert), notAfter);
}

// A POE the signer's certificate covers: notBefore <= poe < notAfter.
bool WithinSignerValidity(const X509Certificate& signer, std::int64_t poe)
{
    // notBefore is inclusive and notAfter exclusive. For example, notBefore 100 and notAfter 200
    // accept POEs 100 through 199 and refuse 200.
    return signer.GetNotBefore() <= poe && signer.GetNotAfter() > poe;
}

}  // namespace

// ---- build -----------------------------------------------------------------

void X509Chain::BuildWithPOE(const X509Certificate& cert, const std::int64_t* time, ValidationDataStore* store)
{
    // Runs the build steps in a fixed order: parameter check, context setup, the POE solve, then
    // freeing the context. Any exception is recorded with RecordFailure before it is thrown on.
    try {
        LogBuildStart(L"BuildWithPOE", cert);
        // A null time or a time of 0 both mean the current clock time.
        m_verificationTime = (time && *time != 0) ? *time : jex::Clock::Now();
        // Without a caller's store the POE times the build works out are
        // kept for this build only: every certificate then counts as known
        // from the verification time.
        std::optional<ValidationDataStore> own;
        // own lives until this function returns, so store keeps pointing at a live object through
        // BuildSolveWithPOE; POEs written into it are lost afterwards.
        if (!store) {
            m_log->WriteDebug(L"BuildWithPOE: no validation data store, using one of the build's own");
            store = &own.emplace();
        }
        BuildCheckParams(cert);
        BuildInitializeCtx(cert);
        BuildSolveWithPOE(cert, store);
        // Reached only on success, because BuildSolveWithPOE frees the context itself before
        // rethrowing any failure.
        FreeBuildContext();
    } catch (...) {
        RecordFailure();
        throw;
    }
}

// Optionally adds the store's CRLs to the build's CRL list, then loops. Each pass builds a path
// whose certificates pass the validity and POE tests, fills m_elements from it and checks
// revocation down the path. A code 164 failure retries with the offending certificate removed; any
// other failure ends the build.
void X509Chain::BuildSolveWithPOE(const X509Certificate& cert, ValidationDataStore* store)
{
    try {
        m_log->WriteDebug(L"BuildSolveWithPOE");
        if (!store)
            Fail(L"BuildSolveWithPOE: pPOEStore is NULL", 102, L"pPOEStore=NULL");
        // The CRL list must exist even before any CRL is added, because the store's CRLs are
        // pushed onto it below and FindCrlWithPOE reads from it.
        if (!m_buildCtx || !m_buildCtx->crls)
            Fail(L"BuildSolveWithPOE: m_pBuildCtx is NULL.", 101, L"m_pBuildCtx=NULL");
        // Store CRLs join the list only when CRLs may decide the status and the build mode
        // includes supplied validation data.
        if (IsCrlMode(m_policy->GetRevocationMode()) &&
            (m_policy->GetChainBuildMode() & X509ChainPolicy::cptChainBuildSuppliedValData)) {
            for (const ValidationDataPOEItem& item : store->GetItems(ValidationDataPOEItem::kCrl)) {
                if (!item.GetCrl() || !item.GetCrl()->GetX509Crl())
                    Fail(L"BuildSolveWithPOE: crlNext.GetX509Crl()=NULL or crlNext.GetX509Crl()->GetX509Crl()=NULL",
                         101, L"crlNext.GetX509Crl()=NULL");
                // The reference is pushed into a list that frees its elements with X509_CRL_free.
                // When the push fails the reference is freed here instead, before the failure is
                // raised.
                X509_CRL* ref = item.GetCrl()->GetX509CrlRef();
                if (!sk_X509_CRL_push(m_buildCtx->crls.get(), ref)) {
                    X509_CRL_free(ref);
                    Fail(L"BuildSolveWithPOE: sk_X509_CRL_push() failed.", 101, L"sk_X509_CRL_push()");
                }
            }
        }

        // The first "issuer revoked before the certificate existed" failure:
        // it stands for the build when no other path passes.
        ExceptionHolder issuerRevoked;
        // Cleared before each attempt as well, so a path that failed with code 164 leaves no
        // revocation time behind.
        std::int64_t revocationTime = 0;
        for (;;) {
            // Each attempt starts from an empty element list, so elements of a dropped path do not
            // stay in front of the new one.
            m_elements.clear();
            STACK_OF(X509)* path = nullptr;
            try {
                // Once an issuer revocation has been seen, a later path-building failure with any
                // code but 101 is replaced by the stored code 164 failure, which explains the
                // build's end better.
                path = BuildPathWithPOE(cert, store);
            } catch (const CryptException& e) {
                if (issuerRevoked.IsSet() && e.GetCode() != 101) {
                    m_log->WriteError(L"BuildSolveWithPOE: no other path left after an issuer revocation.");
                    issuerRevoked.Raise();
                }
                throw;
            }
            if (!path)
                Fail(L"BuildSolveWithPOE: X509_STORE_CTX_get_chain() failed.", 117, L"");
            // The path becomes m_elements in order, with index 0 holding cert, so PoeResult can
            // attach OCSP or CRL data to the element at the same index.
            for (int i = 0; i < sk_X509_num(path); ++i)
                AddChainElement(sk_X509_value(path, i), nullptr, nullptr);

            // Counted before the check: PoeAfterIssuerRevocation removes the certificate from the
            // candidates before throwing code 164, and comparing counts afterwards shows whether
            // anything was removed.
            const int candidates = CandidateCount(m_buildCtx->trusted.get(), m_buildCtx->untrusted.get());
            try {
                revocationTime = 0;
                // Starting at index 0 the check recurses up to the top of the path. revocationTime
                // receives the revocation time counting at m_verificationTime for cert or, through
                // PoeResult, for an issuer, or 0 when none counts.
                CheckRevocationWithPOE(cert, path, 0, &m_verificationTime, store, &revocationTime);
                break;
            } catch (const CryptException& e) {
                if (e.GetCode() != 164)
                    throw;
                if (!issuerRevoked.IsSet())
                    issuerRevoked.Set(e);
                // The offending certificate has been taken out of the
                // candidates; when it was none of them (the certificate
                // itself), the same path would come back forever.
                if (CandidateCount(m_buildCtx->trusted.get(), m_buildCtx->untrusted.get()) == candidates)
                    issuerRevoked.Raise();
                // Called after each removal, as BuildPathWithPOE also does, before the next
                // attempt builds a path again.
                RebuildTrustStore();
                m_log->WriteDebug(L"BuildSolveWithPOE: trying another path");
            }
        }
        // A path was found, but cert or an issuer is revoked at the verification time. The time is
        // logged and the build fails with code 149.
        if (revocationTime > 0) {
            m_log->WriteErrorF(L"BuildSolveWithPOE: CRL certificate status revoked. Revocation time: %ls",
                               TimeText(revocationTime).c_str());
            ThrowCryptException(149, L"");
        }
    } catch (...) {
        // Frees the context on every failure, including those from BuildPathWithPOE and the
        // revocation check, then rethrows.
        FreeBuildContext();
        throw;
    }
}

// Asks BuildPath for a path and checks each certificate from the leaf up. Each must be valid at
// m_verificationTime (code 118) and have a POE inside its validity (code 167). The first failing
// certificate is removed from the candidates and the loop builds again; the first path that passes
// is returned.
STACK_OF(X509) * X509Chain::BuildPathWithPOE(const X509Certificate& cert, ValidationDataStore* store)
{
    if (!store)
        Fail(L"BuildPathWithPOE: pPOEStore is NULL", 102, L"pPOEStore=NULL");
    if (!m_buildCtx)
        Fail(L"BuildPathWithPOE: m_pBuildCtx is NULL.", 101, L"m_pBuildCtx=NULL");
    // The first rejected certificate explains the build's end better than
    // the verifier's "no issuer" once the candidates have run out.
    std::optional<std::pair<int, std::wstring>> rejection;
    // Raises the first rejection recorded, not the latest one. Its code picks the exception text:
    // 118 gets the verification-time text, any other code the POE text.
    auto raiseRejection = [&]() {
        m_log->WriteErrorF(L"BuildPathWithPOE: No path left. %ls", rejection->second.c_str());
        ThrowCryptException(rejection->first, rejection->first == 118
                                                  ? L"VerificationTime < NotBefore or VerificationTime > NotAfter"
                                                  : L"POE < NotBefore or POE > NotAfter");
    };
    // Each pass returns, throws or shrinks the candidate lists by at least one, so the loop ends.
    for (;;) {
        STACK_OF(X509)* path = nullptr;
        try {
            // The verify depth and the certificate-policy check are part of
            // this path's run, as they are of the ordinary road's one.
            path = BuildPath(cert, true);
        } catch (const CryptException& e) {
            // Once a certificate has been rejected, a build failure with any code other than 101
            // is reported as that first rejection.
            if (rejection && e.GetCode() != 101)
                raiseRejection();
            throw;
        }
        int rejected = -1;
        int code = 0;
        std::wstring reason;
        // Stops at the first rejected certificate. Both tests accept times equal to notBefore or
        // notAfter.
        for (int i = 0; i < sk_X509_num(path) && rejected < 0; ++i) {
            X509* x = sk_X509_value(path, i);
            std::int64_t notBefore = 0, notAfter = 0;
            if (!x || !Validity(x, notBefore, notAfter))
                Fail(L"BuildPathWithPOE: certificate validity cannot be read.", 101, L"pX509=NULL");
            const X509Certificate current(x, 2);
            if (m_verificationTime < notBefore || m_verificationTime > notAfter) {
                rejected = i;
                code = 118;
                reason = L"Certificate " + SubjectText(current) + L" is not valid at " + TimeText(m_verificationTime);
                break;
            }
            // 0 is "no POE": such a certificate is known from the
            // verification time on, like one the store does not hold.
            std::int64_t poe = 0;
            // A certificate the store lacks, or holds with POE 0, is recorded with the
            // verification time. Such a POE cannot fail the test below, since the verification
            // time has just passed the same bounds.
            if (!store->FindCertificateByX509(x, poe) || poe == 0) {
                poe = m_verificationTime;
                store->AddCertificate(current, poe);
            }
            // Only a POE taken from the store can fail here. For example, notBefore 2000 and a
            // stored POE 1500 give code 167, even when the certificate is valid at the
            // verification time.
            if (poe < notBefore || poe > notAfter) {
                rejected = i;
                code = 167;
                reason =
                    L"Certificate " + SubjectText(current) + L" has POE " + TimeText(poe) + L" outside its validity";
            }
        }
        if (rejected < 0)
            return path;

        m_log->WriteWarnF(L"BuildPathWithPOE: [%i] %ls.", rejected, reason.c_str());
        if (!rejection)
            rejection.emplace(code, reason);
        // The rejected certificate is cert itself, so removing it leaves nothing to build from and
        // the build ends at once.
        if (rejected == 0)
            raiseRejection();
        const int before = CandidateCount(m_buildCtx->trusted.get(), m_buildCtx->untrusted.get());
        // A reference of its own: the candidate lists may hold the last one.
        X509* x = sk_X509_value(path, rejected);
        // held owns the extra reference, which keeps x alive through RemoveCandidate and drops it
        // when the pass ends.
        X509_up_ref(x);
        const ossl::X509Ptr held(x);
        RemoveCandidate(held.get());
        // When x was in neither candidate list, the next build would return the same path, so the
        // build ends with the first rejection.
        if (CandidateCount(m_buildCtx->trusted.get(), m_buildCtx->untrusted.get()) == before)
            raiseRejection();
        RebuildTrustStore();
    }
}

// ---- revocation ------------------------------------------------------------

void X509Chain::CheckRevocationWithPOE(const X509Certificate& cert, STACK_OF(X509) * chain, std::int32_t index,
                                       const std::int64_t* time, ValidationDataStore* store,
                                       std::int64_t* revocationTime)
{
    // Decides revocation for the path element at index. It first finds this certificate's OCSP or
    // CRL data, then checks the issuer at index + 1 at this certificate's latest POE. The issuer's
    // revocation is then folded into this certificate's result. result is written only by
    // PoeResult, or as 0 on the early return.
    if (!cert.GetX509())
        Fail(L"CheckRevocationWithPOE: pCert is NULL", 102, L"pCert=NULL");
    if (!m_policy)
        Fail(L"CheckRevocationWithPOE: Chain policy not set.", 102, L"m_policy=NULL");
    std::int64_t ignored = 0;
    // result refers either to the caller's output or to a local, so the code below writes it
    // without null checks. It is cleared before the early return, so an unchecked position reports
    // 0.
    std::int64_t& result = revocationTime ? *revocationTime : ignored;
    result = 0;
    // When IsPositionChecked says this position is not checked, the function returns before the
    // bounds check and the store check.
    if (!IsPositionChecked(cert.GetX509(), index, chain ? sk_X509_num(chain) : 0))
        return;
    if (!chain || sk_X509_num(chain) <= index)
        Fail(L"CheckRevocationWithPOE: Index out of bounds", 103, L"sk_X509_num(pChain) <= index");
    if (!store)
        Fail(L"CheckRevocationWithPOE: pPOEStore is NULL", 102, L"pPOEStore=NULL");
    const std::int64_t checkTime = time ? *time : m_verificationTime;
    if (m_buildCtx) {
        // Each level of recursion sets signerPath again to the same chain, releasing the previous
        // references. CrlSigner searches this path for CRL signers above the issuer.
        m_buildCtx->signerPath.reset(X509_chain_up_ref(chain));
        if (!m_buildCtx->signerPath)
            Fail(L"CheckRevocationWithPOE: X509_chain_up_ref() failed.", 101, L"pChain=NULL");
    }

    // An anchor at the end of the path is its own issuer, as on the
    // ordinary road; a partial path's last certificate has none (102).
    const bool last = index + 1 >= sk_X509_num(chain);
    // At the last position a self-issued certificate is taken as its own issuer; everywhere else
    // the issuer is the next element up the path.
    const X509Certificate issuer =
        last && cert.IsSelfIssued() ? X509Certificate(cert) : X509Certificate(sk_X509_value(chain, index + 1), 2);
    if (m_log->IsDebugEnabled()) {
        m_log->WriteDebugF(L"CheckRevocationWithPOE: [%i] Certificate issuer: %ls.", static_cast<int>(index),
                           SubjectText(issuer).c_str());
    }

    PoeState state;
    // latestPoe starts as the later of the certificate's POE and the check time, and the OCSP or
    // CRL lookups below raise it to their data's POE.
    store->FindCertificate(cert, state.certPoe);
    state.latestPoe = std::max(state.certPoe, checkTime);
    const std::int32_t mode = m_policy->GetRevocationMode();
    // In revOcspOrCrl mode OCSP is tried first. A CRL is looked up only when no response was found
    // or the policy prefers CRLs, and a CRL that is found replaces the response in PoeFindCrl.
    if (IsOcspMode(mode))
        PoeFindOcsp(cert, issuer, checkTime, store, state);
    if (mode == X509ChainPolicy::revCrl ||
        (mode == X509ChainPolicy::revOcspOrCrl && (!state.response || m_policy->GetPreferCrl())))
        PoeFindCrl(cert, issuer, checkTime, store, state);

    std::int64_t issuerRevocation = 0;
    // The issuer is checked at latestPoe, the latest time at which data used for this certificate
    // is known to exist. For example, certPoe 100, checkTime 50 and ocspPoe 120 check the issuer
    // at 120.
    if (!last)
        CheckRevocationWithPOE(issuer, chain, index + 1, &state.latestPoe, store, &issuerRevocation);
    if (issuerRevocation > 0)
        PoeAfterIssuerRevocation(cert, issuer, checkTime, store, issuerRevocation, state);
    result = PoeResult(index, cert, checkTime, store, issuerRevocation, state);
}

// Takes the first suitable response in the store. Failing that, when the build mode allows
// clients, it uses one fetched from the OCSP client, dated now. With no response at all, revOcsp
// mode fails with code 147; other modes fall through to the CRL lookup.
void X509Chain::PoeFindOcsp(const X509Certificate& cert, const X509Certificate& issuer, std::int64_t checkTime,
                            ValidationDataStore* store, PoeState& state)
{
    int single = 0;
    std::int64_t poe = 0;
    if (const JexOcsp2Lib::OcspResponse* found = FindOcspInStore(cert, issuer, checkTime, store, 0, single, poe)) {
        // The store's response is copied, so state owns its own response object.
        state.response = std::make_unique<JexOcsp2Lib::OcspResponse>(*found);
        state.single = single;
        state.ocspPoe = poe;
    } else if ((m_policy->GetChainBuildMode() & X509ChainPolicy::cptChainBuildUseClients) &&
               m_policy->GetOcspClient()) {
        state.ocspPoe = 0;
        state.response = PoeAskOcspClient(cert, issuer, checkTime, false, state.single);
        // Fetched now: nothing proves it existed earlier.
        if (state.response)
            state.ocspPoe = jex::Clock::Now();
    }
    if (state.response) {
        // For example, certPoe 100, checkTime 200 and ocspPoe 300 give a latestPoe of 300.
        state.latestPoe = std::max({state.certPoe, checkTime, state.ocspPoe});
        return;
    }
    if (m_policy->GetRevocationMode() == X509ChainPolicy::revOcsp) {
        m_log->WriteErrorF(L"CheckRevocationWithPOE: Unable to obtain OCSP response. Certificate: %ls. Issuer: %ls. "
                           L"Time: %ls",
                           SubjectText(cert).c_str(), SubjectText(issuer).c_str(), TimeText(checkTime).c_str());
        ThrowCryptException(147, L"pOcspResponse=NULL");
    }
}

// Takes the first suitable CRL of the build's list, or one from the CRL client dated now. With no
// CRL it fails with code 147, unless revOcspOrCrl mode already holds a response.
void X509Chain::PoeFindCrl(const X509Certificate& cert, const X509Certificate& issuer, std::int64_t checkTime,
                           ValidationDataStore* store, PoeState& state)
{
    std::int64_t poe = 0;
    X509Crl crl = FindCrlWithPOE(cert, &issuer, &checkTime, store, &poe);
    if (crl.IsEmpty() && (m_policy->GetChainBuildMode() & X509ChainPolicy::cptChainBuildUseClients) &&
        m_policy->GetCrlClient()) {
        poe = 0;
        crl = PoeAskCrlClient(cert, issuer, checkTime, false);
        if (!crl.IsEmpty())
            poe = jex::Clock::Now();
    }
    if (crl.IsEmpty()) {
        // CRLs are only preferred: a usable response still decides.
        if (m_policy->GetRevocationMode() == X509ChainPolicy::revOcspOrCrl && state.response) {
            m_log->WriteDebug(L"CheckRevocationWithPOE: No CRL found, the OCSP response is used.");
            return;
        }
        m_log->WriteErrorF(L"CheckRevocationWithPOE: Unable to obtain CRL. Certificate: %ls. Issuer: %ls. Time: %ls",
                           SubjectText(cert).c_str(), SubjectText(issuer).c_str(), TimeText(checkTime).c_str());
        ThrowCryptException(147, L"GetCrl()=NULL or GetCrl()->GetX509Crl()=NULL");
    }
    // A CRL that is found wins over any response: the response and its POE are dropped, so
    // PoeResult reads the CRL.
    state.response.reset();
    state.ocspPoe = 0;
    state.crl = std::move(crl);
    state.crlPoe = poe;
    // latestPoe is computed afresh, so a discarded response's POE no longer raises it.
    state.latestPoe = std::max({state.certPoe, checkTime, state.crlPoe});
}

// When the certificate's POE lies after the issuer's revocation, the certificate is removed from
// the candidates (only while building) and code 164 is thrown; BuildSolveWithPOE turns that into
// another attempt. Otherwise, revocation data known only after the revocation is replaced by older
// data.
void X509Chain::PoeAfterIssuerRevocation(const X509Certificate& cert, const X509Certificate& issuer,
                                         std::int64_t checkTime, ValidationDataStore* store,
                                         std::int64_t issuerRevocation, PoeState& state)
{
    // Equal times pass: revocation 500 with certPoe 500 continues, while certPoe 501 fails.
    if (issuerRevocation < state.certPoe) {
        m_log->WriteErrorF(
            L"CheckRevocationWithPOE: Certificate POE is higher than issuer revocation time. "
            L"Certificate: %ls. Certificate POE: %ls Issuer: %ls. Issuer revocation time: %ls. Time: %ls",
            SubjectText(cert).c_str(), TimeText(state.certPoe).c_str(), SubjectText(issuer).c_str(),
            TimeText(issuerRevocation).c_str(), TimeText(checkTime).c_str());
        if (m_buildCtx)
            RemoveCandidate(cert.GetX509());
        ThrowCryptException(164, L"issuerRevocationTime < currCertPOE");
    }
    // A POE of 0 means no data is held. Data whose POE lies at or before the revocation is kept.
    if (state.ocspPoe > 0 && state.ocspPoe > issuerRevocation)
        PoeReplaceOcsp(cert, issuer, checkTime, store, issuerRevocation, state);
    if (state.crlPoe > 0 && state.crlPoe > issuerRevocation)
        PoeReplaceCrl(cert, issuer, checkTime, store, issuerRevocation, state);
}

// Searches the store with the issuer revocation as an upper bound, so only responses whose POE
// lies before it qualify. A response from the client is dated now, so it passes only when the
// revocation still lies in the future; for example, revocation 1000 and now 2000 give code 147.
void X509Chain::PoeReplaceOcsp(const X509Certificate& cert, const X509Certificate& issuer, std::int64_t checkTime,
                               ValidationDataStore* store, std::int64_t issuerRevocation, PoeState& state)
{
    // Only data that existed before the issuer was revoked can speak for
    // the certificate.
    state.response.reset();
    state.ocspPoe = 0;
    int single = 0;
    std::int64_t poe = 0;
    if (const JexOcsp2Lib::OcspResponse* found =
            FindOcspInStore(cert, issuer, checkTime, store, issuerRevocation, single, poe)) {
        state.response = std::make_unique<JexOcsp2Lib::OcspResponse>(*found);
        state.single = single;
        state.ocspPoe = poe;
    } else if ((m_policy->GetChainBuildMode() & X509ChainPolicy::cptChainBuildUseClients) &&
               m_policy->GetOcspClient()) {
        state.response = PoeAskOcspClient(cert, issuer, checkTime, true, state.single);
        if (state.response)
            state.ocspPoe = jex::Clock::Now();
    }
    if (!state.response) {
        m_log->WriteErrorF(L"CheckRevocationWithPOE: Unable to obtain OCSP response. Certificate: %ls. Issuer: %ls. "
                           L"Time: %ls",
                           SubjectText(cert).c_str(), SubjectText(issuer).c_str(), TimeText(checkTime).c_str());
        ThrowCryptException(147, L"pOcspResponse=NULL");
    }
    if (state.ocspPoe >= issuerRevocation) {
        m_log->WriteErrorF(L"CheckRevocationWithPOE: Unable to obtain OCSP response before issuer revocation time: "
                           L"%ls. Certificate: %ls. Issuer: %ls. Time: %ls",
                           TimeText(issuerRevocation).c_str(), SubjectText(cert).c_str(), SubjectText(issuer).c_str(),
                           TimeText(checkTime).c_str());
        ThrowCryptException(147, L"pOcspResponse=NULL");
    }
}

void X509Chain::PoeReplaceCrl(const X509Certificate& cert, const X509Certificate& issuer, std::int64_t checkTime,
                              ValidationDataStore* store, std::int64_t issuerRevocation, PoeState& state)
{
    // The held CRL is taken off the build's list first, so the search below cannot return it
    // again.
    TakeOffCrlList(state.crl);
    X509Crl crl;
    std::int64_t poe = 0;
    for (;;) {
        crl = FindCrlWithPOE(cert, &issuer, &checkTime, store, &poe);
        // Stops at the first suitable CRL whose POE lies before the revocation, or when none is
        // left. Each CRL that is too late is taken off the list, so the next search returns
        // another one.
        if (crl.IsEmpty() || poe < issuerRevocation)
            break;
        const int before = sk_X509_CRL_num(m_buildCtx->crls.get());
        TakeOffCrlList(crl);
        // When the list did not shrink, the same CRL would come back forever, so the search stops
        // with no CRL.
        if (sk_X509_CRL_num(m_buildCtx->crls.get()) == before) {
            crl = X509Crl();
            break;
        }
    }
    if (crl.IsEmpty() && (m_policy->GetChainBuildMode() & X509ChainPolicy::cptChainBuildUseClients) &&
        m_policy->GetCrlClient()) {
        crl = PoeAskCrlClient(cert, issuer, checkTime, true);
        if (!crl.IsEmpty())
            poe = jex::Clock::Now();
    }
    if (crl.IsEmpty()) {
        m_log->WriteErrorF(L"CheckRevocationWithPOE: Unable to obtain CRL. Certificate: %ls. Issuer: %ls. Time: %ls",
                           SubjectText(cert).c_str(), SubjectText(issuer).c_str(), TimeText(checkTime).c_str());
        ThrowCryptException(147, L"GetCrl()=NULL or GetCrl()->GetX509Crl()=NULL");
    }
    // A client CRL is dated now, so like a late store CRL it passes only when the issuer's
    // revocation lies after its POE.
    if (poe >= issuerRevocation) {
        m_log->WriteErrorF(L"CheckRevocationWithPOE: Unable to obtain CRL before issuer revocation time: %ls. "
                           L"Certificate: %ls. Issuer: %ls. Time: %ls",
                           TimeText(issuerRevocation).c_str(), SubjectText(cert).c_str(), SubjectText(issuer).c_str(),
                           TimeText(checkTime).c_str());
        ThrowCryptException(147, L"GetCrl()=NULL or GetCrl()->GetX509Crl()=NULL");
    }
    state.crl = std::move(crl);
    state.crlPoe = poe;
}

// Records the chosen data in the store and on the element at index. It returns the revocation time
// that counts at checkTime: the response's or CRL's time when at or before checkTime, else the
// issuer's revocation when strictly before checkTime, else 0. For example, checkTime 1000 with a
// CRL entry at 1200 and an issuer revocation at 900 returns 900.
std::int64_t X509Chain::PoeResult(std::int32_t index, const X509Certificate& cert, std::int64_t checkTime,
                                  ValidationDataStore* store, std::int64_t issuerRevocation, PoeState& state)
{
    X509ChainElement* element =
        index >= 0 && static_cast<std::size_t>(index) < m_elements.size() ? &m_elements[index] : nullptr;
    // A response or CRL whose POE is 0 is neither recorded nor read; the result then rests on the
    // issuer's revocation only.
    if (state.response && state.ocspPoe > 0) {
        if (element)
            element->SetOcspResponse(*state.response);
        store->AddOcspResponse(*state.response, state.ocspPoe);
        const std::vector<JexOcsp2Lib::OcspSingleResponse>& singles = state.response->GetSingleResponses();
        // The stored index is checked against the response's single responses before it is used.
        if (state.single >= 0 && static_cast<std::size_t>(state.single) < singles.size()) {
            const JexOcsp2Lib::OcspSingleResponse& single = singles[static_cast<std::size_t>(state.single)];
            if (single.GetCertStatus() == JexOcsp2Lib::OcspSingleResponse::kRevoked &&
                single.GetRevocationTime() <= checkTime) {
                if (m_log->IsDebugEnabled()) {
                    m_log->WriteDebugF(L"CheckRevocationWithPOE: %ls revoked by OCSP at %ls.",
                                       SubjectText(cert).c_str(), TimeText(single.GetRevocationTime()).c_str());
                }
                return single.GetRevocationTime();
            }
        }
    } else if (!state.crl.IsEmpty() && state.crlPoe > 0) {
        store->AddCrl(state.crl, state.crlPoe);
        if (element)
            element->SetCrl(state.crl);
        RevokedEntry entry;
        if (state.crl.GetRevokedEntry(cert, entry) && entry.revocationTime <= checkTime) {
            if (m_log->IsDebugEnabled()) {
                m_log->WriteDebugF(L"CheckRevocationWithPOE: %ls revoked by CRL at %ls.", SubjectText(cert).c_str(),
                                   TimeText(entry.revocationTime).c_str());
            }
            return entry.revocationTime;
        }
    }
    // Strictly before: an issuer revoked exactly at checkTime does not count here.
    if (issuerRevocation > 0 && issuerRevocation < checkTime)
        return issuerRevocation;
    return 0;
}

// Asks the client for a response produced after checkTime when afterTime is set, when the policy
// checks thisUpdate or forces after-time use, or when the certificate has negative remaining
// validity. The answer must name cert and pass IsOcspSuitableWithPOE; single is written only on
// success.
std::unique_ptr<JexOcsp2Lib::OcspResponse> X509Chain::PoeAskOcspClient(const X509Certificate& cert,
                                                                       const X509Certificate& issuer,
                                                                       std::int64_t checkTime, bool afterTime,
                                                                       int& single)
{
    OcspClient* client = m_policy->GetOcspClient();
    if (!afterTime)
        m_log->WriteDebug(L"CheckRevocationWithPOE: Try to find OCSP response by client ...");
    // Failures of the client are logged by AskOcspClientLogged and come back as null. The policy's
    // stores are lent to the client only for this call.
    std::unique_ptr<JexOcsp2Lib::OcspResponse> response =
        AskOcspClientLogged(client, m_policy, *m_log, L"CheckRevocationWithPOE", [&]() -> JexOcsp2Lib::OcspResponse* {
            if (afterTime || m_policy->GetCheckRevocationThisUpdate() || m_policy->GetForceGetCrlAfterTimeUsage() ||
                cert.GetRemainingValiditySeconds() < 0) {
                if (m_log->IsDebugEnabled()) {
                    m_log->WriteDebugF(L"CheckRevocationWithPOE: after time %ls", TimeText(checkTime).c_str());
                }
                return client->GetOcspResponseAfterTime(cert, issuer, &checkTime);
            }
            return client->GetOcspResponse(cert, issuer);
        });
    if (!response)
        return nullptr;
    int index = 0;
    if (!IsValidOcspResponseForCert(cert, issuer, response.get(), &index) ||
        !IsOcspSuitableWithPOE(*response, index, cert, issuer, &checkTime, nullptr, nullptr)) {
        m_log->WriteDebug(L"CheckRevocationWithPOE: OCSP response of the client is not used.");
        return nullptr;
    }
    single = index;
    return response;
}

// Chooses between an after-time request and a plain one under the same conditions as
// PoeAskOcspClient. Failures of the client are not caught here, and a CRL that fails the
// suitability test gives an empty X509Crl.
X509Crl X509Chain::PoeAskCrlClient(const X509Certificate& cert, const X509Certificate& issuer, std::int64_t checkTime,
                                   bool afterTime)
{
    CrlClient* client = m_policy->GetCrlClient();
    if (!afterTime)
        m_log->WriteDebug(L"CheckRevocationWithPOE: Try to find CRL by client ...");
    X509Crl crl;
    if (afterTime || m_policy->GetCheckRevocationThisUpdate() || m_policy->GetForceGetCrlAfterTimeUsage() ||
        cert.GetRemainingValiditySeconds() < 0) {
        if (m_log->IsDebugEnabled()) {
            m_log->WriteDebugF(L"CheckRevocationWithPOE: after time %ls", TimeText(checkTime).c_str());
        }
        crl = client->GetCrlAfterTime(cert, &checkTime, issuer);
    } else {
        crl = client->GetCrl(cert);
    }
    // Checked without a store, so the POE test is skipped and the caller dates the CRL now.
    if (crl.IsEmpty() || !IsCrlSuitableWithPOE(crl.GetX509Crl(), cert, issuer, &checkTime, nullptr, nullptr)) {
        m_log->WriteDebug(L"CheckRevocationWithPOE: CRL of the client is not used.");
        return X509Crl();
    }
    return crl;
}

// Deletes every entry that is the same X509_CRL object as crl, freeing the list's reference to it.
// Walking from the end keeps the remaining indexes valid after each delete.
void X509Chain::TakeOffCrlList(const X509Crl& crl)
{
    STACK_OF(X509_CRL)* list = m_buildCtx ? m_buildCtx->crls.get() : nullptr;
    if (!list || crl.IsEmpty())
        return;
    for (int i = sk_X509_CRL_num(list) - 1; i >= 0; --i) {
        if (sk_X509_CRL_value(list, i) == crl.GetX509Crl())
            X509_CRL_free(sk_X509_CRL_delete(list, i));
    }
}

// ---- searches and suitability ----------------------------------------------

X509Crl X509Chain::FindCrlWithPOE(const X509Certificate& cert, const X509Certificate* issuer, const std::int64_t* time,
                                  ValidationDataStore* store, std::int64_t* poe)
{
    // Returns the first CRL of the build's list that has the issuer's subject as its issuer name
    // and passes IsCrlSuitableWithPOE at *time, with its POE in *poe. An empty list only logs a
    // warning and gives an empty X509Crl.
    if (!store)
        Fail(L"FindCrlWithPOE: pPOEStore is NULL", 102, L"pPOEStore=NULL");
    if (!issuer || !issuer->GetX509())
        Fail(L"FindCrlWithPOE: pIssuer is NULL or pIssuer->GetX509() is NULL", 102, L"pIssuer=NULL");
    STACK_OF(X509_CRL)* list = m_buildCtx ? m_buildCtx->crls.get() : nullptr;
    if (!list || sk_X509_CRL_num(list) == 0) {
        m_log->WriteWarn(L"FindCrlWithPOE: No CRLs in extra store.");
        return X509Crl();
    }
    for (int i = 0; i < sk_X509_CRL_num(list); ++i) {
        X509_CRL* crl = sk_X509_CRL_value(list, i);
        if (!crl)
            Fail(L"FindCrlWithPOE: pCrlX509 is NULL.", 101, L"pCrlX509=NULL");
        // The name test runs first, so the suitability test and its signature checks run only for
        // CRLs under this issuer's name.
        if (X509_NAME_cmp(X509_CRL_get_issuer(crl), X509_get_subject_name(issuer->GetX509())) == 0 &&
            IsCrlSuitableWithPOE(crl, cert, *issuer, time, store, poe))
            return X509Crl(crl, 2);
    }
    return X509Crl();
}

// Wraps FindOcspInStore with no upper bound on the POE. *poe is written only when a response is
// found, and the index of the single response is not passed on.
const JexOcsp2Lib::OcspResponse* X509Chain::FindOcspResponseWithPOE(const X509Certificate& cert,
                                                                    const X509Certificate& issuer,
                                                                    const std::int64_t* time,
                                                                    ValidationDataStore* store, std::int64_t* poe)
{
    int single = 0;
    std::int64_t found = 0;
    const JexOcsp2Lib::OcspResponse* response =
        FindOcspInStore(cert, issuer, time ? *time : m_verificationTime, store, 0, single, found);
    if (response && poe)
        *poe = found;
    return response;
}

// Walks the store's OCSP items in order and returns the first one whose single response for cert
// passes the POE suitability test at checkTime. When before is nonzero, the response's POE must
// also lie before it.
const JexOcsp2Lib::OcspResponse* X509Chain::FindOcspInStore(const X509Certificate& cert, const X509Certificate& issuer,
                                                            std::int64_t checkTime, ValidationDataStore* store,
                                                            std::int64_t before, int& single, std::int64_t& poe)
{
    if (!cert.GetX509())
        Fail(L"FindOcspResponseWithPOE: Bad parameter - cert.GetX509() is null", 102, L"cert.GetX509()=NULL");
    if (!issuer.GetX509())
        Fail(L"FindOcspResponseWithPOE: Bad parameter - issuer.GetX509() is null", 102, L"issuer.GetX509()=NULL");
    if (!store)
        Fail(L"FindOcspResponseWithPOE: pPOEStore is NULL", 102, L"pPOEStore=NULL");
    for (const ValidationDataPOEItem& item : store->GetItems(ValidationDataPOEItem::kOcspResponse)) {
        const JexOcsp2Lib::OcspResponse* response = item.GetOcsp();
        int index = 0;
        std::int64_t itemPoe = 0;
        if (!response || !IsValidOcspResponseForCert(cert, issuer, response, &index))
            continue;
        // The status is read from the single response that names this
        // certificate, not from whichever comes first.
        if (!IsOcspSuitableWithPOE(*response, index, cert, issuer, &checkTime, store, &itemPoe))
            continue;
        // A before of 0 means no bound. Otherwise, before 1000 skips an item with POE 1000 and
        // keeps one at 999.
        if (before != 0 && itemPoe >= before)
            continue;
        single = index;
        poe = itemPoe;
        return response;
    }
    return nullptr;
}

// Refuses, in order: delta CRLs, CRLs not current at the check time, CRLs issued outside the
// certificate's validity, unhandled critical extensions, a scope that misses cert, signatures that
// no signer verifies, a signer without CRL signing, and, with a store, a POE outside the signer's
// validity.
bool X509Chain::IsCrlSuitableWithPOE(X509_CRL* crl, const X509Certificate& cert, const X509Certificate& issuer,
                                     const std::int64_t* time, const ValidationDataStore* store, std::int64_t* poe)
{
    if (!crl || !cert.GetX509() || !issuer.GetX509())
        return false;
    if (IsDeltaCrl(crl)) {
        m_log->WriteDebug(L"IsCrlSuitableWithPOE: delta CRL passed over.");
        return false;
    }
    const std::int64_t at = time ? *time : m_verificationTime;
    std::int64_t thisUpdate = 0, nextUpdate = 0;
    if (!Asn1Seconds(X509_CRL_get0_lastUpdate(crl), thisUpdate))
        return false;
    const bool hasNextUpdate = Asn1Seconds(X509_CRL_get0_nextUpdate(crl), nextUpdate);
    // With thisUpdate checking the CRL must be issued after at (thisUpdate 1000 passes at 999,
    // fails at 1000). Otherwise nextUpdate must lie after at. Without nextUpdate, a maximum age of
    // 3600 lets thisUpdate 1000 cover at up to 4599; with no maximum age the reference is at + 1
    // and the test passes.
    std::int64_t reference = nextUpdate;
    if (m_policy->GetCheckRevocationThisUpdate()) {
        reference = thisUpdate;
    } else if (!hasNextUpdate) {
        // Without nextUpdate the CRL speaks for the policy's maximum age
        // only, as on the ordinary road.
        if (m_policy->GetMaxAgeWithoutNextUpdate() <= 0)
            reference = at + 1;
        else
            reference = thisUpdate + m_policy->GetMaxAgeWithoutNextUpdate();
    }
    if (reference <= at) {
        if (m_log->IsDebugEnabled()) {
            m_log->WriteDebugF(L"IsCrlSuitableWithPOE: CRL is not time valid at %ls.", TimeText(at).c_str());
        }
        return false;
    }
    // thisUpdate must lie strictly after notBefore and at or before notAfter, so a CRL issued in
    // the certificate's notBefore second is refused.
    if (!(thisUpdate > cert.GetNotBefore() && thisUpdate <= cert.GetNotAfter())) {
        m_log->WriteDebug(L"IsCrlSuitableWithPOE: CRL thisUpdate outside the certificate's validity.");
        return false;
    }
    // The CRL must be complete for this certificate and readable, as the
    // verifier demands on the ordinary road.
    if (HasUnhandledCriticalExtension(crl)) {
        m_log->WriteDebug(L"IsCrlSuitableWithPOE: unhandled critical CRL extension.");
        return false;
    }
    if (const wchar_t* problem = CrlScopeProblem(crl, cert.GetX509())) {
        // Clears OpenSSL errors that may have been queued while the CRL's extensions were decoded,
        // so they do not linger for later calls.
        ERR_clear_error();
        m_log->WriteDebugF(L"IsCrlSuitableWithPOE: the CRL does not cover the certificate (%ls).", problem);
        return false;
    }
    // The issuer is tried first; after it come certificates with the CRL issuer's name further up
    // signerPath.
    const X509Certificate signer = CrlSigner(crl, issuer);
    if (signer.IsEmpty()) {
        m_log->WriteDebug(L"IsCrlSuitableWithPOE: CRL signature does not verify.");
        return false;
    }
    // A signer without a key usage extension passes; one with the extension needs the CRL signing
    // bit.
    if (!MaySignCrls(signer.GetX509())) {
        m_log->WriteDebug(L"IsCrlSuitableWithPOE: key usage of the CRL signer does not include CRL signing.");
        return false;
    }
    std::int64_t crlPoe = 0;
    // Without a store the POE test is skipped and *poe gets 0. crlPoe starts at 0, so a CRL the
    // store gives no POE is tested as dated 1970.
    if (store) {
        store->FindCrl(crl, crlPoe);
        if (!WithinSignerValidity(signer, crlPoe)) {
            if (m_log->IsDebugEnabled()) {
                m_log->WriteDebugF(L"IsCrlSuitableWithPOE: CRL POE %ls outside the signer's validity.",
                                   TimeText(crlPoe).c_str());
            }
            return false;
        }
    }
    if (poe)
        *poe = crlPoe;
    return true;
}

// Returns the certificate whose public key verifies the CRL's signature, or an empty certificate.
// When the issuer is not found in signerPath, or no build context exists, only the issuer is
// tried.
X509Certificate X509Chain::CrlSigner(X509_CRL* crl, const X509Certificate& issuer) const
{
    auto verifies = [crl](X509* candidate) {
        // X509_CRL_verify gives 1 on success and 0 or -1 otherwise. The error queue is cleared
        // after every attempt, so failed candidates leave no errors behind.
        const bool ok = X509_CRL_verify(crl, X509_get0_pubkey(candidate)) > 0;
        ERR_clear_error();
        return ok;
    };
    if (verifies(issuer.GetX509()))
        return issuer;
    // A CA that changed its key signs CRLs with either key: like the
    // verifier, look for the signer among the certificates of the CA's name
    // further up the path being checked.
    STACK_OF(X509)* path = m_buildCtx ? m_buildCtx->signerPath.get() : nullptr;
    const int count = path ? sk_X509_num(path) : 0;
    int position = 0;
    // Finds the issuer's position by X509_cmp. When the issuer is absent, position equals count
    // and the loop below does not run.
    while (position < count && X509_cmp(sk_X509_value(path, position), issuer.GetX509()) != 0)
        ++position;
    // Only certificates above the issuer are tried. For example, with the issuer at position 1 of
    // a path of four, positions 2 and 3 are tried.
    for (int i = position + 1; i < count; ++i) {
        X509* candidate = sk_X509_value(path, i);
        if (X509_NAME_cmp(X509_get_subject_name(candidate), X509_CRL_get_issuer(crl)) == 0 && verifies(candidate)) {
            if (m_log->IsDebugEnabled()) {
                m_log->WriteDebugF(L"IsCrlSuitableWithPOE: CRL signed by %ls at position %i of the path.",
                                   SubjectText(X509Certificate(candidate, 2)).c_str(), i);
            }
            return X509Certificate(candidate, 2);
        }
    }
    return X509Certificate();
}

// Judges the single response at index: producedAt not before notBefore, thisUpdate inside the
// certificate's validity, freshness under the policy, a POE inside the issuer's validity when a
// store is given, and a signature that verifies against the trust store's certificates.
bool X509Chain::IsOcspSuitableWithPOE(const JexOcsp2Lib::OcspResponse& response, int index, const X509Certificate& cert,
                                      const X509Certificate& issuer, const std::int64_t* time,
                                      const ValidationDataStore* store, std::int64_t* poe)
{
    const std::int64_t at = time ? *time : m_verificationTime;
    const std::vector<JexOcsp2Lib::OcspSingleResponse>& singles = response.GetSingleResponses();
    if (index < 0 || static_cast<std::size_t>(index) >= singles.size())
        return false;
    // producedAt may equal notBefore, while the thisUpdate test below refuses that same second.
    if (response.GetProducedAt() < cert.GetNotBefore()) {
        m_log->WriteDebug(L"IsOcspSuitableWithPOE: producedAt before the certificate's notBefore.");
        return false;
    }
    const JexOcsp2Lib::OcspSingleResponse& single = singles[static_cast<std::size_t>(index)];
    const std::int64_t thisUpdate = single.GetThisUpdate();
    const std::int64_t nextUpdate = single.GetNextUpdate();
    if (!(thisUpdate > cert.GetNotBefore() && thisUpdate <= cert.GetNotAfter())) {
        m_log->WriteDebug(L"IsOcspSuitableWithPOE: thisUpdate outside the certificate's validity.");
        return false;
    }
    const std::int32_t maxAge = m_policy->GetOcspMaxAge();
    // For example, maxAge 3600 at time 10000 refuses thisUpdate 6399 and accepts 6400.
    if (maxAge > 0 && thisUpdate < at - maxAge) {
        m_log->WriteDebug(L"IsOcspSuitableWithPOE: OCSP response is not fresh.");
        return false;
    }
    if (!m_policy->GetCheckRevocationThisUpdate()) {
        // A nextUpdate of 0 counts as absent. The maximum age widens the window: maxAge 3600 and
        // nextUpdate 9000 accept at up to 12600 and refuse 12601.
        if (nextUpdate != 0 && at - maxAge > nextUpdate) {
            if (m_log->IsDebugEnabled()) {
                m_log->WriteDebugF(L"IsOcspSuitableWithPOE: OCSP response is not time valid at %ls.",
                                   TimeText(at).c_str());
            }
            return false;
        }
        // Without nextUpdate an answer speaks for the policy's maximum age
        // only, as on the ordinary road.
        if (nextUpdate == 0 && maxAge <= 0 && m_policy->GetMaxAgeWithoutNextUpdate() > 0 &&
            at > thisUpdate + m_policy->GetMaxAgeWithoutNextUpdate()) {
            m_log->WriteDebug(L"IsOcspSuitableWithPOE: OCSP response without nextUpdate is too old.");
            return false;
        }
    }
    std::int64_t responsePoe = 0;
    if (store) {
        store->FindOcspResponse(response, responsePoe);
        // The response's POE is tested against the issuer's validity; a store without a POE for
        // the response leaves responsePoe at 0.
        if (!WithinSignerValidity(issuer, responsePoe)) {
            if (m_log->IsDebugEnabled()) {
                m_log->WriteDebugF(L"IsOcspSuitableWithPOE: OCSP POE %ls outside the issuer's validity.",
                                   TimeText(responsePoe).c_str());
            }
            return false;
        }
    }
    try {
        // Any exception from loading the trust store or from Verify, of any type, counts as a
        // response that does not verify.
        std::vector<JexOcsp2Lib::OcspCertificate> trusted;
        LoadCertificatesFromTrustStore(trusted);
        response.Verify(&trusted, true);
    } catch (...) {
        m_log->WriteDebug(L"IsOcspSuitableWithPOE: OCSP response does not verify.");
        return false;
    }
    // *poe receives the store's POE only when a store was given; otherwise it gets 0.
    if (poe)
        *poe = responsePoe;
    return true;
}

}  // namespace JexCrypt2Lib
