// The renewal data page (data_renew.htm): the certificate being renewed as
// tables, the new key's length, algorithm and validity, the CSP and key
// settings, and the holder's names where the certificate lacks them.
#include "app/html/RenewalDataBindings.h"

#include "app/html/CspServices.h"
#include "app/html/HtmlText.h"
#include "app/html/JexUlventView.h"
#include "app/html/PageBindings.h"
#include "app/html/SharedBindings.h"
#include "app/html/THtmlExt.h"
#include "app/request/RequestOptions.h"
#include "app/request/SubjectAttributes.h"
#include "app/shell/Configuration.h"
#include "app/shell/TConfig.h"

using namespace bind;

namespace {

// These are the standard attribute OIDs for given name, surname and organization name, matched
// below against the certificate's subject RDNs.
const wchar_t* const kGivenNameOid = L"2.5.4.42";
const wchar_t* const kSurnameOid = L"2.5.4.4";
const wchar_t* const kOrganizationOid = L"2.5.4.10";
// This extended key usage gets a fixed name when the catalogue has no label for it.
const wchar_t* const kDocumentSigningOid = L"1.3.6.1.4.1.311.10.3.12";

// The catalogue's label of the attribute; empty when it has none.
std::wstring CatalogueLabel(const std::wstring& oid)
{
    std::wstring shortName, longName, label;
    // The OID is first turned into the catalogue's key; the short and long names are fetched too,
    // but only the label is returned.
    if (GetSubjectAttrInfo(GetAttrKeyByOid(oid), shortName, longName, label))
        return label;
    return {};
}

// The label is copied before escaping and the value arrives by value, so the caller's strings are
// never changed.
void WriteRow(std::wostringstream& out, const std::wstring& label, std::wstring value)
{
    // Certificate texts come from outside: they go into the page as text.
    std::wstring shownLabel = label;
    HtmlEscape(shownLabel);
    HtmlEscape(value);
    out << L"<tr>\n"
        << L"<td class=\"td11\"><b>" << shownLabel << L"</b></td>\n"
        << L"<td class=\"td2\">" << value << L"</td>\n"
        << L"</tr>\n";
}

}  // namespace

void WriteAttributeTableHtml(std::wostringstream& out, const std::vector<TRDNAttr>& attrs, bool sanLabels)
{
    out << L"<table class=\"TForm\">\n";
    for (const TRDNAttr& attr : attrs) {
        // Labels are tried in order: the alternative-name label when sanLabels is set and one
        // exists, then the catalogue label, then the raw OID, so every row gets a non-empty label.
        std::wstring label;
        if (!sanLabels || !GetSanItemLabel(attr.m_oid, attr.m_value, label))
            label = CatalogueLabel(attr.m_oid);
        if (label.empty())
            label = attr.m_oid;
        WriteRow(out, label, attr.m_value);
    }
    out << L"</table>";
}

void WriteEkuTableHtml(std::wostringstream& out, const std::vector<TRDNAttr>& ekus)
{
    out << L"<br>\n" << L"<table class=\"TForm\">\n";
    for (const TRDNAttr& eku : ekus) {
        std::wstring label = CatalogueLabel(eku.m_oid);
        if (label.empty())
            label = eku.m_oid == kDocumentSigningOid ? L"Microsoft DocumentSigning" : eku.m_oid;
        // The value column repeats the OID, so each row shows a name beside its OID.
        WriteRow(out, label, eku.m_oid);
    }
    out << L"</table>";
}

int TPageBindings::SyncDataRenewPage(bool set, TCertRequest& r)
{
    IPageDocument* doc = Document();
    if (!doc || !HaveMainWindow())
        return 0;
    ApplyFieldTexts();
    ApplyValidationRules();
    const TConfig& config = *GetConfiguration();
    TCertInfo& cert = r.m_renew_cert;

    const int validity = r.GetValidity(true);
    InnerText(doc, L"RA_TEMPL_VALIDITY", std::to_wstring(validity) + L" ");
    // m_key_validity is rebuilt from the stored key length and this validity before the key choice
    // below can replace it.
    r.m_key_validity = FormatKeyLenValidity(r.m_key_length, validity);

    if (config.m_zav) {
        const std::uint32_t type = reqtype::TypeOf(r.m_flags);
        // A request counts as personal when it has bit 0x1 outside types 0x6, 0x41 and 0x401, or
        // has bit 0x80, or has bit 0x2 and the renewal is for a person.
        const bool personal = ((r.m_flags & 0x1) && type != 0x6 && type != 0x41 && type != 0x401) ||
                              (r.m_flags & 0x80) || ((r.m_flags & 0x2) && r.m_renew_person == 1);
        // Pseudonym certificates are skipped, detected by PSEUDONYM appearing anywhere in the
        // subject text.
        if (personal && cert.m_subject.find(L"PSEUDONYM") == std::wstring::npos) {
            std::wstring given, surname;
            // The surname is looked up only when the given name was found.
            const bool both = FindKeyedValues(kGivenNameOid, cert.m_subject_rdns, given) &&
                              FindKeyedValues(kSurnameOid, cert.m_subject_rdns, surname);
            // The holder types the names the certificate lacks.
            if (!both || cert.m_renew_attrs_set != 0) {
                if (set) {
                    Show(doc, L"RA_FORM_NAMES");
                    Mandatory(doc, L"RA_NAME");
                    Mandatory(doc, L"RA_SURNAME");
                }
                Value(set, doc, L"RA_NAME", cert.m_given_name);
                Value(set, doc, L"RA_SURNAME", cert.m_surname);
            }
        }
        std::wstring organization;
        // A corporate renewal with bit 0x2 whose subject has no organization attribute gets one
        // added from the subject RDNs.
        if ((r.m_flags & 0x2) && r.m_renew_person == 0 &&
            !FindKeyedValues(kOrganizationOid, cert.m_subject_rdns, organization))
            r.AddRenewOrganization(cert.m_subject_rdns);
    }

    const std::wstring algorithm = r.GetSignatureAlgorithmOid();
    const std::wstring algorithmName = m_csp.GetOidFriendlyName(algorithm);
    InnerText(doc, L"RA_TEMPL_ALG", algorithmName + L" (" + algorithm + L")");

    // Only the expert layout of a 0x2 request whose algorithm is named sha1RSA offers the
    // algorithm and key-length lists; every other request shows the length as text.
    const bool choosesKey = IsExpertLayout(r) && (r.m_flags & 0x2) && algorithmName == L"sha1RSA";
    if (choosesKey) {
        Show(doc, L"RA_KEY_SIGALG");
        BindSignatureAlgorithm(set, doc, r);
        if (set) {
            Show(doc, L"RA_KEYLEN_LIST");
            Hide(doc, L"RA_KEYLEN");
        } else {
            // The chosen length goes into the key option only; the
            // renewal's own key length stays.
            std::wstring chosen;
            THtmlExt::GetValue(doc, L"RA_KEYLEN_LIST", chosen);
            // WtoiLike turns the selected list value into the key length that goes into the
            // option.
            r.m_key_validity = FormatKeyLenValidity(WtoiLike(chosen), r.GetValidity(true));
        }
    } else if (set) {
        THtmlExt::SetKeyLengthText(doc, r.m_key_length);
        Hide(doc, L"RA_KEYLEN_LIST");
    } else {
        // On a read the option is rebuilt from the stored key length and the validity.
        r.m_key_validity = FormatKeyLenValidity(r.m_key_length, r.GetValidity(true));
    }

    if (IsExpertLayout(r)) {
        Value(set, doc, L"RA_KEY_NAME", r.m_key_name);
        // A key name is disabled on the page when its automatic flag is 0.
        if (set && r.m_auto_key_name == 0)
            Disable(doc, L"RA_KEY_NAME");
        Value(set, doc, L"RA_KEYENC_NAME", r.m_keyenc_name);
        if (set && r.m_auto_keyenc_name == 0)
            Disable(doc, L"RA_KEYENC_NAME");
    }
    BindKeyUsage(doc, set, &r);
    Checked(set, doc, L"RA_KEY_EXPORT", r.m_key_export);
    Checked(set, doc, L"RA_KEY_STRONGPROT", r.m_key_strongprot);
    // FillCspSelect returns -1 when there is no selection; the two casts carry that through as the
    // all-ones unsigned long, and OnChangeCsp runs only on writes.
    const int index = FillCspSelect(set, doc, r);
    if (set)
        OnChangeCsp(static_cast<unsigned long>(static_cast<long>(index)));
    Checked(set, doc, L"ZIP1", r.m_zip);
    Value(set, doc, L"RA_ANS_EMAIL", r.m_ans_email);

    // The certificate tables are written only on writes: the subject first, then the alternative
    // names with their own labels, then the extended key usages, each only when present.
    if (set) {
        std::wostringstream tables;
        WriteAttributeTableHtml(tables, cert.m_subject_rdns, false);
        if (!cert.m_san.empty())
            WriteAttributeTableHtml(tables, cert.m_san, true);
        if (!cert.m_eku.empty())
            WriteEkuTableHtml(tables, cert.m_eku);
        InnerText(doc, L"RA_TEMPLATE_HTML", tables.str());
    }
    // The renewal page ends without the configuration's rule appliers.
    return 1;
}
