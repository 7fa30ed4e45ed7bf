// CMS functions against structures made by "openssl cms", and results
// checked by it: verification by hash, attribute-certificate removal over
// spliced certificate choices, PEM/DER conversions.
#include <gtest/gtest.h>

#include <openssl/cms.h>
#include <openssl/err.h>
#include <openssl/x509_vfy.h>

#include "openssl_ext/src/jex_cms.h"
#include "openssl_ext/src/tests/signer_pki_and_bytes.h"

using namespace signing;

namespace {

using CmsPtr = std::unique_ptr<CMS_ContentInfo, decltype(&CMS_ContentInfo_free)>;
using StorePtr = std::unique_ptr<X509_STORE, decltype(&X509_STORE_free)>;

// Every signature in this file covers these ten bytes, and the hash tests pass their SHA-256 as
// the precomputed digest; SetUp writes them to data.bin.
const Bytes kData = {'C', 'M', 'S', ' ', 'o', 'b', 's', 'a', 'h', '\n'};

// Each test gets its own TempDir, which holds data.bin and whatever the command-line tool writes,
// so the tests share no files except the PKI.
class Cms : public ::testing::Test {
protected:
    void SetUp() override
    {
        // ASSERT in SetUp stops the test body from running, so no test signs with keys that are
        // not ready.
        ASSERT_TRUE(Pki::Get().Ok());
        // This must happen before CliSign, whose arguments name data.bin as the input.
        WriteFile(dir_.File("data.bin"), kData);
    }

    // "openssl cms -sign" with extra arguments; the DER.
    Bytes CliSign(std::vector<std::string> extra)
    {
        const Pki& pki = Pki::Get();
        // -binary keeps the bytes unchanged, so the signed digest equals Sha256(kData), and -md
        // sha256 fixes the 32-byte digest length that the hash checks rely on.
        std::vector<std::string> args = {"cms",
                                         "-sign",
                                         "-binary",
                                         "-in",
                                         dir_.File("data.bin"),
                                         "-signer",
                                         pki.File("signer.pem"),
                                         "-inkey",
                                         pki.File("signer.key"),
                                         "-outform",
                                         "DER",
                                         "-out",
                                         dir_.File("signed.der"),
                                         "-md",
                                         "sha256"};
        // Extra arguments go after the base ones; a further -signer/-inkey pair adds a second
        // signer rather than replacing the first, as the two-signer test shows.
        args.insert(args.end(), extra.begin(), extra.end());
        // EXPECT rather than ASSERT, because gtest ASSERT only works in void functions; if the
        // tool fails, signed.der is missing or stale and later checks fail.
        EXPECT_EQ(RunOpenssl(args), 0);
        return ReadFile(dir_.File("signed.der"));
    }

    static CmsPtr Decode(const Bytes& der)
    {
        // d2i advances the pointer it is given, so a copy is passed and der stays intact; a parse
        // failure yields an empty owner, which callers check with ASSERT_NE.
        const unsigned char* p = der.data();
        return CmsPtr(d2i_CMS_ContentInfo(nullptr, &p, static_cast<long>(der.size())), CMS_ContentInfo_free);
    }

    // Builds a store trusting one certificate; X509_STORE_add_cert takes its own reference, so
    // freeing cert on return leaves the store valid.
    static StorePtr StoreOf(const std::string& ca)
    {
        StorePtr store(X509_STORE_new(), X509_STORE_free);
        X509Ptr cert = Cert(ca);
        X509_STORE_add_cert(store.get(), cert.get());
        return store;
    }

    // The digest is wrapped in a memory BIO; a null hash passes a null BIO, which exercises the
    // no-hash path; no extra certificates are supplied.
    static int VerifyByHash(CMS_ContentInfo* cms, X509_STORE* store, const Bytes* hash, unsigned flags)
    {
        BioPtr bio = hash ? MemBio(*hash) : BioPtr(nullptr);
        return JEX_CMS_VerifyByHash(cms, nullptr, store, bio.get(), flags);
    }

    TempDir dir_;
};

}  // namespace

TEST_F(Cms, VerifyByHashOfOpensslSignatures)
{
    const Bytes good = Sha256(kData);
    Bytes bad = good;
    // Flips the low bit of byte 5; the short (20) and long (33) digests check that only exactly 32
    // matching bytes pass.
    bad[5] ^= 1;
    const Bytes shortHash(good.begin(), good.begin() + 20);
    const Bytes longHash = Cat({good, Bytes{0x00}});
    StorePtr ca = StoreOf("ca");
    // A root that the signer does not chain to, used to make the chain check fail.
    StorePtr other = StoreOf("other");

    struct Variant {
        const char* name;
        std::vector<std::string> args;
    } variants[] = {
        {"attached, signed attributes", {"-nodetach"}},
        {"detached, signed attributes", {}},
        {"detached, no signed attributes", {"-noattr"}},
        {"RSA-PSS, signed attributes", {"-keyopt", "rsa_padding_mode:pss"}},
        {"RSA-PSS, no signed attributes", {"-noattr", "-keyopt", "rsa_padding_mode:pss"}},
    };
    // Each variant is signed afresh by the tool; SCOPED_TRACE tags any failure with the variant's
    // name.
    for (const Variant& v : variants) {
        SCOPED_TRACE(v.name);
        CmsPtr cms = Decode(CliSign(v.args));
        ASSERT_NE(cms, nullptr);
        EXPECT_EQ(VerifyByHash(cms.get(), ca.get(), &good, 0), 1);
        EXPECT_EQ(VerifyByHash(cms.get(), ca.get(), &bad, 0), 0);
        EXPECT_EQ(VerifyByHash(cms.get(), ca.get(), &shortHash, 0), 0);
        EXPECT_EQ(VerifyByHash(cms.get(), ca.get(), &longHash, 0), 0);
        // The signer does not chain to an unrelated root.
        EXPECT_EQ(VerifyByHash(cms.get(), other.get(), &good, 0), 0);
        // With the signer chain check off, the unrelated store no longer matters.
        EXPECT_EQ(VerifyByHash(cms.get(), other.get(), &good, CMS_NO_SIGNER_CERT_VERIFY), 1);
        // Without a store the chain check must be switched off.
        EXPECT_EQ(VerifyByHash(cms.get(), nullptr, &good, 0), 0);
        EXPECT_EQ(VerifyByHash(cms.get(), nullptr, &good, CMS_NO_SIGNER_CERT_VERIFY), 1);
        // Content verification off: a wrong hash does not matter.
        EXPECT_EQ(VerifyByHash(cms.get(), ca.get(), &bad, CMS_NO_CONTENT_VERIFY), 1);
        // The expected failures above must leave nothing on the OpenSSL error queue.
        EXPECT_EQ(ERR_peek_error(), 0u);
    }

    // Without a hash: only with content present and content verification
    // off, and then chains and signed attributes are checked.
    CmsPtr detached = Decode(CliSign({}));
    // Detached data without a digest fails whatever the flags are, because there is no content to
    // check against.
    EXPECT_EQ(VerifyByHash(detached.get(), ca.get(), nullptr, 0), 0);
    EXPECT_EQ(VerifyByHash(detached.get(), ca.get(), nullptr, CMS_NO_CONTENT_VERIFY), 0);
    CmsPtr attached = Decode(CliSign({"-nodetach"}));
    EXPECT_EQ(VerifyByHash(attached.get(), ca.get(), nullptr, 0), 0);
    // With embedded content and content verification off, the result still depends on the chain,
    // as the next line with the unrelated store shows.
    EXPECT_EQ(VerifyByHash(attached.get(), ca.get(), nullptr, CMS_NO_CONTENT_VERIFY), 1);
    EXPECT_EQ(VerifyByHash(attached.get(), other.get(), nullptr, CMS_NO_CONTENT_VERIFY), 0);
    // Empties the queue so that later error checks start clean.
    ERR_clear_error();
}

TEST_F(Cms, VerifyByHashSignerCertificatesAndSeveralSigners)
{
    const Bytes good = Sha256(kData);
    StorePtr ca = StoreOf("ca");
    // Without certificates inside, the signer's must be given.
    CmsPtr bare = Decode(CliSign({"-nocerts"}));
    ASSERT_NE(bare, nullptr);
    EXPECT_EQ(VerifyByHash(bare.get(), ca.get(), &good, 0), 0);
    X509Ptr signer = Cert("signer");
    STACK_OF(X509)* certs = sk_X509_new_null();
    sk_X509_push(certs, signer.get());
    BioPtr hash = MemBio(good);
    // The stack only borrows signer, which stays owned by its X509Ptr; that is why sk_X509_free
    // and not pop_free follows.
    EXPECT_EQ(JEX_CMS_VerifyByHash(bare.get(), certs, ca.get(), hash.get(), 0), 1);
    sk_X509_free(certs);

    // Two signers: each reads its own digest from the same BIO, in order.
    CmsPtr two = Decode(CliSign({"-signer", Pki::Get().File("tsa.pem"), "-inkey", Pki::Get().File("tsa.key")}));
    ASSERT_NE(two, nullptr);
    ASSERT_EQ(sk_CMS_SignerInfo_num(CMS_get0_SignerInfos(two.get())), 2);
    const Bytes twice = Cat({good, good});
    // 64 bytes give one 32-byte digest per signer, read in SignerInfo order; 32 bytes are too few
    // and 96 leave bytes unread, and both fail.
    EXPECT_EQ(VerifyByHash(two.get(), ca.get(), &twice, CMS_NO_SIGNER_CERT_VERIFY), 1);
    EXPECT_EQ(VerifyByHash(two.get(), ca.get(), &good, CMS_NO_SIGNER_CERT_VERIFY), 0);
    const Bytes thrice = Cat({good, good, good});
    EXPECT_EQ(VerifyByHash(two.get(), ca.get(), &thrice, CMS_NO_SIGNER_CERT_VERIFY), 0);
    ERR_clear_error();
}

TEST_F(Cms, VerifyByHashDetectsBrokenSignedAttributes)
{
    Bytes der = CliSign({"-nodetach"});
    // Flip one byte of the signature value (the last bytes of the structure).
    der[der.size() - 3] ^= 0x01;
    CmsPtr cms = Decode(der);
    ASSERT_NE(cms, nullptr);
    StorePtr ca = StoreOf("ca");
    const Bytes good = Sha256(kData);
    // The altered signature is caught by the signed-attributes check.
    EXPECT_EQ(VerifyByHash(cms.get(), ca.get(), &good, 0), 0);
    // CMS_NO_ATTR_VERIFY skips that signature check, and the digest still matches, so the result
    // is 1.
    EXPECT_EQ(VerifyByHash(cms.get(), ca.get(), &good, CMS_NO_ATTR_VERIFY), 1);
}

namespace {

// Splits DER into (offset, length of header, length of contents).
struct Tlv {
    // off is where the tag starts, hdr is the count of tag and length bytes, and len is the length
    // of the contents.
    size_t off, hdr, len;
};
// Reads a single tag byte, then either a short-form length or a long form of n bytes; for example,
// 30 82 01 23 gives hdr 4 and len 0x123.
Tlv Parse(const Bytes& d, size_t off)
{
    size_t p = off + 1;
    size_t len = d[p++];
    if (len & 0x80) {
        size_t n = len & 0x7F;
        len = 0;
        while (n--)
            len = (len << 8) | d[p++];
    }
    return {off, p - off, len};
}

// Inserts the given choices at the front of SignedData's certificate set.
Bytes SpliceCertificates(const Bytes& der, const Bytes& choices)
{
    // Descends through the ContentInfo SEQUENCE, its contentType OID, the [0] explicit wrapper,
    // and then the SignedData SEQUENCE.
    Tlv ci = Parse(der, 0);
    Tlv oid = Parse(der, ci.off + ci.hdr);
    Tlv exp0 = Parse(der, oid.off + oid.hdr + oid.len);
    Tlv sd = Parse(der, exp0.off + exp0.hdr);
    Bytes fields;
    // Copies each SignedData field unchanged except the [0] certificates field, whose contents get
    // the choices put in front.
    for (size_t q = sd.off + sd.hdr; q < sd.off + sd.hdr + sd.len;) {
        Tlv f = Parse(der, q);
        Bytes whole(der.begin() + f.off, der.begin() + f.off + f.hdr + f.len);
        if (der[q] == 0xA0) {
            Bytes contents(der.begin() + f.off + f.hdr, der.begin() + f.off + f.hdr + f.len);
            whole = signing::Tlv(0xA0, Cat({choices, contents}));
        }
        fields.insert(fields.end(), whole.begin(), whole.end());
        q = f.off + f.hdr + f.len;
    }
    Bytes oidBytes(der.begin() + oid.off, der.begin() + oid.off + oid.hdr + oid.len);
    // Rebuilds the outer layers so that every enclosing length is recomputed for the longer
    // certificate set.
    return signing::Tlv(0x30, Cat({oidBytes, signing::Tlv(0xA0, signing::Tlv(0x30, fields))}));
}

}  // namespace

TEST_F(Cms, RemovesSplicedAttributeCertificates)
{
    // -nodetach embeds the content, so the cleaned structure can later be verified without
    // data.bin.
    const Bytes signedDer = CliSign({"-nodetach"});
    // Two adjacent attribute certificates, v1 [1] and v2 [2], before the
    // ordinary certificate; OpenSSL reads their bodies as opaque sequences.
    const Bytes acV1 = signing::Tlv(0xA1, Cat({signing::Tlv(0x02, {0x05}), signing::Tlv(0x04, {0xAA, 0xBB})}));
    const Bytes acV2 = signing::Tlv(0xA2, signing::Tlv(0x02, {0x01}));
    const Bytes spliced = SpliceCertificates(signedDer, Cat({acV1, acV2}));
    CmsPtr cms = Decode(spliced);
    ASSERT_NE(cms, nullptr);
    // OpenSSL keeps all three choices (re-encoded in DER set order).
    const Bytes input = Der<CMS_ContentInfo>(i2d_CMS_ContentInfo, cms.get());
    // Equal size shows that no choice was dropped on decoding, even though the order may change.
    ASSERT_EQ(input.size(), spliced.size());

    // The Trace collects the library's messages, so the removal count can be read afterwards.
    Trace trace;
    CmsPtr cleaned(JEX_CMS_SignedData_RemoveAttributeCertificates(cms.get()), CMS_ContentInfo_free);
    ASSERT_NE(cleaned, nullptr);
    EXPECT_NE(trace.Text().find("pocet odstranenych atributovych certifikatu: 2"), std::string::npos) << trace.Text();
    // Exactly the original structure again; the input is untouched.
    const Bytes cleanedDer = Der<CMS_ContentInfo>(i2d_CMS_ContentInfo, cleaned.get());
    // Byte-identical to the tool's output, so removal undoes the splice exactly.
    EXPECT_EQ(Hex(cleanedDer), Hex(signedDer));
    EXPECT_EQ(Hex(Der<CMS_ContentInfo>(i2d_CMS_ContentInfo, cms.get())), Hex(input));
    // CMS_get1_certs hands out new references, hence the pop_free with X509_free.
    STACK_OF(X509)* certs = CMS_get1_certs(cleaned.get());
    EXPECT_EQ(sk_X509_num(certs), 1);
    sk_X509_pop_free(certs, X509_free);

    // openssl verifies the cleaned structure.
    WriteFile(dir_.File("cleaned.der"), cleanedDer);
    // The tool verifies the cleaned DER against the CA and writes the recovered content to
    // content.bin.
    EXPECT_EQ(RunOpenssl({"cms", "-verify", "-binary", "-inform", "DER", "-in", dir_.File("cleaned.der"), "-CAfile",
                          Pki::Get().File("ca.pem"), "-out", dir_.File("content.bin")}),
              0);
    EXPECT_EQ(ReadFile(dir_.File("content.bin")), kData);

    // Nothing to remove: a copy all the same, count 0.
    CmsPtr copy(JEX_CMS_SignedData_RemoveAttributeCertificates(cleaned.get()), CMS_ContentInfo_free);
    ASSERT_NE(copy, nullptr);
    // Even when nothing is removed, a separate object comes back, and the trace reports a count of
    // 0.
    EXPECT_NE(copy.get(), cleaned.get());
    EXPECT_NE(trace.Text().find("pocet odstranenych atributovych certifikatu: 0"), std::string::npos);
}

TEST_F(Cms, RemoveRefusesOtherContent)
{
    const Pki& pki = Pki::Get();
    // Enveloped data encrypted to the signer certificate, used as a CMS that is not SignedData.
    ASSERT_EQ(RunOpenssl({"cms", "-encrypt", "-binary", "-in", dir_.File("data.bin"), "-outform", "DER", "-out",
                          dir_.File("env.der"), "-aes256", pki.File("signer.pem")}),
              0);
    CmsPtr env = Decode(ReadFile(dir_.File("env.der")));
    ASSERT_NE(env, nullptr);
    Trace trace;
    // Non-SignedData input is refused with null and a trace message; null input is refused too.
    EXPECT_EQ(JEX_CMS_SignedData_RemoveAttributeCertificates(env.get()), nullptr);
    EXPECT_NE(trace.Text().find("parametr neobsahuje CMS typu 'pkcs7-signedData'"), std::string::npos) << trace.Text();
    EXPECT_EQ(JEX_CMS_SignedData_RemoveAttributeCertificates(nullptr), nullptr);
    // Verification also returns 0 for enveloped data, even with both checks off and no digest.
    EXPECT_EQ(
        JEX_CMS_VerifyByHash(env.get(), nullptr, nullptr, nullptr, CMS_NO_SIGNER_CERT_VERIFY | CMS_NO_CONTENT_VERIFY),
        0);
}

TEST_F(Cms, PemAndDerConversions)
{
    const Bytes der = CliSign({"-nodetach"});
    char* pem = nullptr;
    CMS_ContentInfo* obj = nullptr;
    // 0 means success; the PEM text and the decoded object both come back, and owned takes over
    // the object.
    ASSERT_EQ(JEX_CMS_DER2PEM(der.data(), static_cast<long>(der.size()), &pem, &obj), 0);
    CmsPtr owned(obj, CMS_ContentInfo_free);
    ASSERT_NE(pem, nullptr);
    const std::string text = pem;
    // rfind with position 0 matches only at the start, so this tests a prefix.
    EXPECT_EQ(text.rfind("-----BEGIN CMS-----\n", 0), 0u);

    // openssl reads the PEM text.
    WriteFile(dir_.File("signed.pem"), text);
    EXPECT_EQ(RunOpenssl({"cms", "-verify", "-binary", "-inform", "PEM", "-in", dir_.File("signed.pem"), "-CAfile",
                          Pki::Get().File("ca.pem")}),
              0);

    unsigned char* back = nullptr;
    long backLen = 0;
    // The trip back to DER must reproduce the original bytes exactly; the last argument is left
    // null.
    ASSERT_EQ(JEX_CMS_PEM2DER(pem, &back, &backLen, nullptr), 0);
    EXPECT_EQ(Hex(Bytes(back, back + backLen)), Hex(der));
    std::free(back);
    std::free(pem);

    char* pem2 = nullptr;
    ASSERT_EQ(JEX_CMS_Int2PEM(owned.get(), &pem2), 0);
    // PEM made from the decoded object equals the text made from the DER.
    EXPECT_EQ(std::string(pem2), text);
    std::free(pem2);

    // This body decodes to three bytes, which are no CMS, so the result is -1.
    EXPECT_EQ(JEX_CMS_PEM2DER("-----BEGIN CMS-----\nAAAA\n-----END CMS-----\n", &back, &backLen, nullptr), -1);
    // Ten bytes cut the DER short; -1 follows even with no object output requested.
    EXPECT_EQ(JEX_CMS_DER2PEM(der.data(), 10, &pem, nullptr), -1);
}
