/*
 * Static tables map subject attribute OIDs to catalogue keys, and keys to short names, long names
 * and resource labels. Other tables map the five RSA signature OIDs to their hash OIDs, and RDN
 * string types to ASN.1 tags. Every lookup is a linear scan of a fixed array, so a repeated OID or
 * key would only ever yield its first row. Random digit texts come from getrandom, with
 * std::random_device taking over when that call fails for any reason other than an interrupt.
 */
#include "app/request/SubjectAttributes.h"

#include <sys/random.h>

#include <array>
#include <cerrno>
#include <random>

#include "app/shell/Messages.h"

namespace {

struct OidKey {
    const wchar_t* oid;
    int key;
};

// Searched front to back; the order is part of the catalogue.
constexpr std::array<OidKey, 26> kOidKeys = {{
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
}};

struct AttrInfo {
    int key;
    const wchar_t* shortName;
    const wchar_t* longName;
    unsigned labelId;
};

constexpr std::array<AttrInfo, 24> kAttrInfo = {{
    {13, L"CN", L"commonName", 33057},
    {14, L"C", L"countryName", 33059},
    {15, L"L", L"localityName", 33060},
    {16, L"ST", L"stateOrProvinceName", 33061},
    {17, L"O", L"organizationName", 33062},
    {18, L"OU", L"organizationalUnitName", 33063},
    {48, L"E", L"emailAddress", 33068},
    {99, L"G", L"givenName", 33066},
    {100, L"S", L"surname", 33058},
    {101, L"I", L"initials", 33067},
    {105, L"SN", L"serialNumber", 33069},
    {106, L"T", L"title", 33064},
    {129, L"serverAuth", L"TLS Web Server Authentication", 33152},
    {130, L"clientAuth", L"TLS Web Client Authentication", 33119},
    {131, L"codeSigning", L"Code Signing", 33153},
    {132, L"emailProtection", L"E-mail Protection", 33154},
    {173, L"NAME", L"name", 33065},
    {419, L"ik-mpsv", L"IK MPSV", 33105},
    {420, L"ids-mpsv", L"IDS MPSV", 33106},
    {509, L"GQ", L"generationQualifier", 33070},
    {510, L"PS", L"Pseudonym", 33071},
    {648, L"msSmartcardLogin", L"Microsoft Smartcard Login", 33120},
    {660, L"Ulice", L"streetAddress", 33094},
    {661, L"PS\u010C", L"postalCode", 33250},
}};

struct SignatureHash {
    const wchar_t* signatureOid;
    const wchar_t* hashOid;
};

constexpr const wchar_t* kRsaEncryption = L"1.2.840.113549.1.1.1";

// Both SHA-1 signature OIDs map to the same hash. For example 1.2.840.113549.1.1.11 splits into
// rsaEncryption and 2.16.840.1.101.3.4.2.1.
constexpr std::array<SignatureHash, 5> kSignatureHashes = {{
    {L"1.2.840.113549.1.1.5", L"1.3.14.3.2.26"},
    {L"1.3.14.3.2.29", L"1.3.14.3.2.26"},
    {L"1.2.840.113549.1.1.11", L"2.16.840.1.101.3.4.2.1"},
    {L"1.2.840.113549.1.1.12", L"2.16.840.1.101.3.4.2.2"},
    {L"1.2.840.113549.1.1.13", L"2.16.840.1.101.3.4.2.3"},
}};

const AttrInfo* FindAttrInfo(int key)
{
    for (const AttrInfo& row : kAttrInfo) {
        if (row.key == key)
            return &row;
    }
    return nullptr;
}

void FillRandom(unsigned char* bytes, std::size_t count)
{
    std::size_t done = 0;
    // getrandom may return fewer bytes than asked for, so the loop continues from `done`. EINTR
    // retries the same remainder.
    while (done < count) {
        const ssize_t n = ::getrandom(bytes + done, count - done, 0);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            // Kernels without getrandom: the library's device reads the
            // same system source.
            std::random_device device;
            // Only the bytes still missing are filled from the device; those already drawn stay.
            for (; done < count; ++done)
                bytes[done] = static_cast<unsigned char>(device());
            return;
        }
        done += static_cast<std::size_t>(n);
    }
}

}  // namespace

int GetAttrKeyByOid(const std::wstring& oid)
{
    for (const OidKey& row : kOidKeys) {
        if (oid == row.oid)
            return row.key;
    }
    return -1;
}

bool GetSubjectAttrInfo(int key, std::wstring& shortName, std::wstring& longName, std::wstring& label)
{
    const AttrInfo* row = FindAttrInfo(key);
    if (!row) {
        // All three outputs are overwritten even on failure, unlike GetSanItemLabel, which leaves
        // its output alone.
        shortName = longName = label = L"???";
        return false;
    }
    shortName = row->shortName;
    longName = row->longName;
    label = LoadResString(row->labelId);
    return true;
}

int GetSubjectAttrLabelId(int key)
{
    const AttrInfo* row = FindAttrInfo(key);
    return row ? static_cast<int>(row->labelId) : 0;
}

bool GetSanItemLabel(const std::wstring& kind, const std::wstring& value, std::wstring& label)
{
    unsigned id = 0;
    if (kind == L"1")
        id = 33085;
    else if (kind == L"2")
        id = 33086;
    else if (kind == L"3")
        id = 33087;
    else if (kind == L"1.3.6.1.4.1.311.20.2.3")
        id = 33192;
    else
        return false;
    label = LoadResString(id);
    // Only kind "1" gets a suffix, and only for the two catalogue OIDs. For 1.3.6.1.4.1.11801.2.1
    // it is ": " and string 33105.
    if (kind == L"1" && !value.empty()) {
        if (value == L"1.3.6.1.4.1.11801.2.1")
            label += L": " + LoadResString(33105);
        else if (value == L"1.3.6.1.4.1.11801.2.3")
            label += L": " + LoadResString(33106);
    }
    return true;
}

void SplitSignatureAlgOid(const std::wstring& signatureOid, std::wstring& keyAlgOid, std::wstring& hashOid)
{
    for (const SignatureHash& row : kSignatureHashes) {
        if (signatureOid == row.signatureOid) {
            keyAlgOid = kRsaEncryption;
            hashOid = row.hashOid;
            return;
        }
    }
    // Any OID not in the table passes through as both parts, so GetSignatureHashOid returns such
    // input unchanged.
    keyAlgOid = signatureOid;
    hashOid = signatureOid;
}

std::wstring GetSignatureHashOid(const std::wstring& signatureOid)
{
    std::wstring keyAlg;
    std::wstring hash;
    SplitSignatureAlgOid(signatureOid, keyAlg, hash);
    return hash;
}

std::wstring MakeRandomDigits()
{
    // The digits pair the two requests of one applicant at the authority;
    // a time-seeded generator would give two applicants of the same second
    // the same number. Bytes of 250 and above are drawn again so every digit
    // is equally likely.
    std::wstring digits;
    // 250 is the largest multiple of 10 within a byte's 256 values, so b % 10 over 0 to 249 hits
    // each digit exactly 25 times. A buffer of 16 bytes keeps about 15 of them, so one pass
    // usually gives all ten digits, and the surplus is discarded.
    while (digits.size() < 10) {
        unsigned char buffer[16];
        FillRandom(buffer, sizeof buffer);
        for (unsigned char b : buffer) {
            if (b < 250 && digits.size() < 10)
                digits += static_cast<wchar_t>(L'0' + b % 10);
        }
    }
    return digits;
}

int RdnTypeToAsn1Type(int rdnType)
{
    switch (rdnType) {
    case 2:  // octet string
        return 4;
    case 3:  // numeric
        return 18;
    case 4:  // printable
        return 19;
    case 5:  // teletex
        return 20;
    case 6:  // videotex
        return 21;
    case 7:  // IA5
        return 22;
    case 8:  // graphic
        return 25;
    case 9:  // visible
        return 26;
    case 10:  // general
        return 27;
    case 11:  // universal
        return 28;
    case 12:  // BMP
        return 30;
    default:  // UTF-8 and anything that names no string type
        return 12;
    }
}
