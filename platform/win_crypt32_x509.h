#pragma once
// crypt32 for callers that read certificates with OpenSSL: the decoded
// certificate behind a context (a context decodes its bytes once when it is
// made, and readers share that form instead of decoding the bytes again) and
// OIDs as crypt32's structures spell them.

#include <openssl/x509.h>

#include <string>
#include <string_view>

#include "platform/win_crypt32.h"

namespace win {

// The context's decoded certificate (exactly its pbCertEncoded bytes),
// borrowed: it lives as long as the caller holds the context and is never
// changed meanwhile; take X509_up_ref to keep it longer. Null for a null
// context.
X509* CertContextGet0X509(PCCERT_CONTEXT context);

// The SHA-1 of the context's bytes (its thumbprint) as 40 lowercase hex
// digits, computed when the context was made; empty for a null context.
const std::string& CertContextSha1Hex(PCCERT_CONTEXT context);

// Seconds since 1970 of a validity time in the strict forms YYMMDDHHMMSSZ
// (UTCTime, years 50-99 as 19xx) and YYYYMMDDHHMMSSZ (GeneralizedTime) with
// a real date, as ASN1_TIME_to_tm and timegm give them; false for any other
// form or date (where ASN1_TIME_to_tm may still read one: fractions, offsets).
bool PlainAsn1TimeSeconds(const ASN1_TIME* time, long long& seconds);
// The same for a time's text alone: 13 characters read as UTCTime, 15 as
// GeneralizedTime.
bool PlainTimeTextSeconds(const unsigned char* text, std::size_t length, long long& seconds);

// The dotted text of an object identifier, as crypt32's structures carry
// OIDs: the same text as OBJ_obj2txt(..., 1), arcs of any size; empty where
// that gives none (null, empty or broken encodings). The one way to an OID's
// text: registered OIDs come from RegisteredObjectIdText.
std::string ObjectIdText(const ASN1_OBJECT* object);

// The same text for an OID OpenSSL's object table knows (by its NID and
// encoding), made once and kept for the process (thread-safe); empty for any
// other object.
std::string_view RegisteredObjectIdText(const ASN1_OBJECT* object);

}  // namespace win
