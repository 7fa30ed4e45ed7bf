/*
 * Derives a signature algorithm's hash name from its OpenSSL long name: the name is lowercased and
 * cut at "with", keeping the side away from the rsaencryption or ecdsa part. The exported function
 * copies the result with its terminating zero.
 */
#include "openssl_ext/src/jex_sighash.h"

#include <algorithm>
#include <cctype>
#include <cstring>
#include <string>

#include <openssl/objects.h>

namespace {

// The text before "with" (sha256withrsaencryption) or after it
// (ecdsa-with-sha384), without one separating character.
std::string HashPart(int nid)
{
    const char* longName = OBJ_nid2ln(nid);
    if (!longName)
        return {};
    std::string name(longName);
    std::transform(name.begin(), name.end(), name.begin(), [](unsigned char c) { return std::tolower(c); });
    std::size_t alg = name.find("rsaencryption");
    if (alg == std::string::npos)
        alg = name.find("ecdsa");
    if (alg == std::string::npos)
        return {};
    const std::size_t with = name.find("with");
    if (with == std::string::npos)
        return {};
    // For sha256withrsaencryption, with is 6 and alg is 10, which gives "sha256". Requiring with >
    // 0 keeps back() off an empty prefix.
    if (with < alg && with > 0) {
        std::string before = name.substr(0, with);
        if (!std::isalnum(static_cast<unsigned char>(before.back())))
            before.pop_back();
        return before;
    }
    // For ecdsa-with-sha384, with is 6 and alg is 0, so the tail "-sha384" is taken and its dash
    // dropped, giving "sha384".
    if (with + 4 < name.size()) {
        std::string after = name.substr(with + 4);
        if (!std::isalnum(static_cast<unsigned char>(after.front())))
            after.erase(0, 1);
        return after;
    }
    return {};
}

}  // namespace

extern "C" int JEX_SignatureHashName(int signatureNid, char* out, size_t size)
{
    const std::string part = HashPart(signatureNid);
    if (!out || part.size() + 1 > size)
        return -1;
    std::memcpy(out, part.c_str(), part.size() + 1);
    return static_cast<int>(part.size());
}
