// The commercial data pages (data_sc_exp.htm in the expert layout,
// data_sc.htm otherwise) and the SSL server page (data_ssl.htm, company-
// verified or domain-validated).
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

// Compared with reqtype::TypeOf(flags), not with the whole flags value.
constexpr std::uint32_t kServerType = 0x2002;
// SyncDataSslPage compares the whole flags value with this. Any other value there is treated as
// domain-validated.
constexpr std::uint32_t kCompanyVerifiedSsl = 0x60002;
// Profile 10 is the operator profile: no validity choice, no UTF-8, and extra mandatory fields.
constexpr int kOperatorProfile = 10;

bool IsServerType(const TCertRequest& r)
{
    return reqtype::TypeOf(r.m_flags) == kServerType;
}

}  // namespace

// A qualified or pair request is always written in UTF-8: the page shows
// 13 and the request keeps its own string type whatever is chosen.
void TPageBindings::BindStringType(bool set, IPageDocument* doc, TCertRequest& r)
{
    // Either bit of 0x81 fixes the type. For example, with flags 0x80 the set pass shows 13, and
    // the get pass reads the page into the local value and discards it, so m_string_type stays
    // unchanged.
    const bool utf8Fixed = (r.m_flags & 0x81) != 0;
    int value = utf8Fixed ? 13 : r.m_string_type;
    THtmlExt::ElementValueInt(set, doc, L"RA_CHARSET", value);
    if (!utf8Fixed)
        r.m_string_type = value;
}

// The configuration's rules have the last word; in comfort mode the short
// validity goes even when a rule added it.
void TPageBindings::FinishCommercialPage(IPageDocument* doc, const TCertRequest& r)
{
    // Rules run first, so the comfort-mode removal comes after any rule that added the option.
    ApplyClosingRules();
    if (r.m_comfort != 0)
        THtmlExt::CallScript(doc, L"RemoveSelectOption", {L"RA_KEY_VALIDITY", L"512|6"});
}

void TPageBindings::CommercialSubject(bool set, IPageDocument* doc, TCertRequest& r, bool expertPage)
{
    const TConfig& config = *GetConfiguration();
    // Profile 2 binds only the pseudonym: neither the organisation common name nor the person
    // fields.
    if (r.m_profile == 2) {
        BindPseudonym(set, doc, r);
    } else if (r.IsOrganizationSubject()) {
        // The common-name block is shown only for server-type organisation subjects; other
        // organisation subjects get their common name from CommercialOrganization.
        if (set && IsServerType(r)) {
            Show(doc, L"RA_CN_CORP_B");
            Focus(doc, L"RA_CN_CORP");
            Mandatory(doc, L"RA_CN_CORP");
            if (expertPage && config.m_zav)
                Hide(doc, L"RA_EXTKEY_SMARTCARDLOGIN_B");
            InnerText(doc, L"RA_CN_CORP_EXAMPLE_TEXT", L"Server1");
        }
        // Bound in both passes, even when its block stays hidden.
        Value(set, doc, L"RA_CN_CORP", r.m_cn_corp);
    } else {
        if (set) {
            Show(doc, expertPage ? L"RA_CN_NAME_B" : L"RA_PERSON_B");
            Show(doc, L"RA_PERSONALNUM_B");
            Mandatory(doc, L"RA_NAME");
            Mandatory(doc, L"RA_SURNAME");
        }
        BindPersonName(set, doc, r);
        Value(set, doc, L"RA_GQ", r.m_gq);
        Value(set, doc, L"RA_RC", r.m_birth_number);
        if (config.m_zav) {
            if (set)
                Show(doc, L"RA_SN2_B");
            Value(set, doc, L"RA_SN2", r.m_sn2);
            Value(set, doc, L"RA_SN2_TYPE", r.m_sn2_type);
        }
        // Focus is requested in both passes, not only when filling the page.
        Focus(doc, L"RA_NAME");
    }
}

void TPageBindings::CommercialOrganization(bool set, IPageDocument* doc, TCertRequest& r, const wchar_t* blockId)
{
    // Without an organisation, nothing is bound, and m_cn_corp is not touched either.
    if (!r.HasOrganization())
        return;
    if (set) {
        Show(doc, blockId);
        if (r.IsOrganizationMandatory())
            Mandatory(doc, L"RA_COMPANY_NAME");
        if (r.IsFieldDisabled(L"RA_COMPANY_NAME"))
            Disable(doc, L"RA_COMPANY_NAME");
    }
    Value(set, doc, L"RA_COMPANY_NAME", r.m_o);
    if (r.IsOrganizationSubject() && !IsServerType(r)) {
        // The organisation is the subject: its name is the common name.
        if (set)
            Focus(doc, L"RA_COMPANY_NAME");
        // This happens on both passes: after the get pass has read the page, the name just read
        // becomes the common name. A server type keeps the common name bound in CommercialSubject.
        r.m_cn_corp = r.m_o;
    }
}

void TPageBindings::CommercialKeyValidity(bool set, IPageDocument* doc, TCertRequest& r)
{
    // For the operator profile the validity is neither shown nor read back, so r.m_key_validity
    // keeps its earlier value. The key-length text is still shown.
    if (r.m_profile != kOperatorProfile) {
        if (set)
            Show(doc, L"RA_KEY_VALIDITY_B");
        Value(set, doc, L"RA_KEY_VALIDITY", r.m_key_validity);
    }
    if (set)
        ShowKeyLengthText(doc, r);
}

// Returns 0 when there is no page document. Otherwise the set pass fills the page from r, the get
// pass reads the page back into r, and 1 is returned.
int TPageBindings::SyncDataScExpPage(bool set, TCertRequest& r)
{
    IPageDocument* doc = Document();
    if (!doc)
        return 0;
    // Field texts and validation rules are applied on both passes, before any field is bound.
    ApplyFieldTexts();
    ApplyValidationRules();

    InnerText(doc, L"RA_POLICY_TYPE", LoadResString(33163));
    CommercialSubject(set, doc, r, true);

    Value(set, doc, L"RA_ANS_EMAIL", r.m_ans_email);
    Value(set, doc, L"RA_REVOKE_PASSWD", r.m_revoke_passwd);
    Checked(set, doc, L"ZIP1", r.m_zip);
    Value(set, doc, L"RA_COUNTRY", r.m_country);
    if (set && !r.IsPersonSubject())
        InnerText(doc, L"RA_ADDR_TITLE", LoadResString(33078));
    BindAddressLines(set, doc, r);

    BindOrganizationId(doc, set, &r);
    CommercialOrganization(set, doc, r, L"RA_O_B");
    BindOrganizationUnits(doc, set, &r);
    BindJobTitles(doc, set, &r);
    if (set && r.m_profile == kOperatorProfile)
        Mandatory(doc, L"RA_ANS_EMAIL");
    BindSubjectAltNames(doc, set, &r);

    // In comfort mode the export and strong-protection boxes are not bound, so the page cannot
    // change them.
    if (r.m_comfort == 0) {
        Checked(set, doc, L"RA_KEY_EXPORT", r.m_key_export);
        Checked(set, doc, L"RA_KEY_STRONGPROT", r.m_key_strongprot);
    }
    Value(set, doc, L"RA_KEY_NAME", r.m_key_name);
    // When the key name is not generated automatically, both the key name and the validity are
    // shown but locked.
    if (set && r.m_auto_key_name == 0)
        Disable(doc, L"RA_KEY_NAME");
    BindCspAndSettings(set, doc, r);
    BindKeyUsage(doc, set, &r);
    BindExtendedKeyUsage(doc, set, &r);
    Value(set, doc, L"RA_KEY_VALIDITY", r.m_key_validity);
    if (set && r.m_auto_key_name == 0)
        Disable(doc, L"RA_KEY_VALIDITY");
    // The operator's requests are never written in UTF-8.
    if (set && r.m_profile == kOperatorProfile)
        THtmlExt::CallScript(doc, L"RemoveSelectOption", {L"RA_CHARSET", L"13"});
    BindStringType(set, doc, r);

    if (set)
        FinishCommercialPage(doc, r);
    // After the rules, so that a rule cannot replace the generated list.
    BindSignatureAlgorithm(set, doc, r);
    return 1;
}

// Unlike the expert page, the signature algorithm here is bound before the closing rules, so a
// rule can still change its list.
int TPageBindings::SyncDataScPage(bool set, TCertRequest& r)
{
    IPageDocument* doc = Document();
    if (!doc)
        return 0;
    ApplyFieldTexts();
    ApplyValidationRules();

    InnerText(doc, L"RA_POLICY_TYPE", LoadResString(33163));
    CommercialSubject(set, doc, r, false);

    BindOrganizationId(doc, set, &r);
    CommercialOrganization(set, doc, r, L"RA_ORG_B");
    BindOrganizationUnits(doc, set, &r);
    BindJobTitles(doc, set, &r);
    // The operator must also give an organisational unit.
    if (set && r.m_profile == kOperatorProfile) {
        Mandatory(doc, L"RA_ORG_UNIT");
        Mandatory(doc, L"RA_ANS_EMAIL");
    }
    if (set && !r.IsPersonSubject())
        InnerText(doc, L"RA_ADDR_TITLE", LoadResString(33078));
    BindAddressLines(set, doc, r);
    Value(set, doc, L"RA_COUNTRY", r.m_country);
    Value(set, doc, L"RA_ANS_EMAIL", r.m_ans_email);
    Value(set, doc, L"RA_REVOKE_PASSWD", r.m_revoke_passwd);
    Checked(set, doc, L"ZIP1", r.m_zip);

    // Besides comfort mode, the operator profile also leaves the export and strong-protection
    // boxes unbound.
    if (r.m_comfort == 0 && r.m_profile != kOperatorProfile) {
        Checked(set, doc, L"RA_KEY_EXPORT", r.m_key_export);
        Checked(set, doc, L"RA_KEY_STRONGPROT", r.m_key_strongprot);
    }
    BindCspAndSettings(set, doc, r);
    CommercialKeyValidity(set, doc, r);
    BindKeyUsage(doc, set, &r);
    BindSignatureAlgorithm(set, doc, r);
    BindStringType(set, doc, r);

    if (set)
        FinishCommercialPage(doc, r);
    return 1;
}

int TPageBindings::SyncDataSslPage(bool set, TCertRequest& r)
{
    IPageDocument* doc = Document();
    if (!doc)
        return 0;
    // The policy text is written before the field texts and rules, the reverse of the order in the
    // two data_sc pages.
    InnerText(doc, L"RA_POLICY_TYPE", LoadResString(33251));
    ApplyFieldTexts();
    ApplyValidationRules();

    // In the expert layout, each of the three blocks is shown unless the request's field
    // configuration hides it.
    if (set && IsExpertLayout(r))
        for (const wchar_t* id : {L"RA_EXPKEYSET_B", L"RA_KEY_CODING", L"RA_CERT_ZIPMAIL"})
            if (!r.IsFieldHidden(false, id))
                Show(doc, id);
    // Marked mandatory on both passes, independent of the certificate kind.
    Mandatory(doc, L"RA_CN_NAME");
    if (r.m_flags == kCompanyVerifiedSsl) {
        Hide(doc, L"LEGEND_SSL_DV_B");
        Mandatory(doc, L"RA_CITY");
        Mandatory(doc, L"RA_COMPANY_NAME");
        Mandatory(doc, L"RA_COUNTRY");
        // Organisation and address are bound only for the company-verified kind; in the other
        // branch they stay hidden and r keeps its values.
        Value(set, doc, L"RA_COMPANY_NAME", r.m_o);
        Value(set, doc, L"RA_STREET", r.m_street);
        Value(set, doc, L"RA_CITY", r.m_city);
        Value(set, doc, L"RA_LOCALITY", r.m_locality);
        Value(set, doc, L"RA_PSC", r.m_psc);
        Value(set, doc, L"RA_ORG_UNIT", r.m_ou);
    } else {
        // A domain-validated certificate names no organisation or address.
        for (const wchar_t* id :
             {L"LEGEND_SSL_OV_B", L"RA_ORG_B", L"RA_STREET_B", L"RA_CITY_B", L"RA_LOCALITY_B", L"RA_PSC_B", L"RA_OU_B"})
            Hide(doc, id);
    }
    // The page's common name is the request's m_cn_corp, the same field CommercialSubject uses for
    // server organisations.
    Value(set, doc, L"RA_CN_NAME", r.m_cn_corp);
    Value(set, doc, L"RA_COUNTRY", r.m_country);
    Value(set, doc, L"RA_REVOKE_PASSWD", r.m_revoke_passwd);
    Checked(set, doc, L"ZIP1", r.m_zip);
    if (r.m_comfort == 0 && r.m_profile != kOperatorProfile) {
        Checked(set, doc, L"RA_KEY_EXPORT", r.m_key_export);
        Checked(set, doc, L"RA_KEY_STRONGPROT", r.m_key_strongprot);
    }
    Focus(doc, L"RA_CN_NAME");

    BindCspAndSettings(set, doc, r);
    CommercialKeyValidity(set, doc, r);

    // A server key signs and enciphers for server authentication; only the
    // e-mail protection is the user's choice.
    Checked(set, doc, L"RA_KEY_DIGSIG", r.m_ku_digsig);
    Checked(set, doc, L"RA_KEY_KEYENC", r.m_ku_keyenc);
    Checked(set, doc, L"RA_EXTKEY_SERVERAUTH", r.m_eku_serverauth);
    // The three boxes are locked, but their values are still bound in both directions.
    for (const wchar_t* id : {L"RA_KEY_DIGSIG", L"RA_KEY_KEYENC", L"RA_EXTKEY_SERVERAUTH"})
        Disable(doc, id);
    Checked(set, doc, L"RA_EXTKEY_EMAILPROT", r.m_eku_emailprot);

    BindSignatureAlgorithm(set, doc, r);
    BindSubjectAltNames(doc, set, &r);
    // The first DNS name repeats the common name; the get pass has read it
    // above already.
    THtmlExt::SetValue(doc, L"RA_ANS_DNSNAME1", r.m_cn_corp);
    Disable(doc, L"RA_ANS_DNSNAME1");
    BindStringType(set, doc, r);

    if (set)
        FinishCommercialPage(doc, r);
    return 1;
}
