// The qcStatements extension (1.3.6.1.5.5.7.1.3): value types in a full and a
// "bad PDS" variant, printer, configuration reader, builders and readers.
#pragma once

#include <openssl/asn1t.h>
#include <openssl/conf.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#ifdef __cplusplus
extern "C" {
#endif

// SEQUENCE { semanticsIdentifier OID OPTIONAL, nameRegistrationAuthorities GeneralNames OPTIONAL }
typedef struct SEMANTICS_INFO_st {
    ASN1_OBJECT* semanticsIdentifier;
    GENERAL_NAMES* nameRegistrationAuthorities;
} SEMANTICS_INFO;
DECLARE_ASN1_FUNCTIONS(SEMANTICS_INFO)

// SEQUENCE { url IA5String, language PrintableString }
typedef struct ESI_PDS_LOCATION_st {
    ASN1_IA5STRING* url;
    ASN1_PRINTABLESTRING* language;
} ESI_PDS_LOCATION;
DECLARE_ASN1_FUNCTIONS(ESI_PDS_LOCATION)
DEFINE_STACK_OF(ESI_PDS_LOCATION)

// SEQUENCE { qcType OID } (exactly one type)
typedef struct ESI_QC_TYPE_st {
    ASN1_OBJECT* qcType;
} ESI_QC_TYPE;
DECLARE_ASN1_FUNCTIONS(ESI_QC_TYPE)

// SEQUENCE { roleOfPspOid OID, roleOfPspName UTF8String }
typedef struct ESI_ROLE_OF_PSP_st {
    ASN1_OBJECT* roleOfPspOid;
    ASN1_UTF8STRING* roleOfPspName;
} ESI_ROLE_OF_PSP;
DECLARE_ASN1_FUNCTIONS(ESI_ROLE_OF_PSP)
DEFINE_STACK_OF(ESI_ROLE_OF_PSP)

// SEQUENCE { rolesOfPSP SEQUENCE OF ESI_ROLE_OF_PSP, nCAName UTF8String, nCAId UTF8String }
typedef struct ESI_PSD2_QC_TYPE_st {
    STACK_OF(ESI_ROLE_OF_PSP) * rolesOfPSP;
    ASN1_UTF8STRING* nCAName;
    ASN1_UTF8STRING* nCAId;
} ESI_PSD2_QC_TYPE;
DECLARE_ASN1_FUNCTIONS(ESI_PSD2_QC_TYPE)

// SEQUENCE { statementId OID, statementInfo ANY DEFINED BY statementId OPTIONAL }.
// QC_STATEMENT_BADPDS has the same layout; its PDS and PSD2 information stay
// opaque (the "other" member).
typedef struct QC_STATEMENT_st {
    ASN1_OBJECT* statementId;
    union {
        SEMANTICS_INFO* semanticsInfo;              // id-qcs-pkixQCSyntax-v1/v2
        STACK_OF(ESI_PDS_LOCATION) * pdsLocations;  // id-etsi-qcs-QcPDS
        ESI_QC_TYPE* qcType;                        // id-etsi-qcs-QcType
        ESI_PSD2_QC_TYPE* psd2QcType;               // id-etsi-psd2-qcStatement
        ASN1_TYPE* other;                           // anything else
    } statementInfo;
} QC_STATEMENT;
typedef QC_STATEMENT QC_STATEMENT_BADPDS;
DECLARE_ASN1_FUNCTIONS(QC_STATEMENT)
DEFINE_STACK_OF(QC_STATEMENT)
DECLARE_ASN1_FUNCTIONS(QC_STATEMENT_BADPDS)

typedef STACK_OF(QC_STATEMENT) QC_STATEMENTS;
typedef STACK_OF(QC_STATEMENT) QC_STATEMENTS_BADPDS;
DECLARE_ASN1_FUNCTIONS(QC_STATEMENTS)
DECLARE_ASN1_FUNCTIONS(QC_STATEMENTS_BADPDS)

// Printer and configuration reader of both qcStatements extension methods.
int i2r_qcstats(const X509V3_EXT_METHOD* method, void* statements, BIO* out, int indent);
void* r2i_qcstats(const X509V3_EXT_METHOD* method, X509V3_CTX* ctx, const char* value);
SEMANTICS_INFO* GetSection_SemanticsInformation(const X509V3_EXT_METHOD* method, X509V3_CTX* ctx,
                                                STACK_OF(CONF_VALUE) * section);
STACK_OF(ESI_PDS_LOCATION) * GetSection_QcPDS(STACK_OF(CONF_VALUE) * section);

// Statement builders: a new QC_STATEMENT or NULL. Names are short names.
QC_STATEMENT* JEX_X509Ext_QcStatement_StatementIdOnly_Create(const char* shortName);
QC_STATEMENT* JEX_X509Ext_QcStatement_QcType_Create(const char* typeShortName);
// roles: NULL-terminated array of role short names (id-psd2-role-psp-*).
QC_STATEMENT* JEX_X509Ext_QcStatement_Psd2QcType_Create(const char* const* roles, const char* ncaName,
                                                        const char* ncaId);

// Reads a PSD2 statement of the full layout (built here or decoded with
// QC_STATEMENTS; not one decoded with the "bad PDS" item): roles = new array of role NIDs ended by 0, texts
// new; all freed with free(). Every output optional. 0 / -1.
int JEX_X509Ext_QcStatement_Psd2QcType_GetData(const QC_STATEMENT* statement, int** roles, char** ncaName,
                                               char** ncaId);

// Appends statement (always taken over) to ext (or to a new list); returns a
// new non-critical qcStatements extension or NULL.
X509_EXTENSION* JEX_X509Ext_QcStatements_AddStatement(const X509_EXTENSION* ext, QC_STATEMENT* statement);

// 1 when a statement with that id (name/dotted text, or nid when name is
// NULL) is present, 0 when not, -1 on failure.
int JEX_X509Ext_QcStatements_IsSet(const X509_EXTENSION* ext, const char* name, int nid);

// NID of the QC type (the last one wins), 0 when none, -1 on failure.
int JEX_X509Ext_QcStatements_GetQcType(const X509_EXTENSION* ext);

// Data of the last PSD2 statement; 0 (also when there is none) or -1.
int JEX_X509Ext_QcStatements_GetPsd2QcType(const X509_EXTENSION* ext, int** roles, char** ncaName, char** ncaId);

#ifdef __cplusplus
}
#endif
