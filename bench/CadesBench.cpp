// Verifying signed messages: a CMS signer (decode, signature, signer chain)
// through SignedCades side by side with bare CMS_verify on the same bytes and
// trust; and a CAdES B-LTA signature (archive time-stamp v3 with its
// ats-hash-index) through SignedCades2 side by side with its floor: CMS_verify,
// the two time-stamp tokens through TS_RESP_verify_token, and one hash pass
// over the content and every input of the archive index.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <openssl/cms.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ts.h>
#include <openssl/x509.h>

#include "bench/BenchPairs.h"

namespace jexbench {
// The folder of the crypt library's sources: its tests' fixture generator
// lives there.
std::string CryptSourceDir();
}  // namespace jexbench
#define JEX_TEST_SOURCE_DIR jexbench::CryptSourceDir()

#include "crypt/src/JexCrypt2.h"
#include "crypt/src/cades/SignedCades.h"
#include "crypt/src/cades/SignedCades2.h"
#include "crypt/src/tests/CadesBaselineFixtures.h"
#include "crypt/src/x509/ValidationDataStore.h"
#include "crypt/src/x509/X509ChainPolicy.h"
#include "crypt/src/x509/X509Store.h"
#include "openssl_ext/src/jex_obj.h"
#include "testkit/JexTestKit.h"

namespace jexbench {

std::string CryptSourceDir()
{
    // The compiler may name this file relative to the folder it compiled
    // in, which is the folder of the program too.
    std::filesystem::path here = __FILE__;
    if (here.is_relative())
        here = std::filesystem::read_symlink("/proc/self/exe").parent_path() / here;
    return (here.lexically_normal().parent_path().parent_path() / "crypt" / "src").string();
}

namespace {

using Bytes = std::vector<unsigned char>;

[[noreturn]] void Fail(const char* what)
{
    fprintf(stderr, "bench input: %s\n", what);
    ERR_print_errors_fp(stderr);
    abort();
}

CMS_ContentInfo* DecodeCms(const Bytes& der)
{
    const unsigned char* p = der.data();
    CMS_ContentInfo* cms = d2i_CMS_ContentInfo(nullptr, &p, static_cast<long>(der.size()));
    if (!cms)
        Fail("not a CMS message");
    return cms;
}

// A store trusting root only, any purpose (as the library's chain policy
// here); the caller frees it.
X509_STORE* TrustStore(X509* root)
{
    X509_STORE* store = X509_STORE_new();
    X509_STORE_add_cert(store, root);
    X509_STORE_set_purpose(store, X509_PURPOSE_ANY);
    return store;
}

// ---- CMS signer -----------------------------------------------------------

struct CmsInput {
    Bytes der;  // leaf_rsa over a renewal-sized document, intermediate embedded
    X509* root = nullptr;
    X509* inter = nullptr;
};

const CmsInput& CmsData()
{
    static const CmsInput input = [] {
        JEX_X509Ext_AddAll();
        JexCrypt2_Initialize();
        const JexTestKit::Kit& kit = JexTestKit::Kit::Instance();
        std::string xml = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<RenewRequest>\n";
        for (int i = 0; xml.size() < 6000; ++i)
            xml += "  <Item name=\"field" + std::to_string(i) + "\">value " + std::to_string(i) + "</Item>\n";
        xml += "</RenewRequest>\n";
        // CAdES-BES: the ESS signing-certificate attribute the signer check asks for.
        BIO* data = BIO_new_mem_buf(xml.data(), static_cast<int>(xml.size()));
        STACK_OF(X509)* certs = sk_X509_new_null();
        sk_X509_push(certs, kit.Cert("inter"));
        CMS_ContentInfo* cms =
            CMS_sign(kit.Cert("leaf_rsa"), kit.Key("leaf_rsa"), certs, data, CMS_BINARY | CMS_NOSMIMECAP | CMS_CADES);
        if (!cms)
            Fail("CMS_sign");
        unsigned char* der = nullptr;
        const int len = i2d_CMS_ContentInfo(cms, &der);
        CmsInput in;
        in.der.assign(der, der + len);
        in.root = kit.Cert("root");
        in.inter = kit.Cert("inter");
        OPENSSL_free(der);
        CMS_ContentInfo_free(cms);
        sk_X509_free(certs);
        BIO_free(data);
        return in;
    }();
    return input;
}

struct CmsTrust {
    CmsTrust(X509* root, X509* inter)
    {
        trust.AddCertificate(JexCrypt2Lib::X509Certificate(root, 0));
        // The caller's store holds the intermediate the message carries.
        extra.AddCertificate(JexCrypt2Lib::X509Certificate(inter, 0));
        policy.SetTrustStore(&trust);
        policy.SetExtraStore(&extra);
        policy.SetRevocationOption(0);
        policy.SetPurpose(0);
        verifier.chainPolicy = &policy;
        verifier.verifyOption = JexCrypt2Lib::VerifierCms::cptVerifyWholeChain;
    }
    JexCrypt2Lib::X509MemoryStore trust;
    JexCrypt2Lib::X509MemoryStore extra;
    JexCrypt2Lib::X509ChainPolicy policy;
    JexCrypt2Lib::VerifierCades verifier;
};

}  // namespace

[[gnu::noinline]] void ProjectCmsSignerVerify(const Bytes& der, const JexCrypt2Lib::VerifierCades& verifier)
{
    JexCrypt2Lib::SignedCades cms;
    cms.Decode(der);
    cms.Verify(verifier, 0);
    benchmark::DoNotOptimize(cms.GetSigner(0)->GetVerificationFlags());
}

[[gnu::noinline]] void BareCmsVerify(const Bytes& der, X509* root)
{
    CMS_ContentInfo* cms = DecodeCms(der);
    X509_STORE* store = TrustStore(root);
    // CMS_CADES: the ESS signing-certificate check the CAdES signer check
    // makes too (the attribute names the signer's certificate by hash).
    const int ok = CMS_verify(cms, nullptr, store, nullptr, nullptr, CMS_BINARY | CMS_CADES);
    if (ok != 1)
        Fail("CMS_verify");
    benchmark::DoNotOptimize(ok);
    X509_STORE_free(store);
    CMS_ContentInfo_free(cms);
}

namespace {

void CmsSignerVerify(benchmark::State& state)
{
    const CmsInput& in = CmsData();
    CmsTrust t(in.root, in.inter);
    RunPair(
        state, [&] { ProjectCmsSignerVerify(in.der, t.verifier); }, [&] { BareCmsVerify(in.der, in.root); });
}
BENCHMARK(CmsSignerVerify);

// ---- CAdES B-LTA ----------------------------------------------------------

struct LtaInput {
    Bytes der;
    X509* root = nullptr;
};

const LtaInput& LtaData()
{
    static const LtaInput input = [] {
        JEX_X509Ext_AddAll();
        JexCrypt2_Initialize();
        LtaInput in;
        in.der = baselinefx::Bytes("b-lta-v3.der");
        const std::string pem = baselinefx::ReadAll(baselinefx::Path("root.pem"));
        BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
        in.root = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr);
        BIO_free(bio);
        if (!in.root)
            Fail("root.pem");
        return in;
    }();
    return input;
}

// The time-stamp token held in the first value of attr, decoded as the
// PKCS#7 that OpenSSL's time-stamp verifier reads.
PKCS7* TokenOf(X509_ATTRIBUTE* attr)
{
    ASN1_TYPE* value = X509_ATTRIBUTE_get0_type(attr, 0);
    if (!value || value->type != V_ASN1_SEQUENCE)
        Fail("time-stamp attribute");
    const unsigned char* p = value->value.sequence->data;
    PKCS7* token = d2i_PKCS7(nullptr, &p, value->value.sequence->length);
    if (!token)
        Fail("time-stamp token");
    return token;
}

// TS_RESP_verify_token: signature, signer (time-stamping usage, chain to
// root) and imprint, the latter against the token's own imprint (the hash
// pass is counted apart).
void VerifyToken(PKCS7* token, X509* root)
{
    TS_TST_INFO* info = PKCS7_to_TS_TST_INFO(token);
    if (!info)
        Fail("TSTInfo");
    TS_VERIFY_CTX* ctx = TS_VERIFY_CTX_new();
    TS_VERIFY_CTX_set_flags(ctx, TS_VFY_VERSION | TS_VFY_SIGNATURE | TS_VFY_SIGNER | TS_VFY_IMPRINT);
    TS_VERIFY_CTX_set_store(ctx, TrustStore(root));
    const ASN1_OCTET_STRING* imprint = TS_MSG_IMPRINT_get_msg(TS_TST_INFO_get_msg_imprint(info));
    unsigned char* copy = static_cast<unsigned char*>(OPENSSL_memdup(imprint->data, imprint->length));
    TS_VERIFY_CTX_set_imprint(ctx, copy, imprint->length);
    const int ok = TS_RESP_verify_token(ctx, token);
    if (ok != 1)
        Fail("TS_RESP_verify_token");
    TS_VERIFY_CTX_free(ctx);
    TS_TST_INFO_free(info);
}

// Adds the SHA-256 of object's DER to whole, as an index entry is made.
template <typename T>
void HashEncoded(EVP_MD_CTX* whole, const T* object, int (*i2d)(const T*, unsigned char**))
{
    unsigned char* der = nullptr;
    const int len = i2d(object, &der);
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned n = 0;
    EVP_Digest(der, static_cast<size_t>(len), digest, &n, EVP_sha256(), nullptr);
    EVP_DigestUpdate(whole, digest, n);
    OPENSSL_free(der);
}

}  // namespace

[[gnu::noinline]] void BareCadesBlta(const Bytes& der, X509* root)
{
    CMS_ContentInfo* cms = DecodeCms(der);
    X509_STORE* store = TrustStore(root);
    // The signer's certificate is checked at the signing time the
    // signature time-stamp proves: here the message verifies now.
    if (CMS_verify(cms, nullptr, store, nullptr, nullptr, CMS_BINARY) != 1)
        Fail("CMS_verify");
    X509_STORE_free(store);

    CMS_SignerInfo* si = sk_CMS_SignerInfo_value(CMS_get0_SignerInfos(cms), 0);
    const int tst = CMS_unsigned_get_attr_by_NID(si, NID_id_smime_aa_timeStampToken, -1);
    static ASN1_OBJECT* const archiveV3 = OBJ_txt2obj("0.4.0.1733.2.4", 1);
    const int ats = CMS_unsigned_get_attr_by_OBJ(si, archiveV3, -1);
    if (tst < 0 || ats < 0)
        Fail("time-stamp attributes");
    PKCS7* tokens[] = {TokenOf(CMS_unsigned_get_attr(si, tst)), TokenOf(CMS_unsigned_get_attr(si, ats))};
    for (PKCS7* token : tokens)
        VerifyToken(token, root);

    // One pass: the content, then every certificate, CRL and unsigned
    // attribute as the archive index hashes them.
    EVP_MD_CTX* whole = EVP_MD_CTX_new();
    EVP_DigestInit_ex(whole, EVP_sha256(), nullptr);
    ASN1_OCTET_STRING** content = CMS_get0_content(cms);
    if (content && *content)
        EVP_DigestUpdate(whole, (*content)->data, static_cast<size_t>((*content)->length));
    STACK_OF(X509)* certs = CMS_get1_certs(cms);
    for (int i = 0; i < sk_X509_num(certs); ++i)
        HashEncoded(whole, sk_X509_value(certs, i), i2d_X509);
    sk_X509_pop_free(certs, X509_free);
    STACK_OF(X509_CRL)* crls = CMS_get1_crls(cms);
    for (int i = 0; i < sk_X509_CRL_num(crls); ++i)
        HashEncoded(whole, sk_X509_CRL_value(crls, i), i2d_X509_CRL);
    sk_X509_CRL_pop_free(crls, X509_CRL_free);
    for (int i = 0; i < CMS_unsigned_get_attr_count(si); ++i)
        HashEncoded(whole, CMS_unsigned_get_attr(si, i), i2d_X509_ATTRIBUTE);
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned n = 0;
    EVP_DigestFinal_ex(whole, digest, &n);
    benchmark::DoNotOptimize(digest[0]);
    EVP_MD_CTX_free(whole);
    for (PKCS7* token : tokens)
        PKCS7_free(token);
    CMS_ContentInfo_free(cms);
}

[[gnu::noinline]] void ProjectCadesBlta(const Bytes& der, const JexCrypt2Lib::VerifierCades& verifier)
{
    JexCrypt2Lib::SignedCades2 cades;
    cades.Decode(der);
    JexCrypt2Lib::ValidationDataStore store;
    cades.Verify(verifier, &store, 0);
    if (cades.GetSigner(0)->ArchiveTimeStampsFailed())
        Fail("archive time-stamp");
    benchmark::DoNotOptimize(cades.GetSigner(0)->GetVerificationFlags());
}

namespace {

void CadesBltaVerify(benchmark::State& state)
{
    const LtaInput& in = LtaData();
    JexCrypt2Lib::X509MemoryStore trust;
    trust.AddCertificate(JexCrypt2Lib::X509Certificate(in.root, 0));
    JexCrypt2Lib::X509ChainPolicy policy;
    policy.SetTrustStore(&trust);
    policy.SetRevocationOption(0);
    policy.SetChainBuildMode(JexCrypt2Lib::SignedCades2::kBuildSignerCertificates |
                             JexCrypt2Lib::SignedCades2::kBuildCallerStore);
    JexCrypt2Lib::VerifierCades verifier;
    verifier.chainPolicy = &policy;
    verifier.verifyOption = JexCrypt2Lib::VerifierCms::cptVerifyWholeChain;
    RunPair(
        state, [&] { ProjectCadesBlta(in.der, verifier); }, [&] { BareCadesBlta(in.der, in.root); });
}
BENCHMARK(CadesBltaVerify);

}  // namespace

}  // namespace jexbench
