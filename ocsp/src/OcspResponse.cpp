/*
 * Decodes a DER OCSP response into plain fields and checks it. Decode copies the bytes, parses
 * them with OpenSSL and hands the OCSP_RESPONSE to Parse, which reads status, producedAt,
 * signature algorithm, responder id and responder certificate, builds one OcspSingleResponse per
 * entry and finally keeps the basic response in m_basic. Verify then needs a successful status,
 * the kept basic response and at least one trusted CA. It builds a store from the CAs, checks the
 * signature with OCSP_basic_verify and, unless told to skip, runs CheckValidity on each single
 * response. Failures are logged on the object's channel and thrown as OcspException codes.
 */
#include "ocsp/src/OcspResponse.h"

#include <atomic>
#include <cstring>

#include <openssl/err.h>
#include <openssl/x509v3.h>

#include "common/src/jex_common.h"
#include "log/JexClock.h"
#include "ocsp/src/OcspException.h"
#include "openssl_ext/src/jex_name.h"

namespace JexOcsp2Lib {

namespace {

using OcspRespPtr = std::unique_ptr<OCSP_RESPONSE, ossl::Free<OCSP_RESPONSE_free>>;
using OcspBasicPtr = std::unique_ptr<OCSP_BASICRESP, ossl::Free<OCSP_BASICRESP_free>>;

// Process-wide limit read by every CheckValidity; 86400 seconds is one day, and the atomic lets a
// setter on one thread run beside checks on others.
std::atomic<std::int64_t> g_maxAgeWithoutNextUpdate{86400};

// Time texts of the response; a text that cannot be read is kept as -1.
std::int64_t TimeOf(const ASN1_GENERALIZEDTIME* time)
{
    // An absent time gives 0, which CheckValidity treats as missing: no thisUpdate fails with 138,
    // and no nextUpdate selects the maximum-age rule.
    if (!time)
        return 0;
    // Built with the explicit length because ASN1 string data need not end in a NUL.
    const std::string text(reinterpret_cast<const char*>(ASN1_STRING_get0_data(time)),
                           static_cast<std::size_t>(ASN1_STRING_length(time)));
    return static_cast<std::int64_t>(JEX_TimeStr2time_t(text.c_str()));
}

std::vector<unsigned char> Bytes(const ASN1_STRING* s)
{
    // A null string, such as a missing hash, gives an empty vector.
    if (!s)
        return {};
    const unsigned char* b = ASN1_STRING_get0_data(s);
    return std::vector<unsigned char>(b, b + ASN1_STRING_length(s));
}

}  // namespace

// ---- OcspSingleResponse ----------------------------------------------------

OcspSingleResponse::OcspSingleResponse(OCSP_SINGLERESP* single) : m_log(L"OcspSingleResponse")
{
    if (!single) {
        m_log.WriteError(L"Parse: pSingleResp=NULL");
        ThrowOcspException(102, L"pSingleResp=NULL");
    }
    // reason stays -1 unless OpenSSL fills it in.
    int reason = -1;
    ASN1_GENERALIZEDTIME* revTime = nullptr;
    ASN1_GENERALIZEDTIME* thisUpd = nullptr;
    ASN1_GENERALIZEDTIME* nextUpd = nullptr;
    // OpenSSL returns good 0, revoked 1 or unknown 2, the same values as kGood, kRevoked and
    // kUnknown; a negative value means the entry could not be read.
    const int status = OCSP_single_get0_status(single, &reason, &revTime, &thisUpd, &nextUpd);
    if (status < 0) {
        m_log.WriteError(L"Parse: Error OCSP_single_get0_status");
        ThrowOcspException(137, L"nCertStatus<0");
    }
    m_status = status;
    m_dtThisUpdate = TimeOf(thisUpd);
    m_dtNextUpdate = TimeOf(nextUpd);
    m_dtRevocationTime = TimeOf(revTime);
    m_reason = reason;

    ASN1_OCTET_STRING* nameHash = nullptr;
    ASN1_OCTET_STRING* keyHash = nullptr;
    ASN1_INTEGER* serial = nullptr;
    // Only the name hash, key hash and serial of the CertID are read; the hash algorithm is passed
    // null and not kept.
    if (OCSP_id_get0_info(&nameHash, nullptr, &keyHash, &serial,
                          const_cast<OCSP_CERTID*>(OCSP_SINGLERESP_get0_id(single))) != 1) {
        m_log.WriteError(L"Parse: Error OCSP_id_get0_info");
        ThrowOcspException(137, nullptr);
    }
    // The serial becomes a BIGNUM so that a serial of any length can later be printed in decimal.
    m_serial.reset(ASN1_INTEGER_to_BN(serial, nullptr));
    if (!m_serial) {
        m_log.WriteError(L"Parse: Parsing certificate serial number failed.");
        ThrowOcspException(137, L"ASN1_INTEGER_to_BN() failed");
    }
    m_issuerNameHash = Bytes(nameHash);
    m_issuerKeyHash = Bytes(keyHash);
}

// The copy builds its own channel and then reuses operator=, which never touches m_log.
OcspSingleResponse::OcspSingleResponse(const OcspSingleResponse& other) : m_log(L"OcspSingleResponse")
{
    *this = other;
}

OcspSingleResponse& OcspSingleResponse::operator=(const OcspSingleResponse& other)
{
    if (this == &other)
        return *this;
    m_dtThisUpdate = other.m_dtThisUpdate;
    m_dtNextUpdate = other.m_dtNextUpdate;
    m_dtRevocationTime = other.m_dtRevocationTime;
    m_reason = other.m_reason;
    m_status = other.m_status;
    // BN_dup gives the copy its own serial, so the two objects never free the same BIGNUM.
    m_serial.reset(other.m_serial ? BN_dup(other.m_serial.get()) : nullptr);
    m_issuerNameHash = other.m_issuerNameHash;
    m_issuerKeyHash = other.m_issuerKeyHash;
    return *this;
}

OcspSingleResponse::~OcspSingleResponse() = default;

std::string OcspSingleResponse::GetCertificateSerialNumberDec() const
{
    if (!m_serial)
        return {};
    // Empty text when there is no serial; 101 when the decimal conversion fails.
    ossl::OsslBufferPtr text(BN_bn2dec(m_serial.get()));
    if (!text) {
        m_log.WriteError(L"GetCertificateSerialNumberDec: BN_bn2dec() failed.");
        ThrowOcspException(101, L"BN_bn2dec() failed");
    }
    return std::string(static_cast<const char*>(text.get()));
}

void OcspSingleResponse::SetMaxAgeWithoutNextUpdate(std::int64_t seconds)
{
    // Takes effect for all instances at once, including responses already decoded.
    g_maxAgeWithoutNextUpdate = seconds;
}

std::int64_t OcspSingleResponse::GetMaxAgeWithoutNextUpdate()
{
    return g_maxAgeWithoutNextUpdate;
}

void OcspSingleResponse::CheckValidity(std::int32_t nsec) const
{
    // A missing thisUpdate fails before the clock is read.
    if (m_dtThisUpdate == 0) {
        m_log.WriteError(L"CheckValidity: m_dtThisUpdate=0");
        ThrowOcspException(138, L"m_dtThisUpdate=0");
    }
    // The rules of OCSP_check_validity, read against the library's clock so
    // that the window can be tested at exact boundaries.
    const std::int64_t now = jex::Clock::Now();
    const wchar_t* failure = nullptr;
    // Example with now 1000 and nsec 300: thisUpdate 1301 is not yet valid and 1300 passes; a
    // negative stored time also fails here.
    if (m_dtThisUpdate < 0 || m_dtThisUpdate > now + nsec)
        failure = L"status not yet valid";
    else if (m_dtNextUpdate != 0) {
        // With the same numbers, nextUpdate 699 is expired and 700 passes; a nextUpdate earlier
        // than thisUpdate is refused even inside the window.
        if (m_dtNextUpdate < 0 || m_dtNextUpdate < now - nsec)
            failure = L"status expired";
        else if (m_dtNextUpdate < m_dtThisUpdate)
            failure = L"nextUpdate before thisUpdate";
    } else if (m_dtThisUpdate < now - GetMaxAgeWithoutNextUpdate()) {
        // With the default of one day and now 100000, thisUpdate 13599 is too old and 13600
        // passes.
        failure = L"status too old";
    }
    if (failure) {
        // Only the log names the rule that failed; the exception carries code 138 with no detail.
        m_log.WriteErrorF(L"CheckValidity: Error OCSP_check_validity (%ls)", failure);
        ThrowOcspException(138, nullptr);
    }
}

// ---- OcspResponse ----------------------------------------------------------

OcspResponse::OcspResponse() : m_log(L"OcspResponse")
{
}

// Same pattern as the single response: its own channel first, then operator=.
OcspResponse::OcspResponse(const OcspResponse& other) : m_log(L"OcspResponse")
{
    *this = other;
}

OcspResponse& OcspResponse::operator=(const OcspResponse& other)
{
    if (this == &other)
        return *this;
    m_aResponse = other.m_aResponse;
    // The basic response is shared, not duplicated: copies point at the same decoded object, freed
    // with the last of them.
    m_basic = other.m_basic;
    m_producedAt = other.m_producedAt;
    m_signatureNid = other.m_signatureNid;
    m_eStatus = other.m_eStatus;
    m_responderName = other.m_responderName;
    m_responderKeyHash = other.m_responderKeyHash;
    m_vSingleResponses = other.m_vSingleResponses;
    // The responder certificate goes through OcspCertificate's copy, so each response owns its own
    // wrapper.
    m_responderCert.reset(other.m_responderCert ? new OcspCertificate(*other.m_responderCert) : nullptr);
    return *this;
}

OcspResponse::~OcspResponse() = default;

// Returns every field to the state of a new object; the log channel stays.
void OcspResponse::Clear()
{
    m_aResponse.clear();
    m_basic.reset();
    m_producedAt = 0;
    m_signatureNid = 0;
    m_eStatus = 0;
    m_responderName.clear();
    m_responderKeyHash.clear();
    m_vSingleResponses.clear();
    m_responderCert.reset();
}

// Never returns: it logs the text, then throws the code.
void OcspResponse::Fail(const wchar_t* logText, int code, const wchar_t* detail) const
{
    m_log.WriteError(logText);
    ThrowOcspException(code, detail);
}

void OcspResponse::Decode(const unsigned char* data, std::uint32_t size)
{
    // The argument checks come before Clear, so a null or empty input leaves the earlier contents
    // in place.
    if (!data)
        Fail(L"Decode: pResponse=NULL", 107, nullptr);
    if (size == 0)
        Fail(L"Decode: nSize=0", 113, nullptr);
    Clear();
    m_aResponse.assign(data, data + size);
    const unsigned char* p = m_aResponse.data();
    // d2i reads the kept copy; p only advances and is not used afterwards.
    OcspRespPtr resp(d2i_OCSP_RESPONSE(nullptr, &p, static_cast<long>(size)));
    if (!resp)
        Fail(L"Decode: Error d2i_OCSP_RESPONSE", 116, nullptr);
    try {
        Parse(resp.get());
    } catch (...) {
        // A failed decode keeps only the bytes.
        std::vector<unsigned char> bytes = std::move(m_aResponse);
        // The bytes are moved out, Clear wipes the partly filled fields, the bytes go back and the
        // same exception is rethrown.
        Clear();
        m_aResponse = std::move(bytes);
        throw;
    }
}

void OcspResponse::Decode(const std::vector<unsigned char>& data)
{
    // An empty vector passes a non-null pointer, so the size check answers rather than the null
    // check: 113.
    Decode(data.empty() ? reinterpret_cast<const unsigned char*>("") : data.data(),
           static_cast<std::uint32_t>(data.size()));
}

void OcspResponse::Parse(OCSP_RESPONSE* resp)
{
    if (!resp)
        Fail(L"Parse: pResp is NULL", 102, L"pResp=NULL");
    // The status is stored first; any other status returns with no basic response, single
    // responses or responder data, and is not an error here.
    m_eStatus = OCSP_response_status(resp);
    if (m_eStatus != ocspRespStatusSuccessful)
        return;
    OcspBasicPtr basic(OCSP_response_get1_basic(resp));
    if (!basic)
        Fail(L"Parse: Error OCSP_response_get1_basic", 116, nullptr);
    const ASN1_GENERALIZEDTIME* producedAt = OCSP_resp_get0_produced_at(basic.get());
    if (!producedAt)
        Fail(L"Parse: Bad producedAt", 137, L"pProducedAt=NULL");
    m_producedAt = TimeOf(producedAt);
    const X509_ALGOR* sigAlg = OCSP_resp_get0_tbs_sigalg(basic.get());
    if (!sigAlg)
        Fail(L"Parse: Bad signatureAlgorithm", 137, L"pSigAlg=NULL");
    const ASN1_OBJECT* algOid = nullptr;
    X509_ALGOR_get0(&algOid, nullptr, nullptr, sigAlg);
    // The algorithm is kept as its NID; an OID that OpenSSL does not know gives NID_undef and 109.
    m_signatureNid = OBJ_obj2nid(algOid);
    if (m_signatureNid == NID_undef)
        Fail(L"Parse: Parsing signature algorithm failed.", 109, nullptr);
    // ParseResponderId runs first, so FindResponderCertificate can rely on the responder id having
    // been read.
    ParseResponderId(basic.get());
    FindResponderCertificate(basic.get());
    const int count = OCSP_resp_count(basic.get());
    // A negative count is treated as zero, both here and in the loop.
    m_vSingleResponses.reserve(count > 0 ? static_cast<std::size_t>(count) : 0);
    for (int i = 0; i < count; ++i) {
        OCSP_SINGLERESP* single = OCSP_resp_get0(basic.get(), i);
        if (!single)
            Fail(L"Parse: Error OCSP_resp_get0", 137, nullptr);
        // Each entry is parsed into its own object; a failure there leaves Parse, and Decode
        // clears the fields.
        m_vSingleResponses.emplace_back(single);
    }
    // Set last, so m_basic is non-null only when every step above succeeded; the shared pointer
    // frees it with OCSP_BASICRESP_free.
    m_basic.reset(basic.release(), OCSP_BASICRESP_free);
}

void OcspResponse::ParseResponderId(OCSP_BASICRESP* basic)
{
    const ASN1_OCTET_STRING* keyHash = nullptr;
    const X509_NAME* name = nullptr;
    if (OCSP_resp_get0_id(basic, &keyHash, &name) != 1)
        Fail(L"Parse: Bad responderId", 116, nullptr);
    // The responder id is either a name or a key hash; a name is printed as UTF-8 and widened.
    if (name) {
        ossl::CBufferPtr text(JEX_X509Name_Print(name, "UTF-8", 0));
        if (!text)
            Fail(L"Parse: Error parsing OCSP response by key", 137, nullptr);
        m_responderName += ToWideString(static_cast<const char*>(text.get()), "UTF-8");
        return;
    }
    // The key hash is kept as the whole DER OCTET STRING: a 20-byte SHA-1 hash gives 22 bytes, tag
    // 0x04, length 0x14, then the hash; the first call sizes, the second must write the same
    // length.
    const int len = i2d_ASN1_OCTET_STRING(keyHash, nullptr);
    if (len <= 0)
        Fail(L"Parse: Error parsing OCSP response by key", 137, nullptr);
    m_responderKeyHash.resize(static_cast<std::size_t>(len));
    unsigned char* p = m_responderKeyHash.data();
    if (i2d_ASN1_OCTET_STRING(keyHash, &p) != len)
        Fail(L"Parse: Decode OCSP response by key failed", 137, nullptr);
}

void OcspResponse::FindResponderCertificate(OCSP_BASICRESP* basic)
{
    const STACK_OF(X509)* certs = OCSP_resp_get0_certs(basic);
    const ASN1_OCTET_STRING* keyHash = nullptr;
    const X509_NAME* name = nullptr;
    OCSP_resp_get0_id(basic, &keyHash, &name);
    X509* match = nullptr;
    if (name) {
        // The first certificate in the response whose subject equals the responder name.
        match = X509_find_by_subject(const_cast<STACK_OF(X509)*>(certs), const_cast<X509_NAME*>(name));
    } else {
        // A by-key id must hold exactly 20 bytes before the 20-byte compare below.
        if (ASN1_STRING_length(keyHash) != SHA_DIGEST_LENGTH)
            Fail(L"Parse: Incorrect length of responder's key hash", 137, nullptr);
        // Stops at the first certificate whose public-key SHA-1 digest matches the key hash.
        for (int i = 0; !match && i < sk_X509_num(certs); ++i) {
            X509* cert = sk_X509_value(certs, i);
            unsigned char digest[SHA_DIGEST_LENGTH];
            unsigned int digestLen = 0;
            if (X509_pubkey_digest(cert, EVP_sha1(), digest, &digestLen) == 1 &&
                std::memcmp(digest, ASN1_STRING_get0_data(keyHash), SHA_DIGEST_LENGTH) == 0)
                match = cert;
        }
    }
    // No match is not an error; GetResponderCertificate then returns null.
    if (match)
        m_responderCert = std::make_unique<OcspCertificate>(match);
}

std::vector<unsigned char> OcspResponse::GetBasicResponse() const
{
    // Nothing stored gives an empty result rather than an exception.
    if (m_aResponse.empty())
        return {};
    // The decoded basic response is re-encoded instead of decoding the bytes again.
    if (m_basic)
        return EncodeBasic(m_basic.get());
    // Bytes without a decoded basic response (another status, or a decode
    // that failed): read them for it.
    const unsigned char* p = m_aResponse.data();
    // A response without responseBytes has no basic response, so the call after this gives 111.
    OcspRespPtr resp(d2i_OCSP_RESPONSE(nullptr, &p, static_cast<long>(m_aResponse.size())));
    if (!resp)
        Fail(L"GetBasicResponse: Error d2i_OCSP_RESPONSE", 111, L"GetBasicResponse: Error d2i_OCSP_RESPONSE");
    OcspBasicPtr basic(OCSP_response_get1_basic(resp.get()));
    if (!basic)
        Fail(L"GetBasicResponse: Error OCSP_response_get1_basic", 111, nullptr);
    return EncodeBasic(basic.get());
}

std::vector<unsigned char> OcspResponse::EncodeBasic(const OCSP_BASICRESP* basic) const
{
    // The sizing call and the writing call must agree; either failing is 110.
    const int len = i2d_OCSP_BASICRESP(basic, nullptr);
    if (len <= 0)
        Fail(L"GetBasicResponse: Error i2d_OCSP_BASICRESP(nLen<=0)", 110, nullptr);
    std::vector<unsigned char> out(static_cast<std::size_t>(len));
    unsigned char* q = out.data();
    if (i2d_OCSP_BASICRESP(basic, &q) != len)
        Fail(L"GetBasicResponse: Error i2d_OCSP_BASICRESP", 110, nullptr);
    return out;
}

std::string OcspResponse::GetStatusText() const
{
    // Text from OpenSSL's table for m_eStatus; after Clear it is 0, the text for successful.
    return OCSP_response_status_str(m_eStatus);
}

void OcspResponse::Verify(const std::vector<OcspCertificate>* caCertificates, bool skipTimeCheck) const
{
    m_log.WriteDebug(L"Verify OCSP response...");
    // Checks in order: status 115, no bytes 107, no single responses 107, no CA certificates 118.
    if (m_eStatus != ocspRespStatusSuccessful)
        Fail(L"Verify: m_eStatus!=ocspRespStatusSuccessful", 115, nullptr);
    if (m_aResponse.empty())
        Fail(L"Verify: m_aResponse is empty", 107, nullptr);
    if (m_vSingleResponses.empty())
        Fail(L"Verify: m_vSingleResponses is empty", 107, nullptr);
    if (!caCertificates || caCertificates->empty()) {
        // Without trust anchors anyone could sign a "good" answer.
        Fail(L"Verify: no trusted CA certificates", 118, L"no trusted CA certificates");
    }

    // The store is built before m_basic is checked, so a CA without a certificate is reported as
    // 101 ahead of a missing basic response.
    ossl::X509StorePtr store = TrustStore(*caCertificates);
    if (!m_basic)
        Fail(L"Verify: GetBasicResponse() is empty", 101, nullptr);
    OCSP_BASICRESP* basic = m_basic.get();
    // NOEXPLICIT: only the issuing CA or its delegated OCSP signer may answer,
    // never any responder that merely chains to a trusted root.
    ERR_clear_error();
    // The error queue was cleared just before, so the peeked error comes from this call.
    if (OCSP_basic_verify(basic, nullptr, store.get(), OCSP_NOEXPLICIT) != 1) {
        const unsigned long e = ERR_peek_last_error();
        // Only an OCSP signature failure maps to 117; every other failure, such as an unauthorized
        // signer, maps to 118.
        const bool signature = ERR_GET_LIB(e) == ERR_LIB_OCSP && ERR_GET_REASON(e) == OCSP_R_SIGNATURE_FAILURE;
        m_log.WriteOpenSslErrors("Verify: Error OCSP_basic_verify");
        ERR_clear_error();
        ThrowOcspException(signature ? 117 : 118, nullptr);
    }
    if (!skipTimeCheck) {
        // 300 seconds of tolerance each way; the first single response out of its window throws
        // 138.
        for (const OcspSingleResponse& single : m_vSingleResponses)
            single.CheckValidity(300);
    }
}

ossl::X509StorePtr OcspResponse::TrustStore(const std::vector<OcspCertificate>& caCertificates) const
{
    // The CA certificates are first collected into a stack of the pointers GetX509 returns; an
    // entry without one is 101.
    ossl::X509StackPtr cas(sk_X509_new_null());
    for (const OcspCertificate& ca : caCertificates) {
        if (!ca.GetX509())
            Fail(L"Verify: CA certificate is NULL.", 101, L"pCACertX509=NULL");
        sk_X509_push(cas.get(), ca.GetX509());
    }
    ossl::X509StorePtr store(X509_STORE_new());
    if (!store) {
        m_log.WriteOpenSslErrors("Verify: Error X509_STORE_new");
        ThrowOcspException(101, L"pCACertsX509Store=NULL");
    }
    for (int i = 0; i < sk_X509_num(cas.get()); ++i) {
        X509* ca = sk_X509_value(cas.get(), i);
        if (!ca) {
            m_log.WriteOpenSslErrors("Verify: Error sk_X509_value");
            ThrowOcspException(101, L"pCACertX509=NULL");
        }
        // A certificate already in the store is accepted and its error cleared, so duplicate CAs
        // in the list do not fail.
        if (X509_STORE_add_cert(store.get(), ca) != 1) {
            const unsigned long e = ERR_peek_last_error();
            if (ERR_GET_LIB(e) != ERR_LIB_X509 || ERR_GET_REASON(e) != X509_R_CERT_ALREADY_IN_HASH_TABLE) {
                m_log.WriteOpenSslErrors("Verify: Error X509_STORE_add_cert");
                ThrowOcspException(101, nullptr);
            }
            ERR_clear_error();
        }
        // The subject is printed only when a debug line would be written.
        if (m_log.IsDebugEnabled()) {
            ossl::CBufferPtr subject(JEX_X509Name_Print(X509_get_subject_name(ca), kNarrowCodePage, 0));
            m_log.WriteDebugF(
                L"certificate CA: SN=%li '%ls'", ASN1_INTEGER_get(X509_get0_serialNumber(ca)),
                ToWideString(subject ? static_cast<const char*>(subject.get()) : "", kNarrowCodePage).c_str());
        }
    }
    return store;
}

}  // namespace JexOcsp2Lib
