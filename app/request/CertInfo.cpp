// Certificates of the user's stores described as TCertInfo: the store
// search, the description of one certificate, the certificate text of a
// renewal file, contexts with their key-provider property, the policy
// checks, SHA-1 and friendly OID names.
//
// The platform layer keeps contexts and stores; what crypt32 would decode
// (name strings, key usage, extensions, validity) is read here with OpenSSL
// from the context's DER.

#include <openssl/asn1.h>
#include <openssl/evp.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <cstdio>
#include <ctime>
#include <string>
#include <vector>

#include "app/request/TCryptoapi.h"
#include "app/request/CertPolicies.h"
#include "app/request/CertStore.h"
#include "app/request/TCertRequest.h"
#include "app/request/internal/CertText.h"
#include "app/request/internal/CertContextHolder.h"
#include "app/request/internal/RequestOsslPtr.h"
#include "app/shell/Base64Pem.h"
#include "app/shell/TextUtils.h"
#include "platform/win_codepage.h"
#include "platform/win_crypt32.h"
#include "platform/win_crypt32_der.h"
#include "platform/win_crypt32_x509.h"
#include "platform/win_error.h"

namespace {

constexpr std::uint32_t kErrorInvalidParameter = 87;
constexpr std::uint32_t kNteBadData = 0x80090005u;
constexpr const char* kQcStatementsOid = "1.3.6.1.5.5.7.1.3";
constexpr const char* kPoliciesOid = "2.5.29.32";
constexpr const char* kPrivateExtOid = "1.3.6.1.4.1.51871.4.3";
constexpr const wchar_t* kSkPolicy = L"1.3.158.58402913.0.0.0.1.2.2";
constexpr const wchar_t* kCaPolicyParent = L"1.3.158.58402913.1.1.";

std::vector<unsigned char> Der(const ASN1_OCTET_STRING* s)
{
    if (!s)
        return {};
    const unsigned char* p = ASN1_STRING_get0_data(s);
    return std::vector<unsigned char>(p, p + ASN1_STRING_length(s));
}

std::wstring UpperHex(const unsigned char* bytes, std::size_t count)
{
    static const wchar_t digits[] = L"0123456789ABCDEF";
    std::wstring out(2 * count, L'\0');
    for (std::size_t i = 0; i < count; ++i) {
        out[2 * i] = digits[bytes[i] >> 4];
        out[2 * i + 1] = digits[bytes[i] & 0xF];
    }
    return out;
}

// The serial's content octets as encoded, most significant first (a leading
// 00 of a positive number included, as CryptoAPI keeps it).
std::wstring SerialText(X509* cert)
{
    const ASN1_INTEGER* serial = X509_get0_serialNumber(cert);
    const int length = i2d_ASN1_INTEGER(serial, nullptr);
    if (length <= 0)
        return {};
    // Usual serials are encoded on the stack, not in a buffer of OpenSSL's.
    unsigned char local[64];
    std::vector<unsigned char> large;
    unsigned char* der = local;
    if (length > static_cast<int>(sizeof local)) {
        large.resize(static_cast<std::size_t>(length));
        der = large.data();
    }
    unsigned char* end = der;
    if (i2d_ASN1_INTEGER(serial, &end) != length)
        return {};
    // OpenSSL's own encoding: DER.
    const unsigned char* p = der;
    win::der::Element integer;
    if (!win::der::ReadElement(p, end, win::der::kDerHeaders, integer))
        return {};
    return UpperHex(integer.content, integer.Length());
}

int HexDigit(char c)
{
    return c <= '9' ? c - '0' : c - 'a' + 10;
}

// 20 bytes as ten groups of four digits with a blank between groups.
std::wstring ThumbprintText(const unsigned char* bytes, std::size_t count)
{
    static const wchar_t digits[] = L"0123456789ABCDEF";
    std::wstring out;
    out.reserve(count * 2 + count / 2);
    for (std::size_t i = 0; i < count; ++i) {
        if (i > 0 && i % 2 == 0)
            out += L' ';
        out += digits[bytes[i] >> 4];
        out += digits[bytes[i] & 0xF];
    }
    return out;
}

// True when OpenSSL encodes the certificate again as exactly `bytes`. Its
// to-be-signed part keeps the bytes it was read from, so that part's header
// (definite), the outer header (DER) and the signature algorithm and value
// (as OpenSSL encodes them) decide; false also where that cannot be told.
bool ReencodesAs(const X509* x, const unsigned char* bytes, std::size_t size)
{
    const unsigned char* p = bytes;
    const unsigned char* const end = bytes + size;
    win::der::Element whole;
    win::der::Element part;
    if (!win::der::ReadElement(p, end, win::der::kDerHeaders, whole) || whole.tag != 0x30 || whole.end != end)
        return false;
    p = whole.content;
    if (!win::der::ReadElement(p, end, win::der::kOpenSslHeaders, part) || !part.Constructed())
        return false;
    const X509_ALGOR* algorithm = nullptr;
    const ASN1_BIT_STRING* signature = nullptr;
    X509_get0_signature(&signature, &algorithm, x);
    unsigned char buffer[1024];
    for (int i = 0; i < 2; ++i) {
        if (!win::der::ReadElement(p, end, win::der::kOpenSslHeaders, part))
            return false;
        const int own = i == 0 ? i2d_X509_ALGOR(algorithm, nullptr) : i2d_ASN1_BIT_STRING(signature, nullptr);
        if (own < 0 || static_cast<std::size_t>(own) != part.Size() || own > static_cast<int>(sizeof buffer))
            return false;
        unsigned char* out = buffer;
        if ((i == 0 ? i2d_X509_ALGOR(algorithm, &out) : i2d_ASN1_BIT_STRING(signature, &out)) != own ||
            !std::equal(buffer, buffer + own, part.start))
            return false;
    }
    return p == end;
}

// X509_digest(x, SHA-1) as text. OpenSSL hashes the certificate as it
// encodes it again; where that is exactly the context's bytes, the context's
// own SHA-1 of them is that hash.
std::wstring Thumbprint(win::PCCERT_CONTEXT context, X509* x)
{
    const std::string& hex = win::CertContextSha1Hex(context);
    if (hex.size() == 40 && ReencodesAs(x, context->pbCertEncoded, context->cbCertEncoded)) {
        unsigned char sha1[20];
        for (std::size_t i = 0; i < sizeof sha1; ++i)
            sha1[i] = static_cast<unsigned char>(HexDigit(hex[2 * i]) << 4 | HexDigit(hex[2 * i + 1]));
        return ThumbprintText(sha1, sizeof sha1);
    }
    unsigned char sha1[EVP_MAX_MD_SIZE];
    unsigned int sha1Length = 0;
    if (X509_digest(x, EVP_sha1(), sha1, &sha1Length) == 1)
        return ThumbprintText(sha1, sha1Length);
    return {};
}

// A validity time as crypt32's CERT_INFO carries it (100-ns ticks since 1601).
CertFileTime ToCertFileTime(const win::FILETIME& time)
{
    CertFileTime out;
    out.dwLowDateTime = time.dwLowDateTime;
    out.dwHighDateTime = time.dwHighDateTime;
    return out;
}

// X509_cmp_current_time(notBefore) < 0 && X509_cmp_current_time(notAfter) > 0,
// compared as numbers: OpenSSL prints "now" as a time and subtracts it.
bool ValidNow(X509* cert)
{
    const long long now = static_cast<long long>(std::time(nullptr));
    long long notBefore = 0;
    long long notAfter = 0;
    // Only the strict forms with a real date: X509_cmp_time's "error" for
    // anything else.
    return win::PlainAsn1TimeSeconds(X509_get0_notBefore(cert), notBefore) && notBefore <= now &&
           win::PlainAsn1TimeSeconds(X509_get0_notAfter(cert), notAfter) && notAfter > now;
}

int KeyUsageBytes(X509* cert)
{
    if (!(X509_get_extension_flags(cert) & EXFLAG_KUSAGE))
        return 0;
    // byte0 | byte1 << 8, the order CertGetIntendedKeyUsage hands out.
    return static_cast<int>(X509_get_key_usage(cert) & 0xFFFF);
}

void AddEnhancedKeyUsages(const EXTENDED_KEY_USAGE* usages, std::vector<TRDNAttr>& out)
{
    for (int i = 0; usages && i < sk_ASN1_OBJECT_num(usages); ++i)
        out.emplace_back(certtext::ObjectText(sk_ASN1_OBJECT_value(usages, i)));
}

void AddEnhancedKeyUsages(X509* cert, std::vector<TRDNAttr>& out)
{
    reqossl::EkuPtr usages(
        static_cast<EXTENDED_KEY_USAGE*>(X509_get_ext_d2i(cert, NID_ext_key_usage, nullptr, nullptr)));
    AddEnhancedKeyUsages(usages.get(), out);
}

// An otherName value decoded as a string value: UTF8String and BMPString as
// text, other string types as bytes in the ANSI code page.
bool OtherNameValue(const ASN1_TYPE* value, TRDNAttr& attr)
{
    if (!value || !certtext::IsStringType(value->type))
        return false;
    const ASN1_STRING* s = value->value.asn1_string;
    attr.m_type = certtext::Asn1TypeToRdnType(value->type);
    if (value->type == V_ASN1_UTF8STRING || value->type == V_ASN1_BMPSTRING)
        return certtext::StringValueText(s, attr.m_value);
    attr.m_value = certtext::AnsiBytesText(ASN1_STRING_get0_data(s), ASN1_STRING_length(s));
    return true;
}

void AddGeneralNames(const GENERAL_NAMES* names, std::vector<TRDNAttr>& out)
{
    for (int i = 0; i < sk_GENERAL_NAME_num(names); ++i) {
        const GENERAL_NAME* name = sk_GENERAL_NAME_value(names, i);
        TRDNAttr attr;
        if (name->type == GEN_EMAIL || name->type == GEN_DNS) {
            attr.m_oid = name->type == GEN_EMAIL ? L"2" : L"3";
            const ASN1_IA5STRING* text = name->type == GEN_EMAIL ? name->d.rfc822Name : name->d.dNSName;
            attr.m_value = certtext::AnsiBytesText(ASN1_STRING_get0_data(text), ASN1_STRING_length(text));
        } else if (name->type == GEN_OTHERNAME) {
            attr.m_oid = certtext::ObjectText(name->d.otherName->type_id);
            if (!OtherNameValue(name->d.otherName->value, attr))
                continue;
        } else {
            continue;
        }
        out.push_back(attr);
    }
}

// The names of the first subjectAltName extension (else of the first one
// under the old OID 2.5.29.7); `decoded` is the first one's decode when the
// caller has it.
void AddSubjectAltNames(X509* cert, const GENERAL_NAMES* decoded, std::vector<TRDNAttr>& out)
{
    if (decoded) {
        AddGeneralNames(decoded, out);
        return;
    }
    int index = X509_get_ext_by_NID(cert, NID_subject_alt_name, -1);
    if (index < 0) {
        reqossl::Asn1ObjectPtr old(OBJ_txt2obj("2.5.29.7", 1));
        index = old ? X509_get_ext_by_OBJ(cert, old.get(), -1) : -1;
    }
    if (index < 0)
        return;
    const ASN1_OCTET_STRING* data = X509_EXTENSION_get_data(X509_get_ext(cert, index));
    const unsigned char* p = ASN1_STRING_get0_data(data);
    reqossl::GeneralNamesPtr names(d2i_GENERAL_NAMES(nullptr, &p, ASN1_STRING_length(data)));
    if (names)
        AddGeneralNames(names.get(), out);
}

// The maker's private extension: a string value read by its decoded length.
std::wstring PrivateExtensionText(X509* cert)
{
    // Made once: every certificate of a list is asked for it.
    static const reqossl::Asn1ObjectPtr oid(OBJ_txt2obj(kPrivateExtOid, 1));
    const int index = oid ? X509_get_ext_by_OBJ(cert, oid.get(), -1) : -1;
    if (index < 0)
        return {};
    const ASN1_OCTET_STRING* data = X509_EXTENSION_get_data(X509_get_ext(cert, index));
    const unsigned char* p = ASN1_STRING_get0_data(data);
    reqossl::Asn1TypePtr value(d2i_ASN1_TYPE(nullptr, &p, ASN1_STRING_length(data)));
    if (!value || !certtext::IsStringType(value->type))
        return {};
    const ASN1_STRING* s = value->value.asn1_string;
    std::wstring text;
    if (value->type == V_ASN1_UTF8STRING || value->type == V_ASN1_BMPSTRING) {
        certtext::StringValueText(s, text);
    } else {
        text = certtext::AnsiBytesText(ASN1_STRING_get0_data(s), ASN1_STRING_length(s));
    }
    // A value with an embedded NUL ends there, as the text it stands for.
    const std::size_t nul = text.find(L'\0');
    if (nul != std::wstring::npos)
        text.resize(nul);
    return text;
}

void ReadKeyProviderProperty(win::PCCERT_CONTEXT context, TCertInfo& out)
{
    win::DWORD size = 0;
    if (!win::CertGetCertificateContextProperty(context, win::CERT_KEY_PROV_INFO_PROP_ID, nullptr, &size) || size == 0)
        return;
    std::vector<unsigned char> buffer(size);
    if (!win::CertGetCertificateContextProperty(context, win::CERT_KEY_PROV_INFO_PROP_ID, buffer.data(), &size))
        return;
    const auto* info = reinterpret_cast<const win::CRYPT_KEY_PROV_INFO*>(buffer.data());
    if (info->dwProvType == 0 || info->dwKeySpec == 0 || !info->pwszProvName || !info->pwszContainerName)
        return;
    out.m_prov_name = info->pwszProvName;
    out.m_container = info->pwszContainerName;
    out.m_prov_type = static_cast<int>(info->dwProvType);
    out.m_key_spec = static_cast<int>(info->dwKeySpec);
}

// The certificate the context was handed out with, borrowed while the
// context is held: reading it costs no second decode.
X509* ContextCertificate(win::PCCERT_CONTEXT context)
{
    if (!context || !context->pbCertEncoded || !(context->dwCertEncodingType & win::X509_ASN_ENCODING))
        return nullptr;
    return win::CertContextGet0X509(context);
}

// The description of the context's certificate, decoded once by the caller.
bool DescribeCertificate(win::PCCERT_CONTEXT context, X509* x, TCertInfo& out)
{
    const X509_NAME* subject = X509_get_subject_name(x);
    const X509_NAME* issuer = X509_get_issuer_name(x);
    out.m_subject = certtext::SimpleDisplayName(x, false);
    out.m_issuer = certtext::SimpleDisplayName(x, true);
    out.m_subject_der = certtext::NameDer(subject);
    const X509_ALGOR* signature = nullptr;
    X509_get0_signature(nullptr, &signature, x);
    const ASN1_OBJECT* sigOid = nullptr;
    X509_ALGOR_get0(&sigOid, nullptr, nullptr, signature);
    out.m_sig_oid = certtext::ObjectText(sigOid);
    // OpenSSL's extension cache hashes the whole certificate as it re-encodes
    // it, which costs more than the rest of the description: its answers
    // are read without it where they are sure.
    certtext::KeyExtensions keyExtensions;
    const bool direct = certtext::ReadKeyExtensions(x, keyExtensions);
    if (direct) {
        const AUTHORITY_KEYID* aki = keyExtensions.authorityKeyId.get();
        out.m_aki = Der(aki ? aki->keyid : nullptr);
        out.m_ski = Der(keyExtensions.subjectKeyId.get());
    } else {
        out.m_aki = Der(X509_get0_authority_key_id(x));
        out.m_ski = Der(X509_get0_subject_key_id(x));
    }
    out.m_encoded.assign(context->pbCertEncoded, context->pbCertEncoded + context->cbCertEncoded);
    if (!out.m_encoded.data())
        return false;
    out.m_base64 = CertificatePem(out.m_encoded.data(), out.m_encoded.size());
    out.m_subject_rdns.clear();
    out.m_issuer_rdns.clear();
    certtext::DescribeName(subject, out.m_subject_dn, out.m_subject_rdns);
    certtext::DescribeName(issuer, out.m_issuer_dn, out.m_issuer_rdns);
    out.m_san.clear();
    AddSubjectAltNames(x, keyExtensions.subjectAltNames.get(), out.m_san);
    out.m_serial = SerialText(x);
    out.m_eku.clear();
    if (direct) {
        out.m_key_usage = keyExtensions.hasKeyUsage ? keyExtensions.keyUsage & 0xFFFF : 0;
        AddEnhancedKeyUsages(keyExtensions.enhancedKeyUsage.get(), out.m_eku);
    } else {
        out.m_key_usage = KeyUsageBytes(x);
        AddEnhancedKeyUsages(x, out.m_eku);
    }
    out.m_qc_statements.clear();
    // Made once: every certificate of a list is asked for it.
    static const reqossl::Asn1ObjectPtr qcStatements(OBJ_txt2obj(kQcStatementsOid, 1));
    if (qcStatements)
        certtext::ExtensionItemOids(x, out.m_qc_statements, qcStatements.get());
    out.m_private_ext = PrivateExtensionText(x);
    out.m_version = static_cast<int>(X509_get_version(x));
    // The context's layout read the same times the same way.
    out.m_not_before = ToCertFileTime(context->pCertInfo->NotBefore);
    out.m_not_after = ToCertFileTime(context->pCertInfo->NotAfter);
    out.m_thumbprint = Thumbprint(context, x);
    ReadKeyProviderProperty(context, out);
    EVP_PKEY* key = X509_get0_pubkey(x);
    out.m_key_length = key ? EVP_PKEY_get_bits(key) : 0;
    return true;
}

// Bytes of a PEM or bare Base64 certificate text.
bool DecodeCertificateText(const std::wstring& text, std::vector<unsigned char>& der)
{
    TCertInfo holder;
    holder.m_base64 = text;
    der = CertInfoBytes(holder);
    return !der.empty();
}

class StoreHolder {
public:
    explicit StoreHolder(win::HCERTSTORE store) : m_store(store) { }
    ~StoreHolder()
    {
        if (m_store)
            win::CertCloseStore(m_store, 0);
    }
    StoreHolder(const StoreHolder&) = delete;
    StoreHolder& operator=(const StoreHolder&) = delete;
    win::HCERTSTORE get() const { return m_store; }

private:
    win::HCERTSTORE m_store;
};

// The context a walk stands on; let go if the walk stops early.
struct WalkPosition {
    WalkPosition() = default;
    ~WalkPosition()
    {
        if (context)
            win::CertFreeCertificateContext(context);
    }
    WalkPosition(const WalkPosition&) = delete;
    WalkPosition& operator=(const WalkPosition&) = delete;
    // The next context; the enumeration lets the current one go.
    bool Next(win::HCERTSTORE store)
    {
        context = win::CertEnumCertificatesInStore(store, context);
        return context != nullptr;
    }
    win::PCCERT_CONTEXT context = nullptr;
};

win::HCERTSTORE OpenUserStore(const std::wstring& name)
{
    return win::CertOpenStore(win::CERT_STORE_PROV_SYSTEM_W, 0, 0,
                              win::CERT_SYSTEM_STORE_CURRENT_USER | win::CERT_STORE_OPEN_EXISTING_FLAG, name.c_str());
}

bool PolicyOids(TCryptoapi& api, const TCertInfo& info, std::vector<std::wstring>& oids)
{
    CertContextHolder context(api.GetCertContext(info));
    if (!context.get())
        return false;
    return GetExtensionItemOids(context.get(), oids, kPoliciesOid);
}

bool IsLetter(wchar_t c)
{
    return (c >= L'A' && c <= L'Z') || (c >= L'a' && c <= L'z');
}

// "IDCCZ-123 456"-like semantics identifier: IDC/PAS/PNO, two letters, one blank.
bool IsSemanticsIdentifier(const std::wstring& value)
{
    if (value.size() < 5)
        return false;
    const std::wstring head = value.substr(0, 3);
    if (head != L"IDC" && head != L"PAS" && head != L"PNO")
        return false;
    if (!IsLetter(value[3]) || !IsLetter(value[4]))
        return false;
    return std::count(value.begin(), value.end(), L' ') == 1;
}

}  // namespace

// ---- The user's certificates ----------------------------------------------------

int TCryptoapi::FindUserCertificates(std::vector<TCertInfo>& out, const std::wstring& store,
                                     const std::wstring& issuerFilter, bool onlyValid)
{
    StoreHolder holder(OpenUserStore(store));
    if (!holder.get()) {
        m_last_error = win::GetLastError();
        return 0;
    }
    // Each context is described while the walk holds it and let go at the
    // next step, so the store need not keep every decode until the end.
    WalkPosition walk;
    while (walk.Next(holder.get())) {
        const win::PCCERT_CONTEXT context = walk.context;
        // The store's decode serves the checks and the description; the
        // checks come first, so a certificate left out is not described.
        X509* cert = ContextCertificate(context);
        if (!cert)
            continue;
        if (onlyValid && !ValidNow(cert))
            continue;
        if (!issuerFilter.empty() && certtext::SimpleDisplayName(cert, true) != issuerFilter)
            continue;
        out.emplace_back();
        if (!DescribeCertificate(context, cert, out.back())) {
            out.pop_back();
            continue;
        }
        out.back().m_store = store;
    }
    return static_cast<int>(out.size());
}

bool TCryptoapi::FillCertInfo(const win::CERT_CONTEXT* context, TCertInfo& out)
{
    X509* cert = ContextCertificate(context);
    return cert && DescribeCertificate(context, cert, out);
}

bool TCryptoapi::MatchCertificateText(const std::wstring& text, TCertInfo& out)
{
    std::vector<unsigned char> der;
    if (!DecodeCertificateText(text, der))
        return false;
    CertContextHolder context(win::CertCreateCertificateContext(win::X509_ASN_ENCODING | win::PKCS_7_ASN_ENCODING,
                                                                der.data(), static_cast<win::DWORD>(der.size())));
    if (!context.get())
        return false;
    return FillCertInfo(context.get(), out);
}

// ---- TCryptoapi ------------------------------------------------------------------

const win::CERT_CONTEXT* TCryptoapi::GetCertContext(const TCertInfo& info)
{
    const std::vector<unsigned char> der = CertInfoBytes(info);
    if (der.empty())
        return nullptr;
    win::PCCERT_CONTEXT context = win::CertCreateCertificateContext(win::X509_ASN_ENCODING | win::PKCS_7_ASN_ENCODING,
                                                                    der.data(), static_cast<win::DWORD>(der.size()));
    if (!context) {
        m_last_error = win::GetLastError();
        return nullptr;
    }
    std::wstring container = info.m_container;
    std::wstring provider = info.m_prov_name;
    win::CRYPT_KEY_PROV_INFO keyInfo{};
    keyInfo.pwszContainerName = container.data();
    keyInfo.pwszProvName = provider.data();
    keyInfo.dwProvType = static_cast<win::DWORD>(info.m_prov_type);
    keyInfo.dwFlags = 0;
    keyInfo.cProvParam = 0;
    keyInfo.rgProvParam = nullptr;
    keyInfo.dwKeySpec = static_cast<win::DWORD>(info.m_key_spec);
    win::CertSetCertificateContextProperty(context, win::CERT_KEY_PROV_INFO_PROP_ID, 0, &keyInfo);
    return context;
}

const win::CERT_CONTEXT* TCryptoapi::FindInSystemStore(const TCertInfo& info, const std::wstring& store)
{
    CertContextHolder wanted(GetCertContext(info));
    if (!wanted.get())
        return nullptr;
    StoreHolder holder(OpenUserStore(store));
    if (!holder.get()) {
        m_last_error = win::GetLastError();
        return nullptr;
    }
    win::PCCERT_CONTEXT context = nullptr;
    while ((context = win::CertEnumCertificatesInStore(holder.get(), context)) != nullptr) {
        if (context->cbCertEncoded == wanted.get()->cbCertEncoded &&
            std::equal(context->pbCertEncoded, context->pbCertEncoded + context->cbCertEncoded,
                       wanted.get()->pbCertEncoded))
            return context;
    }
    m_last_error = win::CRYPT_E_NOT_FOUND;
    return nullptr;
}

bool TCryptoapi::HasSkPolicy(const TCertInfo& info)
{
    std::vector<std::wstring> oids;
    PolicyOids(*this, info, oids);
    return std::find(oids.begin(), oids.end(), std::wstring(kSkPolicy)) != oids.end();
}

bool TCryptoapi::IsSkPolicyWithSerialNumber(const TCertInfo& info)
{
    if (!HasSkPolicy(info))
        return false;
    int found = 0;
    for (const TRDNAttr& attr : info.m_subject_rdns) {
        if (attr.m_oid == L"2.5.4.5" && IsSemanticsIdentifier(attr.m_value))
            ++found;
    }
    return found == 1;
}

bool TCryptoapi::CheckCaPolicies(const TCertInfo& info)
{
    std::vector<std::wstring> oids;
    PolicyOids(*this, info, oids);
    for (const std::wstring& oid : oids) {
        const std::size_t dot = oid.rfind(L'.');
        if (dot != std::wstring::npos && oid.substr(0, dot + 1) == kCaPolicyParent)
            return true;
    }
    return false;
}

bool TCryptoapi::ComputeSha1(const std::vector<unsigned char>& data, std::vector<unsigned char>& out)
{
    if (data.empty()) {
        m_last_error = kErrorInvalidParameter;
        win::SetLastError(m_last_error);
        return false;
    }
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    if (EVP_Digest(data.data(), data.size(), digest, &length, EVP_sha1(), nullptr) != 1) {
        m_last_error = kNteBadData;
        win::SetLastError(m_last_error);
        return false;
    }
    out.assign(digest, digest + length);
    return true;
}

std::wstring TCryptoapi::GetOidFriendlyName(const std::wstring& oid)
{
    const std::string narrow = win::ToMultiByte(oid);
    win::PCCRYPT_OID_INFO info = win::CryptFindOIDInfo(win::CRYPT_OID_INFO_OID_KEY, narrow.c_str(), 0);
    std::wstring name;
    if (info && info->pwszName) {
        name = info->pwszName;
    } else {
        static const struct {
            const wchar_t* oid;
            const wchar_t* name;
        } kFallback[] = {
            {L"2.16.840.1.101.3.4.2.1", L"sha256NoSign"}, {L"2.16.840.1.101.3.4.2.2", L"sha384NoSign"},
            {L"2.16.840.1.101.3.4.2.3", L"sha512NoSign"}, {L"1.2.840.113549.1.1.11", L"sha256RSA"},
            {L"1.2.840.113549.1.1.12", L"sha384RSA"},     {L"1.2.840.113549.1.1.13", L"sha512RSA"},
        };
        for (const auto& row : kFallback) {
            if (oid == row.oid)
                name = row.name;
        }
    }
    // The name takes the way through the ANSI code page, as the pages get it.
    return win::ToWide(win::ToMultiByte(name));
}
