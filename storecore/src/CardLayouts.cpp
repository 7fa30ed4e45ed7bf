/*
 * Builds the constant card tables once and hands out a single shared instance. Row, Paths and Slot
 * each make one kind of entry, Build puts them together, and GetCardTables keeps the result in a
 * function-local static. The ATR bytes and the service constants stay all zero.
 */
#include "storecore/src/CardLayouts.h"

#include <cstring>
#include <string>

namespace Sorvat::Core {

namespace {

// The ATR and mask bytes and the four service constants belong to the
// product's release; rows carry their names and ATR lengths here.
CardTypeRow Row(const char* name, std::uint32_t atrLength)
{
    // Value-initialising zeroes every field, so the ATR bytes stay zero and name stays padded with
    // zeros.
    CardTypeRow row{};
    // Copies at most 63 characters, so the last byte of name is always the zero terminator.
    std::strncpy(row.name, name, sizeof row.name - 1);
    row.atrLength = atrLength;
    // atrLength must not exceed 36, the size of mask; only the first atrLength mask bytes become
    // 0xFF.
    for (std::uint32_t i = 0; i < atrLength; ++i)
        row.mask[i] = 0xFF;
    return row;
}

// Slot 0 holds first, and slot i+1 holds dir followed by files[i]. Files past the ninth are
// dropped, and unfilled slots stay empty.
std::array<FilePath, 10> Paths(const FilePath& first, const FilePath& dir, const std::vector<std::uint32_t>& files)
{
    std::array<FilePath, 10> paths{};
    paths[0] = first;
    for (std::size_t i = 0; i < files.size() && i + 1 < paths.size(); ++i) {
        paths[i + 1] = dir;
        paths[i + 1].push_back(files[i]);
    }
    return paths;
}

KeySlot Slot(std::uint8_t ref, std::uint8_t ref2, std::uint32_t pub, std::uint32_t priv, std::uint32_t type)
{
    return KeySlot{ref, ref2, {0, 0}, pub, priv, type};
}

CardTables Build()
{
    CardTables t;
    t.cardTypes = {Row("G&D Starcos 3.0", 21),      Row("JEX Starcos 3 Type1", 18), Row("JEX Starcos 3 Type2", 22),
                   Row("JEX Starcos 3", 17),        Row("JEX Starcos 3 eSign", 19), Row("JEX Starcos 3.7 eSign", 14),
                   Row("JEX Starcos 3.7 eSign", 21)};

    const std::vector<std::uint32_t> all = {0x5600, 0x5610, 0x5630, 0x5640, 0x5650, 0x5660, 0x5670, 0x5680, 0x5690};
    const std::vector<std::uint32_t> without5660 = {0x5600, 0x5610, 0x5630, 0x5640, 0x5650, 0x5670, 0x5680, 0x5690};
    t.layouts[0].paths = Paths({0x3F00, 0x5620}, {0x3F00, 0x3F10}, all);
    t.layouts[1].paths = t.layouts[0].paths;
    t.layouts[2].paths = Paths({0x3F00, 0x3F50, 0x5620}, {0x3F00, 0x3F50, 0x3F10}, all);
    // without5660 has eight files, so paths[9] of this layout stays an empty path.
    t.layouts[3].paths = Paths({0x3F00, 0x3F50, 0x5620}, {0x3F00, 0x3F50, 0x3F10}, without5660);
    t.unusedPaths = {
        {0x3F00, 0x3F50, 0x56A0}, {0x3F00, 0x3F50, 0x3F20, 0x56B0}, {0x3F00, 0x3F50, 0x56B0}, {0x3F00, 0x3F50, 0x56C0}};

    t.keySlots[0] = {Slot(0x01, 0x04, 0x0F01, 0x0E01, 4), Slot(0x04, 0x05, 0x0F02, 0x0E02, 5)};
    t.keySlots[1] = {Slot(0x0A, 0x21, 0x0F21, 0x0E21, 4), Slot(0x0C, 0x22, 0x0F22, 0x0E22, 4),
                     Slot(0x0E, 0x23, 0x0F23, 0x0E23, 4), Slot(0x10, 0x24, 0x0F24, 0x0E24, 4)};
    t.keySlots[2] = {Slot(0x02, 0x11, 0x0F11, 0x0E11, 4), Slot(0x04, 0x12, 0x0F12, 0x0E12, 4),
                     Slot(0x06, 0x13, 0x0F13, 0x0E13, 4), Slot(0x08, 0x14, 0x0F14, 0x0E14, 4)};
    t.keySlots[3] = {Slot(0x12, 0x15, 0x0F15, 0x0E15, 4), Slot(0x14, 0x16, 0x0F16, 0x0E16, 4)};

    const std::uint8_t lastBytes[] = {0x10, 0x60, 0x30, 0x40, 0x50};
    // The last byte is lastBytes[code - 2], so code 2 ends in 0x10 and code 6 ends in 0x50.
    for (std::uint32_t code = 2; code <= 6; ++code)
        t.securityEnvironments[code] = {0x84, 0x03, 0x80, 0x01, 0x00, 0x89, 0x03, 0x13, 0x33, lastBytes[code - 2]};

    t.secp384r1Oid = {0x2B, 0x81, 0x04, 0x00, 0x22};
    t.serviceConstants = {};
    return t;
}

}  // namespace

const CardTables& GetCardTables()
{
    // Built on the first call. Later calls return the same object, and C++ makes this one-time
    // initialisation thread-safe.
    static const CardTables tables = Build();
    return tables;
}

}  // namespace Sorvat::Core
