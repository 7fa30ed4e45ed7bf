#include "crypt/src/CryptUtils.h"

#include <cctype>
#include <cstring>

#include <openssl/err.h>

#include "crypt/src/LoggerInterfaceHandle.h"
#include "log/LogText.h"

namespace JexCrypt2Lib {

std::wstring ToWideString(const char* text, int length, const char* codePage)
{
    if (!text || !*text || length < 0)
        return {};
    const std::size_t n = length == 0 ? std::strlen(text) : static_cast<std::size_t>(length);
    return JexLogText::ToWide(text, n, codePage);
}

std::wstring ToWideString(const std::string& text, const char* codePage)
{
    if (text.empty())
        return {};
    return JexLogText::ToWide(text.data(), text.size(), codePage);
}

std::string ToNarrowString(const wchar_t* text, bool ascii)
{
    return JexLogText::FromWide(text, ascii ? "ASCII" : "char");
}

std::string ToUpper(const std::string& text)
{
    std::string out(text);
    for (auto& c : out)
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return out;
}

std::wstring TimeToString(const char* format, const std::int64_t* t, bool local)
{
    if (!t)
        return {};
    return JexLogText::TimeText(format, *t, local, "char");
}

std::wstring TimeToString(std::int64_t t, const char* format, bool local)
{
    return TimeToString(format, &t, local);
}

double DiffTime(std::int64_t a, std::int64_t b)
{
    return static_cast<double>(a) - static_cast<double>(b);
}

std::string AppendOpenSslErrors(const std::string& text)
{
    return JexLogText::OpenSslErrorsText(text);
}

bool InitLoggerInterface(const DuzERA2Lib::LoggerInterfaceRecord* record)
{
    SetLoggerInterfaceRecord(record);
    SetLogBaseName(L"JexCrypt2");
    return true;
}

namespace {
int g_cngErrorLibrary = 0;
}

int CngEngineErrorLibrary()
{
    // No lock: a race can only take a second library number.
    if (g_cngErrorLibrary == 0)
        g_cngErrorLibrary = ERR_get_next_error_library();
    return g_cngErrorLibrary;
}

void PutCngEngineError(int function, int reason, const char* file, int line)
{
    // OpenSSL 3 packs no function code: the function number only travels in
    // the call, and errors compare by library and reason.
    (void)function;
    ERR_new();
    ERR_set_debug(file, line, nullptr);
    ERR_set_error(CngEngineErrorLibrary(), reason, nullptr);
}

}  // namespace JexCrypt2Lib
