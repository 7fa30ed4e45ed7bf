// crypt32 subset: certificate contexts, file-backed system stores of the
// current user and of the machine, certificate properties, message
// certificates, Base64 with header, the certificate structures callers
// decode, signature and name checks, and OID information.
//
// Stores live under the platform root in "certstores/<name>" (the machine's
// in "machine/certstores/<name>"): each
// certificate as <sha1>.cer (DER) with its properties in <sha1>.prop, and the
// store order in "index". Adding a certificate to "Root" is never silent: the
// root confirmation (SetRootStoreConfirmation) must accept it.
//
// Every change (add, delete, property) is one transaction under flock on the
// store's "lock" file, across processes and handles; a handle sees the
// changes of others when it starts a walk. The files are the truth: an index
// that does not read or misses certificates is rebuilt from them and written
// back, with one line to the layer's log (win_layerlog.h). A store folder or
// file that is a link, another user's or writable by others is refused.
#pragma once

#include <functional>

#include "platform/win_types.h"

namespace win {

using ALG_ID = UINT;
using HCERTSTORE = void*;
using HCRYPTPROV_LEGACY = ULONG_PTR;
using HCRYPTMSG = void*;

struct FILETIME {
    DWORD dwLowDateTime;
    DWORD dwHighDateTime;
};

struct CRYPT_INTEGER_BLOB {
    DWORD cbData;
    BYTE* pbData;
};
using CRYPT_DATA_BLOB = CRYPT_INTEGER_BLOB;
using CRYPT_OBJID_BLOB = CRYPT_INTEGER_BLOB;
using CERT_NAME_BLOB = CRYPT_INTEGER_BLOB;
using CRYPT_DER_BLOB = CRYPT_INTEGER_BLOB;
using PCRYPT_DATA_BLOB = CRYPT_DATA_BLOB*;
using PCERT_NAME_BLOB = CERT_NAME_BLOB*;

struct CRYPT_BIT_BLOB {
    DWORD cbData;
    BYTE* pbData;
    DWORD cUnusedBits;
};

struct CRYPT_ALGORITHM_IDENTIFIER {
    LPSTR pszObjId;
    CRYPT_OBJID_BLOB Parameters;  // DER of the parameters; empty when absent
};

struct CERT_PUBLIC_KEY_INFO {
    CRYPT_ALGORITHM_IDENTIFIER Algorithm;
    CRYPT_BIT_BLOB PublicKey;
};

struct CERT_EXTENSION {
    LPSTR pszObjId;
    BOOL fCritical;
    CRYPT_OBJID_BLOB Value;
};
using PCERT_EXTENSION = CERT_EXTENSION*;

struct CERT_INFO {
    DWORD dwVersion;
    CRYPT_INTEGER_BLOB SerialNumber;  // little-endian
    CRYPT_ALGORITHM_IDENTIFIER SignatureAlgorithm;
    CERT_NAME_BLOB Issuer;
    FILETIME NotBefore;
    FILETIME NotAfter;
    CERT_NAME_BLOB Subject;
    CERT_PUBLIC_KEY_INFO SubjectPublicKeyInfo;
    CRYPT_BIT_BLOB IssuerUniqueId;
    CRYPT_BIT_BLOB SubjectUniqueId;
    DWORD cExtension;
    PCERT_EXTENSION rgExtension;
};
using PCERT_INFO = CERT_INFO*;

struct CERT_SIGNED_CONTENT_INFO {
    CRYPT_DER_BLOB ToBeSigned;
    CRYPT_ALGORITHM_IDENTIFIER SignatureAlgorithm;
    CRYPT_BIT_BLOB Signature;  // byte order reversed, as CryptoAPI keeps signatures
};

using CRYPT_ATTR_BLOB = CRYPT_INTEGER_BLOB;

struct CRYPT_ATTRIBUTE {
    LPSTR pszObjId;
    DWORD cValue;
    CRYPT_ATTR_BLOB* rgValue;  // DER of each value
};

struct CERT_REQUEST_INFO {
    DWORD dwVersion;
    CERT_NAME_BLOB Subject;
    CERT_PUBLIC_KEY_INFO SubjectPublicKeyInfo;
    DWORD cAttribute;
    CRYPT_ATTRIBUTE* rgAttribute;
};

struct CERT_CONTEXT {
    DWORD dwCertEncodingType;
    BYTE* pbCertEncoded;
    DWORD cbCertEncoded;
    PCERT_INFO pCertInfo;
    HCERTSTORE hCertStore;
};
using PCERT_CONTEXT = CERT_CONTEXT*;
using PCCERT_CONTEXT = const CERT_CONTEXT*;

struct CRYPT_KEY_PROV_PARAM {
    DWORD dwParam;
    BYTE* pbData;
    DWORD cbData;
    DWORD dwFlags;
};

struct CRYPT_KEY_PROV_INFO {
    LPWSTR pwszContainerName;
    LPWSTR pwszProvName;
    DWORD dwProvType;  // 1, 24, or 0 for a CNG provider
    DWORD dwFlags;
    DWORD cProvParam;
    CRYPT_KEY_PROV_PARAM* rgProvParam;
    DWORD dwKeySpec;
};

struct CRYPT_OID_INFO {
    DWORD cbSize;
    LPCSTR pszOID;
    LPCWSTR pwszName;
    DWORD dwGroupId;
    union {
        DWORD dwValue;
        ALG_ID Algid;
        DWORD dwLength;
    };
    CRYPT_DATA_BLOB ExtraInfo;
    LPCWSTR pwszCNGAlgid;
    LPCWSTR pwszCNGExtraAlgid;
};
using PCCRYPT_OID_INFO = const CRYPT_OID_INFO*;

constexpr DWORD X509_ASN_ENCODING = 0x1;
constexpr DWORD PKCS_7_ASN_ENCODING = 0x10000;

// Store providers are small numbers passed as LPCSTR.
inline const LPCSTR CERT_STORE_PROV_MEMORY = reinterpret_cast<LPCSTR>(static_cast<std::uintptr_t>(2));
inline const LPCSTR CERT_STORE_PROV_SYSTEM_A = reinterpret_cast<LPCSTR>(static_cast<std::uintptr_t>(9));
inline const LPCSTR CERT_STORE_PROV_SYSTEM_W = reinterpret_cast<LPCSTR>(static_cast<std::uintptr_t>(10));
constexpr DWORD CERT_STORE_NO_CRYPT_RELEASE_FLAG = 0x1;
constexpr DWORD CERT_STORE_CREATE_NEW_FLAG = 0x2000;
constexpr DWORD CERT_STORE_OPEN_EXISTING_FLAG = 0x4000;
constexpr DWORD CERT_STORE_READONLY_FLAG = 0x8000;
constexpr DWORD CERT_SYSTEM_STORE_CURRENT_USER = 0x10000;
constexpr DWORD CERT_SYSTEM_STORE_LOCAL_MACHINE = 0x20000;
constexpr DWORD CERT_SYSTEM_STORE_LOCATION_MASK = 0x00FF0000;
constexpr DWORD CERT_CLOSE_STORE_FORCE_FLAG = 0x1;
constexpr DWORD CERT_CLOSE_STORE_CHECK_FLAG = 0x2;

constexpr DWORD CERT_STORE_ADD_NEW = 1;
constexpr DWORD CERT_STORE_ADD_USE_EXISTING = 2;
constexpr DWORD CERT_STORE_ADD_REPLACE_EXISTING = 3;
constexpr DWORD CERT_STORE_ADD_ALWAYS = 4;
constexpr DWORD CERT_STORE_ADD_REPLACE_EXISTING_INHERIT_PROPERTIES = 5;

constexpr DWORD CERT_KEY_PROV_INFO_PROP_ID = 2;
constexpr DWORD CERT_SHA1_HASH_PROP_ID = 3;
constexpr DWORD CERT_HASH_PROP_ID = CERT_SHA1_HASH_PROP_ID;
constexpr DWORD CERT_FRIENDLY_NAME_PROP_ID = 11;

// Find types of CertFindCertificateInStore.
constexpr DWORD CERT_FIND_ANY = 0;
constexpr DWORD CERT_FIND_SUBJECT_STR_A = 0x70007;
constexpr DWORD CERT_FIND_SUBJECT_STR_W = 0x80007;

constexpr DWORD CERT_STORE_SIGNATURE_FLAG = 0x1;
constexpr DWORD CERT_STORE_TIME_VALIDITY_FLAG = 0x2;

constexpr DWORD CRYPT_STRING_BASE64HEADER = 0x0;
constexpr DWORD CRYPT_STRING_BASE64 = 0x1;
constexpr DWORD CRYPT_STRING_BINARY = 0x2;

// Structure types of CryptDecodeObject / CryptEncodeObject.
inline const LPCSTR X509_CERT = reinterpret_cast<LPCSTR>(static_cast<std::uintptr_t>(1));
inline const LPCSTR X509_CERT_TO_BE_SIGNED = reinterpret_cast<LPCSTR>(static_cast<std::uintptr_t>(2));
inline const LPCSTR X509_CERT_REQUEST_TO_BE_SIGNED = reinterpret_cast<LPCSTR>(static_cast<std::uintptr_t>(4));

constexpr DWORD CRYPT_OID_INFO_OID_KEY = 1;
constexpr DWORD CRYPT_OID_INFO_NAME_KEY = 2;
constexpr DWORD CRYPT_OID_INFO_ALGID_KEY = 3;
constexpr DWORD CRYPT_OID_INFO_CNG_ALGID_KEY = 5;
constexpr DWORD CRYPT_HASH_ALG_OID_GROUP_ID = 1;
constexpr DWORD CRYPT_ENCRYPT_ALG_OID_GROUP_ID = 2;
constexpr DWORD CRYPT_PUBKEY_ALG_OID_GROUP_ID = 3;
constexpr DWORD CRYPT_SIGN_ALG_OID_GROUP_ID = 4;

constexpr ALG_ID CALG_MD5 = 0x8003;
constexpr ALG_ID CALG_SHA1 = 0x8004;
constexpr ALG_ID CALG_SHA_256 = 0x800c;
constexpr ALG_ID CALG_SHA_384 = 0x800d;
constexpr ALG_ID CALG_SHA_512 = 0x800e;
constexpr ALG_ID CALG_RSA_SIGN = 0x2400;
constexpr ALG_ID CALG_RSA_KEYX = 0xa400;
constexpr ALG_ID CALG_ECDSA = 0x2203;
constexpr ALG_ID CALG_ECDH = 0xaa05;
constexpr ALG_ID CALG_OID_INFO_PARAMETERS = 0xfffffffe;

constexpr DWORD CRYPT_E_MSG_ERROR = 0x80091001u;
constexpr DWORD CRYPT_E_UNEXPECTED_MSG_TYPE = 0x8009100Au;
constexpr DWORD CRYPT_E_NOT_FOUND = 0x80092004u;
constexpr DWORD CRYPT_E_EXISTS = 0x80092005u;
constexpr DWORD CRYPT_E_ASN1_BADTAG = 0x8009310Bu;
constexpr DWORD E_ACCESS_DENIED_STORE = E_ACCESSDENIED;

// Contexts. A context belongs to the caller until CertFreeCertificateContext.
PCCERT_CONTEXT CertCreateCertificateContext(DWORD encoding, const BYTE* encoded, DWORD size);
PCCERT_CONTEXT CertDuplicateCertificateContext(PCCERT_CONTEXT context);
BOOL CertFreeCertificateContext(PCCERT_CONTEXT context);

// Stores: CERT_STORE_PROV_SYSTEM_W with a wide store name ("MY", "REQUEST",
// "CA", "Root", "AddressBook"), or CERT_STORE_PROV_SYSTEM_A with the name in
// the ANSI code page, in the location CERT_SYSTEM_STORE_CURRENT_USER or
// CERT_SYSTEM_STORE_LOCAL_MACHINE (the machine's stores are a second set of
// folders under the platform root, "machine/certstores/<name>"); or
// CERT_STORE_PROV_MEMORY. A refused store folder gives null with
// ERROR_ACCESS_DENIED.
HCERTSTORE CertOpenStore(LPCSTR provider, DWORD encoding, HCRYPTPROV_LEGACY prov, DWORD flags, const void* para);
HCERTSTORE CertDuplicateStore(HCERTSTORE store);
BOOL CertCloseStore(HCERTSTORE store, DWORD flags);
// Frees previous; the next context (the caller's), or null with
// CRYPT_E_NOT_FOUND at the end.
PCCERT_CONTEXT CertEnumCertificatesInStore(HCERTSTORE store, PCCERT_CONTEXT previous);
BOOL CertAddCertificateContextToStore(HCERTSTORE store, PCCERT_CONTEXT context, DWORD disposition,
                                      PCCERT_CONTEXT* storeContext);
// Frees previous; the next certificate after it that matches, or null with
// CRYPT_E_NOT_FOUND. CERT_FIND_ANY; CERT_FIND_SUBJECT_STR_W / _A (text in
// the ANSI code page): the subject's values joined by ", " contain the text,
// compared without case.
PCCERT_CONTEXT CertFindCertificateInStore(HCERTSTORE store, DWORD encoding, DWORD findFlags, DWORD findType,
                                          const void* findPara, PCCERT_CONTEXT previous);
BOOL CertAddEncodedCertificateToStore(HCERTSTORE store, DWORD encoding, const BYTE* encoded, DWORD size,
                                      DWORD disposition, PCCERT_CONTEXT* storeContext);
// Always frees the context, as on Windows.
BOOL CertDeleteCertificateFromStore(PCCERT_CONTEXT context);

// Properties: CERT_KEY_PROV_INFO_PROP_ID takes a CRYPT_KEY_PROV_INFO, others
// a CRYPT_DATA_BLOB; null data removes the property. Persisted with the
// certificate when the context belongs to a system store.
BOOL CertGetCertificateContextProperty(PCCERT_CONTEXT context, DWORD propId, void* data, DWORD* size);
BOOL CertSetCertificateContextProperty(PCCERT_CONTEXT context, DWORD propId, DWORD flags, const void* data);

// A memory store with the certificates of a PKCS#7 / CMS signed message.
HCERTSTORE CryptGetMessageCertificates(DWORD encoding, HCRYPTPROV_LEGACY prov, DWORD flags, const BYTE* message,
                                       DWORD size);

// CRYPT_STRING_BASE64HEADER (PEM with its marker lines) or CRYPT_STRING_BASE64;
// size query with a null buffer. length 0: up to the terminator.
BOOL CryptStringToBinaryA(LPCSTR text, DWORD length, DWORD flags, BYTE* out, DWORD* size, DWORD* skip,
                          DWORD* usedFlags);

// X509_CERT (CERT_SIGNED_CONTENT_INFO), X509_CERT_TO_BE_SIGNED (CERT_INFO)
// and X509_CERT_REQUEST_TO_BE_SIGNED (CERT_REQUEST_INFO). The decoded
// structure's pointers point into the same output buffer; size query with a
// null buffer. Other structure types fail with ERROR_NOT_SUPPORTED.
BOOL CryptDecodeObject(DWORD encoding, LPCSTR structType, const BYTE* encoded, DWORD size, DWORD flags, void* out,
                       DWORD* outSize);
BOOL CryptEncodeObject(DWORD encoding, LPCSTR structType, const void* structInfo, BYTE* out, DWORD* outSize);

// Clears CERT_STORE_SIGNATURE_FLAG when the subject's signature verifies with
// the issuer's key, CERT_STORE_TIME_VALIDITY_FLAG when the subject is valid now.
BOOL CertVerifySubjectCertificateContext(PCCERT_CONTEXT subject, PCCERT_CONTEXT issuer, DWORD* flags);
// Byte-for-byte equality of two encoded names.
BOOL CertCompareCertificateName(DWORD encoding, const CERT_NAME_BLOB* a, const CERT_NAME_BLOB* b);

// OID information from the layer's table.
PCCRYPT_OID_INFO CryptFindOIDInfo(DWORD keyType, const void* key, DWORD groupId);
LPCSTR CertAlgIdToOID(DWORD algId);
DWORD CertOIDToAlgId(LPCSTR oid);

// Asked before a certificate that is not yet there goes into "Root"; true
// adds it. Without a confirmation every such addition is refused
// (ERROR_CANCELLED). The application wires its message box here; tests answer.
using RootStoreConfirmation = std::function<bool(PCCERT_CONTEXT)>;
void SetRootStoreConfirmation(RootStoreConfirmation confirm);

}  // namespace win
