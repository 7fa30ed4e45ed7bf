// Texts of names and string values as the certificate list shows them.
#include <gtest/gtest.h>

#include <openssl/asn1.h>
#include <openssl/objects.h>
#include <openssl/x509.h>

#include <memory>
#include <string>
#include <vector>

#include "app/request/internal/CertText.h"
#include "platform/win_codepage.h"

namespace {

struct StringFree {
    void operator()(ASN1_STRING* s) const { ASN1_STRING_free(s); }
};
using StringPtr = std::unique_ptr<ASN1_STRING, StringFree>;

struct NameFree {
    void operator()(X509_NAME* n) const { X509_NAME_free(n); }
};
using NamePtr = std::unique_ptr<X509_NAME, NameFree>;

// What a string value reads as through OpenSSL's own UTF-8 conversion
// (octet strings: their bytes in the ANSI code page); false where that fails.
bool ThroughUtf8(const ASN1_STRING* value, std::wstring& text)
{
    if (ASN1_STRING_type(value) == V_ASN1_OCTET_STRING) {
        text = certtext::AnsiBytesText(ASN1_STRING_get0_data(value), ASN1_STRING_length(value));
        return true;
    }
    unsigned char* utf8 = nullptr;
    const int length = ASN1_STRING_to_UTF8(&utf8, value);
    if (length < 0)
        return false;
    text = win::Utf8ToWide(std::string(reinterpret_cast<const char*>(utf8), static_cast<std::size_t>(length)));
    OPENSSL_free(utf8);
    return true;
}

TEST(CertText, StringValuesReadAsOpenSslConvertsThem)
{
    const int types[] = {V_ASN1_UTF8STRING,     V_ASN1_NUMERICSTRING,   V_ASN1_PRINTABLESTRING, V_ASN1_T61STRING,
                         V_ASN1_VIDEOTEXSTRING, V_ASN1_IA5STRING,       V_ASN1_GRAPHICSTRING,   V_ASN1_VISIBLESTRING,
                         V_ASN1_GENERALSTRING,  V_ASN1_UNIVERSALSTRING, V_ASN1_BMPSTRING,       V_ASN1_OCTET_STRING};
    const std::string contents[] = {
        "",
        "Jan Novak",
        std::string("a\0b", 3),              // an embedded NUL
        "\x7F~",                             // the top of ASCII
        "Nov\xC3\xA1k",                      // UTF-8 of a letter above ASCII
        "Nov\xE1k",                          // the same letter as one Latin byte
        "\xC3",                              // a cut UTF-8 sequence
        std::string("\x00\x41\x00\x42", 4),  // two BMP characters
        std::string("\x00\x00\x00\x41", 4),  // one universal character
    };
    for (int type : types) {
        for (const std::string& content : contents) {
            StringPtr value(ASN1_STRING_type_new(type));
            ASSERT_TRUE(ASN1_STRING_set(value.get(), content.data(), static_cast<int>(content.size())));
            std::wstring expected;
            std::wstring text = L"unchanged";
            const bool converts = ThroughUtf8(value.get(), expected);
            EXPECT_EQ(certtext::StringValueText(value.get(), text), converts) << type << " " << content;
            if (converts)
                EXPECT_EQ(text, expected) << type << " " << content;
            else
                EXPECT_EQ(text, L"unchanged") << type << " " << content;
        }
    }
}

void Add(X509_NAME* name, const char* field, int type, const std::string& value, int set)
{
    ASSERT_TRUE(X509_NAME_add_entry_by_txt(name, field, type, reinterpret_cast<const unsigned char*>(value.data()),
                                           static_cast<int>(value.size()), -1, set));
}

TEST(CertText, X500NamesQuoteWhatNeedsIt)
{
    struct Case {
        std::string value;
        std::wstring text;
    };
    const Case cases[] = {
        {"Plain", L"CN=Plain"},
        {" lead", L"CN=\" lead\""},
        {"trail ", L"CN=\"trail \""},
        {"a,b", L"CN=\"a,b\""},
        {"say \"hi\"", L"CN=\"say \"\"hi\"\"\""},
        {"x+y", L"CN=\"x+y\""},
        {"k=v", L"CN=\"k=v\""},
        {"<tag>", L"CN=\"<tag>\""},
        {"#1", L"CN=\"#1\""},
        {"a;b", L"CN=\"a;b\""},
        {"line\nend", L"CN=\"line\nend\""},
        {"Nov\xC3\xA1k", L"CN=Nov\u00E1k"},
    };
    for (const Case& c : cases) {
        NamePtr name(X509_NAME_new());
        Add(name.get(), "CN", MBSTRING_UTF8, c.value, 0);
        EXPECT_EQ(certtext::X500NameText(name.get()), c.text) << c.value;
    }
    // An empty value (an attribute without a length limit) is quoted too.
    NamePtr empty(X509_NAME_new());
    Add(empty.get(), "1.3.6.1.4.1.99999.2", MBSTRING_UTF8, "", 0);
    EXPECT_EQ(certtext::X500NameText(empty.get()), L"OID.1.3.6.1.4.1.99999.2=\"\"");

    // Keys for the known attributes, "OID." for others; one RDN of two
    // attributes joined by " + ".
    NamePtr name(X509_NAME_new());
    Add(name.get(), "C", MBSTRING_ASC, "CZ", 0);
    Add(name.get(), "emailAddress", MBSTRING_ASC, "a@b.cz", 0);
    Add(name.get(), "1.3.6.1.4.1.99999.1", MBSTRING_UTF8, "Private", 0);
    Add(name.get(), "OU", MBSTRING_UTF8, "One", 0);
    Add(name.get(), "serialNumber", MBSTRING_ASC, "PNOCZ-1", -1);  // joins the OU's RDN
    Add(name.get(), "DC", MBSTRING_ASC, "example", 0);
    EXPECT_EQ(certtext::X500NameText(name.get()),
              L"C=CZ, E=a@b.cz, OID.1.3.6.1.4.1.99999.1=Private, OU=One + SERIALNUMBER=PNOCZ-1, DC=example");

    std::vector<TRDNAttr> attributes;
    ASSERT_TRUE(certtext::DecodeNameAttributes(name.get(), attributes));
    ASSERT_EQ(attributes.size(), 6u);
    EXPECT_EQ(attributes[2], TRDNAttr(L"1.3.6.1.4.1.99999.1", L"Private", 13));
    EXPECT_EQ(attributes[4], TRDNAttr(L"2.5.4.5", L"PNOCZ-1", 4));
}

}  // namespace
