#pragma once
// The subject attribute catalogue: OIDs to attribute keys, each key's short
// name, long name and label; alternative-name item labels; the split of a
// signature algorithm into key and hash algorithm; string-type mapping for
// the request builder; random digit texts for the request defaults.
//
// Keys of standard attributes equal OpenSSL's object numbers, 419 and 420
// are the catalogue's own. They are look-up keys only: never hand one to
// OpenSSL as a NID.

#include <string>

// Key of the first catalogue entry whose OID equals `oid` exactly; -1 when none.
int GetAttrKeyByOid(const std::wstring& oid);

// Short name, long name and label text of `key`; "???" three times and
// false for a key without a row.
bool GetSubjectAttrInfo(int key, std::wstring& shortName, std::wstring& longName, std::wstring& label);
// The label's string id of `key`, 0 when the key has no row.
int GetSubjectAttrLabelId(int key);

// Label of an alternative-name item (kind "1", "2", "3" or the UPN OID);
// false and `label` unchanged for any other kind.
bool GetSanItemLabel(const std::wstring& kind, const std::wstring& value, std::wstring& label);

// rsaEncryption and the hash OID for the five RSA signature OIDs; any other
// text is copied into both outputs.
void SplitSignatureAlgOid(const std::wstring& signatureOid, std::wstring& keyAlgOid, std::wstring& hashOid);
std::wstring GetSignatureHashOid(const std::wstring& signatureOid);

// Ten decimal digits drawn from the system's cryptographic random source.
std::wstring MakeRandomDigits();

// CERT_RDN_* string type -> V_ASN1_* tag. Every string type keeps its own
// kind; a value that names no string type (0, 1, unknown numbers) becomes
// UTF8String, never a non-string tag.
int RdnTypeToAsn1Type(int rdnType);
