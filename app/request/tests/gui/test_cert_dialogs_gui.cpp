// The certificate viewer and picker as real wx dialogs (label "gui", run
// under Xvfb): they open, show the filtered certificates with the
// preselection, and hand back the user's choice.
#include <gtest/gtest.h>

#include <wx/app.h>
#include <wx/dialog.h>
#include <wx/init.h>
#include <wx/listctrl.h>
#include <wx/textctrl.h>

#include <cstdlib>
#include <functional>

#include "app/request/TCryptoapi.h"
#include "app/request/CertStore.h"
#include "app/request/TCertRequest.h"
#include "app/request/tests/cert_fixtures.h"
#include "app/shell/TextUtils.h"
#include "platform/win_crypt32.h"

using reqtest::CertFixtures;

namespace {

// Returns true only when DISPLAY is set and non-empty. An empty value counts as no display, so the
// suite skips its tests instead of trying to open windows.
bool HaveDisplay()
{
    const char* display = std::getenv("DISPLAY");
    return display && *display;
}

wxDialog* OpenDialog()
{
    // Walks wx's list of top-level windows and takes the first wxDialog that is running a modal
    // loop. WhenOpen reports a failure when this returns nullptr.
    for (wxWindow* w : wxTopLevelWindows) {
        if (auto* dialog = dynamic_cast<wxDialog*>(w); dialog && dialog->IsModal())
            return dialog;
    }
    return nullptr;
}

// Runs `act` on the open modal dialog once the dialog's loop runs.
void WhenOpen(std::function<void(wxDialog&)> act)
{
    // CallAfter queues the lambda on the application's event queue. It therefore runs only when an
    // event loop dispatches, here the modal loop started inside the call under test. `act` is
    // captured by copy because WhenOpen has returned long before the lambda runs.
    wxTheApp->CallAfter([act]() {
        wxDialog* dialog = OpenDialog();
        if (!dialog) {
            ADD_FAILURE() << "no dialog open";
            return;
        }
        act(*dialog);
    });
}

// wx is started once for the whole suite, and the certificate fixtures are built lazily on the
// first test and then shared. Without a display none of this happens and every test is skipped.
class CertDialogsGui : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        // With no display nothing is initialised and s_started stays false; SetUp turns that into
        // a skip.
        if (!HaveDisplay())
            return;
        wxApp::SetInstance(new wxApp);
        // Kept static so argc and argv stay valid for the whole suite after being handed to
        // wxEntryStart.
        static int argc = 1;
        static char name[] = "jex_request_gui_tests";
        static char* argv[] = {name, nullptr};
        s_started = wxEntryStart(argc, argv);
        std::string tmpl = (std::filesystem::temp_directory_path() / "jex_certgui_XXXXXX").string();
        // mkdtemp rewrites the trailing XXXXXX in place, which is why the string's own writable
        // buffer is passed; s_dir is set only when a directory was made.
        if (mkdtemp(tmpl.data()))
            s_dir = new std::filesystem::path(tmpl);
    }
    static void TearDownTestSuite()
    {
        // wxEntryCleanup is paired with a successful wxEntryStart only.
        if (s_started)
            wxEntryCleanup();
        if (s_dir) {
            std::error_code ec;
            std::filesystem::remove_all(*s_dir, ec);
            delete s_dir;
        }
    }
    void SetUp() override
    {
        if (!HaveDisplay() || !s_started)
            GTEST_SKIP() << "no display";
        // The platform root must point into the suite directory before any fixture or store is
        // touched. The root-store confirmation hook answers yes, so adding certificates needs no
        // prompt.
        setenv("JEX_PLATFORM_ROOT", (*s_dir / "root").c_str(), 1);
        win::SetRootStoreConfirmation([](win::PCCERT_CONTEXT) { return true; });
        // The fixtures are made once, on the first test that gets this far, and reused by later
        // tests.
        if (!s_fixtures)
            s_fixtures = new CertFixtures(*s_dir);
        // No scripted dialogs are installed, so the call under test opens its own wx dialog.
        SetCertificateDialogs(nullptr);
    }
    void TearDown() override
    {
        // Undoes the two global settings of SetUp so later suites see neither the hook nor the
        // root override.
        win::SetRootStoreConfirmation(nullptr);
        unsetenv("JEX_PLATFORM_ROOT");
    }

    static bool s_started;
    static std::filesystem::path* s_dir;
    static CertFixtures* s_fixtures;
};

bool CertDialogsGui::s_started = false;
std::filesystem::path* CertDialogsGui::s_dir = nullptr;
CertFixtures* CertDialogsGui::s_fixtures = nullptr;

}  // namespace

TEST_F(CertDialogsGui, PickerShowsTheFilteredListAndReturnsTheChoice)
{
    CertFixtures::AddToStore(L"MY", s_fixtures->Der("ee"));
    CertFixtures::AddToStore(L"MY", s_fixtures->Der("enc"));
    CertFixtures::AddToStore(L"MY", s_fixtures->Der("plain"));  // no key usage: never offered

    // m_check_valid 0 skips the validity check, and m_ku_mask -1 has every bit set, so any key
    // usage matches. m_select_dn names the certificate the picker should preselect.
    RenewChoice filter;
    filter.m_check_valid = 0;
    filter.m_ku_mask = -1;
    filter.m_select_dn = L"C=CZ, CN=Encryption Only";

    // The sentinels differ from any real result, so a callback that never ran shows up as failed
    // expectations below.
    int rows = -1;
    long preselected = -2;
    wxString title;
    // Registered before SelectCertificate because the dialog's modal loop runs inside that call.
    // The callback inspects the list and then ends the loop, which lets SelectCertificate return.
    WhenOpen([&](wxDialog& dialog) {
        title = dialog.GetTitle();
        auto* list = dynamic_cast<wxListCtrl*>(dialog.FindWindow("certificate_list"));
        ASSERT_NE(list, nullptr);
        rows = list->GetItemCount();
        // Searching from -1 for the selected state gives the index of the first selected row, or
        // -1 when none is selected.
        preselected = list->GetNextItem(-1, wxLIST_NEXT_ALL, wxLIST_STATE_SELECTED);
        EXPECT_EQ(list->GetItemText(0, 0), wxString(L"Jan Novák"));
        EXPECT_EQ(list->GetItemText(0, 1), wxString(L"Test Issuing CA"));
        // The user picks the first row instead.
        list->SetItemState(0, wxLIST_STATE_SELECTED, wxLIST_STATE_SELECTED);
        dialog.EndModal(wxID_OK);
    });
    TCryptoapi api;
    TCertInfo out;
    ASSERT_TRUE(api.SelectCertificate(nullptr, filter, out));
    EXPECT_EQ(title, wxString(L"Select certificate"));
    // Two rows: "plain" has no key usage and is left out, leaving "ee" and "enc".
    EXPECT_EQ(rows, 2);
    // Row 1 is preselected because its certificate matches m_select_dn. The returned subject below
    // is row 0's, showing the user's click wins over the preselection.
    EXPECT_EQ(preselected, 1);
    EXPECT_EQ(out.m_subject, L"Jan Novák");

    // Ending the dialog with Cancel makes SelectCertificate return false.
    WhenOpen([](wxDialog& dialog) { dialog.EndModal(wxID_CANCEL); });
    EXPECT_FALSE(api.SelectCertificate(nullptr, filter, out));
}

TEST_F(CertDialogsGui, ViewerShowsTheCertificate)
{
    wxString text;
    WhenOpen([&](wxDialog& dialog) {
        auto* body = dynamic_cast<wxTextCtrl*>(dialog.FindWindow("certificate_text"));
        ASSERT_NE(body, nullptr);
        text = body->GetValue();
        dialog.EndModal(wxID_OK);
    });
    TCryptoapi api;
    // The callback reads the text control before closing the viewer. The checks then look for a
    // field label and the issuer's name in what was shown.
    ASSERT_TRUE(api.ShowCertificateText(nullptr, ToWide(s_fixtures->Pem("ee"))));
    EXPECT_NE(text.Find(L"Serial Number"), wxNOT_FOUND);
    EXPECT_NE(text.Find(L"Test Issuing CA"), wxNOT_FOUND);
}
