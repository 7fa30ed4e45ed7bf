/*
 * Tests how the configuration classes find Sorvat.ini and turn its entries into values. Each test
 * gets a fresh temporary folder. Its bin folder holds a fake program path, and its config folder
 * is what XDG_CONFIG_HOME points to, so the user file is config/Jex Sorvat/Sorvat.ini. A second
 * Read on the same object reflects the file as it is at that moment.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "storecore/src/Config.h"

using namespace Sorvat::Core;
namespace fs = std::filesystem;

namespace {

class CoreConfigTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        std::string tmpl = (fs::temp_directory_path() / "jex_corecfg_XXXXXX").string();
        // mkdtemp fills in the XXXXXX in place, so each run gets a folder of its own.
        ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
        dir = tmpl;
        fs::create_directories(dir / "bin");
        fs::create_directories(dir / "config");
        module = (dir / "bin" / "program").string();
        setenv("XDG_CONFIG_HOME", (dir / "config").c_str(), 1);
        // Clearing LC_ALL and LC_MESSAGES leaves LANG alone to decide the locale, which
        // LanguageTable sets for each case.
        unsetenv("LC_ALL");
        unsetenv("LC_MESSAGES");
        setenv("LANG", "C", 1);
    }
    void TearDown() override
    {
        unsetenv("XDG_CONFIG_HOME");
        std::error_code ec;
        fs::remove_all(dir, ec);
    }
    void WriteIni(const fs::path& path, const std::string& text)
    {
        fs::create_directories(path.parent_path());
        std::ofstream(path) << text;
    }
    fs::path UserIni() const { return dir / "config" / "Jex Sorvat" / "Sorvat.ini"; }

    fs::path dir;
    std::string module;
};

TEST_F(CoreConfigTest, IniBesideTheProgramWinsElseTheUserFolderEvenIfMissing)
{
    ConfigBase base;
    // With no file beside the program, the user path is chosen even though nothing exists there
    // yet.
    base.Read(module.c_str());
    EXPECT_EQ(base.GetIniPath(), UserIni().string());
    WriteIni(dir / "bin" / "Sorvat.ini", "[Core]\n");
    base.Read(module.c_str());
    EXPECT_EQ(base.GetIniPath(), (dir / "bin" / "Sorvat.ini").string());
    // A module path beyond the Windows limit counts as not found.
    std::string longModule = (dir / "bin").string() + "/" + std::string(300, 'x');
    base.Read(longModule.c_str());
    EXPECT_EQ(base.GetIniPath(), UserIni().string());
}

TEST_F(CoreConfigTest, CoreDefaultsWithoutAFile)
{
    ConfigCore core;
    core.Read(module.c_str());
    EXPECT_EQ(core.connectTimeout, 15000);
    EXPECT_TRUE(core.speEnabled);
    EXPECT_EQ(core.cacheTimeout, 60000);
    EXPECT_EQ(core.operatorReader, "ORGA - MCT");
    EXPECT_TRUE(core.idBridgeCT710);
    EXPECT_TRUE(core.gemaltoUsbT0);
    EXPECT_TRUE(core.proprietaryAuthApdu);
    EXPECT_EQ(core.proprietaryApduTimeoutMs, 60000);
    EXPECT_EQ(core.proprietaryApduSleepMs, 1000);
    EXPECT_EQ(core.minPinLength, 4);
    EXPECT_EQ(core.maxLogFileSizeMiB, 10);
    EXPECT_EQ(core.maxLogBackups, 1u);
    EXPECT_FALSE(core.ingenicoResetOnTransactionEnd);
}

TEST_F(CoreConfigTest, CoreValuesBooleansAreExactlyOne)
{
    // The section is written as [core] and is still read. ConnectTimeout=1abc gives 1 from its
    // leading digits, SpeEnable=2 is false because only 1 counts as true, OperatorReader loses its
    // surrounding spaces, and MaxLogBackups=0 comes back as 1.
    WriteIni(UserIni(), "[core]\nConnectTimeout=1abc\nSpeEnable=2\nIDBridgeCT710=0\nGEMALTO_USB_T0=1\n"
                        "OperatorReader=  Reader X  \nIngenicoResetCardOnTransactionEnd=1\nMaxLogBackups=0\n"
                        "MaxLogFileSize=3\nMinPinLength=6\n");
    ConfigCore core;
    core.Read(module.c_str());
    EXPECT_EQ(core.connectTimeout, 1);
    EXPECT_FALSE(core.speEnabled);
    EXPECT_FALSE(core.idBridgeCT710);
    EXPECT_TRUE(core.gemaltoUsbT0);
    EXPECT_EQ(core.operatorReader, "Reader X");
    EXPECT_TRUE(core.ingenicoResetOnTransactionEnd);
    EXPECT_EQ(core.maxLogBackups, 1u);
    EXPECT_EQ(core.maxLogFileSizeMiB, 3);
    EXPECT_EQ(core.minPinLength, 6);
}

TEST_F(CoreConfigTest, LanguageTable)
{
    // Without LangID, LANG picks the language: sk gives index 2, cs gives index 1, and C gives
    // 1033. A LangID outside the table, such as 1031 with a Czech locale, gives 1033 and index 0
    // rather than the locale's language.
    struct Case {
        const char* ini;
        const char* lang;
        std::uint32_t id, index;
    } cases[] = {
        {"", "sk_SK.UTF-8", 0x041B, 2},
        {"", "cs_CZ.UTF-8", 0x0405, 1},
        {"", "C", 1033, 0},
        {"LangID=1031\n", "cs_CZ.UTF-8", 1033, 0},
        {"LangID=1029\n", "en_US.UTF-8", 1029, 1},
        {"LangID=2057\n", "C", 2057, 0},  // English (UK): primary language 9
    };
    for (const auto& c : cases) {
        // Each case overwrites the user file and builds a new ConfigGlobal, so no value carries
        // over between cases.
        WriteIni(UserIni(), std::string("[Global]\n") + c.ini);
        setenv("LANG", c.lang, 1);
        ConfigGlobal global;
        global.Read(module.c_str());
        EXPECT_EQ(global.GetLanguageId(), c.id) << c.ini << c.lang;
        EXPECT_EQ(global.GetLanguageIndex(), c.index) << c.ini << c.lang;
    }
}

TEST_F(CoreConfigTest, GlobalDefaultsAndValues)
{
    ConfigGlobal global;
    global.Read(module.c_str());
    // Without a LogFile entry, the log sits beside the user ini file.
    EXPECT_EQ(global.GetLogFile(), (dir / "config" / "Jex Sorvat" / "Sorvat.log").string());
    EXPECT_EQ(global.GetVersion(), "-");
    EXPECT_EQ(global.GetCustomerCode(), 0);
    WriteIni(UserIni(), "[Global]\nLogFile=/tmp/x.log\nVersion=3.7.1\nCustomerCode=12345\n");
    global.Read(module.c_str());
    EXPECT_EQ(global.GetLogFile(), "/tmp/x.log");
    EXPECT_EQ(global.GetVersion(), "3.7.1");
    // The CustomerCode of 12345 written in the file still reads as 0.
    EXPECT_EQ(global.GetCustomerCode(), 0);
}

}  // namespace
