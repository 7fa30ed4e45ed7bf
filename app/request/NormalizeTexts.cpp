// Text normalisation of the request before checks, summaries and creation.

#include "app/request/TCertRequest.h"
#include "app/reqtypes/TCSPManager.h"
#include "app/shell/TConfig.h"
#include "app/shell/TextUtils.h"

namespace {

// Only U+0020 counts as a blank here; tabs and no-break spaces stay.
void Clean(std::wstring& text)
{
    TrimSpaces(text);
    std::size_t pos = 0;
    while ((pos = text.find(L"  ", pos)) != std::wstring::npos)
        text.replace(pos, 2, L" ");
}

template <class... Texts>
void CleanAll(Texts&... texts)
{
    (Clean(texts), ...);
}

}  // namespace

void TCertRequest::NormalizeTexts()
{
    CleanAll(m_title1, m_name, m_surname, m_title2, m_cn_name, m_birth_number, m_numid, m_typeid, m_numid_spec);
    if (m_country == L"SK")
        m_numid_spec.clear();

    CleanAll(m_org_skid_country, m_org_skid_primary_type, m_org_skid_primary_value, m_org_skid_optional_type,
             m_org_skid_optional_value, m_mandate_type, m_mandatary_sn_type, m_mandatary_sn_value, m_mandatary_sn2_type,
             m_mandatary_sn2_value, m_mandatary_org_id_type, m_mandatary_org_id_value, m_mandator_o, m_mandator_sn_type,
             m_mandator_sn_value, m_psc, m_locality, m_street, m_house_num, m_city, m_jobtitle, m_jobtitle1,
             m_jobtitle2, m_cn_corp, m_o, m_ou, m_ou1, m_ou2, m_country, m_email);

    // A password keeps its inner blanks: they are part of it.
    TrimSpaces(m_revoke_passwd);

    CleanAll(m_pseudonym, m_initials, m_gq, m_ans_email);
    for (std::wstring& dns : m_dns_names)
        Clean(dns);
    CleanAll(m_spare_text, m_pem_req, m_card_number, m_key_validity, m_renewal_sn, m_csp.m_name, m_key_name,
             m_keyenc_name);

    if (m_expert == 0 && m_auto_key_name == 1 &&
        !Config().m_cspManager.CheckCspFlags(m_csp.m_name, CSPF_OPTIONAL_KEY_NAME))
        MakeContainerNames();

    TrimSpaces(m_req.m_file);
    TrimSpaces(m_req_enc.m_file);
    TrimSpaces(m_req_aut.m_file);
    TrimSpaces(m_renew_cert_file);

    // The next creation makes every request text anew from these data.
    m_req.m_text.clear();
    m_req_enc.m_text.clear();
    m_req_aut.m_text.clear();

    Clean(m_quorel_id);
}
