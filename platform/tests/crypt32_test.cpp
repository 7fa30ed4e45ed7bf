/*
 * Tests a CryptoAPI-style certificate layer whose contexts also expose OpenSSL X509 objects. It
 * covers certificate contexts, persistent user and machine system stores, PKCS#7 and base64 input,
 * structure decoding and encoding, signature checks, OID lookups, and the DER header reader and
 * writer beneath them. One process-wide set of OpenSSL-made certificates from Fixtures feeds most
 * tests; Make turns it into contexts and OpenSystem opens stores for it. Store tests run under
 * Crypt32Test, whose teardown clears the root-store confirmation callback. Some tests run the
 * openssl command through RunTool, or fork a child to show that one process sees what another
 * wrote to a store.
 */
#include "platform/win_crypt32.h"

#include <gtest/gtest.h>

#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include "platform/win_crypt32_der.h"
#include "platform/win_crypt32_x509.h"
#include "platform/win_error.h"
#include "platform/tests/temp_root_test.h"
#include "testkit/DerHeaders.h"

// The process environment, passed unchanged to posix_spawnp so the spawned tool finds the same
// PATH and settings.
extern char** environ;

namespace {

using namespace win;
using namespace JexTestKit;

using Bytes = std::vector<BYTE>;

EVP_PKEY* NewKey()
{
    // A fresh 2048-bit RSA key owned by the caller; the Pki fixture keeps its keys for the life of
    // the process and never frees them.
    return EVP_RSA_gen(2048);
}

// A certificate with the given names, signed by signer.
X509* MakeCert(const char* subjectCn, const char* issuerCn, EVP_PKEY* key, EVP_PKEY* signer, long serial)
{
    // Return codes of the OpenSSL calls below go unchecked; a failure shows up later as a context
    // that cannot be created or a signature that does not verify.
    X509* x = X509_new();
    // The version field is zero-based, so 2 makes a v3 certificate; the context test expects
    // dwVersion 2 for the same reason.
    X509_set_version(x, 2);
    ASN1_INTEGER_set(X509_get_serialNumber(x), serial);
    X509_NAME_add_entry_by_txt(X509_get_subject_name(x), "CN", MBSTRING_UTF8,
                               reinterpret_cast<const unsigned char*>(subjectCn), -1, -1, 0);
    X509_NAME_add_entry_by_txt(X509_get_issuer_name(x), "CN", MBSTRING_UTF8,
                               reinterpret_cast<const unsigned char*>(issuerCn), -1, -1, 0);
    // notBefore is one minute in the past and notAfter one day ahead, so time-validity checks
    // pass; the context test reads NotAfter back against now plus 86400 seconds.
    X509_gmtime_adj(X509_getm_notBefore(x), -60);
    X509_gmtime_adj(X509_getm_notAfter(x), 86400);
    X509_set_pubkey(x, key);
    X509V3_CTX ctx;
    // The certificate serves as both subject and issuer context; only the basicConstraints value
    // text is needed, and it reads no issuer data.
    X509V3_set_ctx(&ctx, x, x, nullptr, nullptr, 0);
    // Every fixture certificate, the leaf included, gets this one critical extension, which is why
    // the context and decode tests expect exactly one extension.
    X509_EXTENSION* ext = X509V3_EXT_nconf(nullptr, &ctx, "basicConstraints", "critical,CA:TRUE");
    X509_add_ext(x, ext, -1);
    X509_EXTENSION_free(ext);
    X509_sign(x, signer, EVP_sha256());
    return x;
}

Bytes Der(X509* x)
{
    unsigned char* der = nullptr;
    // With a null output pointer, i2d_X509 allocates the buffer itself; it is released with
    // OPENSSL_free once copied into the vector.
    const int n = i2d_X509(x, &der);
    Bytes out(der, der + n);
    OPENSSL_free(der);
    return out;
}

int RunTool(const std::vector<std::string>& args)
{
    std::vector<char*> argv;
    // posix_spawnp wants mutable char pointers, so the strings are copied and their data() used;
    // the copies must outlive the spawn and the wait.
    std::vector<std::string> copies(args);
    for (auto& a : copies)
        argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_t pid = 0;
    // argv[0] is searched on PATH; if the spawn fails the caller sees -1, and no child needs
    // waiting for.
    if (posix_spawnp(&pid, argv[0], nullptr, nullptr, argv.data(), environ) != 0)
        return -1;
    int status = 0;
    waitpid(pid, &status, 0);
    // A normal exit yields its exit code; death by a signal maps to -1, so a test asserting 0
    // fails in both cases.
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Fixtures made once: a self-signed root, a leaf under it, a certificate
// with the root's names but another key's signature.
struct Pki {
    // Members are built in declaration order, so both keys exist before any certificate that uses
    // them.
    EVP_PKEY* rootKey = NewKey();
    EVP_PKEY* leafKey = NewKey();
    X509* root = MakeCert("Test Root", "Test Root", rootKey, rootKey, 1);
    X509* leaf = MakeCert("Test Leaf", "Test Root", leafKey, rootKey, 2);
    // It has the root's names and public key but is signed with the leaf key, so it claims to be
    // self-signed and its signature fails under its own key. Serials 1, 2 and 3 keep the three DER
    // encodings distinct.
    X509* forged = MakeCert("Test Root", "Test Root", rootKey, leafKey, 3);
    Bytes rootDer = Der(root);
    Bytes leafDer = Der(leaf);
    Bytes forgedDer = Der(forged);
};

const Pki& Fixtures()
{
    // Built on first call and never deleted, so every test, and any forked child, shares the same
    // keys and DER bytes until the process exits.
    static const Pki* pki = new Pki();
    return *pki;
}

struct ContextFree {
    // Deleter for ContextPtr, so a context made by Make is freed when the pointer goes out of
    // scope.
    void operator()(const CERT_CONTEXT* c) const { CertFreeCertificateContext(c); }
};
using ContextPtr = std::unique_ptr<const CERT_CONTEXT, ContextFree>;

ContextPtr Make(const Bytes& der)
{
    // A failed decode yields an empty ContextPtr, which tests check with ASSERT_NE against
    // nullptr.
    return ContextPtr(CertCreateCertificateContext(X509_ASN_ENCODING | PKCS_7_ASN_ENCODING, der.data(),
                                                   static_cast<DWORD>(der.size())));
}

HCERTSTORE OpenSystem(const wchar_t* name, DWORD flags = 0)
{
    // Always the current-user location; callers add flags such as open-existing or read-only.
    return CertOpenStore(CERT_STORE_PROV_SYSTEM_W, 0, 0, CERT_SYSTEM_STORE_CURRENT_USER | flags, name);
}

std::vector<Bytes> Enumerate(HCERTSTORE store)
{
    std::vector<Bytes> out;
    PCCERT_CONTEXT c = nullptr;
    // Each call gets the previous context back, and the enumerator releases it, so only the copied
    // bytes outlive the loop; the order of out is the store's order.
    while ((c = CertEnumCertificatesInStore(store, c)) != nullptr)
        out.emplace_back(c->pbCertEncoded, c->pbCertEncoded + c->cbCertEncoded);
    // Running off the end must leave CRYPT_E_NOT_FOUND as the last error, not some other failure.
    EXPECT_EQ(GetLastError(), CRYPT_E_NOT_FOUND);
    return out;
}

void SetProvInfo(PCCERT_CONTEXT c, const wchar_t* container, const wchar_t* provider, DWORD type)
{
    // The strings are only pointed to; the test expects the store to copy the property, since the
    // literals are all that back it.
    CRYPT_KEY_PROV_INFO info{};
    info.pwszContainerName = const_cast<wchar_t*>(container);
    info.pwszProvName = const_cast<wchar_t*>(provider);
    info.dwProvType = type;
    info.dwKeySpec = 2;
    // ASSERT_TRUE in a void helper returns from the helper only; the calling test carries on but
    // is already marked failed.
    ASSERT_TRUE(CertSetCertificateContextProperty(c, CERT_KEY_PROV_INFO_PROP_ID, 0, &info));
}

// Container name, or "<none>" when the property is absent.
std::wstring ProvContainer(PCCERT_CONTEXT c, DWORD* type = nullptr)
{
    DWORD size = 0;
    if (!CertGetCertificateContextProperty(c, CERT_KEY_PROV_INFO_PROP_ID, nullptr, &size)) {
        EXPECT_EQ(GetLastError(), CRYPT_E_NOT_FOUND);
        return L"<none>";
    }
    // max_align_t elements give storage aligned for the structure cast below; dividing and adding
    // one rounds up, so a 10-byte result on a 16-byte alignment still gets one element.
    std::vector<std::max_align_t> buffer(size / sizeof(std::max_align_t) + 1);
    EXPECT_TRUE(CertGetCertificateContextProperty(c, CERT_KEY_PROV_INFO_PROP_ID, buffer.data(), &size));
    const auto* info = reinterpret_cast<const CRYPT_KEY_PROV_INFO*>(buffer.data());
    if (type)
        *type = info->dwProvType;
    // The name is copied into the returned wstring before the buffer it points into is destroyed.
    return info->pwszContainerName;
}

class Crypt32Test : public platform_test::TempRootTest {
protected:
    void TearDown() override
    {
        // The confirmation callback is process-wide; clearing it keeps one test's answer from
        // reaching later tests that add to the root store.
        SetRootStoreConfirmation(nullptr);
        TempRootTest::TearDown();
    }
};

// Checks that a context built from DER exposes the exact bytes and a CERT_INFO matching what
// OpenSSL put into the leaf certificate.
TEST_F(Crypt32Test, ContextsExposeBytesAndCertInfo)
{
    const Pki& pki = Fixtures();
    ContextPtr leaf = Make(pki.leafDer);
    ASSERT_NE(leaf, nullptr);
    EXPECT_EQ(Bytes(leaf->pbCertEncoded, leaf->pbCertEncoded + leaf->cbCertEncoded), pki.leafDer);
    const CERT_INFO* info = leaf->pCertInfo;
    EXPECT_EQ(info->dwVersion, 2u);
    // Serial 2 fits in one content byte, so the blob is one byte long.
    ASSERT_EQ(info->SerialNumber.cbData, 1u);
    EXPECT_EQ(info->SerialNumber.pbData[0], 2);
    EXPECT_STREQ(info->SignatureAlgorithm.pszObjId, "1.2.840.113549.1.1.11");
    EXPECT_STREQ(info->SubjectPublicKeyInfo.Algorithm.pszObjId, "1.2.840.113549.1.1.1");
    EXPECT_EQ(info->SubjectPublicKeyInfo.Algorithm.Parameters.cbData, 2u);  // NULL
    EXPECT_EQ(info->cExtension, 1u);
    EXPECT_STREQ(info->rgExtension[0].pszObjId, "2.5.29.19");
    EXPECT_TRUE(info->rgExtension[0].fCritical);
    unsigned char* der = nullptr;
    const int n = i2d_X509_NAME(X509_get_subject_name(pki.leaf), &der);
    // The context's subject blob must equal OpenSSL's own DER of the subject name, byte for byte.
    EXPECT_EQ(Bytes(info->Subject.pbData, info->Subject.pbData + info->Subject.cbData), Bytes(der, der + n));
    OPENSSL_free(der);
    // FILETIME: 100 ns steps since 1601.
    const std::uint64_t ticks =
        (static_cast<std::uint64_t>(info->NotAfter.dwHighDateTime) << 32) | info->NotAfter.dwLowDateTime;
    // Dividing by ten million gives seconds since 1601; subtracting 11644473600, the seconds from
    // 1601 to 1970, gives Unix time. The 120-second tolerance absorbs the time between signing and
    // this check.
    const std::int64_t notAfter = static_cast<std::int64_t>(ticks / 10000000ULL) - 11644473600LL;
    EXPECT_NEAR(static_cast<double>(notAfter), static_cast<double>(time(nullptr) + 86400), 120.0);

    PCCERT_CONTEXT dup = CertDuplicateCertificateContext(leaf.get());
    // Duplicating hands back the same pointer with one more reference, so freeing dup leaves leaf
    // valid.
    EXPECT_EQ(dup, leaf.get());
    CertFreeCertificateContext(dup);

    const BYTE junk[] = {0x30, 0x03, 0x02, 0x01, 0x01};
    // A short, well-formed element that is not a certificate must be refused with a bad-tag error
    // rather than accepted.
    EXPECT_EQ(CertCreateCertificateContext(X509_ASN_ENCODING, junk, sizeof junk), nullptr);
    EXPECT_EQ(GetLastError(), CRYPT_E_ASN1_BADTAG);
}

// Checks system-store naming rules, insertion order, duplicate refusal, persistence across
// processes, read-only handles, and the files left on disk.
TEST_F(Crypt32Test, StoresPersistCertificatesAndPropertiesInOrder)
{
    const Pki& pki = Fixtures();
    // Nothing has been written yet, so opening MY with the open-existing flag fails with
    // ERROR_FILE_NOT_FOUND.
    EXPECT_EQ(OpenSystem(L"MY", CERT_STORE_OPEN_EXISTING_FLAG), nullptr);
    EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);
    // A name with a path component is refused, as is a call that gives no store location.
    EXPECT_EQ(OpenSystem(L"../MY"), nullptr);
    EXPECT_EQ(CertOpenStore(CERT_STORE_PROV_SYSTEM_W, 0, 0, 0, L"MY"), nullptr);  // no location

    // Lowercase "my" creates the store that later opens as "MY", so store names are matched
    // without case.
    HCERTSTORE my = OpenSystem(L"my");
    ASSERT_NE(my, nullptr);
    ContextPtr leaf = Make(pki.leafDer);
    SetProvInfo(leaf.get(), L"\\\\.\\Reader 0\\container-1", L"Microsoft Software Key Storage Provider", 0);
    PCCERT_CONTEXT inStore = nullptr;
    // Properties set on the context before adding travel into the store; the returned copy belongs
    // to my and has its own reference, freed below.
    ASSERT_TRUE(CertAddCertificateContextToStore(my, leaf.get(), CERT_STORE_ADD_NEW, &inStore));
    EXPECT_EQ(inStore->hCertStore, my);
    EXPECT_EQ(ProvContainer(inStore), L"\\\\.\\Reader 0\\container-1");
    CertFreeCertificateContext(inStore);
    ContextPtr rootCert = Make(pki.rootDer);
    ASSERT_TRUE(CertAddCertificateContextToStore(my, rootCert.get(), CERT_STORE_ADD_NEW, nullptr));
    // CERT_STORE_ADD_NEW refuses a certificate already present and reports CRYPT_E_EXISTS.
    EXPECT_FALSE(CertAddCertificateContextToStore(my, leaf.get(), CERT_STORE_ADD_NEW, nullptr));
    EXPECT_EQ(GetLastError(), CRYPT_E_EXISTS);
    // The duplicate handle keeps the store usable after my is closed; enumeration gives leaf then
    // root, the order they were added.
    HCERTSTORE again = CertDuplicateStore(my);
    CertCloseStore(my, 0);
    EXPECT_EQ(Enumerate(again), (std::vector<Bytes>{pki.leafDer, pki.rootDer}));
    CertCloseStore(again, 0);

    // Another process sees the store and adds to it.
    const pid_t child = fork();
    if (child == 0) {
        // The child opens the store fresh from disk, sees the two certificates written by the
        // parent, and adds the forged one, whose bytes differ from root's, so it becomes a third
        // entry.
        HCERTSTORE s = OpenSystem(L"MY", CERT_STORE_OPEN_EXISTING_FLAG);
        bool ok = s && Enumerate(s).size() == 2;
        ContextPtr c = Make(pki.forgedDer);
        ok = ok && CertAddCertificateContextToStore(s, c.get(), CERT_STORE_ADD_REPLACE_EXISTING, nullptr);
        CertCloseStore(s, 0);
        // _exit skips the test framework's and the library's exit handlers in the child; only the
        // exit code reports the outcome.
        _exit(ok ? 0 : 1);
    }
    int status = 0;
    waitpid(child, &status, 0);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);

    // Opening without open-existing is fine here, as the store now exists; the read-only flag
    // governs what follows.
    HCERTSTORE readOnly = OpenSystem(L"MY", CERT_STORE_READONLY_FLAG);
    ASSERT_NE(readOnly, nullptr);
    PCCERT_CONTEXT first = CertEnumCertificatesInStore(readOnly, nullptr);
    ASSERT_NE(first, nullptr);
    DWORD type = 99;
    // The provider info written before the fork, container name and type 0, has persisted; type
    // starts at 99 so a missing write would show.
    EXPECT_EQ(ProvContainer(first, &type), L"\\\\.\\Reader 0\\container-1");
    EXPECT_EQ(type, 0u);
    // On a read-only handle, both changing a property and adding a certificate fail with
    // E_ACCESSDENIED.
    EXPECT_FALSE(CertSetCertificateContextProperty(first, CERT_KEY_PROV_INFO_PROP_ID, 0, nullptr));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(E_ACCESSDENIED));
    EXPECT_FALSE(CertAddCertificateContextToStore(readOnly, leaf.get(), CERT_STORE_ADD_REPLACE_EXISTING, nullptr));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(E_ACCESSDENIED));
    CertFreeCertificateContext(first);
    // The child's addition is visible and comes last in store order.
    EXPECT_EQ(Enumerate(readOnly), (std::vector<Bytes>{pki.leafDer, pki.rootDer, pki.forgedDer}));
    CertCloseStore(readOnly, 0);

    // Every file is complete: no temporary names left behind (the lock file
    // is where writers queue).
    for (const auto& entry : std::filesystem::directory_iterator(root() / "certstores" / "MY"))
        EXPECT_TRUE(entry.path().extension() == ".cer" || entry.path().extension() == ".prop" ||
                    entry.path().filename() == "index" || entry.path().filename() == "lock")
            << entry.path();
}

// A store decodes a certificate when it hands it out and drops the decode
// once nobody holds it: every context anybody is given, by a walk, a search
// or an add, carries its CERT_INFO and certificate for as long as it is held.
TEST_F(Crypt32Test, StoreContextsAreDecodedWhileHeld)
{
    // The tests before this leave MY empty when this one starts, since the three ADD_NEW calls
    // below must all succeed.
    const Pki& pki = Fixtures();
    const std::vector<Bytes> all{pki.leafDer, pki.rootDer, pki.forgedDer};
    HCERTSTORE filling = OpenSystem(L"MY");
    ASSERT_NE(filling, nullptr);
    for (const Bytes& der : all) {
        ContextPtr c = Make(der);
        ASSERT_TRUE(CertAddCertificateContextToStore(filling, c.get(), CERT_STORE_ADD_NEW, nullptr));
    }
    CertCloseStore(filling, 0);

    // True only if the context has a CERT_INFO and the given bytes, its X509 re-encodes to those
    // bytes, and its subject blob equals that X509's subject encoding.
    const auto decodedAs = [](PCCERT_CONTEXT c, const Bytes& der) {
        if (!c || !c->pCertInfo || Bytes(c->pbCertEncoded, c->pbCertEncoded + c->cbCertEncoded) != der)
            return false;
        X509* x = CertContextGet0X509(c);
        unsigned char* raw = nullptr;
        const int n = x ? i2d_X509(x, &raw) : 0;
        const bool same = n > 0 && Bytes(raw, raw + n) == der;
        OPENSSL_free(raw);
        unsigned char* subject = nullptr;
        const int m = i2d_X509_NAME(X509_get_subject_name(x), &subject);
        const bool named = m > 0 && c->pCertInfo->Subject.cbData == static_cast<DWORD>(m) &&
                           std::memcmp(c->pCertInfo->Subject.pbData, subject, static_cast<std::size_t>(m)) == 0;
        OPENSSL_free(subject);
        return same && named;
    };
    HCERTSTORE store = OpenSystem(L"MY", CERT_STORE_OPEN_EXISTING_FLAG);
    ASSERT_NE(store, nullptr);
    // Walked twice, the second one kept from the first walk: the others are
    // let go as the walk moves on, and handed out whole again.
    PCCERT_CONTEXT kept = nullptr;
    // Index 1 is the root in store order; the first walk keeps a duplicate of it, and the second
    // walk must hand back that same held pointer.
    for (int walk = 0; walk < 2; ++walk) {
        SCOPED_TRACE(walk);
        std::size_t at = 0;
        PCCERT_CONTEXT c = nullptr;
        // Each step releases the previous context, so entries not held are dropped between walks
        // and must come back fully decoded.
        while ((c = CertEnumCertificatesInStore(store, c)) != nullptr) {
            ASSERT_LT(at, all.size());
            EXPECT_TRUE(decodedAs(c, all[at]));
            if (at == 1 && !kept) {
                kept = CertDuplicateCertificateContext(c);
            } else if (at == 1) {
                EXPECT_EQ(c, kept);
            }
            ++at;
        }
        EXPECT_EQ(at, all.size());
        EXPECT_TRUE(decodedAs(kept, pki.rootDer));
    }
    // CERT_FIND_ANY with no previous context returns the first entry in store order, the leaf.
    PCCERT_CONTEXT found = CertFindCertificateInStore(store, X509_ASN_ENCODING, 0, CERT_FIND_ANY, nullptr, nullptr);
    EXPECT_TRUE(decodedAs(found, pki.leafDer));
    CertFreeCertificateContext(found);
    HCERTSTORE writable = OpenSystem(L"MY", CERT_STORE_OPEN_EXISTING_FLAG);
    ASSERT_NE(writable, nullptr);
    PCCERT_CONTEXT existing = nullptr;
    ContextPtr forged = Make(pki.forgedDer);
    // With CERT_STORE_ADD_USE_EXISTING on a second handle, the stored copy is returned, not the
    // caller's context, and it is decoded like any other handed-out context.
    EXPECT_TRUE(CertAddCertificateContextToStore(writable, forged.get(), CERT_STORE_ADD_USE_EXISTING, &existing));
    EXPECT_NE(existing, forged.get());
    EXPECT_TRUE(decodedAs(existing, pki.forgedDer));
    CertFreeCertificateContext(existing);
    CertCloseStore(writable, 0);
    // Outlives its store.
    CertCloseStore(store, 0);
    EXPECT_TRUE(decodedAs(kept, pki.rootDer));
    // Once its store is closed the held context keeps its data, and its store handle reads as
    // null.
    EXPECT_EQ(kept->hCertStore, nullptr);
    CertFreeCertificateContext(kept);
}

// Checks how replace dispositions treat properties, that use-existing returns the stored context,
// and that a delete persists.
TEST_F(Crypt32Test, ReplaceDispositionsAndDelete)
{
    const Pki& pki = Fixtures();
    HCERTSTORE store = OpenSystem(L"REQUEST");
    ContextPtr withInfo = Make(pki.leafDer);
    SetProvInfo(withInfo.get(), L"old", L"Prov", 1);
    const wchar_t friendly[] = L"Friendly";
    // The blob size covers the wide terminator, nine wide characters in all; the size read back
    // later must match it.
    CRYPT_DATA_BLOB blob{sizeof friendly, reinterpret_cast<BYTE*>(const_cast<wchar_t*>(friendly))};
    ASSERT_TRUE(CertSetCertificateContextProperty(withInfo.get(), CERT_FRIENDLY_NAME_PROP_ID, 0, &blob));
    ASSERT_TRUE(CertAddCertificateContextToStore(store, withInfo.get(), CERT_STORE_ADD_NEW, nullptr));

    ContextPtr bare = Make(pki.leafDer);
    SetProvInfo(bare.get(), L"new", L"Prov", 24);
    // A null value removes the property, so bare has provider info but no friendly name.
    CertSetCertificateContextProperty(bare.get(), CERT_FRIENDLY_NAME_PROP_ID, 0, nullptr);
    PCCERT_CONTEXT kept = nullptr;
    ASSERT_TRUE(
        CertAddCertificateContextToStore(store, bare.get(), CERT_STORE_ADD_REPLACE_EXISTING_INHERIT_PROPERTIES, &kept));
    EXPECT_EQ(ProvContainer(kept), L"new");  // the new context's own properties win
    DWORD size = 0;
    EXPECT_TRUE(CertGetCertificateContextProperty(kept, CERT_FRIENDLY_NAME_PROP_ID, nullptr, &size));
    EXPECT_EQ(size, sizeof friendly);
    CertFreeCertificateContext(kept);

    ContextPtr plain = Make(pki.leafDer);
    PCCERT_CONTEXT replaced = nullptr;
    // A plain replace copies only plain's properties, and plain has none, so the provider info is
    // gone.
    ASSERT_TRUE(CertAddCertificateContextToStore(store, plain.get(), CERT_STORE_ADD_REPLACE_EXISTING, &replaced));
    EXPECT_EQ(ProvContainer(replaced), L"<none>");
    PCCERT_CONTEXT existing = nullptr;
    ASSERT_TRUE(CertAddCertificateContextToStore(store, withInfo.get(), CERT_STORE_ADD_USE_EXISTING, &existing));
    // The use-existing add returns the very context the replace returned, so the store keeps one
    // context per certificate.
    EXPECT_EQ(existing, replaced);
    CertFreeCertificateContext(existing);
    // Deleting consumes replaced's reference, so it is not freed again here; the store is then
    // empty.
    ASSERT_TRUE(CertDeleteCertificateFromStore(replaced));
    EXPECT_TRUE(Enumerate(store).empty());
    CertCloseStore(store, 0);

    // Reopening from disk shows the delete was written, not only applied in memory.
    HCERTSTORE reopened = OpenSystem(L"REQUEST", CERT_STORE_OPEN_EXISTING_FLAG);
    EXPECT_TRUE(Enumerate(reopened).empty());
    CertCloseStore(reopened, 0);
}

// Checks that adding to Root goes through the confirmation callback, and that without a callback
// or with a refusal nothing is added.
TEST_F(Crypt32Test, RootAdditionsNeedTheUsersConsent)
{
    const Pki& pki = Fixtures();
    HCERTSTORE root = OpenSystem(L"Root");
    ContextPtr cert = Make(pki.rootDer);
    // With no callback set, the add is refused with ERROR_CANCELLED.
    EXPECT_FALSE(CertAddCertificateContextToStore(root, cert.get(), CERT_STORE_ADD_REPLACE_EXISTING, nullptr));
    EXPECT_EQ(GetLastError(), ERROR_CANCELLED);

    std::vector<std::string> asked;
    bool answer = false;
    SetRootStoreConfirmation([&](PCCERT_CONTEXT c) {
        // Records the subject name bytes of each certificate offered, so the count shows how often
        // consent was sought.
        asked.push_back(
            std::string(reinterpret_cast<const char*>(c->pCertInfo->Subject.pbData), c->pCertInfo->Subject.cbData));
        return answer;
    });
    // The callback returns false: the add is cancelled, the store stays empty, and one question
    // has been recorded.
    EXPECT_FALSE(CertAddCertificateContextToStore(root, cert.get(), CERT_STORE_ADD_REPLACE_EXISTING, nullptr));
    EXPECT_EQ(GetLastError(), ERROR_CANCELLED);
    EXPECT_TRUE(Enumerate(root).empty());
    answer = true;
    // The callback now agrees, so the add succeeds and the question count reaches two.
    EXPECT_TRUE(CertAddCertificateContextToStore(root, cert.get(), CERT_STORE_ADD_REPLACE_EXISTING, nullptr));
    EXPECT_EQ(asked.size(), 2u);
    // Already trusted: replacing it asks nothing.
    EXPECT_TRUE(CertAddCertificateContextToStore(root, cert.get(), CERT_STORE_ADD_REPLACE_EXISTING, nullptr));
    EXPECT_EQ(asked.size(), 2u);
    EXPECT_EQ(Enumerate(root).size(), 1u);
    CertCloseStore(root, 0);
}

TEST_F(Crypt32Test, MessageCertificatesFromPkcs7)
{
    const Pki& pki = Fixtures();
    // Scratch comes from the TempRootTest base and gives a directory for the files this test
    // writes.
    const auto dir = Scratch("p7");
    {
        FILE* f = fopen((dir / "certs.pem").c_str(), "w");
        PEM_write_X509(f, pki.leaf);
        PEM_write_X509(f, pki.root);
        fclose(f);
    }
    // Leaf then root, written as PEM, are packed by the openssl tool into a certificate-only
    // PKCS#7 structure in DER.
    ASSERT_EQ(RunTool({"openssl", "crl2pkcs7", "-nocrl", "-certfile", (dir / "certs.pem").string(), "-outform", "DER",
                       "-out", (dir / "certs.p7b").string()}),
              0);
    std::ifstream in(dir / "certs.p7b", std::ios::binary);
    const Bytes p7((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    HCERTSTORE store = CryptGetMessageCertificates(X509_ASN_ENCODING | PKCS_7_ASN_ENCODING, 0, 0, p7.data(),
                                                   static_cast<DWORD>(p7.size()));
    ASSERT_NE(store, nullptr);
    // The message's store lists the certificates in the order they were packed.
    EXPECT_EQ(Enumerate(store), (std::vector<Bytes>{pki.leafDer, pki.rootDer}));
    CertCloseStore(store, 0);
    // Ten bytes of a certificate with no encoding type give no store.
    EXPECT_EQ(CryptGetMessageCertificates(0, 0, 0, pki.leafDer.data(), 10), nullptr);
}

TEST_F(Crypt32Test, Base64WithHeader)
{
    const Pki& pki = Fixtures();
    BIO* mem = BIO_new(BIO_s_mem());
    PEM_write_bio_X509(mem, pki.leaf);
    char* data = nullptr;
    const long n = BIO_get_mem_data(mem, &data);
    // The 13 characters of "leading text\n" come before the PEM header and must be skipped over.
    const std::string pem = "leading text\n" + std::string(data, static_cast<std::size_t>(n));
    BIO_free(mem);
    DWORD size = 0;
    // With a null output buffer, the call reports in size the decoded length, which equals the
    // leaf's DER length.
    ASSERT_TRUE(CryptStringToBinaryA(pem.c_str(), 0, CRYPT_STRING_BASE64HEADER, nullptr, &size, nullptr, nullptr));
    EXPECT_EQ(size, pki.leafDer.size());
    Bytes out(size - 1);
    // One byte short: the call fails with ERROR_MORE_DATA instead of writing a partial result.
    DWORD small = size - 1;
    EXPECT_FALSE(CryptStringToBinaryA(pem.c_str(), 0, CRYPT_STRING_BASE64HEADER, out.data(), &small, nullptr, nullptr));
    EXPECT_EQ(GetLastError(), ERROR_MORE_DATA);
    out.resize(size);
    DWORD skip = 0;
    ASSERT_TRUE(CryptStringToBinaryA(pem.c_str(), 0, CRYPT_STRING_BASE64HEADER, out.data(), &size, &skip, nullptr));
    EXPECT_EQ(out, pki.leafDer);
    // skip reports where the header begins: the 13 characters of leading text.
    EXPECT_EQ(skip, 13u);
    // Text with no PEM header is refused.
    EXPECT_FALSE(CryptStringToBinaryA("no pem", 0, CRYPT_STRING_BASE64HEADER, nullptr, &size, nullptr, nullptr));
}

TEST_F(Crypt32Test, DecodeToBeSignedPointsIntoTheBuffer)
{
    const Pki& pki = Fixtures();
    unsigned char* tbs = nullptr;
    // i2d_re_X509_tbs re-encodes the leaf's to-be-signed part into a newly allocated buffer.
    const int n = i2d_re_X509_tbs(pki.leaf, &tbs);
    DWORD size = 0;
    ASSERT_TRUE(
        CryptDecodeObject(X509_ASN_ENCODING, X509_CERT_TO_BE_SIGNED, tbs, static_cast<DWORD>(n), 0, nullptr, &size));
    std::vector<std::max_align_t> buffer(size / sizeof(std::max_align_t) + 1);
    ASSERT_TRUE(CryptDecodeObject(X509_ASN_ENCODING, X509_CERT_TO_BE_SIGNED, tbs, static_cast<DWORD>(n), 0,
                                  buffer.data(), &size));
    // The input is freed before the result is read, so the checks below show the decoded structure
    // does not point into the input.
    OPENSSL_free(tbs);
    const auto* info = reinterpret_cast<const CERT_INFO*>(buffer.data());
    const BYTE* begin = reinterpret_cast<const BYTE*>(buffer.data());
    // The subject blob lies inside the output buffer, which therefore holds everything the
    // structure refers to.
    EXPECT_GE(info->Subject.pbData, begin);
    EXPECT_LT(info->Subject.pbData, begin + size);
    ContextPtr leaf = Make(pki.leafDer);
    EXPECT_TRUE(CertCompareCertificateName(X509_ASN_ENCODING, &info->Subject, &leaf->pCertInfo->Subject));
    EXPECT_TRUE(CertCompareCertificateName(X509_ASN_ENCODING, &info->Issuer, &leaf->pCertInfo->Issuer));
    EXPECT_EQ(info->cExtension, 1u);
    // Structure types are passed as small integers cast to pointers; type 7 is not among those
    // this decoder handles, so it reports ERROR_NOT_SUPPORTED.
    EXPECT_FALSE(CryptDecodeObject(X509_ASN_ENCODING, reinterpret_cast<LPCSTR>(static_cast<std::uintptr_t>(7)),
                                   pki.leafDer.data(), static_cast<DWORD>(pki.leafDer.size()), 0, nullptr, &size));
    EXPECT_EQ(GetLastError(), ERROR_NOT_SUPPORTED);
}

// Whether the decoder takes the bytes, and the to-be-signed part or the
// request's attribute values it then gives.
struct Decoded {
    bool ok = false;
    std::vector<Bytes> parts;
};

// Size query then decode; a refusal must be a bad-tag error. X509_CERT yields its to-be-signed
// blob, and any other type is read as a request with every attribute value flattened in order.
Decoded DecodeParts(LPCSTR type, const Bytes& in)
{
    Decoded out;
    DWORD size = 0;
    if (!CryptDecodeObject(X509_ASN_ENCODING, type, in.data(), static_cast<DWORD>(in.size()), 0, nullptr, &size)) {
        EXPECT_EQ(GetLastError(), CRYPT_E_ASN1_BADTAG);
        return out;
    }
    std::vector<std::max_align_t> buffer(size / sizeof(std::max_align_t) + 1);
    EXPECT_TRUE(
        CryptDecodeObject(X509_ASN_ENCODING, type, in.data(), static_cast<DWORD>(in.size()), 0, buffer.data(), &size));
    out.ok = true;
    // Predefined types are integer constants cast to pointers, so comparing the pointers compares
    // the type ids.
    if (type == X509_CERT) {
        const auto* info = reinterpret_cast<const CERT_SIGNED_CONTENT_INFO*>(buffer.data());
        out.parts.emplace_back(info->ToBeSigned.pbData, info->ToBeSigned.pbData + info->ToBeSigned.cbData);
        return out;
    }
    const auto* info = reinterpret_cast<const CERT_REQUEST_INFO*>(buffer.data());
    for (DWORD i = 0; i < info->cAttribute; ++i) {
        for (DWORD j = 0; j < info->rgAttribute[i].cValue; ++j) {
            const CRYPT_ATTR_BLOB& v = info->rgAttribute[i].rgValue[j];
            out.parts.emplace_back(v.pbData, v.pbData + v.cbData);
        }
    }
    return out;
}

// Each element header is read in one way: one tag byte (a tag number past 30
// is refused), a definite length of up to four length octets in any form.
TEST(Crypt32Decode, ElementHeadersInEveryForm)
{
    // A minimal to-be-signed body, algorithm and signature, so only the header forms under test
    // decide acceptance.
    const Bytes tbsContent = {0x02, 0x01, 0x07};
    const Bytes alg = {0x30, 0x0D, 0x06, 0x09, 0x2A, 0x86, 0x48, 0x86, 0xF7, 0x0D, 0x01, 0x01, 0x0B, 0x05, 0x00};
    const Bytes sig = {0x03, 0x02, 0x00, 0xAB};
    const Bytes tbs = DerElement(0x30, tbsContent, DerHeader::Short);
    // Which header forms from the test kit the decoder must accept: short, one-octet long, a
    // leading zero and four octets pass; five octets, indefinite length, a high tag number and a
    // length past the end are refused.
    const struct {
        DerHeader form;
        bool taken;
    } forms[] = {
        {DerHeader::Short, true},    {DerHeader::Long1, true},    {DerHeader::LeadingZero, true},
        {DerHeader::Four, true},     {DerHeader::Five, false},    {DerHeader::Indefinite, false},
        {DerHeader::HighTag, false}, {DerHeader::PastEnd, false},
    };
    for (const auto& f : forms) {
        SCOPED_TRACE(DerHeaderName(f.form));
        // The whole, and the to-be-signed part inside it.
        const Decoded outer = DecodeParts(X509_CERT, DerElement(0x30, DerJoin({tbs, alg, sig}), f.form));
        EXPECT_EQ(outer.ok, f.taken);
        if (outer.ok) {
            EXPECT_EQ(outer.parts, std::vector<Bytes>{tbs});
        }
        // Now the form is on the to-be-signed header inside a short outer one; the part returned
        // must be that element with its header as written.
        const Bytes inner = DerElement(0x30, tbsContent, f.form);
        const Decoded part = DecodeParts(X509_CERT, DerElement(0x30, DerJoin({inner, alg, sig}), DerHeader::Short));
        EXPECT_EQ(part.ok, f.taken);
        if (part.ok) {
            EXPECT_EQ(part.parts, std::vector<Bytes>{inner});
        }
    }
    // Empty contents, a header cut short, a length past the whole.
    EXPECT_TRUE(DecodeParts(X509_CERT, DerElement(0x30, DerJoin({Bytes{0x30, 0x00}, alg, sig}), DerHeader::Short)).ok);
    // In order: a certificate with no contents, a lone tag, a length cut after one of two octets,
    // a length cut after two of four octets, and an inner length of 127 that runs past the outer
    // element.
    for (const Bytes& bad : {Bytes{0x30, 0x00}, Bytes{0x30}, Bytes{0x30, 0x82, 0x01}, Bytes{0x30, 0x84, 0x00, 0x00},
                             DerElement(0x30, DerJoin({Bytes{0x30, 0x7F}, tbsContent, alg, sig}), DerHeader::Short)})
        EXPECT_FALSE(DecodeParts(X509_CERT, bad).ok) << bad.size();

    // A request's attribute values may carry any tag: each is taken whole
    // in the same forms; a tag number past 30 is refused there too.
    const Bytes name = {0x30, 0x00};
    const Bytes spki =
        DerElement(0x30,
                   DerJoin({Bytes{0x30, 0x0B, 0x06, 0x09, 0x2A, 0x86, 0x48, 0x86, 0xF7, 0x0D, 0x01, 0x01, 0x01},
                            Bytes{0x03, 0x02, 0x00, 0x01}}),
                   DerHeader::Short);
    // Builds a request's to-be-signed part: version, empty name, key info, and a [0] holding one
    // attribute whose set contains the given values.
    const auto request = [&](const Bytes& values) {
        const Bytes attribute =
            DerElement(0x30, DerJoin({Bytes{0x06, 0x03, 0x2A, 0x03, 0x04}, DerElement(0x31, values, DerHeader::Short)}),
                       DerHeader::Short);
        return DerElement(0x30,
                          DerJoin({Bytes{0x02, 0x01, 0x00}, name, spki, DerElement(0xA0, attribute, DerHeader::Short)}),
                          DerHeader::Short);
    };
    for (const auto& f : forms) {
        // High tag numbers are covered by the hand-made cases after this loop.
        if (f.form == DerHeader::HighTag)
            continue;
        SCOPED_TRACE(DerHeaderName(f.form));
        // Tag 0x84 lacks the constructed bit, and an indefinite length needs a constructed
        // element, so this value keeps a short header there and only other carries the indefinite
        // form.
        const Bytes value = DerElement(0x84, {0x01, 0x02}, f.form == DerHeader::Indefinite ? DerHeader::Short : f.form);
        const Bytes other = DerElement(0xA5, DerElement(0x04, {}, DerHeader::Short), f.form);
        const Decoded decoded = DecodeParts(X509_CERT_REQUEST_TO_BE_SIGNED, request(DerJoin({value, other})));
        EXPECT_EQ(decoded.ok, f.taken);
        if (decoded.ok) {
            EXPECT_EQ(decoded.parts, (std::vector<Bytes>{value, other}));
        }
    }
    // A tag number past 30: read as one tag byte, the number would be taken
    // for the length.
    EXPECT_FALSE(DecodeParts(X509_CERT_REQUEST_TO_BE_SIGNED, request({0x9F, 0x1F, 0x01, 0xAA})).ok);
    EXPECT_FALSE(DecodeParts(X509_CERT_REQUEST_TO_BE_SIGNED, request({0xBF, 0x20, 0x03, 0x02, 0x01, 0x05})).ok);
    // Where that length happened to fit, two values were once taken as one.
    Bytes split = {0x9F, 0x1F, 0x1C};
    split.insert(split.end(), 28, 0xAA);
    split.insert(split.end(), {0x04, 0x00});
    EXPECT_FALSE(DecodeParts(X509_CERT_REQUEST_TO_BE_SIGNED, request(split)).ok);
}

// The reader's sets of rules against OpenSSL's own header reader: what
// OpenSSL reads (definite) is read alike; DER takes only the shortest form
// with one tag byte; the short headers add any length form up to four octets;
// ASN1_get_object's rules read indefinite headers as it does.
TEST(DerElement, ReadsHeadersAsOpenSslReadsThem)
{
    std::vector<Bytes> cases;
    // Four tags in different classes and both constructed forms, each in every header form with
    // empty, one-byte and 127-byte contents.
    for (BYTE tag : {BYTE{0x30}, BYTE{0x04}, BYTE{0xA0}, BYTE{0x9E}}) {
        for (const DerHeader form : kDerHeaders) {
            for (const Bytes& content : {Bytes{}, Bytes{0x05}, Bytes(127, 0x01)})
                cases.push_back(DerElement(tag, content, form));
        }
    }
    const std::vector<Bytes> hand = {
        {},
        {0x30},
        {0x30, 0x82, 0x01},
        {0x04, 0x81, 0x00},              // nothing after the length octets
        {0x04, 0x81, 0x00, 0xAA},        // an empty value, then more
        {0x04, 0x81, 0x01, 0xAA},        // a long form of a short length
        {0x04, 0x82, 0x00, 0x01, 0xAA},  // a leading zero
        {0x04, 0x86, 0x00, 0x00, 0x00, 0x00, 0x00, 0x01, 0xAA},
        {0x04, 0x89, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x01, 0xAA},  // nine octets, eight zeros
        {0x04, 0x88, 0x80, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0xAA},        // past LONG_MAX
        {0x04, 0x88, 0x7F, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xAA},        // past the end
        {0x04, 0xFF, 0x00},
        {0x1F, 0x1F, 0x01, 0xAA},                    // [31] universal
        {0x9F, 0x81, 0x00, 0x00},                    // a padded tag number
        {0xBF, 0x81, 0x80, 0x00, 0x00},              // [16384]
        {0x9F, 0x87, 0xFF, 0xFF, 0xFF, 0x7F, 0x00},  // the largest tag number
        {0x9F, 0x88, 0x80, 0x80, 0x80, 0x00, 0x00},  // past it
        {0x9F, 0x81},                                // cut in the tag
        {0x9F, 0x1F},                                // nothing after the tag
        {0x3F, 0x10, 0x80, 0x00, 0x00},              // indefinite, high tag
        {0x04, 0x80, 0x00, 0x00},                    // indefinite, primitive
        {0x04, 0x85, 0x00, 0x00, 0x00, 0x00, 0x01, 0xAA},
        {0x04, 0x85, 0x01, 0x00, 0x00, 0x00, 0x00},
    };
    // The generated cases and the hand-made edge cases go through the same comparisons.
    cases.insert(cases.end(), hand.begin(), hand.end());
    for (const Bytes& bytes : cases) {
        SCOPED_TRACE(testing::PrintToString(bytes));
        const BYTE* const begin = bytes.data();
        const BYTE* const end = begin + bytes.size();
        const unsigned char* p = begin;
        long length = 0;
        int tag = 0;
        int cls = 0;
        // ASN1_get_object sets 0x80 on error and 0x01 for an indefinite length; empty input is
        // marked as an error without calling it.
        const int rc = bytes.empty() ? 0x80 : ASN1_get_object(&p, &length, &tag, &cls, static_cast<long>(bytes.size()));
        // Clears whatever a failed read queued, so the error queue stays empty for later cases and
        // tests.
        ERR_clear_error();
        // The OpenSSL rule set must accept exactly what ASN1_get_object reads as a definite-length
        // element.
        const bool openssl = !(rc & 0x81);

        der::Element e;
        const BYTE* at = begin;
        const bool read = der::ReadElement(at, end, der::kOpenSslHeaders, e);
        ASSERT_EQ(read, openssl);
        if (read) {
            EXPECT_EQ(e.number, static_cast<unsigned long>(tag));
            EXPECT_EQ(e.tag & 0xC0, cls);
            EXPECT_EQ(e.Constructed(), (rc & V_ASN1_CONSTRUCTED) != 0);
            EXPECT_EQ(e.content, p);
            EXPECT_EQ(e.Length(), static_cast<std::size_t>(length));
            EXPECT_EQ(at, e.end);
            EXPECT_EQ(e.start, begin);
        } else {
            // On refusal the read position must not move.
            EXPECT_EQ(at, begin);
        }
        // DER: a one-byte tag and the shortest length form.
        const std::size_t header = read ? static_cast<std::size_t>(e.content - begin) : 0;
        // The shortest header is tag plus length byte, plus one octet per 256-fold step past 127:
        // length 127 gives 2, 128 gives 3, 256 gives 4, 65536 gives 5.
        const std::size_t shortest = 2 + (length < 0x80 ? 0 : length < 0x100 ? 1 : length < 0x10000 ? 2 : 3);
        at = begin;
        EXPECT_EQ(der::ReadElement(at, end, der::kDerHeaders, e),
                  read && (begin[0] & 0x1F) != 0x1F && header == shortest);
        // Short headers: a one-byte tag, up to four length octets in any form.
        at = begin;
        // The second byte is either a short length or a long form using at most four octets.
        const bool fourOrLess = bytes.size() > 1 && (bytes[1] < 0x80 || (bytes[1] & 0x7F) <= 4);
        const bool lowTag = !bytes.empty() && (begin[0] & 0x1F) != 0x1F;
        // OpenSSL alone wants an octet after the length octets.
        const bool quirk = bytes.size() > 2 && bytes[1] > 0x80 && bytes.size() == 2u + (bytes[1] & 0x7F) &&
                           std::all_of(bytes.begin() + 2, bytes.end(), [](BYTE b) { return b == 0; });
        EXPECT_EQ(der::ReadElement(at, end, der::kShortHeaders, e), (read || quirk) && lowTag && fourOrLess);
        // ASN1_get_object's own reading: an indefinite header too, as the
        // header of an element without contents.
        at = begin;
        // Without the error bit, including the indefinite case, which this rule set reads as a
        // header with no contents.
        const bool asn1 = !(rc & 0x80);
        ASSERT_EQ(der::ReadElement(at, end, der::kAsn1GetObjectHeaders, e), asn1);
        if (asn1) {
            EXPECT_EQ(e.number, static_cast<unsigned long>(tag));
            EXPECT_EQ(e.tag & 0xC0, cls);
            EXPECT_EQ(e.content, p);
            EXPECT_EQ(e.Length(), static_cast<std::size_t>(length));
            EXPECT_EQ(at, e.end);
        }
    }
}

// The header writer: the shortest length form at each boundary, appended
// after what the vector holds; what it writes up to the three-octet form is
// read back by the DER reader with the length written.
TEST(DerElement, WritesHeadersInTheShortestForm)
{
    struct Case {
        BYTE tag;
        std::size_t length;
        Bytes header;
    };
    const std::vector<Case> cases = {
        {0x04, 0, {0x04, 0x00}},
        {0x30, 1, {0x30, 0x01}},
        {0x30, 127, {0x30, 0x7F}},
        {0x30, 128, {0x30, 0x81, 0x80}},
        {0xA0, 255, {0xA0, 0x81, 0xFF}},
        {0x30, 256, {0x30, 0x82, 0x01, 0x00}},
        {0x04, 65535, {0x04, 0x82, 0xFF, 0xFF}},
        {0x30, 65536, {0x30, 0x83, 0x01, 0x00, 0x00}},
        {0x30, 0x01000000, {0x30, 0x84, 0x01, 0x00, 0x00, 0x00}},
        {0x30, 0xFFFFFFFF, {0x30, 0x84, 0xFF, 0xFF, 0xFF, 0xFF}},
        {0x30, SIZE_MAX,
         [] {
             // The widest case: a long form using every octet of size_t, all set, so 0x88 followed
             // by eight 0xFF bytes where size_t is eight bytes.
             Bytes b{0x30, static_cast<BYTE>(0x80 | sizeof(std::size_t))};
             b.insert(b.end(), sizeof(std::size_t), 0xFF);
             return b;
         }()},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.length);
        // The leading 0xEE shows the header is appended after existing bytes and does not
        // overwrite them.
        Bytes out{0xEE};
        der::AppendHeader(out, c.tag, c.length);
        Bytes expected{0xEE};
        expected.insert(expected.end(), c.header.begin(), c.header.end());
        EXPECT_EQ(out, expected);
        // Only lengths up to 65536 are read back, which keeps the padded element small; 65536
        // still exercises the three-octet form.
        if (c.length > 65536)
            continue;
        Bytes element(out.begin() + 1, out.end());
        // Contents of the written length are appended so the reader finds a complete element that
        // ends exactly at the buffer's end.
        element.resize(element.size() + c.length, 0x01);
        const BYTE* at = element.data();
        der::Element e;
        ASSERT_TRUE(der::ReadElement(at, element.data() + element.size(), der::kDerHeaders, e));
        EXPECT_EQ(e.tag, c.tag);
        EXPECT_EQ(e.Length(), c.length);
        EXPECT_EQ(at, element.data() + element.size());
    }
}

// Decode then encode with the size query and data call of both functions.
Bytes Decode(LPCSTR type, const Bytes& in, std::vector<std::max_align_t>& buffer)
{
    DWORD size = 0;
    EXPECT_TRUE(
        CryptDecodeObject(X509_ASN_ENCODING, type, in.data(), static_cast<DWORD>(in.size()), 0, nullptr, &size));
    // The caller's buffer keeps the decoded structure alive after return, because the caller reads
    // fields that point into it.
    buffer.assign(size / sizeof(std::max_align_t) + 1, std::max_align_t{});
    EXPECT_TRUE(
        CryptDecodeObject(X509_ASN_ENCODING, type, in.data(), static_cast<DWORD>(in.size()), 0, buffer.data(), &size));
    DWORD encodedSize = 0;
    // Size query and then the real encode, both from the decoded structure, so the result shows
    // whether a round trip is byte-exact.
    EXPECT_TRUE(CryptEncodeObject(X509_ASN_ENCODING, type, buffer.data(), nullptr, &encodedSize));
    Bytes out(encodedSize);
    EXPECT_TRUE(CryptEncodeObject(X509_ASN_ENCODING, type, buffer.data(), out.data(), &encodedSize));
    return out;
}

TEST_F(Crypt32Test, DecodeThenEncodeGivesTheSameBytes)
{
    const Pki& pki = Fixtures();
    const auto dir = Scratch("req");
    {
        FILE* f = fopen((dir / "key.pem").c_str(), "w");
        PEM_write_PrivateKey(f, pki.leafKey, nullptr, nullptr, 0, nullptr, nullptr);
        fclose(f);
    }
    // The openssl tool makes a signed request for the leaf key with a subject and a subjectAltName
    // extension, giving one extensionRequest attribute.
    ASSERT_EQ(RunTool({"openssl", "req", "-new", "-key", (dir / "key.pem").string(), "-subj",
                       "/C=CZ/O=Firma/CN=Request Test", "-addext", "subjectAltName=DNS:www.example.cz", "-outform",
                       "DER", "-out", (dir / "req.der").string()}),
              0);
    std::ifstream in(dir / "req.der", std::ios::binary);
    const Bytes request((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());

    std::vector<std::max_align_t> signedBuffer, tbsBuffer, reqSigned, reqInfo;
    EXPECT_EQ(Decode(X509_CERT, pki.leafDer, signedBuffer), pki.leafDer);
    const auto* content = reinterpret_cast<const CERT_SIGNED_CONTENT_INFO*>(signedBuffer.data());
    EXPECT_STREQ(content->SignatureAlgorithm.pszObjId, "1.2.840.113549.1.1.11");
    // A 2048-bit RSA key gives a 256-byte signature.
    EXPECT_EQ(content->Signature.cbData, 256u);
    // CryptoAPI keeps the signature with its bytes reversed.
    EXPECT_EQ(content->Signature.pbData[0], pki.leafDer.back());
    const Bytes tbs(content->ToBeSigned.pbData, content->ToBeSigned.pbData + content->ToBeSigned.cbData);
    // The to-be-signed part taken from the certificate survives its own round trip too.
    EXPECT_EQ(Decode(X509_CERT_TO_BE_SIGNED, tbs, tbsBuffer), tbs);

    // A request has the same signed outer shape as a certificate, so X509_CERT decodes it as well.
    EXPECT_EQ(Decode(X509_CERT, request, reqSigned), request);
    const auto* reqContent = reinterpret_cast<const CERT_SIGNED_CONTENT_INFO*>(reqSigned.data());
    const Bytes reqTbs(reqContent->ToBeSigned.pbData, reqContent->ToBeSigned.pbData + reqContent->ToBeSigned.cbData);
    EXPECT_EQ(Decode(X509_CERT_REQUEST_TO_BE_SIGNED, reqTbs, reqInfo), reqTbs);
    const auto* info = reinterpret_cast<const CERT_REQUEST_INFO*>(reqInfo.data());
    EXPECT_EQ(info->dwVersion, 0u);
    ASSERT_EQ(info->cAttribute, 1u);
    EXPECT_STREQ(info->rgAttribute[0].pszObjId, "1.2.840.113549.1.9.14");  // extensionRequest
    EXPECT_EQ(info->rgAttribute[0].cValue, 1u);
    EXPECT_STREQ(info->SubjectPublicKeyInfo.Algorithm.pszObjId, "1.2.840.113549.1.1.1");

    const BYTE junk[] = {0x30, 0x03, 0x02, 0x01, 0x01};
    DWORD size = 0;
    // The same short non-certificate input is refused with a bad-tag error by all three decoders.
    for (LPCSTR type : {X509_CERT, X509_CERT_TO_BE_SIGNED, X509_CERT_REQUEST_TO_BE_SIGNED}) {
        EXPECT_FALSE(CryptDecodeObject(X509_ASN_ENCODING, type, junk, sizeof junk, 0, nullptr, &size));
        EXPECT_EQ(GetLastError(), CRYPT_E_ASN1_BADTAG);
    }
}

TEST_F(Crypt32Test, SelfSignedSignatureAndNames)
{
    const Pki& pki = Fixtures();
    ContextPtr root = Make(pki.rootDer);
    ContextPtr forged = Make(pki.forgedDer);
    ContextPtr leaf = Make(pki.leafDer);
    struct Case {
        const char* what;
        PCCERT_CONTEXT subject;
        PCCERT_CONTEXT issuer;
        bool verifies;
    } cases[] = {
        {"self-signed root", root.get(), root.get(), true},
        {"same names, other key's signature", forged.get(), forged.get(), false},
        {"leaf under root", leaf.get(), root.get(), true},
        {"leaf under leaf", leaf.get(), leaf.get(), false},
    };
    for (const auto& c : cases) {
        // Flags go in as the checks to run; each check that passes clears its bit. The fixtures
        // are valid for a day, so only the signature bit can remain set.
        DWORD flags = CERT_STORE_SIGNATURE_FLAG | CERT_STORE_TIME_VALIDITY_FLAG;
        // The call itself succeeds even when the signature fails; the outcome is in the flags.
        ASSERT_TRUE(CertVerifySubjectCertificateContext(c.subject, c.issuer, &flags));
        EXPECT_EQ(flags, c.verifies ? 0u : CERT_STORE_SIGNATURE_FLAG) << c.what;
    }
    // The forged certificate's subject and issuer names match, even though its signature fails.
    EXPECT_TRUE(CertCompareCertificateName(X509_ASN_ENCODING, &forged->pCertInfo->Subject, &forged->pCertInfo->Issuer));
    EXPECT_FALSE(CertCompareCertificateName(X509_ASN_ENCODING, &leaf->pCertInfo->Subject, &leaf->pCertInfo->Issuer));
}

TEST_F(Crypt32Test, OidInformation)
{
    struct NameCase {
        const wchar_t* name;
        DWORD group;
        ALG_ID algid;
    } names[] = {
        {L"Sha1", CRYPT_HASH_ALG_OID_GROUP_ID, CALG_SHA1},
        {L"sha1", CRYPT_HASH_ALG_OID_GROUP_ID, CALG_SHA1},
        {L"SHA256", CRYPT_HASH_ALG_OID_GROUP_ID, CALG_SHA_256},
        {L"sha256RSA", CRYPT_SIGN_ALG_OID_GROUP_ID, CALG_SHA_256},
    };
    for (const auto& c : names) {
        // Name lookup ignores case, as Sha1 and sha1 both show, and is limited to the requested
        // group.
        PCCRYPT_OID_INFO info = CryptFindOIDInfo(CRYPT_OID_INFO_NAME_KEY, c.name, c.group);
        ASSERT_NE(info, nullptr);
        EXPECT_EQ(info->Algid, c.algid);
        EXPECT_EQ(info->cbSize, sizeof(CRYPT_OID_INFO));
    }
    // sha256RSA is a signature name, so it is not found within the hash group.
    EXPECT_EQ(CryptFindOIDInfo(CRYPT_OID_INFO_NAME_KEY, L"sha256RSA", CRYPT_HASH_ALG_OID_GROUP_ID), nullptr);
    struct CngCase {
        const wchar_t* cng;
        const char* oid;
    } cngs[] = {
        {L"RSA", "1.2.840.113549.1.1.1"}, {L"ECDSA_P256", "1.2.840.10045.3.1.7"}, {L"ECDH_P256", "1.2.840.10045.3.1.7"},
        {L"ECDSA_P384", "1.3.132.0.34"},  {L"ECDH_P521", "1.3.132.0.35"},         {L"SHA256", "2.16.840.1.101.3.4.2.1"},
    };
    for (const auto& c : cngs) {
        PCCRYPT_OID_INFO info = CryptFindOIDInfo(CRYPT_OID_INFO_CNG_ALGID_KEY, c.cng, 0);
        ASSERT_NE(info, nullptr);
        EXPECT_STREQ(info->pszOID, c.oid);
    }
    EXPECT_STREQ(CertAlgIdToOID(CALG_SHA1), "1.3.14.3.2.26");
    EXPECT_STREQ(CertAlgIdToOID(CALG_SHA_512), "2.16.840.1.101.3.4.2.3");
    // Both RSA key kinds are RSA keys.
    EXPECT_STREQ(CertAlgIdToOID(CALG_RSA_KEYX), "1.2.840.113549.1.1.1");
    EXPECT_STREQ(CertAlgIdToOID(CALG_RSA_SIGN), "1.2.840.113549.1.1.1");
    EXPECT_EQ(CertOIDToAlgId("1.2.840.113549.1.1.1"), CALG_RSA_KEYX);
    // An id or OID not in the table yields null or zero instead of a failure.
    EXPECT_EQ(CertAlgIdToOID(0x1234), nullptr);
    EXPECT_EQ(CertOIDToAlgId("2.16.840.1.101.3.4.2.2"), CALG_SHA_384);
    EXPECT_EQ(CertOIDToAlgId("1.2.3"), 0u);
}

}  // namespace

// The machine's stores are a set of their own; the narrow provider names the
// store in the ANSI code page; subject-text search is a substring of the
// subject's values, without case.
TEST_F(Crypt32Test, MachineStoresNarrowNamesAndSubjectSearch)
{
    // Starts with no machine stores, so the open-existing attempt below fails just as it did for
    // the user's MY.
    const Pki& pki = Fixtures();
    const DWORD machine = CERT_SYSTEM_STORE_LOCAL_MACHINE;
    EXPECT_EQ(CertOpenStore(CERT_STORE_PROV_SYSTEM_A, 0, 0, machine | CERT_STORE_OPEN_EXISTING_FLAG, "MY"), nullptr);
    EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);
    // The narrow provider with lowercase "my" creates the machine MY store.
    HCERTSTORE machineMy = CertOpenStore(CERT_STORE_PROV_SYSTEM_A, 0, 0, machine, "my");
    ASSERT_NE(machineMy, nullptr);
    ContextPtr leaf = Make(pki.leafDer);
    ASSERT_TRUE(CertAddCertificateContextToStore(machineMy, leaf.get(), CERT_STORE_ADD_NEW, nullptr));
    ContextPtr rootCert = Make(pki.rootDer);
    ASSERT_TRUE(CertAddCertificateContextToStore(machineMy, rootCert.get(), CERT_STORE_ADD_NEW, nullptr));
    CertCloseStore(machineMy, 0);
    // Machine stores are written to their own directory under the test root.
    EXPECT_TRUE(std::filesystem::exists(root() / "machine" / "certstores"));

    HCERTSTORE userMy = OpenSystem(L"MY");
    ASSERT_NE(userMy, nullptr);
    // The user's MY stays empty: the two store sets do not share contents.
    EXPECT_TRUE(Enumerate(userMy).empty());
    CertCloseStore(userMy, 0);

    HCERTSTORE again = CertOpenStore(CERT_STORE_PROV_SYSTEM_W, 0, 0,
                                     machine | CERT_STORE_OPEN_EXISTING_FLAG | CERT_STORE_READONLY_FLAG, L"MY");
    ASSERT_NE(again, nullptr);
    struct Case {
        DWORD type;
        const void* para;
        int found;  // matches in store order
    };
    // Leaf then root in store order. "test" matches both without case, "LEAF" only the leaf, and
    // "CN=" nothing, because only attribute values are searched, not their names.
    const Case cases[] = {
        {CERT_FIND_SUBJECT_STR_A, "test", 2}, {CERT_FIND_SUBJECT_STR_W, L"LEAF", 1},
        {CERT_FIND_SUBJECT_STR_A, "CN=", 0},  {CERT_FIND_SUBJECT_STR_W, L"Test Root", 1},
        {CERT_FIND_ANY, nullptr, 2},          {CERT_FIND_SUBJECT_STR_A, "nothing", 0},
    };
    for (const Case& c : cases) {
        int found = 0;
        PCCERT_CONTEXT at = nullptr;
        // Passing the previous match continues the search from it and releases it; the search ends
        // with CRYPT_E_NOT_FOUND.
        while ((at = CertFindCertificateInStore(again, X509_ASN_ENCODING, 0, c.type, c.para, at)) != nullptr)
            ++found;
        EXPECT_EQ(found, c.found) << c.type;
        EXPECT_EQ(GetLastError(), CRYPT_E_NOT_FOUND);
    }
    PCCERT_CONTEXT first =
        CertFindCertificateInStore(again, X509_ASN_ENCODING, 0, CERT_FIND_SUBJECT_STR_W, L"root", nullptr);
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(Bytes(first->pbCertEncoded, first->pbCertEncoded + first->cbCertEncoded), pki.rootDer);
    CertFreeCertificateContext(first);
    // An unknown find type is refused with E_INVALIDARG rather than reported as no match.
    EXPECT_EQ(CertFindCertificateInStore(again, X509_ASN_ENCODING, 0, 12345, nullptr, nullptr), nullptr);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(E_INVALIDARG));
    CertCloseStore(again, 0);
}
