/*
 * Loads a JSON dictionary of UI texts and answers lookups by key in the current language. LoadDict
 * parses the text, checks every object against its allowed members, types and required members,
 * and stores each value in m_dict by language, key and profile number, with the key's top-level
 * Vals under profile 0. Any structural problem raises exception 102 after a log line naming the
 * member and where it sits; a parse error raises 101. Lookups try the current profile first and
 * fall back to profile 0.
 */
#include "pki/src/GUI/Translator.h"

#include "platform/win_file.h"

#include <json/json.h>

#include <cstring>
#include <fstream>
#include <initializer_list>
#include <iterator>
#include <memory>
#include <set>
#include <sstream>

#include "jexstd/JexException.h"
#include "pki/src/framework/DuzERA2Exception.h"
#include "pki/src/framework/Logger.h"
#include "pki/src/framework/Utils.h"

namespace DuzERA2Lib {
namespace {

const char* JsonTypeName(Json::ValueType type)
{
    switch (type) {
    case Json::nullValue:
        return "null";
    case Json::intValue:
        return "int";
    case Json::uintValue:
        return "uint";
    case Json::realValue:
        return "real";
    case Json::stringValue:
        return "string";
    case Json::booleanValue:
        return "boolean";
    case Json::arrayValue:
        return "array";
    case Json::objectValue:
        return "object";
    default:
        return "unknown";
    }
}

[[noreturn]] void StructureError()
{
    RaiseDuzERA2Exception(102, L"LoadDict");
}

void CheckMembers(const Json::Value& object, std::initializer_list<const char*> allowed, const std::string& path)
{
    // A non-object only gets here as an absent (null) member, since the caller checked its type
    // before.
    if (!object.isObject())
        return;
    for (const std::string& name : object.getMemberNames()) {
        bool ok = false;
        for (const char* a : allowed)
            ok = ok || name == a;
        if (!ok) {
            {
                // The log line lives in its own scope so it is finished before StructureError
                // throws.
                LogStream line = Log::Error();
                line << "LoadDict: Unsupported member [" << name << "]";
                if (!path.empty())
                    line << " inside [" << path << "]";
            }
            StructureError();
        }
    }
}

void CheckMemberType(const Json::Value& value, const std::string& member, Json::ValueType expected,
                     const std::string& path)
{
    // In jsoncpp a null value converts to every type, so an absent member passes here and only
    // CheckPresent refuses it; an integer passes a string check too.
    if (value.isConvertibleTo(expected))
        return;
    {
        LogStream line = Log::Error();
        line << "LoadDict: Unexpected type [" << JsonTypeName(value.type()) << "] of member";
        if (!member.empty())
            line << " [" << member << "]";
        if (!path.empty())
            line << " inside [" << path << "]";
        line << ", expected type [" << JsonTypeName(expected) << "]";
    }
    StructureError();
}

void CheckPresent(const Json::Value& value, const std::string& member, const std::string& path)
{
    // empty() is true for null and for an empty array or object, so "Keys": [] is reported as
    // missing; a string is never empty here, so "Key": "" passes.
    if (!value.empty())
        return;
    {
        LogStream line = Log::Error();
        line << "LoadDict: Missing member [" << member << "]";
        if (!path.empty())
            line << " inside [" << path << "]";
    }
    StructureError();
}

// A member of an object, or null when the value is not an object (its type
// has been checked before, so only null gets here).
const Json::Value& Member(const Json::Value& object, const char* name)
{
    static const Json::Value null;
    // The const operator[] yields a null value for a missing member, which the checks then treat
    // as absent.
    return object.isObject() ? object[name] : null;
}

}  // namespace

Translator::Translator() : Translator("en_US", {"cs_CZ", "sk_SK", "en_US"})
{
}

Translator::Translator(const std::string& defaultLanguage, const std::vector<std::string>& supported)
    : m_defaultLanguage(defaultLanguage), m_currentLanguage(defaultLanguage), m_supported(supported)
{
}

bool Translator::LoadFile(const std::string& path)
{
    // Only a regular file: a FIFO at the path would block for good.
    std::string text;
    // False only when the file cannot be read; content problems throw from LoadDict.
    if (!win::ReadRegularFile(path, text, true)) {
        Log::Error() << "Can not open file '" << path << "' with translations!";
        return false;
    }
    LoadDict(text);
    return true;
}

void Translator::LoadDict(const std::string& text)
{
    Json::Value root;
    {
        Json::CharReaderBuilder builder;
        std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
        std::string errors;
        // Parsing stops at the first NUL byte.
        const char* begin = text.c_str();
        const char* end = begin + std::strlen(begin);
        if (!reader->parse(begin, end, &root, &errors)) {
            Log::Error() << "LoadDict: " << errors;
            // 101 for text that is not valid JSON, before any member is looked at.
            RaiseDuzERA2Exception(101, L"LoadDict");
        }
    }

    try {
        // A document that is not an object is refused like a member of the
        // wrong type.
        CheckMemberType(root, "", Json::objectValue, "");
        CheckMembers(root, {"Keys", "Language"}, "");
        const Json::Value& keys = Member(root, "Keys");
        CheckMemberType(keys, "Keys", Json::arrayValue, "");
        CheckPresent(keys, "Keys", "");
        const Json::Value& language = Member(root, "Language");
        CheckMemberType(language, "Language", Json::stringValue, "");

        // The dictionary is cleared only after the root, Keys and Language have passed their
        // checks, so a document refused at that level keeps the old texts.
        m_dict.clear();
        // An unsupported language is ignored by SetLanguage and the current one stays; Language
        // may be absent.
        if (!language.isNull())
            SetLanguage(language.asString());

        for (const Json::Value& entry : keys) {
            CheckMemberType(entry, "", Json::objectValue, "Keys");
            CheckMembers(entry, {"Key", "Vals", "Profiles"}, "Keys");
            const Json::Value& key = Member(entry, "Key");
            CheckMemberType(key, "Key", Json::stringValue, "Keys");
            CheckPresent(key, "Key", "Keys");
            const Json::Value& vals = Member(entry, "Vals");
            CheckMemberType(vals, "Vals", Json::arrayValue, "Keys");
            CheckPresent(vals, "Vals", "Keys");
            const Json::Value& profiles = Member(entry, "Profiles");
            CheckMemberType(profiles, "Profiles", Json::arrayValue, "Keys");

            const std::string keyText = key.asString();
            // Top-level values go under profile 0, the one GetVal4LangKey falls back to.
            LoadVals(vals, keyText, 0, "Key:Vals");

            for (const Json::Value& profile : profiles) {
                CheckMemberType(profile, "", Json::objectValue, "Key:Profiles");
                CheckMembers(profile, {"Vals", "ProfileNum"}, "Key:Profiles");
                const Json::Value& number = Member(profile, "ProfileNum");
                CheckMemberType(number, "ProfileNum", Json::intValue, "");
                CheckPresent(number, "ProfileNum", "");
                const Json::Value& profileVals = Member(profile, "Vals");
                CheckMemberType(profileVals, "Vals", Json::arrayValue, "Profiles");
                CheckPresent(profileVals, "Vals", "Profiles");
                // Profile values are stored under their ProfileNum, next to the profile-0 values
                // of the same key.
                LoadVals(profileVals, keyText, number.asInt(), "Profiles:Vals");
            }
        }
    } catch (const Json::Exception& e) {
        // Not reachable after the checks above; a refusal all the same.
        Log::Error() << "LoadDict: " << e.what();
        StructureError();
    }
}

void Translator::LoadVals(const Json::Value& vals, const std::string& key, int profile, const std::string& path)
{
    for (const Json::Value& value : vals) {
        CheckMemberType(value, "", Json::objectValue, path);
        CheckMembers(value, {"Lang", "Val"}, path);
        const Json::Value& lang = Member(value, "Lang");
        CheckMemberType(lang, "Lang", Json::stringValue, path);
        CheckPresent(lang, "Lang", path);
        const Json::Value& val = Member(value, "Val");
        CheckMemberType(val, "Val", Json::stringValue, path);
        CheckPresent(val, "Val", path);
        // A repeated language, key and profile overwrites the earlier text; the last one in the
        // file wins.
        m_dict[lang.asString()][key][profile] = val.asString();
    }
}

const std::string& Translator::SupportedAt(int index) const
{
    // Out-of-range indexes, including negatives, throw instead of reading past the vector.
    if (index < 0 || static_cast<std::size_t>(index) >= m_supported.size())
        throw jexstd::StdLibException(jexstd::StdLibException::OutOfBounds);
    return m_supported[static_cast<std::size_t>(index)];
}

bool Translator::SetLanguage(const std::string& language)
{
    // Only a language listed in m_supported is taken; the check is an exact string match.
    for (const std::string& s : m_supported) {
        if (s == language) {
            m_currentLanguage = language;
            return true;
        }
    }
    return false;
}

bool Translator::SetLanguageIndex(int index)
{
    // Checked here first, so SupportedAt never throws from this call.
    if (index < 0 || static_cast<std::size_t>(index) >= m_supported.size())
        return false;
    m_currentLanguage = SupportedAt(index);
    return true;
}

int Translator::GetLanguageIndex(const std::string& language) const
{
    // An empty argument asks for the index of the current language.
    const std::string& wanted = language.empty() ? m_currentLanguage : language;
    int fallback = 0;
    for (std::size_t i = 0; i < m_supported.size(); ++i) {
        if (m_supported[i] == wanted)
            return static_cast<int>(i);
        if (m_supported[i] == m_defaultLanguage)
            fallback = static_cast<int>(i);
    }
    // When the wanted language is not supported the default's index is returned, or 0 if the
    // default is not listed either; with the default list and en_US as default, "de_DE" gives 2.
    return fallback;
}

std::string Translator::GetVal4LangKey(const std::string& key) const
{
    auto lang = m_dict.find(m_currentLanguage);
    if (lang == m_dict.end()) {
        // No entry for the current language throws 101, even if the key exists in another
        // language.
        DuzERA2Exception::ThrowStream(101, 0, true)
            << "DuzERA2_GUI::GetVal4LangKey can't find dictionary for language [" << m_currentLanguage << "]";
    }
    auto entry = lang->second.find(key);
    if (entry == lang->second.end()) {
        DuzERA2Exception::ThrowStream(101, 0, true) << "DuzERA2_GUI::GetVal4LangKey can't find value for language ["
                                                    << m_currentLanguage << "] and key [" << key << "]";
    }
    // The current profile is tried first; a missing profile logs a debug line and falls back to
    // profile 0.
    auto text = entry->second.find(m_profileNumber);
    if (text != entry->second.end())
        return text->second;
    Log::Debug() << "Translation for key '" << key << "' and profile " << m_profileNumber
                 << " not found, loading default profile translation.";
    auto fallback = entry->second.find(0);
    // A key that has only profile values and none for profile 0 in this language yields an empty
    // string here.
    return fallback != entry->second.end() ? fallback->second : std::string();
}

std::wstring Translator::GetVal4LangKeyW(const std::string& key) const
{
    // The stored text is UTF-8, converted to a wide string.
    return ConvertToWString(GetVal4LangKey(key), "UTF-8");
}

std::wstring ReplacePlaceholder(const std::wstring& text, const std::wstring& value)
{
    std::wstring out = text;
    // Only the first "%s" is replaced, and the value goes in as plain text: "Key %s %s" with "A"
    // gives "Key A %s".
    const std::size_t pos = out.find(L"%s");
    if (pos != std::wstring::npos)
        out.replace(pos, 2, value);
    return out;
}

}  // namespace DuzERA2Lib
