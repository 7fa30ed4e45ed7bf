#pragma once
// The request being prepared: TCertRequest with its renewal part
// TRenewRequest, and the records that travel with it (TCertInfo,
// TCryptProvider, TRDNAttr, TRequestResult, RenewChoice).
//
// The main frame owns one instance; handlers take a copy, work on it and
// assign the whole object back, so every record has value semantics.

#include <cstdint>
#include <ctime>
#include <string>
#include <utility>
#include <vector>

#include "app/reqtypes/RequestTypes.h"

class TConfig;

// One algorithm as a provider enumerates it. Same fields and 88-byte layout
// as the CryptoAPI record the provider layer fills.
struct ProviderAlgorithm {
    std::uint32_t aiAlgid = 0;
    std::uint32_t dwDefaultLen = 0;
    std::uint32_t dwMinLen = 0;
    std::uint32_t dwMaxLen = 0;
    std::uint32_t dwProtocols = 0;
    std::uint32_t dwNameLen = 0;
    char szName[20] = {};
    std::uint32_t dwLongNameLen = 0;
    char szLongName[40] = {};
};
static_assert(sizeof(ProviderAlgorithm) == 88, "provider algorithm record keeps its 88-byte layout");

// A point in time in 100-nanosecond units since 1601-01-01 (UTC), split in
// two halves as the certificate layer hands it over.
struct CertFileTime {
    std::uint32_t dwLowDateTime = 0;
    std::uint32_t dwHighDateTime = 0;
    bool operator==(const CertFileTime&) const = default;
};

// One named value: a subject attribute, an alternative name, an EKU.
class TRDNAttr {
public:
    TRDNAttr() = default;
    // Texts are taken by value: a caller's temporary is moved in, not copied.
    explicit TRDNAttr(std::wstring oid) : m_oid(std::move(oid)) { }
    TRDNAttr(std::wstring oid, std::wstring value, int type)
        : m_oid(std::move(oid)), m_type(type), m_value(std::move(value))
    {
    }
    TRDNAttr(std::wstring oid, std::wstring value, int type, int altOtherName, int label)
        : m_oid(std::move(oid)), m_type(type), m_value(std::move(value)), m_altother_name(altOtherName), m_label(label)
    {
    }
    TRDNAttr(const TRDNAttr&) = default;
    TRDNAttr& operator=(const TRDNAttr&) = default;
    // Lists of names grow by moving their elements.
    TRDNAttr(TRDNAttr&&) noexcept = default;
    TRDNAttr& operator=(TRDNAttr&&) noexcept = default;
    virtual ~TRDNAttr() = default;

    // Takes OID, type, value, otherName flag and label of `other`.
    void Set(const TRDNAttr& other) { *this = other; }

    bool operator==(const TRDNAttr& o) const
    {
        return m_oid == o.m_oid && m_type == o.m_type && m_value == o.m_value && m_altother_name == o.m_altother_name &&
               m_label == o.m_label;
    }

    std::wstring m_oid;  // attribute OID, or another key such as a SAN kind number
    int m_type = 0;      // CERT_RDN_* string type; 0 = not given
    std::wstring m_value;
    int m_altother_name = 0;  // 1: alternative name of the otherName form
    int m_label = 0;          // string id of the label; 0 = none
};

// Copies the value of the first element whose OID equals `key` (exact);
// false and `value` unchanged when none matches.
bool FindKeyedValues(const std::wstring& key, const std::vector<TRDNAttr>& list, std::wstring& value);

// One cryptographic service provider.
class TCryptProvider {
public:
    TCryptProvider() = default;
    TCryptProvider(const std::wstring& name, int type) : m_name(name), m_type(type) { }
    TCryptProvider(const TCryptProvider&) = default;
    TCryptProvider& operator=(const TCryptProvider&) = default;
    virtual ~TCryptProvider() = default;

    std::wstring m_name;
    int m_type = 0;  // 1 PROV_RSA_FULL, 24 PROV_RSA_AES, ...
    std::vector<ProviderAlgorithm> m_algs;
};

// The outcome of one created request text.
struct TRequestResult {
    // Every field starts at its Reset value, so a result is never read
    // undefined before the first Reset.
    void Reset();

    std::wstring m_text;  // PEM; non-empty = created already and reused
    std::wstring m_file;  // file it was stored to
    int m_stored = 0;
    std::wstring m_csp_name;
    int m_csp_type = 0;
    std::wstring m_container;
    int m_key_spec = 0;  // 1 KEYEXCHANGE, 2 SIGNATURE
    int m_imported = 0;
    int m_sent = 0;
    int m_done = 1;
    std::wstring m_request_number;  // kept by Reset
};

// A certificate of the user's store.
struct TCertInfo {
    TCertInfo() = default;
    TCertInfo(const TCertInfo&) = default;
    // A list of certificates grows by moving its entries. There is no move
    // assignment: assigning keeps the typed names of the target either way.
    TCertInfo(TCertInfo&&) noexcept = default;
    // Copies every field from m_store on; the four fields the user filled on
    // the renewal page (names and the taken-over attributes) stay.
    TCertInfo& operator=(const TCertInfo& other);
    ~TCertInfo() = default;

    // Copies every field, the typed names included (copy-constructor
    // semantics on an existing object).
    void CopyFrom(const TCertInfo& other);

    // Empties the certificate's description; the typed names and
    // m_key_length stay.
    void Clear();

    std::wstring m_given_name;
    std::wstring m_surname;
    std::vector<TRDNAttr> m_renew_attrs;
    int m_renew_attrs_set = 0;
    std::wstring m_store;
    std::wstring m_subject;
    std::wstring m_subject_dn;
    std::wstring m_issuer;
    std::wstring m_issuer_dn;
    std::vector<unsigned char> m_subject_der;
    std::wstring m_sig_oid;
    std::wstring m_serial;
    std::wstring m_thumbprint;
    int m_key_usage = 0;
    int m_version = 0;
    CertFileTime m_not_before;
    CertFileTime m_not_after;
    std::wstring m_base64;
    std::vector<unsigned char> m_encoded;
    std::wstring m_private_ext;
    std::vector<std::wstring> m_qc_statements;
    std::vector<unsigned char> m_extra;
    std::wstring m_prov_name;
    int m_prov_type = 0;
    int m_key_length = 0;
    std::vector<unsigned char> m_aki;
    std::vector<unsigned char> m_ski;
    std::wstring m_container;
    int m_key_spec = 0;
    std::vector<TRDNAttr> m_subject_rdns;
    std::vector<TRDNAttr> m_issuer_rdns;
    std::vector<TRDNAttr> m_san;
    std::vector<TRDNAttr> m_eku;
};

// Filter of the certificate chooser.
struct RenewChoice {
    int m_check_valid = 1;
    int m_ku_mask = -1;  // low 16 bits used; -1 = any
    std::wstring m_issuer;
    std::wstring m_select_dn;
};

// The part of a request that only a renewal needs.
class TRenewRequest {
public:
    TRenewRequest() = default;
    TRenewRequest(const TRenewRequest&) = default;
    // Member-wise; the certificate being renewed is copied whole, names
    // typed on the renewal page included, so a handler's copy assigned back
    // loses nothing.
    TRenewRequest& operator=(const TRenewRequest& other);
    virtual ~TRenewRequest() = default;

    int m_key_length = 1024;
    int m_renew_index = -1;
    std::wstring m_renewal_sn;
    int m_renew_preset = 0;
    std::wstring m_renew_cert_file;
    std::wstring m_renew_request;
    std::wstring m_renew_cert_pem;   // kept by Reset
    std::wstring m_renew_cert2_pem;  // kept by Reset
    TCertInfo m_renew_cert;
};

// Source of the current time for the container names; null restores the
// system clock. Tests set a fixed time.
using RequestTimeSource = std::time_t (*)();
void SetRequestTimeSource(RequestTimeSource source);
std::time_t RequestNow();

class TCertRequest : public TRenewRequest {
public:
    // Every member empty, then Reset.
    TCertRequest();
    TCertRequest(const TCertRequest&) = default;
    TCertRequest& operator=(const TCertRequest&) = default;
    ~TCertRequest() override = default;

    // Gives every field its Reset value; the fields documented as kept stay.
    void Reset();

    // ---- Key-container names ----
    // The name for the first or second container; `prefix` (even an empty
    // one) replaces the type's own two letters.
    std::wstring MakeContainerName(bool second, const std::wstring* prefix = nullptr) const;
    void MakeContainerNames();
    void SetSecondContainerName(const std::wstring& prefix);

    // ---- Expert mode ----
    int IsExpertMode() const;
    void SetExpertMode(int expert);

    // ---- Request-type predicates over m_flags and the request's fields ----
    bool IsQualifiedPersonal() const { return reqtype::IsQualifiedPersonal(m_flags); }
    bool IsIdentityType() const { return reqtype::IsIdentityType(m_flags); }
    bool IsNotIdentityType() const { return reqtype::IsNotIdentityType(m_flags); }
    bool IsQualifiedMandate() const { return reqtype::IsQualifiedMandate(m_flags); }
    bool IsMandateType() const { return reqtype::IsMandateType(m_flags); }
    bool HasMandateSecondCert() const { return reqtype::HasMandateSecondCert(m_flags, m_qmc_quorel); }
    bool HasMandateThirdCert() const { return reqtype::HasMandateThirdCert(m_flags, m_qmc_morvel); }
    bool HasSecondRequest() const { return reqtype::HasSecondRequest(m_flags, m_qmc_quorel, m_qmc_morvel); }
    bool IsMorvelCommercial() const { return reqtype::IsMorvelCommercial(m_flags); }
    bool IsMorvelAuthentication() const { return reqtype::IsMorvelAuthentication(m_flags); }
    bool IsQualifiedSystemSk() const { return reqtype::IsQualifiedSystemSk(m_flags); }
    bool IsQualifiedSeal() const { return reqtype::IsQualifiedSeal(m_flags); }
    bool IsCommercialSeal() const { return reqtype::IsCommercialSeal(m_flags); }
    bool IsOrganizationSubject() const { return reqtype::IsOrganizationSubject(m_flags, m_profile); }
    bool IsPersonSubject() const { return reqtype::IsPersonSubject(m_flags, m_profile); }
    bool CanHaveSkIdent() const { return reqtype::CanHaveSkIdent(m_flags, m_profile); }
    bool HasSkIdent() const { return reqtype::HasSkIdent(m_flags, m_profile, m_skid); }
    bool IsSlovakCountry() const { return reqtype::IsSlovakCountry(m_country); }
    bool HasOrganization() const { return reqtype::HasOrganization(m_flags, m_profile); }
    bool HasOrganizationData() const { return reqtype::HasOrganizationData(m_flags, m_profile); }
    bool IsOrganizationMandatory() const { return reqtype::IsOrganizationMandatory(m_flags, m_profile); }
    std::uint32_t GetSecondRequestType() const { return reqtype::GetSecondRequestType(m_flags, m_qmc_quorel); }
    // These read the configuration object.
    bool HasOrganizationIdentifier() const;
    bool IsSanEnabled(bool excludeQualifiedPersonal) const;
    bool IsCspSscd() const;
    // The certificate being renewed carries the Slovak national policy.
    bool RenewCertHasSkPolicy() const;

    // ---- Data-field rules of the configuration ----
    bool IsFieldMandatory(const std::wstring& fieldName) const;
    bool IsFieldDisabled(const std::wstring& fieldName) const;
    bool IsFieldHidden(bool defaultHidden, const std::wstring& fieldName) const;
    // Clears `hidden` of the first matching rule in the configuration itself.
    bool ShowField(const std::wstring& fieldName) const;
    bool MatchesCondition(int certType, int profile, int expert, int signDev) const;
    // The reader as "\\.\reader\" (devicePrefix) or as its plain name.
    std::wstring GetReaderPath(bool devicePrefix) const;

    // ---- Text normalisation ----
    void NormalizeTexts();

    // ---- Start parameters ----
    // Applies the configuration's parameters to a freshly reset request.
    void LoadProfile();
    // A key-usage / EKU parameter is given, so presets leave those alone.
    bool HasKeyUsageParams() const;
    bool HasEkuParams() const;

    // ---- Subject and alternative names ----
    // Append the subject attributes (forDisplay 1 for the summary page) and
    // the alternative names; both return 1.
    int BuildSubjectAttributes(std::vector<TRDNAttr>& list, int forDisplay) const;
    int BuildSubjectAltNames(std::vector<TRDNAttr>& list) const;
    std::wstring BuildCommonName(bool shorten) const;
    std::wstring BuildMandateCommonName(bool shorten) const;
    std::wstring GetFullName() const;
    std::wstring GetJoinedAddress() const;
    std::wstring MakeSkIdentifier() const;
    std::wstring GetSerialNumberText(int index) const;
    std::wstring GetMandantIdentifier() const;
    std::wstring GetUpn() const;
    std::wstring GetGivenNameAttribute() const;
    std::wstring GetSurnameAttribute() const;
    std::wstring GetPseudonymAttribute() const;
    std::wstring GetCountry() const;
    std::wstring GetLocality() const;
    std::wstring GetStateOrProvince() const;
    std::wstring GetInitials() const;
    std::wstring GetGenerationQualifier() const;
    std::wstring GetJobTitle(int index) const;
    std::wstring GetOrganization(int index) const;
    std::wstring GetOrganizationalUnit(int index) const;
    void AddMandateSerialNumber(int index, std::vector<TRDNAttr>& list) const;

    // ---- Key usage, extended key usage, signature algorithm, key option ----
    bool IsFixedKeyUsage() const;
    // Bit i = bit i of the X.509 KeyUsage string (1 digitalSignature ...
    // 16 keyAgreement).
    int GetKeyUsageMask() const;
    int SetKeyUsageMask(int mask);
    int SetSignatureKeyUsage() { return SetKeyUsageMask(3); }
    int SetEncryptionKeyUsage() { return SetKeyUsageMask(20); }
    int SetDefaultKeyUsage() { return SetKeyUsageMask(7); }
    int GetExtendedKeyUsageOids(std::vector<TRDNAttr>& list) const;
    bool IsSha2Required() const;
    std::wstring GetSignatureAlgorithmOid() const;
    bool IsSha2Signature() const;
    bool SetSignatureAlgorithmOid(const std::wstring& oid);
    int GetKeyLength() const;
    int GetValidity(bool inMonths) const;

    // ---- Enrolment parameter block ----
    // The block for one PEM request; removes the "/" of the birth number.
    std::wstring BuildEnrollParameters(const std::wstring& pem);

    // ---- Type presets and renewal data ----
    void SetRequestType(std::uint32_t word, int applyPresets);
    void SetFromRenewCertificate();
    void AddRenewGivenNameSurname(std::vector<TRDNAttr>& list) const;
    void AddRenewOrganization(std::vector<TRDNAttr>& list) const;

    // ---- Fields (names and order as the pages and parameters bind them) ----
    int m_card_chosen = 0;  // kept
    std::wstring m_title1;
    std::wstring m_name;
    std::wstring m_surname;
    std::wstring m_title2;
    std::wstring m_cn_name;
    std::wstring m_street;
    std::wstring m_house_num;
    std::wstring m_city;
    std::wstring m_locality;
    std::wstring m_psc;
    int m_addr_in_req = 1;
    int m_check_empty_addr = 0;
    std::wstring m_cn_corp;
    std::wstring m_o;
    std::wstring m_ou;
    std::wstring m_ou1;
    std::wstring m_ou2;
    std::wstring m_org_id;
    std::wstring m_org_id_type;
    std::wstring m_org_country;
    std::wstring m_jobtitle;
    std::wstring m_jobtitle1;
    std::wstring m_jobtitle2;
    std::wstring m_country;
    std::wstring m_email;
    std::wstring m_revoke_passwd;
    std::wstring m_sn2;
    std::wstring m_sn2_type;
    std::wstring m_birth_number;
    int m_skid = 0;
    std::wstring m_numid;
    std::wstring m_numid_spec;
    std::wstring m_typeid;
    std::wstring m_org_skid_country;
    std::wstring m_org_skid_primary_type;
    std::wstring m_org_skid_primary_value;
    std::wstring m_org_skid_optional_type;
    std::wstring m_org_skid_optional_value;
    int m_qmc_quorel = 0;
    int m_qmc_morvel = 0;
    int m_qmc_morvel_sc = 1;
    int m_qmc_morvel_aut = 1;
    std::wstring m_mandate_type;
    std::wstring m_mandatary_sn_type;
    std::wstring m_mandatary_sn_value;
    std::wstring m_mandatary_sn2_type;
    std::wstring m_mandatary_sn2_value;
    std::wstring m_mandatary_org_id_type;
    std::wstring m_mandatary_org_id_value;
    int m_mandatary_sn3_select = 0;
    int m_mandator_org_sn_from_mandatary = 0;
    int m_mandator_sn_select = 0;
    std::wstring m_mandatary_idc_sp;
    std::wstring m_mandator_o;
    std::wstring m_mandator_sn_type;
    std::wstring m_mandator_sn_value;
    std::wstring m_pseudonym;
    std::wstring m_initials;
    std::wstring m_gq;
    std::wstring m_ans_email;
    std::wstring m_ans_upn;        // kept
    std::wstring m_ans_upn_part1;  // kept
    std::wstring m_ans_upn_part2;  // kept
    int m_ikmpsv = 0;
    std::wstring m_dns_names[10];
    int m_ndnsnames = 1;
    std::wstring m_pem_req;
    std::uint32_t m_flags = 0;
    int m_renew_person = 0;     // kept
    int m_renew_corporate = 0;  // kept
    int m_profile = 1;
    int m_comfort = 1;
    int m_card_is_default = 0;
    std::wstring m_card_number;
    int m_expert = 0;
    int m_string_type = 13;
    int m_signdev = 1;
    std::wstring m_spare_text;
    std::uint32_t m_key_export = 0;
    std::uint32_t m_key_strongprot = 1;
    int m_ku_digsig = 0;
    int m_ku_nonrep = 0;
    int m_ku_keyenc = 0;
    int m_ku_dataenc = 0;
    int m_ku_keyagr = 0;
    std::wstring m_key_validity;
    int m_eku_serverauth = 0;
    int m_eku_clientauth = 0;
    int m_eku_emailprot = 0;
    int m_eku_codesign = 0;
    int m_eku_smartcardlogon = 0;
    int m_eku_documentsigning = 0;
    int m_quorel_eku = 1;
    int m_jobtitles = 0;
    std::wstring m_reader;
    TCryptProvider m_csp;
    int m_card_csp = 0;
    std::wstring m_key_name;
    std::wstring m_keyenc_name;
    int m_comments = 1;
    int m_auto_key_name = 1;
    int m_auto_keyenc_name = 1;
    std::uint32_t m_zip = 1;
    TRequestResult m_req;
    TRequestResult m_req_enc;
    TRequestResult m_req_aut;
    int m_preset = 0;
    std::vector<TCryptProvider> m_csp_list;
    std::wstring m_quorel_id;
    std::wstring m_header_caption;  // kept
    std::wstring m_signature_algoid;

private:
    // String type of most subject attributes: UTF-8 for qualified and
    // Quorel requests, the page's choice otherwise.
    int SubjectStringType() const;
    // The content gate `key` of the map the type reads, 1 when absent.
    bool ContentGate(const std::wstring& key) const;
    void AddSubjectBody(std::vector<TRDNAttr>& list, int forDisplay) const;
    void AddSubjectTail(std::vector<TRDNAttr>& list) const;
    void ApplyTypePresets();

    struct NoReset { };
    explicit TCertRequest(NoReset) { }
    static TConfig& Config();
};

// The string-table text for the kind of a loaded renewal request: kind 1 ->
// 33182, 2 -> 33183, 129 -> 33184, any other -> 33027.
std::wstring LoadedRequestTypeText(int kind);

// Splits "\\.\reader\container": reader and container. A name without the
// device prefix is both; without a further "\" the container stays empty.
void SplitQualifiedContainerName(const std::wstring& name, std::wstring& reader, std::wstring& container);

// ---- Helpers of the subject and key options ----

// Appends (oid, trimmed value) unless either is empty; types 4 and 7 get
// the value without diacritics; the UPN and IK MPSV OIDs mark an otherName.
void AddRdnAttr(int stringType, int label, std::vector<TRDNAttr>& list, const std::wstring& oid,
                const std::wstring& value);
void AddAltNameAttr(int stringType, std::vector<TRDNAttr>& list, const std::wstring& nameType,
                    const std::wstring& value);
std::wstring MakeIdentifierText(const std::wstring& type, const std::wstring& country, const std::wstring& prefix,
                                const std::wstring& number);
std::wstring MakeOrgIdentifierText(const std::wstring& type, const std::wstring& country, const std::wstring& number);
