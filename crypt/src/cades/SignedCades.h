// CAdES signed data: a SignedCms decoded and encoded with the unsigned
// attributes of every signer kept in their stored order, a CAdES view of
// each SignerInfo (its attributes, its CAdES form, its verification and its
// upgrade with validation data), and signers added with the CAdES signed
// attributes.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <openssl/cms.h>
#include <openssl/x509.h>

#include "crypt/src/LoggerInterfaceHandle.h"
#include "crypt/src/cades/SignaturePolicy.h"
#include "crypt/src/cades/SignedAttributes.h"
#include "crypt/src/cades/TimeStampAttribute.h"
#include "crypt/src/cades/ValidationDataAttributes.h"
#include "crypt/src/cades/VerificationData.h"
#include "crypt/src/cms/SignedCms.h"
#include "crypt/src/cms/SignerCms.h"

namespace JexCrypt2Lib {

class ExceptionHolder;
class X509ChainPolicy;
class X509MemoryStore;

// A CMS signer description with what CAdES signs besides: a signature
// policy (not owned, may be null) and a mime type (may be empty).
class SignerCades : public SignerCms {
public:
    SignerCades() = default;
    explicit SignerCades(const SignerCms& signer) : SignerCms(signer) { }
    SignerCades(const SignerCades&) = default;
    SignerCades& operator=(const SignerCades&) = default;
    ~SignerCades() override = default;

    void Clear() override
    {
        SignerCms::Clear();
        m_policy = nullptr;
        m_mimeType.clear();
    }

    const SignaturePolicy* GetSignaturePolicy() const { return m_policy; }
    void SetSignaturePolicy(const SignaturePolicy* policy) { m_policy = policy; }
    const std::wstring& GetMimeType() const { return m_mimeType; }
    void SetMimeType(const std::wstring& mimeType) { m_mimeType = mimeType; }

private:
    const SignaturePolicy* m_policy = nullptr;
    std::wstring m_mimeType;
};

class SignedCades : public SignedCms {
public:
    // CAdES forms, in the order a signer climbs them.
    enum CadesForm : std::int32_t {
        cptCadesNone = 0,
        cptCadesBes = 1,
        cptCadesEpes = 2,
        cptCadesT = 3,
        cptCadesC = 4,
        cptCadesXL = 5,
        cptCadesA = 6,
    };

    class SignerInfo : public SignedCms::SignerInfo {
    public:
        // Parses pSigner; owner is the signed data that holds it.
        SignerInfo(SignedCms* owner, CMS_SignerInfo* pSigner, X509* cert);
        SignerInfo(const SignerInfo& other);
        SignerInfo& operator=(const SignerInfo& other);
        ~SignerInfo() override;

        // Reads the CAdES attributes and classifies the signer.
        void ParseSignerInfo(CMS_SignerInfo* pSigner, X509* cert) override;

        // Adds certificate and revocation references (CAdES-C) and, unless
        // refsOnly, the values themselves (CAdES-X-L) for the signer's chain
        // at verifyTime (null or 0: the earliest signature time-stamp, else
        // now). The values also go into the owner message.
        virtual void AddValidationData(const X509ChainPolicy* chainPolicy, const std::int64_t* verifyTime,
                                       bool refsOnly);
        // The same for the signer of each time-stamp token of the list, each
        // at its own generation time.
        virtual void AddValidationDataToTimeStamps(std::vector<TimeStampAttribute>& timeStamps,
                                                   const X509ChainPolicy* chainPolicy, bool refsOnly);
        // AddValidationData that leaves a values attribute already present
        // as it is and adds only the missing one: a time-stamp's signer
        // carrying one of the two is completed, not refused.
        void AddMissingValidationData(const X509ChainPolicy* chainPolicy, const std::int64_t* verifyTime,
                                      bool refsOnly);

        // The attribute inside the signer (borrowed). No signer 101; the
        // count of the type 0 or above 1 gives the code of its table.
        X509_ATTRIBUTE* GetSigningCertAttr() const;
        X509_ATTRIBUTE* GetSignaturePolicyAttr() const;
        X509_ATTRIBUTE* GetMimeTypeAttr() const;
        X509_ATTRIBUTE* GetCertificateRefsAttr() const;
        X509_ATTRIBUTE* GetRevocationRefsAttr() const;
        X509_ATTRIBUTE* GetCertificateValuesAttr() const;
        X509_ATTRIBUTE* GetRevocationValuesAttr() const;
        // Reads every content-hints attribute, in order, into the list.
        void GetContentHintAttr();

        // The attribute object of attr; null: 102.
        SigningCertificateAttribute ParseSigningCertificate(X509_ATTRIBUTE* attr) const;
        SignaturePolicyAttribute ParseSignaturePolicy(X509_ATTRIBUTE* attr) const;
        MimeTypeAttribute ParseMimeType(X509_ATTRIBUTE* attr) const;
        ContentHintAttribute ParseContentHint(int index) const;
        CertificateRefsAttribute ParseCertificateRefs(X509_ATTRIBUTE* attr) const;
        RevocationRefsAttribute ParseRevocationRefs(X509_ATTRIBUTE* attr) const;
        CertificateValuesAttribute ParseCertificateValues(X509_ATTRIBUTE* attr) const;
        RevocationValuesAttribute ParseRevocationValues(X509_ATTRIBUTE* attr) const;
        // Every archive time-stamp version 2, in order.
        std::vector<TimeStampAttribute> ParseArchiveTimeStampsV2() const;

        // Verifies the signer up to the CAdES form level (0: its own form)
        // over the owner's content, or over the given content digest. The
        // first failure of the signature checks is held until the
        // certificate and policy checks have run.
        void Verify(const VerifierCades& verifier, int level);
        void VerifyDigest(const VerifierCades& verifier, const std::vector<unsigned char>& digest, int level);
        // The ESS signing-certificate attribute must name certificate.
        void VerifySigningCert(const SigningCertificateAttribute& attribute, const X509Certificate* certificate) const;
        // The policy the signer's policy attribute names: the verifier's
        // own, else its provider's. Its chain settings go into chainPolicy,
        // and its trust point into trustStore; the caller hands a copy made
        // for this one verification, so that a signature never changes the
        // verifier's own chain policy. Borrowed.
        const SignaturePolicy* LoadSignaturePolicy(const VerifierCades& verifier, X509MemoryStore& trustStore,
                                                   X509ChainPolicy& chainPolicy);

        SignedCms* GetOwner() const { return m_parent; }
        std::int32_t GetCadesForm() const { return m_form; }
        const std::vector<std::int32_t>& GetLevelCodes() const { return m_levelCodes; }
        bool HasSignaturePolicy() const { return m_hasPolicy; }
        // Borrowed; null unless the last verification applied a policy.
        const SignaturePolicy* GetLoadedSignaturePolicy() const { return m_loadedPolicy; }
        const SigningCertificateAttribute& GetSigningCertificate() const { return m_signingCertificate; }
        const SignaturePolicyAttribute& GetSignaturePolicy() const { return m_signaturePolicy; }
        const MimeTypeAttribute& GetMimeType() const { return m_mimeType; }
        const std::vector<ContentHintAttribute>& GetContentHints() const { return m_contentHints; }
        const CertificateRefsAttribute& GetCertificateRefs() const { return m_certificateRefs; }
        const RevocationRefsAttribute& GetRevocationRefs() const { return m_revocationRefs; }
        const CertificateValuesAttribute& GetCertificateValues() const { return m_certificateValues; }
        const RevocationValuesAttribute& GetRevocationValues() const { return m_revocationValues; }
        const std::vector<TimeStampAttribute>& GetArchiveTimeStampsV2() const { return m_archiveTimeStamps; }
        std::vector<TimeStampAttribute>& GetSignatureTimeStampList() { return m_timeStamps; }
        // Drops the tie to the OpenSSL SignerInfo: every later operation
        // finds no signer.
        void Detach() { m_pSigner = nullptr; }

    protected:
        X509_ATTRIBUTE* UniqueAttribute(const char* oid, bool isSigned, const char* getter, int codeNone,
                                        const wchar_t* textNone, int codeMany, const wchar_t* textMany) const;
        void Classify();
        bool RevocationRefsEmpty() const;
        bool RevocationValuesEmpty() const;
        void AddValidationDataCore(const X509ChainPolicy* chainPolicy, const std::int64_t* verifyTime, bool refsOnly,
                                   bool keepPresentValues);
        void SortTimeStamps();
        // The digest of the message's content Verify hands on to
        // VerifyDigest, after the checks of signer and content (138, 121),
        // logged to log.
        std::vector<unsigned char> DigestContentToVerify(const LoggerInterfaceHandle& log) const;
        // The checks of the signed part every CAdES signer makes in order,
        // each setting its verification flag: signature (1), content type
        // (4), signing certificate (0x10); then the signer's policy is loaded
        // when it is to be verified. false when a step failed: held keeps the
        // first failure and the later steps are not run.
        bool VerifySignedPart(ExceptionHolder& held, const VerifierCades& verifier,
                              const std::vector<unsigned char>& digest, const X509Certificate& certificate,
                              bool isTimeStampToken, X509MemoryStore& policyTrustStore, X509ChainPolicy& chainPolicy);
        // The policy's checks of the signer at verifyTime, after its chain.
        void VerifyAgainstPolicy(const SignaturePolicy& policy, const VerifierCades& verifier, std::int64_t verifyTime);
        // The policy the verifier names for the signer's policy OID.
        const SignaturePolicy* FindSignaturePolicy(const VerifierCades& verifier) const;
        // The verification time the earliest signature time-stamp gives,
        // with the 24-hour rule for its TSA certificate.
        std::int64_t TimeOfEarliestTimeStamp(const wchar_t* caller);

        std::int32_t m_form = cptCadesNone;
        std::vector<std::int32_t> m_levelCodes;
        bool m_hasPolicy = false;
        const SignaturePolicy* m_loadedPolicy = nullptr;
        SigningCertificateAttribute m_signingCertificate;
        SignaturePolicyAttribute m_signaturePolicy;
        MimeTypeAttribute m_mimeType;
        std::vector<ContentHintAttribute> m_contentHints;
        CertificateRefsAttribute m_certificateRefs;
        RevocationRefsAttribute m_revocationRefs;
        CertificateValuesAttribute m_certificateValues;
        RevocationValuesAttribute m_revocationValues;
        std::vector<TimeStampAttribute> m_archiveTimeStamps;
        LoggerInterfaceHandle m_cadesLog;
    };

    SignedCades();
    SignedCades(const SignedCades&) = delete;
    SignedCades& operator=(const SignedCades&) = delete;
    ~SignedCades() override;

    // Reads a BER or DER message; the content set before stays for a
    // detached signature. 102 empty, 114 not decodable.
    void Decode(const std::vector<unsigned char>& msg) override;
    void Decode(const unsigned char* pMsg, int nSize) override;
    // DER with every signer's unsigned attributes in stored order; empty
    // when no message is held. 108.
    std::vector<unsigned char> Encode() override;
    unsigned GetSignerCount() const override;
    // Null when index is not below GetSignerCount().
    const SignerInfo* GetSigner(unsigned index) const override;
    SignerInfo* GetSigner(unsigned index) override;
    void Clear(bool clearContent) override;
    // The base lists, then one CAdES signer per SignerInfo.
    void ParseCms(CMS_ContentInfo* pCms) override;

    // Every signer in order; the first failure ends it.
    virtual void Verify(const VerifierCades& verifier, int level);
    virtual void VerifyDigest(const VerifierCades& verifier, const std::vector<unsigned char>& digest, int level);
    // Adds a signer to a message being built (CMS_PARTIAL) with the
    // signing-certificate, policy (form 2, or any form but 1 when the
    // signer has one) and mime-type attributes. form 1 BES, 2 EPES.
    virtual CMS_SignerInfo* AddSignerCades(CMS_ContentInfo* cms, const SignerCades& signer, int form, unsigned flags);
    // Replaces the stored signer of the same SignerInfo by signer.
    virtual SignerInfo& UpdateSignerCades(const SignerInfo& signer);

protected:
    // Its CAdES signers are built by its ParseCms and read directly: a
    // message signed through the base is read at once.
    bool ReadsSignedOnDemand() const override { return false; }
    // The certificate the SignerInfo carries, else the first of certs its
    // identifier names; null when none. 101 for a null element.
    static X509* MessageSignerCertificate(CMS_SignerInfo* si, STACK_OF(X509) * certs);

private:
    void BuildCadesSigners(CMS_ContentInfo* pCms);
    // Assigns the fresh signers to the held ones of the same signature
    // value; false when they do not pair off.
    bool RebindCadesSigners(const std::vector<SignerInfo>& fresh);
    // Before verifying: 115 when no message is held, 138 when it has no
    // signer; the lines logged name the caller.
    void RequireSignersToVerify(const wchar_t* noCmsLine, const wchar_t* noSignerLine) const;

    LoggerInterfaceHandle m_cadesLog;
    std::unique_ptr<std::vector<SignerInfo>> m_pvCadesSigners;
};

}  // namespace JexCrypt2Lib
