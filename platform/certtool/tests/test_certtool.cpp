// The certificate tool run as the user runs it, against the stores of a
// fresh platform root: a root, an intermediate and a certificate issued for
// a request whose placeholder (with its key-provider information) waits in
// "REQUEST", made with the openssl command at test time.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include <openssl/evp.h>

#include "platform/certtool/tests/ToolTestSupport.h"
#include "platform/win_codepage.h"
#include "platform/win_crypt32.h"
#include "platform/win_registry.h"

namespace fs = std::filesystem;

namespace {

const wchar_t kProvider[] = L"Microsoft Enhanced RSA and AES Cryptographic Provider";

std::string Slurp(const fs::path& path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

using certtooltest::RunResult;
using certtooltest::Start;

std::string Sha1Hex(const std::string& der)
{
    unsigned char hash[EVP_MAX_MD_SIZE];
    unsigned size = 0;
    EVP_Digest(der.data(), der.size(), hash, &size, EVP_sha1(), nullptr);
    static const char digits[] = "0123456789ABCDEF";
    std::string out;
    for (unsigned i = 0; i < size; ++i)
        out += std::string{digits[hash[i] >> 4], digits[hash[i] & 15]};
    return out;
}

using certtooltest::StoredCert;

bool AddToStore(const wchar_t* name, const std::string& der, const std::wstring& container = L"")
{
    win::HCERTSTORE s =
        win::CertOpenStore(win::CERT_STORE_PROV_SYSTEM_W, 0, 0, win::CERT_SYSTEM_STORE_CURRENT_USER, name);
    if (!s)
        return false;
    win::PCCERT_CONTEXT added = nullptr;
    bool ok =
        win::CertAddEncodedCertificateToStore(s, win::X509_ASN_ENCODING, reinterpret_cast<const win::BYTE*>(der.data()),
                                              static_cast<win::DWORD>(der.size()), win::CERT_STORE_ADD_NEW, &added);
    if (ok && !container.empty()) {
        std::wstring c = container, p = kProvider;
        win::CRYPT_KEY_PROV_INFO info{};
        info.pwszContainerName = c.data();
        info.pwszProvName = p.data();
        info.dwProvType = 24;
        info.dwKeySpec = 2;
        ok = win::CertSetCertificateContextProperty(added, win::CERT_KEY_PROV_INFO_PROP_ID, 0, &info);
    }
    if (added)
        win::CertFreeCertificateContext(added);
    win::CertCloseStore(s, 0);
    return ok;
}

// Every file of the stores with its bytes: what "nothing changed" compares.
std::map<std::string, std::string> Snapshot(const fs::path& root)
{
    std::map<std::string, std::string> out;
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(root / "certstores", ec); !ec && it != fs::end(it);
         it.increment(ec))
        if (it->is_regular_file())
            out[it->path().string()] = Slurp(it->path());
    return out;
}

class CertTool : public ::testing::Test {
protected:
    // One PKI per test program: root → intermediate → the issued certificate
    // "ee" for the request key "ee.key", and "stranger", issued for a key of
    // which no request was made here.
    static void SetUpTestSuite()
    {
        std::random_device rd;
        s_pki = fs::temp_directory_path() / ("jex_certtool_pki_" + std::to_string(rd()) + std::to_string(rd()));
        fs::create_directories(s_pki);
        std::ofstream(s_pki / "ext.cnf")
            << "[ca]\nbasicConstraints=critical,CA:true\nkeyUsage=critical,keyCertSign,cRLSign\n"
               "[ee]\nbasicConstraints=CA:false\nkeyUsage=critical,digitalSignature,nonRepudiation\n";
        const std::vector<std::vector<std::string>> steps = {
            {"openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", "root.key", "-out", "root.pem",
             "-days", "30", "-subj", "/C=CZ/O=Test Trust/CN=Test Root", "-extensions", "ca", "-config", "ext.cnf"},
            {"openssl", "req", "-new", "-newkey", "rsa:2048", "-nodes", "-keyout", "inter.key", "-out", "inter.csr",
             "-subj", "/C=CZ/O=Test Trust/CN=Test Qualified CA"},
            {"openssl", "x509", "-req", "-in", "inter.csr", "-CA", "root.pem", "-CAkey", "root.key", "-set_serial", "2",
             "-days", "30", "-extfile", "ext.cnf", "-extensions", "ca", "-out", "inter.pem"},
            {"openssl", "req", "-new", "-newkey", "rsa:2048", "-nodes", "-keyout", "ee.key", "-out", "ee.csr", "-subj",
             "/C=CZ/CN=Jan Nov\xC3\xA1k", "-utf8"},
            {"openssl", "x509", "-req", "-in", "ee.csr", "-CA", "inter.pem", "-CAkey", "inter.key", "-set_serial", "3",
             "-days", "20", "-extfile", "ext.cnf", "-extensions", "ee", "-out", "ee.pem"},
            // The request's placeholder: a certificate of the same key.
            {"openssl", "req", "-x509", "-key", "ee.key", "-subj", "/CN=request placeholder", "-days", "1", "-outform",
             "DER", "-out", "placeholder.der"},
            {"openssl", "req", "-new", "-newkey", "rsa:2048", "-nodes", "-keyout", "stranger.key", "-out",
             "stranger.csr", "-subj", "/C=CZ/CN=Stranger"},
            {"openssl", "x509", "-req", "-in", "stranger.csr", "-CA", "inter.pem", "-CAkey", "inter.key", "-set_serial",
             "4", "-days", "20", "-extfile", "ext.cnf", "-extensions", "ee", "-out", "stranger.pem"},
            {"openssl", "x509", "-in", "ee.pem", "-outform", "DER", "-out", "ee.der"},
            {"openssl", "x509", "-in", "inter.pem", "-outform", "DER", "-out", "inter.der"},
            {"openssl", "x509", "-in", "root.pem", "-outform", "DER", "-out", "root.der"},
            {"openssl", "crl2pkcs7", "-nocrl", "-certfile", "ee.pem", "-certfile", "inter.pem", "-certfile", "root.pem",
             "-out", "chain.p7b"},
            {"openssl", "crl2pkcs7", "-nocrl", "-certfile", "ee.pem", "-certfile", "inter.pem", "-certfile", "root.pem",
             "-outform", "DER", "-out", "chain.p7c"},
        };
        for (const auto& step : steps) {
            const RunResult run = Start(s_pki, step);
            if (run.code != 0) {
                s_error = step[1] + ": " + run.output;
                return;
            }
        }
        s_ready = true;
    }
    static void TearDownTestSuite()
    {
        std::error_code ec;
        fs::remove_all(s_pki, ec);
    }
    void SetUp() override
    {
        ASSERT_TRUE(s_ready) << s_error;
        root = s_pki / ("root-" + std::string(::testing::UnitTest::GetInstance()->current_test_info()->name()));
        fs::remove_all(root);
        fs::create_directories(root);
        setenv("JEX_PLATFORM_ROOT", root.c_str(), 1);
        // The request made with the program left its placeholder in "REQUEST".
        ASSERT_TRUE(AddToStore(L"REQUEST", Pki("placeholder.der"), L"ee-key"));
    }
    static std::string Pki(const std::string& name) { return Slurp(s_pki / name); }
    RunResult Tool(std::vector<std::string> args, const std::string& input = "")
    {
        args.insert(args.begin(), JEX_CERT_TOOL_PATH);
        return Start(root, args, input);
    }

    static inline fs::path s_pki;
    static inline bool s_ready = false;
    static inline std::string s_error;
    fs::path root;
};

// Each form the authority may send: the issued certificate lands in "MY"
// tied to the request's key, the placeholder leaves "REQUEST", the chain's
// intermediate goes into "CA" and its root, confirmed, into "Root".
TEST_F(CertTool, ImportTiesTheCertificateToTheRequestKey)
{
    struct Case {
        const char* file;
        std::vector<std::string> flags;
        bool chain;
    };
    const Case cases[] = {
        {"ee.der", {}, false},
        {"ee.pem", {}, false},
        {"chain.p7b", {"--yes-root"}, true},
        {"chain.p7c", {"--yes-root"}, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.file);
        fs::remove_all(root / "certstores");
        ASSERT_TRUE(AddToStore(L"REQUEST", Pki("placeholder.der"), L"ee-key"));
        std::vector<std::string> args = {"import"};
        args.insert(args.end(), c.flags.begin(), c.flags.end());
        args.push_back((s_pki / c.file).string());
        const RunResult run = Tool(args);
        ASSERT_EQ(run.code, 0) << run.output;
        EXPECT_NE(run.output.find("Installed into MY"), std::string::npos) << run.output;
        EXPECT_NE(run.output.find("Jan Nov\xC3\xA1k"), std::string::npos) << run.output;

        const std::vector<StoredCert> my = certtooltest::Store(L"MY");
        ASSERT_EQ(my.size(), 1u);
        EXPECT_EQ(my[0].der, Pki("ee.der"));
        EXPECT_EQ(my[0].container, L"ee-key");
        EXPECT_EQ(my[0].provider, kProvider);
        EXPECT_TRUE(certtooltest::Store(L"REQUEST").empty());
        const std::vector<StoredCert> ca = certtooltest::Store(L"CA");
        const std::vector<StoredCert> roots = certtooltest::Store(L"Root");
        if (c.chain) {
            ASSERT_EQ(ca.size(), 1u);
            EXPECT_EQ(ca[0].der, Pki("inter.der"));
            ASSERT_EQ(roots.size(), 1u);
            EXPECT_EQ(roots[0].der, Pki("root.der"));
        } else {
            EXPECT_TRUE(ca.empty());
            EXPECT_TRUE(roots.empty());
        }
    }
}

// The root is asked about on the terminal's input: "y" trusts it; with
// --skip-root the rest goes in without it. The authority's CA file alone
// (no issued certificate) installs its CA certificate.
TEST_F(CertTool, RootNeedsConfirmation)
{
    const std::string chain = (s_pki / "chain.p7b").string();
    RunResult run = Tool({"import", "--skip-root", chain});
    ASSERT_EQ(run.code, 0) << run.output;
    EXPECT_EQ(certtooltest::Store(L"MY").size(), 1u);
    EXPECT_EQ(certtooltest::Store(L"CA").size(), 1u);
    EXPECT_TRUE(certtooltest::Store(L"Root").empty());

    run = Tool({"import", (s_pki / "inter.pem").string()});
    ASSERT_EQ(run.code, 0) << run.output;
    EXPECT_EQ(certtooltest::Store(L"CA").size(), 1u);
    EXPECT_TRUE(certtooltest::Store(L"Root").empty());

    // On a terminal (util-linux "script" gives the tool one) the user is
    // asked: "n" refuses with nothing changed, "y" trusts the root.
    const std::string command =
        std::string("'") + JEX_CERT_TOOL_PATH + "' import '" + (s_pki / "root.pem").string() + "'";
    const auto before = Snapshot(root);
    run = Start(root, {"script", "-qec", command, "/dev/null"}, "n\n");
    EXPECT_EQ(run.code, 1) << run.output;
    EXPECT_NE(run.output.find("Trust this root certificate? [y/N]"), std::string::npos) << run.output;
    EXPECT_NE(run.output.find("SHA-256:"), std::string::npos) << run.output;
    EXPECT_EQ(Snapshot(root), before);
    run = Start(root, {"script", "-qec", command, "/dev/null"}, "y\n");
    EXPECT_EQ(run.code, 0) << run.output;
    const std::vector<StoredCert> roots = certtooltest::Store(L"Root");
    ASSERT_EQ(roots.size(), 1u);
    EXPECT_EQ(roots[0].der, Pki("root.der"));
}

// Refusals leave every store as it was: an issued certificate whose key is
// not here, a root nobody confirmed (no terminal, no --yes-root, or "n"),
// and damaged files.
TEST_F(CertTool, RefusalsChangeNothing)
{
    std::string der = Pki("ee.der");
    std::string pem = Pki("ee.pem");
    const fs::path truncated = s_pki / "truncated.der";
    std::ofstream(truncated, std::ios::binary) << der.substr(0, der.size() / 2);
    const fs::path badPem = s_pki / "bad.pem";
    std::string broken = pem;
    broken[broken.size() / 2] = '*';
    std::ofstream(badPem, std::ios::binary) << broken;
    const fs::path tampered = s_pki / "tampered.der";
    std::string inner = der;
    inner[10] = static_cast<char>(0x7F);  // the version field's tag
    std::ofstream(tampered, std::ios::binary) << inner;
    const fs::path text = s_pki / "notes.txt";
    std::ofstream(text) << "not a certificate\n";

    struct Case {
        std::string name;
        std::vector<std::string> args;
        std::string input;
        std::string message;
    };
    const std::vector<Case> cases = {
        {"no key", {"import", (s_pki / "stranger.pem").string()}, "", "No key of this user matches"},
        {"chain with a stranger",
         {"import", "--yes-root", (s_pki / "stranger.pem").string()},
         "",
         "No key of this user matches"},
        {"root without terminal", {"import", (s_pki / "chain.p7b").string()}, "", "needs your confirmation"},
        {"root with input but no terminal",
         {"import", (s_pki / "chain.p7c").string()},
         "y\n",
         "needs your confirmation"},
        {"truncated", {"import", truncated.string()}, "", "damaged"},
        {"bad base64", {"import", badPem.string()}, "", "damaged"},
        {"tampered", {"import", tampered.string()}, "", "damaged"},
        {"text", {"import", text.string()}, "", "damaged"},
        {"a request, no certificate", {"import", (s_pki / "ee.csr").string()}, "", "holds no certificate"},
        {"missing file", {"import", (s_pki / "nothing.pem").string()}, "", "cannot be opened"},
    };
    // A certificate already in "MY" and "CA" stays untouched by every refusal.
    ASSERT_TRUE(AddToStore(L"CA", Pki("inter.der")));
    const auto before = Snapshot(root);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const RunResult run = Tool(c.args, c.input);
        EXPECT_EQ(run.code, 1) << run.output;
        EXPECT_NE(run.output.find(c.message), std::string::npos) << run.output;
        EXPECT_EQ(Snapshot(root), before);
    }
}

TEST_F(CertTool, ListAndDelete)
{
    ASSERT_EQ(Tool({"import", "--yes-root", (s_pki / "chain.p7b").string()}).code, 0);
    const std::string thumb = Sha1Hex(Pki("ee.der"));

    RunResult run = Tool({"list", "my"});
    ASSERT_EQ(run.code, 0) << run.output;
    EXPECT_NE(run.output.find("MY: 1 certificate\n"), std::string::npos) << run.output;
    EXPECT_NE(run.output.find("Thumbprint: " + thumb), std::string::npos) << run.output;
    EXPECT_NE(run.output.find("Key:        ee-key (Microsoft Enhanced RSA and AES Cryptographic Provider)"),
              std::string::npos)
        << run.output;
    run = Tool({"list"});
    ASSERT_EQ(run.code, 0) << run.output;
    for (const char* line : {"MY: 1 certificate", "REQUEST: 0 certificates", "CA: 1 certificate", "Root: 1 certificate",
                             "AddressBook: 0 certificates"})
        EXPECT_NE(run.output.find(line), std::string::npos) << line << run.output;

    // Refused: a store that does not exist, a thumbprint that is not there
    // or is not one; nothing changes.
    const auto before = Snapshot(root);
    for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{
             {"delete", "Trash", thumb}, {"delete", "CA", thumb}, {"delete", "MY", "12AB"}, {"list", "Trash"}}) {
        run = Tool(args);
        EXPECT_EQ(run.code, 1) << args[1] << run.output;
    }
    EXPECT_EQ(Snapshot(root), before);

    // Colons and lower case as certificate viewers show thumbprints.
    std::string spaced;
    for (std::size_t i = 0; i < thumb.size(); i += 2)
        spaced += (i ? ":" : "") + thumb.substr(i, 2);
    for (char& ch : spaced)
        ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    run = Tool({"delete", "MY", spaced});
    ASSERT_EQ(run.code, 0) << run.output;
    EXPECT_TRUE(certtooltest::Store(L"MY").empty());
    EXPECT_EQ(certtooltest::Store(L"CA").size(), 1u);
}

// The program's log settings as the program reads them.
TEST_F(CertTool, LogSettings)
{
    const fs::path log = root / "jexulvent.log";
    RunResult run = Tool({"log", "--file", log.string(), "--level", "5"});
    ASSERT_EQ(run.code, 0) << run.output;
    win::HKEY key = nullptr;
    ASSERT_EQ(win::RegOpenKeyExW(win::HKEY_CURRENT_USER, L"Software\\Jex\\JexUlvent", 0, win::KEY_READ, &key), 0);
    wchar_t text[512] = {};
    win::DWORD type = 0;
    win::DWORD size = sizeof text;
    ASSERT_EQ(win::RegQueryValueExW(key, L"LogFile", nullptr, &type, reinterpret_cast<win::BYTE*>(text), &size), 0);
    EXPECT_EQ(type, win::REG_SZ);
    EXPECT_EQ(std::wstring(text), log.wstring());
    win::DWORD level = 0;
    size = sizeof level;
    ASSERT_EQ(win::RegQueryValueExW(key, L"LogLevel", nullptr, &type, reinterpret_cast<win::BYTE*>(&level), &size), 0);
    EXPECT_EQ(type, win::REG_DWORD);
    EXPECT_EQ(level, 5u);
    win::RegCloseKey(key);

    run = Tool({"log"});
    EXPECT_NE(run.output.find("Log file:  " + log.string()), std::string::npos) << run.output;
    EXPECT_NE(run.output.find("Log level: 5"), std::string::npos) << run.output;

    // Wrong values are refused and change nothing; --off stops the log.
    for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{
             {"log", "--level", "9"}, {"log", "--file", "relative.log"}, {"log", "--level"}}) {
        EXPECT_EQ(Tool(args).code, 2) << args[1];
    }
    EXPECT_NE(Tool({"log"}).output.find("Log level: 5"), std::string::npos);
    run = Tool({"log", "--off"});
    ASSERT_EQ(run.code, 0) << run.output;
    EXPECT_NE(run.output.find("Log file:  (none: no log)"), std::string::npos) << run.output;
}

}  // namespace
