// PKCS#7 functions cross-checked with "openssl smime" / "openssl cms" both
// ways: structures signed and enveloped here are read by the command, and
// the command's are read here.
#include <gtest/gtest.h>

#include <list>
#include <optional>

#include <openssl/err.h>
#include <openssl/objects.h>
#include <openssl/pkcs7.h>

#include "openssl_ext/src/jex_param.h"
#include "openssl_ext/src/jex_pkcs7.h"
#include "openssl_ext/src/tests/signer_pki_and_bytes.h"

using namespace signing;

namespace {

using P7Ptr = std::unique_ptr<PKCS7, decltype(&PKCS7_free)>;
using AltPtr = std::unique_ptr<JEX_PKCS7_SIGNED, decltype(&JEX_PKCS7_SIGNED_free)>;

// Deleter for certificate stacks: sk_X509_pop_free frees every certificate the stack holds and
// then the stack itself, so a stack built by Stack owns its certificates outright.
struct X509StackFree {
    void operator()(STACK_OF(X509) * sk) const { sk_X509_pop_free(sk, X509_free); }
};
using X509StackPtr = std::unique_ptr<STACK_OF(X509), X509StackFree>;
// Same ownership rule for attribute stacks: each attribute pushed into an AttrStackPtr is freed
// with the stack, so the tests hand attributes over with a plain push and never free them
// separately.
struct AttrStackFree {
    void operator()(STACK_OF(X509_ATTRIBUTE) * sk) const { sk_X509_ATTRIBUTE_pop_free(sk, X509_ATTRIBUTE_free); }
};
using AttrStackPtr = std::unique_ptr<STACK_OF(X509_ATTRIBUTE), AttrStackFree>;

// Content used by most tests; it carries two '\n' line ends, which lets the binary-mode checks see
// whether line ends were rewritten anywhere.
const Bytes kData = {'P', 'o', 'd', 'p', 'i', 's', '\n', 'r', 'a', 'd', 'e', 'k', ' ', '2', '\n'};

// Builds an owned stack of test certificates by name, in the given order; each Cert result is
// released into the stack, which then owns it.
X509StackPtr Stack(std::initializer_list<const char*> names)
{
    X509StackPtr sk(sk_X509_new_null());
    for (const char* n : names)
        sk_X509_push(sk.get(), Cert(n).release());
    return sk;
}

// OBJ_txt2obj with no_name set to 1 accepts only the dotted numeric form, so the oid argument must
// be written as digits. A length of -1 makes OpenSSL take the value up to its terminating zero.
X509_ATTRIBUTE* Utf8Attr(const char* oid, const char* value)
{
    ASN1_OBJECT* obj = OBJ_txt2obj(oid, 1);
    X509_ATTRIBUTE* a =
        X509_ATTRIBUTE_create_by_OBJ(nullptr, obj, MBSTRING_UTF8, reinterpret_cast<const unsigned char*>(value), -1);
    // The attribute keeps its own copy of the object, so the local one is freed here on every
    // path.
    ASN1_OBJECT_free(obj);
    return a;
}

// The parameter points straight into the caller's buffer, so b must outlive the call that reads
// it; the size is narrowed to int32_t, so buffers must stay under 2 GiB. The const_cast is there
// only because the struct field is non-const.
JEX_PARAM MemIn(const Bytes& b, uint32_t format)
{
    return JEX_PARAM{const_cast<unsigned char*>(b.data()), static_cast<int32_t>(b.size()), JEX_PARAM_MEMORY | format};
}

// Empty memory output: data null and size 0, filled by the called function; the tests release a
// filled one with JEX_Param_MemFree and read data still null as nothing handed over.
JEX_PARAM MemOut(uint32_t format)
{
    return JEX_PARAM{nullptr, 0, JEX_PARAM_MEMORY | format};
}

// The parameter keeps a pointer to the name: the names live as long as the
// test program.
JEX_PARAM FileParam(const std::string& path, uint32_t format)
{
    // A list rather than a vector: growing a list never moves its existing strings, so every data
    // pointer handed out earlier stays valid, whereas a vector could move short strings and leave
    // those pointers dangling.
    static std::list<std::string> names;
    names.push_back(path);
    // Files are passed by name only, so the size field stays 0.
    return JEX_PARAM{names.back().data(), 0, JEX_PARAM_FILE | format};
}

// Copies an output parameter's bytes; a null data pointer, as left by a failed call, gives an
// empty vector.
Bytes ParamBytes(const JEX_PARAM& p)
{
    const unsigned char* d = static_cast<const unsigned char*>(p.data);
    return d ? Bytes(d, d + p.size) : Bytes();
}

class Pkcs7 : public ::testing::Test {
protected:
    // A fatal assertion in SetUp stops the test before its body when the test PKI is not ready.
    // data.bin is written for each test because each fixture has its own TempDir, and both
    // detached verification and CliSign read the content from that file.
    void SetUp() override
    {
        ASSERT_TRUE(Pki::Get().Ok());
        WriteFile(dir_.File("data.bin"), kData);
    }

    // The certificate is always "signer"; only the key can change, which lets KeyCheckFlag pair
    // the signer's certificate with another key. The digest is fixed to SHA-256, and the data goes
    // through a fresh memory BIO on each call.
    P7Ptr Sign(int flags, const char* keyName = "signer", STACK_OF(X509) * certs = nullptr,
               STACK_OF(X509_ATTRIBUTE) * signedAttrs = nullptr, STACK_OF(X509_ATTRIBUTE) * unsignedAttrs = nullptr,
               const Bytes& data = kData)
    {
        X509Ptr cert = Cert("signer");
        KeyPtr key = Key(keyName);
        BioPtr in = MemBio(data);
        return P7Ptr(
            JEX_PKCS7_Sign(cert.get(), key.get(), certs, in.get(), flags, EVP_sha256(), signedAttrs, unsignedAttrs),
            PKCS7_free);
    }

    // "openssl <tool> -verify" over the DER; the content it writes, or
    // nothing when it refuses.
    std::optional<Bytes> CliVerify(const std::string& tool, const PKCS7* p7, bool detached,
                                   std::vector<std::string> extra = {})
    {
        // p7.der and out.bin are overwritten on each call, so one call's result must be used
        // before the next call.
        WriteFile(dir_.File("p7.der"), Der<PKCS7>(i2d_PKCS7, p7));
        // -binary stops the tool from converting line ends, so the written content can be compared
        // byte for byte with kData.
        std::vector<std::string> args = {tool,
                                         "-verify",
                                         "-binary",
                                         "-inform",
                                         "DER",
                                         "-in",
                                         dir_.File("p7.der"),
                                         "-CAfile",
                                         Pki::Get().File("ca.pem"),
                                         "-out",
                                         dir_.File("out.bin")};
        // A detached signature carries no content, so the tool is given data.bin as the signed
        // content.
        if (detached) {
            args.push_back("-content");
            args.push_back(dir_.File("data.bin"));
        }
        args.insert(args.end(), extra.begin(), extra.end());
        // A nonzero exit returns before out.bin is read, so a stale out.bin from an earlier call
        // is never returned as this call's content.
        if (RunOpenssl(args) != 0)
            return std::nullopt;
        return ReadFile(dir_.File("out.bin"));
    }

    // Signs data.bin with the command and parses the DER result; the returned pointer is null when
    // the output could not be parsed.
    P7Ptr CliSign(bool detached, const std::string& tool = "smime")
    {
        const Pki& pki = Pki::Get();
        std::vector<std::string> args = {tool,
                                         "-sign",
                                         "-binary",
                                         "-md",
                                         "sha256",
                                         "-in",
                                         dir_.File("data.bin"),
                                         "-signer",
                                         pki.File("signer.pem"),
                                         "-inkey",
                                         pki.File("signer.key"),
                                         "-outform",
                                         "DER",
                                         "-out",
                                         dir_.File("cli.der")};
        // Both tools sign detached unless -nodetach is given, so the attached form has to ask for
        // it.
        if (!detached)
            args.push_back("-nodetach");
        // EXPECT rather than ASSERT because a fatal assertion cannot be used in a function that
        // returns a value; on failure d2i_PKCS7 yields null, which every caller asserts against.
        EXPECT_EQ(RunOpenssl(args), 0);
        const Bytes der = ReadFile(dir_.File("cli.der"));
        const unsigned char* p = der.data();
        return P7Ptr(d2i_PKCS7(nullptr, &p, static_cast<long>(der.size())), PKCS7_free);
    }

    TempDir dir_;
};

}  // namespace

TEST_F(Pkcs7, SignedHereVerifiedByOpenssl)
{
    // Must outlive the loop, since the cases hold only its raw pointer.
    X509StackPtr extra = Stack({"ca"});
    // Each case pairs signing flags with what the tools need to check the result: detached means
    // data.bin is passed as content, and certs adds certificates beyond the signer's own.
    struct Case {
        const char* name;
        int flags;
        bool detached;
        STACK_OF(X509) * certs;
        // Extra command arguments; with PKCS7_NOCERTS the structure carries no certificate, so the
        // tool has to be given the signer's certificate with -certfile.
        std::vector<std::string> cliExtra;
    } cases[] = {
        {"flags 0 = binary", 0, false, nullptr, {}},
        {"binary", PKCS7_BINARY, false, nullptr, {}},
        {"detached", PKCS7_BINARY | PKCS7_DETACHED, true, nullptr, {}},
        {"no attributes", PKCS7_BINARY | PKCS7_NOATTR, false, nullptr, {}},
        {"no capabilities", PKCS7_BINARY | PKCS7_NOSMIMECAP, false, nullptr, {}},
        {"extra certificates", PKCS7_BINARY, false, extra.get(), {}},
        {"no certificates", PKCS7_BINARY | PKCS7_NOCERTS, false, nullptr, {"-certfile", Pki::Get().File("signer.pem")}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        P7Ptr p7 = Sign(c.flags, "signer", c.certs);
        ASSERT_NE(p7, nullptr);
        // Each structure is read by both tools, smime as PKCS#7 and cms as CMS.
        for (const char* tool : {"smime", "cms"}) {
            auto content = CliVerify(tool, p7.get(), c.detached, c.cliExtra);
            ASSERT_TRUE(content.has_value()) << tool;
            // Binary: the line ends stay as they were.
            EXPECT_EQ(*content, kData) << tool;
        }
        // Checks that the flags alone decide whether the content is embedded, matching what the
        // tool was told.
        EXPECT_EQ(PKCS7_is_detached(p7.get()) != 0, c.detached);
    }

    // OpenSSL's capability list, of the ciphers this OpenSSL knows.
    P7Ptr p7 = Sign(0);
    // The structure has a single signer, so index 0 is it.
    PKCS7_SIGNER_INFO* si = sk_PKCS7_SIGNER_INFO_value(PKCS7_get_signer_info(p7.get()), 0);
    // PKCS7_get_smimecap returns a new stack the caller owns, hence the pop_free below.
    STACK_OF(X509_ALGOR)* caps = PKCS7_get_smimecap(si);
    std::vector<int> nids;
    for (int i = 0; i < sk_X509_ALGOR_num(caps); ++i) {
        const ASN1_OBJECT* obj = nullptr;
        // Only the algorithm object is read and the parameters are ignored, so the three RC2
        // entries, which differ only in their parameters, all show as NID_rc2_cbc.
        X509_ALGOR_get0(&obj, nullptr, nullptr, sk_X509_ALGOR_value(caps, i));
        nids.push_back(OBJ_obj2nid(obj));
    }
    sk_X509_ALGOR_pop_free(caps, X509_ALGOR_free);
    EXPECT_EQ(nids, (std::vector<int>{NID_aes_256_cbc, NID_aes_192_cbc, NID_aes_128_cbc, NID_des_ede3_cbc, NID_rc2_cbc,
                                      NID_rc2_cbc, NID_des_cbc, NID_rc2_cbc}));
    // Even with flags 0 the signed attributes include the content type, encoded as an object
    // identifier.
    EXPECT_EQ(PKCS7_get_signed_attribute(si, NID_pkcs9_contentType)->type, V_ASN1_OBJECT);
}

TEST_F(Pkcs7, OpensslSignaturesVerifiedHere)
{
    // The CA certificate is the only trusted one, which the trace later reports as a count of 1.
    X509StackPtr ca = Stack({"ca"});
    for (const char* tool : {"smime", "cms"})
        for (bool detached : {false, true}) {
            SCOPED_TRACE(std::string(tool) + (detached ? " detached" : " attached"));
            // Four runs, each tool in each mode; for the attached form the content comes from
            // inside the structure, so no input BIO is passed.
            P7Ptr p7 = CliSign(detached, tool);
            ASSERT_NE(p7, nullptr);
            BioPtr out = NewMemBio();
            BioPtr in = MemBio(kData);
            // Empty stack into which the verifier puts the signer certificates it found; exactly
            // one is expected, equal to the signer's certificate.
            X509StackPtr signers(sk_X509_new_null());
            // Collects the diagnostic text written during verification; the lines checked below
            // carry the trusted count, the signer's serial and subject, and the flags given to
            // PKCS7_verify.
            Trace trace;
            EXPECT_EQ(JEX_PKCS7_Verify(out.get(), signers.get(), p7.get(), detached ? in.get() : nullptr, ca.get(),
                                       nullptr, 0, nullptr),
                      0);
            EXPECT_EQ(MemBytes(out.get()), kData);
            ASSERT_EQ(sk_X509_num(signers.get()), 1);
            X509Ptr signer = Cert("signer");
            EXPECT_EQ(X509_cmp(sk_X509_value(signers.get(), 0), signer.get()), 0);
            const std::string text = trace.Text();
            EXPECT_NE(text.find("pocet duveryhodnych certifikatu: 1"), std::string::npos) << text;
            // The serial 4097 is 0x1001, the same value GetInfo reads back in its other formats.
            EXPECT_NE(text.find("podpisovy certifikat: SN=4097 '/CN=Jex Test Signer'"), std::string::npos) << text;
            // 0x80 is PKCS7_BINARY while the call passes 0, so the verifier adds binary mode on
            // its own.
            EXPECT_NE(text.find("PKCS7_verify: flags=0x80"), std::string::npos) << text;
        }
}

TEST_F(Pkcs7, VerifyResultCodes)
{
    // Two trust sets: ca holds the signer's issuer and other does not, which separates a failed
    // signature (-2) from an untrusted signer (-3).
    X509StackPtr ca = Stack({"ca"});
    X509StackPtr other = Stack({"other"});
    P7Ptr detached = CliSign(true);
    P7Ptr attached = CliSign(false);
    ASSERT_TRUE(detached && attached);

    // Differs from kData, so the detached signature no longer matches its content.
    const Bytes tampered = {'P', 'o', 'd', 'v', 'r', 'h', '\n'};
    BioPtr good = MemBio(kData);
    BioPtr wrong = MemBio(tampered);
    // Tampered content: the signature itself fails.
    EXPECT_EQ(JEX_PKCS7_Verify(nullptr, nullptr, detached.get(), wrong.get(), ca.get(), nullptr, 0, nullptr), -2);
    // Intact signature, signer not under the trusted certificates.
    EXPECT_EQ(JEX_PKCS7_Verify(nullptr, nullptr, detached.get(), good.get(), other.get(), nullptr, 0, nullptr), -3);
    // No trusted certificates at all.
    EXPECT_EQ(JEX_PKCS7_Verify(nullptr, nullptr, attached.get(), nullptr, nullptr, nullptr, 0, nullptr), -5);
    // PKCS7_NOVERIFY skips verifying the signer's certificate, so the call succeeds even with no
    // trusted certificates.
    EXPECT_EQ(JEX_PKCS7_Verify(nullptr, nullptr, attached.get(), nullptr, nullptr, nullptr, PKCS7_NOVERIFY, nullptr),
              0);
    // Named parameter sets.
    EXPECT_EQ(JEX_PKCS7_Verify(nullptr, nullptr, attached.get(), nullptr, ca.get(), nullptr, 0, "smime_sign"), 0);
    // An unknown parameter set name fails the call with -1; SetVerifySchema gives null for such a
    // name and non-null for "default".
    EXPECT_EQ(JEX_PKCS7_Verify(nullptr, nullptr, attached.get(), nullptr, ca.get(), nullptr, 0, "no such set"), -1);
    EXPECT_EQ(SetVerifySchema("no such set"), nullptr);
    EXPECT_NE(SetVerifySchema("default"), nullptr);

    // A broken signature value.
    Bytes der = Der<PKCS7>(i2d_PKCS7, attached.get());
    // Flips one bit five bytes from the end, inside the signature value at the end of the attached
    // structure; no length changes, so the bytes still parse below.
    der[der.size() - 5] ^= 0x40;
    const unsigned char* p = der.data();
    P7Ptr broken(d2i_PKCS7(nullptr, &p, static_cast<long>(der.size())), PKCS7_free);
    ASSERT_NE(broken, nullptr);
    EXPECT_EQ(JEX_PKCS7_Verify(nullptr, nullptr, broken.get(), nullptr, ca.get(), nullptr, 0, nullptr), -2);
    // A failed verification must leave nothing on the OpenSSL error queue.
    EXPECT_EQ(ERR_peek_error(), 0u);
}

TEST_F(Pkcs7, KeyCheckFlag)
{
    // Started before signing so it catches the key mismatch message.
    Trace trace;
    // The other root's key does not belong to the signer's certificate.
    EXPECT_EQ(Sign(PKCS7_BINARY, "other"), nullptr);
    EXPECT_NE(trace.Text().find("private key does not match certificate"), std::string::npos) << trace.Text();

    // With JEX_PKCS7_NOKEYCHECK the mismatched key is used anyway; the signature then does not
    // match the certificate, so the tool refuses it and local verification returns -2.
    P7Ptr p7 = Sign(PKCS7_BINARY | JEX_PKCS7_NOKEYCHECK, "other");
    ASSERT_NE(p7, nullptr);
    EXPECT_FALSE(CliVerify("smime", p7.get(), false).has_value());
    X509StackPtr ca = Stack({"ca"});
    EXPECT_EQ(JEX_PKCS7_Verify(nullptr, nullptr, p7.get(), nullptr, ca.get(), nullptr, 0, nullptr), -2);
}

TEST_F(Pkcs7, PartialStructureAndReusedDigest)
{
    // Partial: returned unsigned and unfinished; finishing it over the data
    // gives a structure openssl accepts.
    P7Ptr partial = Sign(PKCS7_BINARY | PKCS7_PARTIAL);
    ASSERT_NE(partial, nullptr);
    PKCS7_SIGNER_INFO* si = sk_PKCS7_SIGNER_INFO_value(PKCS7_get_signer_info(partial.get()), 0);
    ASSERT_NE(si, nullptr);
    // A partial structure has its signer info but an empty signature value.
    EXPECT_EQ(ASN1_STRING_length(si->enc_digest), 0);
    BioPtr in = MemBio(kData);
    // PKCS7_final reads the data and fills in the digest and the signature; only after this does
    // the structure verify.
    ASSERT_EQ(PKCS7_final(partial.get(), in.get(), PKCS7_BINARY), 1);
    auto content = CliVerify("smime", partial.get(), false);
    ASSERT_TRUE(content.has_value());
    EXPECT_EQ(*content, kData);

    // Reusing a digest needs another signer with the same digest: a new
    // structure has none.
    Trace trace;
    // PKCS7_REUSE_DIGEST asks for the digest of an existing signer; a new structure has none, so
    // signing returns null with the message checked below.
    EXPECT_EQ(Sign(PKCS7_BINARY | PKCS7_REUSE_DIGEST), nullptr);
    EXPECT_NE(trace.Text().find("no matching digest type found"), std::string::npos) << trace.Text();
    // Clears the errors left by the refused signing so they do not carry into later checks.
    ERR_clear_error();
}

TEST_F(Pkcs7, CallerAttributesAndOrderKeepingTemplate)
{
    // One signed and two unsigned attributes; the unsigned ones are pushed in an order later
    // compared with how each template encodes them.
    AttrStackPtr signedAttrs(sk_X509_ATTRIBUTE_new_null());
    sk_X509_ATTRIBUTE_push(signedAttrs.get(), Utf8Attr("1.3.6.1.4.1.51871.99.1", "podepsano"));
    AttrStackPtr unsignedAttrs(sk_X509_ATTRIBUTE_new_null());
    sk_X509_ATTRIBUTE_push(unsignedAttrs.get(), Utf8Attr("1.3.6.1.4.1.51871.99.3", "treti"));
    sk_X509_ATTRIBUTE_push(unsignedAttrs.get(), Utf8Attr("1.3.6.1.4.1.51871.99.2", "druhy"));

    P7Ptr p7 = Sign(PKCS7_BINARY, "signer", nullptr, signedAttrs.get(), unsignedAttrs.get());
    ASSERT_NE(p7, nullptr);
    // cms verification confirms the structure with the caller's signed attribute carries a valid
    // signature.
    auto content = CliVerify("cms", p7.get(), false);
    ASSERT_TRUE(content.has_value());
    PKCS7_SIGNER_INFO* si = sk_PKCS7_SIGNER_INFO_value(PKCS7_get_signer_info(p7.get()), 0);
    ASSERT_EQ(sk_X509_ATTRIBUTE_num(si->unauth_attr), 2);

    // The alternative template reads the same bytes back unchanged.
    const Bytes der = Der<PKCS7>(i2d_PKCS7, p7.get());
    const unsigned char* p = der.data();
    // JEX_PKCS7_SIGNED parses the same DER; its re-encoding must equal the input byte for byte.
    AltPtr alt(d2i_JEX_PKCS7_SIGNED(nullptr, &p, static_cast<long>(der.size())), JEX_PKCS7_SIGNED_free);
    ASSERT_NE(alt, nullptr);
    EXPECT_EQ(Hex(Der<JEX_PKCS7_SIGNED>(i2d_JEX_PKCS7_SIGNED, alt.get())), Hex(der));
    ASSERT_EQ(sk_MY_PKCS7_SIGNER_INFO_num(alt->d.sign->signer_info), 1);
    MY_PKCS7_SIGNER_INFO* mysi = sk_MY_PKCS7_SIGNER_INFO_value(alt->d.sign->signer_info, 0);
    ASSERT_EQ(sk_X509_ATTRIBUTE_num(mysi->unauth_attr), 2);

    // Unsigned attributes keep the order they are given in; OpenSSL's own
    // template sorts them again.
    auto order = [](const Bytes& b) {
        // True when the first hex pattern appears before the second in the encoding; if the first
        // is absent, find gives npos and the result is false.
        const std::string s = Hex(b);
        return s.find("2B0601040183951F6303") < s.find("2B0601040183951F6302");
    };
    // OpenSSL's encoding of the freshly signed structure does not have them in the checked order.
    EXPECT_FALSE(order(der));
    // Moving the first unsigned attribute to the end swaps the two; the alternative template
    // encodes them in this new order, so the check now holds.
    X509_ATTRIBUTE* first = sk_X509_ATTRIBUTE_shift(mysi->unauth_attr);
    sk_X509_ATTRIBUTE_push(mysi->unauth_attr, first);
    const Bytes reordered = Der<JEX_PKCS7_SIGNED>(i2d_JEX_PKCS7_SIGNED, alt.get());
    EXPECT_TRUE(order(reordered));
    p = reordered.data();
    // Parsing the reordered bytes with OpenSSL and encoding them again sorts the attributes back.
    P7Ptr viaOpenssl(d2i_PKCS7(nullptr, &p, static_cast<long>(reordered.size())), PKCS7_free);
    ASSERT_NE(viaOpenssl, nullptr);
    EXPECT_FALSE(order(Der<PKCS7>(i2d_PKCS7, viaOpenssl.get())));

    // Duplicate, indefinite-length encoding and the BIO writer.
    AltPtr copy(JEX_PKCS7_SIGNED_dup(alt.get()), JEX_PKCS7_SIGNED_free);
    ASSERT_NE(copy, nullptr);
    EXPECT_EQ(Hex(Der<JEX_PKCS7_SIGNED>(i2d_JEX_PKCS7_SIGNED, copy.get())), Hex(reordered));
    // A null output pointer makes the encoder allocate the buffer, which OPENSSL_free releases.
    unsigned char* ndef = nullptr;
    int ndefLen = i2d_JEX_PKCS7_SIGNED_NDEF(copy.get(), &ndef);
    ASSERT_GT(ndefLen, 0);
    EXPECT_EQ(ndef[1], 0x80);  // indefinite length
    OPENSSL_free(ndef);
    BioPtr mem = NewMemBio();
    // The BIO writer gives the same definite-length bytes as the plain encoder.
    EXPECT_EQ(i2d_JEX_PKCS7_SIGNED_bio(mem.get(), copy.get()), 1);
    EXPECT_EQ(MemBytes(mem.get()), reordered);
    // A signer info owns the key held in it: freeing the structure frees it
    // (a leak here shows under the address sanitizer).
    sk_MY_PKCS7_SIGNER_INFO_value(copy->d.sign->signer_info, 0)->pkey = Key("signer").release();

    // A signed attribute of a type the signer already carries is refused.
    AttrStackPtr duplicate(sk_X509_ATTRIBUTE_new_null());
    ASN1_OBJECT* dataType = OBJ_nid2obj(NID_pkcs7_data);
    sk_X509_ATTRIBUTE_push(duplicate.get(), X509_ATTRIBUTE_create(NID_pkcs9_contentType, V_ASN1_OBJECT, dataType));
    // Signing adds its own content type attribute, so a caller's contentType attribute duplicates
    // it and Sign returns null.
    EXPECT_EQ(Sign(PKCS7_BINARY, "signer", nullptr, duplicate.get()), nullptr);
}

TEST_F(Pkcs7, SignSizeAgainstRealLength)
{
    X509StackPtr extra = Stack({"ca"});
    AttrStackPtr signedAttrs(sk_X509_ATTRIBUTE_new_null());
    sk_X509_ATTRIBUTE_push(signedAttrs.get(), Utf8Attr("1.3.6.1.4.1.51871.99.1", "podepsano"));
    AttrStackPtr unsignedAttrs(sk_X509_ATTRIBUTE_new_null());
    sk_X509_ATTRIBUTE_push(unsignedAttrs.get(), Utf8Attr("1.3.6.1.4.1.51871.99.2", "nepodepsano"));
    X509Ptr cert = Cert("signer");
    KeyPtr key = Key("signer");
    // Lengths chosen for the size of the content's DER length field: 0 fits the short form, 200
    // needs 0x81 0xC8, 256 needs 0x82 0x01 0x00, and 70000 is above 65535 and needs three length
    // bytes; the other cases vary flags, certificates and attributes.
    struct Case {
        int flags;
        size_t dataLen;
        STACK_OF(X509) * certs;
        STACK_OF(X509_ATTRIBUTE) * sa;
        STACK_OF(X509_ATTRIBUTE) * ua;
    } cases[] = {
        {PKCS7_BINARY, 0, nullptr, nullptr, nullptr},
        {PKCS7_BINARY, 200, nullptr, nullptr, nullptr},
        {PKCS7_BINARY, 256, nullptr, nullptr, nullptr},
        {PKCS7_BINARY, 70000, extra.get(), nullptr, nullptr},
        {PKCS7_BINARY | PKCS7_DETACHED, 5000, nullptr, nullptr, nullptr},
        {PKCS7_BINARY | PKCS7_NOATTR, 100, nullptr, nullptr, nullptr},
        {PKCS7_BINARY | PKCS7_NOSMIMECAP, 100, nullptr, signedAttrs.get(), unsignedAttrs.get()},
        {PKCS7_BINARY | PKCS7_NOCERTS, 100, nullptr, nullptr, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE("flags " + std::to_string(c.flags) + " length " + std::to_string(c.dataLen));
        // Content made of 'x' bytes, so only its length matters.
        const Bytes data(c.dataLen, 'x');
        BioPtr in = MemBio(data);
        // The estimate reads its own BIO; Sign makes a fresh one from data, so the two never share
        // a read position.
        const long estimate =
            JEX_PKCS7_GetSignSize(cert.get(), key.get(), c.certs, in.get(), c.flags, EVP_sha256(), c.sa, c.ua);
        P7Ptr p7 = Sign(c.flags, "signer", c.certs, c.sa, c.ua, data);
        ASSERT_NE(p7, nullptr);
        const long real = static_cast<long>(Der<PKCS7>(i2d_PKCS7, p7.get()).size());
        // An estimate before signing: never short, and close.
        EXPECT_GE(estimate, real);
        // The estimate may exceed the real length by at most 64 bytes.
        EXPECT_LE(estimate, real + 64);
    }
    BioPtr in = MemBio(kData);
    // A missing key or a missing digest makes the estimate fail with -1.
    EXPECT_EQ(JEX_PKCS7_GetSignSize(cert.get(), nullptr, nullptr, in.get(), 0, EVP_sha256(), nullptr, nullptr), -1);
    EXPECT_EQ(JEX_PKCS7_GetSignSize(cert.get(), key.get(), nullptr, in.get(), 0, nullptr, nullptr, nullptr), -1);
}

TEST_F(Pkcs7, SignatureMadeElsewhere)
{
    X509Ptr cert = Cert("signer");
    KeyPtr key = Key("signer");
    // The digest is made here, outside the library, and signed with the bare key.
    const Bytes digest = Sha256(kData);
    EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new(key.get(), nullptr);
    ASSERT_EQ(EVP_PKEY_sign_init(ctx), 1);
    // Setting the signature digest makes RSA signing wrap the digest with the SHA-256 identifier,
    // the form a PKCS#7 signature value holds.
    ASSERT_EQ(EVP_PKEY_CTX_set_signature_md(ctx, EVP_sha256()), 1);
    size_t sigLen = 0;
    // The first call, with a null buffer, only reports the largest signature length.
    ASSERT_EQ(EVP_PKEY_sign(ctx, nullptr, &sigLen, digest.data(), digest.size()), 1);
    Bytes sig(sigLen);
    ASSERT_EQ(EVP_PKEY_sign(ctx, sig.data(), &sigLen, digest.data(), digest.size()), 1);
    EVP_PKEY_CTX_free(ctx);
    // The second call stores the real length, which can be shorter than the reported maximum.
    sig.resize(sigLen);

    for (int flags : {PKCS7_BINARY, PKCS7_BINARY | PKCS7_DETACHED}) {
        const bool detached = flags & PKCS7_DETACHED;
        BioPtr content = MemBio(kData);
        BioPtr sigBio = MemBio(sig);
        X509StackPtr extra = Stack({"ca"});
        // Wraps the external signature into a signed structure with the signer certificate, the
        // extra certificates, the digest and key algorithms, and the content unless detached.
        P7Ptr p7(JEX_PKCS7_Create_EncryptedDigest(cert.get(), extra.get(), NID_sha256, content.get(), NID_rsaEncryption,
                                                  sigBio.get(), flags),
                 PKCS7_free);
        ASSERT_NE(p7, nullptr);
        EXPECT_EQ(PKCS7_is_detached(p7.get()) != 0, detached);
        auto out = CliVerify("smime", p7.get(), detached);
        ASSERT_TRUE(out.has_value()) << flags;
        EXPECT_EQ(*out, kData);
        // Two certificates: the signer's, then the extra one.
        EXPECT_EQ(sk_X509_num(p7->d.sign->cert), 2);
    }
    // Without content: detached.
    BioPtr sigBio = MemBio(sig);
    // With no content BIO the result is detached even without PKCS7_DETACHED.
    P7Ptr noContent(JEX_PKCS7_Create_EncryptedDigest(cert.get(), nullptr, NID_sha256, nullptr, NID_rsaEncryption,
                                                     sigBio.get(), PKCS7_BINARY),
                    PKCS7_free);
    ASSERT_NE(noContent, nullptr);
    EXPECT_TRUE(PKCS7_is_detached(noContent.get()));

    // The raw check of the signature value.
    Bytes otherDigest = digest;
    // Changing one bit of the digest makes the signature no longer match it.
    otherDigest[0] ^= 1;
    struct Case {
        const Bytes* digest;
        int nid;
        int expected;
    } cases[] = {{&digest, NID_sha256, 1}, {&otherDigest, NID_sha256, 0}};
    for (const Case& c : cases) {
        BioPtr d = MemBio(*c.digest);
        BioPtr s = MemBio(sig);
        EXPECT_EQ(JEX_PKCS7_Verify_EncyptedDigest(cert.get(), c.nid, d.get(), s.get()), c.expected);
    }
    BioPtr d = MemBio(digest);
    // A missing signature BIO gives -1, and a null certificate makes Create_EncryptedDigest return
    // null.
    EXPECT_EQ(JEX_PKCS7_Verify_EncyptedDigest(cert.get(), NID_sha256, d.get(), nullptr), -1);
    EXPECT_EQ(JEX_PKCS7_Create_EncryptedDigest(nullptr, nullptr, NID_sha256, nullptr, NID_rsaEncryption, d.get(), 0),
              nullptr);
}

TEST_F(Pkcs7, TypedParameterSignAndVerify)
{
    const Pki& pki = Pki::Get();
    // All four inputs are typed parameters: the output goes to a DER file, the data comes from
    // memory, certificate and key from PEM files.
    JEX_PARAM out = FileParam(dir_.File("signed.der"), JEX_PARAM_DER);
    JEX_PARAM data = MemIn(kData, JEX_PARAM_DER);
    JEX_PARAM cert = FileParam(pki.File("signer.pem"), JEX_PARAM_PEM);
    JEX_PARAM key = FileParam(pki.File("signer.key"), JEX_PARAM_PEM);
    Trace diagnostics;
    ASSERT_EQ(
        JEX_PKCS7_Sign_JexPar(&out, &data, &cert, &key, nullptr, nullptr, nullptr, 0, EVP_sha256(), nullptr, nullptr),
        0)
        << diagnostics.Text();
    // The tool checks the written file without -out; only its exit status counts.
    EXPECT_EQ(RunOpenssl({"smime", "-verify", "-binary", "-inform", "DER", "-in", dir_.File("signed.der"), "-CAfile",
                          pki.File("ca.pem")}),
              0);

    JEX_PARAM p7 = FileParam(dir_.File("signed.der"), JEX_PARAM_DER);
    JEX_PARAM ca = FileParam(pki.File("ca.pem"), JEX_PARAM_PEM);
    JEX_PARAM other = FileParam(pki.File("other.pem"), JEX_PARAM_PEM);
    // Content comes back as DER, that is raw bytes, and signers as PEM text, both in memory; each
    // is released with JEX_Param_MemFree.
    JEX_PARAM content = MemOut(JEX_PARAM_DER);
    JEX_PARAM signers = MemOut(JEX_PARAM_PEM);
    EXPECT_EQ(JEX_PKCS7_Verify_JexPar(&content, &signers, &p7, nullptr, &ca, nullptr, 0, nullptr), 0);
    EXPECT_EQ(ParamBytes(content), kData);
    const Bytes signerPem = ParamBytes(signers);
    // The signer comes back as PEM text identical to signer.pem.
    EXPECT_EQ(std::string(signerPem.begin(), signerPem.end()), ReadText(pki.File("signer.pem")));
    JEX_Param_MemFree(&content);
    JEX_Param_MemFree(&signers);

    // A signer outside the trusted certificates: -3, or -1 in the plain form;
    // no output is handed over.
    JEX_PARAM noContent = MemOut(JEX_PARAM_DER);
    // JexPar2 reports the detailed code, while JexPar below turns any failure into -1.
    EXPECT_EQ(JEX_PKCS7_Verify_JexPar2(&noContent, nullptr, &p7, nullptr, &other, nullptr, 0, nullptr), -3);
    EXPECT_EQ(noContent.data, nullptr);
    EXPECT_EQ(JEX_PKCS7_Verify_JexPar(&noContent, nullptr, &p7, nullptr, &other, nullptr, 0, nullptr), -1);
    EXPECT_EQ(JEX_PKCS7_Verify_JexPar2(nullptr, nullptr, &p7, nullptr, nullptr, nullptr, 0, nullptr), -5);
    JEX_PARAM missing = FileParam(dir_.File("missing.der"), JEX_PARAM_DER);
    // An input file that cannot be read gives -4, while an unreadable CA file counts as no trusted
    // certificates and gives -5.
    EXPECT_EQ(JEX_PKCS7_Verify_JexPar2(nullptr, nullptr, &missing, nullptr, &ca, nullptr, 0, nullptr), -4);
    JEX_PARAM missingCa = FileParam(dir_.File("missing.pem"), JEX_PARAM_PEM);
    EXPECT_EQ(JEX_PKCS7_Verify_JexPar2(nullptr, nullptr, &p7, nullptr, &missingCa, nullptr, 0, nullptr), -5);

    // A key that does not open fails the signing and writes nothing.
    JEX_PARAM badKey = FileParam(dir_.File("missing.key"), JEX_PARAM_PEM);
    JEX_PARAM out2 = FileParam(dir_.File("never.der"), JEX_PARAM_DER);
    EXPECT_EQ(JEX_PKCS7_Sign_JexPar(&out2, &data, &cert, &badKey, nullptr, nullptr, nullptr, 0, EVP_sha256(), nullptr,
                                    nullptr),
              -1);
    // A failed signing must not create its output file.
    EXPECT_FALSE(std::filesystem::exists(dir_.File("never.der")));
    ERR_clear_error();
}

TEST_F(Pkcs7, EncryptAndDecryptBothWays)
{
    const Pki& pki = Pki::Get();
    // Enveloped here, opened by openssl.
    JEX_PARAM out = MemOut(JEX_PARAM_DER);
    JEX_PARAM in = MemIn(kData, JEX_PARAM_DER);
    JEX_PARAM recipients = FileParam(pki.File("signer.pem"), JEX_PARAM_PEM);
    Trace diagnostics;
    // Enveloped for the signer's certificate in memory; the bytes are copied out before the
    // parameter is freed.
    ASSERT_EQ(JEX_PKCS7_Encrypt_JexPar(&out, &in, &recipients, 0), 0) << diagnostics.Text();
    const Bytes enveloped = ParamBytes(out);
    JEX_Param_MemFree(&out);
    WriteFile(dir_.File("env.der"), enveloped);
    for (const char* tool : {"smime", "cms"}) {
        ASSERT_EQ(
            RunOpenssl({tool, "-decrypt", "-binary", "-inform", "DER", "-in", dir_.File("env.der"), "-recip",
                        pki.File("signer.pem"), "-inkey", pki.File("signer.key"), "-out", dir_.File("plain.bin")}),
            0)
            << tool;
        EXPECT_EQ(ReadFile(dir_.File("plain.bin")), kData) << tool;
    }

    // Enveloped by openssl, opened here (and our own one as well).
    ASSERT_EQ(RunOpenssl({"smime", "-encrypt", "-binary", "-des3", "-in", dir_.File("data.bin"), "-outform", "PEM",
                          "-out", dir_.File("cli.pem"), pki.File("signer.pem")}),
              0);
    ASSERT_EQ(RunOpenssl({"cms", "-encrypt", "-binary", "-des3", "-in", dir_.File("data.bin"), "-outform", "DER",
                          "-out", dir_.File("cms.der"), pki.File("signer.pem")}),
              0);
    struct Case {
        JEX_PARAM p7;
    } cases[] = {{FileParam(dir_.File("cli.pem"), JEX_PARAM_PEM)},
                 {FileParam(dir_.File("env.der"), JEX_PARAM_DER)},
                 {FileParam(dir_.File("cms.der"), JEX_PARAM_DER)}};
    // A non-const reference, because decryption takes a non-const pointer to the input parameter.
    for (Case& c : cases) {
        JEX_PARAM plain = MemOut(JEX_PARAM_DER);
        JEX_PARAM cert = FileParam(pki.File("signer.pem"), JEX_PARAM_PEM);
        JEX_PARAM key = FileParam(pki.File("signer.key"), JEX_PARAM_PEM);
        ASSERT_EQ(JEX_PKCS7_Decrypt_JexPar(&plain, &c.p7, &cert, &key, nullptr, nullptr, 0), 0);
        EXPECT_EQ(ParamBytes(plain), kData);
        JEX_Param_MemFree(&plain);
    }

    // The wrong recipient key: nothing handed over.
    JEX_PARAM plain = MemOut(JEX_PARAM_DER);
    JEX_PARAM cert = FileParam(pki.File("signer.pem"), JEX_PARAM_PEM);
    JEX_PARAM wrongKey = FileParam(pki.File("tsa.key"), JEX_PARAM_PEM);
    // tsa.key is not the recipient's key, so decryption fails with -1 and hands nothing over.
    EXPECT_EQ(JEX_PKCS7_Decrypt_JexPar(&plain, &cases[1].p7, &cert, &wrongKey, nullptr, nullptr, 0), -1);
    EXPECT_EQ(plain.data, nullptr);

    Trace trace;
    JEX_PARAM textOut = MemOut(JEX_PARAM_TEXT);
    // A text-format output is refused for encryption, and the trace names the 'out' parameter.
    EXPECT_EQ(JEX_PKCS7_Encrypt_JexPar(&textOut, &in, &recipients, 0), -1);
    EXPECT_NE(trace.Text().find("typ parametru funkce 'out'"), std::string::npos);
    ERR_clear_error();
}

TEST_F(Pkcs7, GetInfo)
{
    P7Ptr signedP7 = Sign(0);
    const Bytes der = Der<PKCS7>(i2d_PKCS7, signedP7.get());
    X509Ptr signer = Cert("signer");

    // Serial 4097 is 0x1001: DECIMAL gives "4097", TEXT the hex digits "1001", BINARY the two
    // bytes 0x10 0x01, DER an INTEGER with tag 0x02 and length 0x02. Text results end with a zero
    // byte that counts in the returned size.
    struct Output {
        uint32_t issuerFormat;
        uint32_t serialFormat;
        Bytes issuer;
        Bytes serial;
    } outputs[] = {
        {JEX_PARAM_TEXT, JEX_PARAM_DECIMAL,
         Bytes{'/', 'C', 'N', '=', 'J', 'e', 'x', ' ', 'T', 'e', 's', 't', ' ', 'R', 'o', 'o', 't', ' ', 'C', 'A', 0},
         Bytes{'4', '0', '9', '7', 0}},
        {JEX_PARAM_DER, JEX_PARAM_TEXT, Der<X509_NAME>(i2d_X509_NAME, X509_get_issuer_name(signer.get())),
         Bytes{'1', '0', '0', '1', 0}},
        {JEX_PARAM_DER, JEX_PARAM_BINARY, Der<X509_NAME>(i2d_X509_NAME, X509_get_issuer_name(signer.get())),
         Bytes{0x10, 0x01}},
        {JEX_PARAM_DER, JEX_PARAM_DER, Der<X509_NAME>(i2d_X509_NAME, X509_get_issuer_name(signer.get())),
         Bytes{0x02, 0x02, 0x10, 0x01}},
    };
    for (const Output& o : outputs) {
        JEX_PARAM p7 = MemIn(der, JEX_PARAM_DER);
        JEX_PARAM issuer = MemOut(o.issuerFormat);
        JEX_PARAM serial = MemOut(o.serialFormat);
        JEX_PARAM subject = MemOut(JEX_PARAM_TEXT);
        int index = 0;
        int type = 0;
        // On success type gives the structure's kind and index is set to 1 for this one-signer
        // structure.
        ASSERT_EQ(JEX_PKCS7_GetInfo_JexPar(&p7, &issuer, &serial, &subject, &index, &type), 0);
        EXPECT_EQ(type, NID_pkcs7_signed);
        EXPECT_EQ(index, 1);
        EXPECT_EQ(Hex(ParamBytes(issuer)), Hex(o.issuer));
        EXPECT_EQ(Hex(ParamBytes(serial)), Hex(o.serial));
        const Bytes subj = ParamBytes(subject);
        EXPECT_EQ(std::string(subj.begin(), subj.end()), std::string("/CN=Jex Test Signer") + '\0');
        JEX_Param_MemFree(&issuer);
        JEX_Param_MemFree(&serial);
        JEX_Param_MemFree(&subject);
    }

    // -1 only counts.
    JEX_PARAM p7 = MemIn(der, JEX_PARAM_DER);
    int index = -1;
    // With no outputs the call still reports the signer count in index.
    EXPECT_EQ(JEX_PKCS7_GetInfo_JexPar(&p7, nullptr, nullptr, nullptr, &index, nullptr), 0);
    EXPECT_EQ(index, 1);
    // A missing entry, an unknown output format.
    index = 3;
    JEX_PARAM serial = MemOut(JEX_PARAM_DECIMAL);
    // Index 3 has no entry, so the call fails and hands no serial over.
    EXPECT_EQ(JEX_PKCS7_GetInfo_JexPar(&p7, nullptr, &serial, nullptr, &index, nullptr), -1);
    EXPECT_EQ(serial.data, nullptr);
    Trace trace;
    index = 0;
    JEX_PARAM badIssuer = MemOut(JEX_PARAM_BINARY);
    // BINARY is not an accepted issuer format; the call fails and the trace names the 'issuer'
    // parameter.
    EXPECT_EQ(JEX_PKCS7_GetInfo_JexPar(&p7, &badIssuer, nullptr, nullptr, &index, nullptr), -1);
    EXPECT_NE(trace.Text().find("typ parametru funkce 'issuer'"), std::string::npos);

    // Enveloped data: the recipient.
    JEX_PARAM envOut = MemOut(JEX_PARAM_DER);
    JEX_PARAM in = MemIn(kData, JEX_PARAM_DER);
    // The recipient is the signer's certificate, so the enveloped structure's recipient serial
    // reads as 4097.
    JEX_PARAM recipients = FileParam(Pki::Get().File("signer.pem"), JEX_PARAM_PEM);
    ASSERT_EQ(JEX_PKCS7_Encrypt_JexPar(&envOut, &in, &recipients, 0), 0);
    const Bytes env = ParamBytes(envOut);
    JEX_Param_MemFree(&envOut);
    JEX_PARAM envIn = MemIn(env, JEX_PARAM_DER);
    JEX_PARAM dec = MemOut(JEX_PARAM_DECIMAL);
    int type = 0;
    index = 0;
    ASSERT_EQ(JEX_PKCS7_GetInfo_JexPar(&envIn, nullptr, &dec, nullptr, &index, &type), 0);
    EXPECT_EQ(type, NID_pkcs7_enveloped);
    EXPECT_EQ(index, 1);
    EXPECT_EQ(Hex(ParamBytes(dec)), Hex(Bytes{'4', '0', '9', '7', 0}));
    JEX_Param_MemFree(&dec);
}

TEST_F(Pkcs7, PemConversions)
{
    P7Ptr p7 = Sign(0);
    char* pem = nullptr;
    // Int2PEM allocates the PEM text, released with std::free below.
    ASSERT_EQ(JEX_PKCS7_Int2PEM(p7.get(), &pem), 0);
    const std::string text = pem;
    // rfind from position 0 checks that the text begins with the PEM header.
    EXPECT_EQ(text.rfind("-----BEGIN PKCS7-----\n", 0), 0u);
    unsigned char* der = nullptr;
    long derLen = 0;
    PKCS7* back = nullptr;
    // PEM2DER decodes the text into a DER buffer and a parsed structure; the DER must equal the
    // original's encoding.
    ASSERT_EQ(JEX_PKCS7_PEM2DER(pem, &der, &derLen, &back), 0);
    EXPECT_EQ(Hex(Bytes(der, der + derLen)), Hex(Der<PKCS7>(i2d_PKCS7, p7.get())));
    PKCS7_free(back);
    std::free(der);
    std::free(pem);
    // Text without PEM markers fails with -1, as does a null structure for Int2PEM.
    EXPECT_EQ(JEX_PKCS7_PEM2DER("no pem", &der, &derLen, nullptr), -1);
    EXPECT_EQ(JEX_PKCS7_Int2PEM(nullptr, &pem), -1);
    ERR_clear_error();
}
