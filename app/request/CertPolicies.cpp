/*
 * Reads the certificate policies of a TCertInfo. CertInfoBytes picks the DER bytes, and
 * GetCertificatePolicyOids parses them with OpenSSL into dotted policy identifiers that
 * CertInfoHasPolicy compares. Each call parses the certificate again, and nothing is cached
 * between calls.
 */
#include "app/request/CertPolicies.h"

#include <cstdlib>

#include "app/request/TCertRequest.h"
#include "app/request/internal/RequestOsslPtr.h"
#include "app/shell/Base64Pem.h"
#include "app/shell/TextUtils.h"
#include "common/src/jex_common.h"

std::vector<unsigned char> CertInfoBytes(const TCertInfo& info)
{
    // When both forms are set, the stored encoding wins and m_base64 is not read.
    if (!info.m_encoded.empty())
        return info.m_encoded;
    if (info.m_base64.empty())
        return {};
    const std::string base64 = ToAnsi(StripCertificatePem(info.m_base64));
    int count = 0;
    unsigned char* block = JEX_Base64Decode(base64.c_str(), &count);
    if (!block)
        return {};
    // A negative count is clamped to zero, so the result is an empty vector and not an invalid
    // range.
    std::vector<unsigned char> bytes(block, block + (count > 0 ? count : 0));
    std::free(block);
    return bytes;
}

bool GetCertificatePolicyOids(const TCertInfo& info, std::vector<std::wstring>& oids)
{
    const std::vector<unsigned char> bytes = CertInfoBytes(info);
    if (bytes.empty())
        return false;
    const unsigned char* p = bytes.data();
    reqossl::X509Ptr cert(d2i_X509(nullptr, &p, static_cast<long>(bytes.size())));
    if (!cert)
        return false;
    int critical = 0;
    reqossl::CertPoliciesPtr policies(
        static_cast<CERTIFICATEPOLICIES*>(X509_get_ext_d2i(cert.get(), NID_certificate_policies, &critical, nullptr)));
    if (!policies)
        return false;
    // Identifiers are appended, so anything already in `oids` stays in front of them.
    for (int i = 0; i < sk_POLICYINFO_num(policies.get()); ++i) {
        const POLICYINFO* policy = sk_POLICYINFO_value(policies.get(), i);
        // Dotted form whatever the arc sizes: measure, then write.
        const int needed = OBJ_obj2txt(nullptr, 0, policy->policyid, 1);
        if (needed <= 0)
            continue;
        // The extra byte is room for the terminating NUL that OBJ_obj2txt writes. For
        // "2.16.840.1.101.3.4.2.1", needed is 22, the buffer holds 23, and the resize then drops
        // the NUL.
        std::string text(static_cast<std::size_t>(needed) + 1, '\0');
        OBJ_obj2txt(text.data(), needed + 1, policy->policyid, 1);
        text.resize(static_cast<std::size_t>(needed));
        oids.push_back(ToWide(text));
    }
    // This is true even when the extension lists no policies, which leaves `oids` unchanged.
    return true;
}

bool CertInfoHasPolicy(const TCertInfo& info, const std::wstring& oid)
{
    std::vector<std::wstring> oids;
    // An unreadable certificate, a missing extension and a non-matching policy all give the same
    // false.
    if (!GetCertificatePolicyOids(info, oids))
        return false;
    for (const std::wstring& item : oids) {
        if (item == oid)
            return true;
    }
    return false;
}
