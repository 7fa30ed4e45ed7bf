// The OIDs of a sequence extension's items and the dotted text of an OID's
// DER, read through every header form an extension value may carry: what
// OpenSSL's reading of the headers gives, an indefinite header read as a
// header alone (the walk goes on inside its contents).
#include <gtest/gtest.h>

#include <openssl/asn1.h>
#include <openssl/objects.h>
#include <openssl/x509.h>

#include <string>
#include <vector>

#include "app/request/CertStore.h"
#include "app/request/internal/CertText.h"
#include "app/request/internal/RequestOsslPtr.h"
#include "testkit/DerHeaders.h"

namespace {

using Bytes = std::vector<std::uint8_t>;
using JexTestKit::DerElement;
using JexTestKit::DerHeader;
using JexTestKit::DerJoin;

constexpr const char* kExtensionOid = "1.3.6.1.4.1.99999.7";

// The OIDs certtext::ExtensionItemOids reads from a certificate whose one
// extension has `value`.
std::vector<std::wstring> ItemOids(const Bytes& value)
{
    reqossl::X509Ptr cert(X509_new());
    reqossl::Asn1ObjectPtr type(OBJ_txt2obj(kExtensionOid, 1));
    reqossl::Asn1OctetStringPtr data(ASN1_OCTET_STRING_new());
    EXPECT_TRUE(cert && type && data);
    EXPECT_EQ(ASN1_OCTET_STRING_set(data.get(), value.data(), static_cast<int>(value.size())), 1);
    const std::unique_ptr<X509_EXTENSION, reqossl::Free<X509_EXTENSION_free>> extension(
        X509_EXTENSION_create_by_OBJ(nullptr, type.get(), 0, data.get()));
    EXPECT_NE(extension, nullptr);
    EXPECT_EQ(X509_add_ext(cert.get(), extension.get(), -1), 1);
    std::vector<std::wstring> oids;
    EXPECT_TRUE(certtext::ExtensionItemOids(cert.get(), oids, kExtensionOid));
    return oids;
}

TEST(ExtensionItemOids, HeadersInEveryForm)
{
    const Bytes oidA = {0x06, 0x03, 0x2A, 0x03, 0x04};  // 1.2.3.4
    const Bytes oidB = {0x06, 0x02, 0x2A, 0x05};        // 1.2.5
    const Bytes qualifier = {0x02, 0x01, 0x01};
    const Bytes second = DerElement(0x30, oidB, DerHeader::Short);
    const std::vector<std::wstring> both = {L"1.2.3.4", L"1.2.5"};
    const std::vector<std::wstring> secondOnly = {L"1.2.5"};
    struct Case {
        std::string name;
        Bytes value;
        std::vector<std::wstring> oids;
    };
    std::vector<Case> cases;
    for (const DerHeader form : JexTestKit::kDerHeaders) {
        const std::string name = JexTestKit::DerHeaderName(form);
        const bool definite = form != DerHeader::Indefinite && form != DerHeader::PastEnd;
        // The extension's SEQUENCE: indefinite, it has no items.
        cases.push_back(
            {"outer, " + name,
             DerElement(0x30, DerJoin({DerElement(0x30, DerJoin({oidA, qualifier}), DerHeader::Short), second}), form),
             definite ? both : std::vector<std::wstring>{}});
        // The first item: indefinite, its contents are read as items of their
        // own (none a SEQUENCE); past the end, it takes the second's tag and
        // the list is unreadable.
        cases.push_back(
            {"item, " + name,
             DerElement(0x30, DerJoin({DerElement(0x30, DerJoin({oidA, qualifier}), form), second}), DerHeader::Short),
             definite                        ? both
             : form == DerHeader::Indefinite ? secondOnly
                                             : std::vector<std::wstring>{}});
        // The first item's OID: only a definite one-byte tag 06 is an OID.
        cases.push_back(
            {"OID, " + name,
             DerElement(0x30,
                        DerJoin({DerElement(0x30, DerJoin({DerElement(0x06, {0x2A, 0x03, 0x04}, form), qualifier}),
                                            DerHeader::Short),
                                 second}),
                        DerHeader::Short),
             definite && form != DerHeader::HighTag ? both : secondOnly});
    }
    // An indefinite item's inner SEQUENCE is read as an item itself.
    cases.push_back({"flattened",
                     DerElement(0x30, DerElement(0x30, DerElement(0x30, oidA, DerHeader::Short), DerHeader::Indefinite),
                                DerHeader::Short),
                     {L"1.2.3.4"}});
    // Only the tag number is looked at: [16] is taken as an item.
    cases.push_back({"item as [16]",
                     DerElement(0x30, DerJoin({DerElement(0xB0, oidA, DerHeader::Short), second}), DerHeader::Short),
                     both});
    cases.push_back({"a SET", DerElement(0x31, second, DerHeader::Short), {}});
    cases.push_back({"empty value", {}, {}});
    cases.push_back({"a header alone", {0x30}, {}});
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(ItemOids(c.value), c.oids);
    }
}

TEST(OidBlobToText, HeadersInEveryForm)
{
    for (const DerHeader form : JexTestKit::kDerHeaders) {
        SCOPED_TRACE(JexTestKit::DerHeaderName(form));
        const bool definite = form != DerHeader::Indefinite && form != DerHeader::PastEnd && form != DerHeader::HighTag;
        std::wstring text = L"kept";
        EXPECT_EQ(OidBlobToText(DerElement(0x06, {0x2A, 0x03, 0x04}, form), text), definite);
        EXPECT_EQ(text, definite ? L"1.2.3.4" : L"kept");
    }
    // Bytes after the element are not read.
    std::wstring text;
    EXPECT_TRUE(OidBlobToText({0x06, 0x01, 0x2A, 0xFF, 0xFF}, text));
    EXPECT_EQ(text, L"1.2");
}

}  // namespace
