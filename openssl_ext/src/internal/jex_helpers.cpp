// Process-wide switches, BIO reading, copy helpers, digests by NID and the
// regular-expression hook.
#include <cstdio>
#include <cstring>

#include <openssl/evp.h>
#include <openssl/objects.h>

#include "openssl_ext/src/internal/jex_internal.h"
#include "openssl_ext/src/internal/jex_ossl_ptr.h"
#include "openssl_ext/src/jex_errentry.h"

namespace {

// Plain globals without a lock: set on the start-up thread before use.
int g_paramTrace = 0;
// Default mask; JEXint_SubjectMaskMode reads it together with the trace switch.
const char* g_subjectMask = "Jex";

// Size of each BIO_read and of the room one more read must find in the output buffer.
constexpr int kReadChunk = 4096;

}  // namespace

extern "C" {

// Returns the old value so a caller can put it back afterwards.
int JEX_Param_SetTrace(int value)
{
    int previous = g_paramTrace;
    g_paramTrace = value;
    return previous;
}

int JEXint_ParamTrace(void)
{
    return g_paramTrace;
}

// Only the pointer is stored, so the caller's string must stay alive while masks are checked.
void JEX_SetSubjectMask(const char* mask)
{
    g_subjectMask = mask;
}

// Gives 2 when tracing is 1 or the mask is "*", 0 when no mask is set, and 1 otherwise; only mode
// 1 makes JEXint_SubjectMaskMatch compare text.
int JEXint_SubjectMaskMode(void)
{
    if (g_paramTrace == 1)
        return 2;
    if (!g_subjectMask)
        return 0;
    if (std::strcmp(g_subjectMask, "*") == 0)
        return 2;
    return 1;
}

const char* JEXint_SubjectMask(void)
{
    return g_subjectMask;
}

int JEXint_SubjectMaskMatch(const char* subject)
{
    int mode = JEXint_SubjectMaskMode();
    if (mode != 1)
        return mode;
    // Substring test: mask "Jex" gives 1 for "CN=Jex Test RSA" and 0 for "CN=Other".
    return (subject && std::strstr(subject, g_subjectMask)) ? 1 : 0;
}

// Reads until a read returns less than a chunk and returns the byte count, or -1 for a null BIO or
// failed read. With out null it only counts, using the stack scratch. Otherwise room doubles until
// one more chunk fits: for 10000 bytes room goes 4096, 8192, 16384 while reads return 4096, 4096,
// 1808. The caller frees *out with free(); no data gives NULL.
long JEXint_BioReadAll(BIO* bio, unsigned char** out)
{
    if (!bio)
        return -1;
    size_t room = kReadChunk;
    unsigned char* buf = out ? static_cast<unsigned char*>(jexossl::XMalloc(room)) : nullptr;
    unsigned char scratch[kReadChunk];
    size_t total = 0;
    for (;;) {
        if (buf && total + kReadChunk > room) {
            while (total + kReadChunk > room)
                room *= 2;
            buf = static_cast<unsigned char*>(jexossl::XRealloc(buf, room));
        }
        unsigned char* dest = buf ? buf + total : scratch;
        int n = BIO_read(bio, dest, kReadChunk);
        if (n < 0) {
            // A memory BIO at its end answers -1 without an error: that is
            // the end of the data, not a failed read.
            if (BIO_method_type(bio) == BIO_TYPE_MEM && BIO_eof(bio))
                break;
            // On a failed read the partial buffer is freed and *out is left as it was.
            std::free(buf);
            return -1;
        }
        total += static_cast<size_t>(n);
        if (n < kReadChunk)
            break;
    }
    if (out) {
        if (total == 0) {
            std::free(buf);
            buf = nullptr;
        }
        *out = buf;
    }
    return static_cast<long>(total);
}

int JEXint_Asn1StringData(const ASN1_STRING* str, unsigned char** out)
{
    // Copies only when there are bytes: for an empty or missing string, *out is untouched and 0 is
    // returned.
    int len = str ? ASN1_STRING_length(str) : 0;
    if (len < 0)
        len = 0;
    if (out && len > 0) {
        unsigned char* copy = static_cast<unsigned char*>(jexossl::XMalloc(static_cast<size_t>(len)));
        std::memcpy(copy, ASN1_STRING_get0_data(str), static_cast<size_t>(len));
        *out = copy;
    }
    return len;
}

int JEXint_Asn1StringText(const ASN1_STRING* str, char** out)
{
    int len = str ? ASN1_STRING_length(str) : 0;
    if (len < 0)
        len = 0;
    // Unlike JEXint_Asn1StringData, any non-null string gets a zero-terminated copy, "" when it is
    // empty.
    if (out && str) {
        char* copy = static_cast<char*>(jexossl::XCalloc(static_cast<size_t>(len) + 1, 1));
        if (len > 0)
            std::memcpy(copy, ASN1_STRING_get0_data(str), static_cast<size_t>(len));
        *out = copy;
    }
    return len;
}

int JEXint_Obj2Text(const ASN1_OBJECT* obj, char** out)
{
    char buf[256] = {0};
    // The 1 asks for the dotted numeric form; a result that would not fit the 256-byte buffer
    // counts as 0 and nothing is copied.
    int len = obj ? OBJ_obj2txt(buf, sizeof(buf), obj, 1) : 0;
    if (len < 0 || len > 255)
        len = 0;
    if (out && len > 0) {
        char* copy = static_cast<char*>(jexossl::XCalloc(static_cast<size_t>(len) + 1, 1));
        std::memcpy(copy, buf, static_cast<size_t>(len));
        *out = copy;
    }
    return len;
}

// Only SHA-1, SHA-256, SHA-384 and SHA-512 are accepted. The digest goes into a malloc'd block the
// caller frees, and its length is returned, e.g. 32 for SHA-256.
int JEXint_Hash(const unsigned char* data, size_t len, int mdNid, unsigned char** out)
{
    JEX_TRACE_FRAME();
    if (!data || len == 0 || !out) {
        JEX_ERROR("parametry funkce");
        return -1;
    }
    const EVP_MD* md = nullptr;
    switch (mdNid) {
    case NID_sha1:
        md = EVP_sha1();
        break;
    case NID_sha256:
        md = EVP_sha256();
        break;
    case NID_sha384:
        md = EVP_sha384();
        break;
    case NID_sha512:
        md = EVP_sha512();
        break;
    default: {
        const char* sn = OBJ_nid2sn(mdNid);
        JEX_ERROR("nepodporovany hash algoritmus '%s'", sn ? sn : "UNDEF");
        return -1;
    }
    }
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int dlen = 0;
    if (!EVP_Digest(data, len, digest, &dlen, md, nullptr)) {
        JEX_OSSL_ERROR();
        return -1;
    }
    unsigned char* copy = static_cast<unsigned char*>(jexossl::XMalloc(dlen));
    std::memcpy(copy, digest, dlen);
    *out = copy;
    return static_cast<int>(dlen);
}

// Every call logs an error and returns -1, whatever the arguments.
int JEXint_ReqExMatch(const char* /*text*/, const char* /*pattern*/)
{
    JEX_TRACE_FRAME();
    // Kept from the Windows build, which has no regular-expression matching.
    JEX_ERROR("WIN32 neni podporovan");
    JEX_INFO("rc=%i", -1);
    return -1;
}

}  // extern "C"

// Measures the encoding first, then writes into a zeroed block one byte longer, so the result is
// zero-terminated. If the second pass returns another length, the block is freed and NULL
// returned. *outLen is set only on success.
unsigned char* JEXint_EncodeItemToBuffer(const void* value, const ASN1_ITEM* it, int* outLen)
{
    if (!value || !it)
        return nullptr;
    const ASN1_VALUE* v = static_cast<const ASN1_VALUE*>(value);
    int len = ASN1_item_i2d(v, nullptr, it);
    if (len <= 0)
        return nullptr;
    unsigned char* buf = static_cast<unsigned char*>(jexossl::XCalloc(static_cast<size_t>(len) + 1, 1));
    unsigned char* p = buf;
    if (ASN1_item_i2d(v, &p, it) != len) {
        std::free(buf);
        return nullptr;
    }
    if (outLen)
        *outLen = len;
    return buf;
}
