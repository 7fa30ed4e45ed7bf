// Constant tables of the PKI library: CNG algorithms with their key-length
// ranges, the RSASSA-PSS record, store and card-type names, the digest map,
// the (unread) PKCS#11 lists and the named curves.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace DuzERA2Lib {

// One algorithm as providers describe it; class 0 hash, 1 signature,
// 2 key exchange, -1 not set.
struct AlgorithmRecord {
    std::string name;  // UTF-8
    std::string oid;
    int minBits = 0;
    int maxBits = 0;
    int algClass = -1;

    // maximum 0 means equal to the minimum; empty OID, class -1.
    AlgorithmRecord(const std::wstring& wideName, int minimum, int maximum);
    AlgorithmRecord(const std::wstring& wideName, const std::string& oidText, int minimum, int maximum,
                    int algorithmClass);
};

// The 27 CNG algorithms, hash rows first.
const std::vector<AlgorithmRecord>& CngAlgorithmTable();
// Exact name match in the table; null when absent.
const AlgorithmRecord* FindCngAlgorithm(std::string_view name);
// {"rsassaPss", "1.2.840.113549.1.1.10", 0, 0, 1}.
const AlgorithmRecord& RsassaPssRecord();

// Names of the current user's system stores.
inline constexpr const wchar_t* kStoreMy = L"MY";
inline constexpr const wchar_t* kStoreCA = L"CA";
inline constexpr const wchar_t* kStoreRoot = L"Root";
inline constexpr const wchar_t* kStoreAddressBook = L"AddressBook";
inline constexpr const wchar_t* kStoreRequest = L"REQUEST";

// "Jex Starcos 3 eSign", "Jex Starcos 3", "G&D Starcos 3.0", "Jex Starcos 3.7".
const std::vector<std::wstring>& CardTypeNames();

struct DigestNameEntry {
    int nid;
    const char* hashName;
};
// The six {NID, hash name} entries.
const std::vector<DigestNameEntry>& DigestNameMap();
// The hash name for an OpenSSL digest NID; null when not listed.
const char* HashNameForNid(int nid);

struct OidMechanism {
    const char* oid;
    std::uint32_t value;
};
// Kept for PKCS#11-based providers; nothing reads them.
const std::vector<OidMechanism>& Pkcs11HashMechanisms();
const std::vector<OidMechanism>& Pkcs11KeyPairGenMechanisms();
const std::vector<OidMechanism>& Pkcs11SignatureMechanisms();
// P-256, P-384, P-521 with empty names.
const std::vector<AlgorithmRecord>& NamedCurves();

}  // namespace DuzERA2Lib
