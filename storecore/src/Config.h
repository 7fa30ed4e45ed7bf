// The store core's settings from the ini file "Sorvat.ini" it shares with
// the store product's other programs.
#pragma once

#include <cstdint>
#include <string>

namespace Sorvat::Core {

class ConfigBase {
public:
    virtual ~ConfigBase() = default;
    // Locates the ini: "Sorvat.ini" beside `modulePath` (null: the running
    // program) when that file can be read, else the per-user
    // "$XDG_CONFIG_HOME/Jex Sorvat/Sorvat.ini" (~/.config/...), whether or not
    // it exists. Never fails; an unusable location leaves the path empty and
    // every key then reads as its default.
    virtual void Read(const char* modulePath = nullptr);
    const std::string& GetIniPath() const { return m_iniPath; }

    // The per-user folder of the core's files, with a trailing "/"; empty
    // when no home is known.
    static std::string UserFolder();

protected:
    std::string m_iniPath;
};

class ConfigGlobal : public ConfigBase {
public:
    void Read(const char* modulePath = nullptr) override;

    std::uint32_t GetLanguageId() const { return m_languageId; }
    // 0 English, 1 Czech, 2 Slovak.
    std::uint32_t GetLanguageIndex() const { return m_languageIndex; }
    const std::string& GetLogFile() const { return m_logFile; }
    const std::string& GetVersion() const { return m_version; }
    int GetCustomerCode() const { return m_customerCode; }

    // The user's UI language as a Windows LANGID, from LC_ALL, LC_MESSAGES or
    // LANG ("cs" 0x0405, "sk" 0x041B, "en" 0x0409, ...); 0 when unknown.
    static std::uint32_t UserLanguageId();

private:
    std::uint32_t m_languageId = 0;
    std::uint32_t m_languageIndex = 0;
    std::string m_logFile;
    std::string m_version = "-";
    int m_customerCode = 0;
};

class ConfigCore : public ConfigBase {
public:
    void Read(const char* modulePath = nullptr) override;

    int connectTimeout = 15000;
    bool speEnabled = true;
    int cacheTimeout = 60000;
    std::string operatorReader = "ORGA - MCT";
    bool idBridgeCT710 = true;
    bool gemaltoUsbT0 = true;
    bool proprietaryAuthApdu = true;
    int proprietaryApduTimeoutMs = 60000;
    int proprietaryApduSleepMs = 1000;
    int minPinLength = 4;
    int maxLogFileSizeMiB = 10;
    unsigned maxLogBackups = 1;
    bool ingenicoResetOnTransactionEnd = false;
};

}  // namespace Sorvat::Core
