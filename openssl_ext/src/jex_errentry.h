// Process-wide switches of the library and the error-entry arrays with which
// the extension and name checks report their findings.
#pragma once

#include <stdint.h>

#include <openssl/x509.h>

#ifdef __cplusplus
extern "C" {
#endif

// Error-entry array: element 0 holds the number n of entries, elements 1..n
// the entries. One heap block, freed by its owner with free().
//   bits 0-15 index of a second finding, 16-23 its reason,
//   bits 32-47 index of the first finding, 48-55 its reason.
typedef uint64_t JEX_ERRENTRY_ARRAY;

// Reasons of a finding.
enum {
    JEX_ERRREASON_TYPE = 1,
    JEX_ERRREASON_LENGTH = 2,
    JEX_ERRREASON_SYNTAX = 3,
    JEX_ERRREASON_UNEXPECTED = 4,
    JEX_ERRREASON_COUNT = 5,
    JEX_ERRREASON_CRITICAL = 6,
    JEX_ERRREASON_VALUE = 7
};

// Pseudo indexes naming an attribute or extension type that is not there to
// be pointed at.
enum {
    JEX_ERRIDX_C = 0xFF01,
    JEX_ERRIDX_CN = 0xFF02,
    JEX_ERRIDX_L = 0xFF03,
    JEX_ERRIDX_SERIALNUMBER = 0xFF04,
    JEX_ERRIDX_O = 0xFF05,
    JEX_ERRIDX_GN = 0xFF06,
    JEX_ERRIDX_SURNAME = 0xFF07,
    JEX_ERRIDX_OU = 0xFF08,
    JEX_ERRIDX_ST = 0xFF09,
    JEX_ERRIDX_EMAILADDRESS = 0xFF0A,
    JEX_ERRIDX_STREET = 0xFF0B,
    JEX_ERRIDX_TITLE = 0xFF0C,
    JEX_ERRIDX_POSTALCODE = 0xFF0D,
    JEX_ERRIDX_NAME = 0xFF0E,
    JEX_ERRIDX_INITIALS = 0xFF0F,
    JEX_ERRIDX_GENERATIONQUALIFIER = 0xFF10,
    JEX_ERRIDX_PSEUDONYM = 0xFF11,
    JEX_ERRIDX_ORGANIZATIONIDENTIFIER = 0xFF12,
    JEX_ERRIDX_DESCRIPTION = 0xFF13,
    JEX_ERRIDX_DNQUALIFIER = 0xFF14,
    JEX_ERRIDX_DMDNAME = 0xFF15,
    JEX_ERRIDX_BUSINESSCATEGORY = 0xFF16,
    JEX_ERRIDX_JURISDICTIONC = 0xFF17,
    JEX_ERRIDX_JURISDICTIONST = 0xFF18,
    JEX_ERRIDX_JURISDICTIONL = 0xFF19,
    JEX_ERRIDX_SUBJECTKEYIDENTIFIER = 0xFF65,
    JEX_ERRIDX_KEYUSAGE = 0xFF66,
    JEX_ERRIDX_CRLDISTRIBUTIONPOINTS = 0xFF67,
    JEX_ERRIDX_CERTIFICATEPOLICIES = 0xFF68,
    JEX_ERRIDX_AUTHORITYKEYIDENTIFIER = 0xFF69,
    JEX_ERRIDX_BASICCONSTRAINTS = 0xFF6A,
    JEX_ERRIDX_AUTHORITYINFOACCESS = 0xFF6B,
    JEX_ERRIDX_QCSTATEMENTS = 0xFF6C,
    JEX_ERRIDX_EXTENDEDKEYUSAGE = 0xFF6D,
    JEX_ERRIDX_SUBJECTALTNAME = 0xFF6E,
    JEX_ERRIDX_ANY = 0xFFC7
};

// Trace switch: 1 makes the parameter and name-item functions trace and the
// subject mask list everything. Returns the previous value.
int JEX_Param_SetTrace(int value);

// Subject mask of the verification traces ("*" all, NULL none). The text is
// kept by pointer and must stay alive while it is set.
void JEX_SetSubjectMask(const char* mask);

// Appends an entry (index and reason of the first finding, optionally of a
// second one) and returns the new number of entries; 0 for a missing address.
int JEX_OpenSSL_SetError_Compare(JEX_ERRENTRY_ARRAY** entries, int index1, int reason1, int index2, int reason2);

// Removes entry number (from 1); returns the new number of entries or -1.
int JEX_OpenSSL_RemoveError(JEX_ERRENTRY_ARRAY* entries, int number);

// Prints the entries with their field names. entryFormat must hold exactly
// two %s (field, reason); default "%s: %s", separator default "\n".
// The text is freed with free().
char* JEX_X509Name_PrintErrors(const X509_NAME* name, const JEX_ERRENTRY_ARRAY* entries, const char* entryFormat,
                               const char* separator);
char* JEX_X509Ext_PrintErrors(const STACK_OF(X509_EXTENSION) * exts, const JEX_ERRENTRY_ARRAY* entries,
                              const char* entryFormat, const char* separator);
char* PrintErrors(const X509_NAME* name, const STACK_OF(X509_EXTENSION) * exts, const JEX_ERRENTRY_ARRAY* entries,
                  const char* entryFormat, const char* separator);

#ifdef __cplusplus
}
#endif
