/*
 * Builds the card chooser from dictionary labels: a framed list with reader, card and provider
 * columns, one row per non-null card, and OK and Cancel centred below. The first row starts
 * selected and OK holds the focus, so Enter takes the first card. OnButton records the outcome and
 * ends the modal loop; the caller reads GetSelectedIndex after ShowModal returns.
 */
#include "pki/src/GUI/ChooseCard.h"

#include <wx/statbox.h>

#include "pki/src/Card/CardIdentifier.h"
#include "pki/src/framework/GlobalOpts.h"
#include "pki/src/framework/Logger.h"

namespace DuzERA2Lib {

// clang-format off
wxBEGIN_EVENT_TABLE(ChooseCard, wxModalWindow)
    EVT_BUTTON(ChooseCard::IdOk, ChooseCard::OnButton)
    EVT_BUTTON(ChooseCard::IdCancel, ChooseCard::OnButton)
wxEND_EVENT_TABLE()
// clang-format on

namespace {
// Wraps the dictionary's wide text for wx controls.
wxString Text(const char* key)
{
    return wxString(GlobalOpts::Instance().texts.GetVal4LangKeyW(key));
}

}  // namespace

ChooseCard::ChooseCard(const std::vector<std::unique_ptr<CardIdentifier>>& cards)
    : wxModalWindow(nullptr, wxID_ANY, Text("ChooseCardCaption"), wxDefaultPosition, wxSize(620, 250),
                    wxDEFAULT_FRAME_STYLE, "modalwindow")
{
    m_mainSizer = new wxBoxSizer(wxVERTICAL);
    auto* group =
        new wxStaticBox(this, wxID_ANY, Text("ChooseCardList"), wxDefaultPosition, wxDefaultSize, 0, "groupBox");
    m_groupSizer = new wxStaticBoxSizer(group, wxVERTICAL);

    m_list =
        new ListBox(group, wxID_ANY, wxDefaultPosition, wxSize(-1, 130), wxLC_REPORT, wxDefaultValidator, "listCtrl");
    m_readerColumn = static_cast<short>(m_list->InsertColumn(Text("ChooseCardReaderName").ToStdWstring(), 240));
    m_cardColumn = static_cast<short>(m_list->InsertColumn(Text("ChooseCardName").ToStdWstring(), 150));
    m_providerColumn = static_cast<short>(m_list->InsertColumn(Text("ChooseCardProvider").ToStdWstring(), 180));
    // A null entry adds no row.
    for (const auto& card : cards)
        if (card)
            m_list->AppendRow({card->GetReaderName(), card->GetCardName(), card->GetProviderName()});
    // Preselecting row 0 makes OK without a click choose the first card.
    if (m_list->GetItemCount() > 0)
        m_list->SetItemState(0, wxLIST_STATE_SELECTED, wxLIST_STATE_SELECTED);

    m_groupSizer->Add(m_list, 0, wxEXPAND | wxLEFT | wxRIGHT, 5);
    m_groupSizer->AddSpacer(10);
    m_mainSizer->Add(m_groupSizer, 1, wxEXPAND | wxLEFT | wxRIGHT | wxTOP, 5);

    // Both buttons have a fixed 80 by 22 size.
    m_ok = new wxButton(this, IdOk, "OK", wxDefaultPosition, wxSize(80, 22));
    m_cancel = new wxButton(this, IdCancel, Text("BtnCancel"), wxDefaultPosition, wxSize(80, 22));
    m_ok->SetDefault();
    m_ok->SetFocus();
    m_buttonSizer = new wxBoxSizer(wxHORIZONTAL);
    // Stretch spacers on both sides centre the pair, with 20 pixels between the buttons.
    m_buttonSizer->AddStretchSpacer();
    m_buttonSizer->Add(m_ok);
    m_buttonSizer->AddSpacer(20);
    m_buttonSizer->Add(m_cancel);
    m_buttonSizer->AddStretchSpacer();
    m_mainSizer->Add(m_buttonSizer, 1, wxEXPAND | wxLEFT | wxRIGHT | wxTOP, 10);

    SetSizer(m_mainSizer);
    Layout();
    Centre(wxBOTH);
}

void ChooseCard::OnButton(wxCommandEvent& event)
{
    // Any id other than IdCancel counts as OK; only Cancel gives -1 and result 0.
    const bool ok = event.GetId() != IdCancel;
    m_selectedIndex = ok ? m_list->GetFirstSelected() : -1;
    Log::Debug() << "Selected index: " << m_selectedIndex << ", btn: " << (ok ? "OK" : "cancel");
    // EndModal is deferred until this handler has returned; the result is 1 for OK and 0 for
    // Cancel.
    CallAfter([this, ok] { EndModal(ok ? 1 : 0); });
}

}  // namespace DuzERA2Lib
