// Small steps the CAdES attribute classes share: making an attribute around
// one encoded value, reading its first value back, names and numbers of the
// decoded fields. Failures throw CryptException.
#pragma once

#include <cstddef>
#include <initializer_list>
#include <string>
#include <vector>

#include <openssl/asn1.h>
#include <openssl/x509.h>

#include "crypt/src/cades/X509Attribute.h"
#include "crypt/src/cades/internal/CadesItems.h"
#include "crypt/src/internal/CryptOsslPtr.h"

namespace JexCrypt2Lib::cades {

using JexEssSigningCertPtr = ossl::Owner<JEXESS_SIGNING_CERT, JEXESS_SIGNING_CERT_free>;
using JexEssSigningCertV2Ptr = ossl::Owner<JEXESS_SIGNING_CERT_V2, JEXESS_SIGNING_CERT_V2_free>;
using JexEssCertIdPtr = ossl::Owner<JEXESS_CERT_ID, JEXESS_CERT_ID_free>;
using JexEssCertIdV2Ptr = ossl::Owner<JEXESS_CERT_ID_V2, JEXESS_CERT_ID_V2_free>;
using JexEssIssuerSerialPtr = ossl::Owner<JEXESS_ISSUER_SERIAL, JEXESS_ISSUER_SERIAL_free>;
using PolicyIdentifierPtr = ossl::Owner<ESI_SIGNATURE_POLICY_IDENTIFIER, ESI_SIGNATURE_POLICY_IDENTIFIER_free>;
using PolicyIdPtr = ossl::Owner<ESI_SIGNATURE_POLICY_ID, ESI_SIGNATURE_POLICY_ID_free>;
using OtherHashPtr = ossl::Owner<ESI_OTHER_HASH, ESI_OTHER_HASH_free>;
using OtherCertIdPtr = ossl::Owner<ESI_OTHER_CERT_ID, ESI_OTHER_CERT_ID_free>;
using IssuerSerialPtr = ossl::Owner<ESI_ISSUER_SERIAL, ESI_ISSUER_SERIAL_free>;
using CertRefsPtr = ossl::Owner<ESI_COMPLETE_CERTIFICATE_REFS, ESI_COMPLETE_CERTIFICATE_REFS_free>;
using CrlIdentifierPtr = ossl::Owner<ESI_CRL_IDENTIFIER, ESI_CRL_IDENTIFIER_free>;
using CrlValidatedIdPtr = ossl::Owner<ESI_CRL_VALIDATED_ID, ESI_CRL_VALIDATED_ID_free>;
using OcspIdentifierPtr = ossl::Owner<ESI_OCSP_IDENTIFIER, ESI_OCSP_IDENTIFIER_free>;
using OcspResponsesIdPtr = ossl::Owner<ESI_OCSP_RESPONSES_ID, ESI_OCSP_RESPONSES_ID_free>;
using CrlOcspRefPtr = ossl::Owner<ESI_CRL_OCSP_REF, ESI_CRL_OCSP_REF_free>;
using RevRefsPtr = ossl::Owner<ESI_COMPLETE_REVOCATION_REFS, ESI_COMPLETE_REVOCATION_REFS_free>;
using CertValuesPtr = ossl::Owner<ESI_CERTIFICATE_VALUES, ESI_CERTIFICATE_VALUES_free>;
using RevValuesPtr = ossl::Owner<ESI_REVOCATION_VALUES, ESI_REVOCATION_VALUES_free>;
using OcspBasicPtr = ossl::Owner<OCSP_BASICRESP, OCSP_BASICRESP_free>;
using OcspResponsePtr = ossl::Owner<OCSP_RESPONSE, OCSP_RESPONSE_free>;
using AlgorPtr = ossl::Owner<X509_ALGOR, X509_ALGOR_free>;
using GeneralNamePtr = ossl::Owner<GENERAL_NAME, GENERAL_NAME_free>;
using Asn1TypePtr = ossl::Owner<ASN1_TYPE, ASN1_TYPE_free>;

// Frees an ASN1_SEQUENCE_ANY with the elements it owns.
void FreeSequenceAny(ASN1_SEQUENCE_ANY* seq);
using Asn1SequenceAnyPtr = ossl::Owner<ASN1_SEQUENCE_ANY, FreeSequenceAny>;

// A new attribute of the dotted OID with one value of valueType (SEQUENCE:
// data is the whole DER of the value). OID not made: 101; attribute: 108.
X509AttributePtr MakeAttribute(const char* oid, int valueType, const unsigned char* data, int length);

// DER of value by item; 108 when it cannot be encoded.
std::vector<unsigned char> EncodeItem(const void* value, const ASN1_ITEM* item);

// The attribute's type is one of the dotted OIDs.
bool HasOid(const X509Attribute& attribute, std::initializer_list<const char*> oids);

// The first value when it is a SEQUENCE; null otherwise.
const ASN1_STRING* FirstSequenceValue(const X509_ATTRIBUTE* attr);

// The structure in the first SEQUENCE value (caller frees with the item's
// free); null when there is none or it does not unpack.
void* UnpackFirstValue(const X509_ATTRIBUTE* attr, const ASN1_ITEM* item);

// OpenSSL's name text of an algorithm (long name when known, else dotted),
// at most 100 characters.
std::string AlgorithmName(const ASN1_OBJECT* obj);

std::vector<unsigned char> Bytes(const ASN1_STRING* s);

// The INTEGER as ASN1_INTEGER_get gave it on a 32-bit long: -1 when the value
// does not fit 32 bits.
int IntegerValue(const ASN1_INTEGER* value);

// The digest of the bytes with the library's hash value.
std::vector<unsigned char> Digest(int hash, const std::vector<unsigned char>& data);

// DER of a certificate, a CRL, a basic response; 108 when it cannot be made.
std::vector<unsigned char> DerOf(X509* cert);
std::vector<unsigned char> DerOf(X509_CRL* crl);
std::vector<unsigned char> DerOf(OCSP_BASICRESP* basic);

// IssuerSerial contents: one directoryName with the issuer, and the serial.
// false when a part cannot be made.
bool FillIssuerSerial(GENERAL_NAMES** issuer, ASN1_INTEGER** serial, X509* cert);

}  // namespace JexCrypt2Lib::cades
