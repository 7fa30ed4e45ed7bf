// crypt32's encode and decode: the certificate structures callers decode and
// encode, and Base64 with its header lines.
#include <openssl/err.h>
#include <openssl/objects.h>
#include <openssl/x509.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <iterator>
#include <string>
#include <vector>

#include "platform/internal/Crypt32Layout.h"
#include "platform/internal/EntryGuard.h"
#include "platform/win_crypt32.h"
#include "platform/win_crypt32_der.h"
#include "platform/win_crypt32_x509.h"
#include "platform/win_error.h"

namespace win {

// Fast path for the two fixed-length forms with no fractions or offsets: UTCTime of 13 characters
// (YYMMDDHHMMSSZ) and GeneralizedTime of 15 (YYYYMMDDHHMMSSZ). A null time has length 0 and type
// 0, so it fails the form check and returns false, with `seconds` untouched.
bool PlainAsn1TimeSeconds(const ASN1_TIME* time, long long& seconds)
{
    const int length = time ? ASN1_STRING_length(time) : 0;
    const int type = time ? ASN1_STRING_type(time) : 0;
    if (!(type == V_ASN1_UTCTIME && length == 13) && !(type == V_ASN1_GENERALIZEDTIME && length == 15))
        return false;
    return PlainTimeTextSeconds(ASN1_STRING_get0_data(time), static_cast<std::size_t>(length), seconds);
}

// The whole string is taken as two-digit fields plus a final 'Z'. For 13 characters that is
// (13-1)/2 = 6 fields. For 15 it is 7 fields, where the first two give century and year, so 19 and
// 99 make 1999. Any non-digit, a missing 'Z', or another length returns false.
bool PlainTimeTextSeconds(const unsigned char* text, std::size_t length, long long& seconds)
{
    const bool utc = length == 13;
    if (!text || (!utc && length != 15) || text[length - 1] != 'Z')
        return false;
    int fields[7] = {};
    const std::size_t count = (length - 1) / 2;
    for (std::size_t i = 0; i < count; ++i) {
        const unsigned char hi = text[2 * i];
        const unsigned char lo = text[2 * i + 1];
        if (hi < '0' || hi > '9' || lo < '0' || lo > '9')
            return false;
        fields[i] = (hi - '0') * 10 + (lo - '0');
    }
    // UTCTime: years 50-99 are 19xx, 00-49 20xx (as OpenSSL reads them).
    const int* f = utc ? fields : fields + 1;
    // With `f` shifted by one for GeneralizedTime, f[1]..f[5] are month, day, hour, minute and
    // second in both forms. A UTCTime year field of 49 gives 2049, and 50 gives 1950.
    const long long year = utc ? (f[0] < 50 ? 2000 + f[0] : 1900 + f[0]) : fields[0] * 100LL + fields[1];
    const int month = f[1];
    const int day = f[2];
    const int hour = f[3];
    const int minute = f[4];
    const int second = f[5];
    static const int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    const bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
    // Rejects impossible dates, such as the 30th of February or the 29th of February in a non-leap
    // year, rather than letting them roll over. Negative values cannot occur because every field
    // is built from two digits.
    if (month < 1 || month > 12 || day < 1 || day > kDays[month - 1] + (month == 2 && leap ? 1 : 0) || hour > 23 ||
        minute > 59 || second > 59)
        return false;
    // Days from 1970-01-01 of the civil date (proleptic Gregorian).
    const long long y = year - (month <= 2 ? 1 : 0);
    // The year is counted from March, so the leap day falls at the end of it. Tracing 1970-01-01:
    // y=1969, era=4, yoe=369, doy=306, doe=135080, and days = 4*146097 + 135080 - 719468 = 0.
    const long long era = (y >= 0 ? y : y - 399) / 400;
    const long long yoe = y - era * 400;
    const long long doy = (153 * (month + (month > 2 ? -3 : 9)) + 2) / 5 + day - 1;
    const long long doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    const long long days = era * 146097 + doe - 719468;
    seconds = days * 86400 + hour * 3600 + minute * 60 + second;
    return true;
}

namespace crypt32 {

// Calls `build` twice on the same input: once on a null-based Layout only to measure the bytes
// needed, and again on the caller's buffer to write. `build` must therefore lay out the same
// allocations in both passes.
BOOL FillOut(const std::function<void(Layout&)>& build, void* out, DWORD* outSize)
{
    if (!outSize) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    Layout measure(nullptr);
    build(measure);
    const std::size_t need = measure.Used();
    // A null `out` is a size query: the needed size is reported and the call succeeds.
    if (!out) {
        *outSize = static_cast<DWORD>(need);
        return TRUE;
    }
    // A buffer that is too small gets the needed size back in `*outSize` and fails with
    // ERROR_MORE_DATA, and nothing is written.
    if (*outSize < need) {
        *outSize = static_cast<DWORD>(need);
        SetLastError(ERROR_MORE_DATA);
        return FALSE;
    }
    Layout fill(static_cast<BYTE*>(out));
    build(fill);
    *outSize = static_cast<DWORD>(need);
    return TRUE;
}

namespace {

// The DER of an algorithm's parameters.
std::vector<BYTE> ParamsDer(const X509_ALGOR* algorithm)
{
    // Gives the full DER of the parameter (tag and length included), or an empty vector when the
    // algorithm has no parameters at all or encoding fails.
    const ASN1_OBJECT* object = nullptr;
    int type = V_ASN1_UNDEF;
    const void* value = nullptr;
    X509_ALGOR_get0(&object, &type, &value, algorithm);
    if (type == V_ASN1_UNDEF)
        return {};
    // Encoded in place, but for a BOOLEAN: its copy is written as TRUE or
    // FALSE where the decoded one keeps the byte it was read with.
    if (type != V_ASN1_BOOLEAN) {
        // First call sizes the encoding and the second writes it. A short write also gives an
        // empty result.
        const int n = i2d_ASN1_TYPE(algorithm->parameter, nullptr);
        std::vector<BYTE> out(n > 0 ? static_cast<std::size_t>(n) : 0);
        unsigned char* p = out.data();
        if (n > 0 && i2d_ASN1_TYPE(algorithm->parameter, &p) == n)
            return out;
        return {};
    }
    ASN1_TYPE* t = ASN1_TYPE_new();
    if (!t)
        return {};
    // Copies so that the algorithm keeps its own parameter.
    if (ASN1_TYPE_set1(t, type, value) != 1) {
        ASN1_TYPE_free(t);
        return {};
    }
    unsigned char* der = nullptr;
    const int n = i2d_ASN1_TYPE(t, &der);
    ASN1_TYPE_free(t);
    std::vector<BYTE> out;
    if (n > 0)
        out.assign(der, der + n);
    OPENSSL_free(der);
    return out;
}

// A time that neither path can read gives an all-zero FILETIME.
FILETIME ToFileTime(const ASN1_TIME* time)
{
    FILETIME ft{};
    long long seconds = 0;
    if (!PlainAsn1TimeSeconds(time, seconds)) {
        // Other forms (fractions, offsets) as OpenSSL reads them.
        struct tm tm { };
        if (!time || ASN1_TIME_to_tm(time, &tm) != 1)
            return ft;
        // timegm reads the broken-down time as UTC, so no local zone offset is applied.
        seconds = static_cast<long long>(timegm(&tm));
    }
    const std::int64_t unix = static_cast<std::int64_t>(seconds);
    // FILETIME counts 100 ns ticks from 1601, which is 11644473600 s before the Unix epoch. For
    // example, seconds = 0 gives 116444736000000000 ticks, split into low and high 32-bit halves.
    const std::uint64_t ticks = static_cast<std::uint64_t>(unix + 11644473600LL) * 10000000ULL;
    ft.dwLowDateTime = static_cast<DWORD>(ticks & 0xFFFFFFFFu);
    ft.dwHighDateTime = static_cast<DWORD>(ticks >> 32);
    return ft;
}

std::vector<BYTE> NameDer(const X509_NAME* name)
{
    // Copies the DER that OpenSSL holds for the name. A null name or a failed lookup gives an
    // empty vector.
    const unsigned char* der = nullptr;
    std::size_t length = 0;
    if (!name || X509_NAME_get0_der(const_cast<X509_NAME*>(name), &der, &length) != 1)
        return {};
    return std::vector<BYTE>(der, der + length);
}

BitString Bits(const ASN1_BIT_STRING* bits)
{
    BitString out;
    if (!bits)
        return out;
    const unsigned char* data = ASN1_STRING_get0_data(bits);
    out.bytes.assign(data, data + ASN1_STRING_length(bits));
    // The low three bits of the flags hold the unused-bit count only when
    // ASN1_STRING_FLAG_BITS_LEFT is set. Otherwise `unused` keeps the value BitString gives it.
    if (bits->flags & ASN1_STRING_FLAG_BITS_LEFT)
        out.unused = static_cast<DWORD>(bits->flags & 0x07);
    return out;
}

// The INTEGER's content bytes (two's complement, big-endian) stored
// little-endian; false where it has none.
bool SerialLittleEndian(const ASN1_INTEGER* serial, std::vector<BYTE>& out)
{
    // The fast path covers non-negative INTEGERs. For example, content 80 01 becomes 01 80 00,
    // where the added 00 keeps the top bit from reading as a sign.
    const int length = ASN1_STRING_length(serial);
    const unsigned char* data = ASN1_STRING_get0_data(serial);
    if (ASN1_STRING_type(serial) == V_ASN1_INTEGER && length > 0 && data) {
        // A positive number: its magnitude, with a 00 before a high bit.
        out.assign(std::make_reverse_iterator(data + length), std::make_reverse_iterator(data));
        if (data[0] & 0x80)
            out.push_back(0);
        return true;
    }
    // Any other form, such as a negative one, is re-encoded so the two's-complement content bytes
    // can be read back from the DER. For example, -1 encodes as 02 01 FF and gives FF.
    unsigned char* encoded = nullptr;
    const int n = i2d_ASN1_INTEGER(serial, &encoded);
    // Two bytes or fewer would be a header with no content, so there is no serial to give.
    if (n <= 2) {
        OPENSSL_free(encoded);
        return false;
    }
    const unsigned char* p = encoded;
    der::Element integer;
    const bool read = der::ReadElement(p, encoded + n, der::kOpenSslHeaders, integer);
    if (read)
        out.assign(std::make_reverse_iterator(integer.end), std::make_reverse_iterator(integer.content));
    OPENSSL_free(encoded);
    return read;
}

}  // namespace

bool ModelOf(const X509* cert, CertInfoModel& m)
{
    // Keeps OpenSSL's zero-based version as it is: 0 for v1 and 2 for v3.
    m.version = static_cast<DWORD>(X509_get_version(cert));
    if (!SerialLittleEndian(X509_get0_serialNumber(cert), m.serialLE))
        return false;

    // Uses the algorithm inside the signed part, not the outer signature algorithm.
    const X509_ALGOR* sig = X509_get0_tbs_sigalg(cert);
    const ASN1_OBJECT* sigObj = nullptr;
    X509_ALGOR_get0(&sigObj, nullptr, nullptr, sig);
    m.sigOid = ObjectIdText(sigObj);
    m.sigParams = ParamsDer(sig);
    m.issuer = NameDer(X509_get_issuer_name(cert));
    m.subject = NameDer(X509_get_subject_name(cert));
    m.notBefore = ToFileTime(X509_get0_notBefore(cert));
    m.notAfter = ToFileTime(X509_get0_notAfter(cert));

    X509_PUBKEY* spki = X509_get_X509_PUBKEY(cert);
    ASN1_OBJECT* keyObj = nullptr;
    const unsigned char* keyBytes = nullptr;
    int keyLength = 0;
    X509_ALGOR* keyAlg = nullptr;
    // A certificate whose public key info cannot be read has no model.
    if (!spki || X509_PUBKEY_get0_param(&keyObj, &keyBytes, &keyLength, &keyAlg, spki) != 1)
        return false;
    m.keyOid = ObjectIdText(keyObj);
    m.keyParams = ParamsDer(keyAlg);
    m.publicKey.bytes.assign(keyBytes, keyBytes + keyLength);
    const ASN1_BIT_STRING* issuerUid = nullptr;
    const ASN1_BIT_STRING* subjectUid = nullptr;
    X509_get0_uids(cert, &issuerUid, &subjectUid);
    m.issuerUid = Bits(issuerUid);
    m.subjectUid = Bits(subjectUid);
    // Each extension keeps its OID text, its critical flag and the contents of its OCTET STRING,
    // not the OCTET STRING header.
    const int extensions = X509_get_ext_count(cert);
    m.extensions.reserve(static_cast<std::size_t>(extensions > 0 ? extensions : 0));
    for (int i = 0; i < extensions; ++i) {
        const X509_EXTENSION* ext = X509_get_ext(cert, i);
        Ext e;
        e.oid = ObjectIdText(X509_EXTENSION_get_object(const_cast<X509_EXTENSION*>(ext)));
        e.critical = X509_EXTENSION_get_critical(ext) != 0;
        const ASN1_OCTET_STRING* value = X509_EXTENSION_get_data(const_cast<X509_EXTENSION*>(ext));
        const unsigned char* data = ASN1_STRING_get0_data(value);
        e.value.assign(data, data + ASN1_STRING_length(value));
        m.extensions.push_back(std::move(e));
    }
    return true;
}

// The bytes are copied even when `blob` is null, so the measuring pass counts the same space as
// the filling pass. Only the blob's fields are skipped.
void PlaceBlob(Layout& l, CRYPT_INTEGER_BLOB* blob, const std::vector<BYTE>& bytes)
{
    BYTE* p = l.Copy(bytes);
    if (blob) {
        blob->cbData = static_cast<DWORD>(bytes.size());
        blob->pbData = p;
    }
}

// Reserves the same bytes in both passes, like PlaceBlob, and also carries the unused-bit count.
void PlaceBits(Layout& l, CRYPT_BIT_BLOB* blob, const BitString& bits)
{
    BYTE* p = l.Copy(bits.bytes);
    if (blob) {
        blob->cbData = static_cast<DWORD>(bits.bytes.size());
        blob->pbData = p;
        blob->cUnusedBits = bits.unused;
    }
}

// The OID text is placed before the parameter bytes. Both passes must keep this order so the
// offsets match.
void PlaceAlgorithm(Layout& l, CRYPT_ALGORITHM_IDENTIFIER* alg, const std::string& oid, const std::vector<BYTE>& params)
{
    char* text = l.CopyText(oid);
    if (alg)
        alg->pszObjId = text;
    PlaceBlob(l, alg ? &alg->Parameters : nullptr, params);
}

// CERT_INFO first, then everything it points to.
void PlaceCertInfo(Layout& l, const CertInfoModel& m)
{
    // CERT_INFO is the first allocation because users of the buffer read a CERT_INFO at its start.
    // The memset zeroes any field not set below.
    auto* info = reinterpret_cast<CERT_INFO*>(l.Alloc(sizeof(CERT_INFO), alignof(CERT_INFO)));
    if (info) {
        std::memset(info, 0, sizeof *info);
        info->dwVersion = m.version;
        info->NotBefore = m.notBefore;
        info->NotAfter = m.notAfter;
        info->cExtension = static_cast<DWORD>(m.extensions.size());
    }
    // The extension array comes straight after CERT_INFO and before any blob. With no extensions,
    // `rgExtension` is null and nothing is reserved.
    auto* exts = reinterpret_cast<CERT_EXTENSION*>(
        m.extensions.empty() ? nullptr
                             : l.Alloc(sizeof(CERT_EXTENSION) * m.extensions.size(), alignof(CERT_EXTENSION)));
    if (info)
        info->rgExtension = exts;
    PlaceBlob(l, info ? &info->SerialNumber : nullptr, m.serialLE);
    PlaceAlgorithm(l, info ? &info->SignatureAlgorithm : nullptr, m.sigOid, m.sigParams);
    PlaceBlob(l, info ? &info->Issuer : nullptr, m.issuer);
    PlaceBlob(l, info ? &info->Subject : nullptr, m.subject);
    PlaceAlgorithm(l, info ? &info->SubjectPublicKeyInfo.Algorithm : nullptr, m.keyOid, m.keyParams);
    PlaceBits(l, info ? &info->SubjectPublicKeyInfo.PublicKey : nullptr, m.publicKey);
    PlaceBits(l, info ? &info->IssuerUniqueId : nullptr, m.issuerUid);
    PlaceBits(l, info ? &info->SubjectUniqueId : nullptr, m.subjectUid);
    // Each extension's OID text and value bytes are reserved even in the measuring pass, when
    // `exts` is null.
    for (std::size_t i = 0; i < m.extensions.size(); ++i) {
        CERT_EXTENSION* e = exts ? &exts[i] : nullptr;
        char* oid = l.CopyText(m.extensions[i].oid);
        if (e) {
            e->pszObjId = oid;
            e->fCritical = m.extensions[i].critical ? TRUE : FALSE;
        }
        PlaceBlob(l, e ? &e->Value : nullptr, m.extensions[i].value);
    }
}

}  // namespace crypt32

namespace {

using namespace crypt32;
using Bytes = std::vector<BYTE>;

// --------------------------------------------------------------- Base64 --

int Base64Value(char ch)
{
    // Standard alphabet only, with '+' and '/'. Every other character is -1, so URL-safe
    // characters are rejected.
    if (ch >= 'A' && ch <= 'Z')
        return ch - 'A';
    if (ch >= 'a' && ch <= 'z')
        return ch - 'a' + 26;
    if (ch >= '0' && ch <= '9')
        return ch - '0' + 52;
    if (ch == '+')
        return 62;
    if (ch == '/')
        return 63;
    return -1;
}

// White space is skipped; false for other characters or a broken end.
bool DecodeBase64(const std::string& text, std::vector<BYTE>& out)
{
    // Each character adds 6 bits to `acc`, and a byte is emitted whenever 8 or more are pending.
    // For example, "TWE=" gives 77 and 97 ('M' 'a') and leaves 2 bits. Only the low bits of `acc`
    // are read, so its wrap-around does no harm.
    out.clear();
    std::uint32_t acc = 0;
    int bits = 0;
    int pad = 0;
    for (char ch : text) {
        if (ch == ' ' || ch == '\t' || ch == '\r' || ch == '\n')
            continue;
        if (ch == '=') {
            ++pad;
            continue;
        }
        const int v = Base64Value(ch);
        // A data character after any '=' fails, so padding can only end the text.
        if (v < 0 || pad)
            return false;
        acc = (acc << 6) | static_cast<std::uint32_t>(v);
        bits += 6;
        if (bits >= 8) {
            bits -= 8;
            out.push_back(static_cast<BYTE>((acc >> bits) & 0xFF));
        }
    }
    // Six or more pending bits would mean a lone trailing character that encodes no full byte.
    return pad <= 2 && bits < 6;
}

// SEQUENCE { tbs, sha256WithRSAEncryption, BIT STRING {} }; empty when the
// input is not one DER SEQUENCE.
std::vector<BYTE> WrapToBeSigned(const BYTE* tbs, DWORD size)
{
    // The input must be exactly one SEQUENCE that fills all of `size`. Trailing bytes or another
    // tag give an empty result.
    const unsigned char* p = tbs;
    der::Element sequence;
    if (!der::ReadElement(p, tbs + size, der::kOpenSslHeaders, sequence) || sequence.number != V_ASN1_SEQUENCE ||
        sequence.end != tbs + size)
        return {};
    static const BYTE kTail[] = {0x30, 0x0D, 0x06, 0x09, 0x2A, 0x86, 0x48, 0x86, 0xF7,
                                 0x0D, 0x01, 0x01, 0x0B, 0x05, 0x00, 0x03, 0x01, 0x00};
    std::vector<BYTE> out;
    // The outer length covers the inner part plus the fixed tail.
    der::AppendHeader(out, 0x30, size + sizeof kTail);
    out.insert(out.end(), tbs, tbs + size);
    out.insert(out.end(), kTail, kTail + sizeof kTail);
    return out;
}

// ----------------------------------------------------------- DER walking --

using Tlv = der::Element;

// crypt32's decoders read one-byte tags and lengths of up to four octets.
bool ReadTlv(const BYTE*& p, const BYTE* end, Tlv& out)
{
    // Every read fails on input that overruns `end`, since `end` bounds the read.
    return der::ReadElement(p, end, der::kShortHeaders, out);
}

// Includes the element's tag and length, not just its content.
Bytes RawOf(const Tlv& t)
{
    return Bytes(t.start, t.end);
}

std::string OidOfTlv(const Tlv& t)
{
    // Decodes from `start`, so the OBJECT IDENTIFIER is read with its own header. An undecodable
    // one gives empty text.
    const unsigned char* p = t.start;
    ASN1_OBJECT* obj = d2i_ASN1_OBJECT(nullptr, &p, static_cast<long>(t.Size()));
    if (!obj) {
        ERR_clear_error();
        return {};
    }
    std::string text = ObjectIdText(obj);
    ASN1_OBJECT_free(obj);
    return text;
}

// AlgorithmIdentifier: the OID and the raw parameters that follow it.
bool ReadAlgorithm(const Tlv& seq, std::string& oid, Bytes& params)
{
    // The first child must be an OBJECT IDENTIFIER. Everything after it up to the end of the
    // SEQUENCE is kept raw as the parameters, and may be empty.
    const BYTE* p = seq.content;
    const BYTE* end = seq.end;
    Tlv t;
    if (seq.tag != 0x30 || !ReadTlv(p, end, t) || t.tag != 0x06)
        return false;
    oid = OidOfTlv(t);
    params.assign(p, end);
    return !oid.empty();
}

bool ReadBits(const Tlv& t, BitString& bits)
{
    // A BIT STRING's first content byte is its unused-bit count. An element with no content at all
    // is rejected.
    if (t.Length() < 1)
        return false;
    bits.unused = t.content[0];
    bits.bytes.assign(t.content + 1, t.end);
    return true;
}

// ----------------------------------------------------------- DER writing --

void PutTlv(Bytes& out, BYTE tag, const Bytes& content)
{
    // Tag, then DER length, then the content bytes.
    der::AppendHeader(out, tag, content.size());
    out.insert(out.end(), content.begin(), content.end());
}

Bytes Tagged(BYTE tag, const Bytes& content)
{
    Bytes out;
    PutTlv(out, tag, content);
    return out;
}

void Append(Bytes& out, const Bytes& more)
{
    out.insert(out.end(), more.begin(), more.end());
}

Bytes Blob(const CRYPT_INTEGER_BLOB& b)
{
    // An empty blob is never dereferenced, so a null `pbData` is allowed with `cbData` 0.
    return b.cbData ? Bytes(b.pbData, b.pbData + b.cbData) : Bytes();
}

bool OidDer(const char* text, Bytes& out)
{
    // The nonzero second argument makes OpenSSL accept only dotted numeric form, not short or long
    // names. The result is the full OBJECT IDENTIFIER element.
    ASN1_OBJECT* obj = text ? OBJ_txt2obj(text, 1) : nullptr;
    if (!obj) {
        ERR_clear_error();
        return false;
    }
    unsigned char* der = nullptr;
    const int n = i2d_ASN1_OBJECT(obj, &der);
    ASN1_OBJECT_free(obj);
    if (n <= 0)
        return false;
    out.assign(der, der + n);
    OPENSSL_free(der);
    return true;
}

// The parameters are appended unchanged, so they must already be DER (for example NULL as 05 00)
// or be empty.
bool AlgorithmDer(const CRYPT_ALGORITHM_IDENTIFIER& alg, Bytes& out)
{
    Bytes content;
    if (!OidDer(alg.pszObjId, content))
        return false;
    Append(content, Blob(alg.Parameters));
    out = Tagged(0x30, content);
    return true;
}

// The tag is passed in so the same writer serves BIT STRING (0x03) and the context-tagged unique
// IDs (0x81, 0x82).
Bytes BitsDer(BYTE tag, const CRYPT_BIT_BLOB& bits)
{
    Bytes content{static_cast<BYTE>(bits.cUnusedBits)};
    if (bits.cbData)
        content.insert(content.end(), bits.pbData, bits.pbData + bits.cbData);
    return Tagged(tag, content);
}

// The do-while gives at least one byte, so 0 encodes as 02 01 00. For 128, the content 80 gets a
// leading 00 and becomes 02 02 00 80, which keeps it positive.
Bytes IntegerDer(DWORD value)
{
    Bytes content;
    do {
        content.insert(content.begin(), static_cast<BYTE>(value & 0xFF));
        value >>= 8;
    } while (value);
    if (content.front() & 0x80)
        content.insert(content.begin(), 0);
    return Tagged(0x02, content);
}

// UTCTime for 1950-2049, GeneralizedTime otherwise.
bool TimeDer(const FILETIME& ft, Bytes& out)
{
    // Ticks are converted to whole seconds since 1970, and any fraction of a second is dropped.
    const std::uint64_t ticks = (static_cast<std::uint64_t>(ft.dwHighDateTime) << 32) | ft.dwLowDateTime;
    const time_t unix = static_cast<time_t>(static_cast<std::int64_t>(ticks / 10000000ULL) - 11644473600LL);
    struct tm tm { };
    if (!gmtime_r(&unix, &tm))
        return false;
    char text[32];
    const int year = tm.tm_year + 1900;
    if (year >= 1950 && year < 2050)
        std::snprintf(text, sizeof text, "%02d%02d%02d%02d%02d%02dZ", year % 100, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour,
                      tm.tm_min, tm.tm_sec);
    else
        std::snprintf(text, sizeof text, "%04d%02d%02d%02d%02d%02dZ", year, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour,
                      tm.tm_min, tm.tm_sec);
    // The two-digit form takes the UTCTime tag and the four-digit form takes the GeneralizedTime
    // tag, which matches the years that PlainTimeTextSeconds maps back.
    out = Tagged(year >= 1950 && year < 2050 ? 0x17 : 0x18, Bytes(text, text + std::strlen(text)));
    return true;
}

bool SpkiDer(const CERT_PUBLIC_KEY_INFO& spki, Bytes& out)
{
    Bytes content;
    if (!AlgorithmDer(spki.Algorithm, content))
        return false;
    Append(content, BitsDer(0x03, spki.PublicKey));
    out = Tagged(0x30, content);
    return true;
}

bool EncodeCertInfo(const CERT_INFO& info, Bytes& out)
{
    Bytes content;
    // Version 0 (v1) is the default and is left out. Any other value goes in the explicit [0] tag.
    if (info.dwVersion != 0)
        Append(content, Tagged(0xA0, IntegerDer(info.dwVersion)));
    Bytes serial = Blob(info.SerialNumber);
    // CERT_INFO holds the serial little-endian, and DER wants it big-endian. An empty serial
    // cannot be encoded.
    std::reverse(serial.begin(), serial.end());
    if (serial.empty())
        return false;
    Append(content, Tagged(0x02, serial));
    Bytes part;
    if (!AlgorithmDer(info.SignatureAlgorithm, part))
        return false;
    Append(content, part);
    // Issuer and Subject are appended as they stand, so they must already be DER Names.
    Append(content, Blob(info.Issuer));
    Bytes notBefore, notAfter;
    if (!TimeDer(info.NotBefore, notBefore) || !TimeDer(info.NotAfter, notAfter))
        return false;
    Append(notBefore, notAfter);
    Append(content, Tagged(0x30, notBefore));
    Append(content, Blob(info.Subject));
    if (!SpkiDer(info.SubjectPublicKeyInfo, part))
        return false;
    Append(content, part);
    // The unique IDs are written only when non-empty, as implicit [1] and [2].
    if (info.IssuerUniqueId.cbData)
        Append(content, BitsDer(0x81, info.IssuerUniqueId));
    if (info.SubjectUniqueId.cbData)
        Append(content, BitsDer(0x82, info.SubjectUniqueId));
    if (info.cExtension) {
        Bytes list;
        for (DWORD i = 0; i < info.cExtension; ++i) {
            const CERT_EXTENSION& e = info.rgExtension[i];
            Bytes ext;
            if (!OidDer(e.pszObjId, ext))
                return false;
            // The critical BOOLEAN is written only when true, because false is the default and is
            // left out.
            if (e.fCritical)
                Append(ext, Bytes{0x01, 0x01, 0xFF});
            Append(ext, Tagged(0x04, Blob(e.Value)));
            Append(list, Tagged(0x30, ext));
        }
        // Extensions go in explicit [3], around a SEQUENCE of Extension SEQUENCEs, and only when
        // there is at least one.
        Append(content, Tagged(0xA3, Tagged(0x30, list)));
    }
    out = Tagged(0x30, content);
    return true;
}

bool EncodeRequestInfo(const CERT_REQUEST_INFO& info, Bytes& out)
{
    // The request version is always encoded, even when it is 0.
    Bytes content = IntegerDer(info.dwVersion);
    Append(content, Blob(info.Subject));
    Bytes part;
    if (!SpkiDer(info.SubjectPublicKeyInfo, part))
        return false;
    Append(content, part);
    Bytes attributes;
    // Each attribute becomes SEQUENCE { OID, SET of its values }, and the values are taken as
    // ready-made DER.
    for (DWORD i = 0; i < info.cAttribute; ++i) {
        const CRYPT_ATTRIBUTE& a = info.rgAttribute[i];
        Bytes attr;
        if (!OidDer(a.pszObjId, attr))
            return false;
        Bytes values;
        for (DWORD v = 0; v < a.cValue; ++v)
            Append(values, Blob(a.rgValue[v]));
        Append(attr, Tagged(0x31, values));
        Append(attributes, Tagged(0x30, attr));
    }
    // The [0] attribute set is always written, so it is present even when there are no attributes.
    Append(content, Tagged(0xA0, attributes));
    out = Tagged(0x30, content);
    return true;
}

bool EncodeSignedContent(const CERT_SIGNED_CONTENT_INFO& info, Bytes& out)
{
    // The to-be-signed part is taken as ready DER. An empty one fails.
    Bytes content = Blob(info.ToBeSigned);
    Bytes alg;
    if (content.empty() || !AlgorithmDer(info.SignatureAlgorithm, alg))
        return false;
    Append(content, alg);
    // The signature is reversed into a local copy, turning crypt32's little-endian order into DER
    // order. The caller's bytes are left unchanged, which mirrors the reversal in ParseSigned.
    CRYPT_BIT_BLOB sig = info.Signature;
    Bytes reversed = Blob(CRYPT_INTEGER_BLOB{sig.cbData, sig.pbData});
    std::reverse(reversed.begin(), reversed.end());
    sig.pbData = reversed.data();
    Append(content, BitsDer(0x03, sig));
    out = Tagged(0x30, content);
    return true;
}

// ------------------------------------------------- decoded plain structures --

struct SignedModel {
    // The signed part's raw DER, including its header.
    Bytes toBeSigned;
    std::string algOid;
    Bytes algParams;
    BitString signature;  // already reversed
};

// The outer SEQUENCE must hold exactly three elements: a SEQUENCE, an algorithm and a BIT STRING.
// Bytes after the outer element within `size` are not looked at.
bool ParseSigned(const BYTE* data, DWORD size, SignedModel& m)
{
    const BYTE* p = data;
    const BYTE* end = data + size;
    Tlv outer, tbs, alg, sig;
    if (!ReadTlv(p, end, outer) || outer.tag != 0x30)
        return false;
    p = outer.content;
    end = outer.end;
    if (!ReadTlv(p, end, tbs) || tbs.tag != 0x30 || !ReadTlv(p, end, alg) || !ReadTlv(p, end, sig) || sig.tag != 0x03 ||
        p != end)
        return false;
    m.toBeSigned = RawOf(tbs);
    if (!ReadAlgorithm(alg, m.algOid, m.algParams) || !ReadBits(sig, m.signature))
        return false;
    // Stored reversed, in the little-endian order that crypt32 callers expect.
    std::reverse(m.signature.bytes.begin(), m.signature.bytes.end());
    return true;
}

// Same two-pass pattern as PlaceCertInfo, with the struct first and the data it points to after
// it.
void PlaceSigned(Layout& l, const SignedModel& m)
{
    auto* info = reinterpret_cast<CERT_SIGNED_CONTENT_INFO*>(
        l.Alloc(sizeof(CERT_SIGNED_CONTENT_INFO), alignof(CERT_SIGNED_CONTENT_INFO)));
    if (info)
        std::memset(info, 0, sizeof *info);
    PlaceBlob(l, info ? &info->ToBeSigned : nullptr, m.toBeSigned);
    PlaceAlgorithm(l, info ? &info->SignatureAlgorithm : nullptr, m.algOid, m.algParams);
    PlaceBits(l, info ? &info->Signature : nullptr, m.signature);
}

// One attribute: its OID text and each value's raw DER element.
struct Attribute {
    std::string oid;
    std::vector<Bytes> values;
};

// The decoded form of a request's to-be-signed part, placed by PlaceRequest.
struct RequestModel {
    DWORD version = 0;
    Bytes subject;
    std::string keyOid;
    Bytes keyParams;
    BitString publicKey;
    std::vector<Attribute> attributes;
};

bool ParseRequest(const BYTE* data, DWORD size, RequestModel& m)
{
    const BYTE* p = data;
    const BYTE* end = data + size;
    Tlv outer, version, subject, spki, attrs;
    if (!ReadTlv(p, end, outer) || outer.tag != 0x30)
        return false;
    p = outer.content;
    end = outer.end;
    // The version must be 1 to 4 content bytes, so it fits a DWORD. Subject and key info must both
    // be SEQUENCEs.
    if (!ReadTlv(p, end, version) || version.tag != 0x02 || version.Length() < 1 || version.Length() > 4 ||
        !ReadTlv(p, end, subject) || subject.tag != 0x30 || !ReadTlv(p, end, spki) || spki.tag != 0x30)
        return false;
    // Big-endian accumulation, so content 00 gives 0 and 01 00 gives 256.
    for (std::size_t i = 0; i < version.Length(); ++i)
        m.version = (m.version << 8) | version.content[i];
    m.subject = RawOf(subject);
    const BYTE* q = spki.content;
    const BYTE* spkiEnd = spki.end;
    Tlv alg, bits;
    if (!ReadTlv(q, spkiEnd, alg) || !ReadAlgorithm(alg, m.keyOid, m.keyParams) || !ReadTlv(q, spkiEnd, bits) ||
        bits.tag != 0x03 || !ReadBits(bits, m.publicKey))
        return false;
    // The attributes are optional. With nothing after the key info, the request has none.
    if (p == end)
        return true;
    // When present, the attributes must be a [0] element and the last one.
    if (!ReadTlv(p, end, attrs) || attrs.tag != 0xA0 || p != end)
        return false;
    q = attrs.content;
    const BYTE* attrsEnd = attrs.end;
    while (q < attrsEnd) {
        Tlv attr, oid, set;
        if (!ReadTlv(q, attrsEnd, attr) || attr.tag != 0x30)
            return false;
        const BYTE* r = attr.content;
        const BYTE* attrEnd = attr.end;
        if (!ReadTlv(r, attrEnd, oid) || oid.tag != 0x06 || !ReadTlv(r, attrEnd, set) || set.tag != 0x31)
            return false;
        Attribute a;
        // An OID that does not decode leaves empty text here without failing the parse.
        a.oid = OidOfTlv(oid);
        const BYTE* v = set.content;
        const BYTE* setEnd = set.end;
        while (v < setEnd) {
            Tlv value;
            if (!ReadTlv(v, setEnd, value))
                return false;
            a.values.push_back(RawOf(value));
        }
        m.attributes.push_back(std::move(a));
    }
    return true;
}

// Lays out CERT_REQUEST_INFO first, then the attribute array, then the subject, the key and each
// attribute's data.
void PlaceRequest(Layout& l, const RequestModel& m)
{
    auto* info = reinterpret_cast<CERT_REQUEST_INFO*>(l.Alloc(sizeof(CERT_REQUEST_INFO), alignof(CERT_REQUEST_INFO)));
    if (info) {
        std::memset(info, 0, sizeof *info);
        info->dwVersion = m.version;
        info->cAttribute = static_cast<DWORD>(m.attributes.size());
    }
    auto* attrs = reinterpret_cast<CRYPT_ATTRIBUTE*>(
        m.attributes.empty() ? nullptr
                             : l.Alloc(sizeof(CRYPT_ATTRIBUTE) * m.attributes.size(), alignof(CRYPT_ATTRIBUTE)));
    if (info)
        info->rgAttribute = attrs;
    PlaceBlob(l, info ? &info->Subject : nullptr, m.subject);
    PlaceAlgorithm(l, info ? &info->SubjectPublicKeyInfo.Algorithm : nullptr, m.keyOid, m.keyParams);
    PlaceBits(l, info ? &info->SubjectPublicKeyInfo.PublicKey : nullptr, m.publicKey);
    for (std::size_t i = 0; i < m.attributes.size(); ++i) {
        const Attribute& a = m.attributes[i];
        CRYPT_ATTRIBUTE* out = attrs ? &attrs[i] : nullptr;
        char* oid = l.CopyText(a.oid);
        // Each attribute's value array is reserved after its OID text and before its value bytes,
        // in both passes. With no values, `rgValue` is null.
        auto* values = reinterpret_cast<CRYPT_ATTR_BLOB*>(
            a.values.empty() ? nullptr : l.Alloc(sizeof(CRYPT_ATTR_BLOB) * a.values.size(), alignof(CRYPT_ATTR_BLOB)));
        if (out) {
            out->pszObjId = oid;
            out->cValue = static_cast<DWORD>(a.values.size());
            out->rgValue = values;
        }
        for (std::size_t v = 0; v < a.values.size(); ++v)
            PlaceBlob(l, values ? &values[v] : nullptr, a.values[v]);
    }
}

}  // namespace

using crypt32::FillOut;
using crypt32::Layout;

// Only the two Base64 forms are taken. A length of 0 means the text ends at its first NUL.
BOOL CryptStringToBinaryA(LPCSTR text, DWORD length, DWORD flags, BYTE* out, DWORD* size, DWORD* skip, DWORD* usedFlags)
try {
    const guard::InLayer inLayer;
    if (!text || !size || (flags != CRYPT_STRING_BASE64HEADER && flags != CRYPT_STRING_BASE64)) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    std::string body(text, length ? length : std::strlen(text));
    DWORD skipped = 0;
    if (flags == CRYPT_STRING_BASE64HEADER) {
        // For "xx-----BEGIN X-----\nTWE=\n-----END X-----", BEGIN is at 2, so skipped is 2. The
        // body runs from after the newline ending the BEGIN line up to "-----END ", which gives
        // "TWE=\n" and the bytes 'M' 'a'.
        const std::size_t begin = body.find("-----BEGIN ");
        // The closing dashes are searched for after the 11 characters of "-----BEGIN ". A missing
        // part anywhere in the chain gives npos, and the call fails.
        const std::size_t headerEnd = begin == std::string::npos ? begin : body.find("-----", begin + 11);
        const std::size_t lineEnd = headerEnd == std::string::npos ? headerEnd : body.find('\n', headerEnd);
        const std::size_t end = lineEnd == std::string::npos ? lineEnd : body.find("-----END ", lineEnd);
        if (end == std::string::npos) {
            SetLastError(static_cast<DWORD>(ERROR_INVALID_DATA));
            return FALSE;
        }
        skipped = static_cast<DWORD>(begin);
        body = body.substr(lineEnd + 1, end - lineEnd - 1);
    }
    std::vector<BYTE> bytes;
    // Text that decodes to no bytes is rejected the same way as bad Base64.
    if (!DecodeBase64(body, bytes) || bytes.empty()) {
        SetLastError(static_cast<DWORD>(ERROR_INVALID_DATA));
        return FALSE;
    }
    // `skip` and `usedFlags` are written only once decoding has succeeded, even for a size query.
    if (skip)
        *skip = skipped;
    if (usedFlags)
        *usedFlags = flags;
    return FillOut([&](Layout& l) { l.Copy(bytes); }, out, size);
} catch (...) {
    return guard::Crypt32Failure("CryptStringToBinaryA");
}

// The structure type is compared by pointer value, so only these predefined constants are
// recognised.
BOOL CryptDecodeObject(DWORD, LPCSTR structType, const BYTE* encoded, DWORD size, DWORD, void* out, DWORD* outSize)
try {
    const guard::InLayer inLayer;
    if (structType != X509_CERT && structType != X509_CERT_TO_BE_SIGNED &&
        structType != X509_CERT_REQUEST_TO_BE_SIGNED) {
        SetLastError(ERROR_NOT_SUPPORTED);
        return FALSE;
    }
    if (!encoded || size == 0) {
        SetLastError(static_cast<DWORD>(E_INVALIDARG));
        return FALSE;
    }
    if (structType == X509_CERT) {
        SignedModel model;
        // A whole signed certificate decodes into CERT_SIGNED_CONTENT_INFO, with its signature
        // already reversed.
        if (!ParseSigned(encoded, size, model)) {
            SetLastError(CRYPT_E_ASN1_BADTAG);
            return FALSE;
        }
        return FillOut([&](Layout& l) { PlaceSigned(l, model); }, out, outSize);
    }
    if (structType == X509_CERT_REQUEST_TO_BE_SIGNED) {
        RequestModel model;
        if (!ParseRequest(encoded, size, model)) {
            SetLastError(CRYPT_E_ASN1_BADTAG);
            return FALSE;
        }
        return FillOut([&](Layout& l) { PlaceRequest(l, model); }, out, outSize);
    }
    // The to-be-signed part is read inside a certificate made around it
    // (any signature algorithm and an empty signature: only the inner part
    // is read). A whole certificate is accepted as well.
    const unsigned char* p = encoded;
    // A whole certificate is tried first, and the wrapped to-be-signed part is tried only if that
    // fails.
    X509* x509 = d2i_X509(nullptr, &p, static_cast<long>(size));
    if (!x509) {
        ERR_clear_error();
        std::vector<BYTE> wrapped = WrapToBeSigned(encoded, size);
        p = wrapped.data();
        x509 = wrapped.empty() ? nullptr : d2i_X509(nullptr, &p, static_cast<long>(wrapped.size()));
    }
    CertInfoModel model;
    const bool ok = x509 && ModelOf(x509, model);
    // Freed before the result is laid out, since the model holds its own copies.
    X509_free(x509);
    if (!ok) {
        ERR_clear_error();
        SetLastError(CRYPT_E_ASN1_BADTAG);
        return FALSE;
    }
    return FillOut([&](Layout& l) { PlaceCertInfo(l, model); }, out, outSize);
} catch (...) {
    return guard::Crypt32Failure("CryptDecodeObject");
}

BOOL CryptEncodeObject(DWORD, LPCSTR structType, const void* structInfo, BYTE* out, DWORD* outSize)
try {
    // Arguments are checked before the type, so a null input fails with E_INVALIDARG even for an
    // unsupported type.
    const guard::InLayer inLayer;
    if (!structInfo || !outSize) {
        SetLastError(static_cast<DWORD>(E_INVALIDARG));
        return FALSE;
    }
    Bytes der;
    bool ok = false;
    if (structType == X509_CERT)
        ok = EncodeSignedContent(*static_cast<const CERT_SIGNED_CONTENT_INFO*>(structInfo), der);
    else if (structType == X509_CERT_TO_BE_SIGNED)
        ok = EncodeCertInfo(*static_cast<const CERT_INFO*>(structInfo), der);
    else if (structType == X509_CERT_REQUEST_TO_BE_SIGNED)
        ok = EncodeRequestInfo(*static_cast<const CERT_REQUEST_INFO*>(structInfo), der);
    else {
        SetLastError(ERROR_NOT_SUPPORTED);
        return FALSE;
    }
    if (!ok) {
        SetLastError(CRYPT_E_ASN1_BADTAG);
        return FALSE;
    }
    // The finished DER is reported or copied through FillOut's size-query protocol.
    return FillOut([&](Layout& l) { l.Copy(der); }, out, outSize);
} catch (...) {
    return guard::Crypt32Failure("CryptEncodeObject");
}

}  // namespace win
