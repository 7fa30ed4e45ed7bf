// The "cng" engine: identity, control commands, error texts and the key
// loader that finds a key through a certificate store or by container name
// and builds its public half from the provider's public-key blob.
#include "crypt/src/internal/engines/jex_engines.h"

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <new>
#include <vector>

#include <openssl/err.h>
#include <openssl/objects.h>

#include "crypt/src/CryptUtils.h"
#include "crypt/src/internal/CryptOsslPtr.h"
#include "crypt/src/internal/engines/e_cng_local.h"
#include "platform/win_codepage.h"
#include "platform/win_error.h"

namespace JexCrypt2Lib::Engines {

using namespace Cng;

namespace {

// Command numbers start at ENGINE_CMD_BASE, where OpenSSL puts engine-defined controls; CngCtrl
// dispatches on these same values and kCommands maps each one to its name.
constexpr int kCmdStoreName = ENGINE_CMD_BASE;         // 200
constexpr int kCmdStoreFlags = ENGINE_CMD_BASE + 1;    // 201
constexpr int kCmdKeyType = ENGINE_CMD_BASE + 2;       // 202
constexpr int kCmdLookupMethod = ENGINE_CMD_BASE + 3;  // 203
constexpr int kCmdProviderName = ENGINE_CMD_BASE + 4;  // 204

// The two location bits store_flags chooses between; CngCtrl clears both before setting one, so
// any other bits already in storeFlags stay as they were.
constexpr unsigned long kSystemStoreCurrentUser = win::CERT_SYSTEM_STORE_CURRENT_USER;
constexpr unsigned long kSystemStoreLocalMachine = win::CERT_SYSTEM_STORE_LOCAL_MACHINE;

// Public-key blob magics of BCrypt's DH and DSA keys (no such keys here).
constexpr win::DWORD kDhPublicMagic = 0x42504844;   // "DHPB"
constexpr win::DWORD kDsaPublicMagic = 0x42505344;  // "DSPB"

// Control table handed to OpenSSL by ENGINE_set_cmd_defns, which lets callers use these names with
// ENGINE_ctrl_cmd_string; each entry's flag decides whether the value reaches CngCtrl as a string
// pointer or as a number, and the all-zero entry ends the list.
const ENGINE_CMD_DEFN kCommands[] = {
    {kCmdStoreName, "store_name", "certificate store name, default \"MY\"", ENGINE_CMD_FLAG_STRING},
    {kCmdStoreFlags, "store_flags", "Certificate store flags: 1 = system store", ENGINE_CMD_FLAG_NUMERIC},
    {kCmdKeyType, "key_type", "Key type: 1=AT_KEYEXCHANGE (default), 2=AT_SIGNATURE", ENGINE_CMD_FLAG_NUMERIC},
    {kCmdLookupMethod, "lookup_method", "Set key lookup method (1=substring, 2=friendlyname, 3=container name)",
     ENGINE_CMD_FLAG_NUMERIC},
    {kCmdProviderName, "provider_name", "Set provider name, (default provider used if not specified)",
     ENGINE_CMD_FLAG_STRING},
    {0, nullptr, nullptr, 0},
};

// Reason texts registered by LoadTexts; ERR_PACK with library and function 0 keeps only the reason
// number, and the null entry ends the table. The ECDSA reasons from 128 up have no text here.
ERR_STRING_DATA g_reasonTexts[] = {
    {ERR_PACK(0, 0, kBindFailed), "bind failed"},
    {ERR_PACK(0, 0, kCantFindContext), "cant find cng context"},
    {ERR_PACK(0, 0, kDecodeError), "decode error"},
    {ERR_PACK(0, 0, kErrorGettingPssSaltLength), "error getting pss salt length"},
    {ERR_PACK(0, 0, kUnsupportedPssSaltLength), "unsupported pss salt length"},
    {ERR_PACK(0, 0, kErrorSigningHash), "error signing hash"},
    {ERR_PACK(0, 0, kDecryptError), "decrypt error"},
    {ERR_PACK(0, 0, kEngineNotInitialized), "engine not initialized"},
    {ERR_PACK(0, 0, kMultiByteToWideCharError), "multibytetowidechar error"},
    {ERR_PACK(0, 0, kWideCharToMultiByteError), "widechartomultibyte error"},
    {ERR_PACK(0, 0, kErrorGettingPadding), "error getting padding"},
    {ERR_PACK(0, 0, kErrorGettingFriendlyName), "error getting friendly name"},
    {ERR_PACK(0, 0, kErrorGettingKeyProviderInfo), "error getting key provider info"},
    {ERR_PACK(0, 0, kErrorOpeningStore), "error opening store"},
    {ERR_PACK(0, 0, kExportKeyError), "ncryptexportkey error"},
    {ERR_PACK(0, 0, kOpenKeyError), "ncryptopenkey error"},
    {ERR_PACK(0, 0, kOpenStorageProviderError), "ncryptopenstorageprovider error"},
    {ERR_PACK(0, 0, kTemporarilyUnsupportedKeyType), "temporarily unsupported key type"},
    {ERR_PACK(0, 0, kUnsupportedKeyType), "unsupported key type"},
    {ERR_PACK(0, 0, kUnsupportedAlgorithmNid), "unsupported algorithm nid"},
    {ERR_PACK(0, 0, kUnsupportedPadding), "unsupported padding"},
    {ERR_PACK(0, 0, kInvalidLookupMethod), "invalid lookup method"},
    {ERR_PACK(0, 0, kUnknownCommand), "unknown command"},
    {ERR_PACK(0, 0, kErrorGettingDigest), "error getting digest"},
    {ERR_PACK(0, 0, kInvalidDigestLength), "invalid digest length"},
    {ERR_PACK(0, 0, kDigestTooBig), "digest too big for rsa key"},
    {ERR_PACK(0, 0, kUnknownAlgorithmType), "unknown algorithm type"},
    {ERR_PACK(0, 0, kUnknownObjectIdForMd), "the asn1 object identifier is not known for this md"},
    {0, nullptr},
};
// Keeps loading and unloading of the texts paired, so neither happens twice in a row.
bool g_textsLoaded = false;

// ex_data slot holding each engine's CngContext; allocated by the first CngInit and -1 until then,
// which Context treats as no context at all.
int g_engineIndex = -1;
int g_x509Index = -1;  // allocated with the others, as the engine's design has it; unused

using KeyContextPtr = std::unique_ptr<KeyContext>;
using StorePtr = std::unique_ptr<void, decltype([](win::HCERTSTORE s) { win::CertCloseStore(s, 0); })>;
using CertPtr =
    std::unique_ptr<const win::CERT_CONTEXT, decltype([](win::PCCERT_CONTEXT c) { win::CertFreeCertificateContext(c); })>;

// Registers the reason texts once; called at the end of a successful BindCng and undone by
// UnloadTexts from CngDestroy.
void LoadTexts()
{
    if (g_textsLoaded)
        return;
    ERR_load_strings(CngEngineErrorLibrary(), g_reasonTexts);
    g_textsLoaded = true;
}

// Called from CngDestroy; the flag makes an unload without an earlier load do nothing.
void UnloadTexts()
{
    if (!g_textsLoaded)
        return;
    ERR_unload_strings(CngEngineErrorLibrary(), g_reasonTexts);
    g_textsLoaded = false;
}

// The engine's CngContext from its ex_data, or null before the index exists, before CngInit has
// run, or after CngFinish cleared the slot.
CngContext* Context(ENGINE* e)
{
    return g_engineIndex < 0 ? nullptr : static_cast<CngContext*>(ENGINE_get_ex_data(e, g_engineIndex));
}

// --- Text conversions ------------------------------------------------------------

bool ToWide(const std::string& text, std::wstring& out)
{
    // The first call, with no buffer, asks for the length; with -1 as source length the count
    // includes the terminating null, so "MY" gives 3 and the vector below holds the terminator
    // too.
    const int length = win::MultiByteToWideChar(win::CP_UTF8, 0, text.c_str(), -1, nullptr, 0);
    if (length <= 0) {
        ErrorCode(kFuncToWide, kMultiByteToWideCharError, win::GetLastError());
        return false;
    }
    std::vector<wchar_t> buffer(static_cast<std::size_t>(length));
    if (win::MultiByteToWideChar(win::CP_UTF8, 0, text.c_str(), -1, buffer.data(), length) <= 0) {
        ErrorCode(kFuncToWide, kMultiByteToWideCharError, win::GetLastError());
        return false;
    }
    // Assigning from the null-terminated buffer stops at the terminator, so the string carries no
    // trailing null.
    out.assign(buffer.data());
    return true;
}

bool ToAsc(const wchar_t* text, std::string& out)
{
    // Same two-pass sizing as ToWide, in the other direction; the result is UTF-8, not the ANSI
    // code page.
    const int length = win::WideCharToMultiByte(win::CP_UTF8, 0, text, -1, nullptr, 0, nullptr, nullptr);
    if (length <= 0) {
        ErrorCode(kFuncToAsc, kWideCharToMultiByteError, win::GetLastError());
        return false;
    }
    std::vector<char> buffer(static_cast<std::size_t>(length));
    if (win::WideCharToMultiByte(win::CP_UTF8, 0, text, -1, buffer.data(), length, nullptr, nullptr) <= 0) {
        ErrorCode(kFuncToAsc, kWideCharToMultiByteError, win::GetLastError());
        return false;
    }
    out.assign(buffer.data());
    return true;
}

// --- Engine life -----------------------------------------------------------------

int CngInit(ENGINE* e)
{
    // The engine and X509 indexes are allocated on the first init only and kept for the rest of
    // the process.
    if (g_engineIndex < 0) {
        g_engineIndex = ENGINE_get_ex_new_index(0, nullptr, nullptr, nullptr, nullptr);
        g_x509Index = X509_get_ex_new_index(0, nullptr, nullptr, nullptr, nullptr);
    }
    auto* ctx = new (std::nothrow) CngContext();
    // Any failure here, a failed key-index allocation included, is reported as an allocation
    // failure and leaves the engine's slot as it was.
    if (!ctx || g_engineIndex < 0 || !AllocateKeyIndexes()) {
        delete ctx;
        Error(kFuncInit, ERR_R_MALLOC_FAILURE);
        return 0;
    }
    // A context left by an earlier init without a finish is deleted before the new one takes the
    // slot, so re-initialising does not leak it.
    delete Context(e);
    ENGINE_set_ex_data(e, g_engineIndex, ctx);
    return 1;
}

int CngFinish(ENGINE* e)
{
    // Deletes the context and clears the slot so a later Context call returns null rather than
    // freed memory; the key methods stay, since only CngDestroy frees them.
    delete Context(e);
    if (g_engineIndex >= 0)
        ENGINE_set_ex_data(e, g_engineIndex, nullptr);
    return 1;
}

// Runs when the engine structure is freed: drops the RSA and EC methods and the reason texts that
// BindCng and MakeMethods set up.
int CngDestroy(ENGINE*)
{
    FreeMethods();
    UnloadTexts();
    return 1;
}

// --- Control commands ------------------------------------------------------------

int SetProviderName(CngContext& ctx, const char* name)
{
    // A null name becomes the empty string, which reaches NCryptOpenStorageProvider as a pointer
    // to an empty wide string, not as null.
    const std::string text = name ? name : "";
    std::wstring wide;
    if (!ToWide(text, wide))
        return 0;
    // Opened once so that a misspelt name fails here, not at the first key.
    win::NCRYPT_PROV_HANDLE prov = 0;
    const win::SECURITY_STATUS status = win::NCryptOpenStorageProvider(&prov, wide.c_str(), 0);
    if (status != 0) {
        ErrorCode(kFuncCtxSetProvName, kOpenStorageProviderError, static_cast<unsigned long>(status));
        return 0;
    }
    win::NCryptFreeObject(prov);
    // Stored only after the provider opened, so a rejected name leaves the previous one in place.
    ctx.providerName = text;
    return 1;
}

// String commands arrive in pointer and numeric ones in number, as the flags in kCommands direct;
// every command needs the context CngInit made, so a control sent before init fails.
int CngCtrl(ENGINE* e, int cmd, long number, void* pointer, void (*)(void))
{
    CngContext* ctx = Context(e);
    if (!ctx) {
        Error(kFuncCtrl, kCantFindContext);
        return 0;
    }
    const char* text = static_cast<const char*>(pointer);
    switch (cmd) {
    case kCmdStoreName:
        ctx->storeName = text ? text : "";
        return 1;
    case kCmdStoreFlags:
        // Only bit 0 of the number counts: 1 or 3 select the local-machine location, 0 or 2 the
        // current-user one.
        ctx->storeFlags &= ~(kSystemStoreCurrentUser | kSystemStoreLocalMachine);
        ctx->storeFlags |= (number & 1) ? kSystemStoreLocalMachine : kSystemStoreCurrentUser;
        return 1;
    case kCmdKeyType:
        // Not range-checked here; the value is used only by container-name lookup, as the key spec
        // given to NCryptOpenKey.
        ctx->keyType = number;
        return 1;
    case kCmdLookupMethod:
        // Values 1 to 3 are accepted: in LookUpKey 3 selects container name, 2 friendly name, and
        // 1 subject search.
        if (number < 1 || number > 3) {
            Error(kFuncCtrl, kInvalidLookupMethod);
            return 0;
        }
        ctx->lookupMethod = number;
        return 1;
    case kCmdProviderName:
        return SetProviderName(*ctx, text);
    default:
        Error(kFuncCtrl, kUnknownCommand);
        return 0;
    }
}

// --- Key lookup ------------------------------------------------------------------

StorePtr OpenStore(const CngContext& ctx)
{
    // An empty store name falls back to "MY"; storeFlags, as store_flags set it, picks the
    // current-user or local-machine location.
    const std::string name = ctx.storeName.empty() ? "MY" : ctx.storeName;
    StorePtr store(win::CertOpenStore(win::CERT_STORE_PROV_SYSTEM_A, 0, 0,
                                      static_cast<win::DWORD>(ctx.storeFlags), name.c_str()));
    if (!store)
        ErrorCode(kFuncOpenStore, kErrorOpeningStore, win::GetLastError());
    return store;
}

// Porting: the identifier is UTF-8 here, so the subject is searched with the
// wide form of the text rather than in the ANSI code page.
CertPtr FindBySubject(win::HCERTSTORE store, const std::string& id)
{
    std::wstring wide;
    if (!ToWide(id, wide))
        return nullptr;
    // CERT_FIND_SUBJECT_STR_W matches the text within the subject name; the first match in the
    // store is returned, owned by CertPtr, or null when none matches.
    return CertPtr(win::CertFindCertificateInStore(store, win::X509_ASN_ENCODING, 0, win::CERT_FIND_SUBJECT_STR_W,
                                                   wide.c_str(), nullptr));
}

// A certificate without a friendly name is passed over.
CertPtr FindByFriendlyName(win::HCERTSTORE store, const std::string& id)
{
    win::PCCERT_CONTEXT c = nullptr;
    // Each CertEnumCertificatesInStore call frees the context passed in and returns the next one,
    // so only a matching context is kept and handed to CertPtr; the loop ends on null after the
    // last certificate.
    while ((c = win::CertEnumCertificatesInStore(store, c)) != nullptr) {
        win::DWORD size = 0;
        if (!win::CertGetCertificateContextProperty(c, win::CERT_FRIENDLY_NAME_PROP_ID, nullptr, &size))
            continue;
        // Sized from the byte count plus one wide character, so the name ends in a null even if
        // the stored property does not.
        std::vector<wchar_t> name(size / sizeof(wchar_t) + 1, L'\0');
        if (!win::CertGetCertificateContextProperty(c, win::CERT_FRIENDLY_NAME_PROP_ID, name.data(), &size)) {
            ErrorCode(kFuncCertGetFname, kErrorGettingFriendlyName, win::GetLastError());
            continue;
        }
        std::string utf8;
        // Exact, case-sensitive comparison of the UTF-8 name with the identifier; a certificate
        // whose name fails to convert is skipped.
        if (ToAsc(name.data(), utf8) && utf8 == id)
            return CertPtr(c);
    }
    return nullptr;
}

// Opens the provider, then the key, into kc; on any failure the handles it set are freed and
// zeroed, so kc's destructor does not free them a second time.
bool OpenKey(const CngContext& ctx, const wchar_t* provider, const std::wstring& container, win::DWORD keySpec,
             KeyContext& kc)
{
    win::SECURITY_STATUS status = win::NCryptOpenStorageProvider(&kc.prov, provider, 0);
    if (status != 0) {
        kc.prov = 0;
        ErrorCode(kFuncGetKey, kOpenStorageProviderError, static_cast<unsigned long>(status));
        return false;
    }
    // The key is opened as a machine key when the local-machine bit is set, the same location the
    // store was opened in.
    const win::DWORD flags = (ctx.storeFlags & kSystemStoreLocalMachine) ? win::NCRYPT_MACHINE_KEY_FLAG : 0;
    status = win::NCryptOpenKey(kc.prov, &kc.key, container.c_str(), keySpec, flags);
    if (status != 0) {
        kc.key = 0;
        ErrorCode(kFuncGetKey, kOpenKeyError, static_cast<unsigned long>(status));
        win::NCryptFreeObject(kc.prov);
        kc.prov = 0;
        return false;
    }
    kc.keySpec = keySpec;
    return true;
}

bool OpenKeyOfCertificate(const CngContext& ctx, win::PCCERT_CONTEXT cert, KeyContext& kc)
{
    win::DWORD size = 0;
    if (!win::CertGetCertificateContextProperty(cert, win::CERT_KEY_PROV_INFO_PROP_ID, nullptr, &size)) {
        ErrorCode(kFuncGetProvInfo, kErrorGettingKeyProviderInfo, win::GetLastError());
        return false;
    }
    // The property is a CRYPT_KEY_PROV_INFO followed by its strings; a vector of max_align_t gives
    // storage aligned for the structure and at least size bytes long.
    std::vector<std::max_align_t> buffer(size / sizeof(std::max_align_t) + 1);
    if (!win::CertGetCertificateContextProperty(cert, win::CERT_KEY_PROV_INFO_PROP_ID, buffer.data(), &size)) {
        ErrorCode(kFuncGetProvInfo, kErrorGettingKeyProviderInfo, win::GetLastError());
        return false;
    }
    const auto* info = reinterpret_cast<const win::CRYPT_KEY_PROV_INFO*>(buffer.data());
    // A null container name becomes empty; the provider name is passed on as stored, null
    // included.
    const std::wstring container = info->pwszContainerName ? info->pwszContainerName : L"";
    return OpenKey(ctx, info->pwszProvName, container, info->dwKeySpec, kc);
}

bool LookUpKey(const CngContext& ctx, const std::string& id, KeyContext& kc)
{
    // Method 3 does not open a store: the identifier is the key's container name and key_type is
    // the key spec.
    if (ctx.lookupMethod == 3) {
        // A container without a provider name is looked for in the default
        // key storage provider, as the control command's text promises.
        std::wstring provider, container;
        if (!ctx.providerName.empty() && !ToWide(ctx.providerName, provider))
            return false;
        if (!ToWide(id, container))
            return false;
        return OpenKey(ctx, ctx.providerName.empty() ? nullptr : provider.c_str(), container,
                       static_cast<win::DWORD>(ctx.keyType), kc);
    }
    StorePtr store = OpenStore(ctx);
    if (!store)
        return false;
    // Method 2 matches the friendly name exactly, every other method searches the subject; store
    // and certificate are closed on return, after the key handles are open, and kc keeps no
    // certificate.
    CertPtr cert = ctx.lookupMethod == 2 ? FindByFriendlyName(store.get(), id) : FindBySubject(store.get(), id);
    if (!cert)
        return false;
    return OpenKeyOfCertificate(ctx, cert.get(), kc);
}

bool ExportPublicBlob(const KeyContext& kc, std::vector<unsigned char>& blob)
{
    win::DWORD size = 0;
    // Two calls: the first, without a buffer, reports the blob size and the second fills it; the
    // final resize trims to the bytes actually written.
    win::SECURITY_STATUS status =
        win::NCryptExportKey(kc.key, 0, win::BCRYPT_PUBLIC_KEY_BLOB, nullptr, nullptr, 0, &size, 0);
    if (status == 0) {
        blob.resize(size);
        status = win::NCryptExportKey(kc.key, 0, win::BCRYPT_PUBLIC_KEY_BLOB, nullptr, blob.data(), size, &size, 0);
    }
    if (status != 0) {
        ErrorCode(kFuncGetPkey, kExportKeyError, static_cast<unsigned long>(status));
        return false;
    }
    blob.resize(size);
    return true;
}

// --- Public key from the blob ------------------------------------------------------

std::uint32_t Le32(const unsigned char* p)
{
    // Little-endian read of a 32-bit field, independent of host byte order and of alignment.
    return static_cast<std::uint32_t>(p[0]) | static_cast<std::uint32_t>(p[1]) << 8 |
           static_cast<std::uint32_t>(p[2]) << 16 | static_cast<std::uint32_t>(p[3]) << 24;
}

// ECDSA and ECDH blobs of the same curve map to one NID; any other magic gives NID_undef, which
// KeyFromBlob reports as unsupported.
int CurveOfMagic(win::DWORD magic)
{
    switch (magic) {
    case win::BCRYPT_ECDSA_PUBLIC_P256_MAGIC:
    case win::BCRYPT_ECDH_PUBLIC_P256_MAGIC:
        return NID_X9_62_prime256v1;
    case win::BCRYPT_ECDSA_PUBLIC_P384_MAGIC:
    case win::BCRYPT_ECDH_PUBLIC_P384_MAGIC:
        return NID_secp384r1;
    case win::BCRYPT_ECDSA_PUBLIC_P521_MAGIC:
    case win::BCRYPT_ECDH_PUBLIC_P521_MAGIC:
        return NID_secp521r1;
    default:
        return NID_undef;
    }
}

// The blob came from the provider; a size that does not add up is refused
// rather than read past.
ossl::PkeyPtr RsaKeyFromBlob(ENGINE* e, const std::vector<unsigned char>& blob, KeyContextPtr& kc)
{
    // The exponent and modulus lengths sit at offsets 8 and 12 and are read only when the blob
    // holds a whole header; the two numbers follow it, exponent first. With a 3-byte exponent and
    // a 256-byte modulus the blob must hold at least the header plus 259 bytes.
    constexpr std::size_t kHeader = sizeof(win::BCRYPT_RSAKEY_BLOB);
    const std::size_t exp = blob.size() >= kHeader ? Le32(blob.data() + 8) : 0;
    const std::size_t mod = blob.size() >= kHeader ? Le32(blob.data() + 12) : 0;
    // Order matters: the subtraction runs only once the size is known to cover the header, so it
    // cannot wrap.
    if (blob.size() < kHeader || exp == 0 || mod == 0 || blob.size() - kHeader < exp + mod) {
        Error(kFuncGetPkey, kExportKeyError);
        return nullptr;
    }
    // BN_bin2bn reads big-endian bytes, the order the blob stores the numbers in.
    ossl::BnPtr eBn(BN_bin2bn(blob.data() + kHeader, static_cast<int>(exp), nullptr));
    ossl::BnPtr nBn(BN_bin2bn(blob.data() + kHeader + exp, static_cast<int>(mod), nullptr));
    // Made with the engine's method, so the key's private operations reach RsaPrivEnc and
    // RsaPrivDec.
    ossl::RsaPtr rsa(RSA_new_method(e));
    ossl::PkeyPtr pkey(EVP_PKEY_new());
    // RSA_set0_key takes n and e only when it succeeds; on any earlier failure the BnPtr owners
    // still free them.
    if (!eBn || !nBn || !rsa || !pkey || !RSA_set0_key(rsa.get(), nBn.get(), eBn.get(), nullptr))
        return nullptr;
    nBn.release();  // owned by the key now
    eBn.release();
    // Without a key context (a public-only key from CngPublicKeyFromBlob) nothing is attached, and
    // releasing the empty kc has no effect.
    if (kc && !RSA_set_ex_data(rsa.get(), RsaIndex(), kc.get()))
        return nullptr;
    kc.release();  // freed with the RSA object from here on
    if (!EVP_PKEY_assign_RSA(pkey.get(), rsa.get()))
        return nullptr;
    rsa.release();
    return pkey;
}

ossl::PkeyPtr EcKeyFromBlob(ENGINE* e, int curve, const std::vector<unsigned char>& blob, KeyContextPtr& kc)
{
    constexpr std::size_t kHeader = sizeof(win::BCRYPT_ECCKEY_BLOB);
    // The header is the magic and then the field length in bytes; X and Y follow with that many
    // bytes each, e.g. 32 each on P-256, so that blob needs the header plus 64.
    const std::size_t field = blob.size() >= kHeader ? Le32(blob.data() + 4) : 0;
    if (blob.size() < kHeader || field == 0 || blob.size() - kHeader < 2 * field) {
        Error(kFuncGetPkey, kExportKeyError);
        return nullptr;
    }
    ossl::BnPtr x(BN_bin2bn(blob.data() + kHeader, static_cast<int>(field), nullptr));
    ossl::BnPtr y(BN_bin2bn(blob.data() + kHeader + field, static_cast<int>(field), nullptr));
    std::unique_ptr<EC_GROUP, ossl::Free<EC_GROUP_free>> group(EC_GROUP_new_by_curve_name(curve));
    ossl::EcKeyPtr ec(EC_KEY_new_method(e));
    ossl::PkeyPtr pkey(EVP_PKEY_new());
    if (!x || !y || !group || !ec || !pkey)
        return nullptr;
    // Named-curve form, so the key's encoding carries the curve's identifier rather than explicit
    // parameters.
    EC_GROUP_set_asn1_flag(group.get(), OPENSSL_EC_NAMED_CURVE);
    // EC_KEY_set_group copies the group, so the local owner still frees its own; EC_KEY_check_key
    // refuses a point that is not on the curve.
    if (!EC_KEY_set_group(ec.get(), group.get()) ||
        !EC_KEY_set_public_key_affine_coordinates(ec.get(), x.get(), y.get()) || !EC_KEY_check_key(ec.get()))
        return nullptr;
    if (kc && !EC_KEY_set_ex_data(ec.get(), EcIndex(), kc.get()))
        return nullptr;
    kc.release();  // freed with the EC_KEY from here on
    if (!EVP_PKEY_assign_EC_KEY(pkey.get(), ec.get()))
        return nullptr;
    ec.release();
    return pkey;
}

ossl::PkeyPtr KeyFromBlob(ENGINE* e, const std::vector<unsigned char>& blob, KeyContextPtr& kc)
{
    // The first four bytes are the magic; a blob too short for them yields 0, which matches no key
    // type.
    const win::DWORD magic = blob.size() >= 4 ? Le32(blob.data()) : 0;
    if (magic == win::BCRYPT_RSAPUBLIC_MAGIC)
        return RsaKeyFromBlob(e, blob, kc);
    if (const int curve = CurveOfMagic(magic); curve != NID_undef)
        return EcKeyFromBlob(e, curve, blob, kc);
    // The magic goes with the error as text; 32 bytes hold "Magic=0x" and eight hex digits with
    // room left.
    char text[32];
    std::snprintf(text, sizeof text, "Magic=0x%X", static_cast<unsigned>(magic));
    // DH and DSA are reported as temporarily unsupported, every other magic as unsupported.
    const bool later = magic == kDhPublicMagic || magic == kDsaPublicMagic;
    Error(kFuncGetPkey, later ? kTemporarilyUnsupportedKeyType : kUnsupportedKeyType, text);
    return nullptr;
}

// Engine key loader: the UI method and its data are ignored, so no password is asked for. The
// returned key carries the public half and, in its ex_data, the KeyContext the private operations
// use.
EVP_PKEY* CngLoadPrivkey(ENGINE* e, const char* id, UI_METHOD*, void*)
{
    CngContext* ctx = Context(e);
    if (!ctx) {
        Error(kFuncLoadPrivkey, kCantFindContext);
        return nullptr;
    }
    auto kc = std::make_unique<KeyContext>();
    std::vector<unsigned char> blob;
    // A null id is looked up as the empty string; LookUpKey fills kc's provider and key handles
    // and the blob is exported from that key.
    if (!LookUpKey(*ctx, id ? id : "", *kc) || !ExportPublicBlob(*kc, blob))
        return nullptr;
    // On failure kc still owns the handles and frees them here.
    return KeyFromBlob(e, blob, kc).release();
}

// Builds the shared methods first, so they exist before ENGINE_set_RSA and ENGINE_set_EC store
// them; the first failing setter stops the chain.
bool BindCng(ENGINE* e)
{
    if (!MakeMethods()) {
        Error(kFuncBind, kBindFailed);
        return false;
    }
    // NO_REGISTER_ALL keeps the engine out of ENGINE_register_all_* calls, so it is used only
    // where asked for by id.
    const bool ok = ENGINE_set_id(e, "cng") && ENGINE_set_name(e, "NCrypt ENGINE") &&
                    ENGINE_set_flags(e, ENGINE_FLAGS_NO_REGISTER_ALL) && ENGINE_set_init_function(e, CngInit) &&
                    ENGINE_set_finish_function(e, CngFinish) && ENGINE_set_destroy_function(e, CngDestroy) &&
                    ENGINE_set_RSA(e, RsaMethod()) && ENGINE_set_EC(e, EcMethod()) &&
                    ENGINE_set_load_privkey_function(e, CngLoadPrivkey) && ENGINE_set_cmd_defns(e, kCommands) &&
                    ENGINE_set_ctrl_function(e, CngCtrl) && ENGINE_set_pkey_meths(e, PkeyMeths);
    if (!ok) {
        Error(kFuncBind, kBindFailed);
        return false;
    }
    // Texts load only after every setter succeeded.
    LoadTexts();
    return true;
}

}  // namespace

// -1 until the first CngInit allocated the slot.
int CngEngineIndex()
{
    return g_engineIndex;
}

// Builds a public-only key from a caller's BCRYPT public blob: the bytes are copied, no key
// context is attached, so the key's private operations find none and fail.
EVP_PKEY* CngPublicKeyFromBlob(ENGINE* e, const unsigned char* blob, std::size_t size)
{
    std::vector<unsigned char> bytes(blob, blob + size);
    KeyContextPtr none;
    return KeyFromBlob(e, bytes, none).release();
}

}  // namespace JexCrypt2Lib::Engines

// Binds a new engine and adds it to OpenSSL's engine list unless one with id "cng" is listed
// already.
void ENGINE_load_cng(void)
{
    // Bound once per process: a second engine under the same id would not be
    // added, and freeing it would take the first one's key methods along.
    if (JexCrypt2Lib::Engines::IsInEngineList("cng")) {
        ERR_clear_error();
        return;
    }
    ENGINE* e = ENGINE_new();
    if (!e)
        return;
    // A failed bind leaves the engine unlisted; ENGINE_add takes its own reference, so the
    // ENGINE_free below drops only the local one either way.
    if (JexCrypt2Lib::Engines::BindCng(e))
        ENGINE_add(e);
    ENGINE_free(e);
    // Errors raised while binding or adding are cleared, so loading leaves nothing on the error
    // queue.
    ERR_clear_error();
}
