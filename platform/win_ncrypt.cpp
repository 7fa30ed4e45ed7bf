/*
 * Implements the CNG key-storage calls over the key-container store. The software provider keeps
 * all its keys in one fixed store; card-backed providers choose a store per reader. Provider and
 * key objects live in a process-wide map keyed by their own address, which is also the handle, and
 * each call finds its object by handle and kind. NCryptCreatePersistedKey only records the
 * algorithm, spec and properties; NCryptFinalizeKey then generates or imports the key and writes
 * it under the store's lock. NCryptOpenKey reads only the metadata, and the private key is read on
 * its first private use. Results follow CNG's size-query rules.
 */
#include "platform/win_ncrypt.h"

#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>

#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "platform/internal/storecard.h"
#include "platform/internal/Owners.h"
#include "platform/win_advapi32.h"
#include "platform/win_codepage.h"
#include "platform/win_crypt32.h"
#include "platform/win_error.h"
#include "platform/win_file.h"
#include "platform/win_keystore.h"
#include "platform/win_scard.h"
#include "platform/win_storecard.h"
#include "platform/win_string.h"
#include "platform/win_testhooks.h"

namespace win {

using keys::Bytes;
using keys::ContainerStore;
using keys::EvpPkeyPtr;
using keys::KeyMeta;
using testhooks::StorageProviderSettings;

namespace {

using X509Ptr = std::unique_ptr<X509, internal::Free<X509_free>>;
using ParamBldPtr = std::unique_ptr<OSSL_PARAM_BLD, internal::Free<OSSL_PARAM_BLD_free>>;
using ParamPtr = std::unique_ptr<OSSL_PARAM, internal::Free<OSSL_PARAM_free>>;

// Name of the store the software provider uses; every key not on a card lives in this one store.
const char kSoftwareStore[] = "cng";

// Every status, success included, clears OpenSSL's error queue on the way out, so an error from
// this call cannot surface in a later one.
SECURITY_STATUS Status(DWORD code)
{
    ERR_clear_error();
    return static_cast<SECURITY_STATUS>(code);
}

// The status a core call left in the thread's last error.
SECURITY_STATUS LastStatus()
{
    // A core call that failed without setting an error still yields NTE_FAIL, never 0, so a
    // failure cannot read as success.
    DWORD e = GetLastError();
    return Status(e ? e : NTE_FAIL);
}

// --- Algorithms -------------------------------------------------------------

struct AlgInfo {
    // CNG algorithm name, matched without regard to case by FindAlg.
    const wchar_t* name;
    const wchar_t* group;  // "RSA", "ECDSA", "ECDH"
    // Curve name as the key store writes it ("P-256"); empty for RSA.
    const char* curve;     // core curve name for EC
    // NCRYPT_*_OPERATION bits, used to filter NCryptEnumAlgorithms.
    DWORD ops;
    DWORD cls;
    // BCRYPT blob magics: written into exported blobs and required exactly in imported ones.
    DWORD publicMagic;
    DWORD privateMagic;
    // Coordinate size in bytes, which sizes EC blob fields and ECDSA signatures. 0 marks RSA.
    // P-521's 521 bits round up to 66 bytes.
    DWORD curveBytes;
};

// RSA must stay the first entry, because AlgOfMeta answers kAlgs[0] for RSA metadata.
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

// Only kAlgs is searched, so the listed-only DH and DSA can never be created or opened.
const AlgInfo* FindAlg(std::wstring_view name)
{
    for (const AlgInfo& a : kAlgs)
        if (EqualsNoCase(a.name, name))
            return &a;
    return nullptr;
}

// RSA is told apart by its zero curve size, not by its name.
bool IsRsaAlg(const AlgInfo& a)
{
    return a.curveBytes == 0;
}

// The CNG algorithm of a key the core keeps (also keys made through CryptoAPI).
const AlgInfo* AlgOfMeta(const KeyMeta& m)
{
    if (!m.cngAlgorithm.empty())
        return FindAlg(Utf8ToWide(m.cngAlgorithm));
    if (m.algorithm == "RSA")
        return &kAlgs[0];
    for (const AlgInfo& a : kAlgs)
        if (std::wstring_view(a.group) == L"ECDSA" && m.curve == a.curve)
            return &a;
    return nullptr;
}

// A stored CNG mask is returned as it is. Otherwise the CryptoAPI bits are mapped: SIGN|DECRYPT
// gives NCRYPT_ALLOW_SIGNING_FLAG|NCRYPT_ALLOW_DECRYPT_FLAG, and no bits give 0.
DWORD UsageOfMeta(const KeyMeta& m)
{
    if (m.cngUsage)
        return m.cngUsage;
    DWORD u = 0;
    if (m.usage & keys::KEY_USAGE_SIGN)
        u |= NCRYPT_ALLOW_SIGNING_FLAG;
    if (m.usage & keys::KEY_USAGE_DECRYPT)
        u |= NCRYPT_ALLOW_DECRYPT_FLAG;
    return u;
}

// The all-usages value grants every operation by itself; any other mask must contain the asked
// bit.
bool MayUse(DWORD usage, DWORD bit)
{
    return usage == NCRYPT_ALLOW_ALL_USAGES || (usage & bit);
}

const EVP_MD* DigestForName(const wchar_t* name)
{
    if (!name)
        return nullptr;
    // The name is upper-cased first, so "sha256" and "SHA256" both match. A null or unknown name
    // gives null, and each caller decides what null means.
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

struct Object {
    // A common base lets both kinds share one handle map. The virtual destructor lets the map's
    // shared_ptr<Object> destroy either kind, and lets Find downcast with dynamic_pointer_cast.
    virtual ~Object() = default;
};

// A provider handle: a copy of the provider's settings taken at open, plus the reader chosen for
// the card KSP.
struct ProvObj : Object {
    StorageProviderSettings prov;
    std::wstring reader;  // card KSP: set through "SmartCardReader"
};

// A key handle. finalized separates a key still being described after NCryptCreatePersistedKey
// from one that exists in the store. An opened key starts finalized.
struct KeyObj : Object {
    StorageProviderSettings prov;
    std::string store;
    std::wstring reader;
    std::wstring container;
    DWORD spec = 0;
    // Never null once the handle is in the map: creating and opening both return before AddObject
    // without an algorithm.
    const AlgInfo* alg = nullptr;
    bool finalized = false;
    KeyMeta meta;
    EvpPkeyPtr key;  // private, loaded on first use
    // Public key parsed from the metadata on first public use. Verifying, encrypting, sizing and
    // public export therefore need no passphrase.
    EvpPkeyPtr pub;
    // Set when the key was opened with NCRYPT_SILENT_FLAG. Each later private use adds the flag,
    // so a key opened silently never prompts.
    bool openedSilent = false;
    // Only while the key is being made.
    DWORD createFlags = 0;
    // Bits asked through NCRYPT_LENGTH_PROPERTY; 0 means the default, 2048 for RSA.
    DWORD length = 0;
    // Records whether the caller set a usage; without one, finalisation picks a usage by
    // algorithm.
    bool usageSet = false;
    std::wstring blobType;
    // Private blob to import instead of generating a key. It is wiped once the key is finalised.
    Bytes blob;
    HWND window = nullptr;
};

// Guards only the map. Objects are used outside it through the shared_ptr that Find returns, so a
// handle freed during a call stays alive until that call ends.
std::mutex g_mutex;
std::map<ULONG_PTR, std::shared_ptr<Object>> g_objects;

// The handle is the object's address, unique while the object lives. The map owns the object until
// RemoveObject.
ULONG_PTR AddObject(std::shared_ptr<Object> obj)
{
    std::lock_guard<std::mutex> lock(g_mutex);
    auto h = reinterpret_cast<ULONG_PTR>(obj.get());
    g_objects[h] = std::move(obj);
    return h;
}

// Gives null both for an unknown handle and for a handle of the other kind. A provider handle
// passed as a key handle therefore reads as NTE_INVALID_HANDLE.
template <class T>
std::shared_ptr<T> Find(ULONG_PTR h)
{
    std::lock_guard<std::mutex> lock(g_mutex);
    auto it = g_objects.find(h);
    return it == g_objects.end() ? nullptr : std::dynamic_pointer_cast<T>(it->second);
}

// True only when the handle was present, so freeing a handle twice fails the second time.
bool RemoveObject(ULONG_PTR h)
{
    std::lock_guard<std::mutex> lock(g_mutex);
    return g_objects.erase(h) > 0;
}

// Copies a result under the CNG size rules: null buffer asks the size; a
// short buffer gives NTE_BUFFER_TOO_SMALL with the size needed.
SECURITY_STATUS Put(const void* data, std::size_t size, PBYTE out, DWORD cbOut, DWORD* pcbResult)
{
    // pcbResult is required because the size is always reported through it, even when the copy
    // fails.
    if (!pcbResult)
        return Status(NTE_INVALID_PARAMETER);
    *pcbResult = static_cast<DWORD>(size);
    // A null output buffer is the size query, and it succeeds.
    if (!out)
        return 0;
    // A 256-byte signature asked into a 128-byte buffer returns NTE_BUFFER_TOO_SMALL, with
    // *pcbResult already set to 256.
    if (cbOut < size)
        return Status(NTE_BUFFER_TOO_SMALL);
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
    // Text goes out with its terminating NUL in wchar_t units, so "RSA" takes 4 * sizeof(wchar_t)
    // bytes.
    return Put(text.c_str(), (text.size() + 1) * sizeof(wchar_t), out, cbOut, pcbResult);
}

// A DWORD property must be exactly sizeof(DWORD) bytes; any other size is refused, never padded or
// cut.
bool GetDword(const BYTE* in, DWORD cb, DWORD& v)
{
    if (!in || cb != sizeof(DWORD))
        return false;
    std::memcpy(&v, in, sizeof v);
    return true;
}

// One malloc block for arrays of records whose strings live behind them, so
// NCryptFreeBuffer frees everything at once.
class Packer {
public:
    // headerBytes is the size of the record array at the front of the block.
    explicit Packer(std::size_t headerBytes) : header_(headerBytes) { }
    // Returns the text's offset in wchar_t units. It is known before the block's address exists,
    // and Build turns it into a pointer.
    std::size_t AddText(const std::wstring& text)
    {
        std::size_t at = texts_.size();
        texts_.insert(texts_.end(), text.begin(), text.end());
        texts_.push_back(L'\0');
        return at;
    }
    // The block; fix(base, textBase) fills the header with pointers.
    template <class Fix>
    void* Build(Fix fix)
    {
        // The texts start at the header size rounded up to wchar_t alignment. With a 4-byte
        // wchar_t, a 20-byte header puts them at 20 and a 22-byte one at 24.
        std::size_t textOffset = (header_ + alignof(wchar_t) - 1) / alignof(wchar_t) * alignof(wchar_t);
        // std::malloc is used rather than new, because NCryptFreeBuffer releases blocks with
        // std::free.
        void* block = std::malloc(textOffset + texts_.size() * sizeof(wchar_t) + 1);
        if (!block)
            return nullptr;
        auto* textBase = reinterpret_cast<wchar_t*>(static_cast<char*>(block) + textOffset);
        if (!texts_.empty())
            std::memcpy(textBase, texts_.data(), texts_.size() * sizeof(wchar_t));
        // The header is filled last, once textBase is known, so its pointers aim into this same
        // block.
        fix(block, textBase);
        return block;
    }

private:
    std::size_t header_;
    std::vector<wchar_t> texts_;
};

// --- Names, readers, stores -------------------------------------------------

// The reader of the card the card KSP works on: the one named, else the
// bound one, else the first of the layer's readers holding a card.
SECURITY_STATUS FindCard(const std::wstring& named, std::wstring& reader)
{
    // The readers come from the layer's list of readers that hold a card. With no name the first
    // one wins; with a name, the first that matches without regard to case.
    for (const auto& r : storecard::CardReaders()) {
        if (!named.empty() && !EqualsNoCase(r, named))
            continue;
        reader = r;
        // Reading a card brings its card module into the process, as on Windows.
        LoadCardModuleForReader(reader);
        return 0;
    }
    // When no card matched, a name that is not among the virtual readers at all gives
    // SCARD_E_UNKNOWN_READER. A known reader without a card, or no name, gives
    // SCARD_E_NO_SMARTCARD.
    bool known = false;
    for (const auto& r : JexListVirtualReaders())
        known = known || EqualsNoCase(r.name, named);
    return Status(!named.empty() && !known ? SCARD_E_UNKNOWN_READER : SCARD_E_NO_SMARTCARD);
}

// Where a key name lives: store, reader and container.
SECURITY_STATUS Resolve(const ProvObj& p, const std::wstring& name, std::string& store, std::wstring& reader,
                        std::wstring& container)
{
    if (!p.prov.cardBacked) {
        // The software store knows no readers: the name is the name.
        store = kSoftwareStore;
        reader.clear();
        container = name;
        // In software an empty name has no container and is refused.
        return container.empty() ? Status(NTE_INVALID_PARAMETER) : 0;
    }
    std::wstring named;
    bool hasReader = false;
    // A card key name may carry a reader part, as SplitContainerName finds it. Without one, the
    // provider's chosen reader is used, and an empty one means the first card.
    SplitContainerName(name, named, container, hasReader);
    if (!hasReader)
        named = p.reader;
    if (SECURITY_STATUS s = FindCard(named, reader))
        return s;
    // The card is found before the container is checked, so with no card the error is a card
    // error, even for an empty name.
    if (container.empty())
        return Status(NTE_INVALID_PARAMETER);
    // Each reader's card has its own store, named by CardStoreForReader.
    store = CardStoreForReader(reader);
    return 0;
}

// A key needs a prompt when its card wants a PIN or its file is passphrase-protected; either way a
// silent context refuses it.
bool NeedsUi(const KeyMeta& m)
{
    return m.needsPin || m.protection != keys::KEY_PROTECTION_NONE;
}

// Uses the loaded private key when there is one, because it serves public operations too.
// Otherwise the metadata's public key is parsed once and kept. Null, with PublicKeyFromMeta's last
// error, when that fails.
EVP_PKEY* PublicOf(KeyObj& k)
{
    if (k.key)
        return k.key.get();
    if (!k.pub)
        k.pub = keys::PublicKeyFromMeta(k.meta);
    return k.pub.get();
}

SECURITY_STATUS LoadPrivate(KeyObj& k, DWORD flags)
{
    // Loads at most once per handle; after success the key stays, so a passphrase is asked for
    // once per handle.
    if (k.key)
        return 0;
    // A key still being made has nothing in the store yet.
    if (!k.finalized)
        return Status(NTE_BAD_KEY_STATE);
    // There is no user interface in the layer: a key that needs one cannot be
    // used silently.
    if ((flags & NCRYPT_SILENT_FLAG) && NeedsUi(k.meta))
        return Status(NTE_SILENT_CONTEXT);
    // A fresh ContainerStore value is cheap: it holds only the store's name, and everything else
    // is on disk.
    k.key = ContainerStore(k.store).LoadKey(k.container, k.spec);
    return k.key ? 0 : LastStatus();
}

// Which key of the container a name opens, by key spec (AT_KEYEXCHANGE or
// AT_SIGNATURE): the one asked for; on the card with 0
// (and always in the software store, whose names are unique) the first the
// container holds.
std::optional<DWORD> SpecToOpen(const StorageProviderSettings& p, const ContainerStore& store,
                                const std::wstring& container, DWORD spec)
{
    // For a card container holding only AT_SIGNATURE (2): asking 2 gives 2, asking 0 gives 2,
    // asking 1 gives nothing. In software, asking 1 also gives 2.
    auto specs = store.KeySpecs(container);
    if (std::find(specs.begin(), specs.end(), spec) != specs.end())
        return spec;
    if ((spec == 0 || !p.cardBacked) && !specs.empty())
        return specs.front();
    return std::nullopt;
}

// --- Numbers and blobs ------------------------------------------------------

bool BnParam(EVP_PKEY* key, const char* name, internal::BignumPtr& out)
{
    // On success the BIGNUM's ownership moves into out, so each parameter is freed with its
    // holder.
    BIGNUM* bn = nullptr;
    if (EVP_PKEY_get_bn_param(key, name, &bn) != 1)
        return false;
    out.reset(bn);
    return true;
}

// Appends the number big-endian, padded on the left with zeros to exactly size bytes. Every field
// thus keeps its declared length: a 31-byte coordinate in a 32-byte field gets one leading zero.
void PutBe(Bytes& blob, const BIGNUM* bn, std::size_t size)
{
    std::size_t at = blob.size();
    blob.resize(at + size);
    BN_bn2binpad(bn, blob.data() + at, static_cast<int>(size));
}

// Little-endian whatever the host's byte order, as the blob headers are laid out.
void PutLe32(Bytes& blob, DWORD v)
{
    for (int i = 0; i < 4; ++i)
        blob.push_back(static_cast<BYTE>(v >> (8 * i)));
}

// Reads four bytes starting at at; callers check the blob's size first.
DWORD GetLe32(const Bytes& b, std::size_t at)
{
    return static_cast<DWORD>(b[at]) | static_cast<DWORD>(b[at + 1]) << 8 | static_cast<DWORD>(b[at + 2]) << 16 |
           static_cast<DWORD>(b[at + 3]) << 24;
}

std::size_t BnBytes(const BIGNUM* bn)
{
    return static_cast<std::size_t>(BN_num_bytes(bn));
}

// Builds a BCRYPT_RSAKEY_BLOB: six little-endian header words, then big-endian numbers. The words
// are the magic, the bit length and the sizes of e, n, p and q.
bool ExportRsa(EVP_PKEY* key, bool priv, Bytes& blob)
{
    internal::BignumPtr n, e, d, p, q, dp, dq, qi;
    if (!BnParam(key, OSSL_PKEY_PARAM_RSA_N, n) || !BnParam(key, OSSL_PKEY_PARAM_RSA_E, e))
        return false;
    // A full private blob needs all the CRT values; a key holding only n, e and d cannot be
    // exported this way.
    if (priv && (!BnParam(key, OSSL_PKEY_PARAM_RSA_D, d) || !BnParam(key, OSSL_PKEY_PARAM_RSA_FACTOR1, p) ||
                 !BnParam(key, OSSL_PKEY_PARAM_RSA_FACTOR2, q) || !BnParam(key, OSSL_PKEY_PARAM_RSA_EXPONENT1, dp) ||
                 !BnParam(key, OSSL_PKEY_PARAM_RSA_EXPONENT2, dq) ||
                 !BnParam(key, OSSL_PKEY_PARAM_RSA_COEFFICIENT1, qi)))
        return false;
    std::size_t cbN = BnBytes(n.get()), cbE = BnBytes(e.get());
    // The prime sizes are 0 in a public blob, so the header keeps its six words either way.
    std::size_t cbP = priv ? BnBytes(p.get()) : 0, cbQ = priv ? BnBytes(q.get()) : 0;
    blob.clear();
    PutLe32(blob, priv ? BCRYPT_RSAFULLPRIVATE_MAGIC : BCRYPT_RSAPUBLIC_MAGIC);
    // The bit length counts the modulus' significant bits: a 2048-bit n gives 2048, with cbN 256.
    PutLe32(blob, static_cast<DWORD>(BN_num_bits(n.get())));
    PutLe32(blob, static_cast<DWORD>(cbE));
    PutLe32(blob, static_cast<DWORD>(cbN));
    PutLe32(blob, static_cast<DWORD>(cbP));
    PutLe32(blob, static_cast<DWORD>(cbQ));
    PutBe(blob, e.get(), cbE);
    PutBe(blob, n.get(), cbN);
    if (priv) {
        // Every field at its declared length: dp and qinv as p, dq as q, d as n.
        PutBe(blob, p.get(), cbP);
        PutBe(blob, q.get(), cbQ);
        PutBe(blob, dp.get(), cbP);
        PutBe(blob, dq.get(), cbQ);
        PutBe(blob, qi.get(), cbP);
        PutBe(blob, d.get(), cbN);
    }
    return true;
}

// Builds a BCRYPT_ECCKEY_BLOB: magic and coordinate size, then X, Y and, for a private blob, d,
// each padded to the curve's size. P-256 gives 8 + 64 = 72 bytes for a public blob and 104 for a
// private one.
bool ExportEc(EVP_PKEY* key, const AlgInfo& alg, bool priv, Bytes& blob)
{
    internal::BignumPtr x, y, d;
    if (!BnParam(key, OSSL_PKEY_PARAM_EC_PUB_X, x) || !BnParam(key, OSSL_PKEY_PARAM_EC_PUB_Y, y))
        return false;
    if (priv && !BnParam(key, OSSL_PKEY_PARAM_PRIV_KEY, d))
        return false;
    blob.clear();
    PutLe32(blob, priv ? alg.privateMagic : alg.publicMagic);
    PutLe32(blob, alg.curveBytes);
    PutBe(blob, x.get(), alg.curveBytes);
    PutBe(blob, y.get(), alg.curveBytes);
    if (priv)
        PutBe(blob, d.get(), alg.curveBytes);
    return true;
}

// A key made from parameters must hold together (p * q = n, d fits e, the
// point on the curve and matching d), or a shifted blob would be stored as a
// different key.
EvpPkeyPtr FromParams(const char* type, OSSL_PARAM_BLD* bld)
{
    ParamPtr params(OSSL_PARAM_BLD_to_param(bld));
    internal::EvpPkeyCtxPtr ctx(EVP_PKEY_CTX_new_from_name(nullptr, type, nullptr));
    EVP_PKEY* raw = nullptr;
    // EVP_PKEY_KEYPAIR asks for both halves, so the parameters must include the private part.
    if (!params || !ctx || EVP_PKEY_fromdata_init(ctx.get()) != 1 ||
        EVP_PKEY_fromdata(ctx.get(), &raw, EVP_PKEY_KEYPAIR, params.get()) != 1)
        return nullptr;
    EvpPkeyPtr key(raw);
    // The check needs its own context, made from the finished key.
    internal::EvpPkeyCtxPtr check(EVP_PKEY_CTX_new_from_pkey(nullptr, key.get(), nullptr));
    if (!check || EVP_PKEY_check(check.get()) != 1)
        return nullptr;
    return key;
}

// Reads size big-endian bytes starting at at into a new BIGNUM; callers have already checked the
// range.
BIGNUM* Be(const Bytes& b, std::size_t at, std::size_t size)
{
    return BN_bin2bn(b.data() + at, static_cast<int>(size), nullptr);
}

// Only the full-private magic is accepted; anything else gives null, which MakeKey reports as
// NTE_BAD_DATA.
EvpPkeyPtr ImportRsaFull(const Bytes& blob)
{
    if (blob.size() < sizeof(BCRYPT_RSAKEY_BLOB) || GetLe32(blob, 0) != BCRYPT_RSAFULLPRIVATE_MAGIC)
        return nullptr;
    // The header words are the bit length and the sizes of e, n, p and q. cbN may be at most 2048
    // bytes, matching the 16384-bit software ceiling in MakeKey, and must equal the rounded-up
    // bits: 2048 bits needs cbN 256 exactly.
    std::size_t bits = GetLe32(blob, 4), cbE = GetLe32(blob, 8), cbN = GetLe32(blob, 12), cbP = GetLe32(blob, 16),
                cbQ = GetLe32(blob, 20);
    // Each announced length is checked against the blob before a byte is read.
    if (cbE == 0 || cbE > 8 || cbN == 0 || cbN > 2048 || cbP == 0 || cbP > cbN || cbQ == 0 || cbQ > cbN ||
        (bits + 7) / 8 != cbN)
        return nullptr;
    // The total follows the field order below: e, n, p, q, dp at p's size, dq at q's size, qi at
    // p's size, d at n's size. Hence 2*cbN, 3*cbP and 2*cbQ. For 2048 bits, 128-byte primes and a
    // 3-byte e: 24 + 3 + 512 + 384 + 256 = 1179.
    std::size_t expected = sizeof(BCRYPT_RSAKEY_BLOB) + cbE + 2 * cbN + 3 * cbP + 2 * cbQ;
    if (blob.size() != expected)
        return nullptr;
    std::size_t at = sizeof(BCRYPT_RSAKEY_BLOB);
    // Each call reads the next field and moves past it, so the reads keep the blob's order.
    auto next = [&](std::size_t size) {
        BIGNUM* bn = Be(blob, at, size);
        at += size;
        return internal::BignumPtr(bn);
    };
    auto e = next(cbE), n = next(cbN), p = next(cbP), q = next(cbQ), dp = next(cbP), dq = next(cbQ), qi = next(cbP),
         d = next(cbN);
    ParamBldPtr bld(OSSL_PARAM_BLD_new());
    // A failed BN_bin2bn leaves a null pointer, which is caught here together with the push
    // failures.
    if (!bld || !e || !n || !p || !q || !dp || !dq || !qi || !d ||
        !OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_RSA_N, n.get()) ||
        !OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_RSA_E, e.get()) ||
        !OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_RSA_D, d.get()) ||
        !OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_RSA_FACTOR1, p.get()) ||
        !OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_RSA_FACTOR2, q.get()) ||
        !OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_RSA_EXPONENT1, dp.get()) ||
        !OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_RSA_EXPONENT2, dq.get()) ||
        !OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_RSA_COEFFICIENT1, qi.get()))
        return nullptr;
    return FromParams("RSA", bld.get());
}

// Gives OpenSSL's name for the curve. Anything but P-256 or P-384 falls to secp521r1, which only
// the P-521 entries reach.
const char* GroupName(const AlgInfo& a)
{
    std::string_view c = a.curve;
    return c == "P-256" ? "prime256v1" : c == "P-384" ? "secp384r1" : "secp521r1";
}

EvpPkeyPtr ImportEcPrivate(const Bytes& blob, const AlgInfo& alg)
{
    // The blob must carry this algorithm's own private magic and curve size, so an ECDSA blob
    // cannot import as ECDH, nor a P-384 blob as P-256. Its length must be exactly the header plus
    // X, Y and d.
    if (blob.size() < sizeof(BCRYPT_ECCKEY_BLOB) || GetLe32(blob, 0) != alg.privateMagic ||
        GetLe32(blob, 4) != alg.curveBytes || blob.size() != sizeof(BCRYPT_ECCKEY_BLOB) + 3 * alg.curveBytes)
        return nullptr;
    std::size_t n = alg.curveBytes, at = sizeof(BCRYPT_ECCKEY_BLOB);
    // OpenSSL takes the public point uncompressed, 0x04 followed by X and Y, which the blob
    // already holds back to back.
    Bytes point{0x04};
    point.insert(point.end(), blob.begin() + at, blob.begin() + at + 2 * n);
    internal::BignumPtr d(Be(blob, at + 2 * n, n));
    ParamBldPtr bld(OSSL_PARAM_BLD_new());
    if (!bld || !d ||
        !OSSL_PARAM_BLD_push_utf8_string(bld.get(), OSSL_PKEY_PARAM_GROUP_NAME, GroupName(alg), 0) ||
        !OSSL_PARAM_BLD_push_octet_string(bld.get(), OSSL_PKEY_PARAM_PUB_KEY, point.data(), point.size()) ||
        !OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_PRIV_KEY, d.get()))
        return nullptr;
    return FromParams("EC", bld.get());
}

// --- RSA operations with CNG's paddings ---------------------------------------

std::size_t SignatureSize(KeyObj& k)
{
    // The signature length comes from the public key alone, so a size query needs no private key.
    // RSA gives the modulus size, EC gives r||s: 96 bytes for P-384.
    EVP_PKEY* pub = PublicOf(k);
    if (!pub)
        return 0;
    return IsRsaAlg(*k.alg) ? static_cast<std::size_t>(EVP_PKEY_size(pub)) : 2 * k.alg->curveBytes;
}

// The padding, digest and PSS parameters of a signing or verifying context.
bool SetRsaSignatureParams(EVP_PKEY_CTX* ctx, const EVP_MD* md, bool pss, int salt)
{
    // A null md leaves the digest unset, so PKCS#1 pads the given bytes as they are, without a
    // digest identifier. PSS gets MGF1 with the signing digest and the caller's salt length.
    if (EVP_PKEY_CTX_set_rsa_padding(ctx, pss ? RSA_PKCS1_PSS_PADDING : RSA_PKCS1_PADDING) != 1)
        return false;
    if (md && EVP_PKEY_CTX_set_signature_md(ctx, md) != 1)
        return false;
    return !pss || (EVP_PKEY_CTX_set_rsa_mgf1_md(ctx, md) == 1 && EVP_PKEY_CTX_set_rsa_pss_saltlen(ctx, salt) == 1);
}

bool RsaSign(EVP_PKEY* key, const EVP_MD* md, bool pss, int salt, const Bytes& digest, Bytes& sig)
{
    internal::EvpPkeyCtxPtr ctx(EVP_PKEY_CTX_new(key, nullptr));
    if (!ctx || EVP_PKEY_sign_init(ctx.get()) != 1 || !SetRsaSignatureParams(ctx.get(), md, pss, salt))
        return false;
    std::size_t len = 0;
    // The first call, with a null buffer, learns the maximum size. The second signs, and may
    // report fewer bytes, so the vector is trimmed.
    if (EVP_PKEY_sign(ctx.get(), nullptr, &len, digest.data(), digest.size()) != 1)
        return false;
    sig.resize(len);
    if (EVP_PKEY_sign(ctx.get(), sig.data(), &len, digest.data(), digest.size()) != 1)
        return false;
    sig.resize(len);
    return true;
}

bool RsaVerify(EVP_PKEY* key, const EVP_MD* md, bool pss, int salt, const Bytes& digest, const Bytes& sig)
{
    internal::EvpPkeyCtxPtr ctx(EVP_PKEY_CTX_new(key, nullptr));
    if (!ctx || EVP_PKEY_verify_init(ctx.get()) != 1 || !SetRsaSignatureParams(ctx.get(), md, pss, salt))
        return false;
    // Every verify failure, a malformed signature included, reads as false.
    return EVP_PKEY_verify(ctx.get(), sig.data(), sig.size(), digest.data(), digest.size()) == 1;
}

struct RsaPadding {
    // An OpenSSL RSA padding constant; md and label are used only for OAEP.
    int mode = 0;
    const EVP_MD* md = nullptr;
    Bytes label;
};

SECURITY_STATUS CryptPadding(const void* info, DWORD flags, RsaPadding& pad)
{
    // Exactly one padding flag must be given. None, or two together, fall to the last branch and
    // give NTE_INVALID_PARAMETER.
    DWORD kind = flags & (NCRYPT_NO_PADDING_FLAG | NCRYPT_PAD_PKCS1_FLAG | NCRYPT_PAD_OAEP_FLAG);
    if (kind == NCRYPT_NO_PADDING_FLAG) {
        pad.mode = RSA_NO_PADDING;
    } else if (kind == NCRYPT_PAD_PKCS1_FLAG) {
        pad.mode = RSA_PKCS1_PADDING;
    } else if (kind == NCRYPT_PAD_OAEP_FLAG) {
        auto* oaep = static_cast<const BCRYPT_OAEP_PADDING_INFO*>(info);
        // OAEP needs its padding info and a known digest name. RsaCrypt uses the same digest for
        // MGF1.
        if (!oaep || !(pad.md = DigestForName(oaep->pszAlgId)))
            return Status(NTE_INVALID_PARAMETER);
        pad.mode = RSA_PKCS1_OAEP_PADDING;
        // An empty label is left unset, not set as zero bytes.
        if (oaep->pbLabel && oaep->cbLabel)
            pad.label.assign(oaep->pbLabel, oaep->pbLabel + oaep->cbLabel);
    } else {
        return Status(NTE_INVALID_PARAMETER);
    }
    return 0;
}

bool RsaCrypt(EVP_PKEY* key, const RsaPadding& pad, bool encrypt, const Bytes& in, Bytes& out)
{
    internal::EvpPkeyCtxPtr ctx(EVP_PKEY_CTX_new(key, nullptr));
    if (!ctx || (encrypt ? EVP_PKEY_encrypt_init(ctx.get()) : EVP_PKEY_decrypt_init(ctx.get())) != 1 ||
        EVP_PKEY_CTX_set_rsa_padding(ctx.get(), pad.mode) != 1)
        return false;
    if (pad.md && (EVP_PKEY_CTX_set_rsa_oaep_md(ctx.get(), pad.md) != 1 ||
                   EVP_PKEY_CTX_set_rsa_mgf1_md(ctx.get(), pad.md) != 1))
        return false;
    if (!pad.label.empty()) {
        // set0 hands the label's ownership to the context, so a copy from OpenSSL's allocator is
        // given. It is freed here only when the hand-over failed.
        auto* copy = static_cast<unsigned char*>(OPENSSL_memdup(pad.label.data(), pad.label.size()));
        if (!copy || EVP_PKEY_CTX_set0_rsa_oaep_label(ctx.get(), copy, static_cast<int>(pad.label.size())) != 1) {
            OPENSSL_free(copy);
            return false;
        }
    }
    std::size_t len = 0;
    // Both directions share one path: the same size query and trim as in RsaSign.
    auto op = encrypt ? EVP_PKEY_encrypt : EVP_PKEY_decrypt;
    if (op(ctx.get(), nullptr, &len, in.data(), in.size()) != 1)
        return false;
    out.resize(len);
    if (op(ctx.get(), out.data(), &len, in.data(), in.size()) != 1)
        return false;
    out.resize(len);
    return true;
}

// --- Certificate stores of the card ---------------------------------------------

HCERTSTORE CardStore(const std::string& store, bool roots)
{
    // A new in-memory certificate store, filled from the card on every call; the caller owns it
    // and closes it.
    HCERTSTORE h = CertOpenStore(CERT_STORE_PROV_MEMORY, 0, 0, 0, nullptr);
    if (!h)
        return nullptr;
    ContainerStore cards(store);
    std::vector<Bytes> certs;
    // Roots come from the card's own certificate list. User certificates come from the metadata of
    // every key of every container.
    if (roots) {
        for (DWORD id : storecard::CertIds(store, true)) {
            Bytes der;
            if (storecard::ReadCert(store, true, id, der))
                certs.push_back(std::move(der));
        }
    } else {
        for (const auto& name : cards.List())
            for (DWORD spec : cards.KeySpecs(name)) {
                KeyMeta m;
                if (cards.LoadMeta(name, spec, m) && !m.certificate.empty())
                    certs.push_back(m.certificate);
            }
    }
    // The add result is not checked: a certificate the store refuses is left out.
    // CERT_STORE_ADD_ALWAYS keeps duplicates.
    for (const auto& der : certs)
        CertAddEncodedCertificateToStore(h, X509_ASN_ENCODING, der.data(), static_cast<DWORD>(der.size()),
                                         CERT_STORE_ADD_ALWAYS, nullptr);
    return h;
}

// Uses the card's own number when the store card has one, then the number in the provider
// settings, then the reader's name.
std::wstring CardNumber(const ProvObj& p, const std::wstring& reader)
{
    std::wstring number = storecard::CardNumber(CardStoreForReader(reader));
    if (!number.empty())
        return number;
    return p.prov.cardNumber.empty() ? reader : p.prov.cardNumber;
}

// --- Properties ---------------------------------------------------------------

SECURITY_STATUS GetProviderProperty(ProvObj& p, const std::wstring& name, PBYTE out, DWORD cbOut, DWORD* pcb)
{
    // Every provider answers name and version. The other properties are for card-backed providers
    // only; the software one gets NTE_NOT_SUPPORTED.
    if (EqualsNoCase(name, NCRYPT_NAME_PROPERTY))
        return PutText(p.prov.name, out, cbOut, pcb);
    if (EqualsNoCase(name, NCRYPT_VERSION_PROPERTY))
        return PutDword(p.prov.version, out, cbOut, pcb);
    if (!p.prov.cardBacked)
        return Status(NTE_NOT_SUPPORTED);
    if (EqualsNoCase(name, NCRYPT_READER_PROPERTY)) {
        // No reader set gives NTE_NOT_FOUND, not an empty string.
        if (p.reader.empty())
            return Status(NTE_NOT_FOUND);
        return PutText(p.reader, out, cbOut, pcb);
    }
    bool roots = EqualsNoCase(name, NCRYPT_ROOT_CERTSTORE_PROPERTY);
    bool guid = EqualsNoCase(name, NCRYPT_SMARTCARD_GUID_PROPERTY);
    if (!roots && !guid && !EqualsNoCase(name, NCRYPT_USER_CERTSTORE_PROPERTY))
        return Status(NTE_NOT_SUPPORTED);
    std::wstring reader;
    // A card must be present at this moment, even for the GUID.
    if (SECURITY_STATUS s = FindCard(p.reader, reader))
        return s;
    if (guid) {
        // The card number as text, so that it reads as one in the callers.
        std::string number = WideToUtf8(CardNumber(p, reader));
        // Returned as the raw bytes of the UTF-8 text, without a NUL.
        return Put(number.data(), number.size(), out, cbOut, pcb);
    }
    // The handle is pointer-sized here; the caller closes the store.
    if (!pcb)
        return Status(NTE_INVALID_PARAMETER);
    // The sizes are checked before any store is built, so a size query or short buffer creates no
    // handle the caller never receives.
    if (!out) {
        *pcb = sizeof(HCERTSTORE);
        return 0;
    }
    if (cbOut < sizeof(HCERTSTORE)) {
        *pcb = sizeof(HCERTSTORE);
        return Status(NTE_BUFFER_TOO_SMALL);
    }
    HCERTSTORE h = CardStore(CardStoreForReader(reader), roots);
    if (!h)
        return LastStatus();
    std::memcpy(out, &h, sizeof h);
    *pcb = sizeof(HCERTSTORE);
    return 0;
}

SECURITY_STATUS SetProviderProperty(ProvObj& p, const std::wstring& name, const BYTE* in, DWORD cb)
{
    // Only the card KSP's reader can be set.
    if (!p.prov.cardBacked || !EqualsNoCase(name, NCRYPT_READER_PROPERTY))
        return Status(NTE_NOT_SUPPORTED);
    if (!in || cb < sizeof(wchar_t) || cb % sizeof(wchar_t))
        return Status(NTE_INVALID_PARAMETER);
    std::wstring reader(reinterpret_cast<const wchar_t*>(in), cb / sizeof(wchar_t));
    // The value is read as whole wchar_t units and cut at the first NUL, so a terminator is
    // optional: 8 units "Reader1\0" give "Reader1".
    reader.resize(std::wcslen(reader.c_str()));
    p.reader = reader;
    return 0;
}

// Rebuilds the CNG export bits from the two stored flags; no other policy bit is kept.
DWORD ExportPolicyOf(const KeyMeta& m)
{
    return (m.exportable ? NCRYPT_ALLOW_EXPORT_FLAG : 0) | (m.plaintextExport ? NCRYPT_ALLOW_PLAINTEXT_EXPORT_FLAG : 0);
}

DWORD UiFlagsOf(const KeyMeta& m)
{
    // High protection reports both flags, since it includes protection; user protection reports
    // only the first.
    if (m.protection == keys::KEY_PROTECTION_HIGH)
        return NCRYPT_UI_PROTECT_KEY_FLAG | NCRYPT_UI_FORCE_HIGH_PROTECTION_FLAG;
    return m.protection == keys::KEY_PROTECTION_USER ? NCRYPT_UI_PROTECT_KEY_FLAG : 0;
}

SECURITY_STATUS GetKeyProperty(KeyObj& k, const std::wstring& name, PBYTE out, DWORD cbOut, DWORD* pcb, DWORD flags)
{
    if (EqualsNoCase(name, NCRYPT_NAME_PROPERTY))
        return PutText(k.container, out, cbOut, pcb);
    if (EqualsNoCase(name, NCRYPT_ALGORITHM_PROPERTY))
        return PutText(k.alg->name, out, cbOut, pcb);
    if (EqualsNoCase(name, NCRYPT_ALGORITHM_GROUP_PROPERTY))
        return PutText(k.alg->group, out, cbOut, pcb);
    if (EqualsNoCase(name, NCRYPT_LENGTH_PROPERTY)) {
        // Before finalisation the length is the one asked for, or the default the algorithm would
        // get: 2048 for RSA, 521 for the 66-byte curve, otherwise 8 * curveBytes (256 for P-256).
        if (!k.finalized)
            return PutDword(k.length ? k.length : (IsRsaAlg(*k.alg) ? 2048 : k.alg->curveBytes == 66 ? 521 : 8 * k.alg->curveBytes), out, cbOut, pcb);
        // Once finalised, the length is measured from the key itself.
        EVP_PKEY* pub = PublicOf(k);
        if (!pub)
            return LastStatus();
        return PutDword(keys::KeyBits(pub), out, cbOut, pcb);
    }
    if (EqualsNoCase(name, NCRYPT_KEY_USAGE_PROPERTY))
        return PutDword(UsageOfMeta(k.meta), out, cbOut, pcb);
    if (EqualsNoCase(name, NCRYPT_EXPORT_POLICY_PROPERTY))
        return PutDword(ExportPolicyOf(k.meta), out, cbOut, pcb);
    if (EqualsNoCase(name, NCRYPT_UI_POLICY_PROPERTY)) {
        // Only the flags carry information; the version is 1 and the text fields are null.
        NCRYPT_UI_POLICY policy{1, UiFlagsOf(k.meta), nullptr, nullptr, nullptr};
        return Put(&policy, sizeof policy, out, cbOut, pcb);
    }
    if (EqualsNoCase(name, NCRYPT_WINDOW_HANDLE_PROPERTY))
        return Put(&k.window, sizeof k.window, out, cbOut, pcb);
    if (EqualsNoCase(name, NCRYPT_CERTIFICATE_PROPERTY)) {
        // Read from the card each time: another handle may have changed it.
        KeyMeta now;
        // When the read fails, the handle keeps the certificate it already had.
        if (k.finalized && ContainerStore(k.store).LoadMeta(k.container, k.spec, now))
            k.meta.certificate = now.certificate;
        if (k.meta.certificate.empty())
            return Status(NTE_NOT_FOUND);
        return Put(k.meta.certificate.data(), k.meta.certificate.size(), out, cbOut, pcb);
    }
    if (EqualsNoCase(name, NCRYPT_PROVIDER_HANDLE_PROPERTY)) {
        // A new provider handle, bound to the key's reader; the caller frees it.
        if (!pcb)
            return Status(NTE_INVALID_PARAMETER);
        if (!out) {
            *pcb = sizeof(NCRYPT_PROV_HANDLE);
            return 0;
        }
        if (cbOut < sizeof(NCRYPT_PROV_HANDLE)) {
            *pcb = sizeof(NCRYPT_PROV_HANDLE);
            return Status(NTE_BUFFER_TOO_SMALL);
        }
        // The new provider shares nothing with the key handle: its settings and reader are copies.
        auto p = std::make_shared<ProvObj>();
        p->prov = k.prov;
        p->reader = k.reader;
        NCRYPT_PROV_HANDLE h = AddObject(p);
        std::memcpy(out, &h, sizeof h);
        *pcb = sizeof h;
        return 0;
    }
    (void)flags;
    return Status(NTE_NOT_SUPPORTED);
}

SECURITY_STATUS SetCertificate(KeyObj& k, const BYTE* in, DWORD cb)
{
    // The lock is held across the whole read-modify-write, so two writers of one key's metadata
    // cannot lose each other's change.
    ContainerStore store(k.store);
    ContainerStore::Lock lock(store);
    if (!lock.held())
        return LastStatus();
    // The key's metadata as the card holds it now: another provider may have
    // written it since this handle read it.
    KeyMeta now;
    if (store.LoadMeta(k.container, k.spec, now))
        k.meta = now;
    // No data clears the certificate and saves that.
    if (!in || cb == 0) {
        k.meta.certificate.clear();
        return store.SaveMeta(k.container, k.meta) ? 0 : LastStatus();
    }
    const unsigned char* q = in;
    X509Ptr cert(d2i_X509(nullptr, &q, static_cast<long>(cb)));
    // The DER must be exactly one certificate with nothing after it: the parse must end at in +
    // cb.
    if (!cert || q != in + cb)
        return Status(NTE_BAD_DATA);
    EVP_PKEY* pub = PublicOf(k);
    if (!pub)
        return LastStatus();
    // A certificate of another key would make the card lie about its key.
    if (EVP_PKEY_eq(X509_get0_pubkey(cert.get()), pub) != 1)
        return Status(NTE_BAD_PUBLIC_KEY);
    Bytes der(in, in + cb);
    // Setting the same certificate again reports NTE_EXISTS and writes nothing.
    if (der == k.meta.certificate)
        return Status(NTE_EXISTS);
    // The store card: the certificate's root must be on the card, and room.
    if (DWORD status = storecard::AdmitCertificate(k.store, cert.get(), der.size(), k.meta.certificate.size()))
        return Status(status == ERROR_NOT_FOUND ? NTE_NOT_FOUND : NTE_NO_MEMORY);
    // The metadata is replaced and saved only after every check passed.
    k.meta.certificate = std::move(der);
    return store.SaveMeta(k.container, k.meta) ? 0 : LastStatus();
}

SECURITY_STATUS SetKeyProperty(KeyObj& k, const std::wstring& name, const BYTE* in, DWORD cb)
{
    // The window handle and the certificate may be set at any time, and the card PIN id is
    // accepted and ignored. The rest may be set only before finalisation. An unknown name is
    // NTE_NOT_SUPPORTED whatever the key's state.
    if (EqualsNoCase(name, NCRYPT_WINDOW_HANDLE_PROPERTY)) {
        // Pointer-sized here; the layer shows no window, it only keeps it.
        if (!in || cb != sizeof(HWND))
            return Status(NTE_INVALID_PARAMETER);
        std::memcpy(&k.window, in, sizeof(HWND));
        return 0;
    }
    if (EqualsNoCase(name, NCRYPT_CERTIFICATE_PROPERTY)) {
        if (!k.finalized)
            return Status(NTE_BAD_KEY_STATE);
        return SetCertificate(k, in, cb);
    }
    if (EqualsNoCase(name, NCRYPT_SCARD_PIN_ID))
        return 0;
    // The rest describes a key that is being made.
    bool known = EqualsNoCase(name, NCRYPT_LENGTH_PROPERTY) || EqualsNoCase(name, NCRYPT_KEY_USAGE_PROPERTY) ||
                 EqualsNoCase(name, NCRYPT_EXPORT_POLICY_PROPERTY) || EqualsNoCase(name, NCRYPT_UI_POLICY_PROPERTY) ||
                 EqualsNoCase(name, BCRYPT_RSAFULLPRIVATE_BLOB) || EqualsNoCase(name, BCRYPT_ECCPRIVATE_BLOB);
    if (!known)
        return Status(NTE_NOT_SUPPORTED);
    if (k.finalized)
        return Status(NTE_BAD_KEY_STATE);
    DWORD v = 0;
    if (EqualsNoCase(name, NCRYPT_LENGTH_PROPERTY)) {
        if (!GetDword(in, cb, v))
            return Status(NTE_INVALID_PARAMETER);
        k.length = v;
    } else if (EqualsNoCase(name, NCRYPT_KEY_USAGE_PROPERTY)) {
        // Usage must be non-zero and either the all-usages value or a mix of the low three bits.
        // It is stored as given; the CryptoAPI bits are derived from it at finalisation.
        if (!GetDword(in, cb, v) || v == 0 || (v != NCRYPT_ALLOW_ALL_USAGES && (v & ~0x7u)))
            return Status(NTE_INVALID_PARAMETER);
        k.meta.cngUsage = v;
        k.usageSet = true;
    } else if (EqualsNoCase(name, NCRYPT_EXPORT_POLICY_PROPERTY)) {
        // Only the low four policy bits are accepted. Of them, just the export and plain-text
        // export flags are kept.
        if (!GetDword(in, cb, v) || (v & ~0xFu))
            return Status(NTE_INVALID_PARAMETER);
        k.meta.exportable = v & NCRYPT_ALLOW_EXPORT_FLAG;
        k.meta.plaintextExport = v & NCRYPT_ALLOW_PLAINTEXT_EXPORT_FLAG;
    } else if (EqualsNoCase(name, NCRYPT_UI_POLICY_PROPERTY)) {
        if (!in || cb != sizeof(NCRYPT_UI_POLICY))
            return Status(NTE_INVALID_PARAMETER);
        NCRYPT_UI_POLICY policy;
        std::memcpy(&policy, in, sizeof policy);
        if (policy.dwVersion != 1 ||
            (policy.dwFlags & ~(NCRYPT_UI_PROTECT_KEY_FLAG | NCRYPT_UI_FORCE_HIGH_PROTECTION_FLAG)))
            return Status(NTE_INVALID_PARAMETER);
        // Force-high wins over protect-key, so force-high alone already gives high protection.
        k.meta.protection = (policy.dwFlags & NCRYPT_UI_FORCE_HIGH_PROTECTION_FLAG) ? keys::KEY_PROTECTION_HIGH
                            : (policy.dwFlags & NCRYPT_UI_PROTECT_KEY_FLAG)     ? keys::KEY_PROTECTION_USER
                                                                                : keys::KEY_PROTECTION_NONE;
    } else {
        if (!in || cb == 0)
            return Status(NTE_INVALID_PARAMETER);
        // The blob's kind must match the key: an RSA blob only for RSA, an EC blob only for EC. It
        // is parsed only at finalisation, where a bad blob gives NTE_BAD_DATA.
        bool rsaBlob = EqualsNoCase(name, BCRYPT_RSAFULLPRIVATE_BLOB);
        if (rsaBlob != IsRsaAlg(*k.alg))
            return Status(NTE_INVALID_PARAMETER);
        k.blobType = name;
        k.blob.assign(in, in + cb);
    }
    return 0;
}

DWORD PropertyValue(const std::wstring& name, const BYTE* in, DWORD cb)
{
    // Gives the number the test hook records: the UI policy's flags, a four-byte value itself, and
    // 0 for anything else.
    DWORD v = 0;
    if (EqualsNoCase(name, NCRYPT_UI_POLICY_PROPERTY) && in && cb == sizeof(NCRYPT_UI_POLICY)) {
        NCRYPT_UI_POLICY policy;
        std::memcpy(&policy, in, sizeof policy);
        return policy.dwFlags;
    }
    if (in && cb == sizeof(DWORD))
        std::memcpy(&v, in, sizeof v);
    return v;
}

// --- Finalisation -------------------------------------------------------------

EvpPkeyPtr MakeKey(KeyObj& k, SECURITY_STATUS& status)
{
    // An imported blob takes precedence over generation, and a length property is then ignored.
    // Generated RSA sizes must be a multiple of 8 within the provider's range: 1024 to 4096 bits
    // on a card, 512 to 16384 in software. 2050 fails, 3072 passes.
    status = 0;
    EvpPkeyPtr key;
    if (!k.blob.empty()) {
        key = IsRsaAlg(*k.alg) ? ImportRsaFull(k.blob) : ImportEcPrivate(k.blob, *k.alg);
        if (!key)
            status = Status(NTE_BAD_DATA);
        return key;
    }
    if (IsRsaAlg(*k.alg)) {
        DWORD bits = k.length ? k.length : 2048;
        DWORD minBits = k.prov.cardBacked ? 1024 : 512, maxBits = k.prov.cardBacked ? 4096 : 16384;
        if (bits < minBits || bits > maxBits || bits % 8) {
            status = Status(NTE_INVALID_PARAMETER);
            return nullptr;
        }
        key = keys::GenerateRsa(bits);
    } else {
        // An EC key takes its size from the curve; the length property is not consulted.
        key = keys::GenerateEc(k.alg->curve);
    }
    if (!key)
        status = LastStatus();
    return key;
}

}  // namespace

// --- Providers ------------------------------------------------------------------

SECURITY_STATUS NCryptOpenStorageProvider(NCRYPT_PROV_HANDLE* phProvider, LPCWSTR pszProviderName, DWORD dwFlags)
{
    // A null or empty name opens the default software provider.
    std::wstring name = pszProviderName && *pszProviderName ? pszProviderName : MS_KEY_STORAGE_PROVIDER;
    // The call is recorded before any check, so the test hooks see rejected calls too.
    testhooks::Record("NCryptOpenStorageProvider", name, L"", dwFlags);
    if (!phProvider)
        return Status(NTE_INVALID_PARAMETER);
    *phProvider = 0;
    if (dwFlags & ~NCRYPT_SILENT_FLAG)
        return Status(NTE_BAD_FLAGS);
    auto prov = testhooks::FindStorageProvider(name);
    if (!prov)
        return Status(NTE_BAD_PROVIDER);
    // A provider can carry a fixed open status, which is returned as it stands.
    if (prov->openStatus)
        return Status(prov->openStatus);
    if (DWORD fault = testhooks::TakeFault("NCryptOpenStorageProvider", prov->name))
        return Status(fault);
    auto p = std::make_shared<ProvObj>();
    // The settings are copied into the handle, so later changes to the provider list do not reach
    // handles already open.
    p->prov = *prov;
    *phProvider = AddObject(p);
    return 0;
}

SECURITY_STATUS NCryptEnumStorageProviders(DWORD* pdwProviderCount, NCryptProviderName** ppProviderList, DWORD dwFlags)
{
    if (!pdwProviderCount || !ppProviderList)
        return Status(NTE_INVALID_PARAMETER);
    *ppProviderList = nullptr;
    *pdwProviderCount = 0;
    if (dwFlags & ~NCRYPT_SILENT_FLAG)
        return Status(NTE_BAD_FLAGS);
    if (DWORD fault = testhooks::TakeFault("NCryptEnumStorageProviders", L""))
        return Status(fault);
    auto list = testhooks::StorageProviders();
    // The header holds one NCryptProviderName per provider; the name and comment texts follow in
    // the same block.
    Packer pack(sizeof(NCryptProviderName) * list.size());
    std::vector<std::pair<std::size_t, std::size_t>> at;
    for (const auto& p : list)
        at.emplace_back(pack.AddText(p.name), pack.AddText(p.comment));
    void* block = pack.Build([&](void* base, wchar_t* text) {
        auto* out = static_cast<NCryptProviderName*>(base);
        for (std::size_t i = 0; i < at.size(); ++i)
            out[i] = {text + at[i].first, text + at[i].second};
    });
    if (!block)
        return Status(NTE_NO_MEMORY);
    *ppProviderList = static_cast<NCryptProviderName*>(block);
    *pdwProviderCount = static_cast<DWORD>(list.size());
    return 0;
}

SECURITY_STATUS NCryptEnumAlgorithms(NCRYPT_PROV_HANDLE hProvider, DWORD dwAlgOperations, DWORD* pdwAlgCount,
                                     NCryptAlgorithmName** ppAlgList, DWORD dwFlags)
{
    auto p = Find<ProvObj>(hProvider);
    if (!p)
        return Status(NTE_INVALID_HANDLE);
    testhooks::Record("NCryptEnumAlgorithms", p->prov.name, L"", dwFlags, dwAlgOperations);
    if (!pdwAlgCount || !ppAlgList)
        return Status(NTE_INVALID_PARAMETER);
    *ppAlgList = nullptr;
    *pdwAlgCount = 0;
    if (DWORD fault = testhooks::TakeFault("NCryptEnumAlgorithms", p->prov.name))
        return Status(fault);
    std::vector<const AlgInfo*> algs;
    for (const AlgInfo& a : kAlgs)
        algs.push_back(&a);
    // DH and DSA are listed only by the software provider.
    if (!p->prov.cardBacked)
        for (const AlgInfo& a : kListedOnly)
            algs.push_back(&a);
    std::vector<std::pair<const AlgInfo*, std::size_t>> chosen;
    // 0 asks for every algorithm. Otherwise an algorithm is kept when it supports any asked
    // operation: NCRYPT_SIGNATURE_OPERATION gives RSA, the three ECDSA curves and, in software,
    // DSA.
    for (const AlgInfo* a : algs)
        if (dwAlgOperations == 0 || (a->ops & dwAlgOperations))
            chosen.emplace_back(a, 0);
    Packer sized(sizeof(NCryptAlgorithmName) * chosen.size());
    for (auto& c : chosen)
        c.second = sized.AddText(c.first->name);
    void* block = sized.Build([&](void* base, wchar_t* text) {
        auto* out = static_cast<NCryptAlgorithmName*>(base);
        for (std::size_t i = 0; i < chosen.size(); ++i)
            out[i] = {text + chosen[i].second, chosen[i].first->cls, chosen[i].first->ops, 0};
    });
    if (!block)
        return Status(NTE_NO_MEMORY);
    *ppAlgList = static_cast<NCryptAlgorithmName*>(block);
    *pdwAlgCount = static_cast<DWORD>(chosen.size());
    return 0;
}

namespace {

// The enumeration cursor handed back through ppEnumState: the index of the next entry. It is
// allocated with malloc, so NCryptFreeBuffer can release it.
struct EnumState {
    std::size_t next;
};

}  // namespace

SECURITY_STATUS NCryptEnumKeys(NCRYPT_PROV_HANDLE hProvider, LPCWSTR pszScope, NCryptKeyName** ppKeyName,
                               PVOID* ppEnumState, DWORD dwFlags)
{
    auto p = Find<ProvObj>(hProvider);
    if (!p)
        return Status(NTE_INVALID_HANDLE);
    std::wstring scope = pszScope ? pszScope : L"";
    testhooks::Record("NCryptEnumKeys", p->prov.name, scope, dwFlags);
    if (!ppKeyName || !ppEnumState)
        return Status(NTE_INVALID_PARAMETER);
    *ppKeyName = nullptr;
    if (dwFlags & ~(NCRYPT_SILENT_FLAG | NCRYPT_MACHINE_KEY_FLAG))
        return Status(NTE_BAD_FLAGS);
    if (DWORD fault = testhooks::TakeFault("NCryptEnumKeys", p->prov.name))
        return Status(fault);
    std::string store = kSoftwareStore;
    if (p->prov.cardBacked) {
        std::wstring named, container, reader;
        bool hasReader = false;
        // The scope may name a reader. Otherwise the provider's reader is used, or the first card
        // when none is set.
        SplitContainerName(scope, named, container, hasReader);
        if (SECURITY_STATUS s = FindCard(hasReader ? named : p->reader, reader))
            return s;
        store = CardStoreForReader(reader);
    }
    // One record per key: a container holding two keys is listed twice.
    struct Entry {
        std::wstring name;
        DWORD spec;
        std::wstring alg;
    };
    std::vector<Entry> entries;
    ContainerStore cs(store);
    // The list is rebuilt from the store on every call, and the cursor is a plain index into it.
    for (const auto& name : cs.List())
        for (DWORD spec : cs.KeySpecs(name)) {
            KeyMeta m;
            // Keys whose metadata does not read, or names no known algorithm, are left out.
            const AlgInfo* a = cs.LoadMeta(name, spec, m) ? AlgOfMeta(m) : nullptr;
            if (a)
                entries.push_back({name, spec, a->name});
        }
    auto* state = static_cast<EnumState*>(*ppEnumState);
    std::size_t index = state ? state->next : 0;
    // At the end, or in an empty store, NTE_NO_MORE_ITEMS comes back before any cursor is
    // allocated.
    if (index >= entries.size())
        return Status(NTE_NO_MORE_ITEMS);
    if (!state) {
        state = static_cast<EnumState*>(std::malloc(sizeof(EnumState)));
        if (!state)
            return Status(NTE_NO_MEMORY);
        *ppEnumState = state;
    }
    state->next = index + 1;
    const Entry& e = entries[index];
    // Each call returns one key in its own block, which the caller frees with NCryptFreeBuffer.
    Packer pack(sizeof(NCryptKeyName));
    std::size_t n = pack.AddText(e.name), a = pack.AddText(e.alg);
    void* block = pack.Build([&](void* base, wchar_t* text) {
        *static_cast<NCryptKeyName*>(base) = {text + n, text + a, e.spec, 0};
    });
    if (!block)
        return Status(NTE_NO_MEMORY);
    *ppKeyName = static_cast<NCryptKeyName*>(block);
    return 0;
}

// --- Keys -------------------------------------------------------------------------

SECURITY_STATUS NCryptCreatePersistedKey(NCRYPT_PROV_HANDLE hProvider, NCRYPT_KEY_HANDLE* phKey, LPCWSTR pszAlgId,
                                         LPCWSTR pszKeyName, DWORD dwLegacyKeySpec, DWORD dwFlags)
{
    auto p = Find<ProvObj>(hProvider);
    if (!p)
        return Status(NTE_INVALID_HANDLE);
    std::wstring name = pszKeyName ? pszKeyName : L"";
    testhooks::Record("NCryptCreatePersistedKey", p->prov.name, name, dwFlags, dwLegacyKeySpec,
                      pszAlgId ? pszAlgId : L"");
    if (!phKey)
        return Status(NTE_INVALID_PARAMETER);
    *phKey = 0;
    if (dwFlags & ~(NCRYPT_MACHINE_KEY_FLAG | NCRYPT_OVERWRITE_KEY_FLAG | NCRYPT_SILENT_FLAG))
        return Status(NTE_BAD_FLAGS);
    if (DWORD fault = testhooks::TakeFault("NCryptCreatePersistedKey", p->prov.name))
        return Status(fault);
    // A missing or unknown algorithm name, DH and DSA included, is NTE_NOT_SUPPORTED.
    const AlgInfo* alg = pszAlgId ? FindAlg(pszAlgId) : nullptr;
    if (!alg)
        return Status(NTE_NOT_SUPPORTED);
    // Legacy specs above AT_SIGNATURE (2) are accepted only by card providers.
    if (dwLegacyKeySpec > 2 && !p->prov.cardBacked)
        return Status(NTE_INVALID_PARAMETER);
    auto k = std::make_shared<KeyObj>();
    if (SECURITY_STATUS s = Resolve(*p, name, k->store, k->reader, k->container))
        return s;
    // Without the overwrite flag, an existing key fails early. In software any key in the
    // container clashes, since SpecToOpen falls back to the first one; on a card only a key of the
    // same spec does. NCryptFinalizeKey checks again under the lock.
    ContainerStore store(k->store);
    // The machine key set is the user's own here: one user, one store.
    if (!(dwFlags & NCRYPT_OVERWRITE_KEY_FLAG) && SpecToOpen(p->prov, store, k->container, dwLegacyKeySpec) &&
        (!p->prov.cardBacked || store.HasKey(k->container, dwLegacyKeySpec)))
        return Status(NTE_EXISTS);
    // Nothing is written yet; until NCryptFinalizeKey the handle only describes the key.
    k->prov = p->prov;
    k->spec = dwLegacyKeySpec;
    k->alg = alg;
    k->createFlags = dwFlags;
    k->meta.spec = dwLegacyKeySpec;
    k->meta.algorithm = IsRsaAlg(*alg) ? "RSA" : "EC";
    k->meta.curve = alg->curve;
    k->meta.cngAlgorithm = WideToUtf8(alg->name);
    // Card keys of a provider set up to need a PIN are marked that way, which makes any silent use
    // fail.
    k->meta.needsPin = p->prov.cardBacked && p->prov.keysNeedPin;
    *phKey = AddObject(k);
    return 0;
}

SECURITY_STATUS NCryptOpenKey(NCRYPT_PROV_HANDLE hProvider, NCRYPT_KEY_HANDLE* phKey, LPCWSTR pszKeyName,
                              DWORD dwLegacyKeySpec, DWORD dwFlags)
{
    auto p = Find<ProvObj>(hProvider);
    if (!p)
        return Status(NTE_INVALID_HANDLE);
    std::wstring name = pszKeyName ? pszKeyName : L"";
    testhooks::Record("NCryptOpenKey", p->prov.name, name, dwFlags, dwLegacyKeySpec);
    if (!phKey)
        return Status(NTE_INVALID_PARAMETER);
    *phKey = 0;
    if (dwFlags & ~(NCRYPT_MACHINE_KEY_FLAG | NCRYPT_SILENT_FLAG))
        return Status(NTE_BAD_FLAGS);
    if (DWORD fault = testhooks::TakeFault("NCryptOpenKey", p->prov.name))
        return Status(fault);
    auto k = std::make_shared<KeyObj>();
    if (SECURITY_STATUS s = Resolve(*p, name, k->store, k->reader, k->container))
        return s;
    ContainerStore store(k->store);
    // A missing container and a missing key spec both give NTE_BAD_KEYSET.
    if (!store.Exists(k->container))
        return Status(NTE_BAD_KEYSET);
    auto spec = SpecToOpen(p->prov, store, k->container, dwLegacyKeySpec);
    if (!spec)
        return Status(NTE_BAD_KEYSET);
    // Only the metadata is read here; the private key waits for its first private use.
    if (!store.LoadMeta(k->container, *spec, k->meta))
        return LastStatus();
    // A silent open of a key that would prompt fails here, not at its first use.
    if ((dwFlags & NCRYPT_SILENT_FLAG) && NeedsUi(k->meta))
        return Status(NTE_SILENT_CONTEXT);
    k->alg = AlgOfMeta(k->meta);
    if (!k->alg)
        return Status(NTE_BAD_KEYSET);
    k->prov = p->prov;
    k->spec = *spec;
    k->finalized = true;
    k->openedSilent = dwFlags & NCRYPT_SILENT_FLAG;
    *phKey = AddObject(k);
    return 0;
}

SECURITY_STATUS NCryptSetProperty(NCRYPT_HANDLE hObject, LPCWSTR pszProperty, const BYTE* pbInput, DWORD cbInput,
                                  DWORD dwFlags)
{
    std::wstring name = pszProperty ? pszProperty : L"";
    // A handle is tried first as a provider and then as a key; the map lookup tells the two kinds
    // apart.
    if (auto p = Find<ProvObj>(hObject)) {
        testhooks::Record("NCryptSetProperty", p->prov.name, L"", dwFlags, PropertyValue(name, pbInput, cbInput),
                          name);
        if (DWORD fault = testhooks::TakeFault("NCryptSetProperty", p->prov.name))
            return Status(fault);
        return SetProviderProperty(*p, name, pbInput, cbInput);
    }
    auto k = Find<KeyObj>(hObject);
    if (!k)
        return Status(NTE_INVALID_HANDLE);
    testhooks::Record("NCryptSetProperty", k->prov.name, k->container, dwFlags, PropertyValue(name, pbInput, cbInput),
                      name);
    if (DWORD fault = testhooks::TakeFault("NCryptSetProperty", k->prov.name))
        return Status(fault);
    return SetKeyProperty(*k, name, pbInput, cbInput);
}

SECURITY_STATUS NCryptGetProperty(NCRYPT_HANDLE hObject, LPCWSTR pszProperty, PBYTE pbOutput, DWORD cbOutput,
                                  DWORD* pcbResult, DWORD dwFlags)
{
    std::wstring name = pszProperty ? pszProperty : L"";
    if (auto p = Find<ProvObj>(hObject)) {
        if (DWORD fault = testhooks::TakeFault("NCryptGetProperty", p->prov.name))
            return Status(fault);
        return GetProviderProperty(*p, name, pbOutput, cbOutput, pcbResult);
    }
    auto k = Find<KeyObj>(hObject);
    if (!k)
        return Status(NTE_INVALID_HANDLE);
    if (DWORD fault = testhooks::TakeFault("NCryptGetProperty", k->prov.name))
        return Status(fault);
    return GetKeyProperty(*k, name, pbOutput, cbOutput, pcbResult, dwFlags);
}

SECURITY_STATUS NCryptFinalizeKey(NCRYPT_KEY_HANDLE hKey, DWORD dwFlags)
{
    auto k = Find<KeyObj>(hKey);
    if (!k)
        return Status(NTE_INVALID_HANDLE);
    testhooks::Record("NCryptFinalizeKey", k->prov.name, k->container, dwFlags, k->spec);
    // A handle is finalised only once, and an opened key counts as finalised already.
    if (k->finalized)
        return Status(NTE_BAD_KEY_STATE);
    if (dwFlags & ~(NCRYPT_SILENT_FLAG | NCRYPT_WRITE_KEY_TO_LEGACY_STORE_FLAG))
        return Status(NTE_BAD_FLAGS);
    if (DWORD fault = testhooks::TakeFault("NCryptFinalizeKey", k->prov.name))
        return Status(fault);
    // Writing a passphrase-protected key needs a prompt, so silent finalisation refuses it.
    if ((dwFlags & NCRYPT_SILENT_FLAG) && k->meta.protection != keys::KEY_PROTECTION_NONE)
        return Status(NTE_SILENT_CONTEXT);
    // Default when no usage was set: RSA and ECDH keys may do everything, ECDSA keys may only
    // sign.
    if (!k->usageSet)
        k->meta.cngUsage = IsRsaAlg(*k->alg) || std::wstring_view(k->alg->group) == L"ECDH"
                               ? NCRYPT_ALLOW_ALL_USAGES
                               : NCRYPT_ALLOW_SIGNING_FLAG;
    DWORD u = k->meta.cngUsage;
    // The CryptoAPI bits are derived from the CNG mask, so both providers see the same rights: a
    // signing-only mask gives KEY_USAGE_SIGN alone.
    k->meta.usage = (MayUse(u, NCRYPT_ALLOW_SIGNING_FLAG) ? keys::KEY_USAGE_SIGN : 0) |
                    (MayUse(u, NCRYPT_ALLOW_DECRYPT_FLAG) ? keys::KEY_USAGE_DECRYPT : 0);
    // A card never lets a private key go.
    if (k->prov.cardBacked) {
        k->meta.exportable = false;
        k->meta.plaintextExport = false;
    }
    SECURITY_STATUS status = 0;
    // The key is generated or imported before the lock is taken, so the lock is held only for the
    // store's checks and writes.
    EvpPkeyPtr key = MakeKey(*k, status);
    if (!key)
        return status;
    ContainerStore store(k->store);
    ContainerStore::Lock lock(store);
    if (!lock.held())
        return LastStatus();
    // From here everything is decided under the lock, because another handle or process may have
    // made the container since the check at creation.
    bool existed = store.Exists(k->container);
    if (existed) {
        bool overwrite = k->createFlags & NCRYPT_OVERWRITE_KEY_FLAG;
        auto specs = store.KeySpecs(k->container);
        // In software any key in the container clashes, and every key it holds is replaced. On a
        // card only a key of the same spec clashes, and only that key is removed.
        bool clash = k->prov.cardBacked ? store.HasKey(k->container, k->spec) : !specs.empty();
        if (clash && !overwrite)
            return Status(NTE_EXISTS);
        if (clash) {
            for (DWORD s : specs)
                if (!k->prov.cardBacked || s == k->spec)
                    store.DeleteKey(k->container, s);
        }
    } else {
        // On a card, a new container counts against the provider's capacity, where 0 means no
        // limit. storecard::CheckNewContainer may then refuse it with its own status.
        if (k->prov.cardBacked && k->prov.capacity && store.Count() >= k->prov.capacity)
            return Status(SCARD_E_WRITE_TOO_MANY);
        if (DWORD full = storecard::CheckNewContainer(k->store))
            return Status(full);
    }
    // Room and an e-sign slot on a store card; a key the card made gets its
    // origin proof. (A blob is an imported key.)
    if (DWORD status = storecard::AdmitNewKey(k->store, k->meta, key.get(), k->blob.empty(), false))
        return Status(status);
    // A new container appears with its key or not at all.
    if (!(existed ? store.StoreKey(k->container, k->meta, key.get())
                  : store.CreateWithKey(k->container, k->meta, key.get())))
        return LastStatus();
    // The handle's copy of the metadata receives the public key's DER.
    if (!keys::PublicKeyDer(key.get(), k->meta.publicKey))
        return LastStatus();
    // The imported blob held the private key in plain form, so it is wiped before being dropped.
    OPENSSL_cleanse(k->blob.data(), k->blob.size());
    k->blob.clear();
    k->key = std::move(key);
    k->finalized = true;
    return 0;
}

SECURITY_STATUS NCryptExportKey(NCRYPT_KEY_HANDLE hKey, NCRYPT_KEY_HANDLE hExportKey, LPCWSTR pszBlobType,
                                const void* pParameterList, PBYTE pbOutput, DWORD cbOutput, DWORD* pcbResult,
                                DWORD dwFlags)
{
    auto k = Find<KeyObj>(hKey);
    if (!k)
        return Status(NTE_INVALID_HANDLE);
    std::wstring type = pszBlobType ? pszBlobType : L"";
    testhooks::Record("NCryptExportKey", k->prov.name, k->container, dwFlags, 0, type);
    // Export wrapped under another key, or with parameters, is not offered.
    if (hExportKey || pParameterList)
        return Status(NTE_NOT_SUPPORTED);
    if (dwFlags & ~NCRYPT_SILENT_FLAG)
        return Status(NTE_BAD_FLAGS);
    if (!k->finalized)
        return Status(NTE_BAD_KEY_STATE);
    if (DWORD fault = testhooks::TakeFault("NCryptExportKey", k->prov.name))
        return Status(fault);
    bool rsa = IsRsaAlg(*k->alg);
    // BCRYPT_PUBLIC_KEY_BLOB is accepted for either family; the other types must match the key's
    // family.
    bool isPublic = EqualsNoCase(type, BCRYPT_PUBLIC_KEY_BLOB) ||
                    EqualsNoCase(type, rsa ? BCRYPT_RSAPUBLIC_BLOB : BCRYPT_ECCPUBLIC_BLOB);
    bool isPrivate = EqualsNoCase(type, rsa ? BCRYPT_RSAFULLPRIVATE_BLOB : BCRYPT_ECCPRIVATE_BLOB);
    if (!isPublic && !isPrivate)
        return Status(NTE_BAD_TYPE);
    EVP_PKEY* source = nullptr;
    if (isPrivate) {
        // A plain-text private blob leaves the store only when the key's
        // export policy says so.
        if (!k->meta.plaintextExport)
            return Status(NTE_NOT_SUPPORTED);
        if (SECURITY_STATUS s = LoadPrivate(*k, dwFlags | (k->openedSilent ? NCRYPT_SILENT_FLAG : 0)))
            return s;
        source = k->key.get();
    } else if (!(source = PublicOf(*k))) {
        return LastStatus();
    }
    Bytes blob;
    if (!(rsa ? ExportRsa(source, isPrivate, blob) : ExportEc(source, *k->alg, isPrivate, blob)))
        return Status(NTE_FAIL);
    SECURITY_STATUS s = Put(blob.data(), blob.size(), pbOutput, cbOutput, pcbResult);
    // The local copy of the exported bytes is wiped after the copy-out, so a private blob does not
    // stay in freed memory.
    OPENSSL_cleanse(blob.data(), blob.size());
    return s;
}

SECURITY_STATUS NCryptSignHash(NCRYPT_KEY_HANDLE hKey, const void* pPaddingInfo, const BYTE* pbHashValue,
                               DWORD cbHashValue, PBYTE pbSignature, DWORD cbSignature, DWORD* pcbResult,
                               DWORD dwFlags)
{
    auto k = Find<KeyObj>(hKey);
    if (!k)
        return Status(NTE_INVALID_HANDLE);
    testhooks::Record("NCryptSignHash", k->prov.name, k->container, dwFlags, cbHashValue);
    if (!pcbResult || !pbHashValue || cbHashValue == 0)
        return Status(NTE_INVALID_PARAMETER);
    if (dwFlags & ~(BCRYPT_PAD_PKCS1 | BCRYPT_PAD_PSS | NCRYPT_SILENT_FLAG))
        return Status(NTE_BAD_FLAGS);
    if (!k->finalized)
        return Status(NTE_BAD_KEY_STATE);
    // Usage is checked before the size query, so a key without signing rights cannot even be
    // sized.
    if (!MayUse(UsageOfMeta(k->meta), NCRYPT_ALLOW_SIGNING_FLAG))
        return Status(NTE_PERM);
    if (DWORD fault = testhooks::TakeFault("NCryptSignHash", k->prov.name))
        return Status(fault);
    bool rsa = IsRsaAlg(*k->alg);
    DWORD pad = dwFlags & (BCRYPT_PAD_PKCS1 | BCRYPT_PAD_PSS);
    const EVP_MD* md = nullptr;
    int salt = 0;
    if (rsa) {
        // RSA needs padding info. PKCS#1 may leave the digest id null, which signs the hash bytes
        // without a digest identifier. PSS must name a digest, and supplies the salt length.
        if (pad == BCRYPT_PAD_PKCS1 && pPaddingInfo) {
            const wchar_t* id = static_cast<const BCRYPT_PKCS1_PADDING_INFO*>(pPaddingInfo)->pszAlgId;
            if (id && !(md = DigestForName(id)))
                return Status(NTE_NOT_SUPPORTED);
        } else if (pad == BCRYPT_PAD_PSS && pPaddingInfo) {
            auto* info = static_cast<const BCRYPT_PSS_PADDING_INFO*>(pPaddingInfo);
            if (!(md = DigestForName(info->pszAlgId)))
                return Status(NTE_NOT_SUPPORTED);
            salt = static_cast<int>(info->cbSalt);
        } else {
            return Status(NTE_INVALID_PARAMETER);
        }
        // A named digest fixes the hash length: SHA-256 requires exactly 32 bytes.
        if (md && cbHashValue != static_cast<DWORD>(EVP_MD_size(md)))
            return Status(NTE_INVALID_PARAMETER);
    } else if (pad) {
        // ECDSA takes no padding flags.
        return Status(NTE_INVALID_PARAMETER);
    }
    std::size_t size = SignatureSize(*k);
    if (!size)
        return LastStatus();
    // A size query needs neither the private key nor a prompt.
    if (!pbSignature) {
        *pcbResult = static_cast<DWORD>(size);
        return 0;
    }
    if (cbSignature < size) {
        *pcbResult = static_cast<DWORD>(size);
        return Status(NTE_BUFFER_TOO_SMALL);
    }
    // The private key is loaded, and a passphrase possibly asked for, only now that the buffer
    // fits.
    if (SECURITY_STATUS s = LoadPrivate(*k, dwFlags | (k->openedSilent ? NCRYPT_SILENT_FLAG : 0)))
        return s;
    Bytes digest(pbHashValue, pbHashValue + cbHashValue), sig;
    bool ok = rsa ? RsaSign(k->key.get(), md, pad == BCRYPT_PAD_PSS, salt, digest, sig)
                  : keys::EcdsaSignDigest(k->key.get(), digest, sig);
    if (!ok)
        return Status(NTE_FAIL);
    return Put(sig.data(), sig.size(), pbSignature, cbSignature, pcbResult);
}

SECURITY_STATUS NCryptVerifySignature(NCRYPT_KEY_HANDLE hKey, const void* pPaddingInfo, const BYTE* pbHashValue,
                                      DWORD cbHashValue, const BYTE* pbSignature, DWORD cbSignature, DWORD dwFlags)
{
    auto k = Find<KeyObj>(hKey);
    if (!k)
        return Status(NTE_INVALID_HANDLE);
    if (!pbHashValue || !pbSignature || !k->finalized)
        return Status(NTE_INVALID_PARAMETER);
    EVP_PKEY* pub = PublicOf(*k);
    if (!pub)
        return LastStatus();
    Bytes digest(pbHashValue, pbHashValue + cbHashValue), sig(pbSignature, pbSignature + cbSignature);
    bool ok = false;
    if (IsRsaAlg(*k->alg)) {
        // Without BCRYPT_PAD_PSS the signature is checked as PKCS#1, and the padding info is read
        // as the matching structure.
        bool pss = dwFlags & BCRYPT_PAD_PSS;
        if (!pPaddingInfo)
            return Status(NTE_INVALID_PARAMETER);
        const wchar_t* id = pss ? static_cast<const BCRYPT_PSS_PADDING_INFO*>(pPaddingInfo)->pszAlgId
                                : static_cast<const BCRYPT_PKCS1_PADDING_INFO*>(pPaddingInfo)->pszAlgId;
        int salt = pss ? static_cast<int>(static_cast<const BCRYPT_PSS_PADDING_INFO*>(pPaddingInfo)->cbSalt) : 0;
        ok = RsaVerify(pub, DigestForName(id), pss, salt, digest, sig);
    } else {
        ok = keys::EcdsaVerifyDigest(pub, digest, sig);
    }
    // Every failed verification, whatever its cause, reports NTE_BAD_SIGNATURE.
    return ok ? 0 : Status(NTE_BAD_SIGNATURE);
}

namespace {

// Shared body of NCryptEncrypt and NCryptDecrypt; only RSA keys take part. Encryption uses the
// public key and needs no usage right or prompt. Decryption checks the decrypt right and loads the
// private key.
SECURITY_STATUS Crypt(bool encrypt, NCRYPT_KEY_HANDLE hKey, const BYTE* pbInput, DWORD cbInput, const void* info,
                      PBYTE pbOutput, DWORD cbOutput, DWORD* pcbResult, DWORD dwFlags)
{
    auto k = Find<KeyObj>(hKey);
    if (!k)
        return Status(NTE_INVALID_HANDLE);
    const char* fn = encrypt ? "NCryptEncrypt" : "NCryptDecrypt";
    testhooks::Record(fn, k->prov.name, k->container, dwFlags, cbInput);
    if (!pcbResult || (cbInput && !pbInput))
        return Status(NTE_INVALID_PARAMETER);
    if (!k->finalized)
        return Status(NTE_BAD_KEY_STATE);
    if (!IsRsaAlg(*k->alg))
        return Status(NTE_NOT_SUPPORTED);
    if (!encrypt && !MayUse(UsageOfMeta(k->meta), NCRYPT_ALLOW_DECRYPT_FLAG))
        return Status(NTE_PERM);
    if (dwFlags & ~(NCRYPT_NO_PADDING_FLAG | NCRYPT_PAD_PKCS1_FLAG | NCRYPT_PAD_OAEP_FLAG | NCRYPT_SILENT_FLAG))
        return Status(NTE_BAD_FLAGS);
    RsaPadding pad;
    if (SECURITY_STATUS s = CryptPadding(info, dwFlags, pad))
        return s;
    if (DWORD fault = testhooks::TakeFault(fn, k->prov.name))
        return Status(fault);
    EVP_PKEY* pub = PublicOf(*k);
    if (!pub)
        return LastStatus();
    // The size query gives the modulus size in both directions, the most either can produce.
    std::size_t size = static_cast<std::size_t>(EVP_PKEY_size(pub));
    if (!pbOutput) {
        *pcbResult = static_cast<DWORD>(size);
        return 0;
    }
    Bytes in(pbInput, pbInput + cbInput), out;
    if (encrypt) {
        // A failed encryption, for example input too long for the padding, gives
        // NTE_INVALID_PARAMETER; a failed decryption gives NTE_BAD_DATA.
        if (!RsaCrypt(pub, pad, true, in, out))
            return Status(NTE_INVALID_PARAMETER);
    } else {
        if (SECURITY_STATUS s = LoadPrivate(*k, dwFlags | (k->openedSilent ? NCRYPT_SILENT_FLAG : 0)))
            return s;
        if (!RsaCrypt(k->key.get(), pad, false, in, out))
            return Status(NTE_BAD_DATA);
    }
    SECURITY_STATUS s = Put(out.data(), out.size(), pbOutput, cbOutput, pcbResult);
    // The decrypted text is wiped from the local copy after the copy-out.
    OPENSSL_cleanse(out.data(), out.size());
    return s;
}

}  // namespace

SECURITY_STATUS NCryptEncrypt(NCRYPT_KEY_HANDLE hKey, const BYTE* pbInput, DWORD cbInput, const void* pPaddingInfo,
                              PBYTE pbOutput, DWORD cbOutput, DWORD* pcbResult, DWORD dwFlags)
{
    return Crypt(true, hKey, pbInput, cbInput, pPaddingInfo, pbOutput, cbOutput, pcbResult, dwFlags);
}

SECURITY_STATUS NCryptDecrypt(NCRYPT_KEY_HANDLE hKey, const BYTE* pbInput, DWORD cbInput, const void* pPaddingInfo,
                              PBYTE pbOutput, DWORD cbOutput, DWORD* pcbResult, DWORD dwFlags)
{
    return Crypt(false, hKey, pbInput, cbInput, pPaddingInfo, pbOutput, cbOutput, pcbResult, dwFlags);
}

SECURITY_STATUS NCryptDeleteKey(NCRYPT_KEY_HANDLE hKey, DWORD dwFlags)
{
    auto k = Find<KeyObj>(hKey);
    if (!k)
        return Status(NTE_INVALID_HANDLE);
    testhooks::Record("NCryptDeleteKey", k->prov.name, k->container, dwFlags, k->spec);
    // The handle is gone whatever happens, as on the platform.
    RemoveObject(hKey);
    if (dwFlags & ~NCRYPT_SILENT_FLAG)
        return Status(NTE_BAD_FLAGS);
    if (DWORD fault = testhooks::TakeFault("NCryptDeleteKey", k->prov.name))
        return Status(fault);
    // A key that was never finalised has nothing on disk, so deleting it only drops its handle.
    if (!k->finalized)
        return 0;
    ContainerStore store(k->store);
    ContainerStore::Lock lock(store);
    if (!lock.held())
        return LastStatus();
    // The container's last key goes with the container in one step, so a
    // kill never leaves an empty container holding a card's slot.
    const auto specs = store.KeySpecs(k->container);
    if (specs.size() == 1 && specs.front() == k->spec)
        return store.Delete(k->container) ? 0 : LastStatus();
    if (!store.DeleteKey(k->container, k->spec))
        return LastStatus();
    // If removing this key left the container empty, the container goes as well.
    if (store.KeySpecs(k->container).empty())
        store.Delete(k->container);
    return 0;
}

SECURITY_STATUS NCryptFreeObject(NCRYPT_HANDLE hObject)
{
    // Frees provider and key handles alike; an object a running call still holds lives on until
    // that call ends.
    return RemoveObject(hObject) ? 0 : Status(NTE_INVALID_HANDLE);
}

SECURITY_STATUS NCryptFreeBuffer(PVOID pvInput)
{
    // Every buffer this file hands out comes from std::malloc, so one free releases it whole.
    std::free(pvInput);
    return 0;
}

}  // namespace win
