// The qualified mandated certificate's data page (data_qmc.htm): the
// mandatary, the mandatary's organisation, the mandator and the mandate type.
#include "app/html/MandatedBindings.h"

#include "app/html/JexUlventView.h"
#include "app/html/PageBindings.h"
#include "app/html/SharedBindings.h"
#include "app/html/THtmlExt.h"
#include "app/shell/Configuration.h"
#include "app/shell/Messages.h"
#include "app/shell/TConfig.h"

using namespace bind;

namespace {

// A parameter without a value counts as 0.
bool ParamIsOn(const TConfig& config, const wchar_t* name)
{
    int value = 0;
    // A failed read and a stored 0 both give false; any other value, such as 2, turns the switch
    // on.
    return config.GetParamInt(name, value) && value != 0;
}

}  // namespace

std::wstring MandateTypeSelectHtml(const std::vector<MandateEntry>& mandates, const std::wstring& current)
{
    // An empty current picks the first mandate: with types A and B and no current type, A is
    // marked; a current type that names no entry leaves every option unmarked.
    const std::wstring choice = current.empty() && !mandates.empty() ? mandates.front().type : current;
    std::wstring html = L"<select id=\"MANDATE_TYPE\" class=\"mandatory\" >\n";
    for (const MandateEntry& m : mandates)
        html += L"<option value=\"" + m.type + L"\"" + (m.type == choice ? L"selected" : L"") + L">" + m.text +
                L"</option>\n";
    html += L"</select>\n";
    return html;
}

int BindMandateType(bool set, IPageDocument* doc, TCertRequest& r)
{
    const TConfig& config = *GetConfiguration();
    // With mandate_type_all on, the page's free text box replaces the list in both directions, and
    // the configured mandates are ignored.
    if (ParamIsOn(config, L"mandate_type_all")) {
        // Any mandate type may be typed.
        if (set) {
            Hide(doc, L"MANDATE_TYPE_LIST_B");
            Show(doc, L"MANDATE_TYPE_TEXTBOX_B");
            Mandatory(doc, L"MANDATE_TYPE_TEXTBOX");
        } else {
            Value(false, doc, L"MANDATE_TYPE_TEXTBOX", r.m_mandate_type);
        }
        return 1;
    }
    // Reading takes the type from the element with id MANDATE_TYPE, the id of the select this
    // function generates when filling.
    if (!set) {
        Value(false, doc, L"MANDATE_TYPE", r.m_mandate_type);
        return 1;
    }
    // With no mandates configured the span keeps its content.
    if (!config.m_mandates.empty())
        InnerText(doc, L"MANDATE_TEMPLATE_LIST", MandateTypeSelectHtml(config.m_mandates, r.m_mandate_type));
    return 1;
}

int TPageBindings::SyncDataQmcPage(bool set, TCertRequest& r)
{
    // Without a loaded page nothing is filled or read and 0 is returned; every other path returns
    // 1.
    IPageDocument* doc = Document();
    if (!doc)
        return 0;
    // The configuration's label, example, length and validation rules go in before any value, on
    // reading as well as filling.
    ApplyFieldTexts();
    ApplyValidationRules();
    const TConfig& config = *GetConfiguration();

    if (set) {
        InnerText(doc, L"RA_POLICY_TYPE", LoadResString(33197));
        // Only when filling: each script runs when its request field asks for it, e.g. an IDC_SP
        // value of exactly three characters calls setIDC_SP.
        if (ParamIsOn(config, L"qmc_pno"))
            THtmlExt::CallScript(doc, L"setPno", {});
        if (r.m_mandatary_idc_sp.size() == 3)
            THtmlExt::CallScript(doc, L"setIDC_SP", {});
        if (r.m_mandatary_sn3_select != 0)
            THtmlExt::CallScript(doc, L"setSN3_selectValueFromList", {});
        if (r.m_mandator_sn_select != 0)
            THtmlExt::CallScript(doc, L"setMandatorSN_selectValueFromList", {});
    }

    Value(set, doc, L"RA_TITLE1", r.m_title1);
    Value(set, doc, L"MANDATARY_NAME", r.m_name);
    Value(set, doc, L"MANDATARY_SURNAME", r.m_surname);
    Value(set, doc, L"RA_TITLE2", r.m_title2);
    Value(set, doc, L"MANDATARY_COUNTRY", r.m_country);

    // With an organisation, its four fields become mandatory when filling, and in either direction
    // the mandatary's organisation id and type are copied into the request's own organisation id
    // fields.
    if (r.HasOrganization()) {
        if (set)
            for (const wchar_t* id : {L"MANDATARY_O", L"MANDATARY_ORGANIZATION_ID_TYPE",
                                      L"MANDATARY_ORGANIZATION_ID_VALUE", L"ORG_COUNTRY"})
                Mandatory(doc, id);
        Value(set, doc, L"MANDATARY_O", r.m_o);
        Value(set, doc, L"MANDATARY_ORGANIZATION_ID_TYPE", r.m_mandatary_org_id_type);
        Value(set, doc, L"MANDATARY_ORGANIZATION_ID_VALUE", r.m_mandatary_org_id_value);
        Value(set, doc, L"ORG_COUNTRY", r.m_org_country);
        // The mandatary's organisation is the certificate's organisation.
        r.m_org_id = r.m_mandatary_org_id_value;
        r.m_org_id_type = r.m_mandatary_org_id_type;
    } else if (set) {
        Show(doc, L"MANDATARY_O_B");
        Show(doc, L"MANDATARY_ORGANIZATION_ID_B");
    }
    BindOrganizationUnits(doc, set, &r);
    BindJobTitles(doc, set, &r);

    // A datafield rule that hides the birth number itself stops its reading.
    std::wstring rcClass;
    // Reading the class can fail; then the birth number is neither written nor read.
    if (THtmlExt::GetClassName(doc, L"RA_RC", rcClass) && rcClass.find(L"hidden_item") == std::wstring::npos)
        Value(set, doc, L"RA_RC", r.m_birth_number);

    Value(set, doc, L"MANDATARY_SN_VALUE", r.m_mandatary_sn_value);
    // The second id type is filled through the page's setIDIndex script but read back directly
    // from the MANDATARY_SN2_TYPE field.
    if (set)
        THtmlExt::CallScript(doc, L"setIDIndex", {r.m_mandatary_sn2_type});
    else
        Value(false, doc, L"MANDATARY_SN2_TYPE", r.m_mandatary_sn2_type);
    Value(set, doc, L"MANDATARY_SN2_VALUE", r.m_mandatary_sn2_value);
    // Unlike the scripts above, this one also runs on reading whenever the request asks for it.
    if (r.m_mandator_org_sn_from_mandatary != 0)
        THtmlExt::CallScript(doc, L"setOrgAndSN_from_mandatary", {});
    Value(set, doc, L"MANDANTOR_O", r.m_mandator_o);
    Value(set, doc, L"MANDANTOR_SN_VALUE", r.m_mandator_sn_value);
    BindMandateType(set, doc, r);

    BindAddressLines(set, doc, r);
    ShowFilledAddress(set, doc, r);
    Checked(set, doc, L"ZIP1", r.m_zip);
    Value(set, doc, L"RA_ANS_EMAIL", r.m_ans_email);
    Value(set, doc, L"RA_REVOKE_PASSWD", r.m_revoke_passwd);
    // This page has no key settings, so the CSP choice changes nothing else.
    FillCspSelect(set, doc, r);

    // Closing rules follow every other value, and only when filling.
    if (set)
        ApplyClosingRules();
    return 1;
}
