/*
 * Helpers the CNG key storage provider files share: a fixed algorithm table, a process-wide handle
 * table of provider and key objects, the CNG size rules for copying results out, and the steps
 * that turn a key name into a store, reader and container. A key object's public half comes from
 * its metadata, and its private half is loaded from the store on first use. The loaded private key
 * is refused when its public key differs from the one the handle opened.
 */
#include "platform/internal/ncrypt_shared.h"

#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "platform/internal/Owners.h"
#include "platform/internal/storecard.h"
#include "platform/win_advapi32.h"
#include "platform/win_bcrypt.h"
#include "platform/win_codepage.h"
#include "platform/win_crypt32.h"
#include "platform/win_error.h"
#include "platform/win_file.h"
#include "platform/win_keystore.h"
#include "platform/win_scard.h"
#include "platform/win_storecard.h"
#include "platform/win_string.h"
#include "platform/win_testhooks.h"

namespace win::ncrypt {

SECURITY_STATUS Status(DWORD code)
{
    // Clearing here keeps OpenSSL errors that this failure left on the thread's queue from being
    // taken for the cause of a later call's failure.
    ERR_clear_error();
    return static_cast<SECURITY_STATUS>(code);
}

SECURITY_STATUS LastStatus()
{
    DWORD e = GetLastError();
    // A zero last error becomes NTE_FAIL, so a core call that failed without setting one never
    // reads as success.
    return Status(e ? e : NTE_FAIL);
}

// --- Algorithms -------------------------------------------------------------

namespace {

// RSA must stay first, because AlgOfMeta answers &kAlgs[0] for a core RSA key. RSA's curveBytes of
// 0 is what IsRsaAlg tests, so every EC entry needs a nonzero value there.
const AlgInfo kAlgs[] = {
    {L"RSA", L"RSA", "", NCRYPT_ASYMMETRIC_ENCRYPTION_OPERATION | NCRYPT_SIGNATURE_OPERATION,
     NCRYPT_ASYMMETRIC_ENCRYPTION_INTERFACE, BCRYPT_RSAPUBLIC_MAGIC, BCRYPT_RSAFULLPRIVATE_MAGIC, 0},
    {L"ECDH_P256", L"ECDH", "P-256", NCRYPT_SECRET_AGREEMENT_OPERATION, NCRYPT_SECRET_AGREEMENT_INTERFACE,
     BCRYPT_ECDH_PUBLIC_P256_MAGIC, BCRYPT_ECDH_PRIVATE_P256_MAGIC, 32},
    {L"ECDH_P384", L"ECDH", "P-384", NCRYPT_SECRET_AGREEMENT_OPERATION, NCRYPT_SECRET_AGREEMENT_INTERFACE,
     BCRYPT_ECDH_PUBLIC_P384_MAGIC, BCRYPT_ECDH_PRIVATE_P384_MAGIC, 48},
    {L"ECDH_P521", L"ECDH", "P-521", NCRYPT_SECRET_AGREEMENT_OPERATION, NCRYPT_SECRET_AGREEMENT_INTERFACE,
     BCRYPT_ECDH_PUBLIC_P521_MAGIC, BCRYPT_ECDH_PRIVATE_P521_MAGIC, 66},
    {L"ECDSA_P256", L"ECDSA", "P-256", NCRYPT_SIGNATURE_OPERATION, NCRYPT_SIGNATURE_INTERFACE,
     BCRYPT_ECDSA_PUBLIC_P256_MAGIC, BCRYPT_ECDSA_PRIVATE_P256_MAGIC, 32},
    {L"ECDSA_P384", L"ECDSA", "P-384", NCRYPT_SIGNATURE_OPERATION, NCRYPT_SIGNATURE_INTERFACE,
     BCRYPT_ECDSA_PUBLIC_P384_MAGIC, BCRYPT_ECDSA_PRIVATE_P384_MAGIC, 48},
    {L"ECDSA_P521", L"ECDSA", "P-521", NCRYPT_SIGNATURE_OPERATION, NCRYPT_SIGNATURE_INTERFACE,
     BCRYPT_ECDSA_PUBLIC_P521_MAGIC, BCRYPT_ECDSA_PRIVATE_P521_MAGIC, 66},
};

// Listed by the software KSP although keys of them cannot be made here; the
// callers drop names they have no OID information for.
const AlgInfo kListedOnly[] = {
    {L"DH", L"DH", "", NCRYPT_SECRET_AGREEMENT_OPERATION, NCRYPT_SECRET_AGREEMENT_INTERFACE, 0, 0, 0},
    {L"DSA", L"DSA", "", NCRYPT_SIGNATURE_OPERATION, NCRYPT_SIGNATURE_INTERFACE, 0, 0, 0},
};

}  // namespace

std::span<const AlgInfo> Algorithms()
{
    return kAlgs;
}

std::span<const AlgInfo> ListedOnlyAlgorithms()
{
    return kListedOnly;
}

const AlgInfo* FindAlg(std::wstring_view name)
{
    // Only kAlgs is searched, so DH and DSA are never found. The match ignores case, so
    // "ecdsa_p256" finds ECDSA_P256.
    for (const AlgInfo& a : kAlgs)
        if (EqualsNoCase(a.name, name))
            return &a;
    return nullptr;
}

bool IsRsaAlg(const AlgInfo& a)
{
    return a.curveBytes == 0;
}

// The CNG algorithm of a key the core keeps (also keys made through CryptoAPI).
const AlgInfo* AlgOfMeta(const KeyMeta& m)
{
    // A recorded CNG name wins. A name missing from the table gives null, with no fallback to the
    // core algorithm.
    if (!m.cngAlgorithm.empty())
        return FindAlg(Utf8ToWide(m.cngAlgorithm));
    if (m.algorithm == "RSA")
        return &kAlgs[0];
    // Without a CNG name, an EC key takes the ECDSA entry of its curve, so a core P-384 key
    // becomes ECDSA_P384 and never ECDH. An unknown curve gives null.
    for (const AlgInfo& a : kAlgs)
        if (std::wstring_view(a.group) == L"ECDSA" && m.curve == a.curve)
            return &a;
    return nullptr;
}

DWORD UsageOfMeta(const KeyMeta& m)
{
    // A recorded CNG usage wins. Otherwise the core's bits are mapped: sign and decrypt together
    // give NCRYPT_ALLOW_SIGNING_FLAG | NCRYPT_ALLOW_DECRYPT_FLAG, and neither gives 0, which
    // MayUse refuses for every bit.
    if (m.cngUsage)
        return m.cngUsage;
    DWORD u = 0;
    if (m.usage & keys::KEY_USAGE_SIGN)
        u |= NCRYPT_ALLOW_SIGNING_FLAG;
    if (m.usage & keys::KEY_USAGE_DECRYPT)
        u |= NCRYPT_ALLOW_DECRYPT_FLAG;
    return u;
}

bool MayUse(DWORD usage, DWORD bit)
{
    return usage == NCRYPT_ALLOW_ALL_USAGES || (usage & bit);
}

const EVP_MD* DigestForName(const wchar_t* name)
{
    if (!name)
        return nullptr;
    // Names are compared upper-cased, so "sha256" and "Sha256" both give SHA-256. A null name or
    // any other name, such as "SHA224", gives null.
    std::wstring n = ToUpper(name);
    if (n == L"SHA1")
        return EVP_sha1();
    if (n == L"SHA256")
        return EVP_sha256();
    if (n == L"SHA384")
        return EVP_sha384();
    if (n == L"SHA512")
        return EVP_sha512();
    if (n == L"MD5")
        return EVP_md5();
    return nullptr;
}

// --- Objects and handles ----------------------------------------------------

namespace {

std::mutex g_mutex;
std::map<ULONG_PTR, std::shared_ptr<Object>> g_objects;

}  // namespace

ULONG_PTR AddObject(std::shared_ptr<Object> obj)
{
    std::lock_guard<std::mutex> lock(g_mutex);
    // The handle is the object's address. While the table holds the object, no other live object
    // can have that address.
    auto h = reinterpret_cast<ULONG_PTR>(obj.get());
    g_objects[h] = std::move(obj);
    return h;
}

// The caller gets its own shared owner, so a found object stays alive even if another thread
// removes its handle meanwhile.
std::shared_ptr<Object> FindObject(ULONG_PTR h)
{
    std::lock_guard<std::mutex> lock(g_mutex);
    auto it = g_objects.find(h);
    return it == g_objects.end() ? nullptr : it->second;
}

bool RemoveObject(ULONG_PTR h)
{
    std::lock_guard<std::mutex> lock(g_mutex);
    // False for a handle that is unknown or already removed.
    return g_objects.erase(h) > 0;
}

SECURITY_STATUS Put(const void* data, std::size_t size, PBYTE out, DWORD cbOut, DWORD* pcbResult)
{
    if (!pcbResult)
        return Status(NTE_INVALID_PARAMETER);
    *pcbResult = static_cast<DWORD>(size);
    // A null buffer is a size query and succeeds.
    if (!out)
        return 0;
    if (cbOut < size)
        return Status(NTE_BUFFER_TOO_SMALL);
    // An empty result copies nothing, so `data` is never read when the size is 0.
    if (size)
        std::memcpy(out, data, size);
    return 0;
}

SECURITY_STATUS PutDword(DWORD v, PBYTE out, DWORD cbOut, DWORD* pcbResult)
{
    return Put(&v, sizeof v, out, cbOut, pcbResult);
}

SECURITY_STATUS PutText(const std::wstring& text, PBYTE out, DWORD cbOut, DWORD* pcbResult)
{
    // The size counts the terminating null: L"ab" takes three wchar_t.
    return Put(text.c_str(), (text.size() + 1) * sizeof(wchar_t), out, cbOut, pcbResult);
}

bool GetDword(const BYTE* in, DWORD cb, DWORD& v)
{
    // Only exactly sizeof(DWORD) bytes are accepted; a 2- or 8-byte buffer is refused.
    if (!in || cb != sizeof(DWORD))
        return false;
    std::memcpy(&v, in, sizeof v);
    return true;
}

// --- Names, readers, keys ---------------------------------------------------

SECURITY_STATUS FindCard(const std::wstring& named, std::wstring& reader)
{
    for (const auto& r : storecard::CardReaders()) {
        // With no name given, the first reader holding a card is taken.
        if (!named.empty() && !EqualsNoCase(r, named))
            continue;
        reader = r;
        // Reading a card brings its card module into the process, as on Windows.
        LoadCardModuleForReader(reader);
        return 0;
    }
    // No card was found. A name that matches no virtual reader gives SCARD_E_UNKNOWN_READER. A
    // known reader without a card, or no name at all, gives SCARD_E_NO_SMARTCARD.
    bool known = false;
    for (const auto& r : JexListVirtualReaders())
        known = known || EqualsNoCase(r.name, named);
    return Status(!named.empty() && !known ? SCARD_E_UNKNOWN_READER : SCARD_E_NO_SMARTCARD);
}

SECURITY_STATUS Resolve(const ProvObj& p, const std::wstring& name, std::string& store, std::wstring& reader,
                        std::wstring& container)
{
    if (!p.prov.cardBacked) {
        // The software store knows no readers: the name is the name.
        store = kSoftwareStore;
        reader.clear();
        container = name;
        return container.empty() ? Status(NTE_INVALID_PARAMETER) : 0;
    }
    std::wstring named;
    bool hasReader = false;
    SplitContainerName(name, named, container, hasReader);
    // A name without a reader part uses the reader bound to the provider handle. If that is empty
    // too, FindCard takes the first reader with a card.
    if (!hasReader)
        named = p.reader;
    if (SECURITY_STATUS s = FindCard(named, reader))
        return s;
    // This check comes after FindCard, so a missing card is reported before an empty container
    // name.
    if (container.empty())
        return Status(NTE_INVALID_PARAMETER);
    store = CardStoreForReader(reader);
    return 0;
}

bool NeedsUi(const KeyMeta& m)
{
    return m.needsPin || m.protection != keys::KEY_PROTECTION_NONE;
}

EVP_PKEY* PublicOf(KeyObj& k)
{
    // Once the private key is loaded, it also serves as the public half.
    if (k.key)
        return k.key.get();
    // The decoded public key is kept. A null result is not kept, so the next call decodes again.
    if (!k.pub)
        k.pub = keys::PublicKeyFromMeta(k.meta);
    return k.pub.get();
}

SECURITY_STATUS LoadPrivate(KeyObj& k, DWORD flags)
{
    // A loaded key returns before the finalized and silent checks, so a silent use of an already
    // loaded protected key succeeds.
    if (k.key)
        return 0;
    if (!k.finalized)
        return Status(NTE_BAD_KEY_STATE);
    // There is no user interface in the layer: a key that needs one cannot be
    // used silently.
    if ((flags & NCRYPT_SILENT_FLAG) && NeedsUi(k.meta))
        return Status(NTE_SILENT_CONTEXT);
    KeyMeta read;
    EvpPkeyPtr key = ContainerStore(k.store).LoadKey(k.container, k.spec, &read);
    if (!key)
        return LastStatus();
    // The handle reports the key it opened; one put in its place since is
    // not that key.
    if (read.publicKey != k.meta.publicKey)
        return Status(NTE_BAD_KEY);
    k.key = std::move(key);
    return 0;
}

std::optional<DWORD> SpecToOpen(const StorageProviderSettings& p, const ContainerStore& store,
                                const std::wstring& container, DWORD spec)
{
    // Example: the container holds only AT_SIGNATURE and AT_KEYEXCHANGE is asked for. The software
    // store answers AT_SIGNATURE. A card answers nullopt, and answers AT_SIGNATURE only when the
    // spec asked for is 0.
    auto specs = store.KeySpecs(container);
    if (std::find(specs.begin(), specs.end(), spec) != specs.end())
        return spec;
    if ((spec == 0 || !p.cardBacked) && !specs.empty())
        return specs.front();
    return std::nullopt;
}

}  // namespace win::ncrypt
