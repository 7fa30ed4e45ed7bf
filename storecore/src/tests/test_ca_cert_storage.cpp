/*
 * Tests CACertStorage, which loads a CA list signed by an authority key and a user list signed by
 * the store key, both in the JCF layout that Jcf() builds. The layout is "JEXSIG1", a 20-character
 * name, a 40-character thumbprint, a 4-byte little-endian signature length, the signature, and a
 * JSON array of {"pem": ...} objects. Keys and four self-signed CA certificates are made once per
 * suite. Each test gets a fresh temporary directory holding the two list paths and the store key
 * file. The tests cover load order, the statuses of rejected files, a bad certificate emptying the
 * store, the signed rewrite of a user list with duplicates, and signing that fails without
 * touching the file.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>

#include "storecore/src/CACertStorage.h"
#include "storecore/src/tests/ProcessHelpers.h"
#include "storecore/src/tests/TestCerts.h"

namespace fs = std::filesystem;
using namespace Sorvat::Core;
using namespace storecore_test;

namespace {

std::string Base64(const std::vector<unsigned char>& bytes)
{
    // EVP_EncodeBlock writes no line breaks but adds a trailing NUL, hence the +1. For 5 bytes the
    // buffer is 4 * 2 + 1 = 9 and n is 8, which the resize keeps.
    std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
    const int n =
        EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), bytes.data(), static_cast<int>(bytes.size()));
    out.resize(static_cast<std::size_t>(n));
    return out;
}

std::string ReadAll(const fs::path& path)
{
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

void WriteAll(const fs::path& path, const std::string& bytes)
{
    // The temporary stream is flushed and closed at the end of the statement, so the file is
    // complete when the call returns.
    std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}

// Holds the name and thumbprint written into a JCF header, together with the RSA key whose public
// half goes into the settings.
struct Signer {
    std::string name;
    std::string thumbprint;
    Pkey key;

    CASigner Setting() const
    {
        unsigned char* p = nullptr;
        const int n = i2d_PublicKey(key.get(), &p);  // PKCS#1 RSAPublicKey
        std::vector<unsigned char> der(p, p + n);
        OPENSSL_free(p);
        // The public key goes into the settings as Base64 of its DER form.
        return {name, thumbprint, Base64(der)};
    }
    std::vector<unsigned char> Sign(const std::string& content) const
    {
        EVP_MD_CTX* ctx = EVP_MD_CTX_new();
        EVP_DigestSignInit(ctx, nullptr, EVP_sha256(), nullptr, key.get());
        std::size_t n = 0;
        // The first call, with a null buffer, only reports the largest signature size. The second
        // call signs, and the resize keeps the actual length.
        EVP_DigestSign(ctx, nullptr, &n, reinterpret_cast<const unsigned char*>(content.data()), content.size());
        std::vector<unsigned char> sig(n);
        EVP_DigestSign(ctx, sig.data(), &n, reinterpret_cast<const unsigned char*>(content.data()), content.size());
        EVP_MD_CTX_free(ctx);
        sig.resize(n);
        return sig;
    }
};

// A JCF file as the authority's tools make it.
std::string Jcf(const std::string& name, const std::string& thumbprint, const std::vector<unsigned char>& signature,
                const std::string& content)
{
    // With the 20-character names and 40-character thumbprints used here, the header is 67 bytes.
    // The length follows low byte first, so a 256-byte signature is written as 00 01 00 00 and the
    // signature starts at offset 71.
    std::string out = "JEXSIG1" + name + thumbprint;
    const auto length = static_cast<std::uint32_t>(signature.size());
    for (int shift = 0; shift < 32; shift += 8)
        out.push_back(static_cast<char>((length >> shift) & 0xFF));
    out.append(signature.begin(), signature.end());
    return out + content;
}

std::string Jcf(const Signer& signer, const std::string& content)
{
    return Jcf(signer.name, signer.thumbprint, signer.Sign(content), content);
}

std::string List(const std::vector<std::string>& pems)
{
    std::string out = "[";
    for (std::size_t i = 0; i < pems.size(); ++i) {
        std::string escaped;
        for (char c : pems[i])
            escaped += c == '\n' ? std::string("\\n") : std::string(1, c);
        // Newlines are escaped as \n so each PEM fits in a JSON string. The extra "note" field is
        // ignored by the tests.
        out += (i ? ",{\"pem\":\"" : "{\"pem\":\"") + escaped + "\",\"note\":1}";
    }
    return out + "]";
}

class CAStoreTest : public ::testing::Test {
protected:
    // Keys are made once per suite, because generating RSA keys is slow. caKey self-signs the
    // certificates "CA 0" to "CA 3" with serials 1 to 4. pems[i] and ders[i] are the same
    // certificate.
    static void SetUpTestSuite()
    {
        signer1 = new Signer{"CA JEX 2019         ", std::string(40, 'A'), RsaKey(2048)};
        signer2 = new Signer{"CA SZR              ", "0123456789ABCDEF0123456789ABCDEF01234567", RsaKey(2048)};
        store = new Signer{"CACertStorage       ", "FEDCBA9876543210FEDCBA9876543210FEDCBA98", RsaKey(2048)};
        caKey = new Pkey(RsaKey(1024));
        for (int i = 0; i < 4; ++i) {
            CertSpec spec;
            spec.commonName = "CA " + std::to_string(i);
            spec.serial = i + 1;
            Cert c = MakeCert(caKey->get(), caKey->get(), spec);
            pems.push_back(Pem(c.get()));
            ders.push_back(Der(c.get()));
        }
    }
    static void TearDownTestSuite()
    {
        delete signer1;
        delete signer2;
        delete store;
        delete caKey;
    }

    void SetUp() override
    {
        root = MakeTempDir("jex_castore");
        fs::create_directories(root / "share");
        fs::create_directories(root / "user");
        // The user directory is owner-only, so any file left behind there can be checked with a
        // directory count.
        fs::permissions(root / "user", fs::perms::owner_all, fs::perm_options::replace);
        settings.authoritySigner1 = signer1->Setting();
        settings.authoritySigner2 = signer2->Setting();
        settings.storeSigner = store->Setting();
        settings.caListPath = (root / "share" / "CA_Certificates.jcf").string();
        settings.userListPath = (root / "user" / "User_CA_Certificates.jcf").string();
        settings.storeSignerKeyFile = (root / "store.key").string();
        unsigned char* p = nullptr;
        const int n = i2d_PrivateKey(store->key.get(), &p);  // PKCS#1 RSAPrivateKey
        // The store key is written as one Base64 line of DER with mode 0600. The "readable by
        // others" case expects a signing error once the others bits are added.
        WriteAll(settings.storeSignerKeyFile, Base64(std::vector<unsigned char>(p, p + n)) + "\n");
        OPENSSL_free(p);
        fs::permissions(settings.storeSignerKeyFile, fs::perms::owner_read | fs::perms::owner_write,
                        fs::perm_options::replace);
    }
    void TearDown() override
    {
        std::error_code ec;
        fs::remove_all(root, ec);
    }

    void WriteCaList(const std::string& bytes) { WriteAll(settings.caListPath, bytes); }
    void WriteUserList(const std::string& bytes) { WriteAll(settings.userListPath, bytes); }

    // The rewritten user list checked by the openssl command against the store signer's key.
    bool OpensslVerifies(const std::string& jcf)
    {
        // Only the two low bytes of the little-endian length at offset 67 are read, which is
        // enough for the 256-byte signature of a 2048-bit key.
        const std::uint32_t length = static_cast<unsigned char>(jcf[67]) | (static_cast<unsigned char>(jcf[68]) << 8);
        WriteAll(root / "sig.bin", jcf.substr(71, length));
        WriteAll(root / "content.json", jcf.substr(71 + length));
        BIO* bio = BIO_new_file((root / "store.pub").c_str(), "w");
        PEM_write_bio_PUBKEY(bio, store->key.get());
        BIO_free(bio);
        const std::string command = "openssl dgst -sha256 -verify '" + (root / "store.pub").string() +
                                    "' -signature '" + (root / "sig.bin").string() + "' '" +
                                    (root / "content.json").string() + "' >/dev/null 2>&1";
        // Needs the openssl command on PATH. A result of 0 means openssl checked the signature and
        // found it valid.
        return std::system(command.c_str()) == 0;
    }

    // Kept as raw pointers to statics so that the suite setup can create them once and
    // TearDownTestSuite can free them.
    static Signer* signer1;
    static Signer* signer2;
    static Signer* store;
    static Pkey* caKey;
    static std::vector<std::string> pems;
    static std::vector<std::vector<unsigned char>> ders;
    fs::path root;
    CACertStorageSettings settings;
};

Signer* CAStoreTest::signer1 = nullptr;
Signer* CAStoreTest::signer2 = nullptr;
Signer* CAStoreTest::store = nullptr;
Pkey* CAStoreTest::caKey = nullptr;
std::vector<std::string> CAStoreTest::pems;
std::vector<std::vector<unsigned char>> CAStoreTest::ders;

}  // namespace

// The CA list comes first, so the user certificate is at index 2 and GetCaCount counts only the
// first list. IndexOf gives Size(), here 3, for an unknown certificate, while GetDer and GetPem
// throw past the end.
TEST_F(CAStoreTest, BothListsLoadInOrder)
{
    WriteCaList(Jcf(*signer1, List({pems[0], pems[1]})));
    WriteUserList(Jcf(*store, List({pems[2]})));
    CACertStorage s(settings);
    EXPECT_EQ(s.GetError(), 0u);
    EXPECT_EQ(s.GetStatus(), 0u);
    ASSERT_EQ(s.Size(), 3u);
    EXPECT_EQ(s.GetCaCount(), 2u);
    EXPECT_EQ(s.GetDer(0), ders[0]);
    EXPECT_EQ(s.GetDer(2), ders[2]);
    EXPECT_EQ(s.GetPem(1), pems[1]);
    EXPECT_EQ(s.IndexOf(ders[2]), 2u);
    EXPECT_EQ(s.IndexOf(ders[3]), 3u);
    EXPECT_THROW(s.GetDer(3), std::out_of_range);
    EXPECT_THROW(s.GetPem(99), std::out_of_range);
}

// A list signed by the second authority key is also accepted. A valid alternative path replaces
// the default one, and a broken one makes the storage fall back to the default.
TEST_F(CAStoreTest, CaListOfTheSecondSignerAndTheAlternativePath)
{
    WriteCaList(Jcf(*signer2, List({pems[0]})));
    CACertStorage s(settings);
    EXPECT_EQ(s.Size(), 1u);  // accepted after the first signer's name did not match

    // The alternative path wins when it holds a valid list...
    const fs::path alt = root / "alt.jcf";
    WriteAll(alt, Jcf(*signer1, List({pems[1], pems[2]})));
    settings.alternativeCaListPath = alt.string();
    CACertStorage withAlt(settings);
    EXPECT_EQ(withAlt.GetCaCount(), 2u);
    // ...and the default path is read when it does not.
    WriteAll(alt, "JEXSIG1 broken");
    CACertStorage brokenAlt(settings);
    EXPECT_EQ(brokenAlt.GetCaCount(), 1u);
}

// In every case the user list is refused with the expected status but no error. The CA certificate
// still loads, and the user file stays byte for byte as written.
TEST_F(CAStoreTest, RejectedFilesAddNothing)
{
    WriteCaList(Jcf(*signer1, List({pems[0]})));
    const std::string userContent = List({pems[1]});
    const std::vector<unsigned char> userSig = store->Sign(userContent);
    std::string tampered = Jcf(*store, userContent);
    tampered.back() = ' ';
    // A lowercase thumbprint gives StatusUnreadable rather than a bad signature, so the header has
    // to match exactly before any signature check.
    std::string lowercase = Jcf(store->name, "fedcba9876543210fedcba9876543210fedcba98", userSig, userContent);
    // The 171 bytes hold the header, the length of a full signature and only 100 signature bytes.
    std::string longSignature = Jcf(*store, userContent).substr(0, 71 + 100);
    struct Case {
        const char* what;
        std::string bytes;
        std::uint32_t status;
    } cases[] = {
        {"content changed after signing", tampered, CACertStorage::StatusBadSignature},
        {"signed by another key", Jcf(store->name, store->thumbprint, signer1->Sign(userContent), userContent),
         CACertStorage::StatusBadSignature},
        {"thumbprint in lowercase", lowercase, CACertStorage::StatusUnreadable},
        {"wrong magic", "JEXSIG2" + Jcf(*store, userContent).substr(7), CACertStorage::StatusUnreadable},
        {"signature longer than the file", longSignature, CACertStorage::StatusUnreadable},
        {"empty file", "", CACertStorage::StatusUnreadable},
        {"not an array", Jcf(*store, "{\"pem\":1}"), CACertStorage::StatusJson},
        {"not JSON", Jcf(*store, "[{"), CACertStorage::StatusJson},
    };
    for (const Case& c : cases) {
        WriteUserList(c.bytes);
        CACertStorage s(settings);
        EXPECT_EQ(s.GetStatus(), c.status) << c.what;
        EXPECT_EQ(s.GetError(), 0u) << c.what;
        EXPECT_EQ(s.Size(), 1u) << c.what;  // the CA certificate stays
        EXPECT_EQ(ReadAll(settings.userListPath), c.bytes) << c.what;
    }
}

// One bad certificate in the user list empties the whole store, CA entries included, and sets
// ErrorCertificate. Index 40 falls inside the Base64 body, after the 28-character BEGIN line.
TEST_F(CAStoreTest, BrokenCertificateEmptiesTheWholeStore)
{
    WriteCaList(Jcf(*signer1, List({pems[0], pems[1]})));
    std::string broken = pems[2];
    broken[40] = '*';
    WriteUserList(Jcf(*store, List({pems[3], broken})));
    CACertStorage s(settings);
    EXPECT_EQ(s.GetError(), CACertStorage::ErrorCertificate);
    EXPECT_EQ(s.Size(), 0u);

    // A certificate without a common name is refused the same way.
    CertSpec noCn;
    noCn.commonName.clear();
    Cert anonymous = MakeCert(caKey->get(), caKey->get(), noCn);
    WriteUserList(Jcf(*store, List({Pem(anonymous.get())})));
    // Load() reads both files again on the same object, so a second refusal also leaves it empty.
    s.Load();
    EXPECT_EQ(s.GetError(), CACertStorage::ErrorCertificate);
    EXPECT_EQ(s.Size(), 0u);
}

// pems[1] is in both lists. It is dropped from the user entries, leaving ders[2] and ders[3] at
// indices 2 and 3. The user list is rewritten under the store name, signed with the store key and
// set to owner read/write only even though group read was set before. The CA file stays untouched.
TEST_F(CAStoreTest, DuplicatesAreDroppedFromARewrittenUserList)
{
    const std::string caFile = Jcf(*signer1, List({pems[0], pems[1]}));
    WriteCaList(caFile);
    WriteUserList(Jcf(*store, List({pems[2], pems[1], pems[3]})));
    fs::permissions(settings.userListPath, fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read,
                    fs::perm_options::replace);

    CACertStorage s(settings);
    EXPECT_EQ(s.GetStatus(), CACertStorage::StatusDuplicate);
    EXPECT_EQ(s.GetError(), 0u);
    ASSERT_EQ(s.Size(), 4u);
    EXPECT_EQ(s.GetDer(2), ders[2]);
    EXPECT_EQ(s.GetDer(3), ders[3]);

    const std::string rewritten = ReadAll(settings.userListPath);
    ASSERT_GT(rewritten.size(), 71u);
    EXPECT_EQ(rewritten.substr(0, 67), "JEXSIG1" + store->name + store->thumbprint);
    EXPECT_TRUE(OpensslVerifies(rewritten));
    EXPECT_EQ(ReadAll(settings.caListPath), caFile);
    EXPECT_EQ(fs::status(settings.userListPath).permissions() & fs::perms::all,
              fs::perms::owner_read | fs::perms::owner_write);

    // The next start reads the rewritten list without a duplicate.
    CACertStorage again(settings);
    EXPECT_EQ(again.GetStatus(), 0u);
    EXPECT_EQ(again.Size(), 4u);
    EXPECT_EQ(again.IndexOf(ders[1]), 1u);
}

// The user list repeats the CA certificate, so loading tries to rewrite it. For each way of
// spoiling the key, loading reports ErrorSigning and the original file stays. No temporary file is
// left next to it, and WriteSignedFile returns an empty string.
TEST_F(CAStoreTest, FailedSigningLeavesTheUserListAlone)
{
    WriteCaList(Jcf(*signer1, List({pems[0]})));
    const std::string userFile = Jcf(*store, List({pems[0], pems[2]}));
    struct Case {
        const char* what;
        std::function<void()> spoil;
    } cases[] = {
        {"no key configured", [&] { settings.storeSignerKeyFile.clear(); }},
        {"key file missing", [&] { fs::remove(settings.storeSignerKeyFile); }},
        {"key readable by others",
         [&] { fs::permissions(settings.storeSignerKeyFile, fs::perms::others_read, fs::perm_options::add); }},
        {"key not Base64 DER", [&] { WriteAll(settings.storeSignerKeyFile, "not a key"); }},
    };
    for (const Case& c : cases) {
        // TearDown and SetUp restore the directory, the settings and the key file, because each
        // case spoils them differently.
        TearDown();
        SetUp();
        WriteCaList(Jcf(*signer1, List({pems[0]})));
        WriteUserList(userFile);
        c.spoil();
        CACertStorage s(settings);
        EXPECT_EQ(s.GetError(), CACertStorage::ErrorSigning) << c.what;
        EXPECT_EQ(ReadAll(settings.userListPath), userFile) << c.what;
        EXPECT_EQ(std::distance(fs::directory_iterator(root / "user"), fs::directory_iterator()), 1) << c.what;
        EXPECT_EQ(s.WriteSignedFile("[]"), "") << c.what;
    }
}

// When neither list exists, the store is empty with no status and no error. PemToDer returns only
// the first of two concatenated certificates, and an empty result for text without one.
TEST_F(CAStoreTest, MissingFilesLeaveAnEmptyStore)
{
    CACertStorage s(settings);
    EXPECT_EQ(s.Size(), 0u);
    EXPECT_EQ(s.GetStatus(), 0u);
    EXPECT_EQ(s.GetError(), 0u);
    EXPECT_TRUE(CACertStorage::PemToDer("no certificate here").empty());
    EXPECT_EQ(CACertStorage::PemToDer(pems[0] + pems[1]), ders[0]);
    EXPECT_EQ(CACertStorage::DerToPem(ders[1]), pems[1]);
}

// The user list path is built from XDG_DATA_HOME because its own variable is unset. The signer
// names keep their 20-character padding. The variables change the process environment and are
// cleared again at the end.
TEST(CAStoreSettingsTest, EnvironmentOverridesTheDefaults)
{
    ::setenv("XDG_DATA_HOME", "/tmp/xdg-data", 1);
    ::unsetenv("JEX_SORVAT_USER_CA_LIST");
    ::setenv("JEX_SORVAT_CA_LIST", "/opt/ca.jcf", 1);
    ::setenv("JEX_SORVAT_CA_SIGNER2_THUMBPRINT", "ABCD", 1);
    const CACertStorageSettings s = CACertStorageSettings::FromEnvironment();
    EXPECT_EQ(s.userListPath, "/tmp/xdg-data/Jex Sorvat/User_CA_Certificates.jcf");
    EXPECT_EQ(s.caListPath, "/opt/ca.jcf");
    EXPECT_EQ(s.authoritySigner1.name, "CA JEX 2019         ");
    EXPECT_EQ(s.authoritySigner2.name, "CA SZR              ");
    EXPECT_EQ(s.storeSigner.name, "CACertStorage       ");
    EXPECT_EQ(s.authoritySigner2.thumbprint, "ABCD");
    ::unsetenv("JEX_SORVAT_CA_LIST");
    ::unsetenv("JEX_SORVAT_CA_SIGNER2_THUMBPRINT");
    ::unsetenv("XDG_DATA_HOME");
}
