// crypt32's OID information: the layer's table of the algorithms callers
// look up by OID, name, ALG_ID or CNG name.
#include <openssl/objects.h>

#include <atomic>
#include <climits>
#include <cstring>
#include <cstdint>
#include <new>
#include <string>
#include <string_view>
#include <thread>

#include "platform/internal/EntryGuard.h"
#include "platform/win_crypt32.h"
#include "platform/win_crypt32_x509.h"
#include "platform/win_string.h"

namespace win {

namespace {

// ------------------------------------------------------------- OID table --

#define OID_ROW(oid, name, group, algid, cng)                                                                          \
    CRYPT_OID_INFO                                                                                                     \
    {                                                                                                                  \
        sizeof(CRYPT_OID_INFO), oid, name, group, {algid}, {0, nullptr}, cng, nullptr                                  \
    }

const CRYPT_OID_INFO kOidTable[] = {
    OID_ROW("1.3.14.3.2.26", L"sha1", CRYPT_HASH_ALG_OID_GROUP_ID, CALG_SHA1, L"SHA1"),
    OID_ROW("1.2.840.113549.2.5", L"md5", CRYPT_HASH_ALG_OID_GROUP_ID, CALG_MD5, L"MD5"),
    OID_ROW("2.16.840.1.101.3.4.2.1", L"sha256", CRYPT_HASH_ALG_OID_GROUP_ID, CALG_SHA_256, L"SHA256"),
    OID_ROW("2.16.840.1.101.3.4.2.2", L"sha384", CRYPT_HASH_ALG_OID_GROUP_ID, CALG_SHA_384, L"SHA384"),
    OID_ROW("2.16.840.1.101.3.4.2.3", L"sha512", CRYPT_HASH_ALG_OID_GROUP_ID, CALG_SHA_512, L"SHA512"),
    OID_ROW("1.2.840.113549.1.1.1", L"RSA", CRYPT_PUBKEY_ALG_OID_GROUP_ID, CALG_RSA_KEYX, L"RSA"),
    // Signature keys name the same OID: a provider's RSA_SIGN algorithm is RSA.
    OID_ROW("1.2.840.113549.1.1.1", L"RSA_SIGN", CRYPT_PUBKEY_ALG_OID_GROUP_ID, CALG_RSA_SIGN, L"RSA"),
    OID_ROW("1.2.840.10045.2.1", L"ECC", CRYPT_PUBKEY_ALG_OID_GROUP_ID, CALG_OID_INFO_PARAMETERS, L"ECC"),
    OID_ROW("1.2.840.10045.3.1.7", L"ECDSA_P256", CRYPT_PUBKEY_ALG_OID_GROUP_ID, CALG_OID_INFO_PARAMETERS,
            L"ECDSA_P256"),
    OID_ROW("1.2.840.10045.3.1.7", L"ECDH_P256", CRYPT_PUBKEY_ALG_OID_GROUP_ID, CALG_OID_INFO_PARAMETERS, L"ECDH_P256"),
    OID_ROW("1.3.132.0.34", L"ECDSA_P384", CRYPT_PUBKEY_ALG_OID_GROUP_ID, CALG_OID_INFO_PARAMETERS, L"ECDSA_P384"),
    OID_ROW("1.3.132.0.34", L"ECDH_P384", CRYPT_PUBKEY_ALG_OID_GROUP_ID, CALG_OID_INFO_PARAMETERS, L"ECDH_P384"),
    OID_ROW("1.3.132.0.35", L"ECDSA_P521", CRYPT_PUBKEY_ALG_OID_GROUP_ID, CALG_OID_INFO_PARAMETERS, L"ECDSA_P521"),
    OID_ROW("1.3.132.0.35", L"ECDH_P521", CRYPT_PUBKEY_ALG_OID_GROUP_ID, CALG_OID_INFO_PARAMETERS, L"ECDH_P521"),
    OID_ROW("1.2.840.113549.1.1.5", L"sha1RSA", CRYPT_SIGN_ALG_OID_GROUP_ID, CALG_SHA1, L"SHA1"),
    OID_ROW("1.2.840.113549.1.1.11", L"sha256RSA", CRYPT_SIGN_ALG_OID_GROUP_ID, CALG_SHA_256, L"SHA256"),
    OID_ROW("1.2.840.113549.1.1.12", L"sha384RSA", CRYPT_SIGN_ALG_OID_GROUP_ID, CALG_SHA_384, L"SHA384"),
    OID_ROW("1.2.840.113549.1.1.13", L"sha512RSA", CRYPT_SIGN_ALG_OID_GROUP_ID, CALG_SHA_512, L"SHA512"),
    OID_ROW("1.2.840.10045.4.1", L"sha1ECDSA", CRYPT_SIGN_ALG_OID_GROUP_ID, CALG_SHA1, L"SHA1"),
    OID_ROW("1.2.840.10045.4.3.2", L"sha256ECDSA", CRYPT_SIGN_ALG_OID_GROUP_ID, CALG_SHA_256, L"SHA256"),
    OID_ROW("1.2.840.10045.4.3.3", L"sha384ECDSA", CRYPT_SIGN_ALG_OID_GROUP_ID, CALG_SHA_384, L"SHA384"),
    OID_ROW("1.2.840.10045.4.3.4", L"sha512ECDSA", CRYPT_SIGN_ALG_OID_GROUP_ID, CALG_SHA_512, L"SHA512"),
};

#undef OID_ROW

}  // namespace

// ========================================================= OID information ==

PCCRYPT_OID_INFO CryptFindOIDInfo(DWORD keyType, const void* key, DWORD groupId)
try {
    const guard::InLayer inLayer;
    if (!key)
        return nullptr;
    for (const CRYPT_OID_INFO& row : kOidTable) {
        if (groupId != 0 && row.dwGroupId != groupId)
            continue;
        switch (keyType) {
        case CRYPT_OID_INFO_OID_KEY:
            if (std::strcmp(row.pszOID, static_cast<const char*>(key)) == 0)
                return &row;
            break;
        case CRYPT_OID_INFO_NAME_KEY:
            if (EqualsNoCase(row.pwszName, static_cast<const wchar_t*>(key)))
                return &row;
            break;
        case CRYPT_OID_INFO_ALGID_KEY:
            if (row.Algid == *static_cast<const ALG_ID*>(key) && row.Algid != CALG_OID_INFO_PARAMETERS)
                return &row;
            break;
        case CRYPT_OID_INFO_CNG_ALGID_KEY:
            if (row.pwszCNGAlgid && EqualsNoCase(row.pwszCNGAlgid, static_cast<const wchar_t*>(key)))
                return &row;
            break;
        default:
            return nullptr;
        }
    }
    return nullptr;
} catch (...) {
    return guard::Crypt32Failure<PCCRYPT_OID_INFO>("CryptFindOIDInfo");
}

LPCSTR CertAlgIdToOID(DWORD algId)
try {
    const guard::InLayer inLayer;
    const ALG_ID id = algId;
    PCCRYPT_OID_INFO info = CryptFindOIDInfo(CRYPT_OID_INFO_ALGID_KEY, &id, 0);
    return info ? info->pszOID : nullptr;
} catch (...) {
    return guard::Crypt32Failure<LPCSTR>("CertAlgIdToOID");
}

DWORD CertOIDToAlgId(LPCSTR oid)
try {
    const guard::InLayer inLayer;
    PCCRYPT_OID_INFO info = oid ? CryptFindOIDInfo(CRYPT_OID_INFO_OID_KEY, oid, 0) : nullptr;
    return info ? info->Algid : 0;
} catch (...) {
    return guard::Crypt32Failure<DWORD>("CertOIDToAlgId");
}

// ============================================================ OID text ==

namespace {

// OBJ_obj2txt's own answer, for what the quick reading leaves to it.
std::string OpenSslObjectText(const ASN1_OBJECT* object)
{
    char buffer[128];
    const int n = OBJ_obj2txt(buffer, sizeof buffer, object, 1);
    if (n <= 0)
        return {};
    if (n < static_cast<int>(sizeof buffer))
        return std::string(buffer, static_cast<std::size_t>(n));
    std::string text(static_cast<std::size_t>(n) + 1, '\0');
    OBJ_obj2txt(text.data(), n + 1, object, 1);
    text.resize(static_cast<std::size_t>(n));
    return text;
}

void AppendArc(std::string& text, unsigned long value)
{
    char digits[24];
    char* end = digits + sizeof digits;
    char* p = end;
    do {
        *--p = static_cast<char>('0' + value % 10);
        value /= 10;
    } while (value != 0);
    text.append(p, end);
}

// The dotted text read from the encoding: arcs that fit a word are read
// here, anything else (a huge arc, a broken encoding, an overlong OID) goes
// to OBJ_obj2txt, which formats every arc through BIO_snprintf, so the
// answer stays the same.
std::string ReadObjectIdText(const ASN1_OBJECT* object)
{
    const unsigned char* p = object ? OBJ_get0_data(object) : nullptr;
    const std::size_t length = object ? OBJ_length(object) : 0;
    if (!p || length == 0)
        return {};
    if (length > 586)
        return OpenSslObjectText(object);
    std::string text;
    text.reserve(length * 3 + 2);
    bool first = true;
    for (std::size_t i = 0; i < length;) {
        unsigned long value = 0;
        for (;;) {
            const unsigned char c = p[i++];
            if (i == length && (c & 0x80))
                return OpenSslObjectText(object);
            value |= c & 0x7F;
            if (!(c & 0x80))
                break;
            if (value > (ULONG_MAX >> 7))
                return OpenSslObjectText(object);
            value <<= 7;
        }
        if (first) {
            first = false;
            const unsigned long head = value >= 80 ? 2 : value / 40;
            text += static_cast<char>('0' + head);
            value -= head * 40;
        }
        text += '.';
        AppendArc(text, value);
    }
    return text;
}

// A registered OID's encoding and dotted text, side by side in the arena.
struct KeptText {
    std::uint16_t derLength;
    std::uint16_t textLength;
    const unsigned char* Der() const { return reinterpret_cast<const unsigned char*>(this + 1); }
    const char* Text() const { return reinterpret_cast<const char*>(Der() + derLength); }
};

// The texts of the OIDs OpenSSL's object table knows, by NID, each made on
// first use and kept for the process in one static arena (no heap). Only the
// table's NIDs have a place, so what messages carry cannot grow it; NIDs past
// the places, and texts once the arena is full, are read each time.
constexpr int kKeptNids = 4096;
std::atomic<const KeptText*> g_kept[kKeptNids];
alignas(KeptText) unsigned char g_arena[64 * 1024];
std::atomic<std::size_t> g_arenaUsed{0};

// Marks of a place: its text being made by one thread (the others wait the
// moment it takes), and no text to keep (the arena full, or none made).
const KeptText kMaking{0, 0};
const KeptText kNone{0, 0};

const KeptText* Keep(const ASN1_OBJECT* own)
{
    const unsigned char* der = OBJ_get0_data(own);
    const std::size_t derLength = OBJ_length(own);
    const std::string text = ReadObjectIdText(own);
    if (!der || derLength == 0 || text.empty() || derLength > 0xFFFF || text.size() > 0xFFFF)
        return nullptr;
    const std::size_t size =
        (sizeof(KeptText) + derLength + text.size() + alignof(KeptText) - 1) & ~(alignof(KeptText) - 1);
    const std::size_t at = g_arenaUsed.fetch_add(size, std::memory_order_relaxed);
    if (at + size > sizeof g_arena || at + size < at)
        return nullptr;
    auto* kept =
        new (g_arena + at) KeptText{static_cast<std::uint16_t>(derLength), static_cast<std::uint16_t>(text.size())};
    std::memcpy(const_cast<unsigned char*>(kept->Der()), der, derLength);
    std::memcpy(const_cast<char*>(kept->Text()), text.data(), text.size());
    return kept;
}

}  // namespace

std::string_view RegisteredObjectIdText(const ASN1_OBJECT* object)
{
    const int nid = object ? OBJ_obj2nid(object) : NID_undef;
    if (nid <= NID_undef || nid >= kKeptNids)
        return {};
    std::atomic<const KeptText*>& place = g_kept[nid];
    const KeptText* kept = place.load(std::memory_order_acquire);
    // One thread makes a place's text: were every thread that asks at once
    // to make its own, the copies left unused would fill the arena and leave
    // later NIDs without a place.
    if (!kept && place.compare_exchange_strong(kept, &kMaking, std::memory_order_acq_rel)) {
        // From the table's own object: the NID's one encoding.
        const ASN1_OBJECT* own = OBJ_nid2obj(nid);
        const KeptText* made = nullptr;
        try {
            made = own ? Keep(own) : nullptr;
        } catch (...) {
            place.store(nullptr, std::memory_order_release);  // asked again next time
            throw;
        }
        kept = made ? made : &kNone;
        place.store(kept, std::memory_order_release);
    }
    while (kept == &kMaking) {
        std::this_thread::yield();
        kept = place.load(std::memory_order_acquire);
    }
    if (kept == &kNone)
        return {};
    // An object made with other bytes under the NID is not the registered OID.
    const std::size_t length = OBJ_length(object);
    if (length != kept->derLength || std::memcmp(OBJ_get0_data(object), kept->Der(), length) != 0)
        return {};
    return std::string_view(kept->Text(), kept->textLength);
}

std::string ObjectIdText(const ASN1_OBJECT* object)
{
    const std::string_view kept = RegisteredObjectIdText(object);
    if (!kept.empty())
        return std::string(kept);
    return ReadObjectIdText(object);
}

}  // namespace win
