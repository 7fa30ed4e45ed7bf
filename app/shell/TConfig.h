#pragma once
// TConfig: the application's one configuration object. It holds the built-in
// catalogues (request types, profiles, CSP entries, signature algorithms,
// address field rules), the values of the configuration file "jexulvent.xml"
// and the named parameters of the command line. No operation fails or throws:
// a missing item gives its documented default.

#include "app/reqtypes/RequestTypes.h"
#include "app/reqtypes/TCSPManager.h"

#include <cstdint>
#include <map>
#include <string>
#include <vector>

// One profile of the catalogue.
struct ProfileInfo {
    int id = 0;
    int textId = 0;              // string id of the profile's display text
    int enabled = 0;             // 0 or 1
    std::wstring key;            // short code sent to the authority
    std::wstring disabledTypes;  // comma-separated request-type names
};

struct TextCheck {
    std::wstring text;
    int isError = 0;
};

struct ValidationRule {
    std::wstring expr;                              // expression handed to the page script
    std::map<std::wstring, std::wstring> messages;  // language -> message

    // The message for the language; else the one of the smallest language
    // key; empty when the rule has none.
    std::wstring GetMessage(const std::wstring& language) const;
};

struct SelectOption {
    std::wstring text;
    int selected = 0;
};

// Tri-states read 0 = not given, 1 = given as "TRUE", 2 = given otherwise.
struct DataFieldRule {
    int certType = 0;  // request-type code; 0 = every type
    int profile = -1;  // -1 = every profile
    int expert = 0;
    int signDev = 0;
    std::wstring fieldName;
    std::wstring label;
    int maxLength = 0;
    std::wstring example;
    std::wstring ruleAuto;
    std::vector<TextCheck> beginsWith;
    std::vector<TextCheck> endsWith;
    std::vector<TextCheck> contains;
    std::vector<ValidationRule> validations;
    int mandatory = 0;
    int disabled = 0;
    int hidden = 0;
    std::map<std::wstring, SelectOption> options;
};

// A rule for a whole form ("hidden") or table ("collapsable") of a data page.
struct PageRule {
    int certType = 0;
    int profile = -1;
    int expert = 0;
    int reserved = 0;  // carried along, not read by this program
    std::wstring name;
    int flag = 0;
};

struct MandateEntry {
    std::wstring type;
    std::wstring text;
};

class TXml;

// Process-wide constants.
extern const std::vector<std::wstring> KnownCspNames;
extern const std::vector<std::wstring> CardNumberPrefixes;
extern const wchar_t* const StoreNameMy;

// True when the text begins with one of the card-number prefixes.
bool IsSupportedCardNumber(const std::wstring& cardNumber);
// "1.3.14.3.2.29" for sha1WithRSAEncryption, the text unchanged otherwise.
std::wstring ToOiwSha1RsaOid(const std::wstring& oid);

class TConfig {
public:
    TConfig();

    // Parameters (names exact, case-sensitive).
    void SetParam(const std::wstring& name, const std::wstring& value);
    bool GetParam(const std::wstring& name, std::wstring& value) const;
    bool GetParamInt(const std::wstring& name, int& value) const;
    bool HasParam(const std::wstring& name) const;
    bool SkipProfile() const;
    void ApplyParamOverrides();
    static void ParseMandatesParam(const std::wstring& value, std::vector<MandateEntry>& mandates);
    bool IsSanType(std::uint32_t flags);

    // Profiles (catalogue order; first match wins).
    int GetProfileValue(int id) const;
    std::wstring GetProfileName(int id) const;
    int FindProfileId(const std::wstring& key, int* id = nullptr) const;
    bool GetProfile(int id, ProfileInfo& profile) const;
    bool SetProfileEnabled(int id, int enabled);
    bool IsTypeAllowedByProfile(std::uint32_t flags, int id) const;
    bool IsTypeAllowedByVarnekProfiles(std::uint32_t flags) const;
    int GetExcludedProfiles(std::uint32_t flags, std::vector<ProfileInfo>& list) const;

    // Request types.
    std::uint32_t GetRequestTypeCode(const std::wstring& name) const;
    const RequestTypeInfo* FindRequestType(std::uint32_t flags) const;
    std::wstring GetRequestTypeName(std::uint32_t flags) const;
    std::wstring GetRequestTypeFamily(std::uint32_t flags) const;
    bool IsTypeInList(std::uint32_t flags, const std::wstring& list) const;
    bool IsRequestTypeEnabled(std::uint32_t flags) const;
    bool IsAnyRequestTypeEnabled() const;

    // Mandates, content switches and other settings.
    bool IsMandateTypeAll(const std::wstring& type) const;
    std::wstring GetMandateText(const std::wstring& type) const;
    bool GetContentQmc(const std::wstring& name, int& value) const;
    bool GetContentSc(const std::wstring& name, int& value) const;
    bool GetContentQc(const std::wstring& name, int& value) const;
    void SetContentQmc(const std::wstring& name, int value) { m_contentQmc[name] = value; }
    void SetContentSc(const std::wstring& name, int value) { m_contentSc[name] = value; }
    void SetContentQc(const std::wstring& name, int value) { m_contentQc[name] = value; }
    std::wstring GetProject() const { return m_project; }
    bool IsSlovak() const { return m_distribution == L"slovak"; }
    std::wstring GetRaUrlStandard() const { return m_raUrlStandard; }
    std::wstring GetRaUrlQualified() const { return m_raUrlQualified; }
    bool IsSignatureOidAllowed(const std::wstring& oid) const;
    static std::wstring GetDefaultSignatureOid();
    static std::wstring GetDefaultSignatureOidW() { return GetDefaultSignatureOid(); }

    // Reads "jexulvent.xml" (or the file of parameter "pathconfig"): 1 when
    // the file was found and parsed, 0 otherwise (built-in values stay).
    int LoadXml();

    int m_signRenewal = 0;
    int m_qcSha1 = 0;
    int m_opSha1 = 0;
    bool m_renewSk = true;
    int m_zav = 0;
    int m_saveRequest = 1;  // bit 0 save to a file, bit 1 import into the provider
    std::wstring m_configDir;
    std::wstring m_configPath;
    std::wstring m_helpDir;
    std::wstring m_language = L"cz";
    std::string m_locale = "czech";  // ANSI code page
    std::wstring m_extPersInfoTypes;
    std::vector<DataFieldRule> m_dataFields;
    std::vector<PageRule> m_tableRules;
    std::vector<PageRule> m_formRules;
    TCSPManager m_cspManager;
    std::vector<std::wstring> m_signatureOids;
    std::vector<std::wstring> m_sha2SignatureOids;
    std::wstring m_distribution;
    std::vector<MandateEntry> m_mandates;
    std::vector<RequestTypeInfo> m_requestTypes;
    std::wstring m_certTypes = L"SC,SS,QC,QS,QD,SSL,QES,SES";
    std::vector<ProfileInfo> m_profiles;
    std::map<std::wstring, std::wstring> m_params;
    std::wstring m_raUrlStandard = L"s.dummy";
    std::wstring m_raUrlQualified = L"q.dummy";
    std::map<std::wstring, int> m_contentQmc;
    std::map<std::wstring, int> m_contentSc;
    std::map<std::wstring, int> m_contentQc;
    std::wstring m_project;
    std::vector<std::wstring> m_sanTypes;

private:
    ProfileInfo* FindProfile(int id);
    const ProfileInfo* FindProfile(int id) const;

    // The steps of LoadXml, in order.
    void ResolveConfigPath();
    bool ReadTrustedConfigFile(std::string& bytes);
    void RefuseConfigFile(const std::wstring& why);
    void ReadCspList(TXml& xml);
    void ReadProfiles(TXml& xml);
    void ReadUrls(TXml& xml);
    void ReadSettings(TXml& xml);
    void ReadCommandLineSection(TXml& xml);
    void ReadContents(TXml& xml);
    void ReadPageRules(TXml& xml);
    void ReadMandates(TXml& xml);
    void ReadDataFields(TXml& xml);
};
