// BCrypt subset: the algorithm enumeration the CNG provider asks for its
// hash list.
#pragma once

#include "platform/win_types.h"

namespace win {

using NTSTATUS = LONG;

constexpr ULONG BCRYPT_CIPHER_OPERATION = 0x1;
constexpr ULONG BCRYPT_HASH_OPERATION = 0x2;
constexpr ULONG BCRYPT_ASYMMETRIC_ENCRYPTION_OPERATION = 0x4;
constexpr ULONG BCRYPT_SECRET_AGREEMENT_OPERATION = 0x8;
constexpr ULONG BCRYPT_SIGNATURE_OPERATION = 0x10;
constexpr ULONG BCRYPT_HASH_INTERFACE = 2;
constexpr ULONG BCRYPT_ASYMMETRIC_ENCRYPTION_INTERFACE = 3;
constexpr ULONG BCRYPT_SECRET_AGREEMENT_INTERFACE = 4;
constexpr ULONG BCRYPT_SIGNATURE_INTERFACE = 5;
constexpr DWORD STATUS_UNSUCCESSFUL = 0xC0000001u;
constexpr DWORD STATUS_INVALID_PARAMETER = 0xC000000Du;
constexpr DWORD STATUS_NO_MEMORY = 0xC0000017u;

struct BCRYPT_ALGORITHM_IDENTIFIER {
    LPWSTR pszName;
    ULONG dwClass;
    ULONG dwFlags;
};

// The algorithms of the requested operations (several bits: all of them);
// the array is freed with BCryptFreeBuffer.
NTSTATUS BCryptEnumAlgorithms(ULONG dwAlgOperations, ULONG* pAlgCount, BCRYPT_ALGORITHM_IDENTIFIER** ppAlgList,
                              ULONG dwFlags);
void BCryptFreeBuffer(PVOID pvBuffer);

}  // namespace win
