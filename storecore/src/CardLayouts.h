// Constant descriptions of the store cards: card types by ATR, file layouts,
// key slots and command templates. Nothing in this program reads them; the
// store product's card services share the definitions.
#pragma once

#include <array>
#include <cstdint>
#include <unordered_map>
#include <vector>

namespace Sorvat::Core {

struct CardTypeRow {
    char name[64];  // zero-padded
    std::array<std::uint8_t, 36> atr;
    std::array<std::uint8_t, 36> mask;  // 0xFF for each byte that must match
    std::uint32_t atrLength;
};

using FilePath = std::vector<std::uint32_t>;  // from the master file down

struct CardLayout {
    std::uint32_t masterFile = 0x3F00;
    std::uint32_t directory1 = 0x3F10;
    std::uint32_t directory2 = 0x3F20;
    std::array<FilePath, 10> paths;
};

#pragma pack(push, 1)
struct KeySlot {
    std::uint8_t keyReference;
    std::uint8_t secondReference;
    std::uint8_t zero[2];
    std::uint32_t publicKeyFile;
    std::uint32_t privateKeyFile;
    std::uint32_t type;
};
#pragma pack(pop)
static_assert(sizeof(KeySlot) == 16, "a key-slot record is 16 bytes");

struct CardTables {
    std::vector<CardTypeRow> cardTypes;  // 7 rows
    std::array<CardLayout, 4> layouts;
    std::vector<FilePath> unusedPaths;  // beside layouts 3 and 4
    std::array<std::vector<KeySlot>, 4> keySlots;
    std::unordered_map<std::uint32_t, std::array<std::uint8_t, 10>> securityEnvironments;  // codes 2..6
    std::vector<std::uint8_t> secp384r1Oid;  // DER content of 1.3.132.0.34
    std::array<std::array<std::uint8_t, 16>, 4> serviceConstants;
};

// Built once on first use and kept until the program ends.
const CardTables& GetCardTables();

}  // namespace Sorvat::Core
