/*
 * Serves the platform's algorithm enumeration from a fixed table. BCryptEnumAlgorithms keeps the
 * rows whose operation bits meet the caller's mask. It packs those records and copies of their
 * names into one heap block and hands that block to the caller, who releases it with
 * BCryptFreeBuffer.
 */
#include "platform/win_bcrypt.h"

#include <cstdlib>
#include <cstring>
#include <vector>

#include "platform/internal/EntryGuard.h"
#include "platform/win_testhooks.h"

namespace win {

namespace {

// One table row: the wide name handed out, the interface class copied into dwClass, and a bit set
// of the operations the row serves, tested against the caller's mask.
struct Alg {
    const wchar_t* name;
    ULONG cls;
    ULONG ops;
};

// What OpenSSL behind the layer can do, under the platform's names.
const Alg kAlgs[] = {
    {L"MD2", BCRYPT_HASH_INTERFACE, BCRYPT_HASH_OPERATION},
    {L"MD4", BCRYPT_HASH_INTERFACE, BCRYPT_HASH_OPERATION},
    {L"MD5", BCRYPT_HASH_INTERFACE, BCRYPT_HASH_OPERATION},
    {L"SHA1", BCRYPT_HASH_INTERFACE, BCRYPT_HASH_OPERATION},
    {L"SHA256", BCRYPT_HASH_INTERFACE, BCRYPT_HASH_OPERATION},
    {L"SHA384", BCRYPT_HASH_INTERFACE, BCRYPT_HASH_OPERATION},
    {L"SHA512", BCRYPT_HASH_INTERFACE, BCRYPT_HASH_OPERATION},
    {L"RSA", BCRYPT_ASYMMETRIC_ENCRYPTION_INTERFACE,
     BCRYPT_ASYMMETRIC_ENCRYPTION_OPERATION | BCRYPT_SIGNATURE_OPERATION},
    {L"ECDH_P256", BCRYPT_SECRET_AGREEMENT_INTERFACE, BCRYPT_SECRET_AGREEMENT_OPERATION},
    {L"ECDH_P384", BCRYPT_SECRET_AGREEMENT_INTERFACE, BCRYPT_SECRET_AGREEMENT_OPERATION},
    {L"ECDH_P521", BCRYPT_SECRET_AGREEMENT_INTERFACE, BCRYPT_SECRET_AGREEMENT_OPERATION},
    {L"ECDSA_P256", BCRYPT_SIGNATURE_INTERFACE, BCRYPT_SIGNATURE_OPERATION},
    {L"ECDSA_P384", BCRYPT_SIGNATURE_INTERFACE, BCRYPT_SIGNATURE_OPERATION},
    {L"ECDSA_P521", BCRYPT_SIGNATURE_INTERFACE, BCRYPT_SIGNATURE_OPERATION},
};

}  // namespace

NTSTATUS BCryptEnumAlgorithms(ULONG dwAlgOperations, ULONG* pAlgCount, BCRYPT_ALGORITHM_IDENTIFIER** ppAlgList,
                              ULONG dwFlags)
try {
    const guard::InLayer inLayer;
    // Both out-pointers are required and no flag is accepted; a nonzero dwFlags fails before the
    // outputs are touched.
    if (!pAlgCount || !ppAlgList || dwFlags)
        return static_cast<NTSTATUS>(STATUS_INVALID_PARAMETER);
    *ppAlgList = nullptr;
    *pAlgCount = 0;
    // The outputs are already reset here, so an injected fault leaves a null list and a count of
    // 0.
    if (DWORD fault = testhooks::TakeFault("BCryptEnumAlgorithms", L""))
        return static_cast<NTSTATUS>(fault);
    std::vector<const Alg*> chosen;
    // Any shared bit selects a row: a mask of BCRYPT_HASH_OPERATION | BCRYPT_SIGNATURE_OPERATION
    // picks the seven hashes, RSA and the three ECDSA curves, 11 rows. A mask of 0 picks none, yet
    // a block is still allocated and returned with count 0.
    for (const Alg& a : kAlgs)
        if (a.ops & dwAlgOperations)
            chosen.push_back(&a);
    // One block: the records, then their names.
    std::size_t head = sizeof(BCRYPT_ALGORITHM_IDENTIFIER) * chosen.size();
    // Counts wide units including each terminator, so "SHA256" adds 7.
    std::size_t text = 0;
    for (const Alg* a : chosen)
        text += std::wcslen(a->name) + 1;
    auto* block = static_cast<char*>(std::malloc(head + text * sizeof(wchar_t) + 1));
    if (!block)
        return static_cast<NTSTATUS>(STATUS_NO_MEMORY);
    auto* out = reinterpret_cast<BCRYPT_ALGORITHM_IDENTIFIER*>(block);
    // The names start right after the records, so every pszName points into the same block and one
    // free releases records and names together.
    auto* names = reinterpret_cast<wchar_t*>(block + head);
    for (std::size_t i = 0; i < chosen.size(); ++i) {
        std::size_t n = std::wcslen(chosen[i]->name) + 1;
        std::memcpy(names, chosen[i]->name, n * sizeof(wchar_t));
        out[i] = {names, chosen[i]->cls, 0};
        names += n;
    }
    *ppAlgList = out;
    *pAlgCount = static_cast<ULONG>(chosen.size());
    return 0;
} catch (...) {
    return guard::BCryptFailure("BCryptEnumAlgorithms");
}

// Releases the single block BCryptEnumAlgorithms allocated; std::free ignores null.
void BCryptFreeBuffer(PVOID pvBuffer)
{
    std::free(pvBuffer);
}

}  // namespace win
