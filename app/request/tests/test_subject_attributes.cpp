/*
 * Pins down the subject-attribute catalogue. It covers exact OID-to-key lookup, the short, long
 * and display names per key, and labels for alternative-name kinds. It also covers splitting RSA
 * signature OIDs into key and hash OIDs, mapping RDN string types to ASN.1 tags, and the ten-digit
 * random text. Each test runs a fixed table through the free functions and tags each failure with
 * the OID, key or kind, so a changed row fails by name.
 */
#include "app/request/SubjectAttributes.h"

#include <gtest/gtest.h>

#include <set>

namespace {

TEST(SubjectAttributeCatalogue, OidKeysInTableOrder)
{
    // Keys 649 and 126 resolve from their OIDs here, yet the next test expects GetSubjectAttrInfo
    // to fail for both, so an OID can have a key with no names behind it.
    const std::pair<const wchar_t*, int> rows[] = {
        {L"1.3.6.1.4.1.311.20.2.3", 649},
        {L"2.5.4.3", 13},
        {L"2.5.4.4", 100},
        {L"2.5.4.6", 14},
        {L"2.5.4.7", 15},
        {L"2.5.4.8", 16},
        {L"2.5.4.10", 17},
        {L"2.5.4.11", 18},
        {L"2.5.4.12", 106},
        {L"2.5.4.41", 173},
        {L"2.5.4.42", 99},
        {L"2.5.4.43", 101},
        {L"1.2.840.113549.1.9.1", 48},
        {L"2.5.4.5", 105},
        {L"2.5.4.44", 509},
        {L"2.5.4.65", 510},
        {L"2.5.4.9", 660},
        {L"2.5.4.17", 661},
        {L"1.3.6.1.4.1.11801.2.1", 419},
        {L"1.3.6.1.4.1.11801.2.3", 420},
        {L"2.5.29.37.0", 126},
        {L"1.3.6.1.5.5.7.3.1", 129},
        {L"1.3.6.1.5.5.7.3.2", 130},
        {L"1.3.6.1.5.5.7.3.3", 131},
        {L"1.3.6.1.5.5.7.3.4", 132},
        {L"1.3.6.1.4.1.311.20.2.2", 648},
    };
    for (const auto& [oid, key] : rows)
        EXPECT_EQ(GetAttrKeyByOid(oid), key) << oid;
    EXPECT_EQ(GetAttrKeyByOid(L"2.5.4.97"), -1);
    EXPECT_EQ(GetAttrKeyByOid(L" 2.5.4.3"), -1);
    EXPECT_EQ(GetAttrKeyByOid(L""), -1);
}

TEST(SubjectAttributeCatalogue, NamesAndLabelsOfEveryKey)
{
    const struct {
        int key;
        const wchar_t* shortName;
        const wchar_t* longName;
        const wchar_t* label;
    } rows[] = {
        {13, L"CN", L"commonName", L"Full name"},
        {14, L"C", L"countryName", L"Country"},
        {15, L"L", L"localityName", L"Location"},
        {16, L"ST", L"stateOrProvinceName", L"District"},
        {17, L"O", L"organizationName", L"Company name"},
        {18, L"OU", L"organizationalUnitName", L"Organisational unit"},
        {48, L"E", L"emailAddress", L"E-mail address"},
        {99, L"G", L"givenName", L"First name"},
        {100, L"S", L"surname", L"Surname"},
        {101, L"I", L"initials", L"Initials"},
        {105, L"SN", L"serialNumber", L"Serial number"},
        {106, L"T", L"title", L"Position in company"},
        {129, L"serverAuth", L"TLS Web Server Authentication", L"ServerAuthentication"},
        {130, L"clientAuth", L"TLS Web Client Authentication", L"ClientAuthentication"},
        {131, L"codeSigning", L"Code Signing", L"CodeSigning"},
        {132, L"emailProtection", L"E-mail Protection", L"EmailProtection"},
        {173, L"NAME", L"name", L"Name"},
        {419, L"ik-mpsv", L"IK MPSV", L"IK MLSA (MPSV)"},
        {420, L"ids-mpsv", L"IDS MPSV", L"IDS MLSA (MPSV)"},
        {509, L"GQ", L"generationQualifier", L"Generation qualifier"},
        {510, L"PS", L"Pseudonym", L"Pseudonym"},
        {648, L"msSmartcardLogin", L"Microsoft Smartcard Login", L"msSmartCardLogon"},
        {660, L"Ulice", L"streetAddress", L"Street and number"},
        {661, L"PS\u010C", L"postalCode", L"ZIP Code"},
    };
    for (const auto& row : rows) {
        // The same three checks run for every row, so the trace names the key whose row broke.
        SCOPED_TRACE(row.key);
        std::wstring s, l, label;
        EXPECT_TRUE(GetSubjectAttrInfo(row.key, s, l, label));
        EXPECT_EQ(s, row.shortName);
        EXPECT_EQ(l, row.longName);
        EXPECT_EQ(label, row.label);
    }
    for (int key : {649, 126, 0, -1}) {
        std::wstring s = L"x", l = L"x", label = L"x";
        EXPECT_FALSE(GetSubjectAttrInfo(key, s, l, label));
        EXPECT_EQ(s, L"???");
        EXPECT_EQ(l, L"???");
        EXPECT_EQ(label, L"???");
    }
}

TEST(SubjectAttributeCatalogue, AlternativeNameLabels)
{
    // Kind "1" gains a suffix only for the two OIDs that carry labels under keys 419 and 420; an
    // empty or unknown value such as 1.2.3 keeps the bare label. Kind "2" ignores the value, so
    // the same OID still yields the e-mail label.
    const struct {
        const wchar_t* kind;
        const wchar_t* value;
        const wchar_t* label;
    } rows[] = {
        {L"1", L"", L"Alternative name"},
        {L"1", L"1.3.6.1.4.1.11801.2.1", L"Alternative name: IK MLSA (MPSV)"},
        {L"1", L"1.3.6.1.4.1.11801.2.3", L"Alternative name: IDS MLSA (MPSV)"},
        {L"1", L"1.2.3", L"Alternative name"},
        {L"2", L"1.3.6.1.4.1.11801.2.1", L"E-mail address (RFC822)"},
        {L"3", L"", L"DNS name"},
        {L"1.3.6.1.4.1.311.20.2.3", L"", L"Universal principal name"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(std::wstring(row.kind) + L"/" + row.value);
        std::wstring label = L"old";
        EXPECT_TRUE(GetSanItemLabel(row.kind, row.value, label));
        EXPECT_EQ(label, row.label);
    }
    // An unknown kind returns false and leaves the label untouched, unlike GetSubjectAttrInfo,
    // which writes placeholders.
    std::wstring label = L"old";
    EXPECT_FALSE(GetSanItemLabel(L"4", L"", label));
    EXPECT_EQ(label, L"old");
}

TEST(SubjectAttributeCatalogue, SignatureAlgorithmSplit)
{
    // Every RSA signature OID here, 1.3.14.3.2.29 included, splits into the shared key OID
    // 1.2.840.113549.1.1.1 plus its own hash OID, and GetSignatureHashOid must agree with that
    // hash half.
    const std::pair<const wchar_t*, const wchar_t*> rsa[] = {
        {L"1.2.840.113549.1.1.5", L"1.3.14.3.2.26"},           {L"1.3.14.3.2.29", L"1.3.14.3.2.26"},
        {L"1.2.840.113549.1.1.11", L"2.16.840.1.101.3.4.2.1"}, {L"1.2.840.113549.1.1.12", L"2.16.840.1.101.3.4.2.2"},
        {L"1.2.840.113549.1.1.13", L"2.16.840.1.101.3.4.2.3"},
    };
    for (const auto& [sig, hash] : rsa) {
        std::wstring key, h;
        SplitSignatureAlgOid(sig, key, h);
        EXPECT_EQ(key, L"1.2.840.113549.1.1.1");
        EXPECT_EQ(h, hash);
        EXPECT_EQ(GetSignatureHashOid(sig), hash);
    }
    // An OID outside the RSA rows comes back unchanged in both outputs, and the match is exact, so
    // a trailing space makes even a known OID pass through as it is.
    std::wstring key, h;
    SplitSignatureAlgOid(L"1.2.840.10045.4.3.2", key, h);
    EXPECT_EQ(key, L"1.2.840.10045.4.3.2");
    EXPECT_EQ(h, L"1.2.840.10045.4.3.2");
    EXPECT_EQ(GetSignatureHashOid(L"1.2.840.113549.1.1.11 "), L"1.2.840.113549.1.1.11 ");
}

TEST(SubjectAttributeCatalogue, StringTypesKeepTheirKind)
{
    // RDN types 2 to 12 each map to their own tag, while 13 shares the result 12 with the unknown
    // values 0, 1 and 99.
    const std::pair<int, int> rows[] = {
        {2, 4},   {3, 18},  {4, 19},  {5, 20},  {6, 21}, {7, 22}, {8, 25},  {9, 26},
        {10, 27}, {11, 28}, {12, 30}, {13, 12}, {0, 12}, {1, 12}, {99, 12},
    };
    for (const auto& [rdn, asn1] : rows)
        EXPECT_EQ(RdnTypeToAsn1Type(rdn), asn1) << rdn;
}

TEST(SubjectAttributeCatalogue, RandomDigitsAreTenDigitsAndVary)
{
    std::set<std::wstring> seen;
    std::set<wchar_t> digits;
    // Fifty draws must all differ and together use all ten digits, so a fixed or repeating
    // generator fails on the set sizes.
    for (int i = 0; i < 50; ++i) {
        const std::wstring text = MakeRandomDigits();
        ASSERT_EQ(text.size(), 10u);
        for (wchar_t c : text) {
            ASSERT_TRUE(c >= L'0' && c <= L'9');
            digits.insert(c);
        }
        seen.insert(text);
    }
    EXPECT_EQ(seen.size(), 50u);
    EXPECT_EQ(digits.size(), 10u);
}

}  // namespace
