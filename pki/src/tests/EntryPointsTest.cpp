// Entry points without a display (the Gui* suites need one).
#include <cstdlib>
#include <cstring>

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

}  // namespace
