// Texts of names and string values as the certificate list shows them.
#include <gtest/gtest.h>

#include <openssl/asn1.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/objects.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "app/request/internal/CertText.h"
#include "platform/win_codepage.h"

namespace {

// Deleter that lets std::unique_ptr release an ASN1_STRING through ASN1_STRING_free, so a failed
// ASSERT inside the loop below still frees the value.
struct StringFree {
    void operator()(ASN1_STRING* s) const { ASN1_STRING_free(s); }
};
using StringPtr = std::unique_ptr<ASN1_STRING, StringFree>;

// Same ownership for X509_NAME: the name and all its entries go with X509_NAME_free when the
// pointer leaves scope.
struct NameFree {
    void operator()(X509_NAME* n) const { X509_NAME_free(n); }
};
using NamePtr = std::unique_ptr<X509_NAME, NameFree>;

// What a string value reads as through OpenSSL's own UTF-8 conversion
// (octet strings: their bytes in the ANSI code page); false where that fails.
bool ThroughUtf8(const ASN1_STRING* value, std::wstring& text)
{
    // Octet strings skip ASN1_STRING_to_UTF8 and are read byte by byte through the ANSI code page,
    // which is the reading StringValueText is expected to give them.
    if (ASN1_STRING_type(value) == V_ASN1_OCTET_STRING) {
        text = certtext::AnsiBytesText(ASN1_STRING_get0_data(value), ASN1_STRING_length(value));
        return true;
    }
    unsigned char* utf8 = nullptr;
    // On success OpenSSL allocates utf8 and returns its byte count; a negative count means nothing
    // was allocated, so the early return leaks nothing and leaves text as the caller had it.
    const int length = ASN1_STRING_to_UTF8(&utf8, value);
    if (length < 0)
        return false;
    // The length is passed explicitly so an embedded NUL, as in "a\0b", stays in the string
    // instead of ending it.
    text = win::Utf8ToWide(std::string(reinterpret_cast<const char*>(utf8), static_cast<std::size_t>(length)));
    OPENSSL_free(utf8);
    return true;
}

// Every one of the twelve types is run against each of the nine contents, 108 values in all.
// StringValueText must succeed exactly where the reference conversion does and give the same text.
TEST(CertText, StringValuesReadAsOpenSslConvertsThem)
{
    const int types[] = {V_ASN1_UTF8STRING,     V_ASN1_NUMERICSTRING,   V_ASN1_PRINTABLESTRING, V_ASN1_T61STRING,
                         V_ASN1_VIDEOTEXSTRING, V_ASN1_IA5STRING,       V_ASN1_GRAPHICSTRING,   V_ASN1_VISIBLESTRING,
                         V_ASN1_GENERALSTRING,  V_ASN1_UNIVERSALSTRING, V_ASN1_BMPSTRING,       V_ASN1_OCTET_STRING};
    // The contents mix valid and invalid bytes for each type. The three-byte and one-byte ones,
    // for example, are not whole characters of a BMP string (two bytes each) or of a universal
    // string (four bytes each).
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
            // ASN1_STRING_set stores the bytes without checking them against the type, so invalid
            // content reaches both conversions unchanged.
            StringPtr value(ASN1_STRING_type_new(type));
            ASSERT_TRUE(ASN1_STRING_set(value.get(), content.data(), static_cast<int>(content.size())));
            std::wstring expected;
            // The sentinel shows whether StringValueText writes to its output when it fails; it
            // must not.
            std::wstring text = L"unchanged";
            const bool converts = ThroughUtf8(value.get(), expected);
            // The type number and the content are streamed so that a failing pair can be picked
            // out among the 108.
            EXPECT_EQ(certtext::StringValueText(value.get(), text), converts) << type << " " << content;
            if (converts)
                EXPECT_EQ(text, expected) << type << " " << content;
            else
                EXPECT_EQ(text, L"unchanged") << type << " " << content;
        }
    }
}

// A set of 0 starts a new RDN, and a set of -1 adds the entry to the RDN of the entry before it; a
// loc of -1 appends at the end. ASSERT_TRUE here only returns from Add, but the failure still
// fails the calling test.
void Add(X509_NAME* name, const char* field, int type, const std::string& value, int set)
{
    ASSERT_TRUE(X509_NAME_add_entry_by_txt(name, field, type, reinterpret_cast<const unsigned char*>(value.data()),
                                           static_cast<int>(value.size()), -1, set));
}

// Values with a leading or trailing space, or with any of , " + = < > # ; or a newline, are
// wrapped in double quotes, and inner quotes are doubled: say "hi" becomes "say ""hi""". A UTF-8
// value with none of these comes out as wide text, unquoted.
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
    // An attribute without a known key is written as OID. followed by its dotted text.
    EXPECT_EQ(certtext::X500NameText(empty.get()), L"OID.1.3.6.1.4.1.99999.2=\"\"");

    // Keys for the known attributes, "OID." for others; one RDN of two
    // attributes joined by " + ".
    NamePtr name(X509_NAME_new());
    Add(name.get(), "C", MBSTRING_ASC, "CZ", 0);
    Add(name.get(), "emailAddress", MBSTRING_ASC, "a@b.cz", 0);
    Add(name.get(), "1.3.6.1.4.1.99999.1", MBSTRING_UTF8, "Private", 0);
    Add(name.get(), "OU", MBSTRING_UTF8, "One", 0);
    // Its set of -1 puts serialNumber into the OU's RDN, which the text joins with " + " rather
    // than ", ".
    Add(name.get(), "serialNumber", MBSTRING_ASC, "PNOCZ-1", -1);  // joins the OU's RDN
    Add(name.get(), "DC", MBSTRING_ASC, "example", 0);
    // The expected text keys emailAddress as E and serialNumber as SERIALNUMBER, not by OpenSSL's
    // short names.
    EXPECT_EQ(certtext::X500NameText(name.get()),
              L"C=CZ, E=a@b.cz, OID.1.3.6.1.4.1.99999.1=Private, OU=One + SERIALNUMBER=PNOCZ-1, DC=example");

    std::vector<TRDNAttr> attributes;
    // The attributes come out flat, one per entry in name order, so the two-attribute RDN still
    // yields two entries and six in all.
    ASSERT_TRUE(certtext::DecodeNameAttributes(name.get(), attributes));
    ASSERT_EQ(attributes.size(), 6u);
    EXPECT_EQ(attributes[2], TRDNAttr(L"1.3.6.1.4.1.99999.1", L"Private", 13));
    EXPECT_EQ(attributes[4], TRDNAttr(L"2.5.4.5", L"PNOCZ-1", 4));
}

using Der = std::vector<unsigned char>;

// A DER element with a short-form length.
Der Tlv(unsigned char tag, const Der& content)
{
    // The single length byte is the content size, so this form holds only for contents of at most
    // 127 bytes; Tlv(0x04, {1, 2, 3, 4}) gives 04 04 01 02 03 04.
    Der out{tag, static_cast<unsigned char>(content.size())};
    out.insert(out.end(), content.begin(), content.end());
    return out;
}

Der Text(const std::string& text)
{
    // Copies the characters as bytes, without the terminating NUL.
    return Der(text.begin(), text.end());
}

Der Cat(std::initializer_list<Der> parts)
{
    // Joins the parts in the order given, e.g. two elements that Tlv(0x30, ...) then wraps into
    // one SEQUENCE.
    Der out;
    for (const Der& part : parts)
        out.insert(out.end(), part.begin(), part.end());
    return out;
}

// One extension as it should appear in the certificate: oid in dotted form, value the DER put into
// extnValue byte for byte, and critical defaulting to false so that most cases can leave it out.
struct RawExtension {
    const char* oid;
    Der value;
    bool critical = false;
};

// A signed certificate carrying the extensions as given, bytes and all.
Der CertificateWith(const std::vector<RawExtension>& extensions)
{
    // The key is generated once and reused for every certificate, since only the extensions differ
    // between cases.
    static EVP_PKEY* key = EVP_EC_gen("P-256");
    X509* cert = X509_new();
    // Version value 2 is X.509 v3, the version that carries extensions.
    X509_set_version(cert, 2);
    ASN1_INTEGER_set(X509_get_serialNumber(cert), 7);
    X509_NAME_add_entry_by_txt(X509_get_subject_name(cert), "CN", MBSTRING_ASC,
                               reinterpret_cast<const unsigned char*>("Subject"), -1, -1, 0);
    X509_NAME_add_entry_by_txt(X509_get_issuer_name(cert), "CN", MBSTRING_ASC,
                               reinterpret_cast<const unsigned char*>("Issuer"), -1, -1, 0);
    // Valid from now for one day (86400 seconds).
    X509_gmtime_adj(X509_getm_notBefore(cert), 0);
    X509_gmtime_adj(X509_getm_notAfter(cert), 86400);
    X509_set_pubkey(cert, key);
    for (const RawExtension& e : extensions) {
        // With no_name set to 1, OBJ_txt2obj reads only the numeric dotted form, so private arcs
        // need no registration.
        ASN1_OBJECT* oid = OBJ_txt2obj(e.oid, 1);
        ASN1_OCTET_STRING* value = ASN1_OCTET_STRING_new();
        ASN1_OCTET_STRING_set(value, e.value.data(), static_cast<int>(e.value.size()));
        // Extensions are built from raw bytes with no decoding, so duplicate, malformed and
        // unknown ones land in the certificate as given. The local extension, value and object are
        // freed in each round after adding.
        X509_EXTENSION* ext = X509_EXTENSION_create_by_OBJ(nullptr, oid, e.critical ? 1 : 0, value);
        X509_add_ext(cert, ext, -1);
        X509_EXTENSION_free(ext);
        ASN1_OCTET_STRING_free(value);
        ASN1_OBJECT_free(oid);
    }
    // Signing comes last so that the signature covers the final extension list.
    X509_sign(cert, key, EVP_sha256());
    unsigned char* raw = nullptr;
    const int length = i2d_X509(cert, &raw);
    // A failed encoding gives an empty vector, which Decode cannot parse, so the test's ASSERT on
    // the decoded pointers catches it.
    Der der(raw, raw + (length > 0 ? length : 0));
    OPENSSL_free(raw);
    X509_free(cert);
    return der;
}

struct X509Free {
    void operator()(X509* x) const { X509_free(x); }
};
using X509Ptr = std::unique_ptr<X509, X509Free>;

// Each call parses the bytes into a separate X509, so two decodes of one certificate share no
// extension cache.
X509Ptr Decode(const Der& der)
{
    const unsigned char* p = der.data();
    return X509Ptr(d2i_X509(nullptr, &p, static_cast<long>(der.size())));
}

Der Bytes(const ASN1_STRING* s)
{
    // A null string gives an empty vector, so a field absent on both sides compares equal.
    return s ? Der(ASN1_STRING_get0_data(s), ASN1_STRING_get0_data(s) + ASN1_STRING_length(s)) : Der();
}

std::vector<std::wstring> UsageTexts(const EXTENDED_KEY_USAGE* usages)
{
    std::vector<std::wstring> out;
    // A null stack gives an empty list. The texts come from certtext::ObjectText, so both sides
    // are rendered the same way.
    for (int i = 0; usages && i < sk_ASN1_OBJECT_num(usages); ++i)
        out.push_back(certtext::ObjectText(sk_ASN1_OBJECT_value(usages, i)));
    return out;
}

Der NamesDer(const GENERAL_NAMES* names)
{
    unsigned char* raw = nullptr;
    // Names are compared by their DER encoding; null names or a failed encoding give an empty
    // vector.
    const int length = names ? i2d_GENERAL_NAMES(names, &raw) : 0;
    Der out(raw, raw + (length > 0 ? length : 0));
    OPENSSL_free(raw);
    return out;
}

// Where the key extensions are read without OpenSSL's cache, they are what
// the cache gives on another decode of the same bytes, and the cache is
// valid; everywhere else they are left to OpenSSL.
TEST(CertText, KeyExtensionsReadAsOpenSslCachesThem)
{
    const char* ku = "2.5.29.15";
    const char* eku = "2.5.29.37";
    const char* ski = "2.5.29.14";
    const char* aki = "2.5.29.35";
    const char* san = "2.5.29.17";
    const char* bc = "2.5.29.19";
    const char* crldp = "2.5.29.31";
    // An OCTET STRING of four bytes: 04 04 01 02 03 04.
    const Der keyId = Tlv(0x04, {1, 2, 3, 4});
    const Der clientAuth = Tlv(0x30, Tlv(0x06, {0x2B, 6, 1, 5, 5, 7, 3, 2}));
    // A GeneralNames SEQUENCE holding one [1] rfc822Name.
    const Der email = Tlv(0x30, Tlv(0x81, Text("user@test.cz")));
    // DistributionPoints, then one DistributionPoint, its [0] distributionPoint, its [0] fullName
    // and one [6] URI.
    const Der uriPoint = Tlv(0x30, Tlv(0x30, Tlv(0xA0, Tlv(0xA0, Tlv(0x86, Text("http://a.test/c.crl"))))));
    struct Case {
        const char* what;
        std::vector<RawExtension> extensions;
        // direct is the result expected from ReadKeyExtensions: true where it reads the extensions
        // itself, false where it leaves them to OpenSSL.
        bool direct;
    };
    // Many cases that expect false also carry a valid subject key identifier. This checks that
    // nothing is read even when part of the certificate would decode.
    const Case cases[] = {
        {"no extensions", {}, true},
        {"a user certificate",
         {{ku, {0x03, 0x02, 0x06, 0xC0}, true},
          {eku, clientAuth},
          {ski, keyId},
          {aki, Tlv(0x30, Tlv(0x80, {0x0A, 0x0B}))},
          {san, email},
          {"2.5.29.32", Tlv(0x30, Tlv(0x30, Tlv(0x06, {0x2B, 6, 1, 4, 1})))}},
         true},
        {"key usage in its second byte", {{ku, {0x03, 0x03, 0x07, 0x80, 0x80}}}, true},
        {"empty key usage", {{ku, {0x03, 0x01, 0x00}}, {ski, keyId}}, false},
        {"key usage of zero bits", {{ku, {0x03, 0x02, 0x00, 0x00}}, {ski, keyId}}, false},
        {"key usage not a bit string", {{ku, {0x04, 0x01, 0x00}}, {ski, keyId}}, false},
        {"two subject key identifiers", {{ski, keyId}, {ski, keyId}}, false},
        {"subject key identifier not an octet string", {{ski, {0x03, 0x02, 0x00, 0x01}}}, false},
        {"authority key identifier by issuer and serial only",
         {{aki, Tlv(0x30, Cat({Tlv(0xA1, Tlv(0x82, Text("a"))), Tlv(0x82, {0x05})}))}, {ski, keyId}},
         true},
        {"broken authority key identifier", {{aki, {0x30, 0x05, 0x80, 0x04, 0x01}}, {ski, keyId}}, false},
        {"broken alternative names", {{san, {0x30, 0x03, 0x81, 0x05, 0x61}}, {ski, keyId}}, false},
        {"broken usages", {{eku, {0x30, 0x02, 0x02, 0x00}}, {ski, keyId}}, false},
        {"two key usages", {{ku, {0x03, 0x02, 0x07, 0x80}}, {ku, {0x03, 0x02, 0x07, 0x80}}}, false},
        {"basic constraints without a path length", {{bc, Tlv(0x30, {})}, {ski, keyId}}, true},
        {"basic constraints of a CA", {{bc, Tlv(0x30, {0x01, 0x01, 0xFF})}, {ski, keyId}}, true},
        {"basic constraints with a path length", {{bc, Tlv(0x30, {0x01, 0x01, 0xFF, 0x02, 0x01, 0x00})}}, false},
        {"basic constraints with a path length, not a CA", {{bc, Tlv(0x30, {0x02, 0x01, 0x01})}}, false},
        {"CRL distribution point by its full name", {{crldp, uriPoint}, {ski, keyId}}, true},
        {"CRL distribution point without a name or issuer", {{crldp, Tlv(0x30, Tlv(0x30, {}))}, {ski, keyId}}, false},
        {"CRL distribution point by its issuer only",
         {{crldp, Tlv(0x30, Tlv(0x30, Tlv(0xA2, Tlv(0x86, Text("http://a.test")))))}, {ski, keyId}},
         true},
        {"name constraints", {{"2.5.29.30", Tlv(0x30, Tlv(0xA0, Tlv(0x30, Tlv(0x82, Text("a.test")))))}}, false},
        {"an unknown critical extension, twice",
         {{"1.3.6.1.4.1.99999.7", {0x05, 0x00}, true}, {"1.3.6.1.4.1.99999.7", {0x05, 0x00}, true}, {ski, keyId}},
         true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const Der der = CertificateWith(c.extensions);
        X509Ptr ours = Decode(der);
        // A second, independent decode gives OpenSSL's cache to compare against, untouched by
        // ReadKeyExtensions.
        X509Ptr theirs = Decode(der);
        ASSERT_TRUE(ours && theirs);
        certtext::KeyExtensions read;
        // Clearing the queue first lets the next check require that ReadKeyExtensions leaves no
        // OpenSSL error behind, also when it declines.
        ERR_clear_error();
        EXPECT_EQ(certtext::ReadKeyExtensions(ours.get(), read), c.direct);
        EXPECT_EQ(ERR_peek_error(), 0u);
        if (!c.direct) {
            // When it declines, none of the four decoded fields may be set.
            EXPECT_FALSE(read.subjectKeyId || read.authorityKeyId || read.enhancedKeyUsage || read.subjectAltNames);
            continue;
        }
        // With purpose -1, X509_check_purpose only builds the extension cache and returns 1 when
        // that succeeds. A direct read is therefore accepted only where OpenSSL's cache is valid.
        EXPECT_EQ(X509_check_purpose(theirs.get(), -1, 0), 1);
        const AUTHORITY_KEYID* akid = read.authorityKeyId.get();
        // Only the key identifier of the authority key identifier is compared, since that is the
        // part the cache exposes.
        EXPECT_EQ(Bytes(akid ? akid->keyid : nullptr), Bytes(X509_get0_authority_key_id(theirs.get())));
        EXPECT_EQ(Bytes(read.subjectKeyId.get()), Bytes(X509_get0_subject_key_id(theirs.get())));
        const bool hasUsage = (X509_get_extension_flags(theirs.get()) & EXFLAG_KUSAGE) != 0;
        EXPECT_EQ(read.hasKeyUsage, hasUsage);
        // Where there is no key usage, both sides count as 0 and read.keyUsage is not compared.
        // Otherwise the cached flags are cut to their low 16 bits.
        EXPECT_EQ(read.hasKeyUsage ? read.keyUsage : 0,
                  hasUsage ? static_cast<int>(X509_get_key_usage(theirs.get()) & 0xFFFF) : 0);
        // X509_get_ext_d2i returns a freshly decoded copy owned by the caller, hence the free
        // after comparing.
        auto* usages =
            static_cast<EXTENDED_KEY_USAGE*>(X509_get_ext_d2i(theirs.get(), NID_ext_key_usage, nullptr, nullptr));
        EXPECT_EQ(UsageTexts(read.enhancedKeyUsage.get()), UsageTexts(usages));
        sk_ASN1_OBJECT_pop_free(usages, ASN1_OBJECT_free);
        auto* names =
            static_cast<GENERAL_NAMES*>(X509_get_ext_d2i(theirs.get(), NID_subject_alt_name, nullptr, nullptr));
        EXPECT_EQ(NamesDer(read.subjectAltNames.get()), NamesDer(names));
        GENERAL_NAMES_free(names);
    }
}

std::wstring DottedText(const ASN1_OBJECT* object)
{
    char buffer[128];
    // With no_name set to 1, the object is written in numeric dotted form; a non-positive result
    // gives an empty string.
    const int n = OBJ_obj2txt(buffer, sizeof buffer, object, 1);
    return win::Utf8ToWide(std::string(buffer, n > 0 ? static_cast<std::size_t>(n) : 0));
}

// Every attribute of a name gets its dotted text and, for the keys
// CertNameToStr knows, its key; others "OID." and the dotted text. The one
// walk gives both texts as each function alone does.
TEST(CertText, NameTextsCarryTheDottedTextOfEveryAttribute)
{
    // Dotted OIDs of the attributes whose keys the text should use; any OID not here should come
    // out as OID. followed by its dotted text.
    const std::map<std::wstring, std::wstring> keys = {
        {L"2.5.4.3", L"CN"},
        {L"2.5.4.7", L"L"},
        {L"2.5.4.10", L"O"},
        {L"2.5.4.11", L"OU"},
        {L"1.2.840.113549.1.9.1", L"E"},
        {L"2.5.4.6", L"C"},
        {L"2.5.4.8", L"S"},
        {L"2.5.4.9", L"STREET"},
        {L"2.5.4.12", L"T"},
        {L"2.5.4.42", L"G"},
        {L"2.5.4.43", L"I"},
        {L"2.5.4.4", L"SN"},
        {L"2.5.4.5", L"SERIALNUMBER"},
        {L"2.5.4.17", L"PostalCode"},
        {L"0.9.2342.19200300.100.1.25", L"DC"},
    };
    // The list includes attributes with no key in the map, and OIDs that are not name attributes
    // at all, such as extended key usages. This checks the OID. form, and that ObjectText gives
    // the dotted text for each.
    const int nids[] = {NID_commonName,
                        NID_localityName,
                        NID_organizationName,
                        NID_organizationalUnitName,
                        NID_pkcs9_emailAddress,
                        NID_countryName,
                        NID_stateOrProvinceName,
                        NID_streetAddress,
                        NID_title,
                        NID_givenName,
                        NID_initials,
                        NID_surname,
                        NID_serialNumber,
                        NID_postalCode,
                        NID_domainComponent,
                        NID_organizationIdentifier,
                        NID_pseudonym,
                        NID_name,
                        NID_server_auth,
                        NID_client_auth,
                        NID_code_sign,
                        NID_email_protect,
                        NID_time_stamp,
                        NID_OCSP_sign,
                        NID_ms_smartcard_login,
                        NID_ms_upn,
                        NID_dnQualifier};
    NamePtr name(X509_NAME_new());
    std::wstring x500;
    std::vector<TRDNAttr> expected;
    for (int nid : nids) {
        const ASN1_OBJECT* object = OBJ_nid2obj(nid);
        ASSERT_NE(object, nullptr) << nid;
        const std::wstring oid = DottedText(object);
        EXPECT_EQ(certtext::ObjectText(object), oid) << nid;
        // Values of one byte type, in one RDN two by two.
        const bool joins = X509_NAME_entry_count(name.get()) % 2 == 1;
        // Passing V_ASN1_UTF8STRING rather than an MBSTRING_ flag stores the value with that type
        // as given.
        ASSERT_TRUE(X509_NAME_add_entry_by_NID(name.get(), nid, V_ASN1_UTF8STRING,
                                               reinterpret_cast<const unsigned char*>("v"), 1, -1, joins ? -1 : 0));
        const auto key = keys.find(oid);
        // Within an RDN, attributes are joined by " + "; between RDNs they are joined by ", ".
        if (!x500.empty())
            x500 += joins ? L" + " : L", ";
        x500 += (key != keys.end() ? key->second : L"OID." + oid) + L"=v";
        // Each attribute is expected with its dotted OID, whether or not it has a key.
        expected.emplace_back(oid, L"v", 13);
    }
    // An attribute OpenSSL has no name for, and one whose value does not
    // convert (listed in the text, left out of the attributes).
    Add(name.get(), "1.3.6.1.4.1.99999.3.7", MBSTRING_UTF8, "Nov\xC3\xA1k", 0);
    x500 += L", OID.1.3.6.1.4.1.99999.3.7=Nov\u00E1k";
    expected.emplace_back(L"1.3.6.1.4.1.99999.3.7", L"Nov\u00E1k", 13);
    // A cut UTF-8 sequence.
    ASSERT_TRUE(X509_NAME_add_entry_by_NID(name.get(), NID_commonName, V_ASN1_UTF8STRING,
                                           reinterpret_cast<const unsigned char*>("\xC3"), 1, -1, 0));
    // The unconvertible value is listed in the text as an empty quoted value, and nothing is added
    // to expected for it.
    x500 += L", CN=\"\"";

    EXPECT_EQ(certtext::X500NameText(name.get()), x500);
    std::vector<TRDNAttr> attributes;
    ASSERT_TRUE(certtext::DecodeNameAttributes(name.get(), attributes));
    EXPECT_EQ(attributes, expected);
    // DescribeName replaces the text but appends to the list: the entry already there stays first,
    // and the name's attributes follow it.
    std::wstring both = L"old text";
    std::vector<TRDNAttr> listed{TRDNAttr(L"2.5.4.3", L"kept", 13)};
    certtext::DescribeName(name.get(), both, listed);
    EXPECT_EQ(both, x500);
    ASSERT_EQ(listed.size(), expected.size() + 1);
    EXPECT_TRUE(std::equal(expected.begin(), expected.end(), listed.begin() + 1));

    // An empty name: no text, no attributes.
    NamePtr empty(X509_NAME_new());
    // For an empty name the text is emptied and the list is left as it was; DecodeNameAttributes
    // reports false when there is no attribute.
    certtext::DescribeName(empty.get(), both, listed);
    EXPECT_EQ(both, L"");
    EXPECT_EQ(listed.size(), expected.size() + 1);
    EXPECT_FALSE(certtext::DecodeNameAttributes(empty.get(), attributes));
}

}  // namespace
