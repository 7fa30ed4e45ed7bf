#pragma once
// Validation of the values typed into the data pages: one routine applies
// the rules a flag mask selects, in a fixed order, and shows the message of
// the first rule that fails; plus the small predicates the rules use.

#include <cstdint>
#include <string>

// Rule bits of ValidateField, with the numeric argument some of them read.
enum FieldCheckFlags : std::uint32_t {
    FC_MANDATORY = 0x2,
    FC_DIGITS = 0x4,
    FC_BIRTH_NUMBER_OR_DATE = 0x10,
    FC_COMPANY_ID = 0x20,
    FC_FILE_EXISTS = 0x40,
    FC_COUNTRY_CODE = 0x80,
    FC_EMAIL = 0x100,
    FC_NUMBER = 0x200,
    FC_MIN_13_CHARS = 0x400,
    FC_PREFIX_8_DIGITS = 0x800,
    FC_DATE = 0x1000,
    FC_BIRTH_NUMBER = 0x2000,
    FC_LENGTH = 0x4000,
    FC_ASK_TO_CONTINUE = 0x8000,
    FC_NUMBER_32 = 0x10000,
    FC_DATE_TIME = 0x20000,
    FC_VAT_ID = 0x40000,
    FC_ALLOWED_CHARS = 0x80000,
    FC_MAX_LENGTH = 0x100000,
    FC_TITLE_BEFORE = 0x200000,
    FC_TITLE_AFTER = 0x400000,
    FC_LENGTH_RANGE = 0x800000,
};

// Null-terminated, case-sensitive lists of academic titles.
extern const wchar_t* const TitlesBeforeName[];
extern const wchar_t* const TitlesAfterName[];

// Checks `value` (a copy, trimmed) against the rules of `flags`. On the
// first failure shows the rule's message with `label`; returns false, or
// true when FC_ASK_TO_CONTINUE is set and the user answers Yes.
// `argument`: N for FC_LENGTH / FC_MAX_LENGTH, min | max << 16 for
// FC_LENGTH_RANGE.
bool ValidateField(std::wstring value, const std::wstring& label, std::uint32_t flags, std::int32_t argument);
// The same with the label taken from the string table.
bool ValidateFieldWithLabel(const std::wstring& value, unsigned labelId, std::uint32_t flags, std::int32_t argument);

bool IsValidBirthNumber(const std::wstring& text);
// Exactly 8 ASCII digits whose last is the weighted check digit.
bool IsValidCompanyId(const std::wstring& text);
bool IsValidMailAddress(const std::wstring& text);
// Null gives false, an empty text true.
bool IsDigitsOnly(const wchar_t* text);
bool IsDigitsOnly(const std::wstring& text);
// A-Z a-z 0-9 blank ' ( ) + , - . / : ? (PrintableString without "=").
bool HasAllowedChars(const std::wstring& text);
// The text ends with "." or equals one of the entries.
bool IsInList(const std::wstring& text, const wchar_t* const* list);

// "d.m.y" -> "DD.MM.YYYY"; false when it is no valid date.
bool NormalizeDate(const std::wstring& text, std::wstring& out);
// "h:m[:s]" or with "." -> "hh:mm:ss"; false when it is no valid time.
bool NormalizeTime(const std::wstring& text, std::wstring& out);
// "date time" -> "DD.MM.YYYY hh:mm:ss" in place.
bool NormalizeDateTime(std::wstring& text);
std::wstring AppendBlank(const std::wstring& text);
