// The data check: the configuration's text rules on the real data page, the
// provider, algorithm and key-length checks against fake providers, and the
// fixed checks of the request types, each with its exact message.
#include "app/html/tests/DataCheckFixture.h"

#include "app/request/FieldValidators.h"
#include "app/shell/Messages.h"

namespace {

const wchar_t* const kCsp = L"Microsoft Enhanced Cryptographic Provider v1.0";

// Fixture that loads data_qc.htm for request type 0x1 and then empties the box recorder and the
// document's call log. Each test therefore sees only the message boxes and page calls that
// ValidateDataPage itself makes.
class DataPageValidation : public DataCheckFixture {
protected:
    DataPageValidation()
    {
        request.SetRequestType(0x1, 1);
        Show(L"data_qc.htm");
        // Without these two clears, boxes shown and calls made while the page loaded would be
        // counted by Boxes() and CallsOf(L"SetErrHighlight").
        recorder.Clear();
        Doc().ClearCalls();
    }
    // Appends a rule for the field to the configuration and returns a reference to the stored
    // element, so callers fill its lists in place. Finish with the reference before the next
    // AddRule, because another push_back may reallocate m_dataFields.
    DataFieldRule& AddRule(const std::wstring& field)
    {
        DataFieldRule rule;
        rule.fieldName = field;
        Config().m_dataFields.push_back(rule);
        return Config().m_dataFields.back();
    }
    TDataPageValidation validation{View(), request};
};

// The rule's certType 0x2 differs from the fixture's request type 0x1, so the rule is skipped.
// That is why "Jan" passes even though it does not begin with "XX", and no box appears.
TEST_F(DataPageValidation, NoApplicableRulePassesSilently)
{
    DataFieldRule& other = AddRule(L"RA_NAME");
    other.certType = 0x2;  // another type
    other.beginsWith = {{L"\"XX\"", 1}};
    SetValue(L"RA_NAME", L"Jan");
    EXPECT_TRUE(validation.ValidateDataPage());
    EXPECT_TRUE(recorder.Boxes().empty());
}

TEST_F(DataPageValidation, WarningHighlightsAndAsksToGoOn)
{
    // Each list entry pairs an expression (quoted literals and field names joined by +) with a
    // level. Level 0 gives the warning seen below. "CZ unit" begins with "CZ", so this first call
    // passes without a box.
    AddRule(L"RA_ORG_UNIT").beginsWith = {{L"\"CZ\"", 0}};
    SetValue(L"RA_ORG_UNIT", L"CZ unit");
    EXPECT_TRUE(validation.ValidateDataPage());
    EXPECT_TRUE(recorder.Boxes().empty());

    SetValue(L"RA_ORG_UNIT", L"SK unit");
    struct Case {
        int answer;
        bool result;
    };
    // Each answer is scripted before the call. Only IDYES lets validation continue; IDNO and
    // IDCANCEL both end it with false. The field is highlighted in all three cases.
    for (const Case c : {Case{IDYES, true}, Case{IDNO, false}, Case{IDCANCEL, false}}) {
        // Clearing per round keeps the box count at one and the highlight log to this round's
        // single call.
        recorder.Clear();
        Doc().ClearCalls();
        recorder.ScriptAnswer(c.answer);
        EXPECT_EQ(validation.ValidateDataPage(), c.result) << c.answer;
        ASSERT_EQ(recorder.Boxes().size(), 1u);
        EXPECT_EQ(recorder.Boxes()[0].text,
                  L"Text should begins with:\nCZ\n\nNevertheless, do you wish to continue?");
        EXPECT_EQ(recorder.Boxes()[0].type, MB_YESNOCANCEL | MB_ICONEXCLAMATION);
        // The highlight call is logged as "field|TRUE".
        EXPECT_EQ(CallsOf(L"SetErrHighlight"), std::vector<std::wstring>{L"RA_ORG_UNIT|TRUE"});
    }
}

// Neither "-A" nor the composed "- Jan" ends "Unit-B". The single error box lists every expected
// text of the list, one per line. A list mixing levels 0 and 1 produces an error rather than a
// question.
TEST_F(DataPageValidation, ErrorListNamesEveryExpectedTextAndStops)
{
    DataFieldRule& rule = AddRule(L"RA_ORG_UNIT");
    rule.endsWith = {{L"\"-A\"", 0}, {L"\"-\"+RA_NAME", 1}};
    // A later rule is not reached after an error.
    AddRule(L"RA_SURNAME").contains = {{L"\"zz\"", 0}};
    SetValue(L"RA_NAME", L"Jan");
    SetValue(L"RA_ORG_UNIT", L"Unit-B");
    // Only one box appears, because the RA_SURNAME rule, whose empty value lacks "zz", was never
    // evaluated.
    EXPECT_FALSE(validation.ValidateDataPage());
    ASSERT_EQ(recorder.Boxes().size(), 1u);
    EXPECT_EQ(recorder.Boxes()[0].text, L"A text string must ends by:\n-A\n- Jan\n");
    EXPECT_EQ(recorder.Boxes()[0].type, MB_ICONERROR);

    // The second entry matches: the list passes.
    recorder.Clear();
    // "Unit- Jan" ends with the second entry, and one matching entry is enough for the list to
    // pass.
    SetValue(L"RA_ORG_UNIT", L"Unit- Jan");
    SetValue(L"RA_SURNAME", L"zz");
    EXPECT_TRUE(validation.ValidateDataPage());
    EXPECT_TRUE(recorder.Boxes().empty());
}

// The two warning lists on RA_ORG_UNIT are each answered yes. The check then goes on to
// RA_SURNAME, where "Novák" does not end with "ová". That gives three boxes in order and a final
// false. The highlight is set once per failing list, so RA_ORG_UNIT appears twice.
TEST_F(DataPageValidation, AfterAWarningAnsweredYesTheNextListsAndFieldsRun)
{
    DataFieldRule& unit = AddRule(L"RA_ORG_UNIT");
    unit.beginsWith = {{L"\"A\"", 0}};
    unit.contains = {{L"\"x\"", 0}};
    AddRule(L"RA_SURNAME").endsWith = {{L"\"ov\u00E1\"", 1}};
    SetValue(L"RA_ORG_UNIT", L"Bbb");
    SetValue(L"RA_SURNAME", L"Nov\u00E1k");
    // One scripted answer per warning; the closing error box asks nothing.
    recorder.ScriptAnswer(IDYES);
    recorder.ScriptAnswer(IDYES);
    EXPECT_FALSE(validation.ValidateDataPage());
    const std::vector<std::wstring> expected = {
        L"Text should begins with:\nA\n\nNevertheless, do you wish to continue?",
        L"Text should contain:\nx\n\nNevertheless, do you wish to continue?",
        L"A text string must ends by:\nov\u00E1\n",
    };
    EXPECT_EQ(BoxTexts(), expected);
    EXPECT_EQ(CallsOf(L"SetErrHighlight"),
              (std::vector<std::wstring>{L"RA_ORG_UNIT|TRUE", L"RA_ORG_UNIT|TRUE", L"RA_SURNAME|TRUE"}));
}

// RA_TITLE1 and RA_TITLE2 were never set, so their composition is empty, like the empty literal
// below. An empty expected text counts as met for any value, so neither rule shows a box.
TEST_F(DataPageValidation, EmptyExpectedTextMatchesEveryValue)
{
    AddRule(L"RA_ORG_UNIT").contains = {{L"RA_TITLE1+RA_TITLE2", 1}};
    AddRule(L"RA_NAME").beginsWith = {{L"", 1}};
    SetValue(L"RA_ORG_UNIT", L"anything");
    SetValue(L"RA_NAME", L"Jan");
    EXPECT_TRUE(validation.ValidateDataPage());
    EXPECT_TRUE(recorder.Boxes().empty());
}

// ComposeRuleText resolves each part to a literal or field value and joins the non-empty ones.
// Values are joined with a space, and RA_TITLE2 is joined with ", ". In the first case, "Ing."
// "Jan" "Novák" and ", Ph.D." give "Ing. Jan Novák, Ph.D.". Empty values and empty parts add no
// separator. A lone RA_TITLE2 takes no comma.
TEST_F(DataPageValidation, ComposedTextJoinsLiteralsAndFieldValues)
{
    struct Case {
        const wchar_t* title1;
        const wchar_t* title2;
        std::vector<std::wstring> parts;
        const wchar_t* expected;
    };
    const Case cases[] = {
        {L"Ing.", L"Ph.D.", {L"RA_TITLE1", L"RA_NAME", L"RA_SURNAME", L"RA_TITLE2"}, L"Ing. Jan Nov\u00E1k, Ph.D."},
        {L"", L"Ph.D.", {L"RA_TITLE1", L"RA_NAME", L"RA_SURNAME", L"RA_TITLE2"}, L"Jan Nov\u00E1k, Ph.D."},
        {L"", L"", {L"RA_TITLE1", L"RA_NAME", L"", L"RA_SURNAME", L"RA_TITLE2"}, L"Jan Nov\u00E1k"},
        // Quotes are dropped wherever they stand; a missing field reads empty.
        {L"", L"", {L"\"Dr\"\"x\"", L"NO_SUCH_FIELD", L"RA_NAME"}, L"Drx Jan"},
        {L"", L"Ph.D.", {L"RA_TITLE2"}, L"Ph.D."},
    };
    // All four values are set again in every round, since values written to the page by SetValue
    // persist from the previous case.
    for (const Case& c : cases) {
        SetValue(L"RA_TITLE1", c.title1);
        SetValue(L"RA_NAME", L"Jan");
        SetValue(L"RA_SURNAME", L"Nov\u00E1k");
        SetValue(L"RA_TITLE2", c.title2);
        std::wstring out;
        EXPECT_TRUE(validation.ComposeRuleText(c.parts, out));
        EXPECT_EQ(out, c.expected);
    }
}

// ---- Provider, algorithm and key length -------------------------------------

class ProviderCheck : public DataCheckFixture {
protected:
    // Start holds the baseline; the failure loop calls it again before each case to undo the
    // previous setup.
    ProviderCheck() { Start(); }
    void Start()
    {
        recorder.Clear();
        request.Reset();
        request.SetRequestType(0x1, 1);
        // Key validity "2048|12" carries the key length 2048 before the bar, the figure quoted by
        // the 4052 messages.
        request.m_csp = TCryptProvider(kCsp, 1);
        request.m_key_validity = L"2048|12";
        // A single RSA provider with a 4096 limit, so the 2048-bit key fits unless a case lowers
        // it.
        providers.providers.clear();
        providers.AddRsa(kCsp, 4096);
    }
};

// CheckRequest returns 1 on success. The fake provider log shows the order of work: select the
// provider, use the request's reader, invalidate, reset the card. The check also sets
// m_card_chosen back to 0.
TEST_F(ProviderCheck, ProviderThatCanMakeTheKeyPasses)
{
    request.m_reader = L"Reader 1";
    request.m_card_chosen = 1;
    EXPECT_EQ(check.CheckRequest(request), 1);
    EXPECT_TRUE(recorder.Boxes().empty());
    const std::vector<std::wstring> steps = {std::wstring(L"select ") + kCsp, L"reader Reader 1", L"invalidate",
                                             L"reset card"};
    EXPECT_EQ(providers.log, steps);
    EXPECT_EQ(request.m_card_chosen, 0);
}

// Each case breaks one thing. The check must then return 0 after exactly one error box. Only the
// start of the box text is compared, so anything after the error code is ignored.
TEST_F(ProviderCheck, ProviderFailuresEndTheCheckWithTheirMessage)
{
    struct Case {
        const char* name;
        std::function<void(FakeKeyProviders&, TCertRequest&)> setup;
        std::wstring text;
    };
    const std::wstring damaged =
        L"Error in working with Duzera.dll.\nYour installation of the application appears to be damaged.\n\nError "
        L"code: 4050";
    // A missing provider and a provider with another type code both produce the same 4050
    // installation message.
    const Case cases[] = {
        {"missing provider", [](FakeKeyProviders& p, TCertRequest&) { p.providers.clear(); }, damaged},
        {"type code of another CSP type", [](FakeKeyProviders& p, TCertRequest&) { p.providers[kCsp].typeCode = 1; },
         damaged},
        {"hash not supported",
         [](FakeKeyProviders& p, TCertRequest&) { p.providers[kCsp].supported.erase("2.16.840.1.101.3.4.2.1"); },
         L"Algorithm sha256RSA is not supported by Microsoft Enhanced Cryptographic Provider v1.0.\n\nError code: "
         L"4051"},
        {"key too long", [](FakeKeyProviders& p, TCertRequest&) { p.AddRsa(kCsp, 1024); },
         L"Key length 2048 is not supported by Microsoft Enhanced Cryptographic Provider v1.0.\n\nError code: 4052"},
        // The Quorel pair's companion key is a key-exchange key.
        {"companion key too long",
         [](FakeKeyProviders& p, TCertRequest& r) {
             // Type 0x81 adds a second, companion key. The extra limit of 1024 passed to AddRsa is
             // below the 2048 it needs, so the check fails with the same 4052 text.
             r.SetRequestType(0x81, 1);
             r.m_key_validity = L"2048|12";
             p.AddRsa(kCsp, 2048, 1024);
         },
         L"Key length 2048 is not supported by Microsoft Enhanced Cryptographic Provider v1.0.\n\nError code: 4052"},
    };
    // Maps the signature algorithm's OID to the name that the 4051 message prints.
    csp.friendlyNames = {{L"1.2.840.113549.1.1.11", L"sha256RSA"}};
    for (const Case& c : cases) {
        Start();
        c.setup(providers, request);
        EXPECT_EQ(check.CheckRequest(request), 0) << c.name;
        ASSERT_EQ(recorder.Boxes().size(), 1u) << c.name;
        EXPECT_EQ(recorder.Boxes()[0].text.substr(0, c.text.size()), c.text) << c.name;
        EXPECT_EQ(recorder.Boxes()[0].type, MB_ICONERROR) << c.name;
    }
}

// IsKeylenSupported needs a selected provider, and it reads the list that matches the key spec.
// Spec 2 reads the signature list, spec 1 reads the key-exchange list, and spec 3 reads neither.
// For spec 2, 2048 passes because the first matching entry allows 2048; the later 512 entry is not
// consulted.
TEST_F(ProviderCheck, KeyLengthIsJudgedByTheKeysOwnList)
{
    providers.providers[kCsp].keyExchange = {{"1.2.840.113549.1.1.1", 1024}};
    providers.providers[kCsp].signature = {{"1.2.840.113549.1.1.1", 2048}, {"1.2.840.113549.1.1.1", 512}};
    ASSERT_TRUE(providers.SelectProvider(kCsp, 1));
    EXPECT_TRUE(check.IsKeylenSupported("1.2.840.113549.1.1.1", 2048, 2));  // the first entry decides
    // The key-exchange list allows only 1024, so 2048 fails and 1024 passes.
    EXPECT_FALSE(check.IsKeylenSupported("1.2.840.113549.1.1.1", 2048, 1));
    EXPECT_TRUE(check.IsKeylenSupported("1.2.840.113549.1.1.1", 1024, 1));
    // An OID missing from the list is never supported; spec 3 fails even for a length within the
    // signature list.
    EXPECT_FALSE(check.IsKeylenSupported("1.2.840.10045.2.1", 256, 2));
    EXPECT_FALSE(check.IsKeylenSupported("1.2.840.113549.1.1.1", 512, 3));
}

// In expert mode a key usage mask of 0, or the mask 6, makes the check ask a yes/no/cancel
// question. IDYES continues with 1; IDNO and IDCANCEL stop with 0.
TEST_F(ProviderCheck, KeyUsageQuestionsLetTheUserStop)
{
    struct Case {
        int mask;
        int answer;
        int result;
        const wchar_t* text;
    };
    const Case cases[] = {
        {0, IDNO, 0, L"KeyUsage is not set.\nDo you want to continue creating your request?"},
        {0, IDYES, 1, L"KeyUsage is not set.\nDo you want to continue creating your request?"},
        {6, IDCANCEL, 0, L"Selected key usage is unsupported.\nDo you want to continue creating your request?"},
        {6, IDYES, 1, L"Selected key usage is unsupported.\nDo you want to continue creating your request?"},
    };
    for (const Case& c : cases) {
        recorder.Clear();
        request.m_expert = 1;
        request.SetKeyUsageMask(c.mask);
        // Guards that the setter stored the mask unchanged, so each case exercises the check and
        // not the setter.
        ASSERT_EQ(request.GetKeyUsageMask(), c.mask);
        recorder.ScriptAnswer(c.answer);
        EXPECT_EQ(check.CheckRequest(request), c.result) << c.mask;
        ASSERT_EQ(recorder.Boxes().size(), 1u);
        EXPECT_EQ(recorder.Boxes()[0].text, c.text);
        EXPECT_EQ(recorder.Boxes()[0].type, MB_YESNOCANCEL | MB_ICONQUESTION);
    }
}

// Types 0x6 and 0x41 pass with an empty provider table and leave the provider log empty, so no
// provider is consulted for them.
TEST_F(ProviderCheck, PastedRequestsNeedNoProvider)
{
    providers.providers.clear();
    for (std::uint32_t type : {0x6u, 0x41u}) {
        request.SetRequestType(type, 1);
        EXPECT_EQ(check.CheckRequest(request), 1);
    }
    EXPECT_TRUE(providers.log.empty());
}

// A library error with number 224 shows nothing and stays on data_qc.htm. Number 105 shows one box
// that starts with the library's heading and the exception text, carries no "Error code" line, and
// also leaves the page in place.
TEST_F(ProviderCheck, LibraryFailureIsShownUnlessTheUserCancelled)
{
    Show(L"data_qc.htm");
    recorder.Clear();
    providers.failure = KeyProviderError(224, L"cancelled");
    check.OnURL_DataCheck(0);
    // Pump runs the browser's queued work, so boxes and any navigation have happened before the
    // asserts.
    browser.Pump();
    EXPECT_TRUE(recorder.Boxes().empty());
    EXPECT_EQ(Page(), L"data_qc.htm");

    providers.failure = KeyProviderError(105, L"DuzERA2Exception (ErrorNumber: 105)");
    check.OnURL_DataCheck(0);
    browser.Pump();
    ASSERT_EQ(recorder.Boxes().size(), 1u);
    EXPECT_EQ(recorder.Boxes()[0].text.rfind(L"Error in the library Duzera2.\nDuzERA2Exception (ErrorNumber: 105)", 0),
              0u);
    EXPECT_EQ(recorder.Boxes()[0].text.find(L"Error code"), std::wstring::npos);
    EXPECT_EQ(Page(), L"data_qc.htm");
}

// ---- Fixed checks -----------------------------------------------------------

class FixedChecks : public DataCheckFixture { };

// CheckRenewalNames looks for the entered given name and surname in the renewed certificate's
// subject. The given name is checked first: "Petr" with "Novak" reports the given name. " Jan"
// fails, so the search does not trim spaces. Type 0x10000002 accepts "Novak" for "Novák", but
// 0x10000001 does not.
TEST_F(FixedChecks, RenewalNamesAreSearchedInTheSubject)
{
    struct Case {
        std::uint32_t type;
        const wchar_t* given;
        const wchar_t* surname;
        const wchar_t* message;  // null: passes
    };
    const Case cases[] = {
        {0x10000002, L"Jan", L"Nov\u00E1k", nullptr},
        // Folded diacritics count for a commercial certificate only.
        {0x10000002, L"Jan", L"Novak", nullptr},
        {0x10000001, L"Jan", L"Novak", L"The certificate does not contain the entered name (surname)."},
        {0x10000002, L" Jan", L"Nov\u00E1k", L"The certificate does not contain the entered name (givenname)."},
        {0x10000001, L"Petr", L"Novak", L"The certificate does not contain the entered name (givenname)."},
    };
    for (const Case& c : cases) {
        recorder.Clear();
        request.m_flags = c.type;
        request.m_renew_cert.m_subject = L"CN=Jan Nov\u00E1k, SN=Nov\u00E1k, G=Jan, C=CZ";
        request.m_renew_cert.m_given_name = c.given;
        request.m_renew_cert.m_surname = c.surname;
        // Returns true exactly when the names are found; a failure shows one exclamation box.
        EXPECT_EQ(check.CheckRenewalNames(), c.message == nullptr) << c.given << L" " << c.surname;
        if (c.message) {
            ASSERT_EQ(recorder.Boxes().size(), 1u);
            EXPECT_EQ(recorder.Boxes()[0].text, c.message);
            EXPECT_EQ(recorder.Boxes()[0].type, MB_ICONEXCLAMATION);
        } else {
            EXPECT_TRUE(recorder.Boxes().empty());
        }
    }
}

// When the address is not part of the request (inRequest 0), nothing is checked. Otherwise a full
// address passes and a partial one fails. An empty address fails only with m_check_empty_addr set,
// which also switches the message to "completely". For type 0x2 only the expert request leaves out
// the house number.
TEST_F(FixedChecks, AddressMustBeCompleteOrEmpty)
{
    const std::wstring partial = L"Address (Street and number, city, postal code) must be filled out completely or not "
                                 L"be filled.";
    const std::wstring complete = L"Address (Street and number, city, postal code) must be filled out completely.";
    struct Case {
        std::uint32_t type;
        int expert;
        const wchar_t* street;
        const wchar_t* house;
        const wchar_t* city;
        const wchar_t* psc;
        int inRequest;
        int checkEmpty;
        std::wstring message;  // empty: passes
    };
    const Case cases[] = {
        {0x1, 0, L"Hlavn\u00ED", L"5", L"Praha", L"11000", 1, 1, L""},
        {0x1, 0, L"", L"", L"", L"", 1, 0, L""},
        {0x1, 0, L"", L"", L"", L"", 1, 1, complete},
        {0x1, 0, L"", L"", L"Praha", L"", 1, 0, partial},
        {0x1, 0, L"", L"", L"Praha", L"", 1, 1, complete},
        {0x1, 0, L"", L"", L"Praha", L"", 0, 1, L""},
        // A commercial expert request has no house number to fill.
        {0x2, 1, L"Hlavn\u00ED", L"", L"Praha", L"11000", 1, 0, L""},
        {0x2, 0, L"Hlavn\u00ED", L"", L"Praha", L"11000", 1, 0, partial},
    };
    for (const Case& c : cases) {
        recorder.Clear();
        request.Reset();
        request.SetRequestType(c.type, 1);
        request.m_expert = c.expert;
        request.m_street = c.street;
        request.m_house_num = c.house;
        request.m_city = c.city;
        request.m_psc = c.psc;
        request.m_addr_in_req = c.inRequest;
        request.m_check_empty_addr = c.checkEmpty;
        EXPECT_EQ(check.CheckAddressCompleteness(), c.message.empty()) << c.city << c.inRequest << c.checkEmpty;
        // Each case shows at most one box, carrying exactly the expected text.
        EXPECT_EQ(BoxTexts(), c.message.empty() ? std::vector<std::wstring>{} : std::vector<std::wstring>{c.message});
    }
}

TEST_F(FixedChecks, MandateIdentifiers)
{
    // Builds a complete, passing request of type 0x201 with mandate type "ZP" known to the
    // configuration. Each case then breaks one item.
    auto mandate = [this] {
        request.Reset();
        request.SetRequestType(0x201, 1);
        Config().m_mandates = {{L"ZP", L"Zamestnanec"}};
        request.m_mandate_type = L"ZP";
        request.m_name = L"Jan";
        request.m_surname = L"Mrkva";
        request.m_country = L"SK";
        request.m_mandatary_sn_type = L"PNO";
        request.m_mandatary_sn_value = L"7001011234";
        request.m_mandatary_sn2_type = L"PAS";
        request.m_mandatary_sn2_value = L"AB123456";
        request.m_o = L"Firma";
        request.m_mandatary_org_id_type = L"NTR";
        request.m_mandatary_org_id_value = L"12345678";
        request.m_mandator_sn_type = L"NTR";
        request.m_mandator_sn_value = L"87654321";
        request.m_mandator_o = L"Mandant a.s.";
    };
    struct Case {
        const char* name;
        std::function<void(TCertRequest&)> change;
        std::wstring message;  // its start; empty: passes
    };
    const Case cases[] = {
        {"complete", [](TCertRequest&) {}, L""},
        {"unknown mandate", [](TCertRequest& r) { r.m_mandate_type = L"XX"; },
         L"Nepodporovaný typ mandátu 'XX'.\n\nError code: 4064"},
        {"mandator VAT", [](TCertRequest& r) { r.m_mandator_sn_type = L"VAT"; },
         L"Nepodporovaný typ primárního dokladu mandanta (VAT).\n\nError code: 4062"},
        {"second document", [](TCertRequest& r) { r.m_mandatary_sn2_type = L"XYZ"; },
         L"Nepodporovaný typ dokladu mandatára (XYZ). Typ dokladu musí být PAS nebo IDC\n\nError code: 4061"},
        {"no name", [](TCertRequest& r) { r.m_name.clear(); }, L"Item 'Meno mandatára' is not fulfilled."},
        {"mandator organisation", [](TCertRequest& r) { r.m_mandator_o.clear(); },
         L"Item 'Organizace mandanta' is not fulfilled."},
    };
    for (const Case& c : cases) {
        recorder.Clear();
        // Rebuilding before each change keeps cases from piling up on one another.
        mandate();
        c.change(request);
        const int result = check.CheckPersonalIds();
        EXPECT_EQ(result, c.message.empty() ? 1 : 0) << c.name;
        if (c.message.empty()) {
            EXPECT_TRUE(recorder.Boxes().empty()) << c.name;
        } else {
            // The message is only required to be the first box, and only its start is compared.
            ASSERT_FALSE(recorder.Boxes().empty()) << c.name;
            EXPECT_EQ(recorder.Boxes()[0].text.substr(0, c.message.size()), c.message) << c.name;
        }
    }
    // A Slovak mandatary needs a birth number when the configuration says so.
    Config().SetParam(L"qmc_pno", L"1");
    // mandate() resets the request but not configuration parameters, so the qmc_pno setting stays
    // in force. With country SK, a primary document of "PAS" then fails with a message demanding
    // "PNO".
    mandate();
    request.m_mandatary_sn_type = L"PAS";
    recorder.Clear();
    EXPECT_EQ(check.CheckPersonalIds(), 0);
    EXPECT_EQ(recorder.Boxes().at(0).text.substr(0, 71),
              L"Nepodporovaný typ dokladu mandatára (PAS). Typ dokladu musí být PNO.\n\nE");
}

// CheckSealIds for type 0x401 accepts NTR as the primary type and VAT as the optional one. VAT as
// primary gives 4070, NTR as optional gives 4071, and the short NTR value "123" is rejected.
// Country "SVK" is reported as erroneous and an empty country as not filled.
TEST_F(FixedChecks, SystemTypeIdentifiers)
{
    struct Case {
        const wchar_t* country;
        const wchar_t* primaryType;
        const wchar_t* primaryValue;
        const wchar_t* optionalType;
        std::wstring message;  // its start; empty: passes
    };
    const Case cases[] = {
        {L"SK", L"NTR", L"35697270", L"", L""},
        {L"SK", L"SZ:", L"123456789012345", L"VAT", L""},
        {L"SK", L"VAT", L"35697270", L"", L"Primary identifier 'VAT' is not allowed.\n\nError code: 4070"},
        {L"SK", L"NTR", L"35697270", L"NTR", L"Secondary identifier 'NTR' is not allowed.\n\nError code: 4071"},
        {L"SK", L"NTR", L"123", L"", L"Erroneously entered item 'Národní identifikační číslo (IČ)'"},
        // The country check names the country.
        {L"SVK", L"NTR", L"35697270", L"", L"'Country' item entered erroneously"},
        {L"", L"NTR", L"35697270", L"", L"Item 'Country' is not fulfilled."},
    };
    for (const Case& c : cases) {
        recorder.Clear();
        request.Reset();
        request.SetRequestType(0x401, 1);
        request.m_o = L"Ministry";
        request.m_org_skid_country = c.country;
        request.m_org_skid_primary_type = c.primaryType;
        request.m_org_skid_primary_value = c.primaryValue;
        request.m_org_skid_optional_type = c.optionalType;
        // The optional value stays fixed; only its type varies between cases.
        request.m_org_skid_optional_value = L"2020123456";
        EXPECT_EQ(check.CheckSealIds(), c.message.empty() ? 1 : 0) << c.primaryType << L"/" << c.optionalType;
        if (c.message.empty()) {
            EXPECT_TRUE(recorder.Boxes().empty());
        } else {
            ASSERT_EQ(recorder.Boxes().size(), 1u) << c.country;
            EXPECT_EQ(recorder.Boxes()[0].text.substr(0, c.message.size()), c.message);
        }
    }
}

// FindLineBreakField returns 0 when no value holds a line break. Otherwise it returns a nonzero
// number that tells the fields apart: the city with "\n" gives 33261, and the revocation password
// with "\r" gives 33055. The city is restored first, so only the password can be found.
TEST(LineBreaks, ValuesOfTheEnrolmentBlockMustStayOnOneLine)
{
    TCertRequest r;
    EXPECT_EQ(TRequestDataCheck::FindLineBreakField(r), 0u);
    r.m_city = L"Praha\nOP_RDC=1";
    EXPECT_EQ(TRequestDataCheck::FindLineBreakField(r), 33261u);
    r.m_city = L"Praha";
    r.m_revoke_passwd = L"a\rb";
    EXPECT_EQ(TRequestDataCheck::FindLineBreakField(r), 33055u);
}

}  // namespace
