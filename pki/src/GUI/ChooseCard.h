// The card chooser: a modal window listing the cards (reader, card,
// provider) with OK and Cancel, shown when a provider finds several cards.
#pragma once

#include <memory>
#include <vector>

#include <wx/button.h>
#include <wx/sizer.h>

#include "pki/src/GUI/ListBox.h"
#include "pki/src/GUI/wxModalWindow.h"

namespace DuzERA2Lib {

class CardIdentifier;

class ChooseCard : public wxModalWindow {
public:
    enum { IdOk = 5100, IdCancel = 5101 };

    explicit ChooseCard(const std::vector<std::unique_ptr<CardIdentifier>>& cards);

    // -1 until a button is pressed; after OK the selected row (or -1 when
    // none is selected), after Cancel -1.
    int GetSelectedIndex() const { return m_selectedIndex; }
    ListBox* GetList() const { return m_list; }

private:
    void OnButton(wxCommandEvent& event);

    ListBox* m_list = nullptr;
    wxButton* m_ok = nullptr;
    wxButton* m_cancel = nullptr;
    wxBoxSizer* m_mainSizer = nullptr;
    wxStaticBoxSizer* m_groupSizer = nullptr;
    wxBoxSizer* m_buttonSizer = nullptr;
    short m_readerColumn = -1;
    short m_cardColumn = -1;
    short m_providerColumn = -1;
    int m_selectedIndex = -1;

    wxDECLARE_EVENT_TABLE();
};

}  // namespace DuzERA2Lib
