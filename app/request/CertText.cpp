#include "app/request/internal/CertText.h"

#include <openssl/err.h>
#include <openssl/objects.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <string>
#include <string_view>

#include "app/request/internal/RequestOsslPtr.h"
#include "platform/win_codepage.h"
#include "platform/win_crypt32_x509.h"

namespace certtext {

namespace {

constexpr std::size_t kMaxValueChars = 1023;

struct KeyedAttribute {
    int nid;
    const wchar_t* key;
};

// The keys CertNameToStr writes for the attributes it knows; any other is
// written as "OID." + its dotted text.
const KeyedAttribute kKeyedAttributes[] = {
    {NID_commonName, L"CN"},
    {NID_localityName, L"L"},
    {NID_organizationName, L"O"},
    {NID_organizationalUnitName, L"OU"},
    {NID_pkcs9_emailAddress, L"E"},
    {NID_countryName, L"C"},
    {NID_stateOrProvinceName, L"S"},
    {NID_streetAddress, L"STREET"},
    {NID_title, L"T"},
    {NID_givenName, L"G"},
    {NID_initials, L"I"},
    {NID_surname, L"SN"},
    {NID_serialNumber, L"SERIALNUMBER"},
    {NID_postalCode, L"PostalCode"},
    {NID_domainComponent, L"DC"},
};

// The attribute's CertNameToStr key; null where it has none.
const wchar_t* KeyOf(const ASN1_OBJECT* object)
{
    const int nid = object ? OBJ_obj2nid(object) : NID_undef;
    if (nid == NID_undef)
        return nullptr;
    for (const KeyedAttribute& k : kKeyedAttributes) {
        if (k.nid == nid)
            return k.key;
    }
    return nullptr;
}

// Appends the key CertNameToStr writes for the attribute of dotted text `oid`.
void AppendX500Key(const wchar_t* key, const std::wstring& oid, std::wstring& out)
{
    if (key) {
        out += key;
        return;
    }
    out += L"OID.";
    out += oid;
}

bool NeedsQuotes(const std::wstring& value)
{
    if (value.empty() || value.front() == L' ' || value.back() == L' ')
        return true;
    for (wchar_t c : value) {
        switch (c) {
        case L',':
        case L'+':
        case L'=':
        case L'"':
        case L'\r':
        case L'\n':
        case L'<':
        case L'>':
        case L'#':
        case L';':
            return true;
        default:
            break;
        }
    }
    return false;
}

// Appends the value, quoted when empty, with a blank at either end, or
// holding a character that has a meaning in the string; inner quotes doubled.
void AppendQuotedValue(const std::wstring& value, std::wstring& out)
{
    if (!NeedsQuotes(value)) {
        out += value;
        return;
    }
    out += L'"';
    for (wchar_t c : value) {
        if (c == L'"')
            out += L'"';
        out += c;
    }
    out += L'"';
}

// A value of a one-byte string type (or UTF-8) in ASCII only: its text is
// its bytes, so the UTF-8 round trip through OpenSSL is left out. False for
// anything else.
bool AsciiValueText(const ASN1_STRING* value, std::wstring& text)
{
    switch (ASN1_STRING_type(value)) {
    case V_ASN1_UTF8STRING:
    case V_ASN1_NUMERICSTRING:
    case V_ASN1_PRINTABLESTRING:
    case V_ASN1_T61STRING:
    case V_ASN1_IA5STRING:
    case V_ASN1_VISIBLESTRING:
        break;
    default:
        return false;
    }
    const unsigned char* bytes = ASN1_STRING_get0_data(value);
    const int length = ASN1_STRING_length(value);
    if (length > 0 && (!bytes || !std::all_of(bytes, bytes + length, [](unsigned char c) { return c < 0x80; })))
        return false;
    text.assign(bytes, bytes + (length > 0 ? length : 0));
    return true;
}

bool EntryText(const X509_NAME_ENTRY* entry, std::wstring& text)
{
    const ASN1_STRING* data = X509_NAME_ENTRY_get_data(entry);
    if (!data || !IsStringType(ASN1_STRING_type(data)))
        return false;
    return StringValueText(data, text);
}

// The value of the first attribute with `nid`; false when none converts.
bool FirstByNid(const X509_NAME* name, int nid, std::wstring& text)
{
    const int index = X509_NAME_get_index_by_NID(name, nid, -1);
    return index >= 0 && EntryText(X509_NAME_get_entry(name, index), text);
}

// The name's X.500 text (CERT_X500_NAME_STR) appended to `x500` and its
// attributes to `attributes`, each where given, in one walk over the name;
// true when an attribute was added.
bool WalkName(const X509_NAME* name, std::wstring* x500, std::vector<TRDNAttr>* attributes)
{
    bool added = false;
    int lastSet = -1;
    std::wstring value;
    const int count = X509_NAME_entry_count(name);
    if (attributes)
        attributes->reserve(attributes->size() + static_cast<std::size_t>(count > 0 ? count : 0));
    // Room for a usual name at once instead of growing it step by step.
    if (x500)
        x500->reserve(x500->size() + 24 * static_cast<std::size_t>(count > 0 ? count : 0));
    for (int i = 0; i < count; ++i) {
        const X509_NAME_ENTRY* entry = X509_NAME_get_entry(name, i);
        const bool converts = EntryText(entry, value);
        if (!converts)
            value.clear();
        const ASN1_OBJECT* object = X509_NAME_ENTRY_get_object(entry);
        const wchar_t* key = KeyOf(object);
        // The dotted text only where a text needs it.
        std::wstring oid;
        if ((x500 && !key) || (attributes && converts))
            oid = ObjectText(object);
        if (x500) {
            const int set = X509_NAME_ENTRY_set(entry);
            if (i > 0)
                *x500 += set == lastSet ? L" + " : L", ";
            lastSet = set;
            AppendX500Key(key, oid, *x500);
            *x500 += L'=';
            AppendQuotedValue(value, *x500);
        }
        if (attributes && converts) {
            if (value.size() > kMaxValueChars)
                value.resize(kMaxValueChars);
            attributes->emplace_back(std::move(oid), value,
                                     Asn1TypeToRdnType(ASN1_STRING_type(X509_NAME_ENTRY_get_data(entry))));
            added = true;
        }
    }
    return added;
}

}  // namespace

std::wstring ObjectText(const ASN1_OBJECT* object)
{
    // A dotted text is ASCII. A registered OID's kept text is widened
    // straight from where it is kept.
    const std::string_view kept = win::RegisteredObjectIdText(object);
    if (!kept.empty())
        return std::wstring(kept.begin(), kept.end());
    const std::string text = win::ObjectIdText(object);
    return std::wstring(text.begin(), text.end());
}

bool IsStringType(int asn1Type)
{
    return Asn1TypeToRdnType(asn1Type) != 0;
}

int Asn1TypeToRdnType(int asn1Type)
{
    switch (asn1Type) {
    case V_ASN1_OCTET_STRING:
        return 2;
    case V_ASN1_NUMERICSTRING:
        return 3;
    case V_ASN1_PRINTABLESTRING:
        return 4;
    case V_ASN1_T61STRING:
        return 5;
    case V_ASN1_VIDEOTEXSTRING:
        return 6;
    case V_ASN1_IA5STRING:
        return 7;
    case V_ASN1_GRAPHICSTRING:
        return 8;
    case V_ASN1_VISIBLESTRING:
        return 9;
    case V_ASN1_GENERALSTRING:
        return 10;
    case V_ASN1_UNIVERSALSTRING:
        return 11;
    case V_ASN1_BMPSTRING:
        return 12;
    case V_ASN1_UTF8STRING:
        return 13;
    default:
        return 0;
    }
}

bool StringValueText(const ASN1_STRING* value, std::wstring& text)
{
    if (!value)
        return false;
    if (ASN1_STRING_type(value) == V_ASN1_OCTET_STRING) {
        text = AnsiBytesText(ASN1_STRING_get0_data(value), ASN1_STRING_length(value));
        return true;
    }
    if (AsciiValueText(value, text))
        return true;
    unsigned char* utf8 = nullptr;
    const int length = ASN1_STRING_to_UTF8(&utf8, value);
    if (length < 0)
        return false;
    text = win::Utf8ToWide(std::string_view(reinterpret_cast<const char*>(utf8), static_cast<std::size_t>(length)));
    OPENSSL_free(utf8);
    return true;
}

std::wstring AnsiBytesText(const unsigned char* bytes, int length)
{
    if (!bytes || length <= 0)
        return {};
    return win::ToWide(std::string_view(reinterpret_cast<const char*>(bytes), static_cast<std::size_t>(length)));
}

std::wstring SimpleDisplayName(X509* cert, bool issuer)
{
    const X509_NAME* name = issuer ? X509_get_issuer_name(cert) : X509_get_subject_name(cert);
    std::wstring text;
    for (int nid : {NID_commonName, NID_organizationalUnitName, NID_organizationName, NID_pkcs9_emailAddress}) {
        if (FirstByNid(name, nid, text))
            return text;
    }
    if (!issuer) {
        reqossl::GeneralNamesPtr names(
            static_cast<GENERAL_NAMES*>(X509_get_ext_d2i(cert, NID_subject_alt_name, nullptr, nullptr)));
        for (int i = 0; names && i < sk_GENERAL_NAME_num(names.get()); ++i) {
            const GENERAL_NAME* g = sk_GENERAL_NAME_value(names.get(), i);
            if (g->type == GEN_EMAIL)
                return AnsiBytesText(ASN1_STRING_get0_data(g->d.rfc822Name), ASN1_STRING_length(g->d.rfc822Name));
        }
    }
    if (X509_NAME_entry_count(name) > 0 && EntryText(X509_NAME_get_entry(name, 0), text))
        return text;
    return {};
}

std::wstring X500NameText(const X509_NAME* name)
{
    std::wstring out;
    WalkName(name, &out, nullptr);
    return out;
}

std::vector<unsigned char> NameDer(const X509_NAME* name)
{
    // A decoded name keeps its encoding: it is written straight into the
    // vector instead of into a buffer of OpenSSL's and copied.
    const int length = i2d_X509_NAME(name, nullptr);
    if (length <= 0)
        return {};
    std::vector<unsigned char> out(static_cast<std::size_t>(length));
    unsigned char* p = out.data();
    if (i2d_X509_NAME(name, &p) != length)
        return {};
    return out;
}

bool DecodeNameAttributes(const X509_NAME* name, std::vector<TRDNAttr>& out)
{
    return WalkName(name, nullptr, &out);
}

void DescribeName(const X509_NAME* name, std::wstring& x500, std::vector<TRDNAttr>& attributes)
{
    x500.clear();
    WalkName(name, &x500, &attributes);
}

namespace {

// One decode of each extension the cache reads; false where the cache's
// answer is left to OpenSSL.
bool DecodeKeyExtensions(const X509* cert, KeyExtensions& out)
{
    // The cache reads these by number and marks the certificate invalid when
    // one is there twice (X509_get_ext_d2i finds none then).
    enum { kBasic, kKeyUsage, kEku, kSki, kAki, kSan, kCrlDp, kCount };
    bool seen[kCount] = {};
    const int count = X509_get_ext_count(cert);
    for (int i = 0; i < count; ++i) {
        X509_EXTENSION* ext = X509_get_ext(cert, i);
        int slot = -1;
        switch (OBJ_obj2nid(X509_EXTENSION_get_object(ext))) {
        case NID_basic_constraints:
            slot = kBasic;
            break;
        case NID_key_usage:
            slot = kKeyUsage;
            break;
        case NID_ext_key_usage:
            slot = kEku;
            break;
        case NID_subject_key_identifier:
            slot = kSki;
            break;
        case NID_authority_key_identifier:
            slot = kAki;
            break;
        case NID_subject_alt_name:
            slot = kSan;
            break;
        case NID_crl_distribution_points:
            slot = kCrlDp;
            break;
        case NID_proxyCertInfo:
        case NID_netscape_cert_type:
        case NID_name_constraints:
        case NID_sbgp_ipAddrBlock:
        case NID_sbgp_autonomousSysNum:
            return false;
        default:
            continue;
        }
        if (seen[slot])
            return false;
        seen[slot] = true;
        void* decoded = X509V3_EXT_d2i(ext);
        if (!decoded)
            return false;
        switch (slot) {
        case kBasic: {
            BASIC_CONSTRAINTS* basic = static_cast<BASIC_CONSTRAINTS*>(decoded);
            const bool plain = basic->pathlen == nullptr;
            BASIC_CONSTRAINTS_free(basic);
            if (!plain)
                return false;
            break;
        }
        case kKeyUsage: {
            ASN1_BIT_STRING* usage = static_cast<ASN1_BIT_STRING*>(decoded);
            const int length = ASN1_STRING_length(usage);
            const unsigned char* bytes = ASN1_STRING_get0_data(usage);
            out.keyUsage = length > 0 ? bytes[0] | (length > 1 ? bytes[1] << 8 : 0) : 0;
            out.hasKeyUsage = true;
            ASN1_BIT_STRING_free(usage);
            if (out.keyUsage == 0)
                return false;
            break;
        }
        case kEku:
            out.enhancedKeyUsage.reset(static_cast<EXTENDED_KEY_USAGE*>(decoded));
            break;
        case kSki:
            out.subjectKeyId.reset(static_cast<ASN1_OCTET_STRING*>(decoded));
            break;
        case kAki:
            out.authorityKeyId.reset(static_cast<AUTHORITY_KEYID*>(decoded));
            break;
        case kSan:
            out.subjectAltNames.reset(static_cast<GENERAL_NAMES*>(decoded));
            break;
        case kCrlDp: {
            CRL_DIST_POINTS* points = static_cast<CRL_DIST_POINTS*>(decoded);
            bool plain = true;
            for (int j = 0; plain && j < sk_DIST_POINT_num(points); ++j) {
                const DIST_POINT* point = sk_DIST_POINT_value(points, j);
                plain = point->distpoint ? point->distpoint->type == 0 : sk_GENERAL_NAME_num(point->CRLissuer) > 0;
            }
            CRL_DIST_POINTS_free(points);
            if (!plain)
                return false;
            break;
        }
        default:
            break;
        }
    }
    return true;
}

}  // namespace

bool ReadKeyExtensions(const X509* cert, KeyExtensions& out)
{
    ERR_set_mark();
    const bool read = DecodeKeyExtensions(cert, out);
    ERR_pop_to_mark();
    if (!read)
        out = KeyExtensions();
    return read;
}

}  // namespace certtext
