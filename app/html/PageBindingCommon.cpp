// The members of TPageBindings that every page's binding uses: the page
// and the view, the CSP select with the key settings, and the
// configuration's field rules. They call no page binding, so the page files
// and the page dispatcher (PageBindings.cpp) sit above this file.
#include "app/html/CspServices.h"
#include "app/html/HtmlText.h"
#include "app/html/JexUlventView.h"
#include "app/html/PageBindings.h"
#include "app/html/SharedBindings.h"
#include "app/html/THtmlExt.h"
#include "app/request/RequestOptions.h"
#include "app/request/TCertRequest.h"
#include "app/shell/Configuration.h"
#include "app/shell/Messages.h"
#include "app/shell/TConfig.h"

#include <algorithm>

using namespace bind;

// ---- The page and the view ----------------------------------------------------

IPageDocument* TPageBindings::Document()
{
    // The document comes from the view's browser host and is null when the host has no page, so
    // each caller checks it before binding.
    return m_view.GetHtmlDocument2();
}

bool TPageBindings::HaveMainWindow() const
{
    return m_view.MainWindowExists();
}

bool TPageBindings::CallScript(const std::wstring& function, const std::vector<std::wstring>& args)
{
    return m_view.CallJScript(function, args);
}

// A SHA-2 signature fixes key length and validity: shown as text.
void TPageBindings::ShowKeyLengthText(IPageDocument* doc, const TCertRequest& r)
{
    // Only for SHA-2: the validity block is hidden and length and algorithm shown as text, e.g.
    // 2048b, then the friendly name and the OID in parentheses.
    if (!r.IsSha2Signature())
        return;
    Hide(doc, L"RA_KEY_VALIDITY_B");
    Show(doc, L"RA_KEY_LENHASH");
    const std::wstring oid = r.GetSignatureAlgorithmOid();
    InnerText(doc, L"RA_TEMPL_KEY_LENHASH",
              std::to_wstring(r.GetKeyLength()) + L"b, " + m_csp.GetOidFriendlyName(oid) + L" (" + oid + L")");
    Show(doc, L"RA_KEY_VALIDITYLEN");
    InnerText(doc, L"RA_TEMPL_KEY_VALIDITYLEN", std::to_wstring(r.GetValidity(true)));
}

void TPageBindings::BindCspAndSettings(bool set, IPageDocument* doc, TCertRequest& r)
{
    // If the request's CSP is not offered the index is -1, which casts to the largest unsigned
    // long, so OnChangeCsp's range check returns 1 without touching the page.
    const int index = FillCspSelect(set, doc, r);
    if (set)
        OnChangeCsp(static_cast<unsigned long>(static_cast<long>(index)));
}

// ---- CSP select and key settings ------------------------------------------

namespace {

bool SameCsp(const TCryptProvider& a, const TCryptProvider& b)
{
    // Providers match on name and type together; the same name with another type is a different
    // provider.
    return a.m_name == b.m_name && a.m_type == b.m_type;
}

}  // namespace

int TPageBindings::FillCspSelect(bool set, IPageDocument* doc, TCertRequest& r)
{
    // A CSP fixed by the user options is never read back from the page and is offered as the only
    // entry.
    const bool fixed = IsUserOptionFixed(L"m_csp");
    if (!set) {
        if (fixed)
            return -1;
        std::wstring value;
        THtmlExt::GetValue(doc, L"RA_CSP_LIST", value);
        // Option values are indexes into the request's m_csp_list; an out-of-range or negative
        // index leaves the CSP unchanged but is still returned.
        const int index = WtoiLike(value);
        if (index >= 0 && static_cast<std::size_t>(index) < r.m_csp_list.size()) {
            r.m_csp = r.m_csp_list[static_cast<std::size_t>(index)];
            // A software CSP means no card (0); any other provider counts as a card (1).
            r.m_card_csp = m_csp.IsSoftwareCsp(r.m_csp) ? 0 : 1;
        }
        return index;
    }
    // When fixed, the single option's value is 0 whatever the CSP's place in m_csp_list; reading
    // returns -1 before mapping values in that case.
    const std::vector<TCryptProvider> offered = fixed ? std::vector<TCryptProvider>{r.m_csp} : r.m_csp_list;
    std::wstring html = L"<select id=\"RA_CSP_LIST\" class=\"mandatory\" onChange=\"OnChangeCSP()\" >\n";
    int selected = -1;
    for (std::size_t i = 0; i < offered.size(); ++i) {
        const TCryptProvider& entry = offered[i];
        const bool isSelected = SameCsp(entry, r.m_csp);
        if (isSelected)
            selected = static_cast<int>(i);
        std::wstring text;
        // Labels: the first known CSP name and any name SelectProviderCard accepts get fixed card
        // labels, one named provider gets a resource string, and every other name is shown
        // escaped.
        if (!KnownCspNames.empty() && entry.m_name == KnownCspNames.front()) {
            text = L"Sorvat CSP / \u010Cipov\u00E1 karta Jex ";
        } else if (m_csp.SelectProviderCard(entry.m_name, L"", nullptr, false)) {
            text = L"MiniDriver CSP / \u010Cipov\u00E1 karta Jex ";
        } else if (entry.m_name == L"Microsoft Enhanced RSA and AES Cryptographic Provider") {
            text = LoadResString(33264);
        } else {
            // A provider's name comes from the system: it goes in as text.
            text = entry.m_name;
            HtmlEscape(text);
        }
        html += L"<option value=\"" + std::to_wstring(i) + L"\"" + (isSelected ? L"selected" : L"") + L">" + text +
                L"</option>\n";
    }
    html += L"</select>\n";
    THtmlExt::SetInnerHtml(doc, L"RA_TEMPL_CSP_LIST", html);
    return selected;
}

int TPageBindings::OnChangeCsp(unsigned long index)
{
    // Works on a copy of the current request; no request or no page gives 0, and an index past the
    // list gives 1 before the page is looked at.
    TCertRequest* source = m_view.CurrentRequest();
    if (!source)
        return 0;
    const TCertRequest r = *source;
    if (index >= r.m_csp_list.size())
        return 1;
    IPageDocument* doc = Document();
    if (!doc)
        return 0;
    const TCryptProvider& csp = r.m_csp_list[index];
    const bool cardCsp = !m_csp.IsSoftwareCsp(csp);
    const bool expertLayout = IsExpertLayout(r);

    // hideSettings is true for any card CSP, for a software CSP with flag 0x2 on profile 10
    // outside the expert layout (e.g. flags 0x2, profile 10, non-expert), and otherwise as the
    // request's field rule says.
    bool hideSettings;
    if (cardCsp)
        hideSettings = true;
    else if ((r.m_flags & 0x2) && !expertLayout && r.m_profile == 10)
        hideSettings = true;
    else
        hideSettings = r.IsFieldHidden(false, L"RA_KEY_SETTINGS_B");
    THtmlExt::ShowElement(doc, L"RA_KEY_SETTINGS_B", hideSettings);
    // The rule's hidden value is cleared for the rest of the run.
    r.ShowField(L"RA_KEY_SETTINGS_B");

    THtmlExt::SetChecked(doc, L"RA_KEY_EXPORT", cardCsp ? 0 : 1);

    // Expert layout only: the encryption key name block is set for flags 0x180 or a second or
    // third mandate certificate, both key names are mandatory unless the CSP's flags make them
    // optional, and both get generated container names.
    if (expertLayout) {
        const TCSPManager& csps = GetConfiguration()->m_cspManager;
        if ((r.m_flags & 0x180) || r.HasMandateSecondCert() || r.HasMandateThirdCert())
            THtmlExt::ShowElement(doc, L"RA_KEYENC_NAME_B", csps.CheckCspFlags(csp.m_name, CSPF_KEYENC_NAME));
        for (const wchar_t* id : {L"RA_KEY_NAME", L"RA_KEYENC_NAME"}) {
            if (csps.CheckCspFlags(csp.m_name, CSPF_OPTIONAL_KEY_NAME))
                Optional(doc, id);
            else
                Mandatory(doc, id);
        }
        THtmlExt::SetValue(doc, L"RA_KEY_NAME", r.MakeContainerName(false));
        THtmlExt::SetValue(doc, L"RA_KEYENC_NAME", r.MakeContainerName(true));
    }
    return 1;
}

void TPageBindings::BindSignatureAlgorithm(bool set, IPageDocument* doc, TCertRequest& r)
{
    const TConfig& config = *GetConfiguration();
    const bool fixedByParameter = IsUserOptionFixed(L"m_signature_algoid");
    // Reading keeps the request's algorithm when a user option fixes it; otherwise it takes the
    // selected OID as is.
    if (!set) {
        if (!fixedByParameter) {
            std::wstring oid;
            THtmlExt::GetValue(doc, L"RA_SIGNATURE_ALGORITHM_LIST", oid);
            r.SetSignatureAlgorithmOid(oid);
        }
        return;
    }
    std::wstring cspParam;
    // Without a csp parameter every OID passes; with one that CheckCspByName rejects, SHA-2 OIDs
    // are left out of the list.
    const bool hasCspParam = config.GetParam(L"csp", cspParam);
    const bool cspCheck = hasCspParam ? m_csp.CheckCspByName(cspParam, L"") : true;

    const std::uint32_t type = reqtype::TypeOf(r.m_flags);
    // The list is just the current OID when a user option fixes it or flag 0x1 is set on a type
    // other than 0x6, 0x41 or 0x401; e.g. flag 0x1 with type 0x41 still offers every configured
    // OID.
    const bool fixed = fixedByParameter || ((r.m_flags & 0x1) && type != 0x6 && type != 0x41 && type != 0x401);
    const std::wstring current = r.GetSignatureAlgorithmOid();
    const std::vector<std::wstring> oids = fixed ? std::vector<std::wstring>{current} : config.m_signatureOids;

    std::wstring html = L"<select id=\"RA_SIGNATURE_ALGORITHM_LIST\" class=\"mandatory\">\n";
    for (const std::wstring& oid : oids) {
        const bool sha2 = std::find(config.m_sha2SignatureOids.begin(), config.m_sha2SignatureOids.end(), oid) !=
                          config.m_sha2SignatureOids.end();
        if (!cspParam.empty() && sha2 && !cspCheck)
            continue;
        std::wstring name = m_csp.GetOidFriendlyName(oid);
        if (name.empty())
            name = oid;
        HtmlEscape(name);
        html += L"<option value=\"" + oid + L"\"" + (oid == current ? L"selected" : L"") + L">" + name + L"</option>\n";
    }
    html += L"</select>\n";
    THtmlExt::SetInnerHtml(doc, L"RA_TEMPL_SIGNATURE_ALGORITHM_LIST", html);
}

// ---- Configuration rules ----------------------------------------------------

template <class Fn>
void TPageBindings::ForEachMatchingDataField(Fn&& fn)
{
    // Rules apply only while the main window, a page and a current request all exist; fn gets
    // every rule matching a copy of the request, in configuration order.
    if (!HaveMainWindow() || !Document() || !m_view.CurrentRequest())
        return;
    const TCertRequest r = *m_view.CurrentRequest();
    for (const DataFieldRule& rule : GetConfiguration()->m_dataFields)
        if (r.MatchesCondition(rule.certType, rule.profile, rule.expert, rule.signDev))
            fn(rule);
}

void TPageBindings::ApplyFieldTexts()
{
    ForEachMatchingDataField([this](const DataFieldRule& rule) {
        // Empty texts and a length of 0 or less leave the page's own example, label and length.
        if (!rule.example.empty())
            CallScript(L"ReplaceExampleText", {rule.fieldName, rule.example});
        if (!rule.label.empty())
            CallScript(L"ReplaceLabelText", {rule.fieldName, rule.label});
        if (rule.maxLength > 0)
            CallScript(L"SetMaxLength", {rule.fieldName, std::to_wstring(rule.maxLength)});
    });
}

void TPageBindings::ApplyValidationRules()
{
    // Each validation message is taken in the configured language; rules with an empty expression
    // are skipped.
    const std::wstring language = GetConfiguration()->m_language;
    ForEachMatchingDataField([this, &language](const DataFieldRule& rule) {
        if (!rule.ruleAuto.empty())
            CallScript(L"insertAutoCompletionRule", {rule.fieldName, rule.ruleAuto});
        for (const ValidationRule& v : rule.validations)
            if (!v.expr.empty())
                CallScript(L"addElementValidationRule", {rule.fieldName, v.expr, v.GetMessage(language)});
    });
}

void TPageBindings::ApplyFieldStates()
{
    IPageDocument* doc = Document();
    ForEachMatchingDataField([this, doc](const DataFieldRule& rule) {
        const std::wstring& id = rule.fieldName;
        // Each state is three-way: 1 and 2 force it one way or the other, any other value leaves
        // the page's state alone.
        if (rule.hidden == 1)
            Hide(doc, id);
        else if (rule.hidden == 2)
            Show(doc, id);
        if (rule.mandatory == 1)
            Mandatory(doc, id);
        else if (rule.mandatory == 2)
            Optional(doc, id);
        if (rule.disabled == 1)
            Disable(doc, id);
        else if (rule.disabled == 2)
            Enable(doc, id);
        if (!rule.options.empty()) {
            // A rule with options always leaves its select visible.
            Show(doc, id);
            // The page's options are removed and the rule's added in the container's order, each
            // marked selected only when its selected value is 1.
            CallScript(L"removeSelectOptions", {id});
            for (const auto& [value, option] : rule.options)
                CallScript(L"addSelectOption", {id, value, option.text, option.selected == 1 ? L"true" : L"false"});
        }
    });
}

void TPageBindings::ApplyCollapsableTables()
{
    if (!HaveMainWindow() || !Document() || !m_view.CurrentRequest())
        return;
    const TCertRequest r = *m_view.CurrentRequest();
    for (const PageRule& rule : GetConfiguration()->m_tableRules) {
        // Table rules ignore the signing-device condition, passing 0; flag 1 makes a table
        // collapsable with TRUE, 2 with FALSE, and any other flag calls setCollapsable with the
        // name alone.
        if (!r.MatchesCondition(rule.certType, rule.profile, rule.expert, 0))
            continue;
        if (rule.flag == 1)
            CallScript(L"setCollapsable", {rule.name, L"TRUE"});
        else if (rule.flag == 2)
            CallScript(L"setCollapsable", {rule.name, L"FALSE"});
        else
            CallScript(L"setCollapsable", {rule.name});
    }
}

void TPageBindings::ApplyFormVisibility()
{
    IPageDocument* doc = Document();
    if (!HaveMainWindow() || !doc || !m_view.CurrentRequest())
        return;
    const TCertRequest r = *m_view.CurrentRequest();
    for (const PageRule& rule : GetConfiguration()->m_formRules) {
        if (!r.MatchesCondition(rule.certType, rule.profile, rule.expert, 0))
            continue;
        // Form rules hide a block on flag 1 and show it on 2; other flags leave it as it is.
        if (rule.flag == 1)
            Hide(doc, rule.name);
        else if (rule.flag == 2)
            Show(doc, rule.name);
    }
}
