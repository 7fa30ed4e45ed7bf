#pragma once
// The CSP map: what the configuration says about each cryptographic service
// provider, by exact (case-sensitive) name. The configuration fills it at
// start-up; the request workflow only reads it.

#include <cstdint>
#include <map>
#include <string>
#include <vector>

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

class TCryptProvider;
struct TCertInfo;
struct RenewChoice;
class wxWindow;
namespace win {
struct CERT_CONTEXT;
}

// Base of the Windows-facing classes of the request model: installed
// providers, certificates of the user's stores and the certificate dialogs.
//
// Only the entry map of TCSPManager is defined in this library (the
// configuration holds it below the request model). The operations that reach
// the providers, the stores and the dialogs are defined in jex_request
// (app/request), which links the platform layer and the PKI library: code that
// calls them links jex_request.
class TCryptoapi {
public:
    TCryptoapi() = default;
    virtual ~TCryptoapi() = default;

    // ---- Installed providers ----
    // Appends the installed CSPs of `type` (0: every type) in the order the
    // system reports them; the list's size.
    int EnumProviders(std::vector<TCryptProvider>& out, int type);
    // The first installed CSP of exactly this name (any type).
    bool GetProviderByName(const std::wstring& name, TCryptProvider& out);
    // A CSP of this name is installed with this type (any type when 0).
    bool IsProviderInstalled(const TCryptProvider& provider);

    // ---- Certificates ----
    // A context (the caller frees it with CertFreeCertificateContext) of the
    // certificate, with its key-provider property attached; null when the
    // bytes do not decode.
    const win::CERT_CONTEXT* GetCertContext(const TCertInfo& info);
    // The same certificate in the current user's store `store` (the caller
    // frees it); null when it is not there.
    const win::CERT_CONTEXT* FindInSystemStore(const TCertInfo& info, const std::wstring& store);
    // Policy checks of the renewal pages.
    bool HasSkPolicy(const TCertInfo& info);
    bool IsSkPolicyWithSerialNumber(const TCertInfo& info);
    bool CheckCaPolicies(const TCertInfo& info);
    // The chain builds to a trusted root without errors other than the two
    // that are ignored; sets m_last_error otherwise.
    bool CheckCertificateChain(const win::CERT_CONTEXT* context);
    // The certificate viewer; false without a context or viewer.
    bool ShowCertificate(wxWindow* owner, const win::CERT_CONTEXT* context);
    bool ShowCertificateText(wxWindow* owner, const std::wstring& text);
    // The certificate picker over the user's "MY" store with the filter.
    bool SelectCertificate(wxWindow* owner, const RenewChoice& filter, TCertInfo& out);
    // SHA-1 of non-empty data.
    bool ComputeSha1(const std::vector<unsigned char>& data, std::vector<unsigned char>& out);
    // Friendly name of an algorithm OID; empty when unknown.
    std::wstring GetOidFriendlyName(const std::wstring& oid);

    std::uint32_t m_last_error = 0;  // ERROR_SUCCESS
};

class TCSPManager : public TCryptoapi {
public:
    // ---- The entry map (filled by the configuration) ----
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

    // ---- Installed providers against the map (jex_request) ----
    // Appends the CSPs to offer for the wanted mask (0xFF: every installed
    // CSP): type 1 first, then type 24. checkHash: the key provider must do
    // SHA-256; require2048: its key-exchange and signature algorithms must
    // reach 2048 bits. The list's size.
    int GetCryptoCSPList(std::vector<TCryptProvider>& out, int mask, bool checkHash, bool require2048);
    // The key provider of the CSP's name and type supports the hash of
    // `signatureOid` (SHA-256 when empty).
    bool CheckCspWithProvider(const TCryptProvider& csp, const std::wstring& signatureOid);
    // GetProviderByName, then CheckCspWithProvider; false when not installed.
    bool CheckCspByName(const std::wstring& name, const std::wstring& signatureOid);
    // No card type of the smart-card database names this CSP. When the
    // database cannot be reached the configuration decides (CSPF_CARD).
    bool IsSoftwareCsp(const TCryptProvider& csp);
    // The first of the five default candidates that the map allows for
    // (mask | CSPF_DEFAULT) and that is installed; `out` unchanged otherwise.
    bool GetDefaultCsp(int mask, TCryptProvider& out);

    // ---- Certificates (jex_request) ----
    // The certificates of the current user's store `store` in store order;
    // issuerFilter compares the issuer's display name exactly; onlyValid
    // keeps those valid now. The list's size; 0 with m_last_error when the
    // store cannot be opened.
    int FindUserCertificates(std::vector<TCertInfo>& out, const std::wstring& store, const std::wstring& issuerFilter,
                             bool onlyValid);
    bool FillCertInfo(const win::CERT_CONTEXT* context, TCertInfo& out);
    // PEM or bare Base64 of one certificate.
    bool MatchCertificateText(const std::wstring& text, TCertInfo& out);

private:
    std::map<std::wstring, CspConfigEntry> m_csps;
};

namespace reqtype {
// The request's provider is a secure signature-creation device.
bool IsCspSscd(const TCSPManager& csps, const std::wstring& cspName);
}  // namespace reqtype
