/*
 * Reads fields of the card's raw records: big-endian identifiers, names made wide according to the
 * record kind, the fourteen-digit validity text as Unix time, and the choice between a key
 * record's data and its container's.
 */
#include "storecore/src/CardRecordAccess.h"

#include <ctime>
#include <stdexcept>

#include "storecore/src/TextConvert.h"

namespace Sorvat::Core {

// Byte 0 is the most significant, so 00 00 01 02 gives 258; four bytes must be readable.
std::uint32_t ReadBigEndian32(const unsigned char* bytes)
{
    return (std::uint32_t(bytes[0]) << 24) | (std::uint32_t(bytes[1]) << 16) | (std::uint32_t(bytes[2]) << 8) |
           std::uint32_t(bytes[3]);
}

std::wstring RecordNameToWide(std::uint32_t kind, const unsigned char* bytes, std::size_t length)
{
    if (!bytes || length == 0)
        return {};
    // Both converters get a C string, so a name padded with zero bytes ends at its first zero.
    const std::string text(reinterpret_cast<const char*>(bytes), length);
    if (kind >= 2 && kind <= 4)
        return Utf8ToWide(text.c_str());
    return AnsiToWide(text.c_str());
}

namespace {

int Field(const char* text, std::size_t offset, std::size_t length, int low, int high)
{
    int value = 0;
    for (std::size_t i = 0; i < length; ++i) {
        const char c = text[offset + i];
        if (c < '0' || c > '9')
            throw std::invalid_argument("invalid stoi argument");
        value = value * 10 + (c - '0');
    }
    if (value < low || value > high)
        throw std::out_of_range("stoi argument out of range");
    return value;
}

}  // namespace

std::int64_t ValidityToUnixSeconds(const char* text)
{
    if (!text)
        throw std::invalid_argument("invalid stoi argument");
    std::tm tm{};
    // Days are checked only against 1 to 31, and timegm normalises the rest, so day 31 of month 02
    // is carried into the next month.
    tm.tm_mday = Field(text, 0, 2, 1, 31);
    tm.tm_mon = Field(text, 2, 2, 1, 12) - 1;
    tm.tm_year = Field(text, 4, 4, 1970, 9999) - 1900;
    tm.tm_hour = Field(text, 8, 2, 0, 23);
    tm.tm_min = Field(text, 10, 2, 0, 59);
    tm.tm_sec = Field(text, 12, 2, 0, 60);
    return static_cast<std::int64_t>(timegm(&tm));
}

std::int64_t ValidityToUnix100ns(const char* text)
{
    return ValidityToUnixSeconds(text) * 10000000LL;
}

// Returns a reference into one of the two arguments, so both records must outlive its use.
const std::vector<unsigned char>& KeyRecordData(const CardRecord& key, const CardRecord& container)
{
    if (key.kind != 1 && !key.data.empty())
        return key.data;
    return container.data;
}

}  // namespace Sorvat::Core
