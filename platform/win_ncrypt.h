// CNG key storage (ncrypt) subset over the layer's key-container core.
//
// Key storage providers (see win_testhooks.h for their settings):
// "Microsoft Software Key Storage Provider" keeps its keys in a software
// store of its own; "Microsoft Smart Card Key Storage Provider" keeps them
// on the card in one of the layer's readers, in the same containers the
// smart-card CSP uses (`\\.\reader\container`, or the first reader holding a
// card); "Microsoft Platform Crypto Provider" is listed but does not open
// (there is no TPM behind it), as on a machine without one.
//
// A key is a container of the core holding one key under its legacy key
// spec (0 for keys made through CNG). Numbers in blobs, signatures and
// cipher texts are big-endian, as CNG writes them. Text properties are
// wchar_t units with a terminating NUL. Every function answers a
// SECURITY_STATUS (0 or a negative NTE_/SCARD_ code) and sets nothing else.
#pragma once

#include <string>

#include "platform/win_types.h"

namespace win {

using NCRYPT_HANDLE = ULONG_PTR;
using NCRYPT_PROV_HANDLE = ULONG_PTR;
using NCRYPT_KEY_HANDLE = ULONG_PTR;
using HWND = void*;

constexpr DWORD NTE_DEVICE_NOT_READY = 0x80090030u;

// Provider names.
inline constexpr const wchar_t* MS_KEY_STORAGE_PROVIDER = L"Microsoft Software Key Storage Provider";
inline constexpr const wchar_t* MS_SMART_CARD_KEY_STORAGE_PROVIDER = L"Microsoft Smart Card Key Storage Provider";
inline constexpr const wchar_t* MS_PLATFORM_CRYPTO_PROVIDER = L"Microsoft Platform Crypto Provider";

// Flags.
constexpr DWORD NCRYPT_SILENT_FLAG = 0x40;
constexpr DWORD NCRYPT_MACHINE_KEY_FLAG = 0x20;
constexpr DWORD NCRYPT_OVERWRITE_KEY_FLAG = 0x80;
constexpr DWORD NCRYPT_WRITE_KEY_TO_LEGACY_STORE_FLAG = 0x200;
constexpr DWORD NCRYPT_NO_PADDING_FLAG = 0x1;
constexpr DWORD NCRYPT_PAD_PKCS1_FLAG = 0x2;
constexpr DWORD NCRYPT_PAD_OAEP_FLAG = 0x4;
constexpr DWORD NCRYPT_PAD_PSS_FLAG = 0x8;
constexpr DWORD BCRYPT_PAD_PKCS1 = 0x2;
constexpr DWORD BCRYPT_PAD_PSS = 0x8;

// Algorithm operations and interface classes.
constexpr DWORD NCRYPT_CIPHER_OPERATION = 0x1;
constexpr DWORD NCRYPT_HASH_OPERATION = 0x2;
constexpr DWORD NCRYPT_ASYMMETRIC_ENCRYPTION_OPERATION = 0x4;
constexpr DWORD NCRYPT_SECRET_AGREEMENT_OPERATION = 0x8;
constexpr DWORD NCRYPT_SIGNATURE_OPERATION = 0x10;
constexpr DWORD NCRYPT_ASYMMETRIC_ENCRYPTION_INTERFACE = 3;
constexpr DWORD NCRYPT_SECRET_AGREEMENT_INTERFACE = 4;
constexpr DWORD NCRYPT_SIGNATURE_INTERFACE = 5;

// Property names.
inline constexpr const wchar_t* NCRYPT_NAME_PROPERTY = L"Name";
inline constexpr const wchar_t* NCRYPT_LENGTH_PROPERTY = L"Length";
inline constexpr const wchar_t* NCRYPT_KEY_USAGE_PROPERTY = L"Key Usage";
inline constexpr const wchar_t* NCRYPT_ALGORITHM_PROPERTY = L"Algorithm Name";
inline constexpr const wchar_t* NCRYPT_ALGORITHM_GROUP_PROPERTY = L"Algorithm Group";
inline constexpr const wchar_t* NCRYPT_PROVIDER_HANDLE_PROPERTY = L"Provider Handle";
inline constexpr const wchar_t* NCRYPT_CERTIFICATE_PROPERTY = L"SmartCardKeyCertificate";
inline constexpr const wchar_t* NCRYPT_EXPORT_POLICY_PROPERTY = L"Export Policy";
inline constexpr const wchar_t* NCRYPT_UI_POLICY_PROPERTY = L"UI Policy";
inline constexpr const wchar_t* NCRYPT_WINDOW_HANDLE_PROPERTY = L"HWND Handle";
inline constexpr const wchar_t* NCRYPT_READER_PROPERTY = L"SmartCardReader";
inline constexpr const wchar_t* NCRYPT_SMARTCARD_GUID_PROPERTY = L"SmartCardGuid";
inline constexpr const wchar_t* NCRYPT_VERSION_PROPERTY = L"Version";
inline constexpr const wchar_t* NCRYPT_SCARD_PIN_ID = L"SmartCardPinId";
inline constexpr const wchar_t* NCRYPT_ROOT_CERTSTORE_PROPERTY = L"SmartcardRootCertStore";
inline constexpr const wchar_t* NCRYPT_USER_CERTSTORE_PROPERTY = L"SmartCardUserCertStore";

// Export policy, key usage and UI policy values.
constexpr DWORD NCRYPT_ALLOW_EXPORT_FLAG = 0x1;
constexpr DWORD NCRYPT_ALLOW_PLAINTEXT_EXPORT_FLAG = 0x2;
constexpr DWORD NCRYPT_ALLOW_DECRYPT_FLAG = 0x1;
constexpr DWORD NCRYPT_ALLOW_SIGNING_FLAG = 0x2;
constexpr DWORD NCRYPT_ALLOW_KEY_AGREEMENT_FLAG = 0x4;
constexpr DWORD NCRYPT_ALLOW_ALL_USAGES = 0x00FFFFFF;
constexpr DWORD NCRYPT_UI_PROTECT_KEY_FLAG = 0x1;
constexpr DWORD NCRYPT_UI_FORCE_HIGH_PROTECTION_FLAG = 0x2;

// Algorithm identifiers.
inline constexpr const wchar_t* NCRYPT_RSA_ALGORITHM = L"RSA";
inline constexpr const wchar_t* NCRYPT_ECDSA_P256_ALGORITHM = L"ECDSA_P256";
inline constexpr const wchar_t* NCRYPT_ECDSA_P384_ALGORITHM = L"ECDSA_P384";
inline constexpr const wchar_t* NCRYPT_ECDSA_P521_ALGORITHM = L"ECDSA_P521";
inline constexpr const wchar_t* NCRYPT_ECDH_P256_ALGORITHM = L"ECDH_P256";
inline constexpr const wchar_t* NCRYPT_ECDH_P384_ALGORITHM = L"ECDH_P384";
inline constexpr const wchar_t* NCRYPT_ECDH_P521_ALGORITHM = L"ECDH_P521";

// Blob types (export, and properties of a key being made).
inline constexpr const wchar_t* BCRYPT_PUBLIC_KEY_BLOB = L"PUBLICBLOB";
inline constexpr const wchar_t* BCRYPT_RSAPUBLIC_BLOB = L"RSAPUBLICBLOB";
inline constexpr const wchar_t* BCRYPT_RSAFULLPRIVATE_BLOB = L"RSAFULLPRIVATEBLOB";
inline constexpr const wchar_t* BCRYPT_ECCPUBLIC_BLOB = L"ECCPUBLICBLOB";
inline constexpr const wchar_t* BCRYPT_ECCPRIVATE_BLOB = L"ECCPRIVATEBLOB";

constexpr DWORD BCRYPT_RSAPUBLIC_MAGIC = 0x31415352;       // "RSA1"
constexpr DWORD BCRYPT_RSAPRIVATE_MAGIC = 0x32415352;      // "RSA2"
constexpr DWORD BCRYPT_RSAFULLPRIVATE_MAGIC = 0x33415352;  // "RSA3"
constexpr DWORD BCRYPT_ECDH_PUBLIC_P256_MAGIC = 0x314B4345;
constexpr DWORD BCRYPT_ECDH_PRIVATE_P256_MAGIC = 0x324B4345;
constexpr DWORD BCRYPT_ECDH_PUBLIC_P384_MAGIC = 0x334B4345;
constexpr DWORD BCRYPT_ECDH_PRIVATE_P384_MAGIC = 0x344B4345;
constexpr DWORD BCRYPT_ECDH_PUBLIC_P521_MAGIC = 0x354B4345;
constexpr DWORD BCRYPT_ECDH_PRIVATE_P521_MAGIC = 0x364B4345;
constexpr DWORD BCRYPT_ECDSA_PUBLIC_P256_MAGIC = 0x31534345;
constexpr DWORD BCRYPT_ECDSA_PRIVATE_P256_MAGIC = 0x32534345;
constexpr DWORD BCRYPT_ECDSA_PUBLIC_P384_MAGIC = 0x33534345;
constexpr DWORD BCRYPT_ECDSA_PRIVATE_P384_MAGIC = 0x34534345;
constexpr DWORD BCRYPT_ECDSA_PUBLIC_P521_MAGIC = 0x35534345;
constexpr DWORD BCRYPT_ECDSA_PRIVATE_P521_MAGIC = 0x36534345;

struct BCRYPT_RSAKEY_BLOB {
    ULONG Magic;
    ULONG BitLength;
    ULONG cbPublicExp;
    ULONG cbModulus;
    ULONG cbPrime1;
    ULONG cbPrime2;
};
static_assert(sizeof(BCRYPT_RSAKEY_BLOB) == 24, "BCRYPT_RSAKEY_BLOB keeps its layout");

struct BCRYPT_ECCKEY_BLOB {
    ULONG dwMagic;
    ULONG cbKey;
};
static_assert(sizeof(BCRYPT_ECCKEY_BLOB) == 8, "BCRYPT_ECCKEY_BLOB keeps its layout");

// Padding information: hash algorithm identifiers are CNG names ("SHA256").
struct BCRYPT_PKCS1_PADDING_INFO {
    LPCWSTR pszAlgId;
};
struct BCRYPT_PSS_PADDING_INFO {
    LPCWSTR pszAlgId;
    ULONG cbSalt;
};
struct BCRYPT_OAEP_PADDING_INFO {
    LPCWSTR pszAlgId;
    PBYTE pbLabel;
    ULONG cbLabel;
};

// The pointers make this 40 bytes here (20 on 32-bit Windows); callers pass
// sizeof of the structure.
struct NCRYPT_UI_POLICY {
    DWORD dwVersion;
    DWORD dwFlags;
    LPCWSTR pszCreationTitle;
    LPCWSTR pszFriendlyName;
    LPCWSTR pszDescription;
};

struct NCryptProviderName {
    LPWSTR pszName;
    LPWSTR pszComment;
};
struct NCryptAlgorithmName {
    LPWSTR pszName;
    DWORD dwClass;
    DWORD dwAlgOperations;
    DWORD dwFlags;
};
struct NCryptKeyName {
    LPWSTR pszName;
    LPWSTR pszAlgid;
    DWORD dwLegacyKeySpec;
    DWORD dwFlags;
};

SECURITY_STATUS NCryptOpenStorageProvider(NCRYPT_PROV_HANDLE* phProvider, LPCWSTR pszProviderName, DWORD dwFlags);
SECURITY_STATUS NCryptEnumStorageProviders(DWORD* pdwProviderCount, NCryptProviderName** ppProviderList,
                                           DWORD dwFlags);
// dwAlgOperations 0 lists all.
SECURITY_STATUS NCryptEnumAlgorithms(NCRYPT_PROV_HANDLE hProvider, DWORD dwAlgOperations, DWORD* pdwAlgCount,
                                     NCryptAlgorithmName** ppAlgList, DWORD dwFlags);
// pszScope: null, or `\\.\reader\` for the card KSP. *ppEnumState starts
// null and is freed with NCryptFreeBuffer; the end is NTE_NO_MORE_ITEMS.
SECURITY_STATUS NCryptEnumKeys(NCRYPT_PROV_HANDLE hProvider, LPCWSTR pszScope, NCryptKeyName** ppKeyName,
                               PVOID* ppEnumState, DWORD dwFlags);
SECURITY_STATUS NCryptCreatePersistedKey(NCRYPT_PROV_HANDLE hProvider, NCRYPT_KEY_HANDLE* phKey, LPCWSTR pszAlgId,
                                         LPCWSTR pszKeyName, DWORD dwLegacyKeySpec, DWORD dwFlags);
SECURITY_STATUS NCryptOpenKey(NCRYPT_PROV_HANDLE hProvider, NCRYPT_KEY_HANDLE* phKey, LPCWSTR pszKeyName,
                              DWORD dwLegacyKeySpec, DWORD dwFlags);
SECURITY_STATUS NCryptSetProperty(NCRYPT_HANDLE hObject, LPCWSTR pszProperty, const BYTE* pbInput, DWORD cbInput,
                                  DWORD dwFlags);
// pbOutput null asks the size; a short buffer gives NTE_BUFFER_TOO_SMALL.
SECURITY_STATUS NCryptGetProperty(NCRYPT_HANDLE hObject, LPCWSTR pszProperty, PBYTE pbOutput, DWORD cbOutput,
                                  DWORD* pcbResult, DWORD dwFlags);
SECURITY_STATUS NCryptFinalizeKey(NCRYPT_KEY_HANDLE hKey, DWORD dwFlags);
// hExportKey and pParameterList must be null (plain blobs only).
SECURITY_STATUS NCryptExportKey(NCRYPT_KEY_HANDLE hKey, NCRYPT_KEY_HANDLE hExportKey, LPCWSTR pszBlobType,
                                const void* pParameterList, PBYTE pbOutput, DWORD cbOutput, DWORD* pcbResult,
                                DWORD dwFlags);
SECURITY_STATUS NCryptSignHash(NCRYPT_KEY_HANDLE hKey, const void* pPaddingInfo, const BYTE* pbHashValue,
                               DWORD cbHashValue, PBYTE pbSignature, DWORD cbSignature, DWORD* pcbResult,
                               DWORD dwFlags);
SECURITY_STATUS NCryptVerifySignature(NCRYPT_KEY_HANDLE hKey, const void* pPaddingInfo, const BYTE* pbHashValue,
                                      DWORD cbHashValue, const BYTE* pbSignature, DWORD cbSignature, DWORD dwFlags);
SECURITY_STATUS NCryptEncrypt(NCRYPT_KEY_HANDLE hKey, const BYTE* pbInput, DWORD cbInput, const void* pPaddingInfo,
                              PBYTE pbOutput, DWORD cbOutput, DWORD* pcbResult, DWORD dwFlags);
SECURITY_STATUS NCryptDecrypt(NCRYPT_KEY_HANDLE hKey, const BYTE* pbInput, DWORD cbInput, const void* pPaddingInfo,
                              PBYTE pbOutput, DWORD cbOutput, DWORD* pcbResult, DWORD dwFlags);
// Deletes the key from its store and releases the handle (also on failure).
SECURITY_STATUS NCryptDeleteKey(NCRYPT_KEY_HANDLE hKey, DWORD dwFlags);
SECURITY_STATUS NCryptFreeObject(NCRYPT_HANDLE hObject);
SECURITY_STATUS NCryptFreeBuffer(PVOID pvInput);

}  // namespace win
