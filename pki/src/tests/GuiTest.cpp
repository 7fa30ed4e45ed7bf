// Tests that need a display (CTest label "gui"; the suite runs under Xvfb).
#include <cstdlib>
#include <cstring>
#include <fstream>

#include <wx/app.h>
#include <wx/frame.h>
#include <wx/init.h>

#include "pki/src/DuzERA2.h"
#include "pki/src/GUI/DuzERA2_GUI.h"
#include "pki/src/GUI/wxModalWindow.h"
#include "pki/src/framework/DuzERA2Exception.h"
#include "pki/src/framework/GlobalOpts.h"
#include "pki/src/tests/GuiSuiteTest.h"
#include "pki/src/tests/LoggingTest.h"
#include "platform/win_keystore.h"

using namespace DuzERA2Lib;
using PkiTest::Host;

namespace {

using PkiTest::HaveDisplay;

bool g_cryptoFails()
{
    return false;
}

class GuiEntryPointsTest : public PkiTest::LoggingTest {
protected:
    void SetUp() override
    {
        LoggingTest::SetUp();
        if (!HaveDisplay())
            GTEST_SKIP() << "no display";
    }
    void TearDown() override
    {
        TestHooks::SetCryptoInitialize(nullptr);
        DuzERA2_GUI::Uninitialize();
        LoggingTest::TearDown();
    }
};

TEST_F(GuiEntryPointsTest, HostLifeCycleWithDisplay)
{
    AttachHost();
    ASSERT_EQ(0, DuzERA2_Initialize(0xD, 0));
    EXPECT_TRUE(Host::Get().Has(5, L"Initializing DuzERA2 library... RELEASE!"));
    EXPECT_TRUE(Host::Get().Has(5, L"GUI is initialized."));
    EXPECT_TRUE(Host::Get().Has(4, L"DuzERA2 initialized successfully!"));
    EXPECT_TRUE(Host::Get().Texts(2).empty());
    EXPECT_NE(nullptr, dynamic_cast<DuzERA2_GUI*>(&DuzERA2_GUI::GetInstance()));
    EXPECT_TRUE(DuzERA2_GUI::StartedByLibrary());
    // Protected keys of the software key store ask through the library's dialog.
    EXPECT_TRUE(win::keys::HasPassphraseCallback());

    GlobalOpts& opts = GlobalOpts::Instance();
    EXPECT_EQ(0xDu, opts.flags);
    EXPECT_EQ(0, DuzERA2_SetSilent(true));
    EXPECT_TRUE(opts.silent);
    DuzERA2_SetSilent(false);
    // The texts beside the program were loaded.
    EXPECT_FALSE(opts.texts.GetVal4LangKey("PrivKeyExportCaption").empty());

    char* version = nullptr;
    ASSERT_EQ(0, DuzERA2_GetVersion(&version));
    EXPECT_EQ(0, std::strncmp(version, "Product: DuzERA2, Version: v2.1.0.0", 35));
    std::free(version);

    EXPECT_EQ(0, DuzERA2_Uninitialize());
    EXPECT_EQ(nullptr, wxApp::GetInstance());
    EXPECT_FALSE(win::keys::HasPassphraseCallback());
    DuzERA2_ReleaseLogger();
    Host::Get().Reset();
    Log::Error() << "after release";
    EXPECT_TRUE(Host::Get().Lines().empty());
}

TEST_F(GuiEntryPointsTest, CryptoStartFailureGives1)
{
    AttachHost();
    TestHooks::SetCryptoInitialize(&g_cryptoFails);
    EXPECT_EQ(1, DuzERA2_Initialize(0, 0));
    EXPECT_TRUE(Host::Get().Has(2, L"class DuzERA2Lib::DuzERA2Exception (ErrorNumber: 101, ErrorMessage: "
                                   L"'JexCrypt2_Initialize failed.', ErrorDescription: 'An internal error.')"));
    EXPECT_FALSE(Host::Get().Has(4, L"DuzERA2 initialized successfully!"));
}

TEST_F(GuiEntryPointsTest, TextsFallbackAndMalformedFile)
{
    PkiTest::TempDir top;
    const auto module = top.path / "a" / "b" / "c";
    std::filesystem::create_directories(module);
    TestHooks::SetModuleDirectory(module.string());
    AttachHost();

    // Neither file: start-up still succeeds.
    EXPECT_EQ(0, DuzERA2_Initialize(0, 0));
    EXPECT_TRUE(Host::Get().Has(2, L"Can not open file '" + module.wstring() + L"/GUI_texts.json' with translations!"));
    EXPECT_TRUE(Host::Get().Has(2, L"Can not open file '" + module.wstring() +
                                       L"/../../../res/all/GUI_texts.json' with translations!"));
    DuzERA2_Uninitialize();

    // The second path.
    std::filesystem::create_directories(top.path / "res" / "all");
    std::ofstream(top.path / "res" / "all" / "GUI_texts.json")
        << R"({"Keys":[{"Key":"Fallback","Vals":[{"Lang":"en_US","Val":"found"}]}]})";
    EXPECT_EQ(0, DuzERA2_Initialize(0, 0));
    EXPECT_EQ("found", GlobalOpts::Instance().texts.GetVal4LangKey("Fallback"));
    DuzERA2_Uninitialize();

    // A malformed first file fails the start-up; the second is not tried.
    std::ofstream(module / "GUI_texts.json") << R"({"Keys":[],"Comment":1})";
    Host::Get().Reset();
    EXPECT_EQ(1, DuzERA2_Initialize(0, 0));
    EXPECT_TRUE(Host::Get().Has(2, L"LoadDict: Unsupported member [Comment]"));
    EXPECT_TRUE(Host::Get().Has(2, L"class DuzERA2Lib::DuzERA2Exception (ErrorNumber: 102, ErrorMessage: 'LoadDict', "
                                   L"ErrorDescription: 'Invalid parameter value.')"));
}

TEST_F(GuiEntryPointsTest, HostApplicationIsLeftAlone)
{
    auto* host = new wxApp;
    wxApp::SetInstance(host);
    int argc = 0;
    wxChar* argv[] = {nullptr};
    ASSERT_TRUE(wxEntryStart(argc, argv));
    EXPECT_TRUE(DuzERA2_GUI::Initialize());
    EXPECT_EQ(host, wxApp::GetInstance());
    EXPECT_FALSE(DuzERA2_GUI::StartedByLibrary());
    DuzERA2_GUI::Uninitialize();
    EXPECT_EQ(host, wxApp::GetInstance());
    wxEntryCleanup();
    EXPECT_EQ(nullptr, wxApp::GetInstance());
}

// ---- message boxes and the modal window ----

class GuiDialogTest : public PkiTest::LoggingTest {
protected:
    void SetUp() override
    {
        LoggingTest::SetUp();
        if (!HaveDisplay())
            GTEST_SKIP() << "no display";
        ASSERT_TRUE(DuzERA2_GUI::Initialize());
        ASSERT_TRUE(GlobalOpts::Instance().texts.LoadFile(GetModuleDirectory() + "GUI_texts.json"));
        savedFlags = GlobalOpts::Instance().flags;
    }
    void TearDown() override
    {
        GlobalOpts::Instance().flags = savedFlags;
        DuzERA2_GUI::SetMessageBoxFunction(nullptr);
        wxSetAssertHandler(nullptr);
        DuzERA2_GUI::Uninitialize();
        LoggingTest::TearDown();
    }
    std::uint32_t savedFlags = 0;
};

struct Asked {
    int calls = 0;
    wxString message, caption;
    long style = 0;
};

TEST_F(GuiDialogTest, ExportQuestionOnlyYesAllows)
{
    GlobalOpts::Instance().flags = 0;
    Asked asked;
    int answer = wxID_NO;
    DuzERA2_GUI::SetMessageBoxFunction([&](const wxString& m, const wxString& c, long s) {
        ++asked.calls;
        asked.message = m;
        asked.caption = c;
        asked.style = s;
        return answer;
    });
    const std::wstring key = L"\\\\.\\Reader 1\\%s%n container";
    EXPECT_FALSE(DuzERA2_GUI::ExportPrivateKeyMsgBox(key));
    EXPECT_EQ(1, asked.calls);
    EXPECT_EQ(L"The application wants to export the private key " + key + L". Allow the export?",
              asked.message.ToStdWstring());
    EXPECT_EQ(L"Private key export", asked.caption.ToStdWstring());
    EXPECT_EQ(wxYES_NO | wxICON_QUESTION | wxNO_DEFAULT, asked.style);
    answer = wxID_YES;
    EXPECT_TRUE(DuzERA2_GUI::ExportPrivateKeyMsgBox(key));
    answer = wxID_CANCEL;
    EXPECT_FALSE(DuzERA2_GUI::ExportPrivateKeyMsgBox(key));
    GlobalOpts::Instance().flags = 0x4;
    asked.calls = 0;
    EXPECT_TRUE(DuzERA2_GUI::ExportPrivateKeyMsgBox(key));
    EXPECT_EQ(0, asked.calls);
}

TEST_F(GuiDialogTest, SigningNoticeOnlyWithBit1)
{
    Asked asked;
    DuzERA2_GUI::SetMessageBoxFunction([&](const wxString& m, const wxString& c, long s) {
        ++asked.calls;
        asked.message = m;
        asked.caption = c;
        asked.style = s;
        return wxID_OK;
    });
    GlobalOpts::Instance().flags = 0;
    EXPECT_TRUE(DuzERA2_GUI::CreateSignConfirmMsgBox());
    EXPECT_EQ(0, asked.calls);
    GlobalOpts::Instance().flags = 0x1;
    ASSERT_TRUE(GlobalOpts::Instance().texts.SetLanguage("cs_CZ"));
    EXPECT_TRUE(DuzERA2_GUI::CreateSignConfirmMsgBox());
    GlobalOpts::Instance().texts.SetLanguage("en_US");
    EXPECT_EQ(1, asked.calls);
    EXPECT_EQ(wxOK, asked.style);
    EXPECT_EQ(L"Elektronick\u00fd podpis", asked.caption.ToStdWstring());
}

TEST_F(GuiDialogTest, ApplicationDeletesLeftOverPinPadDialog)
{
    AttachHost();
    auto* app = dynamic_cast<DuzERA2_GUI*>(&DuzERA2_GUI::GetInstance());
    ASSERT_NE(nullptr, app);
    app->SetPinPadDialog(new wxModalWindow(nullptr, wxID_ANY, "pin pad"));
    Host::Get().Reset();
    DuzERA2_GUI::Uninitialize();
    EXPECT_EQ(nullptr, wxApp::GetInstance());
    EXPECT_TRUE(Host::Get().Has(5, L"Deleting PinPad dialog!"));
}

std::vector<std::string>& Asserts()
{
    static std::vector<std::string> list;
    return list;
}

void RecordAssert(const wxString&, int, const wxString&, const wxString&, const wxString& msg)
{
    Asserts().push_back(msg.ToStdString());
}

TEST_F(GuiDialogTest, ModalLoopEndsWithCodeAndDisablesOtherWindows)
{
    auto* frame = new wxFrame(nullptr, wxID_ANY, "host");
    frame->Show();
    auto* dialog = new wxModalWindow(nullptr, wxID_ANY, "modal");
    bool frameDisabled = false;
    bool modalInside = false;
    dialog->CallAfter([&] {
        frameDisabled = !frame->IsEnabled();
        modalInside = dialog->IsModal();
        dialog->EndModal(wxID_OK);
    });
    EXPECT_EQ(wxID_OK, dialog->ShowModal());
    EXPECT_TRUE(frameDisabled);
    EXPECT_TRUE(modalInside);
    EXPECT_FALSE(dialog->IsModal());
    EXPECT_TRUE(frame->IsEnabled());
    EXPECT_FALSE(dialog->IsShown());

    // The same loop runs again; hiding while modal ends it with 5101.
    dialog->CallAfter([&] { dialog->Hide(); });
    EXPECT_EQ(wxID_CANCEL, dialog->ShowModal());
    EXPECT_TRUE(frame->IsEnabled());
    dialog->Destroy();
    frame->Destroy();
}

TEST_F(GuiDialogTest, MisuseIsReportedThroughAssertions)
{
    Asserts().clear();
    wxSetAssertHandler(&RecordAssert);
    auto* dialog = new wxModalWindow(nullptr, wxID_ANY, "misuse");
    dialog->EndModal(wxID_OK);
    ASSERT_EQ(1u, Asserts().size());
    EXPECT_EQ("wxModalWindow is not modal", Asserts()[0]);

    int inner = -1;
    dialog->CallAfter([&] {
        inner = dialog->ShowModal();  // twice
        dialog->EndModal(wxID_OK);
        dialog->EndModal(wxID_CANCEL);  // twice
    });
    EXPECT_EQ(wxID_CANCEL, dialog->ShowModal());
    EXPECT_EQ(0, inner);
    ASSERT_EQ(3u, Asserts().size());
    EXPECT_EQ("wxModalWindow:ShowModal called twice", Asserts()[1]);
    EXPECT_EQ("wxModalWindow:EndModal called twice", Asserts()[2]);
    dialog->Destroy();
}

}  // namespace
