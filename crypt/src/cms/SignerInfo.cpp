// SignedCms::SignerInfo: one parsed SignerInfo, its attribute lookups and
// the signature time-stamp it can be upgraded with.
#include <algorithm>
#include <map>
#include <mutex>
#include <string_view>

#include <openssl/cms.h>
#include <openssl/err.h>
#include <openssl/objects.h>

#include "crypt/src/CryptException.h"
#include "crypt/src/CryptHash.h"
#include "crypt/src/CryptUtils.h"
#include "crypt/src/cms/SignedCms.h"
#include "crypt/src/internal/CryptOsslPtr.h"
#include "tsp/src/TimeStampRequest.h"
#include "platform/win_crypt32_x509.h"

namespace JexCrypt2Lib {

namespace {

// Detail that RequireSigner throws with code 101 when a method needs the CMS signer and none is
// held.
constexpr const wchar_t* kNullSignerDetail = L"SignedCms::SignerInfo - m_pSigner = NULL";
// Unsigned attributes with this NID are the ones ReadTimeStamps collects as time-stamps, and the
// ones Upgrade looks for before adding another.
constexpr int kNidTimeStampToken = NID_id_smime_aa_timeStampToken;

// signingTime value: UTCTime or GeneralizedTime, else 0.
std::int64_t ParseSigningTime(X509_ATTRIBUTE* attr, const LoggerInterfaceHandle& log)
{
    // A null attribute is a caller error: it is logged and thrown as 102 rather than read as 0.
    if (!attr) {
        log.WriteError(L"ParseSigningTime: Bad parameter - pTime is null");
        ThrowCryptException(102, L"SignedCms.SignerInfo - pTime = NULL");
    }
    const ASN1_TYPE* value = X509_ATTRIBUTE_get0_type(attr, 0);
    // Only the first value is read. No value, or any type other than UTCTime or GeneralizedTime,
    // yields 0 rather than an error, so 0 also stands for no usable signing time.
    if (!value || (value->type != V_ASN1_UTCTIME && value->type != V_ASN1_GENERALIZEDTIME))
        return 0;
    const ASN1_STRING* s = value->value.asn1_string;
    const std::int64_t t =
        TimeTextToSeconds(reinterpret_cast<const char*>(s->data), static_cast<std::size_t>(s->length));
    // A negative result from TimeTextToSeconds is also reported as 0.
    return t < 0 ? 0 : t;
}

// Returns the dotted text of the first value when it is an OBJECT IDENTIFIER and an empty string
// otherwise. A null attribute throws 102.
std::string ParseContentType(X509_ATTRIBUTE* attr, const LoggerInterfaceHandle& log)
{
    if (!attr) {
        log.WriteError(L"ParseSigningTime: Bad parameter - pContentType is null");
        ThrowCryptException(102, L"SignedCms.SignerInfo - pContentType = NULL");
    }
    const ASN1_TYPE* value = X509_ATTRIBUTE_get0_type(attr, 0);
    if (!value || value->type != V_ASN1_OBJECT)
        return {};
    return win::ObjectIdText(value->value.object);
}

}  // namespace

// Parsing runs inside the constructor. A signer whose algorithms or signature cannot be read
// therefore throws out of construction, and no SignerInfo is made for it.
SignedCms::SignerInfo::SignerInfo(SignedCms* parent, CMS_SignerInfo* pSigner, X509* cert)
    : m_parent(parent), m_pSigner(pSigner), m_log(L"SignedCms.SignerInfo")
{
    SignerInfo::ParseSignerInfo(pSigner, cert);
}

// A copy shares the parent and the CMS_SignerInfo pointer with its source. The certificate
// verification data is cloned and the time-stamp verification data deep-copied, so results stored
// on one copy do not change the other. The logger is opened fresh, not copied.
SignedCms::SignerInfo::SignerInfo(const SignerInfo& other)
    : m_parent(other.m_parent), m_pSigner(other.m_pSigner), m_version(other.m_version),
      m_verificationFlags(other.m_verificationFlags), m_level(other.m_level), m_contentType(other.m_contentType),
      m_signingTime(other.m_signingTime), m_nHashAlgorithm(other.m_nHashAlgorithm),
      m_nSignatureAlgorithm(other.m_nSignatureAlgorithm), m_signature(other.m_signature),
      m_signerCertificate(other.m_signerCertificate),
      m_certVerification(other.m_certVerification ? other.m_certVerification->Clone() : nullptr),
      m_timeStamps(other.m_timeStamps),
      m_tsVerification(other.m_tsVerification ? new TimeStampVerificationData(*other.m_tsVerification) : nullptr),
      m_log(L"SignedCms.SignerInfo")
{
}

// Mirrors the copy constructor field by field and returns early on self-assignment. The existing
// logger is kept.
SignedCms::SignerInfo& SignedCms::SignerInfo::operator=(const SignerInfo& other)
{
    if (this == &other)
        return *this;
    m_parent = other.m_parent;
    m_pSigner = other.m_pSigner;
    m_version = other.m_version;
    m_verificationFlags = other.m_verificationFlags;
    m_level = other.m_level;
    m_contentType = other.m_contentType;
    m_signingTime = other.m_signingTime;
    m_nHashAlgorithm = other.m_nHashAlgorithm;
    m_nSignatureAlgorithm = other.m_nSignatureAlgorithm;
    m_signature = other.m_signature;
    m_signerCertificate = other.m_signerCertificate;
    m_certVerification.reset(other.m_certVerification ? other.m_certVerification->Clone() : nullptr);
    m_timeStamps = other.m_timeStamps;
    m_tsVerification.reset(other.m_tsVerification ? new TimeStampVerificationData(*other.m_tsVerification) : nullptr);
    return *this;
}

SignedCms::SignerInfo::~SignerInfo()
{
    m_log.Close();
}

// Guard shared by the methods that read the CMS signer. When m_pSigner is null it logs the
// caller's own line, then throws 101 with the shared detail.
void SignedCms::SignerInfo::RequireSigner(const wchar_t* errorLine) const
{
    if (!m_pSigner) {
        m_log.WriteError(errorLine);
        ThrowCryptException(101, kNullSignerDetail);
    }
}

std::shared_ptr<const ASN1_OBJECT> SignedCms::SignerInfo::SharedOid(const char* oid)
{
    // Attribute lookups name a handful of constant types again and again:
    // their objects are made once and kept for the process (a bounded table,
    // never freed, so that no lookup can outlive it at exit).
    constexpr std::size_t kKept = 64;
    static std::mutex guard;
    static auto* const kept = new std::map<std::string, std::shared_ptr<const ASN1_OBJECT>, std::less<>>;
    {
        const std::lock_guard<std::mutex> lock(guard);
        // The key is looked up through a string_view; the transparent std::less<> lets a hit avoid
        // building a std::string.
        const auto found = kept->find(std::string_view(oid));
        if (found != kept->end())
            return found->second;
    }
    // The object is made outside the lock, so two threads may each make one for the same text. The
    // later emplace finds the key already present and keeps the first object, while each caller
    // still gets a live object of its own. With no_name set to 1, only numeric dotted text is
    // accepted, not short or long names.
    ASN1_OBJECT* made = OBJ_txt2obj(oid, 1);
    if (!made)
        return nullptr;
    std::shared_ptr<const ASN1_OBJECT> obj(made, ASN1_OBJECT_free);
    const std::lock_guard<std::mutex> lock(guard);
    // Once 64 texts are kept, new ones are still returned but not cached. Each later call for such
    // a text builds and frees its own object.
    if (kept->size() < kKept)
        kept->emplace(oid, obj);
    return obj;
}

// Turns OID text into an object for one lookup. Text that OBJ_txt2obj rejects logs the caller's
// line and throws 101. The returned shared_ptr keeps an uncached object alive for as long as the
// caller holds it.
std::shared_ptr<const ASN1_OBJECT> SignedCms::SignerInfo::OidObject(const std::string& oid,
                                                                    const wchar_t* errorLine) const
{
    std::shared_ptr<const ASN1_OBJECT> obj = SharedOid(oid.c_str());
    if (!obj) {
        m_log.WriteError(errorLine);
        ThrowCryptException(101, L"SignedCms::SignerInfo - pAsn1Obj = NULL");
    }
    return obj;
}

// Reuses an X509Certificate that was already parsed for the same X509 pointer. It checks the
// signer's own certificate first, then the parent's list, then more; it matches by pointer
// identity only, and the first match wins. A null cert never matches. With no match, the raw X509
// is wrapped by the (cert, 2) constructor. A match is returned as its WithoutKey copy.
X509Certificate SignedCms::SignerInfo::ParsedCertificate(X509* cert, const std::vector<X509Certificate>* more) const
{
    const X509Certificate* parsed = nullptr;
    if (cert && m_signerCertificate.GetX509() == cert)
        parsed = &m_signerCertificate;
    const auto findIn = [&](const std::vector<X509Certificate>& list) {
        for (const X509Certificate& c : list)
            if (!parsed && cert && c.GetX509() == cert)
                parsed = &c;
    };
    if (m_parent)
        findIn(m_parent->GetCertificates());
    if (more)
        findIn(*more);
    if (!parsed)
        return X509Certificate(cert, 2);
    // A parse ends with OpenSSL's error queue empty; so does its copy.
    ClearOpenSslErrors();
    return parsed->WithoutKey();
}

// Reads the version, the digest and signature algorithms, the signature bytes, the signer
// certificate, and the contentType and signingTime attributes, in that order. Any missing or
// unknown part throws. m_level stays 0 until every part has been read.
void SignedCms::SignerInfo::ParseSignerInfo(CMS_SignerInfo* pSigner, X509* cert)
{
    if (!pSigner) {
        m_log.WriteError(L"ParseSignerInfo: Bad parameter - pSigner is null");
        ThrowCryptException(102, L"SignedCms.SignerInfo - pSigner=NULL");
    }
    m_level = 0;
    // Without a parent there is nothing to ask, so the version is 0.
    m_version = m_parent ? m_parent->SignerInfoVersion(pSigner) : 0;

    X509_ALGOR* digest = nullptr;
    X509_ALGOR* signature = nullptr;
    X509* attached = nullptr;
    // attached is the certificate OpenSSL already links to this signer; it is used only when the
    // caller passes none.
    CMS_SignerInfo_get0_algs(pSigner, nullptr, &attached, &digest, &signature);
    // A missing algorithm throws 114, and an algorithm whose OID OpenSSL does not know (NID_undef)
    // throws 113.
    if (!digest)
        ThrowCryptException(114, L"");
    m_nHashAlgorithm = OBJ_obj2nid(digest->algorithm);
    if (m_nHashAlgorithm == NID_undef) {
        m_log.WriteError(L"ParseSignerInfo: m_nHashAlgorithm == NID_undef");
        ThrowCryptException(113, L"");
    }
    if (!signature)
        ThrowCryptException(114, L"");
    m_nSignatureAlgorithm = OBJ_obj2nid(signature->algorithm);
    if (m_nSignatureAlgorithm == NID_undef) {
        m_log.WriteError(L"ParseSignerInfo: m_nSignatureAlgorithm == NID_undef");
        ThrowCryptException(113, L"");
    }
    const ASN1_OCTET_STRING* value = CMS_SignerInfo_get0_signature(pSigner);
    // The signature must be non-empty. It is copied into m_signature because
    // VerifySignatureTimeStamps later works from these bytes.
    if (!value || !value->data || value->length <= 0) {
        m_log.WriteError(L"ParseSignerInfo: No signature data.");
        ThrowCryptException(114, L"");
    }
    m_signature.assign(value->data, value->data + value->length);

    // An explicit cert wins over the attached one. With neither, the signer certificate is left
    // empty.
    X509* signerCert = cert ? cert : attached;
    if (signerCert)
        m_signerCertificate = ParsedCertificate(signerCert);  // shared, as the certificate list
    else
        m_signerCertificate.Clear();

    // Reset before reading, so a signer without these attributes ends with an empty type and a
    // time of 0.
    m_contentType.clear();
    m_signingTime = 0;
    // The NID lookups decide whether the attribute is present. The Get...Attr calls then require
    // exactly one occurrence, so a duplicate throws (142 for contentType, 124 for signingTime)
    // during parsing itself.
    if (CMS_signed_get_attr_count(pSigner) > 0) {
        if (CMS_signed_get_attr_by_NID(pSigner, NID_pkcs9_contentType, -1) >= 0) {
            X509_ATTRIBUTE* attr = GetContentTypeAttr();
            // A null attribute here throws 109.
            if (!attr) {
                m_log.WriteError(L"ParseSignerInfo: pContentType=NULL");
                ThrowCryptException(109, L"");
            }
            m_contentType = ParseContentType(attr, m_log);
        }
        if (CMS_signed_get_attr_by_NID(pSigner, NID_pkcs9_signingTime, -1) >= 0) {
            X509_ATTRIBUTE* attr = GetSigningTimeAttr();
            if (!attr) {
                m_log.WriteError(L"ParseSignerInfo: pSigningTime=NULL");
                ThrowCryptException(109, L"");
            }
            m_signingTime = ParseSigningTime(attr, m_log);
        }
    }
    // Level 1 marks a fully parsed signer; ReadTimeStamps raises it to 2 when a token is found.
    m_level = 1;
    ReadTimeStamps();
}

// Rebuilds the list from the unsigned attributes on each call, so a call after AddTimeStamp picks
// up the new token. The list is built locally and moved in, so a throwing TimeStampAttribute
// constructor leaves m_timeStamps unchanged. m_level is only ever raised here: with no token it
// keeps its earlier value.
void SignedCms::SignerInfo::ReadTimeStamps()
{
    std::vector<TimeStampAttribute> stamps;
    const int count = CMS_unsigned_get_attr_count(m_pSigner);
    // A negative count is clamped to 0 before it is converted for reserve.
    stamps.reserve(static_cast<std::size_t>(std::max(0, count)));
    for (int i = 0; i < count; ++i) {
        X509_ATTRIBUTE* attr = CMS_unsigned_get_attr(m_pSigner, i);
        if (OBJ_obj2nid(X509_ATTRIBUTE_get0_object(attr)) == kNidTimeStampToken)
            stamps.emplace_back(attr);
    }
    m_timeStamps = std::move(stamps);
    if (!m_timeStamps.empty())
        m_level = 2;
}

// Whether any signed attributes exist decides which path VerifyContent takes.
bool SignedCms::SignerInfo::HasSignedAttributes() const
{
    RequireSigner(L"HasSignedAttributes: m_pSigner is null");
    return CMS_signed_get_attr_count(m_pSigner) > 0;
}

bool SignedCms::SignerInfo::HasSignedAttribute(const std::string& oid) const
{
    return GetSignedAttrCount(oid) > 0;
}

// Counts every occurrence by restarting each search after the last index found, starting from -1.
// For example, contentType at positions 0 and 3 gives searches -1→0, 0→3, 3→-1, for a count of 2.
int SignedCms::SignerInfo::GetSignedAttrCount(const std::string& oid) const
{
    RequireSigner(L"GetSignedAttrCount: m_pSigner is null");
    const std::shared_ptr<const ASN1_OBJECT> obj = OidObject(oid, L"GetSignedAttrCount: pAsn1Obj is null");
    int count = 0;
    for (int i = -1; (i = CMS_signed_get_attr_by_OBJ(m_pSigner, obj.get(), i)) >= 0;)
        ++count;
    return count;
}

// Same counting as GetSignedAttrCount, by NID, with no OID text to parse.
int SignedCms::SignerInfo::GetSignedAttrCountByNid(int nid) const
{
    RequireSigner(L"GetSignedAttrCount: m_pSigner is null");
    int count = 0;
    for (int i = -1; (i = CMS_signed_get_attr_by_NID(m_pSigner, nid, i)) >= 0;)
        ++count;
    return count;
}

// Only checks for a first occurrence; it does not count them.
bool SignedCms::SignerInfo::HasUnsignedAttribute(const std::string& oid) const
{
    RequireSigner(L"HasUnsignedAttribute: m_pSigner is null");
    const std::shared_ptr<const ASN1_OBJECT> obj = OidObject(oid, L"HasUnsignedAttribute: pAsn1Obj is null");
    return CMS_unsigned_get_attr_by_OBJ(m_pSigner, obj.get(), -1) >= 0;
}

int SignedCms::SignerInfo::GetUnsignedAttrCount(const std::string& oid) const
{
    RequireSigner(L"GetUnsignedAttrCount: m_pSigner is null");
    const std::shared_ptr<const ASN1_OBJECT> obj = OidObject(oid, L"GetUnsignedAttrCount: pAsn1Obj is null");
    int count = 0;
    for (int i = -1; (i = CMS_unsigned_get_attr_by_OBJ(m_pSigner, obj.get(), i)) >= 0;)
        ++count;
    return count;
}

int SignedCms::SignerInfo::GetUnsignedAttrCountByNid(int nid) const
{
    RequireSigner(L"GetUnsignedAttrCount: m_pSigner is null");
    int count = 0;
    for (int i = -1; (i = CMS_unsigned_get_attr_by_NID(m_pSigner, nid, i)) >= 0;)
        ++count;
    return count;
}

// Requires exactly one contentType attribute: none throws 141, and a second one after the first
// throws 142. The returned pointer points into the signer structure and is not a copy.
X509_ATTRIBUTE* SignedCms::SignerInfo::GetContentTypeAttr() const
{
    RequireSigner(L"GetContentTypeAttr: m_pSigner is null");
    const int first = CMS_signed_get_attr_by_NID(m_pSigner, NID_pkcs9_contentType, -1);
    if (first < 0) {
        m_log.WriteError(L"GetContentTypeAttr: Signed attribute pkcs9_contentType not found.");
        ThrowCryptException(141, L"");
    }
    if (CMS_signed_get_attr_by_NID(m_pSigner, NID_pkcs9_contentType, first) >= 0) {
        m_log.WriteError(L"GetContentTypeAttr: Signed attribute pkcs9_contentType occurs more than once.");
        ThrowCryptException(142, L"");
    }
    return CMS_signed_get_attr(m_pSigner, first);
}

// Same single-occurrence rule for signingTime, with 123 for none and 124 for more than one.
X509_ATTRIBUTE* SignedCms::SignerInfo::GetSigningTimeAttr() const
{
    RequireSigner(L"GetSigningTimeAttr: m_pSigner is null");
    const int first = CMS_signed_get_attr_by_NID(m_pSigner, NID_pkcs9_signingTime, -1);
    if (first < 0) {
        m_log.WriteError(L"GetSigningTimeAttr: Signed attribute pkcs9_signingTime not found.");
        ThrowCryptException(123, L"");
    }
    if (CMS_signed_get_attr_by_NID(m_pSigner, NID_pkcs9_signingTime, first) >= 0) {
        m_log.WriteError(L"GetSigningTimeAttr: Signed attribute pkcs9_signingTime occurs more than once.");
        ThrowCryptException(124, L"");
    }
    return CMS_signed_get_attr(m_pSigner, first);
}

// OpenSSL's add1 call adds its own copy, so the caller's X509Attribute keeps its own. An empty
// attribute or a failed add throws 137.
void SignedCms::SignerInfo::AddUnsignedAttribute(const X509Attribute& attribute)
{
    RequireSigner(L"AddUnsignedAttribute: m_pSigner is null");
    if (!attribute.GetX509Attr() || !CMS_unsigned_add1_attr(m_pSigner, attribute.GetX509Attr())) {
        m_log.WriteError(L"AddUnsignedAttribute: CMS_unsigned_add1_attr() failed.");
        ThrowCryptException(137, L"");
    }
}

// Empty for an unknown digest; otherwise the dotted OID text.
std::string SignedCms::SignerInfo::GetHashAlgorithmOid() const
{
    if (m_nHashAlgorithm == NID_undef)
        return {};
    const ASN1_OBJECT* obj = OBJ_nid2obj(m_nHashAlgorithm);
    return win::ObjectIdText(obj);
}

// Hashes the raw bytes of the signature value with the given CryptHash algorithm; this is the
// imprint a signature time-stamp covers. The method is static, so it logs through a temporary
// logger. An empty signature throws 122.
std::vector<unsigned char> SignedCms::SignerInfo::ComputeSignatureHash(CMS_SignerInfo* pSigner, int hash)
{
    if (!pSigner) {
        LoggerInterfaceHandle(L"SignedCms.SignerInfo")
            .WriteError(L"ComputeSignatureHash: Bad parameter - pSigner is null");
        ThrowCryptException(102, L"SignedCms::SignerInfo - pSigner=NULL");
    }
    const ASN1_OCTET_STRING* sig = CMS_SignerInfo_get0_signature(pSigner);
    if (!sig || !sig->data || sig->length <= 0) {
        LoggerInterfaceHandle(L"SignedCms.SignerInfo").WriteError(L"ComputeSignatureHash: No signature data.");
        ThrowCryptException(122, L"");
    }
    CryptHash digest(hash);
    digest.Update(sig->data, static_cast<std::size_t>(sig->length));
    std::vector<unsigned char> out;
    digest.Final(out);
    return out;
}

// When the client has no hash algorithm, it takes the signer's own digest algorithm, and it keeps
// that setting for later calls. If no digest can be found, including when there is no signer, the
// call throws 102 before anything is requested.
void SignedCms::SignerInfo::AddTimeStamp(JexTsp2Lib::TspClient* client)
{
    m_log.WriteDebug(L"Adding timestamp...");
    if (!client) {
        m_log.WriteError(L"AddTimeStamp: Bad parameter - pTspClient is null");
        ThrowCryptException(102, L"SignedCms::SignerInfo - pTspClient=NULL");
    }
    if (client->GetHashAlgorithm() == JexTsp2Lib::tspHashNone) {
        X509_ALGOR* digest = nullptr;
        if (m_pSigner)
            CMS_SignerInfo_get0_algs(m_pSigner, nullptr, nullptr, &digest, nullptr);
        const int hash = digest ? CryptHash::FromDigestNid(OBJ_obj2nid(digest->algorithm)) : cptHashNone;
        if (hash == cptHashNone) {
            m_log.WriteError(L"AddTimeStamp: Bad parameter - Hash algorithm not set");
            ThrowCryptException(102, L"SignedCms::SignerInfo - pTspClient->GetHashAlgorithm()=tspHashNone");
        }
        client->SetHashAlgorithm(static_cast<JexTsp2Lib::TspHashAlgorithm>(hash));
    }
    // With the client's algorithm settled, the signature value is hashed and sent as the imprint.
    const std::vector<unsigned char> hash =
        ComputeSignatureHash(m_pSigner, static_cast<int>(client->GetHashAlgorithm()));
    std::unique_ptr<JexTsp2Lib::TspTimeStamp> token =
        client->TimeStamp(hash.data(), static_cast<std::uint32_t>(hash.size()), false);
    // A null token throws 101 and nothing is added to the signer.
    if (!token)
        ThrowCryptException(101, L"");
    const TimeStampAttribute attribute =
        TimeStampAttribute::CreateFromTimeStamp(TimeStampAttribute::kSignatureTimeStamp, *token);
    // The token is stored as an unsigned attribute, then the list is re-read so m_timeStamps and
    // m_level reflect it.
    AddUnsignedAttribute(attribute);
    ReadTimeStamps();
}

// Levels of 0 or less only log and return. Level 2 adds a signature time-stamp only when none is
// present, so repeated upgrades do not stack tokens. Without a signer, AddTimeStamp is still
// called and throws 102. For any positive level, the signer is then written back through the
// parent.
void SignedCms::SignerInfo::Upgrade(int level, JexTsp2Lib::TspClient* client)
{
    if (m_log.IsInfoEnabled())
        m_log.WriteInfoF(L"Upgrade(Signer:%ls Type:%ld)",
                         m_signerCertificate.IsEmpty()
                             ? L""
                             : m_signerCertificate.GetSubjectNameString(X509Certificate::kIssuerPrintFlags).c_str(),
                         level);
    if (level <= 0) {
        m_log.WriteDebug(L"Upgrade: Invalid requested level.");
        return;
    }
    if (level == 2 && (!m_pSigner || CMS_unsigned_get_attr_by_NID(m_pSigner, kNidTimeStampToken, -1) < 0))
        AddTimeStamp(client);
    if (m_parent)
        m_parent->UpdateSignerCms(*this);
}

}  // namespace JexCrypt2Lib
