// SignedCades::SignerInfo upgrades: complete references (CAdES-C) and the
// certificate and revocation values (CAdES-X-L) for the signer's chain, and
// the same for the signers of its time-stamp tokens.
#include <algorithm>

#include "crypt/src/CryptException.h"
#include "crypt/src/CryptHash.h"
#include "crypt/src/CryptUtils.h"
#include "crypt/src/cades/SignedCades.h"
#include "crypt/src/x509/X509Chain.h"
#include "crypt/src/x509/X509ChainPolicy.h"
#include "jexstd/JexException.h"

namespace JexCrypt2Lib {

namespace {

// Adds CAdES validation data to a signer and to its time-stamp tokens. The signer's certificate
// chain is built at a chosen time: the caller's time, else the earliest time-stamp's time.
// Reference attributes are then added, and unless only references are wanted, the chain's
// certificates, CRLs and OCSP responses go into the owning message and into value attributes.
// Writing to the message reads it anew, so the signer is found again by its signature bytes and
// its form and level codes are put back. Time-stamp tokens go through their own AddValidationData
// after the TSA-margin check.
constexpr const char* kTimeFormat = "%d.%m.%Y %H:%M:%S";
// A TSA certificate must stay valid at least this long after the time it
// vouches for, or the validation data would be out of date at once.
constexpr double kTsaMarginSeconds = 86400.0;

// 187 unless the TSA certificate outlives t by the margin.
void CheckTsaMargin(const JexTsp2Lib::TspCertificate& tsaCert, std::int64_t t, const wchar_t* caller,
                    const LoggerInterfaceHandle& log)
{
    // The margin is NotAfter minus t in seconds. With NotAfter = t + 3600 the margin is 3600,
    // which is below 86400, so 187 is thrown. A margin of exactly 86400 passes.
    const double margin = static_cast<double>(tsaCert.GetNotAfter()) - static_cast<double>(t);
    if (margin < kTsaMarginSeconds) {
        log.WriteErrorF(
            L"%ls: Time difference (TsaCert.NotAfter:%ls - VerifyTime:%ls) is less than 24 hours before TSA "
            L"certificate expires",
            caller, TimeToString(tsaCert.GetNotAfter(), kTimeFormat, false).c_str(),
            TimeToString(t, kTimeFormat, false).c_str());
        ThrowCryptException(187, L"");
    }
}

// The SignerInfo of the message whose signature value is signature.
CMS_SignerInfo* FindBySignature(CMS_ContentInfo* cms, const std::vector<unsigned char>& signature)
{
    // A null message or a missing list yields nullptr. A SignerInfo matches only when its
    // signature value has the same length and the same bytes, and the first match is returned.
    STACK_OF(CMS_SignerInfo)* infos = cms ? CMS_get0_SignerInfos(cms) : nullptr;
    for (int i = 0; infos && i < sk_CMS_SignerInfo_num(infos); ++i) {
        CMS_SignerInfo* si = sk_CMS_SignerInfo_value(infos, i);
        const ASN1_OCTET_STRING* value = CMS_SignerInfo_get0_signature(si);
        if (value && static_cast<std::size_t>(value->length) == signature.size() &&
            std::equal(signature.begin(), signature.end(), value->data))
            return si;
    }
    return nullptr;
}

}  // namespace

// The stable sort puts earliest generation time first and keeps stamps with equal times in their
// present order.
void SignedCades::SignerInfo::SortTimeStamps()
{
    std::stable_sort(m_timeStamps.begin(), m_timeStamps.end(),
                     [](const TimeStampAttribute& a, const TimeStampAttribute& b) {
                         return TimeStampAttribute::CompareGenTime(&a, &b) < 0;
                     });
}

// Sorts m_timeStamps in place, so afterwards the first element is the earliest. The caller must
// make sure the list is not empty, because front() is read without a check.
std::int64_t SignedCades::SignerInfo::TimeOfEarliestTimeStamp(const wchar_t* caller)
{
    SortTimeStamps();
    const TimeStampAttribute& earliest = m_timeStamps.front();
    const std::int64_t t = earliest.GetTimeStamp().GetGenTime();
    const JexTsp2Lib::TspCertificate* tsaCert = earliest.GetTimeStamp().GetTsaCertificate();
    if (!tsaCert) {
        m_cadesLog.WriteErrorF(L"%ls: No TSA certificate in timestamp found!", caller);
        ThrowCryptException(114, L"SignedCades::SignerInfo - pTsaCert=NULL");
    }
    CheckTsaMargin(*tsaCert, t, caller, m_cadesLog);
    return t;
}

// Throws 137 when certificate or revocation values are already present.
void SignedCades::SignerInfo::AddValidationData(const X509ChainPolicy* chainPolicy, const std::int64_t* verifyTime,
                                                bool refsOnly)
{
    AddValidationDataCore(chainPolicy, verifyTime, refsOnly, false);
}

// Keeps any certificate or revocation values already present and adds only the missing ones.
void SignedCades::SignerInfo::AddMissingValidationData(const X509ChainPolicy* chainPolicy,
                                                       const std::int64_t* verifyTime, bool refsOnly)
{
    AddValidationDataCore(chainPolicy, verifyTime, refsOnly, true);
}

void SignedCades::SignerInfo::AddValidationDataCore(const X509ChainPolicy* chainPolicy, const std::int64_t* verifyTime,
                                                    bool refsOnly, bool keepPresentValues)
{
    m_cadesLog.WriteDebugF(L"Adding validation data... (RefsOnly=%ls)", refsOnly ? L"true" : L"false");
    if (!chainPolicy) {
        m_cadesLog.WriteError(L"AddValidationData: Bad parameter - pChainPolicy is null");
        ThrowCryptException(102, L"SignedCades::SignerInfo - pChainPolicy=NULL");
    }
    if (!m_pSigner || !m_parent) {
        m_cadesLog.WriteError(L"AddValidationData: Signer is not present.");
        ThrowCryptException(101, L"SignedCades::SignerInfo - m_pSigner = NULL");
    }
    // The checks below work on a copy, so the caller's policy keeps its own purpose and revocation
    // settings.
    X509ChainPolicy policy(*chainPolicy);
    policy.SetPurpose(0);

    std::int64_t t = 0;
    bool sorted = false;
    // A nonzero caller time wins. Otherwise the earliest time-stamp's time is used, which also
    // checks that stamp's TSA margin. Otherwise t stays 0 and no revocation-time settings are
    // applied. The sorted flag records that the stamp list was reordered.
    if (verifyTime && *verifyTime != 0) {
        t = *verifyTime;
    } else if (!m_timeStamps.empty()) {
        t = TimeOfEarliestTimeStamp(L"AddValidationData");
        sorted = true;
    }
    if (t != 0) {
        // Revocation data must have been issued after the time it vouches for.
        policy.SetCheckRevocationThisUpdate(true);
        CautionPeriod oneSecond;
        oneSecond.Seconds = 1;
        policy.SetDefaultCautionPeriod(oneSecond);
    }

    X509Chain chain(&policy);
    // The values are taken in full here. The message receives every certificate, while the
    // reference and value attributes below get the list without its first entry.
    chain.Build(m_signerCertificate, &t);
    std::vector<X509Certificate> certificates = chain.GetCertificates();
    const std::vector<X509Crl> crls = chain.GetCrls();
    const std::vector<JexOcsp2Lib::OcspResponse> responses = chain.GetOcspResponses();

    if (!refsOnly) {
        // Adding OCSP responses reads the owner's message anew, and this
        // signer with it; its form and level codes are this upgrade's own.
        const std::int32_t form = m_form;
        // Saved before the message is read anew, so that this upgrade's form and level codes
        // survive ParseSignerInfo.
        const std::vector<std::int32_t> levelCodes = m_levelCodes;
        m_parent->AddCertificates(certificates);
        m_parent->AddCrls(crls);
        m_parent->AddOcspResponses(responses);
        // A signer outside the owner's list (a copy) is pointed at its
        // SignerInfo in the message read anew.
        CMS_SignerInfo* current = FindBySignature(m_parent->GetCms(), m_signature);
        if (!current) {
            m_cadesLog.WriteError(L"AddValidationData: Signer is not present.");
            ThrowCryptException(101, L"SignedCades::SignerInfo - m_pSigner = NULL");
        }
        // The signer is parsed again only when the matched SignerInfo is not the one already held.
        if (current != m_pSigner)
            ParseSignerInfo(current, m_signerCertificate.GetX509());
        m_form = form;
        m_levelCodes = levelCodes;
        // Sorted again so that the time stamps keep the order TimeOfEarliestTimeStamp gave them.
        if (sorted)
            SortTimeStamps();
    }

    // An empty chain throws OutOfBounds. Otherwise the chain's first certificate is dropped from
    // the references and values.
    if (certificates.empty())
        throw jexstd::StdLibException(jexstd::StdLibException::OutOfBounds);
    certificates.erase(certificates.begin());
    // The references are hashed with the signer's digest algorithm.
    const int hash = CryptHash::FromNid(m_nHashAlgorithm);

    // Existing reference attributes are left as they are in both modes and raise no error.
    if (!HasUnsignedAttribute(CertificateRefsAttribute::kOid)) {
        AddUnsignedAttribute(CertificateRefsAttribute(certificates, hash));
        m_certificateRefs = ParseCertificateRefs(GetCertificateRefsAttr());
    }
    if (!HasUnsignedAttribute(RevocationRefsAttribute::kOid)) {
        AddUnsignedAttribute(RevocationRefsAttribute(crls, responses, hash));
        m_revocationRefs = ParseRevocationRefs(GetRevocationRefsAttr());
    }
    if (!refsOnly) {
        if (HasUnsignedAttribute(CertificateValuesAttribute::kOid)) {
            if (!keepPresentValues) {
                m_cadesLog.WriteError(L"AddValidationData: Unsigned attribute certificate values already exists");
                ThrowCryptException(137, L"");
            }
        } else {
            AddUnsignedAttribute(CertificateValuesAttribute(certificates));
            m_certificateValues = ParseCertificateValues(GetCertificateValuesAttr());
        }
        if (HasUnsignedAttribute(RevocationValuesAttribute::kOid)) {
            if (!keepPresentValues) {
                m_cadesLog.WriteError(L"AddValidationData: Unsigned attribute revocation values already exists");
                ThrowCryptException(137, L"");
            }
        } else {
            AddUnsignedAttribute(RevocationValuesAttribute(crls, responses));
            m_revocationValues = ParseRevocationValues(GetRevocationValuesAttr());
        }
    }

    // A signer without time stamps keeps its form and level codes unchanged.
    if (m_timeStamps.empty())
        return;
    // The form changes only when both kinds of reference are present. It becomes cptCadesC while
    // certificate or revocation values are missing, and cptCadesXL once both are present.
    if (!m_certificateRefs.GetCertificateIdentifiers().empty() && !RevocationRefsEmpty())
        m_form = (m_certificateValues.GetCertificates().empty() || RevocationValuesEmpty()) ? cptCadesC : cptCadesXL;
    if (!m_parent->GetCertificates().empty() &&
        (!m_parent->GetCrls().empty() || !m_parent->GetOcspResponses().empty())) {
        // Two codes are appended when the message holds certificates and some revocation data. The
        // first is 2 without archive time stamps and 3 with them, and the second is 6.
        m_levelCodes.push_back(m_archiveTimeStamps.empty() ? 2 : 3);
        m_levelCodes.push_back(6);
    }
}

void SignedCades::SignerInfo::AddValidationDataToTimeStamps(std::vector<TimeStampAttribute>& timeStamps,
                                                            const X509ChainPolicy* chainPolicy, bool refsOnly)
{
    // The loop stops at the first stamp that lacks a TSA certificate or fails its margin. Stamps
    // handled before that one keep the data already added to them.
    for (TimeStampAttribute& stamp : timeStamps) {
        const std::int64_t genTime = stamp.GetTimeStamp().GetGenTime();
        const JexTsp2Lib::TspCertificate* tsaCert = stamp.GetTimeStamp().GetTsaCertificate();
        if (!tsaCert) {
            m_cadesLog.WriteError(L"AddValidationDataToTimeStamps: No TSA certificate in timestamp found!");
            ThrowCryptException(114, L"SignedCades::SignerInfo - pTsaCert=NULL");
        }
        CheckTsaMargin(*tsaCert, genTime, L"AddValidationDataToTimeStamps", m_cadesLog);
        // A zero generation time passes nullptr, so the token chooses its own verification time.
        stamp.AddValidationData(chainPolicy, genTime != 0 ? &genTime : nullptr, refsOnly);
    }
}

}  // namespace JexCrypt2Lib
