// Charset conversion through iconv, hex unescaping and UTF-8 decoding.
#include <cerrno>
#include <climits>
#include <cstdio>
#include <string>

#include <iconv.h>
#include <sys/types.h>

#include "common/src/jex_common.h"
#include "common/src/internal/jex_alloc.h"
#include "platform/win_codepage.h"

using jexcommon::deliver;
using jexcommon::hexValue;
using jexcommon::xcalloc;
using jexcommon::xmalloc;
using jexcommon::xrealloc;

namespace {

// glibc iconv knows neither "char" nor "wchar_t" the way GNU libiconv does;
// the platform layer maps them (copied: its name stays valid for one call).
iconv_t openConverter(const char* to, const char* from)
{
    // Both names are held in std::string until iconv_open has read them.
    const std::string toName = win::IconvCharsetName(to);
    const std::string fromName = win::IconvCharsetName(from);
    return iconv_open(toName.c_str(), fromName.c_str());
}

// Output of a conversion: the caller's fixed buffer or an own block that
// grows by doubling.
struct Output {
    // Start of the output; owned and reallocated only when own is set.
    char* block;
    size_t room;
    // Bytes written so far; iconv continues from block + pos.
    size_t pos = 0;
    bool own;

    // A fixed caller buffer cannot grow. false then ends the conversion with a failure. An own
    // block doubles its room, and its contents and pos stay valid.
    bool grow()
    {
        if (!own)
            return false;
        room *= 2;
        block = static_cast<char*>(xrealloc(block, room));
        return true;
    }
};

// Writes the shift sequence that returns a stateful charset to its initial
// state; false when it does not fit a fixed buffer.
bool flushConverter(iconv_t cd, Output& o)
{
    for (;;) {
        char* op = o.block + o.pos;
        size_t left = o.room - o.pos;
        // A NULL input asks iconv only to write the reset sequence into the remaining room. On
        // E2BIG an own block grows and the call is repeated.
        size_t r = iconv(cd, nullptr, nullptr, &op, &left);
        o.pos = static_cast<size_t>(op - o.block);
        if (r != static_cast<size_t>(-1))
            return true;
        if (errno != E2BIG || !o.grow())
            return false;
    }
}

// Unescapes the text, then converts the UTF-8 it spells.
char* convertUnescaped(char* out, size_t outSize, const char* text, const char* charset, const char* replacement,
                       int escape, int flags)
{
    // A new block, so the caller's out can receive the converted text. The unescaped text ends at
    // its first zero byte for the conversion, which measures it with strlen.
    char* plain = JEX_UnescapeHex(nullptr, 0, text, flags);
    if (!plain)
        return nullptr;
    char* r = JEX_ConvertFromUTF8(out, outSize, plain, charset, replacement, escape);
    std::free(plain);
    return r;
}

}  // namespace

namespace {

// Converts inLeft bytes of UTF-8 at in into o, a character the charset lacks
// as its stand-in (replacement text or "\XX" escapes), then flushes the
// shift state. false when a character cannot be converted or does not fit.
bool convertInto(iconv_t cd, const char* text, size_t inLeft, Output& o, const char* replacement, int escape)
{
    char* in = const_cast<char*>(text);
    bool ok = true;
    while (ok && inLeft > 0) {
        char* op = o.block + o.pos;
        size_t outLeft = o.room - o.pos;
        // iconv moves in, inLeft and op past what it handled. pos is recomputed from op because
        // grow may move the block.
        size_t r = iconv(cd, &in, &inLeft, &op, &outLeft);
        o.pos = static_cast<size_t>(op - o.block);
        // Any result other than -1 means all remaining input was consumed.
        if (r != static_cast<size_t>(-1))
            break;
        int err = errno;
        // Output full. Retrying after a successful grow resumes where iconv stopped. For a fixed
        // buffer, ok turns false and ends the loop.
        if (err == E2BIG) {
            ok = o.grow();
            continue;
        }
        // Without a replacement and without escape, the conversion is strict. An error other than
        // an invalid or incomplete sequence fails as well.
        if ((err != EILSEQ && err != EINVAL) || (!replacement && !escape)) {
            ok = false;
            break;
        }
        // An unconvertible character: skip it and write its stand-in.
        int n = JEX_UTF8Decode(reinterpret_cast<const unsigned char*>(in),
                               static_cast<int>(inLeft > INT_MAX ? INT_MAX : inLeft), nullptr);
        // n is the length of the character at in, so exactly its bytes are skipped. Bytes that are
        // not valid UTF-8 fail the call.
        if (n <= 0) {
            ok = false;
            break;
        }
        std::string standIn;
        // Escape takes precedence over a replacement text. Example: the two bytes C3 A9 become the
        // six characters \C3\A9.
        if (escape) {
            char hex[4];
            for (int i = 0; i < n; ++i) {
                std::snprintf(hex, sizeof hex, "\\%02X", static_cast<unsigned char>(in[i]));
                standIn += hex;
            }
        } else {
            standIn = replacement;
        }
        in += n;
        inLeft -= static_cast<size_t>(n);
        if (o.own) {
            while (static_cast<ssize_t>(o.room - o.pos) - static_cast<ssize_t>(inLeft) <
                   static_cast<ssize_t>(standIn.size()))
                o.grow();
        } else if (o.room - o.pos < standIn.size()) {
            ok = false;
            break;
        }
        std::memcpy(o.block + o.pos, standIn.data(), standIn.size());
        o.pos += standIn.size();
    }
    // The shift state is flushed only after a successful conversion, so a stateful charset ends in
    // its initial state.
    return ok && flushConverter(cd, o);
}

}  // namespace

extern "C" {

char* JEX_ConvertFromUTF8(char* out, size_t outSize, const char* text, const char* charset, const char* replacement,
                          int escape)
{
    if (!text || !charset)
        return nullptr;
    // A given buffer of size 0 cannot hold even a terminator.
    if (out && outSize == 0)
        return nullptr;
    iconv_t cd = openConverter(charset, "UTF-8");
    if (cd == reinterpret_cast<iconv_t>(-1))
        return nullptr;

    size_t len = std::strlen(text);
    // Without out, the block starts at len + 1 bytes and doubles as needed.
    Output o{out, out ? outSize : len + 1, 0, out == nullptr};
    if (o.own)
        o.block = static_cast<char*>(xmalloc(o.room));

    // The terminator is converted as well.
    bool ok = convertInto(cd, text, len + 1, o, replacement, escape);
    if (iconv_close(cd) != 0)
        ok = false;
    if (!ok) {
        if (o.own)
            std::free(o.block);
        return nullptr;
    }
    // An own block is trimmed to the bytes written, which include the converted terminator.
    if (o.own)
        o.block = static_cast<char*>(xrealloc(o.block, o.pos));
    return o.block;
}

char* JEX_ConvertBytesFromUTF8(const char* bytes, size_t len, const char* charset, const char* replacement, int escape,
                               size_t* outLen)
{
    // A NULL bytes pointer is accepted only with len 0. It is then replaced by an empty text, so
    // iconv gets a valid pointer.
    if ((!bytes && len) || !charset) {
        errno = EINVAL;
        return nullptr;
    }
    iconv_t cd = openConverter(charset, "UTF-8");
    if (cd == reinterpret_cast<iconv_t>(-1))
        return nullptr;  // errno from iconv_open
    // Four bytes more than the input, so a short input in a wider charset seldom needs a grow.
    Output o{nullptr, len + 4, 0, true};
    o.block = static_cast<char*>(xmalloc(o.room));
    bool ok = convertInto(cd, bytes ? bytes : "", len, o, replacement, escape);
    if (iconv_close(cd) != 0)
        ok = false;
    if (!ok) {
        std::free(o.block);
        // Every failure after the converter opens reports EILSEQ, including a failing iconv_close.
        errno = EILSEQ;
        return nullptr;
    }
    // The count excludes the four zero bytes appended below.
    if (outLen)
        *outLen = o.pos;
    // Four zero bytes end the text in any charset, UTF-16 and UTF-32 too.
    o.block = static_cast<char*>(xrealloc(o.block, o.pos + 4));
    std::memset(o.block + o.pos, 0, 4);
    return o.block;
}

char* JEX_ConvertFromEscapedUTF8Ex(char* out, size_t outSize, const char* text, const char* charset,
                                   const char* replacement, int escape)
{
    return convertUnescaped(out, outSize, text, charset, replacement, escape, JEX_UNESCAPE_BACKSLASH);
}

char* JEX_ConvertFromEscapedUTF8(char* out, size_t outSize, const char* text, const char* charset)
{
    return convertUnescaped(out, outSize, text, charset, nullptr, 0, JEX_UNESCAPE_BACKSLASH);
}

char* JEX_ConvertFromXEscapedUTF8Ex(char* out, size_t outSize, const char* text, const char* charset,
                                    const char* replacement, int escape)
{
    return convertUnescaped(out, outSize, text, charset, replacement, escape, JEX_UNESCAPE_BACKSLASH_X);
}

char* JEX_ConvertFromXEscapedUTF8(char* out, size_t outSize, const char* text, const char* charset)
{
    return convertUnescaped(out, outSize, text, charset, nullptr, 0, JEX_UNESCAPE_BACKSLASH_X);
}

char* JEX_ConvertCharset(const char* text, const char* fromCharset, const char* toCharset)
{
    if (!text || !fromCharset || !toCharset)
        return nullptr;
    iconv_t cd = openConverter(toCharset, fromCharset);
    if (cd == reinterpret_cast<iconv_t>(-1))
        return nullptr;
    size_t len = std::strlen(text);
    // Six bytes per input byte plus one, zero-filled. Only E2BIG below leads to growth.
    Output o{static_cast<char*>(xcalloc(6 * len + 1, 1)), 6 * len + 1, 0, true};
    char* in = const_cast<char*>(text);
    size_t inLeft = len;
    bool ok = true;
    while (inLeft > 0) {
        char* op = o.block + o.pos;
        size_t outLeft = o.room - o.pos;
        size_t r = iconv(cd, &in, &inLeft, &op, &outLeft);
        o.pos = static_cast<size_t>(op - o.block);
        if (r != static_cast<size_t>(-1))
            break;
        if (errno != E2BIG) {
            ok = false;
            break;
        }
        o.grow();
    }
    if (ok)
        ok = flushConverter(cd, o);
    if (iconv_close(cd) != 0)
        ok = false;
    if (!ok) {
        std::free(o.block);
        return nullptr;
    }
    // Four zero bytes end the text in any charset, UTF-16 and UTF-32 too.
    o.block = static_cast<char*>(xrealloc(o.block, o.pos + 4));
    std::memset(o.block + o.pos, 0, 4);
    return o.block;
}

char* JEX_UnescapeHex(char* out, size_t outSize, const char* text, int flags)
{
    if (!text)
        return nullptr;
    std::string s;
    size_t n = std::strlen(text);
    for (size_t i = 0; i < n;) {
        char c = text[i];
        if (c == '\\') {
            auto hex = [&](size_t k) { return hexValue(static_cast<unsigned char>(text[k])); };
            // Reading text[i + 1] to text[i + 3] stops at the terminator, because neither 'x' nor
            // a hex value matches it. With both flags set, the \x form is tried first.
            if ((flags & JEX_UNESCAPE_BACKSLASH_X) && text[i + 1] == 'x' && hex(i + 2) >= 0 && hex(i + 3) >= 0) {
                s += static_cast<char>((hex(i + 2) << 4) | hex(i + 3));
                i += 4;
                continue;
            }
            // Example: with flag 1 only, "\x41" yields "x41", since 'x' is not a hex digit and the
            // character after the backslash is copied. "\41" yields 'A'.
            if ((flags & JEX_UNESCAPE_BACKSLASH) && i + 1 < n) {
                if (hex(i + 1) >= 0 && hex(i + 2) >= 0) {
                    s += static_cast<char>((hex(i + 1) << 4) | hex(i + 2));
                    i += 3;
                } else {
                    s += text[i + 1];
                    i += 2;
                }
                continue;
            }
        }
        // Anything else, a lone final backslash and a "\x" without two hex
        // digits are copied unchanged.
        s += c;
        ++i;
    }
    // s may hold zero bytes from "\00". deliver copies all of them and then adds the terminator.
    return deliver(out, outSize, s);
}

int JEX_UTF8Decode(const unsigned char* bytes, int count, uint32_t* codePoint)
{
    if (count <= 0)
        return 0;
    if (!bytes)
        return -1;
    unsigned char b0 = bytes[0];
    int n;
    uint32_t cp;
    // The lead byte fixes the length (1 to 6) and its payload bits. Only the lead and continuation
    // bit patterns are checked. Example: E2 82 AC gives n = 3 and cp 0x2, then 0x82, then 0x20AC.
    if (b0 < 0x80) {
        n = 1;
        cp = b0;
    } else if ((b0 & 0xE0) == 0xC0) {
        n = 2;
        cp = b0 & 0x1F;
    } else if ((b0 & 0xF0) == 0xE0) {
        n = 3;
        cp = b0 & 0x0F;
    } else if ((b0 & 0xF8) == 0xF0) {
        n = 4;
        cp = b0 & 0x07;
    } else if ((b0 & 0xFC) == 0xF8) {
        n = 5;
        cp = b0 & 0x03;
    } else if ((b0 & 0xFE) == 0xFC) {
        n = 6;
        cp = b0 & 0x01;
    } else {
        return -1;
    }
    // A sequence cut off by count is invalid rather than short.
    if (n > count)
        return -1;
    for (int i = 1; i < n; ++i) {
        if ((bytes[i] & 0xC0) != 0x80)
            return -1;
        cp = (cp << 6) | (bytes[i] & 0x3F);
    }
    if (codePoint)
        *codePoint = cp;
    return n;
}

int JEX_IsValidUTF8(const char* text)
{
    if (!text)
        return 1;
    const auto* p = reinterpret_cast<const unsigned char*>(text);
    // The terminator is counted so that the loop ends on decoding it as code point 0. A sequence
    // cut off by the terminator fails the continuation check.
    size_t left = std::strlen(text) + 1;
    for (;;) {
        uint32_t cp = 0;
        int n = JEX_UTF8Decode(p, static_cast<int>(left > INT_MAX ? INT_MAX : left), &cp);
        if (n < 0)
            return 0;
        if (cp == 0)
            return 1;
        p += n;
        left -= static_cast<size_t>(n);
    }
}

int JEX_Utf8CopyPrefix(char* dst, size_t dstSize, const char* text, size_t limit)
{
    if (!dst || !text || dstSize == 0)
        return 1;
    dst[0] = '\0';
    // limit is clamped so the prefix and its terminator fit dst.
    if (limit > dstSize - 1)
        limit = dstSize - 1;
    const auto* p = reinterpret_cast<const unsigned char*>(text);
    size_t left = std::strlen(text);
    size_t used = 0;
    while (left > 0) {
        int n = JEX_UTF8Decode(p, static_cast<int>(left > INT_MAX ? INT_MAX : left), nullptr);
        if (n < 0)
            return 1;
        // Stops before a character that would pass limit. Example: "aé" with limit 2 copies only
        // "a", since é takes two bytes.
        if (used + static_cast<size_t>(n) > limit)
            break;
        std::memcpy(dst + used, p, static_cast<size_t>(n));
        used += static_cast<size_t>(n);
        // dst is terminated after each whole character, so an early return leaves a terminated
        // prefix.
        dst[used] = '\0';
        p += n;
        left -= static_cast<size_t>(n);
    }
    return 0;
}

}  // extern "C"
