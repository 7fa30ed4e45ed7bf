// The card chooser and the shared list controls, in a real window (label
// "gui", run under Xvfb).
#include <cstdlib>

#include <wx/app.h>
#include <wx/frame.h>
#include <wx/uiaction.h>

#include "jexstd/JexException.h"
#include "pki/src/GUI/ChooseCard.h"
#include "pki/src/GUI/DuzERA2_GUI.h"
#include "pki/src/GUI/ListBox.h"
#include "pki/src/GUI/SmallDialogs.h"
#include "pki/src/framework/DuzERA2Exception.h"
#include "pki/src/framework/GlobalOpts.h"
#include "pki/src/tests/FakeProvider.h"
#include "pki/src/tests/GuiSuiteTest.h"
#include "pki/src/tests/LoggingTest.h"

using namespace DuzERA2Lib;

namespace {

// Three cards, each in its own reader and provider; the chooser lists them in this order.
CardList ThreeCards()
{
    CardList cards;
    cards.push_back(std::make_unique<PkiTest::FakeCard>(L"Card A", L"Reader 1", L"Provider X"));
    cards.push_back(std::make_unique<PkiTest::FakeCard>(L"Card B", L"Reader 2", L"Provider Y"));
    cards.push_back(std::make_unique<PkiTest::FakeCard>(L"Card C", L"Reader 3", L"Provider Z"));
    return cards;
}

// Delivers a button event directly to the dialog's handler, so its modal loop ends as if the
// button had been clicked.
void Click(wxWindow& dialog, int id)
{
    wxCommandEvent event(wxEVT_BUTTON, id);
    event.SetEventObject(&dialog);
    dialog.GetEventHandler()->ProcessEvent(event);
}

// The toolkit runs for the whole suite: GTK's renderer keeps the list
// header's widgets across a restart of the toolkit in one process.
class GuiChooserTest : public PkiTest::GuiSuiteTest {
protected:
    // Clears every option flag so the chooser dialog is not suppressed, and keeps the old value
    // for TearDown to restore.
    void SetUp() override
    {
        GuiSuiteTest::SetUp();
        if (IsSkipped() || HasFatalFailure())
            return;
        savedFlags = GlobalOpts::Instance().flags;
        GlobalOpts::Instance().flags = 0;
    }
    void TearDown() override
    {
        GlobalOpts::Instance().flags = savedFlags;
        DuzERA2_GUI::SetDialogHook(nullptr);
        GuiSuiteTest::TearDown();
    }
    std::uint32_t savedFlags = 0;
};

}  // namespace

TEST_F(GuiChooserTest, DialogShowsTheCardsAndReturnsTheChosenOne)
{
    const auto& texts = GlobalOpts::Instance().texts;
    CardList cards = ThreeCards();
    bool inspected = false;
    // Inspects the dialog once its loop is running, then picks the third card and presses OK.
    DuzERA2_GUI::SetDialogHook([&](wxModalWindow& window) {
        auto& dialog = dynamic_cast<ChooseCard&>(window);
        dialog.CallAfter([&] {
            inspected = true;
            EXPECT_EQ(wxString(texts.GetVal4LangKeyW("ChooseCardCaption")), dialog.GetTitle());
            // Size and widths are checked exactly; the columns' 240 + 150 + 180 = 570 fit inside
            // the 620 width.
            EXPECT_EQ(wxSize(620, 250), dialog.GetSize());
            ListBox* list = dialog.GetList();
            ASSERT_EQ(3, list->GetItemCount());
            EXPECT_EQ(3, list->GetColumnCount());
            EXPECT_EQ(240, list->GetColumnWidth(0));
            EXPECT_EQ(150, list->GetColumnWidth(1));
            EXPECT_EQ(180, list->GetColumnWidth(2));
            // Columns run reader, card, provider, which is not the order FakeCard's constructor
            // takes them in.
            EXPECT_EQ("Reader 2", list->GetItemText(1, 0));
            EXPECT_EQ("Card B", list->GetItemText(1, 1));
            EXPECT_EQ("Provider Y", list->GetItemText(1, 2));
            // The first row starts selected, so it is deselected before row 2 is selected.
            EXPECT_EQ(0, list->GetFirstSelected());
            list->SetItemState(0, 0, wxLIST_STATE_SELECTED);
            list->SetItemState(2, wxLIST_STATE_SELECTED, wxLIST_STATE_SELECTED);
            Click(dialog, ChooseCard::IdOk);
        });
    });
    std::unique_ptr<CardIdentifier> chosen = DuzERA2_GUI::CreateChooseCardDialog(cards);
    EXPECT_TRUE(inspected);
    ASSERT_NE(nullptr, chosen);
    EXPECT_EQ(L"Card C", chosen->GetCardName());
    // The chosen card is moved out of the list, leaving two; after cancel the list keeps all
    // three, as the next test checks.
    EXPECT_EQ(2u, cards.size());
    // The choice is logged at level 5 with the row index and the button.
    EXPECT_TRUE(PkiTest::Host::Get().Has(5, L"Selected index: 2, btn: OK"));
}

TEST_F(GuiChooserTest, CancelAndEmptySelectionGiveNoCard)
{
    struct Case {
        const char* what;
        bool clearSelection;
        int button;
    } cases[] = {
        {"cancel", false, ChooseCard::IdCancel},
        {"OK without a selected row", true, ChooseCard::IdOk},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        CardList cards = ThreeCards();
        DuzERA2_GUI::SetDialogHook([&](wxModalWindow& window) {
            auto& dialog = dynamic_cast<ChooseCard&>(window);
            // Clearing row 0, the only preselected row, leaves nothing selected, and OK then gives
            // no card, as cancel does.
            dialog.CallAfter([&dialog, c] {
                if (c.clearSelection)
                    dialog.GetList()->SetItemState(0, 0, wxLIST_STATE_SELECTED);
                Click(dialog, c.button);
            });
        });
        EXPECT_EQ(nullptr, DuzERA2_GUI::CreateChooseCardDialog(cards));
        EXPECT_EQ(3u, cards.size());
    }
}

TEST_F(GuiChooserTest, ProviderReportsCancelledChooserAs224AndSwitchTakesFirst)
{
    PkiTest::FakeProvider provider;
    provider.cards = {{L"Card A", L"Reader 1"}, {L"Card B", L"Reader 2"}};
    DuzERA2_GUI::SetDialogHook(
        [&](wxModalWindow& window) { window.CallAfter([&window] { Click(window, ChooseCard::IdCancel); }); });
    try {
        // With two cards the provider opens the chooser, and cancelling it comes back as error
        // 224.
        provider.GetCard(L"");
        ADD_FAILURE() << "no exception";
    } catch (const DuzERA2Exception& e) {
        EXPECT_EQ(224, e.GetCode());
    }

    // Option 0x8: no dialog (the hook would cancel it).
    GlobalOpts::Instance().flags = GlobalOpts::FlagNoChooseCardDialog;
    CardList none;
    // With the flag set, the dialog function returns null for an empty list, and GetCard below
    // takes the first card (Reader 1) instead of asking.
    EXPECT_EQ(nullptr, DuzERA2_GUI::CreateChooseCardDialog(none));
    auto card = provider.GetCard(L"");
    ASSERT_NE(nullptr, card);
    EXPECT_EQ(L"Reader 1", card->GetReaderName());
}

TEST_F(GuiChooserTest, ListBoxRowsAndCheckBoxes)
{
    // Bare frame and controls, not run modally; frame->Destroy at the end also destroys the child
    // controls.
    auto* frame = new wxFrame(nullptr, wxID_ANY, "lists", wxDefaultPosition, wxSize(500, 400));
    auto* list = new ListBox(frame, wxID_ANY, wxPoint(0, 0), wxSize(480, 120));
    // InsertColumn returns the new column's index.
    EXPECT_EQ(0, list->InsertColumn(L"one", 100));
    EXPECT_EQ(1, list->InsertColumn(L"two", 100));
    list->AppendRow({L"a", L"b"});
    // A row with no cells raises and adds nothing, so the count stays at 1.
    EXPECT_THROW(list->AppendRow({}), jexstd::StdLibException);
    EXPECT_EQ(1, list->GetRowCount());
    EXPECT_TRUE(list->DeleteAllItems());
    EXPECT_EQ(0, list->GetRowCount());

    auto* checks = new ListBoxCheckBoxes(frame, wxID_ANY, wxPoint(0, 130), wxSize(480, 200));
    checks->InsertColumn(L"item", 200);
    checks->AppendRow({L"first"});
    checks->AppendRow({L"second"});
    frame->Show();
    // Yielding lets the frame be laid out and shown, so GetItemRect returns real positions.
    for (int i = 0; i < 20; ++i)
        wxTheApp->Yield(true);

    wxRect row;
    ASSERT_TRUE(checks->GetItemRect(1, row));
    // A press where the user clicks: on the window that shows the rows.
    auto press = [&](const wxPoint& at) {
        wxWindow* rows = checks->GetRowsWindow();
        wxMouseEvent event(wxEVT_LEFT_DOWN);
        event.SetPosition(rows->ScreenToClient(checks->ClientToScreen(at)));
        event.SetEventObject(rows);
        event.SetLeftDown(true);
        rows->GetEventHandler()->ProcessEvent(event);
    };
    // A press 5 pixels into row 1, halfway down, checks that row only.
    press(row.GetPosition() + wxPoint(5, row.height / 2));
    EXPECT_TRUE(checks->IsChecked(1));
    EXPECT_FALSE(checks->IsChecked(0));
    EXPECT_EQ(std::vector<int>{1}, checks->GetCheckedIndexes());
    // A press three rows below the last row hits no row and changes nothing.
    press(wxPoint(5, row.GetBottom() + 3 * row.height));  // below the last row
    EXPECT_EQ(std::vector<int>{1}, checks->GetCheckedIndexes());
    // A second press on the same row unchecks it, leaving no row checked.
    press(row.GetPosition() + wxPoint(5, row.height / 2));
    EXPECT_TRUE(checks->GetCheckedIndexes().empty());

    auto* rows = new NonSelectableListBox(frame, wxID_ANY, wxDefaultPosition, wxSize(200, 100), *wxNORMAL_FONT);
    rows->AddItem(L"Deleting");
    rows->AppendToLastItem(L" OK");
    EXPECT_EQ(L"Deleting OK", rows->GetItemText(0));
    // Appending to an empty last item leaves it empty. Out-of-range indexes read as empty, and
    // SetItemText on them is ignored.
    rows->AddEmptyItem();
    rows->AppendToLastItem(L" OK");
    EXPECT_EQ(L"", rows->GetItemText(1));
    EXPECT_EQ(L"", rows->GetItemText(-1));
    EXPECT_EQ(L"", rows->GetItemText(2));
    rows->SetItemText(5, L"ignored");
    rows->SetItemText(1, L"done");
    EXPECT_EQ(L"done", rows->GetItemText(1));
    frame->Destroy();
}

TEST_F(GuiChooserTest, TextEntryAndPinPadNotice)
{
    struct Case {
        int button;
        std::wstring result;
    } cases[] = {{TextEntryDialog::IdOk, L"typed"}, {TextEntryDialog::IdCancel, L""}};
    // The typed text is returned only on OK; cancel gives an empty result even though the field
    // holds text.
    for (const Case& c : cases) {
        auto* dialog = new TextEntryDialog(nullptr, "title", "prompt");
        dialog->CallAfter([dialog, c] {
            dialog->GetTextField()->SetValue("typed");
            Click(*dialog, c.button);
        });
        dialog->ShowModal();
        EXPECT_EQ(c.result, dialog->GetResult());
        dialog->Destroy();
    }

    // The notice leaves its loop at once and stays on screen.
    auto* notice = new PinPadNotice(nullptr, "PIN pad", "Enter the PIN on the reader");
    // ShowModal returns at once for this notice and leaves it visible; the reason is logged at
    // level 5.
    notice->ShowModal();
    EXPECT_TRUE(notice->WasShown());
    EXPECT_TRUE(notice->IsShown());
    EXPECT_TRUE(PkiTest::Host::Get().Has(5, L"PinPad dialog is showen exiting main event loop. Interaction with dialog "
                                            L"is not possible (but also not required)."));
    notice->Destroy();
}
