// Helpers shared inside jex_openssl: allocation, switches, conversions,
// copies and digests. Names beginning with JEXint_ are not part of the
// library's interface.
#pragma once

#include <cstddef>
#include <cstdlib>
#include <cstring>

#include <openssl/asn1.h>
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/pem.h>

#include "openssl_ext/src/internal/jex_ossl_ptr.h"
#include "openssl_ext/src/internal/jex_trace.h"

namespace jexossl {

// Allocation failure ends the process throughout the library.
inline void* XMalloc(size_t n)
{
    void* p = std::malloc(n ? n : 1);
    if (!p)
        std::abort();
    return p;
}
inline void* XCalloc(size_t count, size_t size)
{
    void* p = std::calloc(count ? count : 1, size ? size : 1);
    if (!p)
        std::abort();
    return p;
}
inline void* XRealloc(void* old, size_t n)
{
    void* p = std::realloc(old, n ? n : 1);
    if (!p)
        std::abort();
    return p;
}
inline char* XStrdup(const char* s)
{
    size_t n = std::strlen(s) + 1;
    char* p = static_cast<char*>(XMalloc(n));
    std::memcpy(p, s, n);
    return p;
}
// Zero-terminated heap copy of a string's bytes; "" for no string.
inline char* CopyAsn1Text(const ASN1_STRING* str)
{
    int n = str ? ASN1_STRING_length(str) : 0;
    if (n < 0)
        n = 0;
    auto* out = static_cast<char*>(XCalloc(static_cast<size_t>(n) + 1, 1));
    if (n)
        std::memcpy(out, ASN1_STRING_get0_data(str), static_cast<size_t>(n));
    return out;
}

}  // namespace jexossl

extern "C" {

// Trace switch (see JEX_Param_SetTrace); read by the parameter and name-item
// functions.
int JEXint_ParamTrace(void);

int JEXint_SubjectMaskMode(void);
// The mask text set by JEX_SetSubjectMask (NULL when none), for traces.
const char* JEXint_SubjectMask(void);
int JEXint_SubjectMaskMatch(const char* subject);

long JEXint_BioReadAll(BIO* bio, unsigned char** out);
// Drops what the typed parameters kept of the last PKCS#12 parse.
void JEXint_ClearPkcs12Cache(void);
int JEXint_Asn1StringData(const ASN1_STRING* str, unsigned char** out);
int JEXint_Obj2Text(const ASN1_OBJECT* obj, char** out);
int JEXint_Asn1StringText(const ASN1_STRING* str, char** out);
int JEXint_Hash(const unsigned char* data, size_t len, int mdNid, unsigned char** out);
int JEXint_ReqExMatch(const char* text, const char* pattern);

}  // extern "C"

// Generic conversions between an OpenSSL object, PEM text and DER bytes. The
// certificate, request, PKCS#7 and CMS functions instantiate them with their
// own PEM, d2i and i2d functions.

template <class T>
int JEXint_Int2Pem(int (*pemWrite)(BIO*, const T*), const T* obj, char** out)
{
    JEX_TRACE_FRAME();
    if (!pemWrite || !obj || !out) {
        JEX_ERROR("parametry funkce");
        return -1;
    }
    jexossl::BioPtr mem(BIO_new(BIO_s_mem()));
    if (!mem) {
        JEX_OSSL_ERROR();
        return -1;
    }
    if (pemWrite(mem.get(), obj) <= 0) {
        JEX_OSSL_ERROR();
        return -1;
    }
    char* data = nullptr;
    long len = BIO_get_mem_data(mem.get(), &data);
    if (len <= 0 || !data) {
        JEX_OSSL_ERROR();
        return -1;
    }
    char* text = static_cast<char*>(jexossl::XMalloc(static_cast<size_t>(len) + 1));
    std::memcpy(text, data, static_cast<size_t>(len));
    text[len] = '\0';
    JEX_INFO("delka PEM: %u", static_cast<unsigned>(len));
    *out = text;
    return 0;
}

template <class T>
int JEXint_Der2Pem(int (*pemWrite)(BIO*, const T*), void (*freeFn)(T*), T* (*d2iFn)(T**, const unsigned char**, long),
                   const unsigned char* der, long derLen, char** outPem, T** outObj)
{
    JEX_TRACE_FRAME();
    if (!der || derLen <= 0 || !freeFn || !d2iFn) {
        JEX_ERROR("parametry funkce");
        return -1;
    }
    JEX_INFO("delka DER: %li", derLen);
    const unsigned char* p = der;
    // The free function comes with the call, so the owner carries it.
    std::unique_ptr<T, void (*)(T*)> obj(d2iFn(nullptr, &p, derLen), freeFn);
    if (!obj) {
        JEX_OSSL_ERROR();
        return -1;
    }
    if (outPem && JEXint_Int2Pem<T>(pemWrite, obj.get(), outPem) != 0) {
        JEX_OSSL_ERROR();
        return -1;
    }
    if (outObj)
        *outObj = obj.release();
    return 0;
}

template <class T>
int JEXint_Pem2Der(T* (*pemRead)(BIO*, T**, pem_password_cb*, void*), void (*freeFn)(T*),
                   int (*i2dFn)(const T*, unsigned char**), const char* pem, unsigned char** outDer, long* outLen,
                   T** outObj)
{
    JEX_TRACE_FRAME();
    if (!pemRead || !freeFn || !pem || (outDer && (!outLen || !i2dFn))) {
        JEX_ERROR("parametry funkce");
        return -1;
    }
    JEX_INFO("delka PEM: %u", static_cast<unsigned>(std::strlen(pem)));
    jexossl::BioPtr mem(BIO_new_mem_buf(pem, -1));
    if (!mem) {
        JEX_OSSL_ERROR();
        return -1;
    }
    // The free function comes with the call, so the owner carries it.
    std::unique_ptr<T, void (*)(T*)> obj(pemRead(mem.get(), nullptr, nullptr, nullptr), freeFn);
    mem.reset();
    if (!obj) {
        JEX_OSSL_ERROR();
        return -1;
    }
    if (outDer) {
        unsigned char* raw = nullptr;
        int len = i2dFn(obj.get(), &raw);
        jexossl::OpensslBytesPtr<> der(raw);
        if (len <= 0 || !der) {
            JEX_OSSL_ERROR();
            return -1;
        }
        // Results of the library are freed with free(), not OPENSSL_free().
        unsigned char* copy = static_cast<unsigned char*>(jexossl::XMalloc(static_cast<size_t>(len)));
        std::memcpy(copy, der.get(), static_cast<size_t>(len));
        *outDer = copy;
        *outLen = len;
        JEX_INFO("delka DER: %li", static_cast<long>(len));
    }
    if (outObj)
        *outObj = obj.release();
    return 0;
}

// Encodes one value into a new zero-terminated heap block of the exact DER
// length plus one byte; NULL when the value does not encode.
template <class T>
unsigned char* JEXint_EncodeToBuffer(int (*i2dFn)(const T*, unsigned char**), const T* value, int* outLen)
{
    if (!value)
        return nullptr;
    int len = i2dFn(value, nullptr);
    if (len <= 0)
        return nullptr;
    jexossl::MallocPtr<unsigned char> buf(
        static_cast<unsigned char*>(jexossl::XCalloc(static_cast<size_t>(len) + 1, 1)));
    unsigned char* p = buf.get();
    if (i2dFn(value, &p) != len)
        return nullptr;
    if (outLen)
        *outLen = len;
    return buf.release();
}

// The same for a value of an ASN.1 item.
unsigned char* JEXint_EncodeItemToBuffer(const void* value, const ASN1_ITEM* it, int* outLen);
