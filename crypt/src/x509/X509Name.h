// One X.500 distinguished name: a private copy of the OpenSSL name, the
// components the system shows or compares as wide texts, and every attribute
// of the name as (dotted OID, value) in the name's order.
#pragma once

#include <string>
#include <vector>

#include <openssl/x509.h>

namespace JexCrypt2Lib {

struct X509NameValue {
    std::string oid;     // dotted form
    std::wstring value;  // a "JEX - " serialNumber without its prefix
    bool operator==(const X509NameValue& other) const = default;
};

class X509Name {
public:
    X509Name();
    // Throws CryptException 102 "pName=NULL" for null, 109 when the items
    // cannot be read.
    explicit X509Name(const X509_NAME* name);
    X509Name(const X509Name& other);
    X509Name(X509Name&& other) noexcept;
    X509Name& operator=(X509Name other) noexcept;
    virtual ~X509Name();

    void Swap(X509Name& other) noexcept;
    void Clear();

    // Both hold a name and X509_NAME_cmp says equal; empty names never equal.
    bool operator==(const X509Name& other) const;
    bool operator!=(const X509Name& other) const { return !(*this == other); }

    const std::wstring& GetCountry() const { return m_country; }
    const std::wstring& GetStateOrProvince() const { return m_stateOrProvince; }
    const std::wstring& GetLocality() const { return m_locality; }
    const std::wstring& GetOrganization() const { return m_organization; }
    const std::wstring& GetOrganizationalUnit() const { return m_organizationalUnit; }
    const std::wstring& GetCommonName() const { return m_commonName; }
    const std::wstring& GetGivenName() const { return m_givenName; }
    const std::wstring& GetSurname() const { return m_surname; }
    // The value after "JEX - "; empty when no serialNumber has that prefix.
    const std::wstring& GetSerialNumber() const { return m_serialNumber; }
    const std::wstring& GetEmail() const { return m_email; }
    const std::wstring& GetPseudonym() const { return m_pseudonym; }
    const std::vector<X509NameValue>& GetValues() const { return m_values; }
    // Borrowed; null for an empty name.
    X509_NAME* GetX509Name() const { return m_name; }

private:
    void ParseValues(const X509_NAME* name);

    X509_NAME* m_name = nullptr;
    std::wstring m_country;
    std::wstring m_stateOrProvince;
    std::wstring m_locality;
    std::wstring m_organization;
    std::wstring m_organizationalUnit;
    std::wstring m_commonName;
    std::wstring m_givenName;
    std::wstring m_surname;
    std::wstring m_serialNumber;
    std::wstring m_email;
    std::wstring m_pseudonym;
    std::vector<X509NameValue> m_values;
};

// The name in RFC 2253 form with the escapes of non-ASCII bytes undone. flags 0
// prints RFC 2253 escaping, comma separators and the name's own order
// (0x1010317); other flags get ASN1_STRFLGS_RFC2253 added. Throws 102 for a
// null name, 104 and 109 on failures.
std::wstring Print(const X509_NAME* name, unsigned long flags);

// Undoes RFC 2253 escapes: "\XX" becomes that byte, "\c" becomes c, an
// escaped double quote keeps its backslash; the bytes are read as UTF-8. A
// zero byte "\00" stays escaped.
// Null gives an empty text.
std::wstring HexToString(const char* text);

}  // namespace JexCrypt2Lib
