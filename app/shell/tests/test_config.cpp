/*
 * Tests TConfig: its built-in catalogues of profiles, CSPs, request types and data fields, its
 * parameter store, and the loading of the XML configuration file. The ConfigTest fixture gives
 * each test its own folder and writes the file with owner-only permissions. It points m_configPath
 * at that file and collects every log line through SetConfigLogWriter, so tests can check both the
 * values and the messages. Loader tests check LoadXml's result, 1 when a file was read and 0 when
 * none was used, then read the public members directly. The last tests check that type, owner and
 * permissions are judged on the file actually read, even while another thread swaps it.
 */
#include "app/shell/TConfig.h"
#include "app/shell/TXml.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <thread>

namespace {

namespace fs = std::filesystem;

class ConfigTest : public testing::Test {
protected:
    void SetUp() override
    {
        // The folder name joins the process id and the test name, so parallel runs and separate
        // tests never share a file.
        m_dir = fs::temp_directory_path() / ("jex_cfg_" + std::to_string(::getpid()) + "_" +
                                             testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::create_directories(m_dir);
        // The writer captures this, which is why TearDown removes it before the fixture goes away.
        SetConfigLogWriter([this](const std::wstring& line) { m_log.push_back(line); });
    }
    void TearDown() override
    {
        SetConfigLogWriter(nullptr);
        fs::remove_all(m_dir);
    }
    // Writes the body inside the root element and points the config at it.
    std::wstring WriteConfig(const std::string& body, bool wholeDocument = false)
    {
        const fs::path path = m_dir / "jexulvent.xml";
        std::ofstream(path, std::ios::binary | std::ios::trunc)
            << (wholeDocument
                    ? body
                    : "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<jexulvent>\n" + body + "\n</jexulvent>\n");
        // Only the owner may read and write, because LoadXml refuses a file that the group or
        // others can write.
        fs::permissions(path, fs::perms::owner_read | fs::perms::owner_write);
        m_config.m_configPath = path.wstring();
        return path.wstring();
    }
    int Load(const std::string& body)
    {
        WriteConfig(body);
        return m_config.LoadXml();
    }
    CspConfigEntry Csp(const std::wstring& name)
    {
        // The -1 values mark a failed lookup, which the EXPECT_TRUE also reports.
        CspConfigEntry entry{-1, -1, -1};
        EXPECT_TRUE(m_config.m_cspManager.GetCspEntry(name, entry)) << name;
        return entry;
    }
    const ProfileInfo& Profile(int id)
    {
        for (const ProfileInfo& profile : m_config.m_profiles) {
            if (profile.id == id)
                return profile;
        }
        // Throwing makes a missing profile fail the test instead of returning a dangling
        // reference.
        throw std::runtime_error("no profile");
    }
    // The rules read from the file, after the eight built-in ones.
    std::vector<DataFieldRule> FileFields() const
    {
        // The first eight entries are the built-in rules that BuiltInCatalogues checks.
        return {m_config.m_dataFields.begin() + 8, m_config.m_dataFields.end()};
    }

    fs::path m_dir;
    std::vector<std::wstring> m_log;
    TConfig m_config;
};

// This is the baseline a fresh TConfig holds: 9 CSP entries, 8 data-field rules and no forms,
// tables, mandates or content switches. Tests that must leave the configuration unchanged compare
// against it.
void ExpectBuiltIn(const TConfig& c)
{
    EXPECT_EQ(c.m_signRenewal, 0);
    EXPECT_EQ(c.m_qcSha1, 0);
    EXPECT_EQ(c.m_opSha1, 0);
    EXPECT_TRUE(c.m_renewSk);
    EXPECT_EQ(c.m_zav, 0);
    EXPECT_EQ(c.m_saveRequest, 1);
    EXPECT_EQ(c.m_language, L"cz");
    EXPECT_EQ(c.m_locale, "czech");
    EXPECT_EQ(c.m_extPersInfoTypes, L"");
    EXPECT_EQ(c.m_certTypes, L"SC,SS,QC,QS,QD,SSL,QES,SES");
    EXPECT_EQ(c.GetRaUrlStandard(), L"s.dummy");
    EXPECT_EQ(c.GetRaUrlQualified(), L"q.dummy");
    EXPECT_EQ(c.m_dataFields.size(), 8u);
    EXPECT_TRUE(c.m_formRules.empty());
    EXPECT_TRUE(c.m_tableRules.empty());
    EXPECT_TRUE(c.m_mandates.empty());
    EXPECT_TRUE(c.m_contentQmc.empty() && c.m_contentSc.empty() && c.m_contentQc.empty());
    EXPECT_EQ(c.m_cspManager.Entries().size(), 9u);
    EXPECT_EQ(c.m_project, L"");
    EXPECT_EQ(c.m_distribution, L"");
}

TEST_F(ConfigTest, BuiltInCatalogues)
{
    ExpectBuiltIn(m_config);
    // There are 24 built-in request types.
    EXPECT_EQ(m_config.m_requestTypes.size(), 24u);

    // Expected profiles in catalogue order, as id, key, text id and enabled flag. Ids 4, 6, 20, 21
    // and 30 start disabled.
    const std::tuple<int, const wchar_t*, int, int> profiles[] = {
        {1, L"f", 33037, 1},  {2, L"d", 33040, 1},  {3, L"z", 33038, 1},   {5, L"p", 33039, 1},
        {0, L"fo", 33045, 1}, {4, L"p", 33039, 0},  {6, L"zp", 33044, 0},  {10, L"o", 33042, 1},
        {11, L"s", 33043, 1}, {20, L"i", 33041, 0}, {21, L"tb", 33098, 0}, {30, L"f", 33142, 0}};
    ASSERT_EQ(m_config.m_profiles.size(), std::size(profiles));
    for (size_t i = 0; i < std::size(profiles); ++i) {
        const auto& [id, key, textId, enabled] = profiles[i];
        const ProfileInfo& p = m_config.m_profiles[i];
        EXPECT_EQ(p.id, id);
        EXPECT_EQ(p.key, key);
        EXPECT_EQ(p.textId, textId);
        EXPECT_EQ(p.enabled, enabled);
        EXPECT_EQ(p.disabledTypes, L"");
    }

    const std::pair<const wchar_t*, int> csps[] = {
        {L"Velbrin CSP", 0x1C},
        {L"SorvatCSP", 0x15E},
        {L"Microsoft Base Smart Card Crypto Provider", 0x19F},
        {L"Jex Pellox CSP v1.0", 0x4},
        {L"Oper CSP GPK4000", 0x2},
        {L"Microsoft Enhanced RSA and AES Cryptographic Provider", 0x183},
        {L"Microsoft Enhanced RSA and AES Cryptographic Provider (Prototype)", 0x183},
        {L"Microsoft Enhanced Cryptographic Provider v1.0", 0x183},
        {L"Microsoft Strong Cryptographic Provider", 0x183}};
    // Every built-in CSP starts enabled with proof 0. Each flag value is compared as listed.
    for (const auto& [name, flags] : csps) {
        const CspConfigEntry e = Csp(name);
        EXPECT_EQ(e.flags, flags) << name;
        EXPECT_EQ(e.enabled, 1);
        EXPECT_EQ(e.proof, 0);
    }
    const std::vector<std::wstring> known = {L"SorvatCSP",
                                             L"Microsoft Base Smart Card Crypto Provider",
                                             L"Velbrin CSP",
                                             L"Jex Pellox CSP v1.0",
                                             L"Oper CSP GPK4000",
                                             L"Microsoft Enhanced Cryptographic Provider v1.0",
                                             L"Microsoft Strong Cryptographic Provider",
                                             L"Microsoft Enhanced RSA and AES Cryptographic Provider (Prototype)",
                                             L"Microsoft Enhanced RSA and AES Cryptographic Provider"};
    // KnownCspNames holds the same nine names as the catalogue but in its own order, and the
    // comparison checks that order.
    EXPECT_EQ(KnownCspNames, known);

    const std::vector<std::wstring> oids = {L"1.2.840.113549.1.1.11", L"1.2.840.113549.1.1.13"};
    EXPECT_EQ(m_config.m_signatureOids, oids);
    EXPECT_EQ(m_config.m_sha2SignatureOids, oids);
    // Only OIDs in the built-in list pass, so the one ending in .5 is refused.
    EXPECT_TRUE(m_config.IsSignatureOidAllowed(L"1.2.840.113549.1.1.13"));
    EXPECT_FALSE(m_config.IsSignatureOidAllowed(L"1.2.840.113549.1.1.5"));
    EXPECT_EQ(TConfig::GetDefaultSignatureOid(), L"1.2.840.113549.1.1.11");
    EXPECT_EQ(TConfig::GetDefaultSignatureOidW(), L"1.2.840.113549.1.1.11");
    // ToOiwSha1RsaOid maps this one OID to another and returns the allowed default unchanged.
    EXPECT_EQ(ToOiwSha1RsaOid(L"1.2.840.113549.1.1.5"), L"1.3.14.3.2.29");
    EXPECT_EQ(ToOiwSha1RsaOid(L"1.2.840.113549.1.1.11"), L"1.2.840.113549.1.1.11");
    EXPECT_EQ(std::wstring(StoreNameMy), L"MY");

    const wchar_t* fields[] = {L"RA_EMAIL", L"RA_STREET",   L"RA_HOUSE_NUM", L"RA_CITY",
                               L"RA_PSC",   L"RA_LOCALITY", L"RA_L",         L"RA_ST"};
    // All eight built-in rules share profile 10, cert type 0 and mandatory 1. The five remaining
    // numeric attributes must sum to 0, which for non-negative values means each is 0.
    for (size_t i = 0; i < 8; ++i) {
        const DataFieldRule& r = m_config.m_dataFields[i];
        EXPECT_EQ(r.fieldName, fields[i]);
        EXPECT_EQ(r.profile, 10);
        EXPECT_EQ(r.certType, 0);
        EXPECT_EQ(r.mandatory, 1);
        EXPECT_EQ(r.disabled + r.hidden + r.expert + r.signDev + r.maxLength, 0);
    }
}

TEST_F(ConfigTest, OfferedRequestTypesWithoutAFile)
{
    // With the built-in certificate-type list, the first eight flag values are offered and the
    // last five are not.
    const std::pair<std::uint32_t, bool> cases[] = {
        {0x2, true},         {0x6, true},    {0x1, true},     {0x81, true},
        {0x20000, true},     {0x800, true},  {0x1000, true},  {0x202, true},  // named SC
        {0x41, false},                                                        // QSS
        {0x10000001, false}, {0x201, false}, {0x2002, false}, {0x12, false}};
    for (const auto& [flags, enabled] : cases)
        EXPECT_EQ(m_config.IsRequestTypeEnabled(flags), enabled) << std::hex << flags;
    EXPECT_TRUE(m_config.IsAnyRequestTypeEnabled());
}

TEST_F(ConfigTest, TypeInList)
{
    // Matching uses exact comma-separated names. "QC, SC" misses SC because of the blank, and "sc"
    // misses by case. An empty list matches nothing, a trailing comma does no harm, and 0x10000001
    // goes by "RQC", not "QC".
    const std::tuple<std::uint32_t, const wchar_t*, bool> cases[] = {{0x1, L"QC", true},
                                                                     {0x10000001, L"QC", false},
                                                                     {0x10000001, L"RQC", true},
                                                                     {0x2, L"QC, SC", false},
                                                                     {0x2, L"QC,SC", true},
                                                                     {0x2, L"", false},
                                                                     {0x2002, L"??", true},
                                                                     {0x2, L"sc", false},
                                                                     {0x10000002, L"SC,RSC,", true},
                                                                     {0x100001, L"QU-EID-CZ", true}};
    for (const auto& [flags, list, in] : cases)
        EXPECT_EQ(m_config.IsTypeInList(flags, list), in) << std::hex << flags << " " << list;
}

TEST_F(ConfigTest, ProfileLookups)
{
    int id = 77;
    // On success the id is returned and also written through the pointer.
    EXPECT_EQ(m_config.FindProfileId(L"f", &id), 1);
    EXPECT_EQ(id, 1);
    EXPECT_EQ(m_config.FindProfileId(L"p"), 5);
    // On failure -1 is returned, and the pointer's target keeps the earlier 1.
    EXPECT_EQ(m_config.FindProfileId(L"x", &id), -1);
    EXPECT_EQ(id, 1);
    // An unknown id gives 0 as value, an empty name, false from GetProfile and false from
    // SetProfileEnabled.
    EXPECT_EQ(m_config.GetProfileValue(7), 0);
    EXPECT_EQ(m_config.GetProfileName(7), L"");
    EXPECT_EQ(m_config.GetProfileName(0), L"fo");
    EXPECT_EQ(m_config.GetProfileValue(30), 33142);
    ProfileInfo p;
    EXPECT_FALSE(m_config.GetProfile(7, p));
    ASSERT_TRUE(m_config.GetProfile(11, p));
    EXPECT_EQ(p.key, L"s");
    EXPECT_FALSE(m_config.SetProfileEnabled(7, 1));

    // m_profiles[0] is profile 1 in catalogue order. Its disabled list names SC and RQC but not
    // QC.
    m_config.m_profiles[0].disabledTypes = L"SC,RQC";  // profile 1
    EXPECT_TRUE(m_config.IsTypeAllowedByProfile(0x1, 1));
    EXPECT_FALSE(m_config.IsTypeAllowedByProfile(0x10000001, 1));
    EXPECT_FALSE(m_config.IsTypeAllowedByProfile(0x2, 1));
    EXPECT_FALSE(m_config.IsTypeAllowedByProfile(0x1, 4));  // disabled
    EXPECT_FALSE(m_config.IsTypeAllowedByProfile(0x1, 7));  // unknown
    // IsTypeAllowedByVarnekProfiles stays false until profile 21, disabled in the catalogue, is
    // enabled.
    EXPECT_FALSE(m_config.IsTypeAllowedByVarnekProfiles(0x1));
    ASSERT_TRUE(m_config.SetProfileEnabled(21, 1));
    EXPECT_TRUE(m_config.IsTypeAllowedByVarnekProfiles(0x1));

    // GetExcludedProfiles appends without clearing, so the default element at index 0 stays and
    // the ids are read from index 1.
    std::vector<ProfileInfo> excluded(1);  // not emptied first
    // 6 is the vector's new size: the old element plus five profiles. Those are profile 1, whose
    // list names SC, and the disabled 4, 6, 20 and 30. Profile 21 is enabled by now.
    EXPECT_EQ(m_config.GetExcludedProfiles(0x2, excluded), 6);
    std::vector<int> ids;
    for (size_t i = 1; i < excluded.size(); ++i)
        ids.push_back(excluded[i].id);
    EXPECT_EQ(ids, (std::vector<int>{1, 4, 6, 20, 30}));
}

TEST_F(ConfigTest, ParametersAndOverrides)
{
    int value = 5;
    // A missing parameter returns false and leaves value at 5.
    EXPECT_FALSE(m_config.GetParamInt(L"n", value));
    EXPECT_EQ(value, 5);
    m_config.SetParam(L"n", L"");
    EXPECT_TRUE(m_config.GetParamInt(L"n", value));
    EXPECT_EQ(value, 0);  // an empty value reads as 0
    // Leading blanks are skipped and parsing stops at the first non-digit, so " 12ab" reads as 12.
    m_config.SetParam(L"n", L" 12ab");
    EXPECT_TRUE(m_config.GetParamInt(L"n", value));
    EXPECT_EQ(value, 12);
    // Parameter names are case-sensitive.
    EXPECT_FALSE(m_config.HasParam(L"N"));
    EXPECT_FALSE(m_config.SkipProfile());
    // SkipProfile only checks that the parameter exists, so an empty value is enough.
    m_config.SetParam(L"skipprofile", L"");
    EXPECT_TRUE(m_config.SkipProfile());

    EXPECT_FALSE(m_config.IsMandateTypeAll(L"A"));
    // Unlike skipprofile, mandate_type_all needs a non-empty value.
    m_config.SetParam(L"mandate_type_all", L"");
    EXPECT_FALSE(m_config.IsMandateTypeAll(L"A"));
    m_config.SetParam(L"mandate_type_all", L"1");
    EXPECT_TRUE(m_config.IsMandateTypeAll(L"A"));

    m_config.m_mandates = {{L"X", L"x"}};
    m_config.SetParam(L"lang", L"sk");
    m_config.SetParam(L"qc_sha1", L"1");
    // Entries split on '|', and each splits at its first ';'. So B's text is "b;c", and C, which
    // has no ';', is dropped. The parsed entries replace the list, so X is gone.
    m_config.SetParam(L"mandates", L"A;text a|B;b;c|C");
    m_config.ApplyParamOverrides();
    EXPECT_EQ(m_config.m_language, L"sk");
    // qc_sha1 changes only m_qcSha1, and m_opSha1 keeps its default.
    EXPECT_EQ(m_config.m_qcSha1, 1);
    EXPECT_EQ(m_config.m_opSha1, 0);
    ASSERT_EQ(m_config.m_mandates.size(), 2u);
    EXPECT_EQ(m_config.GetMandateText(L"A"), L"text a");
    EXPECT_EQ(m_config.GetMandateText(L"B"), L"b;c");
    EXPECT_EQ(m_config.GetMandateText(L"C"), L"");
}

TEST_F(ConfigTest, MandatesParameter)
{
    // An entry with an empty type, an empty text or no ';' is dropped. An empty entry between two
    // '|' is skipped, and a repeated type is kept twice. In every case the old entry is removed.
    const std::pair<const wchar_t*, size_t> cases[] = {{L";text", 0}, {L"T;", 0},       {L"T", 0},
                                                       {L"", 0},      {L"T;x||U;y", 2}, {L"T;x|T;y", 2}};
    for (const auto& [value, count] : cases) {
        std::vector<MandateEntry> list = {{L"old", L"old"}};
        TConfig::ParseMandatesParam(value, list);
        EXPECT_EQ(list.size(), count) << value;
    }
}

TEST_F(ConfigTest, SanTypesAreReadOnceTheyExist)
{
    // With no san_types parameter, no flag is a SAN type.
    EXPECT_FALSE(m_config.IsSanType(0x1));
    m_config.SetParam(L"san_types", L"SC,QC");
    EXPECT_TRUE(m_config.IsSanType(0x1));
    EXPECT_TRUE(m_config.IsSanType(0x10000001));  // the name without "R"
    EXPECT_FALSE(m_config.IsSanType(0x20000));
    m_config.SetParam(L"san_types", L"SSL");
    EXPECT_FALSE(m_config.IsSanType(0x20000));  // not read again
}

TEST(ConfigRecords, ValidationMessageFallsBackToTheSmallestLanguage)
{
    ValidationRule rule;
    EXPECT_EQ(rule.GetMessage(L"cz"), L"");
    rule.messages = {{L"sk", L"S"}, {L"cz", L"C"}};
    EXPECT_EQ(rule.GetMessage(L"sk"), L"S");
    // "en" has no message, so the message of the smallest language key is used; in map order "cz"
    // comes before "sk".
    EXPECT_EQ(rule.GetMessage(L"en"), L"C");
}

TEST(ConfigRecords, CardNumberPrefixes)
{
    // A number passes only when it starts with one of the listed prefixes, and the bare
    // 8-character prefix is enough. Seven characters, a leading blank or an unlisted prefix fail.
    const std::pair<const wchar_t*, bool> cases[] = {{L"9203050112345678", true},  {L"92030711", true},
                                                     {L"9203071", false},          {L"", false},
                                                     {L"9203990112345678", false}, {L" 9203050112345678", false}};
    for (const auto& [text, ok] : cases)
        EXPECT_EQ(IsSupportedCardNumber(text), ok) << text;
    const std::vector<std::wstring> prefixes = {L"92030501", L"92031501", L"92032501", L"92036501",
                                                L"92030901", L"92030511", L"92030701", L"92031701",
                                                L"92032701", L"92036701", L"92030903", L"92030711"};
    EXPECT_EQ(CardNumberPrefixes, prefixes);
}

// ---- the configuration file ----

TEST_F(ConfigTest, NoFileKeepsBuiltInValues)
{
    m_config.m_configPath = (m_dir / "none.xml").wstring();
    // A missing file and an empty path both return 0 and log nothing.
    EXPECT_EQ(m_config.LoadXml(), 0);
    m_config.m_configPath.clear();
    EXPECT_EQ(m_config.LoadXml(), 0);
    ExpectBuiltIn(m_config);
    EXPECT_TRUE(m_log.empty());
}

TEST_F(ConfigTest, RootOnlyChangesNothing)
{
    // A file holding only the root element loads, returning 1, and changes nothing.
    EXPECT_EQ(Load(""), 1);
    ExpectBuiltIn(m_config);
}

TEST_F(ConfigTest, PathConfigParameterReplacesThePath)
{
    const std::wstring path = WriteConfig("<zav>TRUE</zav>");
    m_config.m_configPath = L"/nonexistent/jexulvent.xml";
    // pathconfig replaces m_configPath before loading, as the check below shows.
    m_config.SetParam(L"pathconfig", path);
    EXPECT_EQ(m_config.LoadXml(), 1);
    EXPECT_EQ(m_config.m_configPath, path);
    EXPECT_EQ(m_config.m_zav, 1);
    m_config.SetParam(L"pathconfig", L"");
    // An empty pathconfig still takes over and the load returns 0, although m_configPath now names
    // the good file.
    EXPECT_EQ(m_config.LoadXml(), 0);
}

TEST_F(ConfigTest, MalformedFileLogsTheLineAndKeepsBuiltIns)
{
    EXPECT_EQ(Load("<zav>TRUE</zav>\n<csplist>\n  <csp name=\"X\">\n</csplist>"), 0);
    ExpectBuiltIn(m_config);
    ASSERT_EQ(m_log.size(), 1u);
    const std::wstring prefix = L"TXml::Load(): parse error TXml::LoadFromFile(): parse error at line 6\n";
    EXPECT_EQ(m_log[0].substr(0, prefix.size()), prefix);
}

TEST_F(ConfigTest, FileWritableOrOwnedByOthersIsNotLoaded)
{
    const std::wstring path = WriteConfig("<zav>TRUE</zav>");
    for (auto extra : {fs::perms::group_write, fs::perms::others_write}) {
        m_log.clear();
        // Each pass adds one write bit, for the group or for others. The file is refused and zav
        // keeps its default 0.
        fs::permissions(path, fs::perms::owner_read | fs::perms::owner_write | extra);
        EXPECT_EQ(m_config.LoadXml(), 0);
        EXPECT_EQ(m_config.m_zav, 0);
        ASSERT_EQ(m_log.size(), 1u);
        EXPECT_EQ(m_log[0], L"TConfig::LoadXml(): configuration file '" + path +
                                L"' not loaded: it can be written by other users; built-in settings are used");
    }
    // Read bits for the group and others are accepted; only write bits cause a refusal.
    fs::permissions(path, fs::perms::owner_read | fs::perms::group_read | fs::perms::others_read);
    EXPECT_EQ(m_config.LoadXml(), 1);  // readable by all is fine
    EXPECT_EQ(m_config.m_zav, 1);
}

TEST_F(ConfigTest, FileOwnedByAnotherUserIsNotLoaded)
{
    // Giving a file to another owner needs root, so otherwise the test is skipped.
    if (::geteuid() != 0)
        GTEST_SKIP() << "changing a file's owner needs root";
    const std::wstring path = WriteConfig("<zav>TRUE</zav>");
    // A gid of -1 leaves the group as it is, so only the owner changes.
    ASSERT_EQ(::chown(fs::path(path).c_str(), 54321, static_cast<gid_t>(-1)), 0);
    EXPECT_EQ(m_config.LoadXml(), 0);
    EXPECT_EQ(m_config.m_zav, 0);
    ASSERT_EQ(m_log.size(), 1u);
    EXPECT_EQ(m_log[0], L"TConfig::LoadXml(): configuration file '" + path +
                            L"' not loaded: it is owned by another user; built-in settings are used");
}

TEST_F(ConfigTest, CspList)
{
    // The entries are: SorvatCSP with no attributes; one without a name; one with an empty name;
    // one with every attribute set; one with a blank before TRUE and other non-TRUE values; and a
    // name given twice.
    EXPECT_EQ(Load("<csplist>\n"
                   "  <csp name=\"SorvatCSP\"/>\n"
                   "  <csp card=\"TRUE\"/>\n"
                   "  <csp name=\"\" card=\"TRUE\"/>\n"
                   "  <csp name=\"All\" card=\"true\" sscd=\"TRUE\" oper=\"True\" other=\"TRUE\" quorel=\"TRUE\""
                   " default=\"TRUE\" enabled=\"false\" proof=\"TRUE\"/>\n"
                   "  <csp name=\"Blank\" card=\" TRUE\" enabled=\"no\" proof=\"1\"/>\n"
                   "  <csp name=\"Twice\" oper=\"TRUE\"/>\n"
                   "  <csp name=\"Twice\" sscd=\"TRUE\"/>\n"
                   "</csplist>"),
              1);
    // A name listed in the file gets only the file's flags, so SorvatCSP loses its built-in value.
    // Names absent from the file, like Velbrin CSP, keep theirs.
    const std::tuple<const wchar_t*, int, int, int> cases[] = {
        {L"SorvatCSP", 0x80, 1, 0},  // the built-in 0x15E is gone
        {L"All", 0x11F, 0, 1},
        {L"Blank", 0x80, 1, 0},
        {L"Twice", 0x88, 1, 0},
        {L"Velbrin CSP", 0x1C, 1, 0}};
    for (const auto& [name, flags, enabled, proof] : cases) {
        const CspConfigEntry e = Csp(name);
        EXPECT_EQ(e.flags, flags) << name;
        EXPECT_EQ(e.enabled, enabled) << name;
        EXPECT_EQ(e.proof, proof) << name;
    }
    // 9 built-in entries plus All, Blank and Twice make 12. So the nameless entries are skipped
    // and the repeated name stays one entry.
    EXPECT_EQ(m_config.m_cspManager.Entries().size(), 12u);
}

TEST_F(ConfigTest, Profiles)
{
    EXPECT_EQ(Load("<profiles>\n"
                   "  <profile id=\"FOS\" enabled=\"false\"/>\n"
                   "  <profile id=\"4\"/>\n"
                   "  <profile id=\"99\" enabled=\"FALSE\"/>\n"
                   "  <profile enabled=\"FALSE\"/>\n"
                   "  <profile id=\"1\" enabled=\"yes\" disabled_types=\"SC,RQC\"/>\n"
                   "  <profile id=\"3\" enabled=\" FALSE\"/>\n"
                   "  <profile id=\"5\" enabled=\"FALSE\"/>\n"
                   "</profiles>"),
              1);
    // The id "FOS" resolves to profile 0, which the entry disables.
    EXPECT_EQ(Profile(0).enabled, 0);
    // Profile 4 starts disabled, and an entry with no enabled attribute turns it on.
    EXPECT_EQ(Profile(4).enabled, 1);
    EXPECT_EQ(Profile(1).enabled, 1);
    EXPECT_EQ(Profile(1).disabledTypes, L"SC,RQC");
    EXPECT_EQ(Profile(3).enabled, 1);  // blanks: not "FALSE"
    EXPECT_EQ(Profile(5).enabled, 0);
    // Profiles absent from the file keep their built-in state: 2 enabled, 30 disabled.
    EXPECT_EQ(Profile(2).enabled, 1);
    EXPECT_EQ(Profile(30).enabled, 0);
    // Neither id 99 nor the entry without an id adds a profile, so the count stays 12.
    EXPECT_EQ(m_config.m_profiles.size(), 12u);
}

TEST_F(ConfigTest, UrlList)
{
    EXPECT_EQ(Load("<urllist>\n"
                   "  <url type=\"standard\" address=\"https://a\"/>\n"
                   "  <url type=\"standard\" address=\"https://b\"/>\n"
                   "  <url type=\"Standard\" address=\"https://c\"/>\n"
                   "  <url type=\"qualified\"/>\n"
                   "</urllist>"),
              1);
    // A later standard entry replaces an earlier one. The type match is case-sensitive, so
    // "Standard" is ignored. A qualified entry without an address keeps the built-in URL.
    EXPECT_EQ(m_config.GetRaUrlStandard(), L"https://b");
    EXPECT_EQ(m_config.GetRaUrlQualified(), L"q.dummy");
}

TEST_F(ConfigTest, SingleSettings)
{
    EXPECT_EQ(Load("<certtypes>QC,RQC</certtypes>\n"
                   "<zav>true</zav>\n"
                   "<project>Proj &amp; co</project>\n"
                   "<distribution>slovak</distribution>\n"
                   "<language>sk</language>\n"
                   "<locale>slovak</locale>\n"
                   "<sign_renewal>True</sign_renewal>\n"
                   "<renew_sk>false</renew_sk>\n"
                   "<qc_sha1>TRUE</qc_sha1>\n"
                   "<op_sha1> TRUE</op_sha1>\n"
                   "<ext_persinfo certtypes=\"QC,SC\"/>\n"
                   "<save_request file=\"TRUE\" csp=\"TRUE\"/>\n"
                   "<zav>FALSE</zav>\n"),
              1);
    EXPECT_EQ(m_config.m_certTypes, L"QC,RQC");
    EXPECT_EQ(m_config.m_zav, 1);  // only the first element of a single setting counts
    EXPECT_EQ(m_config.GetProject(), L"Proj & co");
    EXPECT_TRUE(m_config.IsSlovak());
    EXPECT_EQ(m_config.m_language, L"sk");
    EXPECT_EQ(m_config.m_locale, "slovak");
    EXPECT_EQ(m_config.m_signRenewal, 1);
    EXPECT_FALSE(m_config.m_renewSk);
    EXPECT_EQ(m_config.m_qcSha1, 1);
    EXPECT_EQ(m_config.m_opSha1, 0);  // blank before the word
    EXPECT_EQ(m_config.m_extPersInfoTypes, L"QC,SC");
    // save_request gives 1 for file and 2 for csp, so both together give 3.
    EXPECT_EQ(m_config.m_saveRequest, 3);
    // "QC,RQC" now offers 0x10000001 and drops 0x2, which the built-in list offered.
    EXPECT_TRUE(m_config.IsRequestTypeEnabled(0x10000001));
    EXPECT_FALSE(m_config.IsRequestTypeEnabled(0x2));
    // A fully valid file logs nothing.
    EXPECT_TRUE(m_log.empty());
}

TEST_F(ConfigTest, EmptyOrOddSingleSettings)
{
    // An ext_persinfo without certtypes must clear this earlier value.
    m_config.m_extPersInfoTypes = L"was";
    EXPECT_EQ(Load("<certtypes/>\n<ext_persinfo/>\n<renew_sk>no</renew_sk>\n<locale>\xC4\x8D"
                   "esky</locale>\n"
                   "<save_request file=\"TRUE\"/>"),
              1);
    EXPECT_EQ(m_config.m_certTypes, L"");
    // An empty certtypes element empties the list, so no request type is offered.
    EXPECT_FALSE(m_config.IsAnyRequestTypeEnabled());
    EXPECT_EQ(m_config.m_extPersInfoTypes, L"");
    // "no" is not a false word, so renew_sk keeps its default true.
    EXPECT_TRUE(m_config.m_renewSk);
    EXPECT_EQ(m_config.m_locale, "\xE8"
                                 "esky");  // windows-1250
    EXPECT_EQ(m_config.m_saveRequest, 1);
}

TEST_F(ConfigTest, SaveRequestTurningEverythingOffIsAWarning)
{
    // No attribute, or both set to "no", gives 0 and one warning. csp alone gives 2 and no
    // warning.
    const std::pair<const char*, int> cases[] = {
        {"<save_request/>", 0}, {"<save_request csp=\"true\"/>", 2}, {"<save_request file=\"no\" csp=\"no\"/>", 0}};
    for (const auto& [body, value] : cases) {
        m_log.clear();
        EXPECT_EQ(Load(body), 1);
        EXPECT_EQ(m_config.m_saveRequest, value) << body;
        EXPECT_EQ(m_log.size(), value == 0 ? 1u : 0u) << body;
        if (!m_log.empty()) {
            EXPECT_EQ(m_log[0].substr(0, 36), L"TConfig::LoadXml(): warning: save_re");
        }
    }
}

TEST_F(ConfigTest, CommandLineAndContentSwitches)
{
    // lang is set before loading so the file's command_line value must overwrite it. keep must
    // survive the load.
    m_config.SetParam(L"lang", L"en");
    m_config.SetParam(L"keep", L"1");
    EXPECT_EQ(Load("<command_line><lang>sk</lang><extra> a b </extra><empty/></command_line>\n"
                   "<language>cz</language>\n"
                   "<content>\n"
                   "  <qmc><org>1</org><eku_server_auth>2x</eku_server_auth><org>0</org></qmc>\n"
                   "  <sc><org_id> 7</org_id><job_title>abc</job_title></sc>\n"
                   "  <qc><eku_email_prot>1</eku_email_prot></qc>\n"
                   "</content>"),
              1);
    std::wstring value;
    ASSERT_TRUE(m_config.GetParam(L"lang", value));
    EXPECT_EQ(value, L"sk");  // the file's value wins
    ASSERT_TRUE(m_config.GetParam(L"extra", value));
    // Values keep their blanks, and an empty element still defines its parameter.
    EXPECT_EQ(value, L" a b ");
    EXPECT_TRUE(m_config.HasParam(L"empty"));
    EXPECT_TRUE(m_config.HasParam(L"keep"));

    // Within one block a repeated name keeps the last value. Values read as leading integers: "2x"
    // gives 2, " 7" gives 7 and "abc" gives 0.
    EXPECT_EQ(m_config.m_contentQmc, (std::map<std::wstring, int>{{L"org", 0}, {L"eku_server_auth", 2}}));
    EXPECT_EQ(m_config.m_contentSc, (std::map<std::wstring, int>{{L"org_id", 7}, {L"job_title", 0}}));
    int v = -1;
    EXPECT_TRUE(m_config.GetContentQc(L"eku_email_prot", v));
    EXPECT_EQ(v, 1);
    v = -1;
    // A missing key returns false and leaves v untouched.
    EXPECT_FALSE(m_config.GetContentQc(L"org", v));
    EXPECT_EQ(v, -1);

    // After the profile is loaded the parameters override the file.
    EXPECT_EQ(m_config.m_language, L"cz");
    m_config.ApplyParamOverrides();
    EXPECT_EQ(m_config.m_language, L"sk");
}

TEST_F(ConfigTest, FormsAndTables)
{
    EXPECT_EQ(Load("<datapages>\n"
                   "  <form id=\"F1\" certype=\"RQC\" profile=\"FOS\" expert=\"TRUE\" hidden=\"yes\"/>\n"
                   "  <form id=\"F2\" profile=\"o\"/>\n"
                   "  <form certype=\"QC\"/>\n"
                   "  <form id=\"F3\" certype=\"XX\" profile=\"11\" hidden=\"true\"/>\n"
                   "  <tables tablename=\"T1\" certype=\"SSL\" collapsable=\"TRUE\" expert=\"no\"/>\n"
                   "  <tables tablename=\"\"/>\n"
                   "</datapages>"),
              1);
    struct Row {
        const wchar_t* name;
        int certType, profile, expert, flag;
    };
    // The nameless form is dropped. F1's "RQC" becomes 0x10000001 and the unknown "XX" becomes 0.
    // Profiles "FOS" and "o" give 0 and "11" gives 11. The flag is 1 for hidden "true", 2 for
    // "yes" and 0 when hidden is absent.
    const Row forms[] = {{L"F1", 0x10000001, 0, 1, 2}, {L"F2", 0, 0, 0, 0}, {L"F3", 0, 11, 0, 1}};
    ASSERT_EQ(m_config.m_formRules.size(), std::size(forms));
    for (size_t i = 0; i < std::size(forms); ++i) {
        const PageRule& r = m_config.m_formRules[i];
        EXPECT_EQ(r.name, forms[i].name);
        EXPECT_EQ(r.certType, forms[i].certType) << forms[i].name;
        EXPECT_EQ(r.profile, forms[i].profile) << forms[i].name;
        EXPECT_EQ(r.expert, forms[i].expert) << forms[i].name;
        EXPECT_EQ(r.flag, forms[i].flag) << forms[i].name;
    }
    ASSERT_EQ(m_config.m_tableRules.size(), 1u);
    const PageRule& t = m_config.m_tableRules[0];
    EXPECT_EQ(t.name, L"T1");
    // The table with an empty name is dropped. T1 has no profile, so it gets -1; collapsable
    // "TRUE" gives flag 1 and expert "no" gives 2.
    EXPECT_EQ(t.certType, 0x20000);
    EXPECT_EQ(t.profile, -1);
    EXPECT_EQ(t.expert, 2);
    EXPECT_EQ(t.flag, 1);
}

TEST_F(ConfigTest, MandatesOfTheFileReplaceTheList)
{
    m_config.m_mandates = {{L"OLD", L"old"}};
    EXPECT_EQ(Load("<mandates>\n"
                   "  <mandate type=\"A\">Mandate A</mandate>\n"
                   "  <mandate type=\"B\"></mandate>\n"
                   "  <mandate>no type</mandate>\n"
                   "  <mandate type=\"C\"> c </mandate>\n"
                   "</mandates>"),
              1);
    // Mandates with no type or empty text are dropped, and kept text keeps its blanks.
    ASSERT_EQ(m_config.m_mandates.size(), 2u);
    EXPECT_EQ(m_config.GetMandateText(L"A"), L"Mandate A");
    EXPECT_EQ(m_config.GetMandateText(L"C"), L" c ");
    // C is in the loaded list, so the result is true without mandate_type_all. OLD is no longer
    // listed.
    EXPECT_TRUE(m_config.IsMandateTypeAll(L"C"));
    EXPECT_FALSE(m_config.IsMandateTypeAll(L"OLD"));

    m_config.m_mandates = {{L"OLD", L"old"}};
    EXPECT_EQ(Load(""), 1);
    EXPECT_TRUE(m_config.m_mandates.empty());  // emptied even without mandates
}

TEST_F(ConfigTest, DataFieldAttributes)
{
    EXPECT_EQ(Load("<datapages>\n"
                   "  <datafield fieldname=\"RA_A\" certype=\"RQC\" profile=\"o\" mandatory=\"TRUE\" disabled=\"x\""
                   " hidden=\"true\" signdev=\"no\" expert=\"TRUE\" ruleauto=\"auto\" labelValue=\"Label\""
                   " maxlength=\"64chars\" exampleValue=\"Ex\"/>\n"
                   "  <datafield fieldname=\"RA_B\" profile=\"FOS\" disabled=\"TRUE\" enabled=\"TRUE\"/>\n"
                   "  <datafield fieldname=\"RA_C\" certype=\"NOPE\" profile=\"zz\" enabled=\"no\"/>\n"
                   "  <datafield fieldname=\"RA_D\" profile=\"12\"/>\n"
                   "  <datafield profile=\"1\"/>\n"
                   "  <datafield fieldname=\"\"/>\n"
                   "  <datafield fieldname=\"RA_E\" profile=\"p\" certype=\"QS-PE-CZSK\"/>\n"
                   "</datapages>"),
              1);
    struct Row {
        const wchar_t* name;
        int certType, profile, mandatory, disabled, hidden, signDev, expert, maxLength;
        const wchar_t *ruleAuto, *label, *example;
    };
    // maxlength "64chars" reads its leading digits as 64. Profile keys resolve ("o" to 10, "p" to
    // 5), "12" passes through, "FOS" gives 0 and the unknown "zz" gives -1. "NOPE" gives cert type
    // 0. RA_A's disabled "x" and signdev "no", and RA_B's disabled "TRUE" with enabled "TRUE",
    // give 2. RA_C's enabled "no" gives disabled 1.
    const Row rows[] = {
        {L"RA_A", 0x10000001, 10, 1, 2, 1, 2, 1, 64, L"auto", L"Label", L"Ex"},
        {L"RA_B", 0, 0, 0, 2, 0, 0, 0, 0, L"", L"", L""},
        {L"RA_C", 0, -1, 0, 1, 0, 0, 0, 0, L"", L"", L""},
        {L"RA_D", 0, 12, 0, 0, 0, 0, 0, 0, L"", L"", L""},
        {L"RA_E", 0x401, 5, 0, 0, 0, 0, 0, 0, L"", L"", L""},
    };
    const std::vector<DataFieldRule> fields = FileFields();
    // Seven datafield elements give five rules, because a missing or empty fieldname drops the
    // element.
    ASSERT_EQ(fields.size(), std::size(rows));
    for (size_t i = 0; i < std::size(rows); ++i) {
        const Row& e = rows[i];
        const DataFieldRule& r = fields[i];
        SCOPED_TRACE(testing::Message() << i);
        EXPECT_EQ(r.fieldName, e.name);
        EXPECT_EQ(r.certType, e.certType);
        EXPECT_EQ(r.profile, e.profile);
        EXPECT_EQ(r.mandatory, e.mandatory);
        EXPECT_EQ(r.disabled, e.disabled);
        EXPECT_EQ(r.hidden, e.hidden);
        EXPECT_EQ(r.signDev, e.signDev);
        EXPECT_EQ(r.expert, e.expert);
        EXPECT_EQ(r.maxLength, e.maxLength);
        EXPECT_EQ(r.ruleAuto, e.ruleAuto);
        EXPECT_EQ(r.label, e.label);
        EXPECT_EQ(r.example, e.example);
    }
}

TEST_F(ConfigTest, DataFieldChildren)
{
    EXPECT_EQ(Load("<datapages><datafield fieldname=\"RA_X\">\n"
                   "  <beginsWith iserror=\"TRUE\">ab</beginsWith>\n"
                   "  <beginsWith></beginsWith>\n"
                   "  <beginsWith iserror=\"true\">cd</beginsWith>\n"
                   "  <endsWith iserror=\"TRUE\"> z</endsWith>\n"
                   "  <contains>mid</contains>\n"
                   "  <validation expr=\"len&gt;3\"><msg lang=\"cz\">C1</msg><msg lang=\"sk\">S</msg>"
                   "<msg lang=\"cz\">C2</msg><msg>nolang</msg><msg lang=\"en\"></msg></validation>\n"
                   "  <validation><msg lang=\"cz\">dropped</msg></validation>\n"
                   "  <validation expr=\"\"/>\n"
                   "  <select>\n"
                   "    <option value=\"1\"></option>\n"
                   "    <option>no value</option>\n"
                   "    <option value=\"2\" selected=\"True\">Two</option>\n"
                   "    <option value=\"3\" selected=\"yes\">Three</option>\n"
                   "    <option value=\"2\">Two again</option>\n"
                   "  </select>\n"
                   "  <nested><beginsWith>not mine</beginsWith></nested>\n"
                   "</datafield></datapages>"),
              1);
    const std::vector<DataFieldRule> fields = FileFields();
    ASSERT_EQ(fields.size(), 1u);
    const DataFieldRule& r = fields[0];

    // Only direct children of datafield are read, so the beginsWith inside nested is not counted.
    // The empty beginsWith is kept with empty text.
    ASSERT_EQ(r.beginsWith.size(), 3u);
    EXPECT_EQ(r.beginsWith[0].text, L"ab");
    EXPECT_EQ(r.beginsWith[0].isError, 1);
    EXPECT_EQ(r.beginsWith[1].text, L"");
    EXPECT_EQ(r.beginsWith[1].isError, 0);
    EXPECT_EQ(r.beginsWith[2].isError, 0);  // exactly "TRUE" only
    ASSERT_EQ(r.endsWith.size(), 1u);
    EXPECT_EQ(r.endsWith[0].text, L" z");
    EXPECT_EQ(r.endsWith[0].isError, 1);
    ASSERT_EQ(r.contains.size(), 1u);
    EXPECT_EQ(r.contains[0].text, L"mid");

    ASSERT_EQ(r.validations.size(), 1u);
    EXPECT_EQ(r.validations[0].expr, L"len>3");
    // Messages are keyed by lang, and the later "cz" wins. A msg without lang or with empty text
    // is dropped, and so are validations whose expr is missing or empty.
    EXPECT_EQ(r.validations[0].messages, (std::map<std::wstring, std::wstring>{{L"cz", L"C2"}, {L"sk", L"S"}}));

    // An option needs a value and non-empty text. A repeated value replaces the earlier option
    // whole, so "2" has "Two again" and has lost selected.
    ASSERT_EQ(r.options.size(), 2u);
    EXPECT_EQ(r.options.at(L"2").text, L"Two again");
    EXPECT_EQ(r.options.at(L"2").selected, 0);
    EXPECT_EQ(r.options.at(L"3").text, L"Three");
    // "yes" is not a true word, so "3" stays unselected. The match itself ignores case, as the
    // next test shows.
    EXPECT_EQ(r.options.at(L"3").selected, 0);
}

TEST_F(ConfigTest, OptionSelectedInAnyCase)
{
    EXPECT_EQ(Load("<datapages><datafield fieldname=\"F\"><select><option value=\"a\" selected=\"tRuE\">A</option>"
                   "</select></datafield></datapages>"),
              1);
    EXPECT_EQ(FileFields().at(0).options.at(L"a").selected, 1);
}

TEST_F(ConfigTest, SectionOrderProfilesBeforeRules)
{
    // A rule's profile key is looked up in the catalogue; profiles are read
    // first but never change keys, so "p" stays 5 even when 5 is disabled.
    EXPECT_EQ(Load("<datapages><datafield fieldname=\"F\" profile=\"p\"/></datapages>\n"
                   "<profiles><profile id=\"5\" enabled=\"FALSE\"/></profiles>"),
              1);
    EXPECT_EQ(FileFields().at(0).profile, 5);
    EXPECT_EQ(Profile(5).enabled, 0);
}

}  // namespace

// ---- the configuration file is checked on the descriptor it is read from ----

namespace {

struct SwapPaths {
    // Two source files, a name for the symbolic link, and the configuration path the loader reads.
    fs::path trusted, refused, link, config;
};

}  // namespace

TEST_F(ConfigTest, SwappedFileNeverGetsARefusedConfigurationLoaded)
{
    // A file the check refuses (writable by the group) and a trusted one are
    // swapped in under the configuration's name, and a symbolic link to the
    // refused one too, while the loader runs: a check on the name followed
    // by a second open would now and then read the refused file.
    SwapPaths p{m_dir / "trusted.xml", m_dir / "refused.xml", m_dir / "link.xml", m_dir / "jexulvent.xml"};
    // The two files differ only in project text and permissions, so m_project shows which one was
    // read.
    std::ofstream(p.trusted) << "<jexulvent><project>TRUSTED</project></jexulvent>";
    std::ofstream(p.refused) << "<jexulvent><project>REFUSED</project></jexulvent>";
    fs::permissions(p.trusted, fs::perms::owner_read | fs::perms::owner_write);
    fs::permissions(p.refused, fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_write);
    fs::copy_file(p.trusted, p.config);
    fs::permissions(p.config, fs::perms::owner_read | fs::perms::owner_write);
    m_config.m_configPath = p.config.wstring();
    // Drops the refusal messages that thousands of swapped loads produce.
    SetConfigLogWriter([](const std::wstring&) {});

    std::atomic<bool> stop{false};
    std::thread swapper([&] {
        const fs::path temp = m_dir / "swap.tmp";
        // Each round links the trusted file, links the refused one, or symlinks the refused one to
        // a temporary name, then renames that name over the configuration. The path therefore
        // exists at every moment and changes in a single step.
        for (unsigned i = 0; !stop; ++i) {
            ::unlink(temp.c_str());
            if (i % 3 == 0)
                ::link(p.trusted.c_str(), temp.c_str());
            else if (i % 3 == 1)
                ::link(p.refused.c_str(), temp.c_str());
            else
                ::symlink(p.refused.c_str(), temp.c_str());
            ::rename(temp.c_str(), p.config.c_str());
        }
    });
    int loaded = 0, refusedLoads = 0;
    for (int i = 0; i < 3000; ++i) {
        // m_project is cleared before each of the 3000 loads, so a value left from an earlier load
        // is never counted.
        m_config.m_project.clear();
        if (m_config.LoadXml() == 1)
            ++loaded;
        if (m_config.m_project == L"REFUSED")
            ++refusedLoads;
    }
    stop = true;
    swapper.join();
    EXPECT_EQ(refusedLoads, 0);
    EXPECT_GT(loaded, 0);  // the trusted file was read between the swaps
}

TEST_F(ConfigTest, FifoOrLinkInPlaceOfTheFileIsRefusedWithoutBlocking)
{
    const fs::path fifo = m_dir / "fifo.xml";
    // 0600 lets only the owner read and write.
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    m_config.m_configPath = fifo.wstring();
    // Opening a FIFO nobody writes would block for good without O_NONBLOCK.
    EXPECT_EQ(m_config.LoadXml(), 0);
    ASSERT_EQ(m_log.size(), 1u);
    EXPECT_EQ(m_log[0], L"TConfig::LoadXml(): configuration file '" + fifo.wstring() +
                            L"' not loaded: it is not a regular file; built-in settings are used");

    m_log.clear();
    const std::wstring target = WriteConfig("<zav>TRUE</zav>");
    const fs::path link = m_dir / "link.xml";
    // A regular, owner-only file that loads on its own is still refused when reached through a
    // symbolic link.
    fs::create_symlink(target, link);
    m_config.m_configPath = link.wstring();
    EXPECT_EQ(m_config.LoadXml(), 0);
    EXPECT_EQ(m_config.m_zav, 0);
    ASSERT_EQ(m_log.size(), 1u);
    EXPECT_EQ(m_log[0], L"TConfig::LoadXml(): configuration file '" + link.wstring() +
                            L"' not loaded: it is a symbolic link; built-in settings are used");

    m_log.clear();
    // A directory is refused like the FIFO; only the core of the message is checked.
    m_config.m_configPath = m_dir.wstring();  // a folder
    EXPECT_EQ(m_config.LoadXml(), 0);
    ASSERT_EQ(m_log.size(), 1u);
    EXPECT_NE(m_log[0].find(L"not loaded: it is not a regular file"), std::wstring::npos);
}
