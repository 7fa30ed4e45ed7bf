#include "crypt/src/CryptUtils.h"

#include <cctype>
#include <cstring>
#include <ctime>

#include <openssl/err.h>

#include "common/src/jex_common.h"
#include "crypt/src/LoggerInterfaceHandle.h"
#include "log/LogText.h"
#include "platform/win_crypt32_x509.h"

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

namespace {

// Days from 1970-01-01 to the proleptic Gregorian date (month 1..12).
std::int64_t DaysFromCivil(std::int64_t year, unsigned month, unsigned day)
{
    year -= month <= 2;
    const std::int64_t era = (year >= 0 ? year : year - 399) / 400;
    const auto yearOfEra = static_cast<unsigned>(year - era * 400);
    const unsigned dayOfYear = (153 * (month + (month > 2 ? -3 : 9)) + 2) / 5 + day - 1;
    const unsigned dayOfEra = yearOfEra * 365 + yearOfEra / 4 - yearOfEra / 100 + dayOfYear;
    return era * 146097 + static_cast<std::int64_t>(dayOfEra) - 719468;
}

}  // namespace

std::int64_t TimeTextToSeconds(const char* text, std::size_t length)
{
    // The strict forms with a real date from 1970 on read directly; earlier
    // times and every other form as the text function reads them.
    long long seconds = 0;
    if (win::PlainTimeTextSeconds(reinterpret_cast<const unsigned char*>(text), length, seconds) && seconds >= 0)
        return static_cast<std::int64_t>(seconds);
    const std::string copy(text ? text : "", text ? length : 0);
    return static_cast<std::int64_t>(JEX_TimeStr2time_t(copy.c_str()));
}

bool Asn1TimeToSeconds(const ASN1_TIME* time, std::int64_t& out)
{
    // The calendar fields OpenSSL checked, turned into seconds directly: no
    // text printed and parsed back. Times before 1970 read as -1, as the
    // system's time texts do.
    std::tm tm{};
    if (ASN1_TIME_to_tm(time, &tm) != 1)
        return false;
    const std::int64_t days = DaysFromCivil(static_cast<std::int64_t>(tm.tm_year) + 1900,
                                            static_cast<unsigned>(tm.tm_mon + 1), static_cast<unsigned>(tm.tm_mday));
    const std::int64_t seconds = days * 86400 + tm.tm_hour * 3600 + tm.tm_min * 60 + tm.tm_sec;
    out = seconds < 0 ? -1 : seconds;
    return true;
}

void ClearOpenSslErrors()
{
    if (ERR_peek_error() != 0)
        ERR_clear_error();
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
