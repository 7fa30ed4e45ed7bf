// The renewal data page: the certificate tables, the key length, validity
// and algorithm texts, the names asked where the certificate lacks them and
// the organisation added for a corporate renewal.
#include "app/html/RenewalDataBindings.h"
#include "app/html/tests/BindingsFixture.h"

namespace {

// These are the standard OIDs for RSA signatures with SHA-1 and with SHA-256. The fixture's CSP
// maps them to the friendly names the page shows.
const wchar_t* const kSha1 = L"1.2.840.113549.1.1.5";
const wchar_t* const kSha256 = L"1.2.840.113549.1.1.11";

TEST(RenewalTables, AttributeTableWithCatalogueAndAlternativeNameLabels)
{
    std::wostringstream out;
    // One row is written per attribute. The label comes from the catalogue, or is the OID itself
    // when none is known, and the value is HTML-escaped.
    WriteAttributeTableHtml(out,
                            {TRDNAttr(L"2.5.4.42", L"Jan", 12), TRDNAttr(L"2.5.4.10", L"A & B <s.r.o.>", 12),
                             TRDNAttr(L"1.2.3.4", L"x", 12)},
                            false);
    EXPECT_EQ(out.str(),
              L"<table class=\"TForm\">\n"
              L"<tr>\n<td class=\"td11\"><b>First name</b></td>\n<td class=\"td2\">Jan</td>\n</tr>\n"
              // A certificate's text is shown as text.
              L"<tr>\n<td class=\"td11\"><b>Company name</b></td>\n<td class=\"td2\">A &amp; B &lt;s.r.o.&gt;</td>\n"
              L"</tr>\n"
              // No label anywhere: the OID itself.
              L"<tr>\n<td class=\"td11\"><b>1.2.3.4</b></td>\n<td class=\"td2\">x</td>\n</tr>\n"
              L"</table>");

    std::wostringstream san;
    // With the last argument true, labels are looked up as alternative-name types: "2" gives the
    // e-mail label and "3" the DNS label.
    WriteAttributeTableHtml(san, {TRDNAttr(L"2", L"jan@example.com", 0), TRDNAttr(L"3", L"www.example.com", 0)}, true);
    EXPECT_EQ(san.str(),
              L"<table class=\"TForm\">\n"
              L"<tr>\n<td class=\"td11\"><b>E-mail address (RFC822)</b></td>\n<td class=\"td2\">jan@example.com</td>\n"
              L"</tr>\n"
              L"<tr>\n<td class=\"td11\"><b>DNS name</b></td>\n<td class=\"td2\">www.example.com</td>\n</tr>\n"
              L"</table>");

    std::wostringstream empty;
    // An empty list still writes the opening and closing table tags.
    WriteAttributeTableHtml(empty, {}, false);
    EXPECT_EQ(empty.str(), L"<table class=\"TForm\">\n</table>");
}

TEST(RenewalTables, ExtendedKeyUsageTable)
{
    std::wostringstream out;
    // The EKU table starts with <br>. A known usage gets its label, while an unknown OID is used
    // both as label and value.
    WriteEkuTableHtml(out,
                      {TRDNAttr(L"1.3.6.1.5.5.7.3.1"), TRDNAttr(L"1.3.6.1.4.1.311.10.3.12"), TRDNAttr(L"1.2.3.9")});
    EXPECT_EQ(out.str(),
              L"<br>\n<table class=\"TForm\">\n"
              L"<tr>\n<td class=\"td11\"><b>ServerAuthentication</b></td>\n<td class=\"td2\">1.3.6.1.5.5.7.3.1</td>\n"
              L"</tr>\n"
              L"<tr>\n<td class=\"td11\"><b>Microsoft DocumentSigning</b></td>\n"
              L"<td class=\"td2\">1.3.6.1.4.1.311.10.3.12</td>\n</tr>\n"
              L"<tr>\n<td class=\"td11\"><b>1.2.3.9</b></td>\n<td class=\"td2\">1.2.3.9</td>\n</tr>\n"
              L"</table>");
}

class RenewalDataPage : public BindingsFixture {
protected:
    RenewalDataPage()
    {
        // One installed provider plus friendly names for both OIDs is what lets the page turn the
        // algorithm OID into text.
        csp.installed = {{L"Microsoft Enhanced Cryptographic Provider v1.0", 1, 0x1}};
        csp.friendlyNames = {{kSha256, L"sha256RSA"}, {kSha1, L"sha1RSA"}};
    }
    void Load(std::uint32_t flags, const std::vector<TRDNAttr>& subject)
    {
        // Load ORs 0x10000000 into the given flags and starts from a 2048-bit key with the
        // validity string "1024|12".
        request.m_flags = 0x10000000 | flags;
        request.m_key_length = 2048;
        request.m_key_validity = L"1024|12";
        request.m_renew_cert.m_subject = L"Jan Nov\u00E1k";
        request.m_renew_cert.m_subject_rdns = subject;
        Show(L"data_renew.htm");
        // ASSERT_EQ inside this helper only returns from Load. The calling test goes on unless it
        // wraps the call in ASSERT_NO_FATAL_FAILURE.
        ASSERT_EQ(Page(), L"data_renew.htm");
    }
    TCertRequest Read()
    {
        // The read goes into a copy, so the fixture's request stays as loaded and every Read sees
        // only the current page over the same starting values.
        TCertRequest read = request;
        View().SynchronizeHtmlData(false, &read);
        return read;
    }
    const std::vector<TRDNAttr> kBothNames = {TRDNAttr(L"2.5.4.42", L"Jan", 12),
                                              TRDNAttr(L"2.5.4.4", L"Nov\u00E1k", 12)};
};

TEST_F(RenewalDataPage, KeyTextsAndTables)
{
    request.m_renew_cert.m_eku = {TRDNAttr(L"1.3.6.1.5.5.7.3.1")};
    Load(0x1, {TRDNAttr(L"2.5.4.3", L"Jan Nov\u00E1k", 12)});
    // The validity text is the part after the bar followed by a space. The algorithm text joins
    // the friendly name with the OID in parentheses.
    EXPECT_EQ(Doc().TextOf(L"RA_TEMPL_VALIDITY"), L"12 ");
    EXPECT_EQ(Doc().TextOf(L"RA_TEMPL_ALG"), L"sha256RSA (1.2.840.113549.1.1.11)");
    EXPECT_EQ(Doc().TextOf(L"RA_KEYLEN"), L"2048");
    EXPECT_TRUE(Hidden(L"RA_KEYLEN_LIST"));
    EXPECT_TRUE(Hidden(L"RA_KEY_SIGALG"));
    // Subject table and the usages; no alternative names.
    const std::wstring tables = Doc().TextOf(L"RA_TEMPLATE_HTML");
    EXPECT_NE(tables.find(L"Jan Nov\u00E1k"), std::wstring::npos);
    EXPECT_NE(tables.find(L"1.3.6.1.5.5.7.3.1"), std::wstring::npos);
    EXPECT_EQ(tables.find(L"DNS name"), std::wstring::npos);
    // No datafield rule appliers at the end of this page.
    EXPECT_TRUE(CallsOf(L"setCollapsable").empty());

    // The key option follows the renewal's key length and the validity.
    const TCertRequest read = Read();
    // The read rebuilds the option from m_key_length 2048 and validity 12, replacing the loaded
    // "1024|12".
    EXPECT_EQ(read.m_key_validity, L"2048|12");
    EXPECT_EQ(read.m_key_length, 2048);
}

TEST_F(RenewalDataPage, NamesAskedOnlyWhereTheCertificateLacksThem)
{
    struct Case {
        const char* what;
        int zav;
        std::uint32_t flags;
        int renewPerson;
        const wchar_t* subject;
        bool bothNames;
        int attrsSet;
        bool asked;
    };
    // A subject with a given name alone asks for names when zav is set. Adding a surname stops the
    // asking, unless m_renew_attrs_set is 1.
    const Case cases[] = {
        {"qualified without surname", 1, 0x1, 0, L"Jan", false, 0, true},
        {"qualified with both names", 1, 0x1, 0, L"Jan Nov\u00E1k", true, 0, false},
        {"names taken over before", 1, 0x1, 0, L"Jan Nov\u00E1k", true, 1, true},
        {"pseudonym", 1, 0x1, 0, L"PSEUDONYM=Jan123", false, 0, false},
        {"without zav", 0, 0x1, 0, L"Jan", false, 0, false},
        {"commercial person", 1, 0x2, 1, L"Jan", false, 0, true},
        {"commercial organisation", 1, 0x2, 0, L"Firma", false, 0, false},
        {"system type", 1, 0x401, 0, L"Server", false, 0, false},
    };
    for (const Case& c : cases) {
        // The configuration and the request are reset on each pass so that zav, person and names
        // from an earlier case do not carry over.
        DeleteConfiguration();
        Config().m_zav = c.zav;
        request.Reset();
        request.m_renew_person = c.renewPerson;
        request.m_renew_cert.m_given_name = L"Petr";
        request.m_renew_cert.m_surname = L"Svoboda";
        request.m_renew_cert.m_renew_attrs_set = c.attrsSet;
        std::vector<TRDNAttr> subject = {TRDNAttr(L"2.5.4.42", L"Jan", 12)};
        if (c.bothNames)
            subject.emplace_back(L"2.5.4.4", L"Nov\u00E1k", 12);
        // Load shows the page with Load's subject. m_subject is then replaced and the page is
        // shown again, and only that second Show is asserted.
        Load(c.flags, subject);
        request.m_renew_cert.m_subject = c.subject;
        Show(L"data_renew.htm");
        EXPECT_EQ(Hidden(L"RA_FORM_NAMES"), !c.asked) << c.what;
        EXPECT_EQ(Value(L"RA_NAME"), c.asked ? L"Petr" : L"") << c.what;
        // The fields are typed even when the form is hidden, which shows that hidden name fields
        // leave the stored Petr Svoboda unchanged.
        SetValue(L"RA_NAME", L"Karel");
        SetValue(L"RA_SURNAME", L"Dvo\u0159\u00E1k");
        const TCertRequest read = Read();
        EXPECT_EQ(read.m_renew_cert.m_given_name, c.asked ? L"Karel" : L"Petr") << c.what;
        EXPECT_EQ(read.m_renew_cert.m_surname, c.asked ? L"Dvo\u0159\u00E1k" : L"Svoboda") << c.what;
    }
}

TEST_F(RenewalDataPage, CorporateRenewalGetsTheOrganisationFromTheSubjectName)
{
    Config().m_zav = 1;
    request.m_renew_person = 0;
    Load(0x2, {TRDNAttr(L"2.5.4.3", L"Firma", 12)});
    request.m_renew_cert.m_subject = L"Firma a.s.";
    TCertRequest read = Read();
    std::wstring o;
    ASSERT_TRUE(FindKeyedValues(L"2.5.4.10", read.m_renew_cert.m_subject_rdns, o));
    EXPECT_EQ(o, L"Firma a.s.");

    // A certificate that names its organisation keeps it.
    request.m_renew_cert.m_subject_rdns.emplace_back(L"2.5.4.10", L"Own", 12);
    read = Read();
    std::size_t count = 0;
    for (const TRDNAttr& a : read.m_renew_cert.m_subject_rdns)
        count += a.m_oid == L"2.5.4.10";
    EXPECT_EQ(count, 1u);
}

TEST_F(RenewalDataPage, ExpertCommercialSha1RenewalChoosesTheKeyLength)
{
    Config().m_signatureOids = {kSha1, kSha256};
    request.m_expert = 1;
    request.m_signature_algoid = kSha1;
    Load(0x2, kBothNames);
    // Expert mode with SHA-1 and both OIDs configured shows the algorithm list and the key-length
    // list and hides the length text.
    EXPECT_FALSE(Hidden(L"RA_KEY_SIGALG"));
    EXPECT_FALSE(Hidden(L"RA_KEYLEN_LIST"));
    EXPECT_TRUE(Hidden(L"RA_KEYLEN"));
    EXPECT_TRUE(Doc().HasElement(L"RA_SIGNATURE_ALGORITHM_LIST"));
    SetValue(L"RA_KEYLEN_LIST", L"1024");
    const TCertRequest read = Read();
    // The chosen 1024 changes only the validity option, while m_key_length stays 2048.
    EXPECT_EQ(read.m_key_validity, L"1024|12");
    EXPECT_EQ(read.m_key_length, 2048);

    // A SHA-2 signature or a comfort request shows the length as text.
    for (const auto& [expert, oid] : std::vector<std::pair<int, const wchar_t*>>{{1, kSha256}, {0, kSha1}}) {
        // Both a SHA-256 expert request and a SHA-1 non-expert request hide the list. A value put
        // into the hidden list is ignored and the option stays "2048|12".
        request.m_expert = expert;
        request.m_signature_algoid = oid;
        Show(L"data_renew.htm");
        EXPECT_TRUE(Hidden(L"RA_KEYLEN_LIST"));
        EXPECT_EQ(Doc().TextOf(L"RA_KEYLEN"), L"2048");
        SetValue(L"RA_KEYLEN_LIST", L"1024");
        EXPECT_EQ(Read().m_key_validity, L"2048|12");
    }
}

}  // namespace
