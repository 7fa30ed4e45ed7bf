#pragma once
// Texts of certificate names and values as the Windows certificate layer
// gives them: simple display names, X.500 name strings, name attributes with
// their CERT_RDN_* value types, and OID texts.

#include <openssl/asn1.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <string>
#include <vector>

#include "app/request/TCertRequest.h"
#include "app/request/internal/RequestOsslPtr.h"

namespace certtext {

// Dotted text of an object, arcs of any size; empty for null.
std::wstring ObjectText(const ASN1_OBJECT* object);

// An ASN.1 string type that a name value or string value may have.
bool IsStringType(int asn1Type);
// V_ASN1_* string tag -> CERT_RDN_* value type (13 UTF-8, 12 BMP, ...).
int Asn1TypeToRdnType(int asn1Type);
// The string's text (any string type); false when it does not convert.
bool StringValueText(const ASN1_STRING* value, std::wstring& text);
// Bytes read in the ANSI code page.
std::wstring AnsiBytesText(const unsigned char* bytes, int length);

// CERT_NAME_SIMPLE_DISPLAY_TYPE: the first CN, else OU, else O, else the
// e-mail attribute (for the subject also its first rfc822 alternative
// name), else the first attribute of the name.
std::wstring SimpleDisplayName(X509* cert, bool issuer);
// CERT_X500_NAME_STR: RDNs in encoded order joined by ", ", attributes of
// one RDN by " + ", Windows keys ("OID." + dotted text for others), values
// in double quotes when they need them.
std::wstring X500NameText(const X509_NAME* name);
std::vector<unsigned char> NameDer(const X509_NAME* name);
// Every attribute (OID, text of at most 1023 characters, CERT_RDN type);
// true when one was added.
bool DecodeNameAttributes(const X509_NAME* name, std::vector<TRDNAttr>& out);
// Both in one walk: `x500` becomes X500NameText, the attributes are appended.
void DescribeName(const X509_NAME* name, std::wstring& x500, std::vector<TRDNAttr>& attributes);

// The extensions a description reads through OpenSSL's extension cache (key
// identifiers, key usage) and the usages and alternative names it lists,
// each decoded once.
struct KeyExtensions {
    reqossl::AuthorityKeyIdPtr authorityKeyId;
    reqossl::Asn1OctetStringPtr subjectKeyId;
    reqossl::EkuPtr enhancedKeyUsage;
    reqossl::GeneralNamesPtr subjectAltNames;  // the subjectAltName extension's
    bool hasKeyUsage = false;
    int keyUsage = 0;  // byte0 | byte1 << 8
};
// Reads them without building OpenSSL's cache, where the cache would surely
// be valid: then X509_get0_authority_key_id and X509_get0_subject_key_id
// give these key identifiers, X509_get_key_usage this key usage, and
// X509_get_ext_d2i these usages and names. False where it might not be (an
// extension the cache reads twice or undecodable, an empty key usage, a
// path length, a CRL distribution point that is empty or named relative to
// its issuer, and the extensions the cache checks that user certificates
// do not carry): the caller then asks OpenSSL. Leaves OpenSSL's error queue
// as it found it.
bool ReadKeyExtensions(const X509* cert, KeyExtensions& out);

// GetExtensionItemOids of an already decoded certificate.
bool ExtensionItemOids(const X509* cert, std::vector<std::wstring>& out, const std::string& oid);
bool ExtensionItemOids(const X509* cert, std::vector<std::wstring>& out, const ASN1_OBJECT* oid);

}  // namespace certtext
