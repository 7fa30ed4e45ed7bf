// Subject alternative names and the functions over standard extensions
// (crlDistributionPoints, certificatePolicies, extendedKeyUsage).
#pragma once

#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include "openssl_ext/src/jex_errentry.h"

#ifdef __cplusplus
extern "C" {
#endif

// Name of a GeneralName kind for messages: "othername", "email", "dns",
// "x400", "dirname", "ediparty", "uri", "ip", "rid", else "unknown".
const char* GeneralName_TypeName(int kind);

// The string of an otherName value, or NULL when the value is no string type
// (only UTF8String, IA5String, PrintableString, VisibleString, BMPString and
// OCTET STRING carry a usable value). The subjectAltName printer and the
// reader use it alike.
const ASN1_STRING* JEXint_OtherNameString(const OTHERNAME* other);

// Appends name (always taken over) to a copy of ext (a subjectAltName or
// NULL) and returns a new non-critical subjectAltName, or NULL.
X509_EXTENSION* SAN_AddGeneralName(const X509_EXTENSION* ext, GENERAL_NAME* name);

// otherName of the dotted OID (names are not accepted) with a UTF8String value.
X509_EXTENSION* JEX_X509Ext_SubjectAltName_AddOtherName(const X509_EXTENSION* ext, const char* oid, const char* value);
// rfc822Name (IA5String).
X509_EXTENSION* JEX_X509Ext_SubjectAltName_AddEmail(const X509_EXTENSION* ext, const char* email);

// New NULL-terminated array of new texts, one per entry of the kind (0
// otherName - only of type oid when given -, 1 email, 2 DNS, 6 URI, 7 IP).
// Free every text and the array with free(). NULL on failure, and for an
// email, DNS or URI entry of the kind holding a zero byte.
char** JEX_X509Ext_SubjectAltName_GetData(const X509_EXTENSION* ext, int kind, const char* oid);

// Copy of the first directoryName entry (X509_NAME_free) or NULL.
X509_NAME* JEX_X509Ext_SubjectAltName_GetDirectoryName(const X509_EXTENSION* ext);

// Number of unmatched entries of the two subjectAltNames (0 = the same set),
// or -1. entries (optional) receives the error entries (free()).
int JEX_X509Ext_SubjectAltName_Compare(const X509_EXTENSION* ext1, const X509_EXTENSION* ext2,
                                       JEX_ERRENTRY_ARRAY** entries);

// New crlDistributionPoints from ext (or NULL) with one more point holding
// uri as its full name; a point already present is not added twice.
X509_EXTENSION* JEX_X509Ext_CRLDistributionPoints_AddURI(const X509_EXTENSION* ext, const char* uri);

// *index = position of the first policy equal to cpOid (regex: matched by the
// regular-expression helper, not available: -1), or -1. 0 / -1; an extension
// that does not decode gives -1.
int JEX_X509Ext_CertificatePolicies_FindPolicy(const X509_EXTENSION* ext, const char* cpOid, int regex, int* index);

// Purpose by name or dotted OID, or by nid when name is NULL. 1 present,
// 0 absent, -1 error.
int JEX_X509Ext_ExtendedKeyUsage_IsSet(const X509_EXTENSION* ext, const char* name, int nid);

// Kind of entry i, or -1 for a missing list or i out of range.
int JEX_GeneralNames_GetType(const GENERAL_NAMES* names, int i);
// NID of the otherName type of entry i (0 when it is no otherName), or -1.
int JEX_GeneralNames_GetOtherNameNid(const GENERAL_NAMES* names, int i);

#ifdef __cplusplus
}
#endif
