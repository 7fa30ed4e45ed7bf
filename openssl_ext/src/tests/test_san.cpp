// Subject alternative names: adding entries (DER by hand), reading every
// GeneralName kind, the printer's texts, comparison with error entries, and
// the crlDistributionPoints, certificatePolicies and extendedKeyUsage helpers.
#include <algorithm>
#include <cstring>
#include <set>
#include <sstream>

#include <openssl/objects.h>
#include <openssl/x509v3.h>

#include "openssl_ext/src/jex_obj.h"
#include "openssl_ext/src/jex_san.h"
#include "openssl_ext/src/tests/der_hex_trace.h"
#include "testkit/NulNameCertificate.h"

using namespace derhex;

namespace {

// Builds subjectAltName, crlDistributionPoints, certificatePolicies and extendedKeyUsage
// extensions, either from OpenSSL objects encoded to DER or from raw bytes. It checks what the
// JEX_ functions return, the DER hex they produce, the lines their printer writes and, through the
// fixture's TraceHas, the trace messages they leave. The builder helpers return GENERAL_NAME
// objects the caller owns until San or a make lambda pushes them into a GENERAL_NAMES list;
// freeing that list then releases them. ExtOf wraps any i2d encoder, and RawExt wraps bytes that
// need not decode. Take and PrintLines turn library results into string vectors for EXPECT_EQ.
constexpr const char* kJexUserId = "1.3.6.1.4.1.51871.4.6";
constexpr const char* kMpsvIk = "1.3.6.1.4.1.11801.2.1";
constexpr const char* kMpsvIds = "1.3.6.1.4.1.11801.2.3";

// Returns a new IA5 GeneralName of the given kind (email, DNS or URI here); set0 hands the string
// to the GeneralName, so freeing the name frees the text, and length -1 makes ASN1_STRING_set use
// strlen(text).
GENERAL_NAME* Ia5Name(int kind, const char* text)
{
    ASN1_IA5STRING* s = ASN1_IA5STRING_new();
    ASN1_STRING_set(s, text, -1);
    GENERAL_NAME* gen = GENERAL_NAME_new();
    GENERAL_NAME_set0_value(gen, kind, s);
    return gen;
}

GENERAL_NAME* IpName(const char* text)
{
    // Parses dotted IPv4 or colon IPv6 text into raw address octets, 4 or 16 bytes;
    // a2i_GENERAL_NAME returns null if the text is not an address.
    return a2i_GENERAL_NAME(nullptr, nullptr, nullptr, GEN_IPADD, text, 0);
}

// Builds an otherName whose value has the given ASN.1 type: INTEGER parses value with std::stol
// (e.g. "42"), NULL ignores value, and any other type becomes a string of that type holding
// value's bytes.
GENERAL_NAME* OtherName(const char* oid, int type, const std::string& value)
{
    ASN1_TYPE* any = ASN1_TYPE_new();
    if (type == V_ASN1_INTEGER) {
        ASN1_INTEGER* i = ASN1_INTEGER_new();
        ASN1_INTEGER_set(i, std::stol(value));
        ASN1_TYPE_set(any, V_ASN1_INTEGER, i);
    } else if (type == V_ASN1_NULL) {
        ASN1_TYPE_set(any, V_ASN1_NULL, nullptr);
    } else {
        ASN1_STRING* s = ASN1_STRING_type_new(type);
        // The size is passed explicitly, so an embedded zero byte such as in "AB\0CD" is kept in
        // the string.
        ASN1_STRING_set(s, value.data(), static_cast<int>(value.size()));
        ASN1_TYPE_set(any, type, s);
    }
    GENERAL_NAME* gen = GENERAL_NAME_new();
    // OBJ_txt2obj with 1 accepts only dotted numbers; the GeneralName takes both the OID and the
    // value.
    GENERAL_NAME_set0_othername(gen, OBJ_txt2obj(oid, 1), any);
    return gen;
}

// Builds a directoryName of country CZ plus the given common name as UTF-8; GetDirectoryName
// results are compared against one of these with X509_NAME_cmp.
GENERAL_NAME* DirName(const char* cn)
{
    X509_NAME* name = X509_NAME_new();
    X509_NAME_add_entry_by_txt(name, "C", MBSTRING_UTF8, reinterpret_cast<const unsigned char*>("CZ"), -1, -1, 0);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8, reinterpret_cast<const unsigned char*>(cn), -1, -1, 0);
    GENERAL_NAME* gen = GENERAL_NAME_new();
    GENERAL_NAME_set0_value(gen, GEN_DIRNAME, name);
    return gen;
}

GENERAL_NAME* RidName(const char* oid)
{
    GENERAL_NAME* gen = GENERAL_NAME_new();
    GENERAL_NAME_set0_value(gen, GEN_RID, OBJ_txt2obj(oid, 1));
    return gen;
}

// New extension of nid over the DER of value.
template <class T>
X509_EXTENSION* ExtOf(int nid, int (*i2d)(const T*, unsigned char**), const T* value)
{
    unsigned char* der = nullptr;
    // With a null buffer pointer i2d allocates the DER and returns its length; the buffer is
    // released with OPENSSL_free once the octet string holds a copy.
    int len = i2d(value, &der);
    ASN1_OCTET_STRING* os = ASN1_OCTET_STRING_new();
    ASN1_OCTET_STRING_set(os, der, len);
    // The extension is created non-critical and copies os, which is why os is freed right after.
    X509_EXTENSION* ext = X509_EXTENSION_create_by_NID(nullptr, nid, 0, os);
    ASN1_OCTET_STRING_free(os);
    OPENSSL_free(der);
    return ext;
}

// Takes ownership of every name passed: GENERAL_NAMES_free releases the list and its names after
// encoding, so callers must not free them again.
X509_EXTENSION* San(std::initializer_list<GENERAL_NAME*> names)
{
    GENERAL_NAMES* list = GENERAL_NAMES_new();
    for (GENERAL_NAME* g : names)
        sk_GENERAL_NAME_push(list, g);
    X509_EXTENSION* ext = ExtOf<GENERAL_NAMES>(NID_subject_alt_name, i2d_GENERAL_NAMES, list);
    GENERAL_NAMES_free(list);
    return ext;
}

// Wraps arbitrary bytes as the value of an extension of nid without checking them, so tests can
// hand the library values that do not decode or belong to another extension type.
X509_EXTENSION* RawExt(int nid, const Bytes& value)
{
    ASN1_OCTET_STRING* os = ASN1_OCTET_STRING_new();
    ASN1_OCTET_STRING_set(os, value.data(), static_cast<int>(value.size()));
    X509_EXTENSION* ext = X509_EXTENSION_create_by_NID(nullptr, nid, 0, os);
    ASN1_OCTET_STRING_free(os);
    return ext;
}

std::string ValueHex(const X509_EXTENSION* ext)
{
    const ASN1_OCTET_STRING* v = X509_EXTENSION_get_data(const_cast<X509_EXTENSION*>(ext));
    return Hex(ASN1_STRING_get0_data(v), static_cast<size_t>(ASN1_STRING_length(v)));
}

// Turns a null-terminated array of strings into a vector and releases each string and the array
// with std::free; a null result becomes the single marker "<NULL>", so a failure never compares
// equal to an empty array, which gives {}.
std::vector<std::string> Take(char** texts)
{
    std::vector<std::string> out;
    if (!texts)
        return {"<NULL>"};
    for (char** t = texts; *t; ++t) {
        out.push_back(*t);
        std::free(*t);
    }
    std::free(texts);
    return out;
}

// Lines of the extension printed through the library's lookup.
std::vector<std::string> PrintLines(const X509_EXTENSION* ext)
{
    BIO* mem = BIO_new(BIO_s_mem());
    EXPECT_EQ(JEX_X509V3_EXT_print(mem, ext, 0, 0), 1);
    char* data = nullptr;
    // BIO_get_mem_data gives a pointer into the BIO and its length, not a terminated string, so
    // the text is copied before BIO_free.
    long n = BIO_get_mem_data(mem, &data);
    std::string all(data, static_cast<size_t>(n));
    BIO_free(mem);
    std::vector<std::string> lines;
    std::stringstream ss(all);
    std::string line;
    while (std::getline(ss, line)) {
        line.erase(0, line.find_first_not_of(' '));
        if (!line.empty() && line.back() == ',')
            line.pop_back();
        lines.push_back(line);
    }
    return lines;
}

// Jex User ID OID in DER: 1.3.6.1.4.1.51871.4.6.
const Bytes kJexUserIdDer = B({0x2B, 0x06, 0x01, 0x04, 0x01, 0x83, 0x95, 0x1F, 0x04, 0x06});

}  // namespace

// The objects and the subjectAltName method are registered once for the
// whole test program (test_environment.cpp).
class SanTest : public TraceTest { };

TEST_F(SanTest, AddOtherNameAndEmailBuildANewExtension)
{
    X509_EXTENSION* first = JEX_X509Ext_SubjectAltName_AddOtherName(nullptr, kJexUserId, "12345");
    ASSERT_NE(first, nullptr);
    // Expected DER of one otherName: context tag [0] constructed (0xA0) around the OID and an
    // explicit [0] holding a UTF8String (0x0C) with "12345"; the whole value is a SEQUENCE (0x30)
    // of such entries.
    const Bytes other =
        Tlv(B({0xA0}), Cat({Tlv(B({0x06}), kJexUserIdDer), Tlv(B({0xA0}), Tlv(B({0x0C}), Text("12345")))}));
    EXPECT_EQ(ValueHex(first), Hex(Tlv(B({0x30}), other)));
    EXPECT_EQ(OBJ_obj2nid(X509_EXTENSION_get_object(first)), NID_subject_alt_name);
    EXPECT_EQ(X509_EXTENSION_get_critical(first), 0);

    // Adding to an existing extension returns a fresh extension whose list keeps the old entries
    // first and appends the email as rfc822Name, context tag [1] (0x81).
    X509_EXTENSION* second = JEX_X509Ext_SubjectAltName_AddEmail(first, "jan.novak@jex.cz");
    ASSERT_NE(second, nullptr);
    EXPECT_EQ(ValueHex(second), Hex(Tlv(B({0x30}), Cat({other, Tlv(B({0x81}), Text("jan.novak@jex.cz"))}))));
    // The given extension is left as it was.
    EXPECT_EQ(ValueHex(first), Hex(Tlv(B({0x30}), other)));

    // Names are not accepted in place of a dotted OID.
    EXPECT_EQ(JEX_X509Ext_SubjectAltName_AddOtherName(nullptr, "msUPN", "x"), nullptr);

    // A well-formed extension of another type is refused with null, and the trace names the
    // 'x509ext' parameter.
    X509_EXTENSION* notSan = RawExt(NID_crl_distribution_points, B({0x30, 0x00}));
    EXPECT_EQ(JEX_X509Ext_SubjectAltName_AddEmail(notSan, "a@b.cz"), nullptr);
    EXPECT_TRUE(TraceHas("parametry funkce -'x509ext' neobsahuje subjectAltName"));
    X509_EXTENSION_free(notSan);
    X509_EXTENSION_free(first);
    X509_EXTENSION_free(second);
}

TEST_F(SanTest, GetDataReadsEveryReadableKind)
{
    X509_EXTENSION* ext = San({
        OtherName(kJexUserId, V_ASN1_UTF8STRING, "12345"),
        Ia5Name(GEN_EMAIL, "jan.novak@jex.cz"),
        OtherName(kMpsvIk, V_ASN1_IA5STRING, "IK-77"),
        Ia5Name(GEN_DNS, "www.jex.cz"),
        IpName("192.168.1.10"),
        OtherName(kJexUserId, V_ASN1_INTEGER, "42"),  // no string: skipped
        OtherName(kMpsvIds, V_ASN1_OCTET_STRING, "OS-1"),
        OtherName(kMpsvIds, V_ASN1_NULL, ""),  // no string: skipped
        OtherName(kMpsvIds, V_ASN1_VISIBLESTRING, "VS-2"),
        Ia5Name(GEN_URI, "http://crl.jex.cz/a.crl"),
        IpName("2001:db8::1"),
        DirName("Jan Novák"),
        OtherName("1.3.6.1.4.1.311.20.2.3", V_ASN1_UTF8STRING, "jan@jex.local"),
        RidName("1.2.3.4"),
        DirName("Druhý"),
    });
    ASSERT_NE(ext, nullptr);
    // Without an OID filter every otherName with a string value is returned in list order,
    // whatever its string type (UTF8, IA5, OCTET STRING, VisibleString); the INTEGER and NULL ones
    // are left out.
    EXPECT_EQ(Take(JEX_X509Ext_SubjectAltName_GetData(ext, GEN_OTHERNAME, nullptr)),
              (std::vector<std::string>{"12345", "IK-77", "OS-1", "VS-2", "jan@jex.local"}));
    EXPECT_EQ(Take(JEX_X509Ext_SubjectAltName_GetData(ext, GEN_OTHERNAME, kJexUserId)),
              (std::vector<std::string>{"12345"}));
    EXPECT_EQ(Take(JEX_X509Ext_SubjectAltName_GetData(ext, GEN_OTHERNAME, kMpsvIds)),
              (std::vector<std::string>{"OS-1", "VS-2"}));
    // An OID that matches no entry gives an empty array rather than null, so Take yields {} and
    // not "<NULL>".
    EXPECT_EQ(Take(JEX_X509Ext_SubjectAltName_GetData(ext, GEN_OTHERNAME, "1.2.3")), (std::vector<std::string>{}));
    EXPECT_EQ(Take(JEX_X509Ext_SubjectAltName_GetData(ext, GEN_EMAIL, nullptr)),
              (std::vector<std::string>{"jan.novak@jex.cz"}));
    EXPECT_EQ(Take(JEX_X509Ext_SubjectAltName_GetData(ext, GEN_DNS, nullptr)),
              (std::vector<std::string>{"www.jex.cz"}));
    EXPECT_EQ(Take(JEX_X509Ext_SubjectAltName_GetData(ext, GEN_URI, nullptr)),
              (std::vector<std::string>{"http://crl.jex.cz/a.crl"}));
    // IPv4 reads in dotted form; IPv6 reads as eight upper-case hex groups with the zero groups
    // written out, not compressed with ::.
    EXPECT_EQ(Take(JEX_X509Ext_SubjectAltName_GetData(ext, GEN_IPADD, nullptr)),
              (std::vector<std::string>{"192.168.1.10", "2001:DB8:0:0:0:0:0:1"}));
    EXPECT_TRUE(TraceHas("pocet polozek typu ip: 2"));

    // X400, directoryName, ediPartyName, registeredID and the invalid kind -1 are refused with
    // null, and the trace carries the kind's name from GeneralName_TypeName.
    for (int kind : {GEN_X400, GEN_DIRNAME, GEN_EDIPARTY, GEN_RID, -1}) {
        EXPECT_EQ(JEX_X509Ext_SubjectAltName_GetData(ext, kind, nullptr), nullptr) << kind;
        EXPECT_TRUE(TraceHas(std::string("nepodporovany typ ") + GeneralName_TypeName(kind))) << kind;
    }

    // Only the first directoryName is returned ("Jan Novák", not "Druhý"), as an X509_NAME the
    // caller frees.
    X509_NAME* dir = JEX_X509Ext_SubjectAltName_GetDirectoryName(ext);
    ASSERT_NE(dir, nullptr);
    GENERAL_NAME* expected = DirName("Jan Novák");
    EXPECT_EQ(X509_NAME_cmp(dir, expected->d.directoryName), 0);
    GENERAL_NAME_free(expected);
    X509_NAME_free(dir);
    X509_EXTENSION_free(ext);

    X509_EXTENSION* noDir = San({Ia5Name(GEN_DNS, "a.cz")});
    EXPECT_EQ(JEX_X509Ext_SubjectAltName_GetDirectoryName(noDir), nullptr);
    X509_EXTENSION_free(noDir);

    // A value whose DER does not decode makes both readers return null instead of a partial
    // result.
    X509_EXTENSION* broken = RawExt(NID_subject_alt_name, B({0x30, 0x05, 0x82}));
    EXPECT_EQ(JEX_X509Ext_SubjectAltName_GetData(broken, GEN_DNS, nullptr), nullptr);
    EXPECT_EQ(JEX_X509Ext_SubjectAltName_GetDirectoryName(broken), nullptr);
    X509_EXTENSION_free(broken);
}

TEST_F(SanTest, OddIpLengthGivesAnEmptyText)
{
    GENERAL_NAME* gen = GENERAL_NAME_new();
    ASN1_OCTET_STRING* ip = ASN1_OCTET_STRING_new();
    ASN1_OCTET_STRING_set(ip, reinterpret_cast<const unsigned char*>("\x01\x02\x03"), 3);
    GENERAL_NAME_set0_value(gen, GEN_IPADD, ip);
    X509_EXTENSION* ext = San({gen});
    // Three address bytes give an empty string in that entry's place rather than failing the whole
    // read.
    EXPECT_EQ(Take(JEX_X509Ext_SubjectAltName_GetData(ext, GEN_IPADD, nullptr)), (std::vector<std::string>{""}));
    X509_EXTENSION_free(ext);
}

TEST_F(SanTest, PrinterShowsTheKnownOtherNamesInClear)
{
    X509_EXTENSION* ext = San({
        OtherName(kJexUserId, V_ASN1_UTF8STRING, "12345"),
        OtherName(kMpsvIk, V_ASN1_IA5STRING, "IK-77"),
        OtherName(kMpsvIds, V_ASN1_UTF8STRING, "IDS-1"),
        OtherName("1.3.6.1.4.1.311.20.2.3", V_ASN1_UTF8STRING, "jan@jex.local"),
        OtherName("1.2.3.4.5", V_ASN1_UTF8STRING, "x"),
        OtherName(kJexUserId, V_ASN1_UTF8STRING, std::string(300, 'a')),
        OtherName(kJexUserId, V_ASN1_INTEGER, "42"),
        Ia5Name(GEN_EMAIL, "jan.novak@jex.cz"),
        Ia5Name(GEN_DNS, "www.jex.cz"),
        IpName("192.168.1.10"),
        IpName("2001:db8::1"),
    });
    // Known otherName OIDs are shown by their registered names. An unknown OID or an INTEGER value
    // gives "<unsupported>", and a 300-character value gives "<too long>"; both leave the name
    // before the second colon empty. The other kinds keep the usual labels and the IPv6 form
    // GetData uses.
    EXPECT_EQ(PrintLines(ext), (std::vector<std::string>{
                                   "othername:Jex User ID:12345",
                                   "othername:MPSV IK:IK-77",
                                   "othername:MPSV IDS:IDS-1",
                                   "othername:Microsoft User Principal Name:jan@jex.local",
                                   "othername::<unsupported>",
                                   "othername::<too long>",
                                   "othername::<unsupported>",
                                   "email:jan.novak@jex.cz",
                                   "DNS:www.jex.cz",
                                   "IP Address:192.168.1.10",
                                   "IP Address:2001:DB8:0:0:0:0:0:1",
                               }));
    X509_EXTENSION_free(ext);
}

TEST_F(SanTest, PrinterLengthLimitZeroByteAndMissingValue)
{
    // "Jex User ID" takes 11 of the 255 characters, the colon one more: a
    // value of 243 bytes still fits, one of 244 does not.
    X509_EXTENSION* ext = San({
        OtherName(kJexUserId, V_ASN1_UTF8STRING, std::string(243, 'a')),
        OtherName(kJexUserId, V_ASN1_UTF8STRING, std::string(244, 'a')),
        OtherName(kMpsvIk, V_ASN1_UTF8STRING, std::string("AB\0CD", 5)),
    });
    // The 244-byte value passes the limit and loses its name too; the MPSV IK value stops at its
    // zero byte, so only "AB" is printed.
    EXPECT_EQ(PrintLines(ext), (std::vector<std::string>{
                                   "othername:Jex User ID:" + std::string(243, 'a'),
                                   "othername::<too long>",
                                   "othername:MPSV IK:AB",
                               }));
    X509_EXTENSION_free(ext);

    // A clear type without a value cannot come from DER; the printer is
    // called with a list built in code.
    const X509V3_EXT_METHOD* method = JEX_X509V3_EXT_get_nid(NID_subject_alt_name);
    ASSERT_NE(method, nullptr);
    ASSERT_NE(method->i2v, nullptr);
    GENERAL_NAMES* names = GENERAL_NAMES_new();
    GENERAL_NAME* gen = GENERAL_NAME_new();
    // A null value is accepted by set0, and the printer then writes the OID's name followed by
    // "<no data>".
    ASSERT_EQ(GENERAL_NAME_set0_othername(gen, OBJ_txt2obj(kJexUserId, 1), nullptr), 1);
    sk_GENERAL_NAME_push(names, gen);
    STACK_OF(CONF_VALUE)* values = method->i2v(method, names, nullptr);
    ASSERT_NE(values, nullptr);
    ASSERT_EQ(sk_CONF_VALUE_num(values), 1);
    EXPECT_STREQ(sk_CONF_VALUE_value(values, 0)->name, "othername");
    EXPECT_STREQ(sk_CONF_VALUE_value(values, 0)->value, "Jex User ID:<no data>");
    sk_CONF_VALUE_pop_free(values, X509V3_conf_free);

    // An empty list gives a new empty list.
    GENERAL_NAMES* empty = GENERAL_NAMES_new();
    values = method->i2v(method, empty, nullptr);
    ASSERT_NE(values, nullptr);
    EXPECT_EQ(sk_CONF_VALUE_num(values), 0);
    sk_CONF_VALUE_pop_free(values, X509V3_conf_free);
    GENERAL_NAMES_free(empty);
    GENERAL_NAMES_free(names);
}

TEST_F(SanTest, CompareReportsUnmatchedEntries)
{
    auto three = [](const char* email) {
        return std::vector<GENERAL_NAME*>{Ia5Name(GEN_DNS, "www.jex.cz"), Ia5Name(GEN_EMAIL, email),
                                          OtherName(kJexUserId, V_ASN1_UTF8STRING, "12345")};
    };
    // Pushes names in the given index order, then the extras, and encodes the list; freeing the
    // list frees the pushed names, so each vector from three() goes into one make only.
    auto make = [](std::vector<GENERAL_NAME*> names, std::vector<int> order, std::vector<GENERAL_NAME*> extra) {
        GENERAL_NAMES* list = GENERAL_NAMES_new();
        for (int i : order)
            sk_GENERAL_NAME_push(list, names[i]);
        for (GENERAL_NAME* g : extra)
            sk_GENERAL_NAME_push(list, g);
        X509_EXTENSION* ext = ExtOf<GENERAL_NAMES>(NID_subject_alt_name, i2d_GENERAL_NAMES, list);
        GENERAL_NAMES_free(list);
        return ext;
    };
    // Packs one expected error entry: r1 in bits 48-63, i1 in bits 32-47, r2 in bits 16-31, i2 in
    // bits 0-15; e.g. entry(1, 7, 1, 7) is 0x0007000100070001.
    auto entry = [](uint64_t i1, uint64_t r1, uint64_t i2, uint64_t r2) {
        return (r1 << 48) | (i1 << 32) | (r2 << 16) | i2;
    };
    // Each case holds two extensions, the expected return (0 when all entries pair, 1 otherwise)
    // and the expected entries in order. In "one email changed" side 2 lists user ID, email, DNS,
    // yet the emails are index 1 on both sides because the email sits in the middle either way.
    const struct Case {
        const char* what;
        X509_EXTENSION* a;
        X509_EXTENSION* b;
        int result;
        // An entry without any partner is paired with 0xFFC7 and reason 0 on the other side, as in
        // "extra DNS on side 2", where side 2's index 3 stands alone.
        std::vector<uint64_t> entries;
    } cases[] = {
        {"same set, other order",
         make(three("a@jex.cz"), {0, 1, 2}, {}),
         make(three("a@jex.cz"), {2, 0, 1}, {}),
         0,
         {}},
        {"one email changed",
         make(three("a@jex.cz"), {0, 1, 2}, {}),
         make(three("b@jex.cz"), {2, 1, 0}, {}),
         1,
         {entry(1, 7, 1, 7)}},
        {"extra DNS on side 2",
         make(three("a@jex.cz"), {0, 1, 2}, {}),
         make(three("a@jex.cz"), {0, 1, 2}, {Ia5Name(GEN_DNS, "x.jex.cz")}),
         1,
         {entry(0xFFC7, 0, 3, 4)}},
        {"extra URI on side 1",
         make(three("a@jex.cz"), {0, 1, 2}, {Ia5Name(GEN_URI, "http://a")}),
         make(three("a@jex.cz"), {1, 2, 0}, {}),
         1,
         {entry(3, 4, 0xFFC7, 0)}},
        {"other user ID",
         make(three("a@jex.cz"), {0, 1, 2}, {}),
         make({Ia5Name(GEN_DNS, "www.jex.cz"), Ia5Name(GEN_EMAIL, "a@jex.cz"),
               OtherName(kJexUserId, V_ASN1_UTF8STRING, "999")},
              {0, 1, 2}, {}),
         1,
         {entry(2, 7, 2, 7)}},
        // Equal entries are paired before entries of the same kind, so the
        // first email never takes the partner of the second.
        {"two emails swapped",
         make({Ia5Name(GEN_EMAIL, "a@jex.cz"), Ia5Name(GEN_EMAIL, "b@jex.cz")}, {0, 1}, {}),
         make({Ia5Name(GEN_EMAIL, "a@jex.cz"), Ia5Name(GEN_EMAIL, "b@jex.cz")}, {1, 0}, {}),
         0,
         {}},
        {"kind pass takes the first free partner",
         make({Ia5Name(GEN_EMAIL, "a@jex.cz"), Ia5Name(GEN_EMAIL, "b@jex.cz")}, {0, 1}, {}),
         make({Ia5Name(GEN_EMAIL, "c@jex.cz"), Ia5Name(GEN_EMAIL, "a@jex.cz")}, {0, 1}, {}),
         1,
         {entry(1, 7, 0, 7)}},
    };
    // The list comes back with its count in list[0] and the entries from list[1], and is released
    // with std::free; the second call passes no list and must still give the same result.
    for (const Case& c : cases) {
        JEX_ERRENTRY_ARRAY* list = nullptr;
        // In "kind pass takes the first free partner" a@ pairs with side 2's index 1 in the
        // equality pass, then b@ takes side 2's first free email, index 0, giving entry(1, 7, 0,
        // 7).
        EXPECT_EQ(JEX_X509Ext_SubjectAltName_Compare(c.a, c.b, &list), c.result) << c.what;
        std::vector<uint64_t> got;
        for (uint64_t i = 1; list && i <= list[0]; ++i)
            got.push_back(list[i]);
        EXPECT_EQ(got, c.entries) << c.what;
        std::free(list);
        EXPECT_EQ(JEX_X509Ext_SubjectAltName_Compare(c.a, c.b, nullptr), c.result) << c.what;
        X509_EXTENSION_free(c.a);
        X509_EXTENSION_free(c.b);
    }
    // Index 2 on side 1 is the user ID of "other user ID", and index 3 on side 2 is the extra DNS
    // of "extra DNS on side 2".
    EXPECT_TRUE(TraceHas("Ext1: index=2 type=othername(Jex User ID) reason='value not matched'"));
    EXPECT_TRUE(TraceHas("Ext2: index=3 type=dns reason='type not matched'"));
    EXPECT_TRUE(TraceHas("pocet nesparovanych polozek: 1"));
}

TEST_F(SanTest, CompareRefusesOtherExtensions)
{
    X509_EXTENSION* san = San({Ia5Name(GEN_DNS, "a.cz")});
    X509_EXTENSION* other = RawExt(NID_crl_distribution_points, B({0x30, 0x00}));
    // A null second extension gives -1, the error value, which is distinct from both comparison
    // results 0 and 1.
    EXPECT_EQ(JEX_X509Ext_SubjectAltName_Compare(san, nullptr, nullptr), -1);
    EXPECT_TRUE(TraceHas("parametry funkce"));
    EXPECT_EQ(JEX_X509Ext_SubjectAltName_Compare(other, san, nullptr), -1);
    EXPECT_TRUE(TraceHas("parametry funkce -'ext1' neobsahuje subjectAltName"));
    EXPECT_EQ(JEX_X509Ext_SubjectAltName_Compare(san, other, nullptr), -1);
    EXPECT_TRUE(TraceHas("parametry funkce -'ext2' neobsahuje subjectAltName"));
    X509_EXTENSION_free(san);
    X509_EXTENSION_free(other);
}

TEST_F(SanTest, CrlDistributionPointsAddUri)
{
    const char* uri = "http://crl.jex.cz/qca.crl";
    // One DistributionPoint: a SEQUENCE around distributionPoint [0], around fullName [0], around
    // the URI as uniformResourceIdentifier [6] (0x86).
    const Bytes point = Tlv(B({0x30}), Tlv(B({0xA0}), Tlv(B({0xA0}), Tlv(B({0x86}), Text(uri)))));
    X509_EXTENSION* first = JEX_X509Ext_CRLDistributionPoints_AddURI(nullptr, uri);
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(OBJ_obj2nid(X509_EXTENSION_get_object(first)), NID_crl_distribution_points);
    EXPECT_EQ(ValueHex(first), Hex(Tlv(B({0x30}), point)));

    // Adding a URI already present still gives a new extension with an equal value, not the same
    // pointer, so both must be freed.
    X509_EXTENSION* again = JEX_X509Ext_CRLDistributionPoints_AddURI(first, uri);
    ASSERT_NE(again, nullptr);
    EXPECT_NE(again, first);
    EXPECT_EQ(ValueHex(again), ValueHex(first));
    EXPECT_TRUE(TraceHas("rozsirena polozka certifikatu jiz URI obsahuje"));

    const char* uri2 = "ldap://ldap.jex.cz/cn=qca";
    // A new URI is appended as a second DistributionPoint after the existing one.
    X509_EXTENSION* two = JEX_X509Ext_CRLDistributionPoints_AddURI(first, uri2);
    ASSERT_NE(two, nullptr);
    const Bytes point2 = Tlv(B({0x30}), Tlv(B({0xA0}), Tlv(B({0xA0}), Tlv(B({0x86}), Text(uri2)))));
    EXPECT_EQ(ValueHex(two), Hex(Tlv(B({0x30}), Cat({point, point2}))));

    EXPECT_EQ(JEX_X509Ext_CRLDistributionPoints_AddURI(nullptr, nullptr), nullptr);
    X509_EXTENSION* san = San({Ia5Name(GEN_DNS, "a.cz")});
    EXPECT_EQ(JEX_X509Ext_CRLDistributionPoints_AddURI(san, uri), nullptr);
    EXPECT_TRUE(TraceHas("parametry funkce -'x509ext' neobsahuje crlDistributionPoints"));
    X509_EXTENSION_free(san);
    X509_EXTENSION_free(first);
    X509_EXTENSION_free(again);
    X509_EXTENSION_free(two);
}

TEST_F(SanTest, CertificatePoliciesFindPolicy)
{
    CERTIFICATEPOLICIES* policies = CERTIFICATEPOLICIES_new();
    for (const char* oid : {"1.3.6.1.4.1.51871.1.1", "0.4.0.194112.1.2", "2.23.140.1.2.2"}) {
        POLICYINFO* info = POLICYINFO_new();
        // Whatever policyid POLICYINFO_new set is freed before the dotted OID replaces it.
        ASN1_OBJECT_free(info->policyid);
        info->policyid = OBJ_txt2obj(oid, 1);
        sk_POLICYINFO_push(policies, info);
    }
    X509_EXTENSION* ext = ExtOf<CERTIFICATEPOLICIES>(NID_certificate_policies, i2d_CERTIFICATEPOLICIES, policies);
    CERTIFICATEPOLICIES_free(policies);

    int index = 99;
    // A search that runs returns 0 and writes the 0-based position of the match, here 1; a miss
    // also returns 0 but sets the index to -1.
    EXPECT_EQ(JEX_X509Ext_CertificatePolicies_FindPolicy(ext, "0.4.0.194112.1.2", 0, &index), 0);
    EXPECT_EQ(index, 1);
    EXPECT_EQ(JEX_X509Ext_CertificatePolicies_FindPolicy(ext, "1.2.3", 0, &index), 0);
    EXPECT_EQ(index, -1);
    // Regular expressions are not available here.
    EXPECT_EQ(JEX_X509Ext_CertificatePolicies_FindPolicy(ext, "0\\.4\\..*", 1, &index), -1);
    // The regex request fails with -1 and still resets the index to -1.
    EXPECT_EQ(index, -1);
    EXPECT_EQ(JEX_X509Ext_CertificatePolicies_FindPolicy(ext, "1.2.3", 0, nullptr), -1);
    EXPECT_TRUE(TraceHas("parametr funkce je NULL"));

    // A value that does not decode is an error, not "not found".
    X509_EXTENSION* broken = RawExt(NID_certificate_policies, B({0x30, 0x03, 0x06, 0x01}));
    // The truncated policy list resets the index to -1 as well, and the trace reports a policy
    // count of -1.
    EXPECT_EQ(JEX_X509Ext_CertificatePolicies_FindPolicy(broken, "1.2.3", 0, &index), -1);
    EXPECT_EQ(index, -1);
    EXPECT_TRUE(TraceHas("pocet CP: -1"));
    X509_EXTENSION_free(broken);
    X509_EXTENSION_free(ext);
}

TEST_F(SanTest, ExtendedKeyUsageIsSet)
{
    EXTENDED_KEY_USAGE* eku = EXTENDED_KEY_USAGE_new();
    sk_ASN1_OBJECT_push(eku, OBJ_nid2obj(NID_server_auth));
    sk_ASN1_OBJECT_push(eku, OBJ_txt2obj("1.3.6.1.4.1.311.10.3.12", 1));
    X509_EXTENSION* ext = ExtOf<EXTENDED_KEY_USAGE>(NID_ext_key_usage, i2d_EXTENDED_KEY_USAGE, eku);
    // ASN1_OBJECT_free leaves the static object from OBJ_nid2obj alone and frees the dynamic one
    // from OBJ_txt2obj.
    sk_ASN1_OBJECT_pop_free(eku, ASN1_OBJECT_free);

    // The purpose may be a short name, a dotted OID or, with a null name, a NID; each form finds
    // the same entry.
    EXPECT_EQ(JEX_X509Ext_ExtendedKeyUsage_IsSet(ext, "serverAuth", 0), 1);
    EXPECT_EQ(JEX_X509Ext_ExtendedKeyUsage_IsSet(ext, "1.3.6.1.5.5.7.3.1", 0), 1);
    // The short name is resolved through the object table to the second pushed OID.
    EXPECT_EQ(JEX_X509Ext_ExtendedKeyUsage_IsSet(ext, "msDocumentSigning", 0), 1);
    EXPECT_EQ(JEX_X509Ext_ExtendedKeyUsage_IsSet(ext, nullptr, NID_email_protect), 0);
    EXPECT_EQ(JEX_X509Ext_ExtendedKeyUsage_IsSet(ext, nullptr, NID_server_auth), 1);
    // An unknown name is an error (-1), not a miss (0), and the trace quotes the name.
    EXPECT_EQ(JEX_X509Ext_ExtendedKeyUsage_IsSet(ext, "noSuchPurpose", 0), -1);
    EXPECT_TRUE(TraceHas("parametr funkce obsahuje neznamy OID 'noSuchPurpose'"));
    EXPECT_EQ(JEX_X509Ext_ExtendedKeyUsage_IsSet(nullptr, "serverAuth", 0), -1);
    // A value that does not decode as a usage list gives -1.
    X509_EXTENSION* broken = RawExt(NID_ext_key_usage, B({0x04, 0x01}));
    EXPECT_EQ(JEX_X509Ext_ExtendedKeyUsage_IsSet(broken, "serverAuth", 0), -1);
    X509_EXTENSION_free(broken);
    X509_EXTENSION_free(ext);
}

TEST_F(SanTest, GeneralNamesReaders)
{
    GENERAL_NAMES* names = GENERAL_NAMES_new();
    sk_GENERAL_NAME_push(names, Ia5Name(GEN_DNS, "a.cz"));
    sk_GENERAL_NAME_push(names, OtherName("1.3.6.1.4.1.311.20.2.3", V_ASN1_UTF8STRING, "u"));
    // Types are read by 0-based index; an index past the end or a null list gives -1.
    EXPECT_EQ(JEX_GeneralNames_GetType(names, 0), GEN_DNS);
    EXPECT_EQ(JEX_GeneralNames_GetType(names, 1), GEN_OTHERNAME);
    EXPECT_EQ(JEX_GeneralNames_GetType(names, 2), -1);
    EXPECT_EQ(JEX_GeneralNames_GetType(nullptr, 0), -1);
    // A non-otherName entry gives NID 0, the UPN otherName its NID, and a negative index -1.
    EXPECT_EQ(JEX_GeneralNames_GetOtherNameNid(names, 0), 0);
    EXPECT_EQ(JEX_GeneralNames_GetOtherNameNid(names, 1), NID_ms_upn);
    EXPECT_EQ(JEX_GeneralNames_GetOtherNameNid(names, -1), -1);
    GENERAL_NAMES_free(names);

    // Kind numbers map to lower-case names; 9, one past registeredID, maps to "unknown".
    EXPECT_STREQ(GeneralName_TypeName(0), "othername");
    EXPECT_STREQ(GeneralName_TypeName(8), "rid");
    EXPECT_STREQ(GeneralName_TypeName(9), "unknown");
}

// A text handed out as a C string cannot carry a zero byte: a dNSName,
// rfc822Name or URI holding one fails the read instead of giving its prefix.
TEST_F(SanTest, GetDataRefusesATextWithAZeroByte)
{
    // The test kit's certificate carries a SAN with zero bytes in its DNS, email and URI entries,
    // plus an IP entry.
    X509* cert = JexTestKit::MakeNulNameCertificate();
    ASSERT_NE(cert, nullptr);
    const X509_EXTENSION* ext = X509_get_ext(cert, X509_get_ext_by_NID(cert, NID_subject_alt_name, -1));
    ASSERT_NE(ext, nullptr);
    const struct {
        int kind;
        const char* message;
    } refused[] = {
        {GEN_DNS, "polozka 0 typu dns obsahuje nulovy bajt"},
        {GEN_EMAIL, "polozka 1 typu email obsahuje nulovy bajt"},
        {GEN_URI, "polozka 2 typu uri obsahuje nulovy bajt"},
    };
    // Each refusal traces the entry's index and kind name, so all three failures can be told
    // apart.
    for (const auto& c : refused) {
        EXPECT_EQ(JEX_X509Ext_SubjectAltName_GetData(ext, c.kind, nullptr), nullptr) << c.kind;
        EXPECT_TRUE(TraceHas(c.message)) << c.message;
    }
    // The other kinds of the same extension still read.
    char** ips = JEX_X509Ext_SubjectAltName_GetData(ext, GEN_IPADD, nullptr);
    ASSERT_NE(ips, nullptr);
    ASSERT_NE(ips[0], nullptr);
    // The IP entry reads normally, and the array holds exactly one string followed by null; both
    // are freed with std::free as in Take.
    EXPECT_STREQ(ips[0], JexTestKit::NulName::kIp.c_str());
    EXPECT_EQ(ips[1], nullptr);
    std::free(ips[0]);
    std::free(ips);
    X509_free(cert);
}
