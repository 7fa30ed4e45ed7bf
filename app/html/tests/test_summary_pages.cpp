// The summary page's generated tables and the appendix page's blocks, on
// the real pages in the headless document.
#include "app/html/tests/DataCheckFixture.h"

#include <sstream>

#include "app/shell/Messages.h"

namespace {

// Fixture helpers that render a request's summary markup, pick rows out of BuildSummaryRows'
// id/text lists, and fill in a typical subject; every test below builds on them.
class SummaryPage : public DataCheckFixture {
protected:
    // Renders the whole summary into a fresh stream, so each call reflects the request as it is
    // now. The request is taken by value, so rendering cannot change the caller's copy.
    std::wstring Html(TCertRequest r)
    {
        std::wostringstream out;
        summary.BuildSummaryHtml(r, out);
        return out.str();
    }
    // Keeps the rows' order, so tests comparing against an id list check both which rows appear
    // and their sequence.
    static std::vector<int> Ids(const std::vector<IdText>& rows)
    {
        std::vector<int> out;
        for (const IdText& row : rows)
            out.push_back(row.id);
        return out;
    }
    static std::wstring ValueOf(const std::vector<IdText>& rows, int id)
    {
        for (const IdText& row : rows)
            if (row.id == id)
                return row.text;
        return L"<none>";
    }
    // Counts matches that do not overlap, because the search resumes after each whole match:
    // "aaaa" with piece "aa" gives 2, not 3.
    static std::size_t Count(const std::wstring& text, const std::wstring& piece)
    {
        std::size_t n = 0;
        for (auto pos = text.find(piece); pos != std::wstring::npos; pos = text.find(piece, pos + piece.size()))
            ++n;
        return n;
    }
    // The container name holds angle brackets so tests can see escaping ("key&lt;1&gt;"). The
    // validity "2048|12" shows up as a key length of 2048 and as "12 months".
    void Person(TCertRequest& r)
    {
        r.m_name = L"Jan";
        r.m_surname = L"Nov\u00E1k";
        r.m_country = L"CZ";
        r.m_csp = TCryptProvider(L"Microsoft Enhanced Cryptographic Provider v1.0", 1);
        r.m_key_name = L"key<1>";
        r.m_keyenc_name = L"key-2";
        r.m_key_validity = L"2048|12";
    }
};

// The first table stays empty, and every row goes into the collapsible "Other settings" table. The
// password "a<b&c" must come out escaped, and the PEM text's newlines must become <br> inside
// <pre>.
TEST_F(SummaryPage, ServerRequestHasOnlyOtherSettings)
{
    request.SetRequestType(0x6, 1);
    request.m_revoke_passwd = L"a<b&c";
    request.m_ans_email = L"it@example.com";
    request.m_key_validity = L"2048|12";
    request.m_pem_req = L"-----BEGIN CERTIFICATE REQUEST-----\nMIIB\n-----END CERTIFICATE REQUEST-----";
    // Compared character for character, so any change to spacing, attribute order or newlines in
    // the generated markup breaks this test.
    const std::wstring expected =
        L"<fieldset>\n"
        L"<legend><b>Recapitulation of items of the request to obtain a commercial certificate</b></legend>\n"
        L"<table class=\"TForm\" name=\"tbl1\" id=\"tbl1\" width=\"100%\">\n"
        L"</table>\n</fieldset>\n<br>\n"
        L"<fieldset>\n"
        L"<legend><a href=\"javascript:toggle_visibility('tbl2','lnk1');\"><div align=\"right\" id=\"lnk1\" "
        L"name=\"lnk1\">Other settings [+] Expand</div></a></legend>\n"
        L"<table class=\"TForm\" name=\"tbl2\" id=\"tbl2\" width=\"100%\">\n"
        L"<tr>\n<td width=\"30%\"></td>\n<td colspan=\"2\"></td>\n</tr>\n"
        L"<tr class=\"RPodnadpis\">\n<td class=\"BVypis\" width=\"30%\">&nbsp;</td>\n"
        L"<td class=\"BVypis\" width=\"35%\">Commercial certificate</td>\n<td width=\"35%\"></td>\n</tr>\n"
        L"<tr>\n<td class=\"td1\"><b>Password for invalidation</b></td>\n<td class=\"td2\">a&lt;b&amp;c</td>\n</tr>\n"
        L"<tr>\n<td class=\"td1\"><b>Send in ZIP file</b></td>\n<td class=\"td2\">Yes</td>\n</tr>\n"
        L"<tr>\n<td class=\"td1\"><b>Certificate validity period&nbsp; <img class=\"img_help\" src='help.gif' "
        L"onclick=\"self.location='URL_HELP_VALIDITY_LONG'\"></b></td>\n<td class=\"td2\">12 months</td>\n</tr>\n"
        L"<tr>\n<td class=\"td1\"><b>E-mail address</b></td>\n<td class=\"td2\">it@example.com</td>\n</tr>\n"
        L"<tr>\n<td class=\"td1\"><b>Request in PEM format</b></td>\n<td class=\"td2\"><pre>-----BEGIN CERTIFICATE "
        L"REQUEST-----<br>MIIB<br>-----END CERTIFICATE REQUEST-----</pre></td>\n</tr>\n"
        L"</table>\n</fieldset>\n";
    EXPECT_EQ(Html(request), expected);
}

TEST_F(SummaryPage, RowsOfAQualifiedRequest)
{
    request.SetRequestType(0x1, 1);
    Person(request);
    request.m_reader = L"Reader & Co";
    std::vector<IdText> rows, subject;
    BuildSummaryRows(request, rows, subject);
    // The exact row ids in order for this request type; adding, removing or reordering a row
    // changes this list.
    const std::vector<int> ids = {33167, 33031, 33056, 33141, 33052, 33053, 33148, 33077, 33090, 33091, 33092,
                                  33093, 33117, 33082, 33083, 33118, 33100, 33151, 33171, 33173};
    EXPECT_EQ(Ids(rows), ids);  // no password: no row
    // The reader name and container name come back HTML-escaped, so the row texts are ready to
    // place in markup.
    EXPECT_EQ(ValueOf(rows, 33141), L"sha256RSA");
    EXPECT_EQ(ValueOf(rows, 33148), L"2048");
    EXPECT_EQ(ValueOf(rows, 33077), L"key&lt;1&gt;");
    EXPECT_EQ(ValueOf(rows, 33100), L"UTF8_STRING");
    EXPECT_EQ(ValueOf(rows, 33151), L"Reader &amp; Co");
    EXPECT_EQ(ValueOf(rows, 33171), L"No");
    ASSERT_FALSE(subject.empty());
    EXPECT_NE(ValueOf(subject, 33066) + ValueOf(subject, 33057), L"<none><none>");

    const std::wstring html = Html(request);
    EXPECT_NE(html.find(L"<legend><b>Recapitulation of items of the request to obtain a qualified certificate"),
              std::wstring::npos);
    // The main table holds the key options and government rows, the subject in bold.
    const auto tbl2 = html.find(L"id=\"tbl2\"");
    const auto exportRow = html.find(L"<td class=\"td1\">Permit the export of the private key</td>");
    EXPECT_LT(exportRow, tbl2);
    EXPECT_LT(html.find(L"<td class=\"td1\"><b>"), tbl2);
    EXPECT_GT(html.find(L"<b>Key length</b>"), tbl2);
    // The export option must be rendered only once, not repeated in both tables.
    EXPECT_EQ(Count(html, L"Permit the export"), 1u);
}

// Each case builds a fresh request without Person, so only what its own setup sets can affect the
// row it checks.
TEST_F(SummaryPage, RowValuesFollowTheRequest)
{
    struct Case {
        const char* name;
        std::function<void(TCertRequest&)> setup;
        int id;
        std::wstring value;
    };
    const Case cases[] = {
        {"unknown string type", [](TCertRequest& r) { r.SetRequestType(0x2, 1); r.m_string_type = 7; }, 33100,
         L"???"},
        {"printable", [](TCertRequest& r) { r.SetRequestType(0x2, 1); r.m_string_type = 4; }, 33100,
         L"PRINTABLE_STRING"},
        {"quorel is UTF-8", [](TCertRequest& r) { r.SetRequestType(0x81, 1); r.m_string_type = 4; }, 33100,
         L"UTF8_STRING"},
        {"document signing", [](TCertRequest& r) {
             r.SetRequestType(0x2, 1);
             r.m_expert = 1;
             r.m_eku_serverauth = r.m_eku_clientauth = r.m_eku_emailprot = r.m_eku_codesign = 0;
             r.m_eku_smartcardlogon = 0;
             r.m_eku_documentsigning = 1;
         },
         33118, L"Microsoft DocumentSigning"},
        {"seal device", [](TCertRequest& r) { r.SetRequestType(0x401, 1); }, 33099, L"No"},
        {"pair second container", [](TCertRequest& r) {
             r.SetRequestType(0x82, 1);
             r.m_key_name = L"first";
             r.m_keyenc_name = L"second";
         },
         33077, L"second"},
        {"signing-only pair key", [](TCertRequest& r) { r.SetRequestType(0x81, 1); }, 33083, L"No"},
        {"pair companion key", [](TCertRequest& r) { r.SetRequestType(0x82, 1); }, 33083, L"Yes"},
        {"expert has no key rows", [](TCertRequest& r) { r.SetRequestType(0x2, 1); r.m_expert = 1; }, 33082,
         L"<none>"},
        {"slovak id", [](TCertRequest& r) { r.SetRequestType(0x1, 1); r.m_skid = 1; r.m_profile = 1; }, 33171,
         L"Yes"},
        {"ssl has no government rows", [](TCertRequest& r) { r.SetRequestType(0x60002, 1); }, 33171, L"<none>"},
    };
    // A new request per case keeps one case's flags from leaking into the next.
    for (const Case& c : cases) {
        TCertRequest r;
        c.setup(r);
        std::vector<IdText> rows, subject;
        BuildSummaryRows(r, rows, subject);
        EXPECT_EQ(ValueOf(rows, c.id), c.value) << c.name;
    }
}

// Data-field rules from the configuration decide whether a government row is shown. A hidden rule
// for the field removes row 33171 but leaves 33173.
TEST_F(SummaryPage, GovernmentRowFollowsTheProfilesDataFieldRule)
{
    request.SetRequestType(0x1, 1);
    request.m_profile = 20;
    DataFieldRule rule;
    rule.fieldName = L"RA_GOVSK_CERT_B";
    rule.hidden = 1;
    // The configuration is replaced outright, so no rule from earlier state takes part.
    Config().m_dataFields = {rule};
    std::vector<IdText> rows, subject;
    BuildSummaryRows(request, rows, subject);
    EXPECT_EQ(ValueOf(rows, 33171), L"<none>");
    EXPECT_EQ(ValueOf(rows, 33173), L"No");
    // A later matching rule overrides.
    rule.hidden = 0;
    // Two rules now match the same field, and the later one, not hidden, wins: the row comes back
    // with "No".
    Config().m_dataFields.push_back(rule);
    rows.clear();
    BuildSummaryRows(request, rows, subject);
    EXPECT_EQ(ValueOf(rows, 33171), L"No");
}

// Setting a card provider removes both key-protection rows. Clearing it again on the same request
// brings them back, so the rows depend on the flag alone.
TEST_F(SummaryPage, CardProviderHidesTheKeyProtectionRows)
{
    request.SetRequestType(0x2, 1);
    Person(request);
    request.m_card_csp = 1;
    const std::wstring html = Html(request);
    EXPECT_EQ(html.find(L"Permit the export of the private key"), std::wstring::npos);
    EXPECT_EQ(html.find(L"Strong protection for the private key"), std::wstring::npos);
    request.m_card_csp = 0;
    EXPECT_NE(Html(request).find(L"Strong protection for the private key"), std::wstring::npos);
}

// Pair requests render three columns: labels, the first certificate and the companion. The
// companion's container name goes in the td3 cell.
TEST_F(SummaryPage, QuorelCompanionStandsInTheThirdColumn)
{
    request.SetRequestType(0x81, 1);
    Person(request);
    request.m_key_name = L"QC-key";
    request.m_keyenc_name = L"SC-key";
    const std::wstring html = Html(request);
    EXPECT_NE(html.find(L"<legend><b>Recapitulation of items of the request to obtain a Quorel certificates"),
              std::wstring::npos);
    EXPECT_NE(html.find(L"<td class=\"td1\"><b>Key container name</b></td>\n<td class=\"td2\">QC-key</td>\n"
                        L"<td class=\"td3\">SC-key</td>\n</tr>"),
              std::wstring::npos);
    EXPECT_NE(html.find(L"<td class=\"BVypis\" width=\"35%\">Qualified certificate</td>\n"
                        L"<td class=\"BVypis\" width=\"35%\">Commercial certificate</td>"),
              std::wstring::npos);
    // The empty sizing row for the three-column layout: 30% for labels and 35% for each
    // certificate.
    EXPECT_NE(html.find(L"<tr>\n<td width=\"30%\"></td>\n<td width=\"35%\"></td>\n<td width=\"35%\"></td>\n</tr>"),
              std::wstring::npos);

    // Subject headings only when the two subjects differ in their rows.
    std::vector<IdText> r1, s1, r2, s2;
    // The same request with the companion's flags yields the companion's subject rows. The heading
    // is expected exactly when the two subject lists differ in length.
    BuildSummaryRows(request, r1, s1);
    TCertRequest companion = request;
    companion.m_flags = 0x82;
    BuildSummaryRows(companion, r2, s2);
    const bool differ = s1.size() != s2.size();
    EXPECT_EQ(html.find(L"colspan=\"2\" width=\"30%\">Qualified certificate</td>") != std::wstring::npos, differ);
}

// Mandate requests split the subject under two headings, the mandatary first. The configured
// mandate code "ZP" lets the request's mandate type be resolved.
TEST_F(SummaryPage, MandateSubjectSplitsMandataryAndMandant)
{
    Config().m_mandates = {{L"ZP", L"Zamestnanec"}};
    request.SetRequestType(0x201, 1);
    Person(request);
    request.m_mandate_type = L"ZP";
    request.m_mandator_o = L"Mandant a.s.";
    request.m_mandator_sn_type = L"NTR";
    request.m_mandator_sn_value = L"87654321";
    const std::wstring html = Html(request);
    const auto mandatary = html.find(L"<td class=\"BNadpis\" colspan=\"2\" width=\"30%\">Mandatár</td>");
    const auto mandant = html.find(L"<td class=\"BNadpis\" colspan=\"2\" width=\"30%\">Mandant</td>");
    ASSERT_NE(mandatary, std::wstring::npos);
    ASSERT_NE(mandant, std::wstring::npos);
    EXPECT_LT(mandatary, mandant);
    // This request type renders its legend in Slovak rather than English.
    EXPECT_NE(html.find(L"<legend><b>Rekapitulácia položiek"), std::wstring::npos);
    // Rows holding "MANDANT" come after its heading, the others before it.
    std::vector<IdText> rows, subject;
    BuildSummaryRows(request, rows, subject);
    // Each subject value must appear as a td2 cell. Its position relative to the Mandant heading
    // must match whether the text contains "MANDANT", so mandator fields fall under the second
    // heading.
    for (const IdText& row : subject) {
        const auto at = html.find(L"<td class=\"td2\">" + row.text + L"</td>");
        ASSERT_NE(at, std::wstring::npos);
        EXPECT_EQ(at > mandant, row.text.find(L"MANDANT") != std::wstring::npos) << row.text;
    }
}

// With the authentication companion enabled and the signing companion off, only the authentication
// subject heading appears. The commercial heading must be absent.
TEST_F(SummaryPage, MorvelSetShowsItsCompanions)
{
    Config().m_mandates = {{L"ZP", L"Zamestnanec"}};
    request.SetRequestType(0x201, 1);
    Person(request);
    request.m_qmc_morvel = 1;
    request.m_qmc_morvel_sc = 0;
    request.m_qmc_morvel_aut = 1;
    const std::wstring html = Html(request);
    EXPECT_NE(html.find(L"<td class=\"BNadpis\" colspan=\"2\" width=\"30%\">Authentication commercial certificate"),
              std::wstring::npos);
    // Authentication only: its column heads the third column.
    EXPECT_NE(html.find(L"<td class=\"BVypis\" width=\"35%\">Authentication commercial certificate</td>"),
              std::wstring::npos);
    EXPECT_EQ(html.find(L"<td class=\"BNadpis\" colspan=\"2\" width=\"30%\">Commercial certificate"),
              std::wstring::npos);
}

// Showing the page replaces the placeholder with the generated tables. Script markup in the name
// reaches the document as plain text, not as an element.
TEST_F(SummaryPage, PageBindingFillsThePlaceholder)
{
    request.SetRequestType(0x1, 1);
    Person(request);
    request.m_name = L"<script>x</script>";
    Show(L"summary.htm");
    std::wstring inner;
    ASSERT_TRUE(Doc().GetProp(L"RA_TEMPLATE_HTML", "innerHTML", inner));
    EXPECT_EQ(inner.find(L"a summary table will be inserted here"), std::wstring::npos);
    EXPECT_TRUE(Doc().HasElement(L"tbl1"));
    EXPECT_TRUE(Doc().HasElement(L"tbl2"));
    EXPECT_NE(Doc().TextOf(L"tbl1").find(L"<script>x</script>"), std::wstring::npos);  // shown as text
    // The page was just synced by Show, so SyncSummaryPage(false) reports 1.
    EXPECT_EQ(summary.SyncSummaryPage(false), 1);

    // Without a main window, showing the page leaves the template's placeholder text in place.
    View().SetMainWindowExists(false);
    Show(L"summary.htm");
    EXPECT_NE(Doc().TextOf(L"RA_TEMPLATE_HTML").find(L"a summary table will be inserted here"), std::wstring::npos);
}

// ---- Appendix ---------------------------------------------------------------

class AppendixPage : public DataCheckFixture {
protected:
    // Checks the eight block ids in a fixed order and lists those not hidden. Tests compare
    // against vectors in this same order.
    std::vector<std::wstring> Shown()
    {
        std::vector<std::wstring> out;
        for (const wchar_t* id : {L"REQ_STORE_FILE_B", L"REQ_STORE_CSP_B", L"REQ_SEND_RA_B", L"RANOTE_0", L"RANOTE_1",
                                  L"RANOTE_2", L"RANOTE_1_SSL", L"RANOTE_2_SSL"})
            if (!Hidden(id))
                out.push_back(id);
        return out;
    }
    // GetProp's result is not checked, so the caller gets whatever v holds after the call,
    // starting from empty.
    std::wstring Inner(const std::wstring& id)
    {
        std::wstring v;
        Doc().GetProp(id, "innerHTML", v);
        return v;
    }
};

// Which appendix blocks are visible depends on the request type and on the stored, imported, sent
// and done states.
TEST_F(AppendixPage, BlocksFollowTheRequestsState)
{
    using V = std::vector<std::wstring>;
    struct Case {
        const char* name;
        std::uint32_t type;
        std::function<void(TCertRequest&)> setup;
        V shown;
    };
    const Case cases[] = {
        {"saved", 0x1, [](TCertRequest& r) { r.m_req.m_stored = 1; },
         V{L"REQ_STORE_FILE_B", L"RANOTE_0", L"RANOTE_1", L"RANOTE_2"}},
        {"imported ssl", 0x60002, [](TCertRequest& r) { r.m_req_enc.m_imported = 1; },
         V{L"REQ_STORE_CSP_B", L"RANOTE_0", L"RANOTE_1_SSL", L"RANOTE_2_SSL"}},
        {"renewal accepted", 0x10000001,
         [](TCertRequest& r) {
             r.m_req.m_sent = 1;
             r.m_req.m_done = 1;
         },
         V{L"REQ_SEND_RA_B", L"RANOTE_0"}},
        {"renewal refused", 0x10000001,
         [](TCertRequest& r) {
             r.m_req.m_sent = 1;
             r.m_req.m_done = 0;
         },
         V{L"REQ_SEND_RA_B"}},
    };
    for (const Case& c : cases) {
        // Reset then a direct flag assignment clears the previous case's state before this case's
        // setup runs.
        request.Reset();
        request.m_flags = c.type;
        c.setup(request);
        // Re-showing the page recomputes visibility from the current request.
        Show(L"appendix.htm");
        EXPECT_EQ(Shown(), c.shown) << c.name;
    }
}

// Paths and provider details appear in the document as text: TextOf returns the unescaped "a&b".
TEST_F(AppendixPage, TextsOfTheStoredAndSentRequests)
{
    request.SetRequestType(0x81, 1);
    request.m_req.m_stored = 1;
    request.m_req.m_file = L"/home/u/a&b.req";
    request.m_req_enc.m_stored = 1;
    request.m_req_enc.m_file = L"/home/u/enc.req";
    request.m_req.m_imported = 1;
    request.m_req.m_csp_name = L"SorvatCSP";
    request.m_req.m_container = L"QC<1>";
    // Key spec 2 renders as SIGNATURE and 1 as KEYEXCHANGE. Spec 0, with no container, leaves just
    // the provider name, as REQ_CSP3 shows.
    request.m_req.m_key_spec = 2;
    request.m_req_enc.m_imported = 1;
    request.m_req_enc.m_csp_name = L"SorvatCSP";
    request.m_req_enc.m_key_spec = 1;
    request.m_req_aut.m_imported = 1;
    request.m_req_aut.m_csp_name = L"Other";
    request.m_req_aut.m_key_spec = 0;
    Show(L"appendix.htm");
    EXPECT_EQ(Doc().TextOf(L"REQ_FNAME"), L"/home/u/a&b.req");
    EXPECT_EQ(Doc().TextOf(L"REQ_FNAME_ENC"), L"/home/u/enc.req");
    // The authentication request is not marked stored, so its file name stays empty.
    EXPECT_EQ(Doc().TextOf(L"REQ_FNAME_AUT"), L"");
    EXPECT_EQ(Doc().TextOf(L"REQ_CSP1"), L"SorvatCSP, QC<1>, SIGNATURE");
    EXPECT_EQ(Doc().TextOf(L"REQ_CSP2"), L"SorvatCSP, KEYEXCHANGE");
    EXPECT_EQ(Doc().TextOf(L"REQ_CSP3"), L"Other");
    // The certificate-type text comes from the configured type's string resource, so it tracks the
    // configuration, not a literal.
    const RequestTypeInfo* info = Config().FindRequestType(0x81);
    ASSERT_NE(info, nullptr);
    EXPECT_EQ(Doc().TextOf(L"RA_REQ_CERTTYPE"), LoadResString(info->nameTextId));
    EXPECT_EQ(Doc().TextOf(L"RA_REQ_CERTTYPE_SSL"), LoadResString(info->nameTextId));

    // The second half starts from a reset request of the renewal type that was sent but not done,
    // which selects the error wording.
    request.Reset();
    request.m_flags = 0x10000002;
    request.m_req.m_sent = 1;
    request.m_req.m_done = 0;
    request.m_req.m_request_number = L"Refused: <bad> data";
    Show(L"appendix.htm");
    EXPECT_EQ(Doc().TextOf(L"REQ_SEND_RA_STATE"), L"Your request could not be accepted due to the following error:");
    // The server's message is shown verbatim as text, angle brackets included.
    EXPECT_EQ(Doc().TextOf(L"REQ_SEND_RA_MSG"), L"Refused: <bad> data");
    const RequestTypeInfo* renewal = Config().FindRequestType(0x10000002);
    // The renewal title is checked only when the configuration defines this type with a renewal
    // text.
    if (renewal && renewal->renewalTextId)
        EXPECT_EQ(Doc().TextOf(L"RA_REQ_CERTTYPE"), LoadResString(renewal->renewalTextId));
}

}  // namespace
