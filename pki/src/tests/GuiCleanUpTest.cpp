// The clean-up of a full card as the user meets it: the automatic-delete
// dialog, the choose-objects dialog, the whole-container question with its
// card-manager notice, in real windows (label "gui", run under Xvfb). The
// dialogs are answered through the library's dialog hook and message-box
// function; the card is a scripted provider with generated certificates.
#include <sys/stat.h>

#include <cstdlib>
#include <deque>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <wx/app.h>
#include <wx/msgdlg.h>

#include "crypt/src/x509/X509Certificate.h"
#include "pcsc_rig.h"
#include "pki/src/Certificates/ICertStore.h"
#include "pki/src/Certificates/ICertificate.h"
#include "pki/src/DeleteOldCert/AutoDelete.h"
#include "pki/src/DeleteOldCert/ChooseCert.h"
#include "pki/src/DeleteOldCert/DeleteCert.h"
#include "pki/src/DeleteOldCert/GUIManager.h"
#include "pki/src/DeleteOldCert/StartCardManager.h"
#include "pki/src/GUI/DuzERA2_GUI.h"
#include "pki/src/Provider/ProviderManager.h"
#include "pki/src/Provider/Windows/ProviderCSP.h"
#include "pki/src/framework/DuzERA2Exception.h"
#include "pki/src/framework/GlobalOpts.h"
#include "pki/src/framework/Logger.h"
#include "pki/src/tests/BridgeTestKeys.h"
#include "pki/src/tests/FakeProvider.h"
#include "pki/src/tests/GuiSuiteTest.h"
#include "pki/src/tests/LoggingTest.h"
#include "pki/src/tests/PkiCertKit.h"
#include "platform/win_advapi32.h"
#include "platform/win_storecard.h"
#include "platform/win_testhooks.h"

using namespace DuzERA2Lib;
using namespace JexDeleteOldCertLibNS;

namespace {

constexpr const wchar_t* kProvider = L"Jex Clean-up Test Provider";
constexpr const wchar_t* kReader = L"Clean-up Reader";
constexpr int kEnglish = 2;  // index of en_US among the supported languages

// Builds the key name the fake card reports for a container, for example FullName(L"old") gives
// \\.\Clean-up Reader\old; the whole-container question is expected to name only the part after
// the reader.
std::wstring FullName(const std::wstring& container)
{
    return L"\\\\.\\" + std::wstring(kReader) + L"\\" + container;
}

// Reads the whole file in binary; a file that cannot be opened yields an empty string, which SetUp
// turns into a failed assertion for the dictionary.
std::string ReadFile(const std::filesystem::path& path)
{
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// Sends a button event straight to the dialog's handler, as a click would, and processes it in
// this call, so its effects (such as the dialog leaving its modal state) are visible right after
// Click returns.
void Click(wxWindow& dialog, int id)
{
    wxCommandEvent event(wxEVT_BUTTON, id);
    event.SetEventObject(&dialog);
    dialog.GetEventHandler()->ProcessEvent(event);
}

// ---- the scripted card ----

enum class CertKind { None, Valid, Expired, ExpiredCa, Malformed };

// A key whose deletions the card refuses.
class StubbornKey : public PkiTest::SoftKey {
public:
    using SoftKey::SoftKey;
    // Both deletions throw library error 101, so the clean-up sees a refusal and the shared store
    // is never marked as deleted.
    void DeleteKey() override { RaiseDuzERA2Exception(101, L"The card refused the deletion."); }
    void DeleteCorrespondingCert() override { RaiseDuzERA2Exception(101, L"The card refused the deletion."); }
    // A copy must again be a StubbornKey sharing the same store and flags; otherwise a cloned key
    // would delete normally and the refusal cases would no longer hold.
    std::unique_ptr<IPrivateKey> Clone() override
    {
        auto copy = std::make_unique<StubbornKey>(GetPrivateEVP_PKEY().get(), m_fullName, m_provider, store);
        copy->store = store;
        copy->SetKeyFlags(GetKeyFlags());
        return copy;
    }
    // The store the test reads afterwards to learn whether anything on this key was deleted; it is
    // set again after construction as this class's own member.
    std::shared_ptr<PkiTest::SoftKeyStore> store;
};

struct KeySpec {
    std::wstring container;
    unsigned flags = 0x1;  // 0x1 signature, 0x2 key exchange
    // Chooses what certificate the key's store gets: None leaves it empty, Malformed puts in bytes
    // that parse as DER but not as a certificate, the others are made by Certs::Make.
    CertKind cert = CertKind::None;
    // Makes the key a StubbornKey instead of a plain SoftKey.
    bool stubborn = false;
};

// Certificates for the card, made once: a CA and what it issues.
struct Certs {
    // Makes the CA key and a self-made CA certificate once; its bounds are offsets in seconds, one
    // hour back (-3600) to one year ahead (365 * 86400), so the CA is valid whenever the tests
    // run.
    Certs()
    {
        caKey = PkiTest::MakeRsaKey(2048);
        PkiTest::CertSpec ca;
        ca.cn = "Clean-up CA";
        ca.key = caKey.get();
        ca.ca = true;
        ca.notBefore = -3600;
        ca.notAfter = 365L * 86400;
        caCert = PkiTest::MakeCert(ca);
    }
    // Returns the DER of a new certificate: ExpiredCa gives a self-signed CA, every other kind is
    // issued by the shared CA; every kind but Valid gets the window from 400 days back to 30 days
    // back, so it ended a month ago.
    std::vector<unsigned char> Make(const std::string& cn, EVP_PKEY* key, CertKind kind, long serial)
    {
        PkiTest::CertSpec spec;
        spec.cn = cn;
        spec.key = key;
        spec.serial = serial;
        if (kind == CertKind::ExpiredCa) {
            spec.ca = true;  // self-signed
        } else {
            spec.issuer = caCert.get();
            spec.issuerKey = caKey.get();
        }
        if (kind != CertKind::Valid) {
            spec.notBefore = -400L * 86400;
            spec.notAfter = -30L * 86400;
        }
        return PkiTest::Der(PkiTest::MakeCert(spec).get());
    }
    PkiTest::EvpPkeyPtr caKey;
    PkiTest::X509Ptr caCert;
};

// The certificates live in a function-local static, made on first use and shared by every test in
// the process, so the 2048-bit CA key is generated only once.
Certs& SharedCerts()
{
    static Certs certs;
    return certs;
}

// A fake provider with one card in kReader; the roots and keys it holds are filled in by the
// fixture's configure function each time the providers are loaded.
class CleanUpProvider : public PkiTest::FakeProvider {
public:
    CleanUpProvider() : FakeProvider(kProvider, 0) { cards.emplace_back(L"Clean-up Card", kReader); }
    std::vector<std::vector<unsigned char>> roots;
    // Builds a fresh memory store from the DER roots on every call, so each call sees the roots of
    // the current case.
    std::unique_ptr<ICertStore> GetRootCertStoreImpl() override
    {
        auto store = std::make_unique<CertStoreMemory>(this);
        for (const auto& der : roots)
            store->Add(std::make_unique<CertificateMemory>(
                JexCrypt2Lib::X509Certificate(der.data(), static_cast<int>(der.size())), nullptr));
        return store;
    }
};

// What one run of the clean-up saw and did.
struct Seen {
    int autoDialogs = 0;
    // Stays true unless the scripted AutoDelete handler finds the OK button shown after the run,
    // that is, the dialog waited for the user.
    bool autoClosedItself = true;
    // The texts of the progress list, read once the run is over.
    std::vector<std::wstring> rows;
    std::wstring resultText;
    wxColour resultColour;
    std::wstring autoMessage;
    wxString autoTitle;
    wxSize autoSize;
    int chooseDialogs = 0;
    std::vector<std::vector<std::wstring>> chooseRows;
    std::vector<int> columnWidths;
    // Set only when the case presses OK before checking anything: whether the choose dialog was
    // still modal right after that click.
    bool stayedOpenWithoutChecks = false;
    int noticeDialogs = 0;
    // Whether the notice showed its link to the card manager when it opened.
    bool hyperlinkShown = false;
    struct Box {
        std::wstring message;
        std::wstring caption;
        long style = 0;
    };
    // Every message box in the order it was asked, with its text, caption and style.
    std::vector<Box> boxes;
};

// How the test answers the dialogs.
struct Answers {
    std::vector<int> checkRows{};  // rows the user checks in the choose dialog
    // Written into the choose dialog's keep-keys box before OK; false unchecks it.
    bool keepKeys = false;
    bool okWithoutChecksFirst = false;  // presses OK before checking anything
    // Presses Cancel instead of checking rows, so checkRows and keepKeys are then ignored.
    bool cancelChoose = false;
    std::deque<int> boxAnswers{};  // answers of the message boxes (default wxID_OK)
    bool runCardManager = false;   // clicks the notice's link instead of OK
};

class GuiCleanUpTest : public PkiTest::GuiSuiteTest {
protected:
    // The order matters: the language and dictionary come first, then the global flags are saved
    // and cleared, the once-per-process notice is reset, and the provider family loader is
    // replaced by one that builds a CleanUpProvider and applies configure at each load.
    void SetUp() override
    {
        GuiSuiteTest::SetUp();
        // A skipped GUI suite (no display) or a failed base setup leaves the fixture untouched,
        // and the tests stop at their first check.
        if (IsSkipped() || HasFatalFailure())
            return;
        programFolder = GetModuleDirectory();
        ASSERT_TRUE(GlobalOpts::Instance().texts.SetLanguage("en_US"));
        // The dictionary is read from the program folder and loaded into a separate translator, so
        // expected texts come from the file rather than from the library's own lookup.
        dictionary = ReadFile(programFolder + "GUI_deleteOld_texts.json");
        ASSERT_FALSE(dictionary.empty());
        english.LoadDict(dictionary);
        ASSERT_TRUE(english.SetLanguage("en_US"));
        // Saved here and restored in TearDown, so other tests see the flags they had.
        savedFlags = GlobalOpts::Instance().flags;
        GlobalOpts::Instance().flags = 0;
        // The card-manager notice appears once per process; resetting it gives every test a first
        // No that shows it.
        JexDeleteOldCertLibNS::TestHooks::ResetCardManagerNotice();
        ProviderManager::Instance().UnloadProviders();
        ProviderManagerImplWin::SetFamilyLoaders(
            [this](ProviderList& list) {
                auto made = std::make_unique<CleanUpProvider>();
                provider = made.get();
                if (configure)
                    configure(*made);
                list.push_back(std::move(made));
            },
            nullptr);
    }
    // Clears the hooks before the fixture goes away, because the installed lambdas hold references
    // to Seen objects of the finished test.
    void TearDown() override
    {
        ProviderManager::Instance().UnloadProviders();
        ProviderManagerImplWin::SetFamilyLoaders(nullptr, nullptr);
        DuzERA2_GUI::SetDialogHook(nullptr);
        DuzERA2_GUI::SetMessageBoxFunction(nullptr);
        JexDeleteOldCertLibNS::TestHooks::ResetCardManagerNotice();
        GlobalOpts::Instance().flags = savedFlags;
        GuiSuiteTest::TearDown();
    }

    // The English text of a dictionary key, used as the expected text in the checks.
    std::wstring Text(const char* key) const { return english.GetVal4LangKeyW(key); }

    // One clean-up run through the driver, in English; the number deleted.
    static int RunCleanUp(int profile, const wchar_t* providerName, int mode, bool noRetry)
    {
        return DeleteCert::Delete(profile, providerName, kReader, mode, kEnglish, nullptr, noRetry);
    }

    // The card holds these roots and keys; the stores of the keys are kept
    // to see what was deleted.
    void Card(const std::vector<CertKind>& rootKinds, const std::vector<KeySpec>& keySpecs)
    {
        // Replaces the previous card; serials start at 100 and grow across roots, then keys, so
        // with no roots the first key given a certificate gets serial 100.
        stores.clear();
        keys.clear();
        long serial = 100;
        std::vector<std::vector<unsigned char>> rootDers;
        int n = 0;
        for (CertKind kind : rootKinds) {
            auto key = PkiTest::MakeRsaKey(2048);
            // Roots are named "Old Root 1", "Old Root 2" and so on, the names the progress rows
            // show.
            rootDers.push_back(SharedCerts().Make("Old Root " + std::to_string(++n), key.get(), kind, serial++));
        }
        for (const KeySpec& spec : keySpecs) {
            auto key = PkiTest::MakeRsaKey(2048);
            auto store = std::make_shared<PkiTest::SoftKeyStore>();
            if (spec.cert == CertKind::Malformed) {
                store->certificate = {0x30, 0x03, 0x02, 0x01, 0x05};  // DER, but no certificate
            } else if (spec.cert != CertKind::None) {
                // The container name is narrowed character by character to the certificate's
                // common name, which suits the plain ASCII names used here.
                const std::string cn(spec.container.begin(), spec.container.end());
                store->certificate = SharedCerts().Make(cn, key.get(), spec.cert, serial++);
            }
            IPrivateKeyPtr made;
            // A stubborn key gets its store passed in and also set on its own member, the one its
            // Clone reads.
            if (spec.stubborn) {
                auto stubborn = std::make_shared<StubbornKey>(key.get(), FullName(spec.container), nullptr, store);
                stubborn->store = store;
                made = stubborn;
            } else {
                made = std::make_shared<PkiTest::SoftKey>(key.get(), FullName(spec.container), nullptr, store);
            }
            made->SetKeyFlags(spec.flags);
            stores.push_back(store);
            keys.push_back(made);
        }
        // configure copies the root DERs but reads keys through this, so the fixture's own key
        // objects go into the provider and their deletions mark the stores the test checks.
        configure = [rootDers, this](CleanUpProvider& p) {
            p.roots = rootDers;
            for (const auto& key : keys)
                p.stored.push_back(key);
        };
    }

    // Scripts the dialogs with `answers` and records what they show in `seen`.
    void Script(Seen& seen, Answers answers)
    {
        // Both hooks share one copy of the answers, so message-box answers are used up in order
        // across the whole run; seen is taken by reference and must outlive the hooks until they
        // are replaced or cleared.
        auto shared = std::make_shared<Answers>(std::move(answers));
        DuzERA2_GUI::SetMessageBoxFunction([&seen, shared](const wxString& m, const wxString& c, long s) {
            seen.boxes.push_back({m.ToStdWstring(), c.ToStdWstring(), s});
            // When the queued answers run out, every further box is answered with OK.
            if (shared->boxAnswers.empty())
                return int(wxID_OK);
            const int answer = shared->boxAnswers.front();
            shared->boxAnswers.pop_front();
            return answer;
        });
        // The hook picks the scripted answer by the dialog's dynamic type; any other dialog fails
        // the test.
        DuzERA2_GUI::SetDialogHook([&seen, shared](wxModalWindow& window) {
            if (auto* autoDelete = dynamic_cast<AutoDelete*>(&window))
                ScriptAutoDelete(*autoDelete, seen);
            else if (auto* choose = dynamic_cast<ChooseCert*>(&window))
                ScriptChoose(*choose, seen, *shared);
            else if (auto* notice = dynamic_cast<StartCardManager*>(&window))
                ScriptNotice(*notice, seen, *shared);
            else
                ADD_FAILURE() << "unexpected dialog";
        });
    }

    // Title, size and message are recorded when the hook is called, before the run starts.
    static void ScriptAutoDelete(AutoDelete& dialog, Seen& seen)
    {
        ++seen.autoDialogs;
        seen.autoTitle = dialog.GetTitle();
        seen.autoSize = dialog.GetSize();
        seen.autoMessage = dialog.GetMessage()->GetLabel().ToStdWstring();
        // The run happens on the dialog's first idle event, after this
        // handler. A call queued here runs once the run is over: before the
        // dialog's own close when it closes by itself, else while it shows
        // its result, when the user reads it and presses OK.
        auto queued = std::make_shared<bool>(false);
        // Skip keeps the dialog's own idle handling going; the flag and the modal check make sure
        // only one call is queued, and only once the dialog is showing.
        dialog.Bind(wxEVT_IDLE, [&seen, &dialog, queued](wxIdleEvent& event) {
            event.Skip();
            if (*queued || !dialog.IsModal())
                return;
            *queued = true;
            // A hidden OK button means the dialog will close by itself, so only the rows are
            // taken; otherwise the result text and colour are read and OK is pressed as the user
            // would.
            dialog.CallAfter([&seen, &dialog] {
                seen.rows.clear();
                for (int i = 0; i < dialog.GetProgressList()->GetItemCount(); ++i)
                    seen.rows.push_back(dialog.GetProgressList()->GetItemText(i));
                if (!dialog.GetOkButton()->IsShown())
                    return;
                seen.autoClosedItself = false;
                seen.resultText = dialog.GetResultText()->GetLabel().ToStdWstring();
                seen.resultColour = dialog.GetResultText()->GetForegroundColour();
                EXPECT_TRUE(dialog.GetResultText()->IsShown());
                Click(dialog, AutoDelete::IdOk);
            });
        });
    }

    static void ScriptChoose(ChooseCert& dialog, Seen& seen, const Answers& answers)
    {
        ++seen.chooseDialogs;
        // Deferred with CallAfter, so the list is read and the clicks happen from the event loop
        // rather than inside the hook; the answers are copied into the call.
        dialog.CallAfter([&dialog, &seen, answers] {
            DuzERA2Lib::ListBoxCheckBoxes* list = dialog.GetList();
            seen.chooseRows.clear();
            for (int row = 0; row < list->GetItemCount(); ++row) {
                std::vector<std::wstring> texts;
                for (int column = 0; column < list->GetColumnCount(); ++column)
                    texts.push_back(list->GetItemText(row, column).ToStdWstring());
                seen.chooseRows.push_back(texts);
                // Every offered row must start unchecked.
                EXPECT_FALSE(list->IsChecked(row));
            }
            seen.columnWidths.clear();
            for (int column = 0; column < list->GetColumnCount(); ++column)
                seen.columnWidths.push_back(list->GetColumnWidth(column));
            // The first OK comes with no row checked; the case expects the dialog to be still
            // modal afterwards.
            if (answers.okWithoutChecksFirst) {
                Click(dialog, ChooseCert::IdOk);
                seen.stayedOpenWithoutChecks = dialog.IsModal();
            }
            if (answers.cancelChoose) {
                Click(dialog, ChooseCert::IdCancel);
                return;
            }
            // A row is checked by giving it the checked image, as the list shows its check state.
            for (int row : answers.checkRows)
                list->SetItemImage(row, DuzERA2Lib::ListBoxCheckBoxes::ImgChecked);
            // Written every time, so a case without keepKeys clears the box.
            dialog.GetKeepKeys()->SetValue(answers.keepKeys);
            Click(dialog, ChooseCert::IdOk);
        });
    }

    static void ScriptNotice(StartCardManager& dialog, Seen& seen, const Answers& answers)
    {
        ++seen.noticeDialogs;
        // Read when the hook is called, before any click.
        seen.hyperlinkShown = dialog.GetHyperlink()->IsShown();
        const bool run = answers.runCardManager;
        // Either starts the card manager through the dialog's link action or closes the notice
        // with OK.
        dialog.CallAfter([&dialog, run] {
            if (run)
                dialog.RunCardManager();
            else
                Click(dialog, StartCardManager::IdOk);
        });
    }

    std::string programFolder;
    std::string dictionary;
    Translator english;
    std::uint32_t savedFlags = 0;
    // Points to the provider built at the latest load; the provider list owns it.
    CleanUpProvider* provider = nullptr;
    std::function<void(CleanUpProvider&)> configure;
    // Kept in KeySpec order, the order keysDeleted in a case follows.
    std::vector<std::shared_ptr<PkiTest::SoftKeyStore>> stores;
    std::vector<IPrivateKeyPtr> keys;
};

}  // namespace

// Each case builds its card, scripts the dialogs, runs the clean-up in mode 1 and checks the first
// dialog, the choose dialog, the message box and which keys were deleted.
TEST_F(GuiCleanUpTest, AutomaticDeleteAndChooseDialogOutcomes)
{
    struct Case {
        const char* what;
        int profile;
        bool noRetry;
        const wchar_t* providerName;
        std::vector<CertKind> roots;
        std::vector<KeySpec> keys;
        Answers answers;
        // expected
        const char* resultKey;  // null: the first dialog closes by itself
        // How many times the choose dialog opens.
        int chooseDialogs;
        const char* boxKey;  // null: no message box
        // The count RunCleanUp must return.
        int deleted;
        // Per key in KeySpec order, whether its store ends up marked as deleted.
        std::vector<bool> keysDeleted;
    };
    // As the cases show: profile 3 with two automatic deletions, or one with noRetry, closes the
    // first dialog by itself; one deletion with a retry waits for the user; profile 1 offers the
    // keys in the choose dialog.
    const Case cases[] = {
        {"nothing loaded: the provider is unknown",
         3,
         false,
         L"No Such Provider",
         {},
         {},
         {},
         "AutoDelResultFail",
         0,
         nullptr,
         0,
         {}},
        {"nothing qualifies",
         3,
         false,
         kProvider,
         {CertKind::Valid},
         {{L"valid", 0x1, CertKind::Valid}},
         {},
         "AutoDelResultSuc",
         0,
         nullptr,
         0,
         {false}},
        {"two automatic deletions close the first dialog",
         3,
         false,
         kProvider,
         {CertKind::ExpiredCa, CertKind::ExpiredCa},
         {},
         {},
         nullptr,
         0,
         nullptr,
         2,
         {}},
        {"one automatic deletion suffices without a retry",
         3,
         true,
         kProvider,
         {CertKind::ExpiredCa},
         {},
         {},
         nullptr,
         0,
         nullptr,
         1,
         {}},
        {"one automatic deletion with a retry waits for the user",
         3,
         false,
         kProvider,
         {CertKind::ExpiredCa},
         {},
         {},
         "AutoDelResultSuc",
         0,
         nullptr,
         1,
         {}},
        {"a refused deletion is marked and counts nothing",
         3,
         false,
         kProvider,
         {},
         {{L"stubborn", 0x1, CertKind::ExpiredCa, true}},
         {},
         "AutoDelResultSuc",
         0,
         nullptr,
         0,
         {false}},
        {"only offered objects: the choose dialog follows, the user checks one",
         1,
         false,
         kProvider,
         {},
         {{L"first", 0x1}, {L"second", 0x1}},
         {.checkRows = {1}},
         nullptr,
         1,
         "SuccessDelete",
         1,
         {false, true}},
        {"OK without checks does nothing, then cancel",
         1,
         false,
         kProvider,
         {},
         {{L"first", 0x1}},
         {.okWithoutChecksFirst = true, .cancelChoose = true},
         nullptr,
         1,
         nullptr,
         0,
         {false}},
        {"keep-keys keeps the key-exchange key",
         1,
         false,
         kProvider,
         {},
         {{L"exchange", 0x2}, {L"signature", 0x1}},
         {.checkRows = {0, 1}, .keepKeys = true},
         nullptr,
         1,
         "SomeDelete",
         1,
         {false, true}},
        // Parsing the key's certificate throws a non-library exception inside
        // the run: it stays in the dialog's handler and shows as a failure.
        {"a certificate that cannot be parsed fails the run",
         3,
         false,
         kProvider,
         {},
         {{L"broken", 0x1, CertKind::Malformed}},
         {},
         "AutoDelResultFail",
         0,
         nullptr,
         0,
         {false}},
        {"user closes the first dialog while objects may be offered",
         1,
         false,
         kProvider,
         {CertKind::ExpiredCa},
         {{L"offered", 0x1}},
         {.cancelChoose = true},
         "AutoDelResultSuc",
         1,
         nullptr,
         1,
         {false}},
    };
    // Unloading first makes the next load build a provider with this case's card.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ProviderManager::Instance().UnloadProviders();
        Card(c.roots, c.keys);
        Seen seen;
        Script(seen, c.answers);
        const int deleted = RunCleanUp(c.profile, c.providerName, 1, c.noRetry);
        EXPECT_EQ(c.deleted, deleted);
        EXPECT_EQ(1, seen.autoDialogs);
        EXPECT_EQ(Text("Caption"), seen.autoTitle.ToStdWstring());
        // The automatic-delete dialog opens at a fixed 600 by 350 size in every case.
        EXPECT_EQ(wxSize(600, 350), seen.autoSize);
        // The placeholder is replaced by the mode text as text.
        EXPECT_NE(std::wstring::npos, seen.autoMessage.find(Text("Gen")));
        // No raw placeholder may remain in the message.
        EXPECT_EQ(std::wstring::npos, seen.autoMessage.find(L"%s"));
        ASSERT_FALSE(seen.rows.empty());
        // The first progress row always starts with the load text and three dots, whatever the
        // outcome.
        EXPECT_EQ(0u, seen.rows[0].find(Text("AutoDelMsgLoad") + L"..."));
        if (c.resultKey) {
            EXPECT_FALSE(seen.autoClosedItself);
            EXPECT_EQ(Text(c.resultKey), seen.resultText);
            // Success shows the result in green (0, 128, 0) and ends the first row with " OK"; a
            // failure shows it in red and leaves the row without " OK".
            const bool success = std::string(c.resultKey) == "AutoDelResultSuc";
            EXPECT_EQ(success ? wxColour(0, 128, 0) : *wxRED, seen.resultColour);
            EXPECT_EQ(success ? Text("AutoDelMsgLoad") + L"... OK" : Text("AutoDelMsgLoad") + L"...", seen.rows[0]);
        } else {
            EXPECT_TRUE(seen.autoClosedItself);
        }
        EXPECT_EQ(c.chooseDialogs, seen.chooseDialogs);
        if (c.boxKey) {
            // At most one box is expected, captioned "Info" and with an OK button only.
            ASSERT_EQ(1u, seen.boxes.size());
            EXPECT_EQ(Text(c.boxKey), seen.boxes[0].message);
            EXPECT_EQ(L"Info", seen.boxes[0].caption);
            EXPECT_EQ(long(wxOK), seen.boxes[0].style);
        } else {
            EXPECT_TRUE(seen.boxes.empty());
        }
        if (c.answers.okWithoutChecksFirst) {
            EXPECT_TRUE(seen.stayedOpenWithoutChecks);
        }
        // The expectation must cover every key of the case.
        ASSERT_EQ(c.keysDeleted.size(), stores.size());
        for (std::size_t i = 0; i < stores.size(); ++i)
            EXPECT_EQ(c.keysDeleted[i], stores[i]->deleted) << "key " << i;
    }
}

TEST_F(GuiCleanUpTest, ProgressRowsAndChooseListShowTheObjects)
{
    // Two expired roots go automatically, one of them refused by nothing;
    // the progress rows name each with its kind.
    Card({CertKind::ExpiredCa, CertKind::ExpiredCa}, {});
    Seen seen;
    Script(seen, {});
    // Mode 2 here, where the other test uses mode 1; the message then contains the "Imp" text
    // instead of "Gen".
    EXPECT_EQ(2, RunCleanUp(3, kProvider, 2, false));
    // Each automatic deletion row is the remove text, the expired text and " CA CN ", followed by
    // the quoted common name.
    const std::wstring deleting = Text("AutoDelMsgRem") + L" " + Text("ExpiredCert") + L" CA CN ";
    // Expected rows: the load row, a blank row, then one row per root in the order they were made.
    const std::vector<std::wstring> rows = {
        Text("AutoDelMsgLoad") + L"... OK",
        L"",
        deleting + L"\"Old Root 1\"... OK",
        deleting + L"\"Old Root 2\"... OK",
    };
    EXPECT_EQ(rows, seen.rows);
    EXPECT_NE(std::wstring::npos, seen.autoMessage.find(Text("Imp")));

    // A refused deletion gets the mark.
    ProviderManager::Instance().UnloadProviders();
    Card({}, {{L"stubborn", 0x1, CertKind::ExpiredCa, true}});
    Seen refused;
    Script(refused, {});
    EXPECT_EQ(0, RunCleanUp(3, kProvider, 1, false));
    // The stubborn key's row is the third, after the load row and the blank row.
    ASSERT_GE(refused.rows.size(), 3u);
    // The row must end with a space and the not-removed text, taken as the last length-plus-one
    // characters.
    EXPECT_EQ(L" " + Text("NotRemoved"),
              refused.rows[2].substr(refused.rows[2].size() - Text("NotRemoved").size() - 1));

    // The choose list: one row per offered container, its four columns.
    ProviderManager::Instance().UnloadProviders();
    // "first" has no certificate and so uses no serial; "second" gets an expired certificate with
    // serial 100.
    Card({}, {{L"first", 0x1}, {L"second", 0x1, CertKind::Expired}});
    Seen listed;
    Answers cancel;
    cancel.cancelChoose = true;
    Script(listed, cancel);
    EXPECT_EQ(0, RunCleanUp(1, kProvider, 1, false));
    ASSERT_EQ(1, listed.chooseDialogs);
    // The four columns open with fixed widths.
    EXPECT_EQ((std::vector<int>{190, 140, 90, 150}), listed.columnWidths);
    ASSERT_EQ(2u, listed.chooseRows.size());
    EXPECT_EQ(L"first", listed.chooseRows[0][0]);  // the key's name
    EXPECT_EQ(L"second", listed.chooseRows[1][0]);
    // Column 1 holds the certificate's common name, which Card made from the container name;
    // column 2 holds its serial.
    EXPECT_EQ(L"second", listed.chooseRows[1][1]);
    EXPECT_EQ(L"100", listed.chooseRows[1][2]);
}

TEST_F(GuiCleanUpTest, WholeContainerQuestionAndCardManagerNotice)
{
    // A temporary folder holds a shell script posing as the card manager; it writes its argument
    // count to a .tmp file and renames it, so the marker appears only when complete.
    PkiTest::TempDir folder;
    const std::filesystem::path marker = folder.path / "started";
    const std::filesystem::path program = folder.path / "card manager";
    {
        std::ofstream script(program);
        // Writes the number of its arguments: the manager gets none.
        script << "#!/bin/sh\necho \"$#\" > '" << marker.string() << ".tmp' && mv '" << marker.string() << ".tmp' '"
               << marker.string() << "'\n";
    }
    ::chmod(program.c_str(), 0755);
    // The library reads the card manager path from this ini in its module folder, which the next
    // line points to the temporary folder.
    std::ofstream(folder.path / "DuzERA2.ini") << "[DeleteOldCert]\nCardManagerPath=" << program.string() << "\n";
    DuzERA2Lib::TestHooks::SetModuleDirectory(folder.path.string());
    EXPECT_EQ(program.string(), GetCardManagerPath());

    // A clean-up context with the same dictionary, needed by the whole-container question.
    DeleteCert context(dictionary);
    ASSERT_TRUE(context.SetLanguage("en_US"));

    // Yes: the container may go; no notice.
    Seen yes;
    Answers yesAnswers;
    yesAnswers.boxAnswers = {wxID_YES};
    Script(yes, yesAnswers);
    // A Yes answer lets the container go: the call returns true and the notice is not shown.
    EXPECT_TRUE(GUIManager::DeleteContainerMsgBoxOldSorvat(context, FullName(L"old-key")));
    ASSERT_EQ(1u, yes.boxes.size());
    std::wstring expected = Text("DeleteContainerMsgBoxOldSV");
    // The expected question has its %s replaced by the container name without the reader part.
    expected.replace(expected.find(L"%s"), 2, L"old-key");
    EXPECT_EQ(expected, yes.boxes[0].message);
    EXPECT_EQ(GlobalOpts::Instance().texts.GetVal4LangKeyW("DeleteContainerCaption"), yes.boxes[0].caption);
    // The question asks Yes or No with No as the default button.
    EXPECT_EQ(long(wxYES_NO | wxICON_QUESTION | wxNO_DEFAULT), yes.boxes[0].style);
    EXPECT_EQ(0, yes.noticeDialogs);

    // The first No shows the notice; its link starts the configured program.
    Seen no;
    Answers noAnswers;
    noAnswers.boxAnswers = {wxID_NO};
    noAnswers.runCardManager = true;
    Script(no, noAnswers);
    // No returns false and, the first time in this process, opens the notice; the scripted answer
    // follows its link.
    EXPECT_FALSE(GUIManager::DeleteContainerMsgBoxOldSorvat(context, FullName(L"old-key")));
    EXPECT_EQ(1, no.noticeDialogs);
    EXPECT_TRUE(no.hyperlinkShown);
    EXPECT_TRUE(JexDeleteOldCertLibNS::TestHooks::CardManagerNoticeShown());
    // The program runs on its own; wait (bounded) for its mark.
    for (int i = 0; i < 500 && !std::filesystem::exists(marker); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    ASSERT_TRUE(std::filesystem::exists(marker));
    // "0\n" means the program was started with no arguments.
    EXPECT_EQ("0\n", ReadFile(marker));

    // The second No: no notice any more in this process.
    Seen again;
    Answers againAnswers;
    againAnswers.boxAnswers = {wxID_NO};
    Script(again, againAnswers);
    // Only the question box appears; the notice stays away after its first showing.
    EXPECT_FALSE(GUIManager::DeleteContainerMsgBoxOldSorvat(context, FullName(L"old-key")));
    EXPECT_EQ(1u, again.boxes.size());
    EXPECT_EQ(0, again.noticeDialogs);

    // A card manager that is not there: the link is hidden, OK closes.
    JexDeleteOldCertLibNS::TestHooks::ResetCardManagerNotice();
    std::ofstream(folder.path / "DuzERA2.ini", std::ios::trunc)
        << "[DeleteOldCert]\nCardManagerPath=" << (folder.path / "missing").string() << "\n";
    Seen missing;
    Answers missingAnswers;
    missingAnswers.boxAnswers = {wxID_NO};
    Script(missing, missingAnswers);
    EXPECT_FALSE(GUIManager::DeleteContainerMsgBoxOldSorvat(context, FullName(L"old-key")));
    EXPECT_EQ(1, missing.noticeDialogs);
    EXPECT_FALSE(missing.hyperlinkShown);
}

// Checks the path setting, which paths count as an existing card manager, and which can be
// started.
TEST_F(GuiCleanUpTest, CardManagerPathSettingAndStart)
{
    PkiTest::TempDir folder;
    DuzERA2Lib::TestHooks::SetModuleDirectory(folder.path.string());
    // No setting: the build default.
    EXPECT_EQ(std::string(kDefaultCardManagerPath), GetCardManagerPath());

    struct Case {
        std::string path;
        bool exists;
    } cases[] = {
        {(folder.path / "missing").string(), false},
        {"relative/manager", false},    // only an absolute path counts
        {folder.path.string(), false},  // a folder is no program
        {"", false},
        {"/bin/true", true},
    };
    // Any path that does not count as existing must also fail to start.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        EXPECT_EQ(c.exists, CardManagerExists(c.path));
        if (!c.exists) {
            EXPECT_FALSE(SpawnCardManager(c.path));
        }
    }
    // A file that is no program cannot be started; the failure is logged.
    const std::filesystem::path text = folder.path / "notes.txt";
    std::ofstream(text) << "not a program\n";
    EXPECT_FALSE(SpawnCardManager(text.string()));
    // An existing program starts.
    EXPECT_TRUE(SpawnCardManager("/bin/true"));
}
// ---- the end-to-end run on the layer's virtual store card ----

namespace {

// The card's provider, reader, card number and PIN; the same PIN creates the card and answers
// every PIN prompt.
constexpr const wchar_t* kBaseCsp = L"Microsoft Base Smart Card Crypto Provider";
constexpr const wchar_t* kCardReader = L"Jex Virtual Reader 0";
constexpr const wchar_t* kCardNumber = L"9203050100000001";
constexpr const char* kPin = "1234";

class GuiCleanUpStoreCardTest : public GuiCleanUpTest {
protected:
    // Installs the virtual store card type, answers PIN prompts with kPin, loads the real CSP
    // family instead of the fake provider, and sets the flag that turns off the export question,
    // replacing the zero left by the base setup.
    void SetUp() override
    {
        pcsc_test::PrivateSocketPath();
        GuiCleanUpTest::SetUp();
        if (IsSkipped())
            return;
        win::testhooks::Reset();
        ASSERT_EQ(0, win::JexIntroduceStoreCardType(win::kStoreCardTypeName, win::StoreCardDefaultAtr()));
        win::SetStoreCardPinPrompt([](const std::wstring&, const std::wstring&, std::string& pin) {
            pin = kPin;
            return true;
        });
        // The clean-up finds the card's provider in the library's registry.
        ProviderManager::Instance().UnloadProviders();
        ProviderManagerImplWin::SetFamilyLoaders(&ProviderCSP::LoadProviders, nullptr);
        savedProfile = GlobalOpts::Instance().profileNumber;
        GlobalOpts::Instance().flags = GlobalOpts::FlagNoExportQuestion;
    }
    // Removes the PIN prompt and restores the profile, runs the base teardown, and resets the test
    // hooks last.
    void TearDown() override
    {
        win::SetStoreCardPinPrompt(nullptr);
        GlobalOpts::Instance().profileNumber = savedProfile;
        GuiCleanUpTest::TearDown();
        win::testhooks::Reset();
    }
    int savedProfile = 0;
};

}  // namespace

TEST_F(GuiCleanUpStoreCardTest, FullCardIsCleanedAndKeyGenerationSucceedsOnRetry)
{
    // A card with room for one container, taken by a key without certificate.
    win::StoreCardSettings settings;
    settings.number = kCardNumber;
    settings.maxContainers = 1;
    ASSERT_EQ(0, win::JexCreateStoreCard(settings, kPin));
    ASSERT_EQ(0, win::JexInsertStoreCard(kCardReader, settings.number));
    {
        // Scoped so that this provider is released before the clean-up starts.
        auto first = ProviderCSP::Create(win::PROV_RSA_FULL, kBaseCsp);
        ASSERT_TRUE(first->GenerateKeyRSA(2048, L"old", 0x1, nullptr));
    }
    // A bank profile offers the key; this card removes whole containers only.
    GlobalOpts::Instance().profileNumber = 1;
    // The provider falls back to the user's "CA" store for roots; here it
    // exists and is empty.
    {
        SystemStoreWindows ca(L"CA", false);
    }
    // The provider whose key generation hits the full card and calls the clean-up.
    auto csp = ProviderCSP::Create(win::PROV_RSA_FULL, kBaseCsp);

    // The user checks the container but refuses the whole-container
    // question: nothing goes, the card-manager notice is shown, the card
    // stays full.
    Seen refused;
    Answers no;
    no.checkRows = {0};
    // No answers the whole-container question; OK answers the "nothing deleted" box that follows.
    no.boxAnswers = {wxID_NO, wxID_OK};
    Script(refused, no);
    int code = 0;
    // The generation throws a library exception, whose error number is checked below.
    try {
        csp->GenerateKeyRSA(2048, L"new", 0x1, nullptr);
    } catch (const DuzERA2Exception& e) {
        code = e.GetErrorNumber();
    }
    EXPECT_EQ(229, code);
    EXPECT_EQ(1, refused.autoDialogs);
    // Nothing qualifies for automatic deletion, so the first dialog closes by itself and the
    // choose dialog follows.
    EXPECT_TRUE(refused.autoClosedItself);
    ASSERT_EQ(1, refused.chooseDialogs);
    ASSERT_EQ(1u, refused.chooseRows.size());
    // The offered row names the "old" container.
    EXPECT_NE(std::wstring::npos, refused.chooseRows[0][0].find(L"old"));
    ASSERT_EQ(2u, refused.boxes.size());
    std::wstring question = Text("DeleteContainerMsgBoxOldSV");
    question.replace(question.find(L"%s"), 2, L"old");
    EXPECT_EQ(question, refused.boxes[0].message);
    EXPECT_EQ(Text("NothingDelete"), refused.boxes[1].message);
    EXPECT_EQ(1, refused.noticeDialogs);

    // Now the user allows it: the container goes and the generation that
    // the clean-up interrupted succeeds on its retry.
    Seen cleaned;
    Answers yes;
    yes.checkRows = {0};
    // Yes lets the container go; OK answers the success box.
    yes.boxAnswers = {wxID_YES, wxID_OK};
    Script(cleaned, yes);
    // The same call succeeds once the clean-up has freed the card.
    IPrivateKeyPtr made = csp->GenerateKeyRSA(2048, L"new", 0x1, nullptr);
    ASSERT_TRUE(made);
    EXPECT_NE(std::wstring::npos, made->GetName().find(L"new"));
    EXPECT_EQ(1, cleaned.chooseDialogs);
    ASSERT_EQ(2u, cleaned.boxes.size());
    EXPECT_EQ(Text("SuccessDelete"), cleaned.boxes[1].message);
    EXPECT_EQ(0, cleaned.noticeDialogs) << "the notice is shown once per process";
    // A fresh provider reads the card as it is now: "old" gone and "new" present.
    auto check = ProviderCSP::Create(win::PROV_RSA_FULL, kBaseCsp);
    EXPECT_EQ(nullptr, static_cast<IProvider&>(*check).GetKey(L"old"));
    EXPECT_NE(nullptr, static_cast<IProvider&>(*check).GetKey(L"new"));
}
