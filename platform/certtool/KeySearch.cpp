/*
 * Finds the stored key whose public half matches a certificate's, and checks that a recorded key
 * is still that key. Certificates, CryptoAPI exports and CNG exports are each reduced to a
 * PublicNumbers value: the RSA modulus and exponent, or an EC curve NID and point coordinates, as
 * trimmed big-endian bytes, so keys from all three compare with ==. FindKeyInContainers walks the
 * software CSPs, then the software key storage providers, then each store card's CSP and KSP. It
 * stops at the first match and otherwise records everything it searched. CheckKey reopens one
 * KeyLink through CryptoAPI or CNG, chosen by provType, and maps failures to Gone or Unreachable.
 */
#include "platform/certtool/internal/KeySearch.h"

#include <openssl/core_names.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/objects.h>
#include <openssl/x509.h>

#include <algorithm>
#include <cstring>
#include <cwchar>
#include <memory>

#include "platform/certtool/internal/SslOwners.h"
#include "platform/win_advapi32.h"
#include "platform/win_codepage.h"
#include "platform/win_error.h"
#include "platform/win_ncrypt.h"
#include "platform/win_scard.h"
#include "platform/win_storecard.h"
#include "platform/win_string.h"

namespace certtool {

namespace {

// A public key as every producer's form can be compared: RSA's modulus and
// exponent, or an EC key's curve and point, big-endian without leading zeros.
struct PublicNumbers {
    // The defaulted == compares kind, a and b together, so an RSA key never equals an EC key even
    // when the bytes match; a CNG magic and an OpenSSL group name of one curve both reduce to the
    // same NID text.
    std::string kind;  // "RSA", or "EC <curve NID>"
    // For RSA, a is the modulus and b the exponent; for EC, a is X and b is Y.
    Bytes a, b;
    bool operator==(const PublicNumbers&) const = default;
};

// Drops leading zero bytes so fixed-width exports and minimal encodings compare equal: {0,0,1,0}
// becomes {1,0}, and all zeros become empty.
Bytes Trimmed(Bytes b)
{
    const auto first = std::find_if(b.begin(), b.end(), [](unsigned char c) { return c != 0; });
    b.erase(b.begin(), first);
    return b;
}

// Reads one big-number parameter as minimal big-endian bytes; returns empty when the key lacks it,
// which CertificateNumbers treats as no usable key.
Bytes BignumParam(const EVP_PKEY* key, const char* name)
{
    BIGNUM* raw = nullptr;
    if (!EVP_PKEY_get_bn_param(key, name, &raw))
        return {};
    // Owned from here so the BIGNUM is freed on every return.
    BignumPtr bn(raw);
    Bytes out(static_cast<std::size_t>(BN_num_bytes(bn.get())));
    BN_bn2bin(bn.get(), out.data());
    return out;
}

// Parses the DER certificate and reduces its public key; returns nullopt for unparseable DER, key
// types other than RSA and EC, an unreadable curve name, or any empty number.
std::optional<PublicNumbers> CertificateNumbers(const Bytes& der)
{
    const unsigned char* p = der.data();
    // d2i_X509 advances p, not der; a failed parse leaves x null, and both branches below are
    // skipped.
    X509Ptr x(d2i_X509(nullptr, &p, static_cast<long>(der.size())));
    const EVP_PKEY* key = x ? X509_get0_pubkey(x.get()) : nullptr;
    std::optional<PublicNumbers> out;
    if (key && EVP_PKEY_is_a(key, "RSA")) {
        out = PublicNumbers{"RSA", BignumParam(key, OSSL_PKEY_PARAM_RSA_N), BignumParam(key, OSSL_PKEY_PARAM_RSA_E)};
    } else if (key && EVP_PKEY_is_a(key, "EC")) {
        char group[80] = {};
        std::size_t length = 0;
        // OBJ_txt2nid turns the group name into the NID the CNG magics map to below, e.g.
        // prime256v1 for P-256; an unknown name gives NID_undef.
        if (EVP_PKEY_get_utf8_string_param(key, OSSL_PKEY_PARAM_GROUP_NAME, group, sizeof group, &length))
            out = PublicNumbers{"EC " + std::to_string(OBJ_txt2nid(group)), BignumParam(key, OSSL_PKEY_PARAM_EC_PUB_X),
                                BignumParam(key, OSSL_PKEY_PARAM_EC_PUB_Y)};
    }
    // Failed parses and parameter lookups leave entries on OpenSSL's per-thread error queue;
    // clearing it keeps them from showing up in later OpenSSL error reports.
    ERR_clear_error();
    // A missing parameter came back empty; such a key is reported as none rather than as empty
    // numbers that could equal another empty pair.
    if (out && (out->a.empty() || out->b.empty()))
        out.reset();
    return out;
}

// Little-endian 32-bit read at offset at; the caller must have checked that four bytes are there.
// Bytes 01 00 01 00 give 0x00010001, that is 65537.
win::DWORD Le32(const Bytes& b, std::size_t at)
{
    return static_cast<win::DWORD>(b[at]) | static_cast<win::DWORD>(b[at + 1]) << 8 |
           static_cast<win::DWORD>(b[at + 2]) << 16 | static_cast<win::DWORD>(b[at + 3]) << 24;
}

// CryptoAPI's PUBLICKEYBLOB: BLOBHEADER, RSAPUBKEY ("RSA1", bit length,
// exponent), the modulus little-endian.
std::optional<PublicNumbers> CspBlobNumbers(const Bytes& blob)
{
    // An 8-byte BLOBHEADER plus a 12-byte RSAPUBKEY; the offsets read below fall inside it: magic
    // at 8, bit length at 12, public exponent at 16.
    constexpr std::size_t kHeader = sizeof(win::BLOBHEADER) + sizeof(win::RSAPUBKEY);
    if (blob.size() < kHeader || blob[0] != win::PUBLICKEYBLOB || Le32(blob, 8) != 0x31415352u)
        return std::nullopt;
    // The modulus length in bytes, rounded up from bits: 2048 bits give (2048+7)/8 = 256.
    const std::size_t modulus = (Le32(blob, 12) + 7) / 8;
    // blob.size() is at least kHeader here, so the subtraction cannot wrap.
    if (blob.size() - kHeader < modulus)
        return std::nullopt;
    Bytes n(blob.begin() + kHeader, blob.begin() + static_cast<std::ptrdiff_t>(kHeader + modulus));
    // The blob stores the modulus least significant byte first; reversing it gives the big-endian
    // order OpenSSL produces.
    std::reverse(n.begin(), n.end());
    // The exponent is a DWORD in the header; written as four big-endian bytes and trimmed, 65537
    // becomes {01 00 01}.
    const win::DWORD exponent = Le32(blob, 16);
    Bytes e = {static_cast<unsigned char>(exponent >> 24), static_cast<unsigned char>(exponent >> 16),
               static_cast<unsigned char>(exponent >> 8), static_cast<unsigned char>(exponent)};
    return PublicNumbers{"RSA", Trimmed(std::move(n)), Trimmed(std::move(e))};
}

// CNG's public blobs: BCRYPT_RSAKEY_BLOB with exponent and modulus, or
// BCRYPT_ECCKEY_BLOB with X and Y, big-endian.
std::optional<PublicNumbers> CngBlobNumbers(const Bytes& blob)
{
    // The ECC header is the smaller of the two headers, so the magic and the size word at offset 4
    // can be read once this holds.
    if (blob.size() < sizeof(win::BCRYPT_ECCKEY_BLOB))
        return std::nullopt;
    const win::DWORD magic = Le32(blob, 0);
    if (magic == win::BCRYPT_RSAPUBLIC_MAGIC) {
        constexpr std::size_t kHeader = sizeof(win::BCRYPT_RSAKEY_BLOB);
        if (blob.size() < kHeader)
            return std::nullopt;
        // cbPublicExp and cbModulus; the exponent follows the header, then the modulus, both
        // big-endian.
        const std::size_t exponent = Le32(blob, 8), modulus = Le32(blob, 12);
        // Written as subtractions from the remaining length so that large header values cannot
        // overflow a sum; the modulus must fit after the exponent.
        if (exponent > blob.size() - kHeader || modulus > blob.size() - kHeader - exponent)
            return std::nullopt;
        const auto e = blob.begin() + static_cast<std::ptrdiff_t>(kHeader);
        const auto n = e + static_cast<std::ptrdiff_t>(exponent);
        return PublicNumbers{"RSA", Trimmed(Bytes(n, n + static_cast<std::ptrdiff_t>(modulus))), Trimmed(Bytes(e, n))};
    }
    // The ECDSA and ECDH magics of one curve map to the same NID, so a key of either use matches
    // the certificate's curve; any other magic leaves NID_undef and is rejected below.
    int nid = NID_undef;
    if (magic == win::BCRYPT_ECDSA_PUBLIC_P256_MAGIC || magic == win::BCRYPT_ECDH_PUBLIC_P256_MAGIC)
        nid = NID_X9_62_prime256v1;
    else if (magic == win::BCRYPT_ECDSA_PUBLIC_P384_MAGIC || magic == win::BCRYPT_ECDH_PUBLIC_P384_MAGIC)
        nid = NID_secp384r1;
    else if (magic == win::BCRYPT_ECDSA_PUBLIC_P521_MAGIC || magic == win::BCRYPT_ECDH_PUBLIC_P521_MAGIC)
        nid = NID_secp521r1;
    // cbKey is the byte length of one coordinate; X and then Y follow the header, each that long.
    const std::size_t size = Le32(blob, 4);
    constexpr std::size_t kHeader = sizeof(win::BCRYPT_ECCKEY_BLOB);
    // Both coordinates must fit: a 72-byte P-256 blob leaves 64 bytes after the header, half of
    // which is 32, so cbKey 32 passes.
    if (nid == NID_undef || size > (blob.size() - kHeader) / 2)
        return std::nullopt;
    const auto x = blob.begin() + static_cast<std::ptrdiff_t>(kHeader);
    const auto y = x + static_cast<std::ptrdiff_t>(size);
    return PublicNumbers{"EC " + std::to_string(nid), Trimmed(Bytes(x, y)),
                         Trimmed(Bytes(y, y + static_cast<std::ptrdiff_t>(size)))};
}

// Owns a CryptoAPI provider handle and releases it at scope end; copying is deleted so the handle
// is released only once.
struct CspContext {
    win::HCRYPTPROV h = 0;
    CspContext() = default;
    CspContext(const CspContext&) = delete;
    CspContext& operator=(const CspContext&) = delete;
    ~CspContext()
    {
        if (h)
            win::CryptReleaseContext(h, 0);
    }
    // Returns 0 on success, otherwise the thread's last error; an empty container name is passed
    // as null, which together with CRYPT_VERIFYCONTEXT opens the provider without a container.
    win::DWORD Acquire(const std::wstring& container, const std::wstring& provider, win::DWORD type, win::DWORD flags)
    {
        return win::CryptAcquireContextW(&h, container.empty() ? nullptr : container.c_str(), provider.c_str(), type,
                                         flags)
                   ? 0
                   : win::GetLastError();
    }
};

// Owns an NCrypt provider or key handle and frees it at scope end; copying is deleted.
struct NcryptObject {
    win::NCRYPT_HANDLE h = 0;
    NcryptObject() = default;
    NcryptObject(const NcryptObject&) = delete;
    NcryptObject& operator=(const NcryptObject&) = delete;
    ~NcryptObject()
    {
        if (h)
            win::NCryptFreeObject(h);
    }
};

// A key that needs a passphrase or a PIN does not open silently in the
// layer; opened without the flag it still asks for nothing, because only
// its public half, kept beside the key, is read below.
win::DWORD OpenCspContainer(CspContext& ctx, const std::wstring& name, const std::wstring& provider, win::DWORD type)
{
    const win::DWORD status = ctx.Acquire(name, provider, type, win::CRYPT_SILENT);
    return status == win::NTE_SILENT_CONTEXT ? ctx.Acquire(name, provider, type, 0) : status;
}

// Reads the public half of one key pair in the container, where spec is AT_KEYEXCHANGE or
// AT_SIGNATURE. Returns 0 or the failing call's error. out is set only on success, and it is
// nullopt when the blob is not an RSA public blob.
win::DWORD CspPublic(win::HCRYPTPROV prov, win::DWORD spec, std::optional<PublicNumbers>& out)
{
    win::HCRYPTKEY key = 0;
    if (!win::CryptGetUserKey(prov, spec, &key))
        return win::GetLastError();
    win::DWORD size = 0;
    win::DWORD status = 0;
    Bytes blob;
    // The first call, with a null buffer, gets the size; the second fills the buffer.
    if (win::CryptExportKey(key, 0, win::PUBLICKEYBLOB, 0, nullptr, &size)) {
        blob.resize(size);
        if (!win::CryptExportKey(key, 0, win::PUBLICKEYBLOB, 0, blob.data(), &size))
            status = win::GetLastError();
    } else {
        status = win::GetLastError();
    }
    // The key handle is destroyed on both paths, before the blob is parsed.
    win::CryptDestroyKey(key);
    if (status == 0)
        out = CspBlobNumbers(blob);
    return status;
}

// Opens the key silently first; only an NTE_SILENT_CONTEXT answer leads to a second try without
// flags, as OpenCspContainer does for CSPs.
win::DWORD OpenCngKey(NcryptObject& key, win::NCRYPT_PROV_HANDLE prov, const std::wstring& name, win::DWORD spec)
{
    auto status =
        static_cast<win::DWORD>(win::NCryptOpenKey(prov, &key.h, name.c_str(), spec, win::NCRYPT_SILENT_FLAG));
    if (status == win::NTE_SILENT_CONTEXT)
        status = static_cast<win::DWORD>(win::NCryptOpenKey(prov, &key.h, name.c_str(), spec, 0));
    return status;
}

// Uses the same size-then-fill export as CspPublic, through CNG, and keeps both calls silent.
win::DWORD CngPublic(win::NCRYPT_KEY_HANDLE key, std::optional<PublicNumbers>& out)
{
    win::DWORD size = 0;
    auto status = static_cast<win::DWORD>(
        win::NCryptExportKey(key, 0, win::BCRYPT_PUBLIC_KEY_BLOB, nullptr, nullptr, 0, &size, win::NCRYPT_SILENT_FLAG));
    if (status != 0)
        return status;
    Bytes blob(size);
    status = static_cast<win::DWORD>(win::NCryptExportKey(key, 0, win::BCRYPT_PUBLIC_KEY_BLOB, nullptr, blob.data(),
                                                          size, &size, win::NCRYPT_SILENT_FLAG));
    if (status == 0) {
        // The second call may report fewer bytes than the size query; the blob is cut to what was
        // written.
        blob.resize(size);
        out = CngBlobNumbers(blob);
    }
    return status;
}

struct Csp {
    std::wstring name;
    win::DWORD type = 0;
};

// Enumerates providers by index until the first failure, which includes reaching the end of the
// list.
std::vector<Csp> InstalledCsps()
{
    std::vector<Csp> list;
    for (win::DWORD i = 0;; ++i) {
        Csp csp;
        win::DWORD size = 0;
        if (!win::CryptEnumProvidersW(i, nullptr, 0, &csp.type, nullptr, &size))
            break;
        // size is in bytes; one extra character leaves room for a terminator, and the string is
        // cut back to the text's length afterwards.
        csp.name.assign(size / sizeof(wchar_t) + 1, L'\0');
        if (!win::CryptEnumProvidersW(i, nullptr, 0, &csp.type, csp.name.data(), &size))
            break;
        csp.name.resize(std::wcslen(csp.name.c_str()));
        list.push_back(std::move(csp));
    }
    return list;
}

// The container names of a provider's store: the software one (`scope`
// empty) or a card's (`\\.\reader\`). Empty when it cannot be read.
std::vector<std::wstring> CspContainers(const Csp& csp, const std::wstring& scope)
{
    std::vector<std::wstring> names;
    CspContext ctx;
    if (ctx.Acquire(scope, csp.name, csp.type, win::CRYPT_VERIFYCONTEXT | win::CRYPT_SILENT) != 0)
        return names;
    // CRYPT_FIRST restarts the enumeration and CRYPT_NEXT continues it; any failure, including the
    // end of the list, ends the loop.
    for (win::DWORD flags = win::CRYPT_FIRST;; flags = win::CRYPT_NEXT) {
        win::DWORD size = 0;
        if (!win::CryptGetProvParam(ctx.h, win::PP_ENUMCONTAINERS, nullptr, &size, flags))
            break;
        // size counts bytes including the terminator; c_str() below stops at the first null.
        std::string name(size, '\0');
        if (!win::CryptGetProvParam(ctx.h, win::PP_ENUMCONTAINERS, reinterpret_cast<win::BYTE*>(name.data()), &size,
                                    flags))
            break;
        // Container names come in the ANSI code page.
        names.push_back(win::ToWide(std::string_view(name.c_str()), win::CP_ACP));
    }
    return names;
}

// A card provider knows the smart-card parameter; a software one refuses it
// as an unknown type.
bool IsSoftwareCsp(const Csp& csp)
{
    CspContext ctx;
    if (ctx.Acquire(L"", csp.name, csp.type, win::CRYPT_VERIFYCONTEXT | win::CRYPT_SILENT) != 0)
        return false;
    win::DWORD size = 0;
    // Only the NTE_BAD_TYPE refusal counts as software; a success, or any other error, marks the
    // provider as not software.
    return !win::CryptGetProvParam(ctx.h, win::PP_SMARTCARD_GUID, nullptr, &size, 0) &&
           win::GetLastError() == win::NTE_BAD_TYPE;
}

// The software CSPs of RSA keys, type 24 first: they share one store here,
// and a certificate tied to the AES provider can be used with SHA-2.
std::vector<Csp> SoftwareCsps()
{
    std::vector<Csp> list;
    for (Csp& csp : InstalledCsps())
        if ((csp.type == win::PROV_RSA_AES || csp.type == win::PROV_RSA_FULL) && IsSoftwareCsp(csp))
            list.push_back(std::move(csp));
    // stable_sort moves every PROV_RSA_AES entry ahead while keeping enumeration order within each
    // group.
    std::stable_sort(list.begin(), list.end(), [](const Csp& a, const Csp& b) {
        return a.type == win::PROV_RSA_AES && b.type != win::PROV_RSA_AES;
    });
    return list;
}

// `scope`: empty, or `\\.\reader\` for a card; `recordScope` says whether
// the container is recorded with it (a card that is not the only one).
bool SearchCsp(const Csp& csp, const std::wstring& scope, bool recordScope, const std::optional<PublicNumbers>& wanted,
               std::optional<KeyLink>& found)
{
    // Without certificate numbers there is nothing to compare, so no container is opened.
    if (!wanted)
        return false;
    for (const std::wstring& name : CspContainers(csp, scope)) {
        CspContext ctx;
        // A container that does not open is skipped, and the search goes on with the next name.
        if (OpenCspContainer(ctx, scope + name, csp.name, csp.type) != 0)
            continue;
        // Both key pairs of a container are tried, exchange first; the spec of the first match is
        // recorded.
        for (win::DWORD spec : {win::AT_KEYEXCHANGE, win::AT_SIGNATURE}) {
            std::optional<PublicNumbers> have;
            if (CspPublic(ctx.h, spec, have) == 0 && have == wanted) {
                // provType carries the CSP's type, which CheckKey uses to choose the CryptoAPI
                // path over CNG (0).
                found = KeyLink{recordScope ? scope + name : name, csp.name, csp.type, spec};
                return true;
            }
        }
    }
    return false;
}

bool SearchKsp(win::NCRYPT_PROV_HANDLE prov, const std::wstring& provider, const std::wstring& scope, bool recordScope,
               const std::optional<PublicNumbers>& wanted, std::optional<KeyLink>& found)
{
    if (!wanted)
        return false;
    // The names first: the enumeration is not held open while keys are read.
    std::vector<std::pair<std::wstring, win::DWORD>> keys;
    // Enumeration state that NCryptEnumKeys allocates and reuses across calls; it is freed once,
    // after the loop.
    void* state = nullptr;
    for (;;) {
        win::NCryptKeyName* key = nullptr;
        // Any non-zero status, including the end of the keys, stops the loop.
        if (win::NCryptEnumKeys(prov, scope.empty() ? nullptr : scope.c_str(), &key, &state, win::NCRYPT_SILENT_FLAG) !=
            0)
            break;
        // The name and legacy spec are copied out before the buffer is freed.
        keys.emplace_back(key->pszName, key->dwLegacyKeySpec);
        win::NCryptFreeBuffer(key);
    }
    if (state)
        win::NCryptFreeBuffer(state);
    for (const auto& [name, spec] : keys) {
        NcryptObject key;
        std::optional<PublicNumbers> have;
        // A key that fails to open or export is skipped, not treated as an error.
        if (OpenCngKey(key, prov, scope + name, spec) == 0 && CngPublic(key.h, have) == 0 && have == wanted) {
            // provType 0 marks a CNG key for CheckKey.
            found = KeyLink{recordScope ? scope + name : name, provider, 0, spec};
            return true;
        }
    }
    return false;
}

// Copies the names of all registered key storage providers before the list buffer is freed;
// returns empty when the enumeration fails.
std::vector<std::wstring> StorageProviderNames()
{
    std::vector<std::wstring> names;
    win::DWORD count = 0;
    win::NCryptProviderName* list = nullptr;
    if (win::NCryptEnumStorageProviders(&count, &list, win::NCRYPT_SILENT_FLAG) != 0)
        return names;
    for (win::DWORD i = 0; i < count; ++i)
        names.emplace_back(list[i].pszName);
    win::NCryptFreeBuffer(list);
    return names;
}

// A card's key storage provider knows a reader; a software one does not
// support the property at all.
bool IsSoftwareKsp(win::NCRYPT_PROV_HANDLE prov)
{
    // Only NTE_NOT_SUPPORTED counts as software; a provider that answers any other way, with
    // success or another error, is taken for a card's.
    win::DWORD size = 0;
    return static_cast<win::DWORD>(win::NCryptGetProperty(prov, win::NCRYPT_READER_PROPERTY, nullptr, 0, &size, 0)) ==
           win::NTE_NOT_SUPPORTED;
}

// Asks the smart-card database for the provider (CSP or KSP, chosen by which) that serves the card
// type; returns empty on failure or when none is registered.
std::wstring CardProvider(const std::wstring& cardName, win::DWORD which)
{
    win::DWORD size = 0;
    if (win::SCardGetCardTypeProviderNameW(0, cardName.c_str(), which, nullptr, &size) != 0 || size == 0)
        return {};
    // The length is in characters including the terminator; the text is cut at the first null
    // afterwards.
    std::wstring name(size, L'\0');
    if (win::SCardGetCardTypeProviderNameW(0, cardName.c_str(), which, name.data(), &size) != 0)
        return {};
    name.resize(std::wcslen(name.c_str()));
    return name;
}

// One store card in its reader, through the providers the card database
// names for its type; the entry it adds to what was searched.
std::string SearchCard(const std::wstring& reader, bool onlyCard, const std::vector<Csp>& csps,
                       const std::optional<PublicNumbers>& wanted, std::optional<KeyLink>& found)
{
    const std::wstring number = win::JexStoreCardInReader(reader);
    win::StoreCardSettings settings;
    // Without readable settings, the card is taken to be of the default store-card type.
    if (!win::JexReadStoreCardSettings(number, settings))
        settings.cardName = win::kStoreCardTypeName;
    // The scope is \\.\reader\, the prefix that directs container names to this reader's card.
    const std::wstring scope = L"\\\\.\\" + reader + L"\\";
    std::vector<std::string> through;
    const std::wstring cspName = CardProvider(settings.cardName, win::SCARD_PROVIDER_CSP);
    // The CSP is looked up among all installed providers by case-insensitive name, so a card CSP
    // left out of the software list still qualifies.
    const auto csp =
        std::find_if(csps.begin(), csps.end(), [&](const Csp& c) { return win::EqualsNoCase(c.name, cspName); });
    if (!cspName.empty() && csp != csps.end()) {
        through.push_back(win::WideToUtf8(csp->name));
        // With several readers, the reader prefix is recorded with the container; with one reader,
        // only the bare name is recorded.
        if (SearchCsp(*csp, scope, !onlyCard, wanted, found))
            return {};
    }
    const std::wstring kspName = CardProvider(settings.cardName, win::SCARD_PROVIDER_KSP);
    NcryptObject ksp;
    if (!kspName.empty() && win::NCryptOpenStorageProvider(&ksp.h, kspName.c_str(), win::NCRYPT_SILENT_FLAG) == 0) {
        through.push_back(win::WideToUtf8(kspName));
        if (SearchKsp(ksp.h, kspName, scope, !onlyCard, wanted, found))
            return {};
    }
    // Reached only when nothing matched, e.g. `the store card 12 in "Reader A" (CspName and
    // KspName)`; the parenthesis is left out when neither provider could be used.
    std::string entry = "the store card " + win::WideToUtf8(number) + " in \"" + win::WideToUtf8(reader) + "\"";
    if (!through.empty())
        entry += " (" + (through.size() == 2 ? through[0] + " and " + through[1] : through[0]) + ")";
    return entry;
}

// Statuses meaning that the provider, container or key does not exist, as opposed to one that
// cannot be reached now.
bool IsAbsence(win::DWORD status)
{
    switch (status) {
    case win::NTE_BAD_KEYSET:
    case win::NTE_NO_KEY:
    case win::NTE_KEYSET_NOT_DEF:
    case win::NTE_BAD_PROVIDER:
    case win::NTE_BAD_KEYSET_PARAM:
    case win::NTE_NOT_FOUND:
        return true;
    default:
        return false;
    }
}

}  // namespace

// The searches run in a fixed order and return at the first match, so providers lists everything
// searched up to and including the one that matched.
ContainerSearch FindKeyInContainers(const Bytes& certificateDer)
{
    ContainerSearch out;
    // A certificate whose key cannot be reduced gives nullopt; every search then returns false,
    // and the result only lists what was walked.
    const std::optional<PublicNumbers> wanted = CertificateNumbers(certificateDer);
    // All installed CSPs, not only the software ones, so a card's CSP can be found by name.
    const std::vector<Csp> all = InstalledCsps();
    for (const Csp& csp : SoftwareCsps()) {
        out.providers.push_back(win::WideToUtf8(csp.name));
        if (SearchCsp(csp, L"", false, wanted, out.found))
            return out;
    }
    for (const std::wstring& name : StorageProviderNames()) {
        NcryptObject ksp;
        // A provider that does not open (no TPM) holds nothing to search.
        if (win::NCryptOpenStorageProvider(&ksp.h, name.c_str(), win::NCRYPT_SILENT_FLAG) != 0 || !IsSoftwareKsp(ksp.h))
            continue;
        // Recorded only after the provider opened and proved to be software.
        out.providers.push_back(win::WideToUtf8(name));
        if (SearchKsp(ksp.h, name, L"", false, wanted, out.found))
            return out;
    }
    // "No reader" and "no card" are ordinary: then there is no card to search.
    const std::vector<std::wstring> readers = win::JexStoreCardReaders();
    for (const std::wstring& reader : readers) {
        // With a single reader, containers are recorded without the reader prefix.
        std::string entry = SearchCard(reader, readers.size() == 1, all, wanted, out.found);
        // On a match SearchCard returns an empty entry, and nothing is added to cards.
        if (out.found)
            return out;
        out.cards.push_back(std::move(entry));
    }
    return out;
}

// Reopens the linked key and reads only its public half; the first failing step decides the state.
KeyState CheckKey(const KeyLink& link, const Bytes& certificateDer)
{
    std::optional<PublicNumbers> have;
    win::DWORD status = 0;
    // provType 0 selects CNG; any other value is the CSP type to acquire.
    if (link.provType != 0) {
        CspContext ctx;
        status = OpenCspContainer(ctx, link.container, link.provider, link.provType);
        if (status == 0)
            status = CspPublic(ctx.h, link.keySpec, have);
    } else {
        NcryptObject prov;
        NcryptObject key;
        status = static_cast<win::DWORD>(
            win::NCryptOpenStorageProvider(&prov.h, link.provider.c_str(), win::NCRYPT_SILENT_FLAG));
        if (status == 0)
            status = OpenCngKey(key, prov.h, link.container, link.keySpec);
        if (status == 0)
            status = CngPublic(key.h, have);
    }
    // Absence statuses give Gone; any other failure, such as a card out of its reader or refused
    // access, gives Unreachable.
    if (status != 0)
        return IsAbsence(status) ? KeyState::Gone : KeyState::Unreachable;
    // A key that is there but cannot be compared counts as the certificate's.
    const std::optional<PublicNumbers> wanted = CertificateNumbers(certificateDer);
    // The result is Gone only when both sides could be reduced and their kind or numbers differ.
    return !have || !wanted || *have == *wanted ? KeyState::Present : KeyState::Gone;
}

}  // namespace certtool
