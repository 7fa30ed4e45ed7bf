// Small string, code-page and hexadecimal helpers shared by the application.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

// A summary row and similar: a string-table id with a text.
struct IdText {
    int id;
    std::wstring text;
};

// A number with its text, as the configuration's lists hold them.
struct KeyTextRecord {
    int key;
    std::wstring text;
};

// The same pair with the number as decimal text.
struct PairRecord {
    std::wstring text;
    std::wstring keyText;

    explicit PairRecord(const KeyTextRecord& record);
};

// The URL's text from its last "/" (included) on; empty without "/".
std::wstring GetPageName(const std::wstring& url);

// {before, after} the first occurrence of `separator`; without one (or with an
// empty separator) {text, ""}.
std::pair<std::wstring, std::wstring> SplitAt(const std::wstring& text, const std::wstring& separator);

// Appends the pieces between separators (empty ones included). False and
// nothing appended when the text or the separator is empty. With
// dropEmptyLast, an empty piece after a final separator is left out.
bool SplitText(const std::wstring& text, const std::wstring& separator, std::vector<std::wstring>& pieces,
               bool dropEmptyLast = false);

// Case conversion that does not depend on the process locale: upper = 1
// gives upper case, 0 lower case.
std::wstring ChangeCase(const std::wstring& text, int upper);
std::wstring ToUpperCopy(const std::wstring& text);

// Replaces every occurrence of `search` in `target`; returns `target`.
std::wstring& ReplaceAll(const std::wstring& search, const std::wstring& replacement, std::wstring& target);

// Removes every occurrence of `text` from `target`.
void EraseAll(const std::wstring& text, std::wstring& target);

// Index of the first occurrence of `keyword` in `text`, or -1. When `end` is
// given it receives the index just after the keyword (-1 when absent); an
// absent or empty keyword returns -1 and leaves `end` alone.
int FindKeyword(const std::wstring& text, const wchar_t* keyword, int* end = nullptr);

// Removes leading and trailing blanks (U+0020 only).
void TrimSpaces(std::wstring& text);

// Removes the leading characters that belong to `set`.
void TrimLeftChars(std::wstring& text, const std::wstring& set);

// Case-insensitive comparison of two texts, either may be null (null sorts
// first).
int CompareNoCase(const wchar_t* a, const wchar_t* b);

// A copy with the Czech and Slovak letters with diacritics replaced by their
// ASCII letters.
std::wstring FoldDiacritics(const std::wstring& text);

// Appends {id, text} when the text is not empty; returns whether it did.
bool AddIdText(std::vector<IdText>& list, int id, const std::wstring& text);

// The text when it is given and the flag is set, else empty.
std::wstring OptionalText(const wchar_t* text, int flag);

// The user principal name OID text.
std::wstring GetUpnOidText();

// Code pages. The ANSI code page is the platform's (windows-1250).
std::wstring AnsiToWide(const char* text);
std::wstring ToWide(const std::string& text);
std::string WideToAnsi(const wchar_t* text, std::size_t length, unsigned codePage);
std::string ToAnsi(const std::wstring& text);

// Two lower-case hex digits per byte; with a separator it goes before every
// byte whose index is a non-zero multiple of `group`.
std::wstring BytesToHexText(const unsigned char* bytes, std::size_t count, std::size_t group,
                            const wchar_t* separator = nullptr);

// Hexadecimal text to a number, read from the end; the first 'x' or 'X' met
// ends it. Only the last eight digits count (the value wraps modulo 2^32).
int HexToInt(const std::wstring& text);
