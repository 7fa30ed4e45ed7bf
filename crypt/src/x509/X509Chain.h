// Certificate chain building and validation: the path from a certificate to
// a trust anchor is built by OpenSSL's verifier, configured from an
// X509ChainPolicy; the revocation status of the chain positions is decided by
// the library's own CRL and OCSP rules. Every failure is a CryptException
// whose number tells the reason.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include <openssl/x509_vfy.h>

#include "crypt/src/LoggerInterfaceHandle.h"
#include "crypt/src/x509/ExceptionHolder.h"
#include "crypt/src/x509/RevocationClients.h"
#include "crypt/src/x509/X509Certificate.h"
#include "crypt/src/x509/X509ChainPolicy.h"
#include "crypt/src/x509/X509Crl.h"
#include "ocsp/src/OcspCertificate.h"
#include "ocsp/src/OcspResponse.h"

namespace JexCrypt2Lib {

class ValidationDataStore;
class X509Store;

// The CryptException number of an OpenSSL verifier error (0 for none).
int MapVerifyError(int verifyError);

class X509Chain {
public:
    // The policy is not owned and must outlive the chain's builds.
    explicit X509Chain(X509ChainPolicy* policy = nullptr);
    // Shares the policy; copies elements, verification time and held failure.
    X509Chain(const X509Chain& other);
    X509Chain& operator=(const X509Chain&) = delete;
    virtual ~X509Chain();

    // A new heap copy; the caller owns it.
    virtual X509Chain* Clone() const;
    // Resets the policy too (when set), drops elements, time and held failure.
    virtual void Reset();
    // time null or 0: now. Path, optional selection, revocation.
    virtual void Build(const X509Certificate& cert, const std::int64_t* time);
    // Path only; the build context stays attached after success.
    virtual void BuildWithoutRevocation(const X509Certificate& cert, const std::int64_t* time);
    virtual void BuildCheckParams(const X509Certificate& cert);
    virtual void FreeBuildContext();
    virtual void BuildSelectChain(const X509Certificate& cert);
    virtual void BuildSolve(const X509Certificate& cert);
    virtual void FindRevocationElementsCheckParams(const X509Certificate& cert, CrlClient* crlClient,
                                                   OcspClient* ocspClient);
    virtual void FindRevocationElements(const X509Certificate& cert);
    virtual void VerifyCertCrl(const X509Certificate& cert, const X509Crl& crl, std::int64_t verifyTime,
                               const CautionPeriod* cautionPeriod);
    virtual void VerifyCertOcspResponse(const X509Certificate& cert, const JexOcsp2Lib::OcspResponse& response,
                                        std::int64_t verifyTime, const CautionPeriod* cautionPeriod);
    virtual void UpdateChainElemens(X509_STORE_CTX* ctx);

    // Validation at a moment in the past with proof-of-existence (POE)
    // times: a certificate counts only where both the verification time and
    // its POE lie inside its validity, revocation data only where its POE lies
    // inside the validity of its signer. time null or 0: now. The store
    // receives the POE times the build works out; without a store the build
    // keeps them in one of its own.
    virtual void BuildWithPOE(const X509Certificate& cert, const std::int64_t* time, ValidationDataStore* store);
    virtual void BuildSolveWithPOE(const X509Certificate& cert, ValidationDataStore* store);
    // The verifier's chain (owned by the store context) that passes the
    // policy's verify depth and certificate-policy settings and whose
    // positions all pass the time and POE tests.
    virtual STACK_OF(X509) * BuildPathWithPOE(const X509Certificate& cert, ValidationDataStore* store);
    // Revocation of chain position index and, recursively, of its issuers at
    // the times their subjects' data existed. *revocationTime receives the
    // moment from which the position counts as revoked (0: not revoked).
    virtual void CheckRevocationWithPOE(const X509Certificate& cert, STACK_OF(X509) * chain, std::int32_t index,
                                        const std::int64_t* time, ValidationDataStore* store,
                                        std::int64_t* revocationTime);
    // The first CRL of the build's list issued by issuer and suitable at
    // *time; empty when none. *poe receives its POE.
    X509Crl FindCrlWithPOE(const X509Certificate& cert, const X509Certificate* issuer, const std::int64_t* time,
                           ValidationDataStore* store, std::int64_t* poe);
    // The first response of the store for cert that is suitable at *time;
    // owned by the store, null when none.
    const JexOcsp2Lib::OcspResponse* FindOcspResponseWithPOE(const X509Certificate& cert, const X509Certificate& issuer,
                                                             const std::int64_t* time, ValidationDataStore* store,
                                                             std::int64_t* poe);
    // store and poe may be null (data not from the store: no POE test).
    bool IsCrlSuitableWithPOE(X509_CRL* crl, const X509Certificate& cert, const X509Certificate& issuer,
                              const std::int64_t* time, const ValidationDataStore* store, std::int64_t* poe);
    // index: the single response that speaks of cert.
    bool IsOcspSuitableWithPOE(const JexOcsp2Lib::OcspResponse& response, int index, const X509Certificate& cert,
                               const X509Certificate& issuer, const std::int64_t* time,
                               const ValidationDataStore* store, std::int64_t* poe);

    // Makes the chain (and its copies) keep a policy it was built on, and the
    // store that policy points to, alive; the chain then reads that policy.
    void HoldPolicy(std::shared_ptr<X509ChainPolicy> policy, std::shared_ptr<X509Store> store);

    void BuildInitializeCtx(const X509Certificate& cert);
    // The verifier's chain, owned by the store context. pathRules: the run
    // also applies the policy's verify depth and certificate-policy settings
    // (the proof-of-existence road, whose only verifier run this is).
    STACK_OF(X509) * BuildPath(const X509Certificate& cert, bool pathRules = false);
    void VerifyChainElements(X509_STORE_CTX* ctx, std::int64_t verifyTime);
    void AddChainElement(X509* cert, X509_CRL* crl, const JexOcsp2Lib::OcspResponse* response);
    void UpdateChainElement(X509* cert, X509_CRL* crl, const JexOcsp2Lib::OcspResponse* response);

    // The store's certificates with one reference each; null when it has none.
    STACK_OF(X509) * GetCertificates(X509Store* store) const;
    STACK_OF(X509) * StackOf(const std::vector<X509Certificate>& certs) const;
    // Copies sharing the elements' OpenSSL certificates.
    std::vector<X509Certificate> GetCertificates() const;
    std::vector<X509Crl> GetCrls() const;
    std::vector<JexOcsp2Lib::OcspResponse> GetOcspResponses() const;

    // Extra-store searches and the response-to-certificate match.
    X509Crl FindCrl(const X509Certificate& cert, const X509Certificate& issuer, const std::int64_t* time,
                    X509Store* store);
    std::unique_ptr<JexOcsp2Lib::OcspResponse> FindOcspResponse(const X509Certificate& cert,
                                                                const X509Certificate& issuer, X509Store* store);
    bool IsValidOcspResponseForCert(const X509Certificate& cert, const X509Certificate& issuer,
                                    const JexOcsp2Lib::OcspResponse* response, int* index = nullptr) const;
    void LoadCertificatesFromTrustStore(std::vector<JexOcsp2Lib::OcspCertificate>& list) const;

    const std::vector<X509ChainElement>& GetElements() const { return m_elements; }
    std::int64_t GetVerificationTime() const { return m_verificationTime; }
    const ExceptionHolder& GetLastFailure() const { return m_lastFailure; }
    X509ChainPolicy* GetPolicy() const { return m_policy; }

    // OpenSSL objects of a running build, and what the verifier's callbacks
    // record during it (defined by the chain's sources).
    struct BuildContext;
    struct VerifyData;
    // Working values of the revocation check of one position on the POE road.
    struct PoeState;

protected:
    // The log lines and parameter checks that open the revocation lookups;
    // false when the policy asks for none.
    bool StartRevocationLookups(const X509Certificate& cert);
    // The lookups of every checked position of the verifier's path; the
    // elements are made from the path's certificates.
    void FindRevocationElementsOnPath(STACK_OF(X509) * path);
    // Hooks the lookups and the CRL check into the run after the verifier's
    // own signature and time checks.
    void DeferRevocation(X509_STORE_CTX* ctx);
    // The verifier's check of signatures and times, then the lookups and the
    // CRL check (an X509_STORE_CTX verify function).
    static int VerifyThenCheckRevocation(X509_STORE_CTX* ctx);
    // After a failed run: the verifier's failure or a held lookup failure.
    [[noreturn]] void RaiseRunFailure(X509_STORE_CTX* ctx, bool lookups);

    // Whether position index of a path of chainLength certificates gets a
    // revocation check under the policy's RevocationOption.
    bool IsPositionChecked(X509* cert, int index, int chainLength) const;
    // The caution period of the certificate's thumbprint.
    CautionPeriod CautionPeriodOf(const X509Certificate& cert) const;
    bool UsePurpose(const X509Certificate& cert) const;
    // Flags, policies, depth, time and purpose of the revocation run; the flags.
    unsigned long ApplyVerifyParams(X509_STORE_CTX* ctx, const X509Certificate& cert);
    // The policy's rules for the path itself: the verify depth and the
    // certificate-policy settings (policy check, explicit policy, inhibit
    // settings, acceptable policy OIDs). Depth and OIDs go into param, the
    // flags are returned for the caller to set. Both roads use it, so that
    // they judge a path alike; step names the caller in the log.
    unsigned long ApplyPathRules(X509_VERIFY_PARAM* param, const wchar_t* step);
    [[noreturn]] void Fail(const wchar_t* logText, int code, const std::wstring& detail) const;
    void RecordFailure();
    void RebuildTrustStore();
    void RemoveCandidate(X509* cert);
    // The revocation lookup of one position.
    void FindCrlForPosition(const X509Certificate& cert, const X509Certificate& issuer, X509Crl& crl, bool& ocspWanted);
    // revOcspOrCrl: whether the response rather than the CRL decides.
    bool ChooseOcsp(const X509Certificate& cert, const X509Crl& crl, const JexOcsp2Lib::OcspResponse* response,
                    bool ocspWanted) const;
    std::unique_ptr<JexOcsp2Lib::OcspResponse> FindOcspForPosition(const X509Certificate& cert,
                                                                   const X509Certificate& issuer);
    std::unique_ptr<JexOcsp2Lib::OcspResponse> AskOcspClient(const X509Certificate& cert,
                                                             const X509Certificate& issuer);
    // Accepts revocation data not on a list / a good status when the check
    // time lies within its freshness; 151 or 147 by the due-time rule.
    // Steps of the revocation check on the POE road.
    void PoeFindOcsp(const X509Certificate& cert, const X509Certificate& issuer, std::int64_t checkTime,
                     ValidationDataStore* store, PoeState& state);
    void PoeFindCrl(const X509Certificate& cert, const X509Certificate& issuer, std::int64_t checkTime,
                    ValidationDataStore* store, PoeState& state);
    void PoeAfterIssuerRevocation(const X509Certificate& cert, const X509Certificate& issuer, std::int64_t checkTime,
                                  ValidationDataStore* store, std::int64_t issuerRevocation, PoeState& state);
    void PoeReplaceOcsp(const X509Certificate& cert, const X509Certificate& issuer, std::int64_t checkTime,
                        ValidationDataStore* store, std::int64_t issuerRevocation, PoeState& state);
    void PoeReplaceCrl(const X509Certificate& cert, const X509Certificate& issuer, std::int64_t checkTime,
                       ValidationDataStore* store, std::int64_t issuerRevocation, PoeState& state);
    std::int64_t PoeResult(std::int32_t index, const X509Certificate& cert, std::int64_t checkTime,
                           ValidationDataStore* store, std::int64_t issuerRevocation, PoeState& state);
    // A client's answer, kept only when it speaks of cert and is suitable.
    std::unique_ptr<JexOcsp2Lib::OcspResponse> PoeAskOcspClient(const X509Certificate& cert,
                                                                const X509Certificate& issuer, std::int64_t checkTime,
                                                                bool afterTime, int& single);
    X509Crl PoeAskCrlClient(const X509Certificate& cert, const X509Certificate& issuer, std::int64_t checkTime,
                            bool afterTime);
    // The first suitable store response for cert whose POE is below before
    // (0: any); the single response that speaks of cert in single.
    const JexOcsp2Lib::OcspResponse* FindOcspInStore(const X509Certificate& cert, const X509Certificate& issuer,
                                                     std::int64_t checkTime, ValidationDataStore* store,
                                                     std::int64_t before, int& single, std::int64_t& poe);
    void TakeOffCrlList(const X509Crl& crl);
    // The certificate whose key the CRL verifies with: the issuer, or a
    // certificate of the CRL issuer's name further up the path whose
    // revocation data is being looked up (a CA's other key); empty when none.
    X509Certificate CrlSigner(X509_CRL* crl, const X509Certificate& issuer) const;
    void LogBuildStart(const wchar_t* operation, const X509Certificate& cert);

    void CheckFreshness(const wchar_t* what, std::int64_t thisUpdate, std::int64_t nextUpdate, std::int64_t verifyTime,
                        const CautionPeriod* cautionPeriod);

    X509ChainPolicy* m_policy = nullptr;
    std::vector<X509ChainElement> m_elements;
    std::int64_t m_verificationTime = 0;
    ExceptionHolder m_lastFailure;
    std::unique_ptr<BuildContext> m_buildCtx;
    std::unique_ptr<LoggerInterfaceHandle> m_log;
    std::shared_ptr<X509ChainPolicy> m_heldPolicy;
    std::shared_ptr<X509Store> m_heldStore;
};

}  // namespace JexCrypt2Lib
