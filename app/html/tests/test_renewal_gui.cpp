// The renewal road in the real view (wxWebView under Xvfb) with the
// program's own parts: a qualified certificate and its key in the layer's
// "MY" store and software CSP, the certificate chosen on the selection page,
// the renewal data page checked, the new request signed with the old key and
// saved; then the stored file loaded, reviewed and sent to a registration
// server on loopback, whose answer the closing page shows. The saved
// PKCS#7 must verify with the openssl command, its content being the
// renewal document; so must one signed after a send in the same session.
#include <gtest/gtest.h>

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <wx/app.h>
#include <wx/evtloop.h>
#include <wx/frame.h>
#include <wx/init.h>
#include <wx/timer.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "app/html/CspServices.h"
#include "app/html/HtmlFrameView.h"
#include "app/html/HtmlResources.h"
#include "app/html/JexUlventViewWindow.h"
#include "app/html/PageBindings.h"
#include "app/html/RenewalWorkflow.h"
#include "app/html/RequestCreation.h"
#include "app/html/RequestDataCheck.h"
#include "app/html/RequestStoring.h"
#include "app/html/RequestSource.h"
#include "app/html/RequestTypeChoice.h"
#include "app/html/SummaryPages.h"
#include "app/html/WebViewDocument.h"
#include "app/html/raclient/RaClient.h"
#include "app/html/tests/RefusedPort.h"
#include "app/html/tests/SilentServer.h"
#include "app/request/KeyProviderAccess.h"
#include "app/request/RenewalSigner.h"
#include "app/request/RequestKeys.h"
#include "app/shell/Configuration.h"
#include "app/shell/FileUtils.h"
#include "app/shell/MessageBoxService.h"
#include "app/shell/ProgressWnd.h"
#include "app/shell/TConfig.h"
#include "app/shell/TLogFile.h"
#include "app/shell/TextUtils.h"
#include "pki/src/DuzERA2.h"
#include "pki/src/GUI/DuzERA2_GUI.h"
#include "pki/src/GUI/PasswordDialog.h"
#include "pki/src/tests/PasswordDialogAnswer.h"
#include "testkit/LoopbackHttpsServer.h"
#include "platform/win_codepage.h"
#include "platform/win_crypt32.h"
#include "platform/win_keystore.h"

namespace fs = std::filesystem;

namespace {

const wchar_t kCsp[] = L"Microsoft Enhanced RSA and AES Cryptographic Provider";

std::string Slurp(const fs::path& path)
{
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

int RunIn(const fs::path& dir, const std::string& command)
{
    const std::string full = "cd '" + dir.string() + "' && " + command + " >cmd.out 2>&1";
    return std::system(full.c_str());
}

// A fresh platform root for the process, before anything reads it.
const fs::path& Root()
{
    static const fs::path root = [] {
        std::string tmpl = (fs::temp_directory_path() / "jex_renewal_gui_XXXXXX").string();
        const char* made = mkdtemp(tmpl.data());
        fs::path dir = made ? made : "/tmp/jex_renewal_gui_failed";
        setenv("JEX_PLATFORM_ROOT", (dir / "root").c_str(), 1);
        fs::create_directories(dir / "root");
        fs::create_directories(dir / "files");
        return dir;
    }();
    return root;
}

class Gui {
public:
    static Gui& Get()
    {
        static Gui gui;
        return gui;
    }
    CJexUlventView& View() { return m_window->GetView(); }
    IPageDocument& Doc() { return *View().GetHtmlDocument2(); }
    bool WaitFor(const std::function<bool()>& cond, int seconds = 30)
    {
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
        while (!cond()) {
            if (std::chrono::steady_clock::now() > end)
                return false;
            while (m_loop->Pending())
                m_loop->Dispatch();
            wxTheApp->ProcessPendingEvents();
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        return true;
    }
    bool WaitPage(const std::wstring& page)
    {
        const std::wstring url = MakeResUrl(page);
        return WaitFor([&] { return View().GetLocationUrl() == url && !View().IsInPageCall(); });
    }
    bool ShowPage(const std::wstring& page)
    {
        View().Go2Res(page, false);
        return WaitPage(page);
    }
    std::wstring Eval(const std::string& js)
    {
        std::wstring out;
        WebViewDocument doc(*m_window->GetWebView(), m_depth);
        doc.Evaluate(js, out);
        return out;
    }
    // A click in the page, as the user's.
    void Click(const std::string& id) { Eval("document.getElementById('" + id + "').click(); 1"); }
    wxFrame& Frame() { return *m_frame; }

private:
    Gui()
    {
        Root();
        setenv("WEBKIT_DISABLE_COMPOSITING_MODE", "1", 0);
        setenv("NO_AT_BRIDGE", "1", 0);
        static int argc = 1;
        static char arg0[] = "jex_html_renewal_gui_tests";
        static char* argv[] = {arg0, nullptr};
        wxApp::SetInstance(new wxApp);
        if (!wxInitialize(argc, argv))
            throw std::runtime_error("no display");
        m_loop = new wxGUIEventLoop;
        wxEventLoopBase::SetActive(m_loop);
        if (const char* log = std::getenv("JEX_HTML_TEST_LOG")) {
            GetLogFile()->SetPath(ToWide(log));
            GetLogFile()->Init(1, 1);
        }
        // The PKI library as the program starts it.
        DuzERA2_Initialize(0, 0);
        m_frame = new wxFrame(nullptr, wxID_ANY, "Jex Ulvent", wxDefaultPosition, wxSize(1100, 800));
        HtmlFrameHooks hooks;
        hooks.mainWindowExists = [] { return true; };
        m_frameView = std::make_unique<CHtmlFrameView>(m_frame, std::move(hooks));
        m_window = m_frameView->GetViewWindow();
        m_window->SetExternalOpener([](const std::wstring&) {});
        m_frame->Show();
        WaitFor([] { return false; }, 0);
    }

    wxGUIEventLoop* m_loop = nullptr;
    wxFrame* m_frame = nullptr;
    std::unique_ptr<CHtmlFrameView> m_frameView;
    CJexUlventViewWindow* m_window = nullptr;
    int m_depth = 0;
};

// The test CA, the certificate being renewed with its key in the software
// CSP's container, and the certificate in "MY" pointing at that key.
class Fixtures {
public:
    explicit Fixtures(const fs::path& dir) : m_dir(dir)
    {
        // ee: a qualified certificate; pairq and pairc: the two certificates
        // of a Quorel pair, tied by the maker's private extension, only the
        // first one qualified.
        const char* cnf =
            "[ca]\nbasicConstraints=critical,CA:true\nkeyUsage=critical,keyCertSign,cRLSign\n"
            "[ee]\nbasicConstraints=CA:false\nkeyUsage=critical,digitalSignature,nonRepudiation\n"
            "1.3.6.1.5.5.7.1.3=DER:300a3008060604008e460101\n"
            "[pairq]\nbasicConstraints=CA:false\nkeyUsage=critical,digitalSignature,nonRepudiation\n"
            "1.3.6.1.5.5.7.1.3=DER:300a3008060604008e460101\n1.3.6.1.4.1.51871.4.3=ASN1:UTF8String:QR-77\n"
            "[pairc]\nbasicConstraints=CA:false\nkeyUsage=critical,digitalSignature,keyEncipherment\n"
            "1.3.6.1.4.1.51871.4.3=ASN1:UTF8String:QR-77\n";
        std::ofstream(m_dir / "ext.cnf") << cnf;
        ok = RunIn(m_dir, "openssl req -x509 -newkey rsa:2048 -nodes -keyout ca.key -out ca.pem -days 30 "
                          "-subj '/C=CZ/O=Test Trust/CN=Test Qualified CA' -extensions ca -config ext.cnf") == 0;
        ok = ok && Issue("ee", "/C=CZ/GN=Jan/SN=Novak/CN=Jan Novak/serialNumber=PNOCZ-7001011234", "0x1A2B");
        ok = ok && Issue("pairq", "/C=CZ/GN=Eva/SN=Kralova/CN=Eva Kralova", "0x2A01");
        ok = ok && Issue("pairc", "/C=CZ/GN=Eva/SN=Kralova/CN=Eva Kralova", "0x2A02");
    }
    bool ok = false;
    fs::path Dir() const { return m_dir; }

    // The key as the software CSP keeps it, and the certificate in "MY".
    // `protectedKey`: kept under a password (asked through the library's
    // dialog), as a strongly protected key is.
    bool Install(const std::string& name, bool protectedKey = false) const
    {
        const std::wstring container = ToWide(name) + L"-key";
        FILE* f = std::fopen((m_dir / (name + ".key")).c_str(), "r");
        if (!f)
            return false;
        EVP_PKEY* key = PEM_read_PrivateKey(f, nullptr, nullptr, nullptr);
        std::fclose(f);
        if (!key)
            return false;
        win::keys::KeyMeta meta;
        meta.spec = 2;  // AT_SIGNATURE
        meta.algorithm = "RSA";
        if (protectedKey)
            meta.protection = win::keys::KEY_PROTECTION_HIGH;
        unsigned char* spki = nullptr;
        const int spkiLength = i2d_PUBKEY(key, &spki);
        meta.publicKey.assign(spki, spki + std::max(spkiLength, 0));
        OPENSSL_free(spki);
        win::keys::ContainerStore store("capi");
        const bool stored =
            (store.Exists(container) || store.Create(container)) && store.StoreKey(container, meta, key);
        EVP_PKEY_free(key);
        if (!stored)
            return false;

        const std::string der = Slurp(m_dir / (name + ".der"));
        win::HCERTSTORE my =
            win::CertOpenStore(win::CERT_STORE_PROV_SYSTEM_W, 0, 0, win::CERT_SYSTEM_STORE_CURRENT_USER, L"MY");
        if (!my)
            return false;
        win::PCCERT_CONTEXT added = nullptr;
        bool ok = win::CertAddEncodedCertificateToStore(my, win::X509_ASN_ENCODING,
                                                        reinterpret_cast<const win::BYTE*>(der.data()),
                                                        static_cast<win::DWORD>(der.size()),
                                                        win::CERT_STORE_ADD_REPLACE_EXISTING, &added);
        if (ok) {
            std::wstring provider = kCsp, containerName = container;
            win::CRYPT_KEY_PROV_INFO info{};
            info.pwszProvName = provider.data();
            info.pwszContainerName = containerName.data();
            info.dwProvType = 24;
            info.dwKeySpec = 2;
            ok = win::CertSetCertificateContextProperty(added, win::CERT_KEY_PROV_INFO_PROP_ID, 0, &info);
            win::CertFreeCertificateContext(added);
        }
        win::CertCloseStore(my, 0);
        return ok;
    }

private:
    bool Issue(const std::string& name, const std::string& subject, const std::string& serial) const
    {
        return RunIn(m_dir, "openssl req -new -newkey rsa:2048 -nodes -keyout " + name + ".key -out " + name +
                                ".csr -utf8 -subj '" + subject + "'") == 0 &&
               RunIn(m_dir, "openssl x509 -req -in " + name + ".csr -CA ca.pem -CAkey ca.key -set_serial " + serial +
                                " -days 20 -sha256 -extfile ext.cnf -extensions " + name + " -out " + name +
                                ".pem") == 0 &&
               RunIn(m_dir, "openssl x509 -in " + name + ".pem -outform DER -out " + name + ".der") == 0;
    }

    fs::path m_dir;
};

class RenewalGui : public ::testing::Test, public IRequestSource {
protected:
    RenewalGui()
        : fixtures(Root() / "files"), csp(MakeCspServices()), providers(MakeKeyProviderAccess()),
          signer(MakeRenewalSigner()), bindings(gui.View(), *csp, PageHooks()), choice(gui.View(), request, *csp),
          check(gui.View(), request, *csp, *providers), summary(gui.View()), keys(MakeRequestKeyProviders()),
          storing(gui.View(), request, *keys), creation(gui.View(), request, *keys, storing),
          workflow(gui.View(), request, certs, choice, *signer, RenewalHooks())
    {
        DeleteConfiguration();
        GetConfiguration()->m_signRenewal = 1;
        GetConfiguration()->m_raUrlQualified = L"https://" + ToWide(JexTestKit::kHttpsHost) + L"/ra/renew";
        RaTransport transport;
        transport.caFile = JexTestKit::HttpsPki::Get().File("ca.pem");
        transport.connectTo = server.ConnectTo();
        RaClient::SetTransport(transport);
        gui.View().SetRequestSource(this);
        bindings.Install();
        choice.Install();
        check.Install();
        summary.Install();
        workflow.Install();
        choice.SetListRenewableCerts([this] { workflow.ListRenewableCerts(); });
        check.SetShowRenewSummary([this] { workflow.ShowRenewSummary(); });
    }
    ~RenewalGui() override
    {
        DuzERA2Lib::DuzERA2_GUI::SetDialogHook(nullptr);
        RaClient::SetTransport(RaTransport());
        gui.View().SetRequestSource(nullptr);
        gui.View().ClearPageHistory();
        DeleteConfiguration();
    }
    TCertRequest* CurrentRequest() override { return &request; }
    TPageBindings::Hooks PageHooks()
    {
        TPageBindings::Hooks h;
        h.getRenewCertificates = [this] { return certs; };
        h.getLoadedRequestText = [this] { return workflow.LoadedRequestText(); };
        h.getLoadedRequestTypeText = [this] { return LoadedRequestTypeText(workflow.LoadedRequestKind()); };
        return h;
    }
    TRenewalWorkflow::Hooks RenewalHooks()
    {
        TRenewalWorkflow::Hooks h;
        // The program's request creation: a new key in the CSP and its request.
        h.createRequest = [this](TCertRequest& r, int second, std::wstring& pem, TRequestResult& record) {
            RequestParams params;
            creation.PrepareRequestData(r, params, 1, second);
            if (!creation.CreatePKCS10(params, pem))
                return false;
            record.m_csp_name = params.m_cspName;
            record.m_csp_type = params.m_cspType;
            record.m_container = params.m_keyName;
            record.m_key_spec = params.m_keySpec;
            return true;
        };
        h.saveToFile = [this](const std::wstring& text, std::wstring& fileName) {
            return storing.AskRequestFileName(text, fileName);
        };
        return h;
    }
    std::string Boxes() const
    {
        std::string out;
        for (const auto& b : boxes.Boxes())
            out += "\n[box] " + win::WideToUtf8(b.text);
        return out;
    }
    std::wstring Text(const std::string& id) { return gui.Eval("document.getElementById('" + id + "').textContent"); }
    // From the home page's renewal link to the renewal summary: the first
    // certificate of the list, strong protection off.
    void ToRenewalSummary(const std::string& link)
    {
        ASSERT_TRUE(gui.ShowPage(L"home.htm"));
        gui.Eval("document.querySelector('a[href=\"" + link + "\"]').click(); 1");
        ASSERT_TRUE(gui.WaitPage(L"selcert_renew.htm"));
        gui.Eval("document.getElementById('MYCERT_LIST').selectedIndex=0; 1");
        gui.Click("btnContinue");
        ASSERT_TRUE(gui.WaitPage(L"data_renew.htm")) << Boxes();
        gui.Eval("var p=document.getElementById('RA_KEY_STRONGPROT'); if(p) p.checked=false; 1");
        gui.Click("btnContinue");
        ASSERT_TRUE(gui.WaitPage(L"summary_renew.htm")) << Boxes();
    }

    // The library's password dialogs: the key of the certificate being
    // renewed ("ee-key") has `oldPassword`, every other key `newPassword`
    // (typed twice when made). Each dialog is recorded as "new" or "use"
    // and its container.
    void AnswerPasswordDialogs(const std::string& oldPassword, const std::string& newPassword)
    {
        DuzERA2Lib::DuzERA2_GUI::SetDialogHook([this, oldPassword, newPassword](DuzERA2Lib::wxModalWindow& window) {
            auto* dialog = dynamic_cast<DuzERA2Lib::PasswordDialog*>(&window);
            ASSERT_NE(dialog, nullptr);
            const bool old = dialog->GetContainer() == L"ee-key";
            passwordDialogs.push_back((dialog->IsNewKey() ? "new " : "use ") + std::string(old ? "old" : "new"));
            const std::string password = old ? oldPassword : newPassword;
            PkiTest::TypePasswordAndOk(dialog, password);
        });
    }
    std::vector<std::string> passwordDialogs;

    Gui& gui = Gui::Get();
    Fixtures fixtures;
    // The registration server on loopback, reached by the program's client.
    JexTestKit::LoopbackHttpsServer server{JexTestKit::HttpsPki::Get().File("server.pem"),
                                           JexTestKit::HttpsPki::Get().File("server.key")};
    MessageBoxRecorder boxes;
    ScopedMessageBoxes scopedBoxes{&boxes};
    FileDialogRecorder dialogs;
    ScopedFileDialogs scopedDialogs{&dialogs};
    TCertRequest request;
    std::vector<TCertInfo> certs;
    std::unique_ptr<ICspServices> csp;
    std::unique_ptr<IKeyProviderAccess> providers;
    std::unique_ptr<IRenewalSigner> signer;
    TPageBindings bindings;
    TRequestTypeChoice choice;
    TRequestDataCheck check;
    TSummaryPages summary;
    std::unique_ptr<IRequestKeyProviders> keys;
    TRequestStoring storing;
    TRequestCreation creation;
    TRenewalWorkflow workflow;
    fs::path savedFile;
};

std::string Narrow(const std::wstring& w)
{
    return win::WideToUtf8(w);
}

TEST_F(RenewalGui, SignSaveLoadAndSend)
{
    ASSERT_TRUE(fixtures.ok) << Slurp(fixtures.Dir() / "cmd.out");
    // The key being renewed is strongly protected: setting it up asks for
    // its password once.
    AnswerPasswordDialogs("star\xC3\xA9 heslo", "nov\xC3\xA9 heslo");
    ASSERT_TRUE(fixtures.Install("ee", true));
    ASSERT_EQ(passwordDialogs, std::vector<std::string>{"new old"});
    passwordDialogs.clear();

    // Home: the qualified renewal lists the certificate from "MY".
    ASSERT_TRUE(gui.ShowPage(L"home.htm"));
    gui.Eval("document.querySelector('a[href=\"URL_REQ_RQC\"]').click(); 1");
    ASSERT_TRUE(gui.WaitPage(L"selcert_renew.htm"));
    ASSERT_EQ(certs.size(), 1u);
    EXPECT_EQ(gui.Eval("String(document.getElementById('MYCERT_LIST').options.length)"), L"1");

    // The user picks it, gives a revocation password and goes on.
    gui.Eval("document.getElementById('MYCERT_LIST').selectedIndex=0;"
             "document.getElementById('RA_REVOKE_PASSWD').value='heslo123';"
             "document.getElementById('RA_REVOKE_PASSWD2').value='heslo123'; 1");
    gui.Click("btnContinue");
    ASSERT_TRUE(gui.WaitPage(L"data_renew.htm")) << Narrow(gui.View().GetLocationUrl()) << Boxes();
    EXPECT_EQ(request.m_flags & 0x10000001u, 0x10000001u);
    EXPECT_EQ(request.m_csp.m_name, kCsp);
    ASSERT_TRUE(boxes.Boxes().empty()) << Narrow(boxes.Boxes()[0].text);

    // The data page passes its check with strong protection ticked (its
    // default): the new key's password is set in the library's dialog; the
    // summary shows the new request.
    EXPECT_EQ(gui.Eval("String(document.getElementById('RA_KEY_STRONGPROT').checked)"), L"true");
    gui.Click("btnContinue");
    ASSERT_TRUE(gui.WaitPage(L"summary_renew.htm")) << (boxes.Boxes().empty() ? "" : Narrow(boxes.Boxes()[0].text));
    EXPECT_NE(Text("RA_REQUEST").find(L"CERTIFICATE REQUEST-----"), std::wstring::npos);
    // The new key's password is set, then the new request's signature uses it.
    EXPECT_EQ(passwordDialogs, (std::vector<std::string>{"new new", "use new"}));
    passwordDialogs.clear();

    // Sign and save, to the file the user names in the save dialog.
    savedFile = Root() / "files" / "renewal.req";
    dialogs.ScriptAnswer(savedFile.wstring());
    gui.Click("btnSumRenSignSave");
    ASSERT_TRUE(gui.WaitPage(L"appendix.htm")) << (boxes.Boxes().empty() ? "" : Narrow(boxes.Boxes()[0].text));
    // Signing with the protected old key asked for its password once.
    EXPECT_EQ(passwordDialogs, std::vector<std::string>{"use old"});
    const std::string saved = Slurp(savedFile);
    ASSERT_EQ(saved.rfind("q-----BEGIN PKCS7-----\n", 0), 0u);
    EXPECT_EQ(saved.find('\r'), std::string::npos);
    EXPECT_EQ(fs::status(savedFile).permissions() & (fs::perms::group_all | fs::perms::others_all), fs::perms::none);
    EXPECT_EQ(request.m_req.m_stored, 1);
    EXPECT_EQ(request.m_req.m_imported, 0);

    // The signature verifies against the test CA and holds the document.
    const fs::path dir = fixtures.Dir();
    std::ofstream(dir / "signed.pem", std::ios::binary) << saved.substr(1);
    ASSERT_EQ(RunIn(dir, "openssl cms -verify -inform PEM -in signed.pem -CAfile ca.pem -purpose any -out content.xml"),
              0)
        << Slurp(dir / "cmd.out");
    const std::wstring expected =
        BuildRenewalRequestXml(request.m_renew_request, L"heslo123", request.m_ans_email, request.m_card_number,
                               request.m_renew_corporate, 0, request.m_zip);
    EXPECT_EQ(Slurp(dir / "content.xml"), win::WideToUtf8(expected));
    EXPECT_NE(expected.find(L"<ChallengePassword>\n                    heslo123\n"), std::wstring::npos);

    // The stored file: browse, review, send; the server's number is shown.
    JexTestKit::HttpsReply accepted;
    accepted.body = "<Answer><Body status=\"ok\"><ReqID ca_type=\"Q\">\n 7001 \n</ReqID>"
                    "<ReqID ca_type=\"Q\">7002</ReqID></Body></Answer>";
    server.SetReply(accepted);
    ASSERT_TRUE(gui.ShowPage(L"home.htm"));
    gui.Eval("jexGo('URL_LOAD_REQUEST'); 1");
    ASSERT_TRUE(gui.WaitPage(L"selrequest.htm"));
    dialogs.ScriptAnswer(savedFile.wstring());
    gui.Click("btnBrowse");
    ASSERT_TRUE(gui.WaitFor([&] {
        return gui.Eval("document.getElementById('certrenewreq').value") == savedFile.wstring();
    }));
    gui.Click("btnContinue");
    ASSERT_TRUE(gui.WaitPage(L"sendcert_review.htm"));
    EXPECT_EQ(workflow.LoadedRequestKind(), 1);
    EXPECT_NE(Text("RA_REQUEST").find(L"-----BEGIN PKCS7-----"), std::wstring::npos);
    gui.Click("btnSend");
    ASSERT_TRUE(gui.WaitPage(L"appendix.htm"));
    ASSERT_EQ(server.Requests().size(), 1u);
    EXPECT_EQ(server.Requests()[0].requestLine, "POST /ra/renew HTTP/1.1");
    EXPECT_EQ(server.Requests()[0].body, saved.substr(1));
    EXPECT_NE(Text("REQ_SEND_RA_MSG").find(L"7001"), std::wstring::npos) << Narrow(Text("REQ_SEND_RA_MSG"));

    // A refusal is shown as the server gave it.
    JexTestKit::HttpsReply refused;
    refused.body = "<Answer><Body status=\"error\"><Error><Code>42</Code><Message>Signature &lt;x&gt; "
                   "expired</Message></Error></Body></Answer>";
    server.SetReply(refused);
    ASSERT_TRUE(gui.ShowPage(L"sendcert_review.htm"));
    gui.Click("btnSend");
    ASSERT_TRUE(gui.WaitFor([&] { return Text("REQ_SEND_RA_MSG").find(L"42") != std::wstring::npos; }));
    EXPECT_NE(Text("REQ_SEND_RA_MSG").find(L"Request denied. Code: 42 : Signature <x> expired"), std::wstring::npos)
        << Narrow(Text("REQ_SEND_RA_MSG"));
    EXPECT_EQ(request.m_req.m_done, 0);
}

}  // namespace

namespace {

// The parts of a saved pair renewal: the signed texts, one after the other.
std::vector<std::string> SplitSigned(const std::string& text)
{
    std::vector<std::string> parts;
    const std::string end = "-----END PKCS7-----\n";
    std::size_t from = 0;
    for (std::size_t at; (at = text.find(end, from)) != std::string::npos; from = at + end.size())
        parts.push_back(text.substr(from, at + end.size() - from));
    return parts;
}

// A Quorel pair: the qualified certificate is chosen, its partner found in
// "MY" by the private extension, two new requests made, two documents
// signed each with its own certificate's key, and one file written.
TEST_F(RenewalGui, PairRenewalSignsBothCertificates)
{
    ASSERT_TRUE(fixtures.ok) << Slurp(fixtures.Dir() / "cmd.out");
    ASSERT_TRUE(fixtures.Install("pairq"));
    ASSERT_TRUE(fixtures.Install("pairc"));

    ASSERT_NO_FATAL_FAILURE(ToRenewalSummary("URL_REQ_RQD"));
    ASSERT_EQ(certs.size(), 1u);
    EXPECT_EQ(certs[0].m_private_ext, L"QR-77");
    EXPECT_EQ(request.m_flags & 0x10000081u, 0x10000081u);
    EXPECT_FALSE(workflow.RenewPairText().empty());

    savedFile = Root() / "files" / "pair.req";
    dialogs.ScriptAnswer(savedFile.wstring());
    gui.Click("btnSumRenSignSave");
    ASSERT_TRUE(gui.WaitPage(L"appendix.htm")) << Boxes();
    const std::string saved = Slurp(savedFile);
    ASSERT_EQ(saved.rfind("t-----BEGIN PKCS7-----\n", 0), 0u);
    const std::vector<std::string> parts = SplitSigned(saved.substr(1));
    ASSERT_EQ(parts.size(), 2u);

    const fs::path dir = fixtures.Dir();
    const std::wstring texts[] = {request.m_renew_request, workflow.RenewPairText()};
    const char* signers[] = {"pairq.pem", "pairc.pem"};
    for (int i = 0; i < 2; ++i) {
        std::ofstream(dir / "part.pem", std::ios::binary) << parts[i];
        ASSERT_EQ(RunIn(dir, "openssl cms -verify -inform PEM -in part.pem -CAfile ca.pem -purpose any -out part.xml "
                             "-signer part_signer.pem"),
                  0)
            << Slurp(dir / "cmd.out");
        EXPECT_EQ(Slurp(dir / "part_signer.pem"), Slurp(dir / signers[i])) << i;
        const std::wstring expected = BuildRenewalRequestXml(texts[i], request.m_revoke_passwd, request.m_ans_email,
                                                             request.m_card_number, 0, 0, request.m_zip);
        EXPECT_EQ(Slurp(dir / "part.xml"), win::WideToUtf8(expected)) << i;
    }
}

}  // namespace

namespace {

// Sign and send to a registration server that accepts and never answers:
// the send runs off the window's thread while the window keeps handling
// events and takes no input; the client's error is shown when it gives up.
TEST_F(RenewalGui, SignAndSendToASilentServerKeepsTheWindowAlive)
{
    ASSERT_TRUE(fixtures.ok) << Slurp(fixtures.Dir() / "cmd.out");
    ASSERT_TRUE(fixtures.Install("ee"));
    SilentServer silent;
    RaTransport transport;
    transport.caFile = JexTestKit::HttpsPki::Get().File("ca.pem");
    transport.connectTo = silent.ConnectTo(JexTestKit::kHttpsHost);
    // Shortened for the test; the program's own limits stay.
    transport.connectTimeoutMs = 3000;
    transport.totalTimeoutMs = 3000;
    RaClient::SetTransport(transport);

    ASSERT_NO_FATAL_FAILURE(ToRenewalSummary("URL_REQ_RQC"));

    int ticks = 0;
    bool disabled = false;
    wxTimer watch;
    watch.Bind(wxEVT_TIMER, [&](wxTimerEvent&) {
        if (!IsBusyRunning())
            return;
        ++ticks;
        disabled = disabled || !gui.Frame().IsEnabled();
    });
    watch.Start(20);
    gui.Click("btnSumRenSignSend");
    ASSERT_TRUE(gui.WaitFor([&] { return silent.Accepted() > 0; })) << Boxes();
    ASSERT_TRUE(gui.WaitPage(L"appendix.htm")) << Boxes();
    watch.Stop();

    EXPECT_EQ(silent.Accepted(), 1);
    EXPECT_GE(ticks, 10);
    EXPECT_TRUE(disabled);
    EXPECT_TRUE(gui.Frame().IsEnabled());
    EXPECT_FALSE(IsBusyRunning());
    EXPECT_EQ(request.m_req.m_sent, 1);
    EXPECT_EQ(request.m_req.m_done, 0);
    const std::wstring message = Text("REQ_SEND_RA_MSG");
    EXPECT_NE(message.find(L"Error in HTTPS connection."), std::wstring::npos) << Narrow(message);
    EXPECT_TRUE(boxes.Boxes().empty()) << Boxes();
}

}  // namespace

namespace {

// A stored renewal sent first (the send fails: nothing listens where it
// goes, but libcurl has started, as at the program's first send), then a
// renewal signed and saved in the same session: the saved CMS verifies, and
// so does the new PKCS#10 inside it.
TEST_F(RenewalGui, RenewalSignedAfterASendVerifies)
{
    ASSERT_TRUE(fixtures.ok) << Slurp(fixtures.Dir() / "cmd.out");
    ASSERT_TRUE(fixtures.Install("ee"));
    const fs::path dir = fixtures.Dir();

    // The send is refused at once.
    RefusedPort nobody;
    RaTransport transport;
    transport.connectTo = nobody.ConnectTo(JexTestKit::kHttpsHost);
    RaClient::SetTransport(transport);

    const fs::path stored = Root() / "files" / "stored.req";
    std::ofstream(stored, std::ios::binary) << "q-----BEGIN PKCS7-----\nMIIB\n-----END PKCS7-----\n";
    ASSERT_TRUE(gui.ShowPage(L"home.htm"));
    gui.Eval("jexGo('URL_LOAD_REQUEST'); 1");
    ASSERT_TRUE(gui.WaitPage(L"selrequest.htm"));
    dialogs.ScriptAnswer(stored.wstring());
    gui.Click("btnBrowse");
    ASSERT_TRUE(
        gui.WaitFor([&] { return gui.Eval("document.getElementById('certrenewreq').value") == stored.wstring(); }));
    gui.Click("btnContinue");
    ASSERT_TRUE(gui.WaitPage(L"sendcert_review.htm")) << Boxes();
    gui.Click("btnSend");
    ASSERT_TRUE(gui.WaitPage(L"appendix.htm")) << Boxes();
    ASSERT_TRUE(gui.WaitFor([&] { return Text("REQ_SEND_RA_MSG").find(L"12029") != std::wstring::npos; }))
        << Narrow(Text("REQ_SEND_RA_MSG"));

    ASSERT_NO_FATAL_FAILURE(ToRenewalSummary("URL_REQ_RQC"));
    savedFile = Root() / "files" / "after_send.req";
    dialogs.ScriptAnswer(savedFile.wstring());
    gui.Click("btnSumRenSignSave");
    ASSERT_TRUE(gui.WaitPage(L"appendix.htm")) << Boxes();
    const std::string saved = Slurp(savedFile);
    ASSERT_EQ(saved.rfind("q-----BEGIN PKCS7-----\n", 0), 0u);

    std::ofstream(dir / "after_send.pem", std::ios::binary) << saved.substr(1);
    ASSERT_EQ(RunIn(dir, "openssl cms -verify -inform PEM -in after_send.pem -CAfile ca.pem -purpose any "
                         "-out after_send.xml"),
              0)
        << Slurp(dir / "cmd.out");
    const std::string content = Slurp(dir / "after_send.xml");
    const std::string endMark = "REQUEST-----";
    const auto begin = content.find("-----BEGIN");
    const auto end = content.find(endMark, content.find("-----END"));
    ASSERT_NE(begin, std::string::npos) << content;
    ASSERT_NE(end, std::string::npos) << content;
    std::ofstream(dir / "after_send.csr", std::ios::binary)
        << content.substr(begin, end + endMark.size() - begin) << "\n";
    ASSERT_EQ(RunIn(dir, "openssl req -verify -noout -in after_send.csr"), 0) << Slurp(dir / "cmd.out");
    EXPECT_NE(Slurp(dir / "cmd.out").find("self-signature verify OK"), std::string::npos) << Slurp(dir / "cmd.out");
}

}  // namespace
