/*
 * Holds the built-in catalogue of request types and maps between names and type words by
 * first-match linear search, and the reqtype functions decide from a word what a request has. Each
 * catalogue row pairs a type code with a short name, a family name and three resource ids. A type
 * word carries the type code in the REQTYPE_MASK bits and the renewal flag in REQTYPE_RENEWAL, and
 * a renewal's name is its type's name with a leading R. The reqtype functions test bits of the
 * word or compare TypeOf(word), often together with a profile number.
 */
#include "app/reqtypes/RequestTypes.h"

std::vector<RequestTypeInfo> BuiltInRequestTypes()
{
    // Order matters: look-ups stop at the first match, so the duplicate 0x101
    // row at the end is never found and "SC" always means 0x2.
    return {
        {0x1, L"QC", L"QC", 33006, 33020, 33013},
        {0x41, L"QSS", L"QSC", 33012, 33023, 33016},
        {0x11, L"QP", L"QC", 33010, 33021, 33014},
        {0x2, L"SC", L"SC", 33007, 33024, 33017},
        {0x6, L"SS", L"SC", 33008, 33025, 33018},
        {0xA, L"SP", L"SC", 33009, 33026, 33019},
        {0x81, L"QD", L"QD", 33108, 33111, 33112},
        {0x82, L"SD", L"SD", 33108, 33111, 33112},
        {0x800, L"QES", L"QES", 33253, 33254, 33013},
        {0x1000, L"SES", L"SES", 33255, 33256, 33017},
        {0x201, L"QMC", L"QMC", 33194, 33195, 33196},
        {0x202, L"SC", L"SC", 33007, 33024, 33017},
        {0x4002, L"SC", L"SC", 33007, 33024, 33017},
        {0x8002, L"SC", L"SC", 33007, 33024, 33017},
        {0x401, L"QS-PE-CZSK", L"QS-PE-CZSK", 33228, 33229, 33230},
        {0x101, L"QC", L"QC", 33143, 33144, 33145},
        {0x102, L"SC", L"QC", 33143, 33144, 33145},
        {0x20000, L"SSL", L"SSL", 33247, 33248, 33249},
        {0x60002, L"S-SSL-SV", L"SSL", 33241, 33242, 33243},
        {0xA0002, L"S-SSL-DV", L"SSL", 33244, 33245, 33246},
        {0x101, L"QC", L"QC", 33143, 33144, 33145},
        {0x12, L"S-EID", L"S-EID", 33275, 33276, 33277},
        {0x100001, L"QU-EID-CZ", L"Q-PE-CZ", 33271, 33272, 33273},
        {0x100002, L"QU-EID-CZ", L"S-EID", 33271, 33272, 33273},
    };
}

std::uint32_t RequestTypeCodeIn(const std::vector<RequestTypeInfo>& catalogue, const std::wstring& name)
{
    if (name.size() < 2)
        return 0;
    // A leading R counts only on names longer than two. "RQC" looks up "QC" and gives 0x1 |
    // REQTYPE_RENEWAL, while a two-letter name such as "RX" is looked up as it stands.
    const bool renewal = name.size() > 2 && name[0] == L'R';
    const std::wstring key = renewal ? name.substr(1) : name;
    for (const RequestTypeInfo& row : catalogue) {
        if (row.name == key)
            return static_cast<std::uint32_t>(row.code) | (renewal ? REQTYPE_RENEWAL : 0);
    }
    // An unknown name gives 0, the same as a name that is too short.
    return 0;
}

const RequestTypeInfo* FindRequestTypeIn(const std::vector<RequestTypeInfo>& catalogue, std::uint32_t word)
{
    // Bits outside the mask, the renewal flag among them, are dropped, so a renewal finds the row
    // of its base type.
    const std::uint32_t type = word & REQTYPE_MASK;
    for (const RequestTypeInfo& row : catalogue) {
        if (static_cast<std::uint32_t>(row.code) == type)
            return &row;
    }
    return nullptr;
}

std::wstring RequestTypeNameIn(const std::vector<RequestTypeInfo>& catalogue, std::uint32_t word)
{
    const RequestTypeInfo* row = FindRequestTypeIn(catalogue, word);
    return row ? row->name : L"??";
}

std::wstring RequestTypeFamilyIn(const std::vector<RequestTypeInfo>& catalogue, std::uint32_t word)
{
    const RequestTypeInfo* row = FindRequestTypeIn(catalogue, word);
    return row ? row->family : L"??";
}

namespace reqtype {

namespace {
bool Bits(std::uint32_t word, std::uint32_t mask)
{
    return (word & mask) != 0;
}
bool ProfileIs4Or5(int profile)
{
    return profile == 4 || profile == 5;
}
// Profiles whose holder is a private person without organisation data.
bool IsPersonalProfile(int profile)
{
    return profile == 1 || profile == 2 || profile == 30;
}
}  // namespace

bool IsQualifiedPersonal(std::uint32_t word)
{
    const std::uint32_t t = TypeOf(word);
    // The bit test covers the whole word, so qualified types such as 0x11, 0x81, 0x201 and
    // 0x100001 count. 0x41 and 0x401 carry bit 0x1 yet are excluded.
    return Bits(word, 0x1) && t != 0x6 && t != 0x41 && t != 0x401;
}

bool IsIdentityType(std::uint32_t word)
{
    // Bit 0x100000 covers both QU-EID-CZ codes, 0x100001 and 0x100002.
    return Bits(word, 0x100000) || TypeOf(word) == 0x12;
}
bool IsNotIdentityType(std::uint32_t word)
{
    return !IsIdentityType(word);
}
bool IsQualifiedMandate(std::uint32_t word)
{
    return TypeOf(word) == 0x201;
}

bool IsMandateType(std::uint32_t word)
{
    const std::uint32_t t = TypeOf(word);
    return Bits(word, 0x200) || t == 0x4002 || t == 0x8002;
}

bool HasMandateSecondCert(std::uint32_t word, int qmcQuorel)
{
    return IsMandateType(word) && qmcQuorel != 0;
}
bool HasMandateThirdCert(std::uint32_t word, int qmcMorvel)
{
    return IsMandateType(word) && qmcMorvel != 0;
}

bool HasSecondRequest(std::uint32_t word, int qmcQuorel, int qmcMorvel)
{
    // The bits 0x80, 0x100 and 0x100000 mark the 0x8x, 0x10x and 0x10000x pairs of the catalogue.
    return Bits(word, 0x100180) || HasMandateSecondCert(word, qmcQuorel) || HasMandateThirdCert(word, qmcMorvel);
}

bool IsMorvelCommercial(std::uint32_t word)
{
    return TypeOf(word) == 0x4002;
}
bool IsMorvelAuthentication(std::uint32_t word)
{
    return TypeOf(word) == 0x8002;
}
bool IsQualifiedSystemSk(std::uint32_t word)
{
    return TypeOf(word) == 0x401;
}
bool IsQualifiedSeal(std::uint32_t word)
{
    return TypeOf(word) == 0x800;
}
bool IsCommercialSeal(std::uint32_t word)
{
    return TypeOf(word) == 0x1000;
}

bool IsOrganizationSubject(std::uint32_t word, int profile)
{
    if (TypeOf(word) == 0x2002)
        return true;
    // Any word with bit 0x2 counts here, 0x12, 0x82 and 0x202 among them, and is an organisation
    // only under profile 4 or 5.
    if (Bits(word, 0x2))
        return ProfileIs4Or5(profile);
    // These are whole-word comparisons, so they match only with no other bit set.
    if (word == 0x41 || word == 0x401)
        return ProfileIs4Or5(profile);
    return word == 0x800 || word == 0x1000;
}

bool IsPersonSubject(std::uint32_t word, int profile)
{
    const std::uint32_t t = TypeOf(word);
    if (t == 0x2002)
        return false;
    if (Bits(word, 0x2)) {
        if (ProfileIs4Or5(profile))
            return false;
    } else {
        if ((word == 0x41 || word == 0x401) && ProfileIs4Or5(profile))
            return false;
        if (word == 0x800 || word == 0x1000)
            return false;
    }
    if (IsQualifiedPersonal(word))
        return true;
    // For example, 0x41 under profile 1 fails every test above and is a person by profile, while
    // under profile 3 it is not.
    if (Bits(word, 0x180) || IsIdentityType(word) || IsMandateType(word) || Bits(word, 0x2))
        return true;
    return profile == 1 || profile == 10 || profile == 20 || profile == 21;
}

bool CanHaveSkIdent(std::uint32_t word, int profile)
{
    // The whole word is compared on purpose: a renewal of QC has no Slovak id.
    const bool candidate = word == 0x1 || word == 0x81 || Bits(word, 0x100000);
    // 0x100002 under profile 4 is a candidate, but it has bit 0x2 and so is an organisation: no
    // Slovak id.
    return candidate && !IsOrganizationSubject(word, profile);
}

bool HasSkIdent(std::uint32_t word, int profile, int skid)
{
    return skid != 0 && CanHaveSkIdent(word, profile);
}

bool IsSlovakCountry(const std::wstring& country)
{
    // The check is exactly two characters, either case: "sk" matches, while "SVK" and " SK" do
    // not.
    return country.size() == 2 && (country[0] == L'S' || country[0] == L's') &&
           (country[1] == L'K' || country[1] == L'k');
}

bool HasOrganization(std::uint32_t word, int profile)
{
    // This differs from HasOrganizationData only in the 0x202 type, which has an organisation even
    // under personal profiles 1, 2 and 30.
    return word == 0x800 || word == 0x1000 || TypeOf(word) == 0x202 || !IsPersonalProfile(profile);
}

bool HasOrganizationData(std::uint32_t word, int profile)
{
    return word == 0x800 || word == 0x1000 || !IsPersonalProfile(profile);
}

bool IsOrganizationMandatory(std::uint32_t word, int profile)
{
    if (TypeOf(word) == 0x2002)
        return true;
    // 0x800 under profile 1 is mandatory, since seals have organisation data whatever the profile.
    // 0x2 under profile 4 is not.
    return HasOrganizationData(word, profile) && profile != 4 && profile != 20 && profile != 21;
}

bool HasOrganizationIdentifier(std::uint32_t word, int profile, std::optional<int> contentScOrgId)
{
    const std::uint32_t t = TypeOf(word);
    // An explicit setting other than 1 switches the identifier off for these three types before
    // any other rule, while an empty optional leaves them to the rules below.
    if ((t == 0x202 || t == 0x4002 || t == 0x8002) && contentScOrgId && *contentScOrgId != 1)
        return false;
    if (t == 0x2002)
        return true;
    if (Bits(word, 0x2)) {
        if (ProfileIs4Or5(profile))
            return true;
    } else {
        if ((word == 0x41 || word == 0x401) && ProfileIs4Or5(profile))
            return true;
        if (word == 0x800 || word == 0x1000)
            return true;
    }
    return profile == 0 || profile == 3 || profile == 20 || profile == 21;
}

bool IsSanEnabled(std::uint32_t word, bool excludeQualifiedPersonal, int quorelEku, bool sanType, bool expertMode)
{
    const std::uint32_t t = TypeOf(word);
    // This comes before the seal test, so a word with bit 0x80 and the setting at 1 is enabled
    // even if it would otherwise be refused.
    if (Bits(word, 0x80) && quorelEku == 1)
        return true;
    if (t == 0x800 || t == 0x1000)
        return false;
    if (sanType)
        return !excludeQualifiedPersonal || !IsQualifiedPersonal(word);
    // Bit 0x20000 marks the SSL types 0x20000, 0x60002 and 0xA0002.
    if (Bits(word, 0x20000))
        return true;
    if (IsQualifiedPersonal(word))
        return false;
    return expertMode;
}

std::uint32_t GetSecondRequestType(std::uint32_t word, int qmcQuorel)
{
    // The tests run in this order, so a word with several of these bits takes the first one's
    // type.
    if (Bits(word, 0x80))
        return 0x82;
    if (Bits(word, 0x100000))
        return 0x100002;
    if (Bits(word, 0x100))
        return 0x102;
    if (HasMandateSecondCert(word, qmcQuorel))
        return 0x202;
    return 0;
}

std::uint32_t TypeForCommercialAnswer(const std::wstring& value)
{
    if (value == L"1")
        return 0x6;
    if (value == L"2")
        return 0x2002;
    if (value == L"3")
        return 0x12;
    // Any other answer, the empty one included, gives 0x2.
    return 0x2;
}

std::uint32_t TypeForQualifiedAnswer(const std::wstring&)
{
    return 0x1;
}

std::uint32_t TypeForSslAnswer(const std::wstring& value)
{
    // Anything but "1" gives 0x60002.
    return value == L"1" ? 0xA0002 : 0x60002;
}

}  // namespace reqtype
