/*
 * Free-standing text helpers that do not share state: splitting, trimming, replacing and case
 * folding of wide strings, diacritic folding, code-page conversion and hexadecimal text. The
 * code-page routines pass the work to the platform's conversion helpers with the ANSI code page
 * unless one is given. Null or empty input returns an empty result before any conversion runs.
 */
#include "app/shell/TextUtils.h"

#include <string_view>

#include "platform/win_codepage.h"
#include "platform/win_string.h"

PairRecord::PairRecord(const KeyTextRecord& record) : text(record.text), keyText(std::to_wstring(record.key))
{
}

std::wstring GetPageName(const std::wstring& url)
{
    const auto slash = url.rfind(L'/');
    if (slash == std::wstring::npos)
        return {};
    return url.substr(slash);
}

std::pair<std::wstring, std::wstring> SplitAt(const std::wstring& text, const std::wstring& separator)
{
    // An empty separator would be found at index 0 of every text, so it is treated as not found
    // and the whole text becomes the first part.
    const auto pos = separator.empty() ? std::wstring::npos : text.find(separator);
    if (pos == std::wstring::npos)
        return {text, std::wstring()};
    return {text.substr(0, pos), text.substr(pos + separator.size())};
}

bool SplitText(const std::wstring& text, const std::wstring& separator, std::vector<std::wstring>& pieces,
               bool dropEmptyLast)
{
    // The caller's vector is not cleared; pieces are appended after whatever it already holds.
    if (text.empty() || separator.empty())
        return false;
    std::size_t start = 0;
    for (;;) {
        const auto pos = text.find(separator, start);
        if (pos == std::wstring::npos) {
            std::wstring last = text.substr(start);
            if (!(dropEmptyLast && last.empty()))
                pieces.push_back(std::move(last));
            return true;
        }
        // With "a,b," and ",", this step yields "a" and "b", and the tail step yields a final ""
        // unless dropEmptyLast leaves it out.
        pieces.push_back(text.substr(start, pos - start));
        start = pos + separator.size();
    }
}

std::wstring ChangeCase(const std::wstring& text, int upper)
{
    // Locale-free folding: the result must not depend on the process locale
    // that the start-up sets for dates and collation.
    return upper == 1 ? win::ToUpper(text) : win::ToLower(text);
}

std::wstring ToUpperCopy(const std::wstring& text)
{
    return ChangeCase(text, 1);
}

std::wstring& ReplaceAll(const std::wstring& search, const std::wstring& replacement, std::wstring& target)
{
    if (search.empty())
        return target;
    std::size_t pos = 0;
    while ((pos = target.find(search, pos)) != std::wstring::npos) {
        // Because the search skips over the inserted text, a replacement that contains the search
        // text cannot loop: "a" to "aa" in "aa" gives "aaaa".
        target.replace(pos, search.size(), replacement);
        // The search resumes where the replacement was inserted.
        pos += replacement.size();
    }
    return target;
}

void EraseAll(const std::wstring& text, std::wstring& target)
{
    if (text.empty())
        return;
    std::size_t pos;
    // Each pass searches again from the start, so occurrences formed by joining the pieces around
    // a removal are removed too: erasing "ab" from "aabb" gives "ab" and then "".
    while ((pos = target.find(text)) != std::wstring::npos)
        target.erase(pos, text.size());
}

int FindKeyword(const std::wstring& text, const wchar_t* keyword, int* end)
{
    // The keyword is checked before `end` is touched, which is why a null or empty keyword leaves
    // `end` unchanged.
    if (!keyword || !*keyword)
        return -1;
    const std::wstring_view key(keyword);
    const auto pos = text.find(key);
    if (pos == std::wstring::npos) {
        if (end)
            *end = -1;
        return -1;
    }
    if (end)
        *end = static_cast<int>(pos + key.size());
    return static_cast<int>(pos);
}

void TrimSpaces(std::wstring& text)
{
    const auto first = text.find_first_not_of(L' ');
    // A text made only of blanks, or an empty text, becomes empty.
    if (first == std::wstring::npos) {
        text.clear();
        return;
    }
    const auto last = text.find_last_not_of(L' ');
    text = text.substr(first, last - first + 1);
}

void TrimLeftChars(std::wstring& text, const std::wstring& set)
{
    const auto first = text.find_first_not_of(set);
    // When every character is in the set the whole text goes; an empty set erases nothing.
    text.erase(0, first == std::wstring::npos ? text.size() : first);
}

int CompareNoCase(const wchar_t* a, const wchar_t* b)
{
    if (a && b)
        return win::CompareNoCase(a, b);
    if (!a && !b)
        return 0;
    // Exactly one side is null here, and the null side compares as the smaller one.
    return a ? 1 : -1;
}

namespace {

// 48 letters, each folded to the letter at the same position.
constexpr std::wstring_view kDiacritics = L"áäčďéěíĺľňóôőöŕšťúůűüýřž"
                                          L"ÁÄČĎÉĚÍĹĽŇÓÔŐÖŔŠŤÚŮŰÜÝŘŽ";
constexpr std::wstring_view kFolded = L"aacdeeillnoooorstuuuuyrz"
                                      L"AACDEEILLNOOOORSTUUUUYRZ";
// Keeps the two tables aligned, since folding works by index.
static_assert(kDiacritics.size() == 48 && kFolded.size() == 48);

}  // namespace

std::wstring FoldDiacritics(const std::wstring& text)
{
    std::wstring result(text);
    for (auto& ch : result) {
        // Neither table holds a character at or below 0x7E, so those characters are skipped
        // without a search.
        if (ch <= 0x7E)
            continue;
        const auto pos = kDiacritics.find(ch);
        if (pos != std::wstring_view::npos)
            ch = kFolded[pos];
    }
    return result;
}

bool AddIdText(std::vector<IdText>& list, int id, const std::wstring& text)
{
    if (text.empty())
        return false;
    list.push_back(IdText{id, text});
    return true;
}

std::wstring OptionalText(const wchar_t* text, int flag)
{
    // Any non-zero flag counts as set.
    if (text && flag)
        return text;
    return {};
}

std::wstring GetUpnOidText()
{
    return L"1.3.6.1.4.1.311.20.2.3";
}

std::wstring AnsiToWide(const char* text)
{
    if (!text || !*text)
        return {};
    return win::ToWide(std::string_view(text), win::CP_ACP);
}

std::wstring ToWide(const std::string& text)
{
    if (text.empty())
        return {};
    return win::ToWide(std::string_view(text), win::CP_ACP);
}

std::string WideToAnsi(const wchar_t* text, std::size_t length, unsigned codePage)
{
    if (!text || length == 0)
        return {};
    // `length` counts wide characters, so the text does not need a terminator at that point.
    return win::ToMultiByte(std::wstring_view(text, length), codePage);
}

std::string ToAnsi(const std::wstring& text)
{
    return WideToAnsi(text.c_str(), text.size(), win::CP_ACP);
}

std::wstring BytesToHexText(const unsigned char* bytes, std::size_t count, std::size_t group, const wchar_t* separator)
{
    static constexpr wchar_t kDigits[] = L"0123456789abcdef";
    std::wstring result;
    if (!bytes)
        return result;
    // A group size of 0 cannot place a separator; the bytes go out unseparated.
    const bool separate = separator && *separator && group != 0;
    // Two digits and a one-character separator per byte fit in three characters a byte.
    result.reserve(count * 3);
    for (std::size_t i = 0; i < count; ++i) {
        if (separate && i != 0 && i % group == 0)
            result += separator;
        result += kDigits[bytes[i] >> 4];
        result += kDigits[bytes[i] & 0x0F];
    }
    return result;
}

int HexToInt(const std::wstring& text)
{
    // Unsigned arithmetic: the weights wrap after eight digits, so the result
    // is the value modulo 2^32, never an overflow.
    std::uint32_t sum = 0;
    std::uint32_t weight = 1;
    // Works from the last character, multiplying the weight by 16 at each step: "0x1F" gives 15 +
    // 1*16 = 31, and the 'x' ends the loop.
    for (auto it = text.rbegin(); it != text.rend(); ++it) {
        const wchar_t ch = *it;
        if (ch == L'x' || ch == L'X')
            break;
        std::uint32_t digit;
        if (ch >= L'a' && ch <= L'f')
            digit = static_cast<std::uint32_t>(ch - L'a' + 10);
        else if (ch >= L'A' && ch <= L'F')
            digit = static_cast<std::uint32_t>(ch - L'A' + 10);
        else
            digit = static_cast<std::uint32_t>(ch) - static_cast<std::uint32_t>(L'0');
        sum += digit * weight;
        weight *= 16;
    }
    return static_cast<int>(sum);
}
