/*
 * Case-folds and compares wide strings through one locale object, C.UTF-8 or else C, created once,
 * so results never follow setlocale. Comparison lowers each pair of characters, orders them by
 * code value, then orders by length. wtoi parses base 10 with wcstol, leaves errno as it was and
 * clamps the result to the int range.
 */
#include "platform/win_string.h"

#include <locale.h>
#include <wctype.h>

#include <cerrno>
#include <climits>
#include <cwchar>

namespace win {

namespace {
// One fixed C.UTF-8 locale object for the whole process; the process
// locale (setlocale) never changes how text folds.
locale_t FoldLocale()
{
    // Built once on first use. When C.UTF-8 is unavailable it falls back to the C locale, where
    // only ASCII letters change case.
    static const locale_t loc = [] {
        locale_t l = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(nullptr));
        if (l == static_cast<locale_t>(nullptr))
            l = newlocale(LC_CTYPE_MASK, "C", static_cast<locale_t>(nullptr));
        return l;
    }();
    return loc;
}
}  // namespace

wchar_t ToUpperChar(wchar_t ch)
{
    return static_cast<wchar_t>(towupper_l(static_cast<wint_t>(ch), FoldLocale()));
}

wchar_t ToLowerChar(wchar_t ch)
{
    return static_cast<wchar_t>(towlower_l(static_cast<wint_t>(ch), FoldLocale()));
}

std::wstring ToUpper(std::wstring_view text)
{
    std::wstring out(text);
    for (auto& c : out)
        c = ToUpperChar(c);
    return out;
}

std::wstring ToLower(std::wstring_view text)
{
    std::wstring out(text);
    for (auto& c : out)
        c = ToLowerChar(c);
    return out;
}

int CompareNoCase(std::wstring_view a, std::wstring_view b)
{
    // Characters compare by lowered code value, so "a" against "B" gives -1. When one string is a
    // prefix of the other, the shorter sorts first: "ab" before "abc".
    std::size_t n = a.size() < b.size() ? a.size() : b.size();
    for (std::size_t i = 0; i < n; ++i) {
        auto ca = static_cast<std::uint32_t>(ToLowerChar(a[i]));
        auto cb = static_cast<std::uint32_t>(ToLowerChar(b[i]));
        if (ca != cb)
            return ca < cb ? -1 : 1;
    }
    if (a.size() == b.size())
        return 0;
    return a.size() < b.size() ? -1 : 1;
}

int CompareNoCase(const wchar_t* a, const wchar_t* b)
{
    if (a == nullptr || b == nullptr) {
        if (a == b)
            return 0;
        return a == nullptr ? -1 : 1;
    }
    return CompareNoCase(std::wstring_view(a), std::wstring_view(b));
}

bool EqualsNoCase(std::wstring_view a, std::wstring_view b)
{
    return a.size() == b.size() && CompareNoCase(a, b) == 0;
}

int wtoi(const wchar_t* text)
{
    if (text == nullptr)
        return 0;
    wchar_t* end = nullptr;
    // errno is put back, so a range error from wcstol does not leak to callers.
    int savedErrno = errno;
    long v = std::wcstol(text, &end, 10);
    errno = savedErrno;
    if (end == text)
        return 0;
    if (v > INT_MAX)
        return INT_MAX;
    if (v < INT_MIN)
        return INT_MIN;
    return static_cast<int>(v);
}

}  // namespace win
