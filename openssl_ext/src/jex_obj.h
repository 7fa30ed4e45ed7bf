// Private object identifiers and the registration of the library's X.509 v3
// extension methods, with the extension lookup in which they win.
#pragma once

#include <openssl/bio.h>
#include <openssl/x509v3.h>

#ifdef __cplusplus
extern "C" {
#endif

// Registers the ETSI/PSD2 objects OpenSSL lacks and the 21 private objects.
// One OpenSSL already holds under the same OID and names (a registration
// before a clean-up) counts as registered; an OID held under other names, or
// a name held by another OID, fails. 0 on success (also when already done),
// -1 on failure.
int JEX_Obj_AddAll(void);

// Registers the objects when not yet done, then the eight extension methods
// in order; stops at the first failing adder. 0 / -1.
int JEX_X509Ext_AddAll(void);

// The adders: each call adds one more record. 0 / -1.
int JEX_X509Ext_CommonPkiCertHash_Add(void);
int JEX_X509Ext_ExpiredCertsOnCRL_Add(void);
int JEX_X509Ext_JexCertInterconnection_Add(void);
int JEX_X509Ext_JexStatements_Add(void);
int JEX_X509Ext_JexMobileSignature_Add(void);
int JEX_X509Ext_JexQuorelId_Add(void);
int JEX_X509Ext_QcStatements_Add(void);
int JEX_X509Ext_QcStatements_BadPDS_Add(void);
int JEX_X509Ext_SubjectAltName_Add(void);

// 0 when the objects are registered and both lookups find a method of this
// library for each of the eight extensions of JEX_X509Ext_AddAll (either
// qcStatements record counts), else -1. A start-up that registers the
// methods a second time asks this rather than each adder's answer.
int JEX_X509Ext_AllRegistered(void);

// Name of an object given as dotted OID or known name: the long name when
// longName is non-zero, else the short name, else the other kind; unknown
// text (or NULL) comes back unchanged. Not to be freed.
const char* JEX_Obj_GetName(const char* obj, int longName);

// The library's extension lookup. The records added by the adders above are
// searched first (the most recently added record of a NID wins), then
// OpenSSL's. All decoding and printing of extensions in the library goes
// through these functions, since OpenSSL's own lookup prefers its built-in
// methods.
const X509V3_EXT_METHOD* JEX_X509V3_EXT_get_nid(int nid);
const X509V3_EXT_METHOD* JEX_X509V3_EXT_get(const X509_EXTENSION* ext);

// Decodes the extension value with the record the lookup returns. method
// (optional) receives that record: free the value with JEX_X509V3_EXT_free
// and that same record, never with a fixed item.
void* JEX_X509V3_EXT_d2i(const X509_EXTENSION* ext, const X509V3_EXT_METHOD** method);
void* JEX_X509V3_EXT_d2i_method(const X509V3_EXT_METHOD* method, const X509_EXTENSION* ext);
void JEX_X509V3_EXT_free(const X509V3_EXT_METHOD* method, void* value);

// Prints the extension value as OpenSSL's X509V3_EXT_print does (flags
// X509V3_EXT_*_UNKNOWN), with the library's lookup. 1 printed, 0 not.
int JEX_X509V3_EXT_print(BIO* out, const X509_EXTENSION* ext, unsigned long flags, int indent);

// OpenSSL's extension clean-up plus the clean-up of the library's own lookup.
// Call this instead of X509V3_EXT_cleanup.
void JEX_X509Ext_Cleanup(void);

#ifdef __cplusplus
}
#endif
