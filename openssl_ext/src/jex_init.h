// Start-up and clean-up of the library, and converters from OpenSSL values.
#pragma once

#include <stdint.h>

#include <openssl/asn1.h>

#ifdef __cplusplus
extern "C" {
#endif

// Write the OpenSSL versions (built against, in use) to the trace. They
// neither initialise OpenSSL nor register anything: see JEX_X509Ext_AddAll.
void JEX_OpenSSL_Crypto_Startup(void);
int JEX_OpenSSL_SSL_Startup(void);

// Clears the objects-registered flag only; objects and methods stay in
// OpenSSL, and a later JEX_Obj_AddAll takes the objects as registered.
// Returns the result of closing its trace frame.
int JEX_OpenSSL_Crypto_Cleanup(void);

// Makes the "legacy" provider (RC2, DES, MD4 of old PKCS#12 files and
// enveloped messages) available beside the default one, once for the
// process; called before a legacy format is read. Nothing is loaded at
// start-up: every provider loaded by hand makes all later operations of the
// process a little dearer. 1 when the legacy provider is available.
int JEX_OpenSSL_LoadLegacyProvider(void);

// UTCTime or GeneralizedTime to seconds since 1970-01-01 UTC; -1 for NULL or
// a time that cannot be read.
int64_t JEX_OpenSSL_ASN1_TIME2time_t(const ASN1_TIME* time);

// Decimal text of an integer (leading "-" when negative), freed with
// OPENSSL_free; NULL on failure.
char* JEX_OpenSSL_ASN1_INTEGER2dec(const ASN1_INTEGER* value);

#ifdef __cplusplus
}
#endif
