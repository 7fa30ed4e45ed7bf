// User messages by number, error boxes, system error and version texts.
//
// Formats are string-table texts with the Windows wide-printf meaning (%s is
// a wide text, %S/%hs a narrow one). Arguments must be plain values and
// `const wchar_t*`, never std::wstring objects.
#pragma once

#include <cstdarg>
#include <cstddef>
#include <string>

#include "app/shell/MessageBoxService.h"
#include "app/shell/StringTable.h"

// Longest texts FormatMessageText and FormatText produce.
inline constexpr std::size_t kMessageTextMax = 1023;
inline constexpr std::size_t kFormatTextMax = 1022;

// String `id` from the string table; empty when there is none. The thread's
// last error is the same afterwards.
std::wstring LoadResString(unsigned id);

// The text of message `number` (> 4000: string number + 28800) formatted with
// the arguments; with `tail`, followed by "\n\nError code: <number>". Empty
// for numbers of 4000 or less; only the tail when the string is missing.
std::wstring FormatMessageText(int number, int tail, ...);
std::wstring VFormatMessageText(int number, int tail, va_list args);

// String `id` (no offset) formatted with the arguments; empty when missing.
std::wstring FormatText(unsigned id, ...);

// Formats into `buffer` (`size` characters) at most `count` characters and a
// NUL; the length, or -1 when the text was cut.
int VFormatWide(wchar_t* buffer, std::size_t size, std::size_t count, const wchar_t* format, va_list args);

// String id of the program's title ("Jex Ulvent").
inline constexpr unsigned kAppTitleId = 57344;
// The program's display name: window titles and message-box captions.
std::wstring GetProgramDisplayName();

// Shows a message box (through the message-box service) captioned with the
// program's display name; returns the answer (IDOK, IDYES, ...).
int ShowMessageBox(const std::wstring& text, unsigned type);
// Yes/No/Cancel with the exclamation icon.
int AskYesNoCancel(const std::wstring& text);

// Error box: `text`, then (number != 0) message `number` with its error-code
// tail, then (withSystemError) the labelled system error text of the current
// last error. Shown unless logOnly; always written to the log.
void ErrorBox(const wchar_t* text, int number, int withSystemError, int logOnly);
void ErrorBoxId(int number, int withSystemError);
void ErrorBoxA(const std::wstring& text, int number, int withSystemError, int logOnly);

// "0x%08X (%u)" of the last error, then "- " and the system's text for it
// when there is one; with `label` preceded by "System error code: ". Empty
// when the last error is 0.
std::wstring GetSystemErrorText(int label);
std::wstring GetSystemErrorText(int label, unsigned long code);

// The program's product version (selector 0) or file version (1) when `path`
// names the running program; empty otherwise.
std::wstring GetFileVersionText(const std::wstring& path, int selector);
