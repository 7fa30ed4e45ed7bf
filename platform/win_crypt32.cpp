/*
 * Implements a subset of the crypt32 certificate API on top of OpenSSL and plain files. Each
 * certificate is a reference-counted Context whose leading CERT_CONTEXT is the handle callers get,
 * with a CERT_INFO laid out in its own buffer. Memory stores only keep a list of contexts; system
 * stores mirror a folder of <sha1>.cer and <sha1>.prop files plus an index, read under a shared
 * flock and changed under an exclusive one. The decode and encode entry points parse DER into
 * plain models and then place Windows structures through Layout and FillOut, so one routine serves
 * both the size query and the data call. The public functions that touch reference counts, stores,
 * properties or the root confirmation take the single process-wide mutex from Lock() first; the
 * helpers they call expect it held.
 */
#include "platform/win_crypt32.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <openssl/cms.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/objects.h>
#include <openssl/x509.h>

#include "platform/win_codepage.h"
#include "platform/win_error.h"
#include "platform/internal/SafeOpen.h"
#include "platform/win_file.h"
#include "platform/win_layerlog.h"
#include "platform/win_root.h"
#include "platform/win_string.h"

namespace win {

namespace {

namespace fs = std::filesystem;
using Bytes = std::vector<BYTE>;

// ------------------------------------------------------------ layout pass --

// Places a structure and what it points to in one buffer. With a null base it
// only measures, so one routine serves the size query and the data call.
class Layout {
public:
    // A null base puts the object in measuring mode: offsets still advance, but every returned
    // pointer is null.
    explicit Layout(BYTE* base) : m_base(base) { }
    // Aligned room for size bytes; null while measuring.
    BYTE* Alloc(std::size_t size, std::size_t align = alignof(std::max_align_t))
    {
        // Rounds the offset up to the alignment; for example, 5 bytes used with align 8 gives (5 +
        // 7) / 8 * 8 = 8 before the new block starts.
        m_used = (m_used + align - 1) / align * align;
        // The offset grows in both passes, so measuring and filling with the same call sequence
        // reach the same total.
        BYTE* p = m_base ? m_base + m_used : nullptr;
        m_used += size;
        return p;
    }
    BYTE* Copy(const std::vector<BYTE>& bytes)
    {
        // Byte blobs need no alignment, so they pack directly after the previous item.
        BYTE* p = Alloc(bytes.size(), 1);
        if (p && !bytes.empty())
            std::memcpy(p, bytes.data(), bytes.size());
        // An empty vector yields a null pointer even while filling, so a placed blob with cbData 0
        // always has a null pbData.
        return bytes.empty() ? nullptr : p;
    }
    char* CopyText(const std::string& text)
    {
        // The size includes the terminating NUL, which is copied with the text.
        BYTE* p = Alloc(text.size() + 1, 1);
        if (p)
            std::memcpy(p, text.c_str(), text.size() + 1);
        return reinterpret_cast<char*>(p);
    }
    wchar_t* CopyWide(const std::wstring& text)
    {
        // Wide text is aligned for wchar_t, and its size counts the terminator in wchar_t units.
        BYTE* p = Alloc((text.size() + 1) * sizeof(wchar_t), alignof(wchar_t));
        if (p)
            std::memcpy(p, text.c_str(), (text.size() + 1) * sizeof(wchar_t));
        return reinterpret_cast<wchar_t*>(p);
    }
    std::size_t Used() const { return m_used; }
    bool Measuring() const { return m_base == nullptr; }

private:
    BYTE* m_base;
    std::size_t m_used = 0;
};

// Size query / data call convention of crypt32.
BOOL FillOut(const std::function<void(Layout&)>& build, void* out, DWORD* outSize)
{
    // A missing size pointer fails before the builder runs, because both the size query and the
    // data call report through it.
    if (!outSize) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    // The builder runs twice, once here and once on the real buffer; it must place the same items
    // in the same order both times, or need would not match what the fill writes.
    Layout measure(nullptr);
    build(measure);
    const std::size_t need = measure.Used();
    // A null output buffer is a size query: TRUE with the required byte count.
    if (!out) {
        *outSize = static_cast<DWORD>(need);
        return TRUE;
    }
    // A short buffer fails without writing anything but the size; for example, need 48 and
    // *outSize 32 gives FALSE, ERROR_MORE_DATA and *outSize 48.
    if (*outSize < need) {
        *outSize = static_cast<DWORD>(need);
        SetLastError(ERROR_MORE_DATA);
        return FALSE;
    }
    // The second pass writes at the caller's buffer start, so the first item placed is the
    // structure the caller reads.
    Layout fill(static_cast<BYTE*>(out));
    build(fill);
    *outSize = static_cast<DWORD>(need);
    return TRUE;
}

// ------------------------------------------------------------ certificate --

struct Ext {
    // The extension identifier in dotted numeric form.
    std::string oid;
    bool critical = false;
    // The extension value, the content of the extension's OCTET STRING.
    std::vector<BYTE> value;
};

struct BitString {
    // The bit string's content bytes after the unused-bits count.
    std::vector<BYTE> bytes;
    DWORD unused = 0;
};

// The to-be-signed part of a certificate with every field as bytes.
struct CertInfoModel {
    // The value X509_get_version returns, zero for a version 1 certificate.
    DWORD version = 0;
    // The serial number's content bytes reversed to little-endian, the byte order CERT_INFO keeps
    // for SerialNumber.
    std::vector<BYTE> serialLE;
    std::string sigOid;
    // Parameters as a complete DER element, or empty when the algorithm has none.
    std::vector<BYTE> sigParams;
    // The issuer as the whole DER Name, placed unchanged in CERT_INFO.
    std::vector<BYTE> issuer;
    std::vector<BYTE> subject;
    FILETIME notBefore{};
    FILETIME notAfter{};
    std::string keyOid;
    std::vector<BYTE> keyParams;
    BitString publicKey;
    BitString issuerUid;
    BitString subjectUid;
    std::vector<Ext> extensions;
};

// Produces the dotted numeric form (flag 1 disables names); OBJ_obj2txt returns the full length
// even when the buffer is too small, which drives the second attempt.
std::string OidText(const ASN1_OBJECT* obj)
{
    char buf[128];
    const int n = OBJ_obj2txt(buf, sizeof buf, obj, 1);
    if (n < 0)
        return {};
    // A result shorter than the buffer means the text was not cut off.
    if (n < static_cast<int>(sizeof buf))
        return std::string(buf, static_cast<std::size_t>(n));
    // A long OID is formatted again into a buffer of exactly n + 1 bytes, then the NUL is dropped.
    std::string text(static_cast<std::size_t>(n) + 1, '\0');
    OBJ_obj2txt(text.data(), n + 1, obj, 1);
    text.resize(static_cast<std::size_t>(n));
    return text;
}

// V_ASN1_UNDEF means the algorithm has no parameters, which becomes an empty blob; otherwise the
// parameter is encoded as one DER element, such as 05 00 for NULL.
std::vector<BYTE> ParamsDer(int type, const void* value)
{
    if (type == V_ASN1_UNDEF)
        return {};
    ASN1_TYPE* t = ASN1_TYPE_new();
    if (!t)
        return {};
    // Copies so that the algorithm keeps its own parameter.
    if (ASN1_TYPE_set1(t, type, value) != 1) {
        ASN1_TYPE_free(t);
        return {};
    }
    unsigned char* der = nullptr;
    // i2d_ASN1_TYPE allocates der itself; a failed encoding leaves out empty.
    const int n = i2d_ASN1_TYPE(t, &der);
    ASN1_TYPE_free(t);
    std::vector<BYTE> out;
    if (n > 0)
        out.assign(der, der + n);
    OPENSSL_free(der);
    return out;
}

// A null or unreadable time gives an all-zero FILETIME rather than an error.
FILETIME ToFileTime(const ASN1_TIME* time)
{
    struct tm tm { };
    FILETIME ft{};
    if (!time || ASN1_TIME_to_tm(time, &tm) != 1)
        return ft;
    // timegm reads the broken-down time as UTC, matching ASN.1 times which end in Z.
    const std::int64_t unix = static_cast<std::int64_t>(timegm(&tm));
    // FILETIME counts 100-nanosecond ticks from 1601, so Unix seconds are shifted by the span
    // between the two epochs and scaled by ten million.
    const std::uint64_t ticks = static_cast<std::uint64_t>(unix + 11644473600LL) * 10000000ULL;
    ft.dwLowDateTime = static_cast<DWORD>(ticks & 0xFFFFFFFFu);
    ft.dwHighDateTime = static_cast<DWORD>(ticks >> 32);
    return ft;
}

// Copies the Name's cached DER encoding, whose bytes belong to the name object.
std::vector<BYTE> NameDer(const X509_NAME* name)
{
    const unsigned char* der = nullptr;
    std::size_t length = 0;
    // The cast only satisfies the OpenSSL signature; a missing name or failed encoding gives an
    // empty blob.
    if (!name || X509_NAME_get0_der(const_cast<X509_NAME*>(name), &der, &length) != 1)
        return {};
    return std::vector<BYTE>(der, der + length);
}

// A missing bit string (an absent unique ID) gives an empty result.
BitString Bits(const ASN1_BIT_STRING* bits)
{
    BitString out;
    if (!bits)
        return out;
    const unsigned char* data = ASN1_STRING_get0_data(bits);
    out.bytes.assign(data, data + ASN1_STRING_length(bits));
    // The unused-bit count sits in the low three bits of the string's flags, and only when
    // ASN1_STRING_FLAG_BITS_LEFT is set; otherwise it stays 0.
    if (bits->flags & ASN1_STRING_FLAG_BITS_LEFT)
        out.unused = static_cast<DWORD>(bits->flags & 0x07);
    return out;
}

// Fills every field of the model; fails only when the serial cannot be encoded or the public key
// info cannot be read.
bool ModelOf(const X509* cert, CertInfoModel& m)
{
    m.version = static_cast<DWORD>(X509_get_version(cert));
    const ASN1_INTEGER* serial = X509_get0_serialNumber(cert);
    // INTEGER content bytes (two's complement, big-endian), stored little-endian.
    unsigned char* der = nullptr;
    // A DER INTEGER has at least tag, length and one content byte, so anything of 2 bytes or less,
    // or a negative failure result, is rejected.
    const int n = i2d_ASN1_INTEGER(serial, &der);
    if (n <= 2) {
        OPENSSL_free(der);
        return false;
    }
    const unsigned char* p = der;
    long len = 0;
    int tag = 0;
    int cls = 0;
    // ASN1_get_object moves p past tag and length, so p to p + len is the content; for example, 02
    // 02 01 02 gives content 01 02, stored as 02 01.
    ASN1_get_object(&p, &len, &tag, &cls, n);
    m.serialLE.assign(p, p + len);
    std::reverse(m.serialLE.begin(), m.serialLE.end());
    OPENSSL_free(der);

    // The algorithm named inside the to-be-signed part, which is what CERT_INFO's
    // SignatureAlgorithm describes.
    const X509_ALGOR* sig = X509_get0_tbs_sigalg(cert);
    const ASN1_OBJECT* sigObj = nullptr;
    int sigType = V_ASN1_UNDEF;
    const void* sigValue = nullptr;
    X509_ALGOR_get0(&sigObj, &sigType, &sigValue, sig);
    m.sigOid = OidText(sigObj);
    m.sigParams = ParamsDer(sigType, sigValue);
    m.issuer = NameDer(X509_get_issuer_name(cert));
    m.subject = NameDer(X509_get_subject_name(cert));
    m.notBefore = ToFileTime(X509_get0_notBefore(cert));
    m.notAfter = ToFileTime(X509_get0_notAfter(cert));

    X509_PUBKEY* spki = X509_get_X509_PUBKEY(cert);
    ASN1_OBJECT* keyObj = nullptr;
    const unsigned char* keyBytes = nullptr;
    int keyLength = 0;
    X509_ALGOR* keyAlg = nullptr;
    // The algorithm and key bytes point into the certificate; both are copied below before the
    // X509 can go.
    if (!spki || X509_PUBKEY_get0_param(&keyObj, &keyBytes, &keyLength, &keyAlg, spki) != 1)
        return false;
    const ASN1_OBJECT* keyAlgObj = nullptr;
    int keyType = V_ASN1_UNDEF;
    const void* keyValue = nullptr;
    // The key algorithm's parameters, such as a curve identifier, come from the algorithm
    // identifier rather than from keyObj.
    X509_ALGOR_get0(&keyAlgObj, &keyType, &keyValue, keyAlg);
    m.keyOid = OidText(keyObj);
    m.keyParams = ParamsDer(keyType, keyValue);
    m.publicKey.bytes.assign(keyBytes, keyBytes + keyLength);
    const ASN1_BIT_STRING* issuerUid = nullptr;
    const ASN1_BIT_STRING* subjectUid = nullptr;
    X509_get0_uids(cert, &issuerUid, &subjectUid);
    m.issuerUid = Bits(issuerUid);
    m.subjectUid = Bits(subjectUid);
    // Extensions keep the certificate's order, which becomes the order of rgExtension.
    for (int i = 0; i < X509_get_ext_count(cert); ++i) {
        const X509_EXTENSION* ext = X509_get_ext(cert, i);
        Ext e;
        e.oid = OidText(X509_EXTENSION_get_object(const_cast<X509_EXTENSION*>(ext)));
        e.critical = X509_EXTENSION_get_critical(ext) != 0;
        const ASN1_OCTET_STRING* value = X509_EXTENSION_get_data(const_cast<X509_EXTENSION*>(ext));
        const unsigned char* data = ASN1_STRING_get0_data(value);
        e.value.assign(data, data + ASN1_STRING_length(value));
        m.extensions.push_back(std::move(e));
    }
    return true;
}

// blob is null in the measuring pass and for structures not being written; the bytes are still
// reserved so both passes agree.
void PlaceBlob(Layout& l, CRYPT_INTEGER_BLOB* blob, const std::vector<BYTE>& bytes)
{
    BYTE* p = l.Copy(bytes);
    if (blob) {
        blob->cbData = static_cast<DWORD>(bytes.size());
        blob->pbData = p;
    }
}

void PlaceBits(Layout& l, CRYPT_BIT_BLOB* blob, const BitString& bits)
{
    BYTE* p = l.Copy(bits.bytes);
    if (blob) {
        blob->cbData = static_cast<DWORD>(bits.bytes.size());
        blob->pbData = p;
        blob->cUnusedBits = bits.unused;
    }
}

// The OID text is placed before the parameter bytes; the order must stay the same in both passes.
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
    // CERT_INFO comes first, so the buffer start is the structure that NewContext and the decode
    // caller cast it to.
    auto* info = reinterpret_cast<CERT_INFO*>(l.Alloc(sizeof(CERT_INFO), alignof(CERT_INFO)));
    if (info) {
        // Zeroing covers every field not set below, such as pointers of structures that have no
        // data.
        std::memset(info, 0, sizeof *info);
        info->dwVersion = m.version;
        info->NotBefore = m.notBefore;
        info->NotAfter = m.notAfter;
        info->cExtension = static_cast<DWORD>(m.extensions.size());
    }
    // The extension array follows the structure directly; with no extensions it takes no room and
    // rgExtension stays null.
    auto* exts = reinterpret_cast<CERT_EXTENSION*>(
        m.extensions.empty() ? nullptr
                             : l.Alloc(sizeof(CERT_EXTENSION) * m.extensions.size(), alignof(CERT_EXTENSION)));
    if (info)
        info->rgExtension = exts;
    // Each Place call reserves its bytes whether or not info exists, so the order of these calls
    // fixes the layout in both passes.
    PlaceBlob(l, info ? &info->SerialNumber : nullptr, m.serialLE);
    PlaceAlgorithm(l, info ? &info->SignatureAlgorithm : nullptr, m.sigOid, m.sigParams);
    PlaceBlob(l, info ? &info->Issuer : nullptr, m.issuer);
    PlaceBlob(l, info ? &info->Subject : nullptr, m.subject);
    PlaceAlgorithm(l, info ? &info->SubjectPublicKeyInfo.Algorithm : nullptr, m.keyOid, m.keyParams);
    PlaceBits(l, info ? &info->SubjectPublicKeyInfo.PublicKey : nullptr, m.publicKey);
    PlaceBits(l, info ? &info->IssuerUniqueId : nullptr, m.issuerUid);
    PlaceBits(l, info ? &info->SubjectUniqueId : nullptr, m.subjectUid);
    // Each extension's OID text and value bytes follow the whole array, one extension after
    // another.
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

// ---------------------------------------------------------------- objects --

struct Store;

// The shared Context behind each certificate handle; the store's list and each caller hold
// references counted in refs.
struct Context {
    // Because ctx is the first member, AsContext converts the handle back to its Context with a
    // cast.
    CERT_CONTEXT ctx{};  // first member: a PCCERT_CONTEXT is a Context*
    // The creator's reference; the Context is deleted when Release brings the count to zero.
    int refs = 1;
    // The certificate's DER; ctx.pbCertEncoded points into it, so it must not be resized while the
    // context lives.
    std::vector<BYTE> encoded;
    // The CERT_INFO layout, held as max_align_t units so that its start is aligned for any
    // structure placed in it.
    std::unique_ptr<std::max_align_t[]> info;
    X509* x509 = nullptr;
    // Property id to raw value; key provider info is kept in the serialized form of
    // SerializeKeyProvInfo.
    std::map<DWORD, std::vector<BYTE>> props;
    // Lowercase hex SHA-1 of encoded, 40 characters; it names the store files and identifies
    // duplicates.
    std::string thumbHex;
    ~Context() { X509_free(x509); }
};

struct Store {
    // References from CertOpenStore, CertDuplicateStore and CryptGetMessageCertificates;
    // CertCloseStore frees the store at zero.
    int refs = 1;
    std::filesystem::path dir;  // empty: memory store
    // Set from CERT_STORE_READONLY_FLAG; adds, deletes and property changes then fail with
    // E_ACCESSDENIED.
    bool readOnly = false;
    // Set for the Root store, whose new certificates need the RootStoreConfirmation callback.
    bool root = false;
    std::vector<Context*> certs;  // one reference each
    // System stores: every certificate the folder holds, in order (also
    // those left out of `certs` because their files were refused), and the
    // index as this handle last read it.
    std::vector<std::string> names;
    // The index text as last read or written by this handle, compared byte for byte by
    // RefreshView.
    std::string indexBytes;
    unsigned long long generation = 0;
    // False until the first ApplyImage, which forces a full read even if indexBytes happens to
    // match.
    bool viewed = false;
};

// One mutex for all contexts and stores in the process; std::mutex is not recursive, so a function
// holding it must not call a public function that takes it again.
std::mutex& Lock()
{
    static std::mutex lock;
    return lock;
}

// The confirmation callback is read and replaced only under Lock().
RootStoreConfirmation& RootConfirm()
{
    static RootStoreConfirmation confirm;
    return confirm;
}

Context* AsContext(PCCERT_CONTEXT c)
{
    return reinterpret_cast<Context*>(const_cast<CERT_CONTEXT*>(c));
}
Store* AsStore(HCERTSTORE s)
{
    return static_cast<Store*>(s);
}

// For the 20-byte SHA-1 this gives 40 lowercase hex characters, the form IsThumb accepts.
std::string Sha1Hex(const std::vector<BYTE>& bytes)
{
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    EVP_Digest(bytes.data(), bytes.size(), digest, &length, EVP_sha1(), nullptr);
    static constexpr char kHex[] = "0123456789abcdef";
    std::string text;
    for (unsigned i = 0; i < length; ++i) {
        text.push_back(kHex[digest[i] >> 4]);
        text.push_back(kHex[digest[i] & 0x0F]);
    }
    return text;
}

// Parses the DER into both an X509 and the CERT_INFO model; the result has one reference, owned by
// the caller.
Context* NewContext(const BYTE* encoded, DWORD size)
{
    // Empty input sets E_INVALIDARG; bytes that are not a certificate set CRYPT_E_ASN1_BADTAG
    // below.
    if (!encoded || size == 0) {
        SetLastError(static_cast<DWORD>(E_INVALIDARG));
        return nullptr;
    }
    const unsigned char* p = encoded;
    // d2i_X509 moves p to the end of the first certificate, which tells how many bytes it used.
    X509* x509 = d2i_X509(nullptr, &p, static_cast<long>(size));
    CertInfoModel model;
    if (!x509 || !ModelOf(x509, model)) {
        X509_free(x509);
        // Clears OpenSSL's error queue so the failure does not show up in later OpenSSL calls.
        ERR_clear_error();
        SetLastError(CRYPT_E_ASN1_BADTAG);
        return nullptr;
    }
    auto c = std::make_unique<Context>();
    c->x509 = x509;
    // The context's bytes are exactly the certificate, without trailing data.
    c->encoded.assign(encoded, p);
    Layout measure(nullptr);
    PlaceCertInfo(measure, model);
    // Rounds the measured size up to whole units; with a 16-byte max_align_t, 100 bytes need 7
    // units, 112 bytes.
    const std::size_t words = (measure.Used() + sizeof(std::max_align_t) - 1) / sizeof(std::max_align_t);
    c->info.reset(new std::max_align_t[words]);
    Layout fill(reinterpret_cast<BYTE*>(c->info.get()));
    // The fill pass uses the same model, so it writes exactly the measured bytes.
    PlaceCertInfo(fill, model);
    c->ctx.dwCertEncodingType = X509_ASN_ENCODING | PKCS_7_ASN_ENCODING;
    c->ctx.pbCertEncoded = c->encoded.data();
    c->ctx.cbCertEncoded = static_cast<DWORD>(c->encoded.size());
    c->ctx.pCertInfo = reinterpret_cast<CERT_INFO*>(c->info.get());
    // The thumbprint is taken from the trimmed bytes, the same bytes CERT_SHA1_HASH_PROP_ID
    // hashes.
    c->thumbHex = Sha1Hex(c->encoded);
    return c.release();
}

// refs is a plain int; the public functions here change it only with Lock() held.
void Release(Context* c)
{
    if (c && --c->refs == 0)
        delete c;
}

// ------------------------------------------------------ property encoding --

// Key provider info in the property file: type, flags, key spec, then the
// two names as counted UTF-32 units (the file never leaves this layer).
void PutDword(std::vector<BYTE>& out, DWORD v)
{
    // Little-endian, low byte first; for example, 0x01020304 is written as 04 03 02 01.
    for (int i = 0; i < 4; ++i)
        out.push_back(static_cast<BYTE>(v >> (8 * i)));
}

bool GetDword(const std::vector<BYTE>& in, std::size_t& pos, DWORD& v)
{
    // Leaves pos and v unchanged when fewer than 4 bytes remain.
    if (pos + 4 > in.size())
        return false;
    v = 0;
    for (int i = 0; i < 4; ++i)
        v |= static_cast<DWORD>(in[pos + i]) << (8 * i);
    pos += 4;
    return true;
}

void PutWide(std::vector<BYTE>& out, const wchar_t* text)
{
    // A null name is written as a count of zero, so it reads back as an empty string.
    const std::wstring s = text ? text : L"";
    PutDword(out, static_cast<DWORD>(s.size()));
    for (wchar_t ch : s)
        PutDword(out, static_cast<DWORD>(ch));
}

bool GetWide(const std::vector<BYTE>& in, std::size_t& pos, std::wstring& out)
{
    DWORD count = 0;
    // Checks that count units fit in the bytes left before reading any; for example, 10 bytes left
    // allow 2 units, so a count of 3 fails. The reads in the loop then cannot fail.
    if (!GetDword(in, pos, count) || count > (in.size() - pos) / 4)
        return false;
    out.clear();
    for (DWORD i = 0; i < count; ++i) {
        DWORD ch = 0;
        GetDword(in, pos, ch);
        out.push_back(static_cast<wchar_t>(ch));
    }
    return true;
}

// Field order here must match ParseKeyProvInfo: type, flags, key spec, container, provider.
std::vector<BYTE> SerializeKeyProvInfo(const CRYPT_KEY_PROV_INFO& info)
{
    std::vector<BYTE> out;
    PutDword(out, info.dwProvType);
    PutDword(out, info.dwFlags);
    PutDword(out, info.dwKeySpec);
    PutWide(out, info.pwszContainerName);
    PutWide(out, info.pwszProvName);
    return out;
}

struct KeyProvModel {
    DWORD type = 0, flags = 0, keySpec = 0;
    std::wstring container, provider;
};

// Fails if the bytes end before the last field; bytes after the provider name are ignored.
bool ParseKeyProvInfo(const std::vector<BYTE>& in, KeyProvModel& m)
{
    std::size_t pos = 0;
    return GetDword(in, pos, m.type) && GetDword(in, pos, m.flags) && GetDword(in, pos, m.keySpec) &&
           GetWide(in, pos, m.container) && GetWide(in, pos, m.provider);
}

// Records are id, length and value bytes; the map iterates by ascending id, so the same properties
// always serialize to the same bytes.
std::vector<BYTE> SerializeProps(const std::map<DWORD, std::vector<BYTE>>& props)
{
    std::vector<BYTE> out;
    for (const auto& [id, value] : props) {
        PutDword(out, id);
        PutDword(out, static_cast<DWORD>(value.size()));
        out.insert(out.end(), value.begin(), value.end());
    }
    return out;
}

std::map<DWORD, std::vector<BYTE>> ParseProps(const std::vector<BYTE>& in)
{
    std::map<DWORD, std::vector<BYTE>> props;
    std::size_t pos = 0;
    DWORD id = 0, length = 0;
    // Stops at the first record that is cut short and keeps the ones before it; a length larger
    // than what remains also ends the loop.
    while (GetDword(in, pos, id) && GetDword(in, pos, length) && length <= in.size() - pos) {
        // A repeated id keeps the value of its last record.
        props[id].assign(in.begin() + static_cast<long>(pos), in.begin() + static_cast<long>(pos + length));
        pos += length;
    }
    return props;
}

// -------------------------------------------------------------- store I/O --

const wchar_t* const kSystemStores[] = {L"MY", L"REQUEST", L"CA", L"Root", L"AddressBook"};

// The canonical spelling of a system store name, or null.
const wchar_t* SystemStoreName(const wchar_t* name)
{
    if (!name)
        return nullptr;
    for (const wchar_t* known : kSystemStores)
        if (EqualsNoCase(known, name))
            return known;
    return nullptr;
}

std::vector<BYTE> ToBytes(const std::string& s)
{
    return std::vector<BYTE>(s.begin(), s.end());
}

// A system store's files are the truth: <sha1>.cer with its properties in
// <sha1>.prop. "index" is a cache of the order: a first line
// "#generation N", bumped by every change so that other handles see a
// property change too, then one thumbprint per line (indexes written without
// the first line read the same). Every change holds flock(LOCK_EX) on "lock"
// across re-reading, changing and writing the index; readers hold LOCK_SH, so
// nobody sees certificate files ahead of the index that names them.
constexpr char kIndexName[] = "index";
constexpr char kLockName[] = "lock";
constexpr std::string_view kGenerationTag = "#generation ";

bool IsThumb(std::string_view text)
{
    // Exactly 40 lowercase hex digits; uppercase digits do not count as a thumbprint.
    return text.size() == 40 && text.find_first_not_of("0123456789abcdef") == std::string_view::npos;
}

bool Names(const std::vector<std::string>& names, const std::string& thumb)
{
    return std::find(names.begin(), names.end(), thumb) != names.end();
}

std::string StoreText(const fs::path& dir)
{
    return "Certificate store '" + dir.string() + "': ";
}

void LogLeftOut(const fs::path& dir, const fs::path& file, const std::string& why)
{
    LogLayerEventOnce(StoreText(dir) + "'" + file.filename().string() + "' is left out: " + why);
}

struct IndexImage {
    std::string bytes;
    // Thumbprints in the index's order with duplicates left out.
    std::vector<std::string> thumbs;  // each once, in order
    unsigned long long generation = 0;
    // Empty for a missing or intact index; any text here makes the next writer rebuild it.
    std::string damage;  // why the index cannot be trusted; empty when whole
};

void ParseIndex(IndexImage& image)
{
    // Each line must end in a newline; text after the last newline marks the index as cut short,
    // while the lines before it are kept.
    const std::string& text = image.bytes;
    std::set<std::string> seen;
    std::size_t start = 0;
    while (start < text.size()) {
        const std::size_t end = text.find('\n', start);
        if (end == std::string::npos) {
            image.damage = "is cut short";
            return;
        }
        const std::string_view line(text.data() + start, end - start);
        const bool first = start == 0;
        start = end + 1;
        // The generation line is recognised only as the first line; later lines with that prefix
        // are garbled.
        if (first && line.substr(0, kGenerationTag.size()) == kGenerationTag) {
            const std::string digits(line.substr(kGenerationTag.size()));
            // Fewer than 20 digits always fit in unsigned long long, so stoull cannot overflow;
            // longer or non-numeric values mark the index garbled.
            if (!digits.empty() && digits.size() < 20 && digits.find_first_not_of("0123456789") == std::string::npos)
                image.generation = std::stoull(digits);
            else
                image.damage = "is garbled";
            continue;
        }
        // The readable lines still give the order of what they name.
        if (!IsThumb(line) || !seen.insert(std::string(line)).second)
            image.damage = "is garbled";
        else
            image.thumbs.emplace_back(line);
    }
}

// A missing index is an empty one.
void ReadIndex(const fs::path& dir, IndexImage& image)
{
    std::string why;
    // OpenOwnFile fills why when it refuses a file; a plain missing file leaves why empty.
    const int fd = internal::OpenOwnFile(dir / kIndexName, why);
    if (fd < 0) {
        // Only a reason other than a missing file is damage; a missing index reads as empty and
        // intact.
        if (GetLastError() != ERROR_FILE_NOT_FOUND)
            image.damage = "cannot be used (" + why + ")";
        return;
    }
    const bool read = ReadAll(fd, image.bytes);
    ::close(fd);
    // An unreadable index keeps any bytes read but parses nothing.
    if (read)
        ParseIndex(image);
    else
        image.damage = "does not read";
}

// The thumbprints of the certificate files, the oldest first.
bool ListCertificateFiles(const fs::path& dir, std::vector<std::string>& thumbs)
{
    // Lists only names of 40 hex digits plus ".cer", ordered by modification time, oldest first.
    DIR* folder = ::opendir(dir.c_str());
    if (!folder) {
        SetLastErrorFromErrno();
        return false;
    }
    std::vector<std::pair<std::pair<long long, long>, std::string>> found;
    while (const dirent* entry = ::readdir(folder)) {
        const std::string_view name = entry->d_name;
        // 44 is the 40 hex digits plus the 4 characters of ".cer".
        if (name.size() != 44 || name.substr(40) != ".cer" || !IsThumb(name.substr(0, 40)))
            continue;
        struct stat st { };
        ::fstatat(::dirfd(folder), entry->d_name, &st, AT_SYMLINK_NOFOLLOW);
        found.push_back({{st.st_mtim.tv_sec, st.st_mtim.tv_nsec}, std::string(name.substr(0, 40))});
    }
    ::closedir(folder);
    // Pairs sort by seconds, then nanoseconds, then name, so files with equal times keep a fixed
    // order.
    std::sort(found.begin(), found.end());
    thumbs.clear();
    for (auto& [when, thumb] : found)
        thumbs.push_back(std::move(thumb));
    return true;
}

// The store as its files say, in the index's order where the index names
// them; certificate files the index misses (orphans of a lost write) after.
struct StoreImage {
    // The index as read, including its raw bytes and damage.
    IndexImage index;
    // The store's order: indexed thumbprints whose files exist, then unindexed files.
    std::vector<std::string> names;
    // How many certificate files the folder holds, used in log messages.
    std::size_t files = 0;
    // Copied from the index's damage, or set when files exist that the index does not name.
    std::string damage;
    bool stale = false;  // it names certificates deleted by a writer that died
};

bool ReadStoreImage(const fs::path& dir, StoreImage& image)
{
    // Index problems do not fail the read; they become damage. Only a folder that cannot be listed
    // fails.
    ReadIndex(dir, image.index);
    std::vector<std::string> files;
    if (!ListCertificateFiles(dir, files))
        return false;
    const std::set<std::string> present(files.begin(), files.end());
    std::set<std::string> named;
    // Index entries whose certificate file is gone are dropped, and counting them sets stale
    // below.
    for (const std::string& thumb : image.index.thumbs)
        if (present.count(thumb)) {
            image.names.push_back(thumb);
            named.insert(thumb);
        }
    // Files the index does not name come after, in file time order.
    for (const std::string& thumb : files)
        if (!named.count(thumb))
            image.names.push_back(thumb);
    image.files = files.size();
    image.stale = named.size() < image.index.thumbs.size();
    image.damage = image.index.damage;
    // For example, 5 files of which the index names 3 gives "names 3 of 5 certificates", which
    // makes the next writer rebuild the index.
    if (image.damage.empty() && named.size() < files.size())
        image.damage =
            "names " + std::to_string(named.size()) + " of " + std::to_string(files.size()) + " certificates";
    return true;
}

bool ReadOwnFile(const fs::path& path, std::string& bytes, std::string& why)
{
    const int fd = internal::OpenOwnFile(path, why);
    if (fd < 0)
        return false;
    const bool read = ReadAll(fd, bytes);
    // Keeps the last error from OpenOwnFile or ReadAll across close, so callers can tell a missing
    // file from a read failure.
    LastErrorKeeper keep;
    ::close(fd);
    return read;
}

// The properties beside a certificate; none when the file is missing. False
// when the file is refused: another user's or a shared file could point the
// certificate at someone else's key.
bool LoadProps(const fs::path& dir, Context& c)
{
    const fs::path path = dir / (c.thumbHex + ".prop");
    std::string bytes;
    std::string why;
    if (ReadOwnFile(path, bytes, why)) {
        c.props = ParseProps(ToBytes(bytes));
        return true;
    }
    // Only a missing file with no refusal reason means no properties; a refused or unreadable file
    // keeps the certificate out of the view.
    if (GetLastError() == ERROR_FILE_NOT_FOUND && why.empty()) {
        c.props.clear();
        return true;
    }
    LogLeftOut(dir, path, why.empty() ? "it does not read" : why);
    return false;
}

// Loads one certificate file and its properties; null when the file is gone, refused, not a
// certificate, or named for another thumbprint.
Context* LoadEntry(const fs::path& dir, const std::string& thumb)
{
    const fs::path path = dir / (thumb + ".cer");
    std::string der;
    std::string why;
    if (!ReadOwnFile(path, der, why)) {
        // Gone since the folder was listed: deleted by another writer.
        if (GetLastError() != ERROR_FILE_NOT_FOUND || !why.empty())
            LogLeftOut(dir, path, why.empty() ? "it does not read" : why);
        return nullptr;
    }
    Context* c = NewContext(reinterpret_cast<const BYTE*>(der.data()), static_cast<DWORD>(der.size()));
    // The file's contents must hash to the name; a renamed or altered file is left out.
    if (!c || c->thumbHex != thumb) {
        LogLeftOut(dir, path, "it is not the certificate its name says");
        if (c)
            Release(c);
        return nullptr;
    }
    if (!LoadProps(dir, *c)) {
        Release(c);
        return nullptr;
    }
    return c;
}

// Clears the store pointer before dropping the store's reference, so a context a caller still
// holds is treated as storeless by later property changes and deletes.
void Detach(Context* c)
{
    c->ctx.hCertStore = nullptr;
    Release(c);
}

// The handle's list follows the image. Contexts of certificates still there
// stay (callers hold them) with their properties read again; new ones load;
// the rest leave the store.
void ApplyImage(Store& s, const StoreImage& image)
{
    // The handle's current contexts by thumbprint, so that each one survives only if the image
    // still names it.
    std::map<std::string, Context*> before;
    for (Context* c : s.certs)
        before[c->thumbHex] = c;
    std::vector<Context*> now;
    for (const std::string& thumb : image.names) {
        const auto it = before.find(thumb);
        Context* c = nullptr;
        if (it != before.end()) {
            c = it->second;
            before.erase(it);
            // A kept context reloads its properties; if the property file is now refused it leaves
            // the store like a deleted one.
            if (!LoadProps(s.dir, *c)) {
                Detach(c);
                continue;
            }
        } else {
            c = LoadEntry(s.dir, thumb);
            if (!c)
                continue;
            // A newly loaded context's initial reference becomes the store's reference.
            c->ctx.hCertStore = &s;
        }
        now.push_back(c);
    }
    // Contexts not named by the image leave the store; callers holding them keep their own
    // references.
    for (auto& [thumb, c] : before)
        Detach(c);
    s.certs = std::move(now);
    // Remembers what was read so that the next RefreshView can skip an unchanged index.
    s.names = image.names;
    s.indexBytes = image.index.bytes;
    s.generation = image.index.generation;
    s.viewed = true;
}

// flock on the store's lock file for one read or one change; released when
// it goes. The folder is checked on its descriptor each time.
class StoreLock {
public:
    StoreLock() = default;
    StoreLock(const StoreLock&) = delete;
    StoreLock& operator=(const StoreLock&) = delete;
    ~StoreLock() { Release(); }

    // Opens and checks the folder, then its lock file, then waits for the flock; false when any
    // step fails, with the reason logged where one exists.
    bool Take(const fs::path& dir, bool exclusive)
    {
        std::string why;
        m_folder = internal::OpenOwnFolder(dir, why);
        if (m_folder < 0) {
            if (!why.empty())
                LogLayerEventOnce("Certificate store folder '" + dir.string() + "' is refused: " + why);
            return false;
        }
        m_file = internal::OpenOwnFileAt(m_folder, kLockName, exclusive, why);
        // A reader that finds no lock file opens it the way a writer does; if that also fails, it
        // reads unlocked with m_file left at -1 and still returns true.
        if (m_file < 0 && !exclusive && GetLastError() == ERROR_FILE_NOT_FOUND) {
            m_file = internal::OpenOwnFileAt(m_folder, kLockName, true, why);
            // A reader of a folder it cannot write to reads without the
            // lock: no writer of this user can change that folder either.
            if (m_file < 0)
                return true;
        }
        if (m_file < 0) {
            if (!why.empty())
                LogLeftOut(dir, dir / kLockName, why);
            return false;
        }
        int rc = 0;
        // flock can be interrupted by a signal before the lock is granted, so EINTR retries.
        while ((rc = ::flock(m_file, exclusive ? LOCK_EX : LOCK_SH)) != 0 && errno == EINTR) {
        }
        if (rc != 0) {
            SetLastErrorFromErrno();
            return false;
        }
        return true;
    }

    void Release()
    {
        // Keeps the caller's last error across the close calls.
        LastErrorKeeper keep;
        if (m_file >= 0)
            ::close(m_file);  // drops the flock
        if (m_folder >= 0)
            ::close(m_folder);
        // Resetting both makes Release safe to call twice, as the destructor does after an
        // explicit call.
        m_file = m_folder = -1;
    }

private:
    int m_folder = -1;
    int m_file = -1;
};

// Writes the index naming the store's certificates, with the next generation.
bool WriteIndex(Store& s)
{
    // The index carries the next generation; for example, a handle at generation 7 writes
    // "#generation 8" followed by one thumbprint per line.
    std::string text = std::string(kGenerationTag) + std::to_string(s.generation + 1) + "\n";
    for (const std::string& thumb : s.names)
        text += thumb + "\n";
    const fs::path path = s.dir / kIndexName;
    // A rename cannot replace a folder planted where the index belongs; an
    // empty one is taken away, anything else makes the write fail.
    struct stat st { };
    // lstat does not follow links, so only a real directory at the index path is removed; rmdir
    // fails for a non-empty one and the write below then fails.
    if (::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode))
        ::rmdir(path.c_str());
    if (!WriteFileAtomic(path, text))
        return false;
    // Stores the written text as this handle's copy, so its own write does not look like another
    // handle's change in RefreshView.
    s.indexBytes = std::move(text);
    ++s.generation;
    return true;
}

// One change of a system store: the exclusive lock, the store as its files
// are now (rebuilt when the index is damaged), the caller's change, the
// index. The lock goes with the object.
class StoreTransaction {
public:
    explicit StoreTransaction(Store& s) : m_store(s) { }

    // Takes the exclusive lock for the life of the object, so the caller's change and index write
    // happen under it.
    bool Begin()
    {
        StoreImage image;
        if (!m_lock.Take(m_store.dir, true) || !ReadStoreImage(m_store.dir, image))
            return false;
        if (!image.damage.empty()) {
            LogLayerEventOnce(StoreText(m_store.dir) + "the index " + image.damage + "; rebuilt from its " +
                              std::to_string(image.files) + " certificate files");
        }
        // The index needs rewriting if it was damaged or named files that are gone; RefreshView
        // checks this through Stale.
        m_stale = !image.damage.empty() || image.stale;
        // The handle's view now matches the files, so the caller's change is based on what other
        // writers left.
        ApplyImage(m_store, image);
        return true;
    }
    // The index on disk is not what the files say.
    bool Stale() const { return m_stale; }

private:
    Store& m_store;
    StoreLock m_lock;
    bool m_stale = false;
};

// Brings the handle's view up to date when the index changed. A damaged
// index (or one still naming what a writer that died had deleted) is rebuilt
// from the files and written back at once under the exclusive lock; where
// that lock cannot be had the rebuilt view is used without writing anything.
bool RefreshView(Store& s)
{
    StoreImage image;
    {
        // The shared lock lives only in this block and is released before the repair below takes
        // the exclusive lock.
        StoreLock lock;
        if (!lock.Take(s.dir, false))
            return false;
        // Every change bumps the generation, so an identical index text means nothing changed and
        // the folder is not listed again.
        if (s.viewed) {
            IndexImage index;
            ReadIndex(s.dir, index);
            // A damaged index always leads to a full read, even if it matches the previous bytes.
            if (index.damage.empty() && index.bytes == s.indexBytes)
                return true;
        }
        if (!ReadStoreImage(s.dir, image))
            return false;
        // A clean image is applied under the shared lock with nothing to write.
        if (image.damage.empty() && !image.stale) {
            ApplyImage(s, image);
            return true;
        }
    }
    // The repair reads the folder again under the exclusive lock, since another writer may have
    // fixed or changed it after the shared lock was released.
    StoreTransaction repair(s);
    if (repair.Begin()) {
        // Writes only when the re-read still finds the index wrong; the result of the write is not
        // checked.
        if (repair.Stale())
            WriteIndex(s);
        return true;
    }
    // Without the exclusive lock, for example in a folder this user cannot write, the image read
    // under the shared lock is used as it is.
    if (!image.damage.empty())
        LogLayerEventOnce(StoreText(s.dir) + "the index " + image.damage + "; read from its " +
                          std::to_string(image.files) + " certificate files");
    ApplyImage(s, image);
    return true;
}

// Properties first: a certificate file found without its index line (a
// writer that died) is taken back with them.
bool WriteEntry(const Store& s, const Context& c)
{
    // Writing .prop before .cer means a .cer file that exists always has its properties beside it;
    // the && stops before the certificate when the properties fail.
    return WriteFileAtomic(s.dir / (c.thumbHex + ".prop"), SerializeProps(c.props)) &&
           WriteFileAtomic(s.dir / (c.thumbHex + ".cer"), c.encoded);
}

void FreeStore(Store* s)
{
    // Each context loses the store's reference and its store pointer; contexts still held by
    // callers outlive the store.
    for (Context* c : s->certs)
        Detach(c);
    delete s;
}

Context* FindInStore(const Store& s, const std::string& thumb)
{
    for (Context* c : s.certs)
        if (c->thumbHex == thumb)
            return c;
    return nullptr;
}

// --------------------------------------------------------------- Base64 --

int Base64Value(char ch)
{
    // Maps the standard Base64 alphabet to 0 to 63; any other character gives -1.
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
    out.clear();
    std::uint32_t acc = 0;
    int bits = 0;
    int pad = 0;
    for (char ch : text) {
        if (ch == ' ' || ch == '\t' || ch == '\r' || ch == '\n')
            continue;
        // Padding is counted, not decoded; any data character after it makes the text invalid.
        if (ch == '=') {
            ++pad;
            continue;
        }
        const int v = Base64Value(ch);
        if (v < 0 || pad)
            return false;
        // Only the low bits of acc are ever read, so old bits shifted out of the 32-bit value do
        // not matter.
        acc = (acc << 6) | static_cast<std::uint32_t>(v);
        bits += 6;
        // A byte is ready each time 8 bits are pending; for example, "QQ==" collects 12 bits from
        // two characters and emits (1040 >> 4) & 0xFF = 0x41 with 4 bits left over.
        if (bits >= 8) {
            bits -= 8;
            out.push_back(static_cast<BYTE>((acc >> bits) & 0xFF));
        }
    }
    // Leftover bits fewer than 6 are the normal end; 6 leftover bits mean a lone final character,
    // as in five data characters, which fails.
    return pad <= 2 && bits < 6;
}

// DER length octets.
void PutLength(std::vector<BYTE>& out, std::size_t length)
{
    // Short form for lengths below 128; longer lengths give a count byte with the high bit set,
    // followed by big-endian digits, so 300 becomes 82 01 2C.
    if (length < 0x80) {
        out.push_back(static_cast<BYTE>(length));
        return;
    }
    std::vector<BYTE> digits;
    for (; length; length >>= 8)
        digits.insert(digits.begin(), static_cast<BYTE>(length & 0xFF));
    out.push_back(static_cast<BYTE>(0x80 | digits.size()));
    out.insert(out.end(), digits.begin(), digits.end());
}

// SEQUENCE { tbs, sha256WithRSAEncryption, BIT STRING {} }; empty when the
// input is not one DER SEQUENCE.
std::vector<BYTE> WrapToBeSigned(const BYTE* tbs, DWORD size)
{
    const unsigned char* p = tbs;
    long length = 0;
    int tag = 0;
    int cls = 0;
    // The 0x80 bit of the result marks a parse error; the check below also requires the element to
    // cover all of size bytes with nothing after it.
    const int rc = ASN1_get_object(&p, &length, &tag, &cls, static_cast<long>(size));
    if ((rc & 0x80) || tag != V_ASN1_SEQUENCE || static_cast<std::size_t>(p - tbs) + length != size)
        return {};
    static const BYTE kTail[] = {0x30, 0x0D, 0x06, 0x09, 0x2A, 0x86, 0x48, 0x86, 0xF7,
                                 0x0D, 0x01, 0x01, 0x0B, 0x05, 0x00, 0x03, 0x01, 0x00};
    std::vector<BYTE> out{0x30};
    // The outer length covers the to-be-signed element plus the fixed tail appended after it.
    PutLength(out, size + sizeof kTail);
    out.insert(out.end(), tbs, tbs + size);
    out.insert(out.end(), kTail, kTail + sizeof kTail);
    return out;
}

// ----------------------------------------------------------- DER walking --

struct Tlv {
    BYTE tag = 0;
    // start and total cover the whole element, header included; content and length cover only its
    // value.
    const BYTE* start = nullptr;  // the whole element
    std::size_t total = 0;
    const BYTE* content = nullptr;
    std::size_t length = 0;
};

// One element with a one-byte tag and a definite length.
bool ReadTlv(const BYTE*& p, const BYTE* end, Tlv& out)
{
    // Needs at least a tag and a length byte; p moves only when the whole element fits.
    if (end - p < 2)
        return false;
    out.start = p;
    out.tag = p[0];
    std::size_t length = p[1];
    const BYTE* q = p + 2;
    if (length & 0x80) {
        const std::size_t digits = length & 0x7F;
        // Indefinite length (0x80 alone) and length fields of more than 4 bytes are refused.
        if (digits == 0 || digits > 4 || static_cast<std::size_t>(end - q) < digits)
            return false;
        length = 0;
        for (std::size_t i = 0; i < digits; ++i)
            length = (length << 8) | *q++;
    }
    if (static_cast<std::size_t>(end - q) < length)
        return false;
    out.content = q;
    out.length = length;
    // For example, 30 82 01 2C gives length 300, a 4-byte header and a total of 304 bytes.
    out.total = static_cast<std::size_t>(q - p) + length;
    p = q + length;
    return true;
}

// The whole element, header included, as stored in the blobs of Subject or attribute values.
Bytes RawOf(const Tlv& t)
{
    return Bytes(t.start, t.start + t.total);
}

std::string OidOfTlv(const Tlv& t)
{
    const unsigned char* p = t.start;
    // OpenSSL parses the full element, so a bad encoding gives an empty string rather than a
    // partial OID.
    ASN1_OBJECT* obj = d2i_ASN1_OBJECT(nullptr, &p, static_cast<long>(t.total));
    if (!obj) {
        ERR_clear_error();
        return {};
    }
    std::string text = OidText(obj);
    ASN1_OBJECT_free(obj);
    return text;
}

// AlgorithmIdentifier: the OID and the raw parameters that follow it.
bool ReadAlgorithm(const Tlv& seq, std::string& oid, Bytes& params)
{
    // The parameters are whatever raw DER follows the OID inside the SEQUENCE, possibly nothing.
    const BYTE* p = seq.content;
    const BYTE* end = seq.content + seq.length;
    Tlv t;
    if (seq.tag != 0x30 || !ReadTlv(p, end, t) || t.tag != 0x06)
        return false;
    oid = OidOfTlv(t);
    params.assign(p, end);
    // An OID that OpenSSL cannot parse fails the whole algorithm.
    return !oid.empty();
}

bool ReadBits(const Tlv& t, BitString& bits)
{
    // A BIT STRING needs at least its unused-bits octet; the remaining content is the bits
    // themselves.
    if (t.length < 1)
        return false;
    bits.unused = t.content[0];
    bits.bytes.assign(t.content + 1, t.content + t.length);
    return true;
}

// ----------------------------------------------------------- DER writing --

void PutTlv(Bytes& out, BYTE tag, const Bytes& content)
{
    out.push_back(tag);
    PutLength(out, content.size());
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
    // A zero count gives an empty vector without reading pbData, which may then be null.
    return b.cbData ? Bytes(b.pbData, b.pbData + b.cbData) : Bytes();
}

bool OidDer(const char* text, Bytes& out)
{
    // The flag 1 accepts only dotted numeric text, not short or long names; a null text fails.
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
    // The result is the complete OID element, tag and length included.
    out.assign(der, der + n);
    OPENSSL_free(der);
    return true;
}

bool AlgorithmDer(const CRYPT_ALGORITHM_IDENTIFIER& alg, Bytes& out)
{
    Bytes content;
    if (!OidDer(alg.pszObjId, content))
        return false;
    // The parameters are expected to be DER already and are appended unchanged.
    Append(content, Blob(alg.Parameters));
    out = Tagged(0x30, content);
    return true;
}

Bytes BitsDer(BYTE tag, const CRYPT_BIT_BLOB& bits)
{
    // The unused-bits octet comes first, then the bit bytes.
    Bytes content{static_cast<BYTE>(bits.cUnusedBits)};
    if (bits.cbData)
        content.insert(content.end(), bits.pbData, bits.pbData + bits.cbData);
    return Tagged(tag, content);
}

Bytes IntegerDer(DWORD value)
{
    Bytes content;
    // Big-endian minimal bytes, with zero encoded as one 00 byte.
    do {
        content.insert(content.begin(), static_cast<BYTE>(value & 0xFF));
        value >>= 8;
    } while (value);
    // A leading 00 keeps a value with its high bit set positive; for example, 128 becomes 02 02 00
    // 80.
    if (content.front() & 0x80)
        content.insert(content.begin(), 0);
    return Tagged(0x02, content);
}

// UTCTime for 1950-2049, GeneralizedTime otherwise.
bool TimeDer(const FILETIME& ft, Bytes& out)
{
    const std::uint64_t ticks = (static_cast<std::uint64_t>(ft.dwHighDateTime) << 32) | ft.dwLowDateTime;
    // Inverts ToFileTime: ticks to seconds, then back to the Unix epoch; fractions of a second are
    // dropped.
    const time_t unix = static_cast<time_t>(static_cast<std::int64_t>(ticks / 10000000ULL) - 11644473600LL);
    struct tm tm { };
    if (!gmtime_r(&unix, &tm))
        return false;
    char text[32];
    const int year = tm.tm_year + 1900;
    // Years from 1950 to 2049 use two-digit UTCTime with tag 0x17; a year such as 2050 uses four
    // digits with tag 0x18.
    if (year >= 1950 && year < 2050)
        std::snprintf(text, sizeof text, "%02d%02d%02d%02d%02d%02dZ", year % 100, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour,
                      tm.tm_min, tm.tm_sec);
    else
        std::snprintf(text, sizeof text, "%04d%02d%02d%02d%02d%02dZ", year, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour,
                      tm.tm_min, tm.tm_sec);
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
    // Version 1 is encoded by leaving out the explicit [0] version, as DER requires for the
    // default value.
    if (info.dwVersion != 0)
        Append(content, Tagged(0xA0, IntegerDer(info.dwVersion)));
    // SerialNumber is kept little-endian, so it is reversed back to big-endian for the INTEGER.
    Bytes serial = Blob(info.SerialNumber);
    std::reverse(serial.begin(), serial.end());
    if (serial.empty())
        return false;
    Append(content, Tagged(0x02, serial));
    Bytes part;
    if (!AlgorithmDer(info.SignatureAlgorithm, part))
        return false;
    Append(content, part);
    // Issuer and Subject blobs hold complete DER Names and go in unchanged.
    Append(content, Blob(info.Issuer));
    Bytes notBefore, notAfter;
    if (!TimeDer(info.NotBefore, notBefore) || !TimeDer(info.NotAfter, notAfter))
        return false;
    // Both times go into one SEQUENCE, the validity.
    Append(notBefore, notAfter);
    Append(content, Tagged(0x30, notBefore));
    Append(content, Blob(info.Subject));
    if (!SpkiDer(info.SubjectPublicKeyInfo, part))
        return false;
    Append(content, part);
    // Unique IDs use implicit tags [1] and [2] and appear only when they have bytes.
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
            // BOOLEAN TRUE is written only for critical extensions; non-critical ones leave out
            // the default value.
            if (e.fCritical)
                Append(ext, Bytes{0x01, 0x01, 0xFF});
            Append(ext, Tagged(0x04, Blob(e.Value)));
            Append(list, Tagged(0x30, ext));
        }
        // Extensions are a SEQUENCE wrapped in explicit tag [3].
        Append(content, Tagged(0xA3, Tagged(0x30, list)));
    }
    out = Tagged(0x30, content);
    return true;
}

bool EncodeRequestInfo(const CERT_REQUEST_INFO& info, Bytes& out)
{
    // Unlike the certificate version, the request version is always encoded.
    Bytes content = IntegerDer(info.dwVersion);
    Append(content, Blob(info.Subject));
    Bytes part;
    if (!SpkiDer(info.SubjectPublicKeyInfo, part))
        return false;
    Append(content, part);
    Bytes attributes;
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
    // The [0] attribute set is always written, even when there are no attributes.
    Append(content, Tagged(0xA0, attributes));
    out = Tagged(0x30, content);
    return true;
}

bool EncodeSignedContent(const CERT_SIGNED_CONTENT_INFO& info, Bytes& out)
{
    // ToBeSigned must already be one DER element; an empty one fails.
    Bytes content = Blob(info.ToBeSigned);
    Bytes alg;
    if (content.empty() || !AlgorithmDer(info.SignatureAlgorithm, alg))
        return false;
    Append(content, alg);
    CRYPT_BIT_BLOB sig = info.Signature;
    // The signature is kept little-endian in the structure, so a reversed copy is encoded and the
    // caller's bytes stay untouched.
    Bytes reversed = Blob(CRYPT_INTEGER_BLOB{sig.cbData, sig.pbData});
    std::reverse(reversed.begin(), reversed.end());
    sig.pbData = reversed.data();
    Append(content, BitsDer(0x03, sig));
    out = Tagged(0x30, content);
    return true;
}

// ------------------------------------------------- decoded plain structures --

struct SignedModel {
    Bytes toBeSigned;
    std::string algOid;
    Bytes algParams;
    // The signature bytes in the reversed order CERT_SIGNED_CONTENT_INFO uses.
    BitString signature;  // already reversed
};

bool ParseSigned(const BYTE* data, DWORD size, SignedModel& m)
{
    const BYTE* p = data;
    const BYTE* end = data + size;
    Tlv outer, tbs, alg, sig;
    if (!ReadTlv(p, end, outer) || outer.tag != 0x30)
        return false;
    p = outer.content;
    end = outer.content + outer.length;
    // The outer SEQUENCE must hold exactly the to-be-signed SEQUENCE, an algorithm and a BIT
    // STRING, and nothing after them.
    if (!ReadTlv(p, end, tbs) || tbs.tag != 0x30 || !ReadTlv(p, end, alg) || !ReadTlv(p, end, sig) || sig.tag != 0x03 ||
        p != end)
        return false;
    m.toBeSigned = RawOf(tbs);
    if (!ReadAlgorithm(alg, m.algOid, m.algParams) || !ReadBits(sig, m.signature))
        return false;
    // Reversed to match the byte order EncodeSignedContent reverses back.
    std::reverse(m.signature.bytes.begin(), m.signature.bytes.end());
    return true;
}

void PlaceSigned(Layout& l, const SignedModel& m)
{
    // The structure comes first, so the caller's buffer starts with CERT_SIGNED_CONTENT_INFO.
    auto* info = reinterpret_cast<CERT_SIGNED_CONTENT_INFO*>(
        l.Alloc(sizeof(CERT_SIGNED_CONTENT_INFO), alignof(CERT_SIGNED_CONTENT_INFO)));
    if (info)
        std::memset(info, 0, sizeof *info);
    PlaceBlob(l, info ? &info->ToBeSigned : nullptr, m.toBeSigned);
    PlaceAlgorithm(l, info ? &info->SignatureAlgorithm : nullptr, m.algOid, m.algParams);
    PlaceBits(l, info ? &info->Signature : nullptr, m.signature);
}

struct Attribute {
    std::string oid;
    std::vector<Bytes> values;
};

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
    end = outer.content + outer.length;
    // The version must be a 1 to 4 byte INTEGER, so it always fits in a DWORD.
    if (!ReadTlv(p, end, version) || version.tag != 0x02 || version.length < 1 || version.length > 4 ||
        !ReadTlv(p, end, subject) || subject.tag != 0x30 || !ReadTlv(p, end, spki) || spki.tag != 0x30)
        return false;
    // Reads the version big-endian; for example, content 00 gives version 0.
    for (std::size_t i = 0; i < version.length; ++i)
        m.version = (m.version << 8) | version.content[i];
    m.subject = RawOf(subject);
    const BYTE* q = spki.content;
    const BYTE* spkiEnd = spki.content + spki.length;
    Tlv alg, bits;
    if (!ReadTlv(q, spkiEnd, alg) || !ReadAlgorithm(alg, m.keyOid, m.keyParams) || !ReadTlv(q, spkiEnd, bits) ||
        bits.tag != 0x03 || !ReadBits(bits, m.publicKey))
        return false;
    // The attribute set is optional; when present it must be [0] and the last element.
    if (p == end)
        return true;
    if (!ReadTlv(p, end, attrs) || attrs.tag != 0xA0 || p != end)
        return false;
    q = attrs.content;
    const BYTE* attrsEnd = attrs.content + attrs.length;
    // Each attribute is a SEQUENCE of an OID and a SET; each value in the SET is kept as its raw
    // DER element.
    while (q < attrsEnd) {
        Tlv attr, oid, set;
        if (!ReadTlv(q, attrsEnd, attr) || attr.tag != 0x30)
            return false;
        const BYTE* r = attr.content;
        const BYTE* attrEnd = attr.content + attr.length;
        if (!ReadTlv(r, attrEnd, oid) || oid.tag != 0x06 || !ReadTlv(r, attrEnd, set) || set.tag != 0x31)
            return false;
        Attribute a;
        a.oid = OidOfTlv(oid);
        const BYTE* v = set.content;
        const BYTE* setEnd = set.content + set.length;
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

void PlaceRequest(Layout& l, const RequestModel& m)
{
    auto* info = reinterpret_cast<CERT_REQUEST_INFO*>(l.Alloc(sizeof(CERT_REQUEST_INFO), alignof(CERT_REQUEST_INFO)));
    if (info) {
        std::memset(info, 0, sizeof *info);
        info->dwVersion = m.version;
        info->cAttribute = static_cast<DWORD>(m.attributes.size());
    }
    // The attribute array follows the structure; each attribute's OID and value array are placed
    // after it, in attribute order.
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

// ------------------------------------------------------------- OID table --

#define OID_ROW(oid, name, group, algid, cng)                                                                          \
    CRYPT_OID_INFO                                                                                                     \
    {                                                                                                                  \
        sizeof(CRYPT_OID_INFO), oid, name, group, {algid}, {0, nullptr}, cng, nullptr                                  \
    }

// Lookups return the first matching row in this order, so when an OID appears twice the earlier
// row wins; for example, the RSA OID finds the "RSA" row, not "RSA_SIGN".
const CRYPT_OID_INFO kOidTable[] = {
    OID_ROW("1.3.14.3.2.26", L"sha1", CRYPT_HASH_ALG_OID_GROUP_ID, CALG_SHA1, L"SHA1"),
    OID_ROW("1.2.840.113549.2.5", L"md5", CRYPT_HASH_ALG_OID_GROUP_ID, CALG_MD5, L"MD5"),
    OID_ROW("2.16.840.1.101.3.4.2.1", L"sha256", CRYPT_HASH_ALG_OID_GROUP_ID, CALG_SHA_256, L"SHA256"),
    OID_ROW("2.16.840.1.101.3.4.2.2", L"sha384", CRYPT_HASH_ALG_OID_GROUP_ID, CALG_SHA_384, L"SHA384"),
    OID_ROW("2.16.840.1.101.3.4.2.3", L"sha512", CRYPT_HASH_ALG_OID_GROUP_ID, CALG_SHA_512, L"SHA512"),
    OID_ROW("1.2.840.113549.1.1.1", L"RSA", CRYPT_PUBKEY_ALG_OID_GROUP_ID, CALG_RSA_KEYX, L"RSA"),
    // Signature keys name the same OID: a provider's RSA_SIGN algorithm is RSA.
    OID_ROW("1.2.840.113549.1.1.1", L"RSA_SIGN", CRYPT_PUBKEY_ALG_OID_GROUP_ID, CALG_RSA_SIGN, L"RSA"),
    OID_ROW("1.2.840.10045.2.1", L"ECC", CRYPT_PUBKEY_ALG_OID_GROUP_ID, CALG_OID_INFO_PARAMETERS, L"ECC"),
    OID_ROW("1.2.840.10045.3.1.7", L"ECDSA_P256", CRYPT_PUBKEY_ALG_OID_GROUP_ID, CALG_OID_INFO_PARAMETERS,
            L"ECDSA_P256"),
    OID_ROW("1.2.840.10045.3.1.7", L"ECDH_P256", CRYPT_PUBKEY_ALG_OID_GROUP_ID, CALG_OID_INFO_PARAMETERS, L"ECDH_P256"),
    OID_ROW("1.3.132.0.34", L"ECDSA_P384", CRYPT_PUBKEY_ALG_OID_GROUP_ID, CALG_OID_INFO_PARAMETERS, L"ECDSA_P384"),
    OID_ROW("1.3.132.0.34", L"ECDH_P384", CRYPT_PUBKEY_ALG_OID_GROUP_ID, CALG_OID_INFO_PARAMETERS, L"ECDH_P384"),
    OID_ROW("1.3.132.0.35", L"ECDSA_P521", CRYPT_PUBKEY_ALG_OID_GROUP_ID, CALG_OID_INFO_PARAMETERS, L"ECDSA_P521"),
    OID_ROW("1.3.132.0.35", L"ECDH_P521", CRYPT_PUBKEY_ALG_OID_GROUP_ID, CALG_OID_INFO_PARAMETERS, L"ECDH_P521"),
    OID_ROW("1.2.840.113549.1.1.5", L"sha1RSA", CRYPT_SIGN_ALG_OID_GROUP_ID, CALG_SHA1, L"SHA1"),
    OID_ROW("1.2.840.113549.1.1.11", L"sha256RSA", CRYPT_SIGN_ALG_OID_GROUP_ID, CALG_SHA_256, L"SHA256"),
    OID_ROW("1.2.840.113549.1.1.12", L"sha384RSA", CRYPT_SIGN_ALG_OID_GROUP_ID, CALG_SHA_384, L"SHA384"),
    OID_ROW("1.2.840.113549.1.1.13", L"sha512RSA", CRYPT_SIGN_ALG_OID_GROUP_ID, CALG_SHA_512, L"SHA512"),
    OID_ROW("1.2.840.10045.4.1", L"sha1ECDSA", CRYPT_SIGN_ALG_OID_GROUP_ID, CALG_SHA1, L"SHA1"),
    OID_ROW("1.2.840.10045.4.3.2", L"sha256ECDSA", CRYPT_SIGN_ALG_OID_GROUP_ID, CALG_SHA_256, L"SHA256"),
    OID_ROW("1.2.840.10045.4.3.3", L"sha384ECDSA", CRYPT_SIGN_ALG_OID_GROUP_ID, CALG_SHA_384, L"SHA384"),
    OID_ROW("1.2.840.10045.4.3.4", L"sha512ECDSA", CRYPT_SIGN_ALG_OID_GROUP_ID, CALG_SHA_512, L"SHA512"),
};

#undef OID_ROW

}  // namespace

// ================================================================ contexts ==

PCCERT_CONTEXT CertCreateCertificateContext(DWORD, const BYTE* encoded, DWORD size)
{
    // The encoding type argument is not used; NewContext records both X509 and PKCS7 encodings,
    // and the caller owns the single reference.
    Context* c = NewContext(encoded, size);
    return c ? &c->ctx : nullptr;
}

// Returns the same handle with one more reference; each duplicate needs its own
// CertFreeCertificateContext.
PCCERT_CONTEXT CertDuplicateCertificateContext(PCCERT_CONTEXT context)
{
    if (!context)
        return nullptr;
    std::lock_guard<std::mutex> guard(Lock());
    ++AsContext(context)->refs;
    return context;
}

// Null is accepted and TRUE is returned in every case; the context is deleted when its last
// reference goes.
BOOL CertFreeCertificateContext(PCCERT_CONTEXT context)
{
    if (context) {
        std::lock_guard<std::mutex> guard(Lock());
        Release(AsContext(context));
    }
    return TRUE;
}

// ================================================================== stores ==

namespace {

// The folder holding the system stores of a location: the current user's,
// or the machine's (a second set beside it; one user owns both here).
bool SystemStoreFolder(DWORD flags, std::filesystem::path& folder)
{
    // Only the current user and local machine locations have folders; any other location fails,
    // and CertOpenStore reports ERROR_FILE_NOT_FOUND.
    const DWORD location = flags & CERT_SYSTEM_STORE_LOCATION_MASK;
    if (location == CERT_SYSTEM_STORE_CURRENT_USER)
        folder = PlatformRoot() / "certstores";
    else if (location == CERT_SYSTEM_STORE_LOCAL_MACHINE)
        folder = PlatformRoot() / "machine" / "certstores";
    else
        return false;
    return true;
}

// A store folder that is a link, another user's or writable by others is
// refused: its files could be anybody's.
bool CheckStoreFolder(const std::filesystem::path& dir)
{
    // Opens the folder with OpenOwnFolder's checks only to test it; an empty reason means failure
    // without a refusal to log.
    std::string why;
    const int fd = internal::OpenOwnFolder(dir, why);
    if (fd < 0) {
        if (!why.empty())
            LogLayerEventOnce("Certificate store folder '" + dir.string() + "' is refused: " + why);
        return false;
    }
    ::close(fd);
    return true;
}

}  // namespace

// Memory stores ignore every argument but the provider; a system store becomes a folder under the
// location's folder named by the canonical store name.
HCERTSTORE CertOpenStore(LPCSTR provider, DWORD encoding, HCRYPTPROV_LEGACY prov, DWORD flags, const void* para)
{
    if (provider == CERT_STORE_PROV_MEMORY)
        return new Store();
    if (provider == CERT_STORE_PROV_SYSTEM_A) {
        // An ANSI store name is converted with the ANSI code page and opened as its wide form.
        const std::wstring wide = para ? ToWide(static_cast<const char*>(para), CP_ACP) : std::wstring();
        return CertOpenStore(CERT_STORE_PROV_SYSTEM_W, encoding, prov, flags, para ? wide.c_str() : nullptr);
    }
    if (provider != CERT_STORE_PROV_SYSTEM_W) {
        SetLastError(static_cast<DWORD>(E_INVALIDARG));
        return nullptr;
    }
    std::filesystem::path folder;
    if (!SystemStoreFolder(flags, folder)) {
        SetLastError(ERROR_FILE_NOT_FOUND);
        return nullptr;
    }
    const wchar_t* name = SystemStoreName(static_cast<const wchar_t*>(para));
    if (!name) {
        SetLastError(ERROR_FILE_NOT_FOUND);
        return nullptr;
    }
    const std::filesystem::path dir = folder / ToPath(name);
    // The folder of the stores is checked before anything is made in it.
    struct stat st { };
    // The parent is checked only if it exists; a missing one is created by CreateOwnerDirectories
    // below and checked after.
    if (::lstat(folder.c_str(), &st) == 0 && !CheckStoreFolder(folder))
        return nullptr;
    if (::lstat(dir.c_str(), &st) != 0) {
        // A store that does not exist yet is created, unless the caller asked for an existing or
        // read-only store.
        if (flags & (CERT_STORE_OPEN_EXISTING_FLAG | CERT_STORE_READONLY_FLAG)) {
            SetLastError(ERROR_FILE_NOT_FOUND);
            return nullptr;
        }
        if (!EnsurePlatformRoot() || !CreateOwnerDirectories(dir))
            return nullptr;
    }
    // Both folders are checked again after any creation, before any store file is read.
    if (!CheckStoreFolder(folder) || !CheckStoreFolder(dir))
        return nullptr;
    auto* s = new Store();
    s->dir = dir;
    s->readOnly = (flags & CERT_STORE_READONLY_FLAG) != 0;
    s->root = std::wstring(name) == L"Root";
    std::lock_guard<std::mutex> guard(Lock());
    // Fills the new handle's view from the folder; on failure the store is freed and the error
    // from the refresh is kept.
    if (!RefreshView(*s)) {
        LastErrorKeeper keep;
        FreeStore(s);
        return nullptr;
    }
    return s;
}

HCERTSTORE CertDuplicateStore(HCERTSTORE store)
{
    if (!store)
        return nullptr;
    std::lock_guard<std::mutex> guard(Lock());
    // Store references are counted under the same mutex as context references.
    ++AsStore(store)->refs;
    return store;
}

BOOL CertCloseStore(HCERTSTORE store, DWORD)
{
    if (!store)
        return TRUE;
    std::lock_guard<std::mutex> guard(Lock());
    Store* s = AsStore(store);
    // At the last reference the store's contexts are detached; contexts held by callers stay valid
    // without a store.
    if (--s->refs == 0)
        FreeStore(s);
    return TRUE;
}

PCCERT_CONTEXT CertEnumCertificatesInStore(HCERTSTORE store, PCCERT_CONTEXT previous)
{
    std::lock_guard<std::mutex> guard(Lock());
    Store* s = AsStore(store);
    if (!s) {
        SetLastError(static_cast<DWORD>(E_INVALIDARG));
        return nullptr;
    }
    // A new walk sees what other handles and processes changed; a failed
    // refresh keeps the view the handle has.
    if (!previous && !s->dir.empty())
        RefreshView(*s);
    std::size_t next = 0;
    if (previous) {
        const auto it = std::find(s->certs.begin(), s->certs.end(), AsContext(previous));
        // A previous context no longer in the list, for example one removed by a refresh, ends the
        // walk.
        next = it == s->certs.end() ? s->certs.size() : static_cast<std::size_t>(it - s->certs.begin()) + 1;
        // The previous context's reference is consumed, so a caller passing it back must not free
        // it as well.
        Release(AsContext(previous));
    }
    if (next >= s->certs.size()) {
        SetLastError(CRYPT_E_NOT_FOUND);
        return nullptr;
    }
    Context* c = s->certs[next];
    // The returned context carries a reference for the caller, released by the next call or by
    // CertFreeCertificateContext.
    ++c->refs;
    return &c->ctx;
}

namespace {

// The subject as CryptoAPI's simple name string: the values only, in order,
// joined by ", ".
std::wstring SimpleSubjectText(const Context& c)
{
    std::wstring text;
    const X509_NAME* name = c.x509 ? X509_get_subject_name(c.x509) : nullptr;
    // Each name entry's value is added in the certificate's order; an entry that cannot be
    // converted to UTF-8 is skipped.
    for (int i = 0; name && i < X509_NAME_entry_count(name); ++i) {
        const ASN1_STRING* value = X509_NAME_ENTRY_get_data(X509_NAME_get_entry(name, i));
        unsigned char* utf8 = nullptr;
        const int length = ASN1_STRING_to_UTF8(&utf8, value);
        if (length < 0)
            continue;
        if (!text.empty())
            text += L", ";
        text +=
            ToWide(std::string_view(reinterpret_cast<const char*>(utf8), static_cast<std::size_t>(length)), CP_UTF8);
        OPENSSL_free(utf8);
    }
    return text;
}

bool MatchesFind(const Context& c, DWORD findType, const std::wstring& wanted)
{
    if (findType == CERT_FIND_ANY)
        return true;
    // Matches a case-insensitive substring of the simple name; for example, "example" matches a
    // subject "Example CA, Example".
    return ToLower(SimpleSubjectText(c)).find(ToLower(wanted)) != std::wstring::npos;
}

}  // namespace

PCCERT_CONTEXT CertFindCertificateInStore(HCERTSTORE store, DWORD, DWORD, DWORD findType, const void* findPara,
                                          PCCERT_CONTEXT previous)
{
    std::wstring wanted;
    // Only subject string searches and CERT_FIND_ANY are supported; other types release previous
    // and fail with E_INVALIDARG.
    if (findType == CERT_FIND_SUBJECT_STR_W && findPara)
        wanted = static_cast<const wchar_t*>(findPara);
    else if (findType == CERT_FIND_SUBJECT_STR_A && findPara)
        wanted = ToWide(static_cast<const char*>(findPara), CP_ACP);
    else if (findType != CERT_FIND_ANY) {
        CertFreeCertificateContext(previous);
        SetLastError(static_cast<DWORD>(E_INVALIDARG));
        return nullptr;
    }
    PCCERT_CONTEXT c = previous;
    // CertEnumCertificatesInStore takes Lock() itself, refreshes when c is null and releases the
    // previous context, so the loop holds the mutex only for the match check.
    while ((c = CertEnumCertificatesInStore(store, c)) != nullptr) {
        bool match = false;
        {
            std::lock_guard<std::mutex> guard(Lock());
            match = MatchesFind(*AsContext(c), findType, wanted);
        }
        if (match)
            return c;
    }
    SetLastError(CRYPT_E_NOT_FOUND);
    return nullptr;
}

namespace {

// The dispositions that end at an entry already there: TRUE or FALSE, or -1
// to go on with the addition.
int ExistingDisposition(Context* existing, DWORD disposition, PCCERT_CONTEXT* storeContext)
{
    // Returns FALSE, TRUE, or -1 for dispositions that go on to add or replace.
    if (existing && disposition == CERT_STORE_ADD_NEW) {
        SetLastError(CRYPT_E_EXISTS);
        return FALSE;
    }
    if (existing && disposition == CERT_STORE_ADD_USE_EXISTING) {
        if (storeContext) {
            // The existing entry is returned with one more reference for the caller.
            ++existing->refs;
            *storeContext = &existing->ctx;
        }
        return TRUE;
    }
    return -1;
}

// The entry's files, then the index naming it; when the index cannot be
// written a new entry's files go again, so nothing reported failed comes
// back at the next rebuild.
bool PersistEntry(Store& s, const Context& c)
{
    // An entry already named keeps its place in the index; a new one goes at the end.
    const bool named = Names(s.names, c.thumbHex);
    if (!named)
        s.names.push_back(c.thumbHex);
    if (WriteEntry(s, c) && WriteIndex(s))
        return true;
    LastErrorKeeper keep;
    // Only a new entry is rolled back, removing its name and both files so a later rebuild does
    // not bring it back.
    if (!named) {
        s.names.pop_back();
        ::unlink((s.dir / (c.thumbHex + ".cer")).c_str());
        ::unlink((s.dir / (c.thumbHex + ".prop")).c_str());
    }
    return false;
}

// Adds under the store's lock (a system store: re-read first, since another
// writer may have added the certificate since the caller looked). Takes
// `added`.
BOOL PutInStore(Store& s, Context* added, DWORD disposition, PCCERT_CONTEXT* storeContext)
{
    std::optional<StoreTransaction> change;
    if (!s.dir.empty()) {
        change.emplace(s);
        if (!change->Begin()) {
            Release(added);
            return FALSE;
        }
    }
    // Looks again after the transaction's re-read, since another writer may have added the same
    // certificate.
    Context* existing = FindInStore(s, added->thumbHex);
    const int early = ExistingDisposition(existing, disposition, storeContext);
    if (early >= 0) {
        Release(added);
        return early;
    }
    // Inheriting copies only properties the new context lacks, because emplace never overwrites.
    if (existing && disposition == CERT_STORE_ADD_REPLACE_EXISTING_INHERIT_PROPERTIES)
        for (const auto& [id, value] : existing->props)
            added->props.emplace(id, value);
    added->ctx.hCertStore = &s;
    if (!s.dir.empty() && !PersistEntry(s, *added)) {
        Release(added);
        return FALSE;
    }
    if (existing) {
        // The replacement takes the old entry's place in the list; the old context loses its store
        // reference and store pointer.
        std::replace(s.certs.begin(), s.certs.end(), existing, added);
        Detach(existing);
    } else {
        s.certs.push_back(added);
    }
    if (storeContext) {
        // A context returned to the caller gets its own reference beside the store's.
        ++added->refs;
        *storeContext = &added->ctx;
    }
    return TRUE;
}

}  // namespace

BOOL CertAddCertificateContextToStore(HCERTSTORE store, PCCERT_CONTEXT context, DWORD disposition,
                                      PCCERT_CONTEXT* storeContext)
{
    // Cleared first so every failure path leaves the output null.
    if (storeContext)
        *storeContext = nullptr;
    Store* s = AsStore(store);
    // The disposition check relies on the constants forming a contiguous range from ADD_NEW to
    // REPLACE_EXISTING_INHERIT_PROPERTIES.
    if (!s || !context || disposition < CERT_STORE_ADD_NEW ||
        disposition > CERT_STORE_ADD_REPLACE_EXISTING_INHERIT_PROPERTIES) {
        SetLastError(static_cast<DWORD>(E_INVALIDARG));
        return FALSE;
    }
    if (s->readOnly) {
        SetLastError(static_cast<DWORD>(E_ACCESSDENIED));
        return FALSE;
    }
    const Context* source = AsContext(context);
    bool present = false;
    std::map<DWORD, std::vector<BYTE>> sourceProps;
    {
        std::lock_guard<std::mutex> guard(Lock());
        // A quick look under the mutex answers ADD_NEW and ADD_USE_EXISTING early; PutInStore
        // checks again under the store's lock.
        if (!s->dir.empty())
            RefreshView(*s);
        Context* existing = FindInStore(*s, source->thumbHex);
        // The source may belong to another store, so its properties are copied while the mutex is
        // held.
        sourceProps = source->props;
        const int early = ExistingDisposition(existing, disposition, storeContext);
        if (early >= 0)
            return early;
        present = existing != nullptr;
    }
    // A new trust anchor needs the user's consent; asked without the lock,
    // since the answer may take a dialog.
    if (!present && s->root) {
        RootStoreConfirmation confirm;
        {
            std::lock_guard<std::mutex> guard(Lock());
            // A copy of the callback is taken under the mutex and called after it is released.
            confirm = RootConfirm();
        }
        if (!confirm || !confirm(context)) {
            SetLastError(ERROR_CANCELLED);
            return FALSE;
        }
    }
    // The store gets its own context made from the source's bytes, so the source's context and
    // references stay untouched.
    Context* added = NewContext(source->encoded.data(), static_cast<DWORD>(source->encoded.size()));
    if (!added)
        return FALSE;
    added->props = std::move(sourceProps);
    std::lock_guard<std::mutex> guard(Lock());
    // PutInStore consumes added whether it succeeds or fails.
    return PutInStore(*s, added, disposition, storeContext);
}

BOOL CertAddEncodedCertificateToStore(HCERTSTORE store, DWORD encoding, const BYTE* encoded, DWORD size,
                                      DWORD disposition, PCCERT_CONTEXT* storeContext)
{
    // A temporary context is made for the add and freed afterwards; the store keeps its own copy.
    PCCERT_CONTEXT c = CertCreateCertificateContext(encoding, encoded, size);
    if (!c)
        return FALSE;
    const BOOL ok = CertAddCertificateContextToStore(store, c, disposition, storeContext);
    // Saves the add's error so the free cannot change what the caller sees.
    const DWORD error = GetLastError();
    CertFreeCertificateContext(c);
    SetLastError(error);
    return ok;
}

namespace {

// Under the store's lock; a certificate another writer deleted already is
// gone as asked.
bool DeleteFromSystemStore(Store& s, const std::string& thumb)
{
    StoreTransaction change(s);
    if (!change.Begin())
        return false;
    const auto name = std::find(s.names.begin(), s.names.end(), thumb);
    // Another writer already removed it: success, as the caller asked for it gone.
    if (name == s.names.end())
        return true;
    // The certificate file is what makes the entry present: it goes first,
    // so a crash leaves the entry whole or gone.
    if (!RemoveFile(s.dir / (thumb + ".cer")) && GetLastError() != ERROR_FILE_NOT_FOUND)
        return false;
    // A missing or undeletable property file is ignored; without its .cer file the entry is not
    // read back.
    RemoveFile(s.dir / (thumb + ".prop"));
    s.names.erase(name);
    if (Context* held = FindInStore(s, thumb)) {
        s.certs.erase(std::find(s.certs.begin(), s.certs.end(), held));
        Detach(held);
    }
    // An index still naming the entry is read past: its file is gone.
    WriteIndex(s);
    return true;
}

}  // namespace

BOOL CertDeleteCertificateFromStore(PCCERT_CONTEXT context)
{
    if (!context) {
        SetLastError(static_cast<DWORD>(E_INVALIDARG));
        return FALSE;
    }
    std::lock_guard<std::mutex> guard(Lock());
    Context* c = AsContext(context);
    // A detached context has no store, so only the caller's reference is released and TRUE is
    // returned.
    Store* s = AsStore(c->ctx.hCertStore);
    BOOL ok = TRUE;
    // A read-only store refuses the delete, but the caller's reference is still released below.
    if (s && s->readOnly) {
        SetLastError(static_cast<DWORD>(E_ACCESSDENIED));
        ok = FALSE;
    } else if (s && !s->dir.empty()) {
        ok = DeleteFromSystemStore(*s, c->thumbHex) ? TRUE : FALSE;
    } else if (s) {
        const auto it = std::find(s->certs.begin(), s->certs.end(), c);
        if (it != s->certs.end()) {
            s->certs.erase(it);
            // Removing from a memory store drops only the store's reference.
            Detach(c);  // the store's reference
        }
    }
    LastErrorKeeper keep;
    // Released in every case, so the handle must not be used after this call, even when it fails.
    Release(c);  // the caller's reference, freed in every case
    return ok;
}

// ============================================================== properties ==

BOOL CertGetCertificateContextProperty(PCCERT_CONTEXT context, DWORD propId, void* data, DWORD* size)
{
    if (!context || !size) {
        SetLastError(static_cast<DWORD>(E_INVALIDARG));
        return FALSE;
    }
    std::vector<BYTE> value;
    {
        std::lock_guard<std::mutex> guard(Lock());
        const Context* c = AsContext(context);
        // The SHA-1 hash is computed from the encoded bytes on every call rather than stored as a
        // property.
        if (propId == CERT_SHA1_HASH_PROP_ID) {
            unsigned int length = 0;
            value.resize(EVP_MAX_MD_SIZE);
            EVP_Digest(c->encoded.data(), c->encoded.size(), value.data(), &length, EVP_sha1(), nullptr);
            value.resize(length);
        } else {
            const auto it = c->props.find(propId);
            if (it == c->props.end()) {
                SetLastError(CRYPT_E_NOT_FOUND);
                return FALSE;
            }
            value = it->second;
        }
    }
    if (propId != CERT_KEY_PROV_INFO_PROP_ID)
        return FillOut([&](Layout& l) { l.Copy(value); }, data, size);
    KeyProvModel m;
    // Stored key provider bytes that do not parse are reported as a missing property.
    if (!ParseKeyProvInfo(value, m)) {
        SetLastError(CRYPT_E_NOT_FOUND);
        return FALSE;
    }
    // The structure first, its texts after it in the same buffer.
    return FillOut(
        [&](Layout& l) {
            // The structure is placed first, then the container and provider names, so both passes
            // lay them out identically.
            auto* info = reinterpret_cast<CRYPT_KEY_PROV_INFO*>(
                l.Alloc(sizeof(CRYPT_KEY_PROV_INFO), alignof(CRYPT_KEY_PROV_INFO)));
            wchar_t* container = l.CopyWide(m.container);
            wchar_t* provider = l.CopyWide(m.provider);
            if (info) {
                std::memset(info, 0, sizeof *info);
                info->pwszContainerName = container;
                info->pwszProvName = provider;
                info->dwProvType = m.type;
                info->dwFlags = m.flags;
                info->dwKeySpec = m.keySpec;
            }
        },
        data, size);
}

namespace {

void ChangeProp(std::map<DWORD, std::vector<BYTE>>& props, DWORD propId, const void* data)
{
    // Null data deletes the property.
    if (!data) {
        props.erase(propId);
    } else if (propId == CERT_KEY_PROV_INFO_PROP_ID) {
        // Key provider info is stored in this layer's own serialized form, which
        // CertGetCertificateContextProperty parses back.
        props[propId] = SerializeKeyProvInfo(*static_cast<const CRYPT_KEY_PROV_INFO*>(data));
    } else {
        const auto* blob = static_cast<const CRYPT_DATA_BLOB*>(data);
        // Any other property is read as a CRYPT_DATA_BLOB and its bytes copied.
        props[propId].assign(blob->pbData, blob->pbData + blob->cbData);
    }
}

}  // namespace

BOOL CertSetCertificateContextProperty(PCCERT_CONTEXT context, DWORD propId, DWORD, const void* data)
{
    // The SHA-1 hash is computed and cannot be set.
    if (!context || propId == CERT_SHA1_HASH_PROP_ID) {
        SetLastError(static_cast<DWORD>(E_INVALIDARG));
        return FALSE;
    }
    std::lock_guard<std::mutex> guard(Lock());
    Context* c = AsContext(context);
    Store* s = AsStore(c->ctx.hCertStore);
    if (s && s->readOnly) {
        SetLastError(static_cast<DWORD>(E_ACCESSDENIED));
        return FALSE;
    }
    // Contexts in memory stores or without a store change only in memory.
    if (!s || s->dir.empty()) {
        ChangeProp(c->props, propId, data);
        return TRUE;
    }
    // Re-read under the lock: the properties another handle set stay.
    StoreTransaction change(*s);
    // Begin reloads this context's properties from its file if the context is still in the store,
    // so the change applies on top of other handles' changes.
    if (!change.Begin())
        return FALSE;
    const std::map<DWORD, std::vector<BYTE>> before = c->props;
    // Changed before the store check, so a context that left the store keeps the change in memory.
    ChangeProp(c->props, propId, data);
    // Left the store in the re-read: another writer deleted it meanwhile.
    if (c->ctx.hCertStore != s)
        return TRUE;
    // On a failed write the in-memory properties go back to what the file holds, with the write's
    // error kept.
    if (!WriteFileAtomic(s->dir / (c->thumbHex + ".prop"), SerializeProps(c->props))) {
        LastErrorKeeper keep;
        c->props = before;
        return FALSE;
    }
    // The new generation tells other handles to read the properties again.
    WriteIndex(*s);
    return TRUE;
}

// ================================================================ messages ==

HCERTSTORE CryptGetMessageCertificates(DWORD, HCRYPTPROV_LEGACY, DWORD, const BYTE* message, DWORD size)
{
    if (!message || size == 0) {
        SetLastError(static_cast<DWORD>(E_INVALIDARG));
        return nullptr;
    }
    const unsigned char* p = message;
    // Parses the whole message as CMS; unparsable input fails with CRYPT_E_ASN1_BADTAG.
    CMS_ContentInfo* cms = d2i_CMS_ContentInfo(nullptr, &p, static_cast<long>(size));
    if (!cms) {
        ERR_clear_error();
        SetLastError(CRYPT_E_ASN1_BADTAG);
        return nullptr;
    }
    // CMS_get1_certs gives a null stack when the message has no certificates; sk_X509_num then
    // returns -1, so the result is an empty store.
    STACK_OF(X509)* certs = CMS_get1_certs(cms);
    CMS_ContentInfo_free(cms);
    ERR_clear_error();
    auto* s = new Store();
    for (int i = 0; i < sk_X509_num(certs); ++i) {
        unsigned char* der = nullptr;
        const int n = i2d_X509(sk_X509_value(certs, i), &der);
        // Certificates that cannot be encoded or parsed again are skipped; the rest join a memory
        // store with the store's reference as their initial one.
        if (n > 0)
            if (Context* c = NewContext(der, static_cast<DWORD>(n))) {
                c->ctx.hCertStore = s;
                s->certs.push_back(c);
            }
        OPENSSL_free(der);
    }
    sk_X509_pop_free(certs, X509_free);
    return s;
}

BOOL CryptStringToBinaryA(LPCSTR text, DWORD length, DWORD flags, BYTE* out, DWORD* size, DWORD* skip, DWORD* usedFlags)
{
    if (!text || !size || (flags != CRYPT_STRING_BASE64HEADER && flags != CRYPT_STRING_BASE64)) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    // A length of 0 means the text is NUL-terminated.
    std::string body(text, length ? length : std::strlen(text));
    DWORD skipped = 0;
    if (flags == CRYPT_STRING_BASE64HEADER) {
        // Finds the BEGIN line, the dashes ending its label, the end of that line, then the END
        // marker; for example, "junk\n-----BEGIN X-----\nQQ==\n-----END X-----" gives skip 5 and
        // body "QQ==\n".
        const std::size_t begin = body.find("-----BEGIN ");
        const std::size_t headerEnd = begin == std::string::npos ? begin : body.find("-----", begin + 11);
        const std::size_t lineEnd = headerEnd == std::string::npos ? headerEnd : body.find('\n', headerEnd);
        const std::size_t end = lineEnd == std::string::npos ? lineEnd : body.find("-----END ", lineEnd);
        if (end == std::string::npos) {
            SetLastError(static_cast<DWORD>(ERROR_INVALID_DATA));
            return FALSE;
        }
        // The skip count is the offset of the BEGIN marker in the text.
        skipped = static_cast<DWORD>(begin);
        body = body.substr(lineEnd + 1, end - lineEnd - 1);
    }
    std::vector<BYTE> bytes;
    // Text that decodes to no bytes fails like invalid text.
    if (!DecodeBase64(body, bytes) || bytes.empty()) {
        SetLastError(static_cast<DWORD>(ERROR_INVALID_DATA));
        return FALSE;
    }
    // skip and usedFlags are written before the size check, so they are set even when the buffer
    // is short.
    if (skip)
        *skip = skipped;
    if (usedFlags)
        *usedFlags = flags;
    return FillOut([&](Layout& l) { l.Copy(bytes); }, out, size);
}

BOOL CryptDecodeObject(DWORD, LPCSTR structType, const BYTE* encoded, DWORD size, DWORD, void* out, DWORD* outSize)
{
    // The struct type is compared by pointer value, as these crypt32 constants are small integers
    // cast to LPCSTR.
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
        if (!ParseSigned(encoded, size, model)) {
            SetLastError(CRYPT_E_ASN1_BADTAG);
            return FALSE;
        }
        // The model is parsed once; FillOut runs PlaceSigned twice, to measure and to fill.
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
    // A whole certificate is parsed as it stands; only when that fails is the input wrapped as a
    // to-be-signed part.
    X509* x509 = d2i_X509(nullptr, &p, static_cast<long>(size));
    if (!x509) {
        ERR_clear_error();
        std::vector<BYTE> wrapped = WrapToBeSigned(encoded, size);
        p = wrapped.data();
        // wrapped is still alive here, and the X509 holds its own parsed data once d2i_X509
        // returns.
        x509 = wrapped.empty() ? nullptr : d2i_X509(nullptr, &p, static_cast<long>(wrapped.size()));
    }
    CertInfoModel model;
    const bool ok = x509 && ModelOf(x509, model);
    X509_free(x509);
    if (!ok) {
        ERR_clear_error();
        SetLastError(CRYPT_E_ASN1_BADTAG);
        return FALSE;
    }
    // The result buffer starts with CERT_INFO, followed by everything it points to.
    return FillOut([&](Layout& l) { PlaceCertInfo(l, model); }, out, outSize);
}

BOOL CryptEncodeObject(DWORD, LPCSTR structType, const void* structInfo, BYTE* out, DWORD* outSize)
{
    if (!structInfo || !outSize) {
        SetLastError(static_cast<DWORD>(E_INVALIDARG));
        return FALSE;
    }
    Bytes der;
    bool ok = false;
    // Each encoder builds the complete DER once; FillOut then only copies it, first measuring and
    // then into the caller's buffer.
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
    return FillOut([&](Layout& l) { l.Copy(der); }, out, outSize);
}

// ================================================================== checks ==

BOOL CertVerifySubjectCertificateContext(PCCERT_CONTEXT subject, PCCERT_CONTEXT issuer, DWORD* flags)
{
    if (!subject || !flags) {
        SetLastError(static_cast<DWORD>(E_INVALIDARG));
        return FALSE;
    }
    // Without an issuer the signature flag stays set, as does a failed verification.
    if ((*flags & CERT_STORE_SIGNATURE_FLAG) && issuer) {
        EVP_PKEY* key = X509_get0_pubkey(AsContext(issuer)->x509);
        if (key && X509_verify(AsContext(subject)->x509, key) == 1)
            *flags &= ~CERT_STORE_SIGNATURE_FLAG;
        // Clears errors a failed verification leaves in OpenSSL's queue.
        ERR_clear_error();
    }
    if (*flags & CERT_STORE_TIME_VALIDITY_FLAG) {
        X509* x = AsContext(subject)->x509;
        // X509_cmp_current_time is negative for a time before now and positive for one after, so
        // both must hold for the certificate to be valid now.
        if (X509_cmp_current_time(X509_get0_notBefore(x)) < 0 && X509_cmp_current_time(X509_get0_notAfter(x)) > 0)
            *flags &= ~CERT_STORE_TIME_VALIDITY_FLAG;
    }
    return TRUE;
}

BOOL CertCompareCertificateName(DWORD, const CERT_NAME_BLOB* a, const CERT_NAME_BLOB* b)
{
    if (!a || !b)
        return FALSE;
    // Byte-exact comparison of the encoded names; two empty names are equal.
    return a->cbData == b->cbData && (a->cbData == 0 || std::memcmp(a->pbData, b->pbData, a->cbData) == 0) ? TRUE
                                                                                                           : FALSE;
}

// ========================================================= OID information ==

PCCRYPT_OID_INFO CryptFindOIDInfo(DWORD keyType, const void* key, DWORD groupId)
{
    if (!key)
        return nullptr;
    for (const CRYPT_OID_INFO& row : kOidTable) {
        // A group of 0 searches every group.
        if (groupId != 0 && row.dwGroupId != groupId)
            continue;
        switch (keyType) {
        case CRYPT_OID_INFO_OID_KEY:
            if (std::strcmp(row.pszOID, static_cast<const char*>(key)) == 0)
                return &row;
            break;
        case CRYPT_OID_INFO_NAME_KEY:
            if (EqualsNoCase(row.pwszName, static_cast<const wchar_t*>(key)))
                return &row;
            break;
        case CRYPT_OID_INFO_ALGID_KEY:
            // Rows whose Algid only says that parameters select the curve never match an ALG_ID
            // search.
            if (row.Algid == *static_cast<const ALG_ID*>(key) && row.Algid != CALG_OID_INFO_PARAMETERS)
                return &row;
            break;
        case CRYPT_OID_INFO_CNG_ALGID_KEY:
            if (row.pwszCNGAlgid && EqualsNoCase(row.pwszCNGAlgid, static_cast<const wchar_t*>(key)))
                return &row;
            break;
        default:
            // An unsupported key type returns null at the first row that passes the group filter.
            return nullptr;
        }
    }
    return nullptr;
}

LPCSTR CertAlgIdToOID(DWORD algId)
{
    const ALG_ID id = algId;
    // Searches all groups, so the first row with the id wins; for example, CALG_SHA1 gives the
    // hash OID because the hash row comes before sha1RSA.
    PCCRYPT_OID_INFO info = CryptFindOIDInfo(CRYPT_OID_INFO_ALGID_KEY, &id, 0);
    return info ? info->pszOID : nullptr;
}

DWORD CertOIDToAlgId(LPCSTR oid)
{
    PCCRYPT_OID_INFO info = oid ? CryptFindOIDInfo(CRYPT_OID_INFO_OID_KEY, oid, 0) : nullptr;
    // Unknown OIDs give 0; an elliptic curve OID gives CALG_OID_INFO_PARAMETERS, since OID
    // searches do not skip those rows.
    return info ? info->Algid : 0;
}

void SetRootStoreConfirmation(RootStoreConfirmation confirm)
{
    // An empty callback makes every new Root addition fail with ERROR_CANCELLED.
    std::lock_guard<std::mutex> guard(Lock());
    RootConfirm() = std::move(confirm);
}

}  // namespace win
