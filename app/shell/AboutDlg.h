// The About box, the renewal notice with its download link, and the
// hyperlink control.
#pragma once

#include <functional>
#include <string>

#include <wx/dialog.h>
#include <wx/hyperlink.h>
#include <wx/generic/hyperlink.h>

// Dialog and control ids kept from the resource design.
inline constexpr int IDD_ABOUTBOX = 100;
inline constexpr int IDD_HLDIALOG = 102;
inline constexpr int IDC_HL_TEXT = 133;
inline constexpr int IDC_HYPERLINK = 1000;

class CAboutDlg : public wxDialog {
public:
    explicit CAboutDlg(wxWindow* parent);
};

// Opens a URL in the user's browser; true on success. Replaceable for tests.
using UrlOpener = std::function<bool(const std::wstring& url)>;
void SetUrlOpener(UrlOpener opener);  // empty: wxLaunchDefaultBrowser

// A link that looks and behaves like a web link: blue, purple once visited,
// red while hovered, hand cursor, the URL as tooltip; a click opens the URL.
class CHyperLink : public wxGenericHyperlinkCtrl {
public:
    static const wxColour kLinkColour;     // RGB(0,0,238)
    static const wxColour kVisitedColour;  // RGB(85,26,139)
    static const wxColour kHoverColour;    // RGB(255,0,0)

    CHyperLink(wxWindow* parent, wxWindowID id, const wxString& label, const wxString& url);

    void AssignUrl(const wxString& url);
    // -1: underlined only while hovered; 1: always underlined.
    void SetUnderline(int mode);
    int GetUnderline() const { return m_underline; }
    // Opens the URL; on failure beeps and shows the error text.
    bool OpenUrl();
    bool IsOver() const { return m_over; }

    // "Unable to open hyperlink:\n\n" + the text for an error code.
    static std::wstring OpenErrorText(int code);
    // Shows OpenErrorText(code) in a warning box.
    static void ShowOpenError(int code);

private:
    void OnClicked(wxHyperlinkEvent& event);
    void OnEnter(wxMouseEvent& event);
    void OnLeave(wxMouseEvent& event);
    void ApplyFont();

    bool m_over = false;
    int m_underline = -1;
};

class CHLDialog : public wxDialog {
public:
    explicit CHLDialog(wxWindow* parent);
    CHyperLink* Link() const { return m_link; }

private:
    CHyperLink* m_link = nullptr;
};
