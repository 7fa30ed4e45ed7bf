// CryptoAPI keys: generation, import, export, parameters, and RSA
// encryption with them.
#include "platform/win_advapi32.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/x509.h>

#include <cstring>
#include <optional>

#include "platform/internal/EntryGuard.h"
#include "platform/internal/advapi_state.h"
#include "platform/internal/storecard.h"
#include "platform/win_error.h"
#include "platform/win_scard.h"
#include "platform/win_storecard.h"

namespace win {

using namespace advapi;

namespace {

using X509Ptr = std::unique_ptr<X509, internal::Free<X509_free>>;

// Tells whether a raw spec value is one of the three extra key specs; SpecFor passes such a value
// through as the key's spec only when the provider is a maker.
bool IsMakerSpec(DWORD spec)
{
    return spec == 3 || spec == 6 || spec == 10;
}

}  // namespace

// --- Keys -------------------------------------------------------------------

bool advapi::LoadPrivate(KeyObj& k)
{
    // A handle that already holds its private key, whether generated, imported or loaded earlier,
    // returns at once without touching the store.
    if (k.key)
        return true;
    // A handle with no key in memory and none in a container has nothing to load from.
    if (!k.persisted)
        return Fail(NTE_BAD_KEY);
    // Fails before the store is read: loading a PIN or passphrase protected key could ask the
    // user, which a silent context forbids.
    if (k.ctx->silent && (k.meta.needsPin || k.meta.protection != keys::KEY_PROTECTION_NONE))
        return Fail(NTE_SILENT_CONTEXT);
    KeyMeta read;
    // The stored metadata comes back in `read` so its public key can be compared with the one this
    // handle was opened for.
    EvpPkeyPtr key = ContainerStore(k.ctx->store).LoadKey(k.ctx->container, k.meta.spec, &read);
    if (!key)
        return false;
    // The handle reports the key it was made for; one put in its place since
    // is not that key.
    if (read.publicKey != k.meta.publicKey)
        return Fail(NTE_BAD_KEY);
    // Cached on the handle, so later calls return at the first check and the user is asked at most
    // once per handle.
    k.key = std::move(key);
    return true;
}

// Public uses (export of the public blob, key length, encryption, the
// certificate check) take the public half from the metadata, so a protected
// key asks for its passphrase only when the private key is used.
EVP_PKEY* advapi::PublicOf(KeyObj& k)
{
    // With the private key loaded, that key object also serves as the public half, so nothing is
    // parsed.
    if (k.key)
        return k.key.get();
    // Built from the metadata once and cached in `pub`; later calls reuse it.
    if (!k.pub)
        k.pub = keys::PublicKeyFromMeta(k.meta);
    return k.pub.get();
}

namespace {

ALG_ID KeyAlgId(const KeyMeta& m)
{
    // Every spec other than AT_SIGNATURE, including the maker specs, reports CALG_RSA_KEYX.
    return m.spec == AT_SIGNATURE ? CALG_RSA_SIGN : CALG_RSA_KEYX;
}

BOOL SaveMeta(KeyObj& k)
{
    ContainerStore store(k.ctx->store);
    // The metadata is written only while the store's lock is held, so it cannot interleave with
    // another writer's update.
    ContainerStore::Lock lock(store);
    if (!lock.held())
        return FALSE;
    return store.SaveMeta(k.ctx->container, k.meta) ? TRUE : FALSE;
}

std::optional<DWORD> SpecFor(const ProvCtx& c, ALG_ID alg)
{
    // Accepts either a key spec or the matching RSA algorithm id, so CryptGenKey(AT_SIGNATURE) and
    // CryptGenKey(CALG_RSA_SIGN) give the same spec.
    if (alg == AT_KEYEXCHANGE || alg == CALG_RSA_KEYX)
        return AT_KEYEXCHANGE;
    if (alg == AT_SIGNATURE || alg == CALG_RSA_SIGN)
        return AT_SIGNATURE;
    if (c.prov.maker && IsMakerSpec(alg))
        return alg;
    return std::nullopt;
}

DWORD ProtectionOf(DWORD flags)
{
    // HIGH is tested first, so when both flags are set the key gets KEY_PROTECTION_HIGH.
    if (flags & CRYPT_FORCE_KEY_PROTECTION_HIGH)
        return keys::KEY_PROTECTION_HIGH;
    if (flags & CRYPT_USER_PROTECTED)
        return keys::KEY_PROTECTION_USER;
    return keys::KEY_PROTECTION_NONE;
}

// `generated`: made by the provider (else imported), which a card tells
// apart: only its own keys get a key-origin proof, and a full card answers
// each in its own way.
BOOL PersistNewKey(const std::shared_ptr<ProvCtx>& ctx, KeyMeta meta, EvpPkeyPtr key, bool generated, HCRYPTKEY* phKey)
{
    // The handle object gets its context now; its meta and key are filled in only once persisting
    // has succeeded.
    auto obj = std::make_shared<KeyObj>();
    obj->ctx = ctx;
    if (!keys::PublicKeyDer(key.get(), meta.publicKey))
        return FALSE;
    // Made before the key is stored: from then on nothing may fail.
    HandleEntry<KeyObj> handle = MakeHandleEntry(obj);
    MadeEntry made = MadeKeyEntry(meta.spec, key.get());
    // With no container the key is ephemeral: nothing is stored, `persisted` stays false, and the
    // handle alone holds the key.
    if (!ctx->container.empty()) {
        ContainerStore store(ctx->store);
        ContainerStore::Lock lock(store);
        if (!lock.held())
            return FALSE;
        // Decided under the lock, as NCryptFinalizeKey does: of two callers
        // generating into one container exactly one succeeds. (An import
        // replaces the key, as on the platform.)
        if (generated && store.HasKey(ctx->container, meta.spec))
            return Fail(NTE_EXISTS);
        // A nonzero status from the card's admission check fails the call; card-full becomes
        // NTE_FAIL for an import only, while a generated key reports the card status unchanged.
        if (DWORD status = storecard::AdmitNewKey(ctx->store, meta, key.get(), generated, ctx->prov.maker))
            return Fail(status == SCARD_E_WRITE_TOO_MANY && !generated ? NTE_FAIL : status);
        // The key is written while the lock from above is still held, so the existence check and
        // the store are one step for other callers.
        if (!store.StoreKey(ctx->container, meta, key.get()))
            return FALSE;
        obj->persisted = true;
        // Recorded for this context, so signatures made through it can use this key object (see
        // MadeKey in CryptSignHashW).
        RememberMadeKey(*ctx, std::move(made));
    }
    obj->meta = std::move(meta);
    obj->key = std::move(key);
    *phKey = AddHandle(g_keys, std::move(handle));
    return TRUE;
}

}  // namespace

BOOL CryptGenKey(HCRYPTPROV hProv, ALG_ID Algid, DWORD dwFlags, HCRYPTKEY* phKey)
try {
    const guard::InLayer inLayer;
    auto ctx = FindHandle(g_provs, hProv);
    if (!ctx)
        return Fail(NTE_BAD_UID);
    testhooks::Record("CryptGenKey", ctx->prov.name, ctx->container, dwFlags, Algid);
    if (!phKey)
        return Fail(ERROR_INVALID_PARAMETER);
    *phKey = 0;
    // A fault queued by a test hook for this provider is returned instead of doing the work.
    if (DWORD fault = testhooks::TakeFault("CryptGenKey", ctx->prov.name))
        return Fail(fault);
    auto spec = SpecFor(*ctx, Algid);
    if (!spec)
        return Fail(NTE_BAD_ALGID);
    const DWORD known = CRYPT_EXPORTABLE | CRYPT_USER_PROTECTED | CRYPT_FORCE_KEY_PROTECTION_HIGH;
    // Only the low word holds flags; the high word is the key length. For dwFlags 0x08000001 the
    // flag part is CRYPT_EXPORTABLE and the length is 0x0800, 2048 bits.
    if (dwFlags & 0xFFFFu & ~known)
        return Fail(NTE_BAD_FLAGS);
    DWORD bits = HIWORD(dwFlags);
    // A zero high word asks for the default length of 2048 bits.
    if (bits == 0)
        bits = 2048;
    DWORD minBits = ctx->prov.cardBacked ? 1024 : 512;
    DWORD maxBits = ctx->prov.cardBacked ? 4096 : 16384;
    // Card-backed providers accept 1024 to 4096 bits, others 512 to 16384, and in both cases a
    // multiple of 8: 1028 fails as 1028 % 8 is 4.
    if (bits < minBits || bits > maxBits || bits % 8)
        return Fail(NTE_BAD_FLAGS);
    if (ctx->silent && ProtectionOf(dwFlags) != keys::KEY_PROTECTION_NONE)
        return Fail(NTE_SILENT_CONTEXT);
    // Checked before the slow key generation so an occupied container fails cheaply; PersistNewKey
    // checks again under the lock, where the race is actually decided.
    if (!ctx->container.empty() && ContainerStore(ctx->store).HasKey(ctx->container, *spec))
        return Fail(NTE_EXISTS);

    KeyMeta meta;
    meta.spec = *spec;
    meta.algorithm = "RSA";
    // A signature key can only sign; an exchange key can sign and decrypt.
    meta.usage = *spec == AT_SIGNATURE ? keys::KEY_USAGE_SIGN : keys::KEY_USAGE_SIGN | keys::KEY_USAGE_DECRYPT;
    meta.exportable = dwFlags & CRYPT_EXPORTABLE;
    meta.protection = ProtectionOf(dwFlags);
    // Only a card-backed provider whose keys need a PIN marks the key; LoadPrivate then refuses to
    // load it in a silent context.
    meta.needsPin = ctx->prov.cardBacked && ctx->prov.keysNeedPin;
    EvpPkeyPtr key = keys::GenerateRsa(bits);
    if (!key)
        return FALSE;
    return PersistNewKey(ctx, std::move(meta), std::move(key), true, phKey);
} catch (...) {
    return guard::CryptoApiFailure("CryptGenKey");
}

BOOL CryptGetUserKey(HCRYPTPROV hProv, DWORD dwKeySpec, HCRYPTKEY* phUserKey)
try {
    const guard::InLayer inLayer;
    auto ctx = FindHandle(g_provs, hProv);
    if (!ctx)
        return Fail(NTE_BAD_UID);
    testhooks::Record("CryptGetUserKey", ctx->prov.name, ctx->container, 0, dwKeySpec);
    if (!phUserKey)
        return Fail(ERROR_INVALID_PARAMETER);
    *phUserKey = 0;
    if (ctx->container.empty())
        return Fail(NTE_NO_KEY);
    // The handle gets only metadata; the private key is loaded lazily by LoadPrivate, and public
    // uses build it from the metadata via PublicOf.
    auto obj = std::make_shared<KeyObj>();
    obj->ctx = ctx;
    if (!ContainerStore(ctx->store).LoadMeta(ctx->container, dwKeySpec, obj->meta))
        return Fail(RefusedOr(NTE_NO_KEY));
    // Marks the key as stored, which lets LoadPrivate read it from the container on first private
    // use.
    obj->persisted = true;
    *phUserKey = AddHandle(g_keys, obj);
    return TRUE;
} catch (...) {
    return guard::CryptoApiFailure("CryptGetUserKey");
}

BOOL CryptImportKey(HCRYPTPROV hProv, const BYTE* pbData, DWORD dwDataLen, HCRYPTKEY hPubKey, DWORD dwFlags,
                    HCRYPTKEY* phKey)
try {
    const guard::InLayer inLayer;
    auto ctx = FindHandle(g_provs, hProv);
    if (!ctx)
        return Fail(NTE_BAD_UID);
    testhooks::Record("CryptImportKey", ctx->prov.name, ctx->container, dwFlags, 0);
    if (!phKey || !pbData)
        return Fail(ERROR_INVALID_PARAMETER);
    *phKey = 0;
    if (DWORD fault = testhooks::TakeFault("CryptImportKey", ctx->prov.name))
        return Fail(fault);
    if (hPubKey)
        return Fail(NTE_BAD_KEY);  // wrapped blobs are not used by the callers
    const DWORD known = CRYPT_EXPORTABLE | CRYPT_USER_PROTECTED | CRYPT_FORCE_KEY_PROTECTION_HIGH;
    // Unlike CryptGenKey, the whole flag word is checked, so a key length in the high word is
    // rejected here.
    if (dwFlags & ~known)
        return Fail(NTE_BAD_FLAGS);
    ALG_ID alg = 0;
    bool priv = false;
    EvpPkeyPtr key = keys::ImportRsaBlob(Bytes(pbData, pbData + dwDataLen), &alg, &priv);
    if (!key)
        return FALSE;
    // A public blob is never stored: the handle keeps the key in memory, is marked public-only,
    // and takes its spec from the blob's algorithm id.
    if (!priv) {
        auto obj = std::make_shared<KeyObj>();
        obj->ctx = ctx;
        obj->meta.spec = alg == CALG_RSA_SIGN ? AT_SIGNATURE : AT_KEYEXCHANGE;
        obj->meta.algorithm = "RSA";
        obj->key = std::move(key);
        obj->publicOnly = true;
        *phKey = AddHandle(g_keys, obj);
        return TRUE;
    }
    // A private blob must name one of the two RSA algorithm ids, which decide the key's spec.
    if (alg != CALG_RSA_SIGN && alg != CALG_RSA_KEYX)
        return Fail(NTE_BAD_ALGID);
    if (ctx->silent && ProtectionOf(dwFlags) != keys::KEY_PROTECTION_NONE)
        return Fail(NTE_SILENT_CONTEXT);
    KeyMeta meta;
    meta.spec = alg == CALG_RSA_SIGN ? AT_SIGNATURE : AT_KEYEXCHANGE;
    meta.algorithm = "RSA";
    meta.usage = meta.spec == AT_SIGNATURE ? keys::KEY_USAGE_SIGN : keys::KEY_USAGE_SIGN | keys::KEY_USAGE_DECRYPT;
    meta.exportable = dwFlags & CRYPT_EXPORTABLE;
    meta.protection = ProtectionOf(dwFlags);
    meta.needsPin = ctx->prov.cardBacked && ctx->prov.keysNeedPin;
    return PersistNewKey(ctx, std::move(meta), std::move(key), false, phKey);
} catch (...) {
    return guard::CryptoApiFailure("CryptImportKey");
}

BOOL CryptExportKey(HCRYPTKEY hKey, HCRYPTKEY hExpKey, DWORD dwBlobType, DWORD dwFlags, BYTE* pbData, DWORD* pdwDataLen)
try {
    const guard::InLayer inLayer;
    auto k = FindHandle(g_keys, hKey);
    if (!k)
        return Fail(NTE_BAD_KEY);
    testhooks::Record("CryptExportKey", k->ctx->prov.name, k->ctx->container, dwFlags, dwBlobType);
    if (hExpKey || dwFlags)
        return Fail(NTE_BAD_FLAGS);
    bool priv = dwBlobType == PRIVATEKEYBLOB;
    if (!priv && dwBlobType != PUBLICKEYBLOB)
        return Fail(NTE_BAD_TYPE);
    // Public-only handles and keys made without CRYPT_EXPORTABLE never give out a private blob.
    if (priv && (k->publicOnly || !k->meta.exportable))
        return Fail(NTE_BAD_KEY_STATE);
    EVP_PKEY* source = nullptr;
    if (priv) {
        // Exporting the private half may load it from the store, which can ask the user for a
        // passphrase or PIN.
        if (!LoadPrivate(*k))
            return FALSE;
        source = k->key.get();
    } else if (!(source = PublicOf(*k))) {
        return FALSE;
    }
    Bytes blob;
    if (!keys::ExportRsaBlob(source, priv, KeyAlgId(k->meta), blob))
        return FALSE;
    BOOL ok = PutData(blob.data(), blob.size(), pbData, pdwDataLen);
    // Cleansed after copying out, since the blob may hold private key material.
    OPENSSL_cleanse(blob.data(), blob.size());
    return ok;
} catch (...) {
    return guard::CryptoApiFailure("CryptExportKey");
}

BOOL CryptDuplicateKey(HCRYPTKEY hKey, DWORD* pdwReserved, DWORD dwFlags, HCRYPTKEY* phKey)
try {
    const guard::InLayer inLayer;
    auto k = FindHandle(g_keys, hKey);
    if (!k)
        return Fail(NTE_BAD_KEY);
    testhooks::Record("CryptDuplicateKey", k->ctx->prov.name, k->ctx->container, dwFlags, 0);
    if (pdwReserved || dwFlags)
        return Fail(NTE_BAD_FLAGS);
    if (!phKey)
        return Fail(ERROR_INVALID_PARAMETER);
    if (DWORD fault = testhooks::TakeFault("CryptDuplicateKey", k->ctx->prov.name))
        return Fail(fault);
    // The provider profile decides whether duplication is offered at all.
    if (!k->ctx->prov.duplicateKeyImplemented)
        return Fail(ERROR_CALL_NOT_IMPLEMENTED);
    auto copy = std::make_shared<KeyObj>();
    copy->ctx = k->ctx;
    copy->meta = k->meta;
    copy->persisted = k->persisted;
    copy->publicOnly = k->publicOnly;
    if (k->key) {
        // A reference is added before the copy takes the same pointer, so both handles share one
        // key object and each gives up its own reference.
        EVP_PKEY_up_ref(k->key.get());
        copy->key.reset(k->key.get());
    }
    *phKey = AddHandle(g_keys, copy);
    return TRUE;
} catch (...) {
    return guard::CryptoApiFailure("CryptDuplicateKey");
}

BOOL CryptDestroyKey(HCRYPTKEY hKey)
try {
    const guard::InLayer inLayer;
    if (!RemoveHandle(g_keys, hKey))
        return Fail(NTE_BAD_KEY);
    return TRUE;
} catch (...) {
    return guard::CryptoApiFailure("CryptDestroyKey");
}

namespace {

// What a signature of the key's spec is made with now, as CryptSignHashW
// chooses it: its serial, and with `withKey` its public blob after it.
BOOL GetSigningKey(KeyObj& k, bool withKey, BYTE* pbData, DWORD* pdwDataLen)
{
    // Only stored private keys in a named container have a signing key to report.
    if (!k.persisted || k.publicOnly || k.ctx->container.empty())
        return Fail(NTE_BAD_TYPE);
    ProvCtx& ctx = *k.ctx;
    std::shared_ptr<LoadedKey> loaded = LoadedKeyOf(ctx, k.meta.spec);
    if (!loaded)
        return Fail(RefusedOr(NTE_NO_KEY));
    std::uint64_t serial = 0;
    // When this context made a key for the spec, its serial and key are reported, as
    // CryptSignHashW signs with that one; otherwise the loaded key's serial is used.
    EvpPkeyPtr made = MadeKey(ctx, k.meta.spec, &serial);
    if (!made)
        serial = loaded->serial;
    Bytes out(sizeof serial);
    // The output starts with the 8-byte serial in host byte order; with `withKey` the public blob
    // follows, so for a 2048-bit key the buffer is 8 bytes plus the blob.
    std::memcpy(out.data(), &serial, sizeof serial);
    if (withKey) {
        EVP_PKEY* pub = made ? made.get() : PublicOf(*loaded);
        Bytes blob;
        if (!pub || !keys::ExportRsaBlob(pub, false, KeyAlgId(loaded->meta), blob))
            return FALSE;
        out.insert(out.end(), blob.begin(), blob.end());
    }
    return PutData(out.data(), out.size(), pbData, pdwDataLen);
}

}  // namespace

BOOL CryptGetKeyParam(HCRYPTKEY hKey, DWORD dwParam, BYTE* pbData, DWORD* pdwDataLen, DWORD dwFlags)
try {
    const guard::InLayer inLayer;
    auto k = FindHandle(g_keys, hKey);
    if (!k)
        return Fail(NTE_BAD_KEY);
    testhooks::Record("CryptGetKeyParam", k->ctx->prov.name, k->ctx->container, dwFlags, dwParam);
    if (dwFlags)
        return Fail(NTE_BAD_FLAGS);
    if (DWORD fault = testhooks::TakeFault("CryptGetKeyParam", k->ctx->prov.name))
        return Fail(fault);
    bool maker = k->ctx->prov.maker;
    // What the card holds beside the key is read from the card each time:
    // another provider or the card module may have changed it.
    if (k->persisted && k->ctx->prov.cardBacked &&
        (dwParam == KP_CERTIFICATE || dwParam == KP_PROOF || dwParam == KP_REQUEST)) {
        KeyMeta now;
        // When the card's metadata cannot be read, the handle's cached metadata is answered
        // instead.
        if (ContainerStore(k->ctx->store).LoadMeta(k->ctx->container, k->meta.spec, now))
            k->meta = std::move(now);
    }
    switch (dwParam) {
    case KP_ALGID:
        return PutDword(KeyAlgId(k->meta), pbData, pdwDataLen);
    case KP_KEYLEN:
    case KP_BLOCKLEN:
        // Fails when no public half can be obtained, before the key size is read; both key length
        // and block length report the modulus size in bits.
        if (!PublicOf(*k))
            return FALSE;
        return PutDword(keys::KeyBits(PublicOf(*k)), pbData, pdwDataLen);
    case KP_PERMISSIONS:
        return PutDword(k->meta.exportable ? CRYPT_EXPORT : 0, pbData, pdwDataLen);
    case KP_CERTIFICATE:
        // A key without a certificate reports the card error for a missing file, not an NTE code.
        if (k->meta.certificate.empty())
            return Fail(SCARD_E_FILE_NOT_FOUND);
        return PutData(k->meta.certificate.data(), k->meta.certificate.size(), pbData, pdwDataLen);
    case KP_PROOF:
        if (!maker)
            return Fail(NTE_BAD_TYPE);
        if (k->meta.proof.empty())
            return Fail(NTE_NOT_FOUND);
        return PutData(k->meta.proof.data(), k->meta.proof.size(), pbData, pdwDataLen);
    case KP_REQUEST: {
        if (!maker)
            return Fail(NTE_BAD_TYPE);
        if (k->meta.request.empty())
            return Fail(NTE_NOT_FOUND);
        Bytes blob = storecard::PackRequest(k->meta.request);
        return PutData(blob.data(), blob.size(), pbData, pdwDataLen);
    }
    case KP_KEYSPEC_CODE:
        if (!maker)
            return Fail(NTE_BAD_TYPE);
        return PutDword(k->meta.spec, pbData, pdwDataLen);
    case KP_SIGNING_SERIAL:
    case KP_SIGNING_PUBLICKEY:
        return GetSigningKey(*k, dwParam == KP_SIGNING_PUBLICKEY, pbData, pdwDataLen);
    default:
        return Fail(NTE_BAD_TYPE);
    }
} catch (...) {
    return guard::CryptoApiFailure("CryptGetKeyParam");
}

namespace {

// Changes the key's metadata as the card holds it now (another provider may
// have written it since this handle read it), after the card's own check,
// all under the store's lock; the check's status (card full, missing root)
// fails the call as `map(status)`.
template <class Change, class Check, class MapStatus>
BOOL UpdateMeta(KeyObj& k, Change change, Check check, MapStatus map)
{
    ContainerStore store(k.ctx->store);
    ContainerStore::Lock lock(store);
    if (!lock.held())
        return FALSE;
    KeyMeta now;
    // When the store has no metadata for the key, the handle's copy is the base the change is
    // applied to.
    if (!store.LoadMeta(k.ctx->container, k.meta.spec, now))
        now = k.meta;
    // The check runs before the change, so a refused certificate or request leaves both the store
    // and the handle unchanged.
    if (DWORD status = check(now))
        return Fail(map(status));
    change(now);
    if (!store.SaveMeta(k.ctx->container, now))
        return FALSE;
    // The handle takes the new metadata only after the store has saved it.
    k.meta = std::move(now);
    return TRUE;
}

DWORD CardFullAsFail(DWORD status)
{
    // Only the card-full status is turned into NTE_FAIL; every other status passes through.
    return status == SCARD_E_WRITE_TOO_MANY ? NTE_FAIL : status;
}

}  // namespace

BOOL CryptSetKeyParam(HCRYPTKEY hKey, DWORD dwParam, const BYTE* pbData, DWORD dwFlags)
try {
    const guard::InLayer inLayer;
    auto k = FindHandle(g_keys, hKey);
    if (!k)
        return Fail(NTE_BAD_KEY);
    testhooks::Record("CryptSetKeyParam", k->ctx->prov.name, k->ctx->container, dwFlags, dwParam);
    if (DWORD fault = testhooks::TakeFault("CryptSetKeyParam", k->ctx->prov.name))
        return Fail(fault);
    // Parameters here change stored metadata, so keys that live only in a handle are refused.
    if (!k->persisted)
        return Fail(NTE_BAD_KEY);
    bool maker = k->ctx->prov.maker;
    switch (dwParam) {
    case KP_CERTIFICATE: {
        if (!pbData) {
            // Only the maker's card deletes a certificate this way.
            if (!maker)
                return Fail(NTE_BAD_DATA);
            k->meta.certificate.clear();
            // The cleared certificate is written directly with SaveMeta, without UpdateMeta's
            // reload or card check.
            return SaveMeta(*k);
        }
        const unsigned char* q = pbData;
        // At most 1 << 20 bytes (1,048,576) are parsed; `q` moves past the DER certificate, which
        // marks its end.
        X509Ptr cert(d2i_X509(nullptr, &q, 1 << 20));
        if (!cert)
            return Fail(NTE_BAD_DATA);
        EVP_PKEY* pub = PublicOf(*k);
        if (!pub)
            return FALSE;
        // A certificate of another key would make the container lie about its key.
        if (EVP_PKEY_eq(X509_get0_pubkey(cert.get()), pub) != 1)
            return Fail(NTE_BAD_PUBLIC_KEY);
        // The certificate's length is what the parse consumed, since the caller passes no length.
        std::size_t size = static_cast<std::size_t>(q - pbData);
        const std::string& store = k->ctx->store;
        // The maker's card takes a certificate only below one of its roots;
        // the store card does so through every provider.
        if (maker && !storecard::IsStoreCard(store) && !storecard::IssuedByCardRoot(store, cert.get()))
            return Fail(NTE_NOT_FOUND);
        return UpdateMeta(
            *k, [&](KeyMeta& m) { m.certificate.assign(pbData, q); },
            [&](const KeyMeta& m) {
                // The card's check receives the new certificate's length and the length of the one
                // it replaces.
                return storecard::AdmitCertificate(store, cert.get(), size, m.certificate.size());
            },
            [](DWORD status) { return status == ERROR_NOT_FOUND ? NTE_NOT_FOUND : CardFullAsFail(status); });
    }
    case KP_REQUEST: {
        if (!maker)
            return Fail(NTE_BAD_TYPE);
        // The card keeps the request itself; the blob is how this parameter carries it.
        Bytes request;
        // The request is unpacked from its blob with a limit of 1u << 20 bytes; a malformed blob
        // fails as bad data.
        if (!storecard::UnpackRequest(pbData, 1u << 20, request))
            return Fail(NTE_BAD_DATA);
        return UpdateMeta(
            *k, [&](KeyMeta& m) { m.request = request; },
            [&](const KeyMeta& m) { return storecard::CheckRoom(k->ctx->store, request.size(), m.request.size()); },
            CardFullAsFail);
    }
    case KP_PROOF:
        // Written by the card when it makes the key (tests set it here).
        if (!maker)
            return Fail(NTE_BAD_TYPE);
        // `dwFlags` carries the proof's length in bytes, so a zero length is refused along with a
        // null buffer.
        if (!pbData || dwFlags == 0)
            return Fail(NTE_BAD_DATA);
        k->meta.proof.assign(pbData, pbData + dwFlags);
        return SaveMeta(*k);
    default:
        return Fail(NTE_BAD_TYPE);
    }
} catch (...) {
    return guard::CryptoApiFailure("CryptSetKeyParam");
}

// --- Encryption -------------------------------------------------------------

BOOL CryptEncrypt(HCRYPTKEY hKey, HCRYPTHASH hHash, BOOL Final, DWORD dwFlags, BYTE* pbData, DWORD* pdwDataLen,
                  DWORD dwBufLen)
try {
    const guard::InLayer inLayer;
    auto k = FindHandle(g_keys, hKey);
    if (!k)
        return Fail(NTE_BAD_KEY);
    testhooks::Record("CryptEncrypt", k->ctx->prov.name, k->ctx->container, dwFlags, 0);
    if (hHash || !Final || (dwFlags & ~CRYPT_OAEP))
        return Fail(NTE_BAD_FLAGS);
    if (!pdwDataLen)
        return Fail(ERROR_INVALID_PARAMETER);
    EVP_PKEY* pub = PublicOf(*k);
    if (!pub)
        return FALSE;
    // With CRYPT_OAEP the padding is OAEP over SHA-1; without it a null digest selects the other
    // padding in the key helpers.
    const EVP_MD* oaep = (dwFlags & CRYPT_OAEP) ? EVP_sha1() : nullptr;
    std::size_t size = static_cast<std::size_t>(EVP_PKEY_size(pub));
    // The plaintext length is checked before the size query, so even a query with too much data
    // fails with NTE_BAD_LEN.
    if (*pdwDataLen > keys::RsaMaxPlain(pub, oaep))
        return Fail(NTE_BAD_LEN);
    // A null buffer asks for the output size: the modulus length, 256 bytes for a 2048-bit key.
    if (!pbData) {
        *pdwDataLen = static_cast<DWORD>(size);
        return TRUE;
    }
    // The ciphertext is written over the plaintext in place, so the buffer must hold a full
    // modulus-sized block.
    if (dwBufLen < size) {
        *pdwDataLen = static_cast<DWORD>(size);
        return Fail(ERROR_MORE_DATA);
    }
    Bytes cipher;
    if (!keys::RsaEncrypt(pub, oaep, Bytes(pbData, pbData + *pdwDataLen), cipher))
        return FALSE;
    // CryptoAPI passes RSA ciphertext least significant byte first, OpenSSL most significant
    // first, hence the reversal.
    keys::Reverse(cipher);
    std::memcpy(pbData, cipher.data(), cipher.size());
    *pdwDataLen = static_cast<DWORD>(cipher.size());
    return TRUE;
} catch (...) {
    return guard::CryptoApiFailure("CryptEncrypt");
}

BOOL CryptDecrypt(HCRYPTKEY hKey, HCRYPTHASH hHash, BOOL Final, DWORD dwFlags, BYTE* pbData, DWORD* pdwDataLen)
try {
    const guard::InLayer inLayer;
    auto k = FindHandle(g_keys, hKey);
    if (!k)
        return Fail(NTE_BAD_KEY);
    testhooks::Record("CryptDecrypt", k->ctx->prov.name, k->ctx->container, dwFlags, 0);
    if (hHash || !Final || (dwFlags & ~CRYPT_OAEP))
        return Fail(NTE_BAD_FLAGS);
    if (!pdwDataLen || !pbData)
        return Fail(ERROR_INVALID_PARAMETER);
    if (k->publicOnly)
        return Fail(NTE_BAD_KEY);
    // The usage check covers stored keys only; a key that lives in a handle alone may always
    // decrypt.
    if (k->persisted && !(k->meta.usage & keys::KEY_USAGE_DECRYPT))
        return Fail(NTE_PERM);
    if (!LoadPrivate(*k))
        return FALSE;
    const EVP_MD* oaep = (dwFlags & CRYPT_OAEP) ? EVP_sha1() : nullptr;
    Bytes cipher(pbData, pbData + *pdwDataLen);
    // Turned back into OpenSSL's byte order before decryption, the reverse of CryptEncrypt.
    keys::Reverse(cipher);
    Bytes plain;
    if (!keys::RsaDecrypt(k->key.get(), oaep, cipher, plain))
        return FALSE;
    // The plaintext overwrites the ciphertext in the caller's buffer, and the temporary copy is
    // cleansed.
    std::memcpy(pbData, plain.data(), plain.size());
    OPENSSL_cleanse(plain.data(), plain.size());
    *pdwDataLen = static_cast<DWORD>(plain.size());
    return TRUE;
} catch (...) {
    return guard::CryptoApiFailure("CryptDecrypt");
}

}  // namespace win
