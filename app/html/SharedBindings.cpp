#include "app/html/SharedBindings.h"

#include "app/html/CspServices.h"
#include "app/html/HtmlText.h"
#include "app/html/JexUlventView.h"
#include "app/html/PageBindings.h"
#include "app/html/THtmlExt.h"
#include "app/request/TCertRequest.h"
#include "app/shell/Configuration.h"
#include "app/shell/Messages.h"
#include "app/shell/TConfig.h"

#include <algorithm>

namespace bind {

void Value(bool set, IPageDocument* doc, const wchar_t* id, std::wstring& field)
{
    THtmlExt::ElementValue(set, doc, id, field);
}

void Checked(bool set, IPageDocument* doc, const wchar_t* id, int& field)
{
    THtmlExt::ElementChecked(set, doc, id, field);
}

void Checked(bool set, IPageDocument* doc, const wchar_t* id, unsigned& field)
{
    int value = static_cast<int>(field);
    if (THtmlExt::ElementChecked(set, doc, id, value) && !set)
        field = static_cast<unsigned>(value);
}

void Show(IPageDocument* doc, const std::wstring& id)
{
    THtmlExt::ShowElement(doc, id, false);
}

void Hide(IPageDocument* doc, const std::wstring& id)
{
    THtmlExt::ShowElement(doc, id, true);
}

void Mandatory(IPageDocument* doc, const std::wstring& id)
{
    THtmlExt::SetMandatory(doc, id);
}

void Optional(IPageDocument* doc, const std::wstring& id)
{
    THtmlExt::SetOptional(doc, id);
}

void Disable(IPageDocument* doc, const std::wstring& id)
{
    THtmlExt::DisableElement(doc, id);
}

void Enable(IPageDocument* doc, const std::wstring& id)
{
    THtmlExt::EnableElement(doc, id);
}

void InnerText(IPageDocument* doc, const std::wstring& id, const std::wstring& html)
{
    THtmlExt::SetInnerHtml(doc, id, html);
}

void Focus(IPageDocument* doc, const std::wstring& id)
{
    THtmlExt::CallScript(doc, L"SetFocus", {id});
}

void FieldRules(IPageDocument* doc, const TCertRequest& r, const std::wstring& id)
{
    if (r.IsFieldMandatory(id))
        Mandatory(doc, id);
    if (r.IsFieldDisabled(id))
        Disable(doc, id);
}

}  // namespace bind

using namespace bind;

bool IsExpertLayout(const TCertRequest& r)
{
    return (r.m_flags & 0x100000) == 0 && reqtype::TypeOf(r.m_flags) != 0x12 && r.m_expert != 0;
}

namespace {

bool IsProfile(int profile, std::initializer_list<int> ids)
{
    return std::find(ids.begin(), ids.end(), profile) != ids.end();
}

}  // namespace

void ApplyDataFieldRule(IPageDocument* doc, const TCertRequest& r, const std::wstring& id)
{
    FieldRules(doc, r, id);
    if (r.IsFieldHidden(false, id))
        Hide(doc, id + L"_B");
}

int BindOrganizationUnits(IPageDocument* doc, bool set, TCertRequest* r)
{
    if (!doc || !r)
        return 0;
    if (!r->HasOrganization())
        return 1;
    Value(set, doc, L"RA_ORG_UNIT", r->m_ou);
    const bool unitsHidden = r->IsFieldHidden(false, L"RA_OU_B");
    if (set) {
        if (!unitsHidden)
            Show(doc, L"RA_OU_B");
        FieldRules(doc, *r, L"RA_ORG_UNIT");
    }
    if (r->m_profile == 6) {
        // An employee for a project names three units.
        Value(set, doc, L"RA_ORG_UNIT1", r->m_ou1);
        Value(set, doc, L"RA_ORG_UNIT2", r->m_ou2);
        if (set) {
            for (const wchar_t* row : {L"RA_OU1_B", L"RA_OU2_B"})
                if (!unitsHidden)
                    Show(doc, row);
            FieldRules(doc, *r, L"RA_ORG_UNIT1");
            FieldRules(doc, *r, L"RA_ORG_UNIT2");
        }
        return 1;
    }
    if (unitsHidden)
        return 1;
    // Other profiles bind the second and third unit only where a datafield
    // rule shows their rows.
    if (!r->IsFieldHidden(true, L"RA_OU1_B"))
        Value(set, doc, L"RA_ORG_UNIT1", r->m_ou1);
    if (!r->IsFieldHidden(true, L"RA_OU2_B"))
        Value(set, doc, L"RA_ORG_UNIT2", r->m_ou2);
    return 1;
}

int BindJobTitles(IPageDocument* doc, bool set, TCertRequest* r)
{
    if (!doc || !r)
        return 0;
    if (r->m_jobtitles != 1 && (IsProfile(r->m_profile, {1, 2, 10}) || r->IsOrganizationSubject()))
        return 1;
    Value(set, doc, L"RA_JOBTITLE", r->m_jobtitle);
    if (set) {
        Show(doc, L"RA_JOBTITLE_B");
        FieldRules(doc, *r, L"RA_JOBTITLE");
    }
    if (r->m_profile == 30 || r->m_jobtitles == 1) {
        Value(set, doc, L"RA_JOBTITLE1", r->m_jobtitle1);
        Value(set, doc, L"RA_JOBTITLE2", r->m_jobtitle2);
        if (set) {
            Show(doc, L"RA_JOBTITLE1_B");
            Show(doc, L"RA_JOBTITLE2_B");
            FieldRules(doc, *r, L"RA_JOBTITLE1");
            FieldRules(doc, *r, L"RA_JOBTITLE2");
        }
    }
    return 1;
}

int BindSubjectAltNames(IPageDocument* doc, bool set, TCertRequest* r)
{
    if (!doc || !r)
        return 0;
    if (!r->IsSanEnabled(false))
        return 1;
    if (set)
        Show(doc, L"ANS_B");
    if (GetConfiguration()->HasParam(L"san_upn_partly")) {
        Value(set, doc, L"RA_ANS_UPN_PART1", r->m_ans_upn_part1);
        Value(set, doc, L"RA_ANS_UPN_PART2", r->m_ans_upn_part2);
    } else {
        Value(set, doc, L"RA_ANS_UPN", r->m_ans_upn);
        ApplyDataFieldRule(doc, *r, L"RA_ANS_UPN");
    }
    for (int n = 1; n <= 10; ++n) {
        const std::wstring id = L"RA_ANS_DNSNAME" + std::to_wstring(n);
        if (r->m_ndnsnames >= n) {
            THtmlExt::ElementValue(set, doc, id, r->m_dns_names[n - 1]);
            if (set)
                ApplyDataFieldRule(doc, *r, id);
        } else if (set) {
            Hide(doc, id + L"_B");
        }
    }
    return 1;
}

int BindKeyUsage(IPageDocument* doc, bool set, TCertRequest* r)
{
    if (!doc || !r)
        return 0;
    if (r->IsFixedKeyUsage())
        return 1;
    if (IsExpertLayout(*r)) {
        if (set && !r->IsFieldHidden(false, L"RA_EXPKEYSET_B"))
            Show(doc, L"RA_EXPKEYSET_B");
        if (GetConfiguration()->m_zav) {
            Disable(doc, L"RA_KEY_KEYAGR");
            Disable(doc, L"RA_KEY_DATAENC");
        }
        Checked(set, doc, L"RA_KEY_NONREP", r->m_ku_nonrep);
        Checked(set, doc, L"RA_KEY_DIGSIG", r->m_ku_digsig);
        Checked(set, doc, L"RA_KEY_KEYENC", r->m_ku_keyenc);
        Checked(set, doc, L"RA_KEY_DATAENC", r->m_ku_dataenc);
        Checked(set, doc, L"RA_KEY_KEYAGR", r->m_ku_keyagr);
        if (set && r->m_eku_codesign != 0)
            for (const wchar_t* id : {L"RA_KEY_NONREP", L"RA_KEY_KEYENC", L"RA_KEY_DATAENC", L"RA_KEY_KEYAGR"})
                Disable(doc, id);
        return 1;
    }
    if (set) {
        if (!r->IsFieldHidden(false, L"RA_KEY_USAGE"))
            Show(doc, L"RA_NORMKEYSET_B");
        if (r->IsFieldDisabled(L"RA_KEY_USAGE"))
            Disable(doc, L"RA_KEY_USAGE");
    }
    // 2: signature only (mask 3); 1: signature and encryption.
    int value = r->GetKeyUsageMask() == 3 ? 2 : 1;
    THtmlExt::ElementValueInt(set, doc, L"RA_KEY_USAGE", value);
    if (!set) {
        if (value == 1)
            r->SetDefaultKeyUsage();
        else
            r->SetKeyUsageMask(3);
    }
    return 1;
}

int BindExtendedKeyUsage(IPageDocument* doc, bool set, TCertRequest* r)
{
    if (!doc || !r)
        return 0;
    const std::uint32_t type = reqtype::TypeOf(r->m_flags);
    if (set) {
        Show(doc, L"RA_EXPKEYSET_B");
        Show(doc, L"RA_EKU_B");
        if (r->m_flags & 0x80) {
            Enable(doc, L"RA_EXTKEY_CLIENTAUTH");
        } else if ((r->m_flags & 0x1) || type == 0x800 || type == 0x1000) {
            Hide(doc, L"RA_EXTKEY_SMARTCARDLOGIN_B");
            Hide(doc, L"RA_EXTKEY_CLIENTAUTH_B");
        }
    }
    Checked(set, doc, L"RA_EXTKEY_SERVERAUTH", r->m_eku_serverauth);
    Checked(set, doc, L"RA_EXTKEY_CLIENTAUTH", r->m_eku_clientauth);
    Checked(set, doc, L"RA_EXTKEY_CODESIGN", r->m_eku_codesign);
    Checked(set, doc, L"RA_EXTKEY_EMAILPROT", r->m_eku_emailprot);
    Checked(set, doc, L"RA_EXTKEY_SMARTCARDLOGIN", r->m_eku_smartcardlogon);
    Checked(set, doc, L"RA_EXTKEY_DOCUMENTSIGNING", r->m_eku_documentsigning);
    if (set) {
        if (r->m_flags & 0x80)
            Enable(doc, L"RA_EXTKEY_SMARTCARDLOGIN");
        if (r->m_eku_codesign != 0)
            for (const wchar_t* id :
                 {L"RA_EXTKEY_SERVERAUTH", L"RA_EXTKEY_CLIENTAUTH", L"RA_EXTKEY_EMAILPROT", L"RA_EXTKEY_SMARTCARDLOGIN"})
                Disable(doc, id);
    }
    return 1;
}

int BindOrganizationId(IPageDocument* doc, bool set, TCertRequest* r)
{
    if (!doc || !r)
        return 0;
    const bool organization = r->IsOrganizationSubject();
    if (!organization && IsProfile(r->m_profile, {1, 2, 30}))
        return 1;
    if (set) {
        Show(doc, L"RA_ORG_ID_B");
        Show(doc, L"ORG_COUNTRY_B");
        if (organization) {
            Mandatory(doc, L"RA_ORG_ID");
            Mandatory(doc, L"ORG_COUNTRY");
        }
    }
    Value(set, doc, L"RA_ORG_ID", r->m_org_id);
    Value(set, doc, L"RA_ORG_ID_TYPE", r->m_org_id_type);
    Value(set, doc, L"ORG_COUNTRY", r->m_org_country);
    return 1;
}

// ---- CSP select and key settings ------------------------------------------

namespace {

bool SameCsp(const TCryptProvider& a, const TCryptProvider& b)
{
    return a.m_name == b.m_name && a.m_type == b.m_type;
}

}  // namespace

int TPageBindings::FillCspSelect(bool set, IPageDocument* doc, TCertRequest& r)
{
    const bool fixed = IsUserOptionFixed(L"m_csp");
    if (!set) {
        if (fixed)
            return -1;
        std::wstring value;
        THtmlExt::GetValue(doc, L"RA_CSP_LIST", value);
        const int index = WtoiLike(value);
        if (index >= 0 && static_cast<std::size_t>(index) < r.m_csp_list.size()) {
            r.m_csp = r.m_csp_list[static_cast<std::size_t>(index)];
            r.m_card_csp = m_csp.IsSoftwareCsp(r.m_csp) ? 0 : 1;
        }
        return index;
    }
    const std::vector<TCryptProvider> offered = fixed ? std::vector<TCryptProvider>{r.m_csp} : r.m_csp_list;
    std::wstring html = L"<select id=\"RA_CSP_LIST\" class=\"mandatory\" onChange=\"OnChangeCSP()\" >\n";
    int selected = -1;
    for (std::size_t i = 0; i < offered.size(); ++i) {
        const TCryptProvider& entry = offered[i];
        const bool isSelected = SameCsp(entry, r.m_csp);
        if (isSelected)
            selected = static_cast<int>(i);
        std::wstring text;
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
    if (!set) {
        if (!fixedByParameter) {
            std::wstring oid;
            THtmlExt::GetValue(doc, L"RA_SIGNATURE_ALGORITHM_LIST", oid);
            r.SetSignatureAlgorithmOid(oid);
        }
        return;
    }
    std::wstring cspParam;
    const bool hasCspParam = config.GetParam(L"csp", cspParam);
    const bool cspCheck = hasCspParam ? m_csp.CheckCspByName(cspParam, L"") : true;

    const std::uint32_t type = reqtype::TypeOf(r.m_flags);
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
        html += L"<option value=\"" + oid + L"\"" + (oid == current ? L"selected" : L"") + L">" + name +
                L"</option>\n";
    }
    html += L"</select>\n";
    THtmlExt::SetInnerHtml(doc, L"RA_TEMPL_SIGNATURE_ALGORITHM_LIST", html);
}

// ---- Configuration rules ----------------------------------------------------

template <class Fn>
void TPageBindings::ForEachMatchingDataField(Fn&& fn)
{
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
        if (rule.flag == 1)
            Hide(doc, rule.name);
        else if (rule.flag == 2)
            Show(doc, rule.name);
    }
}
