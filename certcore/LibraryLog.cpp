/*
 * Forwards the certcore text conversions to JexLogText. The std::string and std::wstring overloads
 * pass data and size explicitly instead of relying on a terminator. TimeToText always asks for
 * UTF-8 output.
 */
#include "certcore/LibraryLog.h"

#include "log/LogText.h"

namespace certcore {

std::wstring ToWideString(const char* text, const char* codePage)
{
    return JexLogText::ToWide(text, codePage);
}

std::wstring ToWideString(const std::string& text, const char* codePage)
{
    return JexLogText::ToWide(text.data(), text.size(), codePage);
}

std::string ToNarrowString(const wchar_t* text, const char* codePage)
{
    return JexLogText::FromWide(text, codePage);
}

std::string ToNarrowString(const std::wstring& text, const char* codePage)
{
    return JexLogText::FromWide(text.data(), text.size(), codePage);
}

std::wstring TimeToText(const char* format, std::int64_t t, bool local)
{
    return JexLogText::TimeText(format, t, local, "UTF-8");
}

}  // namespace certcore
