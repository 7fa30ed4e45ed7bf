// Request creation on the real pages over fake key providers: from the
// summary's "URL_CREATE_REQ" to the stored enrolment blocks, with the
// builder's calls, the key flags, the companions, the card checks, and the
// delete-key question after failures.
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>

#include "app/html/RequestCreation.h"
#include "app/html/RequestStoring.h"
#include "app/html/tests/DataCheckFixture.h"
#include "app/html/tests/FakeRequestKeys.h"

namespace fs = std::filesystem;

namespace {

const wchar_t* const kCsp = L"Microsoft Enhanced Cryptographic Provider v1.0";
// The fake builder's DER {30 03 02 01 05} as the PEM body.
const wchar_t* const kPem = L"-----BEGIN CERTIFICATE REQUEST-----\nMAMCAQU=\n-----END CERTIFICATE REQUEST-----\n";

std::string ReadBytes(const fs::path& path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

std::size_t Count(const std::wstring& text, const std::wstring& part)
{
    std::size_t n = 0;
    for (auto p = text.find(part); p != std::wstring::npos; p = text.find(part, p + 1))
        ++n;
    return n;
}

class RequestCreation : public DataCheckFixture {
protected:
    // Members are built in declaration order, so dialogRecorder and keys exist before dialogs,
    // storing and creation take them. creation also receives storing, so a finished request
    // reaches the real storing code. Moving the fields around would hand these constructors
    // objects that are not yet built.
    RequestCreation()
        : dialogs(&dialogRecorder), storing(browser.View(), request, keys),
          creation(browser.View(), request, keys, storing)
    {
        // Without this call, clicking the summary's create link in Create would not run the
        // creation code.
        creation.Install();
        // Two random draws in the folder name keep repeated or parallel runs from sharing files.
        // The destructor removes the folder again.
        std::random_device rd;
        dir = fs::temp_directory_path() / ("jex_creation_" + std::to_string(rd()) + std::to_string(rd()));
        fs::create_directories(dir);
        // The one provider is entered three times: in the installed list, as a 4096-bit RSA
        // provider, and in the key fake. That way the pages, the length choice and the key calls
        // all find the same name.
        csp.installed = {{kCsp, 1, 0xFF}};
        csp.friendlyNames = {{L"1.2.840.113549.1.1.11", L"sha256RSA"}};
        providers.AddRsa(kCsp, 4096);
        keys.Add(kCsp, 0);
        // Value 1 means saving through the save dialog with no import (see the storing table). So
        // every successful press here ends in exactly one dialog.
        Config().m_saveRequest = 1;
    }
    ~RequestCreation() override
    {
        // The error_code overload keeps a failed cleanup from throwing out of the destructor.
        std::error_code ec;
        fs::remove_all(dir, ec);
    }
    std::wstring Path(const std::string& name) const { return (dir / name).wstring(); }

    // From the home page to the summary of a request of that kind.
    void ToSummary(const wchar_t* link, const wchar_t* action,
                   const std::vector<std::pair<std::wstring, std::wstring>>& form,
                   const std::vector<std::pair<std::wstring, std::wstring>>& data)
    {
        // The data page must pass its check and reach summary.htm, or the test stops and shows the
        // first box. Clearing the recorder and journal afterwards leaves only what the create
        // press does.
        ToDataPage(link, action, form);
        for (const auto& [id, value] : data)
            SetValue(id, value);
        browser.ClickLink(L"URL_DATACHECK");
        browser.Pump();
        ASSERT_EQ(Page(), L"summary.htm") << (BoxTexts().empty() ? L"" : BoxTexts()[0]);
        recorder.Clear();
        keys.journal.clear();
    }
    void Qualified()
    {
        // The QC link with these form values, with the revocation password and e-mail filled in.
        // The password must later appear in the saved block.
        ToSummary(L"QC", L"action=request_qc", {{L"QC", L"0"}, {L"FOS", L"1"}, {L"CARD", L"0"}, {L"ODB", L"0"}},
                  {{L"RA_NAME", L"Jan"}, {L"RA_SURNAME", L"Nov\u00E1k"}, {L"RA_REVOKE_PASSWD", L"heslo123"},
                   {L"RA_ANS_EMAIL", L"jan@example.com"}});
    }
    void QuorelPair()
    {
        // The QD link gives a request with a companion, so one press makes two keys and two
        // blocks. No e-mail field is set here.
        ToSummary(L"QD", L"action=request_qc", {{L"FOS", L"1"}, {L"CARD", L"0"}, {L"ODB", L"0"}},
                  {{L"RA_NAME", L"Jan"}, {L"RA_SURNAME", L"Nov\u00E1k"}, {L"RA_REVOKE_PASSWD", L"heslo123"}});
    }
    void Create()
    {
        // Pump lets the page change and the message boxes run before the test looks at them.
        browser.ClickLink(L"URL_CREATE_REQ");
        browser.Pump();
    }
    // Joins every box text with a separator, only for failure output.
    std::wstring Joined() const
    {
        std::wstring out;
        for (const auto& t : BoxTexts())
            out += t + L"\n----\n";
        return out;
    }
    // Keeps only keys the fake marked as generated, so keys added ahead of time with AddKey are
    // skipped.
    std::vector<std::shared_ptr<FakeRequestKeys::Key>> GeneratedKeys()
    {
        std::vector<std::shared_ptr<FakeRequestKeys::Key>> out;
        for (const auto& [name, key] : keys.providers[kCsp].keys)
            if (key->generated)
                out.push_back(key);
        return out;
    }

    fs::path dir;
    FileDialogRecorder dialogRecorder;
    ScopedFileDialogs dialogs;
    FakeRequestKeys keys;
    TRequestStoring storing;
    TRequestCreation creation;
};

TEST_F(RequestCreation, QualifiedRequestIsBuiltSignedAndSaved)
{
    Qualified();
    dialogRecorder.ScriptAnswer(Path("qc.req"));
    Create();
    EXPECT_TRUE(recorder.Boxes().empty()) << Joined();
    EXPECT_EQ(Page(), L"appendix.htm");

    // One new key, exportable bit off and user protection on (0x80), a
    // signature key of the provider's own kind (0x1), of the request's length.
    const auto generate = keys.JournalOf(L"generate");
    // The expected flags follow the key usage mask. With mask 3 they are 0x80|0x1 = 129, and with
    // any other mask 0x80|0x2 = 130.
    ASSERT_EQ(generate.size(), 1u);
    EXPECT_EQ(generate[0], L"generate " + std::to_wstring(request.GetKeyLength()) + L" " +
                               request.GetReaderPath(true) + request.m_key_name + L" " +
                               std::to_wstring(0x80 | (request.GetKeyUsageMask() == 3 ? 0x1 : 0x2)));
    const auto keyUsage = keys.JournalOf(L"keyusage");
    ASSERT_EQ(keyUsage.size(), 1u);
    // KeyUsageBits turns the request's mask into the bits handed to the builder, for example 0x3
    // into 0xC0.
    EXPECT_EQ(keyUsage[0], L"keyusage " + std::to_wstring(TRequestCreation::KeyUsageBits(request.GetKeyUsageMask())) +
                               L" 1");
    // Country as PrintableString, the names as the request types them.
    const auto subject = keys.JournalOf(L"subject");
    // All subject lines are gathered into one string only so a failed find can print them.
    std::wstring all;
    for (const auto& line : subject)
        all += line + L"\n";
    EXPECT_NE(std::find(subject.begin(), subject.end(), L"subject 2.5.4.6 19 CZ"), subject.end()) << all;
    EXPECT_NE(std::find(subject.begin(), subject.end(), L"subject 2.5.4.3 12 Jan Nov\u00E1k"), subject.end()) << all;
    const auto created = keys.JournalOf(L"create");
    ASSERT_EQ(created.size(), 1u);
    // rfind starts four characters before the end, which skips the space of the short last field.
    // It lands on the space before the hash OID, so the compared tail is that OID plus the last
    // field, " -1".
    EXPECT_EQ(created[0].substr(created[0].rfind(L' ', created[0].size() - 4)),
              L" 2.16.840.1.101.3.4.2.1 -1");
    // Exactly one reset after the build, on the success path.
    EXPECT_EQ(keys.JournalOf(L"reset").size(), 1u);

    // The file holds the enrolment block around the PEM, in code page 1250.
    const std::string file = ReadBytes(dir / "qc.req");
    // rfind(x, 0) == 0 is a starts-with test. The file must open with the enrolment header and the
    // PEM, then a blank line, then the validity field.
    EXPECT_EQ(file.rfind("EnrollType=JexEnroll\n-----BEGIN CERTIFICATE REQUEST-----\nMAMCAQU=\n"
                         "-----END CERTIFICATE REQUEST-----\n\nPlatnost=",
                         0),
              0u)
        << file;
    EXPECT_NE(file.find("\nChallengePassword=heslo123\n"), std::string::npos);
    // The accented letter is written as one byte of code page 1250, not as UTF-8.
    EXPECT_NE(file.find("\nOP_prijmeni=Nov\xE1k\n"), std::string::npos);
    // The result record keeps provider, type and container of the generated key. The storing code
    // later uses them to import the text into that same key.
    EXPECT_EQ(request.m_req.m_csp_name, kCsp);
    EXPECT_EQ(request.m_req.m_csp_type, 1);
    EXPECT_EQ(request.m_req.m_container, GeneratedKeys().at(0)->name);
    EXPECT_EQ(request.m_req.m_stored, 1);
}

TEST_F(RequestCreation, QuorelPairMakesOneTextWithTwoBlocksAndASecondPressReusesIt)
{
    QuorelPair();
    // An empty answer cancels the save dialog. The built text stays in the record, but the page
    // stays on the summary.
    dialogRecorder.ScriptAnswer(L"");  // the save dialog is cancelled
    Create();
    EXPECT_EQ(Page(), L"summary.htm");
    const auto generate = keys.JournalOf(L"generate");
    // Two generate calls: the first key, then the companion's.
    ASSERT_EQ(generate.size(), 2u);
    // The companion's key is a key-exchange key.
    EXPECT_EQ(generate[1].substr(generate[1].rfind(L' ')), L" " + std::to_wstring(0x80 | 0x2));
    // Both blocks sit in the first record's text, and the companion's record text stays empty. The
    // pair is kept and saved as one text.
    EXPECT_EQ(Count(request.m_req.m_text, L"EnrollType=JexEnroll"), 2u);
    EXPECT_EQ(Count(request.m_req.m_text, kPem), 2u);
    EXPECT_TRUE(request.m_req_enc.m_text.empty());

    // Again: no new key, the same text, one dialog.
    keys.journal.clear();
    dialogRecorder.ScriptAnswer(Path("pair.req"));
    Create();
    // A text already built is reused, so the second press goes straight to saving.
    EXPECT_TRUE(keys.JournalOf(L"generate").empty());
    // Two dialogs in total, one for each press.
    EXPECT_EQ(dialogRecorder.SaveRequests().size(), 2u);
    const std::string file = ReadBytes(dir / "pair.req");
    // The bytes are widened one by one, which is enough to count an ASCII marker.
    EXPECT_EQ(Count(std::wstring(file.begin(), file.end()), L"EnrollType=JexEnroll"), 2u);
    EXPECT_EQ(Page(), L"appendix.htm");
}

// Where each new key goes: a Quorel pair's two keys into the two containers
// named from the clock, also in expert mode; other requests as before (no
// name in expert mode, the store card's own names for its automatic keys).
TEST_F(RequestCreation, ContainerOfEachNewKey)
{
    const std::wstring first = L"QuorelQD 05/03/2024 07:08:09";
    const std::wstring second = L"QuorelSD 05/03/2024 07:08:09";
    // A card provider entry with the optional-key-name flag. Only the last case uses it.
    Config().m_cspManager.SetCspEntry(L"SorvatCSP", CSPF_CARD | CSPF_OPTIONAL_KEY_NAME, 1, 0);
    struct Case {
        std::uint32_t flags;
        int expert;
        const wchar_t* csp;
        const wchar_t* path1;  // the first key's container
        const wchar_t* path2;  // the companion's (second = 1)
    };
    // Only two rows expect empty container paths: flags 0x1 in expert mode, and the card provider.
    // Every other row keeps the clock-based names for both keys.
    const Case cases[] = {
        {0x81, 0, kCsp, first.c_str(), second.c_str()},
        {0x82, 0, kCsp, first.c_str(), second.c_str()},
        {0x81, 1, kCsp, first.c_str(), second.c_str()},
        {0x1, 0, kCsp, first.c_str(), second.c_str()},
        {0x1, 1, kCsp, L"", L""},
        {0x81, 0, L"SorvatCSP", L"", L""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << std::hex << c.flags << " expert " << c.expert << " " << c.csp);
        // Reset between rows so no flag, mode or name carries over.
        request.Reset();
        request.m_flags = c.flags;
        request.m_expert = c.expert;
        request.m_csp.m_name = c.csp;
        // Both names are preset, so each expected path is either that name or empty.
        request.m_key_name = first;
        request.m_keyenc_name = second;
        RequestParams params1, params2;
        // The last argument picks the first key (0) or the companion (1).
        creation.PrepareRequestData(request, params1, 0, 0);
        creation.PrepareRequestData(request, params2, 0, 1);
        // Every row asks for a new key, whatever path it gets.
        EXPECT_EQ(params1.m_newKey, 1);
        EXPECT_EQ(params1.m_containerPath, c.path1);
        EXPECT_EQ(params2.m_containerPath, c.path2);
    }
}

TEST_F(RequestCreation, FailureAfterKeyGenerationAsksToDeleteTheKey)
{
    struct Case {
        const char* fault;
        int answer;
        const wchar_t* message;  // start of the first box
    };
    // One fault with both answers to the delete question: yes must delete the key, no must keep
    // it.
    const Case cases[] = {
        {"create", IDYES, L"Error in generating your certificate request."},
        {"create", IDNO, L"Error in generating your certificate request."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.answer);
        Qualified();
        // Emptying the provider's keys makes GeneratedKeys().at(0) the key this press made.
        keys.providers[kCsp].keys.clear();
        // The fault fires on the builder's create call, after the key already exists. That is what
        // triggers the delete question.
        keys.faults.emplace(c.fault, KeyProviderError(100, L"PKCS10: general error"));
        // Answers are used in order: OK for the error box, then the case's answer to the question.
        recorder.ScriptAnswer(IDOK);
        recorder.ScriptAnswer(c.answer);
        Create();
        ASSERT_EQ(recorder.Boxes().size(), 2u) << Joined();
        EXPECT_EQ(recorder.Boxes()[0].text.rfind(c.message, 0), 0u) << recorder.Boxes()[0].text;
        const auto key = GeneratedKeys().at(0);
        EXPECT_EQ(recorder.Boxes()[1].text,
                  L"Error in generating your certificate request. Do you wish to delete generated keys?\nProvider " +
                      std::wstring(kCsp) + L"\nKey container " + key->name);
        // Yes, No and Cancel are offered, with an exclamation icon.
        EXPECT_EQ(recorder.Boxes()[1].type, MB_YESNOCANCEL | MB_ICONEXCLAMATION);
        EXPECT_EQ(key->deleted, c.answer == IDYES);
        EXPECT_EQ(Page(), L"summary.htm");
        // After a failure no text is kept and no save dialog opens, so a new press starts from
        // scratch.
        EXPECT_TRUE(request.m_req.m_text.empty());
        EXPECT_TRUE(dialogRecorder.SaveRequests().empty());
    }
}

TEST_F(RequestCreation, CompanionFailureAsksAboutTheFirstKeyToo)
{
    QuorelPair();
    // The companion's key generation fails after the first request was made.
    keys.faults.emplace("generate#2", KeyProviderError(0, L"no room"));
    recorder.ScriptAnswer(IDOK);
    recorder.ScriptAnswer(IDYES);
    Create();
    const auto generated = GeneratedKeys();
    // The companion's key is never made, so only the first key is in the provider.
    ASSERT_EQ(generated.size(), 1u);
    ASSERT_EQ(recorder.Boxes().size(), 2u) << Joined();
    EXPECT_EQ(recorder.Boxes()[0].text.rfind(L"Error in generating your private key.", 0), 0u);
    EXPECT_NE(recorder.Boxes()[0].text.find(L"there is room on the card to store another key"), std::wstring::npos);
    // The question names the first key's container, even though the companion's step failed.
    EXPECT_NE(recorder.Boxes()[1].text.find(L"Key container " + generated[0]->name), std::wstring::npos);
    EXPECT_TRUE(generated[0]->deleted);
    EXPECT_TRUE(request.m_req.m_text.empty());
    EXPECT_EQ(Page(), L"summary.htm");

    // A retry makes both keys anew.
    recorder.Clear();
    keys.journal.clear();
    dialogRecorder.ScriptAnswer(Path("retry.req"));
    Create();
    EXPECT_EQ(keys.JournalOf(L"generate").size(), 2u);
    EXPECT_EQ(Page(), L"appendix.htm");
}

TEST_F(RequestCreation, CardNumberChecksStopBeforeAnyKey)
{
    struct Case {
        std::uint32_t flags;
        int keyUsage;
        const wchar_t* cardNumber;
        const wchar_t* message;  // null: passes the checks
    };
    // The same card number is refused only with flags 0x1 and usage 7. Usage 3 or flags 0x2 let it
    // through. Flags 0x12 and 0x100001 are refused whatever the number, even when it is empty, and
    // the message repeats the number.
    const Case cases[] = {
        {0x1, 7, L"92031501000001", nullptr},
        {0x1, 7, L"92030501000001", nullptr},
        {0x1, 7, L"92032501000001",
         L"The selected type of certificate request  is not permitted.\n\nError code: 4032"},
        {0x1, 3, L"92032501000001", nullptr},
        {0x2, 7, L"92032501000001", nullptr},
        {0x12, 3, L"12345", L"Unsupported smart card is inserted for identity certificate 12345.\n\nError code: 4075"},
        {0x100001, 3, L"", L"Unsupported smart card is inserted for identity certificate .\n\nError code: 4075"},
    };
    Qualified();
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << std::hex << c.flags << " " << c.keyUsage);
        recorder.Clear();
        keys.journal.clear();
        request.m_flags = c.flags;
        request.m_card_number = c.cardNumber;
        RequestParams params;
        creation.PrepareRequestData(request, params, 0, 0);
        // Usage is set after PrepareRequestData, so the case's value is what CreatePKCS10 checks.
        params.m_keyUsage = c.keyUsage;
        std::wstring pem;
        const int result = creation.CreatePKCS10(params, pem);
        if (c.message) {
            // A refusal returns 0 and shows exactly one box, before any generate call.
            EXPECT_EQ(result, 0);
            ASSERT_EQ(recorder.Boxes().size(), 1u);
            EXPECT_EQ(recorder.Boxes()[0].text, c.message);
            EXPECT_TRUE(keys.JournalOf(L"generate").empty());
        } else {
            EXPECT_EQ(result, 1) << (BoxTexts().empty() ? L"" : BoxTexts()[0]);
            // On success the PEM is the fake builder's fixed output.
            EXPECT_EQ(pem, kPem);
        }
    }
}

TEST_F(RequestCreation, AnExistingContainerIsOpenedNotMade)
{
    Qualified();
    // With automatic naming off, the request names the container itself, and AddKey makes that
    // container exist.
    request.m_auto_key_name = 0;
    request.m_key_name = L"my-container";
    keys.AddKey(kCsp, L"my-container", 0x1);
    dialogRecorder.ScriptAnswer(Path("old.req"));
    Create();
    EXPECT_TRUE(keys.JournalOf(L"generate").empty());
    const auto opened = keys.JournalOf(L"open");
    ASSERT_FALSE(opened.empty());
    // An open line starts with the container name and a space.
    EXPECT_EQ(opened[0].rfind(L"open my-container ", 0), 0u);
    EXPECT_EQ(request.m_req.m_container, L"my-container");
    EXPECT_EQ(Page(), L"appendix.htm");

    // A missing container: message 4040, nothing made.
    request.m_req.Reset();
    Show(L"summary.htm");
    // No key has this name, so the open step fails and nothing is generated or saved.
    request.m_key_name = L"gone";
    recorder.Clear();
    Create();
    ASSERT_EQ(recorder.Boxes().size(), 1u);
    EXPECT_EQ(recorder.Boxes()[0].text.rfind(L"Error in selecting the key container chosen.", 0), 0u);
    EXPECT_EQ(Page(), L"summary.htm");
}

TEST(RequestCreationTables, KeyUsageTagsAndNameTypes)
{
    // These pairs fit a mapping of mask bit i to byte bit 7-i. For example, 0x3 (bits 0 and 1)
    // becomes 0xC0 (bits 7 and 6).
    EXPECT_EQ(TRequestCreation::KeyUsageBits(0x3), 0xC0u);
    EXPECT_EQ(TRequestCreation::KeyUsageBits(0x7), 0xE0u);
    EXPECT_EQ(TRequestCreation::KeyUsageBits(0x3F), 0xFCu);
    EXPECT_EQ(TRequestCreation::KeyUsageBits(0x0), 0x0u);

    const struct {
        const wchar_t* oid;
        int type;
        int tag;
    } tags[] = {
        {L"1.2.840.113549.1.9.1", 13, 22}, {L"2.5.4.6", 13, 19}, {L"2.5.4.5", 3, 19}, {L"2.5.4.3", 2, 4},
        {L"2.5.4.3", 3, 18},               {L"2.5.4.3", 4, 19},  {L"2.5.4.3", 7, 22}, {L"2.5.4.3", 13, 12},
        {L"2.5.4.3", 12, 12},              {L"2.5.4.3", 0, 0},
    };
    for (const auto& t : tags)
        EXPECT_EQ(TRequestCreation::SubjectItemTag(t.oid, t.type), t.tag) << t.oid << " " << t.type;

    // Pairs are input and expected result: 2, 3, 7 and 8 each map one lower, while 5 maps to
    // itself.
    const int names[][2] = {{2, 1}, {3, 2}, {7, 6}, {8, 7}, {5, 5}};
    for (const auto& n : names)
        EXPECT_EQ(TRequestCreation::AltNameType(n[0]), n[1]);
}

}  // namespace
