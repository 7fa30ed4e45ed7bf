/*
 * Checks how each attribute type turns a value into the token's byte form (Encode) and back
 * (Decode), and how objects build a template from their attributes. Encode hands back a
 * CK_ATTRIBUTE whose buffer the caller owns; Encoded holds that buffer and releases it with
 * std::free. Raw wraps test bytes so Decode can read them in place. The Decode tests pin which
 * inputs set a value, which leave it as it was and which throw.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "certmgrc/Attributes.h"
#include "certmgrc/Exceptions.h"
#include "certmgrc/Objects.h"

using namespace JexCertMgrc;

namespace {

// An encoded value owned for the test's scope.
struct Encoded {
    // Each Encoded frees its own buffer in its destructor, so the tests only ever use one in place
    // or as a temporary.
    CK_ATTRIBUTE a;
    explicit Encoded(const AttributeBase& attribute) : a(attribute.Encode()) { }
    ~Encoded() { std::free(a.pValue); }
    std::vector<unsigned char> Bytes() const
    {
        auto* p = static_cast<unsigned char*>(a.pValue);
        return std::vector<unsigned char>(p, p + a.ulValueLen);
    }
};

// Points the attribute at the caller's memory without copying it. The const_cast is needed only
// because pValue is not const, and the bytes stay owned by the test.
CK_ATTRIBUTE Raw(CK_ATTRIBUTE_TYPE type, const void* value, CK_ULONG length)
{
    return CK_ATTRIBUTE{type, const_cast<void*>(value), length};
}

}  // namespace

TEST(Attributes, EncodeGivesTheTokenForm)
{
    // A bool encodes as one byte: 1 for true, 0 for false.
    BoolAttribute b(CKA_TOKEN, true);
    EXPECT_EQ(Encoded(b).Bytes(), std::vector<unsigned char>{1});
    b.Set(false);
    EXPECT_EQ(Encoded(b).Bytes(), std::vector<unsigned char>{0});

    // Numbers are CK_ULONG wide, as the token reads them.
    EnumAttribute<ObjectClass::Class> cls(CKA_CLASS, ObjectClass::PrivateKey);
    Encoded ec(cls);
    ASSERT_EQ(ec.a.ulValueLen, sizeof(CK_ULONG));
    EXPECT_EQ(*static_cast<CK_ULONG*>(ec.a.pValue), CKO_PRIVATE_KEY);
    EXPECT_EQ(ec.a.type, CKA_CLASS);

    // The value 0x1'0000'0800 (4294969344) needs more than 32 bits. Getting it back intact shows
    // that all sizeof(CK_ULONG) bytes are written, not just the low four.
    ULongAttribute bits(CKA_MODULUS_BITS, 0x1'0000'0800ul);
    EXPECT_EQ(*static_cast<CK_ULONG*>(Encoded(bits).a.pValue), 0x1'0000'0800ul);

    // Wide text goes out as UTF-8: ř becomes C5 99 and í becomes C3 AD, so 7 characters give 9
    // bytes.
    WStringAttribute label(CKA_LABEL, L"P\u0159\u00edklad");
    EXPECT_EQ(Encoded(label).Bytes(), (std::vector<unsigned char>{'P', 0xC5, 0x99, 0xC3, 0xAD, 'k', 'l', 'a', 'd'}));
    // Encoding stops at the first zero character, so the 5-character "ab\0cd" yields only "ab".
    WStringAttribute cut(CKA_LABEL, std::wstring(L"ab\0cd", 5));
    EXPECT_EQ(Encoded(cut).Bytes(), (std::vector<unsigned char>{'a', 'b'}));

    // Date fields are fixed-width character arrays with no terminator. memcpy fills exactly 4+2+2
    // characters, and they encode as 8 bytes, year then month then day.
    Date d;
    std::memcpy(d.year, "2026", 4);
    std::memcpy(d.month, "12", 2);
    std::memcpy(d.day, "14", 2);
    DateAttribute date(CKA_END_DATE, d);
    EXPECT_EQ(Encoded(date).Bytes(), (std::vector<unsigned char>{'2', '0', '2', '6', '1', '2', '1', '4'}));

    // A mechanism list encodes as consecutive CK_ULONGs in set order, so index 1 holds the second
    // entry. An empty list encodes to length 0 without an error.
    EnumVectorAttribute<MechanismType::Type> mechs(CKA_ALLOWED_MECHANISMS);
    mechs.Set({MechanismType::RsaPkcs, MechanismType::Ecdsa});
    Encoded em(mechs);
    ASSERT_EQ(em.a.ulValueLen, 2 * sizeof(CK_ULONG));
    EXPECT_EQ(static_cast<CK_ULONG*>(em.a.pValue)[1], CKM_ECDSA);
    mechs.Set({});
    EXPECT_EQ(Encoded(mechs).a.ulValueLen, 0u);
}

TEST(Attributes, EncodeRefusals)
{
    try {
        // Encoding an attribute that was never set throws InvalidOperation.
        BoolAttribute(CKA_TOKEN).Encode();
        FAIL();
    } catch (const Exceptions::InvalidOperation& e) {
        EXPECT_EQ(e.GetMessage(), L"Attempted to get value of unset attribute");
    }
    EXPECT_THROW(ByteArrayAttribute(CKA_ID).Encode(), Exceptions::InvalidOperation);
    try {
        // A byte array that is set but empty is refused in a different way, with a StdLibException
        // carrying code 100. The empty mechanism list above, by contrast, encodes fine.
        ByteArrayAttribute(CKA_ID, std::vector<unsigned char>{}).Encode();
        FAIL();
    } catch (const jexstd::StdLibException& e) {
        EXPECT_EQ(e.GetCode(), 100);
    }
    try {
        // AttributeVectorAttribute has no encoding, and the exception names the operation.
        AttributeVectorAttribute(CKA_WRAP_TEMPLATE).Encode();
        FAIL();
    } catch (const Exceptions::NotImplemented& e) {
        EXPECT_EQ(e.GetOperation(), L"AttributeVectorAttribute::Encode");
    }
}

TEST(Attributes, DecodeRules)
{
    // A foreign type is refused with the parameter name.
    ByteArrayAttribute id(CKA_ID);
    const unsigned char bytes[] = {1, 2, 3};
    try {
        // The type is checked first. A mismatch throws InvalidArgument carrying
        // CKR_ATTRIBUTE_TYPE_INVALID and the name "pAttr".
        id.Decode(Raw(CKA_LABEL, bytes, 3));
        FAIL();
    } catch (const Exceptions::InvalidArgument& e) {
        EXPECT_EQ(e.GetReturnValue(), CKR_ATTRIBUTE_TYPE_INVALID);
        EXPECT_EQ(e.GetParameter(), L"pAttr");
    }
    // Empty or unavailable values change nothing.
    id.Decode(Raw(CKA_ID, bytes, 0));
    // A length of 0 and CK_UNAVAILABLE_INFORMATION are both ignored, so the attribute stays unset.
    id.Decode(Raw(CKA_ID, bytes, CK_UNAVAILABLE_INFORMATION));
    EXPECT_FALSE(id.IsSet());
    id.Decode(Raw(CKA_ID, bytes, 3));
    EXPECT_TRUE(id.IsSet());
    EXPECT_EQ(id.Get(), (std::vector<unsigned char>{1, 2, 3}));
    // An empty decode after a real one keeps the earlier 3 bytes rather than clearing them.
    id.Decode(Raw(CKA_ID, bytes, 0));
    EXPECT_EQ(id.Get().size(), 3u);

    // Any nonzero byte reads as true, 0x80 included.
    const unsigned char on = 0x80;
    BoolAttribute b(CKA_SIGN);
    b.Decode(Raw(CKA_SIGN, &on, 1));
    EXPECT_TRUE(b.Get());

    // A value too short for the type is not read past its end.
    const unsigned char four[] = {1, 0, 0, 0};
    ULongAttribute u(CKA_MODULUS_BITS);
    // Four bytes are fewer than an 8-byte CK_ULONG, and a date needs 8 bytes. In both cases the
    // short value is dropped and the attribute stays unset.
    u.Decode(Raw(CKA_MODULUS_BITS, four, 4));
    EXPECT_FALSE(u.IsSet());
    DateAttribute d(CKA_START_DATE);
    d.Decode(Raw(CKA_START_DATE, "2026", 4));
    EXPECT_FALSE(d.IsSet());

    // Three bytes hold no mechanism: an empty vector that counts as read.
    EnumVectorAttribute<MechanismType::Type> mechs(CKA_ALLOWED_MECHANISMS);
    // 3 bytes divided by sizeof(CK_ULONG) gives 0 whole entries. The attribute is still marked as
    // read.
    mechs.Decode(Raw(CKA_ALLOWED_MECHANISMS, bytes, 3));
    EXPECT_TRUE(mechs.IsSet());
    EXPECT_TRUE(mechs.Get().empty());

    // Not UTF-8: an empty text that counts as read.
    const unsigned char bad[] = {'a', 0xC3, 0x28, 'b'};
    WStringAttribute label(CKA_LABEL);
    label.Decode(Raw(CKA_LABEL, bad, 4));
    EXPECT_TRUE(label.IsSet());
    EXPECT_EQ(label.Get(), L"");
    const char withZero[] = {'a', 'b', 0, 'c'};
    // The zero at index 2 cuts the text, so the trailing 'c' is lost.
    label.Decode(Raw(CKA_LABEL, withZero, 4));
    EXPECT_EQ(label.Get(), L"ab");

    AttributeVectorAttribute wrap(CKA_WRAP_TEMPLATE);
    // Empty input leaves the template unset, while any non-empty input throws.
    wrap.Decode(Raw(CKA_WRAP_TEMPLATE, bytes, 0));
    EXPECT_FALSE(wrap.IsSet());
    EXPECT_THROW(wrap.Decode(Raw(CKA_WRAP_TEMPLATE, bytes, 3)), Exceptions::NotImplemented);
}

// Token text is UTF-8 cut at the first zero; bytes that are not UTF-8 give
// an empty text that counts as read, whatever stands before or after a zero.
TEST(Attributes, TextDecodesAsTheCharsetConverterReadsIt)
{
    struct Case {
        const char* what;
        std::string bytes;
        std::wstring text;
    };
    // Every row is checked against both its literal text and the library converter's result.
    // Changing Decode therefore means both must still agree.
    const Case cases[] = {
        {"ASCII", "Jex key 1", L"Jex key 1"},
        {"ASCII controls and DEL", std::string("a\tb\x7F", 4), L"a\tb\x7F"},
        {"zero inside", std::string("ab\0cd", 5), L"ab"},
        {"zero first", std::string("\0ab", 3), L""},
        {"two-byte letters", "P\xC5\x99\xC3\xADklad", L"P\u0159\u00edklad"},
        {"four-byte letter", "x\xF0\x9F\x94\x91", L"x\U0001F511"},
        {"letters, then a zero", std::string("\xC4\x8D\0z", 4), L"\u010d"},
        {"broken sequence", "a\xC3(b", L""},
        {"lone continuation byte", "ab\x80", L""},
        {"overlong slash", "\xC0\xAF", L""},
        {"surrogate", "\xED\xA0\x80", L""},
        {"ASCII, zero, then a broken byte", std::string("ab\0\xFF", 4), L""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        WStringAttribute label(CKA_LABEL);
        // The full size is passed, embedded zeros included, so any cut is made by Decode and not
        // by the length.
        label.Decode(Raw(CKA_LABEL, c.bytes.data(), c.bytes.size()));
        EXPECT_TRUE(label.IsSet());
        EXPECT_EQ(label.Get(), c.text);
        EXPECT_EQ(label.Get(), ConvertCharsetToWide(c.bytes.data(), c.bytes.size(), "UTF-8"));
    }
}

TEST(Attributes, CloneKeepsTypeFlagAndValue)
{
    WStringAttribute label(CKA_LABEL, L"x");
    // Clone returns a base pointer. The dynamic_cast proves that the concrete type survives, and
    // the next lines check the flag, value and type.
    std::unique_ptr<AttributeBase> copy = label.Clone();
    auto* typed = dynamic_cast<WStringAttribute*>(copy.get());
    ASSERT_NE(typed, nullptr);
    EXPECT_TRUE(typed->IsSet());
    EXPECT_EQ(typed->Get(), L"x");
    EXPECT_EQ(typed->GetType(), CKA_LABEL);
    EXPECT_FALSE(EnumVectorAttribute<MechanismType::Type>(CKA_ALLOWED_MECHANISMS).Clone()->IsSet());
}

TEST(Objects, FreshObjectsOfferOnlyTheirPresets)
{
    // Collects the attribute types in the order GetAttributes appends them.
    auto types = [](const Object& o) {
        std::vector<const AttributeBase*> out;
        o.GetAttributes(out);
        std::vector<CK_ATTRIBUTE_TYPE> t;
        for (auto* a : out)
            t.push_back(a->GetType());
        return t;
    };
    using V = std::vector<CK_ATTRIBUTE_TYPE>;
    // Only the constants that constructors preset appear. A bare Object has no constructor preset
    // and offers nothing, and DataObject offers only its class.
    EXPECT_EQ(types(RSAPublicKey()), (V{CKA_CLASS, CKA_KEY_TYPE}));
    EXPECT_EQ(types(ECPrivateKey()), (V{CKA_CLASS, CKA_KEY_TYPE}));
    EXPECT_EQ(types(X509Certificate()), (V{CKA_CLASS, CKA_CERTIFICATE_TYPE}));
    EXPECT_EQ(types(DataObject()), (V{CKA_CLASS}));
    EXPECT_EQ(types(Object()), (V{}));

    // Member order, base level first; further attributes after the class.
    RSAPublicKey key;
    key.m_modulus.Set({1});
    key.m_label.Set(L"k");
    key.m_id.Set({2});
    key.AddAttribute(std::make_unique<BoolAttribute>(CKA_TOKEN, true));
    // Trace: class first, then the added CKA_TOKEN (the unset m_token is skipped). Next come label
    // from the storage level, then key type and id in the key level's member order, then modulus.
    EXPECT_EQ(types(key), (V{CKA_CLASS, CKA_TOKEN, CKA_LABEL, CKA_KEY_TYPE, CKA_ID, CKA_MODULUS}));
}
