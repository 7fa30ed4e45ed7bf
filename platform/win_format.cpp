/*
 * Formats printf-style text with the Windows meaning of the conversions into a text that never
 * grows past a given limit. Engine<Ch> walks the format once: it reads flags, width, precision and
 * size, takes each argument from the va_list by the Windows size rules, and appends the converted
 * text, clipping every write to the room left. FormatInto runs an engine on a copy of the
 * arguments. CopyOut maps the engine's text onto the _vsnprintf buffer rules, and the exported
 * functions wrap CopyOut or FormatInto in the layer's entry guard.
 */
#include "platform/win_format.h"

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <cwchar>
#include <string>

#include "platform/internal/EntryGuard.h"
#include "platform/win_codepage.h"
#include "platform/win_error.h"

namespace win {

namespace {

// Width and precision beyond this are refused rather than allocated.
constexpr long kMaxField = 1L << 24;

// How wide an integer argument is read: Char and Short arrive promoted to int and are narrowed
// back; None and Long32 are read as int; Long64 as long long.
enum class Size { None, Char, Short, Long32, Long64 };

// One conversion's flags. A precision of -1 means none was given; width is never negative, because
// a negative '*' width becomes the '-' flag.
struct Spec {
    bool left = false, plus = false, space = false, alt = false, zero = false;
    long width = 0;
    long precision = -1;
    Size size = Size::None;
    bool narrowMark = false;  // 'h' on s/c/S/C
    bool wideMark = false;    // 'l' or 'w' on s/c/S/C
};

// Precision beyond this adds only exact zeros to a double's digits (its
// exact decimal form has fewer than 1100 digits after the point).
constexpr long kExactFloatDigits = 1200;

// Formats into a text of at most `limit` characters. Padding and zeros are
// written straight into the remaining room, so the work done follows the
// output, never the field width; the format is still read to its end (a
// refused conversion after the cut still refuses the whole call).
template <typename Ch>
class Engine {
public:
    using Str = std::basic_string<Ch>;

    explicit Engine(std::size_t limit) : limit_(limit) { }

    // false for a refused format (%n, absurd field sizes).
    bool Run(const Ch* fmt, va_list* ap)
    {
        // A null format refuses the whole call.
        if (fmt == nullptr)
            return false;
        const Ch* p = fmt;
        while (*p) {
            if (*p != Ch('%')) {
                Put(*p++);
                continue;
            }
            // The start of the conversion is kept so that an unknown one can be copied as written:
            // "%y" stays "%y".
            const Ch* start = p++;
            if (*p == Ch('%')) {
                Put(*p++);
                continue;
            }
            Spec s;
            // Flags come in any order and may repeat.
            for (;; ++p) {
                if (*p == Ch('-'))
                    s.left = true;
                else if (*p == Ch('+'))
                    s.plus = true;
                else if (*p == Ch(' '))
                    s.space = true;
                else if (*p == Ch('#'))
                    s.alt = true;
                else if (*p == Ch('0'))
                    s.zero = true;
                else
                    break;
            }
            if (*p == Ch('*')) {
                ++p;
                // A negative '*' width means left-justified with its magnitude, as in printf: -5
                // gives '-' with width 5.
                long w = va_arg(*ap, int);
                if (w < 0) {
                    s.left = true;
                    w = -w;
                }
                s.width = w;
            } else {
                if (!ReadNumber(p, s.width))
                    return false;
            }
            if (*p == Ch('.')) {
                ++p;
                if (*p == Ch('*')) {
                    ++p;
                    long pr = va_arg(*ap, int);
                    // A negative '*' precision counts as none given.
                    s.precision = pr < 0 ? -1 : pr;
                } else {
                    // A '.' with no digits is precision 0: "%.f" prints no fraction digits.
                    s.precision = 0;
                    if (!ReadNumber(p, s.precision))
                        return false;
                }
            }
            // ReadNumber already stops written digits past kMaxField; this also catches values
            // taken by '*'.
            if (s.width > kMaxField || s.precision > kMaxField)
                return false;
            // Size prefixes, Windows meaning.
            if (*p == Ch('h')) {
                ++p;
                s.narrowMark = true;
                s.size = Size::Short;
                if (*p == Ch('h')) {
                    ++p;
                    s.size = Size::Char;
                }
            } else if (*p == Ch('l')) {
                ++p;
                s.wideMark = true;
                // 'l' is 32 bits, as Windows' long is.
                s.size = Size::Long32;
                if (*p == Ch('l')) {
                    ++p;
                    s.size = Size::Long64;
                }
            } else if (*p == Ch('w')) {
                ++p;
                s.wideMark = true;
            } else if (*p == Ch('L') || *p == Ch('j') || *p == Ch('z') || *p == Ch('t') || *p == Ch('q')) {
                ++p;
                s.size = Size::Long64;
            } else if (*p == Ch('I')) {
                // "I64" and "I32" give those sizes; a lone 'I' is pointer-sized.
                if (p[1] == Ch('6') && p[2] == Ch('4')) {
                    p += 3;
                    s.size = Size::Long64;
                } else if (p[1] == Ch('3') && p[2] == Ch('2')) {
                    p += 3;
                    s.size = Size::Long32;
                } else {
                    ++p;
                    s.size = sizeof(void*) == 8 ? Size::Long64 : Size::Long32;
                }
            }
            Ch type = *p;
            // A format that ends inside a conversion ("%-5") drops it and ends the output; the
            // call still succeeds.
            if (type == Ch(0))
                break;
            ++p;
            switch (static_cast<char32_t>(type)) {
            case U'd':
            case U'i':
                Signed(s, ap);
                break;
            case U'u':
                Unsigned(s, ReadUnsigned(s, ap), 10, false);
                break;
            case U'o':
                Unsigned(s, ReadUnsigned(s, ap), 8, false);
                break;
            case U'x':
                Unsigned(s, ReadUnsigned(s, ap), 16, false);
                break;
            case U'X':
                Unsigned(s, ReadUnsigned(s, ap), 16, true);
                break;
            case U'p': {
                // Precision is forced to the pointer's hex digit count and '#' is cleared, so
                // 64-bit prints 16 upper-case digits with no "0x".
                auto v = reinterpret_cast<std::uintptr_t>(va_arg(*ap, void*));
                Spec ps = s;
                ps.alt = false;
                ps.precision = static_cast<long>(2 * sizeof(void*));
                Unsigned(ps, v, 16, true);
                break;
            }
            case U'e':
            case U'E':
            case U'f':
            case U'F':
            case U'g':
            case U'G':
            case U'a':
            case U'A':
                // Windows' long double is a double.
                Float(s, static_cast<char>(type), va_arg(*ap, double));
                break;
            case U's':
            case U'S':
                // The lower-case letter means the format's own character width (see IsWide).
                String(s, IsWide(s, type == Ch('s')), ap);
                break;
            case U'c':
            case U'C':
                Char(s, IsWide(s, type == Ch('c')), ap);
                break;
            // %n fails the whole call; nothing partial is returned.
            case U'n':
                return false;
            default:
                // Not a conversion: keep the text as it was written.
                Append(Str(start, p));
                break;
            }
        }
        return true;
    }

    Str& Result() { return out_; }

private:
    // Never underflows: Put and both Appends clip, so out_ never holds more than limit_.
    std::size_t Room() const { return limit_ - out_.size(); }
    void Put(Ch c)
    {
        if (out_.size() < limit_)
            out_.push_back(c);
    }
    void Append(const Str& text) { out_.append(text, 0, std::min(text.size(), Room())); }
    void Append(std::size_t count, Ch c) { out_.append(std::min(count, Room()), c); }

    // Accumulates digits into `value` until the first non-digit. It checks after each digit, so
    // the long never overflows; false once past kMaxField.
    static bool ReadNumber(const Ch*& p, long& value)
    {
        while (*p >= Ch('0') && *p <= Ch('9')) {
            value = value * 10 + static_cast<long>(*p - Ch('0'));
            if (value > kMaxField)
                return false;
            ++p;
        }
        return true;
    }

    // Whether the argument is a wide string/char: 'h' narrow, 'l'/'w' wide,
    // otherwise the lower-case letter means the format's own width.
    static bool IsWide(const Spec& s, bool lowerCase)
    {
        if (s.narrowMark)
            return false;
        if (s.wideMark)
            return true;
        // With a wide format "%s" means wide and "%S" narrow; with a narrow format the other way
        // round.
        constexpr bool formatIsWide = sizeof(Ch) != 1;
        return lowerCase ? formatIsWide : !formatIsWide;
    }

    // Short and char arguments arrive promoted, so they are read as unsigned int and truncated:
    // %hu of 70000 gives 4464.
    static std::uint64_t ReadUnsigned(const Spec& s, va_list* ap)
    {
        switch (s.size) {
        case Size::Long64:
            return va_arg(*ap, unsigned long long);
        case Size::Short:
            return static_cast<unsigned short>(va_arg(*ap, unsigned int));
        case Size::Char:
            return static_cast<unsigned char>(va_arg(*ap, unsigned int));
        default:
            return va_arg(*ap, unsigned int);
        }
    }

    void Signed(const Spec& s, va_list* ap)
    {
        std::int64_t v;
        switch (s.size) {
        case Size::Long64:
            v = va_arg(*ap, long long);
            break;
        case Size::Short:
            v = static_cast<short>(va_arg(*ap, int));
            break;
        case Size::Char:
            v = static_cast<signed char>(va_arg(*ap, int));
            break;
        default:
            v = va_arg(*ap, int);
            break;
        }
        // Two's complement magnitude in unsigned arithmetic, so INT64_MIN gives
        // 9223372036854775808 without signed overflow.
        std::uint64_t mag = v < 0 ? (~static_cast<std::uint64_t>(v) + 1) : static_cast<std::uint64_t>(v);
        Str sign;
        if (v < 0)
            sign.push_back(Ch('-'));
        else if (s.plus)
            sign.push_back(Ch('+'));
        else if (s.space)
            sign.push_back(Ch(' '));
        Integer(s, mag, 10, false, sign);
    }

    void Unsigned(const Spec& s, std::uint64_t v, unsigned base, bool upper)
    {
        Str prefix;
        // "0x" only for a nonzero hex value, as printf does: %#x of 0 prints "0".
        if (s.alt && v != 0 && base == 16) {
            prefix.push_back(Ch('0'));
            prefix.push_back(upper ? Ch('X') : Ch('x'));
        }
        Integer(s, v, base, upper, prefix);
    }

    void Integer(const Spec& s, std::uint64_t v, unsigned base, bool upper, const Str& prefix)
    {
        const char* digitsOf = upper ? "0123456789ABCDEF" : "0123456789abcdef";
        Str digits;
        while (v != 0) {
            // Digits are built from the least significant end; a zero value leaves them empty.
            digits.insert(digits.begin(), Ch(digitsOf[v % base]));
            v /= base;
        }
        // An explicit precision with a zero value prints no digits (%.0d of 0 gives ""); otherwise
        // zero still shows as "0".
        if (s.precision < 0 && digits.empty())
            digits.push_back(Ch('0'));
        // Zeros the precision asks for, counted rather than built.
        std::size_t zeros = 0;
        if (s.precision > 0 && static_cast<long>(digits.size()) < s.precision)
            zeros = static_cast<std::size_t>(s.precision) - digits.size();
        // '#' on octal adds one leading zero only when none is there already: %#o of 8 gives
        // "010", and %#.0o of 0 gives "0".
        if (s.alt && base == 8 && zeros == 0 && (digits.empty() || digits[0] != Ch('0')))
            zeros = 1;
        std::size_t len = prefix.size() + zeros + digits.size();
        std::size_t width = static_cast<std::size_t>(s.width);
        std::size_t pad = len >= width ? 0 : width - len;
        // '0' pads only when right-justified and no precision was given; the zeros go after the
        // prefix. %#08x of 255: len 4, pad 4, giving "0x0000ff".
        if (pad > 0 && !s.left && !(s.zero && s.precision < 0))
            Append(pad, Ch(' '));
        Append(prefix);
        if (pad > 0 && !s.left && s.zero && s.precision < 0)
            Append(pad, Ch('0'));
        Append(zeros, Ch('0'));
        Append(digits);
        if (pad > 0 && s.left)
            Append(pad, Ch(' '));
    }

    // The number itself comes from snprintf, with no width and a capped precision: a first call
    // sizes it, a second writes it. Width padding and the zeros past the cap are added here,
    // clipped to the room.
    void Float(const Spec& s, char type, double v)
    {
        // The number without its width; the width is padded here, in the room.
        std::string f = "%";
        if (s.plus)
            f += '+';
        if (s.space)
            f += ' ';
        if (s.alt)
            f += '#';
        // %.5000f asks snprintf for 1200 digits; the other 3800 are appended as zeros below.
        const long precision = s.precision > kExactFloatDigits ? kExactFloatDigits : s.precision;
        if (precision >= 0)
            f += "." + std::to_string(precision);
        f += type;
        int n = std::snprintf(nullptr, 0, f.c_str(), v);
        // A failed snprintf appends nothing; the call still succeeds.
        if (n <= 0)
            return;
        std::string buf(static_cast<std::size_t>(n) + 1, '\0');
        std::snprintf(buf.data(), buf.size(), f.c_str(), v);
        buf.resize(static_cast<std::size_t>(n));
        const bool finite = std::isfinite(v);
        // Digits the capped precision left out are exact zeros; they go before
        // the exponent (%g drops trailing zeros unless '#').
        std::size_t moreZeros = 0;
        // Setting the 0x20 bit lower-cases the ASCII letter, so 'E' and 'e' are handled alike.
        const char lower = static_cast<char>(type | 0x20);
        // No extra zeros for inf or nan, nor for %g without '#', which strips trailing zeros
        // anyway.
        if (finite && s.precision > kExactFloatDigits && (lower != 'g' || s.alt))
            moreZeros = static_cast<std::size_t>(s.precision - kExactFloatDigits);
        std::size_t exponent = buf.size();
        if (moreZeros > 0) {
            // The extra zeros go before the exponent: for %.1205e of 1.0 the five zeros land just
            // before "e+00". %f has no exponent, so they go at the end.
            const std::size_t mark = buf.find_first_of(lower == 'a' ? "pP" : "eE", lower == 'a' ? 2 : 0);
            if (lower != 'f' && mark != std::string::npos)
                exponent = mark;
        }
        // Sign and "0x" stay in front of zero padding.
        std::size_t lead = 0;
        // The sign, and for %a the "0x", are written before zero padding: %010a of 1.0 gives
        // "0x00001p+0".
        if (!buf.empty() && (buf[0] == '-' || buf[0] == '+' || buf[0] == ' '))
            lead = 1;
        if (lower == 'a' && buf.size() >= lead + 2 && buf[lead] == '0' && (buf[lead + 1] | 0x20) == 'x')
            lead += 2;

        const std::size_t len = buf.size() + moreZeros;
        const std::size_t width = static_cast<std::size_t>(s.width);
        const std::size_t pad = len >= width ? 0 : width - len;
        // inf and nan are padded with spaces, never zeros.
        const bool zeroPad = s.zero && !s.left && finite;
        if (pad > 0 && !s.left && !zeroPad)
            Append(pad, Ch(' '));
        AppendNarrow(buf.substr(0, lead));
        if (pad > 0 && zeroPad)
            Append(pad, Ch('0'));
        AppendNarrow(buf.substr(lead, exponent - lead));
        Append(moreZeros, Ch('0'));
        AppendNarrow(buf.substr(exponent));
        if (pad > 0 && s.left)
            Append(pad, Ch(' '));
    }

    // Widens each byte of snprintf's output as it is, with no code-page conversion.
    void AppendNarrow(const std::string& text)
    {
        for (char c : text)
            Put(static_cast<Ch>(static_cast<unsigned char>(c)));
    }

    // Width padding for strings and chars: '-' pads on the right, else '0' pads with zeros and
    // anything else with spaces.
    void Pad(const Spec& s, const Str& body)
    {
        std::size_t width = static_cast<std::size_t>(s.width);
        if (body.size() >= width) {
            Append(body);
        } else if (s.left) {
            Append(body);
            Append(width - body.size(), Ch(' '));
        } else {
            Append(width - body.size(), s.zero ? Ch('0') : Ch(' '));
            Append(body);
        }
    }

    // Narrow text in a wide format (and wide text in a narrow one) goes
    // through the ANSI code page, as the Windows run-time does.
    static Str FromNarrow(std::string_view text)
    {
        if constexpr (sizeof(Ch) == 1) {
            return Str(text);
        } else {
            LastErrorKeeper keep;
            return ToWide(text, CP_ACP);
        }
    }

    static Str FromWide(std::wstring_view text)
    {
        if constexpr (sizeof(Ch) == 1) {
            LastErrorKeeper keep;
            return ToMultiByte(text, CP_ACP);
        } else {
            return Str(text);
        }
    }

    void String(const Spec& s, bool wideArg, va_list* ap)
    {
        Str body;
        if (wideArg) {
            const wchar_t* w = va_arg(*ap, const wchar_t*);
            // A null string argument prints "(null)".
            if (w == nullptr)
                w = L"(null)";
            // Precision bounds how far the source is scanned, so a buffer with no terminator
            // within that many characters is never read past it.
            std::size_t n = s.precision >= 0 ? wcsnlen(w, static_cast<std::size_t>(s.precision)) : std::wcslen(w);
            body = FromWide(std::wstring_view(w, n));
        } else {
            const char* c = va_arg(*ap, const char*);
            if (c == nullptr)
                c = "(null)";
            std::size_t n = s.precision >= 0 ? strnlen(c, static_cast<std::size_t>(s.precision)) : std::strlen(c);
            body = FromNarrow(std::string_view(c, n));
        }
        // Conversion can turn one source character into several units, so the precision is applied
        // again to the converted text.
        if (s.precision >= 0 && body.size() > static_cast<std::size_t>(s.precision))
            body.resize(static_cast<std::size_t>(s.precision));
        Pad(s, body);
    }

    void Char(const Spec& s, bool wideArg, va_list* ap)
    {
        Str body;
        if (wideArg) {
            // wchar_t arrives promoted to wint_t. A NUL character is written as one NUL rather
            // than passed through the code-page conversion.
            auto w = static_cast<wchar_t>(va_arg(*ap, wint_t));
            if constexpr (sizeof(Ch) == 1) {
                body = w == 0 ? Str(1, Ch(0)) : FromWide(std::wstring_view(&w, 1));
            } else {
                body.push_back(w);
            }
        } else {
            auto c = static_cast<char>(va_arg(*ap, int));
            if constexpr (sizeof(Ch) == 1) {
                body.push_back(c);
            } else {
                body = c == 0 ? Str(1, Ch(0)) : FromNarrow(std::string_view(&c, 1));
            }
        }
        Pad(s, body);
    }

    // The most characters out_ may ever hold.
    std::size_t limit_;
    Str out_;
};

// At most `limit` characters of the text; false for a refused format.
template <typename Ch>
bool FormatInto(std::basic_string<Ch>& out, std::size_t limit, const Ch* fmt, va_list args)
{
    // Run advances the copy, so the caller's va_list stays untouched.
    va_list ap;
    va_copy(ap, args);
    Engine<Ch> engine(limit);
    bool ok = engine.Run(fmt, &ap);
    va_end(ap);
    // On refusal `out` is left as it was.
    if (ok)
        out = std::move(engine.Result());
    return ok;
}

template <typename Ch>
int CopyOut(Ch* buf, std::size_t count, const Ch* fmt, va_list args)
{
    std::basic_string<Ch> text;
    // One character more than the room tells a text that fits from one cut.
    const std::size_t limit = std::min<std::size_t>(count, static_cast<std::size_t>(INT_MAX)) + 1;
    if (!FormatInto(text, limit, fmt, args)) {
        // A refused format leaves an empty string when there is room for one.
        SetLastError(ERROR_INVALID_PARAMETER);
        if (buf != nullptr && count > 0)
            buf[0] = Ch(0);
        return -1;
    }
    // A text longer than INT_MAX could not be returned as the int length.
    if (text.size() > count || text.size() > static_cast<std::size_t>(INT_MAX)) {
        // _vsnwprintf: fill the buffer, no terminator, -1.
        if (buf != nullptr && count > 0)
            std::memcpy(buf, text.data(), count * sizeof(Ch));
        return -1;
    }
    if (buf != nullptr) {
        if (!text.empty())
            std::memcpy(buf, text.data(), text.size() * sizeof(Ch));
        // A text of exactly `count` characters returns count with no terminator.
        if (text.size() < count)
            buf[text.size()] = Ch(0);
    }
    return static_cast<int>(text.size());
}

}  // namespace

// Each call runs inside the layer's entry guard. Any exception, such as running out of memory
// while the text grows, leaves an empty buffer and returns Win32Failure's result with -1.
int vsnwprintf_ms(wchar_t* buf, std::size_t count, const wchar_t* fmt, va_list args)
try {
    const guard::InLayer inLayer;
    return CopyOut(buf, count, fmt, args);
} catch (...) {
    if (buf && count)
        buf[0] = L'\0';
    return guard::Win32Failure<int>("vsnwprintf_ms", -1);
}

// Collects the variadic arguments and hands them to the va_list form.
int snwprintf_ms(wchar_t* buf, std::size_t count, const wchar_t* fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    int r = vsnwprintf_ms(buf, count, fmt, ap);
    va_end(ap);
    return r;
}

int vsnprintf_ms(char* buf, std::size_t count, const char* fmt, va_list args)
try {
    const guard::InLayer inLayer;
    return CopyOut(buf, count, fmt, args);
} catch (...) {
    if (buf && count)
        buf[0] = '\0';
    return guard::Win32Failure<int>("vsnprintf_ms", -1);
}

int snprintf_ms(char* buf, std::size_t count, const char* fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    int r = vsnprintf_ms(buf, count, fmt, ap);
    va_end(ap);
    return r;
}

// Unlike CopyOut, no extra character: text past `cap` is silently dropped. A refused format gives
// an empty string, which looks the same as empty output.
std::wstring VFormatW(std::size_t cap, const wchar_t* fmt, va_list args)
{
    std::wstring text;
    if (!FormatInto(text, cap, fmt, args))
        return {};
    return text;
}

std::wstring FormatW(std::size_t cap, const wchar_t* fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    std::wstring r = VFormatW(cap, fmt, ap);
    va_end(ap);
    return r;
}

std::string VFormatA(std::size_t cap, const char* fmt, va_list args)
{
    std::string text;
    if (!FormatInto(text, cap, fmt, args))
        return {};
    return text;
}

std::string FormatA(std::size_t cap, const char* fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    std::string r = VFormatA(cap, fmt, ap);
    va_end(ap);
    return r;
}

}  // namespace win
