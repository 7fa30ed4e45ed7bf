/*
 * Keeps the CSP entries in a std::map keyed by exact name. SetCspEntry overwrites through
 * operator[], and the queries use find, so a missing name is never inserted. The two flag tests
 * differ only in whether the enabled field is consulted. IsCspSscd goes through CheckCspFlags, so
 * a disabled SSCD entry still counts.
 */
#include "app/reqtypes/TCSPManager.h"

void TCSPManager::SetCspEntry(const std::wstring& name, int flags, int enabled, int proof)
{
    m_csps[name] = CspConfigEntry{flags, enabled, proof};
}

bool TCSPManager::GetCspEntry(const std::wstring& name, CspConfigEntry& entry) const
{
    auto it = m_csps.find(name);
    if (it == m_csps.end())
        return false;
    entry = it->second;
    return true;
}

bool TCSPManager::IsCspConfigured(const std::wstring& name) const
{
    return HasCspFlag(name, CSPF_OPER);
}

bool TCSPManager::HasCspFlag(const std::wstring& name, int mask) const
{
    auto it = m_csps.find(name);
    return it != m_csps.end() && it->second.enabled != 0 && (it->second.flags & mask) != 0;
}

bool TCSPManager::CheckCspFlags(const std::wstring& name, int mask) const
{
    auto it = m_csps.find(name);
    return it != m_csps.end() && (it->second.flags & mask) != 0;
}

namespace reqtype {
bool IsCspSscd(const TCSPManager& csps, const std::wstring& cspName)
{
    return csps.CheckCspFlags(cspName, CSPF_SSCD);
}
}  // namespace reqtype
