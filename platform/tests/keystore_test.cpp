/*
 * Exercises the container store and its key helpers. The tests cover how names are encoded into
 * file names and decoded back, owner-only files, and the round trip of metadata and keys. They
 * also cover protected keys that need the passphrase callback, checking key files against the
 * public key in the metadata, the lock on the store's .lock file, RSA blob export and import, and
 * signing and encryption checked against OpenSSL. The tests share one RSA-1024 key through Rsa().
 * TearDown clears the global passphrase callback, so no test inherits one.
 */
#include "platform/win_keystore.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <openssl/rand.h>

#include <gtest/gtest.h>

#include "platform/win_error.h"
#include "platform/win_file.h"
#include "platform/tests/temp_root_test.h"

namespace {

using namespace win;
using namespace win::keys;
using platform_test::TempRootTest;

class KeyStoreTest : public TempRootTest {
protected:
    void TearDown() override
    {
        SetPassphraseCallback(nullptr);
        TempRootTest::TearDown();
    }
    // A function-local static, so the key is generated once on first use and shared by every test.
    // Keys that are loaded or imported are compared with it through EVP_PKEY_eq.
    static EvpPkeyPtr& Rsa()
    {
        static EvpPkeyPtr key = GenerateRsa(1024);
        return key;
    }
};

// Masking with 0777 keeps only the permission bits, dropping the file type. lstat reports a
// symlink itself rather than its target. On failure it reports the error and yields 0.
mode_t ModeOf(const std::filesystem::path& p)
{
    struct stat st { };
    EXPECT_EQ(lstat(p.c_str(), &st), 0) << p;
    return st.st_mode & 0777;
}

TEST(KeyStoreNames, EncodedNamesAreSafeFileNamesAndDecodeBack)
{
    // The names include slashes, the dot entries, a traversal path, a backslash device path,
    // non-ASCII text and the empty string. Each encoding must be non-empty, hold no '/' and not
    // start with '.', so it can never name a parent directory, a hidden file or the store
    // directory itself.
    const std::wstring names[] = {L"Objekt 05/06/2024 12:34:56",
                                  L"..",
                                  L".",
                                  L".hidden",
                                  L"a/../../b",
                                  L"\\\\.\\Reader 0\\cont",
                                  L"\u010d\u0161\u017e \u20ac",
                                  L"",
                                  L"plain-name_1.x"};
    for (const auto& name : names) {
        std::string enc = EncodeName(name);
        SCOPED_TRACE(enc);
        EXPECT_FALSE(enc.empty());
        EXPECT_EQ(enc.find('/'), std::string::npos);
        EXPECT_NE(enc[0], '.');
        std::wstring back;
        ASSERT_TRUE(DecodeName(enc, back));
        EXPECT_EQ(back, name);
    }
    // A name made only of letters, digits, '-', '_' and '.' passes through unchanged. That is why
    // a later test can build the path of container "c" without encoding it.
    EXPECT_EQ(EncodeName(L"plain-name_1.x"), "plain-name_1.x");
    std::wstring out;
    // Malformed encodings, one with a cut-off escape and one with non-hex characters, are refused
    // rather than decoded.
    EXPECT_FALSE(DecodeName("bad%4", out));
    EXPECT_FALSE(DecodeName("bad%zz", out));
}

TEST_F(KeyStoreTest, KeyFilesAreOwnerOnlyAndMetadataRoundTrips)
{
    ContainerStore store("test");
    const std::wstring name = L"Objekt 05/06/2024 12:34:56";
    ASSERT_TRUE(store.Create(name));
    // Creating an existing container fails with NTE_EXISTS and does not reuse it.
    EXPECT_FALSE(store.Create(name));
    EXPECT_EQ(GetLastError(), NTE_EXISTS);

    KeyMeta meta;
    meta.spec = 2;
    meta.algorithm = "RSA";
    meta.exportable = true;
    meta.certificate = {0x30, 0x03, 0x02, 0x01, 0x00};
    // The request holds zero bytes, so the metadata must keep binary data intact rather than treat
    // it as a C string.
    meta.request = {0x00, 0x01, 0x00, 0x00, 0x00, 'x'};
    ASSERT_TRUE(store.StoreKey(name, meta, Rsa().get()));

    auto dir = store.Dir() / EncodeName(name);
    // The container directory is owner-only (0700), and both its key file and its metadata file
    // are 0600.
    EXPECT_EQ(ModeOf(dir), 0700u);
    EXPECT_EQ(ModeOf(dir / "key-2.pem"), 0600u);
    EXPECT_EQ(ModeOf(dir / "key-2.meta"), 0600u);

    KeyMeta back;
    ASSERT_TRUE(store.LoadMeta(name, 2, back));
    EXPECT_EQ(back.spec, 2u);
    EXPECT_TRUE(back.exportable);
    EXPECT_EQ(back.certificate, meta.certificate);
    EXPECT_EQ(back.request, meta.request);
    auto key = store.LoadKey(name, 2);
    ASSERT_TRUE(key);
    EXPECT_EQ(EVP_PKEY_eq(key.get(), Rsa().get()), 1);

    EXPECT_EQ(store.List(), std::vector<std::wstring>{name});
    EXPECT_EQ(store.KeySpecs(name), std::vector<DWORD>{2});
    // A missing key spec in an existing container gives NTE_NO_KEY. Deleting a container that is
    // already gone gives NTE_BAD_KEYSET.
    EXPECT_FALSE(store.LoadKey(name, 1));
    EXPECT_EQ(GetLastError(), NTE_NO_KEY);
    ASSERT_TRUE(store.Delete(name));
    EXPECT_FALSE(store.Delete(name));
    EXPECT_EQ(GetLastError(), NTE_BAD_KEYSET);
}

TEST_F(KeyStoreTest, ProtectedKeyIsRefusedWithoutSeamAndEncryptedWithIt)
{
    ContainerStore store("test");
    ASSERT_TRUE(store.Create(L"c"));
    KeyMeta meta;
    meta.spec = 1;
    meta.algorithm = "RSA";
    meta.protection = KEY_PROTECTION_USER;
    // Without a callback, a user-protected key cannot get a passphrase. StoreKey refuses it with
    // NTE_BAD_FLAGS and writes no key file.
    EXPECT_FALSE(store.StoreKey(L"c", meta, Rsa().get()));
    EXPECT_EQ(GetLastError(), NTE_BAD_FLAGS);
    EXPECT_FALSE(store.HasKey(L"c", 1));

    std::string answer = "correct horse";
    int asked = 0;
    SetPassphraseCallback([&](const std::wstring& container, bool, std::string& pass) {
        ++asked;
        EXPECT_EQ(container, L"c");
        pass = answer;
        return true;
    });
    ASSERT_TRUE(store.StoreKey(L"c", meta, Rsa().get()));
    std::string pem;
    ASSERT_TRUE(ReadFileBytes(store.Dir() / "c" / "key-1.pem", pem));
    EXPECT_NE(pem.find("BEGIN ENCRYPTED PRIVATE KEY"), std::string::npos);

    auto key = store.LoadKey(L"c", 1);
    ASSERT_TRUE(key);
    EXPECT_EQ(EVP_PKEY_eq(key.get(), Rsa().get()), 1);
    answer = "wrong";
    EXPECT_FALSE(store.LoadKey(L"c", 1));
    EXPECT_EQ(GetLastError(), NTE_PERM);
    SetPassphraseCallback([](const std::wstring&, bool, std::string&) { return false; });
    EXPECT_FALSE(store.LoadKey(L"c", 1));
    EXPECT_EQ(GetLastError(), ERROR_CANCELLED);
    // Three asks: one by StoreKey, one by the first LoadKey and one by the load with the wrong
    // answer. This callback form gets a single try per use. The refusing callback replaces the
    // counting one, so its call is not counted.
    EXPECT_EQ(asked, 3);
}

// Every load of a key checks its key file against the public key the
// metadata keeps (a protected key once it is decrypted): a file of another
// key is refused as a damaged key set. Metadata written before it kept a
// public key has nothing to compare and still loads.
TEST_F(KeyStoreTest, KeyFilesLoadOnlyWithTheMetadataOfTheirKey)
{
    namespace fs = std::filesystem;
    SetPassphraseCallback([](const std::wstring&, bool, std::string& pass) {
        pass = "correct horse";
        return true;
    });
    ContainerStore store("test");
    EvpPkeyPtr other = GenerateRsa(1024);
    // Overwrites the container's key file with the donor's, so the metadata names one key while
    // the file holds another.
    auto fromDonor = [](const fs::path& dir, const fs::path& donor) {
        fs::copy_file(donor / "key-2.pem", dir / "key-2.pem", fs::copy_options::overwrite_existing);
    };
    // Removes the publicKey= line together with its newline, then rewrites the file atomically
    // with mode 0600. The result is metadata that has no public key to compare against.
    auto withoutPublicKey = [](const fs::path& dir, const fs::path&) {
        std::string meta;
        ASSERT_TRUE(ReadFileBytes(dir / "key-2.meta", meta));
        const auto at = meta.find("publicKey=");
        ASSERT_NE(at, std::string::npos);
        meta.erase(at, meta.find('\n', at) + 1 - at);
        ASSERT_TRUE(WriteFileAtomic(dir / "key-2.meta", meta, 0600));
    };
    struct Case {
        const char* name;
        DWORD protection;
        std::function<void(const fs::path& dir, const fs::path& donor)> change;
        DWORD error;  // 0: loads the container's own key
    };
    const Case cases[] = {
        {"plain key as written", KEY_PROTECTION_NONE, [](const fs::path&, const fs::path&) {}, 0},
        {"plain key file of another key", KEY_PROTECTION_NONE, fromDonor, NTE_KEYSET_ENTRY_BAD},
        {"protected key as written", KEY_PROTECTION_USER, [](const fs::path&, const fs::path&) {}, 0},
        {"protected key file of another key", KEY_PROTECTION_HIGH, fromDonor, NTE_KEYSET_ENTRY_BAD},
        {"metadata without a public key", KEY_PROTECTION_NONE, withoutPublicKey, 0},
    };
    // Each case gets fresh containers (c0 and d0, c1 and d1, and so on), so damage from one case
    // never reaches the next.
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::wstring name = L"c" + std::to_wstring(n), donor = L"d" + std::to_wstring(n);
        ++n;
        KeyMeta meta;
        meta.spec = 2;
        meta.algorithm = "RSA";
        meta.protection = c.protection;
        ASSERT_TRUE(store.Create(name) && store.Create(donor));
        ASSERT_TRUE(store.StoreKey(name, meta, Rsa().get()));
        // The donor gets the same metadata but a different key, so only the key material differs
        // between the two containers.
        ASSERT_TRUE(store.StoreKey(donor, meta, other.get()));
        c.change(store.Dir() / EncodeName(name), store.Dir() / EncodeName(donor));
        KeyMeta read;
        // LoadKey also fills `read`, which lets a successful load confirm that the stored
        // protection level came back.
        EvpPkeyPtr key = store.LoadKey(name, 2, &read);
        if (c.error) {
            EXPECT_FALSE(key);
            EXPECT_EQ(GetLastError(), c.error);
            continue;
        }
        // Prints the error in hex when a load that should succeed fails.
        ASSERT_TRUE(key) << std::hex << GetLastError();
        EXPECT_EQ(EVP_PKEY_eq(key.get(), Rsa().get()), 1);
        EXPECT_EQ(read.protection, c.protection);
    }
}

TEST_F(KeyStoreTest, LockExcludesAnotherOpenOfTheLockFile)
{
    ContainerStore store("locked");
    {
        ContainerStore::Lock lock(store);
        ASSERT_TRUE(lock.held());
        // Another open file description (as another process has) cannot take it.
        int fd = ::open((store.Dir() / ".lock").c_str(), O_RDWR);
        ASSERT_GE(fd, 0);
        EXPECT_NE(flock(fd, LOCK_EX | LOCK_NB), 0);
        ::close(fd);
    }
    // Once the Lock leaves its scope, a non-blocking flock succeeds, which shows the lock is
    // released on destruction.
    int fd = ::open((store.Dir() / ".lock").c_str(), O_RDWR);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(flock(fd, LOCK_EX | LOCK_NB), 0);
    ::close(fd);
}

TEST_F(KeyStoreTest, RsaBlobsRoundTripAndShortBlobsAreRefused)
{
    Bytes priv, pub;
    ASSERT_TRUE(ExportRsaBlob(Rsa().get(), true, CALG_RSA_KEYX, priv));
    ASSERT_TRUE(ExportRsaBlob(Rsa().get(), false, CALG_RSA_SIGN, pub));
    // 8-byte header, 12-byte RSAPUBKEY, then the numbers.
    EXPECT_EQ(priv.size(), 20u + 128 + 5 * 64 + 128);
    EXPECT_EQ(pub.size(), 20u + 128);
    EXPECT_EQ(priv[0], 7);
    EXPECT_EQ(pub[0], 6);
    EXPECT_EQ(Bytes(priv.begin() + 8, priv.begin() + 12), (Bytes{'R', 'S', 'A', '2'}));
    EXPECT_EQ(Bytes(pub.begin() + 8, pub.begin() + 12), (Bytes{'R', 'S', 'A', '1'}));

    // The modulus is little-endian: reversed, it is OpenSSL's big-endian n.
    const BIGNUM* n = nullptr;
    RSA_get0_key(EVP_PKEY_get0_RSA(Rsa().get()), &n, nullptr, nullptr);
    Bytes be(128);
    BN_bn2binpad(n, be.data(), 128);
    Bytes le(pub.begin() + 20, pub.end());
    Reverse(le);
    EXPECT_EQ(le, be);

    ALG_ID alg = 0;
    bool isPriv = false;
    auto back = ImportRsaBlob(priv, &alg, &isPriv);
    ASSERT_TRUE(back);
    EXPECT_TRUE(isPriv);
    EXPECT_EQ(alg, CALG_RSA_KEYX);
    EXPECT_EQ(EVP_PKEY_eq(back.get(), Rsa().get()), 1);

    // The cuts are empty, short of the 20-byte header, the header alone with no numbers, and one
    // byte short of full. Each must fail with NTE_BAD_DATA.
    for (std::size_t cut : {std::size_t{0}, std::size_t{19}, std::size_t{20}, priv.size() - 1}) {
        SCOPED_TRACE(cut);
        EXPECT_FALSE(ImportRsaBlob(Bytes(priv.begin(), priv.begin() + cut), nullptr, nullptr));
        EXPECT_EQ(GetLastError(), NTE_BAD_DATA);
    }
    Bytes corrupt = priv;
    // The offset falls inside the number that follows the modulus, so the import is refused. No
    // error code is asserted for it.
    corrupt[20 + 128 + 3] ^= 0x40;  // a prime no longer matches the modulus
    EXPECT_FALSE(ImportRsaBlob(corrupt, nullptr, nullptr));
}

TEST_F(KeyStoreTest, SignaturesAndEncryptionInteroperateWithOpenSsl)
{
    Bytes digest(32);
    RAND_bytes(digest.data(), 32);
    // Both paddings round-trip, and a signature never verifies under the other padding. A 1024-bit
    // key gives a 128-byte signature.
    for (bool pss : {false, true}) {
        Bytes sig;
        ASSERT_TRUE(RsaSignDigest(Rsa().get(), EVP_sha256(), pss, digest, sig));
        EXPECT_EQ(sig.size(), 128u);
        EXPECT_TRUE(RsaVerifyDigest(Rsa().get(), EVP_sha256(), pss, digest, sig));
        EXPECT_FALSE(RsaVerifyDigest(Rsa().get(), EVP_sha256(), !pss, digest, sig));
    }
    for (const std::string curve : {"P-256", "P-384", "P-521"}) {
        auto ec = GenerateEc(curve);
        ASSERT_TRUE(ec);
        Bytes sig;
        ASSERT_TRUE(EcdsaSignDigest(ec.get(), digest, sig));
        // The signature is two fixed-width numbers of (bits+7)/8 bytes each. That is 64 bytes for
        // P-256, 96 for P-384 and 2*66 = 132 for P-521.
        EXPECT_EQ(sig.size(), 2 * ((KeyBits(ec.get()) + 7) / 8));
        EXPECT_TRUE(EcdsaVerifyDigest(ec.get(), digest, sig));
        sig[1] ^= 1;
        EXPECT_FALSE(EcdsaVerifyDigest(ec.get(), digest, sig));
    }
    Bytes plain = {'s', 'e', 'c', 'r', 'e', 't'};
    for (const EVP_MD* md : {static_cast<const EVP_MD*>(nullptr), EVP_sha1(), EVP_sha256()}) {
        Bytes cipher, back;
        ASSERT_TRUE(RsaEncrypt(Rsa().get(), md, plain, cipher));
        ASSERT_TRUE(RsaDecrypt(Rsa().get(), md, cipher, back));
        EXPECT_EQ(back, plain);
    }
    // With no digest the limit is 128 - 11 = 117 bytes. With SHA-1 it is 128 - 2*20 - 2 = 86
    // bytes.
    EXPECT_EQ(RsaMaxPlain(Rsa().get(), nullptr), 128u - 11);
    EXPECT_EQ(RsaMaxPlain(Rsa().get(), EVP_sha1()), 128u - 42);
    // 87 bytes is one more than the SHA-1 limit, so encryption fails with NTE_BAD_LEN.
    Bytes tooLong(128 - 41, 1), cipher;
    EXPECT_FALSE(RsaEncrypt(Rsa().get(), EVP_sha1(), tooLong, cipher));
    EXPECT_EQ(GetLastError(), NTE_BAD_LEN);
}

}  // namespace
