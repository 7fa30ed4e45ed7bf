#include "app/request/internal/CertText.h"

#include <openssl/objects.h>
#include <openssl/x509v3.h>

#include <algorithm>

#include "app/request/internal/RequestOsslPtr.h"
#include "platform/win_codepage.h"
#include "platform/win_crypt32_x509.h"

namespace certtext {

namespace {

constexpr std::size_t kMaxValueChars = 1023;

struct KeyName {
    const char* oid;
    const wchar_t* key;
};

// The keys CertNameToStr writes for the attributes the program meets.
const KeyName kX500Keys[] = {
    {"2.5.4.3", L"CN"},
    {"2.5.4.7", L"L"},
    {"2.5.4.10", L"O"},
    {"2.5.4.11", L"OU"},
    {"1.2.840.113549.1.9.1", L"E"},
    {"2.5.4.6", L"C"},
    {"2.5.4.8", L"S"},
    {"2.5.4.9", L"STREET"},
    {"2.5.4.12", L"T"},
    {"2.5.4.42", L"G"},
    {"2.5.4.43", L"I"},
    {"2.5.4.4", L"SN"},
    {"2.5.4.5", L"SERIALNUMBER"},
    {"2.5.4.17", L"PostalCode"},
    {"0.9.2342.19200300.100.1.25", L"DC"},
};

// Appends the key CertNameToStr writes for the attribute.
void AppendX500Key(const ASN1_OBJECT* object, std::wstring& out)
{
    const std::string dotted = win::ObjectIdText(object);
    for (const KeyName& k : kX500Keys) {
        if (dotted == k.oid) {
            out += k.key;
            return;
        }
    }
    out += L"OID.";
    out += win::Utf8ToWide(dotted);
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

}  // namespace

std::wstring ObjectText(const ASN1_OBJECT* object)
{
    return win::Utf8ToWide(win::ObjectIdText(object));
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
    int lastSet = -1;
    std::wstring value;
    const int count = X509_NAME_entry_count(name);
    for (int i = 0; i < count; ++i) {
        const X509_NAME_ENTRY* entry = X509_NAME_get_entry(name, i);
        if (!EntryText(entry, value))
            value.clear();
        const int set = X509_NAME_ENTRY_set(entry);
        if (i > 0)
            out += set == lastSet ? L" + " : L", ";
        lastSet = set;
        AppendX500Key(X509_NAME_ENTRY_get_object(entry), out);
        out += L'=';
        AppendQuotedValue(value, out);
    }
    return out;
}

std::vector<unsigned char> NameDer(const X509_NAME* name)
{
    unsigned char* der = nullptr;
    const int length = i2d_X509_NAME(name, &der);
    if (length <= 0)
        return {};
    std::vector<unsigned char> out(der, der + length);
    OPENSSL_free(der);
    return out;
}

bool DecodeNameAttributes(const X509_NAME* name, std::vector<TRDNAttr>& out)
{
    bool added = false;
    const int count = X509_NAME_entry_count(name);
    out.reserve(out.size() + static_cast<std::size_t>(count > 0 ? count : 0));
    for (int i = 0; i < count; ++i) {
        const X509_NAME_ENTRY* entry = X509_NAME_get_entry(name, i);
        std::wstring value;
        if (!EntryText(entry, value))
            continue;
        if (value.size() > kMaxValueChars)
            value.resize(kMaxValueChars);
        out.emplace_back(ObjectText(X509_NAME_ENTRY_get_object(entry)), value,
                         Asn1TypeToRdnType(ASN1_STRING_type(X509_NAME_ENTRY_get_data(entry))));
        added = true;
    }
    return added;
}

}  // namespace certtext
