// The whole life of a certificate as a user on Linux walks it, in the real
// program under a display: a qualified request made in the program (key in
// the software CSP, placeholder in "REQUEST"), the certificate a test CA
// issues for it, installed by the certificate tool run as a program, the
// certificate then listed on the renewal page, the renewal signed with its
// key and sent to a registration server on loopback, and what the server
// received verified with the openssl command.
//
// The program runs under the wx application that the request-road suite's
// global environment starts in this same test program.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>

#include <chrono>
#include <ctime>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <random>
#include <thread>
#include <sstream>

#include <wx/app.h>
#include <wx/evtloop.h>
#include <wx/timer.h>
#include <wx/webview.h>

#include "app/frame/MainFrame.h"
#include "app/html/HtmlFrameView.h"
#include "app/html/JexUlventViewWindow.h"
#include "app/html/raclient/RaClient.h"
#include "app/main/JexUlventApp.h"
#include "app/main/tests/EventPump.h"
#include "app/shell/Configuration.h"
#include "app/shell/MessageBoxService.h"
#include "app/shell/TConfig.h"
#include "platform/certtool/tests/ToolTestSupport.h"
#include "platform/win_codepage.h"
#include "platform/win_crypt32.h"
#include "platform/win_registry.h"
#include "platform/win_testhooks.h"
#include "testkit/LoopbackHttpsServer.h"

namespace fs = std::filesystem;

namespace {

constexpr auto kPatience = std::chrono::seconds(60);
const wchar_t* const kSoftwareCsp = L"Microsoft Enhanced RSA and AES Cryptographic Provider";

bool Pump(const std::function<bool()>& done)
{
    return programtest::PumpUntil(done, kPatience);
}

std::string Slurp(const fs::path& path)
{
    return programtest::ReadBytes(path);
}

// A program run with its arguments (no shell) in `dir`, its output and
// errors in dir/run.out; the exit code.
int RunIn(const fs::path& dir, std::vector<std::string> args)
{
    return certtooltest::Start(dir, std::move(args)).code;
}

size_t StoreSize(const wchar_t* name)
{
    return certtooltest::Store(name).size();
}

class CertificateLife : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        std::random_device rd;
        s_dir = fs::temp_directory_path() / ("jex_certificate_life_" + std::to_string(rd()) + std::to_string(rd()));
        fs::create_directories(s_dir / "pki");
        setenv("JEX_PLATFORM_ROOT", (s_dir / "root").c_str(), 1);
        win::testhooks::Reset();
        win::HKEY key = nullptr;
        win::RegCreateKeyExW(win::HKEY_CURRENT_USER, L"Software\\Jex\\JexUlvent", 0, nullptr, 0, win::KEY_ALL_ACCESS,
                             nullptr, &key, nullptr);
        win::RegSetStringValue(key, L"LogFile", (s_dir / "jexulvent.log").wstring());
        win::RegSetDwordValue(key, L"LogLevel", 5);
        win::RegCloseKey(key);
        auto& app = *static_cast<CJexUlventApp*>(wxTheApp);
        if (app.InitInstance())
            s_frame = app.GetMainFrame();
        if (s_frame)
            Pump([] { return Slurp(s_dir / "jexulvent.log").find("init done") != std::string::npos; });
    }
    static void TearDownTestSuite()
    {
        RaClient::SetTransport(RaTransport());
        if (s_frame && GetMainFrame() == s_frame)
            s_frame->Close();
        Pump([] { return GetMainFrame() == nullptr; });
        static_cast<CJexUlventApp*>(wxTheApp)->ExitInstance();
        std::error_code ec;
        fs::remove_all(s_dir, ec);
    }

    wxWebView& WebView()
    {
        auto* view = dynamic_cast<CHtmlFrameView*>(s_frame->GetView());
        return *view->GetViewWindow()->GetWebView();
    }
    std::wstring Page() const
    {
        const std::wstring url = s_frame->GetView()->GetLocationURL();
        return url.substr(url.rfind(L'/') + 1);
    }
    bool WaitForPage(const std::wstring& page)
    {
        return Pump([&] { return Page() == page; });
    }
    std::wstring Js(const std::string& script)
    {
        wxString result;
        EXPECT_TRUE(WebView().RunScript(wxString::FromUTF8(script), &result)) << script;
        return result.ToStdWstring();
    }
    std::string Problems() const
    {
        std::string out;
        for (const auto& b : boxes.Boxes())
            out += "\n[box] " + win::WideToUtf8(b.text);
        const std::string log = Slurp(s_dir / "jexulvent.log");
        return out + "\n--- log ---\n" + (log.size() > 20000 ? log.substr(log.size() - 20000) : log);
    }

    static inline fs::path s_dir;
    static inline CMainFrame* s_frame = nullptr;
    MessageBoxRecorder boxes;
    ScopedMessageBoxes scopedBoxes{&boxes};
    FileDialogRecorder dialogs;
    ScopedFileDialogs scopedDialogs{&dialogs};
};

TEST_F(CertificateLife, RequestIssueInstallRenewAndSend)
{
    ASSERT_NE(s_frame, nullptr) << Problems();
    const fs::path pki = s_dir / "pki";

    // An authority configured as the installed sample file describes it:
    // renewals offered and signed, its registration server's address.
    TConfig& config = *GetConfiguration();
    config.m_certTypes += L",RQC";
    config.m_signRenewal = 1;
    config.m_saveRequest = 1;
    config.m_raUrlQualified = L"https://" + win::Utf8ToWide(JexTestKit::kHttpsHost) + L"/ra/renew";
    config.SetParam(L"csp", kSoftwareCsp);
    JexTestKit::LoopbackHttpsServer server(JexTestKit::HttpsPki::Get().File("server.pem"),
                                           JexTestKit::HttpsPki::Get().File("server.key"));
    ASSERT_TRUE(server.Ok());
    RaTransport transport;
    transport.caFile = JexTestKit::HttpsPki::Get().File("ca.pem");
    transport.connectTo = server.ConnectTo();
    RaClient::SetTransport(transport);
    JexTestKit::HttpsReply accepted;
    accepted.body = "<Answer><Body status=\"ok\"><ReqID ca_type=\"Q\">8123</ReqID></Body></Answer>";
    server.SetReply(accepted);

    // 1. A qualified request in the program, saved for the authority.
    s_frame->GetView()->Go2Res(L"home.htm", false);
    ASSERT_TRUE(WaitForPage(L"home.htm"));
    Js("document.querySelector('a[href=\"URL_REQ_QC\"]').click(); 1");
    ASSERT_TRUE(Pump([&] { return Page().rfind(L"selprofil", 0) == 0; })) << Page() << Problems();
    Js("document.getElementById('FOS1').click(); document.getElementById('CARD0').click(); "
       "document.getElementById('ODB0').click(); doSubmit(); 1");
    ASSERT_TRUE(WaitForPage(L"data_qc.htm")) << Page() << Problems();
    Js("document.getElementById('RA_NAME').value = 'Jan'; document.getElementById('RA_SURNAME').value = 'Novak';"
       "document.getElementById('RA_REVOKE_PASSWD').value = 'heslo123';"
       "var p = document.getElementById('RA_KEY_STRONGPROT'); if (p) p.checked = false; DoContinue(); 1");
    ASSERT_TRUE(WaitForPage(L"summary.htm")) << Page() << Problems();
    const fs::path saved = pki / "request.req";
    dialogs.ScriptAnswer(saved.wstring());
    Js("document.getElementById('btnCreate').click(); 1");
    ASSERT_TRUE(WaitForPage(L"appendix.htm")) << Page() << Problems();
    EXPECT_EQ(StoreSize(L"REQUEST"), 1u);
    EXPECT_EQ(StoreSize(L"MY"), 0u);

    // 2. The authority issues a qualified certificate for it and sends it
    // with its own certificate (PKCS#7).
    const std::string text = Slurp(saved);
    const auto begin = text.find("-----BEGIN CERTIFICATE REQUEST-----");
    const std::string endMark = "-----END CERTIFICATE REQUEST-----\n";
    const auto end = text.find(endMark);
    ASSERT_NE(begin, std::string::npos) << text;
    ASSERT_NE(end, std::string::npos) << text;
    std::ofstream(pki / "request.pem", std::ios::binary) << text.substr(begin, end + endMark.size() - begin);
    std::ofstream(pki / "ext.cnf")
        << "[ca]\nbasicConstraints=critical,CA:true\nkeyUsage=critical,keyCertSign,cRLSign\n"
           "[ee]\nbasicConstraints=CA:false\nkeyUsage=critical,digitalSignature,nonRepudiation\n"
           "1.3.6.1.5.5.7.1.3=DER:300a3008060604008e460101\n";
    const std::vector<std::vector<std::string>> issue = {
        {"openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", "ca.key", "-out", "ca.pem", "-days",
         "30", "-subj", "/C=CZ/O=Test Trust/CN=Test Qualified CA", "-extensions", "ca", "-config", "ext.cnf"},
        {"openssl",  "x509",    "-req",        "-in",  "request.pem", "-CA",       "ca.pem",
         "-CAkey",   "ca.key",  "-set_serial", "0x51", "-days",       "20",        "-sha256",
         "-extfile", "ext.cnf", "-extensions", "ee",   "-out",        "issued.pem"},
        {"openssl", "crl2pkcs7", "-nocrl", "-certfile", "issued.pem", "-certfile", "ca.pem", "-outform", "DER", "-out",
         "issued.p7c"},
    };
    for (const auto& step : issue)
        ASSERT_EQ(RunIn(pki, step), 0) << step[1] << Slurp(pki / "run.out");

    // 3. The user opens the authority's file with the certificate tool.
    ASSERT_EQ(RunIn(pki, {JEX_CERT_TOOL_PATH, "import", "--yes-root", (pki / "issued.p7c").string()}), 0)
        << Slurp(pki / "run.out");
    EXPECT_EQ(StoreSize(L"MY"), 1u);
    EXPECT_EQ(StoreSize(L"REQUEST"), 0u);
    EXPECT_EQ(StoreSize(L"Root"), 1u);

    // 4. The renewal page lists it; the renewal is made, signed with its key
    // and sent. Container names are made from the clock to the second: the
    // renewal's key gets a name of its own only in a later second than the
    // request's (a person never clicks that fast; this test can).
    const std::time_t requestSecond = std::time(nullptr);
    while (std::time(nullptr) <= requestSecond)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    s_frame->GetView()->Go2Res(L"home.htm", false);
    ASSERT_TRUE(WaitForPage(L"home.htm"));
    EXPECT_EQ(Js("String(document.getElementById('RSQ_B').offsetParent !== null)"), L"true");
    Js("document.querySelector('a[href=\"URL_REQ_RQC\"]').click(); 1");
    ASSERT_TRUE(WaitForPage(L"selcert_renew.htm")) << Page() << Problems();
    ASSERT_EQ(Js("String(document.getElementById('MYCERT_LIST').options.length)"), L"1") << Problems();
    EXPECT_NE(Js("document.getElementById('MYCERT_LIST').options[0].text").find(L"Jan Novak"), std::wstring::npos);
    Js("document.getElementById('MYCERT_LIST').selectedIndex = 0;"
       "document.getElementById('RA_REVOKE_PASSWD').value = 'heslo456';"
       "document.getElementById('RA_REVOKE_PASSWD2').value = 'heslo456';"
       "document.getElementById('btnContinue').click(); 1");
    ASSERT_TRUE(WaitForPage(L"data_renew.htm")) << Page() << Problems();
    Js("var p = document.getElementById('RA_KEY_STRONGPROT'); if (p) p.checked = false;"
       "document.getElementById('btnContinue').click(); 1");
    ASSERT_TRUE(WaitForPage(L"summary_renew.htm")) << Page() << Problems();
    Js("document.getElementById('btnSumRenSignSend').click(); 1");
    ASSERT_TRUE(WaitForPage(L"appendix.htm")) << Page() << Problems();
    ASSERT_TRUE(Pump([&] { return Js("document.body.textContent").find(L"8123") != std::wstring::npos; }))
        << Problems();

    // 5. What the server received is CMS signed by the installed certificate
    // over the renewal document holding the new request.
    ASSERT_EQ(server.Requests().size(), 1u);
    EXPECT_EQ(server.Requests()[0].requestLine, "POST /ra/renew HTTP/1.1");
    std::ofstream(pki / "sent.pem", std::ios::binary) << server.Requests()[0].body;
    ASSERT_EQ(RunIn(pki, {"openssl", "cms", "-verify", "-inform", "PEM", "-in", "sent.pem", "-CAfile", "ca.pem",
                          "-purpose", "any", "-out", "content.xml", "-signer", "signer.pem"}),
              0)
        << Slurp(pki / "run.out");
    EXPECT_EQ(Slurp(pki / "signer.pem"), Slurp(pki / "issued.pem"));
    const std::string content = Slurp(pki / "content.xml");
    EXPECT_NE(content.find("<Type version=\"4\">renewalrequest</Type>"), std::string::npos) << content;
    EXPECT_NE(content.find("-----BEGIN CERTIFICATE REQUEST-----"), std::string::npos) << content;
    EXPECT_NE(content.find("heslo456"), std::string::npos) << content;
}

}  // namespace
