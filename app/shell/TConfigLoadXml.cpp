// Reading "jexulvent.xml" into the configuration object.
#include "app/shell/TConfig.h"
#include "app/shell/TXml.h"
#include "app/shell/TextUtils.h"

#include "platform/win_codepage.h"
#include "platform/win_error.h"
#include "platform/win_file.h"
#include "platform/win_string.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <system_error>

namespace {

// Switches are compared upper-cased as a whole: blanks around the word count.
bool IsWord(const std::wstring& text, const wchar_t* word)
{
    // Only the case is folded: "true" and "True" match L"TRUE", while " true" with a blank does
    // not.
    return win::ToUpper(text) == word;
}

// Tri-state of an attribute: 0 absent, 1 "TRUE", 2 any other value.
int TriState(TXml& xml, xmlNode* node, const wchar_t* name)
{
    // Example: hidden="yes" gives 2, hidden="true" gives 1, and no hidden attribute gives 0.
    std::wstring text;
    if (!xml.GetElmAttr(name, node, text))
        return 0;
    return IsWord(text, L"TRUE") ? 1 : 2;
}

// A missing attribute and every value other than a case-folded TRUE give false, so a switch is off
// unless it is set.
bool AttrIsTrue(TXml& xml, xmlNode* node, const wchar_t* name)
{
    std::wstring text;
    return xml.GetElmAttr(name, node, text) && IsWord(text, L"TRUE");
}

std::wstring RemoveAll(std::wstring text, const std::wstring& what)
{
    // Every occurrence of `what` is dropped, e.g. "FOS12" with "FOS" becomes "12"; ReplaceAll
    // takes the pattern, the replacement and then the text.
    return ReplaceAll(what, L"", text);
}

// "FOS" names the self-employed profile 0.
int ProfileNumber(const std::wstring& text)
{
    // Example: "FOS3" becomes "3" and gives 3, the same number as a plain "3"; LeadingInt reads
    // what is left.
    return LeadingInt(RemoveAll(text, L"FOS"));
}

bool AllDigits(const std::wstring& text)
{
    // An empty string has no non-digit, so it counts as all digits.
    return text.find_first_not_of(L"0123456789") == std::wstring::npos;
}

// When GetNodes fails (no document, a bad path or a result that is not a node set), the list is
// empty, so the callers' loops run zero times.
XmlNodeList Nodes(TXml& xml, const wchar_t* path, xmlNode* context = nullptr)
{
    std::optional<XmlNodeList> nodes = xml.GetNodes(path, context);
    return nodes ? *nodes : XmlNodeList();
}

// A file that other users can change could steer the program (provider
// choice, server addresses), so it is only read when the owner alone (or the
// system) can write it. The checks run on the open descriptor, so the file
// checked is the file read.
bool IsTrustedFile(const struct stat& st, std::wstring& why)
{
    if (!S_ISREG(st.st_mode)) {
        why = L"it is not a regular file";
        return false;
    }
    // Any group or other write bit refuses the file, even when its owner is acceptable.
    if (st.st_mode & (S_IWGRP | S_IWOTH)) {
        why = L"it can be written by other users";
        return false;
    }
    // The file may be owned by the effective user or by root (uid 0); any other owner is refused.
    if (st.st_uid != ::geteuid() && st.st_uid != 0) {
        why = L"it is owned by another user";
        return false;
    }
    return true;
}

// Closes a descriptor when the scope ends.
struct FdCloser {
    // A negative value means there is nothing to close, which matches the failure value of open.
    int fd;
    ~FdCloser()
    {
        if (fd >= 0)
            ::close(fd);
    }
};

void ReadTextChecks(TXml& xml, xmlNode* field, const wchar_t* name, std::vector<TextCheck>& checks)
{
    // Each child of the field with the given element name becomes one check, in document order,
    // and its text is the element's whole text content.
    for (xmlNode* node : Nodes(xml, name, field)) {
        TextCheck check;
        check.text = TXml::NodeText(node);
        std::wstring isError;
        // Exactly "TRUE" here, unlike the switches.
        check.isError = xml.GetElmAttr(L"iserror", node, isError) && isError == L"TRUE" ? 1 : 0;
        checks.push_back(check);
    }
}

void ReadValidations(TXml& xml, xmlNode* field, std::vector<ValidationRule>& validations)
{
    for (xmlNode* check : Nodes(xml, L"validation", field)) {
        ValidationRule validation;
        // A validation needs a non-empty expr attribute. Its messages are keyed by lang, so a
        // later message with the same lang replaces the earlier one, and messages that lack lang
        // or text are dropped.
        if (!xml.GetElmAttr(L"expr", check, validation.expr) || validation.expr.empty())
            continue;
        for (xmlNode* msg : Nodes(xml, L"msg", check)) {
            std::wstring lang;
            const std::wstring message = TXml::NodeText(msg);
            if (xml.GetElmAttr(L"lang", msg, lang) && !lang.empty() && !message.empty())
                validation.messages[lang] = message;
        }
        validations.push_back(validation);
    }
}

void ReadSelectOptions(TXml& xml, xmlNode* field, std::map<std::wstring, SelectOption>& options)
{
    // Options are keyed by their value attribute, so a later option with the same value replaces
    // the earlier one; options without a value or text are skipped.
    for (xmlNode* option : Nodes(xml, L"select/option", field)) {
        std::wstring key;
        SelectOption entry;
        entry.text = TXml::NodeText(option);
        if (!xml.GetElmAttr(L"value", option, key) || key.empty() || entry.text.empty())
            continue;
        entry.selected = AttrIsTrue(xml, option, L"selected") ? 1 : 0;
        options[key] = entry;
    }
}

}  // namespace

int TConfig::LoadXml()
{
    // The path must be settled before reading. A pathconfig entry in the file's own command_line
    // section is set only afterwards, so it never chooses which file is read.
    ResolveConfigPath();
    std::string bytes;
    // Every failure returns 0 before any Read step runs, so the settings already in place stay as
    // they were.
    if (!ReadTrustedConfigFile(bytes))
        return 0;

    auto xml = std::make_unique<TXml>();
    // The configuration path is passed as the document's name for the parser.
    if (!xml->LoadBytes(bytes, m_configPath))
        return 0;

    // The sections are read in this order. A section missing from the file leaves its settings
    // untouched, except that the mandate list is always cleared.
    ReadCspList(*xml);
    ReadProfiles(*xml);
    ReadUrls(*xml);
    ReadSettings(*xml);
    ReadCommandLineSection(*xml);
    ReadContents(*xml);
    ReadPageRules(*xml);
    ReadMandates(*xml);
    ReadDataFields(*xml);
    return 1;
}

void TConfig::ResolveConfigPath()
{
    std::wstring pathParam;
    // The parameter replaces the path only when it is given; otherwise the value already in
    // m_configPath is used.
    if (GetParam(L"pathconfig", pathParam))
        m_configPath = pathParam;
}

bool TConfig::ReadTrustedConfigFile(std::string& bytes)
{
    // No path is treated like a missing file: false, with no log line.
    if (m_configPath.empty())
        return false;
    // Opened once: never through a symbolic link, never blocking on a FIFO.
    const int fd = ::open(win::WideToUtf8(m_configPath).c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        // errno is saved at once, before later calls can change it.
        const int error = errno;
        if (error == ENOENT || error == ENOTDIR)
            return false;  // no file: the built-in settings, without a word
        // ELOOP comes from O_NOFOLLOW meeting a link; any other code is reported with the system's
        // text for it.
        const std::wstring why = error == ELOOP   ? L"it is a symbolic link"
                                 : error == ENXIO ? L"it is not a regular file"
                                                  : win::Utf8ToWide(std::generic_category().message(error));
        RefuseConfigFile(why);
        return false;
    }
    // From here on, every return closes the descriptor through the closer.
    FdCloser closer{fd};
    struct stat st { };
    if (::fstat(fd, &st) != 0) {
        RefuseConfigFile(win::Utf8ToWide(std::generic_category().message(errno)));
        return false;
    }
    std::wstring why;
    if (!IsTrustedFile(st, why)) {
        RefuseConfigFile(why);
        return false;
    }
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
    if (!win::ReadAll(fd, bytes)) {
        // ReadAll reports its failure through the last-error value, which is turned into text
        // here.
        RefuseConfigFile(win::SystemErrorText(win::GetLastError()));
        return false;
    }
    return true;
}

void TConfig::RefuseConfigFile(const std::wstring& why)
{
    // Every refusal is logged with the path and the reason; the caller then goes on with its
    // built-in settings.
    WriteConfigLog(L"TConfig::LoadXml(): configuration file '" + m_configPath + L"' not loaded: " + why +
                   L"; built-in settings are used");
}

void TConfig::ReadCspList(TXml& xml)
{
    for (xmlNode* node : Nodes(xml, L"jexulvent/csplist/csp")) {
        std::wstring name;
        if (!xml.GetElmAttr(L"name", node, name) || name.empty())
            continue;
        // card="TRUE" gives CSPF_CARD and anything else gives CSPF_NOT_CARD. Each further TRUE
        // attribute adds its flag, e.g. card and sscd both TRUE give CSPF_CARD | CSPF_SSCD.
        int flags = AttrIsTrue(xml, node, L"card") ? CSPF_CARD : CSPF_NOT_CARD;
        if (AttrIsTrue(xml, node, L"sscd"))
            flags |= CSPF_SSCD;
        if (AttrIsTrue(xml, node, L"oper"))
            flags |= CSPF_OPER;
        if (AttrIsTrue(xml, node, L"other"))
            flags |= CSPF_OTHER;
        if (AttrIsTrue(xml, node, L"quorel"))
            flags |= CSPF_QUOREL;
        if (AttrIsTrue(xml, node, L"default"))
            flags |= CSPF_DEFAULT;
        std::wstring value;
        // Only a case-folded FALSE disables the provider; a missing attribute or any other value
        // leaves it enabled.
        const int enabled = xml.GetElmAttr(L"enabled", node, value) && IsWord(value, L"FALSE") ? 0 : 1;
        const int proof = AttrIsTrue(xml, node, L"proof") ? 1 : 0;
        m_cspManager.SetCspEntry(name, flags, enabled, proof);
    }
}

void TConfig::ReadProfiles(TXml& xml)
{
    for (xmlNode* node : Nodes(xml, L"jexulvent/profiles/profile")) {
        std::wstring id;
        if (!xml.GetElmAttr(L"id", node, id) || id.empty())
            continue;
        // Example: id "FOS2" looks up profile 2. Ids that name no existing profile are skipped, so
        // the file cannot add profiles.
        ProfileInfo* profile = FindProfile(ProfileNumber(id));
        if (!profile)
            continue;
        std::wstring value;
        // Each listed profile is enabled again unless enabled is FALSE, even if it was disabled
        // earlier.
        profile->enabled = xml.GetElmAttr(L"enabled", node, value) && IsWord(value, L"FALSE") ? 0 : 1;
        // disabled_types is replaced whenever the attribute exists, even when its value is empty.
        if (xml.GetElmAttr(L"disabled_types", node, value))
            profile->disabledTypes = value;
    }
}

void TConfig::ReadUrls(TXml& xml)
{
    for (xmlNode* node : Nodes(xml, L"jexulvent/urllist/url")) {
        std::wstring type, address;
        // A url needs both type and address. The type is compared exactly, case included; types
        // other than standard and qualified are ignored, and a later url of the same type wins.
        if (!xml.GetElmAttr(L"type", node, type) || !xml.GetElmAttr(L"address", node, address))
            continue;
        if (type == L"standard")
            m_raUrlStandard = address;
        else if (type == L"qualified")
            m_raUrlQualified = address;
    }
}

void TConfig::ReadSettings(TXml& xml)
{
    std::wstring text;
    // Each setting changes only when its element exists. zav, sign_renewal, qc_sha1 and op_sha1
    // can only be turned on here and renew_sk can only be turned off, so a value already set stays
    // when the element says otherwise.
    if (xml.GetElmData(L"jexulvent/certtypes", nullptr, text))
        m_certTypes = text;
    if (xml.GetElmData(L"jexulvent/zav", nullptr, text) && IsWord(text, L"TRUE"))
        m_zav = 1;
    if (xml.GetElmData(L"jexulvent/project", nullptr, text))
        m_project = text;
    if (xml.GetElmData(L"jexulvent/distribution", nullptr, text))
        m_distribution = text;
    if (xml.GetElmData(L"jexulvent/language", nullptr, text))
        m_language = text;
    if (xml.GetElmData(L"jexulvent/locale", nullptr, text))
        m_locale = ToAnsi(text);
    if (xml.GetElmData(L"jexulvent/sign_renewal", nullptr, text) && IsWord(text, L"TRUE"))
        m_signRenewal = 1;
    if (xml.GetElmData(L"jexulvent/renew_sk", nullptr, text) && IsWord(text, L"FALSE"))
        m_renewSk = false;
    if (xml.GetElmData(L"jexulvent/qc_sha1", nullptr, text) && IsWord(text, L"TRUE"))
        m_qcSha1 = 1;
    if (xml.GetElmData(L"jexulvent/op_sha1", nullptr, text) && IsWord(text, L"TRUE"))
        m_opSha1 = 1;

    // When the element exists the list is cleared first, so an ext_persinfo without certtypes
    // leaves it empty.
    if (xmlNode* node = xml.GetElmNode(L"jexulvent/ext_persinfo")) {
        m_extPersInfoTypes.clear();
        xml.GetElmAttr(L"certtypes", node, m_extPersInfoTypes);
    }

    if (xmlNode* node = xml.GetElmNode(L"jexulvent/save_request")) {
        // Bit 1 means saving to a file and bit 2 means importing into the provider; e.g.
        // file="TRUE" alone gives 1, and both give 3.
        m_saveRequest = (AttrIsTrue(xml, node, L"file") ? 1 : 0) | (AttrIsTrue(xml, node, L"csp") ? 2 : 0);
        if (m_saveRequest == 0)
            WriteConfigLog(L"TConfig::LoadXml(): warning: save_request turns off both saving to a file and "
                           L"importing into the provider; no request can be stored");
    }
}

void TConfig::ReadCommandLineSection(TXml& xml)
{
    // Each child element of command_line becomes a parameter named after the element, with its
    // whole text content as the value.
    for (xmlNode* node : Nodes(xml, L"jexulvent/command_line/*"))
        SetParam(TXml::NodeName(node), TXml::NodeText(node));
}

void TConfig::ReadContents(TXml& xml)
{
    const std::pair<const wchar_t*, std::map<std::wstring, int>*> contents[] = {
        {L"jexulvent/content/qmc/*", &m_contentQmc},
        {L"jexulvent/content/sc/*", &m_contentSc},
        {L"jexulvent/content/qc/*", &m_contentQc},
    };
    // Each map gets one entry per child element, keyed by the element's name and valued by
    // LeadingInt of its text; for a repeated name, the last one in document order wins.
    for (const auto& [path, map] : contents) {
        for (xmlNode* node : Nodes(xml, path))
            (*map)[TXml::NodeName(node)] = LeadingInt(TXml::NodeText(node));
    }
}

void TConfig::ReadPageRules(TXml& xml)
{
    // Forms and tables share their attributes apart from the name and flag.
    auto read = [&](const wchar_t* path, const wchar_t* nameAttr, const wchar_t* flagAttr,
                    std::vector<PageRule>& rules) {
        for (xmlNode* node : Nodes(xml, path)) {
            PageRule rule;
            // Forms are keyed by id and carry a hidden switch, tables by tablename with a
            // collapsable switch. Rules without a name are skipped, and duplicate names are kept
            // as separate rules.
            if (!xml.GetElmAttr(nameAttr, node, rule.name) || rule.name.empty())
                continue;
            std::wstring value;
            if (xml.GetElmAttr(L"certype", node, value))
                rule.certType = static_cast<int>(GetRequestTypeCode(value));
            if (xml.GetElmAttr(L"profile", node, value))
                rule.profile = ProfileNumber(value);
            rule.expert = TriState(xml, node, L"expert");
            rule.flag = TriState(xml, node, flagAttr);
            rules.push_back(rule);
        }
    };
    read(L"jexulvent/datapages/form", L"id", L"hidden", m_formRules);
    read(L"jexulvent/datapages/tables", L"tablename", L"collapsable", m_tableRules);
}

void TConfig::ReadMandates(TXml& xml)
{
    // The list is cleared even when the file has no mandates section; entries without a type or
    // text are skipped.
    m_mandates.clear();
    for (xmlNode* node : Nodes(xml, L"jexulvent/mandates/mandate")) {
        MandateEntry mandate;
        if (!xml.GetElmAttr(L"type", node, mandate.type) || mandate.type.empty())
            continue;
        mandate.text = TXml::NodeText(node);
        if (mandate.text.empty())
            continue;
        m_mandates.push_back(mandate);
    }
}

void TConfig::ReadDataFields(TXml& xml)
{
    // One rule is appended per datafield element with a non-empty fieldname, in document order.
    for (xmlNode* node : Nodes(xml, L"jexulvent/datapages/datafield")) {
        DataFieldRule rule;
        if (!xml.GetElmAttr(L"fieldname", node, rule.fieldName) || rule.fieldName.empty())
            continue;
        std::wstring value;
        if (xml.GetElmAttr(L"certype", node, value))
            rule.certType = static_cast<int>(GetRequestTypeCode(value));
        if (xml.GetElmAttr(L"profile", node, value)) {
            // After FOS is dropped, a numeric id is taken as the profile number ("FOS4" gives 4),
            // and any other text goes to FindProfileId to fill rule.profile.
            value = RemoveAll(value, L"FOS");
            if (AllDigits(value))
                rule.profile = LeadingInt(value);
            else
                FindProfileId(value, &rule.profile);
        }
        rule.mandatory = TriState(xml, node, L"mandatory");
        rule.disabled = TriState(xml, node, L"disabled");
        // enabled wins over disabled: enabled="TRUE" stores 2 and any other value stores 1,
        // whatever the disabled attribute gave.
        if (xml.GetElmAttr(L"enabled", node, value))
            rule.disabled = IsWord(value, L"TRUE") ? 2 : 1;
        rule.hidden = TriState(xml, node, L"hidden");
        rule.signDev = TriState(xml, node, L"signdev");
        rule.expert = TriState(xml, node, L"expert");
        // These attributes are optional, and an absent one leaves the rule's default; maxlength is
        // read through LeadingInt.
        xml.GetElmAttr(L"ruleauto", node, rule.ruleAuto);
        xml.GetElmAttr(L"labelValue", node, rule.label);
        xml.GetElmAttrInt(L"maxlength", node, rule.maxLength);
        xml.GetElmAttr(L"exampleValue", node, rule.example);

        // The nested checks, validations and select options are read from the field's own
        // children.
        ReadTextChecks(xml, node, L"beginsWith", rule.beginsWith);
        ReadTextChecks(xml, node, L"endsWith", rule.endsWith);
        ReadTextChecks(xml, node, L"contains", rule.contains);
        ReadValidations(xml, node, rule.validations);
        ReadSelectOptions(xml, node, rule.options);

        m_dataFields.push_back(rule);
    }
}
