// The chain's revocation side: which CRL or OCSP response each position uses
// (extra store first, then the clients), and whether that data shows the
// certificate as not revoked at the verification time.
#include <map>
#include <utility>

#include <openssl/err.h>
#include <openssl/ocsp.h>

#include "crypt/src/CryptException.h"
#include "crypt/src/CryptUtils.h"
#include "crypt/src/x509/X509Chain.h"
#include "crypt/src/x509/X509ChainInternal.h"
#include "crypt/src/x509/X509Store.h"
#include "httpclient/src/HttpClientException.h"
#include "log/JexClock.h"
#include "ocsp/src/OcspException.h"

namespace JexCrypt2Lib {

using namespace chain_detail;

namespace {

using OcspBasicPtr = ossl::Owner<OCSP_BASICRESP, OCSP_BASICRESP_free>;
using OcspCertIdPtr = ossl::Owner<OCSP_CERTID, OCSP_CERTID_free>;

bool IsCrlMode(std::int32_t mode)
{
    return mode == X509ChainPolicy::revCrl || mode == X509ChainPolicy::revOcspOrCrl;
}

std::wstring OrPlaceholder(const std::wstring& text, const wchar_t* placeholder)
{
    return text.empty() ? std::wstring(placeholder) : text;
}

}  // namespace

void chain_detail::LogOcspClientFailure(const LoggerInterfaceHandle& log, const wchar_t* caller, const wchar_t* kind,
                                        const jexstd::JexException& e)
{
    log.WriteErrorF(L"%ls: Error while obtaining OCSP response (%ls caught: ErrorNumber = %d, Description = %ls, "
                    L"Message = %ls).",
                    caller, kind, e.GetCode(), OrPlaceholder(e.GetDefaultMessage(), L"<no description>").c_str(),
                    OrPlaceholder(e.GetMessage(), L"<no message>").c_str());
}

// ---- lookup ----------------------------------------------------------------

void X509Chain::FindRevocationElementsCheckParams(const X509Certificate& cert, CrlClient* crlClient,
                                                  OcspClient* ocspClient)
{
    const std::int32_t mode = m_policy->GetRevocationMode();
    const bool clients = (m_policy->GetChainBuildMode() & X509ChainPolicy::cptChainBuildUseClients) != 0;
    if (IsCrlMode(mode) && clients) {
        if (!m_buildCtx || !m_buildCtx->crls)
            Fail(L"FindRevocationElementsCheckParams: m_pBuildCtx->pCrls is NULL", 102, L"m_pBuildCtx->pCrls=NULL");
        if (!crlClient)
            Fail(L"FindRevocationElementsCheckParams: CRL client not set.", 102, L"pCrlClient=NULL");
    } else if (mode == X509ChainPolicy::revOcsp && clients && !ocspClient) {
        Fail(L"FindRevocationElementsCheckParams: OCSP client not set.", 102, L"pOcspClient=NULL");
    }
    if (!cert.GetX509())
        Fail(L"FindRevocationElementsCheckParams: pCert->GetX509() is NULL", 102, L"pCert->GetX509()=NULL");
    if ((m_policy->GetChainBuildMode() & X509ChainPolicy::cptChainBuildSuppliedValData) &&
        (!m_buildCtx || !m_buildCtx->trustStore))
        Fail(L"FindRevocationElementsCheckParams: Trusted store not set.", 102, L"m_pBuildCtx->pTrustStore=NULL");
}

bool X509Chain::StartRevocationLookups(const X509Certificate& cert)
{
    m_log->WriteDebug(L"FindRevocationElements");
    if (m_policy->GetRevocationOption() == 0)
        return false;
    if (m_log->IsDebugEnabled()) {
        m_log->WriteDebugF(
            L"FindRevocationElements: PreferCrl=%ls, NoCheckTimeValidity=%ls, CheckRevocationThisUpdate=%ls, "
            L"ForceGetCrlAfterTimeUsage=%ls",
            BoolText(m_policy->GetPreferCrl()), BoolText(m_policy->GetNoCheckTimeValidity()),
            BoolText(m_policy->GetCheckRevocationThisUpdate()), BoolText(m_policy->GetForceGetCrlAfterTimeUsage()));
    }
    FindRevocationElementsCheckParams(cert, m_policy->GetCrlClient(), m_policy->GetOcspClient());
    return true;
}

void X509Chain::FindRevocationElements(const X509Certificate& cert)
{
    if (!StartRevocationLookups(cert))
        return;
    FindRevocationElementsOnPath(BuildPath(cert));
}

void X509Chain::FindRevocationElementsOnPath(STACK_OF(X509) * path)
{
    // Keeps its own up-referenced copy of the path stack in the build context, so the path
    // outlives the caller's stack; a NULL result means the copy could not be made.
    m_buildCtx->signerPath.reset(X509_chain_up_ref(path));
    if (!m_buildCtx->signerPath)
        Fail(L"FindRevocationElements: X509_chain_up_ref() failed.", 101, L"pChain=NULL");
    // Elements appended by this call start at index first, so certs[i] and m_elements[first + i]
    // always refer to the same position of the path.
    const std::size_t first = m_elements.size();
    for (int i = 0; i < sk_X509_num(path); ++i)
        AddChainElement(sk_X509_value(path, i), nullptr, nullptr);
    // Shared copies: the elements' vector is not touched while they are read.
    std::vector<X509Certificate> certs;
    certs.reserve(m_elements.size() - first);
    for (std::size_t i = first; i < m_elements.size(); ++i)
        certs.push_back(m_elements[i].GetCertificate());

    // The mode is read once and decides, for every position, whether a CRL is looked up, whether
    // OCSP is asked and which of the two the element keeps.
    const std::int32_t mode = m_policy->GetRevocationMode();
    for (std::size_t i = 0; i < certs.size(); ++i) {
        const X509Certificate& current = certs[i];
        // Positions that IsPositionChecked rejects get neither a CRL nor an OCSP response, and
        // their elements stay without revocation data.
        if (!IsPositionChecked(current.GetX509(), static_cast<int>(i), static_cast<int>(certs.size())))
            continue;
        if (m_log->IsDebugEnabled()) {
            m_log->WriteDebugF(L"FindRevocationElements: [%i] Certificate: %ls.", static_cast<int>(i),
                               SubjectText(current).c_str());
        }
        // The issuer is the next certificate up the path; the last one has an issuer only when it
        // is self-issued and then stands as its own issuer. For a path [leaf, intermediate, root],
        // position 0 gets the intermediate and position 2 gets the root itself.
        const X509Certificate* issuer = nullptr;
        if (i + 1 < certs.size())
            issuer = &certs[i + 1];
        else if (current.IsSelfIssued())
            issuer = &current;
        if (!issuer)
            Fail(L"FindRevocationElements: pIssuer is NULL.", 101, L"pIssuer=NULL");
        if (m_log->IsDebugEnabled()) {
            m_log->WriteDebugF(L"FindRevocationElements: [%i] Certificate issuer: %ls.", static_cast<int>(i),
                               SubjectText(*issuer).c_str());
        }

        // An empty CRL means none was found; FindCrlForPosition fills it and sets ocspWanted when
        // the CRL it got should not be relied on alone.
        X509Crl crl;
        bool ocspWanted = false;
        if (IsCrlMode(mode))
            FindCrlForPosition(current, *issuer, crl, ocspWanted);
        std::unique_ptr<JexOcsp2Lib::OcspResponse> response;
        // In revOcspOrCrl, OCSP is skipped only when a CRL was found, PreferCrl is set and the CRL
        // search did not ask for OCSP; with no CRL, or without PreferCrl, the OCSP lookup always
        // runs.
        const bool askOcsp =
            mode == X509ChainPolicy::revOcsp ||
            (mode == X509ChainPolicy::revOcspOrCrl && !(!crl.IsEmpty() && m_policy->GetPreferCrl() && !ocspWanted));
        if (askOcsp)
            response = FindOcspForPosition(current, *issuer);

        // The choice is made only after both lookups, because ChooseOcsp compares the OCSP
        // response with the CRL.
        const bool useOcsp = ChooseOcsp(current, crl, response.get(), ocspWanted);

        X509ChainElement& element = m_elements[first + i];
        if (useOcsp) {
            // A position that must use OCSP but has no response ends the whole search with code
            // 147; the CRL is not used as a fallback here.
            if (!response) {
                m_log->WriteWarnF(L"FindRevocationElements: Unable to obtain OCSP. Certificate: %ls",
                                  SubjectText(current).c_str());
                ThrowCryptException(147, mode == X509ChainPolicy::revOcsp
                                             ? L"RevocationMode == revOcsp && pCurrOcsp == NULL"
                                             : L"RevocationMode == revOcspOrCrl && pCurrOcsp == NULL");
            }
            // Ownership passes from the unique_ptr to a shared_ptr held by the element.
            element.SetOcspResponse(std::shared_ptr<const JexOcsp2Lib::OcspResponse>(std::move(response)));
            if (m_log->IsDebugEnabled()) {
                m_log->WriteDebugF(L"FindRevocationElements: For certificate %ls will be used OCSP for revocation.",
                                   SubjectText(current).c_str());
            }
        } else {
            // The unused OCSP response is dropped here, so only the chosen kind of data is stored
            // on the element.
            response.reset();
            if (crl.IsEmpty()) {
                m_log->WriteWarnF(L"FindRevocationElements: Unable to obtain CRL. Certificate: %ls",
                                  SubjectText(current).c_str());
                ThrowCryptException(147, L"pCurrCrl == NULL");
            }
            if (m_log->IsDebugEnabled()) {
                m_log->WriteDebugF(L"FindRevocationElements: For certificate %ls will be used CRL for revocation.",
                                   SubjectText(current).c_str());
            }
            // The CRL itself was already pushed onto the build context's CRL stack by
            // FindCrlForPosition; the element gets its own X509Crl as well.
            element.SetCrl(std::move(crl));
        }
    }
}

bool X509Chain::ChooseOcsp(const X509Certificate& cert, const X509Crl& crl, const JexOcsp2Lib::OcspResponse* response,
                           bool ocspWanted) const
{
    const std::int32_t mode = m_policy->GetRevocationMode();
    // In revOcsp OCSP is always chosen, even when no response was found, and the caller then fails
    // for that position.
    if (mode == X509ChainPolicy::revOcsp)
        return true;
    // Any mode other than revOcsp and revOcspOrCrl, such as revCrl, always uses the CRL.
    if (mode != X509ChainPolicy::revOcspOrCrl)
        return false;
    // In the mixed mode a missing CRL leaves OCSP as the only choice, whether or not a response
    // was found.
    if (crl.IsEmpty())
        return true;
    if (!response)
        return false;
    // A responder that does not know the certificate leaves the CRL to decide.
    const std::string serial = cert.GetSerialNumberStringDec();
    for (const JexOcsp2Lib::OcspSingleResponse& single : response->GetSingleResponses()) {
        if (single.GetCertificateSerialNumberDec() == serial &&
            single.GetCertStatus() == JexOcsp2Lib::OcspSingleResponse::kUnknown)
            return false;
    }
    // If no single response for this serial says unknown, OCSP is taken when it was produced
    // before the CRL's thisUpdate, or when the CRL search asked for OCSP.
    return response->GetProducedAt() < crl.GetThisUpdate() || ocspWanted;
}

void X509Chain::FindCrlForPosition(const X509Certificate& cert, const X509Certificate& issuer, X509Crl& crl,
                                   bool& ocspWanted)
{
    const std::int32_t mode = m_policy->GetRevocationMode();
    // The caution period shifts the time the CRL must cover: checkTime is the verification time
    // with the period added, and it is used both for the extra store and for after-time client
    // requests.
    const CautionPeriod period = CautionPeriodOf(cert);
    const std::int64_t checkTime = period.AddTo(m_verificationTime);
    if (!period.IsZero()) {
        m_log->WriteDebugF(L"FindRevocationElements: Applying caution period Days:%d Hours:%d Minutes:%d Seconds:%d",
                           period.Days, period.Hours, period.Minutes, period.Seconds);
    }
    // The extra store is searched first. Any exception from that search is logged and turned into
    // an empty CRL, so the clients can still be tried.
    if ((m_policy->GetChainBuildMode() & X509ChainPolicy::cptChainBuildSuppliedValData) && m_policy->GetExtraStore()) {
        m_log->WriteDebug(L"FindRevocationElements: Try to find CRL in extra store ...");
        try {
            crl = FindCrl(cert, issuer, &checkTime, m_policy->GetExtraStore());
        } catch (...) {
            m_log->WriteError(L"FindRevocationElements: Error while finding CRL in extra store.");
            crl = X509Crl();
        }
    }
    CrlClient* client = m_policy->GetCrlClient();
    // Clients are asked only when the extra store gave no CRL and the build mode allows clients.
    if ((m_policy->GetChainBuildMode() & X509ChainPolicy::cptChainBuildUseClients) && crl.IsEmpty() && client) {
        m_log->WriteDebug(L"FindRevocationElements: Try to find CRL by client ...");
        // A time-bound request is needed when the policy checks thisUpdate, forces after-time
        // fetches, or the certificate has already expired. A negative remaining validity shows
        // that the certificate has expired.
        if (m_policy->GetCheckRevocationThisUpdate() || m_policy->GetForceGetCrlAfterTimeUsage() ||
            cert.GetRemainingValiditySeconds() < 0) {
            // NoCheckTimeValidity drops the time bound and takes the latest CRL the client has.
            if (m_policy->GetNoCheckTimeValidity()) {
                m_log->WriteDebug(L"FindRevocationElements: get latest CRL");
                crl = client->GetLatestCrl(cert);
            } else {
                if (m_log->IsDebugEnabled())
                    m_log->WriteDebugF(L"FindRevocationElements: after time %ls", TimeText(checkTime).c_str());
                crl = client->GetCrlAfterTime(cert, &checkTime, issuer);
            }
            // In the mixed mode a failed time-bound fetch falls back to the plain CRL and marks
            // OCSP as wanted, because this CRL was not found for the required time.
            if (crl.IsEmpty() && mode == X509ChainPolicy::revOcspOrCrl) {
                crl = client->GetCrl(cert);
                ocspWanted = true;
            }
        } else {
            // Without a time requirement the plain CRL is taken.
            crl = client->GetCrl(cert);
            if (mode == X509ChainPolicy::revOcspOrCrl) {
                // In the mixed mode the CRL counts as fresh only when it exists, PreferCrl is set
                // and nextUpdate lies after checkTime. For example, nextUpdate one hour after
                // checkTime is fresh and leaves ocspWanted false; a CRL already past its
                // nextUpdate sets ocspWanted to true.
                const bool fresh =
                    !crl.IsEmpty() && m_policy->GetPreferCrl() && DiffTime(crl.GetNextUpdate(), checkTime) > 0;
                ocspWanted = !fresh;
            }
        }
    }
    // A delta CRL from either source is discarded here, so a position never keeps a delta as its
    // CRL.
    if (!crl.IsEmpty() && IsDeltaCrl(crl.GetX509Crl())) {
        m_log->WriteDebug(L"FindRevocationElements: the CRL found is a delta CRL and is not used.");
        crl = X509Crl();
    }
    if (!crl.IsEmpty()) {
        // The stack takes the extra reference only when the push succeeds; on failure the
        // reference is released before Fail so that it is not leaked.
        X509_CRL* ref = crl.GetX509CrlRef();
        if (!sk_X509_CRL_push(m_buildCtx->crls.get(), ref)) {
            X509_CRL_free(ref);
            Fail(L"FindRevocationElements: sk_X509_CRL_push() failed.", 101, L"sk_X509_CRL_push()");
        }
        if (m_log->IsDebugEnabled()) {
            m_log->WriteDebugF(L"FindRevocationElements: Suitable CRL was found - Number:%ls ThisUpdate:%ls "
                               L"NextUpdate:%ls Issuer:%ls.",
                               Wide(crl.GetCrlNumberStringDec()).c_str(), TimeText(crl.GetThisUpdate()).c_str(),
                               TimeText(crl.GetNextUpdate()).c_str(), crl.GetIssuerNameString().c_str());
        }
        // A usable CRL ends the search; the missing-CRL handling below is only for an empty
        // result.
        return;
    }
    // Only revCrl treats a missing CRL as fatal here; in the mixed mode the position may still be
    // covered by OCSP.
    if (mode == X509ChainPolicy::revCrl) {
        m_log->WriteWarnF(L"FindRevocationElements: Unable to obtain CRL. Certificate: %ls. Issuer: %ls. Time: %ls",
                          SubjectText(cert).c_str(), SubjectText(issuer).c_str(), TimeText(checkTime).c_str());
        ThrowCryptException(147, L"GetCrl()=NULL or GetCrl()->GetX509Crl()=NULL");
    }
    if (m_log->IsDebugEnabled()) {
        m_log->WriteDebugF(L"FindRevocationElements: Suitable CRL was not found. Certificate: %ls.",
                           SubjectText(cert).c_str());
    }
}

std::unique_ptr<JexOcsp2Lib::OcspResponse> X509Chain::FindOcspForPosition(const X509Certificate& cert,
                                                                          const X509Certificate& issuer)
{
    std::unique_ptr<JexOcsp2Lib::OcspResponse> response;
    // Same order as for CRLs: the extra store first, with any exception logged and turned into no
    // response, then the client only if nothing was found.
    if ((m_policy->GetChainBuildMode() & X509ChainPolicy::cptChainBuildSuppliedValData) && m_policy->GetExtraStore()) {
        m_log->WriteDebug(L"FindRevocationElements: Try to find OCSP response in extra store ...");
        try {
            response = FindOcspResponse(cert, issuer, m_policy->GetExtraStore());
        } catch (...) {
            m_log->WriteError(L"FindRevocationElements: Error while finding OCSP response in extra store.");
            response.reset();
        }
    }
    if ((m_policy->GetChainBuildMode() & X509ChainPolicy::cptChainBuildUseClients) && !response &&
        m_policy->GetOcspClient())
        response = AskOcspClient(cert, issuer);
    if (response) {
        if (m_log->IsDebugEnabled()) {
            m_log->WriteDebugF(L"FindRevocationElements: Suitable OCSP response was found - ProducedAt:%ls Status:%ls "
                               L"ResponderName:%ls",
                               TimeText(response->GetProducedAt()).c_str(), Wide(response->GetStatusText()).c_str(),
                               response->GetResponderName().c_str());
        }
    }
    return response;
}

// Fetches a response through the OCSP client and discards it unless it matches this certificate
// and issuer and passes Verify against the trust-store certificates. Every rejection returns null
// rather than throwing.
std::unique_ptr<JexOcsp2Lib::OcspResponse> X509Chain::AskOcspClient(const X509Certificate& cert,
                                                                    const X509Certificate& issuer)
{
    OcspClient* client = m_policy->GetOcspClient();
    m_log->WriteDebug(L"FindRevocationElements: Try to find OCSP response by client ...");
    std::unique_ptr<JexOcsp2Lib::OcspResponse> response;
    // Shared logging for verification failures, so they are reported in the same format as client
    // failures.
    auto logCaught = [this](const wchar_t* kind, const jexstd::JexException& e) {
        LogOcspClientFailure(*m_log, L"FindRevocationElements", kind, e);
    };
    // The lambda picks the client call the same way FindCrlForPosition does, but it bounds by
    // m_verificationTime without a caution period. AskOcspClientLogged performs the call and its
    // result becomes the owned response.
    response =
        AskOcspClientLogged(client, m_policy, *m_log, L"FindRevocationElements", [&]() -> JexOcsp2Lib::OcspResponse* {
            if (m_policy->GetCheckRevocationThisUpdate() || m_policy->GetForceGetCrlAfterTimeUsage() ||
                cert.GetRemainingValiditySeconds() < 0) {
                if (m_policy->GetNoCheckTimeValidity()) {
                    m_log->WriteDebug(L"FindRevocationElements: get latest OCSP response");
                    return client->GetLatestOcspResponse(cert, issuer);
                }
                if (m_log->IsDebugEnabled())
                    m_log->WriteDebugF(L"FindRevocationElements: after time %ls", TimeText(m_verificationTime).c_str());
                return client->GetOcspResponseAfterTime(cert, issuer, &m_verificationTime);
            }
            return client->GetOcspResponse(cert, issuer);
        });
    if (!response)
        return nullptr;
    // A fetched answer is held to the rules of a supplied one: it must speak
    // of this certificate and be signed by its issuer or a delegated
    // responder chained to the trust store.
    if (!IsValidOcspResponseForCert(cert, issuer, response.get())) {
        m_log->WriteError(L"FindRevocationElements: OCSP response of the client does not match the certificate.");
        return nullptr;
    }
    try {
        // The trusted list is built fresh for each response that is checked, from the policy's
        // trust store.
        std::vector<JexOcsp2Lib::OcspCertificate> trusted;
        LoadCertificatesFromTrustStore(trusted);
        response->Verify(&trusted, true);
    } catch (const jexstd::JexException& e) {
        // A failed verification makes the position look as if the client gave no response, so the
        // mixed mode can still fall back to the CRL.
        logCaught(L"verification: OcspException", e);
        return nullptr;
    }
    return response;
}

// Returns an empty X509Crl when nothing in the store suits; errors in the arguments or in the
// store's contents go through Fail.
X509Crl X509Chain::FindCrl(const X509Certificate& cert, const X509Certificate& issuer, const std::int64_t* time,
                           X509Store* store)
{
    if (!store)
        Fail(L"FindCrl: pStore is NULL", 102, L"pStore=NULL");
    const std::vector<X509Crl> crls = store->GetCrls();
    if (crls.empty()) {
        m_log->WriteWarn(L"FindCrl: No CRLs in extra store.");
        return X509Crl();
    }
    if (!issuer.GetX509())
        Fail(L"FindCrl: pIssuer is NULL", 102, L"pIssuer=NULL");
    // A null time means the CRL must cover the chain's verification time itself.
    const std::int64_t at = time ? *time : m_verificationTime;
    // A CRL that a certificate of the path verifies is preferred (after a
    // key rollover the CA's CRLs are signed with either key); failing that,
    // the first one is taken and the verifier reports what is wrong with it.
    // A lone candidate is taken whatever its signature says, so its
    // signature is left to the verifier (checked once).
    std::vector<const X509Crl*> candidates;
    // Returns the first candidate whose signature CrlSigner can tie to the issuer, or null when
    // none verifies.
    auto verified = [&]() -> const X509Crl* {
        for (const X509Crl* next : candidates) {
            if (!CrlSigner(next->GetX509Crl(), issuer).IsEmpty())
                return next;
        }
        return nullptr;
    };
    for (const X509Crl& next : crls) {
        if (!next.GetX509Crl()) {
            // Reached only when no CRL before it verified.
            if (const X509Crl* found = verified())
                return *found;
            Fail(L"FindCrl: crlNext.GetX509Crl() is NULL", 101, L"crlNext.GetX509Crl()=NULL");
        }
        // With CheckRevocationThisUpdate the CRL's thisUpdate must not be before the check time;
        // otherwise its nextUpdate must not be. For example, nextUpdate 10:00 against a check time
        // of 11:00 gives a negative difference, and the CRL is skipped.
        const std::int64_t reference =
            m_policy->GetCheckRevocationThisUpdate() ? next.GetThisUpdate() : next.GetNextUpdate();
        if (DiffTime(reference, at) < 0)
            continue;
        // Only CRLs whose issuer name equals the issuer certificate's subject are considered.
        if (X509_NAME_cmp(X509_CRL_get_issuer(next.GetX509Crl()), X509_get_subject_name(issuer.GetX509())) != 0)
            continue;
        // Deltas are not merged into their base: only a complete CRL can
        // show that a certificate is not revoked.
        if (IsDeltaCrl(next.GetX509Crl())) {
            if (m_log->IsDebugEnabled())
                m_log->WriteDebugF(L"FindCrl: delta CRL %ls passed over.", Wide(next.GetCrlNumberStringDec()).c_str());
            continue;
        }
        // thisUpdate must fall strictly inside the certificate's validity period, so a CRL issued
        // before notBefore or after notAfter is ignored.
        if (!(next.GetThisUpdate() > cert.GetNotBefore() && next.GetThisUpdate() < cert.GetNotAfter()))
            continue;
        candidates.push_back(&next);
    }
    if (candidates.empty())
        return X509Crl();
    // With several candidates a verified one wins, even when it is not the first candidate in
    // store order.
    if (candidates.size() > 1) {
        if (const X509Crl* found = verified())
            return *found;
    }
    return *candidates.front();
}

std::unique_ptr<JexOcsp2Lib::OcspResponse> X509Chain::FindOcspResponse(const X509Certificate& cert,
                                                                       const X509Certificate& issuer, X509Store* store)
{
    // Each argument check goes through Fail with code 102, before the store is read.
    if (!cert.GetX509())
        Fail(L"FindOcspResponse: Bad parameter - cert.GetX509() is null", 102, L"cert.GetX509()=NULL");
    if (!issuer.GetX509())
        Fail(L"FindOcspResponse: Bad parameter - issuer.GetX509() is null", 102, L"issuer.GetX509()=NULL");
    if (!store)
        Fail(L"FindOcspResponse: Bad parameter - pStore is null", 102, L"pStore=NULL");
    const std::vector<JexOcsp2Lib::OcspResponse> responses = store->GetOcspResponses();
    if (responses.empty()) {
        m_log->WriteWarn(L"FindOcspResponse: No OCSP response in extra store.");
        return nullptr;
    }
    // The first response whose certificate ID matches is the only one verified and returned; later
    // matching responses are never examined.
    for (const JexOcsp2Lib::OcspResponse& next : responses) {
        if (!IsValidOcspResponseForCert(cert, issuer, &next))
            continue;
        std::vector<JexOcsp2Lib::OcspCertificate> trusted;
        LoadCertificatesFromTrustStore(trusted);
        // Freshness is judged against the verification time afterwards, not
        // against the clock here.
        next.Verify(&trusted, true);
        // The store's response is copied into a new owned object, because the store's vector is
        // local and goes out of scope on return.
        return std::make_unique<JexOcsp2Lib::OcspResponse>(next);
    }
    return nullptr;
}

// Decodes the basic response and returns true at the first single response whose certificate ID
// equals the ID computed for this certificate and issuer. When index is given, it receives that
// single response's position.
bool X509Chain::IsValidOcspResponseForCert(const X509Certificate& cert, const X509Certificate& issuer,
                                           const JexOcsp2Lib::OcspResponse* response, int* index) const
{
    if (!response)
        Fail(L"IsValidOcspResponseForCert: pOcspResp is NULL.", 102, L"pOcspResp=NULL");
    std::vector<unsigned char> der;
    try {
        // A response whose basic part cannot be read is treated as having an empty DER, and is
        // rejected below without throwing.
        der = response->GetBasicResponse();
    } catch (const jexstd::JexException&) {
        der.clear();
    }
    const unsigned char* p = der.data();
    // d2i_OCSP_BASICRESP advances p and needs a non-empty buffer, so an empty DER skips decoding
    // and yields a null pointer.
    OcspBasicPtr basic(der.empty() ? nullptr : d2i_OCSP_BASICRESP(nullptr, &p, static_cast<long>(der.size())));
    if (!basic) {
        ERR_clear_error();
        m_log->WriteError(L"IsValidOcspResponseForCert: Error d2i_OCSP_BASICRESP");
        return false;
    }
    if (!cert.GetX509() || !issuer.GetX509())
        return false;
    // The ID for this certificate is computed once per hash algorithm and cached by digest type.
    // Responses whose entries use the same hash therefore reuse one OCSP_cert_to_id result.
    std::map<int, OcspCertIdPtr> ids;
    const int count = OCSP_resp_count(basic.get());
    for (int i = 0; i < count; ++i) {
        OCSP_SINGLERESP* single = OCSP_resp_get0(basic.get(), i);
        if (!single) {
            m_log->WriteError(L"IsValidOcspResponseForCert: Error OCSP_resp_get0");
            return false;
        }
        const OCSP_CERTID* id = OCSP_SINGLERESP_get0_id(single);
        ASN1_OBJECT* mdObject = nullptr;
        // The hash algorithm of the entry's ID is read, so that our ID is built with the same
        // algorithm and OCSP_id_cmp can compare like with like.
        OCSP_id_get0_info(nullptr, &mdObject, nullptr, nullptr, const_cast<OCSP_CERTID*>(id));
        const EVP_MD* md = mdObject ? EVP_get_digestbyobj(mdObject) : nullptr;
        // An entry whose hash cannot be resolved rejects the whole response rather than only
        // skipping that entry.
        if (!md) {
            ERR_clear_error();
            m_log->WriteError(L"IsValidOcspResponseForCert: Error in EVP_get_digestbyobj");
            return false;
        }
        OcspCertIdPtr& ours = ids[EVP_MD_get_type(md)];
        if (!ours) {
            ours.reset(OCSP_cert_to_id(md, cert.GetX509(), issuer.GetX509()));
            if (!ours) {
                ERR_clear_error();
                m_log->WriteError(L"IsValidOcspResponseForCert: Error in OCSP_cert_to_id");
                return false;
            }
        }
        // OCSP_id_cmp returns 0 only when the hash algorithm, the issuer name hash, the issuer key
        // hash and the serial all match.
        if (OCSP_id_cmp(ours.get(), id) == 0) {
            if (index)
                *index = i;
            return true;
        }
    }
    return false;
}

void X509Chain::LoadCertificatesFromTrustStore(std::vector<JexOcsp2Lib::OcspCertificate>& list) const
{
    // Without a policy or a trust store the list is left as it was, so Verify then gets no trusted
    // certificates from here.
    X509Store* trust = m_policy ? m_policy->GetTrustStore() : nullptr;
    if (!trust)
        return;
    for (const X509Certificate& next : trust->GetCertificates()) {
        if (!next.GetX509())
            Fail(L"LoadCertificatesFromTrustStore: px509 is null", 101, L"px509=NULL");
        // Certificates are appended; the list is never cleared, so callers pass an empty vector.
        list.emplace_back(next.GetX509());
    }
}

// ---- status ----------------------------------------------------------------

void X509Chain::CheckFreshness(const wchar_t* what, std::int64_t thisUpdate, std::int64_t nextUpdate,
                               std::int64_t verifyTime, const CautionPeriod* cautionPeriod)
{
    // The kind is taken from the first letter of what: "CRL" selects the CRL wording and anything
    // else the OCSP wording.
    const bool crl = what[0] == L'C';
    const wchar_t* prefix = crl ? L"VerifyCertCrl" : L"VerifyCertOcspResponse";
    const bool useThisUpdate = m_policy->GetCheckRevocationThisUpdate();
    std::int64_t checkTime = verifyTime;
    // The caution period, when given, moves the check time later, so the data must stay current
    // for that much longer.
    if (cautionPeriod) {
        checkTime = cautionPeriod->AddTo(verifyTime);
        if (!cautionPeriod->IsZero()) {
            m_log->WriteDebugF(L"%ls: CautionPeriod=Days:%d Hours:%d Minutes:%d Seconds:%d", prefix,
                               cautionPeriod->Days, cautionPeriod->Hours, cautionPeriod->Minutes,
                               cautionPeriod->Seconds);
        }
    }
    if (m_log->IsDebugEnabled()) {
        m_log->WriteDebugF(L"%ls: CheckRevocationThisUpdate=%ls, CheckTime=%ls", prefix, BoolText(useThisUpdate),
                           TimeText(checkTime).c_str());
    }
    // The data is stale once the check time passes the reference: thisUpdate when the policy
    // checks thisUpdate, otherwise nextUpdate.
    std::int64_t reference = useThisUpdate ? thisUpdate : nextUpdate;
    // For example, thisUpdate T with a maximum age of 86400 gives the reference T+86400; a check
    // time of T+90000 is then past it and fails.
    if (!useThisUpdate && nextUpdate == 0) {
        // Without nextUpdate the data is taken as current for the policy's
        // maximum age only, so that an old answer cannot hide a later
        // revocation.
        reference = thisUpdate + m_policy->GetMaxAgeWithoutNextUpdate();
        m_log->WriteDebugF(L"%ls: no nextUpdate, maximum age %d s", prefix, m_policy->GetMaxAgeWithoutNextUpdate());
    }
    // A check time at or before the reference passes.
    if (DiffTime(checkTime, reference) <= 0)
        return;
    if (m_log->IsDebugEnabled()) {
        m_log->WriteDebugF(useThisUpdate ? L"%ls is not time valid, CheckTime:%ls > %ls(ThisUpdate:%ls)"
                                         : L"%ls is not time valid, CheckTime:%ls > %ls(NextUpdate:%ls)",
                           what, TimeText(checkTime).c_str(), crl ? L"CRL" : L"OCSP", TimeText(reference).c_str());
    }
    m_log->WriteErrorF(crl ? L"%ls: Incomplete verification (waiting for a new CRL)."
                           : L"%ls: Incomplete verification (waiting for a new OCSP response).",
                       prefix);
    // The code depends on whether the time the data should be replaced is still ahead of the
    // current clock. If nextUpdate or the check time lies in the future the result is 151;
    // otherwise it is 147.
    const std::int64_t due = nextUpdate != 0 ? nextUpdate : checkTime;
    ThrowCryptException(DiffTime(due, jex::Clock::Now()) > 0 ? 151 : 147, L"");
}

void X509Chain::VerifyCertCrl(const X509Certificate& cert, const X509Crl& crl, std::int64_t verifyTime,
                              const CautionPeriod* cautionPeriod)
{
    if (m_log->IsDebugEnabled()) {
        m_log->WriteDebugF(L"VerifyCertCrl(VerifyTime:%ls Certificate:%ls CRLNumber:%ls CRLIssuer:%ls)",
                           TimeText(verifyTime).c_str(), SubjectText(cert).c_str(),
                           Wide(crl.GetCrlNumberStringDec()).c_str(), crl.GetIssuerNameString().c_str());
    }
    const std::int64_t thisUpdate = crl.GetThisUpdate();
    const std::int64_t nextUpdate = crl.GetNextUpdate();
    // A CRL issued before the certificate's notBefore fails with code 504, before any other check.
    if (DiffTime(thisUpdate, cert.GetNotBefore()) < 0) {
        m_log->WriteErrorF(L"VerifyCertCrl: CRL is not time valid, CRL(ThisUpdate:%ls) < Cert(NotBefore:%ls)",
                           TimeText(thisUpdate).c_str(), TimeText(cert.GetNotBefore()).c_str());
        ThrowCryptException(504, L"");
    }
    m_log->WriteDebug(L"Checking CRL time validity ...");
    if (m_log->IsDebugEnabled()) {
        m_log->WriteDebugF(L"CRL(ThisUpdate:%ls, NextUpdate:%ls)", TimeText(thisUpdate).c_str(),
                           TimeText(nextUpdate).c_str());
    }
    // thisUpdate must be after notBefore and no later than notAfter; a thisUpdate exactly equal to
    // notAfter still passes.
    if (!(DiffTime(thisUpdate, cert.GetNotBefore()) > 0 && DiffTime(thisUpdate, cert.GetNotAfter()) <= 0)) {
        if (m_log->IsDebugEnabled()) {
            m_log->WriteDebugF(L"CRL is not time valid, Cert(NotBefore:%ls, NotAfter:%ls) <- CRL(ThisUpdate:%ls)",
                               TimeText(cert.GetNotBefore()).c_str(), TimeText(cert.GetNotAfter()).c_str(),
                               TimeText(thisUpdate).c_str());
        }
        Fail(L"VerifyCertCrl: Incomplete automatic verification. CRL not time valid.", 147, L"");
    }
    if (crl.IsRevoked(cert)) {
        m_log->WriteDebug(L"Certificate is identified in a CRL.");
        RevokedEntry entry;
        if (!crl.GetRevokedEntry(cert, entry))
            return;
        if (m_log->IsDebugEnabled())
            m_log->WriteDebugF(L"RevocationTime=%ls", TimeText(entry.revocationTime).c_str());
        // A revocation dated after the verification time does not count. For example, a revocation
        // on the 10th leaves a verification on the 5th valid.
        if (DiffTime(entry.revocationTime, verifyTime) > 0)
            return;
        Fail(L"VerifyCertCrl: CRL certificate status revoked.", 149, L"");
    }
    m_log->WriteDebug(L"Certificate is not identified in a CRL.");
    // Once the certificate is not listed, NoCheckTimeValidity skips every freshness check.
    if (m_policy->GetNoCheckTimeValidity())
        return;
    // With no nextUpdate and no positive maximum age there is no reference time to check against,
    // so freshness is not checked.
    if (!m_policy->GetCheckRevocationThisUpdate() && nextUpdate == 0 && m_policy->GetMaxAgeWithoutNextUpdate() <= 0)
        return;
    CheckFreshness(L"CRL", thisUpdate, nextUpdate, verifyTime, cautionPeriod);
}

void X509Chain::VerifyCertOcspResponse(const X509Certificate& cert, const JexOcsp2Lib::OcspResponse& response,
                                       std::int64_t verifyTime, const CautionPeriod* cautionPeriod)
{
    if (m_log->IsDebugEnabled()) {
        m_log->WriteDebugF(L"VerifyCertOcspResponse(VerifyTime:%ls Certificate:%ls OCSPProducedAt:%ls "
                           L"OCSPResponderName:%ls)",
                           TimeText(verifyTime).c_str(), SubjectText(cert).c_str(),
                           TimeText(response.GetProducedAt()).c_str(), response.GetResponderName().c_str());
    }
    const std::vector<JexOcsp2Lib::OcspSingleResponse>& singles = response.GetSingleResponses();
    // Exactly one single response is accepted; an empty list gives code 102 and more than one
    // gives code 101.
    if (singles.empty())
        Fail(L"VerifyCertOcspResponse: No single response found.", 102, L"ocsp.GetSingleResponses() is empty");
    if (singles.size() > 1)
        Fail(L"VerifyCertOcspResponse: Single responses occurs more than once.", 101,
             L"ocsp.GetSingleResponses().GetSize()>1");
    // A response produced before the certificate's notBefore is rejected through the OCSP
    // exception with code 138, not the crypt exception.
    if (DiffTime(response.GetProducedAt(), cert.GetNotBefore()) < 0) {
        m_log->WriteErrorF(
            L"VerifyCertOcspResponse: OCSP response is not time valid, OCSP(ProducedAt:%ls) < Cert(NotBefore:%ls)",
            TimeText(response.GetProducedAt()).c_str(), TimeText(cert.GetNotBefore()).c_str());
        ThrowOcspException(138, L"");
    }
    const JexOcsp2Lib::OcspSingleResponse& single = singles.front();
    const std::int64_t thisUpdate = single.GetThisUpdate();
    const std::int64_t nextUpdate = single.GetNextUpdate();
    m_log->WriteDebug(L"Checking OCSP time validity ...");
    if (m_log->IsDebugEnabled()) {
        m_log->WriteDebugF(L"OCSP(ThisUpdate:%ls, NextUpdate:%ls)", TimeText(thisUpdate).c_str(),
                           TimeText(nextUpdate).c_str());
    }
    // The same window as for CRLs, applied to the single response's thisUpdate.
    if (!(DiffTime(thisUpdate, cert.GetNotBefore()) > 0 && DiffTime(thisUpdate, cert.GetNotAfter()) <= 0)) {
        if (m_log->IsDebugEnabled()) {
            m_log->WriteDebugF(
                L"OCSP response is not time valid, Cert(NotBefore:%ls, NotAfter:%ls) <- OCSP(ThisUpdate:%ls)",
                TimeText(cert.GetNotBefore()).c_str(), TimeText(cert.GetNotAfter()).c_str(),
                TimeText(thisUpdate).c_str());
        }
        Fail(L"VerifyCertOcspResponse: Incomplete automatic verification. OCSP response not time valid.", 147, L"");
    }
    const std::int32_t status = single.GetCertStatus();
    // Any status other than good or revoked, including unknown, leaves verification incomplete
    // with code 147.
    if (status != JexOcsp2Lib::OcspSingleResponse::kGood && status != JexOcsp2Lib::OcspSingleResponse::kRevoked) {
        m_log->WriteDebug(L"CertificateStatus:Unknown");
        Fail(L"VerifyCertOcspResponse: Incomplete automatic verification. OCSP certificate status unknown.", 147, L"");
    }
    if (status == JexOcsp2Lib::OcspSingleResponse::kRevoked) {
        m_log->WriteDebug(L"CertificateStatus:Revoked");
        if (m_log->IsDebugEnabled())
            m_log->WriteDebugF(L"RevocationTime=%ls", TimeText(single.GetRevocationTime()).c_str());
        // As with CRLs, a revocation dated after the verification time leaves the certificate
        // valid at that time.
        if (DiffTime(single.GetRevocationTime(), verifyTime) > 0)
            return;
        Fail(L"VerifyCertOcspResponse: OCSP certificate status revoked.", 149, L"");
    }
    m_log->WriteDebug(L"CertificateStatus:Good");
    if (m_policy->GetNoCheckTimeValidity())
        return;
    // A positive OcspMaxAge replaces the nextUpdate check and the caution period. thisUpdate must
    // be no older than the maximum age before the verification time: with a maximum age of 3600
    // and a verification time of 10:00, a thisUpdate before 09:00 fails.
    if (m_policy->GetOcspMaxAge() > 0) {
        const std::int64_t limit = verifyTime - m_policy->GetOcspMaxAge();
        if (DiffTime(thisUpdate, limit) < 0) {
            if (m_log->IsDebugEnabled()) {
                m_log->WriteDebugF(L"OCSP response is not time valid, OCSP(ThisUpdate:%ls) < CheckTime:%ls",
                                   TimeText(thisUpdate).c_str(), TimeText(limit).c_str());
            }
            Fail(L"VerifyCertOcspResponse: Incomplete verification (OCSP response is not fresh).", 147, L"");
        }
        // The maximum-age check is final here; CheckFreshness is not reached.
        return;
    }
    if (!m_policy->GetCheckRevocationThisUpdate() && nextUpdate == 0 && m_policy->GetMaxAgeWithoutNextUpdate() <= 0)
        return;
    // Otherwise the same freshness rule as for CRLs applies, using the single response's
    // thisUpdate and nextUpdate.
    CheckFreshness(L"OCSP response", thisUpdate, nextUpdate, verifyTime, cautionPeriod);
}

}  // namespace JexCrypt2Lib
