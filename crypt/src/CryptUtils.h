// Text, time and error-queue functions shared by the crypto library.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include <openssl/asn1.h>

#include "log/LoggerInterface.h"

namespace JexCrypt2Lib {

// libiconv from the code page ("UTF-8", "char", "ASCII", ...) to wide text;
// length 0 means the text's own length; empty for no text or on failure.
std::wstring ToWideString(const char* text, int length, const char* codePage);
std::wstring ToWideString(const std::string& text, const char* codePage);
// To "ASCII" when ascii is set, else to "char"; empty on failure.
std::string ToNarrowString(const wchar_t* text, bool ascii);
std::string ToUpper(const std::string& text);

// strftime of *t (UTC, or local when local is set), at most 79 characters;
// empty when the time cannot be split or the format gives nothing.
std::wstring TimeToString(const char* format, const std::int64_t* t, bool local);
std::wstring TimeToString(std::int64_t t, const char* format, bool local);
// a - b in seconds.
double DiffTime(std::int64_t a, std::int64_t b);
// Seconds since 1970 of an ASN.1 time (null: now, as OpenSSL reads it),
// worked out from its calendar fields; -1 for a time before 1970. False when
// OpenSSL cannot read the time.
bool Asn1TimeToSeconds(const ASN1_TIME* time, std::int64_t& out);

// JEX_TimeStr2time_t of an ASN.1 time text (length bytes, not terminated):
// the plain forms YYMMDDHHMMSSZ and YYYYMMDDHHMMSSZ of a valid time from
// 1970 on are worked out directly, anything else goes to JEX_TimeStr2time_t.
std::int64_t TimeTextToSeconds(const char* text, std::size_t length);

// text + " openssl errors:\n" + the error queue; empty for an empty text. The
// thread's error queue is cleared in every case.
std::string AppendOpenSslErrors(const std::string& text);

// ERR_clear_error, skipped when the queue is empty (where it would only cost).
void ClearOpenSslErrors();

// Stores the record and the base channel name "JexCrypt2"; true.
bool InitLoggerInterface(const DuzERA2Lib::LoggerInterfaceRecord* record);

// Records an error of the CNG engine's own OpenSSL error library, whose
// number is taken on first use.
void PutCngEngineError(int function, int reason, const char* file, int line);
int CngEngineErrorLibrary();

}  // namespace JexCrypt2Lib
