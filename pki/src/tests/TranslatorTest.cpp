/*
 * Exercises the Translator's dictionary loading, language and profile choice, key lookup and
 * placeholder replacement, against JSON text and the shipped texts file. The fixture attaches the
 * test host and clears it before each test. Its Load helper turns a DuzERA2Exception from LoadDict
 * into its error number, so tests can compare that number with the lines the host recorded. Error
 * lines are read back with Texts(2) and Has(2, ...), while the profile fallback notice is looked
 * for under 5. The last test runs without the fixture and checks a fresh Translator's defaults.
 */
#include <fstream>
#include <set>
#include <sstream>

#include "jexstd/JexException.h"
#include "pki/src/GUI/Translator.h"
#include "pki/src/framework/DuzERA2Exception.h"
#include "pki/src/tests/LoggingTest.h"

using namespace DuzERA2Lib;
using PkiTest::Host;

namespace {

class TranslatorTest : public PkiTest::LoggingTest {
protected:
    // The base SetUp runs first, then the host is attached and reset, so every test starts with no
    // recorded lines.
    void SetUp() override
    {
        LoggingTest::SetUp();
        AttachHost();
        Host::Get().Reset();
    }
    // The error number LoadDict raised (0: none).
    int Load(Translator& t, const std::string& json)
    {
        // Every failure must carry the bare message "LoadDict", with the detail only in the host
        // line that callers compare. Any other exception type passes through to the test.
        try {
            t.LoadDict(json);
        } catch (const DuzERA2Exception& e) {
            EXPECT_EQ(L"LoadDict", e.GetMessage());
            return e.GetErrorNumber();
        }
        return 0;
    }
};

// The smallest accepted document: one key "K" with one en_US value "text".
const char* kValid = R"({"Keys":[{"Key":"K","Vals":[{"Lang":"en_US","Val":"text"}]}]})";

TEST_F(TranslatorTest, StructureErrorsGiveExactLines)
{
    struct Case {
        const char* json;
        int error;
        const wchar_t* line;  // the Error line (null: none)
    };
    // Every structure failure gives 102 and exactly one error line, whose bracketed suffix places
    // the fault, e.g. "inside [Keys]" for a key entry and "inside [Key:Vals]" for its values.
    // Empty Keys or Vals arrays count as missing, while an empty Profiles array and a numeric Val
    // are accepted.
    const Case cases[] = {
        {R"({"Keys":[{"Key":"K","Vals":[{"Lang":"en_US","Val":"t"}]}],"Comment":"x"})", 102,
         L"LoadDict: Unsupported member [Comment]"},
        {R"({"Language":"en_US"})", 102, L"LoadDict: Missing member [Keys]"},
        {R"({"Keys":[]})", 102, L"LoadDict: Missing member [Keys]"},
        {R"({"Keys":{"a":1}})", 102, L"LoadDict: Unexpected type [object] of member [Keys], expected type [array]"},
        {R"({"Keys":[1]})", 102, L"LoadDict: Unexpected type [int] of member inside [Keys], expected type [object]"},
        {R"({"Keys":[{"Key":"K","Vals":[]}]})", 102, L"LoadDict: Missing member [Vals] inside [Keys]"},
        {R"({"Keys":[{"Vals":[{"Lang":"en_US","Val":"t"}]}]})", 102, L"LoadDict: Missing member [Key] inside [Keys]"},
        {R"({"Keys":[{"Key":[1],"Vals":[{"Lang":"en_US","Val":"t"}]}]})", 102,
         L"LoadDict: Unexpected type [array] of member [Key] inside [Keys], expected type [string]"},
        {R"({"Keys":[{"Key":"K","Vals":[{"Lang":"en_US","Val":"t"}],"Other":1}]})", 102,
         L"LoadDict: Unsupported member [Other] inside [Keys]"},
        {R"({"Keys":[{"Key":"K","Vals":[{"Lang":"en_US","Val":"t"}],"Profiles":{}}]})", 102,
         L"LoadDict: Unexpected type [object] of member [Profiles] inside [Keys], expected type [array]"},
        {R"({"Keys":[{"Key":"K","Vals":[{"Lang":"en_US"}]}]})", 102,
         L"LoadDict: Missing member [Val] inside [Key:Vals]"},
        {R"({"Keys":[{"Key":"K","Vals":[{"Lang":"en_US","Val":"t","X":1}]}]})", 102,
         L"LoadDict: Unsupported member [X] inside [Key:Vals]"},
        {R"({"Keys":[{"Key":"K","Vals":["t"]}]})", 102,
         L"LoadDict: Unexpected type [string] of member inside [Key:Vals], expected type [object]"},
        {R"({"Keys":[{"Key":"K","Vals":[{"Lang":{},"Val":"t"}]}]})", 102,
         L"LoadDict: Unexpected type [object] of member [Lang] inside [Key:Vals], expected type [string]"},
        {R"({"Keys":[{"Key":"K","Vals":[{"Lang":"en_US","Val":"t"}],"Profiles":[{"ProfileNum":"3","Vals":[{"Lang":"en_US","Val":"t"}]}]}]})",
         102, L"LoadDict: Unexpected type [string] of member [ProfileNum], expected type [int]"},
        {R"({"Keys":[{"Key":"K","Vals":[{"Lang":"en_US","Val":"t"}],"Profiles":[{"Vals":[{"Lang":"en_US","Val":"t"}]}]}]})",
         102, L"LoadDict: Missing member [ProfileNum]"},
        {R"({"Keys":[{"Key":"K","Vals":[{"Lang":"en_US","Val":"t"}],"Profiles":[{"ProfileNum":1,"Vals":[]}]}]})", 102,
         L"LoadDict: Missing member [Vals] inside [Profiles]"},
        {R"({"Keys":[{"Key":"K","Vals":[{"Lang":"en_US","Val":"t"}],"Profiles":[{"ProfileNum":1,"Lang":"x","Vals":[{"Lang":"en_US","Val":"t"}]}]}]})",
         102, L"LoadDict: Unsupported member [Lang] inside [Key:Profiles]"},
        {R"({"Keys":[{"Key":"K","Vals":[{"Lang":"en_US","Val":"t"}],"Profiles":[7]}]})", 102,
         L"LoadDict: Unexpected type [int] of member inside [Key:Profiles], expected type [object]"},
        {R"({"Keys":[{"Key":"K","Vals":[{"Lang":"en_US","Val":"t"}],"Profiles":[{"ProfileNum":1,"Vals":[{"Val":"t"}]}]}]})",
         102, L"LoadDict: Missing member [Lang] inside [Profiles:Vals]"},
        {R"({"Keys":[{"Key":"K","Vals":[{"Lang":"en_US","Val":"t"}]}],"Language":[]})", 102,
         L"LoadDict: Unexpected type [array] of member [Language], expected type [string]"},
        {R"([1,2])", 102, L"LoadDict: Unexpected type [array] of member, expected type [object]"},
        // Accepted documents.
        {kValid, 0, nullptr},
        {R"({"Keys":[{"Key":"K","Vals":[{"Lang":"en_US","Val":5}]}]})", 0, nullptr},
        {R"({"Keys":[{"Key":"K","Vals":[{"Lang":"en_US","Val":"t"}],"Profiles":[]}]})", 0, nullptr},
    };
    // A reset host and a fresh Translator per case keep lines and entries from earlier cases out
    // of the count.
    for (const Case& c : cases) {
        Host::Get().Reset();
        Translator t;
        EXPECT_EQ(c.error, Load(t, c.json)) << c.json;
        const auto errors = Host::Get().Texts(2);
        if (c.line) {
            ASSERT_EQ(1u, errors.size()) << c.json;
            EXPECT_EQ(c.line, errors[0]) << c.json;
        } else {
            EXPECT_TRUE(errors.empty()) << c.json;
        }
    }
}

TEST_F(TranslatorTest, SyntaxErrorIs101WithReaderText)
{
    Translator t;
    // The array is left open, so the JSON reader itself fails; only the "LoadDict: " prefix is
    // fixed and the rest is the reader's text, hence just a length check.
    EXPECT_EQ(101, Load(t, "{\"Keys\": [ }"));
    const auto errors = Host::Get().Texts(2);
    ASSERT_EQ(1u, errors.size());
    EXPECT_EQ(0u, errors[0].find(L"LoadDict: "));
    EXPECT_GT(errors[0].size(), 10u);
}

TEST_F(TranslatorTest, ParsingStopsAtNul)
{
    Translator t;
    std::string doc = kValid;
    // Eight bytes are appended, a NUL and then "garbage"; the load still succeeds because parsing
    // ends at the NUL.
    doc += std::string("\0garbage", 8);
    EXPECT_EQ(0, Load(t, doc));
    EXPECT_EQ("text", t.GetVal4LangKey("K"));
}

TEST_F(TranslatorTest, EntriesBeforeAFailureStay)
{
    Translator t;
    // Key A is stored before key B fails on its empty Vals, and the 102 does not remove A.
    EXPECT_EQ(102, Load(t, R"({"Keys":[{"Key":"A","Vals":[{"Lang":"en_US","Val":"a"}]},{"Key":"B","Vals":[]}]})"));
    EXPECT_EQ("a", t.GetVal4LangKey("A"));
}

TEST_F(TranslatorTest, LanguageRules)
{
    Translator t;
    // de_DE is not a supported language, so its Language member leaves the current language at
    // en_US; sk_SK is supported, is taken over and drives later lookups.
    EXPECT_EQ(0, Load(t, R"({"Language":"de_DE","Keys":[{"Key":"K","Vals":[{"Lang":"de_DE","Val":"d"}]}]})"));
    EXPECT_EQ("en_US", t.GetCurrentLanguage());
    EXPECT_EQ(0, Load(t, R"({"Language":"sk_SK","Keys":[{"Key":"K","Vals":[{"Lang":"sk_SK","Val":"s"}]}]})"));
    EXPECT_EQ("sk_SK", t.GetCurrentLanguage());
    EXPECT_EQ("s", t.GetVal4LangKey("K"));

    // With three supported languages, valid indexes are 0 to 2. A failed SetLanguage keeps the
    // current choice.
    EXPECT_FALSE(t.SetLanguageIndex(3));
    EXPECT_FALSE(t.SetLanguageIndex(-1));
    EXPECT_TRUE(t.SetLanguageIndex(0));
    EXPECT_EQ("cs_CZ", t.GetCurrentLanguage());
    EXPECT_FALSE(t.SetLanguage("de_DE"));
    EXPECT_EQ("cs_CZ", t.GetCurrentLanguage());
    EXPECT_EQ(2, t.GetLanguageIndex("de_DE"));
    EXPECT_EQ(0, t.GetLanguageIndex(""));
    EXPECT_EQ(1, t.GetLanguageIndex("sk_SK"));
}

TEST_F(TranslatorTest, LookupWithProfileFallback)
{
    Translator t;
    ASSERT_EQ(0, Load(t, R"({"Keys":[
        {"Key":"Both","Vals":[{"Lang":"en_US","Val":"zero"}],
         "Profiles":[{"ProfileNum":2,"Vals":[{"Lang":"en_US","Val":"two"}]}]},
        {"Key":"Default","Vals":[{"Lang":"en_US","Val":"first"},{"Lang":"en_US","Val":"\u017elu\u0165ou\u010dk\u00fd"}]},
        {"Key":"OnlyTwo","Vals":[{"Lang":"cs_CZ","Val":"cz"}],
         "Profiles":[{"ProfileNum":2,"Vals":[{"Lang":"en_US","Val":"two only"}]}]}]})"));
    // With profile 2 chosen, a key that has a profile-2 entry returns it and records no line.
    t.SetProfileNumber(2);
    Host::Get().Reset();
    EXPECT_EQ("two", t.GetVal4LangKey("Both"));
    EXPECT_TRUE(Host::Get().Lines().empty());
    // A later value for the same language replaces the earlier one.
    EXPECT_EQ(L"\u017elu\u0165ou\u010dk\u00fd", t.GetVal4LangKeyW("Default"));
    // "Default" has no profile-2 entry, so the default-profile text is returned and the fallback
    // is recorded under 5 with key and profile number.
    EXPECT_TRUE(Host::Get().Has(5, L"Translation for key 'Default' and profile 2 not found, loading default profile "
                                   L"translation."));
    t.SetProfileNumber(0);
    EXPECT_EQ("zero", t.GetVal4LangKey("Both"));
    EXPECT_EQ("", t.GetVal4LangKey("OnlyTwo"));  // en_US has the key but no profile-0 text
}

TEST_F(TranslatorTest, LookupErrors)
{
    Translator t;
    try {
        // Nothing is loaded, so there is no en_US dictionary: the lookup throws 101 and the same
        // text is recorded as an error line.
        t.GetVal4LangKey("K");
        FAIL();
    } catch (const DuzERA2Exception& e) {
        EXPECT_EQ(101, e.GetErrorNumber());
        EXPECT_EQ(L"DuzERA2_GUI::GetVal4LangKey can't find dictionary for language [en_US]", e.GetMessage());
    }
    EXPECT_TRUE(Host::Get().Has(2, L"DuzERA2_GUI::GetVal4LangKey can't find dictionary for language [en_US]"));
    ASSERT_EQ(0, Load(t, kValid));
    try {
        // Once a dictionary exists, an unknown key also throws 101, with a message naming both
        // language and key.
        t.GetVal4LangKey("Missing");
        FAIL();
    } catch (const DuzERA2Exception& e) {
        EXPECT_EQ(101, e.GetErrorNumber());
        EXPECT_EQ(L"DuzERA2_GUI::GetVal4LangKey can't find value for language [en_US] and key [Missing]",
                  e.GetMessage());
    }
}

TEST_F(TranslatorTest, LoadFileMissing)
{
    Translator t;
    // A file that cannot be opened gives false rather than an exception, and the path is quoted in
    // the error line.
    EXPECT_FALSE(t.LoadFile("/nonexistent/GUI_texts.json"));
    EXPECT_TRUE(Host::Get().Has(2, L"Can not open file '/nonexistent/GUI_texts.json' with translations!"));
}

TEST_F(TranslatorTest, PlaceholderIsReplacedAsText)
{
    // Only the first "%s" is replaced, and the replacement goes in literally: its backslashes and
    // "%n%d" are not read as conversions. A lone "%" and a second "%s" are left alone.
    EXPECT_EQ(L"Export key \\\\.\\R\\%n%d?", ReplacePlaceholder(L"Export key %s?", L"\\\\.\\R\\%n%d"));
    EXPECT_EQ(L"100% of a %d", ReplacePlaceholder(L"100% of %s %d", L"a"));
    EXPECT_EQ(L"no placeholder", ReplacePlaceholder(L"no placeholder", L"x"));
    EXPECT_EQ(L"x and %s", ReplacePlaceholder(L"%s and %s", L"x"));
}

// The file shipped beside the program: every key the dialogs ask for, in
// all three languages.
TEST_F(TranslatorTest, ShippedTextsFileHasEveryKeyInThreeLanguages)
{
    // The source-tree copy and the copy installed beside the module get the same checks, so both
    // must stay in step.
    for (const std::string& path : {std::string(JEX_TEST_SOURCE_DIR) + "/GUI/GUI_texts.json",
                                    DuzERA2Lib::GetModuleDirectory() + "GUI_texts.json"}) {
        Translator t;
        ASSERT_TRUE(t.LoadFile(path)) << path;
        const char* keys[] = {"SignConfirmMsgBoxMsg",  "SignConfirmMsgBoxCaption",
                              "PrivKeyExportMsg",      "PrivKeyExportCaption",
                              "ChooseCardCaption",     "ChooseCardList",
                              "ChooseCardReaderName",  "ChooseCardName",
                              "ChooseCardProvider",    "BtnCancel",
                              "DeleteContainerCaption"};
        for (int lang = 0; lang < 3; ++lang) {
            ASSERT_TRUE(t.SetLanguageIndex(lang));
            for (const char* key : keys)
                EXPECT_FALSE(t.GetVal4LangKeyW(key).empty()) << key << " " << t.GetCurrentLanguage();
            // One "%s" and no other conversion in the export question.
            const std::wstring msg = t.GetVal4LangKeyW("PrivKeyExportMsg");
            EXPECT_NE(std::wstring::npos, msg.find(L"%s"));
            // Equal first and last positions mean a single '%', which the check above showed
            // belongs to "%s".
            EXPECT_EQ(msg.find(L'%'), msg.rfind(L'%'));
        }
        EXPECT_EQ(3u, t.GetDictionary().size());
    }
}

TEST(TranslatorPlainTest, SupportedListAccessIsChecked)
{
    Translator t;
    // Before anything is loaded, the default is en_US, the profile is 0 and three languages are
    // supported.
    EXPECT_EQ("en_US", t.GetDefaultLanguage());
    EXPECT_EQ(0, t.GetProfileNumber());
    EXPECT_EQ(3u, t.GetSupportedLanguages().size());
}

}  // namespace
