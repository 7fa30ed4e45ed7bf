/*
 * Checks the fixed card tables from GetCardTables against known values: card type names with their
 * ATR lengths, the file paths of each layout, key slots as raw 16-byte records, and the security
 * environments with the curve identifier. The tests only read the tables through a const
 * reference.
 */
#include <gtest/gtest.h>

#include <cstring>

#include "storecore/src/CardLayouts.h"

using namespace Sorvat::Core;

namespace {

TEST(CardLayoutsTest, CardTypesByNameAndAtrLength)
{
    const auto& t = GetCardTables();
    const std::pair<const char*, std::uint32_t> rows[] = {
        {"G&D Starcos 3.0", 21},     {"JEX Starcos 3 Type1", 18},   {"JEX Starcos 3 Type2", 22},  {"JEX Starcos 3", 17},
        {"JEX Starcos 3 eSign", 19}, {"JEX Starcos 3.7 eSign", 14}, {"JEX Starcos 3.7 eSign", 21}};
    // Rows are compared by position, so table order is part of what is tested; the name JEX
    // Starcos 3.7 eSign appears twice, told apart only by ATR length 14 or 21.
    ASSERT_EQ(t.cardTypes.size(), 7u);
    for (std::size_t i = 0; i < 7; ++i) {
        EXPECT_STREQ(t.cardTypes[i].name, rows[i].first);
        EXPECT_EQ(t.cardTypes[i].atrLength, rows[i].second);
        // Byte 63 must be zero, so every name stays terminated inside its fixed buffer.
        EXPECT_EQ(t.cardTypes[i].name[63], '\0');
    }
}

TEST(CardLayoutsTest, LayoutPaths)
{
    const auto& t = GetCardTables();
    const FilePath first12 = {0x3F00, 0x5620}, first34 = {0x3F00, 0x3F50, 0x5620};
    EXPECT_EQ(t.layouts[0].masterFile, 0x3F00u);
    EXPECT_EQ(t.layouts[0].directory1, 0x3F10u);
    EXPECT_EQ(t.layouts[0].directory2, 0x3F20u);
    // Layouts 0 and 1 share one path list, while layouts 2 and 3 start under 0x3F50 and differ at
    // index 6.
    EXPECT_EQ(t.layouts[0].paths, t.layouts[1].paths);
    EXPECT_EQ(t.layouts[0].paths[0], first12);
    EXPECT_EQ(t.layouts[0].paths[1], (FilePath{0x3F00, 0x3F10, 0x5600}));
    EXPECT_EQ(t.layouts[0].paths[9], (FilePath{0x3F00, 0x3F10, 0x5690}));
    EXPECT_EQ(t.layouts[2].paths[0], first34);
    EXPECT_EQ(t.layouts[2].paths[6], (FilePath{0x3F00, 0x3F50, 0x3F10, 0x5660}));
    EXPECT_EQ(t.layouts[3].paths[6], (FilePath{0x3F00, 0x3F50, 0x3F10, 0x5670}));
    EXPECT_EQ(t.layouts[3].paths[8], (FilePath{0x3F00, 0x3F50, 0x3F10, 0x5690}));
    // Layout 3 has an entry at index 9, but it is an empty path.
    EXPECT_TRUE(t.layouts[3].paths[9].empty());
    EXPECT_EQ(t.unusedPaths.size(), 4u);
}

TEST(CardLayoutsTest, KeySlotsAsSixteenByteRecords)
{
    const auto& t = GetCardTables();
    const std::size_t counts[] = {2, 4, 4, 2};
    for (std::size_t i = 0; i < 4; ++i)
        EXPECT_EQ(t.keySlots[i].size(), counts[i]);
    const KeySlot& s = t.keySlots[0][1];
    unsigned char bytes[16];
    // Copying the raw bytes pins KeySlot's field order, widths and padding, not just its values.
    std::memcpy(bytes, &s, 16);
    const unsigned char expected[16] = {0x04, 0x05, 0, 0, 0x02, 0x0F, 0, 0, 0x02, 0x0E, 0, 0, 5, 0, 0, 0};
    EXPECT_EQ(std::memcmp(bytes, expected, 16), 0);
    EXPECT_EQ(t.keySlots[3][1].keyReference, 0x14);
    EXPECT_EQ(t.keySlots[3][1].privateKeyFile, 0x0E16u);
}

TEST(CardLayoutsTest, SecurityEnvironmentsAndCurve)
{
    const auto& t = GetCardTables();
    ASSERT_EQ(t.securityEnvironments.size(), 5u);
    const std::pair<std::uint32_t, std::uint8_t> last[] = {{2, 0x10}, {3, 0x60}, {4, 0x30}, {5, 0x40}, {6, 0x50}};
    for (auto [code, byte] : last) {
        // All five environments share the first nine bytes and differ only in the last; at()
        // throws on a missing code, which fails the test.
        std::array<std::uint8_t, 10> want = {0x84, 0x03, 0x80, 0x01, 0x00, 0x89, 0x03, 0x13, 0x33, byte};
        EXPECT_EQ(t.securityEnvironments.at(code), want) << code;
    }
    EXPECT_EQ(t.secp384r1Oid, (std::vector<std::uint8_t>{0x2B, 0x81, 0x04, 0x00, 0x22}));
}

}  // namespace
