// The notice that points the user of an old store card to the store's card
// manager, with a link that starts it.
#pragma once

#include <string>

#include <wx/button.h>
#include <wx/hyperlink.h>
#include <wx/sizer.h>
#include <wx/stattext.h>

#include "pki/src/GUI/wxModalWindow.h"

namespace JexDeleteOldCertLibNS {

class DeleteCert;

class StartCardManager : public DuzERA2Lib::wxModalWindow {
public:
    enum { IdOk = 5100 };

    explicit StartCardManager(DeleteCert& context);

    wxHyperlinkCtrl* GetHyperlink() const { return m_hyperlink; }
    wxStaticText* GetMessage() const { return m_message; }
    // The hyperlink's action, as a click runs it (tests call it directly).
    void RunCardManager();

private:
    struct Texts {
        wxString message;
        wxString link;
    };
    StartCardManager(DeleteCert& context, const Texts& texts);

    void OnButton(wxCommandEvent& event);
    void OnHyperlink(wxHyperlinkEvent& event);

    DeleteCert& m_context;
    wxButton* m_ok = nullptr;
    wxStaticText* m_message = nullptr;
    wxHyperlinkCtrl* m_hyperlink = nullptr;
    wxBoxSizer* m_mainSizer = nullptr;
    wxBoxSizer* m_buttonSizer = nullptr;

    wxDECLARE_EVENT_TABLE();
};

// The card manager's program: key "CardManagerPath" of section
// "DeleteOldCert" in "DuzERA2.ini" beside the program (the installation's
// own configuration, never a per-user file), else kDefaultCardManagerPath.
std::string GetCardManagerPath();
inline constexpr const char* kDefaultCardManagerPath = "/opt/Jex Sorvat/SorvatMgr";
// True when `path` is absolute and names an existing regular file.
bool CardManagerExists(const std::string& path);
// Starts the program at `path` with the argument vector {path} (no shell),
// without waiting for it; false (logged) when it cannot be started.
bool SpawnCardManager(const std::string& path);

}  // namespace JexDeleteOldCertLibNS
