// OsslRegistration of the private objects and extension methods, and the
// library's own extension lookup. OpenSSL's object table and method list
// are process-wide, so these tests have a program of their own, and the
// clean-up paths run in child processes.
#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <openssl/conf.h>
#include <openssl/err.h>
#include <openssl/objects.h>
#include <openssl/x509v3.h>

#include "openssl_ext/src/jex_openssl.h"
#include "openssl_ext/src/tests/extension_values.h"

namespace {

using jextest::Hex;

struct ExtFree {
    void operator()(X509_EXTENSION* e) const { X509_EXTENSION_free(e); }
};
using ExtPtr = std::unique_ptr<X509_EXTENSION, ExtFree>;

struct ObjectRow {
    const char* oid;
    const char* sn;  // nullptr: the object has no short name
    const char* ln;
};

const ObjectRow kObjects[] = {
    {"1.3.6.1.5.5.7.11.2", "id-qcs-pkixQCSyntax-v2", "id-qcs-pkixQCSyntax-v2"},
    {"0.4.0", "id-etsi", "id-etsi"},
    {"0.4.0.1862.1", "id-etsi-qcs", "id-etsi-qcs"},
    {"0.4.0.1862.1.1", "id-etsi-qcs-QcCompliance", "id-etsi-qcs-QcCompliance"},
    {"0.4.0.1862.1.2", "id-etsi-qcs-QcLimitValue", "id-etsi-qcs-QcLimitValue"},
    {"0.4.0.1862.1.3", "id-etsi-qcs-QcRetentionPeriod", "id-etsi-qcs-QcRetentionPeriod"},
    {"0.4.0.1862.1.4", "id-etsi-qcs-QcSSCD", "id-etsi-qcs-QcSSCD"},
    {"0.4.0.1862.1.5", "id-etsi-qcs-QcPDS", "id-etsi-qcs-QcPDS"},
    {"0.4.0.1862.1.6", "id-etsi-qcs-QcType", "id-etsi-qcs-QcType"},
    {"0.4.0.1862.1.6.1", "id-etsi-qct-esign", "id-etsi-qct-esign"},
    {"0.4.0.1862.1.6.2", "id-etsi-qct-eseal", "id-etsi-qct-eseal"},
    {"0.4.0.1862.1.6.3", "id-etsi-qct-web", "id-etsi-qct-web"},
    {"0.4.0.19422.1", "id-etsi-tsts", "id-etsi-tsts"},
    {"0.4.0.19422.1.1", "id-etsi-tsts-EuQCompliance", "id-etsi-tsts-EuQCompliance"},
    {"0.4.0.19495.1", "etsi-psd2-roles", "etsi-psd2-roles"},
    {"0.4.0.19495.2", "id-etsi-psd2-qcStatement", "id-etsi-psd2-qcStatement"},
    {"0.4.0.19495.1.1", "id-psd2-role-psp-as", "id-psd2-role-psp-as"},
    {"0.4.0.19495.1.2", "id-psd2-role-psp-pi", "id-psd2-role-psp-pi"},
    {"0.4.0.19495.1.3", "id-psd2-role-psp-ai", "id-psd2-role-psp-ai"},
    {"0.4.0.19495.1.4", "id-psd2-role-psp-ic", "id-psd2-role-psp-ic"},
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

class OsslRegistration : public ::testing::Test {
protected:
    static void SetUpTestSuite() { ASSERT_EQ(0, JEX_X509Ext_AddAll()); }
};

TEST_F(OsslRegistration, AllObjectsResolveByNameOidAndNumber)
{
    ASSERT_EQ(41u, sizeof(kObjects) / sizeof(kObjects[0]));
    std::vector<int> nids;
    for (const ObjectRow& row : kObjects) {
        const int nid = OBJ_txt2nid(row.oid);
        ASSERT_NE(NID_undef, nid) << row.oid;
        nids.push_back(nid);
        EXPECT_STREQ(row.ln, OBJ_nid2ln(nid)) << row.oid;
        if (row.sn) {
            EXPECT_STREQ(row.sn, OBJ_nid2sn(nid)) << row.oid;
            EXPECT_EQ(nid, OBJ_sn2nid(row.sn)) << row.oid;
        } else {
            EXPECT_EQ(nullptr, OBJ_nid2sn(nid)) << row.oid;
        }
        EXPECT_EQ(nid, OBJ_ln2nid(row.ln)) << row.oid;
        char dotted[128];
        OBJ_obj2txt(dotted, sizeof(dotted), OBJ_nid2obj(nid), 1);
        EXPECT_STREQ(row.oid, dotted);
    }
    // Every object has a number of its own, given at run time: the numbers
    // 1195-1214 belong to OpenSSL's own objects.
    std::vector<int> sorted = nids;
    std::sort(sorted.begin(), sorted.end());
    EXPECT_EQ(sorted.end(), std::adjacent_find(sorted.begin(), sorted.end()));
    EXPECT_STRNE("id-etsi-qcs-QcPDS", OBJ_nid2sn(1202));
    EXPECT_STRNE("id-etsi-psd2-qcStatement", OBJ_nid2sn(1210));
}

TEST_F(OsslRegistration, SecondRegistrationChangesNothing)
{
    jextest::TraceCapture trace;
    const int before = OBJ_new_nid(0);
    EXPECT_EQ(0, JEX_Obj_AddAll());
    EXPECT_EQ(before, OBJ_new_nid(0));
    EXPECT_NE(std::string::npos, trace.Text().find("OID byla jiz pridana"));
}

TEST_F(OsslRegistration, SecondAddAllAddsTheMethodsAgain)
{
    // The start-up registers every method twice; the second run meets the
    // objects flag set and adds eight more records of the same kind.
    jextest::TraceCapture trace;
    const int before = OBJ_new_nid(0);
    const X509V3_EXT_METHOD* firstQuorel = JEX_X509V3_EXT_get_nid(OBJ_txt2nid("1.3.6.1.4.1.51871.4.3"));
    ASSERT_EQ(0, JEX_X509Ext_AddAll());
    EXPECT_EQ(before, OBJ_new_nid(0));
    EXPECT_EQ(std::string::npos, trace.Text().find("OID="));
    const X509V3_EXT_METHOD* secondQuorel = JEX_X509V3_EXT_get_nid(OBJ_txt2nid("1.3.6.1.4.1.51871.4.3"));
    ASSERT_NE(nullptr, secondQuorel);
    EXPECT_NE(firstQuorel, secondQuorel);
    EXPECT_EQ(firstQuorel->i2s, secondQuorel->i2s);
    EXPECT_EQ(firstQuorel->ext_flags, secondQuorel->ext_flags);
    ExtPtr san(X509V3_EXT_conf_nid(nullptr, nullptr, NID_subject_alt_name,
                                   "otherName:1.3.6.1.4.1.51871.4.6;UTF8:12345,email:a@b.cz"));
    ASSERT_NE(nullptr, san);
    EXPECT_EQ("othername:Jex User ID:12345\nemail:a@b.cz", jextest::PrintExt(san.get()));
}

TEST_F(OsslRegistration, ObjectNames)
{
    struct Case {
        const char* in;
        int longName;
        const char* out;
    };
    const Case cases[] = {
        {"1.3.6.1.4.1.51871.4.3", 0, "Jex Quorel ID"},
        {"1.3.6.1.4.1.51871.4.3", 1, "Jex Quorel ID"},
        {"2.5.29.60", 0, "expiredCertsOnCRL"},
        {"expiredCertsOnCRL", 1, "X509v3 Expired Certificates On CRL"},
        {"Jex User ID", 0, "Jex User ID"},
        {"0.4.0.1862.1.6.1", 1, "id-etsi-qct-esign"},
        {"2.5.4.3", 0, "CN"},
        {"2.5.4.3", 1, "commonName"},
    };
    for (const Case& c : cases)
        EXPECT_STREQ(c.out, JEX_Obj_GetName(c.in, c.longName)) << c.in;
    const char* unknown = "1.2.3.4.5.6.7.8.9";
    EXPECT_EQ(unknown, JEX_Obj_GetName(unknown, 1));
    EXPECT_EQ(nullptr, JEX_Obj_GetName(nullptr, 0));
}

TEST_F(OsslRegistration, OwnLookupWinsForSubjectAltName)
{
    const X509V3_EXT_METHOD* ours = JEX_X509V3_EXT_get_nid(NID_subject_alt_name);
    const X509V3_EXT_METHOD* builtin = X509V3_EXT_get_nid(NID_subject_alt_name);
    ASSERT_NE(nullptr, ours);
    ASSERT_NE(nullptr, builtin);
    EXPECT_NE(ours, builtin);
    EXPECT_NE(ours->i2v, builtin->i2v);
    EXPECT_EQ(nullptr, JEX_X509V3_EXT_get_nid(-1));

    // One entry per line, the user id in clear.
    ExtPtr san(X509V3_EXT_conf_nid(nullptr, nullptr, NID_subject_alt_name,
                                   "otherName:1.3.6.1.4.1.51871.4.6;UTF8:12345,IP:2001:db8::1,email:a@b.cz,"
                                   "otherName:1.3.6.1.4.1.11801.2.1;UTF8:IK1,otherName:1.2.3.4;UTF8:x"));
    ASSERT_NE(nullptr, san);
    EXPECT_EQ("    othername:Jex User ID:12345\n    IP Address:2001:DB8:0:0:0:0:0:1\n    email:a@b.cz\n"
              "    othername:MPSV IK:IK1\n    othername::<unsupported>",
              jextest::PrintExt(san.get(), 4));

    const std::string longValue(300, 'x');
    ExtPtr tooLong(
        X509V3_EXT_conf_nid(nullptr, nullptr, NID_subject_alt_name, ("otherName:msUPN;UTF8:" + longValue).c_str()));
    ASSERT_NE(nullptr, tooLong);
    EXPECT_EQ("othername::<too long>", jextest::PrintExt(tooLong.get()));
    ExtPtr upn(X509V3_EXT_conf_nid(nullptr, nullptr, NID_subject_alt_name, "otherName:msUPN;UTF8:u@x.cz"));
    EXPECT_EQ("othername:Microsoft User Principal Name:u@x.cz", jextest::PrintExt(upn.get()));
    ExtPtr noString(
        X509V3_EXT_conf_nid(nullptr, nullptr, NID_subject_alt_name, "otherName:1.3.6.1.4.1.11801.2.3;BOOLEAN:TRUE"));
    // A value that is not a string type is printed as unsupported, never read as text.
    EXPECT_EQ("othername::<unsupported>", jextest::PrintExt(noString.get()));
}

TEST_F(OsslRegistration, OwnLookupReturnsTheAddedRecords)
{
    for (const char* oid : {"1.3.36.8.3.13", "2.5.29.60", "1.3.6.1.4.1.51871.4.7", "1.3.6.1.4.1.51871.5",
                            "1.3.6.1.4.1.51871.4.5", "1.3.6.1.4.1.51871.4.3"}) {
        const X509V3_EXT_METHOD* m = JEX_X509V3_EXT_get_nid(OBJ_txt2nid(oid));
        ASSERT_NE(nullptr, m) << oid;
        EXPECT_EQ(X509V3_EXT_DYNAMIC, m->ext_flags & X509V3_EXT_DYNAMIC) << oid;
        // OpenSSL's own lookup finds them too: there is no built-in for them.
        EXPECT_NE(nullptr, X509V3_EXT_get_nid(OBJ_txt2nid(oid))) << oid;
    }
    const X509V3_EXT_METHOD* qc = JEX_X509V3_EXT_get_nid(NID_qcStatements);
    ASSERT_NE(nullptr, qc);
    EXPECT_EQ(i2r_qcstats, qc->i2r);
}

const char* const kPdsAndPsd2Der =
    "3050"
    "3020 060604008E460105 3016 3014 160E 68747470733A2F2F782E637A2F70 1302 656E"
    "302C 0606040081982702 3022 3013 3011 060704008198270101 0C065053505F4153 0C03434E42 0C06435A2D434E42";

TEST_F(OsslRegistration, DoubleQcRegistrationDecodesAndFreesWithOneItem)
{
    // The start-up order: the full record first, the bad-PDS record later.
    ASSERT_EQ(0, JEX_X509Ext_QcStatements_Add());
    ASSERT_EQ(0, JEX_X509Ext_QcStatements_BadPDS_Add());
    ExtPtr ext(jextest::MakeExt(NID_qcStatements, Hex(kPdsAndPsd2Der)));

    const X509V3_EXT_METHOD* method = nullptr;
    void* value = JEX_X509V3_EXT_d2i(ext.get(), &method);
    ASSERT_NE(nullptr, value);
    ASSERT_NE(nullptr, method);
    // A value the full record takes is decoded, printed and freed with it.
    EXPECT_EQ(ASN1_ITEM_ref(QC_STATEMENTS), method->it);
    unsigned char* der = nullptr;
    int len = ASN1_item_i2d(static_cast<ASN1_VALUE*>(value), &der, ASN1_ITEM_ptr(method->it));
    EXPECT_EQ(Hex(kPdsAndPsd2Der), std::vector<unsigned char>(der, der + len));
    OPENSSL_free(der);
    JEX_X509V3_EXT_free(method, value);

    const std::string printed = jextest::PrintExt(ext.get());
    EXPECT_EQ(std::string::npos, printed.find("<bad data>")) << printed;
    EXPECT_NE(std::string::npos, printed.find("https://x.cz/p")) << printed;
    EXPECT_NE(std::string::npos, printed.find("CZ-CNB")) << printed;

    // Malformed PDS information (NULL in place of the location list) only
    // the "bad PDS" record takes; it still prints as bad data.
    ExtPtr bad(jextest::MakeExt(NID_qcStatements, Hex("300C 300A 060604008E460105 0500")));
    value = JEX_X509V3_EXT_d2i(bad.get(), &method);
    ASSERT_NE(nullptr, value);
    EXPECT_EQ(ASN1_ITEM_ref(QC_STATEMENTS_BADPDS), method->it);
    JEX_X509V3_EXT_free(method, value);
    EXPECT_EQ("id-etsi-qcs-QcPDS\n  <bad data>", jextest::PrintExt(bad.get()));
    EXPECT_EQ(0u, ERR_peek_error());

    // OpenSSL's own creation path picks either record; what it builds is
    // encoded and freed with that record's item either way.
    CONF* conf = NCONF_new(nullptr);
    const std::string text = "[pds]\nen = https://x.cz/p\n";
    BIO* bio = BIO_new_mem_buf(text.data(), static_cast<int>(text.size()));
    long errLine = 0;
    ASSERT_EQ(1, NCONF_load_bio(conf, bio, &errLine));
    BIO_free(bio);
    X509V3_CTX ctx;
    X509V3_set_ctx(&ctx, nullptr, nullptr, nullptr, nullptr, 0);
    X509V3_set_nconf(&ctx, conf);
    ExtPtr made(X509V3_EXT_nconf(conf, &ctx, "qcStatements", "id-etsi-qcs-QcPDS:@pds"));
    ASSERT_NE(nullptr, made);
    EXPECT_EQ(Hex("3022 3020 060604008E460105 3016 3014 160E 68747470733A2F2F782E637A2F70 1302 656E"),
              jextest::ExtValue(made.get()));
    NCONF_free(conf);

    // The library's readers decode with the full item directly.
    int* roles = nullptr;
    char* name = nullptr;
    char* id = nullptr;
    ASSERT_EQ(0, JEX_X509Ext_QcStatements_GetPsd2QcType(ext.get(), &roles, &name, &id));
    EXPECT_STREQ("CZ-CNB", id);
    free(roles);
    free(name);
    free(id);
}

// The records are tried in their order until one takes the value: a value
// only a later record takes leaves no error behind; one that none takes
// names the first (the full qcStatements record) and prints as a parse error.
TEST_F(OsslRegistration, EachRecordIsTriedInTurnAndNoneTakingNamesTheFirst)
{
    ASSERT_EQ(0, JEX_X509Ext_QcStatements_Add());
    ASSERT_EQ(0, JEX_X509Ext_QcStatements_BadPDS_Add());
    ERR_clear_error();
    const X509V3_EXT_METHOD* method = nullptr;
    ExtPtr bad(jextest::MakeExt(NID_qcStatements, Hex("300C 300A 060604008E460105 0500")));
    void* value = JEX_X509V3_EXT_d2i(bad.get(), &method);
    ASSERT_NE(nullptr, value);
    EXPECT_EQ(ASN1_ITEM_ref(QC_STATEMENTS_BADPDS), method->it);
    EXPECT_EQ(0u, ERR_peek_error());
    JEX_X509V3_EXT_free(method, value);

    ExtPtr broken(jextest::MakeExt(NID_qcStatements, Hex("0500")));
    method = nullptr;
    EXPECT_EQ(nullptr, JEX_X509V3_EXT_d2i(broken.get(), &method));
    ASSERT_NE(nullptr, method);
    EXPECT_EQ(ASN1_ITEM_ref(QC_STATEMENTS), method->it);
    ERR_clear_error();
    EXPECT_EQ("  <Parse Error>", jextest::PrintExt(broken.get(), 2, X509V3_EXT_ERROR_UNKNOWN));
}

// Child-process checks: exit code 0 when every expectation held, else the
// number of the first that failed.
void CleanupThenRegisterAgain()
{
    jextest::TraceCapture trace;
    if (JEX_OpenSSL_Crypto_Cleanup() != 1)  // the trace keeps the frame: leave gives 1
        std::_Exit(1);
    // The objects OpenSSL still holds under the same OIDs and names count as
    // registered: nothing is created and nothing refused.
    const int before = OBJ_new_nid(0);
    if (JEX_Obj_AddAll() != 0)
        std::_Exit(2);
    if (trace.Text().find("OID=") != std::string::npos || OBJ_new_nid(0) != before)
        std::_Exit(3);
    int (*const adders[])(void) = {
        JEX_X509Ext_CommonPkiCertHash_Add, JEX_X509Ext_ExpiredCertsOnCRL_Add,  JEX_X509Ext_JexCertInterconnection_Add,
        JEX_X509Ext_JexStatements_Add,     JEX_X509Ext_JexMobileSignature_Add, JEX_X509Ext_JexQuorelId_Add,
        JEX_X509Ext_SubjectAltName_Add,
    };
    for (auto adder : adders)
        if (adder() != 0)
            std::_Exit(4);
    if (JEX_X509Ext_AddAll() != 0 || JEX_X509Ext_AllRegistered() != 0)
        std::_Exit(5);
    if (JEX_X509Ext_QcStatements_Add() != 0 || JEX_X509Ext_QcStatements_BadPDS_Add() != 0)
        std::_Exit(6);
    // Objects keep working: names still resolve.
    if (std::strcmp(JEX_Obj_GetName("1.3.6.1.4.1.51871.4.3", 1), "Jex Quorel ID") != 0)
        std::_Exit(7);
    std::_Exit(0);
}

TEST_F(OsslRegistration, AfterCleanupTheHeldObjectsCountAsRegistered)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(CleanupThenRegisterAgain(), ::testing::ExitedWithCode(0), "");
}

struct HeldObject {
    const char* oid;
    const char* sn;
    const char* ln;
};

// Registration over an object table that already holds an object: the same
// OID under the same names is ours; the OID under other names, or one of the
// names under another OID, is refused on that row, and no extension method
// can then be added. 0 when every expectation held, else the first failing.
int RegisterOver(const HeldObject& held, const char* refused)
{
    const int heldNid = OBJ_create(held.oid, held.sn, held.ln);
    if (heldNid == NID_undef)
        return 1;
    jextest::TraceCapture trace;
    const int objects = JEX_Obj_AddAll();
    if (!refused) {
        if (objects != 0 || JEX_X509Ext_AddAll() != 0 || JEX_X509Ext_AllRegistered() != 0)
            return 2;
        // The held object is the one in use.
        if (OBJ_txt2nid(held.oid) != heldNid || OBJ_ln2nid(held.ln) != heldNid)
            return 3;
        return JEX_Obj_AddAll() == 0 && trace.Text().find("OID byla jiz pridana") != std::string::npos ? 0 : 4;
    }
    if (objects != -1 || trace.Text().find(refused) == std::string::npos)
        return 5;
    if (JEX_X509Ext_AddAll() != -1 || JEX_X509Ext_JexQuorelId_Add() != -1 || JEX_X509Ext_AllRegistered() != -1)
        return 6;
    return JEX_Obj_AddAll() == -1 ? 0 : 7;  // refused again, not taken as done
}

TEST(OsslRegistrationOverHeldObjects, SameOidAndNamesCountOthersAreRefused)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    const struct {
        HeldObject held;
        const char* refused;  // the error text, or none when the registration succeeds
    } cases[] = {
        {{"1.3.6.1.4.1.51871.4.3", nullptr, "Jex Quorel ID"}, nullptr},
        {{"1.2.203.7064.1.1.12.20180406", "eOP KeyOriginProof", "eOP Proof of the Origin of the Key"}, nullptr},
        {{"1.3.6.1.4.1.51871.4.3", "quorel", "Another Quorel ID"}, "OID=1.3.6.1.4.1.51871.4.3 (Jex Quorel ID)"},
        {{"1.3.36.8.3.13", "Common PKI CertHash", "Common PKI CertHash"}, "OID=1.3.36.8.3.13 (Common PKI CertHash)"},
        {{"1.2.3.4.77", nullptr, "Jex Quorel ID"}, "OID=1.3.6.1.4.1.51871.4.3 (Jex Quorel ID)"},
        {{"1.2.3.4.78", "expiredCertsOnCRL", "Expired elsewhere"},
         "OID=2.5.29.60 (X509v3 Expired Certificates On CRL)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.held.oid) + " " + c.held.ln);
        EXPECT_EXIT(std::_Exit(RegisterOver(c.held, c.refused)), ::testing::ExitedWithCode(0), "");
    }
}

void ExtensionCleanup()
{
    JEX_X509Ext_Cleanup();
    if (JEX_X509V3_EXT_get_nid(NID_qcStatements) != nullptr)
        std::_Exit(1);
    // subjectAltName falls back to OpenSSL's built-in method.
    if (JEX_X509V3_EXT_get_nid(NID_subject_alt_name) != X509V3_EXT_get_nid(NID_subject_alt_name))
        std::_Exit(2);
    if (JEX_X509Ext_QcStatements_Add() != 0)
        std::_Exit(3);
    const X509V3_EXT_METHOD* qc = JEX_X509V3_EXT_get_nid(NID_qcStatements);
    if (!qc || qc->it != ASN1_ITEM_ref(QC_STATEMENTS))
        std::_Exit(4);
    std::_Exit(0);
}

TEST_F(OsslRegistration, ExtensionCleanupEmptiesBothLookups)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(ExtensionCleanup(), ::testing::ExitedWithCode(0), "");
}

}  // namespace
