// The certificate tool's work over the platform layer's stores: what the
// operating system's certificate import does for this program's stores on
// Windows (an issued certificate into "MY" beside its key, the authority's
// certificates into "CA" and, confirmed, "Root"), listing and deleting, and
// the program's log settings in the registry.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "jexstd/JexException.h"

namespace certtool {

// Every refusal of the tool: a code and the text shown to the user.
class CertToolError : public jexstd::JexException {
public:
    enum {
        Damaged = 1,       // the file holds no certificate that can be read
        NoKey = 2,         // an issued certificate whose key is not here
        NotConfirmed = 3,  // a root the user did not confirm
        NotFound = 4,      // no such store or certificate
        StoreFailed = 5,   // a store or registry call failed
        BadArgument = 6,
    };
    CertToolError(int code, const std::wstring& message);
    std::wstring GetDefaultMessage() const override;
    CertToolError* Clone() const override;
    [[noreturn]] void Raise() const override;
    // The message in UTF-8, for the terminal.
    std::string Text() const;
};

using Bytes = std::vector<unsigned char>;

// One certificate as the tool shows it.
struct CertSummary {
    std::string subject;  // RFC 2253, UTF-8
    std::string issuer;
    std::string thumbprint;  // SHA-1 of the DER, upper-case hex
    std::string sha256;      // SHA-256 of the DER, upper-case hex with colons
    std::string notBefore;   // "YYYY-MM-DD HH:MM:SS UTC"
    std::string notAfter;
    std::string keyContainer;  // from the key-provider information; empty when none
    std::string keyProvider;
};

CertSummary Summarize(const Bytes& der);

// The certificates of a file's bytes: one DER certificate, PEM (one or more
// certificates, or a PKCS#7 block), or a DER PKCS#7 signed message with its
// chain. Anything else, or a block that does not decode: Damaged.
std::vector<Bytes> ReadCertificates(const std::string& bytes);

enum class Role { Issued, Intermediate, Root };
Role RoleOf(const Bytes& der);

struct ImportOptions {
    // Asked once for each root that is not yet trusted, before anything is
    // changed; false refuses the whole import.
    std::function<bool(const CertSummary&)> confirmRoot;
    // Roots are left out without asking.
    bool skipRoots = false;
};

struct Installed {
    std::string store;
    CertSummary certificate;
};

// Installs the file's certificates: each issued certificate into "MY" with
// the key-provider information of the certificate in "MY" or "REQUEST" that
// carries the same public key (the request's placeholder in "REQUEST" is
// removed once its certificate is in), or, when neither has one, tied to the
// key of the user's key containers whose public half is the certificate's;
// intermediates into "CA", roots into "Root" once confirmed. Everything is
// checked before the first change: a damaged file, an issued certificate
// with no key here (the refusal names what was searched) or a refused root
// changes nothing (CertToolError).
std::vector<Installed> Import(const std::string& fileBytes, const ImportOptions& options);

// The store's name as the layer knows it ("MY", "REQUEST", "CA", "Root",
// "AddressBook"), matched without case; NotFound otherwise.
std::wstring StoreName(const std::string& name);
const std::vector<std::string>& StoreNames();

std::vector<CertSummary> List(const std::string& store);

// A certificate about to be deleted that alone ties a key to a certificate.
struct KeptKey {
    CertSummary certificate;  // with the key's container and provider
    // False when the key could not be reached to check it (a card not in
    // its reader): it may still be there.
    bool checked = true;
};
struct DeleteOptions {
    // Asked before the certificate goes when no other certificate in "MY" or
    // "REQUEST" links its key and the key stays; false keeps it. Unset: kept.
    std::function<bool(const KeptKey&)> confirmLastLink;
};
// Deletes the certificate with that SHA-1 thumbprint (hex; blanks and colons
// allowed) from the store; NotFound when it is not there, NotConfirmed when
// it is the last link of a key that stays and the deletion was not confirmed.
CertSummary Delete(const std::string& store, const std::string& thumbprint, const DeleteOptions& options = {});

// The program's log settings (HKEY_CURRENT_USER\Software\Jex\JexUlvent).
struct LogSettings {
    bool hasFile = false;
    std::wstring file;
    bool hasLevel = false;
    unsigned level = 0;
};
LogSettings ReadLogSettings();
// An empty file removes "LogFile" (no log); a level outside 0-5 is refused.
void WriteLogSettings(const std::wstring* file, const unsigned* level);

}  // namespace certtool
