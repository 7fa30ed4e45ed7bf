// SignedCades::SignerInfo: the CAdES attributes of one SignerInfo, their
// getters with the count rules, and the classification into a CAdES form.
#include <algorithm>
#include <string>

#include <openssl/cms.h>
#include <openssl/objects.h>

#include "crypt/src/CryptException.h"
#include "crypt/src/cades/SignedCades.h"
#include "crypt/src/internal/CryptOsslPtr.h"

namespace JexCrypt2Lib {

namespace {

// Shared detail texts, so every getter reports the same detail for the same null case.
constexpr const wchar_t* kNullSignerDetail = L"SignedCades::SignerInfo - m_pSigner = NULL";
constexpr const wchar_t* kNullOidDetail = L"SignedCades::SignerInfo - pAsn1Obj = NULL";
constexpr const wchar_t* kNullAttrDetail = L"SignedCades::SignerInfo - pAttr = NULL";

// Widens each byte to one wchar_t. Only ASCII text, such as the getter names passed below, keeps
// its meaning.
std::wstring Widen(const char* text)
{
    return std::wstring(text, text + std::char_traits<char>::length(text));
}

// The checks of the constructor that must come before the base parses:
// the base would name itself in the failure.
CMS_SignerInfo* CheckedSigner(CMS_SignerInfo* pSigner)
{
    // No member logger exists yet, so a temporary one with the same name is used.
    if (!pSigner) {
        LoggerInterfaceHandle(L"SignedCades.SignerInfo")
            .WriteError(L"ParseSignerInfo: Bad parameter - pSigner is null");
        ThrowCryptException(102, L"SignedCades::SignerInfo - pSigner=NULL");
    }
    // CMS_signed_get_attr_count gives -1 when there is no attribute set at all, so <= 0 rejects
    // both a missing set and an empty one with 114.
    if (CMS_signed_get_attr_count(pSigner) <= 0) {
        LoggerInterfaceHandle(L"SignedCades.SignerInfo").WriteError(L"ParseSignerInfo: No signed attributes.");
        ThrowCryptException(114, L"");
    }
    return pSigner;
}

// Each search starts just after the last index found and returns a negative value when nothing is
// left. Example: a matching attribute at indexes 2 and 5 gives the calls 2, 5, -1, so the count is
// 2.
int CountOf(CMS_SignerInfo* si, const ASN1_OBJECT* obj, bool isSigned)
{
    int count = 0;
    for (int i = -1;
         (i = isSigned ? CMS_signed_get_attr_by_OBJ(si, obj, i) : CMS_unsigned_get_attr_by_OBJ(si, obj, i)) >= 0;)
        ++count;
    return count;
}

}  // namespace

// CheckedSigner runs inside the base initializer, so a null signer, or one without signed
// attributes, fails with this class's messages before the base sees it.
SignedCades::SignerInfo::SignerInfo(SignedCms* owner, CMS_SignerInfo* pSigner, X509* cert)
    : SignedCms::SignerInfo(owner, CheckedSigner(pSigner), cert), m_cadesLog(L"SignedCades.SignerInfo")
{
    // This re-runs the base parse and then reads every CAdES attribute and classifies the signer.
    SignerInfo::ParseSignerInfo(pSigner, cert);
}

// Copies every CAdES field but the logger; each copy opens its own logger under the same name.
SignedCades::SignerInfo::SignerInfo(const SignerInfo& other)
    : SignedCms::SignerInfo(other), m_form(other.m_form), m_levelCodes(other.m_levelCodes),
      m_hasPolicy(other.m_hasPolicy), m_loadedPolicy(other.m_loadedPolicy),
      m_signingCertificate(other.m_signingCertificate), m_signaturePolicy(other.m_signaturePolicy),
      m_mimeType(other.m_mimeType), m_contentHints(other.m_contentHints), m_certificateRefs(other.m_certificateRefs),
      m_revocationRefs(other.m_revocationRefs), m_certificateValues(other.m_certificateValues),
      m_revocationValues(other.m_revocationValues), m_archiveTimeStamps(other.m_archiveTimeStamps),
      m_cadesLog(L"SignedCades.SignerInfo")
{
}

// The logger is not assigned, so each object keeps its own.
SignedCades::SignerInfo& SignedCades::SignerInfo::operator=(const SignerInfo& other)
{
    if (this == &other)
        return *this;
    SignedCms::SignerInfo::operator=(other);
    m_form = other.m_form;
    m_levelCodes = other.m_levelCodes;
    m_hasPolicy = other.m_hasPolicy;
    m_loadedPolicy = other.m_loadedPolicy;
    m_signingCertificate = other.m_signingCertificate;
    m_signaturePolicy = other.m_signaturePolicy;
    m_mimeType = other.m_mimeType;
    m_contentHints = other.m_contentHints;
    m_certificateRefs = other.m_certificateRefs;
    m_revocationRefs = other.m_revocationRefs;
    m_certificateValues = other.m_certificateValues;
    m_revocationValues = other.m_revocationValues;
    m_archiveTimeStamps = other.m_archiveTimeStamps;
    return *this;
}

SignedCades::SignerInfo::~SignerInfo()
{
    m_cadesLog.Close();
}

// ---- attribute getters ----------------------------------------------------------

X509_ATTRIBUTE* SignedCades::SignerInfo::UniqueAttribute(const char* oid, bool isSigned, const char* getter,
                                                         int codeNone, const wchar_t* textNone, int codeMany,
                                                         const wchar_t* textMany) const
{
    // The getter name becomes the prefix of the log lines below.
    const std::wstring name = Widen(getter);
    if (!m_pSigner) {
        m_cadesLog.WriteError((name + L": m_pSigner is null").c_str());
        ThrowCryptException(101, kNullSignerDetail);
    }
    // SharedOid can give null, and that is reported as 101, the same code as a null signer.
    const std::shared_ptr<const ASN1_OBJECT> obj = SharedOid(oid);
    if (!obj) {
        m_cadesLog.WriteError((name + L": pAsn1Obj is null").c_str());
        ThrowCryptException(101, kNullOidDetail);
    }
    // Exactly one occurrence is accepted. Zero throws codeNone and two or more throw codeMany,
    // each caller passing its own pair.
    const int count = CountOf(m_pSigner, obj.get(), isSigned);
    if (count == 0) {
        m_cadesLog.WriteError(textNone);
        ThrowCryptException(codeNone, L"");
    }
    if (count > 1) {
        m_cadesLog.WriteError(textMany);
        ThrowCryptException(codeMany, L"");
    }
    // With exactly one match, the first search from -1 finds that index.
    return isSigned ? CMS_signed_get_attr(m_pSigner, CMS_signed_get_attr_by_OBJ(m_pSigner, obj.get(), -1))
                    : CMS_unsigned_get_attr(m_pSigner, CMS_unsigned_get_attr_by_OBJ(m_pSigner, obj.get(), -1));
}

// The OID starts as version 1 and falls back to version 2 only when version 1 is absent. When both
// are present, only version 1 is checked for uniqueness. A null signer keeps version 1, and
// UniqueAttribute then throws 101.
X509_ATTRIBUTE* SignedCades::SignerInfo::GetSigningCertAttr() const
{
    // Version 2 counts only when there is no version 1.
    const char* oid = SigningCertificateAttribute::kOidV1;
    if (m_pSigner) {
        const std::shared_ptr<const ASN1_OBJECT> v1 = SharedOid(SigningCertificateAttribute::kOidV1);
        if (v1 && CMS_signed_get_attr_by_OBJ(m_pSigner, v1.get(), -1) < 0)
            oid = SigningCertificateAttribute::kOidV2;
    }
    return UniqueAttribute(oid, true, "GetSigningCertAttr", 134,
                           L"GetSigningCertAttr: Signed attribute signing certificate not found.", 135,
                           L"GetSigningCertAttr: Signed attribute signing certificate occurs more than once.");
}

X509_ATTRIBUTE* SignedCades::SignerInfo::GetSignaturePolicyAttr() const
{
    return UniqueAttribute(SignaturePolicyAttribute::kOid, true, "GetSignaturePolicyAttr", 154,
                           L"GetSignaturePolicyAttr: Signed attribute signature policy not found.", 155,
                           L"GetSignaturePolicyAttr: Signed attribute signature policy occurs more than once.");
}

X509_ATTRIBUTE* SignedCades::SignerInfo::GetMimeTypeAttr() const
{
    return UniqueAttribute(MimeTypeAttribute::kOid, true, "GetMimeTypeAttr", 165,
                           L"GetMimeTypeAttr: Signed attribute mime type not found.", 166,
                           L"GetMimeTypeAttr: Signed attribute mime type occurs more than once.");
}

// Refs and values are looked up in the unsigned attributes, with codes 178 to 186, unlike the
// signed getters above.
X509_ATTRIBUTE* SignedCades::SignerInfo::GetCertificateRefsAttr() const
{
    return UniqueAttribute(CertificateRefsAttribute::kOid, false, "GetCertificateRefsAttr", 178,
                           L"GetCertificateRefsAttr: Unsigned attribute certificate refs not found.", 179,
                           L"GetCertificateRefsAttr: Unsigned attribute certificate refs occurs more than once.");
}

X509_ATTRIBUTE* SignedCades::SignerInfo::GetRevocationRefsAttr() const
{
    return UniqueAttribute(RevocationRefsAttribute::kOid, false, "GetRevocationRefsAttr", 181,
                           L"GetRevocationRefsAttr: Unsigned attribute revocation refs not found.", 182,
                           L"GetRevocationRefsAttr: Unsigned attribute revocation refs occurs more than once.");
}

X509_ATTRIBUTE* SignedCades::SignerInfo::GetCertificateValuesAttr() const
{
    return UniqueAttribute(CertificateValuesAttribute::kOid, false, "GetCertificateValuesAttr", 183,
                           L"GetCertificateValuesAttr: Unsigned attribute certificate values not found.", 184,
                           L"GetCertificateValuesAttr: Unsigned attribute certificate values occurs more than once.");
}

X509_ATTRIBUTE* SignedCades::SignerInfo::GetRevocationValuesAttr() const
{
    return UniqueAttribute(RevocationValuesAttribute::kOid, false, "GetRevocationValuesAttr", 185,
                           L"GetRevocationValuesAttr: Unsigned attribute revocation values not found.", 186,
                           L"GetRevocationValuesAttr: Unsigned attribute revocation values occurs more than once.");
}

// Unlike the other getters, any number of content hints is allowed, including none. m_contentHints
// is replaced only after every hint has parsed, so a throw part way through leaves the earlier
// list unchanged.
void SignedCades::SignerInfo::GetContentHintAttr()
{
    if (!m_pSigner) {
        m_cadesLog.WriteError(L"GetContentHintAttr: m_pSigner is null");
        ThrowCryptException(101, kNullSignerDetail);
    }
    const std::shared_ptr<const ASN1_OBJECT> obj = SharedOid(ContentHintAttribute::kOid);
    if (!obj) {
        m_cadesLog.WriteError(L"GetContentHintAttr: pAsn1Obj is null");
        ThrowCryptException(101, kNullOidDetail);
    }
    std::vector<ContentHintAttribute> hints;
    for (int i = -1; (i = CMS_signed_get_attr_by_OBJ(m_pSigner, obj.get(), i)) >= 0;)
        hints.push_back(ParseContentHint(i));
    m_contentHints = std::move(hints);
}

// ---- parsers --------------------------------------------------------------------

namespace {

// A null attribute throws 102. Otherwise the attribute type is default-constructed and filled by
// Create.
template <typename Attribute>
Attribute ParseWith(X509_ATTRIBUTE* attr, const wchar_t* errorLine, const LoggerInterfaceHandle& log)
{
    if (!attr) {
        log.WriteError(errorLine);
        ThrowCryptException(102, kNullAttrDetail);
    }
    Attribute parsed;
    parsed.Create(attr);
    return parsed;
}

}  // namespace

SigningCertificateAttribute SignedCades::SignerInfo::ParseSigningCertificate(X509_ATTRIBUTE* attr) const
{
    return ParseWith<SigningCertificateAttribute>(attr, L"ParseSigningCertificate: pAttr is null", m_cadesLog);
}

SignaturePolicyAttribute SignedCades::SignerInfo::ParseSignaturePolicy(X509_ATTRIBUTE* attr) const
{
    return ParseWith<SignaturePolicyAttribute>(attr, L"ParseSignaturePolicy: pAttr is null", m_cadesLog);
}

MimeTypeAttribute SignedCades::SignerInfo::ParseMimeType(X509_ATTRIBUTE* attr) const
{
    return ParseWith<MimeTypeAttribute>(attr, L"ParseMimeType: pAttr is null", m_cadesLog);
}

// Takes an index into the signed attributes. A null signer gives a null attribute, which ParseWith
// turns into 102.
ContentHintAttribute SignedCades::SignerInfo::ParseContentHint(int index) const
{
    X509_ATTRIBUTE* attr = m_pSigner ? CMS_signed_get_attr(m_pSigner, index) : nullptr;
    return ParseWith<ContentHintAttribute>(attr, L"ParseContentHint: pAttr is null", m_cadesLog);
}

CertificateRefsAttribute SignedCades::SignerInfo::ParseCertificateRefs(X509_ATTRIBUTE* attr) const
{
    return ParseWith<CertificateRefsAttribute>(attr, L"ParseCertificateRefs: pAttr is null", m_cadesLog);
}

RevocationRefsAttribute SignedCades::SignerInfo::ParseRevocationRefs(X509_ATTRIBUTE* attr) const
{
    return ParseWith<RevocationRefsAttribute>(attr, L"ParseRevocationRefs: pAttr is null", m_cadesLog);
}

CertificateValuesAttribute SignedCades::SignerInfo::ParseCertificateValues(X509_ATTRIBUTE* attr) const
{
    return ParseWith<CertificateValuesAttribute>(attr, L"ParseCertificateValues: pAttr is null", m_cadesLog);
}

RevocationValuesAttribute SignedCades::SignerInfo::ParseRevocationValues(X509_ATTRIBUTE* attr) const
{
    return ParseWith<RevocationValuesAttribute>(attr, L"ParseRevocationValues: pAttr is null", m_cadesLog);
}

// Any number of archive time stamps v2 is accepted. A null signer gives an empty list, while a
// missing OID throws 101.
std::vector<TimeStampAttribute> SignedCades::SignerInfo::ParseArchiveTimeStampsV2() const
{
    const std::shared_ptr<const ASN1_OBJECT> obj = SharedOid(TimeStampAttribute::kOidArchiveTimeStampV2);
    if (!obj) {
        m_cadesLog.WriteError(L"ParseArchiveTimeStampsV2: pAsn1Obj is null");
        ThrowCryptException(101, L"SignedCades2::SignerInfo::ParseArchiveTimeStampsV2 - pAsn1Obj = NULL");
    }
    std::vector<TimeStampAttribute> stamps;
    // The total count of unsigned attributes is an upper bound on the matches. It is clamped at 0
    // because the count is -1 when there is no unsigned set.
    stamps.reserve(m_pSigner ? static_cast<std::size_t>(std::max(0, CMS_unsigned_get_attr_count(m_pSigner))) : 0);
    for (int i = -1; m_pSigner && (i = CMS_unsigned_get_attr_by_OBJ(m_pSigner, obj.get(), i)) >= 0;)
        stamps.emplace_back(CMS_unsigned_get_attr(m_pSigner, i));
    return stamps;
}

// ---- classification -------------------------------------------------------------

void SignedCades::SignerInfo::ParseSignerInfo(CMS_SignerInfo* pSigner, X509* cert)
{
    // The base reads the attributes through m_pSigner.
    m_pSigner = CheckedSigner(pSigner);
    // m_levelCodes only grows through push_back, so without this reset a second parse would repeat
    // the codes.
    m_form = cptCadesNone;
    m_levelCodes.clear();
    SignedCms::SignerInfo::ParseSignerInfo(pSigner, cert);

    // Every CAdES field is cleared, so an attribute that is absent now does not keep a value from
    // an earlier parse.
    m_signingCertificate.Clear();
    m_signaturePolicy.Clear();
    m_mimeType.Clear();
    m_contentHints.clear();
    m_certificateRefs.Clear();
    m_revocationRefs.Clear();
    m_certificateValues.Clear();
    m_revocationValues.Clear();
    m_archiveTimeStamps.clear();

    // A signing certificate of either version gives BES with level codes 0 and 4. Without one, the
    // form stays cptCadesNone unless Classify changes it.
    if (HasSignedAttribute(SigningCertificateAttribute::kOidV1) ||
        HasSignedAttribute(SigningCertificateAttribute::kOidV2)) {
        m_signingCertificate = ParseSigningCertificate(GetSigningCertAttr());
        m_form = cptCadesBes;
        m_levelCodes.push_back(0);
        m_levelCodes.push_back(4);
    }
    // A policy turns the form into EPES, replacing BES but leaving the level codes unchanged.
    m_hasPolicy = HasSignedAttribute(SignaturePolicyAttribute::kOid);
    if (m_hasPolicy) {
        X509_ATTRIBUTE* policy = GetSignaturePolicyAttr();
        if (!policy) {
            m_cadesLog.WriteError(L"ParseSignerInfo: pSignaturePolicy=NULL");
            ThrowCryptException(109, L"");
        }
        m_signaturePolicy = ParseSignaturePolicy(policy);
        m_form = cptCadesEpes;
    }
    if (HasSignedAttribute(MimeTypeAttribute::kOid))
        m_mimeType = ParseMimeType(GetMimeTypeAttr());
    // Always called, because zero content hints is a valid case.
    GetContentHintAttr();

    if (HasUnsignedAttribute(CertificateRefsAttribute::kOid))
        m_certificateRefs = ParseCertificateRefs(GetCertificateRefsAttr());
    if (HasUnsignedAttribute(RevocationRefsAttribute::kOid))
        m_revocationRefs = ParseRevocationRefs(GetRevocationRefsAttr());
    if (HasUnsignedAttribute(CertificateValuesAttribute::kOid))
        m_certificateValues = ParseCertificateValues(GetCertificateValuesAttr());
    if (HasUnsignedAttribute(RevocationValuesAttribute::kOid))
        m_revocationValues = ParseRevocationValues(GetRevocationValuesAttr());
    m_archiveTimeStamps = ParseArchiveTimeStampsV2();

    // Classify must come last, since it reads the refs, values and archive stamps parsed above,
    // together with the base's m_timeStamps.
    Classify();
}

// Returns true only when both the CRL and the OCSP identifiers are empty, so either kind is enough
// to count as present.
bool SignedCades::SignerInfo::RevocationRefsEmpty() const
{
    return m_revocationRefs.GetCrlIdentifiers().empty() && m_revocationRefs.GetOcspIdentifiers().empty();
}

bool SignedCades::SignerInfo::RevocationValuesEmpty() const
{
    return m_revocationValues.GetCrls().empty() && m_revocationValues.GetOcspResponses().empty();
}

// Without a signature time stamp, the form stays None, BES or EPES. Otherwise the levels are
// climbed in order: missing certificate refs or revocation refs give T, missing values give C, and
// otherwise it is XL, or A when archive stamps exist. Example: a time stamp, certificate refs, a
// CRL identifier, certificates and an OCSP response, but no archive stamp, give XL.
void SignedCades::SignerInfo::Classify()
{
    if (m_timeStamps.empty())
        return;
    // Only the T branch appends level codes here; C, XL and A add none in their own branch.
    if (m_certificateRefs.GetCertificateIdentifiers().empty() || RevocationRefsEmpty()) {
        m_form = cptCadesT;
        m_levelCodes.push_back(1);
        m_levelCodes.push_back(5);
    } else if (m_certificateValues.GetCertificates().empty() || RevocationValuesEmpty()) {
        m_form = cptCadesC;
    } else {
        m_form = m_archiveTimeStamps.empty() ? cptCadesXL : cptCadesA;
    }
    // The parent must carry certificates and at least one CRL or OCSP response. Then A adds 3 and
    // every other timestamped form adds 2, followed by 6. Example: a timestamped BES with such a
    // parent ends with the codes 0, 4, 1, 5, 2, 6.
    const SignedCms* owner = m_parent;
    if (owner && !owner->GetCertificates().empty() &&
        (!owner->GetCrls().empty() || !owner->GetOcspResponses().empty())) {
        m_levelCodes.push_back(m_form == cptCadesA ? 3 : 2);
        m_levelCodes.push_back(6);
    }
}

}  // namespace JexCrypt2Lib
