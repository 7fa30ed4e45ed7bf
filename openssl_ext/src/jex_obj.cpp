// Private objects: creation in OpenSSL's object table, names, run-time NIDs.
#include <atomic>
#include <cstring>

#include <openssl/objects.h>

#include "openssl_ext/src/internal/jex_internal.h"
#include "openssl_ext/src/internal/jex_objects.h"
#include "openssl_ext/src/internal/jex_ossl_ptr.h"
#include "openssl_ext/src/jex_obj.h"

namespace {

// Plain integer: registration runs on the start-up thread before any use.
int g_objectsRegistered = 0;

struct EtsiRow {
    const char* oid;
    const char* name;
};

// Order matters: they are created in this order when OpenSSL lacks them.
constexpr EtsiRow kEtsiObjects[JEX_ETSI_COUNT] = {
    {"1.3.6.1.5.5.7.11.2", "id-qcs-pkixQCSyntax-v2"},
    {"0.4.0", "id-etsi"},
    {"0.4.0.1862.1", "id-etsi-qcs"},
    {"0.4.0.1862.1.1", "id-etsi-qcs-QcCompliance"},
    {"0.4.0.1862.1.2", "id-etsi-qcs-QcLimitValue"},
    {"0.4.0.1862.1.3", "id-etsi-qcs-QcRetentionPeriod"},
    {"0.4.0.1862.1.4", "id-etsi-qcs-QcSSCD"},
    {"0.4.0.1862.1.5", "id-etsi-qcs-QcPDS"},
    {"0.4.0.1862.1.6", "id-etsi-qcs-QcType"},
    {"0.4.0.1862.1.6.1", "id-etsi-qct-esign"},
    {"0.4.0.1862.1.6.2", "id-etsi-qct-eseal"},
    {"0.4.0.1862.1.6.3", "id-etsi-qct-web"},
    {"0.4.0.19422.1", "id-etsi-tsts"},
    {"0.4.0.19422.1.1", "id-etsi-tsts-EuQCompliance"},
    {"0.4.0.19495.1", "etsi-psd2-roles"},
    {"0.4.0.19495.2", "id-etsi-psd2-qcStatement"},
    {"0.4.0.19495.1.1", "id-psd2-role-psp-as"},
    {"0.4.0.19495.1.2", "id-psd2-role-psp-pi"},
    {"0.4.0.19495.1.3", "id-psd2-role-psp-ai"},
    {"0.4.0.19495.1.4", "id-psd2-role-psp-ic"},
};

// Filled at registration, or on first use when OpenSSL knows the object
// already; read by the qcStatements selector during decoding.
std::atomic<int> g_etsiNids[JEX_ETSI_COUNT] = {};

struct PrivateRow {
    const char* oid;
    const char* sn;
    const char* ln;
};

constexpr PrivateRow kPrivateObjects[] = {
    {"1.3.36.8.3.13", nullptr, "Common PKI CertHash"},
    {"1.2.203.7064.1.1.12.20180406", "eOP KeyOriginProof", "eOP Proof of the Origin of the Key"},
    {"1.3.6.1.4.1.51871.4.1", nullptr, "Jex Smart Card Info (ST 3.0)"},
    {"1.3.6.1.4.1.51871.4.8", nullptr, "Jex Smart Card Info QSCD (ST 3.5)"},
    {"1.3.6.1.4.1.51871.4.10", nullptr, "Jex Smart Card Info QSCD (ST 3.7)"},
    {"1.3.6.1.4.1.51871.4.9", nullptr, "Jex Service QSCD Info"},
    {"1.3.6.1.4.1.51871.4.11", nullptr, "Jex Service QSCD Info V2"},
    {"1.3.6.1.4.1.51871.4.11.1", "JexProofRelatedDataRemoteSign",
     "Jex Service QSCD Info V2 Proof Related Data for Remote Sign"},
    {"1.3.6.1.4.1.51871.4.7", nullptr, "Jex Certificates Interconnection"},
    {"1.3.6.1.4.1.51871.4.2", nullptr, "Jex Crypto Service Provider"},
    {"1.3.6.1.4.1.51871.4.12", nullptr, "Jex Document Hashes"},
    {"1.3.6.1.4.1.51871.4.3", nullptr, "Jex Quorel ID"},
    {"1.3.6.1.4.1.51871.4.4", nullptr, "Jex RA ID"},
    {"1.3.6.1.4.1.51871.4.13", nullptr, "Jex Session ID"},
    {"1.3.6.1.4.1.51871.4.5", nullptr, "Jex Mobile Signature"},
    {"1.3.6.1.4.1.51871.4.6", nullptr, "Jex User ID"},
    {"1.3.6.1.4.1.51871.5", nullptr, "Jex Statements"},
    {"2.5.29.60", "expiredCertsOnCRL", "X509v3 Expired Certificates On CRL"},
    {"1.3.6.1.4.1.11801.2.3", nullptr, "MPSV IDS"},
    {"1.3.6.1.4.1.11801.2.1", nullptr, "MPSV IK"},
    {"1.3.6.1.4.1.311.10.3.12", "msDocumentSigning", "Microsoft Document Signing"},
};

// The ETSI/PSD2 objects are part of the table the library starts from: an
// OpenSSL that already knows one keeps its NID.
int AddEtsiObjects()
{
    for (int i = 0; i < JEX_ETSI_COUNT; ++i) {
        const EtsiRow& row = kEtsiObjects[i];
        int nid = OBJ_txt2nid(row.oid);
        if (nid == NID_undef) {
            nid = OBJ_create(row.oid, row.name, row.name);
            if (nid == NID_undef) {
                JEX_ERROR("OID=%s (%s)", row.oid, row.name);
                JEX_OSSL_ERROR();
                return -1;
            }
        }
        g_etsiNids[i].store(nid, std::memory_order_relaxed);
    }
    return 0;
}

bool SameName(const char* held, const char* wanted)
{
    return held == wanted || (held && wanted && std::strcmp(held, wanted) == 0);
}

// 1 when OpenSSL holds the row's OID under exactly the row's names (a
// registration before a clean-up), 0 when it does not know the OID, -1 when
// it knows it under other names.
int HeldAsRow(const PrivateRow& row)
{
    jexossl::Asn1ObjectPtr obj(OBJ_txt2obj(row.oid, 1));
    const int nid = obj ? OBJ_obj2nid(obj.get()) : NID_undef;
    if (nid == NID_undef)
        return 0;
    return SameName(OBJ_nid2sn(nid), row.sn) && SameName(OBJ_nid2ln(nid), row.ln) ? 1 : -1;
}

}  // namespace

int JEXint_EtsiNid(int which)
{
    if (which < 0 || which >= JEX_ETSI_COUNT)
        return NID_undef;
    int nid = g_etsiNids[which].load(std::memory_order_relaxed);
    if (nid == NID_undef) {
        nid = OBJ_txt2nid(kEtsiObjects[which].oid);
        g_etsiNids[which].store(nid, std::memory_order_relaxed);
    }
    return nid;
}

const char* JEXint_EtsiName(int which)
{
    if (which < 0 || which >= JEX_ETSI_COUNT)
        return "";
    return kEtsiObjects[which].name;
}

int JEXint_ObjectsRegistered(void)
{
    return g_objectsRegistered;
}

void JEXint_ClearObjectsRegistered(void)
{
    g_objectsRegistered = 0;
}

extern "C" {

int JEX_Obj_AddAll(void)
{
    JEX_TRACE_FRAME();
    if (g_objectsRegistered) {
        JEX_INFO("OID byla jiz pridana");
        return 0;
    }
    if (AddEtsiObjects() != 0)
        return -1;
    // The clean-up leaves the objects in OpenSSL's table, where OBJ_create
    // refuses them: one held under the same OID and names is ours already.
    for (const PrivateRow& row : kPrivateObjects) {
        const int held = HeldAsRow(row);
        if (held == 1)
            continue;
        if (held < 0) {
            JEX_ERROR("OID=%s (%s)", row.oid, row.ln ? row.ln : row.sn);
            return -1;
        }
        if (OBJ_create(row.oid, row.sn, row.ln) == NID_undef) {
            JEX_ERROR("OID=%s (%s)", row.oid, row.ln ? row.ln : row.sn);
            JEX_OSSL_ERROR();
            return -1;
        }
    }
    g_objectsRegistered = 1;
    return 0;
}

const char* JEX_Obj_GetName(const char* obj, int longName)
{
    JEX_TRACE_FRAME();
    if (!g_objectsRegistered)
        JEX_Obj_AddAll();
    if (!obj)
        return obj;
    int nid = OBJ_txt2nid(obj);
    if (nid == NID_undef) {
        ERR_clear_error();
        return obj;
    }
    const char* sn = OBJ_nid2sn(nid);
    const char* ln = OBJ_nid2ln(nid);
    const char* name = longName ? (ln ? ln : sn) : (sn ? sn : ln);
    return name ? name : obj;
}

}  // extern "C"
