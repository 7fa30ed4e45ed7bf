/*
 * Builds the two certificate dialogs on wxModalWindow from the encoded bytes of CryptoAPI-style
 * contexts, parsed with X509Certificate. The view dialog writes subject, issuer, decimal serial,
 * local validity dates and thumbprint into one read-only text box. The picker adds one row per
 * store certificate and keeps a duplicated context per row in the same order, so row i is
 * m_contexts[i]. Button handlers record the outcome and end the modal loop through CallAfter. The
 * caller must read TakeChosen before destroying the picker, whose destructor frees the duplicates.
 */
#include "pki/src/GUI/CertDialogs.h"

#include <ctime>

#include <wx/sizer.h>

#include "crypt/src/x509/X509Certificate.h"
#include "crypt/src/x509/X509Name.h"
#include "pki/src/framework/GlobalOpts.h"
#include "pki/src/framework/Logger.h"

namespace DuzERA2Lib {

namespace {

// Labels come from the language dictionary in GlobalOpts, looked up by key.
std::wstring Text(const char* key)
{
    return GlobalOpts::Instance().texts.GetVal4LangKeyW(key);
}

std::wstring DateText(std::int64_t time)
{
    const std::time_t t = static_cast<std::time_t>(time);
    std::tm local{};
    localtime_r(&t, &local);
    char text[32];
    std::strftime(text, sizeof text, "%d.%m.%Y %H:%M:%S", &local);
    // Widened byte by byte, which suits the ASCII digits and separators this format produces.
    return std::wstring(text, text + std::char_traits<char>::length(text));
}

std::wstring Narrow(const std::string& text)
{
    // Each char becomes one wchar_t with the same value, which keeps ASCII text such as the
    // serial's digits intact.
    return std::wstring(text.begin(), text.end());
}

JexCrypt2Lib::X509Certificate CertOf(win::PCCERT_CONTEXT context)
{
    // Parses the context's encoded bytes; the context must not be null.
    return JexCrypt2Lib::X509Certificate(context->pbCertEncoded, static_cast<int>(context->cbCertEncoded));
}

// The common name, else the whole name.
std::wstring ShortName(const JexCrypt2Lib::X509Name& name, const std::wstring& whole)
{
    return name.GetCommonName().empty() ? whole : name.GetCommonName();
}

}  // namespace

// ---- view ----

// clang-format off
wxBEGIN_EVENT_TABLE(CertViewDialog, wxModalWindow)
    EVT_BUTTON(CertViewDialog::IdOk, CertViewDialog::OnButton)
wxEND_EVENT_TABLE()
// clang-format on

CertViewDialog::CertViewDialog(wxWindow* parent, win::PCCERT_CONTEXT context)
    : wxModalWindow(parent, wxID_ANY, Text("CertViewCaption"), wxDefaultPosition, wxSize(620, 320),
                    wxDEFAULT_DIALOG_STYLE | wxRESIZE_BORDER)
{
    // All fields are gathered into one string first, so the text box is created with its final
    // contents.
    const JexCrypt2Lib::X509Certificate cert = CertOf(context);
    std::wstring details;
    details += Text("CertFieldSubject") + L": " + cert.GetSubjectNameString(0) + L"\n";
    details += Text("CertFieldIssuer") + L": " + cert.GetIssuerNameString(0) + L"\n";
    details += Text("CertFieldSerial") + L": " + Narrow(cert.GetSerialNumberStringDec()) + L"\n";
    details += Text("CertFieldValidFrom") + L": " + DateText(cert.GetNotBefore()) + L"\n";
    details += Text("CertFieldValidTo") + L": " + DateText(cert.GetNotAfter()) + L"\n";
    details += Text("CertFieldThumbprint") + L": " + Narrow(cert.GetThumbprintString());

    auto* sizer = new wxBoxSizer(wxVERTICAL);
    // Proportion 1 in the sizer below lets the box take the spare height on resize; the no-wrap
    // style keeps each long name on one line.
    m_details = new wxTextCtrl(this, wxID_ANY, details, wxDefaultPosition, wxSize(-1, 220),
                               wxTE_MULTILINE | wxTE_READONLY | wxTE_DONTWRAP);
    sizer->Add(m_details, 1, wxEXPAND | wxALL, 8);
    auto* ok = new wxButton(this, IdOk, "OK");
    ok->SetDefault();
    sizer->Add(ok, 0, wxALIGN_CENTER | wxBOTTOM, 8);
    SetSizer(sizer);
    Layout();
    Centre(wxBOTH);
}

void CertViewDialog::OnButton(wxCommandEvent&)
{
    // EndModal is deferred until this handler has returned; ShowCertSysDialog ignores the result
    // 1.
    CallAfter([this] { EndModal(1); });
}

// ---- picker ----

// clang-format off
wxBEGIN_EVENT_TABLE(CertSelectDialog, wxModalWindow)
    EVT_BUTTON(CertSelectDialog::IdOk, CertSelectDialog::OnButton)
    EVT_BUTTON(CertSelectDialog::IdCancel, CertSelectDialog::OnButton)
wxEND_EVENT_TABLE()
// clang-format on

CertSelectDialog::CertSelectDialog(wxWindow* parent, win::HCERTSTORE store)
    : wxModalWindow(parent, wxID_ANY, Text("CertSelectCaption"), wxDefaultPosition, wxSize(680, 300),
                    wxDEFAULT_DIALOG_STYLE | wxRESIZE_BORDER)
{
    auto* sizer = new wxBoxSizer(wxVERTICAL);
    m_list = new ListBox(this, wxID_ANY, wxDefaultPosition, wxSize(-1, 200), wxLC_REPORT | wxLC_SINGLE_SEL);
    m_list->InsertColumn(Text("CertFieldSubject"), 260);
    m_list->InsertColumn(Text("CertFieldIssuer"), 220);
    m_list->InsertColumn(Text("CertFieldValidTo"), 150);
    win::PCCERT_CONTEXT context = nullptr;
    // Each call takes the previous context and returns the next, following CryptoAPI's enumeration
    // contract; a null store lists nothing.
    while (store && (context = win::CertEnumCertificatesInStore(store, context)) != nullptr) {
        const JexCrypt2Lib::X509Certificate cert = CertOf(context);
        m_list->AppendRow({ShortName(cert.GetSubjectName(), cert.GetSubjectNameString(0)),
                           ShortName(cert.GetIssuerName(), cert.GetIssuerNameString(0)), DateText(cert.GetNotAfter())});
        // The duplicate outlives the enumeration, and its position matches the row just appended.
        m_contexts.push_back(win::CertDuplicateCertificateContext(context));
    }
    // The first row is preselected, so OK without a click picks it.
    if (m_list->GetItemCount() > 0)
        m_list->SetItemState(0, wxLIST_STATE_SELECTED, wxLIST_STATE_SELECTED);
    sizer->Add(m_list, 1, wxEXPAND | wxALL, 8);

    auto* buttons = new wxBoxSizer(wxHORIZONTAL);
    auto* ok = new wxButton(this, IdOk, "OK");
    ok->SetDefault();
    buttons->Add(ok);
    buttons->AddSpacer(20);
    buttons->Add(new wxButton(this, IdCancel, Text("BtnCancel")));
    sizer->Add(buttons, 0, wxALIGN_CENTER | wxBOTTOM, 8);
    SetSizer(sizer);
    Layout();
    Centre(wxBOTH);
}

CertSelectDialog::~CertSelectDialog()
{
    // Frees only the duplicates taken in the constructor; each context returned by TakeChosen is a
    // separate duplicate that the caller frees.
    for (win::PCCERT_CONTEXT c : m_contexts)
        win::CertFreeCertificateContext(c);
}

void CertSelectDialog::OnButton(wxCommandEvent& event)
{
    const bool ok = event.GetId() == IdOk;
    // Cancel stores -1; OK stores the first selected row, or -1 when no row is selected.
    m_selectedIndex = ok ? m_list->GetFirstSelected() : -1;
    Log::Debug() << "Selected certificate: " << m_selectedIndex << ", btn: " << (ok ? "OK" : "cancel");
    CallAfter([this, ok] { EndModal(ok ? 1 : 0); });
}

win::PCCERT_CONTEXT CertSelectDialog::TakeChosen()
{
    // Gives null for -1 (Cancel or no selection) or any index past the list. The returned
    // duplicate stays valid after the destructor frees the dialog's own copy.
    if (m_selectedIndex < 0 || static_cast<std::size_t>(m_selectedIndex) >= m_contexts.size())
        return nullptr;
    return win::CertDuplicateCertificateContext(m_contexts[static_cast<std::size_t>(m_selectedIndex)]);
}

}  // namespace DuzERA2Lib
