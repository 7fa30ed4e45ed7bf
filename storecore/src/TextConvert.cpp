// Kept apart from the PC/SC wrapper: pcsc-lite's macros (INFINITE, SCARD_*)
// would clash with the platform layer's Windows names.
#include "storecore/src/TextConvert.h"

#include <cstring>

#include "platform/win_codepage.h"

namespace Sorvat::Core {

std::wstring AnsiToWide(const char* text)
{
    if (text == nullptr || *text == '\0')
        return {};
    return win::ToWide(text, win::CP_ACP);
}

std::wstring Utf8ToWide(const char* bytes, std::size_t length)
{
    if (bytes == nullptr || length == 0)
        return {};
    // Strict: an invalid sequence gives "", not replacement characters.
    int n =
        win::MultiByteToWideChar(win::CP_UTF8, win::MB_ERR_INVALID_CHARS, bytes, static_cast<int>(length), nullptr, 0);
    if (n <= 0)
        return {};
    std::wstring out(static_cast<std::size_t>(n), L'\0');
    if (win::MultiByteToWideChar(win::CP_UTF8, win::MB_ERR_INVALID_CHARS, bytes, static_cast<int>(length), out.data(),
                                 n) != n)
        return {};
    return out;
}

std::wstring Utf8ToWide(const char* text)
{
    return text ? Utf8ToWide(text, std::strlen(text)) : std::wstring();
}

}  // namespace Sorvat::Core
