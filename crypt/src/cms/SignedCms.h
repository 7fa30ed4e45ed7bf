// A CMS SignedData message (RFC 5652) over OpenSSL's CMS structures: signed
// here for one signer, or decoded, then read as plain lists (certificates,
// CRLs, OCSP responses, attribute certificates, signers) and encoded.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <openssl/cms.h>
#include <openssl/x509.h>

#include "crypt/src/LoggerInterfaceHandle.h"
#include "crypt/src/cades/TimeStampAttribute.h"
#include "crypt/src/cades/VerificationData.h"
#include "crypt/src/cms/SignerCms.h"
#include "crypt/src/x509/X509Certificate.h"
#include "crypt/src/x509/X509Crl.h"
#include "ocsp/src/OcspResponse.h"

namespace JexTsp2Lib {
class TspClient;
}

namespace JexCrypt2Lib {

class X509ChainPolicy;
namespace cmsasn1 {
struct SignedDataView;
}

class SignedCms {
public:
    // The parsed, readable form of one SignerInfo of the message.
    class SignerInfo {
    public:
        // Parses pSigner; cert, when given, is the signer's certificate.
        SignerInfo(SignedCms* parent, CMS_SignerInfo* pSigner, X509* cert);
        // Parent and OpenSSL SignerInfo are shared, everything else copied.
        SignerInfo(const SignerInfo& other);
        SignerInfo& operator=(const SignerInfo& other);
        virtual ~SignerInfo();

        virtual void ParseSignerInfo(CMS_SignerInfo* pSigner, X509* cert);
        // Verifies cert (option 2: its chain under policy; any other option:
        // against an issuer, of which there is none here) at *verifyTime, 0
        // or null meaning now. The time and the chain built, also a partial
        // one after a failure, go into the certificate verification data.
        virtual void VerifySignerCertificate(X509* cert, int verifyOption, const std::int64_t* verifyTime,
                                             X509ChainPolicy* policy);
        // Verifies attr's token against data under options; the time-stamp
        // verification data is made anew (options' time, the token, the TSA
        // chain). genTime, when given, receives the token's generation time.
        virtual void VerifyTimeStamp(const TimeStampAttribute& attr, const std::vector<unsigned char>& data,
                                     const VerifierCms& options, std::int64_t* genTime);
        // Verifies data's token against the signature value, at data's time
        // when it holds one, else at the options' time; data receives the
        // TSA chain (also after a failure).
        virtual void VerifySignatureTimeStamp(TimeStampVerificationData* data,
                                              const std::vector<unsigned char>& signature, const VerifierCms& options);

        // The signer's certificate: the parsed one, else the last of certs
        // whose identifier matches pSigner's; null when none. 138 without
        // pSigner.
        X509* FindSignerCertificate(CMS_SignerInfo* pSigner, const std::vector<X509Certificate>* certs) const;
        // digest: the content digest the caller computed. The signature over
        // the signed attributes (when there are any, 140), then VerifyContent.
        void VerifySignature(CMS_SignerInfo* pSigner, const unsigned char* digest, std::size_t length) const;
        void VerifySignature(CMS_SignerInfo* pSigner, const std::vector<unsigned char>& digest) const
        {
            VerifySignature(pSigner, digest.data(), digest.size());
        }
        // With signed attributes: the messageDigest attribute equals digest
        // (114 unreadable, 136 different); without: the signature value is a
        // signature over digest (122), RSASSA-PSS with its own parameters.
        void VerifyContent(CMS_SignerInfo* pSigner, const unsigned char* digest, std::size_t length) const;
        // The signer's contentType attribute equals the message's content
        // type: 141 when the signer has none, 143 when it differs.
        void VerifyContentType(const std::string& contentType) const;
        // Sorts attrs by generation time and tries them from the newest; the
        // first that verifies wins and *time receives its generation time (at
        // entry *time is the verify time). When none verifies, the oldest
        // one's failure is raised as a TimeStampException, TspException or
        // TimeStampOcspException.
        void VerifySignatureTimeStamps(std::vector<TimeStampAttribute>& attrs, const VerifierCms& options,
                                       std::int64_t* time);

        bool HasSignedAttributes() const;
        bool HasSignedAttribute(const std::string& oid) const;
        int GetSignedAttrCount(const std::string& oid) const;
        int GetSignedAttrCountByNid(int nid) const;
        bool HasUnsignedAttribute(const std::string& oid) const;
        int GetUnsignedAttrCount(const std::string& oid) const;
        int GetUnsignedAttrCountByNid(int nid) const;
        // Borrowed from the SignerInfo. 141/142 absent/repeated.
        X509_ATTRIBUTE* GetContentTypeAttr() const;
        // Borrowed from the SignerInfo. 123/124 absent/repeated.
        X509_ATTRIBUTE* GetSigningTimeAttr() const;
        // 137 when OpenSSL refuses it.
        void AddUnsignedAttribute(const X509Attribute& attribute);
        // Dotted OID of the digest; empty when unknown.
        std::string GetHashAlgorithmOid() const;
        // Digest (CryptHash enumeration) of pSigner's signature value.
        static std::vector<unsigned char> ComputeSignatureHash(CMS_SignerInfo* pSigner, int hash);
        // Adds a signature time-stamp from the client (unsigned attribute).
        void AddTimeStamp(JexTsp2Lib::TspClient* client);
        // Level 2 adds a time-stamp unless one is there; every positive level
        // refreshes the parent's parsed copy of this signer.
        void Upgrade(int level, JexTsp2Lib::TspClient* client);

        SignedCms* GetParent() const { return m_parent; }
        CMS_SignerInfo* GetCmsSignerInfo() const { return m_pSigner; }
        int GetVersion() const { return m_version; }
        std::uint32_t GetVerificationFlags() const { return m_verificationFlags; }
        void SetVerificationFlags(std::uint32_t flags) { m_verificationFlags = flags; }
        // 0 not parsed, 1 parsed, 2 with a signature time-stamp.
        int GetLevel() const { return m_level; }
        const std::string& GetContentType() const { return m_contentType; }
        std::int64_t GetSigningTime() const { return m_signingTime; }
        int GetHashAlgorithm() const { return m_nHashAlgorithm; }
        int GetSignatureAlgorithm() const { return m_nSignatureAlgorithm; }
        const std::vector<unsigned char>& GetSignature() const { return m_signature; }
        const X509Certificate& GetSignerCertificate() const { return m_signerCertificate; }
        const std::vector<TimeStampAttribute>& GetSignatureTimeStamps() const { return m_timeStamps; }
        // Borrowed; null until a verification made them.
        VerificationData* GetCertificateVerificationData() const { return m_certVerification.get(); }
        TimeStampVerificationData* GetTimeStampVerificationData() const { return m_tsVerification.get(); }

    protected:
        void RequireSigner(const wchar_t* errorLine) const;
        // The object of a dotted OID; 101 (errorLine logged) when there is none.
        std::shared_ptr<const ASN1_OBJECT> OidObject(const std::string& oid, const wchar_t* errorLine) const;
        // The object of a dotted OID, shared; null when OpenSSL makes none.
        static std::shared_ptr<const ASN1_OBJECT> SharedOid(const char* oid);
        // cert as a certificate object without key: a copy of the parsed
        // signer certificate, of the message's certificate or of one of more
        // that holds this very X509 (a decoded certificate is parsed once),
        // else cert parsed anew.
        X509Certificate ParsedCertificate(X509* cert, const std::vector<X509Certificate>* more = nullptr) const;
        void ReadTimeStamps();

        SignedCms* m_parent = nullptr;
        CMS_SignerInfo* m_pSigner = nullptr;
        int m_version = 0;
        std::uint32_t m_verificationFlags = 0;
        int m_level = 0;
        std::string m_contentType;
        std::int64_t m_signingTime = 0;
        int m_nHashAlgorithm = 0;
        int m_nSignatureAlgorithm = 0;
        std::vector<unsigned char> m_signature;
        X509Certificate m_signerCertificate;
        std::unique_ptr<VerificationData> m_certVerification;
        std::vector<TimeStampAttribute> m_timeStamps;
        std::unique_ptr<TimeStampVerificationData> m_tsVerification;
        LoggerInterfaceHandle m_log;

    private:
        // 101 when pSigner or digest is null; the lines logged name the caller.
        void RequireSignerAndDigest(const CMS_SignerInfo* pSigner, const unsigned char* digest,
                                    const wchar_t* noSignerLine, const wchar_t* noDigestLine) const;
    };

    // CMS flag values the signing road uses.
    static constexpr unsigned kFlagNoCerts = CMS_NOCERTS;
    static constexpr unsigned kFlagDetached = CMS_DETACHED;
    static constexpr unsigned kFlagBinary = CMS_BINARY;
    static constexpr unsigned kFlagNoAttr = CMS_NOATTR;
    static constexpr unsigned kFlagNoSmimeCap = CMS_NOSMIMECAP;
    static constexpr unsigned kFlagPartial = CMS_PARTIAL;
    static constexpr unsigned kFlagKeyParam = CMS_KEY_PARAM;

    SignedCms();
    // Holds the content to sign; decodes nothing.
    explicit SignedCms(const std::vector<unsigned char>& content);
    SignedCms(const SignedCms&) = delete;
    SignedCms& operator=(const SignedCms&) = delete;
    virtual ~SignedCms();

    // Reads a DER message. 102 empty, 114 not decodable or not supported.
    virtual void Decode(const std::vector<unsigned char>& msg);
    virtual void Decode(const unsigned char* pMsg, int nSize);
    // DER of the held message; empty when none is held. 108.
    virtual std::vector<unsigned char> Encode();
    virtual unsigned GetSignerCount() const;
    // Null when index is not below GetSignerCount().
    virtual const SignerInfo* GetSigner(unsigned index) const;
    virtual SignerInfo* GetSigner(unsigned index);
    // Drops the message, its signers and lists; the content too on request.
    virtual void Clear(bool clearContent);
    // Fills version, detached flag, content, content type, lists and signers.
    virtual void ParseCms(CMS_ContentInfo* pCms);
    // Adds the signer to pCms (nothing signed with CMS_PARTIAL).
    virtual CMS_SignerInfo* AddSignerCms(CMS_ContentInfo* pCms, const SignerCms& signer, unsigned flags);
    // Replaces the parsed signer of the same SignerInfo by info.
    virtual SignerInfo& UpdateSignerCms(const SignerInfo& info);

    // Signs the held content for one signer. level 2 adds a signature
    // time-stamp to the first signer; any other value signs as level 1. A
    // message signed at level 1 is read (ParseCms) on the first call that
    // needs its parts, as most are only encoded: every getter, adder and
    // finder below and GetCms read it first; Encode does not. A read failure
    // surfaces there, with the code it had.
    void Sign(const SignerCms& signer, int level, bool detached);
    // A new stack of the certificates to embed; the caller frees it with
    // sk_X509_pop_free(..., X509_free).
    STACK_OF(X509) * EnumSignerCertificates(const SignerCms& signer, bool skipSigner);

    // Adders and finders over the held message; an adder without a held
    // SignedData message raises 102. The message is changed in place: the
    // parsed signers stay valid.
    void AddCertificates(const std::vector<X509Certificate>& certs);
    void AddCrls(const std::vector<X509Crl>& crls);
    void AddOcspResponses(const std::vector<JexOcsp2Lib::OcspResponse>& responses);
    bool FindCertificate(const X509Certificate& cert) const;
    bool FindCrl(const X509Crl& crl) const;
    bool FindOcspResponse(const JexOcsp2Lib::OcspResponse& response) const;
    // 0 when cert is the one the SignerInfo's identifier names. OpenSSL 3.0
    // keeps the SignerIdentifier type private, so the SignerInfo carries it.
    static int CompareSignerIdentifier(CMS_SignerInfo* sid, X509* cert);

    // Finalisation of one signer in place of CMS_final: 1 done, 0 failed with
    // an entry on OpenSSL's error queue. Other SignerInfos stay untouched.
    static int FinalizeSigner(CMS_ContentInfo* cms, CMS_SignerInfo* si, BIO* content, std::int64_t signingTime,
                              unsigned flags);
    static int FindDigestContext(EVP_MD_CTX* target, BIO* chain, const X509_ALGOR* algorithm);
    static int SignDigest(EVP_MD_CTX* mctx, CMS_SignerInfo* si, unsigned char* sig, unsigned* siglen, unsigned flags);
    static int SignSignedAttributes(CMS_SignerInfo* si, std::int64_t signingTime, unsigned flags);
    // t null: the current time.
    static int AddSigningTime(CMS_SignerInfo* si, ASN1_TIME* t);
    // Sets the signatureAlgorithm from the key context's RSA padding.
    static int RsaSignHook(CMS_SignerInfo* si, EVP_PKEY_CTX* pctx);
    // Applies the signatureAlgorithm's PSS parameters to the key context.
    static int RsaVerifyHook(CMS_SignerInfo* si, EVP_PKEY_CTX* pctx);
    // The signature over the signed attributes: 1 valid, 0 or less not.
    static int VerifySignedAttributes(CMS_SignerInfo* si);

    const std::vector<unsigned char>& GetContent() const
    {
        ReadSigned();
        return m_aContent;
    }
    void SetContent(const std::vector<unsigned char>& content)
    {
        // Read first: the read sets the content from the message.
        ReadSigned();
        m_aContent = content;
    }
    const std::string& GetContentType() const
    {
        ReadSigned();
        return m_contentType;
    }
    bool IsDetached() const
    {
        ReadSigned();
        return m_detached;
    }
    int GetVersion() const
    {
        ReadSigned();
        return m_version;
    }
    const std::vector<X509Certificate>& GetCertificates() const
    {
        ReadSigned();
        return m_certificates;
    }
    const std::vector<X509Crl>& GetCrls() const
    {
        ReadSigned();
        return m_crls;
    }
    const std::vector<std::vector<unsigned char>>& GetAttributeCertificates() const
    {
        ReadSigned();
        return m_attributeCertificates;
    }
    const std::vector<JexOcsp2Lib::OcspResponse>& GetOcspResponses() const
    {
        ReadSigned();
        return m_ocspResponses;
    }
    // The DER of every RevocationInfoChoice of the message as it stands
    // (CRLs, OCSP answers, formats the library does not read).
    std::vector<std::vector<unsigned char>> GetRevocationInfoChoices() const;
    // The unsigned attributes of signer as the decoded bytes held them (a
    // SET OF values in another order than DER's stays so); empty for a
    // signer that was not decoded.
    const std::vector<std::vector<unsigned char>>& GetDecodedUnsignedAttributes(const CMS_SignerInfo* signer) const;
    // Borrowed; null when no message is held. Read first: the caller may
    // change the message, and the parts are those of the message as signed.
    CMS_ContentInfo* GetCms() const
    {
        ReadSigned();
        return m_pCms;
    }

protected:
    // Reads the message Sign left unread; nothing when there is none.
    void ReadSigned() const
    {
        if (m_signedUnread)
            ReadSignedParts();
    }
    // Whether Sign may leave the read to the first call that needs the parts.
    // A subclass whose own members are filled by its ParseCms and read
    // without these getters answers false: Sign reads at once for it.
    virtual bool ReadsSignedOnDemand() const { return true; }
    void ParseCertificates(CMS_ContentInfo* pCms);
    void ParseCrls(CMS_ContentInfo* pCms);
    void ParseOcspResponses(CMS_ContentInfo* pCms);
    void ParseOcspResponses(const cmsasn1::SignedDataView& view);
    // Appends an "other" RevocationInfoChoice holding an OCSP response's DER.
    void AddOtherRevocationInfo(const std::vector<unsigned char>& response);
    void ParseAttributeCertificates(CMS_ContentInfo* pCms);
    void ParseSigners(CMS_ContentInfo* pCms);
    [[noreturn]] void ThrowSignError(const SignerCms& signer, std::uint32_t lastError);
    // 102 unless a SignedData message is held.
    void RequireMessage(const wchar_t* errorLine) const;
    // The SignerInfo's version as the message's DER holds it.
    int SignerInfoVersion(const CMS_SignerInfo* si) const;
    // The steps of Decode and Encode, with the caller's log and DER functions:
    // the log lines name the DER function, emptyDetail is the 102 text.
    using DecodeDerFn = CMS_ContentInfo* (*)(CMS_ContentInfo**, const unsigned char**, long);
    using EncodeDerFn = int (*)(const CMS_ContentInfo*, unsigned char**);
    void DecodeWith(const std::vector<unsigned char>& msg, const LoggerInterfaceHandle& log, DecodeDerFn d2i,
                    const char* d2iFailLine, const wchar_t* emptyDetail);
    // The step of Decode after the DER function: takes cms (decoded from
    // msg, the object already cleared) and reads it, with the view of msg.
    void ReadDecoded(const std::vector<unsigned char>& msg, CMS_ContentInfo* cms);
    std::vector<unsigned char> EncodeWith(const LoggerInterfaceHandle& log, EncodeDerFn i2d, const char* i2dFailLine);
    // The bytes of pMsg; 102 when it is null or nSize is not positive.
    static std::vector<unsigned char> CopyMessage(const unsigned char* pMsg, int nSize,
                                                  const LoggerInterfaceHandle& log);

    CMS_ContentInfo* m_pCms = nullptr;
    int m_version = 0;
    bool m_detached = false;
    std::vector<unsigned char> m_aContent;
    std::string m_contentType;
    std::vector<X509Certificate> m_certificates;
    std::vector<X509Crl> m_crls;
    std::vector<std::vector<unsigned char>> m_attributeCertificates;
    std::vector<JexOcsp2Lib::OcspResponse> m_ocspResponses;
    // Per SignerInfo of the decoded message, its unsigned attributes' DER.
    std::vector<std::vector<std::vector<unsigned char>>> m_decodedUnsignedAttributes;
    LoggerInterfaceHandle m_log;
    std::unique_ptr<std::vector<SignerInfo>> m_pvSigners;
    std::vector<long> m_signerVersions;

private:
    void ReadSignedParts() const;

    // Set by Decode for its ParseCms only: the view of the decoded bytes.
    const cmsasn1::SignedDataView* m_decodedView = nullptr;
    // A message Sign made and ParseCms has not read yet. Mutable: the parts
    // are what the held message says, read when first asked for.
    mutable bool m_signedUnread = false;
};

}  // namespace JexCrypt2Lib
