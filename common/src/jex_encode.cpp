// Hexadecimal, Base64, URL and packed-BCD texts.
#include "common/src/jex_common.h"

#include <string>

#include "common/src/internal/jex_alloc.h"

using jexcommon::hexValue;
using jexcommon::xmalloc;
using jexcommon::xstrndup;

namespace {

// Indexed by a nibble from 0 to 15, so each byte yields two upper-case digits.
const char kHexDigits[] = "0123456789ABCDEF";
// Index i, from 0 to 63, holds the character for the six-bit value i; base64Value below maps
// characters back to these values.
const char kBase64Alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Gives a character's six-bit value, or -1 for any character outside the alphabet. The decoder
// skips those characters, so line breaks pass through. '=' also maps to -1, but the caller checks
// for it first.
int base64Value(unsigned char c)
{
    if (c >= 'A' && c <= 'Z')
        return c - 'A';
    if (c >= 'a' && c <= 'z')
        return c - 'a' + 26;
    if (c >= '0' && c <= '9')
        return c - '0' + 52;
    if (c == '+')
        return 62;
    if (c == '/')
        return 63;
    return -1;
}

// Bytes plus one zero byte, so a decoded text can be used as a string.
unsigned char* bytesBlock(const std::string& bytes, int* outCount)
{
    auto* block = static_cast<unsigned char*>(xmalloc(bytes.size() + 1));
    if (!bytes.empty())
        std::memcpy(block, bytes.data(), bytes.size());
    block[bytes.size()] = 0;
    if (outCount)
        *outCount = static_cast<int>(bytes.size());
    return block;
}

}  // namespace

extern "C" {

char* JEX_str2hex(const unsigned char* bytes, int count, const char* sep)
{
    // A count of 0 is accepted and gives an empty string; NULL bytes are allowed only in that
    // case.
    if (count < 0 || (!bytes && count > 0))
        return nullptr;
    std::string s;
    s.reserve(static_cast<size_t>(count) * (2 + (sep ? std::strlen(sep) : 0)));
    for (int i = 0; i < count; ++i) {
        // The separator goes between bytes and never before the first: the bytes 0x0A 0xFF with
        // ":" give "0A:FF".
        if (i > 0 && sep)
            s += sep;
        s += kHexDigits[bytes[i] >> 4];
        s += kHexDigits[bytes[i] & 0x0F];
    }
    return xstrndup(s);
}

unsigned char* JEX_hex2str(const char* text, int* outCount)
{
    if (!text)
        return nullptr;
    std::string bytes;
    int high = -1;
    // Any character for which hexValue gives a negative value is skipped, so the digits of a pair
    // can be split by separators.
    for (const char* p = text; *p; ++p) {
        int v = hexValue(static_cast<unsigned char>(*p));
        if (v < 0)
            continue;
        // high holds the first digit of a pair until the second arrives; -1 means no digit is
        // waiting.
        if (high < 0) {
            high = v;
        } else {
            bytes += static_cast<char>((high << 4) | v);
            high = -1;
        }
    }
    // The call fails on input without any complete pair, and on input with one digit left
    // unpaired.
    if (bytes.empty() || high >= 0)
        return nullptr;
    return bytesBlock(bytes, outCount);
}

char* JEX_Base64Encode(const unsigned char* bytes, int count, int lineLength, const char* sep)
{
    if (!bytes || count <= 0)
        return nullptr;
    // A nonzero lineLength needs a separator. With lineLength 0 and a separator, the check below
    // puts sep after every group of four characters.
    if (lineLength != 0 && !sep)
        return nullptr;
    std::string s;
    s.reserve(static_cast<size_t>(count) / 3 * 4 + 8);
    int sinceSep = 0;
    // Each pass turns up to three bytes into four characters; v holds those bytes as a 24-bit
    // number, first byte highest.
    for (int i = 0; i < count; i += 3) {
        unsigned v = static_cast<unsigned>(bytes[i]) << 16;
        int n = count - i;
        if (n > 1)
            v |= static_cast<unsigned>(bytes[i + 1]) << 8;
        if (n > 2)
            v |= bytes[i + 2];
        s += kBase64Alphabet[(v >> 18) & 0x3F];
        s += kBase64Alphabet[(v >> 12) & 0x3F];
        // A final group of one byte gives two characters plus "==", and a group of two bytes gives
        // three characters plus "="; the single byte 0x4D encodes as "TQ==".
        s += n > 1 ? kBase64Alphabet[(v >> 6) & 0x3F] : '=';
        s += n > 2 ? kBase64Alphabet[v & 0x3F] : '=';
        sinceSep += 4;
        // sinceSep counts the characters on the current line. The separator is added once that
        // count reaches lineLength, but not after the last group, so the text never ends with sep;
        // with lineLength 76 a break comes after every 19 groups.
        if (sep && sinceSep >= lineLength && i + 3 < count) {
            s += sep;
            sinceSep = 0;
        }
    }
    return xstrndup(s);
}

unsigned char* JEX_Base64Decode(const char* text, int* outCount)
{
    if (!text || !*text)
        return nullptr;
    std::string bytes;
    unsigned group = 0;
    int pending = 0;
    bool padded = false;
    // The first '=' ends decoding and nothing after it is read.
    for (const char* p = text; *p; ++p) {
        if (*p == '=') {
            padded = true;
            break;
        }
        int v = base64Value(static_cast<unsigned char>(*p));
        if (v < 0)
            continue;
        group = (group << 6) | static_cast<unsigned>(v);
        // Four six-bit values fill 24 bits, which come out as three bytes.
        if (++pending == 4) {
            bytes += static_cast<char>((group >> 16) & 0xFF);
            bytes += static_cast<char>((group >> 8) & 0xFF);
            bytes += static_cast<char>(group & 0xFF);
            group = 0;
            pending = 0;
        }
    }
    if (pending != 0) {
        // Only a padded group of two or three characters carries bytes.
        if (!padded || pending == 1)
            return nullptr;
        // Moves the pending values up to the top of the 24 bits. Two values carry 12 bits and
        // yield one byte; three carry 18 bits and yield two bytes. For "TQ==", T=19 and Q=16 give
        // the byte 0x4D.
        group <<= 6 * (4 - pending);
        bytes += static_cast<char>((group >> 16) & 0xFF);
        if (pending == 3)
            bytes += static_cast<char>((group >> 8) & 0xFF);
    }
    // Text made only of padding or skipped characters, such as "====", gives a zero-length block
    // with outCount 0, not NULL.
    return bytesBlock(bytes, outCount);
}

char* JEX_UrlDecode(const char* text)
{
    if (!text)
        return nullptr;
    std::string s;
    for (const char* p = text; *p; ++p) {
        // '+' stands for a space, as in form-encoded query strings: "a%20b+c" becomes "a b c".
        if (*p == '+') {
            s += ' ';
        } else if (*p == '%') {
            int hi = hexValue(static_cast<unsigned char>(p[1]));
            // p[2] is read only once p[1] is a hex digit, so a '%' at the end of the text does not
            // look past the terminator.
            int lo = hi < 0 ? -1 : hexValue(static_cast<unsigned char>(p[2]));
            if (hi < 0 || lo < 0)
                return nullptr;
            s += static_cast<char>((hi << 4) | lo);
            p += 2;
        } else {
            s += *p;
        }
    }
    return xstrndup(s);
}

unsigned char* JEX_Dec2Bcd(const char* digits, int* outCount)
{
    if (!digits || !*digits)
        return nullptr;
    size_t n = std::strlen(digits);
    for (size_t i = 0; i < n; ++i)
        if (digits[i] < '0' || digits[i] > '9')
            return nullptr;
    std::string bytes;
    size_t i = 0;
    // With an odd number of digits, the first digit gets a byte to itself with a zero high nibble:
    // "12345" gives 0x01 0x23 0x45.
    if (n % 2)
        bytes += static_cast<char>(digits[i++] - '0');
    // The digits left from i are now an even count, so digits[i + 1] is always a digit.
    for (; i < n; i += 2)
        bytes += static_cast<char>(((digits[i] - '0') << 4) | (digits[i + 1] - '0'));
    return bytesBlock(bytes, outCount);
}

char* JEX_Bcd2Dec(const unsigned char* bcd, int count)
{
    if (!bcd || count <= 0)
        return nullptr;
    std::string s;
    for (int i = 0; i < count; ++i) {
        int hi = bcd[i] >> 4, lo = bcd[i] & 0x0F;
        // A nibble above 9 makes the whole input invalid.
        if (hi > 9 || lo > 9)
            return nullptr;
        // Only the first byte's high nibble is dropped when it is zero, which matches the padding
        // from Dec2Bcd: {0x01,0x23} gives "123", but {0x00,0x12} gives "012".
        if (i > 0 || hi != 0)
            s += static_cast<char>('0' + hi);
        s += static_cast<char>('0' + lo);
    }
    return xstrndup(s);
}

}  // extern "C"
