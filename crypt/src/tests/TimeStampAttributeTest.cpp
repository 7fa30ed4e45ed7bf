// The attribute base and the time-stamp attribute, on attributes built in
// code, on tokens of the in-process TSA and of the openssl command, and on a
// live CMS signer whose unsigned attributes they write back into.
#include "crypt/src/cades/TimeStampAttribute.h"
#include "crypt/src/cades/X509Attribute.h"
#include "crypt/src/CryptException.h"
#include "crypt/src/internal/CryptOsslPtr.h"
#include "tsp/src/TimeStampRequest.h"
#include "tsp/src/TspException.h"

#include "testkit/JexTestKit.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <memory>

#include <openssl/cms.h>
#include <openssl/objects.h>
#include <openssl/sha.h>
#include <openssl/ts.h>

namespace {

using namespace JexCrypt2Lib;
using JexTestKit::Kit;

// Every test reads the kit's certificates, keys, token files and current time through this one
// shared instance, so expected times such as Now() - 60 match the times the tokens were stamped
// with.
const Kit& K()
{
    return Kit::Instance();
}

// The crypto library's own deleter.
template <auto F>
using Del = JexCrypt2Lib::ossl::Free<F>;
using CmsPtr = std::unique_ptr<CMS_ContentInfo, Del<CMS_ContentInfo_free>>;
using BioPtr = std::unique_ptr<BIO, Del<BIO_free>>;
using TsRespPtr = std::unique_ptr<TS_RESP, Del<TS_RESP_free>>;

// A code of 0 and an empty detail mean that no CryptException was thrown.
struct Outcome {
    int code = 0;
    std::wstring detail;
};

// Only CryptException is caught, so a TspException or std::runtime_error from f still escapes; if
// f returns normally the result is the default {0, L""}, and a test expecting a code then fails.
Outcome CryptFailure(const std::function<void()>& f)
{
    try {
        f();
    } catch (const CryptException& e) {
        return {e.GetCode(), e.GetMessage()};
    }
    return {};
}

// A token of the in-process TSA at the given time, as DER ContentInfo.
std::vector<unsigned char> StampAt(std::int64_t genTime)
{
    // The message imprint is the 32-byte SHA-256 of the kit's stamped message, so every token made
    // here covers the same data.
    std::vector<unsigned char> hash(SHA256_DIGEST_LENGTH);
    SHA256(reinterpret_cast<const unsigned char*>(JexTestKit::kStampedMessage),
           std::strlen(JexTestKit::kStampedMessage), hash.data());
    JexTsp2Lib::TimeStampRequest request;
    request.messageImprint.hashAlgorithm = JexTsp2Lib::tspHashSHA256;
    request.messageImprint.hashedMessage = hash;
    JexTestKit::StampOptions options;
    options.genTime = genTime;
    // The kit's TSA answers with a DER TimeStampResp; d2i_TS_RESP advances p as it parses.
    const std::vector<unsigned char> reply = JexTestKit::StampRequest(K(), request.Encode(), options);
    const unsigned char* p = reply.data();
    TsRespPtr resp(d2i_TS_RESP(nullptr, &p, static_cast<long>(reply.size())));
    // A reply that does not parse, or that carries no token, stops the test here.
    if (!resp || !TS_RESP_get_token(resp.get()))
        throw std::runtime_error("no token");
    unsigned char* der = nullptr;
    // With der set to null, i2d_PKCS7 allocates the output buffer, and that buffer has to be
    // released with OPENSSL_free.
    const int len = i2d_PKCS7(TS_RESP_get_token(resp.get()), &der);
    std::vector<unsigned char> token(der, der + len);
    OPENSSL_free(der);
    return token;
}

// With no_name set to 1, OBJ_txt2obj accepts only the dotted numeric form. The attribute is built
// with a single value of the given ASN.1 type, read from the given bytes.
X509AttributePtr MakeAttribute(const char* oid, int type, const std::vector<unsigned char>& value)
{
    ASN1_OBJECT* obj = OBJ_txt2obj(oid, 1);
    X509AttributePtr attr(
        X509_ATTRIBUTE_create_by_OBJ(nullptr, obj, type, value.data(), static_cast<int>(value.size())));
    // X509_ATTRIBUTE_create_by_OBJ duplicates the object it is given, so the parsed OID can be
    // freed here.
    ASN1_OBJECT_free(obj);
    return attr;
}

// The result is the DER of the whole attribute: its OID and its SET of values. That is the input
// Decode expects.
std::vector<unsigned char> Encode(const X509_ATTRIBUTE* attr)
{
    unsigned char* der = nullptr;
    const int len = i2d_X509_ATTRIBUTE(const_cast<X509_ATTRIBUTE*>(attr), &der);
    std::vector<unsigned char> out(der, der + len);
    OPENSSL_free(der);
    return out;
}

// The smallest attribute class: any OID, a SEQUENCE value.
class PlainAttribute : public X509Attribute {
public:
    PlainAttribute() = default;
    // The defaulted copy constructor gives this class the base class's copy behaviour, which
    // DecodedAndCopiedAttributesHaveNoSource relies on.
    PlainAttribute(const PlainAttribute&) = default;
    void Decode(const std::vector<unsigned char>& der) override
    {
        // The label passed to DecodeWith appears in the error text, as in "PlainAttribute - attr
        // is empty". The attribute that DecodeWith parses is handed to Create.
        DecodeWith(der, L"PlainAttribute", [this](X509_ATTRIBUTE* a) { Create(a); });
    }
    bool IsSigned() const override { return true; }
    // Clear drops whatever was held before, so a second Create, as in ValueShapes, replaces the
    // first attribute instead of adding to it.
    void Create(X509_ATTRIBUTE* attr)
    {
        if (!attr)
            ThrowCryptException(102, L"PlainAttribute - pAttr is null");
        Clear();
        AttachAndHold(attr);
    }
};

// A CMS signature of the kit's leaf over the stamped message, with tokens as
// unsigned signature time-stamp attributes.
struct SignedMessage {
    CmsPtr cms;
    CMS_SignerInfo* signer = nullptr;

    explicit SignedMessage(const std::vector<std::vector<unsigned char>>& tokens)
    {
        BioPtr data(BIO_new_mem_buf(JexTestKit::kStampedMessage, -1));
        cms.reset(CMS_sign(K().Cert("leaf_rsa"), K().Key("leaf_rsa"), nullptr, data.get(), CMS_BINARY | CMS_DETACHED));
        signer = sk_CMS_SignerInfo_value(CMS_get0_SignerInfos(cms.get()), 0);
        for (const auto& t : tokens)
            CMS_unsigned_add1_attr_by_NID(signer, NID_id_smime_aa_timeStampToken, V_ASN1_SEQUENCE, t.data(),
                                          static_cast<int>(t.size()));
    }
    X509_ATTRIBUTE* Unsigned(int i) const { return CMS_unsigned_get_attr(signer, i); }

    // The value of unsigned attribute i after encoding and decoding the whole message.
    std::vector<unsigned char> ReencodedValue(int i) const
    {
        unsigned char* der = nullptr;
        const int len = i2d_CMS_ContentInfo(cms.get(), &der);
        const unsigned char* p = der;
        CmsPtr back(d2i_CMS_ContentInfo(nullptr, &p, len));
        OPENSSL_free(der);
        CMS_SignerInfo* si = sk_CMS_SignerInfo_value(CMS_get0_SignerInfos(back.get()), 0);
        const ASN1_TYPE* v = X509_ATTRIBUTE_get0_type(CMS_unsigned_get_attr(si, i), 0);
        const unsigned char* d = ASN1_STRING_get0_data(v->value.sequence);
        return std::vector<unsigned char>(d, d + ASN1_STRING_length(v->value.sequence));
    }
};

TEST(X509Attribute, ValueShapes)
{
    // This is the DER of a SEQUENCE holding INTEGER 5.
    const std::vector<unsigned char> seq = {0x30, 0x03, 0x02, 0x01, 0x05};
    PlainAttribute a;
    // An attribute that was never created returns empty results from all three getters instead of
    // throwing.
    EXPECT_TRUE(a.GetValue().empty());
    EXPECT_TRUE(a.GetOid().empty());
    EXPECT_TRUE(a.GetOidDer().empty());

    X509AttributePtr one = MakeAttribute("1.2.3.4", V_ASN1_SEQUENCE, seq);
    a.Create(one.get());
    EXPECT_EQ(a.GetValue(), seq);
    EXPECT_EQ(a.GetOid(), "1.2.3.4");
    // In DER, the arcs 1.2 combine into one byte, 40*1+2 = 42 = 0x2a. Arcs 3 and 4 follow, behind
    // tag 06 and length 03.
    EXPECT_EQ(a.GetOidDer(), (std::vector<unsigned char>{0x06, 0x03, 0x2a, 0x03, 0x04}));

    X509AttributePtr two = MakeAttribute("1.2.3.4", V_ASN1_SEQUENCE, seq);
    // set1_data adds a second value. GetValue accepts only an attribute with exactly one value, so
    // it throws 109.
    X509_ATTRIBUTE_set1_data(two.get(), V_ASN1_SEQUENCE, seq.data(), static_cast<int>(seq.size()));
    a.Create(two.get());
    EXPECT_EQ(CryptFailure([&] { a.GetValue(); }).code, 109);

    // A single value that is an OCTET STRING also gives 109, because GetValue requires a SEQUENCE
    // value.
    X509AttributePtr octets = MakeAttribute("1.2.3.4", V_ASN1_OCTET_STRING, {1, 2, 3});
    a.Create(octets.get());
    EXPECT_EQ(CryptFailure([&] { a.GetValue(); }).code, 109);
}

TEST(X509Attribute, AttachNullKeepsSource)
{
    X509AttributePtr src = MakeAttribute("1.2.3.4", V_ASN1_SEQUENCE, {0x30, 0x00});
    PlainAttribute a;
    a.Create(src.get());
    // Attaching null returns null and leaves the source that was attached before in place.
    EXPECT_EQ(a.Attach(nullptr), nullptr);
    EXPECT_EQ(a.GetSource(), src.get());
}

TEST(X509Attribute, DecodedAndCopiedAttributesHaveNoSource)
{
    const std::vector<unsigned char> seq = {0x30, 0x03, 0x02, 0x01, 0x05};
    X509AttributePtr src = MakeAttribute("1.2.3.4", V_ASN1_SEQUENCE, seq);

    PlainAttribute decoded;
    // An attribute read from DER holds its own copy and has no signer attribute behind it.
    // UpdateSourceValue therefore fails with 102.
    decoded.Decode(Encode(src.get()));
    EXPECT_EQ(decoded.GetValue(), seq);
    Outcome o = CryptFailure([&] { decoded.UpdateSourceValue(seq); });
    EXPECT_EQ(o.code, 102);
    EXPECT_EQ(o.detail, L"pAttr=NULL");

    // The copy outlives the signer attribute its original was attached from.
    auto attached = std::make_unique<PlainAttribute>();
    attached->Create(src.get());
    // The copy is made before both the original and src are destroyed. Reading its value
    // afterwards shows that it keeps data of its own.
    PlainAttribute copy(*attached);
    attached.reset();
    src.reset();
    EXPECT_EQ(copy.GetValue(), seq);
    o = CryptFailure([&] { copy.UpdateSourceValue(seq); });
    EXPECT_EQ(o.code, 102);
    EXPECT_EQ(o.detail, L"pAttr=NULL");
}

TEST(X509Attribute, DecodeFailures)
{
    PlainAttribute a;
    Outcome o = CryptFailure([&] { a.Decode({}); });
    EXPECT_EQ(o.code, 102);
    EXPECT_EQ(o.detail, L"PlainAttribute - attr is empty");
    // The bytes 04 01 00 are an OCTET STRING, not an attribute SEQUENCE. This parse failure gives
    // 109 with an empty detail.
    o = CryptFailure([&] { a.Decode({0x04, 0x01, 0x00}); });
    EXPECT_EQ(o.code, 109);
    EXPECT_EQ(o.detail, L"");
}

TEST(TimeStampAttribute, ParsesSignerTokensInAttributeOrder)
{
    // The two tokens are stamped 7200 s and 60 s before the kit's time. They go into the signer
    // latest first, so attribute order is the reverse of time order.
    const std::vector<unsigned char> early = StampAt(K().Now() - 7200);
    const std::vector<unsigned char> late = StampAt(K().Now() - 60);
    SignedMessage msg({late, early});

    // Each attribute is read straight from the signer's unsigned attribute i, and GetSource
    // returns that same pointer.
    TimeStampAttribute first(msg.Unsigned(0));
    TimeStampAttribute second(msg.Unsigned(1));
    EXPECT_EQ(first.GetTimeStamp().GetGenTime(), K().Now() - 60);
    EXPECT_EQ(second.GetTimeStamp().GetGenTime(), K().Now() - 7200);
    EXPECT_EQ(first.GetOid(), TimeStampAttribute::kOidSignatureTimeStamp);
    EXPECT_FALSE(first.IsSigned());
    EXPECT_EQ(first.GetSource(), msg.Unsigned(0));

    // CompareGenTime returns 1 when its first argument is later, -1 when it is earlier and 0 when
    // the times are equal. A null argument in either position throws 102, and the detail names
    // which one.
    EXPECT_EQ(TimeStampAttribute::CompareGenTime(&first, &second), 1);
    EXPECT_EQ(TimeStampAttribute::CompareGenTime(&second, &first), -1);
    EXPECT_EQ(TimeStampAttribute::CompareGenTime(&first, &first), 0);
    Outcome o = CryptFailure([&] { TimeStampAttribute::CompareGenTime(nullptr, &first); });
    EXPECT_EQ(o.code, 102);
    EXPECT_EQ(o.detail, L"pAttr1 is null");
    o = CryptFailure([&] { TimeStampAttribute::CompareGenTime(&first, nullptr); });
    EXPECT_EQ(o.detail, L"pAttr2 is null");
}

TEST(TimeStampAttribute, CopyWritesThroughToTheSigner)
{
    const std::vector<unsigned char> oldToken = K().ReadFile("tst_1.der");
    const std::vector<unsigned char> newToken = K().ReadFile("tst_3.der");
    SignedMessage msg({oldToken});

    // The copy and the assignment are both taken from an original that is then destroyed. Both
    // must keep the signer attribute as their source.
    auto original = std::make_unique<TimeStampAttribute>(msg.Unsigned(0));
    TimeStampAttribute copy(*original);
    TimeStampAttribute assigned;
    assigned = *original;
    original.reset();
    EXPECT_EQ(copy.GetTimeStamp().GetGenTime(), K().TokenTime(1));
    EXPECT_EQ(assigned.GetSource(), msg.Unsigned(0));

    // An empty value is refused with 108, and the check after it shows that the signer is left
    // unchanged.
    EXPECT_EQ(CryptFailure([&] { copy.UpdateSourceValue({}); }).code, 108);
    // ReencodedValue serializes the whole CMS message and parses it again, so it shows what would
    // actually be written out.
    EXPECT_EQ(msg.ReencodedValue(0), oldToken);
    // Writing goes to the signer's attribute even though the object that first read it is gone.
    copy.UpdateSourceValue(newToken);
    EXPECT_EQ(msg.ReencodedValue(0), newToken);
    // The held duplicate and its token are not changed.
    EXPECT_EQ(copy.GetValue(), oldToken);
    EXPECT_EQ(copy.GetTimeStamp().GetGenTime(), K().TokenTime(1));
}

// Lists of attributes grow and sort by moving them: every entry keeps its
// value, its token and the signer attribute it writes through to, and a
// copy or a move shares the decoded token instead of decoding or copying it.
TEST(TimeStampAttribute, MovedAndCopiedEntriesKeepValueTokenAndSource)
{
    // The tokens are placed in the order tst_3, tst_1, tst_2, so signer index and time order
    // differ.
    const std::vector<std::vector<unsigned char>> tokens = {K().ReadFile("tst_3.der"), K().ReadFile("tst_1.der"),
                                                            K().ReadFile("tst_2.der")};
    SignedMessage msg(tokens);

    std::vector<TimeStampAttribute> list;  // no reserve: growth moves the entries
    for (int i = 0; i < 3; ++i)
        list.emplace_back(msg.Unsigned(i));
    const TimeStampAttribute copy(list[0]);
    // Equal addresses show that the copy shares the original's decoded token object rather than
    // holding its own.
    EXPECT_EQ(&copy.GetTimeStamp(), &list[0].GetTimeStamp());
    EXPECT_EQ(copy.GetSharedTimeStamp(), list[0].GetSharedTimeStamp());

    // stable_sort with CompareGenTime(...) < 0 puts the earliest genTime first.
    std::stable_sort(list.begin(), list.end(), [](const TimeStampAttribute& a, const TimeStampAttribute& b) {
        return TimeStampAttribute::CompareGenTime(&a, &b) < 0;
    });
    // As an example, position 0 holds signer index order[0] = 1, which is tokens[1] = tst_1, and
    // its time is checked against TokenTime(kitToken[1]) = TokenTime(1).
    const int order[] = {1, 2, 0};     // the entries of tst_1, tst_2, tst_3: oldest first
    const int kitToken[] = {3, 1, 2};  // the kit's number of each entry's token
    for (int i = 0; i < 3; ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(list[i].GetTimeStamp().GetGenTime(), K().TokenTime(kitToken[order[i]]));
        EXPECT_EQ(list[i].GetValue(), tokens[order[i]]);
        EXPECT_EQ(list[i].GetSource(), msg.Unsigned(order[i]));
    }

    // After sorting, list[2] is the tst_3 entry, which came from signer attribute 0.
    TimeStampAttribute moved(std::move(list[2]));
    EXPECT_EQ(moved.GetSource(), msg.Unsigned(0));
    EXPECT_EQ(moved.GetTimeStamp().GetGenTime(), K().TokenTime(3));
    // The moved entry still shares the token that the copy took before the sort.
    EXPECT_EQ(&moved.GetTimeStamp(), &copy.GetTimeStamp());
    // A cleared entry holds no token; the copy sharing it keeps its own.
    moved.Clear();
    EXPECT_TRUE(moved.GetTimeStamp().GetToken().IsEmpty());
    EXPECT_EQ(copy.GetTimeStamp().GetGenTime(), K().TokenTime(3));
}

// Attributes of equal token bytes share one decoded token, whichever signer
// attribute they come from; a signer attribute given a new value reads the
// new token, and the attributes read before keep theirs.
TEST(TimeStampAttribute, EqualTokenBytesShareOneDecode)
{
    const std::vector<unsigned char> token1 = K().ReadFile("tst_1.der");
    SignedMessage msg({token1, K().ReadFile("tst_2.der"), token1});

    // Attributes 0 and 2 carry the same token bytes, and attribute 1 carries different ones.
    const TimeStampAttribute first(msg.Unsigned(0));
    const TimeStampAttribute other(msg.Unsigned(1));
    const TimeStampAttribute again(msg.Unsigned(2));
    // The same address for different signer attributes shows that decoded tokens are shared by
    // their bytes, not by their source.
    EXPECT_EQ(&again.GetTimeStamp(), &first.GetTimeStamp());
    EXPECT_NE(&other.GetTimeStamp(), &first.GetTimeStamp());
    EXPECT_EQ(again.GetSource(), msg.Unsigned(2));
    EXPECT_EQ(other.GetTimeStamp().GetGenTime(), K().TokenTime(2));

    TimeStampAttribute writer(msg.Unsigned(0));
    // Signer attribute 0 now holds tst_3. Only attributes read from it after this point see the
    // new token.
    writer.UpdateSourceValue(K().ReadFile("tst_3.der"));
    const TimeStampAttribute reread(msg.Unsigned(0));
    EXPECT_EQ(reread.GetTimeStamp().GetGenTime(), K().TokenTime(3));
    EXPECT_EQ(first.GetTimeStamp().GetGenTime(), K().TokenTime(1));
    EXPECT_EQ(again.GetTimeStamp().GetGenTime(), K().TokenTime(1));
}

TEST(TimeStampAttribute, UndecodableTokenFailsTheConstructor)
{
    // A SEQUENCE that is no ContentInfo: the token decoder's failure passes on.
    SignedMessage msg({{0x30, 0x03, 0x02, 0x01, 0x01}});
    // The token decoder throws TspException, not CryptException, so the test uses EXPECT_THROW
    // instead of CryptFailure.
    EXPECT_THROW(TimeStampAttribute(msg.Unsigned(0)), JexTsp2Lib::TspException);
}

TEST(TimeStampAttribute, CreateFailures)
{
    TimeStampAttribute a;
    Outcome o = CryptFailure([&] { a.Create(nullptr); });
    EXPECT_EQ(o.code, 102);
    // The detail strings must match the code's text exactly, spelling included.
    EXPECT_EQ(o.detail, L"TimeStampAttribude - pAttr is null");
    o = CryptFailure([&] { a.Decode({}); });
    EXPECT_EQ(o.code, 102);
    EXPECT_EQ(o.detail, L"TimeStampAttribude - attr is empty");

    const std::vector<unsigned char> token = K().ReadFile("tst_1.der");
    // A valid token under this OID still fails with 109, so Create checks the OID and not only the
    // value.
    X509AttributePtr wrongType = MakeAttribute("1.2.840.113549.1.9.16.2.23", V_ASN1_SEQUENCE, token);
    EXPECT_EQ(CryptFailure([&] { a.Create(wrongType.get()); }).code, 109);
    // The expected OID with an OCTET STRING value also gives 109, here through Decode.
    X509AttributePtr octets = MakeAttribute(TimeStampAttribute::kOidSignatureTimeStamp, V_ASN1_OCTET_STRING, token);
    EXPECT_EQ(CryptFailure([&] { a.Decode(Encode(octets.get())); }).code, 109);
}

TEST(TimeStampAttribute, CreateFromTimeStampKinds)
{
    const std::vector<unsigned char> token = StampAt(K().Now() - 10);
    const struct {
        int kind;
        const char* oid;
    } cases[] = {
        {0, TimeStampAttribute::kOidSignatureTimeStamp},  {1, TimeStampAttribute::kOidArchiveTimeStampV2},
        {2, TimeStampAttribute::kOidArchiveTimeStampV3},  {7, TimeStampAttribute::kOidSignatureTimeStamp},
        {-1, TimeStampAttribute::kOidSignatureTimeStamp},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.kind);
        TimeStampAttribute a = TimeStampAttribute::CreateFromTimeStamp(c.kind, token);
        EXPECT_EQ(a.GetOid(), c.oid);
        EXPECT_EQ(a.GetValue(), token);
        EXPECT_EQ(a.GetTimeStamp().GetGenTime(), K().Now() - 10);
        // An attribute built from a token has no signer behind it, so it cannot write through and
        // fails with 102.
        EXPECT_EQ(a.GetSource(), nullptr);
        EXPECT_EQ(CryptFailure([&] { a.UpdateSourceValue(token); }).code, 102);

        // Round trip through DER.
        TimeStampAttribute decoded;
        // GetX509Attr exposes the held attribute. Encoding it and decoding the result restores
        // both the OID and the token's time.
        decoded.Decode(Encode(a.GetX509Attr()));
        EXPECT_EQ(decoded.GetOid(), c.oid);
        EXPECT_EQ(decoded.GetTimeStamp().GetGenTime(), K().Now() - 10);
    }
}

TEST(TimeStampAttribute, CreateFromTimeStampObject)
{
    JexTsp2Lib::TspTimeStamp stamp;
    // A default TspTimeStamp holds no token and is refused with 102.
    Outcome o = CryptFailure([&] { TimeStampAttribute::CreateFromTimeStamp(0, stamp); });
    EXPECT_EQ(o.code, 102);
    EXPECT_EQ(o.detail, L"token is empty");

    stamp.Decode(K().ReadFile("tst_2.der"));
    TimeStampAttribute a = TimeStampAttribute::CreateFromTimeStamp(1, stamp);
    EXPECT_EQ(a.GetOid(), TimeStampAttribute::kOidArchiveTimeStampV2);
    EXPECT_EQ(a.GetTimeStamp().GetGenTime(), K().TokenTime(2));

    // An empty SEQUENCE is no token, and the TspException from decoding it propagates out of
    // CreateFromTimeStamp.
    EXPECT_THROW(TimeStampAttribute::CreateFromTimeStamp(0, std::vector<unsigned char>{0x30, 0x00}),
                 JexTsp2Lib::TspException);
}

}  // namespace
