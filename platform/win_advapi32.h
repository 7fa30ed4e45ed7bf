// CryptoAPI (advapi32) subset over the layer's key-container core.
//
// Providers (see win_testhooks.h for their settings): the software CSPs
// "Microsoft Enhanced RSA and AES Cryptographic Provider" (type 24),
// "Microsoft Enhanced Cryptographic Provider v1.0" and "Microsoft Strong
// Cryptographic Provider" (type 1) share one software container store; the
// card providers "Microsoft Base Smart Card Crypto Provider" and the maker's
// "SorvatCSP" keep their containers on the card in one of the layer's own
// readers (`\\.\reader\container`, or the first reader holding a card).
// Numbers in blobs, signatures and cipher texts are little-endian, as
// CryptoAPI writes them. Every failing call returns FALSE and sets the
// thread's last error.
#pragma once

#include <functional>
#include <string>

#include "platform/win_crypt32.h"
#include "platform/win_types.h"

namespace win {

using HCRYPTPROV = ULONG_PTR;
using HCRYPTKEY = ULONG_PTR;
using HCRYPTHASH = ULONG_PTR;

constexpr DWORD NTE_PROV_TYPE_NO_MATCH = 0x8009001Bu;
constexpr DWORD ERROR_CALL_NOT_IMPLEMENTED = 120;

constexpr DWORD PROV_RSA_FULL = 1;
constexpr DWORD PROV_DSS_DH = 13;
constexpr DWORD PROV_RSA_AES = 24;

// CryptAcquireContext flags.
constexpr DWORD CRYPT_VERIFYCONTEXT = 0xF0000000u;
constexpr DWORD CRYPT_NEWKEYSET = 0x8;
constexpr DWORD CRYPT_DELETEKEYSET = 0x10;
constexpr DWORD CRYPT_MACHINE_KEYSET = 0x20;
constexpr DWORD CRYPT_SILENT = 0x40;
constexpr DWORD CRYPT_DEFAULT_CONTAINER_OPTIONAL = 0x80;
// The maker's CSP from version 2.64: delete only the signature key, or only
// the other keys, and keep the container.
constexpr DWORD SORVAT_DELETE_SIGNATURE_KEY = 0x4000000;
constexpr DWORD SORVAT_DELETE_OTHER_KEY = 0x8000000;

// Key specs and generation flags (key size in the high 16 bits).
constexpr DWORD AT_KEYEXCHANGE = 1;
constexpr DWORD AT_SIGNATURE = 2;
constexpr DWORD CRYPT_EXPORTABLE = 0x1;
constexpr DWORD CRYPT_USER_PROTECTED = 0x2;
constexpr DWORD CRYPT_FORCE_KEY_PROTECTION_HIGH = 0x8000;

constexpr ALG_ID CALG_MD4 = 0x8002;

// Blobs.
constexpr DWORD PUBLICKEYBLOB = 6;
constexpr DWORD PRIVATEKEYBLOB = 7;

struct BLOBHEADER {
    BYTE bType;
    BYTE bVersion;
    WORD reserved;
    ALG_ID aiKeyAlg;
};
struct RSAPUBKEY {
    DWORD magic;
    DWORD bitlen;
    DWORD pubexp;
};

// Hash parameters.
constexpr DWORD HP_ALGID = 1;
constexpr DWORD HP_HASHVAL = 2;
constexpr DWORD HP_HASHSIZE = 4;

// Encryption.
constexpr DWORD CRYPT_OAEP = 0x40;

// Provider parameters.
constexpr DWORD PP_ENUMALGS = 1;
constexpr DWORD PP_ENUMCONTAINERS = 2;
constexpr DWORD PP_NAME = 4;
constexpr DWORD PP_VERSION = 5;
constexpr DWORD PP_CONTAINER = 6;
constexpr DWORD PP_PROVTYPE = 16;
constexpr DWORD PP_ENUMALGS_EX = 22;
constexpr DWORD PP_USER_CERTSTORE = 42;
constexpr DWORD PP_SMARTCARD_GUID = 45;
constexpr DWORD PP_ROOT_CERTSTORE = 46;
constexpr DWORD CRYPT_FIRST = 1;
constexpr DWORD CRYPT_NEXT = 2;
// The maker's provider parameters.
constexpr DWORD PP_GETROOTIDS = 0x10000002;
constexpr DWORD PP_GETROOTCERT = 0x10000003;
constexpr DWORD PP_DELETEROOTCERT = 0x10000004;
constexpr DWORD PP_IMPORTROOTCERT = 0x10000005;
constexpr DWORD PP_SET_DEFAULT_CONTAINER = 0x10000006;
constexpr DWORD PP_GETPARTNERIDS = 0x10000007;
constexpr DWORD PP_GETPARTNERCERT = 0x10000008;
constexpr DWORD PP_DELETEPARTNERCERT = 0x10000009;
constexpr DWORD PP_IMPORTPARTNERCERT = 0x1000000a;
constexpr DWORD PP_CARDNUMBER = 0x10000021;

// Key parameters.
constexpr DWORD KP_ALGID = 7;
constexpr DWORD KP_BLOCKLEN = 8;
constexpr DWORD KP_KEYLEN = 9;
constexpr DWORD KP_PERMISSIONS = 6;
constexpr DWORD KP_CERTIFICATE = 26;
constexpr DWORD CRYPT_EXPORT = 0x4;
// The maker's key parameters.
constexpr DWORD KP_PROOF = 0x10000000;
constexpr DWORD KP_REQUEST = 0x10000020;
constexpr DWORD KP_KEYSPEC_CODE = 0x10000022;
// The layer's own key parameters (read only, persisted keys): the key the
// handle's key spec signs with now, which follows the container when its
// key is replaced. KP_SIGNING_SERIAL: 8 bytes, a number that changes
// whenever that key does. KP_SIGNING_PUBLICKEY: the same 8 bytes, then that
// key's PUBLICKEYBLOB, read together.
constexpr DWORD KP_SIGNING_SERIAL = 0x4A580001;
constexpr DWORD KP_SIGNING_PUBLICKEY = 0x4A580002;

// Algorithm classes in ALG_ID.
constexpr ALG_ID ALG_CLASS_SIGNATURE = 0x2000;
constexpr ALG_ID ALG_CLASS_HASH = 0x8000;
constexpr ALG_ID ALG_CLASS_KEY_EXCHANGE = 0xA000;

struct PROV_ENUMALGS_EX {
    ALG_ID aiAlgid;
    DWORD dwDefaultLen;
    DWORD dwMinLen;
    DWORD dwMaxLen;
    DWORD dwProtocols;
    DWORD dwNameLen;
    CHAR szName[20];
    DWORD dwLongNameLen;
    CHAR szLongName[40];
};
static_assert(sizeof(PROV_ENUMALGS_EX) == 88, "PROV_ENUMALGS_EX keeps its Windows size");

BOOL CryptAcquireContextW(HCRYPTPROV* phProv, LPCWSTR szContainer, LPCWSTR szProvider, DWORD dwProvType, DWORD dwFlags);
BOOL CryptReleaseContext(HCRYPTPROV hProv, DWORD dwFlags);
// pcbProvName in bytes, counting the NUL (wchar_t units).
BOOL CryptEnumProvidersW(DWORD dwIndex, DWORD* pdwReserved, DWORD dwFlags, DWORD* pdwProvType, LPWSTR szProvName,
                         DWORD* pcbProvName);
BOOL CryptGetProvParam(HCRYPTPROV hProv, DWORD dwParam, BYTE* pbData, DWORD* pdwDataLen, DWORD dwFlags);
BOOL CryptSetProvParam(HCRYPTPROV hProv, DWORD dwParam, const BYTE* pbData, DWORD dwFlags);

BOOL CryptGenKey(HCRYPTPROV hProv, ALG_ID Algid, DWORD dwFlags, HCRYPTKEY* phKey);
BOOL CryptGetUserKey(HCRYPTPROV hProv, DWORD dwKeySpec, HCRYPTKEY* phUserKey);
BOOL CryptImportKey(HCRYPTPROV hProv, const BYTE* pbData, DWORD dwDataLen, HCRYPTKEY hPubKey, DWORD dwFlags,
                    HCRYPTKEY* phKey);
BOOL CryptExportKey(HCRYPTKEY hKey, HCRYPTKEY hExpKey, DWORD dwBlobType, DWORD dwFlags, BYTE* pbData,
                    DWORD* pdwDataLen);
BOOL CryptDuplicateKey(HCRYPTKEY hKey, DWORD* pdwReserved, DWORD dwFlags, HCRYPTKEY* phKey);
BOOL CryptDestroyKey(HCRYPTKEY hKey);
BOOL CryptGetKeyParam(HCRYPTKEY hKey, DWORD dwParam, BYTE* pbData, DWORD* pdwDataLen, DWORD dwFlags);
BOOL CryptSetKeyParam(HCRYPTKEY hKey, DWORD dwParam, const BYTE* pbData, DWORD dwFlags);

BOOL CryptCreateHash(HCRYPTPROV hProv, ALG_ID Algid, HCRYPTKEY hKey, DWORD dwFlags, HCRYPTHASH* phHash);
BOOL CryptHashData(HCRYPTHASH hHash, const BYTE* pbData, DWORD dwDataLen, DWORD dwFlags);
BOOL CryptGetHashParam(HCRYPTHASH hHash, DWORD dwParam, BYTE* pbData, DWORD* pdwDataLen, DWORD dwFlags);
BOOL CryptSetHashParam(HCRYPTHASH hHash, DWORD dwParam, const BYTE* pbData, DWORD dwFlags);
BOOL CryptDestroyHash(HCRYPTHASH hHash);
// PKCS#1 v1.5 with the DigestInfo of the hash's algorithm; little-endian.
BOOL CryptSignHashW(HCRYPTHASH hHash, DWORD dwKeySpec, LPCWSTR szDescription, DWORD dwFlags, BYTE* pbSignature,
                    DWORD* pdwSigLen);
BOOL CryptVerifySignatureW(HCRYPTHASH hHash, const BYTE* pbSignature, DWORD dwSigLen, HCRYPTKEY hPubKey,
                           LPCWSTR szDescription, DWORD dwFlags);

// In place; pbData null asks the size. PKCS#1 v1.5 type 2, or OAEP (SHA-1,
// no label) with CRYPT_OAEP.
BOOL CryptEncrypt(HCRYPTKEY hKey, HCRYPTHASH hHash, BOOL Final, DWORD dwFlags, BYTE* pbData, DWORD* pdwDataLen,
                  DWORD dwBufLen);
BOOL CryptDecrypt(HCRYPTKEY hKey, HCRYPTHASH hHash, BOOL Final, DWORD dwFlags, BYTE* pbData, DWORD* pdwDataLen);

// The store a card provider uses for the card in `reader`: a resolver a test
// installs; else the store of the virtual store card inserted there
// (win_storecard.h); else the key-container core's "card-<encoded reader>".
using CardStoreResolver = std::function<std::string(const std::wstring& reader)>;
void SetCardStoreResolver(CardStoreResolver resolver);
// The store of the card in `reader`, as the card providers (CSP and KSP) use it.
std::string CardStoreForReader(const std::wstring& reader);
// How the card providers (CSP and KSP) read a container name:
// `\\.\reader\container`, `\\.\reader\` or `\\.\reader` name a card
// (`hasReader`); other names are plain container names.
void SplitContainerName(const std::wstring& name, std::wstring& reader, std::wstring& container, bool& hasReader);

}  // namespace win
