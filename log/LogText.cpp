/*
 * Wraps the platform's code-page conversions, formats time values with strftime and collects
 * OpenSSL's error queue through a memory BIO. Each helper returns an empty string on failure
 * rather than a partial result.
 */
#include "log/LogText.h"

#include <cstring>
#include <ctime>
#include <cwchar>

#include <openssl/bio.h>
#include <openssl/err.h>

#include "platform/win_codepage.h"

namespace JexLogText {

bool Convert(const char* fromCodePage, const char* toCodePage, const void* in, std::size_t inBytes, std::string& out)
{
    return win::ConvertCharset(fromCodePage, toCodePage, in, inBytes, out);
}

std::wstring ToWide(const char* text, std::size_t length, const char* codePage)
{
    return win::CharsetToWide(text, length, codePage);
}

std::string FromWide(const wchar_t* text, std::size_t length, const char* codePage)
{
    return win::WideToCharset(text, length, codePage);
}

std::wstring ToWide(const char* text, const char* codePage)
{
    if (!text)
        return {};
    return ToWide(text, std::strlen(text), codePage);
}

std::string FromWide(const wchar_t* text, const char* codePage)
{
    if (!text)
        return {};
    return FromWide(text, std::wcslen(text), codePage);
}

std::wstring TimeText(const char* format, std::int64_t t, bool local, const char* codePage)
{
    if (!format)
        return {};
    const std::time_t tt = static_cast<std::time_t>(t);
    std::tm parts{};
    // Gives an empty text when the value cannot be split into calendar parts.
    if (!(local ? localtime_r(&tt, &parts) : gmtime_r(&tt, &parts)))
        return {};
    char buffer[1000] = {};
    // strftime returns 0 both for an empty format and for a result that does not fit in 999 bytes,
    // and either way the text is empty.
    const std::size_t n = std::strftime(buffer, 999, format, &parts);
    if (n == 0)
        return {};
    // A format of 100 plain letters yields 100 characters, cut to 79 here.
    std::size_t keep = n < 79 ? n : 79;
    return ToWide(buffer, keep, codePage);
}

std::string OpenSslErrorsText(const std::string& text)
{
    std::string result;
    BIO* bio = BIO_new(BIO_s_mem());
    if (bio) {
        if (!text.empty()) {
            BIO_write(bio, text.data(), static_cast<int>(text.size()));
            BIO_write(bio, " openssl errors:\n", 17);
            ERR_print_errors(bio);
            // The trailing zero byte lets strnlen find the end below.
            BIO_write(bio, "", 1);
        }
        char* data = nullptr;
        const long len = BIO_get_mem_data(bio, &data);
        // 18 is the header's 17 bytes plus that zero, so any written text passes: "a" gives 19
        // bytes and the result "a openssl errors:\n". An empty text writes nothing, so len is 0.
        if (len > 18 && data)
            result.assign(data, strnlen(data, static_cast<std::size_t>(len)));
        BIO_free(bio);
    }
    // Runs whether or not a BIO was made, so the queue is emptied on every path.
    ERR_clear_error();
    return result;
}

}  // namespace JexLogText
