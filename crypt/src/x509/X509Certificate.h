// One X.509 certificate: the OpenSSL object, the fields the system reads
// decoded once at load, names decoded on first use, and an attached key.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <openssl/bn.h>
#include <openssl/x509.h>

#include "crypt/src/x509/QcStatement.h"
#include "crypt/src/x509/X509Name.h"
#include "crypt/src/x509/X509SubjectAlternativeName.h"

namespace JexCrypt2Lib {

class CryptKey;
class ValidationDataStore;
class X509Chain;
class X509ChainPolicy;

// A value computed by its getter on first read and kept until Clear. The
// getter belongs to the owning object and never moves between objects.
template <typename T>
class LazyValue {
public:
    explicit LazyValue(std::function<T()> getter) : m_getter(std::move(getter)) { }
    LazyValue(const LazyValue&) = delete;
    LazyValue& operator=(const LazyValue&) = delete;

    const T& Get() const
    {
        if (!m_value)
            m_value.emplace(m_getter());
        return *m_value;
    }
    bool HasValue() const { return m_value.has_value(); }
    void Clear() { m_value.reset(); }
    // Exchanges the values only; the getters stay.
    void SwapValue(LazyValue& other) noexcept { m_value.swap(other.m_value); }

private:
    std::function<T()> m_getter;
    mutable std::optional<T> m_value;
};

struct CertInterconnection {
    std::string id;
    int certCount = 0;
    int masterCert = 0;
    std::string productName;
    bool operator==(const CertInterconnection&) const = default;
};

// Key usage values (the CryptoAPI numbers).
enum X509KeyUsage : std::uint32_t {
    kuDigitalSignature = 0x80,
    kuNonRepudiation = 0x40,
    kuKeyEncipherment = 0x20,
    kuDataEncipherment = 0x10,
    kuKeyAgreement = 0x08,
    kuKeyCertSign = 0x04,
    kuCrlSign = 0x02,
    kuEncipherOnly = 0x01,
    kuDecipherOnly = 0x8000,
};

class X509Certificate {
public:
    // Print flags of the issuer text that IsIssuedByJex reads.
    static constexpr unsigned long kIssuerPrintFlags = 0x1010008;

    X509Certificate();
    // action 0 duplicate, 1 take over the caller's reference, 2 add a
    // reference. Throws 102 for null or another action.
    X509Certificate(X509* cert, int action);
    explicit X509Certificate(const X509* cert);
    explicit X509Certificate(const char* pem);
    X509Certificate(const unsigned char* der, int size);
    // deep: a duplicate of the X509; else the same X509 with one more
    // reference. The names are decoded again in the copy.
    X509Certificate(const X509Certificate& other, bool deep);
    X509Certificate(const X509Certificate& other) : X509Certificate(other, false) { }
    // A copy sharing the X509 and its decoded fields, without the attached key.
    X509Certificate WithoutKey() const;
    X509Certificate(X509Certificate&& other) noexcept;
    X509Certificate& operator=(X509Certificate other) noexcept;
    virtual ~X509Certificate();

    void Swap(X509Certificate& other) noexcept;
    virtual void Clear();

    // Failures: 102 arguments, 108 DER encoding, 109 DER decoding, 110 PEM
    // encoding, 111 PEM decoding, 113 unknown signature algorithm.
    virtual void Import(const unsigned char* der, int size);
    void ImportPEM(const char* pem);
    std::vector<unsigned char> Export() const;
    std::string ExportPEM() const;

    // Borrowed; null for an empty object.
    X509* GetX509() const { return m_x509; }
    // One more reference for the caller; null for an empty object.
    X509* GetX509Ref() const;
    bool IsEmpty() const { return m_x509 == nullptr; }

    // Borrowed; null when no key is attached.
    const CryptKey* GetPrivateKey() const { return m_key; }
    // Attaches a clone of the key; null only detaches.
    void SetPrivateKey(const CryptKey* key);

    int GetVersion() const { return m_version; }
    std::int64_t GetNotBefore() const { return m_notBefore; }
    std::int64_t GetNotAfter() const { return m_notAfter; }
    // Borrowed; null for an empty object.
    const BIGNUM* GetSerialNumber() const { return m_serial; }
    std::string GetSerialNumberStringDec() const;
    int GetSignatureNid() const { return m_signatureNid; }
    std::string GetSignatureAlgorithmOid() const;
    std::string GetSignatureHashName() const;
    int GetKeyLength() const { return m_keyLength; }

    const X509Name& GetSubjectName() const { return m_subjectName.Get(); }
    const X509Name& GetIssuerName() const { return m_issuerName.Get(); }
    const std::vector<unsigned char>& GetSubjectRawData() const { return m_subjectRaw.Get(); }
    const std::vector<unsigned char>& GetIssuerRawData() const { return m_issuerRaw.Get(); }
    std::wstring GetSubjectNameString(unsigned long flags) const;
    std::wstring GetIssuerNameString(unsigned long flags) const;

    const std::vector<unsigned char>& GetSubjectKeyIdentifier() const { return m_subjectKeyId; }
    const std::vector<unsigned char>& GetAuthorityKeyIdentifier() const { return m_authorityKeyId; }
    const std::vector<unsigned char>& GetQuorelId() const { return m_quorelId; }
    const CertInterconnection& GetCertInterconnection() const { return m_interconnection; }
    std::uint32_t GetKeyUsage() const { return m_keyUsage; }
    bool IsKeyUsageCritical() const { return m_keyUsageCritical; }
    // Purpose OIDs from the extension's last purpose to its first.
    const std::vector<std::string>& GetExtendedKeyUsage() const { return m_extKeyUsage; }
    bool IsExtendedKeyUsageCritical() const { return m_extKeyUsageCritical; }
    const X509SubjectAlternativeName& GetSubjectAlternativeName() const { return m_san; }
    const std::vector<QcStatement>& GetQcStatements() const { return m_qcStatements; }
    const std::vector<std::string>& GetCertificatePolicies() const { return m_policies; }
    const std::string& GetOcspUrl() const { return m_ocspUrl; }
    const std::string& GetComment() const { return m_comment; }

    std::vector<unsigned char> GetThumbprint() const;
    std::string GetThumbprintString() const;
    std::int64_t GetRemainingValiditySeconds() const;

    bool IsCA() const;
    bool IsSelfIssued() const;
    bool CheckPrivateKey() const;
    bool HasQualifiedQcStatement() const;
    bool HasQuorelId() const;
    bool IsIssuedByJex() const;
    bool IsIssuedByJexStandardCa() const;

    // Verification. option 1: the signature against issuer; 2: a chain under
    // policy; otherwise the time test only. A failed time or signature test
    // is held until the chain is built, then raised; chain (may be null)
    // receives the built chain, owned by the caller, or null.
    // Form 1: time 0 means now.
    void Verify(int option, const std::int64_t* t, const X509Certificate* issuer, const X509ChainPolicy* policy,
                X509Chain** chain) const;
    // Form 2, with validation data: the time is taken as given, and tested
    // only under a policy that asks for it.
    void Verify(int option, const std::int64_t* t, const X509ChainPolicy* policy, ValidationDataStore* store,
                const X509Certificate* issuer, X509Chain** chain) const;
    // 119 when the signature does not verify with issuerKey, 109 for no key;
    // takeKey: the key is freed in every case.
    void VerifySignature(EVP_PKEY* issuerKey, bool takeKey) const;

    bool operator==(const X509Certificate& other) const;
    bool operator!=(const X509Certificate& other) const { return !(*this == other); }
    // 0 same subject, 1 same issuer, 2 same issuer and serial, 3 same kind
    // (qualified, Quorel, the maker's standard CA), 4 same Quorel ID.
    bool IsRelatedTo(int mode, const X509Certificate& other) const;

private:
    struct NoKey { };
    X509Certificate(const X509Certificate& other, bool deep, const NoKey*);
    X509Name ReadName(bool subject) const;
    std::vector<unsigned char> ReadRawName(bool subject) const;
    void ParseX509(X509* cert);
    void ParseDates(X509* cert);
    void ParsePrivateExtensions(X509* cert);
    void ParseExtension(const X509_EXTENSION* ext);
    void ParseKeyUsage(const X509_EXTENSION* ext);
    void ParsePolicies(const X509_EXTENSION* ext);
    void ParseAuthorityKeyId(const X509_EXTENSION* ext);
    void ParseExtKeyUsage(const X509_EXTENSION* ext);
    void ParseInfoAccess(const X509_EXTENSION* ext);
    void ParseQcStatements(const X509_EXTENSION* ext);
    bool IsSameKind(const X509Certificate& other) const;
    void DropKey();

    X509* m_x509 = nullptr;
    CryptKey* m_key = nullptr;
    int m_version = 0;
    std::int64_t m_notBefore = 0;
    std::int64_t m_notAfter = 0;
    BIGNUM* m_serial = nullptr;
    int m_signatureNid = 0;
    // Every constructor (copy and move too) binds these to the new object.
    LazyValue<X509Name> m_subjectName{[this] { return ReadName(true); }};
    LazyValue<X509Name> m_issuerName{[this] { return ReadName(false); }};
    LazyValue<std::vector<unsigned char>> m_subjectRaw{[this] { return ReadRawName(true); }};
    LazyValue<std::vector<unsigned char>> m_issuerRaw{[this] { return ReadRawName(false); }};
    std::vector<unsigned char> m_subjectKeyId;
    std::vector<unsigned char> m_authorityKeyId;
    std::vector<unsigned char> m_quorelId;
    CertInterconnection m_interconnection;
    std::uint32_t m_keyUsage = 0;
    bool m_keyUsageCritical = false;
    std::vector<std::string> m_extKeyUsage;
    bool m_extKeyUsageCritical = false;
    X509SubjectAlternativeName m_san;
    std::vector<QcStatement> m_qcStatements;
    std::vector<std::string> m_policies;
    std::string m_ocspUrl;
    std::string m_comment;
    int m_keyLength = 0;
};

// -1 not yet valid at t, 1 expired at t (notAfter at or before t), else 0.
int CompareValidityTime(const X509* cert, const std::int64_t* t);
// Returns when cert is valid at t; 102 for no certificate, 118 otherwise.
void CheckTimeValidityThrow(const X509* cert, const std::int64_t* t);

// Position of cert in list (counted from start) by operator==; false for an
// empty list. A start outside a non-empty list throws StdLibException 100.
bool Find(const std::vector<X509Certificate>& list, const X509Certificate& cert, unsigned& index, unsigned start = 0);

// Whether the certificate's issuer is one of the maker's CAs, and its
// standard CA. Decided by the issuer's printed name for now; kept in one
// place so that a test against configured CA certificates can replace it.
bool IsIssuerJex(const std::wstring& issuerText);
bool IsIssuerJexStandardCa(const std::wstring& issuerText);

}  // namespace JexCrypt2Lib
