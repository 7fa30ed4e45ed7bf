// The "jexulvent.xml" the installation puts beside the program holds the
// built-in settings: loading it changes nothing the program would read.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>

#include "app/shell/TConfig.h"

namespace fs = std::filesystem;

namespace {

std::string ReadFile(const fs::path& path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

// A configuration file of `body` in a fresh owner-only folder, loaded.
class LoadedFile {
public:
    explicit LoadedFile(const std::string& body)
    {
        std::random_device rd;
        m_dir = fs::temp_directory_path() / ("jex_installed_config_" + std::to_string(rd()));
        fs::create_directories(m_dir);
        const fs::path file = m_dir / "jexulvent.xml";
        std::ofstream(file, std::ios::binary) << body;
        ::chmod(file.c_str(), 0644);
        config.m_configPath = file.wstring();
        result = config.LoadXml();
    }
    ~LoadedFile() { fs::remove_all(m_dir); }
    TConfig config;
    int result = 0;

private:
    fs::path m_dir;
};

std::string Csps(const TConfig& c)
{
    std::ostringstream out;
    for (const auto& [name, e] : c.m_cspManager.Entries())
        out << std::string(name.begin(), name.end()) << "=" << e.flags << "/" << e.enabled << "/" << e.proof << "\n";
    return out.str();
}

std::string Profiles(const TConfig& c)
{
    std::ostringstream out;
    for (const ProfileInfo& p : c.m_profiles)
        out << p.id << "=" << p.enabled << "/" << std::string(p.disabledTypes.begin(), p.disabledTypes.end()) << "\n";
    return out.str();
}

TEST(InstalledConfiguration, HoldsTheBuiltInSettings)
{
    // A copy as the installation makes it: owner-only writable.
    std::random_device rd;
    const fs::path dir = fs::temp_directory_path() / ("jex_installed_config_" + std::to_string(rd()));
    fs::create_directories(dir);
    const fs::path file = dir / "jexulvent.xml";
    fs::copy_file(JEX_INSTALLED_CONFIG, file);
    ::chmod(file.c_str(), 0644);

    const TConfig builtIn;
    TConfig loaded;
    loaded.m_configPath = file.wstring();
    ASSERT_EQ(loaded.LoadXml(), 1);
    fs::remove_all(dir);

    EXPECT_EQ(loaded.m_certTypes, builtIn.m_certTypes);
    EXPECT_EQ(loaded.m_raUrlStandard, builtIn.m_raUrlStandard);
    EXPECT_EQ(loaded.m_raUrlQualified, builtIn.m_raUrlQualified);
    EXPECT_EQ(loaded.m_signRenewal, builtIn.m_signRenewal);
    EXPECT_EQ(loaded.m_renewSk, builtIn.m_renewSk);
    EXPECT_EQ(loaded.m_saveRequest, builtIn.m_saveRequest);
    EXPECT_EQ(loaded.m_qcSha1, builtIn.m_qcSha1);
    EXPECT_EQ(loaded.m_opSha1, builtIn.m_opSha1);
    EXPECT_EQ(loaded.m_zav, builtIn.m_zav);
    EXPECT_EQ(loaded.m_language, builtIn.m_language);
    EXPECT_EQ(loaded.m_locale, builtIn.m_locale);
    EXPECT_EQ(loaded.m_distribution, builtIn.m_distribution);
    EXPECT_EQ(loaded.m_project, builtIn.m_project);
    EXPECT_EQ(loaded.m_extPersInfoTypes, builtIn.m_extPersInfoTypes);
    EXPECT_EQ(Csps(loaded), Csps(builtIn));
    EXPECT_EQ(Profiles(loaded), Profiles(builtIn));
    EXPECT_EQ(loaded.m_dataFields.size(), builtIn.m_dataFields.size());
    EXPECT_EQ(loaded.m_formRules.size(), builtIn.m_formRules.size());
    EXPECT_EQ(loaded.m_tableRules.size(), builtIn.m_tableRules.size());
    EXPECT_EQ(loaded.m_mandates.size(), builtIn.m_mandates.size());
    EXPECT_EQ(loaded.m_params, builtIn.m_params);
    EXPECT_EQ(loaded.m_contentQmc, builtIn.m_contentQmc);
    EXPECT_EQ(loaded.m_contentSc, builtIn.m_contentSc);
    EXPECT_EQ(loaded.m_contentQc, builtIn.m_contentQc);
}

// The installed file's comment shows how to offer a software key store for
// QUOREL pairs: its example, used as it stands, marks that store for them as
// the request road asks of a software store, and changes nothing else.
TEST(InstalledConfiguration, ExampleOffersASoftwareKeyStoreForQuorelPairs)
{
    const std::string text = ReadFile(JEX_INSTALLED_CONFIG);
    const auto intro = text.find("To offer a software");
    ASSERT_NE(intro, std::string::npos) << "the comment does not say how to offer a software key store";
    const auto begin = text.find("<csplist>", intro);
    const auto end = text.find("</csplist>", begin);
    ASSERT_NE(begin, std::string::npos);
    ASSERT_NE(end, std::string::npos);
    const std::string example = text.substr(begin, end + std::strlen("</csplist>") - begin);

    LoadedFile file("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<jexulvent>\n" + example + "\n</jexulvent>\n");
    ASSERT_EQ(file.result, 1);
    const TConfig builtIn;
    const auto& entries = file.config.m_cspManager.Entries();
    ASSERT_EQ(entries.size(), builtIn.m_cspManager.Entries().size()) << example;
    int marked = 0;
    for (const auto& [name, loaded] : entries) {
        CspConfigEntry before;
        ASSERT_TRUE(builtIn.m_cspManager.GetCspEntry(name, before)) << "not a built-in key store";
        if (loaded.flags == before.flags) {
            EXPECT_EQ(loaded.enabled, before.enabled);
            EXPECT_EQ(loaded.proof, before.proof);
            continue;
        }
        ++marked;
        // A software store of the built-in list, now with the QUOREL mark a
        // pair made without a card asks for, everything else kept.
        EXPECT_EQ(before.flags & (CSPF_CARD | CSPF_QUOREL), 0) << std::string(name.begin(), name.end());
        EXPECT_EQ(loaded.flags & (CSPF_NOT_CARD | CSPF_QUOREL), CSPF_NOT_CARD | CSPF_QUOREL);
        EXPECT_EQ(loaded.flags, before.flags | CSPF_QUOREL);
        EXPECT_EQ(loaded.enabled, 1);
        EXPECT_EQ(loaded.proof, before.proof);
    }
    EXPECT_EQ(marked, 1) << example;
}

}  // namespace
