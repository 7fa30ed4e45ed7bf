// Character classes and string editing.
#include <string>
#include <string_view>

#include "common/src/jex_common.h"
#include "common/src/internal/jex_alloc.h"

using jexcommon::deliver;
using jexcommon::xstrndup;

namespace {

// Returns 1 when every character passes pred; a NULL or empty text also gives 1.
template <typename Pred>
int allOf(const char* text, Pred pred)
{
    if (!text)
        return 1;
    for (const char* p = text; *p; ++p)
        if (!pred(static_cast<unsigned char>(*p)))
            return 0;
    return 1;
}

bool isDigit(unsigned char c)
{
    return c >= '0' && c <= '9';
}
bool isUpper(unsigned char c)
{
    return c >= 'A' && c <= 'Z';
}
bool isLower(unsigned char c)
{
    return c >= 'a' && c <= 'z';
}

const char kWhiteSpace[] = " \t\r\n\v\f";

// Replaces every non-overlapping match from left to right. The search resumes after each replaced
// match, so the replacement text is never searched again: "aaa" with "aa"→"b" gives "ba".
std::string replaceAll(std::string_view text, std::string_view find, std::string_view repl)
{
    std::string s;
    size_t from = 0;
    for (size_t at; (at = text.find(find, from)) != std::string_view::npos; from = at + find.size()) {
        s.append(text.substr(from, at - from));
        s.append(repl);
    }
    s.append(text.substr(from));
    return s;
}

// ASCII only: the result must not depend on the process locale.
char* convertCase(char* out, size_t outSize, const char* text, bool upper)
{
    if (!text)
        return nullptr;
    // Bytes above 127 and all characters that are not letters are copied unchanged.
    std::string s(text);
    for (char& c : s) {
        auto u = static_cast<unsigned char>(c);
        if (upper && isLower(u))
            c = static_cast<char>(u - 'a' + 'A');
        if (!upper && isUpper(u))
            c = static_cast<char>(u - 'A' + 'a');
    }
    if (!out)
        return xstrndup(s);
    // Into the caller's buffer the characters go without a terminator.
    if (outSize < s.size())
        return nullptr;
    std::memcpy(out, s.data(), s.size());
    return out;
}

std::string_view trimLeft(std::string_view s, const char* set)
{
    // A NULL set means kWhiteSpace; text made only of characters from the set trims to an empty
    // view.
    size_t at = s.find_first_not_of(set ? set : kWhiteSpace);
    return at == std::string_view::npos ? std::string_view() : s.substr(at);
}

std::string_view trimRight(std::string_view s, const char* set)
{
    size_t at = s.find_last_not_of(set ? set : kWhiteSpace);
    return at == std::string_view::npos ? std::string_view() : s.substr(0, at + 1);
}

std::string_view trimBlanks(std::string_view s, const char* set)
{
    return trimRight(trimLeft(s, set), set);
}

}  // namespace

extern "C" {

int JEX_IsDigits(const char* text)
{
    return allOf(text, isDigit);
}

int JEX_IsUpperAlnum(const char* text)
{
    return allOf(text, [](unsigned char c) { return isUpper(c) || isDigit(c); });
}

int JEX_IsAlnum(const char* text)
{
    return allOf(text, [](unsigned char c) { return isUpper(c) || isLower(c) || isDigit(c); });
}

int JEX_IsPrintableString(const char* text)
{
    return allOf(text, [](unsigned char c) {
        return isUpper(c) || isLower(c) || isDigit(c) || (c && std::strchr(" '()+,-./:=?", c));
    });
}

int JEX_IsAscii(const char* text)
{
    return allOf(text, [](unsigned char c) { return c < 128; });
}

int JEX_IsPrintableAscii(const char* text)
{
    return allOf(text, [](unsigned char c) { return c >= 32 && c <= 126; });
}

char* JEX_StrToLower(char* out, size_t outSize, const char* text)
{
    return convertCase(out, outSize, text, false);
}

char* JEX_StrToUpper(char* out, size_t outSize, const char* text)
{
    return convertCase(out, outSize, text, true);
}

char* JEX_StrTrimLeft(char* out, size_t outSize, const char* text, const char* set)
{
    if (!text)
        return nullptr;
    return deliver(out, outSize, trimLeft(text, set));
}

char* JEX_StrTrimRight(char* out, size_t outSize, const char* text, const char* set)
{
    if (!text)
        return nullptr;
    return deliver(out, outSize, trimRight(text, set));
}

char* JEX_StrTrim(char* out, size_t outSize, const char* text, const char* set)
{
    if (!text)
        return nullptr;
    return deliver(out, outSize, trimBlanks(text, set));
}

char* JEX_StrSub(char* out, size_t outSize, const char* text, size_t start, size_t maxLength)
{
    if (!text)
        return nullptr;
    std::string_view s(text);
    // A start equal to the length gives an empty result, and only a start beyond the end fails;
    // maxLength is cut to whatever remains.
    if (s.size() < start)
        return nullptr;
    return deliver(out, outSize, s.substr(start, maxLength));
}

char* JEX_StrReplace(char* out, size_t outSize, const char* text, const char* find, const char* replacement)
{
    // An empty find is refused, because replaceAll would keep matching it at the same position
    // without moving on.
    if (!text || !find || !*find || !replacement)
        return nullptr;
    return deliver(out, outSize, replaceAll(text, find, replacement));
}

char* JEX_StrReplaceTable(char* out, size_t outSize, const char* text, const char* const* finds,
                          const char* const* replacements)
{
    if (!text || !finds || !replacements)
        return nullptr;
    std::string s(text);
    // finds ends at its first NULL entry, and replacements needs an entry for each. The rules
    // apply in order, each to the result of the one before, so {"a"→"b","b"→"c"} turns "a" into
    // "c".
    for (size_t i = 0; finds[i]; ++i) {
        if (!*finds[i] || !replacements[i])
            return nullptr;
        s = replaceAll(s, finds[i], replacements[i]);
    }
    return deliver(out, outSize, s);
}

char* JEX_StrEnclose(char* out, size_t outSize, const char* text, const char* delimiter)
{
    if (!text || !delimiter)
        return nullptr;
    return deliver(out, outSize, std::string(delimiter) + text + delimiter);
}

char* JEX_StrDouble(char* out, size_t outSize, const char* text, const char* delimiter)
{
    if (!text || !delimiter)
        return nullptr;
    // An empty delimiter leaves the text as it is.
    if (!*delimiter)
        return deliver(out, outSize, text);
    // Each delimiter is doubled: it's with ' gives it''s.
    return deliver(out, outSize, replaceAll(text, delimiter, std::string(delimiter) + delimiter));
}

char* JEX_StrQuote(char* out, size_t outSize, const char* text, const char* delimiter)
{
    if (!text || !delimiter)
        return nullptr;
    // The text is doubled as in JEX_StrDouble and then wrapped: it's with ' becomes 'it''s'.
    std::string doubled =
        *delimiter ? replaceAll(text, delimiter, std::string(delimiter) + delimiter) : std::string(text);
    return deliver(out, outSize, delimiter + doubled + delimiter);
}

char* JEX_StrJoin(char* out, size_t outSize, const char* first, const char* separator, const char* second)
{
    std::string a = first ? first : "", sep = separator ? separator : "", b = second ? second : "";
    // The separator goes in only when both parts are non-empty: ("a", ",", "") gives "a".
    if (!a.empty() && !sep.empty() && !b.empty())
        return deliver(out, outSize, a + sep + b);
    return deliver(out, outSize, a + b);
}

char* JEX_StrReverse(char* out, size_t outSize, const char* text)
{
    if (!text)
        return nullptr;
    std::string s(text);
    // The text is reversed byte by byte.
    return deliver(out, outSize, std::string(s.rbegin(), s.rend()));
}

int JEX_ParseKeyValue(char* key, size_t keySize, char* value, size_t valueSize, const char* line, char separator)
{
    if (!key || !value || keySize == 0 || valueSize == 0)
        return 0;
    // Both outputs are emptied first, so they hold "" after any failure from here on.
    key[0] = '\0';
    value[0] = '\0';
    if (!line)
        return 0;
    std::string_view s = trimLeft(line, " \t");
    size_t at = s.find(separator);
    // The separator must not be the first non-blank character, and a '\0' separator is refused.
    if (at == std::string_view::npos || at == 0 || separator == '\0')
        return 0;
    std::string_view k = trimRight(s.substr(0, at), " \t");
    // Only the value loses trailing CR and LF. For example, `  name = "x y"` followed by CR LF,
    // with '=', gives the key name and the value x y.
    std::string_view v = trimRight(trimLeft(s.substr(at + 1), " \t"), " \t\r\n");
    if (v.size() > 1 && v.front() == '"' && v.back() == '"')
        v = v.substr(1, v.size() - 2);
    // Sizes include the terminator, so each part must be shorter than its buffer; if either is too
    // long, nothing is written and both outputs stay empty.
    if (k.size() >= keySize || v.size() >= valueSize)
        return 0;
    deliver(key, keySize, k);
    deliver(value, valueSize, v);
    return 1;
}

char* JEX_StrNextLine(char* out, size_t outSize, const char** cursor)
{
    // NULL comes back once no text is left, which ends a loop over lines; text ending in LF gives
    // no empty last line.
    if (!cursor || !*cursor || !**cursor)
        return nullptr;
    std::string_view s(*cursor);
    size_t nl = s.find('\n');
    std::string_view line = s.substr(0, nl);
    // A CR is dropped only when it stands before a LF, so a final line without a LF keeps its
    // trailing CR.
    if (nl != std::string_view::npos && !line.empty() && line.back() == '\r')
        line.remove_suffix(1);
    std::string copy(line);
    char* r = deliver(out, outSize, copy);
    // The cursor moves past the line and its LF only when deliver returns the line, so after a
    // failure the same line is read again on the next call.
    if (r)
        *cursor += nl == std::string_view::npos ? s.size() : nl + 1;
    return r;
}

char* JEX_StrField(char* out, size_t outSize, const char* text, const char* separator, int number)
{
    if (!text || !separator || !*separator || number < 1)
        return nullptr;
    std::string_view s(text), sep(separator);
    size_t from = 0;
    // Fields count from 1, and each step moves past one separator: for a,b,c with "," number 2
    // gives b, and number 4 fails.
    for (int i = 1; i < number; ++i) {
        size_t at = s.find(sep, from);
        if (at == std::string_view::npos)
            return nullptr;
        from = at + sep.size();
    }
    size_t end = s.find(sep, from);
    // The last field runs to the end of the text.
    return deliver(out, outSize, std::string(s.substr(from, end == std::string_view::npos ? end : end - from)));
}

char* JEX_RegexEscape(const char* text)
{
    if (!text)
        return nullptr;
    std::string s;
    for (const char* p = text; *p; ++p) {
        // A backslash goes before each character from this set: a.b becomes a\.b.
        if (std::strchr("\\^$.[]|()?*+{}", *p))
            s += '\\';
        s += *p;
    }
    return xstrndup(s);
}

char* JEX_XmlEscape(const char* text)
{
    if (!text)
        return nullptr;
    std::string s;
    for (const char* p = text; *p; ++p) {
        // Besides the five XML entities, '/' and '\\' also become numeric character references.
        switch (*p) {
        case '&':
            s += "&amp;";
            break;
        case '<':
            s += "&lt;";
            break;
        case '>':
            s += "&gt;";
            break;
        case '"':
            s += "&quot;";
            break;
        case '\'':
            s += "&#39;";
            break;
        case '/':
            s += "&#47;";
            break;
        case '\\':
            s += "&#92;";
            break;
        default:
            s += *p;
        }
    }
    return xstrndup(s);
}

char* JEX_StrPrintable(const char* text)
{
    if (!text)
        return nullptr;
    std::string s(text);
    // Text of 80 bytes or more is cut to its first 76 bytes plus "...", 79 bytes in all.
    if (s.size() >= 80)
        s = s.substr(0, 76) + "...";
    for (char& c : s) {
        auto u = static_cast<unsigned char>(c);
        // Control characters, bytes above 126, backslash and '|' become '?'; the added dots are
        // printable and stay.
        if (u < 32 || u > 126 || c == '\\' || c == '|')
            c = '?';
    }
    return xstrndup(s);
}

}  // extern "C"
