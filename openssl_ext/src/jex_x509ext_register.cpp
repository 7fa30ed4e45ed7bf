// Extension-method adders and the library's own extension lookup.
//
// OpenSSL 3.0 always prefers its built-in methods (subjectAltName among
// them), so the library keeps its own list of the records it added, searched
// before OpenSSL's, and decodes and prints through it.
#include <algorithm>
#include <cstddef>
#include <vector>

#include <openssl/err.h>

#include <openssl/objects.h>

#include "openssl_ext/src/internal/jex_internal.h"
#include "openssl_ext/src/internal/jex_ossl_ptr.h"
#include "openssl_ext/src/internal/jex_objects.h"
#include "openssl_ext/src/internal/jex_x509ext_int.h"
#include "openssl_ext/src/jex_obj.h"
#include "openssl_ext/src/jex_qcstatements.h"
#include "openssl_ext/src/jex_x509ext.h"

namespace {

// Own copies of the added records, in call order: OpenSSL's clean-up frees
// the ones handed to it.
// Never destroyed: like OpenSSL's own list it lives until the process ends,
// and lookups from other libraries' clean-up at exit stay valid.
std::vector<X509V3_EXT_METHOD*>& Records()
{
    static auto* records = new std::vector<X509V3_EXT_METHOD*>;
    return *records;
}

// Old-style value functions with the exact signatures the record expects.
template <class T, T* (*NewF)(), void (*FreeF)(T*), T* (*D2iF)(T**, const unsigned char**, long),
          int (*I2dF)(const T*, unsigned char**)>
struct OldStyle {
    static void* New() { return NewF(); }
    static void Free(void* v) { FreeF(static_cast<T*>(v)); }
    static void* D2i(void* v, const unsigned char** pp, long len) { return D2iF(reinterpret_cast<T**>(v), pp, len); }
    static int I2d(const void* v, unsigned char** pp) { return I2dF(static_cast<const T*>(v), pp); }
};

using CertHashFns = OldStyle<COMMON_PKI_CERT_HASH, COMMON_PKI_CERT_HASH_new, COMMON_PKI_CERT_HASH_free,
                             d2i_COMMON_PKI_CERT_HASH, i2d_COMMON_PKI_CERT_HASH>;
using GenTimeFns = OldStyle<ASN1_GENERALIZEDTIME, ASN1_GENERALIZEDTIME_new, ASN1_GENERALIZEDTIME_free,
                            d2i_ASN1_GENERALIZEDTIME, i2d_ASN1_GENERALIZEDTIME>;
using VisibleFns = OldStyle<ASN1_VISIBLESTRING, ASN1_VISIBLESTRING_new, ASN1_VISIBLESTRING_free, d2i_ASN1_VISIBLESTRING,
                            i2d_ASN1_VISIBLESTRING>;
using GenNamesFns =
    OldStyle<GENERAL_NAMES, GENERAL_NAMES_new, GENERAL_NAMES_free, d2i_GENERAL_NAMES, i2d_GENERAL_NAMES>;

void* SanV2i(const X509V3_EXT_METHOD* method, X509V3_CTX* ctx, STACK_OF(CONF_VALUE) * values)
{
    return v2i_GENERAL_NAMES(method, ctx, values);
}

// A record whose values are coded by an ASN.1 item, printed raw.
X509V3_EXT_METHOD ItemRecord(int nid, ASN1_ITEM_EXP* it, X509V3_EXT_I2R i2r)
{
    X509V3_EXT_METHOD rec{};
    rec.ext_nid = nid;
    rec.ext_flags = X509V3_EXT_DYNAMIC | X509V3_EXT_MULTILINE;
    rec.it = it;
    rec.i2r = i2r;
    return rec;
}

// A record with old-style value functions; the NID is set by the adder.
template <class Fns>
X509V3_EXT_METHOD OldStyleRecord(int flags)
{
    X509V3_EXT_METHOD rec{};
    rec.ext_flags = flags;
    rec.ext_new = Fns::New;
    rec.ext_free = Fns::Free;
    rec.d2i = Fns::D2i;
    rec.i2d = Fns::I2d;
    return rec;
}

int AddRecord(const X509V3_EXT_METHOD& rec)
{
    // OpenSSL frees records flagged dynamic with OPENSSL_free.
    jexossl::OpensslBytesPtr<X509V3_EXT_METHOD> forOpenSsl(
        static_cast<X509V3_EXT_METHOD*>(OPENSSL_malloc(sizeof(X509V3_EXT_METHOD))));
    if (!forOpenSsl)
        std::abort();
    *forOpenSsl = rec;
    if (!X509V3_EXT_add(forOpenSsl.get())) {
        JEX_ERROR("X509V3_EXT_add");
        JEX_OSSL_ERROR();
        return -1;
    }
    forOpenSsl.release();  // now OpenSSL's
    auto* own = static_cast<X509V3_EXT_METHOD*>(jexossl::XMalloc(sizeof(X509V3_EXT_METHOD)));
    *own = rec;
    Records().push_back(own);
    return 0;
}

// Common shape of the adders of the private extensions.
int AddPrivate(const char* oid, X509V3_EXT_METHOD rec)
{
    if (!JEXint_ObjectsRegistered() && JEX_Obj_AddAll() != 0)
        return -1;
    int nid = OBJ_txt2nid(oid);
    if (nid == NID_undef) {
        JEX_ERROR("OBJ_txt2nid(%s)", oid);
        JEX_OSSL_ERROR();
        return -1;
    }
    rec.ext_nid = nid;
    return AddRecord(rec);
}

bool HasOwnRecord(int nid)
{
    const auto& records = Records();
    return std::any_of(records.begin(), records.end(), [nid](const X509V3_EXT_METHOD* m) { return m->ext_nid == nid; });
}

int UnknownExtPrint(BIO* out, const unsigned char* data, int len, unsigned long flags, int indent, int supported)
{
    switch (flags & X509V3_EXT_UNKNOWN_MASK) {
    case X509V3_EXT_DEFAULT:
        return 0;
    case X509V3_EXT_ERROR_UNKNOWN:
        BIO_printf(out, "%*s%s", indent, "", supported ? "<Parse Error>" : "<Not Supported>");
        return 1;
    case X509V3_EXT_PARSE_UNKNOWN:
        return ASN1_parse_dump(out, data, len, indent, -1);
    case X509V3_EXT_DUMP_UNKNOWN:
        return BIO_dump_indent(out, reinterpret_cast<const char*>(data), len, indent);
    default:
        return 1;
    }
}

// Offers the records to try for a value to take, in order, until it takes
// one; that record, or null. Normally the newest added record first, then
// OpenSSL's own. qcStatements has a full and a "bad PDS" record: the full one
// decodes first, so well-formed PDS and PSD2 statements keep their content,
// and the "bad PDS" one only takes values the full one refuses. No list is
// built: the value nearly always decodes with the first, and the adders run
// more than once (the crypto library registers a second time), so the records
// can hold many.
template <class Take>
const X509V3_EXT_METHOD* FirstTaken(int nid, Take&& take)
{
    const auto& records = Records();
    const bool qc = nid == NID_qcStatements;
    bool any = false;
    for (auto it = records.rbegin(); it != records.rend(); ++it) {
        if ((*it)->ext_nid != nid)
            continue;
        any = true;
        if ((!qc || (*it)->it == ASN1_ITEM_ref(QC_STATEMENTS)) && take(*it))
            return *it;
    }
    if (qc) {
        for (auto it = records.rbegin(); it != records.rend(); ++it)
            if ((*it)->ext_nid == nid && (*it)->it != ASN1_ITEM_ref(QC_STATEMENTS) && take(*it))
                return *it;
    }
    if (!any)
        if (const X509V3_EXT_METHOD* builtIn = X509V3_EXT_get_nid(nid))
            if (take(builtIn))
                return builtIn;
    return nullptr;
}

// Decodes with the first record that takes the value; *method receives that
// record (the one whose item must free the value), or the first candidate
// when none decodes.
void* DecodeWithFallback(const X509_EXTENSION* ext, const X509V3_EXT_METHOD** method)
{
    *method = nullptr;
    if (!ext)
        return nullptr;
    const int nid = OBJ_obj2nid(X509_EXTENSION_get_object(const_cast<X509_EXTENSION*>(ext)));
    if (nid == NID_undef)
        return nullptr;
    const X509V3_EXT_METHOD* first = nullptr;
    void* value = nullptr;
    const X509V3_EXT_METHOD* taker = FirstTaken(nid, [&](const X509V3_EXT_METHOD* m) {
        if (!first)
            first = m;
        value = JEX_X509V3_EXT_d2i_method(m, ext);
        return value != nullptr;
    });
    if (taker && taker != first)
        ERR_clear_error();  // the earlier refusals are not failures
    *method = taker ? taker : first;
    return value;
}

}  // namespace

extern "C" {

int JEX_X509Ext_CommonPkiCertHash_Add(void)
{
    JEX_TRACE_FRAME();
    X509V3_EXT_METHOD rec = OldStyleRecord<CertHashFns>(X509V3_EXT_DYNAMIC | X509V3_EXT_MULTILINE);
    rec.i2r = JEXint_i2r_CommonPkiCertHash;
    return AddPrivate(kOidCommonPkiCertHash, rec);
}

int JEX_X509Ext_ExpiredCertsOnCRL_Add(void)
{
    JEX_TRACE_FRAME();
    X509V3_EXT_METHOD rec = OldStyleRecord<GenTimeFns>(X509V3_EXT_DYNAMIC);
    rec.i2r = JEXint_i2r_ExpiredCertsOnCRL;
    return AddPrivate(kOidExpiredCertsOnCRL, rec);
}

int JEX_X509Ext_JexCertInterconnection_Add(void)
{
    JEX_TRACE_FRAME();
    return AddPrivate(kOidCertInterconnection,
                      ItemRecord(0, ASN1_ITEM_ref(JEX_CERT_INTERCONNECTION), JEXint_i2r_CertInterconnection));
}

int JEX_X509Ext_JexStatements_Add(void)
{
    JEX_TRACE_FRAME();
    return AddPrivate(kOidJexStatements, ItemRecord(0, ASN1_ITEM_ref(JEX_STATEMENTS), JEXint_i2r_Statements));
}

int JEX_X509Ext_JexMobileSignature_Add(void)
{
    JEX_TRACE_FRAME();
    return AddPrivate(kOidMobileSignature, ItemRecord(0, ASN1_ITEM_ref(JEX_MOBILE_SIGN), JEXint_i2r_MobileSignature));
}

int JEX_X509Ext_JexQuorelId_Add(void)
{
    JEX_TRACE_FRAME();
    X509V3_EXT_METHOD rec = OldStyleRecord<VisibleFns>(X509V3_EXT_DYNAMIC);
    rec.i2s = JEXint_i2s_QuorelId;
    return AddPrivate(kOidQuorelId, rec);
}

int JEX_X509Ext_QcStatements_Add(void)
{
    JEX_TRACE_FRAME();
    X509V3_EXT_METHOD rec = ItemRecord(NID_qcStatements, ASN1_ITEM_ref(QC_STATEMENTS), i2r_qcstats);
    rec.r2i = r2i_qcstats;
    return AddRecord(rec);
}

int JEX_X509Ext_QcStatements_BadPDS_Add(void)
{
    JEX_TRACE_FRAME();
    X509V3_EXT_METHOD rec = ItemRecord(NID_qcStatements, ASN1_ITEM_ref(QC_STATEMENTS_BADPDS), i2r_qcstats);
    rec.r2i = r2i_qcstats;
    return AddRecord(rec);
}

int JEX_X509Ext_SubjectAltName_Add(void)
{
    JEX_TRACE_FRAME();
    if (!JEXint_ObjectsRegistered() && JEX_Obj_AddAll() != 0)
        return -1;
    X509V3_EXT_METHOD rec = OldStyleRecord<GenNamesFns>(X509V3_EXT_DYNAMIC | X509V3_EXT_MULTILINE);
    rec.ext_nid = NID_subject_alt_name;
    rec.i2v = JEXint_i2v_SubjectAltName;
    rec.v2i = SanV2i;
    return AddRecord(rec);
}

int JEX_X509Ext_AddAll(void)
{
    JEX_TRACE_FRAME();
    if (!JEXint_ObjectsRegistered())
        JEX_Obj_AddAll();
    int (*const adders[])(void) = {
        JEX_X509Ext_CommonPkiCertHash_Add, JEX_X509Ext_ExpiredCertsOnCRL_Add,  JEX_X509Ext_JexCertInterconnection_Add,
        JEX_X509Ext_JexStatements_Add,     JEX_X509Ext_JexMobileSignature_Add, JEX_X509Ext_JexQuorelId_Add,
        JEX_X509Ext_QcStatements_Add,      JEX_X509Ext_SubjectAltName_Add,
    };
    for (auto adder : adders)
        if (adder() != 0)
            return -1;
    return 0;
}

int JEX_X509Ext_AllRegistered(void)
{
    JEX_TRACE_FRAME();
    if (!JEXint_ObjectsRegistered())
        return -1;
    const char* const privateOids[] = {kOidCommonPkiCertHash, kOidExpiredCertsOnCRL, kOidCertInterconnection,
                                       kOidJexStatements,     kOidMobileSignature,   kOidQuorelId};
    std::vector<int> nids = {NID_qcStatements, NID_subject_alt_name};
    for (const char* oid : privateOids) {
        jexossl::Asn1ObjectPtr obj(OBJ_txt2obj(oid, 1));
        nids.push_back(obj ? OBJ_obj2nid(obj.get()) : NID_undef);
    }
    // Ours in front, and OpenSSL's own lookup (creation from configuration
    // text, OpenSSL's printers) finding one too.
    for (int nid : nids)
        if (nid == NID_undef || !HasOwnRecord(nid) || !X509V3_EXT_get_nid(nid))
            return -1;
    return 0;
}

const X509V3_EXT_METHOD* JEX_X509V3_EXT_get_nid(int nid)
{
    JEX_TRACE_FRAME();
    if (nid < 0)
        return nullptr;
    const auto& records = Records();
    for (auto it = records.rbegin(); it != records.rend(); ++it)
        if ((*it)->ext_nid == nid)
            return *it;
    return X509V3_EXT_get_nid(nid);
}

const X509V3_EXT_METHOD* JEX_X509V3_EXT_get(const X509_EXTENSION* ext)
{
    JEX_TRACE_FRAME();
    if (!ext)
        return nullptr;
    int nid = OBJ_obj2nid(X509_EXTENSION_get_object(const_cast<X509_EXTENSION*>(ext)));
    if (nid == NID_undef)
        return nullptr;
    return JEX_X509V3_EXT_get_nid(nid);
}

void* JEX_X509V3_EXT_d2i_method(const X509V3_EXT_METHOD* method, const X509_EXTENSION* ext)
{
    JEX_TRACE_FRAME();
    if (!method || !ext)
        return nullptr;
    const ASN1_OCTET_STRING* data = X509_EXTENSION_get_data(const_cast<X509_EXTENSION*>(ext));
    const unsigned char* p = ASN1_STRING_get0_data(data);
    long len = ASN1_STRING_length(data);
    if (method->it)
        return ASN1_item_d2i(nullptr, &p, len, ASN1_ITEM_ptr(method->it));
    if (!method->d2i)
        return nullptr;
    return method->d2i(nullptr, &p, len);
}

void* JEX_X509V3_EXT_d2i(const X509_EXTENSION* ext, const X509V3_EXT_METHOD** method)
{
    JEX_TRACE_FRAME();
    if (method)
        *method = nullptr;
    const X509V3_EXT_METHOD* m = nullptr;
    void* value = DecodeWithFallback(ext, &m);
    if (method)
        *method = m;
    return value;
}

void JEX_X509V3_EXT_free(const X509V3_EXT_METHOD* method, void* value)
{
    JEX_TRACE_FRAME();
    if (!method || !value)
        return;
    if (method->it)
        ASN1_item_free(static_cast<ASN1_VALUE*>(value), ASN1_ITEM_ptr(method->it));
    else if (method->ext_free)
        method->ext_free(value);
}

int JEX_X509V3_EXT_print(BIO* out, const X509_EXTENSION* ext, unsigned long flags, int indent)
{
    JEX_TRACE_FRAME();
    if (!out || !ext)
        return 0;
    const ASN1_OCTET_STRING* data = X509_EXTENSION_get_data(const_cast<X509_EXTENSION*>(ext));
    const unsigned char* raw = ASN1_STRING_get0_data(data);
    const int rawLen = ASN1_STRING_length(data);
    const X509V3_EXT_METHOD* method = nullptr;
    void* decodedValue = DecodeWithFallback(ext, &method);
    if (!method)
        return UnknownExtPrint(out, raw, rawLen, flags, indent, 0);
    // The value's type is known only to its method, which frees it.
    struct MethodValue {
        const X509V3_EXT_METHOD* method;
        void* value;
        ~MethodValue() { JEX_X509V3_EXT_free(method, value); }
    } decoded{method, decodedValue};
    void* value = decoded.value;
    if (!value) {
        ERR_clear_error();
        return UnknownExtPrint(out, raw, rawLen, flags, indent, 1);
    }
    int ok = 1;
    if (method->i2s) {
        jexossl::OpensslBytesPtr<char> text(method->i2s(method, value));
        if (!text)
            ok = 0;
        else
            BIO_printf(out, "%*s%s", indent, "", text.get());
    } else if (method->i2v) {
        jexossl::ConfValuesPtr values(method->i2v(method, value, nullptr));
        if (!values)
            ok = 0;
        else
            X509V3_EXT_val_prn(out, values.get(), indent, method->ext_flags & X509V3_EXT_MULTILINE);
    } else if (method->i2r) {
        ok = method->i2r(method, value, out, indent) ? 1 : 0;
    } else {
        ok = 0;
    }
    return ok;
}

void JEX_X509Ext_Cleanup(void)
{
    JEX_TRACE_FRAME();
    X509V3_EXT_cleanup();
    for (X509V3_EXT_METHOD* rec : Records())
        std::free(rec);
    Records().clear();
}

}  // extern "C"
