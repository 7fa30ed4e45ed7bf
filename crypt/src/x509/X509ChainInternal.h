// Pieces the chain's source files share: the build context, the verifier
// data and small text and time helpers.
#pragma once

#include <cstdint>
#include <exception>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <openssl/x509_vfy.h>

#include "crypt/src/CryptException.h"
#include "crypt/src/internal/CryptOsslPtr.h"
#include "crypt/src/x509/X509Chain.h"
#include "httpclient/src/HttpClientException.h"
#include "ocsp/src/OcspException.h"

namespace JexCrypt2Lib {

namespace chain_detail {

inline void FreeX509Stack(STACK_OF(X509) * s)
{
    sk_X509_pop_free(s, X509_free);
}
inline void FreeCrlStack(STACK_OF(X509_CRL) * s)
{
    sk_X509_CRL_pop_free(s, X509_CRL_free);
}
using X509StackPtr = ossl::Owner<STACK_OF(X509), FreeX509Stack>;
using CrlStackPtr = ossl::Owner<STACK_OF(X509_CRL), FreeCrlStack>;
using StorePtr = ossl::Owner<X509_STORE, X509_STORE_free>;
using StoreCtxPtr = ossl::Owner<X509_STORE_CTX, X509_STORE_CTX_free>;

// Log and message texts: times as "%d.%m.%Y %H:%M:%S" in UTC.
std::wstring TimeText(std::int64_t t);
// Narrow texts from the "char" code page.
std::wstring Wide(const std::string& text);
std::wstring SubjectText(const X509Certificate& cert);
const wchar_t* BoolText(bool value);
// Seconds since 1970 of an ASN.1 time; false when it cannot be read.
bool Asn1Seconds(const ASN1_TIME* time, std::int64_t& out);

// CRL rules the chain applies itself.
// A delta CRL (deltaCRLIndicator): never taken for the complete list.
bool IsDeltaCrl(const X509_CRL* crl);
// A critical extension of the CRL or of one of its entries that the chain
// does not handle.
bool HasUnhandledCriticalExtension(const X509_CRL* crl);
// The signer's key usage, when it has one, allows signing CRLs.
bool MaySignCrls(X509* signer);
// Why the CRL's issuing distribution point does not cover cert (a text for
// the log), or null when it does.
const wchar_t* CrlScopeProblem(X509_CRL* crl, X509* cert);

inline int CandidateCount(const STACK_OF(X509) * a, const STACK_OF(X509) * b)
{
    return (a ? sk_X509_num(a) : 0) + (b ? sk_X509_num(b) : 0);
}

// Lends the policy's stores to an OCSP client that has none of its own, and
// takes them back however the call ends.
class LentStores {
public:
    LentStores(OcspClient* client, X509Store* trust, X509Store* extra) : m_client(client)
    {
        if (!client->GetTrustStore()) {
            client->SetTrustStore(trust);
            m_trustLent = true;
        }
        if (!client->GetExtraStore()) {
            client->SetExtraStore(extra);
            m_extraLent = true;
        }
    }
    ~LentStores()
    {
        if (m_trustLent)
            m_client->SetTrustStore(nullptr);
        if (m_extraLent)
            m_client->SetExtraStore(nullptr);
    }
    LentStores(const LentStores&) = delete;
    LentStores& operator=(const LentStores&) = delete;

private:
    OcspClient* m_client;
    bool m_trustLent = false;
    bool m_extraLent = false;
};

// Logs a failure of the OCSP client as the caller's (caller names it, kind
// the exception's family).
void LogOcspClientFailure(const LoggerInterfaceHandle& log, const wchar_t* caller, const wchar_t* kind,
                          const jexstd::JexException& e);

// Asks the OCSP client with the policy's stores lent to it; ask returns the
// answer, owned, or null. An OCSP, HTTP or library failure of the client is
// logged and gives null.
template <typename Ask>
std::unique_ptr<JexOcsp2Lib::OcspResponse> AskOcspClientLogged(OcspClient* client, X509ChainPolicy* policy,
                                                               const LoggerInterfaceHandle& log, const wchar_t* caller,
                                                               Ask&& ask)
{
    try {
        LentStores lent(client, policy->GetTrustStore(), policy->GetExtraStore());
        return std::unique_ptr<JexOcsp2Lib::OcspResponse>(ask());
    } catch (const JexOcsp2Lib::OcspException& e) {
        LogOcspClientFailure(log, caller, L"OcspException", e);
    } catch (const JexHttpClientLib::HttpClientException& e) {
        LogOcspClientFailure(log, caller, L"HttpException", e);
    } catch (const CryptException& e) {
        LogOcspClientFailure(log, caller, L"CryptException", e);
    }
    return nullptr;
}

}  // namespace chain_detail

struct X509Chain::VerifyData {
    // The build context's CRL list; null in OCSP-only mode.
    STACK_OF(X509_CRL) * crls = nullptr;
    std::map<int, std::vector<X509_CRL*>> crlsByDepth;
    std::map<int, std::vector<int>> errorsByDepth;

    // A build with revocation: the verifier's own signature and time checks
    // run first, then the library's revocation lookups on the verifier's
    // path, then the verifier's CRL check with crlFlags (held back until
    // then), all in one verifier run.
    X509Chain* chain = nullptr;
    X509_STORE_CTX_verify_fn pathVerify = nullptr;
    X509_STORE_CTX_check_revocation_fn crlCheck = nullptr;
    unsigned long crlFlags = 0;
    // The verifier got past signatures and times (the path stands).
    bool pathDone = false;
    // A lookup failed: the verifier goes on without the CRL check, and the
    // failure is raised after the run unless the path failed first.
    std::exception_ptr lookupFailure;
};

struct X509Chain::BuildContext {
    ~BuildContext()
    {
        // The verifier data goes only after the context no longer points at it.
        if (storeCtx)
            X509_STORE_CTX_set_ex_data(storeCtx.get(), 0, nullptr);
        storeCtx.reset();
        verifyData.reset();
    }

    chain_detail::StorePtr trustStore;
    chain_detail::StoreCtxPtr storeCtx;
    chain_detail::X509StackPtr trusted;
    chain_detail::X509StackPtr untrusted;
    chain_detail::CrlStackPtr crls;
    std::unique_ptr<VerifyData> verifyData;
    // The path whose revocation data is being looked up (one reference per
    // certificate): where a CRL's signer is looked for beyond the issuer.
    chain_detail::X509StackPtr signerPath;
    // The decoded certificates the build was given (the one to validate and
    // the stores'): the verifier's path is made of their X509 objects, so its
    // elements share their decoded fields instead of decoding them again.
    std::vector<X509Certificate> known;
};

struct X509Chain::PoeState {
    std::int64_t certPoe = 0;
    std::unique_ptr<JexOcsp2Lib::OcspResponse> response;
    int single = 0;  // the single response of response that speaks of the certificate
    std::int64_t ocspPoe = 0;
    X509Crl crl;
    std::int64_t crlPoe = 0;
    // Handed to the issuer's check: its revocation is judged when the data
    // it signed is known to have existed.
    std::int64_t latestPoe = 0;
};

}  // namespace JexCrypt2Lib
