#include "log/LogText.h"

#include <cerrno>
#include <cstring>
#include <ctime>
#include <cwchar>
#include <vector>

#include <iconv.h>

#include <openssl/bio.h>
#include <openssl/err.h>

#include "platform/win_codepage.h"

namespace JexLogText {

bool Convert(const char* fromCodePage, const char* toCodePage, const void* in, std::size_t inBytes,
             std::string& out) {
    if (!fromCodePage || !toCodePage)
        return false;
    // The platform's name is only valid until its next call: keep copies.
    const std::string from = win::IconvCharsetName(fromCodePage);
    const std::string to = win::IconvCharsetName(toCodePage);
    if (from.empty() || to.empty())
        return false;
    iconv_t cd = iconv_open(to.c_str(), from.c_str());
    if (cd == reinterpret_cast<iconv_t>(-1))
        return false;
    iconv(cd, nullptr, nullptr, nullptr, nullptr);
    // Worst case is one narrow byte to one UTF-32 unit or one UTF-32 unit to
    // a few UTF-8 bytes; grow when the converter asks for more room.
    std::vector<char> buffer(inBytes * 4 + 16);
    char* src = const_cast<char*>(static_cast<const char*>(in));
    std::size_t srcLeft = inBytes;
    std::size_t used = 0;
    bool ok = true;
    for (;;) {
        char* dst = buffer.data() + used;
        std::size_t dstLeft = buffer.size() - used;
        const std::size_t r = iconv(cd, &src, &srcLeft, &dst, &dstLeft);
        used = buffer.size() - dstLeft;
        if (r != static_cast<std::size_t>(-1))
            break;
        if (errno == E2BIG) {
            buffer.resize(buffer.size() * 2);
            continue;
        }
        ok = false;
        break;
    }
    if (ok) {
        char* dst = buffer.data() + used;
        std::size_t dstLeft = buffer.size() - used;
        if (iconv(cd, nullptr, nullptr, &dst, &dstLeft) == static_cast<std::size_t>(-1))
            ok = false;
        used = buffer.size() - dstLeft;
    }
    iconv_close(cd);
    if (!ok)
        return false;
    out.assign(buffer.data(), used);
    return true;
}

std::wstring ToWide(const char* text, std::size_t length, const char* codePage) {
    if (!text || length == 0)
        return {};
    std::string bytes;
    if (!Convert(codePage, "wchar_t", text, length, bytes))
        return {};
    std::wstring wide(bytes.size() / sizeof(wchar_t), L'\0');
    std::memcpy(wide.data(), bytes.data(), wide.size() * sizeof(wchar_t));
    const auto zero = wide.find(L'\0');
    if (zero != std::wstring::npos)
        wide.resize(zero);
    return wide;
}

std::string FromWide(const wchar_t* text, std::size_t length, const char* codePage) {
    if (!text || length == 0)
        return {};
    std::string out;
    if (!Convert("wchar_t", codePage, text, length * sizeof(wchar_t), out))
        return {};
    const auto zero = out.find('\0');
    if (zero != std::string::npos)
        out.resize(zero);
    return out;
}

std::wstring ToWide(const char* text, const char* codePage) {
    if (!text)
        return {};
    return ToWide(text, std::strlen(text), codePage);
}

std::string FromWide(const wchar_t* text, const char* codePage) {
    if (!text)
        return {};
    return FromWide(text, std::wcslen(text), codePage);
}

std::wstring TimeText(const char* format, std::int64_t t, bool local, const char* codePage) {
    if (!format)
        return {};
    const std::time_t tt = static_cast<std::time_t>(t);
    std::tm parts{};
    if (!(local ? localtime_r(&tt, &parts) : gmtime_r(&tt, &parts)))
        return {};
    char buffer[1000] = {};
    const std::size_t n = std::strftime(buffer, 999, format, &parts);
    if (n == 0)
        return {};
    std::size_t keep = n < 79 ? n : 79;
    return ToWide(buffer, keep, codePage);
}

std::string OpenSslErrorsText(const std::string& text) {
    std::string result;
    BIO* bio = BIO_new(BIO_s_mem());
    if (bio) {
        if (!text.empty()) {
            BIO_write(bio, text.data(), static_cast<int>(text.size()));
            BIO_write(bio, " openssl errors:\n", 17);
            ERR_print_errors(bio);
            BIO_write(bio, "", 1);
        }
        char* data = nullptr;
        const long len = BIO_get_mem_data(bio, &data);
        if (len > 18 && data)
            result.assign(data, strnlen(data, static_cast<std::size_t>(len)));
        BIO_free(bio);
    }
    ERR_clear_error();
    return result;
}

}  // namespace JexLogText
