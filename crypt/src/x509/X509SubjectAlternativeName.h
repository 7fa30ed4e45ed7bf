// Decoded subjectAltName entries, sorted into lists by kind.
#pragma once

#include <string>
#include <vector>

#include <openssl/asn1.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

namespace JexCrypt2Lib {

struct SanOtherName {
    std::string oid;                   // dotted form
    std::vector<unsigned char> value;  // DER of the value
    bool operator==(const SanOtherName&) const = default;
};

struct SanDirNameValue {
    std::string oid;     // dotted form
    std::string value;   // UTF-8
    int stringType = 0;  // ASN.1 string type of the value
    bool operator==(const SanDirNameValue&) const = default;
};

using SanDirName = std::vector<SanDirNameValue>;

class X509SubjectAlternativeName {
public:
    X509SubjectAlternativeName() = default;
    X509SubjectAlternativeName(const X509SubjectAlternativeName&) = default;
    X509SubjectAlternativeName(X509SubjectAlternativeName&& other) noexcept { Swap(other); }
    X509SubjectAlternativeName& operator=(X509SubjectAlternativeName other) noexcept
    {
        Swap(other);
        return *this;
    }
    virtual ~X509SubjectAlternativeName() = default;

    void Swap(X509SubjectAlternativeName& other) noexcept;

    // Appends the extension's entries; an extension that does not decode
    // changes nothing. Entries that cannot be read are skipped with a log line.
    void Parse(const X509_EXTENSION* ext);

    // UTF-8 text of the string; empty on failure.
    static std::string GetASN1String(const ASN1_STRING* s);
    static SanDirName GetDirName(const X509_NAME* name);

    const std::vector<SanOtherName>& GetOtherNames() const { return m_otherNames; }
    const std::vector<SanDirName>& GetDirectoryNames() const { return m_dirNames; }
    const std::vector<std::string>& GetEmails() const { return m_emails; }
    const std::vector<std::string>& GetDnsNames() const { return m_dnsNames; }
    const std::vector<std::string>& GetUris() const { return m_uris; }
    const std::vector<std::string>& GetIpAddresses() const { return m_ipAddresses; }
    const std::vector<std::string>& GetRegisteredIds() const { return m_registeredIds; }
    bool IsCritical() const { return m_critical; }

private:
    void AddOtherName(const OTHERNAME* other);
    void AddIpAddress(const ASN1_OCTET_STRING* ip);
    void AddRegisteredId(const ASN1_OBJECT* rid);

    std::vector<SanOtherName> m_otherNames;
    std::vector<SanDirName> m_dirNames;
    std::vector<std::string> m_emails;
    std::vector<std::string> m_dnsNames;
    std::vector<std::string> m_uris;
    std::vector<std::string> m_ipAddresses;
    std::vector<std::string> m_registeredIds;
    bool m_critical = false;
};

}  // namespace JexCrypt2Lib
