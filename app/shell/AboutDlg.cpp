/*
 * Builds the About dialog and the download dialog, and supplies CHyperLink, a generic wx link that
 * paints its own normal, visited and hover colours. A click reaches OnClicked, which calls
 * OpenUrl. OpenUrl goes through OpenWithBrowser, so an opener set by SetUrlOpener replaces the
 * default browser. On failure it rings the bell and shows a warning built by OpenErrorText. Mouse
 * enter and leave set m_over, and ApplyFont derives the underline from m_over and the m_underline
 * mode.
 */
#include "app/shell/AboutDlg.h"

#include <wx/artprov.h>
#include <wx/button.h>
#include <wx/sizer.h>
#include <wx/statbmp.h>
#include <wx/stattext.h>
#include <wx/utils.h>

#include "app/shell/AppIcon.h"
#include "app/shell/Messages.h"
#include "platform/win_format.h"

namespace {

// Shared by every CHyperLink in the process; while it tests false, links open in the default
// browser.
UrlOpener g_urlOpener;

bool OpenWithBrowser(const std::wstring& url)
{
    if (g_urlOpener)
        return g_urlOpener(url);
    // xdg-open with the URL as one argument, never through a shell.
    return wxLaunchDefaultBrowser(wxString(url));
}

}  // namespace

void SetUrlOpener(UrlOpener opener)
{
    // An opener that tests false puts OpenWithBrowser back on the default browser path.
    g_urlOpener = std::move(opener);
}

CAboutDlg::CAboutDlg(wxWindow* parent)
    : wxDialog(parent, IDD_ABOUTBOX, wxString(L"About Jex Ulvent"), wxDefaultPosition, wxDefaultSize,
               wxCAPTION | wxSYSTEM_MENU | wxCLOSE_BOX)
{
    // Each widget has this dialog as parent, so wx destroys them together.
    auto* icon = new wxStaticBitmap(this, wxID_ANY, wxBitmap(AppIconImage(32)));
    auto* version = new wxStaticText(this, wxID_ANY, wxString(L"Jex Ulvent Version 3.9.2.0"));
    auto* notice = new wxStaticText(this, wxID_ANY,
                                    wxString(L"Certificate requests and renewals for the certification authority."));
    auto* ok = new wxButton(this, wxID_OK, wxString(L"OK"));
    ok->SetDefault();

    auto* texts = new wxBoxSizer(wxVERTICAL);
    texts->Add(version, 0, wxBOTTOM, 8);
    texts->Add(notice, 0);
    auto* row = new wxBoxSizer(wxHORIZONTAL);
    row->Add(icon, 0, wxALL, 12);
    row->Add(texts, 1, wxTOP | wxBOTTOM, 14);
    row->Add(ok, 0, wxALL, 10);
    // Fitting comes after all Adds so the size covers every widget, and centring comes after
    // fitting so it uses the final size.
    SetSizerAndFit(row);
    CentreOnParent();
}

// Static colours shared by every link; each constructor applies them to its own control.
const wxColour CHyperLink::kLinkColour(0, 0, 238);
const wxColour CHyperLink::kVisitedColour(85, 26, 139);
const wxColour CHyperLink::kHoverColour(255, 0, 0);

// When only one of label and url is given, it serves for both: an empty label shows the URL, and
// an empty URL targets the label text.
CHyperLink::CHyperLink(wxWindow* parent, wxWindowID id, const wxString& label, const wxString& url)
    // The generic control: it draws the three colours itself.
    : wxGenericHyperlinkCtrl(parent, id, label.empty() ? url : label, url.empty() ? label : url, wxDefaultPosition,
                             wxDefaultSize, wxHL_CONTEXTMENU | wxNO_BORDER | wxHL_ALIGN_LEFT)
{
    SetNormalColour(kLinkColour);
    SetVisitedColour(kVisitedColour);
    SetHoverColour(kHoverColour);
    SetCursor(wxCursor(wxCURSOR_HAND));
    // The tooltip comes from GetURL rather than url, so it shows the label when url was empty.
    SetToolTip(GetURL());
    // Runs once at construction so the starting font already reflects m_underline and m_over.
    ApplyFont();
    Bind(wxEVT_HYPERLINK, &CHyperLink::OnClicked, this);
    Bind(wxEVT_ENTER_WINDOW, &CHyperLink::OnEnter, this);
    Bind(wxEVT_LEAVE_WINDOW, &CHyperLink::OnLeave, this);
}

void CHyperLink::AssignUrl(const wxString& url)
{
    // SetURL alone would leave the tooltip showing the old URL, so both change together.
    SetURL(url);
    SetToolTip(url);
}

void CHyperLink::SetUnderline(int mode)
{
    // An unchanged mode returns early and skips the font rebuild and repaint.
    if (m_underline == mode)
        return;
    m_underline = mode;
    ApplyFont();
}

void CHyperLink::ApplyFont()
{
    wxFont font = GetFont();
    // Mode 1 underlines at all times; any other mode underlines only while the pointer is over the
    // link.
    font.SetUnderlined(m_underline == 1 || m_over);
    SetFont(font);
    Refresh();
}

void CHyperLink::OnEnter(wxMouseEvent& event)
{
    m_over = true;
    ApplyFont();
    // Skip lets any other handlers of the event run as well.
    event.Skip();
}

void CHyperLink::OnLeave(wxMouseEvent& event)
{
    m_over = false;
    ApplyFont();
    event.Skip();
}

std::wstring CHyperLink::OpenErrorText(int code)
{
    std::wstring text;
    // A code not listed here, such as 7, falls to the default and gives "Unknown Error (7)
    // occurred.".
    switch (code) {
    case 0:
        text = L"The operating system is out\nof memory or resources.";
        break;
    case 2:
        text = L"The specified file was not found.";
        break;
    case 3:
        text = L"The specified path was not found.";
        break;
    case 5:
        text = L"The operating system denied\naccess to the specified file.";
        break;
    case 8:
        text = L"There was not enough memory to complete the operation.";
        break;
    case 11:
        text = L"The .EXE file is invalid\n(non-Win32 .EXE or error in .EXE image).";
        break;
    case 26:
        text = L"A sharing violation occurred. ";
        break;
    case 27:
        text = L"The filename association is\nincomplete or invalid.";
        break;
    case 28:
        text = L"The DDE transaction could not\nbe completed because the request timed out.";
        break;
    case 29:
        text = L"The DDE transaction failed.";
        break;
    case 30:
        text = L"The DDE transaction could not\nbe completed because other DDE transactions\nwere being processed.";
        break;
    case 31:
        text = L"There is no application associated\nwith the given filename extension.";
        break;
    case 32:
        text = L"The specified dynamic-link library was not found.";
        break;
    default:
        text = win::FormatW(128, L"Unknown Error (%d) occurred.", code);
        break;
    }
    // Every text, known or not, gets the same heading and a blank line in front.
    return L"Unable to open hyperlink:\n\n" + text;
}

bool CHyperLink::OpenUrl()
{
    // The hover flag is cleared, but the font is not rebuilt here, so a hover underline stays
    // until the next enter, leave or underline change.
    m_over = false;
    const bool ok = OpenWithBrowser(GetURL().ToStdWstring());
    if (ok) {
        // Only a successful launch marks the link visited, which switches it to kVisitedColour.
        SetVisited(true);
        Refresh();
        return true;
    }
    wxBell();
    // The launcher reports no code of its own: "no application associated".
    ShowOpenError(31);
    return false;
}

void CHyperLink::ShowOpenError(int code)
{
    ShowMessageBox(OpenErrorText(code), MB_ICONWARNING);
}

void CHyperLink::OnClicked(wxHyperlinkEvent&)
{
    // Not skipped: the default handler would open the URL a second time.
    OpenUrl();
}

CHLDialog::CHLDialog(wxWindow* parent)
    : wxDialog(parent, IDD_HLDIALOG, wxString(L"Jex Palvik download"), wxDefaultPosition, wxDefaultSize,
               wxCAPTION | wxSYSTEM_MENU | wxCLOSE_BOX)
{
    auto* icon = new wxStaticBitmap(this, wxID_ANY, wxArtProvider::GetBitmap(wxART_WARNING, wxART_MESSAGE_BOX));
    auto* text = new wxStaticText(this, IDC_HL_TEXT,
                                  wxString(L"The certificate being renewed contains the OID of Slovak policy. Use "
                                           L"the Jex Palvik application for the certificate renewal."));
    // Wrapping at 380 keeps the long notice from widening the dialog when SetSizerAndFit sizes it.
    text->Wrap(380);
    // The link target comes from FormatText(33166) and serves as both the link target and its
    // tooltip.
    const wxString url = FormatText(33166);
    m_link = new CHyperLink(this, IDC_HYPERLINK, wxString(L"Download Jex Palvik application"), url);
    // AssignUrl sets the same URL the constructor received and refreshes the tooltip to match.
    // Underline mode 1 keeps the link underlined even without hover.
    m_link->AssignUrl(url);
    m_link->SetUnderline(1);
    auto* ok = new wxButton(this, wxID_OK, wxString(L"OK"));
    ok->SetDefault();

    auto* right = new wxBoxSizer(wxVERTICAL);
    right->Add(text, 0, wxBOTTOM, 10);
    right->Add(m_link, 0, wxLEFT, 25);
    auto* top = new wxBoxSizer(wxHORIZONTAL);
    top->Add(icon, 0, wxALL, 10);
    top->Add(right, 1, wxTOP | wxRIGHT, 12);
    auto* all = new wxBoxSizer(wxVERTICAL);
    all->Add(top, 1, wxEXPAND);
    all->Add(ok, 0, wxALIGN_CENTRE | wxALL, 10);
    SetSizerAndFit(all);
    CentreOnParent();
}
