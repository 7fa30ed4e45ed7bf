// Private request attributes: DER byte for byte against encodings written out
// by hand from the layouts, readers, and their refusals.
#include <cstring>

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/rsa.h>

#include "openssl_ext/src/jex_attr.h"
#include "openssl_ext/src/tests/der_hex_trace.h"

using namespace derhex;

namespace {

// Checks the private request attributes of jex_attr.h by writing the expected DER by hand with
// small tag-length-value helpers and comparing its hex with what the library encodes. It then
// reads the values back through the GetData functions and checks their refusals and the trace
// messages found with TraceHas. SmartCardInfo covers the plain card value. QscdInfo generates an
// RSA key in SetUp, so the public key inside a hand-written 10754 cryptogram can be compared with
// the key GetData rebuilds. DocHash covers a document hash and a list of them. Buffers from
// GetData are released with std::free, and ASN.1 objects with their own free functions.
Bytes Seq(const Bytes& content)
{
    return Tlv(B({0x30}), content);
}
// INTEGER, tag 0x02. The content must already be minimal big-endian two's complement: 10753 is
// 0x2A01 and is written B({0x2A, 0x01}).
Bytes Int(const Bytes& content)
{
    return Tlv(B({0x02}), content);
}
Bytes Octets(const Bytes& content)
{
    // OCTET STRING, tag 0x04. Utf8 below uses tag 0x0C, UTF8String, over the raw bytes of s with
    // no conversion.
    return Tlv(B({0x04}), content);
}
Bytes Utf8(const std::string& s)
{
    return Tlv(B({0x0C}), Text(s));
}

// Gives count consecutive byte values starting at from, truncated to a byte. For example,
// Range(0x80, 40) gives 0x80 through 0xA7.
Bytes Range(int from, int count)
{
    Bytes out;
    for (int i = 0; i < count; ++i)
        out.push_back(static_cast<unsigned char>(from + i));
    return out;
}

// Encodes any value through its ASN1_ITEM. ASN1_item_i2d allocates the buffer because der starts
// null, and that buffer is freed here. On failure the function returns "<no DER>", so the
// comparison fails with readable text instead of crashing.
std::string ItemHex(const void* value, const ASN1_ITEM* it)
{
    unsigned char* der = nullptr;
    int len = ASN1_item_i2d(static_cast<const ASN1_VALUE*>(value), &der, it);
    if (len <= 0)
        return "<no DER>";
    std::string out = Hex(der, static_cast<size_t>(len));
    OPENSSL_free(der);
    return out;
}

// Gives the unsigned big-endian magnitude without leading zero bytes, sized by BN_num_bytes. This
// is the form expected as content of the 0x81 and 0x82 key elements.
Bytes BnBytes(const BIGNUM* bn)
{
    Bytes out(static_cast<size_t>(BN_num_bytes(bn)));
    BN_bn2bin(bn, out.data());
    return out;
}

}  // namespace

// Fixture for the plain smart-card info value; it adds nothing to TraceTest.
class SmartCardInfo : public TraceTest { };

TEST_F(SmartCardInfo, EncodesAsTheLayoutAndReadsBack)
{
    // The two inputs use different byte ranges, so swapping the two fields would show in the hex.
    const Bytes card = Range(0x10, 16);
    const Bytes enc = Range(0x80, 40);
    JEX_SMART_CARD_INFO* info = JEX_Attr_JexSmartCardInfo_Create(card.data(), 16, enc.data(), 40);
    ASSERT_NE(info, nullptr);
    // The layout is version 1, format 10753, then the card bytes and the second byte string, each
    // as an OCTET STRING.
    const Bytes expected = Seq(Cat({Int(B({1})), Int(B({0x2A, 0x01})), Octets(card), Octets(enc)}));
    EXPECT_EQ(DerHex<JEX_SMART_CARD_INFO>(i2d_JEX_SMART_CARD_INFO, info), Hex(expected));
    // The content is 3 + 4 + 18 + 42 = 67 bytes, which is 0x43. Since 67 is below 128, the length
    // takes the one-byte short form right after the 0x30 tag.
    EXPECT_EQ(expected[1], 0x43);

    unsigned char* outCard = nullptr;
    unsigned char* outEnc = nullptr;
    int cardLen = -1, encLen = -1;
    // Returns 0 on success and hands out newly allocated copies with their lengths. The caller
    // frees them with std::free.
    ASSERT_EQ(JEX_Attr_JexSmartCardInfo_GetData(info, &outCard, &cardLen, &outEnc, &encLen), 0);
    EXPECT_EQ(Hex(outCard, cardLen), Hex(card));
    EXPECT_EQ(Hex(outEnc, encLen), Hex(enc));
    std::free(outCard);
    std::free(outEnc);

    // Each pair is optional.
    EXPECT_EQ(JEX_Attr_JexSmartCardInfo_GetData(info, nullptr, nullptr, nullptr, nullptr), 0);

    BIO* mem = BIO_new(BIO_s_mem());
    // The print writes the format version as decimal 10753, not as the hex bytes of the INTEGER.
    EXPECT_GT(JEX_SMART_CARD_INFO_print_ctx(mem, info, 0, nullptr), 0);
    char* printed = nullptr;
    // Memory BIO data is not zero-terminated, so the string is built from the returned length n.
    long n = BIO_get_mem_data(mem, &printed);
    EXPECT_NE(std::string(printed, n).find("formatVersion: 10753"), std::string::npos);
    BIO_free(mem);
    JEX_SMART_CARD_INFO_free(info);
}

TEST_F(SmartCardInfo, RefusesWrongVersionsAndParameters)
{
    const Bytes card = Range(1, 16);
    const Bytes enc = Range(2, 40);
    // Each row damages one field of an otherwise valid value. The message serves both as the gtest
    // note and as the text expected in the trace.
    struct Case {
        long version;
        long format;
        const char* message;
    } cases[] = {
        {2, 10753, "nepodporovana verze 2"},
        {1, 10754, "nepodporovana verze formatu 10754"},
    };
    for (const Case& c : cases) {
        JEX_SMART_CARD_INFO* info = JEX_Attr_JexSmartCardInfo_Create(card.data(), 16, enc.data(), 40);
        ASSERT_NE(info, nullptr);
        // The fields are overwritten directly on the created struct, because Create itself writes
        // only version 1 and format 10753.
        ASN1_INTEGER_set(info->version, c.version);
        ASN1_INTEGER_set(info->formatVersion, c.format);
        unsigned char* out = nullptr;
        int len = 0;
        EXPECT_EQ(JEX_Attr_JexSmartCardInfo_GetData(info, &out, &len, nullptr, nullptr), -1) << c.message;
        EXPECT_TRUE(TraceHas(c.message)) << c.message;
        // On refusal the output pointer stays null, so the caller has nothing to free.
        EXPECT_EQ(out, nullptr);
        JEX_SMART_CARD_INFO_free(info);
    }

    // A null data pointer for either byte string makes Create return null and trace a parameter
    // error.
    EXPECT_EQ(JEX_Attr_JexSmartCardInfo_Create(nullptr, 16, enc.data(), 40), nullptr);
    EXPECT_EQ(JEX_Attr_JexSmartCardInfo_Create(card.data(), 16, nullptr, 40), nullptr);
    EXPECT_TRUE(TraceHas("parametr funkce"));

    JEX_SMART_CARD_INFO* info = JEX_Attr_JexSmartCardInfo_Create(card.data(), 16, enc.data(), 40);
    unsigned char* out = nullptr;
    // Asking for the card bytes without a place for their length is refused with -1, as is a null
    // value.
    EXPECT_EQ(JEX_Attr_JexSmartCardInfo_GetData(info, &out, nullptr, nullptr, nullptr), -1);
    EXPECT_EQ(JEX_Attr_JexSmartCardInfo_GetData(nullptr, nullptr, nullptr, nullptr, nullptr), -1);
    JEX_SMART_CARD_INFO_free(info);
}

// Fixture for the QSCD variant. SetUp makes a fresh 1024-bit RSA key and keeps its modulus and
// exponent as bytes, so the cryptogram helpers can embed them and GetData's rebuilt key can be
// compared with m_key.
class QscdInfo : public TraceTest {
protected:
    void SetUp() override
    {
        TraceTest::SetUp();
        // Any failed ASSERT in SetUp stops the test before it runs. m_key then stays null, which
        // EVP_PKEY_free in TearDown accepts.
        EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_from_name(nullptr, "RSA", nullptr);
        ASSERT_NE(ctx, nullptr);
        ASSERT_EQ(EVP_PKEY_keygen_init(ctx), 1);
        ASSERT_EQ(EVP_PKEY_CTX_set_rsa_keygen_bits(ctx, 1024), 1);
        ASSERT_EQ(EVP_PKEY_generate(ctx, &m_key), 1);
        EVP_PKEY_CTX_free(ctx);
        BIGNUM* n = nullptr;
        BIGNUM* e = nullptr;
        // EVP_PKEY_get_bn_param allocates new BIGNUMs, so both are freed once their bytes are
        // copied out.
        ASSERT_EQ(EVP_PKEY_get_bn_param(m_key, OSSL_PKEY_PARAM_RSA_N, &n), 1);
        ASSERT_EQ(EVP_PKEY_get_bn_param(m_key, OSSL_PKEY_PARAM_RSA_E, &e), 1);
        m_modulus = BnBytes(n);
        m_exponent = BnBytes(e);
        BN_free(n);
        BN_free(e);
    }
    void TearDown() override
    {
        EVP_PKEY_free(m_key);
        TraceTest::TearDown();
    }

    // The elements of a 10754 cryptogram, written out by hand.
    Bytes SigTpl() const { return Tlv(B({0xB6}), Tlv(B({0x83}), B({0x12, 0x34}))); }
    // 7F 49 is a two-byte application tag, constructed, number 73. Inside it, the modulus sits
    // under 0x81 and the exponent under 0x82.
    Bytes PubKey() const { return Tlv(B({0x7F, 0x49}), Cat({Tlv(B({0x81}), m_modulus), Tlv(B({0x82}), m_exponent)})); }
    Bytes KeyGenFlag() const { return Tlv(B({0xC0}), B({0x01, 0x05})); }  // low 8 bits: 5
    // 0x9E is context-specific primitive tag 30. Its 64 bytes run from 0x40 to 0x7F.
    Bytes Signature() const { return Tlv(B({0x9E}), Range(0x40, 64)); }
    // The order matters: GetData returns everything before the 0x9E signature as the signed data.
    Bytes Cryptogram() const { return Tlv(B({0xA8}), Cat({SigTpl(), PubKey(), KeyGenFlag(), Signature()})); }

    EVP_PKEY* m_key = nullptr;
    Bytes m_modulus;
    Bytes m_exponent;
};

TEST_F(QscdInfo, CryptogramTemplateEncodesToTheLayoutTags)
{
    JEX_SMART_CARD_INFO_QSCD_CRYPTOGRAM* body = JEX_SMART_CARD_INFO_QSCD_CRYPTOGRAM_new();
    ASSERT_NE(body, nullptr);
    // 0x1234 has its top bit clear, so the INTEGER content is just 12 34. This matches the 0x83
    // element of SigTpl.
    ASN1_INTEGER_set(body->sig_tpl->chip_sn, 0x1234);
    ASN1_OCTET_STRING_set(body->pub_key->modulus, m_modulus.data(), static_cast<int>(m_modulus.size()));
    ASN1_OCTET_STRING_set(body->pub_key->pub_exp, m_exponent.data(), static_cast<int>(m_exponent.size()));
    // Encodes as 01 05, matching KeyGenFlag byte for byte, while the flag read back is only 5.
    ASN1_INTEGER_set(body->key_gen_flag, 0x105);
    const Bytes sig = Range(0x40, 64);
    ASN1_OCTET_STRING_set(body->signature, sig.data(), static_cast<int>(sig.size()));
    // Only the item template decides the tags here. Matching Cryptogram() shows that it uses B6,
    // 83, 7F49, 81, 82, C0, 9E and A8.
    EXPECT_EQ(ItemHex(body, ASN1_ITEM_rptr(JEX_SMART_CARD_INFO_QSCD_CRYPTOGRAM)), Hex(Cryptogram()));
    JEX_SMART_CARD_INFO_QSCD_CRYPTOGRAM_free(body);
}

TEST_F(QscdInfo, Format10754GivesSignedDataSignatureAndKey)
{
    const Bytes crypt = Cryptogram();
    const Bytes number = B({0x01, 0x23});
    JEX_SMART_CARD_INFO_QSCD* info = JEX_Attr_JexSmartCardInfoQscd_CreateEx(
        10754, "Jex Karta ST 3.5", 7, number.data(), 2, crypt.data(), static_cast<int>(crypt.size()));
    ASSERT_NE(info, nullptr);
    // Format 10754 is 0x2A02. The cryptogram is stored as an opaque OCTET STRING in the outer
    // layout, although GetData parses it.
    const Bytes expected = Seq(
        Cat({Int(B({1})), Int(B({0x2A, 0x02})), Utf8("Jex Karta ST 3.5"), Int(B({7})), Octets(number), Octets(crypt)}));
    EXPECT_EQ(DerHex<JEX_SMART_CARD_INFO_QSCD>(i2d_JEX_SMART_CARD_INFO_QSCD, info), Hex(expected));

    char* name = nullptr;
    long app = 0;
    char* digits = nullptr;
    unsigned char* cryptOut = nullptr;
    int cryptLen = 0;
    ASN1_OCTET_STRING* signedData = nullptr;
    ASN1_OCTET_STRING* signature = nullptr;
    EVP_PKEY* key = nullptr;
    int flag = -1;
    ASSERT_EQ(JEX_Attr_JexSmartCardInfoQscd_GetData(info, &name, &app, &digits, &cryptOut, &cryptLen, &signedData,
                                                    &signature, &key, &flag),
              0);
    EXPECT_STREQ(name, "Jex Karta ST 3.5");
    EXPECT_EQ(app, 7);
    // The card number bytes 01 23 are read as BCD digits 0,1,2,3, and the leading zero is not
    // written.
    EXPECT_STREQ(digits, "123");
    EXPECT_EQ(Hex(cryptOut, cryptLen), Hex(crypt));
    ASSERT_NE(signedData, nullptr);
    // The signed data is the three elements before the signature, without the A8 header of the
    // cryptogram.
    EXPECT_EQ(Hex(ASN1_STRING_get0_data(signedData), ASN1_STRING_length(signedData)),
              Hex(Cat({SigTpl(), PubKey(), KeyGenFlag()})));
    ASSERT_NE(signature, nullptr);
    EXPECT_EQ(Hex(ASN1_STRING_get0_data(signature), ASN1_STRING_length(signature)), Hex(Range(0x40, 64)));
    ASSERT_NE(key, nullptr);
    // The key is rebuilt from the 0x81 and 0x82 contents, so it must equal the public part of the
    // generated key.
    EXPECT_EQ(EVP_PKEY_eq(key, m_key), 1);
    // Only the low byte of the INTEGER 0x105 is returned.
    EXPECT_EQ(flag, 5);
    EXPECT_TRUE(TraceHas("GetBerObject: max_len="));

    std::free(name);
    std::free(digits);
    std::free(cryptOut);
    ASN1_OCTET_STRING_free(signedData);
    ASN1_OCTET_STRING_free(signature);
    EVP_PKEY_free(key);
    JEX_SMART_CARD_INFO_QSCD_free(info);
}

TEST_F(QscdInfo, Format10755LeavesTheCryptogramOpaque)
{
    const Bytes crypt = B({1, 2, 3});
    const Bytes number = B({0x98, 0x76, 0x54});
    JEX_SMART_CARD_INFO_QSCD* info =
        JEX_Attr_JexSmartCardInfoQscd_CreateEx(10755, "Jex Karta", 3, number.data(), 3, crypt.data(), 3);
    ASSERT_NE(info, nullptr);
    const Bytes expected =
        Seq(Cat({Int(B({1})), Int(B({0x2A, 0x03})), Utf8("Jex Karta"), Int(B({3})), Octets(number), Octets(crypt)}));
    EXPECT_EQ(DerHex<JEX_SMART_CARD_INFO_QSCD>(i2d_JEX_SMART_CARD_INFO_QSCD, info), Hex(expected));

    char* name = nullptr;
    long app = 0;
    char* digits = nullptr;
    unsigned char* cryptOut = nullptr;
    int cryptLen = 0;
    // Non-null sentinels prove that GetData writes null into these outputs for format 10755 rather
    // than leaving them alone.
    ASN1_OCTET_STRING* signedData = reinterpret_cast<ASN1_OCTET_STRING*>(1);
    ASN1_OCTET_STRING* signature = reinterpret_cast<ASN1_OCTET_STRING*>(1);
    EVP_PKEY* key = reinterpret_cast<EVP_PKEY*>(1);
    int flag = 77;
    ASSERT_EQ(JEX_Attr_JexSmartCardInfoQscd_GetData(info, &name, &app, &digits, &cryptOut, &cryptLen, &signedData,
                                                    &signature, &key, &flag),
              0);
    EXPECT_STREQ(name, "Jex Karta");
    EXPECT_EQ(app, 3);
    EXPECT_STREQ(digits, "987654");
    EXPECT_EQ(Hex(cryptOut, cryptLen), "010203");
    EXPECT_EQ(signedData, nullptr);
    EXPECT_EQ(signature, nullptr);
    EXPECT_EQ(key, nullptr);
    // The flag output is left untouched for 10755, unlike the pointers.
    EXPECT_EQ(flag, 77);
    std::free(name);
    std::free(digits);
    std::free(cryptOut);
    JEX_SMART_CARD_INFO_QSCD_free(info);
}

TEST_F(QscdInfo, CardNumberDigits)
{
    const struct {
        Bytes bcd;
        const char* digits;  // nullptr: no output
    } cases[] = {
        {B({0x01, 0x23}), "123"},
        {B({0x12, 0x34}), "1234"},
        {B({0xA5}), nullptr},
        {B({0x01, 0x9F}), nullptr},
    };
    const Bytes crypt = B({0});
    for (const auto& c : cases) {
        JEX_SMART_CARD_INFO_QSCD* info = JEX_Attr_JexSmartCardInfoQscd_CreateEx(
            10755, "K", 1, c.bcd.data(), static_cast<int>(c.bcd.size()), crypt.data(), 1);
        ASSERT_NE(info, nullptr);
        // The sentinel shows that an unreadable number is reported by writing null, while the call
        // still returns 0. Calling std::free on that null is harmless.
        char* digits = reinterpret_cast<char*>(1);
        EXPECT_EQ(JEX_Attr_JexSmartCardInfoQscd_GetData(info, nullptr, nullptr, &digits, nullptr, nullptr, nullptr,
                                                        nullptr, nullptr, nullptr),
                  0);
        if (c.digits)
            EXPECT_STREQ(digits, c.digits);
        else
            EXPECT_EQ(digits, nullptr) << Hex(c.bcd);
        std::free(digits);
        JEX_SMART_CARD_INFO_QSCD_free(info);
    }
}

TEST_F(QscdInfo, FailuresReleaseEveryOutput)
{
    // A 10754 value whose cryptogram does not decode.
    const Bytes crypt = B({1, 2, 3});
    const Bytes number = B({0x12});
    // Format 10754 makes GetData parse the cryptogram, and the three bytes 01 02 03 do not form
    // the expected elements.
    JEX_SMART_CARD_INFO_QSCD* info =
        JEX_Attr_JexSmartCardInfoQscd_CreateEx(10754, "K", 1, number.data(), 1, crypt.data(), 3);
    ASSERT_NE(info, nullptr);
    char* name = nullptr;
    char* digits = nullptr;
    unsigned char* cryptOut = nullptr;
    // The sentinel 9 must come back as 0, so a failed call also resets lengths it had filled.
    int cryptLen = 9;
    EVP_PKEY* key = nullptr;
    EXPECT_EQ(JEX_Attr_JexSmartCardInfoQscd_GetData(info, &name, nullptr, &digits, &cryptOut, &cryptLen, nullptr,
                                                    nullptr, &key, nullptr),
              -1);
    EXPECT_EQ(name, nullptr);
    EXPECT_EQ(digits, nullptr);
    EXPECT_EQ(cryptOut, nullptr);
    EXPECT_EQ(cryptLen, 0);
    EXPECT_EQ(key, nullptr);

    // Versions and parameters.
    ASN1_INTEGER_set(info->formatVersion, 10753);
    // Format 10753 belongs to the plain smart-card value and is refused here.
    EXPECT_EQ(JEX_Attr_JexSmartCardInfoQscd_GetData(info, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
                                                    nullptr, nullptr),
              -1);
    EXPECT_TRUE(TraceHas("nepodporovana verze formatu 10753"));
    ASN1_INTEGER_set(info->version, 3);
    EXPECT_EQ(JEX_Attr_JexSmartCardInfoQscd_GetData(info, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
                                                    nullptr, nullptr),
              -1);
    EXPECT_TRUE(TraceHas("nepodporovana verze 3"));
    EXPECT_EQ(JEX_Attr_JexSmartCardInfoQscd_GetData(info, nullptr, nullptr, nullptr, &cryptOut, nullptr, nullptr,
                                                    nullptr, nullptr, nullptr),
              -1);
    JEX_SMART_CARD_INFO_QSCD_free(info);

    // Each of the three byte or text inputs is required. A null makes CreateEx return null.
    EXPECT_EQ(JEX_Attr_JexSmartCardInfoQscd_CreateEx(10754, nullptr, 1, number.data(), 1, crypt.data(), 3), nullptr);
    EXPECT_EQ(JEX_Attr_JexSmartCardInfoQscd_CreateEx(10754, "K", 1, nullptr, 1, crypt.data(), 3), nullptr);
    EXPECT_EQ(JEX_Attr_JexSmartCardInfoQscd_CreateEx(10754, "K", 1, number.data(), 1, nullptr, 3), nullptr);
    EXPECT_TRUE(TraceHas("parametr funkce"));
}

TEST_F(QscdInfo, GetBerObjectFindsNestedElementsInDocumentOrder)
{
    const Bytes crypt = Cryptogram();
    const Bytes pub = PubKey();
    long len = 0;
    // The arguments are class, constructed flag and tag number. The result points at the start of
    // the whole matching element, and len is the element's full length.
    const unsigned char* at =
        GetBerObject(crypt.data(), static_cast<long>(crypt.size()), V_ASN1_APPLICATION, V_ASN1_CONSTRUCTED, 73, &len);
    ASSERT_NE(at, nullptr);
    EXPECT_EQ(Hex(at, static_cast<size_t>(len)), Hex(pub));
    // Inside a constructed element: the exponent [2].
    at = GetBerObject(crypt.data(), static_cast<long>(crypt.size()), V_ASN1_CONTEXT_SPECIFIC, 0, 2, &len);
    ASSERT_NE(at, nullptr);
    EXPECT_EQ(Hex(at, static_cast<size_t>(len)), Hex(Tlv(B({0x82}), m_exponent)));
    // The constructed flag counts: [22] is constructed, not primitive.
    EXPECT_EQ(GetBerObject(crypt.data(), static_cast<long>(crypt.size()), V_ASN1_CONTEXT_SPECIFIC, 0, 22, &len),
              nullptr);
    // A header that runs past the buffer.
    const Bytes broken = B({0x30, 0x05, 0x02, 0x01});
    EXPECT_EQ(GetBerObject(broken.data(), 4, V_ASN1_UNIVERSAL, 0, 2, &len), nullptr);
}

// Fixture for document hashes; it adds nothing to TraceTest.
class DocHash : public TraceTest { };

TEST_F(DocHash, EncodesWithAndWithoutDocInfo)
{
    const Bytes hash = Range(0xA0, 32);
    // The algorithm identifier holds only the OID, with no parameters element after it.
    const Bytes sha256Alg = Seq(Tlv(B({0x06}), B({0x60, 0x86, 0x48, 0x01, 0x65, 0x03, 0x04, 0x02, 0x01})));
    JEX_DOCUMENT_HASH* with = JEX_Attr_JexDocHash_Create(EVP_sha256(), hash.data(), 32, "smlouva č. 7.pdf");
    ASSERT_NE(with, nullptr);
    EXPECT_EQ(DerHex<JEX_DOCUMENT_HASH>(i2d_JEX_DOCUMENT_HASH, with),
              Hex(Seq(Cat({sha256Alg, Octets(hash), Utf8("smlouva č. 7.pdf")}))));

    const Bytes sha1Hash = Range(1, 20);
    const Bytes sha1Alg = Seq(Tlv(B({0x06}), B({0x2B, 0x0E, 0x03, 0x02, 0x1A})));
    // Without document info, the UTF8String element is left out of the SEQUENCE entirely.
    JEX_DOCUMENT_HASH* without = JEX_Attr_JexDocHash_Create(EVP_sha1(), sha1Hash.data(), 20, nullptr);
    ASSERT_NE(without, nullptr);
    const Bytes withoutDer = Seq(Cat({sha1Alg, Octets(sha1Hash)}));
    EXPECT_EQ(DerHex<JEX_DOCUMENT_HASH>(i2d_JEX_DOCUMENT_HASH, without), Hex(withoutDer));

    JEX_DOCUMENT_HASHES* list = JEX_DOCUMENT_HASHES_new();
    // The stack takes ownership of both values. pop_free at the end releases them, so they are not
    // freed one by one.
    sk_JEX_DOCUMENT_HASH_push(list, with);
    sk_JEX_DOCUMENT_HASH_push(list, without);
    EXPECT_EQ(DerHex<JEX_DOCUMENT_HASHES>(i2d_JEX_DOCUMENT_HASHES, list),
              Hex(Seq(Cat({Seq(Cat({sha256Alg, Octets(hash), Utf8("smlouva č. 7.pdf")})), withoutDer}))));

    const EVP_MD* md = nullptr;
    unsigned char* outHash = nullptr;
    int outLen = 0;
    char* info = reinterpret_cast<char*>(1);
    // Gives the digest, a copy of the hash with its length, and a copy of the info text.
    ASSERT_EQ(JEX_Attr_JexDocHash_GetData(with, &md, &outHash, &outLen, &info), 0);
    ASSERT_NE(md, nullptr);
    EXPECT_EQ(EVP_MD_get_type(md), NID_sha256);
    EXPECT_EQ(Hex(outHash, outLen), Hex(hash));
    EXPECT_STREQ(info, "smlouva č. 7.pdf");
    std::free(outHash);
    std::free(info);
    ASSERT_EQ(JEX_Attr_JexDocHash_GetData(without, nullptr, nullptr, nullptr, &info), 0);
    EXPECT_EQ(info, nullptr);
    // Asking for the hash without a place for its length is refused.
    EXPECT_EQ(JEX_Attr_JexDocHash_GetData(without, nullptr, &outHash, nullptr, nullptr), -1);
    sk_JEX_DOCUMENT_HASH_pop_free(list, JEX_DOCUMENT_HASH_free);
}

TEST_F(DocHash, RefusesAHashOfTheWrongLength)
{
    const Bytes hash = Range(0, 20);
    // The hash length must equal the digest size, 32 for SHA-256, so a 20-byte hash is refused.
    EXPECT_EQ(JEX_Attr_JexDocHash_Create(EVP_sha256(), hash.data(), 20, nullptr), nullptr);
    EXPECT_TRUE(TraceHas("parametr funkce - delka hashe neodpovida algoritmu hashe"));
    EXPECT_EQ(JEX_Attr_JexDocHash_Create(nullptr, hash.data(), 20, nullptr), nullptr);
    EXPECT_EQ(JEX_Attr_JexDocHash_Create(EVP_sha1(), nullptr, 20, nullptr), nullptr);
}
