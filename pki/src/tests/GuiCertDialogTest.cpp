// The certificate picker and view of the dialog host, the stores' selection
// dialogs and the confirmation asked before a new trusted root, in a real
// window (label "gui", run under Xvfb).
#include <cstdlib>

#include <wx/app.h>

#include "pki/src/Certificates/CertificatesTools.h"
#include "pki/src/Certificates/ICertStore.h"
#include "pki/src/GUI/CertDialogs.h"
#include "pki/src/GUI/DuzERA2_GUI.h"
#include "pki/src/framework/DuzERA2Exception.h"
#include "pki/src/framework/GlobalOpts.h"
#include "pki/src/framework/Tables.h"
#include "pki/src/tests/BridgeTestKeys.h"
#include "pki/src/tests/GuiSuiteTest.h"
#include "pki/src/tests/LoggingTest.h"
#include "pki/src/tests/PkiCertKit.h"
#include "platform/win_crypt32.h"

using namespace DuzERA2Lib;

namespace {

// Sends a button event straight to the dialog's handler, so the modal loop ends as if the user had
// pressed the button.
void Click(wxWindow& dialog, int id)
{
    wxCommandEvent event(wxEVT_BUTTON, id);
    event.SetEventObject(&dialog);
    dialog.GetEventHandler()->ProcessEvent(event);
}

// Picks `row` in the certificate picker (-1: cancel).
void PickRow(int row, int* shownRows = nullptr)
{
    // The hook runs when a modal dialog opens. CallAfter defers the work until the dialog's event
    // loop runs, so the list is filled and Click can end the loop.
    DuzERA2_GUI::SetDialogHook([row, shownRows](wxModalWindow& window) {
        // A dialog of any other type makes this reference cast throw std::bad_cast.
        auto& dialog = dynamic_cast<CertSelectDialog&>(window);
        dialog.CallAfter([&dialog, row, shownRows] {
            if (shownRows)
                *shownRows = dialog.GetList()->GetItemCount();
            if (row < 0) {
                Click(dialog, CertSelectDialog::IdCancel);
                return;
            }
            // Row 0 is deselected first, so only the requested row is selected even if the dialog
            // preselected the first row.
            dialog.GetList()->SetItemState(0, 0, wxLIST_STATE_SELECTED);
            dialog.GetList()->SetItemState(row, wxLIST_STATE_SELECTED, wxLIST_STATE_SELECTED);
            Click(dialog, CertSelectDialog::IdOk);
        });
    });
}

class GuiCertDialogTest : public PkiTest::GuiSuiteTest {
protected:
    // The toolkit is left running: GTK keeps list header widgets across a
    // restart of the toolkit in one process, so a later suite with lists
    // would start on a stale one.
    static void TearDownTestSuite() {}
    // Nothing is built if the base setup skipped or failed. Otherwise each name gets an EC key and
    // a certificate: certs[0] is Alice and certs[1] is Bob.
    void SetUp() override
    {
        GuiSuiteTest::SetUp();
        if (IsSkipped() || HasFatalFailure())
            return;
        for (const char* cn : {"Alice", "Bob"}) {
            keys.push_back(PkiTest::MakeEcKey());
            certs.push_back(PkiTest::MakeCert({cn, keys.back().get()}));
        }
    }
    // Both hooks are cleared before the base teardown, so a later test never gets this test's
    // answers.
    void TearDown() override
    {
        DuzERA2_GUI::SetDialogHook(nullptr);
        DuzERA2_GUI::SetMessageBoxFunction(nullptr);
        GuiSuiteTest::TearDown();
    }
    // Wraps the certificates by index; for example, {1, 0, 0} gives Bob, Alice, Alice, each as a
    // separate memory certificate.
    CertificateList List(const std::vector<int>& which)
    {
        CertificateList out;
        for (int i : which)
            out.push_back(std::make_unique<CertificateMemory>(JexCrypt2Lib::X509Certificate(certs[i].get()), nullptr));
        return out;
    }

    std::vector<ossl::EvpPkeyPtr> keys;
    std::vector<PkiTest::X509Ptr> certs;
};

}  // namespace

TEST_F(GuiCertDialogTest, PickerAnswersTheIndexOfTheFirstEqualCertificate)
{
    // Alice twice: the picker shows her once and answers her first place.
    CertificateList list = List({1, 0, 0});
    // For Bob, Alice, Alice only two rows are shown, and row 1 (Alice) maps back to index 1, her
    // first place in the list.
    int shown = 0;
    PickRow(1, &shown);
    EXPECT_EQ(1, DuzERA2_GUI::SelectCertSysDialog(list));
    EXPECT_EQ(2, shown);
    // Row 0 is Bob at index 0; cancelling the picker gives -1.
    PickRow(0);
    EXPECT_EQ(0, DuzERA2_GUI::SelectCertSysDialog(list));
    PickRow(-1);
    EXPECT_EQ(-1, DuzERA2_GUI::SelectCertSysDialog(list));
}

TEST_F(GuiCertDialogTest, StoresHandOutTheChosenCertificate)
{
    CertStoreMemory memory;
    for (const auto& cert : certs)
        memory.ImportCertificate(PkiTest::Pem(cert.get()), {}, false);
    PickRow(1);
    std::unique_ptr<ICertificate> chosen = memory.SelectCertificateDialog();
    ASSERT_TRUE(chosen);
    EXPECT_EQ(PkiTest::Der(certs[1].get()), chosen->Export());
    PickRow(-1);
    EXPECT_EQ(nullptr, memory.SelectCertificateDialog());

    // The address book store's picker must hand back a store certificate of type
    // CertificateWindows, with the same DER bytes that were imported.
    SystemStoreWindows book(kStoreAddressBook, false);
    book.ImportPartnerCertificate(PkiTest::Pem(certs[0].get()));
    PickRow(0);
    std::unique_ptr<ICertificate> fromStore = book.SelectCertificateDialog();
    ASSERT_TRUE(fromStore);
    EXPECT_NE(nullptr, dynamic_cast<CertificateWindows*>(fromStore.get()));
    EXPECT_EQ(PkiTest::Der(certs[0].get()), fromStore->Export());
}

TEST_F(GuiCertDialogTest, ViewShowsTheCertificate)
{
    std::wstring details;
    DuzERA2_GUI::SetDialogHook([&](wxModalWindow& window) {
        auto& dialog = dynamic_cast<CertViewDialog&>(window);
        dialog.CallAfter([&] {
            details = dialog.GetDetails()->GetValue().ToStdWstring();
            Click(dialog, CertViewDialog::IdOk);
        });
    });
    CertificateMemory alice(JexCrypt2Lib::X509Certificate(certs[0].get()), nullptr);
    // The hook reads the details text before pressing OK; the text must name the subject and
    // contain the thumbprint string.
    EXPECT_TRUE(alice.Show());
    EXPECT_NE(std::wstring::npos, details.find(L"CN=Alice"));
    const std::string thumb = alice.GetX509Certificate().GetThumbprintString();
    EXPECT_NE(std::wstring::npos, details.find(std::wstring(thumb.begin(), thumb.end())));

    int code = 0;
    std::wstring message;
    try {
        // A null context must raise 101 with exactly this message.
        DuzERA2_GUI::ShowCertSysDialog(static_cast<const win::CERT_CONTEXT*>(nullptr));
    } catch (const DuzERA2Exception& e) {
        code = e.GetErrorNumber();
        message = e.GetMessage();
    }
    EXPECT_EQ(101, code);
    EXPECT_EQ(L"ShowCertSysDialog pCertContext is NULL!", message);
    try {
        // Bytes that are not a certificate must raise 219; code is reset to 0 first, so a missing
        // throw fails the check.
        DuzERA2_GUI::ShowCertSysDialog(std::vector<unsigned char>{0x30, 0x00});
        code = 0;
    } catch (const DuzERA2Exception& e) {
        code = e.GetErrorNumber();
    }
    EXPECT_EQ(219, code);
}

TEST_F(GuiCertDialogTest, NewTrustedRootsAreConfirmedByTheUser)
{
    std::wstring asked;
    bool answer = false;
    // Replaces the message box: records the question and returns Yes or No according to answer.
    DuzERA2_GUI::SetMessageBoxFunction([&](const wxString& message, const wxString&, long) {
        asked = message.ToStdWstring();
        return answer ? wxID_YES : wxID_NO;
    });
    SystemStoreWindows my(kStoreMy, false);
    CertificatesTools::CertBlock block = CertificatesTools::ParseCertBlock(PkiTest::Pem(certs[0].get()));
    int code = 0;
    try {
        // When the answer is No, the import is refused with 217, and the question names the
        // certificate's subject.
        my.ImportRootCertificate(block);
    } catch (const DuzERA2Exception& e) {
        code = e.GetErrorNumber();
    }
    EXPECT_EQ(217, code);
    EXPECT_NE(std::wstring::npos, asked.find(L"CN=Alice"));

    answer = true;
    // When the answer is Yes, the same block is imported and appears once in the root store.
    my.ImportRootCertificate(block);
    SystemStoreWindows rootStore(kStoreRoot, true);
    EXPECT_EQ(1u, rootStore.EnumerateCerts().size());
}
