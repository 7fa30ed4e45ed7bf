/*
 * Drives the CryptoAPI layer end to end through its advapi32 entry points inside a temporary root:
 * provider enumeration, acquisition flags, key generation and protection, signing, RSA encryption,
 * blob import and export, container enumeration, virtual smart-card providers, the maker's
 * provider parameters and certificates, and what a signature sees when key files change between
 * signatures. The CryptoApiTest fixture resets the test hooks around every test and records each
 * context it acquires so TearDown can release them. Tests change provider behaviour through
 * testhooks::SetProvider and InjectFault and read the call journal. Results are checked again with
 * the keys:: OpenSSL helpers, after reversing CryptoAPI's little-endian signatures and cipher
 * texts.
 */
#include "platform/win_advapi32.h"

#include <sys/wait.h>
#include <unistd.h>

#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509.h>

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>

#include "platform/win_codepage.h"
#include "platform/win_error.h"
#include "platform/win_keystore.h"
#include "platform/win_layerlog.h"
#include "platform/win_scard.h"
#include "platform/win_testhooks.h"
#include "platform/tests/key_damage.h"
#include "platform/tests/temp_root_test.h"

namespace {

using namespace win;
using keys::Bytes;
using platform_test::TempRootTest;

// Provider names as the layer registers them; tests acquire by name and type, and the same name
// finds the provider's settings in testhooks.
const wchar_t kAes[] = L"Microsoft Enhanced RSA and AES Cryptographic Provider";
const wchar_t kEnhanced[] = L"Microsoft Enhanced Cryptographic Provider v1.0";
const wchar_t kCard[] = L"Microsoft Base Smart Card Crypto Provider";
// The maker's provider, whose key specs, flags and parameters the other providers refuse.
const wchar_t kSorvat[] = L"SorvatCSP";

class CryptoApiTest : public TempRootTest {
protected:
    // Hooks are reset after the base set-up, so faults, provider settings and journal entries from
    // an earlier test cannot reach this one.
    void SetUp() override
    {
        TempRootTest::SetUp();
        testhooks::Reset();
        testhooks::SetJournalOn(true);  // these tests read the call journal
    }
    // Contexts are released before the hooks are reset and before the base teardown; the
    // passphrase callback is cleared because tests install lambdas that capture their own locals.
    void TearDown() override
    {
        for (auto h : provs_)
            CryptReleaseContext(h, 0);
        keys::SetPassphraseCallback(nullptr);
        testhooks::Reset();
        TempRootTest::TearDown();
    }
    // Acquires and expects success, printing the error in hex on failure; a nonzero handle is
    // recorded for TearDown, and 0 comes back when acquisition failed.
    HCRYPTPROV Acquire(const std::wstring& container, const wchar_t* prov, DWORD type, DWORD flags)
    {
        HCRYPTPROV h = 0;
        EXPECT_TRUE(CryptAcquireContextW(&h, container.c_str(), prov, type, flags)) << std::hex << GetLastError();
        if (h)
            provs_.push_back(h);
        return h;
    }
    // Returns 0 on success and the last error otherwise, without failing the test; a delete leaves
    // the handle at 0, so nothing is recorded for it.
    DWORD AcquireError(const std::wstring& container, const wchar_t* prov, DWORD type, DWORD flags)
    {
        HCRYPTPROV h = 0;
        if (CryptAcquireContextW(&h, container.c_str(), prov, type, flags)) {
            if (h)
                provs_.push_back(h);
            return 0;
        }
        return GetLastError();
    }
    // Adds a virtual reader and inserts a card with a fixed ATR; the ASSERTs end only this helper,
    // so a caller goes on after a failed insertion.
    void InsertCard(const std::wstring& reader)
    {
        ASSERT_EQ(JexAddVirtualReader(reader), 0);
        ASSERT_EQ(JexInsertVirtualCard(reader, {0x3B, 0x02, 0x14, 0x50}), 0);
    }
    // Every handle Acquire and AcquireError obtained, released in TearDown.
    std::vector<HCRYPTPROV> provs_;
};

// Enumerates providers by index until ERROR_NO_MORE_ITEMS, checks the expected names and types are
// among them, then checks that a buffer too small for a name gives ERROR_MORE_DATA.
TEST_F(CryptoApiTest, ProvidersEnumerateWithSizeQueryAndEndWithNoMoreItems)
{
    std::vector<std::pair<std::wstring, DWORD>> seen;
    for (DWORD i = 0;; ++i) {
        DWORD type = 0, size = 0;
        // The first call for each index passes a null buffer to learn the name size in bytes,
        // terminator included.
        if (!CryptEnumProvidersW(i, nullptr, 0, &type, nullptr, &size)) {
            EXPECT_EQ(GetLastError(), ERROR_NO_MORE_ITEMS);
            break;
        }
        std::wstring name(size / sizeof(wchar_t), L'\0');
        ASSERT_TRUE(CryptEnumProvidersW(i, nullptr, 0, &type, name.data(), &size));
        // Drops the terminator: a 9-character name reports 10 * sizeof(wchar_t) bytes and keeps 9
        // characters.
        name.resize(size / sizeof(wchar_t) - 1);
        seen.emplace_back(name, type);
    }
    auto has = [&](const std::wstring& n, DWORD t) {
        return std::find(seen.begin(), seen.end(), std::make_pair(n, t)) != seen.end();
    };
    EXPECT_TRUE(has(kAes, 24));
    EXPECT_TRUE(has(kEnhanced, 1));
    EXPECT_TRUE(has(L"Microsoft Strong Cryptographic Provider", 1));
    EXPECT_TRUE(has(kCard, 1));
    EXPECT_TRUE(has(kSorvat, 1));
    // Any provider of type 13 satisfies this; its name is not checked.
    EXPECT_TRUE(std::any_of(seen.begin(), seen.end(), [](auto& p) { return p.second == 13; }));
    // 4 bytes cannot hold the first provider's name, so the call fails with ERROR_MORE_DATA.
    DWORD type = 0, size = 4;
    wchar_t small[1];
    EXPECT_FALSE(CryptEnumProvidersW(0, nullptr, 0, &type, small, &size));
    EXPECT_EQ(GetLastError(), ERROR_MORE_DATA);
}

// Takes one container name through creation, duplicate creation, opening from another software
// provider, wrong type, unknown provider, bad flags and deletion, then shows that an injected
// fault is returned once.
TEST_F(CryptoApiTest, AcquisitionFlagsAndTheirErrors)
{
    const std::wstring name = L"Objekt 05/06/2024 12:34:56";
    // Opening without CRYPT_NEWKEYSET before the container exists is NTE_BAD_KEYSET; slashes,
    // colons and spaces are accepted in the name.
    EXPECT_EQ(AcquireError(name, kAes, PROV_RSA_AES, 0), NTE_BAD_KEYSET);
    EXPECT_EQ(AcquireError(name, kAes, PROV_RSA_AES, CRYPT_NEWKEYSET), 0u);
    EXPECT_EQ(AcquireError(name, kAes, PROV_RSA_AES, CRYPT_NEWKEYSET), NTE_EXISTS);
    // The software providers share one store.
    EXPECT_EQ(AcquireError(name, kEnhanced, PROV_RSA_FULL, CRYPT_SILENT), 0u);
    // The right provider with the wrong type is NTE_PROV_TYPE_NO_MATCH; an unknown provider name
    // is NTE_KEYSET_NOT_DEF.
    EXPECT_EQ(AcquireError(name, kAes, PROV_RSA_FULL, 0), NTE_PROV_TYPE_NO_MATCH);
    EXPECT_EQ(AcquireError(name, L"No Such Provider", PROV_RSA_FULL, 0), NTE_KEYSET_NOT_DEF);
    // An unknown flag bit and the contradictory create-and-delete pair are both NTE_BAD_FLAGS.
    EXPECT_EQ(AcquireError(name, kAes, PROV_RSA_AES, 0x100), NTE_BAD_FLAGS);
    EXPECT_EQ(AcquireError(name, kAes, PROV_RSA_AES, CRYPT_NEWKEYSET | CRYPT_DELETEKEYSET), NTE_BAD_FLAGS);
    // The maker's per-key delete flags belong to the maker's provider only.
    EXPECT_EQ(AcquireError(name, kAes, PROV_RSA_AES, SORVAT_DELETE_SIGNATURE_KEY), NTE_BAD_FLAGS);
    // A verify context needs no container name.
    EXPECT_EQ(AcquireError(L"", kAes, PROV_RSA_AES, CRYPT_VERIFYCONTEXT), 0u);

    // Starts nonzero so the test can see that a successful delete writes 0 to the handle.
    HCRYPTPROV h = 1;
    ASSERT_TRUE(CryptAcquireContextW(&h, name.c_str(), kAes, PROV_RSA_AES, CRYPT_DELETEKEYSET));
    EXPECT_EQ(h, 0u);
    // The container is gone, so a second delete is NTE_BAD_KEYSET.
    EXPECT_EQ(AcquireError(name, kAes, PROV_RSA_AES, CRYPT_DELETEKEYSET), NTE_BAD_KEYSET);

    // A fault limited to one call on this provider: the first creation fails with its status, and
    // the second succeeds, which also shows the failed call left no container behind.
    testhooks::InjectFault("CryptAcquireContextW", SCARD_E_WRITE_TOO_MANY, 1, kAes);
    EXPECT_EQ(AcquireError(name, kAes, PROV_RSA_AES, CRYPT_NEWKEYSET), SCARD_E_WRITE_TOO_MANY);
    EXPECT_EQ(AcquireError(name, kAes, PROV_RSA_AES, CRYPT_NEWKEYSET), 0u);
}

// Generation takes the key size from the upper 16 bits of the flags, makes each key spec once per
// container, keeps private parts in unless CRYPT_EXPORTABLE was given, and for a protected key
// asks the passphrase at creation and at each private use.
TEST_F(CryptoApiTest, GenerationHonoursSizeExportPolicyAndProtection)
{
    HCRYPTPROV prov = Acquire(L"gen", kAes, PROV_RSA_AES, CRYPT_NEWKEYSET);
    HCRYPTKEY key = 0;
    // 1024 bits in the upper half of the flags, the export permission in the lower half.
    ASSERT_TRUE(CryptGenKey(prov, AT_KEYEXCHANGE, (1024u << 16) | CRYPT_EXPORTABLE, &key));
    DWORD bits = 0, len = sizeof bits;
    ASSERT_TRUE(CryptGetKeyParam(key, KP_KEYLEN, reinterpret_cast<BYTE*>(&bits), &len, 0));
    EXPECT_EQ(bits, 1024u);
    DWORD size = 0;
    ASSERT_TRUE(CryptExportKey(key, 0, PRIVATEKEYBLOB, 0, nullptr, &size));
    // A 1024-bit private blob: 20-byte header, 128-byte modulus, five 64-byte CRT fields and a
    // 128-byte private exponent, 596 bytes.
    EXPECT_EQ(size, 20u + 128 + 5 * 64 + 128);
    Bytes blob(size);
    ASSERT_TRUE(CryptExportKey(key, 0, PRIVATEKEYBLOB, 0, blob.data(), &size));
    EXPECT_EQ(blob[0], PRIVATEKEYBLOB);
    CryptDestroyKey(key);

    HCRYPTKEY again = 0;
    // A second key of the same spec in the same container is NTE_EXISTS.
    EXPECT_FALSE(CryptGenKey(prov, AT_KEYEXCHANGE, 1024u << 16, &again));
    EXPECT_EQ(GetLastError(), NTE_EXISTS);

    // Without the exportable flag the private part never leaves.
    HCRYPTKEY sig = 0;
    ASSERT_TRUE(CryptGenKey(prov, AT_SIGNATURE, 1024u << 16, &sig));
    size = 0;
    EXPECT_FALSE(CryptExportKey(sig, 0, PRIVATEKEYBLOB, 0, nullptr, &size));
    EXPECT_EQ(GetLastError(), NTE_BAD_KEY_STATE);
    ASSERT_TRUE(CryptExportKey(sig, 0, PUBLICKEYBLOB, 0, nullptr, &size));
    // Header and modulus only: 148 bytes.
    EXPECT_EQ(size, 20u + 128);
    CryptDestroyKey(sig);
    // The same holds for a key opened again later.
    HCRYPTKEY reopened = 0;
    ASSERT_TRUE(CryptGetUserKey(prov, AT_SIGNATURE, &reopened));
    EXPECT_FALSE(CryptExportKey(reopened, 0, PRIVATEKEYBLOB, 0, nullptr, &size));
    EXPECT_EQ(GetLastError(), NTE_BAD_KEY_STATE);
    CryptDestroyKey(reopened);

    HCRYPTPROV other = Acquire(L"protected", kAes, PROV_RSA_AES, CRYPT_NEWKEYSET);
    const DWORD protectedFlags =
        (2048u << 16) | CRYPT_FORCE_KEY_PROTECTION_HIGH | CRYPT_USER_PROTECTED | CRYPT_EXPORTABLE;
    // With no passphrase callback installed the protected key cannot be made, and the call fails
    // with NTE_BAD_FLAGS.
    EXPECT_FALSE(CryptGenKey(other, AT_SIGNATURE, protectedFlags, &key));
    EXPECT_EQ(GetLastError(), NTE_BAD_FLAGS);
    int asked = 0;
    keys::SetPassphraseCallback([&asked](const std::wstring&, bool, std::string& p) {
        ++asked;
        p = "pass";
        return true;
    });
    // Cleared so that the last journal entry after the next generation is that generation's own.
    testhooks::ClearJournal();
    ASSERT_TRUE(CryptGenKey(other, AT_SIGNATURE, protectedFlags, &key));
    CryptDestroyKey(key);
    EXPECT_EQ(asked, 1);
    // Copied now, before the later calls add their own entries.
    auto genEntry = testhooks::Journal().back();
    // Public uses of a protected key need no passphrase; the private ones ask.
    HCRYPTKEY user = 0;
    ASSERT_TRUE(CryptGetUserKey(other, AT_SIGNATURE, &user));
    len = sizeof bits;
    ASSERT_TRUE(CryptGetKeyParam(user, KP_KEYLEN, reinterpret_cast<BYTE*>(&bits), &len, 0));
    EXPECT_EQ(bits, 2048u);
    // Reading the size and exporting the public blob leave the count at 1; only the private export
    // raises it to 2.
    ASSERT_TRUE(CryptExportKey(user, 0, PUBLICKEYBLOB, 0, nullptr, &size));
    EXPECT_EQ(asked, 1);
    ASSERT_TRUE(CryptExportKey(user, 0, PRIVATEKEYBLOB, 0, nullptr, &size));
    EXPECT_EQ(asked, 2);
    CryptDestroyKey(user);
    EXPECT_EQ(genEntry.function, "CryptGenKey");
    // The journal keeps the flags as passed: 2048 << 16 is 0x08000000, and
    // CRYPT_FORCE_KEY_PROTECTION_HIGH, CRYPT_USER_PROTECTED and CRYPT_EXPORTABLE add 0x8000, 0x2
    // and 0x1.
    EXPECT_EQ(genEntry.flags, 0x08008003u);
    EXPECT_EQ(genEntry.param, AT_SIGNATURE);
    // A protected key needs the user: silent acquisition refuses it.
    EXPECT_EQ(AcquireError(L"protected", kAes, PROV_RSA_AES, CRYPT_SILENT), NTE_SILENT_CONTEXT);
}

TEST_F(CryptoApiTest, GenerationFaultsAndBadSizes)
{
    HCRYPTPROV prov = Acquire(L"faults", kAes, PROV_RSA_AES, CRYPT_NEWKEYSET);
    HCRYPTKEY key = 0;
    // Each injected status is what the next CryptGenKey fails with; the successful generation at
    // the end shows the faults were used up.
    for (DWORD status : {NTE_NO_MEMORY, NTE_FAIL, SCARD_E_WRITE_TOO_MANY, NTE_BAD_FLAGS}) {
        testhooks::InjectFault("CryptGenKey", status);
        EXPECT_FALSE(CryptGenKey(prov, AT_SIGNATURE, 1024u << 16, &key));
        EXPECT_EQ(GetLastError(), status);
    }
    // 100 bits is below the sizes the provider accepts and fails with NTE_BAD_FLAGS.
    EXPECT_FALSE(CryptGenKey(prov, AT_SIGNATURE, 100u << 16, &key));
    EXPECT_EQ(GetLastError(), NTE_BAD_FLAGS);
    EXPECT_FALSE(CryptGenKey(prov, 3, 1024u << 16, &key));  // the maker's specs only on the maker's CSP
    EXPECT_EQ(GetLastError(), NTE_BAD_ALGID);
    ASSERT_TRUE(CryptGenKey(prov, AT_SIGNATURE, 1024u << 16, &key));
    CryptDestroyKey(key);
}

// Signs with each SHA hash through CryptoAPI and checks each signature with CryptVerifySignatureW
// and, reversed, with OpenSSL PKCS#1 v1.5 over the plain digest; then covers a hash value set from
// outside, a short buffer and a missing key spec.
TEST_F(CryptoApiTest, SignatureIsLittleEndianPkcs1OverTheHash)
{
    HCRYPTPROV prov = Acquire(L"sign", kAes, PROV_RSA_AES, CRYPT_NEWKEYSET);
    HCRYPTKEY key = 0;
    ASSERT_TRUE(CryptGenKey(prov, AT_SIGNATURE, 1024u << 16, &key));
    DWORD size = 0;
    ASSERT_TRUE(CryptExportKey(key, 0, PUBLICKEYBLOB, 0, nullptr, &size));
    Bytes pubBlob(size);
    ASSERT_TRUE(CryptExportKey(key, 0, PUBLICKEYBLOB, 0, pubBlob.data(), &size));
    // The exported public blob becomes an OpenSSL key for the independent check.
    auto pub = keys::ImportRsaBlob(pubBlob, nullptr, nullptr);
    ASSERT_TRUE(pub);

    const std::string data = "data to be signed";
    struct Case {
        ALG_ID alg;
        const EVP_MD* md;
    };
    for (const Case& c : {Case{CALG_SHA_256, EVP_sha256()}, Case{CALG_SHA_384, EVP_sha384()},
                          Case{CALG_SHA_512, EVP_sha512()}, Case{CALG_SHA1, EVP_sha1()}}) {
        SCOPED_TRACE(c.alg);
        HCRYPTHASH hash = 0;
        ASSERT_TRUE(CryptCreateHash(prov, c.alg, 0, 0, &hash));
        ASSERT_TRUE(
            CryptHashData(hash, reinterpret_cast<const BYTE*>(data.data()), static_cast<DWORD>(data.size()), 0));
        DWORD hsize = 0, len = sizeof hsize;
        ASSERT_TRUE(CryptGetHashParam(hash, HP_HASHSIZE, reinterpret_cast<BYTE*>(&hsize), &len, 0));
        EXPECT_EQ(hsize, static_cast<DWORD>(EVP_MD_size(c.md)));
        DWORD sigLen = 0;
        ASSERT_TRUE(CryptSignHashW(hash, AT_SIGNATURE, nullptr, 0, nullptr, &sigLen));
        // A 1024-bit key gives 128-byte signatures whatever the hash.
        EXPECT_EQ(sigLen, 128u);
        Bytes sig(sigLen);
        ASSERT_TRUE(CryptSignHashW(hash, AT_SIGNATURE, nullptr, 0, sig.data(), &sigLen));
        ASSERT_TRUE(CryptVerifySignatureW(hash, sig.data(), sigLen, key, nullptr, 0));
        Bytes digest(EVP_MD_size(c.md));
        EVP_Digest(data.data(), data.size(), digest.data(), nullptr, c.md, nullptr);
        // CryptoAPI returns the least significant byte first; OpenSSL expects the most significant
        // first.
        keys::Reverse(sig);
        EXPECT_TRUE(keys::RsaVerifyDigest(pub.get(), c.md, false, digest, sig));
        // After signing, the hash is final: more data is NTE_BAD_HASH_STATE.
        EXPECT_FALSE(CryptHashData(hash, reinterpret_cast<const BYTE*>("x"), 1, 0));
        EXPECT_EQ(GetLastError(), NTE_BAD_HASH_STATE);
        CryptDestroyHash(hash);
    }

    // A hash value set from outside is signed as it is.
    Bytes digest(32);
    RAND_bytes(digest.data(), 32);
    HCRYPTHASH hash = 0;
    ASSERT_TRUE(CryptCreateHash(prov, CALG_SHA_256, 0, 0, &hash));
    ASSERT_TRUE(CryptSetHashParam(hash, HP_HASHVAL, digest.data(), 0));
    // 128 bytes is enough for this key, so no size query is made.
    DWORD sigLen = 128;
    Bytes sig(sigLen);
    ASSERT_TRUE(CryptSignHashW(hash, AT_SIGNATURE, nullptr, 0, sig.data(), &sigLen));
    keys::Reverse(sig);
    EXPECT_TRUE(keys::RsaVerifyDigest(pub.get(), EVP_sha256(), false, digest, sig));
    // Too small a buffer fails with ERROR_MORE_DATA and writes the needed 128 bytes into sigLen.
    sigLen = 10;
    EXPECT_FALSE(CryptSignHashW(hash, AT_SIGNATURE, nullptr, 0, sig.data(), &sigLen));
    EXPECT_EQ(GetLastError(), ERROR_MORE_DATA);
    EXPECT_EQ(sigLen, 128u);
    // The container holds only a signature key, so signing with the exchange spec is NTE_NO_KEY.
    EXPECT_FALSE(CryptSignHashW(hash, AT_KEYEXCHANGE, nullptr, 0, sig.data(), &sigLen));
    EXPECT_EQ(GetLastError(), NTE_NO_KEY);
    CryptDestroyHash(hash);
    CryptDestroyKey(key);

    // SHA-2 is not on the type-1 software providers; MD4 and MD5 are.
    HCRYPTPROV v1 = Acquire(L"", kEnhanced, PROV_RSA_FULL, CRYPT_VERIFYCONTEXT);
    EXPECT_FALSE(CryptCreateHash(v1, CALG_SHA_256, 0, 0, &hash));
    EXPECT_EQ(GetLastError(), NTE_BAD_ALGID);
    ASSERT_TRUE(CryptCreateHash(v1, CALG_MD4, 0, 0, &hash));
    CryptDestroyHash(hash);
}

TEST_F(CryptoApiTest, EncryptDecryptWithBothPaddingsAndSizeQueries)
{
    HCRYPTPROV prov = Acquire(L"crypt", kAes, PROV_RSA_AES, CRYPT_NEWKEYSET);
    HCRYPTKEY key = 0;
    ASSERT_TRUE(CryptGenKey(prov, AT_KEYEXCHANGE, (1024u << 16) | CRYPT_EXPORTABLE, &key));
    DWORD size = 0;
    ASSERT_TRUE(CryptExportKey(key, 0, PRIVATEKEYBLOB, 0, nullptr, &size));
    Bytes privBlob(size);
    ASSERT_TRUE(CryptExportKey(key, 0, PRIVATEKEYBLOB, 0, privBlob.data(), &size));
    auto priv = keys::ImportRsaBlob(privBlob, nullptr, nullptr);
    ASSERT_TRUE(priv);

    const Bytes secret = {1, 2, 3, 4, 5, 6, 7, 8, 9};
    for (DWORD flags : {DWORD{0}, CRYPT_OAEP}) {
        SCOPED_TRACE(flags);
        DWORD len = static_cast<DWORD>(secret.size());
        // A null buffer asks for the cipher size: 128 bytes for a 1024-bit key with either
        // padding.
        ASSERT_TRUE(CryptEncrypt(key, 0, TRUE, flags, nullptr, &len, 0));
        EXPECT_EQ(len, 128u);
        Bytes buf(secret);
        buf.resize(64);
        len = static_cast<DWORD>(secret.size());
        // A 64-byte buffer cannot hold the result; the call reports ERROR_MORE_DATA and the size
        // it needs.
        EXPECT_FALSE(CryptEncrypt(key, 0, TRUE, flags, buf.data(), &len, 64));
        EXPECT_EQ(GetLastError(), ERROR_MORE_DATA);
        EXPECT_EQ(len, 128u);
        buf = secret;
        buf.resize(128);
        len = static_cast<DWORD>(secret.size());
        // The plaintext sits at the buffer's start and is replaced by the cipher text, which fills
        // the whole 128-byte buffer.
        ASSERT_TRUE(CryptEncrypt(key, 0, TRUE, flags, buf.data(), &len, 128));
        ASSERT_EQ(len, 128u);
        // Little-endian cipher text: OpenSSL reads it reversed.
        Bytes be(buf);
        keys::Reverse(be);
        Bytes plain;
        // The OpenSSL side decrypts with SHA-1 OAEP for CRYPT_OAEP and with PKCS#1 v1.5 for flags
        // 0.
        ASSERT_TRUE(keys::RsaDecrypt(priv.get(), flags ? EVP_sha1() : nullptr, be, plain));
        EXPECT_EQ(plain, secret);
        // CryptDecrypt works in place on the little-endian cipher text and leaves the plaintext
        // length in len.
        ASSERT_TRUE(CryptDecrypt(key, 0, TRUE, flags, buf.data(), &len));
        EXPECT_EQ(Bytes(buf.begin(), buf.begin() + len), secret);
    }
    Bytes tooLong(128, 7);
    // 87 bytes is one more than SHA-1 OAEP fits in a 1024-bit key (128 - 2 * 20 - 2 = 86), so the
    // call is NTE_BAD_LEN.
    DWORD len = 128 - 41;
    EXPECT_FALSE(CryptEncrypt(key, 0, TRUE, CRYPT_OAEP, tooLong.data(), &len, 128));
    EXPECT_EQ(GetLastError(), NTE_BAD_LEN);
    CryptDestroyKey(key);
}

TEST_F(CryptoApiTest, ImportKeepsTheExportPolicyAndRefusesBrokenBlobs)
{
    auto rsa = keys::GenerateRsa(1024);
    Bytes blob;
    // A private blob made by the helper and tagged CALG_RSA_SIGN; it lands as the signature key,
    // as the lookups below show.
    ASSERT_TRUE(keys::ExportRsaBlob(rsa.get(), true, CALG_RSA_SIGN, blob));
    HCRYPTPROV prov = Acquire(L"imp", kAes, PROV_RSA_AES, CRYPT_NEWKEYSET);
    HCRYPTKEY key = 0;
    // A length shorter than the blob is NTE_BAD_DATA.
    EXPECT_FALSE(CryptImportKey(prov, blob.data(), 100, 0, 0, &key));
    EXPECT_EQ(GetLastError(), NTE_BAD_DATA);
    testhooks::InjectFault("CryptImportKey", NTE_FAIL);
    EXPECT_FALSE(CryptImportKey(prov, blob.data(), static_cast<DWORD>(blob.size()), 0, 0, &key));
    EXPECT_EQ(GetLastError(), NTE_FAIL);
    ASSERT_TRUE(CryptImportKey(prov, blob.data(), static_cast<DWORD>(blob.size()), 0, 0, &key));
    CryptDestroyKey(key);
    HCRYPTKEY user = 0;
    ASSERT_TRUE(CryptGetUserKey(prov, AT_SIGNATURE, &user));
    DWORD size = 0;
    // Imported with flags 0, so without CRYPT_EXPORTABLE its private part cannot be exported.
    EXPECT_FALSE(CryptExportKey(user, 0, PRIVATEKEYBLOB, 0, nullptr, &size));
    EXPECT_EQ(GetLastError(), NTE_BAD_KEY_STATE);
    // Duplication may be missing on a provider; the callers fall back.
    HCRYPTKEY dup = 0;
    ASSERT_TRUE(CryptDuplicateKey(user, nullptr, 0, &dup));
    CryptDestroyKey(dup);
    // The provider's settings are copied, changed and written back; the context acquired
    // afterwards has no key duplication.
    auto settings = *testhooks::FindProvider(kAes);
    settings.duplicateKeyImplemented = false;
    testhooks::SetProvider(settings);
    CryptDestroyKey(user);
    HCRYPTPROV later = Acquire(L"imp", kAes, PROV_RSA_AES, 0);
    ASSERT_TRUE(CryptGetUserKey(later, AT_SIGNATURE, &user));
    EXPECT_FALSE(CryptDuplicateKey(user, nullptr, 0, &dup));
    EXPECT_EQ(GetLastError(), ERROR_CALL_NOT_IMPLEMENTED);
    CryptDestroyKey(user);
    // Only a signature key was imported, so the exchange spec finds nothing.
    EXPECT_FALSE(CryptGetUserKey(prov, AT_KEYEXCHANGE, &user));
    EXPECT_EQ(GetLastError(), NTE_NO_KEY);
}

// Lists a provider's container names: CRYPT_FIRST on the first call and 0 after, a size query then
// a read each time, until ERROR_NO_MORE_ITEMS.
std::vector<std::string> EnumContainers(HCRYPTPROV prov)
{
    std::vector<std::string> names;
    DWORD flags = CRYPT_FIRST;
    for (;;) {
        DWORD size = 0;
        if (!CryptGetProvParam(prov, PP_ENUMCONTAINERS, nullptr, &size, flags)) {
            EXPECT_EQ(GetLastError(), ERROR_NO_MORE_ITEMS);
            break;
        }
        std::string name(size, '\0');
        EXPECT_TRUE(CryptGetProvParam(prov, PP_ENUMCONTAINERS, reinterpret_cast<BYTE*>(name.data()), &size, flags));
        // Building from c_str() stops at the first NUL, dropping the terminator the size counted.
        names.push_back(name.c_str());
        flags = 0;
    }
    return names;
}

TEST_F(CryptoApiTest, ContainerEnumerationAndProviderParameters)
{
    Acquire(L"Objekt 05/06/2024 12:34:56", kAes, PROV_RSA_AES, CRYPT_NEWKEYSET);
    Acquire(L"\u010cesk\u00fd kl\u00ed\u010d", kAes, PROV_RSA_AES, CRYPT_NEWKEYSET);
    // A verify context enumerates every container in the store, here the two just made.
    HCRYPTPROV verify = Acquire(L"", kAes, PROV_RSA_AES, CRYPT_VERIFYCONTEXT | CRYPT_SILENT);
    auto names = EnumContainers(verify);
    ASSERT_EQ(names.size(), 2u);
    EXPECT_NE(std::find(names.begin(), names.end(), "Objekt 05/06/2024 12:34:56"), names.end());
    // Names come in the ANSI code page (windows-1250).
    EXPECT_NE(std::find(names.begin(), names.end(),
                        "\xC8"
                        "esk\xFD"
                        " kl\xED\xE8"),
              names.end());

    DWORD version = 0, len = sizeof version;
    ASSERT_TRUE(CryptGetProvParam(verify, PP_VERSION, reinterpret_cast<BYTE*>(&version), &len, 0));
    EXPECT_EQ(version, 0x0200u);
    // Maker's parameters fail on other providers.
    len = 4;
    // PP_CARDNUMBER belongs to the maker's provider; on others it is NTE_BAD_TYPE.
    EXPECT_FALSE(CryptGetProvParam(verify, PP_CARDNUMBER, reinterpret_cast<BYTE*>(&version), &len, 0));
    EXPECT_EQ(GetLastError(), NTE_BAD_TYPE);
    HCERTSTORE store = nullptr;
    len = sizeof store;
    // The software provider offers no user certificate store; only the failure is checked.
    EXPECT_FALSE(CryptGetProvParam(verify, PP_USER_CERTSTORE, reinterpret_cast<BYTE*>(&store), &len, 0));

    std::vector<PROV_ENUMALGS_EX> algs;
    DWORD flags = CRYPT_FIRST;
    PROV_ENUMALGS_EX rec;
    len = sizeof rec;
    // Loops from CRYPT_FIRST until the call fails; the failure that ends the list must be
    // ERROR_NO_MORE_ITEMS.
    while (CryptGetProvParam(verify, PP_ENUMALGS_EX, reinterpret_cast<BYTE*>(&rec), &len, flags)) {
        algs.push_back(rec);
        flags = 0;
    }
    EXPECT_EQ(GetLastError(), ERROR_NO_MORE_ITEMS);
    auto find = [&](ALG_ID id) {
        return std::find_if(algs.begin(), algs.end(), [id](auto& a) { return a.aiAlgid == id; });
    };
    ASSERT_NE(find(CALG_SHA_256), algs.end());
    ASSERT_NE(find(CALG_RSA_SIGN), algs.end());
    EXPECT_STREQ(find(CALG_SHA_256)->szName, "SHA-256");
    // The upper three bits of an ALG_ID, masked by 0xE000, are its class.
    EXPECT_EQ(find(CALG_RSA_SIGN)->aiAlgid & 0xE000, ALG_CLASS_SIGNATURE);
}

TEST_F(CryptoApiTest, CardProvidersWorkOnTheCardInTheLayersReader)
{
    // Creating a card container with no card present is SCARD_E_NO_SMARTCARD.
    EXPECT_EQ(AcquireError(L"c1", kCard, PROV_RSA_FULL, CRYPT_NEWKEYSET), SCARD_E_NO_SMARTCARD);
    // Version and algorithms are readable without a card.
    EXPECT_EQ(AcquireError(L"", kCard, PROV_RSA_FULL, CRYPT_VERIFYCONTEXT), 0u);
    InsertCard(L"Jex Virtual Reader 0");
    // Two containers fit on the card, the card reports this number, and its keys need the PIN.
    auto settings = *testhooks::FindProvider(kCard);
    settings.capacity = 2;
    settings.cardNumber = L"123456789";
    settings.keysNeedPin = true;
    testhooks::SetProvider(settings);

    HCRYPTPROV prov = Acquire(L"\\\\.\\Jex Virtual Reader 0\\c1", kCard, PROV_RSA_FULL, CRYPT_NEWKEYSET);
    HCRYPTKEY key = 0;
    ASSERT_TRUE(CryptGenKey(prov, AT_KEYEXCHANGE, 1024u << 16, &key));
    CryptDestroyKey(key);
    Acquire(L"c2", kCard, PROV_RSA_FULL, CRYPT_NEWKEYSET);
    // c1 and c2 fill the capacity of 2, so a third is SCARD_E_WRITE_TOO_MANY.
    EXPECT_EQ(AcquireError(L"c3", kCard, PROV_RSA_FULL, CRYPT_NEWKEYSET), SCARD_E_WRITE_TOO_MANY);
    // A reader that does not exist is SCARD_E_UNKNOWN_READER.
    EXPECT_EQ(AcquireError(L"\\\\.\\Other Reader\\c1", kCard, PROV_RSA_FULL, 0), SCARD_E_UNKNOWN_READER);
    // Card keys need the PIN: silent use is refused, normal use goes on.
    EXPECT_EQ(AcquireError(L"c1", kCard, PROV_RSA_FULL, CRYPT_SILENT), NTE_SILENT_CONTEXT);
    EXPECT_EQ(AcquireError(L"c1", kCard, PROV_RSA_FULL, 0), 0u);

    // The card's containers are not the software store's.
    HCRYPTPROV card = Acquire(L"\\\\.\\Jex Virtual Reader 0\\", kCard, PROV_RSA_FULL,
                              CRYPT_DEFAULT_CONTAINER_OPTIONAL | CRYPT_SILENT);
    EXPECT_EQ(EnumContainers(card), (std::vector<std::string>{"c1", "c2"}));
    HCRYPTPROV soft = Acquire(L"", kAes, PROV_RSA_AES, CRYPT_VERIFYCONTEXT);
    // No software containers were made in this test, so the software store lists none.
    EXPECT_TRUE(EnumContainers(soft).empty());

    DWORD size = 0;
    // The card number comes back as narrow text, sized by a first call with a null buffer.
    ASSERT_TRUE(CryptGetProvParam(card, PP_SMARTCARD_GUID, nullptr, &size, 0));
    std::string number(size, '\0');
    ASSERT_TRUE(CryptGetProvParam(card, PP_SMARTCARD_GUID, reinterpret_cast<BYTE*>(number.data()), &size, 0));
    EXPECT_EQ(number, "123456789");
}

TEST_F(CryptoApiTest, MakersProviderVersionsAndKeyParameters)
{
    InsertCard(L"Jex Virtual Reader 0");
    auto settings = *testhooks::FindProvider(kSorvat);
    settings.version = 0x023F;  // 2.63
    settings.cardNumber = L"9876";
    testhooks::SetProvider(settings);

    HCRYPTPROV prov = Acquire(L"mk", kSorvat, PROV_RSA_FULL, CRYPT_NEWKEYSET);
    HCRYPTKEY sig = 0, other = 0;
    ASSERT_TRUE(CryptGenKey(prov, AT_SIGNATURE, 1024u << 16, &sig));
    // Key spec 6 is accepted only on the maker's provider and is reported back by KP_KEYSPEC_CODE.
    ASSERT_TRUE(CryptGenKey(prov, 6, 1024u << 16, &other));
    DWORD code = 0, len = sizeof code;
    ASSERT_TRUE(CryptGetKeyParam(other, KP_KEYSPEC_CODE, reinterpret_cast<BYTE*>(&code), &len, 0));
    EXPECT_EQ(code, 6u);

    // Request blob: 0x00, little-endian length, text.
    const Bytes request = {0x00, 3, 0, 0, 0, 'a', 'b', 'c'};
    ASSERT_TRUE(CryptSetKeyParam(sig, KP_REQUEST, request.data(), 0));
    len = 0;
    ASSERT_TRUE(CryptGetKeyParam(sig, KP_REQUEST, nullptr, &len, 0));
    Bytes back(len);
    ASSERT_TRUE(CryptGetKeyParam(sig, KP_REQUEST, back.data(), &len, 0));
    EXPECT_EQ(back, request);
    const Bytes badRequest = {0x01, 3, 0, 0, 0, 'a', 'b', 'c'};
    // A request blob must start with 0x00; any other first byte is NTE_BAD_DATA.
    EXPECT_FALSE(CryptSetKeyParam(sig, KP_REQUEST, badRequest.data(), 0));
    EXPECT_EQ(GetLastError(), NTE_BAD_DATA);

    // No certificate yet: the get fails.
    len = 0;
    // No certificate was stored for this key, so even the size query fails.
    EXPECT_FALSE(CryptGetKeyParam(sig, KP_CERTIFICATE, nullptr, &len, 0));

    std::string number(16, '\0');
    len = 16;
    ASSERT_TRUE(CryptGetProvParam(prov, PP_CARDNUMBER, reinterpret_cast<BYTE*>(number.data()), &len, 0));
    EXPECT_EQ(number.substr(0, len), "9876");
    // With a default container set, an empty container name opens it.
    ASSERT_TRUE(CryptSetProvParam(prov, PP_SET_DEFAULT_CONTAINER, nullptr, 0));
    EXPECT_EQ(AcquireError(L"", kSorvat, PROV_RSA_FULL, 0), 0u);  // the default container

    // Per-key delete: refused before 2.64, keeps the container from 2.64 on.
    EXPECT_EQ(AcquireError(L"mk", kSorvat, PROV_RSA_FULL, SORVAT_DELETE_SIGNATURE_KEY), NTE_BAD_FLAGS);
    settings.version = 0x0240;
    testhooks::SetProvider(settings);
    HCRYPTPROV h = 0;
    // At 2.64 the per-key delete succeeds and returns a zero handle like a full delete, yet the
    // container stays: its signature key is gone and key spec 6 remains.
    ASSERT_TRUE(CryptAcquireContextW(&h, L"mk", kSorvat, PROV_RSA_FULL, SORVAT_DELETE_SIGNATURE_KEY));
    EXPECT_EQ(h, 0u);
    HCRYPTPROV again = Acquire(L"mk", kSorvat, PROV_RSA_FULL, 0);
    HCRYPTKEY k = 0;
    EXPECT_FALSE(CryptGetUserKey(again, AT_SIGNATURE, &k));
    ASSERT_TRUE(CryptGetUserKey(again, 6, &k));
    CryptDestroyKey(k);
    CryptDestroyKey(sig);
    CryptDestroyKey(other);

    DWORD ver = 0;
    len = sizeof ver;
    ASSERT_TRUE(CryptGetProvParam(again, PP_VERSION, reinterpret_cast<BYTE*>(&ver), &len, 0));
    EXPECT_EQ(ver, 0x0240u);
    len = 0;
    // No roots have been imported, so the root id list is empty.
    ASSERT_TRUE(CryptGetProvParam(again, PP_GETROOTIDS, nullptr, &len, 0));
    EXPECT_EQ(len, 0u);
}

}  // namespace

namespace {

using X509Owner = std::unique_ptr<X509, win::internal::Free<X509_free>>;

// A certificate for `key`, signed by `signer` (self-signed when issuer is null).
X509Owner MakeCert(EVP_PKEY* key, const char* cn, X509* issuer, EVP_PKEY* signer)
{
    X509Owner x(X509_new());
    // Version field 2 makes an X.509 v3 certificate.
    X509_set_version(x.get(), 2);
    // Every certificate made here has serial 7.
    ASN1_INTEGER_set(X509_get_serialNumber(x.get()), 7);
    // Valid from now for one hour.
    X509_gmtime_adj(X509_getm_notBefore(x.get()), 0);
    X509_gmtime_adj(X509_getm_notAfter(x.get()), 3600);
    X509_NAME* name = X509_get_subject_name(x.get());
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(cn), -1, -1, 0);
    // A self-signed certificate names itself as issuer.
    X509_set_issuer_name(x.get(), issuer ? X509_get_subject_name(issuer) : name);
    X509_set_pubkey(x.get(), key);
    X509_sign(x.get(), signer, EVP_sha256());
    return x;
}

// Two-pass DER encoding of a certificate: size first, then the bytes.
Bytes Der(X509* x)
{
    int len = i2d_X509(x, nullptr);
    Bytes der(static_cast<std::size_t>(len));
    unsigned char* p = der.data();
    i2d_X509(x, &p);
    return der;
}

// Certificates go onto the maker's card only once a root they chain to has been imported, and only
// for the key they certify; the test also reads the provider's certificate stores, root ids and
// partner list.
TEST_F(CryptoApiTest, MakersCardTakesCertificatesBelowItsRootsOnly)
{
    InsertCard(L"Jex Virtual Reader 0");
    HCRYPTPROV prov = Acquire(L"certs", kSorvat, PROV_RSA_FULL, CRYPT_NEWKEYSET);
    HCRYPTKEY key = 0;
    ASSERT_TRUE(CryptGenKey(prov, AT_SIGNATURE, 1024u << 16, &key));
    DWORD size = 0;
    ASSERT_TRUE(CryptExportKey(key, 0, PUBLICKEYBLOB, 0, nullptr, &size));
    Bytes blob(size);
    ASSERT_TRUE(CryptExportKey(key, 0, PUBLICKEYBLOB, 0, blob.data(), &size));
    auto pub = keys::ImportRsaBlob(blob, nullptr, nullptr);
    auto caKey = keys::GenerateRsa(1024);
    auto root = MakeCert(caKey.get(), "Root CA", nullptr, caKey.get());
    auto leaf = MakeCert(pub.get(), "Holder", root.get(), caKey.get());
    Bytes leafDer = Der(leaf.get());

    // No root is on the card yet, so the leaf is NTE_NOT_FOUND.
    EXPECT_FALSE(CryptSetKeyParam(key, KP_CERTIFICATE, leafDer.data(), 0));
    EXPECT_EQ(GetLastError(), NTE_NOT_FOUND);

    // The root arrives inside a container: some header bytes, the DER, a trailer.
    Bytes container = {'J', 'C', 'F', 0, 1, 2};
    Bytes rootDer = Der(root.get());
    container.insert(container.end(), rootDer.begin(), rootDer.end());
    container.insert(container.end(), {0x30, 0x82, 0xFF, 0xFF});
    // A verify context on the maker's provider reaches the card's roots and partners.
    HCRYPTPROV card = Acquire(L"", kSorvat, PROV_RSA_FULL, CRYPT_VERIFYCONTEXT);
    // The leaf is refused as a root; the root wrapped in the container is taken.
    EXPECT_FALSE(CryptSetProvParam(card, PP_IMPORTROOTCERT, leafDer.data(), static_cast<DWORD>(leafDer.size())));
    ASSERT_TRUE(CryptSetProvParam(card, PP_IMPORTROOTCERT, container.data(), static_cast<DWORD>(container.size())));

    // An injected fault fails the next certificate store with NTE_FAIL even though the root is now
    // present.
    testhooks::InjectFault("CryptSetKeyParam", NTE_FAIL);
    EXPECT_FALSE(CryptSetKeyParam(key, KP_CERTIFICATE, leafDer.data(), 0));
    EXPECT_EQ(GetLastError(), NTE_FAIL);
    // A certificate of another key is refused.
    auto strangerCert = MakeCert(caKey.get(), "Stranger", root.get(), caKey.get());
    Bytes strangerDer = Der(strangerCert.get());
    EXPECT_FALSE(CryptSetKeyParam(key, KP_CERTIFICATE, strangerDer.data(), 0));
    ASSERT_TRUE(CryptSetKeyParam(key, KP_CERTIFICATE, leafDer.data(), 0));
    size = 0;
    ASSERT_TRUE(CryptGetKeyParam(key, KP_CERTIFICATE, nullptr, &size, 0));
    Bytes back(size);
    ASSERT_TRUE(CryptGetKeyParam(key, KP_CERTIFICATE, back.data(), &size, 0));
    EXPECT_EQ(back, leafDer);

    // The provider's stores: the card's certificates and its roots.
    for (DWORD param : {PP_USER_CERTSTORE, PP_ROOT_CERTSTORE}) {
        HCERTSTORE store = nullptr;
        DWORD len = sizeof store;
        ASSERT_TRUE(CryptGetProvParam(card, param, reinterpret_cast<BYTE*>(&store), &len, 0));
        EXPECT_EQ(len, sizeof(HCERTSTORE));
        PCCERT_CONTEXT ctx = CertEnumCertificatesInStore(store, nullptr);
        ASSERT_NE(ctx, nullptr);
        Bytes got(ctx->pbCertEncoded, ctx->pbCertEncoded + ctx->cbCertEncoded);
        EXPECT_EQ(got, param == PP_ROOT_CERTSTORE ? rootDer : leafDer);
        CertFreeCertificateContext(ctx);
        CertCloseStore(store, 0);
    }

    // Root ids: 4-byte entries, id in the first byte; the certificate by id
    // comes back in the buffer that carried the id.
    size = 0;
    ASSERT_TRUE(CryptGetProvParam(card, PP_GETROOTIDS, nullptr, &size, 0));
    ASSERT_EQ(size, 4u);
    Bytes ids(size);
    ASSERT_TRUE(CryptGetProvParam(card, PP_GETROOTIDS, ids.data(), &size, 0));
    DWORD certSize = 0;
    ASSERT_TRUE(CryptGetProvParam(card, PP_GETROOTCERT, nullptr, &certSize, 0));
    Bytes buf(certSize);
    // The id from byte 0 is widened to a DWORD and written over the buffer's first four bytes.
    DWORD id = ids[0];
    std::memcpy(buf.data(), &id, 4);
    ASSERT_TRUE(CryptGetProvParam(card, PP_GETROOTCERT, buf.data(), &certSize, 0));
    EXPECT_EQ(Bytes(buf.begin(), buf.begin() + certSize), rootDer);

    // Partners: import, list, delete.
    ASSERT_TRUE(CryptSetProvParam(card, PP_IMPORTPARTNERCERT, strangerDer.data(), 0));
    size = 0;
    ASSERT_TRUE(CryptGetProvParam(card, PP_GETPARTNERIDS, nullptr, &size, 0));
    EXPECT_EQ(size, 4u);
    ASSERT_TRUE(CryptGetProvParam(card, PP_GETPARTNERIDS, ids.data(), &size, 0));
    id = ids[0];
    ASSERT_TRUE(CryptSetProvParam(card, PP_DELETEPARTNERCERT, reinterpret_cast<const BYTE*>(&id), 0));
    // The id is gone after the first delete, so the second fails.
    EXPECT_FALSE(CryptSetProvParam(card, PP_DELETEPARTNERCERT, reinterpret_cast<const BYTE*>(&id), 0));
    size = 0;
    ASSERT_TRUE(CryptGetProvParam(card, PP_GETPARTNERIDS, nullptr, &size, 0));
    EXPECT_EQ(size, 0u);

    // Set without data deletes the certificate on the maker's card.
    ASSERT_TRUE(CryptSetKeyParam(key, KP_CERTIFICATE, nullptr, 0));
    size = 0;
    EXPECT_FALSE(CryptGetKeyParam(key, KP_CERTIFICATE, nullptr, &size, 0));
    CryptDestroyKey(key);
}

}  // namespace

namespace {

// Processes racing for the last places on a card: the store lock makes the
// capacity check and the creation one step, so exactly `capacity` win.
TEST_F(CryptoApiTest, CardCapacityHoldsAcrossProcesses)
{
    InsertCard(L"Jex Virtual Reader 0");
    auto settings = *testhooks::FindProvider(kCard);
    settings.capacity = 2;
    testhooks::SetProvider(settings);
    std::vector<pid_t> children;
    // Six children each try to create a differently named container; the exit code tells a win
    // (0), a full card (1) or any other error (2).
    for (int i = 0; i < 6; ++i) {
        pid_t pid = fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            HCRYPTPROV h = 0;
            std::wstring name = L"racer " + std::to_wstring(i);
            BOOL ok = CryptAcquireContextW(&h, name.c_str(), kCard, PROV_RSA_FULL, CRYPT_NEWKEYSET);
            // _exit skips the atexit handlers and static destructors the child inherited from the
            // test process.
            _exit(ok ? 0 : (GetLastError() == SCARD_E_WRITE_TOO_MANY ? 1 : 2));
        }
        children.push_back(pid);
    }
    int won = 0, full = 0;
    for (pid_t pid : children) {
        int status = 0;
        ASSERT_EQ(waitpid(pid, &status, 0), pid);
        ASSERT_TRUE(WIFEXITED(status));
        if (WEXITSTATUS(status) == 0)
            ++won;
        if (WEXITSTATUS(status) == 1)
            ++full;
    }
    // Exactly two win and the other four see a full card, so no child failed in any other way.
    EXPECT_EQ(won, 2);
    EXPECT_EQ(full, 4);
    HCRYPTPROV card = Acquire(L"", kCard, PROV_RSA_FULL, CRYPT_VERIFYCONTEXT);
    // The card itself holds only the two winners' containers.
    EXPECT_EQ(EnumContainers(card).size(), 2u);
}

}  // namespace

namespace {

// Outcome of one CryptoAPI signature, with the signature already reversed to OpenSSL's order.
struct SignResult {
    bool ok = false;
    DWORD error = 0;
    Bytes signature;  // big-endian
};

// Signs a given SHA-256 digest with the context's signature key: a size query, then the signature,
// reversed to big-endian; on failure error holds the last error of the failing call.
SignResult SignDigest(HCRYPTPROV prov, const Bytes& digest)
{
    SignResult r;
    HCRYPTHASH hash = 0;
    if (!CryptCreateHash(prov, CALG_SHA_256, 0, 0, &hash) || !CryptSetHashParam(hash, HP_HASHVAL, digest.data(), 0)) {
        r.error = GetLastError();
        return r;
    }
    DWORD size = 0;
    r.ok = CryptSignHashW(hash, AT_SIGNATURE, nullptr, 0, nullptr, &size);
    if (r.ok) {
        r.signature.resize(size);
        r.ok = CryptSignHashW(hash, AT_SIGNATURE, nullptr, 0, r.signature.data(), &size);
    }
    // Taken right after the signing calls, before the hash is destroyed.
    r.error = r.ok ? 0 : GetLastError();
    keys::Reverse(r.signature);
    CryptDestroyHash(hash);
    return r;
}

// An exportable private blob of an OpenSSL key, tagged as a signature key.
Bytes PrivateBlob(EVP_PKEY* key)
{
    Bytes blob;
    EXPECT_TRUE(keys::ExportRsaBlob(key, true, CALG_RSA_SIGN, blob));
    return blob;
}

// A signature's answer: refused with `error`, or (error 0) made with `expected`.
void ExpectAnswer(const SignResult& r, DWORD error, EVP_PKEY* expected, const Bytes& digest)
{
    // The expected key is used only when no error is expected, so callers may pass nullptr along
    // with an error.
    if (error) {
        EXPECT_FALSE(r.ok);
        EXPECT_EQ(r.error, error);
        return;
    }
    ASSERT_TRUE(r.ok) << std::hex << r.error;
    EXPECT_TRUE(keys::RsaVerifyDigest(expected, EVP_sha256(), false, digest, r.signature));
}

// `original` imported into a new container through the context that made
// it, then found again in a context of its own (the renewal's way), which
// signs twice with it; `prov` is that context. `acquire` opens the
// container with the flags given.
void ImportAndSignTwice(const std::function<HCRYPTPROV(DWORD)>& acquire, EVP_PKEY* original, const Bytes& digest,
                        HCRYPTPROV& prov)
{
    // CRYPT_NEWKEYSET: the container must not exist yet.
    HCRYPTPROV maker = acquire(CRYPT_NEWKEYSET);
    const Bytes blob = PrivateBlob(original);
    HCRYPTKEY made = 0;
    ASSERT_TRUE(CryptImportKey(maker, blob.data(), static_cast<DWORD>(blob.size()), 0, 0, &made));
    CryptDestroyKey(made);

    // A second context opens the same container; its two signatures come before any change the
    // caller makes.
    prov = acquire(0);
    for (int i = 0; i < 2; ++i) {
        SignResult first = SignDigest(prov, digest);
        ASSERT_TRUE(first.ok) << std::hex << first.error;
        EXPECT_TRUE(keys::RsaVerifyDigest(original, EVP_sha256(), false, digest, first.signature));
    }
}

}  // namespace

// A context that opened a container signs with what the container's files
// hold at each signature, however often it signed before: a key replaced,
// a file opened up to others or a container deleted in between is seen.
TEST_F(CryptoApiTest, SignaturesFollowTheKeyFilesBetweenSignatures)
{
    // The container's folder under the temporary root; key-2.pem inside it is the file the cases
    // change.
    const std::filesystem::path dir = root() / "keys" / "capi" / "kept";
    struct Case {
        const char* name;
        std::function<void(EVP_PKEY*& expected)> between;
        DWORD error;  // 0: signs, with `expected`
    };
    // Made once; the replacement case imports it into the same container through another context.
    keys::EvpPkeyPtr replacement = keys::GenerateRsa(1024);
    const Case cases[] = {
        {"nothing changed", [](EVP_PKEY*&) {}, 0},
        {"key replaced by another context",
         [&](EVP_PKEY*& expected) {
             HCRYPTPROV other = Acquire(L"kept", kAes, PROV_RSA_AES, 0);
             const Bytes blob = PrivateBlob(replacement.get());
             HCRYPTKEY imported = 0;
             ASSERT_TRUE(CryptImportKey(other, blob.data(), static_cast<DWORD>(blob.size()), 0, 0, &imported));
             CryptDestroyKey(imported);
             // The next signature must then verify with the replacement.
             expected = replacement.get();
         },
         0},
        {"key file opened up to the group",
         [&](EVP_PKEY*&) { std::filesystem::permissions(dir / "key-2.pem", std::filesystem::perms::group_write,
                                                        std::filesystem::perm_options::add); },
         ERROR_ACCESS_DENIED},
        {"container deleted", [&](EVP_PKEY*&) { std::filesystem::remove_all(dir); }, NTE_NO_KEY},
    };
    Bytes digest(32);
    RAND_bytes(digest.data(), 32);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case starts with no container, because ImportAndSignTwice creates it with
        // CRYPT_NEWKEYSET.
        std::filesystem::remove_all(dir);
        keys::EvpPkeyPtr original = keys::GenerateRsa(1024);
        HCRYPTPROV prov = 0;
        ASSERT_NO_FATAL_FAILURE(ImportAndSignTwice(
            [&](DWORD flags) { return Acquire(L"kept", kAes, PROV_RSA_AES, flags); }, original.get(), digest, prov));
        EVP_PKEY* expected = original.get();
        // The change happens after prov has already signed twice.
        c.between(expected);
        ExpectAnswer(SignDigest(prov, digest), c.error, expected, digest);
    }
}

// Whoever changes a context's key between two of its signatures (this
// process or another; a folder above the container or the key file's own
// bytes), the next signature sees it, and so does a forked child for the
// changes made after the fork.
TEST_F(CryptoApiTest, SignaturesSeeChangesFromAnyFolderAndAnyProcess)
{
    namespace fs = std::filesystem;
    const fs::path store = root() / "keys" / "capi";
    const fs::path dir = store / "seen";
    keys::EvpPkeyPtr replacement = keys::GenerateRsa(1024);
    // Runs a change in a forked child and waits for it, so another process has made the change
    // before the next signature.
    auto inChild = [](const std::function<void()>& change) {
        const pid_t pid = fork();
        if (pid == 0) {
            change();
            _exit(0);
        }
        int status = 0;
        waitpid(pid, &status, 0);
    };
    auto openUp = [](const fs::path& path) { fs::permissions(path, fs::perms::group_write, fs::perm_options::add); };
    struct Case {
        const char* name;
        std::function<void()> between;
        DWORD error;  // 0: signs, with the replacement
    };
    const Case cases[] = {
        {"store folder opened to the group", [&] { openUp(store); }, ERROR_ACCESS_DENIED},
        {"platform root opened to the group", [&] { openUp(root()); }, ERROR_ACCESS_DENIED},
        // Only the key file: it no longer belongs to its metadata.
        {"key file rewritten in place",
         [&] {
             // Writes the replacement as unencrypted PKCS#8 PEM over key-2.pem, leaving the
             // metadata as it was.
             win::internal::BioPtr bio(BIO_new(BIO_s_mem()));
             ASSERT_EQ(
                 PEM_write_bio_PKCS8PrivateKey(bio.get(), replacement.get(), nullptr, nullptr, 0, nullptr, nullptr), 1);
             char* pem = nullptr;
             const long length = BIO_get_mem_data(bio.get(), &pem);
             std::ofstream(dir / "key-2.pem", std::ios::binary | std::ios::trunc).write(pem, length);
         },
         NTE_KEYSET_ENTRY_BAD},
        {"key file opened up by another process", [&] { inChild([&] { openUp(dir / "key-2.pem"); }); },
         ERROR_ACCESS_DENIED},
        {"container moved away by another process", [&] { inChild([&] { fs::rename(dir, store / "elsewhere"); }); },
         NTE_NO_KEY},
    };
    Bytes digest(32);
    RAND_bytes(digest.data(), 32);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Earlier cases leave root and store group-writable and the container moved or changed, so
        // each case restores them first; the store need not exist before the first case.
        fs::permissions(root(), fs::perms::group_write, fs::perm_options::remove);
        if (fs::exists(store))
            fs::permissions(store, fs::perms::group_write, fs::perm_options::remove);
        fs::remove_all(store / "elsewhere");
        fs::remove_all(dir);
        keys::EvpPkeyPtr original = keys::GenerateRsa(1024);
        HCRYPTPROV prov = 0;
        ASSERT_NO_FATAL_FAILURE(ImportAndSignTwice(
            [&](DWORD flags) { return Acquire(L"seen", kAes, PROV_RSA_AES, flags); }, original.get(), digest, prov));
        c.between();
        // A child forked now has signed nothing since; it sees this change too.
        const pid_t child = fork();
        if (child == 0) {
            const SignResult r = SignDigest(prov, digest);
            // Error 0 would demand a signature that verifies with the replacement; otherwise the
            // child must fail with the case's error.
            const bool seen =
                c.error ? !r.ok && r.error == c.error
                        : r.ok && keys::RsaVerifyDigest(replacement.get(), EVP_sha256(), false, digest, r.signature);
            _exit(seen ? 0 : 1);
        }
        int status = -1;
        waitpid(child, &status, 0);
        // The child's verdict reaches the parent only through its exit status.
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "in the forked child";
        ExpectAnswer(SignDigest(prov, digest), c.error, replacement.get(), digest);
    }
    // Leaves both folders without group write after the last case.
    fs::permissions(root(), fs::perms::group_write, fs::perm_options::remove);
    fs::permissions(store, fs::perms::group_write, fs::perm_options::remove);
}

// The public half a context reports for its signature key: the blob of
// KP_SIGNING_PUBLICKEY (after its serial) and the exported PUBLICKEYBLOB.
std::pair<Bytes, Bytes> ReportedPublic(HCRYPTPROV prov)
{
    std::pair<Bytes, Bytes> blobs;
    HCRYPTKEY key = 0;
    // Without a signature key both blobs stay empty.
    if (!CryptGetUserKey(prov, AT_SIGNATURE, &key))
        return blobs;
    DWORD size = 0;
    if (CryptGetKeyParam(key, KP_SIGNING_PUBLICKEY, nullptr, &size, 0)) {
        Bytes param(size);
        // The KP_SIGNING_PUBLICKEY value begins with an 8-byte serial, skipped here; a value no
        // longer than that leaves the first blob empty.
        if (CryptGetKeyParam(key, KP_SIGNING_PUBLICKEY, param.data(), &size, 0) && size > sizeof(std::uint64_t))
            blobs.first.assign(param.begin() + sizeof(std::uint64_t), param.begin() + size);
    }
    size = 0;
    if (CryptExportKey(key, 0, PUBLICKEYBLOB, 0, nullptr, &size)) {
        blobs.second.resize(size);
        if (!CryptExportKey(key, 0, PUBLICKEYBLOB, 0, blobs.second.data(), &size))
            blobs.second.clear();
    }
    CryptDestroyKey(key);
    return blobs;
}

// A context signs only with the key its metadata names. Between two of its
// signatures a key file or metadata is put in from another container, or
// two containers' key files are swapped: the key is refused as a damaged key
// set, said once in the layer's log naming the container, and nothing is
// signed. An untouched key signs as it is reported.
TEST_F(CryptoApiTest, ContextsSignOnlyWithTheKeyTheirMetadataNames)
{
    namespace fs = std::filesystem;
    // Every line the layer logs during the test is collected here.
    std::vector<std::string> logged;
    SetLayerLogSink([&logged](const std::string& line) { logged.push_back(line); });
    const fs::path store = root() / "keys" / "capi";
    // Damage cases on the two containers' key-2.pem and key-2.meta, with root()/swap.pem passed
    // along for the swaps.
    const std::vector<platform_test::KeyDamage> cases =
        platform_test::KeyDamages("key-2.pem", "key-2.meta", root() / "swap.pem");
    Bytes digest(32);
    RAND_bytes(digest.data(), 32);
    int n = 0;
    for (const platform_test::KeyDamage& c : cases) {
        SCOPED_TRACE(c.name);
        // Fresh names per case, mine0 and other0, then mine1 and other1, so earlier cases'
        // containers are left as they are.
        const std::wstring mineName = L"mine" + std::to_wstring(n), otherName = L"other" + std::to_wstring(n);
        ++n;
        keys::EvpPkeyPtr mineKey = keys::GenerateRsa(1024), otherKey = keys::GenerateRsa(1024);
        HCRYPTPROV mine = 0, other = 0;
        ASSERT_NO_FATAL_FAILURE(ImportAndSignTwice(
            [&](DWORD flags) { return Acquire(mineName, kAes, PROV_RSA_AES, flags); }, mineKey.get(), digest, mine));
        ASSERT_NO_FATAL_FAILURE(ImportAndSignTwice(
            [&](DWORD flags) { return Acquire(otherName, kAes, PROV_RSA_AES, flags); }, otherKey.get(), digest, other));
        // Drops what setup logged, so only lines caused by the damage are compared.
        logged.clear();
        // Container folders are named by EncodeName of the container name.
        c.between(store / keys::EncodeName(mineName), store / keys::EncodeName(otherName));

        const bool mineDamaged = c.mineDamaged;
        ExpectAnswer(SignDigest(mine, digest), mineDamaged ? NTE_KEYSET_ENTRY_BAD : 0, mineKey.get(), digest);
        ExpectAnswer(SignDigest(other, digest), c.otherDamaged ? NTE_KEYSET_ENTRY_BAD : 0, otherKey.get(), digest);
        // Asked again, the refusal stands and is not said again.
        if (mineDamaged)
            ExpectAnswer(SignDigest(mine, digest), NTE_KEYSET_ENTRY_BAD, nullptr, digest);
        // One log line per damaged container, mine before other, even though mine was refused
        // twice.
        std::vector<std::string> expected;
        for (const auto& [damaged, name] : {std::pair{mineDamaged, mineName}, std::pair{c.otherDamaged, otherName}})
            if (damaged)
                expected.push_back(platform_test::DamagedKeyLine(name, store, "key-2.pem"));
        EXPECT_EQ(logged, expected);
        if (!mineDamaged) {
            Bytes blob;
            ASSERT_TRUE(keys::ExportRsaBlob(mineKey.get(), false, CALG_RSA_SIGN, blob));
            // An untouched key's KP_SIGNING_PUBLICKEY blob and its exported PUBLICKEYBLOB both
            // equal the public blob made from the OpenSSL key.
            EXPECT_EQ(ReportedPublic(mine), std::make_pair(blob, blob));
        }
    }
    // Unhooked before the captured vector goes out of scope.
    SetLayerLogSink(nullptr);
}

// A protected key asks its passphrase for every signature of a context,
// never for the length query, however often it signed before.
TEST_F(CryptoApiTest, ProtectedKeyAsksAtEverySignature)
{
    int asked = 0;
    keys::SetPassphraseCallback([&asked](const std::wstring&, bool, std::string& p) {
        ++asked;
        p = "pass";
        return true;
    });
    HCRYPTPROV maker = Acquire(L"asks", kAes, PROV_RSA_AES, CRYPT_NEWKEYSET);
    HCRYPTKEY key = 0;
    // User-protected and not exportable; generation itself asks once.
    ASSERT_TRUE(CryptGenKey(maker, AT_SIGNATURE, (1024u << 16) | CRYPT_USER_PROTECTED, &key));
    CryptDestroyKey(key);
    ASSERT_EQ(asked, 1);
    Bytes digest(32);
    RAND_bytes(digest.data(), 32);
    // Both the context that created the key and a newly acquired one.
    for (HCRYPTPROV prov : {maker, Acquire(L"asks", kAes, PROV_RSA_AES, 0)}) {
        for (int i = 0; i < 3; ++i) {
            const int before = asked;
            // SignDigest makes a size query and a signature; exactly one ask per call shows the
            // size query asks nothing.
            SignResult r = SignDigest(prov, digest);
            ASSERT_TRUE(r.ok) << std::hex << r.error;
            EXPECT_EQ(asked, before + 1);
        }
    }
}
