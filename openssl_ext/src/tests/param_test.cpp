// Typed parameters: media, formats, ownership and the key-writing rules.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <tuple>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <openssl/pem.h>
#include <openssl/x509.h>

#include "openssl_ext/src/jex_errentry.h"
#include "openssl_ext/src/jex_init.h"
#include "openssl_ext/src/jex_param.h"
#include "openssl_ext/src/tests/pki_and_error_source.h"
#include "openssl_ext/src/tests/extension_values.h"

namespace {

using jexpki::Pki;

JEX_PARAM Param(uint32_t type, const void* data = nullptr, int32_t size = 0)
{
    JEX_PARAM p;
    p.data = const_cast<void*>(data);
    p.size = size;
    p.type = type;
    return p;
}

std::string MemText(const JEX_PARAM& p)
{
    return std::string(static_cast<const char*>(p.data), static_cast<size_t>(p.size));
}

size_t FileCount(const std::string& dir)
{
    size_t n = 0;
    if (DIR* d = opendir(dir.c_str())) {
        while (dirent* e = readdir(d))
            if (e->d_name[0] != '.')
                ++n;
        closedir(d);
    }
    return n;
}

int PasswordCallback(char* buf, int size, int /*rwflag*/, void* u)
{
    const char* pass = static_cast<const char*>(u);
    int n = static_cast<int>(std::strlen(pass));
    if (n > size)
        return -1;
    std::memcpy(buf, pass, static_cast<size_t>(n));
    return n;
}

int TooLongCallback(char*, int, int, void*)
{
    return 300;
}

bool SameKey(EVP_PKEY* a, EVP_PKEY* b)
{
    return a && b && EVP_PKEY_eq(a, b) == 1;
}

// ---- BIO media ------------------------------------------------------------

TEST(ParamBio, MemoryInputWithNegativeSizeReadsUpToTheZero)
{
    const char text[] = "abc\0def";
    JEX_PARAM p = Param(JEX_PARAM_MEMORY | JEX_PARAM_DER, text, -1);
    BIO* bio = JEX_Param_BioOpen(&p, JEX_PARAM_IN);
    ASSERT_NE(nullptr, bio);
    char buf[16] = {0};
    EXPECT_EQ(3, BIO_read(bio, buf, sizeof(buf)));
    EXPECT_EQ(0, JEX_Param_BioClose(&p, JEX_PARAM_IN, bio));
}

TEST(ParamBio, MemoryOutputHandsOverExactBytesAndLeavesOldBufferAlone)
{
    char old[] = "old buffer";
    JEX_PARAM p = Param(JEX_PARAM_MEMORY | JEX_PARAM_DER, old, 3);
    BIO* bio = JEX_Param_BioOpen(&p, JEX_PARAM_OUT);
    ASSERT_NE(nullptr, bio);
    ASSERT_EQ(5, BIO_write(bio, "12345", 5));
    ASSERT_EQ(0, JEX_Param_BioClose(&p, JEX_PARAM_OUT, bio));
    EXPECT_NE(static_cast<void*>(old), p.data);
    EXPECT_EQ(5, p.size);
    EXPECT_EQ("12345", MemText(p));
    EXPECT_STREQ("old buffer", old);
    EXPECT_EQ(0, JEX_Param_MemFree(&p));
}

TEST(ParamBio, MemAddDataAppends)
{
    JEX_PARAM p = Param(JEX_PARAM_MEMORY | JEX_PARAM_DER);
    ASSERT_EQ(0, JEX_Param_MemAddData(&p, reinterpret_cast<const unsigned char*>("ab"), 2));
    ASSERT_EQ(0, JEX_Param_MemAddData(&p, reinterpret_cast<const unsigned char*>("cde"), 3));
    EXPECT_EQ("abcde", MemText(p));
    EXPECT_EQ(-1, JEX_Param_MemAddData(&p, reinterpret_cast<const unsigned char*>("x"), 0));
    EXPECT_EQ(0, JEX_Param_MemFree(&p));
}

TEST(ParamBio, StreamIsClosedWithTheParameter)
{
    for (int flag : {JEX_PARAM_IN, JEX_PARAM_OUT}) {
        FILE* f = tmpfile();
        ASSERT_NE(nullptr, f);
        const int fd = fileno(f);
        JEX_PARAM p = Param(JEX_PARAM_STREAM | JEX_PARAM_PEM, f);
        BIO* bio = JEX_Param_BioOpen(&p, flag);
        ASSERT_NE(nullptr, bio);
        ASSERT_EQ(0, JEX_Param_BioClose(&p, flag, bio));
        errno = 0;
        EXPECT_EQ(-1, fcntl(fd, F_GETFD)) << "flag " << flag;
        EXPECT_EQ(EBADF, errno);
    }
}

TEST(ParamBio, CallersBioIsNeverFreed)
{
    BIO* mine = BIO_new(BIO_s_mem());
    JEX_PARAM p = Param(JEX_PARAM_BIO | JEX_PARAM_PEM, mine);
    EXPECT_EQ(mine, JEX_Param_BioOpen(&p, JEX_PARAM_OUT));
    EXPECT_EQ(0, JEX_Param_BioClose(&p, JEX_PARAM_OUT, mine));
    EXPECT_EQ(1, BIO_write(mine, "x", 1));
    BIO_free(mine);
}

TEST(ParamBio, RefusedArgumentsAndTheirTexts)
{
    jextest::TraceCapture trace;
    JEX_PARAM mem = Param(JEX_PARAM_MEMORY | JEX_PARAM_DER, "x", 1);
    JEX_PARAM obj = Param(JEX_PARAM_X509 | JEX_PARAM_PEM);
    EXPECT_EQ(nullptr, JEX_Param_BioOpen(nullptr, JEX_PARAM_IN));
    EXPECT_EQ(nullptr, JEX_Param_BioOpen(&mem, 0));
    EXPECT_EQ(nullptr, JEX_Param_BioOpen(&mem, 4));
    EXPECT_EQ(nullptr, JEX_Param_BioOpen(&mem, JEX_PARAM_NONE));
    EXPECT_EQ(nullptr, JEX_Param_BioOpen(&obj, JEX_PARAM_IN));
    BIO* bio = BIO_new(BIO_s_mem());
    EXPECT_EQ(-1, JEX_Param_BioClose(&obj, JEX_PARAM_IN, bio));
    BIO_free(bio);
    EXPECT_EQ(-1, JEX_Param_MemFree(&obj));
    EXPECT_EQ(nullptr, JEX_Param_X509Open(&mem, 4));
    const std::string text = trace.Text();
    EXPECT_NE(std::string::npos, text.find("JEX_Param_BioOpen: parametry funkce")) << text;
    EXPECT_NE(std::string::npos, text.find("JEX_Param_BioOpen: nepodporovana hodnota parametru: flag=0"));
    EXPECT_NE(std::string::npos, text.find("JEX_Param_BioOpen: nepodporovana hodnota parametru: flag=4"));
    EXPECT_NE(std::string::npos, text.find("JEX_Param_BioClose: nepodporovany typ vstupu/vystupu"));
    EXPECT_NE(std::string::npos, text.find("JEX_Param_MemFree: typ vstupu/vystupu neni pamet"));
    EXPECT_NE(std::string::npos, text.find("JEX_Param_X509Open: nepodporovana hodnota parametru: flag=4"));
}

TEST(ParamBio, FramesOnlyWhileTheTraceSwitchIsOn)
{
    JEX_PARAM mem = Param(JEX_PARAM_MEMORY | JEX_PARAM_DER, "x", 1);
    for (int on : {0, 1}) {
        jextest::TraceCapture trace;
        const int previous = JEX_Param_SetTrace(on);
        BIO* bio = JEX_Param_BioOpen(&mem, JEX_PARAM_IN);
        JEX_Param_BioClose(&mem, JEX_PARAM_IN, bio);
        JEX_Param_SetTrace(previous);
        EXPECT_EQ(on == 1, trace.Text().find("<JEX_Param_BioOpen") != std::string::npos) << trace.Text();
    }
}

// ---- object media -----------------------------------------------------------

TEST(ParamObject, ObjectMediumInputIsTheCallersObject)
{
    JEX_REQUIRE_PKI();
    X509* cert = jexpki::LoadCert(Pki::Get().File("leaf.pem"));
    ASSERT_NE(nullptr, cert);
    JEX_PARAM p = Param(JEX_PARAM_X509, cert);
    EXPECT_EQ(cert, JEX_Param_X509Open(&p, JEX_PARAM_IN));
    EXPECT_EQ(0, JEX_Param_X509Close(&p, JEX_PARAM_IN, cert));
    EXPECT_NE(nullptr, X509_get_subject_name(cert));  // still alive (ASan)
    X509_free(cert);
}

TEST(ParamObject, ObjectMediumOutputHandsTheObjectOver)
{
    for (int flag : {JEX_PARAM_OUT, JEX_PARAM_NONE}) {
        JEX_PARAM p = Param(JEX_PARAM_EVP);
        EVP_PKEY* key = EVP_PKEY_new();
        ASSERT_EQ(0, JEX_Param_EvpClose(&p, flag, nullptr, nullptr, key));
        EXPECT_EQ(key, p.data);
        EXPECT_EQ(4, p.size);
        EVP_PKEY_free(key);
    }
}

TEST(ParamObject, CloseWithFlagThreeWritesLikeOutput)
{
    JEX_REQUIRE_PKI();
    X509* cert = jexpki::LoadCert(Pki::Get().File("leaf.pem"));
    JEX_PARAM p = Param(JEX_PARAM_MEMORY | JEX_PARAM_PEM);
    ASSERT_EQ(0, JEX_Param_X509Close(&p, JEX_PARAM_NONE, cert));
    EXPECT_EQ(jexpki::ReadFile(Pki::Get().File("leaf.pem")), MemText(p));
    JEX_Param_MemFree(&p);
}

// ---- certificates and lists -----------------------------------------------

TEST(ParamCert, ReadsEveryFormat)
{
    JEX_REQUIRE_PKI();
    X509* expected = jexpki::LoadCert(Pki::Get().File("leaf.pem"));
    const std::string der = jexpki::ReadFile(Pki::Get().File("leaf.der"));
    const std::string pemFile = Pki::Get().File("leaf.pem");
    const std::string p12 = Pki::Get().File("leaf.p12");
    const std::string legacy = Pki::Get().File("leaf_legacy.p12");
    const std::string certOnly = Pki::Get().File("certonly.p12");
    struct Case {
        const char* name;
        JEX_PARAM param;
    } cases[] = {
        {"PEM file", Param(JEX_PARAM_FILE | JEX_PARAM_PEM, pemFile.c_str())},
        {"DER memory", Param(JEX_PARAM_MEMORY | JEX_PARAM_DER, der.data(), static_cast<int32_t>(der.size()))},
        {"PKCS#12 AES", Param(JEX_PARAM_FILE | JEX_PARAM_PKCS12, p12.c_str())},
        {"PKCS#12 legacy RC2", Param(JEX_PARAM_FILE | JEX_PARAM_PKCS12, legacy.c_str())},
        {"PKCS#12 without key", Param(JEX_PARAM_FILE | JEX_PARAM_PKCS12, certOnly.c_str())},
    };
    for (Case& c : cases) {
        X509* cert = JEX_Param_X509OpenEx(&c.param, JEX_PARAM_IN, nullptr, const_cast<char*>(jexpki::kPassword));
        ASSERT_NE(nullptr, cert) << c.name;
        EXPECT_EQ(0, X509_cmp(expected, cert)) << c.name;
        EXPECT_EQ(0, JEX_Param_X509Close(&c.param, JEX_PARAM_IN, cert));
    }
    // Without a password the protected PKCS#12 file does not open.
    JEX_PARAM noPass = Param(JEX_PARAM_FILE | JEX_PARAM_PKCS12, p12.c_str());
    EXPECT_EQ(nullptr, JEX_Param_X509Open(&noPass, JEX_PARAM_IN));
    X509_free(expected);
}

TEST(ParamCert, ListReadStopsAtTheEndOnly)
{
    JEX_REQUIRE_PKI();
    const std::string leaf = jexpki::ReadFile(Pki::Get().File("leaf.pem"));
    const std::string sub = jexpki::ReadFile(Pki::Get().File("sub.pem"));
    const std::string root = jexpki::ReadFile(Pki::Get().File("root.pem"));
    const std::string three = leaf + "some text between\n" + sub + root;
    JEX_PARAM p = Param(JEX_PARAM_MEMORY | JEX_PARAM_PEM, three.c_str(), -1);
    STACK_OF(X509)* list = JEX_Param_X509StackOpen(&p, JEX_PARAM_IN);
    ASSERT_NE(nullptr, list);
    EXPECT_EQ(3, sk_X509_num(list));
    EXPECT_EQ(0u, ERR_peek_error());
    JEX_Param_X509StackClose(&p, JEX_PARAM_IN, list);

    JEX_PARAM empty = Param(JEX_PARAM_MEMORY | JEX_PARAM_PEM, "", -1);
    list = JEX_Param_X509StackOpen(&empty, JEX_PARAM_IN);
    ASSERT_NE(nullptr, list);
    EXPECT_EQ(0, sk_X509_num(list));
    JEX_Param_X509StackClose(&empty, JEX_PARAM_IN, list);

    // A damaged second certificate fails the read instead of shortening it.
    std::string damaged = leaf + sub;
    damaged[leaf.size() + 100] = '*';
    JEX_PARAM bad = Param(JEX_PARAM_MEMORY | JEX_PARAM_PEM, damaged.c_str(), -1);
    EXPECT_EQ(nullptr, JEX_Param_X509StackOpen(&bad, JEX_PARAM_IN));
    EXPECT_EQ(0u, ERR_peek_error());
}

TEST(ParamCert, ListWrittenAsDerReadsBack)
{
    JEX_REQUIRE_PKI();
    const std::string chain =
        jexpki::ReadFile(Pki::Get().File("leaf.pem")) + jexpki::ReadFile(Pki::Get().File("sub.pem"));
    JEX_PARAM in = Param(JEX_PARAM_MEMORY | JEX_PARAM_PEM, chain.c_str(), -1);
    STACK_OF(X509)* list = JEX_Param_X509StackOpen(&in, JEX_PARAM_IN);
    ASSERT_NE(nullptr, list);
    JEX_PARAM out = Param(JEX_PARAM_MEMORY | JEX_PARAM_DER);
    ASSERT_EQ(0, JEX_Param_X509StackClose(&out, JEX_PARAM_OUT, list));  // frees the list
    JEX_PARAM again = Param(JEX_PARAM_MEMORY | JEX_PARAM_DER, out.data, out.size);
    STACK_OF(X509)* back = JEX_Param_X509StackOpen(&again, JEX_PARAM_IN);
    ASSERT_NE(nullptr, back);
    EXPECT_EQ(2, sk_X509_num(back));
    JEX_Param_X509StackClose(&again, JEX_PARAM_IN, back);
    // A truncated DER list is an error.
    JEX_PARAM cut = Param(JEX_PARAM_MEMORY | JEX_PARAM_DER, out.data, out.size - 10);
    EXPECT_EQ(nullptr, JEX_Param_X509StackOpen(&cut, JEX_PARAM_IN));
    JEX_Param_MemFree(&out);
}

TEST(ParamCert, Pkcs12WriteFailsAndFreesTheObject)
{
    JEX_REQUIRE_PKI();
    JEX_PARAM p = Param(JEX_PARAM_MEMORY | JEX_PARAM_PKCS12);
    EXPECT_EQ(-1, JEX_Param_X509Close(&p, JEX_PARAM_OUT, jexpki::LoadCert(Pki::Get().File("leaf.pem"))));
    EXPECT_EQ(-1,
              JEX_Param_EvpClose(&p, JEX_PARAM_OUT, nullptr, nullptr, jexpki::LoadKey(Pki::Get().File("leaf.key"))));
    EXPECT_EQ(nullptr, p.data);
}

TEST(ParamCert, FileOutputInBothFormatsIsAcceptedByOpenssl)
{
    JEX_REQUIRE_PKI();
    jexpki::TmpDir dir;
    const std::string original = jexpki::ReadFile(Pki::Get().File("leaf.pem"));
    for (const auto& [format, name, inform] :
         {std::tuple{JEX_PARAM_PEM, "out.pem", "PEM"}, std::tuple{JEX_PARAM_DER, "out.der", "DER"}}) {
        const std::string file = dir.File(name);
        JEX_PARAM out = Param(JEX_PARAM_FILE | static_cast<uint32_t>(format), file.c_str());
        X509* cert = JEX_Param_X509Open(&out, JEX_PARAM_OUT);  // new and empty
        ASSERT_NE(nullptr, cert);
        X509_free(cert);
        ASSERT_EQ(0, JEX_Param_X509Close(&out, JEX_PARAM_OUT, jexpki::LoadCert(Pki::Get().File("leaf.pem"))));
        std::string text;
        ASSERT_EQ(0, jexpki::Openssl({"x509", "-in", file, "-inform", inform}, &text)) << name;
        EXPECT_EQ(original, text) << name;
        struct stat st;
        ASSERT_EQ(0, stat(file.c_str(), &st));
        EXPECT_EQ(0644u, st.st_mode & 0777u) << name;
    }
}

// ---- keys ---------------------------------------------------------------------

TEST(ParamKey, ReadsEveryFormat)
{
    JEX_REQUIRE_PKI();
    EVP_PKEY* expected = jexpki::LoadKey(Pki::Get().File("leaf.key"));
    const std::string pem = Pki::Get().File("leaf.key");
    const std::string der = Pki::Get().File("leaf_key.der");
    const std::string enc = Pki::Get().File("leaf_enc.key");
    const std::string trad = Pki::Get().File("leaf_trad.key");
    const std::string p12 = Pki::Get().File("leaf.p12");
    const std::string legacy = Pki::Get().File("leaf_legacy.p12");
    char* pass = const_cast<char*>(jexpki::kPassword);
    struct Case {
        const char* name;
        std::string file;
        uint32_t format;
        pem_password_cb* cb;
    } cases[] = {
        {"PEM", pem, JEX_PARAM_PEM, nullptr},
        {"DER", der, JEX_PARAM_DER, nullptr},
        {"encrypted PEM, user data", enc, JEX_PARAM_PEM, nullptr},
        {"encrypted PEM, callback", enc, JEX_PARAM_PEM, PasswordCallback},
        {"traditional encrypted PEM", trad, JEX_PARAM_PEM, nullptr},
        {"PKCS#12, user data", p12, JEX_PARAM_PKCS12, nullptr},
        {"PKCS#12, callback", p12, JEX_PARAM_PKCS12, PasswordCallback},
        {"PKCS#12 legacy", legacy, JEX_PARAM_PKCS12, PasswordCallback},
    };
    for (const Case& c : cases) {
        JEX_PARAM p = Param(JEX_PARAM_FILE | c.format, c.file.c_str());
        EVP_PKEY* key = JEX_Param_EvpOpen(&p, JEX_PARAM_IN, c.cb, pass);
        EXPECT_TRUE(SameKey(expected, key)) << c.name;
        if (key) {
            EXPECT_EQ(0, JEX_Param_EvpClose(&p, JEX_PARAM_IN, nullptr, nullptr, key));
        }
    }
    JEX_PARAM wrong = Param(JEX_PARAM_FILE | JEX_PARAM_PKCS12, p12.c_str());
    EXPECT_EQ(nullptr, JEX_Param_EvpOpen(&wrong, JEX_PARAM_IN, nullptr, const_cast<char*>("spatne")));
    EXPECT_EQ(nullptr, JEX_Param_EvpOpen(&wrong, JEX_PARAM_IN, TooLongCallback, nullptr));
    JEX_PARAM wrongPem = Param(JEX_PARAM_FILE | JEX_PARAM_PEM, enc.c_str());
    EXPECT_EQ(nullptr, JEX_Param_EvpOpen(&wrongPem, JEX_PARAM_IN, nullptr, const_cast<char*>("spatne")));
    // Neither a callback nor a password: the encrypted key fails at once and
    // nothing is asked on the terminal.
    EXPECT_EQ(nullptr, JEX_Param_EvpOpen(&wrongPem, JEX_PARAM_IN, nullptr, nullptr));
    EXPECT_EQ(0u, ERR_peek_error());
    EVP_PKEY_free(expected);
}

// The PKCS#8 encryption of a PEM key: AES-256-CBC under PBES2.
int Pkcs8CipherNid(const std::string& pem)
{
    BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
    X509_SIG* sig = PEM_read_bio_PKCS8(bio, nullptr, nullptr, nullptr);
    BIO_free(bio);
    if (!sig)
        return 0;
    const X509_ALGOR* alg = nullptr;
    X509_SIG_get0(sig, &alg, nullptr);
    int nid = 0;
    const ASN1_OBJECT* obj = nullptr;
    const void* pval = nullptr;
    int ptype = 0;
    X509_ALGOR_get0(&obj, &ptype, &pval, alg);
    if (OBJ_obj2nid(obj) == NID_pbes2 && ptype == V_ASN1_SEQUENCE) {
        PBE2PARAM* pbe2 = static_cast<PBE2PARAM*>(ASN1_TYPE_unpack_sequence(ASN1_ITEM_rptr(PBE2PARAM), alg->parameter));
        if (pbe2) {
            nid = OBJ_obj2nid(pbe2->encryption->algorithm);
            PBE2PARAM_free(pbe2);
        }
    }
    X509_SIG_free(sig);
    return nid;
}

TEST(ParamKey, PemWriteToMemoryEncryptsOnlyWithAPasswordSource)
{
    JEX_REQUIRE_PKI();
    EVP_PKEY* original = jexpki::LoadKey(Pki::Get().File("sub.key"));
    JEX_PARAM plain = Param(JEX_PARAM_MEMORY | JEX_PARAM_PEM);
    ASSERT_EQ(0, JEX_Param_EvpClose(&plain, JEX_PARAM_OUT, nullptr, nullptr, EVP_PKEY_dup(original)));
    EXPECT_EQ(0u, MemText(plain).find("-----BEGIN PRIVATE KEY-----"));
    JEX_Param_MemFree(&plain);

    JEX_PARAM enc = Param(JEX_PARAM_MEMORY | JEX_PARAM_PEM);
    ASSERT_EQ(0, JEX_Param_EvpClose(&enc, JEX_PARAM_OUT, nullptr, const_cast<char*>("heslo"), EVP_PKEY_dup(original)));
    const std::string text = MemText(enc);
    EXPECT_EQ(0u, text.find("-----BEGIN ENCRYPTED PRIVATE KEY-----"));
    EXPECT_EQ(NID_aes_256_cbc, Pkcs8CipherNid(text));
    JEX_PARAM back = Param(JEX_PARAM_MEMORY | JEX_PARAM_PEM, enc.data, enc.size);
    EVP_PKEY* key = JEX_Param_EvpOpen(&back, JEX_PARAM_IN, PasswordCallback, const_cast<char*>("heslo"));
    EXPECT_TRUE(SameKey(original, key));
    EVP_PKEY_free(key);
    JEX_Param_MemFree(&enc);
    EVP_PKEY_free(original);
}

TEST(ParamKey, FileGetsAKeyOnlyEncryptedOrWhenClearIsAsked)
{
    JEX_REQUIRE_PKI();
    jexpki::TmpDir dir;
    EVP_PKEY* original = jexpki::LoadKey(Pki::Get().File("leaf.key"));
    const std::string refused = dir.File("refused.pem");
    const std::string refusedDer = dir.File("refused.der");
    const std::string enc = dir.File("enc.pem");
    const std::string clear = dir.File("clear.der");

    jextest::TraceCapture trace;
    JEX_PARAM p1 = Param(JEX_PARAM_FILE | JEX_PARAM_PEM, refused.c_str());
    EXPECT_EQ(-1, JEX_Param_EvpClose(&p1, JEX_PARAM_OUT, nullptr, nullptr, EVP_PKEY_dup(original)));
    JEX_PARAM p2 = Param(JEX_PARAM_FILE | JEX_PARAM_DER, refusedDer.c_str());
    EXPECT_EQ(-1, JEX_Param_EvpClose(&p2, JEX_PARAM_OUT, nullptr, const_cast<char*>("x"), EVP_PKEY_dup(original)));
    EXPECT_NE(std::string::npos, trace.Text().find("soukromy klic se do souboru zapisuje jen zasifrovany"));
    EXPECT_EQ(0u, FileCount(dir.Path())) << "nothing written for a refused key";

    JEX_PARAM p3 = Param(JEX_PARAM_FILE | JEX_PARAM_PEM, enc.c_str());
    ASSERT_EQ(0, JEX_Param_EvpClose(&p3, JEX_PARAM_OUT, PasswordCallback, const_cast<char*>("heslo"),
                                    EVP_PKEY_dup(original)));
    JEX_PARAM p4 = Param(JEX_PARAM_FILE | JEX_PARAM_DER | JEX_PARAM_KEY_UNENCRYPTED, clear.c_str());
    ASSERT_EQ(0, JEX_Param_EvpClose(&p4, JEX_PARAM_OUT, nullptr, nullptr, EVP_PKEY_dup(original)));
    EXPECT_EQ(2u, FileCount(dir.Path()));  // no temporary names left behind
    struct stat st;
    ASSERT_EQ(0, stat(enc.c_str(), &st));
    EXPECT_EQ(0600u, st.st_mode & 0777u);

    // The openssl command reads both.
    EXPECT_EQ(0, jexpki::Openssl({"pkey", "-in", enc, "-passin", "pass:heslo", "-noout"}));
    EXPECT_EQ(0, jexpki::Openssl({"pkey", "-in", clear, "-inform", "DER", "-noout"}));
    EVP_PKEY_free(original);
}

TEST(ParamKey, EcAndRsaPssKeysGoThroughEveryWrittenForm)
{
    JEX_REQUIRE_PKI();
    jexpki::TmpDir dir;
    for (const char* name : {"sub.key", "pss.key"}) {
        const std::string pemFile = Pki::Get().File(name);
        JEX_PARAM in = Param(JEX_PARAM_FILE | JEX_PARAM_PEM, pemFile.c_str());
        EVP_PKEY* original = JEX_Param_EvpOpen(&in, JEX_PARAM_IN, nullptr, nullptr);
        ASSERT_NE(nullptr, original) << name;

        // DER in memory, read back.
        JEX_PARAM der = Param(JEX_PARAM_MEMORY | JEX_PARAM_DER);
        ASSERT_EQ(0, JEX_Param_EvpClose(&der, JEX_PARAM_OUT, nullptr, nullptr, EVP_PKEY_dup(original))) << name;
        JEX_PARAM derIn = Param(JEX_PARAM_MEMORY | JEX_PARAM_DER, der.data, der.size);
        EVP_PKEY* back = JEX_Param_EvpOpen(&derIn, JEX_PARAM_IN, nullptr, nullptr);
        EXPECT_TRUE(SameKey(original, back)) << name;
        EVP_PKEY_free(back);
        JEX_Param_MemFree(&der);

        // Encrypted PEM file, read by the openssl command.
        const std::string encFile = dir.File(std::string("enc_") + name);
        JEX_PARAM enc = Param(JEX_PARAM_FILE | JEX_PARAM_PEM, encFile.c_str());
        ASSERT_EQ(0,
                  JEX_Param_EvpClose(&enc, JEX_PARAM_OUT, nullptr, const_cast<char*>("heslo"), EVP_PKEY_dup(original)))
            << name;
        std::string text;
        EXPECT_EQ(0, jexpki::Openssl({"pkey", "-in", encFile, "-passin", "pass:heslo"}, &text)) << name;
        EXPECT_EQ(jexpki::ReadFile(pemFile), text) << name;
        JEX_Param_EvpClose(&in, JEX_PARAM_IN, nullptr, nullptr, original);
    }
}

// ---- PKCS#7 --------------------------------------------------------------------

TEST(ParamPkcs7, DerInMemoryAsTheTokenReaderUsesIt)
{
    JEX_REQUIRE_PKI();
    const std::string der = jexpki::ReadFile(Pki::Get().File("leaf.p7b.der"));
    JEX_PARAM in = Param(0x23, der.data(), static_cast<int32_t>(der.size()));
    PKCS7* p7 = JEX_Param_Pkcs7Open(&in, JEX_PARAM_IN);
    ASSERT_NE(nullptr, p7);
    EXPECT_EQ(NID_pkcs7_signed, OBJ_obj2nid(p7->type));
    // Written back as DER it is byte for byte the same.
    JEX_PARAM out = Param(JEX_PARAM_MEMORY | JEX_PARAM_DER);
    ASSERT_EQ(0, JEX_Param_Pkcs7Close(&out, JEX_PARAM_OUT, p7));
    EXPECT_EQ(der, MemText(out));
    JEX_Param_MemFree(&out);

    const std::string pemFile = Pki::Get().File("chain.p7b");
    JEX_PARAM pem = Param(JEX_PARAM_FILE | JEX_PARAM_PEM, pemFile.c_str());
    p7 = JEX_Param_Pkcs7Open(&pem, JEX_PARAM_IN);
    ASSERT_NE(nullptr, p7);
    EXPECT_EQ(2, sk_X509_num(p7->d.sign->cert));
    EXPECT_EQ(0, JEX_Param_Pkcs7Close(&pem, JEX_PARAM_IN, p7));
    JEX_PARAM p12 = Param(JEX_PARAM_FILE | JEX_PARAM_PKCS12, pemFile.c_str());
    EXPECT_EQ(nullptr, JEX_Param_Pkcs7Open(&p12, JEX_PARAM_IN));
}

TEST(ParamPkcs7, FileOutputIsAcceptedByOpenssl)
{
    JEX_REQUIRE_PKI();
    jexpki::TmpDir dir;
    const std::string pemFile = Pki::Get().File("chain.p7b");
    JEX_PARAM in = Param(JEX_PARAM_FILE | JEX_PARAM_PEM, pemFile.c_str());
    PKCS7* p7 = JEX_Param_Pkcs7Open(&in, JEX_PARAM_IN);
    ASSERT_NE(nullptr, p7);
    const std::string outFile = dir.File("out.p7b");
    JEX_PARAM out = Param(JEX_PARAM_FILE | JEX_PARAM_DER, outFile.c_str());
    ASSERT_EQ(0, JEX_Param_Pkcs7Close(&out, JEX_PARAM_OUT, p7));
    EXPECT_EQ(0, jexpki::Openssl({"pkcs7", "-in", outFile, "-inform", "DER", "-print_certs", "-noout"}));
}

}  // namespace

// ---- one PKCS#12 input opened for its key and then its certificate ----------

TEST(ParamPkcs12, KeyThenCertificateOfOneInput)
{
    JEX_REQUIRE_PKI();
    X509* expected = jexpki::LoadCert(Pki::Get().File("leaf.pem"));
    const std::string p12 = jexpki::ReadFile(Pki::Get().File("leaf.p12"));
    const std::string p12File = Pki::Get().File("leaf.p12");
    char* pass = const_cast<char*>(jexpki::kPassword);
    char wrong[] = "not-the-password";
    struct Case {
        const char* name;
        JEX_PARAM param;
    } cases[] = {
        {"memory", Param(JEX_PARAM_MEMORY | JEX_PARAM_PKCS12, p12.data(), static_cast<int32_t>(p12.size()))},
        {"file", Param(JEX_PARAM_FILE | JEX_PARAM_PKCS12, p12File.c_str())},
    };
    for (Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Key, then certificate: a matching pair, and a third open still works.
        EVP_PKEY* key = JEX_Param_EvpOpen(&c.param, JEX_PARAM_IN, nullptr, pass);
        ASSERT_NE(nullptr, key);
        X509* cert = JEX_Param_X509OpenEx(&c.param, JEX_PARAM_IN, nullptr, pass);
        ASSERT_NE(nullptr, cert);
        EXPECT_EQ(0, X509_cmp(expected, cert));
        EXPECT_EQ(1, X509_check_private_key(cert, key));
        X509* again = JEX_Param_X509OpenEx(&c.param, JEX_PARAM_IN, nullptr, pass);
        ASSERT_NE(nullptr, again);
        EXPECT_NE(cert, again);  // never one object handed out twice
        EXPECT_EQ(0, X509_cmp(cert, again));
        X509_free(again);
        X509_free(cert);
        EVP_PKEY_free(key);

        // What the first open kept is not given for another password.
        key = JEX_Param_EvpOpen(&c.param, JEX_PARAM_IN, nullptr, pass);
        ASSERT_NE(nullptr, key);
        EXPECT_EQ(nullptr, JEX_Param_X509OpenEx(&c.param, JEX_PARAM_IN, nullptr, wrong));
        EXPECT_EQ(nullptr, JEX_Param_X509OpenEx(&c.param, JEX_PARAM_IN, nullptr, nullptr));
        EVP_PKEY_free(key);

        // Nor after clean-up: the certificate is parsed again and still opens.
        key = JEX_Param_EvpOpen(&c.param, JEX_PARAM_IN, nullptr, pass);
        ASSERT_NE(nullptr, key);
        JEX_OpenSSL_Crypto_Cleanup();
        cert = JEX_Param_X509OpenEx(&c.param, JEX_PARAM_IN, nullptr, pass);
        ASSERT_NE(nullptr, cert);
        EXPECT_EQ(1, X509_check_private_key(cert, key));
        X509_free(cert);
        EVP_PKEY_free(key);
    }
    // Another input with the same password is not taken for the first one.
    const std::string legacy = jexpki::ReadFile(Pki::Get().File("leaf_legacy.p12"));
    JEX_PARAM first = Param(JEX_PARAM_MEMORY | JEX_PARAM_PKCS12, p12.data(), static_cast<int32_t>(p12.size()));
    JEX_PARAM second = Param(JEX_PARAM_MEMORY | JEX_PARAM_PKCS12, legacy.data(), static_cast<int32_t>(legacy.size()));
    EVP_PKEY* key = JEX_Param_EvpOpen(&first, JEX_PARAM_IN, nullptr, pass);
    ASSERT_NE(nullptr, key);
    X509* cert = JEX_Param_X509OpenEx(&second, JEX_PARAM_IN, nullptr, pass);
    ASSERT_NE(nullptr, cert);
    EXPECT_EQ(0, X509_cmp(expected, cert));
    X509_free(cert);
    EVP_PKEY_free(key);
    X509_free(expected);
}
