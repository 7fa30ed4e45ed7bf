// The new-request road of the whole program under a display, driven through
// the real view: the home page's link, the profile form, the data page, the
// summary's button, the key made by a provider of the platform layer, the
// PKCS#10 request signed by the PKI library, the enrolment block saved in
// windows-1250, the pending request handed to the maker's card key, and the
// delete-key question after a failure. Message boxes and the save dialog are
// answered by script; everything else is the program's own.
#include <gtest/gtest.h>

#include <pwd.h>
#include <spawn.h>
#include <sys/wait.h>

#include <chrono>
#include <ctime>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <random>
#include <set>
#include <sstream>

#include <openssl/objects.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <wx/app.h>
#include <wx/evtloop.h>
#include <wx/init.h>
#include <wx/timer.h>
#include <wx/webview.h>

#include "app/frame/MainFrame.h"
#include "app/main/tests/ProgramDriver.h"
#include "app/html/HtmlFrameView.h"
#include "app/html/JexUlventViewWindow.h"
#include "app/main/JexUlventApp.h"
#include "app/main/tests/EventPump.h"
#include "app/shell/Configuration.h"
#include "app/shell/MessageBoxService.h"
#include "app/shell/TConfig.h"
#include "app/shell/TextUtils.h"
#include "pki/src/GUI/DuzERA2_GUI.h"
#include "pki/src/GUI/PasswordDialog.h"
#include "pki/src/tests/PasswordDialogAnswer.h"
#include "platform/win_advapi32.h"
#include "platform/win_codepage.h"
#include "platform/win_crypt32.h"
#include "platform/win_keystore.h"
#include "platform/win_registry.h"
#include "platform/win_scard.h"
#include "platform/win_testhooks.h"

namespace fs = std::filesystem;

namespace {

using namespace programtest;

const wchar_t* const kSoftwareCsp = L"Microsoft Enhanced RSA and AES Cryptographic Provider";
const wchar_t* const kMakerCsp = L"SorvatCSP";

template <auto F>
struct Free {
    template <class T>
    void operator()(T* p) const
    {
        F(p);
    }
};
using ReqPtr = std::unique_ptr<X509_REQ, Free<X509_REQ_free>>;
using BioPtr = std::unique_ptr<BIO, Free<BIO_free>>;
void FreeExtensions(STACK_OF(X509_EXTENSION) * s)
{
    sk_X509_EXTENSION_pop_free(s, X509_EXTENSION_free);
}
using ExtsPtr = std::unique_ptr<STACK_OF(X509_EXTENSION), Free<FreeExtensions>>;
using KeyUsagePtr = std::unique_ptr<ASN1_BIT_STRING, Free<ASN1_BIT_STRING_free>>;
using EkuPtr = std::unique_ptr<EXTENDED_KEY_USAGE, Free<EXTENDED_KEY_USAGE_free>>;

// The exit code of a program started with its arguments (no shell).
int RunProgram(std::vector<std::string> args)
{
    std::vector<char*> argv;
    for (std::string& a : args)
        argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_t pid = 0;
    if (posix_spawnp(&pid, argv[0], nullptr, nullptr, argv.data(), environ) != 0)
        return -1;
    int status = 0;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// One PKCS#10 request of a saved block.
struct ParsedRequest {
    ReqPtr req;
    std::string pem;
};

class RequestRoad : public ProgramFixture {
protected:
    // Each test begins on the home page.
    void SetUp() override
    {
        ProgramFixture::SetUp();
        if (HasFatalFailure())
            return;
        GetConfiguration()->m_saveRequest = 1;
        frame->GetView()->Go2Res(L"home.htm", false);
        ASSERT_TRUE(WaitForPage(L"home.htm"));
    }

    // Home page link, profile form, data page, summary; the summary's button
    // then makes the request. Fails the test when a page is not reached.
    // `strongProtection` keeps the data page's default (ticked); else it is
    // unticked.
    void ToSummary(const std::string& link, const std::vector<std::string>& radios, const std::wstring& dataPage,
                   const std::vector<std::pair<std::wstring, std::wstring>>& fields, bool strongProtection = false)
    {
        ToDataPage(link, radios, dataPage);
        if (HasFatalFailure())
            return;
        for (const auto& [id, value] : fields)
            SetField(id, value);
        if (strongProtection)
            EXPECT_EQ(JsValue("String(document.getElementById('RA_KEY_STRONGPROT').checked)"), L"true");
        else
            Js("var p = document.getElementById('RA_KEY_STRONGPROT'); if (p) p.checked = false; 1");
        Js("DoContinue(); 1");
        ASSERT_TRUE(WaitForPage(L"summary.htm")) << Page() << Boxes() << LogTail();
    }
    // Home page link and profile form up to the data page.
    void ToDataPage(const std::string& link, const std::vector<std::string>& radios, const std::wstring& dataPage)
    {
        // New keys' containers are named from the clock by the second (at the
        // data check): a request begun within the second of the one before
        // would ask for a container that exists.
        const std::time_t before = std::time(nullptr);
        PumpUntil([before] { return std::time(nullptr) != before; });
        Js("document.querySelector('a[href=\"" + link + "\"]').click(); 1");
        if (!radios.empty()) {
            ASSERT_TRUE(PumpUntil([&] { return Page().rfind(L"selprofil", 0) == 0; })) << Page();
            std::string clicks;
            for (const std::string& r : radios)
                clicks += "document.getElementById('" + r + "').click(); ";
            Js(clicks + "doSubmit(); 1");
        }
        ASSERT_TRUE(WaitForPage(dataPage)) << Page() << Boxes() << LogTail();
    }
    void Create()
    {
        Js("document.getElementById('btnCreate').click(); 1");
    }

    // The PKCS#10 requests of a saved text, in order.
    static std::vector<ParsedRequest> Requests(const std::string& text)
    {
        std::vector<ParsedRequest> out;
        const std::string begin = "-----BEGIN CERTIFICATE REQUEST-----";
        const std::string end = "-----END CERTIFICATE REQUEST-----\n";
        for (auto p = text.find(begin); p != std::string::npos; p = text.find(begin, p + 1)) {
            const auto e = text.find(end, p);
            if (e == std::string::npos)
                break;
            ParsedRequest r;
            r.pem = text.substr(p, e + end.size() - p);
            BioPtr bio(BIO_new_mem_buf(r.pem.data(), static_cast<int>(r.pem.size())));
            r.req.reset(PEM_read_bio_X509_REQ(bio.get(), nullptr, nullptr, nullptr));
            out.push_back(std::move(r));
        }
        return out;
    }
    // openssl req -verify on the request.
    int OpensslVerify(const ParsedRequest& r)
    {
        const fs::path file = dir / ("verify" + std::to_string(++m_verifies) + ".pem");
        std::ofstream(file, std::ios::binary) << r.pem;
        return RunProgram({"openssl", "req", "-verify", "-noout", "-in", file.string()});
    }
    // "oid=tag" of each subject entry, in order.
    static std::vector<std::string> SubjectTags(X509_REQ* req)
    {
        std::vector<std::string> out;
        X509_NAME* name = X509_REQ_get_subject_name(req);
        for (int i = 0; i < X509_NAME_entry_count(name); ++i) {
            X509_NAME_ENTRY* e = X509_NAME_get_entry(name, i);
            char oid[80];
            OBJ_obj2txt(oid, sizeof oid, X509_NAME_ENTRY_get_object(e), 1);
            out.push_back(std::string(oid) + "=" + std::to_string(ASN1_STRING_type(X509_NAME_ENTRY_get_data(e))));
        }
        return out;
    }
    static std::string SubjectValue(X509_REQ* req, int nid)
    {
        X509_NAME* name = X509_REQ_get_subject_name(req);
        const int i = X509_NAME_get_index_by_NID(name, nid, -1);
        if (i < 0)
            return {};
        const ASN1_STRING* s = X509_NAME_ENTRY_get_data(X509_NAME_get_entry(name, i));
        return std::string(reinterpret_cast<const char*>(ASN1_STRING_get0_data(s)), ASN1_STRING_length(s));
    }
    // keyUsage first byte and criticality; -1 when absent.
    static int KeyUsage(X509_REQ* req, bool& critical)
    {
        ExtsPtr exts(X509_REQ_get_extensions(req));
        if (!exts)
            return -1;
        for (int i = 0; i < sk_X509_EXTENSION_num(exts.get()); ++i) {
            X509_EXTENSION* ext = sk_X509_EXTENSION_value(exts.get(), i);
            if (OBJ_obj2nid(X509_EXTENSION_get_object(ext)) != NID_key_usage)
                continue;
            critical = X509_EXTENSION_get_critical(ext) != 0;
            KeyUsagePtr bits(static_cast<ASN1_BIT_STRING*>(X509V3_EXT_d2i(ext)));
            return bits && bits->length > 0 ? bits->data[0] : 0;
        }
        return -1;
    }
    static std::vector<std::string> ExtendedKeyUsages(X509_REQ* req)
    {
        std::vector<std::string> out;
        ExtsPtr exts(X509_REQ_get_extensions(req));
        for (int i = 0; exts && i < sk_X509_EXTENSION_num(exts.get()); ++i) {
            X509_EXTENSION* ext = sk_X509_EXTENSION_value(exts.get(), i);
            if (OBJ_obj2nid(X509_EXTENSION_get_object(ext)) != NID_ext_key_usage)
                continue;
            EkuPtr eku(static_cast<EXTENDED_KEY_USAGE*>(X509V3_EXT_d2i(ext)));
            for (int j = 0; eku && j < sk_ASN1_OBJECT_num(eku.get()); ++j) {
                char oid[80];
                OBJ_obj2txt(oid, sizeof oid, sk_ASN1_OBJECT_value(eku.get(), j), 1);
                out.push_back(oid);
            }
        }
        return out;
    }
    static std::vector<std::string> AttributeOids(X509_REQ* req)
    {
        std::vector<std::string> out;
        for (int i = 0; i < X509_REQ_get_attr_count(req); ++i) {
            char oid[80];
            OBJ_obj2txt(oid, sizeof oid, X509_ATTRIBUTE_get0_object(X509_REQ_get_attr(req, i)), 1);
            out.push_back(oid);
        }
        return out;
    }
    // The enrolment block's lines other than the PEM's.
    static std::vector<std::string> BlockLines(const std::string& text)
    {
        std::vector<std::string> out;
        std::istringstream in(text);
        std::string line;
        bool pem = false;
        while (std::getline(in, line)) {
            if (line.rfind("-----BEGIN", 0) == 0)
                pem = true;
            if (!pem)
                out.push_back(line);
            if (line.rfind("-----END", 0) == 0)
                pem = false;
        }
        return out;
    }

    // The library's password dialogs are answered with `password` (typed
    // twice for a new key); each dialog is recorded: true for a new key,
    // false for a use.
    void AnswerPasswordDialogs(const std::string& password) { AnswerPasswordDialogsInTurn({password}); }
    // The same with one password per dialog, in order; the last one answers
    // every later dialog. Whether a dialog said that the password before was
    // wrong is recorded too.
    void AnswerPasswordDialogsInTurn(std::vector<std::string> passwords)
    {
        DuzERA2Lib::DuzERA2_GUI::SetDialogHook([this, passwords](DuzERA2Lib::wxModalWindow& window) {
            auto* dialog = dynamic_cast<DuzERA2Lib::PasswordDialog*>(&window);
            ASSERT_NE(dialog, nullptr);
            const std::size_t index = std::min(passwordDialogs.size(), passwords.size() - 1);
            passwordDialogs.push_back(dialog->IsNewKey());
            passwordDialogsSaidWrong.push_back(dialog->GetWrongNotice() != nullptr);
            passwordDialogsOnMain = passwordDialogsOnMain && wxIsMainThread();
            PkiTest::TypePasswordAndOk(dialog, passwords[index]);
        });
    }
    void TearDown() override { DuzERA2Lib::DuzERA2_GUI::SetDialogHook(nullptr); }
    // A signature with the signature key of the software CSP's container.
    static bool SignWithKey(const std::wstring& container)
    {
        win::HCRYPTPROV prov = 0;
        if (!win::CryptAcquireContextW(&prov, container.c_str(), kSoftwareCsp, win::PROV_RSA_AES, 0))
            return false;
        win::HCRYPTHASH hash = 0;
        const unsigned char data[] = "document";
        bool ok = win::CryptCreateHash(prov, win::CALG_SHA_256, 0, 0, &hash) &&
                  win::CryptHashData(hash, data, sizeof data, 0);
        std::vector<unsigned char> signature(1024);
        win::DWORD size = static_cast<win::DWORD>(signature.size());
        ok = ok && win::CryptSignHashW(hash, win::AT_SIGNATURE, nullptr, 0, signature.data(), &size);
        if (hash)
            win::CryptDestroyHash(hash);
        win::CryptReleaseContext(prov, 0);
        return ok;
    }

    std::vector<bool> passwordDialogs;
    std::vector<bool> passwordDialogsSaidWrong;
    bool passwordDialogsOnMain = true;
    FileDialogRecorder dialogs;
    ScopedFileDialogs scopedDialogs{&dialogs};
    int m_verifies = 0;
};

// Strong protection stays ticked (the page's default): the new key's
// password is set in the library's dialog, and the key asks for it again.
TEST_F(RequestRoad, QualifiedRequestWithASoftwareKey)
{
    GetConfiguration()->SetParam(L"csp", kSoftwareCsp);
    ToSummary("URL_REQ_QC", {"FOS1", "CARD0", "ODB0"}, L"data_qc.htm",
              {{L"RA_NAME", L"Ji\u0159\u00ED"},
               {L"RA_SURNAME", L"\u0160\u0165astn\u00FD"},
               {L"RA_RC", L"7001011237"},
               {L"RA_ANS_EMAIL", L"jiri@example.com"},
               {L"RA_REVOKE_PASSWD", L"heslo123"}},
              true);
    const fs::path file = dir / "qualified.req";
    dialogs.ScriptAnswer(file.wstring());
    AnswerPasswordDialogs("kl\xC3\xAD\xC4\x8D 42");
    Create();
    ASSERT_TRUE(WaitForPage(L"appendix.htm")) << Page() << Boxes() << LogTail();
    EXPECT_TRUE(boxes.Boxes().empty()) << Boxes();
    EXPECT_EQ(frame->Request().m_key_strongprot != 0, true);
    // The new key's password, typed twice; then the request's signature is a
    // use of the key and asks for it once.
    EXPECT_EQ(passwordDialogs, (std::vector<bool>{true, false}));
    EXPECT_TRUE(passwordDialogsOnMain);

    // The key is kept protected: another use asks for its password.
    const std::wstring container = frame->Request().m_req.m_container;
    win::keys::KeyMeta meta;
    ASSERT_TRUE(win::keys::ContainerStore("capi").LoadMeta(container, win::AT_SIGNATURE, meta));
    EXPECT_NE(meta.protection, win::keys::KEY_PROTECTION_NONE);
    passwordDialogs.clear();
    EXPECT_TRUE(SignWithKey(container));
    EXPECT_EQ(passwordDialogs, std::vector<bool>{false});
    EXPECT_EQ(LogText().find("kl\xC3\xAD\xC4\x8D 42"), std::string::npos);

    const std::string bytes = ReadBytes(file);
    // Byte-exact: the request's own text in windows-1250, nothing else.
    EXPECT_EQ(bytes, WideToAnsi(frame->Request().m_req.m_text.c_str(), frame->Request().m_req.m_text.size(), 1250));
    const std::vector<std::string> expected = {
        "EnrollType=JexEnroll",
        "",
        "Platnost=365",
        "ChallengePassword=heslo123",
        "Email=jiri@example.com",
    };
    const std::vector<std::string> lines = BlockLines(bytes);
    ASSERT_GE(lines.size(), expected.size()) << bytes;
    EXPECT_EQ(std::vector<std::string>(lines.begin(), lines.begin() + 5), expected) << bytes;
    EXPECT_NE(bytes.find("\nOP_jmeno=Ji\xF8\xED\n"), std::string::npos) << bytes;
    EXPECT_NE(bytes.find("\nOP_prijmeni=\x8A\x9D" "astn\xFD\n"), std::string::npos) << bytes;
    EXPECT_NE(bytes.find("\nOP_RDC=7001011237\n"), std::string::npos) << bytes;
    EXPECT_NE(bytes.find("\nCSP=Microsoft Enhanced RSA and AES Cryptographic Provider\n"), std::string::npos) << bytes;

    auto requests = Requests(bytes);
    ASSERT_EQ(requests.size(), 1u);
    X509_REQ* req = requests[0].req.get();
    ASSERT_NE(req, nullptr);
    EXPECT_EQ(OpensslVerify(requests[0]), 0);
    const std::vector<std::string> tags = SubjectTags(req);
    // The country PrintableString, the common name UTF8String (the other
    // attributes are off without a configuration that switches them on).
    const std::vector<std::string> wantTags = {"2.5.4.3=12", "2.5.4.6=19"};
    EXPECT_EQ(tags, wantTags);
    EXPECT_EQ(SubjectValue(req, NID_commonName), "Ji\xC5\x99\xC3\xAD \xC5\xA0\xC5\xA5" "astn\xC3\xBD");
    bool critical = false;
    EXPECT_EQ(KeyUsage(req, critical), 0x40 | (frame->Request().GetKeyUsageMask() & 1 ? 0x80 : 0));
    EXPECT_TRUE(critical);

    // The log never saw the password.
    EXPECT_EQ(LogText().find("heslo123"), std::string::npos);
}

// A wrong password for the new key's first use (the request's signature)
// is asked for again; the right one makes the request. Three wrong ones
// fail the request with its error and the question about the new key.
TEST_F(RequestRoad, WrongKeyPasswordIsAskedAgainDuringTheRequest)
{
    GetConfiguration()->SetParam(L"csp", kSoftwareCsp);
    const std::vector<std::pair<std::wstring, std::wstring>> fields = {
        {L"RA_NAME", L"Jan"}, {L"RA_SURNAME", L"Nov\u00E1k"}, {L"RA_REVOKE_PASSWD", L"heslo123"}};
    ToSummary("URL_REQ_QC", {"FOS1", "CARD0", "ODB0"}, L"data_qc.htm", fields, true);
    const fs::path file = dir / "retried.req";
    dialogs.ScriptAnswer(file.wstring());
    AnswerPasswordDialogsInTurn({"spr\xC3\xA1vn\xC3\xA9", "chybn\xC3\xA9", "spr\xC3\xA1vn\xC3\xA9"});
    Create();
    ASSERT_TRUE(WaitForPage(L"appendix.htm")) << Page() << Boxes() << LogTail();
    EXPECT_TRUE(boxes.Boxes().empty()) << Boxes();
    EXPECT_EQ(passwordDialogs, (std::vector<bool>{true, false, false}));
    EXPECT_EQ(passwordDialogsSaidWrong, (std::vector<bool>{false, false, true}));
    auto requests = Requests(ReadBytes(file));
    ASSERT_EQ(requests.size(), 1u);
    ASSERT_NE(requests[0].req, nullptr);
    EXPECT_EQ(OpensslVerify(requests[0]), 0);

    // Three wrong passwords: the request fails as before and the new key
    // is offered for deletion (kept here).
    frame->GetView()->Go2Res(L"home.htm", false);
    ASSERT_TRUE(WaitForPage(L"home.htm"));
    ToSummary("URL_REQ_QC", {"FOS1", "CARD0", "ODB0"}, L"data_qc.htm", fields, true);
    passwordDialogs.clear();
    passwordDialogsSaidWrong.clear();
    AnswerPasswordDialogsInTurn({"spr\xC3\xA1vn\xC3\xA9", "chybn\xC3\xA9"});
    boxes.ScriptAnswer(IDOK);
    boxes.ScriptAnswer(IDNO);
    Create();
    ASSERT_TRUE(PumpUntil([&] { return boxes.Boxes().size() >= 2; })) << Boxes() << LogTail();
    EXPECT_EQ(passwordDialogs, (std::vector<bool>{true, false, false, false}));
    EXPECT_EQ(passwordDialogsSaidWrong, (std::vector<bool>{false, false, true, true}));
    EXPECT_EQ(boxes.Boxes()[0].text.rfind(L"Error in generating your certificate request.", 0), 0u) << Boxes();
    EXPECT_EQ(boxes.Boxes()[1].text.rfind(L"Error in generating your certificate request. Do you wish to delete", 0),
              0u)
        << Boxes();
    EXPECT_EQ(Page(), L"summary.htm");
    EXPECT_TRUE(frame->Request().m_req.m_text.empty());
    EXPECT_EQ(LogText().find("chybn\xC3\xA9"), std::string::npos);
    EXPECT_EQ(LogText().find("spr\xC3\xA1vn\xC3\xA9"), std::string::npos);
}

TEST_F(RequestRoad, CommercialRequestWithASoftwareKey)
{
    GetConfiguration()->SetParam(L"csp", kSoftwareCsp);
    ToSummary("URL_REQ_SC", {"SC0", "FOS1", "CARD0", "ODB0"}, L"data_sc.htm",
              {{L"RA_NAME", L"Jan"},
               {L"RA_SURNAME", L"Nov\u00E1k"},
               {L"RA_ANS_EMAIL", L"jan@example.com"},
               {L"RA_REVOKE_PASSWD", L"heslo456"}});
    const fs::path file = dir / "commercial.req";
    dialogs.ScriptAnswer(file.wstring());
    Create();
    ASSERT_TRUE(WaitForPage(L"appendix.htm")) << Page() << Boxes();
    const std::string bytes = ReadBytes(file);
    EXPECT_EQ(bytes, WideToAnsi(frame->Request().m_req.m_text.c_str(), frame->Request().m_req.m_text.size(), 1250));
    EXPECT_NE(bytes.find("\nChallengePassword=heslo456\n"), std::string::npos) << bytes;
    EXPECT_NE(bytes.find("\nOP_prijmeni=Nov\xE1k\n"), std::string::npos) << bytes;
    auto requests = Requests(bytes);
    ASSERT_EQ(requests.size(), 1u);
    ASSERT_NE(requests[0].req, nullptr);
    EXPECT_EQ(OpensslVerify(requests[0]), 0);
    const std::vector<std::string> tags = SubjectTags(requests[0].req.get());
    EXPECT_NE(std::find(tags.begin(), tags.end(), "2.5.4.6=19"), tags.end());
    EXPECT_EQ(SubjectValue(requests[0].req.get(), NID_commonName), "Jan Nov\xC3\xA1k");
    bool critical = false;
    EXPECT_GT(KeyUsage(requests[0].req.get(), critical), 0);
    EXPECT_TRUE(critical);
    // The commercial request's extended key usages as the request model gives them.
    std::vector<TRDNAttr> ekus;
    frame->Request().GetExtendedKeyUsageOids(ekus);
    std::vector<std::string> want;
    for (const TRDNAttr& e : ekus)
        want.push_back(win::WideToUtf8(e.m_oid));
    EXPECT_EQ(ExtendedKeyUsages(requests[0].req.get()), want);
}

TEST_F(RequestRoad, QuorelPairMakesTwoRequestsInOneFile)
{
    // The configuration allows the software CSP for the Quorel product.
    GetConfiguration()->m_cspManager.SetCspEntry(kSoftwareCsp, CSPF_OTHER | CSPF_OPER | CSPF_QUOREL | CSPF_NOT_CARD | CSPF_DEFAULT, 1, 0);
    GetConfiguration()->SetParam(L"csp", kSoftwareCsp);
    ToSummary("URL_REQ_QD", {"FOS1", "CARD0", "ODB0"}, L"data_qc.htm",
              {{L"RA_NAME", L"Jan"}, {L"RA_SURNAME", L"Nov\u00E1k"}, {L"RA_REVOKE_PASSWD", L"heslo789"}});
    const fs::path file = dir / "pair.req";
    dialogs.ScriptAnswer(file.wstring());
    Create();
    ASSERT_TRUE(WaitForPage(L"appendix.htm")) << Page() << Boxes();
    EXPECT_EQ(dialogs.SaveRequests().size(), 1u);
    const std::string bytes = ReadBytes(file);
    auto requests = Requests(bytes);
    ASSERT_EQ(requests.size(), 2u) << bytes;
    std::size_t blocks = 0;
    for (auto p = bytes.find("EnrollType=JexEnroll"); p != std::string::npos; p = bytes.find("EnrollType=JexEnroll", p + 1))
        ++blocks;
    EXPECT_EQ(blocks, 2u);
    EXPECT_NE(bytes.find("\nQUOREL="), std::string::npos) << bytes;
    for (auto& r : requests) {
        ASSERT_NE(r.req, nullptr);
        EXPECT_EQ(OpensslVerify(r), 0);
    }
    // Two keys: the requests carry different public keys.
    EXPECT_NE(X509_REQ_get0_pubkey(requests[0].req.get()), nullptr);
    EXPECT_NE(EVP_PKEY_eq(X509_REQ_get0_pubkey(requests[0].req.get()), X509_REQ_get0_pubkey(requests[1].req.get())),
              1);
    // The companion's key is the key-exchange key: keyEncipherment.
    bool critical = false;
    EXPECT_NE(KeyUsage(requests[1].req.get(), critical) & 0x20, 0);
}

// The birth number typed into the real field as the user's keyboard or a
// paste puts it there (an edit of the field, which a field's length limit
// cuts): the usual "YYMMDD/XXXX" form stays whole and reaches the request;
// a longer value stays whole too and is refused by the data check.
TEST_F(RequestRoad, BirthNumberIsTypedWholeIntoTheField)
{
    GetConfiguration()->SetParam(L"csp", kSoftwareCsp);
    ToDataPage("URL_REQ_QC", {"FOS1", "CARD0", "ODB0"}, L"data_qc.htm");
    ASSERT_FALSE(HasFatalFailure());
    SetField(L"RA_NAME", L"Jan");
    SetField(L"RA_SURNAME", L"Nov\u00E1k");
    SetField(L"RA_REVOKE_PASSWD", L"heslo123");
    const auto type = [this](const std::wstring& text) {
        Js("var e = document.getElementById('RA_RC'); e.value = ''; e.focus(); "
           "document.execCommand('insertText', false, " +
           Quote(text) + "); 1");
        return JsValue("document.getElementById('RA_RC').value");
    };
    EXPECT_EQ(type(L"700101/1237"), L"700101/1237");

    EXPECT_EQ(type(L"700101/12375"), L"700101/12375");
    boxes.ScriptAnswer(IDNO);
    Js("DoContinue(); 1");
    ASSERT_TRUE(PumpUntil([&] { return !boxes.Boxes().empty(); })) << Page();
    EXPECT_EQ(
        boxes.Boxes()[0].text,
        L"Erroneously entered item 'Birth registration number' - birth registration number or the date of birth is "
        L"expected.\nNevertheless, do you wish to continue?");
    EXPECT_EQ(Page(), L"data_qc.htm");

    EXPECT_EQ(type(L"700101/1237"), L"700101/1237");
    Js("var p = document.getElementById('RA_KEY_STRONGPROT'); if (p) p.checked = false; 1");
    Js("DoContinue(); 1");
    ASSERT_TRUE(WaitForPage(L"summary.htm")) << Page() << Boxes();
    EXPECT_EQ(boxes.Boxes().size(), 1u) << Boxes();
    EXPECT_EQ(frame->Request().m_birth_number, L"700101/1237");
}

// Three Quorel pairs one after another in the software key store: each key
// goes into a container of its own named from the clock ("QuorelQD ..." for
// the qualified key, "QuorelSD ..." for the commercial one), so the second
// and third pairs find no container taken.
TEST_F(RequestRoad, ThreeQuorelPairsInOneKeyStore)
{
    GetConfiguration()->m_cspManager.SetCspEntry(
        kSoftwareCsp, CSPF_OTHER | CSPF_OPER | CSPF_QUOREL | CSPF_NOT_CARD | CSPF_DEFAULT, 1, 0);
    GetConfiguration()->SetParam(L"csp", kSoftwareCsp);
    win::keys::ContainerStore store("capi");
    std::set<std::wstring> containers;
    for (int pair = 1; pair <= 3; ++pair) {
        SCOPED_TRACE(pair);
        frame->GetView()->Go2Res(L"home.htm", false);
        ASSERT_TRUE(WaitForPage(L"home.htm"));
        ToSummary("URL_REQ_QD", {"FOS1", "CARD0", "ODB0"}, L"data_qc.htm",
                  {{L"RA_NAME", L"Jan"}, {L"RA_SURNAME", L"Nov\u00E1k"}, {L"RA_REVOKE_PASSWD", L"heslo789"}});
        const fs::path file = dir / ("pair" + std::to_string(pair) + ".req");
        dialogs.ScriptAnswer(file.wstring());
        Create();
        ASSERT_TRUE(WaitForPage(L"appendix.htm")) << Page() << Boxes() << LogTail();
        EXPECT_TRUE(boxes.Boxes().empty()) << Boxes();
        auto requests = Requests(ReadBytes(file));
        ASSERT_EQ(requests.size(), 2u);

        const std::wstring first = frame->Request().m_key_name;
        const std::wstring second = frame->Request().m_keyenc_name;
        EXPECT_EQ(first.rfind(L"QuorelQD ", 0), 0u) << first;
        EXPECT_EQ(second.rfind(L"QuorelSD ", 0), 0u) << second;
        EXPECT_EQ(frame->Request().m_req.m_container, first);
        EXPECT_TRUE(containers.insert(first).second) << first;
        EXPECT_TRUE(containers.insert(second).second) << second;
        // The qualified key signs in the first container, the companion's
        // key is the key-exchange key of the second; each request carries
        // the public key of its container's key.
        const struct {
            const std::wstring& container;
            win::DWORD spec;
            const ParsedRequest& request;
        } keys[] = {{first, win::AT_SIGNATURE, requests[0]}, {second, win::AT_KEYEXCHANGE, requests[1]}};
        for (const auto& k : keys) {
            X509_REQ* req = k.request.req.get();
            ASSERT_NE(req, nullptr);
            EXPECT_EQ(OpensslVerify(k.request), 0);
            EXPECT_EQ(store.KeySpecs(k.container), std::vector<win::DWORD>{k.spec}) << k.container;
            win::keys::KeyMeta meta;
            ASSERT_TRUE(store.LoadMeta(k.container, k.spec, meta)) << k.container;
            unsigned char* der = nullptr;
            const int length = i2d_PUBKEY(X509_REQ_get0_pubkey(req), &der);
            ASSERT_GT(length, 0);
            EXPECT_EQ(std::vector<unsigned char>(der, der + length), meta.publicKey) << k.container;
            OPENSSL_free(der);
        }
    }
    // Nothing went into the provider's default container (the user's name).
    const passwd* user = getpwuid(geteuid());
    ASSERT_NE(user, nullptr);
    EXPECT_FALSE(store.Exists(win::Utf8ToWide(user->pw_name)));
    for (const std::wstring& name : containers)
        EXPECT_TRUE(store.Exists(name)) << name;
}

// The maker's card in a virtual reader: a key with its origin proof, made
// beforehand, and the card's number of a qualified card.
class MakerCardRoad : public RequestRoad {
protected:
    void SetUp() override
    {
        RequestRoad::SetUp();
        if (HasFatalFailure())
            return;
        GetConfiguration()->SetParam(L"csp", kMakerCsp);
        if (s_cardReady)
            return;
        s_cardReady = true;
        const std::vector<unsigned char> atr = {0x3B, 0x8F, 0x80, 0x01, 0x80, 0x31, 0x80, 0x65, 0xB0, 0x85,
                                                0x03, 0x00, 0xEF, 0x12, 0x0F, 0xFF, 0x82, 0x90, 0x00, 0x73};
        ASSERT_EQ(0, win::SCardIntroduceCardTypeW(0, L"Jex Starcos 3.7", nullptr, nullptr, 0, atr.data(), nullptr,
                                                  static_cast<win::DWORD>(atr.size())));
        ASSERT_EQ(0, win::SCardSetCardTypeProviderNameW(0, L"Jex Starcos 3.7", win::SCARD_PROVIDER_CSP, kMakerCsp));
        ASSERT_EQ(0, win::JexAddVirtualReader(L"Maker Reader"));
        ASSERT_EQ(0, win::JexInsertVirtualCard(L"Maker Reader", atr));
        auto settings = *win::testhooks::FindProvider(kMakerCsp);
        settings.cardNumber = L"92030501234";
        win::testhooks::SetProvider(settings);
    }
    static inline bool s_cardReady = false;
    // A signature key on the card with the origin proof the card writes.
    void MakeCardKey(const std::wstring& container)
    {
        win::HCRYPTPROV prov = 0;
        ASSERT_TRUE(win::CryptAcquireContextW(&prov, (L"\\\\.\\Maker Reader\\" + container).c_str(), kMakerCsp,
                                              win::PROV_RSA_FULL, win::CRYPT_NEWKEYSET));
        win::HCRYPTKEY key = 0;
        ASSERT_TRUE(win::CryptGenKey(prov, win::AT_SIGNATURE, 2048u << 16, &key));
        std::vector<unsigned char> proof(58, 0x5A);
        proof[0] = 0x2A;
        proof[1] = 0x01;
        ASSERT_TRUE(win::CryptSetKeyParam(key, win::KP_PROOF, proof.data(), 58));
        win::CryptDestroyKey(key);
        win::CryptReleaseContext(prov, 0);
    }
    // The pending request the card keeps with the key; empty when none.
    std::string PendingRequest(const std::wstring& container)
    {
        win::HCRYPTPROV prov = 0;
        if (!win::CryptAcquireContextW(&prov, (L"\\\\.\\Maker Reader\\" + container).c_str(), kMakerCsp,
                                       win::PROV_RSA_FULL, 0))
            return {};
        win::HCRYPTKEY key = 0;
        std::string text;
        if (win::CryptGetUserKey(prov, win::AT_SIGNATURE, &key)) {
            win::DWORD len = 0;
            if (win::CryptGetKeyParam(key, win::KP_REQUEST, nullptr, &len, 0)) {
                std::vector<unsigned char> blob(len);
                if (win::CryptGetKeyParam(key, win::KP_REQUEST, blob.data(), &len, 0) && len >= 5)
                    text.assign(blob.begin() + 5, blob.begin() + len);
            }
            win::CryptDestroyKey(key);
        }
        win::CryptReleaseContext(prov, 0);
        return text;
    }
};

TEST_F(MakerCardRoad, PendingRequestIsImportedIntoTheCardKey)
{
    MakeCardKey(L"card-key");
    GetConfiguration()->SetParam(L"key", L"card-key");
    struct ForgetKey {
        ~ForgetKey() { GetConfiguration()->m_params.erase(L"key"); }
    } forget;
    GetConfiguration()->m_saveRequest = 3;
    ToSummary("URL_REQ_QC", {"FOS1", "CARD1", "ODB0"}, L"data_qc.htm",
              {{L"RA_NAME", L"Jan"}, {L"RA_SURNAME", L"Nov\u00E1k"}, {L"RA_REVOKE_PASSWD", L"heslo123"}});
    const fs::path file = dir / "card.req";
    dialogs.ScriptAnswer(file.wstring());
    Create();
    ASSERT_TRUE(WaitForPage(L"appendix.htm")) << Page() << Boxes();
    const TCertRequest& request = frame->Request();
    EXPECT_EQ(request.m_req.m_stored, 1);
    EXPECT_EQ(request.m_req.m_imported, 1);
    EXPECT_EQ(request.m_card_number, L"92030501234");
    // The card keeps the saved text as the key's pending request.
    const std::string bytes = ReadBytes(file);
    EXPECT_EQ(PendingRequest(L"card-key"), bytes);
    auto requests = Requests(bytes);
    ASSERT_EQ(requests.size(), 1u);
    ASSERT_NE(requests[0].req, nullptr);
    EXPECT_EQ(OpensslVerify(requests[0]), 0);
    // The card's proof of the key's origin went in as the smart-card-info attribute.
    const std::vector<std::string> attributes = AttributeOids(requests[0].req.get());
    EXPECT_NE(std::find(attributes.begin(), attributes.end(), "1.3.6.1.4.1.51871.4.1"), attributes.end());
    EXPECT_NE(bytes.find("\nCISLOKARTY=92030501234\n"), std::string::npos) << bytes;
}

TEST_F(RequestRoad, FailureAfterKeyGenerationAsksToDeleteTheKey)
{
    GetConfiguration()->SetParam(L"csp", kSoftwareCsp);
    ToSummary("URL_REQ_QC", {"FOS1", "CARD0", "ODB0"}, L"data_qc.htm",
              {{L"RA_NAME", L"Jan"}, {L"RA_SURNAME", L"Nov\u00E1k"}, {L"RA_REVOKE_PASSWD", L"heslo123"}});
    // The user's "REQUEST" store cannot be written: the request fails after
    // its key was made.
    const fs::path store = s_dir / "root" / "certstores" / "REQUEST";
    fs::remove_all(store);
    fs::create_directories(store.parent_path());
    std::ofstream(store) << "not a store";
    struct RestoreStore {
        fs::path path;
        ~RestoreStore() { fs::remove(path); }
    } restore{store};
    boxes.ScriptAnswer(IDOK);
    boxes.ScriptAnswer(IDYES);
    Create();
    ASSERT_TRUE(PumpUntil([&] { return boxes.Boxes().size() >= 2; })) << Boxes();
    EXPECT_EQ(boxes.Boxes()[0].text.rfind(L"Error in generating your certificate request.", 0), 0u) << Boxes();
    const std::wstring& question = boxes.Boxes()[1].text;
    const std::wstring head = L"Error in generating your certificate request. Do you wish to delete generated keys?\n"
                              L"Provider Microsoft Enhanced RSA and AES Cryptographic Provider\nKey container ";
    ASSERT_EQ(question.rfind(head, 0), 0u) << question;
    const std::wstring container = question.substr(head.size());
    EXPECT_FALSE(container.empty());
    EXPECT_EQ(Page(), L"summary.htm");
    EXPECT_TRUE(frame->Request().m_req.m_text.empty());
    EXPECT_TRUE(dialogs.SaveRequests().empty());
    // Yes deleted the key.
    win::HCRYPTPROV prov = 0;
    EXPECT_FALSE(win::CryptAcquireContextW(&prov, container.c_str(), kSoftwareCsp, win::PROV_RSA_AES, 0));
}

}  // namespace
