// Printers and value functions of the extension methods the adders register.
#pragma once

#include <openssl/x509v3.h>

// Each printer has the i2r signature of X509V3_EXT_METHOD, so it can sit in a method's i2r slot.
// It receives the already decoded extension value and writes it to out, indented by indent spaces.
int JEXint_i2r_CertInterconnection(const X509V3_EXT_METHOD* method, void* value, BIO* out, int indent);
int JEXint_i2r_Statements(const X509V3_EXT_METHOD* method, void* value, BIO* out, int indent);
int JEXint_i2r_MobileSignature(const X509V3_EXT_METHOD* method, void* value, BIO* out, int indent);
int JEXint_i2r_CommonPkiCertHash(const X509V3_EXT_METHOD* method, void* value, BIO* out, int indent);
int JEXint_i2r_ExpiredCertsOnCRL(const X509V3_EXT_METHOD* method, void* value, BIO* out, int indent);
// Has the i2s signature instead. It returns the value as a string for OpenSSL to print, rather
// than writing to a BIO itself.
char* JEXint_i2s_QuorelId(const X509V3_EXT_METHOD* method, void* value);

// subjectAltName printer: otherName entries of the known types in clear.
STACK_OF(CONF_VALUE) *
    JEXint_i2v_SubjectAltName(const X509V3_EXT_METHOD* method, void* value, STACK_OF(CONF_VALUE) * list);

// Dotted OIDs of the private extensions.
inline constexpr const char* kOidCommonPkiCertHash = "1.3.36.8.3.13";
// This one lies in the standard 2.5.29 certificate-extension arc, not a private arc. It is still
// kept here, because the library supplies the method that prints it.
inline constexpr const char* kOidExpiredCertsOnCRL = "2.5.29.60";
inline constexpr const char* kOidCertInterconnection = "1.3.6.1.4.1.51871.4.7";
// The statements OID sits directly under the 51871 arc. The other 51871 extensions sit one level
// deeper, under its .4 branch.
inline constexpr const char* kOidJexStatements = "1.3.6.1.4.1.51871.5";
inline constexpr const char* kOidMobileSignature = "1.3.6.1.4.1.51871.4.5";
inline constexpr const char* kOidQuorelId = "1.3.6.1.4.1.51871.4.3";
inline constexpr const char* kOidJexUserId = "1.3.6.1.4.1.51871.4.6";
// The last two belong to a separate private arc, 11801, from the other private OIDs. They are kept
// as dotted text like the rest.
inline constexpr const char* kOidMpsvIk = "1.3.6.1.4.1.11801.2.1";
inline constexpr const char* kOidMpsvIds = "1.3.6.1.4.1.11801.2.3";
