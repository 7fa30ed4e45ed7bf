/*
 * Finds the shared ini and reads the global and the core settings from it through the win::
 * profile calls, which get a UTF-16 copy of the UTF-8 path kept here. ConfigGlobal::Read and
 * ConfigCore::Read each run ConfigBase::Read before reading their keys, and every read falls back
 * to its default when no path was found.
 */
#include "storecore/src/Config.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "platform/win_codepage.h"
#include "platform/win_module.h"
#include "platform/win_profile.h"

namespace Sorvat::Core {

namespace {

constexpr std::size_t kMaxPath = 260;

int ReadInt(const std::string& ini, const wchar_t* section, const wchar_t* key, int def)
{
    // An empty path skips the profile call entirely, so a missing ini yields every default.
    if (ini.empty())
        return def;
    return static_cast<int>(win::GetPrivateProfileIntW(section, key, def, win::Utf8ToWide(ini).c_str()));
}

std::string ReadString(const std::string& ini, const wchar_t* section, const wchar_t* key, const std::string& def)
{
    if (ini.empty())
        return def;
    std::vector<wchar_t> buffer(kMaxPath, L'\0');
    std::wstring wideDefault = win::Utf8ToWide(def);
    win::GetPrivateProfileStringW(section, key, wideDefault.c_str(), buffer.data(),
                                  static_cast<win::DWORD>(buffer.size()), win::Utf8ToWide(ini).c_str());
    return win::WideToUtf8(buffer.data());
}

// Booleans count as true only when the value is exactly 1.
bool ReadBool(const std::string& ini, const wchar_t* key, bool def)
{
    return ReadInt(ini, L"Core", key, def ? 1 : 0) == 1;
}

}  // namespace

std::string ConfigBase::UserFolder()
{
    // A relative XDG_CONFIG_HOME is treated like an unset one; with HOME=/home/u the base becomes
    // /home/u/.config.
    const char* config = std::getenv("XDG_CONFIG_HOME");
    std::string base;
    if (config && *config == '/')
        base = config;
    else if (const char* home = std::getenv("HOME"); home && *home == '/')
        base = std::string(home) + "/.config";
    else
        return {};
    return base + "/Jex Sorvat/";
}

void ConfigBase::Read(const char* modulePath)
{
    m_iniPath.clear();
    std::string module = modulePath ? modulePath : win::WideToUtf8(win::ModulePath());
    // A name that does not fit the Windows path limit counts as not found.
    if (!module.empty() && module.size() < kMaxPath) {
        // Everything after the last '/' is replaced, so /opt/app/lib.so gives /opt/app/Sorvat.ini;
        // a name without '/' leaves just "Sorvat.ini", relative to the working directory.
        std::string beside = module.substr(0, module.rfind('/') + 1) + "Sorvat.ini";
        if (FILE* f = std::fopen(beside.c_str(), "r")) {
            std::fclose(f);
            m_iniPath = beside;
            return;
        }
    }
    // In place of the common application-data folder: the user's own.
    std::string folder = UserFolder();
    // Here the file need not exist; its keys then read as defaults.
    if (!folder.empty() && folder.size() + std::strlen("Sorvat.ini") < kMaxPath)
        m_iniPath = folder + "Sorvat.ini";
}

std::uint32_t ConfigGlobal::UserLanguageId()
{
    const char* value = nullptr;
    // The first variable that is set and non-empty wins, so LC_ALL overrides LANG.
    for (const char* name : {"LC_ALL", "LC_MESSAGES", "LANG"}) {
        value = std::getenv(name);
        if (value && *value)
            break;
    }
    if (!value || !*value)
        return 0;
    // Only the part before '_', '.' or '@' is compared: "cs_CZ.UTF-8" gives "cs" and so 0x0405,
    // while "C" or "POSIX" matches nothing and gives 0.
    const std::string lang(value, std::strcspn(value, "_.@"));
    struct Entry {
        const char* code;
        std::uint32_t id;
    } table[] = {{"cs", 0x0405}, {"sk", 0x041B}, {"en", 0x0409}, {"de", 0x0407}, {"pl", 0x0415}, {"hu", 0x040E}};
    for (const Entry& e : table) {
        if (lang == e.code)
            return e.id;
    }
    return 0;
}

void ConfigGlobal::Read(const char* modulePath)
{
    ConfigBase::Read(modulePath);
    m_languageId = static_cast<std::uint32_t>(ReadInt(m_iniPath, L"Global", L"LangID", 0));
    // A LangID of 0, a missing key, or one whose low 16 bits are zero falls back to the
    // environment.
    if ((m_languageId & 0xFFFF) == 0)
        m_languageId = UserLanguageId();
    // The low ten bits pick the index: 5 gives 1, 9 gives 0, 27 gives 2 (0x0405, 0x0409 and 0x041B
    // land here). Anything else, including 0 from the environment or 0x0407 (low bits 7), becomes
    // 1033, which is 0x0409, with index 0.
    switch (m_languageId & 0x3FF) {
    case 5:
        m_languageIndex = 1;
        break;
    case 9:
        m_languageIndex = 0;
        break;
    case 27:
        m_languageIndex = 2;
        break;
    default:
        m_languageId = 1033;
        m_languageIndex = 0;
    }
    // The log goes to the user's own folder, never beside a shared ini.
    m_logFile = ReadString(m_iniPath, L"Global", L"LogFile", UserFolder() + "Sorvat.log");
    m_version = ReadString(m_iniPath, L"Global", L"Version", "-");
    // The further accepted customer numbers belong to the product's release.
    int code = ReadInt(m_iniPath, L"Global", L"CustomerCode", 0);
    (void)code;
    m_customerCode = 0;
}

void ConfigCore::Read(const char* modulePath)
{
    ConfigBase::Read(modulePath);
    const std::string& ini = m_iniPath;
    connectTimeout = ReadInt(ini, L"Core", L"ConnectTimeout", 15000);
    speEnabled = ReadBool(ini, L"SpeEnable", true);
    cacheTimeout = ReadInt(ini, L"Core", L"CacheTimeout", 60000);
    operatorReader = ReadString(ini, L"Core", L"OperatorReader", "ORGA - MCT");
    idBridgeCT710 = ReadBool(ini, L"IDBridgeCT710", true);
    gemaltoUsbT0 = ReadBool(ini, L"GEMALTO_USB_T0", true);
    proprietaryAuthApdu = ReadBool(ini, L"ProprietaryAuthAPDUEnabled", true);
    proprietaryApduTimeoutMs = ReadInt(ini, L"Core", L"ProprietaryApduTimeoutMs", 60000);
    proprietaryApduSleepMs = ReadInt(ini, L"Core", L"ProprietaryApduSleepTimeoutMs", 1000);
    minPinLength = ReadInt(ini, L"Core", L"MinPinLength", 4);
    maxLogFileSizeMiB = ReadInt(ini, L"Core", L"MaxLogFileSize", 10);
    unsigned backups = static_cast<unsigned>(ReadInt(ini, L"Core", L"MaxLogBackups", 1));
    // A 0 or 1 both give one backup; larger counts are kept as read.
    maxLogBackups = backups <= 1 ? 1 : backups;
    ingenicoResetOnTransactionEnd = ReadBool(ini, L"IngenicoResetCardOnTransactionEnd", false);
}

}  // namespace Sorvat::Core
