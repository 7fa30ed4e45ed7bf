/*
 * Builds the summary page's HTML from a copy of the view's current request, and fills the appendix
 * page with what happened to each request. Rows are (text id, text) pairs from BuildSummaryRows.
 * The same builder runs once for the main certificate and once for each companion, with the copy's
 * type word swapped in each time and then restored. The main table shows the rows whose ids are in
 * the view's SummaryTextIds, then the subject. "Other settings" lists the remaining rows, with the
 * companion's text beside each one, matched by position. Both page bindings do nothing in the get
 * direction.
 */
#include "app/html/SummaryPages.h"

#include <map>
#include <sstream>

#include "app/html/HtmlText.h"
#include "app/html/JexUlventView.h"
#include "app/html/THtmlExt.h"
#include "app/request/TCryptoapi.h"
#include "app/request/SubjectAttributes.h"
#include "app/request/TCertRequest.h"
#include "app/shell/Configuration.h"
#include "app/shell/Messages.h"
#include "app/shell/TConfig.h"

namespace {

// The text id of the validity row. WriteOtherSettingsRows adds a help icon after this row's label.
constexpr int kValidityRow = 33031;
constexpr const wchar_t* kDocumentSigningOid = L"1.3.6.1.4.1.311.10.3.12";

// Takes the text by value, so the escaping works on a copy and the caller's string is not changed.
std::wstring Esc(std::wstring text)
{
    HtmlEscape(text);
    return text;
}

std::wstring YesNo(bool yes)
{
    return LoadResString(yes ? 33050 : 33051);
}

std::wstring Label(int id)
{
    return LoadResString(static_cast<unsigned>(id));
}

// The document-signing OID gets a fixed name. Every other OID uses its long name, then its label,
// then the raw OID. For example, two OIDs with long names A and B give "A, B". An empty list
// becomes "-" only when there is a second request.
std::wstring ExtendedKeyUsageNames(const TCertRequest& r)
{
    std::vector<TRDNAttr> oids;
    r.GetExtendedKeyUsageOids(oids);
    std::wstring names;
    for (const TRDNAttr& eku : oids) {
        std::wstring name;
        if (eku.m_oid == kDocumentSigningOid) {
            name = L"Microsoft DocumentSigning";
        } else {
            std::wstring shortName, longName, label;
            if (GetSubjectAttrInfo(GetAttrKeyByOid(eku.m_oid), shortName, longName, label))
                name = !longName.empty() ? longName : label;
            if (name.empty())
                name = eku.m_oid;
        }
        if (!names.empty())
            names += L", ";
        names += name;
    }
    if (names.empty() && r.HasSecondRequest())
        names = L"-";
    return names;
}

std::wstring StringTypeName(const TCertRequest& r)
{
    const int type = (r.m_flags & 0x81) ? 13 : r.m_string_type;
    switch (type) {
    case 4:
        return L"PRINTABLE_STRING";
    case 12:
        return L"BMP_STRING";
    case 13:
        return L"UTF8_STRING";
    default:
        return L"???";
    }
}

// Rows 22 and 23: the government-use and IK MPSV rows, as the profile's
// data-field rules show them.
void AddGovernmentRows(const TCertRequest& r, std::vector<IdText>& rows)
{
    const std::uint32_t w = r.m_flags;
    const std::uint32_t code = reqtype::TypeOf(w);
    // These type codes and flag 0x20000 add neither row.
    if (code == 0x201 || code == 0x6 || code == 0x41 || code == 0x401 || (w & 0x20000))
        return;
    bool showGov = true;
    bool showIk = true;
    // Only profiles 20 and 21 consult the rules. The loop keeps overwriting the flags, so the last
    // matching rule for a field decides. The government rule counts only without an SK identifier,
    // and the IK MPSV rule only when m_ikmpsv is 0.
    if (r.m_profile == 20 || r.m_profile == 21) {
        for (const DataFieldRule& rule : GetConfiguration()->m_dataFields) {
            if (!r.MatchesCondition(rule.certType, rule.profile, rule.expert, rule.signDev))
                continue;
            if ((rule.fieldName == L"RA_GOVSK_CERT_B" || rule.fieldName == L"RA_CERT_GOV_USAGE") && !r.HasSkIdent())
                showGov = rule.hidden != 1;
            else if (rule.fieldName == L"RA_IKMPSV" && r.m_ikmpsv == 0)
                showIk = rule.hidden != 1;
        }
    }
    if (showGov) {
        // The word must be exactly 0x1 or 0x81, or carry 0x100000. A word of 0x3, for example, is
        // not personal, so the government row reads "no".
        const bool personal = w == 0x1 || w == 0x81 || (w & 0x100000);
        AddIdText(rows, 33171, YesNo(r.m_skid != 0 && personal && !r.IsOrganizationSubject()));
    }
    if (showIk)
        AddIdText(rows, 33173, YesNo(r.m_ikmpsv != 0));
}

void AddSubjectRows(const TCertRequest& r, std::vector<IdText>& rows)
{
    std::vector<TRDNAttr> attributes;
    r.BuildSubjectAttributes(attributes, 1);
    for (const TRDNAttr& a : attributes)
        AddIdText(rows, a.m_label != 0 ? a.m_label : 33113, Esc(a.m_value));
    std::vector<TRDNAttr> names;
    r.BuildSubjectAltNames(names);
    if (names.empty())
        return;
    // The sub-heading row is added only when there are alternative names. Its text is a single
    // space so the value cell is not empty.
    AddIdText(rows, 33085, L" ");  // a sub-heading
    for (const TRDNAttr& n : names) {
        int label = 33113;
        if (n.m_oid == L"2")
            label = 33086;
        else if (n.m_oid == L"3")
            label = 33087;
        else if (n.m_oid == L"1.3.6.1.4.1.311.20.2.3")
            label = 33192;
        AddIdText(rows, label, Esc(n.m_value));
    }
}

void WriteLines(std::wostream& out, std::initializer_list<std::wstring> pieces)
{
    for (const std::wstring& piece : pieces)
        out << piece << L'\n';
}

void WritePlainRow(std::wostream& out, const IdText& row)
{
    WriteLines(out, {L"<tr>", L"<td class=\"td1\">" + Label(row.id) + L"</td>",
                     L"<td class=\"td2\">" + row.text + L"</td>", L"</tr>"});
}

void WriteBoldRow(std::wostream& out, const IdText& row)
{
    WriteLines(out, {L"<tr>", L"<td class=\"td1\"><b>" + Label(row.id) + L"</b></td>",
                     L"<td class=\"td2\">" + row.text + L"</td>", L"</tr>"});
}

void WriteHeading(std::wostream& out, int id)
{
    WriteLines(out, {L"<tr class=\"RNadpis\">",
                     L"<td class=\"BNadpis\" colspan=\"2\" width=\"30%\">" + Label(id) + L"</td>", L"</tr>"});
}

// The checks run in order and the first match wins. For example, a word with both 0x80 and 0x1
// gets 33180, because 0x80 is tested before 0x1. A result of 0 makes WriteMainTable leave out the
// legend.
int LegendId(const TCertRequest& r)
{
    const std::uint32_t w = r.m_flags;
    const std::uint32_t code = reqtype::TypeOf(w);
    if (code == 0x201 || (w & 0x200) || code == 0x4002 || code == 0x8002)
        return 33207;
    if (code == 0x401)
        return 33237;
    if (code == 0x800)
        return 33258;
    if (code == 0x1000)
        return 33259;
    if (w & 0x80)
        return 33180;
    if (w & 0x100000)
        return 33274;
    if (r.IsIdentityType())
        return 33278;
    if (w & 0x1)
        return 33178;
    if (w & 0x2)
        return 33179;
    return 0;
}

}  // namespace

void BuildSummaryRows(const TCertRequest& r, std::vector<IdText>& req, std::vector<IdText>& subject)
{
    // The rows are added in a fixed order. WriteOtherSettingsRows pairs the main rows with a
    // companion's rows by index, so the main request and its companions must pass through the same
    // branches.
    const std::uint32_t w = r.m_flags;
    const std::uint32_t code = reqtype::TypeOf(w);
    const bool pasted = code == 0x6 || code == 0x41;

    AddIdText(req, 33055, Esc(r.m_revoke_passwd));
    AddIdText(req, 33167, YesNo(r.m_zip != 0));
    AddIdText(req, kValidityRow, std::to_wstring(r.GetValidity(true)) + L" " + LoadResString(33049));
    // Pasted request types 0x6 and 0x41 stop after the password, ZIP, validity, e-mail and PEM
    // rows.
    if (pasted) {
        AddIdText(req, 33068, Esc(r.m_ans_email));
        AddIdText(req, 33030, L"<pre>" + Esc(r.m_pem_req) + L"</pre>");
        return;
    }
    const int mask = r.GetKeyUsageMask();
    AddIdText(req, 33056, Esc(r.m_csp.m_name));
    AddIdText(req, 33141, Esc(TCryptoapi().GetOidFriendlyName(r.GetSignatureAlgorithmOid())));
    AddIdText(req, 33052, YesNo(r.m_key_export != 0));
    AddIdText(req, 33053, YesNo(r.m_key_strongprot != 0));
    AddIdText(req, 33148, std::to_wstring(r.GetKeyLength()));
    // A second request under flag 0x2 shows the name in m_keyenc_name; every other request shows
    // m_key_name.
    AddIdText(req, 33077, Esc(r.HasSecondRequest() && (w & 0x2) ? r.m_keyenc_name : r.m_key_name));
    AddIdText(req, 33090, YesNo(mask & 2));
    AddIdText(req, 33091, YesNo(mask & 1));
    AddIdText(req, 33092, YesNo(mask & 4));
    AddIdText(req, 33093, YesNo(mask & 8));
    AddIdText(req, 33117, YesNo(mask & 16));
    if (r.IsIdentityType() || r.m_expert == 0) {
        // With flag 0x80 or 0x100, flag 0x1 decides. Otherwise the mask decides, for example mask
        // 3 means signing only, so row 33083 reads "no".
        const bool signingOnly = (w & 0x180) ? (w & 0x1) != 0 : mask == 3;
        AddIdText(req, 33082, YesNo(true));
        AddIdText(req, 33083, YesNo(!signingOnly));
    }
    AddIdText(req, 33118, Esc(ExtendedKeyUsageNames(r)));
    AddIdText(req, 33100, StringTypeName(r));
    if (code == 0x401)
        AddIdText(req, 33099, YesNo(false));
    AddIdText(req, 33151, Esc(r.GetReaderPath(false)));
    AddGovernmentRows(r, req);

    AddSubjectRows(r, subject);
}

TSummaryPages::TSummaryPages(CJexUlventView& view) : m_view(view)
{
}

void TSummaryPages::Install()
{
    // Both bindings ignore the request and string they are given, and read the view's current
    // request through PageAndRequest.
    m_view.SetPageBinding(L"SyncSummaryPage",
                          [this](bool set, TCertRequest*, const std::wstring&) { return SyncSummaryPage(set); });
    m_view.SetPageBinding(L"SyncAppendixPage",
                          [this](bool set, TCertRequest*, const std::wstring&) { return SyncAppendixPage(set); });
}

bool TSummaryPages::PageAndRequest(IPageDocument*& doc, const TCertRequest*& request)
{
    // Both outputs are filled even when the check fails. The result is true only when the main
    // window exists and both pointers are non-null.
    doc = m_view.GetHtmlDocument2();
    request = m_view.CurrentRequest();
    return m_view.MainWindowExists() && doc && request;
}

int TSummaryPages::SyncSummaryPage(bool set)
{
    // The get direction has nothing to read back and reports success.
    if (!set)
        return 1;
    IPageDocument* doc = nullptr;
    const TCertRequest* current = nullptr;
    if (!PageAndRequest(doc, current))
        return 0;
    // CollectSummaryRows changes m_flags while it works, so the HTML is built from a copy and the
    // view's request is never touched.
    TCertRequest copy = *current;
    std::wostringstream html;
    BuildSummaryHtml(copy, html);
    THtmlExt::SetInnerHtml(doc, L"RA_TEMPLATE_HTML", html.str());
    return 1;
}

namespace {

// The rows of the main certificate and of its companions (req2/subj2 the
// second certificate or the Morvel signing one, req3/subj3 the Morvel
// authentication one).
struct SummaryRows {
    std::vector<IdText> req1, subj1, req2, subj2, req3, subj3;
    // Set when the word carries 0x200 or the type is 0x4002 or 0x8002. It selects the mandate
    // layout in WriteSubjectRows.
    bool mandate = false;
    // True when only the Morvel authentication rows were built. req3 then fills the companion
    // column in place of req2.
    bool authenticationOnly = false;
};

// Each companion's rows are built under its own type word; the request's
// word is back when this returns.
SummaryRows CollectSummaryRows(TCertRequest& r)
{
    SummaryRows rows;
    BuildSummaryRows(r, rows.req1, rows.subj1);
    const std::uint32_t word = r.m_flags;
    const std::uint32_t code = reqtype::TypeOf(word);
    rows.mandate = (word & 0x200) || code == 0x4002 || code == 0x8002;
    // With Morvel on a mandate, the companion rows are built under 0x4002 and/or 0x8002, depending
    // on the two Morvel flags.
    if (rows.mandate && r.m_qmc_morvel) {
        if (r.m_qmc_morvel_sc) {
            r.m_flags = 0x4002;
            BuildSummaryRows(r, rows.req2, rows.subj2);
        }
        if (r.m_qmc_morvel_aut) {
            r.m_flags = 0x8002;
            BuildSummaryRows(r, rows.req3, rows.subj3);
            rows.authenticationOnly = !r.m_qmc_morvel_sc;
        }
    } else {
        // Otherwise the first matching flag picks a single companion. For example, word 0x81
        // carries 0x80, so its companion is built under 0x82.
        std::uint32_t companion = 0;
        if (word & 0x80)
            companion = 0x82;
        else if (word & 0x100000)
            companion = 0x100002;
        else if (word & 0x100)
            companion = 0x102;
        else if (r.HasMandateSecondCert())
            companion = 0x202;
        if (companion) {
            r.m_flags = companion;
            BuildSummaryRows(r, rows.req2, rows.subj2);
        }
    }
    // The original word is restored, because the writers that follow read r.m_flags for legends
    // and headings.
    r.m_flags = word;
    return rows;
}

void WriteSubjectRows(std::wostream& out, const TCertRequest& r, const SummaryRows& rows, bool second)
{
    // A mandate splits the main subject rows by whether their text contains "MANDANT", putting
    // each part under its own heading. The companions follow under their own headings.
    if (rows.mandate) {
        WriteHeading(out, 33208);
        for (const IdText& row : rows.subj1)
            if (row.text.find(L"MANDANT") == std::wstring::npos)
                WriteBoldRow(out, row);
        WriteHeading(out, 33209);
        for (const IdText& row : rows.subj1)
            if (row.text.find(L"MANDANT") != std::wstring::npos)
                WriteBoldRow(out, row);
        if ((r.m_qmc_quorel || r.m_qmc_morvel) && !rows.subj2.empty()) {
            WriteHeading(out, 33007);
            for (const IdText& row : rows.subj2)
                WriteBoldRow(out, row);
        }
        if (r.m_qmc_morvel && !rows.subj3.empty()) {
            WriteHeading(out, 33265);
            for (const IdText& row : rows.subj3)
                WriteBoldRow(out, row);
        }
    } else if (second && !rows.subj2.empty() && rows.subj2.size() != rows.subj1.size()) {
        WriteHeading(out, 33006);
        for (const IdText& row : rows.subj1)
            WriteBoldRow(out, row);
        WriteHeading(out, 33007);
        for (const IdText& row : rows.subj2)
            WriteBoldRow(out, row);
    } else {
        // Equal counts are taken as the same subject.
        for (const IdText& row : rows.subj1)
            WriteBoldRow(out, row);
    }
}

// The main table: key options and the subject.
void WriteMainTable(std::wostream& out, const TCertRequest& r, const SummaryRows& rows,
                    const std::map<int, int>& mainIds, bool second)
{
    const std::uint32_t code = reqtype::TypeOf(r.m_flags);
    out << L"<fieldset>\n";
    if (const int legend = LegendId(r))
        out << L"<legend><b>" << Label(legend) << L"</b></legend>\n";
    out << L"<table class=\"TForm\" name=\"tbl1\" id=\"tbl1\" width=\"100%\">\n";
    // Pasted types 0x6 and 0x41 get an empty table inside the fieldset.
    if (code != 0x6 && code != 0x41) {
        WriteLines(out, {L"<tr>", L"<td width=\"30%\"></td>", L"</tr>"});
        for (const IdText& row : rows.req1) {
            // Only rows whose ids are in mainIds belong here; the other-settings table shows the
            // rest, so each row appears in exactly one table.
            if (mainIds.count(row.id) == 0)
                continue;
            // A card's key is never exportable nor protected by the program.
            if (r.m_card_csp && (row.id == 33052 || row.id == 33053))
                continue;
            WritePlainRow(out, row);
        }
        out << L"<br>\n";
        WriteSubjectRows(out, r, rows, second);
    }
    WriteLines(out, {L"</table>", L"</fieldset>", L"<br>"});
}

// The heading of the other settings' single column.
int SingleColumnHeadingId(std::uint32_t word)
{
    // The order matters. Type 0x401 is tested before flag 0x1, and flag 0x1 before types 0x800,
    // 0x1000 and 0x12, so the first match decides.
    const std::uint32_t code = reqtype::TypeOf(word);
    if (code == 0x401)
        return 33228;
    if ((word & 0x1) && code != 0x6 && code != 0x41)
        return 33006;
    if (code == 0x800)
        return 33253;
    if (code == 0x1000)
        return 33255;
    if (code == 0x12)
        return 33275;
    return 33007;
}

void WriteOtherSettingsHead(std::wostream& out, const TCertRequest& r, const SummaryRows& rows, bool second)
{
    const std::uint32_t word = r.m_flags;
    const std::uint32_t code = reqtype::TypeOf(word);
    WriteLines(out, {L"<fieldset>",
                     L"<legend><a href=\"javascript:toggle_visibility('tbl2','lnk1');\"><div align=\"right\" "
                     L"id=\"lnk1\" name=\"lnk1\">" +
                         Label(33181) + L"</div></a></legend>",
                     L"<table class=\"TForm\" name=\"tbl2\" id=\"tbl2\" width=\"100%\">"});
    // This spacer row sets the column widths: 30/35/35 with a companion column, or 30 plus one
    // spanning cell without it.
    out << L"<tr>\n<td width=\"30%\"></td>\n";
    if (second)
        out << L"<td width=\"35%\"></td>\n<td width=\"35%\"></td>\n";
    else
        out << L"<td colspan=\"2\"></td>\n";
    out << L"</tr>\n";

    out << L"<tr class=\"RPodnadpis\">\n<td class=\"BVypis\" width=\"30%\">&nbsp;</td>\n";
    auto headingCell = [&](int id) { out << L"<td class=\"BVypis\" width=\"35%\">" << Label(id) << L"</td>\n"; };
    // With a second request, the second heading is 33265 for authentication only, 33275 for flag
    // 0x100000 or type 0x12, and 33007 otherwise.
    if (second) {
        headingCell(33006);
        if (rows.authenticationOnly)
            headingCell(33265);
        else
            headingCell((word & 0x100000) || code == 0x12 ? 33275 : 33007);
    } else {
        headingCell(SingleColumnHeadingId(word));
        out << L"<td width=\"35%\"></td>\n";
    }
    out << L"</tr>\n";
}

// "Other settings": the technical rows, the companions' beside them.
void WriteOtherSettingsRows(std::wostream& out, const SummaryRows& rows, const std::map<int, int>& mainIds, bool second)
{
    // Companion rows are matched by index. A main row at an index beyond the companion list's size
    // gets no third cell.
    const std::vector<IdText>& companion = rows.authenticationOnly ? rows.req3 : rows.req2;
    for (std::size_t i = 0; i < rows.req1.size(); ++i) {
        const IdText& row = rows.req1[i];
        if (mainIds.count(row.id) != 0)
            continue;
        std::wstring label = Label(row.id);
        if (row.id == kValidityRow)
            label +=
                L"&nbsp; <img class=\"img_help\" src='help.gif' onclick=\"self.location='URL_HELP_VALIDITY_LONG'\">";
        out << L"<tr>\n<td class=\"td1\"><b>" << label << L"</b></td>\n<td class=\"td2\">" << row.text << L"</td>\n";
        // Rows are matched by position: both lists come from the same builder.
        if (second && i < companion.size())
            out << L"<td class=\"td3\">" << companion[i].text << L"</td>\n";
        out << L"</tr>\n";
    }
    WriteLines(out, {L"</table>", L"</fieldset>"});
}

}  // namespace

void TSummaryPages::BuildSummaryHtml(TCertRequest& r, std::wostream& out)
{
    // CollectSummaryRows mutates r and restores its word before the writers below run. The three
    // writers must run in this order, because the head opens the table that WriteOtherSettingsRows
    // fills and closes.
    const SummaryRows rows = CollectSummaryRows(r);
    const bool second = r.HasSecondRequest();
    const std::map<int, int>& mainIds = m_view.SummaryTextIds();
    WriteMainTable(out, r, rows, mainIds, second);
    WriteOtherSettingsHead(out, r, rows, second);
    WriteOtherSettingsRows(out, rows, mainIds, second);
}

int TSummaryPages::SyncAppendixPage(bool set)
{
    // As on the summary page, get is a no-op that reports success.
    if (!set)
        return 1;
    IPageDocument* doc = nullptr;
    const TCertRequest* current = nullptr;
    if (!PageAndRequest(doc, current))
        return 0;
    const TCertRequest r = *current;
    // ShowElement takes a hide flag, so the lambda inverts it, letting callers pass whether the
    // element should be shown.
    auto show = [doc](const wchar_t* id, bool shown) { THtmlExt::ShowElement(doc, id, !shown); };

    // RANOTE_0 is shown up front. It is hidden again only when the request was sent but is not
    // done.
    show(L"RANOTE_0", true);
    if (const RequestTypeInfo* info = GetConfiguration()->FindRequestType(r.m_flags)) {
        // A renewal uses the type's renewal text id, and any other request its name id. An id of 0
        // leaves both type cells as they were.
        const int id = (r.m_flags & REQTYPE_RENEWAL) ? info->renewalTextId : info->nameTextId;
        if (id != 0) {
            THtmlExt::SetInnerHtml(doc, L"RA_REQ_CERTTYPE", Label(id));
            THtmlExt::SetInnerHtml(doc, L"RA_REQ_CERTTYPE_SSL", Label(id));
        }
    }

    // These three arrays are parallel. Index 0 is m_req, 1 is m_req_enc and 2 is m_req_aut, each
    // with its file cell and CSP cell.
    const TRequestResult* results[] = {&r.m_req, &r.m_req_enc, &r.m_req_aut};
    const wchar_t* fileIds[] = {L"REQ_FNAME", L"REQ_FNAME_ENC", L"REQ_FNAME_AUT"};
    const wchar_t* cspIds[] = {L"REQ_CSP1", L"REQ_CSP2", L"REQ_CSP3"};
    // One stored or imported result is enough to show its block, but only the cells of the
    // matching results are filled.
    bool stored = false, imported = false;
    for (const TRequestResult* result : results) {
        stored = stored || result->m_stored;
        imported = imported || result->m_imported;
    }
    if (stored) {
        show(L"REQ_STORE_FILE_B", true);
        for (int i = 0; i < 3; ++i)
            if (results[i]->m_stored)
                THtmlExt::SetInnerHtml(doc, fileIds[i], Esc(results[i]->m_file));
    }
    if (imported) {
        show(L"REQ_STORE_CSP_B", true);
        for (int i = 0; i < 3; ++i) {
            const TRequestResult& result = *results[i];
            if (!result.m_imported)
                continue;
            std::wstring text = Esc(result.m_csp_name);
            if (!result.m_container.empty())
                text += L", " + Esc(result.m_container);
            // Key spec 1 appends label 33149, any other non-zero spec appends 33150, and 0 appends
            // nothing.
            if (result.m_key_spec == 1)
                text += L", " + Label(33149);
            else if (result.m_key_spec != 0)
                text += L", " + Label(33150);
            THtmlExt::SetInnerHtml(doc, cspIds[i], text);
        }
    }
    // The send state comes from the main result m_req only.
    if (r.m_req.m_sent) {
        show(L"REQ_SEND_RA_B", true);
        THtmlExt::SetInnerHtml(doc, L"REQ_SEND_RA_STATE", Label(r.m_req.m_done ? 33158 : 33159));
        THtmlExt::SetInnerHtml(doc, L"REQ_SEND_RA_MSG", Esc(r.m_req.m_request_number));
        if (!r.m_req.m_done)
            show(L"RANOTE_0", false);
    }

    // At most one pair of notes is shown. A renewal hides all four, flag 0x20000 without renewal
    // shows the SSL pair, and any other request shows the plain pair.
    const bool renewal = (r.m_flags & REQTYPE_RENEWAL) != 0;
    const bool ssl = !renewal && (r.m_flags & 0x20000);
    const bool plain = !renewal && !ssl;
    show(L"RANOTE_1", plain);
    show(L"RANOTE_2", plain);
    show(L"RANOTE_1_SSL", ssl);
    show(L"RANOTE_2_SSL", ssl);
    return 1;
}
