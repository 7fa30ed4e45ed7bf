// CryptoAPI contexts: providers, acquisition and release, and the
// provider parameters.
#include "platform/win_advapi32.h"

#include <pwd.h>
#include <unistd.h>

#include <openssl/x509.h>

#include <cstring>
#include <optional>

#include "platform/internal/EntryGuard.h"
#include "platform/internal/advapi_state.h"
#include "platform/internal/storecard.h"
#include "platform/win_codepage.h"
#include "platform/win_error.h"
#include "platform/win_file.h"
#include "platform/win_scard.h"
#include "platform/win_storecard.h"
#include "platform/win_string.h"

namespace win {

using namespace advapi;

namespace {

using X509Ptr = std::unique_ptr<X509, internal::Free<X509_free>>;

// Looks up the effective user with the reentrant getpwuid_r into a 4096-byte buffer; on an error
// or a missing entry, it answers "Default". This name becomes the default software container.
std::wstring UserName()
{
    struct passwd pw;
    struct passwd* result = nullptr;
    char buf[4096];
    if (getpwuid_r(geteuid(), &pw, buf, sizeof buf, &result) == 0 && result)
        return Utf8ToWide(result->pw_name);
    return L"Default";
}

// Where the card of a card provider is: the reader named in the container
// prefix, else the first reader holding a card.
std::optional<std::wstring> FindCardReader(const std::wstring& named)
{
    // Reader names are compared case-insensitively, and an empty name matches the first reader
    // listed; with no match or no readers, the result is nullopt.
    for (const auto& r : storecard::CardReaders()) {
        if (named.empty() || EqualsNoCase(r, named))
            return r;
    }
    return std::nullopt;
}

// True when any key in the container has metadata that asks for a PIN or carries protection other
// than none; specs whose metadata fails to load are ignored.
bool KeyNeedsUi(const ContainerStore& store, const std::wstring& container)
{
    for (DWORD spec : store.KeySpecs(container)) {
        KeyMeta m;
        if (store.LoadMeta(container, spec, m) && (m.needsPin || m.protection != keys::KEY_PROTECTION_NONE))
            return true;
    }
    return false;
}
}  // namespace

// --- Contexts ---------------------------------------------------------------

BOOL CryptEnumProvidersW(DWORD dwIndex, DWORD* pdwReserved, DWORD dwFlags, DWORD* pdwProvType, LPWSTR szProvName,
                         DWORD* pcbProvName)
try {
    // The guard spans the whole call, and the function-try-block turns any exception into a
    // CryptoAPI failure.
    const guard::InLayer inLayer;
    if (pdwReserved || dwFlags)
        return Fail(NTE_BAD_FLAGS);
    if (!pcbProvName)
        return Fail(ERROR_INVALID_PARAMETER);
    auto list = testhooks::Providers();
    if (dwIndex >= list.size())
        return Fail(ERROR_NO_MORE_ITEMS);
    const auto& p = list[dwIndex];
    if (pdwProvType)
        *pdwProvType = p.type;
    // The length counts the terminating wchar_t: a 3-character name passes 4 * sizeof(wchar_t)
    // bytes.
    return PutData(p.name.c_str(), (p.name.size() + 1) * sizeof(wchar_t), reinterpret_cast<BYTE*>(szProvName),
                   pcbProvName);
} catch (...) {
    return guard::CryptoApiFailure("CryptEnumProvidersW");
}

namespace {

// A non-empty name is looked up exactly as given. A null or empty name picks a default by type,
// and only PROV_RSA_AES and PROV_RSA_FULL have one; any other type gives nullopt, which the caller
// reports as NTE_KEYSET_NOT_DEF.
std::optional<ProviderSettings> ResolveProvider(LPCWSTR szProvider, DWORD type)
{
    if (szProvider && *szProvider)
        return testhooks::FindProvider(szProvider);
    const wchar_t* fallback = type == PROV_RSA_AES    ? L"Microsoft Enhanced RSA and AES Cryptographic Provider"
                              : type == PROV_RSA_FULL ? L"Microsoft Strong Cryptographic Provider"
                                                      : nullptr;
    if (!fallback)
        return std::nullopt;
    return testhooks::FindProvider(fallback);
}

// With SORVAT_DELETE_SIGNATURE_KEY, only AT_SIGNATURE keys go; otherwise every other spec goes. A
// DeleteKey failure stops the loop with FALSE, and keys deleted before it stay deleted. With no
// matching key, the result is NTE_NO_KEY.
BOOL DeleteMakerKeys(ContainerStore& store, const std::wstring& container, DWORD flags)
{
    if (!store.Exists(container))
        return Fail(NTE_BAD_KEYSET);
    bool any = false;
    for (DWORD spec : store.KeySpecs(container)) {
        bool isSig = spec == AT_SIGNATURE;
        if ((flags & SORVAT_DELETE_SIGNATURE_KEY) ? isSig : !isSig) {
            if (!store.DeleteKey(container, spec))
                return FALSE;
            any = true;
        }
    }
    if (!any)
        return Fail(NTE_NO_KEY);
    SetLastError(ERROR_SUCCESS);
    return TRUE;
}

}  // namespace

// Example: `\\.\Reader A\box` gives reader "Reader A", container "box" and hasReader true;
// `\\.\Reader A` gives an empty container; "box" gives an empty reader and container "box".
void SplitContainerName(const std::wstring& name, std::wstring& reader, std::wstring& container, bool& hasReader)
{
    static const std::wstring prefix = L"\\\\.\\";
    // rfind at position 0 is a prefix test.
    hasReader = name.rfind(prefix, 0) == 0;
    if (!hasReader) {
        reader.clear();
        container = name;
        return;
    }
    std::wstring rest = name.substr(prefix.size());
    auto sep = rest.find(L'\\');
    reader = rest.substr(0, sep);
    // Only the first backslash after the reader splits the name; any later backslashes stay in the
    // container.
    container = sep == std::wstring::npos ? L"" : rest.substr(sep + 1);
}

namespace {

// What CryptAcquireContextW was asked, its flags read once.
struct AcquireRequest {
    // The container name as passed, or empty for a null pointer.
    std::wstring fullName;
    DWORD flags = 0;
    // The maker-delete bits found in the flags, zero when none are set.
    DWORD makerDelete = 0;
    bool verify = false;
    bool create = false;
    bool remove = false;
};

// Some steps end the call: a result, else go on.
using StepResult = std::optional<BOOL>;

StepResult CheckFlags(const ProviderSettings& prov, AcquireRequest& r)
{
    // The maker-delete bits are taken out first so that the unknown-bit check below accepts them.
    r.makerDelete = r.flags & (SORVAT_DELETE_SIGNATURE_KEY | SORVAT_DELETE_OTHER_KEY);
    const DWORD known = CRYPT_VERIFYCONTEXT | CRYPT_NEWKEYSET | CRYPT_DELETEKEYSET | CRYPT_MACHINE_KEYSET |
                        CRYPT_SILENT | CRYPT_DEFAULT_CONTAINER_OPTIONAL;
    if (r.flags & ~(known | r.makerDelete))
        return Fail(NTE_BAD_FLAGS);
    // A maker delete needs a maker provider of version 0x0240 or later and exactly one of the two
    // bits; both bits together are rejected.
    if (r.makerDelete && (!prov.maker || prov.version < 0x0240 ||
                          r.makerDelete == (SORVAT_DELETE_SIGNATURE_KEY | SORVAT_DELETE_OTHER_KEY)))
        return Fail(NTE_BAD_FLAGS);
    r.verify = (r.flags & CRYPT_VERIFYCONTEXT) == CRYPT_VERIFYCONTEXT;
    r.create = r.flags & CRYPT_NEWKEYSET;
    r.remove = r.flags & CRYPT_DELETEKEYSET;
    // Create and delete exclude each other, and a verification context excludes create, delete and
    // maker delete.
    if ((r.create && r.remove) || (r.verify && (r.create || r.remove || r.makerDelete)))
        return Fail(NTE_BAD_FLAGS);
    // The machine key set is the user's own here: one user, one store.
    return std::nullopt;
}

// The store the context works in: the card in the named (or first) reader
// for a card provider, the software store otherwise. `container` becomes the
// container part of the name.
StepResult LocateStore(const std::shared_ptr<ProvCtx>& ctx, const AcquireRequest& r, std::wstring& container,
                       HCRYPTPROV* phProv)
{
    std::wstring reader;
    bool hasReader = false;
    SplitContainerName(r.fullName, reader, container, hasReader);
    if (!ctx->prov.cardBacked) {
        // For a software provider, a name such as `\\.\R\c` is kept whole as the container name.
        container = r.fullName;  // a software store knows no readers: the name is the name
        ctx->store = kSoftwareStore;
        return std::nullopt;
    }
    auto found = FindCardReader(reader);
    if (!found) {
        // A verification context needs no card (version, algorithms).
        if (r.verify && !hasReader) {
            *phProv = AddHandle(g_provs, ctx);
            return TRUE;
        }
        // A named reader that is missing gives SCARD_E_UNKNOWN_READER; with no name and no reader,
        // the error is SCARD_E_NO_SMARTCARD.
        return Fail(hasReader ? SCARD_E_UNKNOWN_READER : SCARD_E_NO_SMARTCARD);
    }
    ctx->reader = *found;
    ctx->store = CardStoreFor(*found);
    // Reading a card brings its card module into the process, as on Windows.
    LoadCardModuleForReader(*found);
    return std::nullopt;
}

// No container named: the card's default one, or the user's own.
StepResult DefaultContainer(const ProvCtx& ctx, std::wstring& container)
{
    // An explicit container name is kept; only an empty one is replaced.
    if (!container.empty())
        return std::nullopt;
    if (!ctx.prov.cardBacked) {
        container = UserName();
        return std::nullopt;
    }
    std::wstring name;
    // A card with no readable default container fails as NTE_BAD_KEYSET.
    if (!storecard::ReadDefaultContainer(ctx.store, name))
        return Fail(NTE_BAD_KEYSET);
    container = name;
    return std::nullopt;
}

// Deletion, creation or opening of the container, under the store's lock.
StepResult ChangeOrOpenContainer(ProvCtx& ctx, const AcquireRequest& r, const std::wstring& container)
{
    ContainerStore store(ctx.store);
    ContainerStore::Lock lock(store);
    // When the lock cannot be taken, FALSE is returned without a new error being set here.
    if (!lock.held())
        return FALSE;
    if (r.remove) {
        if (!store.Delete(container))
            return FALSE;
        SetLastError(ERROR_SUCCESS);
        // A successful delete ends the acquire with TRUE but no handle, so *phProv stays 0.
        return TRUE;
    }
    if (r.makerDelete)
        return DeleteMakerKeys(store, container, r.makerDelete);
    if (r.create) {
        if (store.Exists(container))
            return Fail(NTE_EXISTS);
        // A capacity of 0 means no limit; with a capacity of 2 and 2 containers present, the
        // create fails with SCARD_E_WRITE_TOO_MANY.
        if (ctx.prov.cardBacked && ctx.prov.capacity && store.Count() >= ctx.prov.capacity)
            return Fail(SCARD_E_WRITE_TOO_MANY);
        // A nonzero status from the card check is itself the error code.
        if (DWORD full = storecard::CheckNewContainer(ctx.store))
            return Fail(full);
        if (!store.Create(container))
            return FALSE;
        // A freshly created container goes on like an opened one and is stored in the context.
        return std::nullopt;
    }
    if (!store.Exists(container))
        return Fail(NTE_BAD_KEYSET);
    // There is no user interface in the layer: a key that needs one cannot
    // be used silently.
    if (ctx.silent && KeyNeedsUi(store, container))
        return Fail(NTE_SILENT_CONTEXT);
    return std::nullopt;
}

}  // namespace

BOOL CryptAcquireContextW(HCRYPTPROV* phProv, LPCWSTR szContainer, LPCWSTR szProvider, DWORD dwProvType, DWORD dwFlags)
try {
    const guard::InLayer inLayer;
    AcquireRequest request;
    request.fullName = szContainer ? szContainer : L"";
    request.flags = dwFlags;
    // The call is recorded before any check, so failing calls are recorded too.
    testhooks::Record("CryptAcquireContextW", szProvider ? szProvider : L"", request.fullName, dwFlags, dwProvType);
    if (!phProv)
        return Fail(ERROR_INVALID_PARAMETER);
    *phProv = 0;
    auto prov = ResolveProvider(szProvider, dwProvType);
    if (!prov)
        return Fail(NTE_KEYSET_NOT_DEF);
    if (prov->type != dwProvType)
        return Fail(NTE_PROV_TYPE_NO_MATCH);
    if (DWORD fault = testhooks::TakeFault("CryptAcquireContextW", prov->name))
        return Fail(fault);
    if (StepResult done = CheckFlags(*prov, request))
        return *done;

    auto ctx = std::make_shared<ProvCtx>();
    ctx->prov = *prov;
    ctx->silent = dwFlags & CRYPT_SILENT;
    ctx->verify = request.verify;
    std::wstring container;
    if (StepResult done = LocateStore(ctx, request, container, phProv))
        return *done;
    // A card provider with no container name, asked for verification or with
    // CRYPT_DEFAULT_CONTAINER_OPTIONAL, and neither creating nor deleting: the handle gets the
    // card's reader and store but no container. Example: `\\.\Reader A\` with
    // CRYPT_DEFAULT_CONTAINER_OPTIONAL.
    const bool cardOnly = prov->cardBacked && container.empty() &&
                          (request.verify || (dwFlags & CRYPT_DEFAULT_CONTAINER_OPTIONAL)) && !request.create &&
                          !request.remove;
    // Verification contexts never open a container, even when one is named.
    if (!request.verify && !cardOnly) {
        if (StepResult done = DefaultContainer(*ctx, container))
            return *done;
        if (StepResult done = ChangeOrOpenContainer(*ctx, request, container))
            return *done;
        ctx->container = container;
    }
    *phProv = AddHandle(g_provs, ctx);
    return TRUE;
} catch (...) {
    return guard::CryptoApiFailure("CryptAcquireContextW");
}

BOOL CryptReleaseContext(HCRYPTPROV hProv, DWORD dwFlags)
try {
    const guard::InLayer inLayer;
    if (dwFlags)
        return Fail(NTE_BAD_FLAGS);
    // An unknown or already released handle gives NTE_BAD_UID.
    if (!RemoveHandle(g_provs, hProv))
        return Fail(NTE_BAD_UID);
    return TRUE;
} catch (...) {
    return guard::CryptoApiFailure("CryptReleaseContext");
}

// --- Provider parameters ----------------------------------------------------

namespace {

struct AlgInfo {
    ALG_ID id;
    // Default, minimum and maximum lengths in bits.
    DWORD def, min, max;
    const char* name;
    const char* longName;
};

// The order here is the PP_ENUMALGS_EX order. AES-type and card providers list the three SHA-2
// hashes first, giving 7 entries, while other software providers get 4. RSA keys range over
// 1024–4096 bits on cards and 512–16384 in software, with 2048 as the default.
std::vector<AlgInfo> Algorithms(const ProviderSettings& p)
{
    std::vector<AlgInfo> a;
    bool sha2 = p.type == PROV_RSA_AES || p.cardBacked;
    if (sha2) {
        a.push_back({CALG_SHA_256, 256, 256, 256, "SHA-256", "Secure Hash Algorithm (SHA-256)"});
        a.push_back({CALG_SHA_384, 384, 384, 384, "SHA-384", "Secure Hash Algorithm (SHA-384)"});
        a.push_back({CALG_SHA_512, 512, 512, 512, "SHA-512", "Secure Hash Algorithm (SHA-512)"});
    }
    a.push_back({CALG_SHA1, 160, 160, 160, "SHA-1", "Secure Hash Algorithm (SHA-1)"});
    a.push_back({CALG_MD5, 128, 128, 128, "MD5", "Message Digest 5 (MD5)"});
    DWORD min = p.cardBacked ? 1024 : 512;
    DWORD max = p.cardBacked ? 4096 : 16384;
    a.push_back({CALG_RSA_SIGN, 2048, min, max, "RSA_SIGN", "RSA Signature"});
    a.push_back({CALG_RSA_KEYX, 2048, min, max, "RSA_KEYX", "RSA Key Exchange"});
    return a;
}

void FillAlg(const AlgInfo& a, PROV_ENUMALGS_EX& out)
{
    // The record is zeroed first so that unused name bytes are zero; lengths count the terminator,
    // so "SHA-256" gives 8.
    std::memset(&out, 0, sizeof out);
    out.aiAlgid = a.id;
    out.dwDefaultLen = a.def;
    out.dwMinLen = a.min;
    out.dwMaxLen = a.max;
    out.dwNameLen = static_cast<DWORD>(std::strlen(a.name) + 1);
    std::memcpy(out.szName, a.name, out.dwNameLen);
    out.dwLongNameLen = static_cast<DWORD>(std::strlen(a.longName) + 1);
    std::memcpy(out.szLongName, a.longName, out.dwLongNameLen);
}

BOOL PutNarrow(const std::wstring& text, BYTE* pbData, DWORD* pdwDataLen)
{
    // Converted to the ANSI code page, and the size passed counts the terminating NUL.
    std::string s = ToMultiByte(text, CP_ACP);
    return PutData(s.c_str(), s.size() + 1, pbData, pdwDataLen);
}

// The maker's card keeps its roots and partners as <folder>/<id>.der.
std::filesystem::path CertFolder(const ProvCtx& c, bool roots)
{
    // Used only by the delete parameters in CryptSetProvParam; reads go through storecard.
    return ContainerStore(c.store).Dir() / (roots ? ".roots" : ".partners");
}

std::vector<DWORD> CertIds(const ProvCtx& c, bool roots)
{
    return storecard::CertIds(c.store, roots);
}

bool ReadCert(const ProvCtx& c, bool roots, DWORD id, Bytes& der)
{
    return storecard::ReadCert(c.store, roots, id, der);
}

BOOL StoreCert(const ProvCtx& c, bool roots, const Bytes& der)
{
    DWORD status = storecard::StoreCert(c.store, roots, der);
    return status ? Fail(status) : TRUE;
}

// Collects the certificate attached to every key in every container of the card; with no store, or
// no loadable metadata, the list is empty.
std::vector<Bytes> CardCertificates(const ProvCtx& c)
{
    std::vector<Bytes> out;
    if (c.store.empty())
        return out;
    ContainerStore store(c.store);
    for (const auto& name : store.List()) {
        for (DWORD spec : store.KeySpecs(name)) {
            KeyMeta m;
            if (store.LoadMeta(name, spec, m) && !m.certificate.empty())
                out.push_back(m.certificate);
        }
    }
    return out;
}

// Gives the caller an open in-memory store handle, copied as raw bytes into pbData and not closed
// here. Root stores hold the card's root certificates, and user stores hold the key certificates.
BOOL OpenCertStore(const ProvCtx& c, bool roots, BYTE* pbData, DWORD* pdwDataLen)
{
    if (!c.prov.supportsCertStore || c.store.empty())
        return Fail(NTE_BAD_TYPE);
    // The handle is pointer-sized on this platform.
    if (!pdwDataLen)
        return Fail(ERROR_INVALID_PARAMETER);
    // A null pbData is a size query: it answers the handle size and opens nothing.
    if (!pbData) {
        *pdwDataLen = sizeof(HCERTSTORE);
        return TRUE;
    }
    // A buffer that is too small gets the needed size and ERROR_MORE_DATA before any store is
    // opened.
    if (*pdwDataLen < sizeof(HCERTSTORE)) {
        *pdwDataLen = sizeof(HCERTSTORE);
        return Fail(ERROR_MORE_DATA);
    }
    HCERTSTORE store = CertOpenStore(CERT_STORE_PROV_MEMORY, 0, 0, 0, nullptr);
    if (!store)
        return FALSE;
    std::vector<Bytes> certs;
    if (roots) {
        for (DWORD id : CertIds(c, true)) {
            Bytes der;
            if (ReadCert(c, true, id, der))
                certs.push_back(der);
        }
    } else {
        certs = CardCertificates(c);
    }
    for (const auto& der : certs)
        CertAddEncodedCertificateToStore(store, X509_ASN_ENCODING, der.data(), static_cast<DWORD>(der.size()),
                                         CERT_STORE_ADD_ALWAYS, nullptr);
    std::memcpy(pbData, &store, sizeof store);
    *pdwDataLen = sizeof(HCERTSTORE);
    return TRUE;
}

// The number stored on the card comes first, then the provider's configured number, and last the
// reader name.
std::wstring CardNumber(const ProvCtx& c)
{
    std::wstring number = storecard::CardNumber(c.store);
    if (!number.empty())
        return number;
    return c.prov.cardNumber.empty() ? c.reader : c.prov.cardNumber;
}

BOOL GetMakerProvParam(ProvCtx& c, DWORD dwParam, BYTE* pbData, DWORD* pdwDataLen)
{
    if (c.store.empty())
        return Fail(SCARD_E_NO_SMARTCARD);
    switch (dwParam) {
    case PP_GETROOTIDS:
    case PP_GETPARTNERIDS: {
        // Each id takes 4 bytes, its low byte followed by three zeros: ids 3 and 7 give 03 00 00
        // 00 07 00 00 00.
        Bytes list;
        for (DWORD id : CertIds(c, dwParam == PP_GETROOTIDS)) {
            list.push_back(static_cast<BYTE>(id));
            list.insert(list.end(), 3, 0);
        }
        return PutData(list.data(), list.size(), pbData, pdwDataLen);
    }
    case PP_GETROOTCERT:
    case PP_GETPARTNERCERT: {
        bool roots = dwParam == PP_GETROOTCERT;
        if (!pdwDataLen)
            return Fail(ERROR_INVALID_PARAMETER);
        // The size query carries no id: it answers the largest certificate.
        std::size_t largest = 4;
        for (DWORD id : CertIds(c, roots)) {
            Bytes der;
            if (ReadCert(c, roots, id, der))
                largest = std::max(largest, der.size());
        }
        if (!pbData) {
            *pdwDataLen = static_cast<DWORD>(largest);
            return TRUE;
        }
        if (*pdwDataLen < 4)
            return Fail(NTE_BAD_DATA);
        DWORD id = 0;
        // pbData works in both directions: the id is read from its first 4 bytes, then PutData
        // writes the certificate over it.
        std::memcpy(&id, pbData, 4);
        Bytes der;
        if (!ReadCert(c, roots, id, der))
            return Fail(NTE_NOT_FOUND);
        return PutData(der.data(), der.size(), pbData, pdwDataLen);
    }
    case PP_CARDNUMBER: {
        std::string number = WideToUtf8(CardNumber(c));
        // UTF-8 without a terminator.
        return PutData(number.data(), number.size(), pbData, pdwDataLen);
    }
    default:
        return Fail(NTE_BAD_TYPE);
    }
}

}  // namespace

bool advapi::HashSupported(const ProviderSettings& p, ALG_ID alg)
{
    // MD4 is allowed only in software. Any other id must be both listed and of the hash class, so
    // CALG_RSA_SIGN gives false even though it is listed.
    if (alg == CALG_MD4)
        return !p.cardBacked;
    for (const auto& a : Algorithms(p))
        if (a.id == alg && (alg & ALG_CLASS_HASH) == ALG_CLASS_HASH)
            return true;
    return false;
}

BOOL CryptGetProvParam(HCRYPTPROV hProv, DWORD dwParam, BYTE* pbData, DWORD* pdwDataLen, DWORD dwFlags)
try {
    const guard::InLayer inLayer;
    auto ctx = FindHandle(g_provs, hProv);
    if (!ctx)
        return Fail(NTE_BAD_UID);
    testhooks::Record("CryptGetProvParam", ctx->prov.name, ctx->container, dwFlags, dwParam);
    if (DWORD fault = testhooks::TakeFault("CryptGetProvParam", ctx->prov.name))
        return Fail(fault);
    switch (dwParam) {
    case PP_NAME:
        return PutNarrow(ctx->prov.name, pbData, pdwDataLen);
    case PP_VERSION:
        return PutDword(ctx->prov.version, pbData, pdwDataLen);
    case PP_PROVTYPE:
        return PutDword(ctx->prov.type, pbData, pdwDataLen);
    case PP_CONTAINER:
        if (ctx->container.empty())
            return Fail(NTE_BAD_KEYSET);
        return PutNarrow(ctx->container, pbData, pdwDataLen);
    case PP_ENUMCONTAINERS: {
        if (dwFlags & ~(CRYPT_FIRST | CRYPT_NEXT))
            return Fail(NTE_BAD_FLAGS);
        if (dwFlags & CRYPT_FIRST) {
            // CRYPT_FIRST takes a snapshot of the container names into the context, and later
            // calls walk that snapshot, so containers created in between are not seen until the
            // next CRYPT_FIRST. With no store, the list is empty and the first call answers
            // ERROR_NO_MORE_ITEMS.
            ctx->enumNames = ctx->store.empty() ? std::vector<std::wstring>{} : ContainerStore(ctx->store).List();
            ctx->enumIndex = 0;
        }
        if (ctx->enumIndex >= ctx->enumNames.size())
            return Fail(ERROR_NO_MORE_ITEMS);
        std::string name = ToMultiByte(ctx->enumNames[ctx->enumIndex], CP_ACP);
        // A failed put returns before the index moves, so a retry with a larger buffer gets the
        // same name.
        if (!PutData(name.c_str(), name.size() + 1, pbData, pdwDataLen))
            return FALSE;
        if (pbData)
            ++ctx->enumIndex;  // a size query does not advance
        return TRUE;
    }
    case PP_ENUMALGS_EX: {
        if (dwFlags & ~(CRYPT_FIRST | CRYPT_NEXT))
            return Fail(NTE_BAD_FLAGS);
        // The list is rebuilt from the provider settings on each call, and only the index lives in
        // the context.
        auto algs = Algorithms(ctx->prov);
        if (dwFlags & CRYPT_FIRST)
            ctx->algIndex = 0;
        if (ctx->algIndex >= algs.size())
            return Fail(ERROR_NO_MORE_ITEMS);
        PROV_ENUMALGS_EX rec;
        FillAlg(algs[ctx->algIndex], rec);
        if (!PutData(&rec, sizeof rec, pbData, pdwDataLen))
            return FALSE;
        if (pbData)
            ++ctx->algIndex;
        return TRUE;
    }
    case PP_USER_CERTSTORE:
    case PP_ROOT_CERTSTORE:
        return OpenCertStore(*ctx, dwParam == PP_ROOT_CERTSTORE, pbData, pdwDataLen);
    case PP_SMARTCARD_GUID: {
        // Software providers reject this parameter, and a card verification context without a card
        // answers SCARD_E_NO_SMARTCARD.
        if (!ctx->prov.cardBacked)
            return Fail(NTE_BAD_TYPE);
        if (ctx->store.empty())
            return Fail(SCARD_E_NO_SMARTCARD);
        // The card number as text, so that it reads as one in the callers.
        std::string number = WideToUtf8(CardNumber(*ctx));
        return PutData(number.data(), number.size(), pbData, pdwDataLen);
    }
    default:
        // Any other parameter goes to the maker's handling, but only for maker providers.
        if (ctx->prov.maker)
            return GetMakerProvParam(*ctx, dwParam, pbData, pdwDataLen);
        return Fail(NTE_BAD_TYPE);
    }
} catch (...) {
    return guard::CryptoApiFailure("CryptGetProvParam");
}

BOOL CryptSetProvParam(HCRYPTPROV hProv, DWORD dwParam, const BYTE* pbData, DWORD dwFlags)
try {
    const guard::InLayer inLayer;
    auto ctx = FindHandle(g_provs, hProv);
    if (!ctx)
        return Fail(NTE_BAD_UID);
    testhooks::Record("CryptSetProvParam", ctx->prov.name, ctx->container, dwFlags, dwParam);
    if (DWORD fault = testhooks::TakeFault("CryptSetProvParam", ctx->prov.name))
        return Fail(fault);
    // Every settable parameter needs a maker provider with a card store, and all of them run under
    // the store's lock.
    if (!ctx->prov.maker)
        return Fail(NTE_BAD_TYPE);
    if (ctx->store.empty())
        return Fail(SCARD_E_NO_SMARTCARD);
    ContainerStore store(ctx->store);
    ContainerStore::Lock lock(store);
    if (!lock.held())
        return FALSE;
    switch (dwParam) {
    case PP_DELETEROOTCERT:
    case PP_DELETEPARTNERCERT: {
        if (!pbData)
            return Fail(NTE_BAD_DATA);
        DWORD id = 0;
        // The id comes from the first 4 bytes of pbData and names the file: id 5 removes "5.der"
        // from the chosen folder.
        std::memcpy(&id, pbData, 4);
        auto path = CertFolder(*ctx, dwParam == PP_DELETEROOTCERT) / (std::to_string(id) + ".der");
        if (!RemoveFile(path))
            return Fail(NTE_NOT_FOUND);
        return TRUE;
    }
    case PP_IMPORTROOTCERT: {
        // dwFlags is handed to FindRootInContainer together with pbData, and zero is rejected
        // first.
        if (!pbData || dwFlags == 0)
            return Fail(NTE_BAD_DATA);
        Bytes der;
        if (!storecard::FindRootInContainer(pbData, dwFlags, der))
            return Fail(NTE_BAD_DATA);
        return StoreCert(*ctx, true, der);
    }
    case PP_IMPORTPARTNERCERT: {
        if (!pbData)
            return Fail(NTE_BAD_DATA);
        const unsigned char* q = pbData;
        // The DER's own length says how many bytes belong to it.
        X509Ptr x(d2i_X509(nullptr, &q, 1 << 20));
        if (!x)
            return Fail(NTE_BAD_DATA);
        // The stored bytes run from pbData to where d2i_X509 left q, so any trailing bytes are
        // dropped.
        return StoreCert(*ctx, false, Bytes(pbData, q));
    }
    case PP_SET_DEFAULT_CONTAINER: {
        if (ctx->container.empty())
            return Fail(NTE_BAD_KEYSET);
        // The context's own container name is encoded and written atomically, with mode 0600, to
        // the card file ".default"; a context without a container fails with NTE_BAD_KEYSET.
        return WriteFileAtomic(ToPath(CardFile(*ctx, ".default")), keys::EncodeName(ctx->container), 0600) ? TRUE
                                                                                                           : FALSE;
    }
    default:
        return Fail(NTE_BAD_TYPE);
    }
} catch (...) {
    return guard::CryptoApiFailure("CryptSetProvParam");
}

}  // namespace win
