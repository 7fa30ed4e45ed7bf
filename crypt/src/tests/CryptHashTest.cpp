/*
 * Checks CryptHash, a streaming message digest chosen by a small integer hash id, together with
 * its static lookups from OpenSSL NIDs, algorithm names and ids to EVP_MD objects. As GetEvpMd's
 * table shows, ids 1 to 5 are SHA-1, SHA-224, SHA-256, SHA-384 and SHA-512, and other ids fail.
 * Failures surface as CryptException with a code and a detail text that the tests pin.
 */
#include "crypt/src/CryptHash.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "crypt/src/CryptException.h"

namespace {

using JexCrypt2Lib::CryptException;
using JexCrypt2Lib::CryptHash;

// Writes two lowercase hex digits per byte, high nibble first: byte 0xa9 gives "a9".
std::string Hex(const std::vector<unsigned char>& bytes)
{
    static const char* digits = "0123456789abcdef";
    std::string out;
    for (unsigned char b : bytes) {
        out += digits[b >> 4];
        out += digits[b & 15];
    }
    return out;
}

// Fails unless f throws CryptException with exactly this code and message. An exception of another
// type escapes the test.
template <typename F>
void ExpectCryptException(F&& f, int code, const std::wstring& detail)
{
    try {
        f();
        FAIL() << "no exception";
    } catch (const CryptException& e) {
        EXPECT_EQ(e.GetCode(), code);
        EXPECT_EQ(e.GetMessage(), detail);
    }
}

struct Vector {
    int hash;
    std::string hex;  // digest of "abc"
};

TEST(CryptHashTest, KnownVectorsOfAbc)
{
    const Vector vectors[] = {
        {1, "a9993e364706816aba3e25717850c26c9cd0d89d"},
        {2, "23097d223405d8228642a477bda255b32aadbce4bda0b3f7e36c9da7"},
        {3, "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
        {4, "cb00753f45a35e8bb5a03d699ac65007272c32ab0eded1631a8b605a43ff5bed8086072ba1e7cc2358baeca134c825a7"},
        {5, "ddaf35a193617abacc417349ae20413112e6fa4e89a97ea20a9eeee64b55d39a2192992a274fc1a836ba3c23a3feebbd"
            "454d4423643ce80e2a9ac94fa54ca49f"},
    };
    for (const auto& v : vectors) {
        CryptHash hash(v.hash);
        // Fed in two pieces through both overloads.
        hash.Update(reinterpret_cast<const unsigned char*>("a"), 1);
        hash.Update(std::vector<unsigned char>{'b', 'c'});
        // `out` starts non-empty. The expectations show that Final replaces its contents rather
        // than appending, and returns the digest length, for example 20 bytes for id 1.
        std::vector<unsigned char> out{1, 2, 3};
        const std::size_t length = hash.Final(out);
        EXPECT_EQ(length, v.hex.size() / 2) << v.hash;
        EXPECT_EQ(Hex(out), v.hex) << v.hash;
    }
}

TEST(CryptHashTest, EmptyInput)
{
    CryptHash hash(JexCrypt2Lib::cptHashSha256);
    std::vector<unsigned char> out;
    hash.Final(out);
    EXPECT_EQ(Hex(out), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
}

TEST(CryptHashTest, ConstructorRefusesNoneAndUnknown)
{
    // 0 and 6 sit just outside the id range. All three values fail in the constructor with code
    // 116.
    for (int value : {0, 6, -1})
        ExpectCryptException([&] { CryptHash h(value); }, 116, L"CryptHash - Error loading Message Digest");
}

TEST(CryptHashTest, FromNid)
{
    const std::pair<int, int> table[] = {{64, 1}, {675, 2}, {672, 3}, {673, 4}, {674, 5}};
    for (const auto& [nid, hash] : table)
        EXPECT_EQ(CryptHash::FromNid(nid), hash) << nid;
    ExpectCryptException([] { CryptHash::FromNid(0); }, 102, L"CryptHash - nid == NID_undef");
    // A known digest that has no hash id throws 113 with an empty detail, unlike the undefined
    // NID, which throws 102.
    ExpectCryptException([] { CryptHash::FromNid(4); }, 113, L"");  // MD5
}

// The same table without the throws: any other NID is no hash.
TEST(CryptHashTest, FromDigestNid)
{
    // FromDigestNid returns 0 instead of throwing, both for an undefined NID and for one without
    // an id.
    const std::pair<int, int> table[] = {{64, 1}, {675, 2}, {672, 3},  {673, 4}, {674, 5},
                                         {0, 0},  {4, 0},   {1097, 0}, {6, 0}};  // undef, MD5, SHA3-256, RSA
    for (const auto& [nid, hash] : table)
        EXPECT_EQ(CryptHash::FromDigestNid(nid), hash) << nid;
}

TEST(CryptHashTest, FromName)
{
    // Matching ignores case, but the hyphenated spelling "SHA-256" is refused here.
    const std::pair<const char*, int> table[] = {
        {"SHA1", 1}, {"sha224", 2}, {"sha256", 3}, {"Sha384", 4}, {"SHA512", 5}};
    for (const auto& [name, hash] : table)
        EXPECT_EQ(CryptHash::FromName(name), hash) << name;
    ExpectCryptException([] { CryptHash::FromName(nullptr); }, 102, L"CryptHash - pszName == NULL");
    ExpectCryptException([] { CryptHash::FromName("SHA-256"); }, 113, L"");
    ExpectCryptException([] { CryptHash::FromName("MD5"); }, 113, L"");
}

TEST(CryptHashTest, GetEvpMd)
{
    EXPECT_EQ(CryptHash::GetEvpMd(0), nullptr);
    EXPECT_EQ(CryptHash::GetEvpMd(6), nullptr);
    const std::pair<int, int> table[] = {
        {1, NID_sha1}, {2, NID_sha224}, {3, NID_sha256}, {4, NID_sha384}, {5, NID_sha512}};
    for (const auto& [hash, nid] : table) {
        const EVP_MD* md = CryptHash::GetEvpMd(hash);
        ASSERT_NE(md, nullptr) << hash;
        EXPECT_EQ(EVP_MD_get_type(md), nid);
    }
    EXPECT_EQ(EVP_MD_get_type(CryptHash::GetEvpMdByName("sha384")), NID_sha384);
    // Unlike GetEvpMd, which returns null for a bad id, GetEvpMdByName throws 113 for a name
    // outside the five.
    ExpectCryptException([] { CryptHash::GetEvpMdByName("RIPEMD160"); }, 113, L"");
}

}  // namespace
