// Value types of the time-stamp library and its hash helpers.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <openssl/evp.h>

namespace JexTsp2Lib {

enum TspHashAlgorithm : std::int32_t {
    tspHashNone = 0,
    tspHashSHA1 = 1,
    tspHashSHA224 = 2,
    tspHashSHA256 = 3,
    tspHashSHA384 = 4,
    tspHashSHA512 = 5,
};

// A big-endian unsigned integer (serial number, nonce) of at most 512 bytes;
// length 0 means absent.
struct TspIntegerBuffer {
    static constexpr std::uint32_t kCapacity = 512;
    unsigned char data[kCapacity] = {};
    std::uint32_t length = 0;

    bool operator==(const TspIntegerBuffer& other) const;
    // Decimal text; empty when absent.
    std::string ToDecimal() const;
    // Lowercase hexadecimal text; empty when absent.
    std::string ToHex() const;
    // Replaces the value; more than kCapacity bytes is code 103.
    void Assign(const unsigned char* bytes, std::uint32_t count);
};

struct TspMessageImprint {
    TspHashAlgorithm hashAlgorithm = tspHashNone;
    std::vector<unsigned char> hashedMessage;
};

struct TspAccuracy {
    std::optional<std::uint32_t> seconds;
    std::optional<std::uint16_t> milliseconds;
    std::optional<std::uint16_t> microseconds;
};

// The algorithm of a dotted hash OID. Null: 102; an OID of no listed hash: 112.
TspHashAlgorithm TspHash(const char* oid);
// OpenSSL's digest of the algorithm; null for none or an unknown value.
const EVP_MD* TspHash(TspHashAlgorithm algorithm);
// "SHA1" .. "SHA512", empty otherwise.
std::string TspHashName(TspHashAlgorithm algorithm);

// Lowercase hexadecimal text of bytes; "None" when there are none.
std::wstring HexOrNone(const std::vector<unsigned char>& bytes);

}  // namespace JexTsp2Lib
