// Text that goes into a page or its script, and the pages' resource URLs.
#pragma once

#include <string>

// Rewrites text in place for display as HTML: "&", "<", ">" become entities,
// CR LF and then a remaining LF become "<br>". Quotes stay as they are.
void HtmlEscape(std::wstring& text);

// A JavaScript string literal (with its double quotes) holding the text.
// Everything outside printable ASCII is written as \uXXXX, so the literal
// survives any transport encoding and U+2028/U+2029 cannot end it.
std::string JsonQuote(const std::wstring& text);

// Percent-encodes a file path for a URL path: "/" and the unreserved
// characters stay, everything else (blanks, "%", "#", "?", non-ASCII as
// UTF-8) becomes %XX.
std::wstring PercentEncodePath(const std::wstring& path);
// The reverse; an invalid escape is kept as it is.
std::wstring PercentDecode(const std::wstring& text);
