// The PKCS#10 request builder of the request library: lists of wanted request
// contents, then CreateRequest builds, lets a hook rewrite and signs the
// request with an OpenSSL key. Every failure is a result code; nothing is
// thrown out of the builder.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <openssl/asn1.h>
#include <openssl/evp.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include "certreq/src/pkcs/CertReqOsslPtr.h"

namespace jexCertReqPKCS10 {

class LoggerInterfaceHandle;

// Result codes of the builder.
enum Pkcs10Result : int {
    kPkcs10Ok = 0,
    kPkcs10BadArgument = 1,
    kPkcs10GeneralError = 2,
    kPkcs10DigestNotFound = 3,
    kPkcs10Cancelled = 4,
    kPkcs10WrongPin = 5,
    kPkcs10PinBlocked = 6,
    kPkcs10NoCard = 7,
    kPkcs10SignFailed = 8,
    kPkcs10BadSubject = 9,
    kPkcs10BadAttribute = 10,
    kPkcs10BadSan = 11,
    kPkcs10BadSanIp = 12,
    kPkcs10BadSanDirName = 13,
    kPkcs10BeforeSignFailed = 14,
    kPkcs10DigestSignInitFailed = 15,
    kPkcs10DocumentHashesFailed = 18,
};

// The before-sign hook: gets the DER of the CertificationRequestInfo; sets
// modified and fills replacement to rewrite it; false is a failure.
using BeforeSignCallback = bool (*)(const std::vector<unsigned char>& requestInfo,
                                    std::vector<unsigned char>& replacement, bool& modified, void* userData);

struct KeyUsageEntry {
    std::uint32_t bit;
    bool critical;
};

struct ExtKeyUsageEntry {
    std::string oid;
    bool critical;
};

struct SubjectItem {
    std::string field;
    std::string value;
    int stringType;
};

// A subjectAltName entry as its adder left it: the entry itself is made at
// once (no copy of its texts is kept); its outcome is reported, in call
// order, when a request is built.
struct SubjectAltNameState {
    int result;
    bool critical;
};

struct RequestAttribute {
    std::string oid;
    std::vector<unsigned char> der;
    int asn1Type;
};

struct OtherNameDer {
    std::string oid;
    std::vector<unsigned char> der;  // one complete ASN.1 TYPE
    bool critical;
};

struct DocumentHash {
    std::string hashAlgorithm;  // digest name or OID
    std::vector<unsigned char> hash;
    std::string documentInfo;  // may be empty
};

class Pkcs10 {
public:
    Pkcs10();
    virtual ~Pkcs10();
    Pkcs10(const Pkcs10&) = delete;
    Pkcs10& operator=(const Pkcs10&) = delete;

    // Adders: 0, or 1 when a required text is missing. Texts are narrow
    // (UTF-8 values) and are not validated here.
    int AddSubjectItem(const char* field, const char* value, int stringType);
    int AddSubjectAltName(int type, const char* value, bool critical);
    int AddSubjectAltNameOtherName(const char* oid, const char* value, int stringType, bool critical);
    // A directoryName item of the subjectAltName: field name or OID, value,
    // string type; all such items form one directory name.
    int AddSubjectAltNameDirName(const char* field, const char* value, int stringType, bool critical);
    int AddExtendedKeyUsage(const char* oid, bool critical);
    // One entry per set bit of 0x80, 0x40, ..., 0x01, 0x8000; always 0.
    int AddKeyUsage(std::uint32_t mask, bool critical);
    int AddAttribute(const char* oid, const std::vector<unsigned char>& der);
    // An otherName of the subjectAltName with a ready DER value.
    int AddSubjectAltNameOtherNameDer(const char* oid, const std::vector<unsigned char>& der, bool critical);
    // One entry of the document-hashes attribute (1 when the name is missing).
    int AddDocumentHash(const char* hashAlgorithm, const std::vector<unsigned char>& hash, const char* documentInfo);
    // Writes basicConstraints; a path length below 0 writes none.
    void SetBasicConstraints(bool ca, int pathLength, bool critical);
    void SetBeforeSignCallback(BeforeSignCallback callback, void* userData);

    void ClearKeyUsage();
    // Empties the per-request lists; the otherName-DER list, the document
    // hashes and the hook stay.
    void Reset();

    // padding -1/1 PKCS#1 v1.5 through X509_REQ_sign; any other value (6 for
    // RSASSA-PSS) through a digest-sign context; saltLength for PSS (-1 =
    // digest length).
    int CreateRequest(EVP_PKEY* key, const char* digestName, std::vector<unsigned char>& der, std::string& keyId,
                      int padding, int saltLength);

    // Re-opens the "Pkcs10" channel after the library's log interface changed.
    void InitLog();

    // The request, or null after a failure (the request is then freed).
    X509_REQ* OnBeforeReguestSignCallback(X509_REQ* request);
    // Appends the document-hashes attribute built from the list to out;
    // 0, or 18 when it cannot be built. Nothing for an empty list.
    int AddDocumentHashesAttribute(std::vector<RequestAttribute>& out);

    const std::vector<SubjectItem>& GetSubjectItems() const { return m_subject; }
    const std::vector<RequestAttribute>& GetAttributes() const { return m_attributes; }

private:
    // The steps of CreateRequest, each with its own result code.
    struct Build;
    int BuildSubject(Build& build);
    void AddSubjectAltNameEntry(int type, const char* oid, const char* value, int stringType, bool critical);
    int MakeSubjectAltName(int type, const char* oid, const char* value, int stringType, GENERAL_NAME* gen);
    int BuildSubjectAltNames(Build& build);
    int AddOtherNamesDer(Build& build, int result);
    int BuildKeyExtensions(Build& build);
    int SetSubjectAndKey(Build& build, EVP_PKEY* key);
    int AddExtensions(Build& build);
    int AddAttributes(Build& build);
    int RunBeforeSignHook(Build& build);
    int Sign(Build& build, EVP_PKEY* key, const EVP_MD* md, int padding, int saltLength);
    int WriteDer(Build& build, std::vector<unsigned char>& der, std::string& keyId);

    bool m_omitBasicConstraints = true;
    bool m_ca = false;
    std::int32_t m_pathLength = 0;
    bool m_basicConstraintsCritical = false;
    std::vector<KeyUsageEntry> m_keyUsage;
    std::vector<ExtKeyUsageEntry> m_extKeyUsage;
    std::vector<SubjectItem> m_subject;
    std::vector<SubjectAltNameState> m_subjectAltNames;
    ossl::GeneralNamesPtr m_sans{sk_GENERAL_NAME_new_null()};  // the made entries, in call order
    ossl::GeneralNamePtr m_sanDirName;                         // directoryName items, as one name after the others
    std::vector<RequestAttribute> m_attributes;
    std::vector<OtherNameDer> m_otherNamesDer;
    std::unique_ptr<LoggerInterfaceHandle> m_log;
    BeforeSignCallback m_beforeSign = nullptr;
    void* m_beforeSignUserData = nullptr;
    std::vector<DocumentHash> m_documentHashes;
};

// A new OCTET STRING (in *out, also on failure) with the address of an IPv4
// or IPv6 text; returns 4 or 16, or 0 when the text is no address.
int IpAddressToOctets(const char* text, ASN1_OCTET_STRING** out);

}  // namespace jexCertReqPKCS10
