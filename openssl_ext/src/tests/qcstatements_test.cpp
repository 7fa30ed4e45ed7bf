// qcStatements: configuration text to DER, builders and readers, printing
// under the full and the "bad PDS" layout.
#include <cstdlib>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <openssl/conf.h>
#include <openssl/err.h>
#include <openssl/objects.h>

#include "openssl_ext/src/jex_openssl.h"
#include "openssl_ext/src/tests/extension_values.h"

namespace {

using jextest::ExtValue;
using jextest::Hex;

struct ExtFree {
    void operator()(X509_EXTENSION* e) const { X509_EXTENSION_free(e); }
};
using ExtPtr = std::unique_ptr<X509_EXTENSION, ExtFree>;

// Records as the two adders build them, for calling the printer and reader
// directly with either layout.
X509V3_EXT_METHOD QcMethod(bool badPds)
{
    X509V3_EXT_METHOD m{};
    m.ext_nid = NID_qcStatements;
    m.ext_flags = X509V3_EXT_MULTILINE;
    m.it = badPds ? ASN1_ITEM_ref(QC_STATEMENTS_BADPDS) : ASN1_ITEM_ref(QC_STATEMENTS);
    m.i2r = i2r_qcstats;
    m.r2i = r2i_qcstats;
    return m;
}

// Decodes DER with the record's item and prints it with the record.
std::string PrintWith(bool badPds, const std::vector<unsigned char>& der, bool* decoded = nullptr,
                      std::vector<unsigned char>* reEncoded = nullptr)
{
    X509V3_EXT_METHOD m = QcMethod(badPds);
    const unsigned char* p = der.data();
    ASN1_VALUE* value = ASN1_item_d2i(nullptr, &p, static_cast<long>(der.size()), ASN1_ITEM_ptr(m.it));
    if (decoded)
        *decoded = value != nullptr;
    if (!value) {
        ERR_clear_error();
        return "<no value>";
    }
    if (reEncoded) {
        unsigned char* again = nullptr;
        int len = ASN1_item_i2d(value, &again, ASN1_ITEM_ptr(m.it));
        reEncoded->assign(again, again + (len > 0 ? len : 0));
        OPENSSL_free(again);
    }
    BIO* out = BIO_new(BIO_s_mem());
    i2r_qcstats(&m, value, out, 0);
    std::string text = jextest::BioText(out);
    BIO_free(out);
    ASN1_item_free(value, ASN1_ITEM_ptr(m.it));
    return text;
}

class NconfFixture {
public:
    explicit NconfFixture(const std::string& text)
    {
        conf_ = NCONF_new(nullptr);
        BIO* bio = BIO_new_mem_buf(text.data(), static_cast<int>(text.size()));
        long errLine = 0;
        NCONF_load_bio(conf_, bio, &errLine);
        BIO_free(bio);
        X509V3_set_ctx(&ctx_, nullptr, nullptr, nullptr, nullptr, 0);
        X509V3_set_nconf(&ctx_, conf_);
    }
    ~NconfFixture() { NCONF_free(conf_); }
    X509_EXTENSION* Ext(const char* value) { return X509V3_EXT_nconf(conf_, &ctx_, "qcStatements", value); }
    X509V3_CTX* Ctx() { return &ctx_; }

private:
    CONF* conf_ = nullptr;
    X509V3_CTX ctx_{};
};

const char* const kConfig = "[pds]\n"
                            "en = https://x.cz/p\n"
                            "[pds3]\n"
                            "eng = https://x.cz/p\n"
                            "[sem]\n"
                            "semanticsIdentifier = 0.4.0.194121.1.1\n"
                            "nameRegistrationAuthorities = email:ra@x.cz,URI:http://ra.x.cz\n"
                            "[sembad]\n"
                            "registrationAuthority = x\n";

const char* const kThreeStatementsDer = "3041"
                                        "3008 060604008E460101"
                                        "3013 060604008E460106 3009 060704008E46010601"
                                        "3020 060604008E460105 3016 3014 160E 68747470733A2F2F782E637A2F70 1302 656E";

TEST(QcConfig, ThreeStatementsInOrder)
{
    NconfFixture conf(kConfig);
    ExtPtr ext(conf.Ext("id-etsi-qcs-QcCompliance, id-etsi-qcs-QcType:id-etsi-qct-esign, id-etsi-qcs-QcPDS:@pds"));
    ASSERT_NE(nullptr, ext);
    EXPECT_EQ(Hex(kThreeStatementsDer), ExtValue(ext.get()));
    EXPECT_EQ(
        "id-etsi-qcs-QcCompliance\nid-etsi-qcs-QcType\n  id-etsi-qct-esign\nid-etsi-qcs-QcPDS\n  en: https://x.cz/p",
        jextest::PrintExt(ext.get()));
    EXPECT_EQ(JEX_X509Ext_QcStatements_GetQcType(ext.get()), OBJ_sn2nid("id-etsi-qct-esign"));
    EXPECT_EQ(1, JEX_X509Ext_QcStatements_IsSet(ext.get(), "id-etsi-qcs-QcPDS", 0));
    EXPECT_EQ(1, JEX_X509Ext_QcStatements_IsSet(ext.get(), "0.4.0.1862.1.1", 0));
    EXPECT_EQ(0, JEX_X509Ext_QcStatements_IsSet(ext.get(), "id-etsi-qcs-QcSSCD", 0));
    EXPECT_EQ(1, JEX_X509Ext_QcStatements_IsSet(ext.get(), nullptr, OBJ_sn2nid("id-etsi-qcs-QcType")));
}

TEST(QcConfig, BadPdsRecordBuildsTheSameBytes)
{
    // The configuration reader builds for the item of the record it was
    // called with; encoding and freeing use that same item.
    NconfFixture conf(kConfig);
    for (bool badPds : {false, true}) {
        X509V3_EXT_METHOD m = QcMethod(badPds);
        void* value = r2i_qcstats(&m, conf.Ctx(),
                                  "id-etsi-qcs-QcCompliance, id-etsi-qcs-QcType:id-etsi-qct-esign, "
                                  "id-etsi-qcs-QcPDS:@pds");
        ASSERT_NE(nullptr, value);
        unsigned char* der = nullptr;
        int len = ASN1_item_i2d(static_cast<ASN1_VALUE*>(value), &der, ASN1_ITEM_ptr(m.it));
        ASSERT_GT(len, 0);
        EXPECT_EQ(Hex(kThreeStatementsDer), std::vector<unsigned char>(der, der + len)) << badPds;
        OPENSSL_free(der);
        ASN1_item_free(static_cast<ASN1_VALUE*>(value), ASN1_ITEM_ptr(m.it));
    }
}

TEST(QcConfig, SemanticsInformationSection)
{
    NconfFixture conf(kConfig);
    ExtPtr ext(conf.Ext("id-qcs-pkixQCSyntax-v2:@sem"));
    ASSERT_NE(nullptr, ext);
    EXPECT_EQ("id-qcs-pkixQCSyntax-v2\n  Identifier: 0.4.0.194121.1.1\n  RegistrationAuthorities:\n"
              "    email: ra@x.cz\n    URI: http://ra.x.cz",
              jextest::PrintExt(ext.get()));
    EXPECT_EQ(0, JEX_X509Ext_QcStatements_GetQcType(ext.get()));
}

TEST(QcConfig, FaultsAreRefusedWithTheirTexts)
{
    struct Case {
        const char* value;
        const char* message;
    };
    const Case cases[] = {
        {"id-etsi-qcs-QcPDS:@pds3", "hodnota 'eng' z cfg obsahuje jazyk nepovolene delky (ocekavany jsou 2 znaky)"},
        {"id-etsi-qcs-QcPDS:pds", "hodnota 'pds' z cfg neobsahuje znak '@' (uvozujici sekci)"},
        {"id-etsi-qcs-QcPDS:@nosuch", "chybna sekce nosuch"},
        {"id-qcs-pkixQCSyntax-v2:@sembad",
         "hodnota 'registrationAuthority' z cfg obsahuje nepovolenou hodnotu (povoleno 'semanticsIdentifier' nebo "
         "'nameRegistrationAuthorities')"},
        {"no-such-statement", "OBJ_txt2obj"},
        {"id-etsi-qcs-QcType:no-such-type", "OBJ_txt2obj"},
    };
    for (const Case& c : cases) {
        NconfFixture conf(kConfig);
        jextest::TraceCapture trace;
        EXPECT_EQ(nullptr, conf.Ext(c.value)) << c.value;
        EXPECT_NE(std::string::npos, trace.Text().find(c.message)) << c.value << "\n" << trace.Text();
        ERR_clear_error();
    }
}

const char* const kPsd2Der =
    "302C 302A 0606040081982702 3020 3013 3011 060704008198270101 0C065053505F4153 0C03434E42 0C04435A2D31";

TEST(QcBuilders, Psd2StatementEncodesReadsAndPrints)
{
    const char* roles[] = {"id-psd2-role-psp-as", nullptr};
    QC_STATEMENT* st = JEX_X509Ext_QcStatement_Psd2QcType_Create(roles, "CNB", "CZ-1");
    ASSERT_NE(nullptr, st);
    ExtPtr ext(JEX_X509Ext_QcStatements_AddStatement(nullptr, st));
    ASSERT_NE(nullptr, ext);
    EXPECT_EQ(NID_qcStatements, OBJ_obj2nid(X509_EXTENSION_get_object(ext.get())));
    EXPECT_EQ(0, X509_EXTENSION_get_critical(ext.get()));
    EXPECT_EQ(Hex(kPsd2Der), ExtValue(ext.get()));

    int* roleNids = nullptr;
    char* name = nullptr;
    char* id = nullptr;
    ASSERT_EQ(0, JEX_X509Ext_QcStatements_GetPsd2QcType(ext.get(), &roleNids, &name, &id));
    ASSERT_NE(nullptr, roleNids);
    EXPECT_EQ(OBJ_sn2nid("id-psd2-role-psp-as"), roleNids[0]);
    EXPECT_EQ(0, roleNids[1]);
    EXPECT_STREQ("CNB", name);
    EXPECT_STREQ("CZ-1", id);
    free(roleNids);
    free(name);
    free(id);

    for (bool badPds : {false, true}) {
        std::vector<unsigned char> again;
        PrintWith(badPds, Hex(kPsd2Der), nullptr, &again);
        EXPECT_EQ(Hex(kPsd2Der), again) << badPds;
        PrintWith(badPds, Hex(kThreeStatementsDer), nullptr, &again);
        EXPECT_EQ(Hex(kThreeStatementsDer), again) << badPds;
    }
    EXPECT_EQ("id-etsi-psd2-qcStatement\n  Roles: PSP_AS\n  NCA: CNB (CZ-1)", PrintWith(false, Hex(kPsd2Der)));
    EXPECT_EQ("id-etsi-psd2-qcStatement\n  <bad data>", PrintWith(true, Hex(kPsd2Der)));
}

TEST(QcBuilders, StatementsAppendToAnExistingExtension)
{
    ExtPtr ext(JEX_X509Ext_QcStatements_AddStatement(
        nullptr, JEX_X509Ext_QcStatement_StatementIdOnly_Create("id-etsi-qcs-QcCompliance")));
    ASSERT_NE(nullptr, ext);
    ext.reset(
        JEX_X509Ext_QcStatements_AddStatement(ext.get(), JEX_X509Ext_QcStatement_QcType_Create("id-etsi-qct-eseal")));
    ASSERT_NE(nullptr, ext);
    const char* roles[] = {"id-psd2-role-psp-pi", "id-psd2-role-psp-ai", "id-psd2-role-psp-ic", nullptr};
    ext.reset(JEX_X509Ext_QcStatements_AddStatement(
        ext.get(), JEX_X509Ext_QcStatement_Psd2QcType_Create(roles, "Czech National Bank", "CZ-CNB")));
    ASSERT_NE(nullptr, ext);
    EXPECT_EQ("id-etsi-qcs-QcCompliance\nid-etsi-qcs-QcType\n  id-etsi-qct-eseal\nid-etsi-psd2-qcStatement\n"
              "  Roles: PSP_PI, PSP_AI, PSP_IC\n  NCA: Czech National Bank (CZ-CNB)",
              jextest::PrintExt(ext.get()));
    EXPECT_EQ(OBJ_sn2nid("id-etsi-qct-eseal"), JEX_X509Ext_QcStatements_GetQcType(ext.get()));

    int* roleNids = nullptr;
    ASSERT_EQ(0, JEX_X509Ext_QcStatements_GetPsd2QcType(ext.get(), &roleNids, nullptr, nullptr));
    EXPECT_EQ(OBJ_sn2nid("id-psd2-role-psp-pi"), roleNids[0]);
    EXPECT_EQ(OBJ_sn2nid("id-psd2-role-psp-ai"), roleNids[1]);
    EXPECT_EQ(OBJ_sn2nid("id-psd2-role-psp-ic"), roleNids[2]);
    EXPECT_EQ(0, roleNids[3]);
    free(roleNids);
}

TEST(QcBuilders, LastPsd2StatementWins)
{
    const char* first[] = {"id-psd2-role-psp-as", nullptr};
    const char* second[] = {"id-psd2-role-psp-pi", "id-psd2-role-psp-ai", nullptr};
    ExtPtr ext(JEX_X509Ext_QcStatements_AddStatement(
        nullptr, JEX_X509Ext_QcStatement_Psd2QcType_Create(first, "First NCA", "ID-1")));
    ASSERT_NE(nullptr, ext);
    ext.reset(JEX_X509Ext_QcStatements_AddStatement(
        ext.get(), JEX_X509Ext_QcStatement_Psd2QcType_Create(second, "Second NCA", "ID-2")));
    ASSERT_NE(nullptr, ext);
    int* roles = nullptr;
    char* name = nullptr;
    char* id = nullptr;
    ASSERT_EQ(0, JEX_X509Ext_QcStatements_GetPsd2QcType(ext.get(), &roles, &name, &id));
    ASSERT_NE(nullptr, roles);
    EXPECT_EQ(OBJ_sn2nid("id-psd2-role-psp-pi"), roles[0]);
    EXPECT_EQ(OBJ_sn2nid("id-psd2-role-psp-ai"), roles[1]);
    EXPECT_EQ(0, roles[2]);
    EXPECT_STREQ("Second NCA", name);
    EXPECT_STREQ("ID-2", id);
    free(roles);
    free(name);
    free(id);

    // Without a PSD2 statement the result is 0 and the outputs are not touched.
    ExtPtr none(JEX_X509Ext_QcStatements_AddStatement(
        nullptr, JEX_X509Ext_QcStatement_StatementIdOnly_Create("id-etsi-qcs-QcCompliance")));
    ASSERT_NE(nullptr, none);
    int marker = 0;
    roles = &marker;
    EXPECT_EQ(0, JEX_X509Ext_QcStatements_GetPsd2QcType(none.get(), &roles, nullptr, nullptr));
    EXPECT_EQ(&marker, roles);

    // A value that does not decode with the full layout is a failure.
    ExtPtr bare(
        jextest::MakeExt(NID_qcStatements, Hex("301A 3018 060604008E460105 160E 68747470733A2F2F782E637A2F70")));
    EXPECT_EQ(-1, JEX_X509Ext_QcStatements_GetPsd2QcType(bare.get(), &roles, nullptr, nullptr));
    EXPECT_EQ(-1, JEX_X509Ext_QcStatements_IsSet(bare.get(), "id-etsi-qcs-QcPDS", 0));
    EXPECT_EQ(0u, ERR_peek_error());
}

TEST(QcConfig, SemanticsInformationUnderVersionOne)
{
    NconfFixture conf(kConfig);
    ExtPtr ext(conf.Ext("id-qcs-pkixQCSyntax-v1:@sem"));
    ASSERT_NE(nullptr, ext);
    // id-qcs-pkixQCSyntax-v1 is OpenSSL's own object; its information is
    // typed just as under version 2.
    EXPECT_EQ("id-qcs-pkixQCSyntax-v1\n  Identifier: 0.4.0.194121.1.1\n  RegistrationAuthorities:\n"
              "    email: ra@x.cz\n    URI: http://ra.x.cz",
              jextest::PrintExt(ext.get()));
    for (bool badPds : {false, true}) {
        std::vector<unsigned char> again;
        EXPECT_EQ(jextest::PrintExt(ext.get()), PrintWith(badPds, ExtValue(ext.get()), nullptr, &again)) << badPds;
        EXPECT_EQ(ExtValue(ext.get()), again) << badPds;
    }
}

TEST(QcBuilders, RefusedInputs)
{
    jextest::TraceCapture trace;
    const char* webRole[] = {"id-etsi-qct-web", nullptr};
    EXPECT_EQ(nullptr, JEX_X509Ext_QcStatement_Psd2QcType_Create(webRole, "N", "I"));
    const std::string expected =
        "neznama role 'id-etsi-qct-web' (NID=" + std::to_string(OBJ_sn2nid("id-etsi-qct-web")) + ")";
    EXPECT_NE(std::string::npos, trace.Text().find(expected));
    const char* roles[] = {"id-psd2-role-psp-as", nullptr};
    EXPECT_EQ(nullptr, JEX_X509Ext_QcStatement_Psd2QcType_Create(nullptr, "N", "I"));
    EXPECT_EQ(nullptr, JEX_X509Ext_QcStatement_Psd2QcType_Create(roles, nullptr, "I"));
    EXPECT_EQ(nullptr, JEX_X509Ext_QcStatement_Psd2QcType_Create(roles, "N", nullptr));
    // Short names only.
    EXPECT_EQ(nullptr, JEX_X509Ext_QcStatement_StatementIdOnly_Create("0.4.0.1862.1.1"));
    EXPECT_EQ(nullptr, JEX_X509Ext_QcStatement_StatementIdOnly_Create("no-such-name"));
    EXPECT_EQ(nullptr, JEX_X509Ext_QcStatement_QcType_Create("no-such-type"));

    EXPECT_EQ(nullptr, JEX_X509Ext_QcStatements_AddStatement(nullptr, nullptr));
    // Not a qcStatements extension: refused, and the statement is still freed.
    X509_EXTENSION* ku = X509V3_EXT_conf_nid(nullptr, nullptr, NID_key_usage, "digitalSignature");
    EXPECT_EQ(nullptr, JEX_X509Ext_QcStatements_AddStatement(
                           ku, JEX_X509Ext_QcStatement_StatementIdOnly_Create("id-etsi-qcs-QcSSCD")));
    EXPECT_NE(std::string::npos, trace.Text().find("parametry funkce - 'x509ext' neobsahuje qcStatements"));
    X509_EXTENSION_free(ku);

    EXPECT_EQ(-1, JEX_X509Ext_QcStatements_IsSet(nullptr, "id-etsi-qcs-QcSSCD", 0));
    EXPECT_EQ(-1, JEX_X509Ext_QcStatements_GetQcType(nullptr));
    EXPECT_EQ(-1, JEX_X509Ext_QcStatements_GetPsd2QcType(nullptr, nullptr, nullptr, nullptr));
    EXPECT_EQ(-1, JEX_X509Ext_QcStatement_Psd2QcType_GetData(nullptr, nullptr, nullptr, nullptr));
    QC_STATEMENT* notPsd2 = JEX_X509Ext_QcStatement_StatementIdOnly_Create("id-etsi-qcs-QcSSCD");
    EXPECT_EQ(-1, JEX_X509Ext_QcStatement_Psd2QcType_GetData(notPsd2, nullptr, nullptr, nullptr));
    EXPECT_NE(std::string::npos, trace.Text().find("parametry funkce -'qcs' neobsahuje id-etsi-psd2-qcStatement"));
    QC_STATEMENT_free(notPsd2);

    ExtPtr ext(JEX_X509Ext_QcStatements_AddStatement(
        nullptr, JEX_X509Ext_QcStatement_StatementIdOnly_Create("id-etsi-qcs-QcSSCD")));
    EXPECT_EQ(-1, JEX_X509Ext_QcStatements_IsSet(ext.get(), "no.such.name", 0));
    EXPECT_EQ(-1, JEX_X509Ext_QcStatements_IsSet(ext.get(), nullptr, 0));
    EXPECT_EQ(0u, ERR_peek_error());
}

TEST(QcDecoding, Table)
{
    struct Case {
        const char* name;
        const char* der;
        bool fullDecodes;
        int qcType;  // -1 failure, 0 none, 1 esign
        const char* badPdsPrint;
    };
    const Case cases[] = {
        // Two QC types: only exactly one is supported, and the bad-PDS layout
        // keeps QcType typed as well.
        {"two types", "301E 301C 060604008E460106 3012 060704008E46010601 060704008E46010602", false, -1, nullptr},
        // QcPDS as a bare IA5String.
        {"bare PDS", "301A 3018 060604008E460105 160E 68747470733A2F2F782E637A2F70", false, -1,
         "id-etsi-qcs-QcPDS\n  <bad data>"},
        {"type without info", "300A 3008 060604008E460106", true, 0, "id-etsi-qcs-QcType"},
        {"one type", "3015 3013 060604008E460106 3009 060704008E46010601", true, 1,
         "id-etsi-qcs-QcType\n  id-etsi-qct-esign"},
        {"unknown statement with info", "300E 300C 0603 2A0304 0405 0102030405", true, 0, "1.2.3.4"},
    };
    for (const Case& c : cases) {
        ExtPtr ext(jextest::MakeExt(NID_qcStatements, Hex(c.der)));
        int expectedType = c.qcType == 1 ? OBJ_sn2nid("id-etsi-qct-esign") : c.qcType;
        EXPECT_EQ(expectedType, JEX_X509Ext_QcStatements_GetQcType(ext.get())) << c.name;
        bool decoded = false;
        std::vector<unsigned char> again;
        PrintWith(false, Hex(c.der), &decoded, &again);
        EXPECT_EQ(c.fullDecodes, decoded) << c.name;
        if (decoded) {
            EXPECT_EQ(Hex(c.der), again) << c.name;
        }
        if (c.badPdsPrint) {
            bool badDecoded = false;
            std::vector<unsigned char> badAgain;
            PrintWith(true, Hex(c.der), &badDecoded, &badAgain);
            EXPECT_EQ(Hex(c.der), badAgain) << c.name;
        }
        const std::string badPrint = PrintWith(true, Hex(c.der));
        EXPECT_EQ(c.badPdsPrint ? c.badPdsPrint : "<no value>", badPrint) << c.name;
    }
    EXPECT_EQ(0u, ERR_peek_error());
}

TEST(OsslCliCertificates, QcStatementsFromTheCommandAreRead)
{
    jextest::TempDir dir;
    const std::string config = "[req]\n"
                               "distinguished_name = dn\n"
                               "prompt = no\n"
                               "[dn]\n"
                               "CN = Jex QC\n"
                               "[v3]\n"
                               "qcStatements = ASN1:SEQUENCE:qcs\n"
                               "[qcs]\n"
                               "s1 = SEQUENCE:compliance\n"
                               "s2 = SEQUENCE:qctype\n"
                               "s3 = SEQUENCE:psd2\n"
                               "[compliance]\n"
                               "id = OID:0.4.0.1862.1.1\n"
                               "[qctype]\n"
                               "id = OID:0.4.0.1862.1.6\n"
                               "info = SEQUENCE:qctype_info\n"
                               "[qctype_info]\n"
                               "type = OID:0.4.0.1862.1.6.3\n"
                               "[psd2]\n"
                               "id = OID:0.4.0.19495.2\n"
                               "info = SEQUENCE:psd2_info\n"
                               "[psd2_info]\n"
                               "roles = SEQUENCE:roles\n"
                               "name = UTF8:Czech National Bank\n"
                               "nid = UTF8:CZ-CNB\n"
                               "[roles]\n"
                               "r1 = SEQUENCE:role1\n"
                               "[role1]\n"
                               "oid = OID:0.4.0.19495.1.4\n"
                               "name = UTF8:PSP_IC\n";
    X509* cert = JexTestKit::SelfSignedWithExtensions(dir, config);
    ASSERT_NE(nullptr, cert);
    const X509_EXTENSION* ext = X509_get_ext(cert, X509_get_ext_by_NID(cert, NID_qcStatements, -1));
    ASSERT_NE(nullptr, ext);
    EXPECT_EQ(OBJ_sn2nid("id-etsi-qct-web"), JEX_X509Ext_QcStatements_GetQcType(ext));
    int* roles = nullptr;
    char* name = nullptr;
    char* id = nullptr;
    ASSERT_EQ(0, JEX_X509Ext_QcStatements_GetPsd2QcType(ext, &roles, &name, &id));
    EXPECT_EQ(OBJ_sn2nid("id-psd2-role-psp-ic"), roles[0]);
    EXPECT_EQ(0, roles[1]);
    EXPECT_STREQ("Czech National Bank", name);
    EXPECT_STREQ("CZ-CNB", id);
    free(roles);
    free(name);
    free(id);
    EXPECT_EQ("id-etsi-qcs-QcCompliance\nid-etsi-qcs-QcType\n  id-etsi-qct-web\nid-etsi-psd2-qcStatement\n"
              "  Roles: PSP_IC\n  NCA: Czech National Bank (CZ-CNB)",
              jextest::PrintExt(ext));
    X509_free(cert);
}

}  // namespace
