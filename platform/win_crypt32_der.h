#pragma once
// One reader of DER element headers for every walk over encoded structures:
// each caller names what it takes besides plain DER (a one-byte tag and the
// shortest length form) in a Rules value. Indefinite lengths are taken only
// where the rules say so; otherwise a walker that meets one leaves the
// structure to OpenSSL's own decoders. Beside it, the one writer of DER
// headers for code that builds encodings by hand.

#include <climits>
#include <cstddef>
#include <vector>

namespace win::der {

// Tag numbers past 30, written in further tag bytes.
enum class TagNumbers {
    LowOnly,  // refused: the element's tag is its one tag byte
    Any,      // read, as ASN1_get_object reads them (up to INT_MAX)
};

// Definite lengths.
enum class Lengths {
    Shortest,   // DER: the short form below 128, else the fewest octets
    UpToFour,   // any form of at most four length octets (leading zeros and
                // long forms of small lengths included)
    AsOpenSsl,  // any form ASN1_get_object reads: leading zero octets
                // skipped, then at most eight octets of a value up to LONG_MAX
};

// Indefinite lengths (constructed elements only).
enum class Indefinite {
    Refused,
    HeaderOnly,  // read as ASN1_get_object reads them: an element without
                 // contents, so the walk goes on inside it
};

struct Rules {
    TagNumbers tags;
    Lengths lengths;
    Indefinite indefinite = Indefinite::Refused;
};

// What the signed-data walk and crypt32's decoders take: one-byte tags and
// lengths of up to four octets in any form.
inline constexpr Rules kShortHeaders{TagNumbers::LowOnly, Lengths::UpToFour};
// Every definite header OpenSSL's decoders read.
inline constexpr Rules kOpenSslHeaders{TagNumbers::Any, Lengths::AsOpenSsl};
// Every header ASN1_get_object reads, for walks that have always read their
// headers as it does.
inline constexpr Rules kAsn1GetObjectHeaders{TagNumbers::Any, Lengths::AsOpenSsl, Indefinite::HeaderOnly};
// DER headers with a one-byte tag.
inline constexpr Rules kDerHeaders{TagNumbers::LowOnly, Lengths::Shortest};

struct Element {
    unsigned char tag = 0;     // the first tag byte: class, constructed bit and number (0x1F: in further bytes)
    unsigned long number = 0;  // the tag number
    const unsigned char* start = nullptr;
    const unsigned char* content = nullptr;
    const unsigned char* end = nullptr;

    bool Constructed() const { return (tag & 0x20) != 0; }
    std::size_t Length() const { return static_cast<std::size_t>(end - content); }
    std::size_t Size() const { return static_cast<std::size_t>(end - start); }
};

// Reads the element at `at` (ending no later than `end`) and moves `at`
// past it; false, with `at` unchanged, where its header is not one the rules
// take or its contents run past `end`.
// Inlined: each caller's rules are constants, so only its own checks remain.
[[gnu::always_inline]] inline bool ReadElement(const unsigned char*& at, const unsigned char* end, Rules rules,
                                               Element& out)
{
    const unsigned char* p = at;
    if (end - p < 2)
        return false;
    const unsigned char first = *p++;
    unsigned long number = first & 0x1Fu;
    if (number == 0x1F) {
        if (rules.tags == TagNumbers::LowOnly)
            return false;
        number = 0;
        for (;;) {
            if (p == end || number > (INT_MAX >> 7))
                return false;
            const unsigned char c = *p++;
            number = (number << 7) | (c & 0x7Fu);
            if (!(c & 0x80))
                break;
        }
        if (p == end)
            return false;
    }
    std::size_t length = *p++;
    if (length == 0x80 && rules.indefinite == Indefinite::HeaderOnly) {
        if (!(first & 0x20))
            return false;
        length = 0;
    } else if (length & 0x80) {
        std::size_t octets = length & 0x7F;
        const auto left = static_cast<std::size_t>(end - p);
        if (octets == 0 || left < octets)
            return false;  // indefinite, or cut short
        switch (rules.lengths) {
        case Lengths::Shortest:
            if (octets > sizeof(std::size_t) || *p == 0)
                return false;
            break;
        case Lengths::UpToFour:
            if (octets > 4)
                return false;
            break;
        case Lengths::AsOpenSsl:
            // OpenSSL also wants an octet after the length octets.
            if (left < octets + 1)
                return false;
            while (octets > 0 && *p == 0) {
                ++p;
                --octets;
            }
            if (octets > sizeof(long))
                return false;
            break;
        }
        length = 0;
        for (; octets > 0; --octets)
            length = (length << 8) | *p++;
        if ((rules.lengths == Lengths::AsOpenSsl && length > static_cast<std::size_t>(LONG_MAX)) ||
            (rules.lengths == Lengths::Shortest && length < 0x80))
            return false;
    }
    if (static_cast<std::size_t>(end - p) < length)
        return false;
    out.tag = first;
    out.number = number;
    out.start = at;
    out.content = p;
    out.end = p + length;
    at = out.end;
    return true;
}

// Appends a DER header: the one-byte tag, then the length in its shortest
// form (one octet below 128, else 0x80 | n and the n octets, most
// significant first, with no leading zero).
inline void AppendHeader(std::vector<unsigned char>& out, unsigned char tag, std::size_t length)
{
    out.push_back(tag);
    if (length < 0x80) {
        out.push_back(static_cast<unsigned char>(length));
        return;
    }
    unsigned char octets[sizeof(std::size_t)];
    unsigned count = 0;
    for (; length; length >>= 8)
        octets[count++] = static_cast<unsigned char>(length & 0xFF);
    out.push_back(static_cast<unsigned char>(0x80 | count));
    while (count)
        out.push_back(octets[--count]);
}

}  // namespace win::der
