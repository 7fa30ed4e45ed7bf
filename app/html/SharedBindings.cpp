/*
 * Binds the certificate request's shared field groups to page elements in both directions, through
 * thin wrappers over THtmlExt. It decides which groups and rows appear from the request's flags,
 * profile and datafield rules. Each Bind function checks the document and request, then returns 1
 * early when its group does not apply to the request. On set it shows blocks and applies mandatory
 * and disabled rules around filling the values; on get it mostly reads the values back into the
 * request. The bind wrappers fix shared conventions, such as Show and Hide mapping onto
 * ShowElement's hide argument.
 */
#include "app/html/SharedBindings.h"

#include "app/html/HtmlText.h"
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
    // ElementChecked takes an int&, so the unsigned field goes through a local copy. The copy is
    // written back only on get, and only when ElementChecked returns true, so a missing element
    // leaves the field as it was.
    int value = static_cast<int>(field);
    if (THtmlExt::ElementChecked(set, doc, id, value) && !set)
        field = static_cast<unsigned>(value);
}

void Show(IPageDocument* doc, const std::wstring& id)
{
    // ShowElement's third argument is true to hide, so Show passes false and Hide passes true.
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
    // Both rules can apply to one field; neither one excludes the other.
    if (r.IsFieldMandatory(id))
        Mandatory(doc, id);
    if (r.IsFieldDisabled(id))
        Disable(doc, id);
}

}  // namespace bind

using namespace bind;

bool IsExpertLayout(const TCertRequest& r)
{
    // Either the 0x100000 flag or type 0x12 rules out the expert layout. For example, m_expert 1
    // with type 0x12 gives false, so BindKeyUsage uses the normal key-usage select.
    return (r.m_flags & 0x100000) == 0 && reqtype::TypeOf(r.m_flags) != 0x12 && r.m_expert != 0;
}

namespace {

bool IsProfile(int profile, std::initializer_list<int> ids)
{
    return std::find(ids.begin(), ids.end(), profile) != ids.end();
}

}  // namespace

// Unlike FieldRules, this also checks IsFieldHidden(false, id) and hides the field's block, which
// is the id with "_B" appended (for example RA_ANS_UPN_B).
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
    // A request without an organisation binds no units and still counts as success.
    if (!r->HasOrganization())
        return 1;
    Value(set, doc, L"RA_ORG_UNIT", r->m_ou);
    // Read once, this flag controls whether the first unit's block is shown. On profile 6 it also
    // controls the two extra rows; on every other profile it stops units 1 and 2 from being bound
    // at all.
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
    // This skips the whole group when m_jobtitles is not 1 and the request is either profile 1, 2
    // or 10, or an organisation subject. For example, profile 2 with m_jobtitles 0 returns 1
    // without binding anything.
    if (r->m_jobtitles != 1 && (IsProfile(r->m_profile, {1, 2, 10}) || r->IsOrganizationSubject()))
        return 1;
    Value(set, doc, L"RA_JOBTITLE", r->m_jobtitle);
    if (set) {
        Show(doc, L"RA_JOBTITLE_B");
        FieldRules(doc, *r, L"RA_JOBTITLE");
    }
    // The second and third titles are bound on profile 30 or when m_jobtitles is 1, even where the
    // first check would have skipped the group.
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
    // With san_upn_partly the UPN is bound as two parts, and no datafield rule is applied to them.
    if (GetConfiguration()->HasParam(L"san_upn_partly")) {
        Value(set, doc, L"RA_ANS_UPN_PART1", r->m_ans_upn_part1);
        Value(set, doc, L"RA_ANS_UPN_PART2", r->m_ans_upn_part2);
    } else {
        Value(set, doc, L"RA_ANS_UPN", r->m_ans_upn);
        ApplyDataFieldRule(doc, *r, L"RA_ANS_UPN");
    }
    // There are ten DNS name slots, and slot n uses m_dns_names[n - 1]. For example, m_ndnsnames 3
    // binds slots 1 to 3; on set it hides the blocks of slots 4 to 10, while on get those slots
    // are left untouched.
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
    // In the expert layout each key-usage bit is a checkbox bound separately, and the function
    // returns before the normal select is touched.
    if (IsExpertLayout(*r)) {
        if (set && !r->IsFieldHidden(false, L"RA_EXPKEYSET_B"))
            Show(doc, L"RA_EXPKEYSET_B");
        // These two Disable calls run on get as well as on set, because they are not under the set
        // check.
        if (GetConfiguration()->m_zav) {
            Disable(doc, L"RA_KEY_KEYAGR");
            Disable(doc, L"RA_KEY_DATAENC");
        }
        Checked(set, doc, L"RA_KEY_NONREP", r->m_ku_nonrep);
        Checked(set, doc, L"RA_KEY_DIGSIG", r->m_ku_digsig);
        Checked(set, doc, L"RA_KEY_KEYENC", r->m_ku_keyenc);
        Checked(set, doc, L"RA_KEY_DATAENC", r->m_ku_dataenc);
        Checked(set, doc, L"RA_KEY_KEYAGR", r->m_ku_keyagr);
        // Code signing disables four boxes after binding, leaving digital signature as the only
        // editable key-usage box.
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
        // Flag 0x80 takes precedence: client auth is enabled and no rows are hidden. Without 0x80,
        // flag 0x1 or type 0x800 or 0x1000 hides the smart-card-logon and client-auth rows.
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
    // These enables and disables come after the checkbox binding. With code signing on, only the
    // code signing and document signing boxes stay enabled.
    if (set) {
        if (r->m_flags & 0x80)
            Enable(doc, L"RA_EXTKEY_SMARTCARDLOGIN");
        if (r->m_eku_codesign != 0)
            for (const wchar_t* id : {L"RA_EXTKEY_SERVERAUTH", L"RA_EXTKEY_CLIENTAUTH", L"RA_EXTKEY_EMAILPROT",
                                      L"RA_EXTKEY_SMARTCARDLOGIN"})
                Disable(doc, id);
    }
    return 1;
}

int BindOrganizationId(IPageDocument* doc, bool set, TCertRequest* r)
{
    if (!doc || !r)
        return 0;
    const bool organization = r->IsOrganizationSubject();
    // A non-organisation request on profile 1, 2 or 30 skips the identifier. For an organisation
    // subject, both the identifier and its country are made mandatory.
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
