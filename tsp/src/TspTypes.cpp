/*
 * Implements the helpers of the value types: the integer buffer's comparison, text forms and
 * bounded copy, the mapping from dotted hash OIDs to the algorithm enum and from the enum to
 * OpenSSL digests, and hex text of byte vectors. The digest lookup goes through TspHashName, so
 * the five names there are the only ones OpenSSL is ever asked for.
 */
#include "tsp/src/TspTypes.h"

#include <cstring>

#include <openssl/bn.h>

#include "tsp/src/TspException.h"
#include "tsp/src/internal/Owners.h"

namespace JexTsp2Lib {

bool TspIntegerBuffer::operator==(const TspIntegerBuffer& other) const
{
    // Only the first length bytes count, so stale bytes past the end never make two equal values
    // differ.
    return length == other.length && std::memcmp(data, other.data, length) == 0;
}

std::string TspIntegerBuffer::ToDecimal() const
{
    if (length == 0)
        return {};
    // BN_bin2bn reads the bytes big-endian: {0x01, 0x00} becomes 256 and prints "256".
    ossl::BnPtr bn(BN_bin2bn(data, static_cast<int>(length), nullptr));
    // If either OpenSSL call fails, the result is empty text, the same as for an absent value.
    if (!bn)
        return {};
    ossl::OsslBufferPtr text(BN_bn2dec(bn.get()));
    return text ? std::string(static_cast<const char*>(text.get())) : std::string();
}

std::string TspIntegerBuffer::ToHex() const
{
    static const char digits[] = "0123456789abcdef";
    std::string out;
    for (std::uint32_t i = 0; i < length; ++i) {
        // High nibble first, and leading zero bytes are kept: {0x00, 0x0a} gives "000a", where
        // ToDecimal gives "10".
        out += digits[data[i] >> 4];
        out += digits[data[i] & 0x0f];
    }
    return out;
}

void TspIntegerBuffer::Assign(const unsigned char* bytes, std::uint32_t count)
{
    // The check comes before the copy, so data never overflows and a refused value leaves the old
    // one in place.
    if (count > kCapacity)
        ThrowTspException(103, nullptr);
    // With count zero, bytes is never read.
    if (count > 0)
        std::memcpy(data, bytes, count);
    length = count;
}

TspHashAlgorithm TspHash(const char* oid)
{
    if (!oid)
        ThrowTspException(102, L"TspHash - pszOID == NULL");
    static const std::pair<const char*, TspHashAlgorithm> table[] = {
        {"1.3.14.3.2.26", tspHashSHA1},
        {"2.16.840.1.101.3.4.2.4", tspHashSHA224},
        {"2.16.840.1.101.3.4.2.1", tspHashSHA256},
        {"2.16.840.1.101.3.4.2.2", tspHashSHA384},
        {"2.16.840.1.101.3.4.2.3", tspHashSHA512},
    };
    for (const auto& [text, alg] : table) {
        if (std::strcmp(text, oid) == 0)
            return alg;
    }
    ThrowTspException(112, nullptr);
}

const EVP_MD* TspHash(TspHashAlgorithm algorithm)
{
    const std::string name = TspHashName(algorithm);
    if (name.empty())
        return nullptr;
    const EVP_MD* md = EVP_get_digestbyname(name.c_str());
    // Only an unavailable SHA-1 comes back as null; any other listed hash that OpenSSL lacks
    // throws 112.
    if (!md && algorithm != tspHashSHA1) {
        const std::wstring detail =
            L"TspHash - " + std::wstring(name.begin(), name.end()) + L" not supported by this version of OpenSSL";
        ThrowTspException(112, detail.c_str());
    }
    return md;
}

std::string TspHashName(TspHashAlgorithm algorithm)
{
    switch (algorithm) {
    case tspHashSHA1:
        return "SHA1";
    case tspHashSHA224:
        return "SHA224";
    case tspHashSHA256:
        return "SHA256";
    case tspHashSHA384:
        return "SHA384";
    case tspHashSHA512:
        return "SHA512";
    default:
        return {};
    }
}

std::wstring HexOrNone(const std::vector<unsigned char>& bytes)
{
    if (bytes.empty())
        return L"None";
    static const wchar_t digits[] = L"0123456789abcdef";
    std::wstring out;
    for (unsigned char b : bytes) {
        out += digits[b >> 4];
        out += digits[b & 0x0f];
    }
    return out;
}

}  // namespace JexTsp2Lib
