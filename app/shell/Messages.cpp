/*
 * Builds user-facing texts from the string table and shows or logs them. A message number becomes
 * a string id by adding kMessageStringOffset, and formatting goes through win::VFormatW with a
 * length cap. ErrorBox joins the caller's text, the message and the system error text, shows the
 * result through ShowMessageBox and writes it to the log. ShowMessageBox runs the before-box hook,
 * then the message-box service. Most entry points hold a LastErrorKeeper, so the thread's last
 * error stays as the caller left it while strings are loaded and formatted.
 */
#include "app/shell/Messages.h"

#include <algorithm>
#include <filesystem>
#include <system_error>

#include "app/shell/TLogFile.h"
#include "app/shell/TextUtils.h"
#include "platform/win_error.h"
#include "platform/win_file.h"
#include "platform/win_format.h"
#include "platform/win_module.h"

namespace {

// ErrorBox and VFormatMessageText both end a message this way: a blank line, string 33004, a colon
// and the number in decimal.
std::wstring ErrorCodeTail(int number)
{
    return L"\n\n" + LoadResString(33004) + L": " + std::to_wstring(number);
}

// A message shown without arguments: "%%" gives "%", every other conversion
// gives nothing, so a placeholder never reads an argument that is not there.
std::wstring FormatWithoutArguments(const std::wstring& format)
{
    std::wstring out;
    for (std::size_t i = 0; i < format.size(); ++i) {
        if (format[i] != L'%') {
            out += format[i];
            continue;
        }
        if (i + 1 < format.size() && format[i + 1] == L'%') {
            out += L'%';
            ++i;
            continue;
        }
        // Skip flags, width, precision and size up to the conversion letter.
        std::size_t j = i + 1;
        while (j < format.size() &&
               std::wstring_view(L"-+ #0123456789.*hlLIwjzt").find(format[j]) != std::wstring_view::npos)
            ++j;
        // This moves i to the conversion letter, so the loop's ++i steps past it. A trailing lone
        // "%" leaves i on the last character and ends the loop. Example: "100%% of %-5.2ls done"
        // gives "100% of  done".
        i = j < format.size() ? j : format.size() - 1;
    }
    return out;
}

}  // namespace

std::wstring LoadResString(unsigned id)
{
    // The last error is restored on return, so loading a string never changes what a caller later
    // reports as the system error.
    win::LastErrorKeeper keep;
    const wchar_t* text = FindStringResource(id);
    // A missing id gives an empty string, which callers test to mean "no such string".
    return text ? std::wstring(text) : std::wstring();
}

std::wstring VFormatMessageText(int number, int tail, va_list args)
{
    // Numbers at or below the base have no string, and the result is empty, without even the tail.
    if (number <= kMessageNumberBase)
        return {};
    win::LastErrorKeeper keep;
    std::wstring text;
    const std::wstring format = LoadResString(static_cast<unsigned>(number + kMessageStringOffset));
    // A missing format leaves text empty, so with tail set the result is only the tail. Output is
    // capped at kMessageTextMax characters.
    if (!format.empty())
        text = win::VFormatW(kMessageTextMax, format.c_str(), args);
    if (tail)
        text += ErrorCodeTail(number);
    return text;
}

std::wstring FormatMessageText(int number, int tail, ...)
{
    va_list args;
    va_start(args, tail);
    std::wstring text = VFormatMessageText(number, tail, args);
    va_end(args);
    return text;
}

std::wstring FormatText(unsigned id, ...)
{
    win::LastErrorKeeper keep;
    const std::wstring format = LoadResString(id);
    // No offset is added and there is no tail. A missing string returns before va_start is
    // reached.
    if (format.empty())
        return {};
    va_list args;
    va_start(args, id);
    std::wstring text = win::VFormatW(kFormatTextMax, format.c_str(), args);
    va_end(args);
    return text;
}

int VFormatWide(wchar_t* buffer, std::size_t size, std::size_t count, const wchar_t* format, va_list args)
{
    if (!buffer || size == 0 || !format)
        return -1;
    // One character is kept for the NUL. With size 10 and count 20, at most 9 characters are
    // written, and buffer[9] takes the terminator.
    const std::size_t limit = std::min(count, size - 1);
    const int n = win::vsnwprintf_ms(buffer, limit, format, args);
    if (n < 0) {
        // Even after a failure the buffer ends with a NUL at limit.
        buffer[limit] = L'\0';
        return -1;
    }
    buffer[static_cast<std::size_t>(n)] = L'\0';
    return n;
}

std::wstring GetProgramDisplayName()
{
    return LoadResString(kAppTitleId);
}

int ShowMessageBox(const std::wstring& text, unsigned type)
{
    // The hook runs first, so whatever it hides is gone before the box appears.
    RunBeforeMessageBoxHook();
    // Captioned with the program's title, as the original's message boxes
    // were (not with the executable's file name).
    return GetMessageBoxes().Show(text, GetProgramDisplayName(), type);
}

int AskYesNoCancel(const std::wstring& text)
{
    return ShowMessageBox(text, MB_YESNOCANCEL | MB_ICONEXCLAMATION);
}

std::wstring GetSystemErrorText(int label, unsigned long code)
{
    // Code 0 means no error: the result is empty, with no label either.
    if (code == 0)
        return {};
    win::LastErrorKeeper keep;
    const auto error = static_cast<win::DWORD>(code);
    // Example: code 5 starts as "0x00000005 (5)". The system's text is added only when the lookup
    // finds one.
    std::wstring text = win::FormatW(64, L"0x%08X (%u)", error, error);
    std::wstring systemText;
    if (win::LookupSystemErrorText(error, systemText))
        text += L"- " + systemText;
    // The label goes in front only after the code and text are built.
    if (label)
        text = LoadResString(33005) + L": " + text;
    return text;
}

std::wstring GetSystemErrorText(int label)
{
    return GetSystemErrorText(label, win::GetLastError());
}

void ErrorBox(const wchar_t* text, int number, int withSystemError, int logOnly)
{
    // The error the caller is reporting, read before anything else runs.
    win::LastErrorKeeper keep;
    // This is the caller's error, read before LoadResString or the hook can run.
    const win::DWORD error = keep.saved();

    std::wstring message = text ? text : L"";
    if (number != 0) {
        if (!message.empty())
            message += L"\n\n";
        // A number at or below the base adds only the separator and no text.
        if (number > kMessageNumberBase) {
            // The string is shown without arguments, so its conversions are dropped and never read
            // variadic arguments that were not passed.
            message += FormatWithoutArguments(LoadResString(static_cast<unsigned>(number + kMessageStringOffset)));
            message += ErrorCodeTail(number);
        }
    }
    if (withSystemError) {
        const std::wstring systemText = GetSystemErrorText(1, error);
        if (!systemText.empty())
            message += L"\n\n" + systemText;
    }

    // With logOnly set, both the box and the banner lines around the logged text are skipped.
    if (!logOnly)
        ShowMessageBox(message, MB_ICONERROR);

    std::wstring logText = message;
    if (!logOnly)
        logText = L"============== ErrorBox ===============\n" + logText + L"\n=======================================";
    // Blank lines are collapsed, repeating until no "\n\n" is left, so the log entry has no empty
    // lines.
    while (logText.find(L"\n\n") != std::wstring::npos)
        ReplaceAll(L"\n\n", L"\n", logText);
    // The message is an argument to a fixed "%s", so a "%" inside it is never read as a
    // conversion.
    GetLogFile()->Log(L"%s", logText.c_str());
}

void ErrorBoxId(int number, int withSystemError)
{
    // An empty text adds no separator, so the box starts with the message itself.
    ErrorBox(L"", number, withSystemError, 0);
}

void ErrorBoxA(const std::wstring& text, int number, int withSystemError, int logOnly)
{
    ErrorBox(text.c_str(), number, withSystemError, logOnly);
}

std::wstring GetFileVersionText(const std::wstring& path, int selector)
{
    if (path.empty())
        return {};
    // The build's version numbers stand in for the version resource, which
    // only the running program has.
    std::error_code ec;
    const std::wstring self = win::ModulePath();
    // Only the running program's own file gets a version. An unknown module path or a failed
    // comparison (ec set) gives an empty result.
    if (self.empty() || !std::filesystem::equivalent(win::ToPath(path), win::ToPath(self), ec) || ec)
        return {};
    // Selector 1 gives the file version, and any other value gives the product version.
    return selector == 1 ? win::FileVersion() : win::ProductVersion();
}
