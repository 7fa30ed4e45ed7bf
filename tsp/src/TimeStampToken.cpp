/*
 * Decodes RFC 3161 time-stamp tokens, checks them against requests and against their TSA's
 * certificates, and parses time-stamp responses. TimeStampToken::Decode parses the CMS DER, and
 * DecodeFields reads the TSTInfo fields and picks the TSA certificate. The parsed CMS is kept in a
 * Decoded block that copies share. Verify compares imprint, nonce, policy and time with a request.
 * VerifyTsaCertificate then checks the CMS signature under the block's lock and requires each
 * signer's signing-certificate attribute to name its certificate. TspTimeStamp wraps a token with
 * logging, and TimeStampResponse::Parse reads the status and failure info before handing the
 * embedded token to its TimeStampToken.
 */
#include "tsp/src/TimeStampToken.h"

#include <cstring>
#include <mutex>

#include <openssl/cms.h>
#include <openssl/err.h>
#include <openssl/pkcs7.h>
#include <openssl/ts.h>

#include "common/src/jex_common.h"
#include "log/JexClock.h"
#include "openssl_ext/src/jex_cms.h"
#include "openssl_ext/src/jex_name.h"
#include "openssl_ext/src/jex_ts.h"
#include "tsp/src/TimeStampRequest.h"
#include "tsp/src/TspException.h"
#include "tsp/src/SigningCertificate.h"

namespace JexTsp2Lib {

namespace {

using CmsPtr = std::unique_ptr<CMS_ContentInfo, ossl::Free<CMS_ContentInfo_free>>;
using TstInfoPtr = std::unique_ptr<TS_TST_INFO, ossl::Free<TS_TST_INFO_free>>;
using JexTsRespPtr = std::unique_ptr<JEX_TS_RESP, ossl::Free<JEX_TS_RESP_free>>;

constexpr const char* kTimeFormat = "%d.%m.%Y %H:%M:%S";
// The buffer has two bytes beyond this limit. OBJ_obj2txt reports the full text's length even when
// it truncates, so a longer OID shows up as a length over 127.
constexpr int kMaxOidText = 127;

// Dotted text of an OID, 1 to 127 characters; empty otherwise.
std::string OidText(const ASN1_OBJECT* obj)
{
    char buf[kMaxOidText + 2] = {};
    const int len = OBJ_obj2txt(buf, sizeof buf, obj, 1);
    if (len <= 0 || len > kMaxOidText)
        return {};
    return std::string(buf);
}

// Serial numbers and nonces: unsigned big-endian bytes, at most 512.
void ReadInteger(const ASN1_INTEGER* value, TspIntegerBuffer& out)
{
    // An absent or empty integer leaves out unchanged; callers clear it beforehand.
    if (!value || ASN1_STRING_length(value) <= 0)
        return;
    ossl::BnPtr bn(ASN1_INTEGER_to_BN(value, nullptr));
    if (!bn)
        ThrowTspException(114, nullptr);
    // The check refuses values needing more than kCapacity bytes. A value of exactly kCapacity*8
    // bits gives kCapacity*8+7, which is below kCapacity*8+8 and passes; one bit more gives 103.
    if (BN_num_bits(bn.get()) + 7 >= static_cast<int>(TspIntegerBuffer::kCapacity * 8 + 8))
        ThrowTspException(103, nullptr);
    unsigned char bytes[TspIntegerBuffer::kCapacity];
    // BN_bn2bin writes the minimal unsigned big-endian bytes, so a zero value is stored as an
    // empty buffer.
    const int n = BN_bn2bin(bn.get(), bytes);
    out.Assign(bytes, static_cast<std::uint32_t>(n));
}

template <typename T>
std::optional<T> AccuracyPart(const ASN1_INTEGER* value, std::int64_t max)
{
    if (!value)
        return std::nullopt;
    std::int64_t v = 0;
    // A value that is negative, above max, or too large for int64 gives 103 after the error queue
    // is cleared. For example, milliseconds of 70000 exceed 0xffff and throw.
    if (ASN1_INTEGER_get_int64(&v, value) != 1 || v < 0 || v > max) {
        ERR_clear_error();
        ThrowTspException(103, L"Error converting ASN1_INTEGER to int type");
    }
    return static_cast<T>(v);
}

// True when the signer identifier names this certificate.
bool SignerMatches(const ASN1_OCTET_STRING* keyId, const X509_NAME* issuer, const ASN1_INTEGER* serial, X509* cert)
{
    // When the signer is identified by key id, only the subject key identifier is compared, and a
    // certificate without one never matches.
    if (keyId) {
        const ASN1_OCTET_STRING* ski = X509_get0_subject_key_id(cert);
        return ski && ASN1_OCTET_STRING_cmp(ski, keyId) == 0;
    }
    return issuer && serial && X509_NAME_cmp(issuer, X509_get_issuer_name(cert)) == 0 &&
           ASN1_INTEGER_cmp(serial, X509_get0_serialNumber(cert)) == 0;
}

// The certificate a signer stands for. More than one of the token's
// certificates can carry the key identifier it names (a TSA's certificates of
// one key): its signing-certificate attribute says which. Without such a
// binding, the first it names.
X509* SignerCertificate(CMS_SignerInfo* si, STACK_OF(X509) * certs)
{
    ASN1_OCTET_STRING* keyId = nullptr;
    X509_NAME* issuer = nullptr;
    ASN1_INTEGER* serial = nullptr;
    if (CMS_SignerInfo_get0_signer_id(si, &keyId, &issuer, &serial) != 1)
        return nullptr;
    X509* first = nullptr;
    for (int i = 0; i < sk_X509_num(certs); ++i) {
        X509* cert = sk_X509_value(certs, i);
        if (!SignerMatches(keyId, issuer, serial, cert))
            continue;
        // A certificate that its signing-certificate attribute binds wins at once; otherwise the
        // first matching certificate is kept as a fallback.
        if (SigningCertificateBinding(si, cert) == SigningCertBinding::Bound)
            return cert;
        if (!first)
            first = cert;
    }
    return first;
}

std::vector<unsigned char> EncodeCms(const CMS_ContentInfo* cms, int sizeMismatchCode)
{
    // A non-positive length gives an empty vector, which callers must treat as nothing encoded. A
    // mismatch on the second pass throws the code the caller chose.
    const int len = i2d_CMS_ContentInfo(cms, nullptr);
    if (len <= 0)
        return {};
    std::vector<unsigned char> out(static_cast<std::size_t>(len));
    unsigned char* p = out.data();
    if (i2d_CMS_ContentInfo(cms, &p) != len)
        ThrowTspException(sizeMismatchCode, nullptr);
    return out;
}

std::wstring BoolText(bool b)
{
    return b ? L"true" : L"false";
}

std::wstring DecimalOrNone(const TspIntegerBuffer& value)
{
    const std::string text = value.ToDecimal();
    return text.empty() ? L"None" : ToWideString(text, kNarrowCodePage);
}

}  // namespace

// ---- TimeStampToken --------------------------------------------------------

struct TimeStampToken::Decoded {
    // Shared through m_decoded by every copy of a token, so the CMS is parsed once.
    CmsPtr cms;
    // The signature check notes the signer's certificate in the shared
    // token: one check at a time.
    std::mutex verifyLock;
};

TimeStampToken::TimeStampToken() : m_log(L"TimeStampToken")
{
}

// Copies get their own log channel and share the decoded data through CopyFields.
TimeStampToken::TimeStampToken(const TimeStampToken& other) : m_log(L"TimeStampToken")
{
    CopyFields(other);
}

TimeStampToken::TimeStampToken(TimeStampToken&& other) noexcept : m_log(L"TimeStampToken")
{
    MoveFields(other);
}

TimeStampToken& TimeStampToken::operator=(const TimeStampToken& other)
{
    if (this != &other)
        CopyFields(other);
    return *this;
}

TimeStampToken& TimeStampToken::operator=(TimeStampToken&& other) noexcept
{
    if (this != &other)
        MoveFields(other);
    return *this;
}

TimeStampToken::~TimeStampToken() = default;

void TimeStampToken::MoveFields(TimeStampToken& other) noexcept
{
    // The move takes over other's shared Decoded and buffers. The TSA certificate is copied
    // through CopyFrom before other is cleared.
    m_decoded = std::move(other.m_decoded);
    m_encoded = std::move(other.m_encoded);
    m_version = other.m_version;
    m_serial = other.m_serial;
    m_nonce = other.m_nonce;
    m_policy = std::move(other.m_policy);
    m_genTime = other.m_genTime;
    m_genTimeText = std::move(other.m_genTimeText);
    m_imprint = std::move(other.m_imprint);
    m_tsaCert.CopyFrom(other.m_tsaCert);
    m_accuracy = other.m_accuracy;
    other.Clear();
}

void TimeStampToken::CopyFields(const TimeStampToken& other)
{
    // After the copy both tokens point at the same Decoded, and so at the same CMS and lock.
    m_decoded = other.m_decoded;
    m_encoded = other.m_encoded;
    m_version = other.m_version;
    m_serial = other.m_serial;
    m_nonce = other.m_nonce;
    m_policy = other.m_policy;
    m_genTime = other.m_genTime;
    m_genTimeText = other.m_genTimeText;
    m_imprint = other.m_imprint;
    m_tsaCert = other.m_tsaCert;
    m_accuracy = other.m_accuracy;
}

TimeStampToken* TimeStampToken::Clone() const
{
    // The caller owns the new token; TspTimeStamp keeps it in its unique_ptr.
    return new TimeStampToken(*this);
}

void TimeStampToken::Clear()
{
    m_decoded.reset();
    m_encoded.clear();
    m_version = 0;
    m_serial = TspIntegerBuffer();
    m_nonce = TspIntegerBuffer();
    m_policy.clear();
    m_genTime = 0;
    m_genTimeText.clear();
    m_imprint = TspMessageImprint();
    m_tsaCert.Clear();
    m_accuracy.reset();
}

void TimeStampToken::Decode(const unsigned char* data, std::uint32_t size)
{
    // Clearing first means that a failed decode leaves an empty token. m_encoded is set only at
    // the end, and Export, Verify and VerifyTsaCertificate test it to tell whether a token is
    // present.
    Clear();
    if (!data)
        ThrowTspException(102, nullptr);
    const unsigned char* p = data;
    CmsPtr cms(d2i_CMS_ContentInfo(nullptr, &p, static_cast<long>(size)));
    if (!cms)
        ThrowTspException(119, nullptr);
    DecodeFields(std::move(cms));
    // Only a complete decode makes the token present.
    m_encoded.assign(data, data + size);
}

void TimeStampToken::DecodeFields(CmsPtr cms)
{
    TstInfoPtr tst(JEX_TS_GetTstInfo(cms.get()));
    if (!tst)
        ThrowTspException(114, nullptr);

    m_version = static_cast<std::int32_t>(TS_TST_INFO_get_version(tst.get()));
    ReadInteger(TS_TST_INFO_get_serial(tst.get()), m_serial);
    ReadInteger(TS_TST_INFO_get_nonce(tst.get()), m_nonce);

    if (const ASN1_OBJECT* policy = TS_TST_INFO_get_policy_id(tst.get())) {
        // A zero-length policy OID, or one whose text exceeds 127 characters, gives 114.
        if (OBJ_length(policy) == 0)
            ThrowTspException(114, nullptr);
        m_policy = OidText(policy);
        if (m_policy.empty())
            ThrowTspException(114, nullptr);
    }

    TS_MSG_IMPRINT* imprint = TS_TST_INFO_get_msg_imprint(tst.get());
    if (!imprint)
        ThrowTspException(114, nullptr);
    const ASN1_OCTET_STRING* hashed = TS_MSG_IMPRINT_get_msg(imprint);
    // A missing hashed message leaves the imprint's bytes empty.
    if (hashed) {
        const unsigned char* b = ASN1_STRING_get0_data(hashed);
        m_imprint.hashedMessage.assign(b, b + ASN1_STRING_length(hashed));
    }
    // A missing or unreadable algorithm OID gives 114; TspHash then maps the dotted text to the
    // library's algorithm value.
    const X509_ALGOR* alg = TS_MSG_IMPRINT_get_algo(imprint);
    const ASN1_OBJECT* algOid = nullptr;
    if (alg)
        X509_ALGOR_get0(&algOid, nullptr, nullptr, alg);
    const std::string algText = algOid ? OidText(algOid) : std::string();
    if (algText.empty())
        ThrowTspException(114, nullptr);
    m_imprint.hashAlgorithm = TspHash(algText.c_str());

    const ASN1_GENERALIZEDTIME* genTime = TS_TST_INFO_get_time(tst.get());
    if (!genTime || ASN1_STRING_length(genTime) == 0)
        ThrowTspException(114, nullptr);
    m_genTimeText.assign(reinterpret_cast<const char*>(ASN1_STRING_get0_data(genTime)),
                         static_cast<std::size_t>(ASN1_STRING_length(genTime)));
    std::string text = m_genTimeText;
    // A 'Z' is required. The fraction before it is removed so that the converter gets whole
    // seconds: "YYYYMMDDhhmmss.fffZ" becomes "YYYYMMDDhhmmssZ".
    const std::size_t z = text.rfind('Z');
    if (z == std::string::npos)
        ThrowTspException(114, nullptr);
    const std::size_t dot = text.rfind('.', z);
    if (dot != std::string::npos)
        text.erase(dot, z - dot);
    const std::int64_t t = static_cast<std::int64_t>(JEX_TimeStr2time_t(text.c_str()));
    // A converted time of zero or less is taken as a failed conversion and gives 114.
    if (t <= 0)
        ThrowTspException(114, nullptr);
    m_genTime = t;

    if (const TS_ACCURACY* acc = TS_TST_INFO_get_accuracy(tst.get())) {
        TspAccuracy a;
        // Each accuracy part is optional and stays nullopt when absent; each is range-checked for
        // its field type.
        a.seconds = AccuracyPart<std::uint32_t>(TS_ACCURACY_get_seconds(acc), 0xffffffffLL);
        a.milliseconds = AccuracyPart<std::uint16_t>(TS_ACCURACY_get_millis(acc), 0xffff);
        a.microseconds = AccuracyPart<std::uint16_t>(TS_ACCURACY_get_micros(acc), 0xffff);
        m_accuracy = a;
    }

    ossl::X509ListPtr certs(CMS_get1_certs(cms.get()));
    STACK_OF(CMS_SignerInfo)* signers = CMS_get0_SignerInfos(cms.get());
    // Both certificates and signers are needed to pick a TSA certificate. Otherwise m_tsaCert
    // stays cleared, GetTsaCertificate returns null and Verify throws 120.
    if (certs && sk_X509_num(certs.get()) > 0 && signers && sk_CMS_SignerInfo_num(signers) > 0) {
        // Only the first signer decides the TSA certificate.
        CMS_SignerInfo* si = sk_CMS_SignerInfo_value(signers, 0);
        ASN1_OCTET_STRING* keyId = nullptr;
        X509_NAME* issuer = nullptr;
        ASN1_INTEGER* serial = nullptr;
        if (CMS_SignerInfo_get0_signer_id(si, &keyId, &issuer, &serial) != 1)
            ThrowTspException(102, L"pSignerId==NULL");
        m_tsaCert.ImportX509(SignerCertificate(si, certs.get()));
    }
    // The Decoded block is created last, so any earlier throw leaves m_decoded null along with an
    // empty m_encoded.
    auto decoded = std::make_shared<Decoded>();
    decoded->cms = std::move(cms);
    m_decoded = std::move(decoded);
}

void TimeStampToken::Export(std::vector<unsigned char>& out, bool bNoAttributeCert) const
{
    if (m_encoded.empty())
        ThrowTspException(107, nullptr);
    // Without the flag the stored bytes are returned verbatim. With it, a copy of the CMS without
    // attribute certificates is made under the lock, because VerifySignature changes the same
    // shared CMS, and the copy is re-encoded.
    if (!bNoAttributeCert) {
        out = m_encoded;
        return;
    }
    CmsPtr copy;
    {
        std::lock_guard<std::mutex> lock(m_decoded->verifyLock);
        copy.reset(JEX_CMS_SignedData_RemoveAttributeCertificates(m_decoded->cms.get()));
    }
    if (!copy)
        ThrowTspException(113, nullptr);
    out = EncodeCms(copy.get(), 113);
}

void TimeStampToken::Verify(const TimeStampRequest& request) const
{
    m_log.WriteDebug(L"Verify");
    if (m_encoded.empty()) {
        m_log.WriteError(L"Verify: No token present.");
        ThrowTspException(107, nullptr);
    }
    const TspMessageImprint& req = request.messageImprint;
    // Both the algorithm and the hash bytes must equal the request's, otherwise 108.
    if (req.hashAlgorithm != m_imprint.hashAlgorithm || req.hashedMessage != m_imprint.hashedMessage) {
        m_log.WriteErrorF(L"Verify: Hash not correct (req:%ls resp:%ls).", HexOrNone(req.hashedMessage).c_str(),
                          HexOrNone(m_imprint.hashedMessage).c_str());
        ThrowTspException(108, nullptr);
    }
    // The nonces must be equal, so a request without a nonce also requires a token without one.
    if (!(request.nonce == m_nonce)) {
        m_log.WriteErrorF(L"Verify: Nonce not correct (req:%ls resp:%ls).", DecimalOrNone(request.nonce).c_str(),
                          DecimalOrNone(m_nonce).c_str());
        ThrowTspException(109, nullptr);
    }
    if (!request.policy.empty() && request.policy != m_policy) {
        m_log.WriteErrorF(L"Verify: Policy not correct (req:%ls resp:%ls).",
                          ToWideString(request.policy, kNarrowCodePage).c_str(),
                          ToWideString(m_policy, kNarrowCodePage).c_str());
        ThrowTspException(110, nullptr);
    }
    // The token time must be within 300 seconds of the clock either way; a token 301 seconds ahead
    // gives 111.
    const std::int64_t now = jex::Clock::Now();
    const double diff = static_cast<double>(m_genTime - now);
    if (diff < -300.0 || diff > 300.0) {
        m_log.WriteErrorF(L"Verify: Time difference is over 5 minutes (tokentime(UTC):%ls systime(UTC):%ls).",
                          TimeToText(kTimeFormat, m_genTime, false).c_str(),
                          TimeToText(kTimeFormat, now, false).c_str());
        ThrowTspException(111, nullptr);
    }
    // The TSA certificate counts as present only when its subject prints as non-empty.
    if (!GetTsaCertificate()) {
        m_log.WriteError(L"Verify: TSA certificate not present.");
        ThrowTspException(120, nullptr);
    }
}

TsaVerification TimeStampToken::VerifyTsaCertificate(const std::vector<TspCertificate>* caCertificates) const
{
    if (m_encoded.empty())
        ThrowTspException(107, nullptr);
    ossl::X509StackPtr cas(sk_X509_new_null());
    if (!cas)
        ThrowTspException(104, nullptr);
    if (caCertificates) {
        for (const TspCertificate& ca : *caCertificates) {
            // Any CA entry without an X509 aborts the check with 101.
            if (!ca.GetX509()) {
                m_log.WriteError(L"CA certificate is NULL.");
                ThrowTspException(101, L"pX509=NULL");
            }
            sk_X509_push(cas.get(), ca.GetX509());
        }
    }
    // The lock covers both steps: VerifySignature sets signer certificates on the shared CMS, and
    // UnboundSigner reads them back.
    std::lock_guard<std::mutex> lock(m_decoded->verifyLock);
    if (!VerifySignature(cas.get()))
        ThrowTspException(122, nullptr);
    // The signature alone does not say which certificate of its key signed:
    // the signing-certificate attribute does, and must name the one checked.
    if (const wchar_t* fault = UnboundSigner()) {
        m_log.WriteErrorF(L"VerifyTsaCertificate: %ls", fault);
        ThrowTspException(122, fault);
    }
    // Trusted only when at least one CA anchored the chain; otherwise only the signature was
    // checked.
    return sk_X509_num(cas.get()) > 0 ? TsaVerification::Trusted : TsaVerification::SignatureOnlyTsaUntrusted;
}

bool TimeStampToken::VerifySignature(STACK_OF(X509) * cas) const
{
    // The token is read as CMS, not PKCS#7: its signer is found among the
    // token's certificates by issuer and serial number or by subject key
    // identifier, both of which RFC 3161 allows, and checked the same way.
    CMS_ContentInfo* cms = m_decoded->cms.get();
    // Whether anchors exist selects both the trust store and the flags below.
    const bool anchored = sk_X509_num(cas) > 0;
    ossl::X509StorePtr store;
    if (anchored) {
        store.reset(X509_STORE_new());
        if (!store) {
            m_log.WriteOpenSslErrors("Error X509_STORE_new");
            return false;
        }
        for (int i = 0; i < sk_X509_num(cas); ++i) {
            X509* ca = sk_X509_value(cas, i);
            if (!ca) {
                m_log.WriteOpenSslErrors("Error sk_X509_value");
                return false;
            }
            if (X509_STORE_add_cert(store.get(), ca) != 1) {
                m_log.WriteOpenSslErrors("X509_STORE_add_cert");
                return false;
            }
            if (m_log.IsDebugEnabled()) {
                ossl::CBufferPtr subject(JEX_X509Name_Print(X509_get_subject_name(ca), kNarrowCodePage, 0));
                m_log.WriteDebugF(
                    L"certificate CA: SN=%li '%ls'", ASN1_INTEGER_get(X509_get0_serialNumber(ca)),
                    ToWideString(subject ? static_cast<const char*>(subject.get()) : "", kNarrowCodePage).c_str());
            }
        }
        // With this purpose set, chain verification applies the time-stamp signing checks to the
        // TSA certificate.
        if (X509_STORE_set_purpose(store.get(), X509_PURPOSE_TIMESTAMP_SIGN) != 1) {
            m_log.WriteOpenSslErrors("X509_STORE_set_purpose");
            return false;
        }
    }
    // Without anchors only the signature can be checked; the caller is told
    // so and must not take it for a trusted time-stamp.
    const unsigned int flags =
        anchored ? (CMS_BINARY | CMS_NOCRL) : (CMS_NO_SIGNER_CERT_VERIFY | CMS_BINARY | CMS_NOCRL);
    // CMS_verify keeps a signer's certificate once set: each signer is given
    // the certificate it stands for, not merely the first its identifier fits.
    ossl::X509ListPtr certs(CMS_get1_certs(cms));
    STACK_OF(CMS_SignerInfo)* signers = CMS_get0_SignerInfos(cms);
    // When the token has no certificates the loop does not run and CMS_verify looks for signer
    // certificates itself.
    for (int i = 0; certs && i < sk_CMS_SignerInfo_num(signers); ++i) {
        CMS_SignerInfo* si = sk_CMS_SignerInfo_value(signers, i);
        if (X509* cert = SignerCertificate(si, certs.get()))
            CMS_SignerInfo_set1_signer_cert(si, cert);
    }
    // Without anchors store.get() is null, and CMS_NO_SIGNER_CERT_VERIFY skips chain building.
    if (CMS_verify(cms, nullptr, store.get(), nullptr, nullptr, flags) > 0)
        return true;
    m_log.WriteOpenSslErrors("CMS_verify");
    return false;
}

const wchar_t* TimeStampToken::UnboundSigner() const
{
    STACK_OF(CMS_SignerInfo)* signers = CMS_get0_SignerInfos(m_decoded->cms.get());
    for (int i = 0; i < sk_CMS_SignerInfo_num(signers); ++i) {
        CMS_SignerInfo* si = sk_CMS_SignerInfo_value(signers, i);
        X509* signer = nullptr;
        // Reads the certificate that VerifySignature set for this signer. A null signer makes
        // SigningCertificateBinding return OtherCertificate, which becomes this fault's message.
        CMS_SignerInfo_get0_algs(si, nullptr, &signer, nullptr, nullptr);
        // The first signer whose attributes do not bind its certificate ends the check with that
        // binding's message.
        if (const wchar_t* fault = SigningCertBindingText(SigningCertificateBinding(si, signer)))
            return fault;
    }
    return nullptr;
}

const TspCertificate* TimeStampToken::GetTsaCertificate() const
{
    // Flags for printing the subject; only whether the text is empty matters here.
    const unsigned long flags = XN_FLAG_DUMP_UNKNOWN_FIELDS | XN_FLAG_SEP_COMMA_PLUS | ASN1_STRFLGS_ESC_QUOTE;
    return m_tsaCert.GetSubjectStringX500(flags).empty() ? nullptr : &m_tsaCert;
}

// ---- TspTimeStamp ----------------------------------------------------------

TspTimeStamp::TspTimeStamp() : m_log(L"TspTimeStamp"), m_token(std::make_unique<TimeStampToken>())
{
}

// The cloned token shares its Decoded block with the source's token.
TspTimeStamp::TspTimeStamp(const TspTimeStamp& other) : m_log(L"TspTimeStamp"), m_token(other.m_token->Clone())
{
}

TspTimeStamp& TspTimeStamp::operator=(const TspTimeStamp& other)
{
    if (this != &other)
        m_token.reset(other.m_token->Clone());
    return *this;
}

TspTimeStamp::~TspTimeStamp() = default;

void TspTimeStamp::Decode(const unsigned char* data, std::uint32_t size)
{
    m_log.WriteDebugF(L"Decode(token size:%d)", static_cast<int>(size));
    if (!data) {
        m_log.WriteError(L"Decode: Bad parameter - token is null");
        // A null pointer, including the one from an empty vector below, gives 107.
        ThrowTspException(107, nullptr);
    }
    m_token->Clear();
    m_token->Decode(data, size);
    if (m_log.IsDebugEnabled()) {
        m_log.WriteDebugF(L"Decoded token SN:%ls Nonce:%ls GenTime:%ls",
                          ToWideString(m_token->GetSerialNumber().ToDecimal(), kNarrowCodePage).c_str(),
                          ToWideString(m_token->GetNonce().ToDecimal(), kNarrowCodePage).c_str(),
                          ToWideString(m_token->GetGenTimeText(), kNarrowCodePage).c_str());
        m_log.WriteDebugF(L"UTCTime from time_t:%ls",
                          TimeToText("%d.%m.%Y %H:%M:%S", m_token->GetGenTime(), false).c_str());
    }
}

void TspTimeStamp::Decode(const std::vector<unsigned char>& data)
{
    Decode(data.empty() ? nullptr : data.data(), static_cast<std::uint32_t>(data.size()));
}

void TspTimeStamp::Export(std::vector<unsigned char>& out, bool bNoAttributeCert) const
{
    m_log.WriteDebugF(L"Export(bNoAttributeCert=%ls)", BoolText(bNoAttributeCert).c_str());
    m_token->Export(out, bNoAttributeCert);
}

const TspMessageImprint& TspTimeStamp::GetMessageImprint() const
{
    return m_token->GetMessageImprint();
}

std::int64_t TspTimeStamp::GetGenTime() const
{
    return m_token->GetGenTime();
}

const TspCertificate* TspTimeStamp::GetTsaCertificate() const
{
    return m_token->GetTsaCertificate();
}

void TspTimeStamp::Clear()
{
    m_token->Clear();
}

// ---- TimeStampResponse -----------------------------------------------------

namespace {

const char* StatusName(int status)
{
    static const char* names[] = {"PKIS_granted", "PKIS_grantedWithMods",   "PKIS_rejection",
                                  "PKIS_waiting", "PKIS_revocationWarning", "PKIS_revocationNotification"};
    // Statuses 0 to 5 map to their names; any other value gives an empty name.
    return status >= 0 && status < 6 ? names[status] : "";
}

const char* FailureName(int bit)
{
    // Known PKIFailureInfo bit numbers; any other bit has an empty name.
    switch (bit) {
    case 0:
        return "PKIFI_badAlg";
    case 2:
        return "PKIFI_badRequest";
    case 5:
        return "PKIFI_badDataFormat";
    case 14:
        return "PKIFI_timeNotAvailable";
    case 15:
        return "PKIFI_unacceptedPolicy";
    case 16:
        return "PKIFI_unacceptedExtension";
    case 17:
        return "PKIFI_addInfoNotAvailable";
    case 25:
        return "PKIFI_systemFailure";
    default:
        return "";
    }
}

}  // namespace

TimeStampResponse::TimeStampResponse() = default;
TimeStampResponse::~TimeStampResponse() = default;

void TimeStampResponse::Clear()
{
    m_token.Clear();
    m_status = 0;
    m_statusText.clear();
    m_failureInfo = 0;
    m_statusDescription.clear();
}

void TimeStampResponse::Parse(const std::vector<unsigned char>& der)
{
    Clear();
    // An empty reply gives 116 and an undecodable one gives 107.
    if (der.empty())
        ThrowTspException(116, nullptr);
    const unsigned char* p = der.data();
    JexTsRespPtr resp(d2i_JEX_TS_RESP(nullptr, &p, static_cast<long>(der.size())));
    if (!resp)
        ThrowTspException(107, nullptr);
    ASN1_BIT_STRING* rawFailure = nullptr;
    char* rawText = nullptr;
    const int status = JEX_TS_RESP_GetStatusInfo(resp.get(), &rawFailure, &rawText);
    ossl::Asn1BitPtr failure(rawFailure);
    ossl::OsslBufferPtr text(rawText);
    // A status outside 0 to 5 gives 117.
    if (status < 0 || status > 5)
        ThrowTspException(117, nullptr);

    std::int32_t failureInfo = 0;
    std::string statusText;
    // Failure info and text are read only for refused statuses. The first set bit in kBits order
    // is kept, and a bit string with none of these bits gives 117. Without a bit string
    // failureInfo stays 0, and the description reads like "2:PKIS_rejection, 0: PKIFI_badAlg, "
    // plus the text.
    if (status != kGranted && status != kGrantedWithMods) {
        if (failure) {
            static const int kBits[] = {0, 2, 5, 14, 15, 16, 17, 25};
            bool found = false;
            for (int bit : kBits) {
                if (ASN1_BIT_STRING_get_bit(failure.get(), bit)) {
                    failureInfo = bit;
                    found = true;
                    break;
                }
            }
            if (!found)
                ThrowTspException(117, nullptr);
        }
        if (text)
            statusText = static_cast<const char*>(text.get());
    }
    m_status = status;
    m_statusText = statusText;
    m_failureInfo = failureInfo;
    m_statusDescription = std::to_string(status) + ":" + StatusName(status) + ", " + std::to_string(failureInfo) +
                          ": " + FailureName(failureInfo) + ", " + m_statusText;

    // The embedded token is taken out of resp, so resp's free leaves it to the CmsPtr.
    if (resp->token) {
        // The response's decoded token becomes the token's; its bytes are
        // kept as encoded.
        CmsPtr token(resp->token);
        resp->token = nullptr;
        std::vector<unsigned char> der = EncodeCms(token.get(), 114);
        // An empty encoding goes through Decode, which clears the token and throws.
        if (der.empty()) {
            m_token.Decode(der.data(), 0);
            return;
        }
        m_token.Clear();
        // Fields are decoded first and the bytes stored last, in the same order as Decode, so a
        // throw leaves no token marked as present.
        m_token.DecodeFields(std::move(token));
        m_token.m_encoded = std::move(der);
    }
}

}  // namespace JexTsp2Lib
