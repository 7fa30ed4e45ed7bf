/*
 * Builds and DER-encodes RFC 3161 requests, and runs one whole exchange in TspClient::TimeStamp.
 * TimeStamp checks the input hash against the set algorithm and builds the request from the
 * client's settings. It hands the request's DER to the concrete SendRequest, parses the response
 * and requires a granted status. It then decodes the token again into a TspTimeStamp. With verify,
 * the token is matched to the request and its signature and TSA chain are checked before the stamp
 * is returned.
 */
#include "tsp/src/TimeStampRequest.h"

#include <openssl/rand.h>
#include <openssl/ts.h>

#include "openssl_ext/src/jex_ts.h"
#include "tsp/src/TimeStampToken.h"
#include "tsp/src/TspException.h"

namespace JexTsp2Lib {

namespace {
using TsReqPtr = std::unique_ptr<TS_REQ, ossl::Free<TS_REQ_free>>;
}  // namespace

// ---- TimeStampRequest ------------------------------------------------------

TimeStampRequest::TimeStampRequest() = default;
TimeStampRequest::~TimeStampRequest() = default;

std::vector<unsigned char> TimeStampRequest::Encode() const
{
    // An empty hash or a missing algorithm is refused with 102 before any OpenSSL work.
    if (messageImprint.hashedMessage.empty() || messageImprint.hashAlgorithm == tspHashNone)
        ThrowTspException(102, nullptr);
    const std::string digest = TspHashName(messageImprint.hashAlgorithm);
    ossl::BnPtr bn;
    // A zero-length nonce leaves bn null, so the request carries no nonce.
    if (nonce.length > 0) {
        bn.reset(BN_bin2bn(nonce.data, static_cast<int>(nonce.length), nullptr));
        if (!bn)
            ThrowTspException(113, nullptr);
    }
    // An empty policy is passed as null so that no policy field is written; certReq goes in as 1
    // or 0.
    TsReqPtr req(JEX_TS_CreateRequestFromHash(messageImprint.hashedMessage.data(),
                                              static_cast<int>(messageImprint.hashedMessage.size()), digest.c_str(),
                                              policy.empty() ? nullptr : policy.c_str(), bn.get(), certReq ? 1 : 0));
    if (!req)
        ThrowTspException(113, nullptr);
    // Two-pass DER encoding. The first call only measures the size, and the second writes into the
    // vector and must produce the same length, or 113 is thrown.
    const int len = i2d_TS_REQ(req.get(), nullptr);
    if (len <= 0)
        ThrowTspException(113, nullptr);
    std::vector<unsigned char> out(static_cast<std::size_t>(len));
    unsigned char* p = out.data();
    if (i2d_TS_REQ(req.get(), &p) != len)
        ThrowTspException(113, nullptr);
    return out;
}

void TimeStampRequest::GenerateNonce()
{
    unsigned char bytes[8];
    while (RAND_bytes(bytes, sizeof bytes) == 0) {
    }
    // Eight significant bytes always, so the nonce never shrinks on the wire.
    if (bytes[0] == 0)
        bytes[0] = 1;
    // The nonce takes all eight bytes.
    nonce.Assign(bytes, sizeof bytes);
}

// ---- TspClient -------------------------------------------------------------

TspClient::TspClient(const wchar_t* channelName) : m_log(channelName)
{
}

TspClient::~TspClient() = default;

TimeStampRequest TspClient::BuildRequest(const unsigned char* hashedData, std::uint32_t length) const
{
    TimeStampRequest request;
    request.messageImprint.hashAlgorithm = m_eHashAlg;
    request.messageImprint.hashedMessage.assign(hashedData, hashedData + length);
    request.policy = m_policy;
    // certReq is always set, so a TSA that follows it includes its certificate, which DecodeFields
    // needs to find the TSA certificate.
    request.certReq = true;
    // A preset nonce takes precedence over a generated one. With neither a preset nonce nor
    // m_useNonce, the request has no nonce.
    if (m_presetNonce.length > 0)
        request.nonce = m_presetNonce;
    else if (m_useNonce)
        request.GenerateNonce();
    return request;
}

std::unique_ptr<TspTimeStamp> TspClient::TimeStamp(const unsigned char* hashedData, std::uint32_t length, bool verify)
{
    m_log.WriteInfoF(L"TimeStamp(verify:%ls)", verify ? L"true" : L"false");
    if (!hashedData) {
        m_log.WriteError(L"TimeStamp: Hashed data not set");
        ThrowTspException(102, L"pHashedData=NULL");
    }
    if (m_eHashAlg == tspHashNone) {
        m_log.WriteError(L"TimeStamp: Hash algorithm not set");
        ThrowTspException(102, L"m_eHashAlg is none");
    }
    const EVP_MD* md = TspHash(m_eHashAlg);
    if (!md)
        ThrowTspException(112, nullptr);
    // The hash length must equal the digest size, for example 32 bytes for SHA-256; any other
    // length gives 138.
    if (static_cast<int>(length) != EVP_MD_get_size(md))
        ThrowTspException(138, nullptr);

    const TimeStampRequest request = BuildRequest(hashedData, length);
    if (m_log.IsDebugEnabled()) {
        const std::string digest = TspHashName(m_eHashAlg);
        // CertReq is logged as a constant 1 because BuildRequest always sets it.
        m_log.WriteDebugF(
            L"Encode timestamp request (HashAlg:%ls CertReq:%d UseNonce:%d Nonce:%ls PolicyId:%ls)",
            digest.empty() ? L"None" : ToWideString(digest, kNarrowCodePage).c_str(), 1, m_useNonce ? 1 : 0,
            m_useNonce && request.nonce.length > 0 ? ToWideString(request.nonce.ToHex(), kNarrowCodePage).c_str()
                                                   : L"None",
            m_policy.empty() ? L"None" : ToWideString(m_policy, kNarrowCodePage).c_str());
    }

    TimeStampResponse response;
    // SendRequest is the concrete client's transport; Parse throws on an empty or undecodable
    // reply.
    response.Parse(SendRequest(request.Encode()));
    const int status = response.GetStatus();
    // Only status 0 (granted) and 1 (granted with mods) go on. Any other status is logged with its
    // description and gives 118.
    if (status != TimeStampResponse::kGranted && status != TimeStampResponse::kGrantedWithMods) {
        m_log.WriteErrorF(L"ResponseStatus: invalid (%ls)",
                          ToWideString(response.GetStatusDescription(), kNarrowCodePage).c_str());
        ThrowTspException(118, nullptr);
    }
    m_log.WriteInfoF(L"ResponseStatus: %ls",
                     status == TimeStampResponse::kGrantedWithMods ? L"granted with mods" : L"granted");

    // The token is copied from the response, and the copy shares the response token's decoded CMS.
    const TimeStampToken token(response.GetToken());
    std::vector<unsigned char> exported;
    // The token is exported before any verification, with its attribute certificates kept because
    // the flag is false.
    token.Export(exported, false);
    if (verify) {
        // Verify throws on an imprint, nonce, policy, time or certificate mismatch.
        // VerifyTsaCertificate returns Trusted only when CA certificates were given, so a null or
        // empty m_caCertificates leads to 122.
        token.Verify(request);
        if (token.VerifyTsaCertificate(m_caCertificates) != TsaVerification::Trusted) {
            // A token whose TSA is not authenticated is no verified token.
            m_log.WriteError(L"TimeStamp: No trusted CA certificates for the TSA check");
            ThrowTspException(122, L"TSA certificate not trusted");
        }
    }
    auto stamp = std::make_unique<TspTimeStamp>();
    // The returned stamp decodes the exported bytes afresh and holds its own decoded CMS, apart
    // from the response.
    stamp->Decode(exported);
    return stamp;
}

}  // namespace JexTsp2Lib
