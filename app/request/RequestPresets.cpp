// Presets of a chosen request type, and what a renewal takes over from the
// certificate being renewed.

#include "app/reqtypes/TCSPManager.h"
#include "app/request/RequestOptions.h"
#include "app/request/TCertRequest.h"
#include "app/shell/TConfig.h"
#include "app/shell/TextUtils.h"

// Whether start parameters already set the key usage or the extended key
// usages the type presets would otherwise choose.
bool TCertRequest::HasKeyUsageParams() const
{
    const TConfig& config = Config();
    for (const wchar_t* name : {L"sifr", L"keyusage", L"digsig", L"nonrep", L"datenc", L"keyagr"}) {
        if (config.HasParam(name))
            return true;
    }
    // A "keyenc" that is a container name says nothing about key usage.
    std::wstring keyenc;
    // Example: keyenc " 3" counts as a key usage, while keyenc "mykey" leaves the type presets
    // free to choose.
    return config.GetParam(L"keyenc", keyenc) && IsNumberParameter(keyenc);
}

bool TCertRequest::HasEkuParams() const
{
    const TConfig& config = Config();
    for (const wchar_t* name : {L"EKU_TLSWebSrvAut", L"EKU_TLSWebCliAut", L"EKU_EmalProtection", L"EKU_CodeSigning",
                                L"EKU_MsSmartCardLogon"}) {
        if (config.HasParam(name))
            return true;
    }
    return false;
}

void TCertRequest::SetRequestType(std::uint32_t word, int applyPresets)
{
    // The whole word is replaced. With applyPresets 0, every field set by earlier presets keeps
    // its value.
    m_flags = word;
    if (applyPresets)
        ApplyTypePresets();
}

void TCertRequest::ApplyTypePresets()
{
    const std::uint32_t w = m_flags;
    const std::uint32_t t = reqtype::TypeOf(w);
    // Shared tail of several branches: no export, strong protection, and four EKUs off. Email
    // protection and client authentication are left as they are.
    auto closing = [this] {
        m_key_export = 0;
        m_key_strongprot = 1;
        m_eku_serverauth = 0;
        m_eku_codesign = 0;
        m_eku_smartcardlogon = 0;
        m_eku_documentsigning = 0;
    };

    // Set for every type first. Of the branches below, only the 0x20000 one clears it again.
    m_eku_emailprot = 1;
    // (w & 0x20002) == 0x2 means bit 0x2 set and bit 0x20000 clear. For example 0x2 turns client
    // authentication on by this test, and 0x20002 does not.
    if ((w & 0x20002) == 0x2 || (w & 0x80) || (w & 0x100000) || t == 0x12)
        m_eku_clientauth = 1;

    // The branches are tried in order and only the first match applies. A type of 0x201 also has
    // bit 0x1, yet it gets this branch and never the plain 0x1 one.
    if (t == 0x201) {
        m_mandatary_sn_type = L"PNO";
        m_mandator_sn_type = L"NTR";
        SetKeyUsageMask(3);
        m_eku_clientauth = 1;
        closing();
    } else if (w == 0x800 || w == 0x1000) {
        SetKeyUsageMask(3);
        m_profile = 5;
        closing();
    } else if (t == 0x401) {
        m_org_skid_primary_type = L"NTR";
        m_org_skid_optional_type.clear();
        SetKeyUsageMask(3);
        m_profile = 5;
        m_comfort = 0;
    } else if (w & 0x1) {
        SetKeyUsageMask(3);
        closing();
    } else if (w & 0x20000) {
        SetKeyUsageMask(5);
        m_eku_serverauth = 1;
        m_eku_emailprot = 0;
        m_eku_smartcardlogon = 0;
        m_eku_codesign = 0;
        m_eku_documentsigning = 0;
        m_ndnsnames = 10;
        if (w == 0x60002)
            m_profile = 5;
    } else if (t == 0x12 || t == 0x100002) {
        m_expert = 0;
        m_key_export = 0;
        m_key_strongprot = 1;
        m_eku_emailprot = 1;
        m_eku_smartcardlogon = 1;
    } else {
        if (t == 0x2002)
            m_profile = 11;
        if (!HasKeyUsageParams())
            SetKeyUsageMask(7);
        if (!Config().HasParam(L"strongprot"))
            m_key_strongprot = 1;
        m_ndnsnames = 1;
        if (!HasEkuParams()) {
            m_eku_serverauth = 0;
            m_eku_codesign = 0;
            m_eku_smartcardlogon = 0;
            m_eku_documentsigning = 0;
        }
    }
}

void TCertRequest::SetFromRenewCertificate()
{
    const TCertInfo& r = m_renew_cert;
    SetSignatureAlgorithmOid(ToOiwSha1RsaOid(r.m_sig_oid));

    // Straight from the certificate, fixed types included.
    const int ku = r.m_key_usage;
    // These are the keyUsage bits of the first byte, from 0x80 (digitalSignature) down to 0x08
    // (keyAgreement). For example 0xC0 sets only m_ku_digsig and m_ku_nonrep.
    m_ku_digsig = (ku & 0x80) ? 1 : 0;
    m_ku_nonrep = (ku & 0x40) ? 1 : 0;
    m_ku_keyenc = (ku & 0x20) ? 1 : 0;
    m_ku_dataenc = (ku & 0x10) ? 1 : 0;
    m_ku_keyagr = (ku & 0x08) ? 1 : 0;

    m_renew_cert_pem = r.m_base64;
    // Example: a renewed certificate with a 1536-bit key gives 1024, or 2048 when IsSha2Signature
    // is true.
    m_key_length = NormalizeRenewalKeyLength(r.m_key_length, IsSha2Signature());
    // The authority's renewal field holds 32 bits: the serial's last eight
    // hexadecimal digits, as an unsigned number.
    m_renewal_sn = std::to_wstring(static_cast<std::uint32_t>(HexToInt(r.m_serial)));

    m_email.clear();
    // Alternative-name items of kind "2" come first. The subject's emailAddress RDN is used only
    // when none of them is found.
    FindKeyedValues(L"2", r.m_san, m_email);
    if (m_email.empty())
        FindKeyedValues(L"1.2.840.113549.1.9.1", r.m_subject_rdns, m_email);

    // A csp start parameter wins over the certificate's provider, and an empty provider name also
    // leaves the current CSP in place.
    if (!IsUserOptionFixed(L"m_csp")) {
        if (!r.m_prov_name.empty()) {
            // m_comfort follows whether the CSP catalogue flags the certificate's provider with
            // CSPF_CARD.
            m_comfort = Config().m_cspManager.CheckCspFlags(r.m_prov_name, CSPF_CARD) ? 1 : 0;
            m_csp.m_name = r.m_prov_name;
            m_csp.m_type = r.m_prov_type;
        }
    }
    // No CSP from either source switches the request to expert mode.
    if (m_csp.m_name.empty())
        m_expert = 1;
}

void TCertRequest::AddRenewGivenNameSurname(std::vector<TRDNAttr>& list) const
{
    const TCertInfo& r = m_renew_cert;
    // Both names or neither: a given name without a surname adds nothing.
    if (r.m_given_name.empty() || r.m_surname.empty())
        return;
    const int type = SubjectStringType();
    AddRdnAttr(type, 33210, list, L"2.5.4.42", r.m_given_name);
    AddRdnAttr(type, 33211, list, L"2.5.4.4", r.m_surname);
}

void TCertRequest::AddRenewOrganization(std::vector<TRDNAttr>& list) const
{
    AddRdnAttr(SubjectStringType(), 33231, list, L"2.5.4.10", m_renew_cert.m_subject);
}
