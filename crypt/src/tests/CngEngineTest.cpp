// The "cng" engine over the layer's software key storage provider and its
// certificate stores: keys imported from OpenSSL keys made here, found by
// subject text, friendly name and container, and signatures made through the
// engine checked with the original OpenSSL keys.
#include "crypt/src/CryptUtils.h"
#include "crypt/src/JexCrypt2.h"
#include "crypt/src/internal/CryptOsslPtr.h"
#include "crypt/src/internal/engines/jex_engines.h"
#include "platform/win_crypt32.h"
#include "platform/win_ncrypt.h"
#include "platform/win_testhooks.h"
#include "testkit/KitFiles.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <openssl/core_names.h>
#include <openssl/engine.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/x509.h>

namespace {

using namespace JexCrypt2Lib;
using Bytes = std::vector<unsigned char>;

// --- keys in the layer --------------------------------------------------------

void AppendLe(Bytes& b, win::DWORD v)
{
    // Appends a DWORD little-endian, low byte first: 0x12345678 becomes 78 56 34 12.
    for (int i = 0; i < 4; ++i)
        b.push_back(static_cast<unsigned char>(v >> (8 * i)));
}

// Appends the named parameter big-endian, padded on the left with zeros to length bytes. With
// length 3, the exponent 65537 becomes 01 00 01.
void AppendBn(Bytes& b, EVP_PKEY* key, const char* name, int length)
{
    BIGNUM* bn = nullptr;
    EVP_PKEY_get_bn_param(key, name, &bn);
    ossl::BnPtr owned(bn);
    const std::size_t at = b.size();
    b.resize(at + static_cast<std::size_t>(length));
    BN_bn2binpad(bn, b.data() + at, length);
}

// Smallest big-endian byte count of the named parameter. These counts are the field sizes in the
// RSA blob header.
int BnBytes(EVP_PKEY* key, const char* name)
{
    BIGNUM* bn = nullptr;
    EVP_PKEY_get_bn_param(key, name, &bn);
    ossl::BnPtr owned(bn);
    return BN_num_bytes(bn);
}

// Builds a full private RSA blob. It starts with six little-endian DWORDs (magic, bit length,
// sizes of e, n, p, q). Then come e, n, p and q, the two CRT exponents padded to p and q, the
// coefficient padded to p, and d padded to n. For the suite's 2048-bit key with e = 65537 that is
// 24 + 3 + 256 + 5 * 128 + 256 = 1179 bytes.
Bytes RsaFullBlob(EVP_PKEY* key)
{
    const int n = EVP_PKEY_get_size(key), p = BnBytes(key, OSSL_PKEY_PARAM_RSA_FACTOR1),
              q = BnBytes(key, OSSL_PKEY_PARAM_RSA_FACTOR2), e = BnBytes(key, OSSL_PKEY_PARAM_RSA_E);
    Bytes b;
    for (win::DWORD v : {win::BCRYPT_RSAFULLPRIVATE_MAGIC, static_cast<win::DWORD>(EVP_PKEY_get_bits(key)),
                         static_cast<win::DWORD>(e), static_cast<win::DWORD>(n), static_cast<win::DWORD>(p),
                         static_cast<win::DWORD>(q)})
        AppendLe(b, v);
    AppendBn(b, key, OSSL_PKEY_PARAM_RSA_E, e);
    AppendBn(b, key, OSSL_PKEY_PARAM_RSA_N, n);
    AppendBn(b, key, OSSL_PKEY_PARAM_RSA_FACTOR1, p);
    AppendBn(b, key, OSSL_PKEY_PARAM_RSA_FACTOR2, q);
    AppendBn(b, key, OSSL_PKEY_PARAM_RSA_EXPONENT1, p);
    AppendBn(b, key, OSSL_PKEY_PARAM_RSA_EXPONENT2, q);
    AppendBn(b, key, OSSL_PKEY_PARAM_RSA_COEFFICIENT1, p);
    AppendBn(b, key, OSSL_PKEY_PARAM_RSA_D, n);
    return b;
}

// Builds a P-256 private blob: the magic, key length 32, then X, Y and the private scalar at 32
// bytes each, 104 bytes in all.
Bytes EcP256Blob(EVP_PKEY* key)
{
    Bytes b;
    AppendLe(b, win::BCRYPT_ECDSA_PRIVATE_P256_MAGIC);
    AppendLe(b, 32);
    AppendBn(b, key, OSSL_PKEY_PARAM_EC_PUB_X, 32);
    AppendBn(b, key, OSSL_PKEY_PARAM_EC_PUB_Y, 32);
    AppendBn(b, key, OSSL_PKEY_PARAM_PRIV_KEY, 32);
    return b;
}

// The OpenSSL key imported into the software KSP under the container name.
void ImportIntoLayer(EVP_PKEY* key, const std::wstring& container)
{
    // Only RSA is tested for; every other key takes the P-256 path, which covers the suite's two
    // keys.
    const bool rsa = EVP_PKEY_get_base_id(key) == EVP_PKEY_RSA;
    win::NCRYPT_PROV_HANDLE prov = 0;
    // An ASSERT here returns from this helper only; the calling test keeps running.
    ASSERT_EQ(win::NCryptOpenStorageProvider(&prov, win::MS_KEY_STORAGE_PROVIDER, 0), 0);
    win::NCRYPT_KEY_HANDLE handle = 0;
    // A persisted key is created under the container name. Setting the private blob property
    // before NCryptFinalizeKey makes the imported material the key.
    ASSERT_EQ(win::NCryptCreatePersistedKey(prov, &handle, rsa ? win::NCRYPT_RSA_ALGORITHM
                                                               : win::NCRYPT_ECDSA_P256_ALGORITHM,
                                            container.c_str(), 0, 0),
              0);
    const Bytes blob = rsa ? RsaFullBlob(key) : EcP256Blob(key);
    ASSERT_EQ(win::NCryptSetProperty(handle, rsa ? win::BCRYPT_RSAFULLPRIVATE_BLOB : win::BCRYPT_ECCPRIVATE_BLOB,
                                     blob.data(), static_cast<win::DWORD>(blob.size()), 0),
              0);
    // Finalising stores the key under the container, where later lookups by container name or
    // through a certificate's key-provider info find it.
    ASSERT_EQ(win::NCryptFinalizeKey(handle, 0), 0);
    win::NCryptFreeObject(handle);
    win::NCryptFreeObject(prov);
}

// --- certificates in the stores ---------------------------------------------------

Bytes SelfSigned(const std::string& cn, EVP_PKEY* key)
{
    // Self-signed certificate with the fixed serial 7 and O "Jex Test" in every subject. It is
    // valid from a minute ago for one day and is returned as DER.
    ossl::X509Ptr x(X509_new());
    X509_set_version(x.get(), 2);
    ASN1_INTEGER_set(X509_get_serialNumber(x.get()), 7);
    X509_NAME* name = X509_get_subject_name(x.get());
    X509_NAME_add_entry_by_txt(name, "O", MBSTRING_UTF8, reinterpret_cast<const unsigned char*>("Jex Test"), -1, -1,
                               0);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8, reinterpret_cast<const unsigned char*>(cn.c_str()), -1, -1,
                               0);
    X509_set_issuer_name(x.get(), name);
    X509_gmtime_adj(X509_getm_notBefore(x.get()), -60);
    X509_gmtime_adj(X509_getm_notAfter(x.get()), 86400);
    X509_set_pubkey(x.get(), key);
    X509_sign(x.get(), key, EVP_sha256());
    unsigned char* der = nullptr;
    const int length = i2d_X509(x.get(), &der);
    ossl::OpensslBytes owned(der);
    return Bytes(der, der + length);
}

void AddToStore(bool machine, const Bytes& der, const std::wstring& container, const std::wstring& friendlyName)
{
    // Opens the system "MY" store of either the local machine or the current user.
    const win::DWORD location = machine ? win::CERT_SYSTEM_STORE_LOCAL_MACHINE : win::CERT_SYSTEM_STORE_CURRENT_USER;
    win::HCERTSTORE store = win::CertOpenStore(win::CERT_STORE_PROV_SYSTEM_W, 0, 0, location, L"MY");
    ASSERT_NE(store, nullptr);
    win::PCCERT_CONTEXT added = nullptr;
    // CERT_STORE_ADD_NEW fails if the same certificate is already present, so each certificate
    // goes in only once per test. added receives the context as stored.
    ASSERT_TRUE(win::CertAddEncodedCertificateToStore(store, win::X509_ASN_ENCODING, der.data(),
                                                      static_cast<win::DWORD>(der.size()), win::CERT_STORE_ADD_NEW,
                                                      &added));
    // Writable copies are needed because CRYPT_KEY_PROV_INFO takes non-const wide-string pointers.
    std::wstring containerText = container, providerText = win::MS_KEY_STORAGE_PROVIDER;
    // Links the certificate to its container in the software KSP; provider type 0 marks a CNG key.
    win::CRYPT_KEY_PROV_INFO info{containerText.data(), providerText.data(), 0, 0, 0, nullptr, 1};
    EXPECT_TRUE(win::CertSetCertificateContextProperty(added, win::CERT_KEY_PROV_INFO_PROP_ID, 0, &info));
    if (!friendlyName.empty()) {
        std::wstring text = friendlyName;
        // The blob length counts the terminating null, so "ec key" takes 7 * sizeof(wchar_t)
        // bytes.
        win::CRYPT_DATA_BLOB blob{static_cast<win::DWORD>((text.size() + 1) * sizeof(wchar_t)),
                                  reinterpret_cast<win::BYTE*>(text.data())};
        EXPECT_TRUE(win::CertSetCertificateContextProperty(added, win::CERT_FRIENDLY_NAME_PROP_ID, 0, &blob));
    }
    win::CertFreeCertificateContext(added);
    win::CertCloseStore(store, 0);
}

// --- OpenSSL side -------------------------------------------------------------------

Bytes PublicDer(EVP_PKEY* key)
{
    // Encodes the SubjectPublicKeyInfo as DER, or returns empty if encoding fails. The tests
    // compare keys by it, so a key loaded through the engine matches its original when the public
    // parts agree.
    unsigned char* der = nullptr;
    const int length = i2d_PUBKEY(key, &der);
    ossl::OpensslBytes owned(der);
    return length > 0 ? Bytes(der, der + length) : Bytes();
}

struct SignCase {
    const char* name;
    const EVP_MD* md;
    int padding;    // 0 for ECDSA
    int saltAsked;  // PSS salt length set on the signing context
    bool engineMethod;  // the context takes the engine's public-key method
};

// Signs through the loaded key; empty on failure.
Bytes Sign(EVP_PKEY* key, ENGINE* engine, const SignCase& c, const Bytes& data)
{
    // The engine's public-key method comes through a key context made with
    // the engine; the digest itself stays OpenSSL's (the engine has none).
    std::unique_ptr<EVP_PKEY_CTX, ossl::Free<EVP_PKEY_CTX_free>> engineCtx;
    // engineCtx is declared before ctx, so it is destroyed after ctx. The MD context only borrows
    // a pkey context set with EVP_MD_CTX_set_pkey_ctx.
    ossl::MdCtxPtr ctx(EVP_MD_CTX_new());
    if (c.engineMethod) {
        engineCtx.reset(EVP_PKEY_CTX_new(key, engine));
        if (!engineCtx)
            return {};
        // With a pkey context already set, EVP_DigestSignInit uses it instead of building one of
        // its own from key.
        EVP_MD_CTX_set_pkey_ctx(ctx.get(), engineCtx.get());
    }
    EVP_PKEY_CTX* pctx = nullptr;
    if (EVP_DigestSignInit(ctx.get(), &pctx, c.md, nullptr, key) != 1)
        return {};
    // Padding is set only in RSA cases; ECDSA cases carry 0 and skip this step.
    if (c.padding && EVP_PKEY_CTX_set_rsa_padding(pctx, c.padding) != 1)
        return {};
    if (c.padding == RSA_PKCS1_PSS_PADDING && EVP_PKEY_CTX_set_rsa_pss_saltlen(pctx, c.saltAsked) != 1)
        return {};
    // The first call asks for the maximum length and the second signs. The buffer is trimmed
    // afterwards because an ECDSA signature can be shorter than the maximum.
    std::size_t length = 0;
    if (EVP_DigestSign(ctx.get(), nullptr, &length, data.data(), data.size()) != 1)
        return {};
    Bytes sig(length);
    if (EVP_DigestSign(ctx.get(), sig.data(), &length, data.data(), data.size()) != 1)
        return {};
    sig.resize(length);
    return sig;
}

// Verified with the original software key; PSS with the salt fixed at the
// digest length, so another salt does not pass.
bool Verify(EVP_PKEY* original, const SignCase& c, const Bytes& data, const Bytes& sig)
{
    // Uses the software key only, never the engine.
    ossl::MdCtxPtr ctx(EVP_MD_CTX_new());
    EVP_PKEY_CTX* pctx = nullptr;
    if (EVP_DigestVerifyInit(ctx.get(), &pctx, c.md, nullptr, original) != 1)
        return false;
    if (c.padding && EVP_PKEY_CTX_set_rsa_padding(pctx, c.padding) != 1)
        return false;
    if (c.padding == RSA_PKCS1_PSS_PADDING && EVP_PKEY_CTX_set_rsa_pss_saltlen(pctx, EVP_MD_get_size(c.md)) != 1)
        return false;
    return EVP_DigestVerify(ctx.get(), sig.data(), sig.size(), data.data(), data.size()) == 1;
}

// The engine's entry in the queue: reason and attached text.
struct EngineError {
    int reason = 0;
    std::string data;
    std::string text;
};

// Drains the whole error queue and keeps the first entry from the engine's library. Later entries
// are still popped, so the queue is empty afterwards.
EngineError TakeEngineError()
{
    EngineError found;
    const char* data = nullptr;
    int flags = 0;
    unsigned long code = 0;
    // ERR_get_error_all returns 0 once the queue is empty, which ends the loop.
    while ((code = ERR_get_error_all(nullptr, nullptr, nullptr, &data, &flags)) != 0) {
        if (ERR_GET_LIB(code) != CngEngineErrorLibrary() || found.reason)
            continue;
        found.reason = ERR_GET_REASON(code);
        // Attached data is kept only when it is flagged as a text string; otherwise data stays
        // empty.
        found.data = (data && (flags & ERR_TXT_STRING)) ? data : "";
        const char* text = ERR_reason_error_string(code);
        found.text = text ? text : "";
    }
    return found;
}

class CngEngineTest : public ::testing::Test {
protected:
    // Both keys are generated once and shared by every test in the suite. Each test imports them
    // again into its own platform root.
    static void SetUpTestSuite()
    {
        s_rsa = EVP_RSA_gen(2048);
        s_ec = EVP_EC_gen("P-256");
    }
    static void TearDownTestSuite()
    {
        EVP_PKEY_free(s_rsa);
        EVP_PKEY_free(s_ec);
    }

    void SetUp() override
    {
        // JEX_PLATFORM_ROOT points at a new temporary directory for each test. TearDown unsets it
        // and removes the directory.
        m_dir = std::make_unique<JexTestKit::TempDir>();
        setenv("JEX_PLATFORM_ROOT", m_dir->Path().c_str(), 1);
        win::testhooks::Reset();
        // The call journal is reset and switched on here, so journal counts in a test start from
        // this point.
        win::testhooks::SetJournalOn(true);  // these tests read the call journal
        ASSERT_TRUE(JexCrypt2_Initialize());
        // Errors pushed while looking the engine up are discarded back to the mark. The queue is
        // then cleared so each test starts with it empty.
        ERR_set_mark();
        m_engine = ENGINE_by_id("cng");
        ERR_pop_to_mark();
        ASSERT_NE(m_engine, nullptr);
        ERR_clear_error();
    }

    void TearDown() override
    {
        // The engine reference is released before the library cleanup.
        ENGINE_free(m_engine);
        JexCrypt2_Cleanup();
        unsetenv("JEX_PLATFORM_ROOT");
        m_dir.reset();
    }

    // cmd_optional is 0, so an unknown command name makes the call fail instead of being ignored.
    bool Command(const char* name, const char* value) { return ENGINE_ctrl_cmd_string(m_engine, name, value, 0) == 1; }

    ossl::PkeyPtr Load(const std::string& id)
    {
        // No UI method or callback data is passed; the engine resolves id through the lookup
        // method set by command.
        return ossl::PkeyPtr(ENGINE_load_private_key(m_engine, id.c_str(), nullptr, nullptr));
    }

    // Two keys with certificates in the user's "MY".
    void UserKeys()
    {
        ImportIntoLayer(s_rsa, L"rsa-box");
        ImportIntoLayer(s_ec, L"ec-box");
        // Both certificates carry O "Jex Test" and the RSA one is added first. Their CNs differ
        // only in "RSA" and "EC".
        AddToStore(false, SelfSigned("Jan Novák RSA", s_rsa), L"rsa-box", L"Podpisový klíč");
        AddToStore(false, SelfSigned("Jan Novák EC", s_ec), L"ec-box", L"ec key");
    }

    static EVP_PKEY* s_rsa;
    static EVP_PKEY* s_ec;
    std::unique_ptr<JexTestKit::TempDir> m_dir;
    ENGINE* m_engine = nullptr;
};

EVP_PKEY* CngEngineTest::s_rsa = nullptr;
EVP_PKEY* CngEngineTest::s_ec = nullptr;

TEST_F(CngEngineTest, LoadsKeysBySubjectTextFriendlyNameAndContainer)
{
    UserKeys();
    struct Case {
        const char* method;
        const char* provider;  // null: no provider named
        std::string id;
        EVP_PKEY* expected;    // null: not found
    };
    // A null expected key means the load must fail. A null provider means no provider_name command
    // is sent for that case.
    const Case cases[] = {
        {"1", nullptr, "Novák RSA", s_rsa},
        {"1", nullptr, "jan novák ec", s_ec},  // without case
        {"1", nullptr, "Jex Test", s_rsa},     // the first certificate that matches
        {"1", nullptr, "CN=Jan", nullptr},
        {"2", nullptr, "Podpisový klíč", s_rsa},
        {"2", nullptr, "ec key", s_ec},
        {"2", nullptr, "EC KEY", nullptr},  // friendly names compare exactly
        {"3", nullptr, "ec-box", s_ec},     // the default key storage provider
        {"3", "Microsoft Software Key Storage Provider", "rsa-box", s_rsa},
        {"3", nullptr, "missing-box", nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string("method ") + c.method + " " + c.id);
        ASSERT_TRUE(Command("lookup_method", c.method));
        if (c.provider)
            ASSERT_TRUE(Command("provider_name", c.provider));
        ossl::PkeyPtr key = Load(c.id);
        // A failed load leaves errors on the queue. Clearing them keeps the next case's
        // ERR_peek_error check meaningful.
        if (!c.expected) {
            EXPECT_EQ(key, nullptr);
            ERR_clear_error();
            continue;
        }
        ASSERT_NE(key, nullptr);
        // A found key must match the imported original by public part, and a successful load must
        // leave no error.
        EXPECT_EQ(PublicDer(key.get()), PublicDer(c.expected));
        EXPECT_EQ(ERR_peek_error(), 0u);
    }
}

TEST_F(CngEngineTest, SignaturesThroughTheEngineVerifyWithOpenSsl)
{
    UserKeys();
    ossl::PkeyPtr rsa = Load("Novák RSA");
    ossl::PkeyPtr ec = Load("Novák EC");
    ASSERT_NE(rsa, nullptr);
    ASSERT_NE(ec, nullptr);
    const Bytes data{'j', 'e', 'x', ' ', 'u', 'l', 'v', 'e', 'n', 't'};
    const SignCase cases[] = {
        {"PKCS#1 SHA-256", EVP_sha256(), RSA_PKCS1_PADDING, 0, false},
        {"PKCS#1 SHA-512 engine method", EVP_sha512(), RSA_PKCS1_PADDING, 0, true},
        {"PKCS#1 SHA-1 engine method", EVP_sha1(), RSA_PKCS1_PADDING, 0, true},
        {"PSS SHA-256", EVP_sha256(), RSA_PKCS1_PSS_PADDING, RSA_PSS_SALTLEN_DIGEST, true},
        {"PSS SHA-384", EVP_sha384(), RSA_PKCS1_PSS_PADDING, RSA_PSS_SALTLEN_DIGEST, true},
        {"ECDSA P-256 SHA-256", EVP_sha256(), 0, 0, false},
    };
    for (const SignCase& c : cases) {
        SCOPED_TRACE(c.name);
        const bool isRsa = c.padding != 0;
        // RSA cases carry a padding and the ECDSA case carries 0, so the padding alone picks the
        // key.
        const Bytes sig = Sign(isRsa ? rsa.get() : ec.get(), m_engine, c, data);
        ASSERT_FALSE(sig.empty()) << ERR_error_string(ERR_peek_error(), nullptr);
        EXPECT_TRUE(Verify(isRsa ? s_rsa : s_ec, c, data, sig));
        // Flipping the low bit of the first byte turns 'j' into 'k' for the negative check.
        Bytes other = data;
        other[0] ^= 1;
        EXPECT_FALSE(Verify(isRsa ? s_rsa : s_ec, c, other, sig));
        ERR_clear_error();
    }
    // The provider really signed: its journal holds one hash per signature.
    int signedHashes = 0;
    for (const auto& entry : win::testhooks::Journal())
        signedHashes += entry.function == "NCryptSignHash" ? 1 : 0;
    EXPECT_EQ(signedHashes, 6);

    // A certificate signed with the engine's key verifies with the original.
    ossl::X509Ptr cert(X509_new());
    X509_set_pubkey(cert.get(), s_rsa);
    X509_NAME_add_entry_by_txt(X509_get_subject_name(cert.get()), "CN", MBSTRING_UTF8,
                               reinterpret_cast<const unsigned char*>("signed through cng"), -1, -1, 0);
    X509_gmtime_adj(X509_getm_notBefore(cert.get()), 0);
    X509_gmtime_adj(X509_getm_notAfter(cert.get()), 60);
    // Signs through the engine's RSA key along OpenSSL's own X509_sign path.
    ASSERT_GT(X509_sign(cert.get(), rsa.get(), EVP_sha256()), 0);
    EXPECT_EQ(X509_verify(cert.get(), s_rsa), 1);

    // ECDSA verification through the engine's key asks the provider too.
    const SignCase ecdsa{"ECDSA", EVP_sha256(), 0, 0, false};
    const Bytes sig = Sign(ec.get(), m_engine, ecdsa, data);
    ossl::MdCtxPtr vctx(EVP_MD_CTX_new());
    // Verifies with ec, the key loaded through the engine, not with s_ec.
    ASSERT_EQ(EVP_DigestVerifyInit(vctx.get(), nullptr, EVP_sha256(), nullptr, ec.get()), 1);
    EXPECT_EQ(EVP_DigestVerify(vctx.get(), sig.data(), sig.size(), data.data(), data.size()), 1);
    Bytes other = data;
    other[0] ^= 1;
    // Tampered data must not verify; EXPECT_NE accepts both 0 and a negative error.
    EXPECT_NE(EVP_DigestVerify(vctx.get(), sig.data(), sig.size(), other.data(), other.size()), 1);
    ERR_clear_error();
}

TEST_F(CngEngineTest, DecryptsThroughTheProvider)
{
    UserKeys();
    ossl::PkeyPtr rsa = Load("Novák RSA");
    ASSERT_NE(rsa, nullptr);
    const Bytes secret{1, 2, 3, 4, 5, 6, 7, 8};
    // Encrypts in software with the original public key and PKCS#1 v1.5 padding. The 512-byte
    // buffer is larger than the 256-byte ciphertext of a 2048-bit key.
    std::unique_ptr<EVP_PKEY_CTX, ossl::Free<EVP_PKEY_CTX_free>> enc(EVP_PKEY_CTX_new(s_rsa, nullptr));
    ASSERT_EQ(EVP_PKEY_encrypt_init(enc.get()), 1);
    ASSERT_EQ(EVP_PKEY_CTX_set_rsa_padding(enc.get(), RSA_PKCS1_PADDING), 1);
    std::size_t length = 512;
    Bytes cipher(length);
    ASSERT_EQ(EVP_PKEY_encrypt(enc.get(), cipher.data(), &length, secret.data(), secret.size()), 1);
    cipher.resize(length);

    std::unique_ptr<EVP_PKEY_CTX, ossl::Free<EVP_PKEY_CTX_free>> dec(EVP_PKEY_CTX_new(rsa.get(), nullptr));
    ASSERT_EQ(EVP_PKEY_decrypt_init(dec.get()), 1);
    ASSERT_EQ(EVP_PKEY_CTX_set_rsa_padding(dec.get(), RSA_PKCS1_PADDING), 1);
    Bytes plain(512);
    length = plain.size();
    // Decrypts through the key loaded by the engine; the eight secret bytes must come back
    // unchanged.
    ASSERT_EQ(EVP_PKEY_decrypt(dec.get(), plain.data(), &length, cipher.data(), cipher.size()), 1);
    plain.resize(length);
    EXPECT_EQ(plain, secret);
}

TEST_F(CngEngineTest, StoreFlagOneOpensTheMachineStoreAndMachineKeys)
{
    // The key and certificate exist only in the local machine store, with no friendly name.
    ImportIntoLayer(s_ec, L"machine-box");
    AddToStore(true, SelfSigned("Machine Server", s_ec), L"machine-box", L"");

    // The user's stores do not hold it.
    EXPECT_EQ(Load("Machine Server"), nullptr);
    EngineError error = TakeEngineError();
    EXPECT_EQ(error.reason, 113);
    EXPECT_EQ(error.text, "error opening store");
    EXPECT_EQ(error.data, "Error code=0x2");

    // The journal is emptied so the loop below sees only this load's calls.
    win::testhooks::ClearJournal();
    ASSERT_TRUE(Command("store_flags", "1"));
    ossl::PkeyPtr key = Load("Machine Server");
    ASSERT_NE(key, nullptr);
    EXPECT_EQ(PublicDer(key.get()), PublicDer(s_ec));
    bool openedAsMachineKey = false;
    // The last NCryptOpenKey entry decides the result: it must name machine-box and have the
    // machine-key flag set.
    for (const auto& entry : win::testhooks::Journal()) {
        if (entry.function == "NCryptOpenKey")
            openedAsMachineKey = entry.container == L"machine-box" && (entry.flags & win::NCRYPT_MACHINE_KEY_FLAG);
    }
    EXPECT_TRUE(openedAsMachineKey);

    // Bit 0 clear goes back to the user's stores.
    ASSERT_TRUE(Command("store_flags", "0"));
    // With store_flags 0 the machine certificate is not found again.
    EXPECT_EQ(Load("Machine Server"), nullptr);
    ERR_clear_error();
}

TEST_F(CngEngineTest, ErrorsCarryTheirTextsAndCodes)
{
    struct Case {
        const char* what;
        std::function<bool()> run;  // true when the step failed as it should
        int reason;
        const char* text;
        const char* data;
    };
    // rsa-box is imported without any certificate in a store.
    ImportIntoLayer(s_rsa, L"rsa-box");
    // Cases run in order against the same engine. Each starts with an empty error queue and
    // expects the engine's first entry to carry the listed reason, text and data. ENGINE_CMD_BASE
    // + 99 is a command number the engine does not define.
    const Case cases[] = {
        {"lookup method 4", [&] { return !Command("lookup_method", "4"); }, 121, "invalid lookup method", ""},
        {"unknown provider", [&] { return !Command("provider_name", "No Such Provider"); }, 116,
         "ncryptopenstorageprovider error", "Error code=0x80090013"},
        {"unknown command", [&] { return ENGINE_ctrl(m_engine, ENGINE_CMD_BASE + 99, 0, nullptr, nullptr) == 0; },
         122, "unknown command", ""},
        {"missing container",
         [&] { return Command("lookup_method", "3") && Load("no-such-box") == nullptr; }, 115,
         "ncryptopenkey error", "Error code=0x80090016"},
        {"certificate without key",
         [&] {
             // The certificate points at orphan-box, which was never imported, so opening its key
             // fails the same way as a missing container.
             AddToStore(false, SelfSigned("Orphan", s_ec), L"orphan-box", L"");
             return Command("lookup_method", "1") && Load("Orphan") == nullptr;
         },
         115, "ncryptopenkey error", "Error code=0x80090016"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ERR_clear_error();
        EXPECT_TRUE(c.run());
        const EngineError error = TakeEngineError();
        EXPECT_EQ(error.reason, c.reason);
        EXPECT_EQ(error.text, c.text);
        EXPECT_EQ(error.data, c.data);
    }
}

TEST_F(CngEngineTest, UnsupportedKeyTypesAreNamedByTheirMagic)
{
    struct Case {
        win::DWORD magic;
        int reason;
        const char* text;
        const char* data;
    };
    // Each blob holds the magic, a length field of 64, then 256 bytes of 0x11, 264 bytes in all.
    // The expected data names the magic in hex.
    const Case cases[] = {
        {0x42505344, 117, "temporarily unsupported key type", "Magic=0x42505344"},  // DSA
        {0x42504844, 117, "temporarily unsupported key type", "Magic=0x42504844"},  // DH
        {win::BCRYPT_RSAFULLPRIVATE_MAGIC, 118, "unsupported key type", "Magic=0x33415352"},
        {0x12345678, 118, "unsupported key type", "Magic=0x12345678"},
    };
    for (const Case& c : cases) {
        Bytes blob;
        AppendLe(blob, c.magic);
        AppendLe(blob, 64);
        blob.resize(blob.size() + 64 * 4, 0x11);
        ERR_clear_error();
        // The refused blob gives a null key, and the reason splits the magics between 117 and 118.
        EXPECT_EQ(Engines::CngPublicKeyFromBlob(m_engine, blob.data(), blob.size()), nullptr);
        const EngineError error = TakeEngineError();
        EXPECT_EQ(error.reason, c.reason);
        EXPECT_EQ(error.text, c.text);
        EXPECT_EQ(error.data, c.data);
    }
    // A blob shorter than its header says is refused, not read past.
    Bytes cut;
    // The RSA public header gives bit length 2048, a 3-byte exponent, a 256-byte modulus and no
    // primes, so it asks for 259 bytes after its own 24. Only 103 follow, so the blob is refused
    // with reason 114.
    AppendLe(cut, win::BCRYPT_RSAPUBLIC_MAGIC);
    for (win::DWORD v : {2048u, 3u, 256u, 0u, 0u})
        AppendLe(cut, v);
    cut.resize(cut.size() + 3 + 100, 0x01);
    EXPECT_EQ(Engines::CngPublicKeyFromBlob(m_engine, cut.data(), cut.size()), nullptr);
    EXPECT_EQ(TakeEngineError().reason, 114);
}

TEST_F(CngEngineTest, PssNeedsTheDigestLengthAsSalt)
{
    UserKeys();
    ossl::PkeyPtr rsa = Load("Novák RSA");
    ASSERT_NE(rsa, nullptr);
    const Bytes data{'x'};
    // SHA-256's digest is 32 bytes, so a salt of 20 does not match; the engine refuses it with
    // reason 104.
    const SignCase salt20{"PSS salt 20", EVP_sha256(), RSA_PKCS1_PSS_PADDING, 20, true};
    EXPECT_TRUE(Sign(rsa.get(), m_engine, salt20, data).empty());
    EngineError error = TakeEngineError();
    EXPECT_EQ(error.reason, 104);
    EXPECT_EQ(error.text, "unsupported pss salt length");

    // Without the engine's method OpenSSL pads PSS itself and asks for a
    // raw signature, which NCrypt does not give: the block is no DigestInfo.
    const SignCase plainPss{"PSS, OpenSSL's method", EVP_sha256(), RSA_PKCS1_PSS_PADDING, RSA_PSS_SALTLEN_DIGEST,
                            false};
    // The engine's entry for this refusal has reason 102.
    EXPECT_TRUE(Sign(rsa.get(), m_engine, plainPss, data).empty());
    EXPECT_EQ(TakeEngineError().reason, 102);

    // MD5-SHA1 has no DigestInfo of its own: refused by name.
    const SignCase md5sha1{"MD5-SHA1", EVP_md5_sha1(), RSA_PKCS1_PADDING, 0, true};
    EXPECT_TRUE(Sign(rsa.get(), m_engine, md5sha1, data).empty());
    error = TakeEngineError();
    EXPECT_EQ(error.reason, 119);
    EXPECT_EQ(error.data, "NID=0x72");
}

}  // namespace
