// The start parameters applied to a freshly reset request, group by group
// in a fixed order: a later group may overwrite what an earlier one and the
// type presets set.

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
    // Keeps only a reference, so the configuration must outlive the reader.
    explicit ParameterReader(const TConfig& config) : m_config(config) { }

    bool Has(const wchar_t* name) const { return m_config.HasParam(name); }

    // A text parameter: copied when present (also when empty).
    bool Text(const wchar_t* name, std::wstring& field) const { return m_config.GetParam(name, field); }

    // A number: only a present, non-empty value counts; an empty one is
    // taken as not given.
    bool Number(const wchar_t* name, int& value) const
    {
        std::wstring text;
        // A parameter that is absent, or present but empty, leaves the caller's value untouched
        // and answers false.
        if (!m_config.GetParam(name, text) || text.empty())
            return false;
        // A non-empty text must still be read through GetParamInt, whose answer is returned.
        return m_config.GetParamInt(name, value);
    }

    // Casts the number to the field's own type. The field keeps its earlier value, whether a
    // preset or an earlier row, when the parameter is absent or empty.
    template <class Field>
    void IntInto(const wchar_t* name, Field& field) const
    {
        int value = 0;
        if (Number(name, value))
            field = static_cast<Field>(value);
    }

    // Any non-zero number is stored as 1, so "5" stores 1 where IntInto would store 5.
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

// The request type and the files of a stored request.
void LoadRequestType(const ParameterReader& p, const TConfig& config, TCertRequest& r)
{
    int v = 0;
    std::wstring text;
    // "qual" chooses type 0x1 when non-zero and 0x2 when zero. The rows after it replace that type
    // when they apply.
    if (p.Number(L"qual", v))
        r.SetRequestType(v != 0 ? 0x1 : 0x2, 1);
    if (p.Number(L"quorel", v) && v != 0)
        r.SetRequestType(0x81, 1);
    if (p.Text(L"certtype", text)) {
        // An unknown certtype name maps to 0 and leaves the type chosen so far.
        const std::uint32_t word = config.GetRequestTypeCode(text);
        if (word != 0)
            r.SetRequestType(word, 1);
    }
    if (p.Number(L"cdbp", v) && v != 0)
        r.SetRequestType(0x101, 1);
    // A renewal keeps the type chosen so far, or 0x2 when none was chosen, and adds the renewal
    // bit. m_preset is set even when the parameter's text is empty.
    if (p.Text(L"renewcert", r.m_renew_cert_file)) {
        r.SetRequestType((r.m_flags ? r.m_flags : 0x2) | REQTYPE_RENEWAL, 1);
        r.m_preset = 1;
    }
    // Each stored request file parameter that is present, even empty, marks the request as preset.
    if (p.Text(L"reqfile", r.m_req.m_file))
        r.m_preset = 1;
    if (p.Text(L"reqfile_enc", r.m_req_enc.m_file))
        r.m_preset = 1;
    if (p.Text(L"reqfile_asc", r.m_req_aut.m_file))
        r.m_preset = 1;
}

// Extended key usages and page switches.
void LoadExtKeyUsages(const ParameterReader& p, TCertRequest& r)
{
    // Values are stored as read, not reduced to 0 or 1; GetExtendedKeyUsageOids only tests them
    // for non-zero.
    p.IntInto(L"EKU_TLSWebSrvAut", r.m_eku_serverauth);
    p.IntInto(L"EKU_TLSWebCliAut", r.m_eku_clientauth);
    p.IntInto(L"EKU_EmalProtection", r.m_eku_emailprot);
    p.IntInto(L"EKU_CodeSigning", r.m_eku_codesign);
    p.IntInto(L"EKU_MsSmartCardLogon", r.m_eku_smartcardlogon);
    p.IntInto(L"EKU_MsDocumentSigning", r.m_eku_documentsigning);
    p.IntInto(L"quorel_eku", r.m_quorel_eku);
    p.IntInto(L"jobtitles", r.m_jobtitles);
}

// Subject texts.
void LoadSubjectTexts(const ParameterReader& p, TCertRequest& r)
{
    int v = 0;
    p.Text(L"z_ulice", r.m_street);
    p.Text(L"z_cislo", r.m_house_num);
    p.Text(L"z_obec", r.m_city);
    p.Text(L"z_zip", r.m_psc);
    p.Text(L"z_state", r.m_locality);
    p.Text(L"z_rdc", r.m_birth_number);
    p.Text(L"z_cn_title0", r.m_title1);
    p.Text(L"z_cn_title1", r.m_title2);
    // z_co fills both the subject country and the organisation country. A split z_orgID and an
    // explicit z_orgCountry below may replace the latter.
    p.Text(L"z_co", r.m_country);
    p.Text(L"z_co", r.m_org_country);
    p.Text(L"z_or", r.m_o);
    p.Text(L"z_ou", r.m_ou);
    p.Text(L"z_ou1", r.m_ou1);
    p.Text(L"z_ou2", r.m_ou2);
    if (p.Text(L"z_orgID", r.m_org_id)) {
        // "NTRCZ-12345678": type, country, "-", number.
        const std::wstring whole = r.m_org_id;
        // A split needs a dash at exactly index 5. Example: "NTRCZ-12345678" gives type "NTR",
        // country "CZ" and number "12345678"; any other form stays whole in m_org_id.
        if (whole.size() > 5 && whole.find(L'-') == 5) {
            r.m_org_id_type = whole.substr(0, 3);
            r.m_org_country = whole.substr(3, 2);
            r.m_org_id = whole.substr(6);
        }
    }
    // These come after z_orgID, so explicit values override the parts split off it.
    p.Text(L"z_orgCountry", r.m_org_country);
    p.Text(L"z_orgIDType", r.m_org_id_type);
    p.Text(L"z_em", r.m_ans_email);
    p.Text(L"z_cn", r.m_name);
    p.Text(L"z_su", r.m_surname);
    p.Text(L"z_title0", r.m_jobtitle);
    p.Text(L"z_title1", r.m_jobtitle1);
    p.Text(L"z_title2", r.m_jobtitle2);
    p.Text(L"z_initials", r.m_initials);
    p.Text(L"z_upn_part2", r.m_ans_upn_part2);
    p.Text(L"z_upn", r.m_ans_upn);
    // Inverted: remove_addr_from_req=1 stores m_addr_in_req 0, and 0 stores 1.
    if (p.Number(L"remove_addr_from_req", v))
        r.m_addr_in_req = v == 0 ? 1 : 0;
    p.IntInto(L"check_empty_addr", r.m_check_empty_addr);
    p.Text(L"qssk_country", r.m_org_skid_country);
    p.Text(L"qssk_primary_sn_type", r.m_org_skid_primary_type);
    p.Text(L"qssk_primary_sn_value", r.m_org_skid_primary_value);
    p.Text(L"qssk_optional_sn_type", r.m_org_skid_optional_type);
    p.Text(L"qssk_optional_sn_value", r.m_org_skid_optional_value);
}

// Mandate.
void LoadMandate(const ParameterReader& p, TCertRequest& r)
{
    // Switches are reduced to 0 or 1; the texts are copied as given, empty ones included.
    p.FlagInto(L"qmc_quorel", r.m_qmc_quorel);
    p.FlagInto(L"qmc_morvel", r.m_qmc_morvel);
    p.FlagInto(L"qmc_morvel_sc", r.m_qmc_morvel_sc);
    p.FlagInto(L"qmc_morvel_aut", r.m_qmc_morvel_aut);
    p.Text(L"mandate_type", r.m_mandate_type);
    p.Text(L"mandatary_sn_type", r.m_mandatary_sn_type);
    p.Text(L"mandatary_sn_value", r.m_mandatary_sn_value);
    p.Text(L"mandatary_sn2_type", r.m_mandatary_sn2_type);
    p.Text(L"mandatary_sn2_value", r.m_mandatary_sn2_value);
    p.Text(L"mandatary_sn3_o_type", r.m_mandatary_org_id_type);
    p.Text(L"mandatary_sn3_o_value", r.m_mandatary_org_id_value);
    p.FlagInto(L"mandatary_sn3_selectVal", r.m_mandatary_sn3_select);
    p.FlagInto(L"mandator_org_sn_from_mandatary", r.m_mandator_org_sn_from_mandatary);
    p.FlagInto(L"mandator_sn_selectVal", r.m_mandator_sn_select);
    p.Text(L"mandator_sn_type", r.m_mandator_sn_type);
    p.Text(L"mandator_sn_value", r.m_mandator_sn_value);
    p.Text(L"mandator_or", r.m_mandator_o);
    p.Text(L"mandatary_idc_sp", r.m_mandatary_idc_sp);
}

// Pages, provider and key.
void LoadProviderAndKey(const ParameterReader& p, const TConfig& config, TCertRequest& r)
{
    int v = 0;
    std::wstring text;
    // Inverted like remove_addr_from_req: nocomments=1 turns comments off.
    if (p.Number(L"nocomments", v))
        r.m_comments = v == 0 ? 1 : 0;
    p.Text(L"headercaption", r.m_header_caption);
    // A CSP name found among the installed providers is replaced by that provider's full record. A
    // card CSP in the configuration turns on comfort mode and the default card, which comfort and
    // card_is_default below may still override.
    if (p.Text(L"csp", r.m_csp.m_name)) {
        TCryptProvider installed;
        if (TCryptoapi().GetProviderByName(r.m_csp.m_name, installed))
            r.m_csp = installed;
        CspConfigEntry entry;
        if (config.m_cspManager.GetCspEntry(r.m_csp.m_name, entry) && (entry.flags & CSPF_CARD)) {
            r.m_comfort = 1;
            r.m_card_is_default = 1;
        }
    }
    p.IntInto(L"comfort", r.m_comfort);
    p.IntInto(L"card_is_default", r.m_card_is_default);
    // "jmenoklice" is tried first, and "key" is read only when it is absent. Either one turns off
    // automatic key naming.
    if (p.Text(L"jmenoklice", r.m_key_name) || p.Text(L"key", r.m_key_name))
        r.m_auto_key_name = 0;
    // "keyenc" is read here as a container name; LoadKeyUsage reads the same parameter as a
    // number.
    if (p.Text(L"keyenc", r.m_keyenc_name))
        r.m_auto_keyenc_name = 0;
    if (p.Text(L"profile", text)) {
        int id = 0;
        // FindProfileId answers -1 for an unknown name. A profile_id that names a known profile
        // replaces the result.
        if (config.FindProfileId(text, &id) != -1)
            r.m_profile = id;
    }
    if (p.Number(L"profile_id", v) && !config.GetProfileName(v).empty())
        r.m_profile = v;
    if (p.Text(L"keytype", text)) {
        const auto [length, validity] = SplitAt(text, L"|");
        // Taken only with a length that IsValidKeyLength accepts and at least 6 months of
        // validity. Example: "2048|12" is stored if 2048 is valid, while "2048|3" is ignored.
        if (IsValidKeyLength(win::wtoi(length.c_str())) && win::wtoi(validity.c_str()) >= 6)
            r.m_key_validity = text;
    }
    if (p.Number(L"expert", v))
        r.SetExpertMode(v);
    // Checked after "expert", so its mere presence turns expert mode off even when expert=1 is
    // also given; its value is never read.
    if (p.Has(L"noexpert"))
        r.SetExpertMode(0);
    p.IntInto(L"export", r.m_key_export);
    p.IntInto(L"strongprot", r.m_key_strongprot);
}

// Key usage.
void LoadKeyUsage(const ParameterReader& p, TCertRequest& r)
{
    int v = 0;
    std::wstring text;
    // The later "keyusage" text overrides "sifr". Texts other than "SE" and "S" change nothing,
    // and the single-bit rows below then override either preset.
    if (p.Number(L"sifr", v)) {
        if (v != 0)
            r.SetEncryptionKeyUsage();
        else
            r.SetSignatureKeyUsage();
    }
    if (p.Text(L"keyusage", text)) {
        if (text == L"SE")
            r.SetEncryptionKeyUsage();
        else if (text == L"S")
            r.SetSignatureKeyUsage();
    }
    p.IntInto(L"digsig", r.m_ku_digsig);
    p.IntInto(L"nonrep", r.m_ku_nonrep);
    // "keyenc" also names the second container; only a number is a key
    // usage, so a container name never turns keyEncipherment off.
    if (p.Text(L"keyenc", text) && IsNumberParameter(text))
        p.IntInto(L"keyenc", r.m_ku_keyenc);
    // Read last, so each single bit overrides the presets chosen above.
    p.IntInto(L"datenc", r.m_ku_dataenc);
    p.IntInto(L"keyagr", r.m_ku_keyagr);
}

// Profiles of the partner programmes, identifiers, the rest.
void LoadRest(const ParameterReader& p, TCertRequest& r)
{
    int v = 0;
    std::wstring text;
    // "tambrix" follows "varnek", so profile 21 wins when both are set. Both also override profile
    // and profile_id from LoadProviderAndKey.
    if (p.Number(L"varnek", v) && v != 0)
        r.m_profile = 20;
    if (p.Number(L"tambrix", v) && v != 0)
        r.m_profile = 21;
    if (p.Number(L"skid", v) && v != 0)
        r.m_skid = 1;
    // SetSignatureAlgorithmOid refuses an unlisted OID, so the earlier choice then stays.
    if (p.Text(L"signalgoid", text))
        r.SetSignatureAlgorithmOid(text);
    p.Text(L"reader", r.m_reader);
    p.FlagInto(L"formzip", r.m_zip);
    p.FlagInto(L"ikmpsv", r.m_ikmpsv);
    p.Text(L"passwd", r.m_revoke_passwd);
    // Stored as given; nothing here checks the count against m_dns_names.
    p.IntInto(L"ndnsnames", r.m_ndnsnames);
}

}  // namespace

// The groups run in this order so that later rows override earlier ones. For example, key usage
// rows follow the provider group, and the partner profiles follow profile and profile_id.
void TCertRequest::LoadProfile()
{
    const TConfig& config = Config();
    // Without any start parameters the request keeps its reset state unchanged.
    if (config.m_params.empty())
        return;
    const ParameterReader p(config);
    LoadRequestType(p, config, *this);
    LoadExtKeyUsages(p, *this);
    LoadSubjectTexts(p, *this);
    LoadMandate(p, *this);
    LoadProviderAndKey(p, config, *this);
    LoadKeyUsage(p, *this);
    LoadRest(p, *this);
}
