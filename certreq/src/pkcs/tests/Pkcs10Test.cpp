/*
 * Tests the PKCS#10 builder end to end. Each case fills a Pkcs10 through its adders, calls
 * CreateRequest through the fixture's Create, and then either decodes the DER with OpenSSL, has
 * the openssl command verify the signature, or checks the result code. A stub signing provider,
 * reached through CallbackKey, counts private-key calls and can fail in chosen ways through the
 * global g_failure. SetUp resets that state and the OpenSSL error queue before each test. Further
 * tests cover the IP-address parser and the log channels, and a request built with OpenSSL alone
 * fixes the exact DER the builder must produce.
 */
#include "certreq/src/pkcs/Pkcs10.h"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <unistd.h>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <openssl/err.h>
#include <openssl/x509v3.h>

#include "certreq/src/pkcs/CertReqLog.h"
#include "crypt/src/x509/CryptKey.h"
#include "testkit/JexTestKit.h"
#include "log/tests/RecordingHost.h"
#include "openssl_ext/src/jex_attr.h"
#include "platform/win_error.h"

namespace {

using jexCertReqPKCS10::Pkcs10;
using JexTestKit::Kit;

using Bytes = std::vector<unsigned char>;
using PkeyPtr = std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)>;
using ReqPtr = std::unique_ptr<X509_REQ, decltype(&X509_REQ_free)>;

ReqPtr Decode(const Bytes& der)
{
    // d2i_X509_REQ advances the pointer it is given, so a local copy is passed rather than the
    // vector's own data. Malformed DER yields a null ReqPtr, which callers check with ASSERT_TRUE.
    const unsigned char* p = der.data();
    return ReqPtr(d2i_X509_REQ(nullptr, &p, static_cast<long>(der.size())), &X509_REQ_free);
}

std::string Hex(const unsigned char* data, int length)
{
    static const char* digits = "0123456789ABCDEF";
    std::string out;
    for (int i = 0; i < length; ++i) {
        out += digits[data[i] >> 4];
        out += digits[data[i] & 15];
    }
    return out;
}

// The request checked by the openssl command; its -text output in text.
bool OpensslVerifies(const Bytes& der, std::string* text = nullptr)
{
    // The counter keeps files from one process apart, and together with the process id below it
    // makes every file name unique even when ctest runs cases side by side in the same folder.
    static std::atomic<int> counter{0};
    const std::filesystem::path file =
        // ctest runs each case as its own process in one folder: the process id
        // keeps their files apart.
        std::filesystem::current_path() /
        ("pkcs10_test_" + std::to_string(getpid()) + "_" + std::to_string(counter++) + ".der");
    {
        // The inner scope closes the stream, so the bytes are flushed to disk before the openssl
        // command reads the file.
        std::ofstream out(file, std::ios::binary);
        out.write(reinterpret_cast<const char*>(der.data()), static_cast<std::streamsize>(der.size()));
    }
    std::string output;
    // Both conditions must hold: the exit status is 0 and the output contains "verify OK". A
    // request that parses but carries a bad signature therefore fails. The -text output is kept so
    // callers can search it for algorithm names.
    const int status =
        JexTestKit::RunOpenssl({"req", "-verify", "-inform", "DER", "-in", file.string(), "-noout", "-text"}, &output);
    // The file is removed before the result is judged, so a failing check leaves no leftovers in
    // the working folder.
    std::filesystem::remove(file);
    if (text)
        *text = output;
    return status == 0 && output.find("verify OK") != std::string::npos;
}

// Round-trips the key through SubjectPublicKeyInfo DER. Only the public part survives, which gives
// a key that can start a signing context but cannot complete a signature.
PkeyPtr PublicOnly(EVP_PKEY* key)
{
    unsigned char* der = nullptr;
    const int length = i2d_PUBKEY(key, &der);
    const unsigned char* p = der;
    PkeyPtr pub(d2i_PUBKEY(nullptr, &p, length), &EVP_PKEY_free);
    OPENSSL_free(der);
    return pub;
}

// The stub provider: signs with the software key in ex-data slot 0, or fails
// the way the test asks.
struct Failure {
    // Picks how the stub fails. Plain fails with nothing reported, Queue and EngineQueue push an
    // OpenSSL error whose reason is value, and LastError sets the platform last-error code to
    // value.
    enum Kind { None, Plain, Queue, EngineQueue, LastError } kind = None;
    unsigned long value = 0;
};
Failure g_failure;
int g_calls = 0;

bool InjectFailure()
{
    // Every provider call is counted, even successful ones, so tests can prove that the stub, and
    // not the software key, did the signing.
    ++g_calls;
    switch (g_failure.kind) {
    case Failure::None:
        return false;
    case Failure::Plain:
        return true;
    case Failure::Queue:
        // The library number is fixed and only the reason varies, so the builder's mapping from
        // the error queue to its result codes can be exercised one reason at a time.
        ERR_put_error(128, 0, static_cast<int>(g_failure.value), __FILE__, __LINE__);
        return true;
    case Failure::EngineQueue:
        ERR_put_error(ERR_LIB_ENGINE, 0, static_cast<int>(g_failure.value), __FILE__, __LINE__);
        return true;
    case Failure::LastError:
        win::SetLastError(static_cast<win::DWORD>(g_failure.value));
        return true;
    }
    // Reached only if kind holds a value outside the enum; such a call is treated as a failure.
    return true;
}

int StubRsa(int flen, const unsigned char* from, unsigned char* to, RSA* rsa, int padding)
{
    if (InjectFailure())
        return -1;
    // The software RSA key that does the real signing is read back from the RSA object's app data.
    // CallbackKey hands m_rsa over for this purpose.
    auto* priv = static_cast<RSA*>(RSA_get_app_data(rsa));
    return RSA_private_encrypt(flen, from, to, priv, padding);
}

ECDSA_SIG* StubEc(const unsigned char* dgst, int dlen, const BIGNUM*, const BIGNUM*, EC_KEY* eckey)
{
    if (InjectFailure())
        return nullptr;
    // Like StubRsa, but the software EC key sits in ex-data slot 0 of the EC key the provider is
    // given.
    return ECDSA_do_sign(dgst, dlen, static_cast<EC_KEY*>(EC_KEY_get_ex_data(eckey, 0)));
}

// A key whose private operation goes to the stub provider, built as the PKI
// library builds one.
class CallbackKey {
public:
    // m_pub is initialised first because its declaration comes first. The wrapper key is built on
    // this public-only copy, and the private operation is routed to StubRsa or StubEc with the
    // matching software key.
    explicit CallbackKey(const char* name) : m_pub(PublicOnly(Kit::Instance().Key(name)))
    {
        EVP_PKEY* soft = Kit::Instance().Key(name);
        // Only RSA and EC test keys are used, so every non-RSA key is taken to be EC.
        if (EVP_PKEY_get_base_id(soft) == EVP_PKEY_RSA) {
            m_rsa = EVP_PKEY_get1_RSA(soft);
            auto* key = new JexCrypt2Lib::CryptKeyRSA(m_pub.get());
            key->SetPrivateKeyCallback(&StubRsa, m_rsa);
            m_key.reset(key);
        } else {
            m_ec = EVP_PKEY_get1_EC_KEY(soft);
            auto* key = new JexCrypt2Lib::CryptKeyEC(m_pub.get());
            key->SetPrivateKeyCallback(&StubEc, m_ec);
            m_key.reset(key);
        }
    }
    ~CallbackKey()
    {
        // The wrapper key is destroyed before the raw keys it was given as callback data are
        // freed, so it never holds freed keys. RSA_free and EC_KEY_free both accept the null left
        // by the branch that was not taken.
        m_key.reset();
        RSA_free(m_rsa);
        EC_KEY_free(m_ec);
    }
    EVP_PKEY* Get() const { return m_key->GetEvpPkey(); }

private:
    PkeyPtr m_pub;
    RSA* m_rsa = nullptr;
    EC_KEY* m_ec = nullptr;
    std::unique_ptr<JexCrypt2Lib::CryptKey> m_key;
};

class Pkcs10Test : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Resets the stub to succeed with a zero call count and clears the error queue, so error
        // checks later in a test only see what that test caused.
        g_failure = Failure{};
        g_calls = 0;
        ERR_clear_error();
    }
    EVP_PKEY* Soft() const { return Kit::Instance().Key("leaf_rsa"); }

    int Create(Pkcs10& builder, EVP_PKEY* key, const char* digest = "SHA256", int padding = 1, int salt = -1)
    {
        // Both outputs are cleared before every call, so the der.empty() and keyId.empty() checks
        // after a failure reflect this call and not an earlier round.
        der.clear();
        keyId.clear();
        return builder.CreateRequest(key, digest, der, keyId, padding, salt);
    }

    Bytes der;
    std::string keyId;
};

std::string ExpectedKeyId(EVP_PKEY* key)
{
    // Computes the key id the builder is expected to return: the SHA-1 of the subjectPublicKey
    // bit-string contents, not of the whole SubjectPublicKeyInfo, as 40 upper-case hex digits.
    X509_PUBKEY* pub = nullptr;
    X509_PUBKEY_set(&pub, key);
    const unsigned char* bits = nullptr;
    int length = 0;
    X509_PUBKEY_get0_param(nullptr, &bits, &length, nullptr, pub);
    unsigned char sha[20];
    SHA1(bits, static_cast<std::size_t>(length), sha);
    X509_PUBKEY_free(pub);
    return Hex(sha, 20);
}

TEST_F(Pkcs10Test, EmptyBuilderSignsAnEmptySubject)
{
    Pkcs10 builder;
    // With no adders called, the builder must still sign. The subject is empty, there are no
    // attributes (so no extensionRequest), and the version is 0.
    ASSERT_EQ(Create(builder, Soft()), 0);
    auto req = Decode(der);
    ASSERT_TRUE(req);
    EXPECT_EQ(X509_NAME_entry_count(X509_REQ_get_subject_name(req.get())), 0);
    EXPECT_EQ(X509_REQ_get_attr_count(req.get()), 0);  // no extensionRequest
    EXPECT_EQ(X509_REQ_get_version(req.get()), 0);
    EXPECT_EQ(keyId, ExpectedKeyId(Soft()));
    EXPECT_TRUE(OpensslVerifies(der));
}

struct SignCase {
    const char* key;
    const char* digest;
    int padding;
    const char* algorithmText;  // in openssl's -text output
};

TEST_F(Pkcs10Test, CallbackKeysSignVerifiableRequests)
{
    // RSA with padding 1 or -1 goes through X509_REQ_sign, and 6 goes through the digest-sign
    // context as RSASSA-PSS. EC keys accept both paddings and always give ECDSA. A
    // signature-algorithm name such as ecdsa-with-SHA256 is also accepted as the digest.
    const SignCase cases[] = {
        {"leaf_rsa", "SHA256", 1, "sha256WithRSAEncryption"},
        {"leaf_rsa", "sha384", -1, "sha384WithRSAEncryption"},
        {"leaf_rsa", "SHA256", 6, "rsassaPss"},
        {"leaf_p256", "SHA256", 1, "ecdsa-with-SHA256"},
        {"leaf_p256", "ecdsa-with-SHA256", 6, "ecdsa-with-SHA256"},
        {"leaf_p384", "SHA384", 1, "ecdsa-with-SHA384"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.key) + " " + c.digest + " " + std::to_string(c.padding));
        CallbackKey key(c.key);
        Pkcs10 builder;
        builder.AddSubjectItem("CN", "Callback", MBSTRING_UTF8);
        // Reset per case because CallbackKey construction and earlier cases share the global
        // counter. Exactly one provider call per request is expected.
        g_calls = 0;
        ASSERT_EQ(Create(builder, key.Get(), c.digest, c.padding), 0);
        EXPECT_EQ(g_calls, 1);  // the provider signed
        std::string text;
        EXPECT_TRUE(OpensslVerifies(der, &text)) << text;
        EXPECT_NE(text.find(c.algorithmText), std::string::npos) << text;
        if (c.padding == 6 && std::string(c.key) == "leaf_rsa") {
            // The salt argument defaults to -1 in Create, so the salt equals the digest length:
            // 0x20 = 32 bytes for SHA-256.
            EXPECT_NE(text.find("Salt Length: 0x20"), std::string::npos) << text;  // = SHA-256 length
        }
        EXPECT_EQ(keyId, ExpectedKeyId(Kit::Instance().Key(c.key)));
    }
    // Software keys still sign normally beside callback keys.
    Pkcs10 builder;
    g_calls = 0;
    // An explicit salt of 20 shows up as "Salt Length: 0x14", and g_calls stays 0 because a
    // software key never reaches the stub.
    ASSERT_EQ(Create(builder, Soft(), "SHA256", 6, 20), 0);
    std::string text;
    EXPECT_TRUE(OpensslVerifies(der, &text));
    EXPECT_NE(text.find("Salt Length: 0x14"), std::string::npos) << text;
    EXPECT_EQ(g_calls, 0);
}

TEST_F(Pkcs10Test, SubjectKeepsOrderAndStringTypes)
{
    Pkcs10 builder;
    // The string types show how each value is stored. MBSTRING_ASC picks the narrowest fitting
    // type (PrintableString for "CZ", IA5String for the e-mail address), MBSTRING_UTF8 and
    // V_ASN1_UTF8STRING give UTF8String, and a field may be named by OID.
    ASSERT_EQ(builder.AddSubjectItem("CN", "Jan Novák", MBSTRING_UTF8), 0);
    ASSERT_EQ(builder.AddSubjectItem("C", "CZ", MBSTRING_ASC), 0);
    ASSERT_EQ(builder.AddSubjectItem("2.5.4.5", "JEX - 42", V_ASN1_PRINTABLESTRING), 0);
    ASSERT_EQ(builder.AddSubjectItem("O", "Firma", V_ASN1_UTF8STRING), 0);
    ASSERT_EQ(builder.AddSubjectItem("emailAddress", "a@b.cz", MBSTRING_ASC), 0);
    ASSERT_EQ(Create(builder, Soft()), 0);
    auto req = Decode(der);
    const X509_NAME* name = X509_REQ_get_subject_name(req.get());
    struct Expected {
        int nid;
        int type;
        std::string value;
    };
    const Expected expected[] = {{NID_commonName, V_ASN1_UTF8STRING, "Jan Novák"},
                                 {NID_countryName, V_ASN1_PRINTABLESTRING, "CZ"},
                                 {NID_serialNumber, V_ASN1_PRINTABLESTRING, "JEX - 42"},
                                 {NID_organizationName, V_ASN1_UTF8STRING, "Firma"},
                                 {NID_pkcs9_emailAddress, V_ASN1_IA5STRING, "a@b.cz"}};
    ASSERT_EQ(X509_NAME_entry_count(name), 5);
    for (int i = 0; i < 5; ++i) {
        const X509_NAME_ENTRY* e = X509_NAME_get_entry(name, i);
        const ASN1_STRING* data = X509_NAME_ENTRY_get_data(e);
        EXPECT_EQ(OBJ_obj2nid(X509_NAME_ENTRY_get_object(e)), expected[i].nid) << i;
        EXPECT_EQ(ASN1_STRING_type(data), expected[i].type) << i;
        EXPECT_EQ(std::string(reinterpret_cast<const char*>(ASN1_STRING_get0_data(data)), ASN1_STRING_length(data)),
                  expected[i].value);
        // X509_NAME_ENTRY_set returns the RDN index. Equal to i means each item forms its own RDN
        // in call order; none are merged into a multi-valued one.
        EXPECT_EQ(X509_NAME_ENTRY_set(e), i);  // one RDN each
    }
}

// One setup per result code.
struct CodeCase {
    const char* what;
    std::function<void(Pkcs10&)> setup;
    const char* digest;
    int code;
};

TEST_F(Pkcs10Test, ResultCodes)
{
    // A SEQUENCE header that claims 5 content bytes but is followed by only 1 byte, used as
    // invalid DER for attributes and otherNames.
    const Bytes notDer = {0x30, 0x05, 0x02};
    // One fresh builder per row. The code is whatever the first failing build step reports, so a
    // row that breaks two steps shows which step runs first.
    const CodeCase cases[] = {
        {"subject field unknown", [](Pkcs10& b) { b.AddSubjectItem("XX", "v", MBSTRING_UTF8); }, "SHA256", 9},
        {"country too long", [](Pkcs10& b) { b.AddSubjectItem("C", "CZE", MBSTRING_ASC); }, "SHA256", 9},
        {"CN of 65 characters", [](Pkcs10& b) { b.AddSubjectItem("CN", std::string(65, 'a').c_str(), MBSTRING_UTF8); },
         "SHA256", 9},
        {"subject failure skips SANs",
         [](Pkcs10& b) {
             // The subject is built before the subjectAltNames. A bad subject returns 9 and the
             // invalid x400Address entry, which alone would give 11, is never reported.
             b.AddSubjectItem("C", "CZE", MBSTRING_ASC);
             b.AddSubjectAltName(3, "x", false);
         },
         "SHA256", 9},
        {"x400Address", [](Pkcs10& b) { b.AddSubjectAltName(3, "x", false); }, "SHA256", 11},
        {"ediPartyName", [](Pkcs10& b) { b.AddSubjectAltName(5, "x", false); }, "SHA256", 11},
        {"registeredID by name", [](Pkcs10& b) { b.AddSubjectAltName(8, "serverAuth", false); }, "SHA256", 11},
        {"otherName type-id by name",
         [](Pkcs10& b) { b.AddSubjectAltNameOtherName("msUPN", "u@x", V_ASN1_UTF8STRING, false); }, "SHA256", 11},
        {"otherName of a non-string type",
         [](Pkcs10& b) { b.AddSubjectAltNameOtherName("1.2.3.4", "u", V_ASN1_OBJECT, false); }, "SHA256", 11},
        {"otherName DER not DER", [&](Pkcs10& b) { b.AddSubjectAltNameOtherNameDer("1.2.3.4", notDer, false); },
         "SHA256", 11},
        {"dirName without field", [](Pkcs10& b) { b.AddSubjectAltName(4, "x", false); }, "SHA256", 13},
        {"dirName bad field", [](Pkcs10& b) { b.AddSubjectAltNameDirName("XX", "x", MBSTRING_UTF8, false); }, "SHA256",
         13},
        {"IPv6 with nine groups", [](Pkcs10& b) { b.AddSubjectAltName(7, "1:2:3:4:5:6:7:8:9", false); }, "SHA256", 12},
        {"IPv4 part above 255", [](Pkcs10& b) { b.AddSubjectAltName(7, "10.0.0.300", false); }, "SHA256", 12},
        {"IPv4 letters", [](Pkcs10& b) { b.AddSubjectAltName(7, "a.b.c.d", false); }, "SHA256", 12},
        {"EKU unknown name", [](Pkcs10& b) { b.AddExtendedKeyUsage("noSuchPurpose", false); }, "SHA256", 2},
        {"attribute not DER", [&](Pkcs10& b) { b.AddAttribute("1.2.3.4", notDer); }, "SHA256", 10},
        {"attribute empty", [](Pkcs10& b) { b.AddAttribute("1.2.3.4", {}); }, "SHA256", 10},
        {"attribute OID unknown",
         [](Pkcs10& b) {
             // The value is valid DER; only the OID text is unknown, and that still fails as an
             // attribute error (10).
             b.AddAttribute("noSuchObject", {0x30, 0x00});
         },
         "SHA256", 10},
        {"digest with hyphen", [](Pkcs10&) {}, "SHA-256", 3},
        {"digest unknown", [](Pkcs10&) {}, "noSuchDigest", 3},
        {"digest missing", [](Pkcs10&) {}, nullptr, 3},
        {"document hash of wrong size",
         [](Pkcs10& b) {
             // A SHA-256 entry must be 32 bytes. With no usable entry left the document-hashes
             // attribute cannot be built, which gives 18.
             b.AddDocumentHash("SHA256", {1, 2, 3}, "doc");
         },
         "SHA256", 18},
        {"document hash algorithm unknown", [](Pkcs10& b) { b.AddDocumentHash("noSuchHash", Bytes(32, 1), ""); },
         "SHA256", 18},
        {"hook fails",
         [](Pkcs10& b) { b.SetBeforeSignCallback([](const Bytes&, Bytes&, bool&, void*) { return false; }, nullptr); },
         "SHA256", 14},
        {"hook modifies with nothing",
         [](Pkcs10& b) {
             // Claiming a modification while leaving the replacement empty counts as a hook
             // failure (14), the same as returning false.
             b.SetBeforeSignCallback(
                 [](const Bytes&, Bytes&, bool& modified, void*) {
                     modified = true;
                     return true;
                 },
                 nullptr);
         },
         "SHA256", 14},
        {"hook returns garbage",
         [](Pkcs10& b) {
             b.SetBeforeSignCallback(
                 [](const Bytes&, Bytes& out, bool& modified, void*) {
                     // A SEQUENCE that claims one content byte holding a lone 0x00 cannot parse as
                     // a CertificationRequestInfo, so the replacement is refused with 14.
                     out = {0x30, 0x01, 0x00};
                     modified = true;
                     return true;
                 },
                 nullptr);
         },
         "SHA256", 14},
        // Accepted forms.
        {"registeredID dotted", [](Pkcs10& b) { b.AddSubjectAltName(8, "1.2.3.4", false); }, "SHA256", 0},
        {"EKU by name and OID",
         [](Pkcs10& b) {
             b.AddExtendedKeyUsage("serverAuth", false);
             b.AddExtendedKeyUsage("1.3.6.1.5.5.7.3.2", false);
         },
         "SHA256", 0},
        {"digest lower case", [](Pkcs10&) {}, "sha256", 0},
        {"digest as signature algorithm", [](Pkcs10&) {}, "RSA-SHA256", 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Pkcs10 builder;
        c.setup(builder);
        // Every row uses the software RSA key with default PKCS#1 v1.5 padding, so only the setup
        // and the digest name vary.
        EXPECT_EQ(Create(builder, Soft(), c.digest), c.code);
        // The builder writes DER only on success, and every failure leaves der empty.
        EXPECT_EQ(der.empty(), c.code != 0);
    }
}

TEST_F(Pkcs10Test, NoKeyIsAGeneralError)
{
    Pkcs10 builder;
    builder.AddSubjectItem("CN", "x", MBSTRING_UTF8);
    // A null key is reported as the general error 2, not as the bad-argument code, and neither
    // output is written.
    EXPECT_EQ(Create(builder, nullptr), 2);
    EXPECT_TRUE(der.empty());
    EXPECT_TRUE(keyId.empty());
}

TEST_F(Pkcs10Test, AddersRefuseMissingTexts)
{
    Pkcs10 b;
    EXPECT_EQ(b.AddSubjectItem(nullptr, "v", MBSTRING_UTF8), 1);
    EXPECT_EQ(b.AddSubjectItem("CN", nullptr, MBSTRING_UTF8), 1);
    EXPECT_EQ(b.AddSubjectAltName(2, nullptr, false), 1);
    // Types above 8 and below 0 are refused with 1 even though a value is given, so the accepted
    // type range is 0 to 8.
    EXPECT_EQ(b.AddSubjectAltName(9, "x", false), 1);
    EXPECT_EQ(b.AddSubjectAltName(-1, "x", false), 1);
    EXPECT_EQ(b.AddSubjectAltNameOtherName(nullptr, "v", V_ASN1_UTF8STRING, false), 1);
    EXPECT_EQ(b.AddSubjectAltNameOtherName("1.2.3", nullptr, V_ASN1_UTF8STRING, false), 1);
    EXPECT_EQ(b.AddExtendedKeyUsage(nullptr, false), 1);
    EXPECT_EQ(b.AddAttribute(nullptr, {}), 1);
    EXPECT_EQ(b.AddDocumentHash(nullptr, {}, nullptr), 1);
    // AddKeyUsage never refuses. Bits outside the nine it maps are simply ignored.
    EXPECT_EQ(b.AddKeyUsage(0xFFFFFFFF, false), 0);
}

const X509_EXTENSION* FindExtension(const STACK_OF(X509_EXTENSION) * exts, int nid)
{
    // The search starts after position -1, so this returns the first extension with that NID, or
    // null when there is none.
    const int i = X509v3_get_ext_by_NID(exts, nid, -1);
    return i < 0 ? nullptr : X509v3_get_ext(exts, i);
}

std::string ExtensionValueHex(const X509_EXTENSION* ext)
{
    // X509_EXTENSION_get_data takes a non-const pointer, hence the cast. The value is the
    // extension's DER content, without the OCTET STRING wrapper.
    const ASN1_OCTET_STRING* v = X509_EXTENSION_get_data(const_cast<X509_EXTENSION*>(ext));
    return Hex(ASN1_STRING_get0_data(v), ASN1_STRING_length(v));
}

struct Extensions {
    STACK_OF(X509_EXTENSION) * list;
    // Owns the stack returned by X509_REQ_get_extensions and frees both the extensions and the
    // stack when the scope ends.
    ~Extensions() { sk_X509_EXTENSION_pop_free(list, X509_EXTENSION_free); }
};

TEST_F(Pkcs10Test, ExtensionsAsAsked)
{
    Pkcs10 builder;
    builder.AddSubjectAltName(2, "www.example.cz", false);
    // One critical entry makes the whole subjectAltName extension critical, as the check on san
    // below expects.
    builder.AddSubjectAltName(1, "a@example.cz", true);  // only the second is critical
    builder.AddSubjectAltName(7, "192.168.1.1", false);
    // The trailing :: fills the remaining groups with zeros, so all 16 bytes are written.
    builder.AddSubjectAltName(7, "2001:db8::", false);
    builder.AddSubjectAltName(6, "https://example.cz/", false);
    builder.AddSubjectAltName(8, "1.2.3.4", false);
    builder.AddSubjectAltNameOtherName("1.3.6.1.4.1.311.20.2.3", "upn@example.cz", V_ASN1_UTF8STRING, false);
    // Both directory-name items are merged into one directoryName entry with two RDNs, which is
    // why 9 names are expected although 10 adders are called.
    builder.AddSubjectAltNameDirName("CN", "Dir", MBSTRING_UTF8, false);
    builder.AddSubjectAltNameDirName("C", "CZ", MBSTRING_ASC, false);
    builder.AddSubjectAltNameOtherNameDer("1.2.3.5", {0x0C, 0x02, 'h', 'i'}, false);
    // The mask 0x86 sets bits 0x80, 0x04 and 0x02. Encoded below as "03020186": a BIT STRING of 2
    // bytes with 1 unused bit, because 0x02 is the lowest set bit.
    builder.AddKeyUsage(0x86, true);
    builder.AddExtendedKeyUsage("serverAuth", false);
    builder.AddExtendedKeyUsage("1.3.6.1.5.5.7.3.2", true);
    builder.SetBasicConstraints(true, 2, true);
    ASSERT_EQ(Create(builder, Soft()), 0);
    EXPECT_TRUE(OpensslVerifies(der));
    auto req = Decode(der);
    Extensions exts{X509_REQ_get_extensions(req.get())};
    // Only these four extensions exist: subjectAltName, basicConstraints, keyUsage and
    // extKeyUsage. Their order is fixed by the builder, not by the order of the adder calls.
    ASSERT_EQ(sk_X509_EXTENSION_num(exts.list), 4);
    // In the order subjectAltName, basicConstraints, keyUsage, extKeyUsage.
    const int order[] = {NID_subject_alt_name, NID_basic_constraints, NID_key_usage, NID_ext_key_usage};
    for (int i = 0; i < 4; ++i)
        EXPECT_EQ(OBJ_obj2nid(X509_EXTENSION_get_object(sk_X509_EXTENSION_value(exts.list, i))), order[i]);

    const X509_EXTENSION* san = FindExtension(exts.list, NID_subject_alt_name);
    EXPECT_EQ(X509_EXTENSION_get_critical(san), 1);
    auto* names = static_cast<GENERAL_NAMES*>(X509V3_EXT_d2i(const_cast<X509_EXTENSION*>(san)));
    ASSERT_NE(names, nullptr);
    // The made entries keep call order. The ready-DER otherName added last comes after the text
    // otherName, and the directory name closes the list.
    const int types[] = {GEN_DNS, GEN_EMAIL,     GEN_IPADD,     GEN_IPADD,  GEN_URI,
                         GEN_RID, GEN_OTHERNAME, GEN_OTHERNAME, GEN_DIRNAME};
    ASSERT_EQ(sk_GENERAL_NAME_num(names), 9);
    for (int i = 0; i < 9; ++i)
        EXPECT_EQ(sk_GENERAL_NAME_value(names, i)->type, types[i]) << i;
    const ASN1_OCTET_STRING* ip4 = sk_GENERAL_NAME_value(names, 2)->d.iPAddress;
    EXPECT_EQ(Hex(ASN1_STRING_get0_data(ip4), ASN1_STRING_length(ip4)), "C0A80101");
    const ASN1_OCTET_STRING* ip6 = sk_GENERAL_NAME_value(names, 3)->d.iPAddress;
    EXPECT_EQ(Hex(ASN1_STRING_get0_data(ip6), ASN1_STRING_length(ip6)), "20010DB8000000000000000000000000");
    const OTHERNAME* upn = sk_GENERAL_NAME_value(names, 6)->d.otherName;
    EXPECT_EQ(upn->value->type, V_ASN1_UTF8STRING);
    const X509_NAME* dir = sk_GENERAL_NAME_value(names, 8)->d.directoryName;
    EXPECT_EQ(X509_NAME_entry_count(dir), 2);
    GENERAL_NAMES_free(names);

    // SEQUENCE of 6 bytes holding BOOLEAN TRUE (cA) and INTEGER 2 (pathLen); critical because
    // SetBasicConstraints was asked for it.
    EXPECT_EQ(ExtensionValueHex(FindExtension(exts.list, NID_basic_constraints)), "30060101FF020102");
    EXPECT_EQ(X509_EXTENSION_get_critical(FindExtension(exts.list, NID_basic_constraints)), 1);
    EXPECT_EQ(ExtensionValueHex(FindExtension(exts.list, NID_key_usage)), "03020186");
    EXPECT_EQ(X509_EXTENSION_get_critical(FindExtension(exts.list, NID_key_usage)), 1);
    // A SEQUENCE of two OIDs of 8 bytes each, in call order. The extension is critical because the
    // second entry asked for it.
    EXPECT_EQ(ExtensionValueHex(FindExtension(exts.list, NID_ext_key_usage)),
              "301406082B0601050507030106082B06010505070302");
    EXPECT_EQ(X509_EXTENSION_get_critical(FindExtension(exts.list, NID_ext_key_usage)), 1);
}

TEST_F(Pkcs10Test, KeyUsageBitsAndResetKeepsTheRightLists)
{
    Pkcs10 builder;
    builder.AddKeyUsage(0x8000, false);
    ASSERT_EQ(Create(builder, Soft()), 0);
    {
        auto req = Decode(der);
        Extensions exts{X509_REQ_get_extensions(req.get())};
        // The bit for 0x8000 is decipherOnly, key-usage bit 8. It needs a second byte: 3 content
        // bytes, 7 unused bits, 0x00 then 0x80.
        EXPECT_EQ(ExtensionValueHex(FindExtension(exts.list, NID_key_usage)), "0303070080");  // decipherOnly
        EXPECT_EQ(X509_EXTENSION_get_critical(FindExtension(exts.list, NID_key_usage)), 0);
    }
    builder.ClearKeyUsage();
    // A negative path length with ca false encodes as an empty SEQUENCE, "3000", because cA FALSE
    // is the DER default and is left out. After ClearKeyUsage it is the only extension left.
    builder.SetBasicConstraints(false, -1, false);
    ASSERT_EQ(Create(builder, Soft()), 0);
    {
        auto req = Decode(der);
        Extensions exts{X509_REQ_get_extensions(req.get())};
        ASSERT_EQ(sk_X509_EXTENSION_num(exts.list), 1);
        EXPECT_EQ(ExtensionValueHex(FindExtension(exts.list, NID_basic_constraints)), "3000");  // no pathLen
    }
    builder.AddSubjectItem("CN", "x", MBSTRING_UTF8);
    builder.AddAttribute("1.2.3.4", {0x30, 0x00});
    builder.AddSubjectAltNameOtherNameDer("1.2.3.5", {0x0C, 0x01, 'a'}, false);
    // Reset empties the subject and attribute lists, and the expected count of one extension also
    // shows basicConstraints gone. The ready-DER otherName survives, so a subjectAltName extension
    // is still written.
    builder.Reset();
    EXPECT_TRUE(builder.GetSubjectItems().empty());
    EXPECT_TRUE(builder.GetAttributes().empty());
    ASSERT_EQ(Create(builder, Soft()), 0);
    auto req = Decode(der);
    EXPECT_EQ(X509_NAME_entry_count(X509_REQ_get_subject_name(req.get())), 0);
    Extensions exts{X509_REQ_get_extensions(req.get())};
    // Only the otherName with a ready DER value stays after Reset.
    ASSERT_EQ(sk_X509_EXTENSION_num(exts.list), 1);
    EXPECT_NE(FindExtension(exts.list, NID_subject_alt_name), nullptr);
}

int AttrIndex(const X509_REQ* req, const char* oid)
{
    // The final 1 makes OBJ_txt2obj accept only dotted OIDs, so names are never looked up.
    std::unique_ptr<ASN1_OBJECT, decltype(&ASN1_OBJECT_free)> obj(OBJ_txt2obj(oid, 1), &ASN1_OBJECT_free);
    return X509_REQ_get_attr_by_OBJ(req, obj.get(), -1);
}

TEST_F(Pkcs10Test, AttributesWithDocumentHashesOncePerCall)
{
    Pkcs10 builder;
    const Bytes first = {0x30, 0x03, 0x02, 0x01, 0x07};
    const Bytes second = {0x30, 0x00};
    builder.AddAttribute("1.2.3.4.1", first);
    builder.AddAttribute("1.2.3.4.2", second);
    Bytes hash(32);
    for (int i = 0; i < 32; ++i)
        hash[i] = static_cast<unsigned char>(i);
    builder.AddDocumentHash("SHA256", hash, "smlouva.pdf");
    // This entry is rejected when the attribute is built because 2 bytes do not match SHA-256. The
    // others still go in, so the set holds 2 entries.
    builder.AddDocumentHash("SHA256", {1, 2}, "");  // skipped: wrong size
    // The same digest named by its OID is accepted as a separate entry.
    builder.AddDocumentHash("2.16.840.1.101.3.4.2.1", hash, "");
    // Two rounds show that the document-hashes attribute is built again for each request and never
    // piles up in the builder's own attribute list.
    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE(round);
        ASSERT_EQ(Create(builder, Soft()), 0);
        EXPECT_TRUE(OpensslVerifies(der));
        auto req = Decode(der);
        // Attributes are a SET OF: DER orders them by their encoding.
        ASSERT_EQ(X509_REQ_get_attr_count(req.get()), 3);
        EXPECT_EQ(AttrIndex(req.get(), "1.2.3.4.2"), 0);
        const int firstAt = AttrIndex(req.get(), "1.2.3.4.1");
        EXPECT_EQ(firstAt, 1);
        ASN1_TYPE* v = X509_ATTRIBUTE_get0_type(X509_REQ_get_attr(req.get(), firstAt), 0);
        ASSERT_EQ(v->type, V_ASN1_SEQUENCE);
        // A stored SEQUENCE keeps its complete DER, header included, which is the "3003020107"
        // that was added.
        EXPECT_EQ(Hex(v->value.sequence->data, v->value.sequence->length), "3003020107");
        EXPECT_EQ(AttrIndex(req.get(), "1.3.6.1.4.1.51871.4.12"), 2);
        ASN1_TYPE* docs = X509_ATTRIBUTE_get0_type(X509_REQ_get_attr(req.get(), 2), 0);
        ASSERT_NE(docs, nullptr);
        ASSERT_EQ(docs->type, V_ASN1_SEQUENCE);
        const unsigned char* p = docs->value.sequence->data;
        JEX_DOCUMENT_HASHES* set = d2i_JEX_DOCUMENT_HASHES(nullptr, &p, docs->value.sequence->length);
        ASSERT_NE(set, nullptr);
        EXPECT_EQ(sk_JEX_DOCUMENT_HASH_num(set), 2);
        JEX_DOCUMENT_HASHES_free(set);
        EXPECT_EQ(builder.GetAttributes().size(), 2u);  // the builder's list is untouched
    }
}

struct ReplaceInfo {
    Bytes info;
};

TEST_F(Pkcs10Test, BeforeSignHookSeesAndReplacesTheRequestInfo)
{
    // The replacement: the request info of another request, same key.
    Pkcs10 other;
    other.AddSubjectItem("CN", "Replaced", MBSTRING_UTF8);
    other.AddAttribute("1.2.3.4.9", {0x30, 0x00});
    ASSERT_EQ(Create(other, Soft()), 0);
    auto otherReq = Decode(der);
    unsigned char* tbs = nullptr;
    // i2d_re_X509_REQ_tbs re-encodes the request info of the other request, which becomes the
    // replacement handed to the hook.
    const int tbsLength = i2d_re_X509_REQ_tbs(otherReq.get(), &tbs);
    ReplaceInfo replace{Bytes(tbs, tbs + tbsLength)};
    OPENSSL_free(tbs);

    // Static because the hook must be a captureless lambda to convert to the BeforeSignCallback
    // function pointer, so it cannot capture a local.
    static Bytes seen;
    Pkcs10 builder;
    builder.AddSubjectItem("CN", "Original", MBSTRING_UTF8);
    builder.AddAttribute("1.2.3.4.1", {0x30, 0x00});
    builder.SetBeforeSignCallback(
        [](const Bytes& info, Bytes& out, bool& modified, void* user) {
            seen = info;
            out = static_cast<ReplaceInfo*>(user)->info;
            modified = true;
            return true;
        },
        &replace);
    ASSERT_EQ(Create(builder, Soft()), 0);
    EXPECT_TRUE(OpensslVerifies(der));
    auto req = Decode(der);
    // The hook saw the request info about to be signed: the original subject.
    ASSERT_FALSE(seen.empty());
    EXPECT_EQ(seen.front(), 0x30);
    // The UTF-8 subject value appears verbatim in the DER, so a byte search shows which request
    // info the hook received.
    const std::string seenText(seen.begin(), seen.end());
    EXPECT_NE(seenText.find("Original"), std::string::npos);
    EXPECT_EQ(seenText.find("Replaced"), std::string::npos);
    char cn[64] = {};
    X509_NAME_get_text_by_NID(X509_REQ_get_subject_name(req.get()), NID_commonName, cn, sizeof cn);
    EXPECT_STREQ(cn, "Replaced");
    // The whole request info is replaced, so the builder's own subject and attributes vanish.
    // openssl still verifies, so the replacement is what gets signed.
    ASSERT_EQ(X509_REQ_get_attr_count(req.get()), 1);  // the old attributes are dropped
    char oid[32];
    OBJ_obj2txt(oid, sizeof oid, X509_ATTRIBUTE_get0_object(X509_REQ_get_attr(req.get(), 0)), 1);
    EXPECT_STREQ(oid, "1.2.3.4.9");

    // Not modified: the request is signed as built.
    builder.SetBeforeSignCallback([](const Bytes&, Bytes&, bool&, void*) { return true; }, nullptr);
    ASSERT_EQ(Create(builder, Soft()), 0);
    auto same = Decode(der);
    X509_NAME_get_text_by_NID(X509_REQ_get_subject_name(same.get()), NID_commonName, cn, sizeof cn);
    EXPECT_STREQ(cn, "Original");
}

struct FailureCase {
    const char* what;
    Failure failure;
    int code;
};

TEST_F(Pkcs10Test, ProviderFailuresMapToTheBuilderCodes)
{
    // The expected codes follow the labels. The queue and last-error cases check that the cause
    // left by the provider is mapped to cancelled, wrong-PIN or blocked, and anything unknown
    // falls back to 8.
    const FailureCase cases[] = {
        {"nothing reported", {Failure::Plain, 0}, 8},
        {"queue: cancelled", {Failure::Queue, 0x50}, 4},
        {"queue: function failed", {Failure::Queue, 0x06}, 4},
        {"queue: wrong PIN", {Failure::Queue, 0xA0}, 5},
        {"queue: PIN locked", {Failure::Queue, 0xA4}, 6},
        {"queue: other CKR", {Failure::Queue, 0x30}, 8},
        {"queue: engine failed loading private key", {Failure::EngineQueue, 128}, 4},
        {"queue: other engine reason", {Failure::EngineQueue, 129}, 8},
        {"last error: cancelled by user", {Failure::LastError, 0x8010006E}, 4},
        {"last error: cancelled", {Failure::LastError, 1223}, 4},
        {"last error: NTE_PERM", {Failure::LastError, 0x80090010}, 5},
        {"last error: invalid CHV", {Failure::LastError, 0x8010002A}, 5},
        {"last error: wrong CHV", {Failure::LastError, 0x8010006B}, 5},
        {"last error: CHV blocked", {Failure::LastError, 0x8010006C}, 6},
        {"last error: other", {Failure::LastError, 5}, 8},
    };
    // Every case runs with both key kinds and both signing paths: padding 1 via X509_REQ_sign and
    // 6 via the digest-sign context. The mapping must agree on all four.
    for (const char* keyName : {"leaf_rsa", "leaf_p256"}) {
        CallbackKey key(keyName);
        for (int padding : {1, 6}) {
            for (const auto& c : cases) {
                SCOPED_TRACE(std::string(keyName) + " " + std::to_string(padding) + " " + c.what);
                g_failure = c.failure;
                Pkcs10 builder;
                EXPECT_EQ(Create(builder, key.Get(), "SHA256", padding), c.code);
                EXPECT_TRUE(der.empty());
                // The builder must consume the error it reads, so nothing is left in the OpenSSL
                // queue for the caller.
                EXPECT_EQ(ERR_peek_error(), 0u);
            }
        }
    }
}

TEST_F(Pkcs10Test, StaleErrorsAreNotTakenForTheSigningCause)
{
    CallbackKey key("leaf_rsa");
    Pkcs10 builder;
    // A queued "PIN locked" and a stale last error from earlier work.
    ERR_put_error(128, 0, 0xA4, __FILE__, __LINE__);
    // Both a queued error and a last-error code are present before signing starts. A plain failure
    // must still give 8, so only causes arising during the signature count.
    win::SetLastError(0x8010006C);
    g_failure = {Failure::Plain, 0};
    EXPECT_EQ(Create(builder, key.Get()), 8);
    // And a successful signature leaves nothing behind as the cause.
    g_failure = {};
    // With a queued error present, a successful signature still returns 0. An old error does not
    // turn success into failure.
    ERR_put_error(128, 0, 0xA4, __FILE__, __LINE__);
    EXPECT_EQ(Create(builder, key.Get()), 0);
}

TEST_F(Pkcs10Test, DigestSignInitFailure)
{
    // A key-agreement key cannot start a digest-sign context.
    PkeyPtr x25519(EVP_PKEY_Q_keygen(nullptr, nullptr, "X25519"), &EVP_PKEY_free);
    Pkcs10 builder;
    // Padding 6 needs a digest-sign context, and an X25519 key cannot start one, so the result is
    // 15 rather than the generic signing failure.
    EXPECT_EQ(Create(builder, x25519.get(), "SHA256", 6), 15);
    // Nor is a PSS salt length OpenSSL refuses signed with another one.
    EXPECT_EQ(Create(builder, Soft(), "SHA256", 6, -7), 15);
    EXPECT_EQ(ERR_peek_error(), 0u);
    // A public-only software key starts the context but cannot sign.
    PkeyPtr pub = PublicOnly(Soft());
    // Starting the context succeeds, but the signature itself fails, giving 8 on both paths.
    EXPECT_EQ(Create(builder, pub.get(), "SHA256", 6), 8);
    EXPECT_EQ(Create(builder, pub.get(), "SHA256", 1), 8);
}

struct IpCase {
    const char* text;
    int count;
    std::string hex;
};

TEST(Pkcs10IpAddress, Table)
{
    // Rows with count 0 expect an empty OCTET STRING. Dotted IPv4 needs exactly four parts of at
    // most 255, IPv6 takes at most eight groups and one ::, an embedded IPv4 tail is accepted, and
    // surrounding spaces are refused.
    const IpCase cases[] = {
        {"192.168.1.1", 4, "C0A80101"},
        {"0.0.0.0", 4, "00000000"},
        {"fe80::1", 16, "FE800000000000000000000000000001"},
        {"::ffff:1.2.3.4", 16, "00000000000000000000FFFF01020304"},
        {"2001:db8::", 16, "20010DB8000000000000000000000000"},
        {"1:2:3:4:5:6:7:8", 16, "00010002000300040005000600070008"},
        {"::", 16, "00000000000000000000000000000000"},
        {"1.2.3", 0, ""},
        {"1.2.3.4.5", 0, ""},
        {"10.0.0.300", 0, ""},
        {"a.b.c.d", 0, ""},
        {"1:2:3:4:5:6:7:8:9", 0, ""},
        {"1::2::3", 0, ""},
        {"12345::", 0, ""},
        {"", 0, ""},
        {" 1.2.3.4", 0, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        ASN1_OCTET_STRING* out = nullptr;
        EXPECT_EQ(jexCertReqPKCS10::IpAddressToOctets(c.text, &out), c.count);
        ASSERT_NE(out, nullptr);  // handed out also on failure
        EXPECT_EQ(Hex(ASN1_STRING_get0_data(out), ASN1_STRING_length(out)), c.hex);
        ASN1_OCTET_STRING_free(out);
    }
    ASN1_OCTET_STRING* out = nullptr;
    // A null text returns 0 but may still hand out a string, which is why it is freed.
    EXPECT_EQ(jexCertReqPKCS10::IpAddressToOctets(nullptr, &out), 0);
    ASN1_OCTET_STRING_free(out);
}

// ------------------------------------------------------------------- log --

using JexTestHost::Host;
using JexTestHost::Line;

class CertReqLogTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The recording host keeps opened and closed channels and written lines across tests, so
        // it is reset and a fresh logger record is taken for each test.
        Host::Instance().Reset();
        record = JexTestHost::Record();
    }
    void TearDown() override
    {
        // The log settings are process-wide, so they are cleared here and builders in later tests
        // do not write through this test's record.
        jexCertReqPKCS10::SetLoggerInterfaceRecord(nullptr);
        jexCertReqPKCS10::SetLogBaseName(nullptr);
    }
    DuzERA2Lib::LoggerInterfaceRecord record{};
};

TEST_F(CertReqLogTest, InitLogOpensTheLibraryChannelsAndWritesTheVersion)
{
    // The first set-up opens the general channel and the Pkcs10 channel, in that order, and writes
    // exactly one version line at level 5.
    EXPECT_EQ(JexCertificateRequest_InitLog(&record, false), 1);
    EXPECT_EQ(Host::Instance().opened, (std::vector<std::wstring>{L"JexCertificateRequest.JexCertificateRequest_FLOG",
                                                                  L"JexCertificateRequest.Pkcs10"}));
    const auto lines = Host::Instance().Lines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].channel, L"JexCertificateRequest.JexCertificateRequest_FLOG");
    EXPECT_EQ(lines[0].level, 5);
    EXPECT_EQ(lines[0].text.rfind(L"Product: JexCertificateRequest\nVersion: v2.0.2.0\nRevision: ", 0), 0u);
    EXPECT_NE(lines[0].text.find(L"\nBuild date: "), std::wstring::npos);
    EXPECT_NE(lines[0].text.find(L"\nBuild time: "), std::wstring::npos);
    // The version block ends without a trailing newline.
    EXPECT_NE(lines[0].text.back(), L'\n');

    // A second set-up closes the old channels and opens new ones.
    EXPECT_EQ(JexCertificateRequest_InitLog(&record, true), 1);
    EXPECT_EQ(Host::Instance().closed, (std::vector<std::wstring>{L"JexCertificateRequest.JexCertificateRequest_FLOG",
                                                                  L"JexCertificateRequest.Pkcs10"}));

    std::wstring version = L"x";
    EXPECT_TRUE(JexCertificateRequest_GetVersionInfo(version));
    // GetVersionInfo appends to the string it is given, so the "x" already there stays in front.
    EXPECT_EQ(version.rfind(L"xProduct: JexCertificateRequest\n", 0), 0u);
}

TEST_F(CertReqLogTest, BuilderWritesItsStepsOnThePkcs10Channel)
{
    jexCertReqPKCS10::SetLoggerInterfaceRecord(&record);
    jexCertReqPKCS10::SetLogBaseName(L"JexCertificateRequest");
    Pkcs10 builder;
    // Both hashes are rejected, each with a level-3 line. The empty list then gives a level-2
    // warning and the result 18, before the hook runs, so no hook line appears.
    builder.AddDocumentHash("noSuchHash", Bytes(32), "a");
    builder.AddDocumentHash("SHA256", {1, 2, 3}, "b");
    builder.SetBeforeSignCallback([](const Bytes&, Bytes&, bool&, void*) { return true; }, nullptr);
    Bytes der;
    std::string id;
    EXPECT_EQ(builder.CreateRequest(Kit::Instance().Key("leaf_rsa"), "SHA256", der, id, 1, -1), 18);
    const std::wstring channel = L"JexCertificateRequest.Pkcs10";
    const std::vector<Line> expected = {
        {channel, 3, L"Can not get NID from hashAlg: noSuchHash"},
        {channel, 3, L"Hash data has wrong size! Size=3 but for SHA256 it should be=32"},
        {channel, 2, L"Noting was added to JEX_DOCUMENT_HASHES! Check for errors/warnings."},
    };
    EXPECT_EQ(Host::Instance().Lines(), expected);

    Host::Instance().Reset();
    Pkcs10 hooked;
    hooked.SetBeforeSignCallback([](const Bytes&, Bytes&, bool&, void*) { return true; }, nullptr);
    // With nothing to reject, only the two level-4 hook lines are written: one when the hook is
    // found and one after it returns without a modification.
    EXPECT_EQ(hooked.CreateRequest(Kit::Instance().Key("leaf_rsa"), "SHA256", der, id, 1, -1), 0);
    const std::vector<Line> hookLines = {
        {channel, 4, L"OnBeforeReguestSignCallback callback function is set."},
        {channel, 4, L"OnBeforeReguestSignCallback successfully called. X509 request is not modified."},
    };
    EXPECT_EQ(Host::Instance().Lines(), hookLines);
}

}  // namespace

// ----------------------------------------------------- byte-exact request --

// The request built step by step with OpenSSL alone, the way the builder has
// always built it (the subject as a name of its own copied in, the
// subjectAltName list in call order with ready-DER otherNames and then the
// directory name after it). PKCS#1 v1.5 signatures are deterministic, so the
// whole DER can be compared.
Bytes ReferenceRequest(EVP_PKEY* key)
{
    // Version 0 is the DER value for a v1 request, matching what the builder wrote in
    // EmptyBuilderSignsAnEmptySubject.
    ReqPtr req(X509_REQ_new(), &X509_REQ_free);
    X509_REQ_set_version(req.get(), 0);
    X509_NAME* subject = X509_NAME_new();
    auto text = [](const char* s) { return reinterpret_cast<const unsigned char*>(s); };
    X509_NAME_add_entry_by_txt(subject, "C", MBSTRING_ASC, text("CZ"), -1, -1, 0);
    X509_NAME_add_entry_by_txt(subject, "O", MBSTRING_UTF8, text("Firma s.r.o."), -1, -1, 0);
    X509_NAME_add_entry_by_txt(subject, "CN", MBSTRING_UTF8, text("Jan Novák"), -1, -1, 0);
    X509_NAME_add_entry_by_txt(subject, "2.5.4.5", V_ASN1_PRINTABLESTRING, text("ICA-123"), -1, -1, 0);
    // X509_REQ_set_subject_name stores a copy, so the local name is freed right after.
    X509_REQ_set_subject_name(req.get(), subject);
    X509_NAME_free(subject);
    X509_REQ_set_pubkey(req.get(), key);

    GENERAL_NAMES* sans = sk_GENERAL_NAME_new_null();
    auto ia5 = [&](int type, const char* value) {
        ASN1_IA5STRING* s = ASN1_IA5STRING_new();
        ASN1_STRING_set(s, value, -1);
        GENERAL_NAME* gen = GENERAL_NAME_new();
        // GENERAL_NAME_set0_value takes ownership of s. Only the name stack is freed later, and it
        // frees every entry with it.
        GENERAL_NAME_set0_value(gen, type, s);
        sk_GENERAL_NAME_push(sans, gen);
    };
    ia5(GEN_DNS, "www.example.cz");
    ia5(GEN_EMAIL, "jan.novak@example.cz");
    {
        ASN1_OCTET_STRING* ip = ASN1_OCTET_STRING_new();
        const unsigned char v4[] = {192, 0, 2, 7};
        ASN1_OCTET_STRING_set(ip, v4, 4);
        GENERAL_NAME* gen = GENERAL_NAME_new();
        GENERAL_NAME_set0_value(gen, GEN_IPADD, ip);
        sk_GENERAL_NAME_push(sans, gen);
    }
    ia5(GEN_URI, "https://example.cz/a");
    {
        GENERAL_NAME* gen = GENERAL_NAME_new();
        GENERAL_NAME_set0_value(gen, GEN_RID, OBJ_txt2obj("1.2.3.4.5", 1));
        sk_GENERAL_NAME_push(sans, gen);
    }
    {
        ASN1_OCTET_STRING* octets = ASN1_OCTET_STRING_new();
        ASN1_OCTET_STRING_set(octets, text("12345678"), 8);
        ASN1_TYPE* value = ASN1_TYPE_new();
        // ASN1_TYPE_set1 copies the octets, so the local string is freed at once. The bytes are
        // stored as a UTF8String value.
        ASN1_TYPE_set1(value, V_ASN1_UTF8STRING, octets);
        ASN1_OCTET_STRING_free(octets);
        GENERAL_NAME* gen = GENERAL_NAME_new();
        GENERAL_NAME_set0_othername(gen, OBJ_txt2obj("1.3.6.1.4.1.99.1", 1), value);
        sk_GENERAL_NAME_push(sans, gen);
    }
    {
        const unsigned char der[] = {0x0C, 0x03, 'a', 'b', 'c'};
        const unsigned char* p = der;
        GENERAL_NAME* gen = GENERAL_NAME_new();
        // The ready-DER otherName is pushed after the text otherName even though the builder
        // received it second, matching the order the builder writes.
        GENERAL_NAME_set0_othername(gen, OBJ_txt2obj("1.3.6.1.4.1.99.2", 1), d2i_ASN1_TYPE(nullptr, &p, sizeof der));
        sk_GENERAL_NAME_push(sans, gen);
    }
    {
        X509_NAME* dir = X509_NAME_new();
        X509_NAME_add_entry_by_txt(dir, "O", MBSTRING_UTF8, text("Oddělení"), -1, -1, 0);
        X509_NAME_add_entry_by_txt(dir, "CN", MBSTRING_UTF8, text("Adresář"), -1, -1, 0);
        GENERAL_NAME* gen = GENERAL_NAME_new();
        // Both directory-name items form one X509_NAME, pushed last. The builder got the O item
        // first of all its SAN calls.
        GENERAL_NAME_set0_value(gen, GEN_DIRNAME, dir);
        sk_GENERAL_NAME_push(sans, gen);
    }
    BASIC_CONSTRAINTS* basic = BASIC_CONSTRAINTS_new();
    basic->ca = 0;
    basic->pathlen = ASN1_INTEGER_new();
    // Path length 0 is written as an explicit INTEGER, unlike the negative value that leaves
    // pathLen out.
    ASN1_INTEGER_set(basic->pathlen, 0);
    ASN1_BIT_STRING* usage = ASN1_BIT_STRING_new();
    for (int bit = 0; bit < 8; ++bit)
        ASN1_BIT_STRING_set_bit(usage, bit, 0);
    // Key-usage bit 0 and bit 2 correspond to the builder's mask bits 0x80 and 0x20.
    ASN1_BIT_STRING_set_bit(usage, 0, 1);  // digitalSignature
    ASN1_BIT_STRING_set_bit(usage, 2, 1);  // keyEncipherment
    EXTENDED_KEY_USAGE* eku = sk_ASN1_OBJECT_new_null();
    sk_ASN1_OBJECT_push(eku, OBJ_txt2obj("1.3.6.1.5.5.7.3.2", 0));
    sk_ASN1_OBJECT_push(eku, OBJ_txt2obj("emailProtection", 0));

    STACK_OF(X509_EXTENSION)* exts = sk_X509_EXTENSION_new_null();
    // The critical flags follow the builder calls: subjectAltName is critical because the e-mail
    // entry asked for it, and keyUsage because AddKeyUsage did.
    sk_X509_EXTENSION_push(exts, X509V3_EXT_i2d(NID_subject_alt_name, 1, sans));
    sk_X509_EXTENSION_push(exts, X509V3_EXT_i2d(NID_basic_constraints, 0, basic));
    sk_X509_EXTENSION_push(exts, X509V3_EXT_i2d(NID_key_usage, 1, usage));
    sk_X509_EXTENSION_push(exts, X509V3_EXT_i2d(NID_ext_key_usage, 0, eku));
    // X509_REQ_add_extensions encodes the stack into an extensionRequest attribute, so the stack
    // and the values it was built from can be freed below.
    X509_REQ_add_extensions(req.get(), exts);
    sk_X509_EXTENSION_pop_free(exts, X509_EXTENSION_free);
    GENERAL_NAMES_free(sans);
    BASIC_CONSTRAINTS_free(basic);
    ASN1_BIT_STRING_free(usage);
    EXTENDED_KEY_USAGE_free(eku);

    const unsigned char attr1[] = {0x30, 0x03, 0x02, 0x01, 0x05};
    const unsigned char attr2[] = {0x30, 0x06, 0x0C, 0x01, 'x', 0x02, 0x01, 0x01};
    X509_REQ_add1_attr_by_txt(req.get(), "1.3.6.1.4.1.99.10", V_ASN1_SEQUENCE, attr1, sizeof attr1);
    X509_REQ_add1_attr_by_txt(req.get(), "1.3.6.1.4.1.99.11", V_ASN1_SEQUENCE, attr2, sizeof attr2);
    // PKCS#1 v1.5 with SHA-256 is deterministic, so this signature matches the builder's byte for
    // byte when the request info matches.
    X509_REQ_sign(req.get(), key, EVP_sha256());

    unsigned char* raw = nullptr;
    const int length = i2d_X509_REQ(req.get(), &raw);
    Bytes der(raw, raw + (length > 0 ? length : 0));
    OPENSSL_free(raw);
    return der;
}

TEST_F(Pkcs10Test, RequestDerIsByteForByteTheReferenceBuild)
{
    Pkcs10 builder;
    builder.AddSubjectItem("C", "CZ", MBSTRING_ASC);
    builder.AddSubjectItem("O", "Firma s.r.o.", MBSTRING_UTF8);
    builder.AddSubjectItem("CN", "Jan Novák", MBSTRING_UTF8);
    builder.AddSubjectItem("2.5.4.5", "ICA-123", V_ASN1_PRINTABLESTRING);
    // The directory-name items come first on purpose: they still end the list.
    builder.AddSubjectAltNameDirName("O", "Oddělení", MBSTRING_UTF8, false);
    builder.AddSubjectAltName(GEN_DNS, "www.example.cz", false);
    builder.AddSubjectAltNameOtherNameDer("1.3.6.1.4.1.99.2", {0x0C, 0x03, 'a', 'b', 'c'}, false);
    builder.AddSubjectAltName(GEN_EMAIL, "jan.novak@example.cz", true);
    builder.AddSubjectAltName(GEN_IPADD, "192.0.2.7", false);
    builder.AddSubjectAltNameDirName("CN", "Adresář", MBSTRING_UTF8, false);
    builder.AddSubjectAltName(GEN_URI, "https://example.cz/a", false);
    builder.AddSubjectAltName(GEN_RID, "1.2.3.4.5", false);
    builder.AddSubjectAltNameOtherName("1.3.6.1.4.1.99.1", "12345678", V_ASN1_UTF8STRING, false);
    // ca false with path length 0 keeps an explicit pathLen of 0, as in ReferenceRequest.
    builder.SetBasicConstraints(false, 0, false);
    builder.AddKeyUsage(0x80 | 0x20, true);
    builder.AddExtendedKeyUsage("1.3.6.1.5.5.7.3.2", false);
    builder.AddExtendedKeyUsage("emailProtection", false);
    builder.AddAttribute("1.3.6.1.4.1.99.10", {0x30, 0x03, 0x02, 0x01, 0x05});
    builder.AddAttribute("1.3.6.1.4.1.99.11", {0x30, 0x06, 0x0C, 0x01, 'x', 0x02, 0x01, 0x01});

    const Bytes reference = ReferenceRequest(Soft());
    ASSERT_FALSE(reference.empty());
    // Twice: a builder used again gives the same request.
    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE(round);
        ASSERT_EQ(Create(builder, Soft()), 0);
        // Compared as hex strings, so a mismatch prints both encodings readably.
        EXPECT_EQ(Hex(der.data(), static_cast<int>(der.size())),
                  Hex(reference.data(), static_cast<int>(reference.size())));
    }
}

TEST_F(Pkcs10Test, AttributeDerMustBeWholeItems)
{
    // Attribute DER may be one item or several complete items in a row. An empty value, a length
    // running past the end, trailing bytes, or an inner length that overruns its outer item each
    // give 10.
    const struct {
        const char* what;
        Bytes der;
        int expected;
    } cases[] = {
        {"one item", {0x30, 0x03, 0x02, 0x01, 0x05}, 0},
        {"two items", {0x02, 0x01, 0x05, 0x05, 0x00}, 0},
        {"empty", {}, 10},
        {"length past the end", {0x30, 0x05, 0x02, 0x01, 0x05}, 10},
        {"bytes after the item", {0x30, 0x03, 0x02, 0x01, 0x05, 0x30}, 10},
        {"bad inner length", {0x30, 0x03, 0x02, 0x05, 0x05}, 10},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Pkcs10 builder;
        builder.AddAttribute("1.3.6.1.4.1.99.10", c.der);
        EXPECT_EQ(Create(builder, Soft()), c.expected);
    }
}
