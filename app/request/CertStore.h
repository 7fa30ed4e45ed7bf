#pragma once
// Certificate helpers of the request model beside TCryptoapi / TCspProviders:
// chain status texts, the first-member OIDs of a sequence extension, OID
// text from DER, and the certificate dialogs behind a replaceable service.

#include <cstdint>
#include <string>
#include <vector>

class wxWindow;
namespace win {
struct CERT_CONTEXT;
}

// Chain error bits (the CERT_TRUST_* status of the chain engine).
constexpr std::uint32_t kTrustIsNotTimeValid = 0x1;
constexpr std::uint32_t kTrustIsNotTimeNested = 0x2;
constexpr std::uint32_t kTrustIsRevoked = 0x4;
constexpr std::uint32_t kTrustIsNotSignatureValid = 0x8;
constexpr std::uint32_t kTrustIsNotValidForUsage = 0x10;
constexpr std::uint32_t kTrustIsUntrustedRoot = 0x20;
constexpr std::uint32_t kTrustRevocationStatusUnknown = 0x40;
constexpr std::uint32_t kTrustInvalidExtension = 0x100;
constexpr std::uint32_t kTrustInvalidPolicyConstraints = 0x200;
constexpr std::uint32_t kTrustInvalidBasicConstraints = 0x400;
constexpr std::uint32_t kTrustInvalidNameConstraints = 0x800;
constexpr std::uint32_t kTrustIsPartialChain = 0x10000;

// Error codes the chain check leaves in m_last_error.
constexpr std::uint32_t kSecEUntrustedRoot = 0x80090325u;
constexpr std::uint32_t kSecECertUnknown = 0x80090327u;
constexpr std::uint32_t kSecECertExpired = 0x80090328u;
constexpr std::uint32_t kCryptERevoked = 0x80092010u;
constexpr std::uint32_t kTrustECertSignature = 0x80096004u;

// " CERT_TRUST_NO_ERROR" for 0; else " " + name of every set bit in the
// fixed order; unknown bits add nothing.
std::wstring ChainStatusText(std::uint32_t bits);

// The m_last_error for chain error bits once the ignored bits (0x2, 0x40)
// are removed; 0 when none remain.
std::uint32_t ChainErrorCode(std::uint32_t bits);

// The extension `oid` decoded as a SEQUENCE OF SEQUENCE: the first member of
// every element as OID text (policy identifiers, QC statement ids). True
// when the certificate has the extension.
bool GetExtensionItemOids(const win::CERT_CONTEXT* context, std::vector<std::wstring>& out, const std::string& oid);

// DER of an OBJECT IDENTIFIER (tag 6) -> dotted text, arcs of any size.
bool OidBlobToText(const std::vector<unsigned char>& blob, std::wstring& out);

// ---- Certificate dialogs ----

// One row of the certificate picker.
struct CertPickerRow {
    std::wstring issuedTo;
    std::wstring issuedBy;
    std::wstring expiration;
    const win::CERT_CONTEXT* context = nullptr;  // not owned
};

struct CertPickerRequest {
    std::wstring title;
    std::wstring text;
    std::vector<CertPickerRow> rows;
    int preselected = -1;
};

// The viewer and the picker. The program uses wx dialogs; tests install a
// scripted implementation.
class ICertificateDialogs {
public:
    virtual ~ICertificateDialogs() = default;
    // False when no viewer is available.
    virtual bool ViewCertificate(wxWindow* owner, const win::CERT_CONTEXT* context) = 0;
    // False when no picker is available; otherwise true with `chosen` the
    // row index, or -1 when the user chose none.
    virtual bool PickCertificate(wxWindow* owner, const CertPickerRequest& request, int& chosen) = 0;
};

// The service in use (the wx dialogs until one is installed); null restores
// the wx dialogs.
ICertificateDialogs& CertificateDialogs();
void SetCertificateDialogs(ICertificateDialogs* dialogs);
