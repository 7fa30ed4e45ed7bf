// The enrolment parameter block that goes to the authority with one PKCS#10
// request: "key=value" lines in a fixed order.

#include "app/request/TCertRequest.h"
#include "app/shell/TConfig.h"
#include "app/shell/TextUtils.h"

namespace {

// Collects the block as lines that each end in LF. Text() returns the finished block.
class BlockWriter {
public:
    // The format has no escaping: a line break inside a value would add a
    // line the authority reads as its own key, so CR and LF are dropped.
    void Line(const wchar_t* key, const std::wstring& value)
    {
        m_text += key;
        m_text += L'=';
        for (wchar_t c : value) {
            if (c != L'\r' && c != L'\n')
                m_text += c;
        }
        m_text += L'\n';
    }
    void LineIfNotEmpty(const wchar_t* key, const std::wstring& value)
    {
        if (!value.empty())
            Line(key, value);
    }
    // Written without filtering, so the PEM request keeps its own line breaks.
    void Raw(const std::wstring& text)
    {
        m_text += text;
        m_text += L'\n';
    }
    const std::wstring& Text() const { return m_text; }

private:
    std::wstring m_text;
};

// What the steps share: the request, the configuration and the block.
struct Enrolment {
    TCertRequest& r;
    const TConfig& config;
    BlockWriter& out;
    // w is the whole request word from m_flags, and t is what reqtype::TypeOf derives from it. The
    // steps compare one or the other against fixed codes.
    std::uint32_t w;
    std::uint32_t t;
    bool zav;
    bool slovak;
    // Set when the configuration has the no_orginfo parameter. It suppresses the organization
    // address and FIRMA lines.
    bool noOrgInfo;

    std::wstring Code(std::uint32_t word) const { return config.GetRequestTypeName(word); }
};

void WriteHead(const Enrolment& e, const std::wstring& pem)
{
    e.out.Raw(L"EnrollType=JexEnroll");
    e.out.Raw(pem);
    // ChallengePassword is written even when empty. Email prefers m_ans_email and falls back to
    // m_email, with no line when both are empty.
    e.out.Line(L"Platnost", std::to_wstring(e.r.GetValidity(false)));
    e.out.Line(L"ChallengePassword", e.r.m_revoke_passwd);
    e.out.LineIfNotEmpty(L"Email", !e.r.m_ans_email.empty() ? e.r.m_ans_email : e.r.m_email);
}

// A renewal block carries only the type code, the renewal marker and the serial number: no
// profile, person, address or organization.
void WriteRenewal(const Enrolment& e)
{
    e.out.Line(L"Type", e.Code(e.w));
    e.out.Line(L"Renewal", L"TRUE");
    e.out.LineIfNotEmpty(L"RENEWALSN", e.r.m_renewal_sn);
}

void WriteProfile(const Enrolment& e)
{
    int profile = e.r.m_profile;
    // Types 0x800 and 0x1000 always send profile 5. Word 0x41 with profile 5 becomes 11, except
    // under a Slovak configuration.
    if (e.t == 0x800 || e.t == 0x1000)
        profile = 5;
    else if (e.w == 0x41 && e.r.m_profile == 5 && !e.slovak)
        profile = 11;
    e.out.Line(L"Profil", e.config.GetProfileName(profile));
}

// The authority's type code under the hierarchical (zav) scheme.
std::wstring HierarchicalTypeCode(const Enrolment& e)
{
    const std::uint32_t w = e.w;
    const std::uint32_t t = e.t;
    // Order matters: t codes are tested before w. Word 0x2 with profile 5 must come before plain
    // 0x2, and identity types before the country split. Example: w 0x1 in a non-Slovak
    // configuration gives Q-PE-SK when the request has an SK identifier, else Q-PE-CZ.
    if (t == 0x201)
        return L"Q-MA-SK";
    if (t == 0x202 || t == 0x4002 || t == 0x8002)
        return L"S-PE";
    if (t == 0x1000)
        return L"S-ES";
    if (w == 0x2 && e.r.m_profile == 5)
        return L"S-SE";
    if (w == 0x2)
        return L"S-PE";
    if (w == 0x82)
        return L"S-QU";
    if (e.r.IsIdentityType())
        return e.config.GetRequestTypeFamily(w);
    if (e.slovak) {
        if (w == 0x1)
            return L"Q-PE-SK";
        if (w == 0x81)
            return L"Q-QU-SK";
        if (t == 0x800)
            return L"Q-ES-SK";
        return e.Code(w);
    }
    if (w == 0x1)
        return e.r.HasSkIdent() ? L"Q-PE-SK" : L"Q-PE-CZ";
    if (w == 0x81)
        return L"Q-QU-CZ";
    if (t == 0x800)
        return L"Q-ES-CZ";
    return e.Code(w);
}

// The type lines; false for the server types, whose block has no person.
bool WriteType(const Enrolment& e)
{
    // Types 0x6 and 0x41 stop after the SS line with false, so no person data follows. Type 0x2002
    // also writes SS but returns true. Outside zav, 0x6 uses the name of word 0x2 and 0x2002 the
    // fixed "SC".
    if (e.t == 0x6) {
        e.out.Line(L"Type", e.zav ? L"S-SE" : e.Code(0x2));
        e.out.Line(L"SS", L"1");
        return false;
    }
    if (e.t == 0x41) {
        e.out.Line(L"Type", e.zav ? L"QS-SE-CZ" : e.Code(e.w));
        e.out.Line(L"SS", L"1");
        return false;
    }
    if (e.t == 0x2002) {
        e.out.Line(L"Type", e.zav ? L"S-SE" : L"SC");
        e.out.Line(L"SS", L"1");
        return true;
    }
    e.out.Line(L"Type", e.zav ? HierarchicalTypeCode(e) : e.Code(e.w));
    return true;
}

void WritePersonNames(const Enrolment& e)
{
    TCertRequest& r = e.r;
    // The country goes under OP_COUNTRY for a person subject and under FSTAT otherwise. MPSVIK is
    // sent only when bit 0x2 of the word is clear.
    e.out.Line(r.IsPersonSubject() ? L"OP_COUNTRY" : L"FSTAT", r.m_country);
    if (r.m_ikmpsv && !(e.w & 0x2))
        e.out.Line(L"MPSVIK", L"yes");
    e.out.LineIfNotEmpty(L"OP_titul", r.m_title1);
    e.out.LineIfNotEmpty(L"OP_jmeno", r.m_name);
    e.out.LineIfNotEmpty(L"OP_prijmeni", r.m_surname);
    e.out.LineIfNotEmpty(L"OP_titul2", r.m_title2);
    if (!r.m_birth_number.empty()) {
        // The authority wants the digits alone; the request keeps them so.
        // Blanks go too: the data check ignored them like the "/".
        EraseAll(L"/", r.m_birth_number);
        EraseAll(L" ", r.m_birth_number);
        e.out.Line(L"OP_RDC", r.m_birth_number);
    }
}

void WriteAddress(const Enrolment& e)
{
    const TCertRequest& r = e.r;
    // Organization keys, including the joined FADRESA, are used only for a non-person subject when
    // no_orginfo is off. Otherwise the same fields go under the personal OP_ keys.
    if (!r.IsPersonSubject() && !e.noOrgInfo) {
        e.out.LineIfNotEmpty(L"FADRESA", r.GetJoinedAddress());
        e.out.LineIfNotEmpty(L"FULICE", r.m_street);
        e.out.LineIfNotEmpty(L"FCISLOULICE", r.m_house_num);
        e.out.LineIfNotEmpty(L"FMESTO", r.m_city);
        e.out.LineIfNotEmpty(L"FPSC", r.m_psc);
    } else {
        e.out.LineIfNotEmpty(L"OP_ulice", r.m_street);
        e.out.LineIfNotEmpty(L"OP_cisloulice", r.m_house_num);
        e.out.LineIfNotEmpty(L"OP_mesto", r.m_city);
        e.out.LineIfNotEmpty(L"OP_PSC", r.m_psc);
    }
}

void WriteOrganization(const Enrolment& e)
{
    const TCertRequest& r = e.r;
    const std::uint32_t w = e.w;
    // SK_IDENT needs the m_skid flag, a word of 0x1 or 0x81 or one with bit 0x100000, and a
    // subject that is not an organization.
    if (r.m_skid && (w == 0x1 || w == 0x81 || (w & 0x100000)) && !r.IsOrganizationSubject())
        e.out.Line(L"SK_IDENT", r.MakeSkIdentifier());
    const bool organization = r.IsOrganizationSubject();
    const bool organizationData = r.HasOrganizationData();
    if ((organization || organizationData) && r.m_profile != 10 && !e.noOrgInfo)
        e.out.LineIfNotEmpty(L"FIRMA", organization && !organizationData ? r.m_cn_corp : r.m_o);
}

void WriteMandatary(const Enrolment& e)
{
    const TCertRequest& r = e.r;
    if (!r.IsMandateType())
        return;
    if (r.IsSlovakCountry() && r.m_mandatary_sn_type == L"PNO" && !r.m_mandatary_sn_value.empty())
        e.out.Line(L"OP_RDC", r.m_mandatary_sn_value);
    // A passport or identity card is named as PRIMARNIDOKLAD with its number in OP_COP. An "SP"
    // document goes into OP_DOKLADY with the prefix, and only when it has a value.
    if (r.m_mandatary_sn2_type == L"PAS" || r.m_mandatary_sn2_type == L"IDC") {
        e.out.Line(L"PRIMARNIDOKLAD", r.m_mandatary_sn2_type);
        e.out.LineIfNotEmpty(L"OP_COP", r.m_mandatary_sn2_value);
    } else if (r.m_mandatary_sn2_type == L"SP" && !r.m_mandatary_sn2_value.empty()) {
        e.out.Line(L"OP_DOKLADY", L"SP" + r.m_mandatary_sn2_value);
    }
}

void WriteTail(const Enrolment& e)
{
    const TCertRequest& r = e.r;
    e.out.LineIfNotEmpty(L"CISLOKARTY", r.m_card_number);
    e.out.LineIfNotEmpty(L"CSP", r.m_csp.m_name);
    e.out.Line(L"ZIP", r.m_zip ? L"1" : L"0");
    // QUOREL is written whenever bit 0x80 of the word is set, even if the id is empty.
    if (e.w & 0x80)
        e.out.Line(L"QUOREL", r.m_quorel_id);
    if (e.zav)
        e.out.Line(L"HIERARCHICAL", L"1");
    if (r.IsCspSscd())
        e.out.Line(L"SSCD", L"1");
    // MORVEL is sent only under zav with a mandate third certificate, and its value follows t:
    // 0x201 gives 1, 0x4002 gives 2, 0x8002 gives 3.
    if (e.zav && r.HasMandateThirdCert()) {
        if (e.t == 0x201)
            e.out.Line(L"MORVEL", L"1");
        else if (e.t == 0x4002)
            e.out.Line(L"MORVEL", L"2");
        else if (e.t == 0x8002)
            e.out.Line(L"MORVEL", L"3");
    }
}

}  // namespace

// The head and tail are always written, while the middle is either the renewal lines or profile,
// type and, unless WriteType returns false, the person sections. The method is not const because
// WritePersonNames strips separators from the stored birth number.
std::wstring TCertRequest::BuildEnrollParameters(const std::wstring& pem)
{
    const TConfig& config = Config();
    BlockWriter out;
    const Enrolment e{*this,
                      config,
                      out,
                      m_flags,
                      reqtype::TypeOf(m_flags),
                      config.m_zav != 0,
                      config.IsSlovak(),
                      config.HasParam(L"no_orginfo")};
    WriteHead(e, pem);
    if (reqtype::IsRenewal(e.w)) {
        WriteRenewal(e);
    } else {
        WriteProfile(e);
        if (WriteType(e)) {
            WritePersonNames(e);
            WriteAddress(e);
            WriteOrganization(e);
            WriteMandatary(e);
        }
    }
    WriteTail(e);
    return out.Text();
}
