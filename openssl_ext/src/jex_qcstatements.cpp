// The qcStatements extension: items with selector tables, printer,
// configuration reader, statement builders and readers.
#include <cstring>
#include <string>

#include <openssl/objects.h>

#include "openssl_ext/src/internal/jex_internal.h"
#include "openssl_ext/src/internal/jex_objects.h"
#include "openssl_ext/src/internal/jex_ossl_ptr.h"
#include "openssl_ext/src/jex_qcstatements.h"

namespace {

// Fixed selectors for the statement ids whose NIDs are only known at run
// time; the selector callback maps the run-time NIDs onto them.
constexpr long kSelQcSyntaxV2 = -1001;
// These four negative selectors sit outside the range of real NIDs. The selector callback below
// rewrites a statement's run-time ETSI NID to one of them, so the fixed ADB tables can still list
// entries for those ids.
constexpr long kSelQcPds = -1002;
constexpr long kSelQcType = -1003;
constexpr long kSelPsd2 = -1004;

// OpenSSL calls this with the NID of statementId before it looks up the ADB table. A matching
// run-time ETSI NID is replaced by its fixed selector; any other value stays as it is and is
// either matched directly (pkixQCSyntax-v1) or falls to the default ANY template. Returning 1 lets
// the lookup go on, while a zero return would make encoding or decoding of the statement fail.
int QcStatementSelector(long* selector)
{
    const long nid = *selector;
    // An unknown statement id must stay NID_undef. If it went on, it could equal an ETSI NID that
    // is not registered (also NID_undef) and would then be parsed with that statement's typed
    // layout.
    if (nid == NID_undef)
        return 1;
    // The first match wins. For example, a statementId equal to the run-time QcType NID becomes
    // -1003 and is decoded with ESI_QC_TYPE.
    if (nid == JEXint_EtsiNid(JEX_ETSI_QCS_PKIX_QCSYNTAX_V2))
        *selector = kSelQcSyntaxV2;
    else if (nid == JEXint_EtsiNid(JEX_ETSI_QCS_QCPDS))
        *selector = kSelQcPds;
    else if (nid == JEXint_EtsiNid(JEX_ETSI_QCS_QCTYPE))
        *selector = kSelQcType;
    else if (nid == JEXint_EtsiNid(JEX_ETSI_PSD2_QCSTATEMENT))
        *selector = kSelPsd2;
    return 1;
}

}  // namespace

extern "C" {

// Both members are optional, so an empty SEQUENCE decodes to a SEMANTICS_INFO whose two pointers
// are null.
ASN1_SEQUENCE(SEMANTICS_INFO) =
    {
        ASN1_OPT(SEMANTICS_INFO, semanticsIdentifier, ASN1_OBJECT),
        ASN1_SEQUENCE_OF_OPT(SEMANTICS_INFO, nameRegistrationAuthorities, GENERAL_NAME),
} ASN1_SEQUENCE_END(SEMANTICS_INFO) IMPLEMENT_ASN1_FUNCTIONS(SEMANTICS_INFO)

        ASN1_SEQUENCE(ESI_PDS_LOCATION) =
            {
                ASN1_SIMPLE(ESI_PDS_LOCATION, url, ASN1_IA5STRING),
                ASN1_SIMPLE(ESI_PDS_LOCATION, language, ASN1_PRINTABLESTRING),
} ASN1_SEQUENCE_END(ESI_PDS_LOCATION) IMPLEMENT_ASN1_FUNCTIONS(ESI_PDS_LOCATION)

                ASN1_ITEM_TEMPLATE(ESI_PDS_LOCATIONS) = ASN1_EX_TEMPLATE_TYPE(ASN1_TFLG_SEQUENCE_OF, 0, PdsLocations,
                                                                              ESI_PDS_LOCATION)
                    ASN1_ITEM_TEMPLATE_END(ESI_PDS_LOCATIONS)

                        ASN1_SEQUENCE(ESI_QC_TYPE) =
                            {
                                ASN1_SIMPLE(ESI_QC_TYPE, qcType, ASN1_OBJECT),
} ASN1_SEQUENCE_END(ESI_QC_TYPE) IMPLEMENT_ASN1_FUNCTIONS(ESI_QC_TYPE)

                                ASN1_SEQUENCE(ESI_ROLE_OF_PSP) =
                                    {
                                        ASN1_SIMPLE(ESI_ROLE_OF_PSP, roleOfPspOid, ASN1_OBJECT),
                                        ASN1_SIMPLE(ESI_ROLE_OF_PSP, roleOfPspName, ASN1_UTF8STRING),
} ASN1_SEQUENCE_END(ESI_ROLE_OF_PSP) IMPLEMENT_ASN1_FUNCTIONS(ESI_ROLE_OF_PSP)

                                        ASN1_SEQUENCE(ESI_PSD2_QC_TYPE) =
                                            {
                                                ASN1_SEQUENCE_OF(ESI_PSD2_QC_TYPE, rolesOfPSP, ESI_ROLE_OF_PSP),
                                                ASN1_SIMPLE(ESI_PSD2_QC_TYPE, nCAName, ASN1_UTF8STRING),
                                                ASN1_SIMPLE(ESI_PSD2_QC_TYPE, nCAId, ASN1_UTF8STRING),
} ASN1_SEQUENCE_END(ESI_PSD2_QC_TYPE) IMPLEMENT_ASN1_FUNCTIONS(ESI_PSD2_QC_TYPE)

                                                ASN1_ADB_TEMPLATE(qcstatement_def) = ASN1_OPT(QC_STATEMENT,
                                                                                              statementInfo.other,
                                                                                              ASN1_ANY);

// This table sets which union member of statementInfo receives the optional info for each
// selector. Ids with no entry use qcstatement_def and keep the info as raw ASN1_ANY in `other`.
// All members are pointers in one union, so they share one slot.
ASN1_ADB(QC_STATEMENT) = {
    ADB_ENTRY(NID_id_qcs_pkixQCSyntax_v1, ASN1_OPT(QC_STATEMENT, statementInfo.semanticsInfo, SEMANTICS_INFO)),
    ADB_ENTRY(kSelQcSyntaxV2, ASN1_OPT(QC_STATEMENT, statementInfo.semanticsInfo, SEMANTICS_INFO)),
    ADB_ENTRY(kSelQcPds, ASN1_SEQUENCE_OF_OPT(QC_STATEMENT, statementInfo.pdsLocations, ESI_PDS_LOCATION)),
    ADB_ENTRY(kSelQcType, ASN1_OPT(QC_STATEMENT, statementInfo.qcType, ESI_QC_TYPE)),
    ADB_ENTRY(kSelPsd2, ASN1_OPT(QC_STATEMENT, statementInfo.psd2QcType, ESI_PSD2_QC_TYPE)),
} ASN1_ADB_END(QC_STATEMENT, 0, statementId, QcStatementSelector, &qcstatement_def_tt, NULL);

// statementId comes first because the ADB field after it picks its template from that object's
// NID.
ASN1_SEQUENCE(QC_STATEMENT) =
    {
        ASN1_SIMPLE(QC_STATEMENT, statementId, ASN1_OBJECT),
        ASN1_ADB_OBJECT(QC_STATEMENT),
} ASN1_SEQUENCE_END(QC_STATEMENT) IMPLEMENT_ASN1_FUNCTIONS(QC_STATEMENT)

        ASN1_ADB_TEMPLATE(qcstatement_badpds_def) = ASN1_OPT(QC_STATEMENT_BADPDS, statementInfo.other, ASN1_ANY);

// This table has no entries for the PDS and PSD2 selectors, so under this item their info falls to
// the default and stays opaque ASN1_ANY in `other`. Only the semantics info (v1/v2) and the QcType
// are parsed into typed members.
ASN1_ADB(QC_STATEMENT_BADPDS) = {
    ADB_ENTRY(NID_id_qcs_pkixQCSyntax_v1, ASN1_OPT(QC_STATEMENT_BADPDS, statementInfo.semanticsInfo, SEMANTICS_INFO)),
    ADB_ENTRY(kSelQcSyntaxV2, ASN1_OPT(QC_STATEMENT_BADPDS, statementInfo.semanticsInfo, SEMANTICS_INFO)),
    ADB_ENTRY(kSelQcType, ASN1_OPT(QC_STATEMENT_BADPDS, statementInfo.qcType, ESI_QC_TYPE)),
} ASN1_ADB_END(QC_STATEMENT_BADPDS, 0, statementId, QcStatementSelector, &qcstatement_badpds_def_tt, NULL);

// The layout is the same as QC_STATEMENT; only the ADB table behind the second field differs.
ASN1_SEQUENCE(QC_STATEMENT_BADPDS) =
    {
        ASN1_SIMPLE(QC_STATEMENT_BADPDS, statementId, ASN1_OBJECT),
        ASN1_ADB_OBJECT(QC_STATEMENT_BADPDS),
} ASN1_SEQUENCE_END(QC_STATEMENT_BADPDS) IMPLEMENT_ASN1_FUNCTIONS(QC_STATEMENT_BADPDS)

        ASN1_ITEM_TEMPLATE(QC_STATEMENTS) = ASN1_EX_TEMPLATE_TYPE(ASN1_TFLG_SEQUENCE_OF, 0, QcStatements, QC_STATEMENT)
            ASN1_ITEM_TEMPLATE_END(QC_STATEMENTS) IMPLEMENT_ASN1_FUNCTIONS(QC_STATEMENTS)

                ASN1_ITEM_TEMPLATE(QC_STATEMENTS_BADPDS) = ASN1_EX_TEMPLATE_TYPE(ASN1_TFLG_SEQUENCE_OF, 0,
                                                                                 QcStatementsBadPds,
                                                                                 QC_STATEMENT_BADPDS)
                    ASN1_ITEM_TEMPLATE_END(QC_STATEMENTS_BADPDS) IMPLEMENT_ASN1_FUNCTIONS(QC_STATEMENTS_BADPDS)

}  // extern "C"

namespace {

// Pairs an ETSI role constant with the fixed text that is written into roleOfPspName.
struct RoleName {
    int which;
    const char* name;
};

// The only roles that JEX_X509Ext_QcStatement_Psd2QcType_Create accepts. A role is found by
// comparing NIDs, not by comparing its text.
constexpr RoleName kRoleNames[] = {
    {JEX_ETSI_PSD2_ROLE_PSP_AS, "PSP_AS"},
    {JEX_ETSI_PSD2_ROLE_PSP_PI, "PSP_PI"},
    {JEX_ETSI_PSD2_ROLE_PSP_AI, "PSP_AI"},
    {JEX_ETSI_PSD2_ROLE_PSP_IC, "PSP_IC"},
};

// May return NID_undef when the ETSI object is not registered, so callers compare against
// NID_undef before they trust a match.
int Nid(int which)
{
    return JEXint_EtsiNid(which);
}

bool IsSemanticsNid(int nid)
{
    // v1 has a built-in NID, while v2 is known only at run time. The NID_undef guard keeps an
    // unregistered v2 from matching an undefined input NID.
    return nid == NID_id_qcs_pkixQCSyntax_v1 || (nid != NID_undef && nid == Nid(JEX_ETSI_QCS_PKIX_QCSYNTAX_V2));
}

bool IsBadPdsMethod(const X509V3_EXT_METHOD* method)
{
    // The variant is told apart by the method's item pointer alone. A null method counts as the
    // full layout.
    return method && method->it == ASN1_ITEM_ref(QC_STATEMENTS_BADPDS);
}

const ASN1_ITEM* StatementsItem(const X509V3_EXT_METHOD* method)
{
    // The returned item must be the one that built the value, because OpenSSL encodes and frees
    // the value through the method's item.
    return IsBadPdsMethod(method) ? ASN1_ITEM_rptr(QC_STATEMENTS_BADPDS) : ASN1_ITEM_rptr(QC_STATEMENTS);
}

const char* ShortName(const ASN1_OBJECT* obj)
{
    // Gives "UNDEF" in place of a null short name, so the logging never formats a null string.
    const char* sn = OBJ_nid2sn(OBJ_obj2nid(obj));
    return sn ? sn : "UNDEF";
}

const char* LongName(int nid)
{
    // Gives "UNDEF" in place of a null long name, for the same reason.
    const char* ln = OBJ_nid2ln(nid);
    return ln ? ln : "UNDEF";
}

using StatementsPtr = jexossl::Owner<QC_STATEMENTS, QC_STATEMENTS_free>;
using StatementPtr = jexossl::Owner<QC_STATEMENT, QC_STATEMENT_free>;
using SemanticsInfoPtr = jexossl::Owner<SEMANTICS_INFO, SEMANTICS_INFO_free>;
using PdsLocationPtr = jexossl::Owner<ESI_PDS_LOCATION, ESI_PDS_LOCATION_free>;
using QcTypePtr = jexossl::Owner<ESI_QC_TYPE, ESI_QC_TYPE_free>;
using RoleOfPspPtr = jexossl::Owner<ESI_ROLE_OF_PSP, ESI_ROLE_OF_PSP_free>;
using Psd2QcTypePtr = jexossl::Owner<ESI_PSD2_QC_TYPE, ESI_PSD2_QC_TYPE_free>;

void FreePdsLocations(STACK_OF(ESI_PDS_LOCATION) * locations)
{
    // A bare stack has no typed free function. Freeing it through the SEQUENCE OF item releases
    // every location and then the stack itself.
    ASN1_item_free(reinterpret_cast<ASN1_VALUE*>(locations), ASN1_ITEM_rptr(ESI_PDS_LOCATIONS));
}
using PdsLocationsPtr = jexossl::Owner<STACK_OF(ESI_PDS_LOCATION), FreePdsLocations>;

// A configuration section handed out by the context goes back to it.
struct SectionPtr {
    X509V3_CTX* ctx;
    STACK_OF(CONF_VALUE) * section;
    // The section goes back through the same context that handed it out. This runs on every exit
    // from the r2i_qcstats branch that opened it.
    ~SectionPtr() { X509V3_section_free(ctx, section); }
};

// Decodes a qcStatements extension value directly with QC_STATEMENTS.
StatementsPtr DecodeStatements(const X509_EXTENSION* ext)
{
    const ASN1_OCTET_STRING* data = X509_EXTENSION_get_data(const_cast<X509_EXTENSION*>(ext));
    const unsigned char* p = ASN1_STRING_get0_data(data);
    // d2i moves p forward and gives null on malformed data. The full QC_STATEMENTS item is always
    // used, so PDS and PSD2 info come out as typed members whichever method wrote the extension.
    return StatementsPtr(d2i_QC_STATEMENTS(nullptr, &p, ASN1_STRING_length(data)));
}

ASN1_OBJECT* ObjectFromShortName(const char* shortName)
{
    // Only short names are accepted; dotted OIDs or long names give NID_undef. A null or unknown
    // name raises an OBJ error that carries the name.
    int nid = shortName ? OBJ_sn2nid(shortName) : NID_undef;
    if (nid == NID_undef) {
        ERR_raise_data(ERR_LIB_OBJ, OBJ_R_UNKNOWN_OBJECT_NAME, "name=%s", shortName ? shortName : "(null)");
        return nullptr;
    }
    return OBJ_nid2obj(nid);
}

// Holds the statement list with the item it is to be freed with.
struct StatementsOwner {
    // This is the list under construction.
    STACK_OF(QC_STATEMENT) * list = nullptr;
    // This must be the same item the list will be encoded with. r2i_qcstats sets it before it
    // allocates the list.
    const ASN1_ITEM* it = nullptr;
    ~StatementsOwner()
    {
        // When no list was ever allocated, there is nothing to free.
        if (list)
            ASN1_item_free(reinterpret_cast<ASN1_VALUE*>(list), it);
    }
    // Hands ownership to the caller, and the destructor then frees nothing.
    STACK_OF(QC_STATEMENT) * Release()
    {
        auto* l = list;
        list = nullptr;
        return l;
    }
};

// The PDS locations as the opaque value of the "bad PDS" layout.
ASN1_TYPE* PdsLocationsAsAny(STACK_OF(ESI_PDS_LOCATION) * locations)
{
    int len = 0;
    // The stack is encoded with the SEQUENCE OF item into one DER buffer that includes its own tag
    // and length.
    jexossl::MallocPtr<unsigned char> der(
        JEXint_EncodeItemToBuffer(locations, ASN1_ITEM_rptr(ESI_PDS_LOCATIONS), &len));
    if (!der)
        return nullptr;
    // An ASN1_TYPE of type SEQUENCE keeps the complete encoding. When the extension is encoded,
    // these bytes are written out unchanged.
    jexossl::Asn1StringPtr seq(ASN1_STRING_type_new(V_ASN1_SEQUENCE));
    jexossl::Asn1TypePtr any(ASN1_TYPE_new());
    // On any failure the owning pointers free der, seq and any, and null is returned.
    if (!seq || !any || !ASN1_STRING_set(seq.get(), der.get(), len))
        return nullptr;
    // ASN1_TYPE_set takes the string over, so seq gives up ownership first.
    ASN1_TYPE_set(any.get(), V_ASN1_SEQUENCE, seq.release());
    return any.release();
}

STACK_OF(CONF_VALUE) * SectionOf(X509V3_CTX* ctx, const char* value)
{
    // A section reference has the form "@name". For example, "@pds" asks for the section "pds",
    // and a value without '@' fails.
    if (value[0] != '@') {
        JEX_ERROR("hodnota '%s' z cfg neobsahuje znak '@' (uvozujici sekci)", value);
        return nullptr;
    }
    // With a null ctx no section can be looked up, and the same error is reported as for a missing
    // section.
    STACK_OF(CONF_VALUE)* section = ctx ? X509V3_get_section(ctx, value + 1) : nullptr;
    if (!section)
        JEX_ERROR("chybna sekce %s", value + 1);
    return section;
}

}  // namespace

extern "C" {

// Each statement id is printed at indent, its details at indent + 2, and registration authorities
// at indent + 4. A newline goes before every statement except the first, so the output has no
// trailing newline. Statements without info, or whose id has no NID, print only the id.
int i2r_qcstats(const X509V3_EXT_METHOD* method, void* v, BIO* out, int indent)
{
    JEX_TRACE_FRAME();
    auto* statements = static_cast<STACK_OF(QC_STATEMENT)*>(v);
    const bool badPds = IsBadPdsMethod(method);
    const int indent2 = indent + 2;
    for (int i = 0; i < sk_QC_STATEMENT_num(statements); ++i) {
        const QC_STATEMENT* st = sk_QC_STATEMENT_value(statements, i);
        JEX_INFO("Id=%s", ShortName(st->statementId));
        if (i > 0)
            BIO_puts(out, "\n");
        BIO_printf(out, "%*s", indent, "");
        i2a_ASN1_OBJECT(out, st->statementId);
        // Every union member shares this slot, so testing `other` tests whichever member was
        // filled.
        if (!st->statementInfo.other)
            continue;
        const int nid = OBJ_obj2nid(st->statementId);
        if (nid == NID_undef)
            continue;
        if (IsSemanticsNid(nid)) {
            const SEMANTICS_INFO* si = st->statementInfo.semanticsInfo;
            if (si->semanticsIdentifier) {
                BIO_printf(out, "\n%*sIdentifier: ", indent2, "");
                i2a_ASN1_OBJECT(out, si->semanticsIdentifier);
            }
            if (si->nameRegistrationAuthorities) {
                BIO_printf(out, "\n%*sRegistrationAuthorities:", indent2, "");
                // Each general name becomes a name/value pair. If the conversion fails, values is
                // null and the header line stands alone.
                jexossl::ConfValuesPtr values(i2v_GENERAL_NAMES(nullptr, si->nameRegistrationAuthorities, nullptr));
                for (int k = 0; values && k < sk_CONF_VALUE_num(values.get()); ++k) {
                    const CONF_VALUE* cv = sk_CONF_VALUE_value(values.get(), k);
                    BIO_printf(out, "\n%*s%s: %s", indent + 4, "", cv->name ? cv->name : "",
                               cv->value ? cv->value : "");
                }
            }
        } else if (nid == Nid(JEX_ETSI_QCS_QCPDS)) {
            // Under the bad-PDS item this info was kept as opaque ASN1_ANY, so reading it as a
            // typed member is not possible and a marker is printed instead.
            if (badPds) {
                BIO_printf(out, "\n%*s<bad data>", indent2, "");
            } else {
                const auto* locations = st->statementInfo.pdsLocations;
                for (int k = 0; k < sk_ESI_PDS_LOCATION_num(locations); ++k) {
                    const ESI_PDS_LOCATION* loc = sk_ESI_PDS_LOCATION_value(locations, k);
                    BIO_printf(out, "\n%*s", indent2, "");
                    // Each location prints as "language: url" on its own line.
                    ASN1_STRING_print(out, loc->language);
                    BIO_puts(out, ": ");
                    ASN1_STRING_print(out, loc->url);
                }
            }
        } else if (nid == Nid(JEX_ETSI_QCS_QCTYPE)) {
            BIO_printf(out, "\n%*s", indent2, "");
            i2a_ASN1_OBJECT(out, st->statementInfo.qcType->qcType);
        } else if (nid == Nid(JEX_ETSI_PSD2_QCSTATEMENT)) {
            if (badPds) {
                BIO_printf(out, "\n%*s<bad data>", indent2, "");
            } else {
                const ESI_PSD2_QC_TYPE* psd2 = st->statementInfo.psd2QcType;
                BIO_printf(out, "\n%*sRoles: ", indent2, "");
                // The role names are joined with ", "; the role OIDs are not printed.
                for (int k = 0; k < sk_ESI_ROLE_OF_PSP_num(psd2->rolesOfPSP); ++k) {
                    if (k > 0)
                        BIO_puts(out, ", ");
                    ASN1_STRING_print(out, sk_ESI_ROLE_OF_PSP_value(psd2->rolesOfPSP, k)->roleOfPspName);
                }
                BIO_printf(out, "\n%*sNCA: ", indent2, "");
                ASN1_STRING_print(out, psd2->nCAName);
                BIO_puts(out, " (");
                ASN1_STRING_print(out, psd2->nCAId);
                BIO_puts(out, ")");
            }
        }
    }
    return 1;
}

// Reads a section whose keys are semanticsIdentifier and nameRegistrationAuthorities. A repeated
// key replaces the earlier value, and any other key fails the whole section. On each failure path
// the owning pointer frees what was built so far. An empty section yields a SEMANTICS_INFO with
// both members null.
SEMANTICS_INFO* GetSection_SemanticsInformation(const X509V3_EXT_METHOD* method, X509V3_CTX* ctx,
                                                STACK_OF(CONF_VALUE) * section)
{
    JEX_TRACE_FRAME();
    SemanticsInfoPtr si(SEMANTICS_INFO_new());
    if (!si)
        return nullptr;
    for (int i = 0; i < sk_CONF_VALUE_num(section); ++i) {
        const CONF_VALUE* cv = sk_CONF_VALUE_value(section, i);
        const char* name = cv->name ? cv->name : "";
        const char* value = cv->value ? cv->value : "";
        JEX_INFO("Name=%s Value=%s", name, value);
        if (std::strcmp(name, "semanticsIdentifier") == 0) {
            // With 0 as the flag, both object names and dotted OIDs are accepted.
            ASN1_OBJECT* obj = OBJ_txt2obj(value, 0);
            if (!obj) {
                JEX_ERROR("OBJ_txt2obj");
                return nullptr;
            }
            jexossl::ReplaceMember<ASN1_OBJECT_free>(si->semanticsIdentifier, obj);
        } else if (std::strcmp(name, "nameRegistrationAuthorities") == 0) {
            // The value is a comma-separated list of type:value pairs. It is parsed into
            // CONF_VALUEs, and v2i_GENERAL_NAMES then turns them into GeneralNames, using the same
            // method and context.
            jexossl::ConfValuesPtr list(X509V3_parse_list(value));
            if (!list) {
                JEX_ERROR("X509V3_parse_list");
                return nullptr;
            }
            GENERAL_NAMES* names = v2i_GENERAL_NAMES(method, ctx, list.get());
            if (!names) {
                JEX_ERROR("v2i_GENERAL_NAMES");
                return nullptr;
            }
            jexossl::ReplaceMember<GENERAL_NAMES_free>(si->nameRegistrationAuthorities, names);
        } else {
            JEX_ERROR("hodnota '%s' z cfg obsahuje nepovolenou hodnotu (povoleno '%s' nebo '%s')", name,
                      "semanticsIdentifier", "nameRegistrationAuthorities");
            return nullptr;
        }
    }
    return si.release();
}

// Each section key is a language and each value is a URL, and their order is kept. A language that
// is not exactly two characters fails the whole list. An empty section gives an empty, non-null
// list.
STACK_OF(ESI_PDS_LOCATION) * GetSection_QcPDS(STACK_OF(CONF_VALUE) * section)
{
    JEX_TRACE_FRAME();
    PdsLocationsPtr locations(sk_ESI_PDS_LOCATION_new_null());
    if (!locations)
        return nullptr;
    for (int i = 0; i < sk_CONF_VALUE_num(section); ++i) {
        const CONF_VALUE* cv = sk_CONF_VALUE_value(section, i);
        const char* language = cv->name ? cv->name : "";
        const char* url = cv->value ? cv->value : "";
        JEX_INFO("Name(Language)=%s Value(URL)=%s", language, url);
        if (std::strlen(language) != 2) {
            JEX_ERROR("hodnota '%s' z cfg obsahuje jazyk nepovolene delky (ocekavany jsou 2 znaky)", language);
            return nullptr;
        }
        PdsLocationPtr loc(ESI_PDS_LOCATION_new());
        if (!loc)
            return nullptr;
        // A length of -1 makes ASN1_STRING_set take strlen. ESI_PDS_LOCATION_new already allocates
        // both strings, because neither field is optional.
        if (!ASN1_STRING_set(loc->language, language, -1) || !ASN1_STRING_set(loc->url, url, -1) ||
            !sk_ESI_PDS_LOCATION_push(locations.get(), loc.get()))
            return nullptr;
        // The push takes over the location only on success; on failure loc still frees it.
        loc.release();  // now held by the list
    }
    return locations.release();
}

// The value is a comma list of id or id:info entries; for example, "X:@sec" gives statement X with
// its info read from section "sec". Semantics and PDS info must name a section, and QcType info is
// an object name or OID. The info of any other id, PSD2 included, is ignored and that statement
// stays id-only.
void* r2i_qcstats(const X509V3_EXT_METHOD* method, X509V3_CTX* ctx, const char* value)
{
    JEX_TRACE_FRAME();
    // The value is built for the item of this very record, so that OpenSSL
    // encodes and frees it with the matching item.
    const bool badPds = IsBadPdsMethod(method);
    // A null value fails in the same way as an unparsable list.
    jexossl::ConfValuesPtr entries(value ? X509V3_parse_list(value) : nullptr);
    if (!entries) {
        JEX_ERROR("X509V3_parse_list");
        JEX_OSSL_ERROR();
        return nullptr;
    }
    StatementsOwner owner;
    owner.it = StatementsItem(method);
    // From here on, owner frees the partly built list with the matching item on every failure.
    owner.list = sk_QC_STATEMENT_new_null();
    if (!owner.list) {
        JEX_OSSL_ERROR();
        return nullptr;
    }
    for (int i = 0; i < sk_CONF_VALUE_num(entries.get()); ++i) {
        const CONF_VALUE* cv = sk_CONF_VALUE_value(entries.get(), i);
        JEX_INFO("Id=%s Info=%s", cv->name ? cv->name : "", cv->value ? cv->value : "");
        StatementPtr made(QC_STATEMENT_new());
        // The statement is pushed before it is filled, so the list already owns it when any later
        // step fails.
        if (!made || !sk_QC_STATEMENT_push(owner.list, made.get())) {
            JEX_OSSL_ERROR();
            return nullptr;
        }
        QC_STATEMENT* st = made.release();  // now held by the list
        // An entry without a name cannot become a statement, and the whole value fails.
        ASN1_OBJECT* id = cv->name ? OBJ_txt2obj(cv->name, 0) : nullptr;
        if (!id) {
            JEX_ERROR("OBJ_txt2obj");
            JEX_OSSL_ERROR();
            return nullptr;
        }
        jexossl::ReplaceMember<ASN1_OBJECT_free>(st->statementId, id);
        if (!cv->value)
            continue;
        const int nid = OBJ_obj2nid(id);
        // An id without a NID cannot be matched to any layout, so its info is dropped.
        if (nid == NID_undef)
            continue;
        if (IsSemanticsNid(nid)) {
            SectionPtr section{ctx, SectionOf(ctx, cv->value)};
            if (!section.section) {
                JEX_OSSL_ERROR();
                return nullptr;
            }
            SEMANTICS_INFO* si = GetSection_SemanticsInformation(method, ctx, section.section);
            if (!si) {
                JEX_OSSL_ERROR();
                return nullptr;
            }
            // Both items parse the semantics info, so it is stored as typed data in either
            // variant.
            st->statementInfo.semanticsInfo = si;
        } else if (nid == Nid(JEX_ETSI_QCS_QCPDS)) {
            SectionPtr section{ctx, SectionOf(ctx, cv->value)};
            if (!section.section) {
                JEX_OSSL_ERROR();
                return nullptr;
            }
            PdsLocationsPtr locations(GetSection_QcPDS(section.section));
            if (!locations) {
                JEX_OSSL_ERROR();
                return nullptr;
            }
            // The bad-PDS item expects the PDS info as ASN1_ANY in `other`. An encoded copy is
            // stored, and locations frees the typed list when it goes out of scope.
            if (badPds) {
                ASN1_TYPE* any = PdsLocationsAsAny(locations.get());
                if (!any) {
                    JEX_OSSL_ERROR();
                    return nullptr;
                }
                st->statementInfo.other = any;
            } else {
                st->statementInfo.pdsLocations = locations.release();
            }
        } else if (nid == Nid(JEX_ETSI_QCS_QCTYPE)) {
            // If the object cannot be made, no ESI_QC_TYPE is allocated and the same error path
            // covers both causes.
            jexossl::Asn1ObjectPtr type(OBJ_txt2obj(cv->value, 0));
            ESI_QC_TYPE* qcType = type ? ESI_QC_TYPE_new() : nullptr;
            if (!qcType) {
                JEX_ERROR("OBJ_txt2obj");
                JEX_OSSL_ERROR();
                return nullptr;
            }
            jexossl::ReplaceMember<ASN1_OBJECT_free>(qcType->qcType, type.release());
            st->statementInfo.qcType = qcType;
        }
    }
    // OpenSSL later encodes and frees this stack with the item of this method.
    return owner.Release();
}

QC_STATEMENT* JEX_X509Ext_QcStatement_StatementIdOnly_Create(const char* shortName)
{
    JEX_TRACE_FRAME();
    ASN1_OBJECT* id = ObjectFromShortName(shortName);
    // An unknown name stops here with the error already raised by ObjectFromShortName.
    QC_STATEMENT* st = id ? QC_STATEMENT_new() : nullptr;
    if (!st) {
        JEX_OSSL_ERROR();
        return nullptr;
    }
    jexossl::ReplaceMember<ASN1_OBJECT_free>(st->statementId, id);
    return st;
}

QC_STATEMENT* JEX_X509Ext_QcStatement_QcType_Create(const char* typeShortName)
{
    JEX_TRACE_FRAME();
    // The type is resolved before the statement is built, so an unknown type name fails without
    // any allocation.
    ASN1_OBJECT* type = ObjectFromShortName(typeShortName);
    if (!type) {
        JEX_OSSL_ERROR();
        return nullptr;
    }
    // This is null when the QcType statement id is not registered under its ETSI short name.
    StatementPtr st(JEX_X509Ext_QcStatement_StatementIdOnly_Create(JEXint_EtsiName(JEX_ETSI_QCS_QCTYPE)));
    ESI_QC_TYPE* qcType = st ? ESI_QC_TYPE_new() : nullptr;
    if (!qcType) {
        JEX_OSSL_ERROR();
        return nullptr;
    }
    jexossl::ReplaceMember<ASN1_OBJECT_free>(qcType->qcType, type);
    st->statementInfo.qcType = qcType;
    return st.release();
}

QC_STATEMENT* JEX_X509Ext_QcStatement_Psd2QcType_Create(const char* const* roles, const char* ncaName,
                                                        const char* ncaId)
{
    JEX_TRACE_FRAME();
    // roles must be non-null and end with a null entry. An array holding only the terminator gives
    // an empty role list.
    if (!roles || !ncaName || !ncaId) {
        JEX_ERROR("parametr funkce");
        return nullptr;
    }
    Psd2QcTypePtr psd2(ESI_PSD2_QC_TYPE_new());
    if (!psd2) {
        JEX_OSSL_ERROR();
        return nullptr;
    }
    for (const char* const* role = roles; *role; ++role) {
        // The short name is turned into a NID and compared with each entry of kRoleNames. For
        // example, a role whose NID equals Nid(JEX_ETSI_PSD2_ROLE_PSP_PI) gets the stored name
        // "PSP_PI", whatever text was passed in.
        const int nid = OBJ_sn2nid(*role);
        const char* roleName = nullptr;
        for (const RoleName& r : kRoleNames)
            if (nid != NID_undef && nid == Nid(r.which))
                roleName = r.name;
        // One unknown role fails the whole build, and psd2 frees the roles added so far.
        if (!roleName) {
            JEX_ERROR("neznama role '%s' (NID=%i)", *role, nid);
            return nullptr;
        }
        RoleOfPspPtr entry(ESI_ROLE_OF_PSP_new());
        if (!entry) {
            JEX_OSSL_ERROR();
            return nullptr;
        }
        // The role OID comes from the NID that was just matched.
        jexossl::ReplaceMember<ASN1_OBJECT_free>(entry->roleOfPspOid, OBJ_nid2obj(nid));
        if (!ASN1_STRING_set(entry->roleOfPspName, roleName, -1) ||
            !sk_ESI_ROLE_OF_PSP_push(psd2->rolesOfPSP, entry.get())) {
            JEX_OSSL_ERROR();
            return nullptr;
        }
        entry.release();  // now held by the role list
    }
    if (!ASN1_STRING_set(psd2->nCAName, ncaName, -1) || !ASN1_STRING_set(psd2->nCAId, ncaId, -1)) {
        JEX_OSSL_ERROR();
        return nullptr;
    }
    // The statement is created last, so the earlier failure paths have only psd2 to free.
    QC_STATEMENT* st = JEX_X509Ext_QcStatement_StatementIdOnly_Create(JEXint_EtsiName(JEX_ETSI_PSD2_QCSTATEMENT));
    if (!st) {
        JEX_OSSL_ERROR();
        return nullptr;
    }
    st->statementInfo.psd2QcType = psd2.release();
    return st;
}

// The statement id must equal the run-time PSD2 NID, or the call returns -1. Each output that is
// given is first set to null, so a statement without PSD2 info returns 0 with null outputs. The
// role names are only logged.
int JEX_X509Ext_QcStatement_Psd2QcType_GetData(const QC_STATEMENT* statement, int** roles, char** ncaName, char** ncaId)
{
    JEX_TRACE_FRAME();
    if (!statement) {
        JEX_ERROR("parametry funkce -'qcs'");
        return -1;
    }
    const int psd2Nid = Nid(JEX_ETSI_PSD2_QCSTATEMENT);
    if (psd2Nid == NID_undef || OBJ_obj2nid(statement->statementId) != psd2Nid) {
        JEX_ERROR("parametry funkce -'qcs' neobsahuje %s", JEXint_EtsiName(JEX_ETSI_PSD2_QCSTATEMENT));
        return -1;
    }
    if (roles)
        *roles = nullptr;
    if (ncaName)
        *ncaName = nullptr;
    if (ncaId)
        *ncaId = nullptr;
    const ESI_PSD2_QC_TYPE* psd2 = statement->statementInfo.psd2QcType;
    if (!psd2)
        return 0;
    if (ncaId) {
        JEXint_Asn1StringText(psd2->nCAId, ncaId);
        JEX_INFO("NcaId: %s", *ncaId);
    }
    if (ncaName) {
        JEXint_Asn1StringText(psd2->nCAName, ncaName);
        JEX_INFO("NcaName: %s", *ncaName);
    }
    if (roles) {
        const int n = sk_ESI_ROLE_OF_PSP_num(psd2->rolesOfPSP);
        // The array gets n + 1 zeroed ints, so its last element is the 0 terminator; two roles
        // give {nidA, nidB, 0}. A null role stack counts -1, which is treated as 0 and gives just
        // {0}.
        int* list = static_cast<int*>(jexossl::XCalloc(static_cast<size_t>(n > 0 ? n : 0) + 1, sizeof(int)));
        for (int i = 0; i < n; ++i) {
            const ESI_ROLE_OF_PSP* role = sk_ESI_ROLE_OF_PSP_value(psd2->rolesOfPSP, i);
            list[i] = OBJ_obj2nid(role->roleOfPspOid);
            char* name = nullptr;
            JEXint_Asn1StringText(role->roleOfPspName, &name);
            JEX_INFO("PspRole: %s", name ? name : "");
            std::free(name);
        }
        *roles = list;
    }
    return 0;
}

// An existing ext must be qcStatements and is decoded with the full item. The statement is
// appended at the end, and the whole list is encoded again into a new non-critical extension. ext
// itself is left unchanged.
X509_EXTENSION* JEX_X509Ext_QcStatements_AddStatement(const X509_EXTENSION* ext, QC_STATEMENT* statement)
{
    JEX_TRACE_FRAME();
    if (!statement) {
        JEX_ERROR("parametr funkce");
        return nullptr;
    }
    // The statement is taken over on every path, failures included.
    StatementPtr owned(statement);
    StatementsPtr list;
    if (ext) {
        if (OBJ_obj2nid(X509_EXTENSION_get_object(const_cast<X509_EXTENSION*>(ext))) != NID_qcStatements) {
            JEX_ERROR("parametry funkce - 'x509ext' neobsahuje %s", "qcStatements");
            return nullptr;
        }
        list = DecodeStatements(ext);
        if (!list) {
            JEX_OSSL_ERROR();
            return nullptr;
        }
    } else {
        list.reset(sk_QC_STATEMENT_new_null());
        if (!list) {
            JEX_OSSL_ERROR();
            return nullptr;
        }
    }
    // If the push fails, owned still frees the statement, which keeps the take-over promise.
    if (!sk_QC_STATEMENT_push(list.get(), owned.get())) {
        JEX_OSSL_ERROR();
        return nullptr;
    }
    // After the push the list owns the statement and frees it together with everything else on
    // return.
    owned.release();
    int len = 0;
    jexossl::MallocPtr<unsigned char> der(JEXint_EncodeItemToBuffer(list.get(), ASN1_ITEM_rptr(QC_STATEMENTS), &len));
    if (!der) {
        JEX_OSSL_ERROR();
        return nullptr;
    }
    jexossl::Asn1OctetStringPtr octets(ASN1_OCTET_STRING_new());
    X509_EXTENSION* result = nullptr;
    // octets is freed on return, and the new extension holds its own copy of the data.
    if (octets && ASN1_OCTET_STRING_set(octets.get(), der.get(), len))
        result = X509_EXTENSION_create_by_NID(nullptr, NID_qcStatements, 0, octets.get());
    if (!result)
        JEX_OSSL_ERROR();
    return result;
}

int JEX_X509Ext_QcStatements_IsSet(const X509_EXTENSION* ext, const char* name, int nid)
{
    JEX_TRACE_FRAME();
    if (!ext) {
        JEX_ERROR("parametr funkce");
        return -1;
    }
    // A name takes precedence over nid. OBJ_txt2nid accepts short names, long names and dotted
    // OIDs.
    const int wanted = name ? OBJ_txt2nid(name) : nid;
    if (wanted == NID_undef) {
        // Clears the whole OpenSSL error queue before the error is reported.
        ERR_clear_error();
        JEX_ERROR("parametr funkce obsahuje neznamy OID '%s'", name ? name : "");
        return -1;
    }
    auto list = DecodeStatements(ext);
    if (!list) {
        JEX_OSSL_ERROR();
        return -1;
    }
    int found = 0;
    // The search stops at the first statement whose id matches. The extension's own OID is not
    // checked here.
    for (int i = 0; i < sk_QC_STATEMENT_num(list.get()) && !found; ++i)
        if (OBJ_obj2nid(sk_QC_STATEMENT_value(list.get(), i)->statementId) == wanted)
            found = 1;
    JEX_INFO("%s %s nastaven", LongName(wanted), found ? "je" : "neni");
    return found;
}

int JEX_X509Ext_QcStatements_GetQcType(const X509_EXTENSION* ext)
{
    JEX_TRACE_FRAME();
    if (!ext) {
        JEX_ERROR("parametr funkce");
        return -1;
    }
    auto list = DecodeStatements(ext);
    if (!list) {
        JEX_OSSL_ERROR();
        return -1;
    }
    const int qcTypeNid = Nid(JEX_ETSI_QCS_QCTYPE);
    int result = 0;
    // Every statement is scanned, so the last QcType wins. A QcType without info is skipped, and
    // an unregistered QcType NID leaves the result at 0.
    for (int i = 0; i < sk_QC_STATEMENT_num(list.get()); ++i) {
        const QC_STATEMENT* st = sk_QC_STATEMENT_value(list.get(), i);
        if (qcTypeNid == NID_undef || OBJ_obj2nid(st->statementId) != qcTypeNid || !st->statementInfo.qcType)
            continue;
        result = OBJ_obj2nid(st->statementInfo.qcType->qcType);
        JEX_INFO("%s", LongName(result));
    }
    return result;
}

int JEX_X509Ext_QcStatements_GetPsd2QcType(const X509_EXTENSION* ext, int** roles, char** ncaName, char** ncaId)
{
    JEX_TRACE_FRAME();
    if (!ext) {
        JEX_ERROR("parametr funkce 'x509ext'");
        return -1;
    }
    auto list = DecodeStatements(ext);
    if (!list) {
        JEX_OSSL_ERROR();
        return -1;
    }
    const int psd2Nid = Nid(JEX_ETSI_PSD2_QCSTATEMENT);
    int result = 0;
    bool filled = false;
    // When no PSD2 statement is present, the outputs are never written and 0 is returned.
    for (int i = 0; i < sk_QC_STATEMENT_num(list.get()); ++i) {
        const QC_STATEMENT* st = sk_QC_STATEMENT_value(list.get(), i);
        if (psd2Nid == NID_undef || OBJ_obj2nid(st->statementId) != psd2Nid)
            continue;
        // Only the last statement's data is handed out: release what an
        // earlier one gave.
        if (filled) {
            if (roles)
                std::free(*roles);
            if (ncaName)
                std::free(*ncaName);
            if (ncaId)
                std::free(*ncaId);
        }
        // The result is the return value of the last PSD2 statement read.
        result = JEX_X509Ext_QcStatement_Psd2QcType_GetData(st, roles, ncaName, ncaId);
        filled = true;
    }
    return result;
}

}  // extern "C"
