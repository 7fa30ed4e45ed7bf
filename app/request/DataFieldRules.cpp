// What the configuration's data-page rules say about the request's fields,
// and the reader name in its two forms.

#include "app/request/TCertRequest.h"
#include "app/shell/TConfig.h"

namespace {

// A rule's certType of 0 matches every request word, and any other value must equal the whole
// word; a profile of -1 matches every profile.
bool MatchesTypeAndProfile(const DataFieldRule& rule, std::uint32_t flags, int profile)
{
    // The whole word counts: a rule for 0x1 does not match its renewal.
    return (rule.certType == 0 || static_cast<std::uint32_t>(rule.certType) == flags) &&
           (rule.profile == -1 || rule.profile == profile);
}

// Expert 0 matches either mode, 1 only when expert mode is on (nonzero), 2 only when it is off;
// any other rule value never matches.
bool MatchesExpert(int ruleExpert, int expert)
{
    return ruleExpert == 0 || (ruleExpert == 1 && expert != 0) || (ruleExpert == 2 && expert == 0);
}

// Returns the first rule in configuration order that matches, or nullptr when none does. The
// pointer's constness follows the container's, which is why ShowField can write through it.
template <class Rules>
auto FindRule(Rules& rules, const std::wstring& fieldName, std::uint32_t flags, int profile, bool withExpert,
              int expert) -> decltype(&rules.front())
{
    for (auto& rule : rules) {
        if (rule.fieldName == fieldName && MatchesTypeAndProfile(rule, flags, profile) &&
            (!withExpert || MatchesExpert(rule.expert, expert)))
            return &rule;
    }
    return nullptr;
}

}  // namespace

bool TCertRequest::IsFieldMandatory(const std::wstring& fieldName) const
{
    const auto* rule = FindRule(Config().m_dataFields, fieldName, m_flags, m_profile, false, m_expert);
    return rule && rule->mandatory == 1;
}

bool TCertRequest::IsFieldDisabled(const std::wstring& fieldName) const
{
    const auto* rule = FindRule(Config().m_dataFields, fieldName, m_flags, m_profile, false, m_expert);
    return rule && rule->disabled == 1;
}

// Only this lookup and ShowField's also test the rule's expert condition. Without a matching rule,
// the caller's default decides.
bool TCertRequest::IsFieldHidden(bool defaultHidden, const std::wstring& fieldName) const
{
    const auto* rule = FindRule(Config().m_dataFields, fieldName, m_flags, m_profile, true, m_expert);
    return rule ? rule->hidden == 1 : defaultHidden;
}

bool TCertRequest::ShowField(const std::wstring& fieldName) const
{
    // The rule is found in the configuration's list itself, so clearing hidden shows the field to
    // every later IsFieldHidden call with the same name, type word, profile and mode.
    auto* rule = FindRule(Config().m_dataFields, fieldName, m_flags, m_profile, true, m_expert);
    if (!rule)
        return false;
    rule->hidden = 0;
    return true;
}

bool TCertRequest::MatchesCondition(int certType, int profile, int expert, int signDev) const
{
    if (certType != 0 && static_cast<std::uint32_t>(certType) != m_flags)
        return false;
    if (profile != -1 && profile != m_profile)
        return false;
    // Identity types reverse the expert test: expert 1 always fails for them and expert 2 always
    // passes.
    const bool identity = IsIdentityType();
    if (expert == 1 && (identity || m_expert == 0))
        return false;
    if (expert == 2 && m_expert != 0 && !identity)
        return false;
    // Condition 1 settles the result on the signing device alone; 2 requires that none is set;
    // other values ignore it.
    if (signDev == 1)
        return m_signdev != 0;
    if (signDev == 2 && m_signdev != 0)
        return false;
    return true;
}

std::wstring TCertRequest::GetReaderPath(bool devicePrefix) const
{
    // For reader "R", asking for the device form gives "\\.\R\". A name that already holds the
    // prefix is split with SplitQualifiedContainerName when the plain form is wanted, keeping only
    // the reader part.
    static const std::wstring kDevice = L"\\\\.\\";
    if (m_reader.empty())
        return m_reader;
    const bool hasDevice = m_reader.find(kDevice) != std::wstring::npos;
    if (devicePrefix && !hasDevice)
        return kDevice + m_reader + L"\\";
    if (!devicePrefix && hasDevice) {
        std::wstring reader;
        std::wstring container;
        SplitQualifiedContainerName(m_reader, reader, container);
        return reader;
    }
    return m_reader;
}
