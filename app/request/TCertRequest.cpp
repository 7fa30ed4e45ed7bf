/*
 * Implements the request record's value operations and its reset. TCertRequest::Reset builds a
 * default object through the private no-reset constructor, copies back the fields meant to
 * survive, fills country, identifier type, key validity, timestamped container names, signature
 * OID and a random id, and then assigns the whole object to itself. Container names are a resource
 * pattern plus type letters, expanded by strftime at the moment RequestNow returns; a test can
 * replace that clock through an atomic function pointer. TCertInfo assignment skips the four
 * renewal-page fields, CopyFrom adds them, and TRenewRequest assignment uses CopyFrom so nothing
 * typed is lost.
 */
#include "app/request/TCertRequest.h"

#include <atomic>
#include <optional>
#include <string>

#include "app/request/CertPolicies.h"
#include "app/request/SubjectAttributes.h"
#include "app/shell/Configuration.h"
#include "app/shell/Messages.h"
#include "app/shell/TConfig.h"
#include "app/shell/TextUtils.h"

namespace {

// Null means the system clock; atomic so a test thread setting it and a reader loading it don't
// race.
std::atomic<RequestTimeSource> g_timeSource{nullptr};

// Matched by RenewCertHasSkPolicy against the certificate being renewed.
constexpr const wchar_t* kSkNationalPolicy = L"1.3.158.58402913.0.0.0.1.2.2";

// strftime of the local time `when`; the pattern is our own text, never
// a value from outside.
std::string FormatLocalTime(const std::string& pattern, std::time_t when)
{
    std::tm local{};
    // The reentrant POSIX form, so no shared static tm is touched.
    localtime_r(&when, &local);
    // Room for every field at its widest, so a long prefix is never cut to
    // an empty name.
    std::string buffer(pattern.size() * 4 + 64, '\0');
    // strftime returns 0 when the text does not fit, and resize then leaves an empty string.
    // Example: "%Y%m%d%H%M%S" is 12 chars, so the buffer is 112 and the result 14 digits.
    const std::size_t n = std::strftime(buffer.data(), buffer.size(), pattern.c_str(), &local);
    buffer.resize(n);
    return buffer;
}

std::wstring CountryForLanguage(const TConfig& config)
{
    // Only "SK" in any case gives SK; every other language, empty included, gives CZ.
    return ToUpperCopy(config.m_language) == L"SK" ? L"SK" : L"CZ";
}

}  // namespace

// ---- Records ----------------------------------------------------------------

bool FindKeyedValues(const std::wstring& key, const std::vector<TRDNAttr>& list, std::wstring& value)
{
    // Linear scan; on duplicate OIDs the first element wins.
    for (const TRDNAttr& attr : list) {
        if (attr.m_oid == key) {
            value = attr.m_value;
            return true;
        }
    }
    return false;
}

void TRequestResult::Reset()
{
    m_text.clear();
    m_file.clear();
    m_stored = 0;
    m_csp_name.clear();
    m_csp_type = 0;
    m_container.clear();
    m_key_spec = 0;
    m_imported = 0;
    m_sent = 0;
    // m_request_number is not touched, so a request number survives.
    m_done = 1;
}

TCertInfo& TCertInfo::operator=(const TCertInfo& other)
{
    if (this == &other)
        return *this;
    // The names typed on the renewal page belong to the target.
    m_store = other.m_store;
    // m_given_name, m_surname, m_renew_attrs and m_renew_attrs_set are deliberately not assigned.
    m_subject = other.m_subject;
    m_subject_dn = other.m_subject_dn;
    m_issuer = other.m_issuer;
    m_issuer_dn = other.m_issuer_dn;
    m_subject_der = other.m_subject_der;
    m_sig_oid = other.m_sig_oid;
    m_serial = other.m_serial;
    m_thumbprint = other.m_thumbprint;
    m_key_usage = other.m_key_usage;
    m_version = other.m_version;
    m_not_before = other.m_not_before;
    m_not_after = other.m_not_after;
    m_base64 = other.m_base64;
    m_encoded = other.m_encoded;
    m_private_ext = other.m_private_ext;
    m_qc_statements = other.m_qc_statements;
    m_extra = other.m_extra;
    m_prov_name = other.m_prov_name;
    m_prov_type = other.m_prov_type;
    m_key_length = other.m_key_length;
    m_aki = other.m_aki;
    m_ski = other.m_ski;
    m_container = other.m_container;
    m_key_spec = other.m_key_spec;
    m_subject_rdns = other.m_subject_rdns;
    m_issuer_rdns = other.m_issuer_rdns;
    m_san = other.m_san;
    m_eku = other.m_eku;
    return *this;
}

void TCertInfo::CopyFrom(const TCertInfo& other)
{
    if (this == &other)
        return;
    *this = other;
    // operator= above has copied everything else; these four make the copy complete.
    m_given_name = other.m_given_name;
    m_surname = other.m_surname;
    m_renew_attrs = other.m_renew_attrs;
    m_renew_attrs_set = other.m_renew_attrs_set;
}

TRenewRequest& TRenewRequest::operator=(const TRenewRequest& other)
{
    if (this == &other)
        return *this;
    m_key_length = other.m_key_length;
    m_renew_index = other.m_renew_index;
    m_renewal_sn = other.m_renewal_sn;
    m_renew_preset = other.m_renew_preset;
    m_renew_cert_file = other.m_renew_cert_file;
    m_renew_request = other.m_renew_request;
    m_renew_cert_pem = other.m_renew_cert_pem;
    m_renew_cert2_pem = other.m_renew_cert2_pem;
    // CopyFrom rather than assignment, so the names typed on the renewal page travel too.
    m_renew_cert.CopyFrom(other.m_renew_cert);
    return *this;
}

void TCertInfo::Clear()
{
    // m_given_name, m_surname and m_key_length are left as they are.
    m_renew_attrs.clear();
    m_renew_attrs_set = 0;
    m_store.clear();
    m_private_ext.clear();
    m_prov_name.clear();
    m_container.clear();
    m_thumbprint.clear();
    m_serial.clear();
    m_issuer_dn.clear();
    m_issuer.clear();
    m_subject_dn.clear();
    m_subject.clear();
    m_sig_oid.clear();
    m_base64.clear();
    m_qc_statements.clear();
    m_extra.clear();
    m_subject_der.clear();
    m_encoded.clear();
    m_aki.clear();
    m_ski.clear();
    m_subject_rdns.clear();
    m_issuer_rdns.clear();
    m_san.clear();
    m_eku.clear();
    m_key_usage = 0;
    m_key_spec = 0;
    m_prov_type = 0;
    m_version = 0;
    m_not_before = {};
    m_not_after = {};
}

// ---- Clock ------------------------------------------------------------------

void SetRequestTimeSource(RequestTimeSource source)
{
    g_timeSource.store(source);
}

std::time_t RequestNow()
{
    const RequestTimeSource source = g_timeSource.load();
    // With no source set, the result is plain time(nullptr).
    return source ? source() : std::time(nullptr);
}

// ---- TCertRequest -----------------------------------------------------------

TConfig& TCertRequest::Config()
{
    return *GetConfiguration();
}

TCertRequest::TCertRequest()
{
    Reset();
}

void TCertRequest::Reset()
{
    // The NoReset constructor skips Reset; the default constructor calls Reset, so building a
    // default object here would recurse without end.
    TCertRequest fresh{NoReset{}};

    // Kept across a reset: the certificates being renewed, the card
    // chooser's answer, the principal name, the renewal profile choice, the
    // header caption and the request numbers.
    fresh.m_renew_cert_pem = m_renew_cert_pem;
    fresh.m_renew_cert2_pem = m_renew_cert2_pem;
    fresh.m_card_chosen = m_card_chosen;
    fresh.m_ans_upn = m_ans_upn;
    fresh.m_ans_upn_part1 = m_ans_upn_part1;
    fresh.m_ans_upn_part2 = m_ans_upn_part2;
    fresh.m_renew_person = m_renew_person;
    fresh.m_renew_corporate = m_renew_corporate;
    fresh.m_header_caption = m_header_caption;
    fresh.m_req.m_request_number = m_req.m_request_number;
    fresh.m_req_enc.m_request_number = m_req_enc.m_request_number;
    fresh.m_req_aut.m_request_number = m_req_aut.m_request_number;
    // Clear keeps the typed names and the key length of the certificate.
    fresh.m_renew_cert.CopyFrom(m_renew_cert);
    // Clear after CopyFrom leaves only the typed names and key length of the old certificate.
    fresh.m_renew_cert.Clear();

    const TConfig& config = Config();
    // Example: language "sk" gives SK for both countries, anything else CZ.
    fresh.m_country = CountryForLanguage(config);
    fresh.m_org_country = fresh.m_country;
    fresh.m_org_skid_country = CountryForLanguage(config);
    fresh.m_org_id_type = L"NTR";
    fresh.m_key_validity = L"2048|12";

    // One moment for both names.
    const std::time_t now = RequestNow();
    // Both names share one timestamp, the second being the first with a leading "C", so they never
    // differ by a second.
    fresh.m_key_name = ToWide(FormatLocalTime("%Y%m%d%H%M%S", now));
    fresh.m_keyenc_name = ToWide(FormatLocalTime("C%Y%m%d%H%M%S", now));

    fresh.m_signature_algoid = TConfig::GetDefaultSignatureOid();
    // A new random id on every reset; it is not among the kept fields. The whole of fresh is then
    // assigned over this object.
    fresh.m_quorel_id = MakeRandomDigits();

    *this = fresh;
}

std::wstring TCertRequest::MakeContainerName(bool second, const std::wstring* prefix) const
{
    // Either flag bit of 0x100080 picks string 33121 and the "QD"/"SD" letters below.
    std::string pattern = ToAnsi(LoadResString((m_flags & 0x100080) ? 33121 : 33122));
    // A non-null prefix, even an empty one, replaces the type letters.
    if (prefix) {
        pattern += ToAnsi(*prefix);
    } else if (m_flags & 0x100080) {
        pattern += second ? "SD" : "QD";
    } else if ((m_flags & 0x100180) || HasMandateSecondCert() || HasMandateThirdCert()) {
        // The 0x100080 branch failed, so of 0x100180 only bit 0x100 can match here. When no branch
        // matches, no letters are added.
        pattern += second ? "SC" : "QC";
    }
    // A "%" in the resource text or prefix would be read by strftime.
    std::string escaped;
    for (char c : pattern) {
        escaped += c;
        // Example: "50%" becomes "50%%", which strftime prints back as "50%".
        if (c == '%')
            escaped += '%';
    }
    // Appended after escaping so these specifiers stay live.
    escaped += " %d/%m/%Y %H:%M:%S";
    return ToWide(FormatLocalTime(escaped, RequestNow()));
}

void TCertRequest::MakeContainerNames()
{
    // Names the user entered by hand are left alone.
    if (m_auto_key_name != 1)
        return;
    m_key_name = MakeContainerName(false);
    m_keyenc_name = MakeContainerName(true);
}

void TCertRequest::SetSecondContainerName(const std::wstring& prefix)
{
    if (m_auto_key_name != 1)
        return;
    // Only the second name changes; the first keeps its value.
    m_keyenc_name = MakeContainerName(true, &prefix);
}

int TCertRequest::IsExpertMode() const
{
    // Identity types always report 0, whatever m_expert holds.
    return IsIdentityType() ? 0 : m_expert;
}

void TCertRequest::SetExpertMode(int expert)
{
    // Ignored for identity types, so the stored value stays.
    if (!IsIdentityType())
        m_expert = expert;
}

bool TCertRequest::HasOrganizationIdentifier() const
{
    // Stays empty when the configuration has no org_id entry, leaving the default to reqtype.
    std::optional<int> contentScOrgId;
    int value = 0;
    if (Config().GetContentSc(L"org_id", value))
        contentScOrgId = value;
    return reqtype::HasOrganizationIdentifier(m_flags, m_profile, contentScOrgId);
}

bool TCertRequest::IsSanEnabled(bool excludeQualifiedPersonal) const
{
    return reqtype::IsSanEnabled(m_flags, excludeQualifiedPersonal, m_quorel_eku, Config().IsSanType(m_flags),
                                 IsExpertMode() != 0);
}

bool TCertRequest::IsCspSscd() const
{
    return reqtype::IsCspSscd(Config().m_cspManager, m_csp.m_name);
}

bool TCertRequest::RenewCertHasSkPolicy() const
{
    return CertInfoHasPolicy(m_renew_cert, kSkNationalPolicy);
}

std::wstring LoadedRequestTypeText(int kind)
{
    switch (kind) {
    case 1:
        return LoadResString(33182);
    case 2:
        return LoadResString(33183);
    case 129:
        return LoadResString(33184);
    default:
        return LoadResString(33027);
    }
}

void SplitQualifiedContainerName(const std::wstring& name, std::wstring& reader, std::wstring& container)
{
    static const std::wstring kPrefix = L"\\\\.\\";
    // A name shorter than the prefix compares unequal and is treated as plain.
    if (name.compare(0, kPrefix.size(), kPrefix) != 0) {
        reader = name;
        container = name;
        return;
    }
    const std::wstring rest = name.substr(kPrefix.size());
    const std::size_t slash = rest.find(L'\\');
    if (slash == std::wstring::npos) {
        reader = rest;
        container.clear();
        return;
    }
    reader = rest.substr(0, slash);
    // Example: "\\.\R1\C1\" gives reader "R1" and container "C1"; the loop trims the trailing
    // backslashes.
    container = rest.substr(slash + 1);
    while (!container.empty() && container.back() == L'\\')
        container.pop_back();
}
