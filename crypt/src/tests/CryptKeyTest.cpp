/*
 * Tests CryptKey and its RSA and EC subclasses, which wrap OpenSSL EVP_PKEY objects. It covers
 * creation by key kind, import from PEM, PKCS#12 and certificates with narrow or wide passwords,
 * raw RSA operations, and a private-key callback that routes signing to an outside function while
 * the object holds only the public key. Keys come from the shared Kit::Instance(). The stub
 * signers find the real private key in the key object's app or ex data, and global counters show
 * whether OpenSSL went through the callback. The fixture clears the OpenSSL error queue and the
 * counters before each test, and several tests check that failed operations leave no error queued.
 */
#include "crypt/src/x509/CryptKey.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include <openssl/cms.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/pkcs12.h>
#include <openssl/provider.h>
#include <openssl/proverr.h>
#include <openssl/evperr.h>
#include <openssl/pemerr.h>
#include <openssl/x509.h>

#include "crypt/src/CryptException.h"
#include "testkit/JexTestKit.h"

namespace {

using JexCrypt2Lib::CryptException;
using JexCrypt2Lib::CryptKey;
using JexCrypt2Lib::CryptKeyEC;
using JexCrypt2Lib::CryptKeyRSA;
using JexTestKit::Kit;

using PkeyPtr = std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)>;
using ReqPtr = std::unique_ptr<X509_REQ, decltype(&X509_REQ_free)>;
using BioPtr = std::unique_ptr<BIO, decltype(&BIO_free)>;

// A missing exception is recorded with ADD_FAILURE, so the test keeps running. The message is
// compared only when detail is given.
template <typename F>
void ExpectCode(F&& f, int code, const std::wstring* detail = nullptr)
{
    try {
        f();
        ADD_FAILURE() << "no exception, expected " << code;
    } catch (const CryptException& e) {
        EXPECT_EQ(e.GetCode(), code);
        if (detail) {
            EXPECT_EQ(e.GetMessage(), *detail);
        }
    }
}

std::string ReadText(const std::string& file)
{
    const auto bytes = Kit::Instance().ReadFile(file);
    return std::string(bytes.begin(), bytes.end());
}

// A public-only, provider-native copy of a kit key, as a provider hands it out.
PkeyPtr PublicOnly(EVP_PKEY* key)
{
    // i2d_PUBKEY allocates `der`, which is freed after decoding. The round trip through the
    // public-key encoding drops the private part, leaving a key that can only verify.
    unsigned char* der = nullptr;
    const int length = i2d_PUBKEY(key, &der);
    const unsigned char* p = der;
    PkeyPtr pub(d2i_PUBKEY(nullptr, &p, length), &EVP_PKEY_free);
    OPENSSL_free(der);
    return pub;
}

// Stub signers: the private key lives in the ex-data slot 0, as a provider's
// key object would.
int g_rsaCalls = 0;
int g_lastRsaPadding = -100;
// Records every call and its padding so tests can check what the signer asked for. Returns -1 when
// no private key was stored in the app data.
int StubRsaPrivateEncrypt(int flen, const unsigned char* from, unsigned char* to, RSA* rsa, int padding)
{
    ++g_rsaCalls;
    g_lastRsaPadding = padding;
    auto* priv = static_cast<RSA*>(RSA_get_app_data(rsa));
    return priv ? RSA_private_encrypt(flen, from, to, priv, padding) : -1;
}

int g_ecCalls = 0;
// The two BIGNUM arguments are ignored. Returns null when ex-data slot 0 holds no key.
ECDSA_SIG* StubEcdsaSign(const unsigned char* dgst, int dlen, const BIGNUM*, const BIGNUM*, EC_KEY* eckey)
{
    ++g_ecCalls;
    auto* priv = static_cast<EC_KEY*>(EC_KEY_get_ex_data(eckey, 0));
    return priv ? ECDSA_do_sign(dgst, dlen, priv) : nullptr;
}

// Builds a minimal request with one CN entry, signs it with SHA-256 using `signing` and verifies
// it with `verifying`. The result is true only if both steps succeed, so a callback key must
// produce a signature that the real public key accepts.
bool SignAndVerifyRequest(EVP_PKEY* signing, EVP_PKEY* verifying)
{
    ReqPtr req(X509_REQ_new(), &X509_REQ_free);
    X509_NAME* name = X509_REQ_get_subject_name(req.get());
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8, reinterpret_cast<const unsigned char*>("t"), -1, -1, 0);
    X509_REQ_set_pubkey(req.get(), verifying);
    if (X509_REQ_sign(req.get(), signing, EVP_sha256()) <= 0)
        return false;
    return X509_REQ_verify(req.get(), verifying) == 1;
}

class CryptKeyTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Clearing here means each ERR_peek_error check sees only errors from the current test.
        ERR_clear_error();
        g_rsaCalls = g_ecCalls = 0;
    }
    const Kit& kit = Kit::Instance();
};

TEST_F(CryptKeyTest, CreateByKeyKind)
{
    // Create chooses the subclass from the key's kind. It returns null for a null key and for
    // kinds it does not handle, such as the Ed25519 key below.
    EXPECT_EQ(CryptKey::Create(nullptr), nullptr);
    std::unique_ptr<CryptKey> rsa(CryptKey::Create(kit.Key("leaf_rsa")));
    std::unique_ptr<CryptKey> ec(CryptKey::Create(kit.Key("leaf_p256")));
    ASSERT_NE(dynamic_cast<CryptKeyRSA*>(rsa.get()), nullptr);
    ASSERT_NE(dynamic_cast<CryptKeyEC*>(ec.get()), nullptr);
    // Pointer equality: the object refers to the kit's own EVP_PKEY.
    EXPECT_EQ(rsa->GetEvpPkey(), kit.Key("leaf_rsa"));
    // A full RSA key reports 3 and a full P-256 key reports 6. The public-only copies below report
    // 1 for RSA and 4 for P-384.
    EXPECT_EQ(rsa->GetKeyType(), 3);
    EXPECT_EQ(ec->GetKeyType(), 6);

    PkeyPtr ed(EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519"), &EVP_PKEY_free);
    EXPECT_EQ(CryptKey::Create(ed.get()), nullptr);
    // A key of the other kind is not taken.
    CryptKeyEC wrong(kit.Key("leaf_rsa"));
    EXPECT_EQ(wrong.GetEvpPkey(), nullptr);
    EXPECT_EQ(wrong.GetKeyType(), 0);

    PkeyPtr pub = PublicOnly(kit.Key("leaf_p384"));
    EXPECT_EQ(CryptKeyEC(pub.get()).GetKeyType(), 4);
    PkeyPtr rsaPub = PublicOnly(kit.Key("leaf_rsa"));
    EXPECT_EQ(CryptKeyRSA(rsaPub.get()).GetKeyType(), 1);
}

TEST_F(CryptKeyTest, ImportPemPlainAndEncrypted)
{
    const std::string plain = ReadText("leaf_rsa.key.pem");
    CryptKeyRSA key(nullptr);
    // The cast selects the narrow-password overload, since a bare nullptr would fit both the char
    // and wchar_t forms.
    key.ImportText(plain.c_str(), static_cast<const char*>(nullptr));
    EXPECT_EQ(key.GetKeyType(), 3);
    EXPECT_EQ(EVP_PKEY_eq(key.GetEvpPkey(), kit.Key("leaf_rsa")), 1);

    for (const char* file : {"leaf_rsa.pkcs8.pem", "leaf_rsa.trad.pem"}) {
        const std::string text = ReadText(file);
        CryptKeyRSA narrow(nullptr);
        // Each file is read through both overloads, and the wide L"secret" opens the same files as
        // kPassword.
        narrow.ImportText(text.c_str(), JexTestKit::kPassword);
        EXPECT_EQ(narrow.GetKeyType(), 3) << file;
        CryptKeyRSA wide(nullptr);
        wide.ImportText(text.c_str(), L"secret");
        EXPECT_EQ(wide.GetKeyType(), 3) << file;
        // No password for an encrypted key: refused without asking anyone.
        CryptKeyRSA none(nullptr);
        // Code 107 rather than 132: a missing password for an encrypted key is not treated as a
        // wrong password.
        ExpectCode([&] { none.ImportText(text.c_str(), static_cast<const char*>(nullptr)); }, 107);
        EXPECT_EQ(none.GetEvpPkey(), nullptr);
    }
}

// An encrypted PEM whose decryption with "wrong" is known to fail on the
// padding (a wrong key gives valid padding by chance once in 256 files).
std::string EncryptedPem(EVP_PKEY* key, bool pkcs8)
{
    // Each encryption uses a fresh salt and IV, so up to 20 tries are made until one fails with
    // "wrong" on a decryption error. An empty result means none did.
    for (int attempt = 0; attempt < 20; ++attempt) {
        BioPtr bio(BIO_new(BIO_s_mem()), &BIO_free);
        const char* pass = JexTestKit::kPassword;
        const int ok = pkcs8 ? PEM_write_bio_PKCS8PrivateKey(bio.get(), key, EVP_aes_256_cbc(), nullptr, 0, nullptr,
                                                             const_cast<char*>(pass))
                             : PEM_write_bio_PrivateKey_traditional(bio.get(), key, EVP_aes_256_cbc(), nullptr, 0,
                                                                    nullptr, const_cast<char*>(pass));
        if (!ok)
            return {};
        char* data = nullptr;
        const long length = BIO_get_mem_data(bio.get(), &data);
        std::string text(data, static_cast<std::size_t>(length));
        BioPtr in(BIO_new_mem_buf(text.data(), static_cast<int>(text.size())), &BIO_free);
        ERR_clear_error();
        // With a null callback and a user pointer, OpenSSL uses the pointer as the passphrase.
        EVP_PKEY* probe = PEM_read_bio_PrivateKey(in.get(), nullptr, nullptr, const_cast<char*>("wrong"));
        bool badDecrypt = false;
        unsigned long code;
        // Drains the whole queue so that nothing leaks into the calling test. Any of the three
        // listed reasons marks the failure as a decryption failure.
        while ((code = ERR_get_error()) != 0)
            badDecrypt |= ERR_GET_REASON(code) == 100 || ERR_GET_REASON(code) == 101 || ERR_GET_REASON(code) == 116;
        EVP_PKEY_free(probe);
        // Requires both no key and a decryption reason, so the test below takes the ordinary
        // bad-decrypt path.
        if (!probe && badDecrypt)
            return text;
    }
    return {};
}

TEST_F(CryptKeyTest, WrongPasswordGives132)
{
    for (bool pkcs8 : {true, false}) {
        const std::string text = EncryptedPem(kit.Key("leaf_rsa"), pkcs8);
        ASSERT_FALSE(text.empty());
        CryptKeyRSA key(kit.Key("leaf_rsa"));
        // Both overloads give 132, and a failed import discards the key held before it.
        ExpectCode([&] { key.ImportText(text.c_str(), "wrong"); }, 132);
        EXPECT_EQ(key.GetEvpPkey(), nullptr);  // the held key is gone
        ExpectCode([&] { key.ImportText(text.c_str(), L"wrong"); }, 132);
        // A failed import leaves nothing on OpenSSL's error queue.
        EXPECT_EQ(ERR_peek_error(), 0u);
    }
}

// About one wrong password in 256 leaves valid CBC padding, so OpenSSL
// reports a decoding error rather than "bad decrypt": still a wrong password.
TEST_F(CryptKeyTest, WrongPasswordWithValidPaddingGives132)
{
    BioPtr out(BIO_new(BIO_s_mem()), &BIO_free);
    ASSERT_EQ(PEM_write_bio_PrivateKey_traditional(out.get(), kit.Key("leaf_rsa"), EVP_aes_128_cbc(), nullptr, 0,
                                                   nullptr, const_cast<char*>(JexTestKit::kPassword)),
              1);
    char* data = nullptr;
    const long length = BIO_get_mem_data(out.get(), &data);
    const std::string text(data, static_cast<std::size_t>(length));

    std::string lucky;  // a wrong password whose failure is not "bad decrypt"
    for (int i = 0; i < 20000 && lucky.empty(); ++i) {
        const std::string candidate = "wrong" + std::to_string(i);
        BioPtr in(BIO_new_mem_buf(text.data(), static_cast<int>(text.size())), &BIO_free);
        ERR_clear_error();
        PkeyPtr probe(PEM_read_bio_PrivateKey(in.get(), nullptr, nullptr, const_cast<char*>(candidate.c_str())),
                      &EVP_PKEY_free);
        bool badDecrypt = false;
        for (unsigned long code; (code = ERR_get_error()) != 0;) {
            const int lib = ERR_GET_LIB(code);
            const int reason = ERR_GET_REASON(code);
            badDecrypt |= (lib == ERR_LIB_EVP && reason == EVP_R_BAD_DECRYPT) ||
                          (lib == ERR_LIB_PROV && reason == PROV_R_BAD_DECRYPT) ||
                          (lib == ERR_LIB_PEM && reason == PEM_R_BAD_DECRYPT);
        }
        // Keeps the first password that fails with no bad-decrypt error, so the import must also
        // map a later decoding failure to 132.
        if (!probe && !badDecrypt)
            lucky = candidate;
    }
    ASSERT_FALSE(lucky.empty());
    CryptKeyRSA key(kit.Key("leaf_rsa"));
    ExpectCode([&] { key.ImportText(text.c_str(), lucky.c_str()); }, 132);
    EXPECT_EQ(key.GetEvpPkey(), nullptr);
    EXPECT_EQ(ERR_peek_error(), 0u);
    // Without a password the encrypted key stays unreadable, not a wrong password.
    ExpectCode([&] { key.ImportText(text.c_str(), static_cast<const char*>(nullptr)); }, 107);
}

TEST_F(CryptKeyTest, ImportArgumentsAndKinds)
{
    CryptKeyRSA rsa(nullptr);
    const std::wstring pszKey = L"CryptKey - pszKey=NULL";
    const std::wstring keyLength = L"CryptKey - nKeyLength=0";
    const std::wstring pData = L"CryptKey - pData=NULL";
    const std::wstring nSize = L"CryptKey - nSize<=0";
    // Arguments are checked before any decoding. Null text, empty text, a null buffer or a size of
    // zero or less each give 102, with a detail naming the argument; empty text is reported as
    // nKeyLength=0.
    ExpectCode([&] { rsa.ImportText(nullptr, "x"); }, 102, &pszKey);
    ExpectCode([&] { rsa.ImportText("", "x"); }, 102, &keyLength);
    ExpectCode([&] { rsa.Import(nullptr, 5, "x"); }, 102, &pData);
    ExpectCode([&] { rsa.Import("abc", 0, "x"); }, 102, &nSize);
    ExpectCode([&] { rsa.ImportPfx(nullptr, 5, "x"); }, 102, &pData);
    ExpectCode([&] { rsa.ImportPfx(reinterpret_cast<const unsigned char*>("a"), -1, "x"); }, 102, &nSize);
    // Text that parses as no key gives 107, not 102.
    ExpectCode([&] { rsa.ImportText("not a key", "x"); }, 107);

    // An EC object refuses an RSA key and keeps nothing.
    const std::string rsaPem = ReadText("leaf_rsa.key.pem");
    CryptKeyEC ec(kit.Key("leaf_p256"));
    ExpectCode([&] { ec.ImportText(rsaPem.c_str(), static_cast<const char*>(nullptr)); }, 107);
    EXPECT_EQ(ec.GetEvpPkey(), nullptr);
    EXPECT_EQ(ec.GetKeyType(), 0);

    // A password that has no ASCII form is refused before any decoding.
    ExpectCode([&] { rsa.ImportText(rsaPem.c_str(), L"tajné"); }, 131);
    const auto p12 = kit.ReadFile("leaf_rsa.p12");
    ExpectCode([&] { rsa.ImportPfx(p12.data(), static_cast<int>(p12.size()), L"heslo€"); }, 131);
}

TEST_F(CryptKeyTest, ImportPfx)
{
    // Each container is imported, then refused with a wrong password (132, which also clears the
    // held key), then refused by the EC class (107).
    for (const char* file : {"leaf_rsa.p12", "leaf_rsa_legacy.p12"}) {
        const auto p12 = kit.ReadFile(file);
        CryptKeyRSA key(nullptr);
        key.ImportPfx(p12.data(), static_cast<int>(p12.size()), JexTestKit::kPassword);
        EXPECT_EQ(key.GetKeyType(), 3) << file;
        EXPECT_EQ(EVP_PKEY_eq(key.GetEvpPkey(), kit.Key("leaf_rsa")), 1) << file;
        ExpectCode([&] { key.ImportPfx(p12.data(), static_cast<int>(p12.size()), "wrong"); }, 132);
        EXPECT_EQ(key.GetEvpPkey(), nullptr);
        CryptKeyEC ec(nullptr);
        ExpectCode([&] { ec.ImportPfx(p12.data(), static_cast<int>(p12.size()), L"secret"); }, 107);
    }
    // A PKCS#12 file that holds a certificate but no key.
    {
        // Built in memory with a certificate and a null key.
        PKCS12* certOnly =
            PKCS12_create(JexTestKit::kPassword, nullptr, nullptr, kit.Cert("leaf_rsa"), nullptr, 0, 0, 0, 0, 0);
        ASSERT_NE(certOnly, nullptr);
        unsigned char* der = nullptr;
        const int length = i2d_PKCS12(certOnly, &der);
        PKCS12_free(certOnly);
        ASSERT_GT(length, 0);
        CryptKeyRSA key(kit.Key("leaf_rsa"));
        // A container without a key gives 107 and drops the key held before.
        ExpectCode([&] { key.ImportPfx(der, length, JexTestKit::kPassword); }, 107);
        EXPECT_EQ(key.GetEvpPkey(), nullptr);
        OPENSSL_free(der);
    }
    // A short byte string that is not a PKCS#12 container gives 112, which is distinct from 107
    // and 132, and leaves no OpenSSL error queued.
    const std::vector<unsigned char> corrupt = {0x30, 0x03, 0x02, 0x01, 0x03};
    CryptKeyRSA key(nullptr);
    ExpectCode([&] { key.ImportPfx(corrupt.data(), static_cast<int>(corrupt.size()), "x"); }, 112);
    EXPECT_EQ(ERR_peek_error(), 0u);
}

using X509Ptr = std::unique_ptr<X509, decltype(&X509_free)>;

// Decoded from DER as a certificate from outside is: the kit's in-process
// certificates still carry the private key they were made with.
X509Ptr LoadCert(const std::string& name)
{
    // The file name is the key name plus ".crt.der".
    const auto der = Kit::Instance().ReadFile(name + ".crt.der");
    const unsigned char* p = der.data();
    return X509Ptr(d2i_X509(nullptr, &p, static_cast<long>(der.size())), &X509_free);
}

TEST_F(CryptKeyTest, ImportFromCertificate)
{
    X509Ptr rsaOwned = LoadCert("leaf_rsa");
    X509Ptr ecOwned = LoadCert("leaf_p256");
    X509* rsaCert = rsaOwned.get();
    X509* ecCert = ecOwned.get();
    ASSERT_NE(rsaCert, nullptr);
    ASSERT_NE(ecCert, nullptr);
    const std::wstring certNull = L"CryptKey - cert.GetX509()=NULL";
    const std::wstring keyType = L"CryptKey - eKeyType";

    CryptKeyRSA rsa(nullptr);
    // The last argument picks the form: RSA accepts 1 and 2, while 0, 3, 6 and 7 are refused below
    // with 102.
    rsa.ImportFromCertificate(rsaCert, nullptr, 1);
    EXPECT_EQ(rsa.GetKeyType(), 1);
    rsa.ImportFromCertificate(rsaCert, nullptr, 2);  // no attached key: the public part
    EXPECT_EQ(rsa.GetKeyType(), 1);
    EXPECT_EQ(EVP_PKEY_eq(rsa.GetEvpPkey(), X509_get0_pubkey(rsaCert)), 1);

    CryptKeyRSA attached(kit.Key("leaf_rsa"));
    // An attached key replaces the certificate's public key, and the object then holds the kit's
    // own EVP_PKEY with type 3.
    rsa.ImportFromCertificate(rsaCert, &attached, 2);
    EXPECT_EQ(rsa.GetEvpPkey(), kit.Key("leaf_rsa"));
    EXPECT_EQ(rsa.GetKeyType(), 3);

    ExpectCode([&] { rsa.ImportFromCertificate(nullptr, nullptr, 1); }, 102, &certNull);
    for (int bad : {0, 3, 6, 7})
        ExpectCode([&] { rsa.ImportFromCertificate(rsaCert, nullptr, bad); }, 102, &keyType);
    // A certificate of the other kind gives 107 for either accepted form.
    ExpectCode([&] { rsa.ImportFromCertificate(ecCert, nullptr, 2); }, 107);
    ExpectCode([&] { rsa.ImportFromCertificate(ecCert, nullptr, 4); }, 107);

    CryptKeyEC ec(nullptr);
    ec.ImportFromCertificate(ecCert, nullptr, 4);
    EXPECT_EQ(ec.GetKeyType(), 4);
    // For EC, form 5 without an attached key fails with 107, whereas RSA form 2 falls back to the
    // public part.
    ExpectCode([&] { ec.ImportFromCertificate(ecCert, nullptr, 5); }, 107);
    CryptKeyEC ecAttached(kit.Key("leaf_p256"));
    ec.ImportFromCertificate(ecCert, &ecAttached, 5);
    EXPECT_EQ(ec.GetKeyType(), 6);
}

TEST_F(CryptKeyTest, RawRsaOperations)
{
    CryptKeyRSA key(kit.Key("leaf_rsa"));
    const std::vector<unsigned char> plain = {'d', 'a', 't', 'a'};
    // Paddings 1 and 2 each round-trip, and the ciphertext is always 256 bytes, the modulus
    // length.
    for (int padding : {1, 2}) {
        const auto cipher = key.PublicEncrypt(plain, padding);
        EXPECT_EQ(cipher.size(), 256u);
        EXPECT_EQ(key.PrivateDecrypt(cipher, padding), plain) << padding;
    }
    // A block that is not PKCS#1 v1.5 encryption padding (here a signature
    // block, type 1) does not decrypt as such. (OAEP ciphertext is no fixed
    // proof: about one in 10^5 decrypts to a well-formed type-2 block.)
    const auto oaep = key.PublicEncrypt(plain, 2);
    // Bytes 0x00 and 0x01 are followed by 0xFF filler, and the zero at index 200 ends the padding,
    // leaving 55 payload bytes. Raw encryption means a raw decryption would return exactly this
    // block.
    std::vector<unsigned char> block(256, 0xFF);
    block[0] = 0x00;
    block[1] = 0x01;
    block[200] = 0x00;
    std::vector<unsigned char> notEncryption(256);
    ASSERT_EQ(RSA_public_encrypt(256, block.data(), notEncryption.data(), key.GetRsa(), RSA_NO_PADDING), 256);
    ExpectCode([&] { key.PrivateDecrypt(notEncryption, 1); }, 190);
    // A PKCS#1 signature block opens with the public key.
    std::vector<unsigned char> sig(256);
    // Private-key encryption of 4 bytes with type-1 padding gives the 256-byte signature block
    // that PublicDecrypt reverses.
    const int n = RSA_private_encrypt(4, plain.data(), sig.data(), key.GetRsa(), RSA_PKCS1_PADDING);
    ASSERT_EQ(n, 256);
    EXPECT_EQ(key.PublicDecrypt(sig, 1), plain);
    // The OAEP ciphertext does not open as a type-1 block, which gives 190.
    ExpectCode([&] { key.PublicDecrypt(oaep, 1); }, 190);
    // Unknown paddings never select raw RSA.
    for (int padding : {0, 3, 7, -1}) {
        ExpectCode([&] { key.PublicEncrypt(plain, padding); }, 102);
        ExpectCode([&] { key.PrivateDecrypt(oaep, padding); }, 102);
    }
    // A pointer form without data is refused, not read.
    const std::wstring pData = L"CryptKeyRSA - pData=NULL";
    ExpectCode([&] { key.PrivateDecrypt(nullptr, 256, 1); }, 102, &pData);
    ExpectCode([&] { key.PublicDecrypt(nullptr, 256, 1); }, 102, &pData);
    ExpectCode([&] { key.PublicEncrypt(nullptr, 4, 1); }, 102, &pData);
    const std::vector<unsigned char> tooLong(300, 1);
    // 300 bytes cannot fit a 256-byte modulus, so this is an encryption error, 189.
    ExpectCode([&] { key.PublicEncrypt(tooLong, 1); }, 189);
    CryptKeyRSA empty(nullptr);
    // An object without a key gives 107 before any RSA call.
    ExpectCode([&] { empty.PublicEncrypt(plain, 1); }, 107);
    // None of these failures leaves an OpenSSL error queued.
    EXPECT_EQ(ERR_peek_error(), 0u);
}

TEST_F(CryptKeyTest, RsaCallbackKeySignsThroughTheCallback)
{
    PkeyPtr pub = PublicOnly(kit.Key("leaf_rsa"));
    // get1 adds a reference, which RSA_free releases at the end.
    RSA* priv = EVP_PKEY_get1_RSA(kit.Key("leaf_rsa"));
    CryptKeyRSA key(pub.get());
    EVP_PKEY* before = key.GetEvpPkey();
    // The second argument becomes the RSA app data, where StubRsaPrivateEncrypt finds the real
    // key.
    key.SetPrivateKeyCallback(&StubRsaPrivateEncrypt, priv);
    // The EVP_PKEY is replaced, so any pointer fetched before this call must be fetched again.
    EXPECT_NE(key.GetEvpPkey(), before);  // rebuilt with the method in place
    EXPECT_EQ(key.GetKeyType(), 1);       // holds no private key
    EXPECT_EQ(RSA_get_app_data(key.GetRsa()), priv);
    EXPECT_EQ(key.GetPrivateEncryptCallback(), &StubRsaPrivateEncrypt);

    // The object holds only the public key, so the request signs only through the stub, with one
    // call per signature.
    EXPECT_TRUE(SignAndVerifyRequest(key.GetEvpPkey(), pub.get()));
    EXPECT_EQ(g_rsaCalls, 1);
    EXPECT_EQ(g_lastRsaPadding, RSA_PKCS1_PADDING);

    // Clones share the key and its callback.
    std::unique_ptr<CryptKey> clone(key.Clone());
    // Clone shares the same EVP_PKEY pointer.
    EXPECT_EQ(clone->GetEvpPkey(), key.GetEvpPkey());
    EXPECT_EQ(static_cast<CryptKeyRSA*>(clone.get())->GetPrivateEncryptCallback(), &StubRsaPrivateEncrypt);
    EXPECT_TRUE(SignAndVerifyRequest(clone->GetEvpPkey(), pub.get()));
    EXPECT_EQ(g_rsaCalls, 2);

    // CMS signing reaches the callback as well.
    BioPtr data(BIO_new_mem_buf("cms content", -1), &BIO_free);
    CMS_ContentInfo* cms = CMS_sign(kit.Cert("leaf_rsa"), key.GetEvpPkey(), nullptr, data.get(), CMS_BINARY);
    ASSERT_NE(cms, nullptr);
    EXPECT_EQ(g_rsaCalls, 3);
    EXPECT_EQ(CMS_verify(cms, nullptr, nullptr, nullptr, nullptr, CMS_NO_SIGNER_CERT_VERIFY | CMS_BINARY), 1);
    CMS_ContentInfo_free(cms);

    // Plain software keys keep signing with OpenSSL's own code.
    EXPECT_TRUE(SignAndVerifyRequest(kit.Key("leaf_rsa"), kit.Key("leaf_rsa")));
    EXPECT_EQ(g_rsaCalls, 3);
    RSA_free(priv);
}

TEST_F(CryptKeyTest, EcCallbackKeysSignThroughTheCallback)
{
    for (const char* name : {"leaf_p256", "leaf_p384"}) {
        // Reset for each curve so that the expected counts of 1, 2 and 3 hold in every pass.
        g_ecCalls = 0;
        PkeyPtr pub = PublicOnly(kit.Key(name));
        EC_KEY* priv = EVP_PKEY_get1_EC_KEY(kit.Key(name));
        CryptKeyEC key(pub.get());
        key.SetPrivateKeyCallback(&StubEcdsaSign, priv);
        // Both curves report 4, the public-only value, because the callback key holds no private
        // part.
        EXPECT_EQ(key.GetKeyType(), 4) << name;
        EXPECT_EQ(EC_KEY_get_ex_data(key.GetEcKey(), 0), priv);
        EXPECT_TRUE(SignAndVerifyRequest(key.GetEvpPkey(), pub.get())) << name;
        EXPECT_EQ(g_ecCalls, 1) << name;
        std::unique_ptr<CryptKey> clone(key.Clone());
        EXPECT_EQ(clone->GetEvpPkey(), key.GetEvpPkey());
        EXPECT_TRUE(SignAndVerifyRequest(clone->GetEvpPkey(), pub.get())) << name;
        EXPECT_EQ(g_ecCalls, 2) << name;
        // CMS signing reaches the callback as well.
        BioPtr data(BIO_new_mem_buf("cms content", -1), &BIO_free);
        CMS_ContentInfo* cms = CMS_sign(kit.Cert(name), key.GetEvpPkey(), nullptr, data.get(), CMS_BINARY);
        ASSERT_NE(cms, nullptr) << name;
        EXPECT_EQ(g_ecCalls, 3) << name;
        EXPECT_EQ(CMS_verify(cms, nullptr, nullptr, nullptr, nullptr, CMS_NO_SIGNER_CERT_VERIFY | CMS_BINARY), 1);
        CMS_ContentInfo_free(cms);
        EXPECT_TRUE(SignAndVerifyRequest(kit.Key(name), kit.Key(name))) << name;
        EXPECT_EQ(g_ecCalls, 3) << name;
        EC_KEY_free(priv);
    }
}

// A second provider's callback: the shared method then points to it.
int g_otherCalls = 0;
// Always fails. Had a clone picked up this callback, its signing would fail and g_otherCalls would
// rise.
int OtherRsaPrivateEncrypt(int, const unsigned char*, unsigned char*, RSA*, int)
{
    ++g_otherCalls;
    return -1;
}
ECDSA_SIG* OtherEcdsaSign(const unsigned char*, int, const BIGNUM*, const BIGNUM*, EC_KEY*)
{
    ++g_otherCalls;
    return nullptr;
}

TEST_F(CryptKeyTest, CloneBringsBackItsOwnCallback)
{
    g_otherCalls = 0;
    PkeyPtr rsaPub = PublicOnly(kit.Key("leaf_rsa"));
    RSA* rsaPriv = EVP_PKEY_get1_RSA(kit.Key("leaf_rsa"));
    CryptKeyRSA rsa(rsaPub.get());
    rsa.SetPrivateKeyCallback(&StubRsaPrivateEncrypt, rsaPriv);
    CryptKeyRSA rsaOther(rsaPub.get());
    // Set after the first key's callback. The clone of the first key must still call
    // StubRsaPrivateEncrypt, which shows that each key keeps its own callback.
    rsaOther.SetPrivateKeyCallback(&OtherRsaPrivateEncrypt);
    std::unique_ptr<CryptKey> rsaClone(rsa.Clone());
    EXPECT_TRUE(SignAndVerifyRequest(rsaClone->GetEvpPkey(), rsaPub.get()));
    EXPECT_EQ(g_rsaCalls, 1);

    PkeyPtr ecPub = PublicOnly(kit.Key("leaf_p256"));
    EC_KEY* ecPriv = EVP_PKEY_get1_EC_KEY(kit.Key("leaf_p256"));
    CryptKeyEC ec(ecPub.get());
    ec.SetPrivateKeyCallback(&StubEcdsaSign, ecPriv);
    CryptKeyEC ecOther(ecPub.get());
    ecOther.SetPrivateKeyCallback(&OtherEcdsaSign);
    std::unique_ptr<CryptKey> ecClone(ec.Clone());
    EXPECT_TRUE(SignAndVerifyRequest(ecClone->GetEvpPkey(), ecPub.get()));
    EXPECT_EQ(g_ecCalls, 1);
    // Neither clone reached the other keys' callbacks.
    EXPECT_EQ(g_otherCalls, 0);
    RSA_free(rsaPriv);
    EC_KEY_free(ecPriv);
}

TEST_F(CryptKeyTest, CallbackNeedsAKeyOfItsKind)
{
    CryptKeyRSA rsa(nullptr);
    // Without a key of its own kind there is nothing to install the method on, so both give 107.
    ExpectCode([&] { rsa.SetPrivateKeyCallback(&StubRsaPrivateEncrypt); }, 107);
    CryptKeyEC ec(nullptr);
    ExpectCode([&] { ec.SetPrivateKeyCallback(&StubEcdsaSign); }, 107);
}

TEST_F(CryptKeyTest, AttachKeyAndPkcs11Key)
{
    CryptKeyRSA key(nullptr);
    // A null key gives null. A real key comes back with one added reference, which the caller
    // frees.
    EXPECT_EQ(key.AttachKey(nullptr), nullptr);
    EVP_PKEY* k = kit.Key("leaf_rsa");
    EXPECT_EQ(key.AttachKey(k), k);
    EVP_PKEY_free(k);  // the reference AttachKey added

    // k is still alive, because the kit keeps its own reference.
    JexCrypt2Lib::Pkcs11Key p11(k);
    EXPECT_NO_THROW(p11.RaiseHeldException());
    // HoldException stores an exception that RaiseHeldException throws later; with nothing held,
    // RaiseHeldException does nothing. The clone carries the held exception, and the original
    // still raises it after the clone has.
    p11.HoldException(CryptException(129, L"blocked"));
    std::unique_ptr<CryptKey> clone(p11.Clone());
    ExpectCode([&] { static_cast<JexCrypt2Lib::Pkcs11Key*>(clone.get())->RaiseHeldException(); }, 129);
    ExpectCode([&] { p11.RaiseHeldException(); }, 129);
}

}  // namespace
