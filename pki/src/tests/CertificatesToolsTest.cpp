/*
 * Exercises the certificate helpers and the CSP API helpers against certificates that OpenSSL
 * builds in memory. The tests decode PEM text in several layouts to DER and pull certificates out
 * of the CMF and JCF containers. They match a leaf to its issuer among root blocks, and compare
 * key identifiers with the public key that the openssl command prints. They also check request
 * blobs, self-signed detection and the algorithm tables. Every test reuses one set of keys and
 * certificates, built on first use. Errors are checked by their number and the start of their
 * message.
 */
#include "pki/src/Certificates/CertificatesTools.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509v3.h>

#include "pki/src/Provider/CSPApiHelpers.h"
#include "pki/src/framework/DuzERA2Exception.h"

// Declared so that RunTool can pass this process's environment to the child started by
// posix_spawnp.
extern char** environ;

namespace {

using DuzERA2Lib::ByteVector;
using DuzERA2Lib::DuzERA2Exception;
namespace Tools = DuzERA2Lib::CertificatesTools;

// Passes only if f throws a DuzERA2Exception with this number and a message that starts with
// messageStart. If f returns normally, a failure is recorded. Any other exception type goes on to
// gtest. Comparing only a prefix lets the caller check messages that end with the input text.
template <typename F>
void ExpectError(F&& f, int number, const std::wstring& messageStart)
{
    try {
        f();
        ADD_FAILURE() << "no exception, expected " << number;
    } catch (const DuzERA2Exception& e) {
        EXPECT_EQ(e.GetErrorNumber(), number);
        EXPECT_EQ(e.GetMessage().substr(0, messageStart.size()), messageStart);
    }
}

// Builds a v3 certificate (the version field holds 2) with the given CN and public key. It is
// valid from one minute ago for one day and signed by signer with SHA-256. With a null issuer, the
// issuer name copies the certificate's own subject, so the certificate is self-issued.
X509* MakeCert(const char* subjectCn, X509* issuer, EVP_PKEY* key, EVP_PKEY* signer, long serial)
{
    X509* x = X509_new();
    X509_set_version(x, 2);
    ASN1_INTEGER_set(X509_get_serialNumber(x), serial);
    X509_NAME_add_entry_by_txt(X509_get_subject_name(x), "CN", MBSTRING_UTF8,
                               reinterpret_cast<const unsigned char*>(subjectCn), -1, -1, 0);
    X509_set_issuer_name(x, issuer ? X509_get_subject_name(issuer) : X509_get_subject_name(x));
    X509_gmtime_adj(X509_getm_notBefore(x), -60);
    X509_gmtime_adj(X509_getm_notAfter(x), 86400);
    X509_set_pubkey(x, key);
    X509V3_CTX ctx;
    // The extension context's issuer is the issuer certificate, or x itself when there is none.
    // The subject key identifier is added before the authority key identifier, so it already
    // exists when keyid is filled in for a self-issued certificate.
    X509V3_set_ctx(&ctx, issuer ? issuer : x, x, nullptr, nullptr, 0);
    for (const auto& [name, value] :
         {std::pair<const char*, const char*>{"subjectKeyIdentifier", "hash"}, {"authorityKeyIdentifier", "keyid"}}) {
        X509_EXTENSION* ext = X509V3_EXT_nconf(nullptr, &ctx, name, value);
        X509_add_ext(x, ext, -1);
        X509_EXTENSION_free(ext);
    }
    X509_sign(x, signer, EVP_sha256());
    return x;
}

// Encodes x with i2d_X509, which allocates the buffer. The bytes are copied into a ByteVector and
// the OpenSSL buffer is freed.
ByteVector Der(X509* x)
{
    unsigned char* der = nullptr;
    const int n = i2d_X509(x, &der);
    ByteVector out(der, der + n);
    OPENSSL_free(der);
    return out;
}

// Wraps DER as a PEM block with 64-character base64 lines, each followed by lineEnd. For example,
// 100 base64 characters become lines of 64 and 36. Passing "\\n" writes a literal backslash and n
// instead of a line break.
std::string Pem(const char* label, const ByteVector& der, const char* lineEnd = "\n")
{
    std::string b64;
    DuzERA2Lib::Base64Encode(der, b64, 0);
    std::string out = std::string("-----BEGIN ") + label + "-----" + lineEnd;
    for (std::size_t i = 0; i < b64.size(); i += 64)
        out += b64.substr(i, 64) + lineEnd;
    return out + "-----END " + label + "-----" + lineEnd;
}

// Fields are initialised in declaration order, so every key exists before a certificate uses it.
// There are two self-signed RSA roots and a P-256 leaf signed by the root key.
struct Pki {
    EVP_PKEY* rootKey = EVP_RSA_gen(2048);
    EVP_PKEY* otherKey = EVP_RSA_gen(2048);
    EVP_PKEY* leafKey = EVP_EC_gen("P-256");
    X509* root = MakeCert("Tools Root", nullptr, rootKey, rootKey, 1);
    X509* other = MakeCert("Other Root", nullptr, otherKey, otherKey, 2);
    X509* leaf = MakeCert("Tools Leaf", root, leafKey, rootKey, 3);
    // The root's names with another key's signature.
    X509* forged = MakeCert("Tools Root", nullptr, rootKey, otherKey, 4);
};

const Pki& Fixtures()
{
    // Allocated on the first call and never freed. The 2048-bit RSA keys are therefore generated
    // once per process, and the raw pointers stay valid for every test.
    static const Pki* pki = new Pki();
    return *pki;
}

// Lays out a CMF container: a 6-byte magic, a 4-byte little-endian header length L, L filler
// bytes, then the certificate. With L = 5 the certificate starts at offset 15.
ByteVector Cmf(const ByteVector& cert, std::uint32_t headerLength)
{
    ByteVector out{'J', 'E', 'X', 'C', 'M', 'F'};
    // Little-endian: the least significant byte comes first, so 5 is written as 05 00 00 00.
    for (int i = 0; i < 4; ++i)
        out.push_back(static_cast<unsigned char>(headerLength >> (8 * i)));
    out.insert(out.end(), headerLength, 0xAB);
    out.insert(out.end(), cert.begin(), cert.end());
    return out;
}

// Lays out a JCF container: a 7-byte magic, 60 filler bytes, a 4-byte little-endian signature
// length, the signature bytes, then the certificate. With a length of 128 the certificate starts
// at offset 7 + 60 + 4 + 128 = 199.
ByteVector Jcf(const ByteVector& cert, std::uint32_t signatureLength)
{
    ByteVector out{'J', 'E', 'X', 'S', 'I', 'G', '1'};
    out.insert(out.end(), 60, 'S');
    for (int i = 0; i < 4; ++i)
        out.push_back(static_cast<unsigned char>(signatureLength >> (8 * i)));
    out.insert(out.end(), signatureLength, 0x5A);
    out.insert(out.end(), cert.begin(), cert.end());
    return out;
}

TEST(CertificatesToolsTest, PemVariantsDecode)
{
    const ByteVector der = Der(Fixtures().leaf);
    std::string oneLine;
    DuzERA2Lib::Base64Encode(der, oneLine, 0);
    std::string escaped = Pem("CERTIFICATE", der, "\\n");
    // Each variant must decode to the leaf's DER. The variants are a block with no line breaks, LF
    // lines, CRLF lines after leading text, literal backslash-n separators, and two blocks in a
    // row, of which only the first is taken.
    const std::string variants[] = {
        "-----BEGIN CERTIFICATE-----" + oneLine + "-----END CERTIFICATE-----",
        Pem("CERTIFICATE", der, "\n"),
        "text before\r\n" + Pem("CERTIFICATE", der, "\r\n"),
        escaped,
        Pem("CERTIFICATE", der) + Pem("CERTIFICATE", Der(Fixtures().root)),
    };
    for (const auto& text : variants)
        EXPECT_EQ(Tools::PemToDer(text), der) << text;
    // Bare base64 with no markers is also accepted and decoded.
    EXPECT_EQ(Tools::PemOrDerToBytes(oneLine), der);
    EXPECT_EQ(Tools::PemOrDerToBytes(Pem("CERTIFICATE", der)), der);
    // Labels with digits are markers too.
    EXPECT_EQ(Tools::PemOrDerToBytes(Pem("PKCS7", der)), der);
    // The message continues after the newline with the input text, so the whole prefix is checked.
    ExpectError([] { Tools::PemToDer("no block here"); }, 102, L"This does not contain valid PEM!\nno block here");
    ExpectError([] { Tools::PemToDer("-----BEGIN x-----AAAA-----END x-----"); }, 102,
                L"This does not contain valid PEM!\n");
}

TEST(CertificatesToolsTest, ContainersAndBlocks)
{
    const Pki& pki = Fixtures();
    const ByteVector root = Der(pki.root);
    const ByteVector cmf = Cmf(root, 5);
    const ByteVector jcf = Jcf(root, 128);
    EXPECT_EQ(Tools::GetCertFromCMF(cmf), root);
    EXPECT_EQ(Tools::GetCertFromJCF(jcf), root);

    const std::wstring badCmf = L"CertificatesTools::GetCertFromCMF bad CMF format!";
    const std::wstring badJcf = L"CertificatesTools::GetCertFromJCF bad JCF format!";
    // Ten bytes hold only the magic and the length field, with none of the 5 header bytes.
    ExpectError([&] { Tools::GetCertFromCMF(ByteVector(cmf.begin(), cmf.begin() + 10)); }, 219, badCmf);
    ExpectError([&] { Tools::GetCertFromCMF(Cmf(ByteVector{}, 5)); }, 219, badCmf);  // L at the end
    ExpectError(
        [&] {
            ByteVector huge = cmf;
            huge[6] = huge[7] = huge[8] = huge[9] = 0xFF;  // 10 + L past 32 bits
            Tools::GetCertFromCMF(huge);
        },
        219, badCmf);
    // 70 bytes end inside the length field, which spans offsets 67 to 70, so only 3 of its 4 bytes
    // are present.
    ExpectError([&] { Tools::GetCertFromJCF(ByteVector(jcf.begin(), jcf.begin() + 70)); }, 219, badJcf);
    // The framing is valid, so the format check passes. The empty certificate then fails when the
    // certificate context is created, which gives a different message.
    ExpectError([&] { Tools::GetCertFromJCF(Jcf(ByteVector{}, 10)); }, 219,
                L"Can not create certificateContext from input cert!");
    ExpectError(
        [&] {
            // 30 00 is an empty DER SEQUENCE. It is correctly framed but is not a certificate.
            Tools::GetCertFromCMF(Cmf(ByteVector{0x30, 0x00}, 1));
        },
        219, L"Can not create certificateContext from input cert!");

    // For a CMF block, der holds the embedded certificate and cmf holds the whole container. pem
    // holds a PEM form of the certificate, checked here by decoding it again.
    const auto cmfBlock = Tools::ParseCertBlock(Pem("CMF", cmf));
    EXPECT_EQ(cmfBlock.der, root);
    EXPECT_EQ(cmfBlock.cmf, cmf);
    EXPECT_TRUE(cmfBlock.jcf.empty());
    EXPECT_EQ(Tools::PemToDer(cmfBlock.pem), root);
    const auto jcfBlock = Tools::ParseCertBlock(Pem("JCF", jcf));
    EXPECT_EQ(jcfBlock.jcf, jcf);
    EXPECT_EQ(jcfBlock.der, root);
    const std::string plainText = Pem("CERTIFICATE", root);
    const auto plain = Tools::ParseCertBlock(plainText);
    EXPECT_EQ(plain.pem, plainText);
    EXPECT_TRUE(plain.cmf.empty() && plain.jcf.empty());

    const std::vector<std::string> roots = {Pem("CERTIFICATE", Der(pki.other)), Pem("JCF", jcf)};
    // The search skips the root that did not issue the leaf. It returns the JCF block that did,
    // keeping its container bytes.
    const auto found = Tools::FindCertBlock(Der(pki.leaf), roots);
    EXPECT_EQ(found.der, root);
    EXPECT_EQ(found.jcf, jcf);
    EXPECT_EQ(Tools::FindCertBlockForPem(Pem("CERTIFICATE", Der(pki.leaf)), roots).der, root);
    // When no block issued the leaf, the result is empty rather than an error.
    EXPECT_TRUE(Tools::FindCertBlock(Der(pki.leaf), {Pem("CERTIFICATE", Der(pki.other))}).IsEmpty());
}

// Starts args[0], searched for in PATH, with stdout sent to out, which is created or truncated
// with mode 0600. Returns the exit code, or -1 if the spawn fails or the child does not exit
// normally.
int RunTool(const std::vector<std::string>& args, const std::filesystem::path& out)
{
    // argv needs mutable char pointers, and these copies keep the strings alive until the spawn.
    std::vector<std::string> copies(args);
    std::vector<char*> argv;
    for (auto& a : copies)
        argv.push_back(a.data());
    // posix_spawnp needs the argument list to end with a null pointer.
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    pid_t pid = 0;
    const int rc = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0)
        return -1;
    int status = 0;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

std::string ReadAll(const std::filesystem::path& path)
{
    std::ifstream in(path, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

TEST(CertificatesToolsTest, KeyIdentifiersMatchTheOpensslCommand)
{
    const Pki& pki = Fixtures();
    // mkdtemp replaces the XXXXXX in place, so tmpl then holds the new directory's path.
    char tmpl[] = "/tmp/jexkeyid-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    const std::filesystem::path dir = tmpl;
    for (const auto& [cert, key] : {std::pair<X509*, EVP_PKEY*>{pki.leaf, pki.leafKey}, {pki.root, pki.rootKey}}) {
        const ByteVector der = Der(cert);
        {
            // The temporary stream is closed at the end of the statement, so the file is complete
            // before openssl reads it.
            std::ofstream(dir / "c.pem") << Pem("CERTIFICATE", der);
        }
        // The public key as the command prints it, then the digest of its key bits.
        ASSERT_EQ(RunTool({"openssl", "x509", "-in", (dir / "c.pem").string(), "-noout", "-pubkey"}, dir / "pub.pem"),
                  0);
        const std::string pubPem = ReadAll(dir / "pub.pem");
        // PemToDer also decodes the PUBLIC KEY block, which gives the SubjectPublicKeyInfo.
        const ByteVector spki = Tools::PemToDer(pubPem);
        const unsigned char* p = spki.data();
        X509_PUBKEY* pub = d2i_X509_PUBKEY(nullptr, &p, static_cast<long>(spki.size()));
        ASSERT_NE(pub, nullptr);
        const unsigned char* bits = nullptr;
        int length = 0;
        // bits points into pub and holds the key's bit string content. The digest therefore has to
        // be taken before X509_PUBKEY_free.
        X509_PUBKEY_get0_param(nullptr, &bits, &length, nullptr, pub);
        // 20 bytes, the size of a SHA-1 digest. This SHA-1 over the key bits is the identifier
        // that all three helpers must return.
        unsigned char digest[20];
        unsigned int digestLength = 0;
        EVP_Digest(bits, static_cast<std::size_t>(length), digest, &digestLength, EVP_sha1(), nullptr);
        X509_PUBKEY_free(pub);
        const ByteVector expected(digest, digest + digestLength);
        EXPECT_EQ(Tools::GetCertificateKeyId(der), expected);
        win::PCCERT_CONTEXT context = DuzERA2Lib::CreateCertContext(der);
        EXPECT_EQ(Tools::GetCertContextKeyId(context), expected);
        win::CertFreeCertificateContext(context);

        // A request for the same key has the same identifier.
        X509_REQ* req = X509_REQ_new();
        // The request has no subject. It carries only the same public key, signed by the matching
        // private key.
        X509_REQ_set_pubkey(req, X509_get0_pubkey(cert));
        ASSERT_GT(X509_REQ_sign(req, key, EVP_sha256()), 0);
        unsigned char* reqDer = nullptr;
        const int reqLength = i2d_X509_REQ(req, &reqDer);
        X509_REQ_free(req);
        EXPECT_EQ(Tools::GetRequestKeyId(Pem("CERTIFICATE REQUEST", ByteVector(reqDer, reqDer + reqLength))), expected);
        OPENSSL_free(reqDer);
    }
    // A DER input that is not a certificate gives an empty identifier instead of an exception.
    EXPECT_TRUE(Tools::GetCertificateKeyId(ByteVector{0x30, 0x00}).empty());
    std::filesystem::remove_all(dir);
}

TEST(CertificatesToolsTest, RequestBlob)
{
    // Packing "AB" puts five bytes before the two characters 0x41 0x42, and unpacking returns the
    // original text.
    EXPECT_EQ(DuzERA2Lib::PackRequestBlob("AB"), (ByteVector{0x00, 0x02, 0x00, 0x00, 0x00, 0x41, 0x42}));
    EXPECT_EQ(DuzERA2Lib::UnpackRequestBlob(DuzERA2Lib::PackRequestBlob("-----BEGIN NEW-----")), "-----BEGIN NEW-----");
    // A two-byte blob unpacks to an empty string rather than throwing.
    EXPECT_EQ(DuzERA2Lib::UnpackRequestBlob(ByteVector{0x00, 0x01}), "");
}

TEST(CspApiHelpersTest, SelfSignedAndConversions)
{
    const Pki& pki = Fixtures();
    win::PCCERT_CONTEXT root = DuzERA2Lib::CreateCertContextFromPem(Pem("CERTIFICATE", Der(pki.root)));
    win::PCCERT_CONTEXT forged = DuzERA2Lib::CreateCertContext(Der(pki.forged));
    win::PCCERT_CONTEXT leaf = DuzERA2Lib::CreateCertContext(Der(pki.leaf));
    // Both matching names and a signature that verifies with the certificate's own key are needed,
    // so the forged certificate is rejected.
    EXPECT_TRUE(DuzERA2Lib::IsSelfSignedCertContext(root));
    EXPECT_FALSE(DuzERA2Lib::IsSelfSignedCertContext(forged));  // same names, other key's signature
    EXPECT_FALSE(DuzERA2Lib::IsSelfSignedCertContext(leaf));
    EXPECT_FALSE(DuzERA2Lib::IsSelfSignedCertContext(nullptr));
    ExpectError(
        [] {
            DuzERA2Lib::CreateCertContext(ByteVector{0x30, 0x00});
        },
        219, L"Can not create certificateContext from input cert!");

    // Decode and encode through the helpers give the certificate back.
    const ByteVector der = Der(pki.leaf);
    // Decoding and then encoding through the helpers must give back the exact DER. Decoding only
    // the first 3 bytes fails with 100.
    const ByteVector decoded = DuzERA2Lib::DecodeObject(win::X509_ASN_ENCODING, win::X509_CERT, der.data(),
                                                        static_cast<win::DWORD>(der.size()));
    EXPECT_EQ(DuzERA2Lib::EncodeObject(win::X509_ASN_ENCODING, win::X509_CERT, decoded.data()), der);
    ExpectError([&] { DuzERA2Lib::DecodeObject(win::X509_ASN_ENCODING, win::X509_CERT, der.data(), 3); }, 100,
                L"CryptDecodeObject(): failed!");
    win::CertFreeCertificateContext(root);
    win::CertFreeCertificateContext(forged);
    win::CertFreeCertificateContext(leaf);

    // The accepted forms differ in case and in a leading underscore, while an extra trailing
    // character is rejected.
    EXPECT_TRUE(DuzERA2Lib::IsSorvatCSPName(L"_sorvatcsp"));
    EXPECT_TRUE(DuzERA2Lib::IsSorvatCSPName(L"SorvatCSP"));
    EXPECT_FALSE(DuzERA2Lib::IsSorvatCSPName(L"SorvatCSP2"));
    // AlgIdClass returns 0 for the hash id, 1 for the RSA signature id, 2 for the RSA exchange id,
    // and -1 for an id outside these.
    struct ClassCase {
        win::ALG_ID id;
        int cls;
    } classes[] = {{win::CALG_SHA_256, 0}, {win::CALG_RSA_SIGN, 1}, {win::CALG_RSA_KEYX, 2}, {0x6610, -1}};
    for (const auto& c : classes)
        EXPECT_EQ(DuzERA2Lib::AlgIdClass(c.id), c.cls) << c.id;
    EXPECT_EQ(DuzERA2Lib::AlgIdToOid(win::CALG_SHA_256), "2.16.840.1.101.3.4.2.1");
    // An id with no known OID maps to an empty string.
    EXPECT_EQ(DuzERA2Lib::AlgIdToOid(0x1234), "");
    EXPECT_EQ(DuzERA2Lib::HashNameToAlgId(L"Sha256", win::CRYPT_HASH_ALG_OID_GROUP_ID), win::CALG_SHA_256);
    EXPECT_EQ(DuzERA2Lib::HashNameToAlgId(L"Sha1", win::CRYPT_HASH_ALG_OID_GROUP_ID), win::CALG_SHA1);
    // In the signature group, a signature algorithm name maps to its hash id. An unknown name with
    // group 0 gives 0.
    EXPECT_EQ(DuzERA2Lib::HashNameToAlgId(L"sha384RSA", win::CRYPT_SIGN_ALG_OID_GROUP_ID), win::CALG_SHA_384);
    EXPECT_EQ(DuzERA2Lib::HashNameToAlgId(L"nothing", 0), 0u);
}

}  // namespace
