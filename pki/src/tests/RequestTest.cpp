// The request facade with a test provider over software keys: the signed
// PKCS#10 verifies with the openssl command, the "REQUEST" placeholder
// carries the key's provider information, and the issued certificate that
// arrives later in "MY" inherits it.
#include <openssl/asn1.h>
#include <openssl/x509.h>

#include "pki/src/Certificates/ICertStore.h"
#include "pki/src/RequestPkcs10.h"
#include "pki/src/framework/DuzERA2Exception.h"
#include "pki/src/internal/SigningBridge.h"
#include "pki/src/tests/FakeProvider.h"
#include "pki/src/tests/LoggingTest.h"
#include "pki/src/tests/PkiCertKit.h"
#include "platform/win_crypt32.h"
#include "testkit/JexTestKit.h"
#include "testkit/KitFiles.h"

using namespace DuzERA2Lib;
using PkiTest::SoftKey;

namespace {

class RequestTest : public PkiTest::LoggingTest {
protected:
    void SetUp() override
    {
        LoggingTest::SetUp();
        AttachHost();
        // An assertion failure here ends SetUp, so no test body runs unless the RSA key method was
        // installed.
        ASSERT_EQ(1, InstallRsaPkeyMethod());
        // The comma expression counts each question and then answers yes. The placeholder test
        // relies on this count being exactly one after the root goes into the root store.
        win::SetRootStoreConfirmation([this](win::PCCERT_CONTEXT) { return ++rootQuestions, true; });
    }
    void TearDown() override
    {
        // The hook captures `this`, so it is cleared before the fixture goes away.
        win::SetRootStoreConfirmation(nullptr);
        LoggingTest::TearDown();
    }

    // Each key is a SoftKey bound to the fixture's provider and kept in provider.stored. A
    // certificate opened through that provider can then find the key again, as the placeholder
    // test does with GetPrivateKey.
    std::shared_ptr<SoftKey> NewKey(EVP_PKEY* made, const std::wstring& name, unsigned flags)
    {
        auto key = std::make_shared<SoftKey>(made, name, &provider);
        key->SetKeyFlags(flags);
        provider.stored.push_back(key);
        return key;
    }

    std::string WriteTemp(const std::string& name, const std::vector<unsigned char>& bytes)
    {
        const std::string path = (root.path / name).string();
        JexTestKit::WriteFile(path, std::string(bytes.begin(), bytes.end()));
        return path;
    }

    // The certificates of a system store, or none when it does not exist.
    static CertificateList StoreCerts(const wchar_t* name)
    {
        // Any DuzERA2Exception from opening or listing the store becomes an empty list, so a test
        // can assert emptiness without handling the failure itself.
        try {
            SystemStoreWindows store(name, true);
            return store.EnumerateCerts();
        } catch (const DuzERA2Exception&) {
            return {};
        }
    }

    // Returns 0 when f completes and the error number when it throws a DuzERA2Exception. The
    // message is filled only on a throw, and other exception types propagate.
    template <class F>
    static int CodeOf(F&& f, std::wstring* message = nullptr)
    {
        try {
            f();
        } catch (const DuzERA2Exception& e) {
            if (message)
                *message = e.GetMessage();
            return e.GetErrorNumber();
        }
        return 0;
    }

    // These are the name and the type code that the placeholder's PrivateKeyInfo is expected to
    // report back: L"Test KSP" and 2.
    PkiTest::FakeProvider provider{L"Test KSP", 2};
    int rootQuestions = 0;
};

// A 58-byte proof: 0x2A 0x01 followed by 56 bytes of 0x5A. The card tests pair a 0x2A01 proof
// format with the OID 1.3.6.1.4.1.51871.4.1, which the openssl dump below looks for.
std::vector<unsigned char> Proof58()
{
    std::vector<unsigned char> proof(58, 0x5A);
    proof[0] = 0x2A;
    proof[1] = 0x01;
    return proof;
}

}  // namespace

TEST_F(RequestTest, SignedRequestsVerifyWithOpenssl)
{
    // A padding of -1 leaves the choice to Create. For RSA keys the SoftKey must then report 1;
    // only the PSS case requests and expects 6.
    struct Case {
        const char* what;
        bool rsa;
        int padding;
        const char* digest;
    } cases[] = {
        {"RSA PKCS#1 v1.5", true, -1, "SHA256"},
        {"RSA-PSS", true, 6, "SHA256"},
        {"ECDSA P-256", false, -1, "SHA384"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        auto made = c.rsa ? PkiTest::MakeRsaKey(2048) : PkiTest::MakeEcKey("P-256");
        auto key = NewKey(made.get(), L"container", 0x1);
        key->Store().proof = Proof58();
        std::string attrOid;
        std::vector<unsigned char> attrValue;
        // The OID and value come from the key's stored proof. Added as a request attribute, they
        // make the OID visible in openssl's text dump.
        key->GetAttributeSmartCardInfo(attrOid, attrValue);

        RequestPkcs10 request;
        // The CN mixes two-byte (á) and three-byte (€, 漢字) UTF-8 characters. The last check reads
        // it back byte for byte.
        request.AddSubjectItem("CN", L"Jan Novák €€€€ 漢字", MBSTRING_UTF8);
        request.AddSubjectItem("O", L"Jex", MBSTRING_UTF8);
        request.SetKeyUsage(0x80 | 0x40, 1);
        // 1.3.6.1.5.5.7.3.4 is the emailProtection extended key usage.
        request.AddExtKeyUsage("1.3.6.1.5.5.7.3.4", 0);
        request.AddSubjectAltName(1, L"jan@example.cz", 0);
        request.AddAttribute(attrOid, attrValue);
        std::string keyId;
        // The key's signing is counted in key->calls, and the key identifier is written to keyId.
        const std::vector<unsigned char> der = request.Create(key, c.digest, &keyId, c.padding);
        EXPECT_FALSE(keyId.empty());
        EXPECT_GE(key->calls, 1);
        if (c.rsa) {
            EXPECT_EQ(c.padding == 6 ? 6 : 1, key->lastPadding);
        }

        // The output string is reused. The first openssl run's output only decorates a failure,
        // and the second run's text dump is what is searched.
        const std::string file = WriteTemp("req.der", der);
        std::string out;
        // With -verify, openssl checks the request's signature against the public key inside the
        // request, so a bridged signature must be a standard one.
        EXPECT_EQ(0, JexTestKit::RunOpenssl({"req", "-inform", "DER", "-in", file, "-verify", "-noout"}, &out)) << out;
        EXPECT_EQ(0, JexTestKit::RunOpenssl({"req", "-inform", "DER", "-in", file, "-noout", "-text"}, &out));
        EXPECT_NE(std::string::npos, out.find("1.3.6.1.4.1.51871.4.1")) << out;

        // Texts beyond two bytes of UTF-8 a character arrive whole.
        const unsigned char* p = der.data();
        // d2i_X509_REQ advances p, so a separate pointer is used and der stays untouched.
        ossl::X509ReqPtr req(d2i_X509_REQ(nullptr, &p, static_cast<long>(der.size())));
        ASSERT_TRUE(req);
        X509_NAME* subject = X509_REQ_get_subject_name(req.get());
        // Entry 0 is the CN because it was added first.
        ASN1_STRING* cn = X509_NAME_ENTRY_get_data(X509_NAME_get_entry(subject, 0));
        EXPECT_EQ("Jan Novák €€€€ 漢字", std::string(reinterpret_cast<const char*>(ASN1_STRING_get0_data(cn)),
                                                   static_cast<std::size_t>(ASN1_STRING_length(cn))));
    }
}

TEST_F(RequestTest, PlaceholderInRequestStoreCarriesTheKeyAndPassesItOn)
{
    auto made = PkiTest::MakeRsaKey(2048);
    auto key = NewKey(made.get(), L"pending-1", 0x2);
    RequestPkcs10 request;
    request.AddSubjectItem("CN", L"Pending", MBSTRING_UTF8);
    // Create also leaves a placeholder certificate in the "REQUEST" store for this key. The rest
    // of the test inspects that placeholder.
    const std::vector<unsigned char> der = request.Create(key, "SHA256", nullptr, -1);

    CertificateList pending = StoreCerts(kStoreRequest);
    ASSERT_EQ(1u, pending.size());
    const X509* placeholder = pending[0]->GetX509Certificate().GetX509();
    // Version value 2 means an X.509 v3 certificate. The placeholder is self-issued with serial
    // 0x0102.
    EXPECT_EQ(2, X509_get_version(placeholder));
    EXPECT_EQ(0x0102, ASN1_INTEGER_get(X509_get0_serialNumber(placeholder)));
    EXPECT_EQ(0, X509_NAME_cmp(X509_get_subject_name(placeholder), X509_get_issuer_name(placeholder)));
    int days = 0;
    int seconds = 0;
    // ASN1_TIME_diff returns 1 on success. The validity must span exactly 40 days with no leftover
    // seconds.
    ASSERT_EQ(1, ASN1_TIME_diff(&days, &seconds, X509_get0_notBefore(placeholder), X509_get0_notAfter(placeholder)));
    EXPECT_EQ(40, days);
    EXPECT_EQ(0, seconds);
    // The request's own signature, not one over the placeholder.
    const unsigned char* p = der.data();
    ossl::X509ReqPtr req(d2i_X509_REQ(nullptr, &p, static_cast<long>(der.size())));
    const ASN1_BIT_STRING* reqSig = nullptr;
    const ASN1_BIT_STRING* certSig = nullptr;
    X509_REQ_get0_signature(req.get(), &reqSig, nullptr);
    X509_get0_signature(&certSig, nullptr, placeholder);
    // Equal signature bits show that the placeholder reuses the request's signature.
    EXPECT_EQ(0, ASN1_STRING_cmp(reqSig, certSig));

    const PrivateKeyInfo info = pending[0]->GetPrivateKeyInfo();
    EXPECT_TRUE(info.hasKey);
    EXPECT_EQ(L"pending-1", info.containerName);
    EXPECT_EQ(L"Test KSP", info.providerName);
    EXPECT_EQ(2, info.providerTypeCode);
    EXPECT_EQ(0x2u, info.keyFlags);

    // The authority issues the certificate; it goes into "MY" with its root.
    auto caKey = PkiTest::MakeRsaKey(2048);
    auto ca = PkiTest::MakeCert({"Test Root CA", caKey.get(), nullptr, nullptr, true});
    // The issued certificate carries the same key `made` as the request, which is what lets it
    // inherit the placeholder's key information.
    auto issued = PkiTest::MakeCert({"Pending", made.get(), ca.get(), caKey.get()});
    SystemStoreWindows my(kStoreMy, false);
    // The issuing root is passed along as a chain certificate. It ends up in the root store, which
    // triggers the confirmation hook once.
    my.ImportCertificate(PkiTest::Pem(issued.get()), {PkiTest::Pem(ca.get())}, false);

    CertificateList mine = StoreCerts(kStoreMy);
    ASSERT_EQ(1u, mine.size());
    EXPECT_EQ(PkiTest::Der(issued.get()), mine[0]->Export());
    const PrivateKeyInfo inherited = mine[0]->GetPrivateKeyInfo();
    EXPECT_TRUE(inherited.hasKey);
    EXPECT_EQ(L"pending-1", inherited.containerName);
    EXPECT_EQ(L"Test KSP", inherited.providerName);
    ASSERT_EQ(1u, StoreCerts(kStoreRoot).size());
    EXPECT_EQ(1, rootQuestions);

    // Through its provider the certificate reaches the key.
    CertificateWindows withProvider(static_cast<CertificateWindows&>(*mine[0]).GetContext(), &provider);
    std::unique_ptr<IPrivateKey> found = withProvider.GetPrivateKey();
    ASSERT_TRUE(found);
    // The found key is matched to the original by public key identifier.
    EXPECT_EQ(key->GetPublicKeyId(), found->GetPublicKeyId());
}

TEST_F(RequestTest, KeyProviderInformationOfThePlaceholder)
{
    struct Case {
        bool rsa;
        unsigned flags;
        int typeCode;
        unsigned provType;  // as stored
        unsigned flagsBack; // key flags read back from the key spec
    } cases[] = {
        {true, 0x2, 2, 0, 0x2},   // AT_KEYEXCHANGE
        {true, 0x1, 0, 1, 0x1},   // AT_SIGNATURE
        {true, 0x8, 1, 24, 0x1},  // e-sign kind: AT_SIGNATURE
        {false, 0x1, 2, 0, 0x0},  // not RSA: no key spec
    };
    int n = 0;
    for (const Case& c : cases) {
        // Each case uses a distinct container name, so its placeholder can be picked out of a
        // store that holds the earlier cases' placeholders as well.
        const std::wstring name = L"kpi-" + std::to_wstring(++n);
        SCOPED_TRACE(n);
        auto made = c.rsa ? PkiTest::MakeRsaKey(1024) : PkiTest::MakeEcKey();
        auto key = NewKey(made.get(), name, c.flags);
        key->SetProviderTypeCode(c.typeCode);
        RequestPkcs10 request;
        request.AddSubjectItem("CN", name, MBSTRING_UTF8);
        request.Create(key, "SHA256", nullptr, -1);
        bool seen = false;
        for (const auto& cert : StoreCerts(kStoreRequest)) {
            const PrivateKeyInfo info = cert->GetPrivateKeyInfo();
            if (info.containerName != name)
                continue;
            seen = true;
            EXPECT_EQ(c.typeCode, info.providerTypeCode);
            EXPECT_EQ(c.flagsBack, info.keyFlags);
            win::DWORD size = 0;
            auto* windows = static_cast<CertificateWindows*>(cert.get());
            // This is the usual two-call CryptoAPI pattern: a null buffer first to obtain the
            // size, then the real read.
            ASSERT_TRUE(win::CertGetCertificateContextProperty(windows->GetContext(), win::CERT_KEY_PROV_INFO_PROP_ID,
                                                               nullptr, &size));
            // The buffer is made of max_align_t elements so the CRYPT_KEY_PROV_INFO cast is
            // suitably aligned. Adding 2 elements covers rounding the byte size down.
            std::vector<std::max_align_t> buffer(size / sizeof(std::max_align_t) + 2);
            ASSERT_TRUE(win::CertGetCertificateContextProperty(windows->GetContext(), win::CERT_KEY_PROV_INFO_PROP_ID,
                                                               buffer.data(), &size));
            EXPECT_EQ(c.provType, reinterpret_cast<win::CRYPT_KEY_PROV_INFO*>(buffer.data())->dwProvType);
        }
        // `seen` keeps the case from passing when no placeholder carries the container name.
        EXPECT_TRUE(seen);
    }
}

TEST_F(RequestTest, KeysOutsideWindowsProvidersLeaveTheStoreAlone)
{
    auto made = PkiTest::MakeRsaKey(1024);
    // Type codes 3 and -1 still yield a signed request, but neither may add a placeholder, as the
    // empty store afterwards shows.
    for (int typeCode : {3, -1}) {
        auto key = NewKey(made.get(), L"pkcs11", 0x1);
        key->SetProviderTypeCode(typeCode);
        RequestPkcs10 request;
        request.AddSubjectItem("CN", L"Card key", MBSTRING_UTF8);
        EXPECT_FALSE(request.Create(key, "SHA256", nullptr, -1).empty());
    }
    EXPECT_TRUE(StoreCerts(kStoreRequest).empty());

    // Any other code is no Windows provider type at all.
    auto key = NewKey(made.get(), L"odd", 0x1);
    // A code of 5 is rejected with 102 "Invalid prov type" instead of being skipped like 3 and -1.
    key->SetProviderTypeCode(5);
    RequestPkcs10 request;
    request.AddSubjectItem("CN", L"Odd", MBSTRING_UTF8);
    std::wstring message;
    EXPECT_EQ(102, CodeOf([&] { request.Create(key, "SHA256", nullptr, -1); }, &message));
    EXPECT_EQ(L"Invalid prov type", message);
}

// Code 0 does not throw, so CodeOf returns 0 and the message stays empty. Every other code throws
// with the listed number and text.
TEST_F(RequestTest, BuilderCodesBecomeExceptions)
{
    const struct {
        int code;
        int number;
        const wchar_t* message;
    } cases[] = {
        {0, 0, L""},
        {1, 102, L"PKCS10: bad parameter"},
        {4, 222, L"PKCS10: user cancelled"},
        {6, 206, L"PKCS10: pin blocked"},
        {7, 207, L"PKCS10: no card"},
        {8, 205, L"PKCS10: no priv key"},
        {15, 101, L"PKCS10: DIGEST_SIGN_INIT failed."},
        {16, 100, L"PKCS10: signature verification failed."},
        {17, 100, L"PKCS10: signature is not valid."},
        {18, 100, L"PKCS10: Failed to add JEX_DOCUMENT_HASHES."},
        // Codes the table does not know are failures, never success.
        {19, 100, L"PKCS10: general error"},
        {250, 100, L"PKCS10: general error"},
        {-1, 100, L"PKCS10: general error"},
    };
    for (const auto& c : cases) {
        std::wstring message;
        EXPECT_EQ(c.number, CodeOf([&] { RequestPkcs10::CheckResult(c.code); }, &message)) << c.code;
        EXPECT_EQ(c.message, message) << c.code;
    }

    RequestPkcs10 request;
    std::wstring message;
    // An unsupported alternative name type number fails with the same 102 and message as builder
    // code 1.
    EXPECT_EQ(102, CodeOf([&] { request.AddSubjectAltName(9, L"x", 0); }, &message));
    EXPECT_EQ(L"PKCS10: bad parameter", message);
}
