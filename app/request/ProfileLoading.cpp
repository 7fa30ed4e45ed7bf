// The start parameters applied to a freshly reset request, and the
// questions whether a parameter fixed an option.

#include "app/reqtypes/TCSPManager.h"
#include "app/request/TCryptoapi.h"
#include "app/request/RequestOptions.h"
#include "app/request/TCertRequest.h"
#include "app/shell/Configuration.h"
#include "app/shell/TConfig.h"
#include "app/shell/TextUtils.h"
#include "platform/win_string.h"

namespace {

// Reads the parameters in their fixed order; later rows may overwrite what
// earlier rows and the type presets set.
class ParameterReader {
public:
    explicit ParameterReader(const TConfig& config) : m_config(config) { }

    bool Has(const wchar_t* name) const { return m_config.HasParam(name); }

    // A text parameter: copied when present (also when empty).
    bool Text(const wchar_t* name, std::wstring& field) const { return m_config.GetParam(name, field); }

    // A number: only a present, non-empty value counts; an empty one is
    // taken as not given.
    bool Number(const wchar_t* name, int& value) const
    {
        std::wstring text;
        if (!m_config.GetParam(name, text) || text.empty())
            return false;
        return m_config.GetParamInt(name, value);
    }

    template <class Field>
    void IntInto(const wchar_t* name, Field& field) const
    {
        int value = 0;
        if (Number(name, value))
            field = static_cast<Field>(value);
    }

    template <class Field>
    void FlagInto(const wchar_t* name, Field& field) const
    {
        int value = 0;
        if (Number(name, value))
            field = value != 0 ? 1 : 0;
    }

private:
    const TConfig& m_config;
};

}  // namespace

void TCertRequest::LoadProfile()
{
    const TConfig& config = Config();
    if (config.m_params.empty())
        return;
    const ParameterReader p(config);
    int v = 0;
    std::wstring text;

    // Request type.
    if (p.Number(L"qual", v))
        SetRequestType(v != 0 ? 0x1 : 0x2, 1);
    if (p.Number(L"quorel", v) && v != 0)
        SetRequestType(0x81, 1);
    if (p.Text(L"certtype", text)) {
        const std::uint32_t word = config.GetRequestTypeCode(text);
        if (word != 0)
            SetRequestType(word, 1);
    }
    if (p.Number(L"cdbp", v) && v != 0)
        SetRequestType(0x101, 1);
    if (p.Text(L"renewcert", m_renew_cert_file)) {
        SetRequestType((m_flags ? m_flags : 0x2) | REQTYPE_RENEWAL, 1);
        m_preset = 1;
    }
    if (p.Text(L"reqfile", m_req.m_file))
        m_preset = 1;
    if (p.Text(L"reqfile_enc", m_req_enc.m_file))
        m_preset = 1;
    if (p.Text(L"reqfile_asc", m_req_aut.m_file))
        m_preset = 1;

    // Extended key usages and page switches.
    p.IntInto(L"EKU_TLSWebSrvAut", m_eku_serverauth);
    p.IntInto(L"EKU_TLSWebCliAut", m_eku_clientauth);
    p.IntInto(L"EKU_EmalProtection", m_eku_emailprot);
    p.IntInto(L"EKU_CodeSigning", m_eku_codesign);
    p.IntInto(L"EKU_MsSmartCardLogon", m_eku_smartcardlogon);
    p.IntInto(L"EKU_MsDocumentSigning", m_eku_documentsigning);
    p.IntInto(L"quorel_eku", m_quorel_eku);
    p.IntInto(L"jobtitles", m_jobtitles);

    // Subject texts.
    p.Text(L"z_ulice", m_street);
    p.Text(L"z_cislo", m_house_num);
    p.Text(L"z_obec", m_city);
    p.Text(L"z_zip", m_psc);
    p.Text(L"z_state", m_locality);
    p.Text(L"z_rdc", m_birth_number);
    p.Text(L"z_cn_title0", m_title1);
    p.Text(L"z_cn_title1", m_title2);
    p.Text(L"z_co", m_country);
    p.Text(L"z_co", m_org_country);
    p.Text(L"z_or", m_o);
    p.Text(L"z_ou", m_ou);
    p.Text(L"z_ou1", m_ou1);
    p.Text(L"z_ou2", m_ou2);
    if (p.Text(L"z_orgID", m_org_id)) {
        // "NTRCZ-12345678": type, country, "-", number.
        const std::wstring whole = m_org_id;
        if (whole.size() > 5 && whole.find(L'-') == 5) {
            m_org_id_type = whole.substr(0, 3);
            m_org_country = whole.substr(3, 2);
            m_org_id = whole.substr(6);
        }
    }
    p.Text(L"z_orgCountry", m_org_country);
    p.Text(L"z_orgIDType", m_org_id_type);
    p.Text(L"z_em", m_ans_email);
    p.Text(L"z_cn", m_name);
    p.Text(L"z_su", m_surname);
    p.Text(L"z_title0", m_jobtitle);
    p.Text(L"z_title1", m_jobtitle1);
    p.Text(L"z_title2", m_jobtitle2);
    p.Text(L"z_initials", m_initials);
    p.Text(L"z_upn_part2", m_ans_upn_part2);
    p.Text(L"z_upn", m_ans_upn);
    if (p.Number(L"remove_addr_from_req", v))
        m_addr_in_req = v == 0 ? 1 : 0;
    p.IntInto(L"check_empty_addr", m_check_empty_addr);
    p.Text(L"qssk_country", m_org_skid_country);
    p.Text(L"qssk_primary_sn_type", m_org_skid_primary_type);
    p.Text(L"qssk_primary_sn_value", m_org_skid_primary_value);
    p.Text(L"qssk_optional_sn_type", m_org_skid_optional_type);
    p.Text(L"qssk_optional_sn_value", m_org_skid_optional_value);

    // Mandate.
    p.FlagInto(L"qmc_quorel", m_qmc_quorel);
    p.FlagInto(L"qmc_morvel", m_qmc_morvel);
    p.FlagInto(L"qmc_morvel_sc", m_qmc_morvel_sc);
    p.FlagInto(L"qmc_morvel_aut", m_qmc_morvel_aut);
    p.Text(L"mandate_type", m_mandate_type);
    p.Text(L"mandatary_sn_type", m_mandatary_sn_type);
    p.Text(L"mandatary_sn_value", m_mandatary_sn_value);
    p.Text(L"mandatary_sn2_type", m_mandatary_sn2_type);
    p.Text(L"mandatary_sn2_value", m_mandatary_sn2_value);
    p.Text(L"mandatary_sn3_o_type", m_mandatary_org_id_type);
    p.Text(L"mandatary_sn3_o_value", m_mandatary_org_id_value);
    p.FlagInto(L"mandatary_sn3_selectVal", m_mandatary_sn3_select);
    p.FlagInto(L"mandator_org_sn_from_mandatary", m_mandator_org_sn_from_mandatary);
    p.FlagInto(L"mandator_sn_selectVal", m_mandator_sn_select);
    p.Text(L"mandator_sn_type", m_mandator_sn_type);
    p.Text(L"mandator_sn_value", m_mandator_sn_value);
    p.Text(L"mandator_or", m_mandator_o);
    p.Text(L"mandatary_idc_sp", m_mandatary_idc_sp);

    // Pages, provider and key.
    if (p.Number(L"nocomments", v))
        m_comments = v == 0 ? 1 : 0;
    p.Text(L"headercaption", m_header_caption);
    if (p.Text(L"csp", m_csp.m_name)) {
        TCryptProvider installed;
        if (TCryptoapi().GetProviderByName(m_csp.m_name, installed))
            m_csp = installed;
        CspConfigEntry entry;
        if (config.m_cspManager.GetCspEntry(m_csp.m_name, entry) && (entry.flags & CSPF_CARD)) {
            m_comfort = 1;
            m_card_is_default = 1;
        }
    }
    p.IntInto(L"comfort", m_comfort);
    p.IntInto(L"card_is_default", m_card_is_default);
    if (p.Text(L"jmenoklice", m_key_name) || p.Text(L"key", m_key_name))
        m_auto_key_name = 0;
    if (p.Text(L"keyenc", m_keyenc_name))
        m_auto_keyenc_name = 0;
    if (p.Text(L"profile", text)) {
        int id = 0;
        if (config.FindProfileId(text, &id) != -1)
            m_profile = id;
    }
    if (p.Number(L"profile_id", v) && !config.GetProfileName(v).empty())
        m_profile = v;
    if (p.Text(L"keytype", text)) {
        const auto [length, validity] = SplitAt(text, L"|");
        if (IsValidKeyLength(win::wtoi(length.c_str())) && win::wtoi(validity.c_str()) >= 6)
            m_key_validity = text;
    }
    if (p.Number(L"expert", v))
        SetExpertMode(v);
    if (p.Has(L"noexpert"))
        SetExpertMode(0);
    p.IntInto(L"export", m_key_export);
    p.IntInto(L"strongprot", m_key_strongprot);

    // Key usage.
    if (p.Number(L"sifr", v)) {
        if (v != 0)
            SetEncryptionKeyUsage();
        else
            SetSignatureKeyUsage();
    }
    if (p.Text(L"keyusage", text)) {
        if (text == L"SE")
            SetEncryptionKeyUsage();
        else if (text == L"S")
            SetSignatureKeyUsage();
    }
    p.IntInto(L"digsig", m_ku_digsig);
    p.IntInto(L"nonrep", m_ku_nonrep);
    // "keyenc" also names the second container; only a number is a key
    // usage, so a container name never turns keyEncipherment off.
    if (p.Text(L"keyenc", text) && IsNumberParameter(text))
        p.IntInto(L"keyenc", m_ku_keyenc);
    p.IntInto(L"datenc", m_ku_dataenc);
    p.IntInto(L"keyagr", m_ku_keyagr);

    // Profiles of the partner programmes, identifiers, the rest.
    if (p.Number(L"varnek", v) && v != 0)
        m_profile = 20;
    if (p.Number(L"tambrix", v) && v != 0)
        m_profile = 21;
    if (p.Number(L"skid", v) && v != 0)
        m_skid = 1;
    if (p.Text(L"signalgoid", text))
        SetSignatureAlgorithmOid(text);
    p.Text(L"reader", m_reader);
    p.FlagInto(L"formzip", m_zip);
    p.FlagInto(L"ikmpsv", m_ikmpsv);
    p.Text(L"passwd", m_revoke_passwd);
    p.IntInto(L"ndnsnames", m_ndnsnames);
}
