// The password dialog of strongly protected software keys, in a real window
// (label "gui", run under Xvfb), driven through the CryptoAPI layer: a new
// user-protected key asks for a password twice, every private use of it asks
// once, on the main thread also when a worker thread uses the key.
#include <atomic>
#include <cstdlib>
#include <fstream>
#include <set>
#include <sstream>
#include <thread>

#include <openssl/pem.h>

#include <wx/app.h>
#include <wx/stattext.h>

#include "pki/src/GUI/DuzERA2_GUI.h"
#include "pki/src/GUI/PasswordDialog.h"
#include "pki/src/GUI/Translator.h"
#include "pki/src/framework/GlobalOpts.h"
#include "pki/src/framework/Logger.h"
#include "pki/src/tests/GuiSuiteTest.h"
#include "pki/src/tests/LoggingTest.h"
#include "platform/win_advapi32.h"
#include "platform/win_crypt32.h"
#include "platform/win_codepage.h"
#include "platform/win_error.h"
#include "platform/win_keystore.h"

using namespace DuzERA2Lib;

namespace {

const wchar_t kSoftwareCsp[] = L"Microsoft Enhanced RSA and AES Cryptographic Provider";

void Click(wxWindow& dialog, int id)
{
    wxCommandEvent event(wxEVT_BUTTON, id);
    event.SetEventObject(&dialog);
    dialog.GetEventHandler()->ProcessEvent(event);
}

wxString Text(const char* key)
{
    return wxString(GlobalOpts::Instance().texts.GetVal4LangKeyW(key));
}

// How the scripted user answers one dialog.
struct Answer {
    bool cancel = false;
    std::string password;  // UTF-8, typed twice for a new key
    bool mismatchFirst = false;  // new key: a different confirmation first
};

Answer Cancel()
{
    return Answer{true, std::string(), false};
}

Answer Type(const std::string& password, bool mismatchFirst = false)
{
    return Answer{false, password, mismatchFirst};
}

// What the test saw of one dialog.
struct Seen {
    bool newKey = false;
    bool onMainThread = false;
    wxString title;
    bool namesContainer = false;
    bool okEnabledAtStart = true;
    wxString hintAtStart;
    bool okEnabledOnMismatch = true;
    wxString hintOnMismatch;
    bool stayedOpenOnMismatch = false;
    // The notice that the password before was wrong; empty when none.
    wxString wrongNotice;
};

class GuiPasswordDialogTest : public PkiTest::GuiSuiteTest {
protected:
    void SetUp() override
    {
        GuiSuiteTest::SetUp();
        if (IsSkipped() || HasFatalFailure())
            return;
        ASSERT_TRUE(win::keys::HasPassphraseCallback());
        container = L"protected-" + std::to_wstring(::testing::UnitTest::GetInstance()->random_seed()) + L"-" +
                    win::Utf8ToWide(::testing::UnitTest::GetInstance()->current_test_info()->name());
    }
    void TearDown() override
    {
        GlobalOpts::Instance().silent = false;
        DuzERA2_GUI::SetDialogHook(nullptr);
        GuiSuiteTest::TearDown();
    }

    // The next dialogs are answered in order; every dialog is recorded.
    void Script(std::vector<Answer> answers)
    {
        script = std::move(answers);
        next = 0;
        DuzERA2_GUI::SetDialogHook([this](wxModalWindow& window) {
            auto* dialog = dynamic_cast<PasswordDialog*>(&window);
            ASSERT_NE(nullptr, dialog);
            Seen s;
            s.newKey = dialog->IsNewKey();
            s.onMainThread = wxIsMainThread();
            s.title = dialog->GetTitle();
            if (dialog->GetWrongNotice())
                s.wrongNotice = dialog->GetWrongNotice()->GetLabel();
            for (wxWindow* child : dialog->GetChildren())
                if (auto* label = dynamic_cast<wxStaticText*>(child))
                    s.namesContainer = s.namesContainer || label->GetLabel().Contains(wxString(container));
            seen.push_back(s);
            const std::size_t index = seen.size() - 1;
            const Answer answer = next < script.size() ? script[next++] : Cancel();
            dialog->CallAfter([this, dialog, answer, index] { Fill(*dialog, answer, seen[index]); });
        });
    }
    static void Fill(PasswordDialog& dialog, const Answer& answer, Seen& s)
    {
        s.okEnabledAtStart = dialog.GetOkButton()->IsEnabled();
        s.hintAtStart = dialog.GetHint()->GetLabel();
        if (answer.cancel) {
            Click(dialog, PasswordDialog::IdCancel);
            return;
        }
        const wxString password = wxString::FromUTF8(answer.password);
        dialog.GetPasswordField()->SetValue(password);
        if (wxTextCtrl* confirm = dialog.GetConfirmField()) {
            if (answer.mismatchFirst) {
                confirm->SetValue(password + "x");
                s.okEnabledOnMismatch = dialog.GetOkButton()->IsEnabled();
                s.hintOnMismatch = dialog.GetHint()->GetLabel();
                // A click on the disabled button changes nothing.
                Click(dialog, PasswordDialog::IdOk);
                s.stayedOpenOnMismatch = dialog.IsModal();
            }
            confirm->SetValue(password);
        }
        Click(dialog, PasswordDialog::IdOk);
    }

    // A user-protected signature key in the software CSP: true when made.
    bool MakeKey()
    {
        win::HCRYPTPROV prov = 0;
        if (!win::CryptAcquireContextW(&prov, container.c_str(), kSoftwareCsp, win::PROV_RSA_AES, win::CRYPT_NEWKEYSET))
            return false;
        win::HCRYPTKEY key = 0;
        const bool made = win::CryptGenKey(prov, win::AT_SIGNATURE, (2048u << 16) | win::CRYPT_USER_PROTECTED, &key);
        lastError = win::GetLastError();
        if (made)
            win::CryptDestroyKey(key);
        win::CryptReleaseContext(prov, 0);
        return made;
    }
    // A signature with the key, as a new use of the container; the
    // signature verifies with the public key when made.
    bool Sign()
    {
        win::HCRYPTPROV prov = 0;
        if (!win::CryptAcquireContextW(&prov, container.c_str(), kSoftwareCsp, win::PROV_RSA_AES, 0))
            return false;
        win::HCRYPTHASH hash = 0;
        const unsigned char data[] = "document";
        bool ok = win::CryptCreateHash(prov, win::CALG_SHA_256, 0, 0, &hash) &&
                  win::CryptHashData(hash, data, sizeof data, 0);
        win::DWORD size = 0;
        ok = ok && win::CryptSignHashW(hash, win::AT_SIGNATURE, nullptr, 0, nullptr, &size);
        std::vector<unsigned char> signature(size);
        ok = ok && win::CryptSignHashW(hash, win::AT_SIGNATURE, nullptr, 0, signature.data(), &size);
        lastError = win::GetLastError();
        win::HCRYPTKEY pub = 0;
        if (ok) {
            ok = win::CryptGetUserKey(prov, win::AT_SIGNATURE, &pub) &&
                 win::CryptVerifySignatureW(hash, signature.data(), size, pub, nullptr, 0);
            if (pub)
                win::CryptDestroyKey(pub);
        }
        if (hash)
            win::CryptDestroyHash(hash);
        win::CryptReleaseContext(prov, 0);
        return ok;
    }
    bool LogHas(const std::string& secret)
    {
        const std::wstring wide = win::Utf8ToWide(secret);
        for (const auto& line : PkiTest::Host::Get().Lines())
            if (line.text.find(wide) != std::wstring::npos)
                return true;
        return false;
    }

    std::wstring container;
    std::vector<Answer> script;
    std::size_t next = 0;
    std::vector<Seen> seen;
    win::DWORD lastError = 0;
};

}  // namespace

TEST_F(GuiPasswordDialogTest, NewKeyAsksTwiceAndEveryUseAsksOnce)
{
    Script({Type("Tajn\xC3\xA9 heslo 1", true), Type("Tajn\xC3\xA9 heslo 1")});
    ASSERT_TRUE(MakeKey()) << lastError;
    ASSERT_EQ(1u, seen.size());
    const Seen& made = seen[0];
    EXPECT_TRUE(made.newKey);
    EXPECT_TRUE(made.onMainThread);
    EXPECT_EQ(Text("PasswordNewCaption"), made.title);
    EXPECT_TRUE(made.namesContainer);
    // OK waits for a password typed twice alike, and says why.
    EXPECT_FALSE(made.okEnabledAtStart);
    EXPECT_EQ(Text("PasswordEmpty"), made.hintAtStart);
    EXPECT_FALSE(made.okEnabledOnMismatch);
    EXPECT_EQ(Text("PasswordMismatch"), made.hintOnMismatch);
    EXPECT_TRUE(made.stayedOpenOnMismatch);

    // The key file is encrypted under the UTF-8 bytes of what was typed.
    const std::filesystem::path dir =
        std::filesystem::path(std::getenv("JEX_PLATFORM_ROOT")) / "keys" / "capi" / win::keys::EncodeName(container);
    std::ifstream in(dir / "key-2.pem");
    std::stringstream read;
    read << in.rdbuf();
    const std::string pem = read.str();
    ASSERT_NE(std::string::npos, pem.find("BEGIN ENCRYPTED PRIVATE KEY")) << pem;
    std::string passphrase = "Tajn\xC3\xA9 heslo 1";
    BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
    EVP_PKEY* key = PEM_read_bio_PrivateKey(bio, nullptr, nullptr, passphrase.data());
    EXPECT_NE(nullptr, key);
    EVP_PKEY_free(key);
    BIO_free(bio);

    // A signature asks once for the existing key's password.
    ASSERT_TRUE(Sign()) << lastError;
    ASSERT_EQ(2u, seen.size());
    EXPECT_FALSE(seen[1].newKey);
    EXPECT_EQ(Text("PasswordCaption"), seen[1].title);
    EXPECT_TRUE(seen[1].namesContainer);
    EXPECT_FALSE(seen[1].okEnabledAtStart);
    EXPECT_FALSE(LogHas("Tajn\xC3\xA9 heslo 1"));
}

TEST_F(GuiPasswordDialogTest, CancelledNewKeyIsNotMade)
{
    Script({Cancel()});
    EXPECT_FALSE(MakeKey());
    EXPECT_EQ(win::ERROR_CANCELLED, lastError);
    EXPECT_EQ(1u, seen.size());
    EXPECT_FALSE(win::keys::ContainerStore("capi").HasKey(container, win::AT_SIGNATURE));
}

// Each use of the existing key: the right password signs, three wrong ones
// are the store's refusal, Cancel is the user's.
TEST_F(GuiPasswordDialogTest, ExistingKeyAnswers)
{
    Script({Type("right")});
    ASSERT_TRUE(MakeKey()) << lastError;
    struct Case {
        std::vector<Answer> answers;
        bool signs;
        win::DWORD error;
    };
    const Case cases[] = {
        {{Type("wrong"), Type("wrong"), Type("wrong")}, false, win::NTE_PERM},
        {{Cancel()}, false, win::ERROR_CANCELLED},
        {{Type("right")}, true, 0},
    };
    for (const Case& c : cases) {
        const std::string& first = c.answers[0].password;
        seen.clear();
        Script(c.answers);
        EXPECT_EQ(c.signs, Sign()) << first;
        EXPECT_EQ(c.answers.size(), seen.size()) << first;
        if (!c.signs) {
            EXPECT_EQ(c.error, lastError) << first;
        }
    }
    EXPECT_FALSE(LogHas("right"));
}

// A wrong password of an existing key is asked for again, with a word that
// it was wrong, up to three times in all, as Windows' own prompt does; the
// right one on a later try signs, Cancel on a later try cancels.
TEST_F(GuiPasswordDialogTest, WrongPasswordIsAskedAgain)
{
    Script({Type("spr\xC3\xA1vn\xC3\xA9")});
    ASSERT_TRUE(MakeKey()) << lastError;
    EXPECT_TRUE(seen[0].wrongNotice.empty());
    struct Case {
        std::vector<Answer> answers;
        bool signs;
        win::DWORD error;  // when it does not sign
    };
    const Case cases[] = {
        {{Type("chybn\xC3\xA9"), Type("spr\xC3\xA1vn\xC3\xA9")}, true, 0},
        {{Type("chybn\xC3\xA9 1"), Type("chybn\xC3\xA9 2"), Type("spr\xC3\xA1vn\xC3\xA9")}, true, 0},
        {{Type("chybn\xC3\xA9 1"), Type("chybn\xC3\xA9 2"), Type("chybn\xC3\xA9 3")}, false, win::NTE_PERM},
        {{Type("chybn\xC3\xA9"), Cancel()}, false, win::ERROR_CANCELLED},
    };
    int row = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(row++);
        seen.clear();
        // A fourth dialog would be answered with Cancel and show up here.
        Script(c.answers);
        EXPECT_EQ(c.signs, Sign());
        if (!c.signs) {
            EXPECT_EQ(c.error, lastError);
        }
        ASSERT_EQ(c.answers.size(), seen.size());
        for (std::size_t i = 0; i < seen.size(); ++i) {
            EXPECT_FALSE(seen[i].newKey) << i;
            EXPECT_EQ(Text("PasswordCaption"), seen[i].title) << i;
            EXPECT_TRUE(seen[i].namesContainer) << i;
            EXPECT_TRUE(seen[i].onMainThread) << i;
            // Only the tries after a wrong password say so.
            EXPECT_EQ(i == 0 ? wxString() : Text("PasswordWrong"), seen[i].wrongNotice) << i;
        }
    }
    EXPECT_FALSE(LogHas("chybn\xC3\xA9"));
    EXPECT_FALSE(LogHas("spr\xC3\xA1vn\xC3\xA9"));
}

// The wrong-password notice exists in every language of the dialogs and
// differs from the texts the dialog already shows.
TEST_F(GuiPasswordDialogTest, WrongPasswordNoticeInEveryLanguage)
{
    Translator& texts = GlobalOpts::Instance().texts;
    const std::string before = texts.GetCurrentLanguage();
    std::set<std::wstring> notices;
    for (int lang = 0; lang < 3; ++lang) {
        ASSERT_TRUE(texts.SetLanguageIndex(lang));
        const std::wstring notice = texts.GetVal4LangKeyW("PasswordWrong");
        EXPECT_FALSE(notice.empty()) << texts.GetCurrentLanguage();
        EXPECT_NE(notice, texts.GetVal4LangKeyW("PasswordEmpty"));
        EXPECT_EQ(std::wstring::npos, notice.find(L'%'));
        notices.insert(notice);
    }
    EXPECT_EQ(3u, notices.size());
    texts.SetLanguage(before);
}

// A callback installed in the old form cannot say why it is asked again: it
// gets one try, and a wrong password is the store's refusal at once.
TEST_F(GuiPasswordDialogTest, OldFormCallbackGetsOneTry)
{
    Script({Type("right")});
    ASSERT_TRUE(MakeKey()) << lastError;
    int asked = 0;
    win::keys::SetPassphraseCallback([&asked](const std::wstring&, bool, std::string& pass) {
        ++asked;
        pass = "wrong";
        return true;
    });
    EXPECT_FALSE(Sign());
    EXPECT_EQ(win::NTE_PERM, lastError);
    EXPECT_EQ(1, asked);
    // The library's own dialog comes back with the next start.
    win::keys::SetPassphraseCallback(nullptr);
    EXPECT_FALSE(win::keys::HasPassphraseCallback());
    ASSERT_TRUE(DuzERA2_GUI::Initialize());
    ASSERT_TRUE(win::keys::HasPassphraseCallback());
    seen.clear();
    Script({Type("wrong"), Type("right")});
    EXPECT_TRUE(Sign()) << lastError;
    EXPECT_EQ(2u, seen.size());
}

// The library asked for no user interface: no dialog, the store refuses.
TEST_F(GuiPasswordDialogTest, SilentLibraryAsksNothing)
{
    Script({Type("unused")});
    GlobalOpts::Instance().silent = true;
    std::string password;
    EXPECT_FALSE(DuzERA2_GUI::AskKeyPassword(container, true, password));
    EXPECT_TRUE(password.empty());
    EXPECT_FALSE(MakeKey());
    EXPECT_EQ(win::ERROR_CANCELLED, lastError);
    EXPECT_TRUE(seen.empty());
}

// A worker thread (the program signs inside its progress window's worker)
// gets the dialog on the main thread and waits for the answer.
TEST_F(GuiPasswordDialogTest, WorkerThreadWaitsForTheMainThreadsDialog)
{
    Script({Type("from the worker"), Type("from the worker")});
    std::atomic<bool> done{false};
    bool made = false, signed_ = false;
    std::thread worker([&] {
        made = MakeKey();
        signed_ = made && Sign();
        done = true;
        wxWakeUpIdle();
    });
    // The main loop runs meanwhile, as the progress window's does.
    while (!done.load()) {
        wxTheApp->ProcessPendingEvents();
        wxTheApp->Yield(true);
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    worker.join();
    EXPECT_TRUE(made);
    EXPECT_TRUE(signed_);
    ASSERT_EQ(2u, seen.size());
    EXPECT_TRUE(seen[0].newKey);
    EXPECT_TRUE(seen[0].onMainThread);
    EXPECT_FALSE(seen[1].newKey);
    EXPECT_TRUE(seen[1].onMainThread);
}
