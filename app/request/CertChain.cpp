// The chain check of a certificate with its status texts, and the OIDs of
// sequence extensions (policies, QC statements).
//
// The chain is built with OpenSSL: trust anchors are the user's "Root"
// store, intermediates the "CA" store and the certificate's own store; no
// revocation check (flags 0 of the original). Every verification error is
// recorded as its CERT_TRUST_* bit and the verification goes on, so the
// bits describe the whole chain as the chain engine's status would.

#include <openssl/x509_vfy.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include "app/request/TCryptoapi.h"
#include "app/request/CertStore.h"
#include "app/request/internal/CertText.h"
#include "app/request/internal/RequestOsslPtr.h"
#include "app/shell/TLogFile.h"
#include "platform/win_codepage.h"
#include "platform/win_crypt32.h"
#include "platform/win_crypt32_der.h"
#include "platform/win_crypt32_x509.h"
#include "platform/win_error.h"

namespace {

struct BitName {
    std::uint32_t bit;
    const wchar_t* name;
};

// The order the texts are written in (the two CTL groups follow the
// offline-revocation bits, as the original lists them).
const BitName kTrustNames[] = {
    {0x1, L"CERT_TRUST_IS_NOT_TIME_VALID"},
    {0x2, L"CERT_TRUST_IS_NOT_TIME_NESTED"},
    {0x4, L"CERT_TRUST_IS_REVOKED"},
    {0x8, L"CERT_TRUST_IS_NOT_SIGNATURE_VALID"},
    {0x10, L"CERT_TRUST_IS_NOT_VALID_FOR_USAGE"},
    {0x20, L"CERT_TRUST_IS_UNTRUSTED_ROOT"},
    {0x40, L"CERT_TRUST_REVOCATION_STATUS_UNKNOWN"},
    {0x80, L"CERT_TRUST_IS_CYCLIC"},
    {0x100, L"CERT_TRUST_INVALID_EXTENSION"},
    {0x200, L"CERT_TRUST_INVALID_POLICY_CONSTRAINTS"},
    {0x400, L"CERT_TRUST_INVALID_BASIC_CONSTRAINTS"},
    {0x800, L"CERT_TRUST_INVALID_NAME_CONSTRAINTS"},
    {0x1000, L"CERT_TRUST_HAS_NOT_SUPPORTED_NAME_CONSTRAINT"},
    {0x2000, L"CERT_TRUST_HAS_NOT_DEFINED_NAME_CONSTRAINT"},
    {0x4000, L"CERT_TRUST_HAS_NOT_PERMITTED_NAME_CONSTRAINT"},
    {0x8000, L"CERT_TRUST_HAS_EXCLUDED_NAME_CONSTRAINT"},
    {0x1000000, L"CERT_TRUST_IS_OFFLINE_REVOCATION"},
    {0x2000000, L"CERT_TRUST_NO_ISSUANCE_CHAIN_POLICY"},
    {0x10000, L"CERT_TRUST_IS_PARTIAL_CHAIN"},
    {0x20000, L"CERT_TRUST_CTL_IS_NOT_TIME_VALID"},
    {0x40000, L"CERT_TRUST_CTL_IS_NOT_SIGNATURE_VALID"},
    {0x80000, L"CERT_TRUST_CTL_IS_NOT_VALID_FOR_USAGE"},
};

std::uint32_t TrustBitOf(int error)
{
    switch (error) {
    case X509_V_ERR_CERT_HAS_EXPIRED:
    case X509_V_ERR_CERT_NOT_YET_VALID:
    case X509_V_ERR_ERROR_IN_CERT_NOT_BEFORE_FIELD:
    case X509_V_ERR_ERROR_IN_CERT_NOT_AFTER_FIELD:
        return kTrustIsNotTimeValid;
    case X509_V_ERR_DEPTH_ZERO_SELF_SIGNED_CERT:
    case X509_V_ERR_SELF_SIGNED_CERT_IN_CHAIN:
    case X509_V_ERR_CERT_UNTRUSTED:
        return kTrustIsUntrustedRoot;
    case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT:
    case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY:
    case X509_V_ERR_UNABLE_TO_VERIFY_LEAF_SIGNATURE:
        return kTrustIsPartialChain;
    case X509_V_ERR_CERT_SIGNATURE_FAILURE:
    case X509_V_ERR_UNABLE_TO_DECRYPT_CERT_SIGNATURE:
    case X509_V_ERR_UNABLE_TO_DECODE_ISSUER_PUBLIC_KEY:
        return kTrustIsNotSignatureValid;
    case X509_V_ERR_CERT_REVOKED:
        return kTrustIsRevoked;
    case X509_V_ERR_INVALID_CA:
    case X509_V_ERR_PATH_LENGTH_EXCEEDED:
        return kTrustInvalidBasicConstraints;
    case X509_V_ERR_INVALID_POLICY_EXTENSION:
    case X509_V_ERR_NO_EXPLICIT_POLICY:
        return kTrustInvalidPolicyConstraints;
    case X509_V_ERR_INVALID_PURPOSE:
        return kTrustIsNotValidForUsage;
    case X509_V_ERR_PERMITTED_VIOLATION:
        return 0x4000;
    case X509_V_ERR_EXCLUDED_VIOLATION:
        return 0x8000;
    case X509_V_ERR_SUBTREE_MINMAX:
    case X509_V_ERR_UNSUPPORTED_CONSTRAINT_TYPE:
    case X509_V_ERR_UNSUPPORTED_CONSTRAINT_SYNTAX:
    case X509_V_ERR_UNSUPPORTED_NAME_SYNTAX:
        return 0x1000;
    default:
        // Anything else is a fault in the certificate's extensions.
        return kTrustInvalidExtension;
    }
}

int RecordError(int ok, X509_STORE_CTX* ctx)
{
    if (!ok) {
        auto* bits = static_cast<std::uint32_t*>(X509_STORE_CTX_get_app_data(ctx));
        if (bits)
            *bits |= TrustBitOf(X509_STORE_CTX_get_error(ctx));
    }
    return 1;
}

// The certificates of an open store, each a reference of its own to the
// decode the store's context holds.
void AddStoreCertificates(win::HCERTSTORE store, const std::function<void(X509*)>& add)
{
    win::PCCERT_CONTEXT context = nullptr;
    while ((context = win::CertEnumCertificatesInStore(store, context)) != nullptr) {
        X509* cert = win::CertContextGet0X509(context);
        if (cert && X509_up_ref(cert) == 1)
            add(cert);
    }
}

void AddUserStore(const wchar_t* name, const std::function<void(X509*)>& add)
{
    win::HCERTSTORE store =
        win::CertOpenStore(win::CERT_STORE_PROV_SYSTEM_W, 0, 0,
                           win::CERT_SYSTEM_STORE_CURRENT_USER | win::CERT_STORE_OPEN_EXISTING_FLAG, name);
    if (!store)
        return;
    AddStoreCertificates(store, add);
    win::CertCloseStore(store, 0);
}

// The chain engine's error bits for the certificate; false when no chain
// could be built at all.
bool ChainStatus(const win::CERT_CONTEXT* context, X509* cert, std::uint32_t& bits)
{
    reqossl::X509StorePtr trusted(X509_STORE_new());
    reqossl::X509StackPtr untrusted(sk_X509_new_null());
    reqossl::X509StoreCtxPtr ctx(X509_STORE_CTX_new());
    if (!trusted || !untrusted || !ctx)
        return false;
    AddUserStore(L"Root", [&](X509* c) {
        X509_STORE_add_cert(trusted.get(), c);
        X509_free(c);
    });
    auto addUntrusted = [&](X509* c) {
        if (!sk_X509_push(untrusted.get(), c))
            X509_free(c);
    };
    AddUserStore(L"CA", addUntrusted);
    if (context->hCertStore)
        AddStoreCertificates(context->hCertStore, addUntrusted);
    if (X509_STORE_CTX_init(ctx.get(), trusted.get(), cert, untrusted.get()) != 1)
        return false;
    bits = 0;
    X509_STORE_CTX_set_app_data(ctx.get(), &bits);
    X509_STORE_CTX_set_verify_cb(ctx.get(), RecordError);
    X509_verify_cert(ctx.get());
    return true;
}

// Appends to `out` the decimal digits of a big number given as base-128
// groups (most significant first).
std::string BigDecimal(const std::vector<unsigned char>& groups, std::uint64_t subtract)
{
    // Little-endian limbs of 10^9.
    std::vector<std::uint32_t> limbs{0};
    for (unsigned char g : groups) {
        std::uint64_t carry = g;
        for (auto& limb : limbs) {
            const std::uint64_t v = static_cast<std::uint64_t>(limb) * 128 + carry;
            limb = static_cast<std::uint32_t>(v % 1000000000u);
            carry = v / 1000000000u;
        }
        while (carry) {
            limbs.push_back(static_cast<std::uint32_t>(carry % 1000000000u));
            carry /= 1000000000u;
        }
    }
    // The caller subtracts only from numbers at least as large.
    std::uint64_t borrow = subtract;
    for (std::size_t i = 0; i < limbs.size() && borrow; ++i) {
        const std::uint64_t take = borrow % 1000000000u;
        borrow /= 1000000000u;
        if (limbs[i] >= take) {
            limbs[i] -= static_cast<std::uint32_t>(take);
        } else {
            limbs[i] = static_cast<std::uint32_t>(limbs[i] + 1000000000u - take);
            ++borrow;
        }
    }
    while (limbs.size() > 1 && limbs.back() == 0)
        limbs.pop_back();
    std::string text = std::to_string(limbs.back());
    for (std::size_t i = limbs.size() - 1; i-- > 0;) {
        char part[16];
        std::snprintf(part, sizeof part, "%09u", limbs[i]);
        text += part;
    }
    return text;
}

// The value of the first group run as a number when it fits; otherwise
// (several 64-bit numbers long) it is at least 80.
bool SmallValue(const std::vector<unsigned char>& groups, std::uint64_t& value)
{
    value = 0;
    for (unsigned char g : groups) {
        if (value > (UINT64_MAX >> 7))
            return false;
        value = (value << 7) | g;
    }
    return true;
}

// The elements inside one constructed value's contents. Headers are read as
// ASN1_get_object reads them: an indefinite one is an element of its own
// without contents, and what it holds is read as the elements after it.
bool Members(const unsigned char* p, const unsigned char* end, std::vector<win::der::Element>& out)
{
    while (p < end) {
        win::der::Element element;
        if (!win::der::ReadElement(p, end, win::der::kAsn1GetObjectHeaders, element))
            return false;
        out.push_back(element);
    }
    return true;
}

}  // namespace

std::wstring ChainStatusText(std::uint32_t bits)
{
    if (bits == 0)
        return L" CERT_TRUST_NO_ERROR";
    std::wstring text;
    for (const BitName& n : kTrustNames) {
        if (bits & n.bit)
            text += std::wstring(L" ") + n.name;
    }
    return text;
}

std::uint32_t ChainErrorCode(std::uint32_t bits)
{
    bits &= ~(kTrustIsNotTimeNested | kTrustRevocationStatusUnknown);
    if (bits == 0)
        return 0;
    if (bits & kTrustIsUntrustedRoot)
        return kSecEUntrustedRoot;
    if (bits & kTrustIsNotTimeValid)
        return kSecECertExpired;
    if (bits & kTrustIsRevoked)
        return kCryptERevoked;
    if (bits & kTrustIsNotSignatureValid)
        return kTrustECertSignature;
    return kSecECertUnknown;
}

bool TCryptoapi::CheckCertificateChain(const win::CERT_CONTEXT* context)
{
    if (!context || !context->pbCertEncoded)
        return false;
    X509* cert = win::CertContextGet0X509(context);
    if (!cert)
        return false;
    std::uint32_t bits = 0;
    if (!ChainStatus(context, cert, bits))
        return false;
    const std::wstring dn = certtext::X500NameText(X509_get_subject_name(cert));
    const std::wstring status = ChainStatusText(bits);
    GetLogFile()->Debug(L"CertGetCertificateChain():DN '%s', status:0x%x, %s", dn.c_str(), static_cast<unsigned>(bits),
                        status.c_str());
    const std::uint32_t error = ChainErrorCode(bits);
    if (error == 0)
        return true;
    m_last_error = error;
    win::SetLastError(error);
    return false;
}

bool GetExtensionItemOids(const win::CERT_CONTEXT* context, std::vector<std::wstring>& out, const std::string& oid)
{
    if (!context || !context->pbCertEncoded)
        return false;
    const X509* cert = win::CertContextGet0X509(context);
    return cert && certtext::ExtensionItemOids(cert, out, oid);
}

bool certtext::ExtensionItemOids(const X509* cert, std::vector<std::wstring>& out, const std::string& oid)
{
    reqossl::Asn1ObjectPtr object(OBJ_txt2obj(oid.c_str(), 1));
    return object && ExtensionItemOids(cert, out, object.get());
}

bool certtext::ExtensionItemOids(const X509* cert, std::vector<std::wstring>& out, const ASN1_OBJECT* object)
{
    const int index = X509_get_ext_by_OBJ(cert, object, -1);
    if (index < 0)
        return false;
    const ASN1_OCTET_STRING* data = X509_EXTENSION_get_data(X509_get_ext(cert, index));
    const unsigned char* q = ASN1_STRING_get0_data(data);
    // Only tag numbers are looked at, whatever the class.
    win::der::Element sequence;
    if (!win::der::ReadElement(q, q + ASN1_STRING_length(data), win::der::kAsn1GetObjectHeaders, sequence) ||
        sequence.number != V_ASN1_SEQUENCE)
        return true;
    std::vector<win::der::Element> elements;
    if (!Members(sequence.content, sequence.end, elements))
        return true;
    for (const win::der::Element& element : elements) {
        std::vector<win::der::Element> members;
        if (element.number != V_ASN1_SEQUENCE || !Members(element.content, element.end, members) || members.empty())
            continue;
        std::wstring text;
        if (OidBlobToText(std::vector<unsigned char>(members.front().start, members.front().end), text))
            out.push_back(text);
    }
    return true;
}

bool OidBlobToText(const std::vector<unsigned char>& blob, std::wstring& out)
{
    if (blob.size() <= 1 || blob[0] != 0x06)
        return false;
    const unsigned char* p = blob.data();
    win::der::Element oid;
    if (!win::der::ReadElement(p, p + blob.size(), win::der::kAsn1GetObjectHeaders, oid) || oid.Length() == 0)
        return false;
    p = oid.content;
    const unsigned char* const end = oid.end;
    if (end[-1] & 0x80)
        return false;
    std::string text;
    bool first = true;
    std::vector<unsigned char> groups;
    for (; p < end; ++p) {
        groups.push_back(*p & 0x7F);
        if (*p & 0x80)
            continue;
        if (first) {
            // The first sub-identifier holds the first two arcs (X.690).
            std::uint64_t v = 0;
            const bool small = SmallValue(groups, v);
            if (small && v < 40)
                text = "0." + std::to_string(v);
            else if (small && v < 80)
                text = "1." + std::to_string(v - 40);
            else
                text = "2." + BigDecimal(groups, 80);
            first = false;
        } else {
            text += "." + BigDecimal(groups, 0);
        }
        groups.clear();
    }
    out = win::Utf8ToWide(text);
    return true;
}
