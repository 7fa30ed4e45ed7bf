// An element's header written in each form a DER reader may meet, for
// tables of awkward encodings: the short form, the long forms (one octet, a
// leading zero octet, four and five octets), the indefinite form, the tag
// number in a second tag byte, and a length one past the contents.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <vector>

namespace JexTestKit {

enum class DerHeader { Short, Long1, LeadingZero, Four, Five, Indefinite, HighTag, PastEnd };

inline constexpr DerHeader kDerHeaders[] = {DerHeader::Short,   DerHeader::Long1,  DerHeader::LeadingZero,
                                            DerHeader::Four,    DerHeader::Five,   DerHeader::Indefinite,
                                            DerHeader::HighTag, DerHeader::PastEnd};

inline const char* DerHeaderName(DerHeader form)
{
    static const char* const kNames[] = {"short",
                                         "long, one octet",
                                         "long, leading zero",
                                         "long, four octets",
                                         "long, five octets",
                                         "indefinite",
                                         "tag number in a second byte",
                                         "length past the end"};
    return kNames[static_cast<int>(form)];
}

// The element of `tag` (one byte, number below 31) and `content` (under 127
// octets) with its header in `form`; indefinite adds the end-of-contents.
inline std::vector<std::uint8_t> DerElement(std::uint8_t tag, const std::vector<std::uint8_t>& content, DerHeader form)
{
    const auto n = static_cast<std::uint8_t>(content.size());
    std::vector<std::uint8_t> out;
    switch (form) {
    case DerHeader::Short:
        out = {tag, n};
        break;
    case DerHeader::Long1:
        out = {tag, 0x81, n};
        break;
    case DerHeader::LeadingZero:
        out = {tag, 0x82, 0x00, n};
        break;
    case DerHeader::Four:
        out = {tag, 0x84, 0x00, 0x00, 0x00, n};
        break;
    case DerHeader::Five:
        out = {tag, 0x85, 0x00, 0x00, 0x00, 0x00, n};
        break;
    case DerHeader::Indefinite:
        out = {tag, 0x80};
        break;
    case DerHeader::HighTag:
        out = {static_cast<std::uint8_t>(tag | 0x1F), static_cast<std::uint8_t>(tag & 0x1F), n};
        break;
    case DerHeader::PastEnd:
        out = {tag, static_cast<std::uint8_t>(n + 1)};
        break;
    }
    out.insert(out.end(), content.begin(), content.end());
    if (form == DerHeader::Indefinite)
        out.insert(out.end(), {0x00, 0x00});
    return out;
}

inline std::vector<std::uint8_t> DerJoin(std::initializer_list<std::vector<std::uint8_t>> parts)
{
    std::vector<std::uint8_t> out;
    for (const auto& part : parts)
        out.insert(out.end(), part.begin(), part.end());
    return out;
}

}  // namespace JexTestKit
