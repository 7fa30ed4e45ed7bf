/*
 * Converts text for use in a page, in a script string, or in a URL path. HtmlEscape rewrites text
 * in place through ReplaceEvery, while JsonQuote, PercentEncodePath and PercentDecode return new
 * strings. The percent functions work on the UTF-8 bytes of the text.
 */
#include "app/html/HtmlText.h"

#include <cstdint>
#include <cstdio>

#include "platform/win_codepage.h"

namespace {

// Resuming behind the replacement means "a&&b" becomes "a&amp;&amp;b", and the inserted "&" is not
// matched again.
void ReplaceEvery(std::wstring& text, const std::wstring& search, const std::wstring& replacement)
{
    // The search goes on behind the inserted text, so "&" is escaped once.
    for (std::size_t pos = text.find(search); pos != std::wstring::npos;
         pos = text.find(search, pos + replacement.size())) {
        text.replace(pos, search.size(), replacement);
    }
}

int HexDigit(wchar_t c)
{
    if (c >= L'0' && c <= L'9')
        return c - L'0';
    if (c >= L'a' && c <= L'f')
        return c - L'a' + 10;
    if (c >= L'A' && c <= L'F')
        return c - L'A' + 10;
    return -1;
}

}  // namespace

void HtmlEscape(std::wstring& text)
{
    // "&" goes first so the entities added for "<" and ">" are not escaped a second time. CR LF
    // goes before a lone LF so "\r\n" yields one "<br>".
    ReplaceEvery(text, L"&", L"&amp;");
    ReplaceEvery(text, L"<", L"&lt;");
    ReplaceEvery(text, L">", L"&gt;");
    ReplaceEvery(text, L"\r\n", L"<br>");
    ReplaceEvery(text, L"\n", L"<br>");
}

std::string JsonQuote(const std::wstring& text)
{
    std::string out;
    out.reserve(text.size() + 2);
    out += '"';
    char buf[16];
    auto unit = [&](unsigned u) {
        std::snprintf(buf, sizeof buf, "\\u%04x", u);
        out += buf;
    };
    for (wchar_t wc : text) {
        const auto c = static_cast<std::uint32_t>(wc);
        if (c == '"')
            out += "\\\"";
        else if (c == '\\')
            out += "\\\\";
        else if (c >= 0x20 && c < 0x7F)
            out += static_cast<char>(c);
        else if (c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF))
            unit(0xFFFD);
        else if (c > 0xFFFF) {
            const std::uint32_t v = c - 0x10000;
            unit(0xD800 + (v >> 10));
            unit(0xDC00 + (v & 0x3FF));
        } else
            unit(c);
    }
    out += '"';
    return out;
}

std::wstring PercentEncodePath(const std::wstring& path)
{
    const std::string bytes = win::WideToUtf8(path);
    std::wstring out;
    static const char hex[] = "0123456789ABCDEF";
    // Each byte is judged on its own, so a space becomes "%20" and "é" (UTF-8 C3 A9) becomes
    // "%C3%A9".
    for (unsigned char c : bytes) {
        const bool keep = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '/' ||
                          c == '-' || c == '.' || c == '_' || c == '~';
        if (keep) {
            out += static_cast<wchar_t>(c);
        } else {
            out += L'%';
            out += static_cast<wchar_t>(hex[c >> 4]);
            out += static_cast<wchar_t>(hex[c & 15]);
        }
    }
    return out;
}

std::wstring PercentDecode(const std::wstring& text)
{
    std::string bytes;
    for (std::size_t i = 0; i < text.size(); ++i) {
        // An escape needs two hex digits after the "%", so a trailing "%4" or a "%zz" is copied
        // through unchanged.
        if (text[i] == L'%' && i + 2 < text.size() + 0 && HexDigit(text[i + 1]) >= 0 && HexDigit(text[i + 2]) >= 0) {
            bytes += static_cast<char>(HexDigit(text[i + 1]) * 16 + HexDigit(text[i + 2]));
            i += 2;
        } else {
            // Plain characters are turned into UTF-8 so that they join the decoded bytes in one
            // UTF-8 string, which is converted back to wide text at the end.
            bytes += win::WideToUtf8(std::wstring(1, text[i]));
        }
    }
    return win::Utf8ToWide(bytes);
}
