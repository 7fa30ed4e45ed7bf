// The renewal workflow on the real pages over the fake browser: the renewal
// document byte for byte, its escaping, the signed text's framing, the
// stored-renewal reader, the renewal kinds, and the roads from the renewal
// summary to a saved or sent renewal and from a stored file to the server's
// answer, with a signer and a registration server of the test's own.
#include <gtest/gtest.h>

#include <libxml/parser.h>
#include <libxml/tree.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <stdexcept>

#include "app/html/RenewalWorkflow.h"
#include "app/html/StoredRenewal.h"
#include "app/html/tests/DataCheckFixture.h"
#include "app/request/RenewalSigner.h"
#include "app/request/KeyProviderAccess.h"
#include "app/shell/Messages.h"
#include "platform/win_codepage.h"

namespace {

const wchar_t kPem[] = L"-----BEGIN NEW CERTIFICATE REQUEST-----\nMIIB<&>\n-----END NEW CERTIFICATE REQUEST-----";

// ---- The renewal document ------------------------------------------------------

const wchar_t kHead[] =
    L"<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<JEX>\n"
    L"    <Request product_version=\"9.5\" product_name=\"Certification Authority\">\n"
    L"        <Header>\n            <Type version=\"4\">renewalrequest</Type>\n"
    L"            <Client>zevazezor4</Client>\n        </Header>\n        <Body>\n"
    L"            <KeyAndRequestData>\n                <Request>";

// With every text after the request empty, the two middle flags 0 and the last flag 1, the
// document holds only the request and a CertSend of "zip". The mix of tabs and spaces is part of
// the expected bytes, so any change to indentation breaks this test.
TEST(RenewalDocument, WithoutOptionalValues)
{
    const std::wstring expected = std::wstring(kHead) +
                                  L"REQ\n                </Request>\n"
                                  L"\n            </KeyAndRequestData>\n\t\t\t<CertificateProperties>\n"
                                  L"                <CertSend>\n                    zip\n                </CertSend>\n"
                                  L"            </CertificateProperties>\n"
                                  L"        </Body>\n    </Request>\n</JEX>";
    EXPECT_EQ(BuildRenewalRequestXml(L"REQ", L"", L"", L"", 0, 0, 1), expected);
}

// Every optional text is filled, the two middle flags are 1 and the last flag is 0. The card
// number follows the request, CertSend reads "yes", and a second UserData block carries a resource
// string. The e-mail sits on its own unindented line.
TEST(RenewalDocument, WithEveryOptionalValue)
{
    const std::wstring expected =
        std::wstring(kHead) +
        L"REQ\n                </Request>\n"
        L"                <CardNumber>\n                    1234\n                </CardNumber>"
        L"\n            </KeyAndRequestData>\n\t\t\t<CertificateProperties>\n"
        L"                <ChallengePassword>\n                    heslo\n                </ChallengePassword>\n"
        L"                <BillingType>\n                    S-SE\n                </BillingType>\n"
        L"                <CertSend>\n                    yes\n                </CertSend>\n"
        L"            </CertificateProperties>\n"
        L"            <UserData>\n                <Email>\njan@example.cz\n                </Email>\n"
        L"            </UserData>\n"
        L"\t\t\t<UserData>\n\t\t\t<Agreements>\n\t\t\t<Papers>" +
        LoadResString(33269) +
        L"</Papers>\n\t\t\t</Agreements>\n\t\t\t</UserData>\n"
        L"        </Body>\n    </Request>\n</JEX>";
    EXPECT_EQ(BuildRenewalRequestXml(L"REQ", L"heslo", L"jan@example.cz", L"1234", 1, 1, 0), expected);
}

// Walks the tree depth first without recursion. It goes down to the first child; with no child, it
// climbs parents until one has a next sibling. It returns the whole text content of the first
// element with that name, or "<missing>" if no element matches.
std::string TextOf(xmlDocPtr doc, const char* name)
{
    for (xmlNodePtr n = xmlDocGetRootElement(doc); n;) {
        if (n->type == XML_ELEMENT_NODE && std::string(reinterpret_cast<const char*>(n->name)) == name) {
            // xmlNodeGetContent allocates the string, so it is copied and then released with
            // xmlFree before returning.
            xmlChar* c = xmlNodeGetContent(n);
            std::string text = c ? reinterpret_cast<const char*>(c) : "";
            xmlFree(c);
            return text;
        }
        if (n->children)
            n = n->children;
        else {
            // Climbing past the root reaches the document node, which has no parent and no next
            // sibling, so n becomes null and the loop ends.
            while (n && !n->next)
                n = n->parent;
            if (n)
                n = n->next;
        }
    }
    return "<missing>";
}

// A value that looks like markup stays a value: the document keeps its
// elements and each value reads back as it was given.
TEST(RenewalDocument, ValuesCannotChangeItsStructure)
{
    // The e-mail tries to close Email and UserData and open an Injected element. The password
    // holds all five characters XML escapes.
    const std::wstring email = L"a</Email></UserData><Injected>&'\"@x.cz";
    const std::wstring password = L"p<w>&\"'";
    const std::string xml =
        win::WideToUtf8(BuildRenewalRequestXml(kPem, password, email, L"<CardNumber>", 0, 0, 1));
    // XML_PARSE_NONET keeps the parser off the network. A null document here means the escaped
    // output was not well-formed XML.
    xmlDocPtr doc = xmlReadMemory(xml.data(), static_cast<int>(xml.size()), "renewal.xml", nullptr, XML_PARSE_NONET);
    ASSERT_NE(doc, nullptr);
    EXPECT_EQ(TextOf(doc, "Injected"), "<missing>");
    EXPECT_EQ(TextOf(doc, "Email"), "\n" + win::WideToUtf8(email) + "\n                ");
    EXPECT_EQ(TextOf(doc, "ChallengePassword"), "\n                    " + win::WideToUtf8(password) + "\n                ");
    // KeyAndRequestData's content starts with a newline and the 16 spaces before <Request>, so the
    // request text begins at offset 1 + 16 = 17.
    EXPECT_EQ(TextOf(doc, "KeyAndRequestData").find(win::WideToUtf8(kPem)), 17u);
    // Because the card number is not empty, its element is written; its markup-like value stays
    // text inside that one element.
    EXPECT_EQ(TextOf(doc, "CardNumber"), "\n                    <CardNumber>\n                ");
    xmlFreeDoc(doc);
    // Each of the five characters & < > " ' maps to its named entity.
    EXPECT_EQ(XmlEscape(L"a&b<c>d\"e'f"), L"a&amp;b&lt;c&gt;d&quot;e&apos;f");
}

TEST(SignedRenewalText, FramedInLinesOf76WithoutCr)
{
    // Byte i is i * 7 truncated to 8 bits, so the body mixes many byte values.
    std::vector<unsigned char> der(200);
    for (std::size_t i = 0; i < der.size(); ++i)
        der[i] = static_cast<unsigned char>(i * 7);
    const std::wstring text = FrameSignedRenewal(der);
    ASSERT_EQ(text.rfind(L"-----BEGIN PKCS7-----\n", 0), 0u);
    const std::wstring tail = L"\n-----END PKCS7-----\n";
    ASSERT_EQ(text.compare(text.size() - tail.size(), tail.size(), tail), 0);
    EXPECT_EQ(text.find(L'\r'), std::wstring::npos);
    // The header "-----BEGIN PKCS7-----\n" is 22 characters, so the Base64 body starts at offset
    // 22.
    const std::wstring body = text.substr(22, text.size() - 22 - tail.size());
    // 200 bytes: 268 Base64 characters in lines of 76, 76, 76 and 40.
    EXPECT_EQ(body.size(), 268u + 3u);
    // The first line is 76 characters (0..75), so its newline is at 76. The next newlines fall at
    // 153 and 230, which is 3 * 76 + 2.
    EXPECT_EQ(body.find(L'\n'), 76u);
    EXPECT_EQ(body.rfind(L'\n'), 3u * 76u + 2u);
}

// ---- The stored-renewal file -----------------------------------------------------

TEST(StoredRenewalFile, KindLetterAndText)
{
    // A leading q, t or s sets the kind to 1, 0x81 or 2 and is removed from the text. Any other
    // first byte, including uppercase Q and a NUL, leaves kind 0 and the text whole. Only the
    // empty file fails to read.
    const struct {
        std::string file;
        bool read;
        int kind;
        std::string text;
    } cases[] = {
        {"q-----BEGIN PKCS7-----\nA\n", true, 1, "-----BEGIN PKCS7-----\nA\n"},
        {"tP1P2", true, 0x81, "P1P2"},
        {"sX", true, 2, "X"},
        {"s", true, 2, ""},
        // Only a recognised letter is taken off.
        {"-----BEGIN PKCS7-----\n", true, 0, "-----BEGIN PKCS7-----\n"},
        {"Qabc", true, 0, "Qabc"},
        {std::string("\0q", 2), true, 0, std::string("\0q", 2)},
        {"", false, 0, ""},
    };
    for (const auto& c : cases) {
        StoredRenewal out;
        // Starting from 99 shows the reader sets the kind in every case, even when the empty file
        // fails and leaves 0.
        out.kind = 99;
        EXPECT_EQ(ReadStoredRenewal(c.file, out), c.read) << c.file;
        EXPECT_EQ(out.kind, c.kind) << c.file;
        EXPECT_EQ(out.text, c.text) << c.file;
    }
    // These letters match what ReadStoredRenewal strips: q, t and s.
    EXPECT_EQ(StoredRenewalLetter(true, false), 'q');
    EXPECT_EQ(StoredRenewalLetter(true, true), 't');
    EXPECT_EQ(StoredRenewalLetter(false, false), 's');
}

// ---- The renewal kinds -----------------------------------------------------------

TEST(RenewableCertificates, FitTheKindAskedFor)
{
    // Builds a certificate with the given issuer and private-extension text; qc adds two
    // qualified-statement identifiers.
    auto cert = [](const wchar_t* issuer, const wchar_t* privateExt, bool qc) {
        TCertInfo c;
        c.m_issuer = issuer;
        c.m_private_ext = privateExt;
        if (qc)
            c.m_qc_statements = {L"0.4.0.1862.1.6", L"0.4.0.1862.1.1"};
        return c;
    };
    // A qualified renewal fits only a Qualified CA certificate with statements and no private
    // extension. A pair renewal also fits one with a private extension, but not one without
    // statements. A standard renewal takes the three listed issuers, matched case-sensitively, and
    // only when there is no private extension.
    const struct {
        TCertInfo cert;
        bool pair, qualified, fits;
    } cases[] = {
        {cert(L"Qualified CA", L"", true), false, true, true},
        {cert(L"Qualified CA", L"X", true), false, true, false},
        {cert(L"Qualified CA", L"X", true), true, false, true},
        {cert(L"Qualified CA", L"X", false), true, false, false},
        {cert(L"Standard CA", L"", false), false, false, true},
        {cert(L"Jex SSL CA", L"", false), false, false, true},
        {cert(L"Public CA", L"", false), false, false, true},
        {cert(L"PUBLIC CA", L"", false), false, false, false},  // case-sensitive
        {cert(L"Standard CA", L"X", false), false, false, false},
        {cert(L"Qualified CA", L"", true), false, false, false},
    };
    // The issuer is narrowed by copying each wide character, which reads correctly for the ASCII
    // names in this table; it is printed only when a check fails.
    for (const auto& c : cases)
        EXPECT_EQ(FitsRenewalKind(c.cert, c.pair, c.qualified), c.fits)
            << std::string(c.cert.m_issuer.begin(), c.cert.m_issuer.end()) << c.pair << c.qualified;
}

// ---- The roads -------------------------------------------------------------------

class FakeSigner : public IRenewalSigner {
public:
    // Records the provider and certificate on every call. It then either throws a key-provider
    // error or reports haveKey.
    bool FindKey(const std::wstring& providerName, const std::string& certificatePem) override
    {
        provider = providerName;
        certificates.push_back(certificatePem);
        if (findThrows)
            throw KeyProviderError(210, L"Unsupported sign algorithm");
        return haveKey;
    }
    // Records each signed document. The returned "signature" is the document's first 30 bytes, so
    // a test can rebuild exactly what the workflow framed.
    std::vector<unsigned char> Sign(const std::string& content) override
    {
        documents.push_back(content);
        if (declines)
            throw KeyProviderError(224, L"User canceled sign operation.");
        return std::vector<unsigned char>(content.begin(), content.begin() + std::min<std::size_t>(content.size(), 30));
    }
    // With the defaults, key lookup and signing both succeed; each switch picks one failure.
    bool haveKey = true;
    bool findThrows = false;
    bool declines = false;
    std::wstring provider;
    std::vector<std::string> certificates;
    std::vector<std::string> documents;
};

// Builds the workflow on the fixture's browser and request state plus this signer and hooks.
// signer is declared before workflow, so it already exists when the workflow takes it. The hooks
// capture only this, so members declared after workflow are read only when a hook runs.
class RenewalRoad : public DataCheckFixture {
protected:
    RenewalRoad() : workflow(browser.View(), request, renewCerts, choice, signer, MakeHooks())
    {
        workflow.Install();
        // The data check calls back into the workflow to show the renewal summary.
        check.SetShowRenewSummary([this] { workflow.ShowRenewSummary(); });
        // Signed renewals are on by default; one test turns them off. The two server URLs let a
        // test tell a qualified send from a standard one.
        Config().m_signRenewal = 1;
        Config().m_raUrlQualified = L"https://ra.example/q";
        Config().m_raUrlStandard = L"https://ra.example/s";
        // mkdtemp replaces the XXXXXX in the buffer in place with a fresh directory name.
        std::string tmpl = (std::filesystem::temp_directory_path() / "jex_renewal_XXXXXX").string();
        EXPECT_NE(mkdtemp(tmpl.data()), nullptr);
        dir = tmpl;
    }
    ~RenewalRoad() override
    {
        std::error_code ec;
        // The error_code overload keeps cleanup from throwing in the destructor.
        std::filesystem::remove_all(dir, ec);
    }
    TRenewalWorkflow::Hooks MakeHooks()
    {
        TRenewalWorkflow::Hooks h;
        // Records the flags of every request it is asked to create. A nonzero second argument gets
        // a partner text; failCreate returns false and leaves pem untouched.
        h.createRequest = [this](TCertRequest& r, int second, std::wstring& pem, TRequestResult&) {
            created.push_back(r.m_flags);
            if (failCreate)
                return false;
            pem = second ? L"PARTNER" : kPem;
            return true;
        };
        h.storeRequest = [this](const std::wstring& a, const std::wstring& b, const std::wstring& c) {
            stored = {a, b, c};
        };
        // Records every text, even when the save fails. Success names a fixed file and returns 1;
        // failure returns 0 with no name.
        h.saveToFile = [this](const std::wstring& text, std::wstring& fileName) {
            saved.push_back(text);
            if (saveFails)
                return 0;
            fileName = L"/home/jan/renewal.req";
            return 1;
        };
        // Records each URL and body. It throws with serverError when that is set, otherwise it
        // returns serverIds.
        h.sendToServer = [this](const std::string& url, const std::string& body) {
            sent.emplace_back(url, body);
            if (!serverError.empty())
                throw std::runtime_error(serverError);
            return serverIds;
        };
        return h;
    }
    // The renewed certificate as the selection left it in the request.
    void ChooseQualifiedCertificate()
    {
        // The provider name and number set below are what FindKey receives. The revocation
        // password and e-mail are what the signed document carries.
        TCertInfo c;
        c.m_subject = L"Jan Nov\u00E1k";
        c.m_issuer = L"Qualified CA";
        c.m_qc_statements = {L"0.4.0.1862.1.1"};
        c.m_base64 = L"-----BEGIN CERTIFICATE-----\nMIIC\n-----END CERTIFICATE-----\n";
        c.m_key_usage = 0xC0;
        request.m_renew_cert.CopyFrom(c);
        request.SetRequestType(0x10000001, 1);
        request.SetFromRenewCertificate();
        request.m_csp = TCryptProvider(L"Microsoft Enhanced RSA and AES Cryptographic Provider", 24);
        request.m_revoke_passwd = L"heslo123";
        request.m_ans_email = L"jan@example.cz";
    }
    void Click(const std::wstring& link)
    {
        // Clearing the recorder first means BoxTexts shows only messages raised by this click.
        recorder.Clear();
        browser.ClickLink(link);
        browser.Pump();
    }
    // A failed ASSERT here returns only from this helper, so the calling test carries on.
    void ToSummary()
    {
        ChooseQualifiedCertificate();
        Show(L"summary.htm");
        workflow.ShowRenewSummary();
        browser.Pump();
        ASSERT_EQ(Page(), L"summary_renew.htm");
    }
    std::wstring Html(const std::wstring& id)
    {
        std::wstring html;
        Doc().GetProp(id, "innerHTML", html);
        return html;
    }
    std::wstring WriteFile(const std::string& name, const std::string& bytes)
    {
        // Binary mode writes bytes such as NUL and newline unchanged. The wide path is what the
        // page's file field takes.
        const std::filesystem::path p = dir / name;
        std::ofstream(p, std::ios::binary) << bytes;
        return p.wstring();
    }

    FakeSigner signer;
    TRenewalWorkflow workflow;
    std::filesystem::path dir;
    bool failCreate = false;
    bool saveFails = false;
    std::vector<std::uint32_t> created;
    std::vector<std::wstring> stored;
    std::vector<std::wstring> saved;
    std::vector<std::pair<std::string, std::string>> sent;
    // The workflow is expected to report the first of these numbers.
    std::vector<std::string> serverIds{"20261214-0001", "20261214-0002"};
    std::string serverError;
};

TEST_F(RenewalRoad, SummaryShowsTheNewRequestAndSigningSavesIt)
{
    ToSummary();
    // Exactly one request is created on the way to the summary, with the flags set by
    // ChooseQualifiedCertificate.
    EXPECT_EQ(created, std::vector<std::uint32_t>{0x10000001u});
    EXPECT_EQ(request.m_renew_request, kPem);
    // The request text is shown as text.
    EXPECT_NE(Html(L"RA_REQUEST").find(L"MIIB&lt;&amp;&gt;"), std::wstring::npos);
    EXPECT_NE(Html(L"RA_REQUEST_TYPE_SUMMARY").find(L"Request for the renewal of a qualified certificate was created."),
              std::wstring::npos);
    EXPECT_TRUE(Hidden(L"dataform2"));

    Click(L"URL_SIGNRENEWCERT_SAVE");
    ASSERT_EQ(signer.documents.size(), 1u);
    EXPECT_EQ(signer.provider, L"Microsoft Enhanced RSA and AES Cryptographic Provider");
    EXPECT_EQ(signer.certificates[0], ToAnsi(request.m_renew_cert_pem));
    // The signed document is the renewal XML with an empty card number, both middle flags 0 and
    // the request's zip setting.
    EXPECT_EQ(signer.documents[0], win::WideToUtf8(BuildRenewalRequestXml(kPem, L"heslo123", L"jan@example.cz", L"",
                                                                          0, 0, request.m_zip)));
    // The fake signer returned the first 30 bytes of what it signed, so this rebuilds the
    // signature the workflow framed.
    const std::vector<unsigned char> der(signer.documents[0].begin(), signer.documents[0].begin() + 30);
    ASSERT_EQ(saved.size(), 1u);
    // The saved text is the letter q, which ReadStoredRenewal reads back as kind 1, followed by
    // the framed signature.
    EXPECT_EQ(saved[0], L"q" + FrameSignedRenewal(der));
    EXPECT_TRUE(sent.empty());
    EXPECT_EQ(Page(), L"appendix.htm");
    EXPECT_EQ(request.m_req.m_stored, 1);
    EXPECT_EQ(request.m_req.m_imported, 0);
    EXPECT_EQ(request.m_req.m_text, saved[0]);
    EXPECT_EQ(request.m_req.m_file, L"/home/jan/renewal.req");
}

// A cancelled dialog or a failed write is never shown as saved.
TEST_F(RenewalRoad, ASaveThatFailsLeavesTheSummary)
{
    saveFails = true;
    ToSummary();
    Click(L"URL_SIGNRENEWCERT_SAVE");
    // One recorded text shows the save was attempted before it failed.
    ASSERT_EQ(saved.size(), 1u);
    EXPECT_EQ(Page(), L"summary_renew.htm");
    EXPECT_EQ(request.m_req.m_stored, 0);
}

TEST_F(RenewalRoad, SigningAndSendingShowsTheFirstRequestNumber)
{
    ToSummary();
    Click(L"URL_SIGNRENEWCERT_SEND");
    ASSERT_EQ(sent.size(), 1u);
    // A qualified certificate goes to the qualified server's URL.
    EXPECT_EQ(sent[0].first, "https://ra.example/q");
    EXPECT_EQ(sent[0].second.rfind("-----BEGIN PKCS7-----\n", 0), 0u);
    EXPECT_TRUE(saved.empty());
    EXPECT_EQ(Page(), L"appendix.htm");
    EXPECT_EQ(request.m_req.m_request_number, L"20261214-0001");
    EXPECT_EQ(request.m_req.m_sent, 1);
    EXPECT_EQ(request.m_req_enc.m_done, 1);
    EXPECT_NE(Html(L"REQ_SEND_RA_MSG").find(L"20261214-0001"), std::wstring::npos);
}

TEST_F(RenewalRoad, TheServersRefusalIsShownOnTheAppendix)
{
    const struct {
        std::vector<std::string> ids;
        std::string error;
        std::wstring shown;
        int done;
    } cases[] = {
        {{}, "", L"No request number returned", 1},
        {{}, "Request denied. Code: 17 : Bad <signature>\n", L"Request denied. Code: 17 : Bad &lt;signature&gt;", 0},
    };
    for (const auto& c : cases) {
        // Reset and clearing sent keep one case's result from leaking into the next.
        request.Reset();
        sent.clear();
        serverIds = c.ids;
        serverError = c.error;
        ToSummary();
        Click(L"URL_SIGNRENEWCERT_SEND");
        EXPECT_EQ(Page(), L"appendix.htm");
        EXPECT_EQ(request.m_req.m_done, c.done);
        EXPECT_EQ(request.m_req_aut.m_done, c.done);
        EXPECT_NE(Html(L"REQ_SEND_RA_MSG").find(c.shown), std::wstring::npos) << Html(L"REQ_SEND_RA_MSG");
    }
}

TEST_F(RenewalRoad, ASignatureThatFailsLeavesTheSummary)
{
    const std::wstring message = FormatMessageText(4015, 1);
    // Variant 0 finds no key, 1 throws while finding it, and 2 throws while signing. Each must
    // show exactly one box and neither save nor send.
    for (int variant = 0; variant < 3; ++variant) {
        // Assigning replaces the contents of the same object the workflow refers to, so the
        // workflow sees the new switches.
        signer = FakeSigner();
        signer.haveKey = variant != 0;
        signer.findThrows = variant == 1;
        signer.declines = variant == 2;
        ToSummary();
        Click(L"URL_SIGNRENEWCERT_SAVE");
        EXPECT_EQ(Page(), L"summary_renew.htm") << variant;
        ASSERT_EQ(BoxTexts().size(), 1u) << variant;
        // Only the message's first 40 characters are compared, so the check holds whatever the box
        // adds after them.
        EXPECT_EQ(BoxTexts()[0].rfind(message.substr(0, 40), 0), 0u) << variant;
        EXPECT_TRUE(saved.empty());
        EXPECT_TRUE(sent.empty());
    }
}

TEST_F(RenewalRoad, AFailedRequestCreationStaysOnTheDataPage)
{
    failCreate = true;
    ChooseQualifiedCertificate();
    Show(L"data_renew.htm");
    workflow.ShowRenewSummary();
    browser.Pump();
    EXPECT_EQ(Page(), L"data_renew.htm");
    // A failed creation keeps no partial request text.
    EXPECT_TRUE(request.m_renew_request.empty());
}

TEST_F(RenewalRoad, WithoutSignedRenewalsTheRequestIsStoredAsANewOne)
{
    Config().m_signRenewal = 0;
    ChooseQualifiedCertificate();
    Show(L"data_renew.htm");
    workflow.ShowRenewSummary();
    browser.Pump();
    // With signing off, the created request goes to storeRequest with two empty strings, and the
    // signer is never used.
    EXPECT_EQ(stored, (std::vector<std::wstring>{kPem, L"", L""}));
    EXPECT_TRUE(signer.documents.empty());
}

TEST_F(RenewalRoad, AnIndexOutsideTheListIsRefused)
{
    // An empty list means any selected index falls outside it.
    renewCerts.clear();
    Show(L"selcert_renew.htm");
    workflow.OnURL_GetRenewCert();
    EXPECT_EQ(Page(), L"selcert_renew.htm");
    ASSERT_EQ(BoxTexts().size(), 1u);
    EXPECT_EQ(BoxTexts()[0].rfind(L"No certificate selected for renewal.", 0), 0u);
}

TEST_F(RenewalRoad, StoredRenewalIsReviewedAndSentToItsServer)
{
    const struct {
        std::string file;
        int kind;
        std::string body;
        std::string url;
    } cases[] = {
        {"tP1P2", 0x81, "P1P2", "https://ra.example/q"},
        {"q<script>x</script>", 1, "<script>x</script>", "https://ra.example/q"},
        {"sS1", 2, "S1", "https://ra.example/s"},
        {"-----BEGIN PKCS7-----\nAA\n", 0, "-----BEGIN PKCS7-----\nAA\n", "https://ra.example/q"},
    };
    for (const auto& c : cases) {
        sent.clear();
        Show(L"selrequest.htm");
        SetValue(L"certrenewreq", WriteFile("stored.req", c.file));
        Click(L"URL_SENDRENEWCERT");
        ASSERT_EQ(Page(), L"sendcert_review.htm") << c.file;
        EXPECT_EQ(workflow.LoadedRequestKind(), c.kind);
        EXPECT_EQ(ToAnsi(workflow.LoadedRequestText()), c.body);

        Click(L"URL_HTTPSSENDRENEWCERT");
        ASSERT_EQ(sent.size(), 1u);
        EXPECT_EQ(sent[0].first, c.url) << c.file;
        EXPECT_EQ(sent[0].second, c.body);
        EXPECT_EQ(Page(), L"appendix.htm");
        EXPECT_EQ(request.m_flags, 0x10000000u);
        EXPECT_EQ(request.m_req.m_request_number, L"20261214-0001");
    }
}

TEST_F(RenewalRoad, AStoredFileThatCannotBeReadIsNamed)
{
    // An empty file and a missing file are both refused, and the message names the path given.
    for (const std::wstring& path : {WriteFile("empty.req", ""), (dir / "missing.req").wstring()}) {
        Show(L"selrequest.htm");
        SetValue(L"certrenewreq", path);
        Click(L"URL_SENDRENEWCERT");
        EXPECT_EQ(Page(), L"selrequest.htm");
        ASSERT_EQ(BoxTexts().size(), 1u);
        EXPECT_EQ(BoxTexts()[0].rfind(L"The stored renewal request " + path + L" cannot be read.", 0), 0u)
            << std::string(BoxTexts()[0].begin(), BoxTexts()[0].end());
    }
}

TEST_F(RenewalRoad, BrowseFillsTheFileField)
{
    FileDialogRecorder dialogs;
    // While scoped is alive, file dialogs go to the recorder, which returns the scripted path.
    ScopedFileDialogs scoped(&dialogs);
    dialogs.ScriptAnswer(L"/home/jan/renewal.req");
    Show(L"selrequest.htm");
    Click(L"URL_SHOWFILEDIALOG");
    EXPECT_EQ(Value(L"certrenewreq"), L"/home/jan/renewal.req");
}

}  // namespace
