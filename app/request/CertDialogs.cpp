// The certificate viewer and picker (wx dialogs in place of the system's
// certificate dialogs) and the TCryptoapi operations that show them.

#include <openssl/bio.h>
#include <openssl/x509.h>

#include <wx/button.h>
#include <wx/dialog.h>
#include <wx/listctrl.h>
#include <wx/sizer.h>
#include <wx/stattext.h>
#include <wx/textctrl.h>
#include <wx/utils.h>

#include <atomic>
#include <ctime>
#include <cwchar>
#include <memory>

#include "app/request/TCryptoapi.h"
#include "app/request/CertPolicies.h"
#include "app/request/CertStore.h"
#include "app/request/TCertRequest.h"
#include "app/request/internal/CertContextHolder.h"
#include "app/request/internal/RequestOsslPtr.h"
#include "app/shell/Messages.h"
#include "platform/win_codepage.h"
#include "platform/win_crypt32.h"
#include "platform/win_crypt32_x509.h"
#include "platform/win_error.h"

namespace {

using BioPtr = std::unique_ptr<BIO, reqossl::Free<BIO_free_all>>;

// The certificate's own dump: subject, issuer, validity, serial,
// extensions and key.
std::wstring CertificateDump(const win::CERT_CONTEXT* context)
{
    // Any failure (no certificate from the context, no memory BIO, or a failed print) gives an
    // empty text. Clearing ASN1_STRFLGS_ESC_MSB lets bytes above 0x7F through unescaped, so names
    // print as the UTF-8 that the conversion below expects.
    X509* cert = win::CertContextGet0X509(context);
    BioPtr bio(BIO_new(BIO_s_mem()));
    if (!cert || !bio || X509_print_ex(bio.get(), cert, XN_FLAG_ONELINE & ~ASN1_STRFLGS_ESC_MSB, 0) != 1)
        return {};
    char* data = nullptr;
    // The data pointer refers to the BIO's own buffer, so the text is converted here, before the
    // BIO is freed on return.
    const long length = BIO_get_mem_data(bio.get(), &data);
    return win::Utf8ToWide(std::string_view(data, static_cast<std::size_t>(length)));
}

class WxCertificateDialogs : public ICertificateDialogs {
public:
    bool ViewCertificate(wxWindow* owner, const win::CERT_CONTEXT* context) override
    {
        // A null context returns false without a wait cursor or a dialog.
        if (!context)
            return false;
        std::wstring text;
        {
            // The cursor is scoped to the dump alone, so it is restored before the modal dialog
            // opens.
            wxBusyCursor wait;
            text = CertificateDump(context);
        }
        // Controls made with &dialog as parent, and the sizer given to SetSizer, go away with this
        // stack dialog when the method returns.
        wxDialog dialog(owner, wxID_ANY, wxString(L"Certificate"), wxDefaultPosition, wxSize(640, 520),
                        wxDEFAULT_DIALOG_STYLE | wxRESIZE_BORDER);
        auto* sizer = new wxBoxSizer(wxVERTICAL);
        auto* body = new wxTextCtrl(&dialog, wxID_ANY, wxString(text), wxDefaultPosition, wxDefaultSize,
                                    wxTE_MULTILINE | wxTE_READONLY | wxHSCROLL);
        body->SetName("certificate_text");
        sizer->Add(body, 1, wxEXPAND | wxALL, 8);
        sizer->Add(dialog.CreateStdDialogButtonSizer(wxOK), 0, wxEXPAND | wxALL, 8);
        dialog.SetSizer(sizer);
        dialog.ShowModal();
        // True means only that the dialog was shown; how it was closed does not change the result.
        return true;
    }

    bool PickCertificate(wxWindow* owner, const CertPickerRequest& request, int& chosen) override
    {
        // The result stays -1 on Cancel, on closing, or on OK with no row selected.
        chosen = -1;
        wxDialog dialog(owner, wxID_ANY, wxString(request.title), wxDefaultPosition, wxSize(640, 400),
                        wxDEFAULT_DIALOG_STYLE | wxRESIZE_BORDER);
        auto* sizer = new wxBoxSizer(wxVERTICAL);
        sizer->Add(new wxStaticText(&dialog, wxID_ANY, wxString(request.text)), 0, wxALL, 8);
        auto* list = new wxListCtrl(&dialog, wxID_ANY, wxDefaultPosition, wxDefaultSize, wxLC_REPORT | wxLC_SINGLE_SEL);
        list->SetName("certificate_list");
        list->InsertColumn(0, wxString(L"Issued to"), wxLIST_FORMAT_LEFT, 220);
        list->InsertColumn(1, wxString(L"Issued by"), wxLIST_FORMAT_LEFT, 220);
        list->InsertColumn(2, wxString(L"Expiration"), wxLIST_FORMAT_LEFT, 120);
        // Rows are inserted in request order, so a list index is also an index into request.rows.
        // SelectCertificate relies on this to map the result back to its contexts.
        for (std::size_t i = 0; i < request.rows.size(); ++i) {
            const long item = list->InsertItem(static_cast<long>(i), wxString(request.rows[i].issuedTo));
            list->SetItem(item, 1, wxString(request.rows[i].issuedBy));
            list->SetItem(item, 2, wxString(request.rows[i].expiration));
        }
        // An out-of-range preselection, including the default negative one, leaves no row
        // selected.
        if (request.preselected >= 0 && request.preselected < static_cast<int>(request.rows.size()))
            list->SetItemState(request.preselected, wxLIST_STATE_SELECTED | wxLIST_STATE_FOCUSED,
                               wxLIST_STATE_SELECTED | wxLIST_STATE_FOCUSED);
        // Activating a row by double-click or Enter closes the dialog as if OK had been pressed.
        list->Bind(wxEVT_LIST_ITEM_ACTIVATED, [&dialog](wxListEvent&) { dialog.EndModal(wxID_OK); });
        sizer->Add(list, 1, wxEXPAND | wxLEFT | wxRIGHT, 8);
        sizer->Add(dialog.CreateStdDialogButtonSizer(wxOK | wxCANCEL), 0, wxEXPAND | wxALL, 8);
        dialog.SetSizer(sizer);
        if (dialog.ShowModal() == wxID_OK)
            chosen = static_cast<int>(list->GetNextItem(-1, wxLIST_NEXT_ALL, wxLIST_STATE_SELECTED));
        return true;
    }
};

WxCertificateDialogs& WxDialogs()
{
    // Built on first use and kept for the life of the program; it is the fallback when nothing is
    // installed.
    static WxCertificateDialogs dialogs;
    return dialogs;
}

// Null means the wx dialogs are used. SetCertificateDialogs stores a borrowed pointer, so storing
// null restores the default.
std::atomic<ICertificateDialogs*> g_dialogs{nullptr};

// dd.mm.yyyy of a FILETIME-like value.
std::wstring DateText(const CertFileTime& time)
{
    // Ticks are 100-ns units since 1601. Dividing by 10^7 gives seconds, and 11644473600 s moves
    // the epoch to 1970. For example, ticks 116444736000000000 give 0 seconds, shown as
    // 01.01.1970.
    const unsigned long long ticks = (static_cast<unsigned long long>(time.dwHighDateTime) << 32) | time.dwLowDateTime;
    const std::time_t seconds = static_cast<std::time_t>(ticks / 10000000ULL) - 11644473600LL;
    std::tm tm{};
    // The date is taken in UTC, not local time.
    gmtime_r(&seconds, &tm);
    wchar_t text[32];
    std::swprintf(text, 32, L"%02d.%02d.%04d", tm.tm_mday, tm.tm_mon + 1, tm.tm_year + 1900);
    return text;
}

// The picker's filter: a certificate that can be described, whose chain
// passes when asked, whose key usage meets the mask and whose issuer is
// the wanted one.
bool Accepts(TCryptoapi& api, const win::CERT_CONTEXT* context, const RenewChoice& filter, TCertInfo& info)
{
    // Later checks read fields that FillCertInfo fills, so it must run first. A certificate
    // without a key-usage extension has m_key_usage 0 and so is always rejected, as is every
    // certificate when the mask is 0.
    if (!api.FillCertInfo(context, info))
        return false;
    if (filter.m_check_valid && !api.CheckCertificateChain(context))
        return false;
    if ((info.m_key_usage & filter.m_ku_mask & 0xFFFF) == 0)
        return false;
    if (!filter.m_issuer.empty() && filter.m_issuer != info.m_issuer_dn)
        return false;
    return true;
}

}  // namespace

ICertificateDialogs& CertificateDialogs()
{
    ICertificateDialogs* installed = g_dialogs.load();
    return installed ? *installed : WxDialogs();
}

void SetCertificateDialogs(ICertificateDialogs* dialogs)
{
    g_dialogs.store(dialogs);
}

// Returning here means an installed dialog implementation is never handed a null context.
bool TCryptoapi::ShowCertificate(wxWindow* owner, const win::CERT_CONTEXT* context)
{
    if (!context)
        return false;
    return CertificateDialogs().ViewCertificate(owner, context);
}

bool TCryptoapi::ShowCertificateText(wxWindow* owner, const std::wstring& text)
{
    // The text goes through CertInfoBytes via a holder carrying only m_base64, so the same PEM or
    // bare Base64 decoding applies. Text that does not decode returns false.
    TCertInfo holder;
    holder.m_base64 = text;
    const std::vector<unsigned char> der = CertInfoBytes(holder);
    if (der.empty())
        return false;
    // The holder frees the temporary context once the viewer returns.
    CertContextHolder context(win::CertCreateCertificateContext(win::X509_ASN_ENCODING | win::PKCS_7_ASN_ENCODING,
                                                                der.data(), static_cast<win::DWORD>(der.size())));
    if (!context.get())
        return false;
    return ShowCertificate(owner, context.get());
}

bool TCryptoapi::SelectCertificate(wxWindow* owner, const RenewChoice& filter, TCertInfo& out)
{
    win::HCERTSTORE store =
        win::CertOpenStore(win::CERT_STORE_PROV_SYSTEM_W, 0, 0, win::CERT_SYSTEM_STORE_CURRENT_USER, L"MY");
    // If the current user's MY store cannot be opened, message 4049 is shown and no picker
    // appears.
    if (!store) {
        ErrorBoxId(4049, 0);
        return false;
    }
    std::vector<const win::CERT_CONTEXT*> offered;
    CertPickerRequest request;
    request.title = LoadResString(33114);
    request.text = LoadResString(33116);
    TCryptoapi api;
    const win::CERT_CONTEXT* context = nullptr;
    // Each enumeration step frees the previous context, so any context that is offered is
    // duplicated to outlive the walk.
    while ((context = win::CertEnumCertificatesInStore(store, context)) != nullptr) {
        TCertInfo info;
        if (!Accepts(api, context, filter, info))
            continue;
        // Only the first certificate whose subject DN matches is preselected. The index is taken
        // before the push, so it equals that row's position.
        if (request.preselected < 0 && !filter.m_select_dn.empty() && info.m_subject_dn == filter.m_select_dn)
            request.preselected = static_cast<int>(offered.size());
        const win::CERT_CONTEXT* kept = win::CertDuplicateCertificateContext(context);
        offered.push_back(kept);
        request.rows.push_back({info.m_subject, info.m_issuer, DateText(info.m_not_after), kept});
    }
    int chosen = -1;
    // The picker is shown even when no certificate passed the filter.
    const bool shown = CertificateDialogs().PickCertificate(owner, request, chosen);
    bool result = false;
    // The index is checked against offered because an installed dialog may return any value.
    // Cancel leaves the result false, and message 4047 appears only when the chosen certificate
    // cannot be described.
    if (shown && chosen >= 0 && chosen < static_cast<int>(offered.size())) {
        result = api.FillCertInfo(offered[static_cast<std::size_t>(chosen)], out);
        if (!result)
            ErrorBoxId(4047, 0);
    }
    // The duplicated contexts are released and the store is closed on every path after the store
    // opened.
    for (const win::CERT_CONTEXT* c : offered)
        win::CertFreeCertificateContext(c);
    win::CertCloseStore(store, 0);
    return result;
}
