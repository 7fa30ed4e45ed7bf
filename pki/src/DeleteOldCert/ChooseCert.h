// The second clean-up dialog: lists the objects that may be offered, with a
// check box per row and a keep-keys box, and deletes the checked ones.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <wx/button.h>
#include <wx/checkbox.h>
#include <wx/sizer.h>
#include <wx/stattext.h>

#include "pki/src/GUI/ListBox.h"
#include "pki/src/GUI/wxModalWindow.h"

namespace JexDeleteOldCertLibNS {

class DeleteCert;
class IObjectToDelete;

// Sent by the OK button; deletes the checked rows.
wxDECLARE_EVENT(EVT_CHOOSECERT_DELETE, wxCommandEvent);

class ChooseCert : public DuzERA2Lib::wxModalWindow {
public:
    enum { IdOk = 5100, IdCancel = 5101 };

    explicit ChooseCert(DeleteCert& context);

    DuzERA2Lib::ListBoxCheckBoxes* GetList() const { return m_list; }
    wxCheckBox* GetKeepKeys() const { return m_keepKeys; }
    wxStaticText* GetMessage() const { return m_message; }
    const std::vector<std::shared_ptr<IObjectToDelete>>& GetOfferedObjects() const { return m_offered; }

private:
    struct Texts {
        wxString caption;
        wxString message;
        std::wstring columns[4];  // container name, certificate, serial number, validity
        wxString cancel;
        wxString keepKeys;
    };
    using Offered = std::vector<std::shared_ptr<IObjectToDelete>>;
    ChooseCert(DeleteCert& context, const Texts& texts, Offered offered);
    static Texts LoadTexts(DeleteCert& context);
    static Offered OfferedObjects(DeleteCert& context);

    void OnButton(wxCommandEvent& event);
    void DeleteChecked(wxCommandEvent& event);
    void DeleteCheckedRows();
    void FillList();

    DeleteCert& m_context;
    DuzERA2Lib::ListBoxCheckBoxes* m_list = nullptr;
    wxButton* m_ok = nullptr;
    wxButton* m_cancel = nullptr;
    wxCheckBox* m_keepKeys = nullptr;
    wxStaticText* m_message = nullptr;
    wxBoxSizer* m_mainSizer = nullptr;
    wxBoxSizer* m_buttonSizer = nullptr;
    Offered m_offered;
    int16_t m_containerColumn = -1;
    int16_t m_certColumn = -1;
    int16_t m_validityColumn = -1;
    int16_t m_serialColumn = -1;

    wxDECLARE_EVENT_TABLE();
};

}  // namespace JexDeleteOldCertLibNS
