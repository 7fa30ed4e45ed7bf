// The object model against a scripted module, for the answers a real token
// does not give on demand: missing attributes, odd lengths, failures in the
// middle of a search, slots appearing while they are listed.
#include <gtest/gtest.h>

#include <dlfcn.h>

#include <cstring>
#include <functional>
#include <memory>
#include <optional>

#include "FakeModuleControl.h"
#include "certmgrc/Exceptions.h"
#include "certmgrc/Extensions/SorvatModule.h"
#include "certmgrc/Module.h"
#include "certmgrc/Objects.h"

using namespace JexCertMgrc;

namespace {

std::wstring Wide(const char* path)
{
    return std::wstring(path, path + std::strlen(path));
}

// The script of a fake library, reached through its exported controls.
class FakeLibrary {
public:
    explicit FakeLibrary(const char* path) : m_path(path), m_handle(dlopen(path, RTLD_NOW | RTLD_LOCAL))
    {
        if (m_handle == nullptr)
            throw std::runtime_error(dlerror());
        Fn<FakeResetFn>("fake_reset")();
    }
    ~FakeLibrary() { dlclose(m_handle); }

    std::wstring Path() const { return Wide(m_path); }
    void Info(const char* manufacturer, const char* description)
    {
        Fn<FakeSetInfoFn>("fake_set_info")(manufacturer, description);
    }
    void SlotCounts(std::vector<CK_ULONG> counts)
    {
        Fn<FakeSetSlotCountsFn>("fake_set_slot_counts")(counts.data(), counts.size());
    }
    void Attr(CK_OBJECT_HANDLE h, CK_ATTRIBUTE_TYPE type, const std::vector<unsigned char>& bytes)
    {
        Fn<FakeSetAttrFn>("fake_set_attr")(h, type, bytes.data(), bytes.size());
    }
    void Attr(CK_OBJECT_HANDLE h, CK_ATTRIBUTE_TYPE type, const std::string& text)
    {
        Fn<FakeSetAttrFn>("fake_set_attr")(h, type, text.data(), text.size());
    }
    void ULong(CK_OBJECT_HANDLE h, CK_ATTRIBUTE_TYPE type, CK_ULONG value)
    {
        Fn<FakeSetAttrFn>("fake_set_attr")(h, type, &value, sizeof(value));
    }
    void Bool(CK_OBJECT_HANDLE h, CK_ATTRIBUTE_TYPE type, bool value)
    {
        const CK_BBOOL b = value ? CK_TRUE : CK_FALSE;
        Fn<FakeSetAttrFn>("fake_set_attr")(h, type, &b, 1);
    }
    void Rv(CK_OBJECT_HANDLE h, CK_ATTRIBUTE_TYPE type, CK_RV rv)
    {
        Fn<FakeSetAttrRvFn>("fake_set_attr_rv")(h, type, rv);
    }
    void Claims(CK_OBJECT_HANDLE h, CK_ATTRIBUTE_TYPE type, std::vector<CK_ULONG> lengths)
    {
        Fn<FakeSetAttrClaimsFn>("fake_set_attr_claims")(h, type, lengths.data(), lengths.size());
    }
    void Find(std::vector<CK_OBJECT_HANDLE> handles, int failAtCall = 0, CK_RV failRv = CKR_OK)
    {
        Fn<FakeSetFindFn>("fake_set_find")(handles.data(), handles.size(), failAtCall, failRv);
    }
    void RefuseTemplates(CK_RV rv) { Fn<FakeRefuseTemplatesFn>("fake_refuse_templates")(rv); }
    std::vector<CK_ULONG> TemplateSizes()
    {
        std::vector<CK_ULONG> sizes(Fn<FakeGetTemplateSizesFn>("fake_get_template_sizes")(nullptr, 0));
        Fn<FakeGetTemplateSizesFn>("fake_get_template_sizes")(sizes.data(), sizes.size());
        return sizes;
    }
    FakeCounters Counters()
    {
        FakeCounters c{};
        Fn<FakeGetCountersFn>("fake_get_counters")(&c);
        return c;
    }

private:
    template <class F>
    F Fn(const char* name)
    {
        return reinterpret_cast<F>(dlsym(m_handle, name));
    }
    const char* m_path;
    void* m_handle;
};

// A plain fake library with one slot and a session on it.
class FakeCardTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        module = std::make_unique<PKCS11Module>(fake.Path());
        auto& readers = module->GetReaders(true, true);
        ASSERT_EQ(readers.size(), 1u);
        card = std::make_unique<Card>(readers[0].get());
    }
    void TearDown() override
    {
        card.reset();
        module->Finalize();
    }
    Session* session() { return &card->GetSession(); }

    FakeLibrary fake{FAKE_P11_PLAIN};
    std::unique_ptr<PKCS11Module> module;
    std::unique_ptr<Card> card;
};

template <class E>
E Expect(const std::function<void()>& call)
{
    try {
        call();
    } catch (const E& e) {
        return e;
    }
    ADD_FAILURE() << "expected exception not thrown";
    throw std::runtime_error("expected exception not thrown");
}

// An X509 certificate with a label, token flag, value and start date only.
void ScriptCertificate(FakeLibrary& fake, CK_OBJECT_HANDLE h)
{
    fake.ULong(h, CKA_CLASS, CKO_CERTIFICATE);
    fake.ULong(h, CKA_CERTIFICATE_TYPE, CKC_X_509);
    fake.Attr(h, CKA_LABEL, std::string("cert"));
    fake.Bool(h, CKA_TOKEN, true);
    fake.Attr(h, CKA_VALUE, std::vector<unsigned char>{0x30, 0x03, 0x02, 0x01, 0x05});
    fake.Attr(h, CKA_START_DATE, std::string("20261214"));
}

}  // namespace

TEST_F(FakeCardTest, CertificateWithoutCheckValueReadsWithThatAttributeUnset)
{
    ScriptCertificate(fake, 1);
    // CKA_CHECK_VALUE absent: the module answers CKR_ATTRIBUTE_TYPE_INVALID.

    auto object = ObjectLoader::Load(1, session());
    auto* cert = dynamic_cast<X509Certificate*>(object.get());
    ASSERT_NE(cert, nullptr);
    EXPECT_FALSE(cert->m_checkValue.IsSet());
    EXPECT_EQ(cert->m_label.Get(), L"cert");
    EXPECT_EQ(cert->m_value.Get(), (std::vector<unsigned char>{0x30, 0x03, 0x02, 0x01, 0x05}));
    EXPECT_EQ(std::string(cert->m_startDate.Get().year, 4), "2026");
    EXPECT_EQ(cert->GetHandle(), 1u);
    EXPECT_EQ(cert->GetSession(), session());

    std::vector<const AttributeBase*> attributes;
    cert->GetAttributes(attributes);
    std::vector<CK_ATTRIBUTE_TYPE> types;
    for (auto* a : attributes)
        types.push_back(a->GetType());
    EXPECT_EQ(types, (std::vector<CK_ATTRIBUTE_TYPE>{CKA_CLASS, CKA_TOKEN, CKA_LABEL, CKA_CERTIFICATE_TYPE,
                                                     CKA_START_DATE, CKA_VALUE}));
}

TEST_F(FakeCardTest, AcceptedAnswersLeaveAttributesUnset)
{
    // Public key: 3-byte mechanism list, sensitive subject, empty wrap template.
    fake.ULong(2, CKA_CLASS, CKO_PUBLIC_KEY);
    fake.ULong(2, CKA_KEY_TYPE, CKK_RSA);
    fake.Attr(2, CKA_ALLOWED_MECHANISMS, std::vector<unsigned char>{1, 2, 3});
    fake.Rv(2, CKA_SUBJECT, CKR_ATTRIBUTE_SENSITIVE);
    fake.Attr(2, CKA_WRAP_TEMPLATE, std::vector<unsigned char>{});
    fake.Attr(2, CKA_MODULUS, std::vector<unsigned char>{0xC1, 0x01});
    fake.ULong(2, CKA_MODULUS_BITS, 16);
    fake.Rv(2, CKA_VERIFY, CKR_ATTRIBUTE_SENSITIVE);
    auto object = ObjectLoader::Load(2, session());
    auto* key = dynamic_cast<RSAPublicKey*>(object.get());
    ASSERT_NE(key, nullptr);
    EXPECT_TRUE(key->m_allowedMechanisms.IsSet());
    EXPECT_TRUE(key->m_allowedMechanisms.Get().empty());
    EXPECT_FALSE(key->m_subject.IsSet());
    EXPECT_FALSE(key->m_wrapTemplate.IsSet());
    EXPECT_FALSE(key->m_verify.IsSet());
    EXPECT_EQ(key->m_modulusBits.Get(), 16u);
    EXPECT_EQ(key->m_modulus.Get(), (std::vector<unsigned char>{0xC1, 0x01}));

    // EC private key with a sensitive secret value.
    fake.ULong(3, CKA_CLASS, CKO_PRIVATE_KEY);
    fake.ULong(3, CKA_KEY_TYPE, CKK_EC);
    fake.Attr(3, CKA_EC_PARAMS, std::vector<unsigned char>{0x06, 0x01, 0x2A});
    fake.Rv(3, CKA_VALUE, CKR_ATTRIBUTE_SENSITIVE);
    object = ObjectLoader::Load(3, session());
    auto* ec = dynamic_cast<ECPrivateKey*>(object.get());
    ASSERT_NE(ec, nullptr);
    EXPECT_TRUE(ec->m_ecParams.IsSet());
    EXPECT_FALSE(ec->m_value.IsSet());

    // A vendor-defined class: a plain object with only its class read.
    fake.ULong(4, CKA_CLASS, CKO_VENDOR_DEFINED | 5);
    const int before = fake.Counters().getAttributeValue;
    object = ObjectLoader::Load(4, session());
    EXPECT_EQ(typeid(*object), typeid(Object));
    EXPECT_EQ(object->m_class.Get(), static_cast<ObjectClass::Class>(CKO_VENDOR_DEFINED | 5));
    EXPECT_EQ(fake.Counters().getAttributeValue - before, 1);
}

namespace {

// Every attribute a read object offers as a template, with its token bytes,
// and the object's type: what two reads of one object must agree on.
std::vector<std::pair<CK_ATTRIBUTE_TYPE, std::vector<unsigned char>>> Snapshot(const Object& object)
{
    std::vector<std::pair<CK_ATTRIBUTE_TYPE, std::vector<unsigned char>>> out;
    out.emplace_back(0, std::vector<unsigned char>(typeid(object).name(),
                                                   typeid(object).name() + std::strlen(typeid(object).name())));
    std::vector<const AttributeBase*> attributes;
    object.GetAttributes(attributes);
    for (const AttributeBase* attribute : attributes) {
        CK_ATTRIBUTE encoded = attribute->Encode();
        const auto* bytes = static_cast<unsigned char*>(encoded.pValue);
        out.emplace_back(attribute->GetType(), std::vector<unsigned char>(bytes, bytes + encoded.ulValueLen));
        std::free(encoded.pValue);
    }
    return out;
}

// A data object with every attribute of its table; sensitive and missing
// ones as the handle asks.
void ScriptDataObject(FakeLibrary& fake, CK_OBJECT_HANDLE h, bool sensitiveValue, bool withObjectId)
{
    fake.ULong(h, CKA_CLASS, CKO_DATA);
    fake.Bool(h, CKA_TOKEN, true);
    fake.Bool(h, CKA_PRIVATE, false);
    fake.Bool(h, CKA_MODIFIABLE, true);
    fake.Attr(h, CKA_LABEL, std::string("data"));
    fake.Attr(h, CKA_APPLICATION, std::string("app"));
    if (withObjectId)
        fake.Attr(h, CKA_OBJECT_ID, std::vector<unsigned char>{0x06, 0x01, 0x2A});
    if (sensitiveValue)
        fake.Rv(h, CKA_VALUE, CKR_ATTRIBUTE_SENSITIVE);
    else
        fake.Attr(h, CKA_VALUE, std::string("value"));
}

}  // namespace

// One template for the class and its certificate or key type, one for every
// length and fixed-size value of the object's table, one for the remaining
// values; single calls only for the entries a template answer left open
// (when more than one is).
TEST_F(FakeCardTest, EachObjectIsReadInThreeTemplates)
{
    struct Case {
        const char* what;
        bool sensitiveValue;
        bool withObjectId;
        std::vector<CK_ULONG> sizes;
    };
    const Case cases[] = {
        // Kind; 7 attributes; label, application, object id, value.
        {"every attribute readable", false, true, {3, 7, 4}},
        // The missing object id and the sensitive value asked on their own.
        {"one missing, one sensitive", true, false, {3, 7, 1, 1, 2}},
        // The template's answer is the only open entry's own.
        {"one sensitive", true, true, {3, 7, 3}},
    };
    CK_OBJECT_HANDLE h = 30;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ScriptDataObject(fake, h, c.sensitiveValue, c.withObjectId);
        const std::size_t before = fake.TemplateSizes().size();
        auto object = ObjectLoader::Load(h, session());
        const std::vector<CK_ULONG> sizes = fake.TemplateSizes();
        EXPECT_EQ(std::vector<CK_ULONG>(sizes.begin() + static_cast<std::ptrdiff_t>(before), sizes.end()), c.sizes);
        auto* data = dynamic_cast<DataObject*>(object.get());
        ASSERT_NE(data, nullptr);
        EXPECT_EQ(data->m_value.IsSet(), !c.sensitiveValue);
        EXPECT_EQ(data->m_objectId.IsSet(), c.withObjectId);
        EXPECT_EQ(data->m_application.Get(), L"app");
        EXPECT_TRUE(data->m_modifiable.Get());
        ++h;
    }
}

// A module that answers templates of several attributes with SENSITIVE or
// TYPE_INVALID for every entry (or refuses them outright) gets each attribute
// asked on its own and gives the very objects a module taking templates gives.
TEST_F(FakeCardTest, ModuleRefusingTemplatesGivesTheSameObjects)
{
    // An X509 certificate lacking several attributes, an RSA public key with
    // a sensitive subject, an EC private key with a sensitive value, a data
    // object, a vendor-defined object.
    ScriptCertificate(fake, 1);
    fake.ULong(1, CKA_CERTIFICATE_CATEGORY, 2);
    fake.ULong(2, CKA_CLASS, CKO_PUBLIC_KEY);
    fake.ULong(2, CKA_KEY_TYPE, CKK_RSA);
    fake.Rv(2, CKA_SUBJECT, CKR_ATTRIBUTE_SENSITIVE);
    fake.Attr(2, CKA_MODULUS, std::vector<unsigned char>{0xC1, 0x01});
    fake.ULong(2, CKA_MODULUS_BITS, 16);
    fake.Attr(2, CKA_ALLOWED_MECHANISMS, std::vector<unsigned char>(2 * sizeof(CK_ULONG), 1));
    fake.ULong(3, CKA_CLASS, CKO_PRIVATE_KEY);
    fake.ULong(3, CKA_KEY_TYPE, CKK_EC);
    fake.Attr(3, CKA_EC_PARAMS, std::vector<unsigned char>{0x06, 0x01, 0x2A});
    fake.Rv(3, CKA_VALUE, CKR_ATTRIBUTE_SENSITIVE);
    fake.Bool(3, CKA_SIGN, true);
    ScriptDataObject(fake, 4, true, true);
    fake.ULong(5, CKA_CLASS, CKO_VENDOR_DEFINED | 7);
    const std::vector<CK_OBJECT_HANDLE> handles{1, 2, 3, 4, 5};

    std::vector<std::unique_ptr<Object>> expected;
    std::vector<std::size_t> templateCalls;
    for (CK_OBJECT_HANDLE h : handles) {
        const std::size_t before = fake.TemplateSizes().size();
        expected.push_back(ObjectLoader::Load(h, session()));
        templateCalls.push_back(fake.TemplateSizes().size() - before);
    }

    for (CK_RV refusal : {CKR_ATTRIBUTE_SENSITIVE, CKR_ATTRIBUTE_TYPE_INVALID, CKR_ARGUMENTS_BAD}) {
        SCOPED_TRACE(refusal);
        fake.RefuseTemplates(refusal);
        for (std::size_t i = 0; i < handles.size(); ++i) {
            const std::size_t before = fake.TemplateSizes().size();
            auto object = ObjectLoader::Load(handles[i], session());
            EXPECT_EQ(Snapshot(*object), Snapshot(*expected[i]));
            EXPECT_EQ(object->GetHandle(), handles[i]);
            // The refused templates are followed by single calls.
            EXPECT_GT(fake.TemplateSizes().size() - before, templateCalls[i]);
        }
    }
    // The reads before the refusal saw every attribute they read.
    auto* cert = dynamic_cast<X509Certificate*>(expected[0].get());
    ASSERT_NE(cert, nullptr);
    EXPECT_EQ(cert->m_certificateCategory.Get(), CertificateCategory::Authority);
    EXPECT_FALSE(cert->m_checkValue.IsSet());
    auto* ec = dynamic_cast<ECPrivateKey*>(expected[2].get());
    ASSERT_NE(ec, nullptr);
    EXPECT_TRUE(ec->m_sign.Get());
    EXPECT_FALSE(ec->m_value.IsSet());
}

namespace {

// A private key with every attribute of its table. CKA_SENSITIVE and
// CKA_EXTRACTABLE as given (absent without a value), the secret parts
// withheld as sensitive, and the failures a case names.
struct KeyScript {
    CK_KEY_TYPE keyType;
    std::optional<bool> sensitive, extractable;
    std::vector<std::pair<CK_ATTRIBUTE_TYPE, CK_RV>> failures;
    std::vector<CK_ATTRIBUTE_TYPE> revealed;
};

void ScriptPrivateKey(FakeLibrary& fake, CK_OBJECT_HANDLE h, const KeyScript& key)
{
    fake.ULong(h, CKA_CLASS, CKO_PRIVATE_KEY);
    fake.ULong(h, CKA_KEY_TYPE, key.keyType);
    fake.Attr(h, CKA_LABEL, std::string("key"));
    fake.Attr(h, CKA_ID, std::vector<unsigned char>{7});
    fake.Attr(h, CKA_START_DATE, std::string("20260101"));
    fake.Attr(h, CKA_END_DATE, std::string("20361231"));
    fake.ULong(h, CKA_KEY_GEN_MECHANISM, CKM_RSA_PKCS_KEY_PAIR_GEN);
    fake.Attr(h, CKA_ALLOWED_MECHANISMS, std::vector<unsigned char>(sizeof(CK_ULONG), 1));
    fake.Attr(h, CKA_SUBJECT, std::vector<unsigned char>{0x30, 0x00});
    fake.Attr(h, CKA_UNWRAP_TEMPLATE, std::vector<unsigned char>{});
    for (CK_ATTRIBUTE_TYPE type :
         {CKA_TOKEN, CKA_PRIVATE, CKA_LOCAL, CKA_SIGN, CKA_ALWAYS_SENSITIVE, CKA_NEVER_EXTRACTABLE})
        fake.Bool(h, type, true);
    for (CK_ATTRIBUTE_TYPE type : {CKA_MODIFIABLE, CKA_DERIVE, CKA_DECRYPT, CKA_SIGN_RECOVER, CKA_UNWRAP,
                                   CKA_WRAP_WITH_TRUSTED, CKA_ALWAYS_AUTHENTICATE})
        fake.Bool(h, type, false);
    if (key.sensitive)
        fake.Bool(h, CKA_SENSITIVE, *key.sensitive);
    if (key.extractable)
        fake.Bool(h, CKA_EXTRACTABLE, *key.extractable);
    if (key.keyType == CKK_RSA) {
        fake.Attr(h, CKA_MODULUS, std::vector<unsigned char>{0xC1, 0x01});
        fake.Attr(h, CKA_PUBLIC_EXPONENT, std::vector<unsigned char>{1, 0, 1});
        for (CK_ATTRIBUTE_TYPE type :
             {CKA_PRIVATE_EXPONENT, CKA_PRIME_1, CKA_PRIME_2, CKA_EXPONENT_1, CKA_EXPONENT_2, CKA_COEFFICIENT})
            fake.Rv(h, type, CKR_ATTRIBUTE_SENSITIVE);
    } else {
        fake.Attr(h, CKA_EC_PARAMS, std::vector<unsigned char>{0x06, 0x01, 0x2A});
        fake.Rv(h, CKA_VALUE, CKR_ATTRIBUTE_SENSITIVE);
    }
    for (const auto& [type, rv] : key.failures)
        fake.Rv(h, type, rv);
    for (CK_ATTRIBUTE_TYPE type : key.revealed)
        fake.Attr(h, type, std::vector<unsigned char>{0x5A, 0x5B});
}

// What a read gives: the object's attributes, or the exception's type and
// return value.
std::vector<std::pair<CK_ATTRIBUTE_TYPE, std::vector<unsigned char>>> Outcome(const std::function<void()>& read,
                                                                              const std::unique_ptr<Object>& object)
{
    try {
        read();
    } catch (const Exceptions::CardError& e) {
        return {{~CK_ATTRIBUTE_TYPE(0), std::vector<unsigned char>(1, static_cast<unsigned char>(e.GetReturnValue()))}};
    }
    return Snapshot(*object);
}

}  // namespace

// The secret parts of a key whose own answers in the same template say it is
// sensitive or unextractable are not asked again on their own: a module that
// processes every entry can only answer them sensitive or absent, both of
// which leave them unset. Every other open entry is still asked, and each
// key reads as attribute-by-attribute reads give it.
TEST_F(FakeCardTest, WithheldSecretPartsOfAKeyAreNotAskedAgain)
{
    const std::vector<CK_ATTRIBUTE_TYPE> crt{CKA_PRIME_1, CKA_PRIME_2, CKA_EXPONENT_1, CKA_EXPONENT_2, CKA_COEFFICIENT};
    std::vector<std::pair<CK_ATTRIBUTE_TYPE, CK_RV>> noCrt;
    for (CK_ATTRIBUTE_TYPE type : crt)
        noCrt.emplace_back(type, CKR_ATTRIBUTE_TYPE_INVALID);
    struct Case {
        const char* what;
        KeyScript key;
        // Single calls after the templates; -1 where the read fails.
        int singles;
        // False only for a module that hides a failure of a secret part
        // behind the template's sensitive answer, against the rule that every
        // entry is processed: the part is read as withheld.
        bool likeSingleReads = true;
    };
    const Case cases[] = {
        {"sensitive and unextractable", {CKK_RSA, true, false, {}, {}}, 0},
        {"sensitive only", {CKK_RSA, true, true, {}, {}}, 0},
        {"unextractable only", {CKK_RSA, false, false, {}, {}}, 0},
        {"neither, yet withheld", {CKK_RSA, false, true, {}, {}}, 6},
        {"no sensitivity answered", {CKK_RSA, std::nullopt, std::nullopt, {}, {}}, 8},
        {"sensitive without CRT parts", {CKK_RSA, true, false, noCrt, {}}, 0},
        {"sensitive, private exponent revealed", {CKK_RSA, true, false, {}, {CKA_PRIVATE_EXPONENT}}, 0},
        {"sensitive, subject sensitive and no id",
         {CKK_RSA, true, false, {{CKA_SUBJECT, CKR_ATTRIBUTE_SENSITIVE}, {CKA_ID, CKR_ATTRIBUTE_TYPE_INVALID}}, {}},
         2},
        {"EC, sensitive, no id", {CKK_EC, true, false, {{CKA_ID, CKR_ATTRIBUTE_TYPE_INVALID}}, {}}, 1},
        {"EC, sensitive, value and id absent",
         {CKK_EC, true, false, {{CKA_VALUE, CKR_ATTRIBUTE_TYPE_INVALID}, {CKA_ID, CKR_ATTRIBUTE_TYPE_INVALID}}, {}},
         1},
        // A failure hidden behind the template's sensitive answer, on an
        // attribute the key's sensitivity does not explain.
        {"sensitive, subject failing", {CKK_RSA, true, false, {{CKA_SUBJECT, CKR_DEVICE_ERROR}}, {}}, -1},
        {"sensitive flag failing", {CKK_RSA, std::nullopt, true, {{CKA_SENSITIVE, CKR_DEVICE_ERROR}}, {}}, -1},
        {"sensitive, a secret part failing", {CKK_RSA, true, false, {{CKA_PRIME_1, CKR_DEVICE_ERROR}}, {}}, 0, false},
    };
    CK_OBJECT_HANDLE h = 40;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ScriptPrivateKey(fake, h, c.key);
        std::unique_ptr<Object> batched, single;
        const std::size_t before = fake.TemplateSizes().size();
        const auto got = Outcome([&] { batched = ObjectLoader::Load(h, session()); }, batched);
        const std::vector<CK_ULONG> sizes = fake.TemplateSizes();
        if (c.singles >= 0) {
            ASSERT_NE(batched, nullptr);
            EXPECT_EQ(std::count(sizes.begin() + static_cast<std::ptrdiff_t>(before), sizes.end(), 1ul), c.singles);
            EXPECT_EQ(sizes.size() - before, 3u + static_cast<std::size_t>(c.singles));
        }
        fake.RefuseTemplates(CKR_ARGUMENTS_BAD);
        const auto asSingle = Outcome([&] { single = ObjectLoader::Load(h, session()); }, single);
        fake.RefuseTemplates(CKR_OK);
        if (c.likeSingleReads) {
            EXPECT_EQ(got, asSingle);
        } else {
            EXPECT_EQ(single, nullptr);
            EXPECT_FALSE(dynamic_cast<RSAPrivateKey&>(*batched).m_prime1.IsSet());
        }
        ++h;
    }
}

TEST_F(FakeCardTest, RejectedAnswersFailTheRead)
{
    // Non-empty wrap template.
    fake.ULong(1, CKA_CLASS, CKO_PUBLIC_KEY);
    fake.ULong(1, CKA_KEY_TYPE, CKK_EC);
    fake.Attr(1, CKA_WRAP_TEMPLATE, std::vector<unsigned char>(sizeof(CK_ATTRIBUTE), 0));
    // Class unreadable.
    fake.Rv(2, CKA_CLASS, CKR_ATTRIBUTE_TYPE_INVALID);
    // Class read fails with an unmapped result: its code travels.
    fake.Rv(3, CKA_CLASS, CKR_FUNCTION_NOT_SUPPORTED);
    // A later attribute fails with an unmapped result: code 0.
    fake.ULong(4, CKA_CLASS, CKO_DATA);
    fake.Rv(4, CKA_VALUE, CKR_FUNCTION_NOT_SUPPORTED);
    // A mapped token error.
    fake.ULong(5, CKA_CLASS, CKO_DATA);
    fake.Rv(5, CKA_TOKEN, CKR_DEVICE_ERROR);
    // Secret keys are not modelled.
    fake.ULong(6, CKA_CLASS, CKO_SECRET_KEY);
    // An unmapped failure of a variable-length value.
    fake.ULong(7, CKA_CLASS, CKO_DATA);
    fake.Rv(7, CKA_LABEL, CKR_OPERATION_ACTIVE);

    EXPECT_EQ(Expect<Exceptions::NotImplemented>([&] { ObjectLoader::Load(1, session()); }).GetOperation(),
              L"AttributeVectorAttribute::Decode");
    EXPECT_EQ(Expect<Exceptions::InvalidArgument>([&] { ObjectLoader::Load(2, session()); }).GetReturnValue(),
              CKR_ATTRIBUTE_TYPE_INVALID);
    auto classFailure = Expect<Exceptions::InternalError>([&] { ObjectLoader::Load(3, session()); });
    EXPECT_EQ(classFailure.GetCode(), static_cast<int>(CKR_FUNCTION_NOT_SUPPORTED));
    EXPECT_EQ(classFailure.GetMessage(), L"Unhandled return value of C_GetAttributeValue");
    auto valueFailure = Expect<Exceptions::InternalError>([&] { ObjectLoader::Load(4, session()); });
    EXPECT_EQ(valueFailure.GetCode(), 0);
    EXPECT_EQ(valueFailure.GetMessage(), L"Unhandled return value of C_GetAttributeValue");
    EXPECT_EQ(Expect<Exceptions::CardError>([&] { ObjectLoader::Load(5, session()); }).GetReturnValue(),
              CKR_DEVICE_ERROR);
    EXPECT_EQ(Expect<Exceptions::NotImplemented>([&] { ObjectLoader::Load(6, session()); }).GetOperation(),
              L"ObjectLoader::LoadSecretKey");
    EXPECT_EQ(Expect<Exceptions::InternalError>([&] { ObjectLoader::Load(7, session()); }).GetCode(), 0);
    // Unknown handle.
    EXPECT_EQ(Expect<Exceptions::InvalidArgument>([&] { ObjectLoader::Load(99, session()); }).GetReturnValue(),
              CKR_OBJECT_HANDLE_INVALID);
}

// A module's length is not taken on trust: a value longer than any token
// holds is not allocated for, and a second answer longer than the buffer of
// the first is not read past that buffer's end (both found by fuzzing).
TEST_F(FakeCardTest, LengthsBeyondTheBufferFailTheRead)
{
    struct Case {
        const char* what;
        CK_ATTRIBUTE_TYPE type;
        std::vector<CK_ULONG> lengths;
        const wchar_t* message;
    };
    const Case cases[] = {
        {"label of 2^58 bytes",
         CKA_LABEL,
         {CK_ULONG(1) << 58},
         L"C_GetAttributeValue gave an implausible value length"},
        {"value just over the limit",
         CKA_VALUE,
         {CK_ULONG(16) * 1024 * 1024 + 1},
         L"C_GetAttributeValue gave an implausible value length"},
        {"value grown in the second answer",
         CKA_VALUE,
         {4, 4096},
         L"C_GetAttributeValue gave a value longer than its buffer"},
        {"label grown by one byte", CKA_LABEL, {3, 4}, L"C_GetAttributeValue gave a value longer than its buffer"},
    };
    CK_OBJECT_HANDLE handle = 20;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        fake.ULong(handle, CKA_CLASS, CKO_DATA);
        fake.Claims(handle, c.type, c.lengths);
        EXPECT_EQ(Expect<Exceptions::InternalError>([&] { ObjectLoader::Load(handle, session()); }).GetMessage(),
                  c.message);
        ++handle;
    }
}

TEST_F(FakeCardTest, SearchReadsBatchesUntilAnEmptyOne)
{
    std::vector<CK_OBJECT_HANDLE> handles;
    for (CK_OBJECT_HANDLE h = 1; h <= 25; ++h) {
        fake.ULong(h, CKA_CLASS, CKO_DATA);
        fake.Attr(h, CKA_VALUE, std::string(1, static_cast<char>('A' + h)));
        handles.push_back(h);
    }
    fake.Find(handles);
    EnumAttribute<ObjectClass::Class> cls(CKA_CLASS, ObjectClass::Data);
    auto objects = card->FindObjects({&cls});
    ASSERT_EQ(objects.size(), 25u);
    for (std::size_t i = 0; i < 25; ++i) {
        EXPECT_EQ(objects[i]->GetHandle(), handles[i]);
        EXPECT_EQ(dynamic_cast<DataObject&>(*objects[i]).m_value.Get()[0], 'A' + handles[i]);
    }
    const FakeCounters c = fake.Counters();
    EXPECT_EQ(c.findInit, 1);
    EXPECT_EQ(c.find, 4);  // 10, 10, 5, 0
    EXPECT_EQ(c.findFinal, 1);
}

TEST_F(FakeCardTest, SearchTemplateWithUnsetAttributeFailsBeforeAnyCall)
{
    EnumAttribute<ObjectClass::Class> cls(CKA_CLASS, ObjectClass::Data);
    ByteArrayAttribute unset(CKA_ID);
    auto e = Expect<Exceptions::InvalidOperation>([&] { card->FindObjects({&cls, &unset}); });
    EXPECT_EQ(e.GetMessage(), L"Attempted to get value of unset attribute");
    EXPECT_EQ(fake.Counters().findInit, 0);
}

TEST_F(FakeCardTest, InterruptedSearchIsEndedAndTheNextOneWorks)
{
    for (CK_OBJECT_HANDLE h = 1; h <= 15; ++h)
        fake.ULong(h, CKA_CLASS, CKO_DATA);
    fake.Find({1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15}, 2, CKR_FUNCTION_FAILED);
    std::vector<CK_OBJECT_HANDLE> out;
    EXPECT_EQ(Expect<Exceptions::CardError>([&] { card->FindObjectHandles({}, out); }).GetReturnValue(),
              CKR_FUNCTION_FAILED);
    EXPECT_EQ(fake.Counters().findFinal, 1);
    EXPECT_FALSE(session()->IsDead());

    out.clear();
    card->FindObjectHandles({}, out);
    EXPECT_EQ(out.size(), 15u);
    EXPECT_EQ(fake.Counters().findFinal, 2);
}

TEST_F(FakeCardTest, CardRemovedDuringSearchKillsTheSession)
{
    for (CK_OBJECT_HANDLE h = 1; h <= 15; ++h)
        fake.ULong(h, CKA_CLASS, CKO_DATA);
    fake.Find({1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15}, 2, CKR_DEVICE_REMOVED);
    auto e = Expect<Exceptions::CardError>([&] { card->FindObjects({}); });
    EXPECT_EQ(e.GetReturnValue(), CKR_DEVICE_REMOVED);
    EXPECT_EQ(e.GetDefaultMessage(), L"Cryptoki error: Card removed");
    EXPECT_TRUE(session()->IsDead());
    EXPECT_EQ(session()->GetReader(), nullptr);
    EXPECT_EQ(fake.Counters().findFinal, 0);

    // A dead session reaches no library any more.
    const FakeCounters before = fake.Counters();
    EXPECT_EQ(Expect<Exceptions::CardError>([&] { card->FindObjects({}); }).GetReturnValue(), CKR_DEVICE_REMOVED);
    EXPECT_THROW(ObjectLoader::Load(1, session()), Exceptions::CardError);
    EXPECT_EQ(fake.Counters().findInit, before.findInit);
    EXPECT_EQ(fake.Counters().getAttributeValue, before.getAttributeValue);
}

TEST(FakeModule, ReaderListing)
{
    FakeLibrary fake(FAKE_P11_PLAIN);
    PKCS11Module module(fake.Path());
    // No refresh yet: nothing cached and no call.
    EXPECT_TRUE(module.GetReaders(false, true).empty());
    EXPECT_EQ(fake.Counters().getSlotList, 0);

    // Slots added between the count and the listing: listed again until it fits.
    fake.SlotCounts({2, 3, 4, 4});
    auto& readers = module.GetReaders(true, true);
    ASSERT_EQ(readers.size(), 4u);
    for (std::size_t i = 0; i < 4; ++i) {
        EXPECT_EQ(readers[i]->GetSlotId(), 100 + i);
        EXPECT_EQ(readers[i]->GetModule(), &module);
    }
    EXPECT_EQ(fake.Counters().getSlotList, 4);
    EXPECT_EQ(&module.GetReaders(false, true), &readers);
    EXPECT_EQ(fake.Counters().getSlotList, 4);

    // No slots: the old readers go and no second call is made.
    fake.SlotCounts({0});
    EXPECT_TRUE(module.GetReaders(true, true).empty());
    EXPECT_EQ(fake.Counters().getSlotList, 5);

    EXPECT_FALSE(module.IsSorvatLibrary());
    EXPECT_EQ(module.GetSorvatModule(), nullptr);
    EXPECT_EQ(fake.Counters().getSlotListEx, 0);
    module.Finalize();
}

TEST(FakeModule, StoreLibraryListsThroughItsVendorFunction)
{
    FakeLibrary fake(FAKE_P11_STORE);
    fake.Info("Jex", "Jex Sorvat PKCS#11 Library");
    PKCS11Module module(fake.Path());
    EXPECT_EQ(module.GetManufacturerId(), L"Jex");
    EXPECT_TRUE(module.IsSorvatLibrary());
    auto* store = module.GetSorvatModule();
    ASSERT_NE(store, nullptr);
    EXPECT_EQ(module.GetSorvatModule(), store);
    EXPECT_EQ(store->GetTarget(), &module);

    fake.SlotCounts({2});
    EXPECT_EQ(module.GetReaders(true, false).size(), 2u);
    FakeCounters c = fake.Counters();
    EXPECT_EQ(c.getSlotListEx, 2);
    EXPECT_EQ(c.lastExFlag, CK_FALSE);
    EXPECT_EQ(c.getSlotList, 0);
    module.GetReaders(true, true);
    EXPECT_EQ(fake.Counters().lastExFlag, CK_TRUE);
    module.Finalize();
}

TEST(FakeModule, StoreLibraryWithoutRequiredVendorFunctionIsTreatedAsPlain)
{
    struct Case {
        const char* path;
        const char* manufacturer;
    };
    // Lacks C_PINPadPseudoLogin; lacks every vendor function; another vendor.
    for (const Case& c : {Case{FAKE_P11_NOPSEUDO, "Jex"}, Case{FAKE_P11_PLAIN, "Jex"}, Case{FAKE_P11_STORE, "Jexx"}}) {
        SCOPED_TRACE(c.path);
        FakeLibrary fake(c.path);
        fake.Info(c.manufacturer, "Jex Sorvat PKCS#11 Library");
        PKCS11Module module(fake.Path());
        EXPECT_EQ(module.GetSorvatModule(), nullptr);
        // Refused once, asked again later: still null.
        EXPECT_EQ(module.GetSorvatModule(), nullptr);
        fake.SlotCounts({1});
        EXPECT_EQ(module.GetReaders(true, true).size(), 1u);
        EXPECT_EQ(fake.Counters().getSlotList, 2);
        EXPECT_EQ(fake.Counters().getSlotListEx, 0);
        module.Finalize();
    }
}

TEST(FakeModule, InfoTextsAreTrimmedOfPadding)
{
    FakeLibrary fake(FAKE_P11_PLAIN);
    fake.Info("Test maker", "Scripted");
    PKCS11Module module(fake.Path());
    EXPECT_EQ(module.GetManufacturerId(), L"Test maker");
    EXPECT_EQ(module.GetLibraryDescription(), L"Scripted");
    EXPECT_EQ(module.GetCryptokiVersion(), 2u * 256 + 40);
    EXPECT_EQ(module.GetLibraryVersion(), 1u * 256 + 2);
    module.Finalize();
}

TEST(FakeModule, FinalizeOnlyWhileInitialised)
{
    FakeLibrary fake(FAKE_P11_PLAIN);
    {
        PKCS11Module module(fake.Path(), false);
        EXPECT_FALSE(module.IsInitialised());
        module.Finalize();
        EXPECT_EQ(fake.Counters().initialize, 0);
        EXPECT_EQ(fake.Counters().finalize, 0);
    }
    {
        PKCS11Module module(fake.Path());
        EXPECT_TRUE(module.IsInitialised());
        module.Finalize();
        module.Finalize();
        EXPECT_EQ(fake.Counters().finalize, 1);
        EXPECT_FALSE(module.IsInitialised());
    }
    EXPECT_EQ(fake.Counters().finalize, 1);
    // An owner that forgets Finalize does not unload an initialised library.
    {
        PKCS11Module module(fake.Path());
    }
    EXPECT_EQ(fake.Counters().finalize, 2);
}

TEST(FakeModule, VendorFunctionLookup)
{
    FakeLibrary fake(FAKE_P11_STORE);
    PKCS11Module module(fake.Path());
    EXPECT_NE(module.GetVendorFunction("C_GetSlotListEx"), nullptr);
    EXPECT_EQ(module.GetLastError(), 0u);
    EXPECT_EQ(module.FindVendorFunction("C_SetCorePINPadDialog"), nullptr);
    EXPECT_EQ(module.GetLastError(), 127u);
    auto e = Expect<Exceptions::FuncLoadFailed>([&] { module.GetVendorFunction("C_GetReaderCardPair"); });
    EXPECT_EQ(e.GetCode(), 127);
    EXPECT_EQ(e.GetFunctionName(), "C_GetReaderCardPair");
    EXPECT_EQ(e.GetDefaultMessage(), L"Could not load functionC_GetReaderCardPair");
    module.Finalize();
}

TEST(FakeModule, OnlyTheGivenLibraryFileIsLoaded)
{
    // A bare name would make the loader search the library path.
    auto relative = Expect<Exceptions::InvalidArgument>([] { PKCS11Module module(L"libsofthsm2.so"); });
    EXPECT_EQ(relative.GetParameter(), L"libraryPath");
    auto missing = Expect<Exceptions::LibraryError>([] { PKCS11Module module(L"/nonexistent/libnone.so"); });
    EXPECT_EQ(missing.GetLibrary(), L"/nonexistent/libnone.so");
    EXPECT_EQ(missing.GetFunction(), L"dlopen");
    EXPECT_FALSE(missing.GetInformation().empty());
}

TEST(CardIdentifierText, ProviderLibraryAndSlot)
{
    std::ostringstream out;
    WritePkcs11CardIdentifier(out, L"PKCS#11 \u010cesk\u00fd", L"/usr/lib/x.so", 4000000000u);
    EXPECT_EQ(out.str(), "PKCS#11 \xC4\x8C"
                         "esk\xC3\xBD:/usr/lib/x.so:4000000000");
}
