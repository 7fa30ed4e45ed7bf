// JSON text dictionary of the library's dialogs: language -> text key ->
// profile number -> text (UTF-8), strictly validated when loaded.
#pragma once

#include <map>
#include <string>
#include <vector>

namespace Json {
class Value;
}

namespace DuzERA2Lib {

class Translator {
public:
    using ProfileTexts = std::map<int, std::string>;
    using KeyTexts = std::map<std::string, ProfileTexts>;
    using Dictionary = std::map<std::string, KeyTexts>;

    // Empty; default and current language "en_US"; supported languages
    // "cs_CZ", "sk_SK", "en_US".
    Translator();
    Translator(const std::string& defaultLanguage, const std::vector<std::string>& supported);

    // False (after an Error line) when the file cannot be opened; a file that
    // opens but is malformed raises 101/102 "LoadDict".
    bool LoadFile(const std::string& path);
    // Replaces the dictionary; 101 "LoadDict" on a syntax error, 102
    // "LoadDict" on a structure error (entries stored before it stay).
    void LoadDict(const std::string& text);

    bool SetLanguage(const std::string& language);
    bool SetLanguageIndex(int index);
    // Index of the language (current one when empty); unsupported gives the
    // index of the default language.
    int GetLanguageIndex(const std::string& language = std::string()) const;

    // Text of the current language and profile, falling back to profile 0;
    // 101 when the language or the key has no texts.
    std::string GetVal4LangKey(const std::string& key) const;
    std::wstring GetVal4LangKeyW(const std::string& key) const;

    const std::string& GetCurrentLanguage() const { return m_currentLanguage; }
    const std::string& GetDefaultLanguage() const { return m_defaultLanguage; }
    const std::vector<std::string>& GetSupportedLanguages() const { return m_supported; }
    int GetProfileNumber() const { return m_profileNumber; }
    void SetProfileNumber(int profile) { m_profileNumber = profile; }
    const Dictionary& GetDictionary() const { return m_dict; }

private:
    // Checked element access: jexstd::StdLibException 100 out of range.
    const std::string& SupportedAt(int index) const;
    void LoadVals(const Json::Value& vals, const std::string& key, int profile, const std::string& path);

    Dictionary m_dict;
    std::string m_defaultLanguage;
    std::string m_currentLanguage;
    std::vector<std::string> m_supported;
    int m_profileNumber = 0;
};

// Replaces the first "%s" of a dictionary text with `value`, as text; every
// other "%" sequence stays as it is. Dictionary texts are never formats.
std::wstring ReplacePlaceholder(const std::wstring& text, const std::wstring& value);

}  // namespace DuzERA2Lib
