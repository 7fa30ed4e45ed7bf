// Reading the fields of the card's records.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "storecore/src/CardObject.h"

namespace Sorvat::Core {

// Where the store library keeps the fields of a card record.
namespace RecordField {
constexpr std::size_t Present = 0;  // non-zero: the record is in use
constexpr std::size_t Name = 1, NameLength = 79;
constexpr std::size_t Flags = 80;
constexpr std::size_t Number = 81;  // 32-bit big-endian
constexpr std::size_t Type = 92;    // 32-bit little-endian (files: 0 data, 4 request)
constexpr std::size_t Text = 96, TextLength = 16;  // containers: creation time DDMMYYYYhhmmss
constexpr std::size_t KeyNumber = 112;             // 32-bit big-endian
constexpr std::size_t KeyFlags = 116;              // bit 0: elliptic-curve key
constexpr std::size_t Value = 280;                 // 32-bit little-endian
constexpr std::size_t Size = 284;
}  // namespace RecordField

// Four bytes, most significant first (a record's identifier).
std::uint32_t ReadBigEndian32(const unsigned char* bytes);

// Records of kinds 2 to 4 name themselves in UTF-8, the others in the ANSI code page.
std::wstring RecordNameToWide(std::uint32_t kind, const unsigned char* bytes, std::size_t length);

// Validity of fourteen characters DDMMYYYYhhmmss read as UTC, in seconds since
// 1970. A field out of range throws std::out_of_range, a non-digit
// std::invalid_argument.
std::int64_t ValidityToUnixSeconds(const char* text);
// The same in 100-ns units since 1970.
std::int64_t ValidityToUnix100ns(const char* text);

// The key record's own data unless it is of kind 1 or empty; then its container's.
const std::vector<unsigned char>& KeyRecordData(const CardRecord& key, const CardRecord& container);

}  // namespace Sorvat::Core
