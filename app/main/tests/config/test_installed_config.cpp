// The "jexulvent.xml" the installation puts beside the program holds the
// built-in settings: loading it changes nothing the program would read.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>

#include "app/shell/TConfig.h"

namespace fs = std::filesystem;

namespace {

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

}  // namespace
