// Distinguished-name functions: Czech and Slovak values through UTF-8,
// ISO-8859-1 and CP1250, print, re-encoding, digests, find, sort, compare.
#include <cstring>

#include <openssl/evp.h>
#include <openssl/objects.h>

#include "openssl_ext/src/jex_errentry.h"
#include "openssl_ext/src/jex_name.h"
#include "openssl_ext/src/tests/der_hex_trace.h"
#include "testkit/NulNameCertificate.h"

using namespace derhex;

namespace {

// Checks the distinguished-name helpers of jex_name.h on names built in memory, many holding Czech
// and Slovak text. Name() turns E rows into an X509_NAME. Results are read back in three ways: as
// "oid=value" strings through Entries, as (oid, value) pairs through Items, which also frees the
// item array, or as text through Take, which frees the returned buffer. The trace switch and the
// diacritics table are settings kept between calls, so NameTest resets both after each test. The
// OID constants are dotted text, parsed by OBJ_txt2obj in numeric-only mode.
constexpr const char* C = "2.5.4.6";
constexpr const char* CN = "2.5.4.3";
constexpr const char* L = "2.5.4.7";
constexpr const char* O = "2.5.4.10";
constexpr const char* OU = "2.5.4.11";
constexpr const char* SN = "2.5.4.5";
constexpr const char* EMAIL = "1.2.840.113549.1.9.1";
constexpr const char* JURC = "1.3.6.1.4.1.311.60.2.1.3";
// This attribute is missing from JEX_X509Name_Sort's fixed order, so the tests use it to trigger a
// refusal unless it is excluded.
constexpr const char* UNIQUE = "2.5.4.45";

// One entry to add. value holds raw content bytes already in the encoding of type, so BMPString
// rows pass Bmp() output.
struct E {
    const char* oid;
    int type;
    std::string value;
    int set = 0;  // 1 joins the previous RDN
};

// UTF-8 text as big-endian UCS-2 bytes (BMPString contents).
std::string Bmp(const std::string& utf8)
{
    std::string out;
    const auto* p = reinterpret_cast<const unsigned char*>(utf8.data());
    int left = static_cast<int>(utf8.size());
    while (left > 0) {
        unsigned long cp = 0;
        // Returns the number of bytes consumed, or a value of zero or less on a bad sequence,
        // where conversion stops.
        int n = UTF8_getc(p, left, &cp);
        if (n <= 0)
            break;
        // Writes the high byte first. For example, ň, U+0148, becomes 01 48.
        out.push_back(static_cast<char>(cp >> 8));
        out.push_back(static_cast<char>(cp & 0xFF));
        p += n;
        left -= n;
    }
    return out;
}

// Entries are appended at the end. set 0 starts a new RDN, and -1 joins the RDN of the entry
// before. A failed add is reported but the partial name is still returned.
X509_NAME* Name(std::initializer_list<E> entries)
{
    X509_NAME* name = X509_NAME_new();
    for (const E& e : entries) {
        ASN1_OBJECT* obj = OBJ_txt2obj(e.oid, 1);
        EXPECT_EQ(X509_NAME_add_entry_by_OBJ(name, obj, e.type, reinterpret_cast<const unsigned char*>(e.value.data()),
                                             static_cast<int>(e.value.size()), -1, e.set ? -1 : 0),
                  1)
            << e.oid;
        ASN1_OBJECT_free(obj);
    }
    return name;
}

// "oid=value" of every entry, with "(utf8)" and such for the string type.
std::vector<std::string> Entries(const X509_NAME* name, bool withType = false)
{
    std::vector<std::string> out;
    // A null result becomes a one-element vector, so it shows up in the compared output.
    if (!name)
        return {"<NULL>"};
    for (int i = 0; i < X509_NAME_entry_count(name); ++i) {
        const X509_NAME_ENTRY* e = X509_NAME_get_entry(name, i);
        char oid[128];
        OBJ_obj2txt(oid, sizeof(oid), X509_NAME_ENTRY_get_object(e), 1);
        const ASN1_STRING* d = X509_NAME_ENTRY_get_data(e);
        std::string s = std::string(oid) + "=" +
                        std::string(reinterpret_cast<const char*>(ASN1_STRING_get0_data(d)), ASN1_STRING_length(d));
        if (withType)
            s += "|" + std::to_string(ASN1_STRING_type(d));
        out.push_back(s);
    }
    return out;
}

std::vector<std::pair<std::string, std::string>> Items(JEX_X509NAME_ITEM** items)
{
    std::vector<std::pair<std::string, std::string>> out;
    // The array ends at a null pointer. A null value is shown as "<NULL>". The array is freed
    // here, so callers must not touch it afterwards.
    if (!items)
        return {{"<NULL>", ""}};
    for (JEX_X509NAME_ITEM** it = items; *it; ++it)
        out.emplace_back((*it)->oid, (*it)->value ? (*it)->value : "<NULL>");
    JEX_X509Name_FreeItems(items);
    return out;
}

// Takes ownership of a heap string from the library and frees it. Null is shown as "<NULL>".
std::string Take(char* text)
{
    std::string s = text ? text : "<NULL>";
    std::free(text);
    return s;
}

// Reference digest, computed directly over the bytes the library is expected to hash.
std::string Sha1Hex(const std::string& bytes)
{
    unsigned char md[20];
    unsigned int len = 0;
    EVP_Digest(bytes.data(), bytes.size(), md, &len, EVP_sha1(), nullptr);
    return Hex(md, len);
}

// Switches tracing off and drops the diacritics table, so neither leaks into the next test.
class NameTest : public TraceTest {
protected:
    void TearDown() override
    {
        JEX_Param_SetTrace(0);
        JEX_X509Name_SetDiacriticsTable(nullptr);
        TraceTest::TearDown();
    }
};

const std::string kHorse = "Žluťoučký kůň";
const std::string kRez = "Řež";
const std::string kLubovna = "Ľubovňa";

}  // namespace

TEST_F(NameTest, GetItemsConvertsIntoTheCharset)
{
    X509_NAME* name = Name({{C, V_ASN1_PRINTABLESTRING, "CZ"},
                            {L, V_ASN1_UTF8STRING, "Plzeň"},
                            {O, V_ASN1_UTF8STRING, kHorse},
                            {CN, V_ASN1_BMPSTRING, Bmp(kRez)},
                            {OU, V_ASN1_UTF8STRING, kLubovna},
                            {JURC, V_ASN1_PRINTABLESTRING, "CZ"}});
    // Each unconvertible character becomes one replacement character. For example, in ISO-8859-1,
    // "Plzeň" gives "Plze " because ň is missing, while ý stays as 0xFD. CP1250 holds every letter
    // used, so '?' never appears.
    const struct {
        const char* charset;
        int replacement;
        std::vector<std::string> values;
    } cases[] = {
        {"UTF-8", ' ', {"CZ", "Plzeň", kHorse, kRez, kLubovna, "CZ"}},
        {"ISO-8859-1", ' ', {"CZ", "Plze ", " lu ou k\xFD k  ", " e ", " ubov a", "CZ"}},
        {"CP1250",
         '?',
         {"CZ", "Plze\xF2",
          "\x8E"
          "lu\x9Dou\xE8k\xFD k\xF9\xF2",
          "\xD8"
          "e\x9E",
          "\xBCubov\xF2"
          "a",
          "CZ"}},
    };
    for (const auto& c : cases) {
        // Every entry is converted, whatever its stored string type, including the BMPString
        // value.
        auto items = Items(JEX_X509Name_GetItems(name, c.charset, c.replacement));
        ASSERT_EQ(items.size(), c.values.size()) << c.charset;
        for (size_t i = 0; i < items.size(); ++i)
            EXPECT_EQ(Hex(Text(items[i].second)), Hex(Text(c.values[i]))) << c.charset << " #" << i;
        // OIDs come back in dotted form and in the name's entry order.
        EXPECT_EQ(items[0].first, C);
        EXPECT_EQ(items[5].first, JURC);
    }
    X509_NAME_free(name);
}

TEST_F(NameTest, GetItemsGrowsTheOutputInsteadOfReplacing)
{
    // UTF-7 needs more bytes than the UTF-8 text: a full output is no
    // unconvertible character.
    X509_NAME* name = Name({{CN, V_ASN1_UTF8STRING, "ÁÁÁ"}});
    auto items = Items(JEX_X509Name_GetItems(name, "UTF-7", '?'));
    ASSERT_EQ(items.size(), 1u);
    // Three Á take 6 bytes in UTF-8 but 10 in UTF-7. The output buffer must be enlarged rather
    // than treated as an unconvertible character.
    EXPECT_EQ(items[0].second, "+AMEAwQDB-");
    X509_NAME_free(name);

    // An empty name gives a non-null array holding only the terminator.
    X509_NAME* empty = X509_NAME_new();
    JEX_X509NAME_ITEM** none = JEX_X509Name_GetItems(empty, "UTF-8", ' ');
    ASSERT_NE(none, nullptr);
    EXPECT_EQ(none[0], nullptr);
    JEX_X509Name_FreeItems(none);
    X509_NAME_free(empty);
}

TEST_F(NameTest, ItemFunctionsTraceOnlyWithTheTraceSwitch)
{
    X509_NAME* name = Name({{CN, V_ASN1_UTF8STRING, "A"}});
    EXPECT_EQ(JEX_X509Name_GetItems(name, "NO-SUCH-CHARSET", ' '), nullptr);
    EXPECT_FALSE(TraceHas("<JEX_X509Name_GetItems @"));
    // Only after this does a failed iconv_open leave an entry and a detail line in the trace.
    JEX_Param_SetTrace(1);
    EXPECT_EQ(JEX_X509Name_GetItems(name, "NO-SUCH-CHARSET", ' '), nullptr);
    EXPECT_TRUE(TraceHas("<JEX_X509Name_GetItems @"));
    EXPECT_TRUE(TraceHas("JEX_X509Name_GetItems: iconv_open: errno=\""));
    // A null name fails with the parameter message.
    EXPECT_EQ(JEX_X509Name_GetItems(nullptr, "UTF-8", ' '), nullptr);
    EXPECT_TRUE(TraceHas("JEX_X509Name_GetItems: parametry funkce"));
    X509_NAME_free(name);
}

TEST_F(NameTest, PrintUnescapesAndConverts)
{
    // Output joins RDNs with "," and the members of one RDN with "+". Special characters come out
    // unescaped. A character missing from the charset makes the whole result null rather than
    // replaced.
    const struct {
        const char* what;
        X509_NAME* name;
        const char* charset;
        std::string expected;
    } cases[] = {
        {"diacritics", Name({{C, V_ASN1_PRINTABLESTRING, "CZ"}, {L, V_ASN1_UTF8STRING, "Plzeň"}}), "UTF-8",
         "C=CZ,L=Plzeň"},
        {"escaped comma", Name({{O, V_ASN1_UTF8STRING, "A, B"}}), "UTF-8", "O=A, B"},
        {"multi-valued RDN", Name({{CN, V_ASN1_UTF8STRING, "Jan"}, {SN, V_ASN1_PRINTABLESTRING, "123", 1}}), "UTF-8",
         "CN=Jan+serialNumber=123"},
        {"CP1250", Name({{L, V_ASN1_UTF8STRING, "Plzeň"}, {OU, V_ASN1_BMPSTRING, Bmp(kLubovna)}}), "CP1250",
         "L=Plze\xF2,OU=\xBCubov\xF2"
         "a"},
        {"charset lacks a character", Name({{L, V_ASN1_UTF8STRING, "Plzeň"}}), "ISO-8859-1", "<NULL>"},
        {"no entries", X509_NAME_new(), "UTF-8", "<NULL>"},
    };
    for (const auto& c : cases) {
        // Compared as hex, so byte values in CP1250 show plainly on failure.
        EXPECT_EQ(Hex(Text(Take(JEX_X509Name_Print(c.name, c.charset, 0)))), Hex(Text(c.expected))) << c.what;
        X509_NAME_free(c.name);
    }
    EXPECT_EQ(JEX_X509Name_Print(nullptr, "UTF-8", 0), nullptr);
}

TEST_F(NameTest, SetItemsCopiesUpToTheCapacity)
{
    JEX_Param_SetTrace(1);
    char cn[] = "2.5.4.3", c[] = "2.5.4.6", ou[] = "2.5.4.11", jan[] = "Jan", abc[] = "ABC";
    // A list closed by a {nullptr, nullptr} record. The capacity counts records without that
    // terminator: 3 records fit in 3 and not in 2.
    const JEX_X509NAME_ITEM records[] = {{cn, jan}, {c, nullptr}, {ou, abc}, {nullptr, nullptr}};
    EXPECT_EQ(JEX_X509Name_SetItems(2, records), nullptr);
    EXPECT_TRUE(TraceHas("JEX_X509Name_SetItems: nedostatecna velikost vystupniho pole"));
    auto items = Items(JEX_X509Name_SetItems(3, records));
    EXPECT_EQ(items, (std::vector<std::pair<std::string, std::string>>{{cn, "Jan"}, {c, "<NULL>"}, {ou, "ABC"}}));
    EXPECT_EQ(JEX_X509Name_SetItems(3, nullptr), nullptr);
    // A null array is refused with a trace message rather than ignored quietly.
    JEX_X509Name_FreeItems(nullptr);
    EXPECT_TRUE(TraceHas("JEX_X509Name_FreeItems: parametry funkce"));
}

TEST_F(NameTest, NormalizingCollapsesRuns)
{
    // Lists of characters whose runs are collapsed. 32 is the space.
    const unsigned long blank[] = {32};
    const unsigned long dashes[] = {'-', 0x2013, ' '};
    // A run of listed characters becomes one replacement, and runs at either end are removed. For
    // example, " – " between words becomes a single U+2013. The string type is kept, and an entry
    // left empty is dropped.
    const struct {
        const char* what;
        X509_NAME* name;
        const unsigned long* list;
        int count;
        unsigned long replacement;
        std::vector<std::string> expected;
    } cases[] = {
        {"runs of blanks", Name({{CN, V_ASN1_UTF8STRING, "  a   b "}}), blank, 1, 32, {"2.5.4.3=a b|12"}},
        {"only blanks drop the entry",
         Name({{C, V_ASN1_PRINTABLESTRING, "CZ"}, {OU, V_ASN1_PRINTABLESTRING, "   "}}),
         blank,
         1,
         32,
         {"2.5.4.6=CZ|19"}},
        {"UTF-8 dashes",
         Name({{O, V_ASN1_UTF8STRING, "Brno – Žabovřesky - sever"}}),
         dashes,
         3,
         0x2013,
         {"2.5.4.10=Brno–Žabovřesky–sever|12"}},
        {"BMPString",
         Name({{L, V_ASN1_BMPSTRING, Bmp("Nové  Město")}}),
         blank,
         1,
         32,
         {"2.5.4.7=" + Bmp("Nové Město") + "|30"}},
    };
    for (const auto& c : cases) {
        X509_NAME* out = JEX_X509Name_Normalizing(c.name, c.list, c.count, c.replacement);
        EXPECT_EQ(Entries(out, true), c.expected) << c.what;
        X509_NAME_free(out);
        X509_NAME_free(c.name);
    }

    X509_NAME* bmp = Name({{L, V_ASN1_BMPSTRING, Bmp("a b")}});
    // The replacement must fit the entry's string type. BMPString holds up to 0xFFFF, so 0x10000
    // is refused.
    EXPECT_EQ(JEX_X509Name_Normalizing(bmp, blank, 1, 0x10000), nullptr);
    EXPECT_TRUE(TraceHas("znak onechar=65536 je mimo rozsah BMPString"));
    X509_NAME_free(bmp);
    X509_NAME* ia5 = Name({{EMAIL, V_ASN1_IA5STRING, "a b"}});
    // IA5String takes only values below 0x100 here, so 0x100 is refused.
    EXPECT_EQ(JEX_X509Name_Normalizing(ia5, blank, 1, 0x100), nullptr);
    EXPECT_TRUE(TraceHas("znak onechar=256 je mimo rozsah IA5String"));
    // An empty character list is refused.
    EXPECT_EQ(JEX_X509Name_Normalizing(ia5, blank, 0, 32), nullptr);
    X509_NAME_free(ia5);
    X509_NAME* t61 = Name({{CN, V_ASN1_T61STRING, "a"}});
    // T61String entries are not handled, and the whole call fails.
    EXPECT_EQ(JEX_X509Name_Normalizing(t61, blank, 1, 32), nullptr);
    EXPECT_TRUE(TraceHas("nepodporovany typ polozky DN"));
    X509_NAME_free(t61);
}

TEST_F(NameTest, ConversionToUtf8)
{
    // The OU row passes set 1, so in the input it joins the RDN of the CN.
    X509_NAME* name = Name({{C, V_ASN1_PRINTABLESTRING, "CZ"},
                            {EMAIL, V_ASN1_IA5STRING, "caf\xE9@jex.cz"},  // bytes read as code points 0-255
                            {O, V_ASN1_BMPSTRING, Bmp(kHorse)},
                            {CN, V_ASN1_UTF8STRING, kRez},
                            {OU, V_ASN1_PRINTABLESTRING, "A", 1}});
    X509_NAME* out = JEX_X509Name_ConversionToUTF8(name);
    // Every result is UTF8String. The IA5 byte 0xE9 is taken as code point 233 and written as é.
    EXPECT_EQ(Entries(out, true),
              (std::vector<std::string>{"2.5.4.6=CZ|12", std::string(EMAIL) + "=café@jex.cz|12",
                                        "2.5.4.10=" + kHorse + "|12", "2.5.4.3=" + kRez + "|12", "2.5.4.11=A|12"}));
    // Every entry is its own RDN.
    ASSERT_NE(out, nullptr);
    // The last of five entries sits in RDN 4, so the RDN that CN and OU shared in the input is
    // split.
    EXPECT_EQ(X509_NAME_ENTRY_set(X509_NAME_get_entry(out, 4)), 4);
    X509_NAME_free(out);
    X509_NAME_free(name);

    X509_NAME* t61 = Name({{CN, V_ASN1_T61STRING, "a"}});
    EXPECT_EQ(JEX_X509Name_ConversionToUTF8(t61), nullptr);
    EXPECT_TRUE(TraceHas("nepodporovany typ polozky DN"));
    X509_NAME_free(t61);
    EXPECT_EQ(JEX_X509Name_ConversionToUTF8(nullptr), nullptr);
}

TEST_F(NameTest, AddDiacriticsHasNoRowsOfItsOwn)
{
    X509_NAME* name = Name({{C, V_ASN1_PRINTABLESTRING, "CZ"}, {O, V_ASN1_PRINTABLESTRING, "Ceska posta, s.p."}});
    // With no table, values are copied unchanged. The organization value still comes back as
    // UTF8String while the country stays PrintableString.
    X509_NAME* plain = JEX_X509Name_AddDiacritics(name);
    EXPECT_EQ(Entries(plain, true), (std::vector<std::string>{"2.5.4.6=CZ|19", "2.5.4.10=Ceska posta, s.p.|12"}));
    X509_NAME_free(plain);

    // Rows hold a NID, the plain text and its replacement, and end at a row with NID 0. The CN row
    // finds no CN in this name.
    const JEX_X509NAME_DIACRITICS rows[] = {{NID_organizationName, "Ceska posta", "Česká pošta"},
                                            {NID_commonName, "Ceska", "Česká"},
                                            {0, nullptr, nullptr}};
    JEX_X509Name_SetDiacriticsTable(rows);
    // The matched part "Ceska posta" is replaced and the rest, ", s.p.", is kept.
    X509_NAME* restored = JEX_X509Name_AddDiacritics(name);
    EXPECT_EQ(Entries(restored, true), (std::vector<std::string>{"2.5.4.6=CZ|19", "2.5.4.10=Česká pošta, s.p.|12"}));
    EXPECT_TRUE(TraceHas("nahrada hodnoty polozky organizationName: 'Ceska posta' -> 'Česká pošta'"));
    EXPECT_TRUE(TraceHas("C=CZ,O=Česká pošta, s.p."));
    X509_NAME_free(restored);
    X509_NAME_free(name);
    // The table is kept by pointer: drop it before the rows go out of scope.
    JEX_X509Name_SetDiacriticsTable(nullptr);
    EXPECT_EQ(JEX_X509Name_AddDiacritics(nullptr), nullptr);
}

TEST_F(NameTest, Sha1OfTheDer)
{
    X509_NAME* name = Name({{C, V_ASN1_PRINTABLESTRING, "CZ"}, {CN, V_ASN1_UTF8STRING, kRez}});
    unsigned char* der = nullptr;
    int len = i2d_X509_NAME(name, &der);
    unsigned char md[20];
    // On success the function returns the DER length and writes the 20-byte SHA-1 of that DER.
    EXPECT_EQ(JEX_X509Name_SHA1(name, md, 20), len);
    EXPECT_EQ(Hex(md, 20), Sha1Hex(std::string(reinterpret_cast<char*>(der), len)));
    OPENSSL_free(der);
    // The output buffer must hold 20 bytes, so 19 is refused.
    EXPECT_EQ(JEX_X509Name_SHA1(name, md, 19), -1);
    EXPECT_EQ(JEX_X509Name_SHA1(nullptr, md, 20), -1);
    X509_NAME_free(name);
}

TEST_F(NameTest, Sha1OverSortedUtf8Values)
{
    X509_NAME* name = Name({{OU, V_ASN1_PRINTABLESTRING, "B"},
                            {C, V_ASN1_PRINTABLESTRING, "CZ"},
                            {CN, V_ASN1_BMPSTRING, Bmp("Jan Novák")},
                            {OU, V_ASN1_UTF8STRING, "A"}});
    unsigned char md[20];
    // The values go in a fixed attribute order, C then CN then OU, with the OU values sorted A
    // before B. The result is 14 bytes: á takes two bytes in UTF-8.
    const std::string all = "CZJan NovákAB";
    EXPECT_EQ(JEX_X509Name_SHA1_SortDNInUTF8(name, md, 20, nullptr), static_cast<int>(all.size()));
    EXPECT_EQ(Hex(md, 20), Sha1Hex(all));

    char ou[] = "2.5.4.11";
    const JEX_X509NAME_ITEM noOu[] = {{ou, nullptr}, {nullptr, nullptr}};
    // Excluding OU drops "AB", leaving 12 bytes.
    EXPECT_EQ(JEX_X509Name_SHA1_SortDNInUTF8(name, md, 20, noOu), 12);
    EXPECT_EQ(Hex(md, 20), Sha1Hex("CZJan Novák"));

    // The identification text is appended after the sorted values, making 14 + 5 = 19 bytes.
    EXPECT_EQ(JEX_X509Name_SHA1_SortDNInUTF8AndIdentification(name, "ID-42", md, 20), static_cast<int>(all.size()) + 5);
    EXPECT_EQ(Hex(md, 20), Sha1Hex(all + "ID-42"));
    EXPECT_EQ(JEX_X509Name_SHA1_SortDNInUTF8AndIdentification(nullptr, "ID-42", md, 20), -1);
    EXPECT_EQ(JEX_X509Name_SHA1_SortDNInUTF8(name, md, 19, nullptr), -1);
    X509_NAME_free(name);
}

TEST_F(NameTest, Sha1SortSizesWithTheExcludeList)
{
    // An attribute outside the fixed order is hashed only when excluded; the
    // sizing pass must honour the same list, else the call fails.
    X509_NAME* name = Name({{C, V_ASN1_PRINTABLESTRING, "CZ"}, {UNIQUE, V_ASN1_UTF8STRING, "U-1"}});
    unsigned char md[20];
    // Without the exclusion, the unordered attribute makes the call fail.
    EXPECT_EQ(JEX_X509Name_SHA1_SortDNInUTF8(name, md, 20, nullptr), -1);
    char unique[] = "2.5.4.45";
    const JEX_X509NAME_ITEM exclude[] = {{unique, nullptr}, {nullptr, nullptr}};
    // Only the two bytes "CZ" are hashed.
    EXPECT_EQ(JEX_X509Name_SHA1_SortDNInUTF8(name, md, 20, exclude), 2);
    EXPECT_EQ(Hex(md, 20), Sha1Hex("CZ"));
    X509_NAME_free(name);
}

TEST_F(NameTest, FindEntryAndCount)
{
    X509_NAME* name = Name({{CN, V_ASN1_UTF8STRING, "JEX - 001"},
                            {OU, V_ASN1_UTF8STRING, "JEX - 999"},
                            {CN, V_ASN1_UTF8STRING, "Jan"},
                            {CN, V_ASN1_UTF8STRING, std::string("JEX - 002\0x", 11)}});
    // The last argument picks the n-th matching entry, counting from 0. The result is that entry's
    // position in the name.
    EXPECT_EQ(JEX_X509Name_FindEntry(name, CN, "JEX - ", 0), 0);
    // The second CN starting with "JEX - " is entry 3. Entry 2, "Jan", does not match the prefix.
    EXPECT_EQ(JEX_X509Name_FindEntry(name, CN, "JEX - ", 1), 3);
    // A negative index is treated as 0.
    EXPECT_EQ(JEX_X509Name_FindEntry(name, CN, "JEX - ", -5), 0);
    // With no prefix, every CN matches: entries 0, 2 and 3, so index 1 gives 2.
    EXPECT_EQ(JEX_X509Name_FindEntry(name, CN, nullptr, 1), 2);
    EXPECT_EQ(JEX_X509Name_FindEntry(name, CN, "JEX - 002x", 0), -1);  // the value ends at its zero byte
    // The OID must match whole. "2.5.4" matches no attribute.
    EXPECT_EQ(JEX_X509Name_FindEntry(name, "2.5.4", nullptr, 0), -1);
    EXPECT_TRUE(TraceHas("index=2: prefix se neshoduje s hodnotou 'Jan'"));
    // Counts CN entries 0 and 3. A name with no such attribute gives 0, and a null name gives -1.
    EXPECT_EQ(JEX_X509Name_EntryCount(name, CN, "JEX - "), 2);
    EXPECT_EQ(JEX_X509Name_EntryCount(name, CN, nullptr), 3);
    EXPECT_EQ(JEX_X509Name_EntryCount(name, C, nullptr), 0);
    EXPECT_EQ(JEX_X509Name_EntryCount(nullptr, CN, nullptr), -1);
    EXPECT_EQ(JEX_X509Name_FindEntry(name, nullptr, nullptr, 0), -1);
    X509_NAME_free(name);
}

TEST_F(NameTest, SortIntoTheFixedOrder)
{
    char ou[] = "2.5.4.11", abc[] = "ABC", unique[] = "2.5.4.45";
    const JEX_X509NAME_ITEM prefixAbc[] = {{ou, abc}, {nullptr, nullptr}};
    const JEX_X509NAME_ITEM noUnique[] = {{unique, nullptr}, {nullptr, nullptr}};
    // Entries go into a fixed attribute order, with values of one attribute in byte order. Č
    // starts with byte 0xC4, so "Čech" sorts after "Dvořák". An exclude record with a value drops
    // matching entries; here "ABCD" and "AB" go and "XABC" stays. A record without a value drops
    // the attribute whole. An empty value leaves the values in input order.
    const struct {
        const char* what;
        X509_NAME* name;
        const JEX_X509NAME_ITEM* exclude;
        std::vector<std::string> expected;
    } cases[] = {
        {"types and values",
         Name({{OU, V_ASN1_UTF8STRING, "B"}, {C, V_ASN1_PRINTABLESTRING, "CZ"}, {OU, V_ASN1_UTF8STRING, "A"}}),
         nullptr,
         {"2.5.4.6=CZ", "2.5.4.11=A", "2.5.4.11=B"}},
        {"Czech values in byte order",
         Name({{OU, V_ASN1_UTF8STRING, "Čech"},
               {OU, V_ASN1_UTF8STRING, "Dvořák"},
               {OU, V_ASN1_UTF8STRING, "Adam"},
               {EMAIL, V_ASN1_IA5STRING, "a@jex.cz"},
               {CN, V_ASN1_UTF8STRING, "Novák", 1}}),
         nullptr,
         {"2.5.4.3=Novák", "2.5.4.11=Adam", "2.5.4.11=Dvořák", "2.5.4.11=Čech", std::string(EMAIL) + "=a@jex.cz"}},
        {"prefix exclusion",
         Name({{OU, V_ASN1_UTF8STRING, "ABCD"}, {OU, V_ASN1_UTF8STRING, "XABC"}, {OU, V_ASN1_UTF8STRING, "AB"}}),
         prefixAbc,
         {"2.5.4.11=XABC"}},
        {"unsupported type excluded whole",
         Name({{UNIQUE, V_ASN1_UTF8STRING, "U"}, {C, V_ASN1_PRINTABLESTRING, "CZ"}}),
         noUnique,
         {"2.5.4.6=CZ"}},
        {"an empty value stops the value sort",
         Name({{OU, V_ASN1_UTF8STRING, "B"}, {OU, V_ASN1_UTF8STRING, ""}, {OU, V_ASN1_UTF8STRING, "A"}}),
         nullptr,
         {"2.5.4.11=B", "2.5.4.11=", "2.5.4.11=A"}},
    };
    for (const auto& c : cases) {
        X509_NAME* out = JEX_X509Name_Sort(c.name, c.exclude);
        EXPECT_EQ(Entries(out), c.expected) << c.what;
        if (out) {
            // The last entry's RDN index equals its position, so each output entry is its own RDN,
            // even where the input joined two.
            EXPECT_EQ(X509_NAME_ENTRY_set(X509_NAME_get_entry(out, X509_NAME_entry_count(out) - 1)),
                      X509_NAME_entry_count(out) - 1)
                << c.what;
        }
        X509_NAME_free(out);
        X509_NAME_free(c.name);
    }

    X509_NAME* unsupported = Name({{C, V_ASN1_PRINTABLESTRING, "CZ"}, {UNIQUE, V_ASN1_UTF8STRING, "U"}});
    // An attribute outside the fixed order fails the sort unless it is excluded.
    EXPECT_EQ(JEX_X509Name_Sort(unsupported, nullptr), nullptr);
    EXPECT_TRUE(TraceHas("interni chyba - nepodporovana polozka x500UniqueIdentifier"));
    X509_NAME_free(unsupported);
    EXPECT_EQ(JEX_X509Name_Sort(nullptr, nullptr), nullptr);
}

TEST_F(NameTest, SortByOid)
{
    X509_NAME* name = Name({{EMAIL, V_ASN1_IA5STRING, "a@jex.cz"},
                            {C, V_ASN1_PRINTABLESTRING, "CZ"},
                            {CN, V_ASN1_UTF8STRING, "Zdeněk"},
                            {CN, V_ASN1_UTF8STRING, "Adéla"},
                            {OU, V_ASN1_UTF8STRING, "IT"}});
    // The resulting order puts the email OID after the 2.5.4 ones, and CN values in byte order:
    // "Adéla" before "Zdeněk".
    X509_NAME* out = JEX_X509Name_SortByOid(name, nullptr, nullptr);
    EXPECT_EQ(Entries(out), (std::vector<std::string>{"2.5.4.3=Adéla", "2.5.4.3=Zdeněk", "2.5.4.6=CZ", "2.5.4.11=IT",
                                                      std::string(EMAIL) + "=a@jex.cz"}));
    X509_NAME_free(out);

    char cn[] = "2.5.4.3", c[] = "2.5.4.6", z[] = "Z";
    const JEX_X509NAME_ITEM includeRecords[] = {{cn, nullptr}, {c, nullptr}, {nullptr, nullptr}};
    // The include list is taken as an item array built by SetItems, while the exclude list is a
    // plain record array.
    JEX_X509NAME_ITEM** include = JEX_X509Name_SetItems(2, includeRecords);
    const JEX_X509NAME_ITEM exclude[] = {{cn, z}, {nullptr, nullptr}};
    // Only CN and C are kept, and the exclude record drops CN values starting with "Z".
    out = JEX_X509Name_SortByOid(name, include, exclude);
    EXPECT_EQ(Entries(out), (std::vector<std::string>{"2.5.4.3=Adéla", "2.5.4.6=CZ"}));
    // Entry 2 of the input, "Zdeněk", is the one reported as excluded.
    EXPECT_TRUE(TraceHas("polozka #2 vyjmuta"));
    X509_NAME_free(out);
    JEX_X509Name_FreeItems(include);

    char ou[] = "2.5.4.11";
    const JEX_X509NAME_ITEM onlyOu[] = {{ou, nullptr}, {nullptr, nullptr}};
    JEX_X509NAME_ITEM** includeOu = JEX_X509Name_SetItems(1, onlyOu);
    X509_NAME* nothing = Name({{C, V_ASN1_PRINTABLESTRING, "CZ"}});
    // If nothing matches the include list, the result is an empty name, not null.
    out = JEX_X509Name_SortByOid(nothing, includeOu, nullptr);
    ASSERT_NE(out, nullptr);
    EXPECT_EQ(X509_NAME_entry_count(out), 0);
    X509_NAME_free(out);
    X509_NAME_free(nothing);
    JEX_X509Name_FreeItems(includeOu);
    X509_NAME_free(name);
}

TEST_F(NameTest, Compare)
{
    char ou[] = "2.5.4.11";
    const JEX_X509NAME_ITEM noOu[] = {{ou, nullptr}, {nullptr, nullptr}};
    // The result is 0 for equal, 1 for different and -1 on error. RDN order and string type do not
    // count, and excluded attributes are skipped. Two null names are equal, and one null name
    // differs.
    const struct {
        const char* what;
        X509_NAME* a;
        X509_NAME* b;
        const JEX_X509NAME_ITEM* exclude;
        int result;
    } cases[] = {
        {"RDN order and string type",
         Name({{C, V_ASN1_PRINTABLESTRING, "CZ"},
               {CN, V_ASN1_UTF8STRING, "Jan Novák"},
               {OU, V_ASN1_PRINTABLESTRING, "IT"}}),
         Name({{OU, V_ASN1_UTF8STRING, "IT"}, {CN, V_ASN1_BMPSTRING, Bmp("Jan Novák")}, {C, V_ASN1_UTF8STRING, "CZ"}}),
         nullptr, 0},
        {"other value", Name({{CN, V_ASN1_UTF8STRING, "Jan Novák"}}), Name({{CN, V_ASN1_UTF8STRING, "Jan Novak"}}),
         nullptr, 1},
        {"excluded difference", Name({{CN, V_ASN1_UTF8STRING, "Jan"}, {OU, V_ASN1_UTF8STRING, "A"}}),
         Name({{CN, V_ASN1_UTF8STRING, "Jan"}, {OU, V_ASN1_UTF8STRING, "B"}}), noOu, 0},
        {"unsupported string type", Name({{CN, V_ASN1_T61STRING, "Jan"}}), Name({{CN, V_ASN1_UTF8STRING, "Jan"}}),
         nullptr, -1},
        {"both missing", nullptr, nullptr, nullptr, 0},
        {"one missing", Name({{CN, V_ASN1_UTF8STRING, "Jan"}}), nullptr, nullptr, 1},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(JEX_X509Name_Compare(c.a, c.b, nullptr, c.exclude), c.result) << c.what;
        X509_NAME_free(c.a);
        X509_NAME_free(c.b);
    }
}

// A value with a zero byte inside keeps its full length: text forms write the
// byte as "\00" and go on with what follows it.
TEST_F(NameTest, ZeroByteInAValueIsEscapedAndWhatFollowsKept)
{
    // The certificate's subject CN holds a zero byte inside its value.
    X509* cert = JexTestKit::MakeNulNameCertificate();
    ASSERT_NE(cert, nullptr);
    const X509_NAME* subject = X509_get_subject_name(cert);

    // Print writes the zero byte as the three characters \00 and keeps the text after it.
    EXPECT_EQ(Take(JEX_X509Name_Print(subject, "UTF-8", 0)),
              "C=US,O=Python Software Foundation,CN=null.python.org\\00example.org,"
              "emailAddress=python-dev@python.org");

    const std::vector<std::pair<std::string, std::string>> expected = {
        {C, "US"},
        {O, "Python Software Foundation"},
        {CN, "null.python.org\\00example.org"},
        {EMAIL, "python-dev@python.org"},
    };
    // GetItems escapes the zero byte the same way in both charsets, so no '?' replacement shows.
    for (const char* charset : {"UTF-8", "CP1250"})
        EXPECT_EQ(Items(JEX_X509Name_GetItems(subject, charset, '?')), expected) << charset;

    // The OID sort copies whole values, and a name cut at the zero byte
    // compares as another name.
    X509_NAME* sorted = JEX_X509Name_SortByOid(subject, nullptr, nullptr);
    // The OID sort copies the CN value at full length, including its zero byte.
    EXPECT_EQ(Entries(sorted), (std::vector<std::string>{std::string(CN) + "=" + JexTestKit::NulName::kCommonName,
                                                         "2.5.4.6=US", "2.5.4.10=Python Software Foundation",
                                                         std::string(EMAIL) + "=python-dev@python.org"}));
    X509_NAME* cut = Name({{C, V_ASN1_PRINTABLESTRING, "US"},
                           {O, V_ASN1_UTF8STRING, "Python Software Foundation"},
                           {CN, V_ASN1_UTF8STRING, "null.python.org"},
                           {EMAIL, V_ASN1_IA5STRING, "python-dev@python.org"}});
    EXPECT_EQ(JEX_X509Name_Compare(subject, subject, nullptr, nullptr), 0);
    // A name whose CN ends at the zero byte differs from the full subject.
    EXPECT_EQ(JEX_X509Name_Compare(subject, cut, nullptr, nullptr), 1);
    X509_NAME_free(cut);
    X509_NAME_free(sorted);
    X509_free(cert);
}
