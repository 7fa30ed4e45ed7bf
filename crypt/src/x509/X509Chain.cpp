/*
 * Builds a certificate path with OpenSSL's verifier and keeps, for each certificate on it, the CRL
 * or OCSP response that settles its revocation status. Build runs its steps in a fixed order:
 * BuildCheckParams checks the policy, BuildInitializeCtx makes the BuildContext (trust store,
 * candidate stacks, the certificates already decoded), BuildSelectChain lets a policy callback
 * refuse paths until one is accepted, and BuildSolve runs the verifier with its CRL callbacks and
 * a deferred revocation step, then fills and judges the elements. The C callbacks reach the
 * build's VerifyData through ex_data slot 0 of the store context. The build context lives only for
 * one build, and every failure goes through Fail, which logs and throws.
 */
#include "crypt/src/x509/X509Chain.h"

#include <algorithm>
#include <iterator>

#include <openssl/err.h>
#include <openssl/x509v3.h>

#include "common/src/jex_common.h"
#include "crypt/src/CryptException.h"
#include "crypt/src/CryptUtils.h"
#include "crypt/src/x509/X509ChainInternal.h"
#include "crypt/src/x509/X509Store.h"
#include "log/JexClock.h"
#include "tsp/src/TspException.h"

namespace JexCrypt2Lib {

using namespace chain_detail;

namespace chain_detail {

// Formats seconds as day.month.year hour:minute:second; BuildSolve uses it only for its debug line
// about the verification time.
std::wstring TimeText(std::int64_t t)
{
    return TimeToString(t, "%d.%m.%Y %H:%M:%S", false);
}

std::wstring Wide(const std::string& text)
{
    return ToWideString(text, "char");
}

// An empty certificate gives an empty string, so log lines can be written before a certificate has
// been checked for content.
std::wstring SubjectText(const X509Certificate& cert)
{
    return cert.IsEmpty() ? std::wstring() : cert.GetSubjectNameString(X509Certificate::kIssuerPrintFlags);
}

const wchar_t* BoolText(bool value)
{
    return value ? L"true" : L"false";
}

// A missing time and a time that fails to convert both give false, so callers treat an absent date
// the same as an unreadable one.
bool Asn1Seconds(const ASN1_TIME* time, std::int64_t& out)
{
    return time && Asn1TimeToSeconds(time, out);
}

}  // namespace chain_detail

namespace {

// Purpose OIDs that UsePurpose compares, as text, with the certificate's extended key usage list.
constexpr const char* kAnyExtendedKeyUsage = "2.5.29.37.0";
constexpr const char* kEmailProtection = "1.3.6.1.5.5.7.3.4";
constexpr const char* kDocumentSigning = "1.3.6.1.4.1.311.10.3.12";

// Slot 0 holds the build's VerifyData only while BuildSolve runs; during the path runs of
// BuildPath it is unset, so every callback must handle null.
X509Chain::VerifyData* GetVerifyData(const X509_STORE_CTX* ctx)
{
    return static_cast<X509Chain::VerifyData*>(X509_STORE_CTX_get_ex_data(ctx, 0));
}

// Reports err to the verify callback the way the verifier does; its answer.
int ReportError(X509_STORE_CTX* ctx, int err)
{
    // Sets err on the context and asks the installed verify callback, as the verifier would. With
    // VerifyCallback installed the answer is 1 for the errors it forgives; with no callback the
    // answer is 0, which stops the run.
    X509_STORE_CTX_set_error(ctx, err);
    X509_STORE_CTX_verify_cb cb = X509_STORE_CTX_get_verify_cb(ctx);
    return cb ? cb(0, ctx) : 0;
}

// Gives -1 when the entry carries no reason code extension; the decoded enumerated value is freed
// by the owning pointer.
int RevokedReason(X509_REVOKED* entry)
{
    ossl::Asn1EnumeratedPtr reason(
        static_cast<ASN1_ENUMERATED*>(X509_REVOKED_get_ext_d2i(entry, NID_crl_reason, nullptr, nullptr)));
    return reason ? static_cast<int>(ASN1_ENUMERATED_get(reason.get())) : -1;
}

// The verifier's CRL check of one certificate. OpenSSL still checks the
// CRL's signature and times; whether a revocation fails the build is decided
// afterwards by the library's own rules.
int CertCrlCallback(X509_STORE_CTX* ctx, X509_CRL* crl, X509* cert)
{
    // Without VerifyData the CRL cannot be recorded, so this is reported as an application error;
    // the check goes on only if the callback forgives it.
    X509Chain::VerifyData* data = GetVerifyData(ctx);
    if (!data) {
        if (!ReportError(ctx, X509_V_ERR_APPLICATION_VERIFICATION))
            return 0;
    } else {
        // Each CRL tested is kept under the error depth, which is the certificate's position on
        // the path (0 is the leaf). UpdateChainElemens later takes the first CRL kept for each
        // position.
        data->crlsByDepth[X509_STORE_CTX_get_error_depth(ctx)].push_back(crl);
    }
    const X509_VERIFY_PARAM* param = X509_STORE_CTX_get0_param(ctx);
    const unsigned long flags = param ? X509_VERIFY_PARAM_get_flags(param) : 0;
    // Unknown critical CRL extensions are reported unless the caller's flags say to ignore
    // critical extensions.
    if (!(flags & X509_V_FLAG_IGNORE_CRITICAL) && HasUnhandledCriticalExtension(crl)) {
        if (!ReportError(ctx, X509_V_ERR_UNHANDLED_CRITICAL_CRL_EXTENSION))
            return 0;
    }
    X509_REVOKED* entry = nullptr;
    // A certificate that is not listed in the CRL passes this check with 1.
    if (X509_CRL_get0_by_cert(crl, &entry, cert) == 0 || !entry)
        return 1;
    // An entry whose reason is removeFromCRL gives 2 instead of a revocation report.
    if (RevokedReason(entry) == CRL_REASON_REMOVE_FROM_CRL)
        return 2;
    // With a fixed check time, a revocation dated after that time does not count. For example,
    // with a check time of 1000 and a revocation at 2000, cmp is 1 and the result is 1. A
    // comparison error (cmp 0) is reported as an application error. Without this flag, every
    // listed entry counts as revoked.
    if (flags & X509_V_FLAG_USE_CHECK_TIME) {
        time_t checkTime = X509_VERIFY_PARAM_get_time(param);
        const int cmp = X509_cmp_time(X509_REVOKED_get0_revocationDate(entry), &checkTime);
        if (cmp == 0) {
            if (!ReportError(ctx, X509_V_ERR_APPLICATION_VERIFICATION))
                return 0;
        } else if (cmp > 0) {
            return 1;
        }
    }
    // The revocation is reported, but VerifyCallback forgives CERT_REVOKED. The run therefore
    // continues, and VerifyChainElements judges the CRL later under the library's own rules.
    return ReportError(ctx, X509_V_ERR_CERT_REVOKED) ? 1 : 0;
}

// The CRLs of the build's list issued by nm within the current
// certificate's lifetime.
STACK_OF(X509_CRL) * LookupCrlsCallback(const X509_STORE_CTX* ctx, const X509_NAME* nm)
{
    // data->crls is set by ApplyVerifyParams only in the CRL revocation modes. In other modes this
    // callback returns null and offers no CRLs.
    X509Chain::VerifyData* data = GetVerifyData(ctx);
    if (!data)
        return nullptr;
    // If the current certificate or its dates cannot be read, an empty stack is returned instead
    // of null, so the verifier sees no CRLs rather than a lookup failure.
    CrlStackPtr result(sk_X509_CRL_new_null());
    if (!result)
        return nullptr;
    X509* cert = X509_STORE_CTX_get_current_cert(ctx);
    std::int64_t notBefore = 0, notAfter = 0;
    if (!cert || !Asn1Seconds(X509_get0_notBefore(cert), notBefore) || !Asn1Seconds(X509_get0_notAfter(cert), notAfter))
        return result.release();
    for (int i = 0; data->crls && i < sk_X509_CRL_num(data->crls); ++i) {
        X509_CRL* crl = sk_X509_CRL_value(data->crls, i);
        // A delta CRL offered here would be read as the complete list.
        if (!crl || X509_NAME_cmp(X509_CRL_get_issuer(crl), nm) != 0 || IsDeltaCrl(crl))
            continue;
        std::int64_t thisUpdate = 0;
        if (!Asn1Seconds(X509_CRL_get0_lastUpdate(crl), thisUpdate))
            continue;
        // Only CRLs issued after notBefore and no later than notAfter are offered. For a
        // certificate valid from 100 to 200, a CRL with thisUpdate 100 is skipped, while one with
        // 150 or 200 is offered.
        if (thisUpdate > notBefore && thisUpdate <= notAfter) {
            // Each CRL offered gets one more reference for the returned stack. If the push fails,
            // that reference is dropped at once and null is returned.
            X509_CRL_up_ref(crl);
            if (!sk_X509_CRL_push(result.get(), crl)) {
                X509_CRL_free(crl);
                return nullptr;
            }
        }
    }
    return result.release();
}

// Unobtainable, revoked and expired CRLs never stop the verifier: the
// library's own rules judge the revocation status afterwards.
int VerifyCallback(int ok, X509_STORE_CTX* ctx)
{
    // Unobtainable-CRL and revoked errors are reset to X509_V_OK, so the run can still end with a
    // success result. The two CRL time errors are let through without being reset.
    const int err = X509_STORE_CTX_get_error(ctx);
    if (err == X509_V_ERR_UNABLE_TO_GET_CRL || err == X509_V_ERR_CERT_REVOKED) {
        X509_STORE_CTX_set_error(ctx, X509_V_OK);
        return 1;
    }
    if (err == X509_V_ERR_CRL_NOT_YET_VALID || err == X509_V_ERR_CRL_HAS_EXPIRED)
        return 1;
    // Any other failure raised while a CRL is being checked is kept under its depth and forgiven;
    // VerifyChainElements later turns the first one at a checked position into 147. Failures
    // outside a CRL check keep ok unchanged, so path errors still stop the run.
    if (!ok && X509_STORE_CTX_get0_current_crl(ctx)) {
        if (X509Chain::VerifyData* data = GetVerifyData(ctx))
            data->errorsByDepth[X509_STORE_CTX_get_error_depth(ctx)].push_back(err);
        return 1;
    }
    return ok;
}

// OpenSSL's text for a verify code; it is used both in the log and as the detail of the thrown
// exception.
std::wstring VerifyErrorText(int err)
{
    return Wide(X509_verify_cert_error_string(err));
}

}  // namespace

// Maps a verifier code to a library error code, with 117 for any code not listed. For example,
// CERT_HAS_EXPIRED gives 118, the same code CheckTimeValidityThrow throws. Missing CRL data gives
// 147, the same code UpdateChainElemens raises when no revocation data is found.
int MapVerifyError(int verifyError)
{
    switch (verifyError) {
    case X509_V_OK:
        return 0;
    case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT:
    case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY:
        return 146;
    case X509_V_ERR_UNABLE_TO_GET_CRL:
    case X509_V_ERR_UNABLE_TO_GET_CRL_ISSUER:
    case X509_V_ERR_KEYUSAGE_NO_CRL_SIGN:
    case X509_V_ERR_DIFFERENT_CRL_SCOPE:
        return 147;
    case X509_V_ERR_CERT_SIGNATURE_FAILURE:
        return 119;
    case X509_V_ERR_CRL_SIGNATURE_FAILURE:
        return 505;
    case X509_V_ERR_CERT_NOT_YET_VALID:
    case X509_V_ERR_CERT_HAS_EXPIRED:
        return 118;
    case X509_V_ERR_CRL_NOT_YET_VALID:
    case X509_V_ERR_CRL_HAS_EXPIRED:
        return 504;
    case X509_V_ERR_OUT_OF_MEM:
        return 104;
    case X509_V_ERR_CERT_REVOKED:
        return 149;
    case X509_V_ERR_INVALID_PURPOSE:
    case X509_V_ERR_KEYUSAGE_NO_CERTSIGN:
    case X509_V_ERR_KEYUSAGE_NO_DIGITAL_SIGNATURE:
        return 145;
    case X509_V_ERR_CERT_UNTRUSTED:
        return 148;
    case X509_V_ERR_CERT_REJECTED:
        return 150;
    default:
        return 117;
    }
}

// ---- life cycle ------------------------------------------------------------

X509Chain::X509Chain(X509ChainPolicy* policy) : m_log(std::make_unique<LoggerInterfaceHandle>(L"X509Chain"))
{
    // Reset runs before the given policy is stored, so constructing a chain never resets the
    // caller's policy.
    Reset();
    m_policy = policy;
}

// Copies the elements, time, first failure and shared ownership of the held policy and store. The
// copy gets its own logger, and the build context is not copied, so a copy cannot continue a build
// in progress.
X509Chain::X509Chain(const X509Chain& other)
    : m_policy(other.m_policy), m_elements(other.m_elements), m_verificationTime(other.m_verificationTime),
      m_lastFailure(other.m_lastFailure), m_log(std::make_unique<LoggerInterfaceHandle>(L"X509Chain")),
      m_heldPolicy(other.m_heldPolicy), m_heldStore(other.m_heldStore)
{
}

// Keeps the policy and store alive as long as the chain; m_policy then points at the held policy.
// The store is kept only for its lifetime.
void X509Chain::HoldPolicy(std::shared_ptr<X509ChainPolicy> policy, std::shared_ptr<X509Store> store)
{
    m_heldPolicy = std::move(policy);
    m_heldStore = std::move(store);
    m_policy = m_heldPolicy.get();
}

X509Chain::~X509Chain()
{
    FreeBuildContext();
}

// Returns a heap copy that the caller owns.
X509Chain* X509Chain::Clone() const
{
    return new X509Chain(*this);
}

// Also resets the policy itself, so any other chain using the same policy object sees the reset.
void X509Chain::Reset()
{
    if (m_policy)
        m_policy->Reset();
    m_elements.clear();
    m_verificationTime = 0;
    m_lastFailure.Clear();
    // A context that an earlier build left attached is freed, not dropped.
    FreeBuildContext();
}

// Always throws after writing the log line, so code after a Fail call runs only when the condition
// was false.
void X509Chain::Fail(const wchar_t* logText, int code, const std::wstring& detail) const
{
    m_log->WriteError(logText);
    ThrowCryptException(code, detail);
}

// Must be called from inside a catch handler, because it rethrows the exception being handled to
// find its type. Only the first failure is kept. Types that are not listed are dropped without
// being recorded.
void X509Chain::RecordFailure()
{
    if (m_lastFailure.IsSet())
        return;
    try {
        throw;
    } catch (const TimeStampOcspException& e) {
        m_lastFailure.Set(WrapException(e));
    } catch (const JexOcsp2Lib::OcspException& e) {
        m_lastFailure.Set(WrapException(e));
    } catch (const TimeStampException& e) {
        m_lastFailure.Set(WrapException(e));
    } catch (const JexTsp2Lib::TspException& e) {
        m_lastFailure.Set(WrapException(e));
    } catch (const jexstd::JexException& e) {
        m_lastFailure.Set(e);
    } catch (const std::exception& e) {
        m_lastFailure.Set(WrapException<std::exception>(e));
    } catch (...) {
    }
}

// ---- builds ----------------------------------------------------------------

void X509Chain::LogBuildStart(const wchar_t* operation, const X509Certificate& cert)
{
    // The serial number and names are decoded only when info logging is on.
    if (m_log->IsInfoEnabled() && !cert.IsEmpty()) {
        m_log->WriteInfoF(L"%ls(Cert:%ls CertSN:%ls CertIssuer:%ls)", operation, SubjectText(cert).c_str(),
                          Wide(cert.GetSerialNumberStringDec()).c_str(),
                          cert.GetIssuerNameString(X509Certificate::kIssuerPrintFlags).c_str());
    }
    if (m_log->IsDebugEnabled() && m_policy) {
        m_log->WriteDebugF(L"X509ChainPolicy: RevocationOption=%d", m_policy->GetRevocationOption());
        m_log->WriteDebugF(L"X509ChainPolicy: RevocationMode=%d", m_policy->GetRevocationMode());
        const CautionPeriod& d = m_policy->GetDefaultCautionPeriod();
        m_log->WriteDebugF(L"X509ChainPolicy: DefaultCautionPeriod(Days:Hours:Minutes:Seconds)=%d:%d:%d:%d", d.Days,
                           d.Hours, d.Minutes, d.Seconds);
        for (const CautionPeriodIssuer& entry : m_policy->GetCautionPeriodIssuers()) {
            const CautionPeriod& p = entry.Period;
            m_log->WriteDebugF(
                L"X509ChainPolicy: CautionPeriod for issuer %ls (Days:Hours:Minutes:Seconds)=%d:%d:%d:%d",
                Wide(entry.Key).c_str(), p.Days, p.Hours, p.Minutes, p.Seconds);
        }
    }
}

// A null or zero time means the clock's current time. On any failure the first exception is
// recorded in m_lastFailure before it propagates.
void X509Chain::Build(const X509Certificate& cert, const std::int64_t* time)
{
    try {
        LogBuildStart(L"Build", cert);
        m_verificationTime = (time && *time != 0) ? *time : jex::Clock::Now();
        BuildCheckParams(cert);
        BuildInitializeCtx(cert);
        BuildSelectChain(cert);
        BuildSolve(cert);
        // The elements hold their own references, so the verifier's data can go once the build
        // succeeds.
        FreeBuildContext();
    } catch (...) {
        RecordFailure();
        throw;
    }
}

// Builds only the path: there is no parameter check, no selection callback and no revocation data,
// and the previous elements are dropped first. Unlike Build, a failure here is not recorded in
// m_lastFailure.
void X509Chain::BuildWithoutRevocation(const X509Certificate& cert, const std::int64_t* time)
{
    m_verificationTime = (time && *time != 0) ? *time : jex::Clock::Now();
    m_elements.clear();
    try {
        BuildInitializeCtx(cert);
        // The path belongs to the store context, so it is not freed here; AddChainElement takes
        // its own reference for each certificate.
        STACK_OF(X509)* path = BuildPath(cert);
        for (int i = 0; i < sk_X509_num(path); ++i)
            AddChainElement(sk_X509_value(path, i), nullptr, nullptr);
    } catch (...) {
        FreeBuildContext();
        throw;
    }
}

void X509Chain::BuildCheckParams(const X509Certificate& cert)
{
    if (!cert.GetX509())
        Fail(L"BuildCheckParams: cert.GetX509() is NULL", 102, L"cert.GetX509()=NULL");
    if (!m_policy)
        Fail(L"BuildCheckParams: Chain policy not set.", 102, L"m_policy=NULL");
    // Missing clients only cause a warning; the build still fails later in UpdateChainElemens if
    // the revocation data for a checked position cannot be found.
    if (m_policy->GetRevocationOption() != 0 &&
        (m_policy->GetChainBuildMode() & X509ChainPolicy::cptChainBuildUseClients)) {
        const std::int32_t mode = m_policy->GetRevocationMode();
        if ((mode == X509ChainPolicy::revCrl || mode == X509ChainPolicy::revOcspOrCrl) && !m_policy->GetCrlClient())
            m_log->WriteWarn(L"BuildCheckParams: CRL client not set.");
        if ((mode == X509ChainPolicy::revOcsp || mode == X509ChainPolicy::revOcspOrCrl) && !m_policy->GetOcspClient())
            m_log->WriteWarn(L"BuildCheckParams: Ocsp client not set.");
    }
}

// Gives null for a store with no certificates, through StackOf.
STACK_OF(X509) * X509Chain::GetCertificates(X509Store* store) const
{
    if (!store)
        Fail(L"GetCertificates: pStore is NULL", 102, L"pStore=NULL");
    return StackOf(store->GetCertificates());
}

// The caller owns the returned stack, and each entry holds a reference to the same X509, not a
// duplicate. An empty list gives null, which X509_STORE_CTX_init accepts as no untrusted
// candidates.
STACK_OF(X509) * X509Chain::StackOf(const std::vector<X509Certificate>& certs) const
{
    if (certs.empty()) {
        m_log->WriteWarn(L"GetCertificates: No certificates.");
        return nullptr;
    }
    X509StackPtr stack(sk_X509_new_null());
    if (!stack)
        Fail(L"GetCertificates: pCerts is NULL", 101, L"pCerts=NULL");
    for (const X509Certificate& next : certs) {
        if (!next.GetX509())
            Fail(L"GetCertificates: certNext.GetX509() is NULL", 101, L"certNext.GetX509()=NULL");
        ossl::X509Ptr ref(next.GetX509Ref());
        if (!ref)
            Fail(L"GetCertificates: X509_dup() failed.", 101, L"pCert=NULL");
        if (!sk_X509_push(stack.get(), ref.get()))
            Fail(L"GetCertificates: sk_X509_push() failed.", 101, L"sk_X509_push()");
        // The stack owns the reference only after a successful push; before that, a failed push
        // leaves the reference with ref, which frees it.
        ref.release();
    }
    return stack.release();
}

void X509Chain::BuildInitializeCtx(const X509Certificate& cert)
{
    // A context left by an earlier build is freed first, so each build starts with fresh stores
    // and stacks.
    FreeBuildContext();
    m_buildCtx = std::make_unique<BuildContext>();
    if (!m_policy)
        Fail(L"BuildInitializeCtx: Chain policy not set.", 102, L"m_policy=NULL");
    if (m_policy->GetChainBuildMode() & X509ChainPolicy::cptChainBuildSuppliedValData) {
        X509Store* trust = m_policy->GetTrustStore();
        if (!trust)
            Fail(L"BuildInitializeCtx: Trusted store not set.", 102, L"m_policy->GetTrustStore()=NULL");
        if (!cert.GetX509())
            Fail(L"BuildInitializeCtx: cert.GetX509() is NULL", 102, L"pCert=NULL");
        StorePtr store(X509_STORE_new());
        if (!store)
            Fail(L"BuildInitializeCtx: Unable to create trusted store.", 101, L"pX509Store=NULL");
        std::vector<X509Certificate> trusted = trust->GetCertificates();
        for (const X509Certificate& next : trusted) {
            if (!next.GetX509())
                Fail(L"BuildInitializeCtx: Trusted certificate is NULL.", 101, L"certNext.GetX509()=NULL");
            // The store takes its own reference, and the return value is ignored, so a duplicate
            // certificate does not stop the build.
            X509_STORE_add_cert(store.get(), next.GetX509());
        }
        // A certificate held twice is refused with a queued error only.
        ERR_clear_error();
        m_buildCtx->trustStore = std::move(store);
        m_buildCtx->trusted.reset(StackOf(trusted));
        // The known list holds the leaf first, then the trusted certificates, then the extra
        // store's certificates. AddChainElement matches them by X509 pointer; the verifier's path
        // uses these same pointers because the stacks and store were filled from them.
        std::vector<X509Certificate>& known = m_buildCtx->known;
        known.reserve(trusted.size() + 1);
        // The leaf is stored without its key, so no chain element ever carries a private key.
        known.push_back(cert.WithoutKey());
        std::move(trusted.begin(), trusted.end(), std::back_inserter(known));
        if (X509Store* extra = m_policy->GetExtraStore()) {
            std::vector<X509Certificate> untrusted = extra->GetCertificates();
            m_buildCtx->untrusted.reset(StackOf(untrusted));
            std::move(untrusted.begin(), untrusted.end(), std::back_inserter(known));
        }
    } else {
        // Without supplied validation data, the trust store is left empty and there are no
        // candidate stacks.
        m_buildCtx->trustStore.reset(X509_STORE_new());
    }
    if (!m_buildCtx->trustStore)
        Fail(L"BuildInitializeCtx: TrustStore is null.", 101, L"m_pBuildCtx->pTrustStore=NULL");
    m_buildCtx->storeCtx.reset(X509_STORE_CTX_new());
    if (!m_buildCtx->storeCtx) {
        m_buildCtx->trustStore.reset();
        Fail(L"BuildInitializeCtx: Unable to create store context.", 101, L"pStoreCtx=NULL");
    }
    m_buildCtx->crls.reset(sk_X509_CRL_new_null());
    if (!m_buildCtx->crls)
        Fail(L"BuildInitializeCtx: Unable to create CRL list.", 101, L"pCrls=NULL");
}

// Decides whether the policy's purpose is set on the context. anyExtendedKeyUsage turns it off;
// for S/MIME signing, emailProtection turns it on. The list runs from the extension's last OID to
// its first, so for an extension [anyEKU, emailProtection] the emailProtection OID is seen first
// and the result is true.
bool X509Chain::UsePurpose(const X509Certificate& cert) const
{
    bool documentSigning = false;
    for (const std::string& oid : cert.GetExtendedKeyUsage()) {
        if (oid == kAnyExtendedKeyUsage)
            return false;
        if (m_policy->GetPurpose() == X509_PURPOSE_SMIME_SIGN) {
            if (oid == kEmailProtection)
                return true;
            if (oid == kDocumentSigning)
                documentSigning = true;
        }
    }
    // Returns true when no document-signing OID was seen under the S/MIME purpose.
    if (!documentSigning)
        return true;
    // A document-signing certificate fit for signing passes without the
    // S/MIME test, which would refuse its extended key usage.
    X509* x = cert.GetX509();
    const bool hasKeyUsage = (X509_get_extension_flags(x) & EXFLAG_KUSAGE) != 0;
    const std::uint32_t usage = X509_get_key_usage(x);
    // Example: documentSigning with key usage digitalSignature gives false, so no purpose is set.
    // With no key usage extension the result is also false. With keyEncipherment only, the result
    // is true and the S/MIME test applies.
    return hasKeyUsage && (usage & (KU_DIGITAL_SIGNATURE | KU_NON_REPUDIATION)) == 0;
}

// Initialises the shared store context again on each call, so BuildSelectChain can repeat it. The
// returned path belongs to the context and is valid only until the next initialisation, cleanup or
// FreeBuildContext.
STACK_OF(X509) * X509Chain::BuildPath(const X509Certificate& cert, bool pathRules)
{
    if (!m_buildCtx || !m_buildCtx->storeCtx)
        Fail(L"BuildPath: m_pBuildCtx is NULL.", 101, L"m_pBuildCtx=NULL");
    X509_STORE_CTX* ctx = m_buildCtx->storeCtx.get();
    if (X509_STORE_CTX_init(ctx, m_buildCtx->trustStore.get(), cert.GetX509(), m_buildCtx->untrusted.get()) != 1)
        Fail(L"BuildPath: Unable to initialize store context.", 101, L"X509_STORE_CTX_init() failed");
    unsigned long flags = 0;
    if (m_policy->GetChainBuildMode() & X509ChainPolicy::cptChainBuildPartialChain)
        flags |= X509_V_FLAG_PARTIAL_CHAIN;
    if (pathRules) {
        if (X509_VERIFY_PARAM* param = X509_STORE_CTX_get0_param(ctx))
            flags |= ApplyPathRules(param, L"BuildPath");
    }
    // Either time checks are turned off, or the verifier checks against m_verificationTime, never
    // against the current clock.
    if (m_policy->GetNoCheckTimeValidity())
        flags |= X509_V_FLAG_NO_CHECK_TIME;
    else
        X509_STORE_CTX_set_time(ctx, 0, static_cast<time_t>(m_verificationTime));
    X509_STORE_CTX_set_flags(ctx, flags);
    // Purpose 0 means none; OpenSSL refuses -1, so nothing is set then.
    if (UsePurpose(cert) && m_policy->GetPurpose() > 0)
        X509_STORE_CTX_set_purpose(ctx, m_policy->GetPurpose());
    // Clears earlier queued errors so that any error seen after the run comes from this run.
    ERR_clear_error();
    if (X509_verify_cert(ctx) > 0) {
        STACK_OF(X509)* chain = X509_STORE_CTX_get0_chain(ctx);
        if (!chain)
            Fail(L"BuildPath: X509_STORE_CTX_get_chain() failed.", 117, L"");
        m_log->WriteDebugF(L"BuildPath: Chain length: %i.", sk_X509_num(chain));
        return chain;
    }
    const int err = X509_STORE_CTX_get_error(ctx);
    ERR_clear_error();
    const std::wstring text = VerifyErrorText(err);
    m_log->WriteErrorF(L"BuildPath: X509_verify_cert() failed. %ls", text.c_str());
    // Throws the library code for the verifier's error, with OpenSSL's text as the detail.
    ThrowCryptException(MapVerifyError(err), text);
}

// Removes every entry equal in content to cert from both stacks. It walks backward so a deletion
// does not shift the entries still to be visited, and it frees the reference each removed entry
// held.
void X509Chain::RemoveCandidate(X509* cert)
{
    for (STACK_OF(X509) * list : {m_buildCtx->trusted.get(), m_buildCtx->untrusted.get()}) {
        if (!list)
            continue;
        for (int i = sk_X509_num(list) - 1; i >= 0; --i) {
            if (X509_cmp(sk_X509_value(list, i), cert) == 0)
                X509_free(sk_X509_delete(list, i));
        }
    }
}

// Makes a fresh store from the trusted candidates that remain, instead of editing the old one, so
// removed anchors can no longer end a path.
void X509Chain::RebuildTrustStore()
{
    StorePtr store(X509_STORE_new());
    if (!store)
        Fail(L"RebuildTrustStore: Unable to create trusted store.", 101, L"pX509Store=NULL");
    for (int i = 0; m_buildCtx->trusted && i < sk_X509_num(m_buildCtx->trusted.get()); ++i)
        X509_STORE_add_cert(store.get(), sk_X509_value(m_buildCtx->trusted.get(), i));
    ERR_clear_error();
    m_buildCtx->trustStore = std::move(store);
}

// Does nothing unless the policy has a selection callback. Otherwise it repeats path building
// until the callback accepts a path or no candidate can be removed.
void X509Chain::BuildSelectChain(const X509Certificate& cert)
{
    if (!m_policy->GetChainSelectCallback())
        return;
    for (;;) {
        m_log->WriteDebug(L"BuildSelectChain: building chain");
        STACK_OF(X509)* chain = BuildPath(cert);
        std::vector<X509Certificate> copies;
        for (int i = 0; i < sk_X509_num(chain); ++i)
            copies.emplace_back(sk_X509_value(chain, i), 2);
        if (m_policy->GetChainSelectCallback()(&copies, m_policy->GetChainSelectContext())) {
            m_log->WriteDebug(L"BuildSelectChain: chain accepted");
            return;
        }
        m_log->WriteDebug(L"BuildSelectChain: chain rejected");
        const int before = CandidateCount(m_buildCtx->trusted.get(), m_buildCtx->untrusted.get());
        // Copies of the chain's certificates: removing a candidate may free
        // the certificate the verifier's chain points at.
        std::vector<ossl::X509Ptr> rejected;
        // Starts at 1: the leaf is never removed. For example, if the path leaf-A-Root is refused,
        // A and Root leave the candidates, and the next run must find another issuer or fail.
        for (int i = 1; i < sk_X509_num(chain); ++i) {
            X509* x = sk_X509_value(chain, i);
            X509_up_ref(x);
            rejected.emplace_back(x);
        }
        for (const ossl::X509Ptr& x : rejected)
            RemoveCandidate(x.get());
        // Nothing left to take away: the same chain would come back forever.
        if (CandidateCount(m_buildCtx->trusted.get(), m_buildCtx->untrusted.get()) == before)
            Fail(L"BuildSelectChain: no other chain can be built.", 150, L"chain rejected");
        RebuildTrustStore();
    }
}

// Runs the full verification with revocation. Any failure frees the build context before the
// exception propagates.
void X509Chain::BuildSolve(const X509Certificate& cert)
{
    try {
        m_log->WriteDebug(L"BuildSolve");
        m_elements.clear();
        const bool lookups = StartRevocationLookups(cert);

        if (!m_buildCtx || !m_buildCtx->storeCtx)
            Fail(L"BuildSolve: m_pBuildCtx is NULL.", 101, L"m_pBuildCtx=NULL");
        X509_STORE_CTX* ctx = m_buildCtx->storeCtx.get();
        // Empties the ex_data slot and cleans up the path runs. X509_STORE_CTX_init copies the
        // store's callbacks into the context, so the CRL callbacks must be set on the store before
        // the context is initialised again.
        X509_STORE_CTX_set_ex_data(ctx, 0, nullptr);
        X509_STORE_CTX_cleanup(ctx);
        X509_STORE_set_cert_crl(m_buildCtx->trustStore.get(), CertCrlCallback);
        X509_STORE_set_lookup_crls(m_buildCtx->trustStore.get(), LookupCrlsCallback);
        if (X509_STORE_CTX_init(ctx, m_buildCtx->trustStore.get(), cert.GetX509(), m_buildCtx->untrusted.get()) != 1)
            Fail(L"BuildSolve: Unable to initialize store context.", 101, L"X509_STORE_CTX_init() failed");
        // The VerifyData is owned by the build context and lives as long as the store context that
        // points at it.
        m_buildCtx->verifyData = std::make_unique<VerifyData>();
        X509_STORE_CTX_set_ex_data(ctx, 0, m_buildCtx->verifyData.get());

        const unsigned long flags = ApplyVerifyParams(ctx, cert);
        X509_STORE_CTX_set_verify_cb(ctx, VerifyCallback);
        if (lookups)
            DeferRevocation(ctx);

        if (m_log->IsDebugEnabled()) {
            m_log->WriteDebugF(L"BuildSolve: X509_verify_cert(VerifyTime(UTC)=%ls Flags:%d)",
                               TimeText(m_verificationTime).c_str(), static_cast<int>(flags));
        }
        ERR_clear_error();
        // RaiseRunFailure always throws.
        if (X509_verify_cert(ctx) != 1)
            RaiseRunFailure(ctx, lookups);
        // A lookup failure held by VerifyThenCheckRevocation is raised even when the verifier
        // itself succeeded.
        if (m_buildCtx->verifyData->lookupFailure)
            std::rethrow_exception(m_buildCtx->verifyData->lookupFailure);
        // Elements are first attached to the verified path, then judged position by position.
        UpdateChainElemens(ctx);
        VerifyChainElements(ctx, m_verificationTime);
    } catch (...) {
        FreeBuildContext();
        throw;
    }
}

// Saves the context's path-verify and revocation functions and its CRL flags, then clears those
// flags. With the flags clear, the verifier's own revocation step does nothing, and the wrapper
// runs the saved check after the lookups instead.
void X509Chain::DeferRevocation(X509_STORE_CTX* ctx)
{
    VerifyData* data = m_buildCtx->verifyData.get();
    data->chain = this;
    data->pathVerify = X509_STORE_CTX_get_verify(ctx);
    data->crlCheck = X509_STORE_CTX_get_check_revocation(ctx);
    X509_VERIFY_PARAM* param = X509_STORE_CTX_get0_param(ctx);
    const unsigned long crlFlags = X509_V_FLAG_CRL_CHECK | X509_V_FLAG_CRL_CHECK_ALL;
    data->crlFlags = param ? (X509_VERIFY_PARAM_get_flags(param) & crlFlags) : 0;
    // The CRL check waits for the lookups, which need the verified path.
    if (param)
        X509_VERIFY_PARAM_clear_flags(param, crlFlags);
    X509_STORE_CTX_set_verify(ctx, VerifyThenCheckRevocation);
}

// Runs on the verifier's C stack. Its result is the path verification's result unless the path
// passed. pathDone tells RaiseRunFailure that the path itself was accepted.
int X509Chain::VerifyThenCheckRevocation(X509_STORE_CTX* ctx)
{
    VerifyData* data = GetVerifyData(ctx);
    if (!data || !data->chain || !data->pathVerify)
        return 0;
    const int ok = data->pathVerify(ctx);
    if (ok <= 0)
        return ok;
    data->pathDone = true;
    X509Chain* self = data->chain;
    // No exception may cross the verifier's C frames: a failure is held and
    // raised once the run is over.
    try {
        STACK_OF(X509)* path = X509_STORE_CTX_get0_chain(ctx);
        if (!path)
            self->Fail(L"BuildPath: X509_STORE_CTX_get_chain() failed.", 117, L"");
        if (self->m_log->IsDebugEnabled())
            self->m_log->WriteDebugF(L"BuildPath: Chain length: %i.", sk_X509_num(path));
        self->FindRevocationElementsOnPath(path);
    } catch (...) {
        data->lookupFailure = std::current_exception();
        // Returns 1 so the run ends normally; BuildSolve or RaiseRunFailure raises the held
        // exception afterwards.
        return 1;
    }
    if (!data->crlFlags)
        return 1;
    // X509_STORE_CTX_set_flags adds to the existing flags, so this restores only the CRL flags
    // cleared earlier before the saved revocation check runs.
    X509_STORE_CTX_set_flags(ctx, data->crlFlags);
    return data->crlCheck ? data->crlCheck(ctx) : 1;
}

namespace {

// Name constraints: checked on the path before any revocation lookup.
bool IsNameConstraintError(int err)
{
    // Used by RaiseRunFailure: these errors count as path failures even when the path-verify step
    // has passed.
    switch (err) {
    case X509_V_ERR_PERMITTED_VIOLATION:
    case X509_V_ERR_EXCLUDED_VIOLATION:
    case X509_V_ERR_SUBTREE_MINMAX:
    case X509_V_ERR_UNSUPPORTED_CONSTRAINT_TYPE:
    case X509_V_ERR_UNSUPPORTED_CONSTRAINT_SYNTAX:
    case X509_V_ERR_UNSUPPORTED_NAME_SYNTAX:
    case X509_V_ERR_PROXY_SUBJECT_NAME_VIOLATION:
        return true;
    default:
        return false;
    }
}

}  // namespace

// Always throws. When lookups were deferred and the path failed, the path error wins. Otherwise
// any held lookup failure goes first, and then the verifier's error. Without deferred lookups, no
// lookup failure can have been held.
void X509Chain::RaiseRunFailure(X509_STORE_CTX* ctx, bool lookups)
{
    const int err = X509_STORE_CTX_get_error(ctx);
    ERR_clear_error();
    const VerifyData* data = m_buildCtx->verifyData.get();
    // A failure of the path itself comes before the revocation lookups; the
    // policy check comes after them, so a lookup failure goes first there.
    const bool pathFailure = lookups && (!data->pathDone || IsNameConstraintError(err));
    if (!pathFailure && data->lookupFailure)
        std::rethrow_exception(data->lookupFailure);
    const std::wstring text = VerifyErrorText(err);
    if (pathFailure)
        m_log->WriteErrorF(L"BuildPath: X509_verify_cert() failed. %ls", text.c_str());
    else
        m_log->WriteErrorF(L"BuildSolve: X509_verify_cert() failed. %ls", text.c_str());
    ThrowCryptException(MapVerifyError(err), text);
}

// A negative depth leaves the verifier's default depth. Any of policy check, explicit policy or
// inhibit-any turns on policy checking.
unsigned long X509Chain::ApplyPathRules(X509_VERIFY_PARAM* param, const wchar_t* step)
{
    if (m_policy->GetVerifyDepth() >= 0)
        X509_VERIFY_PARAM_set_depth(param, m_policy->GetVerifyDepth());
    unsigned long flags = 0;
    if (m_policy->GetPolicyCheck() || m_policy->GetExplicitPolicy() || m_policy->GetInhibitAnyPolicy())
        flags |= X509_V_FLAG_POLICY_CHECK;
    if (m_policy->GetExplicitPolicy())
        flags |= X509_V_FLAG_EXPLICIT_POLICY;
    if (m_policy->GetInhibitPolicyMapping())
        flags |= X509_V_FLAG_INHIBIT_MAP;
    if (m_policy->GetInhibitAnyPolicy())
        flags |= X509_V_FLAG_INHIBIT_ANY;
    for (const std::string& oid : m_policy->GetPolicyOids()) {
        // The OID text may be given as a dotted number or as a name. The object passes to param
        // only when add0 succeeds; otherwise the owning pointer frees it.
        ossl::Asn1ObjectPtr object(OBJ_txt2obj(oid.c_str(), 0));
        if (!object || X509_VERIFY_PARAM_add0_policy(param, object.get()) != 1) {
            ERR_clear_error();
            const std::wstring line = std::wstring(step) + L": X509_VERIFY_PARAM_add0_policy failed.";
            Fail(line.c_str(), 101, L"X509_VERIFY_PARAM_add0_policy()");
        }
        object.release();
    }
    return flags;
}

// Returns the flags it set, for BuildSolve's debug line. The time is set before the flags, and
// both stay in effect because set_flags adds to what is already set.
unsigned long X509Chain::ApplyVerifyParams(X509_STORE_CTX* ctx, const X509Certificate& cert)
{
    const std::int32_t mode = m_policy->GetRevocationMode();
    const bool crlMode = mode == X509ChainPolicy::revCrl || mode == X509ChainPolicy::revOcspOrCrl;
    unsigned long flags = 0;
    if (X509_VERIFY_PARAM* param = X509_STORE_CTX_get0_param(ctx)) {
        if (m_policy->GetChainBuildMode() & X509ChainPolicy::cptChainBuildPartialChain)
            flags |= X509_V_FLAG_PARTIAL_CHAIN;
        if (crlMode) {
            const std::int32_t option = m_policy->GetRevocationOption();
            // Revocation option 1 checks CRLs for the leaf only; option 2 and above check every
            // certificate on the path.
            if (option == 1)
                flags |= X509_V_FLAG_CRL_CHECK;
            else if (option >= 2)
                flags |= X509_V_FLAG_CRL_CHECK | X509_V_FLAG_CRL_CHECK_ALL;
        }
        flags |= ApplyPathRules(param, L"BuildSolve");
        if (m_policy->GetNoCheckTimeValidity())
            flags |= X509_V_FLAG_NO_CHECK_TIME;
        else
            X509_VERIFY_PARAM_set_time(param, static_cast<time_t>(m_verificationTime));
        X509_VERIFY_PARAM_set_flags(param, flags);
    }
    // Only the CRL modes give LookupCrlsCallback a list; in other modes it offers nothing.
    if (crlMode)
        m_buildCtx->verifyData->crls = m_buildCtx->crls.get();
    if (UsePurpose(cert) && m_policy->GetPurpose() > 0)
        X509_STORE_CTX_set_purpose(ctx, m_policy->GetPurpose());
    return flags;
}

void X509Chain::FreeBuildContext()
{
    // Frees the store context, stores, stacks and VerifyData together, which makes the verifier's
    // path pointers invalid; the elements keep their own references.
    m_buildCtx.reset();
}

// ---- elements --------------------------------------------------------------

bool X509Chain::IsPositionChecked(X509* cert, int index, int chainLength) const
{
    // Option 0 checks no position and option 1 checks the leaf only. Option 2 checks every
    // position except a self-issued last one: with a path of length 3, indexes 0 and 1 are
    // checked, and index 2 only if it is not self-issued. Option 4 skips certificates found in the
    // trust store, and checks every position if there is no trust store.
    switch (m_policy->GetRevocationOption()) {
    case 0:
        return false;
    case 1:
        return index == 0;
    case 2:
        // Only the self-issued anchor at the end of the path goes unchecked:
        // a self-issued CA certificate inside the path (a key rollover) can
        // be revoked like any other.
        return index + 1 < chainLength || !(X509_get_extension_flags(cert) & EXFLAG_SI);
    case 4: {
        X509Store* trust = m_policy->GetTrustStore();
        if (!trust)
            return true;
        // Action 2 adds a reference to the verifier's certificate for the lookup.
        X509Certificate probe(cert, 2);
        return !trust->FindCertificate(probe, false);
    }
    default:
        // 3, and values without a meaning of their own: check every position.
        return true;
    }
}

// Uses the default period when no per-issuer entries exist; otherwise the period is looked up by
// the certificate's thumbprint string.
CautionPeriod X509Chain::CautionPeriodOf(const X509Certificate& cert) const
{
    // The thumbprint is worked out only when there are entries to match.
    if (m_policy->GetCautionPeriodIssuers().empty())
        return m_policy->GetDefaultCautionPeriod();
    return m_policy->GetCautionPeriod(cert.GetThumbprintString());
}

// Every position gets an element, but unchecked positions get no revocation data. A missing CRL or
// OCSP response at a checked position, as the mode requires, fails with 147.
void X509Chain::UpdateChainElemens(X509_STORE_CTX* ctx)
{
    STACK_OF(X509)* chain = X509_STORE_CTX_get0_chain(ctx);
    if (!chain)
        Fail(L"UpdateChainElemens: X509_STORE_CTX_get_chain() failed.", 117, L"");
    VerifyData* data = GetVerifyData(ctx);
    if (!data)
        Fail(L"UpdateChainElemens: Can't get JexVerifyData structure from X509_STORE_CTX.", 101, L"verifyData=NULL");
    const std::int32_t mode = m_policy->GetRevocationMode();
    for (int i = 0; i < sk_X509_num(chain); ++i) {
        X509* x = sk_X509_value(chain, i);
        if (!x)
            Fail(L"UpdateChainElemens: pX509 is NULL.", 101, L"pX509=NULL");
        if (!IsPositionChecked(x, i, sk_X509_num(chain))) {
            UpdateChainElement(x, nullptr, nullptr);
            continue;
        }
        X509_CRL* crl = nullptr;
        const JexOcsp2Lib::OcspResponse* response = nullptr;
        if (mode == X509ChainPolicy::revCrl || mode == X509ChainPolicy::revOcspOrCrl) {
            const auto it = data->crlsByDepth.find(i);
            if (it != data->crlsByDepth.end() && !it->second.empty())
                crl = it->second.front();
        }
        if (mode == X509ChainPolicy::revOcsp || mode == X509ChainPolicy::revOcspOrCrl) {
            // An OCSP response already attached to this certificate's element is preferred over
            // the CRL, so under OCSP-or-CRL a position never carries both.
            for (const X509ChainElement& element : m_elements) {
                if (element.GetOcspResponse() && element.GetCertificate().GetX509() &&
                    X509_cmp(element.GetCertificate().GetX509(), x) == 0) {
                    // The element's own response (shared, never changed).
                    response = element.GetOcspResponse();
                    crl = nullptr;
                    break;
                }
            }
        }
        if (mode == X509ChainPolicy::revOcsp && !response)
            Fail(L"UpdateChainElemens: Unable to obtain OCSP.", 147, L"pOcspResp=NULL");
        if (mode == X509ChainPolicy::revOcspOrCrl && !response && !crl)
            Fail(L"UpdateChainElemens: Unable to obtain OCSP or CRL.", 147, L"pOcspResp=NULL && pX509Crl=NULL");
        if (mode == X509ChainPolicy::revCrl && !crl)
            Fail(L"UpdateChainElemens: Unable to obtain CRL.", 147, L"pX509Crl=NULL");
        UpdateChainElement(x, crl, response);
    }
}

// Matches the element by certificate content, not by pointer. It updates the CRL or response only
// when a different one is given; otherwise it appends a new element.
void X509Chain::UpdateChainElement(X509* cert, X509_CRL* crl, const JexOcsp2Lib::OcspResponse* response)
{
    if (!cert)
        Fail(L"UpdateChainElement: pCert is NULL.", 102, L"pCert=NULL");
    for (X509ChainElement& element : m_elements) {
        if (element.GetCertificate().GetX509() && X509_cmp(element.GetCertificate().GetX509(), cert) == 0) {
            // The lookup attached this very CRL already in most builds.
            if (crl && element.GetCrl().GetX509Crl() != crl)
                element.SetCrl(X509Crl(crl, 2));
            if (response && response != element.GetOcspResponse())
                element.SetOcspResponse(*response);
            return;
        }
    }
    AddChainElement(cert, crl, response);
}

// Certificates are looked up in the known list by X509 pointer. A match reuses the decoded fields
// of that certificate; any other certificate gets a new object with one more reference.
void X509Chain::AddChainElement(X509* cert, X509_CRL* crl, const JexOcsp2Lib::OcspResponse* response)
{
    if (!cert)
        Fail(L"AddChainElement: pCert is NULL.", 102, L"pCert=NULL");
    // The element shares the verifier's certificate and CRL (one more
    // reference each) instead of duplicating them: neither is ever changed,
    // and decoding a duplicate costs more than the whole path check. A
    // certificate the build was given keeps the fields decoded already.
    X509Certificate shared;
    const std::vector<X509Certificate>* known = m_buildCtx ? &m_buildCtx->known : nullptr;
    const auto found = known ? std::find_if(known->begin(), known->end(),
                                            [cert](const X509Certificate& c) { return c.GetX509() == cert; })
                             : std::vector<X509Certificate>::const_iterator();
    if (known && found != known->end())
        shared = found->WithoutKey();
    else
        shared = X509Certificate(cert, 2);
    if (crl) {
        const X509Crl sharedCrl(crl, 2);
        m_elements.emplace_back(std::move(shared), &sharedCrl, response);
    } else {
        m_elements.emplace_back(std::move(shared), nullptr, response);
    }
}

// Judges each checked position. OCSP is used whenever a response is present in an OCSP mode;
// otherwise the CRL is used. The policy's callbacks, when set, replace the library's checks and
// receive the same time and caution period.
void X509Chain::VerifyChainElements(X509_STORE_CTX* ctx, std::int64_t verifyTime)
{
    STACK_OF(X509)* chain = X509_STORE_CTX_get0_chain(ctx);
    if (!chain)
        Fail(L"VerifyChainElements: X509_STORE_CTX_get_chain() failed.", 101, L"pChain=NULL");
    VerifyData* data = GetVerifyData(ctx);
    if (!data)
        Fail(L"VerifyChainElements: Can't get JexVerifyData structure from X509_STORE_CTX.", 101, L"verifyData=NULL");
    // The elements must be in path order, one per certificate; a count or content mismatch at any
    // index fails with 117.
    if (m_elements.size() != static_cast<std::size_t>(sk_X509_num(chain)))
        Fail(L"VerifyChainElements: Counting chain elements failed.", 117, L"elements.size!=chain.size");
    const std::int32_t mode = m_policy->GetRevocationMode();
    for (int i = 0; i < sk_X509_num(chain); ++i) {
        X509* x = sk_X509_value(chain, i);
        const X509ChainElement& element = m_elements[static_cast<std::size_t>(i)];
        if (!x)
            Fail(L"VerifyChainElements: pX509 is NULL.", 101, L"pX509=NULL");
        if (!element.GetCertificate().GetX509())
            Fail(L"VerifyChainElements: pX509Elem is NULL.", 101, L"pX509Elem=NULL");
        if (X509_cmp(x, element.GetCertificate().GetX509()) != 0)
            Fail(L"VerifyChainElements: X509_cmp() failed.", 117, L"pX509!=pX509Elem");
        const X509Certificate& cert = element.GetCertificate();
        if (!IsPositionChecked(x, i, sk_X509_num(chain)))
            continue;
        const JexOcsp2Lib::OcspResponse* response = element.GetOcspResponse();
        const bool hasCrl = !element.GetCrl().IsEmpty();
        if (mode == X509ChainPolicy::revOcsp && !response)
            Fail(L"VerifyChainElements: OCSP response not present.", 147, L"");
        if (mode == X509ChainPolicy::revCrl && !hasCrl)
            Fail(L"VerifyChainElements: CRL response not present.", 147, L"");
        if (mode == X509ChainPolicy::revOcspOrCrl && !response && !hasCrl)
            Fail(L"VerifyChainElements: OCSP response neither CRL not present.", 147, L"");
        const CautionPeriod period = CautionPeriodOf(cert);
        if ((mode == X509ChainPolicy::revOcsp || mode == X509ChainPolicy::revOcspOrCrl) && response) {
            if (OcspVerifyCallback hook = m_policy->GetOcspVerifyCallback())
                hook(cert, *response, verifyTime, &period);
            else
                VerifyCertOcspResponse(cert, *response, verifyTime, &period);
            continue;
        }
        if (!(mode == X509ChainPolicy::revCrl || mode == X509ChainPolicy::revOcspOrCrl) || !hasCrl)
            Fail(L"VerifyChainElements: OCSP response neither CRL not present.", 147, L"");
        const auto errors = data->errorsByDepth.find(i);
        // A CRL error that VerifyCallback forgave during the run fails here, with the first error
        // kept at this depth.
        if (errors != data->errorsByDepth.end() && !errors->second.empty()) {
            const std::wstring text = VerifyErrorText(errors->second.front());
            m_log->WriteErrorF(L"VerifyChainElements: CRL verification failed (error occured in OpenSSL). %ls",
                               text.c_str());
            ThrowCryptException(147, text);
        }
        if (CrlVerifyCallback hook = m_policy->GetCrlVerifyCallback())
            hook(cert, element.GetCrl(), verifyTime, &period);
        else
            VerifyCertCrl(cert, element.GetCrl(), verifyTime, &period);
    }
}

// Copies share each element's X509 and decoded fields; the elements were made without keys.
std::vector<X509Certificate> X509Chain::GetCertificates() const
{
    std::vector<X509Certificate> result;
    result.reserve(m_elements.size());
    for (const X509ChainElement& element : m_elements)
        result.push_back(element.GetCertificate());
    return result;
}

// Only positions with a CRL contribute, so indexes here do not line up with GetCertificates.
std::vector<X509Crl> X509Chain::GetCrls() const
{
    std::vector<X509Crl> result;
    for (const X509ChainElement& element : m_elements) {
        if (!element.GetCrl().IsEmpty())
            result.emplace_back(element.GetCrl().GetX509Crl(), 2);
    }
    return result;
}

// Each response is copied out, and positions without one are skipped.
std::vector<JexOcsp2Lib::OcspResponse> X509Chain::GetOcspResponses() const
{
    std::vector<JexOcsp2Lib::OcspResponse> result;
    for (const X509ChainElement& element : m_elements) {
        if (element.GetOcspResponse())
            result.push_back(*element.GetOcspResponse());
    }
    return result;
}

}  // namespace JexCrypt2Lib
