/*
 * Builds an X509Name from an OpenSSL name by duplicating it and reading every attribute through
 * JEX_X509Name_GetItems into wide texts, filling both the component members and the ordered list
 * of (OID, value) records. Copies duplicate the OpenSSL name, moves swap, and Clear returns the
 * object to the empty state the destructor also leaves. Print and HexToString turn a name into RFC
 * 2253 text and then undo the byte escapes in it.
 */
#include "crypt/src/x509/X509Name.h"

#include <cctype>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "common/src/jex_common.h"
#include "crypt/src/CryptException.h"
#include "crypt/src/CryptUtils.h"
#include "crypt/src/internal/CryptOsslPtr.h"
#include "openssl_ext/src/jex_name.h"

namespace JexCrypt2Lib {

namespace {

constexpr const wchar_t* kSerialPrefixW = L"JEX - ";
// Length of kSerialPrefixW in characters; the two must change together.
constexpr std::size_t kSerialPrefixLength = 6;

// Deleter so the item array from JEX_X509Name_GetItems is released through its own free function
// on every exit from ParseValues, including throws.
struct ItemsFree {
    void operator()(JEX_X509NAME_ITEM** items) const { JEX_X509Name_FreeItems(items); }
};

}  // namespace

X509Name::X509Name() = default;

X509Name::X509Name(const X509_NAME* name)
{
    if (!name)
        ThrowCryptException(102, L"pName=NULL");
    Clear();
    // The object owns a private duplicate, so the caller's name may be freed or changed
    // afterwards.
    m_name = X509_NAME_dup(name);
    if (!m_name)
        ThrowCryptException(104, L"");
    try {
        ParseValues(m_name);
    } catch (...) {
        // The destructor does not run when a constructor throws, so Clear frees the duplicate here
        // and drops any texts already set.
        Clear();
        throw;
    }
}

X509Name::X509Name(const X509Name& other)
    : m_country(other.m_country), m_stateOrProvince(other.m_stateOrProvince), m_locality(other.m_locality),
      m_organization(other.m_organization), m_organizationalUnit(other.m_organizationalUnit),
      m_commonName(other.m_commonName), m_givenName(other.m_givenName), m_surname(other.m_surname),
      m_serialNumber(other.m_serialNumber), m_email(other.m_email), m_pseudonym(other.m_pseudonym),
      m_values(other.m_values)
{
    if (other.m_name) {
        m_name = X509_NAME_dup(other.m_name);
        if (!m_name)
            ThrowCryptException(104, L"");
    }
}

X509Name::X509Name(X509Name&& other) noexcept
{
    Swap(other);
}

X509Name& X509Name::operator=(X509Name other) noexcept
{
    Swap(other);
    return *this;
}

X509Name::~X509Name()
{
    Clear();
}

void X509Name::Swap(X509Name& other) noexcept
{
    std::swap(m_name, other.m_name);
    m_country.swap(other.m_country);
    m_stateOrProvince.swap(other.m_stateOrProvince);
    m_locality.swap(other.m_locality);
    m_organization.swap(other.m_organization);
    m_organizationalUnit.swap(other.m_organizationalUnit);
    m_commonName.swap(other.m_commonName);
    m_givenName.swap(other.m_givenName);
    m_surname.swap(other.m_surname);
    m_serialNumber.swap(other.m_serialNumber);
    m_email.swap(other.m_email);
    m_pseudonym.swap(other.m_pseudonym);
    m_values.swap(other.m_values);
}

void X509Name::Clear()
{
    X509_NAME_free(m_name);
    m_name = nullptr;
    for (std::wstring* text : {&m_country, &m_stateOrProvince, &m_locality, &m_organization, &m_organizationalUnit,
                               &m_commonName, &m_givenName, &m_surname, &m_serialNumber, &m_email, &m_pseudonym})
        text->clear();
    m_values.clear();
}

bool X509Name::operator==(const X509Name& other) const
{
    return m_name && other.m_name && X509_NAME_cmp(m_name, other.m_name) == 0;
}

void X509Name::ParseValues(const X509_NAME* name)
{
    if (!name)
        ThrowCryptException(102, L"pName=NULL");
    // The array ends with a null pointer, which stops the loop below.
    std::unique_ptr<JEX_X509NAME_ITEM*, ItemsFree> items(JEX_X509Name_GetItems(name, "UTF-8", 32));
    if (!items)
        ThrowCryptException(109, L"pNameValues=NULL");

    // In the order of the members; a later item replaces an earlier one.
    const struct {
        const char* oid;
        std::wstring* text;
    } components[] = {
        {"2.5.4.6", &m_country},
        {"2.5.4.8", &m_stateOrProvince},
        {"2.5.4.7", &m_locality},
        {"2.5.4.10", &m_organization},
        {"2.5.4.11", &m_organizationalUnit},
        {"2.5.4.3", &m_commonName},
        {"2.5.4.42", &m_givenName},
        {"2.5.4.4", &m_surname},
        {"2.5.4.5", &m_serialNumber},
        {"1.2.840.113549.1.9.1", &m_email},
        {"2.5.4.65", &m_pseudonym},
    };

    for (JEX_X509NAME_ITEM** p = items.get(); *p; ++p) {
        // An item without an OID is recorded under an empty OID and fills no component.
        const char* oid = (*p)->oid ? (*p)->oid : "";
        X509NameValue record{oid, ToWideString((*p)->value, 0, "UTF-8")};
        for (const auto& component : components) {
            if (std::strcmp(oid, component.oid) != 0)
                continue;
            // A serialNumber sets the member only when it starts with "JEX - ": "JEX - 1234"
            // stores "1234" in both the member and the record, while a plain "1234" leaves the
            // member unchanged and is recorded as it is.
            if (component.text == &m_serialNumber) {
                if (record.value.compare(0, kSerialPrefixLength, kSerialPrefixW) == 0) {
                    record.value.erase(0, kSerialPrefixLength);
                    m_serialNumber = record.value;
                }
            } else {
                *component.text = record.value;
            }
            // Each OID matches at most one row, so the search stops at the first.
            break;
        }
        m_values.push_back(std::move(record));
    }
}

std::wstring Print(const X509_NAME* name, unsigned long flags)
{
    if (!name)
        ThrowCryptException(102, L"pName=NULL");
    auto bio = ossl::MakeBio(BIO_new(BIO_s_mem()));
    if (!bio)
        ThrowCryptException(104, L"");
    // Nonzero flags still get RFC 2253 string escaping added, so the output uses the escapes
    // HexToString undoes.
    const unsigned long used = flags ? (flags | ASN1_STRFLGS_RFC2253)
                                     : (ASN1_STRFLGS_RFC2253 | XN_FLAG_SEP_COMMA_PLUS | XN_FLAG_DUMP_UNKNOWN_FIELDS);
    if (X509_NAME_print_ex(bio.get(), name, 0, used) < 0)
        ThrowCryptException(109, L"X509_NAME_print_ex() failed");
    char* data = nullptr;
    // The memory BIO's data is not null-terminated, so the text is built from the returned length;
    // a null or empty read gives an empty text.
    const long length = BIO_get_mem_data(bio.get(), &data);
    const std::string text(data ? data : "", length > 0 ? static_cast<std::size_t>(length) : 0);
    return HexToString(text.c_str());
}

std::wstring HexToString(const char* text)
{
    if (!text)
        return {};
    std::string out;
    out.reserve(std::strlen(text));
    for (const char* p = text; *p; ++p) {
        if (*p != '\\') {
            out += *p;
            continue;
        }
        const char next = p[1];
        // A backslash at the very end is kept as it is.
        if (next == '\0') {
            out += '\\';
        } else if (next == '0' && p[2] == '0') {
            // A zero byte stays escaped: the text goes on after it.
            out += "\\00";
            p += 2;
        } else if (std::isxdigit(static_cast<unsigned char>(next)) && std::isxdigit(static_cast<unsigned char>(p[2]))) {
            const char pair[3] = {next, p[2], '\0'};
            int count = 0;
            unsigned char* byte = JEX_hex2str(pair, &count);
            if (!byte || count != 1) {
                std::free(byte);
                ThrowCryptException(109, L"JEX_hex2str() failed");
            }
            out += static_cast<char>(byte[0]);
            std::free(byte);
            p += 2;
        } else if (next == '"') {
            out += '\\';  // the quote itself is copied on the next step
        } else {
            // Any other escape drops its backslash, and p moves past the escaped character: "\,"
            // gives "," and "\\" gives a single backslash.
            out += next;
            ++p;
        }
    }
    return ToWideString(out, "UTF-8");
}

}  // namespace JexCrypt2Lib
