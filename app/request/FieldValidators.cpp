/*
 * Checks form-field text against a set of rule flags and produces the message of the first rule
 * that fails, shown in a message box. It also provides the standalone validators those rules use:
 * birth numbers, company identifiers, VAT ids, mail addresses, titles, digit strings, and dates
 * and times normalized to fixed formats. CheckRules trims a local copy and runs the flag checks in
 * a fixed order. Some checks rewrite the copy (dropping separators, upper-casing, replacing it
 * with a normalized date), so later checks and the length rules see the rewritten text.
 * ValidateField turns a failure into a dialog and, when allowed, lets the user accept the value
 * anyway.
 */
#include "app/request/FieldValidators.h"

#include <sys/stat.h>

#include <climits>
#include <vector>

#include "app/shell/Messages.h"
#include "app/shell/TextUtils.h"
#include "platform/win_format.h"
#include "platform/win_string.h"

// A nullptr-terminated list for IsInList, matched exactly and case-sensitively. Because IsInList
// accepts any text ending in '.', only the entries without a final dot (such as "MUDr") decide
// anything.
const wchar_t* const TitlesBeforeName[] = {
    L"Bc.",        L"BcA.",      L"Ing.",        L"Ing. arch.", L"MUDr.", L"MDDr.",     L"MSDr.",       L"MVDr.",
    L"MgA.",       L"Mgr.",      L"PhDr.",       L"PaedDr.",    L"RSDr.", L"RCDr.",     L"JUDr.",       L"RNDr.",
    L"PharmDr.",   L"ThLic.",    L"ThDr.",       L"dr.",        L"Dr.",   L"ak. arch.", L"akad. arch.", L"ak. mal.",
    L"akad. mal.", L"ak. soch.", L"akad. soch.", L"akad.",      L"doc.",  L"prof.",     L"MUDr",        L"JUDr",
    L"PhDr",       L"PhMr",      L"ThDr",        L"Dr",         nullptr,
};

const wchar_t* const TitlesAfterName[] = {
    L"Ph.D.", L"Th.D.", L"CSc.",  L"DrSc.", L"Dr.",   L"DSc.",       L"dr. h. c.", L"DiS.",
    L"CFA",   L"BBA",   L"MBA",   L"B.Th.", L"M.Th.", L"B.A.",       L"M.A.",      L"BSc.",
    L"MSc.",  L"LL.B.", L"LL.M.", L"Mmed.", L"M.D.",  L"Dipl.-Ing.", L"EngD.",     nullptr,
};

namespace {

bool IsAsciiDigit(wchar_t c)
{
    return c >= L'0' && c <= L'9';
}

bool IsWhite(wchar_t c)
{
    return c == L' ' || c == L'\t' || c == L'\n' || c == L'\r' || c == L'\v' || c == L'\f';
}

// A cased letter in any script, the same in every process locale.
bool IsLetter(wchar_t c)
{
    // Compares the platform's upper and lower case forms: 'a' gives 'A' and 'a' and counts, while
    // '7' maps to itself and does not.
    return win::ToUpperChar(c) != win::ToLowerChar(c);
}

void TrimWhite(std::wstring& text)
{
    std::size_t begin = 0;
    while (begin < text.size() && IsWhite(text[begin]))
        ++begin;
    std::size_t end = text.size();
    while (end > begin && IsWhite(text[end - 1]))
        --end;
    // An all-white value ends up empty, which CheckRules treats as not filled in.
    text = text.substr(begin, end - begin);
}

void RemoveChars(std::wstring& text, const std::wstring& chars)
{
    std::wstring kept;
    for (wchar_t c : text) {
        if (chars.find(c) == std::wstring::npos)
            kept += c;
    }
    text = kept;
}

// atoi as the C library reads it (leading white space and a sign, digits
// up to the first other character, none gives 0), clamped instead of
// overflowing.
long long ReadInt(const std::wstring& text)
{
    std::size_t i = 0;
    while (i < text.size() && IsWhite(text[i]))
        ++i;
    bool negative = false;
    if (i < text.size() && (text[i] == L'+' || text[i] == L'-')) {
        negative = text[i] == L'-';
        ++i;
    }
    long long value = 0;
    for (; i < text.size() && IsAsciiDigit(text[i]); ++i) {
        // Once value reaches LLONG_MAX / 100, further digits are still consumed but no longer
        // added, so a long digit run cannot overflow.
        if (value < LLONG_MAX / 100)
            value = value * 10 + (text[i] - L'0');
    }
    return negative ? -value : value;
}

// Needs two digits at pos and pos + 1; "85" gives 85.
int TwoDigits(const std::wstring& text, std::size_t pos)
{
    return (text[pos] - L'0') * 10 + (text[pos + 1] - L'0');
}

bool IsLeapYear(int year)
{
    return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
}

int DaysInMonth(int month, int year)
{
    static const int kDays[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    if (month == 2 && IsLeapYear(year))
        return 29;
    // The caller must pass a month from 1 to 12 to stay inside the table.
    return kDays[month - 1];
}

bool IsAllDigits(const std::wstring& text, std::size_t from, std::size_t to)
{
    for (std::size_t i = from; i < to; ++i) {
        if (!IsAsciiDigit(text[i]))
            return false;
    }
    return true;
}

bool IsNumberText(const std::wstring& upper)
{
    // Digits, A to F and X only, in upper case; an empty text passes.
    static const std::wstring kChars = L"01234567890ABCDEFX";
    for (wchar_t c : upper) {
        if (kChars.find(c) == std::wstring::npos)
            return false;
    }
    return true;
}

bool IsHexForm(const std::wstring& upper)
{
    // "0X1F" passes; "1X" and "0X0X" do not.
    return upper.compare(0, 2, L"0X") == 0 && upper.find(L'X', 2) == std::wstring::npos;
}

bool IsValidNumber(const std::wstring& value)
{
    const std::wstring upper = ToUpperCopy(value);
    if (!IsNumberText(upper))
        return false;
    // An X makes it a hex form; otherwise hex letters are refused, so "12" passes and "1A" fails.
    if (upper.find(L'X') != std::wstring::npos)
        return IsHexForm(upper);
    return upper.find_first_of(L"ABCDEF") == std::wstring::npos;
}

bool IsValidNumber32(const std::wstring& value)
{
    const std::wstring upper = ToUpperCopy(value);
    if (!IsNumberText(upper))
        return false;
    // Ten characters allow "0X" plus eight hex digits, at most 32 bits.
    if (upper.find(L'X') != std::wstring::npos)
        return IsHexForm(upper) && upper.size() <= 10;
    if (upper.find_first_of(L"ABCDEF") != std::wstring::npos)
        return false;
    // The number printed back must be the text itself: no leading zeros,
    // nothing above the largest signed 32-bit value.
    if (upper.empty() || upper.size() > 10)
        return false;
    const long long number = ReadInt(upper);
    if (number > INT_MAX)
        return false;
    // "007" reads as 7 and prints as "7", so it is refused; "2147483648" exceeds INT_MAX and is
    // refused before this point.
    return std::to_wstring(number) == upper;
}

// Any two-letter prefix other than CZ passes on length alone (3 to 20). After CZ, eight characters
// must be a company id and nine to eleven a birth number.
bool IsValidVatId(const std::wstring& value)
{
    if (value.size() < 3 || value.size() > 20 || !IsLetter(value[0]) || !IsLetter(value[1]))
        return false;
    if (ToUpperCopy(value.substr(0, 2)) != L"CZ")
        return true;
    const std::wstring rest = value.substr(2);
    if (rest.size() == 8)
        return IsValidCompanyId(rest);
    if (rest.size() >= 9 && rest.size() <= 11)
        return IsValidBirthNumber(rest);
    return false;
}

bool PathExists(const std::wstring& value)
{
    if (value.empty())
        return false;
    struct stat st { };
    // The path is converted with ToAnsi for the narrow stat call; files and directories both pass.
    return ::stat(ToAnsi(value).c_str(), &st) == 0;
}

// The message of the first failing rule; empty when every rule passed.
std::wstring CheckRules(std::wstring value, const std::wstring& label, std::uint32_t flags, std::int32_t argument)
{
    const wchar_t* l = label.c_str();
    // The value is a by-value copy, so trimming and the later rewrites never reach the caller's
    // text.
    TrimWhite(value);

    if (!value.empty()) {
        // With both title flags, the after-name message replaces the before-name one.
        if (flags & (FC_TITLE_BEFORE | FC_TITLE_AFTER)) {
            std::wstring message;
            if ((flags & FC_TITLE_BEFORE) && !IsInList(value, TitlesBeforeName))
                message = FormatText(33169);
            if ((flags & FC_TITLE_AFTER) && !IsInList(value, TitlesAfterName))
                message = FormatText(33170);
            if (!message.empty())
                return message;
        }
        if (flags & FC_BIRTH_NUMBER_OR_DATE) {
            // Slashes and blanks go first. A value that is no birth number must be a date and is
            // replaced by its normalized form, so "1. 2. 1980" continues as "01.02.1980".
            RemoveChars(value, L"/ ");
            std::wstring date;
            if (!IsValidBirthNumber(value)) {
                if (!NormalizeDate(value, date))
                    return FormatText(33124, l);
                value = date;
            }
        }
        if (flags & FC_BIRTH_NUMBER) {
            RemoveChars(value, L"/ ");
            if (!IsValidBirthNumber(value))
                return FormatText(33125, l);
        }
        if ((flags & FC_COMPANY_ID) && !IsValidCompanyId(value))
            return FormatText(33125, l);
        if ((flags & FC_VAT_ID) && !IsValidVatId(value))
            return FormatText(33125, l);
        if (flags & FC_DIGITS) {
            RemoveChars(value, L" ");
            if (!IsDigitsOnly(value))
                return FormatText(33126, l);
        }
        if ((flags & FC_NUMBER) && !IsValidNumber(value))
            return FormatText(33127, l);
        if ((flags & FC_NUMBER_32) && !IsValidNumber32(value))
            return FormatText(33128, l);
        if ((flags & FC_FILE_EXISTS) && !PathExists(value))
            return FormatText(33129, l);
        if ((flags & FC_EMAIL) && !IsValidMailAddress(value))
            return FormatText(33125, l);
        // Upper-casing stays in the copy, but only the length of two is checked.
        if (flags & FC_COUNTRY_CODE) {
            value = ToUpperCopy(value);
            if (value.size() != 2)
                return FormatText(33131, l);
        }
        if (flags & FC_MIN_13_CHARS) {
            value = ToUpperCopy(value);
            if (!value.empty() && value.size() < 13)
                return FormatText(33132, l);
        }
        if (flags & FC_PREFIX_8_DIGITS) {
            value = ToUpperCopy(value);
            // Ten characters whose last eight are digits: "ab12345678" becomes "AB12345678" and
            // passes.
            if (value.size() != 10 || !IsDigitsOnly(value.substr(2)))
                return FormatText(33133, l);
        }
        std::wstring date;
        if ((flags & FC_DATE) && !NormalizeDate(value, date))
            return FormatText(33134, l);
        if ((flags & FC_DATE_TIME) && !NormalizeDateTime(value))
            return FormatText(33137, l);
        // The message calls N the maximum, so a shorter value passes.
        if ((flags & FC_LENGTH) && value.size() > static_cast<std::size_t>(argument < 0 ? 0 : argument))
            return FormatText(33135, l, argument);
        if ((flags & FC_MAX_LENGTH) && static_cast<long long>(value.size()) > argument)
            return FormatText(33140, l, argument, value.c_str());
        if ((flags & FC_ALLOWED_CHARS) && !value.empty() && !HasAllowedChars(value))
            return FormatText(33139, l);
    } else if (flags & FC_MANDATORY) {
        return FormatText(33123, l);
    }

    // Also applies to empty values. The argument packs the minimum in its low 16 bits and the
    // maximum in its high 16: 0x00140003 allows 3 to 20 characters, counted after any rewrites
    // above.
    if (flags & FC_LENGTH_RANGE) {
        const long long minimum = static_cast<std::uint32_t>(argument) & 0xFFFF;
        const long long maximum = static_cast<std::uint32_t>(argument) >> 16;
        const long long length = static_cast<long long>(value.size());
        if (length < minimum || length > maximum)
            return FormatText(33193, l, static_cast<int>(minimum), static_cast<int>(maximum));
    }
    return {};
}

}  // namespace

// Returns true when every rule passes. With FC_ASK_TO_CONTINUE only a Yes answer returns true; No
// and Cancel both refuse.
bool ValidateField(std::wstring value, const std::wstring& label, std::uint32_t flags, std::int32_t argument)
{
    std::wstring message = CheckRules(std::move(value), label, flags, argument);
    if (message.empty())
        return true;
    if (flags & FC_ASK_TO_CONTINUE) {
        message += L"\n" + LoadResString(33130);
        return ShowMessageBox(message, MB_YESNOCANCEL | MB_ICONEXCLAMATION) == IDYES;
    }
    ShowMessageBox(message, MB_OK | MB_ICONEXCLAMATION);
    return false;
}

bool ValidateFieldWithLabel(const std::wstring& value, unsigned labelId, std::uint32_t flags, std::int32_t argument)
{
    return ValidateField(value, LoadResString(labelId), flags, argument);
}

bool IsValidBirthNumber(const std::wstring& text)
{
    if (text.size() != 9 && text.size() != 10)
        return false;
    for (wchar_t c : text) {
        if (!IsAsciiDigit(c) && c != L'/')
            return false;
    }
    // The date part must be digits to be read at all.
    if (!IsAllDigits(text, 0, 6))
        return false;
    int month = TwoDigits(text, 2);
    // Months 51 to 62 are taken as 1 to 12 plus 50: "855615" reads month 56 as June.
    if (month >= 51 && month <= 62)
        month -= 50;
    else if (month < 1 || month > 12)
        return false;
    const int yy = TwoDigits(text, 0);
    // Two-digit years up to 20 count as 2000s, the rest as 1900s; the year only matters for
    // February 29.
    const int year = yy <= 20 ? 2000 + yy : 1900 + yy;
    const int day = TwoDigits(text, 4);
    if (day < 1 || day > DaysInMonth(month, year))
        return false;
    if (text.size() == 9)
        return true;
    if (!IsAllDigits(text, 0, 10))
        return false;
    const long long number = std::stoll(text);
    // A ten-digit number passes when divisible by 11, or when its first nine digits leave
    // remainder 10 and the last digit is 0.
    if (number % 11 == 0)
        return true;
    return (number / 10) % 11 == 10 && text[9] == L'0';
}

bool IsValidCompanyId(const std::wstring& text)
{
    if (text.size() != 8 || !IsAllDigits(text, 0, 8))
        return false;
    int sum = 0;
    // Weights 8 down to 2 apply to the first seven digits. For "25596641" the sum is 176, 176 % 11
    // is 0, and (11 - 0) % 10 gives check digit 1, which matches.
    for (std::size_t i = 0; i < 7; ++i)
        sum += static_cast<int>(8 - i) * (text[i] - L'0');
    return (text[7] - L'0') == (11 - sum % 11) % 10;
}

bool IsValidMailAddress(const std::wstring& text)
{
    if (text.empty() || text.find(L' ') != std::wstring::npos)
        return false;
    const std::size_t at = text.find(L'@');
    if (at == std::wstring::npos || text.find(L'@', at + 1) != std::wstring::npos)
        return false;
    if (text.find(L'.', at + 1) == std::wstring::npos)
        return false;
    return text.size() - text.find(L'.') >= 3;
}

bool IsDigitsOnly(const wchar_t* text)
{
    // Null gives false; an empty string gives true.
    if (!text)
        return false;
    for (; *text; ++text) {
        if (!IsAsciiDigit(*text))
            return false;
    }
    return true;
}

bool IsDigitsOnly(const std::wstring& text)
{
    return IsAllDigits(text, 0, text.size());
}

bool HasAllowedChars(const std::wstring& text)
{
    // ASCII letters, digits and these marks only; an empty text passes.
    static const std::wstring kOthers = L" '()+,-./:?";
    for (wchar_t c : text) {
        const bool ok = (c >= L'A' && c <= L'Z') || (c >= L'a' && c <= L'z') || IsAsciiDigit(c) ||
                        kOthers.find(c) != std::wstring::npos;
        if (!ok)
            return false;
    }
    return true;
}

bool IsInList(const std::wstring& text, const wchar_t* const* list)
{
    if (!text.empty() && text.back() == L'.')
        return true;
    for (; list && *list; ++list) {
        if (text == *list)
            return true;
    }
    return false;
}

bool NormalizeDate(const std::wstring& text, std::wstring& out)
{
    const std::size_t first = text.find(L'.');
    const std::size_t last = text.rfind(L'.');
    // Needs two dots with text between them: "1.2.80" has them at 1 and 3, while "1.2" fails
    // because its only dot is both first and last.
    if (first == std::wstring::npos || first < 1 || last < 3 || last < first + 2)
        return false;
    const long long day = ReadInt(text.substr(0, first));
    const long long month = ReadInt(text.substr(first + 1, last - first - 1));
    long long year = ReadInt(text.substr(last + 1));
    if (year < 0 || year > 2200)
        return false;
    // "1.2.80" becomes 1980 and "1.2.5" becomes 2005. Years 100 to 1899 fail the 1900 floor, and
    // the output is always "DD.MM.YYYY".
    if (year <= 20)
        year += 2000;
    else if (year <= 99)
        year += 1900;
    if (year < 1900 || month < 1 || month > 12)
        return false;
    if (day < 1 || day > DaysInMonth(static_cast<int>(month), static_cast<int>(year)))
        return false;
    out = win::FormatW(32, L"%02i.%02i.%04i", static_cast<int>(day), static_cast<int>(month), static_cast<int>(year));
    return true;
}

bool NormalizeTime(const std::wstring& text, std::wstring& out)
{
    std::wstring colons = text;
    for (wchar_t& c : colons) {
        // Dots count as colons, so "8.5" is read like "8:5" and gives "08:05:00".
        if (c == L'.')
            c = L':';
    }
    std::vector<std::wstring> parts;
    std::size_t start = 0;
    for (;;) {
        const std::size_t colon = colons.find(L':', start);
        parts.push_back(colons.substr(start, colon == std::wstring::npos ? std::wstring::npos : colon - start));
        if (colon == std::wstring::npos)
            break;
        start = colon + 1;
    }
    // Two to four parts are accepted, but only the first three are read; a fourth is ignored.
    if (parts.size() < 2 || parts.size() > 4)
        return false;
    long long values[3] = {0, 0, 0};
    for (std::size_t i = 0; i < 3 && i < parts.size(); ++i) {
        // "ab" is no time: a part with other characters is refused; an
        // empty part counts as 0.
        if (!IsDigitsOnly(parts[i]))
            return false;
        values[i] = ReadInt(parts[i]);
    }
    if (values[0] > 23 || values[1] > 59 || values[2] > 59)
        return false;
    out = win::FormatW(32, L"%02i:%02i:%02i", static_cast<int>(values[0]), static_cast<int>(values[1]),
                       static_cast<int>(values[2]));
    return true;
}

bool NormalizeDateTime(std::wstring& text)
{
    const std::size_t blank = text.find(L' ');
    // The first blank splits date from time. The text is rewritten to "DD.MM.YYYY HH:MM:SS" only
    // when both parts are valid.
    if (blank == std::wstring::npos)
        return false;
    std::wstring date;
    std::wstring time;
    if (!NormalizeDate(text.substr(0, blank), date) || !NormalizeTime(text.substr(blank + 1), time))
        return false;
    text = AppendBlank(date) + time;
    return true;
}

std::wstring AppendBlank(const std::wstring& text)
{
    return text + L" ";
}
