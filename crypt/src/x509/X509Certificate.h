// One X.509 certificate: the OpenSSL object, the fields the system reads
// decoded once at load, names decoded on first use, and an attached key.
// Copies share the decoded fields (they never change once read); a new
// import or Clear gives the object fields of its own.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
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

// A value made on first read and kept; safe to read from several threads
// at once (a value made twice at once is kept once, the other dropped).
template <typename T>
class OnceValue {
public:
    OnceValue() = default;
    OnceValue(const OnceValue&) = delete;
    OnceValue& operator=(const OnceValue&) = delete;
    ~OnceValue() { delete m_value.load(std::memory_order_acquire); }

    template <typename Make>
    const T& Get(Make make) const
    {
        if (const T* value = m_value.load(std::memory_order_acquire))
            return *value;
        auto made = std::make_unique<const T>(make());
        const T* expected = nullptr;
        if (m_value.compare_exchange_strong(expected, made.get(), std::memory_order_acq_rel))
            return *made.release();
        return *expected;
    }

private:
    mutable std::atomic<const T*> m_value{nullptr};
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
    // reference. Either way the copy shares the decoded fields and names.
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

    int GetVersion() const { return Fields().version; }
    std::int64_t GetNotBefore() const { return Fields().notBefore; }
    std::int64_t GetNotAfter() const { return Fields().notAfter; }
    // Borrowed; null for an empty object.
    const BIGNUM* GetSerialNumber() const { return Fields().serial; }
    std::string GetSerialNumberStringDec() const;
    int GetSignatureNid() const { return Fields().signatureNid; }
    std::string GetSignatureAlgorithmOid() const;
    std::string GetSignatureHashName() const;
    int GetKeyLength() const { return Fields().keyLength; }

    const X509Name& GetSubjectName() const;
    const X509Name& GetIssuerName() const;
    const std::vector<unsigned char>& GetSubjectRawData() const;
    const std::vector<unsigned char>& GetIssuerRawData() const;
    std::wstring GetSubjectNameString(unsigned long flags) const;
    std::wstring GetIssuerNameString(unsigned long flags) const;

    const std::vector<unsigned char>& GetSubjectKeyIdentifier() const { return Fields().subjectKeyId; }
    const std::vector<unsigned char>& GetAuthorityKeyIdentifier() const { return Fields().authorityKeyId; }
    const std::vector<unsigned char>& GetQuorelId() const { return Fields().quorelId; }
    const CertInterconnection& GetCertInterconnection() const { return Fields().interconnection; }
    std::uint32_t GetKeyUsage() const { return Fields().keyUsage; }
    bool IsKeyUsageCritical() const { return Fields().keyUsageCritical; }
    // Purpose OIDs from the extension's last purpose to its first.
    const std::vector<std::string>& GetExtendedKeyUsage() const { return Fields().extKeyUsage; }
    bool IsExtendedKeyUsageCritical() const { return Fields().extKeyUsageCritical; }
    const X509SubjectAlternativeName& GetSubjectAlternativeName() const { return Fields().san; }
    const std::vector<QcStatement>& GetQcStatements() const { return Fields().qcStatements; }
    const std::vector<std::string>& GetCertificatePolicies() const { return Fields().policies; }
    const std::string& GetOcspUrl() const { return Fields().ocspUrl; }
    const std::string& GetComment() const { return Fields().comment; }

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
    // The fields read at load.
    struct Decoded {
        Decoded() = default;
        Decoded(const Decoded&) = delete;
        Decoded& operator=(const Decoded&) = delete;
        ~Decoded();

        int version = 0;
        std::int64_t notBefore = 0;
        std::int64_t notAfter = 0;
        BIGNUM* serial = nullptr;  // owned
        int signatureNid = 0;
        std::vector<unsigned char> subjectKeyId;
        std::vector<unsigned char> authorityKeyId;
        std::vector<unsigned char> quorelId;
        CertInterconnection interconnection;
        std::uint32_t keyUsage = 0;
        bool keyUsageCritical = false;
        std::vector<std::string> extKeyUsage;
        bool extKeyUsageCritical = false;
        X509SubjectAlternativeName san;
        std::vector<QcStatement> qcStatements;
        std::vector<std::string> policies;
        std::string ocspUrl;
        std::string comment;
        int keyLength = 0;
        // Read on first use from the X509 of the object asking; the objects
        // sharing these fields hold the same certificate (or a duplicate).
        OnceValue<X509Name> subjectName;
        OnceValue<X509Name> issuerName;
        OnceValue<std::vector<unsigned char>> subjectRaw;
        OnceValue<std::vector<unsigned char>> issuerRaw;
    };
    static const Decoded& EmptyFields();
    // The decoded fields of the certificate held, or the empty ones.
    const Decoded& Fields() const { return m_decoded ? *m_decoded : EmptyFields(); }
    // Fresh fields for a parse; set before parsing, so a parse that throws
    // leaves what it read.
    Decoded& NewFields();
    X509Name ReadName(bool subject) const;
    std::vector<unsigned char> ReadRawName(bool subject) const;
    void ParseX509(X509* cert);
    static void ParseDates(Decoded& d, X509* cert);
    static void ParsePrivateExtensions(Decoded& d, X509* cert);
    static void ParseExtension(Decoded& d, const X509_EXTENSION* ext);
    static void ParseKeyUsage(Decoded& d, const X509_EXTENSION* ext);
    static void ParsePolicies(Decoded& d, const X509_EXTENSION* ext);
    static void ParseAuthorityKeyId(Decoded& d, const X509_EXTENSION* ext);
    static void ParseExtKeyUsage(Decoded& d, const X509_EXTENSION* ext);
    static void ParseInfoAccess(Decoded& d, const X509_EXTENSION* ext);
    static void ParseQcStatements(Decoded& d, const X509_EXTENSION* ext);
    bool IsSameKind(const X509Certificate& other) const;
    void DropKey();

    X509* m_x509 = nullptr;
    CryptKey* m_key = nullptr;
    // Shared by copies; never changed once parsed but for the names read
    // on first use.
    std::shared_ptr<Decoded> m_decoded;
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
