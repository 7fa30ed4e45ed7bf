/*
 * jex_common: the small toolbox of plain C functions used by the other
 * libraries (hexadecimal and Base64 text, a growable byte buffer, charset
 * conversion, UTF-8, packed BCD, URL decoding, ASN.1 time texts, character
 * classes and string editing).
 *
 * Conventions:
 *  - texts are zero-terminated bytes;
 *  - new blocks and texts are allocated with malloc and freed by the caller
 *    with free; a failed allocation stops the process (abort);
 *  - functions with an optional output buffer take the buffer and its size
 *    in bytes: they write into it when it is given and fail (NULL, 0) rather
 *    than write past its end; without a buffer they return a new block.
 *  - failures are reported by the results only; nothing is logged.
 */
#ifndef JEX_COMMON_SRC_JEX_COMMON_H
#define JEX_COMMON_SRC_JEX_COMMON_H

#include <stdarg.h>
#include <stddef.h>
#include <stdint.h>
#include <sys/time.h>
#include <time.h>

#ifdef __cplusplus
extern "C" {
#endif

/* ---- Encodings --------------------------------------------------------- */

/* Two upper-case hex digits a byte, sep (NULL = none) between bytes; an empty
 * text for count 0; NULL for NULL bytes with count > 0 or count < 0. */
char* JEX_str2hex(const unsigned char* bytes, int count, const char* sep);

/* Non-hex characters are skipped, digits pair up into bytes (high nibble
 * first). New block of the bytes plus one zero byte; NULL for no digits or an
 * odd number of them. *outCount (optional) receives the byte count. */
unsigned char* JEX_hex2str(const char* text, int* outCount);

/* Standard Base64; sep after every lineLength characters (rounded up to whole
 * groups) while input remains, after every group for lineLength 0 with a sep.
 * NULL for NULL bytes, count <= 0, or non-zero lineLength without sep. */
char* JEX_Base64Encode(const unsigned char* bytes, int count, int lineLength, const char* sep);

/* Characters outside the alphabet are skipped, "=" ends decoding. New block
 * of the bytes plus one zero byte, or NULL (NULL/empty text, text ending in
 * the middle of a group). *outCount (optional) receives the byte count. */
unsigned char* JEX_Base64Decode(const char* text, int* outCount);

/* "+" -> blank, "%XX" -> byte; NULL for a "%" not followed by two hex digits. */
char* JEX_UrlDecode(const char* text);

/* Digits packed two to a byte, high nibble first (odd count: the first byte
 * holds one digit). NULL for NULL/empty text or a non-digit character. */
unsigned char* JEX_Dec2Bcd(const char* digits, int* outCount);

/* Each byte as two digits (the leading 0 of the first byte left out); NULL for
 * NULL bytes, count <= 0 or a nibble above 9. */
char* JEX_Bcd2Dec(const unsigned char* bcd, int count);

/* ---- Growable buffer --------------------------------------------------- */

typedef struct JEX_BUFFER_st {
    unsigned char* data; /* the bytes, grown with realloc */
    int32_t used;        /* bytes in use */
    int32_t capacity;    /* bytes allocated */
    int32_t step;        /* growth step below the threshold (1024) */
    int32_t threshold;   /* from this capacity on growth doubles (0x10000) */
} JEX_BUFFER;

/* New empty buffer with capacity 1024. */
JEX_BUFFER* JEX_Buffer_New(void);
/* Grows the capacity until count bytes are free; the capacity, -1 for NULL
 * buffer or negative count. */
int JEX_Buffer_Reserve(JEX_BUFFER* buffer, int count);
/* Appends count bytes (count < 0: up to the terminating zero); the new used
 * count, -1 for a NULL buffer. NULL bytes or count 0 append nothing. */
int JEX_Buffer_Append(JEX_BUFFER* buffer, const void* bytes, int count);
/* Appends one byte; the new used count, -1 for a NULL buffer. */
int JEX_Buffer_AppendByte(JEX_BUFFER* buffer, unsigned char byte);
/* Appends the formatted text (without terminator); the new used count, -1 for
 * NULL arguments or a formatting error. */
int JEX_Buffer_Printf(JEX_BUFFER* buffer, const char* format, ...) __attribute__((format(printf, 2, 3)));
int JEX_Buffer_VPrintf(JEX_BUFFER* buffer, const char* format, va_list args) __attribute__((format(printf, 2, 0)));
/* The data resized to used + 1 and zero-terminated (free it with free); the
 * buffer record is freed. NULL for a NULL buffer. */
char* JEX_Buffer_Detach(JEX_BUFFER* buffer);
/* Frees data and record without handing out the data. */
void JEX_Buffer_Free(JEX_BUFFER* buffer);

/* ---- Character sets ---------------------------------------------------- */
/* Charset names are iconv's; "char" means the locale's codeset and "wchar_t"
 * UTF-32 of the host's byte order. */

/* Converts the UTF-8 text with its terminator to charset. A character the
 * charset cannot hold fails the call unless a replacement text is given or
 * escape is set (escape writes "\XX" for each of its bytes). Into out (when
 * given, outSize bytes) or a new block; NULL on failure. */
char* JEX_ConvertFromUTF8(char* out, size_t outSize, const char* text, const char* charset, const char* replacement,
                          int escape);
/* Converts len bytes of UTF-8 (zero bytes inside included) to charset, a
 * character the charset lacks handled as by JEX_ConvertFromUTF8. The shift
 * state is flushed and four zero bytes appended, not converted, so a stateful
 * charset (UTF-7) does not encode the end. New block (free it with free),
 * *outLen (optional) the converted byte count; NULL with errno EINVAL when the
 * charset cannot be opened, EILSEQ when the text does not convert. */
char* JEX_ConvertBytesFromUTF8(const char* bytes, size_t len, const char* charset, const char* replacement, int escape,
                               size_t* outLen);
/* JEX_UnescapeHex flag 1, then strict JEX_ConvertFromUTF8. */
char* JEX_ConvertFromEscapedUTF8(char* out, size_t outSize, const char* text, const char* charset);
char* JEX_ConvertFromEscapedUTF8Ex(char* out, size_t outSize, const char* text, const char* charset,
                                   const char* replacement, int escape);
/* JEX_UnescapeHex flag 2, then strict JEX_ConvertFromUTF8. */
char* JEX_ConvertFromXEscapedUTF8(char* out, size_t outSize, const char* text, const char* charset);
char* JEX_ConvertFromXEscapedUTF8Ex(char* out, size_t outSize, const char* text, const char* charset,
                                    const char* replacement, int escape);
/* Strict conversion between two charsets; new text (zero-padded) or NULL. */
char* JEX_ConvertCharset(const char* text, const char* fromCharset, const char* toCharset);

#define JEX_UNESCAPE_BACKSLASH 1   /* "\XX" -> byte, "\c" -> c */
#define JEX_UNESCAPE_BACKSLASH_X 2 /* "\xXX" -> byte */
char* JEX_UnescapeHex(char* out, size_t outSize, const char* text, int flags);

/* Length of the UTF-8 character at bytes (1-6), 0 for count <= 0, -1 when
 * invalid; *codePoint (optional) receives its value. */
int JEX_UTF8Decode(const unsigned char* bytes, int count, uint32_t* codePoint);
/* 1 valid (or NULL), 0 invalid. */
int JEX_IsValidUTF8(const char* text);
/* dst receives the longest prefix of whole characters of at most limit bytes
 * (and at most dstSize - 1); 0, or 1 for NULL arguments / invalid UTF-8 (what
 * was copied before the invalid sequence stays). */
int JEX_Utf8CopyPrefix(char* dst, size_t dstSize, const char* text, size_t limit);

/* ---- Time -------------------------------------------------------------- */

/* UTCTime YYMMDDhhmmssZ or GeneralizedTime YYYYMMDDhhmmssZ (a fraction after
 * the seconds is dropped) to seconds since 1970 UTC; -1 when not an exact
 * calendar time from 1970 on. */
time_t JEX_TimeStr2time_t(const char* text);
/* Text read through a template of equal length with the fields YYYY, YY,
 * MMC (Jan..Dec), MM, DD, HH, MI, SS; UTC. -1 on failure. */
time_t JEX_TimeStrFmt2time_t(const char* text, const char* format);
/* The same as local time (mktime). */
time_t JEX_LocalTimeStrFmt2time_t(const char* text, const char* format);
/* diff (optional) = later - earlier with microseconds in 0-999999; 1 when the
 * difference is negative, else 0. */
int JEX_TimevalSubtract(struct timeval* diff, const struct timeval* later, const struct timeval* earlier);

/* Thin wrappers over the 64-bit time functions of the runtime. */
time_t JEX_mktime64(struct tm* tm);
time_t JEX_time64(time_t* out);
/* 0 on success, an errno value when t cannot be converted. */
int JEX_gmtime64_r(const time_t* t, struct tm* out);
int JEX_localtime64_r(const time_t* t, struct tm* out);
double JEX_difftime64(time_t later, time_t earlier);

/* ---- Character classes (1 for NULL or empty text) ----------------------- */

int JEX_IsDigits(const char* text);
int JEX_IsUpperAlnum(const char* text);
int JEX_IsAlnum(const char* text);
int JEX_IsPrintableString(const char* text);
int JEX_IsAscii(const char* text);
int JEX_IsPrintableAscii(const char* text);

/* ---- String editing ---------------------------------------------------- */
/* out/outSize: optional output buffer; NULL text gives NULL; a result that
 * does not fit out gives NULL. out may be the text itself. */

/* ASCII case conversion; into out without terminator, a new block with one. */
char* JEX_StrToLower(char* out, size_t outSize, const char* text);
char* JEX_StrToUpper(char* out, size_t outSize, const char* text);
/* set NULL = white space. */
char* JEX_StrTrimLeft(char* out, size_t outSize, const char* text, const char* set);
char* JEX_StrTrimRight(char* out, size_t outSize, const char* text, const char* set);
char* JEX_StrTrim(char* out, size_t outSize, const char* text, const char* set);
/* At most maxLength characters from start; NULL when text is shorter than start. */
char* JEX_StrSub(char* out, size_t outSize, const char* text, size_t start, size_t maxLength);
/* Every non-overlapping occurrence replaced, left to right; NULL for a
 * missing argument or an empty find text. */
char* JEX_StrReplace(char* out, size_t outSize, const char* text, const char* find, const char* replacement);
/* finds: NULL-terminated; replacements: one per find. */
char* JEX_StrReplaceTable(char* out, size_t outSize, const char* text, const char* const* finds,
                          const char* const* replacements);
char* JEX_StrEnclose(char* out, size_t outSize, const char* text, const char* delimiter);
char* JEX_StrDouble(char* out, size_t outSize, const char* text, const char* delimiter);
char* JEX_StrQuote(char* out, size_t outSize, const char* text, const char* delimiter);
/* first + separator + second; the separator only when all three are
 * non-empty; a NULL piece counts as empty. */
char* JEX_StrJoin(char* out, size_t outSize, const char* first, const char* separator, const char* second);
char* JEX_StrReverse(char* out, size_t outSize, const char* text);
/* "key = value" split at separator; 1 parsed, 0 otherwise (outputs empty). */
int JEX_ParseKeyValue(char* key, size_t keySize, char* value, size_t valueSize, const char* line, char separator);
/* The first line of *cursor (without "\n" or "\r\n"); *cursor moves past it.
 * NULL at the end of the text. */
char* JEX_StrNextLine(char* out, size_t outSize, const char** cursor);
/* Field number (from 1) of text split at separator, or NULL. */
char* JEX_StrField(char* out, size_t outSize, const char* text, const char* separator, int number);
/* New texts. */
char* JEX_RegexEscape(const char* text);
char* JEX_XmlEscape(const char* text);
char* JEX_StrPrintable(const char* text);

#ifdef __cplusplus
}
#endif

#endif /* JEX_COMMON_SRC_JEX_COMMON_H */
