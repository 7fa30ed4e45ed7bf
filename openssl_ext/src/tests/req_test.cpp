// Request functions: conversions, key facts, SKID, attributes, and requests
// assembled from a request info with a signature computed outside.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>
#include <openssl/x509v3.h>

#include "openssl_ext/src/jex_cert.h"
#include "openssl_ext/src/jex_req.h"
#include "openssl_ext/src/tests/pki_and_error_source.h"
#include "openssl_ext/src/tests/extension_values.h"

namespace {

using jexpki::Pki;

// Deleter for `ReqPtr`, so each request is freed when the pointer leaves scope, including when an
// `ASSERT` returns early from a test.
struct ReqFree {
    void operator()(X509_REQ* r) const { X509_REQ_free(r); }
};
using ReqPtr = std::unique_ptr<X509_REQ, ReqFree>;
// Deleter for `KeyPtr`; `EVP_PKEY_free` releases the key when the test ends or bails out.
struct KeyFree {
    void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
using KeyPtr = std::unique_ptr<EVP_PKEY, KeyFree>;

// Reads the first PEM certificate request from a file and returns it, or `nullptr` when the file
// cannot be opened or holds no PEM request; the caller owns the result.
X509_REQ* LoadReq(const std::string& path)
{
    // `BIO_free` on a null `BIO` does nothing, so a missing file needs no separate clean-up path.
    BIO* bio = BIO_new_file(path.c_str(), "rb");
    X509_REQ* req = bio ? PEM_read_bio_X509_REQ(bio, nullptr, nullptr, nullptr) : nullptr;
    BIO_free(bio);
    return req;
}

// Upper-case hex with no separators, two digits per byte, high nibble first. For example, bytes
// `{0x0A, 0xFF}` give `"0AFF"`. This matches the text the SKID test expects from
// `JEX_X509Req_GetSKID`.
std::string Hex(const unsigned char* p, size_t n)
{
    static const char* digits = "0123456789ABCDEF";
    std::string s;
    for (size_t i = 0; i < n; ++i) {
        s += digits[p[i] >> 4];
        s += digits[p[i] & 15];
    }
    return s;
}

// The signature the caller computes over the request info's DER.
std::vector<unsigned char> SignTbs(X509_REQ* info, EVP_PKEY* key, bool pss)
{
    unsigned char* tbs = nullptr;
    // `i2d_re_X509_REQ_tbs` re-encodes the request info instead of reusing a cached encoding. The
    // signature therefore covers the subject and attributes as changed by the earlier
    // `AddSubjectComponent` and `AddSANEmail` calls.
    int len = i2d_re_X509_REQ_tbs(info, &tbs);
    std::vector<unsigned char> sig;
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    EVP_PKEY_CTX* pctx = nullptr;
    size_t sigLen = 0;
    // The PSS branch sets padding, a 32-byte salt and MGF1-SHA-256 on the context that
    // `DigestSignInit` created; 32 is the SHA-256 digest length. The first `EVP_DigestSign` with a
    // null buffer only reports the largest possible signature length.
    if (len > 0 && EVP_DigestSignInit(ctx, &pctx, EVP_sha256(), nullptr, key) == 1 &&
        (!pss ||
         (EVP_PKEY_CTX_set_rsa_padding(pctx, RSA_PKCS1_PSS_PADDING) > 0 &&
          EVP_PKEY_CTX_set_rsa_pss_saltlen(pctx, 32) > 0 && EVP_PKEY_CTX_set_rsa_mgf1_md(pctx, EVP_sha256()) > 0)) &&
        EVP_DigestSign(ctx, nullptr, &sigLen, tbs, static_cast<size_t>(len)) == 1) {
        // `sigLen` from the size query is an upper bound. ECDSA signatures can come out shorter,
        // so the vector is cut again to the length the second call reports. Any failure leaves the
        // vector empty, which callers treat as "no signature".
        sig.resize(sigLen);
        if (EVP_DigestSign(ctx, sig.data(), &sigLen, tbs, static_cast<size_t>(len)) == 1)
            sig.resize(sigLen);
        else
            sig.clear();
    }
    // Freeing the digest context also frees `pctx`, which it owns; `tbs` was allocated by the i2d
    // call and goes back through `OPENSSL_free`.
    EVP_MD_CTX_free(ctx);
    OPENSSL_free(tbs);
    return sig;
}

// Signs the info outside the library, then hands the raw signature to `JEX_X509Req_Create` as a
// memory `BIO` together with the signature algorithm NID. Returns `nullptr` when signing fails,
// before the library is called.
X509_REQ* CreateSigned(X509_REQ* info, EVP_PKEY* key, int sigNid, bool pss)
{
    std::vector<unsigned char> sig = SignTbs(info, key, pss);
    if (sig.empty())
        return nullptr;
    // `BIO_new_mem_buf` reads `sig`'s storage in place. The `BIO` is freed before `sig` goes out
    // of scope, so it never outlives the bytes.
    BIO* bio = BIO_new_mem_buf(sig.data(), static_cast<int>(sig.size()));
    X509_REQ* req = JEX_X509Req_Create(info, sigNid, bio);
    BIO_free(bio);
    return req;
}

// The GeneralNames of the request's subjectAltName and the number of
// extension-request attributes.
GENERAL_NAMES* RequestSan(X509_REQ* req, int* extReqCount)
{
    *extReqCount = 0;
    // Counts every extension-request attribute, not just the first. This lets the SAN tests prove
    // that adding e-mails merges into one attribute instead of appending a second.
    for (int i = 0; i < X509_REQ_get_attr_count(req); ++i)
        if (OBJ_obj2nid(X509_ATTRIBUTE_get0_object(X509_REQ_get_attr(req, i))) == NID_ext_req)
            ++*extReqCount;
    // `X509_REQ_get_extensions` returns a stack the caller must free, released below with
    // `pop_free`. A search from -1 starts at the first extension; a negative position means no
    // `subjectAltName`, and `names` stays `nullptr`.
    STACK_OF(X509_EXTENSION)* exts = X509_REQ_get_extensions(req);
    GENERAL_NAMES* names = nullptr;
    int pos = X509v3_get_ext_by_NID(exts, NID_subject_alt_name, -1);
    if (pos >= 0) {
        // The extension's raw DER is decoded as `GeneralNames`; `d2i` advances `p`, so a separate
        // pointer is used. The caller frees the result with `GENERAL_NAMES_free`.
        const ASN1_OCTET_STRING* data = X509_EXTENSION_get_data(sk_X509_EXTENSION_value(exts, pos));
        const unsigned char* p = ASN1_STRING_get0_data(data);
        names = d2i_GENERAL_NAMES(nullptr, &p, ASN1_STRING_length(data));
    }
    sk_X509_EXTENSION_pop_free(exts, X509_EXTENSION_free);
    return names;
}

// One string per general name, prefixed by its type. The tests only produce e-mail and DNS names
// here. The value is copied with its explicit length, and a null stack counts as -1 items, giving
// an empty vector.
std::vector<std::string> NameTexts(const GENERAL_NAMES* names)
{
    std::vector<std::string> out;
    for (int i = 0; i < sk_GENERAL_NAME_num(names); ++i) {
        const GENERAL_NAME* gn = sk_GENERAL_NAME_value(names, i);
        int type = 0;
        const ASN1_STRING* s = static_cast<const ASN1_STRING*>(GENERAL_NAME_get0_value(gn, &type));
        std::string prefix = type == GEN_EMAIL ? "email:" : type == GEN_DNS ? "DNS:" : "other:";
        out.push_back(prefix + std::string(reinterpret_cast<const char*>(ASN1_STRING_get0_data(s)),
                                           static_cast<size_t>(ASN1_STRING_length(s))));
    }
    return out;
}

// ---- conversions ----------------------------------------------------------------

TEST(ReqConvert, PemDerRoundTrip)
{
    JEX_REQUIRE_PKI();
    const std::string pem = jexpki::ReadFile(Pki::Get().File("leaf.csr"));
    unsigned char* der = nullptr;
    long derLen = 0;
    X509_REQ* req = nullptr;
    // Takes PEM text and returns a DER buffer, its length and the parsed request. The DER is then
    // compared byte for byte with OpenSSL's own encoding of that request.
    ASSERT_EQ(0, JEX_X509Req_PEM2DER(pem.c_str(), &der, &derLen, &req));
    ASSERT_NE(nullptr, req);
    unsigned char* expected = nullptr;
    int expectedLen = i2d_X509_REQ(req, &expected);
    ASSERT_EQ(expectedLen, derLen);
    EXPECT_EQ(0, std::memcmp(expected, der, static_cast<size_t>(derLen)));
    // The DER buffer is expected to be allocated one byte past `derLen`, holding a zero; reading
    // `der[derLen]` depends on that.
    EXPECT_EQ(0, der[derLen]);  // one zero byte after the DER
    OPENSSL_free(expected);

    char* back = nullptr;
    ASSERT_EQ(0, JEX_X509Req_DER2PEM(der, derLen, &back, nullptr));
    // Converting back must reproduce the file's PEM text exactly, header lines and line breaks
    // included; the parsed-request output may be null.
    EXPECT_EQ(pem, back);
    char* again = nullptr;
    ASSERT_EQ(0, JEX_X509Req_Int2PEM(req, &again));
    EXPECT_EQ(pem, again);
    free(back);
    free(again);
    free(der);
    X509_REQ_free(req);
}

TEST(ReqConvert, DerFromTheOpensslCommand)
{
    JEX_REQUIRE_PKI();
    const std::string pem = jexpki::ReadFile(Pki::Get().File("leaf.csr"));
    const std::string der = jexpki::ReadFile(Pki::Get().File("leaf.csr.der"));
    char* text = nullptr;
    X509_REQ* req = nullptr;
    // DER produced by the `openssl` command goes in; both the PEM text and the parsed request are
    // asked for, and the request's self-signature is then checked with its own key.
    ASSERT_EQ(0, JEX_X509Req_DER2PEM(reinterpret_cast<const unsigned char*>(der.data()), static_cast<long>(der.size()),
                                     &text, &req));
    EXPECT_EQ(pem, text);
    EXPECT_EQ(1, X509_REQ_verify(req, X509_REQ_get0_pubkey(req)));
    free(text);
    X509_REQ_free(req);
    unsigned char* back = nullptr;
    long backLen = 0;
    ASSERT_EQ(0, JEX_X509Req_PEM2DER(pem.c_str(), &back, &backLen, nullptr));
    EXPECT_EQ(der, std::string(reinterpret_cast<const char*>(back), static_cast<size_t>(backLen)));
    free(back);
}

TEST(ReqConvert, RefusedInput)
{
    JEX_REQUIRE_PKI();
    const std::string pem = jexpki::ReadFile(Pki::Get().File("leaf.csr"));
    jextest::TraceCapture trace;
    unsigned char* der = nullptr;
    // A null length pointer is refused with -1 before any output is written, so `der` stays null.
    // The trace names the bad function parameters.
    EXPECT_EQ(-1, JEX_X509Req_PEM2DER(pem.c_str(), &der, nullptr, nullptr));
    EXPECT_EQ(nullptr, der);
    EXPECT_NE(std::string::npos, trace.Text().find("parametry funkce"));
    // PEM armour around base64 that does not decode to a request is refused as well.
    EXPECT_EQ(-1, JEX_X509Req_PEM2DER("-----BEGIN CERTIFICATE REQUEST-----\nAAAA\n-----END CERTIFICATE REQUEST-----\n",
                                      &der, nullptr, nullptr));
    // Bytes that do not parse as a request: -1, the request output stays null, and the check below
    // expects the OpenSSL error queue to be left empty.
    const unsigned char junk[] = {0x30, 0x03, 0x02, 0x01, 0x01};
    X509_REQ* req = nullptr;
    EXPECT_EQ(-1, JEX_X509Req_DER2PEM(junk, sizeof(junk), nullptr, &req));
    EXPECT_EQ(nullptr, req);
    EXPECT_EQ(0u, ERR_peek_error());
}

// ---- key facts and SKID -----------------------------------------------------------

TEST(ReqKey, SkidEqualsOpensslSubjectKeyIdentifierHash)
{
    JEX_REQUIRE_PKI();
    // leaf.pem was issued by the openssl command with subjectKeyIdentifier=hash
    // for the key of leaf.csr; so was sub.pem for ec.csr's key.
    for (auto [csr, cert] : {std::pair{"leaf.csr", "leaf.pem"}, std::pair{"ec.csr", "sub.pem"}}) {
        ReqPtr req(LoadReq(Pki::Get().File(csr)));
        X509* x = jexpki::LoadCert(Pki::Get().File(cert));
        // The `subjectKeyIdentifier` that the `openssl` command put in the issued certificate is
        // the reference value.
        const ASN1_OCTET_STRING* skid = X509_get0_subject_key_id(x);
        ASSERT_NE(nullptr, skid);
        char* text = nullptr;
        ASSERT_EQ(0, JEX_X509Req_GetSKID(req.get(), &text)) << csr;
        EXPECT_EQ(Hex(ASN1_STRING_get0_data(skid), static_cast<size_t>(ASN1_STRING_length(skid))), text);
        // 40 hex digits are 20 bytes, the SHA-1 length used by the hash method.
        EXPECT_EQ(40u, std::strlen(text));
        free(text);
        X509_free(x);
    }
    jextest::TraceCapture trace;
    // A fresh request has no public key: the result is 1, not -1, and the text stays null. A null
    // request, by contrast, gives -1.
    ReqPtr empty(X509_REQ_new());
    char* text = nullptr;
    EXPECT_EQ(1, JEX_X509Req_GetSKID(empty.get(), &text));
    EXPECT_EQ(nullptr, text);
    EXPECT_NE(std::string::npos, trace.Text().find("zadost neobsahuje verejny klic"));
    EXPECT_EQ(-1, JEX_X509Req_GetSKID(nullptr, &text));
}

TEST(ReqKey, GetItemsForRsaEcAndPss)
{
    JEX_REQUIRE_PKI();
    struct Case {
        const char* csr;
        int bits;
        bool modulus;
        const char* keyAlg;
        const char* sigAlg;
    } cases[] = {
        {"leaf.csr", 2048, true, "1.2.840.113549.1.1.1", "1.2.840.113549.1.1.11"},
        {"ec.csr", 256, false, "1.2.840.10045.2.1", "1.2.840.10045.4.3.2"},
        {"pss.csr", 2048, false, "1.2.840.113549.1.1.10", "1.2.840.113549.1.1.10"},
    };
    for (const Case& c : cases) {
        ReqPtr req(LoadReq(Pki::Get().File(c.csr)));
        int bits = 0;
        // `mod` starts as a non-null marker, so the test can tell that `GetItems` writes `nullptr`
        // for EC and PSS keys instead of leaving the pointer untouched.
        unsigned char* mod = reinterpret_cast<unsigned char*>(1);
        char* keyAlg = nullptr;
        char* sigAlg = nullptr;
        ASSERT_EQ(0, JEX_X509Req_GetItems(req.get(), &bits, &mod, &keyAlg, &sigAlg)) << c.csr;
        EXPECT_EQ(c.bits, bits) << c.csr;
        EXPECT_STREQ(c.keyAlg, keyAlg) << c.csr;
        EXPECT_STREQ(c.sigAlg, sigAlg) << c.csr;
        EXPECT_EQ(c.modulus, mod != nullptr) << c.csr;
        if (c.modulus) {
            unsigned char expected[20];
            // For the RSA case the returned buffer must hold the 20-byte SHA-1 of the public
            // modulus, compared against the library's own modulus hash.
            JEX_X509PubKey_SHA1_PublicModulus(X509_REQ_get0_pubkey(req.get()), expected, sizeof(expected));
            EXPECT_EQ(0, std::memcmp(expected, mod, 20));
        }
        free(mod);
        free(keyAlg);
        free(sigAlg);
    }
}

TEST(ReqAttribute, ReadsPresentAbsentAndWrongType)
{
    JEX_REQUIRE_PKI();
    ReqPtr req(LoadReq(Pki::Get().File("attr.csr")));
    void* out = nullptr;
    // The attribute is looked up by OID with a display name, the ASN.1 type it must have, and the
    // item used to decode it. The decoded value belongs to the caller and is freed with the same
    // item.
    ASSERT_EQ(0, JEX_X509Req_GetAttribute(req.get(), "1.2.840.113549.1.9.7", "challengePassword", V_ASN1_UTF8STRING,
                                          ASN1_ITEM_rptr(ASN1_UTF8STRING), &out));
    const ASN1_STRING* pw = static_cast<const ASN1_STRING*>(out);
    EXPECT_EQ("heslo123", std::string(reinterpret_cast<const char*>(ASN1_STRING_get0_data(pw)),
                                      static_cast<size_t>(ASN1_STRING_length(pw))));
    ASN1_item_free(static_cast<ASN1_VALUE*>(out), ASN1_ITEM_rptr(ASN1_UTF8STRING));

    ASSERT_EQ(0, JEX_X509Req_GetAttribute(req.get(), "1.2.840.113549.1.9.14", "extReq", V_ASN1_SEQUENCE,
                                          ASN1_ITEM_rptr(X509_EXTENSIONS), &out));
    // `extReq` decodes to a stack of extensions; `attr.csr` carries two, `subjectAltName` and
    // `basicConstraints`.
    auto* exts = static_cast<STACK_OF(X509_EXTENSION)*>(out);
    EXPECT_EQ(2, sk_X509_EXTENSION_num(exts));
    sk_X509_EXTENSION_pop_free(exts, X509_EXTENSION_free);

    jextest::TraceCapture trace;
    // `out` is preset to a marker to show that an absent attribute resets it to `nullptr`, with
    // result 1.
    out = reinterpret_cast<void*>(1);
    EXPECT_EQ(1, JEX_X509Req_GetAttribute(req.get(), "1.2.840.113549.1.9.2", "unstructuredName", V_ASN1_IA5STRING,
                                          ASN1_ITEM_rptr(ASN1_IA5STRING), &out));
    EXPECT_EQ(nullptr, out);
    EXPECT_NE(std::string::npos, trace.Text().find("zadost neobsahuje atribut"));
    // The right OID asked for with the wrong ASN.1 type gives -1 and a null output; a null OID
    // also gives -1.
    EXPECT_EQ(-1, JEX_X509Req_GetAttribute(req.get(), "1.2.840.113549.1.9.7", "challengePassword", V_ASN1_SEQUENCE,
                                           ASN1_ITEM_rptr(X509_EXTENSIONS), &out));
    EXPECT_EQ(nullptr, out);
    EXPECT_EQ(
        -1, JEX_X509Req_GetAttribute(req.get(), nullptr, "x", V_ASN1_SEQUENCE, ASN1_ITEM_rptr(X509_EXTENSIONS), &out));
}

// ---- building a request ---------------------------------------------------------------

TEST(ReqBuild, SubjectComponentsGetTheirStringTypes)
{
    JEX_REQUIRE_PKI();
    KeyPtr key(jexpki::LoadKey(Pki::Get().File("sub.key")));
    // Builds an unsigned request info around the public half of the key; a null key yields
    // `nullptr`.
    ReqPtr info(JEX_X509Req_RequestInfo_New(key.get()));
    ASSERT_NE(nullptr, info);
    struct Case {
        const char* oid;
        const char* value;
        int type;
    } cases[] = {
        {"2.5.4.6", "CZ", V_ASN1_PRINTABLESTRING},
        {"2.5.4.3", "Jiří Čermák", V_ASN1_UTF8STRING},
        {"2.5.4.5", "ICA 123", V_ASN1_PRINTABLESTRING},
        {"1.2.840.113549.1.9.1", "a@example.cz", V_ASN1_IA5STRING},
        {"1.3.6.1.4.1.51871.4.6", "private", V_ASN1_UTF8STRING},
    };
    // Each component gets its string type from its OID, as the table lists: country and serial
    // number PrintableString, e-mail IA5String, the others UTF8String.
    for (const Case& c : cases)
        ASSERT_EQ(0, JEX_X509Req_RequestInfo_AddSubjectComponent(info.get(), c.oid, c.value)) << c.oid;
    X509_NAME* name = X509_REQ_get_subject_name(info.get());
    ASSERT_EQ(5, X509_NAME_entry_count(name));
    // Entries appear in call order, so index `i` of the name matches row `i` of the table.
    for (int i = 0; i < 5; ++i) {
        const ASN1_STRING* s = X509_NAME_ENTRY_get_data(X509_NAME_get_entry(name, i));
        EXPECT_EQ(cases[i].type, ASN1_STRING_type(s)) << cases[i].oid;
        EXPECT_EQ(std::string(cases[i].value), reinterpret_cast<const char*>(ASN1_STRING_get0_data(s)));
    }

    jextest::TraceCapture trace;
    // A short name instead of a dotted OID, an empty value, and a character PrintableString cannot
    // hold are all refused. The count check after them shows none of these calls added an entry.
    EXPECT_EQ(-1, JEX_X509Req_RequestInfo_AddSubjectComponent(info.get(), "CN", "name instead of OID"));
    EXPECT_NE(std::string::npos, trace.Text().find("chybne OID 'CN'"));
    EXPECT_EQ(-1, JEX_X509Req_RequestInfo_AddSubjectComponent(info.get(), "2.5.4.3", ""));
    EXPECT_EQ(-1, JEX_X509Req_RequestInfo_AddSubjectComponent(info.get(), "2.5.4.6", "Č"));  // not printable
    EXPECT_EQ(5, X509_NAME_entry_count(X509_REQ_get_subject_name(info.get())));
    EXPECT_EQ(nullptr, JEX_X509Req_RequestInfo_New(nullptr));
}

TEST(ReqBuild, SanEmailsMergeIntoOneExtensionRequest)
{
    JEX_REQUIRE_PKI();
    KeyPtr key(jexpki::LoadKey(Pki::Get().File("sub.key")));
    ReqPtr info(JEX_X509Req_RequestInfo_New(key.get()));
    // A comma-separated list adds each address. The second call extends the same `subjectAltName`,
    // so one extension-request attribute holds all three in call order.
    ASSERT_EQ(0, JEX_X509Req_RequestInfo_AddSANEmail(info.get(), "a@example.cz,b@example.cz"));
    ASSERT_EQ(0, JEX_X509Req_RequestInfo_AddSANEmail(info.get(), "c@example.cz"));
    int count = 0;
    GENERAL_NAMES* names = RequestSan(info.get(), &count);
    EXPECT_EQ(1, count);
    EXPECT_EQ((std::vector<std::string>{"email:a@example.cz", "email:b@example.cz", "email:c@example.cz"}),
              NameTexts(names));
    GENERAL_NAMES_free(names);

    // A malformed list changes nothing.
    EXPECT_EQ(-1, JEX_X509Req_RequestInfo_AddSANEmail(info.get(), "d@example.cz,,e@example.cz"));
    EXPECT_EQ(-1, JEX_X509Req_RequestInfo_AddSANEmail(info.get(), ""));
    // After the refused lists the extension still holds exactly the three earlier addresses.
    names = RequestSan(info.get(), &count);
    EXPECT_EQ(3, sk_GENERAL_NAME_num(names));
    GENERAL_NAMES_free(names);
}

TEST(ReqBuild, SanEmailKeepsTheOtherRequestedExtensions)
{
    JEX_REQUIRE_PKI();
    // The openssl command's request carries DNS:www.example.cz and basicConstraints.
    ReqPtr info(LoadReq(Pki::Get().File("attr.csr")));
    // The new address is appended after the existing DNS name within the same `subjectAltName`.
    // `basicConstraints` and the `challengePassword` attribute survive, and the extension count
    // stays at 2.
    ASSERT_EQ(0, JEX_X509Req_RequestInfo_AddSANEmail(info.get(), "leaf@example.cz"));
    int count = 0;
    GENERAL_NAMES* names = RequestSan(info.get(), &count);
    EXPECT_EQ(1, count);
    EXPECT_EQ((std::vector<std::string>{"DNS:www.example.cz", "email:leaf@example.cz"}), NameTexts(names));
    GENERAL_NAMES_free(names);
    STACK_OF(X509_EXTENSION)* exts = X509_REQ_get_extensions(info.get());
    EXPECT_EQ(2, sk_X509_EXTENSION_num(exts));
    EXPECT_GE(X509v3_get_ext_by_NID(exts, NID_basic_constraints, -1), 0);
    sk_X509_EXTENSION_pop_free(exts, X509_EXTENSION_free);
    // The challenge password is still there, once.
    EXPECT_GE(X509_REQ_get_attr_by_NID(info.get(), NID_pkcs9_challengePassword, -1), 0);
}

// One signing setup: `name` becomes the test-name suffix, and `paramType` is the parameter type
// the resulting signature `AlgorithmIdentifier` must carry.
struct SignCase {
    const char* name;
    const char* key;
    int sigNid;
    bool pss;
    int paramType;  // of the signature AlgorithmIdentifier
};

class ReqSign : public ::testing::TestWithParam<SignCase> { };

TEST_P(ReqSign, ExternalSignatureVerifiesHereAndWithOpenssl)
{
    JEX_REQUIRE_PKI();
    const SignCase& c = GetParam();
    KeyPtr key(jexpki::LoadKey(Pki::Get().File(c.key)));
    ASSERT_NE(nullptr, key);
    ReqPtr info(JEX_X509Req_RequestInfo_New(key.get()));
    ASSERT_EQ(0, JEX_X509Req_RequestInfo_AddSubjectComponent(info.get(), "2.5.4.6", "CZ"));
    ASSERT_EQ(0, JEX_X509Req_RequestInfo_AddSubjectComponent(info.get(), "2.5.4.3", "Žádost"));
    ASSERT_EQ(0, JEX_X509Req_RequestInfo_AddSANEmail(info.get(), "a@example.cz,b@example.cz"));
    ReqPtr req(CreateSigned(info.get(), key.get(), c.sigNid, c.pss));
    ASSERT_NE(nullptr, req);

    const X509_ALGOR* alg = nullptr;
    const ASN1_BIT_STRING* sig = nullptr;
    X509_REQ_get0_signature(req.get(), &sig, &alg);
    const ASN1_OBJECT* obj = nullptr;
    int ptype = -2;
    // `ptype` starts at -2 so the check shows `X509_ALGOR_get0` really wrote it. `V_ASN1_NULL` is
    // expected for PKCS#1, `V_ASN1_UNDEF` (no parameters) for ECDSA, and a SEQUENCE of PSS
    // parameters for RSASSA-PSS.
    X509_ALGOR_get0(&obj, &ptype, nullptr, alg);
    EXPECT_EQ(c.sigNid, OBJ_obj2nid(obj));
    EXPECT_EQ(c.paramType, ptype);
    EXPECT_EQ(1, X509_REQ_verify(req.get(), X509_REQ_get0_pubkey(req.get())));

    jexpki::TmpDir dir;
    char* pem = nullptr;
    ASSERT_EQ(0, JEX_X509Req_Int2PEM(req.get(), &pem));
    jexpki::WriteFile(dir.File("req.pem"), pem);
    free(pem);
    std::string text;
    // The `openssl` command must accept the signature on its own. Its text dump, with UTF-8 names,
    // must list both requested e-mails in one `subjectAltName`.
    EXPECT_EQ(0, jexpki::Openssl({"req", "-verify", "-noout", "-in", dir.File("req.pem")}));
    EXPECT_EQ(0, jexpki::Openssl({"req", "-text", "-noout", "-nameopt", "utf8", "-in", dir.File("req.pem")}, &text));
    EXPECT_NE(std::string::npos, text.find("email:a@example.cz, email:b@example.cz")) << text;
}

// Covers PKCS#1 v1.5 RSA, ECDSA, PSS with a plain RSA key, and PSS with a PSS-typed key. The
// lambda names each instance after `SignCase::name`.
INSTANTIATE_TEST_SUITE_P(Algorithms, ReqSign,
                         ::testing::Values(SignCase{"RsaPkcs1", "leaf.key", NID_sha256WithRSAEncryption, false,
                                                    V_ASN1_NULL},
                                           SignCase{"Ecdsa", "sub.key", NID_ecdsa_with_SHA256, false, V_ASN1_UNDEF},
                                           SignCase{"PssWithRsaKey", "leaf.key", NID_rsassaPss, true, V_ASN1_SEQUENCE},
                                           SignCase{"PssWithPssKey", "pss.key", NID_rsassaPss, true, V_ASN1_SEQUENCE}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(ReqBuild, CreateWithoutSignatureSetsOnlyTheAlgorithm)
{
    JEX_REQUIRE_PKI();
    KeyPtr key(jexpki::LoadKey(Pki::Get().File("leaf.key")));
    ReqPtr info(JEX_X509Req_RequestInfo_New(key.get()));
    // Without a signature `BIO` the request gets only the algorithm: the signature bit string is
    // empty, yet the request still encodes to PEM.
    ReqPtr req(JEX_X509Req_Create(info.get(), NID_sha256WithRSAEncryption, nullptr));
    ASSERT_NE(nullptr, req);
    const X509_ALGOR* alg = nullptr;
    const ASN1_BIT_STRING* sig = nullptr;
    X509_REQ_get0_signature(req.get(), &sig, &alg);
    EXPECT_EQ(0, ASN1_STRING_length(sig));
    const ASN1_OBJECT* obj = nullptr;
    X509_ALGOR_get0(&obj, nullptr, nullptr, alg);
    EXPECT_EQ(NID_sha256WithRSAEncryption, OBJ_obj2nid(obj));
    char* pem = nullptr;
    EXPECT_EQ(0, JEX_X509Req_Int2PEM(req.get(), &pem));  // still encodes
    free(pem);
    // A zero signature NID, or a null request info, makes `Create` return `nullptr`.
    EXPECT_EQ(nullptr, JEX_X509Req_Create(info.get(), 0, nullptr));
    EXPECT_EQ(nullptr, JEX_X509Req_Create(nullptr, NID_sha256WithRSAEncryption, nullptr));
}

}  // namespace
