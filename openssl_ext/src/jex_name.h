// Distinguished-name functions: items in a charset, one-line print,
// re-encoding (normalising, UTF8String, diacritics), SHA-1 digests, find and
// count, fixed-order and OID-order sort, and comparison.
#pragma once

#include <openssl/x509.h>

#ifdef __cplusplus
extern "C" {
#endif

// One (dotted OID, value) pair. In filter lists value is a value prefix
// (NULL = any value).
typedef struct JEX_X509NAME_ITEM_st {
    char* oid;
    char* value;
} JEX_X509NAME_ITEM;

// A row of the diacritics table: for entries of attribute nid the first
// occurrence of plain is replaced by withDiacritics.
typedef struct JEX_X509NAME_DIACRITICS_st {
    int nid;
    const char* plain;
    const char* withDiacritics;
} JEX_X509NAME_DIACRITICS;

// Item array of the name: pointers to items, NULL-terminated; values
// converted from UTF-8 to charset (iconv name), each character the charset
// lacks written as the one byte replacement. Free with JEX_X509Name_FreeItems.
JEX_X509NAME_ITEM** JEX_X509Name_GetItems(const X509_NAME* name, const char* charset, int replacement);

// One line, RFC 2253 escapes removed, in charset (strict). flags 0 = short
// names, stored order, "," and "+". New text (free()) or NULL.
char* JEX_X509Name_Print(const X509_NAME* name, const char* charset, unsigned long flags);

void JEX_X509Name_FreeItems(JEX_X509NAME_ITEM** items);

// Item array with copies of the records up to the one with a NULL oid; NULL
// when there are more than capacity records.
JEX_X509NAME_ITEM** JEX_X509Name_SetItems(int capacity, const JEX_X509NAME_ITEM* records);

// Runs of the listed code points collapse into one replacement code point;
// runs at the start and the end are dropped, and so are entries left empty.
X509_NAME* JEX_X509Name_Normalizing(const X509_NAME* name, const unsigned long* codePoints, int count,
                                    unsigned long replacement);

// Every value as UTF8String (from UTF8String, PrintableString, IA5String or
// BMPString), each entry its own RDN.
X509_NAME* JEX_X509Name_ConversionToUTF8(const X509_NAME* name);

// Values of the name attributes as UTF8String with the diacritics table
// applied.
X509_NAME* JEX_X509Name_AddDiacritics(const X509_NAME* name);

// Sets the diacritics table (rows ended by a row with NULL texts; kept by
// pointer, NULL = no rows). The table has no rows of its own.
void JEX_X509Name_SetDiacriticsTable(const JEX_X509NAME_DIACRITICS* rows);

// SHA-1 of the DER into out (size >= 20); the DER length or -1.
int JEX_X509Name_SHA1(const X509_NAME* name, unsigned char* out, int size);

// SHA-1 over the values of the name converted to UTF-8 and sorted into the
// fixed order (exclude: records ended by a NULL oid, or NULL); the number of
// bytes hashed or -1.
int JEX_X509Name_SHA1_SortDNInUTF8(const X509_NAME* name, unsigned char* out, int size,
                                   const JEX_X509NAME_ITEM* exclude);
// The same without exclude list, followed by the identification text.
int JEX_X509Name_SHA1_SortDNInUTF8AndIdentification(const X509_NAME* name, const char* identification,
                                                    unsigned char* out, int size);

// Index of the first entry from start on with that dotted OID whose value
// begins with prefix (NULL = any), or -1.
int JEX_X509Name_FindEntry(const X509_NAME* name, const char* oid, const char* prefix, int start);
// Number of such entries, -1 for missing arguments.
int JEX_X509Name_EntryCount(const X509_NAME* name, const char* oid, const char* prefix);

// New name in the fixed attribute order, values sorted within a type; an
// attribute outside that order fails the call unless excluded whole.
X509_NAME* JEX_X509Name_Sort(const X509_NAME* name, const JEX_X509NAME_ITEM* exclude);

// New name in ascending OID order, values sorted within a type; include is an
// item array (NULL-terminated pointers) or NULL, exclude as above.
X509_NAME* JEX_X509Name_SortByOid(const X509_NAME* name, JEX_X509NAME_ITEM* const* include,
                                  const JEX_X509NAME_ITEM* exclude);

// 0 equal, 1 different, -1 error, after conversion to UTF-8 and OID sort.
int JEX_X509Name_Compare(const X509_NAME* a, const X509_NAME* b, JEX_X509NAME_ITEM* const* include,
                         const JEX_X509NAME_ITEM* exclude);

#ifdef __cplusplus
}
#endif
