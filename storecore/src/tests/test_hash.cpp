/*
 * Checks the SHA-1 hash object against standard vectors, its behaviour once finished, and its
 * DigestInfo encoding. It also checks the per-code table of DigestInfo prefix lengths and NIDs,
 * and that making a hash logs which implementation did the work. Hex turns hex text into bytes for
 * the comparisons.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "storecore/src/Hash.h"
#include "storecore/src/Logger.h"

using namespace Sorvat::Core;

namespace {

// Reads two hex digits at a time; a lone trailing digit is ignored.
std::vector<std::uint8_t> Hex(const char* text)
{
    std::vector<std::uint8_t> out;
    for (const char* p = text; p[0] && p[1]; p += 2)
        out.push_back(static_cast<std::uint8_t>(std::stoi(std::string(p, 2), nullptr, 16)));
    return out;
}

TEST(CoreHashTest, Sha1OfFipsVectors)
{
    HashSha1 abc("abc", 3);
    EXPECT_EQ(abc.GetDigest(), Hex("a9993e364706816aba3e25717850c26c9cd0d89d"));
    EXPECT_EQ(abc.GetDigestLength(), 20u);
    EXPECT_EQ(abc.GetNid(), 64);

    // The 56-byte message is fed in two Update halves and must hash the same as the whole.
    HashSha1 split("abcdbcdecdefdefgefghfghighij", 28);
    split.Update("hijkijkljklmklmnlmnomnopnopq", 28);
    EXPECT_EQ(split.GetDigest(), Hex("84983e441c3bd26ebaae4aa1f95129e5e54670f1"));

    // A null pointer with length 0 hashes the empty message.
    HashSha1 empty(nullptr, 0);
    EXPECT_EQ(empty.GetDigest(), Hex("da39a3ee5e6b4b0d3255bfef95601890afd80709"));
}

TEST(CoreHashTest, FinishedHashDoesNotChange)
{
    // After Finish, Update is ignored and a second Finish does not rehash, so the digest of "abc"
    // stays and GetDigest can be called repeatedly.
    HashSha1 h("abc", 3);
    h.Finish();
    h.Update("more", 4);
    h.Finish();
    EXPECT_EQ(h.GetDigest(), Hex("a9993e364706816aba3e25717850c26c9cd0d89d"));
    EXPECT_EQ(h.GetDigest(), Hex("a9993e364706816aba3e25717850c26c9cd0d89d"));
}

TEST(CoreHashTest, DigestInfoOfSha1Is35Bytes)
{
    HashSha1 h("abc", 3);
    const auto& info = h.GetDigestInfo();
    ASSERT_EQ(info.size(), 35u);
    // The first 15 bytes are the fixed SHA-1 prefix and the last 20 are the digest: 15 + 20 = 35.
    EXPECT_EQ(std::vector<std::uint8_t>(info.begin(), info.begin() + 15), Hex("3021300906052b0e03021a05000414"));
    EXPECT_EQ(std::vector<std::uint8_t>(info.begin() + 15, info.end()), h.GetDigest());
}

TEST(CoreHashTest, PrefixAndNidTable)
{
    // Row i holds the prefix length and NID for hash code i; codes 7 and 8 have no prefix.
    const std::pair<std::size_t, int> rows[] = {{18, 257}, {18, 4},   {15, 64}, {19, 675}, {19, 672},
                                                {19, 673}, {19, 674}, {0, 114}, {0, 0}};
    for (std::uint32_t code = 0; code < 9; ++code) {
        EXPECT_EQ(Hash::DigestInfoPrefix(code).size(), rows[code].first) << code;
        EXPECT_EQ(Hash::NidOf(code), rows[code].second) << code;
    }
    // Each prefix ends with the OCTET STRING header of its digest length.
    EXPECT_EQ(Hash::DigestInfoPrefix(4).back(), 0x20);
    EXPECT_EQ(Hash::DigestInfoPrefix(6).back(), 0x40);
}

TEST(CoreHashTest, LogsWhichImplementationHashes)
{
    std::string tmpl = (std::filesystem::temp_directory_path() / "jex_corehash_XXXXXX").string();
    // mkdtemp replaces the XXXXXX in place, so tmpl then names the created directory.
    ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
    const std::string path = tmpl + "/core.log";
    CoreLogger().SetPath(path);
    CoreLogger().SetLevel(3);
    HashSha1 h("abc", 3);
    CoreLogger().SetLevel(0);
    std::ifstream in(path);
    std::stringstream s;
    s << in.rdbuf();
    EXPECT_NE(s.str().find("| Hash - OpenSSL\n"), std::string::npos);
    std::filesystem::remove_all(tmpl);
}

}  // namespace
