/*
 * Binds the wizard's pages to the current certificate request in both directions. Each Sync method
 * takes a set flag: when true it writes the request and configuration into the page, and when
 * false it reads the page back. Install puts these methods into the view's binding table under
 * their page names and routes the provider-change keyword to OnChangeCsp. Every binding first
 * fetches the document and returns 0 when there is none or no request. WorkingRequest supplies
 * either the request handed in or a local copy of the view's current one, and SyncDataPage
 * dispatches the data pages by key to the per-page methods.
 */
#include "app/html/PageBindings.h"

#include <cwchar>

#include "app/html/CspServices.h"
#include "app/html/HtmlText.h"
#include "app/html/JexUlventView.h"
#include "app/html/SharedBindings.h"
#include "app/html/THtmlExt.h"
#include "app/request/RequestOptions.h"
#include "app/shell/Configuration.h"
#include "app/shell/Messages.h"
#include "app/shell/TConfig.h"
#include "app/shell/TLogFile.h"

using namespace bind;

// The view and CSP services are held by reference, so both must outlive the bindings; the hooks
// are moved in and kept by value.
TPageBindings::TPageBindings(CJexUlventView& view, ICspServices& csp, Hooks hooks)
    : m_view(view), m_csp(csp), m_hooks(std::move(hooks))
{
}

void TPageBindings::Install()
{
    // Each lambda captures this, so the bindings object must live as long as the view can call it;
    // the home, profile and review pages ignore the request and key arguments.
    m_view.SetPageBinding(L"SyncHomePage",
                          [this](bool set, TCertRequest*, const std::wstring&) { return SyncHomePage(set); });
    m_view.SetPageBinding(L"SyncSelProfilePage",
                          [this](bool set, TCertRequest*, const std::wstring&) { return SyncSelProfilePage(set); });
    m_view.SetPageBinding(L"SyncSelCertRenewPage", [this](bool set, TCertRequest* r, const std::wstring&) {
        return SyncSelCertRenewPage(set, r);
    });
    m_view.SetPageBinding(L"SyncSelProfileRenewPage", [this](bool set, TCertRequest* r, const std::wstring&) {
        return SyncSelProfileRenewPage(set, r);
    });
    // Only the data page uses the page key, which SyncDataPage uses to pick the per-page method.
    m_view.SetPageBinding(L"SyncDataPage", [this](bool set, TCertRequest* r, const std::wstring& key) {
        return SyncDataPage(set, r, key);
    });
    m_view.SetPageBinding(L"SyncSendCertReviewPage",
                          [this](bool set, TCertRequest*, const std::wstring&) { return SyncSendCertReviewPage(set); });
    // The view hands the index over as an unsigned decimal number.
    m_view.SetCommandHandler(L"URL_ONCHANGE_CSP_", [this](const std::wstring& argument) {
        // wcstoul stops at the first non-digit and gives 0 for text with no leading digits, so a
        // malformed argument selects index 0.
        OnChangeCsp(std::wcstoul(argument.c_str(), nullptr, 10));
    });
}

TCertRequest* TPageBindings::WorkingRequest(TCertRequest* request, TCertRequest& copy)
{
    // A request passed in by the caller wins, so edits made through it reach the caller's object.
    if (request)
        return request;
    TCertRequest* source = m_view.CurrentRequest();
    if (!source)
        return nullptr;
    // Otherwise the view's current request is assigned into the caller's local copy; edits through
    // the returned pointer land in that copy and end with the caller's scope.
    copy = *source;
    return &copy;
}

// ---- Home page ----------------------------------------------------------------

int TPageBindings::SyncHomePage(bool set)
{
    IPageDocument* doc = Document();
    if (!doc)
        return 0;
    // The home page is only ever written: a read succeeds without touching anything.
    if (!set)
        return 1;
    const TConfig& config = *GetConfiguration();
    if (config.HasParam(L"reqfile"))
        Hide(doc, L"R_B");
    // The country notes are exclusive: a non-Slovak configuration hides the Slovak pair and a
    // Slovak one hides the Czech pair, so exactly one pair stays.
    if (!config.IsSlovak()) {
        Hide(doc, L"QC_NOTE_B_SK");
        Hide(doc, L"SC_SSL_NOTE_B_SK");
    } else {
        Hide(doc, L"QC_NOTE_B_CZ");
        Hide(doc, L"SC_SSL_NOTE_B_CZ");
    }
    // With no request type enabled the whole request block goes at once; otherwise each type's
    // block is tested on its own.
    if (!config.IsAnyRequestTypeEnabled()) {
        Hide(doc, L"ULVENT_B");
    } else {
        static const struct {
            std::uint32_t word;
            const wchar_t* block;
        } kBlocks[] = {
            {0x800, L"QES_B"},        {0x1000, L"SES_B"},  {0x2, L"SC_B"},
            {0x1, L"QC_B"},           {0x81, L"QD_B"},     {0x201, L"QMC_B"},
            {0x401, L"QS-PE-CZSK_B"}, {0x20000, L"SSL_B"}, {0x100001, L"QU_EID_CZ_B"},
            {0x12, L"S_EID_B"},
        };
        // Each entry hides its block when its flag word is not enabled; enabled blocks are left as
        // the page has them, since nothing here shows a block.
        for (const auto& b : kBlocks) {
            bool enabled = config.IsRequestTypeEnabled(b.word);
            // The pair block stays while either of its two types is listed.
            if (b.word == 0x81)
                enabled = enabled || config.IsRequestTypeEnabled(0x82);
            if (!enabled)
                Hide(doc, b.block);
        }
    }
    // The three renewal types are tested apart: if none is enabled the renewal block is hidden and
    // SetFullWidth is called with no arguments; otherwise only the missing ones are hidden, e.g.
    // only rsc enabled hides RSQ_B and RQD_B.
    const bool rsc = config.IsRequestTypeEnabled(0x10000002);
    const bool rqc = config.IsRequestTypeEnabled(0x10000001);
    const bool rqd = config.IsRequestTypeEnabled(0x10000081);
    if (!rsc && !rqc && !rqd) {
        Hide(doc, L"RENEW_B");
        THtmlExt::CallScript(doc, L"SetFullWidth", {});
    } else {
        if (!rsc)
            Hide(doc, L"RSC_B");
        if (!rqc)
            Hide(doc, L"RSQ_B");
        if (!rqd)
            Hide(doc, L"RQD_B");
    }
    return 1;
}

// ---- Profile pages -----------------------------------------------------------

int TPageBindings::SyncSelProfilePage(bool set)
{
    IPageDocument* doc = Document();
    if (!doc)
        return 0;
    if (!set)
        return 1;  // the choices arrive as the form's query
    TCertRequest copy;
    // The page is filled from a copy of the view's request, so nothing here changes that request.
    TCertRequest* r = WorkingRequest(nullptr, copy);
    if (!r)
        return 0;
    const TConfig& config = *GetConfiguration();
    const std::uint32_t w = r->m_flags;
    const bool identity = r->IsIdentityType();
    // Holds only for the exact words 0x1 and 0x81, not for other words carrying those bits, and
    // only with m_zav set in a Slovak configuration.
    const bool slovakZavQualified = (w == 0x1 || w == 0x81) && config.m_zav && config.IsSlovak();
    const bool comfortOrCspFixed = IsUserOptionFixed(L"m_comfort") || IsUserOptionFixed(L"m_csp");
    // The page enables, disables and checks what depends on the radio.
    auto checkRadio = [&](const std::wstring& id) {
        THtmlExt::CallScript(doc, L"MyOnClick", {id});
        THtmlExt::SetChecked(doc, id, 1);
    };

    // Only the first matching branch runs: the Slovak case, then bit 0x20000, then bit 0x2, then
    // identity types; a word with both 0x20000 and 0x2 gets the SSL radios only.
    if (slovakZavQualified) {
        Hide(doc, L"FOS0_B");
    } else if (w & 0x20000) {
        // Only the exact word 0xA0002 checks SSL1; every other word with bit 0x20000 checks SSL0.
        checkRadio(w == 0xA0002 ? L"SSL1" : L"SSL0");
    } else if (w & 0x2) {
        const std::uint32_t type = reqtype::TypeOf(w);
        // Exact words come before the type: 0x2 gives SC0 and 0x12 gives SC3; otherwise type
        // 0x2002 gives SC2 and the rest get SC1.
        checkRadio(w == 0x2 ? L"SC0" : w == 0x12 ? L"SC3" : type == 0x2002 ? L"SC2" : L"SC1");
        if (comfortOrCspFixed)
            THtmlExt::DisableElement(doc, L"SC1");
        if (!config.IsRequestTypeEnabled(0x6)) {
            Hide(doc, L"SC1_B");
            Hide(doc, L"SC2_B");
        }
        int hidePem = 0;
        // GetParamInt must succeed and give exactly 1; a missing parameter leaves hidePem at 0 and
        // the block stays.
        if (config.GetParamInt(L"hide_ss_pem", hidePem) && hidePem == 1)
            Hide(doc, L"SC1_B");
        if (!config.m_zav || identity)
            Hide(doc, L"FOS2_B");
        // Word 0x12 keeps only its own SC3 block; every other word hides SC3_B.
        if (w == 0x12) {
            Hide(doc, L"SC0_B");
            Hide(doc, L"SC1_B");
            Hide(doc, L"SC2_B");
        } else {
            Hide(doc, L"SC3_B");
        }
    } else if (identity) {
        Hide(doc, L"FOS2_B");
    }

    // A profile the configuration does not allow for this word falls back to 1, e.g. a disallowed
    // m_profile 7 checks radio FOS1.
    const int p = config.IsTypeAllowedByProfile(w, r->m_profile) ? r->m_profile : 1;
    checkRadio(L"FOS" + std::to_wstring(p));
    // Profiles 20 and 21 keep the block unconditionally; other profiles keep it only when the
    // configuration allows the word under those profiles.
    if (p != 20 && p != 21 && !config.IsTypeAllowedByVarnekProfiles(w)) {
        Hide(doc, L"VARNEK_B");
        Hide(doc, L"NOT_VARNEK_NOTE");
    }
    std::vector<ProfileInfo> excluded;
    config.GetExcludedProfiles(w, excluded);
    // Excluded profiles lose their rows after the profile radio was already checked above.
    for (const ProfileInfo& profile : excluded)
        Hide(doc, L"FOS" + std::to_wstring(profile.id) + L"_B");

    // CARD1 needs all three: comfort on, bit 0x20000 clear and the card marked as default;
    // anything else starts from CARD0.
    std::wstring card = (r->m_comfort != 0 && (w & 0x20000) == 0 && r->m_card_is_default != 0) ? L"CARD1" : L"CARD0";
    // Slovak qualified and identity requests force CARD1 and disable both CARD0 controls, so the
    // choice cannot be changed on the page.
    if (slovakZavQualified || identity) {
        card = L"CARD1";
        THtmlExt::DisableElement(doc, L"CARD0");
        THtmlExt::DisableElement(doc, L"CARD0T");
    }
    THtmlExt::SetChecked(doc, card, 1);
    if (comfortOrCspFixed)
        Hide(doc, L"CARD_B");

    // Identity types always check ODB0 and disable the ODB1 label; for other types a fixed
    // m_expert option hides the whole block instead.
    THtmlExt::SetChecked(doc, (!identity && r->m_expert != 0) ? L"ODB1" : L"ODB0", 1);
    if (identity)
        THtmlExt::DisableElement(doc, L"ODB1T");
    else if (IsUserOptionFixed(L"m_expert"))
        Hide(doc, L"EXPERT_B");
    return 1;
}

// ---- Renewal selection pages --------------------------------------------------

int TPageBindings::SyncSelCertRenewPage(bool set, TCertRequest* request)
{
    IPageDocument* doc = Document();
    if (!doc || !HaveMainWindow())
        return 0;
    TCertRequest copy;
    TCertRequest* r = WorkingRequest(request, copy);
    if (!r)
        return 0;
    const std::uint32_t w = r->m_flags;
    // The bits are tested in order, so a word carrying 0x80 gets 33177 even when 0x1 or 0x2 is
    // also set.
    if (w & 0x80)
        InnerText(doc, L"RA_RENEW_TBLNM", LoadResString(33177));
    else if (w & 0x1)
        InnerText(doc, L"RA_RENEW_TBLNM", LoadResString(33174));
    else if (w & 0x2)
        InnerText(doc, L"RA_RENEW_TBLNM", LoadResString(33175));

    if (set) {
        if (r->m_renew_preset != 0) {
            Show(doc, L"RENEW_CERT_B");
            // The certificate file's text goes into the page as text.
            std::wstring pem = r->m_renew_cert_pem;
            HtmlEscape(pem);
            InnerText(doc, L"RA_RENEW_CERT", L"<pre>" + pem + L"</pre>");
        }
        const std::vector<TCertInfo> certs =
            m_hooks.getRenewCertificates ? m_hooks.getRenewCertificates() : std::vector<TCertInfo>();
        // Each item's value is its position in the hook's list, and entries with an empty subject
        // are skipped without renumbering, so a selected value indexes the same list on the way
        // back.
        for (std::size_t i = 0; i < certs.size(); ++i)
            if (!certs[i].m_subject_dn.empty())
                THtmlExt::CallScript(doc, L"Add2CertList",
                                     {certs[i].m_subject_dn, certs[i].m_issuer, std::to_wstring(i)});
        // -1 means no certificate was chosen, and then the list keeps the page's own selection.
        if (r->m_renew_index != -1)
            THtmlExt::ElementValueInt(true, doc, L"MYCERT_LIST", r->m_renew_index);
    } else {
        // On a read the list is bound to m_renew_index through the same call with set false.
        THtmlExt::ElementValueInt(false, doc, L"MYCERT_LIST", r->m_renew_index);
    }

    // Identity types bind a local 0 instead of m_expert, and only the other types get the local
    // written back, so identity requests keep their stored value.
    int expert = r->IsIdentityType() ? 0 : r->m_expert;
    THtmlExt::ElementChecked(set, doc, L"ODB1", expert);
    if (!set) {
        if (!r->IsIdentityType())
            r->m_expert = expert;
        // The revoke password is only read on this page, never written into it.
        THtmlExt::ElementValue(false, doc, L"RA_REVOKE_PASSWD", r->m_revoke_passwd);
    }
    return 1;
}

int TPageBindings::SyncSelProfileRenewPage(bool set, TCertRequest* request)
{
    IPageDocument* doc = Document();
    if (!doc || !HaveMainWindow())
        return 0;
    TCertRequest copy;
    TCertRequest* r = WorkingRequest(request, copy);
    if (!r)
        return 0;
    if (set) {
        // On a write only one radio is checked: FO for a person renewal, NO otherwise.
        THtmlExt::SetChecked(doc, r->m_renew_person != 0 ? L"FO" : L"NO", 1);
        return 1;
    }
    int fo = 0, no = 0;
    THtmlExt::GetChecked(doc, L"FO", fo);
    THtmlExt::GetChecked(doc, L"NO", no);
    // On a read only FO decides, and person and corporate are written as opposites, so exactly one
    // of them is 1.
    r->m_renew_person = fo ? 1 : 0;
    r->m_renew_corporate = fo ? 0 : 1;
    return 1;
}

// ---- Data pages ---------------------------------------------------------------

int TPageBindings::SyncDataPage(bool set, TCertRequest* request, const std::wstring& pageKey)
{
    IPageDocument* doc = Document();
    if (!HaveMainWindow() || !doc)
        return 0;
    TCertRequest copy;
    TCertRequest* r = WorkingRequest(request, copy);
    if (!r)
        return 0;
    // This runs before the dispatch, so every page method sees the forced profile.
    if (reqtype::TypeOf(r->m_flags) == 0x2002)
        r->m_profile = 11;  // the commercial server certificate's profile
    if (set && r->m_comments == 0)
        Hide(doc, L"COMMENTS_B");

    int result = 0;
    // Page keys are compared exactly, leading slash included; an unknown key is logged and the
    // method returns 0.
    if (pageKey == L"/data_sc_exp.htm")
        result = SyncDataScExpPage(set, *r);
    else if (pageKey == L"/data_qc.htm")
        result = SyncDataQcPage(set, *r);
    else if (pageKey == L"/data_qmc.htm")
        result = SyncDataQmcPage(set, *r);
    else if (pageKey == L"/data_sc.htm")
        result = SyncDataScPage(set, *r);
    else if (pageKey == L"/data_ssl.htm")
        result = SyncDataSslPage(set, *r);
    else if (pageKey == L"/data_ss.htm")
        result = SyncDataSsPage(set, *r);
    else if (pageKey == L"/data_renew.htm")
        result = SyncDataRenewPage(set, *r);
    else if (pageKey == L"/data_persinf.htm")
        result = SyncDataPersInfPage(set, *r);
    else
        // The other data pages bind with their own workflows.
        GetLogFile()->Debug(L"SyncDataPage(): no binding for '%s'", pageKey.c_str());

    // This runs after the page's own binding, so the option is removed from whatever that binding
    // filled, and only on writes.
    if (set && r->IsSha2Required())
        THtmlExt::CallScript(doc, L"RemoveSelectOption", {L"RA_KEY_VALIDITY", L"1024|12"});
    return result;
}

int TPageBindings::SyncDataSsPage(bool set, TCertRequest& r)
{
    IPageDocument* doc = Document();
    if (!doc)
        return 0;
    // The datapages text and validation rules run before any field is bound.
    ApplyFieldTexts();
    ApplyValidationRules();
    // For example word 0x41 shows resource 33162, word 0x6 shows 33163, and any other word shows
    // 33165.
    const int policy = r.m_flags == 0x41 ? 33162 : r.m_flags == 0x6 ? 33163 : 33165;
    InnerText(doc, L"RA_POLICY_TYPE", LoadResString(policy));
    // Bit 0x2 picks the SC sample block and any other word the QC one; a sample block is only
    // shown on writes.
    if (set)
        Show(doc, (r.m_flags & 0x2) ? L"SAMPLE_SC_B" : L"SAMPLE_QC_B");
    // Value and Checked move each field in the direction given by set.
    Value(set, doc, L"RA_PEM_REQ", r.m_pem_req);
    Value(set, doc, L"RA_ANS_EMAIL", r.m_ans_email);
    Value(set, doc, L"RA_REVOKE_PASSWD", r.m_revoke_passwd);
    Checked(set, doc, L"ZIP1", r.m_zip);
    return 1;
}

int TPageBindings::SyncSendCertReviewPage(bool set)
{
    IPageDocument* doc = Document();
    if (!doc || !HaveMainWindow())
        return 0;
    // The review page is display only, so a read returns 1 without reading anything.
    if (!set)
        return 1;
    // A stored renewal file can come from anywhere: its text goes into the
    // page as text, line feeds as line breaks.
    std::wstring text = m_hooks.getLoadedRequestText ? m_hooks.getLoadedRequestText() : std::wstring();
    HtmlEscape(text);
    InnerText(doc, L"RA_REQUEST", text);
    std::wstring kind = m_hooks.getLoadedRequestTypeText ? m_hooks.getLoadedRequestTypeText() : std::wstring();
    HtmlEscape(kind);
    InnerText(doc, L"RA_REQUEST_TYPE", kind);
    return 1;
}
