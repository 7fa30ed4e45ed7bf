// Entry points without a display (the Gui* suites need one).
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/objects.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include "crypt/src/x509/X509Certificate.h"
#include "openssl_ext/src/jex_obj.h"
#include "testkit/KitOsslPtr.h"

#include "pki/src/DuzERA2.h"
#include "pki/src/GUI/DuzERA2_GUI.h"
#include "pki/src/framework/DuzERA2Exception.h"
#include "pki/src/framework/GlobalOpts.h"
#include "pki/src/tests/LoggingTest.h"
#include "platform/win_keystore.h"

using namespace DuzERA2Lib;
using PkiTest::Host;

namespace {

class EntryPointsTest : public PkiTest::LoggingTest { };

TEST_F(EntryPointsTest, VersionText)
{
    char* version = nullptr;
    ASSERT_EQ(0, DuzERA2_GetVersion(&version));
    ASSERT_NE(nullptr, version);
    const std::string text = version;
    std::free(version);
    EXPECT_EQ(0u, text.find("Product: DuzERA2, Version: v2.1.0.0, Revision: "));
    EXPECT_NE(std::string::npos, text.find(", Build date: "));
    EXPECT_NE(std::string::npos, text.find(", Build time: "));
    EXPECT_EQ(1, DuzERA2_GetVersion(nullptr));
}

TEST_F(EntryPointsTest, NullRecordWithoutIniLeavesNoLogger)
{
    PkiTest::TempDir module;
    TestHooks::SetModuleDirectory(module.path.string());
    EXPECT_EQ(0, DuzERA2_SetLogger(nullptr, true));
    EXPECT_FALSE(HasLogger());
}

// The pass-on flag hands the record to the crypto library and the PKCS#10
// builder, which open their own channels through it. Run in a child process:
// those libraries keep the record for the rest of the process.
TEST_F(EntryPointsTest, PassOnOpensTheLowerLibrariesChannels)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    auto opensBelow = [](bool passOn) {
        Host::Get().Reset();
        auto record = PkiTest::Record();
        if (DuzERA2_SetLogger(&record, passOn) != 0)
            return false;
        bool crypto = false, request = false;
        for (const std::wstring& name : Host::Get().opened) {
            crypto = crypto || name == L"JexCrypt2";
            request = request || name == L"JexCertificateRequest.JexCertificateRequest_FLOG";
        }
        return crypto && request;
    };
    // The child leaves through _Exit: it removes its own platform root first.
    auto leave = [this](bool ok) {
        std::error_code ec;
        std::filesystem::remove_all(root.path, ec);
        std::_Exit(ok ? 0 : 1);
    };
    EXPECT_EXIT(leave(opensBelow(true)), ::testing::ExitedWithCode(0), "");
    EXPECT_EXIT(leave(!opensBelow(false)), ::testing::ExitedWithCode(0), "");
}

TEST_F(EntryPointsTest, SetSilentBeforeInitializeKeepsFlag)
{
    EXPECT_EQ(0, DuzERA2_SetSilent(true));
    GlobalOpts& opts = GlobalOpts::Instance();
    EXPECT_TRUE(opts.silent);
    EXPECT_EQ(0u, opts.flags);
    EXPECT_EQ(0, DuzERA2_SetSilent(false));
    EXPECT_FALSE(opts.silent);
}

TEST_F(EntryPointsTest, GetInstanceWithoutToolkitIs223)
{
    if (wxApp::GetInstance())
        GTEST_SKIP() << "a toolkit application runs in this process";
    try {
        DuzERA2_GUI::GetInstance();
        FAIL();
    } catch (const DuzERA2Exception& e) {
        EXPECT_EQ(223, e.GetErrorNumber());
        EXPECT_EQ(L"wxWidgets library is NOT initialized! GUI can't work.", e.GetMessage());
    }
}

TEST_F(EntryPointsTest, DialogsNotAskedForNeedNoToolkit)
{
    GlobalOpts& opts = GlobalOpts::Instance();
    const auto saved = opts.flags;
    int calls = 0;
    DuzERA2_GUI::SetMessageBoxFunction([&](const wxString&, const wxString&, long) {
        ++calls;
        return wxID_NO;
    });
    opts.flags = 0x4;
    EXPECT_TRUE(DuzERA2_GUI::CreateSignConfirmMsgBox());
    EXPECT_TRUE(DuzERA2_GUI::ExportPrivateKeyMsgBox(L"key"));
    EXPECT_EQ(0, calls);
    opts.flags = saved;
    DuzERA2_GUI::SetMessageBoxFunction(nullptr);
}

// Without a display the library starts without dialogs: result 2. Run in a
// child process, since a toolkit that started cannot be taken back.
TEST_F(EntryPointsTest, InitializeWithoutDisplayGives2)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            unsetenv("DISPLAY");
            unsetenv("WAYLAND_DISPLAY");
            AttachHost();
            const int result = DuzERA2_Initialize(0, 0);
            const bool lines = Host::Get().Has(5, L"GUI is NOT initialized.") &&
                               Host::Get().Has(4, L"DuzERA2 initialized but wihtout GUI!");
            // No dialog can ask a protected key's password: the key store refuses such keys.
            const bool noApp = wxApp::GetInstance() == nullptr && !win::keys::HasPassphraseCallback();
            const int cleanup = DuzERA2_Uninitialize();
            std::error_code ec;
            std::filesystem::remove_all(root.path, ec);  // _Exit skips the fixture's clean-up
            std::_Exit(lines && noApp && cleanup == 0 ? result : 10 + result);
        },
        ::testing::ExitedWithCode(2), "");
}

// ---- a stop and a start leave the libraries as a first start does ----

std::vector<unsigned char> Hex(const std::string& text)
{
    std::vector<unsigned char> out;
    std::string digits;
    for (char c : text)
        if (c != ' ')
            digits.push_back(c);
    for (std::size_t i = 0; i + 1 < digits.size(); i += 2)
        out.push_back(static_cast<unsigned char>(std::stoi(digits.substr(i, 2), nullptr, 16)));
    return out;
}

// Every extension the libraries register a method for, as raw DER (the
// certificate hash and the time fixed, so the text read back is known).
const struct {
    const char* oid;
    const char* der;
} kPrivateExtensions[] = {
    {"1.3.36.8.3.13", "3031 300D 0609608648016503040201 0500 0420"
                      "000102030405060708090A0B0C0D0E0F101112131415161718191A1B1C1D1E1F"},
    {"2.5.29.60", "180F 3230323430313032303330343035 5A"},
    {"1.3.6.1.4.1.51871.4.7", "3015 0C0549432D3737 020102 0101FF 0C0651756F72656C"},
    {"1.3.6.1.4.1.51871.5", "3011 0C034F6E65 160354776F 1A055468726565"},
    {"1.3.6.1.4.1.51871.4.5", "3107 3005 1A03417070"},
    {"1.3.6.1.4.1.51871.4.3", "1A07 5149442D313233"},
    // QcCompliance and a PDS statement with NULL for its locations: only the
    // crypto library's "bad PDS" record takes it.
    {"1.3.6.1.5.5.7.1.3", "3016 3008060604008E460101 300A060604008E460105 0500"},
    // The user ID, MPSV IK and MPSV IDS otherNames and an e-mail address.
    {"2.5.29.17", "3048 A015060A2B0601040183951F0406A0070C053132333435 A01206092B06010401DC190201A0050C03494B31"
                  " A01306092B06010401DC190203A0060C0449445332 81066140622E637A"},
};

// What a reader of the certificate gets: each extension printed through the
// extension library, then the crypto library's reading of it.
const char* const kDecoded = "Common PKI CertHash:\n"
                             "  Algorithm: sha256\n"
                             "  Hash: 000102030405060708090A0B0C0D0E0F101112131415161718191A1B1C1D1E1F\n"
                             "X509v3 Expired Certificates On CRL:\n"
                             "  Jan  2 03:04:05 2024 GMT\n"
                             "Jex Certificates Interconnection:\n"
                             "  ID: IC-77 (master)\n"
                             "  CertCount: 2\n"
                             "  ProductName: Quorel\n"
                             "Jex Statements:\n"
                             "  One\n"
                             "  Two\n"
                             "  Three\n"
                             "Jex Mobile Signature:\n"
                             "  AppName: App\n"
                             "Jex Quorel ID:\n"
                             "  QID-123\n"
                             "qcStatements:\n"
                             "  id-etsi-qcs-QcCompliance\n"
                             "  id-etsi-qcs-QcPDS\n"
                             "    <bad data>\n"
                             "X509v3 Subject Alternative Name:\n"
                             "  othername:Jex User ID:12345\n"
                             "  othername:MPSV IK:IK1\n"
                             "  othername:MPSV IDS:IDS2\n"
                             "  email:a@b.cz\n"
                             "interconnection: IC-77/2/1/Quorel\n"
                             "quorel: QID-123\n"
                             "qcStatements: 0.4.0.1862.1.1 0.4.0.1862.1.5\n"
                             "otherNames: 1.3.6.1.4.1.51871.4.6 1.3.6.1.4.1.11801.2.1 1.3.6.1.4.1.11801.2.3\n";

std::vector<unsigned char> CertificateWithEveryPrivateExtension()
{
    using namespace JexTestKit;
    PkeyPtr key(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256"));
    X509Ptr cert(X509_new());
    X509_set_version(cert.get(), 2);
    ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), 77);
    X509_NAME_add_entry_by_txt(X509_get_subject_name(cert.get()), "CN", MBSTRING_UTF8,
                               reinterpret_cast<const unsigned char*>("Restart"), -1, -1, 0);
    X509_set_issuer_name(cert.get(), X509_get_subject_name(cert.get()));
    X509_gmtime_adj(X509_getm_notBefore(cert.get()), 0);
    X509_gmtime_adj(X509_getm_notAfter(cert.get()), 3600);
    X509_set_pubkey(cert.get(), key.get());
    for (const auto& e : kPrivateExtensions) {
        Owner<ASN1_OBJECT, ASN1_OBJECT_free> obj(OBJ_txt2obj(e.oid, 1));
        Asn1StringPtr data(ASN1_OCTET_STRING_new());
        const auto der = Hex(e.der);
        ASN1_OCTET_STRING_set(data.get(), der.data(), static_cast<int>(der.size()));
        X509ExtPtr ext(X509_EXTENSION_create_by_OBJ(nullptr, obj.get(), 0, data.get()));
        X509_add_ext(cert.get(), ext.get(), -1);
    }
    X509_sign(cert.get(), key.get(), EVP_sha256());
    unsigned char* der = nullptr;
    const int length = i2d_X509(cert.get(), &der);
    std::vector<unsigned char> out(der, der + (length > 0 ? length : 0));
    OPENSSL_free(der);
    return out;
}

std::string Decoded(const std::vector<unsigned char>& der)
{
    using namespace JexTestKit;
    const unsigned char* p = der.data();
    X509Ptr cert(d2i_X509(nullptr, &p, static_cast<long>(der.size())));
    if (!cert)
        return "<no certificate>";
    std::string text;
    for (int i = 0; i < X509_get_ext_count(cert.get()); ++i) {
        const X509_EXTENSION* ext = X509_get_ext(cert.get(), i);
        char name[128];
        OBJ_obj2txt(name, sizeof name, X509_EXTENSION_get_object(const_cast<X509_EXTENSION*>(ext)), 0);
        BioPtr out(BIO_new(BIO_s_mem()));
        if (JEX_X509V3_EXT_print(out.get(), ext, X509V3_EXT_ERROR_UNKNOWN, 2) != 1)
            BIO_puts(out.get(), "<print failed>");
        char* printed = nullptr;
        const long length = BIO_get_mem_data(out.get(), &printed);
        text += std::string(name) + ":\n" + std::string(printed, static_cast<std::size_t>(length)) + "\n";
    }
    const JexCrypt2Lib::X509Certificate read(der.data(), static_cast<int>(der.size()));
    const auto& ic = read.GetCertInterconnection();
    text += "interconnection: " + ic.id + "/" + std::to_string(ic.certCount) + "/" + std::to_string(ic.masterCert) +
            "/" + ic.productName + "\n";
    text += "quorel: " + std::string(read.GetQuorelId().begin(), read.GetQuorelId().end()) + "\n";
    text += "qcStatements:";
    for (const auto& statement : read.GetQcStatements())
        text += " " + statement.GetOid();
    text += "\notherNames:";
    for (const auto& other : read.GetSubjectAlternativeName().GetOtherNames())
        text += " " + other.oid;
    return text + "\n";
}

struct StartRow {
    const char* what;
    const char* heldOid;  // an object made before the first start, or none
    const char* heldSn;
    const char* heldLn;
    int answer;  // of both starts
};

// Two rounds of start, read, stop in this process. 0 when every answer was
// the row's, else 1 with what differed on stderr.
int StartReadStopTwice(const StartRow& row)
{
    unsetenv("DISPLAY");
    unsetenv("WAYLAND_DISPLAY");
    if (row.heldOid && OBJ_create(row.heldOid, row.heldSn, row.heldLn) == NID_undef)
        return 1;
    const std::vector<unsigned char> der = CertificateWithEveryPrivateExtension();
    int failed = 0;
    for (int round = 1; round <= 2; ++round) {
        Host::Get().Reset();
        const int answer = DuzERA2_Initialize(0, 0);
        if (answer != row.answer) {
            std::fprintf(stderr, "start %d answered %d\n", round, answer);
            failed = 1;
        }
        if (answer == 1 &&
            !Host::Get().Has(2, L"class DuzERA2Lib::DuzERA2Exception (ErrorNumber: 101, ErrorMessage: "
                                L"'JexCrypt2_Initialize failed.', ErrorDescription: 'An internal error.')")) {
            std::fprintf(stderr, "start %d logged no 101\n", round);
            failed = 1;
        }
        if (answer != 1) {
            const std::string text = Decoded(der);
            if (text != kDecoded) {
                std::fprintf(stderr, "start %d read:\n%s\n", round, text.c_str());
                failed = 1;
            }
        }
        if (DuzERA2_Uninitialize() != 0) {
            std::fprintf(stderr, "stop %d failed\n", round);
            failed = 1;
        }
    }
    return failed;
}

// As the application runs the library, each row in a process of its own:
// OpenSSL's object table keeps what a row put in it.
TEST_F(EntryPointsTest, StopAndStartReadEveryPrivateExtensionAgainOrAnswerFailure)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    const StartRow rows[] = {
        {"nothing in the way", nullptr, nullptr, nullptr, 2},
        {"a private long name taken by another OID", "1.2.3.4.77", nullptr, "Jex Quorel ID", 1},
        {"a private OID held under other names", "1.3.6.1.4.1.51871.4.7", "ic", "Other Interconnection", 1},
    };
    for (const StartRow& row : rows) {
        SCOPED_TRACE(row.what);
        EXPECT_EXIT(
            {
                AttachHost();
                const int failed = StartReadStopTwice(row);
                std::error_code ec;
                std::filesystem::remove_all(root.path, ec);  // _Exit skips the fixture's clean-up
                std::_Exit(failed);
            },
            ::testing::ExitedWithCode(0), "");
    }
}

}  // namespace
