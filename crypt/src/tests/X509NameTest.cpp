/*
 * Checks X509Name, a wrapper built from an OpenSSL X509_NAME, and the free functions Print and
 * HexToString. Names are assembled with MakeName or by hand, then read back through the
 * per-attribute getters and the ordered list of OID and value pairs. Further tests cover equality
 * in canonical form, copy, move, assignment and Clear. The last tests check the printed text with
 * and without print flags, and how backslash escapes and zero bytes are turned back into
 * characters.
 */
#include "crypt/src/x509/X509Name.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "crypt/src/CryptException.h"
#include "testkit/NulNameCertificate.h"

namespace {

using JexCrypt2Lib::CryptException;
using JexCrypt2Lib::X509Name;
using JexCrypt2Lib::X509NameValue;

using NamePtr = std::unique_ptr<X509_NAME, decltype(&X509_NAME_free)>;

// Appends each field as a UTF-8 entry in its own RDN: length -1 takes the C string length and
// location -1 appends. A failed add is reported with the field name.
NamePtr MakeName(const std::vector<std::pair<const char*, const char*>>& entries)
{
    NamePtr name(X509_NAME_new(), &X509_NAME_free);
    for (const auto& [field, value] : entries) {
        EXPECT_EQ(X509_NAME_add_entry_by_txt(name.get(), field, MBSTRING_UTF8,
                                             reinterpret_cast<const unsigned char*>(value), -1, -1, 0),
                  1)
            << field;
    }
    return name;
}

TEST(X509NameTest, ComponentsAndValuesInOrder)
{
    auto raw = MakeName({{"C", "CZ"},
                         {"ST", "Morava"},
                         {"L", "Brno"},
                         {"O", "Firma s.r.o."},
                         {"OU", "Vývoj"},
                         {"OU", "Provoz"},
                         {"CN", "Jan Novák"},
                         {"GN", "Jan"},
                         {"SN", "Novák"},
                         {"serialNumber", "JEX - 123456"},
                         {"emailAddress", "jan@example.cz"},
                         {"pseudonym", "jn"}});
    const X509Name name(raw.get());
    EXPECT_EQ(name.GetCountry(), L"CZ");
    EXPECT_EQ(name.GetStateOrProvince(), L"Morava");
    EXPECT_EQ(name.GetLocality(), L"Brno");
    EXPECT_EQ(name.GetOrganization(), L"Firma s.r.o.");
    EXPECT_EQ(name.GetOrganizationalUnit(), L"Provoz");  // the later OU wins
    EXPECT_EQ(name.GetCommonName(), L"Jan Novák");
    EXPECT_EQ(name.GetGivenName(), L"Jan");
    EXPECT_EQ(name.GetSurname(), L"Novák");
    // A leading "JEX - " is stripped from the serial number, both in the getter and in the value
    // list.
    EXPECT_EQ(name.GetSerialNumber(), L"123456");
    EXPECT_EQ(name.GetEmail(), L"jan@example.cz");
    EXPECT_EQ(name.GetPseudonym(), L"jn");
    // GetValues keeps every attribute in insertion order with its dotted OID, including both OUs
    // even though the getter returns only the later one.
    const std::vector<X509NameValue> expected = {
        {"2.5.4.6", L"CZ"},
        {"2.5.4.8", L"Morava"},
        {"2.5.4.7", L"Brno"},
        {"2.5.4.10", L"Firma s.r.o."},
        {"2.5.4.11", L"Vývoj"},
        {"2.5.4.11", L"Provoz"},
        {"2.5.4.3", L"Jan Novák"},
        {"2.5.4.42", L"Jan"},
        {"2.5.4.4", L"Novák"},
        {"2.5.4.5", L"123456"},
        {"1.2.840.113549.1.9.1", L"jan@example.cz"},
        {"2.5.4.65", L"jn"},
    };
    EXPECT_EQ(name.GetValues(), expected);
    ASSERT_NE(name.GetX509Name(), nullptr);
    EXPECT_NE(name.GetX509Name(), raw.get());  // a private copy
}

TEST(X509NameTest, SerialNumberOnlyWithPrefix)
{
    auto raw = MakeName({{"serialNumber", "JEX - 1"}, {"serialNumber", "IDCCZ-123"}, {"serialNumber", "JEX-2"}});
    const X509Name name(raw.get());
    // The getter reports only the value that carried the prefix; "JEX-2", without the spaces, does
    // not count.
    EXPECT_EQ(name.GetSerialNumber(), L"1");
    const std::vector<X509NameValue> expected = {{"2.5.4.5", L"1"}, {"2.5.4.5", L"IDCCZ-123"}, {"2.5.4.5", L"JEX-2"}};
    EXPECT_EQ(name.GetValues(), expected);

    auto national = MakeName({{"serialNumber", "IDCCZ-123"}});
    // A name with no prefixed serial number gives an empty string.
    EXPECT_EQ(X509Name(national.get()).GetSerialNumber(), L"");
}

TEST(X509NameTest, NullNameIsRefused)
{
    try {
        X509Name name(nullptr);
        FAIL();
    } catch (const CryptException& e) {
        // A null name is refused with code 102.
        EXPECT_EQ(e.GetCode(), 102);
        EXPECT_EQ(e.GetMessage(), L"pName=NULL");
    }
    EXPECT_THROW(JexCrypt2Lib::Print(nullptr, 0), CryptException);
}

TEST(X509NameTest, EqualityCopyMoveAndClear)
{
    auto a = MakeName({{"C", "CZ"}, {"CN", "A"}});
    auto b = MakeName({{"C", "CZ"}, {"CN", "B"}});
    const X509Name na(a.get());
    const X509Name nb(b.get());
    EXPECT_TRUE(na == X509Name(a.get()));
    EXPECT_FALSE(na == nb);
    EXPECT_FALSE(X509Name() == X509Name());  // empty names are never equal

    X509Name copy(na);
    EXPECT_TRUE(copy == na);
    // The copy holds its own X509_NAME, yet it compares equal and lists the same values.
    EXPECT_NE(copy.GetX509Name(), na.GetX509Name());
    EXPECT_EQ(copy.GetValues(), na.GetValues());

    X509Name moved(std::move(copy));
    EXPECT_TRUE(moved == na);
    // After the move the source holds no name and no values.
    EXPECT_EQ(copy.GetX509Name(), nullptr);
    EXPECT_TRUE(copy.GetValues().empty());

    X509Name assigned;
    assigned = nb;
    EXPECT_EQ(assigned.GetCommonName(), L"B");
    // Clear empties an object that was filled by assignment, so its getters return empty strings.
    assigned.Clear();
    EXPECT_EQ(assigned.GetX509Name(), nullptr);
    EXPECT_EQ(assigned.GetCommonName(), L"");
    EXPECT_TRUE(assigned.GetValues().empty());
}

TEST(X509NameTest, OtherStringTypesAndCanonicalCompare)
{
    // "Novák" as a BMPString, as older Windows CAs write it.
    const unsigned char bmp[] = {0, 'N', 0, 'o', 0, 'v', 0, 0xE1, 0, 'k'};
    NamePtr raw(X509_NAME_new(), &X509_NAME_free);
    ASSERT_EQ(X509_NAME_add_entry_by_txt(raw.get(), "C", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("CZ"), -1,
                                         -1, 0),
              1);
    // Ten bytes, five two-byte code units; the getters still return a wide string equal to the
    // UTF-8 spelling.
    ASSERT_EQ(X509_NAME_add_entry_by_txt(raw.get(), "CN", V_ASN1_BMPSTRING, bmp, sizeof bmp, -1, 0), 1);
    const X509Name name(raw.get());
    EXPECT_EQ(name.GetCommonName(), L"Novák");
    EXPECT_EQ(name.GetValues().back(), (X509NameValue{"2.5.4.3", L"Novák"}));
    // Print with flags 0 writes the attributes in their stored order, separated by commas without
    // spaces.
    EXPECT_EQ(JexCrypt2Lib::Print(raw.get(), 0), L"C=CZ,CN=Novák");

    // Compared in OpenSSL's canonical form: string type and ASCII case do
    // not count, the order of the attributes does.
    auto utf8 = MakeName({{"C", "CZ"}, {"CN", "NOVáK"}});
    EXPECT_TRUE(name == X509Name(utf8.get()));
    auto other = MakeName({{"C", "CZ"}, {"CN", "Novak"}});
    EXPECT_FALSE(name == X509Name(other.get()));
    auto reversed = MakeName({{"CN", "Novák"}, {"C", "CZ"}});
    EXPECT_FALSE(name == X509Name(reversed.get()));
}

TEST(X509NameTest, PrintKeepsOrderAndUndoesEscapes)
{
    // The certificate's issuer and subject texts use 0x1010008: with the
    // quote flag OpenSSL quotes a value holding a comma.
    const unsigned long kCertFlags = 0x1010008;
    struct Case {
        std::vector<std::pair<const char*, const char*>> entries;
        unsigned long flags;
        std::wstring printed;
    };
    // With flags 0 a comma in a value stays bare, and with the certificate flags the value is
    // quoted. An embedded quote gets a backslash in both modes, and repeated OUs print in order.
    const Case cases[] = {
        {{{"C", "CZ"}, {"O", "Firma"}, {"CN", "Novák"}}, 0, L"C=CZ,O=Firma,CN=Novák"},
        {{{"CN", "Novák"}, {"C", "CZ"}}, 0, L"CN=Novák,C=CZ"},
        {{{"C", "CZ"}, {"CN", "Novák, Jan"}}, 0, L"C=CZ,CN=Novák, Jan"},
        {{{"C", "CZ"}, {"CN", "Novák, Jan"}}, kCertFlags, L"C=CZ,CN=\"Novák, Jan\""},
        {{{"CN", "Jan \"Honza\" Novák"}}, 0, L"CN=Jan \\\"Honza\\\" Novák"},
        {{{"CN", "Jan \"Honza\" Novák"}}, kCertFlags, L"CN=Jan \\\"Honza\\\" Novák"},
        {{{"CN", "a+b;c<d>"}}, 0, L"CN=a+b;c<d>"},
        {{{"OU", "A"}, {"OU", "B"}}, 0, L"OU=A,OU=B"},
    };
    for (const auto& c : cases) {
        auto raw = MakeName(c.entries);
        // The flags are streamed so a failure shows which mode printed wrongly.
        EXPECT_EQ(JexCrypt2Lib::Print(raw.get(), c.flags), c.printed) << c.flags;
    }
}

// A zero byte inside a value stays escaped as "\00" and what follows it is
// kept, in the components, the values and the printed name.
TEST(X509NameTest, ZeroByteInAValueIsEscapedAndWhatFollowsKept)
{
    // The helper's certificate has a common name with a zero byte inside it.
    std::unique_ptr<X509, decltype(&X509_free)> cert(JexTestKit::MakeNulNameCertificate(), &X509_free);
    ASSERT_TRUE(cert);
    const X509Name name(X509_get_subject_name(cert.get()));
    EXPECT_EQ(name.GetCommonName(), L"null.python.org\\00example.org");
    EXPECT_EQ(name.GetEmail(), L"python-dev@python.org");
    const std::vector<X509NameValue> expected = {
        {"2.5.4.6", L"US"},
        {"2.5.4.10", L"Python Software Foundation"},
        {"2.5.4.3", L"null.python.org\\00example.org"},
        {"1.2.840.113549.1.9.1", L"python-dev@python.org"},
    };
    EXPECT_EQ(name.GetValues(), expected);
    EXPECT_EQ(JexCrypt2Lib::Print(X509_get_subject_name(cert.get()), 0),
              L"C=US,O=Python Software Foundation,CN=null.python.org\\00example.org,"
              L"emailAddress=python-dev@python.org");
    // HexToString turns the escape "\41" into its character but leaves "\00" as written.
    EXPECT_EQ(JexCrypt2Lib::HexToString("a\\00b\\41"), L"a\\00bA");
}

TEST(X509NameTest, HexToString)
{
    // A null pointer gives an empty string rather than an error.
    EXPECT_EQ(JexCrypt2Lib::HexToString(nullptr), L"");
    // Escaped hex pairs become bytes that are read as UTF-8, so two pairs here give one wide
    // character. An escaped comma or backslash loses its backslash, but an escaped quote keeps it.
    // A lone trailing backslash stays, and a single hex digit or a non-hex pair just drops the
    // backslash.
    const std::pair<const char*, std::wstring> table[] = {
        {"", L""},         {"plain", L"plain"}, {"Nov\\C3\\A1k", L"Novák"},
        {"a\\,b", L"a,b"}, {"a\\\\b", L"a\\b"}, {"\\\"q\\\"", L"\\\"q\\\""},
        {"\\#x", L"#x"},   {"end\\", L"end\\"}, {"\\4", L"4"},
        {"\\4G", L"4G"},
    };
    for (const auto& [in, out] : table)
        EXPECT_EQ(JexCrypt2Lib::HexToString(in), out) << in;
}

}  // namespace
