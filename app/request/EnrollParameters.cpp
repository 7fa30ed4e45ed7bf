// The enrolment parameter block that goes to the authority with one PKCS#10
// request: "key=value" lines in a fixed order.

#include "app/request/TCertRequest.h"
#include "app/shell/TConfig.h"
#include "app/shell/TextUtils.h"

namespace {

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
    void Raw(const std::wstring& text)
    {
        m_text += text;
        m_text += L'\n';
    }
    const std::wstring& Text() const { return m_text; }

private:
    std::wstring m_text;
};

}  // namespace

std::wstring TCertRequest::BuildEnrollParameters(const std::wstring& pem)
{
    const TConfig& config = Config();
    const std::uint32_t w = m_flags;
    const std::uint32_t t = reqtype::TypeOf(w);
    const bool zav = config.m_zav != 0;
    const bool slovak = config.IsSlovak();
    const bool noOrgInfo = config.HasParam(L"no_orginfo");
    auto code = [&config](std::uint32_t word) { return config.GetRequestTypeName(word); };
    BlockWriter out;

    out.Raw(L"EnrollType=JexEnroll");
    out.Raw(pem);
    out.Line(L"Platnost", std::to_wstring(GetValidity(false)));
    out.Line(L"ChallengePassword", m_revoke_passwd);
    out.LineIfNotEmpty(L"Email", !m_ans_email.empty() ? m_ans_email : m_email);

    if (reqtype::IsRenewal(w)) {
        out.Line(L"Type", code(w));
        out.Line(L"Renewal", L"TRUE");
        out.LineIfNotEmpty(L"RENEWALSN", m_renewal_sn);
    } else {
        int profile = m_profile;
        if (t == 0x800 || t == 0x1000)
            profile = 5;
        else if (w == 0x41 && m_profile == 5 && !slovak)
            profile = 11;
        out.Line(L"Profil", config.GetProfileName(profile));

        bool personal = true;
        if (t == 0x6) {
            out.Line(L"Type", zav ? L"S-SE" : code(0x2));
            out.Line(L"SS", L"1");
            personal = false;
        } else if (t == 0x41) {
            out.Line(L"Type", zav ? L"QS-SE-CZ" : code(w));
            out.Line(L"SS", L"1");
            personal = false;
        } else if (t == 0x2002) {
            out.Line(L"Type", zav ? L"S-SE" : L"SC");
            out.Line(L"SS", L"1");
        } else if (!zav) {
            out.Line(L"Type", code(w));
        } else if (t == 0x201) {
            out.Line(L"Type", L"Q-MA-SK");
        } else if (t == 0x202 || t == 0x4002 || t == 0x8002) {
            out.Line(L"Type", L"S-PE");
        } else if (t == 0x1000) {
            out.Line(L"Type", L"S-ES");
        } else if (w == 0x2 && m_profile == 5) {
            out.Line(L"Type", L"S-SE");
        } else if (w == 0x2) {
            out.Line(L"Type", L"S-PE");
        } else if (w == 0x82) {
            out.Line(L"Type", L"S-QU");
        } else if (IsIdentityType()) {
            out.Line(L"Type", config.GetRequestTypeFamily(w));
        } else if (slovak) {
            if (w == 0x1)
                out.Line(L"Type", L"Q-PE-SK");
            else if (w == 0x81)
                out.Line(L"Type", L"Q-QU-SK");
            else if (t == 0x800)
                out.Line(L"Type", L"Q-ES-SK");
            else
                out.Line(L"Type", code(w));
        } else if (w == 0x1) {
            out.Line(L"Type", HasSkIdent() ? L"Q-PE-SK" : L"Q-PE-CZ");
        } else if (w == 0x81) {
            out.Line(L"Type", L"Q-QU-CZ");
        } else if (t == 0x800) {
            out.Line(L"Type", L"Q-ES-CZ");
        } else {
            out.Line(L"Type", code(w));
        }

        if (personal) {
            const bool person = IsPersonSubject();
            out.Line(person ? L"OP_COUNTRY" : L"FSTAT", m_country);
            if (m_ikmpsv && !(w & 0x2))
                out.Line(L"MPSVIK", L"yes");
            out.LineIfNotEmpty(L"OP_titul", m_title1);
            out.LineIfNotEmpty(L"OP_jmeno", m_name);
            out.LineIfNotEmpty(L"OP_prijmeni", m_surname);
            out.LineIfNotEmpty(L"OP_titul2", m_title2);
            if (!m_birth_number.empty()) {
                // The authority wants the digits alone; the request keeps them so.
                // Blanks go too: the data check ignored them like the "/".
                EraseAll(L"/", m_birth_number);
                EraseAll(L" ", m_birth_number);
                out.Line(L"OP_RDC", m_birth_number);
            }
            if (!person && !noOrgInfo) {
                out.LineIfNotEmpty(L"FADRESA", GetJoinedAddress());
                out.LineIfNotEmpty(L"FULICE", m_street);
                out.LineIfNotEmpty(L"FCISLOULICE", m_house_num);
                out.LineIfNotEmpty(L"FMESTO", m_city);
                out.LineIfNotEmpty(L"FPSC", m_psc);
            } else {
                out.LineIfNotEmpty(L"OP_ulice", m_street);
                out.LineIfNotEmpty(L"OP_cisloulice", m_house_num);
                out.LineIfNotEmpty(L"OP_mesto", m_city);
                out.LineIfNotEmpty(L"OP_PSC", m_psc);
            }
            if (m_skid && (w == 0x1 || w == 0x81 || (w & 0x100000)) && !IsOrganizationSubject())
                out.Line(L"SK_IDENT", MakeSkIdentifier());
            const bool organization = IsOrganizationSubject();
            const bool organizationData = HasOrganizationData();
            if ((organization || organizationData) && m_profile != 10 && !noOrgInfo)
                out.LineIfNotEmpty(L"FIRMA", organization && !organizationData ? m_cn_corp : m_o);
            if (IsMandateType()) {
                if (IsSlovakCountry() && m_mandatary_sn_type == L"PNO" && !m_mandatary_sn_value.empty())
                    out.Line(L"OP_RDC", m_mandatary_sn_value);
                if (m_mandatary_sn2_type == L"PAS" || m_mandatary_sn2_type == L"IDC") {
                    out.Line(L"PRIMARNIDOKLAD", m_mandatary_sn2_type);
                    out.LineIfNotEmpty(L"OP_COP", m_mandatary_sn2_value);
                } else if (m_mandatary_sn2_type == L"SP" && !m_mandatary_sn2_value.empty()) {
                    out.Line(L"OP_DOKLADY", L"SP" + m_mandatary_sn2_value);
                }
            }
        }
    }

    out.LineIfNotEmpty(L"CISLOKARTY", m_card_number);
    out.LineIfNotEmpty(L"CSP", m_csp.m_name);
    out.Line(L"ZIP", m_zip ? L"1" : L"0");
    if (w & 0x80)
        out.Line(L"QUOREL", m_quorel_id);
    if (zav)
        out.Line(L"HIERARCHICAL", L"1");
    if (IsCspSscd())
        out.Line(L"SSCD", L"1");
    if (zav && HasMandateThirdCert()) {
        if (t == 0x201)
            out.Line(L"MORVEL", L"1");
        else if (t == 0x4002)
            out.Line(L"MORVEL", L"2");
        else if (t == 0x8002)
            out.Line(L"MORVEL", L"3");
    }
    return out.Text();
}
