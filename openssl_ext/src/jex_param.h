// Typed parameters: where a key, certificate, certificate list or PKCS#7
// structure comes from or goes to (file, stream, memory, BIO or the object
// itself) and in which format (PEM, DER, PKCS#12).
#pragma once

#include <stdint.h>

#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/pkcs7.h>
#include <openssl/x509.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct JEX_PARAM_st {
    void* data;     // file name, FILE*, buffer, BIO* or the object
    int32_t size;   // buffer length (memory input: negative = up to the zero byte);
                    // 4 once an output object is handed over in data
    uint32_t type;  // bits 0-3 medium, bits 4-7 format, bit 8 key-write option
} JEX_PARAM;

// Bits of type, in one enumeration so that they combine freely:
// medium codes (bits 0-3), format codes (bits 4-7) and the key-write option.
enum {
    JEX_PARAM_FILE = 0x01,
    JEX_PARAM_STREAM = 0x02,
    JEX_PARAM_MEMORY = 0x03,
    JEX_PARAM_BIO = 0x04,
    JEX_PARAM_EVP = 0x05,
    JEX_PARAM_X509 = 0x06,
    JEX_PARAM_X509STACK = 0x07,
    JEX_PARAM_PKCS7 = 0x08,

    JEX_PARAM_PEM = 0x10,
    JEX_PARAM_DER = 0x20,
    JEX_PARAM_PKCS12 = 0x30,

    // A private key goes to a file or stream only encrypted (a password
    // callback or user data given) or with this bit set: written in the clear.
    JEX_PARAM_KEY_UNENCRYPTED = 0x100
};

// Direction flags of every open and close.
enum { JEX_PARAM_IN = 1, JEX_PARAM_OUT = 2, JEX_PARAM_NONE = 3 };

BIO* JEX_Param_BioOpen(JEX_PARAM* param, int flag);
// Memory output: data receives a new buffer (OPENSSL_malloc, free it with
// JEX_Param_MemFree) with size bytes, no terminator; what data held before is
// not freed. File output is written under a temporary name and renamed into
// place when the BIO is closed.
int JEX_Param_BioClose(JEX_PARAM* param, int flag, BIO* bio);
int JEX_Param_MemFree(JEX_PARAM* param);
int JEX_Param_MemAddData(JEX_PARAM* param, const unsigned char* bytes, int length);

// Keys: PEM (encrypted PKCS#8 with AES-256-CBC when cb or u is given), DER,
// PKCS#12 (read only; password from cb, else u as text, else none).
EVP_PKEY* JEX_Param_EvpOpen(JEX_PARAM* param, int flag, pem_password_cb* cb, void* u);
int JEX_Param_EvpClose(JEX_PARAM* param, int flag, pem_password_cb* cb, void* u, EVP_PKEY* key);

X509* JEX_Param_X509Open(JEX_PARAM* param, int flag);
// The same with a password source for PKCS#12 input.
X509* JEX_Param_X509OpenEx(JEX_PARAM* param, int flag, pem_password_cb* cb, void* u);
int JEX_Param_X509Close(JEX_PARAM* param, int flag, X509* cert);

STACK_OF(X509) * JEX_Param_X509StackOpen(JEX_PARAM* param, int flag);
STACK_OF(X509) * JEX_Param_X509StackOpenEx(JEX_PARAM* param, int flag, pem_password_cb* cb, void* u);
int JEX_Param_X509StackClose(JEX_PARAM* param, int flag, STACK_OF(X509) * certs);

PKCS7* JEX_Param_Pkcs7Open(JEX_PARAM* param, int flag);
int JEX_Param_Pkcs7Close(JEX_PARAM* param, int flag, PKCS7* p7);

#ifdef __cplusplus
}
#endif
