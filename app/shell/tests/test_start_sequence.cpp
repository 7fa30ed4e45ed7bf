// The start sequence's decisions: tokenizer, masking, help map, status
// text, key-error messages, start page, renewal file and configuration folder.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <random>

#include "app/shell/Messages.h"
#include "app/shell/StartSequence.h"
#include "app/shell/TConfig.h"

namespace fs = std::filesystem;

namespace {

using Tokens = std::vector<std::wstring>;

// A uniquely named folder under the system temp directory, removed with its contents on
// destruction.
struct TempDir {
    fs::path path;
    TempDir()
    {
        std::random_device rd;
        // Two random_device values make a clash with another run's folder unlikely.
        path = fs::temp_directory_path() / ("jex_start_" + std::to_string(rd()) + std::to_string(rd()));
        fs::create_directories(path);
    }
    ~TempDir()
    {
        // The error_code overload keeps the destructor from throwing if removal fails.
        std::error_code ec;
        fs::remove_all(path, ec);
    }
    void Touch(const fs::path& rel) const
    {
        // Missing parent folders are created first, so nested relative paths work. The file gets a
        // small XML body.
        fs::create_directories((path / rel).parent_path());
        std::ofstream(path / rel) << "<jexulvent/>";
    }
};

}  // namespace

TEST(CommandLineTokenizer, SplitsAtBlanksOutsideQuotes)
{
    struct Case {
        const wchar_t* line;
        Tokens tokens;
    };
    // Blanks split tokens only outside quotes. Quotes are removed but do not end a token, so x="a
    // b"=c stays one token. Runs of spaces act as one, a tab is no separator, and an unclosed
    // quote runs to the end. An empty quoted pair yields no token, and % is copied unchanged.
    const Case cases[] = {
        {L"a=1 \"b=x y\" c", {L"a=1", L"b=x y", L"c"}},
        {L"x=\"a b\"=c", {L"x=a b=c"}},
        {L"   ", {}},
        {L"", {}},
        {L"a  b   c", {L"a", L"b", L"c"}},
        {L"a\tb c", {L"a\tb", L"c"}},
        {L"a \"b c d", {L"a", L"b c d"}},
        {L"\"\" a", {L"a"}},
        {L"p=\"100%s\"", {L"p=100%s"}},
    };
    for (const Case& c : cases)
        EXPECT_EQ(TokenizeCommandLine(c.line), c.tokens) << "line: " << testing::PrintToString(std::wstring(c.line));
}

TEST(CommandLineTokenizer, ProgramArgumentsStayOneTokenEach)
{
    // What a shell hands over for: a=1 "b=x y" c "" x="a b"=c
    const Tokens args = {L"a=1", L"b=x y", L"c", L"", L"x=a b=c"};
    // The empty argument is lost in the round trip, as "" is when typed on a line.
    EXPECT_EQ(TokenizeCommandLine(ArgumentsToCommandLine(args)), (Tokens{L"a=1", L"b=x y", L"c", L"x=a b=c"}));
    // Quote characters kept by the shell (escaped) are dropped, as the
    // tokenizer drops them.
    EXPECT_EQ(TokenizeCommandLine(ArgumentsToCommandLine({L"x=\"a b\"=c"})), (Tokens{L"x=a b=c"}));
    // No arguments give no tokens.
    EXPECT_TRUE(TokenizeCommandLine(ArgumentsToCommandLine({})).empty());
}

TEST(CommandLineTokenizer, ParametersSplitAtTheFirstEquals)
{
    // Only the first '=' splits, so "x=a b=c" gives name "x" and value "a b=c". Without '=' the
    // value is empty, and a leading '=' gives an empty name.
    const auto params = SplitParameters({L"a=1", L"b=x y", L"c", L"x=a b=c", L"=v"});
    ASSERT_EQ(params.size(), 5u);
    EXPECT_EQ(params[0], (std::pair<std::wstring, std::wstring>{L"a", L"1"}));
    EXPECT_EQ(params[1], (std::pair<std::wstring, std::wstring>{L"b", L"x y"}));
    EXPECT_EQ(params[2], (std::pair<std::wstring, std::wstring>{L"c", L""}));
    EXPECT_EQ(params[3], (std::pair<std::wstring, std::wstring>{L"x", L"a b=c"}));
    EXPECT_EQ(params[4], (std::pair<std::wstring, std::wstring>{L"", L"v"}));
}

TEST(CommandLineMasking, SecretAndPersonalValuesAreMasked)
{
    for (const wchar_t* name :
         {L"passwd", L"z_rdc", L"z_cn", L"z_su", L"z_em", L"z_ulice", L"mandator_sn_value", L"mandatary_idc_sp"})
        EXPECT_TRUE(IsMaskedParameter(name)) << testing::PrintToString(std::wstring(name));
    // Matching is case-sensitive: "PASSWD" is not masked while "passwd" is.
    for (const wchar_t* name : {L"qual", L"csp", L"certtype", L"headercaption", L"PASSWD", L"profile"})
        EXPECT_FALSE(IsMaskedParameter(name)) << testing::PrintToString(std::wstring(name));

    // The whole value, quotes included, becomes "***". A masked name without '=' is left as it is.
    EXPECT_EQ(MaskArgumentForLog(L"passwd=tajne heslo"), L"passwd=***");
    EXPECT_EQ(MaskArgumentForLog(L"z_rdc=\"7001011234\""), L"z_rdc=***");
    EXPECT_EQ(MaskArgumentForLog(L"qual=1"), L"qual=1");
    EXPECT_EQ(MaskArgumentForLog(L"passwd"), L"passwd");
}

TEST(HelpMap, KeysAndSubstitutions)
{
    HelpMap map;
    InitHelpMap(map);
    // The map holds 58 keys.
    EXPECT_EQ(map.size(), 58u);

    struct Case {
        const wchar_t* key;
        HelpRequestState state;
        int id;
    };
    // Lookups are case-sensitive, and an unknown key gives 4039. Some keys depend on the state:
    // COMPANY_NAME gives 4041 when the first field is 0 and 4011 when it is 5, and REQ_CN gives
    // 4042 for flags 0x401 but 4015 for 0x1.
    const Case cases[] = {
        {L"NAME", {}, 4000},
        {L"/home.htm", {}, 4050},
        {L"/selprofilqd.htm", {}, 4052},
        {L"/HOME.htm", {}, 4039},  // keys compare with case
        {L"no such key", {}, 4039},
        {L"COMPANY_NAME", {0, 0x1, false}, 4041},
        {L"COMPANY_NAME", {5, 0x1, false}, 4011},
        {L"REQ_CN", {1, 0x401, false}, 4042},
        {L"REQ_CN", {1, 0x10000401, false}, 4042},  // the renewal bit is masked off
        {L"REQ_CN", {1, 0x1, false}, 4015},
        {L"REQ_C", {5, 0x2, true}, 4046},
        {L"REQ_C", {1, 0x2, false}, 4020},
        {L"REQ_C_LEGAL", {}, 4046},
        {L"/selprofilssl.htm", {}, 4061},
    };
    for (const Case& c : cases)
        EXPECT_EQ(ResolveHelpContext(map, c.key, c.state), c.id) << testing::PrintToString(std::wstring(c.key));
}

TEST(HelpMap, BookIsLookedForInTheHelpFolderThenBesideTheProgram)
{
    TempDir dir;
    const std::wstring helpDir = dir.path.wstring() + L"/";
    // Without the book in the help folder, the program folder is used. The name is "jexulvent_"
    // plus the language plus the extension, joined to the program folder with '/'.
    EXPECT_EQ(HelpBookPath(helpDir, L"cz", L"/opt/jex", L".hhp"), L"/opt/jex/jexulvent_cz.hhp");
    dir.Touch("jexulvent_cz.hhp");
    // Once the file exists in the help folder it wins. The help folder is used as given, with its
    // own trailing '/'.
    EXPECT_EQ(HelpBookPath(helpDir, L"cz", L"/opt/jex", L".hhp"), helpDir + L"jexulvent_cz.hhp");
    // Only the cz book exists, so sk still falls back.
    EXPECT_EQ(HelpBookPath(helpDir, L"sk", L"/opt/jex", L".hhp"), L"/opt/jex/jexulvent_sk.hhp");
    // An empty help folder goes straight to the program folder.
    EXPECT_EQ(HelpBookPath(L"", L"cz", L"/opt/jex", L".hhp"), L"/opt/jex/jexulvent_cz.hhp");
}

TEST(StatusText, FirstRuleThatAppliesWins)
{
    const TConfig config;
    StatusRequestState s;
    // A default configuration and state give no status text.
    EXPECT_EQ(BuildStatusText(config, s), L"");

    s.flags = 0x1;
    s.headerCaption = L"Moje hlavička";
    // A header caption, when set, is used as the text.
    EXPECT_EQ(BuildStatusText(config, s), L"Moje hlavička");

    s.headerCaption.clear();
    s.flags = 0x10000001;
    // Bit 0x10000000, with the caption cleared, gives the renewal title.
    EXPECT_EQ(BuildStatusText(config, s), L"Certificate renewal request");

    s.flags = 0x2;
    s.profile = 10;
    // Flag 0x2 with profile 10 gives no text.
    EXPECT_EQ(BuildStatusText(config, s), L"");

    s.flags = 0x1;
    s.profile = 1;
    // The type's title, the profile's text and the " - standard" or " - comfort" suffix are
    // joined.
    EXPECT_EQ(BuildStatusText(config, s), L"Request for a qualified certificate for an individual - standard");
    s.comfort = true;
    EXPECT_EQ(BuildStatusText(config, s), L"Request for a qualified certificate for an individual - comfort");

    // A profile without a catalogue row adds no text.
    s.profile = 77;
    s.comfort = false;
    EXPECT_EQ(BuildStatusText(config, s), L"Request for a qualified certificate - standard");

    // A type without a catalogue row: empty title.
    s.flags = 0x0FFFFFF0;
    // The suffix is still appended to the empty title, so the text starts with a blank.
    EXPECT_EQ(BuildStatusText(config, s), L" - standard");
}

TEST(KeyErrorMessage, TableByProvider)
{
    struct Case {
        std::uint32_t error;
        const wchar_t* provider;
        int id;
    };
    // The same code maps differently per provider: 0x80090020 gives 4022 for the first provider,
    // 4021 for the second and 4026 with no provider. A code without a row returns the third
    // argument, 9999 here. 0x8009000F does so for the first provider but gives 4019 for the second
    // and third names.
    const Case cases[] = {
        {0x80090016, L"Velbrin CSP", 4019},
        {87, L"Velbrin CSP v2", 4045},
        {0x80090020, L"Velbrin CSP", 4022},
        {0x80090023, L"Velbrin CSP", 4021},
        {0x8009002E, L"Velbrin CSP", 4020},
        {0x800A01B6, L"Velbrin CSP", 4024},
        {0x8010006E, L"Velbrin CSP", 4023},
        {0x8009000F, L"Velbrin CSP", 9999},
        {0x8009000F, L"Jex Pellox CSP v1.0", 4019},
        {0x80090016, L"Jex Pellox CSP v1.0", 4019},
        {0x80090020, L"Jex Pellox CSP v1.0", 4021},
        {0x80090023, L"Jex Pellox CSP v1.0", 4021},
        {0x8009002E, L"Jex Pellox CSP v1.0", 4020},
        {0x80100027, L"Jex Pellox CSP v1.0", 4023},
        {0x8010006E, L"Jex Pellox CSP v1.0", 4023},
        {87, L"Jex Pellox CSP v1.0", 9999},
        {0x8009000F, L"Microsoft Enhanced RSA and AES Cryptographic Provider", 4019},
        {0x80090016, L"", 4019},
        {0x80090020, L"", 4026},
        {0x80090023, L"", 4021},
        {0x8009002E, L"", 4020},
        {0x8010006E, L"", 4023},
        {0x80100027, L"", 9999},
        {0, L"", 9999},
    };
    for (const Case& c : cases)
        EXPECT_EQ(KeyErrorMessageId(c.error, c.provider, 9999), c.id)
            << std::hex << c.error << " " << testing::PrintToString(std::wstring(c.provider));
}

namespace {

using Action = StartPageDecision::Action;

// Inputs for a request type with a fixed status text, so error pages can be checked to carry it as
// their argument.
StartPageInputs Typed(std::uint32_t flags)
{
    StartPageInputs in;
    in.flags = flags;
    in.statusText = L"STATUS";
    return in;
}

}  // namespace

TEST(StartPage, HomeProfileAndDataPages)
{
    // Flags 0 lead to the home page.
    EXPECT_EQ(DecideStartPage(Typed(0)).action, Action::ShowPage);
    EXPECT_EQ(DecideStartPage(Typed(0)).page, L"home.htm");

    struct Case {
        std::uint32_t flags;
        const wchar_t* profilePage;
    };
    // Each flag set picks a profile page. 0x81 and 0x100002 both lead to selprofilqd.htm.
    const Case cases[] = {
        {0x81, L"selprofilqd.htm"},     {0x100002, L"selprofilqd.htm"}, {0x2, L"selprofilsc.htm"},
        {0x20000, L"selprofilssl.htm"}, {0x1, L"selprofilqc.htm"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.flags);
        StartPageInputs in = Typed(c.flags);
        // Without "skipprofile" the profile page follows.
        StartPageDecision d = DecideStartPage(in);
        EXPECT_EQ(d.action, Action::ShowPage);
        EXPECT_EQ(d.page, c.profilePage);
        // With it but no profile parameter: still the profile page.
        in.skipProfile = true;
        EXPECT_EQ(DecideStartPage(in).page, c.profilePage);
        // With a profile that allows the type: the data page directly.
        in.hasProfileParameter = true;
        in.typeAllowedByProfile = true;
        EXPECT_EQ(DecideStartPage(in).action, Action::DataPage);
        // With one that does not: "Unsupported profile." on the error page.
        in.typeAllowedByProfile = false;
        d = DecideStartPage(in);
        EXPECT_EQ(d.action, Action::ErrorPage);
        EXPECT_EQ(d.messageId, 4057);
        EXPECT_EQ(d.argument, L"STATUS");
    }

    // A mandate type skips the profile page and goes to the data page directly.
    StartPageInputs mandate = Typed(0x200);
    mandate.isMandateType = true;
    EXPECT_EQ(DecideStartPage(mandate).action, Action::DataPage);

    // An unknown type such as 0x400 gives message 4041 with the status text.
    const StartPageDecision unknown = DecideStartPage(Typed(0x400));
    EXPECT_EQ(unknown.action, Action::ErrorPage);
    EXPECT_EQ(unknown.messageId, 4041);
    EXPECT_EQ(unknown.argument, L"STATUS");

    StartPageInputs disabled = Typed(0x1);
    disabled.typeEnabled = false;
    // A disabled type gives message 4032 on the error page.
    EXPECT_EQ(DecideStartPage(disabled).messageId, 4032);
    EXPECT_EQ(DecideStartPage(disabled).action, Action::ErrorPage);

    StartPageInputs noView = Typed(0x1);
    noView.hasView = false;
    // Without a view, nothing is shown at all.
    EXPECT_EQ(DecideStartPage(noView).action, Action::None);
}

TEST(StartPage, ProviderPreCheck)
{
    StartPageInputs in = Typed(0x1);
    in.providerName = L"Some CSP";
    in.providerInstalled = false;
    // A named provider that is not installed closes with message 4027 naming it.
    StartPageDecision d = DecideStartPage(in);
    EXPECT_EQ(d.action, Action::MessageClose);
    EXPECT_EQ(d.messageId, 4027);
    EXPECT_EQ(d.argument, L"Some CSP");

    in.providerInstalled = true;
    in.providerListed = false;
    // Installed but not listed gives 4028 instead.
    EXPECT_EQ(DecideStartPage(in).messageId, 4028);

    // Listed: the start page follows as without a provider.
    in.providerListed = true;
    EXPECT_EQ(DecideStartPage(in).page, L"selprofilqc.htm");

    // Profile 10 (operator): the operator provider goes straight to the data
    // page, whatever the type; another gives 4029.
    StartPageInputs oper = Typed(0);
    oper.profile = 10;
    oper.providerName = L"Op CSP";
    oper.providerOperConfigured = true;
    EXPECT_EQ(DecideStartPage(oper).action, Action::DataPage);
    oper.providerOperConfigured = false;
    d = DecideStartPage(oper);
    EXPECT_EQ(d.action, Action::MessageClose);
    EXPECT_EQ(d.messageId, 4029);
    EXPECT_EQ(d.argument, L"Op CSP");
}

TEST(StartPage, Renewal)
{
    // The renewal type 0x10000002 opens the data page when neither a certificate file nor the
    // renewal list is ready.
    StartPageInputs in = Typed(0x10000002);
    EXPECT_EQ(DecideStartPage(in).action, Action::DataPage);
    in.renewCertFile = L"/tmp/cert.der";
    // A certificate file given for renewal makes the decision RenewFile.
    EXPECT_EQ(DecideStartPage(in).action, Action::RenewFile);
    in.renewCertFile.clear();
    in.renewalListReady = true;
    // With the list ready instead, the certificate selection page for renewal is shown.
    EXPECT_EQ(DecideStartPage(in).page, L"selcert_renew.htm");
}

TEST(RenewalFile, DerIsEncodedFromItsRawBytes)
{
    // Bytes a code page would not carry through: NUL and the cp1250 holes.
    const std::vector<unsigned char> der = {0x30, 0x82, 0x00, 0x81, 0x98, 0xFF};
    std::wstring text;
    ASSERT_TRUE(RenewalCertificateText(der, text));
    // Six bytes are 48 bits, exactly eight Base64 characters with no padding, followed by a
    // newline.
    EXPECT_EQ(text, L"MIIAgZj/\n");

    const std::string pem = "-----BEGIN CERTIFICATE-----\nMIIB\n-----END CERTIFICATE-----\n";
    ASSERT_TRUE(RenewalCertificateText(std::vector<unsigned char>(pem.begin(), pem.end()), text));
    // Text that is already PEM is returned as it is.
    EXPECT_EQ(text, L"-----BEGIN CERTIFICATE-----\nMIIB\n-----END CERTIFICATE-----\n");
}

TEST(ConfigDirectory, CurrentFolderWinsThenProgramFolder)
{
    TempDir cur, mod;
    const std::wstring c = cur.path.wstring(), m = mod.path.wstring();
    // Nowhere: the current folder.
    EXPECT_EQ(FindConfigDirectoryIn(L"jexulvent.xml", c, m), c + L"/");
    // Beside the program only.
    mod.Touch("jexulvent.xml");
    // Each result ends with '/'. With the file only beside the program, the program folder is
    // chosen.
    EXPECT_EQ(FindConfigDirectoryIn(L"jexulvent.xml", c, m), m + L"/");
    // In both: the current folder.
    cur.Touch("jexulvent.xml");
    // When both folders hold the file the current one wins, and with an empty current folder the
    // program's is used.
    EXPECT_EQ(FindConfigDirectoryIn(L"jexulvent.xml", c, m), c + L"/");
    // No current folder: the program's.
    EXPECT_EQ(FindConfigDirectoryIn(L"jexulvent.xml", L"", m), m + L"/");
}

TEST(Locale, ConfiguredLanguageMapsToUtf8Locale)
{
    EXPECT_EQ(LocaleNameFor("czech"), "cs_CZ.UTF-8");
    // A capitalized language name maps as well, and a value already shaped like a locale passes
    // through unchanged.
    EXPECT_EQ(LocaleNameFor("Slovak"), "sk_SK.UTF-8");
    EXPECT_EQ(LocaleNameFor("de_DE.UTF-8"), "de_DE.UTF-8");
    // Unknown and empty names fall back to C.UTF-8.
    EXPECT_EQ(LocaleNameFor("klingon"), "C.UTF-8");
    EXPECT_EQ(LocaleNameFor(""), "C.UTF-8");
}
