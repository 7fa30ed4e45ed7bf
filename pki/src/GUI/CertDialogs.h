// The certificate view and the certificate picker of the library's dialogs,
// in place of the system's certificate dialogs (cryptui): both read the
// certificates of a CryptoAPI store or context of the platform layer.
#pragma once

#include <vector>

#include <wx/button.h>
#include <wx/textctrl.h>

#include "pki/src/GUI/ListBox.h"
#include "pki/src/GUI/wxModalWindow.h"
#include "platform/win_crypt32.h"

namespace DuzERA2Lib {

// Subject, issuer, serial number, validity and SHA-1 thumbprint, with OK.
class CertViewDialog : public wxModalWindow {
public:
    enum { IdOk = 5100 };
    CertViewDialog(wxWindow* parent, win::PCCERT_CONTEXT context);
    wxTextCtrl* GetDetails() const { return m_details; }

private:
    void OnButton(wxCommandEvent& event);

    wxTextCtrl* m_details = nullptr;
    wxDECLARE_EVENT_TABLE();
};

// The certificates of a store (subject, issuer, valid to) with OK and
// Cancel; the first row starts selected.
class CertSelectDialog : public wxModalWindow {
public:
    enum { IdOk = 5100, IdCancel = 5101 };
    CertSelectDialog(wxWindow* parent, win::HCERTSTORE store);
    ~CertSelectDialog() override;

    // -1 until OK with a selected row.
    int GetSelectedIndex() const { return m_selectedIndex; }
    // A duplicate of the chosen context (the caller's), or null.
    win::PCCERT_CONTEXT TakeChosen();
    ListBox* GetList() const { return m_list; }

private:
    void OnButton(wxCommandEvent& event);

    ListBox* m_list = nullptr;
    std::vector<win::PCCERT_CONTEXT> m_contexts;  // owned
    int m_selectedIndex = -1;
    wxDECLARE_EVENT_TABLE();
};

}  // namespace DuzERA2Lib
