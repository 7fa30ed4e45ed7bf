// Key usage, extended key usages, signature algorithm and key option of the
// request.

#include "app/request/TCertRequest.h"
#include "app/request/RequestOptions.h"
#include "app/shell/TConfig.h"
#include "app/shell/TextUtils.h"
#include "platform/win_string.h"

namespace {

// Exact, case-sensitive comparison over the whole list.
bool Contains(const std::vector<std::wstring>& list, const std::wstring& text)
{
    for (const std::wstring& item : list) {
        if (item == text)
            return true;
    }
    return false;
}

// One extended key usage: its OID, the configuration key that gates it, and the starting gate
// values for the sections read through GetContentQmc, GetContentSc and GetContentQc.
struct EkuGate {
    const wchar_t* oid;
    const wchar_t* key;
    int qmc;
    int sc;
    int qc;
};

// Order matters: entry i pairs with the i-th request option in GetExtendedKeyUsageOids, and entry
// 4 (smart-card logon) is the one cleared without a UPN.
constexpr EkuGate kEkuGates[] = {
    {L"1.3.6.1.5.5.7.3.1", L"eku_server_auth", 0, 1, 0},          {L"1.3.6.1.5.5.7.3.2", L"eku_client_auth", 0, 1, 0},
    {L"1.3.6.1.5.5.7.3.4", L"eku_email_prot", 1, 1, 1},           {L"1.3.6.1.5.5.7.3.3", L"eku_codesign", 0, 0, 0},
    {L"1.3.6.1.4.1.311.20.2.2", L"eku_smartcard_login", 0, 1, 0},
};

constexpr const wchar_t* kDocumentSigning = L"1.3.6.1.4.1.311.10.3.12";

}  // namespace

// When true, the user's key usage switches are ignored and GetKeyUsageMask returns a preset mask.
bool TCertRequest::IsFixedKeyUsage() const
{
    const std::uint32_t t = reqtype::TypeOf(m_flags);
    return (m_flags & (0x100000 | 0x100 | 0x80 | 0x200)) != 0 || t == 0x12 || t == 0x4002 || t == 0x8002 ||
           m_profile == 10;
}

int TCertRequest::GetKeyUsageMask() const
{
    // Mask bits follow the order below: 1 digitalSignature, 2 nonRepudiation, 4 keyEncipherment.
    // So 3 is signature plus non-repudiation, 7 adds key encipherment, and 5 is signature plus key
    // encipherment. Bit 0x1 is tested first and wins.
    if (IsFixedKeyUsage()) {
        if (m_flags & 0x1)
            return 3;
        if ((m_flags & 0x100000) || reqtype::TypeOf(m_flags) == 0x12)
            return 7;
        return 5;
    }
    return (m_ku_digsig ? 1 : 0) | (m_ku_nonrep ? 2 : 0) | (m_ku_keyenc ? 4 : 0) | (m_ku_dataenc ? 8 : 0) |
           (m_ku_keyagr ? 16 : 0);
}

// A fixed request ignores the mask. The return value is always the effective mask, so callers can
// see whether their bits were taken; for example, a fixed request with bit 0x1 returns 3 for any
// input.
int TCertRequest::SetKeyUsageMask(int mask)
{
    if (!IsFixedKeyUsage()) {
        m_ku_digsig = (mask & 1) ? 1 : 0;
        m_ku_nonrep = (mask & 2) ? 1 : 0;
        m_ku_keyenc = (mask & 4) ? 1 : 0;
        m_ku_dataenc = (mask & 8) ? 1 : 0;
        m_ku_keyagr = (mask & 16) ? 1 : 0;
    }
    return GetKeyUsageMask();
}

int TCertRequest::GetExtendedKeyUsageOids(std::vector<TRDNAttr>& list) const
{
    const TConfig& config = Config();
    const std::uint32_t t = reqtype::TypeOf(m_flags);
    // Section chosen by priority: type 0x201 first, then bit 0x2, then types 0x1, 0x81 or
    // 0x100001. With none of these, every gate stays 1.
    enum class Map { None, Qmc, Sc, Qc } map = Map::None;
    if (t == 0x201)
        map = Map::Qmc;
    else if (m_flags & 0x2)
        map = Map::Sc;
    else if (t == 0x1 || t == 0x81 || t == 0x100001)
        map = Map::Qc;

    int gates[5];
    for (int i = 0; i < 5; ++i) {
        const EkuGate& g = kEkuGates[i];
        int value = 1;
        switch (map) {
        case Map::Qmc:
            value = g.qmc;
            // The table value is handed to the configuration lookup as a starting value, and the
            // lookup may replace it.
            config.GetContentQmc(g.key, value);
            break;
        case Map::Sc:
            value = g.sc;
            config.GetContentSc(g.key, value);
            break;
        case Map::Qc:
            value = g.qc;
            config.GetContentQc(g.key, value);
            break;
        case Map::None:
            break;
        }
        gates[i] = value;
    }
    // Smart-card logon needs a principal name to log on with.
    if (GetUpn().empty())
        gates[4] = 0;

    const int options[5] = {m_eku_serverauth, m_eku_clientauth, m_eku_emailprot, m_eku_codesign, m_eku_smartcardlogon};
    for (int i = 0; i < 5; ++i) {
        // Only a gate of exactly 1 lets a chosen option through. Document signing has no gate and
        // follows its option alone.
        if (options[i] && gates[i] == 1)
            list.emplace_back(kEkuGates[i].oid);
    }
    if (m_eku_documentsigning)
        list.emplace_back(kDocumentSigning);
    // Always 1. OIDs are appended, so anything already in list stays in front.
    return 1;
}

// SHA-2 is forced for profile 10 when m_opSha1 is 0, and for bits 0x1, 0x80 or 0x100 when m_qcSha1
// is 0. Otherwise a configured signalgoid decides through IsSignatureOidAllowed; without one, only
// bit 0x2 outside expert mode requires it.
bool TCertRequest::IsSha2Required() const
{
    const TConfig& config = Config();
    if (config.m_opSha1 == 0 && m_profile == 10)
        return true;
    if (config.m_qcSha1 == 0 && (m_flags & (0x1 | 0x80 | 0x100)))
        return true;
    std::wstring oid;
    if (!config.GetParam(L"signalgoid", oid))
        return (m_flags & 0x2) && m_expert == 0;
    return config.IsSignatureOidAllowed(oid);
}

std::wstring TCertRequest::GetSignatureAlgorithmOid() const
{
    // A stored OID that is not SHA-2 is replaced by the default only in the answer;
    // m_signature_algoid itself stays unchanged.
    if (IsSha2Required() && !Contains(Config().m_sha2SignatureOids, m_signature_algoid))
        return TConfig::GetDefaultSignatureOid();
    return m_signature_algoid;
}

bool TCertRequest::IsSha2Signature() const
{
    return Contains(Config().m_sha2SignatureOids, GetSignatureAlgorithmOid());
}

bool TCertRequest::SetSignatureAlgorithmOid(const std::wstring& oid)
{
    // An OID missing from the configured list is refused, and the previous choice is kept.
    if (!Contains(Config().m_signatureOids, oid))
        return false;
    m_signature_algoid = oid;
    return true;
}

int TCertRequest::GetKeyLength() const
{
    // m_key_validity holds "length|validity", e.g. "2048|6". The length part is normalised
    // together with the effective SHA-2 status.
    const std::wstring lengthText = SplitAt(m_key_validity, L"|").first;
    return NormalizeRenewalKeyLength(win::wtoi(lengthText.c_str()), IsSha2Signature());
}

int TCertRequest::GetValidity(bool inMonths) const
{
    const std::wstring validity = SplitAt(m_key_validity, L"|").second;
    // Only "6" means six months, or 183 days. Anything else, including an empty part, gives 12
    // months or 365 days.
    if (validity == L"6")
        return inMonths ? 6 : 183;
    return inMonths ? 12 : 365;
}
