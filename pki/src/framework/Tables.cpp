/*
 * Builds the library's constant lookup tables once each, as function-local statics, and gives
 * linear lookups over them. Algorithm names are converted from wide text to UTF-8 when a table is
 * first built, so a lookup compares UTF-8 bytes. Each accessor returns a reference to its static
 * table, and each lookup returns a pointer into one, so results stay valid for the rest of the
 * program.
 */
#include "pki/src/framework/Tables.h"

#include "pki/src/framework/Utils.h"

namespace DuzERA2Lib {

// A maximum of 0 copies the minimum: {L"SHA256", 256, 0} gives 256..256, while {L"AES", 128, 256}
// keeps 128..256. The OID stays empty and the class stays -1.
AlgorithmRecord::AlgorithmRecord(const std::wstring& wideName, int minimum, int maximum)
    : name(ConvertFromWString(wideName, "UTF-8")), minBits(minimum), maxBits(maximum == 0 ? minimum : maximum)
{
}

// Unlike the three-argument form, a maximum of 0 is kept as 0, so RsassaPssRecord has minBits 0
// and maxBits 0.
AlgorithmRecord::AlgorithmRecord(const std::wstring& wideName, const std::string& oidText, int minimum, int maximum,
                                 int algorithmClass)
    : name(ConvertFromWString(wideName, "UTF-8")), oid(oidText), minBits(minimum), maxBits(maximum),
      algClass(algorithmClass)
{
}

// Function-local statics: built on first use, so no table depends on the
// order in which static objects of different files are made.
const std::vector<AlgorithmRecord>& CngAlgorithmTable()
{
    // Every row uses the three-argument constructor, so every row has an empty OID and class -1.
    static const std::vector<AlgorithmRecord> table = {
        {L"SHA256", 256, 0},      {L"SHA384", 384, 0},      {L"SHA512", 512, 0},      {L"SHA1", 160, 0},
        {L"HMAC-SHA256", 256, 0}, {L"HMAC-SHA384", 384, 0}, {L"HMAC-SHA512", 512, 0}, {L"HMAC-SHA1", 160, 0},
        {L"MD2", 128, 0},         {L"MD4", 128, 0},         {L"MD5", 128, 0},         {L"HMAC-MD2", 128, 0},
        {L"HMAC-MD4", 128, 0},    {L"HMAC-MD5", 128, 0},    {L"AES", 128, 256},       {L"AES-CMAC", 128, 256},
        {L"AES-GMAC", 128, 256},  {L"RSA", 512, 16384},     {L"ECDSA", 256, 521},     {L"ECDSA_P256", 256, 0},
        {L"ECDSA_P384", 384, 0},  {L"ECDSA_P521", 521, 0},  {L"ECDH", 256, 521},      {L"ECDH_P256", 256, 0},
        {L"ECDH_P384", 384, 0},   {L"ECDH_P521", 521, 0},   {L"DSA", 512, 3072},
    };
    return table;
}

const AlgorithmRecord* FindCngAlgorithm(std::string_view name)
{
    // The compare is exact and case-sensitive: "SHA256" finds its row, "sha256" gives null. The
    // first matching row wins.
    for (const AlgorithmRecord& r : CngAlgorithmTable())
        if (r.name == name)
            return &r;
    return nullptr;
}

const AlgorithmRecord& RsassaPssRecord()
{
    static const AlgorithmRecord record(L"rsassaPss", "1.2.840.113549.1.1.10", 0, 0, 1);
    return record;
}

const std::vector<std::wstring>& CardTypeNames()
{
    static const std::vector<std::wstring> names = {L"Jex Starcos 3 eSign", L"Jex Starcos 3", L"G&D Starcos 3.0",
                                                    L"Jex Starcos 3.7"};
    return names;
}

const std::vector<DigestNameEntry>& DigestNameMap()
{
    static const std::vector<DigestNameEntry> map = {
        {257, "md4"}, {4, "md5"}, {64, "Sha1"}, {672, "Sha256"}, {673, "Sha384"}, {674, "Sha512"},
    };
    return map;
}

const char* HashNameForNid(int nid)
{
    // The scan is linear and the first matching NID wins: 672 gives "Sha256", and an unlisted NID
    // gives null. The returned name is a string literal, so the caller must not free it.
    for (const DigestNameEntry& e : DigestNameMap())
        if (e.nid == nid)
            return e.hashName;
    return nullptr;
}

const std::vector<OidMechanism>& Pkcs11HashMechanisms()
{
    static const std::vector<OidMechanism> list = {
        {"1.3.14.3.2.26", 0x220},          {"2.16.840.1.101.3.4.2.1", 0x250}, {"2.16.840.1.101.3.4.2.2", 0x260},
        {"2.16.840.1.101.3.4.2.3", 0x270}, {"2.16.840.1.101.3.4.2.4", 0x255},
    };
    return list;
}

const std::vector<OidMechanism>& Pkcs11KeyPairGenMechanisms()
{
    static const std::vector<OidMechanism> list = {
        {"1.2.840.113549.1.1.1", 0x0},
        {"1.3.14.3.2.12", 0x10},
        {"1.2.840.10045.2.1", 0x1040},
    };
    return list;
}

const std::vector<OidMechanism>& Pkcs11SignatureMechanisms()
{
    // The first row pairs dsa-with-sha224 with 0x12 as the list was handed
    // down; nothing reads the list.
    static const std::vector<OidMechanism> list = {
        {"2.16.840.1.101.3.4.3.1", 0x12}, {"1.2.840.113549.1.1.1", 0x1},   {"1.2.840.113549.1.1.5", 0x6},
        {"1.2.840.113549.1.1.11", 0x40},  {"1.2.840.113549.1.1.12", 0x41}, {"1.2.840.113549.1.1.13", 0x42},
        {"1.2.840.10045.4.1", 0x1042},
    };
    return list;
}

const std::vector<AlgorithmRecord>& NamedCurves()
{
    // The names are empty, so a search by name cannot tell these rows apart. The five-argument
    // constructor sets the minimum and maximum to the same value and leaves the class at -1.
    static const std::vector<AlgorithmRecord> list = {
        {L"", "1.2.840.10045.3.1.7", 256, 256, -1},
        {L"", "1.3.132.0.34", 384, 384, -1},
        {L"", "1.3.132.0.35", 521, 521, -1},
    };
    return list;
}

}  // namespace DuzERA2Lib
