// The qualified data page (data_qc.htm, also the seals, the system type
// and the identity types) and the personal-data page (data_persinf.htm).
#include "app/html/CspServices.h"
#include "app/html/JexUlventView.h"
#include "app/html/PageBindings.h"
#include "app/html/SharedBindings.h"
#include "app/html/THtmlExt.h"
#include "app/shell/Configuration.h"
#include "app/shell/Messages.h"
#include "app/shell/TConfig.h"

using namespace bind;

namespace {

// Types 0x800 and 0x1000 take the seal branch in QcSubject, and in QcOrganization they keep the
// RA_O field bound to m_o.
bool IsSeal(std::uint32_t type)
{
    return type == 0x800 || type == 0x1000;
}

// True when any of the five address lines holds text. The country and the in-request flag are not
// counted, so a request with only a country keeps the address table folded.
bool HasAddress(const TCertRequest& r)
{
    return !r.m_street.empty() || !r.m_house_num.empty() || !r.m_city.empty() || !r.m_psc.empty() ||
           !r.m_locality.empty();
}

}  // namespace

// With set true the page is filled from the request; with set false the request is read back from
// the page. Returns 0 without a page document, else 1. The field texts and validation rules are
// applied first, so the steps below work on the configured page.
int TPageBindings::SyncDataQcPage(bool set, TCertRequest& r)
{
    IPageDocument* doc = Document();
    if (!doc)
        return 0;
    ApplyFieldTexts();
    ApplyValidationRules();

    // Any of the bits 0x180 is tested before the exact value 0x1000. For example, flags 0x81
    // carries 0x80 and gets 33164, flags 0x1000 gets 33163, and flags 0x1 gets 33161.
    const int policy = (r.m_flags & 0x180) ? 33164 : r.m_flags == 0x1000 ? 33163 : 33161;
    InnerText(doc, L"RA_POLICY_TYPE", LoadResString(policy));
    QcSlovakIdentifier(set, doc, r);
    QcSubject(set, doc, r);
    BindOrganizationId(doc, set, &r);
    QcOrganization(set, doc, r);
    BindOrganizationUnits(doc, set, &r);
    BindJobTitles(doc, set, &r);
    // Only profile 10 makes the e-mail mandatory, and only when filling the page.
    if (set && r.m_profile == 10)
        Mandatory(doc, L"RA_ANS_EMAIL");
    Value(set, doc, L"RA_ANS_EMAIL", r.m_ans_email);
    Value(set, doc, L"RA_REVOKE_PASSWD", r.m_revoke_passwd);
    QcAddress(set, doc, r);
    BindSubjectAltNames(doc, set, &r);
    QcGovernmentUse(set, doc, r);
    QcKeySettings(set, doc, r);
    QcKeyValidity(set, doc, r);
    if (IsExpertLayout(r)) {
        BindKeyUsage(doc, set, &r);
        BindExtendedKeyUsage(doc, set, &r);
    }
    QcSlovakOrganizationIds(set, doc, r);

    // The configuration's rules have the last word over the page's own.
    if (set)
        ApplyClosingRules();
    return 1;
}

// Runs only when filling the page, after every binding step, in the order field states,
// collapsable tables, form visibility.
void TPageBindings::ApplyClosingRules()
{
    ApplyFieldStates();
    ApplyCollapsableTables();
    ApplyFormVisibility();
}

// On filling, the pseudonym block is shown and its field is made mandatory and focused. The value
// itself binds in both directions.
void TPageBindings::BindPseudonym(bool set, IPageDocument* doc, TCertRequest& r)
{
    if (set) {
        Show(doc, L"RA_CN_PSEUDONYM_B");
        Mandatory(doc, L"RA_PS");
        Focus(doc, L"RA_PS");
    }
    Value(set, doc, L"RA_PS", r.m_pseudonym);
}

void TPageBindings::BindPersonName(bool set, IPageDocument* doc, TCertRequest& r)
{
    Value(set, doc, L"RA_TITLE1", r.m_title1);
    Value(set, doc, L"RA_NAME", r.m_name);
    Value(set, doc, L"RA_SURNAME", r.m_surname);
    Value(set, doc, L"RA_TITLE2", r.m_title2);
}

void TPageBindings::BindAddressLines(bool set, IPageDocument* doc, TCertRequest& r)
{
    Value(set, doc, L"RA_LOCALITY", r.m_locality);
    Value(set, doc, L"RA_CITY", r.m_city);
    Value(set, doc, L"RA_STREET", r.m_street);
    Value(set, doc, L"RA_HOUSE_NUM", r.m_house_num);
    Value(set, doc, L"RA_PSC", r.m_psc);
    Checked(set, doc, L"RA_ADDR_IN_REQ", r.m_addr_in_req);
}

// On filling, unfolds the address table when HasAddress finds a line; reading back does nothing
// here.
void TPageBindings::ShowFilledAddress(bool set, IPageDocument* doc, const TCertRequest& r)
{
    if (set && HasAddress(r))
        THtmlExt::CallScript(doc, L"toggle_visibility", {L"tbl1", L"RA_ADDR_TITLE"});
}

void TPageBindings::QcSlovakIdentifier(bool set, IPageDocument* doc, TCertRequest& r)
{
    // Personal qualified means flags exactly 0x1 or 0x81, or bit 0x100000 set. For example, flags
    // 0x81 qualifies but flags 0x80 does not.
    const bool personalQualified = r.m_flags == 0x1 || r.m_flags == 0x81 || (r.m_flags & 0x100000);
    if (personalQualified && !r.IsOrganizationSubject()) {
        Checked(set, doc, L"RA_GOVSK_CERT", r.m_skid);
        // The checkbox block is shown only while m_comfort is 0, but the checkbox value binds
        // either way.
        if (set)
            THtmlExt::ShowElement(doc, L"RA_GOVSK_CERT_B", r.m_comfort == 0);
        return;
    }
    // Outside that case, filling hides the government-usage row and reading forces m_skid to 0, so
    // no earlier value survives.
    if (set)
        Hide(doc, L"RA_CERT_GOV_USAGE");
    else
        r.m_skid = 0;
}

void TPageBindings::QcSubject(bool set, IPageDocument* doc, TCertRequest& r)
{
    const std::uint32_t type = reqtype::TypeOf(r.m_flags);
    bool secondIdentifier = false;
    // Profile 2 is tested first, so a pseudonym replaces the name even for an organisation
    // subject.
    if (r.m_profile == 2) {
        // A pseudonym in place of the name.
        BindPseudonym(set, doc, r);
        secondIdentifier = true;
    } else if (!r.IsOrganizationSubject()) {
        if (set) {
            Show(doc, L"RA_PERSON_B");
            Mandatory(doc, L"RA_NAME");
            Mandatory(doc, L"RA_SURNAME");
            Focus(doc, L"RA_NAME");
            Show(doc, L"RA_PERSOTHER_B");
            Show(doc, L"RA_PERSONALNUM_B");
        }
        BindPersonName(set, doc, r);
        Value(set, doc, L"RA_RC", r.m_birth_number);
        Value(set, doc, L"RA_I", r.m_initials);
        Value(set, doc, L"RA_GQ", r.m_gq);
        secondIdentifier = true;
    } else if (type == 0x401) {
        InnerText(doc, L"RA_CN_NAME_FULL", LoadResString(33240));
        Value(set, doc, L"RA_CN_NAME", r.m_cn_name);
        Show(doc, L"RA_CN_NAME_B");
        Mandatory(doc, L"RA_CN_NAME");
        Focus(doc, L"RA_CN_NAME");
    } else if (IsSeal(type)) {
        if (set) {
            Show(doc, L"RA_CN_ES_B");
            Mandatory(doc, L"RA_ES");
            Focus(doc, L"RA_ES");
        }
        Value(set, doc, L"RA_ES", r.m_cn_corp);
    }
    // The second identifier is offered only after the pseudonym branch or the person branch.
    if (!secondIdentifier)
        return;
    const TConfig& config = *GetConfiguration();
    // It also needs the configuration's m_zav, a type other than 0x401, and either a Slovak
    // configuration or a nonzero m_skid. QcSlovakIdentifier, which runs before this in
    // SyncDataQcPage, may set or clear m_skid.
    if (config.m_zav && type != 0x401 && (config.IsSlovak() || r.m_skid != 0)) {
        if (set)
            Show(doc, L"RA_SN2_B");
        Value(set, doc, L"RA_SN2", r.m_sn2);
        Value(set, doc, L"RA_SN2_TYPE", r.m_sn2_type);
    }
}

void TPageBindings::QcOrganization(bool set, IPageDocument* doc, TCertRequest& r)
{
    // A request without an organisation leaves RA_O untouched in both directions.
    if (!r.HasOrganization())
        return;
    const std::uint32_t type = reqtype::TypeOf(r.m_flags);
    if (set) {
        Show(doc, L"RA_O_B");
        if (r.IsOrganizationMandatory())
            Mandatory(doc, L"RA_O");
        if (r.IsFieldDisabled(L"RA_O"))
            Disable(doc, L"RA_O");
    }
    // Seals and type 0x401 keep the subject's name in their own fields (RA_ES, RA_CN_NAME), so for
    // them RA_O carries m_o.
    if (!IsSeal(type) && type != 0x401 && r.IsOrganizationSubject()) {
        // The organisation is the subject: its name is the common name.
        if (set)
            Focus(doc, L"RA_O");
        Value(set, doc, L"RA_O", r.m_cn_corp);
    } else {
        Value(set, doc, L"RA_O", r.m_o);
    }
}

void TPageBindings::QcAddress(bool set, IPageDocument* doc, TCertRequest& r)
{
    // A subject other than a person gets a different address heading.
    if (set && !r.IsPersonSubject())
        InnerText(doc, L"RA_ADDR_TITLE", LoadResString(33078));
    BindAddressLines(set, doc, r);
    Value(set, doc, L"RA_COUNTRY", r.m_country);
    ShowFilledAddress(set, doc, r);
}

void TPageBindings::QcGovernmentUse(bool set, IPageDocument* doc, TCertRequest& r)
{
    // The page's own document type stays unless the request names one.
    if (!set || !r.m_typeid.empty())
        Value(set, doc, L"RA_TYPEID", r.m_typeid);
    Value(set, doc, L"RA_NUMID", r.m_numid);
    // Outside a Slovak configuration, a nonzero m_skid clears m_sn2 on both filling and reading.
    if (r.m_skid != 0 && !GetConfiguration()->IsSlovak())
        r.m_sn2.clear();
    // The document-type list is built from the request's country after the type value has been
    // bound.
    if (set)
        THtmlExt::CallScript(doc, L"CreateTypeIDSelect", {r.m_country});
    Checked(set, doc, L"RA_IKMPSV_CHBOX", r.m_ikmpsv);
    Checked(set, doc, L"ZIP1", r.m_zip);
}

void TPageBindings::QcKeySettings(bool set, IPageDocument* doc, TCertRequest& r)
{
    // The export and strong-protection boxes bind only when m_comfort is 0; otherwise the
    // request's values stay as they are.
    if (r.m_comfort == 0) {
        Checked(set, doc, L"RA_KEY_EXPORT", r.m_key_export);
        Checked(set, doc, L"RA_KEY_STRONGPROT", r.m_key_strongprot);
    }
    if (set && IsExpertLayout(r))
        Show(doc, L"RA_EXPKEYNAME_B");
    Value(set, doc, L"RA_KEY_NAME", r.m_key_name);
    // The same m_auto_key_name flag also disables the validity field in QcKeyValidity.
    if (set && r.m_auto_key_name == 0)
        Disable(doc, L"RA_KEY_NAME");
    Value(set, doc, L"RA_KEYENC_NAME", r.m_keyenc_name);
    if (set && r.m_auto_keyenc_name == 0)
        Disable(doc, L"RA_KEYENC_NAME");
    BindCspAndSettings(set, doc, r);
}

void TPageBindings::QcKeyValidity(bool set, IPageDocument* doc, TCertRequest& r)
{
    Value(set, doc, L"RA_KEY_VALIDITY", r.m_key_validity);
    if (!set)
        return;
    if (r.m_auto_key_name == 0)
        Disable(doc, L"RA_KEY_VALIDITY");
    ShowKeyLengthText(doc, r);
}

void TPageBindings::QcSlovakOrganizationIds(bool set, IPageDocument* doc, TCertRequest& r)
{
    // Only type 0x401 carries these identifiers; for other types they are neither shown nor read.
    if (reqtype::TypeOf(r.m_flags) != 0x401)
        return;
    if (set) {
        Show(doc, L"OrgSKIDType_BLOCK");
        Mandatory(doc, L"OrgSKIDTypePrimaryID_Type");
        Mandatory(doc, L"OrgSKIDTypePrimaryID_VALUE");
    }
    Value(set, doc, L"OrgSKIDTypeCountry", r.m_org_skid_country);
    Value(set, doc, L"OrgSKIDTypePrimaryID_Type", r.m_org_skid_primary_type);
    Value(set, doc, L"OrgSKIDTypePrimaryID_VALUE", r.m_org_skid_primary_value);
    Value(set, doc, L"OrgSKIDTypeOptionalID_Type", r.m_org_skid_optional_type);
    Value(set, doc, L"OrgSKIDTypeOptionalID_VALUE", r.m_org_skid_optional_value);
}

int TPageBindings::SyncDataPersInfPage(bool set, TCertRequest& r)
{
    IPageDocument* doc = Document();
    // Also returns 0 when there is no main window.
    if (!doc || !HaveMainWindow())
        return 0;
    if (r.IsOrganizationSubject()) {
        // The applicant is then a person distinct from the subject.
        if (set) {
            Mandatory(doc, L"RA_NAME");
            Mandatory(doc, L"RA_SURNAME");
        }
        BindPersonName(set, doc, r);
        Focus(doc, L"RA_NAME");
    } else {
        Hide(doc, L"RA_PERSON_B");
        Focus(doc, L"RA_STREET");
    }
    // Only street, house number, city and postcode bind here; unlike BindAddressLines, locality is
    // not bound.
    Value(set, doc, L"RA_STREET", r.m_street);
    Value(set, doc, L"RA_HOUSE_NUM", r.m_house_num);
    Value(set, doc, L"RA_CITY", r.m_city);
    Value(set, doc, L"RA_PSC", r.m_psc);
    Checked(set, doc, L"RA_ADDR_IN_REQ", r.m_addr_in_req);
    return 1;
}
