/*
 * Holds the configuration object's built-in catalogues and its command-line parameters, and
 * answers lookups against them. The constructor fills the request types, profiles, CSP entries,
 * signature algorithm identifiers and address-field rules. Parameters arrive through SetParam, and
 * ApplyParamOverrides then copies the language, the two SHA-1 switches and the mandate list into
 * fields. Most profile queries go through FindProfile, a linear search in catalogue order.
 * Request-type questions turn flags into a name, which is matched against comma-separated lists
 * such as m_certTypes or a profile's disabledTypes.
 */
#include "app/shell/TConfig.h"

#include "app/shell/TXml.h"
#include "app/shell/TextUtils.h"

namespace {

// Returns the pieces as a new vector so callers can loop over them directly; how empty pieces are
// treated is decided by SplitText.
std::vector<std::wstring> SplitAll(const std::wstring& text, const wchar_t* separator)
{
    std::vector<std::wstring> pieces;
    SplitText(text, separator, pieces);
    return pieces;
}

// On a miss, value is left untouched and false is returned, so a caller's preset default survives;
// the three content getters rely on this.
bool GetContent(const std::map<std::wstring, int>& map, const std::wstring& name, int& value)
{
    auto it = map.find(name);
    if (it == map.end())
        return false;
    value = it->second;
    return true;
}

const wchar_t* const kSha256WithRsa = L"1.2.840.113549.1.1.11";
const wchar_t* const kSha512WithRsa = L"1.2.840.113549.1.1.13";

}  // namespace

const std::vector<std::wstring> KnownCspNames = {
    L"SorvatCSP",
    L"Microsoft Base Smart Card Crypto Provider",
    L"Velbrin CSP",
    L"Jex Pellox CSP v1.0",
    L"Oper CSP GPK4000",
    L"Microsoft Enhanced Cryptographic Provider v1.0",
    L"Microsoft Strong Cryptographic Provider",
    L"Microsoft Enhanced RSA and AES Cryptographic Provider (Prototype)",
    L"Microsoft Enhanced RSA and AES Cryptographic Provider",
};

const std::vector<std::wstring> CardNumberPrefixes = {
    L"92030501", L"92031501", L"92032501", L"92036501", L"92030901", L"92030511",
    L"92030701", L"92031701", L"92032701", L"92036701", L"92030903", L"92030711",
};

const wchar_t* const StoreNameMy = L"MY";

// Prefix test: "920305011234" matches "92030501". A cardNumber shorter than a prefix, such as
// "9203", compares unequal, so it matches nothing.
bool IsSupportedCardNumber(const std::wstring& cardNumber)
{
    for (const std::wstring& prefix : CardNumberPrefixes) {
        if (cardNumber.compare(0, prefix.size(), prefix) == 0)
            return true;
    }
    return false;
}

// Only this exact text is mapped; any other text, including an empty one, comes back unchanged.
std::wstring ToOiwSha1RsaOid(const std::wstring& oid)
{
    return oid == L"1.2.840.113549.1.1.5" ? L"1.3.14.3.2.29" : oid;
}

// messages is an ordered map, so begin() holds the smallest language key. For example, with only
// "en" and "sk" stored, a request for "cz" gives the "en" message.
std::wstring ValidationRule::GetMessage(const std::wstring& language) const
{
    auto it = messages.find(language);
    if (it != messages.end())
        return it->second;
    return messages.empty() ? std::wstring() : messages.begin()->second;
}

TConfig::TConfig()
{
    m_requestTypes = BuiltInRequestTypes();

    // Each row is id, textId, enabled, key, disabledTypes. Keys repeat ("p" for ids 5 and 4, "f"
    // for 1 and 30), so FindProfileId(L"p") finds the earlier row and returns 5.
    m_profiles = {
        {1, 33037, 1, L"f", L""},  {2, 33040, 1, L"d", L""},  {3, 33038, 1, L"z", L""},   {5, 33039, 1, L"p", L""},
        {0, 33045, 1, L"fo", L""}, {4, 33039, 0, L"p", L""},  {6, 33044, 0, L"zp", L""},  {10, 33042, 1, L"o", L""},
        {11, 33043, 1, L"s", L""}, {20, 33041, 0, L"i", L""}, {21, 33098, 0, L"tb", L""}, {30, 33142, 0, L"f", L""},
    };

    // One flag set shared by the four entries at the end of this list.
    const int msOther = CSPF_OTHER | CSPF_OPER | CSPF_NOT_CARD | CSPF_DEFAULT;  // 0x183
    m_cspManager.SetCspEntry(L"Velbrin CSP", CSPF_CARD | CSPF_SSCD | CSPF_QUOREL, 1, 0);
    m_cspManager.SetCspEntry(
        L"SorvatCSP", CSPF_OPER | CSPF_CARD | CSPF_SSCD | CSPF_QUOREL | CSPF_OPTIONAL_KEY_NAME | CSPF_DEFAULT, 1, 0);
    m_cspManager.SetCspEntry(
        L"Microsoft Base Smart Card Crypto Provider",
        CSPF_OTHER | CSPF_OPER | CSPF_CARD | CSPF_SSCD | CSPF_QUOREL | CSPF_NOT_CARD | CSPF_DEFAULT, 1, 0);
    m_cspManager.SetCspEntry(L"Jex Pellox CSP v1.0", CSPF_CARD, 1, 0);
    m_cspManager.SetCspEntry(L"Oper CSP GPK4000", CSPF_OPER, 1, 0);
    m_cspManager.SetCspEntry(L"Microsoft Enhanced RSA and AES Cryptographic Provider", msOther, 1, 0);
    m_cspManager.SetCspEntry(L"Microsoft Enhanced RSA and AES Cryptographic Provider (Prototype)", msOther, 1, 0);
    m_cspManager.SetCspEntry(L"Microsoft Enhanced Cryptographic Provider v1.0", msOther, 1, 0);
    m_cspManager.SetCspEntry(L"Microsoft Strong Cryptographic Provider", msOther, 1, 0);

    // Both lists start out the same; IsSignatureOidAllowed reads only m_sha2SignatureOids.
    m_signatureOids = {kSha256WithRsa, kSha512WithRsa};
    m_sha2SignatureOids = {kSha256WithRsa, kSha512WithRsa};

    // The RA operator's address fields must be filled; these rules come
    // before any rule of the file.
    for (const wchar_t* field :
         {L"RA_EMAIL", L"RA_STREET", L"RA_HOUSE_NUM", L"RA_CITY", L"RA_PSC", L"RA_LOCALITY", L"RA_L", L"RA_ST"}) {
        // profile 10 limits each rule to that profile; certType keeps its default 0, so the rule
        // holds for every request type.
        DataFieldRule rule;
        rule.profile = 10;
        rule.fieldName = field;
        rule.mandatory = 1;
        m_dataFields.push_back(rule);
    }
}

void TConfig::SetParam(const std::wstring& name, const std::wstring& value)
{
    m_params[name] = value;
}

bool TConfig::GetParam(const std::wstring& name, std::wstring& value) const
{
    auto it = m_params.find(name);
    if (it == m_params.end())
        return false;
    value = it->second;
    return true;
}

// A missing name returns false and leaves value untouched, which lets ApplyParamOverrides keep
// m_qcSha1 and m_opSha1 at their current values.
bool TConfig::GetParamInt(const std::wstring& name, int& value) const
{
    auto it = m_params.find(name);
    if (it == m_params.end())
        return false;
    // An empty value reads as 0, so no caller is left with an unset int.
    value = it->second.empty() ? 0 : LeadingInt(it->second);
    return true;
}

bool TConfig::HasParam(const std::wstring& name) const
{
    return m_params.count(name) != 0;
}

bool TConfig::SkipProfile() const
{
    return HasParam(L"skipprofile");
}

// Only parameters already set through SetParam take effect; each field whose parameter is absent
// keeps its current value.
void TConfig::ApplyParamOverrides()
{
    std::wstring text;
    if (GetParam(L"lang", text))
        m_language = text;
    GetParamInt(L"qc_sha1", m_qcSha1);
    GetParamInt(L"op_sha1", m_opSha1);
    if (GetParam(L"mandates", text))
        ParseMandatesParam(text, m_mandates);
}

// The list is cleared first, so it is replaced even when no piece is valid. For example,
// "A;one|C|;x" keeps only {A, one}: "C" has no ';', and ";x" has an empty type after SplitAt.
void TConfig::ParseMandatesParam(const std::wstring& value, std::vector<MandateEntry>& mandates)
{
    mandates.clear();
    for (const std::wstring& part : SplitAll(value, L"|")) {
        if (part.find(L';') == std::wstring::npos)
            continue;
        const auto [type, text] = SplitAt(part, L";");
        MandateEntry entry{type, text};
        if (!entry.type.empty() && !entry.text.empty())
            mandates.push_back(entry);
    }
}

// The list is read from "san_types" on the first call and cached, which is why this method is not
// const. If the split yields no pieces, the read repeats on the next call.
bool TConfig::IsSanType(std::uint32_t flags)
{
    if (m_sanTypes.empty()) {
        std::wstring value;
        GetParam(L"san_types", value);
        m_sanTypes = SplitAll(value, L",");
    }
    const std::wstring name = GetRequestTypeName(flags);
    for (const std::wstring& item : m_sanTypes) {
        if (item == name)
            return true;
    }
    return false;
}

ProfileInfo* TConfig::FindProfile(int id)
{
    for (ProfileInfo& profile : m_profiles) {
        if (profile.id == id)
            return &profile;
    }
    return nullptr;
}

// Reuses the non-const search; the pointer is returned as const again, so no write can go through
// it.
const ProfileInfo* TConfig::FindProfile(int id) const
{
    return const_cast<TConfig*>(this)->FindProfile(id);
}

int TConfig::GetProfileValue(int id) const
{
    const ProfileInfo* profile = FindProfile(id);
    return profile ? profile->textId : 0;
}

std::wstring TConfig::GetProfileName(int id) const
{
    const ProfileInfo* profile = FindProfile(id);
    return profile ? profile->key : std::wstring();
}

// Returns -1 when no key matches and then leaves *id unchanged; id may be null.
int TConfig::FindProfileId(const std::wstring& key, int* id) const
{
    for (const ProfileInfo& profile : m_profiles) {
        if (profile.key == key) {
            if (id)
                *id = profile.id;
            return profile.id;
        }
    }
    return -1;
}

bool TConfig::GetProfile(int id, ProfileInfo& out) const
{
    const ProfileInfo* profile = FindProfile(id);
    if (!profile)
        return false;
    out = *profile;
    return true;
}

bool TConfig::SetProfileEnabled(int id, int enabled)
{
    ProfileInfo* profile = FindProfile(id);
    if (!profile)
        return false;
    profile->enabled = enabled;
    return true;
}

// Needs the profile to exist, to be enabled and not to list the type; an unknown id gives false.
bool TConfig::IsTypeAllowedByProfile(std::uint32_t flags, int id) const
{
    const ProfileInfo* profile = FindProfile(id);
    return profile && profile->enabled && !IsTypeInList(flags, profile->disabledTypes);
}

// Both profiles are built with enabled 0, so this is false until one of them is enabled.
bool TConfig::IsTypeAllowedByVarnekProfiles(std::uint32_t flags) const
{
    return IsTypeAllowedByProfile(flags, 20) || IsTypeAllowedByProfile(flags, 21);
}

// Appends without clearing, so the returned count includes any entries already in list.
int TConfig::GetExcludedProfiles(std::uint32_t flags, std::vector<ProfileInfo>& list) const
{
    for (const ProfileInfo& profile : m_profiles) {
        if (!profile.enabled || IsTypeInList(flags, profile.disabledTypes))
            list.push_back(profile);
    }
    return static_cast<int>(list.size());
}

std::uint32_t TConfig::GetRequestTypeCode(const std::wstring& name) const
{
    return RequestTypeCodeIn(m_requestTypes, name);
}

const RequestTypeInfo* TConfig::FindRequestType(std::uint32_t flags) const
{
    return FindRequestTypeIn(m_requestTypes, flags);
}

std::wstring TConfig::GetRequestTypeName(std::uint32_t flags) const
{
    return RequestTypeNameIn(m_requestTypes, flags);
}

std::wstring TConfig::GetRequestTypeFamily(std::uint32_t flags) const
{
    return RequestTypeFamilyIn(m_requestTypes, flags);
}

bool TConfig::IsTypeInList(std::uint32_t flags, const std::wstring& list) const
{
    // Renewal flags get an "R" prefix: a renewal whose type name is "QC" matches "RQC" in the
    // list, not "QC".
    const std::wstring name = (reqtype::IsRenewal(flags) ? L"R" : L"") + GetRequestTypeName(flags);
    for (const std::wstring& item : SplitAll(list, L",")) {
        if (item == name)
            return true;
    }
    return false;
}

bool TConfig::IsRequestTypeEnabled(std::uint32_t flags) const
{
    return IsTypeInList(flags, m_certTypes);
}

// Casts each catalogue code to flags and stops at the first one found in m_certTypes.
bool TConfig::IsAnyRequestTypeEnabled() const
{
    for (const RequestTypeInfo& row : m_requestTypes) {
        if (IsTypeInList(static_cast<std::uint32_t>(row.code), m_certTypes))
            return true;
    }
    return false;
}

// A nonzero "mandate_type_all" makes every type count, even one absent from m_mandates.
bool TConfig::IsMandateTypeAll(const std::wstring& type) const
{
    int all = 0;
    if (GetParamInt(L"mandate_type_all", all) && all != 0)
        return true;
    for (const MandateEntry& mandate : m_mandates) {
        if (mandate.type == type)
            return true;
    }
    return false;
}

std::wstring TConfig::GetMandateText(const std::wstring& type) const
{
    for (const MandateEntry& mandate : m_mandates) {
        if (mandate.type == type)
            return mandate.text;
    }
    return std::wstring();
}

bool TConfig::GetContentQmc(const std::wstring& name, int& value) const
{
    return GetContent(m_contentQmc, name, value);
}
bool TConfig::GetContentSc(const std::wstring& name, int& value) const
{
    return GetContent(m_contentSc, name, value);
}
bool TConfig::GetContentQc(const std::wstring& name, int& value) const
{
    return GetContent(m_contentQc, name, value);
}

// Exact, case-sensitive string comparison; an identifier that is only in m_signatureOids is not
// accepted.
bool TConfig::IsSignatureOidAllowed(const std::wstring& oid) const
{
    for (const std::wstring& allowed : m_sha2SignatureOids) {
        if (allowed == oid)
            return true;
    }
    return false;
}

// Static: the result does not depend on any loaded configuration.
std::wstring TConfig::GetDefaultSignatureOid()
{
    return kSha256WithRsa;
}
