// The object model against a real token: a SoftHSM2 token made for this test
// process in a temporary folder, with keys generated on the token and a
// certificate generated here with OpenSSL.
#include <gtest/gtest.h>

#include <openssl/evp.h>
#include <openssl/x509.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <set>

#include "certmgrc/Exceptions.h"
#include "certmgrc/Module.h"
#include "certmgrc/Objects.h"

extern char** environ;

using namespace JexCertMgrc;
using Bytes = std::vector<unsigned char>;

namespace {

template <auto F>
struct Free {
    template <class T>
    void operator()(T* p) const
    {
        F(p);
    }
};
using X509Ptr = std::unique_ptr<X509, Free<X509_free>>;
using EvpPkeyPtr = std::unique_ptr<EVP_PKEY, Free<EVP_PKEY_free>>;

const std::string kUserPin = "1234";
const Bytes kP256Oid = {0x06, 0x08, 0x2A, 0x86, 0x48, 0xCE, 0x3D, 0x03, 0x01, 0x07};
const Bytes kBadUtf8Label = {'a', 0xC3, 0x28};
constexpr int kManyObjects = 25;

// Runs call and returns the caught exception of type E so the test can inspect its fields;
// exceptions of other types pass through. If nothing is thrown it records a gtest failure and then
// throws runtime_error, because there is no E to return, which ends the current test body.
template <class E>
E Expect(const std::function<void()>& call)
{
    try {
        call();
    } catch (const E& e) {
        return e;
    }
    ADD_FAILURE() << "expected exception not thrown";
    throw std::runtime_error("expected exception not thrown");
}

// Starts args[0], looked up on PATH by posix_spawnp, with stdout sent to /dev/null, and waits for
// it. It returns true only when the spawn succeeded and the child exited normally with status 0.
// args is taken by value because argv needs non-const char pointers, taken from each string's
// data().
bool RunProgram(std::vector<std::string> args)
{
    std::vector<char*> argv;
    for (auto& a : args)
        argv.push_back(a.data());
    // posix_spawnp requires argv to end with a null pointer.
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    pid_t pid = 0;
    // environ passes this process's environment on, so the child sees the SOFTHSM2_CONF set in
    // SetUpTestSuite.
    const int rc = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0)
        return false;
    int status = 0;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// Encodes an OpenSSL object with its i2d function in two calls. The call with a null output
// returns the encoded length, and the buffer is sized to that length. The second call writes into
// the buffer through a copy of its pointer, because i2d advances the pointer it is given. The
// const_cast is needed because the i2d functions take non-const objects.
struct Der {
    template <class T, class F>
    static Bytes Of(const T* object, F i2d)
    {
        const int length = i2d(const_cast<T*>(object), nullptr);
        Bytes out(static_cast<std::size_t>(length));
        unsigned char* p = out.data();
        i2d(const_cast<T*>(object), &p);
        return out;
    }
};

// A self-signed EC certificate made for the run.
struct TestCertificate {
    Bytes der, subject, issuer, serial;
};

TestCertificate MakeCertificate()
{
    EvpPkeyPtr key(EVP_EC_gen("P-256"));
    X509Ptr cert(X509_new());
    X509_set_version(cert.get(), 2);
    ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), 0x1234);
    X509_NAME* name = X509_get_subject_name(cert.get());
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8, reinterpret_cast<const unsigned char*>("Card Test"), -1, -1,
                               0);
    X509_set_issuer_name(cert.get(), name);
    X509_gmtime_adj(X509_getm_notBefore(cert.get()), 0);
    X509_gmtime_adj(X509_getm_notAfter(cert.get()), 3600L * 24 * 365);
    X509_set_pubkey(cert.get(), key.get());
    X509_sign(cert.get(), key.get(), EVP_sha256());
    TestCertificate out;
    out.der = Der::Of(cert.get(), i2d_X509);
    out.subject = Der::Of(X509_get_subject_name(cert.get()), i2d_X509_NAME);
    out.issuer = Der::Of(X509_get_issuer_name(cert.get()), i2d_X509_NAME);
    out.serial = Der::Of(X509_get_serialNumber(cert.get()), i2d_ASN1_INTEGER);
    return out;
}

// Builds a CK_ATTRIBUTE that points at the caller's memory without copying it, so the value must
// outlive the C_ call that uses the template. The const_cast is needed because pValue is
// non-const.
CK_ATTRIBUTE A(CK_ATTRIBUTE_TYPE type, const void* value, std::size_t size)
{
    return CK_ATTRIBUTE{type, const_cast<void*>(value), static_cast<CK_ULONG>(size)};
}
CK_ATTRIBUTE A(CK_ATTRIBUTE_TYPE type, const Bytes& value)
{
    return A(type, value.data(), value.size());
}
CK_ATTRIBUTE A(CK_ATTRIBUTE_TYPE type, const std::string& value)
{
    return A(type, value.data(), value.size());
}

// These booleans are at namespace scope, so their addresses stay valid wherever a template points
// at them; they are passed with size 1.
CK_BBOOL kTrue = CK_TRUE;
CK_BBOOL kFalse = CK_FALSE;

class SoftHsmTest : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        // mkdtemp replaces the XXXXXX in place, so afterwards pattern holds the path of the
        // created directory.
        char pattern[] = "/tmp/certmgrc-softhsm-XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        s_dir = pattern;
        std::filesystem::create_directory(s_dir / "tokens");
        {
            std::ofstream conf(s_dir / "softhsm2.conf");
            conf << "directories.tokendir = " << (s_dir / "tokens").string() << "\n"
                 << "objectstore.backend = file\nlog.level = ERROR\n";
        }
        // Set before softhsm2-util runs and before the module is loaded, so both use the temporary
        // token directory; the final 1 overwrites any existing value.
        setenv("SOFTHSM2_CONF", (s_dir / "softhsm2.conf").c_str(), 1);
        // Initialises the first free slot as token "t" with the user PIN and SO PIN 5678. Every
        // test depends on this, hence ASSERT.
        ASSERT_TRUE(RunProgram(
            {"softhsm2-util", "--init-token", "--free", "--label", "t", "--pin", kUserPin, "--so-pin", "5678"}));
        // SOFTHSM2_MODULE is a build-time path. It is widened one char at a time, which keeps
        // ASCII paths intact.
        const std::string path = SOFTHSM2_MODULE;
        s_module = new PKCS11Module(std::wstring(path.begin(), path.end()));
        // The token label is a blank-padded fixed-width field with no terminator, so comparing its
        // first two bytes with "t " picks the token labelled "t". If no slot matches, s_slot keeps
        // its all-ones value and TokenReader returns null.
        for (auto& reader : s_module->GetReaders(true, true)) {
            CK_TOKEN_INFO info{};
            if (s_module->GetFunctionList()->C_GetTokenInfo(reader->GetSlotId(), &info) == CKR_OK &&
                std::string(reinterpret_cast<char*>(info.label), 2) == "t ")
                s_slot = reader->GetSlotId();
        }
        s_certificate = MakeCertificate();
        CreateObjects();
    }

    static void TearDownTestSuite()
    {
        if (s_module != nullptr) {
            // The module is finalised before deletion. remove_all takes an error_code, so cleanup
            // does not throw even if the directory is partly gone.
            s_module->Finalize();
            delete s_module;
            s_module = nullptr;
        }
        std::error_code ignored;
        std::filesystem::remove_all(s_dir, ignored);
    }

    // Looks the reader up by slot id on every call, returning null when no listed reader has
    // s_slot.
    static Reader* TokenReader()
    {
        for (auto& reader : s_module->GetReaders(false, true))
            if (reader->GetSlotId() == s_slot)
                return reader.get();
        return nullptr;
    }

    // Fills the token once per suite with an RSA-2048 pair (id 1), an EC pair (id 2), a
    // certificate (id 3), the "Jex test" data object, a data object with a malformed label,
    // kManyObjects "many" objects and an AES key. Each has CKA_TOKEN true, so it outlives this
    // session and the tests' later sessions see it. An ASSERT failure returns from this function
    // early, and the objects after it are not created.
    static void CreateObjects()
    {
        Card card(TokenReader(), true);
        card.GetSession().Login(CKU_USER, kUserPin);
        CK_FUNCTION_LIST_PTR f = s_module->GetFunctionList();
        CK_SESSION_HANDLE h = card.GetSession().GetHandle();

        CK_ULONG bits = 2048;
        const Bytes exponent = {1, 0, 1}, rsaId = {1}, ecId = {2}, certId = {3};
        const std::string rsaLabel = "rsa", ecLabel = "ec";
        CK_MECHANISM rsaGen{CKM_RSA_PKCS_KEY_PAIR_GEN, nullptr, 0};
        CK_ATTRIBUTE rsaPub[] = {A(CKA_TOKEN, &kTrue, 1),
                                 A(CKA_MODULUS_BITS, &bits, sizeof(bits)),
                                 A(CKA_PUBLIC_EXPONENT, exponent),
                                 A(CKA_LABEL, rsaLabel),
                                 A(CKA_ID, rsaId),
                                 A(CKA_VERIFY, &kTrue, 1)};
        CK_ATTRIBUTE rsaPriv[] = {A(CKA_TOKEN, &kTrue, 1), A(CKA_PRIVATE, &kTrue, 1), A(CKA_SENSITIVE, &kTrue, 1),
                                  A(CKA_SIGN, &kTrue, 1),  A(CKA_LABEL, rsaLabel),    A(CKA_ID, rsaId)};
        // Both key-pair generations write their handles here; neither is used afterwards.
        CK_OBJECT_HANDLE pub = 0, priv = 0;
        ASSERT_EQ(f->C_GenerateKeyPair(h, &rsaGen, rsaPub, std::size(rsaPub), rsaPriv, std::size(rsaPriv), &pub, &priv),
                  CKR_OK);

        CK_MECHANISM ecGen{CKM_EC_KEY_PAIR_GEN, nullptr, 0};
        CK_ATTRIBUTE ecPub[] = {A(CKA_TOKEN, &kTrue, 1), A(CKA_EC_PARAMS, kP256Oid), A(CKA_LABEL, ecLabel),
                                A(CKA_ID, ecId)};
        CK_ATTRIBUTE ecPriv[] = {A(CKA_TOKEN, &kTrue, 1), A(CKA_PRIVATE, &kTrue, 1), A(CKA_SENSITIVE, &kTrue, 1),
                                 A(CKA_SIGN, &kTrue, 1),  A(CKA_LABEL, ecLabel),     A(CKA_ID, ecId)};
        ASSERT_EQ(f->C_GenerateKeyPair(h, &ecGen, ecPub, std::size(ecPub), ecPriv, std::size(ecPriv), &pub, &priv),
                  CKR_OK);

        CK_OBJECT_CLASS certClass = CKO_CERTIFICATE;
        CK_CERTIFICATE_TYPE x509 = CKC_X_509;
        const std::string certLabel = "cert";
        // The subject, issuer and serial come from s_certificate, so MakeCertificate must run
        // before CreateObjects, as SetUpTestSuite orders it.
        CK_ATTRIBUTE cert[] = {A(CKA_CLASS, &certClass, sizeof(certClass)),
                               A(CKA_CERTIFICATE_TYPE, &x509, sizeof(x509)),
                               A(CKA_TOKEN, &kTrue, 1),
                               A(CKA_LABEL, certLabel),
                               A(CKA_ID, certId),
                               A(CKA_SUBJECT, s_certificate.subject),
                               A(CKA_ISSUER, s_certificate.issuer),
                               A(CKA_SERIAL_NUMBER, s_certificate.serial),
                               A(CKA_VALUE, s_certificate.der)};
        CK_OBJECT_HANDLE created = 0;
        ASSERT_EQ(f->C_CreateObject(h, cert, std::size(cert), &created), CKR_OK);

        CK_OBJECT_CLASS dataClass = CKO_DATA;
        // CKA_PRIVATE is false, so DataObjectsAndLabels can find this object by application
        // without logging in.
        const std::string dataLabel = "data", app = "Jex test", value = "hello";
        const Bytes oid = {0x06, 0x03, 0x2A, 0x03, 0x04};
        CK_ATTRIBUTE data[] = {A(CKA_CLASS, &dataClass, sizeof(dataClass)),
                               A(CKA_TOKEN, &kTrue, 1),
                               A(CKA_PRIVATE, &kFalse, 1),
                               A(CKA_LABEL, dataLabel),
                               A(CKA_APPLICATION, app),
                               A(CKA_OBJECT_ID, oid),
                               A(CKA_VALUE, value)};
        ASSERT_EQ(f->C_CreateObject(h, data, std::size(data), &created), CKR_OK);

        const std::string badApp = "bad label";
        CK_ATTRIBUTE bad[] = {A(CKA_CLASS, &dataClass, sizeof(dataClass)), A(CKA_TOKEN, &kTrue, 1),
                              A(CKA_PRIVATE, &kFalse, 1), A(CKA_LABEL, kBadUtf8Label), A(CKA_APPLICATION, badApp)};
        ASSERT_EQ(f->C_CreateObject(h, bad, std::size(bad), &created), CKR_OK);

        const std::string many = "many";
        // Each object's value is its decimal index, "0" to "24". The values are distinct, so the
        // search test can count 25 different ones.
        for (int i = 0; i < kManyObjects; ++i) {
            const std::string v = std::to_string(i);
            CK_ATTRIBUTE item[] = {A(CKA_CLASS, &dataClass, sizeof(dataClass)), A(CKA_TOKEN, &kTrue, 1),
                                   A(CKA_PRIVATE, &kFalse, 1), A(CKA_APPLICATION, many), A(CKA_VALUE, v)};
            ASSERT_EQ(f->C_CreateObject(h, item, std::size(item), &created), CKR_OK);
        }

        // This 16-byte AES key is the token's secret key; SecretKeysAreNotModelled expects exactly
        // one.
        CK_MECHANISM aesGen{CKM_AES_KEY_GEN, nullptr, 0};
        CK_ULONG aesLength = 16;
        CK_ATTRIBUTE aes[] = {A(CKA_TOKEN, &kTrue, 1), A(CKA_PRIVATE, &kFalse, 1),
                              A(CKA_VALUE_LEN, &aesLength, sizeof(aesLength))};
        ASSERT_EQ(f->C_GenerateKey(h, &aesGen, aes, std::size(aes), &created), CKR_OK);
    }

    // A fresh session on the token, logged in unless asked otherwise.
    std::unique_ptr<Card> OpenCard(bool login = true)
    {
        // Each call opens a new Card and session, so tests do not share login state.
        auto card = std::make_unique<Card>(TokenReader());
        if (login)
            card->GetSession().Login(CKU_USER, kUserPin);
        return card;
    }

    // Downcasts each object to T. A failed cast records a non-fatal failure naming the dynamic
    // type but still appends null, so indices match objects. Callers check the element with
    // ASSERT_NE.
    template <class T>
    static std::vector<T*> As(const std::vector<std::unique_ptr<Object>>& objects)
    {
        std::vector<T*> out;
        for (const auto& o : objects) {
            T* typed = dynamic_cast<T*>(o.get());
            EXPECT_NE(typed, nullptr) << typeid(*o).name();
            out.push_back(typed);
        }
        return out;
    }

    static inline std::filesystem::path s_dir;
    static inline PKCS11Module* s_module = nullptr;
    // An all-ones slot id means no token labelled "t" was found.
    static inline CK_SLOT_ID s_slot = ~CK_SLOT_ID(0);
    static inline TestCertificate s_certificate;
};

// FindObjects takes attribute pointers, so callers keep the results of ClassIs and KeyTypeIs in
// locals for the duration of the search.
EnumAttribute<ObjectClass::Class> ClassIs(ObjectClass::Class c)
{
    return EnumAttribute<ObjectClass::Class>(CKA_CLASS, c);
}
EnumAttribute<KeyType::Type> KeyTypeIs(KeyType::Type t)
{
    return EnumAttribute<KeyType::Type>(CKA_KEY_TYPE, t);
}

}  // namespace

TEST_F(SoftHsmTest, ReadersOfAPlainLibrary)
{
    // Every test relies on the token slot having been found in SetUpTestSuite.
    ASSERT_NE(TokenReader(), nullptr);
    // The initialised token's slot and the free one SoftHSM2 always offers.
    EXPECT_GE(s_module->GetReaders(false, true).size(), 2u);
    EXPECT_EQ(s_module->GetManufacturerId(), L"SoftHSM");
    // SoftHSM2 is a plain PKCS#11 library, so no Sorvat module is attached.
    EXPECT_FALSE(s_module->IsSorvatLibrary());
    EXPECT_EQ(s_module->GetSorvatModule(), nullptr);
}

TEST_F(SoftHsmTest, CertificateIsReadWhole)
{
    // The certificate was created without CKA_PRIVATE true, so it is visible without login; it is
    // the only certificate on the token.
    auto card = OpenCard(false);
    auto cls = ClassIs(ObjectClass::Certificate);
    auto objects = card->FindObjects({&cls});
    ASSERT_EQ(objects.size(), 1u);
    X509Certificate* cert = As<X509Certificate>(objects)[0];
    ASSERT_NE(cert, nullptr);
    EXPECT_EQ(cert->m_value.Get(), s_certificate.der);
    EXPECT_EQ(cert->m_subject.Get(), s_certificate.subject);
    EXPECT_EQ(cert->m_issuer.Get(), s_certificate.issuer);
    EXPECT_EQ(cert->m_serialNumber.Get(), s_certificate.serial);
    EXPECT_EQ(cert->m_id.Get(), Bytes{3});
    EXPECT_EQ(cert->m_label.Get(), L"cert");
    EXPECT_EQ(cert->m_certificateType.Get(), CertificateType::X509);
    EXPECT_TRUE(cert->m_token.Get());
    EXPECT_FALSE(cert->m_private.Get());
    // SoftHSM2 computes a 3-byte check value for certificates.
    EXPECT_EQ(cert->m_checkValue.Get().size(), 3u);
}

TEST_F(SoftHsmTest, KeysAreReadWithSensitivePartsUnset)
{
    auto card = OpenCard();
    auto pubClass = ClassIs(ObjectClass::PublicKey);
    auto privClass = ClassIs(ObjectClass::PrivateKey);
    auto rsa = KeyTypeIs(KeyType::RSA);
    auto ec = KeyTypeIs(KeyType::EC);

    auto rsaPublic = card->FindObjects({&pubClass, &rsa});
    ASSERT_EQ(rsaPublic.size(), 1u);
    RSAPublicKey* pub = As<RSAPublicKey>(rsaPublic)[0];
    ASSERT_NE(pub, nullptr);
    // 2048 modulus bits / 8 = 256 bytes.
    EXPECT_EQ(pub->m_modulus.Get().size(), 256u);
    EXPECT_EQ(pub->m_modulusBits.Get(), 2048u);
    EXPECT_EQ(pub->m_publicExponent.Get(), (Bytes{1, 0, 1}));
    EXPECT_EQ(pub->m_label.Get(), L"rsa");
    EXPECT_TRUE(pub->m_verify.Get());
    // m_local is true because the pair was generated on the token, not imported.
    EXPECT_TRUE(pub->m_local.Get());
    EXPECT_EQ(pub->m_keyGenMechanism.Get(), MechanismType::RsaPkcsKeyPairGen);
    // SoftHSM2 knows no wrap template here (CKR_ATTRIBUTE_TYPE_INVALID).
    EXPECT_FALSE(pub->m_wrapTemplate.IsSet());

    auto rsaPrivate = card->FindObjects({&privClass, &rsa});
    ASSERT_EQ(rsaPrivate.size(), 1u);
    RSAPrivateKey* priv = As<RSAPrivateKey>(rsaPrivate)[0];
    ASSERT_NE(priv, nullptr);
    EXPECT_EQ(priv->m_modulus.Get(), pub->m_modulus.Get());
    EXPECT_TRUE(priv->m_sensitive.Get());
    EXPECT_TRUE(priv->m_sign.Get());
    EXPECT_TRUE(priv->m_private.Get());
    // Sensitive: CKR_ATTRIBUTE_SENSITIVE, accepted and left unset.
    EXPECT_FALSE(priv->m_privateExponent.IsSet());
    EXPECT_FALSE(priv->m_prime1.IsSet());
    EXPECT_FALSE(priv->m_unwrapTemplate.IsSet());

    auto ecPublic = card->FindObjects({&pubClass, &ec});
    ASSERT_EQ(ecPublic.size(), 1u);
    ECPublicKey* ecPub = As<ECPublicKey>(ecPublic)[0];
    ASSERT_NE(ecPub, nullptr);
    EXPECT_EQ(ecPub->m_ecParams.Get(), kP256Oid);
    EXPECT_EQ(ecPub->m_ecPoint.Get().size(), 67u);  // OCTET STRING of 04 || X || Y

    auto ecPrivate = card->FindObjects({&privClass, &ec});
    ASSERT_EQ(ecPrivate.size(), 1u);
    ECPrivateKey* ecPriv = As<ECPrivateKey>(ecPrivate)[0];
    ASSERT_NE(ecPriv, nullptr);
    EXPECT_EQ(ecPriv->m_ecParams.Get(), kP256Oid);
    EXPECT_EQ(ecPriv->m_id.Get(), Bytes{2});
    // The EC private value is sensitive too, so it stays unset.
    EXPECT_FALSE(ecPriv->m_value.IsSet());
}

TEST_F(SoftHsmTest, PrivateKeysStayHiddenWithoutLogin)
{
    auto card = OpenCard(false);
    auto privClass = ClassIs(ObjectClass::PrivateKey);
    // Both private keys have CKA_PRIVATE true, so an unauthenticated search returns an empty
    // vector rather than throwing.
    EXPECT_TRUE(card->FindObjects({&privClass}).empty());
}

TEST_F(SoftHsmTest, RequestKeyLookupFindsOnlyThePublicKey)
{
    auto card = OpenCard();
    auto pubClass = ClassIs(ObjectClass::PublicKey);
    auto rsa = KeyTypeIs(KeyType::RSA);
    auto keys = card->FindObjects({&pubClass, &rsa});
    ASSERT_EQ(keys.size(), 1u);
    // Reuses the public key's modulus as a search attribute.
    ByteArrayAttribute modulus(CKA_MODULUS, As<RSAPublicKey>(keys)[0]->m_modulus.Get());

    // The modulus alone matches the private key too once it is visible.
    std::vector<CK_OBJECT_HANDLE> byModulus;
    card->FindObjectHandles({&modulus}, byModulus);
    EXPECT_EQ(byModulus.size(), 2u);
    // Adding the class to the same modulus narrows the two matches to the public key alone.
    auto found = card->FindObjects({&pubClass, &modulus});
    ASSERT_EQ(found.size(), 1u);
    EXPECT_NE(dynamic_cast<RSAPublicKey*>(found[0].get()), nullptr);
}

TEST_F(SoftHsmTest, DataObjectsAndLabels)
{
    auto card = OpenCard(false);
    WStringAttribute app(CKA_APPLICATION, L"Jex test");
    auto objects = card->FindObjects({&app});
    ASSERT_EQ(objects.size(), 1u);
    DataObject* data = As<DataObject>(objects)[0];
    ASSERT_NE(data, nullptr);
    EXPECT_EQ(data->m_label.Get(), L"data");
    EXPECT_EQ(data->m_objectId.Get(), (Bytes{0x06, 0x03, 0x2A, 0x03, 0x04}));
    EXPECT_EQ(data->m_value.Get(), (Bytes{'h', 'e', 'l', 'l', 'o'}));

    // A label that is not UTF-8 reads as an empty, set label.
    WStringAttribute badApp(CKA_APPLICATION, L"bad label");
    // The object is found by its application because the label is the malformed one.
    objects = card->FindObjects({&badApp});
    ASSERT_EQ(objects.size(), 1u);
    EXPECT_TRUE(As<DataObject>(objects)[0]->m_label.IsSet());
    EXPECT_EQ(As<DataObject>(objects)[0]->m_label.Get(), L"");
}

TEST_F(SoftHsmTest, SearchReturnsEveryMatchInTokenOrder)
{
    auto card = OpenCard(false);
    auto cls = ClassIs(ObjectClass::Data);
    WStringAttribute app(CKA_APPLICATION, L"many");
    std::vector<CK_OBJECT_HANDLE> handles;
    // These handles, in token order, are compared one by one with the handles of the loaded
    // objects below.
    card->FindObjectHandles({&cls, &app}, handles);
    ASSERT_EQ(handles.size(), static_cast<std::size_t>(kManyObjects));

    auto objects = card->FindObjects({&cls, &app});
    ASSERT_EQ(objects.size(), handles.size());
    std::set<std::string> values;
    for (std::size_t i = 0; i < objects.size(); ++i) {
        EXPECT_EQ(objects[i]->GetHandle(), handles[i]);
        const Bytes& v = dynamic_cast<DataObject&>(*objects[i]).m_value.Get();
        values.insert(std::string(v.begin(), v.end()));
    }
    // 25 distinct values show that no object was returned twice and none was missed.
    EXPECT_EQ(values.size(), static_cast<std::size_t>(kManyObjects));
}

TEST_F(SoftHsmTest, SecretKeysAreNotModelled)
{
    auto card = OpenCard(false);
    auto cls = ClassIs(ObjectClass::SecretKey);
    std::vector<CK_OBJECT_HANDLE> handles;
    card->FindObjectHandles({&cls}, handles);
    ASSERT_EQ(handles.size(), 1u);
    // The handle search finds the AES key, but loading it throws NotImplemented naming the loader
    // operation.
    EXPECT_EQ(Expect<Exceptions::NotImplemented>([&] { card->FindObjects({&cls}); }).GetOperation(),
              L"ObjectLoader::LoadSecretKey");
}

TEST_F(SoftHsmTest, TokenErrorsMapToTheirExceptions)
{
    auto card = OpenCard(false);
    // The wrong PIN maps to NotAuthorized with the raw return value kept; a PIN kind of 0 is
    // expected here.
    auto wrongPin = Expect<Exceptions::NotAuthorized>([&] { card->GetSession().Login(CKU_USER, "0000"); });
    EXPECT_EQ(wrongPin.GetReturnValue(), CKR_PIN_INCORRECT);
    EXPECT_EQ(wrongPin.GetPinKind(), 0);

    // No object has handle 0xDEAD, so loading it maps CKR_OBJECT_HANDLE_INVALID to
    // InvalidArgument.
    auto badHandle = Expect<Exceptions::InvalidArgument>([&] { ObjectLoader::Load(0xDEAD, &card->GetSession()); });
    EXPECT_EQ(badHandle.GetReturnValue(), CKR_OBJECT_HANDLE_INVALID);

    // The session closed behind the model's back: it dies on the first search.
    Session& session = card->GetSession();
    // Closing through the raw function list leaves the Session object holding a stale handle.
    ASSERT_EQ(s_module->GetFunctionList()->C_CloseSession(session.GetHandle()), CKR_OK);
    auto closed = Expect<Exceptions::InvalidArgument>([&] { card->FindObjects({}); });
    EXPECT_EQ(closed.GetReturnValue(), CKR_SESSION_HANDLE_INVALID);
    EXPECT_TRUE(session.IsDead());
    // Once the session is marked dead, later calls fail with InvalidCardOperation without reaching
    // the token, yet still report the original return value.
    auto dead = Expect<Exceptions::InvalidCardOperation>([&] { card->FindObjects({}); });
    EXPECT_EQ(dead.GetReturnValue(), CKR_SESSION_HANDLE_INVALID);
}
