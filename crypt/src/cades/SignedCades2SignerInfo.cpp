// SignedCades2::SignerInfo: archive time-stamps v3, the baseline level,
// validation data from a store, the signer certificate among a store's
// items, and the ats-hash-index attributes of a TSA signer.
#include <algorithm>
#include <string>
#include <utility>

#include <openssl/cms.h>
#include <openssl/objects.h>

#include "crypt/src/CryptException.h"
#include "crypt/src/cades/SignedCades2.h"
#include "crypt/src/internal/CryptOsslPtr.h"

namespace JexCrypt2Lib {

namespace {

// Log channel of every signer of this class; each constructor opens it anew rather than copying a
// handle.
constexpr const wchar_t* kChannel = L"SignedCades2.SignerInfo";
// Level codes this class adds to the base's list.
constexpr std::int32_t kCodeXlValues = 2;
constexpr std::int32_t kCodeArchiveV2 = 3;
constexpr std::int32_t kCodeLongTerm = 6;
constexpr std::int32_t kCodeLongTermArchive = 7;

// A null list stays null. Each record is copied by value and null entries stay null, so a copy
// never shares records with its source.
std::unique_ptr<SignedCades2::SignerInfo::ArchiveVerificationList> CopyVerificationList(
    const SignedCades2::SignerInfo::ArchiveVerificationList* list)
{
    if (!list)
        return nullptr;
    auto copy = std::make_unique<SignedCades2::SignerInfo::ArchiveVerificationList>();
    copy->reserve(list->size());
    for (const auto& data : *list)
        copy->push_back(data ? std::make_unique<TimeStampVerificationData>(*data) : nullptr);
    return copy;
}

// True when the message holds at least one CRL or OCSP response; a null parent counts as none.
bool HasRevocationData(const SignedCms* parent)
{
    return parent && (!parent->GetCrls().empty() || !parent->GetOcspResponses().empty());
}

}  // namespace

SignedCades2::SignerInfo::SignerInfo(SignedCms* parent, CMS_SignerInfo* pSigner, X509* cert)
    : SignedCades::SignerInfo(parent, pSigner, cert), m_cades2Log(kChannel)
{
    // The base constructor has parsed the CAdES part already.
    m_archiveTimeStampsV3 = ParseArchiveTimeStampsV3();
    // ClassifyBaseline reads the archive list, so it must run after the list is parsed.
    ClassifyBaseline();
}

SignedCades2::SignerInfo::SignerInfo(const SignedCades::SignerInfo& parsed)
    : SignedCades::SignerInfo(parsed), m_cades2Log(kChannel)
{
    // Copies the parsed base signer, then derives the archive list and the level from its
    // CMS_SignerInfo, as the other constructor does.
    m_archiveTimeStampsV3 = ParseArchiveTimeStampsV3();
    ClassifyBaseline();
}

// Level, archive list and deep-copied records come from other; the log handle opens its own
// channel.
SignedCades2::SignerInfo::SignerInfo(const SignerInfo& other)
    : SignedCades::SignerInfo(other), m_baselineLevel(other.m_baselineLevel),
      m_archiveTimeStampsV3(other.m_archiveTimeStampsV3),
      m_archiveVerification(CopyVerificationList(other.m_archiveVerification.get())), m_cades2Log(kChannel)
{
}

SignedCades2::SignerInfo& SignedCades2::SignerInfo::operator=(const SignerInfo& other)
{
    if (this == &other)
        return *this;
    // The records are copied before any member changes, so a failing copy leaves this object as it
    // was; m_cades2Log keeps its own handle.
    auto verification = CopyVerificationList(other.m_archiveVerification.get());
    SignedCades::SignerInfo::operator=(other);
    m_baselineLevel = other.m_baselineLevel;
    m_archiveTimeStampsV3 = other.m_archiveTimeStampsV3;
    m_archiveVerification = std::move(verification);
    return *this;
}

SignedCades2::SignerInfo::~SignerInfo()
{
    m_cades2Log.Close();
}

void SignedCades2::SignerInfo::ParseSignerInfo(CMS_SignerInfo* pSigner, X509* cert)
{
    // Level and archive list are reset before the base parse, so a failing parse leaves no values
    // of the previous signer.
    m_baselineLevel = cptLevelNone;
    m_archiveTimeStampsV3.clear();
    SignedCades::SignerInfo::ParseSignerInfo(pSigner, cert);
    m_archiveTimeStampsV3 = ParseArchiveTimeStampsV3();
    ClassifyBaseline();
}

std::vector<TimeStampAttribute> SignedCades2::SignerInfo::ParseArchiveTimeStampsV3() const
{
    // With no_name = 1 only numeric OID text is accepted; a parse failure throws 101.
    ossl::Asn1ObjectPtr obj(OBJ_txt2obj(TimeStampAttribute::kOidArchiveTimeStampV3, 1));
    if (!obj) {
        m_cades2Log.WriteError(L"ParseArchiveTimeStampsV3: pAsn1Obj is null");
        ThrowCryptException(101, L"SignedCades2::SignerInfo::ParseArchiveTimeStampsV3 - pAsn1Obj = NULL");
    }
    std::vector<TimeStampAttribute> stamps;
    // The total count of unsigned attributes bounds the result; a negative count reserves nothing.
    stamps.reserve(m_pSigner ? static_cast<std::size_t>(std::max(0, CMS_unsigned_get_attr_count(m_pSigner))) : 0);
    // Each search starts after position i and yields -1 when no further match exists, so starting
    // at -1 scans from the first attribute; without a signer the list stays empty.
    for (int i = -1; m_pSigner && (i = CMS_unsigned_get_attr_by_OBJ(m_pSigner, obj.get(), i)) >= 0;)
        stamps.emplace_back(CMS_unsigned_get_attr(m_pSigner, i));
    return stamps;
}

void SignedCades2::SignerInfo::ClassifyBaseline()
{
    // Every CAdES form maps to the baseline level whose material it holds,
    // so that verifying at the signer's own level checks its time-stamps:
    // a signature time-stamp is B-T, validation values are B-LT.
    m_baselineLevel = cptLevelNone;
    // The checks raise the level in turn, and the last one that matches wins. Example: an EPES
    // signer with one signature time-stamp in a message holding a CRL goes B-B, then B-T, then
    // B-LT; any archive time-stamp v3 makes it B-LTA, with or without a signature time-stamp.
    if (m_form != cptCadesNone)
        m_baselineLevel = cptLevelBB;
    if (!m_timeStamps.empty())
        m_baselineLevel = cptLevelBT;
    // The XL and A forms count as B-LT even when the message holds no revocation data.
    if (!m_timeStamps.empty() && (HasRevocationData(m_parent) || m_form == cptCadesXL || m_form == cptCadesA))
        m_baselineLevel = cptLevelBLT;
    if (!m_archiveTimeStampsV3.empty()) {
        m_baselineLevel = cptLevelBLTA;
        m_levelCodes.push_back(kCodeLongTermArchive);
    }
}

void SignedCades2::SignerInfo::AddValidationData(const ValidationDataStore& store)
{
    m_cades2Log.WriteDebug(L"Adding validation data...");
    if (!m_parent) {
        m_cades2Log.WriteError(L"AddValidationData: Signer is not present.");
        ThrowCryptException(101, L"SignedCades2::SignerInfo - m_pParent = NULL");
    }
    std::vector<X509Certificate> certificates;
    // Only items that carry a value of their kind are copied.
    for (const ValidationDataPOEItem& item : store.GetItems(ValidationDataPOEItem::kCertificate))
        if (item.GetCertificate())
            certificates.push_back(*item.GetCertificate());
    std::vector<X509Crl> crls;
    for (const ValidationDataPOEItem& item : store.GetItems(ValidationDataPOEItem::kCrl))
        if (item.GetCrl())
            crls.push_back(*item.GetCrl());
    std::vector<JexOcsp2Lib::OcspResponse> responses;
    for (const ValidationDataPOEItem& item : store.GetItems(ValidationDataPOEItem::kOcspResponse))
        if (item.GetOcsp())
            responses.push_back(*item.GetOcsp());
    // The data goes into the message even for a signer without time-stamps; the early return below
    // only skips the level update.
    m_parent->AddCertificates(certificates);
    m_parent->AddCrls(crls);
    m_parent->AddOcspResponses(responses);

    if (m_timeStamps.empty())
        return;
    // The XL values code needs all four: certificate refs, revocation refs, certificate values and
    // revocation values.
    if (!m_certificateRefs.GetCertificateIdentifiers().empty() && !RevocationRefsEmpty() &&
        !m_certificateValues.GetCertificates().empty() && !RevocationValuesEmpty())
        m_levelCodes.push_back(kCodeXlValues);
    // The level only rises here. Example: a time-stamped signer without archive time-stamps, given
    // a store with one certificate and one CRL, becomes B-LT and records kCodeLongTerm.
    if (!m_parent->GetCertificates().empty() && HasRevocationData(m_parent)) {
        if (!m_archiveTimeStamps.empty())
            m_levelCodes.push_back(kCodeArchiveV2);
        if (!m_archiveTimeStampsV3.empty()) {
            m_baselineLevel = cptLevelBLTA;
            m_levelCodes.push_back(kCodeLongTermArchive);
        } else {
            m_baselineLevel = cptLevelBLT;
            m_levelCodes.push_back(kCodeLongTerm);
        }
    }
}

X509* SignedCades2::SignerInfo::FindSignerCertificate(CMS_SignerInfo* pSigner,
                                                      const std::vector<ValidationDataPOEItem>& certificates) const
{
    if (!pSigner) {
        m_cades2Log.WriteError(L"FindSignerCertificate: Signer is not present.");
        ThrowCryptException(138, L"");
    }
    // A certificate the signer already holds wins without the list being looked at.
    if (!m_signerCertificate.IsEmpty())
        return m_signerCertificate.GetX509();
    X509* found = nullptr;
    // Every item is checked: the last one CMS_SignerInfo_cert_cmp matches (result 0) is returned,
    // and any item without an X509 throws 102, wherever it stands in the list.
    for (const ValidationDataPOEItem& item : certificates) {
        const X509Certificate* cert = item.GetCertificate();
        if (!cert || !cert->GetX509()) {
            m_cades2Log.WriteError(L"FindSignerCertificate: cert.GetX509()=NULL");
            ThrowCryptException(102, L"verifier.GetSignerCertificates().GetX509()==NULL");
        }
        if (CMS_SignerInfo_cert_cmp(pSigner, cert->GetX509()) == 0)
            found = cert->GetX509();
    }
    return found;
}

X509_ATTRIBUTE* SignedCades2::SignerInfo::GetATSHashIndex(const std::string& oid) const
{
    if (!m_pSigner) {
        m_cades2Log.WriteError(L"GetATSHashIndex: m_pSigner is null");
        ThrowCryptException(101, L"SignedCades2::SignerInfo - m_pSigner = NULL");
    }
    ossl::Asn1ObjectPtr obj(OBJ_txt2obj(oid.c_str(), 1));
    if (!obj) {
        m_cades2Log.WriteError(L"GetATSHashIndex: pAsn1Obj is null");
        ThrowCryptException(101, L"GetATSHashIndex - pAsn1Obj = NULL");
    }
    const int first = CMS_unsigned_get_attr_by_OBJ(m_pSigner, obj.get(), -1);
    if (first < 0)
        return nullptr;
    // The second search starts after the first hit, so any further hit is a duplicate; it throws
    // 157 with the OID as the text.
    if (CMS_unsigned_get_attr_by_OBJ(m_pSigner, obj.get(), first) >= 0) {
        // The OID text is widened byte by byte for the log and the exception.
        const std::wstring wideOid(oid.begin(), oid.end());
        if (m_cades2Log.IsErrorEnabled())
            m_cades2Log.WriteErrorF(L"GetATSHashIndex: Unsigned attribute ats-hash-index (%ls) occurs more than once.",
                                    wideOid.c_str());
        ThrowCryptException(157, wideOid);
    }
    // Borrowed: it stays valid as long as the signer's attributes do.
    return CMS_unsigned_get_attr(m_pSigner, first);
}

X509_ATTRIBUTE* SignedCades2::SignerInfo::GetATSHashIndex() const
{
    return GetATSHashIndex(ATSHashIndexAttribute::kOid);
}

X509_ATTRIBUTE* SignedCades2::SignerInfo::GetATSHashIndexV2() const
{
    return GetATSHashIndex(ATSHashIndexV2Attribute::kOid);
}

X509_ATTRIBUTE* SignedCades2::SignerInfo::GetATSHashIndexV3() const
{
    return GetATSHashIndex(ATSHashIndexV3Attribute::kOid);
}

namespace {

// Shared by the three Parse methods: a null attribute logs the caller's line and throws 102;
// otherwise the index object is built from attr.
template <typename Index>
std::unique_ptr<Index> ParseIndex(X509_ATTRIBUTE* attr, const wchar_t* errorLine, const LoggerInterfaceHandle& log)
{
    if (!attr) {
        log.WriteError(errorLine);
        ThrowCryptException(102, L"SignedCades2::SignerInfo - pAttr = NULL");
    }
    return std::make_unique<Index>(attr);
}

}  // namespace

std::unique_ptr<ATSHashIndexAttribute> SignedCades2::SignerInfo::ParseATSHashIndex(X509_ATTRIBUTE* attr) const
{
    return ParseIndex<ATSHashIndexAttribute>(attr, L"ParseATSHashIndex: pAttr is null", m_cades2Log);
}

std::unique_ptr<ATSHashIndexV2Attribute> SignedCades2::SignerInfo::ParseATSHashIndexV2(X509_ATTRIBUTE* attr) const
{
    return ParseIndex<ATSHashIndexV2Attribute>(attr, L"ParseATSHashIndexV2: pAttr is null", m_cades2Log);
}

std::unique_ptr<ATSHashIndexV3Attribute> SignedCades2::SignerInfo::ParseATSHashIndexV3(X509_ATTRIBUTE* attr) const
{
    return ParseIndex<ATSHashIndexV3Attribute>(attr, L"ParseATSHashIndexV3: pAttr is null", m_cades2Log);
}

}  // namespace JexCrypt2Lib
