/*
 * Implements the certificate tool using OpenSSL for parsing and the layer's system-store calls for
 * storage. File bytes become DER blobs in ReadCertificates, RoleOf sorts them, and Import finds
 * each issued certificate's key before it writes anything. A key is tied to a certificate by
 * key-provider information, copied from a certificate with the same public-key bits in "MY" or
 * "REQUEST" or built from a container found by FindKeyInContainers. List and Delete walk one
 * current-user store, and Delete asks LastLinkOfKeptKey whether it would drop a key's last link.
 * Every refusal is thrown as CertToolError through Fail.
 */
#include "platform/certtool/CertTool.h"

#include <openssl/asn1.h>
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/pkcs7.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <ctime>
#include <memory>
#include <optional>
#include <set>

#include "platform/certtool/internal/KeySearch.h"
#include "platform/certtool/internal/SslOwners.h"
#include "platform/win_codepage.h"
#include "platform/win_crypt32.h"
#include "platform/win_error.h"
#include "platform/win_registry.h"
#include "platform/win_string.h"

namespace certtool {

namespace {

// Registry path under HKEY_CURRENT_USER that both ReadLogSettings and WriteLogSettings use, so the
// two always address the same key.
const wchar_t kLogKey[] = L"Software\\Jex\\JexUlvent";

// Marked noreturn so that functions such as StoreName and Delete can end in a Fail call without a
// return statement.
[[noreturn]] void Fail(int code, const std::string& text)
{
    throw CertToolError(code, win::Utf8ToWide(text));
}

// Reads the last error at call time, so it must run before any call that could overwrite it; an
// error of 5 gives "what (error 0x00000005)".
std::string SystemError(const std::string& what)
{
    char code[16];
    std::snprintf(code, sizeof code, "0x%08X", static_cast<unsigned>(win::GetLastError()));
    return what + " (error " + code + ")";
}

// Rejects bytes that decode but leave a tail, because d2i_X509 stops after one certificate and `p`
// then falls short of the end.
X509Ptr Parse(const Bytes& der)
{
    const unsigned char* p = der.data();
    X509Ptr x(d2i_X509(nullptr, &p, static_cast<long>(der.size())));
    if (!x || p != der.data() + der.size())
        return nullptr;
    return x;
}

// Returns empty when encoding fails; the buffer i2d_X509 allocates is copied and then released
// with OPENSSL_free.
Bytes Encode(X509* x)
{
    unsigned char* out = nullptr;
    const int n = i2d_X509(x, &out);
    if (n <= 0)
        return {};
    Bytes der(out, out + n);
    OPENSSL_free(out);
    return der;
}

// Two upper-case digits per byte, with `separator` only between bytes: {0xAB, 0x01} with ":" gives
// "AB:01", and a null separator gives "AB01".
std::string Hex(const unsigned char* data, unsigned size, const char* separator)
{
    static const char digits[] = "0123456789ABCDEF";
    std::string out;
    for (unsigned i = 0; i < size; ++i) {
        if (i && separator)
            out += separator;
        out += digits[data[i] >> 4];
        out += digits[data[i] & 15];
    }
    return out;
}

// A SHA-1 hash is 20 bytes, so with no separator it yields the 40 digits that NormalThumbprint
// expects; a failed digest yields an empty string.
std::string Digest(const Bytes& der, const EVP_MD* md, const char* separator)
{
    unsigned char hash[EVP_MAX_MD_SIZE];
    unsigned size = 0;
    if (!EVP_Digest(der.data(), der.size(), hash, &size, md, nullptr))
        return {};
    return Hex(hash, size, separator);
}

// RFC 2253 form with ESC_MSB cleared, so bytes above 0x7F are printed as they are and UTF-8 names
// stay readable instead of becoming escapes.
std::string NameText(const X509_NAME* name)
{
    BioPtr bio(BIO_new(BIO_s_mem()));
    if (!bio || X509_NAME_print_ex(bio.get(), name, 0, XN_FLAG_RFC2253 & ~ASN1_STRFLGS_ESC_MSB) < 0)
        return {};
    char* data = nullptr;
    const long n = BIO_get_mem_data(bio.get(), &data);
    // The memory BIO's data has no terminator, so the string is cut to the reported length, and a
    // negative length counts as zero.
    return std::string(data, static_cast<std::size_t>(std::max(n, 0L)));
}

// A null time or one OpenSSL cannot convert gives an empty string; otherwise the broken-down time
// is in UTC, as the suffix says.
std::string TimeText(const ASN1_TIME* t)
{
    struct tm tm { };
    if (!t || !ASN1_TIME_to_tm(t, &tm))
        return {};
    char out[32];
    std::strftime(out, sizeof out, "%Y-%m-%d %H:%M:%S UTC", &tm);
    return out;
}

// A block of PEM text: its label and decoded bytes.
bool NextPem(BIO* bio, std::string& label, Bytes& data, bool& damaged)
{
    // PEM_read_bio allocates the label, header and body; all three are freed once they have been
    // copied into `label` and `data`.
    char* name = nullptr;
    char* header = nullptr;
    unsigned char* bytes = nullptr;
    long length = 0;
    if (!PEM_read_bio(bio, &name, &header, &bytes, &length)) {
        // The end of the text, or a block whose Base64 does not decode.
        const unsigned long error = ERR_peek_last_error();
        // A normal end of text is reported as "no start line"; any other reason means a block was
        // present but could not be read. The flag is set only on the call that returns false, so
        // the caller checks it after its loop.
        damaged = ERR_GET_REASON(error) != PEM_R_NO_START_LINE;
        ERR_clear_error();
        return false;
    }
    label = name;
    data.assign(bytes, bytes + length);
    OPENSSL_free(name);
    OPENSSL_free(header);
    OPENSSL_free(bytes);
    return true;
}

// The certificates of a PKCS#7 signed message; false when the bytes are none.
bool Pkcs7Certificates(const Bytes& der, std::vector<Bytes>& out)
{
    // The whole input must be one PKCS#7 structure of the signed type, or nothing is added to
    // `out`.
    const unsigned char* p = der.data();
    Pkcs7Ptr p7(d2i_PKCS7(nullptr, &p, static_cast<long>(der.size())));
    if (!p7 || p != der.data() + der.size() || !PKCS7_type_is_signed(p7.get()) || !p7->d.sign)
        return false;
    STACK_OF(X509)* certs = p7->d.sign->cert;
    // A signed message with no certificates adds nothing and still returns true; the caller then
    // reports the file as holding no certificate.
    for (int i = 0; i < sk_X509_num(certs); ++i) {
        Bytes one = Encode(sk_X509_value(certs, i));
        if (one.empty())
            return false;
        out.push_back(std::move(one));
    }
    return true;
}

// Owns one current-user system store handle for the length of a scope. Copying is deleted so the
// handle is closed exactly once.
struct StoreHandle {
    win::HCERTSTORE h = nullptr;
    StoreHandle(const std::wstring& name, bool readOnly)
    {
        // Read-only opens pass CERT_STORE_READONLY_FLAG; writable opens may create the store.
        h = win::CertOpenStore(win::CERT_STORE_PROV_SYSTEM_W, 0, 0,
                               win::CERT_SYSTEM_STORE_CURRENT_USER | (readOnly ? win::CERT_STORE_READONLY_FLAG : 0),
                               name.c_str());
        // A store never written yet reads as empty.
        if (!h && !(readOnly && win::GetLastError() == win::ERROR_FILE_NOT_FOUND))
            Fail(CertToolError::StoreFailed, SystemError("The store " + win::WideToUtf8(name) + " cannot be opened"));
    }
    ~StoreHandle()
    {
        if (h)
            win::CertCloseStore(h, 0);
    }
    // The first certificate of the store (null when there is none).
    win::PCCERT_CONTEXT First() const { return h ? win::CertEnumCertificatesInStore(h, nullptr) : nullptr; }
    StoreHandle(const StoreHandle&) = delete;
    StoreHandle& operator=(const StoreHandle&) = delete;
};

Bytes ContextBytes(win::PCCERT_CONTEXT c)
{
    return Bytes(c->pbCertEncoded, c->pbCertEncoded + c->cbCertEncoded);
}

// The subjectPublicKey bits of a certificate: what ties it to its key.
Bytes PublicKeyBits(const Bytes& der)
{
    X509Ptr x = Parse(der);
    if (!x)
        return {};
    const ASN1_BIT_STRING* bits = X509_get0_pubkey_bitstr(x.get());
    return bits ? Bytes(bits->data, bits->data + bits->length) : Bytes();
}

// Only asks for the property's size, so it tests whether a key link exists without copying it.
bool HasKeyInfo(win::PCCERT_CONTEXT c)
{
    win::DWORD size = 0;
    return win::CertGetCertificateContextProperty(c, win::CERT_KEY_PROV_INFO_PROP_ID, nullptr, &size) && size > 0;
}

// The key-provider information of a context as the layer hands it out (its
// pointers point into the same buffer).
Bytes KeyInfo(win::PCCERT_CONTEXT c)
{
    // Two calls: the first gets the size and the second fills a buffer of that size. The returned
    // bytes must outlive any pointer that ProvInfo takes from them.
    win::DWORD size = 0;
    if (!win::CertGetCertificateContextProperty(c, win::CERT_KEY_PROV_INFO_PROP_ID, nullptr, &size) || size == 0)
        return {};
    Bytes buffer(size);
    if (!win::CertGetCertificateContextProperty(c, win::CERT_KEY_PROV_INFO_PROP_ID, buffer.data(), &size))
        return {};
    return buffer;
}

// The first certificate of the store with those public-key bits and a key
// link; its key information, or empty.
Bytes FindKeyInfo(const std::wstring& store, const Bytes& bits)
{
    StoreHandle s(store, true);
    // Enumeration frees the previous context on each step, so only the context returned early
    // needs an explicit free.
    for (win::PCCERT_CONTEXT c = s.First(); c; c = win::CertEnumCertificatesInStore(s.h, c)) {
        if (HasKeyInfo(c) && PublicKeyBits(ContextBytes(c)) == bits) {
            Bytes info = KeyInfo(c);
            win::CertFreeCertificateContext(c);
            return info;
        }
    }
    return {};
}

// A key found in its container, as key-provider information; its text
// pointers point into `link`.
win::CRYPT_KEY_PROV_INFO ProvInfoOf(KeyLink& link)
{
    // The pointers refer into `link`'s strings, so `link` must stay alive and unchanged for as
    // long as the returned structure is used.
    win::CRYPT_KEY_PROV_INFO info{};
    info.pwszContainerName = link.container.data();
    info.pwszProvName = link.provider.data();
    info.dwProvType = link.provType;
    info.dwKeySpec = link.keySpec;
    return info;
}

// `keyInfo` null: the certificate is added without a key.
void AddToStore(const std::wstring& store, const Bytes& der, const win::CRYPT_KEY_PROV_INFO* keyInfo)
{
    // The key property is set on this temporary context before it is added, so the copy in the
    // store carries the key link from its first moment.
    win::PCCERT_CONTEXT c =
        win::CertCreateCertificateContext(win::X509_ASN_ENCODING, der.data(), static_cast<win::DWORD>(der.size()));
    if (!c)
        Fail(CertToolError::StoreFailed, SystemError("The certificate cannot be read"));
    bool ok = !keyInfo || win::CertSetCertificateContextProperty(c, win::CERT_KEY_PROV_INFO_PROP_ID, 0, keyInfo);
    if (ok) {
        StoreHandle s(store, false);
        // Replacing an existing identical certificate while inheriting its properties means a
        // repeated import neither fails nor loses properties the stored copy already had.
        ok = win::CertAddCertificateContextToStore(s.h, c, win::CERT_STORE_ADD_REPLACE_EXISTING_INHERIT_PROPERTIES,
                                                   nullptr);
    }
    // The message is built before the context is freed, so it captures the error of the add rather
    // than one left by the free.
    const std::string error = SystemError("The certificate cannot be added to " + win::WideToUtf8(store));
    win::CertFreeCertificateContext(c);
    if (!ok)
        Fail(CertToolError::StoreFailed, error);
}

bool InStore(const std::wstring& store, const Bytes& der)
{
    StoreHandle s(store, true);
    for (win::PCCERT_CONTEXT c = s.First(); c; c = win::CertEnumCertificatesInStore(s.h, c)) {
        // Matches only byte-identical DER, so a different certificate with the same subject does
        // not count as present.
        if (ContextBytes(c) == der) {
            win::CertFreeCertificateContext(c);
            return true;
        }
    }
    return false;
}

// Removes the request placeholders of a key (same public-key bits) from "REQUEST".
void RemovePlaceholders(const Bytes& bits)
{
    StoreHandle s(L"REQUEST", false);
    // Matches are duplicated during the walk and deleted afterwards. Deleting frees the context it
    // is given, which would break the enumeration if done inside it.
    std::vector<win::PCCERT_CONTEXT> found;
    for (win::PCCERT_CONTEXT c = s.First(); c; c = win::CertEnumCertificatesInStore(s.h, c)) {
        if (PublicKeyBits(ContextBytes(c)) == bits)
            found.push_back(win::CertDuplicateCertificateContext(c));
    }
    for (win::PCCERT_CONTEXT c : found)
        if (!win::CertDeleteCertificateFromStore(c))
            Fail(CertToolError::StoreFailed, SystemError("The request's placeholder cannot be removed from REQUEST"));
}

const win::CRYPT_KEY_PROV_INFO* ProvInfo(const Bytes& info)
{
    // The buffer from KeyInfo begins with the structure itself, so it is read in place; empty
    // bytes mean no link and give null.
    return info.empty() ? nullptr : reinterpret_cast<const win::CRYPT_KEY_PROV_INFO*>(info.data());
}

std::string KeyInfoText(const win::CRYPT_KEY_PROV_INFO* k, std::string& provider)
{
    // On null, `provider` is left as it was and the container comes back empty.
    if (!k)
        return {};
    provider = k->pwszProvName ? win::WideToUtf8(k->pwszProvName) : std::string();
    return k->pwszContainerName ? win::WideToUtf8(k->pwszContainerName) : std::string();
}

std::string KeyInfoText(const Bytes& info, std::string& provider)
{
    return KeyInfoText(ProvInfo(info), provider);
}

// "a", "a and b", "a, b and c".
std::string Join(const std::vector<std::string>& items)
{
    // Join omits the comma before "and": {"a","b","c"} gives "a, b and c".
    std::string out;
    for (std::size_t i = 0; i < items.size(); ++i)
        out += (i == 0 ? "" : i + 1 == items.size() ? " and " : ", ") + items[i];
    return out;
}

std::string NoKeyMessage(const Bytes& der, const ContainerSearch& search)
{
    std::vector<std::string> places = {"the stores \"MY\" and \"REQUEST\""};
    if (!search.providers.empty())
        places.push_back("the key containers of " + Join(search.providers));
    places.insert(places.end(), search.cards.begin(), search.cards.end());
    std::string searched;
    for (std::size_t i = 0; i < places.size(); ++i)
        searched += (i == 0 ? "" : i + 1 < places.size() ? ", " : places.size() > 2 ? ", and " : " and ") + places[i];
    if (search.cards.empty())
        searched += " (no store card is in a reader)";
    return "No key of this user matches the certificate \"" + Summarize(der).subject + "\": searched " + searched +
           ". It was not requested with this program under this account, or its key has been deleted. Nothing was "
           "changed.";
}

bool SameLink(const win::CRYPT_KEY_PROV_INFO& a, const KeyLink& b)
{
    // The container must match exactly, the provider name only without case, and both the provider
    // type and key spec must be equal.
    return a.pwszContainerName && a.pwszProvName && b.container == a.pwszContainerName &&
           win::EqualsNoCase(b.provider, a.pwszProvName) && b.provType == a.dwProvType && b.keySpec == a.dwKeySpec;
}

// Whether the certificate `c` of `store` is the only one in "MY" and
// "REQUEST" that links its key while that key stays; `kept` says which.
bool LastLinkOfKeptKey(const std::wstring& store, win::PCCERT_CONTEXT c, KeptKey& kept)
{
    // A certificate with no key link, or a link missing its container or provider, is never a last
    // link.
    const Bytes info = KeyInfo(c);
    const win::CRYPT_KEY_PROV_INFO* k = ProvInfo(info);
    if (!k || !k->pwszContainerName || !k->pwszProvName)
        return false;
    const KeyLink link{k->pwszContainerName, k->pwszProvName, k->dwProvType, k->dwKeySpec};
    const Bytes der = ContextBytes(c);
    const Bytes bits = PublicKeyBits(der);
    // Both "MY" and "REQUEST" are walked read-only. Only the certificate being deleted is skipped,
    // and only in its own store, so a copy of it in the other store still counts as another link.
    for (const wchar_t* other : {L"MY", L"REQUEST"}) {
        StoreHandle s(other, true);
        for (win::PCCERT_CONTEXT o = s.First(); o; o = win::CertEnumCertificatesInStore(s.h, o)) {
            const Bytes otherDer = ContextBytes(o);
            if (store == other && otherDer == der)
                continue;
            const Bytes otherInfo = KeyInfo(o);
            // Another certificate counts if it carries any key link that names the same container
            // or has the same public-key bits.
            if (!otherInfo.empty() && (SameLink(*ProvInfo(otherInfo), link) || PublicKeyBits(otherDer) == bits)) {
                win::CertFreeCertificateContext(o);
                return false;
            }
        }
    }
    // A key already gone leaves nothing to warn about. A key that cannot be reached still counts
    // as kept, with `checked` false.
    const KeyState state = CheckKey(link, der);
    if (state == KeyState::Gone)
        return false;
    kept.certificate = Summarize(der);
    kept.certificate.keyContainer = KeyInfoText(k, kept.certificate.keyProvider);
    kept.checked = state == KeyState::Present;
    return true;
}

// Blanks and colons are dropped and the rest is upper-cased, so "ab:cd ..." compares equal to the
// "ABCD..." form that Summarize produces.
std::string NormalThumbprint(const std::string& text)
{
    std::string out;
    for (char c : text) {
        if (c == ' ' || c == ':')
            continue;
        if (!std::isxdigit(static_cast<unsigned char>(c)))
            Fail(CertToolError::BadArgument, "The thumbprint \"" + text + "\" is not hexadecimal.");
        out += static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    }
    // 40 digits are required because a SHA-1 digest is 20 bytes; the count in the refusal is the
    // number of digits left after stripping.
    if (out.size() != 40)
        Fail(CertToolError::BadArgument, "A thumbprint has 40 hexadecimal digits (SHA-1); \"" + text + "\" has " +
                                             std::to_string(out.size()) + ".");
    return out;
}

}  // namespace

CertToolError::CertToolError(int code, const std::wstring& message) : JexException(code, message.c_str())
{
}

std::wstring CertToolError::GetDefaultMessage() const
{
    return L"Certificate tool error";
}

CertToolError* CertToolError::Clone() const
{
    // Returns a new heap copy that the caller owns and must delete.
    return new CertToolError(*this);
}

void CertToolError::Raise() const
{
    // Throws a copy of the object itself, so the CertToolError type survives rethrowing through
    // the base interface.
    throw *this;
}

std::string CertToolError::Text() const
{
    return win::WideToUtf8(m_message);
}

CertSummary Summarize(const Bytes& der)
{
    CertSummary s;
    X509Ptr x = Parse(der);
    // Both digests are taken before parsing, so bytes that do not parse still get a thumbprint,
    // and the name and time fields stay empty.
    s.thumbprint = Digest(der, EVP_sha1(), nullptr);
    s.sha256 = Digest(der, EVP_sha256(), ":");
    if (!x)
        return s;
    s.subject = NameText(X509_get_subject_name(x.get()));
    s.issuer = NameText(X509_get_issuer_name(x.get()));
    s.notBefore = TimeText(X509_get0_notBefore(x.get()));
    s.notAfter = TimeText(X509_get0_notAfter(x.get()));
    return s;
}

std::vector<Bytes> ReadCertificates(const std::string& bytes)
{
    std::vector<Bytes> out;
    // Any "-----BEGIN " marker makes the whole input PEM; otherwise all the bytes are tried as a
    // single DER object.
    if (bytes.find("-----BEGIN ") != std::string::npos) {
        BioPtr bio(BIO_new_mem_buf(bytes.data(), static_cast<int>(bytes.size())));
        std::string label;
        Bytes data;
        bool damaged = false;
        // Blocks are read in order until the text ends or a block fails; a bad certificate body
        // throws immediately.
        while (NextPem(bio.get(), label, data, damaged)) {
            if (label == "CERTIFICATE" || label == "X509 CERTIFICATE") {
                if (!Parse(data))
                    Fail(CertToolError::Damaged, "A certificate of the file is damaged.");
                out.push_back(data);
            } else if (label == "PKCS7" || label == "CMS" || label == "CERTIFICATE CHAIN") {
                if (!Pkcs7Certificates(data, out))
                    Fail(CertToolError::Damaged, "The PKCS#7 block of the file is damaged.");
            }
            // Other blocks (a request, a key) are not certificates to install.
        }
        if (damaged)
            Fail(CertToolError::Damaged, "The file's PEM text is damaged.");
    } else {
        const Bytes der(bytes.begin(), bytes.end());
        if (Parse(der))
            out.push_back(der);
        else if (!Pkcs7Certificates(der, out))
            Fail(CertToolError::Damaged, "The file is neither a certificate (DER or PEM) nor a PKCS#7 certificate "
                                         "message, or it is damaged.");
    }
    if (out.empty())
        Fail(CertToolError::Damaged, "The file holds no certificate.");
    // Each certificate once, in the file's order.
    std::vector<Bytes> unique;
    // Keeps the first copy of each duplicate, in the file's order; the comparison is by DER bytes,
    // in quadratic time, which suits short chains.
    for (Bytes& der : out)
        if (std::find(unique.begin(), unique.end(), der) == unique.end())
            unique.push_back(std::move(der));
    return unique;
}

Role RoleOf(const Bytes& der)
{
    X509Ptr x = Parse(der);
    // Unparsable bytes count as issued, so the key search that follows is what rejects them.
    if (!x)
        return Role::Issued;
    EVP_PKEY* key = X509_get0_pubkey(x.get());
    // A root must be self-issued and must also verify with its own key; a self-issued certificate
    // whose signature fails is classed below as a CA or an issued certificate.
    if (X509_check_issued(x.get(), x.get()) == X509_V_OK && key && X509_verify(x.get(), key) == 1)
        return Role::Root;
    // Clears errors left by a failed self-verification so they do not show up in later OpenSSL
    // error checks.
    ERR_clear_error();
    return X509_check_ca(x.get()) != 0 ? Role::Intermediate : Role::Issued;
}

std::vector<Installed> Import(const std::string& fileBytes, const ImportOptions& options)
{
    // Throws Damaged before anything is looked up if the file yields no readable certificate.
    const std::vector<Bytes> certificates = ReadCertificates(fileBytes);

    // Every check first: nothing changes unless all of them pass.
    struct Step {
        Bytes der;
        Role role;
        Bytes keyInfo;                // of a certificate with the same key
        std::optional<KeyLink> link;  // else the key found in its container
        Bytes bits;
    };
    std::vector<Step> steps;
    for (const Bytes& der : certificates) {
        // The public-key bits are kept so that a later step can remove the matching placeholders
        // without parsing the certificate again.
        Step step{der, RoleOf(der), {}, {}, PublicKeyBits(der)};
        if (step.role == Role::Issued) {
            // "MY" is searched before "REQUEST", so a certificate already installed with its key
            // takes precedence over a request placeholder.
            for (const wchar_t* store : {L"MY", L"REQUEST"}) {
                step.keyInfo = FindKeyInfo(store, step.bits);
                if (!step.keyInfo.empty())
                    break;
            }
            // No certificate links the key any more (its certificate was
            // deleted after the placeholder went): the key itself is looked for.
            if (step.keyInfo.empty()) {
                ContainerSearch search = FindKeyInContainers(der);
                if (!search.found)
                    Fail(CertToolError::NoKey, NoKeyMessage(der, search));
                step.link = std::move(search.found);
            }
        }
        // Roots are dropped after the key search, which only applies to issued certificates, so a
        // skipped or already trusted root is never asked about.
        if (step.role == Role::Root && (options.skipRoots || InStore(L"Root", der)))
            continue;
        steps.push_back(std::move(step));
    }
    std::set<Bytes> confirmedRoots;
    for (const Step& step : steps) {
        if (step.role != Role::Root)
            continue;
        // Every remaining root must be confirmed before the first store change; a missing callback
        // counts as a refusal.
        if (!options.confirmRoot || !options.confirmRoot(Summarize(step.der)))
            Fail(CertToolError::NotConfirmed, "The root certificate \"" + Summarize(step.der).subject +
                                                  "\" was not confirmed. Nothing was changed.");
        confirmedRoots.insert(step.der);
    }
    // The layer asks before every new root; the answer was given above.
    win::SetRootStoreConfirmation(
        [confirmedRoots](win::PCCERT_CONTEXT c) { return confirmedRoots.count(ContextBytes(c)) > 0; });
    struct ForgetConfirmation {
        // Clears the callback when Import returns or throws, so a later root added elsewhere is
        // not answered by this import's choices.
        ~ForgetConfirmation() { win::SetRootStoreConfirmation(nullptr); }
    } forget;

    // The authorities first, then the issued certificates; a placeholder
    // goes last, so that a failure leaves the key findable.
    std::stable_sort(steps.begin(), steps.end(), [](const Step& a, const Step& b) {
        auto rank = [](Role r) { return r == Role::Root ? 0 : r == Role::Intermediate ? 1 : 2; };
        return rank(a.role) < rank(b.role);
    });
    std::vector<Installed> done;
    for (Step& step : steps) {
        const wchar_t* store = step.role == Role::Root ? L"Root" : step.role == Role::Intermediate ? L"CA" : L"MY";
        // `found` lives only for this iteration; it is used only by the AddToStore and KeyInfoText
        // calls below, before the next step replaces it.
        win::CRYPT_KEY_PROV_INFO found{};
        if (step.link)
            found = ProvInfoOf(*step.link);
        const win::CRYPT_KEY_PROV_INFO* keyInfo = step.link ? &found : ProvInfo(step.keyInfo);
        AddToStore(store, step.der, keyInfo);
        // Placeholders are removed only after the certificate with its key link is in "MY". Steps
        // already done stay done if a later step throws.
        if (step.role == Role::Issued)
            RemovePlaceholders(step.bits);
        Installed installed{win::WideToUtf8(store), Summarize(step.der)};
        installed.certificate.keyContainer = KeyInfoText(keyInfo, installed.certificate.keyProvider);
        done.push_back(std::move(installed));
    }
    return done;
}

const std::vector<std::string>& StoreNames()
{
    // A function-local static built once; its order is the order shown in StoreName's refusal.
    static const std::vector<std::string> names = {"MY", "REQUEST", "CA", "Root", "AddressBook"};
    return names;
}

std::wstring StoreName(const std::string& name)
{
    for (const std::string& known : StoreNames()) {
        // ASCII comparison without case that returns the known spelling: "root" gives L"Root".
        if (known.size() == name.size() && std::equal(known.begin(), known.end(), name.begin(), [](char a, char b) {
                return std::tolower(static_cast<unsigned char>(a)) == std::tolower(static_cast<unsigned char>(b));
            }))
            return win::Utf8ToWide(known);
    }
    Fail(CertToolError::NotFound, "There is no store \"" + name + "\" (stores: MY, REQUEST, CA, Root, AddressBook).");
}

std::vector<CertSummary> List(const std::string& store)
{
    // Opened read-only, so a store that was never written lists as empty instead of failing.
    StoreHandle s(StoreName(store), true);
    std::vector<CertSummary> out;
    for (win::PCCERT_CONTEXT c = s.First(); c; c = win::CertEnumCertificatesInStore(s.h, c)) {
        CertSummary summary = Summarize(ContextBytes(c));
        // Certificates with no key link get empty container and provider fields.
        summary.keyContainer = KeyInfoText(KeyInfo(c), summary.keyProvider);
        out.push_back(std::move(summary));
    }
    return out;
}

CertSummary Delete(const std::string& store, const std::string& thumbprint, const DeleteOptions& options)
{
    const std::wstring name = StoreName(store);
    const std::string wanted = NormalThumbprint(thumbprint);
    // Opened writable because the match is deleted through this same handle.
    StoreHandle s(name, false);
    for (win::PCCERT_CONTEXT c = s.First(); c; c = win::CertEnumCertificatesInStore(s.h, c)) {
        CertSummary summary = Summarize(ContextBytes(c));
        // Thumbprints compare in the normalized form, so only an exact 40-digit match is deleted,
        // and only the first match is deleted.
        if (summary.thumbprint != wanted)
            continue;
        // Asked first: once the certificate is gone nothing shows the key
        // belongs to it.
        KeptKey kept;
        // With no callback set, a last link is always refused, which keeps the certificate.
        if (LastLinkOfKeptKey(name, c, kept) && (!options.confirmLastLink || !options.confirmLastLink(kept))) {
            win::CertFreeCertificateContext(c);
            Fail(CertToolError::NotConfirmed, "The certificate \"" + summary.subject +
                                                  "\" was not deleted: it is the only one tied to its key. "
                                                  "Nothing was changed.");
        }
        // The enumeration's context is deleted (and freed) here.
        if (!win::CertDeleteCertificateFromStore(c))
            Fail(CertToolError::StoreFailed, SystemError("The certificate cannot be deleted"));
        // Returns at once, since deletion freed the enumeration's context and the walk cannot go
        // on from it.
        return summary;
    }
    Fail(CertToolError::NotFound,
         "No certificate with the thumbprint " + wanted + " is in the store " + win::WideToUtf8(name) + ".");
}

LogSettings ReadLogSettings()
{
    LogSettings s;
    win::HKEY key = nullptr;
    // A missing key gives the default settings, with both flags false.
    if (win::RegOpenKeyExW(win::HKEY_CURRENT_USER, kLogKey, 0, win::KEY_READ, &key) != 0)
        return s;
    win::DWORD type = 0;
    win::DWORD size = 0;
    if (win::RegQueryValueExW(key, L"LogFile", nullptr, &type, nullptr, &size) == 0 &&
        (type == win::REG_SZ || type == win::REG_EXPAND_SZ)) {
        // One extra zeroed wide character guarantees termination even when the stored string has
        // none. REG_EXPAND_SZ text is returned unexpanded.
        std::vector<win::BYTE> data(size + sizeof(wchar_t));
        if (win::RegQueryValueExW(key, L"LogFile", nullptr, &type, data.data(), &size) == 0) {
            s.hasFile = true;
            s.file = reinterpret_cast<const wchar_t*>(data.data());
        }
    }
    win::DWORD level = 0;
    size = sizeof level;
    // The level is used only when it is stored as a DWORD; any other type leaves hasLevel false.
    if (win::RegQueryValueExW(key, L"LogLevel", nullptr, &type, reinterpret_cast<win::BYTE*>(&level), &size) == 0 &&
        type == win::REG_DWORD) {
        s.hasLevel = true;
        s.level = level;
    }
    win::RegCloseKey(key);
    return s;
}

// A null pointer leaves that value as it is, so either setting can be changed on its own.
void WriteLogSettings(const std::wstring* file, const unsigned* level)
{
    // Validated before the key is opened, so a bad level writes nothing.
    if (level && *level > 5)
        Fail(CertToolError::BadArgument, "The log level is 0 to 5 (5 adds the debug lines).");
    win::HKEY key = nullptr;
    if (win::RegCreateKeyExW(win::HKEY_CURRENT_USER, kLogKey, 0, nullptr, 0, win::KEY_ALL_ACCESS, nullptr, &key,
                             nullptr) != 0)
        Fail(CertToolError::StoreFailed, SystemError("The program's settings cannot be opened"));
    long result = 0;
    if (file && file->empty()) {
        result = win::RegDeleteValueW(key, L"LogFile");
        // Removing a "LogFile" value that is not there counts as success.
        if (result == static_cast<long>(win::ERROR_FILE_NOT_FOUND))
            result = 0;
    } else if (file) {
        result = win::RegSetStringValue(key, L"LogFile", *file);
    }
    // The level is written only if the file step succeeded.
    if (result == 0 && level)
        result = win::RegSetDwordValue(key, L"LogLevel", *level);
    win::RegCloseKey(key);
    if (result != 0) {
        // Registry calls return their error instead of setting the last error, so it is set here
        // for SystemError to report.
        win::SetLastError(static_cast<win::DWORD>(result));
        Fail(CertToolError::StoreFailed, SystemError("The log settings cannot be written"));
    }
}

}  // namespace certtool
