#pragma once
// The Windows-facing operations of the request model: installed providers,
// certificates of the user's stores and the certificate dialogs, over the
// platform layer, OpenSSL and the PKI library.

#include <cstdint>
#include <string>
#include <vector>

class TCryptProvider;
struct TCertInfo;
struct RenewChoice;
class wxWindow;
namespace win {
struct CERT_CONTEXT;
}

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
    // The certificates of the current user's store `store` in store order;
    // issuerFilter compares the issuer's display name exactly; onlyValid
    // keeps those valid now. The list's size; 0 with m_last_error when the
    // store cannot be opened.
    int FindUserCertificates(std::vector<TCertInfo>& out, const std::wstring& store, const std::wstring& issuerFilter,
                             bool onlyValid);
    bool FillCertInfo(const win::CERT_CONTEXT* context, TCertInfo& out);
    // PEM or bare Base64 of one certificate.
    bool MatchCertificateText(const std::wstring& text, TCertInfo& out);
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
