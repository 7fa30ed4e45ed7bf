// The layer's entry points when an allocation inside them fails: each
// answers its family's memory code instead of letting std::bad_alloc unwind
// into a caller that knows status codes only (which ended the process with
// SIGABRT), the process lives on, and the next call works. What a call that
// writes keys or the card leaves is used again: after an error everything
// is as it was, after success the work is done.
#include <gtest/gtest.h>

#include <unistd.h>

#include <openssl/evp.h>
#include <openssl/x509.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <new>
#include <stdexcept>
#include <string>
#include <vector>

#include "platform/internal/EntryGuard.h"
#include "platform/internal/Owners.h"
#include "platform/tests/failing_new.h"
#include "platform/tests/store_test_support.h"
#include "platform/tests/temp_root_test.h"
#include "platform/win_advapi32.h"
#include "platform/win_bcrypt.h"
#include "platform/win_codepage.h"
#include "platform/win_crypt32.h"
#include "platform/win_error.h"
#include "platform/win_keystore.h"
#include "platform/win_layerlog.h"
#include "platform/win_ncrypt.h"
#include "platform/win_registry.h"
#include "platform/win_scard.h"
#include "platform/win_storecard.h"

namespace {

using namespace win;
using internal::EvpPkeyPtr;
using keys::Bytes;
using platform_test::TempRootTest;

using Call = std::function<DWORD()>;  // the call's status: 0, the last error, or what it returns

struct Case {
    const char* function;
    DWORD memory;  // what its family answers for a failed allocation
    // What the call of one round works on, made before the round's
    // allocations start to count. Each round starts from the same state, so
    // the rounds end: a call that grew the store would need more allocations
    // each time.
    std::function<Call()> prepare;
    // What the round left, seen by using it again (a context opened anew, a
    // signature, the card read): "" when the call answered success and its
    // work is done, or answered an error and everything is as it was before;
    // else what is wrong. Null where the answer is all the row looks at.
    std::function<std::string(DWORD status)> left = nullptr;
};

DWORD LastErrorUnless(BOOL ok)
{
    return ok ? 0 : GetLastError();
}

std::string Failed(const char* what, DWORD code)
{
    char text[16];
    std::snprintf(text, sizeof text, "0x%08X", static_cast<unsigned>(code));
    return std::string(what) + " (" + text + ")";
}

const wchar_t kCsp[] = L"Microsoft Enhanced Cryptographic Provider v1.0";
const wchar_t kSorvat[] = L"SorvatCSP";

// --- Keys and the card looked at again -------------------------------------

class Prov {
public:
    Prov(const wchar_t* container, const wchar_t* provider, DWORD flags = 0)
    {
        if (!CryptAcquireContextW(&h_, container, provider, PROV_RSA_FULL, flags))
            h_ = 0;
    }
    ~Prov()
    {
        if (h_)
            CryptReleaseContext(h_, 0);
    }
    Prov(const Prov&) = delete;
    Prov& operator=(const Prov&) = delete;
    HCRYPTPROV get() const { return h_; }

private:
    HCRYPTPROV h_ = 0;
};

Bytes PublicBlob(HCRYPTKEY key)
{
    DWORD size = 0;
    if (!CryptExportKey(key, 0, PUBLICKEYBLOB, 0, nullptr, &size))
        return {};
    Bytes blob(size);
    if (!CryptExportKey(key, 0, PUBLICKEYBLOB, 0, blob.data(), &size))
        return {};
    blob.resize(size);
    return blob;
}

Bytes CertificateOf(HCRYPTKEY key)
{
    DWORD size = 0;
    if (!CryptGetKeyParam(key, KP_CERTIFICATE, nullptr, &size, 0))
        return {};
    Bytes der(size);
    if (!CryptGetKeyParam(key, KP_CERTIFICATE, der.data(), &size, 0))
        return {};
    der.resize(size);
    return der;
}

// A certificate of `blob`'s public key (a PUBLICKEYBLOB), issued by a key
// of the test's own.
Bytes CertificateFor(const Bytes& blob, const char* cn)
{
    static const EvpPkeyPtr issuer = keys::GenerateEc("P-256");
    const EvpPkeyPtr pub = keys::ImportRsaBlob(blob, nullptr, nullptr);
    internal::X509Owner x(X509_new());
    if (!pub || !x)
        return {};
    X509_set_version(x.get(), 2);
    ASN1_INTEGER_set(X509_get_serialNumber(x.get()), 77);
    X509_NAME* name = X509_get_subject_name(x.get());
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8, reinterpret_cast<const unsigned char*>(cn), -1, -1, 0);
    X509_set_issuer_name(x.get(), name);
    X509_gmtime_adj(X509_getm_notBefore(x.get()), -60);
    X509_gmtime_adj(X509_getm_notAfter(x.get()), 86400);
    X509_set_pubkey(x.get(), pub.get());
    X509_sign(x.get(), issuer.get(), EVP_sha256());
    unsigned char* der = nullptr;
    const int n = i2d_X509(x.get(), &der);
    if (n <= 0)
        return {};
    Bytes out(der, der + n);
    OPENSSL_free(der);
    return out;
}

// "" when the key of `spec` signs through `prov` and its signature verifies.
std::string Signs(HCRYPTPROV prov, HCRYPTKEY key, DWORD spec)
{
    HCRYPTHASH hash = 0;
    if (!CryptCreateHash(prov, CALG_SHA1, 0, 0, &hash))
        return Failed("no hash", GetLastError());
    static const BYTE data[] = "signed after a failed allocation";
    std::string wrong;
    DWORD size = 0;
    if (!CryptHashData(hash, data, sizeof data, 0) || !CryptSignHashW(hash, spec, nullptr, 0, nullptr, &size)) {
        wrong = Failed("the key does not sign", GetLastError());
    } else {
        Bytes signature(size);
        if (!CryptSignHashW(hash, spec, nullptr, 0, signature.data(), &size))
            wrong = Failed("the key does not sign", GetLastError());
        else if (!CryptVerifySignatureW(hash, signature.data(), size, key, nullptr, 0))
            wrong = Failed("its signature does not verify", GetLastError());
    }
    CryptDestroyHash(hash);
    return wrong;
}

// "" when the container, opened anew, holds the key of `spec` whose public
// half is `blob` (any key when empty), the key signs and its certificate is
// `certificate` (not looked at when null).
std::string KeyThere(const wchar_t* container, const wchar_t* provider, DWORD spec, const Bytes& blob,
                     const Bytes* certificate = nullptr)
{
    const Prov prov(container, provider);
    if (!prov.get())
        return Failed("the container does not open", GetLastError());
    HCRYPTKEY key = 0;
    if (!CryptGetUserKey(prov.get(), spec, &key))
        return Failed("the key does not open", GetLastError());
    std::string wrong;
    if (!blob.empty() && PublicBlob(key) != blob)
        wrong = "the container holds another key";
    else if (certificate && CertificateOf(key) != *certificate)
        wrong = "the key has another certificate";
    else
        wrong = Signs(prov.get(), key, spec);
    CryptDestroyKey(key);
    return wrong;
}

// "" when the container, opened anew, has no key of `spec`.
std::string NoKey(const wchar_t* container, const wchar_t* provider, DWORD spec)
{
    const Prov prov(container, provider);
    if (!prov.get())
        return Failed("the container does not open", GetLastError());
    HCRYPTKEY key = 0;
    if (CryptGetUserKey(prov.get(), spec, &key)) {
        CryptDestroyKey(key);
        return "a key is there";
    }
    return GetLastError() == NTE_NO_KEY ? "" : Failed("the key is there, damaged", GetLastError());
}

// A container made anew with a signature key; its public blob.
Bytes NewContainerWithKey(const wchar_t* container, const wchar_t* provider, DWORD bits)
{
    HCRYPTPROV gone = 0;
    CryptAcquireContextW(&gone, container, provider, PROV_RSA_FULL, CRYPT_DELETEKEYSET);
    const Prov prov(container, provider, CRYPT_NEWKEYSET);
    HCRYPTKEY key = 0;
    if (!prov.get() || !CryptGenKey(prov.get(), AT_SIGNATURE, bits << 16, &key))
        return {};
    Bytes blob = PublicBlob(key);
    CryptDestroyKey(key);
    return blob;
}

// CryptSetKeyParam(KP_CERTIFICATE) on a kept key: its certificate A is
// replaced by B.
namespace certificate_row {
const wchar_t kContainer[] = L"kept";
Bytes g_blob, g_a, g_b;
HCRYPTPROV g_prov = 0;
HCRYPTKEY g_key = 0;

Call Prepare()
{
    if (g_blob.empty()) {
        g_blob = NewContainerWithKey(kContainer, kCsp, 512);
        g_a = CertificateFor(g_blob, "Before");
        g_b = CertificateFor(g_blob, "After");
    }
    if (g_key)
        CryptDestroyKey(g_key);
    if (g_prov)
        CryptReleaseContext(g_prov, 0);
    g_key = 0;
    if (!CryptAcquireContextW(&g_prov, kContainer, kCsp, PROV_RSA_FULL, 0) ||
        !CryptGetUserKey(g_prov, AT_SIGNATURE, &g_key) || !CryptSetKeyParam(g_key, KP_CERTIFICATE, g_a.data(), 0))
        return [] { return DWORD(1); };
    return [] { return LastErrorUnless(CryptSetKeyParam(g_key, KP_CERTIFICATE, g_b.data(), 0)); };
}

std::string Left(DWORD status)
{
    return KeyThere(kContainer, kCsp, AT_SIGNATURE, g_blob, status == 0 ? &g_b : &g_a);
}
}  // namespace certificate_row

// CryptGenKey of an exchange key into a container that holds a signature key.
namespace second_key_row {
const wchar_t kContainer[] = L"pair";
Bytes g_blob;
HCRYPTPROV g_prov = 0;

Call Prepare()
{
    if (g_prov)
        CryptReleaseContext(g_prov, 0);
    g_prov = 0;
    g_blob = NewContainerWithKey(kContainer, kCsp, 512);
    if (g_blob.empty() || !CryptAcquireContextW(&g_prov, kContainer, kCsp, PROV_RSA_FULL, 0))
        return [] { return DWORD(1); };
    return [] {
        HCRYPTKEY key = 0;
        return LastErrorUnless(CryptGenKey(g_prov, AT_KEYEXCHANGE, 512u << 16, &key));
    };
}

std::string Left(DWORD status)
{
    std::string wrong = KeyThere(kContainer, kCsp, AT_SIGNATURE, g_blob);
    if (wrong.empty())
        wrong = status == 0 ? KeyThere(kContainer, kCsp, AT_KEYEXCHANGE, {}) : NoKey(kContainer, kCsp, AT_KEYEXCHANGE);
    return wrong;
}
}  // namespace second_key_row

// CryptImportKey of another signature key over the container's one.
namespace import_row {
const wchar_t kContainer[] = L"replaced";
Bytes g_before, g_private, g_after;
HCRYPTPROV g_prov = 0;

Call Prepare()
{
    if (g_private.empty()) {
        const EvpPkeyPtr other = keys::GenerateRsa(512);
        if (!other || !keys::ExportRsaBlob(other.get(), true, CALG_RSA_SIGN, g_private) ||
            !keys::ExportRsaBlob(other.get(), false, CALG_RSA_SIGN, g_after))
            return [] { return DWORD(1); };
    }
    if (g_prov)
        CryptReleaseContext(g_prov, 0);
    g_prov = 0;
    g_before = NewContainerWithKey(kContainer, kCsp, 512);
    if (g_before.empty() || !CryptAcquireContextW(&g_prov, kContainer, kCsp, PROV_RSA_FULL, 0))
        return [] { return DWORD(1); };
    return [] {
        HCRYPTKEY key = 0;
        return LastErrorUnless(
            CryptImportKey(g_prov, g_private.data(), static_cast<DWORD>(g_private.size()), 0, 0, &key));
    };
}

std::string Left(DWORD status)
{
    return KeyThere(kContainer, kCsp, AT_SIGNATURE, status == 0 ? g_after : g_before);
}
}  // namespace import_row

// A key the software key storage provider finalises under a new name.
namespace finalize_row {
const wchar_t kName[] = L"guard";

Call Prepare()
{
    NCRYPT_PROV_HANDLE prov = 0;
    NCRYPT_KEY_HANDLE key = 0;
    if (NCryptOpenStorageProvider(&prov, MS_KEY_STORAGE_PROVIDER, 0))
        return [] { return DWORD(1); };
    if (NCryptOpenKey(prov, &key, kName, 0, 0) == 0)
        NCryptDeleteKey(key, 0);
    if (NCryptCreatePersistedKey(prov, &key, NCRYPT_ECDSA_P256_ALGORITHM, kName, 0, 0))
        return [] { return DWORD(1); };
    return [key] { return static_cast<DWORD>(NCryptFinalizeKey(key, 0)); };
}

std::string Left(DWORD status)
{
    NCRYPT_PROV_HANDLE prov = 0;
    NCRYPT_KEY_HANDLE key = 0;
    if (NCryptOpenStorageProvider(&prov, MS_KEY_STORAGE_PROVIDER, 0))
        return "the provider does not open";
    const SECURITY_STATUS opened = NCryptOpenKey(prov, &key, kName, 0, 0);
    std::string wrong;
    if (status != 0) {
        if (opened == 0)
            wrong = "a key is there";
        else if (static_cast<DWORD>(opened) != NTE_BAD_KEYSET)
            wrong = Failed("the key is there, damaged", static_cast<DWORD>(opened));
    } else if (opened != 0) {
        wrong = Failed("the key does not open", static_cast<DWORD>(opened));
    } else {
        const Bytes digest(32, 0x5A);
        BYTE signature[64];
        DWORD size = 0;
        if (SECURITY_STATUS s = NCryptSignHash(key, nullptr, digest.data(), 32, signature, sizeof signature, &size, 0))
            wrong = Failed("the key does not sign", static_cast<DWORD>(s));
        else if (SECURITY_STATUS v = NCryptVerifySignature(key, nullptr, digest.data(), 32, signature, size, 0))
            wrong = Failed("its signature does not verify", static_cast<DWORD>(v));
    }
    if (key)
        NCryptFreeObject(key);
    NCryptFreeObject(prov);
    return wrong;
}
}  // namespace finalize_row

// A store card in its reader with a key of the maker's provider, made once.
namespace card {
const wchar_t kReader[] = L"Jex Virtual Reader 0";
const wchar_t kNumber[] = L"9203050100000077";
const wchar_t kContainer[] = L"card-key";
const char kPin[] = "Pin-Guard-77";
Bytes g_blob;  // the key's public blob

bool Ready()
{
    if (!g_blob.empty())
        return true;
    StoreCardSettings settings;
    settings.number = kNumber;
    SetStoreCardPinPrompt([](const std::wstring&, const std::wstring&, std::string& pin) {
        pin = kPin;
        return true;
    });
    // A row before may have made it (each row runs in a process of its own).
    StoreCardSettings made;
    if (!JexReadStoreCardSettings(kNumber, made) &&
        (JexIntroduceStoreCardType(kStoreCardTypeName, StoreCardDefaultAtr()) != 0 ||
         JexCreateStoreCard(settings, kPin) != 0))
        return false;
    if (JexInsertStoreCard(kReader, kNumber) != 0)
        return false;
    g_blob = NewContainerWithKey(kContainer, kSorvat, 1024);
    return !g_blob.empty();
}

// "" when the card opens, sits in its reader and its key signs.
std::string Usable()
{
    StoreCardSettings settings;
    if (!JexReadStoreCardSettings(kNumber, settings) || settings.number != kNumber)
        return "the card does not open";
    if (JexStoreCardInReader(kReader) != kNumber)
        return "the card is not in its reader";
    return KeyThere(kContainer, kSorvat, AT_SIGNATURE, g_blob);
}

std::vector<DWORD> PartnerIds(HCRYPTPROV prov)
{
    DWORD size = 0;
    if (!CryptGetProvParam(prov, PP_GETPARTNERIDS, nullptr, &size, 0))
        return {};
    Bytes list(size);
    if (!CryptGetProvParam(prov, PP_GETPARTNERIDS, list.data(), &size, 0))
        return {};
    std::vector<DWORD> ids;
    for (DWORD at = 0; at + 4 <= size; at += 4)
        ids.push_back(list[at]);
    return ids;
}

// The partner certificates the card holds, in id order.
std::vector<Bytes> Partners(HCRYPTPROV prov)
{
    std::vector<Bytes> partners;
    for (const DWORD id : PartnerIds(prov)) {
        DWORD size = 0;
        if (!CryptGetProvParam(prov, PP_GETPARTNERCERT, nullptr, &size, 0))
            return {};
        Bytes der(size);
        std::memcpy(der.data(), &id, sizeof id);
        if (!CryptGetProvParam(prov, PP_GETPARTNERCERT, der.data(), &size, 0))
            return {};
        der.resize(size);
        partners.push_back(der);
    }
    return partners;
}
}  // namespace card

// The store card's card file, written again when the card is reset.
namespace card_file_row {
Call Prepare()
{
    if (!card::Ready())
        return [] { return DWORD(1); };
    // The reader's name made here: the call's own allocations are the ones counted.
    static const std::wstring reader = card::kReader;
    return [] { return static_cast<DWORD>(JexResetStoreCard(reader)); };
}

std::string Left(DWORD)
{
    return card::Usable();
}
}  // namespace card_file_row

// NCryptDeleteKey of one of the two keys of a card container.
namespace card_key_row {
const wchar_t kContainer[] = L"card-pair";
Bytes g_signature, g_exchange, g_exchangePrivate;
NCRYPT_PROV_HANDLE g_ksp = 0;

Call Prepare()
{
    if (!card::Ready())
        return [] { return DWORD(1); };
    if (g_signature.empty()) {
        g_signature = NewContainerWithKey(kContainer, kSorvat, 1024);
        const EvpPkeyPtr exchange = keys::GenerateRsa(1024);
        if (!exchange || !keys::ExportRsaBlob(exchange.get(), true, CALG_RSA_KEYX, g_exchangePrivate) ||
            !keys::ExportRsaBlob(exchange.get(), false, CALG_RSA_KEYX, g_exchange) ||
            NCryptOpenStorageProvider(&g_ksp, MS_SMART_CARD_KEY_STORAGE_PROVIDER, 0))
            return [] { return DWORD(1); };
    }
    const Prov prov(kContainer, kSorvat);
    HCRYPTKEY key = 0;
    if (!prov.get())
        return [] { return DWORD(1); };
    if (!CryptGetUserKey(prov.get(), AT_KEYEXCHANGE, &key) &&
        !CryptImportKey(prov.get(), g_exchangePrivate.data(), static_cast<DWORD>(g_exchangePrivate.size()), 0, 0, &key))
        return [] { return DWORD(1); };
    CryptDestroyKey(key);
    NCRYPT_KEY_HANDLE handle = 0;
    if (NCryptOpenKey(g_ksp, &handle, kContainer, AT_KEYEXCHANGE, 0))
        return [] { return DWORD(1); };
    return [handle] { return static_cast<DWORD>(NCryptDeleteKey(handle, 0)); };
}

std::string Left(DWORD status)
{
    std::string wrong = KeyThere(kContainer, kSorvat, AT_SIGNATURE, g_signature);
    if (wrong.empty())
        wrong = status == 0 ? NoKey(kContainer, kSorvat, AT_KEYEXCHANGE)
                            : KeyThere(kContainer, kSorvat, AT_KEYEXCHANGE, g_exchange);
    return wrong;
}
}  // namespace card_key_row

// A second partner certificate put on the card beside the first, under an
// id the card picks from the ones it holds.
namespace partner_row {
Bytes g_first, g_second;
HCRYPTPROV g_prov = 0;

Call Prepare()
{
    if (g_first.empty()) {
        g_first = store_test::MakeCertificate("Partner One");
        g_second = store_test::MakeCertificate("Partner Two");
    }
    if (g_prov)
        CryptReleaseContext(g_prov, 0);
    g_prov = 0;
    if (!card::Ready() || !CryptAcquireContextW(&g_prov, card::kContainer, kSorvat, PROV_RSA_FULL, 0))
        return [] { return DWORD(1); };
    // Only the first one, put back only when a round changed that.
    if (card::Partners(g_prov) != std::vector<Bytes>{g_first}) {
        for (const DWORD id : card::PartnerIds(g_prov))
            CryptSetProvParam(g_prov, PP_DELETEPARTNERCERT, reinterpret_cast<const BYTE*>(&id), 0);
        if (!CryptSetProvParam(g_prov, PP_IMPORTPARTNERCERT, g_first.data(), 0))
            return [] { return DWORD(1); };
    }
    return [] { return LastErrorUnless(CryptSetProvParam(g_prov, PP_IMPORTPARTNERCERT, g_second.data(), 0)); };
}

std::string Left(DWORD status)
{
    const Prov prov(card::kContainer, kSorvat);
    if (!prov.get())
        return Failed("the card's container does not open", GetLastError());
    const std::vector<Bytes> expected =
        status == 0 ? std::vector<Bytes>{g_first, g_second} : std::vector<Bytes>{g_first};
    if (card::Partners(prov.get()) != expected)
        return "the card holds other partner certificates";
    return card::Usable();
}
}  // namespace partner_row

const Case kCases[] = {
    // A key written into a new container of the software provider.
    {"CryptGenKey", NTE_NO_MEMORY,
     []() -> Call {
         HCRYPTPROV prov = 0;
         CryptAcquireContextW(&prov, L"guard", kCsp, PROV_RSA_FULL, CRYPT_DELETEKEYSET);
         if (!CryptAcquireContextW(&prov, L"guard", kCsp, PROV_RSA_FULL, CRYPT_NEWKEYSET))
             return [] { return DWORD(1); };
         return [prov] {
             HCRYPTKEY key = 0;
             return LastErrorUnless(CryptGenKey(prov, AT_SIGNATURE, 512u << 16, &key));
         };
     },
     [](DWORD status) {
         return status == 0 ? KeyThere(L"guard", kCsp, AT_SIGNATURE, {}) : NoKey(L"guard", kCsp, AT_SIGNATURE);
     }},
    {"CryptGenKey", NTE_NO_MEMORY, second_key_row::Prepare, second_key_row::Left},
    {"CryptImportKey", NTE_NO_MEMORY, import_row::Prepare, import_row::Left},
    {"CryptSetKeyParam", NTE_NO_MEMORY, certificate_row::Prepare, certificate_row::Left},
    {"NCryptFinalizeKey", NTE_NO_MEMORY, finalize_row::Prepare, finalize_row::Left},
    // The card file is built and written the way a key's metadata is.
    {"JexResetStoreCard", SCARD_E_NO_MEMORY, card_file_row::Prepare, card_file_row::Left},
    {"CryptSetProvParam", NTE_NO_MEMORY, partner_row::Prepare, partner_row::Left},
    {"NCryptDeleteKey", NTE_NO_MEMORY, card_key_row::Prepare, card_key_row::Left},
    // Through the context functions, which it calls.
    {"CertAddEncodedCertificateToStore", NTE_NO_MEMORY,
     []() -> Call {
         static const HCERTSTORE store = store_test::OpenStore(L"MY");
         static const std::vector<BYTE> der = store_test::MakeCertificate("Guard");
         return [] {
             return LastErrorUnless(CertAddEncodedCertificateToStore(store, X509_ASN_ENCODING, der.data(),
                                                                     static_cast<DWORD>(der.size()),
                                                                     CERT_STORE_ADD_REPLACE_EXISTING, nullptr));
         };
     }},
    // Through the registry, which holds the card database.
    {"SCardIntroduceCardTypeW", SCARD_E_NO_MEMORY,
     []() -> Call {
         return [] {
             static const BYTE atr[] = {0x3B, 0x02, 0x14, 0x50};
             return static_cast<DWORD>(
                 SCardIntroduceCardTypeW(0, L"Guard Card", nullptr, nullptr, 0, atr, nullptr, sizeof atr));
         };
     }},
    {"RegSetValueExW", ERROR_NOT_ENOUGH_MEMORY,
     []() -> Call {
         HKEY key = nullptr;
         if (RegCreateKeyExW(HKEY_CURRENT_USER, L"Software\\Jex\\Guard", 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key,
                             nullptr))
             return [] { return DWORD(1); };
         return [key] {
             const DWORD value = 7;
             return static_cast<DWORD>(
                 RegSetValueExW(key, L"value", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&value), sizeof value));
         };
     }},
    {"BCryptEnumAlgorithms", STATUS_NO_MEMORY,
     []() -> Call {
         return [] {
             ULONG count = 0;
             BCRYPT_ALGORITHM_IDENTIFIER* list = nullptr;
             const NTSTATUS status = BCryptEnumAlgorithms(BCRYPT_HASH_OPERATION, &count, &list, 0);
             BCryptFreeBuffer(list);
             return static_cast<DWORD>(status);
         };
     }},
};

std::vector<std::string>& LogLines()
{
    static std::vector<std::string> lines;
    return lines;
}

// The layer's callers are written against C interfaces: an exception that
// reaches them ends the process.
DWORD CallAsCallersDo(const Call& call) noexcept
{
    return call();
}

// In a child process: the call once with each of its allocations failing in
// turn, then with none failing. Every round answers success or the memory
// code with one line in the layer's log, at least one the memory code; the
// last round succeeds; where the row looks at what a round left, the work of
// a success is done and an error left everything as it was. The exit code
// says whether that held; stderr says where it did not.
int FailEachAllocation(const Case& c)
{
    // A lock a failed call kept would make the next call wait for ever.
    alarm(300);
    SetLayerLogSink([](const std::string& line) { LogLines().push_back(line); });
    char code[16];
    std::snprintf(code, sizeof code, "0x%08X", static_cast<unsigned>(c.memory));
    const std::string line = std::string(c.function) + " ended on an exception (std::bad_alloc); it answers " + code;
    int answered = 0;
    for (int round = 0;; ++round) {
        const Call call = c.prepare();
        LogLines().clear();
        failing_new::FailAfter(round);
        const DWORD status = CallAsCallersDo(call);
        const bool failed = failing_new::Disarm();
        const std::vector<std::string> logged = std::move(LogLines());
        if (c.left) {
            const std::string wrong = c.left(status);
            if (!wrong.empty()) {
                std::fprintf(stderr, "allocation %d failing: the call answers 0x%08X, and then %s\n",
                             failed ? round : -1, status, wrong.c_str());
                return 1;
            }
        }
        if (!failed) {
            if (status != 0) {
                std::fprintf(stderr, "with no allocation failing the call answers 0x%08X\n", status);
                return 1;
            }
            break;
        }
        if (status == 0)
            continue;  // the layer got past the failed allocation itself
        if (status != c.memory || logged != std::vector<std::string>{line}) {
            std::fprintf(stderr, "allocation %d failing: 0x%08X, %zu log lines, the first '%s'\n", round, status,
                         logged.size(), logged.empty() ? "" : logged.front().c_str());
            return 1;
        }
        ++answered;
    }
    if (answered == 0) {
        std::fprintf(stderr, "no failed allocation reached the end of the call\n");
        return 1;
    }
    return 0;
}

class EntryGuardTest : public TempRootTest { };

TEST_F(EntryGuardTest, AFailedAllocationAnswersTheMemoryCodeAndTheNextCallWorks)
{
    for (const Case& c : kCases) {
        SCOPED_TRACE(std::string(c.function) + ", row " + std::to_string(&c - kCases));
        EXPECT_EXIT(std::_Exit(FailEachAllocation(c)), testing::ExitedWithCode(0), "");
    }
}

// The layer's C++ functions keep C++'s way: a failed allocation in an entry
// point they call reaches their caller as the exception, never as an empty
// result.
TEST(EntryGuard, TheLayersCxxFunctionsPassTheExceptionOn)
{
    struct Helper {
        const char* name;
        std::function<bool()> convert;  // true when it gave the whole text
    };
    const std::string narrow = "Příliš žluťoučký kůň";
    const std::wstring wide = L"Příliš žluťoučký kůň";
    const Helper helpers[] = {
        {"Utf8ToWide", [&] { return Utf8ToWide(narrow) == wide; }},
        {"WideToUtf8", [&] { return WideToUtf8(wide) == narrow; }},
    };
    for (const Helper& h : helpers) {
        SCOPED_TRACE(h.name);
        for (int round = 0;; ++round) {
            bool whole = false, threw = false;
            failing_new::FailAfter(round);
            try {
                whole = h.convert();
            } catch (const std::bad_alloc&) {
                threw = true;
            }
            const bool failed = failing_new::Disarm();
            if (!failed) {
                EXPECT_TRUE(whole);
                break;
            }
            ASSERT_TRUE(threw) << "allocation " << round;
        }
    }
}

// Exceptions other than a failed allocation answer each family's generic
// failure, in the family's shape.
TEST(EntryGuard, OtherExceptionsAnswerTheFamilysGenericFailure)
{
    struct Shape {
        const char* family;
        std::function<DWORD()> answer;  // called inside a handler
        DWORD status;
        DWORD lastError;  // what the family leaves in the last error (0: untouched)
    };
    const Shape shapes[] = {
        {"CryptoAPI", [] { return static_cast<DWORD>(guard::CryptoApiFailure("F")); }, FALSE, NTE_FAIL},
        {"crypt32", [] { return static_cast<DWORD>(guard::Crypt32Failure<HCERTSTORE>("F") != nullptr); }, 0,
         E_UNEXPECTED},
        {"CNG", [] { return static_cast<DWORD>(guard::CngFailure("F")); }, NTE_FAIL, 0},
        {"BCrypt", [] { return static_cast<DWORD>(guard::BCryptFailure("F")); }, STATUS_UNSUCCESSFUL, 0},
        {"SCard", [] { return static_cast<DWORD>(guard::SCardFailure("F")); }, SCARD_F_INTERNAL_ERROR,
         SCARD_F_INTERNAL_ERROR},
        {"card transport", [] { return guard::CardTransportFailure("F"); }, SCARD_F_INTERNAL_ERROR, 0},
        {"registry", [] { return static_cast<DWORD>(guard::RegistryFailure("F")); }, ERROR_GEN_FAILURE,
         ERROR_GEN_FAILURE},
        {"Win32", [] { return guard::Win32Failure<DWORD>("F", 0); }, 0, ERROR_GEN_FAILURE},
    };
    std::vector<std::string> lines;
    SetLayerLogSink([&](const std::string& line) { lines.push_back(line); });
    for (const Shape& s : shapes) {
        SCOPED_TRACE(s.family);
        SetLastError(0);
        DWORD status = 1;
        try {
            throw std::runtime_error("the reason");
        } catch (...) {
            status = s.answer();
        }
        EXPECT_EQ(status, s.status);
        EXPECT_EQ(GetLastError(), s.lastError);
        char code[16];
        std::snprintf(code, sizeof code, "0x%08X", static_cast<unsigned>(s.lastError ? s.lastError : s.status));
        ASSERT_FALSE(lines.empty());
        EXPECT_EQ(lines.back(), std::string("F ended on an exception (the reason); it answers ") + code);
    }
    SetLayerLogSink(nullptr);
}

}  // namespace
