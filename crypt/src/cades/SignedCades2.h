// CAdES signed data that knows archive time-stamps v3 and the baseline
// levels of ETSI EN 319 122-1 (B-B, B-T, B-LT, B-LTA): its own signer list
// with each signer's level and archive time-stamps, validation data added
// from a ValidationDataStore, and the level-aware verification that records
// proof of existence (POE) in such a store.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <openssl/cms.h>
#include <openssl/x509.h>

#include "crypt/src/LoggerInterfaceHandle.h"
#include "crypt/src/cades/ATSHashIndexAttribute.h"
#include "crypt/src/cades/SignedCades.h"
#include "crypt/src/cades/TimeStampAttribute.h"
#include "crypt/src/cades/VerificationData.h"
#include "crypt/src/x509/ValidationDataStore.h"

namespace JexCrypt2Lib {

class ExceptionHolder;
class X509ChainPolicy;
class X509MemoryStore;

class SignedCades2 : public SignedCades {
public:
    // Baseline level of a signer.
    enum BaselineLevel : std::int32_t {
        cptLevelNone = 0,
        cptLevelBB = 1,
        cptLevelBT = 2,
        cptLevelBLT = 3,
        cptLevelBLTA = 4,
    };

    // Build-mode flags of the chain policy the verification reads: where a
    // missing signer certificate is looked for and which store is used.
    static constexpr std::uint32_t kBuildSignerCertificates = 1;  // the verifier's signer certificates
    static constexpr std::uint32_t kBuildMessageIntoStore = 2;    // the store; the message's data goes in
    static constexpr std::uint32_t kBuildCallerStore = 4;         // the store, and the caller's store is used

    class SignerInfo : public SignedCades::SignerInfo {
    public:
        // One verification record per archive time-stamp, in their order.
        using ArchiveVerificationList = std::vector<std::unique_ptr<TimeStampVerificationData>>;

        // Parses pSigner as a CAdES signer, then its archive time-stamps v3
        // and its baseline level. parent is the message that holds it.
        SignerInfo(SignedCms* parent, CMS_SignerInfo* pSigner, X509* cert);
        // The same, over a CAdES signer of the same message already parsed:
        // its parse and its decoded time-stamps are shared.
        explicit SignerInfo(const SignedCades::SignerInfo& parsed);
        // Base copy, level and archive list; the verification records are
        // deep-copied.
        SignerInfo(const SignerInfo& other);
        SignerInfo& operator=(const SignerInfo& other);
        ~SignerInfo() override;

        void ParseSignerInfo(CMS_SignerInfo* pSigner, X509* cert) override;

        // The store's certificates, CRLs and OCSP responses go into the
        // parent message; a time-stamped signer climbs to B-LT (or B-LTA
        // when it has archive time-stamps v3) when the message then holds
        // certificates and revocation data.
        using SignedCades::SignerInfo::AddValidationData;
        virtual void AddValidationData(const ValidationDataStore& store);

        // Verification up to level (0: the signer's own baseline level)
        // over the parent's content or a given content digest. POE times go
        // into store (null: a store of this verification only). Archive
        // time-stamp failures never fail the signer: read them from
        // GetArchiveTimeStampVerificationData() or ArchiveTimeStampsFailed().
        void Verify(const VerifierCades& verifier, ValidationDataStore* store, int level);
        void VerifyDigest(const std::vector<unsigned char>& digest, const VerifierCades& verifier,
                          ValidationDataStore* store, int level);
        // Signature time-stamps from the newest; the signer fails unless the
        // newest verifies.
        void VerifySignatureTimeStamps(std::vector<TimeStampAttribute>& attrs, const VerifierCades& verifier,
                                       ValidationDataStore* store, const X509Certificate* certificate);
        // Archive time-stamps sorted oldest first and checked from the
        // newest, each at its POE time, so that a newer one vouches for the
        // older ones (and their TSAs) it covers; each failure is recorded in
        // its verification record, the i-th for the i-th oldest.
        void VerifyArchiveTimeStamps(std::vector<TimeStampAttribute>& attrs, const VerifierCades& verifier,
                                     ValidationDataStore* store, const std::vector<unsigned char>& digest,
                                     const X509Certificate* certificate);
        using SignedCms::SignerInfo::VerifySignatureTimeStamp;
        virtual void VerifySignatureTimeStamp(TimeStampVerificationData* data, const VerifierCades& verifier,
                                              ValidationDataStore* store,
                                              const std::vector<unsigned char>& signatureValue);
        virtual void VerifyArchiveTimeStamp(TimeStampVerificationData* data, const VerifierCades& verifier,
                                            ValidationDataStore* store, const std::vector<unsigned char>& digest,
                                            const X509Certificate* certificate);

        // The signer's certificate: the one it holds, else the last of the
        // store's certificate items that pSigner names; null when none.
        // 138 without pSigner, 102 for an item without a certificate.
        using SignedCms::SignerInfo::FindSignerCertificate;
        X509* FindSignerCertificate(CMS_SignerInfo* pSigner,
                                    const std::vector<ValidationDataPOEItem>& certificates) const;

        // The one unsigned attribute of the OID (borrowed); null when there
        // is none, 157 when it occurs more than once, 101 without a signer.
        X509_ATTRIBUTE* GetATSHashIndex(const std::string& oid) const;
        X509_ATTRIBUTE* GetATSHashIndex() const;    // version 1
        X509_ATTRIBUTE* GetATSHashIndexV2() const;  // version 2
        X509_ATTRIBUTE* GetATSHashIndexV3() const;  // version 3
        // The index object of attr; null attr: 102.
        std::unique_ptr<ATSHashIndexAttribute> ParseATSHashIndex(X509_ATTRIBUTE* attr) const;
        std::unique_ptr<ATSHashIndexV2Attribute> ParseATSHashIndexV2(X509_ATTRIBUTE* attr) const;
        std::unique_ptr<ATSHashIndexV3Attribute> ParseATSHashIndexV3(X509_ATTRIBUTE* attr) const;

        std::int32_t GetBaselineLevel() const { return m_baselineLevel; }
        const std::vector<TimeStampAttribute>& GetArchiveTimeStamps() const { return m_archiveTimeStampsV3; }
        std::vector<TimeStampAttribute>& GetArchiveTimeStampList() { return m_archiveTimeStampsV3; }
        // Borrowed; null until a verification of level 4 made them. Each
        // record holds its token, time, TSA chain and, after a failure, the
        // failure (GetVerificationError).
        const ArchiveVerificationList* GetArchiveTimeStampVerificationData() const
        {
            return m_archiveVerification.get();
        }
        // True when the last verification recorded a failure for at least
        // one archive time-stamp.
        bool ArchiveTimeStampsFailed() const
        {
            if (!m_archiveVerification)
                return false;
            for (const auto& data : *m_archiveVerification)
                if (data && data->GetVerificationError())
                    return true;
            return false;
        }

    protected:
        // Every archive time-stamp v3 of the signer, in attribute order.
        std::vector<TimeStampAttribute> ParseArchiveTimeStampsV3() const;
        // The baseline level from the form, the time-stamps and the
        // parent's revocation data.
        void ClassifyBaseline();

        // Steps of the verification, in their order.
        // The start line of the log and the checks of options and signer.
        void CheckVerifyPreconditions(const VerifierCades& verifier, std::int64_t verifyTime) const;
        // Drops what the last verification left and makes the records this
        // one fills; level 0 becomes the signer's own. The level to verify to.
        int ResetVerificationRecords(int level);
        // The certificate to verify (139 when none), made the signer's.
        X509* TakeCertificateToVerify(const VerifierCades& verifier, ValidationDataStore* store,
                                      std::uint32_t buildFlags);
        // The store that collects the POE times: the caller's when the build
        // flags say so, else ownStore made for this verification.
        static ValidationDataStore* PoeStoreOf(ValidationDataStore* store, std::uint32_t buildFlags,
                                               std::unique_ptr<ValidationDataStore>& ownStore);
        // The signed part, then archive and signature time-stamps; the
        // first failure is held and ends the block.
        void VerifySignedPartAndTimeStamps(ExceptionHolder& held, const VerifierCades& verifier,
                                           const std::vector<unsigned char>& digest, const X509Certificate& certificate,
                                           int level, bool isTimeStampToken, ValidationDataStore* poeStore,
                                           X509MemoryStore& policyTrustStore, X509ChainPolicy& chainPolicy);
        // The chain at the signature's POE time, then the applied policy; a
        // held failure goes before a failure here.
        void VerifyChainAndPolicy(const ExceptionHolder& held, const VerifierCades& verifier, std::int64_t verifyTime,
                                  bool isTimeStampToken, ValidationDataStore& poeStore, X509ChainPolicy& chainPolicy);
        X509* FindCertificateToVerify(const VerifierCades& verifier, ValidationDataStore* store,
                                      std::uint32_t buildFlags);
        void SeedStore(ValidationDataStore& store, const X509Certificate& certificate, int level,
                       std::int64_t verifyTime, std::uint32_t buildFlags);
        void BuildChain(const VerifierCades& verifier, ValidationDataStore& store, X509ChainPolicy& chainPolicy);
        // The index of an archive time-stamp's TSA signer: version 1, else
        // 2, else 3; null when it has none.
        std::unique_ptr<ATSHashIndexAttributeBase> FindATSHashIndex() const;
        // The message an archive time-stamp v3 covers.
        std::vector<unsigned char> BuildArchiveTimeStampMessage(const std::vector<unsigned char>& digest,
                                                                int imprintHash,
                                                                const ATSHashIndexAttributeBase& index) const;

        std::int32_t m_baselineLevel = cptLevelNone;
        std::vector<TimeStampAttribute> m_archiveTimeStampsV3;
        std::unique_ptr<ArchiveVerificationList> m_archiveVerification;
        LoggerInterfaceHandle m_cades2Log;
    };

    SignedCades2();
    SignedCades2(const SignedCades2&) = delete;
    SignedCades2& operator=(const SignedCades2&) = delete;
    ~SignedCades2() override;

    unsigned GetSignerCount() const override;
    // Null when index is not below GetSignerCount().
    const SignerInfo* GetSigner(unsigned index) const override;
    SignerInfo* GetSigner(unsigned index) override;
    void Clear(bool clearContent) override;
    // The SignedCades lists, then one SignedCades2 signer per SignerInfo.
    void ParseCms(CMS_ContentInfo* pCms) override;

    // Every signer in order up to level (0: each signer's own); the first
    // failure ends it. store (may be null) collects the POE times. 115 no
    // message, 138 no signer.
    virtual void Verify(const VerifierCades& verifier, ValidationDataStore* store, int level);
    void Verify(const VerifierCades& verifier, int level) override;
    virtual void VerifyDigest(const std::vector<unsigned char>& digest, const VerifierCades& verifier,
                              ValidationDataStore* store, int level);
    void VerifyDigest(const VerifierCades& verifier, const std::vector<unsigned char>& digest, int level) override;

    // Decode for a message already read from der (owned from here on):
    // as Decode(der) would leave it, without reading der again.
    void DecodeRead(const std::vector<unsigned char>& der, CMS_ContentInfo* cms);

    // SignedCades::AddSignerCades without the form: the policy attribute is
    // added when the signer carries a policy.
    CMS_SignerInfo* AddSignerCades(CMS_ContentInfo* cms, const SignerCades& signer, int form, unsigned flags) override;
    // Replaces the stored signer of the same SignerInfo by signer.
    using SignedCades::UpdateSignerCades;
    virtual SignerInfo& UpdateSignerCades(const SignerInfo& signer);

private:
    // The CAdES signer of the base list parsed from si; null when none.
    const SignedCades::SignerInfo* ParsedCadesSigner(const CMS_SignerInfo* si) const;

    LoggerInterfaceHandle m_cades2Log;
    std::unique_ptr<std::vector<SignerInfo>> m_pvSigners2;
};

}  // namespace JexCrypt2Lib
