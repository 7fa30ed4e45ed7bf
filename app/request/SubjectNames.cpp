// The subject name and alternative names of the request, with the texts
// other parts reuse: common name, joined address, identifiers.

#include <openssl/evp.h>

#include <cwchar>

#include "app/request/TCertRequest.h"
#include "app/request/internal/RequestInternal.h"
#include "app/shell/Configuration.h"
#include "app/shell/TConfig.h"
#include "app/shell/TextUtils.h"

namespace {

// Entries with these two OIDs go into the list with 1 and 0 as the last two values instead of 0
// and the label.
constexpr const wchar_t* kUpnOid = L"1.3.6.1.4.1.311.20.2.3";
constexpr const wchar_t* kIkMpsvOid = L"1.3.6.1.4.1.11801.2.1";
// These are string-type codes as AddRdnAttr receives them. Printable and IA5 values get their
// diacritics folded first.
constexpr int kPrintable = 4;
constexpr int kIa5 = 7;
constexpr int kUtf8 = 13;
// The length limit, in wide characters, at which BuildMandateCommonName starts shortening words.
constexpr std::size_t kMaxCommonName = 64;

void EraseSlashesIfPno(std::wstring& text)
{
    // Any text containing PNO loses every slash, e.g. "PNOSK-12/34" becomes "PNOSK-1234".
    if (text.find(L"PNO") != std::wstring::npos)
        EraseAll(L"/", text);
}

bool StartsWith(const std::wstring& text, const wchar_t* prefix)
{
    // compare clamps the length to the text, so a text shorter than the prefix compares unequal
    // instead of throwing.
    return text.compare(0, std::wcslen(prefix), prefix) == 0;
}

// A word of the mandate name as the shortening leaves it.
std::wstring ShortWord(const std::wstring& word)
{
    // Words of up to two characters, or three ending in a dot, stay as they are. Any other word
    // keeps its first letter, an "h" when the second letter is "h", and a dot: "Peter" gives "P."
    // and "Chudy" gives "Ch.".
    if (word.size() <= 2 || (word.size() == 3 && word[2] == L'.'))
        return word;
    std::wstring shortened(1, word[0]);
    if (word[1] == L'h')
        shortened += L'h';
    return shortened + L".";
}

}  // namespace

std::wstring Sha1Hex(const std::string& bytes)
{
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    // Empty text when OpenSSL fails; otherwise the 20 digest bytes as BytesToHexText formats them.
    if (EVP_Digest(bytes.data(), bytes.size(), digest, &length, EVP_sha1(), nullptr) != 1)
        return {};
    return BytesToHexText(digest, length, 0);
}

void AddRdnAttr(int stringType, int label, std::vector<TRDNAttr>& list, const std::wstring& oid,
                const std::wstring& value)
{
    // Trimming comes before the check, so an all-blank value is dropped like an empty one. Callers
    // can therefore pass optional fields without testing them.
    std::wstring trimmed = value;
    TrimSpaces(trimmed);
    if (oid.empty() || trimmed.empty())
        return;
    // Printable and IA5 strings cannot hold diacritics, so those are folded before the value is
    // stored.
    if (stringType == kPrintable || stringType == kIa5)
        trimmed = FoldDiacritics(trimmed);
    if (oid == kUpnOid || oid == kIkMpsvOid)
        list.emplace_back(oid, trimmed, stringType, 1, 0);
    else
        list.emplace_back(oid, trimmed, stringType, 0, label);
}

void AddAltNameAttr(int stringType, std::vector<TRDNAttr>& list, const std::wstring& nameType,
                    const std::wstring& value)
{
    // Alternative names reuse the subject path with label 0. nameType is the kind text ("2" for
    // email, "3" for DNS) or an other-name OID.
    AddRdnAttr(stringType, 0, list, nameType, value);
}

std::wstring MakeOrgIdentifierText(const std::wstring& type, const std::wstring& country, const std::wstring& number)
{
    // Example: type "NTR", country "SK" and number "123" give "NTRSK-123". A missing type or
    // number gives empty text, which AddRdnAttr then drops.
    if (type.empty() || number.empty())
        return {};
    return type + country + L"-" + number;
}

std::wstring MakeIdentifierText(const std::wstring& type, const std::wstring& country, const std::wstring& prefix,
                                const std::wstring& number)
{
    if (type.empty() || number.empty())
        return {};
    const TConfig& config = *GetConfiguration();
    // m_zav decides where the prefix goes: in front when set, and just before the number
    // otherwise. For example "NTR", "SK", "MANDANT", "1" gives "MANDANT NTRSK-1", or
    // "NTRSK-MANDANT 1" without m_zav.
    const bool zav = config.m_zav != 0;
    const std::wstring prefixText = prefix.empty() ? std::wstring() : prefix + L" ";
    std::wstring text;
    if (zav)
        text += prefixText;
    // Type SP is written as IDC, with the mandatary_idc_sp parameter between dashes after the
    // country. When that parameter is empty, no dash follows the country at all.
    text += type == L"SP" ? L"IDC" : type;
    text += country;
    if (type == L"SP") {
        std::wstring idcSp;
        config.GetParam(L"mandatary_idc_sp", idcSp);
        if (!idcSp.empty())
            text += L"-" + idcSp + L"-";
    } else {
        text += L"-";
    }
    if (!zav)
        text += prefixText;
    return text + number;
}

// ---- TCertRequest ----------------------------------------------------------

int TCertRequest::SubjectStringType() const
{
    // Flag 0x1 or 0x80 forces UTF-8 whatever string type is configured.
    return (m_flags & (0x1 | 0x80)) ? kUtf8 : m_string_type;
}

bool TCertRequest::ContentGate(const std::wstring& key) const
{
    const std::uint32_t t = reqtype::TypeOf(m_flags);
    int value = 1;
    // Only types 0x201, 0x202 and 0x2 consult the configuration; every other type shows the field.
    // A field shows only when the value is exactly 1.
    if (t == 0x201)
        Config().GetContentQmc(key, value);
    else if (t == 0x202 || t == 0x2)
        Config().GetContentSc(key, value);
    return value == 1;
}

std::wstring TCertRequest::GetFullName() const
{
    // For type 0x401 the full name is the common-name field, without titles.
    if (reqtype::TypeOf(m_flags) == 0x401)
        return m_cn_name;
    std::wstring name;
    if (!m_title1.empty())
        name += m_title1 + L" ";
    name += m_name + L" " + m_surname;
    if (!m_title2.empty())
        name += L" " + m_title2;
    return name;
}

std::wstring TCertRequest::BuildCommonName(bool shorten) const
{
    const std::uint32_t t = reqtype::TypeOf(m_flags);
    const bool oxa = Config().GetProject() == L"OXA";
    // The mandate check comes first, so a mandate type never reaches the 0x401, pseudonym or
    // organisation cases below.
    if (IsMandateType()) {
        if (t == 0x201)
            return BuildMandateCommonName(shorten);
        if (t == 0x8002)
            return L"AUT " + GetFullName();
        // The OXA project prefixes AUT and leaves out both titles.
        return oxa ? L"AUT " + m_name + L" " + m_surname : GetFullName();
    }
    if (t == 0x401)
        return m_cn_name;
    // An empty pseudonym gives an empty common name, and AddRdnAttr then leaves the RDN out.
    if (m_profile == 2)
        return m_pseudonym.empty() ? std::wstring() : m_pseudonym + L" - PSEUDONYM";
    if (IsOrganizationSubject() || (m_flags & 0x20000))
        return m_cn_corp;
    return oxa ? L"AUT " + m_name + L" " + m_surname : GetFullName();
}

std::wstring TCertRequest::BuildMandateCommonName(bool shorten) const
{
    const TConfig& config = Config();
    // A content setting the configuration does not report keeps the default of 1, which includes
    // the titles.
    int gate = 1;
    config.GetContentQmc(L"cn_title", gate);
    std::wstring name;
    if (gate == 1) {
        if (!m_title1.empty())
            name += m_title1 + L" ";
        name += m_name + L" " + m_surname;
        if (!m_title2.empty())
            name += L" " + m_title2;
    } else {
        name = m_name + L" " + m_surname;
    }
    // Removes the doubled blank left by an empty given name or surname.
    ReplaceAll(L"  ", L" ", name);

    int competency = 1;
    config.GetContentQmc(L"cn_competency", competency);
    std::wstring insert;
    int nameInsert = 0;
    // The mandate text is inserted only when the parameter exists and is non-zero.
    if (config.GetParamInt(L"mandate_name_insert", nameInsert) && nameInsert != 0)
        insert = L" " + config.GetMandateText(m_mandate_type);
    auto compose = [&](const std::wstring& n) {
        // With cn_competency at 1, the fixed word, the mandate type and any insert follow the
        // name; otherwise the name stands alone.
        return competency == 1 ? n + L" " + L"OPR\u00C1VNENIE" + L" " + m_mandate_type + insert : n;
    };

    std::wstring cn = compose(name);
    // Shortening only touches the name. The mandate suffix stays whole, so the result can still
    // exceed 64 when every word is already short.
    if (!shorten || cn.size() <= kMaxCommonName)
        return cn;
    std::vector<std::wstring> words;
    SplitText(name, L" ", words);
    // Words are shortened left to right, one per round, stopping as soon as the text fits. Titles
    // come first, so "Ing. Peter Novak" becomes "I. Peter Novak", then "I. P. Novak".
    for (std::size_t i = 0; i < words.size() && cn.size() > kMaxCommonName; ++i) {
        words[i] = ShortWord(words[i]);
        std::wstring joined;
        for (std::size_t j = 0; j < words.size(); ++j)
            joined += (j ? L" " : L"") + words[j];
        cn = compose(joined);
    }
    return cn;
}

std::wstring TCertRequest::GetJoinedAddress() const
{
    std::wstring text = m_city;
    // A separator is added only between non-empty parts. For example city "Town", no street, house
    // "5" and postcode "12345" give "Town 5, 12345".
    auto append = [&text](const wchar_t* separator, const std::wstring& part) {
        if (!text.empty() && !part.empty())
            text += separator;
        text += part;
    };
    append(L", ", m_street);
    append(L" ", m_house_num);
    append(L", ", m_psc);
    return text;
}

std::wstring TCertRequest::GetUpn() const
{
    if (IsQualifiedPersonal())
        return {};
    // With san_upn_partly the two parts are joined with no separator.
    if (Config().HasParam(L"san_upn_partly"))
        return m_ans_upn_part1 + m_ans_upn_part2;
    return m_ans_upn;
}

std::wstring TCertRequest::MakeSkIdentifier() const
{
    // Empty unless m_skid is set, the flags are exactly 0x1 or 0x81 or carry 0x100000, and the
    // subject is not an organisation.
    if (!m_skid || !(m_flags == 0x1 || m_flags == 0x81 || (m_flags & 0x100000)) || IsOrganizationSubject())
        return {};
    // The type, country and special part run together, then a dash and the number.
    std::wstring text = m_typeid + m_country + m_numid_spec + L"-" + m_numid;
    EraseSlashesIfPno(text);
    return text;
}

std::wstring TCertRequest::GetMandantIdentifier() const
{
    if (reqtype::TypeOf(m_flags) != 0x201)
        return {};
    // The country is fixed to SK, and the MANDANT prefix is placed by MakeIdentifierText's m_zav
    // rule.
    return MakeIdentifierText(m_mandator_sn_type, L"SK", L"MANDANT", m_mandator_sn_value);
}

std::wstring TCertRequest::GetSerialNumberText(int index) const
{
    const std::uint32_t t = reqtype::TypeOf(m_flags);
    std::wstring text;
    if (t == 0x401) {
        if (index == 0)
            text = MakeIdentifierText(m_org_skid_primary_type, m_org_skid_country, L"", m_org_skid_primary_value);
        else if (index == 1)
            text = MakeIdentifierText(m_org_skid_optional_type, m_org_skid_country, L"", m_org_skid_optional_value);
    } else if (t == 0x201) {
        if (index == 0)
            text = IsSlovakCountry() ? MakeIdentifierText(m_mandatary_sn_type, m_country, L"", m_mandatary_sn_value)
                                     : MakeSkIdentifier();
        else if (index == 1)
            text = MakeIdentifierText(m_mandatary_sn2_type, m_country, L"", m_mandatary_sn2_value);
        else if (index == 2)
            text = MakeIdentifierText(m_mandatary_org_id_type, m_org_country, L"", m_mandatary_org_id_value);
        else if (index == 3)
            text = GetMandantIdentifier();
    } else if (index == 0) {
        text = MakeSkIdentifier();
    }
    // Applied again to every index, since MakeIdentifierText leaves slashes in place.
    EraseSlashesIfPno(text);
    return text;
}

void TCertRequest::AddMandateSerialNumber(int index, std::vector<TRDNAttr>& list) const
{
    const std::wstring value = GetSerialNumberText(index);
    int label = 0;
    // The prefixes are checked in order on the finished text. "MANDANT NTR" covers the m_zav
    // placement of the mandant's prefix. Any other text keeps label 0.
    if (StartsWith(value, L"PNO"))
        label = 33222;
    else if (StartsWith(value, L"IDC"))
        label = 33224;
    else if (StartsWith(value, L"PAS"))
        label = 33223;
    else if (StartsWith(value, L"SZ:"))
        label = 33225;
    else if (StartsWith(value, L"VAT"))
        label = 33226;
    else if (StartsWith(value, L"NTR") || StartsWith(value, L"MANDANT NTR"))
        label = 33227;
    AddRdnAttr(kPrintable, label, list, L"2.5.4.5", value);
}

std::wstring TCertRequest::GetGivenNameAttribute() const
{
    // Given name and surname become RDNs of their own only with m_zav, outside profile 2 and for
    // non-organisation subjects.
    return Config().m_zav && m_profile != 2 && !IsOrganizationSubject() ? m_name : std::wstring();
}

std::wstring TCertRequest::GetSurnameAttribute() const
{
    return Config().m_zav && m_profile != 2 && !IsOrganizationSubject() ? m_surname : std::wstring();
}

std::wstring TCertRequest::GetPseudonymAttribute() const
{
    return Config().m_zav && m_profile == 2 ? m_pseudonym : std::wstring();
}

std::wstring TCertRequest::GetCountry() const
{
    return m_country;
}

std::wstring TCertRequest::GetLocality() const
{
    if (!ContentGate(L"locality"))
        return {};
    // With m_zav, or flags exactly 0x60002, the locality is the city alone; otherwise it is the
    // joined city, street, house number and postcode.
    return Config().m_zav || m_flags == 0x60002 ? m_city : GetJoinedAddress();
}

std::wstring TCertRequest::GetStateOrProvince() const
{
    return ContentGate(L"state_or_province") ? m_locality : std::wstring();
}

std::wstring TCertRequest::GetInitials() const
{
    // Outside profile 2, initials appear for qualified personal requests, or when any of the flags
    // 0x2, 0x80 or 0x100 is set.
    if (m_profile != 2 && (IsQualifiedPersonal() || (m_flags & (0x2 | 0x80 | 0x100))))
        return m_initials;
    return {};
}

std::wstring TCertRequest::GetGenerationQualifier() const
{
    return m_profile != 2 ? m_gq : std::wstring();
}

std::wstring TCertRequest::GetJobTitle(int index) const
{
    // m_jobtitles 1 shows titles for every profile. Otherwise profiles 1, 2 and 10 and
    // organisation subjects get none, and the job_title gate applies on top.
    const bool shown =
        m_jobtitles == 1 || (m_profile != 1 && m_profile != 2 && m_profile != 10 && !IsOrganizationSubject());
    if (!shown || !ContentGate(L"job_title"))
        return {};
    // Titles 1 and 2 also need profile 30 or m_jobtitles 1.
    if (index == 1 || index == 2) {
        if (m_profile != 30 && m_jobtitles != 1)
            return {};
        return index == 1 ? m_jobtitle1 : m_jobtitle2;
    }
    if (index != 0)
        return {};
    if (Config().GetProject() == L"OXA") {
        // The authority of this project identifies the holder by this hash.
        if (m_birth_number.empty())
            return {};
        // In the OXA project the first title is always this hash text of the birth number's ToAnsi
        // bytes, never m_jobtitle.
        return L"OXAPNOSK-" + Sha1Hex(ToAnsi(m_birth_number));
    }
    return m_jobtitle;
}

std::wstring TCertRequest::GetOrganization(int index) const
{
    if (!ContentGate(L"org"))
        return {};
    // The organisation needs HasOrganizationData, while the first unit needs HasOrganization.
    if (index == 0)
        return HasOrganizationData() ? m_o : std::wstring();
    // Only type 0x201 has a second organisation: the mandator's, prefixed with MANDANT.
    if (index == 1 && reqtype::TypeOf(m_flags) == 0x201)
        return L"MANDANT " + m_mandator_o;
    return {};
}

std::wstring TCertRequest::GetOrganizationalUnit(int index) const
{
    if (!ContentGate(L"org_unit"))
        return {};
    if (index == 0)
        return HasOrganization() ? m_ou : std::wstring();
    if (index == 1 || index == 2) {
        const wchar_t* field = index == 1 ? L"RA_OU1_B" : L"RA_OU2_B";
        // Profile 6 keeps both extra units even when their fields are hidden.
        if (m_profile != 6 && IsFieldHidden(true, field))
            return {};
        return index == 1 ? m_ou1 : m_ou2;
    }
    return {};
}

// The list order is the call order: common name, given name, surname, email, country and
// pseudonym, then the type's body and, with m_zav, the tail. Always returns 1.
int TCertRequest::BuildSubjectAttributes(std::vector<TRDNAttr>& list, int forDisplay) const
{
    const int T = SubjectStringType();
    const bool zav = Config().m_zav != 0;
    const std::uint32_t t = reqtype::TypeOf(m_flags);

    // The common-name label is the pseudonym one in profile 2 without m_zav, and its own label for
    // type 0x401.
    int cnLabel = 33057;
    if (!zav && m_profile == 2)
        cnLabel = 33071;
    else if (t == 0x401)
        cnLabel = 33240;
    // Passing true lets BuildMandateCommonName shorten a mandate common name to fit 64 characters.
    AddRdnAttr(T, cnLabel, list, L"2.5.4.3", BuildCommonName(true));
    AddRdnAttr(T, 33210, list, L"2.5.4.42", GetGivenNameAttribute());
    AddRdnAttr(T, 33211, list, L"2.5.4.4", GetSurnameAttribute());
    AddRdnAttr(kIa5, 33068, list, L"1.2.840.113549.1.9.1", m_email);
    AddRdnAttr(kPrintable, 33059, list, L"2.5.4.6", GetCountry());
    AddRdnAttr(T, 33071, list, L"2.5.4.65", GetPseudonymAttribute());

    AddSubjectBody(list, forDisplay);
    if (zav)
        AddSubjectTail(list);
    return 1;
}

void TCertRequest::AddSubjectBody(std::vector<TRDNAttr>& list, int forDisplay) const
{
    const int T = SubjectStringType();
    const std::uint32_t t = reqtype::TypeOf(m_flags);
    // Each lambda adds a fixed group of RDNs. The branches below differ only in which groups they
    // take and in what order, and that order becomes the order in the request.
    auto O = [&] {
        AddRdnAttr(T, 33062, list, L"2.5.4.10", GetOrganization(0));
        AddRdnAttr(T, 33062, list, L"2.5.4.10", GetOrganization(1));
    };
    auto OU = [&] {
        for (int i = 0; i < 3; ++i)
            AddRdnAttr(T, 33063, list, L"2.5.4.11", GetOrganizationalUnit(i));
    };
    auto ADDR = [&](bool streetAlone) {
        // m_addr_in_req 0 leaves out locality, street and postcode; the state is added separately
        // by ST.
        if (m_addr_in_req == 0)
            return;
        AddRdnAttr(T, 33261, list, L"2.5.4.7", GetLocality());
        // With streetAlone the house number is left out of the street RDN. With flags 0x60002,
        // GetLocality also gives the city alone, so the number appears nowhere.
        AddRdnAttr(T, 33094, list, L"2.5.4.9", streetAlone ? m_street : m_street + L" " + m_house_num);
        AddRdnAttr(T, 33250, list, L"2.5.4.17", m_psc);
    };
    auto ST = [&] { AddRdnAttr(T, 33095, list, L"2.5.4.8", GetStateOrProvince()); };
    auto TITLE = [&] {
        for (int i = 0; i < 3; ++i)
            AddRdnAttr(T, 33084, list, L"2.5.4.12", GetJobTitle(i));
    };
    auto INI = [&] {
        AddRdnAttr(T, 33067, list, L"2.5.4.43", GetInitials());
        AddRdnAttr(T, 33070, list, L"2.5.4.44", GetGenerationQualifier());
    };

    if (t == 0x201) {
        // Type 0x201 puts the two holder serial numbers before the organisations, and the
        // organisation and mandant ones after the titles.
        AddMandateSerialNumber(0, list);
        AddMandateSerialNumber(1, list);
        O();
        OU();
        ADDR(false);
        ST();
        TITLE();
        AddMandateSerialNumber(2, list);
        AddMandateSerialNumber(3, list);
    } else if (t == 0x202 || t == 0x2) {
        O();
        OU();
        ADDR(false);
        ST();
        TITLE();
        INI();
    } else if (t == 0x401) {
        // Type 0x401 carries the primary and optional organisation identifiers as two
        // serial-number RDNs with their own labels.
        AddRdnAttr(kPrintable, 33238, list, L"2.5.4.5", GetSerialNumberText(0));
        AddRdnAttr(kPrintable, 33239, list, L"2.5.4.5", GetSerialNumberText(1));
        O();
        OU();
    } else {
        // Profile 10 requests leave these to the authority; the summary
        // still shows them.
        if (!(m_profile == 10 && forDisplay == 0)) {
            ADDR(m_flags == 0x60002);
            ST();
            INI();
            TITLE();
        }
        // Flags exactly 0xA0002 leave out the organisation and its units.
        if (m_flags != 0xA0002) {
            O();
            OU();
        }
        AddRdnAttr(kPrintable, 33069, list, L"2.5.4.5", GetSerialNumberText(0));
    }
}

void TCertRequest::AddSubjectTail(std::vector<TRDNAttr>& list) const
{
    const int T = SubjectStringType();
    const std::uint32_t t = reqtype::TypeOf(m_flags);
    const bool slovak = Config().IsSlovak();
    // The organisation identifier goes in for types 0x201, 0x800 and 0x1000, and for any type that
    // has one.
    if (t == 0x201 || t == 0x800 || t == 0x1000 || HasOrganizationIdentifier())
        AddRdnAttr(T, 33252, list, L"2.5.4.97", MakeOrgIdentifierText(m_org_id_type, m_org_country, m_org_id));
    if (t == 0x201)
        AddRdnAttr(T, 33252, list, L"2.5.4.97", GetMandantIdentifier());
    // A Slovak configuration adds the holder's identifier unless HasSkIdent reports that one is
    // already present.
    if (slovak && !HasSkIdent())
        AddRdnAttr(kPrintable, 33069, list, L"2.5.4.5", MakeIdentifierText(m_typeid, m_country, L"", m_numid));
    // Flags carrying both 0x80 and 0x2 in a Slovak configuration skip the second serial number.
    const bool slovakQuorelCommercial = (m_flags & 0x80) && (m_flags & 0x2) && slovak;
    if ((IsQualifiedPersonal() || (m_flags & 0x2)) && !IsOrganizationSubject() && !slovakQuorelCommercial)
        AddRdnAttr(kPrintable, 33260, list, L"2.5.4.5", MakeIdentifierText(m_sn2_type, m_country, L"", m_sn2));
    // Types 0x4002 and 0x8002 also carry the mandatary's identifier as a serial number.
    if (t == 0x4002 || t == 0x8002)
        AddRdnAttr(kPrintable, 33222, list, L"2.5.4.5",
                   MakeIdentifierText(m_mandatary_sn_type, m_country, L"", m_mandatary_sn_value));
}

int TCertRequest::BuildSubjectAltNames(std::vector<TRDNAttr>& list) const
{
    // The email item always goes first; an empty address is dropped by AddRdnAttr.
    AddAltNameAttr(kIa5, list, L"2", m_ans_email);
    if (IsSanEnabled(true)) {
        // DNS names go in only when IsSanEnabled(true) holds, each as its own kind "3" item.
        for (const std::wstring& dns : m_dns_names)
            AddAltNameAttr(kIa5, list, L"3", dns);
    }
    if (!IsQualifiedPersonal())
        AddAltNameAttr(kUtf8, list, kUpnOid, GetUpn());
    // Always 1, whatever was added.
    return 1;
}
