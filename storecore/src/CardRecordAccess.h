// Reading the fields of the card's records.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "storecore/src/CardObject.h"

namespace Sorvat::Core {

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
