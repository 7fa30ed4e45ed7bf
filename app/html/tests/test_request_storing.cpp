// Request storing: the texts kept in the result records, saved through the
// save dialog in code page 1250 (owner-only), imported as pending requests
// into the key's provider, the closing page only when everything asked for
// was done, and the secrets kept out of the log.
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>

#include "app/html/RequestStoring.h"
#include "app/html/tests/DataCheckFixture.h"
#include "app/html/tests/FakeRequestKeys.h"
#include "app/shell/TLogFile.h"

namespace fs = std::filesystem;

namespace {

const wchar_t* const kCsp = L"SorvatCSP";

// Raw binary read, so the test compares the exact encoded bytes with no newline translation.
std::string ReadBytes(const fs::path& path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

class RequestStoring : public DataCheckFixture {
protected:
    // dialogs and keys are declared before storing, so they exist when storing takes them. The
    // close callback only counts closes. Starting on summary.htm lets each test see whether the
    // closing page loads.
    RequestStoring() : dialogs(&dialogRecorder), storing(browser.View(), request, keys)
    {
        std::random_device rd;
        dir = fs::temp_directory_path() / ("jex_storing_" + std::to_string(rd()) + std::to_string(rd()));
        fs::create_directories(dir);
        storing.SetCloseApplication([this] { ++closes; });
        Show(L"summary.htm");
        keys.Add(kCsp, 0);
    }
    ~RequestStoring() override
    {
        std::error_code ec;
        fs::remove_all(dir, ec);
    }
    // A key with its result record as request creation leaves it.
    void KeyFor(TRequestResult& record, const std::wstring& container, int keySpec = 2)
    {
        keys.AddKey(kCsp, container, keySpec == 2 ? 0x1 : 0x2);
        record.m_csp_name = kCsp;
        record.m_csp_type = 1;
        record.m_container = container;
        record.m_key_spec = keySpec;
    }
    std::wstring Path(const std::string& name) const { return (dir / name).wstring(); }
    // Stores, then lets the closing page load.
    void Store(const std::wstring& text1, const std::wstring& text2, const std::wstring& text3)
    {
        // Pump lets the closing page load before the test checks Page().
        storing.StoreRequest(text1, text2, text3);
        browser.Pump();
    }

    fs::path dir;
    FileDialogRecorder dialogRecorder;
    ScopedFileDialogs dialogs;
    FakeRequestKeys keys;
    TRequestStoring storing;
    int closes = 0;
};

TEST_F(RequestStoring, SavesEachTextInCodePage1250OwnerOnlyAfterTrimmingBlanks)
{
    Config().m_saveRequest = 1;
    // Blanks go at both ends; a leading line feed stays.
    const std::wstring text = L"  \nEnrollType=JexEnroll\nOP_prijmeni=Nov\u00E1k \u0160\u0165astn\u00FD\u20AC  ";
    dialogRecorder.ScriptAnswer(Path("first.req"));
    Store(text, L"", L"");

    ASSERT_EQ(dialogRecorder.SaveRequests().size(), 1u);
    const SaveFileRequest& asked = dialogRecorder.SaveRequests()[0];
    // The dialog proposes a 14-digit name plus ".req", 18 characters in all, and offers the
    // request filter before all files.
    EXPECT_EQ(asked.defaultExtension, L"req");
    const std::vector<std::pair<std::wstring, std::wstring>> filters = {
        {L"Request in PKCS#10 PEM (*.req)", L"*.req"}, {L"All files (*.*)", L"*.*"}};
    EXPECT_EQ(asked.filters, filters);
    ASSERT_EQ(asked.proposedName.size(), 18u);
    EXPECT_EQ(asked.proposedName.substr(14), L".req");

    // Blanks at both ends are gone but the leading line feed stays. Each character is written as
    // one byte of code page 1250.
    EXPECT_EQ(ReadBytes(dir / "first.req"), "\nEnrollType=JexEnroll\nOP_prijmeni=Nov\xE1k \x8A\x9D" "astn\xFD\x80");
    // Only the owner's read and write bits may be set on the saved file.
    struct stat st {};
    ASSERT_EQ(::stat((dir / "first.req").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    // The record keeps the trimmed wide text, the chosen path and the stored flag. These make a
    // second press skip the dialog.
    EXPECT_EQ(request.m_req.m_text, L"\nEnrollType=JexEnroll\nOP_prijmeni=Nov\u00E1k \u0160\u0165astn\u00FD\u20AC");
    EXPECT_EQ(request.m_req.m_file, Path("first.req"));
    EXPECT_EQ(request.m_req.m_stored, 1);
    EXPECT_TRUE(recorder.Boxes().empty());
    EXPECT_EQ(Page(), L"appendix.htm");
}

TEST_F(RequestStoring, WhatEachSaveRequestValueDoes)
{
    struct Case {
        int saveRequest;
        int dialogs;  // save dialogs shown
        int imports;  // texts imported
        bool closingPage;
        const wchar_t* message;  // start of the one message, or null
    };
    // Value 1 saves each text, 2 imports each text, and 3 does both. 0 and 4 do neither, and their
    // one message names the value.
    const Case cases[] = {
        {1, 2, 0, true, nullptr},
        {2, 0, 2, true, nullptr},
        {3, 2, 2, true, nullptr},
        {0, 0, 0, false, L"Certificate request not stored: the setting save_request (0)"},
        {4, 0, 0, false, L"Certificate request not stored: the setting save_request (4)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.saveRequest);
        request.Reset();
        keys.providers[kCsp].keys.clear();
        keys.journal.clear();
        recorder.Clear();
        Show(L"summary.htm");
        Config().m_saveRequest = c.saveRequest;
        KeyFor(request.m_req, L"first");
        KeyFor(request.m_req_enc, L"second", 1);
        // Dialog and file counts are taken before Store, so each row measures only its own press.
        const std::size_t before = dialogRecorder.SaveRequests().size();
        const auto files = std::distance(fs::directory_iterator(dir), fs::directory_iterator());
        if (c.dialogs) {
            // Two answers are queued, one per non-empty text. The empty third text gets no dialog.
            dialogRecorder.ScriptAnswer(Path("a" + std::to_string(c.saveRequest) + ".req"));
            dialogRecorder.ScriptAnswer(Path("b" + std::to_string(c.saveRequest) + ".req"));
        }

        Store(L"text one", L"text two", L"");

        EXPECT_EQ(static_cast<int>(dialogRecorder.SaveRequests().size() - before), c.dialogs);
        EXPECT_EQ(static_cast<int>(keys.JournalOf(L"import").size()), c.imports);
        if (c.imports) {
            // Each text goes to its own key, with the key spec's flags.
            const std::vector<std::wstring> opened = {L"open first 1", L"open second 2"};
            // The spec 2 key is opened with 1 and the spec 1 key with 2. Each text is imported
            // into the key of its own record.
            EXPECT_EQ(keys.JournalOf(L"open"), opened);
            EXPECT_EQ(keys.FindKey(kCsp, L"first")->imported, std::vector<std::string>{"text one"});
            EXPECT_EQ(keys.FindKey(kCsp, L"second")->imported, std::vector<std::string>{"text two"});
        }
        if (c.dialogs) {
            // The first certificate's dialog comes first.
            EXPECT_EQ(ReadBytes(Path("a" + std::to_string(c.saveRequest) + ".req")), "text one");
            EXPECT_EQ(ReadBytes(Path("b" + std::to_string(c.saveRequest) + ".req")), "text two");
        }
        EXPECT_EQ(Page() == L"appendix.htm", c.closingPage);
        // Both texts are kept in the records even when the setting refuses to store them.
        EXPECT_EQ(request.m_req.m_text, L"text one");
        EXPECT_EQ(request.m_req_enc.m_text, L"text two");
        if (c.message) {
            ASSERT_EQ(recorder.Boxes().size(), 1u);
            EXPECT_EQ(recorder.Boxes()[0].text.rfind(c.message, 0), 0u) << recorder.Boxes()[0].text;
            // A refused setting creates no file.
            EXPECT_EQ(std::distance(fs::directory_iterator(dir), fs::directory_iterator()), files);
        } else {
            EXPECT_TRUE(recorder.Boxes().empty());
        }
    }
}

TEST_F(RequestStoring, CancelledDialogKeepsThePageAndASecondPressAsksAgain)
{
    Config().m_saveRequest = 1;
    // An empty answer cancels the dialog. There is no message, and the page stays put.
    dialogRecorder.ScriptAnswer(L"");
    Store(L"pair of blocks", L"", L"");
    EXPECT_EQ(dialogRecorder.SaveRequests().size(), 1u);
    EXPECT_TRUE(recorder.Boxes().empty());
    EXPECT_EQ(Page(), L"summary.htm");
    EXPECT_EQ(request.m_req.m_text, L"pair of blocks");
    // With stored 0 and no file name, the next press shows the dialog again.
    EXPECT_EQ(request.m_req.m_stored, 0);
    EXPECT_TRUE(request.m_req.m_file.empty());

    dialogRecorder.ScriptAnswer(Path("later.req"));
    Store(request.m_req.m_text, L"", L"");
    EXPECT_EQ(dialogRecorder.SaveRequests().size(), 2u);
    EXPECT_EQ(ReadBytes(dir / "later.req"), "pair of blocks");
    EXPECT_EQ(Page(), L"appendix.htm");
}

TEST_F(RequestStoring, FailedWriteIsToldAndNothingIsLeftBehind)
{
    Config().m_saveRequest = 1;
    // The folder does not exist, so writing fails.
    const std::wstring missing = Path("no-such-folder/x.req");
    dialogRecorder.ScriptAnswer(missing);
    Store(L"text", L"", L"");
    ASSERT_EQ(recorder.Boxes().size(), 1u);
    EXPECT_EQ(recorder.Boxes()[0].text.rfind(L"Error in saving the application generated in a file", 0), 0u);
    EXPECT_NE(recorder.Boxes()[0].text.find(L"Error code: 4003"), std::wstring::npos);
    EXPECT_EQ(request.m_req.m_stored, 0);
    EXPECT_EQ(Page(), L"summary.htm");
    // The chosen name is kept: the next press writes there without a dialog.
    EXPECT_EQ(request.m_req.m_file, missing);
    fs::create_directories(dir / "no-such-folder");
    Store(L"text", L"", L"");
    EXPECT_EQ(dialogRecorder.SaveRequests().size(), 1u);
    EXPECT_EQ(ReadBytes(missing), "text");
    EXPECT_EQ(Page(), L"appendix.htm");
}

TEST_F(RequestStoring, PresetRequestIsSavedToItsFileAndTheProgramCloses)
{
    Config().m_saveRequest = 1;
    // A preset request with a file name is written there directly. It then calls the close
    // callback once instead of loading the closing page.
    request.m_preset = 1;
    request.m_req.m_file = Path("preset.req");
    Store(L"preset text", L"", L"");
    EXPECT_TRUE(dialogRecorder.SaveRequests().empty());
    EXPECT_EQ(ReadBytes(dir / "preset.req"), "preset text");
    EXPECT_EQ(closes, 1);
    EXPECT_EQ(Page(), L"summary.htm");
}

TEST_F(RequestStoring, ImportFailuresAreToldAndTheSavedTextIsNotSavedAgain)
{
    // Setting 3 saves and imports. The import fault leaves the save done but the import not.
    Config().m_saveRequest = 3;
    KeyFor(request.m_req, L"first");
    keys.faults.emplace("import", KeyProviderError(210, L"DuzERA2Exception (ErrorNumber: 210)"));
    dialogRecorder.ScriptAnswer(Path("saved.req"));
    Store(L"text", L"", L"");
    ASSERT_EQ(recorder.Boxes().size(), 1u);
    EXPECT_EQ(recorder.Boxes()[0].text,
              L"Error while importing the certificate request.\nDuzERA2Exception (ErrorNumber: 210)\n\nError code: "
              L"4055");
    EXPECT_EQ(request.m_req.m_stored, 1);
    EXPECT_EQ(request.m_req.m_imported, 0);
    EXPECT_EQ(Page(), L"summary.htm");

    // The second press only imports.
    recorder.Clear();
    // The second press skips saving, since stored is already 1, and only imports. The dialog count
    // stays at 1.
    Store(L"text", L"", L"");
    EXPECT_EQ(dialogRecorder.SaveRequests().size(), 1u);
    EXPECT_EQ(request.m_req.m_imported, 1);
    EXPECT_TRUE(recorder.Boxes().empty());
    EXPECT_EQ(Page(), L"appendix.htm");
}

TEST_F(RequestStoring, ImportNeedsTheProviderOfTheRightTypeAndTheKey)
{
    Config().m_saveRequest = 2;
    struct Case {
        const wchar_t* csp;
        int cspType;
        const wchar_t* container;
    };
    // Each row breaks one of the lookups the import needs: provider name, provider type, or
    // container.
    const Case cases[] = {
        {L"Unknown CSP", 1, L"first"},  // no such provider
        {kCsp, 24, L"first"},           // a PROV_RSA_FULL provider asked as PROV_RSA_AES
        {kCsp, 12, L"first"},           // a type without a provider kind
        {kCsp, 1, L"missing"},          // no such key
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.container);
        recorder.Clear();
        request.Reset();
        // The real key is added again each row, so only the case's field causes the failure.
        keys.AddKey(kCsp, L"first", 0x1);
        request.m_req.m_csp_name = c.csp;
        request.m_req.m_csp_type = c.cspType;
        request.m_req.m_container = c.container;
        request.m_req.m_key_spec = 2;
        Store(L"text", L"", L"");
        ASSERT_EQ(recorder.Boxes().size(), 1u);
        EXPECT_EQ(recorder.Boxes()[0].text.rfind(L"Error while importing: cannot set properties of Duzera.", 0), 0u);
        EXPECT_NE(recorder.Boxes()[0].text.find(L"Error code: 4054"), std::wstring::npos);
        EXPECT_EQ(request.m_req.m_imported, 0);
        EXPECT_EQ(Page(), L"summary.htm");
    }
    // Every refusal comes before the import call itself.
    EXPECT_TRUE(keys.JournalOf(L"import").empty());
}

TEST(RequestTextForLog, SecretsAndIdentifiersAreMasked)
{
    const std::wstring block = L"EnrollType=JexEnroll\n"
                               L"-----BEGIN CERTIFICATE REQUEST-----\n"
                               L"MIIBzCCATUCAQAwgYsx\n"
                               L"CzAJBgNVBAYTAkNa\n"
                               L"-----END CERTIFICATE REQUEST-----\n"
                               L"\n"
                               L"Platnost=365\n"
                               L"ChallengePassword=heslo123\n"
                               L"OP_jmeno=Jan\n"
                               L"OP_RDC=7001011234\n"
                               L"SK_IDENT=PNOSK-7001011234\n"
                               L"OP_COP=AB123456\n"
                               L"OP_DOKLADY=SP99\n"
                               L"ZIP=0";
    // The PEM body becomes its character count without line feeds: 19 + 16 = 35. Values of the
    // password and identifier fields become ***, and all other fields stay.
    EXPECT_EQ(MaskRequestTextForLog(block), L"EnrollType=JexEnroll\n"
                                            L"-----BEGIN CERTIFICATE REQUEST-----\n"
                                            L"[Base64, 35 characters]\n"
                                            L"-----END CERTIFICATE REQUEST-----\n"
                                            L"\n"
                                            L"Platnost=365\n"
                                            L"ChallengePassword=***\n"
                                            L"OP_jmeno=Jan\n"
                                            L"OP_RDC=***\n"
                                            L"SK_IDENT=***\n"
                                            L"OP_COP=***\n"
                                            L"OP_DOKLADY=***\n"
                                            L"ZIP=0");
    // A signed renewal: one PEM block, cut off or not.
    EXPECT_EQ(MaskRequestTextForLog(L"-----BEGIN PKCS7-----\nABCD\nEF"), L"-----BEGIN PKCS7-----\n[Base64, 6 characters]");
}

TEST_F(RequestStoring, TheLogNeverHoldsThePassword)
{
    const fs::path logPath = dir / "jexulvent.log";
    // The shared log is pointed at the temp folder with debug output on, so the save path writes
    // its lines there.
    TLogFile* log = GetLogFile();
    log->SetPath(logPath.wstring());
    log->SetEnabled(1);
    log->SetDebug(1);
    Config().m_saveRequest = 1;
    dialogRecorder.ScriptAnswer(Path("r.req"));
    Store(L"EnrollType=JexEnroll\nChallengePassword=tajne-heslo-9\nOP_RDC=7001011234\nZIP=0", L"", L"");
    // Turning the log off and clearing its path keeps later tests from writing into a removed
    // folder.
    log->SetEnabled(0);
    log->SetPath(L"");
    const std::string text = ReadBytes(logPath);
    EXPECT_NE(text.find("ChallengePassword=***"), std::string::npos);
    // Neither the password nor the identifier value may appear anywhere in the log, while the save
    // line must be there.
    EXPECT_EQ(text.find("tajne-heslo-9"), std::string::npos);
    EXPECT_EQ(text.find("7001011234"), std::string::npos);
    EXPECT_NE(text.find("save to fname"), std::string::npos);
}

TEST(RequestFileName, LocalTimeAsFourteenDigits)
{
    std::tm t{};
    t.tm_year = 2026 - 1900;
    t.tm_mon = 0;
    t.tm_mday = 2;
    t.tm_hour = 3;
    t.tm_min = 4;
    t.tm_sec = 5;
    // An isdst of -1 lets mktime choose daylight saving, so the fields come back unchanged in any
    // local zone and give the 14 digits year, month, day, hour, minute, second.
    t.tm_isdst = -1;
    EXPECT_EQ(MakeRequestFileName(std::mktime(&t)), L"20260102030405.req");
}

}  // namespace
