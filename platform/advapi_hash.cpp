// CryptoAPI hashes, and the signatures made and checked over them.
#include "platform/win_advapi32.h"

#include <openssl/evp.h>
#include <openssl/provider.h>

#include <mutex>

#include "platform/internal/EntryGuard.h"
#include "platform/internal/advapi_state.h"
#include "platform/win_error.h"

namespace win {

using namespace advapi;

// --- Hashes -----------------------------------------------------------------

BOOL CryptCreateHash(HCRYPTPROV hProv, ALG_ID Algid, HCRYPTKEY hKey, DWORD dwFlags, HCRYPTHASH* phHash)
try {
    const guard::InLayer inLayer;
    auto ctx = FindHandle(g_provs, hProv);
    if (!ctx)
        return Fail(NTE_BAD_UID);
    testhooks::Record("CryptCreateHash", ctx->prov.name, ctx->container, dwFlags, Algid);
    if (!phHash)
        return Fail(ERROR_INVALID_PARAMETER);
    *phHash = 0;
    if (hKey || dwFlags)
        return Fail(NTE_BAD_FLAGS);
    if (!HashSupported(ctx->prov, Algid))
        return Fail(NTE_BAD_ALGID);
    if (Algid == CALG_MD4) {
        // MD4 lives in OpenSSL 3's legacy provider, which the program loads
        // beside the default one anyway. Kept for the process and unloaded at
        // its end: the holders are made after OpenSSL's own exit handler is
        // registered, so they go before OpenSSL's clean-up does.
        static std::once_flag once;
        std::call_once(once, [] {
            static const internal::ProviderPtr defaults(OSSL_PROVIDER_load(nullptr, "default"));
            static const internal::ProviderPtr legacy(OSSL_PROVIDER_load(nullptr, "legacy"));
        });
    }
    auto h = std::make_shared<HashObj>();
    h->ctx = ctx;
    h->alg = Algid;
    h->md = keys::DigestForAlgId(Algid);
    h->mdctx.reset(EVP_MD_CTX_new());
    if (!h->md || !h->mdctx || EVP_DigestInit_ex(h->mdctx.get(), h->md, nullptr) != 1)
        return Fail(NTE_BAD_ALGID);
    *phHash = AddHandle(g_hashes, h);
    return TRUE;
} catch (...) {
    return guard::CryptoApiFailure("CryptCreateHash");
}

BOOL CryptHashData(HCRYPTHASH hHash, const BYTE* pbData, DWORD dwDataLen, DWORD dwFlags)
try {
    const guard::InLayer inLayer;
    auto h = FindHandle(g_hashes, hHash);
    if (!h)
        return Fail(NTE_BAD_HASH);
    if (dwFlags)
        return Fail(NTE_BAD_FLAGS);
    if (h->finished)
        return Fail(NTE_BAD_HASH_STATE);
    if (dwDataLen && !pbData)
        return Fail(ERROR_INVALID_PARAMETER);
    if (EVP_DigestUpdate(h->mdctx.get(), pbData, dwDataLen) != 1)
        return Fail(NTE_FAIL);
    return TRUE;
} catch (...) {
    return guard::CryptoApiFailure("CryptHashData");
}

namespace {

bool FinishHash(HashObj& h)
{
    if (h.finished)
        return true;
    unsigned char out[EVP_MAX_MD_SIZE];
    unsigned len = 0;
    if (EVP_DigestFinal_ex(h.mdctx.get(), out, &len) != 1)
        return Fail(NTE_FAIL);
    h.value.assign(out, out + len);
    h.finished = true;
    return true;
}

}  // namespace

BOOL CryptGetHashParam(HCRYPTHASH hHash, DWORD dwParam, BYTE* pbData, DWORD* pdwDataLen, DWORD dwFlags)
try {
    const guard::InLayer inLayer;
    auto h = FindHandle(g_hashes, hHash);
    if (!h)
        return Fail(NTE_BAD_HASH);
    if (dwFlags)
        return Fail(NTE_BAD_FLAGS);
    switch (dwParam) {
    case HP_ALGID:
        return PutDword(h->alg, pbData, pdwDataLen);
    case HP_HASHSIZE:
        return PutDword(static_cast<DWORD>(EVP_MD_size(h->md)), pbData, pdwDataLen);
    case HP_HASHVAL:
        if (!pbData)
            return PutData(nullptr, static_cast<std::size_t>(EVP_MD_size(h->md)), nullptr, pdwDataLen);
        if (!FinishHash(*h))
            return FALSE;
        return PutData(h->value.data(), h->value.size(), pbData, pdwDataLen);
    default:
        return Fail(NTE_BAD_TYPE);
    }
} catch (...) {
    return guard::CryptoApiFailure("CryptGetHashParam");
}

BOOL CryptSetHashParam(HCRYPTHASH hHash, DWORD dwParam, const BYTE* pbData, DWORD dwFlags)
try {
    const guard::InLayer inLayer;
    auto h = FindHandle(g_hashes, hHash);
    if (!h)
        return Fail(NTE_BAD_HASH);
    if (dwFlags)
        return Fail(NTE_BAD_FLAGS);
    if (dwParam != HP_HASHVAL)
        return Fail(NTE_BAD_TYPE);
    if (!pbData)
        return Fail(ERROR_INVALID_PARAMETER);
    // A value set from outside: the object now stands for that digest.
    h->value.assign(pbData, pbData + EVP_MD_size(h->md));
    h->finished = true;
    return TRUE;
} catch (...) {
    return guard::CryptoApiFailure("CryptSetHashParam");
}

BOOL CryptDestroyHash(HCRYPTHASH hHash)
try {
    const guard::InLayer inLayer;
    if (!RemoveHandle(g_hashes, hHash))
        return Fail(NTE_BAD_HASH);
    return TRUE;
} catch (...) {
    return guard::CryptoApiFailure("CryptDestroyHash");
}

namespace {

// Reads of a key that was replaced while a signature read it, before the
// signature gives up.
constexpr int kKeyReads = 3;

}  // namespace

BOOL CryptSignHashW(HCRYPTHASH hHash, DWORD dwKeySpec, LPCWSTR szDescription, DWORD dwFlags, BYTE* pbSignature,
                    DWORD* pdwSigLen)
try {
    const guard::InLayer inLayer;
    auto h = FindHandle(g_hashes, hHash);
    if (!h)
        return Fail(NTE_BAD_HASH);
    testhooks::Record("CryptSignHashW", h->ctx->prov.name, h->ctx->container, dwFlags, dwKeySpec);
    if (szDescription || dwFlags)
        return Fail(NTE_BAD_FLAGS);
    if (!pdwSigLen)
        return Fail(ERROR_INVALID_PARAMETER);
    ProvCtx& ctx = *h->ctx;
    if (ctx.container.empty())
        return Fail(NTE_BAD_KEYSET);
    std::shared_ptr<LoadedKey> loaded;
    EvpPkeyPtr made, key;
    // A key replaced between reading the view of it and reading its private
    // half is read again: what signs is always the key the view reports.
    for (int read = 1;; ++read) {
        bool replaced = false;
        auto again = [&] { return replaced && read < kKeyReads; };
        loaded = LoadedKeyOf(ctx, dwKeySpec);
        if (!loaded)
            return Fail(RefusedOr(NTE_NO_KEY));
        if (!(loaded->meta.usage & keys::KEY_USAGE_SIGN))
            return Fail(NTE_PERM);
        // A key that asks the user (passphrase, PIN) still asks for each
        // signature; the signature is then made with the key this context made.
        made = MadeKey(ctx, dwKeySpec);
        key.reset();
        if (made && !AsksUser(loaded->meta))
            key = std::move(made);
        // The size comes from the public half: asking the length must not ask a
        // protected key's password (the signature itself asks it once).
        EVP_PKEY* pub = key ? key.get() : PublicOf(*loaded);
        if (!pub) {
            if (!PrivateOf(ctx, *loaded, key, &replaced)) {
                if (again())
                    continue;
                return FALSE;
            }
            pub = key.get();
        }
        std::size_t size = static_cast<std::size_t>(EVP_PKEY_size(pub));
        if (!pbSignature) {
            *pdwSigLen = static_cast<DWORD>(size);
            return TRUE;
        }
        if (*pdwSigLen < size) {
            *pdwSigLen = static_cast<DWORD>(size);
            return Fail(ERROR_MORE_DATA);
        }
        if (!key && !PrivateOf(ctx, *loaded, key, &replaced)) {
            if (again())
                continue;
            return FALSE;
        }
        break;
    }
    if (!FinishHash(*h))
        return FALSE;
    if (made)
        key = std::move(made);
    // The set-up is kept only for a key that asks nobody: a key that asks
    // is not held beyond its signature.
    const bool keep = !AsksUser(loaded->meta);
    internal::EvpPkeyCtxPtr sign =
        keep ? TakeSignContext(ctx, key.get(), h->md) : keys::RsaSignContext(key.get(), h->md, false);
    Bytes sig;
    if (!sign || !keys::RsaSignWith(sign.get(), h->value, sig))
        return FALSE;
    if (keep)
        KeepSignContext(ctx, key.get(), h->md, std::move(sign));
    keys::Reverse(sig);
    return PutData(sig.data(), sig.size(), pbSignature, pdwSigLen);
} catch (...) {
    return guard::CryptoApiFailure("CryptSignHashW");
}

BOOL CryptVerifySignatureW(HCRYPTHASH hHash, const BYTE* pbSignature, DWORD dwSigLen, HCRYPTKEY hPubKey,
                           LPCWSTR szDescription, DWORD dwFlags)
try {
    const guard::InLayer inLayer;
    auto h = FindHandle(g_hashes, hHash);
    if (!h)
        return Fail(NTE_BAD_HASH);
    auto k = FindHandle(g_keys, hPubKey);
    if (!k)
        return Fail(NTE_BAD_KEY);
    if (szDescription || dwFlags)
        return Fail(NTE_BAD_FLAGS);
    if (!pbSignature)
        return Fail(ERROR_INVALID_PARAMETER);
    EVP_PKEY* pub = PublicOf(*k);
    if (!pub || !FinishHash(*h))
        return FALSE;
    Bytes sig(pbSignature, pbSignature + dwSigLen);
    keys::Reverse(sig);
    return keys::RsaVerifyDigest(pub, h->md, false, h->value, sig) ? TRUE : FALSE;
} catch (...) {
    return guard::CryptoApiFailure("CryptVerifySignatureW");
}

}  // namespace win
