#pragma once
// The CSP map: what the configuration says about each cryptographic service
// provider, by exact (case-sensitive) name. The configuration fills it at
// start-up; the request workflow only reads it.

#include <map>
#include <string>

// Flag bits of a CSP entry.
constexpr int CSPF_OTHER = 0x1;               // offered although not listed as card/oper
constexpr int CSPF_OPER = 0x2;                // provider of the RA operator
constexpr int CSPF_CARD = 0x4;                // smart-card provider
constexpr int CSPF_SSCD = 0x8;                // secure signature-creation device
constexpr int CSPF_QUOREL = 0x10;             // usable for the two-certificate product
constexpr int CSPF_KEYENC_NAME = 0x20;        // key-encryption name block on the data page
constexpr int CSPF_OPTIONAL_KEY_NAME = 0x40;  // key name fields optional
constexpr int CSPF_NOT_CARD = 0x80;           // listed, but not as a card provider
constexpr int CSPF_DEFAULT = 0x100;           // may be chosen as the default CSP

// The value kept per CSP name.
struct CspConfigEntry {
    int flags = 0;
    int enabled = 1;
    int proof = 0;
};

// The entry map. It holds plain data and is defined whole in this library;
// the operations that reach the installed providers and the user's stores
// live above it in the request model (app/request/CspProviders.h,
// app/request/TCryptoapi.h).
class TCSPManager {
public:
    // Stores the entry, replacing a built-in or earlier entry of that name whole.
    void SetCspEntry(const std::wstring& name, int flags, int enabled, int proof);
    // Copies the entry of the CSP; false when it has none.
    bool GetCspEntry(const std::wstring& name, CspConfigEntry& entry) const;
    // Entry exists, is enabled and has CSPF_OPER.
    bool IsCspConfigured(const std::wstring& name) const;
    // Entry exists, is enabled and has at least one bit of the mask.
    bool HasCspFlag(const std::wstring& name, int mask) const;
    // Entry exists and has at least one bit of the mask (enabled not consulted).
    bool CheckCspFlags(const std::wstring& name, int mask) const;

    const std::map<std::wstring, CspConfigEntry>& Entries() const { return m_csps; }

private:
    std::map<std::wstring, CspConfigEntry> m_csps;
};

namespace reqtype {
// The request's provider is a secure signature-creation device.
bool IsCspSscd(const TCSPManager& csps, const std::wstring& cspName);
}  // namespace reqtype
